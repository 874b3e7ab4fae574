// The layout search: member orders and the trial list with its bounds, the
// set each trial reads, the Score and its order, and searches over the
// sample disk striped by the test generator with members given shuffled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "LdmImage.h"
#include "MemberSources.h"
#include "RaidMembers.h"
#include "TestPaths.h"
#include "raid/LdmDatabase.h"
#include "raid/ParityLayout.h"
#include "raid/RaidRank.h"
#include "raid/RaidSearch.h"
#include "raid/RaidSet.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

// A set of n members on disks 0..n-1, member i entered with start 100 x (i + 1).
RaidSetState SearchSet(uint8_t level, int n, int32_t blockSectors = 128, int order = PARITY_LEFT_ASYNCHRONOUS) {
    std::vector<RaidMember> members(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        members[i].nDisk = i;
        members[i].llStart = 100 * (i + 1);
        members[i].llSectors = 1000000;
    }
    RaidSetState set;
    std::string error;
    EXPECT_TRUE(DescribeRaidSet(set, level, blockSectors, order, 1, members, &error)) << error;
    return set;
}

TEST(RaidSearch, MemberOrdersFollowTheExchangeRecursion) {
    const std::vector<std::vector<int32_t>> want = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 1, 0}, {2, 0, 1}};
    EXPECT_EQ(PermuteMemberOrder({0, 1, 2}), want);
    EXPECT_EQ(PermuteMemberOrder({7}), (std::vector<std::vector<int32_t>>{{7}}));
    const auto four = PermuteMemberOrder({3, -1, 5, 9});
    EXPECT_EQ(four.size(), 24u);
    std::vector<std::vector<int32_t>> sorted = four;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());  // all distinct
    EXPECT_TRUE(PermuteMemberOrder(std::vector<int32_t>(9, 0)).empty());
}

