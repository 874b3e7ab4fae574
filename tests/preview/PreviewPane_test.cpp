// The preview pane driven as a user would, over a FAT volume made at test
// time and scanned in-process: archives (whole and damaged), a backup set,
// CSV, dBASE and SQL Server data files, the hex viewer's fallbacks and its
// scrolling; then the real console: a click on a file row and Show As Hex.
#include <gtest/gtest.h>

#include "FileBytes.h"
#include "MdfBuilder.h"
#include "MtfBuilder.h"
#include "PreviewVolume.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../save/SaveTestSupport.h"
#include "TestPaths.h"
#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "gui/console/FileListCtrl.h"
#include "gui/console/FileListModel.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/preview/HexViewer.h"
#include "gui/preview/PreviewPane.h"
#include "gui/preview/PreviewRowsModel.h"
#include "gui/ui/MessageBox.h"
#include "preview/PreviewClass.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::ShellQuote;

// Every grab of these tests gets the prefix "preview-", so "hex" is saved under the name
// "preview-hex".
void Grab(QWidget* w, const std::string& name) { test::SaveScreenGrab(w, "preview-" + name); }

// The characters are written as raw bytes, so the "\r\n" in the CSV text reaches the disk as it
// stands.
void WriteText(const fs::path& p, const std::string& text) { test::WriteBytes(p, {text.begin(), text.end()}); }

// Reads n bytes at offset at as a little-endian number, starting from the highest byte: 2E 01
// gives (0x01 << 8) | 0x2E = 0x12E. There is no range check, so at + n must lie within b, and n
// may be at most 4 for the result to fit.
uint32_t Le(const std::vector<uint8_t>& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
    return v;
}

// A dBASE III table of two fields (NAME C 10, AGE N 3) and two records.
std::vector<uint8_t> SmallDbf() {
    // The header is 32 bytes, two field descriptors of 32 and one terminator, 97 in all. A record
    // is one deletion mark plus the field widths, 1 + 10 + 3 = 14. Both fit in one byte, so the
    // high bytes at 9 and 11 are zero.
    const uint16_t headerLength = 32 + 2 * 32 + 1, recordLength = 1 + 10 + 3;
    std::vector<uint8_t> b(headerLength, 0);
    b[0] = 3;
    b[1] = 124, b[2] = 1, b[3] = 2;
    b[4] = 2;
    b[8] = static_cast<uint8_t>(headerLength), b[9] = 0;
    b[10] = static_cast<uint8_t>(recordLength), b[11] = 0;
    // Fills one 32-byte field descriptor: the name at its start, the type at byte 11, the width at
    // byte 16. The buffer starts as zeros, so a name shorter than 11 characters is already
    // terminated.
    auto field = [&](size_t at, const char* name, char type, uint8_t length) {
        for (size_t i = 0; name[i]; ++i) b[at + i] = static_cast<uint8_t>(name[i]);
        b[at + 11] = static_cast<uint8_t>(type);
        b[at + 16] = length;
    };
    field(32, "NAME", 'C', 10);
    field(64, "AGE", 'N', 3);
    // The terminator is the last header byte, at headerLength - 1 = 96. The records are appended
    // after it, which puts them where the header length says they begin.
    b[96] = 0x0D;
    // Each literal must be exactly recordLength characters: a space for "not deleted", the name
    // padded to 10, the age right-aligned in 3. A shorter literal would make insert read past its
    // end.
    for (const char* record : {" Ada        36", " Bob        41"}) b.insert(b.end(), record, record + recordLength);
    b.push_back(0x1A);
    return b;
}

// Gives UTF-8 text, which gtest can print in a trace.
std::string TextOf(const std::u16string& s) { return QString::fromStdU16String(s).toStdString(); }

// The image and what the tests expect of its files, made once.
struct Volume {
    fs::path image;
    std::vector<std::vector<std::string>> zipRows;  // zipinfo: name, size, compressed size, in archive order
    // The exact contents of notes.txt, blob.bin and README, kept so that the hex pages can be
    // compared with what was written and not with a second reading of the image.
    std::vector<uint8_t> notes, blob, readme;
    // Empty when the volume was made; otherwise the reason, and the other members may be only
    // partly filled.
    std::string failure;
};

// A fixed modification time for the archive members, so that the dates shown do not change from
// run to run.
constexpr const char* kZipTime = "2021-03-04 05:06:00";

