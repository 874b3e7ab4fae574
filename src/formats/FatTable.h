#pragma once
// The one reader of FAT entries (the file allocation table of FAT12, FAT16
// and FAT32), for the FAT engine and the RAID rating. What a value means
// (free, the next cluster, bad, end of chain), which copy is read and how
// much of it stay with the caller.
//
// The table holds one little-endian entry per cluster, from cluster 0 on:
//   FAT12: 12 bits at byte floor(3n/2): the low 12 bits of the u16 there
//          when n is even, its high 12 bits when n is odd (an entry may
//          straddle two sectors)
//   FAT16: u16 at 2n
//   FAT32: u32 at 4n, of which the low 28 bits are the entry
// The FAT type is numbered as the boot-sector reader numbers it
// (fatboot::kKindFat12, kKindFat16, kKindFat32).
// Values: 0 free, 2 up to the data clusters + 1 the next cluster, from the
// bad-cluster mark (FF7, FFF7, 0FFFFFF7) one bad cluster, from the
// end-of-chain mark (FF8, FFF8, 0FFFFFF8) the end of a chain. Entry 0 holds
// the media byte with all other bits set (F8 FF FF ... on a fixed disk),
// entry 1 an end-of-chain mark.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/FatBootSector.h"
#include "platform/ByteReader.h"

namespace morvane::fattable {

// Byte offset of entry n inside the table: floor(3n/2), 2n or 4n.
constexpr uint64_t FatEntryOffset(uint8_t fatType, uint64_t n) {
    switch (fatType) {
    case fatboot::kKindFat12: return (3 * n) / 2;
    case fatboot::kKindFat16: return 2 * n;
    default: return 4 * n;
    }
}

// Bytes an entry's reading takes: 2 (FAT12's byte and a half, read as a
// u16), 2 or 4.
constexpr size_t FatEntryBytes(uint8_t fatType) { return fatType == fatboot::kKindFat32 ? 4 : 2; }

// The first entry whose first byte lies at or after byte `at` of the table.
constexpr uint64_t FirstEntryFrom(uint8_t fatType, uint64_t at) {
    switch (fatType) {
    case fatboot::kKindFat12: return (2 * at + 2) / 3;
    case fatboot::kKindFat16: return (at + 1) / 2;
    default: return (at + 3) / 4;
    }
}

// Lowest end-of-chain value and the bad-cluster mark of each FAT type.
constexpr uint32_t FatEndOfChain(uint8_t fatType) {
    switch (fatType) {
    case fatboot::kKindFat12: return 0xFF8;
    case fatboot::kKindFat16: return 0xFFF8;
    default: return 0x0FFFFFF8;
    }
}
constexpr uint32_t FatBadCluster(uint8_t fatType) { return FatEndOfChain(fatType) - 1; }

// Entry 0 of a fixed disk's table as stored (media byte F8, the other bits
// set; FAT32 leaves the top four bits 0): the u16 or u32 at byte 0.
inline constexpr uint16_t kFixedDiskEntry0Fat16 = 0xFFF8;
inline constexpr uint32_t kFixedDiskEntry0Fat32 = 0x0FFFFFF8;

// FAT entries held by one 512-byte FAT sector: 341 (FAT12), 256, 128.
constexpr uint32_t FatEntriesPerSector(uint8_t fatType) {
    switch (fatType) {
    case fatboot::kKindFat12: return 341;
    case fatboot::kKindFat16: return 256;
    default: return 128;
    }
}

// A FAT copy starts with its media signature: F8 FF FF or F0 FF FF.
constexpr bool HasMediaSignature(std::span<const uint8_t> sector) {
    return sector.size() >= 3 && (sector[0] == 0xF8 || sector[0] == 0xF0) && sector[1] == 0xFF && sector[2] == 0xFF;
}

// A FAT32 copy's first two entries are 32-bit: the media entry 0x0FFFFFF8
// and the end mark 0x?FFFFFFF, whose top bits may clear the two state bits
// (byte 7: 0F, 0B, 07 or 03). FAT16 has FF, 7F, BF or 3F in byte 3, never 0F.
constexpr bool HasFat32Signature(std::span<const uint8_t> sector) {
    return HasMediaSignature(sector) && sector.size() >= 8 && sector[3] == 0x0F && sector[4] == 0xFF &&
           sector[5] == 0xFF && sector[6] == 0xFF && (sector[7] & 0x03) == 0x03;
}

// Decodes entry n whose first byte lies at `at` of bytes, a piece of the
// table that need not start at its first byte (n tells the FAT12 half).
// Reads only the entry's own bytes: false when they are not all inside.
constexpr bool DecodeFatEntryAt(std::span<const uint8_t> bytes, uint64_t at, uint8_t fatType, uint64_t n,
                                uint32_t& value) {
    const size_t width = FatEntryBytes(fatType);
    if (at > bytes.size() || !bytes::Fits(bytes, static_cast<size_t>(at), width)) return false;
    const size_t pos = static_cast<size_t>(at);
    if (fatType == fatboot::kKindFat12) {
        const uint16_t w = bytes::Le16(bytes, pos);
        value = (n & 1) ? (w >> 4) : (w & 0x0FFF);
    } else if (fatType == fatboot::kKindFat16) {
        value = bytes::Le16(bytes, pos);
    } else {
        value = bytes::Le32(bytes, pos) & 0x0FFFFFFF;
    }
    return true;
}

// Decodes entry n of a table that starts at fat[0]. False when the entry's
// bytes are not inside the span.
constexpr bool DecodeFatEntry(std::span<const uint8_t> fat, uint8_t fatType, uint64_t n, uint32_t& value) {
    return DecodeFatEntryAt(fat, FatEntryOffset(fatType, n), fatType, n, value);
}

}  // namespace morvane::fattable
