#include "raid/RaidDrives.h"

#include <algorithm>
#include <limits>

#include "device/DriveRecords.h"
#include "formats/BootSector.h"

namespace morvane {

namespace {

// Largest sector count kept, so that count x 512 stays a valid byte count.
constexpr uint64_t kRdMaxSectors = std::numeric_limits<uint64_t>::max() / 512;

void RdFatGeometry(const BootSectorInfo& boot, VolumeDetail& v) {
    const FatBootInfo& info = boot.fat;
    const bool fat32 = v.fsCode == FS_CODE_FAT32;
    v.sectorsPerFat = info.sectorsPerFat;
    v.reservedSectors = static_cast<uint32_t>(std::max<int32_t>(info.reservedSectors, 0));
    v.rootDirSectors = fat32 ? 0 : info.rootDirSectors;
    v.sectorsPerCluster = info.sectorsPerCluster;
    v.rootCluster = fat32 ? info.rootCluster : 0;
}

void RdExfatGeometry(const BootSectorInfo& boot, VolumeDetail& v) {
    const exfatboot::Boot& b = boot.exfat;
    // In 512-byte sectors, whatever sector size the volume states.
    v.sectorsPerFat = static_cast<uint32_t>(std::min<uint64_t>(b.FatLength512(), UINT32_MAX));
    v.reservedSectors = static_cast<uint32_t>(std::min<uint64_t>(b.FatOffset512(), UINT32_MAX));
    v.rootDirSectors = 0;
    v.rootCluster = b.rootCluster;
    // Volume length / cluster count overstates the cluster size where the
    // heap does not fill the volume; the boot sector's own shift is exact
    // when it agrees with the heap's place and size.
    uint64_t spc = 0;
    if (b.clusterCount != 0) spc = b.VolumeLength512() / b.clusterCount;
    if (b.HeapFits()) spc = b.Sectors512PerCluster();
    // A count of 0 or a quotient beyond one byte leaves the field 0 (unknown).
    v.sectorsPerCluster = static_cast<uint8_t>(spc <= 255 ? spc : 0);
}

// Byte 13 in either form; 0 (unknown) when it names no cluster size.
void RdNtfsFields(const BootSectorInfo& boot, VolumeDetail& v) {
    v.ntfsSectorsPerCluster = static_cast<uint16_t>(boot.ntfs.Sectors512PerCluster());
    v.mftSector = boot.ntfs.MftSector();
    v.mftMirrSector = boot.ntfs.MftMirrSector();
}

}  // namespace

VolumeDetail RaidVolumeDetail(const RaidVolume& volume, size_t index) {
    VolumeDetail v;
    v.diskByte = DRIVE_BYTE_RAID;
    v.rootPath = "Raid-Vol " + std::to_string(index);
    v.typeText = "FIXED";
    const uint64_t count = std::min(volume.llSectorCount, kRdMaxSectors);
    v.startSector = volume.llStartSector;
    v.sectorCount = count;
    v.endSector = volume.llStartSector + count;
    v.totalBytes = count * 512;
    v.sizeText = FormatSectorSize(count);
    const BootSectorInfo boot = ClassifyBootSector(volume.bootSector);
    const bool exfat = boot.fs == BootFs::Exfat;
    switch (volume.byPartitionType) {
    case 0x01:
        v.fsCode = FS_CODE_FAT12;
        v.fsName = "FAT";
        RdFatGeometry(boot, v);
        break;
    case 0x04:
    case 0x06:
    case 0x0E:
        v.fsCode = FS_CODE_FAT16;
        v.fsName = "FAT";
        RdFatGeometry(boot, v);
        break;
    case 0x0B:
    case 0x0C:
        v.fsCode = FS_CODE_FAT32;
        v.fsName = "FAT32";
        RdFatGeometry(boot, v);
        break;
    case 0x05:
    case 0x07:
    case 0x0F:
    case 0x42:
    case 0x86:
    case 0x87:
        if (exfat) {
            v.fsCode = FS_CODE_EXFAT;
            v.fsName = "exFAT";
            RdExfatGeometry(boot, v);
        } else {
            v.fsCode = FS_CODE_NTFS;
            v.fsName = "NTFS";
            RdNtfsFields(boot, v);
        }
        break;
    default:
        if (exfat) {
            v.fsCode = FS_CODE_EXFAT;
            v.fsName = "exFAT";
            RdExfatGeometry(boot, v);
        } else {
            v.fsCode = FS_CODE_RAW;
            v.fsName = "RAW";
        }
        break;
    }
    v.label = v.fsCode == FS_CODE_RAW ? std::string() : std::string("RaidVol");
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
    default: return;
    }
    if (dataBlocks <= 0) {
        set.m_nRaidDiskSectors = 0;
        return;
    }
    const uint64_t k = static_cast<uint64_t>(dataBlocks);
    set.m_nRaidDiskSectors = smallest > kRdMaxSectors / k ? kRdMaxSectors : smallest * k;
}

}  // namespace morvane
