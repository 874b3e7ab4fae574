// The saving thread's prompts and the sink that shows them on the GUI
// thread while a worker waits.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "SaveDlgTestSupport.h"
#include "TestPaths.h"
#include "gui/save/FileExistDlg.h"
#include "gui/save/SavePrompts.h"
#include "gui/ui/GradientDialog.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SaveCodes.h"
#include "save/SaveLogic.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

// Builds the probe that tells whether a name is already taken. The folder is captured by value, so
// the returned function does not depend on the caller's path staying alive.
std::function<bool(const std::string&)> ExistsIn(const fs::path& folder) {
    return [folder](const std::string& name) { return fs::exists(folder / name); };
}

// The temporary stream closes at the end of the statement, so the file is on disk before a probe
// looks for it.
void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

}  // namespace

TEST(FileExistDlg, ProposesTheFirstFreeCopyName) {
    TempDir tmp;
    for (const char* n : {"report.doc", "Copy1_report.doc", "Copy2_report.doc"}) Touch(tmp.path() / n);
    std::string newName;
    FileExistAnswers answers;
    // The constructor already writes the proposal into newName, which is why it can be checked
    // before show(). Copy1_ and Copy2_ are taken, so the count stops at 3.
    CFileExistDlg dlg(newName, 2048, 4096, "report.doc", SAVE_DEST_LOCAL, ExistsIn(tmp.path()), answers);
    EXPECT_EQ(newName, "Copy3_report.doc");
    EXPECT_EQ(dlg.m_nCopyNumber, 3);
    dlg.show();
    EXPECT_EQ(Child<QLineEdit>(&dlg, 1133)->text(), QStringLiteral("Copy3_report.doc"));
    EXPECT_EQ(Child<QLabel>(&dlg, 1134)->text(), QStringLiteral("report.doc"));
    const QString message = Child<QLabel>(&dlg, 1291)->text();
    // The first size given to the constructor, 2048, follows the text about the existing file, and
    // the second, 4096, follows the one about the current file. Swapping the two arguments would
    // exchange them in the message.
    EXPECT_EQ(message.toStdString(),
              LoadString(IDS_FILE_EXISTS) + "2048 Bytes" + LoadString(IDS_CURRENT_FILE_SIZE) + "4096 Bytes");
    SaveGrab(&dlg, "file-exists");

    // A destination whose probes all fail proposes Copy1_.
    std::string other;
    // A null probe is accepted here: with nothing to ask, numbering stays at its first value.
    CFileExistDlg refused(other, 1, 1, "report.doc", SAVE_DEST_FTP, nullptr, answers);
    EXPECT_EQ(other, "Copy1_report.doc");
}

TEST(FileExistDlg, RenameNeedsANameAndHandsItOverUntrimmed) {
    std::string newName;
    FileExistAnswers answers;
    // A flag left from an earlier answer, set so that the check at the end can show that Rename
    // clears it.
    answers.m_bExistSkipAll = 1;
    CFileExistDlg dlg(newName, 1, 2, "a.txt", SAVE_DEST_LOCAL, nullptr, answers);
    dlg.show();
    auto* edit = Child<QLineEdit>(&dlg, 1133);
    auto* rename = Child<QPushButton>(&dlg, FILE_EXIST_RENAME);
    auto* renameAll = Child<QPushButton>(&dlg, FILE_EXIST_RENAME_ALL);
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    EXPECT_FALSE(rename->isEnabled());
    EXPECT_FALSE(renameAll->isEnabled());
    // Blanks alone count as no name, so the button stays disabled even though the field is not
    // empty.
    QTest::keyClicks(edit, QStringLiteral("   "));
    EXPECT_FALSE(rename->isEnabled());
    QTest::keyClick(edit, Qt::Key_Return);  // the default button is disabled: nothing happens
    EXPECT_TRUE(dlg.isVisible());
    // The three blanks typed before are still in the field. They and the trailing blank become
    // part of the name, which is why the expected text has blanks at both ends.
    QTest::keyClicks(edit, QStringLiteral("new name.txt "));
    EXPECT_TRUE(rename->isEnabled());
    QTest::mouseClick(rename, Qt::LeftButton);
    EXPECT_EQ(dlg.result(), IDOK);
    EXPECT_EQ(dlg.Button(), FILE_EXIST_RENAME);
    EXPECT_EQ(newName, "   new name.txt ");
    EXPECT_EQ(answers.m_bExistRename, 1);
    EXPECT_EQ(answers.m_bExistSkipAll, 0);  // one flag set, the other five cleared
}

