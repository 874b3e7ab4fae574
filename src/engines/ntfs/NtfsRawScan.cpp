// Free extents from $Bitmap and Raw Recovery of an NTFS volume: signatures
// in free clusters when the metadata is usable, in every sector otherwise.
// Matching, probing and posting are the raw scheme shared by the engines;
// this file supplies the NTFS rules (free-cluster test, ids, counters).
#include <algorithm>
#include <cstring>
#include <functional>
#include <list>
#include <memory>

#include "device/DriveRecords.h"
#include "device/VolumeKind.h"
#include "engines/ntfs/NtfsClaims.h"
#include "engines/ntfs/NtfsData.h"
#include "engines/ntfs/NtfsRawEngine.h"
#include "engines/ntfs/NtfsScanSupport.h"
#include "engines/ntfs/NtfsScans.h"
#include "engines/ntfs/NtfsVolume.h"
#include "engines/raw/RawFreeRuns.h"
#include "engines/raw/RawScheme.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "signatures/HeaderEntry.h"
#include "signatures/Probes.h"

namespace morvane::ntfs {

namespace {

// The $MFT places the volume's boot sector names, where the rule every
// volume list goes by (device/VolumeKind.h) takes it for an NTFS volume's:
// its first sector by its OEM id, else the copy in its last sector where
// the copy's own fields put it there and its $MFT or $MFTMirr record lies
// where it says (a stale copy of an earlier file system places nothing).
// The clusters count in the context's cluster size.
void TakeBootSectorMftPlaces(NtfsEngineContext& ctx) {
    const VolumeSectorReader read = [&ctx](uint64_t sector, std::span<uint8_t> into) {
        return into.size() / 512 <= UINT32_MAX &&
               ctx.ReadSectors(sector, static_cast<uint32_t>(into.size() / 512), into.data());
    };
    const VolumeKind kind = VolumeKindAt(read, 0, ctx.VolumeSectors);
    uint8_t boot[kSectorBytes];
    if (kind.fsCode != FS_CODE_NTFS || !kind.fromBootSector || !read(kind.bootSectorAt, boot)) return;
    const ntfsboot::Boot b = ntfsboot::ReadBoot(boot);
    ctx.MftSector = NtfsBootClusterSector(ctx, b.mftCluster);
    ctx.MftMirrSector = NtfsBootClusterSector(ctx, b.mftMirrCluster);
}

}  // namespace

void NtfsReadFreeExtents(NtfsEngineContext& ctx, const std::vector<NtfsRunEntry>& rows,
                         std::vector<FreeExtent>& extents, std::vector<std::pair<uint64_t, uint64_t>>& unsure,
                         const std::function<void()>& step) {
    extents.clear();
    extents.push_back({0, 0});
    unsure.clear();
    const uint64_t spc = ctx.SectorsPerCluster;
    // Only clusters of the volume are admitted, so the bits past its end
    // (padding of the last bitmap sector) never look free.
    const uint64_t volumeClusters = spc ? ctx.VolumeSectors / spc : 0;
    uint64_t sectorsRead = 0;
    uint8_t sector[512];
    for (const ResolvedRun& run : NtfsResolveRuns(rows)) {
        if (!run.HasLcn) continue;
        const uint64_t first = ctx.ClusterSector(run.Lcn);
        for (uint64_t k = 0; k < uint64_t(run.Length) * spc; ++k, ++sectorsRead) {
            if (step) step();
            // A bitmap sector that cannot be read: its clusters are searched
            // as free ones (the search reads and checks what they hold).
            if (!ctx.ReadSectors(first + k, 1, sector)) {
                std::memset(sector, 0, sizeof sector);
                const uint64_t from = 4096 * sectorsRead;
                const uint64_t to = std::min<uint64_t>(from + 4096, volumeClusters);
                if (from < to) {
                    if (!unsure.empty() && unsure.back().second == from) unsure.back().second = to;
                    else unsure.emplace_back(from, to);
                }
            }
            for (uint32_t j = 0; j < 512; ++j) {
                for (uint32_t b = 0; b < 8; ++b) {
                    uint64_t cluster = 4096 * sectorsRead + 8 * j + b;
                    if (cluster >= volumeClusters || cluster > UINT32_MAX) continue;
                    FreeExtent& last = extents.back();
                    if (!(sector[j] & (1u << b))) {
                        if (last.ClusterCount == 0) last.FirstCluster = static_cast<uint32_t>(cluster);
                        ++last.ClusterCount;
                    } else if (last.ClusterCount != 0) {
                        extents.push_back({0, 0});
                    }
                }
            }
        }
    }
}

void NtfsBuildFreeExtents(NtfsEngineContext& ctx) {
    // The $MFT place the boot sector check found stands; the drive list's
    // (from the same boot sector, or a deep search's $MFT record) only
    // where it found none.
    const std::optional<VolumeFacts>& v = ctx.Drive.volume;
    if (ctx.MftSector == 0 && v) ctx.MftSector = v->mftSector;
    if (ctx.MftSector == 0) TakeBootSectorMftPlaces(ctx);
    if (ctx.MftSector == 0) return;
    if (ctx.MftRuns.empty() && !NtfsLoadMftRunlist(ctx)) return;

    std::vector<NtfsRunEntry> rows;
    const uint64_t total = NtfsBitmapRunTable(ctx, rows);
    LogStageStart(ctx, IDS_CREATING_FREE_CLUSTER_LIST);
    IScanProgress& progress = ProgressOf(ctx);
    ShowStage(ctx, Str(IDS_SEARCHING_CRITICAL_INFO));
    progress.SetMainRange(0, static_cast<int64_t>(total));
    progress.SetMainStep(1);
    progress.SetMainPos(0);
    SetBusy(ctx, true);

    NtfsReadFreeExtents(ctx, rows, ctx.FreeExtents, ctx.UnsureFreeClusters, [&progress] { progress.StepMain(); });
    Log(ctx, Str(IDS_PROCESS_COMPLETED));
    Log(ctx, Str(IDS_COMPLETED_ON) + ScanSink::LogTime());
    SetBusy(ctx, false);
}

bool IsOfficeExtension(const std::u16string& ext) { return ext == u"DOC" || ext == u"XLS" || ext == u"PPT"; }

uint64_t NtfsSizeOverFreeClusters(NtfsEngineContext& ctx, uint64_t firstCluster, uint64_t maxSize) {
    const uint64_t spc = ctx.SectorsPerCluster;
    const uint64_t N = spc ? ctx.VolumeSectors / spc : 0;
    uint64_t size = spc * 512;
    std::vector<uint8_t> sector(512);
    for (uint64_t c = firstCluster + 1; c < N && size < maxSize; ++c) {
        if (!NtfsClusterIsFree(ctx, c)) continue;
        // A cluster that cannot be read shows no signature: the file goes on
        // over it (its save reports it unreadable).
        if (ctx.ReadClusterSectors(c, 0, 1, sector.data()) && raw::AnySignatureAt(*ctx.Sink, sector)) break;
        size += spc * 512;
    }
    return size;
}

namespace {

void RawScanFreeClusters(NtfsEngineContext& ctx, NtfsRawEngine& engine) {
    const uint32_t spc = ctx.SectorsPerCluster;
    const uint64_t N = ctx.VolumeSectors / spc;
    uint32_t chunkSectors = ctx.VolumeSectors > 3000 ? std::max<uint32_t>(spc, 2048) : spc;
    uint32_t h = chunkSectors / spc;
    std::vector<uint8_t> chunk(size_t(chunkSectors) * 512);
    ctx.EntryCount = ctx.FolderCount = ctx.FileCount = 0;
    ctx.TotalBytes = 0;
    ctx.NextItemId = 6;
    ctx.ClusterRawMatching = 1;
    IScanProgress& progress = ProgressOf(ctx);
    ShowStage(ctx, "0 " + Str(IDS_ENTRIES_FOUND));
    progress.SetMainPos(0);
    progress.ShowSecond(true);
    progress.SetSecondRange(0, static_cast<int64_t>(N / h));
    progress.SetSecondStep(1);
    // Finds take their data from the free clusters after their first: a
    // file written around live data goes on past it.
    const std::shared_ptr<const raw::FreeClusterRuns> runs = NtfsRawFreeRunsOf(ctx, true);
    engine.UseFreeRuns(runs.get());
    if (!runs) Log(ctx, raw::RawNoFreeRunsLine());
    const auto isFree = [&](uint64_t c) { return runs ? runs->Free(c) : NtfsClusterIsFree(ctx, c); };
    for (uint64_t t = 0; t < N;) {
        progress.StepSecond();
        if (Aborted(ctx)) break;
        ShowPosition(ctx, Str(IDS_READING_CLUSTER) + std::to_string(t) + " " + Str(IDS_OF) + " " + std::to_string(N));
        // The last chunk reads only the volume's clusters; a cluster that
        // cannot be read whole is passed over.
        const uint64_t clusters = std::min<uint64_t>(h, N - t);
        uint64_t next = t + h;
        const SpanRead read = ctx.ReadSpan(ctx.ClusterSector(t), clusters * spc, chunk.data(), spc);
        for (uint32_t C = 0; C < h && t + C < N;) {
            uint64_t E = t + C;
            if (!isFree(E) || !read.UnitRead(C)) {
                ++C;
                continue;
            }
            FoundItem item{};
            uint8_t skip = 0;
            HeaderEntry matched;
            std::u16string ext;
            engine.Probe()->m_strProbeName.clear();
            int found = raw::RawMatchHeader(engine, {chunk.data() + size_t(C) * spc * 512, size_t(spc) * 512}, ext,
                                            &matched, item, E * spc, E, skip);
            if (!found) {
                ++C;
                continue;
            }
            uint64_t size;
            if (IsOfficeExtension(ext)) {
                size = NtfsSizeOverFreeClusters(ctx, E, matched.MaxSize());
                ext = u"BAD";
            } else {
                size = item.size;
            }
            if (size != 0) {
                // An NTFS raw find keeps at most 7 characters of its extension.
                raw::RawFileRecord record{ext.substr(0, 7), E,
                                          static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX)), 0,
                                          (item.extra & FOUND_RAW_CUT) != 0,
                                          static_cast<uint8_t>(item.extra & (FOUND_RAW_FREE | FOUND_RAW_GUESSED))};
                raw::RawPostFile(engine, engine.Probe()->m_strProbeName, record, 0, 0);
            }
            if (skip == 1 && size != 0) {
                const uint64_t n = raw::RawResumeCluster(engine, E, size) - E;
                if (C + n <= h) {
                    C += static_cast<uint32_t>(n);
                    continue;
                }
                next = t + C + n;
                break;
            }
            ++C;
        }
        t = next;
    }
    progress.ShowSecond(false);
}

