#pragma once
// A device that comes and goes during a screens test, as a USB disk does: a
// loop device over a small image file of the test's own, attached and
// detached with losetup (root), each step waited for until the kernel shows
// it (bounded). The device the object attached is detached when it goes,
// also when the test failed; nothing else is touched.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TestPaths.h"

namespace morvane::test {

class TestLoopDevice {
public:
    explicit TestLoopDevice(uint64_t bytes = 4u << 20) {
        m_image = m_dir.path() / "device-change.img";
        std::ofstream(m_image, std::ios::binary).put('\0');
        std::filesystem::resize_file(m_image, bytes);
    }
    ~TestLoopDevice() { Detach(); }
    TestLoopDevice(const TestLoopDevice&) = delete;
    TestLoopDevice& operator=(const TestLoopDevice&) = delete;

    // Attaches the image; false, with the reason in Why(), when it cannot be.
    bool Attach() {
        if (!m_device.empty()) return true;
        if (!HaveTool("losetup")) return Fail("losetup is not installed");
        const CommandRun r = RunShell("losetup -f --show '" + m_image.string() + "'");
        if (r.status != 0) return Fail("losetup: " + r.output);
        m_device = r.output.substr(0, r.output.find('\n'));
        // The device lists its backing file once the kernel has set it up.
        const std::string name = m_device.substr(m_device.rfind('/') + 1);
        const std::filesystem::path backing = std::filesystem::path("/sys/block") / name / "loop" / "backing_file";
        for (int i = 0; i < 100 && !std::filesystem::exists(backing); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!std::filesystem::exists(backing)) return Fail(m_device + " shows no backing file");
        return true;
    }

    // Detaches the device this object attached, and waits until it is gone.
    void Detach() {
        if (m_device.empty()) return;
        RunShell("losetup -d " + m_device);
        for (int i = 0; i < 100; ++i) {
            const CommandRun r = RunShell("losetup -j '" + m_image.string() + "'");
            if (r.status != 0 || r.output.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        m_device.clear();
    }

    const std::string& Device() const { return m_device; }
    const std::string& Why() const { return m_why; }

private:
    bool Fail(std::string why) {
        m_why = std::move(why);
        return false;
    }

    TempDir m_dir;
    std::filesystem::path m_image;
    std::string m_device;
    std::string m_why;
};

// Attaches loop, or skips the test (fails it under CI, where it runs as root).
#define ATTACH_OR_SKIP(loop)                                                  \
    do {                                                                      \
        if (!(loop).Attach()) {                                               \
            if (::morvane::test::UnderCi()) FAIL() << "no loop device: " << (loop).Why(); \
            GTEST_SKIP() << "no loop device: " << (loop).Why();               \
        }                                                                     \
    } while (0)

}  // namespace morvane::test
