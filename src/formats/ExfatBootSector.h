#pragma once
// The one reader of the exFAT boot sector, for the exFAT engine, the drive
// list, the lost-volume search, the RAID rating and the scan-information
// stamp. Fields are read through platform/ByteReader.h with these offsets;
// the rules a caller applies to them stay with the caller.
//
// Boot sector (sector 0 of the volume, and its copy at sector 12):
//   0 jump (EB 76 90)   3 OEM id "EXFAT   "   64 partition offset (u64)
//   72 volume length in sectors (u64)   80 FAT offset (u32)   84 FAT length
//   (u32)   88 cluster heap offset (u32)   92 cluster count (u32)
//   96 root directory cluster (u32)   100 serial (u32)   104 revision (u16)
//   106 volume flags (u16)   108 bytes per sector, log2 (u8)   109 sectors
//   per cluster, log2 (u8)   110 FATs (u8)   112 percent in use (u8)
//   510 55 AA
// Boot region: the boot sector, 8 extended boot sectors, the OEM parameters
// and a reserved sector (11 sectors), then a sector of repeated checksums
// over them (volume flags and percent in use left out). The backup region
// follows at sector 12.
// Sectors are the volume's own: 2^byte 108 bytes (512 to 4096). The FAT
// offset and length, the heap offset, the cluster size and the volume
// length all count in them; the program reads volumes in 512-byte units,
// and the *512 helpers of Boot give those fields in such units.
// FAT: entry 0 holds the media mark F8 FF FF FF, entry 1 FF FF FF FF.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/ByteReader.h"

