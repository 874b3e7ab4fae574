/*
 * Turns a hand-entered RAID description into a set that can be read. DescribeRaidSet first checks
 * the arguments, then builds a local configuration with the missing members renumbered, and only
 * then writes to the set, so a refused description leaves it unchanged. Results of an earlier
 * description, such as LDM records and volumes, are reset before the parity map is built last.
 */
#include "raid/RaidSet.h"

#include <set>

#include "raid/ParityLayout.h"

namespace morvane {

namespace {

// Returns false so that a caller can set the reason and leave in one statement.
bool DescribeFail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

}  // namespace

bool DescribeRaidSet(RaidSetState& set, uint8_t level, int32_t blockSectors, int parityOrder, int parityRepeat,
                     const std::vector<RaidMember>& members, std::string* error) {
    const int64_t n = static_cast<int64_t>(members.size());
    int maxMissing = 0;
    switch (level) {
    case RAID_LEVEL_0:
        if (n < 1) return DescribeFail(error, "RAID 0 needs at least one member");
        maxMissing = 0;
        break;
    case RAID_LEVEL_5:
        if (n < 3) return DescribeFail(error, "RAID 5 needs at least three members");
        maxMissing = 1;
        break;
    case RAID_LEVEL_6:
        if (n < 4) return DescribeFail(error, "RAID 6 needs at least four members");
        if (n > kMaxRaid6Members) return DescribeFail(error, "RAID 6 takes at most 257 members");
        maxMissing = 2;
        break;
    default: return DescribeFail(error, "the RAID level must be 0, 5 or 6");
    }
    // Takes effect for RAID 0 and 5; RAID 6 has already been held to its lower limit.
    if (n > kMaxRaidMembers) return DescribeFail(error, "a RAID set takes at most 260 members");
    if (blockSectors < 1 || blockSectors > kMaxRaidBlockSectors)
        return DescribeFail(error, "the block size must be 1 to 65536 sectors");
    if (level != RAID_LEVEL_0 && (parityOrder < PARITY_LEFT_SYNCHRONOUS || parityOrder > PARITY_RIGHT_ASYNCHRONOUS))
        return DescribeFail(error, "the parity order must be 1 to 4");
    // The upper bound is what the uint8_t field nParityRepeat can hold.
    if (parityRepeat < 1 || parityRepeat > 255) return DescribeFail(error, "the parity repetition must be 1 to 255");

    int missing = 0;
    std::set<int32_t> seen;
    for (const RaidMember& m : members) {
        // Negative numbers skip the duplicate test, since two missing members may carry the same
        // one.
        if (m.nDisk < 0) {
            ++missing;
        } else if (!seen.insert(m.nDisk).second) {
            return DescribeFail(error, "a disk is listed twice");
        }
    }
    if (missing > maxMissing)
        return DescribeFail(error, level == RAID_LEVEL_0 ? "a RAID 0 set cannot rebuild a missing member"
                                                         : "more members are missing than the level can rebuild");

    RaidConfig config;
    config.nLevel = level;
    config.nParityRepeat = static_cast<uint8_t>(parityRepeat);
    config.nMembers = static_cast<int32_t>(n);
    config.nBlockSectors = blockSectors;
    config.llBlockBytes = static_cast<uint64_t>(blockSectors) * 512u;
    config.members = members;
    int32_t missingId = 0;
    for (RaidMember& m : config.members) {
        // Gives each missing member a number of its own: disks 0, -1, 2, -1 become 0, -1, 2, -2,
        // and missingId ends at -2.
        if (m.nDisk < 0) m.nDisk = --missingId;
    }

    set.m_raidConfig = config;
    // Copied after the renumbering, so SetForTrial can find a missing member's start by its number
    // too.
    set.m_enteredRaidMembers = config.members;
    set.m_nRaidMissingId = missingId;
    set.m_parityLayout.clear();
    set.m_nRaid6CycleCells = 0;
    // Converts from the 1..4 numbering to the layout's 0..3.
    set.m_nRaidParityOrder = level == RAID_LEVEL_0 ? 0 : parityOrder - 1;
    set.m_bRaidLdmLayout = 0;
    set.m_nRaidLdmLayoutIndex = 0;
    set.m_llRaidVolumeStart = 0;
    set.m_nRaidDiskSectors = 0;
    set.ldm = LdmState{};
    set.m_raidVolumes.clear();
    // Four members with a repetition of 2 give 2 x 3 x 4 = 24 data blocks.
    if (level == RAID_LEVEL_5)
        set.m_raidConfig.nCycleBlocks = parityRepeat * static_cast<int32_t>(n - 1) * static_cast<int32_t>(n);
    // RAID 0 passes a fixed order because its parityOrder was never checked.
    BuildParityMap(set.m_raidConfig, set.m_parityLayout, level == RAID_LEVEL_0 ? PARITY_LEFT_SYNCHRONOUS : parityOrder,
                   set.m_nRaid6CycleCells);
    return true;
}

}  // namespace morvane
