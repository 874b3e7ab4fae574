// Table preview: CSV splitting and its bounds, dBASE files made by the dbf
// module of Python and checked against dbview, damaged dBASE headers, and
// the table box and column list of a SQL Server data file.
#include "preview/TableList.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "MdfBuilder.h"
#include "TestPaths.h"
#include "platform/Text.h"
#include "preview/MdfReader.h"
#include "preview/PreviewFile.h"

namespace morvane {
namespace {

using Rows = std::vector<std::vector<std::u16string>>;

// Copies the bytes as they are, zero and high bytes included, so a test needs no file on disk.
PreviewFileInfo TextFile(const std::string& text) {
    return MemoryPreviewFile(std::vector<uint8_t>(text.begin(), text.end()));
}

// Joins the titles without a separator, so column borders do not show. Tests that depend on the
// number of columns check it separately.
std::u16string Titles(const TableView& v) {
    std::u16string out;
    for (const TableColumn& c : v.columns) out += c.title;
    return out;
}

TEST(TableList, KindOfName) {
    // Only the last extension counts, in either case, and it needs its dot: csv alone has no kind.
    const std::vector<std::pair<std::u16string, int>> cases = {
        {u"a.csv", TABLE_KIND_CSV},
        {u"A.CSV", TABLE_KIND_CSV},
        {u"b.dbf", TABLE_KIND_DBF},
        {u"b.DbF", TABLE_KIND_DBF},
        {u"c.mdf", TABLE_KIND_MDF},
        {u"c.MDF", TABLE_KIND_MDF},
        {u"d.ldf", 0},
        {u"csv", 0},
        {u"e.csv.txt", 0},
        {u"", 0},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(TableKindOfName(name), kind) << Utf16ToUtf8(name);
}

TEST(TableList, CsvSplitting) {
    struct Case {
        const char* what;
        std::string text;
        std::u16string titles;
        Rows rows;
    };
    // A cell is stored when its comma or CR LF arrives. In the fifth case d has neither and is
    // lost, but c has already opened the row, so the row stays with an empty second cell. With abc
    // alone no row is opened. Rows are padded to the widest one, even those read before it, and an
    // empty file still has column A. Each byte becomes the character of the same number: 0x80 is
    // U+0080 here, not the euro sign that the dBASE reader makes of it.
    const std::vector<Case> cases = {
        {"two lines", "a,b\r\nc\r\n", u"AB", {{u"a", u"b"}, {u"c", u""}}},
        {"the first line is data", "name,qty\r\nx,1\r\n", u"AB", {{u"name", u"qty"}, {u"x", u"1"}}},
        {"a longer line adds a column", "a,b\r\nc,d,e\r\n", u"ABC", {{u"a", u"b", u""}, {u"c", u"d", u"e"}}},
        {"quotes are text", "\"x,y\",z\r\n", u"ABC", {{u"\"x", u"y\"", u"z"}}},
        {"the last unterminated cell is not shown", "a,b\r\nc,d", u"AB", {{u"a", u"b"}, {u"c", u""}}},
        {"an unterminated first cell shows nothing", "abc", u"A", {}},
        {"a lone CR or LF is text", "a\rb\nc\r\n", u"A", {{u"a\rb\nc"}}},
        {"CR CR LF keeps one CR", "a\r\r\n", u"A", {{u"a\r"}}},
        {"empty cells", ",,\r\n\r\n", u"ABC", {{u"", u"", u""}, {u"", u"", u""}}},
        {"bytes are not converted", "\xe9\x80,\x41\r\n", u"AB", {{u"\u00e9\u0080", u"A"}}},
        {"an empty file", "", u"A", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<TableView> v = PreviewCsvTable(TextFile(c.text), u"data.CSV");
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(Titles(*v), c.titles);
        EXPECT_EQ(v->rows, c.rows);
        EXPECT_FALSE(v->truncated);
        for (const TableColumn& col : v->columns) {
            EXPECT_FALSE(col.rightAligned);
            EXPECT_EQ(col.width, 100);
        }
    }
}

TEST(TableList, CsvColumnTitlesRunOnPastZ) {
    std::string line(26, ',');
    std::optional<TableView> v = PreviewCsvTable(TextFile(line + "\r\n"), u"wide.csv");
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->columns.size(), 27u);
    // 26 commas part 27 cells. A title is the letter A plus the column index, and index 26 gives
    // the character after Z, the opening bracket.
    EXPECT_EQ(Titles(*v), u"ABCDEFGHIJKLMNOPQRSTUVWXYZ[");
}

TEST(TableList, CsvCrLfAcrossChunks) {
    // The CR is the last byte of the first 512-byte chunk, the LF the first
    // of the next.
    std::string text = std::string(511, 'a') + "\r\n" + "b\r\n";
    std::optional<TableView> v = PreviewCsvTable(TextFile(text), u"x.csv");
    ASSERT_TRUE(v.has_value());
    // A reader that forgot the CR between two chunks would leave it in the first cell and join
    // both lines into one row.
    EXPECT_EQ(v->rows, (Rows{{std::u16string(511, u'a')}, {u"b"}}));
}

TEST(TableList, CsvBounds) {
    struct Case {
        const char* what;
        std::string text;
        size_t rows, columns, firstCellChars;
    };
    std::string manyRows;
    for (uint32_t i = 0; i < kTableMaxRows + 5; ++i) manyRows += "r\r\n";
    // Each case passes one bound. The 10 extra commas make 11 cells too many, and they are
    // dropped. The long cell loses its last 100 characters, but the comma after them is still seen
    // and opens the second column.
    const std::vector<Case> cases = {
        {"rows", manyRows, kTableMaxRows, 1, 1},
        {"columns", std::string(kTableMaxColumns + 10, ',') + "\r\n", 1, kTableMaxColumns, 0},
        {"cell characters", std::string(kTableMaxCellChars + 100, 'c') + ",\r\n", 1, 2, kTableMaxCellChars},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<TableView> v = PreviewCsvTable(TextFile(c.text), u"big.csv");
        ASSERT_TRUE(v.has_value());
        EXPECT_TRUE(v->truncated);
        EXPECT_EQ(v->rows.size(), c.rows);
        EXPECT_EQ(v->columns.size(), c.columns);
        ASSERT_FALSE(v->rows.empty());
        EXPECT_EQ(v->rows[0].size(), c.columns);
        EXPECT_EQ(v->rows[0][0].size(), c.firstCellChars);
    }
    // Exactly the bound is not truncated.
    std::string exact;
    // The flag means that something was left out, not that the table is full.
    for (uint32_t i = 0; i < kTableMaxRows; ++i) exact += "r\r\n";
    std::optional<TableView> v = PreviewCsvTable(TextFile(exact), u"big.csv");
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(v->truncated);
    EXPECT_EQ(v->rows.size(), kTableMaxRows);
}

TEST(TableList, CsvRefused) {
    // The name decides and not the content, which would make a good table in both calls.
    EXPECT_FALSE(PreviewCsvTable(TextFile(std::string("a,b\r\n")), u"a.txt").has_value());
    EXPECT_FALSE(PreviewCsvTable(TextFile(std::string("a,b\r\n")), u"csv").has_value());
}

// ---- dBASE ----

// A dBASE III file built byte by byte: fields (name, type, width), records
// (their field bytes, the deletion flag first).
std::vector<uint8_t> Dbf(uint8_t version, const std::vector<std::tuple<std::string, char, uint8_t>>& fields,
                         const std::vector<std::string>& records, int recordLength = -1, int recordCount = -1) {
    // Starts at 1 for the deletion flag that leads each record.
    size_t width = 1;
    for (const auto& f : fields) width += std::get<2>(f);
    // A negative argument means the true value. Any other goes into the header as given while the
    // records stay as they are, which is how the tests make a header that contradicts its file.
    if (recordLength < 0) recordLength = static_cast<int>(width);
    if (recordCount < 0) recordCount = static_cast<int>(records.size());
    // A 32-byte header, 32 bytes for each field and the terminator: three fields give 129.
    const size_t headerLength = 32 + 32 * fields.size() + 1;
    std::vector<uint8_t> b(32, 0);
    b[0] = version;
    // The count is stored low byte first, as are the two lengths after it.
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(recordCount) >> (8 * i));
    b[8] = static_cast<uint8_t>(headerLength);
    b[9] = static_cast<uint8_t>(headerLength >> 8);
    b[10] = static_cast<uint8_t>(recordLength);
    b[11] = static_cast<uint8_t>(recordLength >> 8);
    for (const auto& [name, type, w] : fields) {
        std::vector<uint8_t> d(32, 0);
        // The name has to end before offset 11, where the type is written.
        std::copy(name.begin(), name.end(), d.begin());
        d[11] = static_cast<uint8_t>(type);
        d[16] = w;
        b.insert(b.end(), d.begin(), d.end());
    }
    b.push_back(0x0D);
    for (const std::string& r : records) b.insert(b.end(), r.begin(), r.end());
    b.push_back(0x1A);
    return b;
}

TEST(TableList, DbfBuiltRecords) {
    // Three fields; the second record is deleted and still shown; 0xE9 is é
    // in the ANSI code page, 0x80 the euro sign.
    std::vector<uint8_t> dbf = Dbf(
        0x03, {{"NAME", 'C', 6}, {"QTY", 'N', 3}, {"CITY", 'C', 5}},
        {std::string(" ") + "Anna  " + " 12" + "K\xf6ln ", std::string("*") + "Bo    " + "  3" + "Oslo ",
         std::string(" ") + "C\xe9\x80   " + "  0" + "     "});
    std::optional<TableView> v = PreviewDbfTable(MemoryPreviewFile(dbf), u"t.dbf");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(Titles(*v), u"NAMEQTYCITY");
    for (const TableColumn& c : v->columns) {
        EXPECT_TRUE(c.rightAligned);
        EXPECT_EQ(c.width, 100);
    }
    // Cells keep their padding, and nothing in the row tells that the second record is deleted.
    EXPECT_EQ(v->rows, (Rows{{u"Anna  ", u" 12", u"K\u00f6ln "},
                             {u"Bo    ", u"  3", u"Oslo "},
                             {u"C\u00e9\u20ac   ", u"  0", u"     "}}));
    // Version 0x30 is shown too; a trailing end-of-file mark is not needed.
    dbf[0] = 0x30;
    // Takes off the end-of-file mark, so the file now ends with the last byte of the third record.
    dbf.pop_back();
    v = PreviewDbfTable(MemoryPreviewFile(dbf), u"t.dbf");
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->rows.size(), 3u);
    EXPECT_EQ(v->rows[2][2], u"     ");
}

TEST(TableList, DbfRefusedVersions) {
    for (uint8_t version : {0x83, 0x8B, 0x02, 0x04, 0xF5, 0x00}) {
        // The file is otherwise well formed and has a record, so the version byte alone causes the
        // refusal.
        std::vector<uint8_t> dbf = Dbf(version, {{"A", 'C', 2}}, {" xy"});
        EXPECT_FALSE(PreviewDbfTable(MemoryPreviewFile(dbf), u"t.dbf").has_value()) << int(version);
    }
    // The version is a valid one here, but three bytes are too few for a header.
    EXPECT_FALSE(PreviewDbfTable(MemoryPreviewFile(std::vector<uint8_t>{0x03, 0, 0}), u"t.dbf").has_value());
}

TEST(TableList, DbfDamagedHeaders) {
    // Field widths that run past the record: the cells show what lies inside
    // the record, and the next record's bytes are not taken.
    {
        // A record of 8 bytes is the flag and 7 more. A takes bytes 1 to 3 and B bytes 4 to 7, so
        // C would start at byte 8, where the next record begins, and stays empty.
        std::vector<uint8_t> dbf = Dbf(0x03, {{"A", 'C', 3}, {"B", 'C', 4}, {"C", 'C', 4}}, {" abcdefg", "*hijklmn"},
                                       8);
        std::optional<TableView> v = PreviewDbfTable(MemoryPreviewFile(dbf), u"t.dbf");
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->rows, (Rows{{u"abc", u"defg", u""}, {u"hij", u"klmn", u""}}));
    }
    // A field wider than the record is left out and the next fields move one
    // column to the left.
    {
        // The titles do not move with the cells: cde belongs to C but appears under WIDE, and the
        // last cell is padded.
        std::vector<uint8_t> dbf = Dbf(0x03, {{"A", 'C', 2}, {"WIDE", 'C', 200}, {"C", 'C', 3}}, {" abcde"}, 6);
        std::optional<TableView> v = PreviewDbfTable(MemoryPreviewFile(dbf), u"t.dbf");
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(Titles(*v), u"AWIDEC");
        EXPECT_EQ(v->rows, (Rows{{u"ab", u"cde", u""}}));
    }
    // A record count far beyond the file: only the records the file holds
    // (the last one cut short shows empty cells).
    {
        // Records are 5 bytes long and the third has only 3. With the end mark removed as well,
        // the file stops inside it, and its cell is empty instead of ij.
        std::vector<uint8_t> dbf = Dbf(0x03, {{"A", 'C', 4}}, {" abcd", " efgh", " ij"}, -1, 0x7FFFFFFF);
        dbf.pop_back();
        std::optional<TableView> v = PreviewDbfTable(MemoryPreviewFile(dbf), u"t.dbf");
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->rows, (Rows{{u"abcd"}, {u"efgh"}, {u""}}));
    }
    // A terminator within the last 32 bytes of the file still ends the
    // descriptors (a table without records).
    {
        std::vector<uint8_t> dbf = Dbf(0x03, {{"ONLY", 'C', 1}}, {});
        // 32 + 32 + 1 + 1 bytes. The terminator is at offset 64 with one byte after it, so the
        // reader must look for it before it asks for another full descriptor.
        ASSERT_EQ(dbf.size(), 66u);
        std::optional<TableView> v = PreviewDbfTable(MemoryPreviewFile(dbf), u"t.dbf");
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(Titles(*v), u"ONLY");
        EXPECT_TRUE(v->rows.empty());
    }
    // No terminator: at most ten descriptors, the unreadable ones as zeros.
    {
        // Room for the header, one descriptor and 8 bytes of a second. The record count is zero,
        // so there are no rows.
        std::vector<uint8_t> dbf(72, 0);
        dbf[0] = 0x03;
        dbf[32] = 'X';
        std::optional<TableView> v = PreviewDbfTable(MemoryPreviewFile(dbf), u"t.dbf");
        ASSERT_TRUE(v.has_value());
        ASSERT_EQ(v->columns.size(), 10u);
        EXPECT_EQ(v->columns[0].title, u"X");
        EXPECT_TRUE(v->rows.empty());
    }
    // A record length of zero: rows of empty cells, bounded by the file.
    {
        std::vector<uint8_t> dbf = Dbf(0x03, {{"A", 'C', 4}}, {" abcd"}, 0, 1000000);
        std::optional<TableView> v = PreviewDbfTable(MemoryPreviewFile(dbf), u"t.dbf");
        ASSERT_TRUE(v.has_value());
        // The header claims a million records of no length, so reading never moves forward and the
        // file size has to limit the rows.
        EXPECT_LE(v->rows.size(), dbf.size());
        for (const auto& row : v->rows) EXPECT_EQ(row, std::vector<std::u16string>{u""});
    }
}

