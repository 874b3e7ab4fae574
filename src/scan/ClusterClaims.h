#pragma once
// Clusters claimed by more than one live item, for the engines whose files
// lie in numbered clusters (FAT, exFAT, NTFS). On a sound volume every cluster
// belongs to one file or folder at most; a directory entry pointing into
// another file's chain, or a FAT entry bent into it, makes two items claim
// the same clusters, and one of them would be saved with the other's bytes.
// The engine says what each live item claims; the table built here says
// which live files lose such clusters (they are read up to the first one,
// and so reported partly recovered), with a log line naming the cluster and
// the other item, and which clusters some item claims at all, and by whom:
// a deleted or lost item's cluster that a live item claims is not its data.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scan/FoundItem.h"

namespace morvane {

class FoundList;

// One claimant: the root folder (no handle), a live folder or a live file.
struct ClusterClaimant {
    int32_t itemId = 0;
    uint64_t start = 0;
    bool file = false;
    // A file whose clusters agree with its size: the claim of a damaged
    // entry rarely does.
    bool consistent = false;
    FoundHandle handle = kNoFound;
};

struct ClusterClaims {
    // Live files that lose a cluster they share with another item: the
    // number of their clusters kept, by item id and first cluster.
    std::map<std::pair<int32_t, uint64_t>, uint64_t> kept;
    // Every cluster a claimant claims: sorted, merged runs [first, end).
    std::vector<std::pair<uint64_t, uint64_t>> claimed;
    // A log line for each file that loses a cluster (the first hundred).
    std::vector<std::string> notes;
    // Who claims the claimed clusters: sorted, disjoint runs [first, end),
    // each with the claimant that claims it first (its handle; kNoFound for
    // the root folder).
    struct OwnedRun {
        uint64_t first = 0;
        uint64_t end = 0;
        FoundHandle handle = kNoFound;
    };
    std::vector<OwnedRun> owners;

    bool Claimed(uint64_t cluster) const;
    // The first claimed cluster of [first, first + count), if any.
    std::optional<uint64_t> FirstClaimed(uint64_t first, uint64_t count) const;
    // The claimant of a claimed cluster; none when no item claims it.
    std::optional<FoundHandle> Owner(uint64_t cluster) const;
    std::optional<uint64_t> Kept(const FoundItem& item) const;
    // What the log says of the table: its notes, then how many files it
    // names without a note.
    std::vector<std::string> LogLines() const;
};

// Collects what each claimant claims, then settles who keeps each shared
// cluster: folders (whose entries the scan read from it) over files; then a
// file that starts there and whose clusters agree with its size; then one
// whose clusters agree with its size. Equal claims keep it for neither.
class ClusterClaimsBuilder {
public:
    // clusters: the claimant's clusters in its own order.
    void Add(const ClusterClaimant& claimant, const std::vector<uint32_t>& clusters);
    // The same for a claimant whose clusters come in runs (first, length),
    // in its own order (a run list).
    void AddRuns(const ClusterClaimant& claimant, const std::vector<std::pair<uint64_t, uint64_t>>& runs);
    // The table; list names the claimants in the notes.
    std::shared_ptr<const ClusterClaims> Finish(const FoundList& list) const;

private:
    // `length` clusters from `first`, the first of them its claimant's
    // `index`-th cluster.
    struct Run {
        uint64_t first = 0;
        uint64_t length = 0;
        uint64_t index = 0;
        size_t claimant = 0;
    };
    std::vector<ClusterClaimant> m_claimants;
    std::vector<Run> m_runs;
};

// The deleted files of a finished scan that may have lost their data (not
// raw finds, not empty ones), with their handles: what an engine's
// MarkOverwrittenItems (scan/EngineDispatch.h) decides on.
std::vector<std::pair<FoundItem, FoundHandle>> DeletedFilesWithData(const FoundList& list);

// For the engines whose deleted file's clusters come from one reader (as
// the save reads them): marks FOUND_FLAG_OVERWRITTEN on each deleted file
// of which `clustersOf` gives no cluster and says why (`why` set): the
// volume gave them to others. Stops once `stop` is set.
void MarkFilesLeftNoCluster(FoundList& list,
                            const std::function<std::vector<uint32_t>(const FoundItem&, std::string& why)>& clustersOf,
                            const std::atomic<int>& stop);

}  // namespace morvane
