// Times the quick and the deep lost-volume search on 4 GiB sparse disk
// images beside TestDisk's Analyse + Quick Search (and its Deeper Search) on
// the same image in the same run, and says whether TestDisk finds the same
// volumes (start sectors).
//   bench_lostvol [FIXTURE_DIR] [WORK_DIR]
// Each disk holds the fixture volumes fat32.img at sector 2048, exfat.img at
// the next cylinder (16065 x k) after it and ntfs.img last, at the next
// 16065 x k + 63, behind an MBR whose partition table is zeroed; each volume
// is placed by its image's size, clear of the others. The second disk has
// the NTFS boot sector and its backup and the FAT32 boot sector, FSInfo and
// backup zeroed as well: those volumes are still there, whole, so a volume
// TestDisk does not find on it is one it could not find. The NTFS volume
// comes last because, without its boot sectors, nothing gives its size: the
// deep search lists it to the end of the disk, which then holds no other
// volume. FIXTURE_DIR
// defaults to $MORVANE_FIXTURE_DIR, then build/fixtures; the images are made
// in WORK_DIR (default: a temporary folder) and removed at the end. The
// searches read the image attached as a disk, through its drive byte, as the
// program searches a local disk. Each figure is the better of two runs (the
// first warms the page cache).
//
// Then the reads of both searches on a sparse disk image of several TiB
// (kLargeDiskBytes, the same three volumes spread over it: at sector 2048,
// about a third of the way in and near the end, each at a 1 MiB step): for
// the quick and the deep search, the time, the read requests and the bytes
// they asked for, and the questions about the image's holes; and the quick
// search's requests over the same disk read as a device is (no holes known),
// beside the deep search's one request per 1 MiB chunk there.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "LostDiskSupport.h"
#include "app/AppState.h"
#include "app/DriveListBuilder.h"
#include "app/LostSearchHost.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "lostvol/LostVolumeSearch.h"
#include "device/DeviceMap.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kCylinder = 16065;  // 255 heads x 63 sectors
constexpr uint64_t kDiskBytes = 4ull << 30;
constexpr uint64_t kLargeDiskBytes = 4ull << 40;

// Where a volume goes: the first sector grid x k + offset at or after the
// end of the volume before it.
struct Placement {
    const char* image;
    uint64_t grid, offset;
};

const Placement kPlacements[] = {{"fat32.img", 2048, 0}, {"exfat.img", kCylinder, 0}, {"ntfs.img", kCylinder, 63}};

struct Placed {
    std::string image;
    uint64_t start = 0, sectors = 0;
};

// The volumes' places on the disk by their images' sizes, none overlapping
// another and all inside the disk; empty (with a message) when an image is
// missing or they do not fit.
std::vector<Placed> PlaceVolumes(const fs::path& fixtures) {
    std::vector<Placed> out;
    uint64_t next = 1;  // sector 0: the MBR
    for (const Placement& p : kPlacements) {
        std::error_code ec;
        const uint64_t bytes = fs::file_size(fixtures / p.image, ec);
        if (ec || bytes < 512) {
            std::fprintf(stderr, "bench_lostvol: no fixture %s\n", (fixtures / p.image).c_str());
            return {};
        }
        const uint64_t k = next <= p.offset ? 0 : (next - p.offset + p.grid - 1) / p.grid;
        Placed v{p.image, k * p.grid + p.offset, bytes / 512};
        next = v.start + v.sectors;
        if (next > kDiskBytes / 512) {
            std::fprintf(stderr, "bench_lostvol: %s does not fit on the disk\n", p.image);
            return {};
        }
        out.push_back(std::move(v));
    }
    return out;
}

