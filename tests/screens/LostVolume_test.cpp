// The lost-volume window driven as a user would: a search over an in-memory
// disk holding FAT volumes (made by mkfs.fat) lists them and returns by
// itself; Stop asks first; a second search of the same disk lists the
// earlier volumes first and none twice.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "ScreensTestEnv.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "scan/SavedRecords.h"
#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "gui/lostvol/LostVolume.h"
#include "gui/lostvol/LostVolumeScreens.h"
#include "gui/start/ResumeRecovery.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/TransLayerDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/XBitmapButton.h"
#include "gui/ui/XColorListCtrl.h"
#include "res/StringIds.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::MessageRecorder;
using test::SaveGrab;
using test::TheApp;

constexpr uint8_t kTestDriveByte = 0xF0;  // a drive byte no attached disk has

// A FAT16 volume of kib KiB made by mkfs.fat, its hidden-sectors field set
// to its start; empty when mkfs.fat is not installed.
std::vector<uint8_t> FatVolume(const fs::path& dir, uint64_t start, int kib = 16384) {
    const fs::path file = dir / ("fat-" + std::to_string(start) + ".img");
    for (const char* tool : {"mkfs.fat", "/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"}) {
        const std::string cmd = std::string(tool) + " -F 16 -h " + std::to_string(start) + " -n LOSTVOL -C '" +
                                file.string() + "' " + std::to_string(kib) + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) break;
    }
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A disk of `sectors` zero sectors with volumes placed in it, held in
// memory only where a volume lies. A gate can hold every read at or beyond
// a sector until the test opens it, so that a search is known to be running.
class SparseDisk final : public BlockSource {
public:
    explicit SparseDisk(uint64_t sectors) : m_sectors(sectors) {}

    void Place(uint64_t sector, std::vector<uint8_t> bytes) { m_extents[sector] = std::move(bytes); }

    void CloseGateAt(uint64_t sector) { m_gate = sector; }
    // True once a read waits at the gate (bounded wait: a search that never
    // reaches it fails the test instead of hanging it).
    bool WaitAtGate() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::minutes(2), [this] { return m_waiting; });
    }
    void OpenGate() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

    // Opens the gate when it goes (also when a failed assertion leaves a
    // test early), so that no search stays held.
    struct GateOpener {
        SparseDisk& disk;
        ~GateOpener() { disk.OpenGate(); }
    };

    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        const uint64_t count = (byteCount + 511) / 512;
        if (m_gate && sector + count > m_gate) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_waiting = true;
            m_cv.notify_all();
            m_cv.wait(lock, [this] { return m_open; });
        }
        std::memset(buffer, 0, byteCount);
        if (sector >= m_sectors || count > m_sectors - sector) return false;
        const uint64_t begin = sector * 512, end = begin + byteCount;
        for (const auto& [at, bytes] : m_extents) {
            const uint64_t pBegin = at * 512, pEnd = pBegin + bytes.size();
            const uint64_t from = std::max(begin, pBegin), to = std::min(end, pEnd);
            if (from < to)
                std::memcpy(static_cast<uint8_t*>(buffer) + (from - begin), bytes.data() + (from - pBegin), to - from);
        }
        return true;
    }
    uint64_t SectorCount() const override { return m_sectors; }

private:
    uint64_t m_sectors;
    std::map<uint64_t, std::vector<uint8_t>> m_extents;
    uint64_t m_gate = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_waiting = false;
    bool m_open = false;
};