TEST(TableList, DbfRowBound) {
    std::vector<std::string> records(kTableMaxRows + 3, " x");
    std::vector<uint8_t> dbf = Dbf(0x03, {{"A", 'C', 1}}, records);
    std::optional<TableView> v = PreviewDbfTable(MemoryPreviewFile(dbf), u"t.dbf");
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->truncated);
    EXPECT_EQ(v->rows.size(), kTableMaxRows);
}

// dBASE files written by the dbf module of Python; dbview lists the same
// fields and records.
class DbfFromTools : public ::testing::Test {
protected:
    // googletest does not run the test body after a skip or a fatal failure here, so the tests can
    // rely on both tools.
    void SetUp() override {
        REQUIRE_TOOL("dbview");
        if (std::system("/usr/bin/python3 -c 'import dbf' >/dev/null 2>&1") != 0) {
            // Under CI a skip would let the comparison disappear unnoticed, so there the missing
            // module is a failure.
            if (test::UnderCi()) FAIL() << "the dbf module of /usr/bin/python3 is expected under CI";
            GTEST_SKIP() << "the dbf module of /usr/bin/python3 is not installed";
        }
    }

    std::vector<uint8_t> Make(const std::string& file, const std::string& script) {
        std::filesystem::path py = m_dir.path() / "make.py";
        std::ofstream(py) << "import dbf\n" << script;
        std::string cmd = "cd '" + m_dir.path().string() + "' && /usr/bin/python3 make.py";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        // A file that was not made reads as an empty vector. The failed expectation above does not
        // stop the test, so callers assert that the result is not empty.
        std::ifstream in(m_dir.path() / file, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    std::string Run(const std::string& args) {
        // The same output file is overwritten by each call. Make has to run first, as dbview is
        // started in the folder where the script left its table.
        std::filesystem::path out = m_dir.path() / "out.txt";
        std::string cmd = "cd '" + m_dir.path().string() + "' && dbview " + args + " > out.txt";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream in(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // dbview's field names (-e -o -r): the first word of each line after
    // the heading.
    std::vector<std::u16string> FieldNames(const std::string& file) {
        std::istringstream lines(Run("-e -o -r " + file));
        std::vector<std::u16string> names;
        std::string line;
        // Drops the heading line, which would otherwise count as a field.
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::string name = line.substr(0, line.find_first_of(" \t"));
            if (!name.empty()) names.push_back(Cp1252ToUtf16(name));
        }
        return names;
    }

    // dbview's records with deleted ones (-b -D): the flag, then the fields
    // as stored, each followed by the delimiter.
    Rows Records(const std::string& file) {
        std::istringstream lines(Run("-b -D -d '|' " + file));
        Rows rows;
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::u16string> cells;
            // Each cell ends at its delimiter, so three fields give three cells and no empty one
            // after the last bar. A line without a bar gives an empty row, because npos + 1 is 0,
            // and the comparison then fails.
            size_t at = line.find('|') + 1;  // after the deletion flag
            for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
                cells.push_back(Cp1252ToUtf16(line.substr(at, bar - at)));
            }
            rows.push_back(std::move(cells));
        }
        return rows;
    }

    test::TempDir m_dir;
};

TEST_F(DbfFromTools, ThreeFields) {
    std::vector<uint8_t> dbf = Make("three.dbf", R"(
t = dbf.Table('three.dbf', 'name C(10); qty N(5,0); city C(8)', codepage='cp1252', dbf_type='db3')
t.open(dbf.READ_WRITE)
t.append(('Anna', 12, 'K\u00f6ln'))
t.append(('Bo', 3, 'Oslo'))
t.append(('C\u00e9line', 0, ''))
with t[1] as r:
    dbf.delete(r)
t.close()
)");
    ASSERT_FALSE(dbf.empty());
    std::optional<TableView> v = PreviewDbfTable(MemoryPreviewFile(dbf), u"three.dbf");
    ASSERT_TRUE(v.has_value());
    std::vector<std::u16string> titles;
    for (const TableColumn& c : v->columns) titles.push_back(c.title);
    EXPECT_EQ(titles, FieldNames("three.dbf"));
    // Guards against two lists that agree only because both are empty.
    EXPECT_EQ(titles.size(), 3u);
    EXPECT_EQ(v->rows, Records("three.dbf"));
    ASSERT_EQ(v->rows.size(), 3u);
    EXPECT_EQ(v->rows[0][2], u"K\u00f6ln    ");
    EXPECT_EQ(v->rows[1][0], u"Bo        ");  // deleted, shown
}

TEST_F(DbfFromTools, TwelveFieldsShowTen) {
    // The widths run from 6 to 17, so a wrong field offset would shift the text of the cells.
    std::vector<uint8_t> dbf = Make("twelve.dbf", R"(
fields = '; '.join('f%02d C(%d)' % (i, 6 + i) for i in range(12))
t = dbf.Table('twelve.dbf', fields, codepage='cp1252', dbf_type='db3')
t.open(dbf.READ_WRITE)
for k in range(4):
    t.append(tuple('r%dc%d' % (k, i) for i in range(12)))
t.close()
)");
    ASSERT_FALSE(dbf.empty());
    std::optional<TableView> v = PreviewDbfTable(MemoryPreviewFile(dbf), u"twelve.dbf");
    ASSERT_TRUE(v.has_value());
    std::vector<std::u16string> names = FieldNames("twelve.dbf");
    ASSERT_EQ(names.size(), 12u);
    ASSERT_EQ(v->columns.size(), 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(v->columns[i].title, names[i]);
    Rows expected = Records("twelve.dbf");
    ASSERT_EQ(expected.size(), 4u);
    // dbview lists all twelve fields, so the last two are cut off before comparing.
    for (auto& row : expected) row.resize(10);
    EXPECT_EQ(v->rows, expected);
}

// ---- SQL Server data files ----

TEST(TableList, MdfTableBoxSortedAndColumns) {
    std::vector<uint8_t> mdf = test::MdfBuilder()
                                   .Table(301, u"Orders", {{u"id", 56, 4}, {u"note", 167, 50, true}})
                                   .Table(302, u"Customers",
                                          {{u"cid", 56, 4}, {u"name", 231, 80, true}, {u"born", 61, 8}})
                                   .Table(303, u"items")
                                   .Bytes();
    MdfReader reader(MemoryPreviewFile(mdf), u"shop.mdf");
    ASSERT_EQ(reader.ReadMdfTables(), 1);
    std::vector<MdfTableBoxEntry> box = FillMdfTableBox(reader);
    ASSERT_EQ(box.size(), 3u);
    EXPECT_EQ(box[0].name, u"Customers");
    // The order ignores case: by character code the lower-case items would come after Orders.
    EXPECT_EQ(box[1].name, u"items");
    EXPECT_EQ(box[2].name, u"Orders");
    EXPECT_EQ(box[0].objectId, 302u);
    // The table member is the position in the reader's own list, in the order of the builder
    // calls, and not the row in the sorted box. It is what MdfTableColumns expects.
    EXPECT_EQ(box[0].table, 1u);
    EXPECT_EQ(box[2].table, 0u);

    TableView v = MdfTableColumns(reader, box[0].table);
    ASSERT_EQ(v.columns.size(), 4u);
    EXPECT_EQ(Titles(v), u"NameData typeSizeNULL");
    const std::vector<std::pair<bool, int>> layout = {{false, 220}, {true, 100}, {true, 80}, {false, 100}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(v.columns[i].rightAligned, layout[i].first);
        EXPECT_EQ(v.columns[i].width, layout[i].second);
    }
    // The columns come in the reverse of the order they were added, and the type is shown as its
    // number.
    EXPECT_EQ(v.rows, (Rows{{u"born", u"61", u"8", u"Not Null"},
                            {u"name", u"231", u"80", u"Allow Null"},
                            {u"cid", u"56", u"4", u"Not Null"}}));
    EXPECT_TRUE(MdfTableColumns(reader, box[1].table).rows.empty());
    // A position past the list: the columns and no rows.
    TableView none = MdfTableColumns(reader, 99);
    EXPECT_EQ(none.columns.size(), 4u);
    EXPECT_TRUE(none.rows.empty());
}

}  // namespace
}  // namespace morvane
