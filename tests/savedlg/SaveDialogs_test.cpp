// The destination dialogs and the save filter, driven as a user would.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <filesystem>

#include "SaveDlgTestSupport.h"
#include "ScratchVolume.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/DriveListBuilder.h"
#include "app/FoundFiling.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "device/SourcePlacement.h"
#include "gui/save/FtpSettingsDlg.h"
#include "gui/save/SaveFilterDlg.h"
#include "gui/save/SaveHomeDlg.h"
#include "gui/save/SaveRecoveryDlg.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/GradientDialog.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SaveCodes.h"
#include "save/SaveLogic.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

// Goes through a real mouse event, so the widget's own handling decides what happens. A null or
// disabled button is reported as a failure here instead of the press being lost. The ASSERT macros
// return only from this helper, so the calling test carries on after such a failure.
void Click(QAbstractButton* b) {
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    // Qt check boxes and radio buttons take a click only over the indicator and its label. The
    // point is therefore 6 pixels from the left edge at half height; the default centre of a wide
    // control could fall outside that area.
    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(6, b->height() / 2));
}

// The dialog, shown (not modal): the test presses its buttons.
struct Shown {
    // Events are processed once after show() so that showing and focus have taken effect before
    // the test reads visibility or presses anything.
    explicit Shown(QWidget* w) : dlg(w) {
        w->show();
        QCoreApplication::processEvents();
    }
    // Borrowed, not owned: each test declares the dialog first and this object after it, so the
    // dialog outlives the pointer.
    QWidget* dlg;
    template <class T>
    T* c(int id) const {
        // Controls are looked up by number within this dialog only. The same number can stand for
        // different controls in different dialogs, so an id has to be read together with the
        // dialog it is asked of.
        return Child<T>(dlg, id);
    }
};

}  // namespace

TEST(SaveRecoveryDlg, BlankAndEmptyDestinationsKeepOkDisabled) {
    AppState app;
    CSaveRecovery dlg(app);
    Shown s(&dlg);
    auto* ok = s.c<QPushButton>(1);
    auto* local = s.c<QLineEdit>(1034);
    EXPECT_FALSE(ok->isEnabled());
    // The local radio is the starting choice, so the local path field alone decides whether OK is
    // enabled. The field and button of the other destination stay disabled until their radio is
    // chosen.
    EXPECT_TRUE(s.c<QRadioButton>(1226)->isChecked());
    EXPECT_FALSE(s.c<QLineEdit>(1169)->isEnabled());
    EXPECT_FALSE(s.c<QPushButton>(1167)->isEnabled());
    EXPECT_TRUE(s.c<QPushButton>(1073)->isHidden());  // Re-Connect only for a remote source
    EXPECT_EQ(s.c<QLabel>(1436)->text().toStdString(), LoadString(IDS_SAVE_FILTER_HINT));
    // Three spaces are text to the line edit but count as no destination, so a plain test for an
    // empty string would not be enough to pass here.
    TypeInto(local, QStringLiteral("   "));
    EXPECT_FALSE(ok->isEnabled());
    TypeInto(local, QStringLiteral("/tmp/out"));
    EXPECT_TRUE(ok->isEnabled());
    // OK has to follow every edit in both directions: it was enabled by the path just typed and
    // must go back to disabled when the field is emptied.
    TypeInto(local, QString());
    EXPECT_FALSE(ok->isEnabled());
    QTest::keyClick(&dlg, Qt::Key_Return);  // OK is disabled: Enter does nothing
    EXPECT_TRUE(dlg.isVisible());
    SaveGrab(&dlg, "save-recovery");
}

// The dialog opens for a destination to be typed: what the user types
// first lands in the path field, and Enter then takes it.
TEST(SaveRecoveryDlg, OpensWithTheKeysInThePathField) {
    AppState app;
    TempDir tmp;
    CSaveRecovery dlg(app);
    Shown s(&dlg);
    // The focused widget is asked for instead of fetching field 1034 by number. The keys go
    // wherever the dialog put the focus, so a wrong starting field shows up as missing text in
    // 1034.
    QWidget* keys = dlg.focusWidget();
    ASSERT_NE(keys, nullptr) << "no field takes the keys";
    const QString path = QString::fromStdString((tmp.path() / "typed").string());
    QTest::keyClicks(keys, path);
    EXPECT_EQ(s.c<QLineEdit>(1034)->text(), path);
    EXPECT_TRUE(s.c<QPushButton>(1)->isEnabled());
}

