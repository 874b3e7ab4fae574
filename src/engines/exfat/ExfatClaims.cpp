// Clusters claimed by more than one live item. On a sound volume every
// cluster of the heap belongs to one file or folder at most; a FAT entry
// bent into another file's chain, or a directory entry pointing into
// another file, makes two items claim the same clusters. The table built
// here says which live files lose such clusters (they are read up to the
// first one, and so reported partly recovered), and which clusters some
// live item claims at all (a file whose first FAT entry is free skips them).
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "engines/exfat/ExfatEngine.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane::exfat {

namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFFu;
constexpr size_t kMaxLoggedNotes = 100;

// One claimant: a live file, a live folder, or the root folder.
struct Claimant {
    int32_t itemId = 0;
    uint64_t start = 0;
    bool file = false;
    // Its chain (or consecutive clusters) agrees with its size: the claim of
    // a damaged entry rarely does.
    bool consistent = false;
    FoundHandle handle = kNoFound;  // none: the root folder
};

// A run of a claimant's clusters: `length` clusters from `first`, the first
// of them its `index`-th cluster.
struct Run {
    uint64_t first = 0;
    uint64_t length = 0;
    uint64_t index = 0;
    size_t claimant = 0;
};

uint64_t ClusterBytes(const ExfatEngineContext* ctx) {
    return static_cast<uint64_t>(std::max<uint32_t>(ctx->SectorsPerCluster, 1)) * kSector;
}

uint64_t LastCluster(const ExfatEngineContext* ctx) { return static_cast<uint64_t>(ctx->ClusterCount) + 1; }

// Appends the clusters in runs.
void AddClusters(std::vector<Run>& runs, size_t claimant, const std::vector<uint32_t>& clusters) {
    bool open = false;
    for (size_t i = 0; i < clusters.size(); ++i) {
        if (open && clusters[i] == runs.back().first + runs.back().length) {
            ++runs.back().length;
            continue;
        }
        runs.push_back(Run{clusters[i], 1, i, claimant});
        open = true;
    }
}

// The clusters a live item claims and whether they agree with its size.
std::vector<uint32_t> ClaimedClusters(const ExfatEngineContext* ctx, const FoundItem& item, bool& consistent) {
    consistent = false;
    const uint64_t last = LastCluster(ctx);
    if (item.start < 2 || item.start > last) return {};
    const bool folder = (item.attr & FOUND_ATTR_FOLDER) != 0;
    // Folders never exceed 256 MiB; their clusters are claimed up to that.
    const uint64_t size = folder ? std::min<uint64_t>(item.size, 256u << 20) : item.size;
    const uint64_t needed = size == 0 ? (folder ? 1 : 0) : (size - 1) / ClusterBytes(ctx) + 1;
    if (needed == 0) return {};
    std::vector<uint32_t> clusters;
    if (!(item.flags & FOUND_FLAG_FAT_CHAIN) || ctx->FatMode == FAT_MODE_CONTIGUOUS) {
        uint32_t bytes = 0;
        clusters = ExfatGetFileClusters(bytes, ctx, item.start, needed * ClusterBytes(ctx), 1);
        consistent = clusters.size() == needed;
        return clusters;
    }
    if (!ExfatChainStarts(ctx, item.start)) return {static_cast<uint32_t>(item.start)};
    uint32_t bytes = 0;
    clusters = ExfatFollowChain(item.start, ctx, bytes);
    if (clusters.empty()) return {static_cast<uint32_t>(item.start)};
    // Exactly the clusters the size needs, the last one holding the end mark.
    const std::span<const uint8_t> fat = ExfatFatCopyBytes(ctx);
    const uint64_t lastEntry = 4 * uint64_t{clusters.back()};
    consistent = size != 0 && clusters.size() == needed && lastEntry + 4 <= fat.size() &&
                 bytes::Le32(fat, static_cast<size_t>(lastEntry)) == kEndOfChain;
    if (clusters.size() > needed && !(folder && size == 0)) clusters.resize(static_cast<size_t>(needed));
    return clusters;
}

