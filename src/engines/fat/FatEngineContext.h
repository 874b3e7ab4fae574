#pragma once
// The FAT12/16/32 engine's context: geometry of the volume or sector range,
// the in-memory FAT copy, the one-byte-per-cluster map, the work lists of the
// tree builders, the raw finds and the result counters. One context per scan;
// it stays with the program after the scan for the saver, the previews and
// the scan-information writer. It reads its sectors through its block source
// and reports to its scan sink.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engines/raw/RawScheme.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundItem.h"
#include "scan/ScanSink.h"

namespace morvane {

class IScanProgress;

// One row of a value-frequency table (the geometry vote and the lost-volume
// search): unique by (key, value).
struct ValueCount {
    uint32_t key = 0;
    uint32_t count = 0;
    uint32_t value = 0;
};
// Counts one occurrence of (key, value). The table grows as needed.
void CountValue(std::vector<ValueCount>& table, uint32_t key, uint32_t value);
// Highest count first, then highest value (signed comparison).
void SortValueCounts(std::vector<ValueCount>& table);

namespace fat {

// A directory start found by the critical-information search.
struct DirectoryStartRecord {
    uint32_t sector = 0;   // volume-relative
    uint32_t cluster = 0;  // named by the "." entry
    uint16_t vote = 0;     // this record's own sectors-per-cluster vote
};

// KnownFolders / LostFolders node: first cluster and the folder's item id
// (KnownFolders), or the parent directory's first cluster that becomes the
// parent's item id once that parent is posted (LostFolders).
struct FatFolderNode {
    uint64_t firstCluster = 0;
    uint64_t value = 0;
};

struct FatDeletedFolderNode {
    uint64_t firstCluster = 0;
    int64_t parentId = 0;  // the Deleted search keeps the parent's cluster here
    uint32_t entryOffset = 0;
    uint32_t entryCluster = 0;  // 0 for the FAT12/16 root region
    int64_t precedingCluster = -1;
    int64_t itemId = 0;
    bool posted = false;
};

// An insertion-ordered list with a count index by first cluster, so that
// membership tests stay cheap on volumes with many folders.
template <class Node>
class FolderList {
public:
    using Iter = typename std::list<Node>::iterator;
    void Append(const Node& n) {
        m_nodes.push_back(n);
        ++m_index[n.firstCluster];
    }
    bool Contains(uint64_t cluster) const {
        auto it = m_index.find(cluster);
        return it != m_index.end() && it->second > 0;
    }
    Node* Find(uint64_t cluster) {
        if (!Contains(cluster)) return nullptr;
        for (auto& n : m_nodes)
            if (n.firstCluster == cluster) return &n;
        return nullptr;
    }
    // Unlinks the first node with that cluster; false when none.
    bool Remove(uint64_t cluster) {
        if (!Contains(cluster)) return false;
        for (auto it = m_nodes.begin(); it != m_nodes.end(); ++it)
            if (it->firstCluster == cluster) {
                Erase(it);
                return true;
            }
        return false;
    }
    Iter Erase(Iter it) {
        if (--m_index[it->firstCluster] == 0) m_index.erase(it->firstCluster);
        return m_nodes.erase(it);
    }
    void Clear() {
        m_nodes.clear();
        m_index.clear();
    }
    bool Empty() const { return m_nodes.empty(); }
    size_t Size() const { return m_nodes.size(); }
    std::list<Node>& Nodes() { return m_nodes; }
    const std::list<Node>& Nodes() const { return m_nodes; }

private:
    std::list<Node> m_nodes;
    std::unordered_map<uint64_t, uint32_t> m_index;
};

// A live folder entered in the Deleted style whose posting waits for a
// deleted descendant.
struct PendingFolderNode {
    FoundItem item{};
    std::u16string name;
    bool posted = false;
};

// What tells the root's files apart: the first cluster, and for an empty
// file (which owns none) its name.
inline std::pair<uint64_t, std::u16string> RootFileKey(const FoundItem& item, const std::u16string& name) {
    return {uint64_t{item.start}, item.start == 0 ? name : std::u16string()};
}

}  // namespace fat

struct ClusterClaims;

struct FatEngineContext : CountingEngineContext, FatLinking {
    FatEngineContext() : CountingEngineContext(EngineKind::Fat) {}
    ~FatEngineContext() override;

