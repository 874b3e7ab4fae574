// scan-image: runs one scan of an image file through the program's own device
// map, drive list and scan worker, and prints what was found.
//
//   scan-image IMAGE [--volume N | --start-sector N | --disk] [--mode quick|deleted|advance|raw]
//              [--scan-as ntfs|fat|exfat] [--deleted-style quick|deep] [--log]
//              [--save DIR [--zip one|each]] [--save-scan FILE]
//   scan-image IMAGE --disk --lost-volumes [--deep] [--log]
//   scan-image IMAGE --disk --lost-volume N [--deep] [--mode ...] [options as above]
//   scan-image --remote HOST:PORT [--volume N | --disk] [--mode ...] [...]
//   scan-image [IMAGE] --load-scan FILE [--save DIR [--zip one|each]] [--save-scan FILE]
//   scan-image IMAGE --optical-info
//   scan-image IMAGE --optical [--session N] [--mode quick|advance] [--log] [--save DIR [--zip one|each]]
//   scan-image --raid LEVEL:BLOCK-KIB:ORDER:MEMBER,MEMBER,... [--volume N | --disk] [--mode ...] [...]
//   scan-image --raid LEVEL:BLOCK-KIB:ORDER:MEMBER,MEMBER,... --load-scan FILE [--save DIR] [...]
//
// --raid scans a volume (--volume N, the N-th volume of the virtual disk's
// partition table, from 1) or the whole virtual disk (--disk) of a RAID set
// made of member image files, read through the program's virtual RAID disk.
// LEVEL is 0, 5 or 6; BLOCK-KIB the block (stripe unit) size in KiB; ORDER
// the parity order: left-sync, left-async, right-sync or right-async (not
// used by RAID 0, but still given); each MEMBER an image file, or "-" for a
// missing member, in RAID order. The images are attached as disks (their
// paths may not hold ':' or ','). A bad spec, a member image that is missing
// or cannot be attached, or a set that cannot be read gives exit status 2; a
// volume the virtual disk does not have gives 3. With --load-scan the set is
// composed and the saved scan (of a RAID volume or disk) loaded over it, in
// place of scanning.
//
// --remote scans a disk or volume that a remote recovery agent serves,
// through the same read path the program uses for remote sources.
//
// --save marks every found file and saves it with the program's saver, the
// folder tree kept under DIR (one ZIP archive, or one per file, with --zip),
// and prints the saver's status line ("status: Saved 26 of 28 file(s), ...")
// on stderr.
//
// --disk picks the whole image as a disk (a raw scan then searches every
// sector of it).
//
// --lost-volumes runs the lost-volume search (the quick one, or the deep one
// with --deep) over the image attached as a disk, reading it through its
// drive byte as the program searches a local disk, and prints one line per
// volume it found, in the order found, tab-separated:
//   start-sector  sectors  file-system  name
// where name is the name the search gave the volume ("Std Vol 1"), escaped
// as names are. --lost-volume N runs the same search and then scans the N-th
// volume found (from 1) like any volume: --mode, --save and --save-scan as
// above.
//
// --save-scan FILE saves the scan information of the finished scan to FILE
// (the program's saved-scan format). --load-scan FILE loads a saved scan in
// place of scanning, through the scan worker as the console does; the
// listing, --save and --save-scan then work on the loaded results. Give the
// IMAGE as well when the loaded scan's files are to be read (--save): the
// image is attached as for a scan. A scan of a volume or disk of the image is
// loaded only with that image attached (it is found by its file name); without
// it the load is refused with exit status 3. The volume found must be the
// one scanned: another image of the same file name (a lost volume: one whose
// boot sector, backup boot sector or $MFT record differs where the search
// recognised it), an image file that has another size now, or a saved scan
// of a RAID volume loaded without its set composed (--raid) or over another
// set (level, block size, parity order, members or their order), is refused
// with the program's "Source hard drive not found" message and exit status 3.
//
// --optical-info opens IMAGE (an ISO, or a CUE sheet with its BIN files) as
// an optical medium, examines it as the optical page does, and prints the
// medium record, tab-separated, texts escaped as names are:
//   medium  profile  disc-type  read-mode  family  capacity-bytes  sectors  disk-type  volume-label
//   session  number  start  end  data-mode  file-system  label       (one per session)
//   track  session  number  mode  start  size                       (one per track)
// An image that cannot be opened as a medium gives exit status 2.
//
// --optical opens IMAGE (an ISO, UDF or HFS image file, or a CUE sheet with
// its BIN files) as an optical medium and runs the optical scan as the
// program does, through the scan worker; paths run from the medium's root:
// "Session 1/Track 1/<volume>/dir/file". --session N prints session N's
// subtree only. --mode advance answers Yes to the questions about an advanced
// search of a damaged volume, quick (the default) No. An image that cannot be
// opened as a medium, or a --session N the medium does not have, gives exit
// status 3.
//
// --preview PATH (after any scan, --optical and --load-scan included) prints,
// in place of the found list, what the console's preview shows for the found
// file at PATH (the path as the listing prints it), tab-separated, texts
// escaped as names are:
//   class  number  name                 the preview class of the name's extension
//   entry  name  type  uncompressed  compressed  ratio  modified     (archives)
//   file  name  size  size-text  modified  created  accessed       (backup sets)
//   column  title  /  row  cell...                                  (CSV and dBASE tables)
//   table  name  object-id  /  field  table  name  type  size  null (SQL Server data files)
//   hex  offset  bytes  text                                        (page 0 in hex)
// Rows come in the order the preview shows them. A file the lister of its
// class cannot show (and every picture, document, media, RTF or text file,
// which need the screens' viewers) is shown as hex page 0: "shown hex"
// follows the class line then. A PATH that no found file has gives exit
// status 5.
//
// Output, one line per found file or folder, tab-separated:
//   type(f|d)  state(live|deleted|overwritten|lost|raw)  size  path
// "overwritten": a deleted file none of whose data clusters is its own any
// more (another item or the allocation map has each of them).
// The path runs from the volume root with '/' between names. Names are data
// from the disk and are printed escaped, so that each record stays one line
// of four fields and nothing reaches the terminal as a control sequence:
// "\\" a backslash, "\t" a tab, "\n" a line feed, "\r" a carriage return,
// "\xNN" any other control byte (C0, DEL, the two bytes of a C1 control), a
// byte that is not part of valid UTF-8, and a '/' inside a name. Other
// UTF-8 is printed as it is.
//
// Messages (the program's own texts, as its screens show them) go to stderr,
// with control characters escaped the same way (line feeds and tabs kept).
// Exit status:
//   0  the scan ran (with --save: every file recovered); a scan that found
//      nothing is a scan that ran, and with --save it saves nothing and
//      prints "status: No recovered files to save."
//   1  --save: every file written, but some only partly recovered or skipped
//   2  a bad command line (a bad --raid spec, a member image missing, the
//      RAID set refused); --save: some file not written, or the save could
//      not start (the destination cannot be used)
//   3  the scan could not run: no such volume, not a valid volume, a --scan-as
//      file system that does not fit the volume, the remote agent unreachable,
//      a --load-scan file that could not be loaded, fewer than N lost volumes
//      found for --lost-volume N (or the image not found as a disk for
//      --lost-volumes), no volume N on the --raid virtual disk
//   4  --save-scan: the scan information could not be saved
//   5  --preview: no found file has that path
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "ToolText.h"
#include "app/AppState.h"
#include "app/DriveListBuilder.h"
#include "app/FoundFiling.h"
#include "app/HeaderListApp.h"
#include "app/LostSearchHost.h"
#include "app/RaidHost.h"
#include "app/RemoteHost.h"
#include "app/SaveHost.h"
#include "app/ScanWorker.h"
#include "device/DeviceMap.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/SourceKinds.h"
#include "device/VolumeKind.h"
#include "lostvol/LostVolumeSearch.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalRecords.h"
#include "optical/OpticalScan.h"
#include "platform/Text.h"
#include "preview/ArchiveList.h"
#include "preview/BackupList.h"
#include "preview/HexPage.h"
#include "preview/MdfReader.h"
#include "preview/PreviewClass.h"
#include "preview/PreviewFile.h"
#include "preview/TableList.h"
#include "raid/RaidDrives.h"
#include "raid/RaidPartitions.h"
#include "raid/RaidSet.h"
#include "raid/VirtualRaidDisk.h"
#include "remote/RemoteAgentSource.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SafeName.h"
#include "save/SaveAllFound.h"
#include "save/SaveCodes.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ItemData.h"
#include "scan/SavedRecords.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"
#include "scaninfo/ScanInfo.h"
#include "signatures/HeaderList.h"