TEST(SaveRecoveryDlg, InvalidCharactersAreRefusedWith329AndTheDialogStays) {
    AppState app;
    TempDir tmp;
    CSaveRecovery dlg(app);
    Shown s(&dlg);
    MessageRecorder boxes(IDOK);
    // Each path carries one kind of refused character, so a character dropped from the check fails
    // on its own path. The same dialog is used for the whole loop, which also shows that a refusal
    // leaves it ready for another try.
    for (const char* bad : {"/tmp/o*t", "/tmp/a?b", "/tmp/a|b", "/tmp/\"q\"", "/tmp/<x>"}) {
        TypeInto(s.c<QLineEdit>(1034), QString::fromUtf8(bad));
        Click(s.c<QPushButton>(1));
        EXPECT_TRUE(dlg.isVisible()) << bad;
        // QDialog also reports 0 for a rejected dialog, so this check means "still undecided" only
        // together with the visibility check before it.
        EXPECT_EQ(dlg.result(), 0) << bad;
        EXPECT_EQ(app.save.m_bSaveConfirmed, 0) << bad;
        EXPECT_EQ(dlg.m_bConfirmed, 0);
        ASSERT_FALSE(boxes.texts.isEmpty());
        // Only the start is compared, which leaves room for more text after the fixed string. The
        // recorder collects boxes over the whole loop, so the newest one is the one that belongs
        // to this path.
        EXPECT_TRUE(boxes.texts.last().startsWith(QString::fromStdString(LoadString(IDS_INVALID_NAME_CHARACTERS))))
            << bad;
    }
    // The count so far is kept as a baseline, because the recorder still holds the texts of the
    // refused paths. A good path must leave it unchanged.
    const int asked = boxes.texts.size();
    // The space in the folder name is deliberate input: blanks alone are no destination, but a
    // blank inside a path has to be accepted and stored unchanged.
    const std::string good = (tmp.path() / "Recovered files").string();
    TypeInto(s.c<QLineEdit>(1034), QString::fromStdString(good));
    Click(s.c<QPushButton>(1));
    EXPECT_EQ(boxes.texts.size(), asked);  // no box for a good path
    EXPECT_EQ(dlg.result(), IDOK);
    EXPECT_EQ(app.save.m_bSaveConfirmed, 1);
    EXPECT_EQ(app.save.m_szSaveDestPath, good);
    EXPECT_EQ(app.save.m_nSaveDestKind, SAVE_DEST_LOCAL);
    EXPECT_EQ(app.save.m_bSaveZip, 0);
    EXPECT_EQ(dlg.m_szPathCopy, good);
}

// The question is asked because of the kind of the source node, a fixed disk. The same dialog and
// path are confirmed twice, so only the answer to the question differs between staying open and
// saving.
TEST(SaveRecoveryDlg, DiskSourceAsks328AndNoKeepsTheDialogOpen) {
    AppState app;
    TempDir tmp;
    DriveNode disk;
    disk.kind = NODE_FIXED_DISK;
    app.source.m_pCurrentDrive = &disk;
    {
        CSaveRecovery dlg(app);
        Shown s(&dlg);
        TypeInto(s.c<QLineEdit>(1034), QString::fromStdString(tmp.path().string()));
        {
            // The inner block ends this recorder before the one answering Yes is created, so the
            // two answers never overlap.
            MessageRecorder no(IDNO);
            Click(s.c<QPushButton>(1));
            ASSERT_EQ(no.texts.size(), 1);
            EXPECT_EQ(no.texts[0].toStdString(), LoadString(IDS_ASK_SAVE_ON_SOURCE_DRIVE));
            EXPECT_TRUE(dlg.isVisible());
            EXPECT_EQ(app.save.m_bSaveConfirmed, 0);
        }
        MessageRecorder yes(IDYES);
        Click(s.c<QPushButton>(1));
        EXPECT_EQ(dlg.result(), IDOK);
        EXPECT_EQ(app.save.m_bSaveConfirmed, 1);
    }
}

