#pragma once
// The lost-volume search (core, no Qt): looks through a whole disk, the
// virtual RAID disk, a remote disk or a drive image file for volumes that no
// partition table lists any more, and appends one lost-volume node per
// volume it recognises to the caller's drive list. The quick search
// tests boot-sector candidates at the usual partition alignments; the deep
// search reads every sector and also infers NTFS volumes from their "$MFT"
// record and FAT volumes from their subdirectory clusters.
//
// The screens fill a LostVolumeSearchRequest, run CThreadForSearchVolume::Run
// on a worker thread and show what it reports through ILostSearchProgress.
// The search reads its source only, through the span read every engine reads
// through (device/SpanRead.h): a sector that cannot be read is no evidence of
// anything, and the search ends by logging how many there were.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "device/BlockSource.h"
#include "device/SourceIdentity.h"
#include "device/SourceKinds.h"
#include "device/SpanRead.h"

namespace morvane {

struct DriveNode;
struct FatBootInfo;

struct VolumeDetail;

// What the search reports, called on the search's own thread.
class ILostSearchProgress {
public:
    virtual ~ILostSearchProgress() = default;
    virtual void SetRange(uint32_t upper) = 0;  // progress range 0 .. upper, step 1
    virtual void SetPos(uint32_t pos) = 0;
    virtual void Step() = 0;
    virtual void Status(const std::string& text) = 0;  // the status line under the list
    // Shows or hides the progress bar and the status line (the rebuild of
    // FAT volumes shows them again per candidate).
    virtual void ShowProgress(bool visible) = 0;
    virtual void HideStop() = 0;                  // the search can no longer be stopped
    virtual void Busy(bool busy) { (void)busy; }  // wait cursor around the FAT rebuild
    // A new lost-volume node was appended to the drive list, named and
    // logged (CLostVolume::AddFoundVolume). The node stays in the list.
    virtual void VolumeFound(DriveNode& node) = 0;
};

// A progress sink that shows nothing (headless runs, tests).
class NullLostSearchProgress : public ILostSearchProgress {
public:
    void SetRange(uint32_t) override {}
    void SetPos(uint32_t) override {}
    void Step() override {}
    void Status(const std::string&) override {}
    void ShowProgress(bool) override {}
    void HideStop() override {}
    void VolumeFound(DriveNode&) override {}
};

// One first sector of a FAT subdirectory cluster found by the deep sweep.
struct LostDirCluster {
    uint64_t sector = 0;        // where the "." and ".." entries were found
    uint32_t firstCluster = 0;  // the cluster the "." entry names
    uint32_t grouped = 0;       // 1 = not yet in a group
    uint32_t key = 0;           // grouping key of the trial size being tried
};

// The disk or image file a lost volume's record names: its disk byte, and
// for disk byte 255 (shared by every image file and the RAID disk) the image
// path, which then tells them apart (an image file's volumes carry it, the
// RAID disk's none). Two records name the same source when SameDisk says so.
SourceIdentity LostVolumeSource(uint8_t diskByte, const std::string& imagePath);
// The source a lost volume of the drive list names (its VolumeDetail's disk
// byte, its node's image path); a node without volume detail names disk byte 0.
SourceIdentity LostVolumeSource(const DriveNode& node);

// The lost volumes of the drive list (as IsKnownLostVolume counts them) by
// file system, start and the source their records name; and the list's last
// node. It takes in only the nodes appended since it last looked, so a
// search that offers many candidates and appends many volumes does not walk
// the whole list for each.
class KnownLostVolumes {
public:
    void Clear();
    // Takes in the nodes that follow the last one seen (all of them after
    // Clear). The nodes seen must still be in the list.
    void CatchUp(DriveNode* head);
    // Takes in none of the nodes up to tail: CatchUp goes on after it.
    void StartAfter(DriveNode* tail);
    // Takes in node (a lost volume), wherever it is in the list.
    void Add(DriveNode& node);
    // sectors: the volume's sector count, where a volume of another size at
    // the same start is another volume (an NTFS volume re-created smaller
    // over an old one); 0: any size.
    bool Contains(uint8_t fsCode, uint64_t start, const SourceIdentity& source, uint64_t sectors = 0) const;
    // The node taken in first for that volume; null when none.
    DriveNode* Find(uint8_t fsCode, uint64_t start, const SourceIdentity& source, uint64_t sectors = 0) const;
    // The lost volumes taken in, in the order taken.
    const std::vector<DriveNode*>& Nodes() const { return m_nodes; }
    DriveNode* Tail() const { return m_tail; }

private:
    struct Key {
        uint64_t start = 0;
        uint8_t fsCode = 0;
        SourceIdentity source;  // as LostVolumeSource names it
        bool operator==(const Key& other) const {
            return start == other.start && fsCode == other.fsCode && SameDisk(source, other.source);
        }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };

