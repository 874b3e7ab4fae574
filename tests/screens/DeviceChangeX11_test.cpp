// The Drive Recovery page on a real X server with no window manager (Xvfb)
// while the drives are refreshed after a device change: the "Refreshing
// drives" window lies over the volume list, and a click made through the
// server (XTest, as a user's mouse) on a row under it reaches the list, not
// that window; the rows stay in place meanwhile, so the click chooses the
// row under the pointer. The disk attached is blank when first listed and
// given a FAT16 volume after: its volume is listed as FAT once the disk has
// settled, with no other device change reported. The offscreen platform has
// no stacking of windows and no server that routes a click to one of them.
//
// A second run of this program on the xcb platform shows the start screen
// (DISABLED_DeviceChangeX11Helper.ClickWhileTheDrivesRefresh, a suite ctest
// does not list), makes the click and writes what it saw to a shared
// folder; the test reads it and keeps its pictures of the screen.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCursor>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "ChangingDevices.h"
#include "ProgramScreens.h"
#include "ScreensTestEnv.h"
#include "StartPageKit.h"
#include "TestPaths.h"
#include "X11Input.h"
#include "X11Session.h"
#include "app/AppState.h"
#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "gui/start/DriveLoad.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"

// A namespace of its own: the folder's test files share unity batches.
namespace morvane::x11refresh {
namespace {

namespace fs = std::filesystem;
using test::RowWithText;
using test::TheApp;

constexpr int kScreenW = 1280;
constexpr int kScreenH = 900;
constexpr const char* kDirVar = "MORVANE_X11_SCREENS_DIR";
constexpr const char* kHelperTest = "DISABLED_DeviceChangeX11Helper.ClickWhileTheDrivesRefresh";
// Small FAT volumes listed after the sample's, so that the volume list has
// rows under the middle of the window, where the splash shows.
constexpr int kExtraImages = 4;

using Facts = std::map<std::string, std::string>;

void WriteFacts(const fs::path& file, const Facts& facts) {
    std::string text;
    for (const auto& [key, value] : facts) text += key + '=' + value + '\n';
    uitest::WriteFileAtOnce(file, text);
}

Facts ReadFacts(const fs::path& file) {
    Facts facts;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (const size_t eq = line.find('='); eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
    return facts;
}

// The "Refreshing drives" window while it is up on the server.
CDriveLoad* SplashShown() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* splash = qobject_cast<CDriveLoad*>(w))
            if (splash->isVisible() && splash->windowHandle() && splash->windowHandle()->isExposed()) return splash;
    return nullptr;
}

// Watches for the splash from the event loop (the refresh runs its own
// loop while the splash is up) and runs `onSplash` once it shows.
class SplashWatch {
public:
    SplashWatch() {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            CDriveLoad* splash = SplashShown();
            if (!splash || !onSplash) return;
            auto act = std::move(onSplash);
            onSplash = nullptr;
            act(*splash);
        });
        m_timer.start();
    }
    std::function<void(CDriveLoad&)> onSplash;

private:
    QTimer m_timer;
};

// The X window each button press the program receives was sent to, as the
// server sent it (core or X Input 2 events), and whether the splash was up.
class PressWatch : public QAbstractNativeEventFilter {
public:
    explicit PressWatch(int xiOpcode) : m_xiOpcode(xiOpcode) { qApp->installNativeEventFilter(this); }
    ~PressWatch() override { qApp->removeNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* ev = static_cast<const xcb_generic_event_t*>(message);
        const uint8_t kind = ev->response_type & 0x7F;
        uint32_t window = 0;
        bool press = false;
        if (kind == XCB_BUTTON_PRESS || kind == XCB_BUTTON_RELEASE) {
            window = reinterpret_cast<const xcb_button_press_event_t*>(ev)->event;
            press = kind == XCB_BUTTON_PRESS;
        } else if (kind == XCB_GE_GENERIC && m_xiOpcode != 0) {
            // An X Input 2 event: its extension's opcode, then its type at
            // byte 8 (4: a button press, 5: a release) and the event window
            // at byte 24.
            const auto* bytes = reinterpret_cast<const uint8_t*>(ev);
            uint16_t evtype = 0;
            std::memcpy(&evtype, bytes + 8, 2);
            if (bytes[1] == m_xiOpcode && (evtype == 4 || evtype == 5)) {
                std::memcpy(&window, bytes + 24, 4);
                press = evtype == 4;
            }
        }
        if (window == 0) return false;
        ++(press ? presses : releases);
        if (press) windows.insert(window);
        if (!SplashShown()) ++outsideSplash;
        return false;
    }
    int presses = 0;
    int releases = 0;
    int outsideSplash = 0;       // presses and releases taken with no splash up
    std::set<uint32_t> windows;  // the windows presses went to

private:
    int m_xiOpcode;
};