// A volume of an image attached as a disk is warned of (328) as a disk or a
// lost volume of an image is, in both destination dialogs, when the folder
// lies on the drive holding the image (here beside it; nothing is written):
// No keeps the dialog open, Yes saves.
TEST(SaveRecoveryDlg, AVolumeOfAnImageFileAsks328InBothDialogs) {
    const fs::path image = FixtureImage("fat32.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("fat32.img");
    const fs::path besideImage = image.parent_path() / "Recovered files";
    // The variable is set only around the building of the drive list and removed straight after,
    // since the environment belongs to the whole process and later tests build lists of their own.
    setenv("MORVANE_ATTACH_IMAGES", image.c_str(), 1);
    AppState local;
    BuildDriveList(local);
    unsetenv("MORVANE_ATTACH_IMAGES");
    DriveNode* volume = nullptr;
    // A volume matches only if its source paths are exactly this one image, which keeps the
    // machine's own volumes out. The loop has no break, so the last match would be taken if there
    // were several.
    for (DriveNode* n = local.source.m_pDriveList; n; n = n->next)
        if (n->kind == NODE_VOLUME && SourceOf(*n).paths == std::vector<std::string>{image.string()}) volume = n;
    ASSERT_NE(volume, nullptr) << "the image's volume is listed";
    local.source.m_pCurrentDrive = volume;
    // Takes a plain QDialog so the same steps run on both destination dialogs, which share the
    // numbers 1034 for the path field and 1 for OK.
    const auto answer = [&](QDialog& dlg, const char* which) {
        SCOPED_TRACE(which);
        // Both dialogs write to the same AppState, and the Yes of the first run leaves this at 1.
        // Without the reset, the check after No in the second run would fail.
        local.save.m_bSaveConfirmed = 0;
        Shown s(&dlg);
        TypeInto(s.c<QLineEdit>(1034), QString::fromStdString(besideImage.string()));
        {
            MessageRecorder no(IDNO);
            Click(s.c<QPushButton>(1));
            ASSERT_EQ(no.texts.size(), 1);
            EXPECT_EQ(no.texts[0].toStdString(), LoadString(IDS_ASK_SAVE_ON_SOURCE_DRIVE));
            EXPECT_TRUE(dlg.isVisible());
            EXPECT_EQ(local.save.m_bSaveConfirmed, 0);
        }
        MessageRecorder yes(IDYES);
        Click(s.c<QPushButton>(1));
        EXPECT_EQ(dlg.result(), IDOK);
        EXPECT_EQ(local.save.m_bSaveConfirmed, 1);
    };
    {
        CSaveRecovery dlg(local);
        answer(dlg, "Save Recovery");
    }
    {
        CSaveHome dlg(local);
        answer(dlg, "Choose Destination");
    }
    // A folder on another file system is not on the drive holding the image:
    // OK asks nothing.
    ScratchVolume other(ScratchVolume::Kind::Tmpfs, 256);
    REQUIRE_SCRATCH_VOLUME(other);
    const auto quiet = [&](QDialog& dlg, const char* which) {
        SCOPED_TRACE(which);
        local.save.m_bSaveConfirmed = 0;
        Shown s(&dlg);
        TypeInto(s.c<QLineEdit>(1034), QString::fromStdString((other.Path() / "Saved").string()));
        // The recorder would answer No. If the question came up after all, the dialog would stay
        // open, and the result check would fail along with the check for no boxes.
        MessageRecorder none(IDNO);
        Click(s.c<QPushButton>(1));
        EXPECT_TRUE(none.texts.isEmpty()) << none.texts.join(QStringLiteral(" | ")).toStdString();
        EXPECT_EQ(dlg.result(), IDOK);
        EXPECT_EQ(local.save.m_bSaveConfirmed, 1);
    };
    {
        CSaveRecovery dlg(local);
        quiet(dlg, "Save Recovery, another file system");
    }
    {
        CSaveHome dlg(local);
        quiet(dlg, "Choose Destination, another file system");
    }
}

TEST(SaveRecoveryDlg, ADestinationOnTheSourceDeviceIsRefusedWith318) {
    TempDir tmp;

    // A volume of this machine's own disk as the source, and the temp
    // folder on it as the destination (device numbers compared).
    unsetenv("MORVANE_ATTACH_IMAGES");
    // The drive list is built after the variable is removed, so no attached image can be picked as
    // the source in place of a volume of this machine.
    AppState local;
    BuildDriveList(local);
    DriveNode* sameDevice = nullptr;
    // Which volume holds the temp folder depends on the machine, so the program's own placement
    // check is asked for each volume. If none qualifies, the pointer stays null and the test is
    // skipped.
    for (DriveNode* n = local.source.m_pDriveList; n; n = n->next)
        if (n->kind == NODE_VOLUME && DestinationOnSource(SourceOf(*n), tmp.path().string(), Destination::LocalFolder))
            sameDevice = n;
    if (!sameDevice) GTEST_SKIP() << "no volume of this machine holds " << tmp.path() << " as a block device";
    local.source.m_pCurrentDrive = sameDevice;
    CSaveRecovery dlg(local);
    Shown s(&dlg);
    // Nothing in this test creates the folder "out", so the refusal has to be reached for a
    // destination that may not exist yet.
    TypeInto(s.c<QLineEdit>(1034), QString::fromStdString((tmp.path() / "out").string()));
    // This is a refusal and not a question: the box is answered with OK and the dialog still stays
    // open, unlike the source-drive question, where Yes goes on to save.
    MessageRecorder boxes(IDOK);
    Click(s.c<QPushButton>(1));
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_EQ(boxes.texts[0].toStdString(), LoadString(IDS_SAME_SOURCE_AND_DESTINATION));
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), 0);
    EXPECT_EQ(local.save.m_bSaveConfirmed, 0);
}

TEST(SaveRecoveryDlg, ZipOptionsFollowTheCheckBoxAndTheDestination) {
    AppState app;
    TempDir tmp;
    CSaveRecovery dlg(app);
    Shown s(&dlg);
    auto* zip = s.c<QCheckBox>(1217);
    auto* each = s.c<QRadioButton>(1219);
    auto* single = s.c<QRadioButton>(1220);
    EXPECT_FALSE(each->isEnabled());
    EXPECT_FALSE(single->isEnabled());
    // Turning ZIP on enables both modes and picks "each file" at once, so there is no moment with
    // ZIP on and no mode chosen.
    Click(zip);
    EXPECT_TRUE(each->isEnabled());
    EXPECT_TRUE(each->isChecked());
    EXPECT_EQ(dlg.m_bZip, 1);
    Click(single);
    EXPECT_TRUE(single->isChecked());
    EXPECT_FALSE(each->isChecked());
    EXPECT_EQ(dlg.m_nZipChoice, ZIP_SINGLE_FILE);
    EXPECT_TRUE(s.c<QRadioButton>(1226)->isChecked());  // the radio handlers keep the other groups
    // Unchecking clears both; checking again comes back with "each file".
    Click(zip);
    EXPECT_FALSE(each->isEnabled());
    // With the box off neither radio is checked, a state that clicks on the two radios alone would
    // not lead to.
    EXPECT_FALSE(each->isChecked() || single->isChecked());
    Click(zip);
    EXPECT_TRUE(each->isChecked());
    EXPECT_EQ(dlg.m_nZipChoice, ZIP_EACH_FILE);
    // The single-file mode is chosen again first, so that the checks after the FTP click prove the
    // choice was cleared and was not empty already.
    Click(single);
    // The FTP radio clears and disables the ZIP controls; local enables the
    // check box again, unchecked.
    Click(s.c<QRadioButton>(1227));
    EXPECT_FALSE(zip->isChecked());
    EXPECT_FALSE(zip->isEnabled());
    EXPECT_FALSE(single->isChecked());
    EXPECT_EQ(dlg.m_bZip, 0);
    EXPECT_EQ(dlg.m_nDestChoice, SAVE_DEST_FTP);
    EXPECT_TRUE(s.c<QLineEdit>(1169)->isEnabled());
    EXPECT_FALSE(s.c<QLineEdit>(1034)->isEnabled());
    Click(s.c<QRadioButton>(1226));
    EXPECT_TRUE(zip->isEnabled());
    EXPECT_FALSE(zip->isChecked());
    EXPECT_EQ(dlg.m_nDestChoice, SAVE_DEST_LOCAL);
    // Coming back to the local destination left ZIP unchecked, so both choices are made anew. The
    // request checked at the end must therefore come from these last two clicks.
    Click(zip);
    Click(single);
    SaveGrab(&dlg, "save-recovery-zip");
    TypeInto(s.c<QLineEdit>(1034), QString::fromStdString(tmp.path().string()));
    Click(s.c<QPushButton>(1));
    EXPECT_EQ(dlg.result(), IDOK);
    EXPECT_EQ(app.save.m_bSaveZip, 1);
    EXPECT_EQ(app.save.m_nZipMode, ZIP_SINGLE_FILE);
}

