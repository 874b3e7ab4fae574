// Recover end to end: a real scan of the FAT16 fixture, every item marked,
// the destination dialog and the saving progress dialog driven as a user
// would, the saved files checked against the image's manifest; then the
// name-clash prompt and Stop on a second and third save into the same
// folder.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "SaveDlgTestSupport.h"
#include "SaveTestSupport.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/SaveHost.h"
#include "gui/save/RecoverFlow.h"
#include "gui/save/SaveProcessDlg.h"
#include "gui/ui/GradientDialog.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SaveCodes.h"
#include "save/SaveLogic.h"
#include "save/SaveSource.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/FoundList.h"
#include "scan/TaskCodes.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

struct Scanned {
    AppState app;
    fs::path image;
    std::vector<ManifestRow> manifest;
    std::set<std::string> foundNames;
};

bool Prepare(Scanned& s, std::string& why) {
    s.image = FixtureImage("fat16.img");
    if (s.image.empty()) {
        why = FixtureMissingReason("fat16.img");
        return false;
    }
    s.manifest = ReadSaveManifest(s.image.parent_path() / "fat16.manifest.tsv");
    if (!ScanFixture(s.app, s.image, SCAN_QUICK)) {
        why = "the scan found nothing";
        return false;
    }
    FoundList& list = FoundListOf(s.app);
    for (FoundHandle h = 2; h <= list.Count(); ++h) s.foundNames.insert(Utf16ToUtf8(list.Name(h)));
    return true;
}

void MarkEverything(AppState& app) {
    FoundList& list = FoundListOf(app);
    list.ShowView(VIEW_CLASSIC);
    const FoundItem root = list.Record(list.Head());
    list.SetSubtreeState(VIEW_CLASSIC, root.itemId, true, root.treeItem);
    list.Recount(VIEW_CLASSIC);
}

// Presses the destination dialog's OK. The scanned volume is read from an
// image file: where `out` lies on the drive holding it, the dialog warns of
// saving onto the source's drive first: Yes.
void PressOkOverTheSourceWarning(QWidget* w, const fs::path& out) {
    MessageRecorder warning(IDYES);
    QTest::mouseClick(Child<QPushButton>(w, 1), Qt::LeftButton);
    const fs::path image = FixtureImage("fat16.img");
    if (SavesOntoSourceDrive(SourceLocation::Local(image.string()), out.string(), SAVE_DEST_LOCAL))
        EXPECT_EQ(warning.texts, QStringList{QString::fromStdString(LoadString(IDS_ASK_SAVE_ON_SOURCE_DRIVE))});
    else
        EXPECT_TRUE(warning.texts.isEmpty()) << warning.texts.join(QStringLiteral(" | ")).toStdString();
}

// Types the destination and presses OK once the destination dialog shows.
std::shared_ptr<bool> ChooseDestination(const fs::path& out, const std::string& grab = {}) {
    return WhenShown(QStringLiteral("206"), [out, grab](QWidget* w) {
        auto* edit = Child<QLineEdit>(w, 1034);
        edit->setFocus();
        QTest::keyClicks(edit, QString::fromStdString(out.string()));
        if (!grab.empty()) SaveGrab(w, grab);
        PressOkOverTheSourceWarning(w, out);
    });
}

// The message at the end of a save that wrote what it reached.
QString OutcomeText(const std::string& status, unsigned end, const fs::path& out) {
    return QString::fromStdString(status + "\n\n" + LoadString(end) + "\n\n" + LoadString(IDS_SAVED_TO) + out.string());
}

std::string SavedOf(int saved, int selected) {
    return LoadString(IDS_SAVE_STATUS_SAVED) + std::to_string(saved) + " " + LoadString(IDS_OF) + " " +
           std::to_string(selected) + " " + LoadString(IDS_FILES);
}

