// Parity cycles of RAID 0, 5 and 6 (both builders) and the description of a
// set given by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "raid/ParityLayout.h"
#include "raid/RaidSet.h"

using namespace morvane;

namespace {

constexpr int32_t kDiskBase = 10;  // member i is disk 10 + i, so disks and positions differ

// Sets the cycle length for RAID 5 only: 4 members with repetition 2 give 2 * 3 * 4 = 24 data
// blocks. For RAID 0 and 6 the tests expect the builder to fill it in.
RaidConfig MakeConfig(uint8_t level, int n, int repeat = 1) {
    RaidConfig c;
    c.nLevel = level;
    c.nMembers = n;
    c.nParityRepeat = static_cast<uint8_t>(repeat);
    for (int i = 0; i < n; ++i) c.members.push_back(RaidMember{kDiskBase + i, 0, 1000});
    if (level == RAID_LEVEL_5) c.nCycleBlocks = repeat * (n - 1) * n;
    return c;
}

// Each stripe of n entries as the labels its member positions hold, e.g. "5 6 P 4".
std::vector<std::string> RowsByMember(const std::vector<ParityLayoutEntry>& layout, int n) {
    std::vector<std::string> rows;
    for (size_t s = 0; s + n <= layout.size(); s += n) {
        // Entries come in layout order, which need not be member order, so each label is placed by
        // its disk number. A position that no entry names, such as that of a missing member, keeps
        // its "?".
        std::vector<std::string> cells(n, "?");
        for (int c = 0; c < n; ++c) {
            const ParityLayoutEntry& e = layout[s + c];
            const int pos = e.nDisk - kDiskBase;
            if (pos >= 0 && pos < n) cells[pos] = e.Label();
        }
        std::string row;
        for (int c = 0; c < n; ++c) row += (c ? " " : "") + cells[c];
        rows.push_back(row);
    }
    return rows;
}

// Entries as "label@position" in entry order.
std::vector<std::string> EntryList(const std::vector<ParityLayoutEntry>& layout, size_t from, size_t count) {
    std::vector<std::string> out;
    // Stops at the end of the layout, so asking for more entries than expected also shows that
    // there are no extra ones.
    for (size_t i = from; i < from + count && i < layout.size(); ++i)
        out.push_back(layout[i].Label() + "@" + std::to_string(layout[i].nDisk - kDiskBase));
    return out;
}

using Rows = std::vector<std::string>;

}  // namespace

// The expected tables are indexed by order: left synchronous, left asynchronous, right
// synchronous, right asynchronous. Both builders must give the same entries, though
// BuildParityLayout counts the orders from 0 and BuildParityMap from 1.
TEST(ParityLayout, FourMembersEveryOrderBothBuilders) {
    const std::vector<Rows> expected = {
        {"1 2 3 P", "5 6 P 4", "9 P 7 8", "P 10 11 12"},
        {"1 2 3 P", "4 5 P 6", "7 P 8 9", "P 10 11 12"},
        {"P 1 2 3", "6 P 4 5", "8 9 P 7", "10 11 12 P"},
        {"P 1 2 3", "4 P 5 6", "7 8 P 9", "10 11 12 P"},
    };
    for (int order = 0; order < 4; ++order) {
        RaidConfig c = MakeConfig(RAID_LEVEL_5, 4);
        std::vector<ParityLayoutEntry> layout;
        BuildParityLayout(c, layout, order);
        EXPECT_EQ(RowsByMember(layout, 4), expected[order]) << "order " << order;
        for (const ParityLayoutEntry& e : layout) EXPECT_EQ(e.nStripe, 0);

        RaidConfig m = MakeConfig(RAID_LEVEL_5, 4);
        // The one stale entry shows that BuildParityMap clears its output, while BuildParityLayout
        // appends to it at RAID 5.
        std::vector<ParityLayoutEntry> map = {ParityLayoutEntry{}};  // emptied first
        int32_t cells = -7;
        BuildParityMap(m, map, order + 1, cells);
        EXPECT_EQ(map, layout) << "order " << order + 1;
        EXPECT_EQ(m.nCycleBlocks, 12);
        EXPECT_EQ(cells, -7);  // RAID 5 leaves the RAID 6 count alone
    }
    RaidConfig c = MakeConfig(RAID_LEVEL_5, 4);
    std::vector<ParityLayoutEntry> layout;
    BuildParityLayout(c, layout, PARITY_ORDER_LEFT_SYNC);
    // RowsByMember hides the entry order, so it is checked here. In stripe 1 the data starts on
    // member 3, after parity, and wraps to 0 and 1, while P keeps the entry index equal to its
    // member position, 2.
    EXPECT_EQ(EntryList(layout, 4, 4), (std::vector<std::string>{"4@3", "5@0", "P@2", "6@1"}));
}

