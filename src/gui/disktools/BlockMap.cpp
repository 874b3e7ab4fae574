/*
 * Draws a grid of block states and the colour legend that goes with it. The map is kept as a
 * bitmap beside a record of the state each cell shows; Show compares a model with that record and
 * PaintCell changes both together. Paint events then only copy the bitmap, however many cells
 * there are. Create starts both afresh.
 */
#include "gui/disktools/BlockMap.h"

#include <QLabel>
#include <QPainter>

namespace morvane {
namespace {

const QColor kProcessingColour(17, 67, 15);
const QColor kProcessedColour(145, 169, 113);

// The grid: 43 lines each way, black, 1 pixel, ending at 378.
void DrawGrid(QPainter& p) {
    p.setPen(Qt::black);
    const int last = BlockMap::kMapPixels - 1;
    for (int v = 0; v <= last; v += BlockMap::kPitch) {
        p.drawLine(0, v, last, v);
        p.drawLine(v, 0, v, last);
    }
}

}  // namespace

// The colours stand in the order of the BlockCellState values, because At uses the state as an
// index; a change to that enumeration has to be followed here.
const BlockMapPalette& ImagingPalette() {
    // Slow and done-earlier are not states of image creation; they show as processed.
    static const BlockMapPalette palette{{QColor(Qt::white), kProcessingColour, kProcessedColour, QColor(255, 0, 0),
                                          kProcessedColour, kProcessedColour}};
    return palette;
}

QImage LegendSwatch(unsigned id) {
    QColor fill;
    bool framed = true;
    switch (id) {
    case 261: fill = QColor(255, 0, 0); break;
    case 262:
        fill = kProcessingColour;
        framed = false;
        break;
    case 263: fill = QColor(Qt::white); break;
    case 264: fill = kProcessedColour; break;
    case 265: fill = QColor(255, 255, 0); break;
    default: return QImage();
    }
    QImage swatch(13, 13, QImage::Format_RGB32);
    swatch.fill(fill);
    if (framed) {
        QPainter p(&swatch);
        p.setPen(Qt::black);
        // A one-pixel outline covers both its end coordinates, so 0 to 12 frames all 13 pixels.
        p.drawRect(0, 0, 12, 12);
    }
    return swatch;
}

const std::vector<BlockLegendEntry>& ImagingLegend() {
    static const std::vector<BlockLegendEntry> legend{
        {261, QStringLiteral("Bad Block(s)")},
        {263, QStringLiteral("Block(s) Remaining")},
        {264, QStringLiteral("Processed Block(s)")},
        {262, QStringLiteral("Current Processing")},
    };
    return legend;
}

std::vector<QLabel*> AddBlockLegend(QWidget* parent, const std::vector<BlockLegendEntry>& entries, int x, int y,
                                    int pitch) {
    std::vector<QLabel*> texts;
    for (const BlockLegendEntry& e : entries) {
        auto* swatch = new QLabel(parent);
        swatch->setObjectName(QString::number(e.swatchId));
        swatch->setPixmap(QPixmap::fromImage(LegendSwatch(e.swatchId)));
        // The swatch is 13 high and the text 17, so 2 pixels down centres it on its text.
        swatch->setGeometry(x, y + 2, 13, 13);
        auto* text = new QLabel(e.text, parent);
        text->setTextFormat(Qt::PlainText);
        text->setGeometry(x + 22, y, 160, 17);
        texts.push_back(text);
        y += pitch;
    }
    return texts;
}

BlockMap::BlockMap(QWidget* parent, const BlockMapPalette& palette) : QWidget(parent), m_palette(palette) {
    setFixedSize(kMapPixels, kMapPixels);
}

void BlockMap::Create() {
    m_bitmap = QImage(kMapPixels, kMapPixels, QImage::Format_RGB32);
    m_bitmap.fill(Qt::white);
    QPainter p(&m_bitmap);
    DrawGrid(p);
    // The record must go back with the bitmap; otherwise Show would skip cells whose old state
    // equals the new one and leave them white.
    m_shown.Reset();
    update();
}

// Cell 43 is column 1, row 1, and gives the 9 x 9 square at (9, 9). The index is not checked here;
// PaintCell does that first.
QRect BlockMap::CellRect(size_t cell) {
    const int column = static_cast<int>(cell % kBlockMapSide);
    const int row = static_cast<int>(cell / kBlockMapSide);
    return QRect(column * kPitch, row * kPitch, kPitch, kPitch);
}

void BlockMap::PaintCell(size_t cell, BlockCellState state) {
    if (cell >= kBlockMapCells) return;
    if (!Created()) Create();
    const QRect r = CellRect(cell);
    QPainter p(&m_bitmap);
    // For cell 43 black covers pixels 9 to 17 each way and the colour then 10 to 16. The line at
    // 18 belongs to the next cell, so neighbours never paint over each other.
    p.fillRect(r, Qt::black);
    p.fillRect(r.adjusted(1, 1, -1, -1), m_palette.At(state));
    m_shown.Set(cell, state);
    update(r);
}

void BlockMap::Show(const BlockMapModel& model) {
    for (size_t cell = 0; cell < kBlockMapCells; ++cell) {
        const BlockCellState state = model.At(cell);
        // If no state differs, nothing is painted, and a map not yet created stays so.
        if (state != m_shown.At(cell)) PaintCell(cell, state);
    }
}

void BlockMap::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (Created()) {
        p.drawImage(0, 0, m_bitmap);
        return;
    }
    // This is the widget's own Qt palette, not m_palette with the cell colours.
    p.fillRect(rect(), palette().window());
    DrawGrid(p);
}

}  // namespace morvane
