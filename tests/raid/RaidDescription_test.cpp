// The set description's texts turned into the RAID set (members, order text,
// block size, cycle, parity layout), the search lists and the parity map cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "raid/RaidDescription.h"
#include "raid/RaidSearch.h"
#include "raid/VirtualRaidDisk.h"
#include "res/StringIds.h"

using namespace morvane;

namespace {

// A chosen-list row of disk d ("Disk d"), or a placeholder for d < 0.
RaidChosenRow Row(int d, const std::string& start = "0", const std::string& total = "1000") {
    // A placeholder keeps the start text it is given but drops the total, so a missing member
    // still has a start sector while its size reads "0".
    if (d < 0) return {"Missing or", "Corrupt/Bad RAID Disk", "0", start};
    return {"Disk " + std::to_string(d), "Model (SN" + std::to_string(d) + ")", total, start};
}

// Each row gets start "0" and total "1000". Fields not set here keep the defaults of
// RaidDescription, and some cases lean on them: the twelve-trial case expects 64 KB without
// setting a block size text.
RaidDescription Describe(uint8_t level, const std::vector<int>& disks, int orderIndex = 0, int repeat = 1) {
    RaidDescription d;
    d.level = level;
    d.parityRepeat = repeat;
    d.parityOrderIndex = orderIndex;
    for (int disk : disks) d.rows.push_back(Row(disk));
    return d;
}

// The set starts out default-constructed, so the result shows only what FillRaidConfig writes.
// Cases about stale values build their own set and plant the old values first. The search cases
// pass withoutLayout = true, as they need the members but no block layout.
RaidSetState Filled(const RaidDescription& d, bool withoutLayout = false) {
    RaidSetState set;
    FillRaidConfig(set, d, withoutLayout);
    return set;
}

// Keeps the list order, because the order of the members is itself part of what is compared.
std::vector<int32_t> DisksOf(const std::vector<RaidMember>& members) {
    std::vector<int32_t> out;
    for (const RaidMember& m : members) out.push_back(m.nDisk);
    return out;
}

// Position of disk among the config's members; -1 when none holds it.
int MemberIndexOf(const RaidConfig& config, int32_t disk) {
    // The first match wins, so the index is only unambiguous while the disk numbers differ.
    // Missing members satisfy this too, since they get the distinct numbers -1 and -2.
    for (size_t i = 0; i < config.members.size(); ++i)
        if (config.members[i].nDisk == disk) return static_cast<int>(i);
    return -1;
}

// Entries as "label@member" (member index, not disk number), in entry order.
std::vector<std::string> Entries(const RaidSetState& set) {
    // An entry that names a disk outside the member list comes out as "label@-1", so a wrong disk
    // number shows up in the comparison instead of being dropped.
    std::vector<std::string> out;
    for (const ParityLayoutEntry& e : set.m_parityLayout)
        out.push_back(e.Label() + "@" + std::to_string(MemberIndexOf(set.m_raidConfig, e.nDisk)));
    return out;
}

// Row r of the map, cells joined by ",".
std::string GridRow(const ParityMapGrid& grid, int r) {
    // The top left cell of a map is empty, so an expected header row begins with a comma, as in
    // ",Disk 0,Disk 1".
    std::string out;
    for (int c = 0; c < grid.cols; ++c) out += (c ? "," : "") + grid.At(r, c);
    return out;
}

// Member disks of nothing but zeros, 1 MiB each: no partition table, no LDM data.
class ZeroMembers : public RaidMembers {
public:
    // The callback ignores the disk number, so any member asked for gets a readable disk and a
    // probe fails on its content, not on a missing source.
    ZeroMembers()
        : RaidMembers([](int32_t) -> std::shared_ptr<BlockSource> {
              // Static, so the zero buffer is built once and outlives the sources made from it.
              static const std::vector<uint8_t> zeros(1 << 20);
              return std::make_shared<MemoryBlockSource>(zeros);
          }) {}
};

}  // namespace

// ---- text conversions ------------------------------------------------------------

TEST(RaidDescription, DecimalTextStopsAtFirstNonDigitAndSaturates) {
    // The limits are the expected results on both sides of the 64-bit range: 9223372036854775807
    // still fits, while one more has to stay at kMax and not wrap to a negative number. The same
    // holds at kMin.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const struct {
        const char* text;
        int64_t value;
    } cases[] = {
        {"2048", 2048},
        {"5000000000", 5000000000LL},
        {"  12abc", 12},
        {"abc", 0},
        {"", 0},
        {"-7", -7},
        {"+9", 9},
        {"1 2", 1},
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"-9223372036854775808", kMin},
        {"-9223372036854775809", kMin},
        {"99999999999999999999999", kMax},
        {"-99999999999999999999999", kMin},
    };
    // The text is streamed into the failure message because the loop gives no other hint which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(RaidDecimalOf(c.text), c.value) << c.text;
}

// Both readers return 0 for text without a number, so 0 is ambiguous: "Don't know..." reads as
// block size 0, and "Missing or" reads as disk 0. Callers have to recognise a placeholder row
// before they ask for its disk number. A size too large for 32 bits is held at the int32_t
// maximum.
TEST(RaidDescription, BlockSizeAndDiskNumberTexts) {
    const struct {
        const char* text;
        int32_t kb;
    } sizes[] = {
        {"64 KB", 64},        {"1 KB", 1}, {"2048 KB", 2048}, {"4096 KB", 4096},
        {"Don't know...", 0}, {"KB", 0},   {"", 0},           {"99999999999 KB", std::numeric_limits<int32_t>::max()}};
    for (const auto& c : sizes) EXPECT_EQ(RaidBlockSizeKBOf(c.text), c.kb) << c.text;

    const struct {
        const char* text;
        int32_t disk;
    } disks[] = {{"Disk 0", 0}, {"Disk 12", 12}, {" Disk 3 ", 3}, {"Disk", 0}, {"Missing or", 0}};
    for (const auto& c : disks) EXPECT_EQ(RaidDiskNumberOf(c.text), c.disk) << c.text;
}

