// The colour list: row and lost-volume colours, and the in-place editor's
// commit and cancel rules.
#include <gtest/gtest.h>

#include <QDialog>
#include <QFocusEvent>
#include <QHeaderView>
#include <QPointer>
#include <QScrollBar>

#include <vector>

#include "UiTestUtil.h"
#include "gui/ui/RowKeys.h"
#include "gui/ui/XColorListCtrl.h"

using namespace morvane;
using namespace morvane::uitest;

namespace {

void Fill(CXColorListCtrl& list) {
    list.InsertColumn(0, QStringLiteral("Drive"), LVCFMT_LEFT, 90);
    list.InsertColumn(1, QStringLiteral("Size"), LVCFMT_RIGHT, 80);
    list.InsertColumn(2, QStringLiteral("Type"), LVCFMT_LEFT, 130);
    const char* rows[][3] = {{"C:", "100", "FIXED"},
                             {"D:", "200", "FIXED_LOST"},
                             {"E:", "300", "fixed_lost"},
                             {"F:", "400", "FIXED_IMG_LOST"}};
    for (int r = 0; r < 4; ++r) {
        list.InsertItem(r, QString::fromLatin1(rows[r][0]));
        list.SetItemText(r, 1, QString::fromLatin1(rows[r][1]));
        list.SetItemText(r, 2, QString::fromLatin1(rows[r][2]));
    }
}

void FlushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

void Type(QWidget* w, const QString& text) {
    for (QChar c : text) SendKey(w, c.isDigit() ? Qt::Key_0 + c.digitValue() : Qt::Key_A, Qt::NoModifier, QString(c));
}

void LoseFocus(QWidget* w) {
    QFocusEvent e(QEvent::FocusOut, Qt::OtherFocusReason);
    QApplication::sendEvent(w, &e);
}

struct Notice {
    int row = -2, col = -2;
    bool cancelled = false;
    QString text;
};

}  // namespace

TEST(ColorList, RowAndLostVolumeColours) {
    CXColorListCtrl list;
    list.resize(330, 160);
    Fill(list);
    EXPECT_EQ(list.RowBackColor(0), 0xCEE9DDu);
    EXPECT_EQ(list.RowBackColor(1), 0xFAF8F6u);
    EXPECT_EQ(list.RowTextColor(0), 0u);
    EXPECT_EQ(list.RowTextColor(1), 0x966400u);
    EXPECT_EQ(list.RowTextColor(2), 0u);  // comparison is case-sensitive
    EXPECT_EQ(list.RowTextColor(3), 0x966400u);

    list.show();
    const QImage img = SaveGrab(&list, "colorlist");
    const QRect r0 = list.visualRect(list.model()->index(0, 2)).translated(list.viewport()->pos());
    const QRect r1 = list.visualRect(list.model()->index(1, 2)).translated(list.viewport()->pos());
    // Back colours near the right end of the type cells (past the text).
    EXPECT_EQ(Pixel(img, r0.right() - 4, r0.center().y()).rgb(), ColorRef(0xCEE9DD).rgb());
    EXPECT_EQ(Pixel(img, r1.right() - 4, r1.center().y()).rgb(), ColorRef(0xFAF8F6).rgb());
    // The empty part below the rows is the odd-row colour.
    EXPECT_EQ(Pixel(img, 100, img.height() - 8).rgb(), ColorRef(0xFAF8F6).rgb());
    // The lost row's text is drawn in 0x966400 (red 0, green 100, blue 150), in every column.
    auto countLostText = [&](int row) {
        const QRect r = list.visualRect(list.model()->index(row, 0)).translated(list.viewport()->pos());
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) {
                const QColor c = Pixel(img, x, y);
                if (c.blue() > c.green() + 20 && c.green() > c.red() + 30 && c.red() < 120) ++n;
            }
        return n;
    };
    EXPECT_GT(countLostText(1), 5);
    EXPECT_EQ(countLostText(0), 0);
    EXPECT_EQ(countLostText(2), 0);
}

