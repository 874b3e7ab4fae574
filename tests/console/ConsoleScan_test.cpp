// From the Drive Recovery page to the console on an attached FAT image, with
// a test engine that files 100 000 items: the scan dialog, Stop, marking,
// the filter, find and F3, and grabs of the screens; on a small result, the
// list's check boxes and its context menu's Recover.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "TestEngine.h"
#include "TestPaths.h"
#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "device/DriveRecords.h"
#include "gui/console/ConsoleHooks.h"
#include "gui/console/ConsoleUi.h"
#include "gui/console/FileFolderTree.h"
#include "gui/console/FileListCtrl.h"
#include "gui/console/FileListModel.h"
#include "gui/console/FoundTreeModel.h"
#include "gui/console/MaskFilterDlg.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/console/ScanProcess.h"
#include "gui/console/SourcePageList.h"
#include "gui/console/VolumeRecoveryPage.h"
#include "gui/save/RecoverFlow.h"
#include "gui/save/SaveRecoveryDlg.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/XBitmapButton.h"
#include "res/StringIds.h"
#include "scan/FoundList.h"

namespace morvane {
namespace {

// Answers of the message boxes, and what they said.
std::mutex g_boxMutex;
std::vector<QString> g_boxTexts;
int g_answer = IDOK;

int AutoAnswer(CMessageBox& box) {
    std::lock_guard lock(g_boxMutex);
    g_boxTexts.push_back(box.Text());
    return g_answer;
}

void Answer(int answer) {
    std::lock_guard lock(g_boxMutex);
    g_answer = answer;
    g_boxTexts.clear();
}

std::vector<QString> BoxTexts() {
    std::lock_guard lock(g_boxMutex);
    return g_boxTexts;
}

void Grab(QWidget* w, const std::string& name) {
    const QString path = QString::fromStdString((morvane::test::GrabDir() / name).string());
    EXPECT_TRUE(w->grab().save(path)) << path.toStdString();
}

class ConsoleScan : public ::testing::Test {
protected:
    void SetUp() override {
        const auto image = morvane::test::FixtureImage("fat16.img");
        if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("fat16.img");
        // The image is attached before the drive list is built.
        ::setenv("MORVANE_ATTACH_IMAGES", image.c_str(), 1);
        RefreshDriveList(app);
        CMessageBox::SetAutoAnswer(AutoAnswer);
        Answer(IDOK);
        test::TestEngine::pauseAt = -1;
        test::TestEngine::overwrittenAt = -1;
        test::TestEngine::folders = 1000;
        test::TestEngine::files = 99000;
        test::TestEngine::Register();
    }
    void TearDown() override {
        CMessageBox::SetAutoAnswer(nullptr);
        GetConsoleHooks().recover = nullptr;
        UnregisterAllEngines();
        FreeDriveList(app);
        ::unsetenv("MORVANE_ATTACH_IMAGES");
    }

    // The Drive Recovery page as the user sees it: the FAT16 volume's row.
    void ChooseFatVolumeOnThePage() {
        std::vector<int> options;
        GetConsoleHooks().showOptions = [&options](int feature, int selection, int tab) {
            options = {feature, selection, tab};
        };
        CDataRecovery page(app);
        page.resize(720, 300);
        page.show();
        int row = -1;
        for (int r = 0; r < page.m_listVolumes->Rows(); ++r)
            if (page.m_listVolumes->Cell(r, 3).startsWith(QStringLiteral("FAT"))) row = r;
        ASSERT_GE(row, 0) << "the attached FAT image has no row";
        Grab(&page, "console-drive-page.png");
        page.m_listVolumes->ClickRow(row);
        GetConsoleHooks().showOptions = nullptr;
        ASSERT_NE(app.source.m_pCurrentDrive, nullptr);
        EXPECT_EQ(options, (std::vector<int>{0, 0, 0}));
        EXPECT_EQ(app.source.m_llRangeEnd, app.source.m_pCurrentDrive->Volume()->sectorCount);
        // Quick Recovery, as the option panel sets it.
        app.scan.m_nScanMode = SCAN_QUICK;
    }

    bool WaitScanEnd(CRecoveryConsole& console, int ms = 60000) {
        QSignalSpy spy(&console, &CRecoveryConsole::scanFinished);
        return spy.count() > 0 || spy.wait(ms);
    }

