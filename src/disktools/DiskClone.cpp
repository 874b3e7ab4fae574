// Disk cloning: the destination checks against the running system, and the
// copy loop over the block-map cells. See DiskClone.h.
#include "disktools/DiskClone.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "device/BlockSource.h"
#include "device/SectorIO.h"
#include "device/SourcePlacement.h"
#include "disktools/BlockWalk.h"
#include "disktools/DiskToolCommon.h"
#include "device/DeviceMap.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace {

using disktools::AllocPiece;
using disktools::ClockText;
using disktools::ErrorText;
using disktools::kPieceBytes;
using disktools::kPieceSectors;
using disktools::kSector;
using disktools::Log;
using disktools::Megabytes;
using disktools::PieceBuffer;

namespace fs = std::filesystem;

// What was written goes to the medium while the copy goes on, not all at the
// final sync: the device works from the first piece on, and no more than
// this waits in the page cache.
constexpr uint64_t kWritebackWindowSectors = 32 * kPieceSectors;

std::string DevText(uint64_t device) { return std::to_string(major(device)) + ":" + std::to_string(minor(device)); }

// "MAJ:MIN" as sysfs and mountinfo write it.
bool ParseDevNumber(std::string_view text, uint64_t& device) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
    unsigned long maj = 0, min = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == colon) continue;
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        unsigned long& v = i < colon ? maj : min;
        if (v > 0xFFFFFFFul) return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (maj > 0xFFFu || min > 0xFFFFFu) return false;
    device = makedev(static_cast<unsigned>(maj), static_cast<unsigned>(min));
    return true;
}

// mountinfo writes blank, tab, newline and backslash as \ and three octal digits.
std::string Unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::string SysBlock(const std::string& sysfsRoot, uint64_t device) {
    return sysfsRoot + "/dev/block/" + DevText(device);
}

bool Overlap(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    for (uint64_t x : a)
        if (std::find(b.begin(), b.end(), x) != b.end()) return true;
    return false;
}

bool IsPartition(uint64_t device, const std::string& sysfsRoot) {
    std::error_code ec;
    return fs::exists(SysBlock(sysfsRoot, device) + "/partition", ec);
}

bool HasEntries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    return !ec && it != fs::directory_iterator();
}

// Another device (device mapper, md, bcache ...) holds the disk or one of its partitions.
std::string HeldBy(uint64_t disk, const std::string& sysfsRoot) {
    std::error_code ec;
    const fs::path base = fs::canonical(SysBlock(sysfsRoot, disk), ec);
    if (ec) return {};
    if (HasEntries(base / "holders")) return base.filename().string();
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (fs::exists(it->path() / "partition", e2) && HasEntries(it->path() / "holders"))
            return it->path().filename().string();
    }
    return {};
}

// Whether the image file is what a loop device under `device` reads.
bool BacksDevice(const CloneEndpoint& file, uint64_t device, const DeviceView& devices) {
    const std::vector<FileId> files = LoopFilesUnder(device, devices);
    return std::find(files.begin(), files.end(), FileId{file.dev, file.ino}) != files.end();
}

// An end as the destination-on-source rule compares it.
Placement ClonePlacement(const CloneEndpoint& end) {
    if (end.isBlockDevice) return Placement{end.rdev, std::nullopt};
    return Placement{end.dev, FileId{end.dev, end.ino}};
}

CloneCheck Refuse(CloneCheck::Verdict verdict, std::string detail = {}) {
    CloneCheck c;
    c.verdict = verdict;
    c.message = CloneCheckText(verdict);
    c.detail = std::move(detail);
    return c;
}