// An engine context that only gives the saver's totals.
struct TotalsContext : EngineContext {
    TotalsContext() : EngineContext(EngineKind::Fat) {}
    // Hands out a copy of the public totals field as it stands at the time of the call, so the
    // test can change that field between dialogs and the next query sees the new values.
    bool GetTotals(EngineTotals& out) const override {
        out = totals;
        return true;
    }
    EngineTotals totals;
};

TEST(SaveRecoveryDlg, RecoveryOptionShowsOnlyWhenEveryFoundFileIsMarked) {
    AppState app;
    auto context = std::make_unique<TotalsContext>();
    // The reference is taken before the pointer is moved into the app. The move changes only the
    // owner, not the address of the context, so the test can go on editing the totals for as long
    // as the app holds it.
    TotalsContext& fat = *context;
    fat.totals.totalBytes = 5000;
    app.scan.m_pEngineContext = std::move(context);
    FoundList& list = FoundListOf(app);
    // The last figure, 5000, equals the context's total bytes, which makes this the case of
    // everything being marked. The later 1, 2, 4000 falls short of 5000 and stands for one file
    // left out.
    list.SetMarkedCounts(VIEW_CLASSIC, MarkedCounts{1, 3, 5000});
    {
        CSaveRecovery dlg(app);
        Shown s(&dlg);
        EXPECT_TRUE(s.c<QGroupBox>(1225)->isVisible());
        EXPECT_TRUE(s.c<QRadioButton>(1222)->isChecked());
        // The flag is already set once the dialog is up, before any click. It tells whether the
        // option group applies, not what the user picked in it.
        EXPECT_EQ(app.save.m_bSaveByOption, 1);
        SaveGrab(&dlg, "save-recovery-option");
        // Choosing an option must uncheck only its neighbour in the group; the local destination
        // radio in another group has to keep its check.
        Click(s.c<QRadioButton>(1223));
        EXPECT_EQ(dlg.m_nOptionChoice, SAVE_OPTION_ONLY_DELETED);
        EXPECT_FALSE(s.c<QRadioButton>(1222)->isChecked());
        EXPECT_TRUE(s.c<QRadioButton>(1226)->isChecked());
        TempDir tmp;
        TypeInto(s.c<QLineEdit>(1034), QString::fromStdString(tmp.path().string()));
        Click(s.c<QPushButton>(1));
        EXPECT_EQ(app.save.m_nSaveOption, SAVE_OPTION_ONLY_DELETED);
    }
    // One file unmarked: the group hides and the compression group widens.
    list.SetMarkedCounts(VIEW_CLASSIC, MarkedCounts{1, 2, 4000});
    {
        CSaveRecovery dlg(app);
        Shown s(&dlg);
        // The narrow width is converted from dialog units with the program's own function, so the
        // expectation follows the scaling in use. The 252 is added after the conversion, in
        // pixels.
        const int narrow = DluToPixels(7, 114, 150, 62).width();
        EXPECT_FALSE(s.c<QGroupBox>(1225)->isVisible());
        EXPECT_FALSE(s.c<QRadioButton>(1221)->isVisible());
        EXPECT_EQ(s.c<QGroupBox>(1224)->width(), narrow + 252);
        EXPECT_EQ(app.save.m_bSaveByOption, 0);
    }
    // After a deleted-files-only scan the group never shows.
    list.SetMarkedCounts(VIEW_CLASSIC, MarkedCounts{1, 3, 5000});
    fat.totals.deletedOnly = true;
    CSaveRecovery dlg(app);
    Shown s(&dlg);
    EXPECT_FALSE(s.c<QGroupBox>(1225)->isVisible());
    EXPECT_EQ(app.save.m_bSaveByOption, 0);
}

