#pragma once
// The layout of the GUID partition table, for the partition-table reader
// and the LDM reader of dynamic RAID members. Fields are read through
// platform/ByteReader.h with these offsets.
//
// Header (at LBA 1, its backup at the disk's last LBA):
//   0 "EFI PART"   8 revision (u32)   12 header size (u32, at least 92)
//   16 header CRC-32 (u32, over the header size with this field 0)
//   24 this LBA   32 the other header's LBA   40 first usable LBA
//   48 last usable LBA (u64 each)   56 disk GUID (16)
//   72 entry array LBA (u64)   80 entries (u32)   84 entry size (u32, a
//   multiple of 8, at least 128)   88 entry array CRC-32 (u32)
// Entry: 0 type GUID (16; all zero: unused)   16 partition GUID (16)
//   32 first LBA   40 last LBA (inclusive)   48 attributes (u64 each)
//   56 name (36 UTF-16LE units, 0-padded)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/ByteReader.h"

namespace morvane::gpt {

inline constexpr char kSignatureText[] = "EFI PART";  // 8 bytes
inline constexpr size_t kHdrSignature = 0;
inline constexpr size_t kHdrSize = 12;          // u32
inline constexpr size_t kHdrCrc = 16;           // u32
inline constexpr size_t kHdrMyLba = 24;         // u64
inline constexpr size_t kHdrEntriesLba = 72;    // u64
inline constexpr size_t kHdrEntryCount = 80;    // u32
inline constexpr size_t kHdrEntrySize = 84;     // u32
inline constexpr size_t kHdrEntriesCrc = 88;    // u32
inline constexpr size_t kHdrMinSize = 92;

inline constexpr size_t kEntryTypeGuid = 0;
inline constexpr size_t kEntryPartGuid = 16;
inline constexpr size_t kEntryFirstLba = 32;  // u64
inline constexpr size_t kEntryLastLba = 40;   // u64
inline constexpr size_t kEntryName = 56;
inline constexpr size_t kEntryNameUnits = 36;
inline constexpr size_t kGuidBytes = 16;
inline constexpr size_t kMinEntrySize = 128;

inline bool HasSignature(std::span<const uint8_t> header) {
    return bytes::Fits(header, kHdrSignature, 8) && std::memcmp(header.data() + kHdrSignature, kSignatureText, 8) == 0;
}

// Units of an entry's name before its first 0 unit.
inline size_t EntryNameUnits(std::span<const uint8_t> entry) {
    size_t n = 0;
    while (n < kEntryNameUnits && bytes::Le16(entry, kEntryName + 2 * n) != 0) ++n;
    return n;
}

}  // namespace morvane::gpt
