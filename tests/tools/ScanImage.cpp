// scan-image: runs one scan of an image file through the program's own device
// map, drive list and scan worker, and prints what was found.
//
//   scan-image IMAGE [--volume N | --start-sector N | --disk] [--mode quick|deleted|advance|raw]
//              [--scan-as ntfs|fat|exfat] [--deleted-style quick|deep] [--log]
//              [--save DIR [--zip one|each]]
//   scan-image --remote HOST:PORT [--volume N | --disk] [--mode ...] [...]
//
// --remote scans a disk or volume that a remote recovery agent serves,
// through the same read path the program uses for remote sources.
//
// --save marks every found file and saves it with the program's saver, the
// folder tree kept under DIR (one ZIP archive, or one per file, with --zip).
// The exit status is then the saver's: 0 all recovered, 1 some partial or
// skipped, 2 nothing saved.
//
// --disk picks the whole image as a disk (a raw scan then searches every
// sector of it).
//
// Output, one line per found file or folder, tab-separated:
//   type(f|d)  state(live|deleted|lost|raw)  size  path
// The path runs from the volume root with '/' between names.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/AppState.h"
#include "app/Codes.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "device/RemoteAgentSource.h"
#include "device/SectorIO.h"
#include "platform/DeviceMap.h"
#include "platform/Text.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundFiling.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "save/SaveAllFound.h"
#include "save/SaveCodes.h"
#include "signatures/HeaderList.h"

#if __has_include("engines/RegisterEngines.h")
#include "engines/RegisterEngines.h"
#define MORVANE_HAVE_ENGINES 1
#endif

namespace fs = std::filesystem;
using namespace morvane;

namespace {

struct Options {
    std::string image;
    int volume = 1;
    bool hasStartSector = false;
    uint64_t startSector = 0;
    std::string mode = "quick";
    std::string scanAs;
    int deletedStyle = 0;
    bool log = false;
    bool disk = false;
    std::string remote;  // HOST:PORT of an agent
    std::string saveDir;
    std::string zip;  // "", "one" or "each"
};

int Usage(const char* msg) {
    std::fprintf(stderr, "scan-image: %s\n", msg);
    std::fprintf(stderr,
                 "usage: scan-image IMAGE [--volume N | --start-sector N | --disk] [--mode quick|deleted|advance|raw]\n"
                 "                  [--scan-as ntfs|fat|exfat] [--deleted-style quick|deep] [--log]\n"
                 "                  [--save DIR [--zip one|each]]\n"
                 "       scan-image --remote HOST:PORT [--volume N | --disk] [options as above]\n");
    return 2;
}

bool ParseNumber(const char* text, uint64_t& out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != 0 || text[0] == '-') return false;
    out = v;
    return true;
}

// A volume node over a sector range of the image, read through the image
// reader as the drive list's image volumes are.
DriveNode* AppendRangeNode(AppState& app, const std::string& image, uint64_t start) {
    std::error_code ec;
    const uint64_t bytes = fs::file_size(image, ec);
    if (ec || bytes / 512 <= start) return nullptr;
    uint8_t boot[512];
    if (!ReadImageFileSector(start, boot, image)) return nullptr;
    VolumeDetail d;
    d.startSector = start;
    d.sectorCount = bytes / 512 - start;
    d.endSector = start + d.sectorCount;
    d.label = "Local DiskImage";
    d.typeText = "FIXED_IMG";
    d.rootPath = "IMG_Volume 1";
    if (std::memcmp(boot + 3, "NTFS    ", 8) == 0) {
        d.fsCode = FS_CODE_NTFS;
        d.fsName = "NTFS";
    } else if (std::memcmp(boot + 3, "EXFAT   ", 8) == 0) {
        d.fsCode = FS_CODE_EXFAT;
        d.fsName = "exFAT";
    } else {
        FatBootInfo info;
        if (ClassifyFatBootSector(info, boot)) {
            d.fsCode = info.fatKind;
            d.fsName = info.fatKind == FS_CODE_FAT32 ? "FAT32" : "FAT";
        } else {
            d.fsCode = FS_CODE_RAW;
            d.fsName = "RAW";
        }
    }
    auto* node = new DriveNode;
    const DriveNode* last = LastDriveNode(app.m_pDriveList);
    node->id = static_cast<uint16_t>(last && last->id >= kFirstVolumeNodeId ? last->id + 1 : kFirstVolumeNodeId);
    node->kind = NODE_IMAGE_VOLUME;
    node->imagePath = image;
    node->detail = std::move(d);
    return AppendDriveNode(app.m_pDriveList, node);
}