#if __has_include("engines/RegisterEngines.h")
#include "engines/RegisterEngines.h"
#include "res/StringIds.h"
#define MORVANE_HAVE_ENGINES 1
#endif

namespace fs = std::filesystem;
using namespace morvane;

namespace {

using tools::Escape;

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
    std::string zip;           // "", "one" or "each"
    std::string saveScan;      // --save-scan FILE
    std::string loadScan;      // --load-scan FILE
    bool lostVolumes = false;  // --lost-volumes: list what the search finds
    int lostVolume = 0;        // --lost-volume N: scan the N-th found volume (0: none)
    bool deep = false;         // --deep: the deep lost-volume search
    bool opticalInfo = false;  // --optical-info: print the optical medium record of IMAGE
    bool optical = false;      // --optical: the optical scan of IMAGE opened as a medium
    int session = 0;           // --session N: print session N's subtree only (0: all)
    std::string preview;       // --preview PATH: the preview of that found file
    std::string raid;          // --raid LEVEL:BLOCK-KIB:ORDER:MEMBERS
};

constexpr int kExitBadArguments = 2;
constexpr int kExitScanFailed = 3;
constexpr int kExitScanInfoNotSaved = 4;
constexpr int kExitNoSuchFile = 5;

using tools::Escape;

// One message on stderr, as the program's screens would show it.
void Message(const std::string& text) { std::fprintf(stderr, "scan-image: %s\n", Escape(text, true, false).c_str()); }

