/*
 * Holds the found items of a scan in one append-only list and keeps hash indexes, three view trees
 * and an observer list beside it. Filing goes through AppendLocked, which stores the record, its
 * name and its index entries in one step, so a handle h is slot h - 1 of the per-record arrays.
 * Files may first bring in File Type nodes, and folders get a Classic Tree item when their parent
 * has one. InsertRootNode must come first, as filing into an empty list does nothing. The list
 * lock guards the data and a second lock guards the observers; notices go out with the list lock
 * released.
 */
#include "scan/FoundList.h"

#include <algorithm>
#include <cstring>

#include "scan/FileTypes.h"
#include "scan/FoundRecord.h"
#include "scan/TaskCodes.h"

namespace morvane {
namespace {

// Also the divisor that turns a stored name offset back into a block number and a position, so
// filling and reading must use the same value.
constexpr size_t kNameBlock = 1u << 20;  // units per name block
// Must stay no larger than kNameBlock, because a name is kept whole inside one block.
constexpr size_t kMaxNameUnits = 32767;  // longest name kept (bounded, far above 255)

}  // namespace

FoundList::FoundList() = default;
FoundList::~FoundList() = default;

// ---------------------------------------------------------------- counters

int32_t FoundList::NextTypeNodeId() const {
    std::lock_guard lock(m_mutex);
    return m_nNextTypeNodeId;
}
void FoundList::SetNextTypeNodeId(int32_t id) {
    std::lock_guard lock(m_mutex);
    m_nNextTypeNodeId = id;
}
// Type node ids count downward: with the counter at -10 the caller gets -10 and the next one gets
// -11. RegisterFileTypeLocked steps the counter directly because it already holds the lock.
int32_t FoundList::TakeTypeNodeId() {
    std::lock_guard lock(m_mutex);
    return m_nNextTypeNodeId--;
}
int32_t FoundList::FoundFolders() const {
    std::lock_guard lock(m_mutex);
    return m_nFoundFolders;
}
int32_t FoundList::RootId() const {
    std::lock_guard lock(m_mutex);
    return m_rootId;
}
// The mode is read as each file is filed, so it has to be set before filing starts; files already
// in the list are not registered again.
void FoundList::SetScanMode(int scanMode) {
    std::lock_guard lock(m_mutex);
    m_nScanMode = scanMode;
}

// An estimate: chunks count at full capacity even when partly filled, and the hash maps go by an
// assumed 32 bytes per node.
size_t FoundList::MemoryBytes() const {
    std::lock_guard lock(m_mutex);
    size_t bytes = m_chunks.capacity() * sizeof(m_chunks[0]);
    for (size_t k = 0; k < m_chunks.size(); ++k) bytes += ChunkCapacity(k) * sizeof(FoundItem);
    bytes += m_names.capacity() * sizeof(NameRef);
    for (const auto& b : m_nameBlocks) bytes += b.capacity() * sizeof(char16_t);
    bytes += (m_nextSameFolderId.capacity() + m_nextSameParent.capacity() + m_nextSameTypeParent.capacity()) *
             sizeof(uint32_t);
    // Hash nodes: key, value and a next pointer, plus the bucket array.
    auto mapBytes = [](const auto& m) { return m.size() * 32 + m.bucket_count() * sizeof(void*); };
    bytes += mapBytes(m_byParentId) + mapBytes(m_byTypeParentId) + mapBytes(m_folderIndex) + mapBytes(m_extNode) +
             mapBytes(m_firstByStart);
    for (const auto& t : m_trees) bytes += t.Size() * sizeof(FoundTreeNode);
    return bytes;
}

// ---------------------------------------------------------------- storage

FoundHandle FoundList::AppendLocked(const FoundItem& copy, std::u16string_view name) {
    size_t offset = 0;
    const size_t chunk = ChunkOf(m_count, offset);
    if (chunk == m_chunks.size()) m_chunks.push_back(std::make_unique<FoundItem[]>(ChunkCapacity(chunk)));
    const FoundHandle h = ++m_count;
    FoundItem& r = RecordRef(h);
    // Copied first, because the caller's next, prev and name values mean nothing here and are
    // overwritten with this list's own links below.
    r = copy;
    r.next = 0;
    r.prev = m_count > 1 ? h - 1 : 0;
    r.name = h;  // names are kept per record
    if (h > 1) RecordRef(h - 1).next = h;
    m_names.push_back({});
    // The name slot must exist before this call, which writes m_names[h - 1]. Indexing comes last,
    // as it reads the finished record's ids.
    SetNameLocked(h, name);
    IndexLocked(h);
    return h;
}

// Adds the text to the last name block and points the record at it. A rename leaves the old units
// unused in their block until the list is cleared. The append can move the block's text, so a view
// obtained earlier from NameLocked must not be used afterwards.
void FoundList::SetNameLocked(FoundHandle h, std::u16string_view name) {
    if (name.size() > kMaxNameUnits) name = name.substr(0, kMaxNameUnits);
    // A name that does not fit starts a new block and the rest of the old one stays unused. With
    // 1,048,570 units in block 0, a name of 10 units goes to block 1 at offset 1,048,576.
    if (m_nameBlocks.empty() || m_nameBlocks.back().size() + name.size() > kNameBlock) {
        m_nameBlocks.emplace_back();
    }
    std::u16string& block = m_nameBlocks.back();
    NameRef ref;
    ref.offset = static_cast<uint32_t>((m_nameBlocks.size() - 1) * kNameBlock + block.size());
    ref.length = static_cast<uint32_t>(name.size());
    block.append(name);
    m_names[h - 1] = ref;
}

// Offset 2,097,252 is block 2, position 100. The returned view points into the block, so it holds
// only under the lock and until the next name is stored; Name hands out a copy instead. An invalid
// handle gives an empty view.
std::u16string_view FoundList::NameLocked(FoundHandle h) const {
    if (!ValidLocked(h)) return {};
    const NameRef ref = m_names[h - 1];
    const std::u16string& block = m_nameBlocks[ref.offset / kNameBlock];
    return std::u16string_view(block).substr(ref.offset % kNameBlock, ref.length);
}

// Threads the record onto one chain per key: the map keeps the first and last handle, the next
// array links those between, in list order. If records 5 and 9 share parent 7, the entry is {5,
// 9}, next[4] is 9 and next[8] is 0. Must run once per record in handle order, since each call
// adds one slot to each next array. Changing an indexed id later would leave the record on its old
// chain.
void FoundList::IndexLocked(FoundHandle h) {
    const FoundItem& r = RecordRef(h);
    auto link = [h](std::unordered_map<int32_t, ParentChain>& map, std::vector<uint32_t>& next, int32_t key) {
        next.push_back(0);
        auto [it, fresh] = map.try_emplace(key, ParentChain{h, h});
        if (!fresh) {
            next[it->second.last - 1] = h;
            it->second.last = h;
        }
    };
    // try_emplace keeps the earliest record for a start value. Before the first rename this index
    // does not exist and filing skips it.
    if (m_startIndexBuilt) m_firstByStart.try_emplace(r.start, h);
    link(m_byParentId, m_nextSameParent, r.parentId);
    link(m_byTypeParentId, m_nextSameTypeParent, r.typeParentId);
    if (IsFolder(r)) {
        link(m_folderIndex, m_nextSameFolderId, r.itemId);
    } else {
        // Files take an empty slot too, so that slot h - 1 still belongs to record h.
        m_nextSameFolderId.push_back(0);
    }
}

void FoundList::DropStartIndexLocked() {
    m_firstByStart = {};
    m_startIndexBuilt = false;
}

// Drops the records and all that is derived from them, root included. The root id, the type node
// counter and the scan mode keep their values. shrink_to_fit follows clear because clear alone
// keeps a vector's capacity.
void FoundList::ClearLocked() {
    m_chunks.clear();
    m_chunks.shrink_to_fit();
    m_count = 0;
    DropStartIndexLocked();
    m_names.clear();
    m_names.shrink_to_fit();
    m_nameBlocks.clear();
    m_nextSameFolderId.clear();
    m_nextSameFolderId.shrink_to_fit();
    m_nextSameParent.clear();
    m_nextSameParent.shrink_to_fit();
    m_nextSameTypeParent.clear();
    m_nextSameTypeParent.shrink_to_fit();
    m_byParentId.clear();
    m_byTypeParentId.clear();
    m_folderIndex.clear();
    m_groupEntry.fill(false);
    m_extNode.clear();
    m_lastExt.clear();
    // Zero marks the remembered extension as unset; otherwise the next file of that kind would be
    // filed under a node that is gone.
    m_lastExtId = 0;
    m_typeNodes.clear();
    for (auto& t : m_trees) t.Clear();
    m_fileTypeBuilt = false;
    m_filteredFolderItem.clear();
    // Handles start at 1 again, so the next notice has to start there as well.
    m_notifiedUpTo = 0;
}

// ---------------------------------------------------------------- filing

void FoundList::InsertRootNode(int32_t rootId, std::u16string_view rootText) {
    {
        std::lock_guard lock(m_mutex);
        // A new result set starts here; anything left from an earlier one goes.
        ClearLocked();
        m_opticalSessions = 0;
        // Counters are raised before use, so the first track gets id 101 and the first volume 201.
        // That leaves 100 ids each for sessions and tracks before the ranges meet.
        m_opticalTracks = 100;
        m_opticalVolumes = 200;
        m_nFoundFolders = 1;
        m_rootId = rootId;
        m_nView = VIEW_CLASSIC;
        // The tree item is made before the record, so its handle is given as 1: the list has just
        // been cleared and AppendLocked will hand out exactly that.
        const TreeItemHandle item = m_trees[VIEW_CLASSIC].Insert(0, rootId, 1, 0, 0, std::u16string(rootText));
        m_trees[VIEW_CLASSIC].SetRoot(item);
        FoundItem root{};
        root.itemId = rootId;
        root.parentId = -1;
        root.attr = FOUND_ATTR_FOLDER;
        root.flags = FOUND_FLAG_RAW;
        // CHECK_OFF in both nibbles, Classic and File Type; the 0x10 in the view byte is the same
        // state for the Filtered view.
        root.check = 0x11;
        root.view = 0x10;
        root.treeItem = item;
        AppendLocked(root, rootText);
        m_nRootCheck[VIEW_CLASSIC] = 0x11;
        m_pFoundCursor = 0;
        m_cursorDone = false;
    }
    // Sent after the lock is released, so an observer can read the new list from its callback.
    NotifyReset();
}

// File Type registration of a file: its group and extension nodes are made
// when missing (group node, then extension node, both before the file).
void FoundList::RegisterFileTypeLocked(FoundItem& item, std::u16string_view name) {
    const std::u16string ext = FileTypeExtension(name);
    if (m_lastExtId != 0 && ext == m_lastExt) {
        // Files of one kind come in runs: the node is known already.
        item.typeParentId = m_lastExtId;
        return;
    }
    unsigned group = GetFileTypeGroup(ext);
    // Groups outside 2 to 10 go to TYPE_GROUP_MISC, which also keeps the index into m_groupEntry
    // in range.
    if (group < TYPE_GROUP_PICTURES || group > TYPE_GROUP_MAIL) group = TYPE_GROUP_MISC;
    const int32_t groupId = FileTypeGroupId(group);
    bool extFound = false;
    // An extension belongs to one group, so if the group has no node yet the extension cannot have
    // one either and the lookup is skipped.
    if (m_groupEntry[group]) {
        auto e = m_extNode.find(ext);
        if (e != m_extNode.end()) {
            item.typeParentId = e->second;
            extFound = true;
        }
    } else {
        m_groupEntry[group] = true;
        m_typeNodes.push_back({FileTypeGroupText(group), groupId});
        FoundItem node{};
        // The group node hangs on the root through parentId and leaves typeParentId at 0;
        // FolderRowsLocked falls back to parentId for that case.
        node.parentId = m_rootId;
        node.itemId = groupId;
        node.attr = FOUND_ATTR_FOLDER;
        node.check = 0x11;
        node.view = static_cast<uint8_t>(group);
        AppendLocked(node, FileTypeGroupText(group));
        ++m_nFoundFolders;
    }
    if (!extFound) {
        const int32_t id = m_nNextTypeNodeId;
        m_typeNodes.push_back({ext, id});
        m_extNode[ext] = id;
        FoundItem node{};
        // Both parent ids name the group, so this node sits on two chains; FolderRowsLocked
        // removes the double.
        node.parentId = groupId;
        node.typeParentId = groupId;
        node.itemId = id;
        node.attr = FOUND_ATTR_FOLDER;
        node.check = 0x11;
        node.view = static_cast<uint8_t>(group);
        AppendLocked(node, ext);
        item.typeParentId = id;
        --m_nNextTypeNodeId;
        ++m_nFoundFolders;
    }
    m_lastExt = ext;
    m_lastExtId = item.typeParentId;
}

// Files one item and returns its handle, or 0 when the list has no root. The caller's item is
// changed too: check states, type parent and, in prev, the handle of the stored copy.
FoundHandle FoundList::AddFoundItem(FoundItem& item, std::u16string_view name) {
    FoundHandle h = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_count == 0) return 0;  // no root: nothing to file under
        item.check = 0x11;
        // Mask 0x8F keeps the filtered bit and the group nibble; only the Filtered check state is
        // reset to CHECK_OFF.
        item.view = static_cast<uint8_t>((item.view & 0x8F) | 0x10);
        const bool folder = IsFolder(item);
        TreeItemHandle parentItem = 0;
        if (folder) {
            // Looked up before the append, so a folder that names itself as parent does not find
            // itself. Parents have to be filed before their subfolders to be shown: a folder
            // without a tree item leaves its own subfolders without one.
            auto it = m_folderIndex.find(int32_t{item.parentId});
            if (it != m_folderIndex.end()) parentItem = RecordRef(it->second.first).treeItem;
        }
        if (m_nScanMode != SCAN_RAW && (item.attr & FOUND_ATTR_FILE)) {
            item.view = static_cast<uint8_t>((item.view & 0xF0) | FOUND_TYPE_REGISTERED);
            RegisterFileTypeLocked(item, name);
        }
        FoundItem copy = item;
        copy.treeItem = 0;
        h = AppendLocked(copy, name);
        // A folder whose parent has no Classic item is kept but not shown.
        if (folder && parentItem != 0) {
            const bool deleted = (item.flags & FOUND_FLAG_DELETED) != 0;
            FoundTree& tree = m_trees[VIEW_CLASSIC];
            const TreeItemHandle t = tree.Insert(parentItem, item.itemId, h, deleted ? 2 : 1, deleted ? 4 : 3);
            tree.Node(parentItem).expanded = true;
            RecordRef(h).treeItem = t;
        }
        item.prev = h;
        // Has to stay the last step, because it may release the lock for a while and other threads
        // then see the list as it stands.
        NoteAppendedLocked();
    }
    return h;
}

