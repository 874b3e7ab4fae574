// The found list: every record a scan files, its folder index, the File Type
// nodes and the structure of the three console views, behind one mutex.
//
// Engines file on their own worker thread (AddFoundItem, the equivalent of
// WM_ADD_FOUND_ITEM) and get the stored record's handle back at once, both as
// the result and in the sent record's `prev`. Screens read under the same
// lock and learn of growth through coalesced observer notices.
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scan/FoundItem.h"
#include "scan/FoundTree.h"

namespace morvane {

// Notices arrive on the thread that changed the list, without the lock held;
// a screen queues them to its own thread.
class IFoundListObserver {
public:
    virtual ~IFoundListObserver() = default;
    // Records with handles first..last (inclusive) were appended.
    virtual void OnFoundRowsAppended(FoundHandle first, FoundHandle last) = 0;
    // A new root was inserted or the list was emptied.
    virtual void OnFoundListReset() = 0;
    // Marks, names, the Filtered or File Type structure of a view changed.
    virtual void OnFoundViewChanged(int view) = 0;
};

struct MarkedCounts {
    int32_t folders = 0;  // m_nMarkedFolders[view]
    int32_t files = 0;    // m_nMarkedFiles[view]
    uint64_t bytes = 0;   // m_llMarkedBytes[view]
};

// What a tree check-box click asks of the file list that shows the selected
// folder's children.
enum class ListRowUpdate { None, AllRows, OneRow };
struct TreeClickResult {
    uint8_t newState = CHECK_OFF;
    ListRowUpdate rows = ListRowUpdate::None;
    int32_t rowId = 0;           // OneRow: the row whose File ID is this id...
    uint8_t rowTreePicture = 1;  // ...gets list picture rowTreePicture + 1
    MarkedCounts counts;         // the recount of the view
};

// File Type view node table entry (g_fileTypeNodes).
struct FileTypeNodeEntry {
    std::u16string name;
    int32_t id = 0;
};

class FoundList {
public:
    FoundList();
    ~FoundList();
    FoundList(const FoundList&) = delete;
    FoundList& operator=(const FoundList&) = delete;

    // ---------------- filing ----------------
    // The task code decides whether files are registered in the File Type
    // view (never in SCAN_RAW). Set by the scan worker before the engine runs.
    void SetScanMode(int scanMode);
    // WM_UPDATE_FOUND_TREE with 0: a new root (id R: 5 with an NTFS context,
    // else 0). The previous list must have been deleted first.
    void InsertRootNode(int32_t rootId, std::u16string_view rootText);
    // WM_ADD_FOUND_ITEM: files a copy of `item` (name: at most 260 units are
    // kept). Writes check, view, typeParentId and prev into `item` as the
    // console does; returns the stored record's handle (0 when no root exists).
    FoundHandle AddFoundItem(FoundItem& item, std::u16string_view name);
    // Optical session (1), track (101) and volume (201) nodes.
    FoundHandle AddOpticalNode(FoundItem& item, std::u16string_view volumeName, uint8_t kind, uint8_t number);
    void DeleteAllFound();
    // FAT lost folders: the first record (in list order) with the same start
    // gets the name and times. The start index behind it is made on the first
    // call and kept up to date from then on.
    void RenameFoundFolder(const FoundItem& item, std::u16string_view newName);
    // The user's rename of one found item (its tree items and list rows show
    // the record's name, so every view follows).
    void SetName(FoundHandle h, std::u16string_view name);
    void ApplyPendingRenames();

    // m_nNextTypeNodeId: -16 at start, reset by the NTFS and FAT engines when
    // a scan starts; the FAT raw search takes ids from it too.
    int32_t NextTypeNodeId() const;
    void SetNextTypeNodeId(int32_t id);
    int32_t TakeTypeNodeId();  // returns the current id and decreases it
    // m_nFoundFolders: 1 after the root, +1 per group or extension node.
    int32_t FoundFolders() const;
    int32_t RootId() const;

    // Bytes held by the records, names and indexes (benchmarks). Storage grows
    // with the records: an empty list holds next to nothing.
    size_t MemoryBytes() const;

