#pragma once
// The one reader of the FAT boot sector (the BIOS parameter block of FAT12,
// FAT16 and FAT32), for the FAT engine, the drive list, the partition-table
// reader, the lost-volume search, the RAID rating and the scan-information
// stamp. Fields are read through platform/ByteReader.h with these offsets;
// the rules a caller applies to them stay with the caller.
//
// Boot sector (512 bytes, little-endian):
//   0 jump (EB xx 90 or E9 xx xx)   3 OEM id (8)   11 bytes per sector (u16)
//   13 sectors per cluster (u8)   14 reserved sectors (u16)   16 FATs (u8)
//   17 root entries (u16; 0 on FAT32)   19 total sectors (u16; 0: see 32)
//   21 media (u8)   22 sectors per FAT (u16; 0 on FAT32)   28 hidden (u32)
//   32 total sectors (u32)
//   FAT12/16: 38 extended signature (0x28 or 0x29)   39 serial (u32)
//     54 type text ("FAT12   ", "FAT16   ")
//   FAT32: 36 sectors per FAT (u32)   44 root cluster (u32)
//     66 extended signature   67 serial (u32)   82 type text ("FAT32   ")
//   510 55 AA
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/ByteReader.h"

namespace morvane {

namespace fatboot {

inline constexpr size_t kSectorBytes = 512;
inline constexpr size_t kJump = 0;
inline constexpr size_t kOemId = 3;
inline constexpr size_t kBytesPerSector = 11;   // u16
inline constexpr size_t kSectorsPerCluster = 13;  // u8
inline constexpr size_t kReservedSectors = 14;  // u16
inline constexpr size_t kFatCount = 16;         // u8
inline constexpr size_t kRootEntries = 17;      // u16
inline constexpr size_t kTotalSectors16 = 19;   // u16
inline constexpr size_t kMedia = 21;            // u8
inline constexpr size_t kSectorsPerFat16 = 22;  // u16
inline constexpr size_t kHiddenSectors = 28;    // u32
inline constexpr size_t kTotalSectors32 = 32;   // u32
inline constexpr size_t kSectorsPerFat32 = 36;  // u32
inline constexpr size_t kRootCluster32 = 44;    // u32
inline constexpr size_t kBackupBootSector32 = 50;  // u16, FAT32: sector of the backup copy in the reserved area
inline constexpr size_t kExtSignature16 = 38;   // u8
inline constexpr size_t kExtSignature32 = 66;   // u8
inline constexpr size_t kSerialAfterSignature = 1;  // u32, after the extended signature
inline constexpr size_t kTypeText16 = 0x36;     // "FAT12   " / "FAT16   "
inline constexpr size_t kTypeText32 = 0x52;     // "FAT32   "
inline constexpr size_t kSignature = 510;       // 55 AA

// Where FAT32 keeps the backup copy of its boot sector when the field above
// cannot be read (mkfs.fat and Windows both put it there), in the volume's
// own sectors.
inline constexpr uint64_t kFat32BackupBootSector = 6;
// Where a FAT volume's boot sector is looked for, in 512-byte units from
// its start: sector 0, then sector 6 on sectors of 512, 1024, 2048 and 4096
// bytes, where a lost primary's FAT32 backup lies. The copy found at one of
// those is the volume's only where its own fields put it (IsBackupCopyAt).
inline constexpr uint64_t kBootSectorPlaces512[] = {0, 6, 12, 24, 48};

// Root-directory entries per 512-byte sector.
inline constexpr uint32_t kRootEntriesPerSector = 16;
// 512-byte units in the largest sector FAT has (4096 bytes).
inline constexpr uint64_t kMaxUnitsPerSector = 8;
// A volume with fewer data clusters than this is FAT12.
inline constexpr uint64_t kMaxFat12Clusters = 4085;
// A reserved area this large marks a FAT32 boot sector.
inline constexpr int32_t kFat32MinReserved = 32;
// FAT copies a volume may have (mkfs.fat makes 1 to 4; 2 is the usual).
inline constexpr uint8_t kMaxFatCount = 4;
inline constexpr uint8_t kUsualFatCount = 2;

// The longest FAT16 table, in 512-byte units: the entries of the most
// clusters FAT16 has (65,524 and the two reserved ones) in whole sectors of
// sectorBytes, and one cluster of clusterUnits512 more, as formatters pad a
// FAT to a whole cluster (mkfs.fat on 4 KiB sectors with 256 KiB clusters
// makes one of 64 sectors), and never less than 265.
constexpr uint64_t MaxFat16Units(uint64_t sectorBytes, uint64_t clusterUnits512) {
    constexpr uint64_t kEntriesBytes = (65524 + 2) * 2;
    const uint64_t units = (kEntriesBytes + sectorBytes - 1) / sectorBytes * (sectorBytes / kSectorBytes);
    return units + clusterUnits512 > 265 ? units + clusterUnits512 : 265;
}

// Whether byte 16 states a count of FAT copies a volume may have (1 to 4).
constexpr bool StatesFatCount(uint8_t stored) { return stored >= 1 && stored <= kMaxFatCount; }
// The FAT copies byte 16 gives: 1 to 4 as stored; any other value (a
// damaged field: no volume has none) counts as the usual two, which the
// caller confirms by the copies' own starts.
constexpr uint8_t FatCopies(uint8_t stored) { return StatesFatCount(stored) ? stored : kUsualFatCount; }

// The FAT kinds, as the drive records number them.
inline constexpr uint8_t kKindFat12 = 0;
inline constexpr uint8_t kKindFat16 = 1;
inline constexpr uint8_t kKindFat32 = 2;

// The fields of the parameter block, as stored.
struct Bpb {
    uint16_t bytesPerSector = 0;
    uint8_t sectorsPerCluster = 0;
    uint16_t reservedSectors = 0;
    uint8_t fatCount = 0;
    uint16_t rootEntries = 0;
    uint16_t totalSectors16 = 0;
    uint8_t media = 0;
    uint16_t sectorsPerFat16 = 0;
    uint32_t totalSectors32 = 0;
    uint32_t sectorsPerFat32 = 0;
    uint32_t rootCluster32 = 0;
    uint16_t backupBootSector32 = 0;

