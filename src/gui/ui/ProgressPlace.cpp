#include "gui/ui/ProgressPlace.h"

#include <QWidget>

#include "gui/ui/DialogScaler.h"

namespace morvane {

namespace {
constexpr int kConsoleTitle = 1066;
constexpr int kConsolePreview = 1069;
}  // namespace

ProgressPlace ProgressPlaceOver(const QWidget* owner) {
    ProgressPlace place{QRect(), DluToPixels(0, 0, 349, 206).size(), DluToPixels(0, 57, 1, 1).top()};
    const QWidget* console = owner ? owner->window() : nullptr;
    const QWidget* title = console ? GetDlgItem(console, kConsoleTitle) : nullptr;
    const QWidget* preview = console ? GetDlgItem(console, kConsolePreview) : nullptr;
    if (!title || !preview) return place;
    const int top = title->geometry().bottom() + 1;
    const int bottom = preview->geometry().bottom();
    if (bottom <= top) return place;
    // As wide as the preview and one pixel more: the console's frame line.
    const QRect inConsole(preview->x(), top, preview->width() + 1, bottom - top + 1);
    place.onScreen = QRect(console->mapToGlobal(inConsole.topLeft()), inConsole.size());
    place.size = inConsole.size();
    place.previewTop = preview->y() - top;
    return place;
}

}  // namespace morvane
