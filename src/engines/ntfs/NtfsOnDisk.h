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
// FILE record (1024 bytes; 4096 on volumes of 4 KiB sectors):
//   0 "FILE"   4 update sequence offset (u16; its low byte 0x2A '*' or
//   0x30 '0' follows the magic)   6 update sequence count (u16)   8 LSN
//   20 first attribute (u16)   22 flags (u16: 1 in use, 2 directory)
//   24 bytes in use   28 bytes allocated (the record's size)   32 base record (u64; 0 in a base
//   record)   44 record number (u32, NTFS 3.1)
//   The update sequence array holds the sequence number and then one word
//   per 512-byte stride, whatever the sector size: the true last two bytes
//   of each.
// Attribute header (common part):
//   0 type (u32)   4 length (u32)   8 non-resident (u8)   9 name length (u8)
//   10 name offset (u16)   12 flags (u16)   14 attribute id (u16)
//   resident: 16 value length (u32)   20 value offset (u16)
//   non-resident: 16 first VCN   24 last VCN   32 mapping pairs offset (u16)
//   34 compression unit (u16, log2 of clusters)   40 allocated size
//   48 data size   56 initialized size (all u64)
// $STANDARD_INFORMATION value: 0 created   8 modified   16 record changed
//   24 accessed (FILETIMEs)   32 file attributes (u32)
// $FILE_NAME value (also the key of a directory index entry):
//   formats/NtfsFileName.h.
// Index entry: 0 record (u64)   8 entry length (u16)   10 key length (u16)
//   12 flags (u16: 1 has a subnode, 2 last entry)   16 key
// INDX block: 0 "INDX"   4 update sequence offset   24 index header
//   (0 first entry, 4 bytes in use, both u32 relative to the header)
//   40 update sequence array (sequence number, then entries from 42)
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
#include "formats/NtfsFixup.h"
#include "formats/NtfsRunList.h"
#include "platform/ByteReader.h"