TEST(RaidSearch, TrialListCombinesEveryChoiceParityOrderInnermost) {
    RaidSetState set = SearchSet(RAID_LEVEL_5, 3);
    RaidSearchChoices choices{{64}, {0, 2048}, {PARITY_RIGHT_SYNCHRONOUS}, true};
    std::vector<RaidTrial> trials;
    ASSERT_TRUE(BuildRaidTrials(set, choices, trials));
    ASSERT_EQ(trials.size(), 12u);
    for (size_t i = 0; i < trials.size(); ++i) {
        EXPECT_EQ(trials[i].nBlockKB, 64);
        EXPECT_EQ(trials[i].nParityOrder, PARITY_RIGHT_SYNCHRONOUS);
        EXPECT_EQ(trials[i].llStartSector, i % 2 ? 2048 : 0);
        EXPECT_EQ(trials[i].order, PermuteMemberOrder({0, 1, 2})[i / 2]);
    }

    set = SearchSet(RAID_LEVEL_5, 4);
    choices = {{32, 64}, {0, 63, 2048}, {1, 2, 3, 4}, true};
    ASSERT_TRUE(BuildRaidTrials(set, choices, trials));
    ASSERT_EQ(trials.size(), 576u);
    EXPECT_EQ(trials[0].order, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(trials[5].nParityOrder, 2);
    EXPECT_EQ(trials[5].llStartSector, 63);
    EXPECT_EQ(trials[13].nBlockKB, 64);
    EXPECT_EQ(trials[24].order, (std::vector<int32_t>{0, 1, 3, 2}));

    // A known start: one start per order and size, written as 0.
    choices.startForAll = false;
    ASSERT_TRUE(BuildRaidTrials(set, choices, trials));
    ASSERT_EQ(trials.size(), 24u * 2 * 4);
    EXPECT_TRUE(std::all_of(trials.begin(), trials.end(), [](const RaidTrial& t) { return t.llStartSector == 0; }));

    // RAID 0 keeps the parity orders chosen.
    set = SearchSet(RAID_LEVEL_0, 2);
    ASSERT_TRUE(BuildRaidTrials(set, {{64}, {0}, {3}, false}, trials));
    ASSERT_EQ(trials.size(), 2u);
    EXPECT_EQ(trials[1].nParityOrder, 3);
}

TEST(RaidSearch, LdmTrialListTriesOrdersOnly) {
    const RaidSearchChoices choices{{64, 128}, {0, 2048}, {1, 4}, true};
    std::vector<RaidTrial> trials;
    RaidSetState raid5 = SearchSet(RAID_LEVEL_5, 3);
    raid5.m_bRaidLdmLayout = 1;
    ASSERT_TRUE(BuildRaidTrials(raid5, choices, trials));
    ASSERT_EQ(trials.size(), 12u);
    EXPECT_EQ(trials[1].nParityOrder, 4);
    EXPECT_TRUE(std::all_of(trials.begin(), trials.end(),
                            [](const RaidTrial& t) { return t.nBlockKB == 0 && t.llStartSector == 0; }));

    RaidSetState raid0 = SearchSet(RAID_LEVEL_0, 3);
    raid0.m_bRaidLdmLayout = 1;
    ASSERT_TRUE(BuildRaidTrials(raid0, choices, trials));
    ASSERT_EQ(trials.size(), 6u);
    EXPECT_TRUE(std::all_of(trials.begin(), trials.end(), [](const RaidTrial& t) { return t.nParityOrder == 0; }));

    RaidSetState raid6 = SearchSet(RAID_LEVEL_6, 4);
    raid6.m_bRaidLdmLayout = 1;
    trials.push_back({});
    EXPECT_TRUE(BuildRaidTrials(raid6, choices, trials));
    EXPECT_TRUE(trials.empty());
}

TEST(RaidSearch, TrialListIsBounded) {
    struct Case {
        const char* what;
        int members;
        RaidSearchChoices choices;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"9 members", 9, {{64}, {0}, {1}, false}, false},
        {"8! x 5 sizes over the bound", 8, {{4, 8, 16, 32, 64}, {0}, {1}, false}, false},
        {"8! x 2 x 2 x 2 over the bound", 8, {{32, 64}, {0, 2048}, {1, 2}, true}, false},
        {"5! x 13 x 32 x 4 within the bound",
         5,
         {{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096}, std::vector<int64_t>(32, 0), {1, 2, 3, 4}, true},
         true},
        {"no block size", 3, {{}, {0}, {1}, false}, false},
        {"block size 0", 3, {{0}, {0}, {1}, false}, false},
        {"block size past the reader's largest", 3, {{65536}, {0}, {1}, false}, false},
        {"parity order 5", 3, {{64}, {0}, {5}, false}, false},
        {"negative start", 3, {{64}, {-1}, {1}, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RaidSetState set = SearchSet(RAID_LEVEL_0, c.members);
        std::vector<RaidTrial> trials = {RaidTrial{}};
        std::string error;
        EXPECT_EQ(BuildRaidTrials(set, c.choices, trials, &error), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(trials.size(), 120u * 13 * 32 * 4);
        } else {
            EXPECT_TRUE(trials.empty());
            EXPECT_FALSE(error.empty());
        }
    }
}

// The set a trial makes equals the set described directly with that order,
// block size and parity order; starts come from the trial or as entered.
TEST(RaidSearch, SetForTrialMatchesTheDescribedSet) {
    struct Case {
        uint8_t level;
        int n;
        int parity;
    };
    for (const Case c :
         {Case{RAID_LEVEL_5, 4, PARITY_LEFT_SYNCHRONOUS}, Case{RAID_LEVEL_5, 3, PARITY_RIGHT_ASYNCHRONOUS},
          Case{RAID_LEVEL_6, 4, PARITY_RIGHT_SYNCHRONOUS}, Case{RAID_LEVEL_0, 3, 0}}) {
        SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.n) + "/" + std::to_string(c.parity));
        const RaidSetState set = SearchSet(c.level, c.n, 16, PARITY_LEFT_SYNCHRONOUS);
        std::vector<int32_t> order(static_cast<size_t>(c.n));
        for (int i = 0; i < c.n; ++i) order[i] = c.n - 1 - i;  // reversed
        const RaidTrial trial{order, 32, 2048, c.parity};

        std::vector<RaidMember> members;
        for (int32_t disk : order) members.push_back({disk, 100 * (disk + 1), 1000000});
        RaidSetState want;
        ASSERT_TRUE(DescribeRaidSet(want, c.level, 64, c.parity == 0 ? 1 : c.parity, 1, members));

        const RaidSetState entered = SetForTrial(set, trial, false);
        EXPECT_EQ(entered.m_raidConfig.nBlockSectors, 64);
        EXPECT_EQ(entered.m_raidConfig.llBlockBytes, 32768u);
        EXPECT_EQ(entered.m_raidConfig.nCycleBlocks, want.m_raidConfig.nCycleBlocks);
        EXPECT_EQ(entered.m_nRaid6CycleCells, want.m_nRaid6CycleCells);
        EXPECT_EQ(entered.m_parityLayout, want.m_parityLayout);
        for (int m = 0; m < c.n; ++m) {
            EXPECT_EQ(entered.m_raidConfig.members[m].nDisk, order[m]);
            EXPECT_EQ(entered.m_raidConfig.members[m].llStart, 100 * (order[m] + 1));
        }
        const RaidSetState forAll = SetForTrial(set, trial, true);
        for (int m = 0; m < c.n; ++m) EXPECT_EQ(forAll.m_raidConfig.members[m].llStart, 2048);
        EXPECT_TRUE(VirtualRaidDisk::Create(forAll, ImageFileMembers({})) != nullptr);
    }
}

