// The Disk Image page of the Disk Tools tab driven as a user would: the
// volume and disk lists built from the drive list (the sample disk and other
// fixture images attached as disks, and hand-made lists for the rules), a
// click on a row making that drive the source with its whole range, the
// default image name, the option panel, and the refresh after a device change.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTest>

#include <cstdlib>
#include <string>
#include <vector>

#include "AttachedImagesOnly.h"
#include "ImageScreenFixture.h"
#include "ListColumns.h"
#include "RowKeysCheck.h"
#include "ScreensTestEnv.h"
#include "StartPageKit.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/Services.h"
#include "device/DriveRecords.h"
#include "gui/start/DiskImagePage.h"
#include "gui/start/FeatureBar.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TransLayerDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/XColorListCtrl.h"
#include "device/DeviceMap.h"

namespace morvane {
namespace {

using test::ClickRow;
using test::RowCells;
using test::Rows;

using test::ImageScreen;
using test::SaveGrab;
using test::TheApp;

// Checks which rows the page lists and what a choice leaves in the shared source state, the image
// name and the option panel. RowsOf works out the expected rows from the same drive list the page
// reads, and ExpectListsShow compares them, so the checks hold whatever other disks the machine
// has. Tests over images need the sample disk; the rule tests build nodes by hand, put them in
// with HandMadeDriveList and call RefreshDriveLists(). The macro belongs in the test body itself,
// because GTEST_SKIP only leaves the function it stands in.
#define REQUIRE_SAMPLE() \
    if (!test::SampleAttached()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img")

QString Q8(const std::string& s) { return QString::fromStdString(s); }

// Every pixel of the icon drawn in the row equals the page's icon.
bool RowShowsIcon(const CXColorListCtrl* list, int row, const QImage& icon) {
    // The icon sits in the first column. A row without a cell there counts as not showing it.
    const QTableWidgetItem* cell = list->item(row, 0);
    if (!cell) return false;
    // Both images are brought to one pixel format first, since images of different formats can
    // compare unequal with the same pixels.
    const QImage shown = cell->icon().pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return shown == icon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The rows the page must show, computed from the drive list by the page's rules.
struct ExpectedRows {
    // The nodes belong to the drive list and are only pointed to, so an ExpectedRows is of use
    // until that list is rebuilt or freed.
    std::vector<const DriveNode*> volumes, disks;
    // Runs parallel to volumes: entry i is the icon of volume i, so the two are always appended
    // together.
    std::vector<int> volumeIcons;
};
// Two walks over the list: the first takes the disks and the fixed volumes, the second the
// removable volumes. Within each group the list's order is kept, so a removable volume at the head
// of the list still comes after the last fixed one.
ExpectedRows RowsOf(const DriveNode* head) {
    ExpectedRows e;
    // Volumes inside an opened image, NODE_IMAGE_VOLUME, are left out, and so are removable disks,
    // which match neither this test nor the one for fixed disks.
    auto volumeKind = [](uint8_t k) {
        return k == NODE_VOLUME || k == NODE_LOST_QUICK || k == NODE_LOST_DEEP || k == NODE_RAW_VOLUME;
    };
    for (const DriveNode* n = head; n; n = n->next) {
        if (n->kind == NODE_FIXED_DISK) e.disks.push_back(n);
        // The kind is tested first, since Volume() is only meaningful on a volume node. The text
        // must be exactly "FIXED": a lost volume marked "FIXED_LOST" has a listed kind and is
        // still left out.
        if (volumeKind(n->kind) && n->Volume()->typeText == "FIXED") {
            e.volumes.push_back(n);
            e.volumeIcons.push_back(IMAGE_ICON_FIXED_VOLUME);
        }
    }
    for (const DriveNode* n = head; n; n = n->next)
        if (volumeKind(n->kind) && n->Volume()->typeText == "REMOVABLE") {
            e.volumes.push_back(n);
            e.volumeIcons.push_back(IMAGE_ICON_REMOVABLE_VOLUME);
        }
    return e;
}

// Compares each cell, node and icon of both lists with the expected rows. The two ASSERTs on the
// counts leave only this helper, before a row that does not exist could be read; the calling test
// goes on.
void ExpectListsShow(const CDiskImage& page, const ExpectedRows& e) {
    const CXColorListCtrl* vols = page.VolumeList();
    const CXColorListCtrl* disks = page.DiskList();
    ASSERT_EQ(vols->GetItemCount(), static_cast<int>(e.volumes.size()));
    ASSERT_EQ(disks->GetItemCount(), static_cast<int>(e.disks.size()));
    for (size_t r = 0; r < e.volumes.size(); ++r) {
        const VolumeDetail& v = *e.volumes[r]->Volume();
        const int row = static_cast<int>(r);
        EXPECT_EQ(RowCells(vols, row),
                  QStringList({Q8(v.rootPath), Q8(v.label), Q8(v.typeText), Q8(v.fsName), Q8(v.sizeText)}))
            << "volume row " << r;
        // Equal texts are not enough: two volumes may read the same, and a click must reach the
        // right one.
        EXPECT_EQ(page.VolumeRowNode(row), e.volumes[r]);
        EXPECT_TRUE(RowShowsIcon(vols, row, page.RowIcons()[static_cast<size_t>(e.volumeIcons[r])])) << r;
    }
    for (size_t r = 0; r < e.disks.size(); ++r) {
        const DiskDetail& d = *e.disks[r]->Disk();
        // A disk may have no identity; its model is then empty, and the name and maker are worked
        // out from that.
        const std::string model = d.identity ? d.identity->model : std::string();
        const int row = static_cast<int>(r);
        // The disk number is the drive byte less 0x80, so 0x80 shows as 0 and 0x81 as 1.
        EXPECT_EQ(RowCells(disks, row),
                  QStringList({Q8(DiskListName(d)), Q8(GetDiskVendorName(model)), "Physical Drive",
                               QString::number(d.driveByte - 0x80), Q8(d.sizeText)}))
            << "disk row " << r;
        EXPECT_TRUE(RowShowsIcon(disks, row, page.RowIcons()[IMAGE_ICON_DISK])) << r;
    }
}

TEST(DiskImagePage, ListsFixedThenRemovableVolumesAndTheFixedDisks) {
    REQUIRE_SAMPLE();
    ImageScreen s;
    CDiskImage* page = s.page();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->isVisible());
    AppState& st = TheApp().State();
    ExpectListsShow(*page, RowsOf(st.source.m_pDriveList));

    QStringList fs;
    // Other disks of the machine may add volumes of their own, so only the rows of the sample disk
    // are gathered, in the order shown.
    for (int r = 0; r < page->VolumeList()->GetItemCount(); ++r)
        if (page->VolumeList()->GetItemText(r, 0).startsWith("sample-disk.img"))
            fs << page->VolumeList()->GetItemText(r, 3);
    EXPECT_EQ(fs, QStringList({"FAT32", "NTFS", "exFAT"}));

    // Headings, columns (Size right-aligned, sharing the list, each as wide as its texts), colours.
    EXPECT_EQ(page->findChild<QLabel*>("1050")->text(), "Select Volume to Create Image");
    EXPECT_EQ(page->findChild<QLabel*>("1051")->text(), "Select Hard Disk to Create Image");
    struct Columns {
        const CXColorListCtrl* list;
        QStringList headings;
    };
    // One pass for each list, as both follow the same rules for headings, alignment, colours and
    // selection.
    for (const Columns& c : {Columns{page->VolumeList(), {"Volume", "Label", "Type", "File System", "Size"}},
                             Columns{page->DiskList(), {"Physical Drive", "Disk Make", "Type", "Disk No", "Size"}}}) {
        QStringList headings;
        for (int i = 0; i < c.list->columnCount(); ++i) headings << c.list->horizontalHeaderItem(i)->text();
        test::ExpectColumnsShowTheirTexts(c.list, c.headings.join(u',').toStdString());
        EXPECT_EQ(headings, c.headings);
        // Column 4 is Size in both lists.
        EXPECT_TRUE(c.list->horizontalHeaderItem(4)->textAlignment() & Qt::AlignRight);
        EXPECT_EQ(c.list->RowBackColor(0), RGBRef(221, 233, 206));
        EXPECT_EQ(c.list->RowBackColor(1), RGBRef(246, 248, 250));
        EXPECT_EQ(c.list->selectionMode(), QAbstractItemView::SingleSelection);
        EXPECT_EQ(c.list->selectionBehavior(), QAbstractItemView::SelectRows);
    }
    SaveGrab(&s.frame, "diskimage-page");
}

TEST(DiskImagePage, ClickingAVolumeMakesItTheSourceWithItsWholeRange) {
    REQUIRE_SAMPLE();
    ImageScreen s;
    CDiskImage* page = s.page();
    AppState& st = TheApp().State();
    for (const char* fsName : {"FAT32", "NTFS", "exFAT"}) {
        SCOPED_TRACE(fsName);
        int row = -1;
        // Name and file system together pick the row, since the machine may have an NTFS or FAT32
        // volume of its own.
        for (int r = 0; r < page->VolumeList()->GetItemCount(); ++r)
            if (page->VolumeList()->GetItemText(r, 0).startsWith("sample-disk.img") &&
                page->VolumeList()->GetItemText(r, 3) == fsName)
                row = r;
        ASSERT_GE(row, 0);
        // A stale range and region from an earlier choice are replaced.
        st.source.m_llRegionStart = 7;
        st.source.m_llRegionEnd = 9;
        ClickRow(page->VolumeList(), row);
        DriveNode* node = st.source.m_pCurrentDrive;
        ASSERT_NE(node, nullptr);
        ASSERT_NE(node->Volume(), nullptr);
        const VolumeDetail& v = *node->Volume();
        EXPECT_EQ(Q8(v.rootPath), page->VolumeList()->GetItemText(row, 0));
        EXPECT_EQ(v.fsName, fsName);
        ASSERT_GT(v.sectorCount, 0u);
        EXPECT_EQ(st.source.m_llRangeStart, 0u);
        // The end is the sector count, one past the last sector: a volume of 1000 sectors has the
        // range 0 to 1000.
        EXPECT_EQ(st.source.m_llRangeEnd, v.sectorCount);
        EXPECT_EQ(st.source.m_llRegionStart, 0u);
        EXPECT_EQ(st.source.m_llRegionEnd, v.sectorCount);
        // The size in bytes follows the new region and not the 7 to 9 put in above.
        EXPECT_EQ(st.source.m_llRegionBytes, v.sectorCount * 512);
        EXPECT_EQ(st.source.m_nSelectedDiskNo, v.diskByte - 0x80);
        // The root text is taken over as it is here, because it holds no character that a file
        // name must not have.
        EXPECT_EQ(page->ImageFileName(), Q8(v.rootPath) + "_Drive_" + fsName + "_" + Q8(v.sizeText));
        EXPECT_TRUE(page->LastChoiceValid());

        CSliderOptionDlg* panel = s.panel();
        ASSERT_NE(panel, nullptr) << "the option panel opens";
        EXPECT_EQ(panel->m_nFeature, FEATURE_IMAGE);
        EXPECT_EQ(panel->m_nSelection, SELECT_VOLUME);
        EXPECT_EQ(panel->m_nTab, TAB_TOOLS);
        EXPECT_TRUE(panel->Control(IDC_PANEL_IMAGING)->isVisible());
        EXPECT_TRUE(panel->Control(IDC_PANEL_SELECT_RANGE)->isVisible());
        EXPECT_TRUE(qobject_cast<QLabel*>(panel->Control(IDC_PANEL_MEDIA))->text().contains(Q8(v.rootPath)));
        // The source is one drive, so choosing a volume leaves nothing selected in the disk list.
        EXPECT_EQ(page->DiskList()->selectedItems().size(), 0);
    }
    SaveGrab(&s.frame, "diskimage-volume-chosen");
    SaveGrab(s.panel(), "diskimage-volume-panel");
}

// Over the sample disk alone: the machine's disks (however many it has, a
// loop device attached meanwhile among them) would fill the list below the
// rows that the click beside them needs.
TEST(DiskImagePage, ClickingADiskMakesItTheSourceWithItsWholeRange) {
    REQUIRE_SAMPLE();
    // Declared before the screen, so that the drive list the screen builds holds the attached
    // images only, and released after it.
    test::AttachedImagesOnly images;
    ImageScreen s;
    CDiskImage* page = s.page();
    AppState& st = TheApp().State();
    // Row 0 below is the sample disk only if it is alone.
    ASSERT_EQ(page->DiskList()->GetItemCount(), 1) << "the attached sample disk alone";
    const int row = 0;
    // Goes from the row to its node, its drive byte and the device map, which shows that the row
    // stands for the image file and not just for something with the same name.
    const DiskEntry* entry = CurrentDeviceMap()->FindDisk(page->DiskRowNode(row)->Disk()->driveByte);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->devicePath, test::FixtureImage("sample-disk.img").string());
    ClickRow(page->DiskList(), row);
    DriveNode* node = st.source.m_pCurrentDrive;
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->kind, NODE_FIXED_DISK);
    const DiskDetail& d = *node->Disk();
    // 136314880 bytes are 266240 sectors of 512.
    EXPECT_EQ(d.sectorCount, 136314880u / 512);
    EXPECT_EQ(st.source.m_nSelectedDiskNo, d.driveByte - 0x80);
    EXPECT_EQ(QString::number(st.source.m_nSelectedDiskNo), page->DiskList()->GetItemText(row, 3));
    EXPECT_EQ(st.source.m_llRangeStart, 0u);
    EXPECT_EQ(st.source.m_llRangeEnd, d.sectorCount);
    EXPECT_EQ(st.source.m_llRegionStart, 0u);
    EXPECT_EQ(st.source.m_llRegionEnd, d.sectorCount);
    const std::string model = d.identity ? d.identity->model : "";
    const std::string serial = d.identity ? d.identity->serial : "";
    // Model, serial and size joined by underscores. Without an identity the first two are empty
    // and the underscores remain.
    EXPECT_EQ(page->ImageFileName(), Q8(model + "_" + serial + "_" + d.sizeText));
    CSliderOptionDlg* panel = s.panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->m_nFeature, FEATURE_IMAGE);
    EXPECT_EQ(panel->m_nSelection, SELECT_DISK);
    // Only the end of the text is compared; whatever stands before "Disk No" is left open.
    EXPECT_TRUE(qobject_cast<QLabel*>(panel->Control(IDC_PANEL_MEDIA))
                    ->text()
                    .endsWith("Disk No " + QString::number(d.driveByte - 0x80) + "  " + Q8(DiskListName(d))));
    SaveGrab(&s.frame, "diskimage-disk-chosen");
    SaveGrab(panel, "diskimage-disk-panel");