    // ---------------- reading ----------------
    size_t Count() const;      // records, root included
    FoundHandle Head() const;  // the root (m_pFoundList); 0 when empty
    FoundHandle Tail() const;
    FoundItem Record(FoundHandle h) const;  // a copy; zeroed for a bad handle
    std::u16string Name(FoundHandle h) const;
    FoundHandle FirstByItemId(int32_t id) const;        // first record in list order
    FoundHandle FirstFolderByItemId(int32_t id) const;  // through the folder index
    // Engines that keep a stored record's handle update it later.
    void SetSize(FoundHandle h, uint64_t size);
    template <class F>
    void Update(FoundHandle h, F&& change) {
        std::lock_guard lock(m_mutex);
        if (!ValidLocked(h)) return;
        FoundItem& r = RecordRef(h);
        const uint64_t start = r.start;
        change(r);
        if (r.start != start) DropStartIndexLocked();
    }

    // Batch reads (screens, savers, the writer): hold Lock() and use *Locked.
    // Records never move once filed, so a reference stays good while the lock
    // is held (and the list is not emptied). Writers through the non-const
    // RecordLocked leave `start` alone (Update for that).
    std::unique_lock<std::mutex> Lock() const { return std::unique_lock(m_mutex); }
    bool ValidLocked(FoundHandle h) const { return h != 0 && h <= m_count; }
    const FoundItem& RecordLocked(FoundHandle h) const { return RecordRef(h); }
    FoundItem& RecordLocked(FoundHandle h) { return RecordRef(h); }
    std::u16string_view NameLocked(FoundHandle h) const;
    FoundHandle FirstFolderByItemIdUnlocked(int32_t id) const;  // caller holds Lock()
    const FoundTree& TreeLocked(int view) const { return m_trees[ClampView(view)]; }
    const std::vector<FileTypeNodeEntry>& FileTypeNodesLocked() const { return m_typeNodes; }
    // Records whose parent in the view is id (Classic/Filtered: parentId,
    // File Type: typeParentId), in list order; Filtered: filtered ones only.
    std::vector<FoundHandle> ChildrenLocked(int view, int32_t id) const;
    // The rows of the found-files list for a folder of the view (the records
    // whose parent in the view is folderId and whose view tag fits), in list
    // order. Caller holds Lock().
    std::vector<FoundHandle> FolderRowsLocked(int view, int32_t folderId) const;

    // ---------------- scan-information records ----------------
    // Appends the ScanInfoItemRecord of h to out when the record qualifies
    // (real folders, the root, FOUND_ATTR_FILE records); returns bytes added.
    size_t AppendScanInfoItem(FoundHandle h, std::vector<uint8_t>& out) const;
    // m_pFoundCursor walk: from the head; false once the cursor passed the tail.
    void ResetFoundCursor();
    bool WriteNextScanInfoItem(std::vector<uint8_t>& out);

    // ---------------- observers ----------------
    void AddObserver(IFoundListObserver* observer);
    void RemoveObserver(IFoundListObserver* observer);
    // Sends the pending "rows appended" notice now (the filing sends one at
    // most every `interval`).
    void FlushNotices();
    void SetNoticeInterval(std::chrono::milliseconds interval);

    // ---------------- views ----------------
    int CurrentView() const;
    // Shows a view: the root record takes that view's tree item and root
    // state (m_nRootCheck) and the group nibble 1 while the File Type view is shown.
    void ShowView(int view);
    // Builds the File Type view's tree from the group and extension nodes
    // (once per result set); false when it was built already.
    bool BuildFileTypeTree();
    bool FileTypeTreeBuilt() const;
    uint8_t RootCheck(int view) const;  // m_nRootCheck
    // CollapseAndRefresh: the folders at the first level under the shown
    // view's root are collapsed, the root expanded; pending notices are sent.
    void CollapseAndRefresh();

