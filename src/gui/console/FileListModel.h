#pragma once
// The file list's rows (CFileListCtrl's contents) as a table model over the
// found list: each row is a handle of a record, its cells are worked out
// when drawn. Filling follows the view's parent and tag rules; sorting uses
// the list's own quicksort over keys read once per sort.
#include <QAbstractTableModel>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "scan/FoundItem.h"
#include "scan/FoundListView.h"

namespace morvane {

struct AppState;
class FoundList;

class FileListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { COL_NAME = 0, COL_TYPE, COL_SIZE, COL_MODIFIED, COL_CREATED, COL_ID, COL_COUNT };
    enum Role { StatePictureRole = Qt::UserRole + 1, ItemIdRole, HandleRole };
    // StatePictureRole of an unmarked row (an empty box).
    static constexpr int kPictureUnmarked = 2;

    explicit FileListModel(AppState& app, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // FillFromFolder: the children of folder id P in `view`, in list order.
    // A non-zero skip lists nothing. The sort direction goes back to descending.
    void FillFromFolder(int view, int32_t folderId, int skip = 0);
    void Clear();
    int View() const { return m_nView; }
    int32_t Folder() const { return m_nFolder; }

    FoundHandle HandleAt(int row) const;
    int32_t IdAt(int row) const;
    bool IsFolderRow(int row) const;
    int RowOfId(int32_t id) const;  // the first row with that item id, or -1
    QString CellText(int row, int column) const;

    // The header click: toggles or resets the direction, sorts, returns
    // whether it sorted. The sort mark is shown only with results.
    bool OnHeaderClick(int column);
    bool SortAscending() const;

    // Marks or names changed: every row repaints.
    void RefreshRows();
    void SetCellText(int row, int column, const QString& text);

private:
    bool Listed(const FoundItem& r, int32_t parentId) const;

    AppState& m_app;
    std::vector<FoundHandle> m_rows;
    std::unordered_map<int, QString> m_textOverride;  // row*8+column -> text (renamed cells)
    int m_nView = VIEW_CLASSIC;
    int32_t m_nFolder = 0;
    int m_nSortColumn = 0;
    int m_bSortAscending = 0;  // 1 = ascending; every fill starts descending
    scan::TimeCoding m_coding = scan::TimeCoding::None;
};

}  // namespace morvane
