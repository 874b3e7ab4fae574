// Views and marking of the found list: per-view tri-state marks kept in the
// records, folder states computed from their children.
#include <algorithm>
#include <cstdint>

#include "scan/FoundList.h"

namespace morvane {
namespace {

// Maps a mark state to the tree's state picture: 1 for off, 2 for on, 3 for partial. Any state
// other than on or partial gives 1, and the code below relies on these numbers when it compares or
// sets a picture directly.
uint8_t PictureOf(uint8_t state) { return state == CHECK_PARTIAL ? 3 : (state == CHECK_ON ? 2 : 1); }
uint8_t StateOf(bool on) { return on ? CHECK_ON : CHECK_OFF; }
// Tells which children decide a Classic or Filtered folder's state. Type folders, nibbles 1 to 11,
// are left out, so their marks cannot turn an ordinary folder partial.
bool CountedInClassic(unsigned nibble) { return nibble == 0 || nibble >= 12; }

}  // namespace

// ---------------------------------------------------------------- views

int FoundList::CurrentView() const {
    // The lock is needed even for one int, because ShowView writes it under the same mutex.
    std::lock_guard lock(m_mutex);
    return m_nView;
}
bool FoundList::FileTypeTreeBuilt() const {
    std::lock_guard lock(m_mutex);
    return m_fileTypeBuilt;
}
uint8_t FoundList::RootCheck(int view) const {
    std::lock_guard lock(m_mutex);
    return m_nRootCheck[ClampView(view)];
}

// Builds the File Type tree once from the records already in the list. It returns false, without
// notifying, when the tree exists or the list is empty, so ShowView can call it on each switch to
// that view.
bool FoundList::BuildFileTypeTree() {
    {
        std::lock_guard lock(m_mutex);
        if (m_fileTypeBuilt || m_count == 0) return false;
        FoundTree& tree = m_trees[VIEW_FILE_TYPE];
        const TreeItemHandle root = tree.Insert(0, m_rootId, 0, 0, 0, u"File Type(s)");
        tree.SetRoot(root);
        m_nRootCheck[VIEW_FILE_TYPE] = 0x11;
        // Holds the first top item of each group, indexed by nibble. A record with a typeParentId
        // hangs under its group's item only if that item came earlier in list order; otherwise the
        // entry is still 0 and the record lands at top level.
        std::array<TreeItemHandle, 16> groupItem{};
        // Starts at 2 because record 1 is the root, which already has its item from the insert
        // above.
        for (FoundHandle h = 2; h <= m_count; ++h) {
            FoundItem& r = RecordRef(h);
            const unsigned nibble = GroupNibble(r);
            if (nibble == 0 || nibble == 15) continue;
            TreeItemHandle parent = 0;
            if (r.typeParentId == 0) parent = root;
            else parent = groupItem[nibble];  // 0: top level
            const TreeItemHandle t = tree.Insert(parent, r.itemId, h, 1, 3);
            r.treeItem = t;
            if (r.typeParentId == 0 && groupItem[nibble] == 0) groupItem[nibble] = t;
        }
        tree.Node(root).expanded = true;
        m_fileTypeBuilt = true;
    }
    // Called after the inner scope has released the mutex, so that the notification does not run
    // under this method's lock. The other methods here that notify use the same block shape.
    NotifyView(VIEW_FILE_TYPE);
    return true;
}

void FoundList::CollapseAndRefresh() {
    int view = VIEW_CLASSIC;
    {
        std::lock_guard lock(m_mutex);
        view = m_nView == VIEW_FILTERED ? VIEW_FILTERED : m_nView;
        FoundTree& tree = m_trees[view];
        if (tree.Valid(tree.Root())) {
            // Collapsing works on the root's children, and the root itself is then opened again,
            // so the first level stays visible.
            tree.CollapseChildren(tree.Root());
            tree.Node(tree.Root()).expanded = true;
        }
    }
    FlushNotices();
    NotifyView(view);
}

// Switches the view and re-points record 1 at the new view's tree. The Classic and File Type views
// share the root's treeItem, check and low view bits, so the state of the view being left must be
// saved before the switch below overwrites them. An out-of-range view changes nothing.
void FoundList::ShowView(int view) {
    if (view < 0 || view > 2) return;
    // Must come before the lock, since BuildFileTypeTree takes the same mutex itself and notifies
    // after releasing it.
    if (view == VIEW_FILE_TYPE) BuildFileTypeTree();
    std::lock_guard lock(m_mutex);
    if (m_count > 0) {
        FoundItem& root = RecordRef(1);
        // Keep the state the root has now for the view being left, so that a
        // partial root is not lost by switching views.
        if (m_nView == VIEW_FILTERED) m_nRootCheck[VIEW_FILTERED] = ViewState(root, VIEW_FILTERED);
        else m_nRootCheck[m_nView] = root.check;
        switch (view) {
        case VIEW_CLASSIC:
            root.treeItem = m_trees[VIEW_CLASSIC].Root();
            root.view = static_cast<uint8_t>(root.view & 0x70);
            root.check = m_nRootCheck[VIEW_CLASSIC];
            break;
        case VIEW_FILE_TYPE:
            root.treeItem = m_trees[VIEW_FILE_TYPE].Root();
            // The low nibble becomes 1 so that ViewItemLocked accepts the root's treeItem for the
            // File Type view; the Classic case clears it to 0 for the same reason. The 0x70 bits
            // are kept in each case.
            root.view = static_cast<uint8_t>((root.view & 0x70) | 1);
            root.check = m_nRootCheck[VIEW_FILE_TYPE];
            break;
        case VIEW_FILTERED:
            root.filteredItem = m_trees[VIEW_FILTERED].Root();
            root.view = static_cast<uint8_t>((root.view & 0x70) | FOUND_FILTERED);
            SetViewState(root, VIEW_FILTERED, m_nRootCheck[VIEW_FILTERED] ? m_nRootCheck[VIEW_FILTERED] : CHECK_OFF);
            break;
        }
    }
    m_nView = view;
}

// ---------------------------------------------------------------- helpers

// The record's item in the view's tree (0 when it has none there).
TreeItemHandle FoundList::ViewItemLocked(const FoundItem& r, int view) const {
    // One treeItem field serves two trees, and the nibble tells which tree the handle belongs to.
    // Without this test a Classic handle could be used as an index into the File Type tree and
    // change an unrelated node.
    const unsigned nibble = GroupNibble(r);
    switch (view) {
    case VIEW_CLASSIC: return (IsFolder(r) && nibble == 0) ? r.treeItem : 0;
    case VIEW_FILE_TYPE: return (IsFolder(r) && nibble >= 1 && nibble <= 11) ? r.treeItem : 0;
    case VIEW_FILTERED: return r.filteredItem;
    default: return 0;
    }
}

bool FoundList::MatchesView(const FoundItem& r, int view) const { return view != VIEW_FILTERED || IsFiltered(r); }

// Does nothing when the record has no item in this view, so callers may pass files and folders
// alike.
void FoundList::SetViewItemPicture(int view, const FoundItem& r, uint8_t state) {
    const TreeItemHandle t = ViewItemLocked(r, view);
    FoundTree& tree = m_trees[view];
    if (tree.Valid(t)) tree.Node(t).statePicture = PictureOf(state);
}

// ---------------------------------------------------------------- marking

void FoundList::SetSubtreeState(int view, int32_t data, bool on, TreeItemHandle item) {
    {
        std::lock_guard lock(m_mutex);
        SetSubtreeStateLocked(ClampView(view), data, on, item);
    }
    NotifyView(view);
}

// Sets one state on everything below an item; the caller holds m_mutex. The root id takes a
// shortcut over all records, while other items are handled node by node through their ids.
// Ancestors are not touched here, so callers follow up with UpdateAncestorsLocked.
void FoundList::SetSubtreeStateLocked(int view, int32_t data, bool on, TreeItemHandle item) {
    const uint8_t s = StateOf(on);
    FoundTree& tree = m_trees[view];
    if (data == m_rootId) {
        for (FoundHandle h = 1; h <= m_count; ++h) {
            FoundItem& r = RecordRef(h);
            SetViewState(r, view, s);
            const unsigned nibble = GroupNibble(r);
            bool picture = false;
            if (view == VIEW_CLASSIC) picture = IsFolder(r) && nibble == 0;
            else if (view == VIEW_FILE_TYPE) picture = IsFolder(r) && nibble != 0;
            else picture = IsFolder(r) && nibble == 0 && IsFiltered(r);
            if (picture) SetViewItemPicture(view, r, s);
        }
        if (m_count > 0) {
            const FoundItem& root = RecordRef(1);
            // Kept in step with the record, because ShowView restores the root from this value
            // when the view is shown again. Outside the Filtered view the whole check field is
            // stored, just as ShowView saves it.
            m_nRootCheck[view] = view == VIEW_FILTERED ? s : root.check;
        }
        if (tree.Valid(tree.Root())) tree.Node(tree.Root()).statePicture = PictureOf(s);
        return;
    }
    for (TreeItemHandle t : tree.Subtree(item)) {
        const int32_t e = tree.Node(t).data;
        tree.Node(t).statePicture = PictureOf(s);
        // More than one folder record can carry the same id, so each one that matches the view is
        // set, not only the record the node was made from.
        ForEachFolderWithIdLocked(e, [&](FoundHandle h) {
            FoundItem& r = RecordRef(h);
            if (!MatchesView(r, view)) return;
            SetViewState(r, view, s);
            SetViewItemPicture(view, r, s);
        });
        // Files have no node to be visited by the outer loop, so they get their state here as
        // children of the folder's id.
        ForEachChildLocked(view, e, [&](FoundHandle h) {
            FoundItem& r = RecordRef(h);
            SetViewState(r, view, s);
            SetViewItemPicture(view, r, s);
        });
    }
}

// A cheap first test for the parent's state: one later sibling with another picture already proves
// the parent mixed. Ticking an item whose next sibling shows 1 gives partial, since 2 was
// expected. Earlier siblings are not looked at, so a result of on or off is only a hint that
// UpdateAncestorsLocked checks against the records.
uint8_t FoundList::CheckNextSiblingsLocked(int view, TreeItemHandle item, bool on) const {
    const FoundTree& tree = m_trees[view];
    const uint8_t s = StateOf(on);
    if (!tree.Valid(item)) return s;
    for (TreeItemHandle t = tree.Node(item).nextSibling; t != 0; t = tree.Node(t).nextSibling)
        if (tree.Node(t).statePicture != PictureOf(s)) return CHECK_PARTIAL;
    return s;
}

// Compares the folder's children with the state just applied and returns that state or partial,
// not the opposite one. It therefore suits a folder in which something has just been set to `on`:
// with target on and children on, on, off the result is partial. A partial child also counts as
// different, and a folder without children gives the target.
uint8_t FoundList::ComputeFolderStateLocked(int view, bool on, TreeItemHandle folder) const {
    const FoundTree& tree = m_trees[view];
    const uint8_t target = StateOf(on);
    if (!tree.Valid(folder)) return target;
    const int32_t d = tree.Node(folder).data;
    bool differs = false;
    auto check = [&](FoundHandle h) {
        if (!differs && ViewState(RecordRef(h), view) != target) differs = true;
    };
    if (view == VIEW_FILE_TYPE) {
        // Id 0 is skipped because a typeParentId of 0 means "no type parent", as in
        // BuildFileTypeTree, and is not the id of a folder.
        if (d != 0) ForEachChildLocked(VIEW_FILE_TYPE, d, check);
        // Type folders may also be linked through the ordinary parent id. A child met in both
        // passes is tested twice, which is harmless because the test only raises a flag.
        ForEachChildLocked(VIEW_CLASSIC, d, [&](FoundHandle h) {
            const FoundItem& r = RecordRef(h);
            const unsigned nibble = GroupNibble(r);
            if (IsFolder(r) && nibble >= 1 && nibble <= 11) check(h);
        });
    } else {
        ForEachChildLocked(view, d, [&](FoundHandle h) {
            if (CountedInClassic(GroupNibble(RecordRef(h)))) check(h);
        });
    }
    return differs ? CHECK_PARTIAL : target;
}

// Makes the records of ancestors items[from..] partial.
void FoundList::MakePartialLocked(int view, const std::vector<TreeItemHandle>& items, size_t from) {
    FoundTree& tree = m_trees[view];
    for (size_t i = from; i < items.size(); ++i) {
        tree.Node(items[i]).statePicture = 3;
        ForEachFolderWithIdLocked(tree.Node(items[i]).data, [&](FoundHandle h) {
            FoundItem& r = RecordRef(h);
            if (!MatchesView(r, view)) return;
            SetViewState(r, view, CHECK_PARTIAL);
            SetViewItemPicture(view, r, CHECK_PARTIAL);
        });
    }
}

// Carries a change upwards, and needs Ancestors to list the nearest folder first. With a hint of
// on, a parent whose children are all on becomes on; if the grandparent holds another child that
// is off, it and the folders above it become partial without further checks. A partial hint skips
// the checks altogether.
void FoundList::UpdateAncestorsLocked(int view, uint8_t hint, TreeItemHandle item) {
    FoundTree& tree = m_trees[view];
    const std::vector<TreeItemHandle> ancestors = tree.Ancestors(item);
    if (hint == CHECK_PARTIAL) {
        MakePartialLocked(view, ancestors, 0);
        return;
    }
    for (size_t i = 0; i < ancestors.size(); ++i) {
        const uint8_t s = ComputeFolderStateLocked(view, hint == CHECK_ON, ancestors[i]);
        if (s == CHECK_PARTIAL) {
            MakePartialLocked(view, ancestors, i);
            return;
        }
        tree.Node(ancestors[i]).statePicture = PictureOf(hint);
        // The first matching record in list order takes the state.
        bool done = false;
        ForEachFolderWithIdLocked(tree.Node(ancestors[i]).data, [&](FoundHandle h) {
            FoundItem& r = RecordRef(h);
            if (done || !MatchesView(r, view)) return;
            SetViewState(r, view, hint);
            SetViewItemPicture(view, r, hint);
            done = true;
        });
    }
}

// Toggles a tree item, then reports which list rows need repainting and the new totals. The order
// matters: the subtree is set first, then the ancestors, and only then are pictures and counts
// read.
TreeClickResult FoundList::ClickTreeCheck(int view, TreeItemHandle item, TreeItemHandle selected) {
    TreeClickResult result;
    view = ClampView(view);
    {
        std::lock_guard lock(m_mutex);
        FoundTree& tree = m_trees[view];
        if (!tree.Valid(item)) return result;
        const bool on = tree.Node(item).statePicture == 1;  // a partial mark is cleared
        const uint8_t s = StateOf(on);
        result.newState = s;
        const int32_t d = tree.Node(item).data;
        SetSubtreeStateLocked(view, d, on, item);
        // The root branch of SetSubtreeStateLocked has already set each record, so there are no
        // siblings or ancestors left to work out.
        if (d == m_rootId) {
            result.rows = ListRowUpdate::AllRows;
        } else {
            const uint8_t h = CheckNextSiblingsLocked(view, item, on);
            UpdateAncestorsLocked(view, h, item);
            // The list shows the contents of the selected item; with no valid selection the
            // clicked item stands in, which leads to a full repaint.
            const TreeItemHandle list = tree.Valid(selected) ? selected : item;
            if (tree.Node(list).data == d) {
                result.rows = ListRowUpdate::AllRows;
            } else if (tree.IsAncestor(list, item)) {
                // Climbs from the clicked item to the row that contains it. With A selected and C
                // ticked in A/B/C, the row is B, with the picture B has after the ancestor update.
                // The IsAncestor test guarantees that the climb reaches the list's item.
                TreeItemHandle child = item;
                while (tree.Node(child).parent != list) child = tree.Node(child).parent;
                result.rows = ListRowUpdate::OneRow;
                result.rowId = tree.Node(child).data;
                result.rowTreePicture = tree.Node(child).statePicture;
            } else if (tree.IsAncestor(item, list)) {
                result.rows = ListRowUpdate::AllRows;
            }
        }
        result.counts = CountMarkedLocked(view);
        m_nMarkedFolders[view] = result.counts.folders;
        m_nMarkedFiles[view] = result.counts.files;
        m_llMarkedBytes[view] = result.counts.bytes;
    }
    NotifyView(view);
    return result;
}

void FoundList::SetFileCheckLocked(int view, bool on, int32_t id, bool folderRow) {
    if (folderRow) return;
    // Only the first matching file takes the state. Folders with the same id are passed over, as
    // are files outside the filter in the Filtered view.
    for (FoundHandle h = 1; h <= m_count; ++h) {
        FoundItem& r = RecordRef(h);
        if (r.itemId != id || IsFolder(r) || !MatchesView(r, view)) continue;
        SetViewState(r, view, StateOf(on));
        return;
    }
}

// Brings the tree in line with a tick made in the list. For a folder row it sets the child's
// subtree; for a file row it expects SetFileCheckLocked to have stored the file's state already.
// The selected folder's state is then computed from its children.
void FoundList::OnListItemCheckedLocked(int view, TreeItemHandle selected, bool on, bool folderRow, int32_t id) {
    FoundTree& tree = m_trees[view];
    if (!tree.Valid(selected)) return;
    if (folderRow) {
        TreeItemHandle child = 0;
        for (TreeItemHandle c = tree.Node(selected).firstChild; c != 0; c = tree.Node(c).nextSibling) {
            if (tree.Node(c).data == id) {
                child = c;
                break;
            }
        }
        if (child == 0) return;  // a folder without an item is not shown in the tree
        SetSubtreeStateLocked(view, id, on, child);
        const uint8_t s = ComputeFolderStateLocked(view, on, selected);
        // Starts from the child, so the selected folder is the first ancestor updated.
        UpdateAncestorsLocked(view, s, child);
        return;
    }
    const uint8_t s = ComputeFolderStateLocked(view, on, selected);
    // The update at the end starts above the selected folder, so its own picture and record must
    // be written here.
    tree.Node(selected).statePicture = PictureOf(s);
    const int32_t d = tree.Node(selected).data;
    bool done = false;
    ForEachFolderWithIdLocked(d, [&](FoundHandle h) {
        FoundItem& r = RecordRef(h);
        if (done || !MatchesView(r, view)) return;
        SetViewState(r, view, s);
        done = true;
    });
    UpdateAncestorsLocked(view, s, selected);
}

MarkedCounts FoundList::ClickListCheck(int view, TreeItemHandle selected, bool on, bool folderRow, int32_t id) {
    MarkedCounts counts;
    view = ClampView(view);
    {
        std::lock_guard lock(m_mutex);
        // Must run before the folder states are computed, because ComputeFolderStateLocked reads
        // the file's state from its record.
        SetFileCheckLocked(view, on, id, folderRow);
        OnListItemCheckedLocked(view, selected, on, folderRow, id);
        counts = CountMarkedLocked(view);
        m_nMarkedFolders[view] = counts.folders;
        m_nMarkedFiles[view] = counts.files;
        m_llMarkedBytes[view] = counts.bytes;
    }
    NotifyView(view);
    return counts;
}

MarkedCounts FoundList::CountMarked(int view) const {
    std::lock_guard lock(m_mutex);
    return CountMarkedLocked(ClampView(view));
}

// Counts on and partial records by a full pass; the caller holds m_mutex. Folders count only in
// the view they belong to: type folders in File Type, ordinary ones elsewhere. Files with attr 0
// add neither to the count nor to the bytes.
MarkedCounts FoundList::CountMarkedLocked(int view) const {
    MarkedCounts c;
    int64_t folders = 0, files = 0;
    for (FoundHandle h = 1; h <= m_count; ++h) {
        const FoundItem& r = RecordRef(h);
        const uint8_t s = ViewState(r, view);
        if (s != CHECK_ON && s != CHECK_PARTIAL) continue;
        if (view == VIEW_FILTERED && !IsFiltered(r)) continue;
        if (IsFolder(r)) {
            const bool typeNode = GroupNibble(r) != 0;
            if (view == VIEW_FILE_TYPE ? typeNode : !typeNode) ++folders;
        } else if (r.attr != 0) {
            ++files;
            c.bytes += r.size;
        }
    }
    // The counters are 32-bit, as the screens and savers keep them.
    c.folders = static_cast<int32_t>(folders);
    c.files = static_cast<int32_t>(files);
    return c;
}

// Unlike CountMarked, this also stores the result, which MarkedCountsOf then returns without a
// pass over the records.
MarkedCounts FoundList::Recount(int view) {
    view = ClampView(view);
    std::lock_guard lock(m_mutex);
    MarkedCounts c = CountMarkedLocked(view);
    m_nMarkedFolders[view] = c.folders;
    m_nMarkedFiles[view] = c.files;
    m_llMarkedBytes[view] = c.bytes;
    return c;
}

MarkedCounts FoundList::MarkedCountsOf(int view) const {
    view = ClampView(view);
    std::lock_guard lock(m_mutex);
    return {m_nMarkedFolders[view], m_nMarkedFiles[view], m_llMarkedBytes[view]};
}

// Replaces the stored totals only; no record changes, and the next click or Recount in that view
// overwrites them.
void FoundList::SetMarkedCounts(int view, const MarkedCounts& counts) {
    view = ClampView(view);
    std::lock_guard lock(m_mutex);
    m_nMarkedFolders[view] = counts.folders;
    m_nMarkedFiles[view] = counts.files;
    m_llMarkedBytes[view] = counts.bytes;
}

int32_t FoundList::CountDeletedFiles(int view) const {
    std::lock_guard lock(m_mutex);
    int32_t n = 0;
    for (FoundHandle h = 1; h <= m_count; ++h) {
        const FoundItem& r = RecordRef(h);
        if (!IsFolder(r) && (r.flags & FOUND_FLAG_DELETED) && MatchesView(r, view)) ++n;
    }
    return n;
}

int32_t FoundList::CountCheckedFiles(int view) const {
    std::lock_guard lock(m_mutex);
    int32_t n = 0;
    for (FoundHandle h = 1; h <= m_count; ++h) {
        const FoundItem& r = RecordRef(h);
        if (!IsFolder(r) && ViewState(r, view) == CHECK_ON && MatchesView(r, view)) ++n;
    }
    return n;
}

// Lists the direct children of an id, in list order for the File Type view. Unless `all` is set,
// only children marked on or partial are returned. A bad view or an id outside the accepted range
// gives an empty list.
std::vector<FoundHandle> FoundList::GetChildItems(int view, int64_t parentId, bool all) const {
    std::vector<FoundHandle> out;
    if (view < 0 || view > 2) return out;
    // Item ids are signed 32-bit (the raw type folders count down from -16):
    // one given sign-extended or as its unsigned bits names the same item.
    if (parentId < INT32_MIN || parentId > int64_t{UINT32_MAX}) return out;
    // For example, -16 and 4294967280 both become -16, while 4294967296 has already been rejected.
    const auto p = static_cast<int32_t>(static_cast<uint32_t>(parentId));
    std::lock_guard lock(m_mutex);
    auto marked = [](uint8_t s) { return s == CHECK_ON || s == CHECK_PARTIAL; };
    if (view == VIEW_CLASSIC) {
        ForEachChildLocked(VIEW_CLASSIC, p, [&](FoundHandle h) {
            const FoundItem& r = RecordRef(h);
            // The root record is kept out of the result whatever its parent id is, so a caller
            // that descends through the results does not meet it again.
            if (h == 1) return;
            if (!all && !marked(ViewState(r, VIEW_CLASSIC))) return;
            if ((IsFolder(r) && GroupNibble(r) == 0) || (r.attr & FOUND_ATTR_FILE)) out.push_back(h);
        });
    } else if (view == VIEW_FILE_TYPE) {
        ForEachChildLocked(VIEW_FILE_TYPE, p, [&](FoundHandle h) {
            const FoundItem& r = RecordRef(h);
            if (h == 1) return;
            if (!all && !marked(ViewState(r, VIEW_FILE_TYPE))) return;
            const bool typeNode = IsFolder(r) && GroupNibble(r) != 0;
            if (typeNode || (r.attr & FOUND_ATTR_FILE)) out.push_back(h);
        });
        ForEachChildLocked(VIEW_CLASSIC, p, [&](FoundHandle h) {
            const FoundItem& r = RecordRef(h);
            if (h == 1 || r.typeParentId == p) return;  // taken by the first form
            if (!(IsFolder(r) && GroupNibble(r) != 0)) return;
            if (!all && !marked(ViewState(r, VIEW_FILE_TYPE))) return;
            out.push_back(h);
        });
        // The two passes each append their own run, for example 5, 9 and then 7; sorting the
        // handles gives 5, 7, 9.
        std::sort(out.begin(), out.end());  // list order
    } else {
        ForEachChildLocked(VIEW_FILTERED, p, [&](FoundHandle h) {
            if (h == 1) return;
            if (!all && !marked(ViewState(RecordRef(h), VIEW_FILTERED))) return;
            out.push_back(h);
        });
    }
    return out;
}

void FoundList::DemoteFolderCheck(int view, TreeItemHandle folder, bool keepPartial, bool saveFilterActive) {
    if (view < 0 || view > 2 || folder == 0) return;
    {
        std::lock_guard lock(m_mutex);
        FoundTree& tree = m_trees[view];
        if (!tree.Valid(folder)) return;
        const int32_t d = tree.Node(folder).data;
        // Finds the first folder record with this id that fits the view and also passes the test.
        // A later duplicate can be chosen when the first one is not in the wanted state.
        auto firstFolder = [&](auto&& pred) -> FoundItem* {
            FoundItem* found = nullptr;
            ForEachFolderWithIdLocked(d, [&](FoundHandle h) {
                FoundItem& r = RecordRef(h);
                if (found || !MatchesView(r, view) || !pred(r)) return;
                found = &r;
            });
            return found;
        };
        // Lets the children decide first. With three children, three marked leave the folder as it
        // is, one or two make it partial, and none falls through to the keepPartial rule. A folder
        // without children also counts as fully marked, as 0 equals 0.
        if (saveFilterActive) {
            size_t total = 0, marked = 0;
            ForEachChildLocked(view, d, [&](FoundHandle h) {
                ++total;
                if (ViewState(RecordRef(h), view) != CHECK_OFF) ++marked;
            });
            if (marked == total) return;
            if (marked > 0) {
                if (FoundItem* r = firstFolder([](const FoundItem&) { return true; })) {
                    SetViewState(*r, view, CHECK_PARTIAL);
                    tree.Node(folder).statePicture = 3;
                }
                return;
            }
        }
        if (keepPartial) {
            // Only a folder that is on is lowered to partial; one that is off or already partial
            // stays unchanged, picture included.
            if (FoundItem* r = firstFolder([&](const FoundItem& x) { return ViewState(x, view) == CHECK_ON; })) {
                SetViewState(*r, view, CHECK_PARTIAL);
                tree.Node(folder).statePicture = 3;
            }
        } else {
            if (FoundItem* r = firstFolder([&](const FoundItem& x) {
                    const uint8_t s = ViewState(x, view);
                    return s == CHECK_ON || s == CHECK_PARTIAL;
                })) {
                SetViewState(*r, view, CHECK_OFF);
                tree.Node(folder).statePicture = 1;
            }
        }
    }
    NotifyView(view);
}

}  // namespace morvane

