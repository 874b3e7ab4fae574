#include "platform/FilePlacement.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>

namespace morvane {

namespace {

// What a file system answers when it has no hard links (FAT, exFAT, FUSE
// file systems without a link operation).
bool NoHardLinks(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

}  // namespace

// Temporary names differ per call; O_EXCL decides, so a clash only costs a try.
std::string NewTempName() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static const char kHex[] = "0123456789abcdef";
    uint64_t bits = random();
    std::string name = ".vornhal-";
    for (int i = 0; i < 16; ++i, bits >>= 4) name.push_back(kHex[bits & 15]);
    return name + ".part";
}

int PlaceFile(int dirFd, const std::string& from, const std::string& to, bool replace) {
    if (replace) return ::renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0 ? 0 : errno;
    // ext4, vfat, exfat (kernel drivers), tmpfs, btrfs, xfs ...
    if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // The file system refuses the flag (FUSE file systems, old kernels): a
    // hard link never replaces an entry either.
    if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) == 0) {
        ::unlinkat(dirFd, from.c_str(), 0);
        return 0;
    }
    err = errno;
    if (!NoHardLinks(err)) return err;
    // Neither (exFAT or FAT through FUSE): check, then rename. This is not
    // atomic: an entry made by someone else between the two steps would be
    // replaced. The program's own writers never race for one name.
    struct stat st {};
    if (::fstatat(dirFd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0 ? 0 : errno;
}

PendingFile::~PendingFile() { Discard(); }

int PendingFile::Create(int dirFd, const std::string& finalName) {
    Discard();
    if (finalName.empty() || finalName.find('/') != std::string::npos) return EINVAL;
    const int dir = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dir < 0) return errno;
    const int err = OpenTemp(dir, finalName);
    if (err != 0) ::close(dir);
    return err;
}

int PendingFile::CreateInOpenFolder(int dirFd, const std::string& finalName) {
    Discard();
    if (finalName.empty() || finalName.find('/') != std::string::npos) return EINVAL;
    const int err = OpenTemp(dirFd, finalName);
    if (err == 0) m_borrowedDir = true;
    return err;
}

