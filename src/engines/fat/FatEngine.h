#pragma once
// The FAT12/16/32 engine's functions. Each takes the context; the context
// knows the scan sink it reports to (its found list, progress, log, stop
// flag) and the block source it reads.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engines/fat/FatData.h"
#include "engines/fat/FatEngineContext.h"
#include "formats/FatBootSector.h"

namespace morvane {

// ---- context and volume reads ----
int FatInitContext(FatEngineContext* ctx);
void FatApplyBootParams(FatEngineContext* ctx, const FatBootInfo* info);
void FatFreeContext(FatEngineContext* ctx);
void FatBuildClusterMap(FatEngineContext* ctx);
void FatMarkClusterUsed(FatEngineContext* ctx, uint64_t cluster);
// Where the FAT12/16 root region begins: ReservedSectors + FatCount x SectorsPerFat.
uint64_t FatRootRegionStart(const FatEngineContext* ctx);
uint64_t FatDataStart(const FatEngineContext* ctx);  // FatRootRegionStart + RootDirSectors
// The sectors of a block read at `cluster` that lie in the volume: at most
// `wanted`, none past cluster `end` (the first beyond the volume). A sweep's
// last block would otherwise ask past the volume's end and fail whole.
inline uint32_t FatBlockSectors(uint64_t cluster, uint64_t end, uint32_t spc, uint32_t wanted) {
    if (cluster >= end) return 0;
    const uint64_t left = end - cluster;  // clusters; spc is at most a few thousand sectors
    return left > wanted ? wanted : static_cast<uint32_t>(std::min<uint64_t>(wanted, left * spc));
}

// ---- FAT copies ----
int FatCheckFatStart(FatEngineContext* ctx);
void FatCheckFats(FatEngineContext* ctx);
int FatCompareFatCopies(std::vector<uint8_t>& buffer1, std::vector<uint8_t>& buffer2, FatEngineContext* ctx,
                        uint32_t* firstMismatch);
uint32_t FatVerifyFat(FatEngineContext* ctx, uint32_t firstSector, int copy);
// Reads entry n of the loaded copy; false outside the copy or without one.
bool FatReadEntry(const FatEngineContext* ctx, uint64_t n, uint32_t& value);

// ---- critical information ----
// Fills CriticalRecords with the volume's sectors that start a directory
// ("." then ".."), read in blocks as far as the volume goes.
void FatCollectDirectoryStarts(FatEngineContext* ctx);
int FatSearchCriticalInfo(FatEngineContext* ctx);
int FatCalculateParameters(FatEngineContext* ctx);
int FatEstimateClusterSize(FatEngineContext* ctx);

// ---- directory entries ----
// lead: the long-name entries in front of the buffer (fat::DirCluster::lead);
// without one, a long name is looked for at the end of precedingCluster.
int FatParseDirectoryEntry(uint32_t entryOffset, std::u16string& name, FatEngineContext* ctx,
                           std::span<const uint8_t> buffer, FoundItem& item, int64_t precedingCluster,
                           uint64_t currentCluster, int confirm, std::span<const uint8_t> lead = {});
// Plausibility of one 32-byte entry met in a cluster of unknown content: 0
// not an entry, 1 a file or folder, 2 skipped (long-name piece, label, no
// cluster). A span shorter than an entry is not one.
int FatValidateEntry(FatEngineContext* ctx, std::span<const uint8_t> entry, uint64_t highestCluster);
int FatValidateEntryFindHigh(uint32_t* outCluster, FatEngineContext* ctx, std::span<const uint8_t> entry,
                             uint64_t highestCluster);
// FatValidateEntryFindHigh for an entry of a root directory, whose entries
// are listed as they stand: an otherwise plausible empty file (first cluster
// 0, size 0) answers 1 rather than 2, as it is listed in any subfolder.
int FatValidateRootEntry(uint32_t* outCluster, FatEngineContext* ctx, std::span<const uint8_t> entry,
                         uint64_t highestCluster);
void FatWalkDirectory(FatEngineContext* ctx, int32_t parentId, uint64_t firstCluster, int singleCluster, int claim);
void FatParseClusterTail(FatEngineContext* ctx, int32_t parentId, uint64_t cluster, int claim);
int FatRemoveLostFolder(FatEngineContext* ctx, uint64_t cluster);

// ---- scans and trees ----
int FatQuickScan(FatEngineContext* ctx, int deletedOnly);
int FatAdvancedScan(FatEngineContext* ctx, int deletedOnly);
void FatAdvancedSearch(FatEngineContext* ctx);
void FatCreateDirectoryTree(FatEngineContext* ctx);
void FatBuildLostVolumeTree(FatEngineContext* ctx);
// The geometry of the Deleted search and of the sweep: a lost volume's, or
// the boot sector's (or its backup's); 0 when neither gives one (the caller
// ends the scan with FailNotValid).
int FatCheckBootForSweep(FatEngineContext* ctx);
void FatBuildQuickTree(FatEngineContext* ctx);
// The opening of every tree built from the live root: logs the tree stage's
// start and walks the root (FAT32: its cluster chain from RootCluster, put
// back to 2 when outside the data area; FAT12/16: the root region).
void FatWalkLiveRoot(FatEngineContext* ctx);
void FatWalkRootRegion(FatEngineContext* ctx);
void FatWalkRootChain(FatEngineContext* ctx, uint32_t rootCluster);
int FatParseDirectoryCluster(FatEngineContext* ctx, std::span<const uint8_t> buffer, FoundItem& tmpl,
                             int64_t precedingCluster, uint64_t currentCluster, int claim,
                             std::span<const uint8_t> lead = {});
void FatPushPendingFolder(FatEngineContext* ctx, const FoundItem& item, const std::u16string& name);
void FatPopPendingFolder(FatEngineContext* ctx);
void FatPostPendingFolders(FatEngineContext* ctx);
void FatAddDeletedFolders(FatEngineContext* ctx);
void FatAddDeletedEntries(FatEngineContext* ctx, int claim);
void FatAddLostFolders(FatEngineContext* ctx);
void FatBuildSweepTree(FatEngineContext* ctx);
void FatSweepClusters(FatEngineContext* ctx);
void FatWalkRootTree(FatEngineContext* ctx);

// ---- claims, lost roots, broken folders ----
void FatMarkItemClusters(FatEngineContext* ctx, uint64_t firstCluster, const FoundItem* item, int firstOnly);
void FatAddRootFilesAndBroken(FatEngineContext* ctx);
void FatAddRootRegionFiles(FatEngineContext* ctx);
void FatFindLostRootChains(FatEngineContext* ctx);
void FatAddLostRootChain(FatEngineContext* ctx, uint64_t cluster, int deleted);
bool FatLooksLikeRootDirectory(FatEngineContext* ctx, uint64_t cluster);
int FatAddOrphanDirectory(FatEngineContext* ctx, uint64_t cluster, uint64_t highest, int broken, int deleted);
void FatAddBrokenFolders(FatEngineContext* ctx);

// ---- Deleted search ----
void FatDeletedSearch(FatEngineContext* ctx);
void FatBuildDeletedTree(FatEngineContext* ctx);
void FatBuildLostDirectoryTree(FatEngineContext* ctx);
int FatParseLostDirectoryCluster(FatEngineContext* ctx, FoundItem& tmpl, std::span<const uint8_t> buffer);

// ---- raw ----
int FatMatchRawHeader(FatEngineContext* ctx, std::span<const uint8_t> candidate, std::u16string& extOut,
                      HeaderEntry* matched, FoundItem& item, uint64_t sector, uint64_t cluster, uint8_t& skip);
void FatNameRawFolders(FatEngineContext* ctx);
int FatInitSectorRange(FatEngineContext* ctx, uint64_t first, uint64_t last);
int FatRawSectorScan(FatEngineContext* ctx);
void FatRawScanSectors(FatEngineContext* ctx);
int FatRawScan(FatEngineContext* ctx);
void FatRawScanVolume(FatEngineContext* ctx);
void FatRawScanFreeClusters(FatEngineContext* ctx);

// ---- restore from saved scan information ----
// header: the 1024-byte header block (byte 1 is rewritten with the present
// drive byte of the source disk when it was looked for and found).
int FatRestoreContext(FatEngineContext* ctx, std::span<uint8_t> header, SavedScanIn& in);

namespace fat {

// ---- the engine's reporting (log lines, posting); the rest goes through
// the engine base's helpers (scan/EngineDispatch.h) ----
void LogStr(FatEngineContext* ctx, unsigned stringId, bool heading = false);
// "Started on:" / "Completed on :" / "Aborted on:" with the local time.
void LogTimeLine(FatEngineContext* ctx, unsigned stringId);
void CollapseAndRefresh(FatEngineContext* ctx);

// First-find set-up (root counted, the tree's root inserted) when nothing
// was posted yet.
void EnsureRoot(FatEngineContext* ctx);
// Ends a scan that found no volume: "Not a valid volume, or critical data
// structure of volume badly corrupt." (Quick, Advance and Deleted Recovery).
void FailNotValid(FatEngineContext* ctx);
// Posts an item: counters, filing, status line, entry count, a progress step.
FoundHandle PostItem(FatEngineContext* ctx, FoundItem& item, const std::u16string& name);
// The same for folders the engine makes itself.
inline FoundHandle PostFolder(FatEngineContext* ctx, FoundItem& item, const std::u16string& name) {
    item.attr = FOUND_ATTR_FOLDER;
    return PostItem(ctx, item, name);
}

// Reads `sectors` sectors from sector `first` of cluster `cluster` on
// through the engine's one read (EngineContext::ReadSpan) in units of
// unitSectors: the sectors that cannot be read are counted and left as
// zeros. None when the cluster has no sector (nothing is read).
std::optional<SpanRead> ReadClusterSpan(FatEngineContext* ctx, uint64_t cluster, uint32_t first, uint64_t sectors,
                                        uint8_t* buffer, uint32_t unitSectors);
// Reads one whole cluster (SectorsPerCluster sectors, the buffer grown to
// them); false when any of its sectors cannot be read (those are zeros).
[[nodiscard]] bool ReadCluster(FatEngineContext* ctx, uint64_t cluster, std::vector<uint8_t>& buffer);
// The source's sector past the end of what the engine scans: the volume's
// (FirstSourceSector 0), or the sector range's on the whole disk.
uint64_t ScannedEnd(const FatEngineContext* ctx);
// The geometry of a sector range's scan: clusters of one sector, cluster k
// at the source's sector k (a data area from sector 2: no reserved
// sectors, two FAT copies of one sector, no root region), read as
// consecutive clusters. A raw find of the range keeps its sector as its
// first cluster, and reads back from there.
void ApplySectorView(FatEngineContext* ctx);
// Whether the geometry is ApplySectorView's (a saved sector-range scan).
bool IsSectorView(const FatEngineContext* ctx);
// Clusters of the data area: (VolumeSectors - data start) / SectorsPerCluster.
uint64_t DataClusters(const FatEngineContext* ctx);
// Sectors the volume may be read over from its source's sector 0 on: the
// source's (an image file's length past the volume's start, or the whole
// disk's for a sector range), up to where the placement says another volume
// of the disk holds the sectors past the volume's entry; none when neither
// is known.
std::optional<uint64_t> SourceSectors(const FatEngineContext* ctx);
// Why the volume's sectors end after `held` (SourceSectors), for the log
// and save notes: "its source ends after N sectors", or that another
// volume of the disk holds them from there on.
std::string SourceEndText(const FatEngineContext* ctx, uint64_t held);
// The boot sector test of the Quick scan and of the sweep entries: reads the
// boot sector (or its backup) at the volume-relative sector, classifies and
// applies it, confirms its geometry (ConfirmBootGeometry) and answers
// whether that geometry is believable.
bool CheckBootSectorAt(FatEngineContext* ctx, uint64_t relativeSector);
// CheckBootSectorAt at each of fatboot::kBootSectorPlaces512 until one is believed.
bool CheckBootSectors(FatEngineContext* ctx);
// The geometry of a plausible boot sector (read at relativeSector, applied)
// confirmed by the root's entries: its subfolders where the geometry puts
// them, its files' chains as long as their sizes need. When they contradict
// it, the geometry they fit best is applied (the boot sector's or the FAT32
// backup copy's, with another cluster size or FAT12/16 root size), and the
// log says which was believed (FatGeometry.cpp).
void ConfirmBootGeometry(FatEngineContext* ctx, std::span<const uint8_t> boot, const FatBootInfo& info,
                         uint64_t relativeSector);
// Where the root lies, by what the volume holds, before its geometry is
// confirmed: a count of FAT copies (byte 16) that does not put the root
// where entries lie is replaced by the count of copies found in front of
// it, and a root region (FAT12/16, byte 17) that holds file data past its
// last entry is cut where that data starts. boot and info are changed and
// applied; the log says what was found.
void ConfirmRootPlace(FatEngineContext* ctx, std::span<uint8_t> boot, FatBootInfo& info);
// Plausibility of the geometry FatApplyBootParams copied.
bool BootParamsPlausible(const FatEngineContext* ctx);
// Geometry of a lost volume of known geometry from what the engine was told
// of the chosen drive; false when it is not one.
bool IsLostVolumeOfKnownGeometry(const FatEngineContext* ctx);
void ApplyLostVolumeGeometry(FatEngineContext* ctx);
// ClusterLimit from SectorsPerFat by type.
void SetClusterLimitFromFat(FatEngineContext* ctx);
// A found item's name as UTF-16 from a number ("%08lu" or decimal).
std::u16string NumberName(uint64_t value, int width = 0);
std::u16string FolderNumberName(uint64_t cluster);  // "Folder <cluster>"
void ClaimCluster(FatEngineContext* ctx, uint64_t cluster);
// The deleted bit of a folder posted by the lost-volume tree or the sweep.
bool FolderDeletedByFat(const FatEngineContext* ctx, uint64_t cluster);

}  // namespace fat
}  // namespace morvane