// Who keeps a cluster two claimants share: the root folder and live
// folders (whose entries the scan read from it) over files; then a file
// that starts there and whose chain agrees with its size; then one whose
// chain agrees with its size. Equal claims keep it for neither.
int Strength(const Claimant& c, uint64_t index) {
    if (!c.file) return 3;
    if (index == 0 && c.consistent) return 2;
    return c.consistent ? 1 : 0;
}

std::shared_ptr<const ExfatClaims> Build(const ExfatEngineContext* ctx) {
    auto claims = std::make_shared<ExfatClaims>();
    std::vector<Claimant> claimants;
    std::vector<Run> runs;
    // The root folder.
    {
        uint32_t bytes = 0;
        Claimant root;
        root.start = ctx->RootCluster;
        claimants.push_back(root);
        const uint64_t root64 = ctx->RootCluster;
        if (root64 >= 2 && root64 <= LastCluster(ctx)) AddClusters(runs, 0, ExfatFollowChain(root64, ctx, bytes));
    }
    FoundList& list = ctx->Sink->Found();
    {
        std::vector<std::pair<FoundItem, FoundHandle>> items;
        {
            auto lock = list.Lock();
            for (FoundHandle h = 1; list.ValidLocked(h); ++h) {
                const FoundItem& r = list.RecordLocked(h);
                if (r.itemId <= 0 || (r.flags & (FOUND_FLAG_DELETED | FOUND_FLAG_RAW))) continue;
                // The lost-folder root and the folders a sweep found stand for
                // no entry of their own.
                if (r.itemId == kLostRootId || ((r.attr & FOUND_ATTR_FOLDER) && r.parentId == kLostRootId)) continue;
                items.emplace_back(r, h);
            }
        }
        for (const auto& [item, handle] : items) {
            Claimant c;
            c.itemId = item.itemId;
            c.start = item.start;
            c.file = (item.attr & FOUND_ATTR_FOLDER) == 0;
            c.handle = handle;
            const std::vector<uint32_t> clusters = ClaimedClusters(ctx, item, c.consistent);
            if (clusters.empty()) continue;
            claimants.push_back(std::move(c));
            AddClusters(runs, claimants.size() - 1, clusters);
        }
    }
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    std::map<std::pair<int32_t, uint64_t>, std::string> noteOf;
    // Overlapping runs of different claimants: a shared cluster.
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run& a = runs[i];
        for (size_t j = i + 1; j < runs.size() && runs[j].first < a.first + a.length; ++j) {
            const Run& b = runs[j];
            if (a.claimant == b.claimant) continue;
            const uint64_t shared = b.first;  // the first cluster both claim
            const uint64_t ia = a.index + (shared - a.first), ib = b.index;
            const Claimant& ca = claimants[a.claimant];
            const Claimant& cb = claimants[b.claimant];
            const int sa = Strength(ca, ia), sb = Strength(cb, ib);
            auto lose = [&](const Claimant& c, uint64_t index, const Claimant& other) {
                if (!c.file) return;
                const auto key = std::make_pair(c.itemId, c.start);
                const auto it = claims->kept.find(key);
                if (it != claims->kept.end() && it->second <= index) return;
                claims->kept[key] = index;
                if (!noteOf.count(key) && noteOf.size() >= kMaxLoggedNotes) return;
                const std::string by = other.handle == kNoFound ? std::string("the root folder")
                                                                : Utf16ToUtf8(list.Name(other.handle));
                noteOf[key] = Utf16ToUtf8(list.Name(c.handle)) + ": cluster " + std::to_string(shared) +
                              " is also claimed by " + by + "; the file is read up to it.";
            };
            if (sa <= sb) lose(ca, ia, cb);
            if (sb <= sa) lose(cb, ib, ca);
        }
    }
    for (auto& [key, note] : noteOf) claims->notes.push_back(std::move(note));
    // Every claimed cluster, merged.
    for (const Run& r : runs) {
        if (!claims->claimed.empty() && r.first <= claims->claimed.back().second) {
            claims->claimed.back().second = std::max(claims->claimed.back().second, r.first + r.length);
            continue;
        }
        claims->claimed.emplace_back(r.first, r.first + r.length);
    }
    return claims;
}

}  // namespace

