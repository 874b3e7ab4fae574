// The text-fit sweep (see TextFits_test.cpp) over the screens of a recovery:
// the scan and the console over the sample disk's FAT32 volume with its
// find, filter and saving dialogs; the signature editors; the e-mail screens
// over the shared sample PST and DBX files; the update wizard and the remote
// agent's folder browser.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <string>

#include "ScreensTestEnv.h"
#include "TestPaths.h"
#include "TextFit.h"
#include "TextFitsScreens.h"
#include "app/AppState.h"
#include "email/PstExportDriver.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/UiFonts.h"
#include "gui/console/FindDlg.h"
#include "gui/console/MaskFilterDlg.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/console/SourcePageList.h"
#include "gui/console/VolumeRecoveryPage.h"
#include "gui/email/EmailRecovery.h"
#include "gui/email/EmailScreens.h"
#include "gui/email/FindDbxPst.h"
#include "gui/email/OeSaveDialog.h"
#include "gui/email/OutlookExpressScreen.h"
#include "gui/email/PstRecoveryScreen.h"
#include "gui/email/PstSaveDialogs.h"
#include "gui/pst/PstAnalyzeDialog.h"
#include "gui/save/FileExistDlg.h"
#include "gui/save/FtpBrowseDlg.h"
#include "gui/save/FtpSettingsDlg.h"
#include "gui/save/SaveFilterDlg.h"
#include "gui/save/SaveHomeDlg.h"
#include "gui/save/SaveProcessDlg.h"
#include "gui/save/SavePrompts.h"
#include "gui/save/SaveRecoveryDlg.h"
#include "gui/signatures/AddHeader.h"
#include "gui/signatures/AppendHeader.h"
#include "gui/signatures/FileTypeDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/update/UpdateWizard.h"
#include "pst/PstRecoveryState.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SaveCodes.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::DialogSweep;
using test::ExpectShownDialogFits;
using test::ExpectTextsFit;
using test::TextFits;
using test::TheApp;

// ---- the console -----------------------------------------------------------------

// A progress window's title band carries its strip, which names the product
// and what the window does, whole, left of the band's buttons.
void ExpectTitleStripNamesTheWindow(QWidget* w) {
    const auto* title = w->findChild<CDragTitle*>();
    // ASSERT_NE returns from this helper only. A window without a strip is recorded as a failure,
    // and the calling test or dialog answer then carries on.
    ASSERT_NE(title, nullptr) << w->metaObject()->className() << " has no title strip";
    EXPECT_TRUE(title->TitleText().startsWith("Vornhal Morvane - ")) << title->TitleText().toStdString();
    // The prefix is 18 characters long, so a title of more than 18 has at least one character
    // after it that says what the window does.
    EXPECT_GT(title->TitleText().size(), 18);
    EXPECT_EQ(title->geometry().top(), 0);
    // The limit starts at the window's full width, which stands when no button lies in the band.
    // Each visible button whose top is above the strip's lower edge pulls it in to its own left
    // edge, so the leftmost one decides.
    int buttons = w->width();
    for (const QAbstractButton* b : w->findChildren<QAbstractButton*>())
        if (b->isVisible() && b->geometry().top() < title->height()) buttons = std::min(buttons, b->geometry().left());
    // The text is taken to start 8 pixels in. In a window 400 wide with buttons at 340 and 370 the
    // limit is 340, and a title of 331 pixels just passes (339 < 340) while one of 332 fails.
    EXPECT_LT(8 + QFontMetrics(TitleFont()).horizontalAdvance(title->TitleText()), buttons)
        << title->TitleText().toStdString() << " runs under the buttons";
}

