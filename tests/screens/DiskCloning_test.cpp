// The Disk Clone page and the cloning window, driven as a user would: the
// pair checks on the red message line, the option panel opened for a valid
// pair, a clone of one image disk onto another compared byte for byte,
// unreadable sectors, a failing destination that must never say
// "completed", Stop with its question, Back to the tools tab, and the route
// from the option panel's Start Cloning. Each screen is grabbed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

#include "LoopDevice.h"
#include "ScreensTestEnv.h"
#include "TestDisks.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "disktools/DiskClone.h"
#include "gui/console/ConsoleUi.h"
#include "gui/disktools/BlockMap.h"
#include "gui/disktools/DiskClonePage.h"
#include "gui/disktools/DiskCloning.h"
#include "gui/disktools/DiskToolScreens.h"
#include "gui/start/FeatureBar.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/TransLayerDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/XBitmapButton.h"
#include "device/DeviceMap.h"
#include "res/StringIds.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::MessageRecorder;
using test::RunUntil;
using test::SaveGrab;
using test::TheApp;

// Drives the clone page and the cloning window and reads back widgets, log text, result and shared
// application state. The disks are either image files written here and attached by TestDisks, or a
// GatedSource and a CloneWriter handed to the window in their place. The chosen pair travels in
// the two clone disk fields of the application state, set by the page or by ChooseDisks before the
// window is built. Sources and writers are put in before show(); after that a test runs the event
// loop until Ended(). SectorByte gives the content of images and fake sources alike.
constexpr int kFirstDisk = 100;  // the test's disks, far from the machine's and the sample's
constexpr uint64_t kSectors = 4000;

// Eight runs of 64 bytes with rising values, so no sector is all zero and neighbours differ:
// sector 0 holds 1 to 8, sector 1 holds 8 to 15. The cast keeps the low byte, so sector 36 runs
// 253, 254, 255, 0 and on to 4, and the values repeat after 256 sectors.
uint8_t SectorByte(uint64_t sector, size_t i) { return static_cast<uint8_t>(sector * 7 + i / 64 + 1); }

// The file is cut to nothing and then written one sector at a time, so its length is exactly
// sectors * 512 bytes: 4000 sectors make 2048000.
void WritePattern(const fs::path& file, uint64_t sectors) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::array<char, 512> s{};
    for (uint64_t n = 0; n < sectors; ++n) {
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(SectorByte(n, i));
        out.write(s.data(), s.size());
    }
}

// Writes only the last byte; the bytes skipped by the seek read back as zero. bytes must be at
// least 1, because the seek goes to bytes - 1.
void WriteZeros(const fs::path& file, uint64_t bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.seekp(static_cast<std::streamoff>(bytes) - 1);
    out.put('\0');
}

// Reads the whole file into memory. A file that cannot be opened gives an empty vector, not an
// error.
std::vector<uint8_t> ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The test's disks, numbered from kFirstDisk.
struct TestDisks : test::TestDisks {
    // The order of the vector is the numbering the tests count on: SOURCE, TARGET, SMALL and LOOP
    // become disks 100, 101, 102 and 103.
    explicit TestDisks(const std::vector<std::pair<std::string, fs::path>>& disks)
        : test::TestDisks(kFirstDisk, disks) {}
};

// A start screen on the Disk Tools tab with the Disk Clone page open.
struct CloneScreen {
    // The clone screens are registered before the frame is created, and the Clone page is then
    // expected to be a CDiskClone. On return the Create Disk Clone section is open and pending
    // events have been handled.
    CloneScreen() : frame(TheApp()) {
        RegisterDiskCloneScreens();
        frame.Create();
        frame.show();
        QApplication::processEvents();
        // Done before the tools tab opens, so that no device refresh replaces the map that holds
        // the test's disks.
        test::HoldDeviceWatcher(content());
        content()->OnTabTools();
        CSliderButton* bar = content()->BarTools();
        const int index = bar->FindPage("Create Disk Clone");
        // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
        // constructor. The index is therefore tested again before it is used on Pages().
        EXPECT_GE(index, 0);
        if (index >= 0 && !bar->Pages()[static_cast<size_t>(index)].bOpen) bar->OnHeaderClicked(index);
        QApplication::processEvents();
    }
    // The panel is closed while the frame still exists, and the events this leaves behind are
    // handled before the frame member is destroyed.
    ~CloneScreen() {
        if (CZOKRADlg* c = content()) c->CloseOptionPanel();
        QApplication::processEvents();
    }
    CZOKRADlg* content() const { return frame.ContentDialog(); }
    // Null when the Clone page is of another class, so a test asserts on it before use.
    CDiskClone* page() const { return qobject_cast<CDiskClone*>(content()->Page(StartPage::Clone)); }
    // The panel object may exist while hidden, so both its presence and its visibility count.
    bool PanelOpen() const { return content()->OptionPanel() && content()->OptionPanel()->isVisible(); }
    CTransLayerDlg frame;
};