int Usage(const char* msg) {
    std::fprintf(stderr, "scan-image: %s\n", Escape(msg, true, false).c_str());
    std::fprintf(stderr,
                 "usage: scan-image IMAGE [--volume N | --start-sector N | --disk] [--mode quick|deleted|advance|raw]\n"
                 "                  [--scan-as ntfs|fat|exfat] [--deleted-style quick|deep] [--log]\n"
                 "                  [--save DIR [--zip one|each]] [--save-scan FILE]\n"
                 "       scan-image IMAGE --disk --lost-volumes [--deep] [--log]\n"
                 "       scan-image IMAGE --disk --lost-volume N [--deep] [options as above]\n"
                 "       scan-image --remote HOST:PORT [--volume N | --disk] [options as above]\n"
                 "       scan-image [IMAGE] --load-scan FILE [--save DIR [--zip one|each]] [--save-scan FILE]\n"
                 "       scan-image IMAGE --optical-info\n"
                 "       scan-image IMAGE --optical [--session N] [--mode quick|advance] [--log]\n"
                 "                  [--save DIR [--zip one|each]]\n"
                 "       scan-image --raid LEVEL:BLOCK-KIB:ORDER:MEMBER,... [--volume N | --disk]\n"
                 "                  [options as above]\n"
                 "       scan-image --raid LEVEL:BLOCK-KIB:ORDER:MEMBER,... --load-scan FILE [--save DIR] [...]\n"
                 "       any scan above with --preview PATH (no --save, --save-scan, --lost-volumes)\n"
                 "Prints one line per found file or folder: type, state, size and path, tab-separated;\n"
                 "--lost-volumes prints one line per volume the lost-volume search found: start sector,\n"
                 "sectors, file system and name; --lost-volume N scans the N-th of them (from 1).\n"
                 "--optical-info prints the optical medium record of an ISO or CUE image: a medium line,\n"
                 "then one line per session and per track. --optical scans an ISO, UDF, HFS or CUE image as\n"
                 "an optical medium (paths \"Session 1/Track 1/<volume>/...\"); --session N prints session N\n"
                 "only; --mode advance answers Yes to the advanced-search questions.\n"
                 "--raid scans volume N (or --disk) of the virtual disk of a RAID 0, 5 or 6 set of member\n"
                 "images: LEVEL 0|5|6, BLOCK-KIB, ORDER left-sync|left-async|right-sync|right-async, and the\n"
                 "members in RAID order, comma-separated, \"-\" for a missing member.\n"
                 "Names are escaped: \\\\ backslash, \\t tab, \\n line feed, \\r carriage return, \\xNN any\n"
                 "other control byte, a byte of invalid UTF-8 or a '/' inside a name; other UTF-8 as is.\n"
                 "Exit status: 0 done; 1 some file only partly recovered or skipped (--save); 2 bad\n"
                 "arguments, a bad --raid set, or some file not saved (--save); 3 the scan could not run (or\n"
                 "the saved scan could not be loaded, fewer than N lost volumes were found, or no volume N on\n"
                 "the RAID disk); 4 the scan information\n"
                 "could not be saved (--save-scan); 5 no found file has the --preview PATH.\n"
                 "--preview PATH prints the preview class of that found file and what its preview lists\n"
                 "(archive entries, backup-set files, table columns and rows, or hex page 0).\n");
    return kExitBadArguments;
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
    const auto read = [&image, start](uint64_t sector, std::span<uint8_t> into) {
        for (size_t at = 0; at + 512 <= into.size(); at += 512, ++sector)
            if (!ReadImageFileSector(start + sector, into.data() + at, image)) return false;
        return true;
    };
    ApplyVolumeKind(d, VolumeKindOf(boot, 0, read, d.sectorCount));
    auto* node = new DriveNode;
    const DriveNode* last = LastDriveNode(app.source.m_pDriveList);
    node->id = last && last->id >= kFirstVolumeNodeId ? last->id + 1 : kFirstVolumeNodeId;
    node->kind = NODE_IMAGE_VOLUME;
    node->imagePath = image;
    node->detail = std::move(d);
    return AppendDriveNode(app.source.m_pDriveList, node);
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
    for (DriveNode* node = app.source.m_pDriveList; node && guard < (1u << 20); node = node->next, ++guard) {
        const VolumeDetail* v = node->Volume();
        // A partition whose file system is not known (RAW) is a volume of the list too.
        if (v && v->letterIndex == slot && (node->kind == NODE_VOLUME || node->kind == NODE_RAW_VOLUME)) return node;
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
        for (DriveNode* node = app.source.m_pDriveList; node && guard < (1u << 20); node = node->next, ++guard) {
            const DiskDetail* detail = node->Disk();
            if (detail && detail->driveByte == d.driveByte) return node;
        }
    }
    return nullptr;
}

// ---- --raid: the virtual disk of a set of member images ----------------------------

struct RaidSpec {
    uint8_t level = RAID_LEVEL_5;
    int32_t blockSectors = 0;
    int order = 0;
    std::vector<std::string> members;  // absolute paths; empty for a missing member
};