// Combo texts and order names are separate tables. The combo has an extra "Don't know..." entry,
// which has no counterpart among the order names, and an index outside either table gives an empty
// string, not a null pointer.
TEST(RaidDescription, ParityTextsAndMinimumMembers) {
    EXPECT_STREQ(RaidParityComboText(0), "Left Synchronous (backward dynamic)");
    EXPECT_STREQ(RaidParityComboText(3), "Right Asynchronous (forward)");
    EXPECT_STREQ(RaidParityComboText(kRaidParityOrderUnknownIndex), "Don't know...");
    EXPECT_STREQ(RaidParityComboText(-1), "");
    EXPECT_STREQ(RaidParityComboText(5), "");
    EXPECT_STREQ(RaidParityOrderName(1), "Left Asynchronous");
    EXPECT_STREQ(RaidParityOrderName(2), "Right Synchronous");
    EXPECT_STREQ(RaidParityOrderName(4), "");

    // The two minimums differ at RAID 0 only: one member is enough to build a set, but a map needs
    // two columns to show any striping.
    EXPECT_EQ(MinimumRaidBuildMembers(RAID_LEVEL_0), 1);
    EXPECT_EQ(MinimumRaidBuildMembers(RAID_LEVEL_5), 3);
    EXPECT_EQ(MinimumRaidBuildMembers(RAID_LEVEL_6), 4);
    EXPECT_EQ(MinimumRaidMapMembers(RAID_LEVEL_0), 2);
    EXPECT_EQ(MinimumRaidMapMembers(RAID_LEVEL_5), 3);
    EXPECT_EQ(MinimumRaidMapMembers(RAID_LEVEL_6), 4);
    // For a level without a map, the minimum lies above the largest possible member count, so a
    // plain "enough members" comparison rejects it without a separate check of the level.
    EXPECT_GT(MinimumRaidMapMembers(3), kMaxRaidMembers);
}

// ---- the set ---------------------------------------------------------------------

TEST(RaidDescription, MembersOrderTextAndMissingIds) {
    // Missing members are numbered downwards in row order, and missingId is the last number handed
    // out, 0 when none is missing. A single gap is written "M"; with two gaps they are told apart
    // as "M1" and "M2", so rows 0, -1, -1, 3 give disks 0, -1, -2, 3 and the text "0-M1-M2-3".
    const struct {
        uint8_t level;
        std::vector<int> rows;  // disk numbers; -1 a placeholder row
        std::vector<int32_t> disks;
        const char* order;
        int32_t missingId;
    } cases[] = {
        {RAID_LEVEL_5, {0, -1, 2}, {0, -1, 2}, "0-M-2", -1},
        {RAID_LEVEL_6, {0, -1, -1, 3}, {0, -1, -2, 3}, "0-M1-M2-3", -2},
        {RAID_LEVEL_5, {0, 2, -1, 1}, {0, 2, -1, 1}, "0-2-M-1", -1},
        {RAID_LEVEL_5, {3, 1, 2}, {3, 1, 2}, "3-1-2", 0},
        {RAID_LEVEL_0, {1, 0}, {1, 0}, "1-0", 0},
        {RAID_LEVEL_0, {}, {}, "", 0},
    };
    for (const auto& c : cases) {
        RaidSetState set;
        // Leftovers of an earlier fill. Both must be replaced even when there are no rows at all,
        // otherwise the empty case would still show "stale" and -2.
        set.m_strRaidOrder = "stale";
        set.m_nRaidMissingId = -2;
        FillRaidConfig(set, Describe(c.level, c.rows), false);
        EXPECT_EQ(DisksOf(set.m_raidConfig.members), c.disks) << c.order;
        EXPECT_EQ(set.m_raidConfig.nMembers, static_cast<int32_t>(c.disks.size())) << c.order;
        EXPECT_EQ(set.m_raidConfig.nLevel, c.level) << c.order;
        EXPECT_EQ(set.m_strRaidOrder, c.order);
        EXPECT_EQ(set.m_nRaidMissingId, c.missingId) << c.order;
        // The entered members are a second copy of the list, which the search relies on later, so
        // they must carry the same numbers, including those of the missing members.
        EXPECT_EQ(DisksOf(set.m_enteredRaidMembers), c.disks) << c.order;
    }
}

TEST(RaidDescription, StartAndTotalSectorsFromTheirCells) {
    // 5000000000 does not fit in 32 bits, nor does the total 7814037168 used below, so a narrowing
    // anywhere between the cell and the member would change the value.
    const struct {
        const char* start;
        int64_t llStart;
    } cases[] = {{"2048", 2048}, {"5000000000", 5000000000LL}, {"", 0}, {"abc", 0}, {"63x", 63}};
    RaidDescription d = Describe(RAID_LEVEL_5, {});
    // The current row count serves as the disk number, which gives the rows the distinct disks 0
    // to 4.
    for (const auto& c : cases) d.rows.push_back(Row(static_cast<int>(d.rows.size()), c.start, "7814037168"));
    const RaidSetState set = Filled(d);
    // Both sizes are asserted first because the loop indexes the two lists.
    ASSERT_EQ(set.m_raidConfig.members.size(), std::size(cases));
    ASSERT_EQ(set.m_enteredRaidMembers.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(set.m_raidConfig.members[i].llStart, cases[i].llStart) << cases[i].start;
        EXPECT_EQ(set.m_raidConfig.members[i].llSectors, 7814037168LL);
        EXPECT_EQ(set.m_enteredRaidMembers[i].llStart, cases[i].llStart) << cases[i].start;
    }
}

