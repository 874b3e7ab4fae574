/*
 * Opens disks and image files and moves bytes at explicit offsets, independent of the descriptor's
 * file position. OpenRawDevice fills a DeviceHandle from fstat and QueryDeviceGeometry, and the
 * handle's UniqueFd closes the descriptor with it. ReadAt and WriteAt check the handle, then leave
 * the looping to ReadFullAt and WriteFullAt, which report progress and the reason for stopping in
 * an IoResult. DeviceCache shares open handles among callers under its own mutex.
 */
#include "platform/RawDevice.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // other gives up its descriptor before the old one here is closed, so each descriptor has a
    // single owner throughout.
    if (this != &other) Reset(other.Release());
    return *this;
}

int UniqueFd::Release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void UniqueFd::Reset(int fd) {
    // The held descriptor is closed first, so fd must not be that same descriptor.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

bool QueryDeviceGeometry(int fd, uint64_t& sizeBytes, uint32_t& sectorSize, bool& isBlockDevice) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    isBlockDevice = S_ISBLK(st.st_mode);
    if (isBlockDevice) {
        uint64_t bytes = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return false;
        int logical = 0;
        // Only the sector size has a fallback: without a usable answer 512 is assumed, whereas a
        // failed size query above fails the whole call.
        if (::ioctl(fd, BLKSSZGET, &logical) != 0 || logical <= 0) logical = 512;
        sizeBytes = bytes;
        sectorSize = static_cast<uint32_t>(logical);
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        // Character devices and the like have no meaningful size here.
        sizeBytes = 0;
        sectorSize = 512;
        return true;
    }
    sizeBytes = static_cast<uint64_t>(st.st_size);
    sectorSize = 512;
    return true;
}