namespace morvane::ntfs {

// ---- Signatures (four bytes each, compared with kMagicBytes) ----
inline constexpr size_t kMagicBytes = 4;
inline constexpr char kFileMagic[] = "FILE";
inline constexpr char kIndexBlockMagic[] = "INDX";
inline constexpr char kLogRecordPageMagic[] = "RCRD";
inline constexpr char kLogRestartPageMagic[] = "RSTR";

inline constexpr size_t kSectorBytes = 512;
// Offset of the last word of a 512-byte sector (the update sequence slot).
inline constexpr size_t kSectorEndWord = 510;

// ---- Boot sector (formats/NtfsBootSector.h) ----
inline constexpr size_t kBootMftCluster = ntfsboot::kMftCluster;
inline constexpr size_t kBootMftMirrCluster = ntfsboot::kMftMirrCluster;

// ---- FILE record header ----
// Records are 1024 bytes on volumes of 512-byte sectors and 4096 on volumes
// of 4 KiB sectors (boot byte 64); buffers hold the largest.
inline constexpr size_t kRecordSize = 1024;
inline constexpr size_t kMaxRecordSize = 4096;
inline constexpr size_t kRecUsaOffset = 4;    // u16; its low byte follows the magic
inline constexpr size_t kRecUsaCount = 6;     // u16: the record's sectors + 1
inline constexpr size_t kRecAllocated = 28;   // u32: the record's bytes
inline constexpr size_t kRecFlags = 22;       // read as one byte
inline constexpr size_t kRecBaseRecord = 32;  // u64
inline constexpr size_t kRecNumber = 44;      // u32
// The two record forms by their update sequence offset (byte 4): the older
// one keeps the array at 42 ('*'), the newer at 48 ('0').
inline constexpr uint8_t kUsaOffsetOld = kFileUsaOld;
inline constexpr uint8_t kUsaOffsetNew = kFileUsaNew;
// Update sequence array: the sequence number, then one word per sector.
inline constexpr size_t kUsaFirstEntry = 2;

// A record size NTFS has: a power of two from kRecordSize to kMaxRecordSize.
constexpr bool IsRecordSize(uint64_t bytes) {
    return bytes >= kRecordSize && bytes <= kMaxRecordSize && (bytes & (bytes - 1)) == 0;
}

// Bytes of the FILE record at the start of `record` (kMaxRecordSize bytes):
// the size its header allocates when that is a record size and its update
// sequence covers it sector by sector, else kRecordSize. Neither field is
// touched by the fix-up, so the answer is the same before and after it.
inline size_t RecordBytesOf(const uint8_t* record) {
    const std::span<const uint8_t> r{record, kMaxRecordSize};
    const uint32_t allocated = bytes::Le32(r, kRecAllocated);
    if (allocated != kRecordSize && IsRecordSize(allocated) &&
        bytes::Le16(r, kRecUsaCount) == allocated / kSectorBytes + 1)
        return allocated;
    return kRecordSize;
}

// Record flags byte: bit 0 in use, bit 1 directory.
inline constexpr uint8_t kRecordDeletedFile = 0x00;
inline constexpr uint8_t kRecordFile = 0x01;
inline constexpr uint8_t kRecordDeletedDirectory = 0x02;
inline constexpr uint8_t kRecordDirectory = 0x03;

// ---- Attribute types: formats/NtfsAttributes.h ----
// The attribute list walk compares only the low byte of a type; this is the end marker's.
inline constexpr uint8_t kAttrEndByte = static_cast<uint8_t>(kAttrEnd);

// ---- Attribute header ----
inline constexpr size_t kAttrNonResident = 8;  // u8
inline constexpr size_t kAttrNameLength = 9;   // u8
inline constexpr size_t kAttrFlags = 12;       // u16
// Resident form.
inline constexpr size_t kAttrValueLength = 16;  // u32
inline constexpr size_t kAttrValueOffset = 20;  // u16
// Non-resident form.
inline constexpr size_t kAttrStartVcn = 16;         // u64
inline constexpr size_t kAttrLastVcn = 24;          // u64
inline constexpr size_t kAttrMappingPairs = 32;     // u16
inline constexpr size_t kAttrCompressionUnit = 34;  // u16
inline constexpr size_t kAttrAllocatedSize = 40;    // u64
inline constexpr size_t kAttrDataSize = 48;         // u64
inline constexpr size_t kAttrInitializedSize = 56;  // u64
inline constexpr size_t kNonResidentHeader = 64;

// Attribute flags.
inline constexpr uint16_t kAttrFlagCompressed = 0x0001;
inline constexpr uint16_t kAttrFlagEncrypted = 0x4000;
inline constexpr uint16_t kAttrFlagSparse = 0x8000;

// ---- $STANDARD_INFORMATION value ----
inline constexpr size_t kSiCreated = 0;
inline constexpr size_t kSiModified = 8;
inline constexpr size_t kSiFileAttributes = 32;  // u32

// File attribute bits (of $STANDARD_INFORMATION and $FILE_NAME).
inline constexpr uint32_t kFileAttrCompressed = 0x00000800;
inline constexpr uint32_t kFileAttrEncrypted = 0x00004000;
inline constexpr uint32_t kFileAttrDirectory = 0x10000000;  // has a $I30 index

// ---- $FILE_NAME value: formats/NtfsFileName.h ----

// ---- Index entries and blocks ----
inline constexpr size_t kIeRecord = 0;      // u64; the engine keeps the low 32 bits
inline constexpr size_t kIeLength = 8;      // u16
inline constexpr size_t kIeKeyLength = 10;  // u16
inline constexpr size_t kIeFlags = 12;      // u16
inline constexpr size_t kIeKey = 16;
inline constexpr size_t kIeHeaderBytes = 16;
inline constexpr uint16_t kIeFlagLast = 0x0002;
// Index root value: 8 bytes per index block (u32).
inline constexpr size_t kIrBlockBytes = 8;
// First entry of a $I30 index root: the attribute header (24), its name
// "$I30" (8), the root's 16 bytes and the index header's 16.
inline constexpr size_t kI30RootFirstEntry = 64;
// INDX block.
inline constexpr size_t kIndxIndexHeader = 24;
inline constexpr size_t kIhFirstEntry = 0;     // u32, relative to the index header
inline constexpr size_t kIhBytesInUse = 4;     // u32, relative to the index header
inline constexpr size_t kIndxUsaEntries = 42;  // first entry of the update sequence array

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
