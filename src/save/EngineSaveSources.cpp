// The savers' data sources of the FAT, exFAT and NTFS engines: which
// clusters make up a file and how a cluster is read, through each engine's
// own data access.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "app/AppState.h"
#include "engines/fat/ExfatData.h"
#include "engines/fat/ExfatEngineContext.h"
#include "engines/fat/FatData.h"
#include "engines/fat/FatEngineContext.h"
#include "engines/ntfs/NtfsData.h"
#include "engines/ntfs/NtfsEngineContext.h"
#include "engines/ntfs/NtfsRecord.h"
#include "engines/ntfs/NtfsVolume.h"
#include "res/StringTable.h"
#include "save/SaveCodes.h"
#include "save/SaveSource.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/FoundItem.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

namespace {

uint64_t SectorsToBytes(uint64_t sectors) { return sectors > UINT64_MAX / 512 ? UINT64_MAX : sectors * 512; }

// ---------------------------------------------------------------- FAT ----

class FatSaveSource : public SaveSource {
public:
    FatSaveSource(CThreadForSavingFiles& thread, FatEngineContext& ctx) : SaveSource(thread), m_ctx(ctx) {}
    uint32_t EngineKind() const override { return SAVE_ENGINE_FAT; }
    uint32_t ClusterBytes() const override { return uint32_t(m_ctx.SectorsPerCluster) * 512; }
    uint64_t VolumeBytes() const override { return SectorsToBytes(m_ctx.SectorCount); }
    void Copy(const FoundItem& item, bool folderDeleted, CopyContext& ctx) override {
        uint32_t bytes = 0;
        const auto first = static_cast<uint32_t>(item.start);
        std::vector<uint32_t> clusters;
        // Deleted, raw and contiguous-mode files, and files of deleted
        // folders, lie in consecutive clusters; live files follow the chain.
        if ((item.flags & (FOUND_FLAG_RAW | FOUND_FLAG_DELETED)) || m_ctx.FatMode == FAT_MODE_CONTIGUOUS ||
            folderDeleted)
            clusters = FatGetFileClusters(bytes, &m_ctx, first, item.size, 1);
        else
            clusters = FatFollowChain(bytes, &m_ctx, first);
        CopyClusterList(clusters, ctx);
    }

protected:
    int ReadClusterSectors(uint64_t cluster, uint32_t firstSector, uint32_t count, uint8_t* buffer) override {
        return FatReadClusterSectors(&m_ctx, cluster, static_cast<uint16_t>(firstSector), buffer,
                                     static_cast<uint16_t>(count));
    }
    uint64_t ClusterSector(uint64_t cluster) const override { return FatClusterToSector(&m_ctx, cluster); }

private:
    FatEngineContext& m_ctx;
};

// -------------------------------------------------------------- exFAT ----

class ExfatSaveSource : public SaveSource {
public:
    ExfatSaveSource(CThreadForSavingFiles& thread, ExfatEngineContext& ctx) : SaveSource(thread), m_ctx(ctx) {}
    uint32_t EngineKind() const override { return SAVE_ENGINE_EXFAT; }
    // 32 bits: the largest exFAT clusters (65536 sectors) stay whole.
    uint32_t ClusterBytes() const override { return m_ctx.SectorsPerCluster * 512u; }
    uint64_t VolumeBytes() const override {
        // A damaged boot sector may claim more than the source holds.
        uint64_t sectors = m_ctx.VolumeLength;
        if (m_ctx.SourceSectors != 0) sectors = std::min(sectors, m_ctx.SourceSectors);
        return SectorsToBytes(sectors);
    }
    void Copy(const FoundItem& item, bool folderDeleted, CopyContext& ctx) override {
        CopyClusterList(ExfatItemClusters(&m_ctx, item, folderDeleted), ctx);
    }

protected:
    int ReadClusterSectors(uint64_t cluster, uint32_t firstSector, uint32_t count, uint8_t* buffer) override {
        return ExfatReadClusterSectors(&m_ctx, cluster, firstSector, count, buffer);
    }
    uint64_t ClusterSector(uint64_t cluster) const override { return ExfatClusterToSector(&m_ctx, cluster); }

private:
    ExfatEngineContext& m_ctx;
};

// --------------------------------------------------------------- NTFS ----

class NtfsSaveSource : public SaveSource {
public:
    NtfsSaveSource(CThreadForSavingFiles& thread, NtfsEngineContext& ctx) : SaveSource(thread), m_ctx(ctx) {}
    uint32_t EngineKind() const override { return SAVE_ENGINE_NTFS; }
    uint32_t ClusterBytes() const override { return uint32_t(m_ctx.SectorsPerCluster) * 512; }
    uint64_t VolumeBytes() const override { return SectorsToBytes(m_ctx.TotalSectors); }

