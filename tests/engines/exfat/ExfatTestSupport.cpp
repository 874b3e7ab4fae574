/*
 * Makes exFAT volumes for tests and runs the recovery engine over them. Volumes come about in two
 * ways: real tools format an image on a loop device and fill it through exfat-fuse, or a small
 * volume is built byte by byte in memory and then written to a file. The run class sets up
 * application state and an engine context for an image; a test scans through that context, and the
 * found list is then turned into items with full paths. The tool-based functions detach their loop
 * device whether the work on it succeeds or fails, and give the reason for a failure in why.
 */
#include "ExfatTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "app/EngineHost.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "engines/exfat/ExfatEngineContext.h"
#include "platform/Text.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "signatures/HeaderList.h"

namespace morvane::test {

// The columns are state, type, size, hash and path. The path is taken last and up to the line's
// end, so a tab in it would stay part of it. The size must be a number: std::stoull throws on an
// empty one, so a blank line in the manifest ends the test with an exception.
std::vector<ManifestRow> ReadManifestRows(const std::filesystem::path& tsv) {
    std::vector<ManifestRow> out;
    std::ifstream in(tsv);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        ManifestRow e;
        std::string size;
        std::getline(ls, e.state, '\t');
        std::getline(ls, e.type, '\t');
        std::getline(ls, size, '\t');
        std::getline(ls, e.sha256, '\t');
        std::getline(ls, e.path);
        e.size = std::stoull(size);
        out.push_back(e);
    }
    return out;
}

// ---------------------------------------------------------------- volumes made by the real tools

