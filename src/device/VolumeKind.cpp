#include "device/VolumeKind.h"

#include <algorithm>
#include <limits>

#include "formats/BootSector.h"

namespace morvane {

namespace {

constexpr uint64_t kRecordSector = 512;

// count sectors of `scale` record sectors each as a value of T; 0 (unknown)
// when it does not fit.
template <class T>
T InRecordSectors(uint64_t count, uint64_t scale) {
    if (scale != 0 && count > std::numeric_limits<T>::max() / scale) return 0;
    return static_cast<T>(count * scale);
}

void SetName(VolumeKind& k, uint8_t fsCode) {
    k.fsCode = fsCode;
    k.fsName = fsCode == FS_CODE_FAT32   ? "FAT32"
               : fsCode <= FS_CODE_FAT16 ? "FAT"
               : fsCode == FS_CODE_EXFAT ? "exFAT"
               : fsCode == FS_CODE_NTFS  ? "NTFS"
                                         : "RAW";
}

// A FAT boot sector: the classifier took its parameter block, and the
// sector is laid out as one (a jump or 55 AA, a sector size FAT has, a FAT).
bool IsFatBootSector(const BootSectorInfo& boot) {
    return boot.fs == BootFs::Fat && (boot.jump || boot.signature) && fatboot::IsSectorSize(boot.bpb.bytesPerSector) &&
           boot.bpb.fatCount != 0;
}

void FatGeometry(const BootSectorInfo& boot, VolumeKind& k) {
    k.sectorBytes = boot.sectorBytes;
    const FatBootInfo& info = boot.fat;
    const uint64_t scale = boot.sectorBytes / kRecordSector;
    const bool fat32 = info.fatKind == FAT_KIND_FAT32;
    SetName(k, info.fatKind);
    k.totalSectors = InRecordSectors<uint64_t>(boot.bpb.TotalSectors(), scale);
    k.sectorsPerCluster = InRecordSectors<uint8_t>(info.sectorsPerCluster, scale);
    k.sectorsPerFat = InRecordSectors<uint32_t>(info.sectorsPerFat, scale);
    k.reservedSectors = InRecordSectors<uint32_t>(static_cast<uint64_t>(std::max<int32_t>(info.reservedSectors, 0)),
                                                  scale);
    // The root directory's sectors are counted in 512-byte sectors already.
    k.rootDirSectors = fat32 ? 0 : info.rootDirSectors;
    k.rootCluster = fat32 ? info.rootCluster : 0;
}

void ExfatGeometry(const BootSectorInfo& boot, VolumeKind& k) {
    const exfatboot::Boot& b = boot.exfat;
    k.sectorBytes = static_cast<uint32_t>(b.UnitsPerSector() * kRecordSector);
    SetName(k, FS_CODE_EXFAT);
    k.totalSectors = b.VolumeLength512();
    k.sectorsPerFat = InRecordSectors<uint32_t>(b.FatLength512(), 1);
    k.reservedSectors = InRecordSectors<uint32_t>(b.FatOffset512(), 1);
    k.rootCluster = b.rootCluster;
    // Volume length / cluster count overstates the cluster size where the
    // heap does not fill the volume; the boot sector's own shift is exact
    // when it agrees with the heap's place and size.
    uint64_t spc = b.clusterCount != 0 ? b.VolumeLength512() / b.clusterCount : 0;
    if (b.HeapFits()) spc = b.Sectors512PerCluster();
    k.sectorsPerCluster = InRecordSectors<uint8_t>(spc, 1);
}

void NtfsGeometry(const BootSectorInfo& boot, VolumeKind& k) {
    k.sectorBytes = boot.sectorBytes;
    const ntfsboot::Boot& b = boot.ntfs;
    SetName(k, FS_CODE_NTFS);
    k.totalSectors = InRecordSectors<uint64_t>(b.totalSectors, boot.sectorBytes / kRecordSector);
    // Byte 13 in either form; 0 (unknown) when it names no cluster size.
    k.ntfsSectorsPerCluster = static_cast<uint16_t>(b.Sectors512PerCluster());
    k.mftSector = b.MftSector();
    k.mftMirrSector = b.MftMirrSector();
}

// The kind an MBR type byte names: FAT12, FAT16, FAT32 or NTFS (with the
// types Windows gives NTFS in dynamic and fault-tolerant sets); RAW else.
uint8_t KindOfPartitionType(uint8_t type) {
    switch (type) {
    case 0x01: return FS_CODE_FAT12;
    case 0x04:
    case 0x06:
    case 0x0E: return FS_CODE_FAT16;
    case 0x0B:
    case 0x0C: return FS_CODE_FAT32;
    case 0x07:
    case 0x42:
    case 0x86:
    case 0x87: return FS_CODE_NTFS;
    default: return FS_CODE_RAW;
    }
}

}  // namespace

VolumeKind VolumeKindOf(std::span<const uint8_t> bootSector, uint8_t partitionType) {
    const BootSectorInfo boot = ClassifyBootSector(bootSector);
    VolumeKind k;
    k.fromBootSector = true;
    if (boot.fs == BootFs::Ntfs) {
        NtfsGeometry(boot, k);
    } else if (boot.fs == BootFs::Exfat) {
        ExfatGeometry(boot, k);
    } else if (IsFatBootSector(boot)) {
        FatGeometry(boot, k);
    } else {
        k.fromBootSector = false;
        SetName(k, KindOfPartitionType(partitionType));
    }
    return k;
}

void ApplyVolumeKind(VolumeDetail& volume, const VolumeKind& kind) {
    volume.fsCode = kind.fsCode;
    volume.fsName = kind.fsName;
    volume.sectorsPerCluster = kind.sectorsPerCluster;
    volume.sectorsPerFat = kind.sectorsPerFat;
    volume.reservedSectors = kind.reservedSectors;
    volume.rootDirSectors = kind.rootDirSectors;
    volume.rootCluster = kind.rootCluster;
    volume.mftSector = kind.mftSector;
    volume.mftMirrSector = kind.mftMirrSector;
    volume.ntfsSectorsPerCluster = kind.ntfsSectorsPerCluster;
}

}  // namespace morvane