    // A click on empty space below the rows clears the range only.
    st.source.m_llRegionStart = 5;
    // Values that a choice of the whole disk would not give, so a region that was rewritten by the
    // click would be noticed.
    st.source.m_llRegionEnd = 50;
    CXColorListCtrl* list = page->DiskList();
    const QRect last = list->visualItemRect(list->item(list->GetItemCount() - 1, 0));
    // Eight pixels under the last row, level with the middle of the first column.
    const QPoint below(last.center().x(), last.bottom() + 8);
    // A point outside the viewport would not be a click on the list, and the checks after it would
    // say nothing.
    ASSERT_LT(below.y(), list->viewport()->height()) << "the list has empty space below its rows";
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, below);
    // The range is emptied, while the region and the current drive stay those of the earlier
    // choice.
    EXPECT_EQ(st.source.m_llRangeStart, 0u);
    EXPECT_EQ(st.source.m_llRangeEnd, 0u);
    EXPECT_EQ(st.source.m_llRegionStart, 5u);
    EXPECT_EQ(st.source.m_llRegionEnd, 50u);
    EXPECT_EQ(st.source.m_pCurrentDrive, node);
}

// ---- hand-made drive lists -------------------------------------------------------

DriveNode* Volume(uint8_t kind, const std::string& root, const std::string& type, const std::string& fs,
                  uint64_t sectors, uint64_t totalBytes, const std::string& size, uint8_t diskByte = 0x81) {
    // The caller owns the new node: HandMadeDriveList frees the ones it is given, and a test that
    // uses a node alone deletes it.
    auto* n = new DriveNode;
    n->kind = kind;
    VolumeDetail v;
    v.rootPath = root;
    // Taken from the root text, so the label cell can be checked for each row without another
    // argument.
    v.label = "Label " + root;
    v.typeText = type;
    v.fsName = fs;
    v.sectorCount = sectors;
    // Matters for a volume without a sector count: 1048576 bytes then stand for 2048 sectors.
    v.totalBytes = totalBytes;
    v.sizeText = size;
    v.diskByte = diskByte;
    n->detail = std::move(v);
    return n;
}