TEST(FileExistDlg, EveryOtherButtonSetsItsOwnFlagAndEscNone) {
    struct Case {
        int button;
        // A pointer to member lets one loop read a different flag for each button.
        uint8_t FileExistAnswers::*flag;
    };
    const Case cases[] = {{FILE_EXIST_RENAME_ALL, &FileExistAnswers::m_bExistRenameAll},
                          {FILE_EXIST_OVERWRITE, &FileExistAnswers::m_bExistOverwrite},
                          {FILE_EXIST_OVERWRITE_ALL, &FileExistAnswers::m_bExistOverwriteAll},
                          {FILE_EXIST_SKIP, &FileExistAnswers::m_bExistSkip},
                          {FILE_EXIST_SKIP_ALL, &FileExistAnswers::m_bExistSkipAll}};
    for (const Case& c : cases) {
        std::string newName;
        FileExistAnswers answers;
        // Set beforehand so that each pass also shows the stale Rename flag being cleared.
        answers.m_bExistRename = 1;
        CFileExistDlg dlg(newName, 1, 2, "b.bin", SAVE_DEST_LOCAL, nullptr, answers);
        dlg.show();
        QTest::mouseClick(Child<QPushButton>(&dlg, c.button), Qt::LeftButton);
        // Only Rename ends with IDOK. These five buttons share one result, so a caller tells them
        // apart by the flag or by Button().
        EXPECT_EQ(dlg.result(), PROMPT_RESULT_OTHER) << c.button;
        EXPECT_EQ(answers.*c.flag, 1) << c.button;
        EXPECT_EQ(answers.m_bExistRename, 0) << c.button;
        EXPECT_EQ(newName, "Copy1_b.bin");  // the buffer keeps the proposal
    }
    std::string newName;
    FileExistAnswers answers;
    answers.m_bExistOverwriteAll = 1;
    CFileExistDlg dlg(newName, 1, 2, "b.bin", SAVE_DEST_LOCAL, nullptr, answers);
    dlg.show();
    QTest::keyClick(&dlg, Qt::Key_Escape);
    EXPECT_EQ(dlg.result(), IDCANCEL);
    EXPECT_EQ(dlg.Button(), FILE_EXIST_ESC);
    // Esc leaves the flags as they were, here still 1 from before the dialog. The flags therefore
    // mean something only after a caller has ruled out Esc.
    EXPECT_EQ(answers.m_bExistOverwriteAll, 1);
}

TEST(SavePrompts, AbortSavingShowsTheNameAndReturnsTheAnswers) {
    int result = -1;
    // The answer travels through the referenced variable, separately from the dialog's own result.
    // The variable is reused by the next two dialogs, so each has to overwrite the answer of the
    // one before.
    CAbortSaving dlg("a.txt", result);
    dlg.show();
    EXPECT_EQ(Child<QLabel>(&dlg, 1060)->text().toStdString(),
              "a.txt  is not saved completely. Click appropriate button to proceed.");
    SaveGrab(&dlg, "abort-saving");
    QTest::mouseClick(Child<QPushButton>(&dlg, ABORT_BUTTON_SAVE_FILE), Qt::LeftButton);
    EXPECT_EQ(result, ABORT_SAVE_FILE);
    EXPECT_EQ(dlg.result(), PROMPT_RESULT_OTHER);
    CAbortSaving cont("a.txt", result);
    cont.show();
    QTest::mouseClick(Child<QPushButton>(&cont, ABORT_BUTTON_CONTINUE), Qt::LeftButton);
    EXPECT_EQ(result, ABORT_CONTINUE_SAVING);
    EXPECT_EQ(cont.result(), IDOK);
    CAbortSaving esc("a.txt", result);
    esc.show();
    QTest::keyClick(&esc, Qt::Key_Escape);
    EXPECT_EQ(result, ABORT_IMMEDIATELY);
    EXPECT_EQ(esc.result(), IDCANCEL);
}