// The files bar at the end of a save of the checked files whose names end
// with `suffix`: full, spanning their bytes (an empty file weighs one).
std::string FullFilesBar(AppState& app, const std::string& suffix = {}) {
    FoundList& list = FoundListOf(app);
    uint64_t bytes = 0;
    for (FoundHandle h = 2; h <= list.Count(); ++h) {
        const FoundItem r = list.Record(h);
        const std::string name = Utf16ToUtf8(list.Name(h));
        if (!IsFolder(r) && ViewState(r, VIEW_CLASSIC) == CHECK_ON && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            bytes += std::max<uint64_t>(r.size, 1);
    }
    return std::to_string(bytes) + "/" + std::to_string(bytes);
}

CSaveProcess* FindProcess() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<CSaveProcess*>(w); p && p->isVisible()) return p;
    return nullptr;
}

}  // namespace

TEST(RecoverFlow, SavesTheMarkedFilesOfARealScanWithTheirContents) {
    Scanned s;
    std::string why;
    if (!Prepare(s, why)) GTEST_SKIP() << why;
    MarkEverything(s.app);
    const int marked = FoundListOf(s.app).CountCheckedFiles(VIEW_CLASSIC);
    const std::string fullBar = FullFilesBar(s.app);
    TempDir tmp;
    const fs::path out = tmp.path() / "Recovered";
    auto chosen = ChooseDestination(out, "recover-destination");
    auto seen = std::make_shared<bool>(false);
    auto grabbed = WhenShown(QStringLiteral("205"), [seen](QWidget* w) {
        *seen = true;
        SaveGrab(w, "saving-progress");
    });
    MessageRecorder end(IDOK);
    end.grab = "recover-end";
    const int rc = RunRecoverFlow(s.app, nullptr);
    EXPECT_TRUE(*chosen);
    EXPECT_TRUE(*seen);
    ASSERT_EQ(rc, IDOK);
    // The end tells what was saved, and where.
    EXPECT_EQ(end.texts, QStringList{OutcomeText(SavedOf(marked, marked), IDS_PROCESS_COMPLETED, out)});
    // The files bar behind it is full, and so is the bar of the last file.
    EXPECT_EQ(end.savingBars.join(u' ').toStdString(), fullBar);
    ASSERT_EQ(end.fileBars.size(), 1);
    const QStringList fileBar = end.fileBars[0].split(u'/');
    ASSERT_EQ(fileBar.size(), 2);
    EXPECT_EQ(fileBar[0], fileBar[1]) << "the file bar stands at " << end.fileBars[0].toStdString();
    // The file line behind it names the last file saved (the log's last).
    {
        const std::string log = s.app.m_log.LogText();
        const size_t at = log.rfind(out.string() + "/");
        ASSERT_NE(at, std::string::npos);
        const std::string path = log.substr(at, log.find_first_of("\r\n", at) - at);
        ASSERT_EQ(end.fileLines.size(), 1);
        EXPECT_EQ(end.fileLines[0].toStdString(), LoadString(IDS_FILE) + ": " + fs::path(path).filename().string());
    }
    EXPECT_EQ(s.app.save.m_nSaveDialogResult, IDOK);
    EXPECT_EQ(s.app.save.m_szSaveDestPath, out.string());

    int files = 0;
    for (const ManifestRow& m : s.manifest) {
        if (m.state != "live") continue;
        const fs::path p = out / m.path;
        if (m.type == "d") {
            EXPECT_TRUE(fs::is_directory(p)) << m.path;
            continue;
        }
        if (!s.foundNames.count(p.filename().string())) continue;  // the scan did not list it
        ++files;
        ASSERT_TRUE(fs::is_regular_file(p)) << "not saved: " << m.path;
        EXPECT_EQ(fs::file_size(p), m.size) << m.path;
        EXPECT_EQ(Sha256OfFile(p), m.sha256) << m.path;
    }
    EXPECT_GT(files, 10);
    const std::string log = s.app.m_log.LogText();
    EXPECT_NE(log.find(LoadString(IDS_RECOVERING_FILE)), std::string::npos);
    EXPECT_NE(log.find("Process completed"), std::string::npos);
    EXPECT_EQ(s.app.scan.m_bScanRunning.load(), 0);
}

