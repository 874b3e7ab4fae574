/*
 * Finds the user's home, install, download and temporary folders, and creates, fills and clears
 * folders. The lookups take an environment variable or setting only when it is an absolute path,
 * and otherwise fall back to a default. File system work reports through error codes and return
 * values. Emptying a tree rests on DirectoriesBelow, which lists the deepest folders first.
 */
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "platform/Settings.h"

namespace morvane {

namespace fs = std::filesystem;

fs::path UserHomeFolder() {
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return home;
    // getpwuid returns storage that later calls may overwrite; the returned path holds its own
    // copy.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

fs::path DefaultInstallFolder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return fs::path(xdg) / "vornhal";
    return UserHomeFolder() / ".local" / "share" / "vornhal";
}

fs::path ResolveInstallFolder(const Settings& settings) {
    std::string path = settings.GetProductString("Path");
    if (!path.empty() && path.front() == '/') return path;
    return DefaultInstallFolder();
}

// Can be run again on a folder already in use: files present are left alone and missing ones are
// added. A missing resource folder counts as success. A failed copy does not stop the others, so
// `error` ends up with the last failure.
bool PrepareInstallFolder(const fs::path& folder, const fs::path& resourceFolder, std::string* error) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) {
        if (error) *error = folder.string() + ": " + (ec ? ec.message() : std::string("not a folder"));
        return false;
    }
    if (resourceFolder.empty() || !fs::is_directory(resourceFolder, ec)) return true;
    bool ok = true;
    for (const auto& entry : fs::directory_iterator(resourceFolder, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        fs::path target = folder / entry.path().filename();
        if (fs::exists(target, ec)) continue;  // the user's copy stays
        fs::copy_file(entry.path(), target, fs::copy_options::skip_existing, ec);
        if (ec) {
            ok = false;
            if (error) *error = target.string() + ": " + ec.message();
        }
    }
    return ok;
}

fs::path UserTempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::error_code ec;
    if (tmp && *tmp == '/' && fs::is_directory(tmp, ec)) return tmp;
    return "/tmp";
}

fs::path MakePrivateTempDir(const std::string& prefix, std::string* error) {
    // The prefix is ours, never a name from outside: keep it to one component.
    std::string safe;
    for (char c : prefix) safe.push_back(c == '/' ? '_' : c);
    std::string tmpl = (UserTempFolder() / (safe + "XXXXXX")).string();
    // mkdtemp writes the chosen name over the six X characters in tmpl and creates the folder with
    // access for the owner alone, so tmpl is then the result.
    if (!::mkdtemp(tmpl.data())) {
        if (error) *error = tmpl + ": " + std::strerror(errno);
        return {};
    }
    return tmpl;
}

fs::path MakePrivateDirIn(const fs::path& parent, const std::string& prefix, std::string* error) {
    // An empty parent would make the template relative and put the folder in the current one.
    if (parent.empty()) {
        if (error) *error = "no folder given";
        return {};
    }
    std::string safe;
    for (char c : prefix) safe.push_back(c == '/' ? '_' : c);
    std::string tmpl = (parent / (safe + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) {
        if (error) *error = tmpl + ": " + std::strerror(errno);
        return {};
    }
    return tmpl;
}

// The first XDG_DOWNLOAD_DIR line that yields an absolute path wins; one that does not is passed
// over and reading goes on. The folder returned need not exist.
fs::path UserDownloadFolder() {
    fs::path home = UserHomeFolder();
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path config = (xdg && *xdg == '/') ? fs::path(xdg) : home / ".config";
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line[p] == '#') continue;
        if (line.compare(p, 17, "XDG_DOWNLOAD_DIR=") != 0) continue;
        std::string v = line.substr(p + 17);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) {  // the format allows \" escapes
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out.push_back(v[i]);
        }
        // Five characters are replaced: with a home of /home/user, "$HOME/Files" becomes
        // "/home/user/Files".
        if (out.rfind("$HOME", 0) == 0) out = home.string() + out.substr(5);
        if (!out.empty() && out.front() == '/') return out;
    }
    return home / "Downloads";
}

PrivateTempDir::PrivateTempDir(const std::string& prefix) : m_path(MakePrivateTempDir(prefix)) {}

PrivateTempDir::~PrivateTempDir() {
    // Empty when the folder could not be made, so there is nothing to remove.
    if (m_path.empty()) return;
    std::error_code ec;
    fs::remove_all(m_path, ec);  // only the tree mkdtemp made for us
}

// Lists root and the folders under it, deepest first: root, a, a/b and c come out as a/b, a, c,
// root. Symbolic links are neither listed nor entered, and a root that is itself a link gives an
// empty list. An error during the walk ends it with what was found so far.
std::vector<std::filesystem::path> DirectoriesBelow(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<std::pair<size_t, fs::path>> found;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) return {};
    found.emplace_back(0, root);
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            found.emplace_back(static_cast<size_t>(it.depth()) + 1, it->path());
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    for (auto& [depth, path] : found) out.push_back(std::move(path));
    return out;
}

// Because children come before parents, a folder holding nothing but empty folders is itself empty
// by its turn. Root is removed too if it ends up empty; the result tells whether it still exists.
// Entries in `keep` must be spelled as DirectoriesBelow builds them, since paths are compared as
// written.
bool RemoveEmptyFoldersBelow(const std::filesystem::path& root, const std::vector<std::filesystem::path>& keep) {
    namespace fs = std::filesystem;
    for (const fs::path& dir : DirectoriesBelow(root)) {
        if (std::find(keep.begin(), keep.end(), dir) != keep.end()) continue;
        std::error_code ec;
        if (fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
    }
    std::error_code ec;
    return fs::exists(fs::symlink_status(root, ec));
}

}  // namespace morvane
