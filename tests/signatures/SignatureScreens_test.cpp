// The header list, the file-type choice and its size list, driven as a user
// would on the offscreen platform, over a HeaderFile.cfg in a private install folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "TestPaths.h"
#include "app/AppState.h"
#include "app/HeaderListApp.h"
#include "gui/signatures/AddHeader.h"
#include "gui/signatures/AppendHeader.h"
#include "gui/signatures/EditList.h"
#include "gui/signatures/FileTypeDlg.h"
#include "gui/signatures/SignatureScreens.h"
#include "gui/start/TaskRouting.h"
#include "gui/ui/MessageBox.h"
#include "signatures/HeaderList.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Filled from two sides: RecordBox for message boxes, and the hook the add test sets on CAddHeader
// for the messages that dialog raises itself. SetUp clears it, so a test sees its own texts only.
std::vector<QString> g_boxes;  // texts of the message boxes shown, answered OK
int RecordBox(CMessageBox& box) {
    g_boxes.push_back(box.Text());
    return IDOK;
}

// The signature is the same two bytes in each entry made here, so name, extension, group, type
// code and size are what tell entries apart. The size is given in KB but stored in bytes: 40
// becomes 40960. In these tests user entries carry type code 0 and preset 0.
HeaderEntry Entry(const char16_t* name, const char16_t* ext, uint8_t group, uint16_t type, uint8_t preset, uint32_t kb,
                  uint8_t selected = 0) {
    HeaderEntry e;
    e.m_strName = name;
    e.m_strExtension = ext;
    e.m_nSignatureLength = 2;
    e.m_bySignature = {0x11, 0x22};
    e.m_nGroup = group;
    e.m_nTypeCode = type;
    e.m_bPreset = preset;
    e.m_nMaxSize = kb * 1024;
    e.m_nSizeUnit = HEADER_UNIT_KB;
    e.m_bSelected = selected;
    return e;
}

// Presets of three groups and two user entries; the first record is a user entry.
HeaderList SampleList() {
    // Tests address these records both by file index and by screen row. A freshly opened dialog
    // lists them backwards, so row r holds record 4 - r: JPEG Image is record 1 but row 3, while
    // ZIP Archive is 2 either way. The user entries sit at both ends so that removal can be tried
    // on the first and the last record. Only JPEG Image starts selected.
    HeaderList l;
    l.Append(Entry(u"Mine First", u"mf1", HEADER_GROUP_MISC, 0, 0, 40));
    l.Append(Entry(u"JPEG Image", u"jpg", HEADER_GROUP_GRAPHICS, 14, 1, 30720, 1));
    l.Append(Entry(u"ZIP Archive", u"zip", HEADER_GROUP_ARCHIVE, 52, 1, 512000));
    l.Append(Entry(u"GIF Image", u"gif", HEADER_GROUP_GRAPHICS, 18, 1, 10240));
    l.Append(Entry(u"Mine Last", u"ml2", HEADER_GROUP_ARCHIVE, 0, 0, 8));
    return l;
}

// Used to show that an action left the file alone: comparing raw bytes also catches a rewrite that
// would read back as equal entries. A file that cannot be opened gives an empty vector.
std::vector<uint8_t> FileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps the list's order, so comparing the result checks the sequence of records as well as their
// presence.
std::vector<std::u16string> Names(const HeaderList& l) {
    std::vector<std::u16string> out;
    for (const HeaderEntry& e : l) out.push_back(e.m_strName);
    return out;
}

// Reads the cells from the top row down as they stand on screen, so the result follows the current
// filter and sort.
std::vector<QString> Column(const CXColorListCtrl& list, int col) {
    std::vector<QString> out;
    for (int r = 0; r < list.GetItemCount(); ++r) out.push_back(list.GetItemText(r, col));
    return out;
}

// A control is found by its object name, which is its numeric id written in decimal. A child with
// that name but another class counts as not found. The failure is recorded without ending the
// test, and null is returned.
template <class W>
W* Find(QWidget& dlg, int id) {
    W* w = dlg.findChild<W*>(QString::number(id));
    EXPECT_NE(w, nullptr) << id;
    return w;
}

