/*
 * Checks that settings survive in INI files below one configuration folder. Values go in through
 * the profile, product and user calls, and a second Settings object on the same folder then reads
 * them back from disk. Other cases start from absent, hand-written or unwritable files, and the
 * last two cover number parsing and the choice of the default folder. Failed reads fall back to a
 * default, whereas failed writes return false and set LastError.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "PlatformTestUtil.h"
#include "TestPaths.h"
#include "platform/Settings.h"

using namespace morvane;
using namespace morvane::test;
namespace fs = std::filesystem;

TEST(Settings, MissingFilesGiveTheDefaults) {
    TempDir dir;
    // The cfg folder doesn't exist yet. That is the normal state of a first run, so it must not
    // count as an error.
    Settings s(dir.path() / "cfg");
    EXPECT_EQ(s.GetProfileInt("LOG", "SaveLog"), 0);
    EXPECT_EQ(s.GetProfileString("LOG", "LogPath"), "");
    EXPECT_EQ(s.GetProfileInt("LOG", "ShowDlg"), 0);
    EXPECT_EQ(s.GetProfileInt("Update", "CheckUpdate"), 0);
    // SetRaw has a built-in default of 1, unlike the other numbers here, which default to 0. A
    // default passed by the caller, such as the 7 in the next check, takes its place.
    EXPECT_EQ(s.GetProfileInt("Raw", "SetRaw"), 1);
    EXPECT_EQ(s.GetProfileInt("Raw", "SetRaw", 7), 7);
    EXPECT_EQ(s.GetProductString("Path"), "");
    EXPECT_EQ(s.GetProductString("ExeName", "fallback"), "fallback");
    EXPECT_FALSE(s.HasProductValue("Version"));
    EXPECT_TRUE(s.LastError().empty());
}

TEST(Settings, ValuesRoundTripThroughTheFiles) {
    TempDir dir;
    fs::path root = dir.path() / "cfg";
    const std::string longText(700, 'x');
    // These texts hold what INI syntax would cut, trim or misread. The two long ones must also be
    // split over several lines, and the one of 301 characters is nearly all blanks, so wherever it
    // is split, its pieces begin or end with blanks that trimming would lose.
    const std::string tricky[] = {
        "C:\\Users\\me ; not a comment # nor this",
        "  leading and trailing blanks  ",
        "two\nlines\tand a tab",
        "\"quoted\" text",
        "ünïcödé Ελληνικά 😀",
        longText + " end with blank ",
        std::string(150, ' ') + "x" + std::string(150, ' '),
        "=;#[]",
    };
    {
        // The inner scope ends this object before the next one is made, so the values checked
        // below can only come from the files.
        Settings s(root);
        ASSERT_TRUE(s.WriteProfileInt("LOG", "SaveLog", 1));
        ASSERT_TRUE(s.WriteProfileString("LOG", "LogPath", "/home/me/logs"));
        ASSERT_TRUE(s.WriteProfileInt("Raw", "SetRaw", 0));
        ASSERT_TRUE(s.WriteProfileInt("Update", "CheckUpdate", -5));
        ASSERT_TRUE(s.WriteProductString("Path", "/opt/vornhal"));
        ASSERT_TRUE(s.WriteProductString("ExeName", "VornhalMorvane"));
        ASSERT_TRUE(s.WriteProductInt("Build", 4711));
        ASSERT_TRUE(s.WriteUserInt("Explorer", "NoDriveTypeAutoRun", 0x91));
        for (size_t i = 0; i < std::size(tricky); ++i)
            ASSERT_TRUE(s.WriteProductString("Text" + std::to_string(i), tricky[i]));
    }
    Settings s(root);
    EXPECT_TRUE(s.LastError().empty()) << s.LastError();
    EXPECT_EQ(s.GetProfileInt("LOG", "SaveLog"), 1);
    EXPECT_EQ(s.GetProfileString("LOG", "LogPath"), "/home/me/logs");
    EXPECT_EQ(s.GetProfileInt("Raw", "SetRaw"), 0);
    EXPECT_EQ(s.GetProfileInt("Update", "CheckUpdate"), -5);
    EXPECT_EQ(s.GetProductString("Path"), "/opt/vornhal");
    EXPECT_EQ(s.GetProductString("ExeName"), "VornhalMorvane");
    EXPECT_EQ(s.GetProductInt("Build", 0), 4711);
    EXPECT_EQ(s.GetUserInt("Explorer", "NoDriveTypeAutoRun", 0), 0x91);
    for (size_t i = 0; i < std::size(tricky); ++i)
        EXPECT_EQ(s.GetProductString("Text" + std::to_string(i)), tricky[i]) << i;

    // Every line stays within what the INI reader takes; no temp file is left.
    for (const auto& e : fs::directory_iterator(root)) {
        // A leading dot would mark a temporary file left over from writing.
        EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
        std::ifstream in(e.path());
        std::string line;
        while (std::getline(in, line)) EXPECT_LT(line.size(), 200u) << line;
    }
    struct stat st {};
    ASSERT_EQ(::stat((root / "profile.ini").c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: only the owner may read and
    // write the profile.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Settings, HandWrittenAndDamagedFiles) {
    TempDir dir;
    fs::path root = dir.path() / "cfg";
    // The broken line has no equal sign. Reading must go on after it, which SetRaw shows: its 0
    // comes from the [Raw] section further down, as the built-in default would be 1.
    WriteWholeFile(root / "profile.ini",
                   "; a comment\n[LOG]\nSaveLog = 1\nShowDlg=yes\nLogPath = /var/tmp/logs\n"
                   "this line is broken\n[Raw]\nSetRaw=0x0\n");
    WriteWholeFile(root / "product.ini", "[Product]\nVersion=6.0.0.1\nUnclosed=\"abc\n");
    Settings s(root);
    EXPECT_EQ(s.GetProfileInt("LOG", "SaveLog"), 1);
    EXPECT_EQ(s.GetProfileInt("LOG", "ShowDlg"), 0);  // not a number: default
    EXPECT_EQ(s.GetProfileString("LOG", "LogPath"), "/var/tmp/logs");
    EXPECT_EQ(s.GetProfileInt("Raw", "SetRaw"), 0);
    EXPECT_FALSE(s.LastError().empty());  // the broken line is reported
    EXPECT_EQ(s.GetProductString("Version"), "6.0.0.1");
    // A quote that is never closed ends with the line, and the opening quote isn't part of the
    // value.
    EXPECT_EQ(s.GetProductString("Unclosed"), "abc");

    // Writing keeps the other values of the file.
    ASSERT_TRUE(s.WriteProfileInt("Update", "CheckUpdate", 1));
    // A fresh object shows what the file now holds: the write added CheckUpdate without losing the
    // LogPath that was there before.
    Settings again(root);
    EXPECT_EQ(again.GetProfileString("LOG", "LogPath"), "/var/tmp/logs");
    EXPECT_EQ(again.GetProfileInt("Update", "CheckUpdate"), 1);
}

TEST(Settings, UnwritableRootFailsCleanly) {
    TempDir dir;
    fs::path file = dir.path() / "plainfile";
    WriteWholeFile(file, "x");
    Settings s(file / "cfg");  // a folder cannot be made under a file
    EXPECT_FALSE(s.WriteProfileInt("LOG", "SaveLog", 1));
    EXPECT_FALSE(s.LastError().empty());
    // The refused write must not stay behind in memory either, so the default is still returned.
    EXPECT_EQ(s.GetProfileInt("LOG", "SaveLog"), 0);
    EXPECT_FALSE(s.WriteProfileString("LOG", "bad=key", "v"));
}

TEST(Settings, IntegerParsing) {
    EXPECT_EQ(ParseIniInt("42", -1), 42);
    EXPECT_EQ(ParseIniInt("  -7 ", -1), -7);
    // The 0x prefix selects base 16: 1 * 16 + 15 = 31.
    EXPECT_EQ(ParseIniInt("0x1F", -1), 31);
    EXPECT_EQ(ParseIniInt("", -1), -1);
    // The whole text has to be a number apart from outer blanks, so the leading 12 isn't used. The
    // 14-digit number below would fit 64 bits but not an int, and it gives the default instead of
    // a cut-off value.
    EXPECT_EQ(ParseIniInt("12abc", -1), -1);
    EXPECT_EQ(ParseIniInt("99999999999999", -1), -1);
}

TEST(Settings, DefaultRootFollowsXdg) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // The text is copied because the setenv calls below may invalidate the pointer that getenv
    // returned. The pointer itself is only tested for null later, to tell an unset variable from
    // an empty one.
    std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
    EXPECT_EQ(Settings::DefaultConfigRoot(), fs::path("/x/config/vornhal"));
    ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    EXPECT_EQ(Settings::DefaultConfigRoot().filename(), "vornhal");
    // With a relative value ignored, the folder comes from the usual .config location.
    EXPECT_NE(Settings::DefaultConfigRoot().string().find(".config"), std::string::npos);
    if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}
