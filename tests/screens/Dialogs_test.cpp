// About, licence, Settings, log viewer and the ask-to-save-log dialog.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <fstream>
#include <memory>

#include "ScreensTestEnv.h"
#include "TestPaths.h"
#include "gui/start/AboutDlg.h"
#include "gui/start/AskforSaveLog.h"
#include "gui/start/LogViewer.h"
#include "gui/start/Screens.h"
#include "gui/start/SettingsDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/GradientDialog.h"
#include "gui/ui/XColorTab.h"
#include "platform/Settings.h"

namespace morvane {
namespace {

using test::MessageRecorder;
using test::SaveGrab;
using test::TheApp;

// Binary mode keeps the "\r\n" pairs as they are in the file, which the log viewer test looks for.
// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// content check.
std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds a second Settings object on the test config root and reloads it, so that the checks look
// at what was stored, not at values held by the application's own settings object.
std::unique_ptr<Settings> FreshProfile() {
    auto s = std::make_unique<Settings>(test::ConfigRoot());
    s->Reload();
    return s;
}

TEST(AboutBox, ShowsProductValuesAndOpensOnlySafeLinks) {
    CAboutDlg about(TheApp());
    about.show();
    QApplication::processEvents();
    EXPECT_EQ(about.Label(1012)->text(), "Phone");
    EXPECT_EQ(about.Label(1023)->text(), "+1 555 0100");
    EXPECT_EQ(about.Label(1018)->text(), "v6.0.0.1");
    EXPECT_FALSE(about.Label(1020)->text().isEmpty());
    SaveGrab(&about, "about");
    // The product picture leaves every text whole beside it.
    const QLabel* picture = about.findChild<QLabel*>(QStringLiteral("268"));
    ASSERT_NE(picture, nullptr);
    // Hidden and empty labels are skipped because they cover nothing. geometry() is given in the
    // parent's coordinates, so the comparison has meaning for labels that share the picture's
    // parent.
    for (const QLabel* label : about.findChildren<QLabel*>()) {
        if (label == picture || !label->isVisible() || label->text().isEmpty()) continue;
        EXPECT_FALSE(label->geometry().intersects(picture->geometry()))
            << label->text().toStdString() << " lies under the picture";
    }
    QStringList urls;
    // The hook holds urls by reference, so it has to be cleared before the test returns.
    SetUrlHook([&](const QString& u) { urls << u; });
    about.OnLink(1030);  // Contact Support
    about.OnLink(1029);  // Visit Homepage
    about.OnLink(1035);  // a knowledge-base value that is not a web address
    about.OnLink(1031);  // Email Sales, no value
    SetUrlHook(nullptr);
    // Four links are followed but three entries are expected, in call order: 1035 adds nothing,
    // while 1031 without a value still gives the bare "mailto:" prefix.
    EXPECT_EQ(urls, QStringList({"mailto:support@example.org", "https://example.org/", "mailto:"}));
}

// Without contact values the box shows no "Contact Us" heading over nothing.
TEST(AboutBox, NoContactHeadingWithoutContacts) {
    auto& contacts = TheApp().State().config.m_szContact;
    // The reference above reaches the application's own contacts, while this is a copy. It is
    // written back at the end so that later tests find the contacts filled again.
    const auto saved = contacts;
    {
        CAboutDlg about(TheApp());
        about.show();
        QApplication::processEvents();
        EXPECT_TRUE(about.Label(1011)->isVisible()) << "contacts are given: headed";
    }
    // The strings are emptied in place, so the number of entries stays the same. This must come
    // before the second box is built, and the first box is already gone by then.
    for (std::string& c : contacts) c.clear();
    CAboutDlg about(TheApp());
    about.show();
    QApplication::processEvents();
    EXPECT_FALSE(about.Label(1011)->isVisible());
    SaveGrab(&about, "about-no-contacts");
    contacts = saved;
}

TEST(AboutBox, EulaListsEveryLineOfTheLicence) {
    const std::filesystem::path eula = std::filesystem::path(TheApp().State().config.m_strInstallPath) / "eula.dat";
    ASSERT_TRUE(std::filesystem::exists(eula)) << "start-up copies the licence into the install folder";
    const QStringList lines = ReadEulaLines(eula);
    CEula dlg(TheApp());
    dlg.show();
    QApplication::processEvents();
    ASSERT_EQ(dlg.List()->count(), lines.size());
    // Equal counts would also hold if the licence were read as no lines at all; this rules that
    // out.
    EXPECT_GT(lines.size(), 10);
    EXPECT_EQ(dlg.List()->item(0)->text(), lines[0]);
    EXPECT_TRUE(dlg.List()->item(1)->text().isEmpty()) << "an empty line is an empty row";
    SaveGrab(&dlg, "eula");

    // "EULA" closes the About box, then the agreement is shown.
    CAboutDlg about(TheApp());
    bool eulaShown = false;
    bool clicked = false;
    // Each dialog is answered from inside its own modal loop (loop level 1),
    // never while it is still being shown: an answer given before its loop
    // starts would leave that loop waiting for ever.
    QTimer closer;
    // Works in two stages, one per tick. The first tick that finds About visible inside a modal
    // loop presses 1005 and returns; the search for the agreement is left to later ticks, because
    // it opens only after About has closed.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (QThread::currentThread()->loopLevel() == 0) return;
        if (!clicked) {
            if (about.isVisible()) {
                clicked = true;
                about.findChild<QAbstractButton*>("1005")->click();
            }
            return;
        }
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* e = qobject_cast<CEula*>(w); e && e->isVisible()) {
                eulaShown = true;
                closer.stop();
                e->done(IDCANCEL);
            }
    });
    closer.start(20);
    // DoModal blocks until the dialog is answered, so the timer has to be running already. The
    // result is the number of the button that closed the box.
    EXPECT_EQ(about.DoModal(), 1005);
    EXPECT_TRUE(eulaShown);
    // A file that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(ReadEulaLines("/nonexistent/eula.dat").isEmpty());
}