// Attaches a file as a loop block device for the life of the object. path stays empty when the
// process is not root or losetup gives no name, so a caller tests path and leaves out the loop
// case when it is empty.
struct LoopDevice {
    std::string path;
    fs::path image;
    explicit LoopDevice(const fs::path& file) : image(file) {
        if (geteuid() != 0) return;
        if (FILE* p = ::popen(("losetup -f --show '" + file.string() + "' 2>/dev/null").c_str(), "r")) {
            std::array<char, 128> buf{};
            // losetup prints the device name on one line; the newline read with it is trimmed
            // below, since the path is later passed to stat and to the device map.
            if (std::fgets(buf.data(), buf.size(), p)) path = buf.data();
            ::pclose(p);
        }
        while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    }
    ~LoopDevice() {
        // Detaches only what was attached here. The image file has to exist until then, so a
        // LoopDevice is declared after the TempDir that holds its file and is destroyed before it.
        if (!path.empty()) test::DetachLoopDevice(path, image);
    }
};

// ---- the page ------------------------------------------------------------------------

TEST(DiskClonePage, ChecksEachPairOnTheMessageLineAndOpensThePanelForAValidOne) {
    test::TempDir dir;
    WritePattern(dir.path() / "src.img", kSectors);
    // The target has exactly the size of the source, which must be accepted. The next file is one
    // sector shorter, 2047488 against 2048000 bytes, and must be refused.
    WriteZeros(dir.path() / "dst.img", kSectors * 512);
    WriteZeros(dir.path() / "small.img", (kSectors - 1) * 512);
    // Twice the source's size, so that a refusal of the loop disk can only come from its being the
    // system disk and not from its size.
    WriteZeros(dir.path() / "loop.bin", 2 * kSectors * 512);
    LoopDevice loop(dir.path() / "loop.bin");
    std::vector<std::pair<std::string, fs::path>> disks = {
        {"SOURCE", dir.path() / "src.img"}, {"TARGET", dir.path() / "dst.img"}, {"SMALL", dir.path() / "small.img"}};
    // Appended last, so that it becomes disk 103 and the numbers of the other three do not depend
    // on whether a loop device could be had.
    if (!loop.path.empty()) disks.push_back({"LOOP", loop.path});
    TestDisks attached(disks);
    CloneScreen screen;
    CDiskClone* page = screen.page();
    ASSERT_NE(page, nullptr) << "the Disk Clone page replaces the built-in one";
    // The machine's own view, of which only the root device is replaced when there is a loop disk.
    // It is handed to the page before any pair is chosen, so the checks below work with it.
    CloneSystemView view = ReadCloneSystemView();
    if (!loop.path.empty()) {
        struct stat s {};
        ASSERT_EQ(::stat(loop.path.c_str(), &s), 0);
        view.rootDevice = s.st_rdev;  // the running system on the loop device
    }
    page->SetSystemView(view);
    page->FillDiskCombos();

    // The lists: every fixed disk in both, sorted by text, nothing chosen.
    QComboBox* source = page->SourceCombo();
    QComboBox* dest = page->DestCombo();
    EXPECT_EQ(source->objectName(), "1055");
    EXPECT_EQ(dest->objectName(), "1056");
    // Equal counts show that the lists hold the attached test disks and no others.
    ASSERT_EQ(source->count(), static_cast<int>(disks.size()));
    ASSERT_EQ(dest->count(), source->count());
    // Strictly rising texts prove the order and also that no two entries read the same.
    for (int i = 1; i < source->count(); ++i) EXPECT_LT(source->itemText(i - 1), source->itemText(i));
    EXPECT_EQ(source->currentIndex(), -1);
    // The entry is found by its data, the disk number. 4000 sectors of 512 bytes are 2000 KB, so
    // the text is "SOURCE [SN-SOURCE] 2000 KB (Disk 100)".
    EXPECT_EQ(source->itemText(source->findData(kFirstDisk)),
              QString("SOURCE [SN-SOURCE] %1 KB (Disk %2)").arg(kSectors / 2).arg(kFirstDisk));

    AppState& s = TheApp().State();
    // The application state is shared by the tests. Clearing both disks makes sure that the
    // numbers checked for the valid pair were put there by this page.
    s.disktools.m_nCloneSourceDisk = -1;
    s.disktools.m_nCloneDestDisk = -1;
    // The first argument picks the side: true is the source, false the destination.
    ASSERT_TRUE(page->ChooseDisk(true, kFirstDisk));
    EXPECT_TRUE(page->MessageLine()->text().isEmpty()) << "one side alone is not checked";
    EXPECT_FALSE(screen.PanelOpen());

    struct Case {
        int dest;
        unsigned message;  // 0: a valid pair
        const char* grab;
    };
    // The valid pair comes last: the refused ones need a panel that is still closed, and the check
    // after the loop needs one that is open.
    std::vector<Case> cases = {
        {kFirstDisk, IDS_SAME_SOURCE_AND_DESTINATION, "clone-page-same"},
        {kFirstDisk + 2, IDS_DESTINATION_TOO_SMALL, "clone-page-too-small"},
        {kFirstDisk + 1, 0, "clone-page-valid"},
    };
    // Position 2 is just before the valid pair, which gives the order same, too small, system,
    // valid.
    if (!loop.path.empty())
        cases.insert(cases.begin() + 2, {kFirstDisk + 3, IDS_SYSTEM_DISK_AS_DESTINATION, "clone-page-system"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grab);
        ASSERT_TRUE(page->ChooseDisk(false, c.dest));
        QApplication::processEvents();
        if (c.message != 0) {
            EXPECT_EQ(page->MessageLine()->text(), Str(c.message));
            EXPECT_FALSE(screen.PanelOpen()) << "a refused pair leaves the panel closed";
        } else {
            EXPECT_TRUE(page->MessageLine()->text().isEmpty());
            EXPECT_TRUE(screen.PanelOpen());
            EXPECT_EQ(s.disktools.m_nCloneSourceDisk, kFirstDisk);
            EXPECT_EQ(s.disktools.m_nCloneDestDisk, kFirstDisk + 1);
        }
        SaveGrab(screen.content(), c.grab);
    }
    // The message line is red.
    EXPECT_EQ(page->MessageLine()->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    // Choosing a refused destination again closes the panel of the valid pair.
    ASSERT_TRUE(page->ChooseDisk(false, kFirstDisk + 2));
    QApplication::processEvents();
    EXPECT_FALSE(screen.PanelOpen());
}

// ---- the window ----------------------------------------------------------------------

// A source that fails on chosen sectors, and whose reads at or past gateAt
// wait for the gate to open.
class GatedSource final : public BlockSource {
public:
    // With the default gateAt no read can reach past the gate, so a source built without one never
    // waits.
    GatedSource(uint64_t sectors, std::set<uint64_t> bad, uint64_t gateAt = UINT64_MAX)
        : m_sectors(sectors), m_bad(std::move(bad)), m_gateAt(gateAt) {}
    // Waits at the gate first, then checks the range, then fills the buffer sector by sector. One
    // bad sector fails the whole read, so a caller has to read in smaller pieces to find which one
    // it is: with 10 bad, a read of 8 to 15 fails while 9 or 11 alone succeeds.
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        const uint64_t count = byteCount / 512;
        // The end of the read counts, not its start. With gateAt 5000 a read of 4990 to 4999
        // passes, and one of 4995 to 5004 waits as a whole.
        if (sector + count > m_gateAt) {
            std::unique_lock lock(m_mutex);
            m_waiting = true;
            // The wait tests m_open, so neither a spurious wake-up nor a gate opened before this
            // read arrived leads it astray. The lock is released while waiting, which lets
            // Waiting() and Open() in.
            m_cv.wait(lock, [&] { return m_open; });
        }
        // The count is compared with what is left after sector, so the check cannot overflow. A
        // read that runs past the end fails without filling anything.
        if (sector > m_sectors || count > m_sectors - sector) return false;
        for (uint64_t n = sector; n < sector + count; ++n) {
            if (m_bad.count(n)) return false;
            auto* out = static_cast<uint8_t*>(buffer) + (n - sector) * 512;
            for (size_t i = 0; i < 512; ++i) out[i] = SectorByte(n, i);
        }
        return true;
    }
    uint64_t SectorCount() const override { return m_sectors; }
    // Stays true after the gate has opened: it tells that a read has reached the gate, not that
    // one is held there now. The mutex is needed because the reader is blocked on another thread.
    bool Waiting() {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }
    // The gate stays open for good, so later reads pass without waiting.
    void Open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    uint64_t m_sectors;
    std::set<uint64_t> m_bad;
    uint64_t m_gateAt;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_waiting = false;
    bool m_open = false;
};

