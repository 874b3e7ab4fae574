#pragma once
// Tells the start screen when a volume arrives or goes away: polls the mount
// table, the kernel's block devices and the attached image list, and reports
// a change once per change.
#include <QObject>

#include <functional>
#include <string>

class QTimer;

namespace morvane {

// The state the watcher compares: /proc/self/mountinfo, the names and sizes
// of /sys/block and its partitions, and MORVANE_ATTACH_IMAGES.
std::string DeviceStateSignature();

class CDeviceWatcher : public QObject {
    Q_OBJECT
public:
    explicit CDeviceWatcher(QObject* parent = nullptr, int intervalMs = 1000);

    // Compares the state with the last one; emits devicesChanged when it differs.
    bool Poll();
    void Stop();

    // The state source (tests replace it).
    std::function<std::string()> m_fnSignature = DeviceStateSignature;

signals:
    void devicesChanged();

private:
    QTimer* m_timer;
    std::string m_last;
    bool m_bPrimed = false;
};

}  // namespace morvane
