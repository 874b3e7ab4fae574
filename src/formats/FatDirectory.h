#pragma once
// The one reader of FAT directory entries (FAT12, FAT16 and FAT32), for the
// FAT engine, the lost-volume search and the RAID rating. Fields are read
// through platform/ByteReader.h, so a field outside the span reads as 0;
// which entries a caller takes (deleted ones, labels, long-name pieces)
// stays with the caller.
//
// Directory entry (32 bytes, little-endian):
//   0 name[8]   8 extension[3] (both padded with blanks)   11 attribute
//   12 case flags (0x08 base name, 0x10 extension written in lower case)
//   14 creation time   16 creation date   20 first cluster, high word
//   (FAT32; FAT12/16 keep 0 or other data there)   22 write time
//   24 write date   26 first cluster, low word   28 size (u32)
// Byte 0: 0x00 ends the directory, 0xE5 marks a deleted entry, 0x05 stands
// for a name whose first byte is 0xE5.
// Long-name entry (attribute 0x0F): UTF-16 characters at 1 (5), 14 (6) and
// 28 (2); byte 13 the checksum of the short name it belongs to.
//
// The first cluster of every subdirectory opens with two entries: its "."
// entry (naming the cluster itself) at byte 0 and its ".." entry (naming
// the parent directory) at byte 32.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/ByteReader.h"

namespace morvane::fatdir {

inline constexpr size_t kEntrySize = 32;
inline constexpr size_t kName = 0;       // 8 bytes
inline constexpr size_t kExtension = 8;  // 3 bytes
inline constexpr size_t kShortNameBytes = 11;
inline constexpr size_t kAttribute = 11;    // u8
inline constexpr size_t kCaseFlags = 12;    // u8
inline constexpr size_t kCreateTime = 14;   // u16
inline constexpr size_t kCreateDate = 16;   // u16
inline constexpr size_t kClusterHigh = 20;  // u16
inline constexpr size_t kWriteTime = 22;    // u16
inline constexpr size_t kWriteDate = 24;    // u16
inline constexpr size_t kClusterLow = 26;   // u16
inline constexpr size_t kFileSize = 28;     // u32

// Attribute bits; all four low bits set mark a long-name piece.
inline constexpr uint8_t kAttrVolumeLabel = 0x08;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrArchive = 0x20;
inline constexpr uint8_t kAttrLongName = 0x0F;

// First byte of the name.
inline constexpr uint8_t kEndMark = 0x00;
inline constexpr uint8_t kDeletedMark = 0xE5;

inline constexpr std::string_view kDotName = ".       ";     // 8 bytes
inline constexpr std::string_view kDotDotName = "..      ";  // 8 bytes
inline constexpr std::string_view kDotShortName = ".          ";     // 11 bytes
inline constexpr std::string_view kDotDotShortName = "..         ";  // 11 bytes
inline constexpr size_t kDotDotEntry = kEntrySize;

// The attribute byte (0 for a span shorter than 12 bytes).
constexpr uint8_t Attribute(std::span<const uint8_t> entry) { return bytes::U8(entry, kAttribute); }
// The size in bytes.
constexpr uint32_t FileSize(std::span<const uint8_t> entry) { return bytes::Le32(entry, kFileSize); }
// The DOS time and date words of the last write and of the creation.
constexpr uint16_t WriteTime(std::span<const uint8_t> entry) { return bytes::Le16(entry, kWriteTime); }
constexpr uint16_t WriteDate(std::span<const uint8_t> entry) { return bytes::Le16(entry, kWriteDate); }
constexpr uint16_t CreateTime(std::span<const uint8_t> entry) { return bytes::Le16(entry, kCreateTime); }
constexpr uint16_t CreateDate(std::span<const uint8_t> entry) { return bytes::Le16(entry, kCreateDate); }

// Byte 13 of a long-name entry: the checksum of its short entry's 11 name
// bytes (ShortNameChecksum).
inline constexpr size_t kLongNameChecksum = 13;

// The checksum a long name carries of its short entry's 11 name bytes: each
// byte added to the sum rotated right by one bit. 0 for a span shorter than
// an entry.
constexpr uint8_t ShortNameChecksum(std::span<const uint8_t> entry) {
    if (entry.size() < kEntrySize) return 0;
    uint8_t sum = 0;
    for (size_t i = 0; i < kShortNameBytes; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + entry[i]);
    return sum;
}

// The first cluster of a FAT32 entry: high word at 20, low word at 26.
constexpr uint32_t FirstCluster(std::span<const uint8_t> entry) {
    return (static_cast<uint32_t>(bytes::Le16(entry, kClusterHigh)) << 16) | bytes::Le16(entry, kClusterLow);
}
// The first cluster of a FAT12/16 entry: the low word alone.
constexpr uint32_t FirstClusterLow(std::span<const uint8_t> entry) { return bytes::Le16(entry, kClusterLow); }

// The directory bit set on an entry that is not a long-name piece. False for
// a span shorter than an entry.
constexpr bool IsDirectoryAttribute(std::span<const uint8_t> entry) {
    if (entry.size() < kEntrySize) return false;
    const uint8_t attr = entry[kAttribute];
    return attr != kAttrLongName && (attr & kAttrDirectory) != 0;
}

// The 11 name bytes are exactly `name`. False for a span shorter than an entry.
constexpr bool ShortNameIs(std::span<const uint8_t> entry, std::string_view name) {
    return entry.size() >= kEntrySize && name.size() == kShortNameBytes &&
           std::equal(name.begin(), name.end(), entry.begin());
}

// A subdirectory's own "." or ".." entry: exactly that name, a blank
// extension and the directory attribute. Other names that start with a dot
// or hold "..", and files named "..", are ordinary (hostile) names. False
// for a span shorter than an entry.
constexpr bool IsDotEntry(std::span<const uint8_t> entry) {
    return IsDirectoryAttribute(entry) && (ShortNameIs(entry, kDotShortName) || ShortNameIs(entry, kDotDotShortName));
}

// The "." entry's name at byte 0 (its first 8 bytes). False for a span
// shorter than 8 bytes.
constexpr bool StartsWithDotEntry(std::span<const uint8_t> cluster) {
    return cluster.size() >= kDotName.size() && std::equal(kDotName.begin(), kDotName.end(), cluster.begin());
}

// The "." entry's name at byte 0 and the ".." entry's at byte 32 (the first
// 8 name bytes of each): the start of a subdirectory cluster. The extension,
// the attribute and the clusters named stay with the caller. False for a
// span shorter than 64 bytes.
constexpr bool IsDirectoryStart(std::span<const uint8_t> cluster) {
    return cluster.size() >= 2 * kDotDotEntry && StartsWithDotEntry(cluster) &&
           std::equal(kDotDotName.begin(), kDotDotName.end(), cluster.begin() + kDotDotEntry);
}

// The first entry's name and the second's each begin with ".", whatever
// follows. False for a span shorter than 33 bytes.
constexpr bool NamesBeginWithDots(std::span<const uint8_t> cluster) {
    return cluster.size() > kDotDotEntry && cluster[0] == '.' && cluster[kDotDotEntry] == '.';
}

// The loosest form of that test: the first entry's name begins with "." and
// the second's with "..", whatever follows. False for a span shorter than 34
// bytes.
constexpr bool OpensWithDots(std::span<const uint8_t> cluster) {
    return cluster.size() >= kDotDotEntry + 2 && cluster[0] == '.' && cluster[kDotDotEntry] == '.' &&
           cluster[kDotDotEntry + 1] == '.';
}

}  // namespace morvane::fatdir
