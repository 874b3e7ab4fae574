// The Resume Recovery page driven as a user would: the history of saved
// items (a deleted file drops out, newest first), choosing an item, typing
// a path, opening a disk image, and the history written back on close.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <vector>

#include "RowKeysCheck.h"
#include "ScreensTestEnv.h"
#include "ChangingDevices.h"
#include "StartPageKit.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/LostVolumeList.h"
#include "app/HistoryRecords.h"
#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "engines/RegisterEngines.h"
#include "gui/console/ConsoleHooks.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/start/ResumeRecovery.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TransLayerDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/HTMLListCtrl.h"
#include "gui/ui/XBitmapButton.h"
#include "gui/ui/XColorListCtrl.h"
#include "platform/ByteReader.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/SavedRecords.h"
#include "scaninfo/ScanInfo.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::MessageRecorder;
using test::SaveGrab;
using test::TheApp;

// A saved file: `body` bytes of data, then the 1024-byte trailer that ends
// every saved file (its record, the rest zero).
void WriteSavedFile(const fs::path& path, uint8_t kind, const std::string& date, std::vector<uint8_t> body) {
    InfoRecordBytes record{};
    ASSERT_TRUE(MakeInfoRecord(date, path.string(), kind, INFO_STATUS_COMPLETED, record));
    std::vector<uint8_t> trailer(kSavedBlockSize, 0);
    std::copy(record.begin(), record.end(), trailer.begin());
    body.insert(body.end(), trailer.begin(), trailer.end());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

// Saved-item history recorded as the savers record it.
void Record(const fs::path& path, uint8_t kind, const std::string& date) {
    InfoRecordBytes record{};
    ASSERT_TRUE(MakeInfoRecord(date, path.string(), kind, INFO_STATUS_COMPLETED, record));
    ASSERT_TRUE(AppendInfoRecord(TheApp().State(), record));
}

fs::path HistoryFile() { return fs::path(TheApp().State().config.m_strInstallPath) / "hInfo"; }

void StartHistory() {
    AppState& s = TheApp().State();
    fs::create_directories(s.config.m_strInstallPath);
    fs::remove(HistoryFile());
    s.scaninfo.m_infoRecords.clear();
}

// A disk of 4096 sectors whose MBR lists two FAT partitions.
std::vector<uint8_t> TwoPartitionDisk() {
    std::vector<uint8_t> disk(4096 * 512, 0);
    auto entry = [&](int i, uint8_t type, uint32_t first, uint32_t count) {
        uint8_t* e = disk.data() + 446 + 16 * i;
        e[4] = type;
        bytes::PutLe32(std::span<uint8_t>(e, 16), 8, first);
        bytes::PutLe32(std::span<uint8_t>(e, 16), 12, count);
    };
    entry(0, 0x0C, 2048, 1024);
    entry(1, 0x06, 3072, 1000);
    disk[510] = 0x55;
    disk[511] = 0xAA;
    return disk;
}

// A shown start screen on its Resume tab.
struct ResumeScreen {
    ResumeScreen() : frame(TheApp()) {
        TheApp().State().start.m_nMainTab = TAB_RECOVERY;
        frame.Create();
        frame.show();
        // Another test's loop device must not rebuild the list under the
        // test: the refreshes are the test's own.
        test::HoldDeviceWatcher(content());
        content()->OnTabResume();
        QApplication::processEvents();
    }
    ~ResumeScreen() {
        if (CZOKRADlg* c = content()) c->CloseOptionPanel();
        QApplication::processEvents();
    }
    CZOKRADlg* content() const { return frame.ContentDialog(); }
    CResumeRecovery* page() const { return qobject_cast<CResumeRecovery*>(content()->Page(StartPage::Resume)); }
    CSliderOptionDlg* panel() const { return content()->OptionPanel(); }
    CTransLayerDlg frame;
};

void ClickSavedItem(CHTMLListCtrl* list, int index) {
    list->grab();  // lays the rows out
    HTMLLIST_ITEM* item = list->GetItem(index);
    ASSERT_NE(item, nullptr);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, item->m_rcItem.center());
    QApplication::processEvents();
}