namespace morvane::exfatboot {

inline constexpr size_t kOemId = 3;
inline constexpr char kOemText[] = "EXFAT   ";  // 8 bytes
inline constexpr size_t kVolumeLength = 72;      // u64
inline constexpr size_t kFatOffset = 80;         // u32
inline constexpr size_t kFatLength = 84;         // u32
inline constexpr size_t kHeapOffset = 88;        // u32
inline constexpr size_t kClusterCount = 92;      // u32
inline constexpr size_t kRootCluster = 96;       // u32
inline constexpr size_t kSerial = 100;           // u32
inline constexpr size_t kVolumeFlags = 106;      // u16
inline constexpr size_t kBytesPerSectorShift = 108;      // u8
inline constexpr size_t kSectorsPerClusterShift = 109;  // u8
inline constexpr size_t kPercentInUse = 112;     // u8
// The copy of the boot sector, in sectors from the volume's start.
inline constexpr uint64_t kBackupBootSector = 12;
// Sectors the boot checksum covers; the next one repeats it.
inline constexpr size_t kChecksummedSectors = 11;

// Where a backup boot sector may lie, in 512-byte units from the volume's
// start: sector 12 of sectors of 512, 1024, 2048 or 4096 bytes. The one at a
// place is the volume's when its own sector size puts it there
// (Boot::BackupBootSector512).
inline constexpr uint64_t kBackupBootSectors512[] = {12, 24, 48, 96};
// The largest cluster exFAT has: 32 MiB (sector and cluster shifts add up to 25 at most).
inline constexpr unsigned kMaxClusterBytesShift = 25;
// The sector sizes exFAT has, as byte 108 states them.
inline constexpr uint8_t kMinBytesPerSectorShift = 9;
inline constexpr uint8_t kMaxBytesPerSectorShift = 12;
// The first eight bytes of the FAT: entries 0 and 1.
inline constexpr uint8_t kFatStart[8] = {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The fields of the boot sector, as stored.
struct Boot {
    uint64_t volumeLength = 0;
    uint32_t fatOffset = 0;
    uint32_t fatLength = 0;
    uint32_t heapOffset = 0;
    uint32_t clusterCount = 0;
    uint32_t rootCluster = 0;
    uint32_t serial = 0;
    uint8_t bytesPerSectorShift = 0;
    uint8_t sectorsPerClusterShift = 0;

    // Byte 108 names a sector size exFAT has (512 to 4096).
    constexpr bool SectorSizeStated() const {
        return bytesPerSectorShift >= kMinBytesPerSectorShift && bytesPerSectorShift <= kMaxBytesPerSectorShift;
    }
    // 512-byte units per sector: 1, 2, 4 or 8 as byte 108 states, or 1 when
    // it names no exFAT sector size (a damaged field does not move every
    // structure; a caller confirms the size where the FAT is said to lie).
    constexpr uint64_t UnitsPerSector() const {
        return SectorSizeStated() ? uint64_t{1} << (bytesPerSectorShift - kMinBytesPerSectorShift) : 1;
    }
    // Sectors counted in 512-byte units; saturated at UINT64_MAX.
    constexpr uint64_t ToUnits(uint64_t sectors) const {
        const uint64_t k = UnitsPerSector();
        return sectors > UINT64_MAX / k ? UINT64_MAX : sectors * k;
    }
    constexpr uint64_t VolumeLength512() const { return ToUnits(volumeLength); }
    constexpr uint64_t FatOffset512() const { return ToUnits(fatOffset); }
    constexpr uint64_t FatLength512() const { return ToUnits(fatLength); }
    constexpr uint64_t HeapOffset512() const { return ToUnits(heapOffset); }
    // Where the backup boot region starts, in 512-byte units.
    constexpr uint64_t BackupBootSector512() const { return ToUnits(kBackupBootSector); }
    // 512-byte units per cluster; 0 when the cluster would exceed 32 MiB.
    constexpr uint64_t Sectors512PerCluster() const {
        const unsigned sectorShift = SectorSizeStated() ? bytesPerSectorShift - kMinBytesPerSectorShift : 0;
        const unsigned shift = sectorShift + sectorsPerClusterShift;
        return shift + kMinBytesPerSectorShift <= kMaxClusterBytesShift ? uint64_t{1} << shift : 0;
    }
    // Whether the cluster heap, as the boot sector places and sizes it,
    // holds clusters, starts after the FAT and ends inside the volume.
    constexpr bool HeapFits() const {
        const uint64_t spc = Sectors512PerCluster();
        if (spc == 0 || heapOffset == 0 || fatOffset == 0 || clusterCount == 0) return false;
        const uint64_t heap = HeapOffset512(), volume = VolumeLength512();
        return heap >= FatOffset512() + FatLength512() && heap <= volume &&
               uint64_t{clusterCount} <= (volume - heap) / spc;
    }
};

// Whether the bytes begin as a FAT does: the media mark and the end mark of
// entries 0 and 1.
constexpr bool IsFatStart(std::span<const uint8_t> s) {
    if (s.size() < sizeof kFatStart) return false;
    for (size_t i = 0; i < sizeof kFatStart; ++i)
        if (s[i] != kFatStart[i]) return false;
    return true;
}

// The fields of a boot sector; fields outside the span read as 0.
constexpr Boot ReadBoot(std::span<const uint8_t> s) {
    Boot b;
    b.volumeLength = bytes::Le64(s, kVolumeLength);
    b.fatOffset = bytes::Le32(s, kFatOffset);
    b.fatLength = bytes::Le32(s, kFatLength);
    b.heapOffset = bytes::Le32(s, kHeapOffset);
    b.clusterCount = bytes::Le32(s, kClusterCount);
    b.rootCluster = bytes::Le32(s, kRootCluster);
    b.serial = bytes::Le32(s, kSerial);
    b.bytesPerSectorShift = bytes::U8(s, kBytesPerSectorShift);
    b.sectorsPerClusterShift = bytes::U8(s, kSectorsPerClusterShift);
    return b;
}

// "EXFAT" at the OEM id; `full` compares all eight bytes ("EXFAT   ").
inline bool HasOemId(std::span<const uint8_t> s, bool full = false) {
    const size_t n = full ? 8 : 5;
    return bytes::Fits(s, kOemId, n) && std::memcmp(s.data() + kOemId, kOemText, n) == 0;
}

// One step of the boot checksum (and of the up-case table's): a rotate
// right by one, plus the byte.
constexpr uint32_t ChecksumStep(uint32_t sum, uint8_t byte) { return ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + byte; }

// The checksum of the first kChecksummedSectors sectors of a boot region
// (`region` holds at least that much), leaving out the volume flags and the
// percent in use of the boot sector.
constexpr uint32_t BootChecksum(std::span<const uint8_t> region, size_t sectorBytes) {
    uint32_t sum = 0;
    const size_t summed = kChecksummedSectors * sectorBytes;
    for (size_t i = 0; i < summed && i < region.size(); ++i) {
        if (i == kVolumeFlags || i == kVolumeFlags + 1 || i == kPercentInUse) continue;
        sum = ChecksumStep(sum, region[i]);
    }
    return sum;
}

// Bytes per sector of a boot sector (512 to 4096), or 0 when the shift lies outside that range.
constexpr size_t SectorBytes(const Boot& b) {
    return b.bytesPerSectorShift >= 9 && b.bytesPerSectorShift <= 12 ? size_t{1} << b.bytesPerSectorShift : 0;
}

// Whether a whole boot region (the 11 summed sectors and the checksum sector
// after them) carries its checksum in every 32-bit slot of the checksum
// sector. False when the region is shorter or sectorBytes is not a multiple of 4.
constexpr bool BootRegionChecksumHolds(std::span<const uint8_t> region, size_t sectorBytes) {
    const size_t summed = kChecksummedSectors * sectorBytes;
    if (sectorBytes == 0 || sectorBytes % 4 != 0 || region.size() < summed + sectorBytes) return false;
    const uint32_t sum = BootChecksum(region, sectorBytes);
    for (size_t i = summed; i < summed + sectorBytes; i += 4)
        if (bytes::Le32(region, i) != sum) return false;
    return true;
}

}  // namespace morvane::exfatboot
