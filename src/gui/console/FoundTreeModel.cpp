/*
 * Mirrors one view's tree in a vector of Info records indexed by item handle minus 1, with handle
 * 0 standing for the invisible top. Each model index carries its handle as internal id, so
 * navigation and data come from the mirror without locking the list. Sync copies new nodes while
 * the list is locked, releases the lock and only then changes the mirror and notifies the views.
 * Stored row numbers must match the positions in the parent's child list, so each insertion in the
 * middle and each sort is followed by Renumber.
 */
#include "gui/console/FoundTreeModel.h"

#include <QFont>

#include <algorithm>

#include "gui/console/ConsoleUi.h"
#include "gui/console/FileTypeIcons.h"
#include "scan/FoundList.h"

namespace morvane {

FoundTreeModel::FoundTreeModel(FoundList& list, int view, QObject* parent)
    : QAbstractItemModel(parent), m_pList(&list), m_nView(view) {}

// An invalid parent maps to handle 0 and so to the top-level items. The child's handle, not its
// row, goes into the index, which lets an item be recognised after its row has changed.
QModelIndex FoundTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    const Info& p = InfoOf(HandleOf(parent));
    if (row >= static_cast<int>(p.children.size())) return {};
    return createIndex(row, 0, static_cast<quintptr>(p.children[row]));
}

QModelIndex FoundTreeModel::parent(const QModelIndex& child) const {
    const TreeItemHandle h = HandleOf(child);
    if (h == 0) return {};
    const TreeItemHandle p = InfoOf(h).parent;
    // The invisible top is represented by an invalid index, as Qt expects for top-level items.
    if (p == 0) return {};
    return createIndex(InfoOf(p).row, 0, static_cast<quintptr>(p));
}

int FoundTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() && parent.column() != 0) return 0;
    return static_cast<int>(InfoOf(HandleOf(parent)).children.size());
}

int FoundTreeModel::columnCount(const QModelIndex&) const { return 1; }

bool FoundTreeModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

TreeItemHandle FoundTreeModel::HandleOf(const QModelIndex& index) const {
    if (!index.isValid()) return 0;
    const auto h = static_cast<TreeItemHandle>(index.internalId());
    // An index kept from before a reset may carry a handle beyond the mirror; it is treated as no
    // item, which keeps InfoOf within the vector.
    return (h != 0 && h <= m_info.size()) ? h : 0;
}

QModelIndex FoundTreeModel::IndexOf(TreeItemHandle item) const {
    if (item == 0 || item > m_info.size()) return {};
    return createIndex(InfoOf(item).row, 0, static_cast<quintptr>(item));
}

int32_t FoundTreeModel::DataOf(TreeItemHandle item) const {
    return (item != 0 && item <= m_info.size()) ? InfoOf(item).data : 0;
}

uint8_t FoundTreeModel::StatePictureOf(TreeItemHandle item) const {
    return (item != 0 && item <= m_info.size()) ? InfoOf(item).statePicture : 0;
}

QVariant FoundTreeModel::data(const QModelIndex& index, int role) const {
    const TreeItemHandle h = HandleOf(index);
    if (h == 0) return {};
    const Info& info = InfoOf(h);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: return info.text;
    case Qt::DecorationRole: return TreeItemIcon(info.image, info.selectedImage);
    case Qt::UserRole: return info.data;
    case Qt::UserRole + 1: return info.statePicture;
    case Qt::FontRole:
        // Top-level items whose data is not 0 (NTFS results) are bold.
        if (info.parent == 0 && info.data != 0) {
            QFont f;
            f.setBold(true);
            return f;
        }
        return {};
    default: return {};
    }
}

Qt::ItemFlags FoundTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
}

// Rows before `from` keep their numbers, so an insertion need only renumber from its own position
// on.
void FoundTreeModel::Renumber(Info& parent, size_t from) {
    for (size_t i = from; i < parent.children.size(); ++i) InfoOf(parent.children[i]).row = static_cast<int>(i);
}

// Works only on children already sorted with the same case-insensitive comparison. upper_bound
// puts a new item after existing equal names: "b" goes to position 1 between "a" and "C", and a
// second "B" to position 2.
int FoundTreeModel::SortedPosition(const Info& parent, const QString& text) const {
    auto it = std::upper_bound(parent.children.begin(), parent.children.end(), text,
                               [this](const QString& t, TreeItemHandle c) {
                                   return QString::compare(t, InfoOf(c).text, Qt::CaseInsensitive) < 0;
                               });
    return static_cast<int>(it - parent.children.begin());
}

void FoundTreeModel::ResetAll() {
    beginResetModel();
    m_top = Info{};
    m_info.clear();
    m_firstRoot = 0;
    endResetModel();
}

