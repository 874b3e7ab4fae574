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

// ------------------------------------------------------------------ times

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned DaysInMonth(unsigned y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return kDays[m - 1];
}

}  // namespace

std::optional<ExfatTime> ExfatDecodeTimestamp(uint32_t ts, uint8_t tenMs, uint8_t utcOffset) {
    const unsigned seconds = (ts & 0x1F) * 2;
    const unsigned minute = (ts >> 5) & 0x3F;
    const unsigned hour = (ts >> 11) & 0x1F;
    const unsigned day = (ts >> 16) & 0x1F;
    const unsigned month = (ts >> 21) & 0x0F;
    const unsigned year = 1980 + (ts >> 25);
    if (seconds > 58 || minute > 59 || hour > 23 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month))
        return std::nullopt;
    ExfatTime t;
    t.unixSeconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + seconds;
    if (tenMs <= 199) {
        t.unixSeconds += tenMs / 100;
        t.nanoseconds = static_cast<uint32_t>(tenMs % 100) * 10000000u;
    }
    if (utcOffset & 0x80) {
        int v = utcOffset & 0x7F;
        if (v & 0x40) v -= 128;                              // signed 7-bit count of 15 minutes
        t.unixSeconds -= static_cast<int64_t>(v) * 15 * 60;  // local = UTC + offset
        t.utcKnown = true;
    }
    return t;
}

std::optional<ExfatTime> ExfatDecodeItemTime(const uint8_t (&field)[8]) {
    return ExfatDecodeTimestamp(bytes::Le32(field, 4), field[0], field[1]);
}

void ExfatStoreItemTime(uint8_t (&field)[8], uint32_t timestamp, uint8_t tenMs, uint8_t utcOffset) {
    std::memset(field, 0, 8);
    field[0] = tenMs;
    field[1] = utcOffset;
    StoreU32(field + 4, timestamp);
}

// ------------------------------------------------------------------ clusters

namespace {

// Ends a cluster list at its first cluster that does not lie wholly on the
// volume: a damaged boot sector may claim a cluster heap larger than the
// volume or the source.
void EndAtVolume(const ExfatEngineContext* ctx, std::vector<uint32_t>& clusters) {
    uint64_t sectors = ctx->VolumeLength;
    if (ctx->SourceSectors != 0) sectors = std::min(sectors, ctx->SourceSectors);
    const uint64_t end = (ctx->AbsoluteSectors ? ctx->StartSector : 0) + sectors;
    const uint64_t spc = std::max<uint32_t>(ctx->SectorsPerCluster, 1);
    for (size_t i = 0; i < clusters.size(); ++i) {
        const uint64_t first = ExfatClusterToSector(ctx, clusters[i]);
        if (first >= end || end - first < spc) {
            clusters.resize(i);
            return;
        }
    }
}

}  // namespace

std::vector<uint32_t> ExfatItemClusters(const ExfatEngineContext* ctx, const FoundItem& item, bool folderDeleted) {
    uint32_t bytes = 0;
    const bool consecutive = (item.flags & (FOUND_FLAG_RAW | FOUND_FLAG_DELETED)) != 0 ||
                             ctx->FatMode == FAT_MODE_CONTIGUOUS || folderDeleted;
    std::vector<uint32_t> clusters = !consecutive && (item.flags & FOUND_FLAG_FAT_CHAIN)
                                         ? ExfatFollowChain(item.start, ctx, bytes)
                                         : ExfatGetFileClusters(bytes, ctx, item.start, item.size, 1);
    EndAtVolume(ctx, clusters);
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
    const std::vector<uint32_t> clusters = ExfatItemClusters(ctx, item, folderDeleted);
    if (clusters.empty()) {
        r.complete = false;
        return false;
    }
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
        if (!ExfatReadClusterSectors(ctx, clusters[i], 0, static_cast<uint32_t>(n * spc), buf.data())) {
            // Cluster by cluster, then sector by sector: only what is unreadable is lost.
            for (size_t k = 0; k < n; ++k) {
                uint8_t* dst = buf.data() + k * clusterBytes;
                if (ExfatReadClusterSectors(ctx, clusters[i + k], 0, spc, dst)) continue;
                r.complete = false;
                r.badClusters.push_back(clusters[i + k]);
                for (uint32_t s = 0; s < spc; ++s) {
                    uint8_t* sec = dst + static_cast<size_t>(s) * kSector;
                    if (!ExfatReadClusterSectors(ctx, clusters[i + k], s, 1, sec)) std::memset(sec, 0, kSector);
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
