#pragma once
// The exFAT engine's functions. Each takes the context; the context knows
// the scan sink it reports to (found list, progress, log, stop flag) and the
// block source it reads.
// The data access the saver and the previews use is in ExfatData.h.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/exfat/ExfatData.h"
#include "engines/exfat/ExfatEngineContext.h"
#include "formats/ExfatDirectory.h"
#include "scan/ClusterClaims.h"
#include "signatures/HeaderEntry.h"

namespace morvane {
class IScanProgress;
}

namespace morvane::exfat {

inline constexpr uint32_t kSector = 512;
inline constexpr uint32_t kSweepSectors = 2048;           // 1 MiB per sweep read
inline constexpr int32_t kLostRootId = 1;                 // "Lost folder(s)"
inline constexpr uint32_t kMaxSectorsPerCluster = 65536;  // 32 MiB, the largest exFAT cluster
inline constexpr int kMaxFolderDepth = 512;               // nesting of folder reads
inline constexpr uint32_t kFatEndOfChain = 0xFFFFFFFFu;   // a FAT entry that ends a chain

// ---- what every pass shares (the progress, log and stop helpers are the
// engine base's, scan/EngineDispatch.h) ----
const std::string& Str(unsigned id);
// The first item of a scan: range 0..100000, the root counted and inserted.
void FirstItemStep(ExfatEngineContext* ctx);
// Files the record (WM_ADD_FOUND_ITEM), then the status line and the
// entries text. The caller has counted it.
FoundHandle SendItem(ExfatEngineContext* ctx, FoundItem& item, std::u16string_view name);
// A modal message (error picture, OK) through the scan's question sink.
void ShowError(ExfatEngineContext* ctx, unsigned stringId);

// ---- context and volume reads ----
int ExfatInitContext(ExfatEngineContext* ctx);
void ExfatFreeContext(ExfatEngineContext* ctx);
// Fields outside the span read as 0 (and a zero volume length or cluster count fails).
int ExfatParseBootSector(std::span<const uint8_t> bootSector, ExfatEngineContext* ctx);
// Why the parsed geometry cannot be used (a text for the log), or empty.
std::string ExfatGeometryProblem(const ExfatEngineContext* ctx);
// header: the 1024-byte header block of saved scan information (0 when shorter).
int ExfatRestoreContext(ExfatEngineContext* ctx, std::span<uint8_t> header, SavedScanIn& in);

// ---- FAT check, chains and work files ----
// The work files are this scan's own (anonymous memory, or unlinked files in
// a private folder inside ExfatWorkFolder); when one cannot be made, the
// user is told once (IDS_WORK_FILES_FAILED) with the reason in the log, and
// the function returns 0: the scan ends instead of listing less.
// Checks the FAT and copies it into exFat.dat; 0 when the copy failed.
int ExfatCheckFat(ExfatEngineContext* ctx);
uint32_t ExfatVerifyFat(ExfatEngineContext* ctx);
int ExfatCopyFatToFile(ExfatEngineContext* ctx);
int ExfatWriteClusterMap(ExfatEngineContext* ctx);
void ExfatMarkClusterMap(uint64_t cluster, const FoundItem& item, ExfatEngineContext* ctx);
// ClusterMap.dat says the cluster is in use (clusters the map does not
// cover count as in use, so no pass reads outside the volume).
bool ExfatClusterInUse(const ExfatEngineContext* ctx, uint64_t cluster);
// The cluster count cut to the clusters the source holds: a damaged boot
// sector may claim billions of clusters past the end of a small source, and
// the cluster map and the cluster sweeps stop where the source ends.
uint64_t ExfatSourceClusterCount(const ExfatEngineContext* ctx);
// The allocation bitmap as the volume holds it, read on first use (from
// where the root folder's bitmap entry puts it) and kept until the claims
// are reset; null when it cannot be read at all. Its sectors that could not
// be read are noted in it (their bits say nothing).
std::shared_ptr<const AllocationBitmap> ExfatAllocationOf(ExfatEngineContext* ctx);
// The FAT chain of an item whose entry set says its clusters are chained,
// when that chain is there and agrees with the item's size (bytes): exactly
// the clusters that size needs, each inside the cluster heap, the last
// holding the end mark. Empty when there is no usable chain (no FAT copy,
// contiguous mode, size 0, a chain that ends early, runs on, loops or leaves
// the heap).
std::vector<uint32_t> ExfatUsableChain(const ExfatEngineContext* ctx, uint64_t firstCluster, uint64_t size);
// The cluster's FAT entry lies in a FAT sector that could not be read: the
// zero exFat.dat holds there says nothing.
bool ExfatFatEntryUnread(const ExfatEngineContext* ctx, uint64_t cluster);
// The FAT holds a chain for the cluster: not contiguous mode, the cluster
// lies in the cluster heap and its entry in exFat.dat is in use (not 0),
// whether or not the chain then agrees with a size.
bool ExfatChainStarts(const ExfatEngineContext* ctx, uint64_t firstCluster);
// The folder the private work-file folders are made in: the context's
// WorkFolder, else the user's temp folder.
std::filesystem::path ExfatWorkFolder(const ExfatEngineContext* ctx);

// ---- clusters claimed twice ----
// What the live items of a scan claim (ExfatClaims.cpp): built once from the
// found list, after a scan or at the first read of a loaded scan's item.
std::shared_ptr<const ClusterClaims> ExfatClaimsOf(const ExfatEngineContext* ctx);
// The free clusters of the volume raw finds lie in: those the cluster map
// (the allocation bitmap) marks free and no live item claims; where the
// bitmap could not be read, free only by a guess. Null without a cluster
// map. fresh: made again from the map (a raw scan starts).
std::shared_ptr<const raw::FreeClusterRuns> ExfatRawFreeRunsOf(ExfatEngineContext* ctx, bool fresh = false);
void ExfatResetClaims(ExfatEngineContext* ctx);
// Builds the claims of the scan just made and logs the files that share clusters.
void ExfatReportSharedClusters(ExfatEngineContext* ctx);
// The clusters of a live file of a live folder, in file order: its FAT
// chain (when its set says its clusters are chained), or consecutive
// clusters; a chain whose first entry is free goes on in the next clusters
// no other live item claims, a guess: then guess (when given) receives why
// (a line for the log). A chain that does not fit the size ends before a
// cluster the allocation bitmap marks free (a deleted file's). Cut before
// the first cluster the file loses to another item that claims it too;
// guess also says why a list ends short of the size.
std::vector<uint32_t> ExfatLiveFileClusters(ExfatEngineContext* ctx, const FoundItem& item,
                                            std::string* guess = nullptr);

// ---- directory entry sets and the folder walk ----
// One entry set as the directory reader takes it (formats/ExfatDirectory.h),
// with the item it describes: attribute, times, size (DataLength, the size
// the file system gives), first cluster, and flag 0x02 unless the stream
// extension's flags say exactly "allocation possible, no FAT chain".
struct EntrySet : exfatdir::EntrySet {
    FoundItem item{};
};
// Reads the set whose file entry is at pos (only inside buffer).
EntrySet ReadEntrySet(std::span<const uint8_t> buffer, size_t pos);
// Notes the valid data length of a file whose set puts it below the size,
// under the item id the set was given (ExfatEngineContext::ValidLengths).
void ExfatNoteValidLength(ExfatEngineContext* ctx, const exfatdir::EntrySet& set, int32_t itemId);

void ExfatWalkDirectory(ExfatEngineContext* ctx, uint64_t rootCluster);
void ExfatParseDirectoryClusters(ExfatEngineContext* ctx, int contiguous, int32_t parentId, uint64_t firstCluster,
                                 int deletedContent, uint64_t size = 0);
int ExfatParseEntrySet(FoundItem& item, uint32_t offset, ExfatEngineContext* ctx, std::span<const uint8_t> buffer,
                       std::u16string& name);
bool ExfatIsKnownFolder(const ExfatEngineContext* ctx, uint64_t firstCluster);
bool ExfatIsCandidate(const ExfatEngineContext* ctx, uint64_t firstCluster);
int ExfatDropCandidate(ExfatEngineContext* ctx, uint64_t firstCluster);
void ExfatAppendCandidate(ExfatEngineContext* ctx, const ExfatDirCandidate& candidate);
void ExfatPushPendingFolder(ExfatEngineContext* ctx, const FoundItem& item, std::u16string_view name);
void ExfatPopPendingFolder(ExfatEngineContext* ctx);
void ExfatPostPendingFolders(ExfatEngineContext* ctx);
// Reads one cluster into buffer (sized to it) through the engine base's
// ReadSpan: sectors that cannot be read are zeros. Which of its sectors were
// read (units of one sector); none for a cluster outside the heap.
std::optional<SpanRead> ReadClusterSpan(ExfatEngineContext* ctx, uint64_t cluster, std::vector<uint8_t>& buffer);
// The same; true when the whole cluster was read.
bool ReadCluster(ExfatEngineContext* ctx, uint64_t cluster, std::vector<uint8_t>& buffer);
// A cluster of a directory with the next one behind it (entry sets may run
// on into it), and which of their sectors were read: those that were not
// are zeros, and a set that rests on one of them is not taken.
struct DirectoryWindow {
    std::vector<uint8_t> bytes;
    std::vector<bool> sectorRead;  // one per sector of bytes
    size_t clusterBytes = 0;       // of the first cluster
    uint32_t cluster = 0;
    uint32_t nextCluster = 0;  // 0: none behind it
    // The cluster as ReadClusterSpan read it, and the next one behind it
    // when it was read (nextRead none: a cluster outside the heap, or none).
    void Assemble(const std::vector<uint8_t>& first, const std::optional<SpanRead>& firstRead,
                  const std::vector<uint8_t>& next, const std::optional<SpanRead>& nextRead);
    // Every byte the set read at pos rests on was read (exfatdir::EntrySet::ReadEnd).
    bool SetRead(const exfatdir::EntrySet& set, size_t pos) const;
};
// Runs scan over each cluster of a directory with the next cluster behind it
// (sets may cross the boundary): scan(window, start position) returns where
// it stopped; the next cluster's scan starts that far into it. A cluster none
// of whose sectors can be read is not scanned. Steps progress bar 1207 per
// cluster.
// extend (when given) is asked, before the last cluster is scanned, for a
// cluster to read behind it (none: the walk ends there); the walk then goes
// on into that cluster.
void ForEachDirectoryWindow(ExfatEngineContext* ctx, const std::vector<uint32_t>& clusters,
                            const std::function<size_t(const DirectoryWindow&, size_t)>& scan,
                            const std::function<std::optional<uint32_t>(uint32_t, std::span<const uint8_t>)>& extend =
                                {},
                            size_t firstStart = 0);
// Where the last file entry of a folder's cluster (its bytes) stands whose
// set runs past the cluster's end; none when the cluster ends on a set's end.
std::optional<size_t> ExfatOpenSetAt(std::span<const uint8_t> bytes);
// A folder's cluster (its bytes) that ends inside an entry set: the lost
// folder candidate, not yet read, that begins with the rest of that set
// (its secondary entries, with a set checksum that agrees). None when the
// cluster ends on a set's end or no candidate carries it on.
std::optional<uint32_t> ExfatSetContinuation(ExfatEngineContext* ctx, uint32_t cluster,
                                             std::span<const uint8_t> bytes);

// ---- Quick and Deleted Recovery ----
// Reads and judges the main and then the backup boot sector; for the raw
// scan every odd cluster size is refused. 1 when one was accepted.
int ExfatAcceptBootSector(ExfatEngineContext* ctx, bool forRaw);
int ExfatReadVolumeInfo(ExfatEngineContext* ctx);
int ExfatQuickScan(ExfatEngineContext* ctx, int deletedOnly);
void ExfatBuildDirectoryTree(ExfatEngineContext* ctx);
void ExfatAddDeletedEntries(ExfatEngineContext* ctx);
void ExfatAddDeletedFolders(ExfatEngineContext* ctx);
void ExfatBuildDeletedTree(ExfatEngineContext* ctx);
int ExfatDeletedScan(ExfatEngineContext* ctx);
// Clusters tested per 1 MiB sweep read (at least 1).
uint32_t ExfatClustersPerRead(uint32_t sectorsPerCluster);

// ---- the geometry the directory entry sets were written with ----
// What the Advance sweep notes of the sets it reads: the sectors whose
// first entry opens a set (checksum holding) or is one of the root's own,
// and the folders the sets name (first cluster, DataLength, where named).
struct GeometryEvidence {
    struct Folder {
        uint32_t firstCluster = 0;
        uint64_t dataLength = 0;
        uint64_t setSector = 0;  // where the set that names it lies
    };
    std::vector<uint64_t> directorySectors;  // volume-relative
    std::vector<uint64_t> rootSectors;       // those that open with the root's own entries
    std::vector<Folder> folders;
    // Notes the sets of `buffer`, whose first sector is firstSector.
    void Note(std::span<const uint8_t> buffer, uint64_t firstSector);
};
// The geometry the sets were written with, when it differs from the boot
// sector's and places more of their folders where sets lie (at least two).
struct WrittenGeometry {
    uint64_t sectorsPerCluster = 0;
    uint64_t heapStart = 0;  // volume-relative sector of cluster 2
    uint64_t placed = 0;     // folders it places where sets lie
    uint64_t current = 0;    // folders the boot sector's geometry places so
    uint64_t folders = 0;    // folders the sets name
};
std::optional<WrittenGeometry> ExfatWrittenGeometry(const ExfatEngineContext* ctx, GeometryEvidence& evidence);
// That geometry, taken (cluster size, heap start, cluster count, no FAT):
// the log says so, and true is returned (ExfatGeometry.cpp).
bool ExfatRebuildGeometry(ExfatEngineContext* ctx, GeometryEvidence& evidence);

// ---- Advance Recovery and lost folders ----
int ExfatAdvancedScan(ExfatEngineContext* ctx, int deletedOnly);
// 0 when the cluster map could not be made.
int ExfatSearchVolume(ExfatEngineContext* ctx);
void ExfatSweepClusters(ExfatEngineContext* ctx);
bool ExfatIsDirectoryCluster(const ExfatEngineContext* ctx, std::span<const uint8_t> cluster);
void ExfatAddLostFolders(ExfatEngineContext* ctx, int readByChain);
// The sweep's root: the boot sector's root cluster read as the root (parent 0)
// where its bitmap and up-case entries verify; else nothing.
void ExfatPostSoundRoot(ExfatEngineContext* ctx);
// Reads on each deleted folder of OpenFolderEnds into the lost folder
// candidate that holds the rest of the set across its cluster's end (that
// candidate then is no lost folder of its own); empties the list.
void ExfatJoinOpenFolderEnds(ExfatEngineContext* ctx);
void ExfatParseLostFolder(ExfatEngineContext* ctx, int32_t parentId, uint64_t firstCluster, int deletedContent);

// ---- Raw Recovery ----
int ExfatRawScan(ExfatEngineContext* ctx);
void ExfatRawScanFreeClusters(ExfatEngineContext* ctx);

}  // namespace morvane::exfat
