#include "gui/start/DeviceWatcher.h"

#include <QTimer>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "device/DeviceMap.h"
#include "device/SectorIO.h"

namespace morvane {
namespace fs = std::filesystem;

namespace {
std::string ReadSmallFile(const fs::path& p, size_t limit) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    std::string s(limit, '\0');
    in.read(s.data(), static_cast<std::streamsize>(limit));
    s.resize(static_cast<size_t>(in.gcount()));
    return s;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}
}  // namespace

std::string DeviceStateSignature(const DeviceMapOptions& sources) {
    std::ostringstream sig;
    std::set<std::string> devices;  // "major:minor" of the listed disks and their partitions
    std::error_code ec;
    const fs::path blockDir = fs::path(sources.sysfsRoot) / "block";
    std::vector<std::string> names;
    for (fs::directory_iterator it(blockDir, ec), end; !ec && it != end && names.size() < 4096; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // What the disk lists leave out (RAM disks, device-mapper nodes, an
        // unused loop device) comes and goes unseen.
        if (StartsWith(name, "ram") || StartsWith(name, "zram") || StartsWith(name, "dm-")) continue;
        const fs::path disk = blockDir / name;
        std::string backing;
        if (StartsWith(name, "loop")) {
            backing = Trimmed(ReadSmallFile(disk / "loop" / "backing_file", 4096));
            if (backing.empty()) continue;
            // Set when losetup -d finds the device busy: it goes once its
            // last user lets go, and the lists let go of it on this change.
            backing += " autoclear=" + Trimmed(ReadSmallFile(disk / "loop" / "autoclear", 8));
        }
        if (sources.takeDisk) {
            DiskEntry entry;
            entry.name = name;
            entry.devicePath = (fs::path(sources.devRoot) / name).string();
            entry.isLoop = StartsWith(name, "loop");
            entry.backingFile = Trimmed(ReadSmallFile(disk / "loop" / "backing_file", 4096));
            const std::string dev = Trimmed(ReadSmallFile(disk / "dev", 64));
            unsigned maj = 0, min = 0;
            if (std::sscanf(dev.c_str(), "%u:%u", &maj, &min) == 2) entry.rdev = makedev(maj, min);
            if (!sources.takeDisk(entry)) continue;
        }
        const std::string size = Trimmed(ReadSmallFile(disk / "size", 64));
        sig << name << ' ' << size << ' ' << backing;
        // Optical drives: their medium comes and goes with the size.
        if (StartsWith(name, "sr") || StartsWith(name, "fd")) {
            sig << '\n';
            continue;
        }
        devices.insert(Trimmed(ReadSmallFile(disk / "dev", 64)));
        std::vector<std::string> parts;
        std::error_code ec2;
        for (fs::directory_iterator p(disk, ec2), pend; !ec2 && p != pend && parts.size() < 1024; p.increment(ec2))
            if (fs::exists(p->path() / "partition", ec2)) parts.push_back(p->path().filename().string());
        std::sort(parts.begin(), parts.end());
        for (const std::string& part : parts) {
            const fs::path dir = disk / part;
            sig << ' ' << part << ' ' << Trimmed(ReadSmallFile(dir / "start", 64)) << '+'
                << Trimmed(ReadSmallFile(dir / "size", 64));
            devices.insert(Trimmed(ReadSmallFile(dir / "dev", 64)));
        }
        sig << '\n';
    }
    // The mount point a listed volume shows: the first mount of its device.
    // Other mounts (tmpfs, overlays, network shares, a container's bind
    // mounts of a folder) are nothing the lists show.
    std::set<std::string> mounted;
    std::istringstream mounts(ReadSmallFile(sources.mountInfoPath, 1 << 20));
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, majmin, root, mountPoint;
        if (!(fields >> id >> parent >> majmin >> root >> mountPoint)) continue;
        if (devices.count(majmin) == 0 || !mounted.insert(majmin).second) continue;
        sig << "mount " << majmin << ' ' << mountPoint << '\n';
    }
    for (const std::string& image : sources.images) sig << "image " << image << '\n';
    return sig.str();
}

std::string DeviceStateSignature() {
    DeviceMapOptions sources;
    sources.images = AttachedImagesFromEnv();
    sources.takeDisk = CurrentMachineDiskFilter();
    return DeviceStateSignature(sources);
}

CDeviceWatcher::CDeviceWatcher(QObject* parent, int intervalMs) : QObject(parent), m_timer(new QTimer(this)) {
    connect(m_timer, &QTimer::timeout, this, [this] { Poll(); });
    if (intervalMs > 0) m_timer->start(intervalMs);
}

bool CDeviceWatcher::Poll() {
    // What no one reads any more is let go first: a device detached while
    // the program held it then goes, and is seen gone.
    ReleaseIdleDevices(m_idle);
    const std::string now = m_fnSignature ? m_fnSignature() : std::string();
    if (!m_bPrimed) {
        m_bPrimed = true;
        m_last = now;
        return false;
    }
    if (now == m_last) return false;
    m_last = now;
    emit devicesChanged();
    return true;
}

void CDeviceWatcher::Stop() { m_timer->stop(); }

}  // namespace morvane