QString CellAt(const QAbstractItemView* list, int row, int column) {
    return row >= 0 ? list->model()->index(row, column).data().toString() : QString();
}

void SaveScreen(const fs::path& framebuffer, const fs::path& png) {
    const uitest::XwdResult screen = uitest::ReadXwdFile(framebuffer.string());
    if (screen.error.empty()) screen.image.save(QString::fromStdString(png.string()));
}

// Lets events run until done() holds or ms have passed.
template <class F>
bool PumpUntil(F done, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Holds the rebuild of the drive list, as a slow disk does: the worker asks
// the run's disk filter before it opens each disk, and waits there while the
// gate is closed (at most 10 s).
class RebuildGate {
public:
    RebuildGate() : m_inner(CurrentMachineDiskFilter()) {
        SetMachineDiskFilter([this](const DiskEntry& disk) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return !m_closed; });
            lock.unlock();
            return m_inner ? m_inner(disk) : true;
        });
    }
    ~RebuildGate() {
        Open();
        SetMachineDiskFilter(m_inner);
    }
    RebuildGate(const RebuildGate&) = delete;
    RebuildGate& operator=(const RebuildGate&) = delete;
    void Close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = false;
        }
        m_changed.notify_all();
    }

private:
    MachineDiskFilter m_inner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closed = false;
};

}  // namespace