bool ExfatClaims::Claimed(uint64_t cluster) const {
    auto it = std::upper_bound(claimed.begin(), claimed.end(), cluster,
                               [](uint64_t c, const std::pair<uint64_t, uint64_t>& r) { return c < r.first; });
    return it != claimed.begin() && cluster < std::prev(it)->second;
}

std::optional<uint64_t> ExfatClaims::Kept(const FoundItem& item) const {
    auto it = kept.find(std::make_pair(static_cast<int32_t>(item.itemId), static_cast<uint64_t>(item.start)));
    if (it == kept.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<const ExfatClaims> ExfatClaimsOf(const ExfatEngineContext* ctx) {
    std::lock_guard lock(ctx->ClaimsMutex);
    if (!ctx->Claims) ctx->Claims = Build(ctx);
    return ctx->Claims;
}

void ExfatResetClaims(ExfatEngineContext* ctx) {
    std::lock_guard lock(ctx->ClaimsMutex);
    ctx->Claims.reset();
}

void ExfatReportSharedClusters(ExfatEngineContext* ctx) {
    ExfatResetClaims(ctx);
    const std::shared_ptr<const ExfatClaims> claims = ExfatClaimsOf(ctx);
    for (const std::string& note : claims->notes) Log(ctx, note);
    if (claims->kept.size() > claims->notes.size())
        Log(ctx, std::to_string(claims->kept.size() - claims->notes.size()) +
                     " more files share clusters with other items.");
}

}  // namespace morvane::exfat

namespace morvane {

using namespace exfat;

std::vector<uint32_t> exfat::ExfatLiveFileClusters(const ExfatEngineContext* ctx, const FoundItem& item,
                                                   std::string* guess) {
    const std::shared_ptr<const ExfatClaims> claims = ExfatClaimsOf(ctx);
    std::vector<uint32_t> clusters;
    uint32_t bytes = 0;
    const bool chained = (item.flags & FOUND_FLAG_FAT_CHAIN) != 0;
    bool guessed = false;
    if (!chained) {
        clusters = ExfatGetFileClusters(bytes, ctx, item.start, item.size, 1);
    } else if (ExfatChainStarts(ctx, item.start)) {
        clusters = ExfatFollowChain(item.start, ctx, bytes);
    } else if (item.start >= 2 && item.start <= LastCluster(ctx) && item.size != 0) {
        // The first FAT entry is free: the chain is broken from the start.
        // Where an entry says nothing, the guess goes on in the next cluster
        // that no other live item claims; where an entry is in use, along it.
        // Only the first cluster is certain.
        const uint64_t needed = (item.size - 1) / ClusterBytes(ctx) + 1;
        const std::span<const uint8_t> fat = ExfatFatCopyBytes(ctx);
        const uint64_t last = LastCluster(ctx);
        std::unordered_set<uint64_t> seen{item.start};
        clusters.push_back(static_cast<uint32_t>(item.start));
        for (uint64_t c = item.start; clusters.size() < needed;) {
            const uint32_t entry = 4 * c + 4 <= fat.size() ? bytes::Le32(fat, static_cast<size_t>(4 * c)) : 0;
            if (entry == kEndOfChain) break;  // ends before the size
            uint64_t next = entry;
            if (entry == 0) {
                next = c + 1;
                while (next <= last && (claims->Claimed(next) || seen.count(next))) ++next;
            }
            if (next < 2 || next > last || !seen.insert(next).second) break;
            clusters.push_back(static_cast<uint32_t>(next));
            c = next;
        }
        guessed = clusters.size() > 1;
    } else {
        clusters = ExfatFollowChain(item.start, ctx, bytes);
    }
    if (const std::optional<uint64_t> kept = claims->Kept(item); kept && *kept < clusters.size())
        clusters.resize(static_cast<size_t>(*kept));
    if (guess && guessed && clusters.size() > 1)
        *guess = "The FAT entry of the file's first cluster " + std::to_string(item.start) +
                 " is free: its chain is broken, and its clusters after the first are a guess (the next ones no "
                 "other live file or folder claims), so the file is only partly recovered.";
    return clusters;
}

}  // namespace morvane