// The destination opened for writing.
class DeviceWriter final : public CloneWriter {
public:
    explicit DeviceWriter(std::unique_ptr<DeviceHandle> handle) : m_handle(std::move(handle)) {}
    IoResult Write(uint64_t offset, const void* data, size_t length) override {
        return WriteAt(*m_handle, offset, data, length);
    }
    int Sync() override { return ::fsync(m_handle->Fd()) == 0 ? 0 : errno; }
    int StartWriteback(uint64_t offset, uint64_t length) override {
        return Writeback(offset, length, SYNC_FILE_RANGE_WRITE);
    }
    int WaitWriteback(uint64_t offset, uint64_t length) override {
        return Writeback(offset, length,
                         SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    int RereadPartitions() override {
        if (!m_handle->isBlockDevice) return -1;
        return ::ioctl(m_handle->Fd(), BLKRRPART) == 0 ? 0 : errno;
    }

private:
    int Writeback(uint64_t offset, uint64_t length, unsigned flags) {
        if (!m_writeback) return 0;
        if (::sync_file_range(m_handle->Fd(), static_cast<off64_t>(offset), static_cast<off64_t>(length), flags) == 0)
            return 0;
        const int error = errno;
        // A file or device that does not take it is written by the final sync alone.
        if (error == EINVAL || error == ESPIPE || error == ENOSYS || error == EOPNOTSUPP) {
            m_writeback = false;
            return 0;
        }
        return error;
    }

    std::unique_ptr<DeviceHandle> m_handle;
    bool m_writeback = true;
};

// Resolves disk n to its device or image file: a disk route starts at byte 0.
// For the destination and the page's check of a pair; the source is what the
// request's opener gives.
bool DiskPath(int disk, std::string& path, std::string& error) {
    if (disk < 0 || disk > 0x7F) {
        error = "no such disk";
        return false;
    }
    const DeviceRoute route = ResolveDriveByte(static_cast<uint8_t>(0x80 + disk));
    if (!route.valid || route.path.empty() || route.offset != 0) {
        error = "no such disk";
        return false;
    }
    path = route.path;
    return true;
}

}  // namespace

// ---- the running system ---------------------------------------------------------------

std::vector<MountRecord> ParseMountInfo(std::string_view text) {
    std::vector<MountRecord> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string line(text.substr(pos, end - pos));
        pos = end + 1;
        // id parent maj:min root mountpoint options [optional...] - fstype source superoptions
        std::istringstream in(line);
        std::string id, parent, devText, root, mountPoint;
        if (!(in >> id >> parent >> devText >> root >> mountPoint)) continue;
        MountRecord r;
        if (!ParseDevNumber(devText, r.device)) continue;
        r.mountPoint = Unescape(mountPoint);
        std::string field;
        bool separator = false;
        while (in >> field) {
            if (field == "-") {
                separator = true;
                break;
            }
        }
        std::string fsType, source;
        if (separator && (in >> fsType >> source)) r.source = Unescape(source);
        out.push_back(std::move(r));
    }
    return out;
}

CloneSystemView ReadCloneSystemView() {
    CloneSystemView view;
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    view.mounts = ParseMountInfo(text.str());
    for (MountRecord& m : view.mounts) {
        struct stat st {};
        if (major(m.device) == 0 && m.source.rfind("/dev/", 0) == 0 && ::stat(m.source.c_str(), &st) == 0 &&
            S_ISBLK(st.st_mode))
            m.device = st.st_rdev;
    }
    // Active swap: "Filename Type Size Used Priority", one area a line after the heading.
    std::ifstream swaps("/proc/swaps");
    std::string line;
    std::getline(swaps, line);
    while (std::getline(swaps, line)) {
        std::istringstream fields(line);
        std::string name;
        if (!(fields >> name)) continue;
        name = Unescape(name);
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0) continue;
        MountRecord m;
        m.device = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
        m.source = name;
        m.mountPoint = "[swap]";
        view.mounts.push_back(std::move(m));
    }
    struct stat root {};
    if (::stat("/", &root) == 0) view.rootDevice = root.st_dev;
    return view;
}

// ---- the checks ------------------------------------------------------------------------------

