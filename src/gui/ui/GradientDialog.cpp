#include "gui/ui/GradientDialog.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>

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

namespace {

// A control the keyboard works in: a list, a text field, a spin box or a
// drop-down list (not a read-only text).
bool IsListOrField(const QWidget* w) {
    if (qobject_cast<const QAbstractItemView*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
        qobject_cast<const QComboBox*>(w))
        return true;
    if (const auto* line = qobject_cast<const QLineEdit*>(w)) return !line->isReadOnly();
    if (const auto* text = qobject_cast<const QTextEdit*>(w)) return !text->isReadOnly();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(w)) return !plain->isReadOnly();
    return false;
}

}  // namespace

void FocusFirstListOrField(QWidget* window) {
    if (!window || !window->isVisible()) return;
    const QWidget* now = window->focusWidget();
    if (now && now->isVisible() && IsListOrField(now)) return;
    constexpr int kChainLimit = 4096;  // a focus chain is a ring; this bounds a broken one
    QWidget* w = window->nextInFocusChain();
    for (int i = 0; w && w != window && i < kChainLimit; ++i, w = w->nextInFocusChain()) {
        if (!window->isAncestorOf(w) || !w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus) ||
            !IsListOrField(w))
            continue;
        w->setFocus(Qt::OtherFocusReason);
        return;
    }
}

void CGradientDialog::setVisible(bool visible) {
    const bool showing = visible && !isVisible();
    if (visible) PlaceOverParent(this);
    QDialog::setVisible(visible);
    // The window opens with the keyboard in its first list or field, not on
    // a button of its title bar (once its own start-up has set any focus).
    if (showing) QTimer::singleShot(0, this, [this] { FocusFirstListOrField(this); });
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
