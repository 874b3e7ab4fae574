// The RAID set description screen driven as a user would: the disks offered
// (a hand-made drive list), moving them into the set and ordering them, the
// level tabs, the open values with their candidate lists, Add Sector, BUILD
// RAID in analysis and search mode (the scan dialog replaced by a recorder)
// and the parity map.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "ListColumns.h"
#include "ScreensTestEnv.h"
#include "StartPageKit.h"
#include "app/AppState.h"
#include "app/RaidHost.h"
#include "device/DriveRecords.h"
#include "gui/raid/ParityMapView.h"
#include "gui/raid/RaidBuildForm.h"
#include "gui/raid/RaidProcess.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/XBitmapButton.h"
#include "gui/ui/XColorListCtrl.h"
#include "gui/ui/XColorTab.h"
#include "raid/RaidSet.h"
#include "raid/VirtualRaidDisk.h"
#include "res/StringTable.h"

namespace morvane {
namespace {

using test::ClickRow;
using test::RowCells;
using test::SaveGrab;
using test::TheApp;

// Member disks that cannot be read: the LDM probe finds nothing.
std::shared_ptr<const RaidMembers> RaidBuildFormNoDisks() {
    // An empty source list leaves the form no member disk to open, so the tests reach BUILD RAID
    // without touching the machine's drives.
    return std::make_shared<const RaidMembers>(std::vector<std::shared_ptr<BlockSource>>{});
}

// Builds one disk node on the heap and hands it to the caller. AppendDriveNode links it into the
// drive list, which the scope's destructor frees. The model is used for fixed disks only; other
// kinds carry no identity.
DriveNode* RaidBuildFormDiskNode(uint8_t kind, int disk, const std::string& model, uint64_t sectors) {
    auto* n = new DriveNode;
    n->kind = kind;
    DiskDetail d;
    // The disk number lives in the drive byte, not in the node's place in the list: disk 2 gets
    // DRIVE_BYTE_FIRST_DISK + 2 and is expected to read "Disk 2" wherever it stands.
    d.driveByte = static_cast<uint8_t>(DRIVE_BYTE_FIRST_DISK + disk);
    d.sectorCount = sectors;
    if (kind == NODE_FIXED_DISK) {
        DiskIdentity id;
        id.model = model;
        // The serial follows the disk number, so disk 0 with model "ALPHA HD" must show as "ALPHA
        // HD (SN0)" in the second column.
        id.serial = "SN" + std::to_string(disk);
        d.identity = id;
    }
    n->detail = std::move(d);
    return n;
}

// A node whose detail is a VolumeDetail instead of a DiskDetail. It stands between the disks so
// that the form has to pass over it by kind.
DriveNode* RaidBuildFormVolumeNode(uint8_t kind) {
    auto* n = new DriveNode;
    n->kind = kind;
    VolumeDetail v;
    v.rootPath = "/mnt/x";
    v.typeText = "FIXED";
    n->detail = std::move(v);
    return n;
}

// Four fixed disks (sector counts 1000 + disk) among a removable disk, a
// volume, a disk image and the virtual RAID disk; the application's drive
// list and RAID set come back afterwards.
struct RaidBuildFormScope {
    // Saves the application's drive list and RAID values, then puts a hand-made list in their
    // place. Construct it before the form, which reads the list on opening; as a local declared
    // first it is also destroyed last, so the form never outlives the nodes it was filled from.
    RaidBuildFormScope() : st(TheApp().State()) {
        savedList = st.source.m_pDriveList;
        savedSet = RaidSetOf(st);
        savedStale = st.raid.m_bRaidListsStale;
        savedPresent = st.raid.m_bRaidDrivesPresent;
        st.source.m_pDriveList = nullptr;
        // A reference to the application's own head pointer: appending to the empty list has to
        // change that pointer, and a copy would leave the application with a null list.
        DriveNode*& head = st.source.m_pDriveList;
        AppendDriveNode(head, RaidBuildFormDiskNode(NODE_FIXED_DISK, 0, "ALPHA HD", 1000));
        AppendDriveNode(head, RaidBuildFormDiskNode(NODE_REMOVABLE_DISK, 4, "", 64));
        AppendDriveNode(head, RaidBuildFormDiskNode(NODE_FIXED_DISK, 1, "BETA HD", 1001));
        AppendDriveNode(head, RaidBuildFormVolumeNode(NODE_VOLUME));
        AppendDriveNode(head, RaidBuildFormDiskNode(NODE_FIXED_DISK, 2, "GAMMA HD", 1002));
        AppendDriveNode(head, RaidBuildFormDiskNode(NODE_DISK_IMAGE, 5, "", 77));
        // This count is above the 32-bit limit of 4294967295. Cut to 32 bits it would read
        // 705032704, so the row text shows whether the full value gets through.
        AppendDriveNode(head, RaidBuildFormDiskNode(NODE_FIXED_DISK, 3, "DELTA HD", 5000000000ull));
        auto* raid = RaidBuildFormDiskNode(NODE_RAID_DRIVE, 0, "", 99);
        // The helper set the byte of disk 0, which the first fixed disk already has; the virtual
        // RAID disk needs its own value instead.
        raid->Disk()->driveByte = DRIVE_BYTE_RAID;
        AppendDriveNode(head, raid);
    }
    // The order matters: the hand-made nodes are freed while the head still points at them. With
    // the saved pointer put back first, the application's own list would be freed and the test
    // nodes leaked.
    ~RaidBuildFormScope() {
        FreeDriveList(st.source.m_pDriveList);
        st.source.m_pDriveList = savedList;
        RaidSetOf(st) = savedSet;
        st.raid.m_bRaidListsStale = savedStale;
        st.raid.m_bRaidDrivesPresent = savedPresent;
    }
    AppState& st;
    // Held only to be put back; the scope does not free this list.
    DriveNode* savedList = nullptr;
    RaidSetState savedSet;
    uint8_t savedStale = 0, savedPresent = 0;
};

// The screen shown, with the scan dialog replaced by a recorder of its modes.
struct RaidBuildFormUnderTest {
    // The default result IDCANCEL acts like a scan dialog left with Back, after which the form
    // stays open. Pass IDOK, or set result later, to have BUILD RAID close the form.
    explicit RaidBuildFormUnderTest(int processResult = IDCANCEL)
        : form(TheApp(), nullptr, RaidBuildFormNoDisks()), result(processResult) {
        // The recorder captures this, so the object must stay where it was built and not be copied
        // or moved. It reads result at the moment of the call, which lets a test change the
        // outcome between two presses.
        form.m_runProcess = [this](uint8_t mode) {
            modes.push_back(mode);
            return result;
        };
        // Showing the form and running the event loop once comes before any check, because
        // isVisible() is false for children of a window not yet shown.
        form.show();
        QApplication::processEvents();
    }
    template <class W = QWidget>
    W* Child(int id) {
        // Controls carry their numeric id as object name, so id 1059 is looked up as "1059" among
        // all descendants. A wrong id or a wrong widget type W records a failure and returns null
        // without ending the test.
        W* w = form.findChild<W*>(QString::number(id));
        EXPECT_NE(w, nullptr) << id;
        return w;
    }
    void Click(int id) {
        QWidget* w = Child(id);
        // Child has already recorded the failure for a missing control, so the click is just left
        // out.
        if (!w) return;
        QTest::mouseClick(w, Qt::LeftButton);
        QApplication::processEvents();
    }
    void ClickTab(int tab) {
        // A real click in the middle of the tab, so the form's handling of tab changes runs as it
        // does for a user.
        QTest::mouseClick(form.m_tabs, Qt::LeftButton, Qt::NoModifier, form.m_tabs->tabRect(tab).center());
        QApplication::processEvents();
    }
    // Moves the available row whose first cell reads diskNo into the set.
    void AddDisk(const QString& diskNo) {
        CXColorListCtrl* list = form.m_listAvailable;
        // Takes the first row whose whole text matches, so "Disk 1" does not hit "Disk 10". On
        // RAID 6 two rows read "Missing or": the first call moves one away and a second call finds
        // the other. The start sector editor is left open on the new row.
        for (int r = 0; r < list->GetItemCount(); ++r)
            if (list->GetItemText(r, 0) == diskNo) {
                ClickRow(list, r);
                Click(1059);
                // The loop must end here, since the press has just removed a row from the list
                // being walked.
                return;
            }
        ADD_FAILURE() << "no available row " << diskNo.toStdString();
    }
    // The in-place editor open on the chosen list, if any.
    CEditItem* Editor() {
        // An editor counts only while visible; a hidden one still parented to the viewport is
        // treated as closed.
        for (CEditItem* e : form.m_listChosen->viewport()->findChildren<CEditItem*>())
            if (e->isVisible()) return e;
        return nullptr;
    }
    void TypeInEditor(const QString& text) {
        CEditItem* e = Editor();
        // This assertion leaves just this helper. The calling test goes on after the recorded
        // failure.
        ASSERT_NE(e, nullptr);
        // The editor opens holding the present value; without the selection the typed digits would
        // be added to it instead of replacing it.
        e->selectAll();
        QTest::keyClicks(e, text);
        QTest::keyClick(e, Qt::Key_Return);
        QApplication::processEvents();
    }
    QStringList Column(const QTableWidget* list, int col = 0) {
        QStringList texts;
        // A cell without an item reads as empty text, so a gap shows up in the comparison instead
        // of crashing.
        for (int r = 0; r < list->rowCount(); ++r) texts << (list->item(r, col) ? list->item(r, col)->text() : "");
        return texts;
    }
    std::vector<QStringList> MapRows() {
        std::vector<QStringList> rows;
        // The grid is read with its headings: row 0 holds the member names and column 0 the stripe
        // numbers, so the first data cell is (1, 1).
        for (int r = 0; r < form.m_map->GridRows(); ++r) {
            QStringList row;
            for (int c = 0; c < form.m_map->GridCols(); ++c) row << form.m_map->CellText(r, c);
            rows.push_back(row);
        }
        return rows;
    }
    void Check(QTableWidget* list, const QString& text) {
        for (int r = 0; r < list->rowCount(); ++r)
            if (list->item(r, 0)->text() == text) {
                // Sets the state on the item directly, without a click, so it also works for an
                // entry scrolled out of view.
                list->item(r, 0)->setCheckState(Qt::Checked);
                return;
            }
        ADD_FAILURE() << "no entry " << text.toStdString();
    }
    void SetCombo(int id, const QString& text) {
        auto* combo = Child<QComboBox>(id);
        // A missing control and an unknown text both give -1, so the one assertion below covers
        // the two. Choosing the entry that is already current emits no change signal.
        const int i = combo ? combo->findText(text) : -1;
        ASSERT_GE(i, 0) << text.toStdString();
        combo->setCurrentIndex(i);
        QApplication::processEvents();
    }
    void CheckStartUnknown() {
        auto* box = Child<QCheckBox>(1303);
        // The click goes to the left edge, on the check indicator, because the middle of a wide
        // box can lie beyond its text, where a click does nothing. Each call toggles the box, so a
        // second call unticks it.
        QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(6, box->height() / 2));
        QApplication::processEvents();
    }

