#pragma once
// On-disk and in-file rows of the NTFS engine. The run tables, the Advance
// record index and the $LogFile runlist node are stored byte for byte in
// scan-information files and handed to the saver, so their layouts are fixed
// here once, little-endian and packed.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "formats/NtfsRunList.h"

namespace morvane::ntfs {

static_assert(std::endian::native == std::endian::little, "the rows are stored little-endian");

inline constexpr uint8_t RUN_KIND_START = 'S';  // first run of a mapping-pairs list
inline constexpr uint8_t RUN_KIND_MORE = 'M';   // later runs of the same list

#pragma pack(push, 1)
// One run of a mapping-pairs list (ordinary files and $MFT).
struct NtfsRunEntry {
    uint32_t Next;    // 0 in a table; the next link in the list form
    uint32_t Length;  // clusters
    uint32_t Offset;  // the stored LCN offset, zero-extended from Width bytes
    uint8_t Width;    // 0..4 bytes; 0 = sparse run
    uint8_t Kind;     // RUN_KIND_START or RUN_KIND_MORE
};
static_assert(sizeof(NtfsRunEntry) == 14);
static_assert(offsetof(NtfsRunEntry, Length) == 4);
static_assert(offsetof(NtfsRunEntry, Offset) == 8);
static_assert(offsetof(NtfsRunEntry, Width) == 12);
static_assert(offsetof(NtfsRunEntry, Kind) == 13);

// One row of a compressed file's run table, arranged in 16-cluster units.
struct NtfsCompressedRunEntry {
    uint32_t Length;
    uint32_t Offset;
    uint8_t Width;
    uint8_t Kind;            // 'S', 'M', or 0 in a completing row
    uint8_t CompressedUnit;  // 1: part of a compressed 16-cluster unit
    uint8_t Sparse;          // 1: clusters read as zeros
};
static_assert(sizeof(NtfsCompressedRunEntry) == 12);
static_assert(offsetof(NtfsCompressedRunEntry, Width) == 8);
static_assert(offsetof(NtfsCompressedRunEntry, Sparse) == 11);

// One FILE record found by the Advance sweeps.
struct NtfsRecordIndexEntry {
    uint64_t RecordSector;  // volume-relative sector of the record's first half
    uint32_t ItemId;
    uint32_t ParentRecord;
    uint32_t RecordNumber;
    uint32_t FileFlag;     // 1 file, 0 directory
    uint32_t HandledFlag;  // 1: the tree rebuild posts this row no more
};
static_assert(sizeof(NtfsRecordIndexEntry) == 28);
static_assert(offsetof(NtfsRecordIndexEntry, ItemId) == 8);
static_assert(offsetof(NtfsRecordIndexEntry, RecordNumber) == 16);
static_assert(offsetof(NtfsRecordIndexEntry, HandledFlag) == 24);

// File form of a deleted large file's runlist rebuilt from $LogFile; the
// pointer fields are written as 0.
struct NtfsLogFileRunlistRecord {
    uint32_t Next;
    uint32_t RecordNumber;
    uint32_t RecordCluster;
    uint32_t RecordVcn;
    uint32_t RunCount;
    uint32_t RunBytes;
    uint16_t BlockInCluster;
    uint16_t DataAttrOffset;
    uint16_t MappingPairsOffset;
    uint32_t RunData;
    uint8_t DataStatus;
    uint64_t Size;
    uint32_t FoundItem;
};
static_assert(sizeof(NtfsLogFileRunlistRecord) == 47);
static_assert(offsetof(NtfsLogFileRunlistRecord, BlockInCluster) == 24);
static_assert(offsetof(NtfsLogFileRunlistRecord, RunData) == 30);
static_assert(offsetof(NtfsLogFileRunlistRecord, DataStatus) == 34);
static_assert(offsetof(NtfsLogFileRunlistRecord, Size) == 35);
static_assert(offsetof(NtfsLogFileRunlistRecord, FoundItem) == 43);
#pragma pack(pop)

// The stored offset of a run read as a signed value of its width.
// Widths beyond the run table's 4 bytes (and sparse runs) give 0.
inline int64_t SignExtendRunOffset(uint32_t stored, uint8_t width) {
    return width >= 1 && width <= 4 ? SignExtendRunField(stored, width) : 0;
}

}  // namespace morvane::ntfs
