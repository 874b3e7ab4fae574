/*
 * Paints a tab bar in the skin's colours. CXTabCtrl::paintEvent fills the bar, then either hands
 * each tab to the virtual DrawItem or lets QTabBar draw on top. CXColorTab's DrawItem takes its
 * colours from BaseColor, shaded by GetTabBackColor and GetTabTextColor. The program-wide look
 * flags are read again at each paint for the colours, but the CXColorTab constructor reads them
 * once to switch owner drawing on, so a tab bar made before the flags are set needs
 * EnableOwnerDraw.
 */
#include "gui/ui/XColorTab.h"

#include <QFontMetrics>
#include <QIcon>
#include <QPainter>

#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiFonts.h"

namespace morvane {

uint32_t g_nTabLookFlags = 0;

CXTabCtrl::CXTabCtrl(QWidget* parent, int controlId) : QTabBar(parent) {
    if (controlId) setObjectName(ControlName(controlId));
    setDrawBase(false);
    setExpanding(false);
    setElideMode(Qt::ElideRight);
    setFont(DialogFont());
}

void CXTabCtrl::EnableOwnerDraw() {
    m_nDrawMode = 1;
    m_bOwnerDrawStyle = true;
    update();
}

bool CXTabCtrl::OwnerDrawn() const { return m_nDrawMode != 0 || m_bOwnerDrawStyle; }

void CXTabCtrl::DrawItem(QPainter&, int, const QRect&) {}

COLORREF CXTabCtrl::GetTabBackColor(bool) const { return GetSysColorRef(SysColor::ButtonFace); }
COLORREF CXTabCtrl::GetTabTextColor(bool) const { return GetSysColorRef(SysColor::WindowText); }

// Leaves 18 pixels around the text and 19 for an icon: the 16 it is drawn at in
// CXColorTab::DrawItem plus a gap of 3. A 50-pixel text with an icon gives 87; a 10-pixel one
// without gives 28, raised to 40.
QSize CXTabCtrl::tabSizeHint(int index) const {
    const QFontMetrics fm(font());
    int w = fm.horizontalAdvance(tabText(index)) + 18;
    if (!tabIcon(index).isNull()) w += 19;
    return QSize(qMax(w, 40), 20);
}

void CXTabCtrl::paintEvent(QPaintEvent* e) {
    {
        // The inner block ends this painter before QTabBar::paintEvent opens its own, as a widget
        // takes one active painter at a time.
        QPainter p(this);
        p.fillRect(rect(), ColorRef(CR_DIALOG_BACK));
        if (OwnerDrawn()) {
            for (int i = 0; i < count(); ++i) {
                p.save();
                DrawItem(p, i, tabRect(i));
                p.restore();
            }
            return;
        }
    }
    QTabBar::paintEvent(e);
}

CXColorTab::CXColorTab(QWidget* parent, int controlId) : CXTabCtrl(parent, controlId) {
    // A look already chosen by the program makes the tabs owner-drawn from the start.
    if (g_nTabLookFlags != 0) m_bOwnerDrawStyle = true;
}

COLORREF CXColorTab::BaseColor() const {
    if ((g_nTabLookFlags & TABLOOK_BACKCOLOR) && m_crBack != CLR_DEFAULT_BACK) return m_crBack;
    return GetSysColorRef(SysColor::ButtonFace);
}

COLORREF CXColorTab::GetTabBackColor(bool selected) const {
    if (selected)
        return (g_nTabLookFlags & TABLOOK_LIGHTEN_SELECTED) ? Lighten(BaseColor(), 1.1)
                                                            : GetSysColorRef(SysColor::ButtonFace);
    return Darken(BaseColor(), 0.9);
}

COLORREF CXColorTab::GetTabTextColor(bool selected) const {
    return selected ? GetSysColorRef(SysColor::WindowText) : Darken(BaseColor(), 0.1);
}

std::vector<CXColorTab::Band> CXColorTab::GradientBands(int height, COLORREF top, COLORREF bottom) {
    std::vector<Band> bands;
    if (height <= 0) return bands;
    // Integer division truncates toward zero. From 200 to 100 over height 20, y = 10 gives 150 and
    // the last band, y = 18, gives 110, so the bottom colour itself is not reached.
    auto mix = [height](int t, int b, int y) { return t + (y * (b - t)) / height; };
    for (int y = 0; y < height; y += 2)
        bands.push_back({y, RGBRef(mix(GetRValue(top), GetRValue(bottom), y), mix(GetGValue(top), GetGValue(bottom), y),
                                   mix(GetBValue(top), GetBValue(bottom), y))});
    return bands;
}

QRect CXColorTab::FillRect(const QRect& itemRect, bool selected) {
    return itemRect.adjusted(0, 0, 0, selected ? -1 : 2);
}

void CXColorTab::DrawItem(QPainter& p, int index, const QRect& itemRect) {
    const bool selected = index == currentIndex();
    const QRect r = FillRect(itemRect, selected);
    const COLORREF top = GetTabBackColor(selected);
    if (g_nTabLookFlags & TABLOOK_GRADIENT) {
        const COLORREF bottom = selected ? GetSysColorRef(SysColor::ButtonFace) : Darken(BaseColor(), 0.7);
        // With an odd height the last 2-pixel band would stick out by one row, so each band is
        // clipped to r.
        for (const Band& band : GradientBands(r.height(), top, bottom))
            p.fillRect(QRect(r.left(), r.top() + band.y, r.width(), 2).intersected(r), ColorRef(band.colour));
    } else {
        p.fillRect(r, ColorRef(top));
    }
    QRect text(r.left() + 3, r.top() + 3 + (selected ? 1 : 0), 0, 0);
    text.setRight(r.right() - 3);
    text.setBottom(r.bottom());
    const QIcon icon = tabIcon(index);
    if (!icon.isNull()) {
        icon.paint(&p, QRect(text.topLeft(), QSize(16, 16)));
        text.setLeft(text.left() + 19);
    }
    const QString label = tabText(index).left(99);
    const QFontMetrics fm(font());
    p.setFont(font());
    p.setPen(ColorRef(GetTabTextColor(selected)));
    // On a very narrow tab the text width goes negative; elidedText gets 0 then.
    const QString shown = fm.elidedText(label, Qt::ElideRight, qMax(0, text.width()));
    p.drawText(QRect(text.left(), text.top(), text.width(), 20), Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
               shown);
}

}  // namespace morvane