TEST(SettingsDialog, OkWritesTheProfileKeys) {
    test::TempDir dir;
    CSettings dlg(TheApp());
    dlg.show();
    QApplication::processEvents();
    EXPECT_FALSE(dlg.FatModeCombo()->isEnabled()) << "no FAT scan loaded";
    EXPECT_EQ(dlg.FatModeCombo()->currentText(), "FAT1") << "the mode a FAT scan starts with, not an empty box";
    auto* saveLog = qobject_cast<QCheckBox*>(dlg.Control(1101));
    auto* path = qobject_cast<QLineEdit*>(dlg.Control(1114));
    EXPECT_FALSE(path->isEnabled());
    saveLog->click();
    EXPECT_TRUE(path->isEnabled()) << "checking Save log enables the path at once";
    // Stands in for the folder picker: what it returns is what the button puts into the path
    // field. It refers to locals of this test and is removed right after the click.
    SetFolderHook([&](QWidget*, const QString& title, const QString&) {
        EXPECT_EQ(title, "Select a folder to save log:");
        return QString::fromStdString(dir.path().string());
    });
    dlg.findChild<QAbstractButton*>("1067")->click();
    SetFolderHook(nullptr);
    EXPECT_EQ(path->text().toStdString(), dir.path().string());
    // The two boxes get opposite values so that the stored keys can be told apart: 1100 checked is
    // expected as CheckUpdate 1, and 1102 unchecked as SetRaw 0.
    qobject_cast<QCheckBox*>(dlg.Control(1100))->setChecked(true);
    qobject_cast<QCheckBox*>(dlg.Control(1102))->setChecked(false);
    SaveGrab(&dlg, "settings-general");
    auto* tabs = dlg.findChild<CXColorTab*>("1099");
    ASSERT_NE(tabs, nullptr);
    tabs->setCurrentIndex(1);
    QApplication::processEvents();
    EXPECT_TRUE(dlg.FileTypeList()->isVisible());
    EXPECT_FALSE(path->isVisible());
    EXPECT_GT(dlg.FileTypeList()->topLevelItemCount(), 0) << "the built-in signature list";
    SaveGrab(&dlg, "settings-file-types");
    // Esc does not close the dialog.
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent delivers the key before it returns, so the visibility check below already sees its
    // effect.
    QApplication::sendEvent(&dlg, &esc);
    EXPECT_TRUE(dlg.isVisible());
    dlg.findChild<QAbstractButton*>("1")->click();
    EXPECT_EQ(dlg.result(), IDOK);

    const auto profile = FreshProfile();
    // The default of -1 is neither of the values a check box stores, so a key that was never
    // written fails the check instead of passing as 0.
    EXPECT_EQ(profile->GetProfileInt("LOG", "SaveLog", -1), 1);
    EXPECT_EQ(profile->GetProfileString("LOG", "LogPath", "?"), dir.path().string());
    EXPECT_EQ(profile->GetProfileInt("Update", "CheckUpdate", -1), 1);
    EXPECT_EQ(profile->GetProfileInt("Raw", "SetRaw", -1), 0);

    // Cancel stores nothing.
    CSettings again(TheApp());
    // Changes the box only inside the dialog. The stored 1 comes from the OK part above, so this
    // part depends on running after it.
    qobject_cast<QCheckBox*>(again.Control(1101))->setChecked(false);
    again.findChild<QAbstractButton*>("2")->click();
    EXPECT_EQ(FreshProfile()->GetProfileInt("LOG", "SaveLog", -1), 1);
    // The profile is shared with the tests that follow, so the changed switches are written back
    // through the application's own settings object.
    TheApp().State().config.m_pSettings->WriteProfileInt("LOG", "SaveLog", 0);
    TheApp().State().config.m_pSettings->WriteProfileInt("Raw", "SetRaw", 1);
}

