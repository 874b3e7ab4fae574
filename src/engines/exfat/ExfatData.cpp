// A found exFAT item's clusters, content and time stamps, for the saver and
// the previews.
#include "engines/exfat/ExfatData.h"

#include <algorithm>
#include <unordered_set>

#include "engines/exfat/ExfatEngine.h"
#include "engines/raw/RawFreeRuns.h"
#include "platform/ByteReader.h"
#include "scan/ClusterClaims.h"
#include "scan/FoundItem.h"

namespace morvane {

using exfat::kSector;

// ------------------------------------------------------------------ clusters

namespace {

// Ends a cluster list at its first cluster that does not lie wholly on the
// volume: a damaged boot sector may claim a cluster heap larger than the
// volume or the source.
void EndAtVolume(const ExfatEngineContext* ctx, std::vector<uint32_t>& clusters) {
    uint64_t sectors = ctx->VolumeSectors;
    if (ctx->SourceSectors != 0) sectors = std::min(sectors, ctx->SourceSectors);
    // In the source's numbers: from the volume's start, or from the disk's
    // start when the source is the whole disk.
    const uint64_t end = ctx->FirstSourceSector + sectors;
    const uint64_t spc = std::max<uint32_t>(ctx->SectorsPerCluster, 1);
    for (size_t i = 0; i < clusters.size(); ++i) {
        // A cluster without a sector stays: its read is refused and the
        // copy names it unreadable.
        const std::optional<uint64_t> first = ctx->ClusterToSector(clusters[i]);
        if (first && (*first >= end || end - *first < spc)) {
            clusters.resize(i);
            return;
        }
    }
}

}  // namespace

namespace {

uint64_t ClustersForSize(const ExfatEngineContext* ctx, uint64_t size) {
    const uint64_t cb = uint64_t{std::max<uint32_t>(ctx->SectorsPerCluster, 1)} * kSector;
    return size == 0 ? 0 : (size - 1) / cb + 1;
}

}  // namespace

std::vector<uint32_t> ExfatDeletedFileClusters(ExfatEngineContext* ctx, const FoundItem& item, std::string* note) {
    const std::shared_ptr<const exfat::AllocationBitmap> map = exfat::ExfatAllocationOf(ctx);
    const uint64_t first = item.start;
    const uint64_t last = uint64_t{ctx->ClusterCount} + 1;
    const uint64_t needed = ClustersForSize(ctx, item.size);
    if (needed == 0 || first < 2 || first > last) return {};
    // Where the bitmap cannot say (it or its sector could not be read),
    // a cluster some live item claims is taken, and what is read there
    // rests on that guess.
    std::shared_ptr<const ClusterClaims> claims;
    uint64_t firstUnknown = 0;  // the first cluster taken as free without the bitmap's word
    const auto taken = [&](uint64_t c) {
        const std::optional<bool> inUse = map ? map->InUse(c) : std::nullopt;
        if (inUse) return *inUse;
        if (map && (c < 2 || c - 2 >= map->clusters)) return true;
        // A FAT entry in use is some chain's.
        if (exfat::ExfatChainStarts(ctx, c)) return true;
        if (!claims) claims = exfat::ExfatClaimsOf(ctx);
        if (claims->Claimed(c)) return true;
        if (firstUnknown == 0) firstUnknown = c;
        return false;
    };
    const auto unknownNote = [&](std::vector<uint32_t>& clusters) {
        if (firstUnknown == 0 || clusters.empty() || !note) return;
        const std::string what = !map ? std::string("The allocation bitmap cannot be used (it could not be read, or "
                                                    "it describes another format's clusters)")
                                      : "The allocation bitmap's sector that describes cluster " +
                                            std::to_string(firstUnknown) + " could not be read";
        *note = what + ": the deleted file's clusters are taken where no live file or folder claims them, a guess, "
                       "so it is only partly recovered.";
    };
    if (taken(first)) {
        if (note)
            *note = "The deleted file's first cluster " + std::to_string(first) + " is in use by a live file now (" +
                    (firstUnknown == 0 && map && map->InUse(first) ? "the allocation bitmap says so"
                                                                   : "a live item claims it") +
                    "): the deleted file's data is gone, and nothing of it is saved.";
        return {};
    }
    std::vector<uint32_t> clusters;
    const bool chained = (item.flags & FOUND_FLAG_FAT_CHAIN) != 0;
    if (chained && exfat::ExfatChainStarts(ctx, first)) {
        // Deleting clears a file's bits in the bitmap but may leave its FAT
        // chain: the chain is the file's while its clusters stay free.
        const std::span<const uint8_t> fat = ExfatFatCopyBytes(ctx);
        std::unordered_set<uint64_t> seen;
        std::string why;
        for (uint64_t c = first; clusters.size() < needed;) {
            if (c < 2 || c > last || !seen.insert(c).second) {
                why = "leads out of the cluster heap or back into itself";
                break;
            }
            if (taken(c)) {
                why = "runs into cluster " + std::to_string(c) + ", which a live file holds now";
                break;
            }
            clusters.push_back(static_cast<uint32_t>(c));
            if (clusters.size() == needed) break;
            const uint32_t next = 4 * c + 4 <= fat.size() ? bytes::Le32(fat, static_cast<size_t>(4 * c)) : 0;
            if (next == exfat::kFatEndOfChain || next < 2) {
                why = next == exfat::kFatEndOfChain ? "ends" : "breaks off at a free entry";
                why += " after cluster " + std::to_string(c);
                break;
            }
            c = next;
        }
        if (note && clusters.size() < needed)
            *note = "The deleted file's FAT chain " + why + ": " + std::to_string(clusters.size()) + " of its " +
                    std::to_string(needed) + " clusters are saved.";
        else unknownNote(clusters);
        return clusters;
    }
    // The chain is gone (or the file was never chained): the file is taken
    // to lie in the clusters from its first on. A chained file may have
    // gone round clusters other files held, so a cluster in use is passed
    // over (a guess); a file written in one piece was overwritten there.
    // Past so many clusters live files hold, what is free is too unlikely
    // to be the file's.
    constexpr uint64_t kMostPassedOver = 65536;
    uint64_t passedOver = 0;
    uint64_t firstPassed = 0;
    uint64_t c = first;
    for (; c <= last && clusters.size() < needed && passedOver <= kMostPassedOver; ++c) {
        if (!taken(c)) {
            clusters.push_back(static_cast<uint32_t>(c));
            continue;
        }
        if (!chained) {
            if (note)
                *note = "Cluster " + std::to_string(c) + " of the deleted file, which lay in one piece, is in use by " +
                        "a live file now: " + std::to_string(clusters.size()) + " of its " + std::to_string(needed) +
                        " clusters are saved.";
            return clusters;
        }
        if (passedOver++ == 0) firstPassed = c;
    }
    if (note) unknownNote(clusters);
    if (note && passedOver > kMostPassedOver)
        *note = "Past cluster " + std::to_string(c - 1) +
                " the deleted file's clusters are lost among live files': " + std::to_string(clusters.size()) +
                " of its " + std::to_string(needed) + " clusters are saved.";
    else if (note && passedOver != 0)
        *note = "Cluster " + std::to_string(firstPassed) + " and " + std::to_string(passedOver - 1) +
                " more after the deleted file's first cluster " + std::to_string(first) +
                " are in use by live files: the file is taken to go on in the free clusters after them, a guess, "
                "so it is only partly recovered.";
    else if (note && chained && note->empty() && clusters.size() > 1)
        *note = "The deleted file's clusters were chained in the FAT, and its chain is gone: they are taken to "
                "follow on from its first cluster " +
                std::to_string(first) + ", a guess, so it is only partly recovered.";
    return clusters;
}

std::vector<uint32_t> ExfatItemClusters(ExfatEngineContext* ctx, const FoundItem& item, bool folderDeleted,
                                        std::string* guess) {
    if (guess) guess->clear();
    uint32_t bytes = 0;
    const bool folder = (item.attr & FOUND_ATTR_FOLDER) != 0;
    const bool deleted = (item.flags & FOUND_FLAG_DELETED) != 0 || folderDeleted;
    std::vector<uint32_t> clusters;
    // Without a usable FAT (contiguous mode) a file's own entry still says
    // whether its clusters were consecutive; where they were chained the
    // readers below take them as a guess around what others claim.
    if ((item.flags & FOUND_FLAG_RAW) && (item.extra & FOUND_RAW_FREE) && !folder) {
        // A raw find of the free space lies in the free clusters from its
        // first on, as the scan sized it.
        const std::shared_ptr<const raw::FreeClusterRuns> runs = exfat::ExfatRawFreeRunsOf(ctx);
        if (std::optional<raw::FindClusters> found =
                raw::RawFindClusters(runs.get(), item, ClustersForSize(ctx, item.size))) {
            clusters = std::move(found->clusters);
            if (guess) *guess = std::move(found->note);
        } else {
            clusters = ExfatGetFileClusters(bytes, ctx, item.start, item.size, 1);
            if (guess) *guess = raw::RawNoFreeRunsNote(item);
        }
    } else if (item.flags & FOUND_FLAG_RAW) clusters = ExfatGetFileClusters(bytes, ctx, item.start, item.size, 1);
    else if (ctx->FatMode == FAT_MODE_CONTIGUOUS && folder)
        clusters = ExfatGetFileClusters(bytes, ctx, item.start, item.size, 1);
    else if (deleted && !folder) clusters = ExfatDeletedFileClusters(ctx, item, guess);
    else if (!deleted && !folder) clusters = exfat::ExfatLiveFileClusters(ctx, item, guess);
    else if (!deleted && (item.flags & FOUND_FLAG_FAT_CHAIN)) clusters = ExfatFollowChain(item.start, ctx, bytes);
    else clusters = ExfatGetFileClusters(bytes, ctx, item.start, item.size, 1);
    // A size that needs every cluster of the heap or more is impossible,
    // not a broken chain: the saver says so.
    if (guess && !clusters.empty() && !folder && ClustersForSize(ctx, item.size) >= ctx->ClusterCount) guess->clear();
    const size_t listed = clusters.size();
    EndAtVolume(ctx, clusters);
    if (guess && guess->empty() && clusters.size() < listed && !folder)
        *guess = "The file's clusters run past the end of the volume's source after cluster " +
                 std::to_string(clusters.empty() ? uint64_t{item.start} : uint64_t{clusters.back()}) +
                 ": what lies before it is saved.";
    return clusters;
}

}  // namespace morvane