// Writes the sample files to a folder under dir, copies the chosen ones into a FAT image and
// returns the image with the expected values. It cannot use ASSERT macros because it returns a
// value, so each failure is put into Volume::failure for the caller to check.
Volume MakeVolume(const fs::path& dir) {
    Volume v;
    const fs::path files = dir / "files";
    fs::create_directories(files);
    std::string a;
    // 50 times 6 characters gives 300 bytes. With 12 bytes in b.txt and 1000 in c.txt the three
    // members have different sizes, so rows in the wrong order or swapped columns show up in the
    // comparison.
    for (int i = 0; i < 50; ++i) a += "alpha\n";
    WriteText(files / "a.txt", a);
    WriteText(files / "b.txt", "hello world\n");
    WriteText(files / "c.txt", std::string(1000, 'c'));
    int status = 0;
    const std::string zipDir = ShellQuote(files.string());
    // The commands are joined with &&, so a failed cd or touch also gives a status other than 0.
    // The order of names on the command line fixes the order of the archive's entries, and -X
    // leaves out the extra file attributes.
    RunCommand(
        "cd " + zipDir + " && touch -d '" + kZipTime + "' a.txt b.txt c.txt && zip -q -X archive.zip a.txt b.txt c.txt",
        &status);
    if (status != 0) return v.failure = "zip failed", v;
    std::istringstream info(RunCommand("zipinfo -l " + ShellQuote((files / "archive.zip").string())));
    for (std::string line; std::getline(info, line);) {
        // In zipinfo's long listing a regular file's line starts with its permissions, hence with
        // '-'. The heading and the totals do not, and are skipped.
        if (line.empty() || line[0] != '-') continue;
        std::istringstream fields(line);
        std::string perm, ver, os, size, tx, csize, method, date, time, name;
        // Splits the line at white space, which works because the member names contain no spaces.
        // With -l the sixth column is the compressed size in bytes, not a ratio.
        fields >> perm >> ver >> os >> size >> tx >> csize >> method >> date >> time >> name;
        v.zipRows.push_back({name, size, csize});
    }
    if (v.zipRows.size() != 3) return v.failure = "zipinfo did not list three members", v;

    // The damaged copies: cut two bytes into the second central directory
    // header, once with the end record put back after the cut and once without.
    const std::vector<uint8_t> zip = test::ReadBytes(files / "archive.zip");
    // The end record takes 22 bytes when the archive has no comment, so it starts that far from
    // the end. Its field at offset 16 is where the central directory begins.
    const size_t end = zip.size() - 22;
    const size_t cd = Le(zip, end + 16, 4);
    // A central directory header has 46 fixed bytes, then the name, extra field and comment, whose
    // lengths stand at offsets 28, 30 and 32. For "a.txt" with neither extra field nor comment
    // that is 46 + 5 = 51 bytes.
    const size_t first = 46 + Le(zip, cd + 28, 2) + Le(zip, cd + 30, 2) + Le(zip, cd + 32, 2);
    // Keeps all local entries, the whole first header and only two bytes of the second, too few
    // even for its four-byte signature.
    std::vector<uint8_t> cut(zip.begin(), zip.begin() + static_cast<std::ptrdiff_t>(cd + first + 2));
    test::WriteBytes(files / "cut.zip", cut);
    // The same buffer serves both damaged files, so cut.zip has to be written before this line
    // adds the end record. Nothing before the cut has moved, so the directory offset in the end
    // record still holds, while its entry count still says three.
    cut.insert(cut.end(), zip.begin() + static_cast<std::ptrdiff_t>(end), zip.end());
    test::WriteBytes(files / "damaged.zip", cut);

    WriteText(files / "people.csv", "name,age\r\nAda,36\r\nBob,41\r\n");
    test::WriteBytes(files / "people.dbf", SmallDbf());
    // 1023 is one byte short of a kilobyte and the second file's 1536 is one and a half, so the
    // two fall on either side of the change of unit in the size column. The size given to File
    // must match the length of the Data that follows.
    std::vector<uint8_t> data(1023, 'x');
    test::WriteBytes(files / "backup.bkf", test::MtfBuilder()
                                               .Tape()
                                               .Sset(1)
                                               .Volb(u"C:")
                                               .Dirb(u"docs")
                                               .File(1, u"first.txt", 1023, {2012, 12, 31, 9, 5, 3})
                                               .Data(data)
                                               .File(2, u"second.txt", 1536, {2013, 1, 2, 10, 20, 30})
                                               .Data(std::vector<uint8_t>(1536, 'y'))
                                               .File(3, u"third.txt", 10)
                                               .Data(std::vector<uint8_t>(10, 'z'))
                                               .Bytes());
    // The tables are not in alphabetical order here, so the box's sorting can be seen. The last
    // argument of a column, where given as true, marks it as allowing null.
    test::WriteBytes(files / "data.mdf", test::MdfBuilder()
                                             .Table(101, u"Orders", {{u"order_id", 56, 4}, {u"note", 167, 50, true}})
                                             .Table(102, u"Customers", {{u"cust_id", 56, 4}, {u"cname", 167, 40, true}})
                                             .Table(103, u"Items", {{u"item_id", 56, 4}})
                                             .Bytes());
    // The sentence has 45 characters with its final space. The modulus 45 therefore repeats it
    // without ever taking the literal's terminating zero.
    for (int i = 0; i < 2000; ++i)
        v.notes.push_back(static_cast<uint8_t>("The quick brown fox jumps over the lazy dog. "[i % 45]));
    test::WriteBytes(files / "notes.txt", v.notes);
    // The cast keeps the low byte of i * 7, so neighbouring bytes differ and a shifted row would
    // not match. The length of 600 is a multiple of neither a 256-byte page nor a 512-byte sector.
    for (int i = 0; i < 600; ++i) v.blob.push_back(static_cast<uint8_t>(i * 7));
    test::WriteBytes(files / "blob.bin", v.blob);
    // Holds a zero byte and one byte above 0x7F, the two cases in which the hex viewer's text
    // column needs more than plain ASCII.
    v.readme = {'R', 'e', 'a', 'd', ' ', 'm', 'e', 0, 0xE9, 0x41, '\n'};
    test::WriteBytes(files / "README", v.readme);
    std::vector<uint8_t> big(4u << 20);
    // Each run of 256 bytes holds the low byte of its own page number, so the first byte of a page
    // tells which page was read. Page 0x3FFF, for one, is filled with FF.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i >> 8);
    test::WriteBytes(files / "big.dat", big);
    WriteText(files / "page.htm", "<html><body>page</body></html>");
    test::WriteBytes(files / "photo.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0});

    v.image = dir / "preview.img";
    // MakeFatImage returns an empty string on success and the reason otherwise. Only the listed
    // files go into the image, so a.txt, b.txt and c.txt exist on it only inside the archives;
    // docs is the folder for the console test.
    if (std::string why = test::MakeFatImage(
            v.image, "PREVIEW", files,
            {"archive.zip", "damaged.zip", "cut.zip", "people.csv", "people.dbf", "backup.bkf", "data.mdf", "notes.txt",
             "blob.bin", "README", "big.dat", "page.htm", "photo.jpg"},
            {"docs"});
        !why.empty())
        return v.failure = why, v;
    return v;
}

// Reads one column from top to bottom. The cells are trimmed, so blanks used as padding in a cell
// do not count in the comparisons.
std::vector<std::string> Column(const PreviewRowsModel* rows, int column) {
    std::vector<std::string> out;
    for (int r = 0; r < rows->rowCount(); ++r) out.push_back(rows->Cell(r, column).trimmed().toStdString());
    return out;
}

// The titles come from the model's header data, the same source from which a table view draws
// them.
std::vector<std::string> Titles(const PreviewRowsModel* rows) {
    std::vector<std::string> out;
    for (int c = 0; c < rows->columnCount(); ++c)
        out.push_back(rows->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString().toStdString());
    return out;
}

// The first row of a hex page as the expected texts of these bytes.
void ExpectFirstRow(const HexRow& row, const std::vector<uint8_t>& bytes, uint64_t offset) {
    // Ten hex digits and the terminator need 11 characters, which leaves room for any offset used
    // here.
    char text[16];
    std::snprintf(text, sizeof text, "%010llX", static_cast<unsigned long long>(offset));
    EXPECT_EQ(row.offset, text);
    for (size_t j = 0; j < 16; ++j) {
        // bytes is the whole file and offset the row's place in it. Cells past the end must be
        // empty, not "00": a file of 11 bytes fills cells 0 to 10 and leaves 11 to 15 blank.
        if (offset + j < bytes.size()) {
            std::snprintf(text, sizeof text, "%02X", bytes[offset + j]);
            EXPECT_EQ(row.bytes[j], text) << "byte " << j;
        } else {
            EXPECT_EQ(row.bytes[j], "") << "byte " << j << " lies past the end";
        }
    }
}

// MakeVolume is handed to the base fixture as a template argument, and its result is reached
// through Made(). The base also supplies app, pane and File(), which finds a scanned file by its
// name.
class PreviewPaneTest : public test::PreviewVolumeTest<Volume, MakeVolume> {
protected:
    void SetUp() override {
        REQUIRE_TOOL("mkfs.vfat");
        REQUIRE_TOOL("mcopy");
        REQUIRE_TOOL("mmd");
        REQUIRE_TOOL("zip");
        REQUIRE_TOOL("zipinfo");
        OpenPane(640, 320);
    }

    void TearDown() override { ClosePane(); }
};

TEST_F(PreviewPaneTest, ArchiveRowsAreZipinfosEntriesLastFirst) {
    ASSERT_TRUE(pane->ShowPreview(File(u"archive.zip")));
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Archive);
    EXPECT_TRUE(pane->ArchiveList()->isVisible());
    const PreviewRowsModel* rows = pane->ArchiveRows();
    EXPECT_EQ(Titles(rows), (std::vector<std::string>{"File Name", "Type", "Uncompressed Size", "Compressed Size",
                                                      "Ratio", "Modified Date"}));
    std::vector<std::vector<std::string>> shown;
    // Compares the name and the two sizes with zipinfo's own output. The size cells must thus be
    // bare digits, without a unit or separators.
    for (int r = 0; r < rows->rowCount(); ++r)
        shown.push_back(
            {rows->Cell(r, 0).toStdString(), rows->Cell(r, 2).toStdString(), rows->Cell(r, 3).toStdString()});
    // The list shows the last archive entry on top, so zipinfo's rows are taken in reverse: c.txt,
    // b.txt, a.txt.
    std::vector<std::vector<std::string>> expected(Made().zipRows.rbegin(), Made().zipRows.rend());
    EXPECT_EQ(shown, expected);
    const int widths[] = {180, 45, 50, 50, 60, 150};
    for (int c = 0; c < 6; ++c) EXPECT_EQ(pane->ArchiveList()->columnWidth(c), widths[c]) << "column " << c;
    // The alignment may also carry a vertical flag, so it is masked before the comparison.
    EXPECT_EQ(rows->data(rows->index(0, 2), Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignRight,
              Qt::AlignRight);
    EXPECT_EQ(pane->ArchiveList()->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(pane->ArchiveList()->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_TRUE(pane->ArchiveList()->showGrid());
    Grab(pane.get(), "archive");
}

TEST_F(PreviewPaneTest, DamagedArchivesListTheEntriesBeforeTheDamage) {
    ASSERT_TRUE(pane->ShowPreview(File(u"damaged.zip")));
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Archive);
    // Only a.txt has a complete central directory header. The second header breaks off after two
    // bytes, and reading must stop there although the end record announces three entries.
    EXPECT_EQ(Column(pane->ArchiveRows(), 0), std::vector<std::string>{Made().zipRows[0][0]});
    Grab(pane.get(), "archive-damaged");
    // Without its end record the archive is still shown as one, with no more rows.
    ASSERT_TRUE(pane->ShowPreview(File(u"cut.zip")));
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Archive);
    // Either no row or the one intact entry is accepted; what matters is that the view stays the
    // archive list.
    EXPECT_LE(pane->ArchiveRows()->rowCount(), 1);
}

TEST_F(PreviewPaneTest, BackupSetListsItsFilesLastFirst) {
    ASSERT_TRUE(pane->ShowPreview(File(u"backup.bkf")));
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Backup);
    const PreviewRowsModel* rows = pane->BackupRows();
    EXPECT_EQ(Titles(rows),
              (std::vector<std::string>{"File Name", "Size", "Modified Date", "Created Date", "Last Access Date"}));
    EXPECT_EQ(Column(rows, 0), (std::vector<std::string>{"third.txt", "second.txt", "first.txt"}));
    // 1023 is still given in bytes, while 1536 / 1024 = 1.5 is given as "1.50 KB".
    EXPECT_EQ(Column(rows, 1), (std::vector<std::string>{"10 Bytes", "1.50 KB", "1023 Bytes"}));
    // Row 2 is first.txt because the list is reversed. Time and date parts are not padded with
    // zeros: 9, 5, 3 becomes "9:5:3", followed by two spaces and the date as month/day/year.
    EXPECT_EQ(rows->Cell(2, 2).toStdString(), "9:5:3  12/31/2012");
    const int widths[] = {160, 80, 140, 140, 140};
    for (int c = 0; c < 5; ++c) EXPECT_EQ(pane->BackupList()->columnWidth(c), widths[c]) << "column " << c;
    Grab(pane.get(), "backup");
}

