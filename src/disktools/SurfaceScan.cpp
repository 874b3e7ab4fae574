// Disk surface scan: the walk over the block-map cells, the re-reads of
// failed and slow pieces, and the run log. See SurfaceScan.h.
#include "disktools/SurfaceScan.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "device/SourceKinds.h"
#include "disktools/DiskToolCommon.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace {

using disktools::AllocPiece;
using disktools::ClockText;
using disktools::kBufferAlign;
using disktools::kPieceBytes;
using disktools::kSector;
using disktools::Log;
using disktools::PieceBuffer;

constexpr uint64_t kGigabyteSectors = 2'097'152;
// The heading is the start line without its " at ".
constexpr size_t kHeadingChars = 24;

uint64_t SteadyNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string RangeText(const SectorRange& r) {
    if (r.count == 1) return std::to_string(r.first);
    return std::to_string(r.first) + " - " + std::to_string(r.first + r.count - 1) + " (" + std::to_string(r.count) +
           ")";
}

// Consecutive sectors of one kind merged into ranges; a range is logged once
// it is closed (a sector of another kind, a gap, the end of the run).
class RangeLog {
public:
    RangeLog(RunLog* log, ISurfaceScanProgress& progress, int prefixId, std::vector<SectorRange>& ranges,
             uint64_t& count)
        : m_log(log), m_progress(progress), m_prefix(LoadString(prefixId)), m_ranges(ranges), m_count(count) {}

    void Add(uint64_t first, uint64_t n) {
        m_count += n;
        if (m_open && m_current.first + m_current.count == first) {
            m_current.count += n;
            return;
        }
        Close();
        m_open = true;
        m_current = {first, n};
    }
    void Close() {
        if (!m_open) return;
        m_open = false;
        if (m_ranges.size() >= kSurfaceRangeLimit) {
            ++m_dropped;
            return;
        }
        m_ranges.push_back(m_current);
        const std::string line = m_prefix + RangeText(m_current);
        if (m_log != nullptr) m_log->AddLog(line);
        m_progress.Log(line, false);
    }
    // The end of the run: the open range, and how many were not named.
    void Finish() {
        Close();
        if (m_dropped == 0) return;
        const std::string line = m_prefix + std::to_string(m_dropped) + " " + LoadString(IDS_SURFACE_RANGES_NOT_LISTED);
        if (m_log != nullptr) m_log->AddLog(line);
        m_progress.Log(line, false);
    }

private:
    RunLog* m_log;
    ISurfaceScanProgress& m_progress;
    std::string m_prefix;
    std::vector<SectorRange>& m_ranges;
    uint64_t& m_count;
    bool m_open = false;
    SectorRange m_current;
    uint64_t m_dropped = 0;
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

    RangeLog badLog(log, progress, IDS_SURFACE_UNREADABLE_SECTORS, result.badRanges, result.badSectors);
    RangeLog slowLog(log, progress, IDS_SURFACE_SLOW_SECTORS, result.slowRanges, result.slowSectors);
    auto stopAsked = [&] { return abort.load(std::memory_order_relaxed) != 0; };
    auto timedRead = [&](uint64_t sector, uint64_t count, bool& slow) {
        const uint64_t t0 = clock();
        const bool ok = source->Read(sector, buffer.get(), static_cast<uint32_t>(count * kSector));
        const uint64_t t1 = clock();
        const uint64_t took = t1 >= t0 ? t1 - t0 : 0;
        result.elapsedNs += took;
        slow = took > request.slowReadNs;
        return ok;
    };

    bool stopped = false;
    const BlockMapModel earlier = state.ShownCells();
    for (size_t cell = 0; cell < kBlockMapCells; ++cell) {
        if (state.cells.At(cell) != BlockCellState::Pending) {
            progress.Cell(cell, earlier.At(cell));  // scanned by an earlier run: shown, not read
            continue;
        }
        const uint64_t first = static_cast<uint64_t>(cell) * block;
        const uint64_t end = first + ImagingCellSectors(block, first, total);
        // A stop is taken before a cell with sectors to read; once the last
        // sector is read the run is complete, whenever the stop came.
        if (first < end && stopAsked()) {
            stopped = true;
            break;
        }
        bool cellBad = false;
        bool cellSlow = false;
        uint64_t sector = first;
        if (state.resumeSector > first && state.resumeSector < end) {
            sector = state.resumeSector;
            cellBad = state.resumeBad;
            cellSlow = state.resumeSlow;
        }
        if (sector < end) progress.Cell(cell, BlockCellState::Processing);
        while (sector < end) {
            const uint64_t count = end - sector < kSurfacePieceSectors ? end - sector : kSurfacePieceSectors;
            progress.Position(sector, total);
            bool slow = false;
            const bool ok = timedRead(sector, count, slow);
            uint64_t done = count;
            if (!ok || (slow && count > 1)) {
                // Sector by sector: which sectors fail, which are slow. A
                // stop asked meanwhile ends the re-read at the next sector.
                bool anySlow = false;
                for (done = 0; done < count; ++done) {
                    if (done != 0 && stopAsked()) break;
                    bool sectorSlow = false;
                    const bool sectorOk = timedRead(sector + done, 1, sectorSlow);
                    if (!sectorOk) {
                        slowLog.Close();
                        badLog.Add(sector + done, 1);
                        cellBad = true;
                    } else if (sectorSlow) {
                        badLog.Close();
                        slowLog.Add(sector + done, 1);
                        cellSlow = anySlow = true;
                    } else {
                        badLog.Close();
                        slowLog.Close();
                    }
                }
                // A piece slow as a whole whose sectors are fast when read
                // again (a disk that recovered, a cache): the piece is slow.
                if (ok && !anySlow && done == count) {
                    slowLog.Add(sector, count);
                    cellSlow = true;
                }
            } else if (slow) {
                badLog.Close();
                slowLog.Add(sector, 1);
                cellSlow = true;
            } else {
                badLog.Close();
                slowLog.Close();
            }
            sector += done;
            result.sectorsRead += done;
            progress.Faults(result.badSectors, result.slowSectors);
            if (sector < end && stopAsked()) {
                state.resumeSector = sector;
                state.resumeBad = cellBad;
                state.resumeSlow = cellSlow;
                stopped = true;
                break;
            }
        }
        if (stopped) {
            progress.Cell(cell, BlockCellState::Pending);
            break;
        }
        const BlockCellState now = cellBad ? BlockCellState::Bad
                                           : (cellSlow ? BlockCellState::Slow : BlockCellState::Done);
        state.cells.Set(cell, now);
        state.resumeSector = 0;
        state.resumeBad = state.resumeSlow = false;
        progress.Cell(cell, now);
        if (end != first) progress.Position(end, total);
    }
    badLog.Finish();
    slowLog.Finish();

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
