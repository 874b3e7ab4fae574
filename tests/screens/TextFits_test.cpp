// Every screen of the start and the disk tools, opened as a user would with
// the sample disk attached (and only it: the machine's own disks are left
// out, so that every machine shows the same rows), shows its texts whole: no
// label, button, title, header, cell, combo-box item or tab is wider (or,
// when it wraps, taller) than its box. Each screen is grabbed as
// screens-textfits-<name>.png. TextFitsRecovery_test.cpp does the same for
// the console, saving, signatures, e-mail and update screens.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <string>

#include "ScreensTestEnv.h"
#include "StartPageKit.h"
#include "TestPaths.h"
#include "TextFit.h"
#include "TextFitsScreens.h"
#include "app/AppState.h"
#include "device/DriveRecords.h"
#include "disktools/DiskClone.h"
#include "gui/console/SourcePageList.h"
#include "gui/console/VolumeRecoveryPage.h"
#include "gui/disktools/DiskClonePage.h"
#include "gui/disktools/DiskCloning.h"
#include "gui/disktools/DiskScan.h"
#include "gui/disktools/DiskStatusPage.h"
#include "gui/disktools/ImageCreation.h"
#include "gui/lostvol/LostVolume.h"
#include "gui/optical/CDRecovery.h"
#include "gui/raid/RaidBuildForm.h"
#include "gui/start/AboutDlg.h"
#include "gui/start/AskforSaveLog.h"
#include "gui/start/DiskImagePage.h"
#include "gui/start/DriveLoad.h"
#include "gui/start/FeatureBar.h"
#include "gui/start/LogViewer.h"
#include "gui/start/ResumeRecovery.h"
#include "gui/start/SectorRangeDialog.h"
#include "gui/start/SettingsDlg.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TransLayerDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/ColumnWidths.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/XColorListCtrl.h"
#include "gui/ui/XColorTab.h"
#include "res/StringTable.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::CutText;
using test::DialogSweep;
using test::ExpectTextsFit;
using test::FindCutTexts;
using test::TextFits;
using test::TheApp;

// ---- the finder itself -----------------------------------------------------------