TEST(SettingsDialog, SelectAllAndSpaceToggle) {
    CSettings dlg(TheApp());
    dlg.show();
    QTreeWidget* list = dlg.FileTypeList();
    // With a single type, one checked row would already be all of them, and the step from 1 to
    // m_nTypeCount by Select All would show nothing.
    ASSERT_GT(list->topLevelItemCount(), 1);
    dlg.findChild<QAbstractButton*>("1104")->click();  // Unselect All
    EXPECT_EQ(dlg.m_nCheckedCount, 0);
    // A button that has nothing left to do is disabled: 1104 at a count of 0, and 1103 further
    // down once the count equals m_nTypeCount.
    EXPECT_FALSE(dlg.Control(1104)->isEnabled());
    dlg.ToggleSelectedRow();  // nothing selected: nothing changes
    EXPECT_EQ(dlg.m_nCheckedCount, 0);
    list->setCurrentItem(list->topLevelItem(0));
    dlg.ToggleSelectedRow();
    EXPECT_EQ(dlg.m_nCheckedCount, 1);
    EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Checked);
    dlg.findChild<QAbstractButton*>("1103")->click();  // Select All
    EXPECT_EQ(dlg.m_nCheckedCount, dlg.m_nTypeCount);
    EXPECT_FALSE(dlg.Control(1103)->isEnabled());
    // Leaves through Cancel, so the check marks changed here are not stored.
    dlg.findChild<QAbstractButton*>("2")->click();
}

TEST(LogViewer, ShowsSavesAndClearsTheLog) {
    AppState& st = TheApp().State();
    st.AddLog("Scan started", true);
    st.AddLog("found.txt [Recovered]");
    CLogViewer viewer(TheApp());
    viewer.show();
    QApplication::processEvents();
    const QString shown = viewer.Edit()->toPlainText();
    EXPECT_TRUE(shown.contains("- found.txt [Recovered]"));
    EXPECT_TRUE(shown.contains("Log Report - Vornhal Morvane Windows Data Recovery v6.0"));
    SaveGrab(&viewer, "log-viewer");

    test::TempDir dir;
    const std::filesystem::path file = dir.path() / "log.txt";
    // Stays installed for both saves, so the second one, after the clear, writes to the same file
    // and must replace the longer first text.
    SetSaveFileHook([&](QWidget*, const QString& filter, const QString&) {
        EXPECT_TRUE(filter.startsWith("Text File"));
        return QString::fromStdString(file.string());
    });
    viewer.findChild<QAbstractButton*>("1067")->click();
    const std::string saved = ReadAll(file);
    // The edit box gives its text with plain "\n", but the file must have "\r\n". The leading pair
    // also shows that the entry starts on a line of its own.
    EXPECT_NE(saved.find("\r\n- found.txt [Recovered]"), std::string::npos);

    {
        // The recorder gives this answer to message boxes while it lives, hence the separate
        // scopes for No and Yes. value(0) yields an empty string when no box came up, so the check
        // fails without reading out of range.
        MessageRecorder no(IDNO);
        viewer.findChild<QAbstractButton*>("1059")->click();
        EXPECT_EQ(no.texts.value(0), "This action will clear log entries. Are you sure?");
        EXPECT_TRUE(viewer.Edit()->toPlainText().contains("found.txt"));
    }
    {
        MessageRecorder yes(IDYES);
        viewer.findChild<QAbstractButton*>("1059")->click();
    }
    EXPECT_FALSE(viewer.Edit()->toPlainText().contains("found.txt"));
    // Clearing touches the shown text only: it falls back to the header, while the text pending
    // for the log file keeps its entries.
    EXPECT_EQ(st.m_log.LogText(), st.m_log.LogHeader());
    EXPECT_NE(st.m_log.LogPending().find("found.txt"), std::string::npos) << "the file text is kept";
    // Clear then Save writes only the header.
    viewer.findChild<QAbstractButton*>("1067")->click();
    SetSaveFileHook(nullptr);
    QString header = QString::fromStdString(st.m_log.LogHeader());
    // Line ends are first brought to "\n" and then all turned into "\r\n". Replacing "\n" directly
    // would turn an existing "\r\n" into "\r\r\n".
    header.replace("\r\n", "\n").replace("\n", "\r\n");
    EXPECT_EQ(QString::fromStdString(ReadAll(file)).trimmed(), header.trimmed());
    // A file that cannot be written is reported.
    SetSaveFileHook(
        [](QWidget*, const QString&, const QString&) { return QStringLiteral("/nonexistent/dir/log.txt"); });
    {
        MessageRecorder boxes(IDOK);
        viewer.OnSaveLog();
        // Stops the test here if no box was shown, because the next line reads the first text.
        ASSERT_EQ(boxes.texts.size(), 1);
        EXPECT_TRUE(boxes.texts[0].contains("/nonexistent/dir/log.txt"));
    }
    SetSaveFileHook(nullptr);
}