bool DescribeCloneEndpoint(const std::string& path, CloneEndpoint& out, std::string& error) {
    out = CloneEndpoint{};
    out.path = path;
    std::string why;
    std::unique_ptr<DeviceHandle> h = OpenRawDevice(path, DeviceAccess::ReadOnly, &why);
    if (!h) {
        error = why.empty() ? path : why;
        return false;
    }
    out.isBlockDevice = h->isBlockDevice;
    out.rdev = h->rdev;
    out.dev = h->dev;
    out.ino = h->ino;
    out.sizeBytes = h->size;
    out.sectorSize = h->sectorSize == 0 ? 512 : h->sectorSize;
    return true;
}

std::string CloneCheckText(CloneCheck::Verdict verdict) {
    using V = CloneCheck::Verdict;
    switch (verdict) {
    case V::Ok: return {};
    case V::OnSource: return LoadString(IDS_SAME_SOURCE_AND_DESTINATION);
    case V::NotWholeDisk: return LoadString(IDS_CLONE_TARGET_NOT_WHOLE_DISK);
    case V::SystemDisk: return LoadString(IDS_SYSTEM_DISK_AS_DESTINATION);
    case V::Mounted: return LoadString(IDS_CLONE_TARGET_MOUNTED);
    case V::TooSmall: return LoadString(IDS_DESTINATION_TOO_SMALL);
    case V::SectorSizeDiffers: return LoadString(IDS_CLONE_SECTOR_SIZE_DIFFERS);
    case V::CannotOpen: return LoadString(IDS_CLONE_CANNOT_OPEN);
    }
    return {};
}

CloneCheck CheckCloneTarget(const CloneEndpoint& source, const CloneEndpoint& target, const CloneSystemView& view) {
    using V = CloneCheck::Verdict;
    const std::string& sys = view.sysfsRoot;
    DeviceView devices;
    devices.sysfsRoot = sys;
    const bool known = !source.path.empty() && !target.path.empty();
    const std::vector<uint64_t> targetDisks = target.isBlockDevice ? WholeDisksOf(target.rdev, sys)
                                                                   : std::vector<uint64_t>{};

    // 1. The same device: equal devices or files, a partition of the other,
    // an image file lying on the source disk, or the file behind a loop device.
    if (known && WritesReachSource(ClonePlacement(target), ClonePlacement(source), devices))
        return Refuse(V::OnSource, target.path);
    // 2. Only a whole disk or an image file is a destination.
    if (target.isBlockDevice && IsPartition(target.rdev, sys)) return Refuse(V::NotWholeDisk, target.path);
    // 3. The disk of the running system, under whatever stack it lies.
    if (target.isBlockDevice && view.rootDevice != 0 && Overlap(WholeDisksOf(view.rootDevice, sys), targetDisks))
        return Refuse(V::SystemDisk, target.path);
    // 4. Anything on it mounted, used as swap or held; an image file mounted through a loop device.
    for (const MountRecord& m : view.mounts) {
        const bool on = target.isBlockDevice ? Overlap(WholeDisksOf(m.device, sys), targetDisks)
                                             : (!target.path.empty() && BacksDevice(target, m.device, devices));
        if (on) return Refuse(V::Mounted, m.source + " " + m.mountPoint);
    }
    if (target.isBlockDevice) {
        const std::string holder = HeldBy(target.rdev, sys);
        if (!holder.empty()) return Refuse(V::Mounted, holder);
    }
    // 5. Room for every source sector (an equal size is enough).
    if (target.sizeBytes < source.sizeBytes)
        return Refuse(V::TooSmall, std::to_string(target.sizeBytes) + " < " + std::to_string(source.sizeBytes));
    // 6. The partition tables count in logical sectors.
    if (target.sectorSize != source.sectorSize) return Refuse(V::SectorSizeDiffers, target.path);
    return {};
}

