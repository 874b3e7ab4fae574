// The surface scan window driven as a user would, with the real scan worker
// over a source that fails and delays on chosen sectors (the clock is the
// source's own, so slow reads need no sleeping): the map, the areas and the
// log show exactly those sectors; Stop asks, Continue goes on from where the
// scan stopped; a disk that cannot be opened says so; the option panel's
// task route scans the attached sample disk and Back returns.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "ScreensTestEnv.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "device/BlockSource.h"
#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "disktools/SurfaceScan.h"
#include "gui/disktools/BlockMap.h"
#include "gui/disktools/DiskScan.h"
#include "gui/disktools/DiskToolScreens.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/XBitmapButton.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {
namespace {

using test::MessageRecorder;
using test::RunUntil;
using test::SaveGrab;
using test::TheApp;

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kTotal = 200'000;  // cells of 114 sectors
constexpr int kNoSuchDisk = 126;      // no disk 126 on this machine
const QColor kRed(255, 0, 0), kReadWell(145, 169, 113), kWhite(255, 255, 255), kReadEarlier(255, 255, 0);

// Sectors that fail, sectors that take 3 s on the source's clock, and a gate:
// reads at or after gateAt wait until the gate opens.
class FaultSource final : public BlockSource {
public:
    bool Read(uint64_t sector, void*, uint32_t byteCount) override {
        const uint64_t count = byteCount / 512;
        std::unique_lock lock(m_mutex);
        if (sector + count > gateAt) {
            m_waiting = true;
            m_cv.wait(lock, [&] { return m_open; });
        }
        reads.emplace_back(sector, count);
        if (sector > kTotal || count > kTotal - sector) return false;
        bool ok = true;
        for (uint64_t s = sector; s < sector + count; ++s) {
            if (slow.count(s)) m_now += 3000 * kMs;
            if (bad.count(s)) ok = false;
        }
        m_now += kMs;
        return ok;
    }
    uint64_t SectorCount() const override { return kTotal; }
    uint64_t Now() {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    bool Waiting() {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }
    void Open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

    std::set<uint64_t> bad, slow;
    uint64_t gateAt = UINT64_MAX;
    std::vector<std::pair<uint64_t, uint64_t>> reads;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_now = 0;
    bool m_waiting = false;
    bool m_open = false;
};

bool Shown(QWidget* w) { return w->isVisibleTo(w->parentWidget()); }

QColor CellColour(const BlockMap& map, size_t cell) {
    return map.Bitmap().pixelColor(BlockMap::CellRect(cell).center());
}

// A fixed disk node for disk kNoSuchDisk, put in the drive list while a test runs.
struct FakeDiskInList {
    FakeDiskInList() {
        AppState& s = TheApp().State();
        node.kind = NODE_FIXED_DISK;
        DiskDetail d;
        d.driveByte = 0x80 + kNoSuchDisk;
        d.sectorCount = kTotal;
        DiskIdentity id;
        id.model = "TESTDISK 2000";
        id.serial = "SN-42";
        d.identity = id;
        node.detail = d;
        node.next = s.source.m_pDriveList;
        saved = s.source.m_pDriveList;
        s.source.m_pDriveList = &node;
        savedDisk = s.source.m_nSelectedDiskNo;
        s.source.m_nSelectedDiskNo = kNoSuchDisk;
    }
    ~FakeDiskInList() {
        AppState& s = TheApp().State();
        s.source.m_pDriveList = saved;
        s.source.m_nSelectedDiskNo = savedDisk;
        DiskScanProcessState().Reset();
    }
    DriveNode node;
    DriveNode* saved = nullptr;
    int savedDisk = 0;
};

std::vector<QString> LogLinesWith(const CDiskScan& w, int id) {
    std::vector<QString> out;
    const QString prefix = QString::fromStdString(LoadString(id));
    for (const QString& line : w.m_log->toPlainText().split('\n'))
        if (line.startsWith(prefix)) out.push_back(line.mid(prefix.size()));
    return out;
}

size_t CellOf(uint64_t sector) { return static_cast<size_t>(sector / ImagingSectorsPerCell(kTotal)); }

TEST(DiskScanWindow, MapAreasAndLogShowExactlyTheBadAndSlowSectors) {
    FakeDiskInList disk;
    auto source = std::make_shared<FaultSource>();
    source->bad = {5, 5000, 5001, kTotal - 1};
    source->slow = {100'000, 150'000};
    MessageRecorder boxes(IDOK);
    CDiskScan window(TheApp());
    window.SetSourceOpener([source](uint8_t) { return source; });
    window.SetClock([s = source.get()] { return s->Now(); });
    window.show();
    // While it runs only Stop (and minimise) can be pressed.
    EXPECT_FALSE(window.m_btnBack->isEnabled());
    EXPECT_FALSE(window.m_btnClose->isEnabled());
    EXPECT_TRUE(Shown(window.m_btnStop));
    EXPECT_FALSE(Shown(window.m_btnContinue));
    ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
    EXPECT_EQ(window.Result().outcome, SurfaceScanResult::Outcome::Completed) << window.Result().error;

    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_EQ(boxes.texts[0], "Scanning process completed.");
    EXPECT_EQ(window.m_textModel->text(), "TESTDISK 2000");
    EXPECT_EQ(window.m_textSerial->text(), "SN-42");
    EXPECT_EQ(window.m_textBlockSize->text(), "0.056 MB");
    EXPECT_EQ(window.m_textScannedArea->text(), "97.656 MB");
    EXPECT_EQ(window.m_textBadArea->text(), "2 KB");
    EXPECT_EQ(window.m_textSlowArea->text(), "1 KB");
    EXPECT_EQ(LogLinesWith(window, IDS_SURFACE_UNREADABLE_SECTORS),
              (std::vector<QString>{"5", "5000 - 5001 (2)", "199999"}));
    EXPECT_EQ(LogLinesWith(window, IDS_SURFACE_SLOW_SECTORS), (std::vector<QString>{"100000", "150000"}));
    EXPECT_EQ(LogLinesWith(window, IDS_ON_DISK), (std::vector<QString>{"TESTDISK 2000[SN-42]"}));
    const std::string runLog = TheApp().State().m_log.LogText();
    for (const char* line : {"Unreadable sector(s): 5000 - 5001 (2)", "Slow sector(s): 150000",
                             "Result: Scan area 97.656 MB, Bad area 2 KB, Slow area 1 KB"})
        EXPECT_NE(runLog.find(line), std::string::npos) << line;

    const std::set<size_t> badCells = {CellOf(5), CellOf(5000), CellOf(kTotal - 1)};
    const std::set<size_t> slowCells = {CellOf(100'000), CellOf(150'000)};
    for (size_t cell = 0; cell < kBlockMapCells; ++cell) {
        const QColor want = badCells.count(cell) ? kRed : slowCells.count(cell) ? SlowBlockColour() : kReadWell;
        ASSERT_EQ(CellColour(*window.m_map, cell), want) << "cell " << cell;
    }
    // The end: Continue in place of Stop, Back and close usable again.
    EXPECT_TRUE(Shown(window.m_btnContinue));
    EXPECT_FALSE(Shown(window.m_btnStop));
    EXPECT_TRUE(window.m_btnBack->isEnabled());
    EXPECT_TRUE(window.m_btnClose->isEnabled());
    EXPECT_FALSE(window.m_btnMaximize->isEnabled());
    SaveGrab(&window, "diskscan-bad-and-slow");

    // Esc does not end the window; close does, like Back.
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_TRUE(window.isVisible());
    TheApp().State().start.m_nMainTab = TAB_RECOVERY;
    window.m_btnClose->click();
    EXPECT_EQ(window.result(), IDOK);
    EXPECT_EQ(TheApp().State().start.m_nMainTab, TAB_TOOLS);
}

TEST(DiskScanWindow, StopAsksThenContinueGoesOnFromWhereItStopped) {
    FakeDiskInList disk;
    auto source = std::make_shared<FaultSource>();
    source->bad = {10, 150'000};
    source->gateAt = 100'000;
    MessageRecorder boxes(IDYES);
    CDiskScan window(TheApp());
    window.SetSourceOpener([source](uint8_t) { return source; });
    window.SetClock([s = source.get()] { return s->Now(); });
    window.show();
    ASSERT_TRUE(RunUntil([&] { return source->Waiting(); }));
    window.m_btnStop->click();
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_EQ(boxes.texts[0], QString::fromStdString(LoadString(IDS_ASK_STOP_DISK_SCAN)));
    source->Open();
    ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
    ASSERT_EQ(window.Result().outcome, SurfaceScanResult::Outcome::Stopped);
    EXPECT_EQ(boxes.texts.size(), 1) << "a stop shows no completion message";
    EXPECT_TRUE(Shown(window.m_btnContinue));
    EXPECT_FALSE(Shown(window.m_btnStop));
    EXPECT_EQ(LogLinesWith(window, IDS_DISK_SCAN_STOPPED_AT).size(), 1u);
    // The cell being read when the stop came (one piece) is finished; the
    // scan stops before the next one, and the later cells stay white.
    const size_t stoppedCell = CellOf(100'000) + 1;
    EXPECT_EQ(CellColour(*window.m_map, CellOf(10)), kRed);
    EXPECT_EQ(CellColour(*window.m_map, stoppedCell - 1), kReadWell);
    EXPECT_EQ(CellColour(*window.m_map, stoppedCell), kWhite);
    EXPECT_EQ(CellColour(*window.m_map, kBlockMapCells - 1), kWhite);
    EXPECT_TRUE(DiskScanProcessState().Started());
    SaveGrab(&window, "diskscan-stopped");

    // Continue: the cells scanned before show at once, before the continued
    // run reads anything (its reads wait at a gate): read well in yellow,
    // unreadable in red; the rest white.
    auto rest = std::make_shared<FaultSource>();
    rest->bad = source->bad;
    rest->gateAt = 0;
    struct OpenAtEnd {
        FaultSource& gate;
        ~OpenAtEnd() { gate.Open(); }  // a failed check never leaves the worker waiting
    } openAtEnd{*rest};
    window.SetSourceOpener([rest](uint8_t) { return rest; });
    window.SetClock([s = rest.get()] { return s->Now(); });
    // (While the run waits, the cell it reads shows as being read.)
    auto expectMap = [&](const QColor& before, const QColor& after) {
        for (size_t cell = 0; cell < kBlockMapCells; ++cell) {
            if (after == kWhite && cell == stoppedCell) continue;
            const bool bad = cell == CellOf(10) || (after != kWhite && cell == CellOf(150'000));
            const QColor want = bad ? kRed : (cell < stoppedCell ? before : after);
            ASSERT_EQ(CellColour(*window.m_map, cell), want) << "cell " << cell;
        }
    };
    window.m_btnContinue->click();
    window.Poll();
    expectMap(kReadEarlier, kWhite);
    ASSERT_TRUE(RunUntil([&] { return rest->Waiting(); }));
    window.Poll();
    EXPECT_TRUE(rest->reads.empty());
    expectMap(kReadEarlier, kWhite);
    EXPECT_EQ(CellColour(*window.m_map, stoppedCell), QColor(17, 67, 15));
    QLabel* earlierLegend = window.findChild<QLabel*>("1150");
    ASSERT_NE(earlierLegend, nullptr);
    EXPECT_EQ(earlierLegend->text(), "Processed Block(s)");
    SaveGrab(&window, "diskscan-continuing");
    rest->Open();
    ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
    ASSERT_EQ(window.Result().outcome, SurfaceScanResult::Outcome::Completed);
    ASSERT_EQ(boxes.texts.size(), 2);
    EXPECT_EQ(boxes.texts[1], "Scanning process completed.");
    // Nothing before the stop is read again; the cells of this run are
    // green, those of the earlier one stay yellow.
    ASSERT_FALSE(rest->reads.empty());
    EXPECT_GE(rest->reads.front().first, stoppedCell * ImagingSectorsPerCell(kTotal));
    EXPECT_EQ(window.Result().badRanges, (std::vector<SectorRange>{{150'000, 1}}));
    expectMap(kReadEarlier, kReadWell);
    EXPECT_FALSE(DiskScanProcessState().Started()) << "a completed scan starts again from sector 0";
    SaveGrab(&window, "diskscan-continued");
    window.m_btnBack->click();
    EXPECT_EQ(window.result(), IDOK);
}

TEST(DiskScanWindow, BackAfterAStopEndsTheScan) {
    FakeDiskInList disk;
    auto source = std::make_shared<FaultSource>();
    source->gateAt = 50'000;
    MessageRecorder boxes(IDYES);
    CDiskScan window(TheApp());
    window.SetSourceOpener([source](uint8_t) { return source; });
    window.show();
    ASSERT_TRUE(RunUntil([&] { return source->Waiting(); }));
    window.m_btnBack->click();  // disabled while scanning: nothing happens
    EXPECT_TRUE(window.isVisible());
    window.OnStopScanning();
    source->Open();
    ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
    EXPECT_TRUE(DiskScanProcessState().Started());
    window.m_btnBack->click();
    EXPECT_EQ(window.result(), IDOK);
    EXPECT_FALSE(DiskScanProcessState().Started());
}

TEST(DiskScanWindow, DiskThatCannotBeOpenedSaysSoAndReadsNothing) {
    FakeDiskInList disk;
    MessageRecorder boxes(IDOK);
    CDiskScan window(TheApp());
    window.show();
    ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
    EXPECT_EQ(window.Result().outcome, SurfaceScanResult::Outcome::CannotOpen);
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_EQ(boxes.texts[0], QString::fromStdString(LoadString(IDS_SURFACE_CANNOT_OPEN)));
    EXPECT_EQ(window.m_textBadArea->text(), "0 KB");
    for (size_t cell = 0; cell < kBlockMapCells; ++cell)
        ASSERT_EQ(CellColour(*window.m_map, cell), kWhite) << "cell " << cell;
    SaveGrab(&window, "diskscan-cannot-open");
}

// However small the window is made, it keeps every control: Back, Help,
// Stop and Continue at the bottom, close at the top right.
TEST(DiskScanWindow, NeverSmallerThanItsControls) {
    FakeDiskInList disk;
    MessageRecorder boxes(IDOK);
    CDiskScan window(TheApp());
    window.show();
    ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
    window.resize(200, 150);
    QCoreApplication::processEvents();
    for (QWidget* w : std::initializer_list<QWidget*>{window.m_btnBack, window.m_labelBack, window.m_btnHelp,
                                                      window.m_btnStop, window.m_btnContinue, window.m_btnClose})
        EXPECT_TRUE(window.rect().contains(w->geometry())) << w->objectName().toStdString() << " at "
                                                           << w->geometry().bottom() << " in a window of "
                                                           << window.height();
}

// The option panel's Scan Disk runs this screen through the task route; over
// the attached sample disk it reads every sector, and Back returns.
TEST(DiskScanWindow, TaskRouteScansTheSelectedDiskToTheEnd) {
    if (!test::SampleAttached()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img");
    AppState& s = TheApp().State();
    // The sample by the image the device map attached it from (another disk
    // of its size may be attached meanwhile).
    const DiskEntry* sample = CurrentDeviceMap()->FindDiskByPath(test::FixtureImage("sample-disk.img").string());
    ASSERT_NE(sample, nullptr);
    const int savedDisk = s.source.m_nSelectedDiskNo;
    s.source.m_nSelectedDiskNo = sample->driveByte - 0x80;
    RegisterDiskToolScreens();
    ASSERT_TRUE(HasTaskScreen(TaskScreen::DiskScan));
    MessageRecorder boxes(IDOK);
    bool seen = false;
    SurfaceScanResult result;
    QTimer driver;  // presses Back once the window has ended
    driver.setInterval(20);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* window = qobject_cast<CDiskScan*>(w);
            if (!window || !window->isVisible() || !window->Ended()) continue;
            seen = true;
            result = window->Result();
            SaveGrab(window, "diskscan-sample-disk");
            window->m_btnBack->click();
        }
    });
    driver.start();
    s.start.m_nMainTab = TAB_RECOVERY;
    const int code = RunTaskScreen(TaskScreen::DiskScan, TheApp(), nullptr);
    driver.stop();
    SetTaskScreenHook(TaskScreen::DiskScan, nullptr);
    s.source.m_nSelectedDiskNo = savedDisk;
    EXPECT_TRUE(seen);
    EXPECT_EQ(code, IDOK);
    EXPECT_EQ(result.outcome, SurfaceScanResult::Outcome::Completed) << result.error;
    EXPECT_EQ(result.sectorsRead, std::filesystem::file_size(test::FixtureImage("sample-disk.img")) / 512);
    EXPECT_EQ(result.badSectors, 0u);
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_EQ(boxes.texts[0], "Scanning process completed.");
    EXPECT_EQ(s.start.m_nMainTab, TAB_TOOLS);
}

}  // namespace
}  // namespace morvane