TEST(TextFitFinder, FindsWhatIsCutAndPassesWhatFits) {
    QWidget root;
    root.resize(400, 300);
    root.show();  // laid out as on a screen
    const QFont font = DialogFont();
    const QString longText = QStringLiteral("Supported File System:");
    const int textWidth = QFontMetrics(font).horizontalAdvance(longText);
    struct Case {
        const char* name;
        QWidget* widget;
        bool cut;
    };
    auto label = [&](int width, bool wrap, int height = 14) {
        auto* l = new QLabel(longText, &root);
        l->setFont(font);
        l->setWordWrap(wrap);
        l->setGeometry(0, 0, width, height);
        return l;
    };
    auto check = [&](int width) {
        auto* c = new QCheckBox(longText, &root);
        c->setFont(font);
        c->setGeometry(0, 0, width, 16);
        return c;
    };
    auto* placed = label(textWidth + 2, false);
    placed->move(380, 0);  // the parent hides its end
    auto* twoLines = new QPushButton(QStringLiteral("Append Header\nFile"), &root);
    twoLines->setFont(font);
    twoLines->setGeometry(0, 0, 120, 20);
    const Case cases[] = {
        {"label of the text's width", label(textWidth, false), false},
        {"label one pixel short", label(textWidth - 1, false), true},
        {"label too low for its font", label(textWidth + 10, false, 6), true},
        {"wrapping label with room for two lines", label(textWidth * 2 / 3, true, 40), false},
        {"wrapping label with room for one line", label(textWidth * 2 / 3, true, 14), true},
        {"label beyond its parent's edge", placed, true},
        {"check box as wide as its text", check(textWidth), true},
        {"check box with room for the box", check(textWidth + 40), false},
        {"two-line button one line high", twoLines, true},
    };
    for (const Case& c : cases) {
        for (QObject* o : root.children()) static_cast<QWidget*>(o)->setVisible(o == c.widget);
        EXPECT_EQ(!FindCutTexts(&root).empty(), c.cut) << c.name << "\n"
                                                       << test::DescribeCutTexts(FindCutTexts(&root)).toStdString();
    }

    // Lists: a header section and a cell narrower than their texts.
    QTreeWidget list(&root);
    list.setFont(font);
    list.setColumnCount(2);
    list.setHeaderLabels({QStringLiteral("Total Sectors"), QStringLiteral("Name")});
    list.addTopLevelItem(new QTreeWidgetItem(QStringList{QStringLiteral("1"), QStringLiteral("sample-disk.img#1")}));
    list.setGeometry(0, 0, 380, 200);
    list.header()->setStretchLastSection(false);
    for (QObject* o : root.children()) static_cast<QWidget*>(o)->setVisible(o == &list);
    list.setColumnWidth(0, 200);
    list.setColumnWidth(1, 160);
    EXPECT_TRUE(FindCutTexts(&root).empty()) << test::DescribeCutTexts(FindCutTexts(&root)).toStdString();
    list.setColumnWidth(0, 40);
    list.setColumnWidth(1, 50);
    QStringList parts;
    for (const CutText& c : FindCutTexts(&root)) parts << c.part;
    parts.sort();
    EXPECT_EQ(parts, QStringList({QStringLiteral("header 0"), QStringLiteral("row 0 column 1")}));

    // A combo box item and a tab wider than their room.
    QComboBox combo(&root);
    combo.setFont(font);
    combo.addItems({QStringLiteral("64 KB"), QStringLiteral("Left Synchronous (backward dynamic)")});
    combo.setGeometry(0, 0, 120, 22);
    for (QObject* o : root.children()) static_cast<QWidget*>(o)->setVisible(o == &combo);
    const std::vector<CutText> comboCuts = FindCutTexts(&root);
    ASSERT_EQ(comboCuts.size(), 1u) << test::DescribeCutTexts(comboCuts).toStdString();
    EXPECT_EQ(comboCuts[0].part, "item 1");
    // An editable one shows its items whole in its drop-down list, once that is wide enough.
    combo.setEditable(true);
    const std::vector<CutText> listCuts = FindCutTexts(&root);
    ASSERT_EQ(listCuts.size(), 1u) << test::DescribeCutTexts(listCuts).toStdString();
    EXPECT_EQ(listCuts[0].part, "item 1 in the list");
    FitPopupWidth(&combo);
    EXPECT_TRUE(FindCutTexts(&root).empty()) << test::DescribeCutTexts(FindCutTexts(&root)).toStdString();
    // A list scrolled sideways: the edge may not show a heading or a number
    // in part; a text that starts in view at its left may run on past it.
    QTreeWidget wide(&root);
    wide.setFont(font);
    wide.setColumnCount(3);
    wide.setHeaderLabels({QStringLiteral("Subject"), QStringLiteral("Total Sectors"), QStringLiteral("Date")});
    auto* row = new QTreeWidgetItem(QStringList{QStringLiteral("Re: the quarterly figures and the budget"),
                                                QStringLiteral("536870912"), QStringLiteral("12-16-2026 07:00:00")});
    row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    wide.addTopLevelItem(row);
    wide.header()->setStretchLastSection(false);
    wide.setRootIsDecorated(false);
    wide.header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    wide.setGeometry(0, 0, 300, 120);
    for (QObject* o : root.children()) static_cast<QWidget*>(o)->setVisible(o == &wide);
    wide.setColumnWidth(0, 240);
    wide.setColumnWidth(1, 120);  // cut by the edge at 300
    wide.setColumnWidth(2, 150);
    QStringList edgeParts;
    for (const CutText& c : FindCutTexts(&root)) edgeParts << c.part;
    edgeParts.sort();
    EXPECT_EQ(edgeParts, QStringList({QStringLiteral("header 1 (cut by the list's edge)"),
                                      QStringLiteral("row 0 column 1 (cut by the list's edge)")}));
    wide.setColumnWidth(0, 280);  // last: the subject runs on past the edge, read from its start
    wide.setColumnWidth(1, 100);
    wide.header()->moveSection(0, 2);
    EXPECT_TRUE(FindCutTexts(&root).empty()) << test::DescribeCutTexts(FindCutTexts(&root)).toStdString();

    // A label that lays out its own lines is cut once it has to elide.
    CWrappingLabel media(QStringLiteral("Selected Media: sample-disk.img#1 Drive (FAT32)"), &root);
    media.setFont(font);
    for (QObject* o : root.children()) static_cast<QWidget*>(o)->setVisible(o == &media);
    const int lineHeight = QFontMetrics(font).lineSpacing();
    media.setGeometry(0, 0, 170, lineHeight * 3);
    EXPECT_TRUE(FindCutTexts(&root).empty()) << test::DescribeCutTexts(FindCutTexts(&root)).toStdString();
    media.setGeometry(0, 0, 170, lineHeight);
    EXPECT_EQ(FindCutTexts(&root).size(), 1u);

    CXColorTab tabs(&root, 1099);
    tabs.EnableOwnerDraw();  // as the program's dialogs draw them
    tabs.addTab(QStringLiteral("General"));
    tabs.addTab(QStringLiteral("File Types"));
    tabs.setGeometry(0, 0, 300, 22);
    for (QObject* o : root.children()) static_cast<QWidget*>(o)->setVisible(o == &tabs);
    EXPECT_TRUE(FindCutTexts(&root).empty()) << test::DescribeCutTexts(FindCutTexts(&root)).toStdString();
}