// Runs act on the dialog of type T once it runs modally (nested exec).
template <class T>
void WhenModal(std::function<void(T&)> act) {
    // Must be called before the click that opens the dialog, because that click does not return
    // until the dialog closes. The dialog's own event loop keeps the timer running, and it polls
    // every 5 ms until the active modal widget is a T; other modal widgets are passed over.
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (auto* d = qobject_cast<T*>(QApplication::activeModalWidget())) {
            // Stopped before act runs, since act may spin the event loop and would otherwise be
            // entered again. The timer owns the running lambda through its connection, so it is
            // deleted later and not here.
            timer->stop();
            timer->deleteLater();
            act(*d);
        }
    });
    timer->start();
}

// Writes a picture for a person to look at. The result of the save is not checked, so a picture
// that cannot be written does not fail a test.
void Grab(QWidget& w, const char* name) { w.grab().save(QString::fromStdString((test::GrabDir() / name).string())); }

// Lets a finished in-place editor go, so that the next one is found.
void DropFinishedEditors() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// The rectangle is in viewport coordinates, so the click has to go to the viewport and not to the
// list widget. It lands 10 pixels right of the cell's centre. In the file-type list a click on
// column 2 opens the size editor, while columns 0 and 1 just select the row.
void ClickCell(CXColorListCtrl& list, int row, int col) {
    const QRect cell = list.visualRect(list.model()->index(row, col));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, cell.center() + QPoint(10, 0));
}

// Each test gets its own temporary folder and AppState, with the five sample records already
// written as the header file. The dialogs reach that file through the install path in the
// configuration, so a test that wants other records must rewrite the file before it constructs a
// dialog.
class SignatureScreens : public ::testing::Test {
protected:
    void SetUp() override {
        g_boxes.clear();
        CMessageBox::SetAutoAnswer(&RecordBox);
        app.config.m_strInstallPath = dir.path().string();
        ASSERT_TRUE(WriteHeaderFile(File(), SampleList()));
    }
    // The answer hook is static and would outlive the fixture, so it is taken out again after each
    // test.
    void TearDown() override { CMessageBox::SetAutoAnswer(nullptr); }
    fs::path File() const { return dir.path() / kHeaderFileName; }
    // Reads the file into a fresh list, independent of the one in app, so it shows what was really
    // written and not just what the dialog holds in memory.
    HeaderList ReadBack() const {
        HeaderList l;
        EXPECT_TRUE(ReadHeaderFile(File(), l));
        return l;
    }

    test::TempDir dir;
    AppState app;
};

// ---- the header list -----------------------------------------------------------

TEST_F(SignatureScreens, HeaderListShowsTheFileReversedAndSelectsEveryEntry) {
    // Constructing and showing the dialog is enough to load the file into the master list; nothing
    // is clicked in this test.
    CAppendHeader dlg(app);
    dlg.show();
    CXColorListCtrl& list = *dlg.List();
    EXPECT_EQ(Column(list, 0),
              (std::vector<QString>{"Mine Last", "GIF Image", "ZIP Archive", "JPEG Image", "Mine First"}));
    EXPECT_EQ(Column(list, 2), (std::vector<QString>{"8", "10240", "512000", "30720", "40"}));
    EXPECT_EQ(list.horizontalHeaderItem(2)->text(), "Size(KB)");
    // Only JPEG Image was selected in the file, so the other four marks come from this dialog's
    // load.
    for (const HeaderEntry& e : *app.signatures.m_pMasterHeaderList) EXPECT_EQ(e.m_bSelected, 1) << e.NameUtf8();
    // Remove (1120) and Edit (1119) both need a selected row, and there is none yet.
    EXPECT_FALSE(Find<QPushButton>(dlg, 1120)->isEnabled());
    EXPECT_FALSE(Find<QPushButton>(dlg, 1119)->isEnabled());
    EXPECT_EQ(list.RowBackColor(0), 0xFAF8F6u);
    EXPECT_EQ(list.RowBackColor(1), 0xCEE9DDu);
    Grab(dlg, "signatures_header_list.png");
}