const Placed* FindPlaced(const std::vector<Placed>& volumes, const std::string& image) {
    for (const Placed& v : volumes)
        if (v.image == image) return &v;
    return nullptr;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The sparse disk: every non-zero 64 KiB block of each volume copied to its
// start, and an MBR holding only its boot signature.
// With damaged set, the NTFS volume loses its boot sector and its backup,
// and the FAT32 volume its boot sector, FSInfo and backup boot sector.
bool ComposeDisk(const fs::path& disk, const fs::path& fixtures, const std::vector<Placed>& volumes, bool damaged) {
    const int fd = ::open(disk.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(kDiskBytes)) == 0;
    for (const Placed& v : volumes) {
        if (!ok || !lvdisk::CopyVolumeSparse(fd, fixtures / v.image, v.start)) {
            std::fprintf(stderr, "bench_lostvol: cannot copy fixture %s\n", (fixtures / v.image).c_str());
            ok = false;
            break;
        }
    }
    std::array<uint8_t, 512> mbr{};
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ok = ok && ::pwrite(fd, mbr.data(), mbr.size(), 0) == static_cast<ssize_t>(mbr.size());
    const Placed* fatVolume = FindPlaced(volumes, "fat32.img");
    const Placed* ntfsVolume = FindPlaced(volumes, "ntfs.img");
    if (damaged) ok = ok && fatVolume && ntfsVolume;
    if (damaged && ok) {
        const std::array<uint8_t, 512> zero{};
        const uint64_t fat = fatVolume->start, ntfs = ntfsVolume->start;
        std::array<uint8_t, 512> boot{};
        ok = ok && ::pread(fd, boot.data(), boot.size(), static_cast<off_t>(ntfs * 512)) == 512;
        uint64_t total = 0;
        for (int i = 7; i >= 0; --i) total = total << 8 | boot[0x28 + i];
        ok = ok && total < ntfsVolume->sectors;  // the backup boot sector lies inside the volume
        for (uint64_t s : {fat, fat + 1, fat + 6, ntfs, ntfs + total})
            ok = ok && ::pwrite(fd, zero.data(), zero.size(), static_cast<off_t>(s * 512)) == 512;
    }
    ::close(fd);
    return ok;
}

struct Found {
    uint64_t start = 0, sectors = 0;
    std::string fs, name;
};

class Collector final : public NullLostSearchProgress {
public:
    void VolumeFound(DriveNode& node) override {
        if (const VolumeDetail* v = node.Volume())
            found.push_back({v->startSector, v->sectorCount, v->fsName, v->rootPath});
    }
    std::vector<Found> found;
};

// One search over the disk attached as a drive (a fresh drive list each
// time); seconds, or a negative value when the disk is not in the list.
// everySector: read as a device is, through a source that shows no holes.
double Search(const fs::path& disk, bool deep, std::vector<Found>& found, bool everySector = false) {
    AppState app;
    BuildDriveList(app);
    DriveNode* diskNode = nullptr;
    if (std::shared_ptr<const DeviceMap> map = CurrentDeviceMap()) {
        for (const DiskEntry& d : map->disks) {
            std::error_code ec;
            if (!d.isImage || !fs::equivalent(d.devicePath, disk, ec)) continue;
            for (DriveNode* n = app.source.m_pDriveList; n; n = n->next)
                if (const DiskDetail* detail = n->Disk(); detail && detail->driveByte == d.driveByte) diskNode = n;
        }
    }
    if (!diskNode) return -1;
    app.source.m_pCurrentDrive = diskNode;
    app.source.m_nSourceKind = SOURCE_LOCAL;
    Collector collector;
    std::shared_ptr<BlockSource> source;
    if (everySector) source = std::make_shared<lvdisk::FileSectorSource>(disk, kDiskBytes / 512);
    LostVolumeSearchRequest request = LostVolumeSearchRequestOf(app, collector, false, std::move(source));
    request.deep = deep;
    CThreadForSearchVolume search(std::move(request));
    const auto t0 = std::chrono::steady_clock::now();
    search.Run();
    const double s = Seconds(t0);
    found = std::move(collector.found);
    return s;
}

// TestDisk's partitions as ours are printed: its type column, and the file
// system named below it.
std::vector<Found> FromTestDisk(const std::vector<lvdisk::TestDiskPartition>& parts) {
    std::vector<Found> out;
    for (const lvdisk::TestDiskPartition& p : parts) out.push_back({p.start, p.sectors, p.type, p.fsName});
    return out;
}

void PrintVolumes(const char* who, const std::vector<Found>& list) {
    for (const Found& f : list)
        std::printf("  %-10s start %10llu  sectors %10llu  %-12s %s\n", who, static_cast<unsigned long long>(f.start),
                    static_cast<unsigned long long>(f.sectors), f.fs.c_str(), f.name.c_str());
}

// Both searches beside TestDisk on one composed disk.
void BenchDisk(const fs::path& disk, const std::string& testdisk, const fs::path& work) {
    setenv(kAttachImagesEnv, disk.c_str(), 1);
    std::vector<Found> quick, deep, full;
    double quickS = -1, deepS = -1, fullS = -1;
    for (int run = 0; run < 2; ++run) {
        const double q = Search(disk, false, quick), d = Search(disk, true, deep), f = Search(disk, true, full, true);
        if (q < 0 || d < 0 || f < 0) {
            std::printf("the image was not attached as a disk: no figures\n");
            return;
        }
        quickS = run == 0 ? q : std::min(quickS, q);
        deepS = run == 0 ? d : std::min(deepS, d);
        fullS = run == 0 ? f : std::min(fullS, f);
    }
    std::printf("quick search: %8.3f s, %zu volume(s)\n", quickS, quick.size());
    PrintVolumes("quick", quick);
    std::printf("deep search:  %8.3f s, %zu volume(s) (the image's holes are not read)\n", deepS, deep.size());
    PrintVolumes("deep", deep);
    std::printf("deep search, every sector read (as on a device, no holes known): %8.3f s, %.2f GB/s, %zu volume(s)\n",
                fullS, static_cast<double>(kDiskBytes) / fullS / 1e9, full.size());
    if (testdisk.empty()) {
        std::printf("TestDisk: NOT INSTALLED (no testdisk on PATH; Debian package \"testdisk\"): no comparison\n");
        return;
    }
    std::string quickLog, deeperLog;
    double tdQuick = -1, tdDeeper = -1;
    for (int run = 0; run < 2; ++run) {
        const double q = lvdisk::RunTestDisk(testdisk, work, disk, "analyze", quickLog);
        const double d = lvdisk::RunTestDisk(testdisk, work, disk, "analyze,search", deeperLog);
        if (q < 0 || d < 0) {
            std::printf("TestDisk (%s): the run failed, no comparison\n", testdisk.c_str());
            return;
        }
        tdQuick = run == 0 ? q : std::min(tdQuick, q);
        tdDeeper = run == 0 ? d : std::min(tdDeeper, d);
    }
    const std::vector<Found> tdq = FromTestDisk(lvdisk::ParseTestDiskLog(quickLog));
    const std::vector<Found> tdd = FromTestDisk(lvdisk::ParseTestDiskLog(deeperLog));
    std::printf("TestDisk Analyse + Quick Search (analyze):          %8.3f s, %zu partition(s)\n", tdQuick, tdq.size());
    PrintVolumes("testdisk", tdq);
    std::printf("TestDisk + Deeper Search (analyze,search):          %8.3f s, %zu partition(s)\n", tdDeeper,
                tdd.size());
    PrintVolumes("testdisk", tdd);

    // Start sectors: ours (quick, then deep) against TestDisk's (quick, then deeper).
    struct Pair {
        const char* what;
        const std::vector<Found>& ours;
        const std::vector<Found>& theirs;
    };
    for (const Pair& p : {Pair{"quick search / TestDisk Quick Search", quick, tdq},
                          Pair{"deep search / TestDisk Deeper Search", deep, tdd}}) {
        std::printf("same volumes (start sectors), %s:\n", p.what);
        bool same = true;
        for (const Found& f : p.ours) {
            const bool hit = std::any_of(p.theirs.begin(), p.theirs.end(),
                                         [&](const Found& t) { return t.start == f.start; });
            same = same && hit;
            std::printf("  %10llu %-6s TestDisk %s\n", static_cast<unsigned long long>(f.start), f.fs.c_str(),
                        hit ? "finds it too" : "does NOT find it");
        }
        for (const Found& t : p.theirs)
            if (std::none_of(p.ours.begin(), p.ours.end(), [&](const Found& f) { return f.start == t.start; })) {
                same = false;
                std::printf("  %10llu %-6s only TestDisk finds it\n", static_cast<unsigned long long>(t.start),
                            t.name.c_str());
            }
        std::printf("  TestDisk finds the same volumes: %s\n", same ? "yes" : "no");
    }
}

// ---- a disk of several TiB -------------------------------------------------------

// The reads a search asks of its source: requests, the bytes asked for, and
// the questions about where the data of a sparse image lies. noHoles: the
// source reads as a device does (it cannot tell where data lies) and holds
// only zeros, which no read needs to fetch.
class CountingSource final : public BlockSource {
public:
    CountingSource(std::shared_ptr<BlockSource> inner, uint64_t sectors, bool noHoles)
        : m_inner(std::move(inner)), m_sectors(sectors), m_noHoles(noHoles) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        ++reads;
        bytes += byteCount;
        if (m_noHoles) {
            std::memset(buffer, 0, byteCount);
            return true;
        }
        return m_inner->Read(sector, buffer, byteCount);
    }
    uint64_t SectorCount() const override { return m_sectors; }
    uint64_t NextData(uint64_t sector, uint64_t end) const override {
        if (m_noHoles) return sector;
        ++dataQuestions;
        return m_inner->NextData(sector, end);
    }

    uint64_t reads = 0, bytes = 0;
    mutable uint64_t dataQuestions = 0;

private:
    std::shared_ptr<BlockSource> m_inner;
    uint64_t m_sectors;
    bool m_noHoles;
};

