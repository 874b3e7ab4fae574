#include "gui/start/DeviceWatcher.h"

#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "device/DeviceMap.h"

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
}  // namespace

std::string DeviceStateSignature() {
    std::ostringstream sig;
    sig << ReadSmallFile("/proc/self/mountinfo", 1 << 20) << '\n';
    std::error_code ec;
    // Bounded walk: disks and their partitions only.
    int count = 0;
    for (fs::directory_iterator it("/sys/block", ec), end; !ec && it != end && count < 4096;
         it.increment(ec), ++count) {
        const fs::path disk = it->path();
        sig << disk.filename().string() << ' ' << ReadSmallFile(disk / "size", 64);
        std::error_code ec2;
        int parts = 0;
        for (fs::directory_iterator p(disk, ec2), pend; !ec2 && p != pend && parts < 1024; p.increment(ec2), ++parts) {
            if (fs::exists(p->path() / "partition", ec2))
                sig << ' ' << p->path().filename().string() << ' ' << ReadSmallFile(p->path() / "size", 64);
        }
        sig << '\n';
    }
    if (const char* images = std::getenv(kAttachImagesEnv)) sig << images;
    return sig.str();
}

CDeviceWatcher::CDeviceWatcher(QObject* parent, int intervalMs) : QObject(parent), m_timer(new QTimer(this)) {
    connect(m_timer, &QTimer::timeout, this, [this] { Poll(); });
    if (intervalMs > 0) m_timer->start(intervalMs);
}

bool CDeviceWatcher::Poll() {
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