TEST_F(SignatureScreens, HeaderListRefusesToRemoveAPresetAndRemovesAUserEntry) {
    CAppendHeader dlg(app);
    dlg.show();
    CXColorListCtrl& list = *dlg.List();
    auto* remove = Find<QPushButton>(dlg, 1120);
    // Taken after the dialog has loaded, so the later comparison covers only what the removal
    // attempt does.
    const auto before = FileBytes(File());

    ClickCell(list, 2, 0);  // ZIP Archive, a preset
    EXPECT_FALSE(remove->isEnabled());
    EXPECT_TRUE(Find<QPushButton>(dlg, 1119)->isEnabled());
    // The call goes round the disabled button, so the handler itself has to check for a preset and
    // must not rely on the button's state.
    dlg.OnRemoveHeader();  // even when asked directly, a preset stays
    EXPECT_EQ(FileBytes(File()), before);
    EXPECT_EQ(list.GetItemCount(), 5);

    ClickCell(list, 4, 0);  // Mine First, the first record of the file
    ASSERT_TRUE(remove->isEnabled());
    remove->click();
    // The removed row took the selection with it, so the button goes back to disabled until
    // another row is clicked.
    EXPECT_FALSE(remove->isEnabled());
    const HeaderList back = ReadBack();
    EXPECT_EQ(Names(back), (std::vector<std::u16string>{u"JPEG Image", u"ZIP Archive", u"GIF Image", u"Mine Last"}));
    // The file and the list in memory must agree after a removal, in content and in order.
    EXPECT_EQ(Names(*app.signatures.m_pMasterHeaderList), Names(back));
    // Removing the first record has to move the head of the list on to the next one.
    EXPECT_EQ(app.signatures.m_pMasterHeaderList->Head()->m_strName, u"JPEG Image");
    for (const HeaderEntry& e : back) EXPECT_EQ(e.m_bSelected, 1);  // the list's load selected them all
    EXPECT_EQ(list.GetItemCount(), 4);

    ClickCell(list, 0, 1);  // Mine Last, the last record and the only user entry left
    remove->click();
    const HeaderList presets = ReadBack();
    EXPECT_EQ(presets.size(), 3u);
    for (const HeaderEntry& e : presets) EXPECT_NE(e.m_bPreset, 0);
}

// The editor's size field is the one thing a preset leaves open. The expected list is built from
// the samples with just that record's size and unit changed, then compared entry by entry, so a
// side effect on a neighbour shows up too.
TEST_F(SignatureScreens, HeaderListEditOfAPresetChangesOnlyItsSizeAndRewritesTheFile) {
    CAppendHeader dlg(app);
    dlg.show();
    CXColorListCtrl& list = *dlg.List();
    ClickCell(list, 1, 0);  // GIF Image
    // The name, signature, offset and group fields are locked for a preset.
    WhenModal<CAddHeader>([](CAddHeader& ed) {
        EXPECT_FALSE(Find<QLineEdit>(ed, 1130)->isEnabled());
        EXPECT_FALSE(Find<QLineEdit>(ed, 1125)->isEnabled());
        EXPECT_FALSE(Find<QLineEdit>(ed, 1127)->isEnabled());
        EXPECT_FALSE(Find<QComboBox>(ed, 1128)->isEnabled());
        EXPECT_EQ(Find<QLineEdit>(ed, 1126)->text(), "10240");
        EXPECT_EQ(Find<QLineEdit>(ed, 1124)->text(), "KB");
        Grab(ed, "signatures_edit_preset.png");
        Find<QLineEdit>(ed, 1126)->setText("3");
        QTest::mouseClick(Find<QToolButton>(ed, 1129), Qt::LeftButton);  // KB -> MB: 3 / 1024 = 0
        EXPECT_EQ(Find<QLineEdit>(ed, 1126)->text(), "0");
        // Typed again because the unit switch turned the field into 0; with the unit now MB this 3
        // means 3145728 bytes.
        Find<QLineEdit>(ed, 1126)->setText("3");
        Find<QPushButton>(ed, 1)->click();
    });
    Find<QPushButton>(dlg, 1119)->click();
    HeaderList back = ReadBack();
    HeaderList expected = SampleList();
    expected[3].m_nMaxSize = 3u * 1048576u;
    expected[3].m_nSizeUnit = HEADER_UNIT_MB;
    // The rewrite stores the marks that the dialog's load set, so every record comes back
    // selected, not just JPEG Image.
    for (HeaderEntry& e : expected) e.m_bSelected = 1;
    ASSERT_EQ(back.size(), expected.size());
    for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], expected[i]) << i;
    // The column stays in KB whatever the entry's unit: 3145728 / 1024 = 3072.
    EXPECT_EQ(list.GetItemText(1, 2), "3072");
}

