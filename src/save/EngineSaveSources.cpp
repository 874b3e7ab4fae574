// The savers' data source over the engine that holds the results: the
// engine's item data reader says where an item's data lies and reads its
// clusters; the copies (cluster lists, run tables, compressed streams and
// resident data) are done here.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/OpticalSave.h"
#include "save/SaveCodes.h"
#include "save/SaveJob.h"
#include "save/SaveSource.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundItem.h"
#include "scan/ItemData.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

namespace {

uint32_t SaveEngineOf(EngineKind kind) {
    switch (kind) {
    case EngineKind::Fat: return SAVE_ENGINE_FAT;
    case EngineKind::Ntfs: return SAVE_ENGINE_NTFS;
    case EngineKind::Exfat: return SAVE_ENGINE_EXFAT;
    }
    return SAVE_ENGINE_FAT;
}

class EngineSaveSource : public SaveSource {
public:
    EngineSaveSource(CThreadForSavingFiles& thread, std::unique_ptr<ItemDataReader> reader)
        : SaveSource(thread), m_reader(std::move(reader)) {}
    uint32_t EngineKind() const override { return SaveEngineOf(m_reader->Kind()); }
    uint32_t ClusterBytes() const override { return m_reader->ClusterBytes(); }
    uint64_t VolumeBytes() const override { return m_reader->VolumeBytes(); }
    bool HasTimes(const FoundItem& item) const override { return m_reader->HasTimes(item); }

    void Copy(const FoundItem& item, bool folderDeleted, CopyContext& ctx) override {
        const ItemLayout layout = m_reader->Layout(item, folderDeleted);
        if (layout.progressClusters) {
            m_thread.Progress().SetSecondRange(0, static_cast<int64_t>(*layout.progressClusters));
            m_thread.Progress().SetSecondStep(1);
        }
        switch (layout.kind) {
        case ItemLayout::Kind::Clusters:
            CopyClusterList(*m_reader, layout.clusters, ctx, !layout.guessed.empty());
            NoteGuessedClusters(m_thread, layout, ctx);
            NoteCutRawFind(m_thread, item, ctx);
            return;
        case ItemLayout::Kind::Runs:
            CopyRunTable(layout, ctx);
            NoteGuessedClusters(m_thread, layout, ctx);
            return;
        case ItemLayout::Kind::Stream:
            CopyByStream(item, ctx);
            NoteGuessedClusters(m_thread, layout, ctx);
            return;
        case ItemLayout::Kind::Resident:
            // The value inside the file record is the file.
            ctx.remaining = layout.resident.size();
            if (!layout.resident.empty()) Emit(layout.resident.data(), layout.resident.size(), ctx);
            return;
        case ItemLayout::Kind::None: break;
        }
        ctx.hasData = false;
    }

private:
    // An ordinary run table: data runs cluster by cluster, sparse runs as
    // zeros, and zeros from the layout's zerosFrom on, until the size or the
    // end of what the volume holds for the file is reached.
    void CopyRunTable(const ItemLayout& layout, CopyContext& ctx) {
        const uint32_t cb = ClusterBytes();
        if (cb == 0) {
            ctx.complete = ctx.remaining == 0;
            return;
        }
        // Sparse runs hold zeros without clusters, so only their stored
        // clusters bound such a file, not the volume's size.
        const uint64_t held = layout.heldClusters;
        BoundSize(held > UINT64_MAX / cb ? UINT64_MAX : held * cb, ctx);
        std::vector<uint8_t> buffer(cb, 0);
        const std::vector<uint8_t> zeros(cb, 0);
        bool more = ctx.remaining > 0;
        uint64_t at = 0;  // the file's byte the next cluster holds
        for (const ItemRun& run : layout.runs) {
            if (!more) break;
            for (uint64_t k = 0; k < run.length && more; ++k) {
                if (!StopCheck(ctx)) {
                    more = false;
                    break;
                }
                if (run.hasLcn) {
                    const uint64_t cluster = run.lcn + k;
                    if (cluster >= layout.volumeClusters) {
                        // A run pointing past the volume's end: nothing there to read.
                        std::memset(buffer.data(), 0, cb);
                        ctx.complete = false;
                    } else if (layout.zerosFrom && at >= *layout.zerosFrom) {
                        // Wholly past the initialized size: zeros, whatever
                        // the cluster holds, so it is not read.
                        std::memset(buffer.data(), 0, cb);
                    } else {
                        ReadCluster(*m_reader, cluster, buffer.data(), ctx);
                    }
                    if (layout.zerosFrom && at + cb > *layout.zerosFrom) {
                        const uint64_t keep = *layout.zerosFrom > at ? *layout.zerosFrom - at : 0;
                        std::memset(buffer.data() + keep, 0, cb - keep);
                    }
                    more = Emit(buffer.data(), cb, ctx);
                } else {
                    more = Emit(zeros.data(), cb, ctx);
                }
                at += cb;
                m_thread.Progress().StepSecond();
            }
        }
        if (ctx.remaining > 0) ctx.complete = false;
    }

    // Compressed data: the engine's reader decodes the compression units.
    void CopyByStream(const FoundItem& item, CopyContext& ctx) {
        if (std::optional<uint64_t> held = m_reader->StreamHeldBytes(item)) BoundSize(*held, ctx);
        ItemStreamReport report;
        const bool any = m_reader->Stream(
            item,
            [&](std::span<const uint8_t> piece) {
                if (!StopCheck(ctx)) return false;
                const bool more = Emit(piece.data(), piece.size(), ctx);
                m_thread.Progress().StepSecond();
                return more;
            },
            report);
        if (!any) ctx.hasData = false;
        for (uint64_t cluster : report.badClusters) {
            m_thread.LogLine(LoadString(IDS_DISK_READ_ERROR));
            char number[32];
            std::snprintf(number, sizeof number, " %llu", static_cast<unsigned long long>(cluster));
            m_thread.LogLine(LoadString(IDS_ERROR_READING_CLUSTER) + number);
        }
        if (!report.complete) ctx.complete = false;
    }

    std::unique_ptr<ItemDataReader> m_reader;
};

}  // namespace

std::unique_ptr<SaveSource> MakeSaveSource(const SaveJob& job, CThreadForSavingFiles& thread) {
    // Results of an optical scan are read from its medium; the engines do not apply.
    if (job.optical) return MakeOpticalSaveSource(job, thread);
    if (!job.engine) return nullptr;
    std::unique_ptr<ItemDataReader> reader = job.engine->ItemData();
    if (!reader) return nullptr;
    return std::make_unique<EngineSaveSource>(thread, std::move(reader));
}

}  // namespace morvane
