#include "gui/ui/GradientDialog.h"

#include <algorithm>

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiColors.h"

namespace morvane {

CGradientDialog::CGradientDialog(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setModal(true);
}

void PlaceOverParent(QWidget* dialog) {
    if (dialog->isVisible() || dialog->testAttribute(Qt::WA_Moved)) return;
    const QWidget* owner = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    QScreen* screen = owner ? owner->screen() : dialog->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect free = screen->availableGeometry();
    const QRect over = owner && owner->isVisible() ? owner->frameGeometry() : free;
    const QPoint centre = over.topLeft() + QPoint(over.width() / 2, over.height() / 2);
    const QSize size = dialog->frameGeometry().size();
    QPoint topLeft = centre - QPoint(size.width() / 2, size.height() / 2);
    topLeft.setX(std::clamp(topLeft.x(), free.left(), std::max(free.left(), free.right() + 1 - size.width())));
    topLeft.setY(std::clamp(topLeft.y(), free.top(), std::max(free.top(), free.bottom() + 1 - size.height())));
    dialog->move(topLeft);
}

void CGradientDialog::setVisible(bool visible) {
    if (visible) PlaceOverParent(this);
    QDialog::setVisible(visible);
}

int CGradientDialog::DoModal() { return exec(); }

bool CGradientDialog::DialogOpenOverThis() const {
    for (const QDialog* d : findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
        if (d->isVisible()) return true;
    return false;
}

void CGradientDialog::ApplyTemplate(const DialogTemplate& tpl) {
    ScaleDialogForDpi(this, tpl, 96.0, &SharedDialogScaler());
}

void CGradientDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    PaintGradientBackground(p, rect());
    if (m_bBlackFrame) {
        p.setPen(Qt::black);
        p.setBrush(Qt::NoBrush);
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

}  // namespace morvane