TEST_F(SignatureScreens, HeaderListAddAppendsAUserEntryAndShowsItFirst) {
    CAppendHeader dlg(app);
    dlg.show();
    WhenModal<CAddHeader>([](CAddHeader& ed) {
        // The editor reports bad input through this function, so RecordBox would not see it.
        // Sending the text to the same vector lets one check cover it.
        ed.m_fnShowMessage = [](const std::string& m) { g_boxes.push_back(QString::fromStdString(m)); };
        Find<QLineEdit>(ed, 1130)->setText("Tape Image");
        Find<QLineEdit>(ed, 1123)->setText("tap");
        // Eight hex pairs with a space after the last one; the trailing space must not count as
        // another byte, as the length of 8 checked below shows.
        Find<QLineEdit>(ed, 1125)->setText("01 ff 0c d1 f4 00 03 05 ");
        Find<QLineEdit>(ed, 1127)->setText("512");
        Find<QLineEdit>(ed, 1126)->setText("2");
        Find<QComboBox>(ed, 1128)->setCurrentIndex(8);
        // The refusal leaves the editor open with its fields intact, so only the offset has to be
        // corrected before the second OK. 511 is the value right next to the refused one.
        Find<QPushButton>(ed, 1)->click();  // offset 512 refused
        Find<QLineEdit>(ed, 1127)->setText("511");
        Grab(ed, "signatures_add_entry.png");
        Find<QPushButton>(ed, 1)->click();
    });
    Find<QPushButton>(dlg, 1067)->click();
    EXPECT_EQ(g_boxes, (std::vector<QString>{"Invalid offset, re-enter value"}));
    const HeaderList back = ReadBack();
    ASSERT_EQ(back.size(), 6u);
    const HeaderEntry& added = back[5];
    EXPECT_EQ(added.m_strName, u"Tape Image");
    EXPECT_EQ(added.m_nSignatureOffset, 511);
    EXPECT_EQ(added.m_nSignatureLength, 8);
    // The typed 2 was taken as MB, the unit a new entry starts with here: 2 * 1048576 = 2097152.
    EXPECT_EQ(added.m_nMaxSize, 2097152u);
    EXPECT_EQ(added.m_nGroup, HEADER_GROUP_MISC);
    EXPECT_EQ(added.m_bPreset, 0);
    // The new record is the last in the file, index 5, and the reversed display puts it in row 0.
    EXPECT_EQ(dlg.List()->GetItemText(0, 0), "Tape Image");
    EXPECT_EQ(dlg.List()->GetItemCount(), 6);
}

// A row is traced back to its record by name and extension, and the first match in file order
// wins. Here records 4 (8 KB) and 5 (99 KB) match alike, so removing from row 0, which shows
// record 5, takes record 4 out.
TEST_F(SignatureScreens, HeaderListActsOnTheFirstOfTwoEqualEntries) {
    HeaderList l = SampleList();
    HeaderEntry twin = l[4];
    twin.m_nMaxSize = 99 * 1024;
    l.Append(twin);
    ASSERT_TRUE(WriteHeaderFile(File(), l));
    CAppendHeader dlg(app);
    dlg.show();
    CXColorListCtrl& list = *dlg.List();
    ASSERT_EQ(list.GetItemText(0, 2), "99");  // the second twin, shown first
    ClickCell(list, 0, 0);
    Find<QPushButton>(dlg, 1120)->click();
    const HeaderList back = ReadBack();
    ASSERT_EQ(back.size(), 5u);
    EXPECT_EQ(back[4].m_nMaxSize, 99u * 1024u);  // the first twin went
}

// ---- the file-type choice --------------------------------------------------------

