// The console's progress dialogs on a real X server with no window manager
// (Xvfb): while a scan runs and while the scan information is saved, the
// progress dialog lies over the console's preview column and leaves the
// console's title bar (its text and its minimize, maximize and close
// buttons) as the console paints it. The offscreen platform has no
// stacking of windows to show this: the test reads Xvfb's framebuffer.
//
// A second run of this program on the xcb platform shows the windows
// (ConsoleX11Helper.DISABLED_ShowProgressDialogs) and hands over grabs and
// places through a shared folder, one phase at a time.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QSignalSpy>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "TestEngine.h"
#include "TestPaths.h"
#include "X11Session.h"
#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "device/DriveRecords.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/console/ScanProcess.h"
#include "gui/save/SaveProcessDlg.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/MessageBox.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace uitest;

constexpr int kScreenW = 1280;
constexpr int kScreenH = 900;
constexpr QPoint kConsolePos(20, 20);
constexpr const char* kDirVar = "MORVANE_X11_CONSOLE_DIR";
constexpr const char* kHelperTest = "ConsoleX11Helper.DISABLED_ShowProgressDialogs";

int AnswerOk(CMessageBox&) { return IDOK; }

// Polls for a file the other run writes, letting events run meanwhile.
bool WaitFile(const fs::path& file, int ms = 60000) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (fs::exists(file)) return true;
        Pump(20);
    }
    return false;
}

std::string RectText(const QRect& r) {
    return std::to_string(r.x()) + ' ' + std::to_string(r.y()) + ' ' + std::to_string(r.width()) + ' ' +
           std::to_string(r.height());
}

// One phase's picture of the windows: the console and the dialog as they
// paint themselves, and where they and the console's title bar lie.
void HandOver(const fs::path& out, const std::string& phase, CRecoveryConsole& console, QWidget& dialog) {
    ASSERT_TRUE(WaitExposed({&console, &dialog}, 10000)) << phase;
    QCursor::setPos(kScreenW - 1, kScreenH - 1);  // the pointer away from what is compared
    Pump(300);
    ASSERT_TRUE(console.grab().save(QString::fromStdString((out / (phase + "-console.png")).string())));
    ASSERT_TRUE(dialog.grab().save(QString::fromStdString((out / (phase + "-dialog.png")).string())));
    const QRect title(console.m_title->mapToGlobal(QPoint(0, 0)), console.m_title->size());
    const QRect consoleRect(console.mapToGlobal(QPoint(0, 0)), console.size());
    const QRect dialogRect(dialog.mapToGlobal(QPoint(0, 0)), dialog.size());
    WriteFileAtOnce(out / (phase + "-ready"), "console " + RectText(consoleRect) + "\ntitle " + RectText(title) +
                                                  "\ndialog " + RectText(dialogRect) + "\n");
}

}  // namespace

