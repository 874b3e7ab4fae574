#include "raid/RaidPartitions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "platform/ByteReader.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane {

namespace {

// MBR and EBR: four 16-byte entries and the 55 AA signature.
constexpr size_t kRtEntryTable = 446;
constexpr size_t kRtEntrySize = 16;
constexpr size_t kRtEntryType = 4;
constexpr size_t kRtEntryFirst = 8;
constexpr size_t kRtEntryCount = 12;
constexpr size_t kRtSignature = 510;
constexpr uint8_t kRtTypeExtended = 0x05;
constexpr uint8_t kRtTypeExtendedLba = 0x0F;
constexpr uint8_t kRtTypeProtective = 0xEE;

// GPT header and entry fields.
constexpr size_t kRtGptArrayStart = 72;
constexpr size_t kRtGptEntryCount = 80;
constexpr size_t kRtGptEntrySize = 84;
constexpr size_t kRtGptMinEntrySize = 48;
constexpr size_t kRtGptEntryFirst = 32;
constexpr size_t kRtGptEntryLast = 40;

// Boot sector fields used to type a GPT volume.
constexpr size_t kRtBootOem = 3;
constexpr size_t kRtBootReserved = 14;

using RtSector = std::array<uint8_t, 512>;

// One sector of the virtual disk; a sector that cannot be read counts as zeros.
RtSector RtReadSector(const VirtualRaidDisk& disk, uint64_t sector) {
    RtSector s{};
    if (!disk.ReadSectors(sector, s.data(), s.size())) s.fill(0);
    return s;
}

bool RtHasSignature(const uint8_t* sector512) {
    return sector512[kRtSignature] == 0x55 && sector512[kRtSignature + 1] == 0xAA;
}

struct RtEntry {
    uint8_t type = 0;
    uint32_t first = 0;
    uint32_t count = 0;
};

RtEntry RtEntryAt(const uint8_t* table512, int index) {
    const std::span<const uint8_t> t(table512, 512);
    const size_t at = kRtEntryTable + kRtEntrySize * static_cast<size_t>(index);
    return {bytes::U8(t, at + kRtEntryType), bytes::Le32(t, at + kRtEntryFirst), bytes::Le32(t, at + kRtEntryCount)};
}

// The type a GPT volume is given from its boot sector's OEM name.
uint8_t RtGptTypeFromBoot(const RtSector& boot) {
    const uint8_t* oem = boot.data() + kRtBootOem;
    if (std::memcmp(oem, "NTFS", 4) == 0) return 7;
    if (oem[0] == 'M' && oem[1] == 'S') return bytes::Le16(boot, kRtBootReserved) < 32 ? 14 : 11;
    if (std::memcmp(oem, "EXFAT", 5) == 0) return 7;
    return 0;
}

void RtAppendVolume(const VirtualRaidDisk& disk, uint8_t type, uint64_t start, uint64_t count,
                    std::vector<RaidVolume>& volumes) {
    RaidVolume v;
    v.byPartitionType = type;
    v.llStartSector = start;
    v.llSectorCount = count;
    v.bootSector = RtReadSector(disk, start);
    v.nLdmLayout = 0;
    volumes.push_back(v);
}

// The EBR an extended entry of the table at tableSector leads to; false when
// the chain must not be followed (already walked, too deep).
bool RtNextEbr(RaidTableWalk& walk, uint64_t tableSector, const RtEntry& e, uint64_t& ebrSector) {
    if (walk.m_bFirstExtended) {
        walk.m_llExtendedBase = e.first;
        ebrSector = e.first;
        walk.m_bFirstExtended = false;
    } else {
        ebrSector = walk.m_llExtendedBase + e.first;
    }
    if (ebrSector == tableSector || walk.visited.count(ebrSector) != 0) return false;
    return walk.depth < kMaxEbrDepth;
}

// The first sector of the GPT header: the first 0xEE entry of the MBR.
bool RtProtectiveEntry(const uint8_t* first512, uint32_t& headerSector) {
    for (int i = 0; i < 4; ++i) {
        const RtEntry e = RtEntryAt(first512, i);
        if (e.type == kRtTypeProtective) {
            headerSector = e.first;
            return true;
        }
    }
    return false;
}

// Lists the entries of the GPT whose header is at headerSector.
void RtListGpt(const VirtualRaidDisk& disk, uint32_t headerSector, std::vector<RaidVolume>& volumes) {
    const RtSector header = RtReadSector(disk, headerSector);
    const uint64_t arrayStart = bytes::Le64(header, kRtGptArrayStart);
    const uint64_t entryCount = bytes::Le32(header, kRtGptEntryCount);
    const uint64_t entrySize = bytes::Le32(header, kRtGptEntrySize);
    if (entrySize < kRtGptMinEntrySize || entryCount == 0) return;
    const uint64_t arrayBytes = entryCount * entrySize;  // both below 2^32: no overflow
    if (arrayBytes > kMaxGptEntryArrayBytes) return;
    std::vector<uint8_t> entries(static_cast<size_t>(arrayBytes), 0);
    if (!disk.ReadSectors(arrayStart, entries.data(), arrayBytes)) std::fill(entries.begin(), entries.end(), 0);
    const std::span<const uint8_t> all(entries);
    for (uint64_t i = 0; i < entryCount; ++i) {
        const std::span<const uint8_t> entry = all.subspan(static_cast<size_t>(i * entrySize), entrySize);
        const uint64_t first = bytes::Le64(entry, kRtGptEntryFirst);
        const uint64_t last = bytes::Le64(entry, kRtGptEntryLast);
        if (last <= first) continue;
        RaidVolume v;
        v.llStartSector = first;
        v.llSectorCount = last - first + 1;
        const RtSector boot = RtReadSector(disk, first);
        v.bootSector = boot;
        v.byPartitionType = RtGptTypeFromBoot(boot);
        volumes.push_back(v);
    }
}

// Walks the EBR an extended entry of the table at tableSector leads to, with
// walkTable (the lenient or the strict walk); an EBR already walked, too deep
// or unreadable is not followed.
template <class WalkTable>
void RtFollowExtended(const VirtualRaidDisk& disk, RaidTableWalk& walk, uint64_t tableSector, const RtEntry& e,
                      std::vector<RaidVolume>& volumes, WalkTable walkTable) {
    uint64_t ebrSector = 0;
    if (!RtNextEbr(walk, tableSector, e, ebrSector)) return;
    RtSector ebr{};
    if (!disk.ReadSectors(ebrSector, ebr.data(), ebr.size())) return;
    ++walk.depth;
    walkTable(disk, walk, ebrSector, ebr.data(), volumes);
    --walk.depth;
    walk.m_llTableSector = tableSector;
}

bool RtStrictVolumeType(uint8_t type) {
    switch (type) {
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x06:
    case 0x0E:
    case 0x04:
    case 0x42: return true;
    default: return false;
    }
}

}  // namespace