    // The engine's operations (FatEngineOperations.cpp).
    bool Offers(EngineOp op) const override;
    int InitContext() override;
    int QuickScan(int deletedOnly) override;
    int AdvancedScan(int deletedOnly) override;
    void MarkOverwrittenItems() override;
    int RawScan() override;
    int InitSectorRange(uint64_t first, uint64_t last) override;
    int RawSectorScan() override;
    std::optional<uint64_t> ClusterToSector(uint64_t cluster) const override;
    std::unique_ptr<ItemDataReader> ItemData() override;
    int GetFatMode() const override;
    bool SetFatMode(uint8_t mode) override;
    bool WriteScanInfo(std::span<uint8_t> header, SavedScanOut& out) override;
    int ReadScanInfo(std::span<uint8_t> header, SavedScanIn& in) override;

    uint32_t ClusterMapBytes = 0;
    std::vector<fat::DirectoryStartRecord> CriticalRecords;  // only while the search runs
    uint32_t CriticalBytes = 0;
    std::vector<uint8_t> ClusterMap;  // 0 free, 1 in use by the FAT, 2 claimed
    uint32_t ClusterLimit = 0;        // valid clusters: 2 <= n < ClusterLimit
    std::unique_ptr<raw::RawProbeHolder> RawProbe;
    std::vector<uint8_t> FatCopy;  // SectorsPerFat x 512, or empty
    // The sectors of FatCopy no copy could give (indexes, sorted): zeros
    // there say nothing of the chains through them.
    std::vector<uint32_t> FatUnreadSectors;
    uint32_t SectorsPerFat = 0;
    uint32_t RootCluster = 0;
    uint32_t RootDirSectors = 0;
    uint32_t ReservedSectors = 0;
    uint8_t FatCount = 2;  // FAT copies before the root and the data area
    fat::FolderList<fat::FatFolderNode> KnownFolders;
    fat::FolderList<fat::FatDeletedFolderNode> DeletedFolders;
    fat::FolderList<fat::FatFolderNode> LostFolders;
    std::list<raw::RawFileRecord> PendingRawFiles;
    std::list<raw::RawTypeFolder> RawTypeFolders;
    uint8_t AdvancedMode = 0;
    uint32_t ClusterRawMatching = 0;
    uint32_t LostPassRunning = 0;
    uint8_t FatMode = FAT_MODE_FAT1;

    // Not part of the record: the pending-ancestor stack of the
    // Deleted-style walk (empty between walks).
    std::vector<fat::PendingFolderNode> PendingFolders;
    bool LostFolderPosted = false;
    int WalkDepth = 0;  // nesting of directory walks (bounded against cross-linked folders)
    // The files posted directly under the root (fat::RootFileKey), so that
    // the root-file pass does not post a file the root walk already posted.
    std::set<std::pair<uint64_t, std::u16string>> RootFileStarts;
    // What the live items claim (FatClaimsOf), made once and then shared
    // with the saver's and the previews' threads; reset when the chains
    // change (a scan, another FAT copy loaded).
    mutable std::mutex ClaimsMutex;
    mutable std::shared_ptr<const ClusterClaims> Claims;
    // The free clusters the raw finds of the volume lie in (FatRawFreeRunsOf),
    // made by the raw scan, or on first use from the cluster map.
    mutable std::mutex RawFreeMutex;
    mutable std::shared_ptr<const raw::FreeClusterRuns> RawFree;
};

}  // namespace morvane
