#pragma once
// Whether a key on a list chooses a row as a click on it does: the lists of
// the source pages drive what the page shows beside them (the option panel,
// the chosen source), and a highlight moved by the keyboard must not leave
// them on the row clicked before.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QString>
#include <QTest>

#include <functional>

namespace morvane::test {

// A click on the first cell of a row, scrolled into view first.
inline void ClickListRow(QAbstractItemView* view, int row) {
    const QModelIndex index = view->model()->index(row, 0, view->rootIndex());
    ASSERT_TRUE(index.isValid()) << "row " << row;
    view->scrollTo(index);
    QApplication::processEvents();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(index).center());
    QApplication::processEvents();
}

// Clicks rows row + 1 and row, keeping what each choice leaves (seen(): a
// text of the source, its range, the panel ...), then moves the highlight
// with Down and Up and expects each key to leave what the click on the row
// it reached left. reset() runs before every choice (a panel closed, a
// record cleared), so that a key that chooses nothing shows.
inline void ExpectKeysChooseAsClicksDo(QAbstractItemView* view, int row, const std::function<QString()>& seen,
                                       const std::function<void()>& reset) {
    reset();
    ClickListRow(view, row + 1);
    const QString second = seen();
    reset();
    ClickListRow(view, row);
    const QString first = seen();
    ASSERT_NE(first.toStdString(), second.toStdString()) << "the two rows choose different things";
    view->setFocus();
    reset();
    QTest::keyClick(view, Qt::Key_Down);
    QApplication::processEvents();
    EXPECT_EQ(view->currentIndex().row(), row + 1);
    EXPECT_EQ(seen().toStdString(), second.toStdString()) << "Down chooses the row it moves to";
    reset();
    QTest::keyClick(view, Qt::Key_Up);
    QApplication::processEvents();
    EXPECT_EQ(seen().toStdString(), first.toStdString()) << "Up chooses the row it moves to";
}

}  // namespace morvane::test