TEST(RaidDescription, BlockSizeCycleAndRepetition) {
    // The cycle is members x data blocks per stripe x repetition: RAID 5 with 3 members and
    // repetition 2 gives 3 x 2 x 2 = 12, RAID 6 with 5 and 3 gives 5 x 3 x 3 = 45. RAID 0 leaves
    // the repetition out, 2 x 2 = 4, yet still stores it. The RAID 6 cells count parity too, 5 x 5
    // x 3 = 75. Sectors are 512 bytes, so 64 KB is 128 of them.
    const struct {
        uint8_t level;
        int n;
        int repeat;
        const char* blockText;
        int32_t blockSectors;
        int32_t cycleBlocks;
        int32_t raid6Cells;  // -1: left as it was
        uint8_t storedRepeat;
    } cases[] = {
        {RAID_LEVEL_5, 3, 2, "64 KB", 128, 12, -1, 2},
        {RAID_LEVEL_5, 4, 1, "1 KB", 2, 12, -1, 1},
        {RAID_LEVEL_6, 4, 2, "2048 KB", 4096, 16, 32, 2},
        {RAID_LEVEL_6, 5, 3, "Don't know...", 0, 45, 75, 3},
        {RAID_LEVEL_0, 2, 5, "128 KB", 256, 4, -1, 5},
        {RAID_LEVEL_5, 3, 0, "64 KB", 128, 6, -1, 1},       // repetition below the combo's range
        {RAID_LEVEL_5, 3, 300, "64 KB", 128, 192, -1, 32},  // and above it
        {RAID_LEVEL_5, 3, 1, "99999999 KB", 0, 6, -1, 1},   // a size the reader cannot take
    };
    for (const auto& c : cases) {
        std::vector<int> disks(static_cast<size_t>(c.n));
        for (int i = 0; i < c.n; ++i) disks[static_cast<size_t>(i)] = i;
        RaidDescription d = Describe(c.level, disks, 0, c.repeat);
        d.blockSizeText = c.blockText;
        RaidSetState set;
        // A value no fill would compute, so the cases that expect -1 show that levels other than
        // RAID 6 do not touch the field.
        set.m_nRaid6CycleCells = -1;
        FillRaidConfig(set, d, false);
        const RaidConfig& config = set.m_raidConfig;
        EXPECT_EQ(config.nBlockSectors, c.blockSectors) << c.blockText;
        // Widened before the multiplication, so the expected byte count is worked out in 64 bits.
        EXPECT_EQ(config.llBlockBytes, static_cast<uint64_t>(c.blockSectors) * 512u) << c.blockText;
        EXPECT_EQ(config.nCycleBlocks, c.cycleBlocks) << c.blockText;
        EXPECT_EQ(set.m_nRaid6CycleCells, c.raid6Cells) << c.blockText;
        // The stored repetition is the limited one: 0 is raised to 1 and 300 is lowered to 32, and
        // the cycle follows from it, 3 x 2 x 32 = 192.
        EXPECT_EQ(config.nParityRepeat, c.storedRepeat) << c.blockText;
    }
}

// The order named is also the order the LDM volumes and the virtual disk read with.
TEST(RaidDescription, ParityOrderNameOnlyForKnownOrdersOfParityLevels) {
    // Three outcomes are told apart. A parity level with a known order sets the name and the
    // number and gets a layout. A parity level with an open order keeps both old values but loses
    // its layout. RAID 0 keeps both old values and has a layout whatever the order index says.
    const struct {
        uint8_t level;
        int orderIndex;
        bool unknownFlag;
        const char* name;
        bool layoutEmpty;
        int32_t order;  // m_nRaidParityOrder after, 9 before
    } cases[] = {
        {RAID_LEVEL_5, 2, false, "Right Synchronous", false, PARITY_ORDER_RIGHT_SYNC},
        {RAID_LEVEL_5, 1, false, "Left Asynchronous", false, PARITY_ORDER_LEFT_ASYNC},
        {RAID_LEVEL_5, 3, false, "Right Asynchronous", false, PARITY_ORDER_RIGHT_ASYNC},
        {RAID_LEVEL_5, 0, false, "Left Synchronous", false, PARITY_ORDER_LEFT_SYNC},
        {RAID_LEVEL_6, 1, false, "Left Asynchronous", false, PARITY_ORDER_LEFT_ASYNC},
        {RAID_LEVEL_5, kRaidParityOrderUnknownIndex, true, "before", true, 9},
        {RAID_LEVEL_6, kRaidParityOrderUnknownIndex, true, "before", true, 9},
        {RAID_LEVEL_0, 3, false, "before", false, 9},
        {RAID_LEVEL_0, kRaidParityOrderUnknownIndex, true, "before", false, 9},  // RAID 0 needs no order
    };
    for (const auto& c : cases) {
        RaidDescription d = Describe(c.level, {0, 1, 2, 3}, c.orderIndex);
        d.parityOrderUnknown = c.unknownFlag;
        RaidSetState set;
        // Marker values, with 9 matching none of the expected orders, so "left untouched" can be
        // told from "written again with the same value".
        set.m_strParityOrderName = "before";
        set.m_nRaidParityOrder = 9;
        // Old entries must be there beforehand, or an empty layout would not show that the fill
        // clears it when the order is open.
        set.m_parityLayout.resize(3);
        FillRaidConfig(set, d, false);
        EXPECT_EQ(set.m_strParityOrderName, c.name) << int(c.level) << " " << c.orderIndex;
        EXPECT_EQ(set.m_nRaidParityOrder, c.order) << int(c.level) << " " << c.orderIndex;
        EXPECT_EQ(set.m_parityLayout.empty(), c.layoutEmpty) << int(c.level) << " " << c.orderIndex;
    }
}

