// The PST analysis dialog driven as a user would: generated PSTs of both
// kinds analysed to IDOK, a file that is not a PST and one that cannot be
// opened ended with IDCANCEL and their message, Stop answered No (the scan
// waits while the question is open, then goes on) and Yes (empty index,
// abort row, IDCANCEL), Stop refused in the critical phase, Escape, Enter
// and Cancel ignored while the scan runs, and a grab while scanning. The
// scan is held at its first poll by a gate the test opens.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileBytes.h"
#include "PstGen.h"
#include "ScreensTestEnv.h"
#include "TestPaths.h"
#include "gui/pst/PstAnalyzeDialog.h"
#include "gui/ui/GradientDialog.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/XBitmapButton.h"
#include "pst/PstKindDetect.h"
#include "pst/PstRecoveryState.h"

namespace morvane {
namespace {

using test::MessageRecorder;
using test::RunUntil;
using test::SaveGrab;

std::string AnalyzeDlgNow() { return "Wednesday, June 05, 2024 09:30:00"; }

// Holds the scan at a poll (the first after skip) until the test opens it
// (bounded, so a failing test does not hang).
struct AnalyzeDlgGate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool arrived = false;
    int skip = 0;  // polls let through before the gate holds
    void Wait() {
        std::unique_lock<std::mutex> lock(m);
        if (skip > 0) {
            --skip;
            return;
        }
        arrived = true;
        cv.wait_for(lock, std::chrono::minutes(2), [this] { return open; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        cv.notify_all();
    }
    bool Arrived() {
        std::lock_guard<std::mutex> lock(m);
        return arrived;
    }
};

std::filesystem::path AnalyzeDlgGenerate(const test::TempDir& dir, test::PstGenFormat format,
                                         test::PstGenReport* report = nullptr) {
    test::PstGenSpec spec;
    spec.format = format;
    spec.maxLeafEntries = 3;
    test::PstGenFolder inbox;
    inbox.name = "Inbox";
    for (int i = 0; i < 8; ++i) {
        test::PstGenMessage m;
        m.subject = "Dialog mail " + std::to_string(i);
        m.body = "Body " + std::to_string(i);
        m.deleted = i == 5;
        inbox.messages.push_back(m);
    }
    spec.folders.push_back(inbox);
    const auto path = dir.path() / (format == test::PstGenFormat::Ansi ? "ansi.pst" : "unicode.pst");
    std::string error;
    EXPECT_TRUE(test::Write(path, spec, error, report)) << error;
    return path;
}

// Opens the dialog (modal, not blocking) and waits until it ended.
int AnalyzeDlgRun(CAnalyzePST& dlg) {
    dlg.open();
    EXPECT_TRUE(RunUntil([&] { return !dlg.isVisible(); }));
    return dlg.result();
}

template <class T>
T* AnalyzeDlgControl(QWidget& dlg, int id) {
    return dlg.findChild<T*>(QString::number(id));
}

void AnalyzeDlgPress(QWidget& w, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&w, &press);
    QApplication::processEvents();
}

TEST(PstAnalyzeDialog, GeneratedFilesOfBothKindsAreScannedToIdok) {
    struct Case {
        test::PstGenFormat format;
        int kind;
    };
    test::TempDir dir;
    for (const Case c : {Case{test::PstGenFormat::Unicode, pst::PST_KIND_UNICODE},
                         Case{test::PstGenFormat::Ansi, pst::PST_KIND_ANSI}}) {
        SCOPED_TRACE(c.kind);
        pst::PstRecoveryState state;
        state.m_fnLocalNow = &AnalyzeDlgNow;
        state.m_strPstSource = AnalyzeDlgGenerate(dir, c.format).string();
        state.m_nPstLogRows = 9;  // from an earlier run: the analysis starts the count again
        MessageRecorder boxes;
        CAnalyzePST dlg(state);
        EXPECT_EQ(AnalyzeDlgRun(dlg), IDOK);
        EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join("|").toStdString();
        EXPECT_EQ(state.m_nPstKind, c.kind);
        const pst::PstIndex& used = c.kind == pst::PST_KIND_ANSI ? state.m_indexAnsi : state.m_indexUnicode;
        const pst::PstIndex& other = c.kind == pst::PST_KIND_ANSI ? state.m_indexUnicode : state.m_indexAnsi;
        EXPECT_GT(used.found.size(), 10u);
        EXPECT_GT(used.blocks.size(), 10u);
        EXPECT_GT(used.live.size(), 0u);
        EXPECT_TRUE(other.found.empty());
        EXPECT_EQ(state.m_nPstLogRows, 4);
        ASSERT_EQ(state.m_arrPstLog.size(), 4u);
        EXPECT_EQ(state.m_arrPstLog[1].strValue, state.m_strPstSource);
        EXPECT_EQ(state.m_strPstScanPath, state.m_strPstSource);
        EXPECT_EQ(state.m_strPstScanStart, AnalyzeDlgNow());
        EXPECT_EQ(state.m_bPstListPending, 1);
        EXPECT_EQ(state.m_bPstReportEmpty, 1);
        EXPECT_EQ(state.m_nPstSaveKind, pst::PST_SAVE_NEW_PST);
        EXPECT_EQ(state.m_bPstThreadActive.load(), 0);
        EXPECT_EQ(state.m_bPstCriticalScan.load(), 0);
        EXPECT_FALSE(dlg.WorkerAttached());
        EXPECT_FALSE(dlg.NotPst());
        // The detection bar stepped once per leaf page, up to the sixth.
        const QProgressBar* kindBar = AnalyzeDlgControl<QProgressBar>(dlg, 1207);
        EXPECT_EQ(kindBar->maximum(), 6);
        EXPECT_EQ(kindBar->value(), 6);
        EXPECT_EQ(AnalyzeDlgControl<QProgressBar>(dlg, 1213)->value(), 12);
    }
}

TEST(PstAnalyzeDialog, FilesThatAreNoPstEndWithIdcancelAndOneMessage) {
    test::TempDir dir;
    const auto notPst = dir.path() / "notes.txt";
    test::WriteBytes(notPst, std::vector<uint8_t>(0x47F0, 'x'));
    // An offline folder file with 4 KiB pages: its header says so.
    const auto ost = dir.path() / "mailbox.ost";
    std::vector<uint8_t> ostBytes(0x10000, 0);
    const char ostHead[] = "!BDN\0\0\0\0SO\x24";
    std::copy(ostHead, ostHead + 11, ostBytes.begin());
    test::WriteBytes(ost, ostBytes);
    struct Case {
        std::filesystem::path path;
        const char* message;
        size_t logRows;
    };
    const Case cases[] = {
        {notPst, "Not a valid PST file.", 0},  // the reset after the detection empties the log
        {dir.path() / "missing.pst", "Error in opening file. ", 0},
        {ost,
         "This file has 4 KiB pages, as the offline folder files of Outlook 2013 and later have: the program does "
         "not read such files.",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        pst::PstRecoveryState state;
        state.m_fnLocalNow = &AnalyzeDlgNow;
        state.m_strPstSource = c.path.string();
        MessageRecorder boxes;
        CAnalyzePST dlg(state);
        EXPECT_EQ(AnalyzeDlgRun(dlg), IDCANCEL);
        EXPECT_EQ(boxes.texts, QStringList{QString::fromUtf8(c.message)});
        EXPECT_TRUE(dlg.NotPst());
        EXPECT_FALSE(dlg.WorkerAttached());
        EXPECT_EQ(state.m_nPstKind, 0);
        EXPECT_EQ(state.m_bPstListPending, 0);
        EXPECT_EQ(state.m_bPstReportEmpty, 0);
        EXPECT_EQ(state.m_arrPstLog.size(), c.logRows);
        EXPECT_TRUE(state.m_indexUnicode.found.empty());
        EXPECT_TRUE(state.m_indexAnsi.found.empty());
        EXPECT_EQ(AnalyzeDlgControl<QLabel>(dlg, 1428)->text(), QString());
        EXPECT_EQ(AnalyzeDlgControl<QLabel>(dlg, 1398)->text(), QString());
    }
}

// The answer of the Stop question: opens the gate, waits until the scan
// pauses at its next poll, and answers with g_stopAnswer.
AnalyzeDlgGate* g_stopGate = nullptr;
CAnalyzePST* g_stopDialog = nullptr;
int g_stopAnswer = IDNO;
bool g_stopSawPause = false;
QStringList g_stopTexts;

int AnalyzeDlgAnswerStop(CMessageBox& box) {
    g_stopTexts << box.Text();
    if (box.Style() == MSGBOX_YESNO && g_stopGate && g_stopDialog) {
        g_stopGate->Open();
        for (int i = 0; i < 2000 && !g_stopDialog->ScanPaused(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        g_stopSawPause = g_stopDialog->ScanPaused();
        return g_stopAnswer;
    }
    return IDOK;
}

struct AnalyzeDlgStopAnswers {
    AnalyzeDlgStopAnswers(AnalyzeDlgGate& gate, CAnalyzePST& dlg, int answer) {
        g_stopGate = &gate;
        g_stopDialog = &dlg;
        g_stopAnswer = answer;
        g_stopSawPause = false;
        g_stopTexts.clear();
        CMessageBox::SetAutoAnswer(&AnalyzeDlgAnswerStop);
    }
    ~AnalyzeDlgStopAnswers() {
        CMessageBox::SetAutoAnswer(nullptr);
        g_stopGate = nullptr;
        g_stopDialog = nullptr;
    }
};

// Starts the dialog and waits until the scan is held at the gate.
void AnalyzeDlgStartHeld(CAnalyzePST& dlg, AnalyzeDlgGate& gate) {
    dlg.SetScanPollHook([&gate] { gate.Wait(); });
    dlg.open();
    ASSERT_TRUE(RunUntil([&] { return gate.Arrived() && dlg.WorkerAttached(); }));
}

TEST(PstAnalyzeDialog, StopAnsweredNoPausesTheScanWhichThenGoesOn) {
    test::TempDir dir;
    pst::PstRecoveryState state;
    state.m_fnLocalNow = &AnalyzeDlgNow;
    state.m_strPstSource = AnalyzeDlgGenerate(dir, test::PstGenFormat::Unicode).string();
    AnalyzeDlgGate gate;
    CAnalyzePST dlg(state);
    AnalyzeDlgStopAnswers answers(gate, dlg, IDNO);
    AnalyzeDlgStartHeld(dlg, gate);
    EXPECT_EQ(state.m_bPstThreadActive.load(), 1);
    AnalyzeDlgControl<CXBitmapButton>(dlg, 1429)->click();
    EXPECT_EQ(g_stopTexts, QStringList{QStringLiteral("Do you want to stop current process?")});
    EXPECT_TRUE(g_stopSawPause);  // the scan waited while the question was open
    ASSERT_TRUE(RunUntil([&] { return !dlg.isVisible(); }));
    EXPECT_EQ(dlg.result(), IDOK);
    EXPECT_EQ(state.m_bPstScanCancel.load(), 0);
    EXPECT_GT(state.m_indexUnicode.found.size(), 10u);
    EXPECT_EQ(state.m_arrPstLog.size(), 4u);
}

TEST(PstAnalyzeDialog, StopAnsweredYesEndsWithAnEmptyIndexAndTheAbortRow) {
    test::TempDir dir;
    pst::PstRecoveryState state;
    state.m_fnLocalNow = &AnalyzeDlgNow;
    state.m_strPstSource = AnalyzeDlgGenerate(dir, test::PstGenFormat::Ansi).string();
    AnalyzeDlgGate gate;
    CAnalyzePST dlg(state);
    AnalyzeDlgStopAnswers answers(gate, dlg, IDYES);
    AnalyzeDlgStartHeld(dlg, gate);
    AnalyzeDlgControl<CXBitmapButton>(dlg, 1429)->click();
    EXPECT_TRUE(g_stopSawPause);
    // The dialog ends from Stop itself, with the scan already over.
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), IDCANCEL);
    EXPECT_FALSE(dlg.WorkerAttached());
    EXPECT_EQ(state.m_bPstScanCancel.load(), 1);
    EXPECT_EQ(state.m_bPstThreadActive.load(), 0);
    EXPECT_EQ(state.m_nPstKind, pst::PST_KIND_ANSI);
    EXPECT_TRUE(state.m_indexAnsi.found.empty());
    EXPECT_TRUE(state.m_indexAnsi.blocks.empty());
    ASSERT_EQ(state.m_arrPstLog.size(), 5u);
    EXPECT_EQ(state.m_arrPstLog[4].strLabel, "Process aborted by user.");
    EXPECT_EQ(state.m_arrPstLog[4].strValue, AnalyzeDlgNow());
    EXPECT_EQ(state.m_nPstLogRows, 5);
    // A later end of the worker changes nothing.
    QApplication::processEvents();
    EXPECT_EQ(dlg.result(), IDCANCEL);
}

TEST(PstAnalyzeDialog, EscapeEnterAndCancelDoNothingWhileScanningAndTheCriticalPhaseRefusesStop) {
    test::TempDir dir;
    pst::PstRecoveryState state;
    state.m_fnLocalNow = &AnalyzeDlgNow;
    state.m_strPstSource = AnalyzeDlgGenerate(dir, test::PstGenFormat::Unicode).string();
    AnalyzeDlgGate gate;
    gate.skip = 3;  // the bars' first positions and the check before the status text
    CAnalyzePST dlg(state);
    AnalyzeDlgStartHeld(dlg, gate);

    // The scanning state: the scan's controls shown, the detection bar hidden.
    for (const int id : {1428, 1403, 1398, 1213, 1429})
        EXPECT_TRUE(AnalyzeDlgControl<QWidget>(dlg, id)->isVisible()) << id;
    EXPECT_FALSE(AnalyzeDlgControl<QWidget>(dlg, 1207)->isVisible());
    EXPECT_EQ(AnalyzeDlgControl<QLabel>(dlg, 1398)->text(), QStringLiteral("Overall Scanning Progress"));
    EXPECT_EQ(AnalyzeDlgControl<QLabel>(dlg, 1432)->text(),
              QStringLiteral("Please wait while software analyses the selected file ..."));
    EXPECT_TRUE(RunUntil([&] { return !AnalyzeDlgControl<QLabel>(dlg, 1428)->text().isEmpty(); }));
    EXPECT_EQ(AnalyzeDlgControl<QLabel>(dlg, 1428)->text(),
              QStringLiteral("Scanning File (It may take some time to scan a file)"));
    SaveGrab(&dlg, "pst-analyze-scanning");

    MessageRecorder boxes(IDYES);
    for (const int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) AnalyzeDlgPress(dlg, key);
    dlg.reject();
    EXPECT_TRUE(dlg.isVisible());

    // While the scan reads the header and the live tree, Stop only says so.
    state.m_bPstCriticalScan = 1;
    AnalyzeDlgControl<CXBitmapButton>(dlg, 1429)->click();
    EXPECT_EQ(boxes.texts,
              QStringList{QStringLiteral("Can't exit while searching critical information.\nPlease wait...")});
    EXPECT_EQ(state.m_bPstScanCancel.load(), 0);
    EXPECT_TRUE(dlg.isVisible());
    state.m_bPstCriticalScan = 0;

    gate.Open();
    ASSERT_TRUE(RunUntil([&] { return !dlg.isVisible(); }));
    EXPECT_EQ(dlg.result(), IDOK);
    EXPECT_EQ(boxes.texts.size(), 1);
    EXPECT_GT(state.m_indexUnicode.found.size(), 10u);
}

TEST(PstAnalyzeDialog, DestroyedWhileScanningWaitsForTheWorker) {
    test::TempDir dir;
    pst::PstRecoveryState state;
    state.m_fnLocalNow = &AnalyzeDlgNow;
    state.m_strPstSource = AnalyzeDlgGenerate(dir, test::PstGenFormat::Unicode).string();
    AnalyzeDlgGate gate;
    auto dlg = std::make_unique<CAnalyzePST>(state);
    AnalyzeDlgStartHeld(*dlg, gate);
    std::atomic<bool> released{false};
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released = true;
        gate.Open();
    });
    dlg.reset();  // returns only once the held scan has ended
    EXPECT_TRUE(released.load());
    EXPECT_EQ(state.m_bPstCriticalScan.load(), 0);
    opener.join();
    QApplication::processEvents();  // nothing is left for the dialog that is gone
}

// Leaf pages of a real file, but the header's NBT root zeroed: the scan
// still finds the file's items (whose state cannot be known), and the log
// says that the file's own index could not be read.
TEST(PstAnalyzeDialog, AZeroedTreeRootStillFindsTheItemsAndSaysSoInTheLog) {
    test::TempDir dir;
    const auto path = AnalyzeDlgGenerate(dir, test::PstGenFormat::Unicode);
    std::vector<uint8_t> bytes = test::ReadBytes(path);
    ASSERT_GT(bytes.size(), 232u);
    for (size_t i = 224; i < 232; ++i) bytes[i] = 0;
    test::WriteBytes(path, bytes);
    pst::PstRecoveryState state;
    state.m_fnLocalNow = &AnalyzeDlgNow;
    state.m_strPstSource = path.string();
    MessageRecorder boxes;
    CAnalyzePST dlg(state);
    EXPECT_EQ(AnalyzeDlgRun(dlg), IDOK);
    EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join("|").toStdString();
    EXPECT_EQ(state.m_nPstKind, pst::PST_KIND_UNICODE);
    EXPECT_GT(state.m_indexUnicode.found.size(), 10u);
    EXPECT_EQ(state.m_indexUnicode.LiveCoverage(), pst::PstLiveCoverage::None);
    EXPECT_EQ(state.m_bPstReportEmpty, 1);
    ASSERT_EQ(state.m_arrPstLog.size(), 5u);
    EXPECT_EQ(state.m_nPstLogRows, 5);
    EXPECT_EQ(state.m_arrPstLog[4].strLabel,
              "The file's own index of its items could not be read: which items were deleted cannot be told, so "
              "every item found is listed.");
    EXPECT_EQ(state.m_arrPstLog[4].strValue, "the file header names no root page");
}

// A file whose own index passes its checks but names what it cannot give:
// a mail's data block garbled, and a mail's entry out of its leaf page
// while its folder's contents table still lists it. The log says which
// item could not be read (its block and why) and which page lacks items.
TEST(PstAnalyzeDialog, WhatTheIndexNamesButCannotGiveIsInTheLog) {
    test::TempDir dir;
    test::PstGenReport report;
    const auto path = AnalyzeDlgGenerate(dir, test::PstGenFormat::Unicode, &report);
    ASSERT_EQ(report.messageNids.size(), 8u);
    const uint32_t garbled = report.messageNids[2];
    const auto node = std::find_if(report.nodes.begin(), report.nodes.end(),
                                   [&](const test::PstGenNodeInfo& n) { return n.nid == garbled; });
    ASSERT_NE(node, report.nodes.end());
    std::vector<uint8_t> bytes = test::ReadBytes(path);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(node->dataOffset), node->dataSize, uint8_t{0x5A});
    test::WriteBytes(path, bytes);
    std::string error;
    ASSERT_TRUE(test::DropNodeEntry(path, test::PstGenFormat::Unicode, report, report.messageNids[6], error)) << error;