TEST(SaveRecoveryDlg, FtpDestinationNeedsConfirmedSettings) {
    AppState app;
    CSaveRecovery dlg(app);
    Shown s(&dlg);
    Click(s.c<QRadioButton>(1227));
    EXPECT_FALSE(s.c<QPushButton>(1)->isEnabled());
    // Text in the folder field is enough to enable OK, which the click helper checks. It is the
    // press itself that is turned down while the settings are unconfirmed.
    TypeInto(s.c<QLineEdit>(1169), QStringLiteral("/incoming"));
    MessageRecorder boxes(IDOK);
    Click(s.c<QPushButton>(1));
    EXPECT_TRUE(dlg.isVisible());  // settings not confirmed: nothing happens, no message
    EXPECT_TRUE(boxes.texts.isEmpty());
    EXPECT_EQ(app.save.m_bSaveConfirmed, 0);

    // FTP Option, cancelled: still nothing.
    auto cancelled = WhenShown(QStringLiteral("199"), [](QWidget* w) {
        // In the settings dialog 1169 is the server field and 1034 the folder, while in the
        // destination dialog 1169 holds the FTP folder. The argument w keeps the lookups in the
        // right dialog.
        TypeInto(Child<QLineEdit>(w, 1169), QStringLiteral("ftp.example.org"));
        Click(Child<QPushButton>(w, 2));
    });
    Click(s.c<QPushButton>(1167));
    EXPECT_TRUE(*cancelled);
    EXPECT_EQ(dlg.m_bDestSettingsOk, 0);
    Click(s.c<QPushButton>(1));
    EXPECT_TRUE(dlg.isVisible());

    // Confirmed settings: the folder comes back into 1169 and OK accepts.
    auto confirmed = WhenShown(QStringLiteral("199"), [](QWidget* w) {
        TypeInto(Child<QLineEdit>(w, 1169), QStringLiteral("127.0.0.1"));
        // The port is typed as text and has to arrive in the save request as the number 2121.
        TypeInto(Child<QLineEdit>(w, 1189), QStringLiteral("2121"));
        TypeInto(Child<QLineEdit>(w, 1190), QStringLiteral("saver"));
        TypeInto(Child<QLineEdit>(w, 1191), QStringLiteral("secret"));
        TypeInto(Child<QLineEdit>(w, 1034), QStringLiteral("/backup/disk one"));
        Click(Child<QPushButton>(w, 1));
    });
    Click(s.c<QPushButton>(1167));
    EXPECT_TRUE(*confirmed);
    EXPECT_EQ(dlg.m_bDestSettingsOk, 1);
    EXPECT_EQ(s.c<QLineEdit>(1169)->text(), QStringLiteral("/backup/disk one"));
    Click(s.c<QPushButton>(1));
    EXPECT_EQ(dlg.result(), IDOK);
    EXPECT_EQ(app.save.m_nSaveDestKind, SAVE_DEST_FTP);
    EXPECT_EQ(app.save.m_szSaveDestPath, "/backup/disk one");
    EXPECT_EQ(app.save.m_strFtpServer, "127.0.0.1");
    EXPECT_EQ(app.save.m_nFtpPort, 2121);
    EXPECT_EQ(app.save.m_bSaveZip, 0);
}

TEST(SaveRecoveryDlg, RemoteSourceSavesToTheAgentFolderChosenInItsBrowser) {
    AppState app;
    app.source.m_nSourceKind = SOURCE_REMOTE;
    // The hooks are shared by the whole process, so they are emptied before the dialog is built
    // and again at the end. Otherwise a hook set by one test would still answer in the next.
    GetSaveRemoteHooks() = SaveRemoteHooks{};
    CSaveRecovery dlg(app);
    Shown s(&dlg);
    EXPECT_EQ(s.c<QRadioButton>(1227)->text().toStdString(), LoadString(IDS_RECOVER_TO_REMOTE));
    EXPECT_EQ(s.c<QPushButton>(1167)->text().toStdString(), LoadString(IDS_BROWSE));
    // The folder on the agent cannot be typed; it reaches this field only through the browse
    // button.
    EXPECT_TRUE(s.c<QLineEdit>(1169)->isReadOnly());
    EXPECT_FALSE(s.c<QPushButton>(1073)->isHidden());
    EXPECT_EQ(s.c<QLabel>(1436)->text().toStdString(), LoadString(IDS_REMOTE_RECONNECT_HINT));
    SaveGrab(&dlg, "save-recovery-remote");
    Click(s.c<QRadioButton>(1227));
    EXPECT_EQ(dlg.m_nDestChoice, SAVE_DEST_REMOTE);
    EXPECT_FALSE(s.c<QCheckBox>(1217)->isEnabled());

    // Without the remote part's browser nothing can be chosen, and OK does nothing.
    MessageRecorder boxes(IDOK);
    Click(s.c<QPushButton>(1167));
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_TRUE(boxes.texts[0].contains(QStringLiteral("not available")));
    EXPECT_EQ(dlg.m_bDestSettingsOk, 0);

    // With the remote part's hooks: the browser's folder comes back.
    GetSaveRemoteHooks().browseRemote = [](AppState& a, QWidget*) {
        a.save.m_strRemoteDestPath = "C:\\Saved\\";
        return static_cast<int>(IDOK);
    };
    // A return of 1 counts as a successful reconnect, which the dialog reports with the
    // "connected" box checked below.
    GetSaveRemoteHooks().reconnect = [](AppState&, QWidget*) { return 1; };
    Click(s.c<QPushButton>(1167));
    EXPECT_EQ(dlg.m_bDestSettingsOk, 1);
    EXPECT_EQ(s.c<QLineEdit>(1169)->text(), QStringLiteral("C:\\Saved\\"));
    Click(s.c<QPushButton>(1073));
    EXPECT_EQ(boxes.texts.last().toStdString(), LoadString(IDS_REMOTE_CONNECTED));

    // OK hands the saver the remote destination and the agent's folder.
    Click(s.c<QPushButton>(1));
    EXPECT_EQ(dlg.result(), IDOK);
    EXPECT_EQ(app.save.m_bSaveConfirmed, 1);
    EXPECT_EQ(app.save.m_nSaveDestKind, SAVE_DEST_REMOTE);
    EXPECT_EQ(app.save.m_szSaveDestPath, "C:\\Saved\\");
    EXPECT_EQ(app.save.m_bSaveZip, 0);
    GetSaveRemoteHooks() = SaveRemoteHooks{};
}