int PendingFile::OpenTemp(int dir, const std::string& finalName) {
    for (int tries = 0; tries < 64; ++tries) {
        std::string temp = NewTempName();
        const int fd = ::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            m_dirFd = dir;
            m_fd = fd;
            m_temp = std::move(temp);
            m_final = finalName;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

namespace {

// Links the open unnamed file `fd` into `dirFd` as `name` (never replacing
// an entry: EEXIST). By the descriptor itself where the kernel lets this
// process (root, or kernels that let the opener link its file): no path to
// walk. Else through /proc, which needs no privilege; a process refused
// once goes through /proc from then on.
int LinkUnnamed(int fd, int dirFd, const std::string& name) {
    static std::atomic<bool> byDescriptor{true};
    if (byDescriptor.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
        // Refused without the privilege: ENOENT (EPERM on some kernels).
        if (errno != ENOENT && errno != EPERM) return errno;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
    byDescriptor.store(false, std::memory_order_relaxed);
    return 0;
}

}  // namespace

int PendingFile::CreateUnnamedInOpenFolder(int dirFd, const std::string& finalName) {
    Discard();
    if (finalName.empty() || finalName.find('/') != std::string::npos) return EINVAL;
    // A folder whose file system refused an unnamed file is not asked again
    // while it stays the last one refused.
    static const bool procFds = ::access("/proc/self/fd", X_OK) == 0;
    static thread_local int refusedDir = -1;
    if (procFds && dirFd >= 0 && dirFd != refusedDir) {
        const int fd = ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
        if (fd >= 0) {
            m_dirFd = dirFd;
            m_borrowedDir = true;
            m_fd = fd;
            m_unnamed = true;
            m_final = finalName;
            return 0;
        }
        refusedDir = dirFd;
    }
    return CreateInOpenFolder(dirFd, finalName);
}

int PendingFile::PlaceUnnamed(bool replace, bool sync, const std::function<std::string()>& nextName,
                              bool keepIfTaken) {
    int err = 0;
    if (sync && ::fsync(m_fd) != 0) err = errno;
    bool linked = false;  // under m_final
    if (err == 0 && replace) {
        // Replacing in one step: under a temporary name first, then renamed
        // over the final one once closed, as a named temporary file is.
        for (int tries = 0; tries < 64; ++tries) {
            std::string temp = NewTempName();
            err = LinkUnnamed(m_fd, m_dirFd, temp);
            if (err == 0) m_temp = std::move(temp);
            if (err != EEXIST) break;
        }
    } else if (err == 0) {
        err = LinkUnnamed(m_fd, m_dirFd, m_final);
        if (err == EEXIST && keepIfTaken) return err;  // still open, still without a name
        for (int tries = 0; err == EEXIST && nextName && tries < 64; ++tries) {
            std::string next = nextName();
            if (next.empty() || next.find('/') != std::string::npos || next == m_final) break;
            m_final = std::move(next);
            err = LinkUnnamed(m_fd, m_dirFd, m_final);
        }
        linked = err == 0;
    }
    // A close that reports a failed write (NFS, FUSE) counts; EINTR does not.
    if (::close(m_fd) != 0 && errno != EINTR && err == 0) err = errno;
    m_fd = -1;
    if (err != 0 && linked) ::unlinkat(m_dirFd, m_final.c_str(), 0);  // its bytes may be short
    if (err == 0 && replace) err = PlaceFile(m_dirFd, m_temp, m_final, true);
    if (err == 0) m_temp.clear();
    Discard();
    return err;
}

int PendingFile::CreateForPath(const std::string& finalPath) {
    const size_t slash = finalPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : finalPath.substr(0, slash);
    const std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno;
    const int err = Create(dir, name);
    ::close(dir);
    return err;
}

int PendingFile::Place(bool replace, bool sync, const std::function<std::string()>& nextName) {
    return PlaceAs(replace, sync, nextName, false);
}

int PendingFile::PlaceUnlessTaken() { return PlaceAs(false, false, {}, true); }

bool PendingFile::SetFinalName(const std::string& finalName) {
    if (finalName.empty() || finalName.find('/') != std::string::npos) return false;
    m_final = finalName;
    return true;
}

int PendingFile::PlaceAs(bool replace, bool sync, const std::function<std::string()>& nextName, bool keepIfTaken) {
    if (m_fd < 0 && !m_closed) return EBADF;
    if (m_unnamed) return PlaceUnnamed(replace, sync, nextName, keepIfTaken);
    int err = 0;
    if (m_fd >= 0) {
        if (sync && ::fsync(m_fd) != 0) err = errno;
        // A close that reports a failed write (NFS, FUSE) counts; EINTR does not:
        // the descriptor is gone and nothing was lost.
        if (::close(m_fd) != 0 && errno != EINTR && err == 0) err = errno;
        m_fd = -1;
    }
    if (err == 0) err = PlaceFile(m_dirFd, m_temp, m_final, replace);
    if (err == EEXIST && !replace && keepIfTaken) {
        m_closed = true;  // whole under its temporary name
        return err;
    }
    for (int tries = 0; err == EEXIST && !replace && nextName && tries < 64; ++tries) {
        std::string next = nextName();
        if (next.empty() || next.find('/') != std::string::npos || next == m_final) break;
        m_final = std::move(next);
        err = PlaceFile(m_dirFd, m_temp, m_final, false);
    }
    if (err == 0) m_temp.clear();
    Discard();
    return err;
}

void PendingFile::Discard() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (m_dirFd >= 0) {
        if (!m_temp.empty()) ::unlinkat(m_dirFd, m_temp.c_str(), 0);
        if (!m_borrowedDir) ::close(m_dirFd);
    }
    m_dirFd = -1;
    m_borrowedDir = false;
    m_unnamed = false;
    m_closed = false;
    m_temp.clear();
    m_final.clear();
}

}  // namespace morvane
