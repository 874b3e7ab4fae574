// Drive image creation: the copy loop over the block-map cells, the two
// trailer blocks and the history record. See DriveImaging.h.
#include "disktools/DriveImaging.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "scan/SavedRecords.h"
#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "device/SourcePlacement.h"
#include "disktools/BlockWalk.h"
#include "disktools/DiskToolCommon.h"
#include "platform/RawDevice.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/ScanSink.h"
#include "scan/TaskCodes.h"

namespace morvane {

namespace {

using disktools::AllocPiece;
using disktools::BlockWalkResult;
using disktools::BlockWalkRules;
using disktools::ErrorText;
using disktools::kSector;
using disktools::Log;
using disktools::Megabytes;
using disktools::PieceBuffer;

// The record's date of today.
std::string TodayText() {
    // localtime_r fills the caller's own struct, so a run on a worker thread does not share the
    // static buffer that localtime uses.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return InfoRecordDate(local);
}

// Where the sectors come from and what the trailer says, by source kind.
struct SourcePlan {
    // Held here for the whole run: the walk gets only a raw pointer to it, so the plan must
    // outlive the copy.
    std::shared_ptr<BlockSource> source;
    uint64_t start = 0;  // as the source numbers its sectors (shifted for single-extent volumes)
    // One past the last sector, so end - start is the number of sectors to copy.
    uint64_t end = 0;
    uint8_t infoKind = 0;
    bool rawOnly = false;
    bool isDisk = false;
    // The serialized disk or volume detail, which goes into the first trailer block right behind
    // the node's own bytes.
    std::vector<uint8_t> detailBytes;
    std::string description;  // the log line that names the source
};

// Kinds whose images the drive list can open again; any other node
// (images, RAID, remote and lost volumes inside images) is refused.
bool ImageableKind(uint8_t kind) {
    // A list of what is allowed: a node kind added later is refused until it is named here.
    switch (kind) {
    case NODE_FIXED_DISK:
    case NODE_REMOVABLE_DISK:
    case NODE_OPTICAL_DRIVE:
    case NODE_VOLUME:
    case NODE_LOST_QUICK:
    case NODE_LOST_DEEP:
    case NODE_RAW_VOLUME: return true;
    default: return false;
    }
}

// Checks the request and fills the plan without writing anything. The source node is dereferenced
// at once, so the caller must have ruled out null. On false the error is set and the plan may be
// half filled; the result then keeps its default outcome, BadRequest.
bool PlanSource(const ImagingRequest& request, SourcePlan& plan, std::string& error) {
    const DriveNode& node = *request.source;
    if (!ImageableKind(node.kind)) {
        error = "this kind of drive cannot be imaged";
        return false;
    }
    // The end is exclusive, so equal bounds mean no sectors. Refusing a reversed range here also
    // keeps the later end - start from wrapping.
    if (request.rangeEnd <= request.rangeStart) {
        error = "empty sector range";
        return false;
    }
    uint8_t driveByte = 0;
    // Stays 0 for disks and for volumes read through themselves, whose sector numbers already
    // match those of the opened source.
    uint64_t shift = 0;
    uint64_t nodeSectors = 0;
    if (IsDiskKind(node.kind)) {
        const DiskDetail* disk = node.Disk();
        if (disk == nullptr) {
            error = "the drive has no disk detail";
            return false;
        }
        plan.isDisk = true;
        driveByte = disk->driveByte;
        nodeSectors = disk->sectorCount;
        const DiskDetailBytes bytes = SerializeDiskDetail(*disk);
        plan.detailBytes.assign(bytes.begin(), bytes.end());
        if (node.kind == NODE_FIXED_DISK) {
            plan.infoKind = INFO_KIND_DISK_IMAGE;
        } else if (node.kind == NODE_REMOVABLE_DISK) {
            plan.infoKind = INFO_KIND_REMOVABLE_IMAGE;
            plan.rawOnly = true;
        } else {
            plan.infoKind = INFO_KIND_OPTICAL_IMAGE;
            plan.rawOnly = true;
        }
        // A disk without identity data is still imaged; its serial and model are just empty in the
        // log line.
        const std::string serial = disk->identity ? disk->identity->serial : std::string();
        const std::string model = disk->identity ? disk->identity->model : std::string();
        plan.description = LoadString(IDS_SERIAL_NO) + ": " + serial + "  " + LoadString(IDS_MODEL_NO) + ": " + model +
                           "  " + LoadString(IDS_SIZE) + ": " + disk->sizeText + "  ";
    } else {
        const VolumeDetail* vol = node.Volume();
        if (vol == nullptr) {
            error = "the drive has no volume detail";
            return false;
        }
        nodeSectors = vol->sectorCount;
        // Sectors spread over several extents cannot be mapped to a disk by adding one offset, so
        // such a volume is opened itself and its numbers are left unshifted.
        if (vol->multiExtent != 0) {
            driveByte = vol->letterIndex;  // read through the volume itself
        } else {
            driveByte = vol->diskByte;  // read on its disk, from the volume's first sector
            // With a volume that starts at disk sector 2048, a request for 0 to 1000 is read as
            // disk sectors 2048 to 3048, the end exclusive.
            shift = vol->startSector;
        }
        const VolumeDetailBytes bytes = SerializeVolumeDetail(*vol);
        plan.detailBytes.assign(bytes.begin(), bytes.end());
        plan.infoKind = INFO_KIND_VOLUME_IMAGE;
        // The whole root text: a device path or mount point says more than its first character.
        plan.description = LoadString(IDS_LOGICAL_VOLUME) + ": " + vol->rootPath + "  " + LoadString(IDS_FILE_SYSTEM) +
                           ": " + vol->fsName + "   " + LoadString(IDS_SIZE) + ": " + vol->sizeText;
    }
    // Tested in the node's own numbers, before the shift: the later test against the source would
    // only notice the end of the whole disk, not a range that runs from this volume into the next
    // one. A count of 0 means the size is not known and skips the test.
    if (nodeSectors != 0 && request.rangeEnd > nodeSectors) {
        error = "the sector range runs past the end of the drive";
        return false;
    }
    // The order matters: the first test proves that the addition in the second cannot wrap, and
    // the second keeps the byte offset of the end sector within 64 bits.
    if (request.rangeEnd > UINT64_MAX - shift || request.rangeEnd + shift > UINT64_MAX / kSector) {
        error = "the sector range is too large";
        return false;
    }
    plan.start = request.rangeStart + shift;
    plan.end = request.rangeEnd + shift;
    // The drive is opened only once the range has passed the checks that need no device. An empty
    // opener counts as a drive that cannot be opened.
    plan.source = request.openSource ? request.openSource(driveByte) : nullptr;
    if (!plan.source) {
        error = "the drive cannot be opened";
        return false;
    }
    // File offsets and transfer lengths are computed with kSector, so another sector size would
    // put the data in the wrong places.
    if (plan.source->SectorSize() != kSector) {
        error = "the drive does not have 512-byte sectors";
        return false;
    }
    // This time in the source's numbers, shift included; again 0 stands for an unknown size.
    const uint64_t sourceSectors = plan.source->SectorCount();
    if (sourceSectors != 0 && plan.end > sourceSectors) {
        error = "the sector range runs past the end of the drive";
        return false;
    }
    // Without this test a drive that cannot be reached could go through the copy as one long run
    // of unreadable sectors.
    if (!plan.source->Present()) {
        error = "the drive cannot be opened";
        return false;
    }
    return true;
}

// Imaging's side of the block-map walk: each piece written at its place in
// the image file; a failed write ends the run at that piece. Unreadable
// sectors are named as ranges of source sectors.
class ImagingWalk final : public disktools::BlockWalkTool {
public:
    // The range log keeps references to badRanges and badSectors of the result and updates them
    // during the walk, so the result and the progress sink must outlive this object. The file
    // descriptor is borrowed; the caller closes it.
    ImagingWalk(IImagingProgress& progress, RunLog* log, int file, uint64_t origin, uint64_t total,
                ImagingResult& result)
        : m_progress(progress),
          m_file(file),
          m_origin(origin),
          m_total(total),
          m_badLog(LoadString(IDS_SURFACE_UNREADABLE_SECTORS), result.badRanges, result.badSectors,
                   [log, &progress](const std::string& line) { disktools::Log(log, progress, line); }) {}

