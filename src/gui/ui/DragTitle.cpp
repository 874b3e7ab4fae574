#include "gui/ui/DragTitle.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"

namespace morvane {

CDragTitle::CDragTitle(QWidget* parent, int controlId)
    : QWidget(parent), m_strTitle(QStringLiteral("Vornhal Morvane")) {
    setObjectName(ControlName(controlId));
    setAttribute(Qt::WA_TranslucentBackground);
}

void CDragTitle::SetTitleText(const QString& text) {
    m_strTitle = text;
    update();
}

void CDragTitle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(Qt::black);
    p.setBrush(Qt::NoBrush);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    p.setFont(TitleFont());
    p.setPen(ColorRef(CR_TITLE_TEXT));
    p.drawText(QRect(8, 8, qMax(0, width() - 8), qMax(0, height() - 8)), Qt::AlignLeft | Qt::AlignTop, m_strTitle);
}

void CDragTitle::mousePressEvent(QMouseEvent* e) {
    m_bDragging = 1;
    if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
    QWidget* top = window();
    m_bManualMove = false;
    if (m_bDragging && top) {
        QWindow* handle = top->windowHandle();
        if (!handle || !handle->startSystemMove()) {
            m_bManualMove = true;
            m_ptGrab = e->globalPosition().toPoint() - top->pos();
        }
    }
    e->accept();
}

void CDragTitle::mouseMoveEvent(QMouseEvent* e) {
    if (m_bManualMove && (e->buttons() & Qt::LeftButton)) {
        window()->move(e->globalPosition().toPoint() - m_ptGrab);
        e->accept();
        return;
    }
    QWidget::mouseMoveEvent(e);
}

void CDragTitle::mouseReleaseEvent(QMouseEvent* e) {
    m_bDragging = 0;
    m_bManualMove = false;
    QWidget::mouseReleaseEvent(e);
    // The strip is ready to drag again at the next press.
    m_bDragging = 1;
}

}  // namespace morvane
