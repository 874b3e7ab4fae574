#pragma once
// The state of one NTFS scan: where the volume lies and how to read it, the
// geometry from the boot sector, the $MFT run table, the scans' bookkeeping
// lists and counters, and where found items and progress go (its scan sink).
// The program holds it until the next scan; the saver and the previews read
// found files' data through it afterwards.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engines/ntfs/NtfsLayout.h"
#include "engines/raw/RawScheme.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundItem.h"
#include "scan/ScanSink.h"

namespace morvane {

class FoundList;
class IScanProgress;
class IQuestionSink;
struct DeviceHandle;

namespace ntfs {

class NtfsClusterUse;

// A folder posted so far: the record it stands for and its item id.
struct NtfsFolderNode {
    uint32_t RecordNumber = 0;
    int32_t ItemId = 0;
};

// A record that the Quick walk did not reach, with what the sweep read in it,
// so that placing it does not read it again.
struct NtfsPendingRecord {
    uint32_t RecordNumber = 0;
    uint32_t ParentRecord = 0;
    uint8_t Placed = 0;
    // 1 when the sweep described the record (else it is read when placed).
    uint8_t Described = 0;
    // 1 when the description gives an item: Item and Name are what is posted.
    uint8_t Postable = 0;
    // What a $LogFile node of a deleted file takes from the record.
    uint8_t DataStatus = 0;
    uint16_t DataAttrOffset = 0;
    uint16_t MappingPairsOffset = 0;
    FoundItem Item{};
    std::u16string Name;
};

// One distinct directory record met by the Advance sweeps.
struct NtfsAdvanceFolder {
    int32_t ItemId = 0;
    uint32_t ParentRecord = 0;
    uint64_t RecordSector = 0;
    uint8_t Posted = 0;
    uint32_t RecordNumber = 0;
};

// Sectors [FirstSector, EndSector) of the volume where a file system that
// was on it before it was formatted again kept its $MFT, outside the present
// one, and that file system's cluster size: the records found there are its
// files, whose runs count its clusters.
struct NtfsFormerMft {
    uint64_t FirstSector = 0;
    uint64_t EndSector = 0;
    uint32_t SectorsPerCluster = 0;
};

// A run of free clusters from $Bitmap (also the extents of $LogFile).
struct FreeExtent {
    uint32_t FirstCluster = 0;
    uint32_t ClusterCount = 0;
};

struct NtfsDeletedFile {
    uint64_t Size = 0;
    uint32_t ParentRecord = 0;
    uint32_t RecordNumber = 0;
    std::u16string Name;
    uint64_t Modified = 0;
    uint64_t Created = 0;
    uint8_t Flags = 0;        // FOUND_FLAG_COMPRESSED / FOUND_FLAG_ENCRYPTED
    uint8_t SizeFromLog = 0;  // 1 when the $LogFile update gave the size
};

struct NtfsDeletedFolder {
    uint32_t ParentRecord = 0;
    uint32_t RecordNumber = 0;
    std::u16string Name;
    uint64_t Modified = 0;
    uint64_t Created = 0;
    uint8_t Flags = 0;  // bit 0: the folder is deleted
    uint8_t Placed = 0;
};

// A deleted large file whose runs are rebuilt from $LogFile.
struct NtfsLogFileRunlist {
    uint32_t RecordNumber = 0;
    uint32_t RecordCluster = 0;
    uint32_t RecordVcn = 0;
    uint32_t RunCount = 0;
    uint32_t RunBytes = 0;
    uint16_t BlockInCluster = 0;
    uint16_t DataAttrOffset = 0;
    uint16_t MappingPairsOffset = 0;
    std::vector<uint8_t> RunData;  // NtfsRunEntry or NtfsCompressedRunEntry rows
    uint8_t DataStatus = 0;
    uint64_t Size = 0;
    FoundHandle FoundItem = kNoFound;  // the posted item (Quick scan only)
};

}  // namespace ntfs

struct NtfsEngineContext : CountingEngineContext {
    NtfsEngineContext() : CountingEngineContext(EngineKind::Ntfs) {}
    ~NtfsEngineContext() override;

    // The engine's operations (NtfsEngineOperations.cpp).
    bool Offers(EngineOp op) const override;
    int InitContext() override;
    int QuickScan(int deletedOnly) override;
    int AdvancedScan(int deletedOnly) override;
    void MarkOverwrittenItems() override;
    int RawScan() override;
    // The engine's one cluster rule: cluster c starts at the volume's sector
    // c × SectorsPerCluster (every cluster has one, so ClusterToSector
    // always answers).
    std::optional<uint64_t> ClusterToSector(uint64_t cluster) const override { return ClusterSector(cluster); }
    uint64_t ClusterSector(uint64_t cluster) const { return cluster * SectorsPerCluster; }
    std::unique_ptr<ItemDataReader> ItemData() override;
    bool WriteScanInfo(std::span<uint8_t> header, SavedScanOut& out) override;
    int ReadScanInfo(std::span<uint8_t> header, SavedScanIn& in) override;
    void FindChangedLoadedItems(const LoadedItems& items, std::vector<bool>& changed) override;
    void RenumberLoadedItem(FoundItem& item) const override;

