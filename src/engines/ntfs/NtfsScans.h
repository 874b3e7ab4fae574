#pragma once
// The NTFS scan entries and their stages: Quick (directory indexes plus the
// records the walk did not reach), Deleted (a sweep of every MFT record),
// Advance (a sweep of the whole volume for FILE records and the tree
// rebuilt from them) and Raw (signatures in free clusters or every sector).
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engines/ntfs/NtfsEngineContext.h"
#include "engines/ntfs/NtfsRecord.h"
#include "scan/FoundItem.h"

namespace morvane::ntfs {

// ---- Quick ----
int NtfsQuickScan(NtfsEngineContext& ctx, int mode);
void NtfsBuildDirectoryTree(NtfsEngineContext& ctx);
int NtfsWalkDirectory(NtfsEngineContext& ctx, uint32_t folder);
void NtfsSweepUnvisitedRecords(NtfsEngineContext& ctx);
void NtfsPlacePendingFolders(NtfsEngineContext& ctx);
void NtfsPlacePendingFiles(NtfsEngineContext& ctx);
void NtfsPostRootChildren(NtfsEngineContext& ctx);
// Posts the record in `record` with the ids, start and parent the caller has
// set in `item` (and any flags it has set). 1 when posted; `name` (when
// given) receives the name posted.
int NtfsPostRecordItem(NtfsEngineContext& ctx, std::span<uint8_t> record, FoundItem& item,
                       std::u16string* name = nullptr);
// Posts a file described already (another name of a posted file).
void NtfsPostFileItem(NtfsEngineContext& ctx, FoundItem& item, std::u16string_view name);

// Fills attribute, size, times and flags of an item from its FILE record
// and gives its name; false when the record cannot be posted. `loc` receives
// the data location found.
bool NtfsDescribeRecord(NtfsEngineContext& ctx, std::span<uint8_t> record, FoundItem& item, std::u16string& name,
                        NtfsAttrLocation& loc);

// ---- Deleted ----
void NtfsDeletedSweep(NtfsEngineContext& ctx);
void NtfsPostDeletedFiles(NtfsEngineContext& ctx);

// ---- Advance ----
void NtfsAdvancedScan(NtfsEngineContext& ctx);
uint16_t NtfsFindClusterSize(NtfsEngineContext& ctx);
uint32_t NtfsCountRunClusters(std::span<uint8_t> record, const NtfsAttrLocation& loc, uint32_t& firstOffset);
void NtfsRunAdvanceSweeps(NtfsEngineContext& ctx);
void NtfsRebuildTree(NtfsEngineContext& ctx);
// Finds, among the record index's rows, the $MFTs of former file systems of
// another cluster size (NtfsEngineContext::FormerMfts).
void NtfsFindFormerMfts(NtfsEngineContext& ctx);

// ---- Raw and free extents ----
void NtfsBuildFreeExtents(NtfsEngineContext& ctx);
// The free extents $Bitmap gives through its run table `rows` (each of the
// volume's clusters below 2^32 its bit marks free), and the clusters among
// them whose bitmap sector could not be read, free only by a guess. step:
// after each bitmap sector (may be empty).
void NtfsReadFreeExtents(NtfsEngineContext& ctx, const std::vector<NtfsRunEntry>& rows,
                         std::vector<FreeExtent>& extents, std::vector<std::pair<uint64_t, uint64_t>>& unsure,
                         const std::function<void()>& step);
bool NtfsClusterIsFree(const NtfsEngineContext& ctx, uint64_t cluster);
void NtfsRawScan(NtfsEngineContext& ctx);

// ---- $LogFile ----
// The large-file update of the Quick (quick = true) and Deleted scans.
void NtfsLargeFileUpdate(NtfsEngineContext& ctx, bool quick);

// Marks record r visited when the map covers it.
inline void MarkVisited(NtfsEngineContext& ctx, uint32_t r) {
    if (r < ctx.VisitedMap.size()) ctx.VisitedMap[r] = 1;
}
inline bool IsVisited(const NtfsEngineContext& ctx, uint32_t r) {
    return r < ctx.VisitedMap.size() && ctx.VisitedMap[r] != 0;
}

}  // namespace morvane::ntfs
