#pragma once
// Devices that come and go during a screens test, as USB disks do: loop
// devices over small image files of the test's own, attached and detached
// with losetup (root), each step waited for until the kernel shows it
// (bounded). Two of them by default: whatever one other device did
// meanwhile (a test run while loop devices churn), the disks listed after
// them move. The devices the object attached are detached when it goes,
// also when the test failed; nothing else is touched.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestPaths.h"

namespace morvane::test {

class TestLoopDevice {
public:
    explicit TestLoopDevice(size_t count = 2, uint64_t bytes = 4u << 20) {
        for (size_t i = 0; i < count; ++i) {
            const std::filesystem::path image = m_dir.path() / ("device-change-" + std::to_string(i) + ".img");
            std::ofstream(image, std::ios::binary).put('\0');
            std::filesystem::resize_file(image, bytes);
            m_images.push_back(image.string());
        }
    }
    ~TestLoopDevice() { Detach(); }
    TestLoopDevice(const TestLoopDevice&) = delete;
    TestLoopDevice& operator=(const TestLoopDevice&) = delete;

    // Attaches the images; false, with the reason in Why(), when one cannot be.
    bool Attach() {
        if (!m_devices.empty()) return true;
        if (!HaveTool("losetup")) return Fail("losetup is not installed");
        for (const std::string& image : m_images) {
            // losetup -f can lose the free device it found to another process
            // attaching at the same moment: it is asked again.
            CommandRun r;
            for (int i = 0; i < 20; ++i) {
                r = RunShell("losetup -f --show '" + image + "'");
                if (r.status == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (r.status != 0) return Fail("losetup: " + r.output);
            const std::string device = r.output.substr(0, r.output.find('\n'));
            m_devices.push_back(device);
            // The device lists its backing file once the kernel has set it up.
            const std::filesystem::path backing = std::filesystem::path("/sys/block") /
                                                  device.substr(device.rfind('/') + 1) / "loop" / "backing_file";
            for (int i = 0; i < 100 && !std::filesystem::exists(backing); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!std::filesystem::exists(backing)) return Fail(device + " shows no backing file");
            // The kernel names the backing file a moment before it sets the
            // device's size: a list made in between leaves the device out
            // (size 0), and no further change is reported to the test.
            const std::filesystem::path size = backing.parent_path().parent_path() / "size";
            auto sized = [&size] {
                std::ifstream in(size);
                unsigned long long sectors = 0;
                return static_cast<bool>(in >> sectors) && sectors > 0;
            };
            for (int i = 0; i < 100 && !sized(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!sized()) return Fail(device + " shows no size");
        }
        return true;
    }

    // Detaches the devices this object attached, and waits until they are gone.
    void Detach() {
        for (size_t i = 0; i < m_devices.size(); ++i) {
            RunShell("losetup -d " + m_devices[i]);
            for (int k = 0; k < 100; ++k) {
                const CommandRun r = RunShell("losetup -j '" + m_images[i] + "'");
                if (r.status != 0 || r.output.empty()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        m_devices.clear();
    }

    const std::string& Why() const { return m_why; }
    // The devices attached ("/dev/loopN"), in the order of their images.
    const std::vector<std::string>& Devices() const { return m_devices; }
    // Whether the kernel has let go of every image (after Detach: no one
    // held its device).
    bool Gone() const {
        for (const std::string& image : m_images) {
            const CommandRun r = RunShell("losetup -j '" + image + "'");
            if (r.status == 0 && !r.output.empty()) return false;
        }
        return true;
    }

private:
    bool Fail(std::string why) {
        m_why = std::move(why);
        return false;
    }

    TempDir m_dir;
    std::vector<std::string> m_images;
    std::vector<std::string> m_devices;
    std::string m_why;
};

// Formats `device` as FAT16 labelled `label` (mkfs.fat, its standard error
// in the output). mkfs.fat opens the device exclusively, which fails while
// anything else holds it so for a moment (the kernel setting up or
// re-reading another opener's claim): a busy device is tried again, for ten
// seconds at most.
inline CommandRun FormatFat16(const std::string& device, const std::string& label) {
    CommandRun r;
    for (int i = 0; i < 100; ++i) {
        r = RunShell("mkfs.fat -I -F 16 -n " + label + " '" + device + "' 2>&1");
        if (r.status == 0 || r.output.find("busy") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
}

// Attaches loop, or skips the test (fails it under CI, where it runs as root).
#define ATTACH_OR_SKIP(loop)                                                                \
    do {                                                                                    \
        if (!(loop).Attach()) {                                                             \
            if (::morvane::test::UnderCi()) FAIL() << "no loop device: " << (loop).Why();  \
            GTEST_SKIP() << "no loop device: " << (loop).Why();                            \
        }                                                                                   \
    } while (0)

}  // namespace morvane::test