    AppState app;
};

TEST_F(ConsoleScan, AHundredThousandItemsMarkingFilterFindAndF3) {
    ChooseFatVolumeOnThePage();
    CRecoveryConsole console(app);
    console.show();
    ASSERT_TRUE(WaitScanEnd(console));
    EXPECT_EQ(app.scan.m_bScanHasResults.load(), 1);
    FoundList& list = FoundListOf(app);
    // Root + folders + files + 3 group nodes + 3 extension nodes.
    EXPECT_EQ(list.Count(), 1u + 1000u + 99000u + 6u);
    EXPECT_EQ(console.m_staticStatusLeft->text().toStdString(), app.scan.m_strFinalStatusText);
    EXPECT_EQ(app.scan.m_strFinalStatusText.rfind("Total ", 0), 0u);
    EXPECT_NE(app.scan.m_strFinalStatusText.find("in 99000 file(s) in 1000 folder(s)"), std::string::npos);

    // The Classic tree: the root, open, with its first folder; the list shows
    // the root's children.
    FoundTreeModel* classic = console.m_treeModels[VIEW_CLASSIC];
    ASSERT_EQ(classic->rowCount(), 1);
    const QModelIndex root = classic->index(0, 0);
    EXPECT_TRUE(console.m_trees[VIEW_CLASSIC]->isExpanded(root));
    EXPECT_EQ(classic->rowCount(root), 1);  // Folder1 under the root
    EXPECT_EQ(console.m_listModel->rowCount(), 1);
    Grab(&console, "console-classic.png");

    // Sorting at first expansion: Folder1's children Folder2, Folder3 and its files.
    const QModelIndex folder1 = classic->index(0, 0, root);
    console.m_trees[VIEW_CLASSIC]->expand(folder1);
    ASSERT_EQ(classic->rowCount(folder1), 2);
    EXPECT_EQ(classic->data(classic->index(0, 0, folder1), Qt::DisplayRole).toString(), QStringLiteral("Folder2"));

    // Commands before any mark: Recover stays off.
    console.Upkeep();
    EXPECT_FALSE(console.m_btnRecover->isEnabled());

    // Marking: the check box of Folder2 in the tree.
    console.m_trees[VIEW_CLASSIC]->setCurrentIndex(folder1);
    QApplication::processEvents();
    const QModelIndex folder2 = classic->index(0, 0, folder1);
    QRect r = console.m_trees[VIEW_CLASSIC]->visualRect(folder2);
    QTest::mouseClick(console.m_trees[VIEW_CLASSIC]->viewport(), Qt::LeftButton, {},
                      QPoint(r.left() + 6, r.center().y()));
    QApplication::processEvents();
    MarkedCounts marked = list.MarkedCountsOf(VIEW_CLASSIC);
    EXPECT_GT(marked.files, 0);
    EXPECT_GT(marked.folders, 0);
    EXPECT_EQ(classic->StatePictureOf(classic->HandleOf(folder2)), 2);
    EXPECT_EQ(classic->StatePictureOf(classic->HandleOf(folder1)), 3);  // partial
    console.Upkeep();
    EXPECT_TRUE(console.m_btnRecover->isEnabled());
    EXPECT_TRUE(console.m_staticStatusRight->text().startsWith(QStringLiteral("Marked ")));
    // A second click clears the marks again.
    QTest::mouseClick(console.m_trees[VIEW_CLASSIC]->viewport(), Qt::LeftButton, {},
                      QPoint(r.left() + 6, r.center().y()));
    EXPECT_EQ(list.MarkedCountsOf(VIEW_CLASSIC).files, 0);
    console.Upkeep();
    EXPECT_FALSE(console.m_btnRecover->isEnabled());

    // A list row's check box marks one file.
    console.m_trees[VIEW_CLASSIC]->setCurrentIndex(folder1);
    QApplication::processEvents();
    ASSERT_GT(console.m_listModel->rowCount(), 2);
    int fileRow = -1;
    for (int i = 0; i < console.m_listModel->rowCount() && fileRow < 0; ++i)
        if (!console.m_listModel->IsFolderRow(i)) fileRow = i;
    ASSERT_GE(fileRow, 0);
    r = console.m_list->visualRect(console.m_listModel->index(fileRow, 0));
    QTest::mouseClick(console.m_list->viewport(), Qt::LeftButton, {}, QPoint(r.left() + 6, r.center().y()));
    EXPECT_EQ(list.MarkedCountsOf(VIEW_CLASSIC).files, 1);
    EXPECT_EQ(
        console.m_listModel->data(console.m_listModel->index(fileRow, 0), FileListModel::StatePictureRole).toInt(), 3);
    Grab(&console, "console-classic-marked.png");

    // Find: a quick search for "notes1", then F3 forwards and Shift+F3 back.
    Answer(IDOK);
    console.QuickFind(QStringLiteral("notes1"));
    ASSERT_TRUE(console.m_find.hasHit[VIEW_CLASSIC]);
    const QModelIndex hit1 = console.m_list->currentIndex();
    ASSERT_TRUE(hit1.isValid());
    const QString first = console.m_listModel->CellText(hit1.row(), 0);
    EXPECT_TRUE(first.contains(QStringLiteral("notes1"))) << first.toStdString();
    QTest::keyClick(console.m_list, Qt::Key_F3);
    const QString second = console.m_listModel->CellText(console.m_list->currentIndex().row(), 0);
    EXPECT_TRUE(second.contains(QStringLiteral("notes1")));
    EXPECT_NE(first, second);
    QTest::keyClick(console.m_list, Qt::Key_F3, Qt::ShiftModifier);
    EXPECT_EQ(console.m_listModel->CellText(console.m_list->currentIndex().row(), 0), first);
    EXPECT_TRUE(BoxTexts().empty());
    // A name found nowhere: message 366.
    console.QuickFind(QStringLiteral("nothing-like-this"));
    ASSERT_EQ(BoxTexts().size(), 1u);
    EXPECT_EQ(BoxTexts()[0].toStdString(), "No matching entry found in displayed directory tree.");
    // F3 after the search found nothing: message 317.
    Answer(IDOK);
    QTest::keyClick(console.m_list, Qt::Key_F3);
    ASSERT_EQ(BoxTexts().size(), 1u);
    EXPECT_EQ(BoxTexts()[0].toStdString(), "No more entries available in displayed directory tree.");

    // The File Type view is built once, when first shown.
    console.m_tab->setCurrentIndex(VIEW_FILE_TYPE);
    QApplication::processEvents();
    EXPECT_EQ(console.CurrentView(), VIEW_FILE_TYPE);
    FoundTreeModel* types = console.m_treeModels[VIEW_FILE_TYPE];
    ASSERT_EQ(types->rowCount(), 1);
    EXPECT_EQ(types->data(types->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("File Type(s)"));
    EXPECT_EQ(types->rowCount(types->index(0, 0)), 3);  // three groups
    Grab(&console, "console-file-type.png");
    // Marks of the Classic view do not enable Recover here.
    console.Upkeep();
    EXPECT_FALSE(console.m_btnRecover->isEnabled());

    // The filter: "*.txt" in the quick mask box of the Filtered view.
    console.m_tab->setCurrentIndex(VIEW_FILTERED);
    QApplication::processEvents();
    EXPECT_EQ(console.CurrentView(), VIEW_FILTERED);
    EXPECT_TRUE(console.m_editMask->isVisible());
    QSignalSpy filtered(&console, &CRecoveryConsole::filterFinished);
    // A mask that does not begin with "*." is ignored by "Go" and by Enter.
    console.m_editMask->setText(QStringLiteral("txt"));
    console.OnFilterNow();
    EXPECT_FALSE(console.FilterRunning());
    EXPECT_EQ(app.scan.m_bConsoleBusy.load(), 0);
    console.m_editMask->clear();
    QTest::keyClicks(console.m_editMask, QStringLiteral("*.txt"));
    QTest::keyClick(console.m_editMask, Qt::Key_Return);
    ASSERT_TRUE(filtered.count() > 0 || filtered.wait(30000));
    EXPECT_EQ(app.scan.m_nFilterFiles, 33000);
    EXPECT_EQ(app.scan.m_bConsoleBusy.load(), 0);
    FoundTreeModel* filt = console.m_treeModels[VIEW_FILTERED];
    ASSERT_EQ(filt->rowCount(), 1);
    EXPECT_EQ(filt->data(filt->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("Filtered Files"));
    EXPECT_GT(filt->rowCount(filt->index(0, 0)), 0);
    EXPECT_NE(console.m_staticStatusLeft->text().indexOf(QStringLiteral("Entries processed")), -1);
    // Only .txt files are listed in a filtered folder.
    console.m_trees[VIEW_FILTERED]->expand(filt->index(0, 0));
    const QModelIndex fFolder1 = filt->index(0, 0, filt->index(0, 0));
    console.m_trees[VIEW_FILTERED]->setCurrentIndex(fFolder1);
    QApplication::processEvents();
    bool sawFile = false;
    for (int i = 0; i < console.m_listModel->rowCount(); ++i) {
        if (console.m_listModel->IsFolderRow(i)) continue;
        sawFile = true;
        EXPECT_TRUE(console.m_listModel->CellText(i, 0).endsWith(QStringLiteral(".txt")));
    }
    EXPECT_TRUE(sawFile);
    Grab(&console, "console-filtered.png");

    // Find in the Filtered view keeps the Classic position.
    const FoundHandle classicPos = console.m_find.position[VIEW_CLASSIC];
    console.QuickFind(QStringLiteral("notes"));
    EXPECT_TRUE(console.m_find.hasHit[VIEW_FILTERED]);
    EXPECT_EQ(console.m_find.position[VIEW_CLASSIC], classicPos);

    // Close with Cancel keeps the console; Close with No leaves it.
    Answer(IDCANCEL);
    console.OnCloseButton();
    EXPECT_EQ(console.ExitKind(), CRecoveryConsole::Exit::None);
    EXPECT_TRUE(console.isVisible());
    Answer(IDNO);
    console.OnCloseButton();
    EXPECT_EQ(console.ExitKind(), CRecoveryConsole::Exit::Close);
}

TEST_F(ConsoleScan, StopInTheMiddleOfTheScanKeepsWhatWasFound) {
    ChooseFatVolumeOnThePage();
    test::TestEngine::pauseAt = 40000;
    CRecoveryConsole console(app);
    console.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return test::TestEngine::waiting.load(); }, 30000));
    ASSERT_TRUE(console.m_pScanProcess);
    CScanProcess* dlg = console.m_pScanProcess;
    QTest::qWait(120);  // one poll of the progress state
    EXPECT_GT(dlg->m_progressMain->value(), 0);
    EXPECT_EQ(dlg->m_textLine1->text(), QStringLiteral("Searching files and folders..."));
    EXPECT_TRUE(dlg->m_textLine2->text().startsWith(QStringLiteral("Total ")));
    Grab(dlg, "scan-progress.png");
    // The window's close while scanning asks the Stop question; No changes nothing.
    Answer(IDNO);
    dlg->reject();
    ASSERT_EQ(BoxTexts().size(), 1u);
    EXPECT_EQ(BoxTexts()[0].toStdString(),
              "This process can't be resumed from current stage.\n\n Do you want to abort process?");
    EXPECT_EQ(app.scan.m_bAbort.load(), 0);
    EXPECT_TRUE(dlg->isVisible());
    // Stop, Yes: the engine returns at its next poll and the dialog ends.
    Answer(IDYES);
    QTest::mouseClick(dlg->m_btnStop, Qt::LeftButton);
    ASSERT_TRUE(WaitScanEnd(console));
    EXPECT_EQ(test::TestEngine::filed.load(), 40000);
    EXPECT_EQ(app.scan.m_bScanRunning.load(), 0);
    EXPECT_EQ(app.scan.m_bAbort.load(), 0);  // cleared at the end of the scan
    EXPECT_EQ(app.scan.m_bScanHasResults.load(), 1);
    EXPECT_NE(app.scan.m_strFinalStatusText.find("in 40000 file(s) in 1000 folder(s)"), std::string::npos);
    EXPECT_EQ(console.m_staticStatusLeft->text().toStdString(), app.scan.m_strFinalStatusText);
    EXPECT_TRUE(console.m_btnFind->isEnabled());
    EXPECT_TRUE(console.m_btnBack->isEnabled());
    // Back with a "No" to the scan-information question returns to the start.
    Answer(IDNO);
    console.OnBack();
    EXPECT_EQ(console.ExitKind(), CRecoveryConsole::Exit::Back);
    EXPECT_EQ(app.source.m_nSourceKind, SOURCE_LOCAL);
}

// Stop asks its question over the scan dialog; a scan that ends while the
// question is unanswered waits for the answer before the dialog ends, and
// keeps everything it found.
TEST_F(ConsoleScan, AScanEndingWhileTheStopQuestionIsOpenWaitsForTheAnswer) {
    ChooseFatVolumeOnThePage();
    test::TestEngine::pauseAt = 20000;
    CRecoveryConsole console(app);
    QSignalSpy finished(&console, &CRecoveryConsole::scanFinished);
    console.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return test::TestEngine::waiting.load(); }, 30000));
    QPointer<CScanProcess> dlg = console.m_pScanProcess;
    ASSERT_TRUE(dlg);
    // The question runs as the user sees it; the engine goes on meanwhile.
    CMessageBox::SetAutoAnswer([](CMessageBox& box) { return box.Text() == Str(IDS_ASK_ABORT_PROCESS) ? 0 : IDOK; });
    bool answered = false, consoleWaited = false, dialogAliveAtAnswer = false;
    QTimer driver;
    driver.setInterval(20);
    QElapsedTimer sinceEnd;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* box = qobject_cast<CMessageBox*>(QApplication::activeModalWidget());
        if (!box || answered || !dlg) return;
        if (!test::TestEngine::release) {
            test::TestEngine::release = true;
            return;
        }
        if (!dlg->Progress().Ended()) return;
        if (!sinceEnd.isValid()) {
            sinceEnd.start();
            Grab(box, "scan-stop-question-after-the-end.png");
            return;
        }
        if (sinceEnd.elapsed() < 400) return;  // several polls of the ended scan
        answered = true;
        consoleWaited = finished.count() == 0;
        dialogAliveAtAnswer = !dlg.isNull();
        QTest::mouseClick(box->m_pNoBtn, Qt::LeftButton);
    });
    driver.start();
    QTest::mouseClick(dlg->m_btnStop, Qt::LeftButton);
    driver.stop();
    CMessageBox::SetAutoAnswer(AutoAnswer);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(dialogAliveAtAnswer) << "the scan dialog went while its question was open";
    EXPECT_TRUE(consoleWaited) << "the console heard of the end before the question was answered";
    ASSERT_TRUE(finished.count() > 0 || finished.wait(30000));
    EXPECT_EQ(test::TestEngine::filed.load(), 99000) << "the scan ran to its end";
    EXPECT_EQ(app.scan.m_bAbort.load(), 0);
    EXPECT_EQ(app.scan.m_bScanHasResults.load(), 1);
    EXPECT_NE(app.scan.m_strFinalStatusText.find("in 99000 file(s) in 1000 folder(s)"), std::string::npos);
    EXPECT_TRUE(console.m_btnFind->isEnabled());
    Answer(IDNO);
    console.OnBack();
}

