#pragma once
// Column widths of the program's lists from what their header and rows
// show, so that a heading or a cell (a volume name, a date, a disk model)
// is not cut off by a column the width of a fixed share of the list.
class QAbstractItemView;
class QHeaderView;

namespace morvane {

// Gives every visible column of view (whose horizontal header is header)
// the width its heading and cells need; what the list has beyond that
// (width: its viewport's, by default) is spread evenly over the columns.
// When the list is narrower than its columns need, the columns keep their
// widths and the list scrolls sideways.
void FitColumnWidths(QAbstractItemView* view, QHeaderView* header, int width = -1);

}  // namespace morvane
