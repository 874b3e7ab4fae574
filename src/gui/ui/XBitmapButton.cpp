/*
 * Draws buttons from a picture strip, with m_nState choosing the frame that paintEvent copies. In
 * CXBitmapButton the mouse handlers change that state and then pass the event to QAbstractButton,
 * which does the clicking. CTButton skips those handlers and calls QAbstractButton directly, so
 * its frame stays until a press or SetState changes it. Setup must run before anything but the
 * focus mark can be drawn.
 */
#include "gui/ui/XBitmapButton.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiArt.h"

namespace morvane {

CXBitmapButton::CXBitmapButton(QWidget* parent, int controlId) : QAbstractButton(parent) {
    if (controlId) setObjectName(ControlName(controlId));
    setMouseTracking(true);
    setCursor(LoadHandCursor());
    setFocusPolicy(Qt::TabFocus);
}

void CXBitmapButton::Setup(int width, int height, int x, int y, const QString& text, const QString& tip,
                           unsigned bitmapId) {
    m_nWidth = width;
    m_nHeight = height;
    m_nX = x;
    m_nY = y;
    m_strText = text;
    m_strTip = tip;
    m_nBitmapId = bitmapId;
    m_nState = 0;
    m_nSrcX = 0;
    m_nSrcY = 0;
    m_bitmap = LoadBitmapResource(bitmapId);
    setGeometry(x, y, width, height);
    update();
}

void CXBitmapButton::SetTooltip(const QString& text, bool activate) {
    if (text.isEmpty()) return;
    m_strTooltip = text;
    m_bTooltipActive = activate;
}

void CXBitmapButton::EnableButton(bool enable) {
    // A disabled button gets no mouse presses or moves, and leaveEvent resets frame 1 only, so
    // frame 3 stays until the button is enabled again.
    m_nState = enable ? 0 : 3;
    setEnabled(enable);
    update();
}

bool CXBitmapButton::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        if (m_bTooltipActive && !m_strTooltip.isEmpty()) QToolTip::showText(help->globalPos(), m_strTooltip, this);
        else QToolTip::hideText();
        // Handled even with no tip to show, so the request does not go on to the parent.
        return true;
    }
    return QAbstractButton::event(e);
}

void CXBitmapButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (m_nState >= 0 && m_nState <= 3 && !m_bitmap.isNull()) {
        // With frames 30 wide, state 2 starts at x = 60. The copied size is the widget's own,
        // which Setup makes equal to one frame; a wider widget would show part of the next frame.
        const QRect src(m_nSrcX + m_nState * m_nWidth, m_nSrcY, width(), height());
        p.drawImage(QPoint(0, 0), m_bitmap, src);
    }
    // The button the keyboard is on (it takes the focus from the keyboard
    // alone): Space lands here.
    if (hasFocus()) DrawKeyboardFocus(p, rect());
}

void CXBitmapButton::mouseMoveEvent(QMouseEvent* e) {
    const QPoint pt = e->position().toPoint();
    m_nState = QRect(0, 0, m_nWidth, m_nHeight).contains(pt) ? 1 : 0;
    QAbstractButton::mouseMoveEvent(e);
    repaint();
}

void CXBitmapButton::leaveEvent(QEvent* e) {
    // A pressed look lasts while the mouse is over the button; leaving shows frame 0.
    if (m_nState == 1) m_nState = 0;
    QAbstractButton::leaveEvent(e);
    repaint();
}

void CXBitmapButton::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) m_nState = 2;
    QAbstractButton::mousePressEvent(e);
    update();
}

void CXBitmapButton::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) m_nState = 0;
    QAbstractButton::mouseReleaseEvent(e);
    update();
}

CTButton::CTButton(QWidget* parent, int controlId) : CXBitmapButton(parent, controlId) {}

void CTButton::SetState(int8_t state) {
    if (state >= 0 && state <= 3) m_nState = state;
    setEnabled(false);
    setEnabled(true);
    repaint();
}

void CTButton::mouseMoveEvent(QMouseEvent* e) { QAbstractButton::mouseMoveEvent(e); }

void CTButton::leaveEvent(QEvent* e) { QAbstractButton::leaveEvent(e); }

void CTButton::mousePressEvent(QMouseEvent* e) {
    // Only a normal button turns to frame 1; release does not undo it, so the owner sets the next
    // frame with SetState.
    if (e->button() == Qt::LeftButton && m_nState == 0) m_nState = 1;
    QAbstractButton::mousePressEvent(e);
    update();
}

void CTButton::mouseReleaseEvent(QMouseEvent* e) { QAbstractButton::mouseReleaseEvent(e); }

void DrawKeyboardFocus(QPainter& p, const QRect& r) {
    if (r.width() < 4 || r.height() < 4) return;
    // Black dashes over white: seen on light and dark pictures alike.
    const QRect ring = r.adjusted(1, 1, -2, -2);
    p.save();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 2));
    p.drawRect(ring);
    QPen dash(Qt::black, 2, Qt::DashLine);
    // Dash lengths count in pen widths: 4 pixels drawn, 4 left white.
    dash.setDashPattern({2, 2});
    p.setPen(dash);
    p.drawRect(ring);
    p.restore();
}

}  // namespace morvane
