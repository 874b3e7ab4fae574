#include "device/SectorIO.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/FileId.h"
#include "device/SourceKinds.h"

namespace morvane {

static_assert(FAT_KIND_FAT12 == fatboot::kKindFat12 && FAT_KIND_FAT16 == fatboot::kKindFat16 &&
              FAT_KIND_FAT32 == fatboot::kKindFat32);

namespace {

// ---- the routing snapshot ------------------------------------------------------

// What a route's device was when the map listed it. A descriptor opened on
// its path later is read only while it is still that device: a loop device
// detached and attached again by another process keeps its name and number
// but reads another file.
struct RouteIdentity {
    uint64_t rdev = 0;  // a block device's number
    FileId loopFile;    // the file behind a loop device (or its partition)
    FileId file;        // an image file
    bool operator==(const RouteIdentity&) const = default;
};

bool HandleIs(const DeviceHandle& h, const RouteIdentity& id) {
    if (id.file != FileId{}) return !h.isBlockDevice && h.dev == id.file.dev && h.ino == id.file.ino;
    if (id.rdev == 0) return true;  // a route told by its path alone
    if (!h.isBlockDevice || h.rdev != id.rdev) return false;
    return id.loopFile == FileId{} || LoopFileOf(h.Fd()) == id.loopFile;
}

RouteIdentity IdentityOf(const DiskEntry& disk) {
    RouteIdentity id;
    if (disk.isImage) id.file = FileId{disk.dev, disk.ino};
    else id.rdev = disk.rdev;
    id.loopFile = disk.backingId;
    return id;
}

struct RouteTable {
    std::shared_ptr<const DeviceMap> map;
    std::array<DeviceRoute, 256> routes{};
    std::array<RouteIdentity, 256> identities{};
};

std::mutex g_routeMutex;
std::unique_ptr<RouteTable> g_routes;  // guarded by g_routeMutex

std::unique_ptr<RouteTable> MakeRouteTable(std::shared_ptr<const DeviceMap> map) {
    auto table = std::make_unique<RouteTable>();
    table->map = std::move(map);
    for (const DiskEntry& disk : table->map->disks) {
        DeviceRoute& r = table->routes[disk.driveByte];
        r.path = disk.devicePath;
        r.offset = 0;
        r.size = disk.sizeBytes;
        r.valid = disk.driveByte >= DRIVE_BYTE_FIRST_DISK && !disk.devicePath.empty();
        table->identities[disk.driveByte] = IdentityOf(disk);
    }
    for (const VolumeEntry& vol : table->map->volumes) {
        if (vol.slot >= kMaxVolumeSlots) continue;
        DeviceRoute& r = table->routes[vol.slot];
        r.path = vol.devicePath;
        r.offset = vol.offset;
        r.size = vol.sizeBytes;
        r.valid = !vol.devicePath.empty();
        // A volume read through its disk's path is that disk; a partition
        // device is its own device over its disk's file.
        RouteIdentity& id = table->identities[vol.slot];
        if (const DiskEntry* disk = table->map->FindDisk(vol.parentDiskByte)) {
            id = IdentityOf(*disk);
            if (vol.devicePath != disk->devicePath) {
                id.file = FileId{};
                id.rdev = vol.rdev;
            }
        } else {
            id.rdev = vol.rdev;
        }
    }
    return table;
}

// Caller holds g_routeMutex.
RouteTable& RoutesLocked() {
    if (!g_routes) g_routes = MakeRouteTable(std::make_shared<const DeviceMap>(BuildDeviceMap()));
    return *g_routes;
}

// ---- shared descriptors -----------------------------------------------------------
// Descriptors opened for calls that bring no handle of their own. Reopening a
// block device per sector would cost a syscall pair and, on the last close,
// its page cache; keeping them for the program's life would keep a detached
// device attached (the kernel clears a loop device only once its last user
// lets go). So each stays while it is used and goes once idle.

struct SharedDescriptor {
    std::shared_ptr<DeviceHandle> handle;
    RouteIdentity identity;  // what it was checked to be
    std::chrono::steady_clock::time_point lastUse;
};

std::mutex g_sharedMutex;
std::map<std::string, SharedDescriptor> g_shared;  // by path; guarded by g_sharedMutex

// The shared read-only descriptor of path while it is the device id names;
// null when it cannot be opened or is another device now.
std::shared_ptr<DeviceHandle> SharedDescriptorOf(const std::string& path, const RouteIdentity& id) {
    std::lock_guard lock(g_sharedMutex);
    const auto now = std::chrono::steady_clock::now();
    auto it = g_shared.find(path);
    if (it != g_shared.end()) {
        if (it->second.identity == id || HandleIs(*it->second.handle, id)) {
            it->second.identity = id;
            it->second.lastUse = now;
            return it->second.handle;
        }
        g_shared.erase(it);  // another device than the one asked for: the path is opened again
    }
    std::shared_ptr<DeviceHandle> h = OpenRawDevice(path, DeviceAccess::ReadOnly);
    if (!h || !HandleIs(*h, id)) return nullptr;
    g_shared[path] = SharedDescriptor{h, id, now};
    return h;
}

// The route of a drive byte, and the identity the map gave its device.
DeviceRoute RouteOf(uint8_t driveByte, RouteIdentity& id) {
    std::lock_guard lock(g_routeMutex);
    RouteTable& table = RoutesLocked();
    id = table.identities[driveByte];
    return table.routes[driveByte];
}

// The route of a drive byte and, when wanted, a shared read-only descriptor.
DeviceRoute LookupRoute(uint8_t driveByte, std::shared_ptr<DeviceHandle>* cached) {
    RouteIdentity id;
    const DeviceRoute route = RouteOf(driveByte, id);
    if (cached && route.valid) *cached = SharedDescriptorOf(route.path, id);
    return route;
}

// Byte offset of sector on a route, or false when the transfer would run past
// the route's end or the arithmetic would wrap.
bool RangeOnRoute(const DeviceRoute& route, uint64_t sector, uint32_t byteCount, uint64_t& offset) {
    if (sector > (UINT64_MAX - route.offset) / kSectorSize) return false;
    const uint64_t rel = sector * kSectorSize;
    if (route.size != 0 && (rel > route.size || byteCount > route.size - rel)) return false;
    offset = route.offset + rel;
    return true;
}

int Transfer(bool write, DeviceHandle& handle, uint64_t offset, uint32_t byteCount, void* buffer) {
    if (!handle.fd.Valid() || buffer == nullptr) return 0;
    if (write) {
        if (handle.readOnly) return 0;
        return WriteAt(handle, offset, buffer, byteCount).complete ? 1 : 0;
    }
    return ReadAt(handle, offset, buffer, byteCount).complete ? 1 : 0;
}

// The hooks and the log callback; copied out under the lock, called outside it.
std::mutex g_logMutex;
DeviceLogFn g_deviceLog;  // guarded by g_logMutex
std::atomic<bool> g_raidMissingLogged{false};
std::atomic<bool> g_remoteMissingLogged{false};

std::mutex g_presenceMutex;
DiskPresence g_presence;  // guarded by g_presenceMutex

}  // namespace

// ---- the device map ------------------------------------------------------------------

std::shared_ptr<const DeviceMap> CurrentDeviceMap() {
    std::lock_guard lock(g_routeMutex);
    return RoutesLocked().map;
}

void SetDeviceMap(DeviceMap map) {
    auto table = MakeRouteTable(std::make_shared<const DeviceMap>(std::move(map)));
    {
        std::lock_guard lock(g_routeMutex);
        g_routes = std::move(table);
    }
    // The old descriptors close when their last holder lets go: a replaced
    // device is opened again.
    std::lock_guard lock(g_sharedMutex);
    g_shared.clear();
}

void ReleaseIdleDevices(std::chrono::milliseconds idle) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(g_sharedMutex);
    std::erase_if(g_shared, [&](const auto& entry) { return now - entry.second.lastUse >= idle; });
}

