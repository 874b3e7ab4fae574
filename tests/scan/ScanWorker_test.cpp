// The scan worker: the dispatch table, and a test engine that files 100 000
// items through the real worker.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "device/DriveRecords.h"
#include "device/SourceIdentity.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"

namespace morvane {

namespace {

// Fills a dispatch input for a selected node and returns the choice made for it. The defaults
// stand for no file system chosen, deleted-scan style 0 and no photo volume, so a row names only
// what matters to it.
ScanDispatch D(int mode, uint8_t kind, uint8_t fs, int scanAs = SCAN_AS_NONE, int style = 0, bool photo = false) {
    ScanDispatchInput in;
    in.scanMode = mode;
    in.hasNode = true;
    in.nodeKind = kind;
    in.fsCode = fs;
    in.advanceFsChoice = scanAs;
    in.deletedScanStyle = style;
    in.photoVolume = photo;
    return ChooseScanDispatch(in);
}

TEST(ScanDispatchTable, ContextAndTask) {
    using C = ScanContextChoice;
    using T = ScanTask;
    // The dispatches are worked out while the table is built; the loop only compares. In an
    // advanced scan the user's choice picks the context over the volume's own code: exFAT scanned
    // as FAT gets the Fat context, while FAT16 as exFAT fits nothing and gets neither context nor
    // task. The two can also part: an idle scan has a context without a task, a saved scan a task
    // without a context.
    struct Case {
        const char* what;
        ScanDispatch got;
        C context;
        T task;
    } cases[] = {
        {"quick NTFS", D(SCAN_QUICK, NODE_VOLUME, FS_CODE_NTFS), C::Ntfs, T::Quick},
        {"quick NTFS 0x87", D(SCAN_QUICK, NODE_VOLUME, 0x87), C::Ntfs, T::Quick},
        {"advance exFAT as FAT", D(SCAN_ADVANCED, NODE_VOLUME, FS_CODE_EXFAT, SCAN_AS_FAT), C::Fat, T::Advanced},
        {"advance exFAT as exFAT", D(SCAN_ADVANCED, NODE_VOLUME, FS_CODE_EXFAT, SCAN_AS_EXFAT), C::Exfat, T::Advanced},
        {"advance, no choice", D(SCAN_ADVANCED, NODE_VOLUME, FS_CODE_FAT32, SCAN_AS_NONE), C::None, T::None},
        {"advance FAT as exFAT", D(SCAN_ADVANCED, NODE_VOLUME, FS_CODE_FAT16, SCAN_AS_EXFAT), C::None, T::None},
        {"advance NTFS as exFAT", D(SCAN_ADVANCED, NODE_VOLUME, FS_CODE_NTFS, SCAN_AS_EXFAT), C::None, T::None},
        {"advance RAW as exFAT", D(SCAN_ADVANCED, NODE_VOLUME, FS_CODE_RAW, SCAN_AS_EXFAT), C::Exfat, T::Advanced},
        {"deleted exFAT deep", D(SCAN_DELETED, NODE_VOLUME, FS_CODE_EXFAT, 0, 0), C::Exfat, T::DeletedDeep},
        {"deleted FAT quick", D(SCAN_DELETED, NODE_VOLUME, FS_CODE_FAT32, 0, 1), C::Fat, T::QuickDeleted},
        {"raw whole disk", D(SCAN_RAW, NODE_FIXED_DISK, 0), C::Fat, T::RangeRaw},
        {"raw disk image", D(SCAN_RAW, NODE_DISK_IMAGE, 0), C::Fat, T::RangeRaw},
        {"raw removable image", D(SCAN_RAW, NODE_REMOVABLE_IMAGE, 0), C::Fat, T::RangeRaw},
        {"raw optical image", D(SCAN_RAW, NODE_OPTICAL_IMAGE, FS_CODE_NTFS), C::Fat, T::RangeRaw},
        // An optical drive is disk-like and has a DiskDetail, as every engine sees it.
        {"raw optical drive", D(SCAN_RAW, NODE_OPTICAL_DRIVE, 0), C::Fat, T::RangeRaw},
        {"advance optical drive as NTFS", D(SCAN_ADVANCED, NODE_OPTICAL_DRIVE, 0, SCAN_AS_NTFS), C::Fat, T::Advanced},
        {"raw NTFS volume", D(SCAN_RAW, NODE_VOLUME, FS_CODE_NTFS), C::Ntfs, T::Raw},
        {"photo on NTFS", D(SCAN_RAW, NODE_VOLUME, FS_CODE_NTFS, 0, 0, true), C::Fat, T::RangeRaw},
        {"quick on a disk", D(SCAN_QUICK, NODE_REMOVABLE_DISK, 0), C::Fat, T::Quick},
        {"saved scan", D(SCAN_SAVED_INFO, NODE_VOLUME, FS_CODE_NTFS), C::None, T::LoadScanInfo},
        {"optical", D(SCAN_OPTICAL, NODE_OPTICAL_DRIVE, 0), C::Optical, T::Optical},
        {"idle", D(SCAN_IDLE, NODE_VOLUME, FS_CODE_FAT32), C::Fat, T::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.context, c.context) << c.what;
        EXPECT_EQ(c.got.task, c.task) << c.what;
    }
}

// Folders take ids 1..1000 and files 1001..100000, so the two loops of the quick scan never share
// an id.
constexpr int kFolders = 1000;
constexpr int kFiles = 99000;

// The order of engine calls, written by the engine from whichever thread runs the scan. Tests read
// it after the worker has returned or been joined, so it needs no lock.
struct Calls {
    std::vector<std::string> names;
} g_calls;

// The test engine's context (registered in the FAT engine's place): its sink
// and what it counted. Destroying it is the engine's "free". Its quick scan
// files a tree of folders and files when g_fileTree is set.
bool g_fileTree = false;

// The counts stay in the context after the scan, so GetCounters can still give totals for as long
// as the context lives.
struct TestContext : EngineContext {
    TestContext() : EngineContext(EngineKind::Fat) {}
    ~TestContext() override { g_calls.names.push_back("free"); }
    bool Offers(EngineOp op) const override {
        return op == EngineOp::Init || op == EngineOp::QuickScan || op == EngineOp::AdvancedScan;
    }
    // Reads the volume, so the context must already have one; Create sets it before handing the
    // context over.
    int InitContext() override {
        g_calls.names.push_back("init");
        initFromImage = Volume().Identity().fromImage ? 1 : 0;
        return 1;
    }
    int QuickScan(int deletedOnly) override;
    int AdvancedScan(int) override {
        g_calls.names.push_back("advanced");
        return 1;
    }
    bool GetCounters(EngineCounters& out) const override {
        out.foundFiles = files;
        out.foundFolders = folders;
        out.foundBytes = bytes;
        out.foundEntries = out.foundFiles + out.foundFolders;
        return true;
    }
    std::shared_ptr<ScanSink> sink;
    int64_t files = 0;
    int64_t folders = 0;
    uint64_t bytes = 0;
    // Minus one means init has not run, which keeps it apart from 0, a volume that is not an
    // image.
    int initFromImage = -1;
};

// The cast is unchecked: it holds only while the context was made as a TestContext, as in these
// tests. A null context stays null, so tests assert on the result before using it.
TestContext* LiveContext(AppState& app) { return static_cast<TestContext*>(app.scan.m_pEngineContext.get()); }

// Volume and sink are both in place before the context is returned, because InitContext reads the
// first and QuickScan the second.
std::unique_ptr<EngineContext> Create(const EngineSetup& setup) {
    g_calls.names.push_back("alloc");
    auto ctx = std::make_unique<TestContext>();
    ctx->SetVolume(setup.volume);
    ctx->sink = setup.sink;
    return ctx;
}
int TestContext::QuickScan(int deletedOnly) {
    g_calls.names.push_back("quick" + std::to_string(deletedOnly));
    // Leaves before the sink is touched. The request test hands the engine a null sink, and
    // dereferencing it below would be undefined.
    if (!g_fileTree) return 1;
    TestContext& ctx = *this;
    ScanSink& sink = *ctx.sink;
    IScanProgress* progress = sink.Progress();
    if (progress) progress->SetMainRange(0, kFolders + kFiles);
    sink.NewRoot(0);
    EngineCounters counters;
    for (int i = 0; i < kFolders; ++i) {
        FoundItem r{};
        r.itemId = i + 1;
        // Each parent has a smaller id than its child and so is filed earlier: ids 2 and 3 go
        // under 1, id 4 under 2, id 1000 under 500. Only folder 1 hangs from the root.
        r.parentId = i == 0 ? 0 : (i + 1) / 2;  // a binary tree of folders
        r.attr = FOUND_ATTR_FOLDER;
        // The letters repeat after 26 folders, so names are not unique and only the ids tell
        // folders apart.
        sink.File(r, u"folder" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)));
        ++ctx.folders;
    }
    for (int i = 0; i < kFiles; ++i) {
        // Asked before each file, so after an abort the counters hold just what was filed.
        if (sink.Aborted()) break;
        FoundItem r{};
        r.itemId = kFolders + 1 + i;
        // Deals the files out in turn: file 0 goes to folder 1, file 999 to folder 1000, file 1000
        // to folder 1 again. Each folder ends up with 99.
        r.parentId = 1 + i % kFolders;
        r.attr = FOUND_ATTR_FILE;
        r.size = 1000;
        // Every third file is a text file, giving 33000 of them and 66000 pictures. Two extensions
        // in two groups are what the four extra nodes in the worker test come from.
        const FoundHandle h = sink.File(r, i % 3 ? u"photo.jpg" : u"notes.txt");
        // Filing writes the new record's handle back into the caller's item. The plus passes a
        // copy of the value instead of the field itself.
        EXPECT_EQ(+r.prev, h);
        ++ctx.files;
        ctx.bytes += 1000;
        if (progress && i % 1000 == 0) progress->SetMainPos(i);
    }
    counters.foundFiles = ctx.files;
    counters.foundFolders = ctx.folders;
    counters.foundBytes = ctx.bytes;
    counters.foundEntries = ctx.files + ctx.folders;
    sink.ShowTotals(counters);
    return 1;
}

