#pragma once
// A hand-made sysfs tree for the checks that read the kernel's device
// stacks: dev/block/MAJ:MIN links into devices/<disk>[/<part>], with
// partition markers, slaves, holders and loop backing files.
#include <sys/sysmacros.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace morvane::test {

class FakeSysfs {
public:
    explicit FakeSysfs(const std::filesystem::path& root) : m_root(root) {
        std::filesystem::create_directories(root / "dev" / "block");
    }
    void Disk(const std::string& name, uint64_t dev) { Add(m_root / "devices" / name, dev, false); }
    void Part(const std::string& disk, const std::string& name, uint64_t dev) {
        Add(m_root / "devices" / disk / name, dev, true);
    }
    // upper reads lowerPath ("sda/sda2"): a device-mapper or md member.
    void Slave(const std::string& upper, const std::string& lowerPath) {
        const std::filesystem::path dir = m_root / "devices" / upper / "slaves";
        std::filesystem::create_directories(dir);
        std::filesystem::create_directory_symlink(m_root / "devices" / lowerPath,
                                                  dir / std::filesystem::path(lowerPath).filename());
    }
    void Holder(const std::string& path, const std::string& holder) {
        std::filesystem::create_directories(m_root / "devices" / path / "holders" / holder);
    }
    // A loop device reading `backing`, as sysfs writes it (a name whose file
    // is gone ends in " (deleted)").
    void Loop(const std::string& name, uint64_t dev, const std::string& backing) {
        Disk(name, dev);
        const std::filesystem::path dir = m_root / "devices" / name / "loop";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "backing_file") << backing << "\n";
    }
    std::string Root() const { return m_root.string(); }

private:
    void Add(const std::filesystem::path& dir, uint64_t dev, bool partition) {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "dev") << major(dev) << ":" << minor(dev) << "\n";
        if (partition) std::ofstream(dir / "partition") << "1\n";
        std::filesystem::create_directory_symlink(
            dir, m_root / "dev" / "block" / (std::to_string(major(dev)) + ":" + std::to_string(minor(dev))));
    }
    std::filesystem::path m_root;
};

}  // namespace morvane::test
