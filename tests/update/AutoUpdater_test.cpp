// The update client against a local HTTP server: the version comparison,
// the check's results, and downloads that succeed, fail, end early, do not
// match their checksum or are cancelled.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "UpdateTestEnv.h"
#include "app/AppLifecycle.h"
#include "update/AutoUpdater.h"
#include "update/UpdateThread.h"

namespace morvane {
namespace {
namespace fs = std::filesystem;
using test::UpdateEnv;

TEST(CompareVersions, Table) {
    struct Row {
        const char* offered;
        const char* installed;
        int expected;
    } rows[] = {
        {"6.0.0.2", "6.0.0.1", 1},   {"7.0.0.0", "6.0.0.1", 2},     {"5.9.9.9", "6.0.0.1", -1},
        {"6.0.0.1", "6.0.0.1", 0},   {"6.0.0.0", "6.0.0.1", -1},    {"6.1", "6.0.9.9", 1},
        {"6", "6.0.0.0", 0},         {"6.0.1 x", "6.0.0.1", -21},   {"6.0.0.2", "six", -22},
        {"6.a.0.2", "6.0.0.1", -21}, {"1.2.3.4.5", "1.2.3.4", -21}, {"6..0.2", "6.0.0.1", -21},
        {"", "6.0.0.1", -21},        {"6.0.0.10", "6.0.0.9", 1},    {"6.0.0.2", "", -22},
    };
    for (const Row& r : rows)
        EXPECT_EQ(CAutoUpdater::CompareVersions(r.offered, r.installed), r.expected)
            << r.offered << " vs " << r.installed;
}

TEST(Sha256, KnownVector) {
    test::TempDir dir;
    // "abc" is the standard short test message for SHA-256, so the expected digest does not come
    // from the code under test.
    test::WriteFile(dir.path() / "abc", "abc");
    EXPECT_EQ(FileSha256Hex((dir.path() / "abc").string()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An unreadable file gives an empty string, which cannot be taken for a digest of 64 hex
    // digits.
    EXPECT_EQ(FileSha256Hex((dir.path() / "missing").string()), "");
}

// The product name becomes part of the request path, so separators, dot names, a line break and
// the empty name must all be refused.
TEST(RemoteName, UnsafeNamesAreRefused) {
    EXPECT_TRUE(IsSafeRemoteName("ZOKRA"));
    for (const char* bad : {"", ".", "..", "../ZOKRA", "a/b", "a\\b", "a\nb"})
        EXPECT_FALSE(IsSafeRemoteName(bad)) << bad;
}

// One version file and what the check must make of it. A null newVersion or text leaves that field
// unchecked; the 5000-character row does so for its text, where just the length limit matters.
struct CheckRow {
    const char* installed;
    std::string file;
    int result;
    const char* newVersion;  // nullptr: not checked
    const char* text;
};

TEST(CheckForUpdate, ResultsOfTheVersionFile) {
    const std::string big = "6.0.0.2 " + std::string(5000, 'x');
    const CheckRow rows[] = {
        {"6.0.0.1", "6.0.0.2 Fixes\n6.0.0.2 Fixes\n", UPDATE_FIRST_LINE, "6.0.0.2", "Fixes"},
        {"6.0.0.1", "6.0.0.2 Fixes\n", UPDATE_NEWER, "6.0.0.2", "Fixes"},
        {"6.0.0.1", "7.0.0.0 Major\n6.0.0.2 Minor\n", UPDATE_NEWER, "6.0.0.2", "Minor"},
        {"6.0.0.1", "6.0.0.1 a\n6.0.0.1 b\n", UPDATE_NONE, "6.0.0.1", "a"},
        {"6.0.0.1", "7.0.0.0 Major", UPDATE_NEWER_MAJOR, "7.0.0.0", "Major"},
        {"6.0.0.1", "6.0.0.0 Old\n", UPDATE_NONE, nullptr, nullptr},
        {"6.0.0.1", "6.0.1 short\n", UPDATE_UNREADABLE, nullptr, nullptr},
        {"6.0.0.1", "", UPDATE_UNREADABLE, nullptr, nullptr},  // an empty answer decides nothing
        {"6.0.0.1", "6.0.0.2 Windows\r\n", UPDATE_NEWER, "6.0.0.2", "Windows"},
        {"6.0.0.1", "6.0.0.2", UPDATE_NEWER, "6.0.0.2", ""},
        {"6.0", "6.0.0.1 x", UPDATE_NEWER, "6.0.0.1", "x"},
        {"six", "6.0.0.2 x", UPDATE_UNREADABLE, nullptr, nullptr},
        {"6.0.0.1", big, UPDATE_NEWER, "6.0.0.2", nullptr},
    };
    UpdateEnv env;  // one server for every row
    // Without a port each row would fail for the same unrelated reason, so the test stops here.
    ASSERT_NE(env.server.Port(), 0);
    for (const CheckRow& row : rows) {
        env.settings->WriteProductString("Version", row.installed);
        env.VersionFile(row.file);
        CAutoUpdater& up = env.Updater();
        EXPECT_EQ(up.CheckForUpdate(), row.result) << row.file;
        if (row.newVersion) {
            EXPECT_EQ(up.m_szNewVersion, row.newVersion) << row.file;
        }
        if (row.text) {
            EXPECT_EQ(up.m_szUpdateText, row.text) << row.file;
        }
        EXPECT_LE(up.m_szUpdateText.size(), CAutoUpdater::kMaxVersionFile);
        EXPECT_NE(env.Requests().find("GET /upgrade/ZOKRA/ZOKRA.txt"), std::string::npos);
    }
}

// The two lines carry different checksums, so taking the one from the line that was passed over
// would show. The file has it in capitals and the updater must hold it in lower case: 64 times 'A'
// is expected back as 64 times 'a'.
TEST(CheckForUpdate, ChecksumComesWithTheOfferedLine) {
    const std::string hash(64, 'a');
    UpdateEnv env;
    env.VersionFile("7.0.0.0 Major sha256=" + std::string(64, 'b') + "\n6.0.0.2 Minor sha256=" + std::string(64, 'A') +
                    "\n");
    CAutoUpdater& up = env.Updater();
    EXPECT_EQ(up.CheckForUpdate(), UPDATE_NEWER);
    EXPECT_EQ(up.m_strSha256, hash);
    EXPECT_EQ(up.m_szSecondVersion, "6.0.0.2");
}

// Each kind of failure has to give its own result and not UPDATE_NONE, or a user with a broken
// connection would be told that the program is current. Where the request log must be empty, the
// decision has to fall before the server is contacted.
TEST(CheckForUpdate, FailuresAreNotUpToDate) {
    {  // no installed version: no request at all
        UpdateEnv env("");
        env.VersionFile("6.0.0.2 x\n");
        EXPECT_EQ(env.Updater().CheckForUpdate(), UPDATE_NO_VERSION);
        EXPECT_EQ(env.Requests(), "");
    }
    {  // the server has no version file
        UpdateEnv env;
        EXPECT_EQ(env.Updater().CheckForUpdate(), UPDATE_FETCH_FAILED);
    }
    {  // the server is gone
        UpdateEnv env;
        env.VersionFile("6.0.0.2 x\n");
        // The version file is in place first, so that the stopped server is the one cause of the
        // failure.
        env.server.Stop();
        EXPECT_EQ(env.Updater().CheckForUpdate(), UPDATE_FETCH_FAILED);
    }
    {  // a name that would leave the server's update folder is never requested
        UpdateEnv env("6.0.0.1", "../ZOKRA");
        EXPECT_EQ(env.Updater().CheckForUpdate(), UPDATE_FETCH_FAILED);
        EXPECT_EQ(env.Requests(), "");
    }
    {  // no connection
        UpdateEnv env;
        env.VersionFile("6.0.0.2 x\n");
        // The probe belongs to the class and not to this updater, so it has to be cleared again or
        // later tests would find no connection. The checks between are EXPECT, which go on after a
        // failure, so the reset is reached.
        CAutoUpdater::SetConnectionProbe([](const UpdateServer&) { return false; });
        EXPECT_EQ(env.Updater().CheckForUpdate(), UPDATE_NO_INTERNET);
        CAutoUpdater::SetConnectionProbe({});
        EXPECT_EQ(env.Requests(), "");
    }
}

// The folder holds a file with the product's own name, which a check that saved its download under
// that bare name would overwrite. The count of one entry at the end also catches extra files.
TEST(CheckForUpdate, WritesNothingIntoTheCurrentFolder) {
    UpdateEnv env;
    env.VersionFile("6.0.0.2 x\n");
    const fs::path work = env.dir.path() / "work";
    fs::create_directories(work);
    test::WriteFile(work / "ZOKRA", "the program");
    const fs::path before = fs::current_path();
    fs::current_path(work);
    const int r = env.Updater().CheckForUpdate();
    // The current folder is shared by the whole process; it is put back before the checks so that
    // a failure cannot leave later tests elsewhere.
    fs::current_path(before);
    EXPECT_EQ(r, UPDATE_NEWER);
    EXPECT_EQ(test::ReadFile(work / "ZOKRA"), "the program");
    EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
}

// The download page as the client sees it.
struct RecordingPage : IUpdateThreadSink {
    std::map<int, std::string> texts;
    // Plain fields without a lock: the thread tests look at them from outside only after the
    // thread has been joined.
    uint64_t pos = 0, range = 0;
    int calls = 0;
    // -1 means that OnDownloadEnded was never called.
    int ended = -1;
    std::function<void()> onChunk;
    void SetItemText(int id, const std::string& text) override { texts[id] = text; }
    void SetProgress(uint64_t p, uint64_t r) override {
        pos = p;
        range = r;
        ++calls;
        // Called after the fields are set, because the cancel test reads pos in here. An empty
        // std::function would throw, hence the test.
        if (onChunk) onChunk();
    }
    void OnDownloadEnded(int r) override { ended = r; }
};

// A missing folder counts as empty, so a download that stops before creating it passes too.
bool FolderEmpty(const fs::path& p) {
    std::error_code ec;
    return !fs::exists(p, ec) || fs::is_empty(p, ec);
}

TEST(DownloadUpdate, SavesAVerifiedInstallerThatIsNotExecutable) {
    UpdateEnv env;
    const std::string bytes = test::InstallerBytes(50000);
    env.Installer(bytes);
    // Taken from the very file the server hands out, so the published checksum matches the
    // transfer.
    const std::string sha = FileSha256Hex((env.Upgrade() / "ZOKRA.exe").string());
    env.VersionFile("6.0.0.2 Fixes sha256=" + sha + "\n");
    CAutoUpdater& up = env.Updater();
    ASSERT_EQ(up.CheckForUpdate(), UPDATE_NEWER);
    ASSERT_EQ(up.m_strSha256, sha);

    // A stale file under the installer's name goes before the download.
    test::WriteFile(env.DownloadFolder() / "ZOKRA.exe", "old");
    // This test calls DownloadUpdate directly and clears the flag itself; the tests that go
    // through CUpdateThread do not.
    env.app.update.m_bUpdateCancelled = 0;
    RecordingPage page;
    EXPECT_EQ(up.DownloadUpdate(page), DOWNLOAD_OK);

    const fs::path saved = env.DownloadFolder() / "ZOKRA.exe";
    EXPECT_EQ(saved, UpdateDownloadFile(env.app));
    EXPECT_EQ(env.app.update.m_strInstallerPath, saved.string());
    EXPECT_EQ(test::ReadFile(saved), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    // 0111 covers the execute bits of owner, group and others.
    EXPECT_EQ(st.st_mode & 0111, 0u) << "the installer must not be executable";
    // One entry means that no partial file was left beside the installer.
    EXPECT_EQ(std::distance(fs::directory_iterator(env.DownloadFolder()), fs::directory_iterator()), 1);

    EXPECT_EQ(up.m_nDownloadSize, bytes.size());
    EXPECT_EQ(page.texts[IDC_UPDATE_STATUS], "Download completed");
    EXPECT_EQ(page.texts[IDC_UPDATE_FILE], saved.string());
    // 50000 / 1024 is 48.828, shown as 48.83 KB; the seconds depend on the machine, so any number
    // is accepted.
    EXPECT_TRUE(
        std::regex_match(page.texts[IDC_UPDATE_ELAPSED], std::regex(R"(\d+ sec\(48\.83 KB of 48\.83 KB copied\))")))
        << page.texts[IDC_UPDATE_ELAPSED];
    EXPECT_TRUE(std::regex_match(page.texts[IDC_UPDATE_RATE], std::regex(R"([0-9.]+ (bytes|KB|MB)/sec)")));
    EXPECT_EQ(page.pos, bytes.size());
    EXPECT_EQ(page.range, bytes.size());
    // 50000 / 4096 is 12.2, so at least 13 progress reports.
    EXPECT_GE(page.calls, 13);  // 4 KiB chunks
    EXPECT_NE(env.Requests().find("HEAD /upgrade/ZOKRA/ZOKRA.exe"), std::string::npos);
}

TEST(DownloadUpdate, WithoutAPublishedChecksumTheFileIsKept) {
    UpdateEnv env;
    env.Installer(test::InstallerBytes(9000));
    env.VersionFile("6.0.0.2 Fixes\n");
    CAutoUpdater& up = env.Updater();
    ASSERT_EQ(up.CheckForUpdate(), UPDATE_NEWER);
    env.app.update.m_bUpdateCancelled = 0;
    RecordingPage page;
    EXPECT_EQ(up.DownloadUpdate(page), DOWNLOAD_OK);
    // Relies on InstallerBytes giving the same bytes for the same size on each call.
    EXPECT_EQ(test::ReadFile(env.app.update.m_strInstallerPath), test::InstallerBytes(9000));
}

// Each case gets its own server and folders, and its version check must succeed first, so the
// failure comes from the download step alone. Afterwards no installer path is set and the download
// folder is empty.
TEST(DownloadUpdate, FailuresLeaveNoInstaller) {
    struct Case {
        const char* name;
        int expected;
        std::function<void(UpdateEnv&)> setup;
    } cases[] = {
        {"checksum mismatch", DOWNLOAD_BAD_CHECKSUM,
         [](UpdateEnv& e) {
             e.Installer(test::InstallerBytes(20000));
             e.VersionFile("6.0.0.2 x sha256=" + std::string(64, '0') + "\n");
         }},
        {"truncated", DOWNLOAD_FAILED,
         [](UpdateEnv& e) {
             e.Installer(test::InstallerBytes(20000));
             e.Sidecar(".truncate", "9000");
             e.VersionFile("6.0.0.2 x\n");
         }},
        {"truncated with checksum", DOWNLOAD_FAILED,
         [](UpdateEnv& e) {
             // The checksum is that of the full file, yet the expected result is DOWNLOAD_FAILED
             // and not DOWNLOAD_BAD_CHECKSUM: a short transfer has to be reported as such.
             e.Installer(test::InstallerBytes(20000));
             e.Sidecar(".truncate", "0");
             e.VersionFile("6.0.0.2 x sha256=" + FileSha256Hex((e.Upgrade() / "ZOKRA.exe").string()) + "\n");
         }},
        {"no installer on the server", DOWNLOAD_NO_REQUEST, [](UpdateEnv& e) { e.VersionFile("6.0.0.2 x\n"); }},
        {"server gone", DOWNLOAD_FAILED,
         [](UpdateEnv& e) {
             e.Installer("x");
             e.VersionFile("6.0.0.2 x\n");
         }},
    };
    for (const Case& c : cases) {
        UpdateEnv env;
        c.setup(env);
        CAutoUpdater& up = env.Updater();
        ASSERT_EQ(up.CheckForUpdate(), UPDATE_NEWER) << c.name;
        // An older installer lies under the same name, so a failed download must also remove that
        // one; left there, it could pass for the new version.
        test::WriteFile(env.DownloadFolder() / "ZOKRA.exe", "an earlier download");
        // Stopped here and not in setup, because the version check above still needs the server.
        if (std::string(c.name) == "server gone") env.server.Stop();
        env.app.update.m_bUpdateCancelled = 0;
        RecordingPage page;
        EXPECT_EQ(up.DownloadUpdate(page), c.expected) << c.name;
        EXPECT_TRUE(env.app.update.m_strInstallerPath.empty()) << c.name;
        EXPECT_TRUE(FolderEmpty(env.DownloadFolder())) << c.name;
        EXPECT_NE(page.texts[IDC_UPDATE_STATUS], "Download completed") << c.name;
    }
}

// The installer is on the server, so the empty request log shows that the probe's answer alone
// stopped the download.
TEST(DownloadUpdate, NoConnection) {
    UpdateEnv env;
    env.Installer("x");
    CAutoUpdater::SetConnectionProbe([](const UpdateServer&) { return false; });
    RecordingPage page;
    env.app.update.m_bUpdateCancelled = 0;
    EXPECT_EQ(env.Updater().DownloadUpdate(page), DOWNLOAD_NO_INTERNET);
    CAutoUpdater::SetConnectionProbe({});
    EXPECT_EQ(env.Requests(), "");
}

TEST(UpdateThread, CancelStopsTheTransferAndKeepsNothing) {
    UpdateEnv env;
    env.Installer(test::InstallerBytes(400000));
    // Slows the server down so that the transfer is still under way when the cancel arrives.
    env.Sidecar(".slow", "0.02");
    env.VersionFile("6.0.0.2 x\n");
    ASSERT_EQ(env.Updater().CheckForUpdate(), UPDATE_NEWER);
    RecordingPage page;
    page.onChunk = [&] {
        // Set from within a progress report, after two chunks of 4 KiB. The whole file would take
        // 98 of them, which leaves ample room for the check that pos stayed below 400000.
        if (page.pos >= 8192) env.app.update.m_bUpdateCancelled = 1;  // the user's Cancel
    };
    CUpdateThread thread(env.Download(), page);
    thread.Start();
    // The flag has to be up as soon as Start returns; the slowed transfer cannot have finished by
    // then.
    EXPECT_EQ(env.app.update.m_bDownloadRunning.load(), 1);
    thread.Join();
    EXPECT_EQ(page.ended, -1) << "a cancelled download reports nothing";
    EXPECT_LT(page.pos, 400000u);
    EXPECT_TRUE(env.app.update.m_strInstallerPath.empty());
    EXPECT_TRUE(FolderEmpty(env.DownloadFolder()));
}

TEST(UpdateThread, ReportsTheEnd) {
    UpdateEnv env;
    env.Installer(test::InstallerBytes(5000));
    env.VersionFile("6.0.0.2 x\n");
    ASSERT_EQ(env.Updater().CheckForUpdate(), UPDATE_NEWER);
    RecordingPage page;
    {
        // The destructor joins, so the end of this block makes the page and the flags ready to
        // read.
        CUpdateThread thread(env.Download(), page);
        thread.Start();
    }  // joined
    EXPECT_EQ(page.ended, DOWNLOAD_OK);
    // Both flags must be back at 0 after a normal end, ready for another download.
    EXPECT_EQ(env.app.update.m_bDownloadRunning.load(), 0);
    EXPECT_EQ(env.app.update.m_bUpdateCancelled.load(), 0);
    EXPECT_FALSE(env.app.update.m_strInstallerPath.empty());
}

// Nothing downloaded is run: the update code holds no call that starts a
// process or hands a file to the desktop to open.
TEST(UpdateSources, StartNoProcess) {
    const fs::path src = test::SourceDir() / "src";
    int files = 0;
    // The opening bracket is part of the pattern, so a bare word such as "system" in a comment
    // does not match, but a call does, with or without a space before the bracket. exec[lv]p?e?
    // covers execl, execv, execlp, execvp, execle, execve and execvpe.
    const std::regex forbidden(
        R"(\b(exec[lv]p?e?|posix_spawnp?|fork|vfork|system|popen|QProcess|startDetached|ShellExecute\w*|xdg-open|chmod)\s*\()");
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        const std::string name = e.path().filename().string();
        // rfind with position 0 tests for a prefix, so headers and sources are both picked up, in
        // whichever subfolder they lie.
        if (name.rfind("AutoUpdater", 0) != 0 && name.rfind("UpdateThread", 0) != 0 &&
            name.rfind("UpdateWizard", 0) != 0 && name.rfind("UpdateCheck", 0) != 0)
            continue;
        ++files;
        const std::string text = test::ReadFile(e.path());
        std::smatch m;
        EXPECT_FALSE(std::regex_search(text, m, forbidden)) << name << ": " << m.str();
    }
    // Guards the search itself: if the files were renamed or moved, the loop would match nothing
    // and pass. Adding or removing a file with one of these prefixes means changing this number.
    EXPECT_EQ(files, 8);
}

}  // namespace
}  // namespace morvane
