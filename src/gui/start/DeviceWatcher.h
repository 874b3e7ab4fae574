#pragma once
// Tells the start screen when a volume arrives or goes away: polls the mount
// table, the kernel's block devices and the attached image list, and reports
// a change once per change.
#include <QObject>

#include <chrono>
#include <functional>
#include <string>

class QTimer;

namespace morvane {

struct DeviceMapOptions;

// The state the watcher compares, as far as the drive lists show it: the
// disks of /sys/block that the lists take (names, sizes, loop backing files
// and whether they clear once let go) with their partitions' extents, the
// first mount point of each of their devices in the mount table, and the
// attached images. From the sources of `sources` (sysfs root, mount table,
// images, the disk filter); without, the machine's under the run's filter.
std::string DeviceStateSignature(const DeviceMapOptions& sources);
std::string DeviceStateSignature();

class CDeviceWatcher : public QObject {
    Q_OBJECT
public:
    explicit CDeviceWatcher(QObject* parent = nullptr, int intervalMs = 1000);

    // Compares the state with the last one; emits devicesChanged when it differs.
    bool Poll();
    void Stop();

    // The state source (tests replace it).
    std::function<std::string()> m_fnSignature = [] { return DeviceStateSignature(); };
    // How long the device layer keeps a shared descriptor no one reads; each
    // poll lets go of those idle longer (ReleaseIdleDevices).
    std::chrono::milliseconds m_idle{2000};

signals:
    void devicesChanged();

private:
    QTimer* m_timer;
    std::string m_last;
    bool m_bPrimed = false;
};

}  // namespace morvane
