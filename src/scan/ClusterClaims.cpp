/*
 * Settles which clusters more than one live item claims and what each file keeps of its own. The
 * builder stores each claimant's clusters as runs in the claimant's own order; Finish then sorts a
 * copy by first cluster, compares overlapping runs and fills the kept counts, the merged claimed
 * runs and the disjoint owner runs. The lookups are binary searches and depend on the ascending
 * order Finish gives those runs. The two free functions at the end work on the found list instead:
 * one copies out deleted files, the other flags those whose reader gives no cluster.
 */
#include "scan/ClusterClaims.h"

#include <algorithm>
#include <iterator>

#include "platform/Text.h"
#include "scan/FoundList.h"

namespace morvane {

namespace {

constexpr size_t kMaxLoggedNotes = 100;

// Ranks a claim to one cluster, where index is the cluster's position in the claimant's own order.
// A file that starts at the cluster but disagrees with its size still ranks 0.
int Strength(const ClusterClaimant& c, uint64_t index) {
    if (!c.file) return 3;
    if (index == 0 && c.consistent) return 2;
    return c.consistent ? 1 : 0;
}

}  // namespace

bool ClusterClaims::Claimed(uint64_t cluster) const {
    // Finds the first run starting past the cluster, so only the run before it can hold it. With
    // runs [10,15) and [20,22), cluster 15 is tested against [10,15) and is not claimed.
    const auto it = std::upper_bound(claimed.begin(), claimed.end(), cluster,
                                     [](uint64_t c, const std::pair<uint64_t, uint64_t>& r) { return c < r.first; });
    return it != claimed.begin() && cluster < std::prev(it)->second;
}

std::optional<uint64_t> ClusterClaims::FirstClaimed(uint64_t first, uint64_t count) const {
    if (count == 0) return std::nullopt;
    const uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
    // The first merged run that ends after `first`.
    const auto it = std::upper_bound(claimed.begin(), claimed.end(), first,
                                     [](uint64_t c, const std::pair<uint64_t, uint64_t>& r) { return c < r.second; });
    // With runs [10,15) and [20,22), asking for 5 clusters from 15 ends at 20 and finds none;
    // asking for 6 finds 20.
    if (it == claimed.end() || it->first >= end) return std::nullopt;
    return std::max(first, it->first);
}

std::optional<FoundHandle> ClusterClaims::Owner(uint64_t cluster) const {
    const auto it = std::upper_bound(owners.begin(), owners.end(), cluster,
                                     [](uint64_t c, const OwnedRun& r) { return c < r.first; });
    // A cluster of the root folder returns kNoFound inside the optional, which differs from no
    // owner at all.
    if (it == owners.begin() || cluster >= std::prev(it)->end) return std::nullopt;
    return std::prev(it)->handle;
}

std::optional<uint64_t> ClusterClaims::Kept(const FoundItem& item) const {
    // The key must match the claimant's itemId and start, under which Finish stored the count.
    const auto it = kept.find(std::make_pair(static_cast<int32_t>(item.itemId), static_cast<uint64_t>(item.start)));
    if (it == kept.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> ClusterClaims::LogLines() const {
    std::vector<std::string> lines = notes;
    // Each note has an entry in kept, so the subtraction cannot wrap: 130 losing files with 100
    // notes give 30 more.
    if (kept.size() > notes.size())
        lines.push_back(std::to_string(kept.size() - notes.size()) + " more files share clusters with other items.");
    return lines;
}

void ClusterClaimsBuilder::Add(const ClusterClaimant& claimant, const std::vector<uint32_t>& clusters) {
    if (clusters.empty()) return;
    m_claimants.push_back(claimant);
    const size_t who = m_claimants.size() - 1;
    for (size_t i = 0; i < clusters.size(); ++i) {
        // The test of i keeps a new claimant from extending the previous one's last run. Clusters
        // 5, 6, 7, 20 become a run of 3 at index 0 and a run of 1 at index 3.
        if (i > 0 && clusters[i] == m_runs.back().first + m_runs.back().length) {
            ++m_runs.back().length;
            continue;
        }
        m_runs.push_back(Run{clusters[i], 1, i, who});
    }
}

void ClusterClaimsBuilder::AddRuns(const ClusterClaimant& claimant,
                                   const std::vector<std::pair<uint64_t, uint64_t>>& runs) {
    size_t who = m_claimants.size();
    uint64_t index = 0;
    for (const auto& [first, length] : runs) {
        // Finish adds first and length unchecked, so a run whose end would wrap is dropped here.
        if (length == 0 || first > UINT64_MAX - length) continue;
        // The claimant is stored with its first usable run, so one without such a run leaves no
        // entry.
        if (who == m_claimants.size()) m_claimants.push_back(claimant);
        m_runs.push_back(Run{first, length, index, who});
        index += length;
    }
}

std::shared_ptr<const ClusterClaims> ClusterClaimsBuilder::Finish(const FoundList& list) const {
    auto claims = std::make_shared<ClusterClaims>();
    std::vector<Run> runs = m_runs;
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    std::map<std::pair<int32_t, uint64_t>, std::string> noteOf;
    // Overlapping runs of different claimants: a shared cluster.
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run& a = runs[i];
        // The sort by first cluster lets this loop stop at the first run that starts at or past
        // the end of a.
        for (size_t j = i + 1; j < runs.size() && runs[j].first < a.first + a.length; ++j) {
            const Run& b = runs[j];
            if (a.claimant == b.claimant) continue;
            const uint64_t shared = b.first;  // the first cluster both claim
            // If a covers 100 to 109 from index 0 and b starts at 104, the shared cluster is
            // number 4 of a.
            const uint64_t ia = a.index + (shared - a.first), ib = b.index;
            const ClusterClaimant& ca = m_claimants[a.claimant];
            const ClusterClaimant& cb = m_claimants[b.claimant];
            auto lose = [&](const ClusterClaimant& c, uint64_t index, const ClusterClaimant& other) {
                if (!c.file) return;
                const auto key = std::make_pair(c.itemId, c.start);
                const auto it = claims->kept.find(key);
                // Only a smaller index replaces the stored one, so the file ends before its
                // earliest lost cluster whatever order the overlaps come in.
                if (it != claims->kept.end() && it->second <= index) return;
                claims->kept[key] = index;
                // The count is already stored by now, so the limit drops the note but not the
                // loss.
                if (!noteOf.count(key) && noteOf.size() >= kMaxLoggedNotes) return;
                const std::string by = other.handle == kNoFound ? std::string("the root folder")
                                                                : Utf16ToUtf8(list.Name(other.handle));
                noteOf[key] = Utf16ToUtf8(list.Name(c.handle)) + ": cluster " + std::to_string(shared) +
                              " is also claimed by " + by + "; the file is read up to it.";
            };
            const int sa = Strength(ca, ia), sb = Strength(cb, ib);
            // On a tie both calls run and both files lose the cluster; two folders tie too, but
            // lose returns at once for them.
            if (sa <= sb) lose(ca, ia, cb);
            if (sb <= sa) lose(cb, ib, ca);
        }
    }
    for (auto& [key, note] : noteOf) claims->notes.push_back(std::move(note));
    for (const Run& r : runs) {
        // The part of the run no run before it claims is its claimant's.
        const uint64_t end = r.first + r.length;
        // Ownership goes by run order, not by Strength: after [10,20), a run [15,30) owns only
        // [20,30).
        const uint64_t from = claims->owners.empty() ? r.first : std::max(r.first, claims->owners.back().end);
        if (from < end) claims->owners.push_back({from, end, m_claimants[r.claimant].handle});
        // Touching runs merge as well: [10,15) and [15,20) become [10,20).
        if (!claims->claimed.empty() && r.first <= claims->claimed.back().second) {
            claims->claimed.back().second = std::max(claims->claimed.back().second, r.first + r.length);
            continue;
        }
        claims->claimed.emplace_back(r.first, r.first + r.length);
    }
    return claims;
}

std::vector<std::pair<FoundItem, FoundHandle>> DeletedFilesWithData(const FoundList& list) {
    std::vector<std::pair<FoundItem, FoundHandle>> out;
    auto lock = list.Lock();
    for (FoundHandle h = 1; list.ValidLocked(h); ++h) {
        const FoundItem& r = list.RecordLocked(h);
        // Comparing both masked flags with FOUND_FLAG_DELETED passes only items that are deleted
        // and not raw finds.
        if ((r.attr & FOUND_ATTR_FILE) == 0 || IsFolder(r) || r.size == 0 ||
            (r.flags & (FOUND_FLAG_DELETED | FOUND_FLAG_RAW)) != FOUND_FLAG_DELETED)
            continue;
        out.emplace_back(r, h);
    }
    return out;
}

void MarkFilesLeftNoCluster(FoundList& list,
                            const std::function<std::vector<uint32_t>(const FoundItem&, std::string& why)>& clustersOf,
                            const std::atomic<int>& stop) {
    for (const auto& [item, handle] : DeletedFilesWithData(list)) {
        // Stopping here leaves the marks already set in place.
        if (stop.load(std::memory_order_relaxed) != 0) return;
        std::string why;
        // An empty result without a reason leaves the file unmarked.
        if (clustersOf(item, why).empty() && !why.empty())
            list.Update(handle, [](FoundItem& r) { r.flags |= FOUND_FLAG_OVERWRITTEN; });
    }
}

}  // namespace morvane