TEST_F(PreviewPaneTest, CsvAndDbfFilesShowTheirTables) {
    ASSERT_TRUE(pane->ShowPreview(File(u"people.csv")));
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Table);
    EXPECT_FALSE(pane->TableBox()->isVisible());
    EXPECT_FALSE(pane->TableLabel()->isVisible());
    const PreviewRowsModel* rows = pane->TableRows();
    // A CSV file has no field names of its own as far as the viewer goes: the columns are
    // lettered, and the file's first line is an ordinary row.
    EXPECT_EQ(Titles(rows), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(Column(rows, 0), (std::vector<std::string>{"name", "Ada", "Bob"}));
    EXPECT_EQ(Column(rows, 1), (std::vector<std::string>{"age", "36", "41"}));
    Grab(pane.get(), "csv");

    pane->ClosePreview();
    ASSERT_TRUE(pane->ShowPreview(File(u"people.dbf")));
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Table);
    EXPECT_FALSE(pane->TableBox()->isVisible());
    // rows was taken while the CSV was shown. Using it here relies on the pane keeping one table
    // model and refilling it for each preview. The titles now come from the dBASE field names.
    EXPECT_EQ(Titles(rows), (std::vector<std::string>{"NAME", "AGE"}));
    EXPECT_EQ(Column(rows, 0), (std::vector<std::string>{"Ada", "Bob"}));
    EXPECT_EQ(Column(rows, 1), (std::vector<std::string>{"36", "41"}));
    Grab(pane.get(), "dbf");
}

