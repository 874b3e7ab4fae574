#pragma once
// Small parts shared by the disk tools' windows and pages: plain labels, a
// label update that does not repaint an unchanged text, the pages' back
// colour and the bound of a drive-list walk.
#include <QFont>
#include <QLabel>
#include <QRect>
#include <QString>

#include <cstddef>

#include "gui/console/ConsoleUi.h"
#include "gui/ui/UiColors.h"

namespace morvane::disktoolui {

inline constexpr COLORREF kPageBack = 0xF1FFF4;          // red 244, green 255, blue 241
inline constexpr size_t kDriveListWalkLimit = 1u << 20;  // a damaged (cyclic) list ends the walk here

// A plain-text label at r; id 0 leaves it without an object name.
inline QLabel* MakeLabel(QWidget* parent, int id, const QString& text, const QRect& r, const QFont& font) {
    auto* label = new QLabel(text, parent);
    if (id != 0) label->setObjectName(IdName(id));
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setGeometry(r);
    return label;
}

inline void SetText(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

// A text that may be wider than its label (a disk's name): cut in the
// middle, so that its start and its end both show, and whole in the tooltip.
inline void SetElidedText(QLabel* label, const QString& text) {
    SetText(label, label->fontMetrics().elidedText(text, Qt::ElideMiddle, label->width()));
    label->setToolTip(text);
}

}  // namespace morvane::disktoolui