TEST_F(SignatureScreens, FileTypeFillsReversedThenFiltersByGroupInFileOrder) {
    // The last argument picks the mode: 0 offers all types with the group filter, 1 the photo
    // types without it.
    CFileType dlg(app, nullptr, 0);
    dlg.show();
    CEditList& list = *dlg.List();
    EXPECT_EQ(Find<QGroupBox>(dlg, 1122)->title(), "File List");
    EXPECT_EQ(Find<QLabel>(dlg, 1280)->text(), "Filter by file group");
    EXPECT_TRUE(Find<QLabel>(dlg, 1187)->isVisible());
    EXPECT_FALSE(Find<QPushButton>(dlg, 1073)->isVisible());
    EXPECT_FALSE(Find<QPushButton>(dlg, 1059)->isEnabled());
    EXPECT_EQ(Column(list, 0),
              (std::vector<QString>{"Mine Last", "GIF Image", "ZIP Archive", "JPEG Image", "Mine First"}));
    EXPECT_EQ(list.StateOf(3), CEditList::kStateTicked);  // JPEG was selected in the file
    EXPECT_EQ(list.StateOf(0), CEditList::kStateUnticked);
    EXPECT_EQ(dlg.TickCount(), 1);
    EXPECT_EQ(dlg.RowCount(), 5);
    Grab(dlg, "signatures_file_type.png");

    auto* combo = Find<QComboBox>(dlg, 1185);
    ASSERT_EQ(combo->count(), 9);
    EXPECT_EQ(combo->itemText(2), "Archive");
    // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so the test
    // emits it itself. From here on rows follow file order: the reversed order belongs to the
    // first fill only, and row r is no longer record 4 - r.
    emit combo->activated(0);
    EXPECT_EQ(Column(list, 0),
              (std::vector<QString>{"Mine First", "JPEG Image", "ZIP Archive", "GIF Image", "Mine Last"}));
    emit combo->activated(2);
    EXPECT_EQ(Column(list, 0), (std::vector<QString>{"ZIP Archive", "Mine Last"}));
    // No sample belongs to this group, so the filter leaves an empty list and not the previous
    // rows.
    emit combo->activated(5);
    EXPECT_EQ(list.GetItemCount(), 0);
}

TEST_F(SignatureScreens, FileTypeTicksBySpaceAndStateImageAndOkBuildsTheActiveList) {
    const auto before = FileBytes(File());
    CFileType dlg(app, nullptr, 0);
    dlg.show();
    CEditList& list = *dlg.List();
    auto* selectAll = Find<QPushButton>(dlg, 1067);
    auto* unselectAll = Find<QPushButton>(dlg, 1131);
    // One of five entries is ticked, so there is still something to select and something to
    // unselect. Each button goes dead only when its work is already done.
    EXPECT_TRUE(selectAll->isEnabled());
    EXPECT_TRUE(unselectAll->isEnabled());

    // A click on the name but beside the tick selects the row without ticking it.
    ClickCell(list, 0, 0);
    EXPECT_EQ(list.StateOf(0), CEditList::kStateUnticked);
    EXPECT_TRUE(Find<QPushButton>(dlg, 1059)->isEnabled());
    // The tick itself flips it: Mine Last.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.StateImageRect(0).center());
    EXPECT_EQ(list.StateOf(0), CEditList::kStateTicked);
    // JPEG Image, ticked from the file, and now Mine Last.
    EXPECT_EQ(dlg.TickCount(), 2);
    // Space flips the selected row: ZIP Archive on, JPEG off.
    list.selectRow(2);
    QTest::keyClick(&list, Qt::Key_Space);
    list.selectRow(3);
    QTest::keyClick(&list, Qt::Key_Space);
    EXPECT_EQ(list.StateOf(3), CEditList::kStateUnticked);
    // The count is unchanged because one tick was added and one taken away.
    EXPECT_EQ(dlg.TickCount(), 2);
    // Esc does not close the choice.
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QTest::keyClick(&list, Qt::Key_Escape);
    EXPECT_TRUE(dlg.isVisible());
    Grab(dlg, "signatures_file_type_ticked.png");

    Find<QPushButton>(dlg, IDOK)->click();
    EXPECT_EQ(dlg.result(), IDOK);
    ASSERT_TRUE(app.signatures.m_pActiveHeaderList);
    // The active list follows the master list's order, not the screen's, where Mine Last stands
    // above ZIP Archive.
    EXPECT_EQ(Names(*app.signatures.m_pActiveHeaderList), (std::vector<std::u16string>{u"ZIP Archive", u"Mine Last"}));
    EXPECT_EQ(FileBytes(File()), before);  // the choice lives in memory
}