CloneCheck CheckCloneDisks(int sourceDisk, int targetDisk, const CloneSystemView& view) {
    if (sourceDisk == targetDisk) return Refuse(CloneCheck::Verdict::OnSource);
    CloneEndpoint source, target;
    std::string path, error;
    for (auto [disk, end] : {std::pair{sourceDisk, &source}, std::pair{targetDisk, &target}}) {
        if (!DiskPath(disk, path, error) || !DescribeCloneEndpoint(path, *end, error)) {
            CloneCheck c = Refuse(CloneCheck::Verdict::CannotOpen, error);
            c.message += error;
            return c;
        }
    }
    return CheckCloneTarget(source, target, view);
}

// ---- the two ends ------------------------------------------------------------------------------

namespace {

// The source, from the request's opener. A source read from a device or file
// is described from it (the checks compare its device, size and logical
// sector size); a source of no device by its own counts. A source that names
// no device and is not there is a disk the drive list does not have.
bool OpenCloneSource(const CloneRequest& request, std::shared_ptr<BlockSource>& source, CloneEndpoint& end,
                     std::string& error) {
    error = "no such disk";
    if (request.sourceDisk < 0 || request.sourceDisk > 0x7F || !request.openSource) return false;
    source = request.openSource(static_cast<uint8_t>(0x80 + request.sourceDisk));
    if (!source) return false;
    const std::string path = source->LocalPath();
    if (path.empty()) {
        if (!source->Present()) return false;
        const uint64_t count = source->SectorCount();
        end.sizeBytes = count > UINT64_MAX / kSector ? 0 : count * kSector;  // no size: refused by the caller
        end.sectorSize = source->SectorSize();
        return true;
    }
    if (!DescribeCloneEndpoint(path, end, error)) return false;
    if (!source->Present()) {
        error = path;
        return false;
    }
    return true;
}

// The destination: disk n of the drive list or the request's path, described
// without opening it for writing. A test's writer stands in for it (its size
// is the request's; its path, when there is one, still takes part in the
// checks).
bool DescribeCloneTarget(const CloneRequest& request, std::string& path, CloneEndpoint& end, std::string& error) {
    path = request.targetPath;
    const bool standIn = request.targetOverride != nullptr;
    if (request.targetDisk >= 0 && !DiskPath(request.targetDisk, path, error) && !standIn) return false;
    if (standIn) {
        end.path = path;
        if (!path.empty() && !DescribeCloneEndpoint(path, end, error)) end.path.clear();
        end.sizeBytes = request.targetOverrideBytes;
        return true;
    }
    if (path.empty()) {
        error = "no destination";
        return false;
    }
    return DescribeCloneEndpoint(path, end, error);
}

// The run ends before anything is written: the source or destination could
// not be opened (why), or the destination was refused (the check).
bool CannotOpen(const CloneRequest& request, ICloneProgress& progress, CloneResult& result, std::string error) {
    result.error = std::move(error);
    Log(request.log, progress, LoadString(IDS_CLONE_CANNOT_OPEN) + result.error);
    return false;
}

bool Refused(const CloneRequest& request, ICloneProgress& progress, CloneResult& result, CloneCheck check) {
    result.outcome = CloneResult::Outcome::Refused;
    result.check = std::move(check);
    const CloneCheck& c = result.check;
    Log(request.log, progress, c.message + (c.detail.empty() ? "" : " (" + c.detail + ")"));
    return false;
}

// What the copy reads and writes, once both ends are open and checked.
struct CloneEnds {
    std::shared_ptr<BlockSource> source;
    CloneEndpoint sourceEnd, targetEnd;
    std::string targetPath;
    std::shared_ptr<CloneWriter> writer;
};

// Opens the source, describes and checks the destination, then opens it for
// writing; false when the run ends here (result says why, the log has its line).
bool OpenCloneEnds(const CloneRequest& request, ICloneProgress& progress, CloneResult& result, CloneEnds& ends) {
    const CloneSystemView view = request.view ? *request.view : ReadCloneSystemView();
    std::string error;
    if (!OpenCloneSource(request, ends.source, ends.sourceEnd, error))
        return CannotOpen(request, progress, result, error);
    // The byte count rules: a 4096-byte-sector device still counts in 512-byte units here.
    result.sectorsTotal = ends.sourceEnd.sizeBytes / kSector;
    if (result.sectorsTotal == 0) return CannotOpen(request, progress, result, "the source disk has no sectors");

    if (!DescribeCloneTarget(request, ends.targetPath, ends.targetEnd, error))
        return CannotOpen(request, progress, result, error);
    CloneCheck check = request.sourceDisk == request.targetDisk
                           ? Refuse(CloneCheck::Verdict::OnSource)
                           : CheckCloneTarget(ends.sourceEnd, ends.targetEnd, view);
    if (!check.ok()) return Refused(request, progress, result, std::move(check));
    result.check = std::move(check);
    if (request.targetOverride) {
        ends.writer = request.targetOverride;
        return true;
    }
    // Exclusive on block devices: a mount made since the check makes this fail.
    std::unique_ptr<DeviceHandle> handle = OpenRawDevice(ends.targetPath, DeviceAccess::ReadWrite, &error);
    if (!handle) return CannotOpen(request, progress, result, error);
    // The device may have changed between the check and the open.
    if (handle->size < ends.sourceEnd.sizeBytes)
        return Refused(request, progress, result, Refuse(CloneCheck::Verdict::TooSmall));
    result.targetIsBlockDevice = handle->isBlockDevice;
    ends.writer = std::make_shared<DeviceWriter>(std::move(handle));
    return true;
}

// ---- the copy ------------------------------------------------------------------------------------

// The copy of an open, checked clone from sector 0 on: the clone's side of
// the block-map walk. Unreadable sectors are written as zeros and named as
// ranges; once the pass is through, they are read once more, range by
// range, and what reads then is written over its zeros. What was written
// goes to the medium while the copy goes on; a failed write ends the run
// there.
class CloneCopy final : public disktools::BlockWalkTool {
public:
    CloneCopy(const CloneRequest& request, ICloneProgress& progress, const std::atomic<int>& abort, CloneResult& result,
              BlockSource& source, CloneWriter& writer, uint8_t* buffer)
        : m_request(request),
          m_progress(progress),
          m_abort(abort),
          m_result(result),
          m_source(source),
          m_writer(writer),
          m_buffer(buffer),
          m_total(result.sectorsTotal),
          m_badLog(LoadString(IDS_SURFACE_UNREADABLE_SECTORS), m_passRanges, m_passBad,
                   [this](const std::string& line) { Log(line); }, &m_passEvery) {}

