#pragma once
// The partition tables of the virtual RAID disk: a GPT behind a protective
// MBR, or an MBR with its chain of extended boot records. The lenient readers
// believe the layout and list every entry; the strict ones serve the layout
// search, where a table that does not look genuine lists nothing or rejects
// the layout.
#include <cstdint>
#include <set>
#include <vector>

#include "raid/RaidSet.h"

namespace morvane {

class VirtualRaidDisk;

// Largest GPT entry array read (entries x entry size); a larger one lists nothing.
inline constexpr uint64_t kMaxGptEntryArrayBytes = 1u << 20;
// Deepest EBR chain followed.
inline constexpr int kMaxEbrDepth = 256;

// The state of one walk; reset (default-constructed) before each.
struct RaidTableWalk {
    uint64_t m_llTableSector = 0;   // the table being read
    bool m_bFirstExtended = true;   // the next extended entry is the primary one
    uint64_t m_llExtendedBase = 0;  // first sector of the primary extended partition
    bool m_bGptSeen = false;        // strict GPT reader: a GPT was listed
    std::set<uint64_t> visited;     // table sectors already walked
    int depth = 0;
};

void ScanPartitionTable(const VirtualRaidDisk& disk, RaidTableWalk& walk, uint64_t tableSector, const uint8_t* table512,
                        std::vector<RaidVolume>& volumes);
// False rejects the layout.
bool ScanPartitionTableStrict(const VirtualRaidDisk& disk, RaidTableWalk& walk, uint64_t tableSector,
                              const uint8_t* table512, std::vector<RaidVolume>& volumes);
// 1 when a GPT was listed, 0 when first512 has no protective (0xEE) entry.
int ListGptVolumes(const VirtualRaidDisk& disk, const uint8_t* first512, std::vector<RaidVolume>& volumes);
// Always 1; sets walk.m_bGptSeen when a GPT was listed.
int ListGptVolumesStrict(const VirtualRaidDisk& disk, const uint8_t* first512, RaidTableWalk& walk,
                         std::vector<RaidVolume>& volumes);

// What every caller does: read sector 0, empty volumes, GPT first and the MBR
// walk only when there is no protective entry. The strict form returns false
// when the layout is rejected.
void ListRaidVolumes(const VirtualRaidDisk& disk, std::vector<RaidVolume>& volumes);
bool ListRaidVolumesStrict(const VirtualRaidDisk& disk, std::vector<RaidVolume>& volumes, bool* gptSeen = nullptr);

}  // namespace morvane