    // The 16-bit total, else the 32-bit one.
    constexpr uint64_t TotalSectors() const { return totalSectors16 != 0 ? totalSectors16 : totalSectors32; }
    // Where the extended signature (and the serial after it) lies: FAT32
    // keeps it after its longer block, which has no 16-bit FAT size.
    constexpr size_t ExtSignatureAt() const { return sectorsPerFat16 == 0 ? kExtSignature32 : kExtSignature16; }
};

// The block of a boot sector; fields outside the span read as 0.
constexpr Bpb ReadBpb(std::span<const uint8_t> s) {
    Bpb b;
    b.bytesPerSector = bytes::Le16(s, kBytesPerSector);
    b.sectorsPerCluster = bytes::U8(s, kSectorsPerCluster);
    b.reservedSectors = bytes::Le16(s, kReservedSectors);
    b.fatCount = bytes::U8(s, kFatCount);
    b.rootEntries = bytes::Le16(s, kRootEntries);
    b.totalSectors16 = bytes::Le16(s, kTotalSectors16);
    b.media = bytes::U8(s, kMedia);
    b.sectorsPerFat16 = bytes::Le16(s, kSectorsPerFat16);
    b.totalSectors32 = bytes::Le32(s, kTotalSectors32);
    b.sectorsPerFat32 = bytes::Le32(s, kSectorsPerFat32);
    b.rootCluster32 = bytes::Le32(s, kRootCluster32);
    b.backupBootSector32 = bytes::Le16(s, kBackupBootSector32);
    return b;
}

// Bytes per sector a FAT volume may have: 512, 1024, 2048 or 4096.
constexpr bool IsSectorSize(uint64_t bytesPerSector) {
    return bytesPerSector >= 512 && bytesPerSector <= 4096 && (bytesPerSector & (bytesPerSector - 1)) == 0;
}

// The sector size byte 11 states when it is one FAT has, else 512 (a
// damaged field does not move every sector).
constexpr uint64_t StatedSectorBytes(const Bpb& b) { return IsSectorSize(b.bytesPerSector) ? b.bytesPerSector : 512; }
// 512-byte units in one of the volume's sectors (1, 2, 4 or 8): the
// program reads in 512-byte units, the volume counts in its own sectors.
constexpr uint64_t UnitsPerSector(const Bpb& b) { return StatedSectorBytes(b) / kSectorBytes; }

// The root region of rootEntries 32-byte entries in 512-byte units: whole
// sectors of sectorBytes, as the volume lays it out.
constexpr uint64_t RootRegionUnits(uint64_t rootEntries, uint64_t sectorBytes) {
    return (rootEntries * 32 + sectorBytes - 1) / sectorBytes * (sectorBytes / kSectorBytes);
}

// The FAT32 backup boot sector byte 50 names inside the reserved area, in
// 512-byte units from the volume's start (in the sector size byte 11
// states); 0 when it names none there.
constexpr uint64_t NamedBackupBootSector512(const Bpb& b) {
    const uint64_t field = b.backupBootSector32;
    return field != 0 && field < b.reservedSectors ? field * UnitsPerSector(b) : 0;
}
// Where a FAT32 volume's backup boot sector is read: the one byte 50 names,
// else sector 6 of the volume's own sectors, where formatters put it.
constexpr uint64_t BackupBootSector512(const Bpb& b) {
    const uint64_t named = NamedBackupBootSector512(b);
    return named != 0 ? named : kFat32BackupBootSector * UnitsPerSector(b);
}
// Whether the boot sector read at at512 (512-byte units from the volume's
// start) is a FAT32 backup copy that its own fields put there.
constexpr bool IsBackupCopyAt(const Bpb& b, uint64_t at512) {
    return b.sectorsPerFat16 == 0 && at512 != 0 && BackupBootSector512(b) == at512;
}

// The FAT32 FSInfo sector: sector 1 of the volume, its copy 6 sectors on
// (after the backup boot sector); "RRaA" at 0, "rrAa" at 484 and 55 AA at
// 510, in the first 512 bytes of a sector of any size.
inline constexpr uint64_t kFsInfoSector = 1;
constexpr bool IsFsInfoSector(std::span<const uint8_t> s) {
    return bytes::Le32(s, 0) == 0x41615252 && bytes::Le32(s, 484) == 0x61417272 && bytes::U8(s, 510) == 0x55 &&
           bytes::U8(s, 511) == 0xAA;
}

// 55 AA at the end of the first 512 bytes.
constexpr bool HasBootSignature(std::span<const uint8_t> s) {
    return bytes::U8(s, kSignature) == 0x55 && bytes::U8(s, kSignature + 1) == 0xAA;
}

// The words the engine's classification takes sign-extended (as the
// record's widths say): reserved sectors and sectors per FAT.
constexpr int32_t SignedWord(std::span<const uint8_t> s, size_t at) { return bytes::LeS16(s, at); }

}  // namespace fatboot

// ---- The engine's classification of a FAT boot sector ----
// Sectors per cluster, reserved sectors and sectors per FAT count in the
// volume's own sectors (sectorBytes, byte 11); the *512 helpers give them in
// the 512-byte units every reader of the program counts in, and the root
// region is kept in those units already. Every user of a FAT volume's
// geometry takes it in 512-byte units through these.
struct FatBootInfo {
    uint8_t fatKind = 0;  // fatboot::kKindFat12 / 16 / 32 (FAT_KIND_FAT12 ...)
    uint8_t sectorsPerCluster = 0;
    int32_t reservedSectors = 0;
    // The root region in 512-byte units (fatboot::RootRegionUnits of the
    // root entries: entries / 16 on sectors of 512 bytes); 0 for FAT32.
    uint16_t rootDirSectors = 0;
    uint32_t sectorsPerFat = 0;
    uint32_t rootCluster = 0;  // FAT32 only
    uint8_t mediaByte = 0;
    uint32_t endOfChain = 0;  // 0xFF8, 0xFFF8 or 0x0FFFFFF8
    uint8_t fatCount = fatboot::kUsualFatCount;  // FAT copies (fatboot::FatCopies of byte 16)
    uint32_t sectorBytes = 512;                   // fatboot::StatedSectorBytes of byte 11