// Assigns the id and parent itself: a track goes under the latest session and a volume under the
// latest track, so nodes must arrive in that order. The number given appears only in the name.
// Another kind keeps the caller's ids and gets an empty name.
FoundHandle FoundList::AddOpticalNode(FoundItem& item, std::u16string_view volumeName, uint8_t kind, uint8_t number) {
    FoundHandle h = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_count == 0) return 0;
        item.check = 0x11;
        std::u16string name;
        auto numbered = [](const char* prefix, unsigned n) {
            std::string s = prefix + std::to_string(n);
            return std::u16string(s.begin(), s.end());
        };
        switch (kind) {
        case OPTICAL_NODE_SESSION:
            name = numbered("Session ", number);
            item.itemId = ++m_opticalSessions;
            item.parentId = 0;
            break;
        case OPTICAL_NODE_TRACK:
            name = numbered("Track ", number);
            item.itemId = ++m_opticalTracks;
            item.parentId = m_opticalSessions;
            break;
        case OPTICAL_NODE_VOLUME:
            name = std::u16string(volumeName);
            item.itemId = ++m_opticalVolumes;
            item.parentId = m_opticalTracks;
            break;
        default: break;
        }
        TreeItemHandle parentItem = 0;
        const bool folder = IsFolder(item);
        if (folder) {
            auto it = m_folderIndex.find(int32_t{item.parentId});
            if (it != m_folderIndex.end()) parentItem = RecordRef(it->second.first).treeItem;
        }
        FoundItem copy = item;
        copy.treeItem = 0;
        h = AppendLocked(copy, name);
        if (folder && parentItem != 0) {
            uint8_t picture = 1;
            if (kind == OPTICAL_NODE_SESSION) picture = 5;
            else if (kind == OPTICAL_NODE_TRACK) picture = 6;
            else if (kind == OPTICAL_NODE_VOLUME) picture = static_cast<uint8_t>(8 + (item.extra & 0x0F));
            FoundTree& tree = m_trees[VIEW_CLASSIC];
            const TreeItemHandle t = tree.Insert(parentItem, item.itemId, h, picture, picture);
            tree.Node(parentItem).expanded = true;
            RecordRef(h).treeItem = t;
        }
        NoteAppendedLocked();
    }
    return h;
}

