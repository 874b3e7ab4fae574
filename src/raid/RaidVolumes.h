#pragma once
// The volumes of the LDM layouts of a RAID set, listed back to back on the
// virtual disk.
#include <memory>

#include "raid/RaidSet.h"

namespace morvane {

class RaidMembers;

// The partition type of a volume from its boot sector's OEM name (bytes
// 3..10): 7 for "NTFS" and "EXFAT", 11 for names beginning "MS", else 0.
uint8_t PartitionTypeFromOemName(const uint8_t* bootSector512);

// Rebuilds set.m_raidVolumes with one volume per layout of ldm.m_ldmLayouts,
// each starting where the one before ends, its boot sector read through the
// virtual disk of that layout (parity order 0..3, also stored in
// m_nRaidParityOrder, which the virtual disk's volume reads use). A volume
// whose first sector cannot be read is listed with type 0 and a zero boot
// sector. Sets m_bRaidLdmLayout and leaves the set's config, parity cycle,
// m_nRaidLdmLayoutIndex and m_llRaidVolumeStart set for the last layout.
void CheckRaidVolumes(RaidSetState& set, int parityOrder, std::shared_ptr<const RaidMembers> disks);

}  // namespace morvane