// A save through a file filter: the files bar counts the bytes of the files
// the filter lets through, so it is full when the end says that they were
// all saved.
TEST(RecoverFlow, AFilteredSaveFillsTheFilesBar) {
    Scanned s;
    std::string why;
    if (!Prepare(s, why)) GTEST_SKIP() << why;
    MarkEverything(s.app);
    FoundList& list = FoundListOf(s.app);
    int textFiles = 0;
    for (FoundHandle h = 2; h <= list.Count(); ++h) {
        const FoundItem r = list.Record(h);
        const std::string name = Utf16ToUtf8(list.Name(h));
        if (!IsFolder(r) && ViewState(r, VIEW_CLASSIC) == CHECK_ON && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".txt") == 0)
            ++textFiles;
    }
    ASSERT_GT(textFiles, 0);
    ASSERT_LT(textFiles, list.CountCheckedFiles(VIEW_CLASSIC)) << "the filter leaves files out";
    const std::string fullBar = FullFilesBar(s.app, ".txt");
    TempDir tmp;
    const fs::path out = tmp.path() / "Recovered";
    // The filter dialog, opened from the destination dialog: "*.txt", Include.
    auto filtered = std::make_shared<bool>(false);
    auto chosen = WhenShown(QStringLiteral("206"), [out, filtered](QWidget* w) {
        auto masked = WhenShown(QStringLiteral("192"), [filtered](QWidget* f) {
            QTest::keyClicks(Child<QComboBox>(f, 1185)->lineEdit(), QStringLiteral("*.txt"));
            QTest::mouseClick(Child<QPushButton>(f, 1059), Qt::LeftButton);
            QTest::mouseClick(Child<QPushButton>(f, 1131), Qt::LeftButton);
            *filtered = true;
        });
        QTest::mouseClick(Child<QPushButton>(w, 1067), Qt::LeftButton);
        auto* edit = Child<QLineEdit>(w, 1034);
        edit->setFocus();
        QTest::keyClicks(edit, QString::fromStdString(out.string()));
        PressOkOverTheSourceWarning(w, out);
    });
    MessageRecorder end(IDOK);
    ASSERT_EQ(RunRecoverFlow(s.app, nullptr), IDOK);
    EXPECT_TRUE(*chosen);
    EXPECT_TRUE(*filtered);
    EXPECT_EQ(end.texts, QStringList{OutcomeText(SavedOf(textFiles, textFiles), IDS_PROCESS_COMPLETED, out)});
    EXPECT_EQ(end.savingBars.join(u' ').toStdString(), fullBar);
}

TEST(RecoverFlow, NameClashPromptEscOnProgressAndRenameAll) {
    Scanned s;
    std::string why;
    if (!Prepare(s, why)) GTEST_SKIP() << why;
    TempDir tmp;
    const fs::path out = tmp.path() / "Again";
    MarkEverything(s.app);
    ChooseDestination(out);
    MessageRecorder end(IDOK);
    ASSERT_EQ(RunRecoverFlow(s.app, nullptr), IDOK);
    ASSERT_TRUE(fs::exists(out / "README.txt"));

    // The same files again into the same folder: every name clashes.
    MarkEverything(s.app);
    ChooseDestination(out);
    auto stayedOpen = std::make_shared<bool>(false);
    auto stopAsked = std::make_shared<QStringList>();
    auto prompt = WhenShown(QStringLiteral("197"), [stayedOpen, stopAsked](QWidget* w) {
        SaveGrab(w, "recover-file-exists");
        CSaveProcess* process = FindProcess();
        ASSERT_NE(process, nullptr);
        {
            // Esc on the progress dialog while the thread waits: the stop
            // question, answered No; the dialog stays.
            MessageRecorder no(IDNO);
            QTest::keyClick(process, Qt::Key_Escape);
            *stopAsked = no.texts;
        }
        *stayedOpen = process->isVisible();
        process->Poll();  // what the next tick of its timer shows
        SaveGrab(process, "saving-progress-busy");
        QTest::mouseClick(Child<QPushButton>(w, FILE_EXIST_RENAME_ALL), Qt::LeftButton);
    });
    ASSERT_EQ(RunRecoverFlow(s.app, nullptr), IDOK);
    EXPECT_TRUE(*prompt);
    EXPECT_TRUE(*stayedOpen);
    ASSERT_EQ(stopAsked->size(), 1);
    EXPECT_EQ(stopAsked->at(0).toStdString(), LoadString(IDS_ASK_ABORT_PROCESS));
    // Rename All: every file of the second save lies beside the first under
    // its Copy1_ name, with the same contents.
    for (const ManifestRow& m : s.manifest) {
        if (m.state != "live" || m.type != "f" || !s.foundNames.count(fs::path(m.path).filename().string())) continue;
        const fs::path renamed = (out / m.path).parent_path() / ("Copy1_" + fs::path(m.path).filename().string());
        ASSERT_TRUE(fs::is_regular_file(renamed)) << renamed;
        EXPECT_EQ(Sha256OfFile(renamed), m.sha256) << m.path;
    }
    EXPECT_NE(s.app.m_log.LogText().find("Process completed"), std::string::npos);
}

