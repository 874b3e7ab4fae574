/*
 * Serves reads in 512-byte sectors from memory, a drive, an image file or a listed disk behind one
 * BlockSource interface. Read is all or nothing in its result, while ReadPartial takes a byte
 * offset and returns how many bytes came before the end, or -1 on failure. The handle-backed
 * sources share ReadHandlePartial and HandleNextData, passing the byte where their sector 0 lies.
 * A drive source opens its handle in the constructor, an image file on first use, and a listed
 * disk asks for the shared handle again on each call.
 */
#include "device/BlockSource.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "device/DeviceMap.h"
#include "device/SectorIO.h"
#include "device/SourceKinds.h"

namespace morvane {

bool MemoryBlockSource::Read(uint64_t sector, void* buffer, uint32_t byteCount) {
    const std::span<const uint8_t> bytes = Bytes();
    if (buffer == nullptr || byteCount == 0) return false;
    // Checked before multiplying, so sector * 512 cannot overflow and offset cannot pass the end,
    // which keeps the subtraction below from wrapping. With 1300 bytes, sector 2 starts at 1024
    // and leaves 276, so a 512-byte read is refused; ReadPartial would return those 276.
    if (sector > bytes.size() / 512) return false;
    const uint64_t offset = sector * 512;
    if (byteCount > bytes.size() - offset) return false;
    std::memcpy(buffer, bytes.data() + offset, byteCount);
    return true;
}

DriveBlockSource::DriveBlockSource(int sourceKind, uint8_t driveByte)
    : m_sourceKind(sourceKind), m_driveByte(driveByte) {
    // Other source kinds keep a null handle: Read still passes their kind on to ReadWriteSectors,
    // but ReadPartial returns -1.
    if (sourceKind != SOURCE_LOCAL) return;
    m_handle = OpenDevice(driveByte);
    const DeviceRoute route = ResolveDriveByte(driveByte);
    if (!route.valid) return;
    // Set before the handle is tested, so a valid route states its size even when the open failed.
    m_sectorCount = route.size / kSectorSize;
    m_localPath = route.path;
    if (!m_handle) return;
    // The handle is route.path itself: a volume's sectors start at its offset.
    m_handleBase = route.offset;
    // Bytes of the handle from the route's offset on, or 0 when the offset lies beyond its end. A
    // 4 MiB route at offset 1 MiB in a 3 MiB handle is cut to 2 MiB; a route size of 0 takes all
    // that follows the offset.
    const uint64_t after = m_handle->size > route.offset ? m_handle->size - route.offset : 0;
    m_handleBytes = route.size != 0 ? std::min(route.size, after) : after;
}

bool DriveBlockSource::Read(uint64_t sector, void* buffer, uint32_t byteCount) {
    return ReadWriteSectors(m_sourceKind, false, byteCount, m_driveByte, sector, buffer, m_handle.get()) != 0;
}

namespace {

uint32_t StatedSectorSizeOf(const DeviceHandle* handle) {
    return handle != nullptr && handle->isBlockDevice ? handle->sectorSize : 0;
}

}  // namespace

uint32_t DriveBlockSource::StatedSectorSize() const { return StatedSectorSizeOf(m_handle.get()); }

// Calls OpenDevice anew instead of testing m_handle, so the answer does not rest on whether the
// constructor's open succeeded.
bool DriveBlockSource::Present() const { return OpenDevice(m_driveByte) != nullptr; }

std::shared_ptr<BlockSource> MakeDriveSource(int sourceKind, uint8_t driveByte) {
    return std::make_shared<DriveBlockSource>(sourceKind, driveByte);
}

// ---------------------------------------------------------------- image files

const DeviceHandle* ImageFileBlockSource::OpenHandle() const {
    // Once the handle is published, callers skip the mutex; the acquire load pairs with the
    // release store below, so they see a fully built handle. A failed open stores null, so the
    // next call tries again.
    if (const DeviceHandle* open = m_open.load(std::memory_order_acquire)) return open;
    std::lock_guard lock(m_mutex);
    if (!m_handle && !m_path.empty()) {
        m_handle = OpenRawDevice(m_path, DeviceAccess::ReadOnly);
        m_open.store(m_handle.get(), std::memory_order_release);
    }
    return m_handle.get();
}

bool ImageFileBlockSource::Read(uint64_t sector, void* buffer, uint32_t byteCount) {
    const DeviceHandle* handle = OpenHandle();
    if (handle == nullptr || sector > UINT64_MAX / 512) {
        std::memset(buffer, 0, byteCount);
        return false;
    }
    const IoResult r = ReadAt(*handle, sector * 512, buffer, byteCount);
    if (r.complete) return true;
    // The bytes that did arrive are kept and the rest zeroed: if 1536 of 4096 came, the last 2560
    // become zero and the result is still false.
    std::memset(static_cast<uint8_t*>(buffer) + r.bytes, 0, byteCount - r.bytes);
    return false;
}

bool ImageFileBlockSource::Present() const {
    std::error_code error;  // a path that cannot be looked at is not there
    return std::filesystem::exists(m_path, error);
}

std::shared_ptr<BlockSource> MakeImageFileSource(const std::string& path) {
    return std::make_shared<ImageFileBlockSource>(path);
}

// ---------------------------------------------------------------- partial reads and holes

namespace {

// Up to byteCount bytes at byteOffset of the bytes [base, base + size) of an
// open handle: how many came before their end, or -1 on a read error.
int64_t ReadHandlePartial(const DeviceHandle& handle, uint64_t base, uint64_t size, uint64_t byteOffset, void* buffer,
                          size_t byteCount) {
    if (byteOffset >= size) return 0;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(byteCount, size - byteOffset));
    if (base > UINT64_MAX - byteOffset) return -1;
    const IoResult r = ReadAt(handle, base + byteOffset, buffer, len);
    if (r.complete) return static_cast<int64_t>(len);
    // A short read counts as success only at the end of the device; after any other failure the
    // bytes already read are not reported.
    if (r.endOfDevice) return static_cast<int64_t>(r.bytes);
    return -1;
}

// The first sector in [sector, end) of the file behind handle (sector 0 at
// byte base) that is not a hole; sector when the handle cannot tell.
uint64_t HandleNextData(const DeviceHandle* handle, uint64_t base, uint64_t sector, uint64_t end) {
    if (handle == nullptr || handle->isBlockDevice || sector >= end) return sector;
    // Keeps base + sector * 512 within the signed range of off_t; beyond it the sector is returned
    // as if it held data, so nothing is skipped.
    if (base > static_cast<uint64_t>(INT64_MAX) || sector > (static_cast<uint64_t>(INT64_MAX) - base) / 512)
        return sector;
    const off_t data = ::lseek(handle->Fd(), static_cast<off_t>(base + sector * 512), SEEK_DATA);
    if (data < 0) return errno == ENXIO ? end : sector;  // ENXIO: nothing but hole up to the end of the file
    // Rounds down, so data starting inside a sector yields that sector. With base 1048576 and data
    // at 1056900, 8324 / 512 gives sector 16. The clamp holds the result to end when the data lies
    // further on.
    const uint64_t at = (static_cast<uint64_t>(data) - base) / 512;
    return std::clamp(at, sector, end);
}

}  // namespace

