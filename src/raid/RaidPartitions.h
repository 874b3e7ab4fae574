#pragma once
// The volumes of the virtual RAID disk, from its partition table as the
// platform's reader reads it (a GPT behind a protective MBR, or an MBR with
// its chain of extended boot records), counted in the disk's logical sector
// size (VirtualRaidDisk::SectorSize); volumes are placed in 512-byte sectors. The lenient listing believes the
// layout and lists every entry; the strict one serves the layout search,
// where a table that does not look genuine lists nothing or rejects the
// layout.
#include <vector>

#include "formats/PartitionTable.h"
#include "raid/RaidSet.h"

namespace morvane {

class VirtualRaidDisk;

// Logical volumes listed from one extended partition, at most.
inline constexpr int kMaxEbrDepth = static_cast<int>(kMaxLogicalPartitions);

// Empties volumes and lists every volume of the table: each entry's MBR type
// (0 for GPT entries), its type for the layout search (for GPT entries 7,
// 11, 14 or 0 from its boot sector), start, size and boot sector (zeros when
// it cannot be read). GPT entries of one (logical) sector are not listed.
void ListRaidVolumes(const VirtualRaidDisk& disk, std::vector<RaidVolume>& volumes);

// The strict listing: a GPT lists as above; an MBR lists its volumes of the
// types 7, 11, 12, 6, 14, 4 and 0x42 in table order (logical volumes after
// their extended entry) and stops at the first volume of another type. A
// volume whose boot sector lacks 55 AA rejects the layout (false, the volumes
// before it stay listed); within an extended partition either ends that
// partition's list only. gptSeen tells whether a GPT was listed.
bool ListRaidVolumesStrict(const VirtualRaidDisk& disk, std::vector<RaidVolume>& volumes, bool* gptSeen = nullptr);

}  // namespace morvane
