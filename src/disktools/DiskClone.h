#pragma once
// Disk cloning (core, no Qt): copies every sector of a source disk onto a
// destination disk or disk image file, cell by cell of the block map, in
// pieces of 2048 sectors. Before anything is written the destination is
// checked: a whole disk or image file, not the source, not holding the
// running system, nothing on it mounted or held, at least as large, with the
// source's sector size; each refusal has its own outcome and message.
// Unreadable source sectors are written as zeros and named as ranges; once
// the whole disk is copied they are read once more, and what reads then is
// written in their place. A failed or short write stops the clone. The cloning window runs CloneDisk on a worker
// and shows what it reports.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/BlockSource.h"
#include "disktools/DriveImaging.h"
#include "platform/RawDevice.h"

namespace morvane {

class RunLog;

// The clone reports through the same calls as drive imaging: block size,
// cells, the piece being read, sectors done and the log lines it wrote.
using ICloneProgress = IImagingProgress;

// ---- what the running system uses ----------------------------------------------

// One mounted file system or active swap area.
struct MountRecord {
    uint64_t device = 0;     // makedev(major, minor): mountinfo's third field, or the swap device
    std::string source;      // the mount source ("/dev/sda1"), escapes undone
    std::string mountPoint;  // escapes undone; "[swap]" for swap areas
};

// The records of a /proc/self/mountinfo text; malformed lines are skipped.
std::vector<MountRecord> ParseMountInfo(std::string_view text);

// The running system as the destination checks see it. Tests build their own.
struct CloneSystemView {
    std::vector<MountRecord> mounts;  // mounted file systems and swap areas
    uint64_t rootDevice = 0;          // the device holding "/" (st_dev of "/")
    std::string sysfsRoot = "/sys";   // partitions, slaves, holders and loop backing files
};

// /proc/self/mountinfo, /proc/swaps and stat("/"). A mount whose device
// number is anonymous (major 0, as btrfs shows) takes the device of its
// source path when that is a block device.
CloneSystemView ReadCloneSystemView();

// ---- the two ends and the checks ---------------------------------------------------

// A source or destination as the checks see it.
struct CloneEndpoint {
    std::string path;  // device or image file; "" for a test's stand-in
    bool isBlockDevice = false;
    uint64_t rdev = 0;          // block devices
    uint64_t dev = 0, ino = 0;  // files (and the file system holding them)
    uint64_t sizeBytes = 0;
    uint32_t sectorSize = 512;
};

// Describes path without opening it for writing (a read-only open for its
// size and sector size). False with a reason when it cannot be opened.
bool DescribeCloneEndpoint(const std::string& path, CloneEndpoint& out, std::string& error);

struct CloneCheck {
    enum class Verdict {
        Ok,
        OnSource,           // the destination is the source, lies on it, or backs it (318)
        NotWholeDisk,       // a partition or a volume: only whole disks and image files (621)
        SystemDisk,         // it holds the running system's root file system (380)
        Mounted,            // something on it is mounted, used as swap or held by another device (620)
        TooSmall,           // fewer bytes than the source (381)
        SectorSizeDiffers,  // another logical sector size than the source (628)
        CannotOpen,         // a disk that cannot be resolved or opened (627 and the reason)
    };
    Verdict verdict = Verdict::Ok;
    std::string message;  // the refusal's text; "" when Ok
    std::string detail;   // what matched (a mount point, a device), for the log
    bool ok() const { return verdict == Verdict::Ok; }
};

// The destination checks in the order the refusals take precedence: same
// device, not a whole disk, system disk, mounted, too small, sector size.
CloneCheck CheckCloneTarget(const CloneEndpoint& source, const CloneEndpoint& target, const CloneSystemView& view);

// The two disks of the drive list (drive bytes 0x80 + n; attached images
// included) resolved and checked; CannotOpen when a disk cannot be resolved
// or opened.
CloneCheck CheckCloneDisks(int sourceDisk, int targetDisk, const CloneSystemView& view);

// ---- the copy -------------------------------------------------------------------------

// Where the clone writes. The real one writes the opened device or file;
// tests put one in that fails or writes short.
class CloneWriter {
public:
    virtual ~CloneWriter() = default;
    // Writes all of data at offset; an incomplete transfer is a failure.
    virtual IoResult Write(uint64_t offset, const void* data, size_t length) = 0;
    // Flushes what was written to the medium: 0 or an errno value.
    virtual int Sync() = 0;
    // Starts writing [offset, offset + length) to the medium without waiting
    // for it, and waits until that range is on the medium: 0 or an errno
    // value. A writer that cannot do either does nothing (Sync does it all).
    virtual int StartWriteback(uint64_t /*offset*/, uint64_t /*length*/) { return 0; }
    virtual int WaitWriteback(uint64_t /*offset*/, uint64_t /*length*/) { return 0; }
    // Block devices: asks the kernel to read the partition table again
    // (0 or an errno value); files: -1, nothing to do.
    virtual int RereadPartitions() { return -1; }
};

struct CloneRequest {
    int sourceDisk = -1;     // disk n of the drive list (drive byte 0x80 + n)
    int targetDisk = -1;     // disk n, or -1 with targetPath
    std::string targetPath;  // an existing image file or whole-disk device (targetDisk < 0)
    // The log names both ends with these (the page's list texts); the paths when empty.
    std::string sourceText, targetText;
    // Gives the source disk's sectors for drive byte 0x80 + sourceDisk: the
    // program's opener of local drives (SourceOpenerFor). A source read from
    // a device or image file (its LocalPath) is checked as that device or
    // file; one of no device (a test's) by its own size and sector size.
    SourceOpener openSource;
    // Tests: write here instead of opening the destination; its size is targetOverrideBytes.
    std::shared_ptr<CloneWriter> targetOverride;
    uint64_t targetOverrideBytes = 0;
    // Tests: the running system to check against; the real one when empty.
    std::optional<CloneSystemView> view;
    // Pause before the unreadable sectors are read a second time, once
    // after the pass over the whole disk.
    unsigned retryDelayMs = 1000;
    // The run log: each line goes there before the progress sink gets it (none when null).
    RunLog* log = nullptr;
};

struct CloneResult {
    enum class Outcome {
        Completed,    // every sector copied (unreadable ones as zeros), the destination synced
        Stopped,      // the user stopped: the sectors before sectorsDone are copied
        WriteFailed,  // a write, short write or the final sync failed: the run stopped there
        Refused,      // a destination check failed (check says which): nothing written
        CannotOpen,   // the source or destination could not be opened: nothing written
    };
    Outcome outcome = Outcome::CannotOpen;
    CloneCheck check;               // the destination check (Refused: why)
    uint64_t sectorsTotal = 0;      // source sectors
    uint64_t sectorsDone = 0;       // copied from sector 0 on
    uint64_t failedSector = 0;      // WriteFailed: first sector of the piece that failed
    uint64_t badSectors = 0;        // unreadable source sectors written as zeros (after the second try)
    // Those of them the log names, merged into ranges (the first
    // disktools::kRangeLimit ranges of the pass).
    std::vector<SectorRange> badRanges;
    bool targetIsBlockDevice = false;
    int rereadError = -1;  // BLKRRPART: 0 done, an errno value, -1 not asked
    std::string error;     // system error text for the message
};

// Runs the whole clone on the calling thread; abort is tested before each
// cell and after each piece. A clone of a block device that wrote anything
// ends with BLKRRPART and, with the outcome, warnings in the log that the
// disks now share identifiers.
CloneResult CloneDisk(const CloneRequest& request, ICloneProgress& progress, const std::atomic<int>& abort);

// The message of a check or a result's last line, for the screens.
std::string CloneCheckText(CloneCheck::Verdict verdict);

}  // namespace morvane