// The Find dialog in both its sizes, the Recover destination with its ZIP
// options; the others as they open.
void AnswerConsoleDialog(QWidget* w) {
    // The two named dialogs are tried before the general QDialog branch, which would reject them
    // without the second measurement.
    if (auto* find = qobject_cast<CFindDlg*>(w)) {
        // The sweep has already measured and grabbed the dialog in the size it opened in, so only
        // the other size is left to do here, under a name of its own.
        find->OnAdvanced();
        ExpectTextsFit(find, "console-find-advanced");
        // A sweep that was given an answer function closes nothing itself, so each dialog that
        // should go has to be rejected here.
        find->reject();
    } else if (auto* save = qobject_cast<CSaveRecovery*>(w)) {
        if (auto* zip = save->findChild<QCheckBox*>("1217")) zip->setChecked(true);
        ExpectTextsFit(save, "console-save-zip");
        save->reject();
    } else if (auto* d = qobject_cast<QDialog*>(w); d && d->isModal()) {
        if (w->inherits("morvane::CScanProcess")) ExpectTitleStripNamesTheWindow(w);
        // The scan's window is left to run, because the test waits for scanFinished. A modeless
        // dialog does not get into this branch and stays open too.
        if (!w->inherits("morvane::CScanProcess")) d->reject();
    }
}

TEST_F(TextFits, ConsoleAfterAQuickScanAndItsDialogs) {
    AppState& st = TheApp().State();
    // The sample disk's FAT32 volume chosen on the Drive Recovery page, and
    // Quick Recovery, as the option panel sets it.
    {
        // The page serves only to make the choice through its own click handler. It is gone again
        // before the console is built on the same state.
        CDataRecovery page(st);
        int row = -1;
        // There is no break, so with several FAT32 rows the last one is taken. With none, row
        // stays -1 and the assertion below ends the test.
        for (int r = 0; r < page.m_listVolumes->Rows(); ++r)
            if (page.m_listVolumes->Cell(r, 3) == QStringLiteral("FAT32")) row = r;
        ASSERT_GE(row, 0);
        page.OnClickVolumeList(row);
    }
    st.scan.m_nScanMode = SCAN_QUICK;
    CRecoveryConsole console(st);
    // The spy is connected before the console is shown, so that it is listening before the scan
    // can start.
    QSignalSpy finished(&console, &CRecoveryConsole::scanFinished);
    console.show();
    DialogSweep dialogs("console", &AnswerConsoleDialog);  // the scan dialog opens 200 ms after the console
    // The wait runs the event loop for up to two minutes. The sweep's 20 ms timer fires inside it,
    // and that is how the scan dialog gets measured while the scan goes on.
    ASSERT_TRUE(finished.wait(120000));
    QApplication::processEvents();
    for (int view = 0; view < 3; ++view) {
        console.m_tab->setCurrentIndex(view);
        QApplication::processEvents();
        ExpectTextsFit(&console, "console-view-" + std::to_string(view));
    }
    // The loop above leaves the last view (index 2) current, so the commands below are given from
    // the first view again.
    console.m_tab->setCurrentIndex(0);
    console.OnAdvancedFind();
    console.OnFilterOptions();
    console.OnRecover();
    // Seen() holds class names with the namespace cut off, so "CScanProcess" is right here while
    // inherits() above needs "morvane::CScanProcess".
    EXPECT_TRUE(dialogs.Seen().contains("CScanProcess")) << dialogs.Seen().join(' ').toStdString();
    for (const char* seen : {"CFindDlg", "CFileMask", "CSaveRecovery"})
        EXPECT_TRUE(dialogs.Seen().contains(seen)) << seen << " did not open";

    // Shrunk as far as the user can drag it, the console keeps its texts whole.
    const QSize normal = console.size();
    // Half the size is asked for and at least the full size is expected back: a console that
    // opened at 1000 x 700 is asked for 500 x 350 and must stay 1000 x 700 or larger. Its opening
    // size is thus also its smallest.
    console.resize(normal / 2);
    QApplication::processEvents();
    EXPECT_GE(console.width(), normal.width());
    EXPECT_GE(console.height(), normal.height());
    ExpectTextsFit(&console, "console-shrunk");
    console.resize(normal);
}

// ---- saving ----------------------------------------------------------------------

