#pragma once
// The rows of a preview list (archive entries, backup files, table rows) as
// a read-only table model: the texts as the listers return them, in their
// order. Columns carry their title, width and alignment.
#include <QAbstractTableModel>

#include <string>
#include <vector>

class QTableView;

namespace morvane {

struct PreviewColumn {
    QString title;
    int width = 100;
    bool rightAligned = false;
};

class PreviewRowsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit PreviewRowsModel(QObject* parent = nullptr);

    void SetTable(std::vector<PreviewColumn> columns, std::vector<std::vector<std::u16string>> rows);
    void Clear();
    const std::vector<PreviewColumn>& Columns() const { return m_columns; }
    // The text of a cell ("" past the row's cells).
    QString Cell(int row, int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<PreviewColumn> m_columns;
    std::vector<std::vector<std::u16string>> m_rows;
};

// A report-style list over a rows model: single selection, full-row
// select, grid lines, no editing; the column widths follow the model.
QTableView* MakePreviewList(QWidget* parent, PreviewRowsModel* model, int id);
void ApplyPreviewColumnWidths(QTableView* list);

}  // namespace morvane