// The n-th (1-based) volume of the attached image, as the drive list shows it.
DriveNode* FindImageVolume(AppState& app, const std::string& image, int n) {
    std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
    if (!map) return nullptr;
    std::vector<uint8_t> slots;
    for (const VolumeEntry& v : map->volumes) {
        std::error_code ec;
        if (v.isImage && fs::equivalent(v.devicePath, image, ec)) slots.push_back(v.slot);
    }
    if (n < 1 || static_cast<size_t>(n) > slots.size()) return nullptr;
    const uint8_t slot = slots[n - 1];
    size_t guard = 0;
    for (DriveNode* node = app.m_pDriveList; node && guard < (1u << 20); node = node->next, ++guard) {
        const VolumeDetail* v = node->Volume();
        if (v && !IsDiskKind(node->kind) && v->letterIndex == slot && node->kind == NODE_VOLUME) return node;
    }
    return nullptr;
}

// The attached image as a disk node of the drive list.
DriveNode* FindImageDisk(AppState& app, const std::string& image) {
    std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
    if (!map) return nullptr;
    for (const DiskEntry& d : map->disks) {
        std::error_code ec;
        if (!d.isImage || !fs::equivalent(d.devicePath, image, ec)) continue;
        size_t guard = 0;
        for (DriveNode* node = app.m_pDriveList; node && guard < (1u << 20); node = node->next, ++guard) {
            const DiskDetail* detail = node->Disk();
            if (detail && detail->driveByte == d.driveByte) return node;
        }
    }
    return nullptr;
}

