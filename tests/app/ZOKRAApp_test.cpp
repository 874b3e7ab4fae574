/*
 * Runs the whole application object once, from settings files to the log text on disk. The order
 * is fixed: environment and files first, then the constructor, InitInstance and the checks, and
 * last the destructor, after which the log is read.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "TestPaths.h"
#include "gui/start/ZOKRAApp.h"
#include "platform/Settings.h"

namespace morvane {
namespace {
namespace fs = std::filesystem;

// CZOKRAApp owns the QApplication, so this test has its own main-less form:
// one application object for the process.
TEST(CZOKRAApp, StartsUpWithDriveListFontsAndLog) {
    // Qt picks its platform plugin when the application object is constructed, so this has to come
    // first. It lets the test run without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    test::TempDir dir;
    const fs::path config = dir.path() / "config";
    fs::create_directories(config);
    std::ofstream(config / "product.ini") << "[Product]\nPath=" << (dir.path() / "install").string() << "\n";
    std::ofstream(config / "profile.ini") << "[LOG]\nSaveLog=1\nLogPath=" << dir.path().string() << "\n";

    // QApplication keeps a reference to argc and uses argv for its whole life, so both are
    // declared outside the block that holds the application.
    int argc = 1;
    char name[] = "test_app_gui";
    char* argv[] = {name, nullptr};
    fs::path logFile;
    {
        CZOKRAApp app(argc, argv);
        EXPECT_EQ(CZOKRAApp::Instance(), &app);
        app.InitInstance(std::make_shared<Settings>(config));
        AppState& s = app.State();
        EXPECT_EQ(s.config.m_strInstallPath, (dir.path() / "install").string());
        EXPECT_EQ(s.source.m_bFirstDriveLoad, 0);
        EXPECT_EQ(app.m_fontBold16.pixelSize(), 16);
        EXPECT_TRUE(app.m_fontBold16.bold());
        EXPECT_TRUE(app.m_fontLink14.underline());
        EXPECT_EQ(app.m_brushDialog.color(), QColor(244, 255, 241));
        EXPECT_TRUE(s.m_log.LogFileOk());
        s.AddLog("from the test");
        EXPECT_EQ(app.RefreshDriveList(), 1);
        EXPECT_EQ(PumpMessages(), 0);
        logFile = s.m_log.LogFilePath();
    }
    // The destructor flushed the pending text.
    EXPECT_EQ(CZOKRAApp::Instance(), nullptr);
    std::ifstream in(logFile, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.ends_with("\r\n\t- from the test"));
}

}  // namespace
}  // namespace morvane