    pst::PstRecoveryState state;
    state.m_fnLocalNow = &AnalyzeDlgNow;
    state.m_strPstSource = path.string();
    MessageRecorder boxes;
    CAnalyzePST dlg(state);
    EXPECT_EQ(AnalyzeDlgRun(dlg), IDOK);
    ASSERT_EQ(state.m_arrPstLog.size(), 6u);
    EXPECT_EQ(state.m_nPstLogRows, 6);
    EXPECT_EQ(state.m_arrPstLog[4].strLabel,
              "Part of the file's own index of its items could not be read: the items found in that part are "
              "listed, whether deleted or not.");
    EXPECT_NE(state.m_arrPstLog[4].strValue.find("): it lacks items that its folders' contents tables list"),
              std::string::npos)
        << state.m_arrPstLog[4].strValue;
    EXPECT_EQ(state.m_arrPstLog[5].strLabel,
              "An item the file's own index names could not be read: it is listed without its contents, as of "
              "unknown state.");
    char where[96];
    std::snprintf(where, sizeof where, "item 0x%X: block 0x%llX at 0x%llX: its checksum does not match", garbled,
                  static_cast<unsigned long long>(node->dataBid), static_cast<unsigned long long>(node->dataOffset));
    EXPECT_EQ(state.m_arrPstLog[5].strValue, where);
}

}  // namespace
}  // namespace morvane
