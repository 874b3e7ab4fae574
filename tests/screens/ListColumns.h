#pragma once
// What the program's lists promise of their columns: each is at least as
// wide as its heading and its cells need, and together they leave no gap at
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
        const int needed = std::max(header->sectionSizeHint(c),
                                    static_cast<const QAbstractItemView*>(list)->sizeHintForColumn(c));
        EXPECT_GE(list->columnWidth(c), needed) << name << " column " << c;
        total += list->columnWidth(c);
    }
    // The shares are rounded down: a pixel per column may be left over.
    EXPECT_GE(total, list->viewport()->width() - header->count()) << name;
}

}  // namespace morvane::test