    void Copy(const FoundItem& found, bool, CopyContext& ctx) override {
        FoundItem item = found;
        if (item.flags & FOUND_FLAG_RAW) {
            uint32_t listBytes = 0;
            CopyClusterList(ntfs::NtfsGetRawFileClusters(m_ctx, static_cast<uint32_t>(item.start), listBytes,
                                                         item.size),
                            ctx);
            return;
        }
        if (item.extra & FOUND_NTFS_LOGFILE_RUNS) {
            const ntfs::NtfsLogFileRunlist* node = nullptr;
            for (const ntfs::NtfsLogFileRunlist& n : m_ctx.LogFileRunlists)
                if (n.RecordNumber == static_cast<uint32_t>(item.itemId)) {
                    node = &n;
                    break;
                }
            if (!node) {
                ctx.hasData = false;
                return;
            }
            if (item.flags & FOUND_FLAG_COMPRESSED) CopyByStream(item, ctx);
            else CopyRunTable(node->RunData, ctx);
            return;
        }
        uint32_t clusterCount = 0, tableBytes = 0;
        std::vector<uint8_t> resident;
        std::vector<uint8_t> table = ntfs::NtfsGetFileRunlist(clusterCount, item, m_ctx, tableBytes, &resident);
        if (!table.empty()) {
            m_thread.Progress().SetSecondRange(0, clusterCount);
            m_thread.Progress().SetSecondStep(1);
            if (item.flags & FOUND_FLAG_COMPRESSED) CopyByStream(item, ctx);
            else CopyRunTable(table, ctx);
            return;
        }
        if (tableBytes != 0) {
            // Resident data: the value inside the MFT record is the file.
            ctx.remaining = resident.size();
            if (!resident.empty()) Emit(resident.data(), resident.size(), ctx);
            return;
        }
        ctx.hasData = false;
    }

protected:
    int ReadClusterSectors(uint64_t cluster, uint32_t firstSector, uint32_t count, uint8_t* buffer) override {
        if (cluster > UINT32_MAX) return 0;
        return ntfs::NtfsReadClusterSectors(m_ctx, static_cast<uint32_t>(cluster), static_cast<uint16_t>(firstSector),
                                            static_cast<uint16_t>(count), buffer);
    }
    uint64_t ClusterSector(uint64_t cluster) const override { return cluster * m_ctx.SectorsPerCluster; }

private:
    // An ordinary run table: data runs cluster by cluster, sparse runs as
    // zeros, until the size or the end of what the volume holds for the
    // file is reached.
    void CopyRunTable(const std::vector<uint8_t>& tableBytes, CopyContext& ctx) {
        const uint32_t cb = ClusterBytes();
        if (cb == 0) {
            ctx.complete = ctx.remaining == 0;
            return;
        }
        std::vector<ntfs::NtfsRunEntry> rows(tableBytes.size() / sizeof(ntfs::NtfsRunEntry));
        if (!rows.empty()) std::memcpy(rows.data(), tableBytes.data(), rows.size() * sizeof(ntfs::NtfsRunEntry));
        const uint64_t volumeClusters = m_ctx.TotalSectors / m_ctx.SectorsPerCluster;
        const std::vector<ntfs::ResolvedRun> runs = ntfs::NtfsResolveRuns(rows);
        // Sparse runs hold zeros without clusters, so only their stored
        // clusters bound such a file, not the volume's size.
        const uint64_t held = ntfs::NtfsHeldClusters(runs, volumeClusters);
        BoundSize(held > UINT64_MAX / cb ? UINT64_MAX : held * cb, ctx);
        std::vector<uint8_t> buffer(cb, 0);
        const std::vector<uint8_t> zeros(cb, 0);
        bool more = ctx.remaining > 0;
        for (const ntfs::ResolvedRun& run : runs) {
            if (!more) break;
            for (uint32_t k = 0; k < run.Length && more; ++k) {
                if (!StopCheck(ctx)) {
                    more = false;
                    break;
                }
                if (run.HasLcn) {
                    const uint64_t cluster = run.Lcn + k;
                    if (cluster < volumeClusters) {
                        ReadCluster(cluster, buffer.data(), ctx);
                    } else {
                        // A run pointing past the volume's end: nothing there to read.
                        std::memset(buffer.data(), 0, cb);
                        ctx.complete = false;
                    }
                    more = Emit(buffer.data(), cb, ctx);
                } else {
                    more = Emit(zeros.data(), cb, ctx);
                }
                m_thread.Progress().StepSecond();
            }
        }
        if (ctx.remaining > 0) ctx.complete = false;
    }

    // Compressed data: the engine's reader decodes the compression units.
    void CopyByStream(const FoundItem& item, CopyContext& ctx) {
        if (std::optional<uint64_t> held = ntfs::NtfsItemHeldBytes(m_ctx, item)) BoundSize(*held, ctx);
        ntfs::NtfsReadReport report;
        const bool any = ntfs::NtfsStreamItemData(
            m_ctx, item,
            [&](std::span<const uint8_t> piece) {
                if (!StopCheck(ctx)) return false;
                const bool more = Emit(piece.data(), piece.size(), ctx);
                m_thread.Progress().StepSecond();
                return more;
            },
            &report);
        if (!any) ctx.hasData = false;
        for (uint64_t cluster : report.badClusters) {
            m_thread.LogLine(LoadString(341));
            char number[32];
            std::snprintf(number, sizeof number, " %llu", static_cast<unsigned long long>(cluster));
            m_thread.LogLine(LoadString(342) + number);
        }
        if (!report.complete) ctx.complete = false;
    }

    NtfsEngineContext& m_ctx;
};

}  // namespace

std::unique_ptr<SaveSource> MakeSaveSource(AppState& app, CThreadForSavingFiles& thread) {
    if (app.m_pFatEngine) return std::make_unique<FatSaveSource>(thread, *app.m_pFatEngine);
    if (app.m_pNtfsEngine) return std::make_unique<NtfsSaveSource>(thread, *app.m_pNtfsEngine);
    if (app.m_pExfatEngine) return std::make_unique<ExfatSaveSource>(thread, *app.m_pExfatEngine);
    return nullptr;
}

}  // namespace morvane