// ---- the program's font ----------------------------------------------------------

// A control that sets no font gets the dialog font, not whatever font the
// desktop (or fontconfig's default) gives applications.
TEST_F(TextFits, ControlsWithoutAFontOfTheirOwnGetTheDialogFont) {
    QLabel plain(QStringLiteral("Select a volume:"));
    const QFontInfo used(plain.font());
    EXPECT_EQ(used.family(), DialogFont().family());
    EXPECT_EQ(used.pixelSize(), DialogFont().pixelSize());
}

// ---- the start screen ------------------------------------------------------------

TEST_F(TextFits, StartScreenPages) {
    test::StartScreen s;
    DialogSweep dialogs("start");  // the RAID form opens with its page
    struct Case {
        bool tools;
        const char* title;
        const char* name;
    };
    const Case cases[] = {
        {false, "Drive Recovery", "drive"},   {false, "CD DVD Recovery", "optical"},
        {false, "Photo Recovery", "photo"},   {false, "Email Recovery", "email"},
        {false, "Raid Recovery", "raid"},     {true, "Create Drive Image", "image"},
        {true, "Create Disk Clone", "clone"}, {true, "Disk Status", "status"},
        {true, "Remote Recovery", "remote"},
    };
    for (const Case& c : cases) {
        if (c.tools) s.content()->OnTabTools();
        else s.content()->OnTabRecovery();
        s.Open(c.tools ? s.content()->BarTools() : s.content()->BarRecovery(), c.title);
        ExpectTextsFit(&s.frame, std::string("start-") + c.name);
    }
    s.content()->OnTabRecovery();
    s.Open(s.content()->BarRecovery(), "Drive Recovery");
    auto* drive = qobject_cast<CDataRecovery*>(s.content()->Page(StartPage::Drive));
    ASSERT_NE(drive, nullptr);
    drive->OnToggleLostPane();
    ExpectTextsFit(&s.frame, "start-drive-lost-volume-disks");
    s.content()->OnTabResume();
    ExpectTextsFit(&s.frame, "start-resume");
}

TEST_F(TextFits, ToolPagesWithTheSampleDiskChosen) {
    test::StartScreen s;
    s.content()->OnTabTools();
    s.Open(s.content()->BarTools(), "Create Drive Image");
    auto* image = qobject_cast<CDiskImage*>(s.content()->Page(StartPage::Image));
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(image->SelectRow(1, 0));
    ExpectTextsFit(&s.frame, "image-disk-chosen");
    ASSERT_TRUE(image->SelectRow(0, 0));
    ExpectTextsFit(&s.frame, "image-volume-chosen");
    s.content()->CloseOptionPanel();

    s.Open(s.content()->BarTools(), "Create Disk Clone");
    auto* clone = qobject_cast<CDiskClone*>(s.content()->Page(StartPage::Clone));
    ASSERT_NE(clone, nullptr);
    ASSERT_GT(clone->SourceCombo()->count(), 0);
    clone->SourceCombo()->setCurrentIndex(0);
    clone->DestCombo()->setCurrentIndex(0);
    ExpectTextsFit(&s.frame, "clone-same-disk");

    s.Open(s.content()->BarTools(), "Disk Status");
    auto* status = qobject_cast<CDiskStatus*>(s.content()->Page(StartPage::Status));
    ASSERT_NE(status, nullptr);
    for (int row = 0; row < status->DiskList()->GetItemCount(); ++row) {
        status->OnDiskClicked(row);
        ExpectTextsFit(&s.frame, "status-disk-" + std::to_string(row));
    }
}