    CRaidBuildForm form;
    int result;
    // One entry for each time BUILD RAID got as far as the scan dialog, in order. An empty list
    // means the press was refused or never made.
    std::vector<uint8_t> modes;
};

// The rows expected for the fixed disks appended by RaidBuildFormScope, in list order. Change the
// two together.
const QStringList kRaidBuildFormFixedRows[] = {
    {"Disk 0", "ALPHA HD (SN0)", "1000"},
    {"Disk 1", "BETA HD (SN1)", "1001"},
    {"Disk 2", "GAMMA HD (SN2)", "1002"},
    {"Disk 3", "DELTA HD (SN3)", "5000000000"},
};

// Puts the placeholder rows of a level in front of the fixed disks; first is taken by value
// because it is extended and returned.
std::vector<QStringList> RaidBuildFormAvailableRows(std::vector<QStringList> first) {
    for (const QStringList& r : kRaidBuildFormFixedRows) first.push_back(r);
    return first;
}

// Pins the screen as it opens: texts, lists, defaults, visibility and places of the controls, then
// the help and close buttons. No disk is moved here, so the set and the map are still empty.
TEST(RaidBuildForm, OpensOnRaid5WithOnePlaceholderAndTheFixedDisks) {
    RaidBuildFormScope scope;
    // Set before the form exists, so that the 0 checked below can only come from the opening.
    RaidSetOf(scope.st).m_bRaidLdmLayout = 1;
    RaidBuildFormUnderTest t;
    CRaidBuildForm& f = t.form;

    EXPECT_EQ(f.windowTitle(), " Raid Recovery - Vornhal Morvane Windows Data Recovery");
    EXPECT_EQ(f.m_title->TitleText(), "Vornhal Morvane - RAID Reconstruction");
    EXPECT_EQ(RaidSetOf(scope.st).m_bRaidLdmLayout, 0);
    ASSERT_EQ(f.m_tabs->count(), 3);
    EXPECT_EQ(f.m_tabs->tabText(0), "    RAID 0    ");
    EXPECT_EQ(f.m_tabs->tabText(1), "    RAID 5    ");
    EXPECT_EQ(f.m_tabs->tabText(2), "    RAID 6    ");
    EXPECT_EQ(f.m_tabs->currentIndex(), 1);
    EXPECT_EQ(f.m_nLevel, RAID_LEVEL_5);

    // Only the fixed disks, after the one placeholder of RAID 5.
    EXPECT_EQ(test::Rows(f.m_listAvailable),
              RaidBuildFormAvailableRows({{"Missing or", "Corrupt/Bad RAID Disk", "0"}}));
    EXPECT_EQ(f.m_listChosen->GetItemCount(), 0);
    QStringList headings;
    for (const CXColorListCtrl* list : {f.m_listAvailable, f.m_listChosen})
        for (int c = 0; c < list->columnCount(); ++c) headings << list->horizontalHeaderItem(c)->text();
    // Both lists' headings in one sequence: the first three belong to the available list, the last
    // four to the chosen one, which has the extra start sector column.
    EXPECT_EQ(headings, QStringList({"Disk No", "Disk Model / Serial", "Total Sectors", "Disk No",
                                     "Disk Model / Serial", "Total Sectors", "RAID Start Sector"}));
    EXPECT_TRUE(f.m_listChosen->horizontalHeaderItem(3)->textAlignment() & Qt::AlignRight);
    test::ExpectColumnsShowTheirTexts(f.m_listAvailable, "available disks");
    test::ExpectColumnsShowTheirTexts(f.m_listChosen, "chosen disks");
    EXPECT_EQ(f.m_listAvailable->RowBackColor(0), 0xCEE9DDu);
    EXPECT_EQ(f.m_listAvailable->RowBackColor(1), 0xFAF8F6u);

    // Combos and candidate lists.
    auto* block = t.Child<QComboBox>(1294);
    auto* parity = t.Child<QComboBox>(1295);
    auto* repeat = t.Child<QComboBox>(1296);
    ASSERT_TRUE(block && parity && repeat);
    QStringList blockEntries;
    for (int i = 0; i < block->count(); ++i) blockEntries << block->itemText(i);
    EXPECT_EQ(blockEntries, QStringList({"1 KB", "2 KB", "4 KB", "8 KB", "16 KB", "32 KB", "64 KB", "128 KB", "256 KB",
                                         "512 KB", "1024 KB", "2048 KB", "Don't know..."}));
    // With the parity entry and the repetition checked below, these are the values a set gets when
    // the user touches no box: 64 KB, left synchronous, repeated once.
    EXPECT_EQ(block->currentText(), "64 KB");
    QStringList parityEntries;
    for (int i = 0; i < parity->count(); ++i) parityEntries << parity->itemText(i);
    const QStringList orders = {"Left Synchronous (backward dynamic)", "Left Asynchronous (backward)",
                                "Right Synchronous (forward dynamic)", "Right Asynchronous (forward)"};
    EXPECT_EQ(parityEntries, orders + QStringList{"Don't know..."});
    EXPECT_EQ(parity->currentIndex(), 0);
    EXPECT_EQ(repeat->count(), 32);
    EXPECT_EQ(repeat->currentText(), "1");
    EXPECT_EQ(repeat->itemText(31), "32");
    // The candidate list goes one size further than the box above, which ends at 2048 KB. A block
    // size of 4096 KB can therefore be reached by a search but not chosen as a known value.
    EXPECT_EQ(t.Column(f.m_listBlockSizes),
              QStringList({"1 KB", "2 KB", "4 KB", "8 KB", "16 KB", "32 KB", "64 KB", "128 KB", "256 KB", "512 KB",
                           "1024 KB", "2048 KB", "4096 KB"}));
    EXPECT_EQ(t.Column(f.m_listStartSectors), QStringList({"0", "63", "127", "255", "511", "1023", "1088", "2047"}));
    EXPECT_EQ(t.Column(f.m_listParityOrders), orders);
    for (QTableWidget* list : {f.m_listBlockSizes, f.m_listStartSectors, f.m_listParityOrders}) {
        EXPECT_TRUE(list->horizontalHeader()->isHidden());
        for (int r = 0; r < list->rowCount(); ++r) EXPECT_EQ(list->item(r, 0)->checkState(), Qt::Unchecked);
    }

    // What is shown and hidden at opening.
    for (int id : {1304, 1299, 1306, 1034, 1073, 1309, 1300, 1310, 1301, 1435, 1434, 2})
        EXPECT_FALSE(t.Child(id)->isVisible()) << id;
    // The caption 1305 is visible here while the sector edit 1034 and its button 1073 are hidden;
    // ticking 1303 swaps them.
    for (int id : {1093, 1293, 1265, 1036, 1059, 1067, 1131, 1167, 1303, 1305, 1294, 1295, 1296, 1339, 1, 1071, 1074,
                   1072, 1314})
        EXPECT_TRUE(t.Child(id)->isVisible()) << id;
    EXPECT_EQ(t.Child<QPushButton>(1)->text(), "BUILD RAID");
    EXPECT_EQ(t.Child<QCheckBox>(1303)->text(),
              "Don't know start sector of drives. Show list of probable start sectors");
    EXPECT_FALSE(t.Child<QCheckBox>(1303)->isChecked());
    EXPECT_EQ(t.Child<QLabel>(1305)->text(), CRaidBuildForm::CaptionText());
    EXPECT_FALSE(f.m_btnMaximize->isEnabled());
    EXPECT_EQ(f.m_btnMaximize->State(), 3);
    struct Placed {
        int id, x, y, w, h;
    };
    for (const Placed& p :
         {Placed{1059, 366, 200, 28, 23}, Placed{1067, 366, 230, 28, 23}, Placed{1314, 824, 48, 28, 23},
          Placed{1131, 825, 184, 23, 28}, Placed{1167, 825, 234, 23, 28}, Placed{1071, 760, 8, 25, 18},
          Placed{1074, 785, 8, 25, 18}, Placed{1072, 810, 8, 42, 18}})
        EXPECT_EQ(t.Child(p.id)->geometry(), QRect(p.x, p.y, p.w, p.h)) << p.id;
    // No disk has been chosen, so the map has no grid at all, not even its heading row.
    EXPECT_EQ(f.m_map->GridRows(), 0);
    EXPECT_EQ(f.m_map->DefaultCellBackColor(), 0xF1FFF4u);
    SaveGrab(&f, "raid-build-form-raid5");

    std::vector<int> contexts;
    SetHelpHook([&](int id, const QString&) { contexts.push_back(id); });
    t.Click(1314);
    // The hook refers to the local vector, so it is taken out again before that vector goes out of
    // scope.
    SetHelpHook(nullptr);
    EXPECT_EQ(contexts, std::vector<int>{163});

    t.Click(1072);
    // Closing from the title button counts as a cancel and runs no scan.
    EXPECT_EQ(f.result(), IDCANCEL);
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(t.modes.empty());
}

// Changing the level starts the description over. The available list is built anew from the drive
// list, not by handing chosen rows back, so the disks return to their first order and the
// placeholders match the level: none, one or two for RAID 0, 5 and 6.
TEST(RaidBuildForm, LevelTabsRebuildTheAvailableListAndEmptyTheSet) {
    RaidBuildFormScope scope;
    RaidBuildFormUnderTest t;
    CRaidBuildForm& f = t.form;
    t.AddDisk("Disk 1");
    t.AddDisk("Missing or");
    ASSERT_EQ(f.m_listChosen->GetItemCount(), 2);

    t.ClickTab(2);
    EXPECT_EQ(f.m_nLevel, RAID_LEVEL_6);
    EXPECT_EQ(f.m_listChosen->GetItemCount(), 0);
    EXPECT_EQ(test::Rows(f.m_listAvailable),
              RaidBuildFormAvailableRows(
                  {{"Missing or", "Corrupt/Bad RAID Disk1", "0"}, {"Missing or", "Corrupt/Bad RAID Disk2", "0"}}));
    EXPECT_TRUE(t.Child(1435)->isVisible());
    auto* type = t.Child<QComboBox>(1434);
    EXPECT_TRUE(type->isVisible());
    EXPECT_EQ(type->count(), 1);
    EXPECT_EQ(type->currentText(), "Raid 6 - Reed Solomon");
    EXPECT_EQ(t.Child<QGroupBox>(1435)->title(), "RAID 6 Type");
    EXPECT_TRUE(t.Child(1295)->isEnabled());
    // The repeated name is meant: it takes both placeholders, giving the four entries RAID 6
    // needs.
    for (const char* d : {"Disk 0", "Missing or", "Missing or", "Disk 3"}) t.AddDisk(d);
    SaveGrab(&f, "raid-build-form-raid6");

    t.ClickTab(0);
    EXPECT_EQ(f.m_nLevel, RAID_LEVEL_0);
    EXPECT_EQ(f.m_listChosen->GetItemCount(), 0);
    // RAID 0 has no parity to make up for a lost disk, so no placeholder is offered, and the
    // parity order and repetition boxes are disabled.
    EXPECT_EQ(test::Rows(f.m_listAvailable), RaidBuildFormAvailableRows({}));
    EXPECT_FALSE(t.Child(1435)->isVisible());
    EXPECT_FALSE(t.Child(1434)->isVisible());
    EXPECT_FALSE(t.Child(1295)->isEnabled());
    EXPECT_FALSE(t.Child(1296)->isEnabled());
    EXPECT_EQ(f.m_map->GridRows(), 0);

    t.ClickTab(1);
    EXPECT_EQ(f.m_nLevel, RAID_LEVEL_5);
    EXPECT_TRUE(t.Child(1295)->isEnabled());
    EXPECT_TRUE(t.Child(1296)->isEnabled());
    // One placeholder and the four fixed disks.
    EXPECT_EQ(f.m_listAvailable->GetItemCount(), 5);
}

// Follows one set through adding, editing, reordering and removing. The steps build on each other:
// the start sectors typed early are what show later that a row moves whole.
TEST(RaidBuildForm, MovesDisksInAndOutAndReordersThem) {
    RaidBuildFormScope scope;
    RaidBuildFormUnderTest t;
    CRaidBuildForm& f = t.form;

    // "-->" appends at the end with start sector 0 and the editor open on it.
    t.AddDisk("Disk 2");
    ASSERT_EQ(f.m_listChosen->GetItemCount(), 1);
    EXPECT_EQ(RowCells(f.m_listChosen, 0), QStringList({"Disk 2", "GAMMA HD (SN2)", "1002", "0"}));
    CEditItem* editor = t.Editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->m_nItem, 0);
    // Columns count from 0, so 3 is the start sector, the one value the user types.
    EXPECT_EQ(editor->m_nSubItem, 3);
    t.TypeInEditor("2048");
    EXPECT_EQ(f.m_listChosen->GetItemText(0, 3), "2048");
    t.AddDisk("Disk 0");
    t.AddDisk("Missing or");
    EXPECT_EQ(t.Column(f.m_listChosen), QStringList({"Disk 2", "Disk 0", "Missing or"}));
    EXPECT_EQ(t.Column(f.m_listAvailable), QStringList({"Disk 1", "Disk 3"}));