size_t FoundTreeModel::Sync() {
    struct NewItem {
        TreeItemHandle handle, parent;
        Info info;
    };
    std::vector<NewItem> fresh;
    bool reset = false;
    TreeItemHandle rootNow = 0;
    {
        auto lock = m_pList->Lock();
        const FoundTree& tree = m_pList->TreeLocked(m_nView);
        const size_t n = tree.Size();
        rootNow = tree.Root();
        size_t from = m_info.size();
        // Fewer items than already mirrored, or another first root, means the tree was rebuilt;
        // the old handles then mean nothing and reading restarts at item 1.
        if (n < from || (m_firstRoot != 0 && tree.Root() != 0 && tree.Root() != m_firstRoot)) {
            reset = true;
            from = 0;
        }
        if (n > from) fresh.reserve(n - from);
        for (size_t i = from + 1; i <= n; ++i) {
            const auto h = static_cast<TreeItemHandle>(i);
            const FoundTreeNode& node = tree.Node(h);
            NewItem item{h, node.parent, {}};
            item.info.parent = node.parent;
            item.info.data = node.data;
            item.info.image = node.image;
            item.info.selectedImage = node.selectedImage;
            item.info.statePicture = node.statePicture;
            // A node without its own text shows its record's name, which is looked up here while
            // the list is still locked.
            item.info.text = node.text.empty() ? Q16(m_pList->NameLocked(node.record)) : Q16(node.text);
            fresh.push_back(std::move(item));
        }
    }
    // ResetAll clears m_firstRoot, so the new root has to be stored after it.
    if (reset) ResetAll();
    m_firstRoot = rootNow;
    if (fresh.empty()) return 0;
    if (m_info.empty()) {
        // A first fill (or a rebuilt tree): one reset instead of many inserts.
        beginResetModel();
        m_info.resize(fresh.size());
        for (NewItem& item : fresh) {
            Info& parent = InfoOf(item.parent);
            item.info.row = static_cast<int>(parent.children.size());
            parent.children.push_back(item.handle);
            // This overwrites the whole slot, including its child list. It works because a
            // parent's handle comes before those of its children; a child handled first would be
            // lost from the list.
            m_info[item.handle - 1] = std::move(item.info);
        }
        endResetModel();
        return fresh.size();
    }
    // The vector is grown once before the loop, because the references from InfoOf used below
    // would dangle if it were reallocated later.
    m_info.resize(fresh.back().handle);
    // Items arrive parent first; consecutive items of one unsorted parent
    // are appended with one insertion notice.
    size_t i = 0;
    while (i < fresh.size()) {
        const TreeItemHandle p = fresh[i].parent;
        Info& parent = InfoOf(p);
        const QModelIndex parentIndex = IndexOf(p);
        if (!parent.sorted) {
            size_t j = i;
            while (j < fresh.size() && fresh[j].parent == p) ++j;
            const int first = static_cast<int>(parent.children.size());
            // The range is inclusive: with 5 children and 3 new ones, rows 5 to 7 are announced.
            beginInsertRows(parentIndex, first, first + static_cast<int>(j - i) - 1);
            for (size_t k = i; k < j; ++k) {
                fresh[k].info.row = static_cast<int>(parent.children.size());
                parent.children.push_back(fresh[k].handle);
                m_info[fresh[k].handle - 1] = std::move(fresh[k].info);
            }
            endInsertRows();
            i = j;
        } else {
            // The position is found before the text is moved out of `fresh` and before the
            // insertion is announced. A sorted parent takes its items one at a time, since their
            // places need not be adjacent.
            const int pos = SortedPosition(parent, fresh[i].info.text);
            beginInsertRows(parentIndex, pos, pos);
            m_info[fresh[i].handle - 1] = std::move(fresh[i].info);
            parent.children.insert(parent.children.begin() + pos, fresh[i].handle);
            Renumber(parent, static_cast<size_t>(pos));
            endInsertRows();
            ++i;
        }
    }
    return fresh.size();
}

void FoundTreeModel::SortChildren(TreeItemHandle item) {
    if (item > m_info.size()) return;
    Info& info = InfoOf(item);
    if (info.sorted) return;
    // Set even for an empty or single-child folder, so that later arrivals are inserted in order
    // by Sync. Handle 0 sorts the top level.
    info.sorted = true;
    if (info.children.size() < 2) return;
    const QModelIndex parentIndex = IndexOf(item);
    emit layoutAboutToBeChanged({QPersistentModelIndex(parentIndex)});
    const QModelIndexList before = persistentIndexList();
    std::vector<std::pair<QModelIndex, TreeItemHandle>> kept;
    // Selections and expanded folders hang on persistent indexes. Their handles are noted before
    // the sort and turned back into indexes afterwards; Renumber must run in between because
    // IndexOf reads the stored row.
    for (const QModelIndex& idx : before) kept.emplace_back(idx, HandleOf(idx));
    // The stable sort keeps equal names in filing order, which agrees with where SortedPosition
    // puts later arrivals.
    std::stable_sort(info.children.begin(), info.children.end(), [this](TreeItemHandle a, TreeItemHandle b) {
        return QString::compare(InfoOf(a).text, InfoOf(b).text, Qt::CaseInsensitive) < 0;
    });
    Renumber(info, 0);
    for (const auto& [idx, h] : kept) changePersistentIndex(idx, h ? IndexOf(h) : QModelIndex());
    emit layoutChanged({QPersistentModelIndex(parentIndex)});
}

void FoundTreeModel::RefreshItems() {
    {
        auto lock = m_pList->Lock();
        const FoundTree& tree = m_pList->TreeLocked(m_nView);
        // The tree may have grown or shrunk since the last Sync, so only items present on both
        // sides are refreshed; new ones are left to Sync. Item texts are not read again here.
        const size_t n = std::min(tree.Size(), m_info.size());
        for (size_t i = 1; i <= n; ++i) {
            const FoundTreeNode& node = tree.Node(static_cast<TreeItemHandle>(i));
            Info& info = m_info[i - 1];
            info.statePicture = node.statePicture;
            info.image = node.image;
            info.selectedImage = node.selectedImage;
        }
    }
    if (!m_top.children.empty()) {
        // Every visible row repaints; the shape is unchanged.
        emit dataChanged(index(0, 0), index(static_cast<int>(m_top.children.size()) - 1, 0));
    }
}

// Changes the shown text only. The item keeps its row, even under a sorted parent.
void FoundTreeModel::SetItemText(TreeItemHandle item, const QString& text) {
    if (item == 0 || item > m_info.size()) return;
    InfoOf(item).text = text;
    const QModelIndex idx = IndexOf(item);
    emit dataChanged(idx, idx);
}

}  // namespace morvane
