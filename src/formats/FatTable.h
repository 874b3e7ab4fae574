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

// Decodes entry n whose first byte lies at `at` of bytes, a piece of the
// table that need not start at its first byte (n tells the FAT12 half).
// Reads only the entry's own bytes: false when they are not all inside.
constexpr bool DecodeFatEntryAt(std::span<const uint8_t> bytes, uint64_t at, uint8_t fatType, uint64_t n,
                                uint32_t& value) {
    const size_t width = fatType == fatboot::kKindFat32 ? 4 : 2;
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