// Every sector of the volume, from its first; finds keep the volume's own
// sectors (one sector per cluster), their names show the disk's. The range's
// end is recorded in the disk's sector numbers, as saved scans keep it.
void RawScanSectors(NtfsEngineContext& ctx, NtfsRawEngine& engine) {
    const uint64_t first = ctx.StartOnDisk();
    const uint64_t last = first + ctx.VolumeSectors - 1;
    ctx.EndDiskSector = last;
    ctx.VolumeSectors = last >= first ? last - first + 1 : 0;
    ctx.SectorsPerCluster = 1;
    ctx.NextItemId = 6;
    ctx.ClusterRawMatching = 0;
    ctx.EntryCount = ctx.FolderCount = ctx.FileCount = 0;
    ctx.TotalBytes = 0;
    LogStageStart(ctx, IDS_SEARCHING_KNOWN_FILE_TYPES);
    raw::SectorScanHooks hooks;
    hooks.source = &ctx.Volume();
    hooks.countFailures = ctx.Volume().FailuresMayMeanGone();
    raw::RawScanSectorRange(engine, ctx.FirstSourceSector, ctx.VolumeSectors, hooks);
    if (Aborted(ctx)) {
        Log(ctx, Str(IDS_PROCESS_ABORTED_BY_USER), true);
        Log(ctx, Str(IDS_ABORTED_ON) + ScanSink::LogTime());
    } else {
        Log(ctx, Str(IDS_PROCESS_COMPLETED), true);
        Log(ctx, Str(IDS_COMPLETED_ON) + ScanSink::LogTime());
    }
}

}  // namespace

