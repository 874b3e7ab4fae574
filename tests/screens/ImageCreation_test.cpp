// The image creation window driven as a user would, with the real imaging
// worker: a sector range of the attached sample disk imaged to the end, bad
// sectors painted red, Stop with its question, failures that must never say
// "Image completed", and the whole route from the option panel's Start
// Imaging to the start screen that comes back. The block map alone is
// checked pixel by pixel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "ScreensTestEnv.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "scan/SavedRecords.h"
#include "device/BlockSource.h"
#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "gui/console/ConsoleUi.h"
#include "gui/disktools/BlockMap.h"
#include "gui/disktools/DiskToolScreens.h"
#include "gui/disktools/ImageCreation.h"
#include "gui/start/AskforSaveLog.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/TransLayerDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/XBitmapButton.h"
#include "platform/ByteReader.h"
#include "platform/Settings.h"
#include "res/StringIds.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::MessageRecorder;
using test::RunUntil;
using test::SaveGrab;
using test::TheApp;

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body.
// Inside a helper it would leave the helper alone and the test would run on without its disk.
#define REQUIRE_SAMPLE() \
    if (!test::SampleAttached()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img")

// Sectors here are absolute numbers on the disk. The range runs from 2048 up to, but not
// including, 10240, which is 4 MiB of data.
constexpr uint64_t kRangeStart = 2048;  // the first partition of the sample disk
constexpr uint64_t kRangeSectors = 8192;
// With 5 sectors to a cell, offset 8191 falls in cell 8191 / 5 = 1638. That cell holds just the
// two sectors 8190 and 8191, and the cells after it stand for no sector at all.
constexpr uint64_t kSectorsPerCell = 5;  // ceiling(8192 / 1763)

// Returns fewer bytes than asked, or none, when the file is missing or ends early. Callers must
// therefore check the size before they index into the result.
std::vector<uint8_t> ReadBytes(const fs::path& file, uint64_t offset, uint64_t size) {
    std::vector<uint8_t> bytes(size);
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    // gcount is what the last read really delivered. Without this trim a short file would look
    // like a full one padded with zeros.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

fs::path SampleFile() { return test::FixtureImage("sample-disk.img"); }

// The attached sample disk in the drive list.
// The sample's disk node, found by the image the device map attached it
// from (another disk of the same size may be attached meanwhile).
DriveNode* SampleDisk() {
    // The device map knows the disk by its image path and the drive list knows it by its drive
    // byte, so the lookup goes through both. Null means that the image is not attached or that the
    // list has no node for it yet.
    const DiskEntry* entry = CurrentDeviceMap()->FindDiskByPath(SampleFile().string());
    if (!entry) return nullptr;
    // The result points into the application's own list and is not a copy, so it stays good just
    // as long as that list is not rebuilt.
    for (DriveNode* d = TheApp().State().source.m_pDriveList; d; d = d->next)
        if (d->kind == NODE_FIXED_DISK && d->Disk() && d->Disk()->driveByte == entry->driveByte) return d;
    return nullptr;
}

// A missing history file counts as 0 bytes. Tests compare the size before and after a run, so the
// difference is also right when the run creates the file.
uint64_t HistoryBytes() {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(TheApp().State().config.m_strInstallPath) / "hInfo", ec);
    return ec ? 0 : size;
}

// The sample disk's file as the source, with sectors that cannot be read,
// and a gate: reads at or after gateAt wait until the gate opens.
class TestSource final : public BlockSource {
public:
    // The default gate of UINT64_MAX cannot be exceeded by a sector sum, so a source made without
    // a gate never waits.
    explicit TestSource(std::set<uint64_t> bad = {}, uint64_t gateAt = UINT64_MAX)
        : m_file(SampleFile()), m_bad(std::move(bad)), m_gateAt(gateAt) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        // The end of the request decides. With the gate at 2098, a read of sectors 2090 to 2097
        // passes because 2098 is not greater than the gate, while a read of 2096 to 2099 is held
        // as a whole although it starts below it.
        if (sector + byteCount / 512 > m_gateAt) {
            std::unique_lock lock(m_mutex);
            m_waiting = true;
            m_cv.notify_all();
            // The wait gives up the mutex while it sleeps, which lets the test thread get into
            // Waiting() and Open(). The predicate covers spurious wake-ups and a gate that was
            // opened before this read arrived.
            m_cv.wait(lock, [&] { return m_open; });
        }
        const uint64_t count = (byteCount + 511) / 512;
        // One bad sector fails the whole request and nothing is copied. To save the good
        // neighbours, the reader has to ask again in smaller pieces, and the bad sector test
        // depends on that.
        for (uint64_t s = sector; s < sector + count; ++s)
            if (m_bad.count(s)) return false;
        const std::vector<uint8_t> bytes = ReadBytes(m_file, sector * 512, byteCount);
        // A request that runs past the end of the file counts as a failed read, so no half-filled
        // buffer is reported as good.
        if (bytes.size() != byteCount) return false;
        std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(buffer));
        return true;
    }
    uint64_t SectorCount() const override { return fs::file_size(m_file) / 512; }
    // Stays true once a read has been held, even after the gate opens. It tells that the worker
    // has reached the gate, not that it is standing there now.
    bool Waiting() {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }
    // Opens the gate for good: the held read goes on and later ones do not stop. A test that sets
    // a gate must get here before it waits for the run to end, since the worker is blocked inside
    // Read until then.
    void Open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    fs::path m_file;
    std::set<uint64_t> m_bad;
    uint64_t m_gateAt;
    // Guards the two flags below, which the worker and the test thread share. The file, the bad
    // set and the gate position are fixed at construction and are read without it.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_waiting = false;
    bool m_open = false;
};

