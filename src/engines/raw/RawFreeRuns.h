#pragma once
// Where a raw find of a volume's free space lies: a file written around live
// data goes on in the next free clusters, not in the live file's. The free
// clusters of the volume (its allocation map, less what live items claim)
// are kept as sorted runs; a find takes its data from its first cluster on
// through the free clusters only. The scan sizes and checks a find through
// FreeRunsView (the find's clusters read as one run of sectors), and the
// saver copies the runs FindRuns gives, so both see the same bytes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/BlockSource.h"

namespace morvane {

struct ClusterClaims;
struct FoundItem;

namespace raw {

class FreeClusterRuns {
public:
    // The clusters in [first, end) that free() calls free and no claimant of
    // claims (may be null) claims. unsure (may be empty): whether a free
    // cluster is free only by a guess (the map's sector that describes it
    // could not be read).
    static FreeClusterRuns Build(uint64_t first, uint64_t end, const std::function<bool(uint64_t)>& free,
                                 const ClusterClaims* claims, const std::function<bool(uint64_t)>& unsure = {});
    // The same from runs [first, end) already known free, sorted and
    // disjoint; unsure: the runs free only by a guess, sorted and disjoint.
    static FreeClusterRuns FromRuns(const std::vector<std::pair<uint64_t, uint64_t>>& runs, const ClusterClaims* claims,
                                    std::vector<std::pair<uint64_t, uint64_t>> unsure = {});
    // The first of `count` free clusters from `start` on that is free only
    // by a guess; none when the map vouches for all.
    std::optional<uint64_t> FirstUnsure(uint64_t start, uint64_t count) const;

    bool Free(uint64_t cluster) const;
    // The first free cluster after `cluster`; none past the last.
    std::optional<uint64_t> NextAfter(uint64_t cluster) const;
    // Free clusters from `start` on (start counted when free).
    uint64_t CountFrom(uint64_t start) const;
    // The index-th free cluster from free cluster `start` on (0: start).
    std::optional<uint64_t> Nth(uint64_t start, uint64_t index) const;
    // The same with the free clusters that follow it one after the other
    // (itself counted).
    std::optional<std::pair<uint64_t, uint64_t>> Locate(uint64_t start, uint64_t index) const;
    // `count` free clusters from free cluster `start` on as runs (first,
    // length); fewer where the free clusters end.
    std::vector<std::pair<uint64_t, uint64_t>> FindRuns(uint64_t start, uint64_t count) const;
    // The cluster after the last of `count` free clusters from `start` on:
    // where a scan goes on after a find of that many clusters.
    uint64_t EndOf(uint64_t start, uint64_t count) const;
    bool Empty() const { return m_first.empty(); }

private:
    void Push(uint64_t first, uint64_t end);
    // The run holding `cluster`, or the first after it (size(): none).
    size_t RunAtOrAfter(uint64_t cluster) const;

    std::vector<uint64_t> m_first, m_end;
    std::vector<uint64_t> m_before;                       // free clusters in the runs before each
    std::vector<std::pair<uint64_t, uint64_t>> m_unsure;  // [first, end), sorted
};

// A find's free clusters from `start` read as one run of 512-byte sectors,
// sector 0 the first sector of `start`; the reads go to the engine's block
// source at its sectors. The probes read a find through it.
class FreeRunsView final : public BlockSource {
public:
    FreeRunsView(BlockSource& base, const FreeClusterRuns& runs, uint64_t start, uint32_t sectorsPerCluster,
                 std::function<uint64_t(uint64_t)> clusterSector);
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override;
    uint64_t SectorCount() const override { return m_sectors; }
    bool Present() const override { return m_base.Present(); }
    // Clusters from the start that lie one after the other.
    uint64_t Consecutive() const { return m_consecutive; }
    // Whether the first `bytes` of the find pass over clusters in use.
    bool PassesOverUsed(uint64_t bytes) const;
    // The first cluster in use the first `bytes` pass over (none: none).
    std::optional<uint64_t> FirstPassedOver(uint64_t bytes) const;

private:
    BlockSource& m_base;
    const FreeClusterRuns& m_runs;
    uint64_t m_start;
    uint32_t m_spc;
    std::function<uint64_t(uint64_t)> m_clusterSector;
    uint64_t m_sectors = 0;
    uint64_t m_consecutive = 0;
};

// The clusters the saver copies for a raw find marked FOUND_RAW_FREE: those
// of `needed` free clusters from its first on, and why they rest on a guess
// where they do (one is free only by a guess, or FOUND_RAW_GUESSED and
// clusters in use passed over; empty otherwise). None when runs is null or no longer has the find's first
// cluster free: the engine takes consecutive clusters then, with
// RawNoFreeRunsNote().
struct FindClusters {
    std::vector<uint32_t> clusters;
    std::string note;
};
std::optional<FindClusters> RawFindClusters(const FreeClusterRuns* runs, const FoundItem& item, uint64_t needed);
std::string RawNoFreeRunsNote(const FoundItem& item);
// The log line of a scan of free clusters that has no free runs: its finds
// lie in consecutive clusters.
std::string RawNoFreeRunsLine();

}  // namespace raw
}  // namespace morvane
