#pragma once
// The search for Outlook data files (".pst") and Outlook Express folder
// files (".dbx") behind the e-mail page's Find buttons, without any window:
// the places to look in, a depth-first walk of a folder and the texts of a
// found file's row.
//
// The walk lists the matching entries of a folder (the name ends in the
// kind's suffix in any letter case; a folder so named is listed too) before
// it enters any of the folder's sub-folders. It never follows a symbolic
// link into a folder, enters each folder (device, inode) at most once and
// does not enter the kernel's pseudo file systems (/proc, /sys, ...), so a
// link loop or a bind mount of a parent ends. A folder that cannot be
// listed contributes nothing. Before every directory entry the walk passes
// a gate: it waits there while the search is paused and ends at once when a
// stop is requested.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/PauseGate.h"

namespace morvane {

enum class MailFileKind { Pst, Dbx };

// ".pst" or ".dbx".
const char* MailFileSuffix(MailFileKind kind);
// The name ends in the kind's suffix, in any letter case.
bool MatchesMailFileName(std::string_view name, MailFileKind kind);

// One line of /proc/self/mountinfo as the search needs it.
struct MountInfoEntry {
    std::string mountPoint;  // unescaped ("\040" is a blank)
    std::string fsType;
    std::string source;
    dev_t device = 0;
};
std::vector<MountInfoEntry> ParseMountInfo(const std::string& text);

// The places offered to look in, standing in for the drive letters: "/",
// the home folder, then the mount points of file systems on block devices
// (local disks, USB media, mounted Windows volumes under /media, /run/media
// or /mnt) and of network file systems; no pseudo or memory file systems
// and no squashfs images. Each place once, in that order.
std::vector<std::string> MailSearchPlaces(const std::vector<MountInfoEntry>& mounts, const std::string& home);
// The same for this machine (/proc/self/mountinfo and $HOME).
std::vector<std::string> MailSearchPlaces();
// Devices of the pseudo file systems the walk does not enter.
std::set<dev_t> PseudoFileSystemDevices(const std::vector<MountInfoEntry>& mounts);

// A found file, as its row shows it.
struct FoundMailFile {
    std::string path;
    uint64_t size = 0;                // 0 for a folder
    std::optional<int64_t> created;   // seconds since 1970; absent when the file system keeps none
    std::optional<int64_t> modified;  // seconds since 1970
};

// Size text of a row: "512(Bytes)", "1.00(KB)", "976.56(KB)", "1.50(GB)"
// (the quotient cut, not rounded, after two decimals).
std::string FormatFoundFileSize(uint64_t size);
// A time of a row in local time, "Wed Jan 02 02:03:55 1980"; empty when
// absent or not after 1970-01-01 00:00:00 UTC.
std::string FoundFileTimeText(std::optional<int64_t> secondsSince1970);

// The pause gate and stop request of a search, shared by the thread that
// searches and the one that controls it.
class MailSearchControl {
public:
    // The walk waits at its next entry until Resume() or Stop().
    void Pause() { m_gate.Hold(); }
    void Resume() { m_gate.Release(); }
    // Ends the walk at its next entry (also out of a pause).
    void Stop() { m_gate.Abort(); }
    bool StopRequested() const { return m_gate.IsAborted(); }
    // True while the walk waits in the gate.
    bool Held() const { return m_gate.Waiting(); }

    // Read once per folder, so a change affects the folders not yet entered.
    void SetSearchSubFolders(bool on) { m_bSubFolders.store(on, std::memory_order_release); }
    bool SearchSubFolders() const { return m_bSubFolders.load(std::memory_order_acquire); }

    // The walk's gate: waits while paused; false when a stop is requested.
    bool Checkpoint() { return m_gate.Pass(); }

private:
    PauseGate m_gate;
    std::atomic<bool> m_bSubFolders{true};
};

struct MailSearchStats {
    uint64_t entries = 0;  // directory entries looked at
    uint64_t folders = 0;  // folders listed
    uint64_t found = 0;    // matching entries reported
    bool stopped = false;  // ended by a stop request
};

using MailFileFoundFn = std::function<void(const FoundMailFile&)>;

// Searches start (and, while the control says so, its sub-folders) for
// files of kind, calling onFound for each on the calling thread. A start
// folder that is a symbolic link is followed; nothing below it is.
// skipDevices: devices not to enter (by default this machine's pseudo file
// systems).
MailSearchStats SearchMailFiles(const std::string& start, MailFileKind kind, MailSearchControl& control,
                                const MailFileFoundFn& onFound);
MailSearchStats SearchMailFiles(const std::string& start, MailFileKind kind, MailSearchControl& control,
                                const MailFileFoundFn& onFound, const std::set<dev_t>& skipDevices);

}  // namespace morvane