// Puts the source, range and target into the shared application state, so it has to run before the
// window is built and shown. The range end is exclusive: 2048 + 8192 gives 10240. The node is
// stored as a pointer and must outlive the run.
void SetTask(DriveNode* source, const fs::path& image, uint64_t start = kRangeStart, uint64_t sectors = kRangeSectors) {
    AppState& s = TheApp().State();
    s.source.m_pCurrentDrive = source;
    s.source.m_llRangeStart = start;
    s.source.m_llRangeEnd = start + sectors;
    s.source.m_strImageFilePath = image.string();
}

// Asks whether the widget itself has been hidden, whatever the state of the window around it.
// Plain isVisible() would be false for each child of a window that is not on screen.
bool Shown(QWidget* w) { return w->isVisibleTo(w->parentWidget()); }

// The map's colour in the middle of a cell.
QColor CellColour(const BlockMap& map, size_t cell) {
    // Reads the map's own bitmap and not a grab of the widget, so no paint event has to happen
    // first. The centre lies clear of the black outline.
    return map.Bitmap().pixelColor(BlockMap::CellRect(cell).center());
}

const QColor kRed(255, 0, 0), kProcessed(145, 169, 113), kProcessing(17, 67, 15), kWhite(255, 255, 255);

// ---- the block map -------------------------------------------------------------

TEST(BlockMapWidget, PaintsEveryStateInsideItsGridAndNothingBeforeCreate) {
    // The host leaves room for the map's 379 pixels at offset 10, so that nothing is clipped when
    // it is grabbed.
    QWidget host;
    host.resize(420, 400);
    BlockMap map(&host, ImagingPalette());
    map.move(10, 10);
    host.show();
    QApplication::processEvents();
    // Before Create only the grid: cell insides show the window's background.
    const QImage before = map.grab().toImage();
    // Grid lines are 9 pixels apart: x = 0 and x = 9 lie on lines, while (4, 4) is inside the
    // first cell.
    EXPECT_EQ(before.pixelColor(0, 0), QColor(Qt::black));
    EXPECT_EQ(before.pixelColor(9, 4), QColor(Qt::black));
    EXPECT_NE(before.pixelColor(4, 4), QColor(Qt::black));

    map.Create();
    struct Case {
        size_t cell;
        BlockCellState state;
        QColor inside;
    };
    // The cells cover the first and the last one, two neighbours at 42 and 43, and a Slow cell,
    // which this palette paints in the same colour as a Done one. The colour alone cannot tell
    // those two apart, so the stored state is compared as well.
    const Case cases[] = {
        {0, BlockCellState::Done, kProcessed},         {1, BlockCellState::Bad, kRed},
        {42, BlockCellState::Processing, kProcessing}, {1763, BlockCellState::Bad, kRed},
        {43, BlockCellState::Pending, kWhite},         {100, BlockCellState::Slow, kProcessed},
    };
    // Fills every seventh cell from 3 on with the enum values 0 to 3 in turn: cell 3 gets 0, cell
    // 10 gets 1, cell 17 gets 2. The cells checked below give other remainders (1763 % 7 is 6), so
    // this paints around them and would show any spill into them.
    for (size_t cell = 0; cell < kBlockMapCells; ++cell)
        if (cell % 7 == 3) map.PaintCell(cell, static_cast<BlockCellState>(cell / 7 % 4));
    // A cell first processing, then bad, ends bad only.
    map.PaintCell(1, BlockCellState::Processing);
    for (const Case& c : cases) map.PaintCell(c.cell, c.state);
    QApplication::processEvents();
    const QImage shown = map.grab().toImage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cell);
        const QRect r = BlockMap::CellRect(c.cell);
        EXPECT_EQ(map.CellState(c.cell), c.state);
        // The 7 x 7 inside takes the colour; the outline and the grid are black.
        EXPECT_EQ(shown.pixelColor(r.left() + 1, r.top() + 1), c.inside);
        // Measured from the cell's corner, offsets 1 to 7 are the fill, 0 and 8 the black outline,
        // and 9 the next grid line. Testing both 1 and 7 catches a fill that is one pixel too
        // small or shifted.
        EXPECT_EQ(shown.pixelColor(r.left() + 7, r.top() + 7), c.inside);
        EXPECT_EQ(shown.pixelColor(r.left(), r.top() + 4), QColor(Qt::black));
        EXPECT_EQ(shown.pixelColor(r.left() + 8, r.top() + 4), QColor(Qt::black));
        EXPECT_EQ(shown.pixelColor(r.left() + 4, r.top() + 9), QColor(Qt::black));
    }
    // A cell never painted stays white up to its right and bottom grid lines.
    const QRect never = BlockMap::CellRect(2);
    // Offset 8 is where the two kinds of cell differ: a painted one has its black outline there,
    // an untouched one is still white.
    EXPECT_EQ(shown.pixelColor(never.left() + 8, never.top() + 8), kWhite);
    // 42 cells of 9 pixels plus one closing line make 42 * 9 + 1 = 379, so pixel 378 is that last
    // line.
    EXPECT_EQ(shown.size(), QSize(379, 379));
    EXPECT_EQ(shown.pixelColor(378, 378), QColor(Qt::black));
    SaveGrab(&map, "blockmap-states");

    // Show() brings the map to a model's states; Create() starts over.
    BlockMapModel model;
    model.Set(5, BlockCellState::Bad);
    // Cell 0 was Done before this. Finding it Pending and white afterwards shows that the old
    // states are gone and that just the model's cell 5 is painted.
    map.Create();
    map.Show(model);
    EXPECT_EQ(CellColour(map, 5), kRed);
    EXPECT_EQ(CellColour(map, 0), kWhite);
    EXPECT_EQ(map.CellState(0), BlockCellState::Pending);
}

