// The pieces of saving that stand alone: safe names, the ZIP writer's
// records, DOS times, the name proposal, the destination and filter logic;
// and the saving thread over a found list built by hand (hostile names that
// clash once made safe, destinations nothing can be written to, destinations
// that fill up or limit a file's size, files no archive can hold).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <sys/mount.h>
#include <sys/stat.h>

#include "SaveTestSupport.h"
#include "ScratchVolume.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/SaveHost.h"
#include "device/DriveRecords.h"
#include "platform/RunLog.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/FileTimes.h"
#include "save/SafeName.h"
#include "save/SaveCodes.h"
#include "save/SaveDestination.h"
#include "save/SaveLogic.h"
#include "save/SaveSource.h"
#include "save/ThreadForSavingFiles.h"
#include "save/ZipUnzip.h"
#include "scan/FoundList.h"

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
        {"bad\xFF"
         "utf8",
         "bad_utf8"},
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

// A name too long for the destination keeps its extension and is cut before
// it on a character boundary; the caller learns that it was shortened.
TEST(SafeName, LongNamesKeepTheirExtension) {
    const std::string e = "\xC3\xA9", smile = "\xF0\x9F\x98\x80";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Repeat("n", 300) + ".jpg", Repeat("n", 251) + ".jpg"},
        {Repeat(e, 200) + ".jpeg", Repeat(e, 125) + ".jpeg"},  // 250 + 5 bytes
        {Repeat(e, 200) + ".png", Repeat(e, 125) + ".png"},    // 251 bytes of room: 250 used
        {Repeat(smile, 70) + ".txt", Repeat(smile, 62) + ".txt"},
        {"a." + Repeat("x", 300), "a." + Repeat("x", 253)},      // no extension that short: cut plainly
        {Repeat("n", 251) + ".jpg", Repeat("n", 251) + ".jpg"},  // 255 bytes fit
    };
    for (const auto& [in, want] : cases) {
        bool shortened = false;
        EXPECT_EQ(MakeSafeComponent(in, kMaxNameBytes, &shortened), want) << in.size() << " bytes";
        EXPECT_EQ(shortened, in.size() > kMaxNameBytes);
    }
    EXPECT_EQ(ComposeSafeName("Copy1_", Repeat("n", 300) + ".jpg", ""), "Copy1_" + Repeat("n", 245) + ".jpg");
    EXPECT_EQ(ComposeSafeName("", Repeat("n", 300) + ".jpg", ".zip"), Repeat("n", 247) + ".jpg.zip");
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
        const std::string content = RunCommand("unzip -p " + ShellQuote((tmp.path() / "one.zip").string()) +
                                               " Out/Docs/b.txt");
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

