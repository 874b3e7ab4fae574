#include "device/DeviceMap.h"

#include <algorithm>
#include <blkid.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "device/VolumeKind.h"
#include "platform/RawDevice.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

std::string Trim(std::string s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A sysfs attribute's text, empty when it cannot be read. A device that goes
// away while the list is made (a loop device detached, a disk pulled)
// answers its attributes' reads with an error such as ENODEV: that device
// has no text then, and the list goes on.
std::string ReadSysText(const fs::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    constexpr size_t kMaxAttributeBytes = 64 * 1024;  // sysfs attributes are one page
    std::string text;
    char buf[4096];
    while (text.size() < kMaxAttributeBytes) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return Trim(text);
}

uint64_t ReadSysNumber(const fs::path& file, uint64_t def = 0) {
    std::string s = ReadSysText(file);
    if (s.empty()) return def;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    return end == s.c_str() ? def : v;
}

uint64_t ReadSysDev(const fs::path& file) {
    std::string s = ReadSysText(file);
    unsigned maj = 0, min = 0;
    if (std::sscanf(s.c_str(), "%u:%u", &maj, &min) != 2) return 0;
    return makedev(maj, min);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Natural order: sda < sdb < sdaa, nvme0n1 < nvme1n1 < nvme10n1.
bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t i2 = i, j2 = j;
            while (i2 < a.size() && std::isdigit(static_cast<unsigned char>(a[i2]))) ++i2;
            while (j2 < b.size() && std::isdigit(static_cast<unsigned char>(b[j2]))) ++j2;
            std::string na = a.substr(i, i2 - i), nb = b.substr(j, j2 - j);
            na.erase(0, std::min(na.find_first_not_of('0'), na.size() - 1));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size() - 1));
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = i2;
            j = j2;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

struct MountInfo {
    uint64_t dev;
    std::string mountPoint;
};

std::string UnescapeMountField(const std::string& s) {
    // mountinfo writes blanks, tabs, newlines and backslashes as \ooo.
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

std::vector<MountInfo> ReadMountInfo(const std::string& path) {
    std::vector<MountInfo> mounts;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, majmin, root, mountPoint;
        if (!(ls >> id >> parent >> majmin >> root >> mountPoint)) continue;
        unsigned maj = 0, min = 0;
        if (std::sscanf(majmin.c_str(), "%u:%u", &maj, &min) != 2) continue;
        mounts.push_back({makedev(maj, min), UnescapeMountField(mountPoint)});
    }
    return mounts;
}

void FillMount(VolumeEntry& v, const std::vector<MountInfo>& mounts) {
    if (v.rdev == 0) return;  // image volumes are not mounted under our name
    for (const MountInfo& m : mounts) {
        if (m.dev != v.rdev) continue;
        v.mountPoint = m.mountPoint;
        struct statvfs sv {};
        if (::statvfs(m.mountPoint.c_str(), &sv) == 0) {
            v.hasSpaceInfo = true;
            v.freeBytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
            v.totalBytes = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
        }
        return;
    }
}

void FillProbe(VolumeEntry& v, const DeviceMapOptions& opt) {
    if (!opt.probeFileSystems) return;
    FsProbe p = ProbeFileSystem(v.devicePath, v.offset, v.sizeBytes);
    if (!p.found) return;
    v.fsType = p.type;
    v.fsVersion = p.version;
    v.label = p.label;
    v.uuid = p.uuid;
}

void ApplyTableEntry(VolumeEntry& v, const PartitionTableEntry& e) {
    v.partitionNumber = e.number;
    v.isLogical = e.isLogical;
    v.partitionType = e.mbrType;
    v.gptTypeGuid = e.gptTypeGuid;
    v.partUuid = e.gptPartGuid;
}

// Whether the program's rule for a volume's kind finds one over the whole
// disk (device/VolumeKind.h).
bool HoldsWholeDiskVolume(const DeviceHandle& h, uint64_t sizeBytes) {
    const VolumeKind kind = VolumeKindAt(
        [&h](uint64_t sector, std::span<uint8_t> into) {
            return sector <= UINT64_MAX / 512 && static_cast<bool>(ReadAt(h, sector * 512, into.data(), into.size()));
        },
        0, sizeBytes / 512);
    return kind.fsCode != FS_CODE_RAW;
}

