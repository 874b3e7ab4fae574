#pragma once
// What the program's lists promise of their columns: each is at least as
// wide as its heading and its cells need (the column that gives way to the
// others: the room they leave), and together they leave no gap at
// the list's right edge.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QTableView>

#include <algorithm>
#include <string>

namespace morvane::test {

inline void ExpectColumnsShowTheirTexts(const QTableView* list, const std::string& name) {
    const QHeaderView* header = list->horizontalHeader();
    int total = 0;
    for (int c = 0; c < header->count(); ++c) {
        if (header->isSectionHidden(c)) continue;
        int needed = std::max(header->sectionSizeHint(c),
                              static_cast<const QAbstractItemView*>(list)->sizeHintForColumn(c));
        // A column that gives way to the others (a long label or volume
        // name, shown elided) needs the room they leave, and at least its
        // heading.
        if (list->property("morvaneYieldingColumn").toList().contains(QVariant(c))) {
            int others = 0;
            for (int o = 0; o < header->count(); ++o)
                if (o != c && !header->isSectionHidden(o)) others += list->columnWidth(o);
            needed = std::max(header->sectionSizeHint(c), std::min(needed, list->viewport()->width() - others - 1));
        }
        EXPECT_GE(list->columnWidth(c), needed) << name << " column " << c;
        total += list->columnWidth(c);
    }
    // The shares are rounded down: a pixel per column may be left over.
    EXPECT_GE(total, list->viewport()->width() - header->count()) << name;
}

}  // namespace morvane::test