// After the connection to the agent is lost, OK says so and what to do,
// whether the browser confirmed a folder before the loss or could not (the
// edit then shows the folder of the last save), and the dialog stays open.
TEST(SaveRecoveryDlg, OkAfterALostAgentConnectionNamesIt) {
    // A failing ASSERT leaves the test at once and would skip a reset written at its end. The
    // destructor clears the shared hooks on that path too.
    struct ResetHooks {
        ~ResetHooks() { GetSaveRemoteHooks() = SaveRemoteHooks{}; }
    } reset;
    for (const bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed ? "folder confirmed before the loss" : "browser failed");
        AppState app;
        app.source.m_nSourceKind = SOURCE_REMOTE;
        app.save.m_strRemoteDestPath = "C:\\Saved\\";
        GetSaveRemoteHooks() = SaveRemoteHooks{};
        // The flag is captured by value because the hook sits in the shared table and can outlive
        // this pass of the loop.
        GetSaveRemoteHooks().browseRemote = [confirmed](AppState&, QWidget*) {
            return static_cast<int>(confirmed ? IDOK : IDCANCEL);
        };
        // The loss is reported from the start in both passes. Browsing still gives its own result,
        // and it is the press of OK that has to notice the lost connection.
        GetSaveRemoteHooks().agentLost = [](AppState&) { return true; };
        CSaveRecovery dlg(app);
        Shown s(&dlg);
        Click(s.c<QRadioButton>(1227));
        Click(s.c<QPushButton>(1167));
        EXPECT_EQ(dlg.m_bDestSettingsOk, confirmed ? 1 : 0);
        // Created only after browsing, so the single text it must hold can come from nothing but
        // the press of OK.
        MessageRecorder boxes(IDOK);
        if (confirmed) boxes.grab = "agent-lost-ok";
        // The click helper insists that OK is enabled. In the pass where browsing failed, that
        // rests on the folder remembered from the last save, as nothing was confirmed.
        Click(s.c<QPushButton>(1));
        ASSERT_EQ(boxes.texts.size(), 1);
        EXPECT_EQ(boxes.texts[0].toStdString(), AgentConnectionLostText());
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(app.save.m_bSaveConfirmed, 0);
        if (confirmed) SaveGrab(&dlg, "save-recovery-agent-lost");
    }
}

TEST(SaveRecoveryDlg, RemoteFolderOnTheSourceVolumeOrWithBadCharactersIsRefused) {
    // Source: the agent's volume D:\; the destination's first three characters
    // decide. Backslash, colon and slash belong in an agent path; '*' does not.
    const struct {
        // For example, "D:\Saved\" begins with "D:\", equal to the source's root path, and is
        // refused. "d:\Saved\" differs in letter case only and is accepted, so the comparison is
        // case-sensitive.
        const char* folder;
        bool accepted;
        // 318 is the message for source and destination being the same, 329 the one for invalid
        // characters. The 0 of the accepted rows is never looked up.
        int message;  // string shown when refused
    } cases[] = {{"D:\\Saved\\", false, 318}, {"D:\\", false, 318},   {"d:\\Saved\\", true, 0},
                 {"C:\\Saved\\", true, 0},    {"C:\\a/b\\", true, 0}, {"C:\\Sa*ved\\", false, 329}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        AppState app;
        app.source.m_nSourceKind = SOURCE_REMOTE;
        DriveNode volume;
        volume.kind = NODE_REMOTE_VOLUME;
        VolumeDetail v;
        v.rootPath = "D:\\";
        volume.detail = v;
        app.source.m_pCurrentDrive = &volume;
        // The folder is copied into a string that the hook captures by value, so the hook does not
        // depend on anything local to this pass.
        const std::string folder = c.folder;
        GetSaveRemoteHooks().browseRemote = [folder](AppState& a, QWidget*) {
            a.save.m_strRemoteDestPath = folder;
            return static_cast<int>(IDOK);
        };
        CSaveRecovery dlg(app);
        Shown s(&dlg);
        Click(s.c<QRadioButton>(1227));
        Click(s.c<QPushButton>(1167));
        MessageRecorder boxes(IDOK);
        Click(s.c<QPushButton>(1));
        if (c.accepted) {
            EXPECT_EQ(dlg.result(), IDOK);
            EXPECT_TRUE(boxes.texts.isEmpty());
            EXPECT_EQ(app.save.m_nSaveDestKind, SAVE_DEST_REMOTE);
            EXPECT_EQ(app.save.m_szSaveDestPath, folder);
        } else {
            ASSERT_EQ(boxes.texts.size(), 1);
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test. It lets a message carry more text after the fixed string.
            EXPECT_EQ(boxes.texts[0].toStdString().rfind(LoadString(c.message), 0), 0u);
            EXPECT_EQ(app.save.m_bSaveConfirmed, 0);
            EXPECT_TRUE(dlg.isVisible());
        }
        // The node is declared after the app and so is destroyed before it. Clearing the pointer
        // keeps the app from holding the address of a dead node while it is torn down.
        app.source.m_pCurrentDrive = nullptr;
    }
    GetSaveRemoteHooks() = SaveRemoteHooks{};
}