    // A click on column 3 of a row opens the editor there.
    const QRect cell = f.m_listChosen->visualRect(f.m_listChosen->model()->index(1, 3));
    QTest::mouseClick(f.m_listChosen->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QApplication::processEvents();
    ASSERT_NE(t.Editor(), nullptr);
    EXPECT_EQ(t.Editor()->m_nItem, 1);
    t.TypeInEditor("63");
    // This 63 now belongs to Disk 0 and must travel with it in the moves below.
    EXPECT_EQ(f.m_listChosen->GetItemText(1, 3), "63");

    // "^" on the first row and "v" on the last change nothing.
    const std::vector<QStringList> before = test::Rows(f.m_listChosen);
    ClickRow(f.m_listChosen, 0);
    t.Click(1131);
    EXPECT_EQ(test::Rows(f.m_listChosen), before);
    ClickRow(f.m_listChosen, 2);
    // The last row is still selected after this press without effect, and the next "^" relies on
    // that.
    t.Click(1167);
    EXPECT_EQ(test::Rows(f.m_listChosen), before);

    // "^" on the last row moves it (all four texts) one place up, selected.
    t.Click(1131);
    EXPECT_EQ(t.Column(f.m_listChosen), QStringList({"Disk 2", "Missing or", "Disk 0"}));
    EXPECT_EQ(RowCells(f.m_listChosen, 2), QStringList({"Disk 0", "ALPHA HD (SN0)", "1000", "63"}));
    EXPECT_TRUE(f.m_listChosen->item(1, 0)->isSelected());
    // No row is clicked first: the moved row stayed selected, so "v" takes it straight back.
    t.Click(1167);
    EXPECT_EQ(t.Column(f.m_listChosen), QStringList({"Disk 2", "Disk 0", "Missing or"}));

    // "<--" appends the row's three texts at the end of the available list.
    ClickRow(f.m_listChosen, 0);
    t.Click(1067);
    // The 2048 typed for Disk 2 goes with the row, since the available list has no column for it.
    // Adding the disk again would start from 0.
    EXPECT_EQ(t.Column(f.m_listChosen), QStringList({"Disk 0", "Missing or"}));
    EXPECT_EQ(test::Rows(f.m_listAvailable), (std::vector<QStringList>{{"Disk 1", "BETA HD (SN1)", "1001"},
                                                                       {"Disk 3", "DELTA HD (SN3)", "5000000000"},
                                                                       {"Disk 2", "GAMMA HD (SN2)", "1002"}}));

    // An edit still open when its row moves is written to that row first.
    const QRect start = f.m_listChosen->visualRect(f.m_listChosen->model()->index(0, 3));
    QTest::mouseClick(f.m_listChosen->viewport(), Qt::LeftButton, Qt::NoModifier, start.center());
    QApplication::processEvents();
    ASSERT_NE(t.Editor(), nullptr);
    t.Editor()->selectAll();
    // Typed without Return, so the value exists only in the editor when "v" is pressed.
    QTest::keyClicks(t.Editor(), "777");
    t.Click(1167);
    EXPECT_EQ(t.Editor(), nullptr);
    EXPECT_EQ(RowCells(f.m_listChosen, 0), QStringList({"Missing or", "Corrupt/Bad RAID Disk", "0", "0"}));
    // The 777 arrived with Disk 0 in row 1. Had the rows been swapped before the edit was stored,
    // it would have landed in row 0, on the placeholder.
    EXPECT_EQ(RowCells(f.m_listChosen, 1), QStringList({"Disk 0", "ALPHA HD (SN0)", "1000", "777"}));
    EXPECT_TRUE(t.modes.empty());
}

// The lists are refilled after a device change: the disk chosen in the
// available list stays chosen, and "-->" then moves it.
TEST(RaidBuildForm, TheChosenAvailableDiskStaysChosenOverARefresh) {
    RaidBuildFormScope scope;
    RaidBuildFormUnderTest t;
    CRaidBuildForm& f = t.form;
    int row = -1;
    // The row is looked up by text because the placeholder in front shifts the numbers: Disk 2 is
    // not row 2.
    for (int r = 0; r < f.m_listAvailable->GetItemCount(); ++r)
        if (f.m_listAvailable->GetItemText(r, 0) == "Disk 2") row = r;
    ASSERT_GE(row, 0);
    ClickRow(f.m_listAvailable, row);
    // Called directly, as no device change can be produced here.
    f.OnDrivesRefreshed();
    QApplication::processEvents();
    const QModelIndexList selected = f.m_listAvailable->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1) << "the chosen row stays chosen";
    EXPECT_EQ(f.m_listAvailable->GetItemText(selected[0].row(), 0), "Disk 2");
    // Pressed without clicking the row again, so it depends on the selection having survived the
    // refill.
    t.Click(1059);
    EXPECT_EQ(t.Column(f.m_listChosen), QStringList({"Disk 2"})) << "--> moves the chosen disk";
}