// An entry with the file's time: the DOS field holds it in local time,
// from 1980-01-01 00:00:00 to 2107-12-31 23:59:58 (a time outside takes the
// nearer end, date and time together); an extended timestamp field (tag
// 0x5455, flags 1, the 32-bit time) in both headers holds it to the second
// wherever its 32 bits read back as written, 1970 to 2106. Checked by the
// bytes, Python's zipfile (the DOS field), 7-Zip (the time it would
// extract) and zipinfo (Info-ZIP's reading of the field past 2038).
TEST(ZipWriter, EntryTimesAndTheirExtendedTimestamp) {
    REQUIRE_TOOL("7zz");
    REQUIRE_TOOL("zipinfo");
    const ScopedTimeZone zone("UTC");
    const auto utc = [](int y, int mo, int d, int h, int mi, int sec) {
        std::tm t{};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = sec;
        return static_cast<int64_t>(timegm(&t));
    };
    struct Case {
        const char* name;
        int64_t time;
        bool field;
        const char* dos;    // as zipfile reads it
        const char* shown;  // as 7-Zip gives it
    };
    const Case cases[] = {
        {"before1970", utc(1969, 7, 20, 20, 17, 41), false, "1980 1 1 0 0 0", "1980-01-01 00:00:00"},
        {"before1980", utc(1975, 3, 4, 5, 6, 7), true, "1980 1 1 0 0 0", "1975-03-04 05:06:07"},
        {"y2001", 1000000000, true, "2001 9 9 1 46 40", "2001-09-09 01:46:40"},
        {"after2038", utc(2040, 6, 7, 8, 9, 11), true, "2040 6 7 8 9 10", "2040-06-07 08:09:11"},
        {"after2106", utc(2107, 6, 1, 10, 11, 13), false, "2107 6 1 10 11 12", "2107-06-01 10:11:12"},
        {"after2107", utc(2110, 3, 4, 5, 6, 7), false, "2107 12 31 23 59 58", "2107-12-31 23:59:58"},
    };
    TempDir tmp;
    const fs::path path = tmp.path() / "times.zip";
    ZipUnzip zip;
    zip.Create(path.string());
    for (const Case& c : cases) {
        ZipEntryInfo info;
        info.attr = 0x20;
        info.modified = c.time;
        ASSERT_TRUE(zip.AddNewFile(c.name, &info));
        zip.WriteData("x", 1);
        zip.CloseNewFile();
    }
    zip.Close();
    int status = -1;
    RunCommand("unzip -tq " + ShellQuote(path.string()) + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);

    // The extended timestamp field in the local and the central header.
    const auto b = ReadAll(path);
    std::map<std::string, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> extras;  // name -> local, central
    for (size_t at = 0; U32(b, at) == 0x04034B50u;) {
        const size_t nameLen = U16(b, at + 26), extraLen = U16(b, at + 28);
        const std::string name(b.begin() + static_cast<long>(at + 30),
                               b.begin() + static_cast<long>(at + 30 + nameLen));
        extras[name].first.assign(b.begin() + static_cast<long>(at + 30 + nameLen),
                                  b.begin() + static_cast<long>(at + 30 + nameLen + extraLen));
        at += 30 + nameLen + extraLen + U32(b, at + 18);
    }
    for (size_t at = U32(b, b.size() - 6); U32(b, at) == 0x02014B50u;) {
        const size_t nameLen = U16(b, at + 28), extraLen = U16(b, at + 30);
        const std::string name(b.begin() + static_cast<long>(at + 46),
                               b.begin() + static_cast<long>(at + 46 + nameLen));
        extras[name].second.assign(b.begin() + static_cast<long>(at + 46 + nameLen),
                                   b.begin() + static_cast<long>(at + 46 + nameLen + extraLen));
        at += 46 + nameLen + extraLen;
    }

    // Python's zipfile: the DOS field.
    std::map<std::string, std::string> dos;
    {
        std::stringstream listing(
            RunCommand("/usr/bin/python3 -c 'import sys,zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): "
                       "print(i.filename + \"\\t\" + \" \".join(map(str, i.date_time)))' " +
                       ShellQuote(path.string())));
        for (std::string line; std::getline(listing, line);)
            if (const size_t tab = line.find('\t'); tab != std::string::npos)
                dos[line.substr(0, tab)] = line.substr(tab + 1);
    }
    // 7-Zip: "Path = ..." then "Modified = ..." for each entry.
    std::map<std::string, std::string> shown;
    {
        std::stringstream listing(RunCommand("7zz l -slt " + ShellQuote(path.string())));
        std::string name;
        for (std::string line; std::getline(listing, line);) {
            if (line.rfind("Path = ", 0) == 0) name = line.substr(7);
            if (line.rfind("Modified = ", 0) == 0) shown[name] = line.substr(11, 19);
        }
    }
    // zipinfo: the extended timestamp as Info-ZIP reads it, for the entry past 2038.
    const std::string info = RunCommand("zipinfo -v " + ShellQuote(path.string()) + " after2038");
    EXPECT_NE(info.find("(UT extra field modtime): 2040 Jun 7 08:09:11"), std::string::npos) << info;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> want;
        if (c.field)
            want = {0x55,
                    0x54,
                    5,
                    0,
                    1,
                    static_cast<uint8_t>(c.time),
                    static_cast<uint8_t>(c.time >> 8),
                    static_cast<uint8_t>(c.time >> 16),
                    static_cast<uint8_t>(c.time >> 24)};
        EXPECT_EQ(extras[c.name].first, want);
        EXPECT_EQ(extras[c.name].second, want);
        EXPECT_EQ(dos[c.name], c.dos);
        EXPECT_EQ(shown[c.name], c.shown);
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
        {0x4A21, 0x001F, 2017, 1, 1, 0, 0, 0},            // seconds field 31 -> 0
        {0x4A21, (60 << 5), 2017, 1, 1, 0, 0, 0},         // minute 60 -> 0
        {0x4A21 & ~(15u << 5), 0, 2017, 12, 1, 0, 0, 0},  // month 0 -> 12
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
    EXPECT_FALSE(SystemTimeToUnix(st).has_value());                              // day 0 is no date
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
    EXPECT_EQ(AcceptSaveRecoveryOn(app, c, q), SaveOkResult::NotConfirmed);  // settings not confirmed
    c.bDestSettingsOk = 1;
    EXPECT_EQ(AcceptSaveRecoveryOn(app, c, q), SaveOkResult::Accepted);
    EXPECT_EQ(app.save.m_nSaveDestKind, SAVE_DEST_FTP);
    EXPECT_EQ(app.save.m_szSaveDestPath, "/a/b");
    EXPECT_EQ(app.save.m_bSaveZip, 0);

    // A disk (not a volume) as the source: the warning, No keeps the dialog.
    DriveNode disk;
    disk.kind = NODE_FIXED_DISK;
    app.source.m_pCurrentDrive = &disk;
    c = SaveRecoveryChoices{};
    c.localPath = "/tmp/out";
    EXPECT_EQ(AcceptSaveRecoveryOn(app, c, q), SaveOkResult::Declined);
    ASSERT_FALSE(q.asked.empty());
    EXPECT_NE(q.asked.back().second.find("Do not save data"), std::string::npos);
    q.answers[MSGBOX_STYLE_YES_NO] = ANSWER_YES;
    c.localPath = "/tmp/o*t";
    EXPECT_EQ(AcceptSaveRecoveryOn(app, c, q), SaveOkResult::InvalidCharacters);
    EXPECT_EQ(app.save.m_bSaveConfirmed, 0);
    c.localPath = "/tmp/out";
    c.bZip = 1;
    c.zipChoice = ZIP_SINGLE_FILE;
    EXPECT_EQ(AcceptSaveRecoveryOn(app, c, q), SaveOkResult::Accepted);
    EXPECT_EQ(app.save.m_bSaveConfirmed, 1);
    EXPECT_EQ(app.save.m_bSaveZip, 1);
    EXPECT_EQ(app.save.m_nZipMode, ZIP_SINGLE_FILE);
    app.source.m_pCurrentDrive = nullptr;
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

namespace {

// A data source without a disk: every byte of a file is the letter of its
// item id, so a saved file shows which item it came from; or, with noise,
// bytes no compressor can shrink (a hash of the item id and the offset).
// Either way a file's bytes are known without keeping them.
char LetterOf(int32_t id) { return static_cast<char>('a' + id % 26); }

void ItemBytes(int32_t id, bool noise, uint64_t offset, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!noise) {
            out[i] = static_cast<uint8_t>(LetterOf(id));
            continue;
        }
        // splitmix64 of the item and the 8-byte word the byte falls in.
        uint64_t z = (uint64_t(uint32_t(id)) << 40) + (offset + i) / 8 + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        out[i] = static_cast<uint8_t>(z >> (8 * ((offset + i) % 8)));
    }
}

std::string ExpectedBytes(int32_t id, uint64_t size, bool noise) {
    std::string bytes(static_cast<size_t>(size), '\0');
    ItemBytes(id, noise, 0, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    return bytes;
}

class PatternSource : public SaveSource {
public:
    PatternSource(CThreadForSavingFiles& thread, bool noise, std::function<void()> duringCopy = {})
        : SaveSource(thread), m_noise(noise), m_duringCopy(std::move(duringCopy)) {}
    uint32_t EngineKind() const override { return SAVE_ENGINE_FAT; }
    uint32_t ClusterBytes() const override { return 512; }
    uint64_t VolumeBytes() const override { return uint64_t{1} << 40; }
    void Copy(const FoundItem& item, bool, CopyContext& ctx) override {
        if (m_duringCopy) m_duringCopy();
        std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(64 * 1024, ctx.remaining)));
        for (uint64_t at = 0; ctx.remaining > 0; at += chunk.size()) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), ctx.remaining));
            ItemBytes(item.itemId, m_noise, at, chunk.data(), n);
            if (!Emit(chunk.data(), n, ctx)) break;
        }
    }
    // Items given a modification time keep it.
    bool HasTimes(const FoundItem& item) const override { return LoadU32(item.modified + 4) != 0; }

private:
    bool m_noise;
    std::function<void()> m_duringCopy;  // what another program does meanwhile
};

struct HandItem {
    int32_t id, parent;
    bool folder;
    std::string name;
    uint64_t size = 0;  // a file's; 0: 3 + its id
};

