#pragma once
// On-disk structures of FAT12/16/32 read by the engine: FAT entries,
// 32-byte directory entries and long-name pieces. Every reader takes a byte
// span and never looks outside it, so the parsers can be fed anything.
//
// Directory entry (32 bytes, little-endian):
//   0  name[8]   8 ext[3]   11 attribute   14 creation time  16 creation date
//   20 first cluster high word  22 write time  24 write date
//   26 first cluster low word   28 size (u32)
// Long-name entry (attribute 0x0F): UTF-16 characters at 1 (5), 14 (6), 28 (2).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "formats/FatDirectory.h"
#include "formats/FatTable.h"
#include "platform/ByteReader.h"

namespace morvane::fat {

inline constexpr uint8_t kFat12 = fatboot::kKindFat12;
inline constexpr uint8_t kFat16 = fatboot::kKindFat16;
inline constexpr uint8_t kFat32 = fatboot::kKindFat32;

inline constexpr uint8_t kAttrLongName = 0x0F;
inline constexpr uint8_t kAttrVolumeLabel = 0x08;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrArchive = 0x20;
inline constexpr uint8_t kDeletedMark = 0xE5;
inline constexpr size_t kDirEntrySize = 32;

// Lowest end-of-chain value and the bad-cluster mark of each FAT type.
uint32_t FatEndOfChain(uint8_t fatType);
uint32_t FatBadCluster(uint8_t fatType);
// FAT entries held by one 512-byte FAT sector: 341 (FAT12), 256, 128.
uint32_t FatEntriesPerSector(uint8_t fatType);
// Where entry n lies in a FAT copy and its decoding: formats/FatTable.h.
using fattable::DecodeFatEntry;
using fattable::DecodeFatEntryAt;
using fattable::FatEntryOffset;

// A FAT copy starts with its media signature: F8 FF FF or F0 FF FF.
bool HasMediaSignature(std::span<const uint8_t> sector);

// First cluster of a short entry (high word at 20, low word at 26).
inline uint32_t EntryFirstCluster(std::span<const uint8_t> e) {
    return (static_cast<uint32_t>(bytes::Le16(e, 20)) << 16) | bytes::Le16(e, 26);
}

// The start of a subdirectory cluster ("." at 0, ".." at 32), and its "."
// entry alone: formats/FatDirectory.h.
using fatdir::IsDirectoryStart;
using fatdir::StartsWithDotEntry;
// A subdirectory's own "." or ".." entry: exactly that name, a blank
// extension and the directory attribute. Other names that start with a dot
// or hold "..", and files named "..", are ordinary (hostile) names. False
// for a span shorter than an entry.
bool IsDotEntry(std::span<const uint8_t> entry);
// An empty file: no long-name piece, label or directory, size 0 and a first
// cluster that names none (0, 1 or an end-of-chain mark). False for a span
// shorter than an entry.
bool IsEmptyFileEntry(std::span<const uint8_t> entry);

// Appends the characters of one long-name entry to name, up to the entry's
// first 0 character. True when that 0 was met: the name ends there, and the
// pieces after it (padding, or whatever a damaged name holds) are not part
// of it. Characters outside the span read as 0.
bool AppendLongNamePiece(std::span<const uint8_t> entry, std::u16string& name);

// The 8.3 name as raw bytes: name up to the first blank, "." and the
// extension when that is not empty, each in lower case when byte 12 says it
// was written so. A deleted entry's first byte becomes 'X'. Bytes outside
// the span read as 0 (which ends the name).
std::string ShortNameBytes(std::span<const uint8_t> entry, bool deleted);

// Extension used by the deleted-file signature check: after the last "." of
// a long name (whole name without one), or the short extension.
std::u16string ExtensionOf(const std::u16string& name);

// Which first-sector signature a deleted file of this extension must show.
// Returns -1 for an extension outside the table.
int DeletedFileSignatureRow(const std::u16string& extension);
// True when the first sector of a candidate cluster shows the row's signature.
bool MatchesDeletedFileSignature(int row, std::span<const uint8_t> sector);

}  // namespace morvane::fat