TEST(ParityLayout, RepetitionTwoLeftAsynchronous) {
    RaidConfig c = MakeConfig(RAID_LEVEL_5, 4, 2);
    std::vector<ParityLayoutEntry> layout;
    BuildParityLayout(c, layout, PARITY_ORDER_LEFT_ASYNC);
    // With repetition 2, parity stays on a member for two stripes before it moves. The cycle
    // doubles to 8 stripes of 3 data blocks, 24 in all.
    EXPECT_EQ(RowsByMember(layout, 4), (Rows{"1 2 3 P", "4 5 6 P", "7 8 P 9", "10 11 P 12", "13 P 14 15", "16 P 17 18",
                                             "P 19 20 21", "P 22 23 24"}));
    EXPECT_EQ(c.nCycleBlocks, 24);
}

TEST(ParityLayout, ThreeMembersLeftSynchronousAndMissingMember) {
    RaidConfig c = MakeConfig(RAID_LEVEL_5, 3);
    std::vector<ParityLayoutEntry> layout;
    BuildParityLayout(c, layout, PARITY_ORDER_LEFT_SYNC);
    EXPECT_EQ(EntryList(layout, 0, 9),
              (std::vector<std::string>{"1@0", "2@1", "P@2", "3@2", "P@1", "4@0", "P@0", "5@1", "6@2"}));
    // Left Asynchronous differs in stripe 1 only.
    std::vector<ParityLayoutEntry> async;
    BuildParityLayout(c, async, PARITY_ORDER_LEFT_ASYNC);
    // In stripe 0 parity is on the last member and in stripe 2 on the first, so data after parity
    // starts on the lowest free member in both orders. Only with parity in the middle do they
    // part: 3 and 4 swap members.
    EXPECT_EQ(EntryList(async, 3, 3), (std::vector<std::string>{"3@0", "P@1", "4@2"}));

    // A missing member keeps its place.
    c.members[1].nDisk = RAID_MISSING_FIRST;
    layout.clear();
    BuildParityLayout(c, layout, PARITY_ORDER_LEFT_SYNC);
    int missing = 0;
    for (const ParityLayoutEntry& e : layout) missing += e.nDisk == RAID_MISSING_FIRST;
    EXPECT_EQ(missing, 3);
    // The missing member appears once in each of the 3 stripes: entry 1 is its data block 2 in
    // stripe 0, and entry 4 is its parity in stripe 1.
    EXPECT_EQ(layout[1].nDisk, RAID_MISSING_FIRST);
    EXPECT_EQ(layout[4].kind, ParityCell::P);
    EXPECT_EQ(layout[4].nDisk, RAID_MISSING_FIRST);
}