TEST(RecoverFlow, StopAnsweredYesEndsTheSaveAndLeavesTheRestMarked) {
    Scanned s;
    std::string why;
    if (!Prepare(s, why)) GTEST_SKIP() << why;
    TempDir tmp;
    const fs::path out = tmp.path() / "Stopped";
    MarkEverything(s.app);
    ChooseDestination(out);
    MessageRecorder end(IDOK);
    ASSERT_EQ(RunRecoverFlow(s.app, nullptr), IDOK);

    MarkEverything(s.app);
    const int marked = FoundListOf(s.app).CountCheckedFiles(VIEW_CLASSIC);
    ASSERT_GT(marked, 5);
    ChooseDestination(out);
    auto prompt = WhenShown(QStringLiteral("197"), [](QWidget* w) {
        CSaveProcess* process = FindProcess();
        ASSERT_NE(process, nullptr);
        {
            MessageRecorder yes(IDYES);
            QTest::mouseClick(Child<QAbstractButton>(process, 1233), Qt::LeftButton);  // Stop
            EXPECT_EQ(yes.texts.size(), 1);
        }
        QTest::mouseClick(Child<QPushButton>(w, FILE_EXIST_SKIP), Qt::LeftButton);
    });
    end.texts.clear();
    end.grab = "recover-stopped-end";
    ASSERT_EQ(RunRecoverFlow(s.app, nullptr), IDOK);
    EXPECT_TRUE(*prompt);
    // A stopped save says so at its end, with what it did.
    const std::string status = SavedOf(0, marked) + ", 1" + LoadString(IDS_SAVE_STATUS_SKIPPED);
    EXPECT_EQ(end.texts, QStringList{OutcomeText(status, IDS_PROCESS_ABORTED_BY_USER, out)});
    const std::string log = s.app.m_log.LogText();
    EXPECT_NE(log.rfind(LoadString(IDS_PROCESS_ABORTED_BY_USER)), std::string::npos);
    EXPECT_GT(log.rfind(LoadString(IDS_PROCESS_ABORTED_BY_USER)), log.rfind("Process completed"));
    // Only the skipped file was handled; the others keep their marks.
    EXPECT_EQ(FoundListOf(s.app).CountCheckedFiles(VIEW_CLASSIC), marked - 1);
    EXPECT_EQ(s.app.scan.m_bScanRunning.load(), 0);
}

TEST(RecoverFlow, CancelInTheDestinationDialogSavesNothing) {
    AppState app;
    app.save.m_pFileMaskList = {"*.old"};
    app.save.m_bSaveConfirmed = 1;
    auto cancelled = WhenShown(QStringLiteral("206"),
                               [](QWidget* w) { QTest::mouseClick(Child<QPushButton>(w, 2), Qt::LeftButton); });
    auto progress = WhenShown(
        QStringLiteral("205"), [](QWidget*) {}, 500);
    EXPECT_EQ(RunRecoverFlow(app, nullptr), IDCANCEL);
    EXPECT_TRUE(*cancelled);
    EXPECT_TRUE(app.save.m_pFileMaskList.empty());  // each Recover starts without a filter
    EXPECT_EQ(app.save.m_bSaveConfirmed, 0);
    WaitFor([] { return false; }, 600);
    EXPECT_FALSE(*progress);
}

