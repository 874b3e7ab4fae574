// Free extents from $Bitmap and Raw Recovery of an NTFS volume: signatures
// in free clusters when the metadata is usable, in every sector otherwise.
// Matching, probing and posting are the raw scheme shared by the engines;
// this file supplies the NTFS rules (free-cluster test, ids, counters).
#include <algorithm>
#include <cstring>
#include <list>
#include <memory>

#include "app/AppState.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "engines/ntfs/NtfsScanSupport.h"
#include "engines/ntfs/NtfsScans.h"
#include "engines/ntfs/NtfsVolume.h"
#include "engines/raw/RawScheme.h"
#include "platform/Text.h"
#include "scan/FoundFiling.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "signatures/HeaderEntry.h"
#include "signatures/Probes.h"

namespace morvane::ntfs {

void NtfsBuildFreeExtents(NtfsEngineContext& ctx) {
    const DriveNode* node = ctx.App ? ctx.App->m_pCurrentDrive : nullptr;
    const VolumeDetail* v = node ? node->Volume() : nullptr;
    if (v && v->mftSector) ctx.MftSector = v->mftSector;
    if (ctx.MftSector == 0) {
        uint8_t boot[512];
        for (uint64_t at : {ctx.StartSector, ctx.EndSector}) {
            NtfsReadAbsolute(ctx, boot, 512, at);
            if (boot[510] == 0x55 && boot[511] == 0xAA && std::memcmp(boot + 3, "NTFS", 4) == 0) {
                ctx.MftSector = uint64_t(ctx.SectorsPerCluster) * LeU64(boot, 512, 48);
                ctx.MftMirrSector = uint64_t(ctx.SectorsPerCluster) * LeU64(boot, 512, 56);
                break;
            }
        }
    }
    if (ctx.MftSector == 0) return;
    if (ctx.MftRuns.empty() && !NtfsLoadMftRunlist(ctx)) return;

    uint8_t rec[kRecordSize];
    NtfsReadMftRecord(ctx, 6, rec);
    std::vector<NtfsRunEntry> rows;
    uint64_t total = 0;
    NtfsAttrLocation loc;
    if (NtfsIsFileRecord(rec) && NtfsFindDataAttribute(loc, rec, ctx)) {
        if (ctx.AttrListSeen) {
            uint8_t ext[kRecordSize];
            for (uint32_t number : NtfsReadAttributeList(rec, ctx)) {
                NtfsReadMftRecord(ctx, number, ext);
                NtfsAttrLocation extLoc;
                if (NtfsFindDataAttribute(extLoc, ext, ctx) && !extLoc.Resident)
                    total += NtfsDecodeRunlist(ctx, {ext, kRecordSize}, extLoc.Offset, rows, 1);
            }
        } else if (!loc.Resident) {
            total += NtfsDecodeRunlist(ctx, {rec, kRecordSize}, loc.Offset, rows, 0);
        }
    }
    LogStageStart(ctx, 292);
    IScanProgress& progress = ProgressOf(ctx);
    progress.SetText(1214, Str(290));
    progress.SetMainRange(0, static_cast<int64_t>(total));
    progress.SetMainStep(1);
    progress.SetMainPos(0);
    SetBusy(ctx, true);

    ctx.FreeExtents.clear();
    ctx.FreeExtents.push_back({0, 0});
    const uint64_t spc = ctx.SectorsPerCluster;
    // Only clusters of the volume are admitted, so the bits past its end
    // (padding of the last bitmap sector) never look free.
    const uint64_t volumeClusters = spc ? ctx.TotalSectors / spc : 0;
    uint64_t sectorsRead = 0;
    uint8_t sector[512];
    for (const ResolvedRun& run : NtfsResolveRuns(rows)) {
        if (!run.HasLcn) continue;
        for (uint64_t k = 0; k < uint64_t(run.Length) * spc; ++k, ++sectorsRead) {
            progress.StepMain();
            NtfsReadVolumeBytes(ctx, sector, 512, run.Lcn * spc + k);
            for (uint32_t j = 0; j < 512; ++j) {
                for (uint32_t b = 0; b < 8; ++b) {
                    uint64_t cluster = 4096 * sectorsRead + 8 * j + b;
                    if (cluster >= volumeClusters || cluster > UINT32_MAX) continue;
                    FreeExtent& last = ctx.FreeExtents.back();
                    if (!(sector[j] & (1u << b))) {
                        if (last.ClusterCount == 0) last.FirstCluster = static_cast<uint32_t>(cluster);
                        ++last.ClusterCount;
                    } else if (last.ClusterCount != 0) {
                        ctx.FreeExtents.push_back({0, 0});
                    }
                }
            }
        }
    }
    Log(ctx, Str(231));
    Log(ctx, Str(232) + LogTime());
    SetBusy(ctx, false);
}

namespace {

// The NTFS rules of the raw scheme.
class NtfsRawEngine : public raw::RawEngine {
public:
    explicit NtfsRawEngine(NtfsEngineContext& ctx) : m_ctx(ctx) {
        m_probe.m_strImagePath = ctx.ImagePath;
        m_probe.m_bFromImage = ctx.FromImage;
    }
    AppState& App() override { return *m_ctx.App; }
    RawProbeContext* Probe() override { return &m_probe; }
    uint8_t DriveByte() const override { return m_ctx.DriveByte; }
    IScanProgress* Progress() override { return &ProgressOf(m_ctx); }
    bool SizeByClusters() const override { return m_ctx.FreeExtentsActive != 0; }
    uint64_t ClusterBytes() const override { return uint64_t(m_ctx.SectorsPerCluster) * 512; }
    bool NextFreeCluster(uint64_t& current) override {
        uint64_t limit = m_ctx.SectorsPerCluster ? m_ctx.TotalSectors / m_ctx.SectorsPerCluster : 0;
        for (uint64_t c = current + 1; c < limit; ++c) {
            if (NtfsClusterIsFree(m_ctx, c)) {
                current = c;
                return true;
            }
        }
        return false;
    }
    uint64_t ClusterFirstSector(uint64_t cluster) const override {
        return m_ctx.StartSector + cluster * m_ctx.SectorsPerCluster;
    }
    bool ReadSectors(uint64_t sector, uint32_t count, uint8_t* buffer, DeviceHandle* handle) override {
        return NtfsReadAbsolute(m_ctx, buffer, count * 512, sector, handle) != 0;
    }
    int FolderCapacity() const override { return 10000; }
    bool StopFolderSearchOnAbort() const override { return true; }
    int32_t TakeItemId() override { return m_ctx.NextItemId++; }
    int64_t Entries() const override { return m_ctx.ItemCount; }
    void AddCounts(int entries, int folders, int files, uint64_t bytes) override {
        m_ctx.ItemCount += entries;
        m_ctx.FolderCount += folders;
        m_ctx.FileCount += files;
        m_ctx.TotalBytes += bytes;
    }
    void UpdateStatus() override { ntfs::UpdateStatus(m_ctx); }
    std::list<raw::RawTypeFolder>& TypeFolders() override { return m_folders; }

private:
    NtfsEngineContext& m_ctx;
    RawProbeContext m_probe;
    std::list<raw::RawTypeFolder> m_folders;
};

bool IsOfficeExtension(const std::u16string& ext) { return ext == u"DOC" || ext == u"XLS" || ext == u"PPT"; }

void RawScanFreeClusters(NtfsEngineContext& ctx, NtfsRawEngine& engine) {
    const uint32_t spc = ctx.SectorsPerCluster;
    const uint64_t N = ctx.TotalSectors / spc;
    uint32_t chunkSectors = ctx.TotalSectors > 3000 ? std::max<uint32_t>(spc, 2048) : spc;
    uint32_t h = chunkSectors / spc;
    std::vector<uint8_t> chunk(size_t(chunkSectors) * 512);
    std::unique_ptr<DeviceHandle> handle;
    if (!ctx.FromImage && ctx.App) handle = OpenDevice(*ctx.App, ctx.DriveByte);
    ctx.ItemCount = ctx.FolderCount = ctx.FileCount = 0;
    ctx.TotalBytes = 0;
    ctx.NextItemId = 6;
    ctx.FreeExtentsActive = 1;
    IScanProgress& progress = ProgressOf(ctx);
    progress.SetText(1214, "0 " + Str(116));
    progress.SetMainPos(0);
    progress.ShowSecond(true);
    progress.SetSecondRange(0, static_cast<int64_t>(N / h));
    progress.SetSecondStep(1);
    std::vector<uint8_t> probeSector(512);
    for (uint64_t t = 0; t < N;) {
        progress.StepSecond();
        if (Aborted(ctx)) break;
        progress.SetText(1216, Str(241) + std::to_string(t) + " " + Str(109) + " " + std::to_string(N));
        NtfsReadClusterSectors(ctx, static_cast<uint32_t>(t), 0, static_cast<uint16_t>(chunkSectors), chunk.data(),
                               handle.get());
        uint64_t next = t + h;
        for (uint32_t C = 0; C < h && t + C < N;) {
            uint64_t E = t + C;
            if (!NtfsClusterIsFree(ctx, E)) { ++C; continue; }
            FoundItem item{};
            uint8_t skip = 0;
            HeaderEntry matched;
            std::u16string ext;
            engine.Probe()->m_strProbeName.clear();
            int found = raw::RawMatchHeader(engine, {chunk.data() + size_t(C) * spc * 512, size_t(spc) * 512}, ext,
                                            handle.get(), &matched, item, ctx.StartSector + E * spc, E, skip);
            if (!found) { ++C; continue; }
            uint64_t size;
            if (IsOfficeExtension(ext)) {
                size = uint64_t(spc) * 512;
                for (uint64_t c = E + 1; c < N && size < matched.MaxSize(); ++c) {
                    if (!NtfsClusterIsFree(ctx, c)) continue;
                    NtfsReadAbsolute(ctx, probeSector.data(), 512, ctx.StartSector + c * spc, handle.get());
                    if (raw::AnySignatureAt(*ctx.App, probeSector)) break;
                    size += uint64_t(spc) * 512;
                }
                ext = u"BAD";
            } else {
                size = item.size;
            }
            if (size != 0) {
                raw::RawFileRecord record{raw::CutExtension(ext), E, static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX))};
                raw::RawPostFile(engine, engine.Probe()->m_strProbeName, record, 0, 0);
            }
            if (skip == 1 && size != 0) {
                uint64_t n = (size + uint64_t(spc) * 512 - 1) / (uint64_t(spc) * 512);
                if (C + n <= h) { C += static_cast<uint32_t>(n); continue; }
                next = t + C + n;
                break;
            }
            ++C;
        }
        t = next;
    }
    progress.ShowSecond(false);
}