std::vector<std::string> SplitOn(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

// LEVEL:BLOCK-KIB:ORDER:MEMBER,MEMBER,...; false with the reason in error.
bool ParseRaidSpec(const std::string& text, RaidSpec& spec, std::string& error) {
    const std::vector<std::string> fields = SplitOn(text, ':');
    if (fields.size() != 4) {
        error = "--raid takes LEVEL:BLOCK-KIB:ORDER:MEMBER,MEMBER,... (member paths may not hold ':')";
        return false;
    }
    uint64_t level = 0, kib = 0;
    if (!ParseNumber(fields[0].c_str(), level) || (level != 0 && level != 5 && level != 6)) {
        error = "--raid: the level must be 0, 5 or 6";
        return false;
    }
    spec.level = static_cast<uint8_t>(level);
    if (!ParseNumber(fields[1].c_str(), kib) || kib < 1 || kib > static_cast<uint64_t>(kMaxRaidBlockSectors) / 2) {
        error = "--raid: the block size must be 1 to " + std::to_string(kMaxRaidBlockSectors / 2) + " KiB";
        return false;
    }
    spec.blockSectors = static_cast<int32_t>(kib * 2);
    static const char* const kOrders[] = {"left-sync", "left-async", "right-sync", "right-async"};
    spec.order = 0;
    for (int i = 0; i < 4; ++i)
        if (fields[2] == kOrders[i]) spec.order = PARITY_LEFT_SYNCHRONOUS + i;
    if (spec.order == 0) {
        error = "--raid: the parity order must be left-sync, left-async, right-sync or right-async";
        return false;
    }
    for (const std::string& member : SplitOn(fields[3], ',')) {
        if (member == "-") {
            spec.members.emplace_back();
            continue;
        }
        std::error_code ec;
        const fs::path path = fs::absolute(member, ec);
        if (member.empty() || ec || !fs::is_regular_file(path, ec)) {
            error = "--raid: the member image is not a readable file: " + member;
            return false;
        }
        spec.members.push_back(path.string());
    }
    return true;
}

// Attaches the member images, describes the set, builds the virtual disk and
// its drive-list entries, and routes RAID reads to it; returns the node to
// scan (the disk, or its volume-th volume; the disk when a saved scan is to
// be loaded over the set), or null with the exit status in status and the
// reason in error.
DriveNode* SetUpRaidSource(AppState& app, const Options& opt, int& status, std::string& error) {
    status = kExitBadArguments;
    RaidSpec spec;
    if (!ParseRaidSpec(opt.raid, spec, error)) return nullptr;
    std::string attach;
    for (const std::string& member : spec.members) {
        if (member.empty()) continue;
        if (!attach.empty()) attach += ':';
        attach += member;
    }
    setenv(kAttachImagesEnv, attach.c_str(), 1);
    BuildDriveList(app);

    const std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
    if (!map) {
        error = "--raid: the member images could not be attached";
        return nullptr;
    }
    std::vector<RaidMember> members;
    for (const std::string& member : spec.members) {
        RaidMember m;
        m.nDisk = -1;
        if (!member.empty()) {
            const DiskEntry* found = nullptr;
            for (const DiskEntry& d : map->disks) {
                std::error_code ec;
                if (d.isImage && fs::equivalent(d.devicePath, member, ec)) found = &d;
            }
            if (!found) {
                error = "--raid: the member image could not be attached as a disk: " + member;
                return nullptr;
            }
            m.nDisk = found->driveByte - kFirstDiskByte;
            m.llSectors = static_cast<int64_t>(found->sizeBytes / 512);
        }
        members.push_back(m);
    }
    RaidSetState& set = RaidSetOf(app);
    if (!DescribeRaidSet(set, spec.level, spec.blockSectors, spec.order, 1, members, &error)) {
        error = "--raid: " + error;
        return nullptr;
    }
    ComputeRaidDiskSectors(set);
    if (!RebuildRaidDisk(app, &error)) {
        error = "--raid: the RAID set cannot be read: " + error;
        return nullptr;
    }
    ListRaidVolumes(*CurrentRaidDisk(app), set.m_raidVolumes);
    AddRaidVolumeNodes(app, false);
    app.source.m_nSourceKind = SOURCE_RAID;

    status = kExitScanFailed;
    int volumes = 0;
    for (DriveNode* node = app.source.m_pDriveList; node; node = node->next) {
        if ((opt.disk || !opt.loadScan.empty()) && node->kind == NODE_RAID_DRIVE) return node;
        if (!opt.disk && node->kind == NODE_RAID_VOLUME && ++volumes == opt.volume) return node;
    }
    error = "no such volume on the RAID disk: the partition table lists " + std::to_string(set.m_raidVolumes.size());
    return nullptr;
}

// Runs the lost-volume search over the disk node (read through its drive
// byte, as the program searches a local disk); the volumes it found stay in
// the drive list.
std::vector<DriveNode*> SearchLostVolumes(AppState& app, DriveNode& disk, bool deep) {
    app.source.m_pCurrentDrive = &disk;
    NullLostSearchProgress progress;
    LostVolumeSearchRequest request = LostVolumeSearchRequestOf(app, progress);
    request.deep = deep;
    CThreadForSearchVolume search(std::move(request));
    return search.Run().found;
}

// start-sector, sectors, file system and name of each found volume.
void PrintLostVolumes(const std::vector<DriveNode*>& found) {
    for (const DriveNode* node : found) {
        const VolumeDetail* v = node->Volume();
        if (!v) continue;
        std::string name = v->rootPath;
        while (!name.empty() && name.back() == ' ') name.pop_back();
        std::printf("%llu\t%llu\t%s\t%s\n", static_cast<unsigned long long>(v->startSector),
                    static_cast<unsigned long long>(v->sectorCount), Escape(v->fsName, false, true).c_str(),
                    Escape(name, false, true).c_str());
    }
}

// One record as the listing prints it.
struct ListedRecord {
    FoundHandle handle = 0;
    bool folder = false;
    const char* state = "live";
    uint64_t size = 0;
    std::string path;  // escaped
};

// Paths and states of the records, in list order; with `only`, the record of
// that path and those below it.
std::vector<ListedRecord> ListRecords(const FoundList& list, const std::string& only = {}) {
    std::vector<ListedRecord> out;
    auto lock = list.Lock();
    if (!list.ValidLocked(1)) return out;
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
            info.path += "/" + Escape(Utf16ToUtf8(list.NameLocked(*it)), false, true);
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
            info.path = parent.path + "/" + Escape(Utf16ToUtf8(list.NameLocked(h)), false, true);
        }
        const char* state = "live";
        if (r.flags & FOUND_FLAG_RAW) state = "raw";
        else if (r.flags & FOUND_FLAG_OVERWRITTEN) state = "overwritten";
        else if (r.flags & FOUND_FLAG_DELETED) state = "deleted";
        else if (!info.reachesRoot) state = "lost";
        std::string path = info.path.empty() ? "/" : info.path;
        if (path.size() > 1 && path[0] == '/') path.erase(0, 1);
        if (!only.empty() && path != only && path.rfind(only + "/", 0) != 0) continue;
        out.push_back({h, folder, state, folder ? 0 : r.size, std::move(path)});
    }
    return out;
}

void PrintFoundList(const FoundList& list, const std::string& only = {}) {
    for (const ListedRecord& r : ListRecords(list, only))
        std::printf("%c\t%s\t%llu\t%s\n", r.folder ? 'd' : 'f', r.state, static_cast<unsigned long long>(r.size),
                    r.path.c_str());
}

// ---- --preview ----

std::string Text(std::u16string_view text) { return Escape(Utf16ToUtf8(text), false, false); }