    std::unordered_map<Key, std::vector<DriveNode*>, KeyHash> m_keys;  // the nodes of each key, in the order taken
    std::vector<DriveNode*> m_nodes;
    DriveNode* m_tail = nullptr;
};

// What the search changes outside itself. Each hook is called on the
// search's thread at the moment of the change, and the caller applies it to
// its own state. driveList and append must be set (the search lists what it
// finds there); any other hook may be empty and is then skipped (an empty
// countVolume counts from 1 in this search).
struct LostSearchHooks {
    std::function<void(std::string_view text, bool heading)> log;
    // Before the first log line of either search: the totals, marks, engine
    // context and work lists of the last scan go.
    std::function<void()> releaseScan;
    // The head of the drive list the search looks through and appends to.
    std::function<DriveNode*()> driveList;
    // Links node after tail (as the head when tail is null) and makes it the
    // list's cursor; the list owns it from then on.
    std::function<void(DriveNode* tail, DriveNode* node)> append;
    // A volume was accepted: the lost-volume count, raised by one.
    std::function<uint32_t()> countVolume;
    // The lost list differs from what was saved.
    std::function<void()> listChanged;
    // Run's last step, after the source is closed: the end-of-work bookkeeping.
    std::function<void()> finished;
};

// How a lost-volume search is started: the caller fills it, the search owns
// it. The flags are the caller's (the screens read them while the search
// runs); a null flag is one of the search's own.
struct LostVolumeSearchRequest {
    bool deep = false;  // deep search
    // What is searched: sectors 0 .. sectors - 1 of source (a disk, the
    // virtual RAID disk, a remote disk or an image file). No read goes past
    // the source's own end when it knows it (SectorCount()), else past
    // sectors. Null: nothing can be read.
    std::shared_ptr<BlockSource> source;
    uint64_t sectors = 0;
    // Which disk or image file is searched, as the volumes found name it
    // (FindsSource): the image file imagePath when fromImage (the image node
    // kinds, disk byte 255); else the disk driveByte of sourceKind.
    SourceIdentity identity;
    int sourceKind = SOURCE_LOCAL;
    // The current drive's disk's sector count, the cap of a volume's size;
    // 0 when the current drive has none (sectors caps it then).
    uint64_t diskSectors = 0;
    bool removable = false;  // the current drive is a removable disk
    std::atomic<int>* running = nullptr;
    std::atomic<int>* abort = nullptr;  // polled: set to stop the search
    std::atomic<int>* hasResults = nullptr;
    ILostSearchProgress* progress = nullptr;  // null: nothing shown
    LostSearchHooks hooks;
};

// What a search did: the nodes it appended to the drive list (they stay
// there), in the order found, the sectors it searched and whether it ended
// on the abort flag.
struct LostVolumeSearchResult {
    std::vector<DriveNode*> found;
    uint64_t sectors = 0;
    bool aborted = false;
};

class CThreadForSearchVolume {
public:
    explicit CThreadForSearchVolume(LostVolumeSearchRequest request);
    ~CThreadForSearchVolume();
    CThreadForSearchVolume(const CThreadForSearchVolume&) = delete;
    CThreadForSearchVolume& operator=(const CThreadForSearchVolume&) = delete;

    // The whole search on the calling thread: flags, source size, quick or
    // deep search, and the log line that counts the sectors that could not
    // be read when there were any; then the source is closed, the finished
    // hook runs and Run returns (the caller joins its worker). Stop: set the
    // abort flag.
    LostVolumeSearchResult Run();

    // The start of either search: running 1, abort 0, hasResults 0, the
    // releaseScan hook, and the log lines "Searching volume",
    // "Process started", "Started on:" + time.
    void BeginSearch();
    // The end lines of either search: "Process aborted. User intervention" /
    // "Aborted on:" when the abort flag is set, else "Process completed" /
    // "Completed on :", each with the time.
    void LogSearchEnd();
    // The abort flag is set.
    bool Aborted() const { return m_abort->load() != 0; }
    void Log(std::string_view text, bool heading = false);