std::unique_ptr<DeviceHandle> OpenRawDevice(const std::string& path, DeviceAccess access, std::string* error,
                                            int* errnoOut) {
    // Takes the errno value as an argument, so calls made while the message is built or the handle
    // is destroyed cannot change the reported reason.
    auto fail = [&](int err, const char* what) -> std::unique_ptr<DeviceHandle> {
        if (error) *error = path + ": " + (what ? std::string(what) + ": " : std::string()) + std::strerror(err);
        if (errnoOut) *errnoOut = err;
        return nullptr;
    };
    if (path.empty()) return fail(ENOENT, nullptr);

    int flags = O_CLOEXEC;
    if (access == DeviceAccess::ReadWrite) {
        // O_EXCL on a block device refuses it while it is mounted or held
        // open exclusively by someone else; we learn whether it is one first.
        struct stat st {};
        bool block = ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
        flags |= O_RDWR;
        // Without O_CREAT, O_EXCL has a defined meaning only for block devices, so other files are
        // opened without it.
        if (block) flags |= O_EXCL;
    } else {
        flags |= O_RDONLY;
    }

    int raw;
    do {
        raw = ::open(path.c_str(), flags);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return fail(errno, nullptr);

    auto handle = std::make_unique<DeviceHandle>();
    handle->fd.Reset(raw);
    handle->path = path;
    handle->readOnly = access == DeviceAccess::ReadOnly;

    struct stat st {};
    if (::fstat(raw, &st) != 0) return fail(errno, "fstat");
    // A read-only open of a directory succeeds on Linux, so it has to be turned down here. The
    // handle already owns raw and closes it on this return.
    if (S_ISDIR(st.st_mode)) return fail(EISDIR, nullptr);
    handle->dev = st.st_dev;
    handle->ino = st.st_ino;
    if (S_ISBLK(st.st_mode)) handle->rdev = st.st_rdev;
    if (!QueryDeviceGeometry(raw, handle->size, handle->sectorSize, handle->isBlockDevice))
        return fail(errno ? errno : EIO, "size");
    if (errnoOut) *errnoOut = 0;
    return handle;
}

IoResult ReadFullAt(int fd, uint64_t offset, void* buffer, size_t length) {
    IoResult r;
    auto* p = static_cast<uint8_t*>(buffer);
    while (r.bytes < length) {
        // off_t is signed: a position above INT64_MAX would turn negative in the cast below. A
        // length of 0 never gets here and counts as complete.
        if (offset + r.bytes > static_cast<uint64_t>(INT64_MAX)) {
            r.error = EINVAL;
            return r;
        }
        // Each round asks for what is still lacking: if 4096 bytes are wanted and 1000 arrive, the
        // next call reads 3096 at offset + 1000.
        ssize_t n = ::pread(fd, p + r.bytes, length - r.bytes, static_cast<off_t>(offset + r.bytes));
        if (n < 0) {
            if (errno == EINTR) continue;
            r.error = errno;
            return r;
        }
        if (n == 0) {  // end of the device before the range ended
            r.endOfDevice = true;
            return r;
        }
        r.bytes += static_cast<size_t>(n);
    }
    r.complete = true;
    return r;
}

IoResult WriteFullAt(int fd, uint64_t offset, const void* buffer, size_t length) {
    IoResult r;
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (r.bytes < length) {
        if (offset + r.bytes > static_cast<uint64_t>(INT64_MAX)) {
            r.error = EINVAL;
            return r;
        }
        ssize_t n = ::pwrite(fd, p + r.bytes, length - r.bytes, static_cast<off_t>(offset + r.bytes));
        if (n < 0) {
            if (errno == EINTR) continue;
            r.error = errno;
            return r;
        }
        if (n == 0) {  // no room (end of a block device)
            r.endOfDevice = true;
            // Unlike a read that meets the end, a write that finds no room also carries an error
            // code.
            r.error = ENOSPC;
            return r;
        }
        r.bytes += static_cast<size_t>(n);
    }
    r.complete = true;
    return r;
}

IoResult ReadAt(const DeviceHandle& handle, uint64_t offset, void* buffer, size_t length) {
    if (!handle.fd.Valid()) {
        IoResult r;
        r.error = EBADF;
        return r;
    }
    return ReadFullAt(handle.Fd(), offset, buffer, length);
}

IoResult ReadAt(const DeviceHandle& handle, uint64_t offset, std::span<uint8_t> buffer) {
    return ReadAt(handle, offset, buffer.data(), buffer.size());
}

IoResult WriteAt(const DeviceHandle& handle, uint64_t offset, const void* buffer, size_t length) {
    IoResult r;
    if (!handle.fd.Valid()) {
        r.error = EBADF;
        return r;
    }
    if (handle.readOnly) {  // sources are never written
        // The code pwrite itself gives for a descriptor not open for writing, here without making
        // the call.
        r.error = EBADF;
        return r;
    }
    return WriteFullAt(handle.Fd(), offset, buffer, length);
}

IoResult WriteAt(const DeviceHandle& handle, uint64_t offset, std::span<const uint8_t> buffer) {
    return WriteAt(handle, offset, buffer.data(), buffer.size());
}

std::shared_ptr<DeviceHandle> DeviceCache::Get(const std::string& path, DeviceAccess access, std::string* error) {
    // Held across the open as well, so two threads asking for the same key cannot both open the
    // device.
    std::lock_guard lock(m_mutex);
    // The path counts as spelled: two names of one device get a handle each.
    auto key = std::make_pair(path, static_cast<int>(access));
    auto it = m_handles.find(key);
    if (it != m_handles.end()) return it->second;
    std::unique_ptr<DeviceHandle> h = OpenRawDevice(path, access, error);
    // Failures are not stored, so the next Get tries the open again.
    if (!h) return nullptr;
    std::shared_ptr<DeviceHandle> shared(std::move(h));
    m_handles.emplace(key, shared);
    return shared;
}

void DeviceCache::Drop(const std::string& path) {
    std::lock_guard lock(m_mutex);
    // A later Get opens path anew, even while others still hold the old handle.
    m_handles.erase({path, static_cast<int>(DeviceAccess::ReadOnly)});
    m_handles.erase({path, static_cast<int>(DeviceAccess::ReadWrite)});
}

size_t DeviceCache::Count() const {
    std::lock_guard lock(m_mutex);
    return m_handles.size();
}

DeviceCache& DeviceCache::Global() {
    // Built at the first call; C++ makes that initialization thread-safe.
    static DeviceCache cache;
    return cache;
}

}  // namespace morvane
