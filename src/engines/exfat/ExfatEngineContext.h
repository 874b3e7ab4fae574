#pragma once
// The exFAT engine's context: where the volume lies and how it is read, the
// geometry from the boot sector, the two work files (the FAT copy exFat.dat
// and the one-byte-per-cluster map ClusterMap.dat), the folder and candidate
// lists of the directory passes, the raw finds' folders and the result
// counters. One context per scan; it stays in the application state after
// the scan for the saver, the previews and the scan-information writer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engines/raw/RawScheme.h"
#include "platform/RawDevice.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundItem.h"
#include "scan/ScanSink.h"

namespace morvane {

class FoundList;
class IScanProgress;
class IQuestionSink;

struct ClusterClaims;

namespace exfat {

// A folder already posted or read: its first cluster and item id.
struct ExfatFolderNode {
    uint64_t FirstCluster = 0;
    int32_t ItemId = 0;
};

// A deleted or lost directory still to be read.
struct ExfatDirCandidate {
    uint64_t FirstCluster = 0;
    int64_t ParentId = 0;  // 0 for the root and for lost directories
    int64_t ItemId = 0;
    uint32_t EntryOffset = 0;     // of its file entry inside DirCluster
    uint32_t DirCluster = 0;      // 0 for a directory found by a cluster sweep
    uint32_t NextDirCluster = 0;  // the directory's next cluster, where a set may run on (0: none)
    bool Dropped = false;         // removed while a pass walks the list
};

// The allocation bitmap as read from the volume: bit k says whether cluster
// k + 2 is in use. Kept apart from ClusterMap.dat, which the scans mark with
// what they found.
struct AllocationBitmap {
    std::vector<uint8_t> bits;
    uint64_t clusters = 0;  // clusters the bits cover
    // The bitmap's sectors that could not be read (indexes from its first
    // byte, 512 bytes each, sorted): their bits say nothing.
    std::vector<uint64_t> unreadSectors;
    // Whether the bitmap says the cluster is in use; none outside it or
    // where its bit lies in a sector that could not be read.
    std::optional<bool> InUse(uint64_t cluster) const {
        if (cluster < 2 || cluster - 2 >= clusters) return std::nullopt;
        const uint64_t k = cluster - 2;
        if (!unreadSectors.empty() && std::binary_search(unreadSectors.begin(), unreadSectors.end(), k / (8 * 512)))
            return std::nullopt;
        return ((bits[static_cast<size_t>(k / 8)] >> (k % 8)) & 1) != 0;
    }
};

// A live folder whose posting waits for a deleted descendant (deleted-only passes).
struct ExfatPendingFolder {
    FoundItem Item{};
    std::u16string Name;
};

// One work file of one scan. Written once in large blocks, then mapped:
// read-only for exFat.dat, read-write for ClusterMap.dat, so that a chain
// step or a cluster test costs no system call. The file has no name anyone
// else can open: no other scan (another window, another process) can ever
// truncate or rewrite it under this scan's mapping.
class WorkFile {
public:
    WorkFile() = default;
    ~WorkFile();
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;

    // Anonymous memory (memfd); name only labels it.
    bool CreateInMemory(const char* name, std::string* error = nullptr);
    // A file in a private folder made for it inside folder (mode 0700), then
    // unlinked together with that folder: nothing is left behind, even when
    // the program dies.
    bool CreateInFolder(const std::filesystem::path& folder, const char* name, std::string* error = nullptr);
    bool Append(const void* data, size_t bytes);
    // Ends the writing and maps the whole file; false when that fails (the
    // file is then closed).
    bool Map(bool writable);
    void Close();

    bool IsOpen() const { return m_fd.Valid(); }
    uint64_t Size() const { return m_size; }
    const uint8_t* Data() const { return m_map; }
    uint8_t* MutableData() { return m_writable ? m_map : nullptr; }
    // Where the file was made (the name it had before it was unlinked), or
    // "memory:<name>"; for log lines.
    const std::filesystem::path& Path() const { return m_path; }

private:
    UniqueFd m_fd;
    std::filesystem::path m_path;
    uint64_t m_size = 0;
    uint8_t* m_map = nullptr;
    bool m_writable = false;
};

// The posted folders, in order, with a lookup by first cluster.
class FolderNodeList {
public:
    void Append(uint64_t firstCluster, int32_t itemId);
    bool Contains(uint64_t firstCluster) const { return m_index.count(firstCluster) != 0; }
    void Clear();
    const std::vector<ExfatFolderNode>& Nodes() const { return m_nodes; }
    size_t Size() const { return m_nodes.size(); }

private:
    std::vector<ExfatFolderNode> m_nodes;
    std::unordered_map<uint64_t, uint32_t> m_index;
};

// The candidates, in order; a pass may append while it walks the list, and
// a drop only marks the node, so no walk ever loses its place.
class CandidateNodeList {
public:
    void Append(const ExfatDirCandidate& c);
    bool Contains(uint64_t firstCluster) const;
    bool Drop(uint64_t firstCluster);
    void Clear();
    std::list<ExfatDirCandidate>& Nodes() { return m_nodes; }
    size_t Live() const { return m_live; }

private:
    std::list<ExfatDirCandidate> m_nodes;
    std::unordered_map<uint64_t, uint32_t> m_index;  // live nodes per first cluster
    size_t m_live = 0;
};

}  // namespace exfat

struct ExfatEngineContext : CountingEngineContext {
    ExfatEngineContext() : CountingEngineContext(EngineKind::Exfat) {}
    ~ExfatEngineContext() override;