    void Run() {
        m_block = ImagingSectorsPerCell(m_total);
        m_progress.BlockSize(m_block);
        const disktools::BlockWalkResult walked = WalkBlockMap({&m_source, 0, m_total}, m_buffer, m_abort, {}, *this);
        m_badLog.Finish();
        m_result.badSectors = m_passBad;
        m_result.badRanges = m_passRanges;
        if (walked.end == disktools::BlockWalkResult::End::Ended) {
            WriteFailed(m_failedCell, m_failedSector, m_failedText, m_failedSector);
            return;
        }
        // A stop that came with the last piece still says stopped.
        const bool stopped = walked.end == disktools::BlockWalkResult::End::Stopped || Stopped();
        if (!stopped && !ReadUnreadableAgain()) {
            WriteFailed(m_failedCell, m_failedSector, m_failedText, m_processed);
            return;
        }
        Finish(stopped || Stopped());
    }

    void Cell(size_t cell, BlockCellState state) override { m_progress.Cell(cell, state); }
    void Reading(uint64_t sector, uint64_t /*count*/) override { m_progress.ReadingSector(sector); }
    void Sectors(uint64_t first, uint64_t count, disktools::SectorKind kind) override {
        if (kind == disktools::SectorKind::Bad) m_badLog.Add(first, count);
        else m_badLog.Close();
    }
    // The piece written; false when the write (or the writeback of what was
    // written) failed.
    bool PieceDone(size_t cell, uint64_t sector, const uint8_t* data, uint64_t count) override {
        const auto bytes = static_cast<uint32_t>(count * kSector);
        const IoResult wrote = m_writer.Write(sector * kSector, data, bytes);
        if (!wrote) {
            return Failed(cell, sector,
                          wrote.error != 0 ? ErrorText(wrote.error)
                                           : "short write: " + std::to_string(wrote.bytes) + " of " +
                                                 std::to_string(bytes) + " bytes");
        }
        m_processed = sector + count;
        if (!SendToMedium(cell)) return false;
        m_progress.Processed(m_processed, m_total);
        return true;
    }

private:
    bool Stopped() const { return m_abort.load(std::memory_order_relaxed) != 0; }
    void Log(const std::string& line) { disktools::Log(m_request.log, m_progress, line); }