const char* PreviewClassName(int previewClass) {
    switch (previewClass) {
    case PREVIEW_IMAGE: return "image";
    case PREVIEW_ARCHIVE: return "archive";
    case PREVIEW_TABLE: return "table";
    case PREVIEW_RTF: return "rtf";
    case PREVIEW_DOCUMENT: return "document";
    case PREVIEW_BACKUP: return "backup";
    case PREVIEW_MEDIA: return "media";
    case PREVIEW_TEXT: return "text";
    default: return "hex";
    }
}

void PrintHexPage(const PreviewFileInfo& info) {
    const HexPageBytes page = ReadHexPage(info, 0);
    const auto rows = FormatHexPage(0, page);
    for (uint32_t k = 0; k < kHexPageRows && k * kHexRowBytes < page.valid; ++k) {
        std::string bytes;
        for (const std::string& b : rows[k].bytes) {
            if (b.empty()) break;
            if (!bytes.empty()) bytes += ' ';
            bytes += b;
        }
        std::printf("hex\t%s\t%s\t%s\n", rows[k].offset.c_str(), bytes.c_str(), Text(rows[k].text).c_str());
    }
}

void PrintTable(const TableView& table) {
    for (const TableColumn& c : table.columns) std::printf("column\t%s\n", Text(c.title).c_str());
    for (const auto& row : table.rows) {
        std::string line = "row";
        for (const std::u16string& cell : row) line += "\t" + Text(cell);
        std::printf("%s\n", line.c_str());
    }
}

// What the preview of `name` shows; false when its lister cannot show it.
bool PrintListing(int previewClass, const PreviewFileInfo& info, const std::u16string& name) {
    switch (previewClass) {
    case PREVIEW_ARCHIVE: {
        const std::vector<ArchiveRow> rows = ListArchiveEntries(info, name);
        for (const ArchiveRow& r : rows)
            std::printf("entry\t%s\t%s\t%s\t%s\t%s\t%s\n", Text(r.name).c_str(), Text(r.type).c_str(),
                        Text(r.uncompressedText).c_str(), Text(r.compressedText).c_str(), Text(r.ratioText).c_str(),
                        Text(r.modifiedText).c_str());
        return !rows.empty();
    }
    case PREVIEW_BACKUP: {
        const std::optional<std::vector<BackupRow>> rows = ListBackupSet(info, name);
        if (!rows) return false;
        for (const BackupRow& r : *rows)
            std::printf("file\t%s\t%llu\t%s\t%s\t%s\t%s\n", Text(r.name).c_str(),
                        static_cast<unsigned long long>(r.size), Text(r.sizeText).c_str(), Text(r.modifiedText).c_str(),
                        Text(r.createdText).c_str(), Text(r.accessedText).c_str());
        return true;
    }
    case PREVIEW_TABLE: {
        const int kind = TableKindOfName(name);
        if (kind == TABLE_KIND_MDF) {
            MdfReader reader(info, name);
            if (reader.ReadMdfTables() == 0) return false;
            const std::vector<MdfTableBoxEntry> box = FillMdfTableBox(reader);
            for (const MdfTableBoxEntry& e : box)
                std::printf("table\t%s\t%u\n", Text(e.name).c_str(), static_cast<unsigned>(e.objectId));
            for (const MdfTableBoxEntry& e : box) {
                const TableView columns = MdfTableColumns(reader, e.table);
                for (const auto& row : columns.rows) {
                    std::string line = "field\t" + Text(e.name);
                    for (const std::u16string& cell : row) line += "\t" + Text(cell);
                    std::printf("%s\n", line.c_str());
                }
            }
            return true;
        }
        const std::optional<TableView> table = kind == TABLE_KIND_CSV   ? PreviewCsvTable(info, name)
                                               : kind == TABLE_KIND_DBF ? PreviewDbfTable(info, name)
                                                                        : std::nullopt;
        if (!table) return false;
        PrintTable(*table);
        return true;
    }
    default: return false;
    }
}

// --preview PATH: the class of the found file at PATH, then its listing.
int PrintPreview(AppState& app, const std::string& path) {
    FoundList& list = FoundListOf(app);
    FoundHandle handle = 0;
    for (const ListedRecord& r : ListRecords(list))
        if (!r.folder && r.path == path) {
            handle = r.handle;
            break;
        }
    if (handle == 0) {
        Message("no found file " + path);
        return kExitNoSuchFile;
    }
    const FoundItem item = list.Record(handle);
    const std::u16string name = list.Name(handle);
    bool noDot = false;
    const std::u16string extension = PreviewExtensionOf(name, &noDot);
    const int previewClass = GetPreviewClass(extension, noDot);
    std::printf("class\t%d\t%s\n", previewClass, PreviewClassName(previewClass));
    const PreviewScanResults results{app.optical.m_pOpticalContext.get(), app.scan.m_pEngineContext.get(),
                                     app.scan.m_pFoundList.get(), app.source.m_pCurrentDrive,
                                     app.scan.m_nScanMode == SCAN_SAVED_INFO};
    const PreviewFileInfo info = MakePreviewFileInfo(results, item, previewClass == PREVIEW_HEX);
    if (PrintListing(previewClass, info, name)) return 0;
    const PreviewFileInfo hex = previewClass == PREVIEW_HEX ? info : MakePreviewFileInfo(results, item, true);
    if (previewClass != PREVIEW_HEX) std::printf("shown\thex\n");
    PrintHexPage(hex);
    return 0;
}