TEST(SaveHomeDlg, OpticalResultsGetAFixedLocalRequest) {
    AppState app;
    // Set to 1 beforehand so that the 0 expected after opening proves the dialog clears it, and
    // does not merely find it at its starting value.
    app.save.m_bSaveByOption = 1;
    TempDir tmp;
    DriveNode optical;
    optical.kind = NODE_OPTICAL_DRIVE;
    app.source.m_pCurrentDrive = &optical;
    CSaveHome dlg(app);
    Shown s(&dlg);
    EXPECT_EQ(app.save.m_bSaveByOption, 0);
    auto* ok = s.c<QPushButton>(1);
    EXPECT_FALSE(ok->isEnabled());
    TypeInto(s.c<QLineEdit>(1034), QStringLiteral("   "));
    EXPECT_FALSE(ok->isEnabled());
    SaveGrab(&dlg, "save-home");
    TypeInto(s.c<QLineEdit>(1034), QString::fromStdString((tmp.path() / "a|b").string()));
    {
        // The order matters: the source-drive question comes first, and only after Yes are the
        // characters checked. One press therefore gives two boxes, and the Yes to the first does
        // not save a bad path.
        MessageRecorder boxes(IDYES);  // 328 Yes, then 329
        Click(ok);
        ASSERT_EQ(boxes.texts.size(), 2);
        EXPECT_EQ(boxes.texts[0].toStdString(), LoadString(IDS_ASK_SAVE_ON_SOURCE_DRIVE));
        EXPECT_TRUE(boxes.texts[1].startsWith(QString::fromStdString(LoadString(IDS_INVALID_NAME_CHARACTERS))));
        EXPECT_EQ(app.save.m_bSaveConfirmed, 0);
        EXPECT_TRUE(dlg.isVisible());
    }
    TypeInto(s.c<QLineEdit>(1034), QString::fromStdString(tmp.path().string()));
    {
        MessageRecorder no(IDNO);  // asked on every OK; No keeps the dialog
        Click(ok);
        EXPECT_EQ(no.texts.size(), 1);
        EXPECT_TRUE(dlg.isVisible());
    }
    MessageRecorder yes(IDYES);
    Click(ok);
    EXPECT_EQ(dlg.result(), IDOK);
    EXPECT_EQ(app.save.m_bSaveConfirmed, 1);
    // No ZIP or option control is touched in this test, so the request must come out of OK with
    // these fixed values: no ZIP, "each file" as the mode and deleted files included.
    EXPECT_EQ(app.save.m_bSaveZip, 0);
    EXPECT_EQ(app.save.m_nZipMode, ZIP_EACH_FILE);
    EXPECT_EQ(app.save.m_nSaveOption, SAVE_OPTION_INCLUDE_DELETED);
    EXPECT_EQ(app.save.m_nSaveDestKind, SAVE_DEST_LOCAL);
    EXPECT_EQ(app.save.m_szSaveDestPath, tmp.path().string());
}

// ---------------------------------------------------------------- filter ----

namespace {

// Setting the index from code does not send activated(), which Qt reserves for a choice by the
// user. Both steps are needed for the dialog to react as it does to a real pick.
void ChoosePreset(QComboBox* combo, int index) {
    combo->setCurrentIndex(index);
    emit combo->activated(index);  // what a choice from the drop-down sends
}

}  // namespace

TEST(SaveFilterDlg, PresetsAndTypedMasksAreAddedOnce) {
    AppState app;
    CAddFileFilter dlg(app);
    Shown s(&dlg);
    auto* combo = s.c<QComboBox>(1185);
    auto* add = s.c<QPushButton>(1059);
    ASSERT_EQ(combo->count(), 5);
    EXPECT_FALSE(add->isEnabled());
    EXPECT_FALSE(s.c<QPushButton>(1131)->isEnabled());
    ChoosePreset(combo, 0);
    Click(add);
    // Adding empties the combo and disables Add, so the preset has to be chosen again before the
    // second press. That press must then leave the list at ten masks, not twenty.
    ChoosePreset(combo, 0);
    Click(add);
    EXPECT_EQ(app.save.m_pFileMaskList.size(), 10u);  // the Office preset twice: ten masks
    EXPECT_EQ(s.c<QListWidget>(1265)->count(), 10);
    EXPECT_TRUE(combo->currentText().isEmpty());
    EXPECT_FALSE(add->isEnabled());
    EXPECT_TRUE(s.c<QPushButton>(1131)->isEnabled());

    app.save.m_pFileMaskList.clear();
    CAddFileFilter dlg2(app);
    Shown s2(&dlg2);
    auto* combo2 = s2.c<QComboBox>(1185);
    // The typed mask goes in first and the preset after it. The final size of six with a single
    // "*.htm" in front means the preset contributed five new masks and did not move or repeat the
    // typed one.
    QTest::keyClicks(combo2->lineEdit(), QStringLiteral("*.htm"));
    EXPECT_TRUE(s2.c<QPushButton>(1059)->isEnabled());
    Click(s2.c<QPushButton>(1059));
    ChoosePreset(combo2, 1);
    Click(s2.c<QPushButton>(1059));
    EXPECT_EQ(std::count(app.save.m_pFileMaskList.begin(), app.save.m_pFileMaskList.end(), "*.htm"), 1);
    EXPECT_EQ(app.save.m_pFileMaskList.size(), 6u);
    EXPECT_EQ(app.save.m_pFileMaskList.front(), "*.htm");
    SaveGrab(&dlg2, "save-filter");
}