// While the start-sector editor is open, the first click on the parity
// order box opens its list (it ends the edit too).
TEST(RaidBuildForm, TheParityOrderBoxOpensOnTheFirstClickWhileAnEditIsOpen) {
    RaidBuildFormScope scope;
    RaidBuildFormUnderTest t;
    CRaidBuildForm& f = t.form;
    t.AddDisk("Disk 2");
    ASSERT_NE(t.Editor(), nullptr);
    // Typed without selecting the old "0" first: the digits go in front of it, which is why 640 is
    // expected below and not 64.
    QTest::keyClicks(t.Editor(), "64");
    auto* parity = t.Child<QComboBox>(1295);
    ASSERT_NE(parity, nullptr);
    QTest::mouseClick(parity, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(t.Editor(), nullptr) << "the click ends the edit";
    EXPECT_EQ(f.m_listChosen->GetItemText(0, 3), "640") << "and keeps what was typed";
    EXPECT_TRUE(parity->view()->isVisible()) << "the first click opens the list";
    // An open popup takes the mouse input, so it is closed before anything else is clicked.
    parity->hidePopup();
}

TEST(RaidBuildForm, TooFewDisksForTheLevelSayHowManyTheLevelTakes) {
    struct Case {
        // The tab index, not the level: 0 is RAID 0, 1 is RAID 5 and 2 is RAID 6.
        int tab;
        std::vector<const char*> disks;
        bool accepted;
        const char* says = nullptr;  // the message's first line when refused
    };
    // RAID 6 (tab 2) takes four disks, RAID 5 (tab 1) three, RAID 0 one.
    const Case cases[] = {
        {2, {"Disk 0", "Disk 1", "Disk 2"}, false, "Select at least 4 Hard Drives to Build RAID!!!"},
        {1, {"Disk 0", "Missing or"}, false, "Select at least 3 Hard Drives to Build RAID!!!"},
        {0, {}, false, "Select at least 3 Hard Drives to Build RAID!!!"},
        {0, {"Disk 3"}, true},
        {2, {"Disk 0", "Missing or", "Missing or", "Disk 3"}, true},
    };
    // Placeholders count towards the minimum: the last case passes with two real disks and two
    // missing ones, while one disk and one placeholder are too few for RAID 5. Each case gets a
    // new scope and form so that nothing carries over.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tab " << c.tab << ", " << c.disks.size() << " disks");
        RaidBuildFormScope scope;
        RaidBuildFormUnderTest t;
        // The form already opens on tab 1.
        if (c.tab != 1) t.ClickTab(c.tab);
        for (const char* d : c.disks) t.AddDisk(d);
        scope.st.raid.m_bRaidListsStale = 1;
        // Written after the disks are added, because redrawing the parity map also writes the
        // order string. Placed earlier, the marker could be overwritten before BUILD RAID is
        // pressed.
        const std::string orderBefore = RaidSetOf(scope.st).m_strRaidOrder = "untouched";
        test::MessageRecorder boxes;
        t.Click(1);
        if (c.accepted) {
            EXPECT_TRUE(boxes.texts.isEmpty());
            EXPECT_EQ(t.modes, std::vector<uint8_t>{RAID_PROCESS_ANALYSIS});
        } else {
            ASSERT_EQ(boxes.texts.size(), 1);
            EXPECT_TRUE(boxes.texts[0].startsWith(QString::fromUtf8(c.says))) << boxes.texts[0].toStdString();
            EXPECT_TRUE(boxes.texts[0].endsWith("entry to complete order.")) << boxes.texts[0].toStdString();
            EXPECT_TRUE(t.modes.empty());
            EXPECT_EQ(RaidSetOf(scope.st).m_strRaidOrder, orderBefore);
            EXPECT_EQ(scope.st.raid.m_bRaidListsStale, 1);
        }
        // Holds for accepted cases too, since the recorder answers IDCANCEL.
        EXPECT_TRUE(t.form.isVisible());
    }
}