std::shared_ptr<DeviceHandle> SharedDiskHandle(const DiskEntry& disk) {
    if (disk.devicePath.empty()) return nullptr;
    return SharedDescriptorOf(disk.devicePath, IdentityOf(disk));
}

size_t SharedDeviceCount() {
    std::lock_guard lock(g_sharedMutex);
    return g_shared.size();
}

void RefreshDeviceMap() { SetDeviceMap(BuildDeviceMap()); }

DeviceRoute ResolveDriveByte(uint8_t driveByte) { return LookupRoute(driveByte, nullptr); }

// ---- the layer's log -------------------------------------------------------------------

void SetDeviceLog(DeviceLogFn fn) {
    std::lock_guard lock(g_logMutex);
    g_deviceLog = std::move(fn);
}

namespace {

void DeviceLog(std::string_view text) {
    DeviceLogFn log;
    {
        std::lock_guard lock(g_logMutex);
        log = g_deviceLog;
    }
    if (log) log(text);
}

}  // namespace

// ---- local branches ---------------------------------------------------------------------

int ReadWriteHandleSectors(bool write, uint32_t byteCount, uint8_t driveByte, DeviceHandle& handle, uint64_t sector,
                           void* buffer) {
    DeviceRoute route = LookupRoute(driveByte, nullptr);
    DeviceRoute onHandle;
    // A handle from OpenDevice on a volume inside an image is the image file:
    // the volume's offset and bound apply. Any other handle is addressed from
    // its own start.
    if (route.valid && route.path == handle.path) {
        onHandle = route;
    } else {
        onHandle.size = handle.size;
    }
    uint64_t offset = 0;
    if (!RangeOnRoute(onHandle, sector, byteCount, offset)) return 0;
    return Transfer(write, handle, offset, byteCount, buffer);
}

