// The pieces of saving that stand alone: safe names, the ZIP writer's
// records, DOS times, the name proposal, the destination and filter logic.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <algorithm>

#include "SaveTestSupport.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "device/DriveRecords.h"
#include "save/FileTimes.h"
#include "save/SafeName.h"
#include "save/SaveCodes.h"
#include "save/SaveLogic.h"
#include "save/ZipUnzip.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

std::vector<uint8_t> ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

std::tm FixedClock() {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 13;
    t.tm_min = 7;
    t.tm_sec = 9;
    return t;
}

}  // namespace

TEST(SafeName, ComponentsNeverLeaveTheirFolder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.doc", "report.doc"},
        {"..", "__"},
        {".", "_"},
        {"", "_"},
        {"a/b", "a_b"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"tab\there", "tab_here"},
        {"back\\slash", "back_slash"},
        {"L\xC3\xB6schen", "L\xC3\xB6schen"},
        {"bad\xFF" "utf8", "bad_utf8"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(MakeSafeComponent(in), want) << in;
    // 255 bytes at most, cut on a character boundary.
    std::string longName;
    for (int i = 0; i < 200; ++i) longName += "\xC3\xA9";  // 400 bytes
    const std::string cut = MakeSafeComponent(longName);
    EXPECT_EQ(cut.size(), 254u);
    EXPECT_EQ(ComposeSafeName("Copy1_", std::string(300, 'x'), ".zip").size(), 255u);
    EXPECT_EQ(ComposeSafeName("Copy1_", std::string(300, 'x'), ".zip").substr(0, 6), "Copy1_");
}

TEST(ZipWriter, RecordsAreThoseOfTheFormat) {
    TempDir tmp;
    // An archive with no entries is the end record alone.
    {
        ZipUnzip zip;
        zip.Create((tmp.path() / "empty.zip").string());
        zip.Close();
        const auto b = ReadAll(tmp.path() / "empty.zip");
        ASSERT_EQ(b.size(), 22u);
        EXPECT_EQ(U32(b, 0), 0x06054B50u);
        EXPECT_EQ(U16(b, 8), 0);
        EXPECT_EQ(U32(b, 12), 0u);
        EXPECT_EQ(U32(b, 16), 0u);
    }
    // An empty file: a 2-byte raw deflate stream, CRC 0, size 0; the
    // attribute byte as external attributes; the clock's DOS time.
    {
        ZipUnzip zip;
        zip.SetClock(FixedClock);
        zip.Create((tmp.path() / "one.zip").string());
        ZipEntryInfo info;
        info.attr = 0x20;
        ASSERT_TRUE(zip.AddNewFile("C:\\\\a.txt", &info));
        EXPECT_FALSE(zip.AddNewFile("b.txt", &info));  // an entry is open
        EXPECT_TRUE(zip.CloseNewFile());
        EXPECT_FALSE(zip.CloseNewFile());
        ASSERT_TRUE(zip.AddNewFile("Out\\Docs\\b.txt", &info));
        zip.WriteData("hello", 5);
        zip.Close();  // closes the open entry first
        const auto b = ReadAll(tmp.path() / "one.zip");
        EXPECT_EQ(U32(b, 0), 0x04034B50u);
        EXPECT_EQ(U16(b, 4), 20);
        EXPECT_EQ(U16(b, 8), 8);
        EXPECT_EQ(U16(b, 10), (13 << 11) | (7 << 5) | 4);
        EXPECT_EQ(U16(b, 12), ((2024 - 1980) << 9) | (3 << 5) | 5);
        EXPECT_EQ(U32(b, 14), 0u);
        EXPECT_EQ(U32(b, 18), 2u);
        EXPECT_EQ(U32(b, 22), 0u);
        ASSERT_EQ(U16(b, 26), 5);
        EXPECT_EQ(std::string(b.begin() + 30, b.begin() + 35), "a.txt");
        int status = -1;
        const std::string list = RunCommand("unzip -Z1 " + ShellQuote((tmp.path() / "one.zip").string()), &status);
        EXPECT_EQ(list, "a.txt\nOut/Docs/b.txt\n");
        RunCommand("unzip -tq " + ShellQuote((tmp.path() / "one.zip").string()) + " >/dev/null", &status);
        EXPECT_EQ(status, 0);
        const std::string content = RunCommand("unzip -p " + ShellQuote((tmp.path() / "one.zip").string()) + " Out/Docs/b.txt");
        EXPECT_EQ(content, "hello");
        // Central directory: external attributes 0x20.
        const size_t cd = U32(b, b.size() - 6);
        EXPECT_EQ(U32(b, cd), 0x02014B50u);
        EXPECT_EQ(U32(b, cd + 38), 0x20u);
    }
    // Entry names that are nothing are refused; a closed writer adds nothing.
    {
        ZipUnzip zip;
        ZipEntryInfo info;
        EXPECT_FALSE(zip.AddNewFile("a.txt", &info));
        zip.Create((tmp.path() / "names.zip").string());
        EXPECT_FALSE(zip.AddNewFile("E:", &info));
        EXPECT_FALSE(zip.AddNewFile("a.txt", nullptr));
        zip.Close();
        EXPECT_EQ(ZipEntryName("..\\..\\evil.txt"), "__/__/evil.txt");
    }
}

TEST(ZipWriter, RefusesThe65536thEntry) {
    TempDir tmp;
    ZipUnzip zip;
    zip.Create((tmp.path() / "many.zip").string());
    ZipEntryInfo info;
    info.attr = 0x10;  // stored entries: quick
    for (size_t i = 0; i < ZipUnzip::kMaxEntries; ++i) {
        ASSERT_TRUE(zip.AddNewFile("d" + std::to_string(i), &info));
        zip.CloseNewFile();
    }
    EXPECT_FALSE(zip.AddNewFile("one-too-many", &info));
    zip.Close();
    int status = -1;
    RunCommand("unzip -tq " + ShellQuote((tmp.path() / "many.zip").string()) + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
}

TEST(FileTimes, DosDateAndTimeDecodeAsTheTableSays) {
    struct Case {
        uint32_t date, time;
        uint16_t y, mo, d, h, mi, s;
    };
    const Case cases[] = {
        {0, 0, 1980, 12, 0, 0, 0, 0},
        {0x4A21, 0x6000, 2017, 1, 1, 12, 0, 0},
        {0x4A21, 0x001F, 2017, 1, 1, 0, 0, 0},             // seconds field 31 -> 0
        {0x4A21, (60 << 5), 2017, 1, 1, 0, 0, 0},          // minute 60 -> 0
        {0x4A21 & ~(15u << 5), 0, 2017, 12, 1, 0, 0, 0},   // month 0 -> 12
    };
    for (const Case& c : cases) {
        SystemTime st;
        DecodeDosDateTime(c.date, c.time, st);
        EXPECT_EQ(st.wYear, c.y);
        EXPECT_EQ(st.wMonth, c.mo);
        EXPECT_EQ(st.wDay, c.d);
        EXPECT_EQ(st.wHour, c.h);
        EXPECT_EQ(st.wMinute, c.mi);
        EXPECT_EQ(st.wSecond, c.s);
    }
    SystemTime st;
    DecodeDosDateTime(0x4A21, 0x6000, st);
    EXPECT_EQ(SystemTimeToUnix(st), 1483272000);
    DecodeDosDateTime(0, 0, st);
    EXPECT_FALSE(SystemTimeToUnix(st).has_value());  // day 0 is no date
    EXPECT_EQ(FileTimeToUnixSeconds(116444736000000000ull + 15'000'000ull), 1);  // fraction cut
}

TEST(SaveLogic, ProposalSkipsTakenNames) {
    std::set<std::string> taken = {"report.doc", "Copy1_report.doc", "Copy2_report.doc"};
    EXPECT_EQ(ProposeFreeName("report.doc", [&](const std::string& n) { return taken.count(n) > 0; }),
              "Copy3_report.doc");
    // The search is bounded.
    EXPECT_EQ(ProposeFreeName("x", [](const std::string&) { return true; }), "Copy9999_x");
}

TEST(SaveLogic, DestinationDialogOk) {
    EXPECT_FALSE(HasInvalidDestinationChars("/media/backup/recovered", SAVE_DEST_LOCAL));
    for (const char* bad : {"/tmp/a*b", "/tmp/a?b", "/tmp/a\"b", "/tmp/a<b", "/tmp/a>b", "/tmp/a|b", "/tmp/a\tb"})
        EXPECT_TRUE(HasInvalidDestinationChars(bad, SAVE_DEST_LOCAL)) << bad;
    EXPECT_FALSE(HasInvalidDestinationChars("/a/b/c", SAVE_DEST_FTP));
    EXPECT_TRUE(HasInvalidDestinationChars("a\\b", SAVE_DEST_FTP));

    AppState app;
    ScriptedQuestions q;
    SaveRecoveryChoices c;
    c.destChoice = SAVE_DEST_FTP;
    c.remotePath = "/a/b";
    EXPECT_EQ(AcceptSaveRecovery(app, c, q), SaveOkResult::NotConfirmed);  // settings not confirmed
    c.bDestSettingsOk = 1;
    EXPECT_EQ(AcceptSaveRecovery(app, c, q), SaveOkResult::Accepted);
    EXPECT_EQ(app.m_nSaveDestKind, SAVE_DEST_FTP);
    EXPECT_EQ(app.m_szSaveDestPath, "/a/b");
    EXPECT_EQ(app.m_bSaveZip, 0);

    // A disk (not a volume) as the source: the warning, No keeps the dialog.
    DriveNode disk;
    disk.kind = NODE_FIXED_DISK;
    app.m_pCurrentDrive = &disk;
    c = SaveRecoveryChoices{};
    c.localPath = "/tmp/out";
    EXPECT_EQ(AcceptSaveRecovery(app, c, q), SaveOkResult::Declined);
    ASSERT_FALSE(q.asked.empty());
    EXPECT_NE(q.asked.back().second.find("Do not save data"), std::string::npos);
    q.answers[MSGBOX_STYLE_YES_NO] = ANSWER_YES;
    c.localPath = "/tmp/o*t";
    EXPECT_EQ(AcceptSaveRecovery(app, c, q), SaveOkResult::InvalidCharacters);
    EXPECT_EQ(app.m_bSaveConfirmed, 0);
    c.localPath = "/tmp/out";
    c.bZip = 1;
    c.zipChoice = ZIP_SINGLE_FILE;
    EXPECT_EQ(AcceptSaveRecovery(app, c, q), SaveOkResult::Accepted);
    EXPECT_EQ(app.m_bSaveConfirmed, 1);
    EXPECT_EQ(app.m_bSaveZip, 1);
    EXPECT_EQ(app.m_nZipMode, ZIP_SINGLE_FILE);
    app.m_pCurrentDrive = nullptr;
}

TEST(SaveLogic, FilterMaskList) {
    std::vector<std::string> list;
    EXPECT_EQ(AddFileMasks(list, "", 0), 10);
    EXPECT_EQ(AddFileMasks(list, "", 0), 0);  // the Office preset twice: still ten
    EXPECT_EQ(list.size(), 10u);
    list.clear();
    EXPECT_EQ(AddFileMasks(list, "*.htm", -1), 1);
    EXPECT_EQ(AddFileMasks(list, "", 1), 5);  // *.htm only once
    EXPECT_EQ(std::count(list.begin(), list.end(), "*.htm"), 1);
    EXPECT_EQ(AddFileMasks(list, "   ", -1), 0);  // blanks add nothing
    CutFileMaskList(list, 2);
    EXPECT_EQ(list, (std::vector<std::string>{"*.htm", "*.html"}));
    EXPECT_TRUE(RemoveFileMask(list, "*.htm"));
    EXPECT_FALSE(RemoveFileMask(list, "*.htm"));
    EXPECT_EQ(list.size(), 1u);
}

TEST(SaveLogic, LogTimeFormat) {
    // 2024-03-05 13:07 in UTC, printed in the local zone of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(SaveLogTime(1709644020), " Mar 05 2024 , 01:07 PM");
}