// The mode the search starts from: block size, cycle and layout are what the trials will vary, so
// they are reset to zero or empty, while members, order text and repetition are still filled in.
TEST(RaidDescription, WithoutLayoutLeavesBlockSizeCycleAndLayoutEmpty) {
    RaidDescription d = Describe(RAID_LEVEL_6, {0, 1, 2, 3}, 2, 2);
    d.startUnknown = true;
    RaidSetState set;
    // Planted to separate two kinds of fields: the layout has to be emptied, whereas the order
    // name and the RAID 6 cell count have to survive the call unchanged.
    set.m_parityLayout.resize(5);
    set.m_strParityOrderName = "Left Synchronous";
    set.m_nRaid6CycleCells = 7;
    FillRaidConfig(set, d, true);
    EXPECT_EQ(set.m_raidConfig.nMembers, 4);
    EXPECT_EQ(set.m_raidConfig.nParityRepeat, 2);
    EXPECT_EQ(set.m_raidConfig.nBlockSectors, 0);
    EXPECT_EQ(set.m_raidConfig.llBlockBytes, 0u);
    EXPECT_EQ(set.m_raidConfig.nCycleBlocks, 0);
    EXPECT_TRUE(set.m_parityLayout.empty());
    EXPECT_EQ(set.m_strParityOrderName, "Left Synchronous");
    EXPECT_EQ(set.m_nRaid6CycleCells, 7);
    EXPECT_EQ(set.m_strRaidOrder, "0-1-2-3");
    // The flag mirrors startUnknown even without a layout, because the trials need to know whether
    // one start sector stands for the whole set.
    EXPECT_TRUE(set.m_bTrialStartForAll);

    // Filling the same set again must also take the flag back, not only raise it.
    d.startUnknown = false;
    FillRaidConfig(set, d, false);
    EXPECT_FALSE(set.m_bTrialStartForAll);
}

TEST(RaidDescription, LayoutExamples) {
    using Entries_ = std::vector<std::string>;
    // Entries run stripe by stripe, but within a synchronous stripe they are not sorted by member.
    // In "raid5 left sync" the second stripe has parity on member 1, so block 3 goes to member 2
    // and block 4 wraps round to member 0: "3@2", "P@1", "4@0". The asynchronous layout puts the
    // same two blocks on members 0 and 2 in rising order.
    const struct {
        const char* name;
        uint8_t level;
        int n;
        int orderIndex;
        int repeat;
        Entries_ entries;
    } cases[] = {
        {"raid5 left sync", RAID_LEVEL_5, 3, 0, 1, {"1@0", "2@1", "P@2", "3@2", "P@1", "4@0", "P@0", "5@1", "6@2"}},
        {"raid5 left async", RAID_LEVEL_5, 3, 1, 1, {"1@0", "2@1", "P@2", "3@0", "P@1", "4@2", "P@0", "5@1", "6@2"}},
        {"raid0 n2", RAID_LEVEL_0, 2, 0, 1, {"1@0", "2@1", "3@0", "4@1"}},
    };
    for (const auto& c : cases) {
        // Disks 10.. so that member positions and disk numbers differ.
        std::vector<int> disks;
        for (int i = 0; i < c.n; ++i) disks.push_back(10 + i);
        const RaidSetState set = Filled(Describe(c.level, disks, c.orderIndex, c.repeat));
        EXPECT_EQ(Entries(set), c.entries) << c.name;
        // Only RAID 6 entries carry a stripe number; at RAID 5 and RAID 0 the field stays 0, so
        // the stripe has to be derived from the entry's position.
        for (const ParityLayoutEntry& e : set.m_parityLayout) EXPECT_EQ(e.nStripe, 0) << c.name;
    }
}

TEST(RaidDescription, Raid6RightSynchronousRepetitionTwo) {
    // Disk numbers start at 10 so that an entry holding a member position in place of a disk
    // number would not be found among the members.
    const RaidSetState set = Filled(Describe(RAID_LEVEL_6, {10, 11, 12, 13}, 2, 2));
    const int n = 4;
    // 4 members x repetition 2 give 8 stripes, with one entry per member: 8 x 4 = 32.
    ASSERT_EQ(set.m_parityLayout.size(), 32u);
    const struct {
        int p;
        int q;
    } expected[] = {{3, 0}, {3, 0}, {0, 1}, {0, 1}, {1, 2}, {1, 2}, {2, 3}, {2, 3}};
    // Repetition 2 keeps P and RS in place for two stripes before both move one member to the
    // right. P starts on member 3, just before RS on member 0, because the positions wrap round.
    for (int s = 0; s < 8; ++s) {
        for (int i = 0; i < n; ++i) {
            const ParityLayoutEntry& e = set.m_parityLayout[static_cast<size_t>(s * n + i)];
            EXPECT_EQ(e.nStripe, s);
            // The parity entry in slot i also lies on member i. That does not hold for synchronous
            // data, so in the other branch only the kind is checked.
            const char* label = i == expected[s].p ? "P" : i == expected[s].q ? "RS" : nullptr;
            if (label) {
                EXPECT_EQ(e.Label(), label) << "stripe " << s << " position " << i;
                EXPECT_EQ(MemberIndexOf(set.m_raidConfig, e.nDisk), i);
            } else {
                EXPECT_EQ(e.kind, ParityCell::Data) << "stripe " << s << " position " << i;
            }
        }
    }
    // The data blocks count on through the cycle: 1..16.
    std::vector<int32_t> blocks;
    for (const ParityLayoutEntry& e : set.m_parityLayout)
        if (e.kind == ParityCell::Data) blocks.push_back(e.nBlock);
    // Half of the 32 entries are parity, two in each of the 8 stripes, which leaves 16 data
    // blocks.
    std::vector<int32_t> ascending(16);
    for (int i = 0; i < 16; ++i) ascending[static_cast<size_t>(i)] = i + 1;
    EXPECT_EQ(blocks, ascending);
}