int ReadWriteVolumeSectors(bool write, uint32_t byteCount, uint8_t driveByte, uint64_t sector, void* buffer) {
    if (write) return 0;  // the layer's own descriptors are read-only
    std::shared_ptr<DeviceHandle> h;
    DeviceRoute route = LookupRoute(driveByte, &h);
    if (!route.valid || !h) return 0;
    uint64_t offset = 0;
    if (!RangeOnRoute(route, sector, byteCount, offset)) return 0;
    return Transfer(false, *h, offset, byteCount, buffer);
}

int ReadWriteDeviceSectors(bool write, uint32_t byteCount, uint8_t driveByte, uint64_t sector, void* buffer) {
    if (driveByte < DRIVE_BYTE_FIRST_DISK) return 0;
    return ReadWriteVolumeSectors(write, byteCount, driveByte, sector, buffer);
}

int ReadWritePhysicalSectors(bool write, uint32_t byteCount, uint8_t driveByte, uint64_t sector, void* buffer,
                             DeviceHandle* handle) {
    if (handle) return ReadWriteHandleSectors(write, byteCount, driveByte, *handle, sector, buffer);
    return ReadWriteDeviceSectors(write, byteCount, driveByte, sector, buffer);
}

// ---- the entry -----------------------------------------------------------------------------

