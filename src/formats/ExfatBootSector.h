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
// over them (volume flags and percent in use left out).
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
};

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
