#pragma once
// A loop device over an image file for one test (mkfs.exfat takes its sector
// size from the device it formats; exfat-fuse mounts a block device),
// detached when the object dies, even on a failed assertion. The device is
// the one losetup attached for this file: found by the file, never by a
// number taken from the machine's list.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "TestPaths.h"

namespace morvane::test {

// A shell word: s in single quotes.
inline std::string ShellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Detaches `device`, attached over `image`, and waits (bounded) until it is
// gone. The device goes a little after its last user lets go (the FUSE
// daemon after an unmount, the device manager probing a re-read partition
// table); where the kernel refused the detach as busy, it is asked again.
inline void DetachLoopDevice(const std::string& device, const std::filesystem::path& image) {
    for (int i = 0; i < 100; ++i) {
        if (i % 10 == 0) RunShell("losetup -d " + ShellQuoted(device) + " 2>/dev/null");
        const CommandRun j = RunShell("losetup -j " + ShellQuoted(image.string()));
        if (j.status != 0 || j.output.empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

class LoopDevice {
public:
    LoopDevice(const std::filesystem::path& image, uint32_t sectorBytes) : m_image(image) {
        const CommandRun r = RunShell("losetup --sector-size " + std::to_string(sectorBytes) + " -f --show " +
                                      ShellQuoted(image.string()));
        if (r.status == 0) m_path = r.output.substr(0, r.output.find('\n'));
        else m_why = "no loop device: " + r.output;
    }
    ~LoopDevice() {
        if (!m_path.empty()) DetachLoopDevice(m_path, m_image);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool Attached() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }  // "/dev/loopN"
    const std::string& Why() const { return m_why; }

private:
    std::filesystem::path m_image;
    std::string m_path;
    std::string m_why;
};

}  // namespace morvane::test
