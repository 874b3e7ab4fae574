// The Disk Status page of the Disk Tools tab driven as a user would: fixed
// disks whose identity and SMART records come from canned IDENTIFY, SMART
// data and threshold pages run through the device layer's decoders, put in a
// hand-made drive list; the disk rows and their statuses, the SMART summary,
// attributes with their fitness, the volumes of the chosen disk, and the
// option panel with Scan Disk. The attached sample image is a disk without
// SMART: it shows "not available".
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ScreensTestEnv.h"
#include "StartPageKit.h"
#include "TestDisks.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "device/DeviceMap.h"
#include "device/DiskIdentity.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "gui/disktools/DiskStatusPage.h"
#include "gui/disktools/DiskToolScreens.h"
#include "gui/start/FeatureBar.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/TransLayerDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/XBitmapButton.h"
#include "gui/ui/XColorListCtrl.h"

namespace morvane {
namespace {

using test::ClickRow;
using test::MessageRecorder;
using test::RowCells;
using test::Rows;

using test::SaveGrab;
using test::TheApp;

// ---- canned ATA pages --------------------------------------------------------------

using Page = std::array<uint8_t, 512>;

// An IDENTIFY text field: the text padded with blanks, its bytes swapped in
// each 16-bit word as the drive sends them.
void PutIdentifyText(Page& p, size_t offset, size_t length, const std::string& text) {
    std::string field = text;
    field.resize(length, ' ');
    for (size_t i = 0; i + 1 < length; i += 2) {
        p[offset + i] = static_cast<uint8_t>(field[i + 1]);
        p[offset + i + 1] = static_cast<uint8_t>(field[i]);
    }
}

void PutWord(Page& p, size_t word, uint16_t v) {
    p[2 * word] = static_cast<uint8_t>(v);
    p[2 * word + 1] = static_cast<uint8_t>(v >> 8);
}

Page IdentifyPage(const std::string& model, const std::string& serial, const std::string& firmware,
                  uint32_t totalSectors, bool smartEnabled) {
    Page p{};
    PutWord(p, 1, 16383);
    PutWord(p, 3, 16);
    PutWord(p, 6, 63);
    PutIdentifyText(p, 20, 20, serial);
    PutIdentifyText(p, 46, 8, firmware);
    PutIdentifyText(p, 54, 40, model);
    PutWord(p, 60, static_cast<uint16_t>(totalSectors));
    PutWord(p, 61, static_cast<uint16_t>(totalSectors >> 16));
    PutWord(p, 82, 0x0001);  // SMART supported
    PutWord(p, 85, smartEnabled ? 0x0001 : 0x0000);
    return p;
}

struct CannedAttribute {
    size_t slot;  // entry 0..29 of the table
    uint8_t id, value, worst, threshold, raw0;
};

// SMART READ DATA and READ THRESHOLDS pages: 12-byte entries from byte 2.
void SmartPages(const std::vector<CannedAttribute>& attributes, Page& data, Page& thresholds) {
    data = {};
    thresholds = {};
    data[0] = thresholds[0] = 0x10;  // revision
    for (const CannedAttribute& a : attributes) {
        uint8_t* e = data.data() + 2 + a.slot * 12;
        e[0] = a.id;
        e[1] = 0x0F;
        e[3] = a.value;
        e[4] = a.worst;
        e[5] = a.raw0;
        uint8_t* t = thresholds.data() + 2 + a.slot * 12;
        t[0] = a.id;
        t[1] = a.threshold;
    }
}

class CannedAta final : public AtaTransport {
public:
    Page identify{}, data{}, thresholds{};
    bool Identify(uint8_t page[512]) override { return Copy(identify, page); }
    bool SmartReadData(uint8_t page[512]) override { return Copy(data, page); }
    bool SmartReadThresholds(uint8_t page[512]) override { return Copy(thresholds, page); }

private:
    static bool Copy(const Page& from, uint8_t* to) {
        std::memcpy(to, from.data(), from.size());
        return true;
    }
};

// A fixed disk node whose identity the device layer decodes from the pages.
DriveNode* CannedDisk(uint8_t driveByte, const Page& identify, const std::vector<CannedAttribute>& attributes) {
    CannedAta ata;
    ata.identify = identify;
    SmartPages(attributes, ata.data, ata.thresholds);
    DiskIdentity id;
    EXPECT_EQ(QueryIdentifyAndSmart(ata, id), 1);
    auto* n = new DriveNode;
    n->kind = NODE_FIXED_DISK;
    DiskDetail d;
    d.driveByte = driveByte;
    d.sectorCount = id.totalSectors;
    d.sizeText = FormatSectorSize(d.sectorCount);
    d.identity = std::move(id);
    n->detail = std::move(d);
    return n;
}

DriveNode* Volume(uint8_t kind, uint8_t diskByte, const std::string& root, const std::string& label,
                  const std::string& fs, const std::string& size, uint64_t freeBytes, uint64_t start) {
    auto* n = new DriveNode;
    n->kind = kind;
    VolumeDetail v;
    v.rootPath = root;
    v.label = label;
    v.typeText = "FIXED";
    v.fsName = fs;
    v.sizeText = size;
    v.freeBytes = freeBytes;
    v.diskByte = diskByte;
    v.startSector = start;
    v.sectorCount = 1000;
    n->detail = std::move(v);
    return n;
}

DriveNode* OtherDisk(uint8_t kind, uint8_t driveByte) {
    auto* n = new DriveNode;
    n->kind = kind;
    DiskDetail d;
    d.driveByte = driveByte;
    d.sizeText = "1.00 MB";
    n->detail = std::move(d);
    return n;
}

// Puts a hand-made list in place of the drive list for one test.
struct HandMadeDriveList {
    explicit HandMadeDriveList(std::vector<DriveNode*> nodes) : st(TheApp().State()) {
        saved = st.source.m_pDriveList;
        savedCurrent = st.source.m_pCurrentDrive;
        savedDisk = st.source.m_nSelectedDiskNo;
        st.source.m_pDriveList = nullptr;
        for (DriveNode* n : nodes) AppendDriveNode(st.source.m_pDriveList, n);
    }
    ~HandMadeDriveList() {
        FreeDriveList(st.source.m_pDriveList);
        st.source.m_pDriveList = saved;
        st.source.m_pCurrentDrive = savedCurrent;
        st.source.m_nSelectedDiskNo = savedDisk;
    }
    AppState& st;
    DriveNode* saved;
    DriveNode* savedCurrent;
    int savedDisk;
};

// Drive bytes no disk of this run's device map holds, so that the canned
// disks are never taken for an attached image.
uint8_t FirstFreeDriveByte() {
    int next = DRIVE_BYTE_FIRST_DISK;
    for (const DiskEntry& d : CurrentDeviceMap()->disks) next = std::max(next, d.driveByte + 1);
    return static_cast<uint8_t>(std::min(next, 0xF0));
}

// The number the attached sample image has in the device map now (-1: not
// attached): taken where it is used, as a device change renumbers disks.
int SampleDiskNumber() {
    for (const DiskEntry& d : CurrentDeviceMap()->disks)
        if (d.isImage && d.name == "sample-disk.img") return d.driveByte - 0x80;
    return -1;
}

// ---- the screen -----------------------------------------------------------------------

// A start screen on the Disk Tools tab with the Disk Status page open.
struct StatusScreen : test::StartPageScreen {
    StatusScreen() : StartPageScreen(&RegisterDiskToolScreens, true, "Disk Status", StartPage::Status) {}
    CDiskStatus* page() const { return PageAs<CDiskStatus>(); }
};

QStringList Headings(const CXColorListCtrl* list) {
    QStringList h;
    for (int c = 0; c < list->columnCount(); ++c) h << list->horizontalHeaderItem(c)->text();
    return h;
}

QString N(int n) { return QString::number(n); }

// ---- tests ------------------------------------------------------------------------------

TEST(DiskStatusPage, FitnessAndColumnTexts) {
    struct FitnessCase {
        uint32_t worst, threshold;
        int fitness;
    };
    const FitnessCase fitness[] = {
        {99, 6, 98},           // (99 - 6) x 100 / 94, integer
        {45, 0, 45},           // no threshold
        {100, 100, 100},       // threshold 100 or more: 100
        {100, 254, 100},       // ... even above the value
        {253, 30, 100},        // above 100 is capped
        {3, 10, 0},            // worst below the threshold: 0, never negative
        {0, 99, 0},            //
        {0xFFFFFFFF, 0, 100},  // 32-bit record values do not overflow
        {0xFFFFFFFF, 99, 100},
        {0, 0, 0},
    };
    for (const FitnessCase& c : fitness)
        EXPECT_EQ(ComputeFitness(c.worst, c.threshold), c.fitness) << c.worst << " / " << c.threshold;

    struct FreeCase {
        uint64_t bytes;
        QString text;
    };
    const FreeCase free[] = {
        {0, "0.00 KB"},
        {1000, "0.98 KB"},
        {(1u << 20) - 1, "1024.00 KB"},
        {1u << 20, "1.00 MB"},
        {5767168, "5.50 MB"},
        {(uint64_t{1} << 30), "1.00 GB"},
        {uint64_t{5} << 40, "5120.00 GB"},
    };
    for (const FreeCase& c : free) EXPECT_EQ(FreeSpaceText(c.bytes), c.text) << c.bytes;

    EXPECT_EQ(TemperatureText(35), QString::fromUtf8("35 °C (95 °F)"));
    EXPECT_EQ(TemperatureText(0), QString::fromUtf8("0 °C (32 °F)"));
    EXPECT_EQ(TemperatureText(37), QString::fromUtf8("37 °C (98 °F)"));  // 98.6 in integers

    EXPECT_EQ(SmartStatusText(SMART_STATUS_OK), "OK");
    EXPECT_EQ(SmartStatusText(SMART_STATUS_WARNING), "WARNING");
    EXPECT_EQ(SmartStatusText(SMART_STATUS_FAILED), "FAIL");
    EXPECT_EQ(SmartStatusText(SMART_STATUS_NONE), "");
    EXPECT_EQ(SmartStatusText(7), "");
}

TEST(DiskStatusPage, CannedIdentifyAndSmartPagesShowTheirRowsAndStatuses) {
    StatusScreen s;
    CDiskStatus* page = s.page();
    ASSERT_NE(page, nullptr) << "the Disk Status page is registered";
    ASSERT_TRUE(page->isVisible());

    const uint8_t b0 = FirstFreeDriveByte();
    const uint8_t bWarn = b0, bOk = static_cast<uint8_t>(b0 + 1), bFail = static_cast<uint8_t>(b0 + 2),
                  bOff = static_cast<uint8_t>(b0 + 3);
    const int nWarn = bWarn - 0x80, nOk = bOk - 0x80, nFail = bFail - 0x80, nOff = bOff - 0x80;
    // A Seagate disk with one attribute at its threshold (warning); slot 2
    // is empty and does not end the table.
    DriveNode* warn = CannedDisk(bWarn, IdentifyPage("ST1000DM003-1SB102", "Z9A1B2C3", "CC43", 1953525168, true),
                                 {{0, 1, 117, 99, 6, 0},
                                  {1, 5, 100, 100, 36, 0},
                                  {3, 194, 35, 45, 0, 35},
                                  {4, 197, 100, 100, 100, 0},
                                  {5, 187, 100, 98, 0, 0}});
    // A Western Digital disk, every attribute above its threshold.
    DriveNode* ok = CannedDisk(bOk, IdentifyPage("WD10EZEX-08M2NA0", "WD-WCC3F1234567", "01.01A01", 1953525168, true),
                               {{0, 9, 95, 95, 0, 0}, {1, 12, 100, 100, 20, 0}});
    // A Hitachi disk with failing attributes (one below its threshold, one
    // under a threshold of 254).
    DriveNode* fail = CannedDisk(
        bFail, IdentifyPage("HTS541010A9E680", "J810001", "JA0OA560", 1953525168, true),
        {{0, 5, 5, 3, 10, 0}, {1, 7, 100, 253, 30, 0}, {2, 10, 100, 100, 254, 0}, {3, 194, 40, 52, 0, 40}});
    // A Samsung disk with SMART switched off: no attributes are read.
    DriveNode* off = CannedDisk(bOff, IdentifyPage("HD103SJ", "S246J9AB", "1AJ10001", 1953525168, false),
                                {{0, 1, 100, 100, 51, 0}});
    ASSERT_TRUE(off->Disk()->identity->attributes.empty());

    DriveNode* ntfs = Volume(NODE_VOLUME, bWarn, "/dev/sdx1", "System", "NTFS", "100.00 GB", 2684354560, 2048);
    DriveNode* raw = Volume(NODE_RAW_VOLUME, bWarn, "/dev/sdx2", "Local Disk", "RAW", "831.51 GB", 0, 209717248);
    DriveNode* lost = Volume(NODE_LOST_QUICK, bWarn, "Disk_Sec_63", "Lost", "FAT32", "2.00 GB", 5767168, 63);
    DriveNode* other = Volume(NODE_VOLUME, bOk, "/dev/sdy1", "Data", "exFAT", "931.51 GB", 1000, 2048);
    // Volumes of other numberings that carry the same drive byte.
    DriveNode* raidVol = Volume(NODE_RAID_VOLUME, bWarn, "RAID Volume", "R", "NTFS", "1.00 GB", 0, 0);
    DriveNode* remoteVol = Volume(NODE_REMOTE_VOLUME, bWarn, "Remote Volume", "R", "NTFS", "1.00 GB", 0, 0);
    HandMadeDriveList list({raidVol, warn, OtherDisk(NODE_REMOVABLE_DISK, static_cast<uint8_t>(b0 + 4)), ok, ntfs, fail,
                            raw, OtherDisk(NODE_DISK_IMAGE, static_cast<uint8_t>(b0 + 5)), off, lost, other,
                            remoteVol});
    AppState& st = list.st;
    st.source.m_nSelectedDiskNo = -1;  // no disk chosen yet
    page->RefreshDriveLists();
    QApplication::processEvents();

    EXPECT_EQ(page->findChild<QLabel*>("1052")->text(), "Hard Disk Status");
    EXPECT_EQ(page->findChild<QLabel*>("1054")->text(), "Volume Information");
    EXPECT_EQ(Headings(page->DiskList()), QStringList({"No.", "Disk Make", "Model No", "Serial No", "Size", "Status"}));
    EXPECT_EQ(Headings(page->SmartList()),
              QStringList({"ID", "Attribute Name", "Status", "Attribute", "Worst", "Threshold", "Fitness"}));
    EXPECT_EQ(Headings(page->VolumeList()),
              QStringList({"Volume", "File System", "Size", "Free Space", "Starting Sector"}));

    // Fixed disks only, in list order, with their SMART statuses.
    const std::vector<QStringList> disks = {
        {N(nWarn), "Seagate", "ST1000DM003-1SB102", "Z9A1B2C3", "931.51 GB", "WARNING"},
        {N(nOk), "Western Digital", "WD10EZEX-08M2NA0", "WD-WCC3F1234567", "931.51 GB", "OK"},
        {N(nFail), "Hitachi", "HTS541010A9E680", "J810001", "931.51 GB", "FAIL"},
        {N(nOff), "Samsung", "HD103SJ", "S246J9AB", "931.51 GB", "not available"},
    };
    EXPECT_EQ(Rows(page->DiskList()), disks);

    // The first disk is selected and shown.
    EXPECT_EQ(st.source.m_nSelectedDiskNo, nWarn);
    EXPECT_TRUE(page->DiskList()->item(0, 0)->isSelected());
    EXPECT_EQ(page->SmartHeading()->text(), "SMART Feature Enabled, Status: Warning");
    EXPECT_EQ(page->DetailsLine()->text(), QString::fromUtf8("Firmware: CC43    Temperature: 35 °C (95 °F)"));
    const std::vector<QStringList> warnAttributes = {
        {"1", "Raw Read Error Rate", "OK", "117", "99", "6", "98%"},
        {"5", "Reallocated Sector Count", "OK", "100", "100", "36", "100%"},
        {"C2", "Temperature", "OK", "35", "45", "0", "45%"},
        {"C5", "Current Pending Sector Count", "WARNING", "100", "100", "100", "100%"},
        {"BB", "(Unknown Attribute)", "OK", "100", "98", "0", "98%"},
    };
    EXPECT_EQ(Rows(page->SmartList()), warnAttributes);
    const std::vector<QStringList> warnVolumes = {
        {"/dev/sdx1 (System)", "NTFS", "100.00 GB", "2.50 GB", "2048"},
        {"/dev/sdx2 (Local Disk)", "RAW", "831.51 GB", "0.00 KB", "209717248"},
        {"Disk_Sec_63 (Lost)", "FAT32", "2.00 GB", "5.50 MB", "63"},
    };
    EXPECT_EQ(Rows(page->VolumeList()), warnVolumes);
    EXPECT_EQ(s.panel(), nullptr) << "filling the list opens no panel";
    SaveGrab(&s.frame, "diskstatus-canned");

    // A click on a disk selects it, shows it and opens the panel with Scan Disk.
    struct Case {
        int row, number;
        QString heading, details;
        std::vector<QStringList> attributes, volumes;
    };
    const std::vector<Case> cases = {
        {2,
         nFail,
         "SMART Feature Enabled, Status: Failed",
         QString::fromUtf8("Firmware: JA0OA560    Temperature: 40 °C (104 °F)"),
         {{"5", "Reallocated Sector Count", "FAIL", "5", "3", "10", "0%"},
          {"7", "Seek Error Rate", "OK", "100", "253", "30", "100%"},
          {"A", "Spin Retry Count", "FAIL", "100", "100", "254", "100%"},
          {"C2", "Temperature", "OK", "40", "52", "0", "52%"}},
         {}},
        {1,
         nOk,
         "SMART Feature Enabled, Status: OK",
         "Firmware: 01.01A01    Temperature: not available",
         {{"9", "Power On Hours Count", "OK", "95", "95", "0", "95%"},
          {"C", "Power Cycle Count", "OK", "100", "100", "20", "100%"}},
         {{"/dev/sdy1 (Data)", "exFAT", "931.51 GB", "0.98 KB", "2048"}}},
        {3, nOff, "SMART Feature Disabled", "Firmware: 1AJ10001    Temperature: not available", {}, {}},
        {0, nWarn, "SMART Feature Enabled, Status: Warning", page->DetailsLine()->text(), warnAttributes, warnVolumes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        s.content()->CloseOptionPanel();
        QApplication::processEvents();
        ClickRow(page->DiskList(), c.row);
        EXPECT_EQ(st.source.m_nSelectedDiskNo, c.number);
        EXPECT_EQ(page->SmartHeading()->text(), c.heading);
        EXPECT_EQ(page->DetailsLine()->text(), c.details);
        EXPECT_EQ(Rows(page->SmartList()), c.attributes);
        EXPECT_EQ(Rows(page->VolumeList()), c.volumes);
        CSliderOptionDlg* panel = s.panel();
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->m_nFeature, FEATURE_DISK_STATUS);
        EXPECT_EQ(panel->m_nSelection, SELECT_DISK);
        EXPECT_EQ(panel->m_nTab, TAB_TOOLS);
        EXPECT_FALSE(panel->Control(IDC_PANEL_SCAN_DISK)->isHidden());
        // The disk by its number and its name (the model column of its row).
        EXPECT_TRUE(static_cast<QLabel*>(panel->Control(IDC_PANEL_MEDIA))
                        ->text()
                        .endsWith("Disk No " + N(c.number) + "  " + disks[static_cast<size_t>(c.row)][2]))
            << static_cast<QLabel*>(panel->Control(IDC_PANEL_MEDIA))->text().toStdString();
        if (c.number == nFail) SaveGrab(&s.frame, "diskstatus-failing-disk");
    }

    // A click on the attribute or the volume list, on a row or below the
    // last one, opens the panel too; the disk stays. (The page made as tall
    // as its own template, so that both lists have room below their rows.)
    const int pageHeight = page->height();
    page->resize(page->width(), 470);
    QApplication::processEvents();
    for (int click = 0; click < 4; ++click) {
        CXColorListCtrl* details = click % 2 == 0 ? page->SmartList() : page->VolumeList();
        s.content()->CloseOptionPanel();
        QApplication::processEvents();
        if (click < 2) {
            ClickRow(details, 0);
        } else {
            const QPoint below(10, details->viewport()->height() - 3);
            ASSERT_FALSE(details->indexAt(below).isValid());
            QTest::mouseClick(details->viewport(), Qt::LeftButton, Qt::NoModifier, below);
            QApplication::processEvents();
        }
        ASSERT_NE(s.panel(), nullptr);
        EXPECT_EQ(s.panel()->m_nFeature, FEATURE_DISK_STATUS);
        EXPECT_EQ(s.panel()->m_nSelection, SELECT_VOLUME);
        EXPECT_EQ(st.source.m_nSelectedDiskNo, nWarn);
    }
    page->resize(page->width(), pageHeight);

    // A refill after a device change keeps the chosen disk while it is
    // listed; a fresh fill shows the first disk again.
    ClickRow(page->DiskList(), 2);
    page->RefreshDriveLists();
    EXPECT_EQ(st.source.m_nSelectedDiskNo, nFail);
    page->FillDiskList();
    EXPECT_EQ(st.source.m_nSelectedDiskNo, nWarn);
    EXPECT_EQ(Rows(page->SmartList()), warnAttributes);
}

// The keyboard chooses a disk as a click does: the highlight moved by Down,
// Up, Page Down or Page Up takes the SMART details, the volumes and the option panel
// with it. A key on the attribute or the volume list opens the panel as a
// click there does.
TEST(DiskStatusPage, TheKeyboardChoosesADiskAsAClickDoes) {
    StatusScreen s;
    CDiskStatus* page = s.page();
    ASSERT_NE(page, nullptr);
    const uint8_t b0 = FirstFreeDriveByte(), b1 = static_cast<uint8_t>(b0 + 1), b2 = static_cast<uint8_t>(b0 + 2);
    HandMadeDriveList list(
        {CannedDisk(b0, IdentifyPage("ST1000DM003-1SB102", "Z9A1B2C3", "CC43", 1953525168, true),
                    {{0, 1, 117, 99, 6, 0}}),
         CannedDisk(b1, IdentifyPage("WD10EZEX-08M2NA0", "WD-WCC3F1234567", "01.01A01", 1953525168, true),
                    {{0, 9, 95, 95, 0, 0}, {1, 12, 100, 100, 20, 0}}),
         CannedDisk(b2, IdentifyPage("HD103SJ", "S246J9AB", "1AJ10001", 1953525168, false), {}),
         Volume(NODE_VOLUME, b0, "/dev/sdx1", "System", "NTFS", "100.00 GB", 2684354560, 2048),
         Volume(NODE_VOLUME, b1, "/dev/sdy1", "Data", "exFAT", "931.51 GB", 1000, 2048)});
    page->RefreshDriveLists();
    CXColorListCtrl* disks = page->DiskList();
    ClickRow(disks, 0);
    disks->setFocus();
    struct Case {
        Qt::Key key;
        int number;
        QString heading;
        int attributes;
        QStringList volumes;  // first column
    };
    const Case cases[] = {
        {Qt::Key_Down, b1 - 0x80, "SMART Feature Enabled, Status: OK", 2, {"/dev/sdy1 (Data)"}},
        {Qt::Key_Down, b2 - 0x80, "SMART Feature Disabled", 0, {}},
        {Qt::Key_Up, b1 - 0x80, "SMART Feature Enabled, Status: OK", 2, {"/dev/sdy1 (Data)"}},
        {Qt::Key_PageUp, b0 - 0x80, "SMART Feature Enabled, Status: OK", 1, {"/dev/sdx1 (System)"}},
        {Qt::Key_PageDown, b2 - 0x80, "SMART Feature Disabled", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        s.content()->CloseOptionPanel();
        QApplication::processEvents();
        QTest::keyClick(disks, c.key);
        QApplication::processEvents();
        EXPECT_EQ(list.st.source.m_nSelectedDiskNo, c.number);
        EXPECT_EQ(page->SmartHeading()->text(), c.heading);
        EXPECT_EQ(page->SmartList()->GetItemCount(), c.attributes);
        QStringList volumes;
        for (const QStringList& r : Rows(page->VolumeList())) volumes << r[0];
        EXPECT_EQ(volumes, c.volumes);
        ASSERT_NE(s.panel(), nullptr) << "the panel opens on the disk the keyboard moved to";
        EXPECT_EQ(s.panel()->m_nSelection, SELECT_DISK);
        EXPECT_TRUE(
            static_cast<QLabel*>(s.panel()->Control(IDC_PANEL_MEDIA))->text().contains("Disk No " + N(c.number)));
    }
    // A key that moves nothing (Down on the last row) leaves the panel closed.
    s.content()->CloseOptionPanel();
    QApplication::processEvents();
    QTest::keyClick(disks, Qt::Key_Down);
    QApplication::processEvents();
    EXPECT_EQ(s.panel(), nullptr);

    // The details lists: a key that moves their highlight opens the panel
    // for the details, the disk staying.
    ClickRow(disks, 1);
    for (CXColorListCtrl* details : {page->SmartList(), page->VolumeList()}) {
        s.content()->CloseOptionPanel();
        QApplication::processEvents();
        details->setFocus();
        QTest::keyClick(details, Qt::Key_Down);
        QApplication::processEvents();
        ASSERT_NE(s.panel(), nullptr);
        EXPECT_EQ(s.panel()->m_nSelection, SELECT_VOLUME);
        EXPECT_EQ(list.st.source.m_nSelectedDiskNo, b1 - 0x80);
    }
    SaveGrab(&s.frame, "diskstatus-keyboard");
}

// A drive that cannot report SMART says so in the heading, rather than
// "Disabled": one that did not answer ATA IDENTIFY (its identity is what the
// kernel knows, as for virtio, NVMe or a USB bridge) and one without the
// SMART feature set.
TEST(DiskStatusPage, DrivesWithoutSmartSayItIsNotAvailable) {
    StatusScreen s;
    CDiskStatus* page = s.page();
    ASSERT_NE(page, nullptr);
    const uint8_t b0 = FirstFreeDriveByte(), b1 = static_cast<uint8_t>(b0 + 1);
    auto* kernelOnly = new DriveNode;
    kernelOnly->kind = NODE_FIXED_DISK;
    DiskDetail d;
    d.driveByte = b0;
    d.sectorCount = 2097152;
    d.sizeText = FormatSectorSize(d.sectorCount);
    DiskIdentity id;
    id.model = "QEMU HARDDISK";
    id.serial = "QM00001";
    id.firmware = "2.5+";
    d.identity = id;
    kernelOnly->detail = std::move(d);
    Page noFeature = IdentifyPage("ST3500418AS", "9VM1ABCD", "CC38", 976773168, false);
    PutWord(noFeature, 82, 0x0000);
    HandMadeDriveList list({kernelOnly, CannedDisk(b1, noFeature, {})});
    page->RefreshDriveLists();
    struct Case {
        int row;
        QString details;
    };
    const Case cases[] = {
        {0, "Firmware: 2.5+    Temperature: not available"},
        {1, "Firmware: CC38    Temperature: not available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        ClickRow(page->DiskList(), c.row);
        EXPECT_EQ(page->DiskList()->GetItemText(c.row, 5), "not available");
        EXPECT_EQ(page->SmartHeading()->text(), "SMART Feature not available");
        EXPECT_EQ(page->DetailsLine()->text(), c.details);
        EXPECT_EQ(page->SmartList()->GetItemCount(), 0);
    }
    SaveGrab(&s.frame, "diskstatus-no-smart");
}

// An NTFS label of 49 characters gives way in the volume list (cut in the
// middle; the row keeps it whole): File System and Size stay in view.
TEST(DiskStatusPage, ALongLabelLeavesFileSystemAndSizeInView) {
    StatusScreen s;
    CDiskStatus* page = s.page();
    ASSERT_NE(page, nullptr);
    const uint8_t b = FirstFreeDriveByte();
    const std::string label = "ACCOUNTS-AND-INVOICES-OF-THE-YEARS-2019-TO-2024-X";
    ASSERT_EQ(label.size(), 49u);
    HandMadeDriveList list(
        {CannedDisk(b, IdentifyPage("ST1000DM003-1SB102", "Z9A1B2C3", "CC43", 1953525168, true), {{0, 9, 95, 95, 0, 0}}),
         Volume(NODE_VOLUME, b, "/dev/sdx1", label, "NTFS", "100.00 GB", 1u << 20, 2048)});
    list.st.source.m_nSelectedDiskNo = b - 0x80;
    page->RefreshDriveLists();
    QApplication::processEvents();
    CXColorListCtrl* volumes = page->VolumeList();
    ASSERT_EQ(volumes->GetItemCount(), 1);
    EXPECT_EQ(RowCells(volumes, 0), QStringList({QString::fromStdString("/dev/sdx1 (" + label + ")"), "NTFS",
                                                 "100.00 GB", "1.00 MB", "2048"}));
    QHeaderView* header = volumes->horizontalHeader();
    for (int column : {1, 2})
        EXPECT_LE(header->sectionPosition(column) + header->sectionSize(column), volumes->viewport()->width())
            << "column " << column << " is out of view";
    EXPECT_LT(header->sectionSize(0),
              volumes->fontMetrics().horizontalAdvance(QString::fromStdString("/dev/sdx1 (" + label + ")")))
        << "the volume's text is cut";
    SaveGrab(&s.frame, "diskstatus-long-label");
}

TEST(DiskStatusPage, NoFixedDiskEmptiesTheListsAndKeepsTheSelectedDisk) {
    StatusScreen s;
    CDiskStatus* page = s.page();
    ASSERT_NE(page, nullptr);
    const uint8_t b = FirstFreeDriveByte();
    HandMadeDriveList list({OtherDisk(NODE_REMOVABLE_DISK, b),
                            Volume(NODE_VOLUME, b, "/dev/sdz1", "Stick", "FAT32", "1.00 GB", 1u << 20, 32)});
    list.st.source.m_nSelectedDiskNo = b - 0x80;
    page->RefreshDriveLists();
    EXPECT_EQ(page->DiskList()->GetItemCount(), 0);
    EXPECT_EQ(page->SmartList()->GetItemCount(), 0);
    EXPECT_EQ(page->VolumeList()->GetItemCount(), 0) << "the details of a disk that has gone are not shown";
    EXPECT_EQ(page->SmartHeading()->text(), "SMART Information");
    EXPECT_EQ(list.st.source.m_nSelectedDiskNo, b - 0x80);
    EXPECT_EQ(s.panel(), nullptr);
}

TEST(DiskStatusPage, AnAttachedImageShowsNotAvailable) {
    if (!test::SampleAttached()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img");
    StatusScreen s;
    CDiskStatus* page = s.page();
    ASSERT_NE(page, nullptr);
    page->RefreshDriveLists();
    // After the screen came up: a device change seen meanwhile renumbered the disks.
    const int sampleNumber = SampleDiskNumber();
    ASSERT_GE(sampleNumber, 0) << "the sample image is attached as a disk";
    // The drive list as the program built it: find the image's row.
    int row = -1;
    for (int r = 0; r < page->DiskList()->GetItemCount(); ++r)
        if (page->DiskList()->GetItemText(r, 0) == N(sampleNumber)) row = r;
    ASSERT_GE(row, 0);
    EXPECT_EQ(page->DiskList()->GetItemText(row, 5), "not available");
    ClickRow(page->DiskList(), row);
    EXPECT_EQ(TheApp().State().source.m_nSelectedDiskNo, sampleNumber);
    EXPECT_EQ(page->SmartHeading()->text(), "SMART Feature not available");
    EXPECT_TRUE(page->DetailsLine()->text().endsWith("Temperature: not available"));
    EXPECT_EQ(page->SmartList()->GetItemCount(), 0);
    QStringList fs, free;
    for (const QStringList& r : Rows(page->VolumeList())) {
        fs << r[1];
        free << r[3];
    }
    EXPECT_EQ(fs, QStringList({"FAT32", "NTFS", "exFAT"})) << "the image's own volumes";
    // Volumes that are not mounted have no free space the system could tell.
    EXPECT_EQ(free, QStringList({"not available", "not available", "not available"}));
    ASSERT_NE(s.panel(), nullptr);
    EXPECT_FALSE(s.panel()->Control(IDC_PANEL_SCAN_DISK)->isHidden());
    SaveGrab(&s.frame, "diskstatus-image");
}

// Scan Disk on the panel of a chosen disk runs the surface scan screen on that
// disk; the start screen comes back afterwards.
TEST(DiskStatusPage, ScanDiskRunsTheSurfaceScanOnTheChosenDisk) {
    if (!test::SampleAttached()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img");
    ASSERT_GE(SampleDiskNumber(), 0);
    RegisterDiskToolScreens();
    AppState& st = TheApp().State();
    const int savedDisk = st.source.m_nSelectedDiskNo;
    int scans = 0;
    std::string scannedDisk;  // the scanned disk by name, as the device map names it when it runs
    SetTaskScreenHook(TaskScreen::DiskScan, [&](CZOKRAApp& app, QWidget*, const TaskArgs&) {
        ++scans;
        const DiskEntry* d =
            CurrentDeviceMap()->FindDisk(static_cast<uint8_t>(0x80 + app.State().source.m_nSelectedDiskNo));
        scannedDisk = d ? d->name : "";
        return IDOK;
    });
    CScreenNavigator& nav = CScreenNavigator::Instance();
    nav.Reset();
    int starts = 0;
    bool pressed = false;
    nav.m_fnRunStartScreen = [&](CZOKRAApp& app) {
        ++starts;
        CTransLayerDlg frame(app);
        QTimer::singleShot(0, [&] {
            CZOKRADlg* c = frame.ContentDialog();
            if (starts > 1) {
                frame.done(IDCANCEL);
                return;
            }
            c->OnTabTools();
            CSliderButton* bar = c->BarTools();
            const int index = bar->FindPage("Disk Status");
            if (index >= 0 && !bar->Pages()[static_cast<size_t>(index)].bOpen) bar->OnHeaderClicked(index);
            QApplication::processEvents();
            auto* page = qobject_cast<CDiskStatus*>(c->Page(StartPage::Status));
            // The start screen may have refreshed the drive list as it came up.
            const int sampleNumber = SampleDiskNumber();
            int row = -1;
            for (int r = 0; page && r < page->DiskList()->GetItemCount(); ++r)
                if (page->DiskList()->GetItemText(r, 0) == N(sampleNumber)) row = r;
            if (row >= 0) ClickRow(page->DiskList(), row);
            if (c->OptionPanel()) {
                pressed = true;
                c->OptionPanel()->Button(IDC_PANEL_SCAN_DISK)->click();
            } else {
                frame.done(IDCANCEL);
            }
        });
        frame.DoModal();
    };
    nav.Run(TheApp());
    nav.m_fnRunStartScreen = nullptr;
    SetTaskScreenHook(TaskScreen::DiskScan, nullptr);
    st.source.m_nSelectedDiskNo = savedDisk;
    EXPECT_TRUE(pressed) << "the panel opened on the chosen disk";
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(scannedDisk, "sample-disk.img");
    EXPECT_EQ(starts, 2) << "the start screen comes back after the scan";
    EXPECT_EQ(st.start.m_nMainTab, TAB_TOOLS);
}

// The pointer on the half-shown bottom row of the disk list, then a click
// there: the row under the pointer is the disk chosen, and the list does not
// move under the pointer meanwhile.
TEST(DiskStatusPage, AClickOnTheHalfShownBottomRowChoosesThatRow) {
    StatusScreen s;
    CDiskStatus* page = s.page();
    ASSERT_NE(page, nullptr);
    const int first = FirstFreeDriveByte() - 0x80;
    std::vector<DriveNode*> nodes;
    for (int i = 0; i < 8; ++i) nodes.push_back(test::TestDiskNode(first + i, "DISK-" + std::to_string(i), 2048));
    HandMadeDriveList list(nodes);
    page->RefreshDriveLists();
    QApplication::processEvents();
    CXColorListCtrl* disks = page->DiskList();
    // The row that the list's bottom edge cuts (the page a few pixels
    // shorter when the edge falls between two rows).
    int half = -1, shownHeight = 0;
    QRect cell;
    for (int shrink = 0; shrink < 12 && half < 0; ++shrink) {
        if (shrink > 0) page->resize(page->width(), page->height() - 3);
        QApplication::processEvents();
        shownHeight = disks->viewport()->height();
        for (int r = 0; r < disks->GetItemCount() && half < 0; ++r) {
            cell = disks->visualItemRect(disks->item(r, 0));
            if (cell.top() + 4 < shownHeight && cell.bottom() >= shownHeight + 4) half = r;
        }
    }
    ASSERT_GE(half, 1) << "a row is cut by the list's bottom edge";
    const QPoint pointer(cell.center().x(), (cell.top() + shownHeight) / 2);
    QTest::mouseMove(disks->viewport(), pointer);
    QApplication::processEvents();
    QTest::mouseClick(disks->viewport(), Qt::LeftButton, Qt::NoModifier, pointer);
    QApplication::processEvents();
    SaveGrab(&s.frame, "diskstatus-half-shown-row-clicked");
    EXPECT_EQ(list.st.source.m_nSelectedDiskNo, first + half);
    EXPECT_NE(s.panel(), nullptr);
}

// Images attached as disks, one of them chosen with its panel open; another
// disk arrives ahead of them, so that the chosen one gets another number
// (the screen refreshes as after a device change): the chosen disk, found
// by its image, its volumes and the open panel stay.
TEST(DiskStatusPage, ADeviceChangeKeepsTheChosenDiskItsVolumesAndThePanel) {
    REQUIRE_TOOL("mkfs.fat");
    test::TempDir dir;
    std::vector<std::string> images;
    for (const char* name : {"keep-a.img", "keep-b.img", "keep-c.img", "keep-d.img"}) {
        const std::string path = (dir.path() / name).string();
        ASSERT_EQ(test::RunTool("mkfs.fat", "-C -n KEEP " + path + " 4096").status, 0);
        images.push_back(path);
    }
    const std::string before = std::getenv(kAttachImagesEnv) ? std::getenv(kAttachImagesEnv) : "";
    // The first `count` images, the fourth ahead of the others.
    auto attach = [&](size_t count) {
        std::string env = before;
        for (size_t i : {3, 0, 1, 2})
            if (i < count) env += (env.empty() ? "" : ":") + images[i];
        ::setenv(kAttachImagesEnv, env.c_str(), 1);
    };
    auto diskNo = [](const std::string& path) {
        const DiskEntry* d = CurrentDeviceMap()->FindDiskByPath(path);
        return d ? d->driveByte - 0x80 : -1;
    };
    AppState& st = TheApp().State();
    const int savedDisk = st.source.m_nSelectedDiskNo;
    {
        StatusScreen s;
        CDiskStatus* page = s.page();
        ASSERT_NE(page, nullptr);
        attach(3);
        s.content()->RefreshAfterDeviceChange();
        QApplication::processEvents();
        const int chosen = diskNo(images[1]);
        ASSERT_GE(chosen, 0);
        int row = -1;
        for (int r = 0; r < page->DiskList()->GetItemCount(); ++r)
            if (page->DiskList()->GetItemText(r, 0) == N(chosen)) row = r;
        ASSERT_GT(row, 0) << "the chosen disk is not the first row";
        ClickRow(page->DiskList(), row);
        const QPointer<CSliderOptionDlg> panel = s.panel();
        ASSERT_FALSE(panel.isNull());
        const std::vector<QStringList> volumes = Rows(page->VolumeList());
        ASSERT_EQ(volumes.size(), 1u);

        attach(4);
        s.content()->RefreshAfterDeviceChange();
        QApplication::processEvents();
        SaveGrab(&s.frame, "diskstatus-after-device-change");
        // The number the chosen image has now: one more for the disk ahead
        // of it, give or take the disks the machine attached or detached.
        const int chosenNow = diskNo(images[1]);
        EXPECT_EQ(st.source.m_nSelectedDiskNo, chosenNow);
        EXPECT_EQ(s.panel(), panel.data()) << "the open panel stays";
        EXPECT_TRUE(s.content()->PanelOpen());
        EXPECT_EQ(Rows(page->VolumeList()), volumes);
        const QModelIndexList selected = page->DiskList()->selectionModel()->selectedRows();
        ASSERT_EQ(selected.size(), 1);
        EXPECT_EQ(page->DiskList()->GetItemText(selected[0].row(), 0), N(chosenNow));

        ::setenv(kAttachImagesEnv, before.c_str(), 1);
        MessageRecorder boxes(IDOK);
        s.content()->RefreshAfterDeviceChange();
        EXPECT_FALSE(s.content()->PanelOpen()) << "the chosen disk is gone: its panel goes";
        ASSERT_EQ(boxes.texts.size(), 1) << "with a word";
        EXPECT_TRUE(boxes.texts[0].contains("no longer attached")) << boxes.texts[0].toStdString();
    }
    st.source.m_nSelectedDiskNo = savedDisk;
}

}  // namespace
}  // namespace morvane