// The disk being searched: a fixed-disk node appended to the drive list and
// made the current drive. The node, and every node appended after it (the
// lost volumes found), leave the list again at the end of the test.
struct SearchedDisk {
    explicit SearchedDisk(uint64_t sectors) {
        AppState& s = TheApp().State();
        before = LastDriveNode(s.source.m_pDriveList);
        savedCurrent = s.source.m_pCurrentDrive;
        auto* n = new DriveNode;
        n->id = before ? before->id + 1 : 0;
        n->kind = NODE_FIXED_DISK;
        DiskDetail d;
        d.driveByte = kTestDriveByte;
        d.sectorCount = sectors;
        d.sizeText = FormatSectorSize(sectors);
        n->detail = d;
        node = AppendDriveNode(s.source.m_pDriveList, n);
        s.source.m_pCurrentDrive = node;
        s.source.m_nSourceKind = SOURCE_LOCAL;
        s.scan.m_nDeletedScanStyle = 1;  // quick
        s.scaninfo.m_bLostOnDisk = 0;
    }
    ~SearchedDisk() {
        AppState& s = TheApp().State();
        DriveNode* rest = before ? before->next : s.source.m_pDriveList;
        if (before) before->next = nullptr;
        else s.source.m_pDriveList = nullptr;
        FreeDriveList(rest);
        s.source.m_pDriveCursor = LastDriveNode(s.source.m_pDriveList);
        s.source.m_pCurrentDrive = savedCurrent;
        s.scaninfo.m_bLostOnDisk = 0;
    }
    // The lost volumes of this disk now in the drive list, in list order.
    std::vector<DriveNode*> LostVolumes() const {
        std::vector<DriveNode*> out;
        for (DriveNode* n = node->next; n; n = n->next)
            if (n->kind == NODE_LOST_QUICK || n->kind == NODE_LOST_DEEP) out.push_back(n);
        return out;
    }
    DriveNode* before = nullptr;
    DriveNode* savedCurrent = nullptr;
    DriveNode* node = nullptr;
};

QStringList Row(const CLostVolume& w, int row) {
    QStringList cells;
    for (int c = 0; c < 4; ++c) cells << w.m_list->GetItemText(row, c);
    return cells;
}

QStringList RowOf(const DriveNode& n) {
    const VolumeDetail& v = *n.Volume();
    return {QString::fromStdString(v.rootPath), QString::fromStdString(v.fsName), QString::number(v.startSector),
            QString::fromStdString(v.sizeText)};
}

// Shows the window and waits until it has ended by itself; the window is
// grabbed (rows and all) when its search reports the end.
int RunUntilReturned(CLostVolume& w, const std::string& grabName) {
    QSignalSpy ended(&w, &QDialog::finished);
    QObject::connect(&w, &CLostVolume::SearchFinished, &w, [&w, grabName] { SaveGrab(&w, grabName); });
    w.show();
    if (!ended.wait(180000)) return -1;
    return ended.first().first().toInt();
}

TEST(LostVolume, ListsTheVolumesFoundWithTheirWholeStartSectorAndReturnsByItself) {
    test::TempDir dir;
    constexpr uint64_t kHighStart = 16065ull * 133700;  // a cylinder start beyond 2^31
    static_assert(kHighStart > (1ull << 31));
    std::vector<uint8_t> low = FatVolume(dir.path(), 2048);
    std::vector<uint8_t> high = FatVolume(dir.path(), kHighStart);
    if (low.empty() || high.empty()) SKIP_UNLESS_CI() << "mkfs.fat is not installed";
    const uint64_t sectors = kHighStart + 16065;
    auto disk = std::make_shared<SparseDisk>(sectors);
    disk->Place(2048, low);
    disk->Place(kHighStart, high);

    SearchedDisk searched(sectors);
    CLostVolume w(TheApp(), 0, LOSTVOL_NEW, nullptr, disk);
    EXPECT_EQ(w.m_status->text(), StringText(IDS_SEARCHING_VOLUMES));
    EXPECT_EQ(RunUntilReturned(w, "lostvolume-found"), IDOK);
    EXPECT_FALSE(w.isVisible());

    const std::vector<DriveNode*> lost = searched.LostVolumes();
    ASSERT_EQ(lost.size(), 2u);
    ASSERT_EQ(w.m_list->GetItemCount(), 2);
    EXPECT_EQ(w.RowCount(), 2);
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(Row(w, r), RowOf(*lost[static_cast<size_t>(r)])) << "row " << r;
        EXPECT_EQ(lost[static_cast<size_t>(r)]->flags & 0xF0, NODE_FLAG_LOST_SEARCHED);
    }
    EXPECT_EQ(w.m_list->GetItemText(0, 2), QStringLiteral("2048"));
    EXPECT_EQ(w.m_list->GetItemText(1, 2), QStringLiteral("2147890500"));
    EXPECT_TRUE(w.m_list->GetItemText(0, 1).startsWith(QStringLiteral("FAT")));
    EXPECT_FALSE(w.m_list->GetItemText(0, 3).isEmpty());
    EXPECT_EQ(TheApp().State().scaninfo.m_bLostOnDisk, 1);
    EXPECT_EQ(TheApp().State().scan.m_bScanRunning.load(), 0);
}

