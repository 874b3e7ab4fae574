#pragma once
// On-disk structures of NTFS that the engine reads: the boot sector, FILE
// records and their attributes, $STANDARD_INFORMATION and $FILE_NAME values,
// index entries and INDX blocks, attribute lists, mapping pairs and the
// $LogFile pages and records. All fields are little-endian and read through
// platform/ByteReader.h with these offsets; nothing here reads by itself.
// The fix-up, the attribute and attribute-list walks and the run list are
// the shared readers of formats/.
//
// Boot sector: formats/NtfsBootSector.h (byte 13 coded, in either form).
// FILE record header: formats/NtfsFileRecord.h.
// Attribute header: formats/NtfsAttributes.h.
// $STANDARD_INFORMATION value: 0 created   8 modified   16 record changed
//   24 accessed (FILETIMEs)   32 file attributes (u32)
// $FILE_NAME value (also the key of a directory index entry):
//   formats/NtfsFileName.h.
// Index entries, the index root and INDX blocks: formats/NtfsIndex.h.
// Attribute list entries: formats/NtfsAttributeList.h.
// Mapping pairs: formats/NtfsRunList.h.
// $LogFile: 4096-byte pages. A restart page "RSTR" names the log page size
//   (u32 at 20). A record page "RCRD": 8 last LSN (u64), 24 next record
//   offset (u16), 40 update sequence array. A log record: 0 LSN (u64),
//   24 client data length (u32), 48-byte header; client data: 48 redo
//   operation, 50 undo operation, 52 redo offset, 54 redo length, 56 undo
//   offset, 58 undo length (u16, offsets relative to 48), 64 record offset,
//   66 attribute offset, 68 cluster block offset (u16), 72 target VCN,
//   80 first LCN (u64).
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/NtfsAttributeList.h"
#include "formats/NtfsAttributes.h"
#include "formats/NtfsBootSector.h"
#include "formats/NtfsFileName.h"
#include "formats/NtfsFileRecord.h"
#include "formats/NtfsFixup.h"
#include "formats/NtfsIndex.h"
#include "formats/NtfsRunList.h"
#include "platform/ByteReader.h"

namespace morvane::ntfs {

// ---- Signatures (four bytes each, compared with kMagicBytes) ----
// "FILE": formats/NtfsFileRecord.h; "INDX": formats/NtfsIndex.h.
inline constexpr char kLogRecordPageMagic[] = "RCRD";
inline constexpr char kLogRestartPageMagic[] = "RSTR";

inline constexpr size_t kSectorBytes = 512;
// Offset of the last word of a 512-byte sector (the update sequence slot).
inline constexpr size_t kSectorEndWord = 510;

// ---- Boot sector: formats/NtfsBootSector.h ----

// ---- FILE record header: formats/NtfsFileRecord.h ----

// ---- Attribute types: formats/NtfsAttributes.h ----
// The attribute list walk compares only the low byte of a type; this is the end marker's.
inline constexpr uint8_t kAttrEndByte = static_cast<uint8_t>(kAttrEnd);

// ---- Attribute header: formats/NtfsAttributes.h ----

// ---- $STANDARD_INFORMATION value ----
inline constexpr size_t kSiCreated = 0;
inline constexpr size_t kSiModified = 8;
inline constexpr size_t kSiFileAttributes = 32;  // u32

// File attribute bits (of $STANDARD_INFORMATION and $FILE_NAME).
inline constexpr uint32_t kFileAttrCompressed = 0x00000800;
inline constexpr uint32_t kFileAttrEncrypted = 0x00004000;
inline constexpr uint32_t kFileAttrDirectory = 0x10000000;  // has a $I30 index

// ---- $FILE_NAME value: formats/NtfsFileName.h ----

// ---- Index entries and blocks: formats/NtfsIndex.h ----

// ---- Mapping pairs (formats/NtfsRunList.h) ----
// The engine's run table holds fields of up to 4 bytes, and sparse runs.
inline constexpr RunListRules kEngineRunRules{1, 4, 0, 4};

// ---- $LogFile ----
inline constexpr size_t kRstrLogPageSize = 20;  // u32
inline constexpr size_t kRcrdLastLsn = 8;       // u64
inline constexpr size_t kRcrdNextRecord = 24;   // u16
inline constexpr size_t kRcrdUsaEntries = 42;   // first entry of the update sequence array
// Log record header.
inline constexpr size_t kLrLsn = 0;            // u64
inline constexpr size_t kLrClientLength = 24;  // u32
// Client data of a log record (offsets from the record's start).
inline constexpr size_t kLrRedoOp = 48;
inline constexpr size_t kLrUndoOp = 50;
inline constexpr size_t kLrRedoOffset = 52;
inline constexpr size_t kLrRedoLength = 54;
inline constexpr size_t kLrUndoOffset = 56;
inline constexpr size_t kLrUndoLength = 58;
inline constexpr size_t kLrRecordOffset = 64;
inline constexpr size_t kLrAttrOffset = 66;
inline constexpr size_t kLrClusterBlock = 68;
inline constexpr size_t kLrTargetVcn = 72;  // u64
inline constexpr size_t kLrFirstLcn = 80;   // u64
inline constexpr size_t kLrChangeMin = 88;  // through the first LCN
// The attribute sizes a "set new attribute sizes" record logs (u64 each).
inline constexpr size_t kLsAllocated = 0;
inline constexpr size_t kLsDataSize = 8;
inline constexpr size_t kLsInitialized = 16;
inline constexpr size_t kLsBytes = 24;

}  // namespace morvane::ntfs
