#include "raid/RaidPartitions.h"

#include <array>
#include <limits>

#include "formats/BootSector.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane {

namespace {

constexpr uint64_t kRtSectorBytes = 512;
constexpr size_t kRtSignature = 510;
constexpr uint64_t kRtMaxTableSector = 65536;  // the largest sector size a table is read in

using RtSector = std::array<uint8_t, kRtSectorBytes>;

// One sector of the virtual disk; a sector that cannot be read counts as zeros.
RtSector RtReadSector(const VirtualRaidDisk& disk, uint64_t sector) {
    RtSector s{};
    if (!disk.ReadSectors(sector, s.data(), s.size())) s.fill(0);
    return s;
}

bool RtHasSignature(const RtSector& sector) {
    return sector[kRtSignature] == 0x55 && sector[kRtSignature + 1] == 0xAA;
}

// The type a GPT volume is given from its boot sector's OEM name: 7 for
// NTFS and exFAT, for an "MS" name 11 (FAT32: 32 reserved sectors or more)
// or 14, else 0.
uint8_t RtGptTypeFromBoot(const RtSector& sector) {
    const BootSectorInfo boot = ClassifyBootSector(sector);
    if (boot.fs == BootFs::Ntfs || boot.fs == BootFs::Exfat) return 7;
    if (boot.msOemId) return boot.bpb.reservedSectors < fatboot::kFat32MinReserved ? 14 : 11;
    return 0;
}

// The partition table of the virtual disk, read by the platform's reader
// through the disk's ordinary reads, counted in the disk's logical sector
// size. Entries are taken as the table gives them: the disk's size is only
// derived from the members' listed sizes, and a read past what the members
// hold fails (or is rebuilt) on its own.
PartitionTable RtReadTable(const VirtualRaidDisk& disk) {
    const PartitionReadFn read = [&disk](uint64_t offset, void* buffer, size_t len) {
        return offset % kRtSectorBytes == 0 && disk.ReadSectors(offset / kRtSectorBytes, buffer, len);
    };
    constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max() / kRtMaxTableSector * kRtMaxTableSector;
    return ReadPartitionTable(read, kUnbounded, disk.SectorSize());
}

RaidVolume RtVolume(const VirtualRaidDisk& disk, const PartitionTableEntry& e, bool gpt) {
    RaidVolume v;
    v.llStartSector = e.startBytes / kRtSectorBytes;
    v.llSectorCount = e.sizeBytes / kRtSectorBytes;
    const RtSector boot = RtReadSector(disk, v.llStartSector);
    v.bootSector = boot;
    v.mbrType = gpt ? 0 : e.mbrType;
    v.byPartitionType = gpt ? RtGptTypeFromBoot(boot) : e.mbrType;
    v.nLdmLayout = 0;
    return v;
}

// A GPT entry of one sector holds no volume.
bool RtListedGptEntry(const PartitionTableEntry& e, uint32_t sectorBytes) { return e.sizeBytes > sectorBytes; }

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

void ListRaidVolumes(const VirtualRaidDisk& disk, std::vector<RaidVolume>& volumes) {
    volumes.clear();
    const PartitionTable table = RtReadTable(disk);
    const bool gpt = table.type == "gpt";
    for (const PartitionTableEntry& e : table.entries) {
        if (e.isExtended || (gpt && !RtListedGptEntry(e, disk.SectorSize()))) continue;
        volumes.push_back(RtVolume(disk, e, gpt));
    }
}

bool ListRaidVolumesStrict(const VirtualRaidDisk& disk, std::vector<RaidVolume>& volumes, bool* gptSeen) {
    volumes.clear();
    const PartitionTable table = RtReadTable(disk);
    const bool gpt = table.type == "gpt";
    if (gptSeen) *gptSeen = gpt;
    if (gpt) {
        for (const PartitionTableEntry& e : table.entries)
            if (RtListedGptEntry(e, disk.SectorSize())) volumes.push_back(RtVolume(disk, e, true));
        return true;
    }
    bool logicalsEnded = false;
    for (const PartitionTableEntry& e : table.entries) {
        if (e.isExtended) continue;
        if (e.isLogical) {
            // Within the extended partition a doubtful volume ends its list
            // only; the verdict stays with the primary entries.
            if (logicalsEnded) continue;
            if (!RtStrictVolumeType(e.mbrType)) {
                logicalsEnded = true;
                continue;
            }
            volumes.push_back(RtVolume(disk, e, false));
            if (!RtHasSignature(volumes.back().bootSector)) logicalsEnded = true;
            continue;
        }
        if (!RtStrictVolumeType(e.mbrType)) return true;
        volumes.push_back(RtVolume(disk, e, false));
        if (!RtHasSignature(volumes.back().bootSector)) return false;
    }
    return true;
}

}  // namespace morvane