// A trial's set is the layout alone: the trial and candidate lists, which
// grow with the search, are not copied into every trial (plain and LDM sets).
TEST(RaidSearch, SetForTrialLeavesTheSearchListsBehind) {
    for (const int32_t ldm : {0, 1}) {
        SCOPED_TRACE(ldm ? "LDM" : "plain");
        RaidSetState set = SearchSet(RAID_LEVEL_5, 3);
        set.m_bRaidLdmLayout = ldm;
        set.m_raidTrials.assign(5000, RaidTrial{{2, 1, 0}, 64, 0, PARITY_LEFT_SYNCHRONOUS});
        set.m_raidCandidates.resize(40);
        const RaidSetState out = SetForTrial(set, set.m_raidTrials.front(), true);
        EXPECT_TRUE(out.m_raidTrials.empty());
        EXPECT_TRUE(out.m_raidCandidates.empty());
        EXPECT_EQ(out.m_raidConfig.members[0].nDisk, 2);
        EXPECT_EQ(out.m_enteredRaidMembers.size(), set.m_enteredRaidMembers.size());
    }
}

TEST(RaidSearch, SetForTrialOfAnLdmSetTakesStartsFromTheHeaders) {
    RaidSetState set = SearchSet(RAID_LEVEL_5, 3);
    set.m_bRaidLdmLayout = 1;
    set.ldm.m_ldmDiskHeaders = {{2, 5000, 0, 0, 0}, {0, 3000, 0, 0, 0}};  // no header for disk 1
    set.ldm.m_ldmDiskRecords.resize(3);
    const RaidSetState out = SetForTrial(set, {{2, 1, 0}, 0, 0, PARITY_RIGHT_ASYNCHRONOUS}, true);
    const auto& m = out.m_raidConfig.members;
    EXPECT_EQ(m[0].nDisk, 2);
    EXPECT_EQ(m[0].llStart, 5000);
    EXPECT_EQ(m[1].nDisk, 1);
    EXPECT_EQ(m[1].llStart, 200);  // unchanged: member 1 was entered as disk 1 at 200
    EXPECT_EQ(m[2].llStart, 3000);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out.ldm.m_ldmDiskRecords[i].nDisk, m[i].nDisk);
        EXPECT_EQ(out.ldm.m_ldmDiskRecords[i].llDataStart, m[i].llStart);
    }
    EXPECT_EQ(out.m_nRaidParityOrder, PARITY_ORDER_RIGHT_ASYNC);
    EXPECT_EQ(out.m_raidConfig.nCycleBlocks, 6);
}

TEST(RaidSearch, ScoreIsAPercentageOfTheRatedVolumesSortedStably) {
    struct Case {
        int32_t volumes, points, score;
    };
    const std::vector<Case> cases = {{1, 6, 100},  {3, 6, 33},   {2, 6, 50}, {2, 12, 100}, {2, 11, 91},
                                     {3, 18, 100}, {5, 18, 100}, {0, 3, 16}, {1, 3, 50}};
    std::vector<RaidCandidate> candidates;
    for (size_t i = 0; i < cases.size(); ++i) {
        RaidCandidate c;
        c.nVolumeCount = cases[i].volumes;
        c.nPoints = cases[i].points;
        c.nBlockKB = static_cast<int32_t>(i);  // marks the place found
        candidates.push_back(c);
    }
    ScoreRaidCandidates(candidates);
    std::vector<int32_t> scores, found;
    for (const auto& c : candidates) {
        scores.push_back(c.nScore);
        found.push_back(c.nBlockKB);
        EXPECT_EQ(c.nScore, cases[c.nBlockKB].score);
    }
    EXPECT_EQ(scores, (std::vector<int32_t>{100, 100, 100, 100, 91, 50, 50, 33, 16}));
    EXPECT_EQ(found, (std::vector<int32_t>{0, 3, 5, 6, 4, 2, 8, 1, 7}));
}

