// What the live items of an exFAT scan claim (scan/ClusterClaims.h): the
// root folder's chain, each live item's chain or consecutive clusters up to
// its size (folders up to 256 MiB); and the reading of a live file's
// clusters, which skips what others claim where its chain is broken.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "engines/exfat/ExfatEngine.h"
#include "platform/ByteReader.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane::exfat {

namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFFu;

uint64_t ClusterBytes(const ExfatEngineContext* ctx) {
    return static_cast<uint64_t>(std::max<uint32_t>(ctx->SectorsPerCluster, 1)) * kSector;
}

uint64_t LastCluster(const ExfatEngineContext* ctx) { return static_cast<uint64_t>(ctx->ClusterCount) + 1; }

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
    // Without a usable FAT a chained file's clusters past its first are
    // unknown: it claims only that one (folders are read from consecutive
    // clusters then, and claim them).
    if ((item.flags & FOUND_FLAG_FAT_CHAIN) && ctx->FatMode == FAT_MODE_CONTIGUOUS && !folder)
        return {static_cast<uint32_t>(item.start)};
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

std::shared_ptr<const ClusterClaims> Build(const ExfatEngineContext* ctx) {
    ClusterClaimsBuilder builder;
    {
        uint32_t bytes = 0;
        ClusterClaimant root;
        root.start = ctx->RootCluster;
        const uint64_t root64 = ctx->RootCluster;
        if (root64 >= 2 && root64 <= LastCluster(ctx)) builder.Add(root, ExfatFollowChain(root64, ctx, bytes));
    }
    FoundList& list = ctx->Sink->Found();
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
        ClusterClaimant c;
        c.itemId = item.itemId;
        c.start = item.start;
        c.file = (item.attr & FOUND_ATTR_FOLDER) == 0;
        c.handle = handle;
        const std::vector<uint32_t> clusters = ClaimedClusters(ctx, item, c.consistent);
        builder.Add(c, clusters);
    }
    return builder.Finish(list);
}

}  // namespace

std::shared_ptr<const ClusterClaims> ExfatClaimsOf(const ExfatEngineContext* ctx) {
    std::lock_guard lock(ctx->ClaimsMutex);
    if (!ctx->Claims) ctx->Claims = Build(ctx);
    return ctx->Claims;
}

void ExfatResetClaims(ExfatEngineContext* ctx) {
    std::lock_guard lock(ctx->ClaimsMutex);
    ctx->Claims.reset();
    ctx->Allocation.reset();
    ctx->AllocationRead = false;
}

void ExfatReportSharedClusters(ExfatEngineContext* ctx) {
    ExfatResetClaims(ctx);
    for (const std::string& line : ExfatClaimsOf(ctx)->LogLines()) Log(ctx, line);
}

}  // namespace morvane::exfat

namespace morvane {

using namespace exfat;

std::vector<uint32_t> exfat::ExfatLiveFileClusters(ExfatEngineContext* ctx, const FoundItem& item, std::string* guess) {
    const std::shared_ptr<const ClusterClaims> claims = ExfatClaimsOf(ctx);
    std::vector<uint32_t> clusters;
    uint32_t bytes = 0;
    const bool chained = (item.flags & FOUND_FLAG_FAT_CHAIN) != 0;
    const uint64_t needed = item.size == 0 ? 0 : (item.size - 1) / ClusterBytes(ctx) + 1;
    bool guessed = false;
    std::string why;  // why the chain ends short of the size
    if (!chained) {
        clusters = ExfatGetFileClusters(bytes, ctx, item.start, item.size, 1);
    } else if (ExfatChainStarts(ctx, item.start)) {
        clusters = ExfatFollowChain(item.start, ctx, bytes);
        // A chain that does not fit the size is damaged: it is the file's
        // only while its clusters are in use. One that runs into a free
        // cluster (a deleted file's, whose chain deleting left) ends there.
        if (item.size != 0 && ExfatUsableChain(ctx, item.start, item.size).empty())
            if (const std::shared_ptr<const AllocationBitmap> map = ExfatAllocationOf(ctx))
                for (size_t i = 1; i < clusters.size(); ++i)
                    if (!map->InUse(clusters[i]).value_or(true)) {
                        why = "runs into cluster " + std::to_string(clusters[i]) +
                              ", which the allocation bitmap marks free (another file's, deleted)";
                        clusters.resize(i);
                        break;
                    }
        if (why.empty() && clusters.size() < needed && !clusters.empty()) {
            const std::span<const uint8_t> fat = ExfatFatCopyBytes(ctx);
            const uint64_t at = 4 * uint64_t{clusters.back()};
            const uint32_t next = at + 4 <= fat.size() ? bytes::Le32(fat, static_cast<size_t>(at)) : 0;
            why = next == 0 && ExfatFatEntryUnread(ctx, clusters.back())
                      ? "breaks off after cluster " + std::to_string(clusters.back()) +
                            " (its FAT entry lies in a FAT sector that could not be read)"
                  : next == 0 ? "breaks off after cluster " + std::to_string(clusters.back()) + " (its FAT entry is free)"
                  : next == kEndOfChain ? "ends after cluster " + std::to_string(clusters.back())
                                        : "leads out of the cluster heap or back into itself after cluster " +
                                              std::to_string(clusters.back());
        }
    } else if (item.start >= 2 && item.start <= LastCluster(ctx) && item.size != 0) {
        // The first FAT entry is free or unknown (or there is no usable
        // FAT): the chain is broken from the start. Where an entry says
        // nothing, the guess goes on in the next cluster that no other live
        // item claims; where an entry is in use, along it. Only the first
        // cluster is certain.
        const std::span<const uint8_t> fat =
            ctx->FatMode == FAT_MODE_CONTIGUOUS ? std::span<const uint8_t>() : ExfatFatCopyBytes(ctx);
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
    const size_t followed = clusters.size();
    uint64_t lostAt = 0;  // the first cluster the file loses to another item
    if (const std::optional<uint64_t> kept = claims->Kept(item); kept && *kept < clusters.size()) {
        lostAt = clusters[static_cast<size_t>(*kept)];
        clusters.resize(static_cast<size_t>(*kept));
    }
    if (!guess) return clusters;
    if (guessed && clusters.size() > 1)
        *guess = (ctx->FatMode == FAT_MODE_CONTIGUOUS
                      ? std::string("The FAT cannot be used, and the file's clusters were chained in it")
                  : ExfatFatEntryUnread(ctx, item.start)
                      ? "The FAT entry of the file's first cluster " + std::to_string(item.start) +
                            " lies in a FAT sector that could not be read"
                      : "The FAT entry of the file's first cluster " + std::to_string(item.start) + " is free") +
                 ": its chain is broken, and its clusters after the first are a guess (the next ones no "
                 "other live file or folder claims), so the file is only partly recovered.";
    else if (clusters.size() < followed && clusters.size() < needed)
        *guess = "The file's FAT chain runs into cluster " + std::to_string(lostAt) +
                 ", which another item claims too: " + std::to_string(clusters.size()) + " of its " +
                 std::to_string(needed) + " clusters are saved.";
    else if (chained && !why.empty() && clusters.size() < needed)
        *guess = "The file's FAT chain " + why + ": " + std::to_string(clusters.size()) + " of its " +
                 std::to_string(needed) + " clusters are saved.";
    return clusters;
}

}  // namespace morvane