// Volumes found by reading the table of an open disk or image ourselves;
// the volume device is the disk itself, at the partition's offset.
bool AddTableVolumes(DeviceMap& map, const DiskEntry& disk, const DeviceHandle& h, const DeviceMapOptions& opt) {
    PartitionTable t = ReadPartitionTable(h, disk.sectorSize);
    bool any = false;
    for (const PartitionTableEntry& e : t.entries) {
        if (e.isExtended) continue;
        if (map.volumes.size() >= kMaxVolumeSlots) break;
        VolumeEntry v;
        v.parentDiskByte = disk.driveByte;
        v.devicePath = disk.devicePath;
        v.offset = e.startBytes;
        v.startOnDisk = e.startBytes;
        v.sizeBytes = e.sizeBytes;
        v.sectorSize = disk.sectorSize;
        v.removable = disk.removable;
        v.isImage = disk.isImage;
        ApplyTableEntry(v, e);
        FillProbe(v, opt);
        v.slot = static_cast<uint8_t>(map.volumes.size());
        map.volumes.push_back(std::move(v));
        any = true;
    }
    return any;
}

// A disk with no table that holds a file system directly (a bare image, a
// "superfloppy" stick) is one volume over the whole disk: where libblkid
// names its file system, and where the program's own rule finds a volume
// there (which reads the backup boot sectors, and only the sectors it
// needs, where libblkid gives up on a wiped or unreadable first sector or
// damaged $MFT records).
void AddWholeDiskVolume(DeviceMap& map, const DiskEntry& disk, const DeviceHandle* h, const DeviceMapOptions& opt,
                        const std::vector<MountInfo>& mounts) {
    if (map.volumes.size() >= kMaxVolumeSlots) return;
    VolumeEntry v;
    v.parentDiskByte = disk.driveByte;
    v.devicePath = disk.devicePath;
    v.sizeBytes = disk.sizeBytes;
    v.sectorSize = disk.sectorSize;
    v.removable = disk.removable;
    v.isImage = disk.isImage;
    v.rdev = disk.rdev;
    FillProbe(v, opt);
    if (v.fsType.empty() && !(h && HoldsWholeDiskVolume(*h, disk.sizeBytes))) return;
    FillMount(v, mounts);
    v.slot = static_cast<uint8_t>(map.volumes.size());
    map.volumes.push_back(std::move(v));
}