// ---- searches over striped disks ----

// The sample disk with its FAT32 OEM name made "MSWIN4.1" (mkfs.fat writes
// its own name, which the points check does not take for FAT), striped by
// spec into files of dir.
struct SearchStripedSample {
    TempDir dir;
    std::vector<std::string> members;  // in RAID order
    bool Make(const RaidLayoutSpec& spec, std::string* reason) {
        const fs::path image = FixtureImage("sample-disk.img");
        if (image.empty()) {
            *reason = FixtureMissingReason("sample-disk.img");
            return false;
        }
        std::vector<uint8_t> bytes = ReadBytes(image);
        std::memcpy(bytes.data() + 2048 * 512 + 3, "MSWIN4.1", 8);
        const fs::path base = dir.path() / "base.img";
        WriteBytes(base, bytes);
        members = WriteRaidMembers(base.string(), spec, (dir.path() / "members").string());
        fs::remove(base);
        return true;
    }
};

// Member files handed over shuffled: disk d reads members[shuffle[d]]; the true
// order then lists, for each RAID position, the disk that holds it.
struct Shuffled {
    std::vector<std::string> paths;
    std::vector<int32_t> trueOrder;
};
Shuffled Shuffle(const std::vector<std::string>& members, const std::vector<int>& shuffle) {
    Shuffled s;
    s.trueOrder.assign(members.size(), -1);
    for (size_t d = 0; d < shuffle.size(); ++d) {
        s.paths.push_back(members[shuffle[d]]);
        s.trueOrder[shuffle[d]] = static_cast<int32_t>(d);
    }
    return s;
}

std::vector<RaidCandidate> Search(const RaidLayoutSpec& spec, const Shuffled& disks, const RaidSearchChoices& choices,
                                  RaidWorkProgress* progress = nullptr, size_t* trialCount = nullptr) {
    std::vector<int32_t> numbers;
    for (size_t d = 0; d < disks.paths.size(); ++d) numbers.push_back(static_cast<int32_t>(d));
    RaidLayoutSpec described = spec;
    described.blockSectors = 16;  // left open: the search chooses
    const RaidSetState set = DescribeTestSet(described, numbers);
    std::vector<RaidTrial> trials;
    std::string error;
    EXPECT_TRUE(BuildRaidTrials(set, choices, trials, &error)) << error;
    if (trialCount) *trialCount = trials.size();
    const auto source = ImageFileMembers(disks.paths);
    auto candidates = RunRaidSearch(set, trials, choices.startForAll, source, progress);
    RankRaidCandidates(set, candidates, choices.startForAll, source, progress);
    return candidates;
}

#define STRIPE_SAMPLE(sample, spec)                              \
    SearchStripedSample sample;                                  \
    {                                                            \
        std::string reason;                                      \
        if (!sample.Make(spec, &reason)) GTEST_SKIP() << reason; \
    }

// The true layout is listed first with score 100. The points check reads
// only a handful of blocks per volume, so other member and parity orders may
// earn the same points; all of them agree on the block size and start, and
// the closer check of the ranking puts the true layout ahead of them.
void ExpectTrueLayoutFirst(const std::vector<RaidCandidate>& candidates, const Shuffled& disks,
                           const RaidLayoutSpec& spec, int32_t parity) {
    ASSERT_FALSE(candidates.empty());
    const RaidCandidate& top = candidates[0];
    EXPECT_EQ(top.nScore, 100);
    EXPECT_EQ(top.nPoints, 18);
    EXPECT_EQ(top.nVolumeCount, 3);
    EXPECT_EQ(top.order, disks.trueOrder);
    EXPECT_EQ(top.nParityOrder, parity);
    EXPECT_EQ(top.nBlockKB, spec.blockSectors / 2);
    EXPECT_EQ(top.llStartSector, 0);
    for (size_t i = 1; i < candidates.size() && candidates[i].nScore == 100; ++i) {
        EXPECT_EQ(candidates[i].nBlockKB, top.nBlockKB);
        EXPECT_LT(candidates[i].nAgreement, top.nAgreement);
    }
}

