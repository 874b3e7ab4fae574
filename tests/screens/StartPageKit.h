#pragma once
// A start screen with one page of a feature bar open, and clicking and
// reading the rows of a page's list as a user does.
#include <QAbstractItemView>
#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QStringList>
#include <QTest>

#include <vector>

#include <gtest/gtest.h>

#include "ScreensTestEnv.h"
#include "app/AppState.h"
#include "gui/start/FeatureBar.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TransLayerDlg.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/XColorListCtrl.h"

namespace morvane::test {

// The start screen on the recovery or the tools tab with the page named
// `title` open. `registerScreens` runs first (the pages of other libraries).
class StartPageScreen {
public:
    StartPageScreen(void (*registerScreens)(), bool toolsTab, const char* title, StartPage page)
        : frame((registerScreens(), TheApp())), m_page(page) {
        frame.Create();
        frame.show();
        QApplication::processEvents();
        HoldDeviceWatcher(content());
        if (toolsTab) content()->OnTabTools();
        else content()->OnTabRecovery();
        CSliderButton* bar = toolsTab ? content()->BarTools() : content()->BarRecovery();
        const int index = bar->FindPage(title);
        EXPECT_GE(index, 0);
        if (index >= 0 && !bar->Pages()[static_cast<size_t>(index)].bOpen) bar->OnHeaderClicked(index);
        QApplication::processEvents();
    }
    ~StartPageScreen() {
        if (CZOKRADlg* c = content()) c->CloseOptionPanel();
        QApplication::processEvents();
    }
    CZOKRADlg* content() const { return frame.ContentDialog(); }
    template <class Page>
    Page* PageAs() const {
        return qobject_cast<Page*>(content()->Page(m_page));
    }
    CSliderOptionDlg* panel() const { return content()->OptionPanel(); }

    CTransLayerDlg frame;

private:
    StartPage m_page;
};

// Clicks the first cell of a row (scrolled into view first).
inline void ClickRow(CXColorListCtrl* list, int row) {
    ASSERT_NE(list->item(row, 0), nullptr);
    list->scrollToItem(list->item(row, 0));
    QApplication::processEvents();
    const QRect cell = list->visualItemRect(list->item(row, 0));
    ASSERT_TRUE(list->viewport()->rect().contains(cell.center())) << "row " << row << " is not shown";
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QApplication::processEvents();
}

// What choosing a source on a start page leaves, as one text: the source
// node, its range, the disk number, and the option panel with its media line.
inline QString ChosenSourceText(const AppState& st, const CSliderOptionDlg* panel) {
    QString text = QStringLiteral("node %1 range %2..%3 disk %4")
                       .arg(reinterpret_cast<quintptr>(st.source.m_pCurrentDrive))
                       .arg(st.source.m_llRangeStart)
                       .arg(st.source.m_llRangeEnd)
                       .arg(st.source.m_nSelectedDiskNo);
    if (!panel) return text + QStringLiteral(", no panel");
    const auto* media = qobject_cast<const QLabel*>(panel->Control(IDC_PANEL_MEDIA));
    return text + QStringLiteral(", panel %1/%2 \"%3\"")
                      .arg(panel->m_nFeature)
                      .arg(panel->m_nSelection)
                      .arg(media ? media->text() : QString());
}

// The row a list shows for a text in a column; -1 when none does.
inline int RowWithText(const QAbstractItemView* list, int column, const QString& text) {
    const QAbstractItemModel* m = list->model();
    for (int r = 0; r < m->rowCount(); ++r)
        if (m->index(r, column).data().toString() == text) return r;
    return -1;
}

// The one row a list shows chosen (selected), -1 when none is; a list with
// more than one selected row fails the test.
inline int ChosenRow(const QAbstractItemView* list) {
    const QModelIndexList rows = list->selectionModel()->selectedRows();
    EXPECT_LE(rows.size(), 1) << "more than one row chosen";
    return rows.isEmpty() ? -1 : rows.first().row();
}

inline QStringList RowCells(const CXColorListCtrl* list, int row) {
    QStringList cells;
    for (int c = 0; c < list->columnCount(); ++c) cells << list->GetItemText(row, c);
    return cells;
}

inline std::vector<QStringList> Rows(const CXColorListCtrl* list) {
    std::vector<QStringList> rows;
    for (int r = 0; r < list->GetItemCount(); ++r) rows.push_back(RowCells(list, r));
    return rows;
}

}  // namespace morvane::test