TEST(ResumeRecovery, ListsLiveSavedItemsNewestFirstAndChoosesTheOldest) {
    test::TempDir dir;
    StartHistory();
    const fs::path oldest = dir.path() / "oldest scan.img";
    const fs::path middle = dir.path() / "middle-list.img";
    const fs::path newest = dir.path() / "newest-disk.img";
    WriteSavedFile(oldest, INFO_KIND_SCAN_INFO, "01-Mar-2026", std::vector<uint8_t>(1024, 0));
    WriteSavedFile(middle, INFO_KIND_PARTITION_SCAN, "02-Mar-2026", std::vector<uint8_t>(1024, 0));
    WriteSavedFile(newest, INFO_KIND_DISK_IMAGE, "03-Mar-2026", TwoPartitionDisk());
    Record(oldest, INFO_KIND_SCAN_INFO, "01-Mar-2026");
    Record(middle, INFO_KIND_PARTITION_SCAN, "02-Mar-2026");
    Record(newest, INFO_KIND_DISK_IMAGE, "03-Mar-2026");
    fs::remove(middle);

    AppState& s = TheApp().State();
    s.scan.m_nScanMode = SCAN_IDLE;
    {
        ResumeScreen screen;
        CResumeRecovery* page = screen.page();
        ASSERT_NE(page, nullptr);
        ASSERT_EQ(page->SavedList()->GetItemCount(), 2);
        ASSERT_EQ(page->Items().size(), 2u);
        EXPECT_EQ(page->Items()[0].path, newest.string());
        EXPECT_EQ(page->Items()[1].path, oldest.string());
        const QString first = page->SavedList()->GetItem(0)->m_strText;
        EXPECT_TRUE(first.contains("newest-disk.img")) << first.toStdString();
        EXPECT_TRUE(first.contains("03-Mar-2026"));
        EXPECT_TRUE(first.contains(QString::fromStdString(dir.path().string())));
        EXPECT_TRUE(first.contains("Size:" + QString::fromStdString(page->Items()[0].sizeText)));
        EXPECT_EQ(page->Caption()->text(), "Select Scan Information / Drive Image to Continue");
        EXPECT_TRUE(page->isVisible());
        SaveGrab(&screen.frame, "resume-history");

        ClickSavedItem(page->SavedList(), 1);
        EXPECT_EQ(page->PathEdit()->text().toStdString(), oldest.string());
        // A scan-information file: the saved-scan options, ready for the load.
        EXPECT_EQ(page->m_nOpenedKind, INFO_KIND_SCAN_INFO);
        EXPECT_EQ(s.scan.m_nScanMode, SCAN_SAVED_INFO);
        EXPECT_EQ(s.scaninfo.m_strScanInfoPath, oldest.string());
        EXPECT_FALSE(page->VolumeList()->isVisible());
        ASSERT_NE(screen.panel(), nullptr);
        EXPECT_EQ(screen.panel()->m_nFeature, FEATURE_RESUME);
        EXPECT_EQ(screen.panel()->m_nSelection, SELECT_SAVED_SCAN);
        EXPECT_TRUE(screen.panel()->Control(IDC_PANEL_SCAN_NOW)->isVisibleTo(screen.panel()));
        SaveGrab(&screen.frame, "resume-saved-scan");
    }
    // Closing the page wrote the history back without the deleted file.
    EXPECT_EQ(fs::file_size(HistoryFile()), 2 * kInfoRecordSize);
    EXPECT_TRUE(s.scaninfo.m_infoRecords.empty());
    ResumeScreen again;
    ASSERT_EQ(again.page()->Items().size(), 2u);
    EXPECT_EQ(again.page()->Items()[1].path, oldest.string());
}

// A saved scan and its companion list of lost volumes ("X Drives.img",
// recorded in the history as the scan saves it): only the scan is listed.
// A list of lost volumes saved on its own is.
TEST(ResumeRecovery, ASavedScansCompanionListIsNotListedAsAnItemOfItsOwn) {
    test::TempDir dir;
    StartHistory();
    const fs::path scan = dir.path() / "scan.img";
    const fs::path companion = dir.path() / "scan Drives.img";
    const fs::path alone = dir.path() / "other Drives.img";
    WriteSavedFile(scan, INFO_KIND_SCAN_INFO, "01-Mar-2026", std::vector<uint8_t>(1024, 0));
    WriteSavedFile(companion, INFO_KIND_PARTITION_SCAN, "01-Mar-2026", std::vector<uint8_t>(1024, 0));
    WriteSavedFile(alone, INFO_KIND_PARTITION_SCAN, "02-Mar-2026", std::vector<uint8_t>(1024, 0));
    Record(scan, INFO_KIND_SCAN_INFO, "01-Mar-2026");
    Record(companion, INFO_KIND_PARTITION_SCAN, "01-Mar-2026");
    Record(alone, INFO_KIND_PARTITION_SCAN, "02-Mar-2026");
    ResumeScreen screen;
    CResumeRecovery* page = screen.page();
    ASSERT_NE(page, nullptr);
    std::vector<std::string> listed;
    for (const SavedItem& item : page->Items()) listed.push_back(item.path);
    EXPECT_EQ(listed, (std::vector<std::string>{alone.string(), scan.string()}));
    EXPECT_EQ(page->SavedList()->GetItemCount(), 2);
    SaveGrab(&screen.frame, "resume-companion");
}

TEST(ResumeRecovery, OpensOnlyAbsolutePathsEndingInImgInAnyCase) {
    struct Case {
        QString path;
        bool opens;
    };
    const Case cases[] = {
        {"/tmp/a.img", true}, {"/tmp/a.IMG", true},   {"/tmp/a.Img", true}, {"a.img", false},
        {"C:/a.img", false},  {"/tmp/a.imgx", false}, {"/tmp/img", false},  {"/tmp/a.im", false},
    };
    for (const Case& c : cases) EXPECT_EQ(CResumeRecovery::IsOpenablePath(c.path), c.opens) << c.path.toStdString();
}