// A destination that is full from sector 2048 on: writes that start there or later end with
// ENOSPC, earlier ones succeed in full.
class FailingWriter final : public CloneWriter {
public:
    IoResult Write(uint64_t offset, const void*, size_t length) override {
        IoResult r;
        // Only the start of the write is compared. In pieces of 5 sectors the one at 2045 still
        // succeeds although it ends at 2049, and the one at 2050 is the first to fail.
        if (offset >= 2048 * 512) {
            r.error = ENOSPC;
            return r;
        }
        r.bytes = length;
        r.complete = true;
        return r;
    }
    int Sync() override { return 0; }
};

// Takes everything.
class SinkWriter final : public CloneWriter {
public:
    // Reports the full length as written without looking at the data, so a clone of any size needs
    // no disk space.
    IoResult Write(uint64_t, const void*, size_t length) override {
        IoResult r;
        r.bytes = length;
        r.complete = true;
        return r;
    }
    int Sync() override { return 0; }
};

// Writes the pair straight into the state fields that the page fills for a valid pair, without the
// page's checks.
void ChooseDisks(int source, int dest) {
    AppState& s = TheApp().State();
    s.disktools.m_nCloneSourceDisk = source;
    s.disktools.m_nCloneDestDisk = dest;
}

// An empty log gives one empty line, not an empty list.
QStringList LogLines(const CDiskCloning& w) { return w.m_log->toPlainText().split('\n'); }

