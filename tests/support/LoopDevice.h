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

class LoopDevice {
public:
    LoopDevice(const std::filesystem::path& image, uint32_t sectorBytes) : m_image(image) {
        const CommandRun r = RunShell("losetup --sector-size " + std::to_string(sectorBytes) + " -f --show " +
                                      Quoted(image.string()));
        if (r.status == 0) m_path = r.output.substr(0, r.output.find('\n'));
        else m_why = "no loop device: " + r.output;
    }
    ~LoopDevice() {
        if (m_path.empty()) return;
        RunShell("losetup -d " + Quoted(m_path));
        // The device goes a little after its last user lets go (the FUSE
        // daemon after an unmount): wait for it, bounded.
        for (int i = 0; i < 100; ++i) {
            const CommandRun j = RunShell("losetup -j " + Quoted(m_image.string()));
            if (j.status != 0 || j.output.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool Attached() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }  // "/dev/loopN"
    const std::string& Why() const { return m_why; }

private:
    static std::string Quoted(const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }
    std::filesystem::path m_image;
    std::string m_path;
    std::string m_why;
};

}  // namespace morvane::test