TEST(ResumeRecovery, TypedUpperCasePathOpensTheFile) {
    test::TempDir dir;
    StartHistory();
    const fs::path file = dir.path() / "TYPED.IMG";
    WriteSavedFile(file, INFO_KIND_SCAN_INFO, "04-Mar-2026", std::vector<uint8_t>(1024, 0));
    AppState& s = TheApp().State();
    s.scan.m_nScanMode = SCAN_IDLE;
    s.scaninfo.m_strScanInfoPath.clear();
    ResumeScreen screen;
    CResumeRecovery* page = screen.page();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->SavedList()->GetItemCount(), 0);
    QTest::keyClicks(page->PathEdit(), QString::fromStdString(file.string()));
    QApplication::processEvents();
    EXPECT_EQ(s.scan.m_nScanMode, SCAN_SAVED_INFO);
    EXPECT_EQ(s.scaninfo.m_strScanInfoPath, file.string());
    ASSERT_NE(screen.panel(), nullptr);
    EXPECT_EQ(screen.panel()->m_nSelection, SELECT_SAVED_SCAN);

    // A file that is not there opens nothing.
    s.scan.m_nScanMode = SCAN_IDLE;
    page->PathEdit()->setText(QString::fromStdString((dir.path() / "absent.IMG").string()));
    EXPECT_EQ(s.scan.m_nScanMode, SCAN_IDLE);
    EXPECT_EQ(screen.panel(), nullptr);
}