// The edit keeps its text after an add, and the steps use that: each typed text continues the one
// before it.
TEST(RaidBuildForm, AddSectorSkipsEmptyAndDuplicatesAndStopsAt32) {
    RaidBuildFormScope scope;
    RaidBuildFormUnderTest t;
    CRaidBuildForm& f = t.form;
    t.CheckStartUnknown();
    EXPECT_TRUE(f.m_bStartUnknown);
    auto* edit = t.Child<QLineEdit>(1034);
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(edit->isVisible());
    EXPECT_FALSE(t.Child(1305)->isVisible());

    test::MessageRecorder boxes;
    t.Click(1073);  // empty edit
    EXPECT_EQ(f.m_listStartSectors->rowCount(), 8);
    // 63 is one of the eight preset sectors, so this add must leave the count at 8.
    QTest::keyClicks(edit, "63");
    t.Click(1073);  // already listed
    EXPECT_EQ(f.m_listStartSectors->rowCount(), 8);
    QTest::keyClicks(edit, "x-1");  // only digits are taken
    // The edit still held "63"; "x" and "-" were refused and the "1" was appended, giving 631.
    EXPECT_EQ(edit->text(), "631");
    t.Click(1073);
    EXPECT_EQ(f.m_listStartSectors->rowCount(), 9);
    EXPECT_EQ(f.m_listStartSectors->item(8, 0)->text(), "631");
    // Adding a sector only offers it. It must still be checked to be searched.
    EXPECT_EQ(f.m_listStartSectors->item(8, 0)->checkState(), Qt::Unchecked);
    EXPECT_EQ(edit->text(), "631");
    // Fills up from 9 rows with 4096, 4097 and so on to 4118, 23 sectors that are not yet listed.
    // The loop ends on the row count, so it needs the adds to succeed.
    for (int i = 0; f.m_listStartSectors->rowCount() < 32; ++i) {
        edit->setText(QString::number(4096 + i));
        t.Click(1073);
    }
    // Empty, duplicate and accepted entries have all passed without a message; only the full list
    // below brings one.
    EXPECT_TRUE(boxes.texts.isEmpty());
    edit->setText("999999");
    t.Click(1073);
    EXPECT_EQ(f.m_listStartSectors->rowCount(), 32);
    EXPECT_EQ(boxes.texts, QStringList{"Unable to add more sectors.\nMax entries of start sector reached."});

    t.CheckStartUnknown();
    EXPECT_FALSE(f.m_bStartUnknown);
    EXPECT_FALSE(edit->isVisible());
    EXPECT_TRUE(t.Child(1305)->isVisible());
}