TEST_F(SignatureScreens, FileTypeSelectAllAndUnselectAllReachEveryEntry) {
    CFileType dlg(app, nullptr, 0);
    dlg.show();
    auto* selectAll = Find<QPushButton>(dlg, 1067);
    auto* unselectAll = Find<QPushButton>(dlg, 1131);
    // Two rows are visible after this, but the two buttons must reach all five records, hidden
    // ones included; that is why the master list is checked as well as the rows.
    emit Find<QComboBox>(dlg, 1185)->activated(2);  // Archive only on screen
    selectAll->click();
    EXPECT_FALSE(selectAll->isEnabled());
    EXPECT_TRUE(unselectAll->isEnabled());
    for (const HeaderEntry& e : *app.signatures.m_pMasterHeaderList) EXPECT_EQ(e.m_bSelected, 1) << e.NameUtf8();
    for (int r = 0; r < dlg.List()->GetItemCount(); ++r) EXPECT_EQ(dlg.List()->StateOf(r), CEditList::kStateTicked);
    unselectAll->click();
    EXPECT_TRUE(selectAll->isEnabled());
    EXPECT_FALSE(unselectAll->isEnabled());
    for (const HeaderEntry& e : *app.signatures.m_pMasterHeaderList) EXPECT_EQ(e.m_bSelected, 0) << e.NameUtf8();
    for (int r = 0; r < dlg.List()->GetItemCount(); ++r) EXPECT_EQ(dlg.List()->StateOf(r), CEditList::kStateUnticked);
    // Nothing ticked, SetRaw at 1: OK leaves the active list empty and keeps the master list.
    dlg.accept();
    EXPECT_TRUE(app.signatures.m_pActiveHeaderList->empty());
    EXPECT_EQ(app.signatures.m_pMasterHeaderList->size(), 5u);
}

TEST_F(SignatureScreens, FileTypeCancelKeepsTicksInMemory) {
    {
        CFileType dlg(app, nullptr, 0);
        dlg.show();
        // Row 4 is Mine First. The tick goes into the master list at once, and rejecting the
        // dialog does not take it back, so the list built afterwards holds it beside JPEG Image.
        QTest::mouseClick(dlg.List()->viewport(), Qt::LeftButton, {}, dlg.List()->StateImageRect(4).center());
        dlg.reject();
        EXPECT_EQ(dlg.result(), IDCANCEL);
    }
    BuildSelectedHeaderList(app);
    EXPECT_EQ(Names(*app.signatures.m_pActiveHeaderList), (std::vector<std::u16string>{u"Mine First", u"JPEG Image"}));
}

TEST_F(SignatureScreens, FileTypeSizeEditStoresKilobytesAndRefusesBadSizes) {
    const auto before = FileBytes(File());
    CFileType dlg(app, nullptr, 0);
    dlg.show();
    CEditList& list = *dlg.List();
    auto* edit = Find<QPushButton>(dlg, 1059);
    ClickCell(list, 1, 0);
    EXPECT_TRUE(edit->isEnabled());

    ClickCell(list, 3, 2);  // JPEG Image (unit MB in the entry below)
    (*app.signatures.m_pMasterHeaderList)[1].m_nSizeUnit = HEADER_UNIT_MB;
    // Opening the in-place editor turns off the Edit button that the earlier click on a name had
    // enabled.
    EXPECT_FALSE(edit->isEnabled());
    auto* editor = list.findChild<CEditItem*>(QStringLiteral("9029"));
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), "30720");
    Grab(dlg, "signatures_file_type_size_edit.png");
    editor->setText("100");
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_EQ(list.GetItemText(3, 2), "100");
    // The typed number is KB even though the entry's unit is MB: 100 * 1024 = 102400 bytes. The
    // unit is left as it was.
    EXPECT_EQ((*app.signatures.m_pMasterHeaderList)[1].m_nMaxSize, 102400u);
    EXPECT_EQ((*app.signatures.m_pMasterHeaderList)[1].m_nSizeUnit, HEADER_UNIT_MB);
    EXPECT_TRUE(g_boxes.empty());

    // Both ends of the range: 4194304 KB is 4294967296 bytes, one more than a 32-bit size can
    // hold, so it would wrap to 0.
    for (const char* bad : {"0", "4194304"}) {
        // Without this findChild could return the editor of the previous round, which is finished
        // but not yet deleted.
        DropFinishedEditors();
        ClickCell(list, 3, 2);
        editor = list.findChild<CEditItem*>(QStringLiteral("9029"));
        ASSERT_NE(editor, nullptr);
        editor->setText(QString::fromLatin1(bad));
        QTest::keyClick(editor, Qt::Key_Return);
        QApplication::processEvents();
        EXPECT_EQ(list.GetItemText(3, 2), "100") << bad;
        EXPECT_EQ((*app.signatures.m_pMasterHeaderList)[1].m_nMaxSize, 102400u) << bad;
    }
    EXPECT_EQ(g_boxes, (std::vector<QString>{"Invalid size. Re-enter value", "Invalid size. Re-enter value"}));
    // Esc cancels without a message.
    DropFinishedEditors();
    ClickCell(list, 3, 2);
    editor = list.findChild<CEditItem*>(QStringLiteral("9029"));
    ASSERT_NE(editor, nullptr);
    editor->setText("7");
    QTest::keyClick(editor, Qt::Key_Escape);
    EXPECT_EQ(list.GetItemText(3, 2), "100");
    EXPECT_EQ(g_boxes.size(), 2u);

    // The editor then shows 0 MB for that entry.
    WhenModal<CAddHeader>([](CAddHeader& ed) {
        // 102400 / 1048576 is 0 in whole numbers. Closing with OK would work from that 0, so the
        // test rejects the dialog.
        EXPECT_EQ(Find<QLineEdit>(ed, 1126)->text(), "0");
        EXPECT_EQ(Find<QLineEdit>(ed, 1124)->text(), "MB");
        ed.reject();
    });
    ClickCell(list, 3, 1);
    edit->click();
    EXPECT_EQ(FileBytes(File()), before);  // the choice never writes the file
}

