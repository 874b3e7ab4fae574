#pragma once
// What the FAT engine reads of FAT12/16/32 beyond the shared readers: the
// FAT table (formats/FatTable.h), the directory entry and its long-name
// pieces (formats/FatDirectory.h, with the layout), and the engine's own
// name building and deleted-file signatures. Every reader takes a byte span
// and never looks outside it, so the parsers can be fed anything.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "formats/ClusterSize.h"
#include "formats/FatDirectory.h"
#include "formats/FatTable.h"
#include "platform/ByteReader.h"

namespace morvane::fat {

inline constexpr uint8_t kFat12 = fatboot::kKindFat12;
inline constexpr uint8_t kFat16 = fatboot::kKindFat16;
inline constexpr uint8_t kFat32 = fatboot::kKindFat32;
// The largest cluster in the engine's 512-byte units: 128 sectors of 4096
// bytes.
inline constexpr uint64_t kMaxClusterUnits = kMaxSectorsPerCluster * fatboot::kMaxUnitsPerSector;

// The directory entry: formats/FatDirectory.h.
using fatdir::kAttrArchive;
using fatdir::kAttrDirectory;
using fatdir::kAttrLongName;
using fatdir::kAttrVolumeLabel;
using fatdir::kDeletedMark;
inline constexpr size_t kDirEntrySize = fatdir::kEntrySize;

// The FAT table: marks, entries per sector, the media signature, where entry
// n lies and its decoding: formats/FatTable.h.
using fattable::DecodeFatEntry;
using fattable::DecodeFatEntryAt;
using fattable::FatBadCluster;
using fattable::FatEndOfChain;
using fattable::FatEntriesPerSector;
using fattable::FatEntryOffset;
using fattable::HasMediaSignature;

// First cluster of a short entry (high word at 20, low word at 26).
constexpr uint32_t EntryFirstCluster(std::span<const uint8_t> e) { return fatdir::FirstCluster(e); }

// The start of a subdirectory cluster ("." at 0, ".." at 32), its "." entry
// alone, and a subdirectory's own "." or ".." entry: formats/FatDirectory.h.
using fatdir::IsDirectoryStart;
using fatdir::IsDotEntry;
using fatdir::StartsWithDotEntry;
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