// With no value open, BUILD RAID describes the set and runs the analysis. The test checks how the
// screen's texts become numbers in the configuration and that leftovers of an earlier set are
// cleared.
TEST(RaidBuildForm, BuildRaidAnalysesTheDescribedSet) {
    RaidBuildFormScope scope;
    RaidBuildFormUnderTest t;
    CRaidBuildForm& f = t.form;
    struct Row {
        const char* disk;
        const char* start;
    };
    for (const Row& r : {Row{"Disk 1", "2048"}, Row{"Missing or", "2048"}, Row{"Disk 3", "5000000000"}}) {
        t.AddDisk(r.disk);
        // AddDisk leaves the editor open on the new row, so the start sector can be typed at once.
        t.TypeInEditor(r.start);
    }
    t.SetCombo(1294, "128 KB");
    t.SetCombo(1296, "2");
    RaidSetState& set = RaidSetOf(scope.st);
    // Leftovers planted with the two flags below; the press must empty the list and reset both.
    set.m_raidVolumes.resize(2);
    scope.st.raid.m_bRaidListsStale = 1;
    scope.st.raid.m_bRaidDrivesPresent = 1;

    {
        test::MessageRecorder boxes;
        t.Click(1);
        EXPECT_TRUE(boxes.texts.isEmpty());
    }
    EXPECT_EQ(t.modes, std::vector<uint8_t>{RAID_PROCESS_ANALYSIS});
    EXPECT_TRUE(f.isVisible());  // the scan dialog ended with Back
    EXPECT_FALSE(f.m_bSearchMode);
    EXPECT_TRUE(set.m_raidVolumes.empty());
    EXPECT_EQ(scope.st.raid.m_bRaidListsStale, 0);
    EXPECT_EQ(scope.st.raid.m_bRaidDrivesPresent, 0);
    const RaidConfig& cfg = set.m_raidConfig;
    EXPECT_EQ(cfg.nLevel, RAID_LEVEL_5);
    EXPECT_EQ(cfg.nMembers, 3);
    EXPECT_EQ(cfg.nParityRepeat, 2);
    // 128 KB is 131072 bytes, or 256 sectors of 512 bytes.
    EXPECT_EQ(cfg.nBlockSectors, 256);
    ASSERT_GE(cfg.members.size(), 3u);
    EXPECT_EQ(cfg.members[0].nDisk, 1);
    EXPECT_EQ(cfg.members[0].llStart, 2048);
    EXPECT_EQ(cfg.members[0].llSectors, 1001);
    // The placeholder has no disk number: -1 in the configuration and "M" in the order string.
    EXPECT_EQ(cfg.members[1].nDisk, -1);
    EXPECT_EQ(cfg.members[2].nDisk, 3);
    // Like the size of Disk 3, this start sector does not fit in 32 bits.
    EXPECT_EQ(cfg.members[2].llStart, 5000000000ll);
    EXPECT_EQ(set.m_strRaidOrder, "1-M-3");
    EXPECT_EQ(set.m_nRaidMissingId, -1);
    EXPECT_EQ(set.m_parityLayout.size(), 18u);  // 2 x 3 stripes of 3
    EXPECT_EQ(set.m_strParityOrderName, "Left Synchronous");
    EXPECT_FALSE(set.m_bTrialStartForAll);

    // Pressed again, a scan dialog that ends with OK ends the screen with OK.
    t.result = IDOK;
    // The recorder reads the changed result now, so the same form ends this time.
    t.Click(1);
    EXPECT_EQ(t.modes, (std::vector<uint8_t>{RAID_PROCESS_ANALYSIS, RAID_PROCESS_ANALYSIS}));
    EXPECT_EQ(f.result(), IDOK);
    EXPECT_FALSE(f.isVisible());
}

// One open value is enough to turn the analysis into a search. Everything else stays as chosen in
// the boxes, and the open start sectors multiply the number of trials.
TEST(RaidBuildForm, BuildRaidSearchesTheOpenStartSectors) {
    RaidBuildFormScope scope;
    RaidBuildFormUnderTest t;
    CRaidBuildForm& f = t.form;
    for (const char* d : {"Disk 0", "Disk 1", "Disk 2"}) t.AddDisk(d);
    t.SetCombo(1295, "Right Synchronous (forward dynamic)");
    t.CheckStartUnknown();
    t.Child<QLineEdit>(1034)->setText("2048");
    t.Click(1073);
    t.Check(f.m_listStartSectors, "0");
    // The sector just added needs its own check mark; without it the trials would use 0 alone and
    // number 6.
    t.Check(f.m_listStartSectors, "2048");
    RaidSetState& set = RaidSetOf(scope.st);
    // A leftover layout that the search must clear, as no single layout is settled yet.
    set.m_parityLayout.resize(5);

    {
        test::MessageRecorder boxes;
        t.Click(1);
        EXPECT_TRUE(boxes.texts.isEmpty());
    }
    EXPECT_EQ(t.modes, std::vector<uint8_t>{RAID_PROCESS_SEARCH});
    EXPECT_TRUE(f.m_bSearchMode);
    EXPECT_EQ(t.Child<QPushButton>(1)->text(), "BUILD RAID");
    EXPECT_EQ(set.m_raidConfig.nMembers, 3);
    EXPECT_EQ(set.m_strRaidOrder, "0-1-2");
    EXPECT_EQ(set.m_raidConfig.nBlockSectors, 0);  // the search sets it per trial
    EXPECT_TRUE(set.m_parityLayout.empty());
    EXPECT_TRUE(set.m_bTrialStartForAll);
    ASSERT_EQ(set.m_raidTrials.size(), 12u);  // 3! orders x 1 block size x 2 starts x 1 order
    for (const RaidTrial& trial : set.m_raidTrials) {
        // The block size was not opened, so the box's 64 KB is the single size tried.
        EXPECT_EQ(trial.nBlockKB, 64);
        EXPECT_EQ(trial.nParityOrder, PARITY_RIGHT_SYNCHRONOUS);
        EXPECT_TRUE(trial.llStartSector == 0 || trial.llStartSector == 2048) << trial.llStartSector;
    }
    // The trials begin with the disks in the order the user gave them.
    EXPECT_EQ(set.m_raidTrials[0].order, (std::vector<int32_t>{0, 1, 2}));
}