TEST_F(TextFits, SavingDialogs) {
    AppState& st = TheApp().State();
    {
        CSaveRecovery dlg(st);
        ExpectShownDialogFits(dlg, "save-recovery");
    }
    {
        CSaveHome dlg(st);
        ExpectShownDialogFits(dlg, "save-home");
    }
    {
        CAddFileFilter dlg(st);
        ExpectShownDialogFits(dlg, "save-filter");
    }
    {
        CFTPSettings dlg(st);
        ExpectShownDialogFits(dlg, "ftp-settings");
    }
    {
        CServerBrowser dlg(st, "ftp.example.org", "user", "secret", "21");
        // The lister supplies fixed folder names and reports success, so the listing measured
        // below does not depend on a server's answer.
        dlg.SetLister([](const FtpListRequest&, std::vector<std::string>& names, std::string&) {
            names = {"Recovered Documents", "Photos 2023", "backup"};
            return true;
        });
        ExpectShownDialogFits(dlg, "ftp-browser");
        // The dialog is measured once as it opens and again with its root expanded. An empty tree
        // is simply measured a second time.
        if (QTreeWidgetItem* root = dlg.m_tree->topLevelItem(0)) dlg.m_tree->expandItem(root);
        ExpectTextsFit(&dlg, "ftp-browser-listed");
    }
    {
        std::string newName;
        FileExistAnswers answers;
        CFileExistDlg dlg(newName, 2048, 4096, "Quarterly report 2023.docx", SAVE_DEST_LOCAL, nullptr, answers);
        ExpectShownDialogFits(dlg, "file-exists");
    }
    {
        uint8_t action = 0, forAll = 0;
        CInfoDlg dlg(action, LoadString(IDS_DISK_READ_ERROR), forAll);
        ExpectShownDialogFits(dlg, "read-error");
    }
    {
        int result = 0;
        CAbortSaving dlg("Quarterly report 2023.docx", result);
        ExpectShownDialogFits(dlg, "abort-saving");
    }
    {
        CSaveProcess dlg(st, nullptr, 0);
        ExpectShownDialogFits(dlg, "saving-scan-info");
        // The helper counts only buttons for which isVisible() holds, and that is false for
        // children of a hidden window, so this has to come before reject().
        ExpectTitleStripNamesTheWindow(&dlg);
        dlg.reject();
    }
}

// ---- signatures ------------------------------------------------------------------

TEST_F(TextFits, SignatureDialogs) {
    AppState& st = TheApp().State();
    for (int photo : {0, 1}) {
        CFileType dlg(st, nullptr, photo);
        ExpectShownDialogFits(dlg, photo ? "file-type-photo" : "file-type");
    }
    {
        CAppendHeader dlg(st);
        ExpectShownDialogFits(dlg, "append-header");
    }
    {
        CAddHeader dlg(st, nullptr);
        ExpectShownDialogFits(dlg, "add-header");
    }
}

// ---- e-mail ----------------------------------------------------------------------

fs::path SharedSample(const char* relative) { return test::SharedDir() / "fixtures" / relative; }

// GTEST_SKIP returns from the function it stands in, so the macro belongs directly in a test's
// body, ahead of whatever needs the file. A missing sample then shows as a skipped test, not a
// failed one.
#define REQUIRE_SHARED_SAMPLE(path) \
    if (!fs::exists(path)) GTEST_SKIP() << (path) << " is not there"

TEST_F(TextFits, EmailPageAndFileSearch) {
    // Files the search finds by their names.
    test::TempDir dir;
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete on disk before the search starts.
    for (const char* name : {"Outlook Archive 2019.pst", "Inbox.dbx", "Deleted Items.dbx"})
        std::ofstream(dir.path() / name) << std::string(4096, 'x');
    // The hook is set on the class, not on one dialog, so it serves both searches below. It holds
    // dir by reference.
    CFindDBXPST::SetPlacesHook([&] { return std::vector<std::string>{dir.path().string()}; });
    test::StartScreen s;
    s.content()->OnTabRecovery();
    s.Open(s.content()->BarRecovery(), "Email Recovery");
    auto* page = s.content()->findChild<CEmailRecovery*>();
    ASSERT_NE(page, nullptr);
    ExpectTextsFit(&s.frame, "email-page-pst");
    page->OutlookExpressRadio()->click();
    ExpectTextsFit(&s.frame, "email-page-dbx");
    for (uint8_t pstMode : {1, 0}) {
        CFindDBXPST find(pstMode);
        ExpectShownDialogFits(find, pstMode ? "find-pst" : "find-dbx");
        // Made once the search dialog exists but before Start is pressed, so a report that comes
        // up is caught. With no answer function the sweep cancels a modal report itself.
        DialogSweep boxes("email-find");  // the search's report
        find.Button(IDC_FIND_START)->click();
        ASSERT_TRUE(test::RunUntil([&] { return !find.Searching(); }));
        ExpectTextsFit(&find, pstMode ? "find-pst-found" : "find-dbx-found");
    }
    // The hook refers to dir, which goes at the end of this test, so it is taken out first.
    CFindDBXPST::SetPlacesHook({});
}

