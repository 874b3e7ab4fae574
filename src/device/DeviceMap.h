#pragma once
// The machine's disks and volumes, plus image files attached as disks
// through the environment variable MORVANE_ATTACH_IMAGES (colon-separated
// paths). Disk n has drive byte 0x80 + n (real disks first, then attached
// images); volumes get slots 0..0x7F in order, the slot being their drive
// byte. This layer stays neutral: the drive list of the program is built on
// top of it elsewhere.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/FileId.h"
#include "formats/PartitionTable.h"

namespace morvane {

struct DeviceHandle;

inline constexpr uint8_t kFirstDiskByte = 0x80;
inline constexpr unsigned kMaxVolumeSlots = 0x80;  // slots 0..0x7F
inline constexpr const char* kAttachImagesEnv = "MORVANE_ATTACH_IMAGES";

struct DiskEntry {
    uint8_t driveByte = 0;    // 0x80 + n
    std::string devicePath;   // "/dev/sda", "/dev/loop3" or the image file
    std::string name;         // kernel name ("sda") or image file name
    bool isImage = false;     // an attached image file
    bool isLoop = false;      // a loop block device (with a backing file)
    std::string backingFile;  // loop devices: their backing file
    FileId backingId;         // loop devices: that file as the device tells it (zero: not told)
    bool removable = false;
    uint64_t sizeBytes = 0;
    uint32_t sectorSize = 512;  // logical sector size
    std::string model, serial, firmware;
    std::string tableType;      // "dos", "gpt" or "" (none / unreadable)
    uint64_t backupGptLba = 0;  // the GPT was read from its backup there (the primary is unusable)
    uint64_t rdev = 0;          // st_rdev of the block device, 0 for images
    uint64_t dev = 0, ino = 0;  // images: st_dev/st_ino of the file
};

struct VolumeEntry {
    uint8_t slot = 0;            // 0..0x7F, its drive byte
    uint8_t parentDiskByte = 0;  // drive byte of the disk holding it
    std::string devicePath;      // "/dev/sda1", or the image file for images
    uint64_t offset = 0;         // byte offset of the volume inside devicePath
    uint64_t startOnDisk = 0;    // byte offset of the volume on its parent disk
    uint64_t sizeBytes = 0;
    uint32_t sectorSize = 512;
    bool removable = false;
    bool isImage = false;
    int partitionNumber = 0;    // 1-based as the kernel numbers them; 0 = whole disk
    bool isLogical = false;     // inside an MBR extended partition
    uint8_t partitionType = 0;  // MBR type byte (0 for GPT / no table)
    std::string gptTypeGuid;    // GPT type GUID in its usual text form, upper case
    std::string partUuid;       // GPT unique partition GUID
    std::string fsType;         // as libblkid names it: "vfat", "ntfs", "exfat", ...
    std::string fsVersion;      // e.g. "FAT12", "FAT16", "FAT32" when libblkid gives it
    std::string label;
    std::string uuid;
    std::string mountPoint;     // "" when not mounted
    bool hasSpaceInfo = false;  // statvfs succeeded on mountPoint
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    uint64_t rdev = 0;  // st_rdev of a partition device, 0 for images
};

struct DeviceMap {
    std::vector<DiskEntry> disks;
    std::vector<VolumeEntry> volumes;

    const DiskEntry* FindDisk(uint8_t driveByte) const;
    const VolumeEntry* FindVolume(uint8_t slot) const;
    const DiskEntry* FindDiskByPath(const std::string& path) const;
    const VolumeEntry* FindVolumeByPath(const std::string& devicePath, uint64_t offset = 0) const;
    std::vector<const VolumeEntry*> VolumesOfDisk(uint8_t driveByte) const;
    bool IsVolumePresent(uint8_t slot) const { return FindVolume(slot) != nullptr; }
};

// Which of the machine's disks a map takes, asked before a disk is opened:
// of the entry, name, devicePath, rdev, isLoop and backingFile are known
// then. None: every disk. Attached images are always taken.
using MachineDiskFilter = std::function<bool(const DiskEntry& disk)>;

// The filter of the run: what BuildDeviceMap() and the device watcher take.
// The program takes every disk; a test run takes only the loop devices over
// its own files, so that another process's disks (attached, detached or held
// open meanwhile) are never listed, opened or chosen by it.
void SetMachineDiskFilter(MachineDiskFilter filter);
MachineDiskFilter CurrentMachineDiskFilter();

struct DeviceMapOptions {
    std::vector<std::string> images;  // attached image files, in order
    bool includeRealDisks = true;
    MachineDiskFilter takeDisk;      // none: every disk of the machine
    std::string sysfsRoot = "/sys";  // tests point this at a fake tree
    std::string devRoot = "/dev";
    std::string mountInfoPath = "/proc/self/mountinfo";
    bool probeFileSystems = true;  // run libblkid on each volume
};

// The image list from MORVANE_ATTACH_IMAGES (empty entries skipped).
std::vector<std::string> AttachedImagesFromEnv();

DeviceMap BuildDeviceMap();  // real disks (under the run's filter) + env images
DeviceMap BuildDeviceMap(const DeviceMapOptions& options);

// The whole disks a device lives on, through sysfs (tests pass a fake
// tree): the device itself always, a partition's disk, and the devices under
// a device-mapper or md device (its slaves, recursively, to a bounded depth).
// A device sysfs does not know is its own disk.
std::vector<uint64_t> WholeDisksOf(uint64_t device, const std::string& sysfsRoot = "/sys");

// libblkid's view of the file system at [offset, offset+size) of path.
struct FsProbe {
    std::string type, version, label, uuid;
    bool found = false;
};
FsProbe ProbeFileSystem(const std::string& path, uint64_t offset = 0, uint64_t size = 0);

}  // namespace morvane