namespace morvane {

// ---------------------------------------------------------------- the Filtered Tree

void FoundList::ResetFiltered() {
    {
        std::lock_guard lock(m_mutex);
        for (FoundHandle h = 1; h <= m_count; ++h) {
            FoundItem& r = RecordRef(h);
            // Keeps the group nibble and drops the filter flag together with the Filtered state,
            // so the other two views are unaffected.
            r.view &= 0x0F;
            r.filteredItem = 0;
        }
        m_trees[VIEW_FILTERED].Clear();
        // These handles point into the tree just cleared and must go with it; otherwise
        // MarkFiltered would take old folders as already placed.
        m_filteredFolderItem.clear();
        m_nMarkedFolders[VIEW_FILTERED] = 0;
        m_nMarkedFiles[VIEW_FILTERED] = 0;
        m_llMarkedBytes[VIEW_FILTERED] = 0;
        m_nRootCheck[VIEW_FILTERED] = CHECK_OFF;
    }
    NotifyView(VIEW_FILTERED);
}

// Call this before MarkFiltered, which needs the root both as a fallback parent and as the entry
// for m_rootId in the folder map. The node refers to record 1, or to 0 when the list is empty.
TreeItemHandle FoundList::InsertFilteredRoot(std::u16string_view text) {
    std::lock_guard lock(m_mutex);
    FoundTree& tree = m_trees[VIEW_FILTERED];
    const TreeItemHandle root = tree.Insert(0, m_rootId, m_count ? 1 : 0, 0, 0, std::u16string(text));
    tree.SetRoot(root);
    m_filteredFolderItem[m_rootId] = root;
    return root;
}

// Puts a file into the filter and adds the folders above it that are not yet in the tree. It
// returns 1 only when folder items were added; 0 can still mean that the file was marked.
int FoundList::MarkFiltered(FoundHandle file) {
    std::lock_guard lock(m_mutex);
    if (!ValidLocked(file)) return 0;
    FoundItem& f = RecordRef(file);
    f.view = static_cast<uint8_t>((f.view & 0x0F) | FOUND_FILTERED | (CHECK_OFF << 4));
    // A parent that already has an item was placed along with its own chain, so there is nothing
    // more to add for this file.
    if (f.parentId == m_rootId || m_filteredFolderItem.count(int32_t{f.parentId})) return 0;
    // The folder chain above the file, topmost first (bounded: every folder
    // is met at most once, so a loop in the parent ids ends the walk).
    std::vector<FoundHandle> chain;
    std::unordered_map<int32_t, bool> seen;
    for (int32_t id = f.parentId; id != 0 && chain.size() <= m_count;) {
        if (!seen.emplace(id, true).second) break;
        auto it = m_folderIndex.find(id);
        if (it == m_folderIndex.end()) break;
        const FoundHandle h = it->second.first;
        FoundItem& folder = RecordRef(h);
        folder.view = static_cast<uint8_t>((folder.view & 0x0F) | FOUND_FILTERED | (CHECK_OFF << 4));
        chain.insert(chain.begin(), h);
        id = folder.parentId;
    }
    size_t first = 0;
    while (first < chain.size() && m_filteredFolderItem.count(int32_t{RecordRef(chain[first]).itemId})) ++first;
    if (first == chain.size()) return 0;
    FoundTree& tree = m_trees[VIEW_FILTERED];
    // A chain whose top has no place in the tree (a broken parent chain)
    // goes under the Filtered root.
    TreeItemHandle parent = tree.Root();
    if (auto p = m_filteredFolderItem.find(int32_t{RecordRef(chain[first]).parentId}); p != m_filteredFolderItem.end())
        parent = p->second;
    for (size_t i = first; i < chain.size(); ++i) {
        FoundItem& folder = RecordRef(chain[i]);
        const bool deleted = (folder.flags & FOUND_FLAG_DELETED) != 0;
        const TreeItemHandle item = tree.Insert(parent, folder.itemId, chain[i], deleted ? 2 : 1, deleted ? 4 : 3);
        if (tree.Valid(parent)) tree.Node(parent).expanded = true;
        // Recorded at once, so the next file in this folder returns early and no second item is
        // made for it.
        m_filteredFolderItem[int32_t{folder.itemId}] = item;
        folder.filteredItem = item;
        parent = item;
    }
    return 1;
}

}  // namespace morvane