void AddRealDisks(DeviceMap& map, const DeviceMapOptions& opt, const std::vector<MountInfo>& mounts) {
    fs::path blockDir = fs::path(opt.sysfsRoot) / "block";
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(blockDir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end(), NaturalLess);

    for (const std::string& name : names) {
        // RAM disks, device-mapper nodes (their members are listed) and
        // optical drives (their own readers) are not disks here.
        if (StartsWith(name, "ram") || StartsWith(name, "zram") || StartsWith(name, "dm-") || StartsWith(name, "sr") ||
            StartsWith(name, "fd"))
            continue;
        fs::path dir = blockDir / name;
        DiskEntry disk;
        disk.name = name;
        disk.devicePath = (fs::path(opt.devRoot) / name).string();
        if (StartsWith(name, "loop")) {
            disk.backingFile = ReadSysText(dir / "loop" / "backing_file");
            if (disk.backingFile.empty()) continue;  // an unused loop device
            disk.isLoop = true;
        }
        disk.rdev = ReadSysDev(dir / "dev");
        if (opt.takeDisk && !opt.takeDisk(disk)) continue;
        uint64_t sectors = ReadSysNumber(dir / "size");
        if (sectors == 0) continue;      // empty card reader and the like
        disk.sizeBytes = sectors * 512;  // sysfs counts 512-byte units always
        disk.sectorSize = static_cast<uint32_t>(ReadSysNumber(dir / "queue" / "logical_block_size", 512));
        disk.removable = ReadSysNumber(dir / "removable") != 0;
        disk.model = ReadSysText(dir / "device" / "model");
        disk.serial = ReadSysText(dir / "device" / "serial");
        if (disk.serial.empty()) disk.serial = ReadSysText(dir / "serial");
        disk.firmware = ReadSysText(dir / "device" / "rev");
        if (disk.firmware.empty()) disk.firmware = ReadSysText(dir / "device" / "firmware_rev");
        if (map.disks.size() >= 0x7F) break;  // 0x80..0xFE; 0xFF is the RAID disk
        disk.driveByte = static_cast<uint8_t>(kFirstDiskByte + map.disks.size());

        // Partition rows of the kernel, ordered by number.
        struct Part {
            int number;
            std::string name;
        };
        std::vector<Part> parts;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            std::string pname = entry.path().filename().string();
            if (!StartsWith(pname, name.c_str())) continue;
            if (!fs::exists(entry.path() / "partition", ec)) continue;
            parts.push_back({static_cast<int>(ReadSysNumber(entry.path() / "partition")), pname});
        }
        std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.number < b.number; });

        std::unique_ptr<DeviceHandle> handle = OpenRawDevice(disk.devicePath);
        if (disk.isLoop) {
            // A loop device another process detaches and attaches again
            // meanwhile may read another file than the one named above: it is
            // listed once it holds still (its change is seen again).
            if (handle) {
                if (const std::optional<FileId> file = LoopFileOf(handle->Fd())) disk.backingId = *file;
            }
            if (ReadSysText(dir / "loop" / "backing_file") != disk.backingFile) continue;
        }
        // The device states its sector size (BLKSSZGET); sysfs says the same
        // when the device cannot be opened.
        if (handle && handle->isBlockDevice) disk.sectorSize = handle->sectorSize;
        if (disk.sectorSize < 512 || disk.sectorSize > 65536) disk.sectorSize = 512;
        PartitionTable table;
        if (handle) table = ReadPartitionTable(*handle, disk.sectorSize);
        disk.tableType = table.type;
        disk.backupGptLba = table.backupGptLba;
        map.disks.push_back(disk);

        if (!parts.empty()) {
            for (const Part& part : parts) {
                if (map.volumes.size() >= kMaxVolumeSlots) break;
                fs::path pdir = dir / part.name;
                VolumeEntry v;
                v.parentDiskByte = disk.driveByte;
                v.devicePath = (fs::path(opt.devRoot) / part.name).string();
                v.startOnDisk = ReadSysNumber(pdir / "start") * 512;
                v.sizeBytes = ReadSysNumber(pdir / "size") * 512;
                v.sectorSize = disk.sectorSize;
                v.removable = disk.removable;
                v.partitionNumber = part.number;
                v.rdev = ReadSysDev(pdir / "dev");
                bool container = false;
                for (const auto& e : table.entries) {
                    if (e.number != part.number) continue;
                    ApplyTableEntry(v, e);
                    container = e.isExtended;
                }
                // The kernel lists an extended container as a partition of
                // one or two sectors; it holds no file system.
                if (container || v.sizeBytes <= 1024) continue;
                FillProbe(v, opt);
                FillMount(v, mounts);
                v.slot = static_cast<uint8_t>(map.volumes.size());
                map.volumes.push_back(std::move(v));
            }
        } else if (handle && !table.entries.empty()) {
            AddTableVolumes(map, disk, *handle, opt);
        } else {
            AddWholeDiskVolume(map, disk, handle.get(), opt, mounts);
        }
    }
}

void AddImage(DeviceMap& map, const std::string& path, const DeviceMapOptions& opt,
              const std::vector<MountInfo>& mounts) {
    std::unique_ptr<DeviceHandle> h = OpenRawDevice(path);
    if (!h || h->isBlockDevice || h->size == 0) return;
    if (map.disks.size() >= 0x7F) return;
    DiskEntry disk;
    disk.driveByte = static_cast<uint8_t>(kFirstDiskByte + map.disks.size());
    disk.devicePath = path;
    disk.name = fs::path(path).filename().string();
    disk.isImage = true;
    disk.sizeBytes = h->size;
    // An image file carries no sector size: what it holds shows it.
    disk.sectorSize = FindSectorSize(*h);
    disk.dev = h->dev;
    disk.ino = h->ino;
    PartitionTable table = ReadPartitionTable(*h, disk.sectorSize);
    disk.tableType = table.type;
    disk.backupGptLba = table.backupGptLba;
    map.disks.push_back(disk);
    if (!AddTableVolumes(map, disk, *h, opt)) AddWholeDiskVolume(map, disk, h.get(), opt, mounts);
}

}  // namespace

FsProbe ProbeFileSystem(const std::string& path, uint64_t offset, uint64_t size) {
    FsProbe out;
    std::unique_ptr<DeviceHandle> h = OpenRawDevice(path);
    if (!h) return out;
    if (offset >= h->size) return out;
    if (size == 0 || size > h->size - offset) size = h->size - offset;
    blkid_probe pr = blkid_new_probe();
    if (!pr) return out;
    if (blkid_probe_set_device(pr, h->Fd(), static_cast<blkid_loff_t>(offset), static_cast<blkid_loff_t>(size)) == 0) {
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(
            pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_VERSION);
        blkid_probe_enable_partitions(pr, 0);
        if (blkid_do_safeprobe(pr) == 0) {
            auto get = [&](const char* name) {
                const char* data = nullptr;
                size_t len = 0;
                if (blkid_probe_lookup_value(pr, name, &data, &len) == 0 && data) return std::string(data);
                return std::string();
            };
            out.type = get("TYPE");
            out.version = get("VERSION");
            out.label = get("LABEL");
            out.uuid = get("UUID");
            out.found = !out.type.empty();
        }
    }
    blkid_free_probe(pr);
    return out;
}