TEST(RaidSearch, FindsRaid5LayoutOfShuffledMembers) {
    RaidLayoutSpec spec;  // RAID 5, 4 members, 64 KiB, left asynchronous
    STRIPE_SAMPLE(sample, spec);
    const Shuffled disks = Shuffle(sample.members, {2, 0, 3, 1});
    size_t trials = 0;
    const auto candidates = Search(spec, disks, {{32, 64, 128}, {0}, {1, 2, 3, 4}, true}, nullptr, &trials);
    EXPECT_EQ(trials, 24u * 3 * 4);
    ExpectTrueLayoutFirst(candidates, disks, spec, PARITY_LEFT_ASYNCHRONOUS);
    // The tie this ranking breaks: another order earns the same points.
    ASSERT_GE(candidates.size(), 2u);
    EXPECT_EQ(candidates[1].nScore, 100);
}

// One search per layout (each stripes the sample once, so each is a test of its own).
struct LayoutCase {
    const char* name;
    RaidLayoutSpec spec;
    std::vector<int> shuffle;  // disk d holds member shuffle[d]
    RaidSearchChoices choices;
};

RaidLayoutSpec LayoutOf(uint8_t level, int members, int32_t blockSectors, int order) {
    RaidLayoutSpec spec;
    spec.level = level;
    spec.members = members;
    spec.blockSectors = blockSectors;
    spec.order = order;
    return spec;
}

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class RaidSearchLayouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(RaidSearchLayouts, ListsTheTrueLayoutFirst) {
    const LayoutCase& c = GetParam();
    STRIPE_SAMPLE(sample, c.spec);
    const Shuffled disks = Shuffle(sample.members, c.shuffle);
    const int32_t parity = c.spec.level == RAID_LEVEL_0 ? c.choices.parityOrders[0] : c.spec.order;
    ExpectTrueLayoutFirst(Search(c.spec, disks, c.choices), disks, c.spec, parity);
}

INSTANTIATE_TEST_SUITE_P(
    Sample, RaidSearchLayouts,
    testing::Values(LayoutCase{"Raid0_32K",
                               LayoutOf(RAID_LEVEL_0, 3, 64, PARITY_LEFT_SYNCHRONOUS),
                               {1, 2, 0},
                               {{32, 64}, {0}, {1}, true}},
                    LayoutCase{"Raid5RightAsync_128K",
                               LayoutOf(RAID_LEVEL_5, 4, 256, PARITY_RIGHT_ASYNCHRONOUS),
                               {1, 0, 3, 2},
                               {{64, 128}, {0}, {PARITY_LEFT_ASYNCHRONOUS, PARITY_RIGHT_ASYNCHRONOUS}, true}},
                    LayoutCase{"Raid6RightSync_64K",
                               LayoutOf(RAID_LEVEL_6, 4, 128, PARITY_RIGHT_SYNCHRONOUS),
                               {3, 1, 0, 2},
                               {{64}, {0}, {PARITY_LEFT_ASYNCHRONOUS, PARITY_RIGHT_SYNCHRONOUS}, true}},
                    LayoutCase{"Raid6LeftSync_32K",
                               LayoutOf(RAID_LEVEL_6, 4, 64, PARITY_LEFT_SYNCHRONOUS),
                               {1, 3, 2, 0},
                               {{32}, {0}, {PARITY_LEFT_SYNCHRONOUS, PARITY_RIGHT_ASYNCHRONOUS}, true}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(RaidSearch, MembersWithoutRaidGiveNoCandidate) {
    TempDir dir;
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < 3; ++i) {
        paths.push_back((dir.path() / ("pattern-" + std::to_string(i) + ".img")).string());
        WritePatternImage(paths.back(), 4u << 20, 17 + i);
    }
    RaidLayoutSpec spec;
    spec.members = 3;
    EXPECT_TRUE(Search(spec, {paths, {}}, {{32, 64}, {0, 2048}, {1, 2, 3, 4}, true}).empty());
}

TEST(RaidSearch, StopEndsTheSearchAtTheNextTrial) {
    RaidLayoutSpec spec;
    STRIPE_SAMPLE(sample, spec);
    struct StopAfterFirst : RaidWorkProgress {
        std::vector<size_t> done;
        void Step(size_t d, size_t total) override {
            done.push_back(d);
            EXPECT_EQ(total, 24u);
            stop = true;
        }
    } progress;
    // The true layout is the first trial, so it is kept.
    const Shuffled disks = Shuffle(sample.members, {0, 1, 2, 3});
    const auto candidates = Search(spec, disks, {{64}, {0}, {PARITY_LEFT_ASYNCHRONOUS}, true}, &progress);
    EXPECT_EQ(progress.done, (std::vector<size_t>{1}));
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].order, disks.trueOrder);

    RaidWorkProgress stoppedBefore;
    stoppedBefore.stop = true;
    EXPECT_TRUE(Search(spec, disks, {{64}, {0}, {1, 2, 3, 4}, true}, &stoppedBefore).empty());
}

