/*
 * Keeps a volume's free clusters as parallel arrays of sorted, disjoint runs and reads a raw find
 * through them, stepping over clusters in use. Build or FromRuns takes away what live items claim
 * and hands the rest to Push, which keeps running totals; the queries then find their run by
 * binary search instead of walking clusters. FreeRunsView turns a find's sectors into volume
 * sectors through Locate, and RawFindClusters lists the clusters to copy through FindRuns, so both
 * follow the same runs. Runs must arrive in ascending order, as nothing here sorts them.
 */
#include "engines/raw/RawFreeRuns.h"

#include <algorithm>
#include <cstring>

#include "scan/ClusterClaims.h"
#include "scan/FoundItem.h"

namespace morvane::raw {

constexpr uint32_t kFreeRunsSector = 512;

// An empty piece is dropped, so callers may pass one freely. A piece that touches the last run
// lengthens it, so a gap between two stored runs holds at least one cluster that is not free;
// FirstPassedOver and the note of RawFindClusters rely on that.
void FreeClusterRuns::Push(uint64_t first, uint64_t end) {
    if (end <= first) return;
    if (!m_end.empty() && m_end.back() == first) {
        m_end.back() = end;
        return;
    }
    // Free clusters before this run: runs [2, 5) and [8, 10) give 0 and 3. The last run may still
    // grow by joining, which is harmless because its length is added only when the next run is
    // pushed.
    m_before.push_back(m_first.empty() ? 0 : m_before.back() + (m_end.back() - m_first.back()));
    m_first.push_back(first);
    m_end.push_back(end);
}

namespace {
void Extend(std::vector<std::pair<uint64_t, uint64_t>>& runs, uint64_t c) {
    if (!runs.empty() && runs.back().second == c) ++runs.back().second;
    else runs.emplace_back(c, c + 1);
}
}  // namespace

// Asks free() once for each cluster, in ascending order, which gives FromRuns its sorted runs. The
// guessed runs are gathered before claims are taken away, so they may still cover claimed
// clusters.
FreeClusterRuns FreeClusterRuns::Build(uint64_t first, uint64_t end, const std::function<bool(uint64_t)>& free,
                                       const ClusterClaims* claims, const std::function<bool(uint64_t)>& unsure) {
    std::vector<std::pair<uint64_t, uint64_t>> runs, guessed;
    for (uint64_t c = first; c < end; ++c) {
        if (!free(c)) continue;
        Extend(runs, c);
        if (unsure && unsure(c)) Extend(guessed, c);
    }
    return FromRuns(runs, claims, std::move(guessed));
}

FreeClusterRuns FreeClusterRuns::FromRuns(const std::vector<std::pair<uint64_t, uint64_t>>& runs,
                                          const ClusterClaims* claims,
                                          std::vector<std::pair<uint64_t, uint64_t>> unsure) {
    FreeClusterRuns out;
    out.m_unsure = std::move(unsure);
    // What a live item claims is not free, whatever the map says.
    const std::vector<std::pair<uint64_t, uint64_t>> none;
    const auto& claimed = claims ? claims->claimed : none;
    size_t k = 0;
    for (auto [first, end] : runs) {
        uint64_t at = first;
        while (k < claimed.size() && claimed[k].second <= at) ++k;
        // Run [2, 10) with [5, 8) claimed leaves [2, 5) and [8, 10). The walk uses j and leaves k
        // alone because a claim that reaches past this run may also cover the start of the next
        // one.
        for (size_t j = k; j < claimed.size() && claimed[j].first < end && at < end; ++j) {
            out.Push(at, std::max(at, claimed[j].first));
            at = std::max(at, claimed[j].second);
        }
        out.Push(at, end);
    }
    return out;
}

size_t FreeClusterRuns::RunAtOrAfter(uint64_t cluster) const {
    // The first run whose end lies past the cluster.
    return static_cast<size_t>(std::upper_bound(m_end.begin(), m_end.end(), cluster) - m_end.begin());
}

bool FreeClusterRuns::Free(uint64_t cluster) const {
    const size_t i = RunAtOrAfter(cluster);
    return i < m_first.size() && m_first[i] <= cluster;
}

std::optional<uint64_t> FreeClusterRuns::NextAfter(uint64_t cluster) const {
    // The last possible number has no successor; adding 1 would wrap to 0 and give the volume's
    // first free cluster.
    if (cluster == UINT64_MAX) return std::nullopt;
    const size_t i = RunAtOrAfter(cluster + 1);
    if (i >= m_first.size()) return std::nullopt;
    return std::max(m_first[i], cluster + 1);
}

// Counts all free clusters, less the runs before the start and the part of its own run before it.
// With runs [2, 5) and [8, 10), a start of 3 gives 5 - 0 - 1 = 4. A start in a gap counts from the
// next run.
uint64_t FreeClusterRuns::CountFrom(uint64_t start) const {
    const size_t i = RunAtOrAfter(start);
    if (i >= m_first.size()) return 0;
    const uint64_t total = m_before.back() + (m_end.back() - m_first.back());
    return total - m_before[i] - (start > m_first[i] ? start - m_first[i] : 0);
}

// Turns the start into a position among all free clusters, adds the index and looks up the run
// there. With runs [2, 5) and [8, 10), start 3 and index 2 give position 1 + 2 = 3, so cluster 8
// with 2 clusters in a row.
std::optional<std::pair<uint64_t, uint64_t>> FreeClusterRuns::Locate(uint64_t start, uint64_t index) const {
    const size_t i = RunAtOrAfter(start);
    if (i >= m_first.size() || m_first[i] > start) return std::nullopt;
    const uint64_t pos = m_before[i] + (start - m_first[i]);
    if (index > UINT64_MAX - pos) return std::nullopt;
    const uint64_t want = pos + index;
    // The last run that begins at or before the wanted position.
    const size_t j = static_cast<size_t>(std::upper_bound(m_before.begin(), m_before.end(), want) - m_before.begin()) -
                     1;
    const uint64_t into = want - m_before[j];
    // Only the last run can fail this: for an earlier one, the wanted position lies below the next
    // run's total.
    if (into >= m_end[j] - m_first[j]) return std::nullopt;
    return std::make_pair(m_first[j] + into, m_end[j] - m_first[j] - into);
}

std::optional<uint64_t> FreeClusterRuns::Nth(uint64_t start, uint64_t index) const {
    const auto at = Locate(start, index);
    if (!at) return std::nullopt;
    return at->first;
}

std::vector<std::pair<uint64_t, uint64_t>> FreeClusterRuns::FindRuns(uint64_t start, uint64_t count) const {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    size_t i = RunAtOrAfter(start);
    if (i >= m_first.size() || m_first[i] > start) return runs;
    uint64_t at = start;
    while (count > 0 && i < m_first.size()) {
        const uint64_t n = std::min(count, m_end[i] - at);
        runs.emplace_back(at, n);
        count -= n;
        if (++i < m_first.size()) at = m_first[i];
    }
    return runs;
}

// Looks only within the find's own runs, since an unsure run may also span claimed clusters that
// the find steps over.
std::optional<uint64_t> FreeClusterRuns::FirstUnsure(uint64_t start, uint64_t count) const {
    if (m_unsure.empty()) return std::nullopt;
    for (const auto& [first, length] : FindRuns(start, count)) {
        // The first unsure run that ends past this run's first cluster.
        auto it = std::upper_bound(m_unsure.begin(), m_unsure.end(), first,
                                   [](uint64_t c, const std::pair<uint64_t, uint64_t>& r) { return c < r.second; });
        if (it != m_unsure.end() && it->first < first + length) return std::max(it->first, first);
    }
    return std::nullopt;
}

uint64_t FreeClusterRuns::EndOf(uint64_t start, uint64_t count) const {
    if (count == 0) return start;
    if (const auto last = Nth(start, count - 1)) return *last + 1;
    // The free clusters end before the count does: go on after the last of them, and at least one
    // past the start, so a scan moves forward.
    return m_end.empty() ? start + 1 : std::max(start + 1, m_end.back());
}

// Keeps references to the source and the runs, so both must outlive the view. A start that is not
// free gives zero sectors, though CountFrom would count the runs after it; a product too large for
// 64 bits is held at the maximum.
FreeRunsView::FreeRunsView(BlockSource& base, const FreeClusterRuns& runs, uint64_t start, uint32_t sectorsPerCluster,
                           std::function<uint64_t(uint64_t)> clusterSector)
    : m_base(base),
      m_runs(runs),
      m_start(start),
      m_spc(std::max<uint32_t>(sectorsPerCluster, 1)),
      m_clusterSector(std::move(clusterSector)) {
    const uint64_t clusters = runs.CountFrom(start);
    m_sectors = runs.Free(start) ? (clusters > UINT64_MAX / m_spc ? UINT64_MAX : clusters * m_spc) : 0;
    if (const auto at = runs.Locate(start, 0)) m_consecutive = at->second;
}

// Takes whole sectors only. A read that crosses a gap is split: with 8 sectors a cluster, start 3
// and runs [2, 5) and [8, 10), 16 sectors from sector 8 come from clusters 4 and 8. On failure the
// buffer may already be partly filled.
bool FreeRunsView::Read(uint64_t sector, void* buffer, uint32_t byteCount) {
    if (byteCount % kFreeRunsSector != 0) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t left = byteCount / kFreeRunsSector;
    while (left > 0) {
        if (sector >= m_sectors) return false;
        const uint64_t k = sector / m_spc;
        const uint64_t off = sector % m_spc;
        const auto at = m_runs.Locate(m_start, k);
        if (!at) return false;
        // As many sectors as lie one after the other on the volume.
        const uint64_t n = std::min(left, at->second * m_spc - off);
        const uint64_t from = m_clusterSector(at->first);
        if (from == UINT64_MAX || !m_base.Read(from + off, out, static_cast<uint32_t>(n * kFreeRunsSector)))
            return false;
        out += n * kFreeRunsSector;
        sector += n;
        left -= n;
    }
    return true;
}

bool FreeRunsView::PassesOverUsed(uint64_t bytes) const { return FirstPassedOver(bytes).has_value(); }

// With 4096-byte clusters and 2 in a row from cluster 3, 10000 bytes need 3 clusters, so cluster 5
// is the one passed over; 8192 bytes need none.
std::optional<uint64_t> FreeRunsView::FirstPassedOver(uint64_t bytes) const {
    const uint64_t cb = uint64_t{m_spc} * kFreeRunsSector;
    const uint64_t clusters = (bytes + cb - 1) / cb;
    if (clusters <= m_consecutive || m_consecutive == 0) return std::nullopt;
    return m_start + m_consecutive;
}

std::optional<FindClusters> RawFindClusters(const FreeClusterRuns* runs, const FoundItem& item, uint64_t needed) {
    if (!runs || !runs->Free(item.start)) return std::nullopt;
    FindClusters out;
    const auto pieces = runs->FindRuns(item.start, needed);
    for (const auto& [first, length] : pieces)
        for (uint64_t c = first; c < first + length && c <= UINT32_MAX; ++c)
            out.clusters.push_back(static_cast<uint32_t>(c));
    // Tested first, so a find that is both unsure and passes over used clusters gets only this
    // note.
    if (const std::optional<uint64_t> unsure = runs->FirstUnsure(item.start, needed)) {
        out.note = "The allocation map's sector that describes cluster " + std::to_string(*unsure) +
                   " of the raw find at cluster " + std::to_string(uint64_t{item.start}) +
                   " could not be read: the cluster is taken as free, a guess, so the file is only partly "
                   "recovered.";
    } else if (pieces.size() > 1 && (item.extra & FOUND_RAW_GUESSED)) {
        const uint64_t passed = pieces[0].first + pieces[0].second;
        out.note = "The raw find at cluster " + std::to_string(uint64_t{item.start}) + " runs into cluster " +
                   std::to_string(passed) +
                   ", which is in use: the file is taken to go on in the free clusters after it, which its own "
                   "structure does not confirm, a guess, so it is only partly recovered.";
    }
    return out;
}

std::string RawNoFreeRunsNote(const FoundItem& item) {
    return "The volume's allocation map is not at hand for the raw find at cluster " +
           std::to_string(uint64_t{item.start}) +
           ": it is taken to lie in consecutive clusters, a guess, so it is only partly recovered.";
}

std::string RawNoFreeRunsLine() {
    return "The volume's allocation map could not be read: raw finds are taken to lie in consecutive clusters, a "
           "guess.";
}

}  // namespace morvane::raw
