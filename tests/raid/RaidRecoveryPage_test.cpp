// The Raid Recovery page of the recovery feature bar driven as a user would:
// its lists built from hand-made drive lists (the virtual RAID disk, its
// volumes and the lost volumes found on it), a click on a row making that
// volume or disk the source and opening the option panel, a click beside the
// rows, the refresh on a stale flag and the two buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ListColumns.h"
#include "RowKeysCheck.h"
#include "ScreensTestEnv.h"
#include "StartPageKit.h"
#include "app/AppState.h"
#include "app/RaidHost.h"
#include "device/DriveRecords.h"
#include "device/SourceKinds.h"
#include "gui/raid/RaidBuildForm.h"
#include "gui/raid/RaidProcess.h"
#include "gui/raid/RaidRecoveryPage.h"
#include "gui/raid/RaidScreens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/XColorListCtrl.h"
#include "raid/RaidSet.h"

namespace morvane {
namespace {

using test::ClickRow;
using test::RowCells;
using test::SaveGrab;
using test::TheApp;

QString RpQ8(const std::string& s) { return QString::fromStdString(s); }

// Allocates a bare node, not yet linked into a drive list. RpHandMadeState takes it over, and its
// destructor frees it with the rest of the list, so a test must not delete a node it has handed
// over. DRIVE_BYTE_RAID is the drive byte that the page is expected to show as disk number 127.
DriveNode* RpRaidDisk(uint64_t sectors, const std::string& size) {
    auto* n = new DriveNode;
    n->kind = NODE_RAID_DRIVE;
    DiskDetail d;
    d.driveByte = DRIVE_BYTE_RAID;
    d.sectorCount = sectors;
    d.sizeText = size;
    n->detail = std::move(d);
    return n;
}

// Builds a disk that does not belong to the RAID. It stands in the list so that the tests can see
// the page pass over it.
DriveNode* RpLocalDisk(uint8_t driveByte) {
    auto* n = new DriveNode;
    n->kind = NODE_FIXED_DISK;
    DiskDetail d;
    d.driveByte = driveByte;
    d.sectorCount = 2048;
    d.sizeText = "1.00 MB";
    n->detail = std::move(d);
    return n;
}

// The defaults describe a volume the page lists: of the RAID kind, typed FIXED and on the virtual
// disk. Each test names only what differs. Designated initialisers must follow the declaration
// order, so moving a field here breaks the calls that name several.
struct RpVolumeSpec {
    uint8_t kind = NODE_RAID_VOLUME;
    std::string root;
    std::string type = "FIXED";
    std::string fs = "FAT32";
    uint64_t sectors = 1000;
    uint64_t start = 0;
    uint8_t diskByte = DRIVE_BYTE_RAID;
    uint8_t flags = 0;
    std::string label = "Local Disk";
};

// Copies the spec into a new node, with the same ownership as RpRaidDisk: it belongs to whichever
// list it is appended to, or to the test if it is never appended.
DriveNode* RpVolume(const RpVolumeSpec& s) {
    auto* n = new DriveNode;
    n->kind = s.kind;
    n->flags = s.flags;
    VolumeDetail v;
    v.rootPath = s.root;
    v.label = s.label;
    v.typeText = s.type;
    v.fsName = s.fs;
    v.sectorCount = s.sectors;
    v.startSector = s.start;
    v.diskByte = s.diskByte;
    // Two sectors make one KB, so 4096 sectors read "2048 KB" and the default 1000 read "500 KB".
    // Zero sectors give an empty text instead of "0 KB".
    v.sizeText = s.sectors ? std::to_string(s.sectors / 2) + " KB" : "";
    n->detail = std::move(v);
    return n;
}

// Puts a hand-made drive list and RAID state in place for one test and
// restores the application's afterwards.
struct RpHandMadeState {
    // Saves first, then replaces. A test creates this object before its RpScreen: the page then
    // fills its lists from the hand-made nodes when it opens, and the screen is destroyed first,
    // while those nodes still exist.
    explicit RpHandMadeState(std::vector<DriveNode*> nodes) : st(TheApp().State()), savedSet(RaidSetOf(st)) {
        saved = st.source.m_pDriveList;
        savedCurrent = st.source.m_pCurrentDrive;
        savedKind = st.source.m_nSourceKind;
        savedLost = st.scaninfo.m_bLostOnRaid;
        savedConstructed = st.raid.m_bRaidConstructed;
        // The head is cleared before the first append, so the hand-made nodes form a list of their
        // own. Without this they would be chained to the application's nodes, and the destructor
        // would free both.
        st.source.m_pDriveList = nullptr;
        for (DriveNode* n : nodes) AppendDriveNode(st.source.m_pDriveList, n);
        st.scaninfo.m_bLostOnRaid = 0;
        st.raid.m_bRaidListsStale = 0;
    }
    ~RpHandMadeState() {
        // Frees every node in the list at this point, including those a test appended later. It
        // has to run before the head is overwritten with the saved one, or the hand-made nodes
        // would leak. Node pointers held by the test are invalid from here on.
        FreeDriveList(st.source.m_pDriveList);
        st.source.m_pDriveList = saved;
        st.source.m_pCurrentDrive = savedCurrent;
        st.source.m_nSourceKind = savedKind;
        st.scaninfo.m_bLostOnRaid = savedLost;
        st.raid.m_bRaidConstructed = savedConstructed;
        st.raid.m_bRaidListsStale = 0;
        RaidSetOf(st) = savedSet;
    }
    // Must stay declared before savedSet: members are initialised in declaration order, and
    // savedSet is copied through this reference.
    AppState& st;
    RaidSetState savedSet;
    DriveNode* saved;
    DriveNode* savedCurrent;
    int savedKind;
    uint8_t savedLost;
    uint8_t savedConstructed;
};

// The start screen on the recovery tab with the Raid Recovery page open. The
// feature bar runs the set description first while no set is built, so the
// flag stands while the page opens and is put back afterwards.
struct RpScreen {
    // Leaves the raid flag as the test had set it. A test that wants a page without a built set
    // therefore sets the flag to 0 before creating the screen.
    RpScreen() {
        AppState& st = TheApp().State();
        const uint8_t constructed = st.raid.m_bRaidConstructed;
        st.raid.m_bRaidConstructed = 1;
        screen = std::make_unique<test::StartPageScreen>(&RegisterRaidScreens, false, "Raid Recovery", StartPage::Raid);
        st.raid.m_bRaidConstructed = constructed;
        // The page opened with the flag at 1, so its load button still reflects that value. One
        // event makes it look at the restored flag before the test checks anything.
        Poke();
    }
    CRaidRecovery* page() const { return screen->PageAs<CRaidRecovery>(); }
    // Null while no option panel is open, which the tests use to check that a click opened none.
    CSliderOptionDlg* panel() const { return screen->panel(); }
    // Any event the page handles runs its flag check.
    void Poke() const {
        QEvent e(QEvent::User);
        // sendEvent delivers at once and does not take ownership, so an event on the stack is fine
        // here. The processEvents call after it handles whatever the page posted in response.
        QCoreApplication::sendEvent(page(), &e);
        QApplication::processEvents();
    }
    std::unique_ptr<test::StartPageScreen> screen;
};

// Checks the open panel together with the source kind, since a choice on this page has to set
// both. The ASSERT leaves only this helper, so it protects the reads below it but does not stop
// the calling test.
void RpExpectPanel(const RpScreen& s, uint8_t selection) {
    CSliderOptionDlg* panel = s.panel();
    ASSERT_NE(panel, nullptr) << "the option panel opens";
    EXPECT_EQ(panel->m_nFeature, FEATURE_RAID);
    EXPECT_EQ(panel->m_nSelection, selection);
    EXPECT_EQ(panel->m_nTab, TAB_RECOVERY);
    EXPECT_EQ(TheApp().State().source.m_nSourceKind, SOURCE_RAID);
}

// Clicks three pixels above the bottom of the viewport, which is empty as long as the rows end
// higher up. If a row reaches that point the ASSERT returns before the click, so a row is never
// clicked by mistake.
void RpClickBesideRows(CXColorListCtrl* list) {
    const QPoint below(8, list->viewport()->height() - 3);
    ASSERT_FALSE(list->indexAt(below).isValid()) << "the list is full down to its bottom";
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, below);
    QApplication::processEvents();
}

// The drive list is not empty: it holds a local disk and an ordinary volume. Empty lists on the
// page therefore show that it filters by node kind, not just that it had no input.
TEST(RaidRecoveryPage, EmptyListsAndNoLoadButtonWithoutARaid) {
    RpHandMadeState state({RpLocalDisk(0x80), RpVolume({.kind = NODE_VOLUME, .root = "/dev/sdz1"})});
    state.st.raid.m_bRaidConstructed = 0;
    RpScreen s;
    CRaidRecovery* page = s.page();
    ASSERT_NE(page, nullptr) << "the page of the RAID screens replaces the built-in one";
    ASSERT_TRUE(page->isVisible());
    EXPECT_EQ(page->VolumeList()->GetItemCount(), 0);
    EXPECT_EQ(page->DiskList()->GetItemCount(), 0);
    EXPECT_FALSE(page->LoadConstructedButton()->isVisible());
    EXPECT_TRUE(page->ReconstructButton()->isVisible());

    // Captions, buttons, columns (Size right-aligned, each a fifth), colours.
    EXPECT_EQ(page->findChild<QLabel*>("1330")->text(), "Select Volume to Recover RAID Data");
    EXPECT_EQ(page->findChild<QLabel*>("1332")->text(), "Select Hard Drive to Search Lost volume in RAID");
    EXPECT_EQ(page->findChild<QPushButton*>("1059")->text(), "Reconstruct RAID");
    EXPECT_EQ(page->findChild<QPushButton*>("1067")->text(), "Load Constructed RAID");
    // findChild goes by object name, so these two lines tie the numbered names to the very lists
    // that the accessors return.
    EXPECT_EQ(page->findChild<CXColorListCtrl*>("1331"), page->VolumeList());
    EXPECT_EQ(page->findChild<CXColorListCtrl*>("1333"), page->DiskList());
    struct Columns {
        const CXColorListCtrl* list;
        QStringList headings;
    };
    for (const Columns& c : {Columns{page->VolumeList(), {"Volume", "Label", "Type", "File System", "Size"}},
                             Columns{page->DiskList(), {"Physical Drive", "Disk Make", "Type", "Disk No", "Size"}}}) {
        QStringList headings;
        for (int i = 0; i < c.list->columnCount(); ++i) headings << c.list->horizontalHeaderItem(i)->text();
        EXPECT_EQ(headings, c.headings);
        // Equal shares of the list, none narrower than its heading ("Physical Drive").
        test::ExpectColumnsShowTheirTexts(c.list, headings.front().toStdString());
        EXPECT_TRUE(c.list->horizontalHeaderItem(4)->textAlignment() & Qt::AlignRight);
        // Both lists are empty here, so the two alternating back colours come from the row number
        // alone and need no item in the row.
        EXPECT_EQ(c.list->RowBackColor(0), 0xCEE9DDu);
        EXPECT_EQ(c.list->RowBackColor(1), 0xFAF8F6u);
        EXPECT_EQ(c.list->m_crLostText, 0x966400u);
        EXPECT_EQ(c.list->selectionMode(), QAbstractItemView::SingleSelection);
    }
    SaveGrab(&s.screen->frame, "raid-page-empty");

    // The button follows the flag at the next event the page handles.
    state.st.raid.m_bRaidConstructed = 1;
    s.Poke();
    EXPECT_TRUE(page->LoadConstructedButton()->isVisible());
    state.st.raid.m_bRaidConstructed = 0;
    s.Poke();
    EXPECT_FALSE(page->LoadConstructedButton()->isVisible());
}

// Of the five nodes of the RAID volume kind or the local one, two may appear. FIXED_IMG and
// lower-case "fixed" fail the exact, case-sensitive type comparison, and /dev/sdz1 fails by its
// kind although it is typed FIXED.
TEST(RaidRecoveryPage, ListsTheVirtualDiskAndItsFixedVolumes) {
    DriveNode* disk = RpRaidDisk(12288, "6.00 MB");
    DriveNode* fat = RpVolume({.root = "Raid-Vol 0", .fs = "FAT32", .sectors = 4096, .start = 2048});
    DriveNode* image = RpVolume({.root = "Raid-Vol 1", .type = "FIXED_IMG", .fs = "NTFS"});
    DriveNode* lowerCase = RpVolume({.root = "Raid-Vol 2", .type = "fixed", .fs = "NTFS"});
    DriveNode* exfat = RpVolume({.root = "Raid-Vol 3", .fs = "exFAT", .sectors = 2048, .start = 8192});
    DriveNode* local = RpVolume({.kind = NODE_VOLUME, .root = "/dev/sdz1"});
    RpHandMadeState state({RpLocalDisk(0x80), disk, fat, image, lowerCase, exfat, local});
    // Set before the screen is created, because the page builds the disk's name from the level
    // when it fills its lists on opening.
    RaidSetOf(state.st).m_raidConfig.nLevel = RAID_LEVEL_6;
    RpScreen s;
    CRaidRecovery* page = s.page();
    ASSERT_NE(page, nullptr);

    ASSERT_EQ(page->DiskList()->GetItemCount(), 1);
    EXPECT_EQ(RowCells(page->DiskList(), 0),
              QStringList({"RAID 6", "Virtual Drive", "Physical Drive", "127", "6.00 MB"}));
    ASSERT_EQ(page->VolumeList()->GetItemCount(), 2) << "only volumes typed exactly FIXED";
    EXPECT_EQ(RowCells(page->VolumeList(), 0), QStringList({"Raid-Vol 0", "Local Disk", "FIXED", "FAT32", "2048 KB"}));
    EXPECT_EQ(RowCells(page->VolumeList(), 1), QStringList({"Raid-Vol 3", "Local Disk", "FIXED", "exFAT", "1024 KB"}));
    const QImage diskIcon = page->RowIcons()[RAID_ICON_DISK];
    const QImage volumeIcon = page->RowIcons()[RAID_ICON_VOLUME];
    // If the two icons were equal, the row comparisons below could not tell a disk icon from a
    // volume icon.
    EXPECT_NE(diskIcon, volumeIcon);
    auto iconOf = [](const CXColorListCtrl* list, int row) {
        // The icon has been through a pixmap, which may change the pixel format. Both sides are
        // converted to one format so that the comparison is about the picture only.
        return list->item(row, 0)->icon().pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    EXPECT_EQ(iconOf(page->DiskList(), 0), diskIcon.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    EXPECT_EQ(iconOf(page->VolumeList(), 0), volumeIcon.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    SaveGrab(&s.screen->frame, "raid-page-lists");

    // The level of the set names the disk.
    struct LevelCase {
        uint8_t level;
        const char* text;
    };
    for (const LevelCase& c :
         {LevelCase{RAID_LEVEL_0, "RAID 0"}, LevelCase{RAID_LEVEL_5, "RAID 5"}, LevelCase{RAID_LEVEL_6, "RAID 6"}}) {
        RaidSetOf(state.st).m_raidConfig.nLevel = c.level;
        // Changing the level does not raise the stale flag, so the refresh is called directly.
        page->RefreshDriveLists();
        EXPECT_EQ(page->DiskList()->GetItemText(0, 0), c.text);
    }

    // New RAID nodes with the stale flag: the next event refills the lists
    // and clears the flag; without the flag nothing changes.
    AppendDriveNode(state.st.source.m_pDriveList, RpVolume({.root = "Raid-Vol 4", .fs = "NTFS"}));
    s.Poke();
    // The list now holds three matching nodes, but the page still shows two: an event without the
    // flag must not refill the rows.
    EXPECT_EQ(page->VolumeList()->GetItemCount(), 2);
    state.st.raid.m_bRaidListsStale = 1;
    s.Poke();
    EXPECT_EQ(state.st.raid.m_bRaidListsStale, 0);
    EXPECT_EQ(page->VolumeList()->GetItemCount(), 3);
    // The light timer does the same while no other event comes.
    AppendDriveNode(state.st.source.m_pDriveList, RpVolume({.root = "Raid-Vol 5", .fs = "NTFS"}));
    state.st.raid.m_bRaidListsStale = 1;
    // No Poke here: the flag can only fall through the page's own timer while the event loop runs.
    ASSERT_TRUE(test::RunUntil([&] { return state.st.raid.m_bRaidListsStale == 0; }));
    EXPECT_EQ(page->VolumeList()->GetItemCount(), 4);
}

// A lost volume has to pass two conditions: the scan flag must be set, and the node must not come
// from saved scan information. The test first opens the page with the flag clear, then sets it and
// refreshes.
TEST(RaidRecoveryPage, LostVolumesOnlyWhileTheSearchFoundThemOnTheRaidDisk) {
    DriveNode* volume = RpVolume({.root = "Raid-Vol 0"});
    // Lost volumes: the names carry the full first sector, 2^31 and above too.
    struct LostCase {
        uint8_t kind;
        uint8_t diskByte;
        uint64_t start;
        const char* name;
    };
    // The expected name is Disk_, the disk number, _Sec_ and the start sector; byte 0x80 gives
    // disk 0 and 0x81 gives disk 1. The starts catch narrowing: 4294967296 is 2^32 and would
    // become 0 in 32 bits, 2147483648 would turn negative as a signed 32-bit number, and the
    // largest 64-bit value would print as -1 if signed. Eight cases also make the list long enough
    // to scroll.
    const LostCase cases[] = {
        {NODE_RAID_LOST_QUICK, 0x81, 4294967296ull, "Disk_1_Sec_4294967296"},
        {NODE_RAID_LOST_DEEP, DRIVE_BYTE_RAID, 63, "Disk_127_Sec_63"},
        {NODE_RAID_LOST_QUICK, DRIVE_BYTE_RAID, 2147483648ull, "Disk_127_Sec_2147483648"},
        {NODE_RAID_LOST_DEEP, DRIVE_BYTE_RAID, 18446744073709551615ull, "Disk_127_Sec_18446744073709551615"},
        {NODE_RAID_LOST_QUICK, 0x80, 0, "Disk_0_Sec_0"},
        {NODE_RAID_LOST_QUICK, DRIVE_BYTE_RAID, 4096, "Disk_127_Sec_4096"},
        {NODE_RAID_LOST_DEEP, DRIVE_BYTE_RAID, 8192, "Disk_127_Sec_8192"},
        {NODE_RAID_LOST_QUICK, DRIVE_BYTE_RAID, 16384, "Disk_127_Sec_16384"},
    };
    std::vector<DriveNode*> nodes = {RpRaidDisk(1u << 20, "512.00 MB"), volume};
    std::vector<DriveNode*> lost;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The label and type given here are ones the refresh has to replace, so a node it missed
        // is noticed.
        lost.push_back(RpVolume({.kind = cases[i].kind,
                                 .root = "Lost Volume " + std::to_string(i),
                                 .type = "FIXED",
                                 .fs = "NTFS",
                                 .start = cases[i].start,
                                 .diskByte = cases[i].diskByte,
                                 .label = "old label"}));
        // The vector keeps a second pointer for the checks further down; the node itself belongs
        // to the drive list.
        nodes.push_back(lost.back());
        // Nodes read back from saved scan information stand between them.
        nodes.push_back(RpVolume({.kind = cases[i].kind,
                                  .root = "Saved " + std::to_string(i),
                                  .type = "FIXED",
                                  .flags = NODE_FLAG_FROM_SCANINFO,
                                  .label = "saved label"}));
    }
    RpHandMadeState state(nodes);
    RpScreen s;
    CRaidRecovery* page = s.page();
    ASSERT_NE(page, nullptr);
    CXColorListCtrl* list = page->VolumeList();
    ASSERT_EQ(list->GetItemCount(), 1) << "no lost rows while the flag is clear";
    // While the scan flag is clear the refresh must leave the node alone as well, not merely hide
    // its row.
    EXPECT_EQ(lost[0]->Volume()->label, "old label");

    state.st.scaninfo.m_bLostOnRaid = 1;
    page->RefreshDriveLists();
    QApplication::processEvents();
    // One ordinary volume and eight lost ones give 9 rows; the eight saved nodes add none.
    ASSERT_EQ(list->GetItemCount(), 1 + static_cast<int>(std::size(cases)));
    EXPECT_EQ(list->GetItemText(0, 0), "Raid-Vol 0");
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Row 0 is the ordinary volume, so case i is in row i + 1, in the order of the drive list.
        const int row = 1 + static_cast<int>(i);
        // Read from the node after the refresh, so the comparisons below cover both the row and
        // what was written back.
        const VolumeDetail& v = *lost[i]->Volume();
        EXPECT_EQ(RowCells(list, row),
                  QStringList({RpQ8(v.rootPath), cases[i].name, "FIXED_LOST", "NTFS", RpQ8(v.sizeText)}))
            << row;
        EXPECT_EQ(v.label, cases[i].name) << "the name is written back into the node";
        EXPECT_EQ(v.typeText, "FIXED_LOST");
        EXPECT_EQ(list->RowTextColor(row), 0x966400u);
    }
    EXPECT_EQ(list->RowTextColor(0), 0u);
    // A non-zero value in the low four flag bits marks the nodes read back from scan information.
    // Their label and type must be the ones they were created with.
    for (const DriveNode* n = state.st.source.m_pDriveList; n; n = n->next)
        if (n->flags & 0x0F) {
            EXPECT_EQ(n->Volume()->label, "saved label");
            EXPECT_EQ(n->Volume()->typeText, "FIXED");
        }

    // The last row is the selected, current and visible one.
    const int last = list->GetItemCount() - 1;
    const QList<QTableWidgetSelectionRange> ranges = list->selectedRanges();
    ASSERT_EQ(ranges.size(), 1);
    EXPECT_EQ(ranges[0].topRow(), last);
    EXPECT_EQ(ranges[0].bottomRow(), last);
    EXPECT_EQ(list->currentRow(), last);
    EXPECT_TRUE(list->viewport()->rect().contains(list->visualItemRect(list->item(last, 0))));
    // A scroll position above 0 shows that the rows do not all fit, so the last one is visible
    // because the list scrolled and not because it is short.
    EXPECT_GT(list->verticalScrollBar()->value(), 0) << "the list scrolled down to it";
    SaveGrab(&s.screen->frame, "raid-page-lost-volumes");
}

// Each row is clicked from a reset state, and the source record is compared with the node behind
// that row. The range and the region must both run from 0 to the sector count, for example 0 to
// 4096 for the first row and 0 to 800 for the lost volume.
TEST(RaidRecoveryPage, ClicksChooseTheSourceAndOpenTheOptionPanel) {
    DriveNode* disk = RpRaidDisk(12288, "6.00 MB");
    DriveNode* first = RpVolume({.root = "Raid-Vol 0", .fs = "FAT32", .sectors = 4096, .start = 2048});
    // Same root text as the first volume but another file system, size and start, so finding the
    // node by root text alone would return the wrong one for this row.
    DriveNode* twin = RpVolume({.root = "Raid-Vol 0", .fs = "exFAT", .sectors = 2048, .start = 8192});
    DriveNode* noFs = RpVolume({.root = "Raid-Vol 2", .fs = "", .sectors = 512});
    // A file system named like the heading of the size column counts as unusable, just as the
    // empty text above does.
    DriveNode* sizeFs = RpVolume({.root = "Raid-Vol 3", .fs = "Size", .sectors = 256});
    DriveNode* lost = RpVolume(
        {.kind = NODE_RAID_LOST_QUICK, .root = "Lost 1", .fs = "NTFS", .sectors = 800, .start = 63});
    RpHandMadeState state({disk, first, twin, noFs, sizeFs, lost});
    state.st.scaninfo.m_bLostOnRaid = 1;
    SourceRecord& src = state.st.source;
    RpScreen s;
    CRaidRecovery* page = s.page();
    ASSERT_NE(page, nullptr);
    page->RefreshDriveLists();
    ASSERT_EQ(page->VolumeList()->GetItemCount(), 5);

    struct ClickCase {
        int row;
        DriveNode* node;
        const char* fs;
        bool panel;
    };
    // The twin row chooses its own node, though the two share a root text;
    // rows without a usable file-system text choose their node but open no
    // panel.
    for (const ClickCase& c :
         {ClickCase{0, first, "FAT32", true}, ClickCase{1, twin, "exFAT", true}, ClickCase{2, noFs, "", false},
          ClickCase{3, sizeFs, "Size", false}, ClickCase{4, lost, "NTFS", true}}) {
        SCOPED_TRACE(c.row);
        // Closing the panel first means that one left from the previous row cannot satisfy this
        // row's check, nor spoil the check that none opens.
        s.screen->content()->CloseOptionPanel();
        src.m_pCurrentDrive = nullptr;
        // 7 and 9 match no expected value, so the region checks pass only if the click really
        // wrote both ends.
        src.m_llRegionStart = 7;
        src.m_llRegionEnd = 9;
        ClickRow(page->VolumeList(), c.row);
        EXPECT_EQ(src.m_pCurrentDrive, c.node);
        EXPECT_EQ(src.m_strSelectedFsName, c.fs);
        EXPECT_EQ(src.m_llRangeStart, 0u);
        EXPECT_EQ(src.m_llRangeEnd, c.node->Volume()->sectorCount);
        EXPECT_EQ(src.m_llRegionStart, 0u);
        EXPECT_EQ(src.m_llRegionEnd, c.node->Volume()->sectorCount);
        // The page's flag goes with the panel, not with the node: rows 2 and 3 set the current
        // drive and the range but leave the flag false.
        EXPECT_EQ(page->m_bVolumeChosen, c.panel);
        if (c.panel) RpExpectPanel(s, SELECT_VOLUME);
        else EXPECT_EQ(s.panel(), nullptr);
    }
    SaveGrab(&s.screen->frame, "raid-page-volume-chosen");

    ClickRow(page->DiskList(), 0);
    EXPECT_EQ(src.m_pCurrentDrive, disk);
    EXPECT_EQ(src.m_llRangeStart, 0u);
    EXPECT_EQ(src.m_llRangeEnd, 12288u);
    EXPECT_EQ(src.m_llRegionEnd, 12288u);
    EXPECT_TRUE(page->m_bDiskChosen);
    RpExpectPanel(s, SELECT_DISK);
    SaveGrab(&s.screen->frame, "raid-page-disk-chosen");

    // The keyboard chooses a volume as a click does (one without a panel,
    // then one with).
    test::ExpectKeysChooseAsClicksDo(
        page->VolumeList(), 3,
        [&] { return QString::fromStdString(src.m_strSelectedFsName) + " " + test::ChosenSourceText(state.st, s.panel()); },
        [&] {
            // Puts the state back between choices, so that each result comes from that key or
            // click and not from the one before.
            s.screen->content()->CloseOptionPanel();
            QApplication::processEvents();
            src.m_pCurrentDrive = nullptr;
        });
}

// Both lists go through the same steps: a row click that opens the panel, then a click on the
// empty area. The row click matters because it leaves a selection and a chosen flag for the second
// click to clear.
TEST(RaidRecoveryPage, AClickBesideTheRowsChoosesNothing) {
    DriveNode* first = RpVolume({.root = "Raid-Vol 0", .sectors = 4096});
    RpHandMadeState state({RpRaidDisk(8192, "4.00 MB"), first});
    SourceRecord& src = state.st.source;
    RpScreen s;
    CRaidRecovery* page = s.page();
    ASSERT_NE(page, nullptr);
    // The current drive stays, the range and region become 0..0, no panel.
    for (CXColorListCtrl* list : {page->VolumeList(), page->DiskList()}) {
        ClickRow(list, 0);
        ASSERT_NE(s.panel(), nullptr);
        s.screen->content()->CloseOptionPanel();
        // In the round for the disk list this differs from the disk just clicked, so finding it
        // unchanged shows that the click beside the rows did not assign the current drive again.
        src.m_pCurrentDrive = first;
        // Non-zero values, so the zeros expected below must have been written by the click.
        src.m_llRangeStart = src.m_llRegionStart = 5;
        src.m_llRangeEnd = src.m_llRegionEnd = 9;
        RpClickBesideRows(list);
        EXPECT_EQ(src.m_pCurrentDrive, first);
        EXPECT_EQ(src.m_llRangeStart, 0u);
        EXPECT_EQ(src.m_llRangeEnd, 0u);
        EXPECT_EQ(src.m_llRegionStart, 0u);
        EXPECT_EQ(src.m_llRegionEnd, 0u);
        EXPECT_EQ(s.panel(), nullptr);
        EXPECT_TRUE(list->selectedItems().isEmpty());
    }
    // A row click in each list had set its flag, so false here means that the click beside the
    // rows reset it.
    EXPECT_FALSE(page->m_bVolumeChosen);
    EXPECT_FALSE(page->m_bDiskChosen);
}

TEST(RaidRecoveryPage, AVolumeRowWhoseNodeIsGoneChoosesNothing) {
    DriveNode* first = RpVolume({.root = "Raid-Vol 0", .sectors = 4096});
    RpHandMadeState state({RpRaidDisk(8192, "4.00 MB"), first});
    SourceRecord& src = state.st.source;
    RpScreen s;
    CRaidRecovery* page = s.page();
    ASSERT_EQ(page->VolumeList()->GetItemCount(), 1);
    // The node's root text changes behind the page's back (no stale flag).
    first->Volume()->rootPath = "Raid-Vol 9";
    // This node is never appended to the drive list, so the test owns it and deletes it at the
    // end.
    DriveNode* before = RpVolume({.root = "elsewhere"});
    src.m_pCurrentDrive = before;
    // The row still shows "Raid-Vol 0", which no node in the list carries any more, so the lookup
    // finds nothing. The previous source stays, with its range ending at 0.
    ClickRow(page->VolumeList(), 0);
    EXPECT_EQ(src.m_pCurrentDrive, before);
    EXPECT_EQ(src.m_llRangeEnd, 0u);
    EXPECT_FALSE(page->m_bVolumeChosen);
    EXPECT_EQ(s.panel(), nullptr) << "no panel for the previous source with an empty range";
    // Cleared before the delete, so that the application's state does not point at a freed node.
    src.m_pCurrentDrive = nullptr;
    delete before;
}

// Each volume's start sector equals that of the entry with the same index in m_raidVolumes. Row 1
// starts at 6144 and must therefore record index 1 and start 6144. The lost volume starts at 63,
// which matches neither entry.
TEST(RaidRecoveryPage, AnLdmVolumeRowRecordsItsLayoutAndStart) {
    DriveNode* v0 = RpVolume({.root = "Raid-Vol 0", .sectors = 4096, .start = 2048});
    DriveNode* v1 = RpVolume({.root = "Raid-Vol 1", .fs = "NTFS", .sectors = 8192, .start = 6144});
    DriveNode* lost = RpVolume({.kind = NODE_RAID_LOST_DEEP, .root = "Lost 1", .fs = "NTFS", .start = 63});
    RpHandMadeState state({RpRaidDisk(65536, "32.00 MB"), v0, v1, lost});
    state.st.scaninfo.m_bLostOnRaid = 1;
    RaidSetState& set = RaidSetOf(state.st);
    set.m_bRaidLdmLayout = 1;
    set.ldm.m_ldmLayouts.assign(2, LdmRaidLayout{});
    // Differs from the 128 set in the configuration below. If choosing the volume copied its
    // layout into the set, the block size would become 64 and the check would fail.
    set.ldm.m_ldmLayouts[1].nBlockSectors = 64;
    set.m_raidVolumes.assign(2, RaidVolume{});
    set.m_raidVolumes[0].llStartSector = 2048;
    set.m_raidVolumes[1].llStartSector = 6144;
    set.m_raidConfig.nBlockSectors = 128;
    // Index and start begin at 0, so the values expected for row 1 must come from the click.
    set.m_nRaidLdmLayoutIndex = 0;
    set.m_llRaidVolumeStart = 0;
    // A copy, not a reference: it has to keep the values from before the click.
    const RaidConfig configBefore = set.m_raidConfig;
    RpScreen s;
    CRaidRecovery* page = s.page();
    ASSERT_EQ(page->VolumeList()->GetItemCount(), 3);

    ClickRow(page->VolumeList(), 1);
    EXPECT_EQ(set.m_nRaidLdmLayoutIndex, 1);
    EXPECT_EQ(set.m_llRaidVolumeStart, 6144u);
    // Each LDM volume is read through its own layout: the set stays as it is.
    EXPECT_EQ(set.m_raidConfig.nBlockSectors, configBefore.nBlockSectors);
    EXPECT_EQ(set.m_raidConfig.llBlockBytes, configBefore.llBlockBytes);
    RpExpectPanel(s, SELECT_VOLUME);

    // A lost volume is no LDM volume of the set.
    ClickRow(page->VolumeList(), 2);
    // The lost volume does become the source, while the index and start keep the values that row 1
    // left.
    EXPECT_EQ(state.st.source.m_pCurrentDrive, lost);
    EXPECT_EQ(set.m_nRaidLdmLayoutIndex, 1);
    EXPECT_EQ(set.m_llRaidVolumeStart, 6144u);
}

// Runs `drive` on the first modal dialog that shows (polling, bounded).
void RpWhenModalShows(std::function<void(QWidget*)> drive, int tries = 500) {
    // The polls are 10 ms apart and at most 501 in number, so it gives up after about five
    // seconds. The function is captured by value because the timer fires after this call has
    // returned.
    QTimer::singleShot(10, [drive, tries] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            // Runs inside the event loop of the open dialog. The function has to close the dialog,
            // or the click that opened it never returns to the test.
            drive(modal);
            return;
        }
        if (tries > 0) RpWhenModalShows(drive, tries - 1);
    });
}