TEST(DiskCloningWindow, ClonesOneImageDiskOntoAnotherAndSaysCompleted) {
    test::TempDir dir;
    WritePattern(dir.path() / "src.img", kSectors);
    WriteZeros(dir.path() / "dst.img", kSectors * 512);
    TestDisks attached({{"SOURCE", dir.path() / "src.img"}, {"TARGET", dir.path() / "dst.img"}});
    ChooseDisks(kFirstDisk, kFirstDisk + 1);
    // In place before the window exists, so the end message is recorded and answered at once and
    // does not block the test.
    MessageRecorder boxes(IDOK);
    CDiskCloning window(TheApp());
    window.SetRetryDelay(0);
    window.show();
    // Checked before the event loop has run, while the clone cannot yet have been reported as
    // ended.
    EXPECT_FALSE(window.m_btnBack->isEnabled());
    EXPECT_FALSE(window.m_btnClose->isEnabled());
    EXPECT_FALSE(window.m_btnMaximize->isEnabled());
    ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
    EXPECT_EQ(window.Result().outcome, CloneResult::Outcome::Completed);
    // Both files have the same length, so whole files can be compared. The target was all zero and
    // no pattern sector is, so a sector left out would show.
    EXPECT_EQ(ReadAll(dir.path() / "dst.img"), ReadAll(dir.path() / "src.img"));
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_EQ(boxes.texts[0], Str(IDS_CLONING_COMPLETED));
    // The map's cells hold 3 sectors for this disk: 1536 bytes are 0.00146 MB, shown as 0.001.
    EXPECT_EQ(window.m_textBlockSize->text(), CloneBlockSizeText(3));
    EXPECT_EQ(window.m_textBlockSize->text(), "0.001 MB");
    const QStringList log = LogLines(window);
    ASSERT_GE(log.size(), 4);
    EXPECT_EQ(log[0], "Disk cloning process started");
    EXPECT_TRUE(log[2].contains("(Disk 100)") && log[2].contains("(Disk 101)")) << log[2].toStdString();
    EXPECT_TRUE(log.back().startsWith(Str(IDS_CLONING_COMPLETED_AT)));
    // The first cell, one in the middle and the last one of the map. Cell 700 stands for sectors
    // 2100 to 2102.
    for (size_t cell : {size_t(0), size_t(700), kBlockMapCells - 1})
        EXPECT_EQ(window.m_map->CellState(cell), BlockCellState::Done);
    EXPECT_FALSE(window.m_btnStop->isEnabled());
    EXPECT_TRUE(window.m_btnBack->isEnabled());
    SaveGrab(&window, "disk-cloning-done");

    // Back: the tools tab with the clone's task code.
    QTest::mouseClick(window.m_btnBack, Qt::LeftButton);
    EXPECT_FALSE(window.isVisible());
    // These two values are what the next start screen finds in the state when it opens after Back.
    EXPECT_EQ(TheApp().State().scan.m_nScanMode, SCAN_CLONE_DONE);
    EXPECT_EQ(TheApp().State().start.m_nMainTab, TAB_TOOLS);
}

