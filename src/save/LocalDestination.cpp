#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_set>

#include "platform/FilePlacement.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/FileTimes.h"
#include "save/SaveDestination.h"

namespace morvane {

namespace {

namespace fs = std::filesystem;

std::string ErrnoText(int err) { return std::strerror(err); }

// The destination folder is there, but cannot be opened or written in.
const std::string kCannotOpenFolder = "Unable to open folder : ";
const std::string kCannotWriteFolder = "Unable to write to folder : ";

// An entered folder's descriptor, closed when neither the destination nor a
// file being written in it holds it any more. A folder this run made starts
// empty, and while it is trusted its entries are the ones made through the
// destination: whether a name is free is answered without asking the file
// system. Anything unforeseen (a name found taken when a file is put in
// place, an entry the destination did not make, an archive written by path)
// ends the trust, and the file system is asked from then on.
class OpenFolder {
public:
    OpenFolder(int fd, bool madeEmpty) : m_fd(fd), m_known(madeEmpty) {}
    ~OpenFolder() { ::close(m_fd); }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    int Fd() const { return m_fd; }
    // Whether `name` is known free without asking the file system.
    bool KnownFree(const std::string& name) const { return m_known && m_names.count(name) == 0; }
    void Made(const std::string& name) {
        if (m_known) m_names.insert(name);
    }
    void Distrust() {
        m_known = false;
        m_names.clear();
    }

private:
    int m_fd;
    bool m_known;
    std::unordered_set<std::string> m_names;  // entries made here, while m_known
};

// Written without a name, or under a temporary one, beside its own; Close
// puts it in place. The file holds its folder's descriptor, which its
// pending file borrows.
class LocalOutputFile : public ISaveOutputFile {
public:
    LocalOutputFile(std::shared_ptr<OpenFolder> folder, std::unique_ptr<PendingFile> file, std::string name,
                    bool overwrite, bool assumedFree)
        : m_folder(std::move(folder)),
          m_file(std::move(file)),
          m_name(std::move(name)),
          m_overwrite(overwrite),
          m_assumedFree(assumedFree) {}
    bool Write(const uint8_t* data, size_t length) override {
        while (length > 0) {
            const ssize_t n = ::write(m_file->Fd(), data, length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                m_error = ErrnoText(n < 0 ? errno : ENOSPC);
                return false;
            }
            data += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    bool SetModifiedTime(int64_t unixSeconds) override {
        m_time = unixSeconds;
        return true;
    }
    bool Close() override {
        if (!m_file->IsOpen()) return m_error.empty();
        // A file without a name takes its time before it gets one: one call
        // on the open file, and no later write can change it. A file under a
        // temporary name (FAT, exFAT, FUSE) takes it once in place, by name,
        // where the file system may have stamped the close.
        const bool unnamed = m_file->IsUnnamed();
        if (m_time && unnamed) SetOpenFileTime(m_file->Fd(), *m_time);
        if (m_assumedFree && !m_overwrite) {
            const int err = m_file->PlaceUnlessTaken();
            if (err == EEXIST) {
                m_taken = true;
                m_folder->Distrust();
                m_error = ErrnoText(err);
                return false;
            }
            return Placed(err, unnamed);
        }
        return Placed(m_file->Place(m_overwrite), unnamed);
    }
    bool NameTaken() const override { return m_taken && m_file->IsOpen(); }
    bool CloseAs(const std::string& name, bool overwrite) override {
        if (!NameTaken() || !m_file->SetFinalName(name)) return false;
        m_taken = false;
        m_name = name;
        m_error.clear();
        const bool unnamed = m_file->IsUnnamed();  // its time is set already
        return Placed(m_file->Place(overwrite), unnamed);
    }
    void Discard() override { m_file->Discard(); }
    std::string Error() const override { return m_error; }

private:
    // After placing: the name is the folder's, and a file that had one
    // while it was written takes its time now.
    bool Placed(int err, bool wasUnnamed) {
        if (err != 0) {
            m_error = ErrnoText(err);
            return false;
        }
        m_folder->Made(m_name);
        if (m_time && !wasUnnamed) SetSavedFileTime(m_folder->Fd(), m_name, *m_time);
        return true;
    }

    std::shared_ptr<OpenFolder> m_folder;  // declared first: outlives m_file
    std::unique_ptr<PendingFile> m_file;   // removed unless put in place
    std::string m_name;
    bool m_overwrite;
    bool m_assumedFree;  // the folder's list, not the file system, said the name was free
    bool m_taken = false;
    std::optional<int64_t> m_time;
    std::string m_error;
};

class LocalDestination : public ISaveDestination {
public:
    explicit LocalDestination(std::string root) : m_root(std::move(root)) {}

    bool Open(std::string& error) override {
        std::error_code ec;
        fs::path root = fs::path(m_root);
        if (root.is_relative()) root = fs::current_path(ec) / root;
        root = root.lexically_normal();
        std::error_code made;
        // Made now: empty, its entries all the destination's own.
        const bool madeEmpty = fs::create_directories(root, made) && !made;
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            // The reason it could not be made says more than "no such
            // folder"; a folder that is there could not be opened.
            error = made ? LoadString(IDS_CANNOT_CREATE_FOLDER) + root.string() + ": " + made.message()
                         : kCannotOpenFolder + root.string() + ": " + ErrnoText(errno);
            return false;
        }
        // A folder nothing can be created in (a read-only mount, no write
        // permission) fails here, once, rather than file by file. The
        // effective ids are asked: root passes the permission bits but not a
        // read-only mount.
        if (::faccessat(fd, ".", W_OK, AT_EACCESS) != 0) {
            error = kCannotWriteFolder + root.string() + ": " + ErrnoText(errno);
            ::close(fd);
            return false;
        }
        m_fds.push_back(std::make_shared<OpenFolder>(fd, madeEmpty));
        std::string text = root.string();
        if (text.empty() || text.back() != '/') text.push_back('/');
        m_texts.push_back(text);
        return true;
    }
    bool EnterFolder(const std::string& name) override {
        m_lastError.clear();
        if (m_fds.empty()) return false;
        m_freeName.clear();
        OpenFolder& parent = *m_fds.back();
        bool made = ::mkdirat(parent.Fd(), name.c_str(), 0755) == 0;
        if (!made && errno != EEXIST) {
            m_lastError = ErrnoText(errno);
            return false;
        }
        // An entry the folder's list did not hold: someone else's, or one
        // the file system does not tell apart from another name.
        if (!made && parent.KnownFree(name)) parent.Distrust();
        if (made) parent.Made(name);
        const int fd = ::openat(parent.Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            m_lastError = ErrnoText(errno);
            return false;
        }
        m_fds.push_back(std::make_shared<OpenFolder>(fd, made));
        m_texts.push_back(m_texts.back() + name + "/");
        return true;
    }
    void LeaveFolder() override {
        if (m_fds.size() <= 1) return;
        m_freeName.clear();
        m_fds.pop_back();
        m_texts.pop_back();
    }
    std::string FolderText() const override { return m_texts.empty() ? std::string() : m_texts.back(); }
    bool Exists(const std::string& name, uint64_t& size) override {
        size = 0;
        m_freeName.clear();
        m_freeKnown = false;
        struct stat st;
        if (m_fds.empty()) return false;
        if (m_fds.back()->KnownFree(name)) {
            m_freeName = name;
            m_freeKnown = true;
            return false;
        }
        if (::fstatat(m_fds.back()->Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) m_freeName = name;
            return false;
        }
        size = static_cast<uint64_t>(st.st_size);
        return true;
    }
    std::unique_ptr<ISaveOutputFile> CreateFile(const std::string& name, bool overwrite, std::string& error) override {
        if (m_fds.empty()) return nullptr;
        // A name Exists has just found free is not asked again: the saver
        // asks just before creating, and Close never replaces an entry made
        // meanwhile.
        const bool knownFree = !m_freeName.empty() && m_freeName == name;
        // Free by the folder's list alone: placing the file is the check.
        const bool assumedFree = knownFree && m_freeKnown;
        m_freeName.clear();
        m_freeKnown = false;
        struct stat st;
        if (!overwrite && !knownFree && ::fstatat(m_fds.back()->Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            error = ErrnoText(EEXIST);
            return nullptr;
        }
        auto file = std::make_unique<PendingFile>();
        if (const int err = file->CreateUnnamedInOpenFolder(m_fds.back()->Fd(), name)) {
            error = ErrnoText(err);
            return nullptr;
        }
        return std::make_unique<LocalOutputFile>(m_fds.back(), std::move(file), name, overwrite, assumedFree);
    }
    // Whatever is made by path (an archive) is not in the folder's list.
    std::string PathOf(const std::string& name) const override {
        if (!m_fds.empty()) m_fds.back()->Distrust();
        return FolderText() + name;
    }
    bool SetModifiedTime(const std::string& name, int64_t unixSeconds) override {
        m_freeName.clear();
        m_freeKnown = false;
        return !m_fds.empty() && SetSavedFileTime(m_fds.back()->Fd(), name, unixSeconds);
    }
    bool FreeBytes(uint64_t& bytes) const override { return LocalFreeBytes(FolderText(), bytes); }
    std::string LastError() const override { return m_lastError; }

private:
    std::string m_root;
    std::string m_lastError;
    std::vector<std::shared_ptr<OpenFolder>> m_fds;
    // The name the last Exists found free in the current folder, until any
    // other call; m_freeKnown: by the folder's list, not the file system.
    std::string m_freeName;
    bool m_freeKnown = false;
    std::vector<std::string> m_texts;
};

}  // namespace

bool LocalFreeBytes(const std::string& path, uint64_t& bytes) {
    std::error_code ec;
    fs::path p = fs::path(path);
    if (p.is_relative()) p = fs::current_path(ec) / p;
    p = p.lexically_normal();
    for (int guard = 0; guard < 4096; ++guard) {
        struct statvfs sv;
        if (::statvfs(p.c_str(), &sv) == 0) {
            bytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
            return true;
        }
        if (!p.has_parent_path() || p.parent_path() == p) break;
        p = p.parent_path();
    }
    return false;
}

std::unique_ptr<ISaveDestination> MakeLocalDestination(const std::string& root) {
    return std::make_unique<LocalDestination>(root);
}

}  // namespace morvane
