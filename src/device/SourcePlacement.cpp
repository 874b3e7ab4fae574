// The destination-on-source rule. See SourcePlacement.h.
#include "device/SourcePlacement.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "platform/RawDevice.h"

namespace morvane {

namespace {

namespace fs = std::filesystem;

constexpr int kLoopHops = 8;                // loop devices over files on loop devices, followed this deep
constexpr int kAncestorSteps = 4096;        // folders walked up from a destination that does not exist yet
constexpr std::string_view kDeleted = " (deleted)";  // what sysfs adds to a backing file whose name is gone

std::string SysfsNode(const DeviceView& view, uint64_t device) {
    return view.sysfsRoot + "/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

std::optional<FileId> FileIdOf(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// LOOP_GET_STATUS64 on the device node sysfs names, when the node is that
// device: the backing file's device and inode, which stay right after the
// file's name is gone.
std::optional<FileId> AskLoopDevice(uint64_t device, const DeviceView& view) {
    const std::string node = SysfsNode(view, device);
    std::error_code ec;
    if (!fs::is_directory(node + "/loop", ec)) return std::nullopt;
    std::ifstream uevent(node + "/uevent");
    std::string line, name;
    for (int i = 0; i < 64 && std::getline(uevent, line); ++i)
        if (line.rfind("DEVNAME=", 0) == 0) name = line.substr(8);
    if (name.empty() || name.find("..") != std::string::npos) return std::nullopt;
    UniqueFd fd(::open((view.devRoot + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) return std::nullopt;
    return LoopFileOf(fd.Get());
}

void AddOnce(std::vector<FileId>& files, const FileId& f) {
    if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
}

bool SharesAny(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    return std::any_of(a.begin(), a.end(), [&](uint64_t x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}

bool SharesAny(const std::vector<FileId>& a, const std::vector<FileId>& b) {
    return std::any_of(a.begin(), a.end(), [&](const FileId& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}

// Everything a destination's writes land on: its devices (whole disks), the
// files behind loop devices among them, and the devices holding those files.
struct Landing {
    std::vector<uint64_t> devices;
    std::vector<FileId> files;
};

Landing LandingOf(const Placement& destination, const DeviceView& view) {
    Landing out;
    if (destination.file) out.files.push_back(*destination.file);
    std::vector<uint64_t> next{destination.device};
    for (int hop = 0; hop < kLoopHops && !next.empty(); ++hop) {
        std::vector<uint64_t> below;
        for (uint64_t start : next) {
            for (uint64_t d : WholeDisksOf(start, view.sysfsRoot)) {
                if (std::find(out.devices.begin(), out.devices.end(), d) != out.devices.end()) continue;
                out.devices.push_back(d);
                if (const std::optional<FileId> backing = LoopBackingFile(d, view)) {
                    AddOnce(out.files, *backing);
                    below.push_back(backing->dev);
                }
            }
        }
        next = std::move(below);
    }
    return out;
}

// The destination as written, made absolute.
fs::path AbsolutePath(const std::string& path) {
    std::error_code ec;
    fs::path p(path);
    if (p.is_relative()) p = fs::current_path(ec) / p;
    return p.lexically_normal();
}

// Both paths resolve to one name (a source that cannot be stat'ed now).
bool SamePathName(const std::string& a, const std::string& b) {
    const fs::path pa = AbsolutePath(a), pb = AbsolutePath(b);
    std::error_code ea, eb;
    const fs::path ca = fs::weakly_canonical(pa, ea), cb = fs::weakly_canonical(pb, eb);
    if (ea || eb) return pa == pb;
    return ca == cb;
}

// The nearest existing one of path and the folders above it.
std::optional<Placement> NearestExisting(fs::path path) {
    for (int step = 0; step < kAncestorSteps; ++step) {
        if (std::optional<Placement> found = DescribePlacement(path.string())) return found;
        if (!path.has_parent_path() || path.parent_path() == path) break;
        path = path.parent_path();
    }
    return std::nullopt;
}

// Where a local destination's writes go: a folder as itself when it exists,
// else as the nearest existing folder above it; a file as itself when it
// exists and always as the nearest existing folder above it.
std::vector<Placement> DestinationPlaces(const std::string& destination, Destination kind) {
    const fs::path path = AbsolutePath(destination);
    std::vector<Placement> places;
    if (kind == Destination::LocalFolder) {
        if (std::optional<Placement> found = NearestExisting(path)) places.push_back(*found);
        return places;
    }
    if (std::optional<Placement> self = DescribePlacement(path.string())) places.push_back(*self);
    if (std::optional<Placement> above = NearestExisting(path.parent_path())) places.push_back(*above);
    return places;
}

bool PlacesOnSource(const std::vector<Placement>& places, const std::string& destination, const std::string& source,
                    const DeviceView& view) {
    if (source.empty()) return false;
    if (SamePathName(destination, source)) return true;
    const std::optional<Placement> described = DescribePlacement(source);
    if (!described) return false;
    return std::any_of(places.begin(), places.end(),
                       [&](const Placement& place) { return WritesReachSource(place, *described, view); });
}

// The first three characters, or all of a shorter text.
std::string_view Root(std::string_view path) { return path.substr(0, 3); }

}  // namespace

std::optional<FileId> LoopFileOf(int fd) {
    loop_info64 info{};
    if (fd < 0 || ::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return std::nullopt;
    if (info.lo_device == 0 && info.lo_inode == 0) return std::nullopt;
    return FileId{info.lo_device, info.lo_inode};
}

SourceLocation SourceLocation::Local(std::string path) {
    SourceLocation s;
    s.paths.push_back(std::move(path));
    return s;
}

SourceLocation SourceLocation::Members(std::vector<std::string> paths) {
    SourceLocation s;
    s.paths = std::move(paths);
    return s;
}

SourceLocation SourceLocation::AgentVolume(std::string root) {
    SourceLocation s;
    s.agentRoot = std::move(root);
    return s;
}

SourceLocation SourceOf(const DriveNode& node) {
    const VolumeDetail* volume = node.Volume();
    if (node.kind == NODE_REMOTE_VOLUME)
        return volume ? SourceLocation::AgentVolume(volume->rootPath) : SourceLocation{};
    if (!node.imagePath.empty()) return SourceLocation::Local(node.imagePath);
    if ((node.kind == NODE_VOLUME || node.kind == NODE_RAW_VOLUME) && volume) {
        const DeviceRoute route = ResolveDriveByte(volume->letterIndex);
        if (route.valid) return SourceLocation::Local(route.path);
        if (!volume->rootPath.empty() && volume->rootPath.front() == '/')
            return SourceLocation::Local(volume->rootPath);
        return {};
    }
    if ((node.kind == NODE_FIXED_DISK || node.kind == NODE_REMOVABLE_DISK) && node.Disk()) {
        const DeviceRoute route = ResolveDriveByte(node.Disk()->driveByte);
        if (route.valid) return SourceLocation::Local(route.path);
    }
    // A lost volume of a local disk is read from that disk.
    if ((node.kind == NODE_LOST_QUICK || node.kind == NODE_LOST_DEEP) && volume &&
        volume->diskByte >= DRIVE_BYTE_FIRST_DISK && volume->diskByte != DISK_BYTE_LOST_IN_IMAGE) {
        const DeviceRoute route = ResolveDriveByte(volume->diskByte);
        if (route.valid) return SourceLocation::Local(route.path);
    }
    return {};
}

SourceLocation DrivesHoldingImageFiles(const SourceLocation& source, const DeviceView& view) {
    SourceLocation holders;
    for (const std::string& path : source.paths) {
        std::error_code ec;
        if (path.empty()) continue;
        if (fs::is_regular_file(path, ec)) {
            holders.paths.push_back(AbsolutePath(path).parent_path().string());
            continue;
        }
        // A loop device (or a partition of one) reads a file too: the drive
        // holding that file holds the source as well.
        const std::optional<Placement> device = DescribePlacement(path);
        if (!device || device->file) continue;
        for (uint64_t disk : WholeDisksOf(device->device, view.sysfsRoot)) {
            const std::optional<FileId> file = LoopBackingFile(disk, view);
            if (!file) continue;
            std::string name = FirstLine(SysfsNode(view, disk) + "/loop/backing_file");
            if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
            if (FileIdOf(name) == file) {
                holders.paths.push_back(AbsolutePath(name).parent_path().string());
            } else {
                // The file's name is gone: the device holding it, by its node.
                const std::string node = view.devRoot + "/block/" + std::to_string(major(file->dev)) + ":" +
                                         std::to_string(minor(file->dev));
                if (fs::exists(node, ec)) holders.paths.push_back(node);
            }
        }
    }
    return holders;
}

bool DestinationOnSource(const SourceLocation& source, const std::string& destination, Destination kind,
                         const DeviceView& view) {
    if (kind == Destination::AgentFolder)
        return !source.agentRoot.empty() && Root(destination) == Root(source.agentRoot);
    if (std::none_of(source.paths.begin(), source.paths.end(), [](const std::string& p) { return !p.empty(); }))
        return false;
    const std::vector<Placement> places = DestinationPlaces(destination, kind);
    return std::any_of(source.paths.begin(), source.paths.end(),
                       [&](const std::string& path) { return PlacesOnSource(places, destination, path, view); });
}

std::optional<Placement> DescribePlacement(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    Placement p;
    p.device = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
    if (S_ISREG(st.st_mode)) p.file = FileId{st.st_dev, st.st_ino};
    return p;
}

std::optional<FileId> LoopBackingFile(uint64_t device, const DeviceView& view) {
    if (std::optional<FileId> asked = view.askLoop ? view.askLoop(device) : AskLoopDevice(device, view)) return asked;
    std::string name = FirstLine(SysfsNode(view, device) + "/loop/backing_file");
    if (name.size() > kDeleted.size() && name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        name.resize(name.size() - kDeleted.size());  // what has that name now, if anything: the safe side
    return FileIdOf(name);
}

std::vector<FileId> LoopFilesUnder(uint64_t device, const DeviceView& view) {
    std::vector<FileId> out;
    for (uint64_t d : WholeDisksOf(device, view.sysfsRoot))
        if (const std::optional<FileId> backing = LoopBackingFile(d, view)) AddOnce(out, *backing);
    return out;
}

bool WritesReachSource(const Placement& destination, const Placement& source, const DeviceView& view) {
    const Landing landing = LandingOf(destination, view);
    if (source.file) return std::find(landing.files.begin(), landing.files.end(), *source.file) != landing.files.end();
    return SharesAny(landing.devices, WholeDisksOf(source.device, view.sysfsRoot)) ||
           SharesAny(landing.files, LoopFilesUnder(source.device, view));
}

}  // namespace morvane