namespace {

// Mounts the loop device through exfat-fuse at mount, writes the files in
// turns (one cluster of each at a time) and removes those marked deleted,
// then unmounts. False with the reason in why.
bool WriteInTurnsThroughFuse(const std::string& loop, const std::filesystem::path& mount, uint32_t clusterKib,
                             const std::vector<FileInTurns>& files, std::string& why) {
    std::filesystem::create_directories(mount);
    const CommandRun r = RunShell("mount.exfat-fuse " + loop + " '" + mount.string() + "' >/dev/null");
    if (r.status != 0) {
        why = "exfat-fuse: " + r.output;
        return false;
    }
    std::vector<int> fds;
    for (const auto& f : files) {
        std::error_code ec;
        std::filesystem::create_directories((mount / f.name).parent_path(), ec);
        // A failed open leaves -1 in the file's slot, so fds keeps the same order as files and the
        // loops below can share one index.
        fds.push_back(::open((mount / f.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    }
    bool written = std::all_of(fds.begin(), fds.end(), [](int fd) { return fd >= 0; });
    const size_t chunk = size_t{clusterKib} * 1024;
    // Each pass writes the piece at offset at of each file that reaches that far. With 4096-byte
    // pieces and files of 6 and 5000 bytes, the first pass writes 6 and 4096 bytes, the second
    // writes the last 904 of the longer file, and the third finds nothing and ends the loop.
    for (size_t at = 0; written; at += chunk) {
        bool more = false;
        for (size_t i = 0; i < files.size() && written; ++i) {
            if (at >= files[i].data.size()) continue;
            const size_t n = std::min(chunk, files[i].data.size() - at);
            // The fsync pushes each piece out before the next file has its turn; left in the
            // cache, the pieces could reach the volume in another order and the files would not be
            // interleaved. A short write counts as a failure.
            written = ::write(fds[i], files[i].data.data() + at, n) == static_cast<ssize_t>(n) && ::fsync(fds[i]) == 0;
            more = true;
        }
        if (!more) break;
    }
    // close stands before written in the condition so that it runs for each open descriptor even
    // after a failure; one left open would keep the mount busy.
    for (int fd : fds)
        if (fd >= 0) written = ::close(fd) == 0 && written;
    // Files are removed after all are written and closed, so no later write in this call can reuse
    // the clusters they free.
    for (const auto& f : files)
        if (f.deleted && written) written = std::filesystem::remove(mount / f.name);
    if (!written) why = "writing through exfat-fuse failed";
    // Another process of the machine may hold the mount a moment (a
    // walk over the mounted file systems): try again for a while, then
    // detach it lazily, so that neither it nor its loop device stays.
    bool unmounted = false;
    for (int i = 0; i < 50 && !unmounted; ++i) {
        unmounted = RunShell("umount '" + mount.string() + "'").status == 0;
        if (!unmounted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!unmounted) RunShell("umount -l '" + mount.string() + "'");
    return written;
}

// Attaches the image to a loop device of sectorBytes sectors; empty with
// the reason in why.
std::string AttachLoop(const std::string& img, uint32_t sectorBytes, std::string& why) {
    // img comes already quoted from the callers. -f picks a free device and --show prints its
    // path, which is the first line of the output.
    const CommandRun r = RunShell("losetup --sector-size " + std::to_string(sectorBytes) + " -f --show " + img);
    if (r.status != 0) {
        why = "no loop device: " + r.output;
        return {};
    }
    return r.output.substr(0, r.output.find('\n'));
}

// losetup -j lists the devices still attached to the image, so empty output means the device is
// gone. The wait is bounded at 100 tries, about ten seconds.
void DetachLoop(const std::string& loop, const std::string& img) {
    RunShell("losetup -d " + loop);
    // The loop device goes a little after the unmount: wait for it.
    for (int i = 0; i < 100; ++i) {
        const CommandRun j = RunShell("losetup -j " + img);
        if (j.status != 0 || j.output.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool HaveExfatTools(std::string& why) {
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup"})
        if (!HaveTool(tool)) {
            why = std::string(tool) + " is not installed";
            return false;
        }
    return true;
}

}  // namespace

// Returns the image's path, or an empty path on failure. The file name is fixed, so a second call
// with the same dir replaces the earlier image.
std::filesystem::path MakeExfatInTurns(const std::filesystem::path& dir, uint64_t mib, uint32_t clusterKib,
                                       const std::vector<FileInTurns>& files, std::string& why, uint32_t sectorBytes) {
    if (!HaveExfatTools(why)) return {};
    const std::filesystem::path image = dir / "in-turns.img";
    const std::string img = "'" + image.string() + "'";
    // mkfs.exfat takes the sector size of the device it formats.
    if (RunShell("rm -f " + img + " && truncate -s " + std::to_string(mib) + "M " + img).status != 0) {
        why = "cannot make " + image.string();
        return {};
    }
    const std::string loop = AttachLoop(img, sectorBytes, why);
    if (loop.empty()) return {};
    bool written = false;
    const CommandRun r = RunShell("mkfs.exfat -c " + std::to_string(clusterKib) + "K " + loop + " >/dev/null");
    if (r.status != 0) why = "mkfs.exfat: " + r.output;
    else written = WriteInTurnsThroughFuse(loop, dir / "mnt", clusterKib, files, why);
    DetachLoop(loop, img);
    return written ? image : std::filesystem::path();
}

// The image is neither recreated nor zeroed first, so whatever mkfs.exfat does not overwrite stays
// in it from the earlier volume.
bool FormatExfatAgain(const std::filesystem::path& image, uint32_t clusterKib, std::string& why, uint32_t sectorBytes) {
    if (!HaveExfatTools(why)) return false;
    const std::string img = "'" + image.string() + "'";
    const std::string loop = AttachLoop(img, sectorBytes, why);
    if (loop.empty()) return false;
    const CommandRun r = RunShell("mkfs.exfat -c " + std::to_string(clusterKib) + "K " + loop + " >/dev/null");
    if (r.status != 0) why = "mkfs.exfat: " + r.output;
    DetachLoop(loop, img);
    return r.status == 0;
}

// The image must already hold an exFAT volume. clusterKib sets just the size of the pieces here,
// so it has to match the volume's cluster size for the files to alternate cluster by cluster.
bool WriteExfatInTurns(const std::filesystem::path& image, uint32_t clusterKib, const std::vector<FileInTurns>& files,
                       std::string& why, uint32_t sectorBytes) {
    if (!HaveExfatTools(why)) return false;
    const std::string img = "'" + image.string() + "'";
    const std::string loop = AttachLoop(img, sectorBytes, why);
    if (loop.empty()) return false;
    const bool written = WriteInTurnsThroughFuse(loop, image.parent_path() / "mnt", clusterKib, files, why);
    DetachLoop(loop, img);
    return written;
}

// ---------------------------------------------------------------- the run

ExfatRun::ExfatRun(const std::filesystem::path& image, uint64_t startSector, uint64_t sectors)
    : m_app(std::make_unique<AppState>()) {
    // Positions and lengths are in 512-byte units whatever sector size the volume has. Zero
    // sectors means the rest of the image: a 2 MiB file from sector 0 gives 4096 sectors, and the
    // inclusive endSector is 4095.
    if (sectors == 0) sectors = std::filesystem::file_size(image) / 512 - startSector;
    m_node.kind = startSector == 0 ? NODE_VOLUME_IMAGE : NODE_IMAGE_VOLUME;
    m_node.imagePath = image.string();
    VolumeDetail vd;
    vd.startSector = startSector;
    vd.sectorCount = sectors;
    vd.endSector = startSector + sectors - 1;
    vd.fsCode = FS_CODE_EXFAT;
    vd.fsName = "exFAT";
    vd.typeText = "FIXED_IMG";
    vd.diskByte = 0x80;
    m_node.detail = vd;
    // The application state keeps a pointer to this object's own node, so the run must stay in
    // place for as long as the state is used.
    m_app->source.m_pCurrentDrive = &m_node;
    m_app->config.m_strInstallPath = m_work.path().string();
    m_progress.KeepTextHistory(true);
    SetCurrentScanSinks(*m_app, &m_progress, &m_questions);
    // The drive, install path and sinks are set before this because the engine setup is built from
    // the application state. No scan starts here; the caller starts one through the context.
    m_app->scan.m_pEngineContext = CreateEngine<ExfatEngineContext>(MakeEngineSetup(*m_app, EngineKind::Exfat));
    FoundListOf(*m_app).SetScanMode(SCAN_QUICK);
    m_app->scan.m_pEngineContext->InitContext();
}

// The context is freed here, while the application state its setup was built from still exists.
ExfatRun::~ExfatRun() {
    SetCurrentScanSinks(*m_app, nullptr, nullptr);
    m_app->scan.m_pEngineContext.reset();
}

// Puts a new list in place of the active one instead of adding to it, so a second call does not
// double the entries.
void ExfatRun::UseBuiltInSignatures() {
    auto list = std::make_shared<HeaderList>();
    for (const auto& e : BuiltInHeaderList()) list->Append(e);
    m_app->signatures.m_pActiveHeaderList = list;
}

// Works in two passes, since an item may come before its folder in the list: the first collects
// the folders by id, the second climbs from each item through its parents to build the path.
// Folders are returned as items too.
std::vector<ExfatFound> ExfatRun::Entries() {
    FoundList& list = FoundListOf(*m_app);
    struct FolderInfo {
        int32_t parent;
        std::string name;
        bool deleted;
    };
    std::unordered_map<int32_t, FolderInfo> folders;
    std::vector<std::pair<FoundItem, std::string>> all;
    for (FoundHandle h = 2; h <= list.Count(); ++h) {
        FoundItem r = list.Record(h);
        if (r.itemId < 0 && !(r.flags & FOUND_FLAG_RAW)) continue;  // File Type view nodes
        std::string name = Utf16ToUtf8(list.Name(h));
        if (r.attr & FOUND_ATTR_FOLDER)
            folders.emplace(int32_t{r.itemId},
                            FolderInfo{int32_t{r.parentId}, name, (r.flags & FOUND_FLAG_DELETED) != 0});
        all.emplace_back(r, name);
    }
    std::vector<ExfatFound> out;
    for (auto& [r, name] : all) {
        ExfatFound f;
        f.item = r;
        std::string path = name;
        int32_t parent = r.parentId;
        // Parent 0 is the top. A file "a" in folder "docs" below the top becomes "docs/a"; if its
        // parent id is not among the folders, it becomes "?/a". The depth limit ends the climb
        // when damaged parent ids form a loop. folderDeleted tells of a deleted folder above the
        // item, not of the item's own state.
        for (int depth = 0; parent != 0 && depth < 600; ++depth) {
            auto it = folders.find(parent);
            if (it == folders.end()) {
                path = "?/" + path;
                break;
            }
            if (it->second.deleted) f.folderDeleted = true;
            path = it->second.name + "/" + path;
            parent = it->second.parent;
        }
        f.path = path;
        out.push_back(f);
    }
    return out;
}

// ---------------------------------------------------------------- synthetic volume

SynthExfat::SynthExfat() : m_img(4096 * 512, 0) {
    uint8_t* b = Boot();
    b[0] = 0xEB;
    b[1] = 0x76;
    b[2] = 0x90;
    std::memcpy(b + 3, "EXFAT   ", 8);
    // Offsets and lengths are in sectors: 4096 in the volume, the FAT at 128 with 8 sectors, the
    // cluster heap at 256, the root directory in cluster 4. The shifts 9 and 3 below give 512-byte
    // sectors and 4096-byte clusters, so cluster 5 starts at sector 256 + 3 * 8 = 280.
    Put64(b + 72, 4096);
    Put32(b + 80, 128);
    Put32(b + 84, 8);
    Put32(b + 88, 256);
    Put32(b + 92, kClusterCount);
    Put32(b + 96, 4);
    b[104] = 0;
    b[105] = 1;  // revision 1.00
    b[108] = 9;
    b[109] = 3;
    b[110] = 1;
    b[510] = 0x55;
    b[511] = 0xAA;
    // Has to follow the last boot field. A test that changes the boot sector later must call it
    // again if the backup should match.
    CopyBootToBackup();
    SetFat(0, 0xFFFFFFF8);
    SetFat(1, 0xFFFFFFFF);
    // Cluster 2 holds the allocation bitmap and cluster 4 the root; each of the three is a chain
    // of one cluster, marked used.
    for (uint32_t c : {2u, 3u, 4u}) {
        SetFat(c, 0xFFFFFFFF);
        SetUsed(c, true);
    }
}

void SynthExfat::CopyBootToBackup() { std::memcpy(m_img.data() + 12 * 512, m_img.data(), 512); }

// 128 repeats the FAT offset in the boot sector and must change with it. Entries are 4 bytes, so
// the one for cluster 5 is at byte 65536 + 20. The FAT's 8 sectors have room for entries 0 to
// 1023.
void SynthExfat::SetFat(uint32_t cluster, uint32_t value) { Put32(m_img.data() + 128 * 512 + 4 * cluster, value); }

// Bit 0 of the bitmap stands for cluster 2, the first of the heap: cluster 12 gives k = 10, which
// is bit 2 of byte 1. A cluster below 2 would wrap the unsigned k.
void SynthExfat::SetUsed(uint32_t cluster, bool used) {
    uint8_t* bitmap = Cluster(2);
    const uint32_t k = cluster - 2;
    if (used) bitmap[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    else bitmap[k / 8] &= static_cast<uint8_t>(~(1u << (k % 8)));
}

// With chain, clusters 10 to 12 get the entries 11, 12 and the end mark. Without it the FAT keeps
// its old values, as for a contiguous exFAT file, and the secondaryFlags given to AddSet have to
// say so.
void SynthExfat::Allocate(uint32_t first, uint32_t n, bool chain) {
    for (uint32_t i = 0; i < n; ++i) {
        SetUsed(first + i, true);
        if (chain) SetFat(first + i, i + 1 < n ? first + i + 1 : 0xFFFFFFFF);
    }
}

// Writes a file entry, a stream entry and the name entries at byte pos of the directory cluster,
// and returns the position after them for the next set. The set has to fit in the cluster, as no
// bound is checked. Neither the bitmap nor the FAT changes; Allocate does that.
size_t SynthExfat::AddSet(uint32_t dirCluster, size_t pos, const std::u16string& name, uint8_t attr,
                          uint32_t firstCluster, uint64_t size, uint8_t secondaryFlags, bool deleted,
                          uint32_t modified) {
    uint8_t* dir = Cluster(dirCluster);
    // Rounds up to 15 characters an entry: a 16-character name takes (16 + 14) / 15 = 2 name
    // entries, so the set has 4 entries, 128 bytes, and the count in e[1] is 3.
    const size_t pieces = (name.size() + 14) / 15;
    const size_t count = 2 + pieces;
    uint8_t* e = dir + pos;
    std::memset(e, 0, 32 * count);
    e[0] = 0x85;
    e[1] = static_cast<uint8_t>(1 + pieces);
    e[4] = attr;
    Put32(e + 8, modified);
    Put32(e + 12, modified);
    uint8_t* s = e + 32;
    s[0] = 0xC0;
    s[1] = secondaryFlags;
    s[3] = static_cast<uint8_t>(name.size());
    Put64(s + 8, size);
    Put32(s + 20, firstCluster);
    Put64(s + 24, size);
    for (size_t p = 0; p < pieces; ++p) {
        uint8_t* n = e + 64 + 32 * p;
        n[0] = 0xC1;
        for (size_t i = 0; i < 15 && p * 15 + i < name.size(); ++i) {
            const char16_t ch = name[p * 15 + i];
            n[2 + 2 * i] = static_cast<uint8_t>(ch);
            n[3 + 2 * i] = static_cast<uint8_t>(ch >> 8);
        }
    }
    // The sum covers the whole set, so it comes after the other fields, and before deletion clears
    // the in-use bits. A deleted set thus keeps the checksum of its live form, as on a real
    // volume.
    const uint16_t sum = exfatdir::SetChecksum(std::span<const uint8_t>(e, 32 * count), false);
    e[2] = static_cast<uint8_t>(sum);
    e[3] = static_cast<uint8_t>(sum >> 8);
    // Clearing the top bit marks an entry unused and keeps the rest: 0x85, 0xC0 and 0xC1 become
    // 0x05, 0x40 and 0x41.
    if (deleted)
        for (size_t i = 0; i < count; ++i) e[32 * i] &= 0x7F;
    return pos + 32 * count;
}

// Writes the volume as it stands now; changes made afterwards reach the file with another call.
void SynthExfat::Save(const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(m_img.data()), static_cast<std::streamsize>(m_img.size()));
}

}  // namespace morvane::test