    uint8_t LogFileRead = 0;
    uint8_t RootRecord = 5;
    std::vector<ntfs::NtfsRunEntry> MftRuns;
    std::vector<ntfs::NtfsRecordIndexEntry> RecordIndex;
    std::vector<uint8_t> VisitedMap;
    uint64_t MftSector = 0;
    uint64_t MftMirrSector = 0;
    // Bytes of a FILE record (1024, or 4096 on volumes of 4 KiB sectors) and
    // the 512-byte sectors one spans; every record is located by them.
    uint32_t RecordBytes = 1024;
    uint32_t RecordSectors() const { return RecordBytes / 512; }
    // Records the $MFT's runs hold.
    uint32_t MftRecords() const { return MftSectors / RecordSectors(); }
    // Not part of the record: the volume's end as the drive list gives it,
    // counted from the volume's first sector (where the backup boot sector is
    // looked for; the scans' bound); 0 when not known.
    uint64_t VolumeEnd = 0;
    uint32_t RecordIndexCount = 0;
    uint32_t LostRootMade = 0;
    // 1 while raw finds lie on free clusters only (the free-extent list
    // answers which), 0 when any cluster counts.
    uint32_t ClusterRawMatching = 0;
    // Not part of the record: the disk's sector a loaded saved scan's raw
    // finds count from (a file whose header says its sector-scan finds are
    // numbered on the disk), taken off each as it is loaded; 0: none.
    uint64_t LoadedRawOrigin = 0;
    std::vector<ntfs::NtfsFolderNode> FolderList;
    std::vector<ntfs::NtfsPendingRecord> PendingFolders;
    std::vector<ntfs::NtfsPendingRecord> PendingFiles;
    std::vector<ntfs::NtfsAdvanceFolder> AdvanceFolders;
    // The Advance sweep's cluster identifications, filed under "Raw Data
    // Folder(s)" at the end of the scan (extensions of at most 7 characters).
    std::list<raw::RawFileRecord> ClusterKinds;
    std::vector<ntfs::NtfsDeletedFolder> DeletedFolders;
    std::vector<ntfs::NtfsDeletedFile> DeletedFiles;
    std::vector<ntfs::FreeExtent> FreeExtents;
    // Clusters [first, end) among them whose $Bitmap sector could not be
    // read: free only by a guess.
    std::vector<std::pair<uint64_t, uint64_t>> UnsureFreeClusters;
    std::vector<ntfs::FreeExtent> LogFileExtents;
    std::vector<ntfs::NtfsLogFileRunlist> LogFileRunlists;
    // Not part of the record: the former file systems' $MFTs the Advance
    // sweeps met (found again from the record index when a scan is loaded).
    std::vector<ntfs::NtfsFormerMft> FormerMfts;
    // Not part of the record: the sectors of the present $MFT's records, up
    // to its data size, where a whole record 0 of the volume's cluster size
    // gave them (empty: not known). A record the sweeps found elsewhere is
    // none of the present volume's files.
    std::vector<ntfs::NtfsFormerMft> PresentMft;
    uint32_t FirstIndexedRecord = 0;
    uint32_t MftRunCount = 0;
    uint32_t MftRunBytes = 0;
    uint32_t MftSectors = 0;
    uint32_t SweepPosition = 0;
    // The probes' work state while an Advance or Raw scan runs (null otherwise).
    std::unique_ptr<RawProbeContext> RawProbe;

    // Not part of the record: whose clusters a deleted file's runs point at
    // now (the live items' claims and $Bitmap), built on first use after a
    // scan (engines/ntfs/NtfsClaims.h).
    std::mutex ClusterUseMutex;
    std::shared_ptr<ntfs::NtfsClusterUse> ClusterUse;
    // The free clusters the raw finds of the volume lie in
    // (NtfsRawFreeRunsOf), made by the raw scan, or on first use from the
    // free extents.
    std::mutex RawFreeMutex;
    std::shared_ptr<const raw::FreeClusterRuns> RawFree;

    // Lookups kept beside the lists (same answers as a walk from the head).
    std::unordered_map<uint32_t, int32_t> FolderIndex;         // record -> first item id
    std::unordered_map<uint32_t, size_t> DeletedFolderIndex;   // record -> DeletedFolders row
    std::unordered_map<uint32_t, size_t> RecordIndexByNumber;  // record -> first RecordIndex row
    std::unordered_map<uint32_t, size_t> AdvanceFolderIndex;   // record -> AdvanceFolders row
};

}  // namespace morvane
