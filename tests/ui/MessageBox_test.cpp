// The message box: buttons by style, the codes every button and key
// returns, the auto-answer hook, and a grab of each style.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <QThread>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "UiTestUtil.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiColors.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

using namespace morvane;
using namespace morvane::uitest;

namespace {

const unsigned kStyles[] = {MSGBOX_OK, MSGBOX_OKCANCEL, MSGBOX_YESNO, MSGBOX_YESNOCANCEL};

std::set<int> VisibleButtons(CMessageBox& box) {
    std::set<int> ids;
    for (int id : {IDOK, IDCANCEL, IDYES, IDNO})
        if (auto* b = box.findChild<QPushButton*>(QString::number(id)); b && !b->isHidden()) ids.insert(id);
    return ids;
}

// Runs the box modally and performs action on it once its loop runs.
int RunWith(unsigned style, const std::function<void(CMessageBox&)>& action) {
    CMessageBox box(QStringLiteral("Are you sure?"), IDB_MSG_QUESTION, style);
    WhenModal([&box, action] { action(box); });
    return box.DoModal();
}

struct AutoAnswerGuard {
    explicit AutoAnswerGuard(CMessageBox::AutoAnswerFn fn) { CMessageBox::SetAutoAnswer(fn); }
    ~AutoAnswerGuard() { CMessageBox::SetAutoAnswer(nullptr); }
};

}  // namespace

TEST(MessageBox, ButtonsByStyle) {
    struct Case {
        unsigned style;
        std::set<int> visible;
    };
    const Case cases[] = {
        {MSGBOX_OK, {IDOK}},
        {MSGBOX_OKCANCEL, {IDOK, IDCANCEL}},
        {MSGBOX_YESNO, {IDYES, IDNO}},
        {MSGBOX_YESNOCANCEL, {IDYES, IDNO, IDCANCEL}},
        {999, {IDOK, IDCANCEL, IDYES, IDNO}},  // unknown style: the template as it is
    };
    for (const Case& c : cases) {
        CMessageBox box(QStringLiteral("text"), IDB_MSG_ERROR, c.style);
        box.OnInitDialog();
        EXPECT_EQ(VisibleButtons(box), c.visible) << c.style;
        EXPECT_EQ(box.size(), QSize(375, 203));
    }
    CMessageBox ok(QStringLiteral("text"), IDB_MSG_ERROR, MSGBOX_OK);
    ok.OnInitDialog();
    EXPECT_EQ(ok.m_pOkBtn->geometry(), QRect(150, 170, 80, 25));
    CMessageBox yesNo(QStringLiteral("text"), IDB_MSG_WARNING, MSGBOX_YESNO);
    yesNo.OnInitDialog();
    EXPECT_EQ(yesNo.m_pYesBtn->geometry(), QRect(100, 170, 80, 25));
    EXPECT_EQ(yesNo.m_pNoBtn->geometry(), QRect(200, 170, 80, 25));
    // 404 keeps the template places: Yes (45,105), No (103,105), Cancel (159,105) 50 x 14 DLU.
    CMessageBox ync(QStringLiteral("text"), IDB_MSG_QUESTION, MSGBOX_YESNOCANCEL);
    ync.OnInitDialog();
    EXPECT_EQ(ync.m_pYesBtn->geometry(), QRect(68, 171, 75, 23));
    EXPECT_EQ(ync.m_pNoBtn->geometry(), QRect(155, 171, 75, 23));
    EXPECT_EQ(ync.m_pCancelBtn->geometry(), QRect(239, 171, 75, 23));
    // Text, picture and title strip.
    EXPECT_EQ(ync.m_pTextCtrl->text(), QStringLiteral("text"));
    EXPECT_EQ(ync.m_pTextCtrl->geometry(), QRect(104, 78, 263, 86));
    EXPECT_EQ(ync.m_pBitmapCtrl->geometry(), QRect(26, 73, 53, 53));
    EXPECT_EQ(ync.m_title->geometry(), QRect(0, 0, 375, 36));
    EXPECT_EQ(ync.m_title->TitleText(), QStringLiteral("Vornhal Morvane"));
}

TEST(MessageBox, EveryButtonAndKeyReturnsItsCode) {
    for (unsigned style : kStyles) {
        // Esc and the close command give 2 in every style.
        EXPECT_EQ(RunWith(style, [](CMessageBox& b) { SendKey(&b, Qt::Key_Escape); }), IDCANCEL) << style;
        EXPECT_EQ(RunWith(style, [](CMessageBox& b) { b.close(); }), IDCANCEL) << style;
        CMessageBox probe(QStringLiteral("x"), IDB_MSG_INFO, style);
        probe.OnInitDialog();
        for (int id : VisibleButtons(probe)) {
            const int code = RunWith(style,
                                     [id](CMessageBox& b) { b.findChild<QPushButton*>(QString::number(id))->click(); });
            EXPECT_EQ(code, id) << "style " << style << " button " << id;
        }
    }
}

TEST(MessageBox, EnterPressesTheFirstVisibleButton) {
    // The first visible button in template order (OK, Cancel, Yes, No) has the focus.
    const std::pair<unsigned, int> cases[] = {
        {MSGBOX_OK, IDOK}, {MSGBOX_OKCANCEL, IDOK}, {MSGBOX_YESNO, IDYES}, {MSGBOX_YESNOCANCEL, IDCANCEL}};
    for (const auto& [style, expected] : cases)
        EXPECT_EQ(RunWith(style, [](CMessageBox& b) { SendKey(&b, Qt::Key_Return); }), expected) << style;
}

