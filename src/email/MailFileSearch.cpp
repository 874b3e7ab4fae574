// The PST and DBX file search. See MailFileSearch.h.
#include "email/MailFileSearch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/Paths.h"
#include "pst/PstRecoveryState.h"

namespace morvane {

namespace {
namespace mail_file_search {

// Kernel file systems that hold no user files (walking /proc or /sys would
// never end well), and memory or image file systems not offered as places.
constexpr const char* kPseudoTypes[] = {
    "proc",       "sysfs",    "cgroup",     "cgroup2", "devpts",    "devtmpfs",        "debugfs",    "tracefs",
    "securityfs", "pstore",   "bpf",        "mqueue",  "hugetlbfs", "configfs",        "fusectl",    "binfmt_misc",
    "autofs",     "efivarfs", "rpc_pipefs", "nsfs",    "selinuxfs", "fuse.gvfsd-fuse", "fuse.portal"};
// These are offered as places although their mount source is normally a server or share name and
// not a /dev/ path.
constexpr const char* kNetworkTypes[] = {"nfs",  "nfs4", "cifs",       "smb3",        "smbfs",    "9p",
                                         "ceph", "afs",  "fuse.sshfs", "fuse.rclone", "glusterfs"};
constexpr const char* kImageTypes[] = {"squashfs"};
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The array is taken by reference so that its length N is deduced. Names are compared whole, so
// "nfs" does not cover "nfs4" and each variant needs its own entry.
template <size_t N>
bool TypeIn(const std::string& type, const char* const (&list)[N]) {
    for (const char* t : list)
        if (type == t) return true;
    return false;
}

char LowerCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // The first digit stops at 3 so that the value fits a byte: \377 gives 3*64 + 7*8 + 7 =
        // 255, and \040 gives 4*8 = 32, a blank. A backslash without three such digits after it is
        // copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out.push_back(
                static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// The metadata of a matching entry: the file behind a link when there is
// one, else the entry itself.
FoundMailFile Describe(int dirFd, const char* name, std::string path) {
    FoundMailFile f;
    f.path = std::move(path);
    struct statx sx {};
    const unsigned mask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME;
    // The first call follows links; it fails for a link whose target is gone, and the second then
    // reads the link itself. If both fail, the result carries only the path.
    if (::statx(dirFd, name, AT_STATX_SYNC_AS_STAT, mask, &sx) != 0 &&
        ::statx(dirFd, name, AT_STATX_SYNC_AS_STAT | AT_SYMLINK_NOFOLLOW, mask, &sx) != 0)
        return f;
    if (S_ISREG(sx.stx_mode)) f.size = sx.stx_size;
    // The returned mask tells which times the file system really supplied; a creation time is
    // often missing, and the field then keeps its default.
    if (sx.stx_mask & STATX_BTIME) f.created = sx.stx_btime.tv_sec;
    if (sx.stx_mask & STATX_MTIME) f.modified = sx.stx_mtime.tv_sec;
    return f;
}

}  // namespace mail_file_search
}  // namespace

const char* MailFileSuffix(MailFileKind kind) { return kind == MailFileKind::Pst ? ".pst" : ".dbx"; }

bool MatchesMailFileName(std::string_view name, MailFileKind kind) {
    const std::string_view suffix = MailFileSuffix(kind);
    // Must come before the substr below, whose start would otherwise wrap around for a name
    // shorter than the suffix. A name that is just the suffix matches.
    if (name.size() < suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i)
        if (mail_file_search::LowerCase(tail[i]) != suffix[i]) return false;
    return true;
}

std::vector<MountInfoEntry> ParseMountInfo(const std::string& text) {
    std::vector<MountInfoEntry> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream in(line);
        std::vector<std::string> fields;
        std::string f;
        while (in >> f) fields.push_back(f);
        size_t dash = 0;
        // Six fixed fields come first and the number of optional ones varies, so the type can only
        // be found from the dash. In "25 1 8:2 / /home rw shared:3 - ext4 /dev/sda2 rw" the dash
        // is field 7, the type field 8 and the source field 9.
        for (size_t i = 6; i < fields.size(); ++i)
            if (fields[i] == "-") {
                dash = i;
                break;
            }
        // A dash index of 0 means none was found, since the search starts at 6. Such lines, and
        // those with nothing after the dash, are dropped.
        if (fields.size() < 7 || dash == 0 || dash + 1 >= fields.size()) continue;
        MountInfoEntry e;
        // Unescaped only after the split at blanks, otherwise a mount point with a blank in its
        // name would fall into two fields.
        e.mountPoint = mail_file_search::Unescape(fields[4]);
        e.fsType = fields[dash + 1];
        e.source = dash + 2 < fields.size() ? mail_file_search::Unescape(fields[dash + 2]) : std::string();
        unsigned major = 0, minor = 0;
        if (std::sscanf(fields[2].c_str(), "%u:%u", &major, &minor) == 2) e.device = makedev(major, minor);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> MailSearchPlaces(const std::vector<MountInfoEntry>& mounts, const std::string& home) {
    std::vector<std::string> places;
    // Keeps the first occurrence of each absolute path, so the order of the calls is the order of
    // the places, and a root mount in the list does not repeat "/".
    auto add = [&](const std::string& p) {
        if (p.empty() || p.front() != '/') return;
        for (const std::string& have : places)
            if (have == p) return;
        places.push_back(p);
    };
    add("/");
    add(home);
    for (const MountInfoEntry& m : mounts) {
        // Tested before the source, because a squashfs image is usually mounted from a /dev/loop
        // device and would otherwise pass as a disk.
        if (mail_file_search::TypeIn(m.fsType, mail_file_search::kPseudoTypes) ||
            mail_file_search::TypeIn(m.fsType, mail_file_search::kImageTypes))
            continue;
        const bool network = mail_file_search::TypeIn(m.fsType, mail_file_search::kNetworkTypes);
        const bool blockDevice = m.source.rfind("/dev/", 0) == 0;
        if (network || blockDevice) add(m.mountPoint);
    }
    return places;
}

namespace {
namespace mail_file_search {

// When the list cannot be read the text is empty and so is the result; the places are then just
// "/" and the home folder, and no device is skipped.
std::vector<MountInfoEntry> ReadMounts() {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return ParseMountInfo(text.str());
}

}  // namespace mail_file_search
}  // namespace

std::vector<std::string> MailSearchPlaces() {
    return MailSearchPlaces(mail_file_search::ReadMounts(), UserHomeFolder().string());
}

// The numbers are built with makedev, so the search can compare them directly with the st_dev of
// an opened folder.
std::set<dev_t> PseudoFileSystemDevices(const std::vector<MountInfoEntry>& mounts) {
    std::set<dev_t> devices;
    for (const MountInfoEntry& m : mounts)
        if (mail_file_search::TypeIn(m.fsType, mail_file_search::kPseudoTypes)) devices.insert(m.device);
    return devices;
}

// The same text as the size in the PST recovery log.
std::string FormatFoundFileSize(uint64_t size) { return pst::PstSizeText(size); }

std::string FoundFileTimeText(std::optional<int64_t> secondsSince1970) {
    // An absent time, zero and anything before 1970 all give an empty text.
    if (!secondsSince1970 || *secondsSince1970 <= 0) return {};
    const time_t t = static_cast<time_t>(*secondsSince1970);
    struct tm local {};
    if (!::localtime_r(&t, &local)) return {};
    // Both values index the name tables below.
    if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11) return {};
    // Day and month names in English whatever the locale, as ctime gives them.
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %d", mail_file_search::kDayNames[local.tm_wday],
                  mail_file_search::kMonthNames[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_year + 1900);
    return text;
}

MailSearchStats SearchMailFiles(const std::string& start, MailFileKind kind, MailSearchControl& control,
                                const MailFileFoundFn& onFound) {
    return SearchMailFiles(start, kind, control, onFound, PseudoFileSystemDevices(mail_file_search::ReadMounts()));
}

// Walks the tree with an explicit stack instead of recursion, so depth costs no call stack and
// only one folder is open at a time. Folders that cannot be opened are passed over, and a stop
// returns the counts reached so far.
MailSearchStats SearchMailFiles(const std::string& start, MailFileKind kind, MailSearchControl& control,
                                const MailFileFoundFn& onFound, const std::set<dev_t>& skipDevices) {
    MailSearchStats stats;
    // Device and inode together identify a folder, as inode numbers repeat across file systems.
    // This keeps a folder reachable by two paths, such as a bind mount, from being listed twice.
    std::set<std::pair<dev_t, ino_t>> visited;
    // Folders still to list, the next on top: a folder's sub-folders are
    // pushed in reverse so that the first is listed first, and all of its
    // tree before the second (depth first).
    std::vector<std::string> pending{start};
    std::vector<std::string> subFolders;
    bool first = true;
    while (!pending.empty()) {
        if (!control.Checkpoint()) {
            stats.stopped = true;
            break;
        }
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        // Only the start folder may be a link; below it links are refused, which keeps the walk
        // from leaving the tree or circling.
        const int openFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (first ? 0 : O_NOFOLLOW);
        first = false;
        const int fd = ::open(folder.c_str(), openFlags);
        if (fd < 0) continue;  // gone, denied, a link, a name too long
        struct stat st {};
        // Checked on the open descriptor, so the folder tested is the very one listed afterwards,
        // even if the path is changed in between.
        if (::fstat(fd, &st) != 0 || skipDevices.count(st.st_dev) || !visited.insert({st.st_dev, st.st_ino}).second) {
            ::close(fd);
            continue;
        }
        // On success the stream owns the descriptor and closedir closes it; only on failure must
        // it be closed here.
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            continue;
        }
        ++stats.folders;
        // Avoids a double slash when the start is "/" or ends in one.
        const std::string separator = (!folder.empty() && folder.back() == '/') ? "" : "/";
        const bool descend = control.SearchSubFolders();
        subFolders.clear();
        while (true) {
            // Asked for each entry too, so that a stop takes effect inside a very large folder.
            // The break leaves only the inner loop, so the folder is still closed before the outer
            // loop ends.
            if (!control.Checkpoint()) {
                stats.stopped = true;
                break;
            }
            const dirent* e = ::readdir(dir);
            if (!e) break;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            ++stats.entries;
            unsigned char type = e->d_type;
            // Some file systems do not report a type in the listing. The link itself is examined,
            // so a link to a folder is not taken for a folder; other kinds become DT_REG, as only
            // DT_DIR matters below.
            if (type == DT_UNKNOWN) {
                struct stat es {};
                if (::fstatat(::dirfd(dir), name, &es, AT_SYMLINK_NOFOLLOW) == 0)
                    type = S_ISDIR(es.st_mode) ? DT_DIR : S_ISLNK(es.st_mode) ? DT_LNK : DT_REG;
            }
            // The name alone decides, so links are reported as well. The count rises even without
            // a callback, which otherwise runs while the folder is still open.
            if (MatchesMailFileName(name, kind)) {
                ++stats.found;
                if (onFound) onFound(mail_file_search::Describe(::dirfd(dir), name, folder + separator + name));
            }
            if (descend && type == DT_DIR) subFolders.push_back(folder + separator + name);
        }
        ::closedir(dir);
        if (stats.stopped) break;
        for (auto it = subFolders.rbegin(); it != subFolders.rend(); ++it) pending.push_back(std::move(*it));
    }
    return stats;
}

}  // namespace morvane
