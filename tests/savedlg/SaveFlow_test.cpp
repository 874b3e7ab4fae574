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

#include <filesystem>
#include <set>

#include "SaveDlgTestSupport.h"
#include "SaveTestSupport.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "gui/save/RecoverFlow.h"
#include "gui/save/SaveProcessDlg.h"
#include "gui/ui/GradientDialog.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SaveCodes.h"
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
// image file, so the dialog warns of saving onto the source's drive first:
// Yes.
void PressOkOverTheSourceWarning(QWidget* w) {
    MessageRecorder warning(IDYES);
    QTest::mouseClick(Child<QPushButton>(w, 1), Qt::LeftButton);
    EXPECT_EQ(warning.texts, QStringList{QString::fromStdString(LoadString(IDS_ASK_SAVE_ON_SOURCE_DRIVE))});
}

// Types the destination and presses OK once the destination dialog shows.
std::shared_ptr<bool> ChooseDestination(const fs::path& out, const std::string& grab = {}) {
    return WhenShown(QStringLiteral("206"), [out, grab](QWidget* w) {
        auto* edit = Child<QLineEdit>(w, 1034);
        edit->setFocus();
        QTest::keyClicks(edit, QString::fromStdString(out.string()));
        if (!grab.empty()) SaveGrab(w, grab);
        PressOkOverTheSourceWarning(w);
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

// The files bar of a save of `files` files at its end: full, each file
// counted in thousandths (the part of the file being saved shows).
std::string FullFilesBar(int files) { return std::to_string(files * 1000) + "/" + std::to_string(files * 1000); }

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
    EXPECT_EQ(end.savingBars.join(u' ').toStdString(), FullFilesBar(marked));
    ASSERT_EQ(end.fileBars.size(), 1);
    const QStringList fileBar = end.fileBars[0].split(u'/');
    ASSERT_EQ(fileBar.size(), 2);
    EXPECT_EQ(fileBar[0], fileBar[1]) << "the file bar stands at " << end.fileBars[0].toStdString();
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

// A save through a file filter: the files bar counts the files the filter
// lets through, so it is full when the end says that they were all saved
// (it stood where the filtered files' share put it, half way or less).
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
        PressOkOverTheSourceWarning(w);
    });
    MessageRecorder end(IDOK);
    ASSERT_EQ(RunRecoverFlow(s.app, nullptr), IDOK);
    EXPECT_TRUE(*chosen);
    EXPECT_TRUE(*filtered);
    EXPECT_EQ(end.texts, QStringList{OutcomeText(SavedOf(textFiles, textFiles), IDS_PROCESS_COMPLETED, out)});
    EXPECT_EQ(end.savingBars.join(u' ').toStdString(), FullFilesBar(textFiles));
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

// The file bar of a save of three files of one size, polled as the saver
// reports them (it steps the bar as a file begins, the cluster bar follows
// the file's copy): it shows what is saved, never the file just begun.
TEST(SaveProcessDlg, TheFileBarShowsWhatIsSavedNotTheFileJustBegun) {
    AppState app;
    CSaveProcess dlg(app, nullptr, 1);
    ScanProgressState& saver = dlg.Progress();
    saver.SetMainRange(0, 3);
    saver.SetMainStep(1);
    constexpr int kClusters = 1920;  // a 120 MiB file of 64 KiB clusters
    struct Step {
        bool begins;  // a new file
        int clusters;  // of the file being saved, copied
        double shown;
    };
    const Step steps[] = {
        {true, 0, 0.0},       {false, 96, 0.05 / 3}, {false, kClusters, 1.0 / 3},
        {true, 0, 1.0 / 3},   {false, 960, 1.5 / 3}, {false, kClusters, 2.0 / 3},
        {true, 192, 2.1 / 3}, {false, kClusters, 1.0},
    };
    for (const Step& step : steps) {
        if (step.begins) {
            saver.StepMain();
            saver.SetSecondPos(0);
            saver.SetSecondRange(0, kClusters);
        }
        saver.SetSecondPos(step.clusters);
        dlg.Poll();
        const double shown = static_cast<double>(dlg.m_progressFiles->value()) / dlg.m_progressFiles->maximum();
        EXPECT_NEAR(shown, step.shown, 0.002) << "file " << saver.Snapshot().mainPos << " at " << step.clusters;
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
