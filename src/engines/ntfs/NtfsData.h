#pragma once
// The data of a found NTFS item, for the previews and the saver: its run
// table, its cluster list, its whole content, the clusters of a raw find, and
// the one LZNT1 decoder of the program.
//
// NtfsStreamItemData is the reader to use for content: it handles resident,
// non-resident, fragmented (attribute lists), sparse and compressed data and
// the runlists rebuilt from $LogFile, and delivers exactly the item's size
// (or what the volume holds for it, when that is less).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engines/ntfs/NtfsClaims.h"
#include "engines/ntfs/NtfsEngineContext.h"
#include "engines/ntfs/NtfsRecord.h"
#include "scan/FoundItem.h"
#include "scan/ItemData.h"

namespace morvane::ntfs {

// LZNT1: chunks of at most 4096 decompressed bytes, each behind a 16-bit
// header (low 12 bits: stored bytes after the header − 1; bit 15: compressed).
// `produced` is in: the output capacity, out: the bytes produced. Each
// compressed chunk fills a 4096-byte window of the output; the rest of the
// window is zeroed (not counted). Returns 1 when the data ended cleanly, 0 on
// malformed data or too small an output (the bytes produced so far stay).
int NtfsDecompressLznt1(std::span<const uint8_t> input, uint8_t* output, uint32_t& produced);

// The cluster size (sectors) the item's runs count: its record's
// (NtfsRecordClusterSectors, for a record found at the item's start sector;
// what a deleted file's record found by number says of itself), else the
// volume's.
uint32_t NtfsItemClusterSectors(NtfsEngineContext& ctx, const FoundItem& item);

// The item's run table (NtfsRunEntry rows, or NtfsCompressedRunEntry rows for
// a compressed item) as bytes. Empty for resident data, where tableBytes is
// the $DATA attribute's offset in the record and `resident` (when given)
// receives the value (at most the record). Also sets the item's compressed or
// encrypted flag from the record. A part of the data that no extent the
// records still hold describes (an extension record lost with its list
// entry) is a sparse row in the table, and sets `missing` (when given): its
// bytes are not zeros but unknown.
std::vector<uint8_t> NtfsGetFileRunlist(uint32_t& clusterCount, FoundItem& item, NtfsEngineContext& ctx,
                                        uint32_t& tableBytes, std::vector<uint8_t>* resident = nullptr,
                                        bool* missing = nullptr);

// The item's clusters (LCNs in file order; sparse clusters have none).
// Resident data with `resident` given: empty list, the preview buffer holds
// the record's value and listBytes the attribute's offset.
std::vector<uint32_t> NtfsGetFileClusters(NtfsEngineContext& ctx, FoundItem& item, uint32_t& listBytes,
                                          uint32_t& clusterCount, std::vector<uint8_t>* resident = nullptr);

// The clusters of a raw find of `size` bytes starting at `firstCluster`:
// consecutive ones, or the free ones when raw finds were located through
// the free extents. Never more than the find needs, nor past the volume's
// end or the 32-bit cluster numbers a list holds.
std::vector<uint32_t> NtfsGetRawFileClusters(NtfsEngineContext& ctx, uint64_t firstCluster, uint32_t& listBytes,
                                             uint64_t size);
// The clusters of a raw find item: NtfsGetRawFileClusters from the cluster
// its start names (the sector scan's finds: the volume's sector, one sector
// per cluster).
// A find marked FOUND_RAW_FREE lies in the free clusters from its first on
// (NtfsRawFreeRunsOf); note: why its clusters rest on a guess, where they do.
std::vector<uint32_t> NtfsGetRawItemClusters(NtfsEngineContext& ctx, const FoundItem& item, uint32_t& listBytes,
                                             std::string* note = nullptr);
// The free clusters of the volume raw finds lie in: those $Bitmap marks free
// (the free extents) and no live item claims. Null without free extents.
// fresh: made again (a raw scan starts).
std::shared_ptr<const raw::FreeClusterRuns> NtfsRawFreeRunsOf(NtfsEngineContext& ctx, bool fresh = false);

// What the volume holds for a stream: the clusters from VCN 0 over its runs
// in file order. Sparse runs hold zeros without clusters; the span ends where
// a stored run leaves the volume, or where the stored clusters would outnumber
// the volume's (runs read more than once). A recorded size beyond the span is
// impossible.
uint64_t NtfsHeldClusters(std::span<const ResolvedRun> runs, uint64_t volumeClusters);
// The bytes the volume holds for a found item's data as NtfsStreamItemData
// reads it (a resident value's length; a raw find's clusters); none when the
// item has no readable data.
std::optional<uint64_t> NtfsItemHeldBytes(NtfsEngineContext& ctx, const FoundItem& item);

// Where the item's non-resident data reads as zeros, whatever its clusters
// hold: its initialized size, when its record's first extent gives one below
// the item's size (the stream read zeroes the same bytes). None for resident
// data, runs rebuilt from $LogFile (no sizes kept with them) and raw finds.
std::optional<uint64_t> NtfsItemZerosFrom(NtfsEngineContext& ctx, const FoundItem& item);

// How a content read went.
struct NtfsReadReport {
    bool complete = true;               // every cluster read and every unit decoded
    uint64_t bytes = 0;                 // bytes delivered (the item's size when complete)
    std::vector<uint64_t> badClusters;  // clusters that could not be read
};

// Streams the item's bytes in file order to `sink` (which returns false to
// stop), never more than the volume holds for it (NtfsItemHeldBytes). A part
// no extent describes reads as zeros and leaves the read incomplete.
// Returns false when the item has no readable data (not a FILE record, a
// folder, no data attribute).
bool NtfsStreamItemData(NtfsEngineContext& ctx, const FoundItem& item,
                        const std::function<bool(std::span<const uint8_t>)>& sink, NtfsReadReport* report = nullptr);
// The whole content (at most maxBytes) in memory.
bool NtfsReadItemContent(NtfsEngineContext& ctx, const FoundItem& item, std::vector<uint8_t>& out,
                         NtfsReadReport* report = nullptr, uint64_t maxBytes = UINT64_MAX);

// The remote agent's copy of compressed data: the rows of a compressed run
// table (NtfsCompressedRunEntry rows) in the agent's terms. compressed: the
// data attribute is really compressed (NtfsDataAttributeCompressed); sparse
// files written with a compression unit are listed like compressed ones,
// but their stored clusters hold plain data.
std::vector<AgentUnitRow> NtfsAgentUnitRows(const NtfsEngineContext& ctx, std::span<const uint8_t> tableBytes,
                                            bool compressed);
// Whether the item's own record (located as the scan located it) can be
// read and is a FILE record.
bool NtfsItemRecordReadable(NtfsEngineContext& ctx, const FoundItem& item);
// What a deleted item's data (not a folder's, not a raw find's) loses to
// the present volume: its stored clusters $Bitmap marks in use or a live
// item claims (NtfsClusterUse). The stream read leaves those out (zeros,
// incomplete). `record`: the item's record read already by its number
// (not fixed up), else empty and it is read here.
NtfsDataLoss NtfsDeletedDataLoss(NtfsEngineContext& ctx, const FoundItem& item, std::span<uint8_t> record = {});
// The stored runs (first cluster, clusters) of a live item, as the claims
// table takes them: a file's unnamed $DATA, a folder's index allocation
// (root: the root folder's, by its record number). False when its record
// cannot be read or is not in use.
bool NtfsLiveItemRuns(NtfsEngineContext& ctx, const FoundItem& item, bool root,
                      std::vector<std::pair<uint64_t, uint64_t>>& runs);
// The same of a live item's record as read by its record number (the
// caller read it; fixed up here).
bool NtfsLiveRecordRuns(NtfsEngineContext& ctx, std::span<uint8_t> record,
                        std::vector<std::pair<uint64_t, uint64_t>>& runs);
// Whether the item's data is compressed as the stream read finds it (its own
// record, located as the scan located it; the first extent's flags and
// compression unit); true when the record cannot tell.
bool NtfsDataAttributeCompressed(NtfsEngineContext& ctx, const FoundItem& item);

}  // namespace morvane::ntfs