// Paths and states of the records, in list order.
void PrintFoundList(const FoundList& list) {
    auto lock = list.Lock();
    if (!list.ValidLocked(1)) return;
    const int32_t rootId = list.RecordLocked(1).itemId;
    // Folder id -> first folder record (the list's own rule for parents).
    std::unordered_map<int32_t, FoundHandle> folders;
    for (FoundHandle h = 1; list.ValidLocked(h); ++h) {
        const FoundItem& r = list.RecordLocked(h);
        if (IsFolder(r) && GroupNibble(r) == 0) folders.emplace(int32_t{r.itemId}, h);
    }
    struct PathInfo {
        std::string path;
        bool reachesRoot = false;
    };
    std::unordered_map<FoundHandle, PathInfo> memo;
    auto folderPath = [&](FoundHandle start) -> PathInfo {
        // Walk up (bounded); names joined from the top.
        std::vector<FoundHandle> chain;
        PathInfo info;
        FoundHandle h = start;
        for (int depth = 0; depth < 4096 && h != 0; ++depth) {
            if (h == 1) {
                info.reachesRoot = true;
                break;
            }
            if (auto m = memo.find(h); m != memo.end()) {
                info = m->second;
                break;
            }
            chain.push_back(h);
            const FoundItem& r = list.RecordLocked(h);
            if (r.parentId == rootId) {
                info.reachesRoot = true;
                break;
            }
            auto p = folders.find(int32_t{r.parentId});
            if (p == folders.end() || p->second == h) break;
            h = p->second;
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            info.path += "/" + Utf16ToUtf8(list.NameLocked(*it));
            memo[*it] = info;
        }
        return info;
    };
    for (FoundHandle h = 2; list.ValidLocked(h); ++h) {
        const FoundItem& r = list.RecordLocked(h);
        const bool folder = IsFolder(r);
        if (folder && GroupNibble(r) != 0) continue;  // File Type view nodes
        PathInfo info;
        if (folder) {
            info = folderPath(h);
        } else {
            PathInfo parent;
            if (r.parentId == rootId) parent.reachesRoot = true;
            else if (auto p = folders.find(int32_t{r.parentId}); p != folders.end()) parent = folderPath(p->second);
            info.reachesRoot = parent.reachesRoot;
            info.path = parent.path + "/" + Utf16ToUtf8(list.NameLocked(h));
        }
        const char* state = "live";
        if (r.flags & FOUND_FLAG_RAW) state = "raw";
        else if (r.flags & FOUND_FLAG_DELETED) state = "deleted";
        else if (!info.reachesRoot) state = "lost";
        std::string path = info.path.empty() ? "/" : info.path;
        if (path.size() > 1 && path[0] == '/') path.erase(0, 1);
        std::printf("%c\t%s\t%llu\t%s\n", folder ? 'd' : 'f', state,
                    static_cast<unsigned long long>(folder ? 0 : r.size), path.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                Usage((std::string(name) + " needs a value").c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        uint64_t n = 0;
        if (a == "--volume") {
            if (!ParseNumber(value("--volume"), n) || n < 1 || n > 128) return Usage("bad --volume");
            opt.volume = static_cast<int>(n);
        } else if (a == "--start-sector") {
            if (!ParseNumber(value("--start-sector"), n)) return Usage("bad --start-sector");
            opt.hasStartSector = true;
            opt.startSector = n;
        } else if (a == "--mode") {
            opt.mode = value("--mode");
        } else if (a == "--scan-as") {
            opt.scanAs = value("--scan-as");
        } else if (a == "--deleted-style") {
            const std::string s = value("--deleted-style");
            if (s == "quick") opt.deletedStyle = 1;
            else if (s == "deep") opt.deletedStyle = 0;
            else return Usage("bad --deleted-style");
        } else if (a == "--disk") {
            opt.disk = true;
        } else if (a == "--log") {
            opt.log = true;
        } else if (a == "--remote") {
            opt.remote = value("--remote");
        } else if (a == "--save") {
            opt.saveDir = value("--save");
        } else if (a == "--zip") {
            opt.zip = value("--zip");
            if (opt.zip != "one" && opt.zip != "each") return Usage("bad --zip");
        } else if (a == "-h" || a == "--help") {
            return Usage("help");
        } else if (!a.empty() && a[0] == '-') {
            return Usage(("unknown option " + a).c_str());
        } else if (opt.image.empty()) {
            opt.image = a;
        } else {
            return Usage("only one image");
        }
    }
    if (opt.image.empty() == opt.remote.empty()) return Usage("give one image or --remote HOST:PORT");
    if (!opt.zip.empty() && opt.saveDir.empty()) return Usage("--zip needs --save");
    std::error_code ec;
    fs::path image;
    if (!opt.image.empty()) {
        image = fs::absolute(opt.image, ec);
        if (ec || !fs::is_regular_file(image, ec)) return Usage("the image is not a readable file");
    }

    AppState app;
    int mode = SCAN_QUICK;
    if (opt.mode == "quick") mode = SCAN_QUICK;
    else if (opt.mode == "deleted") mode = SCAN_DELETED;
    else if (opt.mode == "advance" || opt.mode == "advanced") mode = SCAN_ADVANCED;
    else if (opt.mode == "raw") mode = SCAN_RAW;
    else return Usage("bad --mode");

    DriveNode* node = nullptr;
    RecordingQuestionSink questions(ANSWER_NO);
    if (!opt.remote.empty()) {
        BuildDriveList(app);
        std::string error;
        node = ConnectRemoteSource(app, opt.remote, opt.disk ? 0 : opt.volume, error, &questions);
        if (!node) {
            std::fprintf(stderr, "scan-image: %s\n", error.c_str());
            for (const auto& q : questions.Questions()) std::fprintf(stderr, "message: %s\n", q.text.c_str());
            return 1;
        }
    } else {
        // Attach the image the way the program is told to, and build the drive list.
        setenv(kAttachImagesEnv, image.c_str(), 1);
        BuildDriveList(app);
        node = opt.disk             ? FindImageDisk(app, image.string())
               : opt.hasStartSector ? AppendRangeNode(app, image.string(), opt.startSector)
                                    : FindImageVolume(app, image.string(), opt.volume);
        if (!node) {
            std::fprintf(stderr, "scan-image: no such volume in %s\n", image.c_str());
            return 1;
        }
        app.m_nSourceKind = SOURCE_LOCAL;
    }
    const VolumeDetail* v = node->Volume();
    app.m_pCurrentDrive = node;
    app.m_nScanMode = mode;
    app.m_nDeletedScanStyle = opt.deletedStyle;
    FoundListOf(app).SetNextTypeNodeId(-16);
    if (opt.scanAs == "ntfs") app.m_nAdvanceFsChoice = SCAN_AS_NTFS;
    else if (opt.scanAs == "fat") app.m_nAdvanceFsChoice = SCAN_AS_FAT;
    else if (opt.scanAs == "exfat") app.m_nAdvanceFsChoice = SCAN_AS_EXFAT;
    else if (!opt.scanAs.empty()) return Usage("bad --scan-as");
    else if (v) app.m_nAdvanceFsChoice = IsNtfsFsCode(v->fsCode) ? SCAN_AS_NTFS
                                          : v->fsCode == FS_CODE_EXFAT ? SCAN_AS_EXFAT : SCAN_AS_FAT;
    if (v) {
        app.m_llRangeStart = v->startSector;
        app.m_llRangeEnd = v->startSector + v->sectorCount;
    } else if (const DiskDetail* d = node->Disk()) {
        app.m_llRangeStart = 0;
        app.m_llRangeEnd = d->sectorCount;
    }
    if (mode == SCAN_RAW) {
        app.m_pMasterHeaderList = std::make_shared<HeaderList>(BuiltInHeaderList());
        app.m_pActiveHeaderList = std::make_shared<HeaderList>();
        app.m_bSetRaw = 0;
        BuildDefaultHeaderList(app);
    }

#ifdef MORVANE_HAVE_ENGINES
    RegisterBuiltInEngines();
#endif

    ScanProgressState progress;
    progress.KeepTextHistory(opt.log);
    ScanThreadOptions options;
    options.questions = &questions;
    ScanThreadProc(app, progress, options);

    PrintFoundList(FoundListOf(app));
    int status = 0;
    if (!opt.saveDir.empty()) {
        SaveRequest request;
        request.m_szSaveDestPath = fs::absolute(opt.saveDir, ec).string();
        request.m_nSaveDestKind = SAVE_DEST_LOCAL;
        request.m_bSaveZip = opt.zip.empty() ? 0 : 1;
        request.m_nZipMode = opt.zip == "one" ? ZIP_SINGLE_FILE : ZIP_EACH_FILE;
        ScanProgressState saveProgress;
        status = SaveAllFound(app, request, saveProgress, questions);
    }
    if (opt.log) {
        std::fprintf(stderr, "%s\n", app.m_log.LogText().c_str());
        for (const auto& q : questions.Questions()) std::fprintf(stderr, "question: %s\n", q.text.c_str());
        std::fprintf(stderr, "status: %s\n", app.m_strFinalStatusText.c_str());
    }
    if (!opt.remote.empty()) ReleaseAgentClient(app);
    return status;
}
