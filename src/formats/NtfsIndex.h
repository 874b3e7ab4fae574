#pragma once
// The layout of NTFS directory indexes: index entries, the index root and
// INDX blocks, for the NTFS engine and the RAID rating. Fields are read
// through platform/ByteReader.h with these offsets; the fix-up of an INDX
// block is formats/NtfsFixup.h's, the key of a directory entry is a
// $FILE_NAME value (formats/NtfsFileName.h). How far an entry walk goes and
// what a damaged entry does stay with each caller.
//
// Index entry: 0 record (u64, a record reference: the record number in the
//   low 48 bits, its sequence number in the top 16)   8 entry length (u16)
//   10 key length (u16)   12 flags (u16: 1 has a subnode, 2 last entry)
//   16 key
// Index root value ($INDEX_ROOT): 0 indexed attribute type (u32)
//   4 collation (u32)   8 bytes per index block (u32)   12 clusters per
//   index block (u8)   16 index header
// Index header: 0 first entry (u32)   4 bytes in use (u32)   8 bytes
//   allocated (u32), all relative to the header   12 flags
// INDX block: 0 "INDX"   4 update sequence offset (u16)   6 update sequence
//   count (u16)   8 LSN (u64)   16 VCN of the block (u64)   24 index header
//   40 update sequence array (sequence number, then entries from 42)
#include <cstddef>
#include <cstdint>

namespace morvane::ntfs {

inline constexpr char kIndexBlockMagic[] = "INDX";

// Index entry.
inline constexpr size_t kIeRecord = 0;      // u64; the engine keeps the low 32 bits
inline constexpr size_t kIeSequence = 6;    // u16: the sequence number the reference carries
inline constexpr size_t kIeLength = 8;      // u16
inline constexpr size_t kIeKeyLength = 10;  // u16
inline constexpr size_t kIeFlags = 12;      // u16
inline constexpr size_t kIeKey = 16;
inline constexpr size_t kIeHeaderBytes = 16;
inline constexpr uint16_t kIeFlagLast = 0x0002;
// Index root value: bytes per index block (u32).
inline constexpr size_t kIrBlockBytes = 8;
// First entry of a $I30 index root: the attribute header (24), its name
// "$I30" (8), the root's 16 bytes and the index header's 16.
inline constexpr size_t kI30RootFirstEntry = 64;
// INDX block.
inline constexpr size_t kIndxVcn = 16;  // u64
inline constexpr size_t kIndxIndexHeader = 24;
inline constexpr size_t kIhFirstEntry = 0;     // u32, relative to the index header
inline constexpr size_t kIhBytesInUse = 4;     // u32, relative to the index header
inline constexpr size_t kIndxUsaEntries = 42;  // first entry of the update sequence array

}  // namespace morvane::ntfs
