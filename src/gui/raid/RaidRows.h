#pragma once
// The texts of the scan dialog's result rows, in the list's HTML tags
// (<font>, <b>, <sub>, <br>, <space=N>): one row per candidate layout of a
// search, or one row summing up the analysed set. Pure functions of the
// set's state; the labels come from the string table.
#include <cstdint>
#include <string>
#include <vector>

#include "raid/RaidSet.h"

namespace morvane {

// The members' disks in RAID order joined by dashes ("2-0-3-1"): a missing
// member -1 reads "M1" in a RAID 6 set and "M" otherwise, -2 reads "M2".
std::string RaidOrderText(const std::vector<int32_t>& order, uint8_t level);

// "Left Synchronous" .. "Right Asynchronous" for parity orders 1..4, "No
// Parity" for any order of a RAID 0 set, empty for an order outside 1..4.
std::string RaidParityName(int32_t parityOrder, uint8_t level);

// The row of a search candidate: volume count, member order, start sector,
// score, parity order and block size in KB. Only the first nMembers entries
// of the candidate's order count.
std::string RaidCandidateRowText(const RaidCandidate& candidate, const RaidConfig& config);

// The row of an analysed set: the number of listed volumes, the order as the
// description screen wrote it, member 0's start, the parity order's name
// ("No Parity" for RAID 0) and the block size in KB.
std::string RaidAnalysedRowText(const RaidSetState& set);

}  // namespace morvane