TEST_F(PreviewPaneTest, DataFileOffersItsTablesSortedAndTheBoxChoosesTheColumns) {
    ASSERT_TRUE(pane->ShowPreview(File(u"data.mdf")));
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Table);
    QComboBox* box = pane->TableBox();
    ASSERT_TRUE(box->isVisible());
    EXPECT_TRUE(pane->TableLabel()->isVisible());
    EXPECT_EQ(pane->TableLabel()->text(), QStringLiteral("Select MDF Table:"));
    EXPECT_EQ(box->objectName(), QStringLiteral("1268"));
    std::vector<std::string> entries;
    for (int i = 0; i < box->count(); ++i) entries.push_back(box->itemText(i).toStdString());
    EXPECT_EQ(entries, (std::vector<std::string>{"Customers", "Items", "Orders"}));
    EXPECT_EQ(box->currentIndex(), 0);
    // The list lies below the box.
    EXPECT_GE(pane->TableList()->mapTo(pane.get(), QPoint(0, 0)).y(), 30);
    const PreviewRowsModel* rows = pane->TableRows();
    EXPECT_EQ(Titles(rows), (std::vector<std::string>{"Name", "Data type", "Size", "NULL"}));
    // The columns stand in the reverse of the order given to the builder, which here is also
    // alphabetical. These belong to Customers, the first entry, so the pane fills the list before
    // the user has chosen anything.
    EXPECT_EQ(Column(rows, 0), (std::vector<std::string>{"cname", "cust_id"}));
    EXPECT_EQ(Column(rows, 3), (std::vector<std::string>{"Allow Null", "Not Null"}));
    Grab(pane.get(), "mdf");

    // The user picks Orders in the box.
    box->showPopup();
    // The keys go to the popup's list, not to the box: End moves to the last entry, which is
    // Orders after sorting, and Return takes it.
    QTest::keyClick(box->view(), Qt::Key_End);
    QTest::keyClick(box->view(), Qt::Key_Return);
    ASSERT_EQ(box->currentText(), QStringLiteral("Orders"));
    // The same model must have been refilled by the box's change alone; no further ShowPreview is
    // made.
    EXPECT_EQ(Column(rows, 0), (std::vector<std::string>{"note", "order_id"}));
    EXPECT_EQ(Column(rows, 2), (std::vector<std::string>{"50", "4"}));

    // Closing frees the reader and hides the box.
    pane->ClosePreview();
    // The box outlives the preview and is only emptied and hidden, so the pointer taken earlier
    // may still be used.
    EXPECT_FALSE(box->isVisible());
    EXPECT_EQ(box->count(), 0);
    EXPECT_TRUE(pane->TableBoxEntries().empty());
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Placeholder);
}

