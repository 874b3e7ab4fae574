#pragma once
// Data access of the exFAT engine for the saver, the previews and the
// scan-information writer and loader: the volume geometry, a found item's
// cluster list (FAT chain or consecutive clusters), its time stamps, and the
// bytes of the two work files. These run after a scan on any thread and do
// not change the context (except the restore of the work files).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scan/ItemTimes.h"

namespace morvane {

struct ExfatEngineContext;
struct FoundItem;

// ---- geometry and reads ----
// First data sector (cluster 2), volume-relative.
uint64_t ExfatDataStartSector(const ExfatEngineContext* ctx);
// A cluster's first sector is the context's ClusterToSector.

// ---- cluster lists ----
// The chain from firstCluster as exFat.dat records it: the first cluster
// alone in contiguous mode; empty below cluster 2; ends at the end mark, a
// value below 2, a cluster above ClusterCount + 1, an entry outside the copy
// or a loop. byteCount = 4 x clusters.
std::vector<uint32_t> ExfatFollowChain(uint64_t firstCluster, const ExfatEngineContext* ctx, uint32_t& byteCount);
// contiguous != 0 or contiguous mode: ceil(ceil(size / 512) / sectors per
// cluster) consecutive clusters (never past the end of the cluster heap);
// else the chain.
std::vector<uint32_t> ExfatGetFileClusters(uint32_t& byteCount, const ExfatEngineContext* ctx, uint64_t firstCluster,
                                           uint64_t size, int contiguous);
// The clusters of a deleted file (or one of a deleted folder), by the
// allocation bitmap: its FAT chain while the chain's clusters stay free
// (deleting may leave the chain), else the clusters from its first on,
// those live files hold passed over (a guess) for a chained file, or the
// list ended there for a file that lay in one piece. Empty when a live file
// holds its first cluster: its data is gone. A chained file whose chain is
// gone is a guess past its first cluster. Where the bitmap (or its sector)
// could not be read, the clusters no live item claims are taken as free, a
// guess. note (when given) receives why the list is short or a guess.
std::vector<uint32_t> ExfatDeletedFileClusters(ExfatEngineContext* ctx, const FoundItem& item,
                                               std::string* note = nullptr);
// The clusters the saver reads for an item: a raw find's (and every folder's
// in contiguous mode) consecutive clusters; a live file's by
// ExfatLiveFileClusters, a deleted file's by ExfatDeletedFileClusters; a
// live folder's chain when its clusters are chained, else consecutive
// clusters; never past the volume's source. guess (when given) receives
// why the list is partly a guess or shorter than the size, or stays empty.
// May read the allocation bitmap (once).
std::vector<uint32_t> ExfatItemClusters(ExfatEngineContext* ctx, const FoundItem& item, bool folderDeleted,
                                        std::string* guess = nullptr);

// ---- work files (scan-information writer and loader) ----
std::span<const uint8_t> ExfatFatCopyBytes(const ExfatEngineContext* ctx);    // exFat.dat
std::span<const uint8_t> ExfatClusterMapView(const ExfatEngineContext* ctx);  // ClusterMap.dat
// Recreates both work files from saved bytes and leaves them open in the
// context (ClusterMapBytes = the map's length). 1 on success.
int ExfatRestoreWorkFiles(ExfatEngineContext* ctx, std::span<const uint8_t> fatBytes,
                          std::span<const uint8_t> clusterMapBytes);
// The same, the bytes pulled from `read` piece by piece (a saved scan's
// sections, never held whole in memory): fatBytes for exFat.dat (none: the
// file is not made), then mapBytes for ClusterMap.dat (none: not made), whose
// first clusterMapBytes count as the map. read fills its whole span or
// returns false. 1 on success; 0 when a read or a work file failed (both
// files are then closed and ClusterMapBytes is 0).
int ExfatRestoreWorkFilesFrom(ExfatEngineContext* ctx, uint64_t fatBytes, uint64_t mapBytes, uint32_t clusterMapBytes,
                              const std::function<bool(std::span<uint8_t>)>& read);

}  // namespace morvane
