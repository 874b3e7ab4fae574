#pragma once
// Lists whose click chooses a row (a source, a disk, a saved scan) choose the
// row the keyboard moves to alike: the arrows, Page Up and Down, Home, End
// and a typed letter move the highlight, and what the page shows beside the
// list (the option panel, the details of a disk) follows it.
#include <functional>

class QAbstractItemView;

namespace morvane {

// Calls moved(row) after a key press on view made another row current, for
// as long as the view lives. A row the program makes current (a refill that
// selects its first row) is not reported; neither is a key that leaves the
// current row where it was.
void OnKeyboardRowMove(QAbstractItemView* view, std::function<void(int row)> moved);

}  // namespace morvane
