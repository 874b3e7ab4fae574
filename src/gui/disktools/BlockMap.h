#pragma once
// The block map of the long disk tools' windows: 42 x 42 cells of 9 x 9
// pixels drawn into a 379 x 379 bitmap (black grid lines at 0, 9, ..., 378),
// each cell filled with the colour of its state, and the legend of swatches
// beside it. The owning window places the map with its top-left corner at
// (27, 108). Only the GUI thread paints: a worker reports cell states into a
// BlockMapModel that the window shows with Show().
#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include <array>
#include <cstddef>
#include <vector>

#include "disktools/BlockMapModel.h"


class QLabel;

namespace morvane {

// The colour of each cell state (indexed by BlockCellState) for one owner.
struct BlockMapPalette {
    std::array<QColor, 6> colours;
    QColor At(BlockCellState state) const { return colours.at(static_cast<size_t>(state)); }
};

// Image creation: white remaining, (17, 67, 15) being processed,
// (145, 169, 113) processed, red when a read in the cell failed.
const BlockMapPalette& ImagingPalette();

// The legend swatches, 13 x 13 pixels: 261 red, 262 (17, 67, 15) without a
// frame, 263 white, 264 (145, 169, 113), 265 yellow, each but 262 with a
// 1-pixel black frame. A null image for other ids.
QImage LegendSwatch(unsigned id);

struct BlockLegendEntry {
    unsigned swatchId;
    QString text;
};
// The image creation window's legend: "Bad Block(s)", "Block(s) Remaining",
// "Processed Block(s)", "Current Processing".
const std::vector<BlockLegendEntry>& ImagingLegend();

// Places the legend's swatches and texts one under the other from (x, y),
// rows `pitch` pixels apart; returns the text labels in order.
std::vector<QLabel*> AddBlockLegend(QWidget* parent, const std::vector<BlockLegendEntry>& entries, int x, int y,
                                    int pitch);

class BlockMap : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPitch = 9;
    static constexpr int kMapPixels = static_cast<int>(kBlockMapSide) * kPitch + 1;  // 379
    static constexpr int kWindowX = 27;
    static constexpr int kWindowY = 108;

    BlockMap(QWidget* parent, const BlockMapPalette& palette);

    // A fresh map: the bitmap white with its grid, every cell pending. A map
    // not created yet shows only its grid lines.
    void Create();
    bool Created() const { return !m_bitmap.isNull(); }

    // Paints one cell (index row x 42 + column) in the colour of state: its
    // outline black over the cell's left and top grid lines and one pixel
    // inside its right and bottom ones, the 7 x 7 inside in the colour.
    void PaintCell(size_t cell, BlockCellState state);
    // Paints every cell whose state differs from what the map shows.
    void Show(const BlockMapModel& model);

    BlockCellState CellState(size_t cell) const { return m_shown.At(cell); }
    const QImage& Bitmap() const { return m_bitmap; }
    // Cell (column, row) in map pixels: (9c, 9r) to (9c + 9, 9r + 9).
    static QRect CellRect(size_t cell);

    QSize sizeHint() const override { return QSize(kMapPixels, kMapPixels); }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    BlockMapPalette m_palette;
    QImage m_bitmap;
    BlockMapModel m_shown;
};

}  // namespace morvane