// Every order, level, member count and repetition against the layout rules
// written out directly: P / Q positions per stripe group, synchronous data
// following the last parity position, asynchronous data on its own position.
TEST(RaidDescription, LayoutFollowsTheRulesForEveryOrder) {
    // Members start at 4 because RAID 6 needs that many, which lets both levels share the loops.
    // Repetition 3 separates the stripe number from the parity group, which are equal at
    // repetition 1.
    for (uint8_t level : {RAID_LEVEL_5, RAID_LEVEL_6}) {
        for (int n = 4; n <= 6; ++n) {
            for (int repeat : {1, 3}) {
                for (int order = 0; order < 4; ++order) {
                    std::vector<int> disks;
                    for (int i = 0; i < n; ++i) disks.push_back(20 + i);
                    const RaidSetState set = Filled(Describe(level, disks, order, repeat));
                    // Indexes 0 and 1 are the left orders, 0 and 2 the synchronous ones, in the
                    // sequence of the parity combo.
                    const bool left = order <= 1;
                    const bool sync = order == 0 || order == 2;
                    std::vector<std::string> want;
                    int block = 1;
                    for (int s = 0; s < repeat * n; ++s) {
                        // Stripes in the same group share their parity positions, and g runs from
                        // 0 to n - 1, so parity visits each member once per cycle.
                        const int g = s / repeat;
                        int p = 0;
                        int q = -1;
                        if (level == RAID_LEVEL_5) {
                            p = left ? n - 1 - g : g;
                        } else {
                            // C++ keeps the sign of the dividend in %, so adding n and reducing
                            // again is needed for the wrapped positions. For a right order with n
                            // = 4 and g = 0: -1 % 4 is -1, plus 4 is 3, so P lies on the last
                            // member and Q on the first.
                            p = ((left ? n - 2 - g : g - 1) % n + n) % n;
                            q = ((left ? n - 1 - g : g) % n + n) % n;
                        }
                        // At RAID 6 Q comes directly after P, counted round the end, so data
                        // starting after Q fills the remaining n - 2 members and stops just before
                        // P. d may equal n here and is only reduced where it is used.
                        int d = (level == RAID_LEVEL_5 ? p : q) + 1;
                        for (int i = 0; i < n; ++i) {
                            if (i == p) {
                                want.push_back("P@" + std::to_string(i));
                            } else if (i == q) {
                                want.push_back("RS@" + std::to_string(i));
                            } else {
                                // The block number counts on across stripes and groups. With n =
                                // 4, RAID 5, left synchronous and g = 1, parity is on 2 and d
                                // starts at 3, so the three data blocks land on members 3, 0 and
                                // 1. An asynchronous order ignores d and uses the slot itself.
                                want.push_back(std::to_string(block++) + "@" + std::to_string(sync ? d % n : i));
                                ++d;
                            }
                        }
                    }
                    EXPECT_EQ(Entries(set), want)
                        << "level " << int(level) << " n " << n << " rep " << repeat << " order " << order;
                }
            }
        }
    }
}

TEST(RaidDescription, MoreRowsThanMembersTakesTheFirst) {
    // Three rows more than a set can hold. The surplus is cut off without an error, and the member
    // count and both lists have to agree on the limit, since other code indexes the lists by the
    // count.
    std::vector<int> disks(static_cast<size_t>(kMaxRaidMembers) + 3);
    for (size_t i = 0; i < disks.size(); ++i) disks[i] = static_cast<int>(i);
    const RaidSetState set = Filled(Describe(RAID_LEVEL_0, disks), true);
    EXPECT_EQ(set.m_raidConfig.nMembers, kMaxRaidMembers);
    EXPECT_EQ(set.m_raidConfig.members.size(), static_cast<size_t>(kMaxRaidMembers));
    EXPECT_EQ(set.m_enteredRaidMembers.size(), static_cast<size_t>(kMaxRaidMembers));
}

// ---- the search lists -------------------------------------------------------------

TEST(RaidDescription, SearchListsRefuseAnOpenValueWithoutCandidates) {
    const struct {
        // The open values are checked in a fixed sequence, block size, then parity order, then
        // start sector, and the first one without candidates decides the result. With everything
        // open and only "64 KB" ticked, the parity order is reported. Order indexes 7 and -1 are
        // dropped as invalid, which leaves that list as empty as if nothing had been ticked.
        const char* name;
        bool block, order, start;
        std::vector<std::string> sizes;
        std::vector<int> orders;
        std::vector<std::string> starts;
        RaidSearchListResult result;
        unsigned message;
    } cases[] = {
        {"block", true, false, false, {}, {}, {}, RaidSearchListResult::NeedBlockSize, IDS_RAID_SELECT_BLOCK_SIZE},
        {"order", false, true, false, {}, {}, {}, RaidSearchListResult::NeedParityOrder, IDS_RAID_SELECT_PARITY_ORDER},
        {"start", false, false, true, {}, {}, {}, RaidSearchListResult::NeedStartSector, IDS_RAID_SELECT_SECTOR_SIZE},
        {"all open", true, true, true, {}, {}, {}, RaidSearchListResult::NeedBlockSize, IDS_RAID_SELECT_BLOCK_SIZE},
        {"order and start",
         true,
         true,
         true,
         {"64 KB"},
         {},
         {},
         RaidSearchListResult::NeedParityOrder,
         IDS_RAID_SELECT_PARITY_ORDER},
        {"start last",
         true,
         true,
         true,
         {"64 KB"},
         {0},
         {},
         RaidSearchListResult::NeedStartSector,
         IDS_RAID_SELECT_SECTOR_SIZE},
        {"order out of range",
         false,
         true,
         false,
         {},
         {7, -1},
         {},
         RaidSearchListResult::NeedParityOrder,
         IDS_RAID_SELECT_PARITY_ORDER},
    };
    for (const auto& c : cases) {
        RaidDescription d = Describe(RAID_LEVEL_5, {0, 1, 2});
        d.blockSizeUnknown = c.block;
        d.parityOrderUnknown = c.order;
        d.startUnknown = c.start;
        // An open value also shows in its own field as "Don't know...", so the description matches
        // the flags, and neither field can stand in for the missing candidates.
        if (c.block) d.blockSizeText = kRaidDontKnowText;
        if (c.order) d.parityOrderIndex = kRaidParityOrderUnknownIndex;
        d.checkedBlockSizes = c.sizes;
        d.checkedParityOrders = c.orders;
        d.checkedStartSectors = c.starts;
        RaidSetState set = Filled(d, true);
        // A refusal must also drop the old list, or a caller could go on with trials that belong
        // to other settings.
        set.m_raidTrials.resize(4);  // a stale list from an earlier press
        EXPECT_EQ(PrepareSearchLists(set, d, nullptr), c.result) << c.name;
        EXPECT_TRUE(set.m_raidTrials.empty()) << c.name;
        EXPECT_EQ(RaidSearchListMessageId(c.result), c.message) << c.name;
    }
    // Ready has no message, hence id 0.
    EXPECT_EQ(RaidSearchListMessageId(RaidSearchListResult::Ready), 0u);
}

