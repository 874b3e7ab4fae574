/*
 * Keeps a page number, the formatted rows of that page and a scroll bar in step, and draws them.
 * Keys and wheel turns are sent to the bar as slider actions, so they reach OnAction along with
 * clicks and drags on the bar itself. OnAction settles the page, and LoadPage then reads it,
 * formats it and asks for a repaint. paintEvent draws from m_rows alone and never reads the file,
 * so whatever changes m_nPage has to call LoadPage as well.
 */
#include "gui/preview/HexViewer.h"

#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <climits>

namespace morvane {
namespace {

constexpr QRgb kOffsetBlue = qRgb(0, 0, 255);

// The fixed-width font of the dump, 8 points.
QFont DumpFont() {
    QFont f(QStringLiteral("DejaVu Sans Mono"));
    // QFontInfo describes the font really matched, which is a substitute when the named one is not
    // installed. A proportional substitute would not suit the columns, which paintEvent sets at
    // fixed pixel distances.
    if (!QFontInfo(f).fixedPitch()) f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSize(8);
    f.setStyleHint(QFont::Monospace);
    return f;
}

QString Latin(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

CHexViewer::CHexViewer(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("8993"));
    setFocusPolicy(Qt::StrongFocus);
    setFont(DumpFont());
    // Qt no longer clears the background with this attribute, so paintEvent has to fill the whole
    // widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_scrollBar = new QScrollBar(Qt::Vertical, this);
    m_scrollBar->setObjectName(QStringLiteral("8994"));
    m_scrollBar->setRange(0, 0);
    m_scrollBar->setSingleStep(1);
    m_scrollBar->setPageStep(1);
    // actionTriggered comes before the bar takes its new value and lets OnAction correct it;
    // valueChanged comes after.
    connect(m_scrollBar, &QAbstractSlider::actionTriggered, this, &CHexViewer::OnAction);
    connect(m_scrollBar, &QAbstractSlider::valueChanged, this, &CHexViewer::OnValueChanged);
}

void CHexViewer::ShowFile(const PreviewFileInfo& info) {
    m_info = info;
    m_bHasFile = true;
    m_nPage = 0;
    m_nPagesRead = 0;
    m_nLastPage = HexLastPage(info.llSize);
    {
        // A shorter file can make setRange pull the old value down, say from 500 to 10. Unblocked,
        // that would reach OnValueChanged and read page 10 before page 0.
        const QSignalBlocker block(m_scrollBar);
        m_scrollBar->setRange(0, BarMaximum());
        m_scrollBar->setValue(0);
    }
    LoadPage();
}

void CHexViewer::Reset() {
    m_info = PreviewFileInfo{};
    m_bHasFile = false;
    m_nPage = m_nLastPage = 0;
    m_rows = {};
    const QSignalBlocker block(m_scrollBar);
    m_scrollBar->setRange(0, 0);
    update();
}

// Pages per scroll position: 1 unless the file has more pages than an int counts.
uint64_t CHexViewer::PagesPerPosition() const { return m_nLastPage / INT_MAX + 1; }

// With a last page of 5,000,000,000, PagesPerPosition is 2 + 1 = 3 and the bar ends at
// 1,666,666,666, which fits an int. Page 7 then sits at position 2, which stands for page 6.
int CHexViewer::BarMaximum() const { return static_cast<int>(m_nLastPage / PagesPerPosition()); }

int CHexViewer::PositionOfPage(uint64_t page) const { return static_cast<int>(page / PagesPerPosition()); }

uint64_t CHexViewer::PageOfPosition(int position) const {
    return std::min(static_cast<uint64_t>(std::max(0, position)) * PagesPerPosition(), m_nLastPage);
}

void CHexViewer::GoToPage(uint64_t page) {
    if (!m_bHasFile) return;
    page = std::min(page, m_nLastPage);
    const bool changed = page != m_nPage;
    m_nPage = page;
    {
        const QSignalBlocker block(m_scrollBar);
        m_scrollBar->setValue(PositionOfPage(page));
    }
    if (changed) LoadPage();
}

// Steps count from m_nPage and not from the bar, so each moves exactly one page even where several
// pages share a position.
void CHexViewer::OnAction(int action) {
    if (!m_bHasFile) return;
    uint64_t page = m_nPage;
    switch (action) {
    case QAbstractSlider::SliderSingleStepSub:
    case QAbstractSlider::SliderPageStepSub:
        if (page > 0) --page;
        break;
    case QAbstractSlider::SliderSingleStepAdd:
    case QAbstractSlider::SliderPageStepAdd:
        if (page < m_nLastPage) ++page;
        break;
    case QAbstractSlider::SliderToMinimum: page = 0; break;
    case QAbstractSlider::SliderToMaximum: page = m_nLastPage; break;
    case QAbstractSlider::SliderMove: page = PageOfPosition(m_scrollBar->sliderPosition()); break;
    default: return;
    }
    // The bar applies the position set here once this signal returns.
    m_scrollBar->setSliderPosition(PositionOfPage(page));
    if (page != m_nPage) {
        // Set before the bar applies its value: OnValueChanged then finds the position already
        // matching and does not read the page twice.
        m_nPage = page;
        LoadPage();
    }
}

void CHexViewer::OnValueChanged(int value) {
    // Positions set through OnAction are already shown; others (a value set
    // from outside) move to the page they stand for.
    if (!m_bHasFile || value == PositionOfPage(m_nPage)) return;
    const uint64_t page = PageOfPosition(value);
    if (page == m_nPage) return;
    m_nPage = page;
    LoadPage();
}

void CHexViewer::LoadPage() {
    const HexPageBytes bytes = ReadHexPage(m_info, m_nPage);
    m_rows = FormatHexPage(m_nPage, bytes);
    ++m_nPagesRead;
    update();
}

void CHexViewer::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // The bar is placed by hand, one pixel inside the grey border: in a width of 500 a bar 15 wide
    // covers 484 to 498. paintEvent ends the header line at its left edge.
    const int w = m_scrollBar->sizeHint().width();
    m_scrollBar->setGeometry(width() - w - 1, 1, w, std::max(0, height() - 2));
}

void CHexViewer::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
    case Qt::Key_Up: m_scrollBar->triggerAction(QAbstractSlider::SliderSingleStepSub); break;
    case Qt::Key_Down: m_scrollBar->triggerAction(QAbstractSlider::SliderSingleStepAdd); break;
    case Qt::Key_PageUp: m_scrollBar->triggerAction(QAbstractSlider::SliderPageStepSub); break;
    case Qt::Key_PageDown: m_scrollBar->triggerAction(QAbstractSlider::SliderPageStepAdd); break;
    case Qt::Key_Home: m_scrollBar->triggerAction(QAbstractSlider::SliderToMinimum); break;
    case Qt::Key_End: m_scrollBar->triggerAction(QAbstractSlider::SliderToMaximum); break;
    default: QWidget::keyPressEvent(e); return;
    }
    e->accept();
}