// The root goes as well, so AddFoundItem and AddOpticalNode return 0 until InsertRootNode runs
// again.
void FoundList::DeleteAllFound() {
    {
        std::lock_guard lock(m_mutex);
        ClearLocked();
    }
    NotifyReset();
}

// Finds the record by its start value, not by id, and takes over both times and the name. The
// Classic Tree text is not touched here; the rename is queued for ApplyPendingRenames.
void FoundList::RenameFoundFolder(const FoundItem& item, std::u16string_view newName) {
    {
        std::lock_guard lock(m_mutex);
        if (newName.size() > 259) newName = newName.substr(0, 259);
        // Built on the first rename, so scans without renames do not pay for it; from then on
        // IndexLocked keeps it current.
        if (!m_startIndexBuilt) {
            // In list order, keeping the first record per start (as filing does).
            for (FoundHandle h = 1; h <= m_count; ++h) m_firstByStart.try_emplace(RecordRef(h).start, h);
            m_startIndexBuilt = true;
        }
        auto it = m_firstByStart.find(item.start);
        if (it != m_firstByStart.end()) {
            const FoundHandle h = it->second;
            FoundItem& r = RecordRef(h);
            m_pendingRenames.push_back({r.itemId, std::u16string(newName)});
            std::memcpy(r.modified, item.modified, 8);
            std::memcpy(r.created, item.created, 8);
            SetNameLocked(h, newName);
        }
    }
    NotifyView(VIEW_CLASSIC);
}