DriveNode* Disk(uint8_t kind, uint8_t driveByte, const std::string& model, const std::string& serial, uint64_t sectors,
                const std::string& size) {
    auto* n = new DriveNode;
    n->kind = kind;
    DiskDetail d;
    d.driveByte = driveByte;
    d.sectorCount = sectors;
    d.sizeText = size;
    // Only a fixed disk gets an identity; for a removable one the model and serial arguments are
    // not used.
    if (kind == NODE_FIXED_DISK) {
        DiskIdentity id;
        id.model = model;
        id.serial = serial;
        d.identity = id;
    }
    n->detail = std::move(d);
    return n;
}

// Puts a hand-made list in place of the drive list for one test.
struct HandMadeDriveList {
    // Takes over the nodes and puts them in the list in the order given. The real list and the
    // current drive are only set aside, not freed. The page does not follow by itself, so a test
    // calls RefreshDriveLists() afterwards.
    explicit HandMadeDriveList(std::vector<DriveNode*> nodes) : st(TheApp().State()) {
        saved = st.source.m_pDriveList;
        savedCurrent = st.source.m_pCurrentDrive;
        st.source.m_pDriveList = nullptr;
        for (DriveNode* n : nodes) AppendDriveNode(st.source.m_pDriveList, n);
    }
    ~HandMadeDriveList() {
        // Frees whatever is in the list at that moment, so a node that a test deletes itself must
        // first be taken out of it.
        FreeDriveList(st.source.m_pDriveList);
        st.source.m_pDriveList = saved;
        // The current drive may point at one of the nodes just freed, so it is put back together
        // with the list.
        st.source.m_pCurrentDrive = savedCurrent;
    }
    AppState& st;
    DriveNode* saved;
    DriveNode* savedCurrent;
};

