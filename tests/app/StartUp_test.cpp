/*
 * Tests start-up from settings files in a temporary folder to the log written at shutdown. StartUp
 * fills the configuration from product.ini and profile.ini, or from defaults, and clears leftovers
 * of an interrupted update download. PrepareRunLog comes after it, because the log settings must
 * be read first. The last tests cover the path of the update file and the question whether to save
 * a log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestPaths.h"
#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "platform/Settings.h"

namespace morvane {
namespace {
namespace fs = std::filesystem;

TEST(StartUp, MissingSettingsGiveDefaults) {
    test::TempDir dir;
    AppState app;
    auto settings = std::make_shared<Settings>(dir.path() / "config-missing");
    // Moves the XDG data folder into the temporary directory, so that a default install folder
    // made there stays out of the user's own data. It must be set before StartUp runs.
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    StartUp(app, settings);
    EXPECT_EQ(app.config.m_szExeName, "");
    EXPECT_EQ(app.config.m_szContact[CONTACT_HOMEPAGE], "");
    EXPECT_EQ(app.update.m_bCheckUpdate, 0);
    EXPECT_EQ(app.signatures.m_bSetRaw, 1);
    EXPECT_EQ(app.config.m_strIconKeys[0], "Fol");
    EXPECT_FALSE(app.config.m_strInstallPath.empty());
    EXPECT_TRUE(fs::is_directory(app.config.m_strInstallPath));
    EXPECT_EQ(app.m_log.LogHeader().substr(0, 48), std::string(48, '='));
    // The log goes nowhere until SaveLog is set.
    PrepareRunLog(app);
    EXPECT_FALSE(app.m_log.LogFileOk());
}

TEST(StartUp, ReadsProductValuesAndProfile) {
    test::TempDir dir;
    const fs::path config = dir.path() / "config";
    const fs::path install = dir.path() / "install";
    fs::create_directories(config);
    std::ofstream(config / "product.ini") << "[Product]\nPath=" << install.string()
                                          << "\nExeName=ZOKRA\nHomePage=https://example.org\nKBText=Knowledge\n";
    // CheckUpdate and SetRaw get the opposite of the defaults seen in the test above, so the
    // checks fail if the profile is not read.
    std::ofstream(config / "profile.ini") << "[LOG]\nSaveLog=1\nLogPath=" << (dir.path() / "logs").string()
                                          << "\n[Update]\nCheckUpdate=1\n[Raw]\nSetRaw=0\n";
    // Pieces of an interrupted download in our own folder go; a complete
    // download (never run, the user was told where it is) and same-named
    // files elsewhere stay.
    fs::create_directories(install / "Update");
    std::ofstream(install / "Update" / "ZOKRA.exe") << "complete";
    std::ofstream(install / "Update" / ".ZOKRA.exe.partAb12Cd") << "interrupted";
    std::ofstream(dir.path() / ".ZOKRA.exe.partAb12Cd") << "not ours";

    AppState app;
    // The clean-up happens inside this call, which is why the files in the Update folder are
    // created before it.
    StartUp(app, std::make_shared<Settings>(config));
    EXPECT_EQ(app.config.m_strInstallPath, install.string());
    EXPECT_EQ(app.config.m_szExeName, "ZOKRA");
    EXPECT_EQ(app.config.m_szContact[CONTACT_HOMEPAGE], "https://example.org");
    EXPECT_EQ(app.config.m_szContact[CONTACT_KBTEXT], "Knowledge");
    EXPECT_EQ(app.update.m_bCheckUpdate, 1);
    EXPECT_EQ(app.signatures.m_bSetRaw, 0);
    EXPECT_FALSE(fs::exists(install / "Update" / ".ZOKRA.exe.partAb12Cd"));
    EXPECT_TRUE(fs::exists(install / "Update" / "ZOKRA.exe"));
    EXPECT_TRUE(fs::exists(dir.path() / ".ZOKRA.exe.partAb12Cd"));

    PrepareRunLog(app);
    EXPECT_TRUE(app.m_log.LogFileOk());
    app.AddLog("Process started");
    // The file is read only after ShutDown, so text still waiting to be written has reached it.
    ShutDown(app);
    const fs::path file = app.m_log.LogFilePath();
    EXPECT_EQ(file.parent_path(), dir.path() / "logs" / "Log");
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.ends_with("\r\n\t- Process started"));
}

// The name becomes part of a path under Update, and "../../etc/passwd" or ".." would lead out of
// that folder. An empty path is returned for them, and a plain name gets ".exe" added.
TEST(StartUp, ExeNameThatIsAPathIsNotUsedForTheCleanUp) {
    test::TempDir dir;
    AppState app;
    app.config.m_strInstallPath = dir.path().string();
    app.config.m_szExeName = "../../etc/passwd";
    EXPECT_TRUE(UpdateDownloadFile(app).empty());
    app.config.m_szExeName = "..";
    EXPECT_TRUE(UpdateDownloadFile(app).empty());
    app.config.m_szExeName = "ZOKRA";
    EXPECT_EQ(UpdateDownloadFile(app), dir.path() / "Update" / "ZOKRA.exe");
}

TEST(AskSaveLog, AnswersWriteTheProfile) {
    test::TempDir dir;
    AppState app;
    app.config.m_pSettings = std::make_shared<Settings>(dir.path());
    EXPECT_TRUE(ShouldAskSaveLog(app));
    struct Case {
        int button;
        int saveLog;
        int showDlg;
    };
    // Button 1 stores SaveLog 1 and button 1059 stores 0; both set ShowDlg to 1, which ends the
    // asking. Button 2 stores 0 for both, so the question comes again.
    for (const Case& c : {Case{1, 1, 1}, Case{1059, 0, 1}, Case{2, 0, 0}}) {
        ApplySaveLogAnswer(app, c.button);
        // A second Settings object reads the folder anew, which proves that the answer was written
        // to disk. The default of -1 tells a missing value from a stored 0.
        Settings reread(dir.path());
        EXPECT_EQ(reread.GetProfileInt("LOG", "SaveLog", -1), c.saveLog) << c.button;
        EXPECT_EQ(reread.GetProfileInt("LOG", "ShowDlg", -1), c.showDlg) << c.button;
        EXPECT_EQ(ShouldAskSaveLog(app), c.showDlg == 0) << c.button;
    }
}

}  // namespace
}  // namespace morvane