// Names from a damaged directory: ".." and "." become "__" and "_", the
// names of files beside them.
//   /__                 file 1
//   /..                 folder 2
//   /../inner.txt       file 3
//   /../_               file 4
//   /../.               folder 5
//   /../../deep.txt     file 6
const std::vector<HandItem> kHostileTree = {
    {1, 0, false, "__"}, {2, 0, true, ".."}, {3, 2, false, "inner.txt"},
    {4, 2, false, "_"},  {5, 2, true, "."},  {6, 5, false, "deep.txt"},
};

void BuildFoundList(AppState& app, const std::vector<HandItem>& items) {
    UpdateFoundTree(app);  // the root, id 0
    for (const HandItem& h : items) {
        FoundItem r{};
        r.itemId = h.id;
        r.parentId = h.parent;
        r.attr = h.folder ? FOUND_ATTR_FOLDER : FOUND_ATTR_FILE;
        r.size = h.folder ? 0 : h.size != 0 ? h.size : 3 + static_cast<uint64_t>(h.id);
        ASSERT_NE(PostFoundItem(app, r, Utf8ToUtf16(h.name)), kNoFound) << h.name;
    }
}

enum class Output { Files, EachZip, SingleZip };

// A tmpfs mounted at `at` for one test (root only), with mount flags and
// options (size=, nr_inodes=).
struct TmpfsMount {
    fs::path at;
    bool mounted = false;
    TmpfsMount(fs::path where, unsigned long flags, const std::string& options) : at(std::move(where)) {
        fs::create_directories(at);
        mounted = ::mount("none", at.c_str(), "tmpfs", flags, options.c_str()) == 0;
    }
    ~TmpfsMount() {
        if (mounted) ::umount(at.c_str());
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
};

// Every file marked and saved to `dest` as the headless saver does, through
// the pattern source (with noise: bytes that do not compress).
int SaveMarked(AppState& app, const fs::path& dest, IQuestionSink& questions, SaveRunTotals& totals,
               Output output = Output::Files, bool noise = false, std::function<void()> duringCopy = {}) {
    FoundList& list = FoundListOf(app);
    list.ShowView(VIEW_CLASSIC);
    const FoundItem root = list.Record(list.Head());
    list.SetSubtreeState(VIEW_CLASSIC, root.itemId, true, root.treeItem);
    list.Recount(VIEW_CLASSIC);
    NullScanProgress progress;
    CThreadForSavingFiles thread(SaveJobOf(app, app.save), progress, questions);
    thread.m_makeSource = [noise, duringCopy](CThreadForSavingFiles& t) {
        return std::make_unique<PatternSource>(t, noise, duringCopy);
    };
    thread.m_szDestPath = dest.string();
    thread.m_nDestKind = SAVE_DEST_LOCAL;
    thread.m_bZipOutput = output == Output::Files ? 0 : 1;
    thread.m_nZipKind = output == Output::EachZip ? ZIP_EACH_FILE : ZIP_SINGLE_FILE;
    const int result = thread.Run();
    totals = thread.Totals();
    return result;
}

std::string FileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// A folder whose safe name a file already holds gets a Copy<N>_ name like
// any clash (the first N whose name is free or a folder) and keeps every
// file; a later save into the same destination merges with that folder.
TEST(SaveThread, FoldersWhoseSafeNameAFileHoldsTakeACopyName) {
    AppState app;
    BuildFoundList(app, kHostileTree);
    TempDir tmp;
    const fs::path out = tmp.path() / "out";
    fs::create_directories(out);
    { std::ofstream(out / "Copy1___") << "in the way"; }
    ScriptedQuestions questions;
    SaveRunTotals totals;
    EXPECT_EQ(SaveMarked(app, out, questions, totals), SAVE_RESULT_COMPLETE) << totals.failure;
    EXPECT_TRUE(questions.asked.empty());
    EXPECT_EQ(totals.selected, 4);
    EXPECT_EQ(totals.recovered, 4);
    EXPECT_EQ(totals.failed, 0);
    EXPECT_EQ(totals.status, "Saved 4 of 4 file(s)");
    const std::map<std::string, std::string> want = {
        {"__", std::string(4, LetterOf(1))},
        {"Copy1___", "in the way"},
        {"Copy2___/inner.txt", std::string(6, LetterOf(3))},
        {"Copy2___/_", std::string(7, LetterOf(4))},
        {"Copy2___/Copy1__/deep.txt", std::string(9, LetterOf(6))},
    };
    std::map<std::string, std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file()) got[fs::relative(e.path(), out).string()] = FileText(e.path());
    EXPECT_EQ(got, want);
    EXPECT_NE(app.m_log.LogText().find("Saved 4 of 4 file(s)"), std::string::npos);

    // Again into the same destination, every file clash skipped: the
    // folders are the ones made before, no Copy3___ appears.
    AppState again;
    BuildFoundList(again, kHostileTree);
    ScriptedQuestions skipAll;
    skipAll.answers[SAVE_STYLE_FILE_EXISTS] = FILE_EXIST_SKIP_ALL;
    EXPECT_EQ(SaveMarked(again, out, skipAll, totals), SAVE_RESULT_INCOMPLETE) << totals.failure;
    EXPECT_EQ(totals.skipped, 4);
    EXPECT_EQ(totals.status, "Saved 0 of 4 file(s), 4 skipped");
    EXPECT_FALSE(fs::exists(out / "Copy3___"));
    EXPECT_FALSE(fs::exists(out / "Copy2___" / "Copy2__"));

    // In one archive the same clashes take the same names: no entry is both
    // a file and a folder.
    AppState zipped;
    BuildFoundList(zipped, kHostileTree);
    ScriptedQuestions none;
    EXPECT_EQ(SaveMarked(zipped, tmp.path() / "zip", none, totals, Output::SingleZip), SAVE_RESULT_COMPLETE)
        << totals.failure;
    const std::string listing = RunCommand("unzip -Z1 " +
                                           ShellQuote((tmp.path() / "zip" / "Recovered Data.zip").string()));
    EXPECT_EQ(listing, "__\nCopy1___/inner.txt\nCopy1___/_\nCopy1___/Copy1__/deep.txt\n");
}