TEST(ResumeRecovery, BrowsedDiskImageListsItsPartitionsOnceAndAVolumeRowOpensTheOptions) {
    test::TempDir dir;
    StartHistory();
    const fs::path image = dir.path() / "disk.img";
    WriteSavedFile(image, INFO_KIND_DISK_IMAGE, "05-Mar-2026", TwoPartitionDisk());
    AppState& s = TheApp().State();
    ResumeScreen screen;
    CResumeRecovery* page = screen.page();
    ASSERT_NE(page, nullptr);
    CResumeRecovery::SetOpenFileHook([&](QWidget*, const QString& filter) {
        EXPECT_TRUE(filter.contains("*.img")) << filter.toStdString();
        return QString::fromStdString(image.string());
    });
    auto imageVolumes = [&] {
        int n = 0;
        for (DriveNode* d = s.source.m_pDriveList; d; d = d->next) n += d->kind == NODE_IMAGE_VOLUME ? 1 : 0;
        return n;
    };
    for (int round = 0; round < 2; ++round) {
        page->PathEdit()->clear();
        QTest::mouseClick(page->BrowseButton(), Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_EQ(s.scan.m_nScanMode, SCAN_DISK_IMAGE);
        EXPECT_EQ(page->CurrentLayout(), CResumeRecovery::Layout::Volume);
        EXPECT_EQ(page->Caption()->text(), "Select Volume to Recover Data");
        ASSERT_EQ(page->VolumeList()->GetItemCount(), 2) << "round " << round;
        EXPECT_EQ(imageVolumes(), 2) << "round " << round;
    }
    CResumeRecovery::SetOpenFileHook(nullptr);
    CXColorListCtrl* list = page->VolumeList();
    EXPECT_EQ(list->GetItemText(0, 0), "IMG_Volume 1");
    EXPECT_EQ(list->GetItemText(0, 3), "FAT32");
    EXPECT_EQ(list->GetItemText(1, 0), "IMG_Volume 2");
    EXPECT_EQ(list->GetItemText(1, 3), "FAT");
    SaveGrab(&screen.frame, "resume-disk-image");

    // The second partition: it becomes the source with its own range.
    const QRect cell = list->visualItemRect(list->item(1, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QApplication::processEvents();
    ASSERT_NE(s.source.m_pCurrentDrive, nullptr);
    EXPECT_EQ(s.source.m_pCurrentDrive->kind, NODE_IMAGE_VOLUME);
    ASSERT_NE(s.source.m_pCurrentDrive->Volume(), nullptr);
    EXPECT_EQ(s.source.m_pCurrentDrive->Volume()->startSector, 3072u);
    EXPECT_EQ(s.source.m_llRangeStart, 0u);
    EXPECT_EQ(s.source.m_llRangeEnd, 1000u);
    EXPECT_EQ(s.source.m_llRegionEnd, 1000u);
    EXPECT_EQ(page->m_bRecoverable, 1);
    EXPECT_EQ(s.start.m_nMainTab, TAB_RESUME);
    ASSERT_NE(screen.panel(), nullptr);
    EXPECT_EQ(screen.panel()->m_nFeature, FEATURE_RESUME);
    EXPECT_EQ(screen.panel()->m_nSelection, SELECT_VOLUME);
    SaveGrab(&screen.frame, "resume-volume-options");

    // The keyboard chooses a partition as a click does.
    test::ExpectKeysChooseAsClicksDo(
        list, 0, [&] { return test::ChosenSourceText(s, screen.panel()); },
        [&] {
            screen.content()->CloseOptionPanel();
            QApplication::processEvents();
            s.source.m_pCurrentDrive = nullptr;
        });
}

// A disk image opened and one of its volumes chosen, then a loop device
// attached (reported as the device watcher reports it): the image stays
// open with its volumes, the chosen one is still the chosen row and the
// source, and its panel stays.
TEST(ResumeRecovery, AnOpenedImageAndItsChosenVolumeSurviveADeviceChange) {
    test::TempDir dir;
    StartHistory();
    const fs::path image = dir.path() / "disk.img";
    WriteSavedFile(image, INFO_KIND_DISK_IMAGE, "05-Mar-2026", TwoPartitionDisk());
    AppState& s = TheApp().State();
    ResumeScreen screen;
    test::HoldDeviceWatcher(screen.content());
    CResumeRecovery* page = screen.page();
    ASSERT_NE(page, nullptr);
    page->PathEdit()->setText(QString::fromStdString(image.string()));
    QApplication::processEvents();
    CXColorListCtrl* list = page->VolumeList();
    ASSERT_EQ(list->GetItemCount(), 2);
    const QRect cell = list->visualItemRect(list->item(1, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QApplication::processEvents();
    const QPointer<CSliderOptionDlg> panel = screen.panel();
    ASSERT_FALSE(panel.isNull());

    test::TestLoopDevice loop;
    ATTACH_OR_SKIP(loop);
    screen.content()->OnDeviceChange();
    QApplication::processEvents();
    SaveGrab(&screen.frame, "resume-after-device-change");
    EXPECT_EQ(page->CurrentLayout(), CResumeRecovery::Layout::Volume);
    ASSERT_EQ(list->GetItemCount(), 2);
    EXPECT_EQ(list->GetItemText(1, 0), "IMG_Volume 2");
    EXPECT_EQ(test::ChosenRow(list), 1);
    ASSERT_NE(s.source.m_pCurrentDrive, nullptr);
    EXPECT_EQ(s.source.m_pCurrentDrive, page->RowNode(1));
    EXPECT_EQ(s.source.m_pCurrentDrive->Volume()->startSector, 3072u);
    EXPECT_EQ(screen.panel(), panel.data());
    EXPECT_EQ(page->m_bRecoverable, 1);
    screen.content()->CloseOptionPanel();
    loop.Detach();
    screen.content()->OnDeviceChange();
}

// A drive image of 64 data sectors made from `source`: the data, the block
// with the source node and its detail, then the trailer of `kind`.
void WriteDriveImage(const fs::path& path, uint8_t kind, const DriveNode& source) {
    std::vector<uint8_t> body(64 * 512, 0);
    std::vector<uint8_t> block(kSavedBlockSize, 0);
    const DriveNodeBytes node = SerializeDriveNode(source);
    std::copy(node.begin(), node.end(), block.begin());
    if (const DiskDetail* d = source.Disk()) {
        const DiskDetailBytes detail = SerializeDiskDetail(*d);
        std::copy(detail.begin(), detail.end(), block.begin() + kDriveNodeRecordSize);
    } else if (const VolumeDetail* v = source.Volume()) {
        const VolumeDetailBytes detail = SerializeVolumeDetail(*v);
        std::copy(detail.begin(), detail.end(), block.begin() + kDriveNodeRecordSize);
    }
    body.insert(body.end(), block.begin(), block.end());
    WriteSavedFile(path, kind, "08-Mar-2026", body);
}

// The volume a volume image was made from.
DriveNode StickVolume() {
    DriveNode volume;
    volume.kind = NODE_VOLUME;
    VolumeDetail v;
    v.rootPath = "/media/stick";
    v.label = "STICK";
    v.typeText = "FIXED_IMG";
    v.fsName = "FAT";
    v.sizeText = "32.00 KB";
    volume.detail = v;
    return volume;
}

TEST(ResumeRecovery, VolumeAndRemovableImagesBecomeTheSourceOfTheirOneRow) {
    // An image node is appended to a drive list that holds the attached sample.
    if (!test::SampleAttached()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img");
    const DriveNode volume = StickVolume();
    DriveNode removable;
    removable.kind = NODE_REMOVABLE_DISK;
    DiskDetail d;
    d.driveByte = 0x81;
    d.driveLetters = "Drive: /media/card";
    d.sizeText = "32.00 KB";
    removable.detail = d;

    struct Case {
        uint8_t kind;
        const DriveNode* source;
        int scanMode;  // after opening (SCAN_IDLE: left as it was)
        QStringList cells;
    };
    const Case cases[] = {
        {INFO_KIND_VOLUME_IMAGE, &volume, SCAN_VOLUME_IMAGE, {"/media/stick", "STICK", "FIXED_IMG", "FAT", "32.00 KB"}},
        {INFO_KIND_REMOVABLE_IMAGE,
         &removable,
         SCAN_IDLE,
         {"Drive: /media/card", "", "REMOVABLE DISK", "1", "32.00 KB"}},
    };
    test::TempDir dir;
    StartHistory();
    AppState& s = TheApp().State();
    ResumeScreen screen;
    CResumeRecovery* page = screen.page();
    ASSERT_NE(page, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const fs::path image = dir.path() / ("image-" + std::to_string(c.kind) + ".img");
        WriteDriveImage(image, c.kind, *c.source);
        screen.content()->CloseOptionPanel();
        s.scan.m_nScanMode = SCAN_IDLE;
        page->PathEdit()->setText(QString::fromStdString(image.string()));
        QApplication::processEvents();
        EXPECT_EQ(s.scan.m_nScanMode, c.scanMode);
        CXColorListCtrl* list = page->VolumeList();
        ASSERT_EQ(list->GetItemCount(), 1);
        for (int col = 0; col < 5; ++col) EXPECT_EQ(list->GetItemText(0, col), c.cells[col]) << "column " << col;
        DriveNode* node = s.source.m_pCurrentDrive;
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->imagePath, image.string());
        EXPECT_EQ(page->RowNode(0), node);

        const QRect cell = list->visualItemRect(list->item(0, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        QApplication::processEvents();
        EXPECT_EQ(s.source.m_pCurrentDrive, node);
        EXPECT_EQ(s.source.m_llRangeEnd, 64u);  // the data sectors, without the two trailer blocks
        ASSERT_NE(screen.panel(), nullptr);
        EXPECT_EQ(screen.panel()->m_nSelection, SELECT_VOLUME);
    }
    SaveGrab(&screen.frame, "resume-removable-image");
}

// A machine whose drive list is empty (no disk could be listed) still opens
// a volume image from the Resume page: its row is shown and it becomes the
// source.
TEST(ResumeRecovery, VolumeImageOpensWithAnEmptyDriveList) {
    const DriveNode volume = StickVolume();
    test::TempDir dir;
    StartHistory();
    const fs::path image = dir.path() / "stick.img";
    WriteDriveImage(image, INFO_KIND_VOLUME_IMAGE, volume);

    AppState& s = TheApp().State();
    // The list the other tests see is put aside and given back afterwards,
    // however the test ends.
    struct SetAside {
        AppState& s;
        DriveNode* list = s.source.m_pDriveList;
        DriveNode* current = s.source.m_pCurrentDrive;
        explicit SetAside(AppState& state) : s(state) {
            s.source.m_pDriveList = s.source.m_pDriveCursor = s.source.m_pCurrentDrive = nullptr;
        }
        ~SetAside() {
            s.source.m_pCurrentDrive = nullptr;
            s.source.m_pImageFileNode = nullptr;
            FreeDriveList(s.source.m_pDriveList);
            s.source.m_pDriveList = list;
            s.source.m_pDriveCursor = LastDriveNode(list);
            s.source.m_pCurrentDrive = current;
        }
    } aside(s);
    {
        ResumeScreen screen;
        CResumeRecovery* page = screen.page();
        ASSERT_NE(page, nullptr);
        page->PathEdit()->setText(QString::fromStdString(image.string()));
        QApplication::processEvents();
        CXColorListCtrl* list = page->VolumeList();
        ASSERT_EQ(list->GetItemCount(), 1);
        EXPECT_EQ(list->GetItemText(0, 0), "/media/stick");
        EXPECT_EQ(list->GetItemText(0, 3), "FAT");
        ASSERT_NE(s.source.m_pCurrentDrive, nullptr);
        EXPECT_EQ(s.source.m_pCurrentDrive, s.source.m_pDriveList);
        EXPECT_EQ(s.source.m_pCurrentDrive->kind, NODE_VOLUME_IMAGE);
        EXPECT_EQ(s.source.m_pCurrentDrive->imagePath, image.string());
        SaveGrab(&screen.frame, "resume-image-no-drives");
    }
}

TEST(ResumeRecovery, LostVolumeListRowsAndOnlyRowsWithAFileSystemOpenTheOptions) {
    test::TempDir dir;
    StartHistory();
    AppState& s = TheApp().State();
    ResumeScreen screen;
    // Two lost volumes of the sample disk as a saved scan's companion list
    // holds them: one with a file system, one without.
    const DiskEntry* sampleDisk = CurrentDeviceMap()->FindDiskByPath(test::FixtureImage("sample-disk.img").string());
    const uint8_t diskByte = sampleDisk ? sampleDisk->driveByte : 0x80;
    DriveNode* lost = nullptr;
    auto add = [&](uint16_t id, const std::string& root, const std::string& fsName, uint64_t start, uint64_t count) {
        auto* n = new DriveNode;
        n->id = id;
        n->kind = NODE_LOST_QUICK;
        VolumeDetail v;
        v.rootPath = root;
        v.label = root;
        v.typeText = "FIXED_LOST";
        v.fsName = fsName;
        v.fsCode = FS_CODE_FAT32;
        v.diskByte = diskByte;
        v.startSector = start;
        v.sectorCount = count;
        v.endSector = start + count;
        v.sizeText = FormatSectorSize(count);
        n->detail = v;
        AppendDriveNode(lost, n);
    };
    add(300, "Disk_0_Sec_2048", "FAT32", 2048, 8192);
    add(301, "Disk_0_Sec_90000", "", 90000, 4000);
    const fs::path listFile = dir.path() / "scan Drives.img";
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(BuildLostVolumeList(lost, listFile.string(), "07-Mar-2026", bytes));
    FreeDriveList(lost);
    std::ofstream(listFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    CResumeRecovery* page = screen.page();
    ASSERT_NE(page, nullptr);
    page->PathEdit()->setText(QString::fromStdString(listFile.string()));
    QApplication::processEvents();
    EXPECT_EQ(page->m_nOpenedKind, INFO_KIND_PARTITION_SCAN);
    EXPECT_EQ(s.scan.m_nScanMode, SCAN_REMOVABLE_IMAGE);
    CXColorListCtrl* list = page->VolumeList();
    ASSERT_EQ(list->GetItemCount(), 2);
    // Each restored volume is put on top: the last one read comes first.
    EXPECT_EQ(list->GetItemText(0, 0), "Disk_0_Sec_90000");
    EXPECT_EQ(list->GetItemText(1, 0), "Disk_0_Sec_2048");
    EXPECT_EQ(list->GetItemText(1, 2), "FIXED_LOST");
    EXPECT_EQ(screen.panel(), nullptr);

    struct Case {
        int row;
        bool opens;
        uint64_t rangeEnd;
    };
    for (const Case c : {Case{0, false, 4000}, Case{1, true, 8192}}) {
        screen.content()->CloseOptionPanel();
        QApplication::processEvents();
        const QRect cell = list->visualItemRect(list->item(c.row, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        QApplication::processEvents();
        ASSERT_NE(s.source.m_pCurrentDrive, nullptr) << "row " << c.row;
        EXPECT_EQ(s.source.m_pCurrentDrive->flags & NODE_FLAG_FROM_SCANINFO, NODE_FLAG_FROM_SCANINFO);
        EXPECT_EQ(s.source.m_llRangeEnd, c.rangeEnd) << "row " << c.row;
        EXPECT_EQ(page->m_bRecoverable, c.opens ? 1 : 0) << "row " << c.row;
        EXPECT_EQ(screen.panel() != nullptr, c.opens) << "row " << c.row;
    }
    SaveGrab(&screen.frame, "resume-lost-volumes");

    // A device change rebuilds the drive list: the opened list is read again
    // over it, and the chosen row, its source and its panel stay.
    const QPointer<CSliderOptionDlg> panel = screen.panel();
    screen.content()->RefreshAfterDeviceChange();
    QApplication::processEvents();
    ASSERT_EQ(list->GetItemCount(), 2);
    EXPECT_EQ(list->GetItemText(1, 0), "Disk_0_Sec_2048");
    EXPECT_EQ(test::ChosenRow(list), 1);
    ASSERT_NE(page->RowNode(1), nullptr);
    EXPECT_EQ(s.source.m_pCurrentDrive, page->RowNode(1));
    EXPECT_EQ(screen.panel(), panel.data());
}

// Names and sizes of every found item, sorted (the results a console shows).
std::vector<std::pair<std::u16string, uint64_t>> FoundItems(FoundList& list) {
    std::vector<std::pair<std::u16string, uint64_t>> out;
    for (FoundHandle h = 1; h <= list.Count(); ++h) {
        uint64_t size = 0;
        {
            auto lock = list.Lock();
            if (!list.ValidLocked(h)) continue;
            size = list.RecordLocked(h).size;
        }
        out.emplace_back(list.Name(h), size);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A console run on the app's state until its scan (or load) has ended.
struct ConsoleRun {
    ConsoleRun() : console(TheApp().State()) {
        QSignalSpy spy(&console, &CRecoveryConsole::scanFinished);
        console.show();
        finished = spy.wait(120000);
    }
    CRecoveryConsole console;
    bool finished = false;
};

// Leaves the console with Back, answering its questions with `answer`.
std::vector<QString> PressBack(CRecoveryConsole& console, int answer) {
    MessageRecorder boxes(answer);
    QTest::mouseClick(console.m_btnBack, Qt::LeftButton);
    QApplication::processEvents();
    std::vector<QString> texts(boxes.texts.begin(), boxes.texts.end());
    return texts;
}

// A process file-size limit while it lives (none for RLIM_INFINITY), with
// the limit's signal ignored as the program ignores it: a write past the
// limit fails with EFBIG.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t limit) : m_active(limit != RLIM_INFINITY) {
        if (!m_active) return;
        getrlimit(RLIMIT_FSIZE, &m_before);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit l = m_before;
        l.rlim_cur = std::min(limit, m_before.rlim_max);
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~ScopedFileSizeLimit() {
        if (!m_active) return;
        setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_handler);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    bool m_active;
    rlimit m_before{};
    void (*m_handler)(int) = SIG_DFL;
};

TEST(ResumeRecovery, ConsoleSavesItsScanAndTheSavedFileLoadsIntoANewConsole) {
    AppState& s = TheApp().State();
    DriveNode* fat = nullptr;
    for (DriveNode* n = s.source.m_pDriveList; n; n = n->next)
        if (n->kind == NODE_VOLUME && n->Volume() && n->Volume()->fsName == "FAT32") fat = n;
    if (!fat) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img");
    RegisterBuiltInEngines();
    RegisterConsoleScreens();
    ASSERT_TRUE(GetConsoleHooks().saveScanInfo);
    StartHistory();
    test::TempDir dir;
    const fs::path saved = dir.path() / "sample scan.img";

    // A Quick scan of the FAT32 volume.
    s.source.m_pCurrentDrive = fat;
    s.source.m_llRangeStart = 0;
    s.source.m_llRangeEnd = fat->Volume()->sectorCount;
    s.scan.m_nScanMode = SCAN_QUICK;
    std::vector<std::pair<std::u16string, uint64_t>> scanned;
    {
        ConsoleRun run;
        ASSERT_TRUE(run.finished);
        ASSERT_EQ(s.scan.m_bScanHasResults.load(), 1);
        scanned = FoundItems(FoundListOf(s));
        ASSERT_GT(scanned.size(), 10u);

        // Back, Yes to the save question, a file that cannot be written: the
        // console says why, stays, and still offers the save.
        struct Refusal {
            std::string path;
            QString message;
            rlim_t fileSizeLimit = RLIM_INFINITY;  // a process limit the save runs under
        };
        const std::string badFolder = (dir.path() / "no such folder" / "x.img").string();
        const std::string longPath = (dir.path() / std::string(150, 'n') / std::string(150, 'n') / "x.img").string();
        const std::string tooLarge = (dir.path() / "too large.img").string();
        for (const Refusal& r :
             {Refusal{badFolder, "Can't open file " + QString::fromStdString(badFolder)},
              Refusal{longPath, "Unable to create file : " + QString::fromStdString(longPath) +
                                    "\n\nThe path is longer than 259 characters."},
              Refusal{tooLarge, "Unable to create file : " + QString::fromStdString(tooLarge) + "\n\nFile too large",
                      4096}}) {
            SetSaveFileHook([&](QWidget*, const QString&, const QString&) { return QString::fromStdString(r.path); });
            std::vector<QString> texts;
            {
                const ScopedFileSizeLimit limit(r.fileSizeLimit);
                texts = PressBack(run.console, IDYES);
            }
            ASSERT_EQ(texts.size(), 2u);
            EXPECT_TRUE(texts[0].startsWith("Save volume's scan information")) << texts[0].toStdString();
            EXPECT_EQ(texts[1], r.message);
            EXPECT_EQ(run.console.ExitKind(), CRecoveryConsole::Exit::None);
            EXPECT_EQ(run.console.m_bSkipScanInfoPrompt, 0);
            EXPECT_FALSE(fs::exists(r.path));
        }

        // Again, to a folder that exists: saved, and the console leaves.
        SetSaveFileHook(
            [&](QWidget*, const QString&, const QString&) { return QString::fromStdString(saved.string()); });
        const std::vector<QString> texts = PressBack(run.console, IDYES);
        SetSaveFileHook(nullptr);
        ASSERT_EQ(texts.size(), 1u) << texts.back().toStdString();
        EXPECT_EQ(run.console.m_bSkipScanInfoPrompt, 1);
        EXPECT_EQ(run.console.ExitKind(), CRecoveryConsole::Exit::Back);
    }
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_EQ(ReadTrailerKind(saved.string()), std::optional<uint8_t>(INFO_KIND_SCAN_INFO));
    EXPECT_TRUE(IsLoadableScanInfo(saved.string()));
    ASSERT_EQ(s.scaninfo.m_infoRecords.size(), 1u);

    // The Resume page lists it; choosing it sets up the load.
    {
        ResumeScreen screen;
        ASSERT_EQ(screen.page()->Items().size(), 1u);
        EXPECT_EQ(screen.page()->Items()[0].path, saved.string());
        ClickSavedItem(screen.page()->SavedList(), 0);
        EXPECT_EQ(s.scan.m_nScanMode, SCAN_SAVED_INFO);
        EXPECT_EQ(s.scaninfo.m_strScanInfoPath, saved.string());
    }

    // The load: the same items, and leaving does not offer to save again.
    {
        ConsoleRun run;
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(s.scaninfo.m_bScanInfoReadOk, 1);
        EXPECT_EQ(s.scan.m_bScanHasResults.load(), 1);
        EXPECT_EQ(FoundItems(FoundListOf(s)), scanned);
        EXPECT_EQ(run.console.m_bSkipScanInfoPrompt, 1);
        SaveGrab(&run.console, "resume-loaded-console");
        const std::vector<QString> texts = PressBack(run.console, IDYES);
        EXPECT_TRUE(texts.empty()) << texts.front().toStdString();
        EXPECT_EQ(run.console.ExitKind(), CRecoveryConsole::Exit::Back);
    }

    // The same scan saved from a fixed disk that is not attached: the load
    // tells the user and the console returns to the Resume tab.
    const fs::path moved = dir.path() / "moved disk.img";
    fs::copy_file(saved, moved);
    {
        std::fstream f(moved, std::ios::in | std::ios::out | std::ios::binary);
        std::vector<char> header(1024);
        f.read(header.data(), 1024);
        const std::string model = "NO SUCH DISK MODEL";
        std::fill(header.begin() + 878, header.begin() + 953, '\0');
        std::copy(model.begin(), model.end(), header.begin() + 878);
        header[949] = 0x11;  // a sector count no attached disk has
        header[953] = static_cast<char>(NODE_FIXED_DISK);
        f.seekp(0);
        f.write(header.data(), 1024);
        // Written as a file of a writer without checksums, whose header may
        // be edited so.
        const std::vector<char> none(kSavedBlockSize - kInfoRecordSize, 0);
        f.seekp(-static_cast<std::streamoff>(none.size()), std::ios::end);
        f.write(none.data(), static_cast<std::streamsize>(none.size()));
    }
    s.scan.m_nScanMode = SCAN_SAVED_INFO;
    s.scaninfo.m_strScanInfoPath = moved.string();
    s.start.m_nMainTab = TAB_RECOVERY;
    {
        MessageRecorder boxes(IDOK);
        ConsoleRun run;
        ASSERT_TRUE(run.finished);
        QElapsedTimer wait;
        wait.start();
        while (run.console.ExitKind() == CRecoveryConsole::Exit::None && wait.elapsed() < 5000) QTest::qWait(20);
        ASSERT_EQ(boxes.texts.size(), 1);
        EXPECT_EQ(boxes.texts[0].toStdString(),
                  "Source hard drive not found.\nAttach source hard drive before loading scan information.");
        EXPECT_EQ(run.console.ExitKind(), CRecoveryConsole::Exit::Back);
        EXPECT_EQ(s.start.m_nMainTab, TAB_RESUME);
    }
    UnregisterAllEngines();
}

TEST(ResumeRecovery, RefusedSavedScanIsToldAndTheConsoleReturnsToTheResumeTab) {
    test::TempDir dir;
    const fs::path foreign = dir.path() / "foreign.img";
    WriteSavedFile(foreign, INFO_KIND_SCAN_INFO, "06-Mar-2026", std::vector<uint8_t>(4096, 0x5A));
    AppState& s = TheApp().State();
    s.scan.m_nScanMode = SCAN_SAVED_INFO;
    s.scaninfo.m_strScanInfoPath = foreign.string();
    s.start.m_nMainTab = TAB_RECOVERY;
    s.scan.m_bScanHasResults = 0;  // an earlier test's scan had results; the refused load must not set it
    MessageRecorder boxes(IDOK);
    CRecoveryConsole console(s);
    QSignalSpy spy(&console, &CRecoveryConsole::scanFinished);
    console.show();
    ASSERT_TRUE(spy.wait(60000));
    QElapsedTimer wait;
    wait.start();
    while (console.ExitKind() == CRecoveryConsole::Exit::None && wait.elapsed() < 5000) {
        QApplication::processEvents();
        QTest::qWait(20);
    }
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_EQ(boxes.texts[0], "Unable to open scan information file to resume recovery");
    EXPECT_EQ(console.ExitKind(), CRecoveryConsole::Exit::Back);
    EXPECT_EQ(s.start.m_nMainTab, TAB_RESUME);
    EXPECT_EQ(s.scan.m_bScanHasResults.load(), 0);
}

// The disk node a lost-volume search of a disk image reads through: made
// from the source disk the image's trailer records, with the image's data
// sectors only (the two trailer blocks are not disk sectors); an image of a
// volume gives none. No window is involved, so the node is removed here.
TEST(ResumeRecovery, DiskImageNodeCountsTheDataSectorsWithoutTheTrailer) {
    AppState& s = TheApp().State();
    if (!s.source.m_pDriveList) GTEST_SKIP() << "no drive is listed: the node is appended to the drive list";
    test::TempDir dir;
    DriveNode disk;
    disk.kind = NODE_FIXED_DISK;
    DiskDetail d;
    d.driveByte = 0x81;
    d.sectorCount = 1000;  // the disk as it was; the image holds 64 of its sectors
    d.sizeText = FormatSectorSize(1000);
    disk.detail = d;
    DriveNode volume;
    volume.kind = NODE_VOLUME;
    volume.detail = VolumeDetail{};
    const fs::path diskImage = dir.path() / "disk.img";
    const fs::path volumeImage = dir.path() / "volume.img";
    WriteDriveImage(diskImage, INFO_KIND_DISK_IMAGE, disk);
    WriteDriveImage(volumeImage, INFO_KIND_VOLUME_IMAGE, volume);

    ResumeScreen screen;
    CResumeRecovery* page = screen.page();
    ASSERT_NE(page, nullptr);
    DriveNode* const savedCurrent = s.source.m_pCurrentDrive;
    DriveNode* const last = LastDriveNode(s.source.m_pDriveList);
    EXPECT_EQ(page->AddDiskImageNode(volumeImage.string()), nullptr);
    EXPECT_EQ(page->AddDiskImageNode((dir.path() / "absent.img").string()), nullptr);
    EXPECT_EQ(LastDriveNode(s.source.m_pDriveList), last);

    DriveNode* node = page->AddDiskImageNode(diskImage.string());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(LastDriveNode(s.source.m_pDriveList), node);
    EXPECT_EQ(node->kind, NODE_DISK_IMAGE);
    EXPECT_EQ(node->id, last->id + 1);
    EXPECT_EQ(node->imagePath, diskImage.string());
    ASSERT_NE(node->Disk(), nullptr);
    EXPECT_EQ(node->Disk()->driveByte, 0x81);
    EXPECT_EQ(node->Disk()->sectorCount, 64u);  // (64 x 512 + 2048) bytes: 64 sectors, not 69
    EXPECT_EQ(s.source.m_pCurrentDrive, node);
    EXPECT_EQ(s.source.m_llRangeStart, 0u);
    EXPECT_EQ(s.source.m_llRangeEnd, 64u);

    last->next = nullptr;
    delete node;
    s.source.m_pDriveCursor = last;
    s.source.m_pCurrentDrive = savedCurrent;
}

}  // namespace
}  // namespace morvane