// Gives each test a FAT32 volume as the current drive and a quick scan as the mode; tests change
// these before they start the worker.
class ScanWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine table is shared by the whole test program, so it is emptied before and after
        // each test. The test without an engine depends on that.
        UnregisterAllEngines();
        // A context still held by the previous test's app is destroyed after its TearDown and
        // records one more "free"; this drops it.
        g_calls = {};
        g_fileTree = false;
        node.kind = NODE_VOLUME;
        VolumeDetail v;
        v.fsCode = FS_CODE_FAT32;
        v.label = "Local Disk";
        v.rootPath = "/dev/sdz1";
        node.detail = v;
        // The app keeps a pointer to the fixture's node, so a test can still set the image path
        // after SetUp and the worker sees it.
        app.source.m_pCurrentDrive = &node;
        app.scan.m_nScanMode = SCAN_QUICK;
    }
    void TearDown() override { UnregisterAllEngines(); }
    AppState app;
    DriveNode node;
};

TEST_F(ScanWorkerTest, ATestEngineFilesOneHundredThousandItemsThroughTheWorker) {
    g_fileTree = true;
    RegisterEngine(EngineKind::Fat, &Create);
    ScanProgressState progress;
    RecordingQuestionSink questions;
    ScanThreadOptions options;
    options.questions = &questions;
    std::thread worker([&] { ScanThreadProc(app, progress, options); });
    // The worker uses the app, the progress and the options by reference, and everything below
    // reads what it wrote, so it must have finished first.
    worker.join();
    EXPECT_TRUE(progress.Ended());
    // No "free" at the end: the context stays with the app after the scan, and the status text
    // below still needs its counts.
    EXPECT_EQ(g_calls.names, (std::vector<std::string>{"alloc", "init", "quick0"}));
    ASSERT_TRUE(LiveContext(app));
    EXPECT_EQ(LiveContext(app)->initFromImage, 0);
    FoundList& list = FoundListOf(app);
    // Root, folders, files, and two group + two extension nodes.
    EXPECT_EQ(list.Count(), 1u + kFolders + kFiles + 4u);
    // The root is the first record filed, so it has handle 1. Its name joins the volume's label
    // and root path.
    EXPECT_EQ(list.Name(1), u"Local Disk (/dev/sdz1)");
    EXPECT_EQ(app.scan.m_bScanRunning.load(), 0);
    EXPECT_EQ(app.scan.m_bScanHasResults.load(), 1);
    // 99000 files of 1000 bytes are 99000000 bytes, which divided by 1048576 gives 94.41. The 1000
    // folders leave out the root.
    EXPECT_EQ(app.scan.m_strFinalStatusText, "Total 94.41 MB in 99000 file(s) in 1000 folder(s)");
    EXPECT_EQ(progress.Snapshot().text1215, app.scan.m_strFinalStatusText);
    // The File Type view counts the root and its group and extension nodes.
    EXPECT_EQ(StatusTotalText(app), "Total 94.41 MB in 99000 file(s) in 5 folder(s)");
    // Every folder reached the Classic tree (parents were filed first).
    auto lock = list.Lock();
    // Only folders are tree nodes: the root and the 1000 filed ones. The files appear in the list
    // alone.
    EXPECT_EQ(list.TreeLocked(VIEW_CLASSIC).Size(), static_cast<size_t>(kFolders + 1));
}

