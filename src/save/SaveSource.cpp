#include "save/SaveSource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/SpanRead.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SaveCodes.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/FoundItem.h"
#include "scan/ItemData.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

bool SaveSource::HasTimes(const FoundItem& item) const { return (item.flags & FOUND_FLAG_RAW) == 0; }

void SaveSource::ReadCluster(ClusterReader& clusters, uint64_t cluster, uint8_t* buffer, CopyContext& ctx) {
    const uint32_t spc = ClusterBytes() / 512;
    const uint64_t first = clusters.ClusterSector(cluster);
    // The cluster whole, else every sector that can still be read; the
    // others become zeros.
    const auto read = [&](uint64_t at, uint64_t n, void* out) {
        return !m_thread.ReadFaultHits(first + at, static_cast<uint32_t>(n)) &&
               clusters.ReadClusterSectors(cluster, static_cast<uint32_t>(at), static_cast<uint32_t>(n), out);
    };
    UnreadableSet unread;
    if (ReadSpan(read, 0, spc, buffer, spc, unread).Whole()) return;
    ctx.complete = false;
    m_thread.LogLine(LoadString(IDS_DISK_READ_ERROR));
    char number[32];
    std::snprintf(number, sizeof number, " %llu", static_cast<unsigned long long>(cluster));
    m_thread.LogLine(LoadString(IDS_ERROR_READING_CLUSTER) + number);
}

bool SaveSource::Emit(const uint8_t* data, uint64_t length, CopyContext& ctx) {
    uint64_t n = std::min(length, ctx.remaining);
    while (n > 0) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, 1u << 30));
        if (!ctx.write(data, piece)) {
            ctx.writeFailed = true;
            ctx.complete = false;
            return false;
        }
        data += piece;
        n -= piece;
        ctx.remaining -= piece;
        ctx.written += piece;
    }
    return ctx.remaining > 0;
}

bool SaveSource::StopCheck(CopyContext& ctx) {
    // Nothing more can be read: the file ends here, without the stop prompt.
    if (m_thread.SourceLost()) {
        ctx.complete = false;
        return false;
    }
    if (!m_thread.StopRequested()) return true;
    ctx.abortAnswer = m_thread.AskAbortSaving(ctx.displayName);
    if (ctx.abortAnswer == ABORT_IMMEDIATELY) {
        ctx.complete = false;
        ctx.stopped = true;
        return false;
    }
    return true;
}

bool SaveSource::BoundSize(uint64_t capacity, CopyContext& ctx) {
    if (ctx.remaining <= capacity) return true;
    ctx.remaining = capacity;
    ctx.complete = false;
    m_thread.LogLine(LoadString(IDS_SIZE_BEYOND_VOLUME));
    return false;
}

void SaveSource::CopyClusterList(ClusterReader& reader, const std::vector<uint32_t>& clusters, CopyContext& ctx,
                                 bool shortExplained) {
    const uint32_t cb = ClusterBytes();
    IScanProgress& progress = m_thread.Progress();
    progress.SetSecondRange(0, static_cast<int64_t>(clusters.size()));
    progress.SetSecondStep(1);
    if (cb == 0) {
        ctx.complete = ctx.remaining == 0;
        return;
    }
    // The list is all the volume holds for the file (the engines end it at
    // the volume's end), and no file holds more than the volume: a larger
    // size is impossible.
    const uint64_t listBytes = clusters.size() > UINT64_MAX / cb ? UINT64_MAX
                                                                 : static_cast<uint64_t>(clusters.size()) * cb;
    // A list the engine says is short (a broken chain, data gone) bounds
    // the copy without calling the size impossible; the engine's note says why.
    if (shortExplained && ctx.remaining <= VolumeBytes() && ctx.remaining > listBytes) {
        ctx.remaining = listBytes;
        ctx.complete = false;
    } else {
        BoundSize(std::min(listBytes, VolumeBytes()), ctx);
    }
    std::vector<uint8_t> buffer(cb, 0);
    for (uint32_t cluster : clusters) {
        if (ctx.remaining == 0) break;
        if (!StopCheck(ctx)) break;
        ReadCluster(reader, cluster, buffer.data(), ctx);
        const bool more = Emit(buffer.data(), cb, ctx);
        progress.StepSecond();
        if (!more) break;
    }
    // A chain shorter than the size leaves the file incomplete.
    if (ctx.remaining > 0) ctx.complete = false;
}

void NoteGuessedClusters(ISaveRun& run, const ItemLayout& layout, CopyContext& ctx) {
    if (layout.guessed.empty()) return;
    ctx.complete = false;
    run.LogLine(layout.guessed);
}

void NoteCutRawFind(ISaveRun& run, const FoundItem& item, CopyContext& ctx) {
    if (!(item.flags & FOUND_FLAG_RAW) || !(item.extra & FOUND_RAW_CUT)) return;
    ctx.complete = false;
    run.LogLine(LoadString(IDS_RAW_FILE_CUT));
}

}  // namespace morvane
