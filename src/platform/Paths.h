#pragma once
// Folders the program uses: the install folder (product value Path), the
// user's temp and download folders, and private temporary directories.
#include <filesystem>
#include <string>
#include <vector>

namespace morvane {

class Settings;

std::filesystem::path UserHomeFolder();  // $HOME, else the passwd entry
// $XDG_DATA_HOME/vornhal/ or ~/.local/share/vornhal/
std::filesystem::path DefaultInstallFolder();
// The product value Path when set and absolute, else DefaultInstallFolder().
std::filesystem::path ResolveInstallFolder(const Settings& settings);
// Creates folder (and parents) and copies each regular file of
// resourceFolder that the folder lacks (existing files are kept: they hold
// the user's data). resourceFolder may be empty or missing.
bool PrepareInstallFolder(const std::filesystem::path& folder, const std::filesystem::path& resourceFolder = {},
                          std::string* error = nullptr);

std::filesystem::path UserTempFolder();  // $TMPDIR or /tmp
// mkdtemp(<temp>/<prefix>XXXXXX), mode 0700; empty path on failure.
std::filesystem::path MakePrivateTempDir(const std::string& prefix = "vornhal-", std::string* error = nullptr);
// mkdtemp(<parent>/<prefix>XXXXXX), mode 0700, inside a folder the caller
// chose; empty path on failure (the reason in error).
std::filesystem::path MakePrivateDirIn(const std::filesystem::path& parent, const std::string& prefix,
                                       std::string* error = nullptr);
// XDG_DOWNLOAD_DIR of ~/.config/user-dirs.dirs (or $XDG_CONFIG_HOME), else ~/Downloads.
std::filesystem::path UserDownloadFolder();

// A private temporary directory removed (only its own tree) at scope end.
class PrivateTempDir {
public:
    explicit PrivateTempDir(const std::string& prefix = "vornhal-");
    ~PrivateTempDir();
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }
    bool Valid() const { return !m_path.empty(); }
private:
    std::filesystem::path m_path;
};

// The directories at and below root (links not followed), deepest first.
std::vector<std::filesystem::path> DirectoriesBelow(const std::filesystem::path& root);

// Removes the folders an output run made and left empty: each empty
// directory at or below root, deepest first, except those in keep (there
// before the run). Only empty directories go. False when root itself is gone.
bool RemoveEmptyFoldersBelow(const std::filesystem::path& root, const std::vector<std::filesystem::path>& keep);

}  // namespace morvane
