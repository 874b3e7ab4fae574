#include "gui/ui/TransWnd.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiFonts.h"

namespace morvane {

CTransWnd::CTransWnd(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_NoSystemBackground); }

void CTransWnd::UpdateState() {
    if (m_pListener) m_pListener->OnRenderRequest(this);
}

void CTransWnd::PreSubclassWindow() {
    m_bVisible = isHidden() ? 0 : 1;
    m_bDisabled = isEnabled() ? 0 : 1;
}

QRect CTransWnd::RectInFrame() const {
    const QWidget* top = window();
    return QRect(mapTo(top, QPoint(0, 0)), size());
}

void CTransWnd::changeEvent(QEvent* e) {
    if (e->type() == QEvent::EnabledChange) {
        const uint8_t disabled = isEnabled() ? 0 : 1;
        if (disabled != m_bDisabled) {
            m_bDisabled = disabled;
            UpdateState();
        }
    }
    QWidget::changeEvent(e);
}

CTransBtn::CTransBtn(QWidget* parent, int controlId, unsigned buttonStyle)
    : CTransWnd(parent), m_nButtonStyle(buttonStyle) {
    if (controlId) setObjectName(ControlName(controlId));
}

bool CTransBtn::SetImages(const TransBtnImageIds& ids) {
    for (QImage& img : m_images) img = QImage();
    m_nCurSlot = -1;
    if (ids.normal == 0) return false;
    m_images[TI_NORMAL] = LoadPngResource(ids.normal);
    if (m_images[TI_NORMAL].isNull()) return false;
    const unsigned others[] = {0, ids.disabled, ids.hover, ids.pressed, ids.checked};
    for (int slot = 1; slot < 5; ++slot)
        if (others[slot]) m_images[slot] = LoadPngResource(others[slot]);
    m_nCurSlot = TI_NORMAL;
    resize(m_images[TI_NORMAL].size());
    return true;
}

void CTransBtn::Render(QPainter& painter) {
    if (m_nCurSlot < 0 || m_images[m_nCurSlot].isNull()) return;
    const QRect r = RectInFrame();
    painter.drawImage(r, m_images[m_nCurSlot]);
    if (!m_strText.isEmpty()) {
        painter.save();
        painter.setFont(UiFont(QStringLiteral("Arial"), 16));  // 12 points
        painter.setPen(QColor(0, 0, 0));
        painter.drawText(r, Qt::AlignCenter, m_strText);
        painter.restore();
    }
}

int CTransBtn::ChooseSlot() const {
    int slot = TI_NORMAL;
    if (m_bHover && m_bPressed) slot = TI_PRESSED;
    else if (m_bHover) slot = TI_HOVER;
    else if (m_bDisabled) slot = TI_DISABLED;
    else if (m_bChecked) slot = TI_CHECKED;
    return m_images[slot].isNull() ? TI_NORMAL : slot;
}

void CTransBtn::UpdateState() {
    if (m_images[TI_NORMAL].isNull()) return;
    const int slot = ChooseSlot();
    if (slot == m_nCurSlot) return;
    m_nCurSlot = slot;
    CTransWnd::UpdateState();
}

void CTransBtn::enterEvent(QEnterEvent* e) {
    m_bTracking = 1;
    m_bHover = 1;
    UpdateState();
    CTransWnd::enterEvent(e);
}

void CTransBtn::leaveEvent(QEvent* e) {
    m_bHover = 0;
    m_bTracking = 0;
    UpdateState();
    CTransWnd::leaveEvent(e);
}

void CTransBtn::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return CTransWnd::mousePressEvent(e);
    m_bPressed = 1;
    UpdateState();
    e->accept();
}

void CTransBtn::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return CTransWnd::mouseReleaseEvent(e);
    const bool wasPressed = m_bPressed != 0;
    m_bPressed = 0;
    const bool inside = rect().contains(e->position().toPoint());
    if (inside) {
        const unsigned style = m_nButtonStyle & 0xFF;
        const bool toggles = style == BS_CHECKBOX || style == BS_AUTOCHECKBOX || style == BS_RADIOBUTTON ||
                             style == BS_AUTORADIOBUTTON;
        m_bChecked = toggles ? !m_bChecked : 0;
    } else {
        m_bHover = 0;
    }
    UpdateState();
    e->accept();
    if (inside && wasPressed) emit clicked();
}

}  // namespace morvane
