#pragma once
// Raw access to disks, volumes and image files: the one place that opens a
// device. Sources are always opened read-only; read-write only on request
// (clone and image targets), exclusively for block devices.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace morvane {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    explicit operator bool() const { return Valid(); }
    int Release();            // gives up ownership, returns the descriptor
    void Reset(int fd = -1);  // closes the current descriptor, takes fd

private:
    int m_fd = -1;
};

enum class DeviceAccess {
    ReadOnly,   // every source
    ReadWrite,  // clone / image targets only; O_EXCL on block devices
};

// An open disk, partition, loop device or image file.
struct DeviceHandle {
    UniqueFd fd;
    std::string path;
    uint64_t size = 0;          // bytes (BLKGETSIZE64 or st_size)
    uint32_t sectorSize = 512;  // logical sector size (BLKSSZGET; 512 for files)
    bool readOnly = true;
    bool isBlockDevice = false;
    uint64_t rdev = 0;  // st_rdev of a block device, 0 for files
    uint64_t dev = 0;   // st_dev (the file system holding a file)
    uint64_t ino = 0;

    int Fd() const { return fd.Get(); }
};

// Opens path. On failure returns null and, when error is given, a text
// "<path>: <reason>"; errnoOut receives the errno value.
std::unique_ptr<DeviceHandle> OpenRawDevice(const std::string& path, DeviceAccess access = DeviceAccess::ReadOnly,
                                            std::string* error = nullptr, int* errnoOut = nullptr);

// Result of a positioned transfer. A transfer is complete only when every
// byte moved; a short read at the end of the device is a failure
// (endOfDevice set, error 0).
struct IoResult {
    size_t bytes = 0;  // bytes actually transferred
    int error = 0;     // errno of the failing call, 0 if none
    bool endOfDevice = false;
    bool complete = false;
    explicit operator bool() const { return complete; }
};

// Full positioned read/write: loops over EINTR and partial transfers.
IoResult ReadAt(const DeviceHandle& handle, uint64_t offset, std::span<uint8_t> buffer);
IoResult ReadAt(const DeviceHandle& handle, uint64_t offset, void* buffer, size_t length);
IoResult WriteAt(const DeviceHandle& handle, uint64_t offset, std::span<const uint8_t> buffer);
IoResult WriteAt(const DeviceHandle& handle, uint64_t offset, const void* buffer, size_t length);
// The same on a bare descriptor.
IoResult ReadFullAt(int fd, uint64_t offset, void* buffer, size_t length);
IoResult WriteFullAt(int fd, uint64_t offset, const void* buffer, size_t length);

// Size in bytes and logical sector size of an open descriptor (block device
// or file). False when fstat/ioctl fails.
bool QueryDeviceGeometry(int fd, uint64_t& sizeBytes, uint32_t& sectorSize, bool& isBlockDevice);

// Keeps one open handle per (path, access) so that code which opens a device
// for each call pays for it once. Thread-safe; handles are shared and stay
// valid while any holder keeps them.
class DeviceCache {
public:
    std::shared_ptr<DeviceHandle> Get(const std::string& path, DeviceAccess access = DeviceAccess::ReadOnly,
                                      std::string* error = nullptr);
    void Drop(const std::string& path);  // forget both access modes of path
    size_t Count() const;

    static DeviceCache& Global();

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, int>, std::shared_ptr<DeviceHandle>> m_handles;
};

}  // namespace morvane
