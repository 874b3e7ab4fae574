// Times the quick and the deep lost-volume search on 4 GiB sparse disk
// images beside TestDisk's Analyse + Quick Search (and its Deeper Search) on
// the same image in the same run, and says whether TestDisk finds the same
// volumes (start sectors).
//   bench_lostvol [FIXTURE_DIR] [WORK_DIR]
// Each disk holds the fixture volumes fat32.img at sector 2048, ntfs.img at
// 16065 x 9 + 63 and exfat.img at 16065 x 14, behind an MBR whose partition
// table is zeroed; the second disk has the NTFS boot sector and its backup
// and the FAT32 boot sector, FSInfo and backup zeroed as well. FIXTURE_DIR
// defaults to $MORVANE_FIXTURE_DIR, then build/fixtures; the images are made
// in WORK_DIR (default: a temporary folder) and removed at the end. The
// searches read the image attached as a disk, through its drive byte, as the
// program searches a local disk. Each figure is the better of two runs (the
// first warms the page cache).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/DriveListBuilder.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "lostvol/LostVolumeSearch.h"
#include "platform/DeviceMap.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kCylinder = 16065;  // 255 heads x 63 sectors
constexpr uint64_t kDiskBytes = 4ull << 30;

struct Placed {
    const char* image;
    uint64_t start;
};

const Placed kVolumes[] = {{"fat32.img", 2048}, {"ntfs.img", kCylinder * 9 + 63}, {"exfat.img", kCylinder * 14}};

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The sparse disk: every non-zero 64 KiB block of each volume copied to its
// start, and an MBR holding only its boot signature.
// With damaged set, the NTFS volume loses its boot sector and its backup,
// and the FAT32 volume its boot sector, FSInfo and backup boot sector.
bool ComposeDisk(const fs::path& disk, const fs::path& fixtures, bool damaged) {
    const int fd = ::open(disk.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(kDiskBytes)) == 0;
    for (const Placed& v : kVolumes) {
        std::ifstream in(fixtures / v.image, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "bench_lostvol: missing fixture %s\n", (fixtures / v.image).c_str());
            ok = false;
            break;
        }
        std::vector<char> block(64 * 1024);
        uint64_t offset = 0;
        while (ok && (in.read(block.data(), static_cast<std::streamsize>(block.size())), in.gcount() > 0)) {
            const auto got = static_cast<size_t>(in.gcount());
            if (std::any_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got),
                            [](char c) { return c != 0; }))
                ok = ::pwrite(fd, block.data(), got, static_cast<off_t>(v.start * 512 + offset)) ==
                     static_cast<ssize_t>(got);
            offset += got;
        }
    }
    std::array<uint8_t, 512> mbr{};
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ok = ok && ::pwrite(fd, mbr.data(), mbr.size(), 0) == static_cast<ssize_t>(mbr.size());
    if (damaged) {
        const std::array<uint8_t, 512> zero{};
        const uint64_t fat = kVolumes[0].start, ntfs = kVolumes[1].start;
        std::array<uint8_t, 512> boot{};
        ok = ok && ::pread(fd, boot.data(), boot.size(), static_cast<off_t>(ntfs * 512)) == 512;
        uint64_t total = 0;
        for (int i = 7; i >= 0; --i) total = total << 8 | boot[0x28 + i];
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
double Search(const fs::path& disk, bool deep, std::vector<Found>& found) {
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
    CThreadForSearchVolume search(app, collector);
    search.m_bDeep = deep ? 1 : 0;
    const auto t0 = std::chrono::steady_clock::now();
    search.Run();
    const double s = Seconds(t0);
    found = std::move(collector.found);
    return s;
}

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// testdisk on PATH, or empty.
std::string FindTestDisk() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin:/usr/sbin:/sbin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path p = fs::path(dir.empty() ? "." : dir) / "testdisk";
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return {};
}