// Both cases read the same kind of source with sectors 10 and 5000 bad; only the writer differs.
// No images are attached, since the opener and the override stand in for both disks.
TEST(DiskCloningWindow, UnreadableSectorsAndAFailingDestination) {
    struct Case {
        const char* grab;
        bool failWrites;
        CloneResult::Outcome outcome;
        unsigned picture;
        QString starts;
    };
    // The first message must go on with the count of unreadable sectors, 2; the second must name
    // sector 2050.
    const Case cases[] = {
        {"disk-cloning-bad-sectors", false, CloneResult::Outcome::Completed, IDB_MSG_INFO,
         Str(IDS_CLONING_COMPLETED) + "\n\n" + Str(IDS_CLONE_UNREADABLE_SECTORS) + "2"},
        {"disk-cloning-write-failed", true, CloneResult::Outcome::WriteFailed, IDB_MSG_ERROR,
         Str(IDS_CLONE_WRITE_FAILED) + "2050"},  // the first piece of 5 past 2048
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grab);
        ChooseDisks(kFirstDisk, kFirstDisk + 1);
        MessageRecorder boxes(IDOK);
        CDiskCloning window(TheApp());
        window.SetRetryDelay(0);
        // The source is made once, when the lambda is made, and each call hands out the same
        // object. The disk number passed in is ignored.
        window.SetSourceOpener(
            [source = std::make_shared<GatedSource>(8000, std::set<uint64_t>{10, 5000})](uint8_t) { return source; });
        // The size given with the writer is 8000 sectors, equal to the source, so the pair is not
        // refused as too small.
        if (c.failWrites) window.SetTargetOverride(std::make_shared<FailingWriter>(), 8000 * 512);
        else window.SetTargetOverride(std::make_shared<SinkWriter>(), 8000 * 512);
        window.show();
        ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
        EXPECT_EQ(window.Result().outcome, c.outcome);
        ASSERT_EQ(boxes.texts.size(), 1);
        EXPECT_TRUE(boxes.texts[0].startsWith(c.starts)) << boxes.texts[0].toStdString();
        EXPECT_FALSE(boxes.texts[0].contains("completed") && c.failWrites);
        EXPECT_EQ(CloneEndMessageFor(window.Result()).picture, c.picture);
        const QString log = window.m_log->toPlainText();
        if (c.failWrites) {
            EXPECT_FALSE(log.contains(Str(IDS_CLONING_COMPLETED_AT)));
            // 410 pieces of 5 sectors went through before the failure. Sector 10, unreadable in
            // this case too, is counted among the 2050.
            EXPECT_TRUE(log.contains(Str(IDS_CLONE_SECTORS_COPIED) + "2050 / 8000"));
        } else {
            EXPECT_TRUE(log.contains(Str(IDS_SURFACE_UNREADABLE_SECTORS) + "10"));
            EXPECT_TRUE(log.contains(Str(IDS_SURFACE_UNREADABLE_SECTORS) + "5000"));
            // 8000 sectors in cells of 5: the cells of the bad sectors are red.
            EXPECT_EQ(window.m_map->CellState(10 / 5), BlockCellState::Bad);
            EXPECT_EQ(window.m_map->CellState(5000 / 5), BlockCellState::Bad);
            // 11 / 5 + 1 is cell 3, sectors 15 to 19, the neighbour of the bad cell 2: one bad
            // sector must not colour more than its own cell.
            EXPECT_EQ(window.m_map->CellState(11 / 5 + 1), BlockCellState::Done);
        }
        SaveGrab(&window, c.grab);
    }
}

