// bench_raid [MiB=256] [DIR=/tmp]: stripes a pattern image of that size as
// RAID 0 and RAID 5 (4 members, 64 KiB blocks, Left Asynchronous), reads the
// whole virtual disk in 1 MiB requests through VirtualRaidDisk over the
// member files, also RAID 5 with one member missing, and prints MB/s beside
// `cat` reading one member file of the same set. Removes its files.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "MemberSources.h"
#include "RaidMembers.h"
#include "raid/RaidSet.h"
#include "raid/VirtualRaidDisk.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;
using Clock = std::chrono::steady_clock;

namespace {

// Times sequential reads through the virtual disk against a plain read of one member file. main
// writes one base image and runs a table of layouts over it; each case gets member files, a set
// description and a disk built from both. ReadVirtualDisk and CatFile each return a rate or -1,
// and main turns a failed disk read into exit status 1. The scratch directory must outlive all
// cases, because later ones can reuse members already written there.
double BenchSeconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Counts decimal megabytes although sizes are given in MiB: 256 MiB read in one second shows as
// 268.4 MB/s.
double BenchMBs(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0.0; }

// Inside single quotes the shell has no escape, so each quote closes the string, adds an escaped
// quote and reopens it: a'b becomes 'a'\''b'.
std::string BenchQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Reads bytes of the virtual disk in 1 MiB requests: MB/s, or -1 when a read failed.
double ReadVirtualDisk(const VirtualRaidDisk& disk, uint64_t bytes) {
    constexpr uint64_t kRequest = 1 << 20;
    std::vector<uint8_t> buffer(kRequest);
    const auto t0 = Clock::now();
    for (uint64_t at = 0; at < bytes; at += kRequest) {
        const uint64_t count = std::min(kRequest, bytes - at);
        // The disk is addressed in 512-byte sectors but the length is in bytes: the second request
        // starts at sector 2048.
        if (!disk.ReadSectors(at / 512, buffer.data(), count)) return -1;
    }
    return BenchMBs(bytes, BenchSeconds(t0, Clock::now()));
}

// The time includes starting the shell and cat, which weighs more on small members. The rate uses
// this member's own size, not that of the virtual disk.
double CatFile(const std::string& path) {
    const auto t0 = Clock::now();
    const int rc = std::system(("cat " + BenchQuote(path) + " > /dev/null").c_str());
    const auto t1 = Clock::now();
    if (rc != 0) return -1;
    return BenchMBs(fs::file_size(path), BenchSeconds(t0, t1));
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 256;
    // atol yields 0 for text that is not a number, so such an argument ends here too.
    if (mib <= 0 || mib > 65536) {
        std::fprintf(stderr, "usage: bench_raid [MiB=256] [DIR=/tmp]\n");
        return 2;
    }
    const fs::path work = fs::path(argc > 2 ? argv[2] : "/tmp") / ("bench_raid." + std::to_string(getpid()));
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work);
    const uint64_t bytes = static_cast<uint64_t>(mib) << 20;
    const std::string base = (work / "base.img").string();

    int status = 0;
    try {
        WritePatternImage(base, bytes, 1);
        struct Case {
            const char* name;
            RaidLayoutSpec spec;
            int missing;  // member position left out, -1 for none
        };
        const Case cases[] = {
            {"raid0 n=4 64KiB", {RAID_LEVEL_0, PARITY_LEFT_ASYNCHRONOUS, 1, 128, 4, 0}, -1},
            {"raid5 n=4 64KiB", {RAID_LEVEL_5, PARITY_LEFT_ASYNCHRONOUS, 1, 128, 4, 0}, -1},
            {"raid5 n=4 64KiB 1 missing", {RAID_LEVEL_5, PARITY_LEFT_ASYNCHRONOUS, 1, 128, 4, 0}, 1},
        };
        std::printf("base image %ld MiB in %s\n", mib, work.c_str());
        for (const Case& c : cases) {
            const fs::path dir = work / RaidLayoutName(c.spec);
            std::vector<std::string> paths;
            // Both RAID 5 cases have the same spec and so the same directory; the second one only
            // rebuilds the paths, which must match the names WriteRaidMembers gave.
            if (fs::exists(dir)) {
                for (int m = 0; m < c.spec.members; ++m)
                    paths.push_back((dir / ("member-" + std::to_string(m) + ".img")).string());
            } else {
                paths = WriteRaidMembers(base, c.spec, dir.string());
            }
            std::vector<int32_t> disks;
            // With member 1 missing this gives 0, -1, 2, 3: the others keep their positions.
            for (int m = 0; m < c.spec.members; ++m) disks.push_back(m == c.missing ? -1 : m);
            std::string error;
            const RaidSetState set = DescribeTestSet(c.spec, disks, &error);
            const auto disk = VirtualRaidDisk::Create(set, ImageFileMembers(paths), &error);
            if (!disk) {
                std::fprintf(stderr, "bench_raid: %s: %s\n", c.name, error.c_str());
                status = 1;
                continue;
            }
            const double raid = ReadVirtualDisk(*disk, bytes);
            const double cat = CatFile(paths[0]);
            if (raid < 0) {
                std::printf("%-28s  read failed\n", c.name);
                status = 1;
            } else {
                std::printf("%-28s %8.1f MB/s   cat one member %8.1f MB/s\n", c.name, raid, cat);
            }
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_raid: %s\n", e.what());
        status = 1;
    }
    // Placed after the catch so that a failed run also removes its images.
    fs::remove_all(work, ec);
    return status;
}
