// SQL Server data-file reader over files made by MdfBuilder: which rows
// make tables and columns, the torn bits put back per 512-byte sector, the
// page classification, and damaged or hostile pages.
#include "preview/MdfReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MdfBuilder.h"
#include "preview/PreviewFile.h"

namespace morvane {
namespace {

using test::MdfBuilder;
using test::MdfColumnDef;

std::vector<std::u16string> TableNames(const MdfReader& r) {
    std::vector<std::u16string> names;
    for (const MdfTable& t : r.Tables()) names.push_back(t.name);
    return names;
}

std::vector<std::u16string> ColumnNames(const MdfTable& t) {
    std::vector<std::u16string> names;
    for (const MdfColumn& c : t.columns) names.push_back(c.name);
    return names;
}

// A file's bytes that remembers how far it was read.
class WatchedSource : public PreviewByteSource {
public:
    explicit WatchedSource(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    uint64_t Size() const override { return m_bytes.size(); }
    bool Read(uint64_t offset, uint8_t* buffer, size_t count) override {
        m_end = std::max<uint64_t>(m_end, offset + count);
        std::fill(buffer, buffer + count, 0);
        if (offset >= m_bytes.size()) return count == 0;
        size_t n = static_cast<size_t>(std::min<uint64_t>(count, m_bytes.size() - offset));
        std::copy_n(m_bytes.begin() + static_cast<ptrdiff_t>(offset), n, buffer);
        return n == count;
    }
    uint64_t m_end = 0;

private:
    std::vector<uint8_t> m_bytes;
};

TEST(MdfReader, TablesAndColumnValues) {
    MdfColumnDef note{u"note", 167, 300, true};
    note.columnStatus = 0x05;
    std::vector<uint8_t> mdf = MdfBuilder()
                                   .Table(2001, u"Orders", {{u"id", 56, 4}, note, {u"when", 61, 8}})
                                   .Table(2002, u"Kunden\u00e4")
                                   .Bytes();
    MdfReader r(MemoryPreviewFile(mdf), u"shop.mdf");
    ASSERT_EQ(r.ReadMdfTables(), 1);
    ASSERT_EQ(TableNames(r), (std::vector<std::u16string>{u"Orders", u"Kunden\u00e4"}));
    const MdfTable& orders = r.Tables()[0];
    EXPECT_EQ(orders.objectId, 2001u);
    EXPECT_EQ(r.Tables()[1].objectId, 2002u);
    ASSERT_EQ(ColumnNames(orders), (std::vector<std::u16string>{u"id", u"note", u"when"}));
    const MdfColumn& c = orders.columns[1];
    EXPECT_EQ(c.typeCode, 167);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.length, 300);
    EXPECT_EQ(c.userType, 167);
    EXPECT_EQ(c.columnId, 2);
    EXPECT_EQ(c.columnOrder, 2);
    EXPECT_EQ(c.columnStatus, 0x05);
    EXPECT_EQ(orders.columns[0].status, 0);
    EXPECT_TRUE(r.Tables()[1].columns.empty());
    // Reading again gives the same list, not a second copy.
    ASSERT_EQ(r.ReadMdfTables(), 1);
    EXPECT_EQ(r.Tables().size(), 2u);
}

TEST(MdfReader, WhichRowsMakeTables) {
    MdfBuilder b;
    b.Row(1, MdfBuilder::TableRow(10, u"Live"));
    b.Row(1, MdfBuilder::TableRow(11, u"Deleted", true));
    std::vector<uint8_t> ghost1C = MdfBuilder::TableRow(12, u"Ghost1C");
    ghost1C[0] = 0x1C;
    b.Row(1, ghost1C);
    b.Row(1, MdfBuilder::TableRow(13, u"dtproperties"));
    b.Row(1, MdfBuilder::TableRow(14, u"DTProperties"));
    b.Row(1, MdfBuilder::TableRow(15, u"sysobjects", false, "S "));
    b.Row(1, MdfBuilder::TableRow(16, u"AView", false, "V "));
    std::vector<uint8_t> notFixed = MdfBuilder::TableRow(17, u"OtherShape");
    notFixed[2] = 0x2C;
    b.Row(1, notFixed);
    b.Row(1, MdfBuilder::TableRow(18, u"WideRow", false, "U ", 0x13));
    b.Row(1, MdfBuilder::TableRow(19, u"dtproperties2"));
    MdfReader r(MemoryPreviewFile(b.Bytes()), u"x.mdf");
    ASSERT_EQ(r.ReadMdfTables(), 1);
    EXPECT_EQ(TableNames(r), (std::vector<std::u16string>{u"Live", u"WideRow", u"dtproperties2"}));
}

TEST(MdfReader, NoUserTable) {
    const std::vector<std::vector<uint8_t>> files = {
        MdfBuilder().Bytes(),
        MdfBuilder().Row(1, MdfBuilder::TableRow(13, u"dtproperties")).Bytes(),
        MdfBuilder().Row(1, MdfBuilder::TableRow(10, u"Gone", true)).Bytes(),
        {},
        std::vector<uint8_t>(8191, 0x01),
    };
    for (const auto& f : files) {
        MdfReader r(MemoryPreviewFile(f), u"x.mdf");
        EXPECT_EQ(r.ReadMdfTables(), 0);
        EXPECT_TRUE(r.Tables().empty());
    }
    MdfReader noSource(PreviewFileInfo{}, u"x.mdf");
    EXPECT_EQ(noSource.ReadMdfTables(), 0);
}

TEST(MdfReader, WhichRowsMakeColumns) {
    MdfColumnDef ghost{u"old", 56, 4};
    ghost.ghost = true;
    MdfColumnDef second{u"second", 56, 4};
    second.columnStatus = 1;  // a variable-length column before the name
    MdfBuilder b;
    b.Table(7, u"T", {{u"a", 56, 4}, ghost, second});
    b.Table(8, u"AllGhosts", {ghost, ghost});
    b.Row(3, MdfBuilder::ColumnRow(7, {u"narrow", 167, 20}, 0x1C));
    b.Row(3, MdfBuilder::ColumnRow(99, {u"orphan", 56, 4}));
    std::vector<uint8_t> notFixed = MdfBuilder::ColumnRow(7, {u"shape", 56, 4});
    notFixed[2] = 0x2A;
    b.Row(3, notFixed);
    MdfReader r(MemoryPreviewFile(b.Bytes()), u"x.mdf");
    ASSERT_EQ(r.ReadMdfTables(), 1);
    ASSERT_EQ(r.Tables().size(), 2u);
    EXPECT_EQ(ColumnNames(r.Tables()[0]), (std::vector<std::u16string>{u"a", u"second", u"narrow"}));
    EXPECT_EQ(r.Tables()[0].columns[2].length, 20);
    // Offered in the box, with no columns.
    EXPECT_EQ(r.Tables()[1].name, u"AllGhosts");
    EXPECT_TRUE(r.Tables()[1].columns.empty());
}

TEST(MdfReader, ColumnsGoToEveryTableWithTheId) {
    std::vector<uint8_t> mdf =
        MdfBuilder().Table(5, u"One").Table(5, u"Two").Row(3, MdfBuilder::ColumnRow(5, {u"c", 56, 4})).Bytes();
    MdfReader r(MemoryPreviewFile(mdf), u"x.mdf");
    ASSERT_EQ(r.ReadMdfTables(), 1);
    ASSERT_EQ(r.Tables().size(), 2u);
    EXPECT_EQ(ColumnNames(r.Tables()[0]), std::vector<std::u16string>{u"c"});
    EXPECT_EQ(ColumnNames(r.Tables()[1]), std::vector<std::u16string>{u"c"});
}

TEST(MdfReader, ColumnsInFileOrderAcrossPages) {
    MdfBuilder b;
    b.Table(1000, u"Big");
    for (int i = 0; i < 300; ++i)
        b.Row(3, MdfBuilder::ColumnRow(1000, {u"c" + std::u16string(1, u'A' + i % 26), 56, static_cast<uint16_t>(i)}));
    MdfReader r(MemoryPreviewFile(b.Bytes()), u"x.mdf");
    ASSERT_EQ(r.ReadMdfTables(), 1);
    const MdfTable& t = r.Tables()[0];
    ASSERT_EQ(t.columns.size(), 300u);
    for (uint16_t i = 0; i < 300; ++i) EXPECT_EQ(t.columns[i].length, i);
}

// The page's saved bits with those of one sector replaced.
uint32_t TornWith(const MdfBuilder& b, size_t page, uint32_t sector, uint32_t bits) {
    return (b.MatchingTornBits(page) & ~(3u << (2 * sector))) | ((bits & 3u) << (2 * sector));
}

TEST(MdfReader, TornBitsOfNames) {
    struct Case {
        const char* what;
        uint16_t at;  // record offset in the page; the name starts at + 50
        uint32_t sector, bits;
        std::u16string stored, shown;
    };
    const std::vector<Case> cases = {
        // The name starts at 1019: 'C' (0x43) ends sector 1 at 1023 and gets
        // the saved bits 2 (bits 2 and 3 of the torn word): 0x42.
        {"low byte at a sector end", 969, 1, 2, u"ABCD", u"ABBD"},
        {"saved bits 1", 969, 1, 1, u"ABCD", u"ABAD"},
        // The same sector end in the high byte of a character.
        {"high byte at a sector end", 970, 1, 3, u"ABCD",
         u"A\x0342"
         u"CD"},
        // The bits of another sector do not matter.
        {"another sector's bits", 969, 2, 2, u"ABCD", u"ABCD"},
        // A name crossing from sector 0 into sector 1 is used as read.
        {"sector 0 end, bits 0 and 1", 457, 0, 2, u"WXYZ", u"WXYZ"},
        {"sector 0 end, sector 1's bits", 457, 1, 2, u"WXYZ", u"WXYZ"},
        // A name starting in sector 5 is mended at the end of sector 5 (bits
        // 10 and 11).
        {"sector 5 end", 5 * 512 + 511 - 50 - 2, 5, 1, u"ABCD", u"AACD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MdfBuilder b;
        size_t page = b.AddPage(1);
        b.PutRecord(page, c.at, MdfBuilder::TableRow(42, c.stored));
        b.SetTornBits(page, TornWith(b, page, c.sector, c.bits));
        MdfReader r(MemoryPreviewFile(b.Bytes()), u"x.mdf");
        ASSERT_EQ(r.ReadMdfTables(), 1);
        EXPECT_EQ(TableNames(r), std::vector<std::u16string>{c.shown});
    }
}

TEST(MdfReader, OnlyTheFirstSectorEndOfAValueIsMended) {
    // A 258-character name from 1020 crosses the ends of sectors 1 (1023)
    // and 2 (1535, the high byte of its last character): only the first is
    // mended.
    std::u16string name(258, u'D');  // 0x44
    MdfBuilder b;
    size_t page = b.AddPage(1);
    b.PutRecord(page, 970, MdfBuilder::TableRow(42, name));
    b.SetTornBits(page, b.MatchingTornBits(page) | (3u << 2) | (3u << 4));
    MdfReader r(MemoryPreviewFile(b.Bytes()), u"x.mdf");
    ASSERT_EQ(r.ReadMdfTables(), 1);
    std::u16string expected = name;
    expected[1] = 0x0344;  // high byte at 1023 mended from 0x00 to 0x03
    EXPECT_EQ(r.Tables()[0].name, expected);
}

TEST(MdfReader, TornBitsOfColumnValues) {
    // The row's values from R + 8: the length's high byte (R + 13) at the
    // end of sector 1 is mended; the narrow form's name end offset (R + 53,
    // the values' byte 45) is past their first 43 bytes and is used as read.
    MdfBuilder b;
    b.Table(9, u"T");
    size_t page = b.AddPage(3);
    b.PutRecord(page, 1010, MdfBuilder::ColumnRow(9, {u"len", 56, 0x0005}));
    std::vector<uint8_t> narrow = MdfBuilder::ColumnRow(9, {u"ab", 167, 7}, 0x1C);
    b.PutRecord(page, 3 * 512 - 1 - 53, narrow);
    uint32_t bits = TornWith(b, page, 1, 1);
    bits = (bits & ~(3u << 4));  // sector 2: would turn the end offset 59 into 56
    b.SetTornBits(page, bits);
    MdfReader r(MemoryPreviewFile(b.Bytes()), u"x.mdf");
    ASSERT_EQ(r.ReadMdfTables(), 1);
    const MdfTable& t = r.Tables()[0];
    ASSERT_EQ(t.columns.size(), 2u);
    EXPECT_EQ(t.columns[0].length, 0x0105);
    EXPECT_EQ(t.columns[0].name, u"len");
    EXPECT_EQ(t.columns[1].name, u"ab");
    EXPECT_EQ(t.columns[1].length, 7);
}

TEST(MdfReader, TornPagesReadAsWritten) {
    // A torn write stamps the last byte of sectors 1 to 15 and saves their
    // bits: the slot offsets at the page end are put back.
    MdfBuilder b;
    b.Table(77, u"Stamped", {{u"x", 56, 4}, {u"y", 167, 10, true}});
    b.Tear(1, 3);
    b.Tear(2, 3);
    std::vector<uint8_t> mdf = b.Bytes();
    ASSERT_EQ(mdf[2 * 8192 - 1], 0x03);  // slot 0's high byte stamped
    MdfReader r(MemoryPreviewFile(mdf), u"x.mdf");
    ASSERT_EQ(r.ReadMdfTables(), 1);
    ASSERT_EQ(TableNames(r), std::vector<std::u16string>{u"Stamped"});
    EXPECT_EQ(ColumnNames(r.Tables()[0]), (std::vector<std::u16string>{u"x", u"y"}));
}

TEST(MdfReader, WholePagesOnly) {
    // n whole pages and 100 bytes: the last whole page is read, nothing of
    // the part page.
    std::vector<uint8_t> mdf = MdfBuilder().Table(3, u"Last").Bytes();
    ASSERT_EQ(mdf.size(), 2u * 8192);
    std::vector<uint8_t> part(100, 0);
    part[0] = part[1] = 0x01;
    part[24] = 0x01;
    mdf.insert(mdf.end(), part.begin(), part.end());
    auto source = std::make_shared<WatchedSource>(mdf);
    PreviewFileInfo info;
    info.llSize = mdf.size();
    info.source = source;
    MdfReader r(info, u"x.mdf");
    ASSERT_EQ(r.ReadMdfTables(), 1);
    EXPECT_EQ(TableNames(r), std::vector<std::u16string>{u"Last"});
    EXPECT_LE(source->m_end, 2u * 8192);
}

TEST(MdfReader, OtherPagesHaveNoEffect) {
    MdfBuilder b;
    b.Table(1, u"Real");
    const std::vector<std::pair<uint32_t, std::pair<uint8_t, uint8_t>>> others = {
        {1, {0x01, 0x02}},  // index page of sysobjects
        {1, {0x01, 0x03}},  // text page
        {1, {0x02, 0x01}},  // another header version
        {5, {0x01, 0x01}},  // data page of another object
        {3, {0x01, 0x02}},  // index page of syscolumns
    };
    for (const auto& [id, type] : others) {
        size_t page = b.AddPage(id, type.first, type.second);
        b.AddRecord(page, MdfBuilder::TableRow(50, u"Fake"));
        b.AddRecord(page, MdfBuilder::ColumnRow(1, {u"fake", 56, 4}));
    }
    MdfReader r(MemoryPreviewFile(b.Bytes()), u"x.mdf");
    ASSERT_EQ(r.ReadMdfTables(), 1);
    EXPECT_EQ(TableNames(r), std::vector<std::u16string>{u"Real"});
    EXPECT_TRUE(r.Tables()[0].columns.empty());
}

TEST(MdfReader, DamagedRows) {
    // A name end offset not beyond its start: an empty name.
    {
        MdfBuilder b;
        std::vector<uint8_t> row = MdfBuilder::TableRow(1, u"abc");
        MdfBuilder::Put16(row, 48, 50);
        b.Row(1, row);
        row = MdfBuilder::TableRow(2, u"abc");
        MdfBuilder::Put16(row, 48, 10);
        b.Row(1, row);
        std::vector<uint8_t> col = MdfBuilder::ColumnRow(1, {u"col", 56, 4});
        MdfBuilder::Put16(col, 54, 3);
        b.Row(3, col);
        MdfReader r(MemoryPreviewFile(b.Bytes()), u"x.mdf");
        ASSERT_EQ(r.ReadMdfTables(), 1);
        EXPECT_EQ(TableNames(r), (std::vector<std::u16string>{u"", u""}));
        ASSERT_EQ(r.Tables()[0].columns.size(), 1u);
        EXPECT_EQ(r.Tables()[0].columns[0].name, u"");
        EXPECT_EQ(r.Tables()[0].columns[0].length, 4);
    }
    // A name running past the page ends that page; the next page is read.
    {
        MdfBuilder b;
        std::vector<uint8_t> row = MdfBuilder::TableRow(1, u"abc");
        MdfBuilder::Put16(row, 48, 0xFFFF);
        b.Row(1, row);
        b.Row(1, MdfBuilder::TableRow(2, u"SamePage"));
        size_t next = b.AddPage(1);
        b.AddRecord(next, MdfBuilder::TableRow(3, u"NextPage"));
        MdfReader r(MemoryPreviewFile(b.Bytes()), u"x.mdf");
        ASSERT_EQ(r.ReadMdfTables(), 1);
        EXPECT_EQ(TableNames(r), std::vector<std::u16string>{u"NextPage"});
    }
    // A column row whose values run past the page leaves an empty column;
    // one whose name runs past it keeps its values.
    {
        MdfBuilder b;
        b.Table(4, u"T");
        size_t page = b.AddPage(3);
        b.PutRecord(page, 8192 - 30, std::vector<uint8_t>{MdfBuilder::kLive, 0, 0x2E, 0, 4, 0, 0, 0});
        std::vector<uint8_t> col = MdfBuilder::ColumnRow(4, {u"far", 61, 8});
        MdfBuilder::Put16(col, 54, 0x2000);
        b.PutRecord(page, 200, col);
        MdfReader r(MemoryPreviewFile(b.Bytes()), u"x.mdf");
        ASSERT_EQ(r.ReadMdfTables(), 1);
        const MdfTable& t = r.Tables()[0];
        ASSERT_EQ(t.columns.size(), 2u);
        EXPECT_EQ(t.columns[0].typeCode, 0);
        EXPECT_EQ(t.columns[0].name, u"");
        EXPECT_EQ(t.columns[1].typeCode, 61);
        EXPECT_EQ(t.columns[1].name, u"");
    }
}

TEST(MdfReader, HostileSlotArrays) {
    // A slot count beyond what a page holds and slots pointing anywhere:
    // the reader stays inside the page.
    MdfBuilder b;
    size_t page = b.AddPage(1);
    b.AddRecord(page, MdfBuilder::TableRow(1, u"Kept"));
    std::vector<uint8_t>& p = b.Page(page);
    MdfBuilder::Put16(p, 22, 0xFFFF);
    for (size_t at = 96 + 60; at < 8190; at += 2) MdfBuilder::Put16(p, at, static_cast<uint16_t>(at * 7));
    MdfReader r(MemoryPreviewFile(b.Bytes()), u"x.mdf");
    ASSERT_EQ(r.ReadMdfTables(), 1);
    EXPECT_EQ(r.Tables()[0].name, u"Kept");
    EXPECT_LE(r.Tables().size(), kMdfMaxTables);
}

}  // namespace
}  // namespace morvane
