/*
 * Turns the layout of a RAID set into drive-list figures, in two independent steps. One derives
 * the virtual disk's sector count from the member sizes and the RAID level and stores it in the
 * set. The other fills a detail record for one volume, reading through the virtual disk when there
 * is one. Both cap sector counts at the same limit.
 */
#include "raid/RaidDrives.h"

#include <algorithm>
#include <limits>

#include "device/DriveRecords.h"
#include "device/VolumeKind.h"
#include "device/VolumeLabel.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane {

namespace {

// Largest sector count kept, so that count x 512 stays a valid byte count.
constexpr uint64_t kRdMaxSectors = std::numeric_limits<uint64_t>::max() / 512;

}  // namespace

VolumeDetail RaidVolumeDetail(const RaidVolume& volume, size_t index, const VirtualRaidDisk* disk) {
    VolumeDetail v;
    v.diskByte = DRIVE_BYTE_RAID;
    v.rootPath = "Raid-Vol " + std::to_string(index);
    v.typeText = "FIXED";
    const uint64_t count = std::min(volume.llSectorCount, kRdMaxSectors);
    v.startSector = volume.llStartSector;
    v.sectorCount = count;
    // The end is exclusive: start 2048 with 1000 sectors gives 3048.
    v.endSector = volume.llStartSector + count;
    v.totalBytes = count * 512;
    v.sizeText = FormatSectorSize(count);
    // Stays empty without a disk. Otherwise it takes sectors relative to the volume's start, and
    // it refers to volume and disk, so it must not outlive them.
    VolumeSectorReader read;
    if (disk)
        read = [disk, &volume](uint64_t sector, std::span<uint8_t> into) {
            return sector <= kRdMaxSectors - volume.llStartSector &&
                   disk->ReadSectors(volume.llStartSector + sector, into.data(), into.size(), RaidReadKind::Ordinary);
        };
    ApplyVolumeKind(v, VolumeKindOf(volume.bootSector, volume.mbrType, read, count));
    // The label the volume holds; "RaidVol" for one that holds none.
    if (v.fsCode != FS_CODE_RAW) {
        v.label = ReadVolumeLabel(v.fsCode, volume.bootSector, read, count);
        if (v.label.empty()) v.label = "RaidVol";
    }
    return v;
}

void ComputeRaidDiskSectors(RaidSetState& set) {
    const RaidConfig& config = set.m_raidConfig;
    const size_t n = static_cast<size_t>(std::max<int32_t>(config.nMembers, 0));
    // The smallest listed size among the first n members with a disk.
    auto smallestOf = [n](const std::vector<RaidMember>& members) -> uint64_t {
        bool any = false;
        uint64_t smallest = 0;
        for (size_t i = 0; i < std::min(n, members.size()); ++i) {
            if (members[i].nDisk < 0) continue;
            // A present member without a positive size counts as 0 and pulls the minimum to 0,
            // which triggers the fallback to the entered members.
            const uint64_t sectors = members[i].llSectors > 0 ? static_cast<uint64_t>(members[i].llSectors) : 0;
            if (!any || sectors < smallest) smallest = sectors;
            any = true;
        }
        return smallest;
    };
    uint64_t smallest = smallestOf(config.members);
    if (smallest == 0) smallest = smallestOf(set.m_enteredRaidMembers);
    int64_t dataBlocks = 0;
    switch (config.nLevel) {
    case RAID_LEVEL_0: dataBlocks = static_cast<int64_t>(n); break;
    case RAID_LEVEL_5: dataBlocks = static_cast<int64_t>(n) - 1; break;
    case RAID_LEVEL_6: dataBlocks = static_cast<int64_t>(n) - 2; break;
    // Other levels leave the stored size as it was.
    default: return;
    }
    if (dataBlocks <= 0) {
        set.m_nRaidDiskSectors = 0;
        return;
    }
    const uint64_t k = static_cast<uint64_t>(dataBlocks);
    // Dividing first avoids overflow in the product. Four RAID 5 members, the smallest of 1000
    // sectors, give 3 x 1000 = 3000.
    set.m_nRaidDiskSectors = smallest > kRdMaxSectors / k ? kRdMaxSectors : smallest * k;
}

}  // namespace morvane