TEST(SaveFilterDlg, BlanksAndEnterAddNothingAndNeverClose) {
    AppState app;
    CAddFileFilter dlg(app);
    Shown s(&dlg);
    auto* combo = s.c<QComboBox>(1185);
    QTest::keyClicks(combo->lineEdit(), QStringLiteral("   "));
    QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(app.save.m_pFileMaskList.empty());
    EXPECT_TRUE(combo->currentText().isEmpty());
    EXPECT_TRUE(s.c<QPushButton>(1131)->isEnabled());
    EXPECT_TRUE(s.c<QPushButton>(1167)->isEnabled());
    QTest::keyClicks(combo->lineEdit(), QStringLiteral("*.tmp"));
    QTest::keyClick(combo->lineEdit(), Qt::Key_Return);  // Enter with text acts as Add
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(app.save.m_pFileMaskList, std::vector<std::string>{"*.tmp"});
    // Here Enter goes to the dialog itself and not to the edit field, since a dialog's default
    // button could otherwise close it from there.
    QTest::keyClick(&dlg, Qt::Key_Return);
    EXPECT_TRUE(dlg.isVisible());
    Click(s.c<QPushButton>(1167));  // Exclude
    // Exclude closes with a result of its own, different from OK and Cancel, and sets the mask
    // mode to 1; Include leaves the mode at 0.
    EXPECT_EQ(dlg.result(), PROMPT_RESULT_OTHER);
    EXPECT_EQ(app.save.m_nFileMaskMode, 1);
}

TEST(SaveFilterDlg, RemoveAndCancelCutTheListBack) {
    AppState app;
    app.save.m_pFileMaskList = {"*.doc", "*.jpg"};
    {
        CAddFileFilter dlg(app);
        Shown s(&dlg);
        EXPECT_EQ(s.c<QListWidget>(1265)->count(), 2);
        EXPECT_TRUE(s.c<QPushButton>(1131)->isEnabled());
        for (const char* m : {"*.a", "*.b", "*.c"}) {
            QTest::keyClicks(s.c<QComboBox>(1185)->lineEdit(), QString::fromLatin1(m));
            Click(s.c<QPushButton>(1059));
        }
        // Add writes straight into the app's list and not into a copy. Cancel therefore has to
        // undo the work: from five masks it cuts back to the two that were there when the dialog
        // opened.
        EXPECT_EQ(app.save.m_pFileMaskList.size(), 5u);
        Click(s.c<QPushButton>(2));
        EXPECT_EQ(dlg.result(), IDCANCEL);
    }
    EXPECT_EQ(app.save.m_pFileMaskList, (std::vector<std::string>{"*.doc", "*.jpg"}));
    app.save.m_pFileMaskList = {"*.only"};
    CAddFileFilter dlg(app);
    Shown s(&dlg);
    auto* list = s.c<QListWidget>(1265);
    // Remove depends on a selected row, not on the list having entries: one mask is listed, yet
    // the button stays disabled until the row is made current.
    EXPECT_FALSE(s.c<QPushButton>(1067)->isEnabled());
    list->setCurrentRow(0);
    EXPECT_TRUE(s.c<QPushButton>(1067)->isEnabled());
    Click(s.c<QPushButton>(1067));
    EXPECT_TRUE(app.save.m_pFileMaskList.empty());
    EXPECT_FALSE(s.c<QPushButton>(1131)->isEnabled());  // only Cancel is left
    EXPECT_FALSE(s.c<QPushButton>(1167)->isEnabled());
    EXPECT_FALSE(s.c<QPushButton>(1067)->isEnabled());
    QTest::keyClick(&dlg, Qt::Key_Escape);
    EXPECT_EQ(dlg.result(), IDCANCEL);
    // Cancel only cuts back what was added: a removed mask stays removed.
    EXPECT_TRUE(app.save.m_pFileMaskList.empty());
}

TEST(SaveRecoveryDlg, AddFilterOpensTheFilterDialogOnTheCoreList) {
    AppState app;
    CSaveRecovery dlg(app);
    Shown s(&dlg);
    auto ran = WhenShown(QStringLiteral("192"), [](QWidget* w) {
        QTest::keyClicks(Child<QComboBox>(w, 1185)->lineEdit(), QStringLiteral("*.txt"));
        Click(Child<QPushButton>(w, 1059));
        SaveGrab(w, "save-filter-from-destination");
        Click(Child<QPushButton>(w, 1131));  // Include
    });
    // In the destination dialog 1067 opens the filter dialog, while inside the filter dialog the
    // same number is the Remove button.
    Click(s.c<QPushButton>(1067));
    EXPECT_TRUE(*ran);
    // The mask is found in the app's own list after the filter dialog has closed, so nothing has
    // to be handed back through the destination dialog.
    EXPECT_EQ(app.save.m_pFileMaskList, std::vector<std::string>{"*.txt"});
    EXPECT_EQ(app.save.m_nFileMaskMode, 0);
}
