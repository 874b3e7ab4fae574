#include "gui/ui/DoubleSlider.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>

#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiColors.h"

namespace morvane {

CDoubleSlider::CDoubleSlider(QWidget* parent, int controlId) : QWidget(parent) {
    if (controlId) setObjectName(ControlName(controlId));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::ArrowCursor);
}

void CDoubleSlider::SetRange(double a, double b) {
    m_dMin = a < b ? a : b;
    m_dMax = a < b ? b : a;
    ClampPos();
    update();
}

void CDoubleSlider::SetPos(double low, double high) {
    m_dLow = low;
    m_dHigh = high;
    ClampPos();
    update();
}

void CDoubleSlider::ClampPos() {
    if (m_dMin > m_dLow) {
        m_dLow = m_dMin;
        emit SliderChanged(0);
        if (m_dLow > m_dHigh) {
            m_dHigh = m_dLow;
            emit SliderChanged(1);
        }
    }
    if (m_dMax < m_dHigh) {
        m_dHigh = m_dMax;
        emit SliderChanged(1);
        if (m_dHigh < m_dLow) {
            m_dLow = m_dHigh;
            emit SliderChanged(0);
        }
    }
}

int CDoubleSlider::ValueToPos(double v) const {
    // An empty range or no track puts both thumbs at the start instead of
    // dividing by zero.
    const double range = m_dMax - m_dMin;
    if (m_nTrackLength <= 0 || range <= 0) return 0;
    return static_cast<int>(m_nTrackLength * (v - m_dMin) / range + 0.5);
}

int CDoubleSlider::LowPos() const { return ValueToPos(m_dLow); }
int CDoubleSlider::HighPos() const { return ValueToPos(m_dHigh); }

void CDoubleSlider::ComputeLayout() {
    const int h = height();
    const int w = width();
    m_nThumbSize = (3 * h) / 4;
    m_nTrackLength = w - 2 * m_nThumbSize;
    const int t = m_nThumbSize;
    const int lowPos = LowPos();
    const int highPos = HighPos();
    m_rcLowThumb = {lowPos + 1, 1, lowPos + t - 2, h - 2};
    m_rcHighThumb = {highPos + t + 1, 1, highPos + 2 * t - 2, h - 2};
    m_bLayoutValid = true;
}

void CDoubleSlider::resizeEvent(QResizeEvent*) { ComputeLayout(); }

void CDoubleSlider::paintEvent(QPaintEvent*) {
    ComputeLayout();
    const int h = height();
    const int t = m_nThumbSize;
    const int lowPos = LowPos();
    const int highPos = HighPos();
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.setPen(Qt::black);
    p.setBrush(ColorRef(CR_DIALOG_BACK));
    p.drawRect(rect().adjusted(0, 0, -1, -1));

    auto thumb = [&](int x0, const SliderRect& hit, bool dragged, bool pointsRight) {
        p.setPen(Qt::black);
        p.setBrush(ColorRef(0x0F4311));
        p.drawRect(QRect(x0, 0, t - 1, h - 1));
        if (!dragged) {
            const QPoint bl(hit.left, hit.bottom), tl(hit.left, hit.top), tr(hit.right, hit.top),
                br(hit.right, hit.bottom);
            p.setPen(ColorRef(GetSysColorRef(SysColor::Highlight3D)));
            p.drawLine(bl, tl);
            p.drawLine(tl, tr);
            p.setPen(ColorRef(GetSysColorRef(SysColor::Shadow3D)));
            p.drawLine(tr, br);
            p.drawLine(br, bl);
        }
        QPolygon tri;
        if (pointsRight)
            tri << QPoint(x0 + t / 3, h / 3) << QPoint(x0 + t / 3, 2 * h / 3) << QPoint(x0 + 2 * t / 3, h / 2);
        else tri << QPoint(x0 + 2 * t / 3, h / 3) << QPoint(x0 + 2 * t / 3, 2 * h / 3) << QPoint(x0 + t / 3, h / 2);
        p.setPen(Qt::white);
        p.setBrush(Qt::white);
        p.drawPolygon(tri);
    };
    thumb(lowPos, m_rcLowThumb, m_bDragging && m_nDragPart == 0, true);
    thumb(highPos + t, m_rcHighThumb, m_bDragging && m_nDragPart == 1, false);
    const QRect bar(QPoint(lowPos + t + 1, 1), QPoint(highPos + t - 1, h - 2));
    if (bar.width() > 0) p.fillRect(bar, ColorRef(0x14CEB7));
}

void CDoubleSlider::mousePressEvent(QMouseEvent* e) {
    setFocus(Qt::MouseFocusReason);
    update();
    if (e->button() != Qt::LeftButton || m_bDragging || !m_bLayoutValid) return QWidget::mousePressEvent(e);
    const int x = static_cast<int>(e->position().x());
    const int y = static_cast<int>(e->position().y());
    const SliderRect barRect{m_rcLowThumb.right + 1, 0, m_rcHighThumb.left - 1, height()};
    const SliderRect* part = nullptr;
    if (m_rcLowThumb.Contains(x, y)) {
        m_nDragPart = 0;
        part = &m_rcLowThumb;
    } else if (m_rcHighThumb.Contains(x, y)) {
        m_nDragPart = 1;
        part = &m_rcHighThumb;
    } else if (barRect.Contains(x, y)) {
        m_nDragPart = 2;
        part = &barRect;
    }
    if (part) {
        m_nDragOffset = x - (part->left + part->right) / 2;
        m_bDragging = true;
        grabMouse();
    }
    e->accept();
}

void CDoubleSlider::mouseMoveEvent(QMouseEvent* e) {
    if (!m_bDragging) return QWidget::mouseMoveEvent(e);
    const int p = static_cast<int>(e->position().x()) - m_nDragOffset;
    const int t = m_nThumbSize;
    const int L = m_nTrackLength;
    const double range = m_dMax - m_dMin;
    int which = 0;
    if (m_nDragPart == 0 && L > 0) {
        m_dLow = m_dMin + static_cast<double>(p - t / 2) / L * range;
        if (!(m_dLow < m_dHigh)) m_dLow = m_dHigh;
        if (!(m_dMin < m_dLow)) m_dLow = m_dMin;
    } else if (m_nDragPart == 1 && L > 0) {
        const double before = m_dHigh;
        m_dHigh = m_dMin + static_cast<double>(p - (3 * t) / 2) / L * range;
        if (!(m_dHigh > m_dLow)) m_dHigh = m_dLow;
        if (!(m_dMax > m_dHigh)) m_dHigh = m_dMax;
        which = m_dHigh != before ? 1 : 0;
    }
    emit SliderChanged(which);
    update();
    e->accept();
}

void CDoubleSlider::mouseReleaseEvent(QMouseEvent* e) {
    if (m_bDragging) {
        m_bDragging = false;
        releaseMouse();
        update();
    }
    QWidget::mouseReleaseEvent(e);
}

void CDoubleSlider::focusInEvent(QFocusEvent* e) {
    QWidget::focusInEvent(e);
    update();
}

void CDoubleSlider::focusOutEvent(QFocusEvent* e) {
    QWidget::focusOutEvent(e);
    update();
}

}  // namespace morvane