    void Cell(size_t cell, BlockCellState state) override { m_progress.Cell(cell, state); }
    // The walk counts from 0 at the start of the range. Adding the origin gives the source's
    // number: with origin 2048, walk sector 10 is shown as 2058.
    void Reading(uint64_t sector, uint64_t /*count*/) override { m_progress.ReadingSector(m_origin + sector); }
    // Any other kind closes the open range, which gets it named in the log while the copy is still
    // running.
    void Sectors(uint64_t first, uint64_t count, disktools::SectorKind kind) override {
        if (kind == disktools::SectorKind::Bad) m_badLog.Add(m_origin + first, count);
        else m_badLog.Close();
    }
    // The end of the walk: the last range named, and how many were not.
    void Finish() { m_badLog.Finish(); }
    // Writes one piece, and returns false to end the walk when the write fails. The walk's sector
    // number is also the place in the image: a piece at sector 2048 goes to byte 1048576, wherever
    // the range begins on the source.
    bool PieceDone(size_t /*cell*/, uint64_t sector, const uint8_t* data, uint64_t count) override {
        const IoResult wrote = WriteFullAt(m_file, sector * kSector, data, count * kSector);
        if (!wrote) {
            writeError = wrote.error;
            return false;
        }
        // Set only after the whole piece is written, so a failed piece is not counted. The
        // trailer's place is computed from this value.
        processed = sector + count;
        m_progress.Processed(processed, m_total);
        return true;
    }