TEST_F(SignatureScreens, FileTypeEditOfAPresetRefreshesTheRowOnly) {
    const auto before = FileBytes(File());
    CFileType dlg(app, nullptr, 0);
    dlg.show();
    ClickCell(*dlg.List(), 2, 1);  // ZIP Archive
    WhenModal<CAddHeader>([](CAddHeader& ed) {
        EXPECT_FALSE(Find<QLineEdit>(ed, 1123)->isEnabled());
        Find<QLineEdit>(ed, 1126)->setText("64");
        Find<QPushButton>(ed, 1)->click();
    });
    Find<QPushButton>(dlg, 1059)->click();
    EXPECT_EQ(dlg.List()->GetItemText(2, 2), "64");  // the entry's unit is KB
    EXPECT_EQ((*app.signatures.m_pMasterHeaderList)[2].m_nMaxSize, 64u * 1024u);
    // Unlike the header list, which rewrites the file after an edit, this dialog changes only the
    // master list in memory.
    EXPECT_EQ(FileBytes(File()), before);
}

TEST_F(SignatureScreens, FileTypeSortsByTextAndNumberAndTellsAboutTheSizeColumn) {
    CFileType dlg(app, nullptr, 0);
    dlg.show();
    CEditList& list = *dlg.List();
    QHeaderView* header = list.horizontalHeader();
    auto clickHeader = [&](int col) {
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(col) + 5, header->height() / 2));
    };
    // Sizes must compare as numbers; as text 10240 would come before 8. A second click on the same
    // column reverses the order, and a click on another column starts ascending again.
    clickHeader(2);
    EXPECT_EQ(Column(list, 2), (std::vector<QString>{"8", "40", "10240", "30720", "512000"}));
    EXPECT_EQ(list.m_nSortColumn, 2);
    clickHeader(2);
    EXPECT_EQ(Column(list, 2), (std::vector<QString>{"512000", "30720", "10240", "40", "8"}));
    clickHeader(0);
    EXPECT_EQ(Column(list, 0),
              (std::vector<QString>{"GIF Image", "JPEG Image", "Mine First", "Mine Last", "ZIP Archive"}));
    // Ticks travel with their rows.
    EXPECT_EQ(list.StateOf(1), CEditList::kStateTicked);

    const QRect size = list.visualRect(list.model()->index(0, 2));
    const QRect name = list.visualRect(list.model()->index(0, 0));
    EXPECT_EQ(list.TooltipTextAt(size.center()), "Click here to change the size of file type");
    EXPECT_TRUE(list.TooltipTextAt(name.center()).isEmpty());
}

