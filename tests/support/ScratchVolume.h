#pragma once
// A small real file system mounted for one test, so that what only a real
// file system does (running out of room, refusing hard links or a rename
// flag) happens as it does on a user's disk: tmpfs, ext2 on a loop device,
// exFAT through exfat-fuse on a loop device (what a USB stick is to the FUSE
// driver), NTFS through ntfs-3g. The volume lives in a private temporary
// folder and is unmounted (until it is gone) before that folder is removed.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "TestPaths.h"

namespace morvane::test {

class ScratchVolume {
public:
    enum class Kind { Tmpfs, Ext2, Exfat, Ntfs };

    ScratchVolume(Kind kind, uint64_t kib) : m_kind(kind) {
        m_mount = m_dir.path() / "mnt";
        std::filesystem::create_directories(m_mount);
        const std::string image = Quote((m_dir.path() / "volume.img").string());
        const std::string at = Quote(m_mount.string());
        const std::string size = std::to_string(kib) + "K";
        switch (kind) {
        case Kind::Tmpfs:
            if (::mount("none", m_mount.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
                m_why = "tmpfs cannot be mounted here (not root?)";
                return;
            }
            break;
        case Kind::Ext2:
            if (!Need("mkfs.ext2") ||
                !Run("truncate -s " + size + " " + image + " && mkfs.ext2 -q -F -b 1024 -m 0 " + image) ||
                !Run("mount -o loop " + image + " " + at))
                return;
            break;
        case Kind::Exfat: {
            if (!Need("mkfs.exfat") || !Need("mount.exfat-fuse") || !Need("losetup") ||
                !Run("truncate -s " + size + " " + image + " && mkfs.exfat " + image + " >/dev/null"))
                return;
            const CommandRun loop = RunShell("losetup -f --show " + image);
            if (loop.status != 0) {
                m_why = "no loop device: " + loop.output;
                return;
            }
            m_loop = loop.output.substr(0, loop.output.find('\n'));
            if (!Run("mount.exfat-fuse " + m_loop + " " + at + " >/dev/null")) return;
            break;
        }
        case Kind::Ntfs:
            if (!Need("mkfs.ntfs") || !Need("ntfs-3g") ||
                !Run("truncate -s " + size + " " + image + " && mkfs.ntfs -q -F -f " + image + " >/dev/null") ||
                !Run("ntfs-3g " + image + " " + at))
                return;
            break;
        }
        m_mounted = true;
    }
    ~ScratchVolume() {
        if (m_mounted) Unmount();
        // The loop device goes a little after the unmount (when the FUSE
        // daemon or the kernel lets it go; ext2's goes by itself): detach it
        // until it is gone, so that nothing is left behind and no later test
        // that lists the machine's disks sees it come and go.
        if (m_kind == Kind::Ext2 || m_kind == Kind::Exfat) {
            const std::string image = Quote((m_dir.path() / "volume.img").string());
            bool gone = false;
            for (int i = 0; i < kTries && !gone; ++i) {
                const CommandRun r = RunShell("losetup -j " + image);
                gone = r.status != 0 || r.output.empty();
                if (gone) break;
                // ext2's device was attached by mount (no name kept): the
                // one losetup names for the image.
                const std::string loop = m_loop.empty() ? r.output.substr(0, r.output.find(':')) : m_loop;
                if (loop.rfind("/dev/loop", 0) == 0) RunShell("losetup -d " + Quote(loop));
                // A device mount attached (ext2) clears itself when the last
                // process that opened it lets go, and so does one losetup -d
                // found busy (another process, a probe of the machine's
                // disks, may hold it a while): detached later, not left behind.
                if (LoopDevicesClearing(image)) gone = true;
                else std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!gone) ADD_FAILURE() << "the scratch volume's loop device stays attached: " << m_loop;
        }
    }
    ScratchVolume(const ScratchVolume&) = delete;
    ScratchVolume& operator=(const ScratchVolume&) = delete;

    bool Mounted() const { return m_mounted; }
    // Why the volume could not be mounted.
    const std::string& Why() const { return m_why; }
    const std::filesystem::path& Path() const { return m_mount; }
    // The loop device losetup attached for it (exFAT), "" otherwise.
    const std::string& LoopDevice() const { return m_loop; }
    static const char* Name(Kind kind) {
        switch (kind) {
        case Kind::Tmpfs: return "tmpfs";
        case Kind::Ext2: return "ext2";
        case Kind::Exfat: return "exfat-fuse";
        case Kind::Ntfs: return "ntfs-3g";
        }
        return "?";
    }
    Kind GetKind() const { return m_kind; }

private:
    static constexpr int kTries = 100;  // 100 ms apart

    // Whether path is a mount point now (the mount table's fields escape a
    // blank, a tab, a line break and a backslash as three octal digits).
    static bool IsMountPoint(const std::string& path) {
        std::string escaped;
        for (char c : path) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
                char code[5];
                std::snprintf(code, sizeof code, "\\%03o", static_cast<unsigned char>(c));
                escaped += code;
            } else {
                escaped += c;
            }
        }
        std::ifstream table("/proc/self/mountinfo");
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            if (fields >> id >> parent >> device >> root >> point && point == escaped) return true;
        }
        return false;
    }

    // Unmounts until the mount is gone: a FUSE daemon still writing, or a
    // reader of the volume, keeps it busy for a moment, and one umount then
    // fails. Each try syncs first, and a FUSE mount is also asked to go by
    // fusermount3 -u. A mount still there at the end fails the test and is
    // detached lazily, so that the folder holding it is not removed under it.
    void Unmount() {
        const std::string at = Quote(m_mount.string());
        const bool fuse = m_kind == Kind::Exfat || m_kind == Kind::Ntfs;
        for (int i = 0; i < kTries && IsMountPoint(m_mount.string()); ++i) {
            RunShell("sync");
            if (RunShell("umount " + at).status == 0) continue;
            if (fuse) RunShell("fusermount3 -u " + at);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (IsMountPoint(m_mount.string())) {
            ADD_FAILURE() << "the scratch volume stays mounted: " << m_mount;
            RunShell("umount -l " + at);
        }
        m_mounted = false;
    }

    // Whether every loop device over image is marked to clear once its
    // last user lets go.
    static bool LoopDevicesClearing(const std::string& quotedImage) {
        const CommandRun r = RunShell("losetup -n -O AUTOCLEAR -j " + quotedImage);
        if (r.status != 0) return false;
        std::istringstream flags(r.output);
        std::string flag;
        bool any = false;
        while (flags >> flag) {
            if (flag != "1") return false;
            any = true;
        }
        return any;
    }

    static std::string Quote(const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }
    bool Need(const char* tool) {
        if (HaveTool(tool)) return true;
        m_why = std::string(tool) + " is not installed";
        return false;
    }
    bool Run(const std::string& command) {
        const CommandRun r = RunShell(command);
        if (r.status == 0) return true;
        m_why = command + ": " + r.output;
        return false;
    }

    TempDir m_dir;  // first made, last removed: after the unmount
    Kind m_kind;
    std::filesystem::path m_mount;
    std::string m_loop;
    std::string m_why;
    bool m_mounted = false;
};

// Skips a test whose volume could not be mounted; under CI, where every
// tool is installed, that fails it.
#define REQUIRE_SCRATCH_VOLUME(volume)                                               \
    do {                                                                             \
        if (!(volume).Mounted()) {                                                   \
            if (::morvane::test::UnderCi()) FAIL() << "no scratch volume: " << (volume).Why(); \
            GTEST_SKIP() << "no scratch volume: " << (volume).Why();                 \
        }                                                                            \
    } while (0)

}  // namespace morvane::test