int64_t BlockSource::ReadPartial(uint64_t byteOffset, void* buffer, size_t byteCount) {
    if (byteCount == 0) return 0;
    uint64_t len = byteCount;
    const uint64_t sectors = SectorCount();
    // A count of 0 means the size is unknown: the length is not trimmed, and running past the end
    // depends on Read failing. With 10 sectors, 512 bytes asked at offset 5000 become 120.
    if (sectors != 0) {
        if (sectors > UINT64_MAX / 512) return -1;
        const uint64_t size = sectors * 512;
        if (byteOffset >= size) return 0;
        len = std::min(len, size - byteOffset);
    }
    const uint64_t first = byteOffset / 512;
    const uint64_t head = byteOffset % 512;
    // The margin covers up to 511 bytes of head plus 511 of rounding, so the padded size below
    // still fits the uint32_t that Read takes.
    if (len > UINT32_MAX - 1023) return -1;  // one Read carries at most 4 GiB
    if (head == 0 && len % 512 == 0)
        return Read(first, buffer, static_cast<uint32_t>(len)) ? static_cast<int64_t>(len) : -1;
    // Around a partial sector: the whole sectors, then the bytes wanted.
    std::vector<uint8_t> sectorsRead((head + len + 511) / 512 * 512);
    if (!Read(first, sectorsRead.data(), static_cast<uint32_t>(sectorsRead.size()))) return -1;
    std::memcpy(buffer, sectorsRead.data() + head, static_cast<size_t>(len));
    return static_cast<int64_t>(len);
}