void FoundList::SetName(FoundHandle h, std::u16string_view name) {
    {
        std::lock_guard lock(m_mutex);
        if (h == 0 || h > m_count) return;
        SetNameLocked(h, name);
    }
    for (int view = VIEW_CLASSIC; view <= VIEW_FILTERED; ++view) NotifyView(view);
}

// Only the direct children of the root are looked at, matched by the item id kept in their data.
void FoundList::ApplyPendingRenames() {
    {
        std::lock_guard lock(m_mutex);
        FoundTree& tree = m_trees[VIEW_CLASSIC];
        const TreeItemHandle root = tree.Root();
        if (!tree.Valid(root)) return;
        for (TreeItemHandle c = tree.Node(root).firstChild; c != 0; c = tree.Node(c).nextSibling) {
            for (const PendingRename& p : m_pendingRenames) {
                if (p.itemId == tree.Node(c).data) {
                    tree.Node(c).text = p.name;
                    break;
                }
            }
        }
    }
    NotifyView(VIEW_CLASSIC);
}

// ---------------------------------------------------------------- reading

size_t FoundList::Count() const {
    std::lock_guard lock(m_mutex);
    return m_count;
}
// Records are not removed one by one, so the head is handle 1 and the tail equals the count.
FoundHandle FoundList::Head() const {
    std::lock_guard lock(m_mutex);
    return m_count ? 1 : 0;
}
FoundHandle FoundList::Tail() const {
    std::lock_guard lock(m_mutex);
    return m_count;
}

