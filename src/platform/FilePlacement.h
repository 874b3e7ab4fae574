#pragma once
// Putting a finished file in place. Output is written under a temporary name
// in its destination folder and takes its final name only once it is whole,
// so that a write that fails (a full disk, a file-size limit, an I/O error)
// never leaves a partial or empty file under a name that looks recovered.
//
// Putting in place must work on every file system the program writes to,
// USB sticks (FAT, exFAT) and FUSE mounts included, which differ in what
// they offer: see PlaceFile.
#include <functional>
#include <string>

namespace morvane {

// A fresh temporary name, ".vornhal-<16 random hex digits>.part", for output
// written beside its final name (here and on an FTP server).
std::string NewTempName();

// Gives the entry `from` of the folder `dirFd` (AT_FDCWD for paths relative
// to the current folder) the name `to` in the same folder. With `replace` an
// existing `to` is replaced; without it an existing `to` is never touched
// and the result is EEXIST. 0 on success, else the errno value of the
// failure.
int PlaceFile(int dirFd, const std::string& from, const std::string& to, bool replace);

// A new file written under a temporary name (".vornhal-<random>.part", made
// with O_EXCL, so never an existing entry) in the folder of its final name.
// The destructor removes a file that was not put in place.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary file for `finalName` (one name, no folder) in
    // the folder `dirFd`, which is duplicated, so the caller may close its
    // own. 0 on success, else an errno value.
    int Create(int dirFd, const std::string& finalName);
    // The same without duplicating `dirFd`: the caller keeps it open until
    // the file is placed or discarded (a saver writing many files into one
    // folder saves two system calls a file).
    int CreateInOpenFolder(int dirFd, const std::string& finalName);
    // The same for a path: the folder is the path's parent.
    int CreateForPath(const std::string& finalPath);
    // As CreateInOpenFolder, but where the file system can (O_TMPFILE:
    // ext4, xfs, btrfs, tmpfs) the file has no name at all until Place links
    // it under its final one: one change to the folder in place of two (a
    // temporary entry, then the rename), and nothing left behind if the
    // program dies. Elsewhere (FAT, exFAT, FUSE) a temporary name as above;
    // TempName() is then the only difference a caller sees (empty).
    int CreateUnnamedInOpenFolder(int dirFd, const std::string& finalName);

    // Made and neither placed nor discarded (a file PlaceUnlessTaken found
    // taken may be closed already).
    bool IsOpen() const { return m_fd >= 0 || m_closed; }
    // The open temporary file, -1 when none.
    int Fd() const { return m_fd; }
    // The file has no name until placed (an open O_TMPFILE file): what is
    // done to the open file (its times) lasts, whatever the file system.
    bool IsUnnamed() const { return m_unnamed && m_fd >= 0; }
    const std::string& TempName() const { return m_temp; }

    // Closes the file (syncing it first when `sync`) and gives it its final
    // name (PlaceFile with `replace`). Without `replace`, while the name is
    // taken the names `nextName` gives are tried in turn (a bounded number,
    // until it gives an empty one). 0 on success; on failure the temporary
    // file is removed and the errno value returned.
    int Place(bool replace, bool sync = false, const std::function<std::string()>& nextName = {});
    // As Place(false), but a name found taken leaves the file pending
    // (EEXIST): the caller then gives it another name (SetFinalName, then
    // Place) or discards it. The taking is the check: nothing asks the
    // folder first.
    int PlaceUnlessTaken();
    // The name a later Place gives the file (one name, no folder). False,
    // nothing changed, for an empty name or one with a '/'.
    bool SetFinalName(const std::string& finalName);
    // Closes and removes the temporary file.
    void Discard();

private:
    int OpenTemp(int dir, const std::string& finalName);
    int PlaceAs(bool replace, bool sync, const std::function<std::string()>& nextName, bool keepIfTaken);
    // Place for a file without a name.
    int PlaceUnnamed(bool replace, bool sync, const std::function<std::string()>& nextName, bool keepIfTaken);

    int m_dirFd = -1;  // owned unless m_borrowedDir
    bool m_borrowedDir = false;
    int m_fd = -1;
    bool m_unnamed = false;  // O_TMPFILE: no entry until placed
    bool m_closed = false;   // closed under m_temp, its name found taken
    std::string m_temp;
    std::string m_final;
};

}  // namespace morvane
