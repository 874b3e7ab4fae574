/*
 * Tests the history of saved files, kept as fixed-size records in the file hInfo of the install
 * folder. Records are built, appended, and read back from that file into two lists: raw records
 * for the state and items to show. A record is listed only while its target exists and carries the
 * kind it names. The last tests check the record's date text and field reading without an index
 * file.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "FileBytes.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/HistoryRecords.h"
#include "scaninfo/ScanInfo.h"
#include "scaninfo/ScanInfoFormat.h"

namespace morvane {
namespace {
namespace fs = std::filesystem;
using test::ReadBytes;
using test::WriteBytes;

// A saved file of `size` bytes whose trailer carries `kind`.
void MakeSavedFile(const fs::path& p, uint8_t kind, size_t size = 3000) {
    std::vector<uint8_t> b(size, 0);
    // The kind sits in the trailer, the last 1024 bytes. Below that size there is no trailer, and
    // the unsigned subtraction would wrap, so such a file stays all zeros.
    if (size >= 1024) b[size - 1024 + kInfoKindOffset] = kind;
    WriteBytes(p, b);
}

InfoRecordBytes Record(const std::string& path, uint8_t kind, const std::string& date = "7-Jan-2025") {
    InfoRecordBytes r{};
    // EXPECT, not ASSERT: a fatal assertion returns without a value and does not compile in a
    // helper that returns one.
    EXPECT_TRUE(MakeInfoRecord(date, path, kind, INFO_STATUS_COMPLETED, r));
    return r;
}

// The history of `state` read as the Resume Recovery page reads it: the
// records kept in the state, the items listed.
std::vector<SavedItem> LoadHistory(AppState& state) {
    InfoIndex index = LoadInfoIndex(state.config.m_strInstallPath);
    // Replaces what the state held instead of adding to it, so a record the load dropped is gone
    // from the state too.
    state.scaninfo.m_infoRecords = std::move(index.records);
    return std::move(index.items);
}

bool RewriteHistory(const AppState& state) {
    // Writes the state's records, so a load must come first for stale ones to be left out.
    return RewriteInfoIndex(state.config.m_strInstallPath, state.scaninfo.m_infoRecords);
}

struct IndexTest : ::testing::Test {
    test::TempDir dir;
    AppState app;
    IndexTest() { app.config.m_strInstallPath = dir.path().string(); }
    fs::path Index() const { return dir.path() / "hInfo"; }
};

// The size text is filled for a file that exists even when the check refuses it. 2048 bytes hold a
// trailer and read 2.00 KB; 1023 bytes are one short of a trailer.
TEST_F(IndexTest, CheckInfoTargetTable) {
    MakeSavedFile(dir.path() / "scan.img", INFO_KIND_SCAN_INFO, 2048);
    MakeSavedFile(dir.path() / "short.img", INFO_KIND_SCAN_INFO, 1023);
    struct Case {
        const char* name;
        uint8_t kind;
        bool ok;
        const char* size;  // null: left as it was
    } cases[] = {
        {"scan.img", INFO_KIND_SCAN_INFO, true, "2.00 KB"},
        {"scan.img", INFO_KIND_PARTITION_SCAN, false, "2.00 KB"},
        {"short.img", INFO_KIND_SCAN_INFO, false, "1023.00 bytes"},
        {"missing.img", INFO_KIND_SCAN_INFO, false, nullptr},
    };
    for (const Case& c : cases) {
        std::string size = "untouched";
        EXPECT_EQ(CheckInfoTarget((dir.path() / c.name).string(), c.kind, &size), c.ok) << c.name;
        EXPECT_EQ(size, c.size ? c.size : "untouched") << c.name;
    }
}

TEST_F(IndexTest, LongPathSurvivesIndexAndListsNewestFirst) {
    // 259 units in all, the most the path field holds.
    const std::string stem = (dir.path() / "").string();
    // The stem ends in a separator, and 4 units go to ".img": a stem of 20 takes 235 letters, and
    // 20 + 235 + 4 = 259.
    const fs::path longPath = stem + std::string(259 - stem.size() - 4, 'L') + ".img";
    ASSERT_EQ(longPath.string().size(), 259u);
    const fs::path older = dir.path() / "older.img";
    MakeSavedFile(longPath, INFO_KIND_SCAN_INFO);
    MakeSavedFile(older, INFO_KIND_DISK_IMAGE);
    ASSERT_TRUE(AppendInfoRecord(app, Record(older.string(), INFO_KIND_DISK_IMAGE, "1-Feb-2024")));
    ASSERT_TRUE(AppendInfoRecord(app, Record(longPath.string(), INFO_KIND_SCAN_INFO)));

    // A fresh state shares only the install folder with the first, so what it lists must come from
    // the file.
    AppState reloaded;
    reloaded.config.m_strInstallPath = dir.path().string();
    const std::vector<SavedItem> items = LoadHistory(reloaded);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].path, longPath.string());
    EXPECT_EQ(items[0].kind, INFO_KIND_SCAN_INFO);
    // Appended second, hence record 1 in file order, though listed first. The 3000 bytes give 3000
    // / 1024 = 2.93 KB.
    EXPECT_EQ(items[0].recordIndex, 1u);
    EXPECT_EQ(items[0].sizeText, "2.93 KB");
    EXPECT_EQ(items[1].path, older.string());
    EXPECT_EQ(items[1].date, "1-Feb-2024");
    EXPECT_EQ(reloaded.scaninfo.m_infoRecords, app.scaninfo.m_infoRecords);
}

TEST_F(IndexTest, StaleAndCutRecordsAreDroppedAndRewriteForgetsThem) {
    const fs::path kept = dir.path() / "kept.img";
    const fs::path replaced = dir.path() / "replaced.img";  // now a drive image: kind 11 no longer matches
    const fs::path gone = dir.path() / "gone.img";
    MakeSavedFile(kept, INFO_KIND_SCAN_INFO);
    MakeSavedFile(replaced, INFO_KIND_VOLUME_IMAGE);
    for (const fs::path& p : {kept, replaced, gone}) AppendInfoRecord(app, Record(p.string(), INFO_KIND_SCAN_INFO));
    // A cut last record (half of one) is read padded with zeros and dropped.
    std::vector<uint8_t> index = ReadBytes(Index());
    // Copied out first, because inserting a vector's own range into itself is not allowed.
    const std::vector<uint8_t> first(index.begin(), index.begin() + 300);
    index.insert(index.end(), first.begin(), first.end());
    WriteBytes(Index(), index);

    const std::vector<SavedItem> items = LoadHistory(app);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].path, kept.string());
    ASSERT_TRUE(RewriteHistory(app));
    // Three whole records and a cut one shrink to the single record the load kept.
    EXPECT_EQ(ReadBytes(Index()).size(), kInfoRecordSize);
    EXPECT_EQ(LoadHistory(app).size(), 1u);

    // With no record left the rewrite keeps the file as it was.
    fs::remove(kept);
    EXPECT_TRUE(LoadHistory(app).empty());
    // The load has just emptied the state's records, so the rewrite returns false and the record
    // of the removed file stays in the index.
    EXPECT_FALSE(RewriteHistory(app));
    EXPECT_EQ(ReadBytes(Index()).size(), kInfoRecordSize);
}

TEST_F(IndexTest, MissingIndexGivesEmptyHistory) {
    // Put in the state only, never in the file, to show that a load without an index clears
    // earlier records.
    app.scaninfo.m_infoRecords.push_back(Record("/x.img", INFO_KIND_SCAN_INFO));
    EXPECT_TRUE(LoadHistory(app).empty());
    EXPECT_TRUE(app.scaninfo.m_infoRecords.empty());
}

// Every saver dates its record in one form: the day without a leading zero.
TEST(InfoRecordDate, DayWithoutLeadingZeroEnglishMonthFourDigitYear) {
    // Months count from 0 as in std::tm, so 2 is March.
    struct Case {
        int day, month, year;
        const char* text;
    } cases[] = {
        {5, 2, 2026, "5-Mar-2026"},   {1, 0, 2000, "1-Jan-2000"},    {9, 8, 1999, "9-Sep-1999"},
        {10, 9, 2026, "10-Oct-2026"}, {31, 11, 2038, "31-Dec-2038"},
    };
    for (const Case& c : cases) {
        std::tm t{};
        t.tm_mday = c.day;
        t.tm_mon = c.month;
        // tm_year counts from 1900: 2026 is stored as 126.
        t.tm_year = c.year - 1900;
        EXPECT_EQ(InfoRecordDate(t), c.text);
        InfoRecordBytes r{};
        ASSERT_TRUE(MakeInfoRecord(InfoRecordDate(t), "/x.img", INFO_KIND_DISK_IMAGE, INFO_STATUS_COMPLETED, r));
        EXPECT_EQ(InfoRecordView(r).Date(), c.text);
    }
}

TEST(InfoRecordView, ReadsFieldsAndToleratesAFieldWithoutTerminator) {
    InfoRecordBytes r = Record("/data/é.img", INFO_KIND_PARTITION_SCAN, "30-Dec-2026");
    r[kInfoStatusOffset] = 1;
    const InfoRecordView v(r);
    EXPECT_EQ(v.Path(), "/data/é.img");
    EXPECT_EQ(v.Date(), "30-Dec-2026");
    EXPECT_EQ(v.Kind(), INFO_KIND_PARTITION_SCAN);
    EXPECT_EQ(v.Status(), 1u);
    InfoRecordBytes full{};
    // Units are two bytes, low byte first. Filling each one leaves no zero to end the text, so the
    // read must stop at the field's length.
    for (size_t i = 0; i < kInfoDateUnits; ++i) full[2 * i] = 'd';
    EXPECT_EQ(InfoRecordView(full).Date(), std::string(kInfoDateUnits, 'd'));
}

}  // namespace
}  // namespace morvane