TEST(ParityLayout, StripingAndEdgeCallsOfTheLayoutBuilder) {
    RaidConfig c = MakeConfig(RAID_LEVEL_0, 2);
    std::vector<ParityLayoutEntry> layout(5);  // replaced
    // At RAID 0 the order is ignored, even 99, and the five old entries are replaced, not appended
    // to. Two members give 2 stripes of 2 entries.
    BuildParityLayout(c, layout, 99);
    EXPECT_EQ(EntryList(layout, 0, 9), (std::vector<std::string>{"1@0", "2@1", "3@0", "4@1"}));
    EXPECT_EQ(c.nCycleBlocks, 4);

    // An order of 4 or more (or below 0) at RAID 5 leaves the layout as it was.
    RaidConfig r5 = MakeConfig(RAID_LEVEL_5, 3);
    for (int order : {4, 7, -1}) {
        std::vector<ParityLayoutEntry> kept(2);
        BuildParityLayout(r5, kept, order);
        // The two default entries must remain: a refused order neither clears the layout nor adds
        // to it.
        EXPECT_EQ(kept.size(), 2u) << order;
    }
    // Without emptying, a second call appends a second cycle.
    std::vector<ParityLayoutEntry> twice;
    BuildParityLayout(r5, twice, PARITY_ORDER_RIGHT_ASYNC);
    BuildParityLayout(r5, twice, PARITY_ORDER_RIGHT_ASYNC);
    ASSERT_EQ(twice.size(), 18u);
    // One cycle is 3 stripes of 3 entries, and block numbers start again at 1 in the second copy.
    EXPECT_TRUE(std::equal(twice.begin(), twice.begin() + 9, twice.begin() + 9));
    // RAID 6 is not this builder's.
    RaidConfig r6 = MakeConfig(RAID_LEVEL_6, 4);
    std::vector<ParityLayoutEntry> none;
    BuildParityLayout(r6, none, PARITY_ORDER_LEFT_SYNC);
    EXPECT_TRUE(none.empty());
}

TEST(ParityMap, WorkedCycles) {
    {
        RaidConfig c = MakeConfig(RAID_LEVEL_5, 3);
        std::vector<ParityLayoutEntry> layout;
        int32_t cells = 0;
        BuildParityMap(c, layout, PARITY_LEFT_SYNCHRONOUS, cells);
        EXPECT_EQ(RowsByMember(layout, 3), (Rows{"1 2 P", "4 P 3", "P 5 6"}));
    }
    {
        RaidConfig c = MakeConfig(RAID_LEVEL_6, 4);
        std::vector<ParityLayoutEntry> layout;
        int32_t cells = 0;
        BuildParityMap(c, layout, PARITY_RIGHT_SYNCHRONOUS, cells);
        ASSERT_EQ(layout.size(), 16u);
        // RAID 6 puts RS on the member after P, wrapping from 3 to 0 in stripe 0, and the data
        // after RS. Each stripe holds 4 - 2 = 2 data blocks, so 4 stripes give 8 blocks and 16
        // cells.
        EXPECT_EQ(EntryList(layout, 0, 8),
                  (std::vector<std::string>{"RS@0", "1@1", "2@2", "P@3", "P@0", "RS@1", "3@2", "4@3"}));
        EXPECT_EQ(layout[5].nStripe, 1);
        EXPECT_EQ(c.nCycleBlocks, 8);
        EXPECT_EQ(cells, 16);
    }
    {
        RaidConfig c = MakeConfig(RAID_LEVEL_6, 4, 2);
        std::vector<ParityLayoutEntry> layout;
        int32_t cells = 0;
        BuildParityMap(c, layout, PARITY_RIGHT_SYNCHRONOUS, cells);
        // In the fifth stripe P is on member 1 and RS on 2, so the data starts on member 3 with
        // block 9 and wraps to member 0 with block 10.
        EXPECT_EQ(RowsByMember(layout, 4), (Rows{"RS 1 2 P", "RS 3 4 P", "P RS 5 6", "P RS 7 8", "10 P RS 9",
                                                 "12 P RS 11", "13 14 P RS", "15 16 P RS"}));
        // The stripe number runs on from 0 to 7 and does not restart for the repeated stripes.
        for (size_t i = 0; i < layout.size(); ++i) EXPECT_EQ(layout[i].nStripe, static_cast<int>(i / 4)) << i;
        EXPECT_EQ(cells, 32);
        EXPECT_EQ(c.nCycleBlocks, 16);
    }
    {
        RaidConfig c = MakeConfig(RAID_LEVEL_0, 3);
        std::vector<ParityLayoutEntry> layout;
        int32_t cells = 0;
        BuildParityMap(c, layout, 0, cells);  // the order is not used
        ASSERT_EQ(layout.size(), 9u);
        EXPECT_EQ(c.nCycleBlocks, 9);
        EXPECT_EQ(layout[3].Label(), "4");
        EXPECT_EQ(layout[3].nDisk, kDiskBase + 0);
    }
    // An order outside 1..4, or another level, leaves the layout empty.
    for (auto [level, order] : std::vector<std::pair<uint8_t, int>>{{5, 0}, {5, 5}, {6, 0}, {6, 5}, {1, 1}}) {
        RaidConfig c = MakeConfig(level, 4);
        // The three old entries must be gone: here a refused call empties the layout, unlike
        // BuildParityLayout with a bad RAID 5 order.
        std::vector<ParityLayoutEntry> layout(3);
        int32_t cells = 0;
        BuildParityMap(c, layout, order, cells);
        EXPECT_TRUE(layout.empty()) << int{level} << "/" << order;
    }
}

