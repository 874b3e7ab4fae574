#pragma once
// Where the saving thread writes: a local folder (entered through directory
// descriptors, never the process's current directory) or a folder on an FTP
// server (libcurl). Names handed in are already made safe (SafeName.h), so a
// destination only ever creates entries inside the folder it is in.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvane {

struct FoundItem;
struct CopyContext;
class IScanProgress;

// What the saving run offers a destination that fills its files itself:
// the user's stop request and its prompt, the progress bars (the second
// one follows the file) and the run's log.
class ISaveRun {
public:
    virtual ~ISaveRun() = default;
    virtual bool StopRequested() const = 0;
    // The stop prompt before a unit of work; the ABORT_* answer.
    virtual int AskAbortSaving(const std::string& name) = 0;
    virtual IScanProgress& Progress() = 0;
    virtual void LogLine(const std::string& text) = 0;
};

// One file being written. A local file is written under a temporary name
// and takes its own name in Close, so a file whose writes failed never
// appears under its name; an FTP file is spooled and uploaded in Close.
class ISaveOutputFile {
public:
    virtual ~ISaveOutputFile() = default;
    // False when the bytes could not be written (the reason in Error()).
    virtual bool Write(const uint8_t* data, size_t length) = 0;
    // Finishes the file and puts it under its name (an FTP file is uploaded
    // here). False, with nothing under the name, on failure.
    virtual bool Close() = 0;
    // Drops what was written: nothing appears under the file's name (a
    // local file is removed, an FTP file is not uploaded). The remote agent
    // has no way to remove a file: there the part written stays.
    virtual void Discard() = 0;
    // Why the file failed; it names what the failure left at the destination
    // that could not be removed (the part the agent wrote, an upload the
    // server kept).
    virtual std::string Error() const = 0;
    // The modification time the file gets as Close puts it in place. False
    // when this file cannot take it (the caller then asks the destination
    // once the file is closed; FTP files keep the server's times).
    virtual bool SetModifiedTime(int64_t /*unixSeconds*/) { return false; }
    // Close failed only because the name was found taken as the file was put
    // in place (the folder said it was free: another program took it
    // meanwhile, or the file system does not tell the names apart). The
    // file is still whole and pending: CloseAs puts it under the name the
    // clash was answered with, Discard drops it.
    virtual bool NameTaken() const { return false; }
    // Close under `name`, replacing an existing file only with `overwrite`.
    virtual bool CloseAs(const std::string& /*name*/, bool /*overwrite*/) { return false; }
};

class ISaveDestination {
public:
    virtual ~ISaveDestination() = default;
    // Opens the destination's root folder (creating it when missing, and
    // logging in for FTP). False with a reason when it cannot be used (a
    // local folder in which no entry can be created cannot be used); a
    // local folder's reason is the whole message, saying whether the folder
    // could not be made or, being there, could not be opened or written in.
    virtual bool Open(std::string& error) = 0;
    // Creates (an existing folder is reused) and enters a folder below the
    // current one. False when it cannot be entered.
    virtual bool EnterFolder(const std::string& name) = 0;
    virtual void LeaveFolder() = 0;
    // The current folder as shown and logged, ending with the separator.
    virtual std::string FolderText() const = 0;
    // Whether an entry of that name exists in the current folder (an entry
    // that cannot be opened still exists); size receives its size.
    virtual bool Exists(const std::string& name, uint64_t& size) = 0;
    // A new file in the current folder. Without overwrite an existing entry
    // is never replaced (the call fails, and so does Close when the name was
    // taken meanwhile); with it the existing file is replaced only when the
    // new one is finished. Null on failure.
    virtual std::unique_ptr<ISaveOutputFile> CreateFile(const std::string& name, bool overwrite,
                                                        std::string& error) = 0;
    // Local destinations: full path of a name in the current folder (the ZIP
    // writer opens archives by path) and the modification time of a saved
    // file. FTP files keep the server's times.
    virtual std::string PathOf(const std::string& name) const = 0;
    virtual bool SetModifiedTime(const std::string& name, int64_t unixSeconds) = 0;
    // Bytes free at the destination; false when unknown (FTP).
    virtual bool FreeBytes(uint64_t& bytes) const = 0;
    // Why the last EnterFolder failed, when the destination knows; empty
    // otherwise.
    virtual std::string LastError() const { return std::string(); }
    // Why nothing more can be written here (the connection to the remote
    // agent is gone); empty while the destination can be written.
    virtual std::string Lost() { return std::string(); }

    // A destination that fills its files itself: the remote agent copies
    // the data from its own disk, so no byte of a file passes through the
    // saver. For such a destination the saver calls CopyItem in place of
    // writing the file's bytes, and FinishItem once the file is closed in
    // place of setting its time; local and FTP folders do neither.
    virtual bool CopiesItems() const { return false; }
    // Fills the file just created with the item's data, counting in ctx as
    // a source's copy does.
    virtual void CopyItem(const FoundItem&, bool /*folderDeleted*/, CopyContext&, ISaveRun&) {}
    // The closed file `name` gets the item's times; a file that does not
    // hold the item is a failed write (error says why).
    virtual void FinishItem(const FoundItem&, const std::string& /*name*/, CopyContext&, std::string& /*error*/) {}
};

// A local folder. A relative root is taken below the process's current
// directory.
std::unique_ptr<ISaveDestination> MakeLocalDestination(const std::string& root);

struct FtpLogin {
    std::string server;
    int port = 21;
    std::string user;
    std::string password;  // kept in memory for the run only, never logged
    std::string folder;    // absolute ("/a/b") or relative to the login folder
    long timeoutSeconds = 30;
    // A transfer that moves fewer than stallBytesPerSecond on average over
    // stallSeconds (waiting for the server's answer after the data
    // included) counts as a server that stopped answering: it fails, and
    // nothing more is sent to that server in the run (Lost says why).
    long stallSeconds = 60;
    long stallBytesPerSecond = 1024;
    // True when the user asked to stop: an upload under way ends at once.
    std::function<bool()> stopRequested;
};
// An FTP folder. Open logs in and creates the folder; a failed login gives
// error with the server's reason (never the password). Once the server
// stopped answering, or a connection broke and the server cannot be
// reached again, Lost names it and every later call fails at once.
std::unique_ptr<ISaveDestination> MakeFtpDestination(const FtpLogin& login);

// The folder below which free space is counted for a local path: the path
// itself or its nearest existing parent.
bool LocalFreeBytes(const std::string& path, uint64_t& bytes);

}  // namespace morvane