TEST(RaidDescription, SearchListsCombineTheCollectedValues) {
    // Parity orders are given as combo indexes from 0 but stored in the trials as numbers from 1,
    // so index 2 becomes 3. The ticked indexes 3 and 0 come out as 1 and 4, ascending and not in
    // ticking order. Ticked sizes replace the size text even when the size is known, whereas
    // ticked starts count only while the start is open.
    const struct {
        const char* name;
        uint8_t level;
        bool startUnknown, blockUnknown, orderUnknown;
        std::vector<std::string> starts, sizes;
        std::vector<int> orders;
        const char* blockText;
        int orderIndex;
        std::vector<int32_t> wantSizes;
        std::vector<int64_t> wantStarts;
        std::vector<int32_t> wantOrders;
        bool startForAll;
    } cases[] = {
        {"start open", RAID_LEVEL_5, true, false, false, {"0", "2048"}, {}, {}, "64 KB", 2, {64}, {0, 2048}, {3}, true},
        {"sizes open",
         RAID_LEVEL_5,
         false,
         true,
         false,
         {},
         {"32 KB", "64 KB"},
         {},
         kRaidDontKnowText,
         0,
         {32, 64},
         {0},
         {1},
         false},
        {"start list ignored when known",
         RAID_LEVEL_5,
         false,
         false,
         false,
         {"63", "2048"},
         {},
         {},
         "16 KB",
         1,
         {16},
         {0},
         {2},
         false},
        {"hidden sizes still count",
         RAID_LEVEL_5,
         false,
         false,
         false,
         {},
         {"128 KB"},
         {},
         "64 KB",
         0,
         {128},
         {0},
         {1},
         false},
        {"orders open",
         RAID_LEVEL_5,
         false,
         false,
         true,
         {},
         {},
         {3, 0},
         "4 KB",
         kRaidParityOrderUnknownIndex,
         {4},
         {0},
         {1, 4},
         false},
        {"raid 0 keeps the order", RAID_LEVEL_0, true, false, false, {"63"}, {}, {}, "64 KB", 1, {64}, {63}, {2}, true},
    };
    for (const auto& c : cases) {
        RaidDescription d = Describe(c.level, {4, 5, 6});
        // Starts of 100, 200 and 300 sectors differ from each other and from the candidates, so a
        // row's start that slips into a trial, or a trial's start that slips into a row, is
        // noticed.
        for (size_t i = 0; i < d.rows.size(); ++i) d.rows[i].startSector = std::to_string(100 * (i + 1));
        d.startUnknown = c.startUnknown;
        d.blockSizeUnknown = c.blockUnknown;
        d.parityOrderUnknown = c.orderUnknown;
        d.checkedStartSectors = c.starts;
        d.checkedBlockSizes = c.sizes;
        d.checkedParityOrders = c.orders;
        d.blockSizeText = c.blockText;
        d.parityOrderIndex = c.orderIndex;
        // The search works on a set filled without a layout, whose entered members supply the
        // disks to permute.
        RaidSetState set = Filled(d, true);
        std::string error;
        ASSERT_EQ(PrepareSearchLists(set, d, nullptr, &error), RaidSearchListResult::Ready) << c.name << ": " << error;
        EXPECT_EQ(set.m_bTrialStartForAll, c.startForAll) << c.name;

        // Member orders outermost, then sizes, starts, orders (innermost).
        const auto orders = PermuteMemberOrder({4, 5, 6});
        // Three members have 6 orders, so "start open" expects 6 x 1 size x 2 starts x 1 order =
        // 12 trials. The nesting matters as much as the number, because the trials are compared by
        // index.
        std::vector<RaidTrial> want;
        for (const auto& o : orders)
            for (int32_t kb : c.wantSizes)
                for (int64_t start : c.wantStarts)
                    for (int32_t parity : c.wantOrders) want.push_back({o, kb, start, parity});
        ASSERT_EQ(set.m_raidTrials.size(), want.size()) << c.name;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(set.m_raidTrials[i].order, want[i].order) << c.name << " " << i;
            EXPECT_EQ(set.m_raidTrials[i].nBlockKB, want[i].nBlockKB) << c.name << " " << i;
            EXPECT_EQ(set.m_raidTrials[i].llStartSector, want[i].llStartSector) << c.name << " " << i;
            EXPECT_EQ(set.m_raidTrials[i].nParityOrder, want[i].nParityOrder) << c.name << " " << i;
        }
        // The starts typed in the rows stay with their members.
        ASSERT_EQ(set.m_enteredRaidMembers.size(), 3u);
        // With a known start the trials carry 0, so the entered members are where the real start
        // of each disk has to be kept.
        EXPECT_EQ(set.m_enteredRaidMembers[2].llStart, 300) << c.name;
    }
}

// One size and one parity order leave the start as the fastest changing value, so it alternates 0,
// 2048 from trial to trial while each member order is used twice in a row.
TEST(RaidDescription, SearchListsTwelveTrialsForThreeMembersAndTwoStarts) {
    RaidDescription d = Describe(RAID_LEVEL_5, {0, 1, 2}, 2);
    d.startUnknown = true;
    d.checkedStartSectors = {"0", "2048"};
    RaidSetState set = Filled(d, true);
    ASSERT_EQ(PrepareSearchLists(set, d, nullptr), RaidSearchListResult::Ready);
    ASSERT_EQ(set.m_raidTrials.size(), 12u);
    for (size_t i = 0; i < set.m_raidTrials.size(); ++i) {
        EXPECT_EQ(set.m_raidTrials[i].nBlockKB, 64);
        EXPECT_EQ(set.m_raidTrials[i].nParityOrder, PARITY_RIGHT_SYNCHRONOUS);
        EXPECT_EQ(set.m_raidTrials[i].llStartSector, i % 2 ? 2048 : 0);
    }
    EXPECT_EQ(set.m_raidTrials[0].order, (std::vector<int32_t>{0, 1, 2}));
    // The last member order is 2, 0, 1 and not 2, 1, 0, so the permutations do not come in sorted
    // sequence. Replacing the generator with std::next_permutation would change which trial an
    // index refers to.
    EXPECT_EQ(set.m_raidTrials[11].order, (std::vector<int32_t>{2, 0, 1}));
    EXPECT_TRUE(set.m_bTrialStartForAll);
}