// Every cycle: labels 1..C once each, the stripe's data blocks numbered on
// from the stripe before, one P (and one RS) per stripe, every member once
// per stripe.
TEST(ParityMap, EveryCycleIsWellFormed) {
    for (uint8_t level : {RAID_LEVEL_0, RAID_LEVEL_5, RAID_LEVEL_6}) {
        // The smallest member counts that DescribeRaidSet is expected to accept for these levels.
        const int minN = level == RAID_LEVEL_0 ? 1 : level == RAID_LEVEL_5 ? 3 : 4;
        for (int order = 1; order <= 4; ++order) {
            for (int rep = 1; rep <= 2; ++rep) {
                for (int n = minN; n <= 8; ++n) {
                    SCOPED_TRACE(testing::Message()
                                 << "level " << int{level} << " order " << order << " rep " << rep << " n " << n);
                    RaidConfig c = MakeConfig(level, n, rep);
                    std::vector<ParityLayoutEntry> layout;
                    int32_t cells = 0;
                    BuildParityMap(c, layout, order, cells);
                    const int data = DataBlocksPerStripe(c);
                    // RAID 0 has n stripes whatever the repetition. RAID 5 with n = 4 and rep = 2
                    // has 8 stripes, so 32 entries and 24 data blocks.
                    const size_t stripes = level == RAID_LEVEL_0 ? static_cast<size_t>(n)
                                                                 : static_cast<size_t>(rep) * n;
                    // These are ASSERTs because the loops below index layout and seen by the
                    // computed sizes; a wrong size must end the test first.
                    ASSERT_EQ(layout.size(), stripes * n);
                    ASSERT_EQ(c.nCycleBlocks, static_cast<int>(stripes) * data);
                    if (level == RAID_LEVEL_6) {
                        EXPECT_EQ(cells, rep * n * n);
                    }
                    std::vector<int> seen(c.nCycleBlocks + 1, 0);
                    for (size_t s = 0; s < stripes; ++s) {
                        int p = 0;
                        int q = 0;
                        std::set<int32_t> disks;
                        std::vector<int32_t> blocks;
                        for (int k = 0; k < n; ++k) {
                            const ParityLayoutEntry& e = layout[s * n + k];
                            disks.insert(e.nDisk);
                            p += e.kind == ParityCell::P;
                            q += e.kind == ParityCell::Q;
                            if (e.kind == ParityCell::Data) {
                                blocks.push_back(e.nBlock);
                                ASSERT_GE(e.nBlock, 1);
                                ASSERT_LE(e.nBlock, c.nCycleBlocks);
                                ++seen[e.nBlock];
                            }
                            EXPECT_EQ(e.nStripe, level == RAID_LEVEL_6 ? static_cast<int>(s) : 0);
                        }
                        EXPECT_EQ(disks.size(), static_cast<size_t>(n));
                        EXPECT_EQ(p, level == RAID_LEVEL_0 ? 0 : 1);
                        EXPECT_EQ(q, level == RAID_LEVEL_6 ? 1 : 0);
                        std::sort(blocks.begin(), blocks.end());
                        // Stripe s holds the blocks s * data + 1 to s * data + data, for example
                        // 7, 8, 9 in stripe 2 of a four-member RAID 5.
                        for (int j = 0; j < data; ++j) EXPECT_EQ(blocks[j], static_cast<int>(s) * data + j + 1);
                    }
                    for (int b = 1; b <= c.nCycleBlocks; ++b) EXPECT_EQ(seen[b], 1) << b;
                }
            }
        }
    }
}