    size_t CellOf(uint64_t sector) const {
        return static_cast<size_t>(std::min<uint64_t>(sector / m_block, kBlockMapCells - 1));
    }

    // The second try at every unreadable range the pass found, after one
    // pause: each range is read again (in pieces, a failed piece sector by
    // sector), its cells shown as processed meanwhile, and what reads is
    // written over its zeros. A stop leaves the rest as zeros. False when a
    // write failed (Failed says where).
    bool ReadUnreadableAgain() {
        // Every range of the pass, not only those the log named.
        const std::vector<SectorRange>& ranges = m_passEvery;
        if (ranges.empty()) return true;
        uint64_t listed = 0;
        for (const SectorRange& r : ranges) listed += r.count;
        Log(LoadString(IDS_CLONE_READING_AGAIN) + std::to_string(listed) + " sector(s) in " +
            std::to_string(ranges.size()) + " range(s)");
        if (m_request.retryDelayMs != 0 && !Stopped())
            std::this_thread::sleep_for(std::chrono::milliseconds(m_request.retryDelayMs));
        std::vector<SectorRange> readAgain;
        uint64_t readCount = 0;
        disktools::SectorRangeLog againLog(LoadString(IDS_CLONE_READ_ON_SECOND_TRY), readAgain, readCount,
                                           [this](const std::string& line) { Log(line); });
        std::vector<SectorRange> still;
        std::vector<bool> cellStillBad(kBlockMapCells, false);
        const auto stillBad = [&](uint64_t first, uint64_t count) {
            if (!still.empty() && still.back().first + still.back().count == first) still.back().count += count;
            else if (still.size() < disktools::kRangeLimit) still.push_back({first, count});
            for (size_t c = CellOf(first); c <= CellOf(first + count - 1); ++c) cellStillBad[c] = true;
        };
        bool written = true;
        for (size_t i = 0; i < ranges.size(); ++i) {
            const SectorRange& range = ranges[i];
            const size_t firstCell = CellOf(range.first), lastCell = CellOf(range.first + range.count - 1);
            if (!written || Stopped()) {
                stillBad(range.first, range.count);
                continue;
            }
            for (size_t c = firstCell; c <= lastCell; ++c) m_progress.Cell(c, BlockCellState::Processing);
            written = ReadRangeAgain(range, againLog, stillBad);
            // A cell the next range also touches is shown once that one is read.
            const bool nextInLast = i + 1 < ranges.size() && CellOf(ranges[i + 1].first) == lastCell;
            for (size_t c = firstCell; c <= lastCell; ++c)
                if (c != lastCell || !nextInLast)
                    m_progress.Cell(c, cellStillBad[c] ? BlockCellState::Bad : BlockCellState::Done);
        }
        againLog.Finish();
        m_result.badRanges = std::move(still);
        m_result.badSectors = m_passBad - readCount;
        return written;
    }