// One event moves one page, however large its delta.
void CHexViewer::wheelEvent(QWheelEvent* e) {
    const int dy = e->angleDelta().y();
    if (dy != 0)
        m_scrollBar->triggerAction(dy > 0 ? QAbstractSlider::SliderSingleStepSub
                                          : QAbstractSlider::SliderSingleStepAdd);
    e->accept();
}

void CHexViewer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    p.fillRect(rect(), Qt::white);
    p.setPen(QColor(0x80, 0x80, 0x80));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    const int right = m_scrollBar->geometry().left();
    p.setPen(Qt::black);
    p.drawLine(0, 18, right, 18);
    p.drawLine(75, 0, 75, height());
    p.drawLine(372, 0, 372, height());
    const int ascent = QFontMetrics(font()).ascent();
    // drawText wants the baseline, so the ascent is added to let callers give the top of the text.
    auto text = [&](int x, int y, const QString& s) { p.drawText(x, y + ascent, s); };

    p.setPen(QColor(kOffsetBlue));
    text(3, 3, QStringLiteral("Offset"));
    p.setPen(Qt::black);
    // A single digit starts further right than its two-digit column: digit 8 at 86 + 144 + 3 =
    // 233, the bytes below it at 80 + 144 + 5 = 229.
    for (int i = 0; i < 16; ++i) text(86 + 18 * i + (i >= 8 ? 3 : 0), 3, QString::number(i, 16).toUpper());
    text(375, 3, QStringLiteral("ANSI TEXT"));
    if (!m_bHasFile) return;
    for (int k = 0; k < static_cast<int>(kHexPageRows); ++k) {
        const HexRow& row = m_rows[static_cast<size_t>(k)];
        const int y = 22 + 12 * k;
        // An empty offset marks a row without data; it is left blank.
        if (row.offset.empty()) continue;
        p.setPen(QColor(kOffsetBlue));
        text(3, y, Latin(row.offset));
        p.setPen(Qt::black);
        for (int j = 0; j < static_cast<int>(kHexRowBytes); ++j)
            text(80 + 18 * j + (j >= 8 ? 5 : 0), y, Latin(row.bytes[static_cast<size_t>(j)]));
        text(375, y, QString::fromUtf16(row.text.data(), static_cast<qsizetype>(row.text.size())));
    }
}

}  // namespace morvane