// Returns a copy, which later changes to the list do not affect; an invalid handle gives a zeroed
// record.
FoundItem FoundList::Record(FoundHandle h) const {
    std::lock_guard lock(m_mutex);
    return ValidLocked(h) ? RecordRef(h) : FoundItem{};
}

std::u16string FoundList::Name(FoundHandle h) const {
    std::lock_guard lock(m_mutex);
    return std::u16string(NameLocked(h));
}

// Walks the whole list, because file ids are not indexed. For folders FirstFolderByItemId answers
// from the hash index.
FoundHandle FoundList::FirstByItemId(int32_t id) const {
    std::lock_guard lock(m_mutex);
    for (FoundHandle h = 1; h <= m_count; ++h)
        if (RecordRef(h).itemId == id) return h;
    return 0;
}

FoundHandle FoundList::FirstFolderByItemId(int32_t id) const {
    std::lock_guard lock(m_mutex);
    return FirstFolderByItemIdUnlocked(id);
}

// For callers that already hold the lock. When several folders share an id, the one filed first is
// returned.
FoundHandle FoundList::FirstFolderByItemIdUnlocked(int32_t id) const {
    auto it = m_folderIndex.find(id);
    return it == m_folderIndex.end() ? 0 : it->second.first;
}

// Size is not a key of any index, so it can change in place.
void FoundList::SetSize(FoundHandle h, uint64_t size) {
    std::lock_guard lock(m_mutex);
    if (ValidLocked(h)) RecordRef(h).size = size;
}