TEST_F(ConsoleScan, ARawScanOffersOnlyTheClassicTabAndTabsWaitForResults) {
    ChooseFatVolumeOnThePage();
    app.scan.m_nScanMode = SCAN_RAW;
    {
        CRecoveryConsole raw(app);
        EXPECT_EQ(raw.m_tab->count(), 1);
    }
    app.scan.m_nScanMode = SCAN_QUICK;
    test::TestEngine::pauseAt = 10;
    CRecoveryConsole console(app);
    console.show();
    EXPECT_EQ(console.m_tab->count(), 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return test::TestEngine::waiting.load(); }, 30000));
    // Before results another tab keeps the Classic view.
    console.m_tab->setCurrentIndex(VIEW_FILTERED);
    EXPECT_EQ(console.CurrentView(), VIEW_CLASSIC);
    EXPECT_EQ(console.m_tab->currentIndex(), 0);
    Answer(IDYES);
    console.m_pScanProcess->OnStop();
    ASSERT_TRUE(WaitScanEnd(console));
    Answer(IDNO);
    console.OnBack();
}

// The console opens with the keyboard in its folder tree (not on its title
// bar's maximize button, whose focus is drawn), and comes back from full
// size where it was, not at the screen's corner.
TEST_F(ConsoleScan, OpensInItsTreeAndComesBackFromFullSizeWhereItWas) {
    ChooseFatVolumeOnThePage();
    test::TestEngine::pauseAt = 10;
    CRecoveryConsole console(app);
    console.show();
    QApplication::processEvents();
    EXPECT_EQ(console.focusWidget(), console.m_trees[VIEW_CLASSIC]) << "the console opens in its first list";
    // The maximize button draws where the keyboard is.
    const QImage plain = console.m_btnMaximize->grab().toImage();
    console.m_btnMaximize->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    EXPECT_NE(console.m_btnMaximize->grab().toImage(), plain) << "the focus is drawn";
    Grab(&console, "console-focus-on-maximize.png");
    const QPoint placed(150, 120);
    console.move(placed);
    const QRect normal = console.geometry();
    console.m_btnMaximize->click();
    EXPECT_NE(console.geometry(), normal) << "full size";
    console.m_btnMaximize->click();
    EXPECT_EQ(console.geometry(), normal) << "back where it was";
    ASSERT_TRUE(QTest::qWaitFor([&] { return test::TestEngine::waiting.load(); }, 30000));
    Answer(IDYES);
    console.m_pScanProcess->OnStop();
    ASSERT_TRUE(WaitScanEnd(console));
    Answer(IDNO);
    console.OnBack();
}