    // ---- source ----------------------------------------------------------
    // N: the request's sector count.
    void GetSearchSourceSize();
    // Reads count sectors at sector into buffer through the span read, in
    // units of unitSectors (device/SpanRead.h): a sector that cannot be read
    // is zeros, its unit is not read, and it is counted once
    // (UnreadableSectors). Never reads past the end of the source (its own
    // count when it knows it, else the request's): the sectors past it are
    // zeros and not read, but not counted.
    SpanRead ReadSpan(uint64_t sector, uint64_t count, void* buffer, uint32_t unitSectors = 1);
    // One structure of count sectors read whole: whether every sector was
    // read (the rest as ReadSpan).
    bool ReadSectors(uint64_t sector, uint32_t count, void* buffer);
    // Sectors of the source that could not be read since Run began, each
    // once.
    uint64_t UnreadableSectors() const { return m_unreadable.Sectors(); }
    // The first sector in [sector, end) that may hold data, end when there is
    // none: a hole of a sparse image file (searched as an image or attached
    // as a disk) reads as zeros, and no test of the search takes a sector of
    // zeros. sector itself when the source cannot tell (a device, the RAID or
    // a remote disk, memory).
    uint64_t NextDataSector(uint64_t sector, uint64_t end);
    // Lets go of the source (Run does, before its finished hook): nothing is
    // read after.
    void CloseSource();

    // ---- the two searches --------------------------------------------------
    // The quick search: BeginSearch, progress range N/1008 + N/16065 +
    // N/2048 + 255, ScanVolumeCandidates, LogSearchEnd, progress hidden,
    // flags cleared.
    void QuickVolumeSearch();
    // Pass 1: sectors 0, 63, ..., 16002 (63 taken as signed, the others only
    // with 55 AA; a FAT or exFAT boot sector at p + 1 after a rejected one at
    // p) and sector 2048 (1 on a removable disk). Pass 2: W = 16065 k (W + 63,
    // W, then W - 1 as an NTFS backup boot sector). Then the 1 MiB grid:
    // W = 2048 k (W, then W - 1 as an NTFS backup boot sector), and the
    // disk's end as such a position. Pass 3, only when pass 2 found nothing:
    // W = 16128, 17136, ... (1008 apart). The first cylinder is one span
    // read, and the sectors each later position tests one request, none
    // where a sparse image holds no data; a sector that cannot be read is
    // no candidate. Stops at the next position
    // when the abort flag is set.
    void ScanVolumeCandidates();
    void DeepVolumeSearch();

    // ---- what the checks and the rebuild need --------------------------------
    // Node kinds for this source: the quick kinds 2/13/18/22 and the deep
    // kinds 3/14/19/23 (image whenever the request says so, else by its
    // source kind).
    uint8_t QuickKind() const;
    uint8_t DeepKind() const;
    // The VolumeDetail disk byte of what this search finds: 255 for an image
    // file, else the request's disk byte.
    uint8_t DiskByte() const;
    // The source the volumes found name (LostVolumeSource of their records).
    SourceIdentity FindsSource() const { return LostVolumeSource(DiskByte(), ImagePathOfFinds()); }
    // Sector count of the current drive's DiskDetail (the cap of Check*);
    // N when the current drive has none.
    uint64_t DiskSectorCount() const;
    // After a check or the rebuild appended node: counts it
    // (countVolume), logs "Volume: " / "Found at sector no.", names it
    // "Std Vol %d " (quick kinds) or "Adv Vol %d " (deep kinds), marks the
    // lost list unsaved (listChanged) and reports it. A node listed before
    // this search began is left as it is.
    void VolumeAccepted(DriveNode& node);
    // The lost volumes found so far and the last node of the drive list, up
    // to date. While Run runs these are the volumes this search found (a
    // volume listed before it began counts once the search finds it too), kept
    // from one call to the next (nothing else changes the list during a
    // search): a search depends on the disk alone, not on what earlier
    // searches listed. Outside Run they are every lost volume of the list,
    // taken afresh each time.
    KnownLostVolumes& Known();
    // The volume the last check accepted: the node it appended, or the one
    // listed before this search that stands for it.
    DriveNode* ListTail() { return m_lastAccepted; }
    // The head of the drive list (driveList hook).
    DriveNode* DriveList() const;
    // The image path a found node carries: the request's when it searches an
    // image, else empty.
    std::string ImagePathOfFinds() const {
        return m_request.identity.fromImage ? m_request.identity.imagePath : std::string();
    }