// Shows a console whose scan waits halfway, then the saving of its scan
// information; run only by ConsoleX11.ProgressDialogsLeaveTheTitleBarWhole.
TEST(ConsoleX11Helper, DISABLED_ShowProgressDialogs) {
    const fs::path out = HelperFolder(kDirVar);
    if (out.empty()) GTEST_SKIP() << "started by ConsoleX11.ProgressDialogsLeaveTheTitleBarWhole on its own X server";
    const fs::path image = test::FixtureImage("fat16.img");
    ASSERT_FALSE(image.empty()) << test::FixtureMissingReason("fat16.img");
    ::setenv("MORVANE_ATTACH_IMAGES", image.c_str(), 1);
    AppState app;
    RefreshDriveList(app);
    for (DriveNode* n = app.source.m_pDriveList; n && !app.source.m_pCurrentDrive; n = n->next)
        if (const VolumeDetail* v = n->Volume(); v && v->fsName.rfind("FAT", 0) == 0) {
            app.source.m_pCurrentDrive = n;
            app.source.m_llRangeEnd = v->sectorCount;
        }
    ASSERT_NE(app.source.m_pCurrentDrive, nullptr) << "the FAT image has a volume";
    app.scan.m_nScanMode = SCAN_QUICK;
    test::TestEngine::folders = 20;
    test::TestEngine::files = 200;
    test::TestEngine::pauseAt = 50;  // the scan waits here while the screen is read
    test::TestEngine::Register();
    CMessageBox::SetAutoAnswer(&AnswerOk);

    CRecoveryConsole console(app);
    console.move(kConsolePos);
    QSignalSpy finished(&console, &CRecoveryConsole::scanFinished);
    console.show();
    for (int waited = 0; waited < 30000 && !(test::TestEngine::waiting && console.m_pScanProcess); waited += 20)
        Pump(20);
    ASSERT_TRUE(test::TestEngine::waiting.load()) << "the scan reached its pause";
    HandOver(out, "scan", console, *console.m_pScanProcess);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(WaitFile(out / "scan-seen"));
    test::TestEngine::release = true;
    ASSERT_TRUE(finished.count() > 0 || finished.wait(60000));

    // Saving the scan information: the worker waits until the screen is read.
    std::atomic<bool> goOn{false};
    CSaveProcess saving(app, &console, 0);
    saving.SetScanInfoWorker([&goOn](AppState&, IScanProgress&) {
        while (!goOn) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    QTimer::singleShot(0, &saving, [&] {
        HandOver(out, "save", console, saving);
        WaitFile(out / "save-seen");
        goOn = true;
    });
    saving.DoModal();
    goOn = true;
    CMessageBox::SetAutoAnswer(nullptr);
    UnregisterAllEngines();
    FreeDriveList(app);
}

TEST(ConsoleX11, ProgressDialogsLeaveTheTitleBarWhole) {
    const std::string xvfb = FindOnPath("Xvfb");
    if (xvfb.empty()) {
        if (test::UnderCi()) FAIL() << "Xvfb is expected under CI";
        GTEST_SKIP() << "Xvfb is not installed (package xvfb): no X server to draw on";
    }
    if (test::FixtureImage("fat16.img").empty()) GTEST_SKIP() << test::FixtureMissingReason("fat16.img");
    test::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    Xvfb server(xvfb, tmp.path(), kScreenW, kScreenH);
    ASSERT_TRUE(server.Running()) << server.Error();
    Helper helper(server.Display(), tmp.path(), kHelperTest, kDirVar);

    for (const std::string phase : {"scan", "save"}) {
        SCOPED_TRACE(phase);
        std::string why;
        ASSERT_TRUE(helper.WaitReady(tmp.path() / (phase + "-ready"), why, 90000)) << why;
        QRect consoleRect, title, dialogRect;
        {
            std::ifstream in(tmp.path() / (phase + "-ready"));
            std::string word;
            int x = 0, y = 0, w = 0, h = 0;
            while (in >> word >> x >> y >> w >> h)
                (word == "console" ? consoleRect : word == "title" ? title : dialogRect) = QRect(x, y, w, h);
        }
        const auto load = [&](const std::string& name) {
            return QImage(QString::fromStdString((tmp.path() / (phase + "-" + name + ".png")).string()));
        };
        const QImage consoleGrab = load("console");
        const QImage dialogGrab = load("dialog");
        ASSERT_FALSE(consoleGrab.isNull());
        ASSERT_FALSE(dialogGrab.isNull());
        // The console's title bar in the console's own picture.
        const QRect titleInConsole = title.translated(-consoleRect.topLeft());

        // The server draws when it gets to it: look again until it has.
        QImage screen;
        ScreenDiff titleDiff, dialogDiff;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            const XwdResult r = server.Screen();
            ASSERT_TRUE(r.error.empty()) << r.error;
            screen = r.image;
            titleDiff = CompareWithScreen(screen, consoleGrab, consoleRect.topLeft(), titleInConsole);
            dialogDiff = CompareWithScreen(screen, dialogGrab, dialogRect.topLeft());
            if (titleDiff.wrong == 0 && dialogDiff.wrong == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < until);
        const fs::path grab = test::GrabDir() / ("console_x11_" + phase + ".png");
        screen.save(QString::fromStdString(grab.string()));

        EXPECT_GT(titleDiff.checked, 20000);
        EXPECT_EQ(titleDiff.wrong, 0) << "the console's title bar is covered: " << titleDiff.Text()
                                      << " (screen: " << grab << ")";
        // The dialog is shown whole, over the console and below its title bar.
        EXPECT_EQ(dialogDiff.checked, dialogGrab.width() * dialogGrab.height());
        EXPECT_EQ(dialogDiff.wrong, 0) << "the dialog: " << dialogDiff.Text();
        EXPECT_TRUE(consoleRect.contains(dialogRect)) << phase;
        EXPECT_GT(dialogRect.top(), title.bottom()) << phase;
        WriteFileAtOnce(tmp.path() / (phase + "-seen"), "seen\n");
    }
}

}  // namespace morvane
