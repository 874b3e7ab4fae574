// Disk surface scan: the walk over the block-map cells, the re-reads of
// failed and slow pieces, and the run log. See SurfaceScan.h.
#include "disktools/SurfaceScan.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "device/SourceKinds.h"
#include "disktools/BlockWalk.h"
#include "disktools/DiskToolCommon.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace {

using disktools::AllocPiece;
using disktools::ClockText;
using disktools::kSector;
using disktools::Log;
using disktools::PieceBuffer;

static_assert(kSurfacePieceSectors == disktools::kPieceSectors, "the scan reads the walk's pieces");

constexpr uint64_t kGigabyteSectors = 2'097'152;
// The heading is the start line without its " at ".
constexpr size_t kHeadingChars = 24;

uint64_t SteadyNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

using disktools::CellMarks;
using disktools::ReadOutcome;
using disktools::SectorKind;

// A range's line: into the run log, then to the screen.
std::function<void(const std::string&)> RangeLine(RunLog* log, ISurfaceScanProgress& progress) {
    return [log, &progress](const std::string& line) { Log(log, progress, line); };
}

// The surface scan's side of the block-map walk: every read timed, the
// unreadable and slow sectors merged into ranges, the cells kept in the
// state so that a stopped run goes on where it stopped. Nothing is written.
class SurfaceWalk final : public disktools::BlockWalkTool {
public:
    SurfaceWalk(const SurfaceScanRequest& request, SurfaceScanState& state, ISurfaceScanProgress& progress,
                SurfaceScanResult& result, std::function<uint64_t()> clock)
        : m_state(state),
          m_progress(progress),
          m_result(result),
          m_clock(std::move(clock)),
          m_slowNs(request.slowReadNs),
          m_earlier(state.ShownCells()),
          m_badLog(LoadString(IDS_SURFACE_UNREADABLE_SECTORS), result.badRanges, result.badSectors,
                   RangeLine(request.log, progress)),
          m_slowLog(LoadString(IDS_SURFACE_SLOW_SECTORS), result.slowRanges, result.slowSectors,
                    RangeLine(request.log, progress)) {}

    void Cell(size_t cell, BlockCellState state) override { m_progress.Cell(cell, state); }
    bool Skip(size_t cell) override {
        if (m_state.cells.At(cell) == BlockCellState::Pending) return false;
        m_progress.Cell(cell, m_earlier.At(cell));  // scanned by an earlier run: shown, not read
        return true;
    }
    uint64_t StartIn(size_t /*cell*/, uint64_t first, uint64_t end, CellMarks& marks) override {
        if (m_state.resumeSector <= first || m_state.resumeSector >= end) return first;
        marks.bad = m_state.resumeBad;
        marks.slow = m_state.resumeSlow;
        return m_state.resumeSector;
    }
    void Reading(uint64_t sector, uint64_t /*count*/) override { m_progress.Position(sector, m_result.totalSectors); }
    ReadOutcome Read(BlockSource& source, uint64_t sector, uint8_t* at, uint64_t count) override {
        const uint64_t t0 = m_clock();
        const bool ok = source.Read(sector, at, static_cast<uint32_t>(count * kSector));
        const uint64_t t1 = m_clock();
        const uint64_t took = t1 >= t0 ? t1 - t0 : 0;
        m_result.elapsedNs += took;
        if (!ok) return ReadOutcome::Failed;
        return took > m_slowNs ? ReadOutcome::Slow : ReadOutcome::Read;
    }
    void Sectors(uint64_t first, uint64_t count, SectorKind kind) override {
        if (kind != SectorKind::Bad) m_badLog.Close();
        if (kind != SectorKind::Slow) m_slowLog.Close();
        if (kind == SectorKind::Bad) m_badLog.Add(first, count);
        if (kind == SectorKind::Slow) m_slowLog.Add(first, count);
    }
    bool PieceDone(size_t /*cell*/, uint64_t /*sector*/, const uint8_t* /*data*/, uint64_t count) override {
        m_result.sectorsRead += count;
        m_progress.Faults(m_result.badSectors, m_result.slowSectors);
        return true;
    }
    void CellDone(size_t cell, uint64_t first, uint64_t end, BlockCellState state) override {
        m_state.cells.Set(cell, state);
        m_state.resumeSector = 0;
        m_state.resumeBad = m_state.resumeSlow = false;
        if (end != first) m_progress.Position(end, m_result.totalSectors);
    }
    void StoppedIn(size_t /*cell*/, uint64_t sector, const CellMarks& marks) override {
        m_state.resumeSector = sector;
        m_state.resumeBad = marks.bad;
        m_state.resumeSlow = marks.slow;
    }
    // The end of the run: the open ranges logged, and how many were not named.
    void Finish() {
        m_badLog.Finish();
        m_slowLog.Finish();
    }

private:
    SurfaceScanState& m_state;
    ISurfaceScanProgress& m_progress;
    SurfaceScanResult& m_result;
    std::function<uint64_t()> m_clock;
    uint64_t m_slowNs;
    BlockMapModel m_earlier;  // the cells of earlier runs as shown
    disktools::SectorRangeLog m_badLog;
    disktools::SectorRangeLog m_slowLog;
};