    // ---------------- marking (view = the view on screen) ----------------
    // The tree check-box click on `item`; `selected` is the tree's selected
    // item (0: none), whose children the file list shows.
    TreeClickResult ClickTreeCheck(int view, TreeItemHandle item, TreeItemHandle selected);
    void SetSubtreeState(int view, int32_t data, bool on, TreeItemHandle item);
    // A file-list row's check box (the list shows `selected`'s children): the
    // row's state, its ancestors' and the recount.
    MarkedCounts ClickListCheck(int view, TreeItemHandle selected, bool on, bool folderRow, int32_t id);
    MarkedCounts CountMarked(int view) const;
    // The recount: stores CountMarked into MarkedCountsOf(view) and returns it.
    MarkedCounts Recount(int view);
    MarkedCounts MarkedCountsOf(int view) const;
    void SetMarkedCounts(int view, const MarkedCounts& counts);  // savers decrement
    int32_t CountDeletedFiles(int view) const;
    int32_t CountCheckedFiles(int view) const;
    // Savers: children of parentId in the view; all=false: marked ones only.
    std::vector<FoundHandle> GetChildItems(int view, int64_t parentId, bool all) const;
    // Savers: after a folder's files were handled.
    void DemoteFolderCheck(int view, TreeItemHandle folder, bool keepPartial, bool saveFilterActive);

    // ---------------- the Filtered Tree (filter worker) ----------------
    // Clears FOUND_FILTERED and resets the Filtered states and tree.
    void ResetFiltered();
    // Inserts the Filtered Tree root "Filtered Files" (WM_UPDATE_FOUND_TREE 1).
    TreeItemHandle InsertFilteredRoot(std::u16string_view text);
    // Marks a file as filtered and gives its folder chain Filtered items;
    // returns the number of folders newly added.
    int MarkFiltered(FoundHandle file);

private:
    struct NameRef {
        uint32_t offset = 0;
        uint32_t length = 0;
    };
    struct ParentChain {
        uint32_t first = 0;
        uint32_t last = 0;
    };
    // Record storage: chunks that never move, so handles and references stay
    // good while the list grows. Chunk 0 holds 256 records, chunk k (1..8)
    // 256 << (k - 1), together 64K; every later chunk holds 64K.
    static constexpr unsigned kFirstChunkBits = 8;
    static constexpr unsigned kChunkBits = 16;
    static constexpr size_t ChunkCapacity(size_t k) {
        if (k == 0) return size_t{1} << kFirstChunkBits;
        if (k <= kChunkBits - kFirstChunkBits) return size_t{1} << (kFirstChunkBits + k - 1);
        return size_t{1} << kChunkBits;
    }
    // The chunk of record index i (handle - 1) and i's place in it.
    static constexpr size_t ChunkOf(size_t i, size_t& offset) {
        if (i < (size_t{1} << kFirstChunkBits)) {
            offset = i;
            return 0;
        }
        if (i < (size_t{1} << kChunkBits)) {
            const unsigned width = static_cast<unsigned>(std::bit_width(i));
            offset = i - (size_t{1} << (width - 1));
            return width - kFirstChunkBits;
        }
        offset = i & ((size_t{1} << kChunkBits) - 1);
        return (kChunkBits - kFirstChunkBits) + (i >> kChunkBits);
    }

