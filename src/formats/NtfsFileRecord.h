#pragma once
// The header of an NTFS FILE record (an entry of the $MFT), for the NTFS
// engine, the lost-volume search and the RAID rating. Fields are read
// through platform/ByteReader.h with these offsets; the fix-up
// (formats/NtfsFixup.h) and the attribute walk (formats/NtfsAttributes.h)
// are the readers of the rest. Whether a record is taken (its signature,
// its form, the number it names) stays with each caller.
//
// FILE record (1024 bytes; 4096 on volumes of 4 KiB sectors):
//   0 "FILE"   4 update sequence offset (u16; its low byte 0x2A '*' or
//   0x30 '0' follows the signature)   6 update sequence count (u16: the
//   record's sectors + 1)   8 LSN (u64)   16 sequence number (u16)
//   18 hard links (u16)   20 first attribute (u16)   22 flags (u16: 1 in
//   use, 2 directory)   24 bytes in use (u32)   28 bytes allocated (u32: the
//   record's size)   32 base record (u64; 0 in a base record)   40 next
//   attribute id (u16)   44 record number (u32; only in the newer form,
//   whose update sequence array lies at 0x30)
// The update sequence array holds the sequence number and then one word
// per 512-byte stride, whatever the sector size: the true last two bytes
// of each.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/NtfsAttributes.h"
#include "formats/NtfsFixup.h"
#include "platform/ByteReader.h"

namespace morvane::ntfs {

// Signatures of multi-sector records (four bytes each).
inline constexpr size_t kMagicBytes = 4;
inline constexpr char kFileMagic[] = "FILE";

// Records are 1024 bytes on volumes of 512-byte sectors and 4096 on volumes
// of 4 KiB sectors (boot byte 64); buffers hold the largest.
inline constexpr size_t kRecordSize = 1024;
inline constexpr size_t kMaxRecordSize = 4096;

inline constexpr size_t kRecUsaOffset = kHdrUsaOffset;  // u16
inline constexpr size_t kRecUsaCount = kHdrUsaCount;    // u16
inline constexpr size_t kRecSequence = 16;              // u16; a file reference to the record carries it
inline constexpr size_t kRecFlags = 22;                 // u16; the engine reads its low byte
inline constexpr size_t kRecAllocated = 28;             // u32
inline constexpr size_t kRecBaseRecord = 32;            // u64
inline constexpr size_t kRecNumber = 44;                // u32
// The two record forms by their update sequence offset (byte 4): the older
// one keeps the array at 42 ('*'), the newer at 48 ('0').
inline constexpr uint8_t kUsaOffsetOld = kFileUsaOld;
inline constexpr uint8_t kUsaOffsetNew = kFileUsaNew;
// Update sequence array: the sequence number, then one word per sector.
inline constexpr size_t kUsaFirstEntry = 2;

// Record flags: bit 0 in use, bit 1 directory; and the four values of the
// flags byte they make.
inline constexpr uint8_t kRecFlagInUse = 0x01;
inline constexpr uint8_t kRecFlagDirectory = 0x02;
inline constexpr uint8_t kRecordDeletedFile = 0x00;
inline constexpr uint8_t kRecordFile = kRecFlagInUse;
inline constexpr uint8_t kRecordDeletedDirectory = kRecFlagDirectory;
inline constexpr uint8_t kRecordDirectory = kRecFlagInUse | kRecFlagDirectory;

// A record size NTFS has: a power of two from kRecordSize to kMaxRecordSize.
constexpr bool IsRecordSize(uint64_t bytes) {
    return bytes >= kRecordSize && bytes <= kMaxRecordSize && (bytes & (bytes - 1)) == 0;
}

// Bytes of the FILE record at the start of `record`: the size its header
// allocates when that is a record size, lies inside the span and its update
// sequence covers it sector by sector, else kRecordSize. Neither field is
// touched by the fix-up, so the answer is the same before and after it.
constexpr size_t RecordBytesOf(std::span<const uint8_t> record) {
    const uint32_t allocated = bytes::Le32(record, kRecAllocated);
    if (allocated != kRecordSize && IsRecordSize(allocated) && allocated <= record.size() &&
        bytes::Le16(record, kRecUsaCount) == allocated / kFixupSectorBytes + 1)
        return allocated;
    return kRecordSize;
}

}  // namespace morvane::ntfs
