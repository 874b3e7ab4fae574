#pragma once
// A RAID set as the set description screen shows it, turned into the set the
// rest of the RAID code reads: the members, the order and parity texts, the
// block size and the parity cycle (FillRaidConfig); the search lists when
// values are left open (PrepareSearchLists); and the cells of the parity map.
// No Qt here: the screen copies its controls into a RaidDescription.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "raid/RaidSet.h"

namespace morvane {

class RaidMembers;

// Column 0 of a placeholder row of the disk lists ("Missing or" /
// "Corrupt/Bad RAID Disk").
inline constexpr const char* kRaidPlaceholderText = "Missing or";
// The entry of the block size and parity order combos that leaves the value open.
inline constexpr const char* kRaidDontKnowText = "Don't know...";
// Index of "Don't know..." in the parity order combo.
inline constexpr int kRaidParityOrderUnknownIndex = 4;
// The start sector list holds at most this many entries.
inline constexpr int kMaxRaidStartSectors = 32;
// The parity repetition combo offers 1..kMaxRaidParityRepeat.
inline constexpr int kMaxRaidParityRepeat = 32;
// A parity map of more cells is not drawn (a grid that large cannot be shown
// usefully and would take hundreds of MB).
inline constexpr size_t kMaxRaidParityMapCells = size_t{1} << 22;

// One row of the chosen disk list: "Disk 2" (or "Missing or"), model, total
// sectors, RAID start sector, as the cells read.
struct RaidChosenRow {
    std::string diskNo;
    std::string model;
    std::string totalSectors;
    std::string startSector;
};

// The screen's choices.
struct RaidDescription {
    uint8_t level = RAID_LEVEL_5;                  // 0, 5 or 6 (the level tab)
    int parityRepeat = 1;                          // combo 1296: 1..32
    std::vector<RaidChosenRow> rows;               // the chosen list, in member order
    std::string blockSizeText = "64 KB";           // the block size combo's selected text
    int parityOrderIndex = 0;                      // the parity order combo: 0..3, kRaidParityOrderUnknownIndex
    bool startUnknown = false;                     // check box 1303
    bool blockSizeUnknown = false;                 // the block size combo shows "Don't know..."
    bool parityOrderUnknown = false;               // the parity order combo shows "Don't know..."
    std::vector<std::string> checkedBlockSizes;    // checked entries of the block size list, in list order
    std::vector<std::string> checkedStartSectors;  // checked entries of the start sector list
    std::vector<int> checkedParityOrders;          // checked indexes 0..3 of the parity order list
};

// The parity order names of the combo (index 0..3, and "Don't know..." at
// kRaidParityOrderUnknownIndex) and as the set records them ("Left
// Synchronous" ...). Other indexes give "".
const char* RaidParityComboText(int index);
const char* RaidParityOrderName(int index);

// Decimal text as the screen converts it: leading blanks, an optional sign,
// digits up to the first other character; 0 when there is none, saturated
// at the ends of the range.
int64_t RaidDecimalOf(const std::string& text);
// "64 KB" -> 64: trailing ' ', 'K' and 'B' removed, then RaidDecimalOf
// ("Don't know..." gives 0).
int32_t RaidBlockSizeKBOf(const std::string& text);
// "Disk 12" -> 12: leading ' ', 'D', 'i', 's', 'k' removed, then RaidDecimalOf.
int32_t RaidDiskNumberOf(const std::string& diskNo);

// Fewest chosen disks BUILD RAID accepts (1, 3, 4) and that the parity map
// draws (2, 3, 4) for a level; another level is never satisfied.
int MinimumRaidBuildMembers(uint8_t level);
int MinimumRaidMapMembers(uint8_t level);
// The string id of the message BUILD RAID shows with fewer disks than the
// level takes: a RAID 6 set's names its four disks, the others the three
// of RAID 5.
unsigned RaidTooFewDrivesMessageId(uint8_t level);

// Writes the description into set: the config (cleared first; level,
// repetition clamped to 1..kMaxRaidParityRepeat, members), m_enteredRaidMembers,
// m_nRaidMissingId, m_strRaidOrder, m_bTrialStartForAll. A placeholder row
// ("Missing or") is member -1, -2, ... in row order; at most kMaxRaidMembers
// rows are taken. Unless withoutLayout, also the block size (0 when the text
// gives no size the reader accepts), the cycle, m_nRaid6CycleCells (RAID 6),
// m_strParityOrderName and m_nRaidParityOrder (RAID 5 and 6, order known:
// the LDM volumes are read with it) and m_parityLayout (empty
// for RAID 5 and 6 with the order open). BUILD RAID in search mode passes
// withoutLayout = true: block size, cycle and layout stay zero / empty, the
// search sets them per trial. The parity map passes false.
void FillRaidConfig(RaidSetState& set, const RaidDescription& d, bool withoutLayout);

// What preparing the search lists ended with.
enum class RaidSearchListResult {
    Ready,            // set.m_raidTrials holds the trials
    NeedBlockSize,    // block size open, none checked: message 434
    NeedParityOrder,  // parity order open, none checked: message 435
    NeedStartSector,  // start sector open, none checked: message 436
    TooManyTrials,    // refused by BuildRaidTrials (too many members or trials): the reason in error
};

// The string id of the message a result shows (434, 435, 436); 0 for the others.
unsigned RaidSearchListMessageId(RaidSearchListResult result);

// After FillRaidConfig: the LDM probe of RAID 0 and 5 sets (when members is
// given), the check that every open value has a checked candidate (block
// size, parity order, start sector, in this order), the collected values
// (checked entries, also while their list is hidden; else the combo's value;
// one start written as 0 when the start is known) and the trial list
// (set.m_raidTrials, emptied first, so a refusal leaves no stale list).
// Parity order indexes outside 0..3 count as not checked.
RaidSearchListResult PrepareSearchLists(RaidSetState& set, const RaidDescription& d, const RaidMembers* members,
                                        std::string* error = nullptr);

// The parity map of one cycle: row 0 holds the member headers ("Disk 3",
// "Missing"), column 0 the stripe numbers from 1; the other cells a data
// block number, "P", "RS", or with pattern the "?" diagonal. Rows: 1 + the
// layout's entries / n, or 1 + repetition x n with pattern; columns n + 1.
// Empty (0 x 0) when the set has fewer members than MinimumRaidMapMembers or
// the grid would pass kMaxRaidParityMapCells.
struct ParityMapGrid {
    int rows = 0;
    int cols = 0;
    std::vector<std::string> cells;  // row-major, rows x cols
    const std::string& At(int r, int c) const { return cells[static_cast<size_t>(r * cols + c)]; }
};
ParityMapGrid BuildParityMapGrid(const RaidSetState& set, bool pattern);

}  // namespace morvane