// The disk's list name, and its serial number where it has one.
std::string DiskText(const DriveNode* disk) {
    const DiskDetail* detail = disk ? disk->Disk() : nullptr;
    if (detail == nullptr) return {};
    std::string text = DiskListName(*detail);
    if (detail->identity && !detail->identity->serial.empty()) text += "[" + detail->identity->serial + "]";
    return text;
}

}  // namespace

BlockMapModel SurfaceScanState::ShownCells() const {
    BlockMapModel shown;
    for (size_t cell = 0; cell < kBlockMapCells; ++cell) {
        const BlockCellState s = cells.At(cell);
        shown.Set(cell, s == BlockCellState::Done ? BlockCellState::DoneEarlier : s);
    }
    return shown;
}

const DriveNode* FindScanDisk(const DriveNode* driveList, int diskNo) {
    if (diskNo < 0 || diskNo > 0x7F) return nullptr;
    const auto driveByte = static_cast<uint8_t>(0x80 + diskNo);
    size_t guard = 0;
    for (const DriveNode* d = driveList; d != nullptr && guard < (1u << 20); d = d->next, ++guard) {
        if (d->kind != NODE_FIXED_DISK) continue;
        const DiskDetail* detail = d->Disk();
        if (detail != nullptr && detail->driveByte == driveByte) return d;
    }
    return nullptr;
}

std::string ScanAreaText(uint64_t sectors) {
    char buf[48];
    if (sectors < kGigabyteSectors) std::snprintf(buf, sizeof buf, "%.3f MB", static_cast<double>(sectors) / 2048.0);
    else
        std::snprintf(buf, sizeof buf, "%.3f GB", static_cast<double>(sectors) / static_cast<double>(kGigabyteSectors));
    return buf;
}

std::string SectorsAsKb(uint64_t sectors) {
    return std::to_string(sectors / 2) + (sectors % 2 != 0 ? ".5" : "") + " KB";
}

SurfaceScanResult RunSurfaceScan(const SurfaceScanRequest& request, ISurfaceScanProgress& progress,
                                 const std::atomic<int>& abort) {
    SurfaceScanState state;
    return RunSurfaceScan(request, state, progress, abort);
}