// The Recover of a file-list row's context menu, chosen with the mouse as a
// user does; `inDialog` runs while the destination dialog is up, which is
// then cancelled with its Cancel button.
void RecoverRowAndCancel(CRecoveryConsole& console, int row, const std::function<void()>& inDialog) {
    bool chosen = false, cancelled = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()); menu && !chosen) {
            for (QAction* a : menu->actions()) {
                if (a->text() != QStringLiteral("  Recover")) continue;
                // Clicked from the event loop, not from this handler: the
                // command's dialog runs inside the click, and the poll goes on.
                chosen = true;
                const QPoint at = menu->actionGeometry(a).center();
                QTimer::singleShot(0, menu, [menu, at] { QTest::mouseClick(menu, Qt::LeftButton, {}, at); });
                return;
            }
        }
        auto* dlg = qobject_cast<CSaveRecovery*>(QApplication::activeModalWidget());
        if (!dlg || cancelled) return;
        cancelled = true;
        inDialog();
        for (QPushButton* b : dlg->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Cancel")) QTest::mouseClick(b, Qt::LeftButton);
    });
    poll.start();
    // A right click, and the context-menu request the window system makes of it.
    QWidget* viewport = console.m_list->viewport();
    const QPoint at = console.m_list->visualRect(console.m_listModel->index(row, 1)).center();
    QTest::mouseClick(viewport, Qt::RightButton, {}, at);
    QContextMenuEvent request(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &request);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return cancelled && !qobject_cast<CSaveRecovery*>(QApplication::activeModalWidget()); }, 10000))
        << "the destination dialog did not open or did not close";
    poll.stop();
}

