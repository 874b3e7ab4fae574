// Clusters claimed by more than one live item. On a sound volume every
// cluster belongs to one file or folder at most; a directory entry pointing
// into another file's chain (or a FAT entry bent into it) makes two items
// claim the same clusters, and one of them would be saved with the other's
// bytes. The table built here says which live files lose such clusters:
// they are read up to the first one, and so reported partly recovered, and
// the log names the cluster and the other item.
#include <algorithm>
#include <map>
#include <mutex>

#include "engines/fat/FatData.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "platform/Text.h"
#include "scan/FoundList.h"

namespace morvane {

using namespace fat;

namespace {

constexpr size_t kMaxLoggedNotes = 100;
// The "Lost folder(s)" item, and the parent of the folders the passes make
// for a parent that was never found: they stand for no entry of their own.
constexpr int32_t kLostFoldersId = 1;
// A folder holds at most 65,536 entries of 32 bytes.
constexpr uint64_t kMaxFolderBytes = 65536ull * 32;

// One claimant: the FAT32 root folder, a live folder or a live file.
struct Claimant {
    int32_t itemId = 0;
    uint64_t start = 0;
    bool file = false;
    bool consistent = false;        // a file whose chain ends where its size does
    FoundHandle handle = kNoFound;  // none: the root folder
};

// `length` clusters from `first`, the first of them its claimant's
// `index`-th cluster.
struct Run {
    uint64_t first = 0;
    uint64_t length = 0;
    uint64_t index = 0;
    size_t claimant = 0;
};

void AddRuns(std::vector<Run>& runs, size_t claimant, const std::vector<uint32_t>& clusters) {
    for (size_t i = 0; i < clusters.size(); ++i) {
        if (i > 0 && clusters[i] == runs.back().first + runs.back().length) {
            ++runs.back().length;
            continue;
        }
        runs.push_back(Run{clusters[i], 1, i, claimant});
    }
}

// Who keeps a cluster two claimants share: folders (whose entries the scan
// read from it) over files; then a file that starts there and whose chain
// ends where its size does; then one whose chain ends there. Equal claims
// keep it for neither.
int Strength(const Claimant& c, uint64_t index) {
    if (!c.file) return 3;
    if (index == 0 && c.consistent) return 2;
    return c.consistent ? 1 : 0;
}

std::shared_ptr<const FatClaims> Build(const FatEngineContext* ctx) {
    auto claims = std::make_shared<FatClaims>();
    const uint64_t cb = uint64_t{ctx->SectorsPerCluster} * 512;
    if (cb == 0 || ctx->FatMode == FAT_MODE_CONTIGUOUS || ctx->FatCopy.empty()) return claims;
    std::vector<Claimant> claimants;
    std::vector<Run> runs;
    uint32_t bytes = 0;
    if (ctx->FsCode == kFat32 && ctx->RootCluster >= 2) {
        claimants.push_back(Claimant{});
        AddRuns(runs, 0, FatFollowChain(bytes, ctx, ctx->RootCluster));
    }
    FoundList& list = ctx->Sink->Found();
    std::vector<std::pair<FoundItem, FoundHandle>> items;
    {
        auto lock = list.Lock();
        for (FoundHandle h = 1; list.ValidLocked(h); ++h) {
            const FoundItem& r = list.RecordLocked(h);
            if (r.itemId <= kLostFoldersId || r.start < 2 || (r.flags & (FOUND_FLAG_DELETED | FOUND_FLAG_RAW))) continue;
            if (IsFolder(r) && r.parentId == kLostFoldersId) continue;
            if (!IsFolder(r) && r.size == 0) continue;
            items.emplace_back(r, h);
        }
    }
    for (const auto& [item, handle] : items) {
        Claimant c{item.itemId, item.start, !IsFolder(item), false, handle};
        std::vector<uint32_t> clusters = FatFollowChain(bytes, ctx, static_cast<uint32_t>(item.start));
        const uint64_t need = c.file ? (item.size + cb - 1) / cb : std::max<uint64_t>(1, kMaxFolderBytes / cb);
        c.consistent = c.file && clusters.size() == need;
        if (clusters.size() > need) clusters.resize(static_cast<size_t>(need));
        if (clusters.empty()) continue;
        claimants.push_back(c);
        AddRuns(runs, claimants.size() - 1, clusters);
    }
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    std::map<std::pair<int32_t, uint64_t>, std::string> noteOf;
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run& a = runs[i];
        for (size_t j = i + 1; j < runs.size() && runs[j].first < a.first + a.length; ++j) {
            const Run& b = runs[j];
            if (a.claimant == b.claimant) continue;
            const uint64_t shared = b.first;  // the first cluster both claim
            const uint64_t ia = a.index + (shared - a.first), ib = b.index;
            const Claimant& ca = claimants[a.claimant];
            const Claimant& cb2 = claimants[b.claimant];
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
            const int sa = Strength(ca, ia), sb = Strength(cb2, ib);
            if (sa <= sb) lose(ca, ia, cb2);
            if (sb <= sa) lose(cb2, ib, ca);
        }
    }
    for (auto& [key, note] : noteOf) claims->notes.push_back(std::move(note));
    return claims;
}

}  // namespace

std::optional<uint64_t> FatClaims::Kept(const FoundItem& item) const {
    const auto it = kept.find(std::make_pair(static_cast<int32_t>(item.itemId), static_cast<uint64_t>(item.start)));
    if (it == kept.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<const FatClaims> FatClaimsOf(const FatEngineContext* ctx) {
    std::lock_guard lock(ctx->ClaimsMutex);
    if (!ctx->Claims) ctx->Claims = Build(ctx);
    return ctx->Claims;
}

void FatResetClaims(FatEngineContext* ctx) {
    std::lock_guard lock(ctx->ClaimsMutex);
    ctx->Claims.reset();
}

void FatReportSharedClusters(FatEngineContext* ctx) {
    FatResetClaims(ctx);
    const std::shared_ptr<const FatClaims> claims = FatClaimsOf(ctx);
    for (const std::string& note : claims->notes) Log(ctx, note);
    if (claims->kept.size() > claims->notes.size())
        Log(ctx, std::to_string(claims->kept.size() - claims->notes.size()) +
                     " more files share clusters with other items.");
}

std::vector<uint32_t> FatLiveFileClusters(const FatEngineContext* ctx, const FoundItem& item) {
    uint32_t bytes = 0;
    std::vector<uint32_t> clusters = FatFollowChain(bytes, ctx, static_cast<uint32_t>(item.start));
    if (const std::optional<uint64_t> kept = FatClaimsOf(ctx)->Kept(item); kept && *kept < clusters.size())
        clusters.resize(static_cast<size_t>(*kept));
    return clusters;
}

}  // namespace morvane
