#pragma once
// The one reader of the NTFS boot sector, for the NTFS engine, the drive
// list, the lost-volume search, the RAID volume nodes and rating, and the
// remote agent's volume nodes. Fields are read through platform/ByteReader.h
// with these offsets; what a caller accepts stays with the caller.
//
// Boot sector (512 bytes, little-endian; a copy lies in the sector just past
// the total sectors, at the volume's end):
//   0 jump (EB 52 90)   3 OEM id "NTFS    "   11 bytes per sector (u16)
//   13 sectors per cluster (u8): 1 to 128 as they are; a value above 0x80 is
//     a negative power of two, 2^(256 - value) sectors (0xF8: 256, ...,
//     0xF4: 4096, the 2 MiB clusters Windows formats)
//   21 media (u8)   40 total sectors (u64)   48 $MFT cluster (u64)
//   56 $MFTMirr cluster (u64)   64 clusters per FILE record (s8)
//   68 clusters per index block (s8); for both, a negative value -n means
//     2^n bytes (0xF6: 1024)   72 serial (u64)   510 55 AA
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/ByteReader.h"

namespace morvane::ntfsboot {

inline constexpr size_t kSectorBytes = 512;
inline constexpr size_t kOemId = 3;
inline constexpr char kOemText[] = "NTFS    ";    // 8 bytes
inline constexpr size_t kBytesPerSector = 11;     // u16
inline constexpr size_t kSectorsPerCluster = 13;  // u8, coded as above
inline constexpr size_t kTotalSectors = 40;       // u64
inline constexpr size_t kMftCluster = 48;         // u64
inline constexpr size_t kMftMirrCluster = 56;     // u64
inline constexpr size_t kClustersPerRecord = 64;  // s8, coded as above
inline constexpr size_t kClustersPerIndex = 68;   // s8, coded as above
inline constexpr size_t kSerial = 72;             // u64
inline constexpr size_t kSignature = 510;         // 55 AA

// The largest cluster NTFS has: 2 MiB. In sectors of 512 bytes that is 2^12
// (byte 13 = 0xF4); no larger count is a cluster size, whatever the sector size.
inline constexpr uint64_t kMaxClusterBytes = uint64_t{1} << 21;
inline constexpr uint32_t kMaxSectorsPerClusterShift = 12;
inline constexpr uint32_t kMaxSectorsPerCluster = uint32_t{1} << kMaxSectorsPerClusterShift;
// The largest shift a record or index size of the negative form may name.
inline constexpr unsigned kMaxUnitShift = 31;

// Sectors per cluster as byte 13 codes them: a power of two from 1 to 128,
// or 2^(256 - code) up to kMaxSectorsPerCluster; 0 for any other code (0, 3,
// 0x81, 0xF0, ...), which names no cluster size.
constexpr uint32_t DecodeSectorsPerCluster(uint8_t code) {
    if (code <= 0x80) return std::has_single_bit(code) ? code : 0;
    const unsigned shift = 256u - code;
    return shift <= kMaxSectorsPerClusterShift ? uint32_t{1} << shift : 0;
}

// Bytes of a FILE record or an index block as bytes 64 and 68 code them:
// clusters when positive, 2^-value bytes when negative; 0 for 0 or for a
// shift beyond kMaxUnitShift.
constexpr uint64_t DecodeUnitBytes(int8_t code, uint64_t clusterBytes) {
    if (code > 0) return static_cast<uint64_t>(code) * clusterBytes;
    if (code < 0 && static_cast<unsigned>(-code) <= kMaxUnitShift) return uint64_t{1} << -code;
    return 0;
}

// The fields of the boot sector, as stored (and byte 13 decoded).
struct Boot {
    uint16_t bytesPerSector = 0;
    uint8_t clusterCode = 0;         // byte 13 as stored
    uint32_t sectorsPerCluster = 0;  // DecodeSectorsPerCluster(clusterCode)
    uint64_t totalSectors = 0;
    uint64_t mftCluster = 0;
    uint64_t mftMirrCluster = 0;
    int8_t recordCode = 0;  // byte 64 as stored
    int8_t indexCode = 0;   // byte 68 as stored
    uint64_t serial = 0;

    // Bytes of a cluster (sectors of the stored sector size); 0 when byte 13
    // names no cluster size.
    constexpr uint64_t ClusterBytes() const { return uint64_t{bytesPerSector} * sectorsPerCluster; }
    constexpr uint64_t RecordBytes() const { return DecodeUnitBytes(recordCode, ClusterBytes()); }
    constexpr uint64_t IndexBytes() const { return DecodeUnitBytes(indexCode, ClusterBytes()); }
    // The sector size as bytes 11-12 state it when NTFS has it (a power of
    // two from 512 to 4096), else 512: a damaged field does not move every
    // cluster, and the 512-byte sector is by far the common one.
    constexpr uint32_t SectorBytes() const {
        const bool stated = bytesPerSector >= 512 && bytesPerSector <= 4096 && std::has_single_bit(bytesPerSector);
        return stated ? bytesPerSector : 512;
    }
    // Sectors of 512 bytes per cluster, the unit volumes are read in whatever
    // sector size they state; 0 when byte 13 names no cluster size or the
    // cluster is larger than NTFS has.
    constexpr uint32_t Sectors512PerCluster() const {
        const uint64_t bytes = uint64_t{SectorBytes()} * sectorsPerCluster;
        return bytes <= kMaxClusterBytes ? static_cast<uint32_t>(bytes / kSectorBytes) : 0;
    }
    // The first sector (of 512 bytes, from the volume's start) of a cluster;
    // 0 when the cluster size is none NTFS has or the product does not fit
    // 64 bits.
    constexpr uint64_t SectorOfCluster(uint64_t cluster) const {
        const uint64_t spc = Sectors512PerCluster();
        if (spc == 0 || cluster > UINT64_MAX / spc) return 0;
        return cluster * spc;
    }
    constexpr uint64_t MftSector() const { return SectorOfCluster(mftCluster); }
    constexpr uint64_t MftMirrSector() const { return SectorOfCluster(mftMirrCluster); }
};

// The fields of a boot sector; fields outside the span read as 0.
constexpr Boot ReadBoot(std::span<const uint8_t> s) {
    Boot b;
    b.bytesPerSector = bytes::Le16(s, kBytesPerSector);
    b.clusterCode = bytes::U8(s, kSectorsPerCluster);
    b.sectorsPerCluster = DecodeSectorsPerCluster(b.clusterCode);
    b.totalSectors = bytes::Le64(s, kTotalSectors);
    b.mftCluster = bytes::Le64(s, kMftCluster);
    b.mftMirrCluster = bytes::Le64(s, kMftMirrCluster);
    b.recordCode = static_cast<int8_t>(bytes::U8(s, kClustersPerRecord));
    b.indexCode = static_cast<int8_t>(bytes::U8(s, kClustersPerIndex));
    b.serial = bytes::Le64(s, kSerial);
    return b;
}

// "NTFS" at the OEM id; `full` compares all eight bytes ("NTFS    ").
inline bool HasOemId(std::span<const uint8_t> s, bool full = false) {
    const size_t n = full ? 8 : 4;
    return bytes::Fits(s, kOemId, n) && std::memcmp(s.data() + kOemId, kOemText, n) == 0;
}

// 55 AA at the end of the first 512 bytes.
constexpr bool HasSignature(std::span<const uint8_t> s) {
    return bytes::U8(s, kSignature) == 0x55 && bytes::U8(s, kSignature + 1) == 0xAA;
}

}  // namespace morvane::ntfsboot