void ScanPartitionTable(const VirtualRaidDisk& disk, RaidTableWalk& walk, uint64_t tableSector, const uint8_t* table512,
                        std::vector<RaidVolume>& volumes) {
    walk.m_llTableSector = tableSector;
    walk.visited.insert(tableSector);
    for (int i = 0; i < 4; ++i) {
        const RtEntry e = RtEntryAt(table512, i);
        if (e.type == 0) continue;
        if (e.type == kRtTypeExtended || e.type == kRtTypeExtendedLba) {
            RtFollowExtended(disk, walk, tableSector, e, volumes, ScanPartitionTable);
            continue;
        }
        RtAppendVolume(disk, e.type, tableSector + e.first, e.count, volumes);
    }
}

bool ScanPartitionTableStrict(const VirtualRaidDisk& disk, RaidTableWalk& walk, uint64_t tableSector,
                              const uint8_t* table512, std::vector<RaidVolume>& volumes) {
    walk.m_llTableSector = tableSector;
    walk.visited.insert(tableSector);
    if (!RtHasSignature(table512)) return true;
    for (int i = 0; i < 4; ++i) {
        const RtEntry e = RtEntryAt(table512, i);
        if (e.type == 0) continue;
        if (e.type == kRtTypeExtended || e.type == kRtTypeExtendedLba) {
            RtFollowExtended(disk, walk, tableSector, e, volumes, ScanPartitionTableStrict);  // its verdict is not used
            continue;
        }
        if (!RtStrictVolumeType(e.type)) return true;
        RtAppendVolume(disk, e.type, tableSector + e.first, e.count, volumes);
        if (!RtHasSignature(volumes.back().bootSector.data())) return false;
    }
    return true;
}

int ListGptVolumes(const VirtualRaidDisk& disk, const uint8_t* first512, std::vector<RaidVolume>& volumes) {
    uint32_t headerSector = 0;
    if (!RtProtectiveEntry(first512, headerSector)) return 0;
    RtListGpt(disk, headerSector, volumes);
    return 1;
}

int ListGptVolumesStrict(const VirtualRaidDisk& disk, const uint8_t* first512, RaidTableWalk& walk,
                         std::vector<RaidVolume>& volumes) {
    uint32_t headerSector = 0;
    if (!RtProtectiveEntry(first512, headerSector)) return 1;
    walk.m_bGptSeen = true;
    RtListGpt(disk, headerSector, volumes);
    return 1;
}

void ListRaidVolumes(const VirtualRaidDisk& disk, std::vector<RaidVolume>& volumes) {
    const RtSector first = RtReadSector(disk, 0);
    volumes.clear();
    RaidTableWalk walk;
    if (ListGptVolumes(disk, first.data(), volumes) == 0) ScanPartitionTable(disk, walk, 0, first.data(), volumes);
}

bool ListRaidVolumesStrict(const VirtualRaidDisk& disk, std::vector<RaidVolume>& volumes, bool* gptSeen) {
    const RtSector first = RtReadSector(disk, 0);
    volumes.clear();
    RaidTableWalk walk;
    ListGptVolumesStrict(disk, first.data(), walk, volumes);
    bool accepted = true;
    if (!walk.m_bGptSeen) accepted = ScanPartitionTableStrict(disk, walk, 0, first.data(), volumes);
    if (gptSeen) *gptSeen = walk.m_bGptSeen;
    return accepted;
}

}  // namespace morvane
