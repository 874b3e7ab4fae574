/*
 * Turns RAID layouts into tagged text, one string per row, from the values passed in and the
 * string table's labels. The row of a search candidate formats its member order and parity code
 * here, through RaidOrderText and RaidParityName. The row of an analysed set takes those texts
 * ready-made from the set and passes them through RaidRowsPlain first. No state is kept between
 * calls.
 */
#include "gui/raid/RaidRows.h"

#include <algorithm>

#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace {

constexpr const char* kRaidRowsHead = "<font color=#142600><b>";
constexpr const char* kRaidRowsNoParity = "No Parity";

// Texts the description screen wrote are shown as they are: a '<' in them
// is never read as the start of a tag.
std::string RaidRowsPlain(std::string text) {
    // One character replaces one, so "a<b" becomes "a[b" and the length stays the same.
    std::replace(text.begin(), text.end(), '<', '[');
    return text;
}

}  // namespace

std::string RaidOrderText(const std::vector<int32_t>& order, uint8_t level) {
    std::string text;
    // Disks 2, -1, 0 give "2-M1-0" in a RAID 6 set and "2-M-0" at other levels.
    for (const int32_t disk : order) {
        if (disk == RAID_MISSING_FIRST) text += level == RAID_LEVEL_6 ? "M1-" : "M-";
        else if (disk == RAID_MISSING_SECOND) text += "M2-";
        else text += std::to_string(disk) + "-";
    }
    // Drops the dash after the last disk; pop_back on an empty string is undefined, hence the
    // test.
    if (!text.empty()) text.pop_back();
    return text;
}

std::string RaidParityName(int32_t parityOrder, uint8_t level) {
    if (level == RAID_LEVEL_0) return kRaidRowsNoParity;
    switch (parityOrder) {
    case PARITY_LEFT_SYNCHRONOUS: return "Left Synchronous";
    case PARITY_LEFT_ASYNCHRONOUS: return "Left Asynchronous";
    case PARITY_RIGHT_SYNCHRONOUS: return "Right Synchronous";
    case PARITY_RIGHT_ASYNCHRONOUS: return "Right Asynchronous";
    default: return {};
    }
}

std::string RaidCandidateRowText(const RaidCandidate& candidate, const RaidConfig& config) {
    // A negative member count becomes 0 before the cast, which would otherwise turn it into a huge
    // size; the copy below is also capped at the length of the order.
    const size_t members = static_cast<size_t>(std::max<int32_t>(config.nMembers, 0));
    const std::vector<int32_t> order(candidate.order.begin(),
                                     candidate.order.begin() + std::min(members, candidate.order.size()));
    std::string row = kRaidRowsHead;
    row += std::to_string(candidate.nVolumeCount) + " " + LoadString(IDS_VOLUMES_FOUND);
    row += "</b><br><sub>" + LoadString(IDS_HDD_ORDER) + ":<space=57>" + RaidOrderText(order, config.nLevel);
    row += "<br>" + LoadString(IDS_START_SECTOR) + ":<space=50>" + std::to_string(candidate.llStartSector);
    row += "<space=150>" + LoadString(IDS_SCORE) + ": " + std::to_string(candidate.nScore) + "%</b><br>";
    row += LoadString(IDS_PARITY_ORDER) + ":<space=50>" + RaidParityName(candidate.nParityOrder, config.nLevel);
    row += "<br>" + LoadString(IDS_BLOCK_SIZE) + ":<space=60>" + std::to_string(candidate.nBlockKB) + "</sub>";
    return row;
}

std::string RaidAnalysedRowText(const RaidSetState& set) {
    const RaidConfig& config = set.m_raidConfig;
    // front() needs at least one member, so a set without members shows start sector 0.
    const int64_t start = config.members.empty() ? 0 : config.members.front().llStart;
    std::string row = kRaidRowsHead;
    row += std::to_string(set.m_raidVolumes.size()) + " " + LoadString(IDS_VOLUMES_FOUND);
    row += "</b><br><sub>" + LoadString(IDS_HDD_ORDER) + ":<space=57>" + RaidRowsPlain(set.m_strRaidOrder);
    row += "<br>" + LoadString(IDS_START_SECTOR) + ":<space=50>" + std::to_string(start);
    row += "<br>" + LoadString(IDS_PARITY_ORDER) + ":<space=50>";
    row += config.nLevel == RAID_LEVEL_0 ? std::string(kRaidRowsNoParity) : RaidRowsPlain(set.m_strParityOrderName);
    // Two sectors make one KB: 128 sectors read "64 KB".
    row += "<br>" + LoadString(IDS_BLOCK_SIZE) + ":<space=60>" + std::to_string(config.nBlockSectors / 2) + " KB</sub>";
    return row;
}

}  // namespace morvane