// The partitions of TestDisk's last search listing in testdisk.log (the
// Deeper Search follows the Quick Search in the same log): the
// line "  FAT32   C H S   C H S   SIZE [label]" and below it "FAT32, blocksize=...".
// Starts come from the CHS address under the geometry of the "Disk ... CHS"
// line.
std::vector<Found> ParseTestDiskLog(const std::string& log) {
    std::vector<Found> out;
    uint64_t heads = 255, sectors = 63;
    std::smatch m;
    const std::regex geometry(R"(CHS \d+ (\d+) (\d+))");
    if (std::regex_search(log, m, geometry)) heads = std::stoull(m[1]), sectors = std::stoull(m[2]);
    const size_t begin = log.rfind("search_part()");
    if (begin == std::string::npos) return out;
    const size_t end = log.find("interface_write()", begin);
    std::istringstream in(log.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    const std::regex part(R"(^\s+(.*?)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)(\s+\[.*\])?\s*$)");
    std::string line;
    while (std::getline(in, line)) {
        if (!std::regex_match(line, m, part)) {
            // "FAT32, blocksize=512, ..." names the file system of the line above.
            if (!out.empty() && out.back().name.empty() && line.find(", blocksize=") != std::string::npos) {
                const size_t first = line.find_first_not_of(' ');
                out.back().name = line.substr(first, line.find(',') - first);
            }
            continue;
        }
        Found f;
        const uint64_t c = std::stoull(m[2]), h = std::stoull(m[3]), s = std::stoull(m[4]);
        f.start = (c * heads + h) * sectors + s - 1;
        f.sectors = std::stoull(m[8]);
        f.fs = m[1];
        out.push_back(f);
    }
    return out;
}

// One TestDisk run with commands (its log in dir); seconds, negative when it failed.
double RunTestDisk(const std::string& testdisk, const fs::path& dir, const fs::path& disk, const std::string& commands,
                   std::string& log) {
    std::error_code ec;
    fs::remove(dir / "testdisk.log", ec);
    const std::string cmd = "cd " + Quote(dir.string()) + " && " + Quote(testdisk) + " /log /cmd " +
                            Quote(disk.string()) + " " + commands + " >/dev/null 2>&1 </dev/null";
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const double s = Seconds(t0);
    std::ifstream in(dir / "testdisk.log");
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return rc == 0 && !log.empty() ? s : -1;
}

void PrintVolumes(const char* who, const std::vector<Found>& list) {
    for (const Found& f : list)
        std::printf("  %-10s start %10llu  sectors %10llu  %-12s %s\n", who, static_cast<unsigned long long>(f.start),
                    static_cast<unsigned long long>(f.sectors), f.fs.c_str(), f.name.c_str());
}

// Both searches beside TestDisk on one composed disk.
void BenchDisk(const fs::path& disk, const std::string& testdisk, const fs::path& work) {
    setenv(kAttachImagesEnv, disk.c_str(), 1);
    std::vector<Found> quick, deep;
    double quickS = -1, deepS = -1;
    for (int run = 0; run < 2; ++run) {
        const double q = Search(disk, false, quick), d = Search(disk, true, deep);
        if (q < 0 || d < 0) {
            std::printf("the image was not attached as a disk: no figures\n");
            return;
        }
        quickS = run == 0 ? q : std::min(quickS, q);
        deepS = run == 0 ? d : std::min(deepS, d);
    }
    std::printf("quick search: %8.3f s, %zu volume(s)\n", quickS, quick.size());
    PrintVolumes("quick", quick);
    std::printf("deep search:  %8.3f s, %zu volume(s)\n", deepS, deep.size());
    PrintVolumes("deep", deep);
    if (testdisk.empty()) {
        std::printf("TestDisk: NOT INSTALLED (no testdisk on PATH; Debian package \"testdisk\"): no comparison\n");
        return;
    }
    std::string quickLog, deeperLog;
    double tdQuick = -1, tdDeeper = -1;
    for (int run = 0; run < 2; ++run) {
        const double q = RunTestDisk(testdisk, work, disk, "analyze", quickLog);
        const double d = RunTestDisk(testdisk, work, disk, "analyze,search", deeperLog);
        if (q < 0 || d < 0) {
            std::printf("TestDisk (%s): the run failed, no comparison\n", testdisk.c_str());
            return;
        }
        tdQuick = run == 0 ? q : std::min(tdQuick, q);
        tdDeeper = run == 0 ? d : std::min(tdDeeper, d);
    }
    const std::vector<Found> tdq = ParseTestDiskLog(quickLog), tdd = ParseTestDiskLog(deeperLog);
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
    const std::string testdisk = FindTestDisk();
    std::printf("TestDisk: %s\n",
                testdisk.empty() ? "NOT INSTALLED (Debian package \"testdisk\"); our figures only" : testdisk.c_str());
    std::printf("volumes placed on each 4 GiB sparse disk (partition table zeroed):\n");
    for (const Placed& v : kVolumes)
        std::printf("  %-10s at sector %llu\n", v.image, static_cast<unsigned long long>(v.start));
    for (const bool damaged : {false, true}) {
        const fs::path disk = work / (damaged ? "damaged-4g.img" : "lost-4g.img");
        if (!ComposeDisk(disk, fixtures, damaged)) {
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
    return 0;
}