// Shows the Drive Recovery page on the X server named by DISPLAY, attaches a
// disk and clicks a row while the drives are refreshed; run only by
// DeviceChangeX11.AClickThroughTheServerWhileTheDrivesRefresh, which reads
// the facts it writes.
TEST(DISABLED_DeviceChangeX11Helper, ClickWhileTheDrivesRefresh) {
    const fs::path out = uitest::HelperFolder(kDirVar);
    if (out.empty()) GTEST_SKIP() << "started by DeviceChangeX11.AClickThroughTheServerWhileTheDrivesRefresh";
    Facts facts;
    uitest::X11Pointer pointer;
    ASSERT_TRUE(pointer.Usable()) << pointer.Error();

    // The extra volumes, attached as disk images after the sample.
    test::TempDir dir;
    const char* attachedBefore = std::getenv(kAttachImagesEnv);
    std::string attach = attachedBefore ? attachedBefore : "";
    for (int i = 0; i < kExtraImages; ++i) {
        const fs::path image = dir.path() / ("extra-" + std::to_string(i) + ".img");
        ASSERT_EQ(
            test::RunTool("mkfs.fat", "-C -n EXTRA" + std::to_string(i) + " '" + image.string() + "' 1024").status, 0);
        attach += (attach.empty() ? "" : ":") + image.string();
    }
    ::setenv(kAttachImagesEnv, attach.c_str(), 1);

    RegisterProgramScreens();
    AppState& st = TheApp().State();
    test::StartPageScreen screen(&RegisterProgramScreens, false, "Drive Recovery", StartPage::Drive);
    CZOKRADlg* content = screen.content();
    content->RefreshAfterDeviceChange();
    content->m_settleDelay = std::chrono::milliseconds(300);
    st.source.m_pCurrentDrive = nullptr;
    QWidget* page = content->Page(StartPage::Drive);
    auto* list = page->findChild<QAbstractItemView*>(QStringLiteral("1041"));
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(uitest::WaitExposed({&screen.frame, list->window()}, 10000));
    pointer.MoveTo(kScreenW - 1, kScreenH - 1);
    uitest::Pump(200);
    SplashWatch watch;
    RebuildGate gate;

    // A blank disk attached: the refresh lists the disk, with no volume yet.
    test::TestLoopDevice loop(1, 16u << 20);
    if (!loop.Attach()) {
        WriteFacts(out / "result", {{"skipped", "no loop device: " + loop.Why()}});
        GTEST_SKIP() << loop.Why();
    }
    const QString device = QString::fromStdString(loop.Devices()[0]);
    QRect splashRect;
    gate.Close();
    watch.onSplash = [&](CDriveLoad& splash) {
        splashRect = QRect(splash.mapToGlobal(QPoint(0, 0)), splash.size());
        facts["splashPicture"] = std::to_string(splash.PictureId());
        gate.Open();
    };
    content->OnDeviceChange();
    ASSERT_FALSE(splashRect.isEmpty()) << "no Refreshing drives window was seen";
    facts["blankListed"] = RowWithText(list, 0, device) >= 0 ? "1" : "0";

    // The pointer on the row that lies under the middle of the splash.
    QWidget* viewport = list->viewport();
    const QPoint at = splashRect.center();
    const QPoint local = viewport->mapFromGlobal(at);
    ASSERT_TRUE(viewport->rect().contains(local)) << "the splash does not lie over the volume list";
    const QModelIndex under = list->indexAt(local);
    ASSERT_TRUE(under.isValid()) << "no row under the splash";
    const QString target = CellAt(list, under.row(), 0);
    std::vector<QString> rowsBefore;
    for (int r = 0; r < list->model()->rowCount(); ++r) rowsBefore.push_back(CellAt(list, r, 0));
    ASSERT_TRUE(pointer.MoveTo(at.x(), at.y()));
    uitest::Pump(100);
    facts["target"] = target.toStdString();
    facts["targetRow"] = std::to_string(under.row());
    facts["listWindow"] = std::to_string(list->window()->winId());

    // The disk's FAT16 volume is written; the start screen reads the disk
    // again once it has settled, and the user clicks while the splash is up.
    const test::CommandRun formatted = test::FormatFat16(loop.Devices()[0], "NEWDISK");
    ASSERT_EQ(formatted.status, 0) << formatted.output;
    PressWatch presses(pointer.InputExtensionOpcode());
    gate.Close();
    bool clicked = false;
    QImage during;
    watch.onSplash = [&](CDriveLoad& splash) {
        facts["splashWindow"] = std::to_string(splash.winId());
        facts["pointerWindow"] = std::to_string(pointer.TopWindowUnderPointer());
        // The screen with the splash over the list: its picture above the
        // pointer (the server draws the pointer into the screen) is compared
        // with the screen.
        const uitest::XwdResult screenNow = uitest::ReadXwdFile((out / "Xvfb_screen0").string());
        during = screenNow.image;
        if (screenNow.error.empty()) {
            const QImage picture = splash.grab().toImage();
            const QPoint origin = splash.mapToGlobal(QPoint(0, 0));
            const uitest::ScreenDiff diff = uitest::CompareWithScreen(
                during, picture, origin, QRect(0, 0, picture.width(), at.y() - origin.y() - 2));
            facts["splashOnScreen"] = std::to_string(diff.checked) + ' ' + std::to_string(diff.wrong);
        }
        // The click, taken by the program while the splash is up.
        clicked = pointer.Click();
        PumpUntil([&] { return presses.presses > 0 && presses.releases > 0; }, 5000);
        gate.Open();
    };
    const bool settled = PumpUntil([&] { return clicked; }, 5000);
    facts["settled"] = settled ? "1" : "0";
    // Without a refresh of its own the click is made in one the test asks for.
    if (!settled) content->OnDeviceChange();
    ASSERT_TRUE(PumpUntil([&] { return clicked && !SplashShown(); }, 10000)) << "the refresh did not end";
    uitest::Pump(300);

    gate.Open();
    if (!during.isNull()) during.save(QString::fromStdString((out / "during.png").string()));
    facts["presses"] = std::to_string(presses.presses);
    facts["releases"] = std::to_string(presses.releases);
    facts["inputOutsideSplash"] = std::to_string(presses.outsideSplash);
    std::string windows;
    for (uint32_t w : presses.windows) windows += (windows.empty() ? "" : " ") + std::to_string(w);
    facts["pressWindows"] = windows;
    const DriveNode* chosen = st.source.m_pCurrentDrive;
    facts["chosen"] = chosen && chosen->Volume() ? chosen->Volume()->rootPath : "";
    facts["chosenRow"] = CellAt(list, test::ChosenRow(list), 0).toStdString();
    facts["underPointer"] = CellAt(list, list->indexAt(viewport->mapFromGlobal(QCursor::pos())).row(), 0).toStdString();
    facts["panel"] = screen.panel() ? "1" : "0";
    int moved = 0;
    for (size_t r = 0; r < rowsBefore.size(); ++r) moved += CellAt(list, static_cast<int>(r), 0) != rowsBefore[r];
    facts["rowsMoved"] = std::to_string(moved);
    const int newRow = RowWithText(list, 0, device);
    facts["newRow"] = std::to_string(newRow);
    facts["rows"] = std::to_string(list->model()->rowCount());
    facts["newFileSystem"] = CellAt(list, newRow, 3).toStdString();
    SaveScreen(out / "Xvfb_screen0", out / "after.png");

    content->CloseOptionPanel();
    // The program lets go of the disk (the held watcher's poll would), so
    // that the kernel lets it go at once.
    ReleaseIdleDevices(std::chrono::milliseconds(0));
    loop.Detach();
    content->OnDeviceChange();
    ::setenv(kAttachImagesEnv, attachedBefore ? attachedBefore : "", 1);
    content->RefreshAfterDeviceChange();
    // Written last: the test stops this run once it reads the facts, and the
    // loop device must be gone by then.
    WriteFacts(out / "result", facts);
}