void NtfsRawScan(NtfsEngineContext& ctx) {
    const std::optional<VolumeFacts>& v = ctx.Drive.volume;
    if (!v || !IsNtfsFsCode(v->fsCode)) return;
    ctx.RawProbe = std::make_unique<RawProbeContext>();
    NtfsRawEngine engine(ctx);
    ctx.SectorsPerCluster = v->ntfsSectorsPerCluster;
    ctx.Sink->Found().SetNextTypeNodeId(-16);
    ctx.NextItemId = 10;
    ctx.MftSector = v->mftSector;
    if (NtfsCheckBootSector(ctx)) {
        NtfsBuildFreeExtents(ctx);
        ctx.MftRuns.clear();
        ctx.MftRunCount = 0;
        ctx.MftRunBytes = 0;
        bool anyFree = std::any_of(ctx.FreeExtents.begin(), ctx.FreeExtents.end(),
                                   [](const FreeExtent& e) { return e.ClusterCount != 0; });
        if (anyFree) {
            RawScanFreeClusters(ctx, engine);
            ctx.RawProbe.reset();
            return;
        }
    }
    RawScanSectors(ctx, engine);
    ctx.RawProbe.reset();
}

uint32_t NtfsIdentifyCluster(NtfsEngineContext& ctx, NtfsRawEngine& engine, std::span<const uint8_t> candidate,
                             uint32_t cluster, uint8_t& skip) {
    skip = 0;
    FoundItem item{};
    HeaderEntry matched;
    std::u16string ext;
    const uint64_t spc = ctx.SectorsPerCluster;
    if (!raw::RawMatchHeader(engine, candidate, ext, &matched, item, cluster * spc, cluster, skip)) {
        skip = 0;
        return 0;
    }
    uint32_t size;
    if (IsOfficeExtension(ext)) {
        size = static_cast<uint32_t>(
            std::min<uint64_t>(NtfsSizeOverFreeClusters(ctx, cluster, matched.MaxSize()), UINT32_MAX));
        ext = u"BAD";
    } else {
        size = static_cast<uint32_t>(item.size);
    }
    // An NTFS raw find keeps at most 7 characters of its extension.
    ctx.ClusterKinds.push_back({ext.substr(0, 7), cluster, size, 0, (item.extra & FOUND_RAW_CUT) != 0});
    return size;
}

void NtfsNameRawFolders(NtfsEngineContext& ctx) {
    NtfsRawEngine engine(ctx);
    raw::RawNameFolders(engine, ctx.ClusterKinds);
}

}  // namespace morvane::ntfs