TEST(BlockMapWidget, LegendSwatchesAreFramedExceptCurrentProcessing) {
    struct Case {
        unsigned id;
        QColor fill;
        bool framed;
    };
    for (const Case& c : {Case{261, kRed, true}, Case{262, kProcessing, false}, Case{263, kWhite, true},
                          Case{264, kProcessed, true}, Case{265, QColor(255, 255, 0), true}}) {
        SCOPED_TRACE(c.id);
        const QImage s = LegendSwatch(c.id);
        ASSERT_EQ(s.size(), QSize(13, 13));
        EXPECT_EQ(s.pixelColor(6, 6), c.fill);
        // An unframed swatch carries its fill right to the edge, so the edge pixels are compared
        // with the fill instead of black.
        EXPECT_EQ(s.pixelColor(0, 6), c.framed ? QColor(Qt::black) : c.fill);
        EXPECT_EQ(s.pixelColor(12, 12), c.framed ? QColor(Qt::black) : c.fill);
    }
    // An id that has no swatch gives a null image, not a blank one of the usual size.
    EXPECT_TRUE(LegendSwatch(300).isNull());
}

// ---- texts -------------------------------------------------------------------------

TEST(ImageCreationTexts, SizesSectorsAndShortenedPaths) {
    struct Case {
        QString got, want;
    };
    // The unit changes just above 1024 KB: 2048 sectors are still 1024.00 KB, and 2049 turn into
    // 1.00 MB. The values at 2^32 and 2^33 sectors would be cut off in 32-bit arithmetic. A path
    // of 50 characters stays whole, while the one of 71 keeps its first 25 and last 35 with dots
    // between them.
    const Case cases[] = {
        {BlockSizeText(1), "Block size: 0.50 KB"},
        {BlockSizeText(2048), "Block size: 1024.00 KB"},
        {BlockSizeText(2049), "Block size: 1.00 MB"},
        {BlockSizeText(uint64_t(1) << 33), "Block size: 4194304.00 MB"},
        {ReadingSectorText(uint64_t(1) << 32), "Reading sector: 4294967296"},
        {ProcessedText(3072), "Processed: 1.5 MB"},
        {ImageSizeText(8192), "Image Size: 4.0 MB"},
        {ShortenImagePath(QString(50, 'a')), QString(50, 'a')},
        {ShortenImagePath("/home/user/images/" + QString(30, 'x') + "/disk-of-the-office.img"),
         "/home/user/images/xxxxxxx.../...\n...xxxxxxxxxxxx/disk-of-the-office.img"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ImageCreationTexts, OnlyAFinishedImageSaysCompleted) {
    using Outcome = ImagingResult::Outcome;
    struct Case {
        Outcome outcome;
        bool rawOnly;
        unsigned picture;
        const char* starts;
    };
    // The picture and the first words must agree with the outcome. The raw-only flag changes just
    // the advice after a completed or stopped run, because such an image cannot be taken on with
    // Next.
    const Case cases[] = {
        {Outcome::Completed, false, IDB_MSG_INFO, "Image completed. Click 'Next'"},
        {Outcome::Completed, true, IDB_MSG_INFO, "Image completed. Use raw recovery"},
        {Outcome::Stopped, false, IDB_MSG_INFO, "Process aborted. Click 'Next'"},
        {Outcome::Stopped, true, IDB_MSG_INFO, "Process aborted. Use raw recovery"},
        {Outcome::CannotCreate, false, IDB_MSG_ERROR, "Unable to create file : /x/a.img\n\nNo such file"},
        {Outcome::WriteFailed, false, IDB_MSG_ERROR, "File writing error. Sector no : 2148\n/x/a.img\n\nNo space"},
        {Outcome::OnSource, false, IDB_MSG_ERROR, "Source and destination drives can not be same."},
        {Outcome::BadRequest, false, IDB_MSG_ERROR, "Unable to create file : /x/a.img"},
    };
    for (const Case& c : cases) {
        ImagingResult r;
        r.outcome = c.outcome;
        r.rawOnly = c.rawOnly;
        // The sector named in a write error is the range start plus the sectors done, here 2048 +
        // 100 = 2148. That is a position on the disk, not in the image.
        r.sectorsDone = 100;
        if (c.outcome == Outcome::CannotCreate) r.error = "No such file";
        if (c.outcome == Outcome::WriteFailed) r.error = "No space";
        const ImagingEndMessage m = EndMessageFor(r, "/x/a.img", 2048);
        EXPECT_TRUE(m.text.startsWith(c.starts)) << m.text.toStdString();
        EXPECT_EQ(m.picture, c.picture);
        const bool finished = c.outcome == Outcome::Completed;
        // Checked in both directions: the words must be there for a completed run and absent for
        // each of the other outcomes.
        EXPECT_EQ(m.text.contains("Image completed"), finished) << m.text.toStdString();
        // These two messages end with the image's path. The failures put the path earlier or leave
        // it out, and may close with the system's reason.
        if (c.outcome == Outcome::Completed || c.outcome == Outcome::Stopped) {
            EXPECT_TRUE(m.text.endsWith("/x/a.img"));
        }
    }
}

// ---- the window ----------------------------------------------------------------------

TEST(ImageCreationWindow, ImagesTheRangeToTheEndFixedDiskOffersNextRemovableDoesNot) {
    REQUIRE_SAMPLE();
    DriveNode* disk = SampleDisk();
    ASSERT_NE(disk, nullptr);
    // A copy of the real node with another kind, so both runs image the same sectors and differ
    // just in how the source is classed. Its next pointer is cut so that the copy does not lead
    // into the live list.
    DriveNode removable = *disk;
    removable.next = nullptr;
    removable.kind = NODE_REMOVABLE_DISK;
    struct Case {
        DriveNode* source;
        const char* grab;
        const char* message;
        bool nextEnabled;
        uint8_t kind;
    };
    const Case cases[] = {
        {disk, "image-creation-done", "Image completed. Click 'Next'", true, INFO_KIND_DISK_IMAGE},
        {&removable, "image-creation-done-removable", "Image completed. Use raw recovery", false,
         INFO_KIND_REMOVABLE_IMAGE},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grab);
        const fs::path image = dir.path() / (std::string(c.grab) + ".img");
        SetTask(c.source, image);
        const uint64_t historyBefore = HistoryBytes();
        // Must be in place before the window is shown, because the run ends in a message box that
        // needs an answer for the test to go on.
        MessageRecorder boxes(IDOK);
        CImageCreation window(TheApp());
        window.show();
        // While it runs, only Stop (and minimise) can be pressed.
        EXPECT_FALSE(window.m_btnBack->isEnabled());
        EXPECT_FALSE(window.m_btnClose->isEnabled());
        EXPECT_TRUE(window.m_btnStop->isEnabled());
        EXPECT_FALSE(Shown(window.m_btnContinue));
        ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
        EXPECT_EQ(window.Result().outcome, ImagingResult::Outcome::Completed) << window.Result().error;

        ASSERT_EQ(boxes.texts.size(), 1);
        EXPECT_TRUE(boxes.texts[0].startsWith(c.message)) << boxes.texts[0].toStdString();
        EXPECT_TRUE(boxes.texts[0].endsWith(ShortenImagePath(QString::fromStdString(image.string()))));
        // 5 sectors of 512 bytes are 2560 bytes, or 2.50 KB, and 8192 sectors are 4.0 MB.
        EXPECT_EQ(window.m_textBlockSize->text(), "Block size: 2.50 KB");
        EXPECT_EQ(window.m_textProcessed->text(), "Processed: 4.0 MB");
        EXPECT_EQ(window.m_textImageSize->text(), "Image Size: 4.0 MB");
        EXPECT_TRUE(window.m_textReadingSector->text().startsWith("Reading sector: "));
        // End state: Next in place of Stop, Back and close usable again.
        EXPECT_TRUE(Shown(window.m_btnContinue));
        EXPECT_EQ(window.m_btnContinue->isEnabled(), c.nextEnabled);
        EXPECT_EQ(window.m_btnContinue->State(), c.nextEnabled ? 0 : 3);
        EXPECT_TRUE(Shown(window.m_labelNext));
        EXPECT_FALSE(Shown(window.m_btnStop));
        EXPECT_FALSE(Shown(window.m_labelStop));
        EXPECT_TRUE(window.m_btnBack->isEnabled());
        EXPECT_TRUE(window.m_btnClose->isEnabled());
        // Every cell is processed, the empty ones after the range's end too.
        for (size_t cell = 0; cell < kBlockMapCells; ++cell)
            ASSERT_EQ(window.m_map->CellState(cell), BlockCellState::Done) << "cell " << cell;
        // The stored states were compared above. The bitmap is looked at too, at both ends, since
        // a state could be recorded without being painted.
        EXPECT_EQ(CellColour(*window.m_map, 0), kProcessed);
        EXPECT_EQ(CellColour(*window.m_map, kBlockMapCells - 1), kProcessed);
        SaveGrab(&window, c.grab);

        // The image: the range byte for byte, then the two trailer blocks.
        ASSERT_EQ(fs::file_size(image), kRangeSectors * 512 + 2048);
        EXPECT_TRUE(ReadBytes(image, 0, kRangeSectors * 512) ==
                    ReadBytes(SampleFile(), kRangeStart * 512, kRangeSectors * 512));
        const std::vector<uint8_t> record = ReadBytes(image, kRangeSectors * 512 + 1024, kInfoRecordSize);
        ASSERT_EQ(record.size(), kInfoRecordSize);
        EXPECT_EQ(record[kInfoKindOffset], c.kind);
        EXPECT_EQ(bytes::Le32(record, kInfoStatusOffset), INFO_STATUS_COMPLETED);
        // One finished image adds exactly one record to the history, for either kind of source.
        EXPECT_EQ(HistoryBytes(), historyBefore + kInfoRecordSize);

        // Next is refused on a raw-only image; otherwise Next (or Back) leaves.
        AppState& s = TheApp().State();
        // Set to a different tab beforehand, so that finding TAB_TOOLS afterwards proves the
        // window wrote it.
        s.start.m_nMainTab = TAB_RECOVERY;
        QTest::mouseClick(c.nextEnabled ? window.m_btnContinue : window.m_btnBack, Qt::LeftButton);
        EXPECT_EQ(window.result(), IDOK);
        EXPECT_EQ(s.scan.m_nScanMode, c.nextEnabled ? SCAN_IMAGE_DONE : SCAN_IMAGE_BACK);
        EXPECT_EQ(s.start.m_nMainTab, TAB_TOOLS);
    }
}

TEST(ImageCreationWindow, UnreadableSectorsTurnTheirCellsRedAndAreZerosInTheImage) {
    REQUIRE_SAMPLE();
    DriveNode* disk = SampleDisk();
    ASSERT_NE(disk, nullptr);
    // Range-relative sectors 7 (cell 1), 3000 and 3001 (cell 600), 8191 (the last sector, cell 1638).
    const std::vector<uint64_t> badOffsets = {7, 3000, 3001, 8191};
    std::set<uint64_t> bad;
    // The source is asked for absolute disk sectors, so the range start is added here and left out
    // again when cells and image offsets are worked out.
    for (uint64_t o : badOffsets) bad.insert(kRangeStart + o);
    test::TempDir dir;
    const fs::path image = dir.path() / "bad.img";
    SetTask(disk, image);
    MessageRecorder boxes(IDOK);
    CImageCreation window(TheApp());
    // The opener has to be set before show(), which starts the run. The lambda holds a shared
    // pointer, so the source lives as long as the window may still ask for it.
    window.SetSourceOpener([source = std::make_shared<TestSource>(bad)](uint8_t) { return source; });
    window.show();
    ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
    // Unreadable sectors do not make the run fail. It completes, and the count of bad sectors
    // tells about them.
    EXPECT_EQ(window.Result().outcome, ImagingResult::Outcome::Completed) << window.Result().error;
    EXPECT_EQ(window.Result().badSectors, badOffsets.size());
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_TRUE(boxes.texts[0].startsWith("Image completed. Click 'Next'"));

    std::set<size_t> badCells;
    for (uint64_t o : badOffsets) badCells.insert(static_cast<size_t>(o / kSectorsPerCell));
    for (size_t cell = 0; cell < kBlockMapCells; ++cell) {
        const bool isBad = badCells.count(cell) != 0;
        // Good sectors in a cell do not bring its colour back: cell 600 holds 3000 to 3004, of
        // which three can be read, and it still has to end red.
        ASSERT_EQ(window.m_map->CellState(cell), isBad ? BlockCellState::Bad : BlockCellState::Done) << cell;
        ASSERT_EQ(CellColour(*window.m_map, cell), isBad ? kRed : kProcessed) << cell;
    }
    SaveGrab(window.m_map, "image-creation-bad-cells");
    SaveGrab(&window, "image-creation-bad");

    // Unreadable sectors are zeros at their own offsets; everything else is the source.
    std::vector<uint8_t> want = ReadBytes(SampleFile(), kRangeStart * 512, kRangeSectors * 512);
    // Exactly 512 bytes are cleared per bad sector. Sector 3002, in the same cell as two bad ones,
    // must therefore still match the source, as must everything after it.
    for (uint64_t o : badOffsets) std::fill_n(want.begin() + static_cast<ptrdiff_t>(o * 512), 512, 0);
    EXPECT_TRUE(ReadBytes(image, 0, kRangeSectors * 512) == want);
}

TEST(ImageCreationWindow, StopAsksFirstAndEndsWithAnAbortedImage) {
    REQUIRE_SAMPLE();
    DriveNode* disk = SampleDisk();
    ASSERT_NE(disk, nullptr);
    test::TempDir dir;
    const fs::path image = dir.path() / "stopped.img";
    SetTask(disk, image);
    const uint64_t historyBefore = HistoryBytes();
    // Holds the first read that reaches past sector 2098, the 50th of the range, so the run cannot
    // finish while the question is asked and answered.
    auto source = std::make_shared<TestSource>(std::set<uint64_t>{}, kRangeStart + 50);
    CImageCreation window(TheApp());
    window.SetSourceOpener([source](uint8_t) { return source; });
    window.show();
    // Once the source is waiting, the worker is known to be in the middle of a read, and the click
    // below lands on a live run on a fast machine too.
    ASSERT_TRUE(RunUntil([&] { return source->Waiting(); }));
    {
        // No: the run goes on.
        MessageRecorder boxes(IDNO);
        QTest::mouseClick(window.m_btnStop, Qt::LeftButton);
        ASSERT_EQ(boxes.texts.size(), 1);
        EXPECT_EQ(boxes.texts[0], Str(IDS_ASK_ABORT_CURRENT_PROCESS));
        // A No must leave no trace: the abort flag stays 0 and Stop can be pressed again.
        EXPECT_EQ(TheApp().State().scan.m_bAbort.load(), 0);
        EXPECT_TRUE(window.m_btnStop->isEnabled());
    }
    // This recorder stays until the end and takes two boxes, the question and then the end
    // message, which is why two texts are expected.
    MessageRecorder boxes(IDYES);
    QTest::mouseClick(window.m_btnStop, Qt::LeftButton);
    EXPECT_EQ(TheApp().State().scan.m_bAbort.load(), 1);
    EXPECT_FALSE(window.m_btnStop->isEnabled());
    // Opened after the flag has been checked, so the stop request is already there when the held
    // read returns. The other order could let the run get to its end first.
    source->Open();
    ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
    EXPECT_EQ(window.Result().outcome, ImagingResult::Outcome::Stopped) << window.Result().error;
    ASSERT_EQ(boxes.texts.size(), 2);
    EXPECT_EQ(boxes.texts[0], Str(IDS_ASK_ABORT_CURRENT_PROCESS));
    EXPECT_TRUE(
        boxes.texts[1].startsWith("Process aborted. Click 'Next' button to perform recovery from partial image"));
    EXPECT_FALSE(boxes.texts[1].contains("Image completed"));
    EXPECT_TRUE(Shown(window.m_btnContinue));
    EXPECT_TRUE(window.m_btnContinue->isEnabled());
    SaveGrab(&window, "image-creation-stopped");

    // The sectors done, then both trailer blocks, recorded as aborted.
    const uint64_t done = window.Result().sectorsDone;
    // The held read lies at offset 50, so the sectors before it must be in the image. The upper
    // bound shows that the stop really cut the run short.
    EXPECT_GE(done, 50u);
    EXPECT_LT(done, kRangeSectors);
    // The trailer follows the last sector done and not the place where the full range would have
    // ended, so a partial image is shorter.
    ASSERT_EQ(fs::file_size(image), done * 512 + 2048);
    EXPECT_TRUE(ReadBytes(image, 0, done * 512) == ReadBytes(SampleFile(), kRangeStart * 512, done * 512));
    const std::vector<uint8_t> record = ReadBytes(image, done * 512 + 1024, kInfoRecordSize);
    ASSERT_EQ(record.size(), kInfoRecordSize);
    EXPECT_EQ(bytes::Le32(record, kInfoStatusOffset), INFO_STATUS_ABORTED);
    EXPECT_EQ(HistoryBytes(), historyBefore + kInfoRecordSize);
    // No cell after the stop was painted.
    EXPECT_EQ(window.m_map->CellState(kBlockMapCells - 1), BlockCellState::Pending);
}

// The worker ends while the Stop question is still open: the end message
// waits for the answer instead of opening over the question.
struct StopWhileEnding {
    // The answer hook is a plain function that cannot capture anything, so the test passes its
    // objects in through statics. The pointers refer to the test's locals and must be set before
    // the hook is installed.
    static inline TestSource* source = nullptr;
    static inline CImageCreation* window = nullptr;
    static inline QStringList texts;
    static inline bool endedBeforeAnswer = false;
    static int Answer(CMessageBox& box) {
        texts << box.Text();
        // The first box is the Stop question and a later one is the end message. That one just
        // needs an OK; going through the steps below again would make no sense by then.
        if (texts.size() > 1) return IDOK;
        source->Open();
        // Waits for the worker's own end mark while the question is still open. The window's
        // Ended() is a separate thing, and it must stay false until the answer is given.
        EXPECT_TRUE(RunUntil([] { return window->Progress().Snapshot().ended; }));
        QTest::qWait(200);  // several polls of the window
        endedBeforeAnswer = window->Ended();
        return IDYES;
    }
};

TEST(ImageCreationWindow, EndDuringTheStopQuestionWaitsForTheAnswer) {
    REQUIRE_SAMPLE();
    DriveNode* disk = SampleDisk();
    ASSERT_NE(disk, nullptr);
    test::TempDir dir;
    SetTask(disk, dir.path() / "late-stop.img", kRangeStart, 256);
    auto source = std::make_shared<TestSource>(std::set<uint64_t>{}, kRangeStart + 100);
    CImageCreation window(TheApp());
    window.SetSourceOpener([source](uint8_t) { return source; });
    StopWhileEnding::source = source.get();
    StopWhileEnding::window = &window;
    StopWhileEnding::texts.clear();
    window.show();
    ASSERT_TRUE(RunUntil([&] { return source->Waiting(); }));
    // Installed after the worker has reached the gate, so the first box the hook sees is the
    // question raised by the click below.
    CMessageBox::SetAutoAnswer(&StopWhileEnding::Answer);
    QTest::mouseClick(window.m_btnStop, Qt::LeftButton);
    ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
    // Taken out before the checks, because the hook uses the source and window of this test and
    // must not answer a box in another one.
    CMessageBox::SetAutoAnswer(nullptr);
    EXPECT_FALSE(StopWhileEnding::endedBeforeAnswer);
    ASSERT_EQ(StopWhileEnding::texts.size(), 2);
    EXPECT_EQ(StopWhileEnding::texts[0], Str(IDS_ASK_ABORT_CURRENT_PROCESS));
    // Every sector was copied before the answer came: the image is complete.
    EXPECT_EQ(window.Result().outcome, ImagingResult::Outcome::Completed);
    EXPECT_TRUE(StopWhileEnding::texts[1].startsWith("Image completed. Click 'Next'"));
    // Yes was answered, but the worker had already ended. The flag must not be raised for a run
    // that is over.
    EXPECT_EQ(TheApp().State().scan.m_bAbort.load(), 0) << "nothing was left to stop";
}

// Runs f with files limited to `bytes` (writes beyond fail with EFBIG
// instead of raising SIGXFSZ).
template <class F>
void WithFileSizeLimit(rlim_t bytes, F f) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process, so it is ignored before the limit is lowered. The write
    // then returns an error that the worker can report.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    // Just the soft limit is lowered. The hard limit stays, which lets an ordinary user raise the
    // soft one again afterwards.
    limited.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    f();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
}