std::vector<FoundHandle> FoundList::ChildrenLocked(int view, int32_t id) const {
    std::vector<FoundHandle> out;
    ForEachChildLocked(view, id, [&](FoundHandle h) { out.push_back(h); });
    return out;
}

// Lists the rows shown under parent p in a view. The chains only supply candidates; take then
// checks each one's parent and tag, since a record on a chain may belong to another view.
std::vector<FoundHandle> FoundList::FolderRowsLocked(int view, int32_t p) const {
    std::vector<FoundHandle> out;
    if (view < 0 || view > 2) return out;
    // A record's parent in the list and its tag (0 Classic, 1 File Type).
    auto parentAndTag = [view](const FoundItem& r, int32_t& parent) {
        if (IsFolder(r) && GroupNibble(r) != 0) {
            parent = r.typeParentId != 0 ? r.typeParentId : r.parentId;
            return 1;
        }
        if (!IsFolder(r) && view == VIEW_FILE_TYPE) {
            parent = r.typeParentId;
            return 1;
        }
        parent = r.parentId;
        return 0;
    };
    auto take = [&](FoundHandle h) {
        const FoundItem& r = RecordRef(h);
        int32_t parent = 0;
        const int tag = parentAndTag(r, parent);
        if (parent != p) return;
        // Tags are 0 or 1, so in the Filtered view, 2, only the filtered bit lets a record in.
        if (tag == view || (view == VIEW_FILTERED && IsFiltered(r))) out.push_back(h);
    };
    auto walk = [&](const std::unordered_map<int32_t, ParentChain>& map, const std::vector<uint32_t>& next) {
        auto it = map.find(p);
        if (it == map.end()) return;
        for (FoundHandle h = it->second.first; h != 0; h = next[h - 1]) take(h);
    };
    walk(m_byParentId, m_nextSameParent);
    // Group nodes are found through parentId and files through typeParentId, so File Type needs
    // both walks. Sorting brings back list order and puts doubles side by side for unique.
    if (view == VIEW_FILE_TYPE) {
        walk(m_byTypeParentId, m_nextSameTypeParent);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
}

// ---------------------------------------------------------------- scan-info records

size_t FoundList::AppendScanInfoItem(FoundHandle h, std::vector<uint8_t>& out) const {
    if (!ValidLocked(h)) return 0;
    const FoundItem& r = RecordRef(h);
    const bool realFolder = IsFolder(r) && GroupNibble(r) == 0;
    if (!realFolder && !(r.attr & FOUND_ATTR_FILE)) return 0;
    const std::u16string_view name = NameLocked(h);
    // A name longer than the one-byte length holds is cut at 255 units rather
    // than wrapped around (which would lose most of it).
    const size_t n = std::min<size_t>(name.size(), 255);
    const size_t before = out.size();
    out.push_back(static_cast<uint8_t>(n));
    AppendFoundRecord(r, out);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(static_cast<uint8_t>(name[i] & 0xFF));
        out.push_back(static_cast<uint8_t>(name[i] >> 8));
    }
    return out.size() - before;
}