// Dynamic member disks holding one LDM RAID 5 volume (the exFAT fixture),
// handed over shuffled: the member orders and parity orders tried find the
// disks' places; block size and starts come from the database.
TEST(RaidSearch, FindsLdmRaid5MemberOrder) {
    const fs::path volume = FixtureImage("exfat.img");
    if (volume.empty()) GTEST_SKIP() << FixtureMissingReason("exfat.img");
    LdmDiskSetSpec spec;
    spec.members = 3;
    spec.parityOrder = PARITY_ORDER_RIGHT_ASYNC;
    const uint32_t partition = static_cast<uint32_t>(fs::file_size(volume) / 512 / 2);
    spec.diskSectors = 63 + partition + 2048 + 64;
    spec.volumes = {{"Volume1", "raid5", partition, 128, volume.string()}};
    const std::vector<std::vector<uint8_t>> made = MakeLdmMembers(spec);
    const std::vector<int> shuffle = {1, 2, 0};  // disk d holds generator member shuffle[d]
    std::vector<std::vector<uint8_t>> disks;
    std::vector<int32_t> trueOrder(3);
    for (int d = 0; d < 3; ++d) {
        disks.push_back(made[shuffle[d]]);
        trueOrder[shuffle[d]] = d;
    }
    auto src = std::make_shared<LdmMemorySource>(std::move(disks));

    RaidSetState set;
    std::vector<RaidMember> members;
    for (int32_t d = 0; d < 3; ++d) members.push_back({d, 0, static_cast<int64_t>(spec.diskSectors)});
    ASSERT_TRUE(DescribeRaidSet(set, RAID_LEVEL_5, 16, PARITY_LEFT_SYNCHRONOUS, 1, members));
    ASSERT_EQ(FindLdmDatabases(set, *src), 1);
    ReadLdmDatabase(set.ldm, *src);
    set.m_bRaidLdmLayout = 1;
    AssignLdmDiskRecords(set.ldm, set.m_raidConfig);

    std::vector<RaidTrial> trials;
    ASSERT_TRUE(BuildRaidTrials(set, {{}, {}, {1, 2, 3, 4}, false}, trials));
    ASSERT_EQ(trials.size(), 24u);
    auto candidates = RunRaidSearch(set, trials, false, src);
    RankRaidCandidates(set, candidates, false, src);
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates[0].nScore, 100);
    // The ranking reads each LDM volume through its own layout, as the search does.
    EXPECT_EQ(candidates[0].order, trueOrder);
    EXPECT_EQ(candidates[0].nParityOrder, PARITY_RIGHT_ASYNCHRONOUS);
    EXPECT_GT(candidates[0].nAgreement, 0);
    bool found = false;
    for (const RaidCandidate& c : candidates) {
        EXPECT_EQ(c.nVolumeCount, 1);
        EXPECT_EQ(c.nBlockKB, 0);
        if (c.order == trueOrder && c.nParityOrder == PARITY_RIGHT_ASYNCHRONOUS) {
            found = true;
            EXPECT_EQ(c.nScore, 100);
            EXPECT_EQ(c.nPoints, 6);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_LT(candidates.size(), trials.size());
}

// An LDM set whose database names another number of disks than the set has
// tries nothing.
TEST(RaidSearch, LdmSetWithOtherDiskCountTriesNothing) {
    RaidLayoutSpec spec;
    STRIPE_SAMPLE(sample, spec);
    RaidSetState set = DescribeTestSet(spec, {0, 1, 2, 3});
    set.m_bRaidLdmLayout = 1;
    set.ldm.m_ldmDiskRecords.resize(5);
    std::vector<RaidTrial> trials;
    ASSERT_TRUE(BuildRaidTrials(set, {{64}, {0}, {1, 2}, true}, trials));
    ASSERT_EQ(trials.size(), 48u);
    struct Counting : RaidWorkProgress {
        int steps = 0;
        void Step(size_t, size_t) override { ++steps; }
    } progress;
    EXPECT_TRUE(RunRaidSearch(set, trials, true, ImageFileMembers(sample.members), &progress).empty());
    EXPECT_EQ(progress.steps, 0);
}

}  // namespace
}  // namespace morvane::test