// A lost exFAT volume of 131 072 sectors (64 MiB, made by mkfs.exfat) is
// listed with the size every other list gives those sectors, 64.00 MB, not
// the size of its cluster heap.
TEST(LostVolume, ALostExfatVolumeShowsItsSizeAsEveryListDoes) {
    REQUIRE_TOOL("mkfs.exfat");
    test::TempDir dir;
    constexpr uint64_t kSectors = 131072;
    const fs::path file = dir.path() / "exfat.img";
    ASSERT_EQ(test::RunShell("truncate -s " + std::to_string(kSectors * 512) + " '" + file.string() +
                             "' && mkfs.exfat -L LOSTEX '" + file.string() + "'")
                  .status,
              0);
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> volume((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(volume.size(), kSectors * 512);
    auto disk = std::make_shared<SparseDisk>(2048 + kSectors + 2048);
    disk->Place(2048, std::move(volume));

    SearchedDisk searched(2048 + kSectors + 2048);
    CLostVolume w(TheApp(), 0, LOSTVOL_NEW, nullptr, disk);
    ASSERT_EQ(RunUntilReturned(w, "lostvolume-exfat"), IDOK);
    ASSERT_EQ(w.m_list->GetItemCount(), 1);
    EXPECT_EQ(w.m_list->GetItemText(0, 1), QStringLiteral("exFAT"));
    EXPECT_EQ(w.m_list->GetItemText(0, 3), QString::fromStdString(FormatSectorSize(kSectors)));
    EXPECT_EQ(w.m_list->GetItemText(0, 3), QStringLiteral("64.00 MB"));
}

TEST(LostVolume, ASearchThatFindsNothingReturnsWithoutRows) {
    auto disk = std::make_shared<SparseDisk>(100000);
    SearchedDisk searched(100000);
    CLostVolume w(TheApp(), 0, LOSTVOL_NEW, nullptr, disk);
    EXPECT_EQ(RunUntilReturned(w, "lostvolume-none"), IDOK);
    EXPECT_EQ(w.m_list->GetItemCount(), 0);
    EXPECT_TRUE(searched.LostVolumes().empty());
    EXPECT_EQ(TheApp().State().scaninfo.m_bLostOnDisk, 0);
}

TEST(LostVolume, StopAsksFirstNoRunsOnYesEndsWithTheVolumesFoundSoFar) {
    test::TempDir dir;
    std::vector<uint8_t> vol = FatVolume(dir.path(), 2048);
    if (vol.empty()) SKIP_UNLESS_CI() << "mkfs.fat is not installed";
    constexpr uint64_t kSectors = 4000000;
    auto disk = std::make_shared<SparseDisk>(kSectors);
    disk->Place(2048, vol);
    disk->CloseGateAt(40000);  // beyond the volume: the search waits there until the test lets it go
    SearchedDisk searched(kSectors);

    CLostVolume w(TheApp(), 0, LOSTVOL_NEW, nullptr, disk);
    SparseDisk::GateOpener opener{*disk};
    QSignalSpy ended(&w, &QDialog::finished);
    w.show();
    ASSERT_TRUE(disk->WaitAtGate());
    QApplication::processEvents();  // the rows reported before the gate
    ASSERT_EQ(w.m_list->GetItemCount(), 1);
    ASSERT_TRUE(w.SearchRunning());

    // Esc and Back do not leave a running search.
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&w, &esc);
    w.m_btnBack->click();
    QApplication::processEvents();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(ended.count(), 0);

    {
        MessageRecorder no(IDNO);
        w.m_btnStop->click();
        ASSERT_EQ(no.texts.size(), 1);
        EXPECT_EQ(no.texts.front(), StringText(IDS_ASK_ABORT_PROCESS));
    }
    EXPECT_EQ(TheApp().State().scan.m_bAbort.load(), 0);
    EXPECT_TRUE(w.m_btnStop->isVisible());
    EXPECT_TRUE(w.SearchRunning());
    SaveGrab(&w, "lostvolume-running");
    {
        MessageRecorder yes(IDYES);
        w.m_btnStop->click();
        EXPECT_EQ(yes.texts.size(), 1);
    }
    EXPECT_EQ(TheApp().State().scan.m_bAbort.load(), 1);
    EXPECT_FALSE(w.m_btnStop->isVisible());

    disk->OpenGate();
    ASSERT_TRUE(ended.wait(180000));
    EXPECT_EQ(ended.first().first().toInt(), IDOK);
    EXPECT_EQ(w.m_list->GetItemCount(), 1);
    EXPECT_EQ(w.m_list->GetItemText(0, 2), QStringLiteral("2048"));
    EXPECT_EQ(searched.LostVolumes().size(), 1u);
    // The stopped search leaves no stop behind for the next task.
    EXPECT_EQ(TheApp().State().scan.m_bAbort.load(), 0);
    EXPECT_EQ(TheApp().State().scan.m_bScanRunning.load(), 0);
}

TEST(LostVolume, SearchingAgainListsTheEarlierVolumesFirstAndNoneTwice) {
    test::TempDir dir;
    constexpr uint64_t kCylinder3 = 16065 * 3;  // beyond the volume at 2048
    std::vector<uint8_t> first = FatVolume(dir.path(), kCylinder3);
    std::vector<uint8_t> second = FatVolume(dir.path(), 2048);
    if (first.empty() || second.empty()) SKIP_UNLESS_CI() << "mkfs.fat is not installed";
    constexpr uint64_t kSectors = 200000;
    SearchedDisk searched(kSectors);

    auto before = std::make_shared<SparseDisk>(kSectors);
    before->Place(kCylinder3, first);
    {
        CLostVolume w(TheApp(), 0, LOSTVOL_NEW, nullptr, before);
        ASSERT_EQ(RunUntilReturned(w, "lostvolume-first"), IDOK);
        ASSERT_EQ(w.m_list->GetItemCount(), 1);
    }
    // Volumes of other disks and volumes restored from saved files are not
    // this disk's earlier finds.
    AppState& s = TheApp().State();
    auto lostNode = [&](uint8_t diskByte, uint8_t flags, uint64_t start) {
        auto* n = new DriveNode;
        n->id = LastDriveNode(s.source.m_pDriveList)->id + 1;
        n->kind = NODE_LOST_QUICK;
        n->flags = flags;
        VolumeDetail v;
        v.rootPath = "Other " + std::to_string(start);
        v.fsName = "FAT16";
        v.diskByte = diskByte;
        v.startSector = start;
        n->detail = v;
        AppendDriveNode(s.source.m_pDriveList, n);
    };
    lostNode(kTestDriveByte + 1, 0, 500000);
    lostNode(kTestDriveByte, NODE_FLAG_FROM_SCANINFO, 600000);

    auto after = std::make_shared<SparseDisk>(kSectors);
    after->Place(kCylinder3, first);
    after->Place(2048, second);
    CLostVolume w(TheApp(), 0, LOSTVOL_AGAIN, nullptr, after);
    ASSERT_EQ(RunUntilReturned(w, "lostvolume-again"), IDOK);
    ASSERT_EQ(w.m_list->GetItemCount(), 2);
    EXPECT_EQ(w.m_list->GetItemText(0, 2), QString::number(kCylinder3));
    EXPECT_EQ(w.m_list->GetItemText(1, 2), QStringLiteral("2048"));
    size_t ofThisDisk = 0;
    for (const DriveNode* n : searched.LostVolumes())
        if (n->Volume()->diskByte == kTestDriveByte && (n->flags & 0x0F) == 0) ++ofThisDisk;
    EXPECT_EQ(ofThisDisk, 2u);
}

TEST(LostVolume, MinimizeHidesTheMainWindowAndRestoringBringsItBack) {
    QWidget main;
    main.resize(300, 200);
    main.show();
    auto disk = std::make_shared<SparseDisk>(1000000);
    disk->CloseGateAt(1);  // the search waits at its first read
    SearchedDisk searched(1000000);
    {
        CLostVolume w(TheApp(), 0, LOSTVOL_NEW, &main, disk);
        SparseDisk::GateOpener opener{*disk};
        QSignalSpy ended(&w, &QDialog::finished);
        w.show();
        ASSERT_TRUE(disk->WaitAtGate());
        w.m_btnMinimize->click();
        QApplication::processEvents();
        EXPECT_TRUE(w.isMinimized());
        EXPECT_FALSE(main.isVisible());
        w.showNormal();
        QApplication::processEvents();
        EXPECT_TRUE(main.isVisible());
        disk->OpenGate();
        ASSERT_TRUE(ended.wait(180000));
    }
    EXPECT_TRUE(main.isVisible());
}

// Through the task routing as the option panel runs it: the window goes
// back to the page of the source kind (hidden by the panel while the search
// runs) and shows it again.
TEST(LostVolume, ReturnsToThePageOfTheSourceKind) {
    RegisterLostVolumeScreens();
    AppState& s = TheApp().State();
    s.start.m_nMainTab = TAB_RECOVERY;
    CTransLayerDlg frame(TheApp());
    frame.Create();
    frame.show();
    CZOKRADlg* content = frame.ContentDialog();
    ASSERT_NE(content, nullptr);
    test::HoldDeviceWatcher(content);
    const struct {
        int sourceKind;
        StartPage page;
    } cases[] = {{SOURCE_LOCAL, StartPage::Drive}, {SOURCE_RAID, StartPage::Raid}, {SOURCE_REMOTE, StartPage::Remote}};
    for (const auto& c : cases) {
        // The search reads the test disk through the source kind; no device
        // answers its drive byte, so it finds nothing.
        SearchedDisk searched(50000);
        s.source.m_nSourceKind = c.sourceKind;
        QWidget* page = content->Page(c.page);
        ASSERT_NE(page, nullptr);
        page->hide();
        TaskArgs args;
        args.searchMode = LOSTVOL_NEW;
        EXPECT_EQ(RunTaskScreen(TaskScreen::LostVolume, TheApp(), content, args), IDOK) << c.sourceKind;
        EXPECT_FALSE(page->isHidden()) << c.sourceKind;
        EXPECT_EQ(s.scan.m_bScanRunning.load(), 0);
    }
    s.source.m_nSourceKind = SOURCE_LOCAL;
}

// A drive image of a whole fixed disk as the imaging writes it: the disk's
// sectors, the block with the source disk node and its detail, and the
// history record block.
void WriteDiskImage(const fs::path& path, const std::vector<uint8_t>& sectors) {
    DriveNode source;
    source.kind = NODE_FIXED_DISK;
    DiskDetail d;
    d.driveByte = 0x80;
    d.sectorCount = sectors.size() / 512;
    d.sizeText = FormatSectorSize(d.sectorCount);
    source.detail = d;
    std::vector<uint8_t> block(kSavedBlockSize, 0);
    const DriveNodeBytes node = SerializeDriveNode(source);
    const DiskDetailBytes detail = SerializeDiskDetail(d);
    std::copy(node.begin(), node.end(), block.begin());
    std::copy(detail.begin(), detail.end(), block.begin() + kDriveNodeRecordSize);
    InfoRecordBytes record{};
    ASSERT_TRUE(MakeInfoRecord("14-Dec-2026", path.string(), INFO_KIND_DISK_IMAGE, INFO_STATUS_COMPLETED, record));
    std::vector<uint8_t> trailer(kSavedBlockSize, 0);
    std::copy(record.begin(), record.end(), trailer.begin());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(sectors.data()), static_cast<std::streamsize>(sectors.size()));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    out.write(reinterpret_cast<const char*>(trailer.data()), static_cast<std::streamsize>(trailer.size()));
}

