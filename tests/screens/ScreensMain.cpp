// Main of the screens tests: the application object owns the QApplication,
// so it is made here once for the whole run, after the sample image is
// attached and a private configuration is written.
#include <gtest/gtest.h>

#include <QPixmap>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "ModalWatchdog.h"
#include "OwnDevices.h"
#include "ScreensTestEnv.h"
#include "TestPaths.h"
#include "TestRun.h"
#include "gui/start/AppMain.h"
#include "gui/start/DeviceWatcher.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/MessageBox.h"
#include "platform/Settings.h"

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace morvane::test {
namespace {
CZOKRAApp* g_app = nullptr;
std::filesystem::path g_config;
bool g_sample = false;
MessageRecorder* g_recorder = nullptr;

int AutoAnswer(CMessageBox& box) {
    if (!g_recorder) return 0;
    g_recorder->texts << box.Text();
    g_recorder->details << box.Details();
    return g_recorder->answer;
}
}  // namespace

CZOKRAApp& TheApp() { return *g_app; }
const std::filesystem::path& ConfigRoot() { return g_config; }
bool SampleAttached() { return g_sample; }

MessageRecorder::MessageRecorder(int a) : answer(a) {
    g_recorder = this;
    CMessageBox::SetAutoAnswer(&AutoAnswer);
}

MessageRecorder::~MessageRecorder() {
    g_recorder = nullptr;
    CMessageBox::SetAutoAnswer(nullptr);
}

std::filesystem::path SaveGrab(QWidget* w, const std::string& name) {
    const std::filesystem::path file = GrabDir() / ("screens-" + name + ".png");
    w->grab().save(QString::fromStdString(file.string()));
    return file;
}

void HoldDeviceWatcher(CZOKRADlg* content) {
    if (CDeviceWatcher* watcher = content ? content->DeviceWatcher() : nullptr) watcher->Stop();
}

}  // namespace morvane::test

int main(int argc, char** argv) {
    using namespace morvane;
    // Offscreen, but for the run a test starts on its own X server (it names
    // the folder the two runs share, and the xcb platform).
    if (!std::getenv("MORVANE_X11_SCREENS_DIR")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    if (listing) {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }

    // The drive list is built before the tests run: of the run's own devices.
    test::KeepToOwnDevices();
    // A disk a test attaches is not read again at a moment of the start
    // screen's choosing (a test of the settle delay sets its own).
    CZOKRADlg::s_defaultSettleDelay = std::chrono::milliseconds(0);
    const std::filesystem::path sample = test::FixtureImage("sample-disk.img");
    if (!sample.empty()) {
        ::setenv("MORVANE_ATTACH_IMAGES", sample.c_str(), 1);
        test::g_sample = true;
    } else {
        ::unsetenv("MORVANE_ATTACH_IMAGES");
    }
    test::TempDir dir;
    test::g_config = dir.path() / "config";
    std::filesystem::create_directories(test::g_config);
    std::ofstream(test::g_config / "product.ini")
        << "[Product]\nPath=" << (dir.path() / "install").string() << "\nTel1=Phone\nTel1Val=+1 555 0100\n"
        << "EmailSupText=Contact Support\nEmailSup=support@example.org\nHomePageText=Visit Homepage\n"
        << "HomePage=https://example.org/\nKBText=Visit Knowledgebase\nKB=javascript:alert(1)\n";
    std::ofstream(test::g_config / "profile.ini") << "[LOG]\nSaveLog=0\n";

    int code = 0;
    {
        CZOKRAApp app(argc, argv);
        test::g_app = &app;
        StartUpScreens(app, std::make_shared<Settings>(test::g_config));
        ::testing::InitGoogleTest(&argc, argv);
        test::ModalWatchdog watchdog;
        code = test::RunTests();
        test::g_app = nullptr;
    }
    return code;
}
