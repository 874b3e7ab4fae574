// The clusters the saver and the previews read for a found FAT item, and why
// the list falls short of the item's size or is partly a guess: a live
// file's chain broken or lost to another item, a deleted file whose
// clusters live files took, a volume that runs past the end of its source.
#include <algorithm>

#include "engines/fat/FatData.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "engines/raw/RawFreeRuns.h"
#include "scan/ClusterClaims.h"
#include "scan/FoundItem.h"

namespace morvane {

using namespace fat;

namespace {

uint64_t ClusterBytes(const FatEngineContext* ctx) { return uint64_t{ctx->SectorsPerCluster} * 512; }

uint64_t ClustersFor(const FatEngineContext* ctx, uint64_t size) {
    const uint64_t cb = ClusterBytes(ctx);
    return cb == 0 ? 0 : (size + cb - 1) / cb;
}

// Clusters of live chains a deleted file's clusters are looked for past:
// further on, what is free is too unlikely to be the file's.
constexpr uint64_t kMostPassedOver = 65536;

// Whether the loaded FAT gives the cluster to a chain (any value but free).
// Without a copy nothing is known, and nothing counts as taken.
bool TakenByChain(const FatEngineContext* ctx, uint64_t cluster) {
    uint32_t v = 0;
    return FatReadEntry(ctx, cluster, v) && v != 0;
}

// Why a live file's chain (not empty) ends before its size.
std::string ChainShortfall(const FatEngineContext* ctx, const FoundItem& item, const std::vector<uint32_t>& chain) {
    const uint32_t last = chain.back();
    uint32_t v = 0;
    std::string why;
    if (!FatReadEntry(ctx, last, v)) why = "its entry lies outside the FAT";
    else if (v == 0 && FatEntryUnread(ctx, last)) why = "its entry lies in a FAT sector that could not be read";
    else if (v == 0) why = "its entry is free";
    else if (v >= FatEndOfChain(ctx->FsCode)) why = "its entry ends the chain";
    else if (v == FatBadCluster(ctx->FsCode)) why = "its entry marks a bad cluster";
    else if (v < 2 || v >= ctx->ClusterLimit || v >= FatClusterEnd(ctx))
        why = "its entry names no cluster of the volume";
    else why = "its entry leads back into the chain";
    return "The file's FAT chain breaks after cluster " + std::to_string(last) + " (" + why +
           "): " + std::to_string(chain.size()) + " of the " + std::to_string(ClustersFor(ctx, item.size)) +
           " clusters its size of " + std::to_string(uint64_t{item.size}) + " bytes needs are saved.";
}

}  // namespace

std::vector<uint32_t> FatDeletedFileClusters(const FatEngineContext* ctx, const FoundItem& item, std::string* note) {
    uint32_t bytes = 0;
    const auto first = static_cast<uint32_t>(item.start);
    // Without a FAT nothing tells a free cluster from a taken one.
    if (ctx->FatMode == FAT_MODE_CONTIGUOUS || ctx->FatCopy.empty())
        return FatGetFileClusters(bytes, ctx, first, item.size, 1);
    const uint64_t needed = ClustersFor(ctx, item.size);
    const uint64_t end = std::min<uint64_t>(FatClusterEnd(ctx), ctx->ClusterLimit);
    if (needed == 0 || first < 2 || first >= end) return {};
    // Where the FAT sector could not be read, a cluster some live item
    // claims is taken, and one none claims is free only by that guess.
    std::shared_ptr<const ClusterClaims> claims;
    uint64_t firstUnknown = 0;
    const auto taken = [&](uint64_t c) {
        if (!FatEntryUnread(ctx, c)) return TakenByChain(ctx, c);
        if (!claims) claims = FatClaimsOf(ctx);
        if (claims->Claimed(c)) return true;
        if (firstUnknown == 0) firstUnknown = c;
        return false;
    };
    if (taken(first)) {
        if (note)
            *note = "The deleted file's first cluster " + std::to_string(first) +
                    (FatEntryUnread(ctx, first) ? std::string(" is claimed by a live item now")
                                                : std::string(" belongs to a live chain now (its FAT entry is in use)")) +
                    ": the deleted file's data is gone, and nothing of it is saved.";
        return {};
    }
    std::vector<uint32_t> clusters;
    clusters.reserve(static_cast<size_t>(std::min<uint64_t>(needed, end - first)));
    uint64_t passedOver = 0;
    uint64_t firstPassed = 0;
    uint64_t c = first;
    for (; c < end && clusters.size() < needed && passedOver <= kMostPassedOver; ++c) {
        if (taken(c)) {
            if (passedOver++ == 0) firstPassed = c;
            continue;
        }
        clusters.push_back(static_cast<uint32_t>(c));
    }
    if (!note) return clusters;
    if (passedOver > kMostPassedOver)
        *note = "Past cluster " + std::to_string(c - 1) +
                " the deleted file's clusters are lost among live chains: " + std::to_string(clusters.size()) +
                " of its " + std::to_string(needed) + " clusters are saved.";
    else if (passedOver != 0)
        *note = "Cluster " + std::to_string(firstPassed) + " and " + std::to_string(passedOver - 1) +
                " more after the deleted file's first cluster " + std::to_string(first) +
                " belong to live chains: the file is taken to go on in the free clusters after them, a guess, so "
                "it is only partly recovered.";
    else if (clusters.size() < needed)
        *note = "The deleted file runs past the last cluster of the volume: it is saved up to there.";
    else if (firstUnknown != 0)
        *note = "The FAT entry of the deleted file's cluster " + std::to_string(firstUnknown) +
                " lies in a FAT sector that could not be read: the cluster is taken as free where no live item "
                "claims it, a guess, so the file is only partly recovered.";
    return clusters;
}

std::vector<uint32_t> FatItemClusters(const FatEngineContext* ctx, const FoundItem& item, bool folderDeleted,
                                      std::string* note) {
    if (note) note->clear();
    uint32_t bytes = 0;
    const auto first = static_cast<uint32_t>(item.start);
    const bool folder = (item.attr & FOUND_ATTR_FOLDER) != 0;
    std::vector<uint32_t> clusters;
    // Raw finds and contiguous mode lie in consecutive clusters; deleted
    // files, and the files of deleted folders, where their chain was; live
    // files follow their chain up to a cluster another item claims too.
    if ((item.flags & FOUND_FLAG_RAW) && (item.extra & FOUND_RAW_FREE) && !folder) {
        // A raw find of the free space lies in the free clusters from its
        // first on, as the scan sized it.
        const std::shared_ptr<const raw::FreeClusterRuns> runs = FatRawFreeRunsOf(ctx);
        if (std::optional<raw::FindClusters> found =
                raw::RawFindClusters(runs.get(), item, ClustersFor(ctx, item.size))) {
            clusters = std::move(found->clusters);
            if (note) *note = std::move(found->note);
        } else {
            clusters = FatGetFileClusters(bytes, ctx, first, item.size, 1);
            if (note) *note = raw::RawNoFreeRunsNote(item);
        }
    } else if ((item.flags & FOUND_FLAG_RAW) || ctx->FatMode == FAT_MODE_CONTIGUOUS) {
        clusters = FatGetFileClusters(bytes, ctx, first, item.size, 1);
    } else if ((item.flags & FOUND_FLAG_DELETED) || folderDeleted) {
        clusters = folder ? FatGetFileClusters(bytes, ctx, first, item.size, 1)
                          : FatDeletedFileClusters(ctx, item, note);
    } else if (folder) {
        clusters = FatFollowChain(bytes, ctx, first);
    } else {
        const std::vector<uint32_t> chain = FatFollowChain(bytes, ctx, first);
        clusters = FatLiveFileClusters(ctx, item);
        const uint64_t needed = ClustersFor(ctx, item.size);
        if (note && clusters.size() < needed) {
            if (clusters.size() < chain.size())
                *note = "The file's FAT chain runs into cluster " + std::to_string(chain[clusters.size()]) +
                        ", which another item claims too: it is saved up to there, short of its size of " +
                        std::to_string(uint64_t{item.size}) + " bytes.";
            else if (!chain.empty()) *note = ChainShortfall(ctx, item, chain);
        }
    }
    // A size that needs every cluster of the data area or more is
    // impossible, not a broken chain: the saver says so.
    if (note && !clusters.empty() && ClustersFor(ctx, item.size) >= DataClusters(ctx)) note->clear();
    // A volume longer than its source (an image cut short) or than the
    // sectors free past its partition entry: nothing past there is read as
    // the file's.
    if (const std::optional<uint64_t> held = SourceSectors(ctx); held && *held < ScannedEnd(ctx) && !folder) {
        const uint64_t spc = ctx->SectorsPerCluster;
        for (size_t i = 0; i < clusters.size(); ++i) {
            const std::optional<uint64_t> at = ctx->ClusterToSector(clusters[i]);
            if (!at || *at + spc <= *held) continue;
            if (note && clusters.size() * ClusterBytes(ctx) >= item.size)
                *note = "The file system runs past the volume's own sectors: " + SourceEndText(ctx, *held) +
                        ". The file's cluster " + std::to_string(clusters[i]) +
                        " and those after it lie beyond, and only what lies before is saved.";
            clusters.resize(i);
            break;
        }
    }
    return clusters;
}

}  // namespace morvane