TEST(ImageCreationWindow, FailuresShowAnErrorAndNeverSayCompleted) {
    REQUIRE_SAMPLE();
    DriveNode* disk = SampleDisk();
    ASSERT_NE(disk, nullptr);
    test::TempDir dir;
    struct Case {
        const char* name;
        fs::path image;
        bool limitFileSize;
        ImagingResult::Outcome outcome;
        const char* starts;
    };
    // The first case names a folder that nobody creates, so opening the image fails. The second
    // may be created, but the 1 MiB limit is reached after 1048576 / 512 = 2048 sectors, a quarter
    // of the range.
    const Case cases[] = {
        {"image-creation-cannot-create", dir.path() / "missing-folder" / "a.img", false,
         ImagingResult::Outcome::CannotCreate, "Unable to create file : "},
        {"image-creation-write-failed", dir.path() / "full.img", true, ImagingResult::Outcome::WriteFailed,
         "File writing error. Sector no : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetTask(disk, c.image);
        const uint64_t historyBefore = HistoryBytes();
        MessageRecorder boxes(IDOK);
        CImageCreation window(TheApp());
        auto run = [&] {
            window.show();
            // A failed ASSERT returns from this lambda and not from the test, so WithFileSizeLimit
            // still restores the limit.
            ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
        };
        if (c.limitFileSize) WithFileSizeLimit(1 << 20, run);
        else run();
        EXPECT_EQ(window.Result().outcome, c.outcome) << window.Result().error;
        ASSERT_EQ(boxes.texts.size(), 1);
        EXPECT_TRUE(boxes.texts[0].startsWith(c.starts)) << boxes.texts[0].toStdString();
        // Compared without regard to case, so that neither a capital nor a small letter lets a
        // word of success slip through.
        EXPECT_FALSE(boxes.texts[0].contains("completed", Qt::CaseInsensitive));
        EXPECT_FALSE(boxes.texts[0].contains("aborted", Qt::CaseInsensitive));
        // No Next: there is no image to go on with; Back leaves.
        EXPECT_FALSE(Shown(window.m_btnContinue));
        EXPECT_FALSE(window.m_btnStop->isEnabled());
        EXPECT_TRUE(window.m_btnBack->isEnabled());
        EXPECT_TRUE(window.m_btnClose->isEnabled());
        // The window ended, yet the history keeps its size: the outcome decides whether a record
        // is written, not the mere end of a run.
        EXPECT_EQ(HistoryBytes(), historyBefore) << "a failed image is not recorded";
        SaveGrab(&window, c.name);
        QTest::mouseClick(window.m_btnBack, Qt::LeftButton);
        EXPECT_EQ(TheApp().State().scan.m_nScanMode, SCAN_IMAGE_BACK);
    }
}

TEST(ImageCreationWindow, KeysDoNothingHelpOpensItsPageAndCloseAsksBeforeQuitting) {
    REQUIRE_SAMPLE();
    DriveNode* disk = SampleDisk();
    ASSERT_NE(disk, nullptr);
    test::TempDir dir;
    SetTask(disk, dir.path() / "keys.img", kRangeStart, 64);
    CImageCreation window(TheApp());
    {
        MessageRecorder boxes(IDOK);
        window.show();
        ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
    }
    // A plain QDialog closes on Escape and presses its default button on Return, so these keys
    // could end the screen by accident.
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Space}) {
        QTest::keyClick(&window, static_cast<Qt::Key>(key));
        EXPECT_TRUE(window.isVisible()) << key;
    }
    int helpContext = 0;
    SetHelpHook([&](int context, const QString&) { helpContext = context; });
    QTest::mouseClick(window.m_btnHelp, Qt::LeftButton);
    // The hook refers to a local variable of this test, so it is removed as soon as the click is
    // done.
    SetHelpHook(nullptr);
    EXPECT_EQ(helpContext, 153);
    CScreenNavigator& nav = CScreenNavigator::Instance();
    // The navigator is shared by all tests. Clearing it first means that a quit request seen later
    // comes from this window.
    nav.Reset();
    {
        MessageRecorder boxes(IDNO);
        QTest::mouseClick(window.m_btnClose, Qt::LeftButton);
        ASSERT_GE(boxes.texts.size(), 1);
        EXPECT_EQ(boxes.texts[0], Str(IDS_ASK_EXIT));
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(nav.QuitRequested());
    }
    // Yes: the log question of every task screen (its Cancel pressed), then the program ends.
    Settings* profile = TheApp().State().config.m_pSettings.get();
    ASSERT_NE(profile, nullptr);
    profile->WriteProfileInt("LOG", "ShowDlg", 0);
    bool logAsked = false;
    // The click on close does not return until the log question has been answered, so the answer
    // has to come from a timer that fires inside that dialog's own event loop.
    QTimer answerLog;
    answerLog.setInterval(20);
    QObject::connect(&answerLog, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dlg = qobject_cast<CAskforSaveLog*>(w);
            if (!dlg || !dlg->isVisible()) continue;
            logAsked = true;
            // Dialog buttons are found by object name, which is the control id written as a
            // number.
            dlg->findChild<QAbstractButton*>(QString::number(IDCANCEL))->click();
        }
    });
    answerLog.start();
    // Answers the exit question with Yes. The log question is a dialog class of its own and is
    // left to the timer above.
    MessageRecorder boxes(IDYES);
    QTest::mouseClick(window.m_btnClose, Qt::LeftButton);
    answerLog.stop();
    EXPECT_TRUE(logAsked);
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(nav.QuitRequested()) << "close ends the program";
    nav.Reset();
    profile->WriteProfileInt("LOG", "SaveLog", 0);
}

