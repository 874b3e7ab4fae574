#pragma once
// Runlists of deleted large files rebuilt from the volume's transaction log
// ($LogFile). NTFS truncates a file's data attribute before it deletes the
// file and logs both the old mapping pairs and the old sizes as undo data;
// the walk below collects those log records for the files the scans queued
// and puts each file's runlist and size back together.
//
// Log layout read here: 4096-byte pages; the first 32 sectors of the log's
// first extent hold the restart area ("RSTR" pages and their copies); the
// logging area holds "RCRD" pages whose update sequence array lies at byte
// 40 (one entry per sector at 42..56), whose last LSN is the u64 at 8 and
// whose next-record offset is the u16 at 24. Records start at byte 64 of a
// page, have a 48-byte header (LSN at 0, client data length at 24) and may
// run on through the data areas (bytes 64..4095) of the following pages.
// The client data starts with: redo op (48), undo op (50), redo offset (52),
// redo length (54), undo offset (56), undo length (58), record offset (64),
// attribute offset (66), cluster block offset (68), target VCN (72), first
// LCN (80); redo and undo data lie at 48 + their offsets.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engines/ntfs/NtfsEngineContext.h"

namespace morvane::ntfs {

inline constexpr uint32_t kLogPageBytes = 4096;
inline constexpr uint32_t kLogPageSectors = 8;
inline constexpr uint32_t kLogPageDataStart = 64;
inline constexpr uint32_t kLogRecordHeader = 48;
inline constexpr uint32_t kLogMaxRecord = 409600;
inline constexpr uint32_t kLogRestartSectors = 32;
// The longest log read: 1 GiB of pages (real logs are far smaller).
inline constexpr size_t kLogMaxPages = size_t(1) << 18;

inline constexpr uint16_t LOG_OP_UPDATE_MAPPING_PAIRS = 9;
inline constexpr uint16_t LOG_OP_SET_NEW_ATTRIBUTE_SIZES = 11;

// One queued file, as the walk matches log records against it.
struct NtfsLogTarget {
    uint32_t RecordNumber = 0;
    uint32_t RecordCluster = 0;
    uint32_t RecordVcn = 0;
    uint16_t BlockInCluster = 0;
    uint16_t DataAttrOffset = 0;
    uint16_t MappingPairsOffset = 0;
    uint8_t DataStatus = 0;
};

// One collected log record: the redo or undo data that matters.
struct NtfsLogRecordCopy {
    uint64_t Lsn = 0;
    uint32_t TargetRecord = 0;
    uint32_t ClientDataLength = 0;
    uint16_t AttrOffset = 0;
    uint16_t DataLength = 0;
    uint16_t ClusterBlockOffset = 0;
    std::vector<uint8_t> Data;
};

struct NtfsLogExtent {
    int64_t Lcn = 0;
    uint32_t Length = 0;
};

struct NtfsLogGroup {
    uint32_t RecordNumber = 0;
    std::vector<NtfsLogRecordCopy> Records;
};

struct NtfsLogCandidate {
    uint32_t RecordNumber = 0;
    uint64_t Clusters = 0;
    std::vector<NtfsLogExtent> Extents;
};

struct NtfsLogResult {
    uint32_t RecordNumber = 0;
    uint64_t Clusters = 0;
    uint64_t Size = 0;
    uint32_t Resolved = 0;
    std::vector<NtfsLogExtent> Extents;
    std::vector<uint8_t> RunData;  // NtfsRunEntry or NtfsCompressedRunEntry rows
    uint32_t RunBytes = 0;
    uint32_t RunCount = 0;
    uint8_t DataStatus = 0;
};

// The state of one reading of the log.
struct NtfsLogParser {
    NtfsEngineContext* Ctx = nullptr;
    std::vector<NtfsLogTarget> Targets;
    uint32_t TargetCount = 0;
    std::vector<NtfsLogRecordCopy> UndoList;  // undo mapping pairs
    std::vector<NtfsLogRecordCopy> RedoList;  // redo mapping pairs (undo empty)
    std::vector<NtfsLogRecordCopy> SizeList;  // sizes before they were set
    std::vector<NtfsLogGroup> UndoGroups;
    std::vector<NtfsLogGroup> SizeGroups;
    std::vector<NtfsLogCandidate> Candidates;
    std::vector<NtfsLogResult> Results;
    std::vector<uint8_t> Page;  // one fixed-up page
    // Volume-relative first sector of each page of the logging area, in log
    // order (the first extent after its restart area, then every other one).
    std::vector<uint64_t> Pages;
    size_t Oldest = 0;       // oldest page of a wrapped log (0 otherwise)
    size_t Resume = 0;       // where the walk (re)starts
    size_t WalkStart = 0;    // where the walk started
    uint64_t PagesRead = 0;  // pages read by the start search
    bool Wrapped = false;
    uint16_t SectorsPerCluster = 0;
    uint32_t SectorsPerPage = kLogPageSectors;
    int Result = 1;
};

// The extents of $LogFile itself (record 2) into LogFileExtents.
int NtfsReadLogFileRunlists(NtfsEngineContext& ctx);

void NtfsLogParserInit(NtfsLogParser& parser, NtfsEngineContext& ctx);
// The first extent's first sector and its length in sectors (each call
// starts the search over): the logging area's pages, the oldest of a
// wrapped log, and where the walk starts. 1 when a place to start was
// found; 0 when the log cannot be positioned.
int NtfsLogFindStart(NtfsLogParser& parser, uint64_t sector, uint64_t length);
int NtfsLogWalkRecords(NtfsLogParser& parser);
void NtfsLogBuildRunlists(NtfsLogParser& parser);
void NtfsLogParserDestroy(NtfsLogParser& parser);

// Reads one page of 4096 bytes at a volume-relative sector and fixes it up;
// true when it is an "RCRD" page.
bool NtfsLogReadPage(NtfsLogParser& parser, uint64_t sector);
// Puts each sector's last two bytes back from the update sequence array at
// 0x28 (FixupRule::FixedIndex on the page's 4096 bytes; a shorter span is
// left alone).
void NtfsLogPageFixup(std::span<uint8_t> page);
// Examines one whole log record (header and client data).
void NtfsLogExamineRecord(NtfsLogParser& parser, std::span<const uint8_t> record);

// Mapping pairs read as extents: running LCNs and lengths. Stops at a 0 or
// 0xFF header, at a width above 4 and at the end of the bytes.
std::vector<NtfsLogExtent> NtfsLogDecodeExtents(std::span<const uint8_t> bytes);

}  // namespace morvane::ntfs