int CountKinds(uint8_t a, uint8_t b) {
    int n = 0;
    for (const DriveNode* d = TheApp().State().source.m_pDriveList; d; d = d->next) n += d->kind == a || d->kind == b;
    return n;
}

TEST(LostVolume, ResumePageSearchesADiskImageAndListsItsLostVolumes) {
    test::TempDir dir;
    std::vector<uint8_t> vol = FatVolume(dir.path(), 2048);
    if (vol.empty()) SKIP_UNLESS_CI() << "mkfs.fat is not installed";
    AppState& s = TheApp().State();
    if (!s.source.m_pDriveList) GTEST_SKIP() << "no drive is listed: the page opens no image into an empty drive list";
    // A disk whose partition table is all zeros, with a FAT volume at 2048.
    std::vector<uint8_t> disk((2048 + 32768 + 2048) * 512, 0);
    std::copy(vol.begin(), vol.end(), disk.begin() + 2048 * 512);
    const fs::path image = dir.path() / "lost-disk.img";
    WriteDiskImage(image, disk);

    RegisterLostVolumeScreens();
    s.start.m_nMainTab = TAB_RECOVERY;
    CTransLayerDlg frame(TheApp());
    frame.Create();
    frame.show();
    CZOKRADlg* content = frame.ContentDialog();
    ASSERT_NE(content, nullptr);
    content->OnTabResume();
    QApplication::processEvents();
    auto* page = qobject_cast<CResumeRecovery*>(content->Page(StartPage::Resume));
    ASSERT_NE(page, nullptr);
    page->PathEdit()->setText(QString::fromStdString(image.string()));
    QApplication::processEvents();
    ASSERT_TRUE(page->SearchLostButton()->isVisible());
    ASSERT_TRUE(page->SearchLostButton()->isEnabled());
    const int rowsBefore = page->VolumeList()->GetItemCount();

    // The window runs modally over the page and comes back by itself.
    page->SearchLostButton()->click();
    QApplication::processEvents();

    EXPECT_EQ(CountKinds(NODE_DISK_IMAGE, NODE_DISK_IMAGE), 0);  // the search's disk node is gone again
    std::vector<DriveNode*> lost;
    for (DriveNode* n = s.source.m_pDriveList; n; n = n->next)
        if (n->kind == NODE_IMAGE_LOST_QUICK || n->kind == NODE_IMAGE_LOST_DEEP) lost.push_back(n);
    ASSERT_EQ(lost.size(), 1u);  // found in the image file: image kinds
    const VolumeDetail& v = *lost[0]->Volume();
    EXPECT_EQ(v.startSector, 2048u);
    EXPECT_EQ(v.diskByte, DISK_BYTE_LOST_IN_IMAGE);
    EXPECT_EQ(v.label, "IMG_Sector_2048");
    EXPECT_EQ(v.typeText, "FIXED_IMG_LOST");
    EXPECT_EQ(s.scaninfo.m_bLostInImage, 1);

    CXColorListCtrl* list = page->VolumeList();
    ASSERT_EQ(list->GetItemCount(), rowsBefore + 1);
    const int row = list->GetItemCount() - 1;
    EXPECT_EQ(list->GetItemText(row, 0), QString::fromStdString(v.rootPath));
    EXPECT_EQ(list->GetItemText(row, 1), QStringLiteral("IMG_Sector_2048"));
    EXPECT_EQ(list->GetItemText(row, 2), QStringLiteral("FIXED_IMG_LOST"));
    EXPECT_EQ(list->GetItemText(row, 3), QString::fromStdString(v.fsName));
    EXPECT_EQ(list->GetItemText(row, 4), QString::fromStdString(v.sizeText));
    EXPECT_TRUE(list->isVisible());
    EXPECT_TRUE(page->SearchLostButton()->isVisible());
    EXPECT_FALSE(page->SearchLostButton()->isEnabled());
    SaveGrab(&frame, "resume-lost-volumes");

    // The row is the source of an ordinary scan of the found volume.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualItemRect(list->item(row, 0)).center());
    QApplication::processEvents();
    EXPECT_EQ(s.source.m_pCurrentDrive, lost[0]);
    EXPECT_EQ(s.source.m_llRangeEnd, v.sectorCount);
    content->CloseOptionPanel();

    // Opening the image again asks first; No keeps the found volumes.
    {
        MessageRecorder no(IDNO);
        page->OnPathChanged();
        ASSERT_EQ(no.texts.size(), 1);
        EXPECT_EQ(no.texts.front(), StringText(IDS_ASK_REFRESH_VOLUME_LIST));
    }
    EXPECT_EQ(list->GetItemCount(), rowsBefore + 1);
    EXPECT_EQ(CountKinds(NODE_IMAGE_LOST_QUICK, NODE_IMAGE_LOST_DEEP), 1);
    {
        MessageRecorder yes(IDYES);
        page->OnPathChanged();
        EXPECT_EQ(yes.texts.size(), 1);
    }
    EXPECT_EQ(list->GetItemCount(), rowsBefore);
    EXPECT_EQ(CountKinds(NODE_IMAGE_LOST_QUICK, NODE_IMAGE_LOST_DEEP), 0);
    EXPECT_EQ(s.scaninfo.m_bLostInImage, 0);
    EXPECT_TRUE(page->SearchLostButton()->isEnabled());
    content->CloseOptionPanel();
    QApplication::processEvents();
}

}  // namespace
}  // namespace morvane
