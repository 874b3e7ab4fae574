#pragma once
// Column widths of the program's lists from what their header and rows
// show, so that a heading or a cell (a volume name, a date, a disk model)
// is not cut off by a column the width of a fixed share of the list.
#include <initializer_list>
#include <vector>

class QAbstractItemView;
class QComboBox;
class QHeaderView;

namespace morvane {

// Shares the list's width (width: its viewport's, by default) out over the
// visible columns of view (whose horizontal header is header) by their
// weights (empty: equal shares), and gives a column whose heading or cells
// need more than its share what it needs, the others sharing out the rest.
// When the list is narrower than its columns need, the columns keep their
// widths and the list scrolls sideways; the columns wholly in view then
// share out the room up to the list's edge, so that the edge falls between
// two columns and never shows a heading or a number in part. Only a column
// whose heading reads in the room left and whose texts start at its left
// (a long subject or name) runs on past the edge.
void FitColumnWidths(QAbstractItemView* view, QHeaderView* header, int width = -1,
                     std::initializer_list<int> weights = {});

// The same with the weights in an array (one per column, hidden ones included).
void FitColumnWidths(QAbstractItemView* view, QHeaderView* header, const int* weights, int count, int width = -1);

// Fits the columns of view (a table or a tree) by weights now and again
// whenever its rows or its width change, for as long as the view lives.
void KeepColumnsFitted(QAbstractItemView* view, std::vector<int> weights = {});

// Marks column of view as the one that gives way: when the columns need
// more than the list's width, that column (a volume's name) keeps only the
// room the others leave it (at least its heading's) and its texts are cut
// in the middle with an ellipsis, so that the other columns stay in view.
// The fits above read the mark.
void SetYieldingColumn(QAbstractItemView* view, int column);
// The same for several columns, which give way in the order given: the
// first down to its heading before the next gives any (a volume list: a
// long label first, then a long name).
void SetYieldingColumns(QAbstractItemView* view, std::initializer_list<int> columns);

// Makes the drop-down list of combo at least as wide as its longest item
// (the field itself keeps its width), so that every item reads whole there.
void FitPopupWidth(QComboBox* combo);

}  // namespace morvane