SurfaceScanResult RunSurfaceScan(const SurfaceScanRequest& request, SurfaceScanState& state,
                                 ISurfaceScanProgress& progress, const std::atomic<int>& abort) {
    RunLog* const log = request.log;
    SurfaceScanResult result;
    const std::function<uint64_t()> clock = request.clock ? request.clock : std::function<uint64_t()>(SteadyNs);

    const std::string started = LoadString(IDS_DISK_SCAN_STARTED_AT);
    Log(log, progress, started.substr(0, kHeadingChars), true);
    Log(log, progress, started + " " + ClockText() + " ");
    const std::string diskText = DiskText(request.disk);
    if (!diskText.empty()) Log(log, progress, LoadString(IDS_ON_DISK) + diskText);

    const std::shared_ptr<BlockSource> source = request.openSource ? request.openSource(request.driveByte) : nullptr;
    if (!source || (request.sourceKind == SOURCE_LOCAL && !source->Present())) {
        // Reads that cannot reach the disk would map the whole disk as bad:
        // say that the disk cannot be opened instead.
        result.outcome = SurfaceScanResult::Outcome::CannotOpen;
        result.error = LoadString(IDS_SURFACE_CANNOT_OPEN);
        Log(log, progress, result.error);
        return result;
    }
    if (source->SectorSize() != kSector) {
        result.error = "the disk does not have 512-byte sectors";
        Log(log, progress, result.error);
        return result;
    }
    uint64_t total = source->SectorCount();
    if (total == 0 && request.disk != nullptr && request.disk->Disk() != nullptr)
        total = request.disk->Disk()->sectorCount;
    if (total == 0 || total > UINT64_MAX / kSector) {
        result.error = total == 0 ? "the size of the disk is unknown" : "the disk is too large";
        Log(log, progress, result.error);
        return result;
    }
    if (state.totalSectors != total || state.driveByte != request.driveByte) {
        // Nothing of a kept scan of another disk is continued or shown.
        for (size_t cell = 0; cell < kBlockMapCells; ++cell)
            if (state.cells.At(cell) != BlockCellState::Pending) progress.Cell(cell, BlockCellState::Pending);
        state.Reset();
        state.totalSectors = total;
        state.driveByte = request.driveByte;
    }
    result.totalSectors = total;

    PieceBuffer buffer = AllocPiece();
    if (!buffer) {
        result.error = "out of memory";
        Log(log, progress, result.error);
        return result;
    }

    // The cells take `block` sectors each from sector 0 (rounded up, so that
    // every sector of the disk lies in a cell); a cell past the end has none.
    const uint64_t block = ImagingSectorsPerCell(total);
    result.sectorsPerCell = block;
    progress.BlockSize(block);

    SurfaceWalk walk(request, state, progress, result, clock);
    // Nothing is written: a stop ends a re-read at once, a stopped cell is
    // read again from there by the next run, ranges are logged, not sectors.
    const disktools::BlockWalkRules rules{.stopInsideReread = true, .showBadAtOnce = false, .stoppedCellPending = true};
    const bool stopped = WalkBlockMap({source.get(), 0, total}, buffer.get(), abort, rules, walk).end ==
                         disktools::BlockWalkResult::End::Stopped;
    walk.Finish();

    result.cells = state.cells;
    if (stopped) {
        // Where the next run starts: the interrupted cell's resume sector, or
        // the first sector of the first cell not scanned yet.
        uint64_t position = total;
        if (state.resumeSector != 0) {
            position = state.resumeSector;
        } else {
            for (size_t cell = 0; cell < kBlockMapCells; ++cell)
                if (state.cells.At(cell) == BlockCellState::Pending) {
                    const uint64_t first = static_cast<uint64_t>(cell) * block;
                    position = first < total ? first : total;
                    break;
                }
        }
        result.position = position;
        result.outcome = SurfaceScanResult::Outcome::Stopped;
        Log(log, progress, LoadString(IDS_DISK_SCAN_STOPPED_AT) + ClockText());
    } else {
        result.position = total;
        result.outcome = SurfaceScanResult::Outcome::Completed;
        state.Reset();
        Log(log, progress, LoadString(IDS_DISK_SCAN_COMPLETED_AT) + " " + ClockText() + " ");
    }
    std::string line = LoadString(IDS_RESULT_SCAN_AREA) + " " + ScanAreaText(result.position) + ", " +
                       LoadString(IDS_BAD_AREA) + " " + SectorsAsKb(result.badSectors);
    if (result.slowSectors != 0) line += ", " + LoadString(IDS_SLOW_AREA) + " " + SectorsAsKb(result.slowSectors);
    Log(log, progress, line);
    return result;
}

}  // namespace morvane
