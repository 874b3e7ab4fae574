/*
 * Keeps two process-wide lists, folders by canonical path and files by device and inode, and
 * matches a loop device's backing file against both. The disk filter consults them on each call,
 * so entries added after it is installed count too. Paths are resolved before the mutex is taken.
 */
#include "OwnDevices.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "device/DeviceMap.h"

namespace morvane::test {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
std::vector<fs::path> g_folders;  // guarded by g_mutex
std::vector<FileId> g_files;      // guarded by g_mutex

fs::path Canonical(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

std::optional<FileId> IdOf(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// Compares whole path components, so /tmp/ab is not under /tmp/a; the folder itself counts as
// under.
bool Under(const fs::path& file, const fs::path& folder) {
    const auto [f, _] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
    return f == folder.end();
}

}  // namespace

void OwnFolder(const fs::path& folder) {
    if (folder.empty()) return;
    const fs::path c = Canonical(folder);
    std::lock_guard lock(g_mutex);
    if (std::find(g_folders.begin(), g_folders.end(), c) == g_folders.end()) g_folders.push_back(c);
}

void OwnFile(const fs::path& file) {
    const std::optional<FileId> id = IdOf(file);
    // A file must exist when it is named here; otherwise it has no inode to record and is ignored.
    if (!id) return;
    std::lock_guard lock(g_mutex);
    if (std::find(g_files.begin(), g_files.end(), *id) == g_files.end()) g_files.push_back(*id);
}

bool IsOwnFile(const std::string& backingFile) {
    constexpr std::string_view kDeleted = " (deleted)";
    std::string name = backingFile;
    // The kernel adds this suffix once the backing file is unlinked: "/tmp/t/a.img (deleted)"
    // becomes "/tmp/t/a.img", which a folder entry can still match though stat finds nothing.
    if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    if (name.empty()) return false;
    const fs::path file = Canonical(name);
    const std::optional<FileId> id = IdOf(file);
    std::lock_guard lock(g_mutex);
    if (id && std::find(g_files.begin(), g_files.end(), *id) != g_files.end()) return true;
    return std::any_of(g_folders.begin(), g_folders.end(), [&](const fs::path& f) { return Under(file, f); });
}

void KeepToOwnDevices() {
    SetMachineDiskFilter([](const DiskEntry& disk) { return disk.isLoop && IsOwnFile(disk.backingFile); });
}

}  // namespace morvane::test
