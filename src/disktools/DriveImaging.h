#pragma once
// Drive image creation (core, no Qt): copies a sector range of a disk or
// volume into a drive image file (the sectors, then two 1024-byte trailer
// blocks: the source node with its detail, and the history record), piece
// by piece, surviving unreadable sectors, and records the image in the
// history. The screens (the image creation window with its block map) run
// CreateDriveImage on a worker and show what it reports.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/BlockSource.h"
#include "disktools/BlockMapModel.h"
#include "disktools/DiskToolCommon.h"
#include "scan/SavedRecords.h"

namespace morvane {

struct DriveNode;
class RunLog;

// What the worker reports while it runs (called on the worker's thread).
class IImagingProgress {
public:
    virtual ~IImagingProgress() = default;
    virtual void BlockSize(uint64_t sectorsPerCell) = 0;  // once, before the first cell
    virtual void Cell(size_t cell, BlockCellState state) = 0;
    virtual void ReadingSector(uint64_t sector) = 0;
    virtual void Processed(uint64_t sectorsDone, uint64_t sectorsTotal) = 0;
    // A line the worker has just added to the run log (the request's): the
    // screen may show it, and must not log it again.
    virtual void Log(const std::string& line, bool heading = false) = 0;
};

struct ImagingRequest {
    const DriveNode* source = nullptr;  // m_pCurrentDrive
    uint64_t rangeStart = 0;            // m_llRangeStart / m_llRangeEnd (the node's own sectors)
    uint64_t rangeEnd = 0;
    std::string imagePath;  // UTF-8
    std::string date;       // "%d-%b-%Y", the day imaging started
    // Gives the sectors of the drive byte the node is read through (its
    // disk, or a volume on several extents itself): the program's opener of
    // local drives (SourceOpenerFor). The source gets the sector numbers of
    // that drive: a single-extent volume's range shifted by its start sector
    // on its disk.
    SourceOpener openSource;
    // The run log: each line goes there before the progress sink gets it (none when null).
    RunLog* log = nullptr;
    // The task code of the run (SCAN_IMAGING_DISK or SCAN_IMAGING_VOLUME),
    // once the request is found sound and before the first log line.
    std::function<void(int scanMode)> setScanMode;
    // The last step of a completed or stopped run: the image becomes the
    // saved scan path and its history record is appended; returns whether
    // the record was appended (empty: not recorded).
    std::function<bool(const std::string& imagePath, const InfoRecordBytes& record)> recordImage;
};

struct ImagingResult {
    enum class Outcome {
        Completed,     // every sector of the range copied (bad ones as zeros)
        Stopped,       // the user stopped: a consistent image of the sectors done, status aborted
        CannotCreate,  // the image file could not be created: nothing written
        WriteFailed,   // a write (or the final sync) failed: the run stopped, the image is not recorded
        OnSource,      // the image would be written to the source device: refused
        BadRequest,    // no source, an empty or impossible range, a path that does not fit the record
    };
    Outcome outcome = Outcome::BadRequest;
    uint64_t sectorsDone = 0;
    uint64_t badSectors = 0;
    // The unreadable sectors, merged, as the log names them (source
    // sectors; the first disktools::kRangeLimit ranges).
    std::vector<SectorRange> badRanges;
    uint8_t infoKind = 0;   // INFO_KIND_* written in the trailer
    bool rawOnly = false;   // removable and optical sources: only raw recovery applies to the image
    std::string error;      // what failed (system error text), for the message
    bool recorded = false;  // the history record (hInfo) was appended
};

// Runs the whole imaging on the calling thread; stop sets abort (tested
// before every piece). On Completed and Stopped the trailer blocks are
// written, the file synced and the image recorded (recordImage).
// Imageable kinds: fixed, removable and optical disks, volumes, lost volumes
// and RAW volumes (the kinds the drive list opens again from an image);
// others are a BadRequest. Unreadable sectors are stored as zeros,
// counted, and named in the log as ranges as they are found. A failed write or sync ends the run with WriteFailed: the
// file keeps what was written, without trailers, and is not recorded. A range that reaches the end has Completed even
// when stop came with its last piece.
ImagingResult CreateDriveImage(const ImagingRequest& request, IImagingProgress& progress,
                               const std::atomic<int>& abort);

}  // namespace morvane