TEST(RaidDescription, SearchListsAfterAnLdmLayout) {
    // m_bRaidLdmLayout as a probe earlier in the same screen left it.
    const struct {
        // With the LDM flag set, block size and start are no longer varied. RAID 5 still tries
        // both ticked parity orders, 6 x 2 = 12, while RAID 0 needs only its 6 member orders with
        // parity 0. RAID 6 gets no trials and the result is still Ready, so callers must be able
        // to handle an empty list.
        uint8_t level;
        size_t trials;
        int32_t parity;  // of the first trial
    } cases[] = {{RAID_LEVEL_5, 12, PARITY_LEFT_ASYNCHRONOUS}, {RAID_LEVEL_0, 6, 0}, {RAID_LEVEL_6, 0, 0}};
    for (const auto& c : cases) {
        RaidDescription d = Describe(c.level, {0, 1, 2});
        d.parityOrderUnknown = true;
        d.parityOrderIndex = kRaidParityOrderUnknownIndex;
        d.checkedParityOrders = {1, 3};
        d.startUnknown = true;
        // Ticked on purpose: sector 63 must not turn up in a trial once the LDM flag is set.
        d.checkedStartSectors = {"63"};
        RaidSetState set = Filled(d, true);
        set.m_bRaidLdmLayout = 1;
        ASSERT_EQ(PrepareSearchLists(set, d, nullptr), RaidSearchListResult::Ready) << int(c.level);
        ASSERT_EQ(set.m_raidTrials.size(), c.trials) << int(c.level);
        for (const RaidTrial& t : set.m_raidTrials) {
            EXPECT_EQ(t.nBlockKB, 0);
            EXPECT_EQ(t.llStartSector, 0);
        }
        // The RAID 6 case has an empty list, so there is no first trial to look at.
        if (c.trials) {
            EXPECT_EQ(set.m_raidTrials[0].nParityOrder, c.parity) << int(c.level);
        }
    }
}

TEST(RaidDescription, SearchListsProbeThatFindsNothingKeepsTheFlag) {
    const ZeroMembers zeros;
    // Run with both starting values, because a probe without a find must neither set the flag nor
    // clear one that an earlier probe left.
    for (int32_t before : {0, 1}) {
        RaidDescription d = Describe(RAID_LEVEL_5, {0, 1, 2});
        d.blockSizeUnknown = true;
        d.checkedBlockSizes = {"64 KB"};
        RaidSetState set = Filled(d, true);
        set.m_bRaidLdmLayout = before;
        ASSERT_EQ(PrepareSearchLists(set, d, &zeros), RaidSearchListResult::Ready);
        EXPECT_EQ(set.m_bRaidLdmLayout, before);
        ASSERT_EQ(set.m_raidTrials.size(), 6u);  // one size, start and order per member order
        // The flag, not the outcome of this probe, selects the kind of list: when it was already
        // 1, the ticked 64 KB is ignored and the trials carry block size 0.
        EXPECT_EQ(set.m_raidTrials[0].nBlockKB, before ? 0 : 64);
    }
}

TEST(RaidDescription, SearchListsRefusedBeyondTheSearchBounds) {
    std::vector<int> nine;
    // One member above the search limit. Each added member multiplies the number of member orders,
    // so the limit is on the members and a single block size is enough to go past it.
    for (int i = 0; i < kMaxSearchedMembers + 1; ++i) nine.push_back(i);
    RaidDescription d = Describe(RAID_LEVEL_5, nine);
    d.blockSizeUnknown = true;
    d.checkedBlockSizes = {"64 KB"};
    RaidSetState set = Filled(d, true);
    std::string error;
    EXPECT_EQ(PrepareSearchLists(set, d, nullptr, &error), RaidSearchListResult::TooManyTrials);
    // This refusal is explained by the error text, since its message id is 0 just as for Ready. An
    // id of 0 therefore does not mean that the lists are usable; the result itself has to be
    // checked.
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(set.m_raidTrials.empty());
    EXPECT_EQ(RaidSearchListMessageId(RaidSearchListResult::TooManyTrials), 0u);
}

// ---- the parity map ---------------------------------------------------------------