TEST_F(TextFits, OptionPanels) {
    test::StartScreen s;
    s.content()->OnTabRecovery();
    s.Open(s.content()->BarRecovery(), "Drive Recovery");
    auto* drive = qobject_cast<CDataRecovery*>(s.content()->Page(StartPage::Drive));
    ASSERT_NE(drive, nullptr);
    drive->OnClickVolumeList(0);
    QApplication::processEvents();
    CSliderOptionDlg* panel = s.content()->OptionPanel();
    ASSERT_NE(panel, nullptr);
    ExpectTextsFit(panel, "panel-drive-volume");
    drive->OnClickDiskList(0);
    struct Case {
        uint8_t feature, selection, tab;
        const char* name;
    };
    const Case cases[] = {
        {FEATURE_DRIVE, SELECT_DISK, TAB_RECOVERY, "lost-volume"},
        {FEATURE_OPTICAL, SELECT_VOLUME, TAB_RECOVERY, "optical"},
        {FEATURE_PHOTO, SELECT_VOLUME, TAB_RECOVERY, "photo"},
        {FEATURE_RESUME, SELECT_SAVED_SCAN, TAB_RESUME, "saved-scan"},
        {FEATURE_RESUME, SELECT_VOLUME, TAB_RESUME, "resume-volume"},
        {FEATURE_IMAGE, SELECT_DISK, TAB_TOOLS, "image"},
        {FEATURE_CLONE, SELECT_DISK, TAB_TOOLS, "clone"},
        {FEATURE_DISK_STATUS, SELECT_DISK, TAB_TOOLS, "disk-status"},
        {FEATURE_RAID, SELECT_DISK, TAB_RECOVERY, "raid-disk"},
        {FEATURE_RAID, SELECT_VOLUME, TAB_RECOVERY, "raid-volume"},
        {FEATURE_REMOTE, SELECT_DISK, TAB_TOOLS, "remote-disk"},
    };
    for (const Case& c : cases) {
        panel->ShowOptions(c.feature, c.selection, c.tab);
        ExpectTextsFit(panel, std::string("panel-") + c.name);
    }
    // The panel's links open the file-type choice and the sector range.
    DialogSweep dialogs("panel");
    panel->ShowOptions(FEATURE_DRIVE, SELECT_DISK, TAB_RECOVERY);
    for (int id : {IDC_PANEL_SELECT_RANGE, IDC_PANEL_FILE_TYPE}) {
        auto* link = qobject_cast<CLinkLabel*>(panel->Control(id));
        if (link && link->isVisible()) emit link->clicked();
        QApplication::processEvents();
    }
}

// ---- the start screen's dialogs -------------------------------------------------

TEST_F(TextFits, AboutSettingsLogAndSplash) {
    {
        CAboutDlg dlg(TheApp());
        // This machine's system details, as a typical one reads them.
        dlg.Label(1020)->setText(QStringLiteral("Debian GNU/Linux 12 (bookworm) x64"));
        dlg.Label(1021)->setText(QStringLiteral("6.1.0-18-amd64"));
        dlg.Label(1022)->setText(QStringLiteral("12 (bookworm)"));
        test::ExpectShownDialogFits(dlg, "about");
    }
    {
        CEula dlg(TheApp());
        test::ExpectShownDialogFits(dlg, "eula");
    }
    {
        CSettings dlg(TheApp());
        test::ExpectShownDialogFits(dlg, "settings-general");
        auto* tabs = dlg.findChild<CXColorTab*>("1099");
        ASSERT_NE(tabs, nullptr);
        tabs->setCurrentIndex(1);
        ExpectTextsFit(&dlg, "settings-file-types");
    }
    {
        TheApp().State().AddLog("Scan started", true);
        CLogViewer dlg(TheApp());
        test::ExpectShownDialogFits(dlg, "log-viewer");
    }
    {
        CAskforSaveLog dlg(TheApp());
        test::ExpectShownDialogFits(dlg, "ask-save-log");
    }
    {
        CDriveLoad splash(TheApp());
        test::ExpectShownDialogFits(splash, "splash");
    }
    {
        AppState& st = TheApp().State();
        st.source.m_pCurrentDrive = test::SampleDiskNode();
        st.source.m_llRangeStart = st.source.m_llRegionStart = 0;
        st.source.m_llRangeEnd = st.source.m_llRegionEnd = 266240;
        CSpecifiedRegion dlg(TheApp());
        test::ExpectShownDialogFits(dlg, "sector-range");
    }
}