    // One range of the second try; false when a write failed. A stop
    // leaves the rest of the range as it is (zeros).
    template <class StillBad>
    bool ReadRangeAgain(const SectorRange& range, disktools::SectorRangeLog& againLog, const StillBad& stillBad) {
        const uint64_t end = range.first + range.count;
        for (uint64_t at = range.first; at < end;) {
            if (Stopped()) {
                againLog.Close();
                stillBad(at, end - at);
                break;
            }
            const uint64_t n = std::min(end - at, kPieceSectors);
            m_progress.ReadingSector(at);
            if (m_source.Read(at, m_buffer, static_cast<uint32_t>(n * kSector))) {
                if (!WriteAgain(at, n)) return false;
                againLog.Add(at, n);
                at += n;
                continue;
            }
            againLog.Close();
            if (n == 1) {
                stillBad(at++, 1);
                continue;
            }
            for (const uint64_t pieceEnd = at + n; at < pieceEnd; ++at) {
                if (Stopped()) break;
                if (m_source.Read(at, m_buffer, static_cast<uint32_t>(kSector))) {
                    if (!WriteAgain(at, 1)) return false;
                    againLog.Add(at, 1);
                } else {
                    againLog.Close();
                    stillBad(at, 1);
                }
            }
        }
        againLog.Close();
        return true;
    }

    // Sectors of the second try over their zeros, straight to the medium.
    bool WriteAgain(uint64_t sector, uint64_t count) {
        const auto bytes = static_cast<uint32_t>(count * kSector);
        const IoResult wrote = m_writer.Write(sector * kSector, m_buffer, bytes);
        if (!wrote)
            return Failed(CellOf(sector), sector,
                          wrote.error != 0 ? ErrorText(wrote.error)
                                           : "short write: " + std::to_string(wrote.bytes) + " of " +
                                                 std::to_string(bytes) + " bytes");
        return true;
    }
    std::string HowFar(uint64_t done) const {
        return LoadString(IDS_CLONE_SECTORS_COPIED) + std::to_string(done) + " / " + std::to_string(m_total) + " (" +
               Megabytes(done) + ")";
    }

    // Keeps where and why a write failed for the end of the walk; false.
    bool Failed(size_t cell, uint64_t sector, std::string error) {
        m_failedCell = cell;
        m_failedSector = sector;
        m_failedText = std::move(error);
        return false;
    }

    // Writeback starts on whole pieces only: a cell's end need not fall on a
    // page boundary, and a page sent to the medium before the next write
    // fills it would be written twice. No more than the window waits.
    bool SendToMedium(size_t cell) {
        if (const uint64_t ready = m_processed / kPieceSectors * kPieceSectors; ready > m_sent) {
            if (const int error = m_writer.StartWriteback(m_sent * kSector, (ready - m_sent) * kSector))
                return Failed(cell, m_sent, ErrorText(error));
            m_sent = ready;
        }
        while (m_sent - m_onMedium > kWritebackWindowSectors) {
            if (const int error = m_writer.WaitWriteback(m_onMedium * kSector, kPieceBytes))
                return Failed(cell, m_onMedium, ErrorText(error));
            m_onMedium += kPieceSectors;
        }
        return true;
    }

    // A write, or the writeback of what was written, failed at sector while
    // the copy was at cell: the sectors before `done` are copied (before
    // sector, or all of them when the second try failed), the clone ends
    // there.
    void WriteFailed(size_t cell, uint64_t sector, std::string error, uint64_t done) {
        m_result.outcome = CloneResult::Outcome::WriteFailed;
        m_result.failedSector = sector;
        m_result.sectorsDone = done;
        m_result.error = std::move(error);
        const auto failedCell = static_cast<size_t>(sector / m_block);
        m_progress.Cell(failedCell, BlockCellState::Bad);
        if (cell != failedCell) m_progress.Cell(cell, BlockCellState::Pending);  // the copy ended before it
        Log(LoadString(IDS_CLONE_WRITE_FAILED) + std::to_string(sector) + " (" + m_result.error + ")");
        Log(HowFar(done));
        LogBadSectors();
        m_writer.Sync();
        FinishWrites();
        Log(LoadString(IDS_ABORTED_ON) + " " + ClockText());
    }