    LostVolumeSearchRequest m_request;
    ILostSearchProgress& m_progress;
    uint64_t m_llSectors = 0;       // N
    uint32_t m_nVerifyCounter = 0;  // FAT rebuild candidates verified in this deep search

private:
    uint64_t ReadLimit();
    std::optional<uint64_t> m_readLimit;  // sectors the source holds, 0 = unknown; taken on the first read
    UnreadableSet m_unreadable;
    KnownLostVolumes m_known;
    KnownLostVolumes m_listedBefore;  // the lost volumes listed when Run began
    bool m_bKeepKnown = false;        // set while Run runs
    DriveNode* m_lastAccepted = nullptr;
    friend DriveNode* AppendLostVolumeNode(CThreadForSearchVolume& thread, uint8_t kind, VolumeDetail detail);
    // The flags the request leaves to the search, and where they are.
    std::atomic<int> m_ownRunning{0}, m_ownAbort{0}, m_ownHasResults{0};
    std::atomic<int>* m_running = nullptr;
    std::atomic<int>* m_abort = nullptr;
    std::atomic<int>* m_hasResults = nullptr;
    uint32_t m_ownCount = 0;          // without a countVolume hook
    std::vector<DriveNode*> m_found;  // the volumes accepted in this search
    bool m_stopped = false;           // the search ended on the abort flag
};

// ---- candidate checks (each returns 1 when it appended a record) ----------
// Sizes are computed in 64 bits; a volume that would reach past the end of
// the disk (DiskSectorCount()) ends with it. A candidate whose fields overflow
// the 64-bit sector arithmetic is rejected.
int CheckFatCandidate(CThreadForSearchVolume& thread, const uint8_t* boot512, uint64_t sector, uint8_t kind);
int CheckNtfsCandidate(const uint8_t* boot512, CThreadForSearchVolume& thread, uint64_t sector, uint8_t kind);
int CheckExfatCandidate(CThreadForSearchVolume& thread, const uint8_t* boot512, uint64_t sector, uint8_t kind);
// 1 when a lost volume of this disk (or image) with this start and
// file-system code is already listed (nodes restored from saved files and
// listed volumes do not count); during a search, when this search found it
// (Known). Disk byte 255 is shared by every image file and the RAID disk,
// so there the node's image path must match as well. sectors (not 0): the
// candidate's sector count as its node would keep it; a listed volume of
// another size is another volume.
int IsKnownLostVolume(CThreadForSearchVolume& thread, uint8_t fsCode, uint64_t start, uint64_t sectors = 0);
// The sectors a volume's node keeps for it: `total` from start, cut at the
// searched disk's end.
uint64_t SectorsOnDisk(const CThreadForSearchVolume& thread, uint64_t start, uint64_t total);
// The size that tells two lost volumes at one start apart (NTFS: its sector
// count; 0 for the other file systems, which start and kind name).
uint64_t SizeKeyOf(const VolumeDetail& v);
// The sector count of a FAT volume starting at start, from a boot sector of
// it (the primary or a backup copy) that ClassifyFatBootSector read into
// info: its total-sector field (the 16-bit one, else the 32-bit one), when
// that count agrees with the volume's geometry and fits on a source of
// sourceSectors: the reserved sectors, the FATs and the root directory fit
// below it, the clusters it leaves fit in one FAT, and they fill more than
// half of it (a damaged, too small count would cut the volume short).
// Nothing when it does not.
std::optional<uint64_t> FatBootSectorTotal(const uint8_t* boot512, const FatBootInfo& info, uint64_t start,
                                           uint64_t sourceSectors);
// A sector whose first bytes are F8 or F0, then FF FF.
bool IsFatStart(const uint8_t* sector512);
// Appends a zero-filled lost-volume node of kind with detail at the end of
// the drive list through the append hook (id = the last node's id + 1, or 0
// for an empty list; the image path when the search reads an image) and
// returns it. During a search, a volume listed before the search began (same
// source, start and file-system code) is not listed again: its node is
// returned. Ids are 32-bit
// in memory: a search may append more than 65 535 volumes.
DriveNode* AppendLostVolumeNode(CThreadForSearchVolume& thread, uint8_t kind, VolumeDetail detail);
// The name of the file an MFT record describes (update sequence applied to
// the record in place), or nothing. Every offset and length is checked
// against the record's 1024 bytes.
std::optional<std::u16string> ReadMftRecordName(std::span<uint8_t, 1024> record);

// ---- deep search ------------------------------------------------------------
// Most frequent sectors-per-cluster ratio of the pairs of a group (at most
// its first 5000 entries), 0 when no pair gives one.
uint32_t EstimateClusterSize(std::span<const LostDirCluster> group);
// Rebuilds FAT volumes around one group of directory clusters with sectors
// per cluster spc; appends record 1 (and the fallback record 2).
void RebuildFatVolumes(CThreadForSearchVolume& thread, std::span<const LostDirCluster> group, uint32_t spc,
                       uint8_t kind);

}  // namespace morvane