// Every text of the string table in the program's message box: the text
// wraps in its box and must not need more lines than the box has.
TEST_F(TextFits, MessageBoxesOfEveryString) {
    std::string cut;
    for (const auto& [id, text] : AllStrings()) {
        CMessageBox box(text, IDB_MSG_INFO, MSGBOX_YESNO);
        box.show();
        QApplication::processEvents();
        const std::vector<CutText> cuts = FindCutTexts(&box);
        if (cuts.empty()) continue;
        cut += "string " + std::to_string(id) + ":\n" + test::DescribeCutTexts(cuts).toStdString();
        test::SaveTextFitGrab(&box, "message-" + std::to_string(id));
    }
    EXPECT_TRUE(cut.empty()) << cut;
}

// ---- the Resume Recovery page ----------------------------------------------------

TEST_F(TextFits, ResumePageWithAnImageInItsHistory) {
    // An image of the sample disk's first volume, made by the imaging window;
    // it enters the history the page lists.
    test::TempDir dir;
    const fs::path imageFile = dir.path() / "sample-disk-volume1.img";
    {
        AppState& st = TheApp().State();
        st.source.m_pCurrentDrive = test::SampleDiskNode();
        st.source.m_llRangeStart = 2048;
        st.source.m_llRangeEnd = 2048 + 8192;
        st.source.m_strImageFilePath = imageFile.string();
        DialogSweep boxes("imaging");  // the end message
        CImageCreation window(TheApp());
        window.show();
        ASSERT_TRUE(test::RunUntil([&] { return window.Ended(); }));
        ExpectTextsFit(&window, "image-creation-done");
    }
    test::StartScreen s;
    s.content()->OnTabResume();
    auto* page = qobject_cast<CResumeRecovery*>(s.content()->Page(StartPage::Resume));
    ASSERT_NE(page, nullptr);
    page->LoadHistory();
    ExpectTextsFit(&s.frame, "resume-history");
    page->PathEdit()->setText(QString::fromStdString(imageFile.string()));
    page->OnPathChanged();
    ExpectTextsFit(&s.frame, "resume-image-opened");
}

// ---- the disk tools' windows -----------------------------------------------------

// Takes every byte written: the clone of the sample disk onto nothing.
class NullWriter final : public CloneWriter {
public:
    IoResult Write(uint64_t, const void*, size_t length) override {
        IoResult r;
        r.bytes = length;
        r.complete = true;
        return r;
    }
    int Sync() override { return 0; }
};

TEST_F(TextFits, DiskToolWindows) {
    AppState& st = TheApp().State();
    DriveNode* sample = test::SampleDiskNode();
    ASSERT_NE(sample, nullptr);
    {
        DialogSweep boxes("cloning");
        st.disktools.m_nCloneSourceDisk = sample->Disk()->driveByte - DRIVE_BYTE_FIRST_DISK;
        st.disktools.m_nCloneDestDisk = st.disktools.m_nCloneSourceDisk + 1;
        CDiskCloning window(TheApp());
        window.SetTargetOverride(std::make_shared<NullWriter>(), sample->Disk()->sectorCount * 512);
        window.show();
        ExpectTextsFit(&window, "disk-cloning-running");
        ASSERT_TRUE(test::RunUntil([&] { return window.Ended(); }));
        ExpectTextsFit(&window, "disk-cloning-done");
    }
    {
        DialogSweep boxes("surface-scan");
        st.source.m_pCurrentDrive = sample;
        st.source.m_nSelectedDiskNo = st.disktools.m_nCloneSourceDisk;
        CDiskScan window(TheApp());
        window.show();
        ExpectTextsFit(&window, "surface-scan-running");
        ASSERT_TRUE(test::RunUntil([&] { return window.Ended(); }));
        ExpectTextsFit(&window, "surface-scan-done");
    }
    {
        st.source.m_pCurrentDrive = sample;
        st.source.m_nSourceKind = SOURCE_LOCAL;
        CLostVolume window(TheApp(), 0, LOSTVOL_NEW);
        QObject::connect(&window, &CLostVolume::SearchFinished, &window,
                         [&window] { ExpectTextsFit(&window, "lost-volume-found"); });
        window.show();
        ExpectTextsFit(&window, "lost-volume-searching");
        ASSERT_TRUE(test::RunUntil([&] { return !window.isVisible(); }));
    }
}

