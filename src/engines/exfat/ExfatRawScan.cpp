// exFAT Raw Recovery: the free clusters of the volume are tested for the
// start of known file types with the raw scheme shared by the engines; finds
// are sized by free clusters (clusters in use are jumped over) and filed
// under one folder per extension.
#include <algorithm>

#include "device/DriveRecords.h"
#include "engines/exfat/ExfatEngine.h"
#include "engines/raw/ContextRawEngine.h"
#include "engines/raw/RawFreeRuns.h"
#include "res/StringIds.h"
#include "scan/ScanInterfaces.h"

namespace morvane::exfat {

namespace {

// Free clusters from the allocation bitmap's cluster map, ids from the
// context's counter.
class ExfatRawEngine final : public raw::ContextRawEngine<ExfatEngineContext> {
public:
    explicit ExfatRawEngine(ExfatEngineContext* ctx) : ContextRawEngine(*ctx) {}
    bool NextFreeCluster(uint64_t& current) override {
        // Never past the volume, and never past the map: beyond it no state is known.
        const uint64_t spc = std::max<uint32_t>(m_ctx.SectorsPerCluster, 1);
        const uint64_t limit = std::min<uint64_t>(
            {m_ctx.VolumeSectors / spc, m_ctx.ClusterMapBytes, static_cast<uint64_t>(m_ctx.ClusterCount) + 2});
        for (uint64_t c = current + 1; c < limit; ++c) {
            if (!ExfatClusterInUse(&m_ctx, c)) {
                current = c;
                return true;
            }
        }
        return false;
    }
    // A cluster without a sector gives one no read reaches.
    uint64_t ClusterFirstSector(uint64_t cluster) const override {
        return m_ctx.ClusterToSector(cluster).value_or(UINT64_MAX);
    }
    int32_t TakeItemId() override { return m_ctx.TakeItemId(); }
    void UpdateStatus() override { m_ctx.UpdateStatus(); }
    std::list<raw::RawTypeFolder>& TypeFolders() override { return m_ctx.RawFolderList; }
};

// A removable or optical source that has gone away (its device, or its
// image file, no longer exists).
bool SourceGone(const ExfatEngineContext* ctx) { return !ctx->Volume().Present(); }

// The clusters whose state the cluster map gives: never past the volume,
// nor past the map.
uint64_t MappedClusterEnd(const ExfatEngineContext* ctx) {
    const uint64_t spc = std::max<uint32_t>(ctx->SectorsPerCluster, 1);
    return std::min<uint64_t>(
        {ctx->VolumeSectors / spc, ctx->ClusterMapBytes, static_cast<uint64_t>(ctx->ClusterCount) + 2});
}

}  // namespace

std::shared_ptr<const raw::FreeClusterRuns> ExfatRawFreeRunsOf(ExfatEngineContext* ctx, bool fresh) {
    std::lock_guard lock(ctx->RawFreeMutex);
    if (ctx->RawFree && !fresh) return ctx->RawFree;
    ctx->RawFree.reset();
    const std::shared_ptr<const ClusterClaims> claims = ExfatClaimsOf(ctx);
    // Where the bitmap (or its sector) could not be read the map holds
    // zeros: those clusters are free only by a guess.
    const std::shared_ptr<const AllocationBitmap> bitmap = ExfatAllocationOf(ctx);
    const auto unsure = [&bitmap](uint64_t c) { return !bitmap || !bitmap->InUse(c).has_value(); };
    if (ctx->ClusterMapHandle.Data() && ctx->ClusterMapBytes != 0) {
        ctx->RawFree = std::make_shared<const raw::FreeClusterRuns>(raw::FreeClusterRuns::Build(
            2, MappedClusterEnd(ctx), [ctx](uint64_t c) { return !ExfatClusterInUse(ctx, c); }, claims.get(),
            unsure));
    } else if (bitmap) {
        // A scan loaded again: the allocation bitmap as the volume holds it.
        const uint64_t spc = std::max<uint32_t>(ctx->SectorsPerCluster, 1);
        const uint64_t end =
            std::min<uint64_t>(ctx->VolumeSectors / spc, static_cast<uint64_t>(ctx->ClusterCount) + 2);
        ctx->RawFree = std::make_shared<const raw::FreeClusterRuns>(raw::FreeClusterRuns::Build(
            2, end, [&bitmap](uint64_t c) { return !bitmap->InUse(c).value_or(false); }, claims.get(), unsure));
    }
    return ctx->RawFree;
}

int ExfatRawScan(ExfatEngineContext* ctx) {
    const std::optional<VolumeFacts>& v = ctx->Drive.volume;
    if (!v || v->fsCode != FS_CODE_EXFAT) return 0;
    if (!ExfatAcceptBootSector(ctx, true)) return 0;
    if (!ExfatCheckFat(ctx) || !ExfatWriteClusterMap(ctx)) return 0;
    ExfatRawScanFreeClusters(ctx);
    return 1;
}

void ExfatRawScanFreeClusters(ExfatEngineContext* ctx) {
    if (ctx->VolumeSectors < static_cast<uint64_t>(ctx->FatOffset) + ctx->FatLength) return;
    const uint32_t spc = ctx->SectorsPerCluster;
    if (spc == 0) return;
    const uint32_t perRead = ExfatClustersPerRead(spc);
    const uint64_t clusterBytes = static_cast<uint64_t>(spc) * kSector;
    std::vector<uint8_t> buffer(static_cast<size_t>(perRead * clusterBytes));
    ctx->TotalBytes = 0;
    ctx->FileCount = ctx->FolderCount = ctx->EntryCount = 0;
    ctx->StartItemIds(2);
    ctx->ClusterRawMatching = 1;
    IScanProgress& p = ProgressOf(ctx);
    ShowStage(ctx, "0 " + Str(IDS_ENTRIES_FOUND));
    p.SetMainPos(0);
    p.SetSecondRange(0, ctx->ClusterCount / perRead);
    p.SetSecondStep(1);
    p.ShowSecond(true);

    const std::optional<VolumeFacts>& vol = ctx->Drive.volume;
    const std::string typeText = vol ? vol->typeText : std::string();
    const uint64_t end = ExfatSourceClusterCount(ctx) + 2;
    ExfatRawEngine engine(ctx);
    // Finds take their data from the free clusters after their first: a
    // file written around live data goes on past it.
    const std::shared_ptr<const raw::FreeClusterRuns> runs = ExfatRawFreeRunsOf(ctx, true);
    engine.UseFreeRuns(runs.get());
    if (!runs) Log(ctx, raw::RawNoFreeRunsLine());
    const auto inUse = [&](uint64_t c) { return runs ? !runs->Free(c) : ExfatClusterInUse(ctx, c); };
    HeaderEntry matched;
    int failures = 0;
    uint64_t c = 4;
    while (c < end) {
        p.StepSecond();
        if (Aborted(ctx)) break;
        ShowPosition(ctx, Str(IDS_READING_CLUSTER) + std::to_string(c) + " " + Str(IDS_OF) + " " +
                              std::to_string(ctx->ClusterCount));
        const uint64_t n = std::min<uint64_t>(perRead, end - c);
        std::fill(buffer.begin(), buffer.end(), 0);
        uint64_t sectors = n * spc;
        const std::optional<uint64_t> first = ctx->ClusterToSector(c);
        // A scan's view is the volume's (a loaded scan is never swept).
        if (first && *first < ctx->VolumeSectors) sectors = std::min<uint64_t>(sectors, ctx->VolumeSectors - *first);
        // Clusters that could not be read whole hold nothing to match (those
        // past the volume's end are zeros, as read).
        SpanRead read;
        if (first) read = ctx->ReadSpan(*first, sectors, buffer.data(), spc);
        const auto readWhole = [&](uint64_t k) { return first && (k * spc >= sectors || read.UnitRead(k)); };
        failures = first && read.Whole() ? 0 : failures + 1;
        if ((typeText == "CDROM" || (typeText == "REMOVABLE" && failures >= 26)) && SourceGone(ctx)) {
            ShowError(ctx, IDS_DRIVE_NOT_FOUND);
            break;
        }
        uint64_t next = c + n;
        // A signature is looked for only in what was read: up to the end of
        // the clusters read whole from the candidate's on.
        uint64_t wholeEnd = 0;
        for (uint64_t k = 0; k < n && !Aborted(ctx); ++k) {
            const uint64_t cl = c + k;
            if (!readWhole(k) || inUse(cl)) continue;
            FoundItem item{};
            uint8_t skip = 0;
            std::u16string ext;
            if (wholeEnd <= k)
                for (wholeEnd = k + 1; wholeEnd < n && readWhole(wholeEnd);) ++wholeEnd;
            std::span<const uint8_t> cand(buffer.data() + k * clusterBytes,
                                          static_cast<size_t>((wholeEnd - k) * clusterBytes));
            const uint64_t sector = ctx->ClusterToSector(cl).value_or(UINT64_MAX);
            if (!raw::RawMatchHeader(engine, cand, ext, &matched, item, sector, cl, skip)) continue;
            // exFAT finds carry no time of their own.
            raw::RawPostFind(engine, ext, cl, item, false);
            if (skip) {
                const uint64_t resume =
                    raw::RawResumeCluster(engine, cl, static_cast<uint64_t>(static_cast<uint32_t>(item.size)));
                if (resume < c + n) {
                    k = resume - c - 1;  // the loop's ++k lands on resume
                } else {
                    next = resume;
                    break;
                }
            }
        }
        c = next;
    }
    p.ShowSecond(false);
}

}  // namespace morvane::exfat