TEST(DiskImagePage, ListRulesAndChoicesOverAHandMadeDriveList) {
    ImageScreen s;
    CDiskImage* page = s.page();
    ASSERT_NE(page, nullptr);
    // First in the list but expected in the last row, which proves that fixed volumes go first.
    DriveNode* removableFirst = Volume(NODE_VOLUME, "/dev/sdy1", "REMOVABLE", "FAT32", 4000, 0, "1.95 MB", 5);
    DriveNode* fixedDisk = Disk(NODE_FIXED_DISK, 0x80, "ST1000/DM 003", "Z1D:7?", 1953525168, "931.51 GB");
    DriveNode* removableDisk = Disk(NODE_REMOVABLE_DISK, 0x81, "", "", 4000, "1.95 MB");
    DriveNode* ntfs = Volume(NODE_VOLUME, "/dev/sdz1", "FIXED", "NTFS", 204800, 0, "100.00 MB");
    // A listed kind with a type text that is not listed, and next to it an image volume with
    // neither: both must stay out.
    DriveNode* lost = Volume(NODE_LOST_QUICK, "Disk_0_Sec_63", "FIXED_LOST", "FAT32", 1000, 0, "500.00 KB");
    DriveNode* imagePart = Volume(NODE_IMAGE_VOLUME, "IMG_Volume 1", "FIXED_IMG", "NTFS", 1000, 0, "500.00 KB");
    // No sector count but a size in bytes. The next one has neither, so no range can be worked out
    // for it.
    DriveNode* rawSized = Volume(NODE_RAW_VOLUME, "/dev/sdz2", "FIXED", "RAW", 0, 1048576, "1.00 MB");
    DriveNode* rawUnknown = Volume(NODE_RAW_VOLUME, "/dev/sdz3", "FIXED", "RAW", 0, 0, "0.00 bytes");
    // The same root text twice, with different sizes, so a choice made by text would give the
    // wrong range for one of them.
    DriveNode* sameNameA = Volume(NODE_VOLUME, "disk.img#1", "FIXED", "FAT32", 1000, 0, "500.00 KB");
    DriveNode* sameNameB = Volume(NODE_VOLUME, "disk.img#1", "FIXED", "exFAT", 3000, 0, "1.46 MB");
    // Has 100 sectors but no size text, which alone makes it an invalid choice.
    DriveNode* noSize = Volume(NODE_VOLUME, "/dev/sdz5", "FIXED", "FAT32", 100, 0, "");
    HandMadeDriveList list({removableFirst, fixedDisk, removableDisk, ntfs, lost, imagePart, rawSized, rawUnknown,
                            sameNameA, sameNameB, noSize});
    AppState& st = list.st;
    page->RefreshDriveLists();
    const ExpectedRows expected = RowsOf(st.source.m_pDriveList);
    // The order is written out here, so that RowsOf is itself checked before the page is compared
    // with it.
    ASSERT_EQ(expected.volumes, (std::vector<const DriveNode*>{ntfs, rawSized, rawUnknown, sameNameA, sameNameB, noSize,
                                                               removableFirst}));
    ExpectListsShow(*page, expected);
    // The list lays itself out later: wait for its scroll bar.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->VolumeList()->verticalScrollBar()->isVisible(); }, 2000))
        << "more rows than the list shows";
    QApplication::processEvents();
    test::ExpectColumnsShowTheirTexts(page->VolumeList(), "volumes");
    SaveGrab(&s.frame, "diskimage-hand-made");

    struct Case {
        const char* name;
        DriveNode* node;
        uint64_t rangeEnd;  // also the region's end
        QString imageName;
        bool panel;
    };
    // 1048576 bytes give the range end 2048 for the RAW volume. In the disk's name the slash, the
    // colon and the question mark each become an underscore, and one more joins the size: "Z1D:7?"
    // is followed by two of them.
    const Case cases[] = {
        {"ntfs", ntfs, 204800, "sdz1_Drive_NTFS_100.00 MB", true},
        {"removable after the fixed ones", removableFirst, 4000, "sdy1_Drive_FAT32_1.95 MB", true},
        {"RAW volume sized by its bytes", rawSized, 2048, "sdz2_Drive_RAW_1.00 MB", true},
        {"first of two equal root texts", sameNameA, 1000, "disk.img#1_Drive_FAT32_500.00 KB", true},
        {"second of two equal root texts", sameNameB, 3000, "disk.img#1_Drive_exFAT_1.46 MB", true},
        {"disk: unsafe characters in model and serial", fixedDisk, 1953525168, "ST1000_DM 003_Z1D_7__931.51 GB", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the panel closed before each click, an open one afterwards can only come from this
        // choice.
        s.content()->CloseOptionPanel();
        // A disk node has disk details and a volume node has none, which decides the list to
        // search.
        const bool isDisk = c.node->Disk() != nullptr;
        CXColorListCtrl* l = isDisk ? page->DiskList() : page->VolumeList();
        int row = -1;
        // The row is found by its node and not by its text, as two rows read "disk.img#1".
        for (int r = 0; r < l->GetItemCount(); ++r)
            if ((isDisk ? page->DiskRowNode(r) : page->VolumeRowNode(r)) == c.node) row = r;
        ASSERT_GE(row, 0);
        ClickRow(l, row);
        EXPECT_EQ(st.source.m_pCurrentDrive, c.node);
        EXPECT_EQ(st.source.m_llRangeStart, 0u);
        EXPECT_EQ(st.source.m_llRangeEnd, c.rangeEnd);
        EXPECT_EQ(st.source.m_llRegionStart, 0u);
        EXPECT_EQ(st.source.m_llRegionEnd, c.rangeEnd);
        EXPECT_EQ(page->ImageFileName(), c.imageName);
        EXPECT_EQ(s.panel() != nullptr, c.panel);
    }

    // A volume of unknown size, and a row without a size text, are no valid
    // choice: the range is empty and the panel of the earlier choice closes.
    for (DriveNode* invalid : {rawUnknown, noSize}) {
        ClickRow(page->VolumeList(), 0);  // ntfs: the panel is open
        ASSERT_NE(s.panel(), nullptr);
        int row = -1;
        // The node has to be looked up each time; its row depends on the sorting into fixed and
        // removable.
        for (int r = 0; r < page->VolumeList()->GetItemCount(); ++r)
            if (page->VolumeRowNode(r) == invalid) row = r;
        ClickRow(page->VolumeList(), row);
        EXPECT_FALSE(page->LastChoiceValid());
        // The region end takes the 100 sectors of the volume without a size text although the
        // choice is refused. The volume of unknown size gives 0.
        EXPECT_EQ(st.source.m_llRegionEnd, invalid == noSize ? 100u : 0u);
        EXPECT_EQ(s.panel(), nullptr);
    }

    // A row whose node has left the drive list chooses nothing.
    ClickRow(page->VolumeList(), 0);
    DriveNode* chosen = st.source.m_pCurrentDrive;
    ASSERT_EQ(chosen, ntfs);
    // Walks the links and not the nodes, so taking out the first node would need no special case.
    DriveNode** link = &st.source.m_pDriveList;
    while (*link != sameNameB) link = &(*link)->next;
    *link = sameNameB->next;
    // Already out of the list, so the list's destructor will not free it again.
    delete sameNameB;
    // Row 4 still shows the deleted volume, after ntfs, rawSized, rawUnknown and sameNameA,
    // because the page has not been refreshed. The click must be refused by looking the node up in
    // the list.
    ClickRow(page->VolumeList(), 4);
    EXPECT_EQ(st.source.m_pCurrentDrive, chosen) << "the source stays";
    // The range is emptied and the panel closes, while the drive chosen before remains the source.
    EXPECT_EQ(st.source.m_llRangeEnd, 0u);
    EXPECT_EQ(s.panel(), nullptr);
    page->RefreshDriveLists();
    // Seven volume rows less the one taken out.
    EXPECT_EQ(page->VolumeList()->GetItemCount(), 6);
}

// The keyboard chooses a volume or a disk as a click does: the row Down or
// Up moves to becomes the source with its range, and the panel shows it.
TEST(DiskImagePage, TheKeyboardChoosesARowAsAClickDoes) {
    ImageScreen s;
    CDiskImage* page = s.page();
    ASSERT_NE(page, nullptr);
    // Two rows in each list, the least with which a key can move from one to the other, and all of
    // them valid choices with different sizes.
    HandMadeDriveList list({Disk(NODE_FIXED_DISK, 0x80, "ST1000DM003", "Z1D7", 1953525168, "931.51 GB"),
                            Disk(NODE_FIXED_DISK, 0x81, "WD10EZEX", "WCC3F", 976773168, "465.76 GB"),
                            Volume(NODE_VOLUME, "/dev/sdz1", "FIXED", "NTFS", 204800, 0, "100.00 MB", 0x80),
                            Volume(NODE_VOLUME, "/dev/sdz2", "FIXED", "FAT32", 4000, 0, "1.95 MB", 0x80)});
    page->RefreshDriveLists();
    // Puts the chosen source and the panel into one text, so the outcome of a key and that of a
    // click can be compared directly.
    const auto seen = [&] { return test::ChosenSourceText(list.st, s.panel()); };
    // Takes the panel and the source away between two tries, so that a key that does nothing
    // cannot pass on what an earlier click left behind.
    const auto reset = [&] {
        s.content()->CloseOptionPanel();
        QApplication::processEvents();
        list.st.source.m_pCurrentDrive = nullptr;
    };
    for (CXColorListCtrl* rows : {page->VolumeList(), page->DiskList()}) {
        SCOPED_TRACE(rows->objectName().toStdString());
        ASSERT_EQ(rows->GetItemCount(), 2);
        test::ExpectKeysChooseAsClicksDo(rows, 0, seen, reset);
    }
}

TEST(DiskImagePage, DefaultImageNames) {
    struct Case {
        DriveNode* node;
        QString name;
    };
    // A volume's name starts from the last part of its path, so "/media/usb stick" gives "usb
    // stick", while "/" alone becomes an underscore. A disk's model is not cut at slashes:
    // "../../etc" turns into ".._.._etc". The two control characters of its serial become two
    // underscores, four in a row with the joining ones. Spaces around a model are dropped, and an
    // empty serial leaves two underscores side by side.
    const Case cases[] = {
        {Volume(NODE_VOLUME, "/dev/sda1", "FIXED", "NTFS", 1, 0, "465.76 GB"), "sda1_Drive_NTFS_465.76 GB"},
        {Volume(NODE_VOLUME, "/media/usb stick", "REMOVABLE", "FAT32", 1, 0, "7.5 GB"), "usb stick_Drive_FAT32_7.5 GB"},
        {Volume(NODE_VOLUME, "/", "FIXED", "exFAT", 1, 0, "1 GB"), "__Drive_exFAT_1 GB"},
        {Volume(NODE_VOLUME, "a:b|c", "FIXED", "FAT", 1, 0, "1/2 MB"), "a_b_c_Drive_FAT_1_2 MB"},
        {Disk(NODE_FIXED_DISK, 0x80, "WDC WD10EZEX-08M", "WD-WCC3F1", 1, "931.51 GB"),
         "WDC WD10EZEX-08M_WD-WCC3F1_931.51 GB"},
        {Disk(NODE_FIXED_DISK, 0x80, "../../etc", "\x01\t", 1, "1 GB"), ".._.._etc____1 GB"},
        {Disk(NODE_FIXED_DISK, 0x80, "  Samsung SSD  ", "", 1, "1 GB"), "Samsung SSD__1 GB"},
    };
    for (const Case& c : cases) {
        // The kind of node decides which of the two naming functions is asked.
        const QString name = c.node->Disk() ? DefaultDiskImageName(*c.node) : DefaultVolumeImageName(*c.node);
        EXPECT_EQ(name, c.name);
        // A slash would make the name a path into another folder.
        EXPECT_FALSE(name.contains('/'));
        // These nodes are never put into a drive list, so the test frees them itself.
        delete c.node;
    }
}

TEST(DiskImagePage, RefreshedAfterADeviceChangeWithMoreImagesAttached) {
    REQUIRE_SAMPLE();
    const std::filesystem::path fat32 = test::FixtureImage("fat32.img");
    const std::filesystem::path ntfs = test::FixtureImage("ntfs.img");
    if (fat32.empty() || ntfs.empty()) GTEST_SKIP() << test::FixtureMissingReason("fat32.img");
    // Copied into a string, because the pointer from getenv may not outlive the setenv calls
    // below. An unset variable is kept as an empty text.
    const std::string before = std::getenv(kAttachImagesEnv) ? std::getenv(kAttachImagesEnv) : "";
    ImageScreen s;
    CDiskImage* page = s.page();
    // A source and an open panel are needed first, to see that both survive a refresh that only
    // adds drives.
    ClickRow(page->VolumeList(), 0);
    ASSERT_NE(s.panel(), nullptr);

    // Two bare volume images attached as disks: each a disk and a volume.
    ::setenv(kAttachImagesEnv, (before + ":" + fat32.string() + ":" + ntfs.string()).c_str(), 1);
    // Rebuilds the drive list from the changed variable, as a device that is plugged in would
    // cause.
    s.content()->RefreshAfterDeviceChange();
    QApplication::processEvents();
    AppState& st = TheApp().State();
    // The refresh makes new nodes, so the test asks only that a source is still set and does not
    // compare it with the old pointer.
    EXPECT_NE(s.panel(), nullptr) << "the panel of a source still there stays";
    EXPECT_NE(st.source.m_pCurrentDrive, nullptr) << "the chosen source is found in the new list";
    // Other tests may attach loop devices meanwhile: the lists are checked
    // against the drive list of the moment, and for the two new images.
    ExpectListsShow(*page, RowsOf(st.source.m_pDriveList));
    // Each image a disk row and a volume row (counts would take in other
    // tests' loop devices that came or went).
    for (const char* name : {"fat32.img", "ntfs.img"}) {
        // A bare volume image has no partition table, so its disk and its volume carry the same
        // name, the file's, once in each list.
        int volumeRows = 0, diskRows = 0;
        for (int r = 0; r < page->VolumeList()->GetItemCount(); ++r)
            volumeRows += page->VolumeList()->GetItemText(r, 0) == name ? 1 : 0;
        for (int r = 0; r < page->DiskList()->GetItemCount(); ++r)
            diskRows += page->DiskList()->GetItemText(r, 0) == name ? 1 : 0;
        EXPECT_EQ(volumeRows, 1) << name;
        EXPECT_EQ(diskRows, 1) << name;
    }
    // Looked up after the refresh, since the new volumes change the row numbers.
    int fatRow = -1;
    for (int r = 0; r < page->VolumeList()->GetItemCount(); ++r)
        if (page->VolumeList()->GetItemText(r, 0) == "fat32.img") fatRow = r;
    ASSERT_GE(fatRow, 0);
    SaveGrab(&s.frame, "diskimage-more-images");
    ClickRow(page->VolumeList(), fatRow);
    ASSERT_NE(st.source.m_pCurrentDrive, nullptr);
    EXPECT_EQ(st.source.m_pCurrentDrive->Volume()->rootPath, "fat32.img");
    // 67108864 bytes are 131072 sectors of 512.
    EXPECT_EQ(st.source.m_llRangeEnd, 67108864u / 512);
    EXPECT_EQ(page->ImageFileName(), "fat32.img_Drive_FAT32_" + Q8(st.source.m_pCurrentDrive->Volume()->sizeText));
    EXPECT_NE(s.panel(), nullptr);

    // The chosen image goes: so does its panel, with a word.
    ::setenv(kAttachImagesEnv, before.c_str(), 1);
    // In place before the refresh, which shows a message when the chosen source has gone; without
    // it the box would wait for an answer.
    test::MessageRecorder boxes(IDOK);
    s.content()->RefreshAfterDeviceChange();
    QApplication::processEvents();
    ExpectListsShow(*page, RowsOf(st.source.m_pDriveList));
    for (int r = 0; r < page->VolumeList()->GetItemCount(); ++r)
        EXPECT_NE(page->VolumeList()->GetItemText(r, 0), "fat32.img");
    EXPECT_EQ(s.panel(), nullptr);
    // Exactly one message for the lost source, however many drives left at the same time: here two
    // images went.
    EXPECT_EQ(boxes.texts.size(), 1);
}

}  // namespace
}  // namespace morvane