TEST_F(ConsoleScan, ListMarksFollowTheTreeRulesAndRecoverOnARowTakesBackOnlyItsOwnMark) {
    // Folder1 holds Folder2, Folder3 and four files; Folder2 holds Folder4,
    // Folder5 and four files; every folder from Folder2 on holds four files.
    test::TestEngine::folders = 7;
    test::TestEngine::files = 28;
    ChooseFatVolumeOnThePage();
    GetConsoleHooks().recover = [](CRecoveryConsole& c) { RunRecoverFlow(c.App(), &c); };
    CRecoveryConsole console(app);
    console.show();
    ASSERT_TRUE(WaitScanEnd(console));
    FoundList& list = FoundListOf(app);
    FoundTreeModel* classic = console.m_treeModels[VIEW_CLASSIC];
    CFileFolderTree* tree = console.m_trees[VIEW_CLASSIC];
    FileListModel* rows = console.m_listModel;
    const QModelIndex folder1 = classic->index(0, 0, classic->index(0, 0));
    tree->expand(folder1);
    const QModelIndex folder2 = classic->index(0, 0, folder1);
    ASSERT_EQ(classic->data(folder2, Qt::DisplayRole).toString(), QStringLiteral("Folder2"));
    auto picture = [&](int row) { return rows->data(rows->index(row, 0), FileListModel::StatePictureRole).toInt(); };
    auto rowNamed = [&](const QString& name) {
        for (int i = 0; i < rows->rowCount(); ++i)
            if (rows->CellText(i, 0) == name) return i;
        return -1;
    };
    auto clickCheck = [&](int row) {
        const QRect r = console.m_list->visualRect(rows->index(row, 0));
        QTest::mouseClick(console.m_list->viewport(), Qt::LeftButton, {}, QPoint(r.left() + 6, r.center().y()));
    };
    auto filesMarked = [&] { return list.MarkedCountsOf(VIEW_CLASSIC).files; };

    // One of Folder2's files marked: Folder2's row in Folder1 is partly marked.
    tree->setCurrentIndex(folder2);
    QApplication::processEvents();
    ASSERT_EQ(rows->rowCount(), 6);
    ASSERT_FALSE(rows->IsFolderRow(2));
    clickCheck(2);
    EXPECT_EQ(filesMarked(), 1);
    tree->setCurrentIndex(folder1);
    QApplication::processEvents();
    const int folder2Row = rowNamed(QStringLiteral("Folder2"));
    ASSERT_GE(folder2Row, 0);
    ASSERT_EQ(picture(folder2Row), 4);
    // A click on the partial row clears it and everything under it, as a
    // click on the partial folder in the tree does; a second click marks all.
    clickCheck(folder2Row);
    EXPECT_EQ(picture(folder2Row), FileListModel::kPictureUnmarked);
    EXPECT_EQ(filesMarked(), 0);
    EXPECT_EQ(classic->StatePictureOf(classic->HandleOf(folder2)), 1);
    clickCheck(folder2Row);
    EXPECT_EQ(picture(folder2Row), 3);
    EXPECT_EQ(filesMarked(), 12);
    clickCheck(folder2Row);
    ASSERT_EQ(filesMarked(), 0);

    // Recover on an unmarked row: marked while the dialog is up, unmarked
    // again after Cancel.
    const int fileA = rowNamed(QStringLiteral("notes0.txt"));
    const int fileB = rowNamed(QStringLiteral("photo7.jpg"));
    ASSERT_GE(fileA, 0);
    ASSERT_GE(fileB, 0);
    int markedInDialog = -1, pictureInDialog = -1;
    RecoverRowAndCancel(console, fileB, [&] {
        markedInDialog = filesMarked();
        pictureInDialog = picture(fileB);
    });
    EXPECT_EQ(markedInDialog, 1);
    EXPECT_EQ(pictureInDialog, 3);
    EXPECT_EQ(picture(fileB), FileListModel::kPictureUnmarked);
    EXPECT_EQ(filesMarked(), 0);
    EXPECT_EQ(app.save.m_nSaveDialogResult, 0);
    EXPECT_FALSE(console.m_btnRecover->isEnabled());

    // The user's own marks stay: A marked by its check box, Recover on A and
    // on B, both cancelled.
    clickCheck(fileA);
    ASSERT_EQ(filesMarked(), 1);
    RecoverRowAndCancel(console, fileA, [&] { markedInDialog = filesMarked(); });
    EXPECT_EQ(markedInDialog, 1);
    EXPECT_EQ(picture(fileA), 3);
    RecoverRowAndCancel(console, fileB, [&] { markedInDialog = filesMarked(); });
    EXPECT_EQ(markedInDialog, 2);
    EXPECT_EQ(picture(fileA), 3);
    EXPECT_EQ(picture(fileB), FileListModel::kPictureUnmarked);
    EXPECT_EQ(filesMarked(), 1);
    EXPECT_TRUE(console.m_btnRecover->isEnabled());

    Answer(IDNO);
    console.OnBack();
}