    constexpr uint64_t Units() const { return sectorBytes / fatboot::kSectorBytes; }
    constexpr uint64_t SectorsPerCluster512() const { return uint64_t{sectorsPerCluster} * Units(); }
    constexpr uint64_t ReservedSectors512() const {
        return static_cast<uint64_t>(reservedSectors < 0 ? 0 : reservedSectors) * Units();
    }
    constexpr uint64_t SectorsPerFat512() const { return uint64_t{sectorsPerFat} * Units(); }
};
// The first sector of the data area (cluster 2) in 512-byte units, counted
// from the boot sector: the reserved sectors, every FAT copy and the
// FAT12/16 root.
constexpr uint64_t FatDataStartSector(const FatBootInfo& info) {
    return info.ReservedSectors512() + uint64_t{info.fatCount} * info.SectorsPerFat512() + info.rootDirSectors;
}
// 1 when sector512 is a plausible FAT boot sector; info filled as far as the
// test went (its counts in the volume's own sectors). A reserved area of 32
// sectors or more makes it FAT32 (which needs a FAT longer than 266 sectors
// of 512 bytes and a root cluster of 2 or more), unless both the 16-bit FAT
// size and the root-entry count are set; otherwise fewer than 4085 data
// clusters make FAT12 (a FAT of 12 such sectors or fewer when the total
// sectors do not tell), and FAT16 needs a FAT no longer than
// fatboot::MaxFat16Units. The
// FAT's length counts in the sector size byte 11 states (StatedSectorBytes).
// The cluster size must pass IsClusterSize.
int ClassifyFatBootSector(FatBootInfo& info, const uint8_t* sector512);

}  // namespace morvane
