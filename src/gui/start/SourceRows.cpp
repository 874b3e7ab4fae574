// Source list rows kept by identity. See SourceRows.h.
#include "gui/start/SourceRows.h"

#include <QAbstractItemView>
#include <QCursor>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QTreeWidget>

#include <algorithm>

#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "gui/start/ZOKRADlg.h"

namespace morvane {

namespace {

// The key is taken against the device map current at the call; nullopt when there is no map yet or
// SourceKeyOf cannot tell the node again.
std::optional<SourceKey> KeyNow(const DriveNode& node) {
    const std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
    return map ? SourceKeyOf(node, *map) : std::nullopt;
}

// The same source: equal keys, or a volume first read as RAW and read with
// its file system now (a device read before it had settled).
bool SameSource(const SourceKey& a, const SourceKey& b) {
    if (a == b) return true;
    // Only the kind is levelled. Disk, start sector and length must still agree, so a RAW volume
    // matches a file system volume only at the same place on the same disk.
    auto plain = [](SourceKey k) {
        if (k.kind == NODE_RAW_VOLUME) k.kind = NODE_VOLUME;
        return k;
    };
    return plain(a) == plain(b);
}

// Only a remote key changes: with a remote shift of 1, drive byte 0x82 becomes 0x83. Without a
// main dialog the key comes back as it was.
std::optional<SourceKey> Followed(std::optional<SourceKey> key) {
    // In a refresh after a device change: the remote disks may have moved.
    if (const CZOKRADlg* main = CZOKRADlg::Current(); key && main) key = main->LastRenumbering().Follow(*key);
    return key;
}

}  // namespace

// A node without a key still takes an entry, because an index in m_keys is the row number in the
// list.
void CSourceRows::Append(const DriveNode& node) { m_keys.push_back(KeyNow(node)); }

// The row is clamped: with three rows, -1 inserts at 0 and 9 appends at 3.
void CSourceRows::Insert(int row, const DriveNode& node) {
    const size_t at = row < 0 ? 0 : std::min(static_cast<size_t>(row), m_keys.size());
    m_keys.insert(m_keys.begin() + static_cast<std::ptrdiff_t>(at), KeyNow(node));
}

void CSourceRows::Remove(int row) {
    if (row >= 0 && static_cast<size_t>(row) < m_keys.size()) m_keys.erase(m_keys.begin() + row);
}

int CSourceRows::RowOf(const SourceKey& key) const {
    for (size_t i = 0; i < m_keys.size(); ++i)
        if (m_keys[i] && *m_keys[i] == key) return static_cast<int>(i);
    return -1;
}

// The exact pass runs over all rows first, so a row equal in every field wins over an earlier one
// that differs only in being RAW.
int CSourceRows::RowOfSame(const SourceKey& key) const {
    const int exact = RowOf(key);
    if (exact >= 0) return exact;
    for (size_t i = 0; i < m_keys.size(); ++i)
        if (m_keys[i] && SameSource(*m_keys[i], key)) return static_cast<int>(i);
    return -1;
}

// Puts the rebuilt rows back in the order held before, with new ones last. Before A B C and now C
// A D gives order {1, 0, 2}, so the list reads A C D.
void CSourceRows::KeepPlaces(QAbstractItemView* list, const std::vector<std::optional<SourceKey>>& before) {
    auto* tree = qobject_cast<QTreeWidget*>(list);
    const size_t n = m_keys.size();
    // Items and keys are permuted together below, which needs exactly one key per top-level item.
    if (!tree || before.empty() || static_cast<size_t>(tree->topLevelItemCount()) != n) return;
    std::vector<bool> placed(n, false);
    std::vector<size_t> order;
    order.reserve(n);
    for (const std::optional<SourceKey>& held : before) {
        const std::optional<SourceKey> key = Followed(held);
        if (!key) continue;
        // A row is claimed once, so two equal held keys take two different rows.
        for (size_t i = 0; i < n; ++i)
            if (!placed[i] && m_keys[i] && SameSource(*m_keys[i], *key)) {
                placed[i] = true;
                order.push_back(i);
                break;
            }
    }
    for (size_t i = 0; i < n; ++i)
        if (!placed[i]) order.push_back(i);
    bool inPlace = true;
    for (size_t i = 0; i < n; ++i) inPlace = inPlace && order[i] == i;
    // Taking items out of the tree drops their selection, so an order that already fits is left
    // untouched.
    if (inPlace) return;
    std::vector<QTreeWidgetItem*> items(n);
    // Taken from the last row up, so the indexes still to be taken stay valid. The items belong to
    // this function until addTopLevelItems hands them back.
    for (size_t i = n; i-- > 0;) items[i] = tree->takeTopLevelItem(static_cast<int>(i));
    QList<QTreeWidgetItem*> ordered;
    std::vector<std::optional<SourceKey>> keys;
    for (size_t i : order) {
        ordered.append(items[i]);
        keys.push_back(m_keys[i]);
    }
    tree->addTopLevelItems(ordered);
    m_keys = std::move(keys);
}

DriveNode* CSourceRows::Node(int row, DriveNode* head) const {
    if (row < 0 || static_cast<size_t>(row) >= m_keys.size() || !m_keys[static_cast<size_t>(row)]) return nullptr;
    const std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
    return map ? FindSource(head, *m_keys[static_cast<size_t>(row)], *map) : nullptr;
}

CSourceRows::Held CSourceRows::Hold(const QAbstractItemView* list) const {
    Held held;
    if (!list) return held;
    if (const QScrollBar* bar = list->verticalScrollBar()) held.scroll = bar->value();
    const int row = ChosenRow(list);
    if (row >= 0 && static_cast<size_t>(row) < m_keys.size()) {
        held.chosen = m_keys[static_cast<size_t>(row)];
        held.row = row;
    }
    held.rows = m_keys;
    // The row a click is meant for: one held while the list was rebuilt, or
    // the one under the pointer; else the chosen row.
    const QWidget* viewport = list->viewport();
    std::optional<QPoint> at;
    if (const CZOKRADlg* main = CZOKRADlg::Current()) at = main->HeldClickOn(viewport);
    if (!at && viewport && viewport->isVisible()) {
        const QPoint pointer = viewport->mapFromGlobal(QCursor::pos());
        if (viewport->rect().contains(pointer)) at = pointer;
    }
    int anchor = at && list->model() ? list->indexAt(*at).row() : -1;
    // No usable row at that point: the chosen row anchors the view instead, and anchorChosen tells
    // Restore that it may still scroll that row into view.
    if (anchor < 0 || static_cast<size_t>(anchor) >= m_keys.size() || !m_keys[static_cast<size_t>(anchor)]) {
        anchor = held.row;
        held.anchorChosen = true;
    }
    if (anchor >= 0 && list->model()) {
        held.anchor = m_keys[static_cast<size_t>(anchor)];
        held.anchorTop = list->visualRect(list->model()->index(anchor, 0)).top();
    }
    return held;
}

// Expects the list and the keys to be rebuilt already. Rows are reordered first, since the row
// numbers looked up afterwards must be the final ones; returns the chosen row, or -1 when its key
// is gone.
int CSourceRows::Restore(QAbstractItemView* list, const Held& held) {
    if (!list) return -1;
    KeepPlaces(list, held.rows);
    const std::optional<SourceKey> chosen = Followed(held.chosen);
    const int row = chosen ? RowOf(*chosen) : -1;
    // Done before the scroll bar is set, because changing the current row can itself scroll the
    // view.
    if (row >= 0) ShowChosenRow(list, row);
    const std::optional<SourceKey> anchorKey = Followed(held.anchor);
    const int anchor = anchorKey ? RowOfSame(*anchorKey) : -1;
    QScrollBar* bar = list->verticalScrollBar();
    if (bar && anchor >= 0 && list->model()) {
        // The anchor row back where it was in view.
        bar->setValue(held.scroll);
        // Without a finished layout, visualRect and the bar's range could still be those from
        // before the rebuild.
        list->doItemsLayout();
        const int top = list->visualRect(list->model()->index(anchor, 0)).top();
        int moved = top - held.anchorTop;
        if (list->verticalScrollMode() == QAbstractItemView::ScrollPerItem) {
            const int rowHeight = std::max(1, list->sizeHintForRow(anchor));
            // Here the bar counts rows, not pixels, so the distance is rounded to the nearest row,
            // alike in both directions: at height 20, 50 gives 3 and -50 gives -3.
            moved = moved >= 0 ? (moved + rowHeight / 2) / rowHeight : -((-moved + rowHeight / 2) / rowHeight);
        }
        bar->setValue(bar->value() + moved);
        // An anchor under the pointer must not move again, so the chosen row may stay out of view.
        if (!held.anchorChosen) return row;
    } else if (bar) {
        // Without an anchor the view follows the chosen row: moved from row 2 to 4, it scrolls by
        // 2 rows, or by 40 pixels at height 20.
        int moved = row >= 0 && held.row >= 0 ? row - held.row : 0;
        if (moved != 0 && list->verticalScrollMode() == QAbstractItemView::ScrollPerPixel)
            moved *= std::max(1, list->sizeHintForRow(row));
        bar->setValue(held.scroll + moved);
    }
    // The chosen row stays in view where the rows above it changed.
    if (row >= 0 && list->model()) list->scrollTo(list->model()->index(row, 0), QAbstractItemView::EnsureVisible);
    return row;
}

// The topmost selected row, whatever order the selection model lists them in; -1 when none is
// selected.
int ChosenRow(const QAbstractItemView* list) {
    const QItemSelectionModel* selection = list ? list->selectionModel() : nullptr;
    if (!selection) return -1;
    const QModelIndexList rows = selection->selectedRows();
    int first = -1;
    for (const QModelIndex& index : rows)
        if (first < 0 || index.row() < first) first = index.row();
    return first;
}

void ShowChosenRow(QAbstractItemView* list, int row) {
    QItemSelectionModel* selection = list ? list->selectionModel() : nullptr;
    // A row outside the list leaves the present selection as it is.
    if (!selection || !list->model() || row < 0 || row >= list->model()->rowCount()) return;
    selection->setCurrentIndex(list->model()->index(row, 0),
                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

}  // namespace morvane