// The keyboard on the console's tree and list: Space ticks the current item
// or row as a click on its check box does (and again clears it), and the
// Menu key opens the context menu of the current row at that row, whatever
// the place the window system names for a keyboard request (the middle of
// the view).
TEST_F(ConsoleScan, SpaceTicksAndTheMenuKeyOpensAtTheCurrentRow) {
    test::TestEngine::folders = 7;
    test::TestEngine::files = 28;
    ChooseFatVolumeOnThePage();
    CRecoveryConsole console(app);
    console.show();
    ASSERT_TRUE(WaitScanEnd(console));
    FoundList& list = FoundListOf(app);
    FoundTreeModel* classic = console.m_treeModels[VIEW_CLASSIC];
    CFileFolderTree* tree = console.m_trees[VIEW_CLASSIC];
    FileListModel* rows = console.m_listModel;
    auto filesMarked = [&] { return list.MarkedCountsOf(VIEW_CLASSIC).files; };
    const QModelIndex folder1 = classic->index(0, 0, classic->index(0, 0));
    tree->expand(folder1);
    const QModelIndex folder2 = classic->index(0, 0, folder1);
    tree->setCurrentIndex(folder2);
    QApplication::processEvents();

    QTest::keyClick(tree, Qt::Key_Space);
    EXPECT_EQ(classic->StatePictureOf(classic->HandleOf(folder2)), 2) << "Space ticks the current folder";
    EXPECT_EQ(filesMarked(), 12);
    QTest::keyClick(tree, Qt::Key_Space);
    EXPECT_EQ(filesMarked(), 0);

    ASSERT_GE(rows->rowCount(), 6);
    const int file = 3;
    ASSERT_FALSE(rows->IsFolderRow(file));
    console.m_list->setCurrentIndex(rows->index(file, 0));
    QTest::keyClick(console.m_list, Qt::Key_Space);
    EXPECT_EQ(rows->data(rows->index(file, 0), FileListModel::StatePictureRole).toInt(), 3);
    EXPECT_EQ(filesMarked(), 1);
    QTest::keyClick(console.m_list, Qt::Key_Space);
    EXPECT_EQ(filesMarked(), 0);

    // The Menu key on the tree and on the list: each menu opens by the
    // current row and is its row's.
    struct MenuCase {
        QAbstractItemView* view;
        QModelIndex current;
        std::function<bool()> ownRow;
    };
    const MenuCase cases[] = {
        {tree, folder1, [&] { return tree->ContextItem() == classic->HandleOf(folder1); }},
        {console.m_list, rows->index(0, 0), [&] { return console.m_list->ContextRow() == 0; }},
    };
    for (const MenuCase& c : cases) {
        SCOPED_TRACE(c.view->objectName().toStdString());
        c.view->setCurrentIndex(c.current);
        QApplication::processEvents();
        const QRect row(c.view->viewport()->mapToGlobal(c.view->visualRect(c.current).topLeft()),
                        c.view->visualRect(c.current).size());
        QRect menuAt;
        QTimer::singleShot(50, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                menuAt = menu->geometry();
                menu->close();
            }
        });
        const QPoint middle(c.view->width() / 2, c.view->height() / 2);
        QContextMenuEvent request(QContextMenuEvent::Keyboard, middle, c.view->mapToGlobal(middle));
        QApplication::sendEvent(c.view, &request);
        ASSERT_FALSE(menuAt.isNull()) << "no menu opened";
        EXPECT_TRUE(c.ownRow()) << "the menu is the current row's";
        EXPECT_LE(std::abs(menuAt.top() - row.bottom()), row.height()) << "the menu opens at the row";
        EXPECT_GE(menuAt.left(), row.left());
        EXPECT_LE(menuAt.left(), row.right());
    }
    Grab(&console, "console-keyboard.png");
    Answer(IDNO);
    console.OnBack();
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// A deleted file the engine tells overwritten once the scan has run: its
// row in the found-files list says so in its type, is greyed and explains
// itself in a tooltip; a deleted file that is not stays as it was.
TEST_F(ConsoleScan, AnOverwrittenFileIsMarkedInTheList) {
    test::TestEngine::folders = 1;
    test::TestEngine::files = 20;
    test::TestEngine::overwrittenAt = 4;  // deleted as well; files 9 and 19 are only deleted
    ChooseFatVolumeOnThePage();
    CRecoveryConsole console(app);
    console.show();
    ASSERT_TRUE(WaitScanEnd(console));
    FoundTreeModel* classic = console.m_treeModels[VIEW_CLASSIC];
    console.m_trees[VIEW_CLASSIC]->setCurrentIndex(classic->index(0, 0, classic->index(0, 0)));
    QApplication::processEvents();
    QAbstractItemModel* rows = console.m_list->model();
    ASSERT_EQ(rows->rowCount(), 20);
    auto rowNamed = [&](const QString& name) {
        for (int i = 0; i < rows->rowCount(); ++i)
            if (rows->index(i, FileListModel::COL_NAME).data().toString() == name) return i;
        return -1;
    };
    auto cell = [&](int row, int role) { return rows->index(row, FileListModel::COL_TYPE).data(role); };
    const int overwritten = rowNamed(QStringLiteral("photo4.jpg"));
    const int deleted = rowNamed(QStringLiteral("notes9.txt"));
    const int live = rowNamed(QStringLiteral("Report2.DOC"));
    ASSERT_GE(overwritten, 0);
    ASSERT_GE(deleted, 0);
    ASSERT_GE(live, 0);

    EXPECT_EQ(cell(overwritten, Qt::DisplayRole).toString(), QStringLiteral("Overwritten File"));
    EXPECT_EQ(cell(overwritten, Qt::ToolTipRole).toString(), Str(IDS_OVERWRITTEN_FILE_TIP));
    EXPECT_TRUE(Str(IDS_OVERWRITTEN_FILE_TIP).startsWith(QStringLiteral("Overwritten")));
    const QBrush grey = qvariant_cast<QBrush>(cell(overwritten, Qt::ForegroundRole));
    EXPECT_EQ(grey.color(), QColor(0x80, 0x80, 0x80));
    // The name cell shows the same tooltip.
    EXPECT_EQ(rows->index(overwritten, FileListModel::COL_NAME).data(Qt::ToolTipRole).toString(),
              Str(IDS_OVERWRITTEN_FILE_TIP));

    EXPECT_EQ(cell(deleted, Qt::DisplayRole).toString(), QStringLiteral("Deleted File"));
    EXPECT_FALSE(cell(deleted, Qt::ToolTipRole).isValid());
    EXPECT_FALSE(cell(deleted, Qt::ForegroundRole).isValid());
    EXPECT_EQ(cell(live, Qt::DisplayRole).toString(), QStringLiteral("File"));
    EXPECT_FALSE(cell(live, Qt::ToolTipRole).isValid());
    Grab(console.m_list, "console-overwritten-row.png");
}

}  // namespace
}  // namespace morvane