// A destination nothing can be written to: no file is counted as saved, the
// result is a failure, and the reason is told (an error message) and logged:
// a folder that could not be made is told as such, one that is there but
// cannot be written in (a read-only mount, /proc) as that. Root passes
// permission bits, so the folders are really unwritable: a path below a
// file, /proc, and a read-only tmpfs mount where one can be made.
TEST(SaveThread, UnwritableDestinationFailsAndSaysWhy) {
    TempDir tmp;
    { std::ofstream(tmp.path() / "plain-file") << "x"; }
    const std::string made = LoadString(IDS_CANNOT_CREATE_FOLDER);
    const std::string written = "Unable to write to folder : ";
    std::vector<std::pair<fs::path, std::string>> destinations = {
        {tmp.path() / "plain-file" / "out", made + (tmp.path() / "plain-file" / "out").string() + ": "},
        {"/proc", LoadString(IDS_CANNOT_CREATE_FILE)},  // root may write there, but no file can be made
    };
    TmpfsMount ro(tmp.path() / "ro", MS_RDONLY, "size=64k");
    if (ro.mounted) {
        destinations.push_back({ro.at, written + ro.at.string() + ": Read-only file system"});
        destinations.push_back({ro.at / "new", made + (ro.at / "new").string() + ": Read-only file system"});
    }
    for (const auto& [dest, reason] : destinations) {
        SCOPED_TRACE(dest.string());
        AppState app;
        BuildFoundList(app, kHostileTree);
        ScriptedQuestions questions;
        SaveRunTotals totals;
        EXPECT_EQ(SaveMarked(app, dest, questions, totals), SAVE_RESULT_FAILED);
        EXPECT_EQ(totals.recovered + totals.partial, 0);
        EXPECT_EQ(totals.failed, 4);
        EXPECT_EQ(totals.status, "Saved 0 of 4 file(s), 4 not saved");
        ASSERT_EQ(questions.asked.size(), 1u);
        EXPECT_NE(questions.asked[0].second.find(reason), std::string::npos) << questions.asked[0].second;
        const std::string log = app.m_log.LogText();
        EXPECT_NE(log.find("- " + reason), std::string::npos) << log;
        EXPECT_NE(log.find(totals.status), std::string::npos) << log;
        EXPECT_EQ(log.find("[Recovered]"), std::string::npos) << log;
    }
}

// A destination refused as a whole (a path below a file; a read-only mount
// where one can be made): the log names each file not saved, each followed
// by the reason, as on a full destination.
TEST(SaveThread, ARefusedDestinationNamesEachFileNotSaved) {
    const std::vector<HandItem> items = {
        {1, 0, false, "a.txt"},   {10, 0, true, "sub"},     {11, 10, false, "b.txt"},
        {12, 10, true, "deeper"}, {13, 12, false, "c.txt"},
    };
    TempDir tmp;
    { std::ofstream(tmp.path() / "plain-file") << "x"; }
    std::vector<fs::path> destinations = {tmp.path() / "plain-file" / "out"};
    TmpfsMount ro(tmp.path() / "ro", MS_RDONLY, "size=64k");
    if (ro.mounted) destinations.push_back(ro.at);
    for (const fs::path& dest : destinations) {
        for (Output output : {Output::Files, Output::SingleZip}) {
            SCOPED_TRACE(dest.string() + " " + std::to_string(static_cast<int>(output)));
            AppState app;
            BuildFoundList(app, items);
            ScriptedQuestions questions;
            SaveRunTotals totals;
            EXPECT_EQ(SaveMarked(app, dest, questions, totals, output), SAVE_RESULT_FAILED);
            EXPECT_EQ(totals.failed, 3);
            ASSERT_FALSE(totals.failure.empty());
            const std::string log = app.m_log.LogText();
            const std::string folder = dest.string() + "/" +
                                       (output == Output::SingleZip ? "Recovered Data.zip/" : std::string());
            for (const char* file : {"a.txt", "sub/b.txt", "sub/deeper/c.txt"}) {
                EXPECT_NE(log.find("- " + folder + file + "\r\n- " + totals.failure + "\r\n"), std::string::npos)
                    << file << "\n"
                    << log;
            }
        }
    }
}

// A destination that runs out of room (a tmpfs with inodes for two files)
// while files, archives of one file or the single archive are written: the
// log names every file that is not saved, each followed by why, also the
// files of a folder that could not be made and those after the single
// archive failed. The message names the first and points to the log.
TEST(SaveThread, OnAFullDestinationTheLogNamesEachFileNotSavedAndWhy) {
    //   /small1.txt, /small2.txt, /big.bin (1 MiB), /sub/a.txt, /sub/deeper/b.txt, /sub/c.txt
    const std::vector<HandItem> items = {
        {1, 0, false, "small1.txt", 10},       {2, 0, false, "small2.txt", 20},
        {3, 0, false, "big.bin", 1024 * 1024}, {10, 0, true, "sub"},
        {11, 10, false, "a.txt", 30},          {12, 10, true, "deeper"},
        {13, 12, false, "b.txt", 40},          {14, 10, false, "c.txt", 50},
    };
    const std::vector<std::string> files = {"small1.txt", "small2.txt", "big.bin",
                                            "sub/a.txt",  "sub/c.txt",  "sub/deeper/b.txt"};
    const std::string full = "No space left on device";
    for (Output output : {Output::Files, Output::EachZip, Output::SingleZip}) {
        SCOPED_TRACE(static_cast<int>(output));
        TempDir tmp;
        // The root and two more entries: the third file (or archive) and
        // the folder find no room.
        TmpfsMount volume(tmp.path() / "full", 0, "size=256k,nr_inodes=3");
        if (!volume.mounted) {
            if (UnderCi()) FAIL() << "a tmpfs cannot be mounted";
            GTEST_SKIP() << "a tmpfs cannot be mounted here (not root?)";
        }
        AppState app;
        BuildFoundList(app, items);
        ScriptedQuestions questions;
        SaveRunTotals totals;
        EXPECT_EQ(SaveMarked(app, volume.at, questions, totals, output, true), SAVE_RESULT_FAILED);
        EXPECT_EQ(totals.selected, 6);
        const std::string log = app.m_log.LogText();
        const std::string folder = volume.at.string() + "/" +
                                   (output == Output::SingleZip ? "Recovered Data.zip/" : std::string());
        int named = 0, recovered = 0;
        for (const std::string& file : files) {
            SCOPED_TRACE(file);
            // The file's line, then what became of it (log lines end with CR LF).
            const size_t at = log.find("- " + folder + file + "\r\n");
            ASSERT_NE(at, std::string::npos) << log;
            const size_t next = log.find('\n', at) + 1;
            const std::string outcome = log.substr(next, log.find("\r\n", next) - next);
            if (outcome == "- [Recovered]") {
                ++recovered;
                continue;
            }
            EXPECT_NE(outcome.find(full), std::string::npos) << outcome;
            ++named;
        }
        if (output == Output::SingleZip) {
            // The archive is lost with what was put into it.
            EXPECT_EQ(totals.failed, 6);
            EXPECT_EQ(named + recovered, 6);
            if (recovered > 0) {
                EXPECT_NE(log.find("are not saved either"), std::string::npos) << log;
            }
            EXPECT_FALSE(fs::exists(volume.at / "Recovered Data.zip"));
        } else {
            EXPECT_EQ(totals.recovered, 2);
            EXPECT_EQ(recovered, 2);
            EXPECT_EQ(named, 4);
            EXPECT_EQ(totals.failed, 4);
            EXPECT_EQ(log.find("[Partially Recovered]"), std::string::npos) << log;
            ASSERT_FALSE(questions.asked.empty());
            const std::string& told = questions.asked.back().second;
            EXPECT_NE(told.find(full), std::string::npos) << told;
            EXPECT_NE(told.find("The log names each of the other files not saved, and why."), std::string::npos)
                << told;
        }
    }
}

