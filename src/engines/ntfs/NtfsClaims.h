#pragma once
// Whose clusters a deleted NTFS file's runs point at now. The present volume
// gives a cluster away in two places: its $Bitmap marks it in use, and a
// live file's or folder's run list claims it (scan/ClusterClaims.h, the
// table every engine fills with what its live items claim). Such a cluster
// holds another item's bytes, not the deleted file's: it is not read as
// the file's, and the log names the item that owns it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engines/ntfs/NtfsEngineContext.h"
#include "engines/ntfs/NtfsRecord.h"
#include "scan/ClusterClaims.h"

namespace morvane::ntfs {

// The runs of the volume's $Bitmap (record 6's unnamed $DATA, through its
// attribute list where it has one) as a run table; the sectors they hold.
uint64_t NtfsBitmapRunTable(NtfsEngineContext& ctx, std::vector<NtfsRunEntry>& rows);

// What the present volume says of one of its clusters.
enum class NtfsClusterState {
    Free,     // $Bitmap marks it free and no live item claims it
    Taken,    // $Bitmap marks it in use, or a live item claims it
    Unknown,  // no live item claims it, and its $Bitmap bit cannot be read
};

// The claims of the live items of a finished scan and the volume's $Bitmap,
// read as they are asked for. Safe to use from several threads.
class NtfsClusterUse {
public:
    NtfsClusterUse(NtfsEngineContext& ctx, std::shared_ptr<const ClusterClaims> claims);
    // The state of `cluster` (the volume's clusters), and how many clusters
    // from it, at most `count`, share that state.
    NtfsClusterState StateOf(uint64_t cluster, uint64_t count, uint64_t& same);
    // The path of the live item that claims `cluster`; empty when none does.
    std::string OwnerOf(uint64_t cluster) const;
    const ClusterClaims& Claims() const { return *m_claims; }

private:
    // The $Bitmap bit of a cluster; none when it cannot be read.
    std::optional<bool> BitmapInUse(uint64_t cluster);

    NtfsEngineContext& m_ctx;
    std::shared_ptr<const ClusterClaims> m_claims;
    std::mutex m_mutex;
    bool m_runsRead = false;
    std::vector<ResolvedRun> m_bitmapRuns;
    // Sectors of the bitmap read so far, by their index in it (empty: unreadable).
    std::map<uint64_t, std::vector<uint8_t>> m_sectors;
};

// The context's table, built on first use from the live items the scan
// posted (the root folder, live folders and files, lost ones among them).
std::shared_ptr<NtfsClusterUse> NtfsClusterUseOf(NtfsEngineContext& ctx);
// Drops the table (a new scan or a loaded one posts other items).
void NtfsResetClusterUse(NtfsEngineContext& ctx);

// At the end of a scan: marks FOUND_FLAG_OVERWRITTEN on each deleted file
// the scan posted whose data loses every cluster to the present volume
// (NtfsDataLoss::Overwritten, as the save tells it). Builds the context's
// table only when the scan posted such candidates.
void NtfsMarkOverwrittenItems(NtfsEngineContext& ctx);

// What a deleted item's data loses to the present volume: of the stored
// clusters its size needs (counted in the volume's clusters), those still
// free, those taken and those whose state is unknown.
struct NtfsDataLoss {
    uint64_t own = 0;
    uint64_t taken = 0;
    uint64_t unknown = 0;
    uint64_t firstTaken = 0;
    std::string owner;  // of firstTaken; empty when no live item claims it
    uint64_t firstUnknown = 0;

    // None of its clusters is its own any more: its data is overwritten.
    bool Overwritten() const { return taken != 0 && own == 0 && unknown == 0; }
    // Why the file is only partly recovered (or not at all), for the save
    // log; empty when every cluster is still its own.
    std::string Note() const;
};

}  // namespace morvane::ntfs