// ---- attached images -----------------------------------------------------------

// Attaches an image file as a disk while it lives, before the sample disk
// or after it, and rebuilds the drive list of the attached images.
class ImageAttached {
public:
    ImageAttached(const fs::path& image, bool first) : m_saved(qgetenv("MORVANE_ATTACH_IMAGES")) {
        const QByteArray path = QByteArray::fromStdString(image.string());
        qputenv("MORVANE_ATTACH_IMAGES", first ? path + ":" + m_saved : m_saved + ":" + path);
        test::KeepOnlyAttachedImages();
    }
    ~ImageAttached() {
        qputenv("MORVANE_ATTACH_IMAGES", m_saved);
        test::KeepOnlyAttachedImages();
    }
    ImageAttached(const ImageAttached&) = delete;
    ImageAttached& operator=(const ImageAttached&) = delete;

private:
    QByteArray m_saved;
};

// A sparse disk image of `sectors` attached after the sample disk (a real
// disk's sector count is nine digits or more).
class LargeDiskAttached {
public:
    explicit LargeDiskAttached(uint64_t sectors) : m_attached(MakeImage(m_dir, sectors), false) {}

private:
    static fs::path MakeImage(const test::TempDir& dir, uint64_t sectors) {
        const fs::path image = dir.path() / "large-disk.img";
        std::ofstream(image, std::ios::binary).close();
        fs::resize_file(image, sectors * 512);
        return image;
    }
    test::TempDir m_dir;
    ImageAttached m_attached;
};

// ---- Disk Status with two disks ----------------------------------------------------

// Each disk's rows fit whichever disk was shown before: a volume image
// attached before the sample disk is shown first (its short names size the
// columns), then the sample disk's volumes, chosen by a click and by the
// keyboard, then the image again.
TEST_F(TextFits, DiskStatusWithASecondImage) {
    const fs::path second = test::FixtureImage("fat32.img");
    if (second.empty()) GTEST_SKIP() << test::FixtureMissingReason("fat32.img");
    ImageAttached attached(second, true);
    test::StartScreen s;
    s.content()->OnTabTools();
    s.Open(s.content()->BarTools(), "Disk Status");
    auto* status = qobject_cast<CDiskStatus*>(s.content()->Page(StartPage::Status));
    ASSERT_NE(status, nullptr);
    CXColorListCtrl* disks = status->DiskList();
    ASSERT_EQ(disks->GetItemCount(), 2);
    ExpectTextsFit(&s.frame, "status-two-disks-first");
    test::ClickRow(disks, 1);
    ExpectTextsFit(&s.frame, "status-two-disks-clicked");
    test::ClickRow(disks, 0);
    disks->setFocus();
    QTest::keyClick(disks, Qt::Key_Down);
    QApplication::processEvents();
    ASSERT_EQ(disks->currentRow(), 1);
    ExpectTextsFit(&s.frame, "status-two-disks-key-down");
    QTest::keyClick(disks, Qt::Key_Up);
    QApplication::processEvents();
    ExpectTextsFit(&s.frame, "status-two-disks-key-up");
}

// ---- the disk pages with four disks ----------------------------------------------

