#include "gui/ui/ColumnWidths.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>
#include <vector>

namespace morvane {

void FitColumnWidths(QAbstractItemView* view, QHeaderView* header, int width, std::initializer_list<int> weights) {
    FitColumnWidths(view, header, weights.size() ? weights.begin() : nullptr, static_cast<int>(weights.size()), width);
}

void FitColumnWidths(QAbstractItemView* view, QHeaderView* header, const int* weights, int count, int width) {
    if (!view || !header) return;
    if (width < 0) width = view->viewport()->width();
    struct Column {
        int index;
        int needed;
        long long weight;
        bool fixed;
    };
    std::vector<Column> columns;
    for (int c = 0; c < header->count(); ++c) {
        if (header->isSectionHidden(c)) continue;
        const int heading = header->isHidden() ? 0 : header->sectionSizeHint(c);
        const int needed = std::max(heading, view->sizeHintForColumn(c));
        const long long weight = weights && c < count ? std::max(1, weights[c]) : 1;
        columns.push_back({c, needed, weight, false});
    }
    if (columns.empty()) return;
    // Columns that need more than their share keep what they need; the
    // others share out what is left, until no share is too small.
    long long left = width;
    for (bool changed = true; changed;) {
        changed = false;
        long long weightLeft = 0;
        for (const Column& c : columns)
            if (!c.fixed) weightLeft += c.weight;
        if (weightLeft == 0) break;
        const long long room = std::max(0LL, left);
        for (Column& c : columns) {
            if (c.fixed || c.needed < room * c.weight / weightLeft) continue;
            c.fixed = true;
            changed = true;
        }
        left = width;
        for (const Column& c : columns)
            if (c.fixed) left -= c.needed;
    }
    long long weightLeft = 0;
    for (const Column& c : columns)
        if (!c.fixed) weightLeft += c.weight;
    for (const Column& c : columns) {
        const long long share = c.fixed || weightLeft == 0 ? c.needed : std::max(0LL, left) * c.weight / weightLeft;
        header->resizeSection(c.index, static_cast<int>(std::max<long long>(c.needed, share)));
    }
}

void FitPopupWidth(QComboBox* combo) {
    if (!combo) return;
    QAbstractItemView* view = combo->view();
    int width = view->sizeHintForColumn(combo->modelColumn()) + 2 * view->frameWidth();
    if (combo->count() > combo->maxVisibleItems())
        width += view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view->verticalScrollBar());
    view->setMinimumWidth(width);
}

}  // namespace morvane