    static int ClampView(int v) { return v < 0 ? 0 : (v > 2 ? 2 : v); }
    FoundItem& RecordRef(FoundHandle h) const {
        size_t offset = 0;
        const size_t chunk = ChunkOf(h - 1, offset);
        return m_chunks[chunk][offset];
    }
    void DropStartIndexLocked();
    FoundHandle AppendLocked(const FoundItem& copy, std::u16string_view name);
    void SetNameLocked(FoundHandle h, std::u16string_view name);
    void RegisterFileTypeLocked(FoundItem& item, std::u16string_view name);
    void IndexLocked(FoundHandle h);
    void ClearLocked();
    void NoteAppendedLocked();
    void NotifyReset();
    void NotifyView(int view);
    TreeItemHandle ViewItemLocked(const FoundItem& r, int view) const;
    bool MatchesView(const FoundItem& r, int view) const;
    void SetViewItemPicture(int view, const FoundItem& r, uint8_t state);
    void SetSubtreeStateLocked(int view, int32_t data, bool on, TreeItemHandle item);
    uint8_t ComputeFolderStateLocked(int view, bool on, TreeItemHandle folder) const;
    uint8_t CheckNextSiblingsLocked(int view, TreeItemHandle item, bool on) const;
    void UpdateAncestorsLocked(int view, uint8_t hint, TreeItemHandle item);
    void SetFileCheckLocked(int view, bool on, int32_t id, bool folderRow);
    void OnListItemCheckedLocked(int view, TreeItemHandle selected, bool on, bool folderRow, int32_t id);
    MarkedCounts CountMarkedLocked(int view) const;
    void MakePartialLocked(int view, const std::vector<TreeItemHandle>& items, size_t from);
    template <class F>
    void ForEachFolderWithIdLocked(int32_t id, F&& f) const;
    template <class F>
    void ForEachChildLocked(int view, int32_t id, F&& f) const;

    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<FoundItem[]>> m_chunks;
    uint32_t m_count = 0;
    // start -> the first record with it (RenameFoundFolder); made on first use.
    std::unordered_map<uint64_t, FoundHandle> m_firstByStart;
    bool m_startIndexBuilt = false;
    std::vector<NameRef> m_names;  // per record
    // Indexes (the same answers as walking the list in order):
    std::vector<uint32_t> m_nextSameFolderId;    // chain of folders with one itemId
    std::vector<uint32_t> m_nextSameParent;      // chain of records with one parentId
    std::vector<uint32_t> m_nextSameTypeParent;  // chain of records with one typeParentId
    std::unordered_map<int32_t, ParentChain> m_byParentId;
    std::unordered_map<int32_t, ParentChain> m_byTypeParentId;
    std::unordered_map<int32_t, ParentChain> m_folderIndex;  // folders per itemId, filing order
    std::array<bool, 16> m_groupEntry{};                     // group node made (by group code)
    std::unordered_map<std::u16string, int32_t> m_extNode;   // extension -> last node id
    std::vector<std::u16string> m_nameBlocks;                // name storage, 1M-unit blocks
    std::u16string m_lastExt;                                // the last extension filed...
    int32_t m_lastExtId = 0;                                 // ...and its node (0: none)
    std::vector<FileTypeNodeEntry> m_typeNodes;              // g_fileTypeNodes
    std::array<FoundTree, 3> m_trees;
    int m_nNextTypeNodeId = -16;
    int m_nFoundFolders = 0;
    uint8_t m_nRootCheck[3] = {0x11, 0x11, CHECK_OFF};
    int m_nMarkedFolders[3] = {0, 0, 0};
    int m_nMarkedFiles[3] = {0, 0, 0};
    uint64_t m_llMarkedBytes[3] = {0, 0, 0};
    int m_nView = VIEW_CLASSIC;
    bool m_fileTypeBuilt = false;
    int m_nScanMode = 0;
    int32_t m_rootId = 0;
    int m_opticalSessions = 0, m_opticalTracks = 100, m_opticalVolumes = 200;
    FoundHandle m_pFoundCursor = 0;
    bool m_cursorDone = false;
    struct PendingRename {
        int32_t itemId;
        std::u16string name;
    };
    std::vector<PendingRename> m_pendingRenames;                       // m_pPendingRenames
    std::unordered_map<int32_t, TreeItemHandle> m_filteredFolderItem;  // m_pFilteredIndex
    // Notices
    std::mutex m_observerMutex;
    std::vector<IFoundListObserver*> m_observers;
    FoundHandle m_notifiedUpTo = 0;
    std::chrono::steady_clock::time_point m_lastNotice{};
    std::chrono::milliseconds m_noticeInterval{64};
};

template <class F>
inline void FoundList::ForEachFolderWithIdLocked(int32_t id, F&& f) const {
    auto it = m_folderIndex.find(id);
    if (it == m_folderIndex.end()) return;
    for (FoundHandle h = it->second.first; h != 0; h = m_nextSameFolderId[h - 1]) f(h);
}

// Children in the view's sense, in list order (Filtered: filtered ones only).
template <class F>
inline void FoundList::ForEachChildLocked(int view, int32_t id, F&& f) const {
    const bool typeView = view == VIEW_FILE_TYPE;
    const auto& map = typeView ? m_byTypeParentId : m_byParentId;
    const auto& next = typeView ? m_nextSameTypeParent : m_nextSameParent;
    auto it = map.find(id);
    if (it == map.end()) return;
    for (FoundHandle h = it->second.first; h != 0; h = next[h - 1]) {
        if (view == VIEW_FILTERED && !IsFiltered(RecordRef(h))) continue;
        f(h);
    }
}

}  // namespace morvane