// A marked file that the walk of the tree never reaches (its folder is not
// in the list) was not saved: the run says so and fails.
TEST(SaveThread, MarkedFilesOutsideTheTreeCountAsNotSaved) {
    AppState app;
    BuildFoundList(app, {{1, 0, false, "a.txt"}, {2, 77, false, "orphan.txt"}});
    FoundList& list = FoundListOf(app);
    for (FoundHandle h = 2; h <= list.Count(); ++h)
        list.Update(h, [](FoundItem& r) { SetViewState(r, VIEW_CLASSIC, CHECK_ON); });
    TempDir tmp;
    ScriptedQuestions questions;
    SaveRunTotals totals;
    EXPECT_EQ(SaveMarked(app, tmp.path() / "out", questions, totals), SAVE_RESULT_FAILED);
    EXPECT_EQ(totals.recovered, 1);
    EXPECT_EQ(totals.failed, 1);
    EXPECT_EQ(totals.status, "Saved 1 of 2 file(s), 1 not saved");
    ASSERT_EQ(questions.asked.size(), 1u);
    EXPECT_EQ(questions.asked[0].second.rfind(totals.status, 0), 0u) << questions.asked[0].second;
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "out" / "a.txt"));
}

TEST(SaveThread, RunsOnWhatItsJobHolds) {
    // The found list is built on a state; everything else the run uses comes
    // from a job made by hand, and the state's own flags and log stay as they were.
    AppState app;
    BuildFoundList(app, {{1, 0, false, "a.txt"}, {2, 0, false, "b.doc"}});
    FoundList& list = FoundListOf(app);
    list.ShowView(VIEW_CLASSIC);
    const FoundItem root = list.Record(list.Head());
    list.SetSubtreeState(VIEW_CLASSIC, root.itemId, true, root.treeItem);
    list.Recount(VIEW_CLASSIC);
    app.scan.m_bScanRunning = 7;
    app.save.m_pFileMaskList = {"*.doc"};
    const std::string stateLog = app.m_log.LogText();

    RunLog log;
    std::atomic<int> abort{1};
    std::atomic<int> running{0};
    int statusLines = 0;
    SaveJob job;
    job.found = &list;
    job.fileMasks = {"*.txt"};
    job.abort = &abort;
    job.running = &running;
    job.log = &log;
    job.statusLine = [&statusLines] { ++statusLines; };

    TempDir tmp;
    NullScanProgress progress;
    ScriptedQuestions questions;
    CThreadForSavingFiles thread(job, progress, questions);
    thread.m_makeSource = [](CThreadForSavingFiles& t) { return std::make_unique<PatternSource>(t, false); };
    thread.m_szDestPath = (tmp.path() / "out").string();
    thread.m_nDestKind = SAVE_DEST_LOCAL;
    EXPECT_EQ(thread.Run(), SAVE_RESULT_COMPLETE);
    EXPECT_EQ(thread.Totals().recovered, 1);
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "out" / "a.txt"));
    EXPECT_FALSE(fs::exists(tmp.path() / "out" / "b.doc"));  // the job's filter, not the state's
    EXPECT_EQ(abort.load(), 0);                              // cleared when the run starts
    EXPECT_EQ(running.load(), 0);
    EXPECT_GT(statusLines, 0);
    EXPECT_NE(log.LogText().find(LoadString(IDS_RECOVERING_FILE)), std::string::npos);
    EXPECT_EQ(app.scan.m_bScanRunning.load(), 7);
    EXPECT_EQ(app.m_log.LogText(), stateLog);
}

TEST(SaveThread, StatusLineCountsOnlyWhatWasWritten) {
    SaveRunTotals t;
    t.selected = 28;
    t.recovered = 24;
    t.partial = 1;
    t.skipped = 1;
    t.failed = 2;
    EXPECT_EQ(SaveStatusText(t), "Saved 25 of 28 file(s), 1 partially recovered, 1 skipped, 2 not saved");
    EXPECT_EQ(t.Result(), SAVE_RESULT_FAILED);
    t.failed = 0;
    EXPECT_EQ(t.Result(), SAVE_RESULT_INCOMPLETE);
    t.partial = t.skipped = 0;
    EXPECT_EQ(t.Result(), SAVE_RESULT_COMPLETE);
    t.runFailed = true;
    EXPECT_EQ(t.Result(), SAVE_RESULT_FAILED);
}

namespace {

constexpr uint64_t kKiB = 1024;

// What a save left in `dest`, against the items: every file (or archive of
// one file) holds its item's bytes whole, the single archive passes unzip,
// and nothing is left under a temporary name. Returns the items found.
std::set<std::string> ExpectOnlyWholeOutput(const fs::path& dest, Output output, const std::vector<HandItem>& items,
                                            bool noise) {
    std::map<std::string, const HandItem*> byPath;
    std::map<int32_t, std::string> folders = {{0, ""}};
    for (const HandItem& h : items) {
        const std::string path = folders[h.parent] + h.name;
        if (h.folder) folders[h.id] = path + "/";
        else byPath[path] = &h;
    }
    EXPECT_EQ(LeftoverTemporaryFiles(dest), std::vector<std::string>());
    std::set<std::string> found;
    if (!fs::exists(dest)) return found;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
        if (!e.is_regular_file()) continue;
        const std::string rel = fs::relative(e.path(), dest).string();
        SCOPED_TRACE(rel);
        int status = -1;
        RunCommand("unzip -tq " + ShellQuote(e.path().string()) + " >/dev/null 2>&1", &status);
        if (output == Output::SingleZip) {
            EXPECT_EQ(rel, "Recovered Data.zip");
            EXPECT_EQ(status, 0);
            for (const auto& [path, item] : byPath) {
                const std::string inside = RunCommand("unzip -p " + ShellQuote(e.path().string()) + " " +
                                                      ShellQuote(path) + " 2>/dev/null");
                if (inside.empty()) continue;
                EXPECT_EQ(inside, ExpectedBytes(item->id, item->size, noise)) << path;
                found.insert(path);
            }
            continue;
        }
        const std::string path = output == Output::EachZip ? rel.substr(0, rel.size() - 4) : rel;
        auto it = byPath.find(path);
        if (it == byPath.end()) {
            ADD_FAILURE() << "not an item's output";
            continue;
        }
        const std::string bytes = output == Output::EachZip
                                      ? RunCommand("unzip -p " + ShellQuote(e.path().string()) + " 2>/dev/null")
                                      : FileText(e.path());
        if (output == Output::EachZip) {
            EXPECT_EQ(status, 0);
        }
        EXPECT_EQ(bytes, ExpectedBytes(it->second->id, it->second->size, noise));
        found.insert(path);
    }
    return found;
}

