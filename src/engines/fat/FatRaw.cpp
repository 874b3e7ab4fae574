// Raw recovery in the FAT engine: the engine's side of the shared raw scheme
// (free clusters from the cluster map, ids from the type-node counter), the
// sector-range scan (whole disks, regions, images, unusable volumes) and the
// free-cluster scan of a FAT volume.
#include <algorithm>

#include "device/DriveRecords.h"
#include "engines/fat/FatData.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "engines/raw/ContextRawEngine.h"
#include "engines/raw/RawFreeRuns.h"
#include "formats/ClusterSize.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "signatures/HeaderEntry.h"

namespace morvane {

using namespace fat;

namespace {

class FatRawEngine final : public raw::ContextRawEngine<FatEngineContext> {
public:
    explicit FatRawEngine(FatEngineContext* ctx) : ContextRawEngine(*ctx) {}
    bool NextFreeCluster(uint64_t& current) override {
        if (m_ctx.ClusterMapBytes < current || m_ctx.SectorsPerCluster == 0) return false;
        // Only clusters the volume holds: a FAT padded to whole sectors has
        // free entries past its last cluster, whose sectors lie past the
        // volume's end.
        const uint64_t limit = std::min<uint64_t>(FatClusterEnd(&m_ctx), m_ctx.ClusterMap.size());
        for (uint64_t c = current + 1; c < limit; ++c)
            if (m_ctx.ClusterMap[c] == 0) {
                current = c;
                return true;
            }
        return false;
    }
    // A cluster without a sector is numbered past every disk: its read fails.
    uint64_t ClusterFirstSector(uint64_t c) const override { return m_ctx.ClusterToSector(c).value_or(UINT64_MAX); }
    int32_t TakeItemId() override { return m_ctx.Sink->Found().TakeTypeNodeId(); }
    void UpdateStatus() override { m_ctx.UpdateStatus(); }
    std::list<raw::RawTypeFolder>& TypeFolders() override { return m_ctx.RawTypeFolders; }
};

void ResetTypeNodes(FatEngineContext* ctx) { ctx->Sink->Found().SetNextTypeNodeId(-16); }

// After many failed reads: a removable source whose device has gone ends the
// scan with "Drive not found".
bool SourceGone(FatEngineContext* ctx) {
    const DriveFacts& drive = ctx->Drive;
    if (!drive.chosen || drive.kind == NODE_RAID_DRIVE) return false;
    bool removable = drive.kind == NODE_REMOVABLE_DISK || drive.kind == NODE_OPTICAL_DRIVE;
    if (const std::optional<VolumeFacts>& vd = drive.volume)
        removable = removable || vd->typeText == "REMOVABLE" || vd->typeText == "CDROM";
    if (!removable) return false;
    if (ctx->Volume().Present()) return false;
    Ask(ctx, IDS_DRIVE_NOT_FOUND, MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
    return true;
}

}  // namespace

int FatMatchRawHeader(FatEngineContext* ctx, std::span<const uint8_t> candidate, std::u16string& extOut,
                      HeaderEntry* matched, FoundItem& item, uint64_t sector, uint64_t cluster, uint8_t& skip) {
    FatRawEngine eng(ctx);
    return raw::RawMatchHeader(eng, candidate, extOut, matched, item, sector, cluster, skip);
}

void FatNameRawFolders(FatEngineContext* ctx) {
    FatRawEngine eng(ctx);
    raw::RawNameFolders(eng, ctx->PendingRawFiles);
}

int FatInitSectorRange(FatEngineContext* ctx, uint64_t first, uint64_t last) {
    const std::optional<VolumeFacts>& vd = ctx->Drive.volume;
    if (ctx->Sink->Options().photoVolume && vd) {
        // Photo Recovery of a volume: the placement reads the volume's own
        // sectors, all of them.
        ctx->FirstSourceSector = 0;
        ctx->VolumeSectors = vd->sectorCount;
        ctx->EndDiskSector = vd->endSector;
    } else {
        // From here on the source is the whole disk (sectors are the disk's
        // own), whatever the volume was.
        ctx->TurnToSectorRange();
        ctx->FirstSourceSector = first;
        ctx->EndDiskSector = last;
        ctx->VolumeSectors = last >= first ? last - first + 1 : 0;
    }
    ctx->NextItemId = 2;
    ctx->RawProbe = std::make_unique<RawProbeContext>();
    return 1;
}

int FatRawSectorScan(FatEngineContext* ctx) {
    ResetTypeNodes(ctx);
    // Whatever geometry a boot sector left (a volume that could not be
    // used): finds read back at their sectors.
    ApplySectorView(ctx);
    LogStageStart(ctx, IDS_SEARCHING_KNOWN_FILE_TYPES);
    FatRawScanSectors(ctx);
    LogStageEnd(ctx, true);
    CollapseAndRefresh(ctx);
    return 0;
}

void FatRawScanSectors(FatEngineContext* ctx) {
    ctx->EntryCount = ctx->FolderCount = ctx->FileCount = 0;
    ctx->TotalBytes = 0;
    ctx->NextItemId = 2;
    ctx->ClusterRawMatching = 0;
    FatRawEngine eng(ctx);
    raw::SectorScanHooks hooks;
    hooks.source = &ctx->Volume();
    hooks.countFailures = ctx->Volume().FailuresMayMeanGone();
    hooks.sourceGone = [ctx] { return SourceGone(ctx); };
    raw::RawScanSectorRange(eng, ctx->FirstSourceSector, ctx->VolumeSectors, hooks);
}

int FatRawScan(FatEngineContext* ctx) {
    if (ctx->Drive.volume && IsNtfsFsCode(ctx->Drive.volume->fsCode)) return 0;
    FatRawScanVolume(ctx);
    return 0;
}

void FatRawScanVolume(FatEngineContext* ctx) {
    bool usable = true;
    if (IsLostVolumeOfKnownGeometry(ctx)) {
        ApplyLostVolumeGeometry(ctx);
        ctx->FatMode = FAT_MODE_CONTIGUOUS;
        FatCheckFats(ctx);
    } else if (CheckBootSectors(ctx)) {
        FatCheckFats(ctx);
    } else {
        usable = false;
    }
    if (usable && ctx->FatMode != FAT_MODE_CONTIGUOUS && ctx->SectorsPerCluster != 0) {
        ResetTypeNodes(ctx);
        SetClusterLimitFromFat(ctx);
        FatBuildClusterMap(ctx);
        FatRawScanFreeClusters(ctx);
        return;
    }
    // Every sector of the volume (at least its first), read where the
    // volume lies; the range's end is recorded as saved scans keep it, the
    // disk's sector.
    ctx->FirstSourceSector = 0;
    ctx->VolumeSectors = std::max<uint64_t>(ctx->VolumeSectors, 1);
    ctx->EndDiskSector = ctx->StartOnDisk() + ctx->VolumeSectors - 1;
    ctx->NextItemId = 2;
    ctx->RawProbe = std::make_unique<RawProbeContext>();
    FatRawSectorScan(ctx);
}

void FatRawScanFreeClusters(FatEngineContext* ctx) {
    const uint64_t ds = FatDataStart(ctx);
    const uint32_t spc = ctx->SectorsPerCluster;
    if (ctx->VolumeSectors < ds || spc == 0) return;
    const uint64_t bound = (ctx->VolumeSectors - ds) / spc + 2;
    const bool small = ctx->VolumeSectors <= 3000;
    const bool pow2 = IsClusterSize(spc, kMaxClusterUnits);
    const uint32_t readSectors = small ? 1 : 2048;
    const uint32_t perRead = small ? 1 : (pow2 ? 2048 / spc : 1);
    const uint64_t cb = static_cast<uint64_t>(spc) * 512;
    std::vector<uint8_t> buf(static_cast<size_t>(readSectors) * 512);
    ctx->EntryCount = ctx->FolderCount = ctx->FileCount = 0;
    ctx->TotalBytes = 0;
    ctx->NextItemId = 2;
    ctx->ClusterRawMatching = 1;

    const std::string s241 = LoadString(IDS_READING_CLUSTER);
    const std::string s109 = LoadString(IDS_OF);
    ShowStage(ctx, "0 " + LoadString(IDS_ENTRIES_FOUND));
    IScanProgress& p = ProgressOf(ctx);
    p.SetMainPos(0);
    p.ShowSecond(true);
    p.SetSecondRange(0, static_cast<int64_t>(bound / perRead));
    p.SetSecondStep(1);
    FatRawEngine eng(ctx);
    // Finds take their data from the free clusters after their first: a
    // file written around live data goes on past it.
    const std::shared_ptr<const raw::FreeClusterRuns> runs = FatRawFreeRunsOf(ctx, true);
    eng.UseFreeRuns(runs.get());
    if (!runs) Log(ctx, raw::RawNoFreeRunsLine());
    const auto isFree = [&](uint64_t c) {
        return runs ? runs->Free(c) : c < ctx->ClusterMap.size() && ctx->ClusterMap[c] == 0;
    };
    HeaderEntry matched;
    uint64_t current = 2;
    int failures = 0;
    while (current < bound) {
        p.StepSecond();
        if (Aborted(ctx)) break;
        ShowPosition(ctx, s241 + std::to_string(current) + " " + s109 + " " + std::to_string(bound));
        std::fill(buf.begin(), buf.end(), 0);
        const uint32_t sectors = FatBlockSectors(current, bound, spc, readSectors);
        // Sector by sector where the run cannot be read whole: a cluster
        // whose first sector cannot be read is not matched.
        const SpanRead read = ReadClusterSpan(ctx, current, 0, sectors, buf.data(), 1).value_or(SpanRead());
        const bool none = read.Units() == 0 || read.FailedSectors() >= sectors;
        if (ctx->Volume().FailuresMayMeanGone()) failures = none ? failures + 1 : 0;
        if (failures > 25 && SourceGone(ctx)) break;
        uint64_t next = current + perRead;
        for (uint64_t idx = 0; idx < perRead;) {
            const uint64_t c = current + idx;
            if (c >= bound) break;
            const size_t off = small ? 0 : static_cast<size_t>(idx * cb);
            if (off >= buf.size()) break;
            if (!read.UnitRead(small ? 0 : idx * spc)) {
                ++idx;
                continue;
            }
            if (isFree(c)) {
                FoundItem item{};
                uint8_t skip = 0;
                std::u16string ext;
                std::span<const uint8_t> cand(buf.data() + off, buf.size() - off);
                const uint64_t sector = *ctx->ClusterToSector(c);  // c >= 2
                if (raw::RawMatchHeader(eng, cand, ext, &matched, item, sector, c, skip)) {
                    raw::RawPostFind(eng, ext, c, item, true);
                    if (skip) {
                        const uint64_t n = raw::RawResumeCluster(eng, c, item.size) - c;
                        if (idx + n <= perRead) {
                            idx += n;
                            continue;
                        }
                        next = current + idx + n;
                        break;
                    }
                }
            }
            ++idx;
        }
        current = next;
    }
    p.ShowSecond(false);
}

}  // namespace morvane
