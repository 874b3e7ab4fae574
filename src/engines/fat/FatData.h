#pragma once
// Data access of the FAT engine for the saver and the previews: a found
// item's clusters (following the chain, or consecutive for deleted and raw
// items), read through the engine's item reader (EngineContext::ItemData).
// These run after a scan on any thread; the context is not changed (except
// FatLoadFat).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scan/ClusterClaims.h"

namespace morvane {

struct FatEngineContext;
struct FoundItem;
namespace raw {
class FreeClusterRuns;
}

// The first cluster number past the end of the volume or sector range
// scanned (2 when it holds none). No cluster list below reaches it.
uint64_t FatClusterEnd(const FatEngineContext* ctx);
// The cluster list of a file. consecutive != 0 (deleted and raw items) or
// contiguous mode: ceil(size / cluster size) clusters from the first, never
// past the volume's end; else the FAT chain. byteCount receives 4 x the
// number of clusters.
std::vector<uint32_t> FatGetFileClusters(uint32_t& byteCount, const FatEngineContext* ctx, uint32_t firstCluster,
                                         uint64_t size, int consecutive);
// The FAT chain from a cluster; ends at an end mark, a value below 2, an
// entry outside the copy, a cluster at or beyond ClusterLimit or past the
// volume's end, or a loop.
std::vector<uint32_t> FatFollowChain(uint32_t& byteCount, const FatEngineContext* ctx, uint32_t firstCluster);

// The cluster's entry lies in a sector of the loaded FAT that no copy could
// give: its zero says nothing.
bool FatEntryUnread(const FatEngineContext* ctx, uint64_t cluster);
// Whether the first sector of each FAT copy (the first two) cannot be read
// though the source holds it.
bool FatEveryCopyStartUnreadable(FatEngineContext* ctx);

// Reloads the FAT copy of the current FatMode (the Settings dialog's mode
// change). 1 when a copy was loaded, 0 in contiguous mode.
int FatLoadFat(FatEngineContext* ctx);

// ---- clusters claimed twice (FatSharedClusters.cpp) ----
// What the live items of a scan claim: built once from the found list,
// after a scan or at the first read of a loaded scan's item.
std::shared_ptr<const ClusterClaims> FatClaimsOf(const FatEngineContext* ctx);
// The free clusters of the volume raw finds lie in: those the cluster map
// marks free and no live item claims. Null without a cluster map (no usable
// FAT). fresh: made again from the map (a raw scan starts).
std::shared_ptr<const raw::FreeClusterRuns> FatRawFreeRunsOf(const FatEngineContext* ctx, bool fresh = false);
void FatResetClaims(FatEngineContext* ctx);
// Builds the claims of the scan just made and logs the files that share clusters.
void FatReportSharedClusters(FatEngineContext* ctx);
// A live file's FAT chain, cut before the first cluster it loses to another
// item that claims it too.
std::vector<uint32_t> FatLiveFileClusters(const FatEngineContext* ctx, const FoundItem& item);

// A deleted file's clusters (its chain is gone from the FAT): from its first
// cluster on, as many as its size needs, as it was written. A cluster the
// FAT gives to a chain now is no longer the deleted file's: it is passed
// over for the next free one, and the list is then a guess; when the first
// cluster is taken the file's data is gone and the list is empty. note
// (when given) receives why. Without a FAT: consecutive clusters.
std::vector<uint32_t> FatDeletedFileClusters(const FatEngineContext* ctx, const FoundItem& item,
                                             std::string* note = nullptr);
// The clusters the saver and the previews read for an item, in file order:
// a raw find's (and every item's in contiguous mode) consecutive clusters, a
// deleted file's (or one of a deleted folder) by FatDeletedFileClusters, a
// folder's chain, a live file's chain up to a cluster another item claims
// too. note (when given) receives why the list is a guess or shorter than
// the size (for the log; the file is then only partly recovered), or is
// left empty.
std::vector<uint32_t> FatItemClusters(const FatEngineContext* ctx, const FoundItem& item, bool folderDeleted,
                                      std::string* note = nullptr);

}  // namespace morvane