// The medium record of a disc image opened as an optical medium.
int PrintOpticalInfo(const std::string& image) {
    OpticalDriveList list;
    std::string error;
    if (!AddImageMedium(list, image, &error) || list.media.empty()) {
        Message(error.empty() ? "not a disc image: " + image : error);
        return kExitBadArguments;
    }
    const OpticalMedia& m = list.media.front();
    auto text = [](const std::string& t) { return Escape(t, false, false); };
    std::printf("medium\t%s\t%s\t%s\t%u\t%llu\t%llu\t%u\t%s\n", text(m.profileName).c_str(),
                text(m.discTypeText).c_str(), text(m.readModeText).c_str(), unsigned{m.mediaFamily},
                static_cast<unsigned long long>(m.capacityBytes), static_cast<unsigned long long>(m.sectorCount),
                unsigned{m.diskType}, text(m.volumeLabel).c_str());
    for (const OpticalSession& s : m.sessionList)
        std::printf("session\t%u\t%u\t%u\t%u\t%s\t%s\n", unsigned{s.sessionNumber}, s.startSector, s.endSector,
                    unsigned{s.dataMode}, text(s.fileSystemText).c_str(), text(s.label).c_str());
    for (const OpticalSession& s : m.sessionList)
        for (const OpticalTrack& t : s.trackList)
            std::printf("track\t%u\t%u\t%u\t%u\t%u\n", unsigned{s.sessionNumber}, unsigned{t.trackNumber},
                        unsigned{t.mode}, t.start, t.size);
    return 0;
}

// --save (every found file through the saving thread, as the console's
// "save all" does), then the log, the questions and the messages on stderr.
// Returns the exit status so far, or the saver's.
int SaveAndReport(AppState& app, const Options& opt, const RecordingQuestionSink& questions,
                  const std::vector<std::string>& scanErrors, int status) {
    std::error_code ec;
    SaveRunTotals totals;
    RecordingQuestionSink saveQuestions(ANSWER_NO);
    const bool save = !opt.saveDir.empty() && scanErrors.empty();
    if (save) {
        SaveRequest request;
        request.m_szSaveDestPath = fs::absolute(opt.saveDir, ec).string();
        request.m_nSaveDestKind = SAVE_DEST_LOCAL;
        request.m_bSaveZip = opt.zip.empty() ? 0 : 1;
        request.m_nZipMode = opt.zip == "one" ? ZIP_SINGLE_FILE : ZIP_EACH_FILE;
        ScanProgressState saveProgress;
        const SaveJob job = SaveJobOf(app, request);
        if (job.found && job.found->Head() == kNoFound) {
            // Nothing listed: nothing was left unsaved, so the status stays
            // that of the scan (the help's 2 is for a file not written).
            totals.status = "No recovered files to save.";
        } else {
            const int saveStatus = SaveAllFound(job, saveProgress, saveQuestions, &totals);
            if (status == 0) status = saveStatus;
        }
    }
    if (opt.log) {
        std::fprintf(stderr, "%s\n", Escape(app.m_log.LogText(), true, false).c_str());
        for (const RecordingQuestionSink* sink :
             {&questions, static_cast<const RecordingQuestionSink*>(&saveQuestions)})
            for (const auto& q : sink->Questions())
                std::fprintf(stderr, "question: %s\n", Escape(q.text, true, false).c_str());
        if (!save) std::fprintf(stderr, "status: %s\n", Escape(app.scan.m_strFinalStatusText, true, false).c_str());
    }
    for (const std::string& text : scanErrors) Message(text);
    if (save) {
        for (const auto& q : saveQuestions.Questions())
            if (q.picture == MSGBOX_PICTURE_ERROR) Message(q.text);
        std::fprintf(stderr, "status: %s\n", Escape(totals.status, true, false).c_str());
    }
    return status;
}