bool ReadChunkHook(void* user, uint64_t sector, uint8_t* buffer, DeviceHandle* handle) {
    auto* ctx = static_cast<NtfsEngineContext*>(user);
    return NtfsReadAbsolute(*ctx, buffer, 2048 * 512, sector, handle) != 0;
}

void RawScanSectors(NtfsEngineContext& ctx, NtfsRawEngine& engine, uint64_t first, uint64_t last) {
    ctx.StartSector = first;
    ctx.EndSector = last;
    ctx.TotalSectors = last >= first ? last - first + 1 : 0;
    ctx.SectorsPerCluster = 1;
    ctx.NextItemId = 6;
    ctx.FreeExtentsActive = 0;
    ctx.ItemCount = ctx.FolderCount = ctx.FileCount = 0;
    ctx.TotalBytes = 0;
    LogStageStart(ctx, 294);
    std::unique_ptr<DeviceHandle> handle;
    if (!ctx.FromImage && ctx.App) handle = OpenDevice(*ctx.App, ctx.DriveByte);
    raw::SectorScanHooks hooks;
    hooks.readChunk = &ReadChunkHook;
    hooks.countFailures = !ctx.FromImage;
    hooks.user = &ctx;
    raw::RawScanSectorRange(engine, first, ctx.TotalSectors, handle.get(), hooks);
    if (Aborted(ctx)) {
        Log(ctx, Str(235), true);
        Log(ctx, Str(236) + LogTime());
    } else {
        Log(ctx, Str(231), true);
        Log(ctx, Str(232) + LogTime());
    }
}

}  // namespace