TEST(DeviceChangeX11, AClickThroughTheServerWhileTheDrivesRefresh) {
    REQUIRE_TOOL("Xvfb");
    REQUIRE_TOOL("mkfs.fat");
    if (!uitest::X11Pointer::Built())
        SKIP_UNLESS_CI() << "built without the XTest headers (package libxtst-dev): no pointer to click with";
    test::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    uitest::Xvfb server(uitest::FindOnPath("Xvfb"), tmp.path(), kScreenW, kScreenH);
    ASSERT_TRUE(server.Running()) << server.Error();
    uitest::Helper helper(server.Display(), tmp.path(), kHelperTest, kDirVar);
    std::string why;
    ASSERT_TRUE(helper.WaitReady(tmp.path() / "result", why, 90000)) << why;
    Facts f = ReadFacts(tmp.path() / "result");
    if (f.count("skipped")) {
        if (test::UnderCi()) FAIL() << f["skipped"];
        GTEST_SKIP() << f["skipped"];
    }
    // The screen while the splash was up and once the refresh was done.
    for (const char* phase : {"during", "after"}) {
        std::error_code error;
        fs::copy_file(tmp.path() / (std::string(phase) + ".png"),
                      test::GrabDir() / ("screens-x11-click-while-refreshing-" + std::string(phase) + ".png"),
                      fs::copy_options::overwrite_existing, error);
        EXPECT_FALSE(error) << "no picture of the screen " << phase << " the refresh: " << error.message();
    }
    for (const auto& [key, value] : f) std::cout << "  " << key << " = " << value << '\n';

    // The splash is the "Refreshing drives" picture, on the screen over the
    // volume list, and the server has the pointer in the list's window.
    EXPECT_EQ(f["splashPicture"], "272");
    std::istringstream onScreen(f["splashOnScreen"]);
    int checked = 0, wrong = -1;
    onScreen >> checked >> wrong;
    EXPECT_GT(checked, 5000) << "the splash on the screen: " << f["splashOnScreen"];
    EXPECT_EQ(wrong, 0) << "the splash is not on the screen as it paints itself";
    EXPECT_EQ(f["pointerWindow"], f["listWindow"])
        << "the server has the pointer in the Refreshing drives window (" << f["splashWindow"] << "), not the list's";
    // The press went to the list's window, taken while the splash was up.
    EXPECT_NE(f["presses"], "0");
    EXPECT_NE(f["releases"], "0");
    EXPECT_EQ(f["pressWindows"], f["listWindow"]) << "the click went to another window";
    EXPECT_EQ(f["inputOutsideSplash"], "0");
    // It chose the row under the pointer, which stayed there.
    EXPECT_NE(f["chosen"], "") << "the click was swallowed";
    EXPECT_EQ(f["chosen"], f["target"]);
    EXPECT_EQ(f["chosenRow"], f["target"]);
    EXPECT_EQ(f["underPointer"], f["target"]) << "the row under the pointer moved";
    EXPECT_EQ(f["rowsMoved"], "0");
    EXPECT_EQ(f["panel"], "1");
    // The blank disk had no volume; read again once settled, it has a FAT
    // volume, listed after the rows that were there.
    EXPECT_EQ(f["blankListed"], "0");
    EXPECT_EQ(f["settled"], "1") << "the new disk was not read again once settled";
    EXPECT_EQ(f["newFileSystem"].rfind("FAT", 0), 0u) << f["newFileSystem"];
    EXPECT_EQ(std::atoi(f["newRow"].c_str()), std::atoi(f["rows"].c_str()) - 1);
}

}  // namespace morvane::x11refresh