void FoundList::ResetFoundCursor() {
    std::lock_guard lock(m_mutex);
    m_pFoundCursor = 0;
    m_cursorDone = false;
}

// True means the cursor passed a record, not that bytes were added: a type node gives true with
// out unchanged. A list of three records gives true three times, then false.
bool FoundList::WriteNextScanInfoItem(std::vector<uint8_t>& out) {
    std::lock_guard lock(m_mutex);
    if (m_cursorDone) return false;
    // Cursor 0 means both not started and past the end; m_cursorDone tells the two apart.
    if (m_pFoundCursor == 0) m_pFoundCursor = m_count ? 1 : 0;
    if (m_pFoundCursor == 0) {
        m_cursorDone = true;
        return false;
    }
    AppendScanInfoItem(m_pFoundCursor, out);
    m_pFoundCursor = RecordRef(m_pFoundCursor).next;
    if (m_pFoundCursor == 0) m_cursorDone = true;
    return true;
}

// ---------------------------------------------------------------- observers

void FoundList::AddObserver(IFoundListObserver* observer) {
    std::lock_guard lock(m_observerMutex);
    m_observers.push_back(observer);
}

// Removes every entry of this observer. Notices hold the same lock, so one running on another
// thread finishes before the removal.
void FoundList::RemoveObserver(IFoundListObserver* observer) {
    std::lock_guard lock(m_observerMutex);
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
}

void FoundList::SetNoticeInterval(std::chrono::milliseconds interval) {
    std::lock_guard lock(m_mutex);
    m_noticeInterval = interval;
}

// Called with the list lock held after each filing: a notice is due when the
// interval has passed; the clock is read only every 256 records.
void FoundList::NoteAppendedLocked() {
    // A file that brings type nodes can step over a multiple of 256, say from 254 to 257. Its rows
    // are not lost, as the next notice starts after m_notifiedUpTo.
    if ((m_count & 0xFF) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastNotice < m_noticeInterval) return;
    m_lastNotice = now;
    FoundHandle first = m_notifiedUpTo + 1, last = m_count;
    // Moved on before the lock is released, so a FlushNotices from another thread meanwhile does
    // not report the same rows.
    m_notifiedUpTo = m_count;
    if (first > last) return;
    // Observers run without the list lock; the filing thread is the only
    // writer here, so release and re-take around the call.
    m_mutex.unlock();
    {
        std::lock_guard olock(m_observerMutex);
        for (auto* o : m_observers) o->OnFoundRowsAppended(first, last);
    }
    // The caller's lock_guard will unlock the mutex at its end, so it must be held again here.
    m_mutex.lock();
}

// Reports the remaining rows regardless of interval and record count. Needed after the last
// filing, since the final rows seldom end on a multiple of 256.
void FoundList::FlushNotices() {
    FoundHandle first = 0, last = 0;
    {
        std::lock_guard lock(m_mutex);
        first = m_notifiedUpTo + 1;
        last = m_count;
        m_notifiedUpTo = m_count;
        m_lastNotice = std::chrono::steady_clock::now();
    }
    if (first > last) return;
    std::lock_guard olock(m_observerMutex);
    for (auto* o : m_observers) o->OnFoundRowsAppended(first, last);
}

// Callers must have released the list lock, so that observers can call back into the list.
void FoundList::NotifyReset() {
    std::lock_guard olock(m_observerMutex);
    for (auto* o : m_observers) o->OnFoundListReset();
}

void FoundList::NotifyView(int view) {
    std::lock_guard olock(m_observerMutex);
    for (auto* o : m_observers) o->OnFoundViewChanged(view);
}

}  // namespace morvane