// The option panel's Start Imaging hands over to the window; Next brings
// back a start screen on the Resume tab.
TEST(ImageCreationWindow, StartImagingRunsTheWindowAndNextReturnsToTheResumeTab) {
    REQUIRE_SAMPLE();
    ASSERT_NE(SampleDisk(), nullptr);
    // Makes the disk tool windows known to the task routing, without which Start Imaging would
    // have no window to hand over to. The hook is taken out again at the end of the test.
    RegisterDiskToolScreens();
    ASSERT_TRUE(HasTaskScreen(TaskScreen::ImageCreation));
    test::TempDir dir;
    const fs::path image = dir.path() / "from-panel.img";
    // Stands in for the file dialog and returns the target path at once.
    SetSaveFileHook([&](QWidget*, const QString&, const QString&) { return QString::fromStdString(image.string()); });
    AppState& s = TheApp().State();
    MessageRecorder boxes(IDYES);  // "Warning!!!" (imaging a whole disk), then the end message
    CScreenNavigator& nav = CScreenNavigator::Instance();
    nav.Reset();
    int starts = 0;
    bool windowSeen = false;
    bool resumeShown = false;
    // nav.Run() below does not return until the whole route is over, so Next must be pressed from
    // a timer. It passes over the window until Ended() is true, as Next is not offered before.
    QTimer driver;  // presses Next once the window has ended
    driver.setInterval(20);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* window = qobject_cast<CImageCreation*>(w);
            if (!window || !window->isVisible() || !window->Ended()) continue;
            windowSeen = true;
            SaveGrab(window, "image-creation-from-panel");
            window->m_btnContinue->click();
        }
    });
    driver.start();
    int modeOnReturn = 0, tabOnReturn = -1;
    // Stands in for the start screen and is called once per visit. The first visit starts the
    // imaging, the second looks at what came back and cancels, which ends nav.Run().
    nav.m_fnRunStartScreen = [&](CZOKRAApp& app) {
        ++starts;
        // Read on entry, before the new frame is built, so the values are those the imaging window
        // left and not ones the start screen has since changed.
        if (starts == 2) {
            modeOnReturn = s.scan.m_nScanMode;
            tabOnReturn = s.start.m_nMainTab;
        }
        CTransLayerDlg frame(app);
        // The zero timer fires once DoModal() below has its event loop running, when the frame is
        // up. DoModal() also keeps the frame and the captured locals alive for the callback.
        QTimer::singleShot(0, [&] {
            CZOKRADlg* c = frame.ContentDialog();
            // Another test's loop device must not rebuild the list under the
            // chosen node: the watcher is held before the node is taken.
            test::HoldDeviceWatcher(c);
            if (starts == 1) {
                DriveNode* disk = SampleDisk();
                if (!disk) {
                    // Here the frame has to be closed before leaving. A plain ASSERT would return
                    // with the dialog still open, and DoModal() would go on waiting.
                    ADD_FAILURE() << "the sample disk is not listed";
                    frame.done(IDCANCEL);
                    return;
                }
                c->OnTabTools();
                c->OpenOptionPanel();
                c->OptionPanel()->ShowOptions(FEATURE_IMAGE, SELECT_DISK, TAB_TOOLS);
                s.source.m_pCurrentDrive = disk;
                // Set after the panel has been opened for a disk and before the click that reads
                // it. A region of 256 sectors keeps the run short, and the size of the image later
                // proves that it was used.
                s.source.m_llRegionStart = kRangeStart;
                s.source.m_llRegionEnd = kRangeStart + 256;
                c->OptionPanel()->Button(IDC_PANEL_IMAGING)->click();
            } else {
                resumeShown = c->Page(StartPage::Resume) && c->Page(StartPage::Resume)->isVisible();
                frame.done(IDCANCEL);
            }
        });
        frame.DoModal();
    };
    nav.Run(TheApp());
    // The navigator outlives this test, while the lambda refers to its locals, so it has to be
    // cleared.
    nav.m_fnRunStartScreen = nullptr;
    driver.stop();
    SetSaveFileHook(nullptr);
    SetTaskScreenHook(TaskScreen::ImageCreation, nullptr);
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(windowSeen);
    EXPECT_TRUE(resumeShown) << "Next opens the start screen on the Resume tab";
    // Exactly two boxes on the whole route, the warning before the run and the message after it. A
    // third would mean that an error or a further question came up.
    ASSERT_EQ(boxes.texts.size(), 2);
    EXPECT_TRUE(boxes.texts[0].startsWith("Warning!!!"));
    EXPECT_TRUE(boxes.texts[1].startsWith("Image completed. Click 'Next'"));
    // 256 * 512 + 2048 = 133120 bytes: the chosen region and the trailer, not the whole disk that
    // the warning was about.
    EXPECT_EQ(fs::file_size(image), 256 * 512 + 2048);
    // The window left the task code and the tab that the new start screen reads.
    EXPECT_EQ(modeOnReturn, SCAN_IMAGE_DONE);
    EXPECT_EQ(tabOnReturn, TAB_TOOLS);
}

}  // namespace
}  // namespace morvane