namespace {

constexpr uint64_t kBlock = 512;

// Copies a file in blocks of zeros, stepping the file's own bar per block as
// the engines' sources do; `seen` runs before the first block and after
// each one. The volume holds 128 blocks: a larger recorded size is damaged.
class BlockSource : public SaveSource {
public:
    BlockSource(CThreadForSavingFiles& thread, std::function<void(int32_t id)> seen)
        : SaveSource(thread), m_seen(std::move(seen)) {}
    uint32_t EngineKind() const override { return SAVE_ENGINE_FAT; }
    uint32_t ClusterBytes() const override { return kBlock; }
    uint64_t VolumeBytes() const override { return 128 * kBlock; }
    void Copy(const FoundItem& item, bool, CopyContext& ctx) override {
        BoundSize(VolumeBytes(), ctx);
        const uint64_t blocks = (ctx.remaining + kBlock - 1) / kBlock;
        IScanProgress& progress = m_thread.Progress();
        progress.SetSecondRange(0, static_cast<int64_t>(blocks));
        progress.SetSecondStep(1);
        m_seen(item.itemId);
        const std::vector<uint8_t> zeros(kBlock, 0);
        for (uint64_t b = 0; b < blocks; ++b) {
            const bool more = Emit(zeros.data(), kBlock, ctx);
            progress.StepSecond();
            m_seen(item.itemId);
            if (!more) break;
        }
    }
    bool HasTimes(const FoundItem&) const override { return false; }

private:
    std::function<void(int32_t)> m_seen;
};

struct BarSample {
    int32_t file;  // id of the file being copied
    double shown;  // the files bar, 0..1
};

// Saves files of the given sizes (ids 1, 2, ...) into a new folder through
// the saving dialog's progress, sampling its files bar during each copy:
// the marked files, or all of them (selectMode). The bar after the run is
// the last sample, file 0.
std::vector<BarSample> SaveSampled(const std::vector<uint64_t>& sizes, uint32_t selectMode = SAVE_SELECT_MARKED) {
    AppState app;
    UpdateFoundTree(app);
    for (size_t i = 0; i < sizes.size(); ++i) {
        FoundItem r{};
        r.itemId = static_cast<int32_t>(i + 1);
        r.parentId = 0;
        r.attr = FOUND_ATTR_FILE;
        r.size = sizes[i];
        PostFoundItem(app, r, Utf8ToUtf16("f" + std::to_string(i + 1) + ".bin"));
    }
    FoundList& list = FoundListOf(app);
    list.ShowView(VIEW_CLASSIC);
    const FoundItem root = list.Record(list.Head());
    list.SetSubtreeState(VIEW_CLASSIC, root.itemId, true, root.treeItem);
    list.Recount(VIEW_CLASSIC);

    CSaveProcess dlg(app, nullptr, 1);
    std::vector<BarSample> samples;
    auto sample = [&](int32_t id) {
        dlg.Poll();
        samples.push_back({id, static_cast<double>(dlg.m_progressFiles->value()) / dlg.m_progressFiles->maximum()});
    };
    TempDir tmp;
    ScriptedQuestions questions;
    CThreadForSavingFiles thread(SaveJobOf(app, app.save), dlg.Progress(), questions);
    thread.m_makeSource = [&](CThreadForSavingFiles& t) { return std::make_unique<BlockSource>(t, sample); };
    thread.m_szDestPath = (tmp.path() / "out").string();
    thread.m_nDestKind = SAVE_DEST_LOCAL;
    thread.m_nSelectMode = selectMode;
    thread.m_nOption = SAVE_OPTION_INCLUDE_DELETED;
    thread.Run();
    EXPECT_EQ(thread.Totals().selected, static_cast<int>(sizes.size()));
    sample(0);
    return samples;
}

}  // namespace