void NtfsRawScan(NtfsEngineContext& ctx) {
    if (!ctx.App) return;
    const DriveNode* node = ctx.App->m_pCurrentDrive;
    const VolumeDetail* v = node ? node->Volume() : nullptr;
    if (!v || v->fsName != "NTFS") return;
    ctx.RawProbe = 1;
    NtfsRawEngine engine(ctx);
    ctx.SectorsPerCluster = v->ntfsSectorsPerCluster;
    FoundListOf(*ctx.App).SetNextTypeNodeId(-16);
    ctx.NextItemId = 10;
    ctx.MftSector = v->mftSector;
    if (IsUsableClusterSize(ctx.SectorsPerCluster) || NtfsCheckBootSector(ctx)) {
        NtfsBuildFreeExtents(ctx);
        ctx.MftRuns.clear();
        ctx.MftRunCount = 0;
        ctx.MftRunBytes = 0;
        bool anyFree = std::any_of(ctx.FreeExtents.begin(), ctx.FreeExtents.end(),
                                   [](const FreeExtent& e) { return e.ClusterCount != 0; });
        if (anyFree) {
            RawScanFreeClusters(ctx, engine);
            ctx.RawProbe = 0;
            return;
        }
    }
    // The sector numbers stay those of the volume's own disk or image.
    RawScanSectors(ctx, engine, ctx.StartSector, ctx.StartSector + ctx.TotalSectors - 1);
    ctx.RawProbe = 0;
}

}  // namespace morvane::ntfs
