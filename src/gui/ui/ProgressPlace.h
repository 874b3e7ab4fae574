#pragma once
// Where the recovery console's progress dialogs (scanning, saving) lie: over
// the console's preview column (control 1069) from just below the console's
// title bar (1066) down to the preview's bottom, so that the console's title
// and its minimize, maximize and close buttons stay in view. The dialog's
// own title band (with its Minimize) lies over the console's search row.
#include <QRect>
#include <QSize>

class QWidget;

namespace morvane {

struct ProgressPlace {
    QRect onScreen;  // the dialog's rectangle on the screen; empty without a console
    QSize size;      // the dialog's size
    int previewTop;  // the top of the console's preview in the dialog's coordinates
};

// The place over owner's window when it is the console (it has the title bar
// and the preview); otherwise, a dialog of the template's size (349 x 206
// dialog units, the preview's top at 57) and no place on the screen.
ProgressPlace ProgressPlaceOver(const QWidget* owner);

}  // namespace morvane
