/*
 * Turns the texts and choices of the set description screen into the state the RAID code works on.
 * FillRaidConfig comes first: it resets the config and writes members, order text and, unless a
 * search will do so, block size, cycle and parity layout. PrepareSearchLists and
 * BuildParityMapGrid then read the level and members back from the set, not from the description.
 * Number texts go through RaidDecimalOf, which reports no errors: unreadable text becomes 0 and
 * huge values stick at the limits.
 */
#include "raid/RaidDescription.h"

#include <algorithm>
#include <array>
#include <limits>

#include "raid/ParityLayout.h"
#include "raid/RaidAnalysis.h"
#include "raid/RaidSearch.h"
#include "res/StringIds.h"

namespace morvane {

namespace {

// The position in this table is the parity order number 0..3; FillRaidConfig stores the same index
// in the set and passes it plus one to BuildParityMap, so the entries cannot be reordered alone.
constexpr std::array<const char*, 5> kRaidDescComboTexts = {
    "Left Synchronous (backward dynamic)", "Left Asynchronous (backward)", "Right Synchronous (forward dynamic)",
    "Right Asynchronous (forward)", kRaidDontKnowText};
constexpr std::array<const char*, 4> kRaidDescOrderNames = {"Left Synchronous", "Left Asynchronous",
                                                            "Right Synchronous", "Right Asynchronous"};

// Characters taken off the front of a disk number text ("Disk 3").
constexpr const char* kRaidDescDiskPrefixChars = " Disk";
// Characters taken off the end of a block size text ("64 KB").
constexpr const char* kRaidDescBlockSuffixChars = " KB";

// A fixed list of blanks, so the result depends neither on the locale nor on the sign of char.
bool RaidDescIsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string RaidDescTrimmed(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && RaidDescIsBlank(text[first])) ++first;
    while (last > first && RaidDescIsBlank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// The match is exact and case-sensitive once the outer blanks are gone.
bool RaidDescIsPlaceholder(const RaidChosenRow& row) { return RaidDescTrimmed(row.diskNo) == kRaidPlaceholderText; }

// "Disk 12 " -> "12": the leading ' ', 'D', 'i', 's', 'k' and trailing blanks removed.
std::string RaidDescDiskDigits(const std::string& diskNo) {
    const size_t first = diskNo.find_first_not_of(kRaidDescDiskPrefixChars);
    if (first == std::string::npos) return {};
    return RaidDescTrimmed(diskNo.substr(first));
}

// Saturates, so an oversized number text ends at an int32_t limit instead of wrapping to some
// other disk or size.
int32_t RaidDescClampToInt32(int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Both conditions count: the "Don't know..." index 4 is rejected by the range even when the flag
// is not set.
bool RaidDescOrderKnown(const RaidDescription& d) {
    return !d.parityOrderUnknown && d.parityOrderIndex >= PARITY_ORDER_LEFT_SYNC &&
           d.parityOrderIndex <= PARITY_ORDER_RIGHT_ASYNC;
}

// The block size fields from the combo's text; 0 when the text gives no size
// the reader accepts (so nothing wraps or reads a block of the wrong size).
void RaidDescSetBlockSize(RaidConfig& config, const std::string& text) {
    // One KB is two 512-byte sectors, so "64 KB" gives 128 sectors and 65536 bytes. The 64-bit kb
    // keeps the doubling from overflowing before the limit is compared.
    const int64_t kb = RaidBlockSizeKBOf(text);
    if (kb < 1 || kb * 2 > kMaxRaidBlockSectors) {
        config.nBlockSectors = 0;
        config.llBlockBytes = 0;
        return;
    }
    config.nBlockSectors = static_cast<int32_t>(kb * 2);
    config.llBlockBytes = static_cast<uint64_t>(kb) * 1024u;
}

}  // namespace

const char* RaidParityComboText(int index) {
    if (index < 0 || index >= static_cast<int>(kRaidDescComboTexts.size())) return "";
    return kRaidDescComboTexts[static_cast<size_t>(index)];
}

const char* RaidParityOrderName(int index) {
    if (index < 0 || index >= static_cast<int>(kRaidDescOrderNames.size())) return "";
    return kRaidDescOrderNames[static_cast<size_t>(index)];
}

int64_t RaidDecimalOf(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && RaidDescIsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated as a negative number, whose range holds the minimum too.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (saturated) continue;
        // Division truncates toward zero, so this is the smallest value that can still take the
        // digit. At -922337203685477580 a digit 8 just reaches kMin, while a digit 9 saturates.
        if (value < (kMin + digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (saturated) return negative ? kMin : std::numeric_limits<int64_t>::max();
    if (negative) return value;
    // Only the text 9223372036854775808 without a minus gets here with kMin, whose negation does
    // not fit in int64_t.
    return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

int32_t RaidBlockSizeKBOf(const std::string& text) {
    // The constant is a set of characters, not a suffix, so any mix of them at the end goes; a
    // text of nothing else gives 0.
    const size_t last = text.find_last_not_of(kRaidDescBlockSuffixChars);
    if (last == std::string::npos) return 0;
    return RaidDescClampToInt32(RaidDecimalOf(text.substr(0, last + 1)));
}

// Text without a number gives 0, the same as "Disk 0". "Missing or" does too, which is why
// FillRaidConfig tests for placeholders before it converts.
int32_t RaidDiskNumberOf(const std::string& diskNo) {
    return RaidDescClampToInt32(RaidDecimalOf(RaidDescDiskDigits(diskNo)));
}

int MinimumRaidBuildMembers(uint8_t level) {
    switch (level) {
    case RAID_LEVEL_0: return 1;
    case RAID_LEVEL_5: return 3;
    case RAID_LEVEL_6: return 4;
    // One more than the number of rows FillRaidConfig takes, so no member count in the config
    // reaches it.
    default: return kMaxRaidMembers + 1;
    }
}

unsigned RaidTooFewDrivesMessageId(uint8_t level) {
    return level == RAID_LEVEL_6 ? IDS_RAID6_TOO_FEW_DRIVES : IDS_RAID_TOO_FEW_DRIVES;
}

int MinimumRaidMapMembers(uint8_t level) {
    switch (level) {
    // A single disk is enough to build RAID 0, but its map stays empty because the grid needs two
    // members.
    case RAID_LEVEL_0: return 2;
    case RAID_LEVEL_5: return 3;
    case RAID_LEVEL_6: return 4;
    default: return kMaxRaidMembers + 1;
    }
}

void FillRaidConfig(RaidSetState& set, const RaidDescription& d, bool withoutLayout) {
    const int n = static_cast<int>(std::min<size_t>(d.rows.size(), static_cast<size_t>(kMaxRaidMembers)));
    // The clamp keeps the value within the uint8_t field and the cycle products below small.
    const int rep = std::clamp(d.parityRepeat, 1, kMaxRaidParityRepeat);

    set.m_nRaidMissingId = 0;
    // The fresh config also zeroes what an earlier description left, so the early return for a
    // search does not leave an old block size or cycle behind.
    set.m_raidConfig = RaidConfig{};
    RaidConfig& config = set.m_raidConfig;
    config.nLevel = d.level;
    config.nParityRepeat = static_cast<uint8_t>(rep);
    config.nMembers = n;
    config.members.assign(static_cast<size_t>(n), RaidMember{});

    set.m_strRaidOrder.clear();
    int placeholders = 0;
    for (int i = 0; i < n; ++i) {
        const RaidChosenRow& row = d.rows[static_cast<size_t>(i)];
        RaidMember& m = config.members[static_cast<size_t>(i)];
        if (RaidDescIsPlaceholder(row)) {
            // Decrementing first makes the placeholders -1, -2 and so on, so they stay distinct
            // from each other and from disk numbers of 0 and up.
            m.nDisk = --set.m_nRaidMissingId;
            ++placeholders;
            // Rows "Disk 2", "Missing or", "Disk 0" give "2-M1-0" for RAID 6 and "2-M-0" for the
            // other levels, once the last dash is dropped.
            set.m_strRaidOrder += d.level == RAID_LEVEL_6 ? "M" + std::to_string(placeholders) + "-" : "M-";
        } else {
            const std::string digits = RaidDescDiskDigits(row.diskNo);
            m.nDisk = RaidDescClampToInt32(RaidDecimalOf(digits));
            set.m_strRaidOrder += digits + "-";
        }
        m.llStart = RaidDecimalOf(row.startSector);
        m.llSectors = RaidDecimalOf(row.totalSectors);
    }
    // With no rows the text is empty, and pop_back on an empty string is undefined.
    if (!set.m_strRaidOrder.empty()) set.m_strRaidOrder.pop_back();
    // ApplyRaidCandidate later looks up each member's size here by disk number, after the config
    // has taken the candidate's order.
    set.m_enteredRaidMembers = config.members;
    set.m_bTrialStartForAll = d.startUnknown;

    set.m_parityLayout.clear();
    if (withoutLayout) return;  // the search sets block size, cycle and layout per trial

    RaidDescSetBlockSize(config, d.blockSizeText);
    const bool orderKnown = RaidDescOrderKnown(d);
    switch (d.level) {
    case RAID_LEVEL_0: {
        int32_t unusedCells = 0;
        // RAID 0 ignores the order, so this argument has no effect on the layout.
        BuildParityMap(config, set.m_parityLayout, PARITY_LEFT_SYNCHRONOUS, unusedCells);
        config.nCycleBlocks = n * n;
        break;
    }
    case RAID_LEVEL_5:
        // BuildParityMap leaves the RAID 5 cycle alone, so it is set here, with the order known or
        // not: 4 members and repetition 2 give 3 x 2 x 4 = 24 data blocks. The max covers an empty
        // row list.
        config.nCycleBlocks = std::max(n - 1, 0) * rep * n;
        if (orderKnown) {
            // The name shows the order; the number is what the LDM volumes and
            // the virtual disk are read with.
            set.m_strParityOrderName = RaidParityOrderName(d.parityOrderIndex);
            set.m_nRaidParityOrder = d.parityOrderIndex;
            int32_t unusedCells = 0;
            // The set keeps orders as 0..3, whereas BuildParityMap counts them 1..4.
            BuildParityMap(config, set.m_parityLayout, d.parityOrderIndex + 1, unusedCells);
        }
        break;
    case RAID_LEVEL_6:
        if (orderKnown) {
            set.m_strParityOrderName = RaidParityOrderName(d.parityOrderIndex);
            set.m_nRaidParityOrder = d.parityOrderIndex;
            BuildParityMap(config, set.m_parityLayout, d.parityOrderIndex + 1, set.m_nRaid6CycleCells);
        }
        // Set whatever the order; never negative for a set too small for RAID 6.
        set.m_nRaid6CycleCells = rep * n * n;
        // Replaces the value BuildParityMap wrote, which is negative for a single member. Five
        // members and repetition 1 give 15 data blocks among 25 cells.
        config.nCycleBlocks = std::max(n - 2, 0) * rep * n;
        break;
    default: break;
    }
}

unsigned RaidSearchListMessageId(RaidSearchListResult result) {
    switch (result) {
    case RaidSearchListResult::NeedBlockSize: return IDS_RAID_SELECT_BLOCK_SIZE;
    case RaidSearchListResult::NeedParityOrder: return IDS_RAID_SELECT_PARITY_ORDER;
    case RaidSearchListResult::NeedStartSector: return IDS_RAID_SELECT_SECTOR_SIZE;
    default: return 0;
    }
}

RaidSearchListResult PrepareSearchLists(RaidSetState& set, const RaidDescription& d, const RaidMembers* members,
                                        std::string* error) {
    set.m_raidTrials.clear();
    const uint8_t level = set.m_raidConfig.nLevel;
    // The probe runs before the checks below, so what it stores in the set stays even when the
    // result asks for a missing choice.
    if (members && (level == RAID_LEVEL_0 || level == RAID_LEVEL_5)) ProbeLdmForSearch(set, *members);

    std::vector<int32_t> checkedOrders;
    for (int index : d.checkedParityOrders) {
        // Indexes become order numbers 1..4; sorting and removing duplicates then keeps
        // BuildRaidTrials from getting one order twice. Checked indexes {2, 0, 2, 4} end as {1,
        // 3}.
        if (index >= PARITY_ORDER_LEFT_SYNC && index <= PARITY_ORDER_RIGHT_ASYNC) checkedOrders.push_back(index + 1);
    }
    std::sort(checkedOrders.begin(), checkedOrders.end());
    checkedOrders.erase(std::unique(checkedOrders.begin(), checkedOrders.end()), checkedOrders.end());

    if (d.blockSizeUnknown && d.checkedBlockSizes.empty()) return RaidSearchListResult::NeedBlockSize;
    if (d.parityOrderUnknown && checkedOrders.empty()) return RaidSearchListResult::NeedParityOrder;
    if (d.startUnknown && d.checkedStartSectors.empty()) return RaidSearchListResult::NeedStartSector;

    RaidSearchChoices choices;
    for (const std::string& text : d.checkedBlockSizes) choices.blockSizesKB.push_back(RaidBlockSizeKBOf(text));
    if (choices.blockSizesKB.empty()) choices.blockSizesKB.push_back(RaidBlockSizeKBOf(d.blockSizeText));

    if (d.startUnknown) {
        for (const std::string& text : d.checkedStartSectors) choices.startSectors.push_back(RaidDecimalOf(text));
        choices.startForAll = true;
    } else {
        choices.startSectors = {0};
        choices.startForAll = false;
    }
    set.m_bTrialStartForAll = choices.startForAll;

    choices.parityOrders = checkedOrders;
    // Reached only when the order is not marked open, since an open one without a checked entry
    // has already returned NeedParityOrder.
    if (choices.parityOrders.empty()) choices.parityOrders.push_back(d.parityOrderIndex + 1);

    if (!BuildRaidTrials(set, choices, set.m_raidTrials, error)) {
        set.m_raidTrials.clear();
        return RaidSearchListResult::TooManyTrials;
    }
    return RaidSearchListResult::Ready;
}

ParityMapGrid BuildParityMapGrid(const RaidSetState& set, bool pattern) {
    ParityMapGrid grid;
    const RaidConfig& config = set.m_raidConfig;
    const int n = std::min(config.nMembers, static_cast<int>(config.members.size()));
    if (n < 1 || n < MinimumRaidMapMembers(config.nLevel)) return grid;
    const int rep = std::max<int>(config.nParityRepeat, 1);

    // The layout holds n entries per stripe: RAID 5 with 3 members and repetition 1 has 9 entries,
    // so 3 stripes and a 4 x 4 grid. With the order open the layout is empty and only the header
    // row remains.
    const size_t stripes = pattern ? static_cast<size_t>(rep) * static_cast<size_t>(n)
                                   : set.m_parityLayout.size() / static_cast<size_t>(n);
    const size_t rows = stripes + 1;
    const size_t cols = static_cast<size_t>(n) + 1;
    // Dividing the limit instead of multiplying rows by cols keeps the test itself from
    // overflowing.
    if (rows > kMaxRaidParityMapCells / cols) return grid;

    grid.rows = static_cast<int>(rows);
    grid.cols = static_cast<int>(cols);
    grid.cells.assign(rows * cols, std::string());

    for (int c = 1; c <= n; ++c) {
        const int32_t disk = config.members[static_cast<size_t>(c - 1)].nDisk;
        grid.cells[static_cast<size_t>(c)] = disk == RAID_MISSING_FIRST || disk == RAID_MISSING_SECOND
                                                 ? std::string("Missing")
                                                 : "Disk " + std::to_string(disk);
    }

    int counter = 1;
    for (int r = 1; r < grid.rows; ++r) {
        const size_t rowBase = static_cast<size_t>(r) * cols;
        grid.cells[rowBase] = std::to_string(r);
        for (int c = 1; c <= n; ++c) {
            std::string& cell = grid.cells[rowBase + static_cast<size_t>(c)];
            if (pattern) {
                // Zero where c equals (r - 1) % n + 1, so the "?" moves one column right per row
                // and starts over after n rows. The counter skips it: with n = 3 the rows begin "?
                // 1 2", "3 ? 4".
                const int t = (r - 1) % n + 1 - c;
                cell = t == 0 ? std::string("?") : std::to_string(counter++);
                continue;
            }
            const int32_t disk = config.members[static_cast<size_t>(c - 1)].nDisk;
            // Starts at the stripe's first entry and searches by disk, because synchronous orders
            // do not store entries in member order. For RAID 5, n = 3, left synchronous, stripe 2
            // is stored as block 3 on member 2, P on member 1, block 4 on member 0, and the row
            // reads 4, P, 3.
            for (size_t e = static_cast<size_t>(r - 1) * static_cast<size_t>(n); e < set.m_parityLayout.size(); ++e) {
                if (set.m_parityLayout[e].nDisk == disk) {
                    cell = set.m_parityLayout[e].Label();
                    break;
                }
            }
        }
    }
    return grid;
}

}  // namespace morvane
