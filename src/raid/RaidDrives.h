#pragma once
// The virtual RAID disk's entries of the drive list: the size of the virtual
// disk and the detail of a volume found on it.
#include <cstddef>

#include "device/DriveRecords.h"
#include "raid/RaidSet.h"

namespace morvane {

// m_nRaidDiskSectors: the smallest listed size of the present members (of the
// entered members when that is 0) x data blocks per stripe.
void ComputeRaidDiskSectors(RaidSetState& set);

class VirtualRaidDisk;

// The drive list's detail of volume index j of the virtual disk ("Raid-Vol j"):
// place and size, and file system and geometry as VolumeKindOf gives them
// from its boot sector, or from its backup read through disk (when given),
// or its MBR type where they give none; its label as the volume holds it,
// read through disk ("RaidVol" without one).
VolumeDetail RaidVolumeDetail(const RaidVolume& volume, size_t index, const VirtualRaidDisk* disk = nullptr);

}  // namespace morvane