TEST(RaidBuildForm, OpenValuesWithoutCandidatesGetTheirOwnMessage) {
    struct Case {
        const char* what;
        // Index 12 is "Don't know...", after the twelve sizes at 0 to 11.
        int blockCombo;   // index set in 1294, -1 keeps 64 KB
        // Index 4 is "Don't know...", after the four orders at 0 to 3.
        int parityCombo;  // index set in 1295, -1 keeps it
        bool startUnknown;
        unsigned message;
    };
    // Each case opens one value and checks no candidate for it, so there would be nothing to try.
    // Three disks are chosen each time, which keeps the message about too few disks out of the
    // way.
    const Case cases[] = {
        {"block size", 12, -1, false, 434},
        {"parity order", -1, 4, false, 435},
        {"start sector", -1, -1, true, 436},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RaidBuildFormScope scope;
        RaidBuildFormUnderTest t;
        CRaidBuildForm& f = t.form;
        for (const char* d : {"Disk 0", "Disk 1", "Disk 2"}) t.AddDisk(d);
        if (c.blockCombo >= 0) t.Child<QComboBox>(1294)->setCurrentIndex(c.blockCombo);
        if (c.parityCombo >= 0) t.Child<QComboBox>(1295)->setCurrentIndex(c.parityCombo);
        if (c.startUnknown) t.CheckStartUnknown();
        QApplication::processEvents();
        test::MessageRecorder boxes;
        t.Click(1);
        // Comparing the whole list also proves that a single message appeared.
        EXPECT_EQ(boxes.texts, QStringList{QString::fromStdString(LoadString(c.message))});
        EXPECT_TRUE(t.modes.empty());
        EXPECT_TRUE(f.m_bMessageShown);
        EXPECT_TRUE(f.isVisible());
    }
}

// Nine RAID 0 members in unknown order give 9! = 362880 trials even with one block size and one
// start sector. The refusal must come before a scan starts.
TEST(RaidBuildForm, SearchBeyondTheTrialBoundShowsItsReason) {
    RaidBuildFormScope scope;
    for (int d = 10; d < 15; ++d)
        AppendDriveNode(scope.st.source.m_pDriveList, RaidBuildFormDiskNode(NODE_FIXED_DISK, d, "EXTRA HD", 2000));
    // Built after the extra disks are appended, since the form fills its list on opening. Those
    // nodes hang in the scope's list and are freed with it.
    RaidBuildFormUnderTest t;
    t.ClickTab(0);
    for (const char* d :
         {"Disk 0", "Disk 1", "Disk 2", "Disk 3", "Disk 10", "Disk 11", "Disk 12", "Disk 13", "Disk 14"})
        t.AddDisk(d);
    // RAID 0 has no parity order to open, so the unknown start sector is what makes this a search.
    t.CheckStartUnknown();
    t.Check(t.form.m_listStartSectors, "0");
    test::MessageRecorder boxes;
    t.Click(1);
    // 9! member orders are more than the search tries: its reason, not 432.
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_FALSE(boxes.texts[0].isEmpty());
    EXPECT_NE(boxes.texts[0], QString::fromStdString(LoadString(432)));
    EXPECT_TRUE(t.modes.empty());
    EXPECT_TRUE(t.form.m_bMessageShown);
    // A refused search leaves no partly built trial list behind.
    EXPECT_TRUE(RaidSetOf(scope.st).m_raidTrials.empty());
    EXPECT_TRUE(t.form.isVisible());
}

// Opening a value shows its candidate list and makes its group taller; choosing a known value
// again undoes both. The check marks outlive the hiding, and the second half of the test depends
// on that.
TEST(RaidBuildForm, DontKnowShowsTheCandidateListsInTallerGroups) {
    RaidBuildFormScope scope;
    RaidBuildFormUnderTest t;
    CRaidBuildForm& f = t.form;
    for (const char* d : {"Disk 0", "Disk 1", "Disk 2"}) t.AddDisk(d);
    // Taken before anything is opened, as the measure for both the growth and the return.
    const QRect blockGroup = t.Child(1307)->geometry();
    const QRect parityGroup = t.Child(1308)->geometry();

    t.SetCombo(1294, "Don't know...");
    EXPECT_TRUE(f.m_bBlockSizeUnknown);
    EXPECT_TRUE(t.Child(1300)->isVisible());
    EXPECT_TRUE(t.Child(1309)->isVisible());
    // Only the bottom edge moves, by 96 pixels.
    EXPECT_EQ(t.Child(1307)->geometry(), blockGroup.adjusted(0, 0, 0, 96));
    t.SetCombo(1295, "Don't know...");
    EXPECT_TRUE(f.m_bParityOrderUnknown);
    EXPECT_TRUE(t.Child(1301)->isVisible());
    EXPECT_TRUE(t.Child(1310)->isVisible());
    EXPECT_EQ(t.Child(1308)->geometry(), parityGroup.adjusted(0, 0, 0, 96));
    t.CheckStartUnknown();
    t.Check(f.m_listBlockSizes, "32 KB");
    // A size the box itself does not offer.
    t.Check(f.m_listBlockSizes, "4096 KB");
    t.Check(f.m_listParityOrders, "Left Asynchronous (backward)");
    t.Check(f.m_listStartSectors, "63");
    SaveGrab(&f, "raid-build-form-search-lists");

    // Back to a size: the list hides, the group gets its size back, and the
    // sizes still checked are the ones searched.
    t.SetCombo(1294, "8 KB");
    EXPECT_FALSE(f.m_bBlockSizeUnknown);
    EXPECT_FALSE(t.Child(1300)->isVisible());
    EXPECT_FALSE(t.Child(1309)->isVisible());
    EXPECT_EQ(t.Child(1307)->geometry(), blockGroup);
    test::MessageRecorder boxes;
    t.Click(1);
    EXPECT_TRUE(boxes.texts.isEmpty());
    EXPECT_EQ(t.modes, std::vector<uint8_t>{RAID_PROCESS_SEARCH});
    const RaidSetState& set = RaidSetOf(scope.st);
    // The box now says 8 KB, yet the two checked sizes are tried: 6 member orders times 32 KB and
    // 4096 KB give 12.
    ASSERT_EQ(set.m_raidTrials.size(), 12u);  // 3! x 2 sizes x 1 start x 1 order
    EXPECT_EQ(set.m_raidTrials[0].nBlockKB, 32);
    // The second trial differs in block size, so the sizes are run through before the next member
    // order is taken.
    EXPECT_EQ(set.m_raidTrials[1].nBlockKB, 4096);
    EXPECT_EQ(set.m_raidTrials[0].nParityOrder, PARITY_LEFT_ASYNCHRONOUS);
    EXPECT_EQ(set.m_raidTrials[0].llStartSector, 63);
}