int64_t MemoryBlockSource::ReadPartial(uint64_t byteOffset, void* buffer, size_t byteCount) {
    const std::span<const uint8_t> bytes = Bytes();
    if (byteCount == 0 || byteOffset >= bytes.size()) return 0;  // an empty read may come with no buffer
    const size_t n = static_cast<size_t>(std::min<uint64_t>(byteCount, bytes.size() - byteOffset));
    std::memcpy(buffer, bytes.data() + byteOffset, n);
    return static_cast<int64_t>(n);
}

int64_t DriveBlockSource::ReadPartial(uint64_t byteOffset, void* buffer, size_t byteCount) {
    if (!m_handle) return -1;
    return ReadHandlePartial(*m_handle, m_handleBase, m_handleBytes, byteOffset, buffer, byteCount);
}

uint64_t DriveBlockSource::NextData(uint64_t sector, uint64_t end) const {
    return HandleNextData(m_handle.get(), m_handleBase, sector, end);
}

uint64_t ImageFileBlockSource::SectorCount() const {
    const DeviceHandle* handle = OpenHandle();
    // Drops a trailing partial sector: a 1300-byte image counts 2 sectors, though ReadPartial
    // works from the byte size and reaches the last 276 bytes.
    return handle != nullptr ? handle->size / 512 : 0;
}

uint32_t ImageFileBlockSource::StatedSectorSize() const { return StatedSectorSizeOf(OpenHandle()); }

int64_t ImageFileBlockSource::ReadPartial(uint64_t byteOffset, void* buffer, size_t byteCount) {
    const DeviceHandle* handle = OpenHandle();
    if (handle == nullptr) return -1;
    return ReadHandlePartial(*handle, 0, handle->size, byteOffset, buffer, byteCount);
}

uint64_t ImageFileBlockSource::NextData(uint64_t sector, uint64_t end) const {
    return HandleNextData(OpenHandle(), 0, sector, end);
}

// ---------------------------------------------------------------- a listed disk

ListedDiskSource::ListedDiskSource(const DiskEntry& disk)
    : m_disk(std::make_shared<const DiskEntry>(disk)), m_path(disk.devicePath) {
    const std::shared_ptr<DeviceHandle> h = Handle();
    if (!h) return;
    m_readable = true;
    // The smaller of the listed and the opened size, fixed here; later reads are bounded by it
    // even though they fetch the handle again.
    m_bytes = disk.sizeBytes != 0 ? std::min(disk.sizeBytes, h->size) : h->size;
    m_statedSectorSize = StatedSectorSizeOf(h.get());
}

std::shared_ptr<DeviceHandle> ListedDiskSource::Handle() const { return SharedDiskHandle(*m_disk); }

bool ListedDiskSource::Read(uint64_t sector, void* buffer, uint32_t byteCount) {
    if (buffer == nullptr || byteCount == 0 || sector > m_bytes / 512) return false;
    const uint64_t offset = sector * 512;
    if (byteCount > m_bytes - offset) return false;
    // The local shared_ptr keeps the handle alive until ReadAt returns.
    const std::shared_ptr<DeviceHandle> h = Handle();
    return h && ReadAt(*h, offset, buffer, byteCount).complete;
}

bool ListedDiskSource::Present() const { return Handle() != nullptr; }

int64_t ListedDiskSource::ReadPartial(uint64_t byteOffset, void* buffer, size_t byteCount) {
    const std::shared_ptr<DeviceHandle> h = Handle();
    if (!h) return -1;
    return ReadHandlePartial(*h, 0, m_bytes, byteOffset, buffer, byteCount);
}

uint64_t ListedDiskSource::NextData(uint64_t sector, uint64_t end) const {
    // The temporary shared_ptr lives to the end of the full expression, so the raw pointer stays
    // valid throughout the call.
    return HandleNextData(Handle().get(), 0, sector, end);
}

}  // namespace morvane