TEST(DiskCloningWindow, StopAskedAndAnsweredYesEndsWithTheLogTellingHowFar) {
    ChooseDisks(kFirstDisk, kFirstDisk + 1);
    // The gate at sector 5000 of 20000 holds the clone halfway, so Stop is clicked while it is
    // certainly running, whatever the machine's speed.
    auto source = std::make_shared<GatedSource>(20000, std::set<uint64_t>{}, 5000);
    CDiskCloning window(TheApp());
    window.SetSourceOpener([source](uint8_t) { return source; });
    window.SetTargetOverride(std::make_shared<SinkWriter>(), 20000 * 512);
    window.show();
    // Without this wait the click could come before the first sectors are copied.
    ASSERT_TRUE(RunUntil([&] { return source->Waiting(); }));
    EXPECT_TRUE(window.m_btnStop->isEnabled());
    {
        // No: nothing changes.
        MessageRecorder boxes(IDNO);
        QTest::mouseClick(window.m_btnStop, Qt::LeftButton);
        ASSERT_EQ(boxes.texts.size(), 1);
        EXPECT_EQ(boxes.texts[0], Str(IDS_ASK_STOP_CLONING));
        EXPECT_TRUE(window.m_btnStop->isEnabled());
    }
    // Made after the No recorder has gone out of scope. It lives to the end of the test, so its
    // count also takes in any message shown when the clone ends.
    MessageRecorder boxes(IDYES);
    QTest::mouseClick(window.m_btnStop, Qt::LeftButton);
    // The button goes off at once, although the reader is still held at the gate and the clone has
    // not ended.
    EXPECT_FALSE(window.m_btnStop->isEnabled());
    SaveGrab(&window, "disk-cloning-stopping");
    // Opened only after Yes: the held read then returns to a clone that has already been told to
    // stop. Opened earlier, the clone might run to its end.
    source->Open();
    ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
    EXPECT_EQ(window.Result().outcome, CloneResult::Outcome::Stopped);
    EXPECT_EQ(boxes.texts.size(), 1) << "no end message after a stop";
    const QStringList log = LogLines(window);
    ASSERT_GE(log.size(), 2);
    EXPECT_TRUE(log[log.size() - 2].startsWith(Str(IDS_CLONING_STOPPED_AT)));
    // The number comes from the result itself, so the log and the result must agree on how far the
    // copy got.
    EXPECT_TRUE(log.back().startsWith(Str(IDS_CLONE_SECTORS_COPIED) + QString::number(window.Result().sectorsDone) +
                                      " / 20000"))
        << log.back().toStdString();
    EXPECT_LT(window.Result().sectorsDone, 20000u);
    EXPECT_TRUE(window.m_btnBack->isEnabled());
    EXPECT_TRUE(window.m_btnClose->isEnabled());
    SaveGrab(&window, "disk-cloning-stopped");
}

TEST(DiskCloningWindow, RefusedDestinationShowsItsReasonAndWritesNothing) {
    test::TempDir dir;
    WritePattern(dir.path() / "src.img", kSectors);
    // 1000 sectors against the source's 4000, and all zero, so that a single written pattern
    // sector would show in the comparison below.
    WriteZeros(dir.path() / "small.img", 1000 * 512);
    TestDisks attached({{"SOURCE", dir.path() / "src.img"}, {"SMALL", dir.path() / "small.img"}});
    ChooseDisks(kFirstDisk, kFirstDisk + 1);
    MessageRecorder boxes(IDOK);
    CDiskCloning window(TheApp());
    window.show();
    ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
    EXPECT_EQ(window.Result().outcome, CloneResult::Outcome::Refused);
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_TRUE(boxes.texts[0].startsWith(Str(IDS_DESTINATION_TOO_SMALL)));
    EXPECT_EQ(ReadAll(dir.path() / "small.img"), std::vector<uint8_t>(1000 * 512, 0));
    SaveGrab(&window, "disk-cloning-refused");
}

