// What the live items of a FAT scan claim (scan/ClusterClaims.h): the FAT32
// root folder's chain, each live folder's chain (up to the largest folder)
// and each live file's chain up to its size.
#include <algorithm>

#include "engines/fat/FatData.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "engines/raw/RawFreeRuns.h"
#include "scan/FoundList.h"

namespace morvane {

using namespace fat;

namespace {

// The "Lost folder(s)" item, and the parent of the folders the passes make
// for a parent that was never found: they stand for no entry of their own.
constexpr int32_t kLostFoldersId = 1;
// A folder holds at most 65,536 entries of 32 bytes.
constexpr uint64_t kMaxFolderBytes = 65536ull * 32;

std::shared_ptr<const ClusterClaims> Build(const FatEngineContext* ctx) {
    const uint64_t cb = uint64_t{ctx->SectorsPerCluster} * 512;
    FoundList& list = ctx->Sink->Found();
    if (cb == 0 || ctx->FatMode == FAT_MODE_CONTIGUOUS || ctx->FatCopy.empty())
        return std::make_shared<ClusterClaims>();
    ClusterClaimsBuilder builder;
    uint32_t bytes = 0;
    if (ctx->FsCode == kFat32 && ctx->RootCluster >= 2)
        builder.Add(ClusterClaimant{}, FatFollowChain(bytes, ctx, ctx->RootCluster));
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
        ClusterClaimant c{item.itemId, item.start, !IsFolder(item), false, handle};
        std::vector<uint32_t> clusters = FatFollowChain(bytes, ctx, static_cast<uint32_t>(item.start));
        const uint64_t need = c.file ? (item.size + cb - 1) / cb : std::max<uint64_t>(1, kMaxFolderBytes / cb);
        c.consistent = c.file && clusters.size() == need;
        if (clusters.size() > need) clusters.resize(static_cast<size_t>(need));
        builder.Add(c, clusters);
    }
    return builder.Finish(list);
}

}  // namespace

std::shared_ptr<const ClusterClaims> FatClaimsOf(const FatEngineContext* ctx) {
    std::lock_guard lock(ctx->ClaimsMutex);
    if (!ctx->Claims) ctx->Claims = Build(ctx);
    return ctx->Claims;
}

std::shared_ptr<const raw::FreeClusterRuns> FatRawFreeRunsOf(const FatEngineContext* ctx, bool fresh) {
    std::lock_guard lock(ctx->RawFreeMutex);
    if (ctx->RawFree && !fresh) return ctx->RawFree;
    ctx->RawFree.reset();
    if (ctx->FatMode == FAT_MODE_CONTIGUOUS || ctx->FatCopy.empty()) return nullptr;
    const std::shared_ptr<const ClusterClaims> claims = FatClaimsOf(ctx);
    const auto unsure = [ctx](uint64_t c) { return FatEntryUnread(ctx, c); };
    if (!ctx->ClusterMap.empty()) {
        // Only clusters the volume holds: a FAT padded to whole sectors has
        // free entries past its last cluster.
        const uint64_t end = std::min<uint64_t>({FatClusterEnd(ctx), ctx->ClusterMap.size(), ctx->ClusterMapBytes});
        ctx->RawFree = std::make_shared<const raw::FreeClusterRuns>(raw::FreeClusterRuns::Build(
            2, end, [ctx](uint64_t c) { return ctx->ClusterMap[c] == 0; }, claims.get(), unsure));
    } else {
        // A scan loaded again: the loaded FAT, read as the raw scan's
        // cluster map reads it (a bad cluster's entry holds no file).
        const uint64_t end = std::min<uint64_t>(FatClusterEnd(ctx), ctx->ClusterLimit);
        const uint32_t bad = FatBadCluster(ctx->FsCode);
        ctx->RawFree = std::make_shared<const raw::FreeClusterRuns>(raw::FreeClusterRuns::Build(
            2, end,
            [ctx, bad](uint64_t c) {
                uint32_t v = 0;
                return FatReadEntry(ctx, c, v) && (v == 0 || v == bad);
            },
            claims.get(), unsure));
    }
    return ctx->RawFree;
}

void FatResetClaims(FatEngineContext* ctx) {
    std::lock_guard lock(ctx->ClaimsMutex);
    ctx->Claims.reset();
}

void FatReportSharedClusters(FatEngineContext* ctx) {
    FatResetClaims(ctx);
    for (const std::string& line : FatClaimsOf(ctx)->LogLines()) Log(ctx, line);
}

std::vector<uint32_t> FatLiveFileClusters(const FatEngineContext* ctx, const FoundItem& item) {
    uint32_t bytes = 0;
    std::vector<uint32_t> clusters = FatFollowChain(bytes, ctx, static_cast<uint32_t>(item.start));
    if (const std::optional<uint64_t> kept = FatClaimsOf(ctx)->Kept(item); kept && *kept < clusters.size())
        clusters.resize(static_cast<size_t>(*kept));
    return clusters;
}

}  // namespace morvane