TEST(MessageBox, YesAndNoLetPendingEventsRunFirst) {
    for (int id : {IDYES, IDNO}) {
        bool ran = false;
        const int code = RunWith(MSGBOX_YESNO, [&ran, id](CMessageBox& b) {
            QMetaObject::invokeMethod(
                qApp, [&ran] { ran = true; }, Qt::QueuedConnection);
            b.findChild<QPushButton*>(QString::number(id))->click();
        });
        EXPECT_EQ(code, id);
        EXPECT_TRUE(ran);
    }
}

TEST(MessageBox, AutoAnswerHookAndGrabs) {
    static int calls = 0;
    static std::string name;
    calls = 0;
    AutoAnswerGuard guard([](CMessageBox& box) -> int {
        ++calls;
        const QImage img = SaveGrab(&box, name);
        // The title band and the light body of the shared background.
        EXPECT_EQ(Pixel(img, 300, 5), GradientRowColour(5));
        EXPECT_EQ(Pixel(img, 300, 35), QColor(Qt::black));  // the title strip's frame
        EXPECT_EQ(Pixel(img, 300, 36), GradientRowColour(36));
        EXPECT_EQ(Pixel(img, 300, 60), ColorRef(CR_DIALOG_BACK));
        EXPECT_EQ(Pixel(img, 0, 100), QColor(Qt::black));  // background frame
        // The title text is drawn in the dialog colour on the band.
        int titlePixels = 0;
        for (int y = 8; y < 26; ++y)
            for (int x = 8; x < 150; ++x)
                if (Pixel(img, x, y) == ColorRef(CR_TITLE_TEXT)) ++titlePixels;
        EXPECT_GT(titlePixels, 30);
        return box.Style() == MSGBOX_YESNO ? IDYES : IDOK;
    });
    const struct {
        unsigned style, bitmap;
        const char* name;
    } boxes[] = {{MSGBOX_OK, IDB_MSG_ERROR, "msgbox_401_error"},
                 {MSGBOX_OKCANCEL, IDB_MSG_INFO, "msgbox_402_info"},
                 {MSGBOX_YESNO, IDB_MSG_WARNING, "msgbox_403_warning"},
                 {MSGBOX_YESNOCANCEL, IDB_MSG_QUESTION, "msgbox_404_question"}};
    for (const auto& b : boxes) {
        name = b.name;
        std::string text = LoadString(IDS_ASK_CLEAR_LOG);
        if (text.empty()) text = "This action will clear log entries. Are you sure?";
        CMessageBox box(text, b.bitmap, b.style);
        EXPECT_EQ(box.DoModal(), b.style == MSGBOX_YESNO ? IDYES : IDOK);
    }
    EXPECT_EQ(calls, 4);
}

// A report of several long lines (a scanned PST whose index has two damaged
// pages) shows all its lines: the box grows for them, its buttons below the
// text; a short text keeps the box's own size.
TEST(MessageBox, ALongReportShowsAllItsLines) {
    const QString damage =
        QStringLiteral("Part of the file's own index of its items could not be read: the items there are listed, "
                       "whether deleted or not (page at 0x%1 (node ids 0x2000E4 to 0x2001E3): its checksum does not "
                       "match)\n");
    const QString report = QStringLiteral("Your Outlook PST file has been scanned successfully.\n") +
                           damage.arg(QStringLiteral("14C000")) + damage.arg(QStringLiteral("4800")) +
                           QStringLiteral("Click 'Save' to save the recovered e-mails.");
    CMessageBox shortBox(QStringLiteral("Saved."), IDB_MSG_INFO, MSGBOX_OK);
    shortBox.OnInitDialog();
    CMessageBox box(report, IDB_MSG_INFO, MSGBOX_OK);
    box.OnInitDialog();
    box.show();
    QApplication::processEvents();
    SaveGrab(&box, "msgbox_long_report");
    const QLabel* text = box.m_pTextCtrl;
    EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "every line of the text is shown";
    EXPECT_GT(box.height(), shortBox.height());
    EXPECT_GE(box.m_pOkBtn->y(), text->geometry().bottom());
    EXPECT_LE(box.m_pOkBtn->geometry().bottom(), box.height());
}

TEST(MessageBox, ShowFromAWorkerRunsOnTheGuiThread) {
    AutoAnswerGuard guard([](CMessageBox& box) -> int {
        EXPECT_EQ(QThread::currentThread(), qApp->thread());
        return box.Text() == QStringLiteral("reconnect?") ? IDNO : IDOK;
    });
    int result = 0;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = CMessageBox::Show(QStringLiteral("reconnect?"), IDB_MSG_QUESTION, MSGBOX_YESNO);
        done = true;
    });
    while (!done) QApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_EQ(result, IDNO);
}

TEST(MessageBox, MissingPictureLeavesTheControlEmpty) {
    CMessageBox box(QStringLiteral("no picture"), 4242, MSGBOX_OK);
    box.OnInitDialog();
    EXPECT_TRUE(box.m_pBitmapCtrl->pixmap().isNull());
    EXPECT_EQ(RunWith(MSGBOX_OK, [](CMessageBox& b) { SendKey(&b, Qt::Key_Return); }), IDOK);
}
