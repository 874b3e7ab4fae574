/*
 * Holds a preview list's columns and rows as text, answers the Qt view's questions about them, and
 * builds the table view that shows them. SetTable replaces the whole content inside a model reset,
 * and the reset signal makes a view from MakePreviewList take its column widths from the model
 * again. Cell texts reach the view through data and Cell, titles and alignment through m_columns.
 */
#include "gui/preview/PreviewRowsModel.h"

#include <QHeaderView>
#include <QTableView>

namespace morvane {

PreviewRowsModel::PreviewRowsModel(QObject* parent) : QAbstractTableModel(parent) {}

void PreviewRowsModel::SetTable(std::vector<PreviewColumn> columns, std::vector<std::vector<std::u16string>> rows) {
    // Both vectors change inside one reset, so no view asks for cells while new columns stand
    // beside old rows.
    beginResetModel();
    m_columns = std::move(columns);
    m_rows = std::move(rows);
    endResetModel();
}

void PreviewRowsModel::Clear() { SetTable({}, {}); }

QString PreviewRowsModel::Cell(int row, int column) const {
    if (row < 0 || column < 0 || static_cast<size_t>(row) >= m_rows.size()) return {};
    const std::vector<std::u16string>& cells = m_rows[static_cast<size_t>(row)];
    // A row may hold fewer cells than there are columns: with 2 cells under 4 columns, columns 2
    // and 3 read as empty text.
    if (static_cast<size_t>(column) >= cells.size()) return {};
    const std::u16string& s = cells[static_cast<size_t>(column)];
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

int PreviewRowsModel::rowCount(const QModelIndex& parent) const {
    // A table has no child rows, so a valid parent, which stands for a cell, gets 0.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int PreviewRowsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QVariant PreviewRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    if (role == Qt::DisplayRole) return Cell(index.row(), index.column());
    if (role == Qt::TextAlignmentRole && static_cast<size_t>(index.column()) < m_columns.size())
        return QVariant::fromValue(Qt::Alignment(
            (m_columns[static_cast<size_t>(index.column())].rightAligned ? Qt::AlignRight : Qt::AlignLeft) |
            Qt::AlignVCenter));
    return {};
}

QVariant PreviewRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || static_cast<size_t>(section) >= m_columns.size()) return {};
    const PreviewColumn& c = m_columns[static_cast<size_t>(section)];
    if (role == Qt::DisplayRole) return c.title;
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment((c.rightAligned ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter));
    return {};
}

QTableView* MakePreviewList(QWidget* parent, PreviewRowsModel* model, int id) {
    auto* list = new QTableView(parent);
    list->setObjectName(QString::number(id));
    list->setModel(model);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setShowGrid(true);
    list->setWordWrap(false);
    list->setSortingEnabled(false);
    list->setMouseTracking(true);  // track select: the row under the mouse is hot
    list->verticalHeader()->hide();
    list->verticalHeader()->setDefaultSectionSize(18);
    list->horizontalHeader()->setHighlightSections(false);
    list->horizontalHeader()->setStretchLastSection(false);
    // Connected after setModel, so the view's own handling of the reset runs before the widths are
    // set. With list as the context object the connection ends with the list, even if the model
    // lives longer.
    QObject::connect(model, &QAbstractItemModel::modelReset, list, [list] { ApplyPreviewColumnWidths(list); });
    return list;
}

void ApplyPreviewColumnWidths(QTableView* list) {
    auto* model = qobject_cast<PreviewRowsModel*>(list->model());
    // A list over another kind of model, or over none, keeps its widths.
    if (!model) return;
    const std::vector<PreviewColumn>& columns = model->Columns();
    for (size_t i = 0; i < columns.size(); ++i) list->setColumnWidth(static_cast<int>(i), columns[i].width);
}

}  // namespace morvane