TEST_F(SignatureScreens, PhotoModeListsThePhotoTypesOnlyAndSelectAllTakesUserEntries) {
    HeaderList l = BuiltInHeaderList();
    // Starts with nothing selected, so the marks checked at the end come from Select All alone.
    for (HeaderEntry& e : l) e.m_bSelected = 0;
    // Group-1 types past the photo types end the photo list, even a user one after them.
    l.Append(Entry(u"Late Graphics", u"lgx", HEADER_GROUP_GRAPHICS, 150, 1, 10));
    l.Append(Entry(u"User Graphics", u"ugx", HEADER_GROUP_GRAPHICS, 0, 0, 10));
    l.Append(Entry(u"User Audio", u"uau", HEADER_GROUP_MEDIA, 0, 0, 10));
    ASSERT_TRUE(WriteHeaderFile(File(), l));
    size_t photoTypes = 0;
    for (const HeaderEntry& e : l) {
        // Stops at the first code above 44 and does not skip over it, to match the dialog's own
        // rule. User Graphics has code 0 and the right group but stands after Late Graphics with
        // code 150, so it must not be counted.
        if (e.m_nTypeCode > 44) break;
        if (e.m_nGroup == HEADER_GROUP_GRAPHICS) ++photoTypes;
    }
    ASSERT_GT(photoTypes, 0u);

    CFileType dlg(app, nullptr, 1);
    dlg.show();
    EXPECT_EQ(Find<QGroupBox>(dlg, 1122)->title(), "Photo/Image File List");
    EXPECT_EQ(Find<QLabel>(dlg, 1280)->text(), "Select photo file types");
    EXPECT_FALSE(Find<QComboBox>(dlg, 1185)->isVisible());
    CEditList& list = *dlg.List();
    ASSERT_EQ(static_cast<size_t>(list.GetItemCount()), photoTypes);
    EXPECT_EQ(list.GetItemText(0, 0), QString::fromStdString(l[0].NameUtf8()));  // file order
    for (int r = 0; r < list.GetItemCount(); ++r) {
        // The row carries only texts, so its entry is looked up by name and extension to check the
        // type code.
        const HeaderEntry* e = app.signatures.m_pMasterHeaderList->FindFirstEntry(
            list.GetItemText(r, 0).toStdU16String(), list.GetItemText(r, 1).toStdU16String());
        ASSERT_NE(e, nullptr);
        EXPECT_LE(e->m_nTypeCode, 44);
    }
    Grab(dlg, "signatures_file_type_photo.png");

    Find<QPushButton>(dlg, 1067)->click();
    const HeaderList& master = *app.signatures.m_pMasterHeaderList;
    // Select All in photo mode also marks user entries of other groups that are not on screen,
    // while a preset outside the photo types, such as ZIP Archive, stays unmarked.
    EXPECT_EQ(master[master.FindFirst(u"User Audio", u"uau")].m_bSelected, 1);
    EXPECT_EQ(master[master.FindFirst(u"ZIP Archive", u"zip")].m_bSelected, 0);
    for (int r = 0; r < list.GetItemCount(); ++r) EXPECT_EQ(list.StateOf(r), CEditList::kStateTicked);
    // The photo builder ignores the user entries.
    EXPECT_TRUE(BuildPhotoHeaderList(app, true));
    for (const HeaderEntry& e : *app.signatures.m_pActiveHeaderList) EXPECT_NE(e.m_nTypeCode, 0);
}

TEST_F(SignatureScreens, FileTypeWithoutInstallFolderIsEmptyAndOkGivesAnEmptyList) {
    // This state has no install path, so there is no file to load. OK must still create the active
    // list, empty but not null, for code that reads it next.
    AppState bare;
    CFileType dlg(bare, nullptr, 0);
    dlg.show();
    EXPECT_EQ(dlg.List()->GetItemCount(), 0);
    Find<QPushButton>(dlg, IDOK)->click();
    ASSERT_TRUE(bare.signatures.m_pActiveHeaderList);
    EXPECT_TRUE(bare.signatures.m_pActiveHeaderList->empty());
}

TEST_F(SignatureScreens, ScreensAreRegisteredForTheOptionPanelAndSettings) {
    // The checks show that the three screens can be found once registration has run; no screen is
    // opened here.
    RegisterSignatureScreens();
    EXPECT_TRUE(HasTaskScreen(TaskScreen::FileType));
    EXPECT_TRUE(HasTaskScreen(TaskScreen::AppendHeader));
    EXPECT_TRUE(HasTaskScreen(TaskScreen::HeaderEditor));
}

}  // namespace
}  // namespace morvane