TEST_F(PreviewPaneTest, FilesNoViewerShowsGoToHex) {
    // No text viewer is registered; an unknown extension and a name without
    // a dot are hex files; so is every file asked as hex.
    struct Case {
        const char16_t* name;
        // Null for people.csv, whose bytes are not kept in Volume; for that case only the first
        // byte is compared.
        const std::vector<uint8_t>* bytes;
        // Passed on as ShowPreview's second argument. Without it people.csv would open as a table.
        bool asHex;
    } cases[] = {
        {u"notes.txt", &Made().notes, false},
        {u"blob.bin", &Made().blob, false},
        {u"README", &Made().readme, false},
        {u"people.csv", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TextOf(c.name));
        ASSERT_TRUE(pane->ShowPreview(File(c.name), c.asHex));
        ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);
        EXPECT_EQ(app.preview.m_bHexPreviewShown, 1);
        // Must be 0 after every case, also when hex was asked for by argument, or the next file
        // would open in hex too.
        EXPECT_EQ(app.preview.m_bPreviewAsHex, 0);
        const HexRow& row = pane->HexViewer()->PageRows()[0];
        if (c.bytes) ExpectFirstRow(row, *c.bytes, 0);
        else EXPECT_EQ(row.bytes[0], "6E");  // 'n' of "name,age"
    }
    // README: a byte 0 shows '.', 0xE9 its Latin-1 character.
    EXPECT_EQ(pane->ShowPreview(File(u"README")), true);
    EXPECT_EQ(pane->HexViewer()->PageRows()[0].text.substr(0, 10), u"Read me.\u00e9A");
    Grab(pane.get(), "hex");

    // Show As Hex lasts one preview: the next click shows the table again.
    app.preview.m_bPreviewAsHex = 1;
    ASSERT_TRUE(pane->ShowPreview(File(u"people.csv")));
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);
    // The preview before this one used up the flag, so the same file is now shown by its class.
    ASSERT_TRUE(pane->ShowPreview(File(u"people.csv")));
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Table);
    pane->ClosePreview();
    EXPECT_EQ(app.preview.m_bHexPreviewShown, 0);
}

TEST_F(PreviewPaneTest, HexViewerScrollsPageByPage) {
    // notes.txt: 2000 bytes, pages 0 to 7.
    ASSERT_TRUE(pane->ShowPreview(File(u"notes.txt")));
    CHexViewer* hex = pane->HexViewer();
    // Pages are 256 bytes and counted from 0: 1999 / 256 = 7, so the eighth page is the last and
    // only partly filled.
    ASSERT_EQ(hex->LastPage(), 7u);
    QScrollBar* bar = hex->ScrollBar();
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 7);
    EXPECT_EQ(bar->pageStep(), 1);
    hex->setFocus();
    // The steps build on one another, each starting from the page the last one left. Down and
    // PageDown both move one whole page, and moving past either end stays there: 7 after End and
    // Down, 0 after Home and Up.
    struct Step {
        int key;  // a key, or 0 for a click on the bar's lower arrow
        uint64_t page;
    } steps[] = {
        {Qt::Key_Down, 1},     {Qt::Key_Down, 2},   {Qt::Key_PageDown, 3}, {Qt::Key_End, 7}, {Qt::Key_Down, 7},
        {Qt::Key_PageDown, 7}, {Qt::Key_PageUp, 6}, {Qt::Key_Home, 0},     {Qt::Key_Up, 0},  {0, 1},
    };
    for (const Step& s : steps) {
        if (s.key) {
            QTest::keyClick(hex, static_cast<Qt::Key>(s.key));
        } else {
            // The lower arrow of the bar, as the mouse clicks it.
            QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() - 3));
        }
        EXPECT_EQ(hex->Page(), s.page) << "after key " << s.key;
        // The bar has to follow the keys as well as lead the page, so both are compared after each
        // step.
        EXPECT_EQ(bar->value(), static_cast<int>(s.page));
        ExpectFirstRow(hex->PageRows()[0], Made().notes, s.page * 256);
    }
    hex->GoToPage(3);
    // Page 3 starts at 3 * 256 = 768 = 0x300, and its sixteenth row 15 * 16 = 240 = 0xF0 further
    // on.
    EXPECT_EQ(hex->PageRows()[0].offset, "0000000300");
    EXPECT_EQ(hex->PageRows()[15].offset, "00000003F0");
    // The last page: 2000 - 1792 = 208 bytes, thirteen rows.
    hex->GoToPage(7);
    // Row 12 starts at 1792 + 12 * 16 = 1984 = 0x7C0, so its sixteenth cell is byte 1999, the last
    // of the file. Row 13 has nothing left to show.
    EXPECT_EQ(hex->PageRows()[12].offset, "00000007C0");
    EXPECT_EQ(hex->PageRows()[12].bytes[15], "20");  // byte 1999: the space after "dog."
    EXPECT_EQ(hex->PageRows()[13].bytes[0], "");
    // Dragging the thumb to the middle.
    bar->setSliderDown(true);
    bar->setSliderPosition(4);
    // Releasing the slider applies its position if that has not happened yet, so the page is right
    // whether or not the bar reports values during the drag.
    bar->setSliderDown(false);
    EXPECT_EQ(hex->Page(), 4u);
    ExpectFirstRow(hex->PageRows()[0], Made().notes, 4 * 256);
}