// The map is redrawn on each change of disks, parity order or repetition, without BUILD RAID being
// pressed. One form is carried through all the changes, so later parts start from the values left
// by earlier ones.
TEST(RaidBuildForm, ParityMapFollowsTheDisksTheOrderAndTheRepetition) {
    RaidBuildFormScope scope;
    RaidBuildFormUnderTest t;
    CRaidBuildForm& f = t.form;
    CParityMapView* map = f.m_map;
    t.AddDisk("Disk 0");
    t.AddDisk("Disk 1");
    EXPECT_EQ(map->GridRows(), 0);  // two disks are too few for RAID 5
    t.AddDisk("Disk 2");
    // Left synchronous over three disks: parity moves one disk to the left per stripe, and the
    // data starts on the disk after it and wraps round. In stripe 2 parity is on Disk 1, so block
    // 3 is on Disk 2 and block 4 on Disk 0.
    EXPECT_EQ(
        t.MapRows(),
        (std::vector<QStringList>{
            {"", "Disk 0", "Disk 1", "Disk 2"}, {"1", "1", "2", "P"}, {"2", "4", "P", "3"}, {"3", "P", "5", "6"}}));
    // The redraw alone has already written the order string.
    EXPECT_EQ(RaidSetOf(scope.st).m_strRaidOrder, "0-1-2");
    EXPECT_EQ(map->CellBackColor(1, 3), QColor(100, 200, 100));
    EXPECT_EQ(map->CellTextColor(1, 3), QColor(255, 0, 0));
    EXPECT_EQ(map->CellBackColor(1, 1), QColor(244, 255, 241));
    EXPECT_NE(map->CellTextColor(1, 1), QColor(255, 0, 0));
    EXPECT_EQ(map->GridRowHeight(0), 20);
    EXPECT_EQ(map->GridColumnWidth(0), 20);
    EXPECT_EQ(map->GridRowHeight(1), 92);     // ceil(276 / 3)
    EXPECT_EQ(map->GridColumnWidth(1), 103);  // ceil(308 / 3)
    EXPECT_TRUE(map->item(0, 0)->font().bold());

    t.SetCombo(1295, "Don't know...");
    // With the order unknown the "?" cells run down the diagonal from the first disk, and the data
    // blocks are numbered from left to right around them. They keep the red text of parity but not
    // its green background.
    EXPECT_EQ(
        t.MapRows(),
        (std::vector<QStringList>{
            {"", "Disk 0", "Disk 1", "Disk 2"}, {"1", "?", "1", "2"}, {"2", "3", "?", "4"}, {"3", "5", "6", "?"}}));
    EXPECT_EQ(map->CellTextColor(2, 2), QColor(255, 0, 0));
    EXPECT_EQ(map->CellBackColor(2, 2), QColor(244, 255, 241));
    t.SetCombo(1295, "Left Synchronous (backward dynamic)");

    // Reordering redraws: the missing member's column is headed "Missing".
    ClickRow(f.m_listChosen, 2);
    t.Click(1067);
    // The placeholder is appended at the end, so it takes a "^" to bring it between the two disks.
    t.AddDisk("Missing or");
    ClickRow(f.m_listChosen, 2);
    t.Click(1131);
    EXPECT_EQ(t.MapRows()[0], QStringList({"", "Disk 0", "Missing", "Disk 1"}));

    // Repetition 3: stripes 1-3 share one parity column, 4-6 the next.
    t.SetCombo(1296, "3");
    // Three members times repetition 3 make 9 stripes, plus the heading row.
    ASSERT_EQ(map->GridRows(), 10);
    for (int r = 1; r <= 9; ++r) {
        // The integer division groups the rows by three: rows 1 to 3 give column 3, row 4 gives 3
        // - 3 / 3 = 2, and rows 7 to 9 give column 1.
        const int parityCol = 3 - (r - 1) / 3;
        EXPECT_EQ(map->CellText(r, parityCol), "P") << r;
    }
    // Many stripes: rows never lower than 25, columns never narrower than 50.
    t.SetCombo(1296, "32");
    EXPECT_EQ(map->GridRows(), 97);
    // 276 / 96 would be under 3 pixels, so the lower limit of 25 applies.
    EXPECT_EQ(map->GridRowHeight(96), 25);
    // Disk 2 was put back into the available list above, so it can be chosen again.
    t.AddDisk("Disk 2");
    t.AddDisk("Disk 3");
    EXPECT_EQ(map->GridRows(), 32 * 5 + 1);
    EXPECT_EQ(map->GridColumnWidth(1), 62);  // ceil(308 / 5)

    // A tab change empties the set and the map; the open parity order stays
    // open on the RAID 0 tab, whose map then shows the "?" pattern.
    t.SetCombo(1296, "1");
    t.SetCombo(1295, "Don't know...");
    t.ClickTab(0);
    EXPECT_EQ(map->GridRows(), 0);
    t.AddDisk("Disk 0");
    EXPECT_EQ(map->GridRows(), 0);  // two disks for RAID 0
    t.AddDisk("Disk 1");
    EXPECT_EQ(t.MapRows(), (std::vector<QStringList>{{"", "Disk 0", "Disk 1"}, {"1", "?", "1"}, {"2", "2", "?"}}));
    // The box is disabled but still says "Don't know...", which is where the "?" pattern comes
    // from.
    EXPECT_FALSE(t.Child(1295)->isEnabled());
}

// The counts passed in include the heading row and column, so 4 columns mean 3 members: 308 / 3
// rounded up is 103. With 9 columns 308 / 8 is 38.5 and the limit of 50 applies; with 7, 308 / 6
// rounds up to 52 and stays above it. For 13 rows 276 / 12 is 23, raised to 25.
TEST(RaidBuildForm, ParityMapCellSizesFollowTheGrid) {
    struct Case {
        int cols, rows, width, height;
    };
    for (const Case& c : {Case{4, 4, 103, 92}, Case{3, 3, 154, 138}, Case{9, 65, 50, 25}, Case{7, 13, 52, 25}}) {
        EXPECT_EQ(CParityMapView::MemberColumnWidth(c.cols), c.width) << c.cols;
        EXPECT_EQ(CParityMapView::StripeRowHeight(c.rows), c.height) << c.rows;
    }
}

}  // namespace
}  // namespace morvane