TEST(RaidDescription, ParityMapCells) {
    // Row 0 holds the disk headings and column 0 the stripe numbers; each entry is placed in the
    // column of its disk, so blocks 3 and 4 of the left synchronous case read "4,P,3". The pattern
    // ignores the chosen order: "?" starts in the first column and moves right after each
    // repetition, at RAID 0 as well. A missing member keeps its column and its cells under the
    // heading "Missing".
    const struct {
        const char* name;
        uint8_t level;
        std::vector<int> disks;
        int orderIndex;
        int repeat;
        bool pattern;
        std::vector<std::string> rows;
    } cases[] = {
        {"raid5 left sync",
         RAID_LEVEL_5,
         {0, 1, 2},
         0,
         1,
         false,
         {",Disk 0,Disk 1,Disk 2", "1,1,2,P", "2,4,P,3", "3,P,5,6"}},
        {"raid5 pattern",
         RAID_LEVEL_5,
         {0, 1, 2},
         0,
         1,
         true,
         {",Disk 0,Disk 1,Disk 2", "1,?,1,2", "2,3,?,4", "3,5,6,?"}},
        {"raid0 two disks", RAID_LEVEL_0, {3, 1}, 0, 1, false, {",Disk 3,Disk 1", "1,1,2", "2,3,4"}},
        {"missing member",
         RAID_LEVEL_5,
         {0, -1, 2},
         1,
         1,
         false,
         {",Disk 0,Missing,Disk 2", "1,1,2,P", "2,3,P,4", "3,P,5,6"}},
        {"repetition 3",
         RAID_LEVEL_5,
         {0, 1, 2},
         3,
         3,
         false,
         {",Disk 0,Disk 1,Disk 2", "1,P,1,2", "2,P,3,4", "3,P,5,6", "4,7,P,8", "5,9,P,10", "6,11,P,12", "7,13,14,P",
          "8,15,16,P", "9,17,18,P"}},
        {"raid0 pattern (order left open on another tab)",
         RAID_LEVEL_0,
         {0, 1},
         kRaidParityOrderUnknownIndex,
         2,
         true,
         {",Disk 0,Disk 1", "1,?,1", "2,2,?", "3,?,3", "4,4,?"}},
    };
    for (const auto& c : cases) {
        RaidDescription d = Describe(c.level, c.disks, c.orderIndex, c.repeat);
        d.parityOrderUnknown = c.orderIndex == kRaidParityOrderUnknownIndex;
        const RaidSetState set = Filled(d);
        const ParityMapGrid grid = BuildParityMapGrid(set, c.pattern);
        ASSERT_EQ(grid.rows, static_cast<int>(c.rows.size())) << c.name;
        ASSERT_EQ(grid.cols, static_cast<int>(c.disks.size()) + 1) << c.name;
        // At() is used on the whole grid next, so the cell list must hold exactly rows x columns.
        ASSERT_EQ(grid.cells.size(), static_cast<size_t>(grid.rows * grid.cols)) << c.name;
        for (int r = 0; r < grid.rows; ++r) EXPECT_EQ(GridRow(grid, r), c.rows[static_cast<size_t>(r)]) << c.name;
    }
}

TEST(RaidDescription, ParityMapRaid6FourDisksRepetitionTwo) {
    const RaidSetState set = Filled(Describe(RAID_LEVEL_6, {0, 1, -1, 3}, 0, 2));
    const ParityMapGrid grid = BuildParityMapGrid(set, false);
    // 4 members x repetition 2 make 8 stripes, plus the header row; the fifth column is for the
    // stripe numbers.
    ASSERT_EQ(grid.rows, 9);
    ASSERT_EQ(grid.cols, 5);
    EXPECT_EQ(GridRow(grid, 0), ",Disk 0,Disk 1,Missing,Disk 3");
    // Counts the kinds of cell in each stripe and leaves their positions to the layout cases.
    // Every stripe needs one P, one RS and two data blocks, including the cell in the missing
    // member's column.
    for (int r = 1; r < grid.rows; ++r) {
        int p = 0;
        int rs = 0;
        int data = 0;
        for (int c = 1; c < grid.cols; ++c) {
            const std::string& cell = grid.At(r, c);
            if (cell == "P") ++p;
            else if (cell == "RS") ++rs;
            else if (!cell.empty() && RaidDecimalOf(cell) > 0) ++data;
        }
        EXPECT_EQ(p, 1) << GridRow(grid, r);
        EXPECT_EQ(rs, 1) << GridRow(grid, r);
        EXPECT_EQ(data, 2) << GridRow(grid, r);
        EXPECT_EQ(grid.At(r, 0), std::to_string(r));
    }
}

TEST(RaidDescription, ParityMapEmptyOrGuarded) {
    // Too few disks for the level: no map; the third RAID 5 disk draws it.
    EXPECT_EQ(BuildParityMapGrid(Filled(Describe(RAID_LEVEL_5, {0, 1})), false).rows, 0);
    EXPECT_EQ(BuildParityMapGrid(Filled(Describe(RAID_LEVEL_5, {0, 1, 2})), false).rows, 4);
    // The pattern does not get round the minimum: three disks are too few for RAID 6 even though
    // no layout is read.
    EXPECT_EQ(BuildParityMapGrid(Filled(Describe(RAID_LEVEL_6, {0, 1, 2})), true).rows, 0);
    EXPECT_EQ(BuildParityMapGrid(Filled(Describe(RAID_LEVEL_0, {0})), true).cells.size(), 0u);

    // Order open at RAID 5 without the pattern: only the header row.
    RaidDescription open = Describe(RAID_LEVEL_5, {0, 1, 2}, kRaidParityOrderUnknownIndex);
    open.parityOrderUnknown = true;
    const ParityMapGrid header = BuildParityMapGrid(Filled(open), false);
    // The columns are still made, one per member plus the stripe numbers, so the headings can be
    // shown while the order is open.
    EXPECT_EQ(header.rows, 1);
    EXPECT_EQ(header.cols, 4);

    // A member count the member list does not hold, a layout that names no
    // member of a column: nothing is read past the lists.
    RaidSetState odd = Filled(Describe(RAID_LEVEL_5, {0, 1, 2}));
    // The list has 3 members, so the grid must follow the list with 3 + 1 columns and not the
    // count of 7.
    odd.m_raidConfig.nMembers = 7;
    // Five entries over 3 members make one whole stripe, and the two left over are not drawn:
    // header plus one row. Columns whose disk has no entry stay blank.
    odd.m_parityLayout.assign(5, ParityLayoutEntry{});  // entries on disk 0 only, fewer than two stripes
    const ParityMapGrid guarded = BuildParityMapGrid(odd, false);
    EXPECT_EQ(guarded.rows, 2);
    EXPECT_EQ(guarded.cols, 4);
    EXPECT_EQ(GridRow(guarded, 1), "1,0,,");

    // A grid beyond kMaxRaidParityMapCells is not made.
    RaidSetState huge;
    huge.m_raidConfig.nLevel = RAID_LEVEL_5;
    // Set directly, as FillRaidConfig would limit the repetition to 32. The member list is full
    // and the pattern needs no layout, so neither a missing member nor an empty layout accounts
    // for the refusal.
    huge.m_raidConfig.nParityRepeat = 255;
    huge.m_raidConfig.nMembers = kMaxRaidMembers;
    huge.m_raidConfig.members.resize(static_cast<size_t>(kMaxRaidMembers));
    EXPECT_EQ(BuildParityMapGrid(huge, true).rows, 0);
}