// An MBR disk of a FAT32 and an NTFS volume with long labels, made by the
// real tools in dir; empty when a tool failed (its output in `log`).
fs::path MakeTwoVolumeMbrDisk(const fs::path& dir, std::string& log) {
    const fs::path disk = dir / "mbr-fat32-ntfs.img", p1 = dir / "p1.img", p2 = dir / "p2.img";
    const std::string script =
        "set -e; truncate -s 90M '" + disk.string() + "'; printf 'label: dos\\nstart=2048, size=81920, "
        "type=c\\nstart=83968, size=94208, type=7\\n' | sfdisk -q '" + disk.string() + "'; truncate -s 40M '" +
        p1.string() + "'; mkfs.fat -F 32 -n LONGFATNAME '" + p1.string() + "' >/dev/null; truncate -s 46M '" +
        p2.string() + "'; mkntfs -F -Q -q -L 'A rather long volume label' -p 83968 -H 255 -S 63 '" + p2.string() +
        "'; dd if='" + p1.string() + "' of='" + disk.string() + "' bs=512 seek=2048 conv=notrunc status=none; dd if='" +
        p2.string() + "' of='" + disk.string() + "' bs=512 seek=83968 conv=notrunc status=none";
    const test::CommandRun run = test::RunShell(script);
    log = run.output;
    return run.status == 0 ? disk : fs::path();
}

// Disk Status, Create Drive Image and Drive Recovery with four disks: the
// sample, an MBR disk of FAT32 and NTFS with long labels, a FAT32 volume
// image and a 12 GiB disk. On Disk Status each disk is chosen in turn after
// the volume list was scrolled to its far side; every text shows whole and
// every list's scroll bar lies in the page's view.
TEST_F(TextFits, DiskPagesWithFourDisks) {
    REQUIRE_TOOL("sfdisk");
    REQUIRE_TOOL("mkfs.fat");
    REQUIRE_TOOL("mkntfs");
    const fs::path fat32 = test::FixtureImage("fat32.img");
    if (fat32.empty()) GTEST_SKIP() << test::FixtureMissingReason("fat32.img");
    test::TempDir dir;
    std::string log;
    const fs::path mbr = MakeTwoVolumeMbrDisk(dir.path(), log);
    ASSERT_FALSE(mbr.empty()) << log;
    ImageAttached second(mbr, false);
    ImageAttached third(fat32, false);
    LargeDiskAttached large(uint64_t{12} << 21);
    test::StartScreen s;
    s.content()->OnTabTools();
    s.Open(s.content()->BarTools(), "Disk Status");
    auto* status = qobject_cast<CDiskStatus*>(s.content()->Page(StartPage::Status));
    ASSERT_NE(status, nullptr);
    CXColorListCtrl* disks = status->DiskList();
    ASSERT_EQ(disks->GetItemCount(), 4);
    ExpectTextsFit(&s.frame, "status-four-disks");
    for (int row = 0; row < disks->GetItemCount(); ++row) {
        QScrollBar* side = status->VolumeList()->horizontalScrollBar();
        side->setValue(side->maximum());
        test::ClickRow(disks, row);
        ExpectTextsFit(&s.frame, "status-four-disks-" + std::to_string(row));
    }
    s.content()->CloseOptionPanel();

    s.Open(s.content()->BarTools(), "Create Drive Image");
    ExpectTextsFit(&s.frame, "image-four-disks");

    s.content()->OnTabRecovery();
    s.Open(s.content()->BarRecovery(), "Drive Recovery");
    ExpectTextsFit(&s.frame, "drive-four-disks");
}

// ---- RAID --------------------------------------------------------------------------

