#include "gui/ui/ColumnWidths.h"

#include <QAbstractItemView>
#include <QHeaderView>

#include <algorithm>
#include <vector>

namespace morvane {

void FitColumnWidths(QAbstractItemView* view, QHeaderView* header, int width) {
    if (!view || !header) return;
    if (width < 0) width = view->viewport()->width();
    std::vector<int> columns;
    std::vector<int> needed;
    int total = 0;
    for (int c = 0; c < header->count(); ++c) {
        if (header->isSectionHidden(c)) continue;
        const int heading = header->isHidden() ? 0 : header->sectionSizeHint(c);
        const int w = std::max(heading, view->sizeHintForColumn(c));
        columns.push_back(c);
        needed.push_back(w);
        total += w;
    }
    if (columns.empty()) return;
    const int extra = std::max(0, width - total);
    const int count = static_cast<int>(columns.size());
    for (int i = 0; i < count; ++i)
        header->resizeSection(columns[static_cast<size_t>(i)],
                              needed[static_cast<size_t>(i)] + extra / count + (i < extra % count ? 1 : 0));
}

}  // namespace morvane
