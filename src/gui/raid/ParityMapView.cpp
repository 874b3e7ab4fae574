/*
 * Turns a ready-made ParityMapGrid into a read-only table. Row 0 and column 0 of the grid become
 * the header strips and the rest become cells, so grid position (r, c) lives at table position (r
 * - 1, c - 1); the query methods take grid positions and undo that shift. ShowGrid starts from an
 * emptied map and records the grid's size once all items are in place, so after DeleteAllItems or
 * a failed fill the size reads 0 x 0.
 */
#include "gui/raid/ParityMapView.h"

#include <QHeaderView>

#include <cmath>
#include <new>

#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiFonts.h"
#include "raid/RaidDescription.h"

namespace morvane {

namespace {

// The pixel area the member columns and stripe rows share.
constexpr double kParityMapAreaWidth = 308.0;
constexpr double kParityMapAreaHeight = 276.0;

// "Arial Bold" with a cell height of 26 pixels: a character height of 23.
QFont ParityMapCellFont() { return UiFont(QStringLiteral("Arial Bold"), 23, true); }

constexpr Qt::Alignment kParityMapCellAlign = Qt::AlignHCenter | Qt::AlignVCenter;

}  // namespace

CParityMapView::CParityMapView(QWidget* parent, int controlId) : QTableWidget(parent) {
    if (controlId) setObjectName(ControlName(controlId));
    setWindowTitle(QStringLiteral("ParityMap"));
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setWordWrap(false);
    setShowGrid(true);
    setCornerButtonEnabled(false);
    for (QHeaderView* h : {horizontalHeader(), verticalHeader()}) {
        h->setSectionResizeMode(QHeaderView::Fixed);
        h->setSectionsClickable(false);
        h->setHighlightSections(false);
        // The header's default minimum comes from the style and could override smaller sizes; 1
        // lets the widths and heights computed here stand.
        h->setMinimumSectionSize(1);
        h->setDefaultAlignment(kParityMapCellAlign);
    }
    horizontalHeader()->setFixedHeight(kFixedSize);
    verticalHeader()->setFixedWidth(kFixedSize);
    SetDefaultCellBackColor(m_crDefaultBack);
    DeleteAllItems();
}

void CParityMapView::SetDefaultCellBackColor(COLORREF c) {
    m_crDefaultBack = c;
    QPalette pal = palette();
    pal.setColor(QPalette::Base, ColorRef(c));
    pal.setColor(QPalette::Window, ColorRef(c));
    setPalette(pal);
}

// Shares the area among the cols - 1 member columns, rounding up so that they leave no gap at the
// right. With cols = 4, 308 / 3 gives 103; with cols = 8, 308 / 7 gives 44, which is raised to 50,
// and the table then scrolls. Below 2 there is no member column and the division is avoided.
int CParityMapView::MemberColumnWidth(int cols) {
    if (cols < 2) return kMinColumnWidth;
    const int w = static_cast<int>(std::ceil(kParityMapAreaWidth / (cols - 1)));
    return w > kMinColumnWidth ? w : kMinColumnWidth;
}

// Same sharing for the rows - 1 stripe rows: rows = 5 gives 276 / 4 = 69, while rows = 13 gives
// 23, raised to 25.
int CParityMapView::StripeRowHeight(int rows) {
    if (rows < 2) return kMinRowHeight;
    const int h = static_cast<int>(std::ceil(kParityMapAreaHeight / (rows - 1)));
    return h > kMinRowHeight ? h : kMinRowHeight;
}

void CParityMapView::DeleteAllItems() {
    clear();
    setRowCount(0);
    setColumnCount(0);
    m_nRows = 0;
    m_nCols = 0;
    // An empty map shows no header strips either.
    horizontalHeader()->hide();
    verticalHeader()->hide();
    viewport()->update();
}

// The cell count must match rows x cols before At is used for any position. The product is taken
// in size_t so that it cannot overflow int.
bool CParityMapView::ShowGrid(const ParityMapGrid& grid) {
    DeleteAllItems();
    if (grid.rows < 2 || grid.cols < 2 ||
        grid.cells.size() != static_cast<size_t>(grid.rows) * static_cast<size_t>(grid.cols))
        return false;
    try {
        setRowCount(grid.rows - 1);
        setColumnCount(grid.cols - 1);
        const int w = MemberColumnWidth(grid.cols);
        const int h = StripeRowHeight(grid.rows);
        const QFont cellFont = ParityMapCellFont();
        for (int c = 1; c < grid.cols; ++c) {
            auto* header = new QTableWidgetItem(QString::fromStdString(grid.At(0, c)));
            header->setTextAlignment(kParityMapCellAlign);
            setHorizontalHeaderItem(c - 1, header);
            setColumnWidth(c - 1, w);
        }
        for (int r = 1; r < grid.rows; ++r) {
            auto* header = new QTableWidgetItem(QString::fromStdString(grid.At(r, 0)));
            header->setTextAlignment(kParityMapCellAlign);
            setVerticalHeaderItem(r - 1, header);
            for (int c = 1; c < grid.cols; ++c) {
                const QString text = QString::fromStdString(grid.At(r, c));
                auto* cell = new QTableWidgetItem(text);
                cell->setFont(cellFont);
                cell->setTextAlignment(kParityMapCellAlign);
                cell->setFlags(Qt::ItemIsEnabled);
                if (text == QLatin1String("P")) {
                    cell->setBackground(ColorRef(kParityBack));
                    cell->setForeground(ColorRef(kMarkText));
                } else if (text == QLatin1String("?")) {
                    cell->setForeground(ColorRef(kMarkText));
                }
                setItem(r - 1, c - 1, cell);
            }
            setRowHeight(r - 1, h);
        }
    } catch (const std::bad_alloc&) {
        // Some items may already be in the table when memory runs out; clearing keeps a
        // half-filled map from being shown.
        DeleteAllItems();
        return false;
    }
    // Set last, because CellText and the size queries use these counts as their bounds.
    m_nRows = grid.rows;
    m_nCols = grid.cols;
    horizontalHeader()->show();
    verticalHeader()->show();
    viewport()->update();
    return true;
}

// Row 0 reads the horizontal header and column 0 the vertical one; the corner has no item and
// gives an empty string, as does a position outside the grid.
QString CParityMapView::CellText(int row, int col) const {
    if (row < 0 || col < 0 || row >= m_nRows || col >= m_nCols) return QString();
    if (row == 0 && col == 0) return QString();
    const QTableWidgetItem* it = row == 0   ? horizontalHeaderItem(col - 1)
                                 : col == 0 ? verticalHeaderItem(row - 1)
                                            : item(row - 1, col - 1);
    return it ? it->text() : QString();
}

// A cell without a brush of its own, such as a data block, falls back to the default colour. A
// fixed or missing cell takes the same path.
QColor CParityMapView::CellBackColor(int row, int col) const {
    const QTableWidgetItem* it = (row >= 1 && col >= 1) ? item(row - 1, col - 1) : nullptr;
    if (it && it->background().style() != Qt::NoBrush) return it->background().color();
    return ColorRef(m_crDefaultBack);
}

QColor CParityMapView::CellTextColor(int row, int col) const {
    const QTableWidgetItem* it = (row >= 1 && col >= 1) ? item(row - 1, col - 1) : nullptr;
    if (it && it->foreground().style() != Qt::NoBrush) return it->foreground().color();
    return palette().color(QPalette::Text);
}

// Takes a grid row: 0 is the header strip, and row 3 is table row 2. Outside the shown grid the
// height is 0.
int CParityMapView::GridRowHeight(int row) const {
    if (row < 0 || row >= m_nRows) return 0;
    return row == 0 ? kFixedSize : rowHeight(row - 1);
}

int CParityMapView::GridColumnWidth(int col) const {
    if (col < 0 || col >= m_nCols) return 0;
    return col == 0 ? kFixedSize : columnWidth(col - 1);
}

}  // namespace morvane