TEST(DescribeRaidSet, FillsTheSetAndRenumbersMissingMembers) {
    RaidSetState set;
    // Leftovers of an earlier LDM set; describing a set by hand has to clear them, as the checks
    // further down show.
    set.m_bRaidLdmLayout = 1;
    set.ldm.m_ldmLayouts.resize(2);
    set.ldm.m_ldmDiskHeaders.resize(1);
    set.m_raidVolumes.resize(3);
    set.m_nRaidDiskSectors = 99;
    std::string error;
    // The second member's id, -7, marks it as missing and comes back as RAID_MISSING_FIRST. The
    // third member's start and length do not fit in 32 bits, so they show that neither is cut
    // short.
    ASSERT_TRUE(DescribeRaidSet(set, RAID_LEVEL_5, 128, PARITY_LEFT_ASYNCHRONOUS, 1,
                                {{0, 2048, 5000}, {-7, 0, 0}, {2, 5000000000LL, 9000000000LL}}, &error))
        << error;
    const RaidConfig& c = set.m_raidConfig;
    EXPECT_EQ(c.nLevel, RAID_LEVEL_5);
    EXPECT_EQ(c.nMembers, 3);
    EXPECT_EQ(c.nBlockSectors, 128);
    EXPECT_EQ(c.llBlockBytes, 65536u);
    EXPECT_EQ(c.nCycleBlocks, 6);
    ASSERT_EQ(c.members.size(), 3u);
    EXPECT_EQ(c.members[0].nDisk, 0);
    EXPECT_EQ(c.members[0].llStart, 2048);
    EXPECT_EQ(c.members[1].nDisk, RAID_MISSING_FIRST);
    EXPECT_EQ(c.members[2].llStart, 5000000000LL);
    EXPECT_EQ(c.members[2].llSectors, 9000000000LL);
    EXPECT_EQ(set.m_enteredRaidMembers.size(), 3u);
    EXPECT_EQ(set.m_enteredRaidMembers[1].nDisk, RAID_MISSING_FIRST);
    EXPECT_EQ(set.m_nRaidMissingId, -1);
    // The caller's order counts from 1, the stored one from 0.
    EXPECT_EQ(set.m_nRaidParityOrder, PARITY_ORDER_LEFT_ASYNC);
    EXPECT_EQ(set.m_parityLayout.size(), 9u);
    // The layout already holds the new number, so the renumbering comes before the layout is
    // built.
    EXPECT_EQ(set.m_parityLayout[1].nDisk, RAID_MISSING_FIRST);
    EXPECT_EQ(set.m_bRaidLdmLayout, 0);
    EXPECT_TRUE(set.ldm.m_ldmLayouts.empty());
    EXPECT_TRUE(set.ldm.m_ldmDiskHeaders.empty());
    EXPECT_TRUE(set.m_raidVolumes.empty());
    EXPECT_EQ(set.m_nRaidDiskSectors, 0u);

    // Reuses the same set, so values from the RAID 5 description must be replaced. Two members
    // with the same id -1 are not a duplicate disk; they become first and second missing.
    ASSERT_TRUE(DescribeRaidSet(set, RAID_LEVEL_6, 8, PARITY_RIGHT_SYNCHRONOUS, 2,
                                {{0, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {3, 0, 0}}, &error))
        << error;
    EXPECT_EQ(set.m_raidConfig.members[1].nDisk, RAID_MISSING_FIRST);
    EXPECT_EQ(set.m_raidConfig.members[2].nDisk, RAID_MISSING_SECOND);
    EXPECT_EQ(set.m_nRaidMissingId, -2);
    // 2 * 4 * 4 cells, of which 8 stripes of 2 hold data.
    EXPECT_EQ(set.m_nRaid6CycleCells, 32);
    EXPECT_EQ(set.m_raidConfig.nCycleBlocks, 16);
    EXPECT_EQ(set.m_raidConfig.nParityRepeat, 2);

    // Order 0 is accepted because RAID 0 has no parity. The missing id returns to 0, with no trace
    // of the set before.
    ASSERT_TRUE(DescribeRaidSet(set, RAID_LEVEL_0, 1, 0, 1, {{4, 0, 0}, {0, 0, 0}}, &error)) << error;
    EXPECT_EQ(set.m_parityLayout.size(), 4u);
    EXPECT_EQ(set.m_raidConfig.nCycleBlocks, 4);
    EXPECT_EQ(set.m_nRaidMissingId, 0);
}

TEST(DescribeRaidSet, RefusesSetsItCannotRead) {
    struct Case {
        const char* what;
        uint8_t level;
        int32_t block;
        int order;
        int repeat;
        std::vector<int32_t> disks;
    };
    const std::vector<Case> cases = {
        {"level 4", 4, 8, 1, 1, {0, 1, 2}},
        {"RAID 0 without members", 0, 8, 1, 1, {}},
        {"RAID 5 with two members", 5, 8, 1, 1, {0, 1}},
        {"RAID 6 with three members", 6, 8, 1, 1, {0, 1, 2}},
        {"RAID 6 with 258 members", 6, 8, 1, 1, std::vector<int32_t>(258, -9)},
        {"RAID 0 with 261 members", 0, 8, 1, 1, std::vector<int32_t>(261, -9)},
        {"block of 0 sectors", 5, 0, 1, 1, {0, 1, 2}},
        {"block of 65537 sectors", 5, 65537, 1, 1, {0, 1, 2}},
        {"order 0", 5, 8, 0, 1, {0, 1, 2}},
        {"order 5", 6, 8, 5, 1, {0, 1, 2, 3}},
        {"repetition 0", 5, 8, 1, 0, {0, 1, 2}},
        {"disk listed twice", 5, 8, 1, 1, {0, 1, 0}},
        {"RAID 0 with a missing member", 0, 8, 1, 1, {0, -1}},
        {"RAID 5 with two missing members", 5, 8, 1, 1, {0, -1, -1}},
        {"RAID 6 with three missing members", 6, 8, 1, 1, {0, -1, -1, -1, 4}},
    };
    for (const Case& k : cases) {
        std::vector<RaidMember> members;
        // -9 stands for the entry's own index, so the long lists name distinct disks and fail on
        // their length alone. Other values pass unchanged, and -1 stays a missing member.
        for (size_t i = 0; i < k.disks.size(); ++i)
            members.push_back(RaidMember{k.disks[i] == -9 ? static_cast<int32_t>(i) : k.disks[i], 0, 0});
        RaidSetState set;
        // A marker that matches no case's member count, so a refusal that had already stored its
        // configuration would show.
        set.m_raidConfig.nMembers = 77;
        std::string error;
        EXPECT_FALSE(DescribeRaidSet(set, k.level, k.block, k.order, k.repeat, members, &error)) << k.what;
        EXPECT_FALSE(error.empty()) << k.what;
        EXPECT_EQ(set.m_raidConfig.nMembers, 77) << k.what << ": the set is left as it was";
    }
}