TEST_F(TextFits, PstScreenAndItsDialogs) {
    const fs::path source = SharedSample("pst/test_sample.pst");
    REQUIRE_SHARED_SAMPLE(source);
    test::TempDir dir;
    EmailSession session;
    session.pst.m_strPstSource = source.string();
    session.pst.m_nPstSaveKind = pst::PST_SAVE_NEW_PST;
    {
        CAnalyzePST analyze(session.pst);
        // open() returns at once, unlike exec(), so the window can be measured while it is up. The
        // loop below then waits until it has closed, before the session is used further.
        analyze.open();
        ExpectTextsFit(&analyze, "pst-analyze");
        ASSERT_TRUE(test::RunUntil([&] { return !analyze.isVisible(); }));
    }
    // The stem is the file name without its extension, here "test_sample", which makes the output
    // path further down end in "Recovered test_sample.pst".
    session.m_strPstBaseName = source.stem().string();
    session.m_strEmailTempFolder = dir.path() / "vornDelTemp";
    {
        CMSOutlookDlg screen(TheApp(), session);
        screen.show();
        DialogSweep boxes("pst-screen");
        ASSERT_TRUE(test::RunUntil([&] { return !screen.MainJobRunning() && screen.Idle(); }));
        ExpectTextsFit(&screen, "pst-screen");
    }
    {
        int result = 0;
        CSavePSTDlg dlg(session, &result);
        ExpectShownDialogFits(dlg, "pst-save-options");
    }
    session.m_strPstOutputPath = dir.path() / ("Recovered " + session.m_strPstBaseName + ".pst");
    // The details dialog takes its figures from this struct, so they are filled in by hand and no
    // export has to run for it.
    mapi::PstExportCounts counts;
    counts.mails = 128;
    counts.appointments = 12;
    counts.contacts = 40;
    counts.notes = 3;
    counts.tasks = 7;
    counts.journals = 2;
    counts.distLists = 1;
    {
        CRecoveryDetailsDlgPST dlg(session, counts);
        ExpectShownDialogFits(dlg, "pst-recovery-details");
    }
    for (int kind : {pst::PST_SAVE_MSG, pst::PST_SAVE_EML}) {
        // The kind goes into the grab's name as a number, which keeps the second picture from
        // overwriting the first.
        CRecoveryDetailsEmlMsg dlg(session, kind, dir.path() / "Recovered Outlook Archive 2019");
        ExpectShownDialogFits(dlg, "pst-recovery-details-" + std::to_string(kind));
    }
}

TEST_F(TextFits, OutlookExpressScreenAndSaveOptions) {
    const fs::path source = SharedSample("dbx/test_OutlookDBX.dbx");
    REQUIRE_SHARED_SAMPLE(source);
    test::TempDir dir;
    EmailSession session;
    // The entry pairs a name with a path, and the two need not agree: the sample goes in as
    // "Inbox.dbx".
    session.m_arrDbxFiles.push_back({"Inbox.dbx", source});
    session.m_strEmailTempFolder = dir.path() / "VornOETemp";
    fs::create_directories(session.m_strEmailTempFolder);
    {
        COutlookExpressDlg screen(TheApp(), session);
        screen.show();
        // Made after show(), so the screen itself is already known to the sweep and only boxes
        // opened later are handled. It is also destroyed before the screen.
        DialogSweep boxes("oe-screen");
        ASSERT_TRUE(test::RunUntil([&] { return !screen.WorkerRunning(); }));
        ExpectTextsFit(&screen, "oe-screen");
    }
    OeSaveOptions options;
    CSaveFileDlg dlg(options);
    ExpectShownDialogFits(dlg, "oe-save-options");
}

// ---- update and remote -----------------------------------------------------------

TEST_F(TextFits, UpdateWizardStart) {
    // The sheet is measured only as it opens; no button is pressed to move it on.
    CUpdatePropertySheet sheet(TheApp().State());
    ExpectShownDialogFits(sheet, "update-start");
}

}  // namespace
}  // namespace morvane
