#pragma once
// Disk surface scan (core, no Qt): reads a whole disk from its first sector
// to its last over the 42 x 42 cells of the block map, in pieces of at most
// 2048 sectors, and maps what cannot be read and what reads slowly. A failed
// piece is read again sector by sector, so that the log and the result name
// exactly the unreadable sectors; a slow piece is timed again sector by
// sector, so that they name the slow ones. Nothing is ever written.
//
// A scan can be stopped and continued: the cells and the point where the
// run stopped are kept in a SurfaceScanState, which the next run continues
// (cells already scanned keep their state and are only reported again). The
// screens (the surface scan window) run RunSurfaceScan on a worker and show
// what it reports.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/BlockSource.h"
#include "disktools/BlockMapModel.h"
#include "disktools/DiskToolCommon.h"

namespace morvane {

struct DriveNode;
class RunLog;

// Sectors per piece: one read of at most 1 MiB.
inline constexpr uint64_t kSurfacePieceSectors = 2048;

// A read is slow when it takes longer than this, whether it is a whole piece
// of up to 1 MiB or a single sector. A healthy disk reads 1 MiB in well under
// 100 ms even over USB 2; a sector the drive has to retry internally takes
// seconds. Measured with a monotonic clock (see SurfaceScanRequest::clock).
inline constexpr uint64_t kSurfaceSlowReadNs = 1'000'000'000;  // 1 s

// Ranges kept in the result and named in the log, per kind (unreadable,
// slow); the sector counts cover every range even beyond these, and the log
// ends with how many ranges it did not name.
inline constexpr size_t kSurfaceRangeLimit = disktools::kRangeLimit;

// What the worker reports while it runs (called on the worker's thread).
class ISurfaceScanProgress {
public:
    virtual ~ISurfaceScanProgress() = default;
    virtual void BlockSize(uint64_t /*sectorsPerCell*/) {}  // once, before the first cell
    // A cell's state: Processing while read, then Done, Bad or Slow; on a
    // continued run the cells scanned before are reported again at once, as
    // ShownCells gives them; a kept state that cannot be continued (another
    // disk, another size) has its cells reported Pending again.
    virtual void Cell(size_t /*cell*/, BlockCellState /*state*/) {}
    // The next sector to read, of totalSectors ("Scanned Area").
    virtual void Position(uint64_t /*sector*/, uint64_t /*totalSectors*/) {}
    // The unreadable and slow sectors of this run so far ("Bad Area").
    virtual void Faults(uint64_t /*badSectors*/, uint64_t /*slowSectors*/) {}
    // A line the worker has just added to the run log (the request's): the
    // screen may show it, and must not log it again.
    virtual void Log(const std::string& /*line*/, bool /*heading*/) {}
};

// What a scan of one disk keeps between runs: the cells and where the
// stopped run was inside its cell. A completed run resets it, so that the
// next run scans the whole disk again. A state of another disk (another
// drive byte or size) is reset when a run starts.
struct SurfaceScanState {
    BlockMapModel cells;        // Pending: not scanned yet
    uint8_t driveByte = 0;      // the disk the cells belong to
    uint64_t totalSectors = 0;  // its size; 0 for a fresh state
    // A run stopped inside a cell: that cell stays Pending, and the next run
    // reads it from resumeSector on, remembering what the part already read
    // found. 0: no cell was interrupted.
    uint64_t resumeSector = 0;
    bool resumeBad = false;
    bool resumeSlow = false;

    void Reset() { *this = SurfaceScanState(); }
    // The map a continued run starts from: the cells scanned so far, those
    // read without error as DoneEarlier.
    BlockMapModel ShownCells() const;
    // Whether a run stopped before the end (Continue goes on from there).
    bool Started() const { return totalSectors != 0; }
};

struct SurfaceScanRequest {
    uint8_t driveByte = 0x80;  // 0x80 + m_nSelectedDisk
    int sourceKind = 0;        // SOURCE_LOCAL
    // The disk's node (model and serial for the log, its size when the
    // source does not know its own); may be null.
    const DriveNode* disk = nullptr;
    // Gives the drive byte's source: the program's opener for sourceKind
    // (SourceOpenerFor), which knows the RAID set and the remote agent. A
    // local disk that is not there cannot be opened.
    SourceOpener openSource;
    // Monotonic nanoseconds; steady_clock when empty. Tests inject a clock
    // that their source advances, so that slow reads need no sleeping.
    std::function<uint64_t()> clock;
    uint64_t slowReadNs = kSurfaceSlowReadNs;
    // The run log: each line goes there before the progress sink gets it (none when null).
    RunLog* log = nullptr;
};

struct SurfaceScanResult {
    enum class Outcome {
        Completed,   // every cell scanned; the state is reset
        Stopped,     // the user stopped: the state says where to go on
        CannotOpen,  // the disk could not be opened: nothing was read
        BadRequest,  // unknown size, not 512-byte sectors, a size too large
    };
    Outcome outcome = Outcome::BadRequest;
    uint64_t totalSectors = 0;
    uint64_t sectorsPerCell = 0;
    uint64_t position = 0;                // the next sector a continued run reads (totalSectors when completed)
    uint64_t sectorsRead = 0;             // sectors read in this run
    uint64_t badSectors = 0;              // unreadable sectors found in this run
    uint64_t slowSectors = 0;             // slow sectors found in this run
    std::vector<SectorRange> badRanges;   // this run's, merged, at most kSurfaceRangeLimit
    std::vector<SectorRange> slowRanges;  // likewise
    uint64_t elapsedNs = 0;               // of the reading, by the request's clock
    BlockMapModel cells;                  // the map at the end of the run
    std::string error;                    // what failed, for the message
};

// The node of fixed disk n (m_nSelectedDisk) in the drive list, null when none.
const DriveNode* FindScanDisk(const DriveNode* driveList, int diskNo);

// "%.3f MB" of sectors below 2,097,152 (1 GiB), "%.3f GB" from there.
std::string ScanAreaText(uint64_t sectors);
// Sectors as KB: "%llu KB", with ".5" for an odd count, so that a single
// sector never shows as nothing.
std::string SectorsAsKb(uint64_t sectors);

// Runs one scan (or the rest of a stopped one) on the calling thread. The
// run log gets the start lines, every unreadable and slow range as it is
// found, and the end and result lines. abort is tested before every cell,
// after every piece and before every sector of a re-read, so that a stop
// takes effect within one read.
SurfaceScanResult RunSurfaceScan(const SurfaceScanRequest& request, SurfaceScanState& state,
                                 ISurfaceScanProgress& progress, const std::atomic<int>& abort);

// A whole scan from a fresh state, for callers that keep none (benchmarks).
SurfaceScanResult RunSurfaceScan(const SurfaceScanRequest& request, ISurfaceScanProgress& progress,
                                 const std::atomic<int>& abort);

}  // namespace morvane