TEST(RaidRecoveryPage, ButtonsCloseThePanelAndRunTheirScreens) {
    DriveNode* v0 = RpVolume({.root = "Raid-Vol 0", .sectors = 4096});
    RpHandMadeState state({RpRaidDisk(8192, "4.00 MB"), v0});
    test::MessageRecorder answers;
    RpScreen s;
    CRaidRecovery* page = s.page();

    // Reconstruct RAID: the set description, over a closed panel.
    ClickRow(page->VolumeList(), 0);
    ASSERT_NE(s.panel(), nullptr);
    QString shown;
    // Has to be scheduled before the click: the button's handler does not return until its modal
    // dialog is closed, so nothing after the click could close it.
    RpWhenModalShows([&](QWidget* modal) {
        // className includes the namespace, so the expected text is the qualified name.
        shown = modal->metaObject()->className();
        SaveGrab(modal, "raid-page-reconstruct");
        static_cast<QDialog*>(modal)->reject();
    });
    QTest::mouseClick(page->ReconstructButton(), Qt::LeftButton);
    EXPECT_EQ(shown, "morvane::CRaidBuildForm");
    EXPECT_EQ(s.panel(), nullptr);

    // Load Constructed RAID does nothing while no set is built.
    state.st.raid.m_bRaidConstructed = 0;
    bool anyModal = false;
    QTimer probe;
    // Samples every 5 ms whether a modal window is up and keeps a hit once it has seen one, so a
    // dialog that has closed again by the time of the check still counts.
    QObject::connect(&probe, &QTimer::timeout, [&] { anyModal |= QApplication::activeModalWidget() != nullptr; });
    probe.start(5);
    // Called directly instead of through the button, which the page hides while no set is built.
    // This tests the handler's own check of the flag.
    page->OnLoadConstructedRaid();
    QApplication::processEvents();
    probe.stop();
    EXPECT_FALSE(anyModal);

    // With a set built: the scan dialog with the stored result.
    state.st.raid.m_bRaidConstructed = 1;
    // The button appears only after the page has handled an event with the flag set, and the test
    // needs it visible to click it.
    s.Poke();
    ASSERT_TRUE(page->LoadConstructedButton()->isVisible());
    ClickRow(page->VolumeList(), 0);
    ASSERT_NE(s.panel(), nullptr);
    // Stays -1 if no dialog appears or if it is not a CRaidProcess, so the comparison below fails
    // in both cases.
    int mode = -1;
    RpWhenModalShows([&](QWidget* modal) {
        if (auto* process = qobject_cast<CRaidProcess*>(modal)) mode = process->Mode();
        SaveGrab(modal, "raid-page-load-constructed");
        static_cast<QDialog*>(modal)->reject();
    });
    QTest::mouseClick(page->LoadConstructedButton(), Qt::LeftButton);
    EXPECT_EQ(mode, RAID_PROCESS_STORED);
    EXPECT_EQ(s.panel(), nullptr);
}

}  // namespace
}  // namespace morvane