    // The copy ended (stopped: before the last sector): what was written is
    // synced, then the outcome and its lines.
    void Finish(bool stopped) {
        m_result.sectorsDone = m_processed;
        if (const int syncError = m_writer.Sync(); syncError != 0) {
            m_result.outcome = CloneResult::Outcome::WriteFailed;
            m_result.failedSector = m_processed;
            m_result.error = ErrorText(syncError);
            Log(LoadString(IDS_CLONE_WRITE_FAILED) + std::to_string(m_processed) + " (" + m_result.error + ")");
            Log(LoadString(IDS_ABORTED_ON) + " " + ClockText());
            return;
        }
        LogBadSectors();
        FinishWrites();
        if (stopped) {
            m_result.outcome = CloneResult::Outcome::Stopped;
            Log(LoadString(IDS_CLONING_STOPPED_AT) + " " + ClockText());
            Log(HowFar(m_processed));
        } else {
            m_result.outcome = CloneResult::Outcome::Completed;
            Log(LoadString(IDS_CLONING_COMPLETED_AT) + " " + ClockText() + " ");
        }
    }

    // Whatever was written reaches the medium, and the kernel sees the new table.
    void FinishWrites() {
        if (m_processed == 0) return;
        if (m_result.targetIsBlockDevice || m_request.targetOverride)
            m_result.rereadError = m_writer.RereadPartitions();
        if (m_result.rereadError > 0)
            Log(LoadString(IDS_CLONE_REREAD_FAILED) + " (" + ErrorText(m_result.rereadError) + ")");
        if (m_result.targetIsBlockDevice) Log(LoadString(IDS_CLONE_SHARED_IDENTIFIERS));
    }

    void LogBadSectors() {
        if (m_result.badSectors != 0)
            Log(LoadString(IDS_CLONE_UNREADABLE_SECTORS) + std::to_string(m_result.badSectors));
    }

    const CloneRequest& m_request;
    ICloneProgress& m_progress;
    const std::atomic<int>& m_abort;
    CloneResult& m_result;
    BlockSource& m_source;
    CloneWriter& m_writer;
    uint8_t* m_buffer;  // one piece
    const uint64_t m_total;
    uint64_t m_block = 0;      // sectors per cell
    uint64_t m_processed = 0;  // copied from sector 0 on
    uint64_t m_sent = 0;       // sectors whose writeback has been started
    uint64_t m_onMedium = 0;   // sectors whose writeback has been waited for
    // The unreadable sectors of the pass: every one counted, the first
    // ranges named (and kept for the result), every range kept for the
    // second try.
    std::vector<SectorRange> m_passRanges;
    std::vector<SectorRange> m_passEvery;
    uint64_t m_passBad = 0;
    disktools::SectorRangeLog m_badLog;
    // A failed write: the cell the copy was at, the first sector it did not copy, the error.
    size_t m_failedCell = 0;
    uint64_t m_failedSector = 0;
    std::string m_failedText;
};

}  // namespace

CloneResult CloneDisk(const CloneRequest& request, ICloneProgress& progress, const std::atomic<int>& abort) {
    CloneResult result;
    CloneEnds ends;
    if (!OpenCloneEnds(request, progress, result, ends)) return result;
    PieceBuffer buffer = AllocPiece();
    if (!buffer) {
        result.error = ErrorText(ENOMEM);
        return result;
    }
    std::memset(buffer.get(), 0, kPieceBytes);

    const std::string sourceText = !request.sourceText.empty() ? request.sourceText : ends.sourceEnd.path;
    const std::string targetText = !request.targetText.empty() ? request.targetText : ends.targetPath;
    const std::string started = LoadString(IDS_CLONING_STARTED_AT);
    Log(request.log, progress, started.substr(0, 28), true);
    Log(request.log, progress, started + " " + ClockText());
    Log(request.log, progress,
        LoadString(IDS_SOURCE_DISK) + sourceText + " " + LoadString(IDS_DESTINATION_DISK) + targetText);

    CloneCopy(request, progress, abort, result, *ends.source, *ends.writer, buffer.get()).Run();
    return result;
}

}  // namespace morvane