TEST_F(PreviewPaneTest, HexViewerReadsOnlyThePageOnScreen) {
    const FoundHandle h = File(u"big.dat");
    const PreviewFileInfo info = MakePreviewFileInfo(PreviewResultsOf(app), FoundListOf(app).Record(h), true);
    ASSERT_TRUE(info.source);
    ASSERT_EQ(info.llSize, 4u << 20);
    // A viewer of its own, outside the pane, so that the reads counted on info.source come from
    // this viewer alone.
    CHexViewer viewer;
    viewer.resize(520, 230);
    viewer.show();
    viewer.ShowFile(info);
    // The counter runs on over the life of the source, so the reads made so far are subtracted
    // when the jump to the last page is measured.
    const uint64_t first = info.source->DeviceReads();
    EXPECT_LE(first, 2u) << "showing a 4 MiB file read more than its first page";
    viewer.GoToPage(viewer.LastPage());
    // 4 MiB / 256 = 16384 pages, the last being 16383 = 0x3FFF. It starts at 0x3FFF00 and is
    // filled with FF, the low byte of its number.
    EXPECT_EQ(viewer.Page(), (4u << 20) / 256 - 1);
    EXPECT_LE(info.source->DeviceReads() - first, 2u);
    EXPECT_EQ(viewer.PageRows()[0].offset, "00003FFF00");
    EXPECT_EQ(viewer.PageRows()[0].bytes[0], "FF");
    // One page for opening and one for the jump; the pages in between must not be read.
    EXPECT_EQ(viewer.PagesRead(), 2u);
}

// Registers a viewer for the life of the object.
struct ScopedViewer {
    ScopedViewer(int previewClass, PreviewViewer viewer) : cls(previewClass) {
        RegisterPreviewViewer(cls, std::move(viewer));
    }
    // Registering nullptr removes the viewer. The lambdas in these tests capture local variables
    // by reference, so the registration must end before those variables do: declare them before
    // the ScopedViewer.
    ~ScopedViewer() { RegisterPreviewViewer(cls, nullptr); }
    int cls;
};

TEST_F(PreviewPaneTest, RegisteredViewersShowTheirClassAndHexTakesWhatTheyRefuse) {
    int closed = 0;
    bool accept = false;
    QPointer<QLabel> label;
    {
        ScopedViewer text(PREVIEW_TEXT, [&](CPreviewPane& p, const PreviewRequest& r) {
            EXPECT_EQ(r.extension, u"txt");
            EXPECT_EQ(r.item.size, Made().notes.size());
            // Returning false refuses the file, and the pane then falls back to hex. The refusal
            // comes before any widget is made, so nothing is left behind in the host.
            if (!accept) return false;
            // The host is the label's parent and thus its owner; the QPointer only watches and
            // becomes null once the label is destroyed.
            label = new QLabel(QStringLiteral("text viewer"), p.ViewerHost());
            p.ViewerHost()->layout()->addWidget(label);
            p.SetViewerCloser([&closed] { ++closed; });
            // A viewer that accepts a file has to bring the host to the front itself; returning
            // true alone only says that the file was taken.
            p.ShowViewerHost();
            return true;
        });
        ASSERT_TRUE(pane->ShowPreview(File(u"notes.txt")));
        EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);
        accept = true;
        ASSERT_TRUE(pane->ShowPreview(File(u"notes.txt")));
        EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
        EXPECT_EQ(pane->ViewerHost()->findChildren<QLabel*>().size(), 1);
        EXPECT_EQ(app.preview.m_bHexPreviewShown, 0);
        pane->ClosePreview();
        // The closer runs when the preview is closed, and just once.
        EXPECT_EQ(closed, 1);
        EXPECT_TRUE(pane->ViewerHost()->findChildren<QLabel*>().empty());
        // The label has already left the host but is deleted later. No event loop runs at this
        // point, so the pending deletions have to be sent by hand before the pointer can be
        // checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(label.isNull()) << "the viewer's widget was not deleted";
    }
    EXPECT_FALSE(HasPreviewViewer(PREVIEW_TEXT));

    // Pictures: the viewer is asked while m_bTryPicturePreview is set, else
    // the file goes to hex.
    int pictures = 0;
    ScopedViewer picture(PREVIEW_IMAGE, [&](CPreviewPane& p, const PreviewRequest&) {
        ++pictures;
        p.ShowViewerHost();
        return true;
    });
    // With the flag at 0 a registered viewer is not even called, which the count of 0 shows; the
    // view alone could not tell this from a refusal.
    app.preview.m_bTryPicturePreview = 0;
    ASSERT_TRUE(pane->ShowPreview(File(u"photo.jpg")));
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);
    EXPECT_EQ(pictures, 0);
    app.preview.m_bTryPicturePreview = 1;
    ASSERT_TRUE(pane->ShowPreview(File(u"photo.jpg")));
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
    EXPECT_EQ(pictures, 1);
}

