#pragma once
// The one entry through which engines, tools and builders read 512-byte
// sectors, plus the device queries beneath the drive list.
//
// Drive bytes: 0x80 + n is disk n of the device map (a real disk or an
// attached image file); 0..0x7F is the volume in that slot. RAID and remote
// drive bytes are read through their own block sources.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "formats/FatBootSector.h"
#include "platform/RawDevice.h"

namespace morvane {

struct DeviceMap;
struct DiskEntry;

inline constexpr uint32_t kSectorSize = 512;

// ---- Sector access ----------------------------------------------------------

// Reads (write == false) or writes byteCount bytes at sector x 512 of the
// device named by driveByte (the application's m_nSourceKind is sourceKind).
// Only local drive bytes are routed here: under SOURCE_RAID and SOURCE_REMOTE
// every transfer fails, and the first one writes a line through the device
// log (their sectors come from the program's RAID and remote block sources,
// app/EngineHost.h: SourceOpenerFor). Non-zero on success. A
// transfer that moves fewer bytes than asked is a failure. Writes happen only
// through a caller's handle opened for writing; without a handle a write
// fails. With a handle, the device is not reopened.
int ReadWriteSectors(int sourceKind, bool write, uint32_t byteCount, uint8_t driveByte, uint64_t sector, void* buffer,
                     DeviceHandle* handle = nullptr);

// Local branches (also usable directly). driveByte < 0x80: volume slot.
int ReadWriteVolumeSectors(bool write, uint32_t byteCount, uint8_t driveByte, uint64_t sector, void* buffer);
int ReadWriteHandleSectors(bool write, uint32_t byteCount, uint8_t driveByte, DeviceHandle& handle, uint64_t sector,
                           void* buffer);
int ReadWritePhysicalSectors(bool write, uint32_t byteCount, uint8_t driveByte, uint64_t sector, void* buffer,
                             DeviceHandle* handle = nullptr);
int ReadWriteDeviceSectors(bool write, uint32_t byteCount, uint8_t driveByte, uint64_t sector, void* buffer);

// A fresh read-only handle on the device of driveByte (the disk, its image
// file, or the volume's device); null when there is no such device or it
// cannot be opened. For a volume that lies inside an image file the handle is
// on the image file; ReadWriteSectors adds the volume's offset itself.
std::unique_ptr<DeviceHandle> OpenDevice(uint8_t driveByte);
// A read-write handle for a write target: exclusive on block devices. Null
// on failure; error receives the reason.
std::unique_ptr<DeviceHandle> OpenDeviceForWriting(uint8_t driveByte, std::string* error = nullptr);

// ---- The layer's log ---------------------------------------------------------
// Where the layer's own log lines go (the application installs its log).
using DeviceLogFn = std::function<void(std::string_view text)>;
void SetDeviceLog(DeviceLogFn fn);

// ---- The device map the layer routes by -------------------------------------
// A snapshot of the machine's disks and volumes (plus attached images). Built
// on first use; RefreshDeviceMap rebuilds it (the drive-list builder does) and
// drops cached descriptors.
std::shared_ptr<const DeviceMap> CurrentDeviceMap();
void RefreshDeviceMap();
void SetDeviceMap(DeviceMap map);  // tests and the builder

// Reads that bring no handle of their own share one read-only descriptor per
// device, opened on the first read and read only while the device there is
// the one the map listed (a loop device detached and attached again over
// another file is not). A descriptor not used for `idle` is let go here (the
// device watcher calls this on each poll): a device is held while it is read,
// so that one detached meanwhile (losetup -d marks a busy loop device to clear
// once its last user lets go) goes at once. Readers still holding one keep it
// until they are done.
void ReleaseIdleDevices(std::chrono::milliseconds idle);
size_t SharedDeviceCount();  // descriptors held now
// The shared descriptor of a disk of a map: its path while it is the device
// the map listed; null when it cannot be opened or is another device now.
std::shared_ptr<DeviceHandle> SharedDiskHandle(const DiskEntry& disk);

// Where a drive byte's sectors live: file or device path, byte offset of
// sector 0, and size in bytes (0 = unknown, no bound).
struct DeviceRoute {
    std::string path;
    uint64_t offset = 0;
    uint64_t size = 0;
    bool valid = false;
};
DeviceRoute ResolveDriveByte(uint8_t driveByte);

// ---- Disk queries -------------------------------------------------------------
// Presence tables for disk numbers 0..127.
struct DiskPresence {
    std::array<uint8_t, 128> fixed{};
    std::array<uint8_t, 128> removable{};
    uint8_t fixedCount = 0;
    uint8_t removableCount = 0;
};
// Fills the module's presence tables and both counts from the device map;
// 1 when at least one fixed disk exists.
int ScanPhysicalDisks(uint8_t& fixedCount, uint8_t& removableCount);
int ScanPhysicalDisks(DiskPresence& out);
bool FixedDiskPresent(unsigned diskNumber);

// Disk size in 512-byte sectors; sets 0 and returns 0 when the device cannot
// be opened or queried.
int GetDiskSectorCount(uint8_t driveByte, uint64_t& sectorCount);

// ---- FAT boot sector -----------------------------------------------------------
// FatBootInfo and ClassifyFatBootSector: formats/FatBootSector.h.

// ---- Image files -----------------------------------------------------------------
// Reads the 512 bytes at sector x 512 of an image file. 1 only when all 512
// bytes were read (a short read at the end of the file is a failure).
int ReadImageFileSector(uint64_t sector, void* buffer512, const std::string& path);

}  // namespace morvane