// The option panel's Start Cloning (both questions answered Yes) runs the
// window; Back brings the start screen back on the tools tab.
TEST(DiskCloningWindow, StartCloningFromThePanelRunsTheWindow) {
    test::TempDir dir;
    WritePattern(dir.path() / "src.img", kSectors);
    WriteZeros(dir.path() / "dst.img", kSectors * 512);
    TestDisks attached({{"SOURCE", dir.path() / "src.img"}, {"TARGET", dir.path() / "dst.img"}});
    // Needed before the navigator runs, because the navigator opens the cloning window as a task
    // screen.
    RegisterDiskCloneScreens();
    ASSERT_TRUE(HasTaskScreen(TaskScreen::DiskCloning));
    AppState& s = TheApp().State();
    // One answer serves all three boxes: Yes to both questions, and the same value for the end
    // message.
    MessageRecorder boxes(IDYES);
    CScreenNavigator& nav = CScreenNavigator::Instance();
    nav.Reset();
    int starts = 0;
    bool windowSeen = false;
    // nav.Run() does not return until the screens are over, so the test cannot press Back itself.
    // Every 20 ms this timer looks for a visible cloning window that has ended and leaves it
    // through OnBack().
    QTimer driver;
    driver.setInterval(20);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* window = qobject_cast<CDiskCloning*>(w);
            if (!window || !window->isVisible() || !window->Ended()) continue;
            windowSeen = true;
            window->OnBack();
        }
    });
    driver.start();
    int modeOnReturn = 0, tabOnReturn = -1;
    // Replaces the navigator's start screen. The first call chooses the pair and starts the clone,
    // the second notes the state left by Back and cancels, which ends nav.Run().
    nav.m_fnRunStartScreen = [&](CZOKRAApp& app) {
        ++starts;
        // Noted before a new frame is built, so that nothing the frame does on opening can change
        // the values.
        if (starts == 2) {
            modeOnReturn = s.scan.m_nScanMode;
            tabOnReturn = s.start.m_nMainTab;
        }
        CTransLayerDlg frame(app);
        // Runs once DoModal() below has its event loop going. The captured references stay valid
        // because DoModal() returns only after the frame is done.
        QTimer::singleShot(0, [&] {
            CZOKRADlg* c = frame.ContentDialog();
            // The test's disks live in the device map only until the next refresh.
            test::HoldDeviceWatcher(c);
            if (starts == 1) {
                c->OnTabTools();
                auto* page = qobject_cast<CDiskClone*>(c->Page(StartPage::Clone));
                if (!page) {
                    // Cancelling ends the run with starts at 1, so the test fails on the count
                    // below and does not hang.
                    frame.done(IDCANCEL);
                    return;
                }
                page->FillDiskCombos();
                page->ChooseDisk(true, kFirstDisk);
                page->ChooseDisk(false, kFirstDisk + 1);
                if (!c->OptionPanel() || !c->OptionPanel()->isVisible()) {
                    frame.done(IDCANCEL);
                    return;
                }
                c->OptionPanel()->Button(IDC_PANEL_CLONING)->click();
            } else {
                frame.done(IDCANCEL);
            }
        });
        frame.DoModal();
    };
    nav.Run(TheApp());
    // The navigator is a single shared object and the function refers to locals of this test, so
    // it must not outlive it.
    nav.m_fnRunStartScreen = nullptr;
    driver.stop();
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(windowSeen);
    ASSERT_EQ(boxes.texts.size(), 3);
    EXPECT_EQ(boxes.texts[0], Str(IDS_ASK_ERASE_DESTINATION));
    EXPECT_EQ(boxes.texts[1], Str(IDS_ASK_SURE));
    EXPECT_EQ(boxes.texts[2], Str(IDS_CLONING_COMPLETED));
    EXPECT_EQ(ReadAll(dir.path() / "dst.img"), ReadAll(dir.path() / "src.img"));
    EXPECT_EQ(modeOnReturn, SCAN_CLONE_DONE);
    EXPECT_EQ(tabOnReturn, TAB_TOOLS);
}

}  // namespace
}  // namespace morvane