TEST(AskSaveLog, ButtonsWriteTheProfile) {
    struct Case {
        int button;
        int saveLog, showDlg;
    };
    Settings* profile = TheApp().State().config.m_pSettings.get();
    // Each row holds the button, then the SaveLog and ShowDlg values expected after it. ShowDlg 1
    // means the question is not asked again, so button 2, which leaves it at 0, keeps the question
    // for next time.
    for (const Case& c : {Case{1, 1, 1}, Case{1059, 0, 1}, Case{2, 0, 0}}) {
        profile->WriteProfileInt("LOG", "ShowDlg", 0);
        CAskforSaveLog dlg(TheApp());
        // Queued before DoModal blocks, and run by the dialog's own event loop once that starts.
        QTimer::singleShot(0, [&] { dlg.findChild<QAbstractButton*>(QString::number(c.button))->click(); });
        if (c.button == 1) QTimer::singleShot(0, [&] { SaveGrab(&dlg, "ask-save-log"); });
        dlg.DoModal();
        const auto fresh = FreshProfile();
        EXPECT_EQ(fresh->GetProfileInt("LOG", "SaveLog", -1), c.saveLog) << c.button;
        EXPECT_EQ(fresh->GetProfileInt("LOG", "ShowDlg", -1), c.showDlg) << c.button;
    }
    // With ShowDlg set nothing is asked.
    profile->WriteProfileInt("LOG", "ShowDlg", 1);
    // Returning at all is the check: no click is queued here, so a dialog would wait for an answer
    // that never comes.
    AskSaveLog(TheApp());
    profile->WriteProfileInt("LOG", "ShowDlg", 0);
    profile->WriteProfileInt("LOG", "SaveLog", 0);
}

// A dialog opens centred over its window and sets that place itself (a
// window manager puts a window without a set place where it likes, often at
// the screen's top-left); over a window at the screen's edge it stays on the
// screen. A dialog the user moved opens again where it was.
TEST(DialogPlace, OpensCentredOverItsWindowAndOnTheScreen) {
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    const QSize dialogSize(300, 200);
    struct Case {
        const char* what;
        QRect window;
        QRect expected;
    };
    const QRect inside(free.left() + 150, free.top() + 100, 500, 400);
    // The first window is 500 by 400, so its middle is at (250, 200); half the dialog is (150,
    // 100), which puts its corner at (100, 100) from the window's. In the second case centring
    // would start the dialog 50 pixels before the right edge, so it is pushed back flush with the
    // corner. The + 1 is there because QRect::right() and bottom() name the last pixel inside.
    const Case cases[] = {
        {"window inside the screen", inside, QRect(inside.topLeft() + QPoint(250 - 150, 200 - 100), dialogSize)},
        {"window past the bottom right", QRect(free.right() - 100, free.bottom() - 50, 400, 300),
         QRect(free.right() + 1 - 300, free.bottom() + 1 - 200, 300, 200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        window.setGeometry(c.window);
        window.show();
        CGradientDialog dlg(&window);
        // The size has to be set before show(), since the centred place depends on it.
        dlg.resize(dialogSize);
        dlg.show();
        QCoreApplication::processEvents();
        // Within the pixel or two of a frame the platform may add.
        const QPoint off = dlg.frameGeometry().topLeft() - c.expected.topLeft();
        EXPECT_LE(off.manhattanLength(), 2) << "at " << dlg.x() << "," << dlg.y() << ", expected "
                                            << c.expected.x() << "," << c.expected.y();
        // Qt sets this attribute when a window is given an explicit position, so it tells a place
        // the dialog chose from one that merely happens to match.
        EXPECT_TRUE(dlg.testAttribute(Qt::WA_Moved)) << "the place is left to the window manager";
        dlg.hide();
        // The shift is well beyond the tolerance of 2, so centring again would be noticed. In the
        // second case it also reaches past the screen's edge, so a place chosen by the user must
        // not be pushed back either.
        const QPoint moved = c.expected.topLeft() + QPoint(7, 9);
        dlg.move(moved);
        dlg.show();
        EXPECT_EQ(dlg.pos(), moved);
    }
}

}  // namespace
}  // namespace morvane
