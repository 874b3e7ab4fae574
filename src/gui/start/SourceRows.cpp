// Source list rows kept by identity. See SourceRows.h.
#include "gui/start/SourceRows.h"

#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QScrollBar>

#include <algorithm>

#include "device/SectorIO.h"
#include "gui/start/ZOKRADlg.h"

namespace morvane {

namespace {

std::optional<SourceKey> KeyNow(const DriveNode& node) {
    const std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
    return map ? SourceKeyOf(node, *map) : std::nullopt;
}

}  // namespace

void CSourceRows::Append(const DriveNode& node) { m_keys.push_back(KeyNow(node)); }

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
    return held;
}

int CSourceRows::Restore(QAbstractItemView* list, const Held& held) const {
    if (!list) return -1;
    std::optional<SourceKey> chosen = held.chosen;
    // In a refresh after a device change: the remote disks may have moved.
    if (const CZOKRADlg* main = CZOKRADlg::Current(); chosen && main) chosen = main->LastRenumbering().Follow(*chosen);
    const int row = chosen ? RowOf(*chosen) : -1;
    if (row >= 0) ShowChosenRow(list, row);
    if (QScrollBar* bar = list->verticalScrollBar()) {
        int moved = row >= 0 && held.row >= 0 ? row - held.row : 0;
        if (moved != 0 && list->verticalScrollMode() == QAbstractItemView::ScrollPerPixel)
            moved *= std::max(1, list->sizeHintForRow(row));
        bar->setValue(held.scroll + moved);
    }
    // The chosen row stays in view where the rows above it changed.
    if (row >= 0 && list->model()) list->scrollTo(list->model()->index(row, 0), QAbstractItemView::EnsureVisible);
    return row;
}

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
    if (!selection || !list->model() || row < 0 || row >= list->model()->rowCount()) return;
    selection->setCurrentIndex(list->model()->index(row, 0),
                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

}  // namespace morvane
