/*
 * Tests how the program finds and prepares its folders: private temporary ones, the install folder
 * and the download folder. Where a result depends on the environment, EnvVar guards point the XDG
 * and HOME variables into a TempDir, so the account's own folders play no part and the old values
 * return when the test ends. Files are then written there step by step, and each lookup is
 * repeated to see which source wins.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "PlatformTestUtil.h"
#include "TestPaths.h"
#include "platform/Paths.h"
#include "platform/Settings.h"

using namespace morvane;
using namespace morvane::test;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable for one scope.
class EnvVar {
public:
    EnvVar(const char* name, const std::string& value) : m_name(name) {
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }
private:
    // Not copied, so the name must outlive the guard; the tests pass string literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

}  // namespace

TEST(Paths, PrivateTempDirsArePrivateAndRemoved) {
    fs::path kept;
    {
        PrivateTempDir a("vh-test-"), b("vh-test-");
        ASSERT_TRUE(a.Valid());
        ASSERT_TRUE(b.Valid());
        EXPECT_NE(a.Path(), b.Path());
        EXPECT_EQ(a.Path().parent_path(), UserTempFolder());
        EXPECT_EQ(a.Path().filename().string().rfind("vh-test-", 0), 0u);
        struct stat st {};
        ASSERT_EQ(::stat(a.Path().c_str(), &st), 0);
        // Full access for the owner and none for group or others.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Leaves a nested file behind, so the removal at the end of the scope has to be recursive.
        WriteWholeFile(a.Path() / "sub" / "f.txt", "x");
        kept = a.Path();
    }
    EXPECT_FALSE(fs::exists(kept));
    fs::path evil = MakePrivateTempDir("../escape/");
    ASSERT_FALSE(evil.empty());
    EXPECT_EQ(evil.parent_path(), UserTempFolder());  // a '/' in the prefix cannot leave the folder
    // MakePrivateTempDir returns a plain path with no owner to clean it up, unlike PrivateTempDir.
    fs::remove_all(evil);
}

TEST(Paths, InstallFolderIsCreatedAndSeeded) {
    TempDir dir;
    EnvVar xdg("XDG_DATA_HOME", (dir.path() / "data").string());
    EXPECT_EQ(DefaultInstallFolder(), dir.path() / "data" / "vornhal");

    fs::path res = dir.path() / "shipped";
    WriteWholeFile(res / "HeaderFile.cfg", "shipped");
    WriteWholeFile(res / "eula.dat", "licence");
    fs::create_directories(res / "subfolder");
    fs::path install = DefaultInstallFolder();
    // One of the two shipped names is already taken, so the seeding must copy eula.dat and still
    // keep this file's text.
    WriteWholeFile(install / "HeaderFile.cfg", "the user's own list");
    std::string err;
    ASSERT_TRUE(PrepareInstallFolder(install, res, &err)) << err;
    auto text = [](const fs::path& p) {
        auto v = ReadWholeFile(p);
        return std::string(v.begin(), v.end());
    };
    EXPECT_EQ(text(install / "HeaderFile.cfg"), "the user's own list");
    EXPECT_EQ(text(install / "eula.dat"), "licence");
    EXPECT_FALSE(fs::exists(install / "subfolder"));
    // A missing source folder is no failure: the install folder is created all the same.
    EXPECT_TRUE(PrepareInstallFolder(dir.path() / "other", dir.path() / "missing"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "other"));

    Settings settings(dir.path() / "cfg");
    // No "Path" is stored yet, so the default folder is used.
    EXPECT_EQ(ResolveInstallFolder(settings), install);
    ASSERT_TRUE(settings.WriteProductString("Path", "/opt/vornhal"));
    EXPECT_EQ(ResolveInstallFolder(settings), fs::path("/opt/vornhal"));
    ASSERT_TRUE(settings.WriteProductString("Path", "C:\\Program Files"));
    EXPECT_EQ(ResolveInstallFolder(settings), install);  // not absolute: ignored
}

TEST(Paths, DownloadFolderFromUserDirs) {
    TempDir dir;
    EnvVar home("HOME", (dir.path() / "home").string());
    EnvVar cfg("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
    // With no user-dirs.dirs file yet, the answer falls back to Downloads under HOME.
    EXPECT_EQ(UserDownloadFolder(), dir.path() / "home" / "Downloads");
    // The lookup must pass over the comment and the desktop entry, and expand $HOME to the value
    // set above.
    WriteWholeFile(dir.path() / "cfg" / "user-dirs.dirs",
                   "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    EXPECT_EQ(UserDownloadFolder(), dir.path() / "home" / "Téléchargements");
    // An absolute value is taken as it stands. The changed answer also shows that the file is read
    // again on a later call.
    WriteWholeFile(dir.path() / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
    EXPECT_EQ(UserDownloadFolder(), fs::path("/srv/dl"));
    EXPECT_EQ(UserHomeFolder(), dir.path() / "home");
}