TEST_F(PreviewPaneTest, DocumentsGoToHexOnceAfterAFailedDocument) {
    const FoundHandle page = File(u"page.htm");
    // With no document viewer a document is shown in hex and the rule's flag stays.
    ASSERT_TRUE(pane->ShowPreview(page));
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);
    EXPECT_EQ(app.preview.m_bDocumentPreviewOk, 1);

    int asked = 0;
    bool works = false;
    ScopedViewer documents(PREVIEW_DOCUMENT, [&](CPreviewPane& p, const PreviewRequest&) {
        ++asked;
        if (works) p.ShowViewerHost();
        return works;
    });
    // asked is the running total of calls, not the calls of one step. In the first step it stays 0
    // although the viewer would work, because the flag at 0 sends the file to hex unasked and is
    // then set back to 1.
    struct Step {
        int okBefore;
        bool works;
        int asked;
        CPreviewPane::View view;
        int okAfter;
    } steps[] = {
        {0, true, 0, CPreviewPane::View::Hex, 1},     // the last one failed: hex, and the next is tried
        {1, true, 1, CPreviewPane::View::Viewer, 1},  // tried and shown
        {1, false, 2, CPreviewPane::View::Hex, 1},    // tried, failed: hex now, the next is tried again
    };
    for (const Step& s : steps) {
        // Set anew before each step, so that no step depends on the flag left by the one before.
        app.preview.m_bDocumentPreviewOk = s.okBefore;
        works = s.works;
        ASSERT_TRUE(pane->ShowPreview(page));
        EXPECT_EQ(asked, s.asked);
        EXPECT_EQ(pane->CurrentView(), s.view);
        EXPECT_EQ(app.preview.m_bDocumentPreviewOk, s.okAfter);
    }
}

TEST_F(PreviewPaneTest, FoldersAndFolderFilesInHex) {
    FoundList& list = FoundListOf(app);
    // A folder (no file bit) is not previewed.
    const FoundItem root = list.Record(list.Head());
    ASSERT_TRUE(root.attr & FOUND_ATTR_FOLDER);
    EXPECT_FALSE(pane->ShowPreview(list.Head()));
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Placeholder);
    EXPECT_FALSE(pane->ShowPreview(kNoFound));
    // An item with both bits is shown in hex as its whole clusters.
    const FoundHandle blob = File(u"blob.bin");
    // Adds the folder bit to a record that already has the file bit, without changing its size of
    // 600.
    list.Update(blob, [](FoundItem& r) { r.attr |= FOUND_ATTR_FOLDER; });
    ASSERT_TRUE(pane->ShowPreview(blob));
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);
    // The page count shows which length was used. The file size of 600 would give 3 pages or 768
    // bytes, which is not a multiple of 512; whole clusters give at least 1024.
    const uint64_t bytes = (pane->HexViewer()->LastPage() + 1) * 256;
    EXPECT_GT(bytes, 600u);
    EXPECT_EQ(bytes % 512, 0u);
    ExpectFirstRow(pane->HexViewer()->PageRows()[0], Made().blob, 0);
}

// The console: a click on a row previews it; Show As Hex from the row's
// context menu shows it in hex once.
class PreviewConsoleTest : public PreviewPaneTest {
protected:
    // Does not call the base SetUp, because the console brings its own preview pane. TearDown
    // still goes through the base, so ClosePane has to cope with a pane that was never opened.
    void SetUp() override {
        REQUIRE_TOOL("mkfs.vfat");
        REQUIRE_TOOL("mcopy");
        REQUIRE_TOOL("mmd");
        REQUIRE_TOOL("zip");
        REQUIRE_TOOL("zipinfo");
        ASSERT_TRUE(Made().failure.empty()) << Made().failure;
        ASSERT_TRUE(test::ScanFixture(app, Made().image, SCAN_QUICK));
        // Answers each message box at once; a modal box would otherwise wait for a user and stop
        // the test.
        CMessageBox::SetAutoAnswer([](CMessageBox&) -> int { return 1; });
    }
    void TearDown() override {
        CMessageBox::SetAutoAnswer(nullptr);
        PreviewPaneTest::TearDown();
    }
};