    // The engine's operations (ExfatEngineOperations.cpp).
    bool Offers(EngineOp op) const override;
    int InitContext() override;
    int QuickScan(int deletedOnly) override;
    int AdvancedScan(int deletedOnly) override;
    void MarkOverwrittenItems() override;
    int DeletedScan() override;
    int RawScan() override;
    std::optional<uint64_t> ClusterToSector(uint64_t cluster) const override;
    std::unique_ptr<ItemDataReader> ItemData() override;
    bool WriteScanInfo(std::span<uint8_t> header, SavedScanOut& out) override;
    int ReadScanInfo(std::span<uint8_t> header, SavedScanIn& in) override;

    // The next item id. A volume that claims about 2^31 clusters starts its
    // ids near the top of the range: they stop there instead of overflowing.
    int32_t TakeItemId() { return NextItemId < INT32_MAX ? NextItemId++ : NextItemId; }
    // Ids start again from first (a new scan or a loaded one): what the old
    // ids stood for goes with them.
    void StartItemIds(int32_t first) {
        NextItemId = first;
        ValidLengths.clear();
    }
    uint32_t FatLength = 0;
    // Sectors the source itself holds (the volume's size in the drive list),
    // kept apart from the boot sector's VolumeSectors; 0 when unknown. Bounds
    // the work files when a damaged boot sector claims a far larger volume.
    uint64_t SourceSectors = 0;
    uint32_t FatOffset = 0;
    uint32_t ClusterCount = 0;
    uint32_t RootCluster = 0;
    uint32_t ClusterMapBytes = 0;
    uint8_t MarkClusterMap = 0;
    exfat::FolderNodeList FolderList;
    exfat::CandidateNodeList CandidateList;
    std::list<raw::RawTypeFolder> RawFolderList;
    uint32_t BitmapCluster = 0;
    uint32_t ClusterRawMatching = 0;
    std::unique_ptr<RawProbeContext> RawProbe;
    exfat::WorkFile FatFileHandle;     // exFat.dat
    exfat::WorkFile ClusterMapHandle;  // ClusterMap.dat
    uint8_t FatMode = FAT_MODE_FAT1;
    // The FAT's sectors that could not be read (indexes from its first
    // sector, sorted): their entries are zeros in exFat.dat, and say
    // nothing of the chains through them.
    std::vector<uint64_t> FatUnreadSectors;
    // Files whose valid data length is below their size, by item id: their
    // bytes from the valid length to the size read as zeros, whatever their
    // clusters hold (ExfatNoteValidLength). Kept in a saved scan.
    std::unordered_map<int32_t, uint64_t> ValidLengths;

    // Not part of the record the context stands for:
    // Bytes per sector of the volume (boot sector byte 108). Every sector
    // count of the context is in 512-byte units whatever this is.
    uint32_t VolumeSectorBytes = 512;
    // First data sector, volume-relative: the boot sector's cluster heap when
    // its geometry is consistent, else the derived rule (see ExfatParseBootSector).
    uint64_t DataStartSector = 0;
    // Where the work files go. Empty: anonymous memory when both fit the
    // memory budget, else a private folder inside the user's temp folder.
    // Set: always a private folder inside it. Never on the source device.
    std::filesystem::path WorkFolder;
    // The work files could not be made and the user was told (once per scan).
    bool WorkFilesFailed = false;
    // The pending-ancestor stack of a deleted-only pass (empty between passes).
    std::vector<exfat::ExfatPendingFolder> PendingFolders;
    int WalkDepth = 0;
    // Deleted folders read from their first cluster alone whose cluster ends
    // inside an entry set: (that cluster, the folder's item id). The lost
    // folder posting joins each to the candidate that holds the set's rest.
    std::vector<std::pair<uint32_t, int32_t>> OpenFolderEnds;
    bool LostRootPosted = false;
    // What the live items claim (ExfatClaimsOf), made once and then shared
    // by the saver's and the previews' threads.
    mutable std::mutex ClaimsMutex;
    mutable std::shared_ptr<const ClusterClaims> Claims;
    // The allocation bitmap as the volume holds it (ExfatAllocationOf), read
    // once and shared the same way; reset with the claims.
    std::shared_ptr<const exfat::AllocationBitmap> Allocation;
    bool AllocationRead = false;
    // The free clusters the raw finds of the volume lie in
    // (ExfatRawFreeRunsOf), made by the raw scan, or on first use from the
    // cluster map.
    mutable std::mutex RawFreeMutex;
    mutable std::shared_ptr<const raw::FreeClusterRuns> RawFree;
};

}  // namespace morvane
