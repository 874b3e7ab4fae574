#pragma once
// The parity map of the RAID set description screen (control 1339): one
// parity cycle of the set, one column per member and one row per stripe,
// each cell the block that member holds in that stripe ("P" on green in red
// text, "?" in red, "RS" and data blocks in the default colours). The member
// headers ("Disk 2", "Missing") and the stripe numbers are the grid's fixed
// row and column, kept in view while the cells scroll.
#include <QColor>
#include <QString>
#include <QTableWidget>

#include "gui/ui/UiColors.h"

namespace morvane {

struct ParityMapGrid;

class CParityMapView : public QTableWidget {
    Q_OBJECT
public:
    explicit CParityMapView(QWidget* parent = nullptr, int controlId = 1339);

    // Removes every cell, header and size: the map is empty.
    void DeleteAllItems();
    // Shows grid (row 0 and column 0 are the fixed header row and column).
    // A grid of fewer than 2 rows or columns leaves the map empty. False when
    // the cells could not be made (out of memory): the map is then empty.
    bool ShowGrid(const ParityMapGrid& grid);

    // The grid as shown, fixed row and column included (0 x 0 when empty).
    int GridRows() const { return m_nRows; }
    int GridCols() const { return m_nCols; }
    QString CellText(int row, int col) const;
    // Colours of a non-fixed cell (row, col >= 1) as drawn.
    QColor CellBackColor(int row, int col) const;
    QColor CellTextColor(int row, int col) const;
    // Pixel sizes of grid row / column (row 0 / column 0 the fixed ones).
    int GridRowHeight(int row) const;
    int GridColumnWidth(int col) const;

    // Width of every member column and height of every stripe row for a grid
    // of cols columns and rows rows (fixed ones included): the 308 x 276
    // pixel area shared out, never narrower than 50 or lower than 25.
    static int MemberColumnWidth(int cols);
    static int StripeRowHeight(int rows);

    static constexpr int kFixedSize = 20;  // height of the header row, width of the stripe column
    static constexpr int kMinColumnWidth = 50;
    static constexpr int kMinRowHeight = 25;
    static constexpr COLORREF kParityBack = 0x64C864;  // red 100, green 200, blue 100
    static constexpr COLORREF kMarkText = 0x0000FF;    // red: "P" and "?" cells

    // Back colour of the non-fixed cells (the grid's default cell).
    void SetDefaultCellBackColor(COLORREF c);
    COLORREF DefaultCellBackColor() const { return m_crDefaultBack; }

private:
    int m_nRows = 0;
    int m_nCols = 0;
    COLORREF m_crDefaultBack = 0xFFFFFF;
};

}  // namespace morvane