int ReadWriteSectors(int sourceKind, bool write, uint32_t byteCount, uint8_t driveByte, uint64_t sector, void* buffer,
                     DeviceHandle* handle) {
    if (buffer == nullptr || byteCount == 0) return 0;
    // The virtual RAID disk and the agent's disks are read through the block
    // sources the program composes for them; their drive bytes are not
    // routed here.
    if (sourceKind == SOURCE_RAID) {
        if (!g_raidMissingLogged.exchange(true)) DeviceLog("RAID read requested but no virtual RAID disk is available");
        return 0;
    }
    if (sourceKind == SOURCE_REMOTE) {
        if (!g_remoteMissingLogged.exchange(true))
            DeviceLog("Remote read requested but no remote agent connection is available");
        return 0;
    }
    if (driveByte >= DRIVE_BYTE_FIRST_DISK)
        return ReadWritePhysicalSectors(write, byteCount, driveByte, sector, buffer, handle);
    if (!handle) return ReadWriteVolumeSectors(write, byteCount, driveByte, sector, buffer);
    return ReadWriteHandleSectors(write, byteCount, driveByte, *handle, sector, buffer);
}

// ---- opening devices --------------------------------------------------------------------------

std::unique_ptr<DeviceHandle> OpenDevice(uint8_t driveByte) {
    RouteIdentity id;
    const DeviceRoute route = RouteOf(driveByte, id);
    if (!route.valid) return nullptr;
    std::unique_ptr<DeviceHandle> h = OpenRawDevice(route.path, DeviceAccess::ReadOnly);
    if (h && !HandleIs(*h, id)) return nullptr;  // another device under the name now
    return h;
}

std::unique_ptr<DeviceHandle> OpenDeviceForWriting(uint8_t driveByte, std::string* error) {
    DeviceRoute route = LookupRoute(driveByte, nullptr);
    if (!route.valid) {
        if (error) *error = "no device for this drive";
        return nullptr;
    }
    return OpenRawDevice(route.path, DeviceAccess::ReadWrite, error);
}

// ---- disk queries ---------------------------------------------------------------------------------

int ScanPhysicalDisks(DiskPresence& out) {
    out = DiskPresence{};
    std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
    for (const DiskEntry& disk : map->disks) {
        if (disk.driveByte < DRIVE_BYTE_FIRST_DISK) continue;
        const unsigned n = disk.driveByte - DRIVE_BYTE_FIRST_DISK;
        if (disk.removable) {
            if (!out.removable[n]) {
                out.removable[n] = 1;
                ++out.removableCount;
            }
        } else {
            if (!out.fixed[n]) {
                out.fixed[n] = 1;
                ++out.fixedCount;
            }
        }
    }
    {
        std::lock_guard lock(g_presenceMutex);
        g_presence = out;
    }
    return out.fixedCount > 0 ? 1 : 0;
}

int ScanPhysicalDisks(uint8_t& fixedCount, uint8_t& removableCount) {
    DiskPresence p;
    int r = ScanPhysicalDisks(p);
    fixedCount = p.fixedCount;
    removableCount = p.removableCount;
    return r;
}

bool FixedDiskPresent(unsigned diskNumber) {
    std::lock_guard lock(g_presenceMutex);
    return diskNumber < 128 && g_presence.fixed[diskNumber] != 0;
}

int GetDiskSectorCount(uint8_t driveByte, uint64_t& sectorCount) {
    sectorCount = 0;
    if (driveByte < DRIVE_BYTE_FIRST_DISK) return 0;
    std::unique_ptr<DeviceHandle> h = OpenDevice(driveByte);
    if (!h) return 0;
    uint64_t size = 0;
    uint32_t logical = 0;
    bool block = false;
    if (!QueryDeviceGeometry(h->Fd(), size, logical, block)) return 0;
    sectorCount = size / kSectorSize;
    return 1;
}

// ---- image files -----------------------------------------------------------------------------------

int ReadImageFileSector(uint64_t sector, void* buffer512, const std::string& path) {
    if (path.empty() || buffer512 == nullptr) return 0;
    if (sector > UINT64_MAX / kSectorSize) return 0;
    std::unique_ptr<DeviceHandle> h = OpenRawDevice(path, DeviceAccess::ReadOnly);
    if (!h) return 0;
    return ReadAt(*h, sector * kSectorSize, buffer512, kSectorSize).complete ? 1 : 0;
}

}  // namespace morvane