TEST_F(TextFits, RaidForm) {
    LargeDiskAttached large(536870912);  // 256 GiB
    CRaidBuildForm form(TheApp());
    form.m_runProcess = [](uint8_t) { return IDCANCEL; };
    form.show();
    QApplication::processEvents();
    for (int tab : {1, 0, 2}) {
        QTest::mouseClick(form.m_tabs, Qt::LeftButton, Qt::NoModifier, form.m_tabs->tabRect(tab).center());
        QApplication::processEvents();
        // The disks to choose from, as the tab lists them.
        ExpectTextsFit(&form, "raid-form-tab-" + std::to_string(tab) + "-disks");
        // Every disk into the set, in order.
        while (form.m_listAvailable->GetItemCount() > 0) {
            form.m_listAvailable->selectRow(0);
            QTest::mouseClick(form.findChild<QWidget*>("1059"), Qt::LeftButton);
            QApplication::processEvents();
            if (form.m_listAvailable->GetItemCount() > 0 && form.m_listChosen->GetItemCount() > 8) break;
        }
        ExpectTextsFit(&form, "raid-form-tab-" + std::to_string(tab));
    }
    auto* unknown = form.findChild<QCheckBox*>("1303");
    ASSERT_NE(unknown, nullptr);
    unknown->setChecked(true);
    QApplication::processEvents();
    ExpectTextsFit(&form, "raid-form-start-unknown");
    for (int id : {1294, 1295}) {
        auto* combo = form.findChild<QComboBox*>(QString::number(id));
        ASSERT_NE(combo, nullptr);
        combo->setCurrentIndex(combo->count() - 1);  // "Don't know..."
    }
    QApplication::processEvents();
    ExpectTextsFit(&form, "raid-form-search-lists");
}

// The Raid Recovery page once a set is built: the virtual disk and its
// volumes as the set description leaves them in the drive list.
TEST_F(TextFits, RaidPageWithAVirtualDisk) {
    AppState& st = TheApp().State();
    auto* disk = new DriveNode;
    disk->kind = NODE_RAID_DRIVE;
    DiskDetail d;
    d.driveByte = DRIVE_BYTE_RAID;
    d.sectorCount = 3221225472;
    d.sizeText = "1.50 TB";
    disk->detail = std::move(d);
    AppendDriveNode(st.source.m_pDriveList, disk);
    const char* const volumes[][3] = {{"sample-raid#1", "Backup Archive", "NTFS"}, {"sample-raid#2", "Photos", "exFAT"}};
    for (const auto& v : volumes) {
        auto* n = new DriveNode;
        n->kind = NODE_RAID_VOLUME;
        VolumeDetail vd;
        vd.rootPath = v[0];
        vd.label = v[1];
        vd.typeText = "FIXED";
        vd.fsName = v[2];
        vd.diskByte = DRIVE_BYTE_RAID;
        vd.sectorCount = 1610612736;
        vd.sizeText = "768.00 GB";
        n->detail = std::move(vd);
        AppendDriveNode(st.source.m_pDriveList, n);
    }
    const uint8_t constructed = st.raid.m_bRaidConstructed;
    st.raid.m_bRaidConstructed = 1;  // the bar opens the page, not the set description
    {
        test::StartScreen s;
        s.content()->OnTabRecovery();
        s.Open(s.content()->BarRecovery(), "Raid Recovery");
        ExpectTextsFit(&s.frame, "raid-page");
    }
    st.raid.m_bRaidConstructed = constructed;
    test::KeepOnlyAttachedImages();  // frees the hand-made nodes
}

// ---- optical -------------------------------------------------------------------------

TEST_F(TextFits, OpticalPageWithADiscImage) {
    test::TempDir dir;
    // An audio CD as a CUE sheet and its BIN file.
    std::ofstream(dir.path() / "Field Recordings.bin", std::ios::binary) << std::string(600 * 2352, '\0');
    std::ofstream(dir.path() / "Field Recordings.cue")
        << "PERFORMER \"Morvane Ensemble\"\nTITLE \"Field Recordings\"\nFILE \"Field Recordings.bin\" BINARY\n"
           "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:04:00\n";
    CDRecovery::SetOpenFileHook(
        [&](QWidget*, const QString&) { return QString::fromStdString((dir.path() / "Field Recordings.cue").string()); });
    test::StartScreen s;
    s.content()->OnTabRecovery();
    s.Open(s.content()->BarRecovery(), "CD DVD Recovery");
    auto* page = qobject_cast<CDRecovery*>(s.content()->Page(StartPage::Optical));
    ASSERT_NE(page, nullptr);
    ExpectTextsFit(&s.frame, "optical-no-media");
    page->OpenImageButton()->click();
    QApplication::processEvents();
    ExpectTextsFit(&s.frame, "optical-disc-image");
    CDRecovery::SetOpenFileHook(nullptr);
    TheApp().State().optical.m_opticalImages.clear();
}

}  // namespace
}  // namespace morvane