TEST_F(ScanWorkerTest, AnUnregisteredEngineEndsTheScanCleanly) {
    ScanProgressState progress;
    ScanThreadProc(app, progress);
    // The end is reported even when no engine ran; a dialog polling the progress would otherwise
    // wait for ever.
    EXPECT_TRUE(progress.Ended());
    EXPECT_EQ(app.scan.m_bScanRunning.load(), 0);
    EXPECT_EQ(app.scan.m_bScanHasResults.load(), 0);
    EXPECT_NE(app.m_log.LogText().find("The FAT engine is not available"), std::string::npos);
}

TEST_F(ScanWorkerTest, AnAdvanceChoiceThatDoesNotFitRunsNothing) {
    RegisterEngine(EngineKind::Fat, &Create);
    app.scan.m_nScanMode = SCAN_ADVANCED;
    app.scan.m_nAdvanceFsChoice = SCAN_AS_NONE;
    ScanProgressState progress;
    ScanThreadProc(app, progress);
    // Not even "alloc" is recorded although an engine is registered, so the dispatch refused the
    // choice before any context was made.
    EXPECT_TRUE(g_calls.names.empty());
    EXPECT_FALSE(app.scan.m_pEngineContext);
    EXPECT_EQ(app.scan.m_bScanHasResults.load(), 0);
}