const DiskEntry* DeviceMap::FindDisk(uint8_t driveByte) const {
    for (const DiskEntry& d : disks)
        if (d.driveByte == driveByte) return &d;
    return nullptr;
}

const VolumeEntry* DeviceMap::FindVolume(uint8_t slot) const {
    for (const VolumeEntry& v : volumes)
        if (v.slot == slot) return &v;
    return nullptr;
}

const DiskEntry* DeviceMap::FindDiskByPath(const std::string& path) const {
    for (const DiskEntry& d : disks)
        if (d.devicePath == path) return &d;
    return nullptr;
}

const VolumeEntry* DeviceMap::FindVolumeByPath(const std::string& devicePath, uint64_t offset) const {
    for (const VolumeEntry& v : volumes)
        if (v.devicePath == devicePath && v.offset == offset) return &v;
    return nullptr;
}

std::vector<const VolumeEntry*> DeviceMap::VolumesOfDisk(uint8_t driveByte) const {
    std::vector<const VolumeEntry*> out;
    for (const VolumeEntry& v : volumes)
        if (v.parentDiskByte == driveByte) out.push_back(&v);
    return out;
}

std::vector<std::string> AttachedImagesFromEnv() {
    std::vector<std::string> out;
    const char* env = std::getenv(kAttachImagesEnv);
    if (!env) return out;
    std::string s = env;
    size_t start = 0;
    while (start <= s.size()) {
        size_t colon = s.find(':', start);
        if (colon == std::string::npos) colon = s.size();
        if (colon > start) out.push_back(s.substr(start, colon - start));
        start = colon + 1;
    }
    return out;
}

namespace {
std::mutex g_filterMutex;
MachineDiskFilter g_filter;  // guarded by g_filterMutex
}  // namespace

void SetMachineDiskFilter(MachineDiskFilter filter) {
    std::lock_guard lock(g_filterMutex);
    g_filter = std::move(filter);
}

MachineDiskFilter CurrentMachineDiskFilter() {
    std::lock_guard lock(g_filterMutex);
    return g_filter;
}

DeviceMap BuildDeviceMap() {
    DeviceMapOptions opt;
    opt.images = AttachedImagesFromEnv();
    opt.takeDisk = CurrentMachineDiskFilter();
    return BuildDeviceMap(opt);
}

DeviceMap BuildDeviceMap(const DeviceMapOptions& opt) {
    DeviceMap map;
    std::vector<MountInfo> mounts = ReadMountInfo(opt.mountInfoPath);
    if (opt.includeRealDisks) AddRealDisks(map, opt, mounts);
    for (const std::string& image : opt.images) AddImage(map, image, opt, mounts);
    return map;
}

namespace {

constexpr int kStackDepth = 8;            // device stacks deeper than this are not followed
constexpr size_t kMaxStackDevices = 256;  // nor more devices than this under one

void CollectDisks(uint64_t device, const std::string& sysfsRoot, int depth, std::vector<uint64_t>& out) {
    if (out.size() >= kMaxStackDevices || std::find(out.begin(), out.end(), device) != out.end()) return;
    out.push_back(device);
    if (depth > kStackDepth) return;
    std::error_code ec;
    const fs::path node =
        fs::path(sysfsRoot) / "dev" / "block" / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
    const fs::path real = fs::canonical(node, ec);
    if (ec) return;
    if (fs::exists(real / "partition", ec)) {
        const uint64_t parent = ReadSysDev(real.parent_path() / "dev");
        if (parent != 0) CollectDisks(parent, sysfsRoot, depth, out);  // one level, not a stack
    }
    // A device-mapper or md device: the devices under it.
    size_t seen = 0;
    for (fs::directory_iterator it(real / "slaves", ec), end; !ec && it != end && seen < kMaxStackDevices;
         it.increment(ec), ++seen) {
        const uint64_t slave = ReadSysDev(it->path() / "dev");
        if (slave != 0) CollectDisks(slave, sysfsRoot, depth + 1, out);
    }
}

}  // namespace

std::vector<uint64_t> WholeDisksOf(uint64_t device, const std::string& sysfsRoot) {
    std::vector<uint64_t> out;
    CollectDisks(device, sysfsRoot, 0, out);
    return out;
}

}  // namespace morvane