TEST_F(PreviewConsoleTest, ClickOnARowAndShowAsHex) {
    CRecoveryConsole console(app);
    // The spy is connected before show(), so a scan that ends very early is still counted.
    QSignalSpy finished(&console, &CRecoveryConsole::scanFinished);
    console.show();
    // The count is looked at first because wait() only notices signals emitted after it is called.
    ASSERT_TRUE(finished.count() > 0 || finished.wait(60000)) << "the console's scan did not end";
    const FoundHandle zip = test::FoundFileNamed(app, u"archive.zip");
    ASSERT_NE(zip, kNoFound);
    console.FillList(FoundListOf(app).Record(zip).parentId);
    FileListModel* rows = console.m_listModel;
    int row = -1;
    for (int r = 0; r < rows->rowCount(); ++r)
        if (rows->CellText(r, FileListModel::COL_NAME) == QStringLiteral("archive.zip")) row = r;
    ASSERT_GE(row, 0) << "archive.zip is not in the file list";
    auto* pane = console.findChild<CPreviewPane*>();
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Placeholder);

    // Mouse events of an item view go to its viewport, and visualRect gives positions in the
    // viewport's coordinates.
    QWidget* viewport = console.m_list->viewport();
    const QPoint at = console.m_list->visualRect(rows->index(row, FileListModel::COL_NAME)).center();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Archive);
    EXPECT_EQ(pane->ArchiveRows()->rowCount(), 3);
    EXPECT_TRUE(pane->ArchiveList()->isVisible());
    Grab(&console, "console-archive");

    // Show As Hex from the row's context menu.
    bool chosen = false;
    // The timer looks for the popup every 20 ms. It is started before the request is sent, so it
    // can act while the menu is open even if sendEvent does not return until the menu closes.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // Once the entry has been chosen, later ticks do nothing; a second click could land on
        // something else.
        if (!menu || chosen) return;
        for (QAction* a : menu->actions()) {
            if (a->text() != QStringLiteral("  Show As Hex")) continue;
            chosen = true;
            const QPoint p = menu->actionGeometry(a).center();
            // The click is put off until this handler has returned, as it may close the menu. With
            // the menu as context object the call is dropped if the menu is destroyed first.
            QTimer::singleShot(0, menu, [menu, p] { QTest::mouseClick(menu, Qt::LeftButton, {}, p); });
        }
    });
    poll.start();
    QContextMenuEvent request(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &request);
    // Waits for both conditions: that the entry was really clicked and that the pane has changed
    // to hex.
    EXPECT_TRUE(QTest::qWaitFor([&] { return chosen && pane->CurrentView() == CPreviewPane::View::Hex; }, 10000));
    poll.stop();
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);
    EXPECT_EQ(pane->HexViewer()->PageRows()[0].bytes[0], "50");  // "PK"
    EXPECT_EQ(pane->HexViewer()->PageRows()[0].bytes[1], "4B");
    EXPECT_EQ(app.preview.m_bPreviewAsHex, 0);
    Grab(&console, "console-hex");

    // The next click previews by class again.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Archive);

    // A folder's row shows the placeholder, also when asked for hex.
    int folderRow = -1;
    for (int r = 0; r < rows->rowCount(); ++r)
        if (rows->CellText(r, FileListModel::COL_NAME) == QStringLiteral("docs")) folderRow = r;
    ASSERT_GE(folderRow, 0) << "the folder docs is not in the file list";
    const QPoint folderAt = console.m_list->visualRect(rows->index(folderRow, FileListModel::COL_NAME)).center();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, folderAt);
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Placeholder);
    // Emits the list's signal directly, without opening the folder's menu.
    emit console.m_list->showAsHexRequested(folderRow);
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Placeholder);
    // A refused request must not leave the flag set, or the next file clicked would open in hex.
    EXPECT_EQ(app.preview.m_bPreviewAsHex, 0);

    // A file above 1 GiB is shown in hex only.
    FoundListOf(app).SetSize(zip, kHexOnlyAbove + 1);
    // Only the size in the found list was raised; the data on the volume is unchanged. The last
    // page therefore follows the new size, while the first bytes are still the archive's "PK".
    QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);
    EXPECT_EQ(pane->HexViewer()->LastPage(), HexLastPage(kHexOnlyAbove + 1));
    EXPECT_EQ(pane->HexViewer()->PageRows()[0].bytes[0], "50");
}

// Covers both outcomes of DeletePreviewCopy: the path is recorded each time, and the flag tells
// whether the copy is gone.
TEST(PreviewTempFile, CopyDeletedOrLeftForLater) {
    test::TempDir dir;
    AppState state;
    const fs::path file = dir.path() / "copy.tmp";
    test::WriteBytes(file, {1, 2, 3});
    DeletePreviewCopy(state, file.string());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(state.preview.m_strPreviewTempPath, file.string());
    EXPECT_EQ(state.preview.m_bPreviewTempDeleted, 1);
    // A path that cannot be removed (a folder that is not empty).
    const fs::path busy = dir.path() / "busy";
    fs::create_directories(busy / "inside");
    // A folder with something in it stands in for a file that cannot be deleted. The path stays
    // recorded with the flag at 0, so what was left behind can still be found.
    DeletePreviewCopy(state, busy.string());
    EXPECT_TRUE(fs::exists(busy));
    EXPECT_EQ(state.preview.m_strPreviewTempPath, busy.string());
    EXPECT_EQ(state.preview.m_bPreviewTempDeleted, 0);
}

}  // namespace
}  // namespace morvane