TEST(SavePrompts, ReadErrorAnswersWithAndWithoutForAll) {
    const std::string text = "This file contains bad sectors.";
    // 99 is neither 0 nor 1, so the forAll check below passes only if the dialog really wrote the
    // variable.
    uint8_t action = 99, forAll = 99;
    CInfoDlg dlg(action, text, forAll);
    dlg.show();
    SaveGrab(&dlg, "read-error");
    // A QCheckBox reacts to clicks on its box and label only, so the click aims near the top left
    // corner instead of the widget's centre, which may lie beyond the text.
    QTest::mouseClick(Child<QCheckBox>(&dlg, 1322), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseClick(Child<QPushButton>(&dlg, 1), Qt::LeftButton);
    EXPECT_EQ(action, READERR_CONTINUE_ALL);
    EXPECT_EQ(forAll, 1);
    CInfoDlg ignore(action, text, forAll);
    ignore.show();
    QTest::mouseClick(Child<QPushButton>(&ignore, 1059), Qt::LeftButton);
    EXPECT_EQ(action, READERR_IGNORE);
    // forAll was 1 when this dialog was built and becomes 0, so the answer comes from the box as
    // shown and not from the old value.
    EXPECT_EQ(forAll, 0);
    CInfoDlg esc(action, text, forAll);
    esc.show();
    QTest::mouseClick(Child<QCheckBox>(&esc, 1322), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::keyClick(&esc, Qt::Key_Escape);
    // With the box ticked, Continue turns into its own for-all code, but Esc keeps the plain
    // cancel code and reports the tick through forAll alone.
    EXPECT_EQ(action, READERR_CANCEL);
    EXPECT_EQ(forAll, 1);
}

TEST(SaveQuestionSink, WorkerQuestionsAreAnsweredOnTheGuiThread) {
    TempDir tmp;
    Touch(tmp.path() / "clash.txt");
    Touch(tmp.path() / "Copy1_clash.txt");
    SaveQuestionSink sink(nullptr);
    // The destination kind and the folder are set before the worker starts, since its first
    // question already needs them for the proposed name.
    sink.m_nDestKind = SAVE_DEST_LOCAL;
    const std::string folder = tmp.path().string() + "/";
    sink.m_currentFolder = [folder] { return folder; };

    // -1 stands for not answered yet. The values are atomic because the worker writes them while
    // this thread polls them.
    std::atomic<int> fileAnswer{-1}, abortAnswer{-1}, boxAnswer{-1};
    std::atomic<bool> done{false};
    // Answers the message box that the worker may raise while this thread
    // still waits for the second question's answer.
    MessageRecorder boxes(IDOK);
    auto proposal = std::make_shared<QString>();
    WhenShown(QStringLiteral("197"), [proposal](QWidget* w) {
        *proposal = Child<QLineEdit>(w, 1133)->text();
        QTest::mouseClick(Child<QPushButton>(w, FILE_EXIST_SKIP_ALL), Qt::LeftButton);
    });
    // Every answer is set up before the worker starts: the worker may raise
    // its next question while this thread is still inside an earlier wait.
    auto text = std::make_shared<QString>();
    WhenShown(QStringLiteral("1059"), [text](QWidget* w) {
        *text = Child<QLabel>(w, 1060)->text();
        QTest::mouseClick(Child<QPushButton>(w, ABORT_BUTTON_SAVE_FILE), Qt::LeftButton);
    });
    std::thread worker([&] {
        // Ask blocks the worker until the GUI thread has an answer. The style selects the dialog,
        // and the file name reaches it only inside the question text, from which the proposal
        // below must be built.
        fileAnswer = sink.Ask(FileExistsQuestionText("clash.txt", 1, 2), 224, SAVE_STYLE_FILE_EXISTS);
        abortAnswer = sink.Ask("half.bin" + LoadString(IDS_NOT_SAVED_COMPLETELY), 224, SAVE_STYLE_ABORT);
        // This style brings up an ordinary message box, which the recorder answers.
        boxAnswer = sink.Ask("Unable to connect to FTP server.", 223, 401);
        // Set last, so whoever sees it true can rely on all three answers being stored.
        done = true;
    });
    // Polling instead of joining is essential: the questions are shown on this thread, so a join
    // here would leave both threads waiting for each other.
    ASSERT_TRUE(WaitFor([&] { return fileAnswer.load() != -1; }));
    EXPECT_EQ(fileAnswer.load(), FILE_EXIST_SKIP_ALL);
    // Copy1_clash.txt exists in the folder, so the first free number is 2.
    EXPECT_EQ(proposal->toStdString(), "Copy2_clash.txt");  // probed in the worker's folder
    ASSERT_TRUE(WaitFor([&] { return abortAnswer.load() != -1; }));
    EXPECT_EQ(abortAnswer.load(), ABORT_BUTTON_SAVE_FILE);
    EXPECT_EQ(text->toStdString(), "half.bin" + LoadString(IDS_NOT_SAVED_COMPLETELY));
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    EXPECT_EQ(boxes.texts, QStringList{QStringLiteral("Unable to connect to FTP server.")});
    worker.join();
    EXPECT_EQ(boxAnswer.load(), IDOK);
}

TEST(SaveQuestionSink, RenameHandsBackTheTypedNameAndCancelReleasesAWaitingWorker) {
    SaveQuestionSink sink(nullptr);
    std::string typed;
    std::atomic<int> answer{-1};
    WhenShown(QStringLiteral("197"), [](QWidget* w) {
        auto* edit = Child<QLineEdit>(w, 1133);
        // The proposal comes from the caller this time, and the dialog shows it unchanged.
        EXPECT_EQ(edit->text(), QStringLiteral("Copy7_x.dat"));
        edit->selectAll();
        QTest::keyClicks(edit, QStringLiteral("mine.dat"));
        QTest::mouseClick(Child<QPushButton>(w, FILE_EXIST_RENAME), Qt::LeftButton);
    });
    // typed is a plain string written during the worker's call, so it is read only after the join.
    std::thread worker([&] { answer = sink.AskFileExists("x.dat", 5, 6, "Copy7_x.dat", typed); });
    ASSERT_TRUE(WaitFor([&] { return answer.load() != -1; }));
    worker.join();
    EXPECT_EQ(answer.load(), FILE_EXIST_RENAME);
    EXPECT_EQ(typed, "mine.dat");
    EXPECT_EQ(sink.LastRenameName(), "mine.dat");

    // A closing dialog cancels: a worker waiting for an answer gets Esc.
    std::atomic<int> late{-1};
    std::thread waiting([&] { late = sink.Ask("question", 224, 403); });
    // Gives the worker time to enter Ask. This thread handles no events meanwhile, so the question
    // stays queued and unseen.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sink.Cancel();
    // A direct join works here because Cancel itself releases the worker, with no event processing
    // needed.
    waiting.join();
    EXPECT_EQ(late.load(), IDCANCEL);
    MessageRecorder boxes(IDYES);
    QCoreApplication::processEvents();  // the queued question is dropped, not shown
    EXPECT_TRUE(boxes.texts.isEmpty());
}