// --optical: IMAGE opened as an optical medium and scanned through the scan
// worker with the optical runner, as the program scans a disc.
int RunOpticalScanOf(const Options& opt, const fs::path& image) {
    AppState app;
    auto list = std::make_shared<OpticalDriveList>();
    std::string error;
    if (!AddImageMedium(*list, image.string(), &error) || list->media.empty()) {
        Message(error.empty() ? "not a disc image: " + image.string() : error);
        return kExitScanFailed;
    }
    const OpticalMedia& media = list->media.front();
    if (opt.session > media.sessionCount) {
        Message("no session " + std::to_string(opt.session) + " in " + image.string() + ": the medium has " +
                std::to_string(media.sessionCount));
        return kExitScanFailed;
    }
    list->selectedMedia = 0;
    app.optical.m_pOpticalDrives = list;
    app.optical.m_nSelectedOpticalDrive = media.driveIndex;
    app.scan.m_nScanMode = SCAN_OPTICAL;
    RegisterOpticalScan();

    RecordingQuestionSink questions(opt.mode == "quick" ? ANSWER_NO : ANSWER_YES);
    ScanProgressState progress;
    progress.KeepTextHistory(opt.log);
    RunScan(ScanRequestOf(app, progress, &questions), progress);
    int previewStatus = 0;
    if (!opt.preview.empty()) previewStatus = PrintPreview(app, opt.preview);
    else PrintFoundList(FoundListOf(app), opt.session > 0 ? "Session " + std::to_string(opt.session) : std::string());

    std::vector<std::string> scanErrors;
    for (const auto& q : questions.Questions())
        if (q.picture == MSGBOX_PICTURE_ERROR) scanErrors.push_back(q.text);
    const OpticalContext* ctx = app.optical.m_pOpticalContext.get();
    if (scanErrors.empty() && (!ctx || !ctx->drive))
        scanErrors.push_back("the medium could not be read: " + image.string());
    const int status = SaveAndReport(app, opt, questions, scanErrors, previewStatus);
    return scanErrors.empty() ? status : kExitScanFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit makes a write fail with EFBIG, reported as any failed
    // write, instead of killing the save half way.
    std::signal(SIGXFSZ, SIG_IGN);
    // The tool reads the image files it is given: the machine's own disks are
    // not listed. Other processes' disks come and go, and enough of them
    // would number the images past the disks a drive list shows.
    SetMachineDiskFilter([](const DiskEntry&) { return false; });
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
        } else if (a == "--save-scan") {
            opt.saveScan = value("--save-scan");
        } else if (a == "--load-scan") {
            opt.loadScan = value("--load-scan");
        } else if (a == "--lost-volumes") {
            opt.lostVolumes = true;
        } else if (a == "--lost-volume") {
            if (!ParseNumber(value("--lost-volume"), n) || n < 1 || n > INT_MAX) return Usage("bad --lost-volume");
            opt.lostVolume = static_cast<int>(n);
        } else if (a == "--deep") {
            opt.deep = true;
        } else if (a == "--optical-info") {
            opt.opticalInfo = true;
        } else if (a == "--optical") {
            opt.optical = true;
        } else if (a == "--session") {
            if (!ParseNumber(value("--session"), n) || n < 1 || n > 255) return Usage("bad --session");
            opt.session = static_cast<int>(n);
        } else if (a == "--preview") {
            opt.preview = value("--preview");
        } else if (a == "--raid") {
            opt.raid = value("--raid");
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
    if (opt.opticalInfo) {
        if (opt.image.empty() || argc != 3) return Usage("--optical-info takes one IMAGE and no other option");
        std::error_code ec;
        if (!fs::is_regular_file(opt.image, ec)) return Usage("the image is not a readable file");
        return PrintOpticalInfo(opt.image);
    }
    if (opt.session != 0 && !opt.optical) return Usage("--session needs --optical");
    if (!opt.preview.empty() && (!opt.saveDir.empty() || !opt.saveScan.empty() || opt.lostVolumes))
        return Usage("--preview takes no --save, --save-scan or --lost-volumes");
    if (opt.optical) {
        if (opt.image.empty()) return Usage("--optical needs an IMAGE");
        if (!opt.remote.empty() || !opt.loadScan.empty() || !opt.saveScan.empty() || opt.disk || opt.hasStartSector ||
            opt.volume != 1 || !opt.scanAs.empty() || opt.deletedStyle != 0 || opt.lostVolumes || opt.lostVolume != 0 ||
            opt.deep)
            return Usage("--optical takes only --session, --mode, --log, --save, --zip and --preview");
        if (opt.mode != "quick" && opt.mode != "advance" && opt.mode != "advanced")
            return Usage("--optical takes --mode quick or advance");
        if (!opt.zip.empty() && opt.saveDir.empty()) return Usage("--zip needs --save");
        std::error_code ec;
        const fs::path image = fs::absolute(opt.image, ec);
        if (ec || !fs::is_regular_file(image, ec)) return Usage("the image is not a readable file");
        return RunOpticalScanOf(opt, image);
    }
    if (!opt.raid.empty() && (!opt.image.empty() || !opt.remote.empty() || opt.hasStartSector || opt.lostVolumes ||
                              opt.lostVolume != 0 || opt.deep))
        return Usage("--raid takes no IMAGE, --remote, --start-sector or lost-volume options");
    if (!opt.loadScan.empty() && !opt.remote.empty()) return Usage("--load-scan takes no --remote");
    if (opt.raid.empty() && opt.loadScan.empty() && opt.image.empty() == opt.remote.empty())
        return Usage("give one image or --remote HOST:PORT");
    if (!opt.zip.empty() && opt.saveDir.empty()) return Usage("--zip needs --save");
    const bool lostSearch = opt.lostVolumes || opt.lostVolume != 0;
    if (opt.lostVolumes && opt.lostVolume != 0) return Usage("give --lost-volumes or --lost-volume N, not both");
    if (opt.deep && !lostSearch) return Usage("--deep needs --lost-volumes or --lost-volume N");
    if (lostSearch && (opt.image.empty() || !opt.loadScan.empty()))
        return Usage("the lost-volume search needs an IMAGE (no --remote, no --load-scan)");
    if (lostSearch && !opt.disk) return Usage("the lost-volume search needs --disk");
    if (lostSearch && opt.hasStartSector) return Usage("the lost-volume search takes no --start-sector");
    if (opt.lostVolumes && (!opt.saveDir.empty() || !opt.saveScan.empty()))
        return Usage("--lost-volumes only lists; scan a volume with --lost-volume N to save");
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
    if (!opt.raid.empty()) {
        int status = 0;
        std::string error;
        node = SetUpRaidSource(app, opt, status, error);
        if (!node) {
            Message(error);
            return status;
        }
        // A loaded scan brings its own source; the set only serves its reads.
        if (!opt.loadScan.empty()) node = nullptr;
    } else if (!opt.remote.empty()) {
        BuildDriveList(app);
        std::string error;
        node = ConnectRemoteSource(app, opt.remote, opt.disk ? 0 : opt.volume, error, &questions);
        if (!node) {
            Message(error);
            for (const auto& q : questions.Questions()) Message(q.text);
            return kExitScanFailed;
        }
    } else if (!opt.loadScan.empty()) {
        // The saved scan brings its own drive list and source; the image (when
        // given) is attached so that its sectors can be read.
        if (!opt.image.empty()) setenv(kAttachImagesEnv, image.c_str(), 1);
        BuildDriveList(app);
        app.source.m_nSourceKind = SOURCE_LOCAL;
    } else {
        // Attach the image the way the program is told to, and build the drive list.
        setenv(kAttachImagesEnv, image.c_str(), 1);
        BuildDriveList(app);
        node = opt.disk             ? FindImageDisk(app, image.string())
               : opt.hasStartSector ? AppendRangeNode(app, image.string(), opt.startSector)
                                    : FindImageVolume(app, image.string(), opt.volume);
        if (!node) {
            Message("no such volume in " + image.string());
            return kExitScanFailed;
        }
        app.source.m_nSourceKind = SOURCE_LOCAL;
        if (lostSearch) {
            const std::vector<DriveNode*> found = SearchLostVolumes(app, *node, opt.deep);
            if (opt.log && opt.lostVolumes)
                std::fprintf(stderr, "%s\n", Escape(app.m_log.LogText(), true, false).c_str());
            if (opt.lostVolumes) {
                PrintLostVolumes(found);
                return 0;
            }
            if (static_cast<size_t>(opt.lostVolume) > found.size()) {
                Message("no lost volume " + std::to_string(opt.lostVolume) + " in " + image.string() +
                        ": the search found " + std::to_string(found.size()));
                return kExitScanFailed;
            }
            node = found[static_cast<size_t>(opt.lostVolume) - 1];
        }
    }
    const VolumeDetail* v = node ? node->Volume() : nullptr;
    if (node) app.source.m_pCurrentDrive = node;
    app.scan.m_nScanMode = opt.loadScan.empty() ? mode : SCAN_SAVED_INFO;
    app.scan.m_nDeletedScanStyle = opt.deletedStyle;
    FoundListOf(app).SetNextTypeNodeId(-16);
    if (opt.scanAs == "ntfs") app.scan.m_nAdvanceFsChoice = SCAN_AS_NTFS;
    else if (opt.scanAs == "fat") app.scan.m_nAdvanceFsChoice = SCAN_AS_FAT;
    else if (opt.scanAs == "exfat") app.scan.m_nAdvanceFsChoice = SCAN_AS_EXFAT;
    else if (!opt.scanAs.empty()) return Usage("bad --scan-as");
    else if (v)
        app.scan.m_nAdvanceFsChoice = IsNtfsFsCode(v->fsCode)      ? SCAN_AS_NTFS
                                      : v->fsCode == FS_CODE_EXFAT ? SCAN_AS_EXFAT
                                                                   : SCAN_AS_FAT;
    if (v) {
        app.source.m_llRangeStart = v->startSector;
        app.source.m_llRangeEnd = v->startSector + v->sectorCount;
    } else if (const DiskDetail* d = node ? node->Disk() : nullptr) {
        app.source.m_llRangeStart = 0;
        app.source.m_llRangeEnd = d->sectorCount;
    }
    if (mode == SCAN_RAW) {
        app.signatures.m_pMasterHeaderList = std::make_shared<HeaderList>(BuiltInHeaderList());
        app.signatures.m_pActiveHeaderList = std::make_shared<HeaderList>();
        app.signatures.m_bSetRaw = 0;
        BuildDefaultHeaderList(app);
    }

#ifdef MORVANE_HAVE_ENGINES
    RegisterBuiltInEngines();
#endif

    ScanProgressState progress;
    progress.KeepTextHistory(opt.log);
    ScanRequest request = ScanRequestOf(app, progress, &questions);
    // A file-system choice that fits no engine for this volume runs nothing.
    const ScanDispatch dispatch = ChooseScanDispatch(request.choice);
    int loaded = 0;
    if (!opt.loadScan.empty()) {
        const std::string file = fs::absolute(opt.loadScan, ec).string();
        request.loadScanInfo = [&app, &loaded, file] { loaded = LoadScanInfo(ScanInfoLoadRequestOf(app, file)); };
    }
    RunScan(request, progress);
    int previewStatus = 0;
    if (!opt.preview.empty()) previewStatus = PrintPreview(app, opt.preview);
    else PrintFoundList(FoundListOf(app));

    // The scan could not run when an engine said so (its error messages, the
    // texts the screens show) or when nothing was chosen to run. The NTFS
    // engine ends in silence when it finds no volume geometry at all (no
    // boot sector, no cluster size in the records): the FAT engine's message
    // for a volume that is not one stands for it.
    std::vector<std::string> scanErrors;
    for (const auto& q : questions.Questions())
        if (q.picture == MSGBOX_PICTURE_ERROR) scanErrors.push_back(q.text);
    bool ran = dispatch.context != ScanContextChoice::None;
    if (!opt.loadScan.empty()) {
        ran = loaded != 0;
        if (!ran) scanErrors.push_back("the saved scan could not be loaded: " + opt.loadScan);
    }
#ifdef MORVANE_HAVE_ENGINES
    if (opt.loadScan.empty() && dispatch.context == ScanContextChoice::Ntfs && dispatch.task != ScanTask::Raw &&
        app.scan.m_pEngineContext) {
        // No cluster size: the engine found no volume geometry.
        const std::unique_ptr<ItemDataReader> reader = app.scan.m_pEngineContext->ItemData();
        if (reader && reader->ClusterBytes() == 0) ran = false;
    }
#endif
    if (scanErrors.empty() && !ran) scanErrors.push_back(LoadString(IDS_NOT_A_VALID_VOLUME));

    int status = previewStatus;
    if (!opt.saveScan.empty() && scanErrors.empty()) {
        // The date of the history record; the file's contents do not depend on it but for its trailer.
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        app.scaninfo.m_szScanDate = InfoRecordDate(tm);
        std::string reason;
        const ScanInfoSave saved = SaveScanInfo(
            ScanInfoSaveRequestOf(app, fs::absolute(opt.saveScan, ec).string(), nullptr), &reason);
        if (saved != ScanInfoSave::Saved) {
            std::string why = saved == ScanInfoSave::NoScan        ? "there is no scan to save"
                              : saved == ScanInfoSave::PathTooLong ? "the path is too long"
                                                                   : "the file could not be written";
            if (!reason.empty()) why += ": " + reason;
            Message(LoadString(IDS_CANNOT_OPEN_FILE) + opt.saveScan + " (" + why + ")");
            status = kExitScanInfoNotSaved;
        }
    }
    status = SaveAndReport(app, opt, questions, scanErrors, status);
    if (!opt.remote.empty()) ReleaseAgentClient(app);
    return scanErrors.empty() ? status : kExitScanFailed;
}
