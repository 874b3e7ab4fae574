// A found exFAT item's clusters, content and time stamps, for the saver and
// the previews.
#include "engines/exfat/ExfatData.h"

#include <algorithm>
#include <cstring>

#include "engines/exfat/ExfatEngine.h"
#include "platform/ByteReader.h"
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

std::vector<uint32_t> ExfatItemClusters(const ExfatEngineContext* ctx, const FoundItem& item, bool folderDeleted,
                                        std::string* guess) {
    uint32_t bytes = 0;
    const bool consecutive = (item.flags & (FOUND_FLAG_RAW | FOUND_FLAG_DELETED)) != 0 ||
                             ctx->FatMode == FAT_MODE_CONTIGUOUS || folderDeleted;
    std::vector<uint32_t> clusters;
    if (!consecutive && !(item.attr & FOUND_ATTR_FOLDER)) clusters = exfat::ExfatLiveFileClusters(ctx, item, guess);
    else if (!consecutive && (item.flags & FOUND_FLAG_FAT_CHAIN)) clusters = ExfatFollowChain(item.start, ctx, bytes);
    else clusters = ExfatGetFileClusters(bytes, ctx, item.start, item.size, 1);
    EndAtVolume(ctx, clusters);
    if (guess && clusters.size() <= 1) guess->clear();
    return clusters;
}

// ------------------------------------------------------------------ content

bool ExfatStreamItemData(ExfatEngineContext* ctx, const FoundItem& item, bool folderDeleted,
                         const std::function<bool(std::span<const uint8_t>)>& sink, ExfatReadReport* report) {
    ExfatReadReport local;
    ExfatReadReport& r = report ? *report : local;
    r = ExfatReadReport{};
    if (item.attr & FOUND_ATTR_FOLDER) return false;
    const uint64_t size = item.size;
    if (size == 0) return true;
    const uint32_t spc = std::clamp<uint32_t>(ctx->SectorsPerCluster, 1, exfat::kMaxSectorsPerCluster);
    const uint64_t clusterBytes = static_cast<uint64_t>(spc) * kSector;
    std::string guess;
    const std::vector<uint32_t> clusters = ExfatItemClusters(ctx, item, folderDeleted, &guess);
    if (clusters.empty()) {
        r.complete = false;
        return false;
    }
    if (!guess.empty()) r.complete = false;
    // Runs of consecutive clusters are read in one request of up to 1 MiB
    // (at least one cluster).
    const uint64_t maxRun = std::max<uint64_t>(1, (1u << 20) / clusterBytes);
    std::vector<uint8_t> buf;
    uint64_t remaining = size;
    size_t i = 0;
    while (i < clusters.size() && remaining > 0) {
        size_t n = 1;
        while (i + n < clusters.size() && n < maxRun && clusters[i + n] == clusters[i] + n &&
               n * clusterBytes < remaining)
            ++n;
        buf.assign(static_cast<size_t>(n * clusterBytes), 0);
        if (!ctx->ReadClusterSectors(clusters[i], 0, static_cast<uint32_t>(n * spc), buf.data())) {
            // Cluster by cluster, then sector by sector: only what is unreadable is lost.
            for (size_t k = 0; k < n; ++k) {
                uint8_t* dst = buf.data() + k * clusterBytes;
                if (ctx->ReadClusterSectors(clusters[i + k], 0, spc, dst)) continue;
                r.complete = false;
                r.badClusters.push_back(clusters[i + k]);
                for (uint32_t s = 0; s < spc; ++s) {
                    uint8_t* sec = dst + static_cast<size_t>(s) * kSector;
                    if (!ctx->ReadClusterSectors(clusters[i + k], s, 1, sec)) std::memset(sec, 0, kSector);
                }
            }
        }
        const uint64_t take = std::min<uint64_t>(remaining, buf.size());
        r.bytes += take;
        remaining -= take;
        if (!sink(std::span<const uint8_t>(buf.data(), static_cast<size_t>(take)))) {
            r.complete = false;
            return true;
        }
        i += n;
    }
    if (remaining > 0) r.complete = false;  // the chain ends before the size
    return true;
}

bool ExfatReadFileData(ExfatEngineContext* ctx, const FoundItem& item, bool folderDeleted, std::vector<uint8_t>& out,
                       ExfatReadReport* report, uint64_t maxBytes) {
    out.clear();
    return ExfatStreamItemData(
        ctx, item, folderDeleted,
        [&](std::span<const uint8_t> chunk) {
            const uint64_t room = maxBytes - out.size();
            const size_t take = static_cast<size_t>(std::min<uint64_t>(room, chunk.size()));
            out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
            return out.size() < maxBytes;
        },
        report);
}

}  // namespace morvane