    uint64_t processed = 0;  // sectors in the image file
    int writeError = 0;      // of the write that ended the run

private:
    IImagingProgress& m_progress;
    int m_file;
    uint64_t m_origin;
    uint64_t m_total;
    disktools::SectorRangeLog m_badLog;
};

}  // namespace

// Everything that can refuse the request comes before the image file is opened. After that the
// order is copy, trailer, sync, close, record, so that an image enters the history only when its
// file is complete on disk.
ImagingResult CreateDriveImage(const ImagingRequest& request, IImagingProgress& progress,
                               const std::atomic<int>& abort) {
    RunLog* const log = request.log;
    ImagingResult result;
    if (request.source == nullptr) {
        result.error = "no source drive";
        return result;
    }
    SourcePlan plan;
    if (!PlanSource(request, plan, result.error)) return result;
    result.infoKind = plan.infoKind;
    result.rawOnly = plan.rawOnly;

    // Taken once, so that a record rebuilt after a stop bears the same date as the first.
    const std::string date = request.date.empty() ? TodayText() : request.date;
    // Built before the copy, with the completed status, so that a path too long for the record is
    // found before any sector is read. A stopped run builds it again.
    InfoRecordBytes record{};
    if (request.imagePath.empty() ||
        !MakeInfoRecord(date, request.imagePath, plan.infoKind, INFO_STATUS_COMPLETED, record)) {
        result.error = "the image path is too long";
        return result;
    }
    // Must come before the open below, which creates or truncates the file and would already
    // change the source's file system.
    if (DestinationOnSource(SourceLocation::Local(plan.source->LocalPath()), request.imagePath,
                            Destination::LocalFile)) {
        result.outcome = ImagingResult::Outcome::OnSource;
        result.error = "the image file would be written to the source drive";
        Log(log, progress, LoadString(IDS_CREATING_IMAGE_FILE) + ": " + result.error);
        return result;
    }

    // Block 1: the source node and its detail, the rest zero.
    std::array<uint8_t, kSavedBlockSize> block1{};
    const DriveNodeBytes nodeBytes = SerializeDriveNode(*request.source);
    static_assert(kDriveNodeRecordSize + kVolumeDetailRecordSize <= kSavedBlockSize);
    std::memcpy(block1.data(), nodeBytes.data(), nodeBytes.size());
    // The detail follows the node bytes without a gap, so its offset is the size of the serialized
    // node.
    std::memcpy(block1.data() + nodeBytes.size(), plan.detailBytes.data(), plan.detailBytes.size());

    if (request.setScanMode) request.setScanMode(plan.isDisk ? SCAN_IMAGING_DISK : SCAN_IMAGING_VOLUME);
    Log(log, progress, LoadString(IDS_CREATING_IMAGE_FILE), true);
    Log(log, progress, plan.description);
    Log(log, progress, LoadString(IDS_PATH) + request.imagePath);
    // Both logged sectors are in the source's numbers, shift included; the ending one is
    // exclusive.
    Log(log, progress, LoadString(IDS_STARTING_SECTOR) + ": " + std::to_string(plan.start));
    Log(log, progress, LoadString(IDS_ENDING_SECTOR) + std::to_string(plan.end));
    Log(log, progress, LoadString(IDS_PROCESS_STARTED));
    Log(log, progress, LoadString(IDS_STARTED_ON) + ScanSink::LogTime());

    const uint64_t total = plan.end - plan.start;
    const uint64_t block = ImagingSectorsPerCell(total);
    progress.BlockSize(block);

    // Truncating matters when the path already exists: the tail of a longer old file would
    // otherwise remain behind the new trailer.
    UniqueFd file(::open(request.imagePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) {
        result.outcome = ImagingResult::Outcome::CannotCreate;
        result.error = ErrorText(errno);
        Log(log, progress, LoadString(IDS_ERROR_OPENING_FILE) + request.imagePath + ": " + result.error);
        return result;
    }
    PieceBuffer buffer = AllocPiece();
    if (!buffer) {
        result.outcome = ImagingResult::Outcome::CannotCreate;
        result.error = ErrorText(ENOMEM);
        return result;
    }

    ImagingWalk walk(progress, log, file.Get(), plan.start, total, result);
    const BlockWalkResult walked =
        WalkBlockMap({plan.source.get(), plan.start, total}, buffer.get(), abort, BlockWalkRules{}, walk);
    // Called before the outcome is examined, so that a bad range still open is logged after a
    // failed write too.
    walk.Finish();
    const uint64_t processed = walk.processed;
    // Shared by the copy, the trailer writes, the sync and the close. A failure that brings no
    // errno is reported as EIO, since the text for 0 would read like success.
    auto writeFailed = [&](int error, uint64_t sector) {
        result.outcome = ImagingResult::Outcome::WriteFailed;
        result.error = ErrorText(error != 0 ? error : EIO);
        result.sectorsDone = processed;
        Log(log, progress, LoadString(IDS_FILE_WRITE_ERROR) + std::to_string(sector) + " (" + result.error + ")");
        return result;
    };
    // The sector named is the first of the piece that was not written: start 2048 with 4096
    // sectors processed gives 6144.
    if (walked.end == BlockWalkResult::End::Ended) return writeFailed(walk.writeError, plan.start + processed);

    // Judged by the sectors written rather than by how the walk ended, so a stop that arrives with
    // the last piece leaves a completed image.
    const bool stopped = processed < total;
    result.sectorsDone = processed;
    if (stopped && !MakeInfoRecord(date, request.imagePath, plan.infoKind, INFO_STATUS_ABORTED, record)) {
        result.error = "the image path is too long";  // checked above; kept for safety
        return result;
    }
    std::array<uint8_t, kSavedBlockSize> block2{};
    std::memcpy(block2.data(), record.data(), record.size());
    // The trailer follows the last sector copied, not the end of the requested range. After 4096
    // sectors it begins at byte 2097152, and the second block 1024 bytes later.
    const uint64_t trailerAt = processed * kSector;
    IoResult wrote = WriteFullAt(file.Get(), trailerAt, block1.data(), block1.size());
    // Skipped when the first block failed, so that the error reported is that of the first
    // failure.
    if (wrote) wrote = WriteFullAt(file.Get(), trailerAt + kSavedBlockSize, block2.data(), block2.size());
    if (!wrote) return writeFailed(wrote.error, plan.start + processed);
    // Writes may still sit in the system's cache; the sync brings their errors out while the run
    // can still be reported as failed.
    if (::fsync(file.Get()) != 0) return writeFailed(errno, plan.start + processed);
    // Release gives up ownership first, so the descriptor is not closed a second time on return.
    // The result is tested because some file systems report a late write error only here.
    if (::close(file.Release()) != 0) return writeFailed(errno, plan.start + processed);

    if (result.badSectors != 0)
        Log(log, progress, LoadString(IDS_IMAGE_UNREADABLE_SECTORS) + std::to_string(result.badSectors));
    if (stopped) {
        result.outcome = ImagingResult::Outcome::Stopped;
        Log(log, progress, LoadString(IDS_PROCESS_ABORTED_BY_USER));
        Log(log, progress, LoadString(IDS_ABORTED_ON) + ScanSink::LogTime());
    } else {
        result.outcome = ImagingResult::Outcome::Completed;
        Log(log, progress, LoadString(IDS_PROCESS_COMPLETED));
        Log(log, progress, LoadString(IDS_COMPLETED_ON) + ScanSink::LogTime());
    }
    // Counts the copied sectors without the two trailer blocks.
    Log(log, progress, LoadString(IDS_IMAGE_SIZE) + Megabytes(processed));

    // Reached only by completed and stopped runs, with the record that carries the matching
    // status. Without a callback the image stays valid and recorded is false.
    result.recorded = request.recordImage && request.recordImage(request.imagePath, record);
    return result;
}

}  // namespace morvane
