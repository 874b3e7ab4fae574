// What the found-files list shows: file-type groups, icons, type texts,
// decoded dates and the list's sort order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "scan/FileTypes.h"
#include "scan/FoundListView.h"

namespace morvane {
namespace {

using namespace scan;

// The lookup is case-sensitive: "jpg" is in group 2 but "JPG" in none, so callers fold the case
// first, as FileTypeExtension does. "NoExt" counts only in this exact spelling. Group 0 means no
// group, and r29 is the last of the numbered archive parts.
TEST(FileTypeGroups, FinalTable) {
    struct Case {
        const char* ext;
        unsigned group;
    } cases[] = {
        {"JPG", 0}, {"jpg", 2}, {"jar", 8}, {"bat", 8},    {"css", 10},  {"js", 10}, {"jsp", 10},
        {"r00", 7}, {"r29", 7}, {"r30", 0}, {"NoExt", 11}, {"noext", 0}, {"doc", 3}, {"mp3", 4},
        {"wma", 5}, {"txt", 6}, {"mdf", 9}, {"pst", 10},   {"xyz", 0},   {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(GetFileTypeGroup(std::string_view(c.ext)), c.group) << c.ext;
    EXPECT_EQ(FileTypeExtension(u"archive.TAR.GZ"), u"gz");
    EXPECT_EQ(FileTypeExtension(u"README"), u"NoExt");
    // A name ending in a dot has an empty extension, which is not the same as having no dot:
    // "README" gives NoExt, "report." gives an empty text and so group 0.
    EXPECT_EQ(FileTypeExtension(u"report."), u"");
}

// The folder attribute outranks the name, so "dir.jpg" gets the folder picture 0. A deleted item
// gets a different picture: the JPEG goes from 33 to 3 and a folder from 0 to 1. "report." falls
// back to 2 like an unknown extension, while "README" gets 56.
TEST(FileTypeIcons, Pictures) {
    struct Case {
        const char16_t* name;
        uint8_t attr;
        bool deleted;
        int index;
    } cases[] = {
        {u"Photo.JPEG", 0x20, false, 33}, {u"Photo.JPEG", 0x20, true, 3}, {u"dir", 0x10, true, 1},
        {u"dir.jpg", 0x10, false, 0},     {u"README", 0x20, false, 56},   {u"icon.ico", 0x20, false, 56},
        {u"backup.bkf", 0x20, false, 10}, {u"data.xyz", 0x20, false, 2},  {u"archive.tar.gz", 0x20, false, 44},
        {u"report.", 0x20, false, 2},     {u"x.cdx", 0x20, false, 12},    {u"x.msp", 0x20, false, 11},
        {u"a.r29", 0x20, false, 44},
    };
    for (const Case& c : cases) EXPECT_EQ(GetIconIndex(c.name, c.attr, c.deleted), c.index);
    EXPECT_EQ(IconKeys().size(), 60u);
    EXPECT_EQ(MapExtensionToIconExtension(u"X.Reg"), ".reg");
}

// Puts the two halves of each 8-byte stamp where the decoders look: low half in the first four
// bytes, high half in the next four.
FoundItem WithTimes(uint32_t mLow, uint32_t mHigh, uint32_t cLow = 0, uint32_t cHigh = 0) {
    FoundItem r{};
    r.attr = FOUND_ATTR_FILE;
    StoreU32(r.modified, mLow);
    StoreU32(r.modified + 4, mHigh);
    StoreU32(r.created, cLow);
    StoreU32(r.created + 4, cHigh);
    return r;
}

// The same eight bytes mean different things by file system, so the coding is passed in with the
// record. The time zone is fixed to UTC first so the expected texts hold on any machine.
TEST(ListDates, EngineCodings) {
    setenv("TZ", "UTC", 1);
    tzset();
    // FAT: DOS time 09:05:00, date 2012-07-04.
    const uint16_t dosDate = static_cast<uint16_t>(((2012 - 1980) << 9) | (7 << 5) | 4);
    const uint16_t dosTime = static_cast<uint16_t>((9 << 11) | (5 << 5));
    EXPECT_EQ(ListDateText(WithTimes(dosTime, dosDate), false, TimeCoding::Fat), "07-04-2012 09:05:00");
    EXPECT_EQ(ListDateText(WithTimes(dosTime, 0), false, TimeCoding::Fat), "--------");
    // NTFS FILETIME of 2000-01-01 00:00:00 UTC; a zero high half shows no date.
    const uint64_t ft = 125911584000000000ull;
    EXPECT_EQ(
        ListDateText(WithTimes(static_cast<uint32_t>(ft), static_cast<uint32_t>(ft >> 32)), false, TimeCoding::Ntfs),
        "01-01-2000 00:00:00");
    EXPECT_EQ(ListDateText(WithTimes(12345, 0), false, TimeCoding::Ntfs), "--------");
    // exFAT: the stamp in the high half; an impossible stamp shows no date.
    EXPECT_EQ(ListDateText(WithTimes(0, (static_cast<uint32_t>(dosDate) << 16) | dosTime), false, TimeCoding::Exfat),
              "07-04-2012 09:05:00");
    EXPECT_EQ(ListDateText(WithTimes(0, 0x00000001), false, TimeCoding::Exfat), "--------");
    // Optical decimal: seven-digit date and a one-digit time.
    EXPECT_EQ(ListDateText(WithTimes(7, 4072012), false, TimeCoding::Optical), "07-04-2012 00:00:07");
    EXPECT_EQ(ListDateText(WithTimes(7, 4072012, 1, 1), true, TimeCoding::Optical), "--------");
    // HFS: seconds since 1904 in the low half alone.
    FoundItem hfs = WithTimes(0, 0);
    // The coding passed below is still Optical; the HFS mark in extra is what switches to seconds
    // since 1904.
    hfs.extra = OPTFS_HFS;
    EXPECT_EQ(FormatListDate(DecodeHfsTime(0)), "01-01-1904 00:00:00");
    // Day 59 counted from 1 January is 29 February, because 1904 is a leap year; day 60 is then 1
    // March.
    EXPECT_EQ(FormatListDate(DecodeHfsTime(59u * 86400u)), "02-29-1904 00:00:00");
    EXPECT_EQ(FormatListDate(DecodeHfsTime(60u * 86400u)), "03-01-1904 00:00:00");
    // 3661 seconds are one hour, one minute and one second past that midnight.
    StoreU32(hfs.modified, 60u * 86400u + 3661u);
    EXPECT_EQ(ListDateText(hfs, false, TimeCoding::Optical), "03-01-1904 01:01:01");
}

// Only one state is shown for a file, by rank: encrypted hides compressed, and overwritten hides
// both compressed and deleted. A folder shows no compression.
TEST(ListTexts, TypesAndIds) {
    FoundItem r{};
    r.attr = FOUND_ATTR_FILE;
    r.flags = FOUND_FLAG_ENCRYPTED | FOUND_FLAG_COMPRESSED;
    EXPECT_EQ(ListTypeText(r), "Encrypted File");
    r.flags = FOUND_FLAG_COMPRESSED | FOUND_FLAG_DELETED;
    EXPECT_EQ(ListTypeText(r), "Compressed Deleted File");
    // A deleted file with nothing of its own left says so first.
    r.flags = FOUND_FLAG_COMPRESSED | FOUND_FLAG_DELETED | FOUND_FLAG_OVERWRITTEN;
    EXPECT_EQ(ListTypeText(r), "Overwritten File");
    r.flags = FOUND_FLAG_COMPRESSED | FOUND_FLAG_DELETED;
    r.attr = FOUND_ATTR_FOLDER;
    EXPECT_EQ(ListTypeText(r), "Deleted Folder");
    // Padded to seven places, so ids line up on the right; a longer one such as -2147483648 is
    // shown in full.
    EXPECT_EQ(ListFileIdText(42), "     42");
    EXPECT_EQ(ListFileIdText(-2), "     -2");  // a node the scan made, not 4294967294
    EXPECT_EQ(ListFileIdText(INT32_MIN), "-2147483648");
    EXPECT_EQ(DateTextToKey("--------"), 0);
    // A key for ordering, not a time: years count 365 days and months 30. A row without a date
    // gets 0 and so sorts below dated ones.
    EXPECT_EQ(DateTextToKey("07-04-2012 09:05:00"), ((((2012LL * 365 + 7 * 30 + 4) * 24 + 9) * 60 + 5) * 60));
    // Numbers above the 32-bit signed range stop at 2147483647 rather than wrapping to a negative
    // value.
    EXPECT_EQ(CellTextToNumber("3000000000"), 2147483647);
    EXPECT_EQ(CellTextToNumber("     42"), 42);
}

std::vector<int64_t> Keys(const std::vector<SortRow>& rows) {
    std::vector<int64_t> k;
    for (const auto& r : rows) k.push_back(r.key);
    return k;
}

TEST(ListSort, NumbersDatesAndText) {
    std::vector<SortRow> rows;
    // The two sizes above the limit get the same key, so the expected result starts with
    // 2147483647 twice.
    for (const char* size : {"10", "3000000000", "5", "2147483648", "0"}) rows.push_back({u"", CellTextToNumber(size)});
    std::vector<size_t> order;
    ASSERT_TRUE(SortRows(rows, SortKind::Number, false, 0, -1, &order));  // first click: descending
    EXPECT_EQ(Keys(rows), (std::vector<int64_t>{2147483647, 2147483647, 10, 5, 0}));
    // order tells where each row came from: "10" was row 0 and ends up third, after the two capped
    // sizes.
    EXPECT_EQ(order[2], 0u);
    // Undated rows come first ascending.
    std::vector<SortRow> dates;
    for (const char* d : {"07-04-2012 09:05:00", "--------", "01-01-2000 00:00:00"})
        dates.push_back({u"", DateTextToKey(d)});
    SortRows(dates, SortKind::Date, true);
    EXPECT_EQ(dates[0].key, 0);
    EXPECT_EQ(dates[1].key, DateTextToKey("01-01-2000 00:00:00"));
    // Text ignores case; rows equal but for case keep their order when they
    // are the only difference.
    std::vector<SortRow> names = {{u"b", 0}, {u"A", 0}, {u"c", 0}, {u"a", 0}};
    SortRows(names, SortKind::Text, true);
    // "A" and "a" take the first two places, so b and c follow; comparing by character code would
    // have put "a" after "A" but also upper case before all lower case.
    EXPECT_EQ(names[2].text, u"b");
    EXPECT_EQ(names[3].text, u"c");
    // With the same number for the last two arguments SortRows reports false, unlike the first
    // call above with 0 and -1.
    EXPECT_FALSE(SortRows(names, SortKind::Text, true, 2, 2));
}

}  // namespace
}  // namespace morvane
