// bench_raid_search [SAMPLE_DISK] [DIR=/tmp]: stripes the sample disk (MBR
// with FAT32, NTFS and exFAT; by default the fixture directory's
// sample-disk.img) as RAID 5 of four 256 MiB members (Left Asynchronous,
// 64 KiB blocks; zeros after the sample, kept sparse), hands the members over
// shuffled and searches every member order x parity order x block size of
// 16, 32, 64 and 128 KiB. Prints the search time, the trials tried and the
// candidates scored per second, and the time of ranking the candidates of
// equal score. Then a search of 49 920 trials (130 start sectors besides) as
// the scan dialog runs it, with the set holding its own trial list, and its
// trials per second. Removes its files.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "MemberSources.h"
#include "RaidMembers.h"
#include "raid/RaidRank.h"
#include "raid/RaidSearch.h"
#include "raid/RaidSet.h"
#include "raid/VirtualRaidDisk.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kSearchBenchMemberBytes = uint64_t{256} << 20;
// Start sectors 0..129 tried by the screen's search: 24 orders x 4 sizes x 4
// parity orders x 130 = 49 920 trials.
constexpr int64_t kSearchBenchStarts = 130;

double SearchBenchSeconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double SearchBenchRate(size_t count, double seconds) { return seconds > 0 ? count / seconds : 0.0; }

// A copy of the sample at base whose FAT32 volume (the first partition) bears
// the OEM name "MSWIN4.1": mkfs.fat writes its own name, which the points
// check does not take for FAT.
void SearchBenchBase(const fs::path& sample, const fs::path& base) {
    std::ifstream in(sample, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 512) throw std::runtime_error("the sample disk cannot be read");
    uint32_t start = 0;
    std::memcpy(&start, bytes.data() + 446 + 8, 4);  // little-endian hosts
    const uint64_t oem = uint64_t{start} * 512 + 3;
    if (oem + 8 <= bytes.size() && std::memcmp(bytes.data() + oem - 3 + 82, "FAT32", 5) == 0)
        std::memcpy(bytes.data() + oem, "MSWIN4.1", 8);
    std::ofstream out(base, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + base.string());
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path sample = argc > 1 ? fs::path(argv[1]) : fs::path(BENCH_FIXTURE_DIR) / "sample-disk.img";
    if (!fs::is_regular_file(sample)) {
        std::fprintf(stderr, "usage: bench_raid_search [SAMPLE_DISK] [DIR=/tmp]\n%s: no such image\n", sample.c_str());
        return 2;
    }
    const fs::path work = fs::path(argc > 2 ? argv[2] : "/tmp") / ("bench_raid_search." + std::to_string(getpid()));
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work);

    int status = 0;
    try {
        RaidLayoutSpec spec;  // RAID 5, 4 members, 64 KiB, Left Asynchronous
        const auto t0 = Clock::now();
        SearchBenchBase(sample, work / "base.img");
        std::vector<std::string> members = WriteRaidMembers((work / "base.img").string(), spec,
                                                            (work / "members").string());
        fs::remove(work / "base.img");
        for (const std::string& m : members) {
            if (fs::file_size(m) > kSearchBenchMemberBytes) throw std::runtime_error("the sample disk is too large");
            fs::resize_file(m, kSearchBenchMemberBytes);  // zeros after the sample: a hole
        }
        const auto t1 = Clock::now();
        // Disk d holds member shuffle[d].
        const std::vector<int> shuffle = {2, 0, 3, 1};
        std::vector<std::string> paths;
        std::vector<int32_t> trueOrder(members.size()), disks;
        for (size_t d = 0; d < shuffle.size(); ++d) {
            paths.push_back(members[shuffle[d]]);
            trueOrder[shuffle[d]] = static_cast<int32_t>(d);
            disks.push_back(static_cast<int32_t>(d));
        }
        const RaidSetState set = DescribeTestSet(spec, disks);
        const RaidSearchChoices choices{{16, 32, 64, 128}, {0}, {1, 2, 3, 4}, true};
        std::vector<RaidTrial> trials;
        std::string error;
        if (!BuildRaidTrials(set, choices, trials, &error)) throw std::runtime_error(error);
        const auto source = ImageFileMembers(paths);

        const auto t2 = Clock::now();
        std::vector<RaidCandidate> candidates = RunRaidSearch(set, trials, choices.startForAll, source);
        const auto t3 = Clock::now();
        RankRaidCandidates(set, candidates, choices.startForAll, source);
        const auto t4 = Clock::now();

        size_t tied = 0;
        while (tied < candidates.size() && candidates[tied].nScore == candidates.front().nScore) ++tied;
        const double search = SearchBenchSeconds(t2, t3);
        const double rank = SearchBenchSeconds(t3, t4);
        std::printf("members: 4 x %llu MiB written in %.2f s (%s)\n",
                    static_cast<unsigned long long>(kSearchBenchMemberBytes >> 20), SearchBenchSeconds(t0, t1),
                    RaidLayoutName(spec).c_str());
        std::printf("search:  %zu trials in %.3f s = %.1f trials/s; %zu candidates = %.1f candidates/s\n",
                    trials.size(), search, SearchBenchRate(trials.size(), search), candidates.size(),
                    SearchBenchRate(candidates.size(), search));
        std::printf("ranking: %.3f s (%zu candidates at the best score %d)\n", rank, tied,
                    candidates.empty() ? 0 : candidates.front().nScore);

        // The screen's search: the worker's copy of the set holds the trial
        // list it runs through.
        RaidSetState screenSet = set;
        RaidSearchChoices many = choices;
        many.startSectors.clear();
        for (int64_t start = 0; start < kSearchBenchStarts; ++start) many.startSectors.push_back(start);
        if (!BuildRaidTrials(screenSet, many, screenSet.m_raidTrials, &error)) throw std::runtime_error(error);
        const auto t5 = Clock::now();
        const std::vector<RaidCandidate> screenFound =
            RunRaidSearch(screenSet, screenSet.m_raidTrials, many.startForAll, source);
        const double screen = SearchBenchSeconds(t5, Clock::now());
        std::printf("screen:  %zu trials (the set holding them) in %.3f s = %.1f trials/s; %zu candidates\n",
                    screenSet.m_raidTrials.size(), screen, SearchBenchRate(screenSet.m_raidTrials.size(), screen),
                    screenFound.size());

        if (!candidates.empty()) {
            const RaidCandidate& top = candidates.front();
            const bool found = top.order == trueOrder && top.nBlockKB == spec.blockSectors / 2 &&
                               top.nParityOrder == spec.order;
            std::printf("first:   %s layout, score %d, agreement %d\n", found ? "the true" : "ANOTHER", top.nScore,
                        top.nAgreement);
            if (!found) status = 1;
        } else {
            std::printf("first:   no candidate\n");
            status = 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_raid_search: %s\n", e.what());
        status = 1;
    }
    fs::remove_all(work, ec);
    return status;
}
