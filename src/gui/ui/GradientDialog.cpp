#include "gui/ui/GradientDialog.h"

#include <QPainter>

#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiColors.h"

namespace morvane {

CGradientDialog::CGradientDialog(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setModal(true);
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