TEST_F(ScanWorkerTest, ThePreviousContextIsFreedFirst) {
    RegisterEngine(EngineKind::Fat, &Create);
    // Made directly and not through Create, so it records no "alloc" of its own and the first
    // entry is its "free".
    app.scan.m_pEngineContext = std::make_unique<TestContext>();
    app.scan.m_nScanMode = SCAN_DELETED;
    // Style 1 is the quick deleted scan, which reaches the engine as QuickScan with 1, hence
    // "quick1". Style 0 would ask for the deep scan, which this engine does not offer.
    app.scan.m_nDeletedScanStyle = 1;
    node.imagePath = "/tmp/x.img";
    ScanProgressState progress;
    ScanThreadProc(app, progress);
    EXPECT_EQ(g_calls.names, (std::vector<std::string>{"free", "alloc", "init", "quick1"}));
    ASSERT_TRUE(LiveContext(app));
    EXPECT_EQ(LiveContext(app)->initFromImage, 1);
}

// The worker runs from a request alone: its source, options and results are
// the request's, and its hooks bracket the run.
TEST_F(ScanWorkerTest, TheWorkerRunsFromARequestWithoutTheApplicationState) {
    RegisterEngine(EngineKind::Fat, &Create);
    node.imagePath = "/tmp/x.img";
    FoundList found;
    std::unique_ptr<EngineContext> context;
    // These start at values the run has to change: raw finds 7 to 0, absolute sectors 0 to 1,
    // running 0 to 1 and a leftover abort 1 to 0. Starting them at the expected results would
    // prove nothing.
    uint64_t rawFinds = 7;
    int absoluteSectors = 0;
    std::atomic<int> running{0}, abort{1};
    std::vector<std::string> events;
    ScanOptions made;
    ScanProgressState progress;

    ScanRequest r;
    r.choice.scanMode = SCAN_QUICK;
    r.choice.hasNode = true;
    r.choice.nodeKind = NODE_VOLUME;
    r.choice.fsCode = FS_CODE_FAT32;
    r.sourceKind = SOURCE_RAID;
    r.imageFile = true;
    r.node = &node;
    r.options.setRaw = false;
    // Keeps a copy of the options the worker passes in, so the test can see that setRaw came
    // through from the request and that absoluteSectors was added for the RAID source.
    r.makeSink = [&](const ScanOptions& o) {
        made = o;
        return std::shared_ptr<ScanSink>();  // the test engine reports nothing here
    };
    r.found = &found;
    r.log = [&](std::string_view text) { events.push_back("log " + std::string(text)); };
    r.started = [&] { events.push_back("started"); };
    r.finished = [&] { events.push_back("finished"); };
    r.context = &context;
    r.rawFinds = &rawFinds;
    r.absoluteSectors = &absoluteSectors;
    r.running = &running;
    r.abort = &abort;

    EXPECT_EQ(RunScan(r, progress), 0);
    EXPECT_TRUE(progress.Ended());
    // Log lines would land in the same list, so this also shows that an ordinary run logs nothing.
    EXPECT_EQ(events, (std::vector<std::string>{"started", "finished"}));
    EXPECT_EQ(g_calls.names, (std::vector<std::string>{"alloc", "init", "quick0"}));
    ASSERT_TRUE(context);
    EXPECT_EQ(static_cast<TestContext*>(context.get())->initFromImage, 1);
    EXPECT_EQ(rawFinds, 0u);
    EXPECT_EQ(absoluteSectors, 1);  // RAID sectors are absolute
    EXPECT_TRUE(made.absoluteSectors);
    EXPECT_FALSE(made.setRaw);
    EXPECT_EQ(running.load(), 1);  // cleared by the caller's end-of-scan bookkeeping
    EXPECT_EQ(abort.load(), 0);

    // A saved scan runs the request's loader; without one the worker says so.
    r.choice.scanMode = SCAN_SAVED_INFO;
    events.clear();
    int loads = 0;
    // The request is reused with only its mode changed. The loader is a hook, so the worker needs
    // to know nothing about how a saved scan is stored.
    r.loadScanInfo = [&] { ++loads; };
    RunScan(r, progress);
    EXPECT_EQ(loads, 1);
    // Empties the hook. The worker has to notice that before calling it, as calling an empty
    // std::function throws.
    r.loadScanInfo = nullptr;
    events.clear();
    RunScan(r, progress);
    // The message falls between the two hooks, so started and finished are paired even when there
    // was nothing to run.
    EXPECT_EQ(events,
              (std::vector<std::string>{"started", "log Loading saved scan information is not available in this build.",
                                        "finished"}));
}

TEST(StatusLine, Texts) {
    // 1610612736 bytes are one and a half times 2^30. The first argument picks the opening word,
    // Marked or Total.
    EXPECT_EQ(ComposeStatusText(false, 1610612736ull, 1200, 35), "Total 1.50 GB in 1200 file(s) in 35 folder(s)");
    EXPECT_EQ(ComposeStatusText(true, 0, 0, 0), "Marked 0.00 bytes in 0 file(s) in 0 folder(s)");
    // Counts beyond 2^31 - 1 print as signed 32-bit numbers.
    EXPECT_EQ(ComposeStatusText(false, 1024, 2147483648ll, 1), "Total 1.00 KB in -2147483648 file(s) in 1 folder(s)");
    AppState app;
    app.scan.m_strStatusText = "old";
    UpdateStatusLine(app, 0);  // no engine context: empty
    EXPECT_EQ(app.scan.m_strStatusText, "");
}

}  // namespace
}  // namespace morvane