TEST(ColorList, EditorPlacement) {
    CXColorListCtrl list;
    list.resize(330, 160);
    Fill(list);
    list.show();
    EXPECT_EQ(list.EditSubItem(9, 0), nullptr);
    const QRect cell0 = list.visualRect(list.model()->index(1, 0));
    QPointer<CEditItem> ed = list.EditSubItem(1, 0);
    ASSERT_TRUE(ed);
    EXPECT_EQ(ed->objectName(), QStringLiteral("74565"));  // 0x12345
    EXPECT_EQ(ed->x(), cell0.left() + 34);
    EXPECT_EQ(ed->y(), cell0.top() - 2);
    EXPECT_EQ(ed->text(), QStringLiteral("D:"));
    EXPECT_EQ(ed->cursorPosition(), 0);
    EXPECT_EQ(ed->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
    SendKey(ed, Qt::Key_Escape);
    FlushDeletes();
    EXPECT_FALSE(ed);

    // A right-aligned column gets a right-aligned editor over the cell.
    const QRect cell1 = list.visualRect(list.model()->index(0, 1));
    ed = list.EditSubItem(0, 1);
    EXPECT_EQ(ed->x(), cell1.left());
    EXPECT_EQ(ed->width(), 80);
    EXPECT_EQ(ed->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    // Typing past the right edge widens it to the text + 5, never past the list.
    Type(ed, QStringLiteral("12345678901234567890123456789012345678901234567890"));
    EXPECT_EQ(ed->x() + ed->width(), list.viewport()->width());
    LoseFocus(ed);
    FlushDeletes();
}

TEST(ColorList, ScrolledOutCellIsBroughtIntoView) {
    CXColorListCtrl list;
    list.resize(200, 120);
    list.InsertColumn(0, QStringLiteral("A"), LVCFMT_LEFT, 300);
    list.InsertColumn(1, QStringLiteral("B"), LVCFMT_LEFT, 300);
    list.InsertItem(0, QStringLiteral("1"));
    list.SetItemText(0, 1, QStringLiteral("2"));
    list.show();
    list.horizontalScrollBar()->setValue(list.horizontalScrollBar()->maximum());
    QPointer<CEditItem> ed = list.EditSubItem(0, 0);
    ASSERT_TRUE(ed);
    EXPECT_GE(ed->x(), 0);
    EXPECT_LE(ed->x() + ed->width(), list.viewport()->width());
    LoseFocus(ed);
    FlushDeletes();
}

TEST(ColorList, CommitAndCancelRules) {
    struct Case {
        const char* name;
        QString typed;  // digits and letters typed after clearing ("" = keep)
        bool clear;     // select all and delete first
        int ending;     // Qt key, or 0 for focus loss
        QString cell;   // cell text afterwards
        bool cancelled;
        QString noticeText;
    };
    const Case cases[] = {
        {"enter commits", QStringLiteral("42"), true, Qt::Key_Return, QStringLiteral("42"), false,
         QStringLiteral("42")},
        {"focus loss commits", QStringLiteral("77"), true, 0, QStringLiteral("77"), false, QStringLiteral("77")},
        {"escape cancels", QStringLiteral("55"), true, Qt::Key_Escape, QStringLiteral("200"), true, QString()},
        {"blank enter restores", QString(), true, Qt::Key_Return, QStringLiteral("200"), false, QStringLiteral("200")},
        {"blank focus loss keeps", QString(), true, 0, QStringLiteral("200"), false, QString()},
        {"letters are refused", QStringLiteral("a9b"), false, Qt::Key_Enter, QStringLiteral("9200"), false,
         QStringLiteral("9200")},
    };
    for (const Case& c : cases) {
        CXColorListCtrl list;
        list.resize(330, 160);
        Fill(list);
        list.show();
        Notice notice;
        QPointer<CEditItem> ed = list.EditSubItem(1, 1);
        ASSERT_TRUE(ed) << c.name;
        QObject::connect(ed, &CEditItem::EndLabelEdit, [&notice](int row, int col, bool cancelled, const QString& t) {
            notice = {row, col, cancelled, t};
        });
        if (c.clear) {
            ed->selectAll();
            SendKey(ed, Qt::Key_Delete);
        }
        Type(ed, c.typed);
        if (c.ending) SendKey(ed, c.ending);
        else LoseFocus(ed);
        FlushDeletes();
        EXPECT_FALSE(ed) << c.name;
        EXPECT_EQ(list.GetItemText(1, 1), c.cell) << c.name;
        EXPECT_EQ(notice.row, 1) << c.name;
        EXPECT_EQ(notice.col, 1) << c.name;
        EXPECT_EQ(notice.cancelled, c.cancelled) << c.name;
        EXPECT_EQ(notice.text, c.noticeText) << c.name;
    }
}

TEST(ColorList, EnterAndEscapeStayWithTheEditor) {
    // The dialog around the list must not see Enter or Esc while editing.
    QDialog dlg;
    bool dialogEnded = false;
    QObject::connect(&dlg, &QDialog::finished, [&] { dialogEnded = true; });
    auto* list = new CXColorListCtrl(&dlg);
    list->resize(330, 160);
    Fill(*list);
    dlg.show();
    QPointer<CEditItem> ed = list->EditSubItem(0, 1);
    SendKey(ed, Qt::Key_Escape);
    FlushDeletes();
    EXPECT_FALSE(dialogEnded);
    EXPECT_TRUE(dlg.isVisible());
}

// A key that moves the current row reports the row it reached; the program
// making a row current, and a key that moves nothing, report nothing; keys
// the list does not take still reach its dialog (Escape ends it).
TEST(ColorList, KeyboardRowMovesAreReported) {
    QDialog dlg;
    CXColorListCtrl list(&dlg);
    list.CreateReport(QRect(0, 0, 300, 120), 1041, &dlg);
    Fill(list);
    std::vector<int> moved;
    OnKeyboardRowMove(&list, [&](int row) { moved.push_back(row); });
    int ended = -1;
    QObject::connect(&dlg, &QDialog::finished, [&](int code) { ended = code; });
    dlg.show();
    list.setFocus();
    list.selectRow(2);  // as a refill selects a row
    EXPECT_TRUE(moved.empty());
    SendKey(&list, Qt::Key_Down);
    SendKey(&list, Qt::Key_Down);  // the last row: nothing moves
    SendKey(&list, Qt::Key_PageUp);
    SendKey(&list, Qt::Key_Right);  // another column of the same row
    EXPECT_EQ(moved, (std::vector<int>{3, 0}));
    EXPECT_EQ(list.currentRow(), 0);
    QApplication::processEvents();  // the keys have been handled
    list.selectRow(1);              // a refill after them
    EXPECT_EQ(moved, (std::vector<int>{3, 0}));
    SendKey(&list, Qt::Key_Escape);
    EXPECT_EQ(ended, QDialog::Rejected);
}