// Twelve files of 400 KiB, in the root and in a folder.
std::vector<HandItem> BigFiles() {
    std::vector<HandItem> items = {{100, 0, true, "sub"}};
    for (int32_t i = 1; i <= 12; ++i)
        items.push_back({i, i <= 6 ? 0 : 100, false, "big" + std::to_string(i) + ".bin", 400 * kKiB});
    return items;
}

class SaveOnAFullVolume : public ::testing::TestWithParam<ScratchVolume::Kind> {};

}  // namespace

// A destination that fills up (4 MiB: ext2, and exFAT as a USB stick through
// its FUSE driver): what is under a saved name is whole. A file, an archive
// per file or the single archive that did not fit is not there at all, not
// even under a temporary name, and counts as not saved with the system's
// reason.
TEST_P(SaveOnAFullVolume, LeavesOnlyWholeFiles) {
    const std::vector<HandItem> items = BigFiles();
    for (Output output : {Output::Files, Output::EachZip, Output::SingleZip}) {
        SCOPED_TRACE(static_cast<int>(output));
        ScratchVolume volume(GetParam(), 4096);
        REQUIRE_SCRATCH_VOLUME(volume);
        AppState app;
        BuildFoundList(app, items);
        ScriptedQuestions questions;
        SaveRunTotals totals;
        const fs::path dest = volume.Path() / "out";
        EXPECT_EQ(SaveMarked(app, dest, questions, totals, output, true), SAVE_RESULT_FAILED);
        EXPECT_EQ(totals.selected, 12);
        EXPECT_GT(totals.failed, 0);
        const std::set<std::string> whole = ExpectOnlyWholeOutput(dest, output, items, true);
        EXPECT_EQ(static_cast<int>(whole.size()), totals.recovered);
        EXPECT_EQ(totals.recovered + totals.failed, 12);
        if (output != Output::SingleZip) {
            EXPECT_GT(totals.recovered, 3);  // the room there was, used
        }
        EXPECT_NE(app.m_log.LogText().find("No space left on device"), std::string::npos);
        ASSERT_FALSE(questions.asked.empty());
        EXPECT_NE(questions.asked.back().second.find("No space left on device"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, SaveOnAFullVolume,
                         ::testing::Values(ScratchVolume::Kind::Ext2, ScratchVolume::Kind::Exfat),
                         [](const auto& info) { return info.param == ScratchVolume::Kind::Ext2 ? "ext2" : "exfat"; });

// Under a file size limit (`ulimit -f`) a file, or an archive, that would
// pass it is not written at all: no truncated copy under its name.
TEST(SaveThread, AFileSizeLimitLeavesNoTruncatedFile) {
    const std::vector<HandItem> items = {
        {1, 0, false, "small.txt", 100 * kKiB},
        {2, 0, false, "big.bin", 1024 * kKiB},
        {3, 0, false, "medium.txt", 300 * kKiB},
        {4, 0, false, "huge.bin", 2048 * kKiB},
    };
    struct Case {
        Output output;
        std::set<std::string> saved;
    };
    const Case cases[] = {
        {Output::Files, {"small.txt", "medium.txt"}},
        {Output::EachZip, {"small.txt", "medium.txt"}},
        {Output::SingleZip, {}},  // the one archive passes the limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.output));
        TempDir tmp;
        const fs::path dest = tmp.path() / "out";
        const int notSaved = RunWithFileSizeLimit(600 * kKiB, [&] {
            AppState app;
            BuildFoundList(app, items);
            ScriptedQuestions questions;
            SaveRunTotals totals;
            SaveMarked(app, dest, questions, totals, c.output, true);
            const bool told = app.m_log.LogText().find("File too large") != std::string::npos;
            return told ? totals.failed : 100;
        });
        EXPECT_EQ(notSaved, 4 - static_cast<int>(c.saved.size()));
        EXPECT_EQ(ExpectOnlyWholeOutput(dest, c.output, items, true), c.saved);
    }
}

// A file that was made but could not be written whole (the file size
// limit): the log says the write failed, not that the file could not be made.
TEST(SaveThread, AFailedWriteNamesTheStepThatFailed) {
    const std::vector<HandItem> items = {
        {1, 0, false, "small.txt", 100 * kKiB},
        {2, 0, false, "big.bin", 2048 * kKiB},
    };
    for (Output output : {Output::Files, Output::EachZip}) {
        SCOPED_TRACE(static_cast<int>(output));
        TempDir tmp;
        const fs::path dest = tmp.path() / "out";
        // 1: big.bin's outcome names the write; 2: it names the file's
        // creation; 3: anything else.
        const int outcome = RunWithFileSizeLimit(600 * kKiB, [&] {
            AppState app;
            BuildFoundList(app, items);
            ScriptedQuestions questions;
            SaveRunTotals totals;
            SaveMarked(app, dest, questions, totals, output, true);
            const std::string log = app.m_log.LogText();
            const size_t at = log.find("- " + dest.string() + "/big.bin\r\n");
            if (at == std::string::npos) return 3;
            const size_t next = log.find('\n', at) + 1;
            const std::string line = log.substr(next, log.find("\r\n", next) - next);
            if (line.rfind("- Unable to write file : big.bin", 0) == 0 &&
                line.find("File too large") != std::string::npos)
                return 1;
            return line.find(LoadString(IDS_CANNOT_CREATE_FILE)) != std::string::npos ? 2 : 3;
        });
        EXPECT_EQ(outcome, 1);
        EXPECT_EQ(ExpectOnlyWholeOutput(dest, output, items, true), std::set<std::string>{"small.txt"});
    }
}

// Another program takes the name chosen for the one archive (Copy1_..., the
// plain name being taken) while it is written: the finished archive takes the
// next free name; the other program's file and the older one stay as they
// were, and the log says where the archive is.
TEST(SaveThread, ANameTakenWhileTheArchiveIsWrittenTakesTheNextFreeOne) {
    const std::vector<HandItem> items = {{1, 0, false, "a.txt", 1000}, {2, 0, false, "b.txt", 2000}};
    TempDir tmp;
    const fs::path dest = tmp.path() / "out";
    fs::create_directories(dest);
    { std::ofstream(dest / "Recovered Data.zip") << "older"; }
    const fs::path chosen = dest / "Copy1_Recovered Data.zip";
    AppState app;
    BuildFoundList(app, items);
    ScriptedQuestions questions;
    SaveRunTotals totals;
    const int result = SaveMarked(app, dest, questions, totals, Output::SingleZip, false, [&] {
        if (!fs::exists(chosen)) std::ofstream(chosen) << "another program";
    });
    EXPECT_EQ(result, SAVE_RESULT_COMPLETE) << totals.failure;
    EXPECT_EQ(totals.recovered, 2);
    EXPECT_EQ(FileText(dest / "Recovered Data.zip"), "older");
    EXPECT_EQ(FileText(chosen), "another program");
    const fs::path placed = dest / "Copy2_Recovered Data.zip";
    ASSERT_TRUE(fs::exists(placed));
    EXPECT_EQ(RunCommand("unzip -p " + ShellQuote(placed.string()) + " a.txt"), ExpectedBytes(1, 1000, false));
    EXPECT_EQ(RunCommand("unzip -p " + ShellQuote(placed.string()) + " b.txt"), ExpectedBytes(2, 2000, false));
    EXPECT_EQ(LeftoverTemporaryFiles(dest), std::vector<std::string>());
    EXPECT_NE(app.m_log.LogText().find("the archive is saved as " + placed.string()), std::string::npos)
        << app.m_log.LogText();
}

// A file a ZIP archive cannot hold (over 4 GiB: no ZIP64 records) is refused
// before a byte of it is written, with the reason: no archive of it is left,
// and the single archive keeps the other files and stays valid.
TEST(SaveThread, AFileOver4GiBIsRefusedByTheArchive) {
    const std::vector<HandItem> items = {
        {1, 0, false, "small.txt", 1000},
        {2, 0, false, "huge.bin", 5ull << 30},
    };
    for (Output output : {Output::EachZip, Output::SingleZip}) {
        SCOPED_TRACE(static_cast<int>(output));
        TempDir tmp;
        AppState app;
        BuildFoundList(app, items);
        ScriptedQuestions questions;
        SaveRunTotals totals;
        const fs::path dest = tmp.path() / "out";
        EXPECT_EQ(SaveMarked(app, dest, questions, totals, output), SAVE_RESULT_FAILED);
        EXPECT_EQ(totals.recovered, 1);
        EXPECT_EQ(totals.failed, 1);
        EXPECT_EQ(ExpectOnlyWholeOutput(dest, output, items, false), std::set<std::string>{"small.txt"});
        ASSERT_EQ(questions.asked.size(), 1u);
        EXPECT_NE(questions.asked[0].second.find("huge.bin"), std::string::npos) << questions.asked[0].second;
        EXPECT_NE(questions.asked[0].second.find("4 GiB"), std::string::npos) << questions.asked[0].second;
    }
}

// One archive holds no more than 65535 files (no ZIP64 records): each file
// past that is named in the log with why, the run fails and its message
// says why, and the archive holds the others.
TEST(SaveThread, FilesPastWhatOneArchiveHoldsAreNamedWithWhy) {
    std::vector<HandItem> items;
    const int32_t files = static_cast<int32_t>(ZipUnzip::kMaxEntries) + 2;
    for (int32_t i = 1; i <= files; ++i) items.push_back({i, 0, false, "f" + std::to_string(i), 1});
    AppState app;
    BuildFoundList(app, items);
    TempDir tmp;
    ScriptedQuestions questions;
    SaveRunTotals totals;
    EXPECT_EQ(SaveMarked(app, tmp.path(), questions, totals, Output::SingleZip), SAVE_RESULT_FAILED);
    EXPECT_EQ(totals.recovered, 65535);
    EXPECT_EQ(totals.failed, 2);
    const std::string why = "(a ZIP archive holds no more than 65535 files: this one is full)";
    std::set<std::string> left;
    for (const HandItem& h : items) left.insert(h.name);
    std::stringstream listing(RunCommand("unzip -Z1 " + ShellQuote((tmp.path() / "Recovered Data.zip").string())));
    for (std::string entry; std::getline(listing, entry);) EXPECT_EQ(left.erase(entry), 1u) << entry;
    ASSERT_EQ(left.size(), 2u);
    const std::string log = app.m_log.LogText();
    for (const std::string& name : left)
        EXPECT_NE(log.find(LoadString(IDS_CANNOT_CREATE_FILE) + name + " " + why), std::string::npos) << name;
    ASSERT_FALSE(questions.asked.empty());
    const std::string& told = questions.asked.back().second;
    EXPECT_NE(told.find(why), std::string::npos) << told;
    EXPECT_NE(told.find("The log names each of the other files not saved, and why."), std::string::npos) << told;
}

// 2020-06-15 12:34:56 as a FAT directory entry's time (the pattern source is a
// FAT source), and the moment a saved file gets from it.
constexpr uint32_t kFatTime = (12u << 11) | (34u << 5) | 28u;
constexpr uint32_t kFatDate = (40u << 9) | (6u << 5) | 15u;
constexpr int64_t kFatMoment = 1592224496;

void GiveFatTime(AppState& app) {
    FoundList& list = FoundListOf(app);
    for (FoundHandle h = 2; h <= list.Count(); ++h)
        list.Update(h, [](FoundItem& r) {
            for (int i = 0; i < 4; ++i) {
                r.modified[i] = static_cast<uint8_t>(kFatTime >> (8 * i));
                r.modified[4 + i] = static_cast<uint8_t>(kFatDate >> (8 * i));
            }
        });
}

int64_t ModifiedSeconds(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : -1;
}

// A folder the save made itself is not asked whether each name is free:
// putting the file in place is the check. A name found taken there only
// then (another program wrote it while the file was copied) is a clash like
// any other: one question, and the answer followed with the file's bytes
// and time, never a failure and never the other program's file replaced
// unless the answer says so.
TEST(SaveThread, ANameTakenWhileTheFileIsWrittenIsAskedAbout) {
    const std::string ours = std::string(4, LetterOf(1));
    struct Case {
        const char* what;
        int answer;
        int result;
        int recovered, skipped;
        std::map<std::string, std::string> files;  // the folder afterwards
    };
    const Case cases[] = {
        {"Esc: the proposed name",
         FILE_EXIST_ESC,
         SAVE_RESULT_COMPLETE,
         2,
         0,
         {{"a.txt", "another program"}, {"Copy1_a.txt", ours}, {"b.txt", std::string(5, LetterOf(2))}}},
        {"Skip",
         FILE_EXIST_SKIP,
         SAVE_RESULT_INCOMPLETE,
         1,
         1,
         {{"a.txt", "another program"}, {"b.txt", std::string(5, LetterOf(2))}}},
        {"Overwrite",
         FILE_EXIST_OVERWRITE,
         SAVE_RESULT_COMPLETE,
         2,
         0,
         {{"a.txt", ours}, {"b.txt", std::string(5, LetterOf(2))}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path dest = tmp.path() / "out";  // made by the save
        AppState app;
        BuildFoundList(app, {{1, 0, false, "a.txt"}, {2, 0, false, "b.txt"}});
        GiveFatTime(app);
        ScriptedQuestions questions;
        questions.answers[SAVE_STYLE_FILE_EXISTS] = c.answer;
        SaveRunTotals totals;
        const int result = SaveMarked(app, dest, questions, totals, Output::Files, false, [&] {
            if (fs::exists(dest) && !fs::exists(dest / "a.txt")) std::ofstream(dest / "a.txt") << "another program";
        });
        EXPECT_EQ(result, c.result) << totals.failure;
        EXPECT_EQ(totals.recovered, c.recovered);
        EXPECT_EQ(totals.skipped, c.skipped);
        EXPECT_EQ(totals.failed, 0) << totals.failure;
        ASSERT_EQ(questions.asked.size(), 1u);
        EXPECT_EQ(questions.asked[0].first, SAVE_STYLE_FILE_EXISTS);
        std::map<std::string, std::string> got;
        for (const auto& e : fs::directory_iterator(dest)) got[e.path().filename().string()] = FileText(e.path());
        EXPECT_EQ(got, c.files);
        for (const auto& [name, text] : c.files) {
            if (text != "another program") {
                EXPECT_EQ(ModifiedSeconds(dest / name), kFatMoment) << name;
            }
        }
        if (c.skipped > 0) {
            EXPECT_NE(app.m_log.LogText().find("[Skipped]"), std::string::npos);
        }
    }
}

// Names that differ only in case, saved to a destination that does not tell
// them apart (exFAT as a USB stick, through its FUSE driver, whose files get
// temporary names while written): the second is asked about as a clash and
// saved under the proposed name, both with their times.
TEST(SaveThread, NamesOneOnlyByCaseAreAClashWhereCaseIsNotToldApart) {
    ScratchVolume volume(ScratchVolume::Kind::Exfat, 4096);
    REQUIRE_SCRATCH_VOLUME(volume);
    const fs::path dest = volume.Path() / "out";
    AppState app;
    BuildFoundList(app, {{1, 0, false, "Report.txt"}, {2, 0, false, "REPORT.TXT"}});
    GiveFatTime(app);
    ScriptedQuestions questions;  // Esc: the proposed name
    SaveRunTotals totals;
    EXPECT_EQ(SaveMarked(app, dest, questions, totals), SAVE_RESULT_COMPLETE) << totals.failure;
    EXPECT_EQ(totals.recovered, 2);
    ASSERT_EQ(questions.asked.size(), 1u);
    EXPECT_EQ(questions.asked[0].first, SAVE_STYLE_FILE_EXISTS);
    std::map<std::string, std::string> got;
    for (const auto& e : fs::directory_iterator(dest)) got[e.path().filename().string()] = FileText(e.path());
    const std::map<std::string, std::string> want = {{"Report.txt", std::string(4, LetterOf(1))},
                                                     {"Copy1_REPORT.TXT", std::string(5, LetterOf(2))}};
    EXPECT_EQ(got, want);
    for (const auto& [name, text] : want) EXPECT_EQ(ModifiedSeconds(dest / name), kFatMoment) << name;
    EXPECT_EQ(LeftoverTemporaryFiles(dest), std::vector<std::string>());
}

// The local folder's file rules as the saver uses them: a name Exists found
// free and then taken by someone else before the file is finished is never
// replaced; a file still being written when its folder is left is finished
// in that folder.
TEST(LocalDestination, FilesKeepTheirFolderAndNeverReplace) {
    const auto ReadText = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    TempDir tmp;
    auto dest = MakeLocalDestination(tmp.path().string());
    std::string error;
    ASSERT_TRUE(dest->Open(error)) << error;
    ASSERT_TRUE(dest->EnterFolder("sub"));
    uint64_t size = 0;
    ASSERT_FALSE(dest->Exists("taken.txt", size));
    auto out = dest->CreateFile("taken.txt", false, error);
    ASSERT_TRUE(out) << error;
    std::ofstream(tmp.path() / "sub" / "taken.txt") << "someone else's";
    ASSERT_TRUE(out->Write(reinterpret_cast<const uint8_t*>("ours"), 4));
    EXPECT_FALSE(out->Close());
    EXPECT_EQ(ReadText(tmp.path() / "sub" / "taken.txt"), "someone else's");
    // Asked again, the taken name is refused at once.
    EXPECT_TRUE(dest->Exists("taken.txt", size));
    EXPECT_FALSE(dest->CreateFile("taken.txt", false, error));

    ASSERT_FALSE(dest->Exists("late.txt", size));
    auto late = dest->CreateFile("late.txt", false, error);
    ASSERT_TRUE(late) << error;
    dest->LeaveFolder();
    ASSERT_TRUE(dest->EnterFolder("other"));
    ASSERT_TRUE(late->Write(reinterpret_cast<const uint8_t*>("late"), 4));
    EXPECT_TRUE(late->Close()) << late->Error();
    late.reset();
    dest.reset();
    EXPECT_EQ(ReadText(tmp.path() / "sub" / "late.txt"), "late");
    EXPECT_FALSE(fs::exists(tmp.path() / "other" / "late.txt"));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path() / "sub")) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"late.txt", "taken.txt"}));
}