// The files bar counts bytes: files of 1, 8 and 64 blocks show 1/73 when the
// first is saved, not 1/3, and each file's part as far as its copy has come;
// in a save of the marked files as in a save of all.
TEST(SaveProcessDlg, TheFileBarCountsTheBytesSaved) {
    for (const uint32_t mode : {SAVE_SELECT_MARKED, SAVE_SELECT_BY_OPTION}) {
        SCOPED_TRACE(mode == SAVE_SELECT_MARKED ? "marked files" : "all files");
        const std::vector<BarSample> samples = SaveSampled({kBlock, 8 * kBlock, 64 * kBlock}, mode);
        // Before each block of each file, and after the last: 1 + (2 + 9 + 65).
        ASSERT_EQ(samples.size(), 77u);
        EXPECT_NEAR(samples[0].shown, 0.0, 0.002);
        EXPECT_NEAR(samples[1].shown, 1.0 / 73, 0.002);  // the first file copied
        EXPECT_NEAR(samples[2].shown, 1.0 / 73, 0.002);  // the second begun
        EXPECT_NEAR(samples[6].shown, 5.0 / 73, 0.002);  // 4 blocks of the second
        EXPECT_NEAR(samples[11].shown, 9.0 / 73, 0.002);
        EXPECT_NEAR(samples[11 + 32].shown, 41.0 / 73, 0.002);  // half the third
        EXPECT_NEAR(samples.back().shown, 1.0, 0.002);
    }
}

// Empty files and sizes beyond the volume neither stall the bar nor run it
// past its end: it only grows, each file moves it, and a run ends at 100 %.
TEST(SaveProcessDlg, TheFileBarMovesOverEmptyAndDamagedSizes) {
    const std::vector<std::vector<uint64_t>> runs = {
        {0, 0, 0},
        {0, 8 * kBlock, uint64_t{1} << 62, 0},
        {UINT64_MAX, UINT64_MAX, 2 * kBlock},
    };
    for (const std::vector<uint64_t>& sizes : runs) {
        SCOPED_TRACE(::testing::PrintToString(sizes));
        const std::vector<BarSample> samples = SaveSampled(sizes);
        ASSERT_FALSE(samples.empty());
        double before = -1.0;  // the bar as the previous file began
        for (size_t i = 0; i < samples.size(); ++i) {
            EXPECT_LE(samples[i].shown, 1.0);
            if (i > 0) {
                EXPECT_GE(samples[i].shown, samples[i - 1].shown) << "sample " << i;
            }
            if (i == 0 || samples[i].file != samples[i - 1].file) {
                EXPECT_GT(samples[i].shown, before) << "file " << samples[i].file << " begins where the last began";
                before = samples[i].shown;
            }
        }
        EXPECT_EQ(samples.back().shown, 1.0);
    }
}

TEST(SaveProcessDlg, EnterDoesNothingAndTheScanInfoModeHidesTheClusterBar) {
    AppState app;
    CSaveProcess dlg(app, nullptr, 0);
    std::atomic<bool> release{false};
    dlg.SetScanInfoWorker([&](AppState&, IScanProgress& progress) {
        progress.SetMainRange(0, 10);
        progress.SetMainPos(5);
        progress.SetText(IDC_SAVE_FILE_TEXT, "Saving scan information");
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    auto checked = WhenShown(QStringLiteral("205"), [&](QWidget* w) {
        ASSERT_TRUE(WaitFor([&] { return Child<QProgressBar>(w, 1229)->value() == 5; }, 5000));
        EXPECT_FALSE(Child<QWidget>(w, 1230)->isVisible());
        EXPECT_FALSE(Child<QWidget>(w, 1233)->isEnabled());  // Stop disabled in this mode
        QTest::keyClick(w, Qt::Key_Return);
        EXPECT_TRUE(w->isVisible());
        SaveGrab(w, "saving-scan-info");
        release = true;
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(*checked);
}