// The fixture volumes at 1 MiB steps over the large disk: the first at 2048,
// the others a third and nine tenths of the way in.
std::vector<Placed> PlaceLargeVolumes(const fs::path& fixtures) {
    std::vector<Placed> out;
    const uint64_t sectors = kLargeDiskBytes / 512;
    const uint64_t starts[] = {2048, sectors / 3 / 2048 * 2048, sectors / 10 * 9 / 2048 * 2048};
    const char* const images[] = {"fat32.img", "exfat.img", "ntfs.img"};
    for (size_t i = 0; i < std::size(images); ++i) {
        std::error_code ec;
        const uint64_t bytes = fs::file_size(fixtures / images[i], ec);
        if (ec || bytes < 512) return {};
        out.push_back({images[i], starts[i], bytes / 512});
    }
    return out;
}

struct ReadFigures {
    double seconds = -1;
    uint64_t reads = 0, bytes = 0, dataQuestions = 0;
    size_t volumes = 0;
};

// One search of the large disk attached as a drive, its reads counted.
ReadFigures SearchCounted(const fs::path& disk, bool deep, bool noHoles) {
    ReadFigures f;
    AppState app;
    BuildDriveList(app);
    DriveNode* diskNode = nullptr;
    uint8_t driveByte = 0;
    if (std::shared_ptr<const DeviceMap> map = CurrentDeviceMap()) {
        for (const DiskEntry& d : map->disks) {
            std::error_code ec;
            if (!d.isImage || !fs::equivalent(d.devicePath, disk, ec)) continue;
            for (DriveNode* n = app.source.m_pDriveList; n; n = n->next)
                if (const DiskDetail* detail = n->Disk(); detail && detail->driveByte == d.driveByte) {
                    diskNode = n;
                    driveByte = d.driveByte;
                }
        }
    }
    if (!diskNode) return f;
    app.source.m_pCurrentDrive = diskNode;
    app.source.m_nSourceKind = SOURCE_LOCAL;
    auto source = std::make_shared<CountingSource>(MakeDriveSource(SOURCE_LOCAL, driveByte), kLargeDiskBytes / 512,
                                                   noHoles);
    Collector collector;
    LostVolumeSearchRequest request = LostVolumeSearchRequestOf(app, collector, false, source);
    request.deep = deep;
    CThreadForSearchVolume search(std::move(request));
    const auto t0 = std::chrono::steady_clock::now();
    search.Run();
    f.seconds = Seconds(t0);
    f.reads = source->reads;
    f.bytes = source->bytes;
    f.dataQuestions = source->dataQuestions;
    f.volumes = collector.found.size();
    return f;
}

