/*
 * Shows the start of a file as a hex dump, 16 bytes to a line, in a scroll area that formats only
 * the lines it paints. SetData takes over the bytes and resets the scroll position; the scroll
 * range is recomputed whenever the data or the window size changes.
 */
#include "gui/console/HexView.h"

#include <QFontDatabase>
#include <QPainter>
#include <QScrollBar>

#include "app/AppState.h"
#include "gui/console/ConsoleHooks.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

// Returns nothing when no reader hook is installed, no found list exists or no bytes are asked
// for.
std::vector<uint8_t> ReadFoundFileHead(AppState& app, FoundHandle h, size_t max) {
    if (!GetConsoleHooks().readFileHead || !app.scan.m_pFoundList || max == 0) return {};
    return GetConsoleHooks().readFileHead(app, h, max);
}

CHexViewer::CHexViewer(QWidget* parent) : QAbstractScrollArea(parent) {
    setObjectName(QStringLiteral("hexViewer"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    setFont(mono);
    viewport()->setAutoFillBackground(true);
    QPalette pal = viewport()->palette();
    pal.setColor(QPalette::Window, Qt::white);
    viewport()->setPalette(pal);
}

void CHexViewer::SetData(std::vector<uint8_t> bytes, uint64_t fileSize) {
    m_data = std::move(bytes);
    m_fileSize = fileSize;
    verticalScrollBar()->setValue(0);
    UpdateScroll();
    viewport()->update();
}

void CHexViewer::Reset() { SetData({}, 0); }

QString CHexViewer::LineText(size_t line) const {
    const size_t base = line * 16;
    QString text = QStringLiteral("%1 ").arg(static_cast<qulonglong>(base), 8, 16, QLatin1Char('0')).toUpper();
    QString chars;
    for (size_t i = 0; i < 16; ++i) {
        if (base + i < m_data.size()) {
            const uint8_t b = m_data[base + i];
            text += QStringLiteral(" %1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
            chars += (b >= 0x20 && b < 0x7F) ? QChar(b) : QChar('.');
        } else {
            text += QStringLiteral("   ");
        }
        if (i == 7) text += ' ';
    }
    return text + QStringLiteral("  ") + chars;
}

void CHexViewer::UpdateScroll() {
    const int lineHeight = fontMetrics().height();
    // Rounds up, so 33 bytes take 3 lines.
    const int lines = static_cast<int>((m_data.size() + 15) / 16);
    // At least one line per page, and no division by zero if the font reports no height.
    const int page = std::max(1, viewport()->height() / std::max(1, lineHeight));
    verticalScrollBar()->setRange(0, std::max(0, lines - page));
    verticalScrollBar()->setPageStep(page);
}

void CHexViewer::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    UpdateScroll();
}

void CHexViewer::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    const int lineHeight = fontMetrics().height();
    const size_t lines = (m_data.size() + 15) / 16;
    if (lines == 0) {
        p.setPen(Qt::gray);
        p.drawText(viewport()->rect(), Qt::AlignCenter,
                   m_fileSize ? QStringLiteral("The file's data could not be read.") : QString());
        return;
    }
    const size_t first = static_cast<size_t>(verticalScrollBar()->value());
    int y = lineHeight;
    // y is the bottom edge of a line, so the test uses its top edge and a partly visible last line
    // is still drawn.
    for (size_t line = first; line < lines && y - lineHeight < viewport()->height(); ++line, y += lineHeight) {
        const QString text = LineText(line);
        p.setPen(QColor(0x00, 0x5E, 0x1F));
        p.drawText(4, y - 3, text.left(9));
        p.setPen(Qt::black);
        p.drawText(4 + fontMetrics().horizontalAdvance(text.left(9)), y - 3, text.mid(9));
    }
}

}  // namespace morvane