void PrintFigures(const char* what, const ReadFigures& f) {
    std::printf("  %-34s %9.3f s  %10llu reads  %14llu bytes  %9llu data-place questions  %zu volume(s)\n", what,
                f.seconds, static_cast<unsigned long long>(f.reads), static_cast<unsigned long long>(f.bytes),
                static_cast<unsigned long long>(f.dataQuestions), f.volumes);
}

// Both searches over the large sparse disk; false when it cannot be made.
bool BenchLargeDisk(const fs::path& fixtures, const fs::path& work) {
    const std::vector<Placed> volumes = PlaceLargeVolumes(fixtures);
    if (volumes.empty()) return false;
    const fs::path disk = work / "lost-large.img";
    const int fd = ::open(disk.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(kLargeDiskBytes)) == 0;
    for (const Placed& v : volumes) ok = ok && lvdisk::CopyVolumeSparse(fd, fixtures / v.image, v.start);
    ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "bench_lostvol: cannot make the %llu GiB sparse disk in %s\n",
                     static_cast<unsigned long long>(kLargeDiskBytes >> 30), work.c_str());
        return false;
    }
    std::printf("\n== a sparse disk of %llu GiB (%llu sectors), the partition table zeroed:\n",
                static_cast<unsigned long long>(kLargeDiskBytes >> 30),
                static_cast<unsigned long long>(kLargeDiskBytes / 512));
    for (const Placed& v : volumes)
        std::printf("  %-10s at sector %llu, %llu sectors\n", v.image.c_str(), static_cast<unsigned long long>(v.start),
                    static_cast<unsigned long long>(v.sectors));
    setenv(kAttachImagesEnv, disk.c_str(), 1);
    ReadFigures quick, deep;
    for (int run = 0; run < 2; ++run) {
        const ReadFigures q = SearchCounted(disk, false, false), d = SearchCounted(disk, true, false);
        if (q.seconds < 0 || d.seconds < 0) {
            std::printf("the image was not attached as a disk: no figures\n");
            return true;
        }
        if (run == 0 || q.seconds < quick.seconds) quick = q;
        if (run == 0 || d.seconds < deep.seconds) deep = d;
    }
    PrintFigures("quick search (image's holes known)", quick);
    PrintFigures("deep search (image's holes known)", deep);
    const ReadFigures device = SearchCounted(disk, false, true);
    PrintFigures("quick search, read as a device", device);
    const uint64_t chunks = (kLargeDiskBytes / 512 + 2047) / 2048;
    std::printf("  %-34s %9s    %10llu reads  (one per 1 MiB chunk: every sector is read)\n",
                "deep search, read as a device", "-", static_cast<unsigned long long>(chunks));
    std::error_code ec;
    fs::remove(disk, ec);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* env = std::getenv("MORVANE_FIXTURE_DIR");
    const fs::path fixtures = argc > 1 ? fs::path(argv[1]) : env ? fs::path(env) : fs::path("build/fixtures");
    std::error_code ec;
    const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    const fs::path work = base / ("bench_lostvol." + std::to_string(::getpid()));
    fs::create_directories(work, ec);
    if (ec) {
        std::fprintf(stderr, "bench_lostvol: cannot make %s\n", work.c_str());
        return 2;
    }
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(dir, e);
        }
    } cleanup{work};
    const std::string testdisk = lvdisk::FindTestDisk();
    std::printf("TestDisk: %s\n",
                testdisk.empty() ? "NOT INSTALLED (Debian package \"testdisk\"); our figures only" : testdisk.c_str());
    const std::vector<Placed> volumes = PlaceVolumes(fixtures);
    if (volumes.empty()) return 2;
    std::printf("volumes placed on each 4 GiB sparse disk (partition table zeroed):\n");
    for (const Placed& v : volumes)
        std::printf("  %-10s at sector %llu, %llu sectors\n", v.image.c_str(), static_cast<unsigned long long>(v.start),
                    static_cast<unsigned long long>(v.sectors));
    for (const bool damaged : {false, true}) {
        const fs::path disk = work / (damaged ? "damaged-4g.img" : "lost-4g.img");
        if (!ComposeDisk(disk, fixtures, volumes, damaged)) {
            std::fprintf(stderr, "bench_lostvol: cannot compose the disk from %s (fixtures built?)\n",
                         fixtures.c_str());
            return 2;
        }
        std::printf("\n== %s\n", damaged ? "damaged: NTFS boot sector and backup, FAT32 boot sector, FSInfo and "
                                           "backup zeroed"
                                         : "intact volumes");
        BenchDisk(disk, testdisk, work);
        fs::remove(disk, ec);
    }
    if (!BenchLargeDisk(fixtures, work)) return 2;
    return 0;
}
