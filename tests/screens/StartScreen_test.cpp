// The start screen driven as a user would: splash, main window with the
// sample disk, feature pages, option panel, task routing and refusals.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QEventLoop>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "ScratchVolume.h"
#include "ScreensTestEnv.h"
#include "TestPaths.h"
#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/SourceKinds.h"
#include "device/SourcePlacement.h"
#include "gui/start/DeviceWatcher.h"
#include "gui/start/DiskImagePage.h"
#include "gui/start/DriveLoad.h"
#include "gui/start/FeatureBar.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/TransLayerDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/XBitmapButton.h"
#include "gui/ui/XColorListCtrl.h"
#include "res/StringIds.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::MessageRecorder;
using test::SaveGrab;
using test::TheApp;

// A shown start screen for one test.
struct StartScreen {
    StartScreen() : frame(TheApp()) {
        frame.Create();
        frame.show();
        QApplication::processEvents();
        // Other tests attach loop devices: a poll of the watcher would then
        // refresh the pages and close the panel a test holds. The tests of
        // the watcher poll it themselves.
        test::HoldDeviceWatcher(content());
    }
    ~StartScreen() {
        if (CZOKRADlg* c = content()) c->CloseOptionPanel();
        QApplication::processEvents();
    }
    CZOKRADlg* content() const { return frame.ContentDialog(); }
    CSourcePage* page(StartPage p) const { return qobject_cast<CSourcePage*>(content()->Page(p)); }
    CSliderOptionDlg* panel() const { return content()->OptionPanel(); }
    void openFeature(CSliderButton* bar, const QString& title) {
        const int index = bar->FindPage(title);
        ASSERT_GE(index, 0);
        if (!bar->Pages()[static_cast<size_t>(index)].bOpen) bar->OnHeaderClicked(index);
        QApplication::processEvents();
    }
    CTransLayerDlg frame;
};

// The bar's right margin (right of every header) shows nothing but the
// collapse box, and that only while a page is open, level with its header.
void ExpectMarginHoldsOnlyTheCollapseBox(CSliderButton* bar) {
    QApplication::processEvents();
    const QImage image = bar->grab().toImage();
    int headersRight = 0;
    const RC_PAGEINFO* open = nullptr;
    for (const RC_PAGEINFO& p : bar->Pages()) {
        headersRight = std::max(headersRight, p.pHeader->geometry().right());
        if (p.bOpen) open = &p;
    }
    const QRect box = bar->CollapseBoxRect();
    if (open) {
        ASSERT_FALSE(box.isEmpty()) << "a page is open without a collapse box";
        const QRect header = open->pHeader->geometry();
        EXPECT_TRUE(box.top() <= header.bottom() && box.bottom() >= header.top())
            << "the collapse box is not beside the open page's header " << open->title.toStdString();
        EXPECT_GT(box.left(), headersRight);
        EXPECT_LE(box.right(), bar->width() - 1);
    } else {
        EXPECT_TRUE(box.isEmpty()) << "a collapse box with no page open";
    }
    const QRgb back = ColorRef(CR_DIALOG_BACK).rgb();
    int stray = 0;
    QPoint first;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = headersRight + 1; x < image.width(); ++x) {
            if (box.contains(x, y) || image.pixel(x, y) == back) continue;
            if (stray++ == 0) first = QPoint(x, y);
        }
    }
    EXPECT_EQ(stray, 0) << "something is drawn in the bar's right margin at " << first.x() << "," << first.y();
}

#define REQUIRE_SAMPLE() \
    if (!test::SampleAttached()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img")

TEST(Splash, BuiltTheListOnItsWorkerAndShowsTheLaterPicture) {
    CZOKRAApp& app = TheApp();
    EXPECT_EQ(app.State().source.m_bFirstDriveLoad, 0) << "start-up showed the first picture";
    CDriveLoad splash(app);
    EXPECT_EQ(splash.PictureId(), 272u);
    // The GUI thread keeps running while the worker works: the work ends
    // only once the GUI thread has handled a few timer events (a blocked GUI
    // thread ends it after a minute, and the test fails). No wall-clock
    // figure is asserted, so a slow machine passes too.
    std::atomic<bool> workerRan{false};
    std::atomic<int> ticks{0};
    splash.m_fnWork = [&](AppState&) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (ticks.load() <= 5 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        workerRan = true;
    };
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    QTimer::singleShot(50, [&] { SaveGrab(&splash, "splash"); });
    splash.DoModal();
    EXPECT_TRUE(workerRan);
    EXPECT_TRUE(splash.Done());
    EXPECT_GT(ticks.load(), 5);
}

TEST(StartScreen, ListsTheSampleDiskAndItsVolumes) {
    REQUIRE_SAMPLE();
    StartScreen s;
    CSourcePage* drive = s.page(StartPage::Drive);
    ASSERT_NE(drive, nullptr);
    QStringList fs;
    for (int i = 0; i < drive->VolumeList()->topLevelItemCount(); ++i) {
        QTreeWidgetItem* it = drive->VolumeList()->topLevelItem(i);
        if (it->text(0).startsWith("sample-disk.img")) fs << it->text(2);
    }
    EXPECT_TRUE(fs.contains("FAT32")) << fs.join(",").toStdString();
    EXPECT_TRUE(fs.contains("NTFS"));
    EXPECT_TRUE(fs.contains("exFAT"));
    EXPECT_GE(drive->DiskList()->topLevelItemCount(), 1);

    s.openFeature(s.content()->BarRecovery(), "Drive Recovery");
    EXPECT_TRUE(drive->isVisible());
    SaveGrab(&s.frame, "main-recovery");
    s.content()->OnTabResume();
    QApplication::processEvents();
    EXPECT_EQ(TheApp().State().start.m_nMainTab, TAB_RESUME);
    SaveGrab(&s.frame, "main-resume");
    s.content()->OnTabTools();
    s.openFeature(s.content()->BarTools(), "Create Drive Image");
    EXPECT_TRUE(s.content()->Page(StartPage::Image)->isVisible());
    SaveGrab(&s.frame, "main-tools");
    EXPECT_TRUE(s.content()->ToolsTab());
    s.content()->OnTabRecovery();
}

TEST(StartScreen, NtfsVolumeShowsVolumeOptionsAndQuickRoutesToTheConsole) {
    REQUIRE_SAMPLE();
    AppState& st = TheApp().State();
    int consoleRuns = 0, modeSeen = 0, starts = 0;
    SetRecoveryConsoleHook([&](CZOKRAApp& app) {
        ++consoleRuns;
        modeSeen = app.State().scan.m_nScanMode;
        CScreenNavigator::Instance().Quit();  // the console's Close
    });
    CScreenNavigator& nav = CScreenNavigator::Instance();
    nav.Reset();
    st.start.m_nMainTab = TAB_RECOVERY;
    nav.m_fnRunStartScreen = [&](CZOKRAApp& app) {
        ++starts;
        CTransLayerDlg frame(app);
        QTimer::singleShot(0, [&] {
            CZOKRADlg* c = frame.ContentDialog();
            CSliderButton* bar = c->BarRecovery();
            bar->OnHeaderClicked(bar->FindPage("Drive Recovery"));
            auto* page = qobject_cast<CSourcePage*>(c->Page(StartPage::Drive));
            ASSERT_TRUE(page->SelectVolumeByFs("NTFS"));
            CSliderOptionDlg* panel = c->OptionPanel();
            ASSERT_NE(panel, nullptr);
            EXPECT_EQ(qobject_cast<QLabel*>(panel->Control(IDC_PANEL_TITLE))->text(), "Recovery From Drive");
            EXPECT_TRUE(qobject_cast<QLabel*>(panel->Control(IDC_PANEL_MEDIA))->text().endsWith("Drive (NTFS)"));
            EXPECT_EQ(panel->Radio1()->text(), "FAT");
            EXPECT_EQ(panel->Radio2()->text(), "NTFS");
            EXPECT_TRUE(panel->Radio2()->isChecked());
            for (int id : {1008, 1009, 1010, 1011, 1019, 1023}) EXPECT_TRUE(panel->Control(id)->isVisible()) << id;
            for (int id : {1012, 1013, 1014, 1015, 1016, 1024}) EXPECT_FALSE(panel->Control(id)->isVisible()) << id;
            EXPECT_EQ(st.source.m_nSourceKind, SOURCE_LOCAL);
            SaveGrab(panel, "panel-drive-volume");
            SaveGrab(&frame, "main-with-panel");
            ExpectMarginHoldsOnlyTheCollapseBox(bar);
            panel->Button(IDC_PANEL_QUICK)->click();
        });
        frame.DoModal();
    };
    nav.Run(TheApp());
    nav.m_fnRunStartScreen = nullptr;
    SetRecoveryConsoleHook(nullptr);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(consoleRuns, 1);
    EXPECT_EQ(modeSeen, SCAN_QUICK);
    EXPECT_EQ(st.start.m_nMainTab, TAB_RECOVERY);
    ASSERT_NE(st.source.m_pCurrentDrive, nullptr);
    EXPECT_EQ(st.source.m_pCurrentDrive->Volume()->fsName, "NTFS");
}

TEST(StartScreen, ScreensNotBuiltYetSayTheyAreNotAvailableAndTheStartComesBack) {
    REQUIRE_SAMPLE();
    MessageRecorder boxes(IDOK);
    SetRecoveryConsoleHook(nullptr);
    CScreenNavigator& nav = CScreenNavigator::Instance();
    nav.Reset();
    int starts = 0;
    nav.m_fnRunStartScreen = [&](CZOKRAApp& app) {
        ++starts;
        CTransLayerDlg frame(app);
        QTimer::singleShot(0, [&] {
            CZOKRADlg* c = frame.ContentDialog();
            if (starts == 1) {
                c->BarRecovery()->OnHeaderClicked(c->BarRecovery()->FindPage("Drive Recovery"));
                qobject_cast<CSourcePage*>(c->Page(StartPage::Drive))->SelectVolumeByFs("FAT32");
                c->OptionPanel()->Button(IDC_PANEL_DELETED)->click();
            } else {
                frame.done(IDCANCEL);  // the user closes the second start screen
            }
        });
        frame.DoModal();
    };
    nav.Run(TheApp());
    nav.m_fnRunStartScreen = nullptr;
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(TheApp().State().scan.m_nScanMode, SCAN_DELETED);
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_EQ(boxes.texts[0], NotAvailableText());
}

// The keyboard reaches every control the panel shows: from its first
// action, Tab goes through the "Scan As" choice and the Learn More and File
// Type links before it leaves; a link takes Space or Enter as a click.
TEST(StartScreen, PanelTabChainHoldsTheScanAsChoiceAndTheLinks) {
    REQUIRE_SAMPLE();
    StartScreen s;
    s.openFeature(s.content()->BarRecovery(), "Drive Recovery");
    CSourcePage* page = s.page(StartPage::Drive);
    ASSERT_TRUE(page->SelectVolumeByFs("NTFS"));
    CSliderOptionDlg* panel = s.panel();
    ASSERT_NE(panel, nullptr);
    QApplication::processEvents();
    ASSERT_TRUE(panel->FocusFirstAction(page));
    QApplication::processEvents();
    std::vector<std::string> reached;
    for (int i = 0; i < 40; ++i) {
        QWidget* focus = QApplication::focusWidget();
        if (!focus || focus->window() != panel) break;
        reached.push_back(focus->objectName().toStdString());
        if (i == 0) {
            // Shown with the focus on its first action, as Tab leaves it.
            SaveGrab(panel, "panel-keyboard-first-action");
        }
        if (focus == panel->Control(IDC_PANEL_LINK1)) SaveGrab(panel, "panel-keyboard-link");
        QTest::keyClick(focus, Qt::Key_Tab);
        QApplication::processEvents();
    }
    std::string chain;
    for (const std::string& n : reached) chain += n + " ";
    // The choice is reached (the arrows then move between its two radios).
    const auto has = [&](int id) {
        return std::find(reached.begin(), reached.end(), panel->Control(id)->objectName().toStdString()) !=
               reached.end();
    };
    EXPECT_TRUE(has(panel->Radio2()->isChecked() ? IDC_PANEL_RADIO2 : IDC_PANEL_RADIO1)) << chain;
    std::vector<int> wanted;
    for (int id : {IDC_PANEL_LINK1, IDC_PANEL_LINK2, IDC_PANEL_LINK3, IDC_PANEL_LINK4, IDC_PANEL_FILE_TYPE})
        if (panel->Control(id)->isVisible()) wanted.push_back(id);
    EXPECT_GE(wanted.size(), 2u) << "the volume's panel shows its links";
    for (int id : wanted)
        EXPECT_TRUE(has(id)) << id << " not reached; chain: " << chain;
    // Top to bottom as the panel reads.
    for (size_t i = 1; i < reached.size(); ++i)
        EXPECT_LE(panel->findChild<QWidget*>(QString::fromStdString(reached[i - 1]))->geometry().top(),
                  panel->findChild<QWidget*>(QString::fromStdString(reached[i]))->geometry().top())
            << chain;

    // A link in the keyboard's reach is clicked by Space and by Enter.
    CLinkLabel link(QStringLiteral("Learn More"), nullptr, IDC_PANEL_LINK1);
    int clicks = 0;
    QObject::connect(&link, &CLinkLabel::clicked, [&] { ++clicks; });
    EXPECT_TRUE(link.focusPolicy() & Qt::TabFocus);
    QTest::keyClick(&link, Qt::Key_Space);
    QTest::keyClick(&link, Qt::Key_Return);
    QTest::keyClick(&link, Qt::Key_Enter);
    QTest::keyClick(&link, Qt::Key_A);
    EXPECT_EQ(clicks, 3);
}

TEST(StartScreen, EveryFeaturePanelCanBeShownAndGrabbed) {
    REQUIRE_SAMPLE();
    StartScreen s;
    s.content()->OpenOptionPanel();
    CSliderOptionDlg* panel = s.panel();
    ASSERT_NE(panel, nullptr);
    AppState& st = TheApp().State();
    auto* drive = s.page(StartPage::Drive);
    drive->SelectRow(1, 0);  // a disk
    struct Case {
        uint8_t f, sel, tab;
        const char* name;
    };
    for (const Case& c : {Case{0, 1, 0, "lost-volume"}, Case{1, 0, 0, "optical"}, Case{2, 0, 0, "photo"},
                          Case{7, 2, 1, "saved-scan"}, Case{4, 1, 2, "image"}, Case{5, 1, 2, "clone"},
                          Case{6, 1, 2, "disk-status"}, Case{8, 1, 0, "raid-disk"}, Case{9, 1, 2, "remote-disk"}}) {
        panel->ShowOptions(c.f, c.sel, c.tab);
        QApplication::processEvents();
        SaveGrab(panel, std::string("panel-") + c.name);
    }
    EXPECT_EQ(st.source.m_nSourceKind, SOURCE_REMOTE);
    drive->SelectVolumeByFs("exFAT");
    EXPECT_EQ(st.source.m_nSourceKind, SOURCE_LOCAL) << "a Drive Recovery volume is local again";
    EXPECT_EQ(s.panel()->Radio2()->text(), "exFAT");
    EXPECT_TRUE(s.panel()->Radio2()->isChecked());
}

// Create Drive Image with the sample's FAT32 volume chosen and far more
// sectors than any disk has free (the space check refuses them, so nothing
// is written). folder: where the sample's image file, which the volume is
// read from, lies.
void ChooseFat32VolumeToImage(StartScreen& s, CDiskImage*& page, fs::path& folder) {
    AppState& st = TheApp().State();
    s.content()->OnTabTools();
    s.openFeature(s.content()->BarTools(), "Create Drive Image");
    page = qobject_cast<CDiskImage*>(s.content()->Page(StartPage::Image));
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->SelectVolumeByFs("FAT32"));
    ASSERT_NE(st.source.m_pCurrentDrive, nullptr);
    const std::vector<std::string> paths = SourceOf(*st.source.m_pCurrentDrive).paths;
    std::error_code ec;
    ASSERT_TRUE(paths.size() == 1 && fs::is_regular_file(paths[0], ec))
        << "the FAT32 volume is read from the sample's image file";
    folder = fs::absolute(paths[0]).parent_path();
    st.source.m_llRegionStart = 0;
    st.source.m_llRegionEnd = uint64_t(1) << 45;
}

TEST(StartScreen, ImageRefusalsAndCloningQuestions) {
    REQUIRE_SAMPLE();
    StartScreen s;
    QString target;
    SetSaveFileHook([&](QWidget*, const QString&, const QString& suffix) {
        EXPECT_EQ(suffix, "img");
        return target;
    });
    CDiskImage* image = nullptr;
    fs::path folder;
    ASSERT_NO_FATAL_FAILURE(ChooseFat32VolumeToImage(s, image, folder));
    // Beside the sample's image file, so that the warning of writing onto the
    // drive that holds it comes first on any machine.
    target = QString::fromStdString((folder / "never-written" / "out.img").string());
    {
        MessageRecorder boxes(IDYES);
        s.panel()->Button(IDC_PANEL_IMAGING)->click();
        ASSERT_EQ(boxes.texts.size(), 2);
        EXPECT_EQ(boxes.texts[0], StringText(IDS_ASK_SAVE_ON_SOURCE_DRIVE));
        EXPECT_TRUE(boxes.texts[1].startsWith("Insufficient drive space at destination location.\n\nRequired space:"));
        EXPECT_NE(s.panel(), nullptr) << "the panel stays";
    }
    // A disk asks the warning first; No stops.
    ASSERT_TRUE(image->SelectRow(1, 0));
    {
        MessageRecorder boxes(IDNO);
        s.panel()->Button(IDC_PANEL_IMAGING)->click();
        ASSERT_EQ(boxes.texts.size(), 1);
        EXPECT_TRUE(boxes.texts[0].startsWith("Warning!!!"));
    }
    // Cloning asks two questions; No to the second stops.
    s.openFeature(s.content()->BarTools(), "Create Disk Clone");
    s.content()->OpenOptionPanel();
    s.panel()->ShowOptions(FEATURE_CLONE, SELECT_DISK, TAB_TOOLS);
    {
        struct TwoAnswers {
            static int Answer(CMessageBox& box) {
                texts() << box.Text();
                return texts().size() == 1 ? IDYES : IDNO;
            }
            static QStringList& texts() {
                static QStringList t;
                return t;
            }
        };
        CMessageBox::SetAutoAnswer(&TwoAnswers::Answer);
        s.panel()->Button(IDC_PANEL_CLONING)->click();
        CMessageBox::SetAutoAnswer(nullptr);
        ASSERT_EQ(TwoAnswers::texts().size(), 2);
        EXPECT_TRUE(TwoAnswers::texts()[0].startsWith("All existing volumes/data"));
        EXPECT_EQ(TwoAnswers::texts()[1], "Are you sure?");
        EXPECT_TRUE(s.frame.isVisible());
    }
    SetSaveFileHook(nullptr);
    s.content()->OnTabRecovery();
}

TEST(StartScreen, SecondLostVolumeSearchAsksFirst) {
    REQUIRE_SAMPLE();
    StartScreen s;
    std::vector<int> modes;
    SetTaskScreenHook(TaskScreen::LostVolume, [&](CZOKRAApp& app, QWidget*, const TaskArgs& args) {
        modes.push_back(args.searchMode);
        EXPECT_EQ(app.State().scan.m_nScanMode, SCAN_LOST_VOLUME);
        return IDCANCEL;
    });
    s.openFeature(s.content()->BarRecovery(), "Drive Recovery");
    auto* drive = s.page(StartPage::Drive);
    ASSERT_TRUE(drive->SelectRow(1, drive->DiskList()->topLevelItemCount() - 1));
    DriveNode* disk = TheApp().State().source.m_pCurrentDrive;
    ASSERT_NE(disk, nullptr);
    disk->flags = static_cast<uint8_t>(disk->flags & 0x0F);
    s.panel()->Radio2()->setChecked(true);  // "Deep"
    s.panel()->Button(IDC_PANEL_LOST_VOLUME)->click();
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0], 0);
    EXPECT_EQ(TheApp().State().scan.m_nDeletedScanStyle, 0);
    EXPECT_EQ(disk->flags & 0xF0, NODE_FLAG_LOST_SEARCHED);
    EXPECT_EQ(s.panel(), nullptr) << "the panel closed for the search";
    EXPECT_EQ(TheApp().State().start.m_bMainWindowIdle.load(), 1);

    drive->SelectRow(1, drive->DiskList()->topLevelItemCount() - 1);
    {
        MessageRecorder boxes(IDNO);
        s.panel()->Button(IDC_PANEL_LOST_VOLUME)->click();
        ASSERT_EQ(boxes.texts.size(), 1);
        EXPECT_TRUE(boxes.texts[0].startsWith("You have already scanned selected Hard Disk"));
        EXPECT_EQ(modes.size(), 1u) << "No starts no search";
        EXPECT_EQ(disk->flags & 0xF0, NODE_FLAG_LOST_SEARCHED);
    }
    {
        MessageRecorder boxes(IDYES);
        s.panel()->Button(IDC_PANEL_LOST_VOLUME)->click();
        ASSERT_EQ(modes.size(), 2u);
        EXPECT_EQ(modes[1], 2);
    }
    SetTaskScreenHook(TaskScreen::LostVolume, nullptr);
}

TEST(StartScreen, FeatureBarRefusalsAndCollapse) {
    StartScreen s;
    CSliderButton* bar = s.content()->BarRecovery();
    {
        // Without media the CD DVD page still opens (a disc image can be
        // opened there) and says itself that no medium was found.
        MessageRecorder boxes(IDOK);
        TheApp().State().optical.m_bOpticalMediaFound = 0;
        const int optical = bar->FindPage("CD DVD Recovery");
        bar->OnHeaderClicked(optical);
        EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join("|").toStdString();
        const RC_PAGEINFO& page = bar->Pages()[static_cast<size_t>(optical)];
        ASSERT_TRUE(page.bOpen);
        ASSERT_NE(page.pPage, nullptr);
        EXPECT_TRUE(page.pPage->isVisible());
        QStringList shown;
        for (const QLabel* label : page.pPage->findChildren<QLabel*>())
            if (label->isVisible()) shown << label->text();
        EXPECT_TRUE(shown.join("|").contains("No optical media found.")) << shown.join("|").toStdString();
        bar->OnHeaderClicked(optical);
        EXPECT_FALSE(bar->AnyPageOpen());
    }
    {
        MessageRecorder boxes(IDOK);
        TheApp().State().raid.m_bRaidConstructed = 0;
        bar->OnHeaderClicked(bar->FindPage("Raid Recovery"));
        EXPECT_EQ(boxes.texts.value(0), NotAvailableText());
        EXPECT_FALSE(bar->AnyPageOpen());
    }
    ExpectMarginHoldsOnlyTheCollapseBox(bar);
    const int photo = bar->FindPage("Photo Recovery");
    bar->OnHeaderClicked(photo);
    EXPECT_TRUE(bar->Pages()[static_cast<size_t>(photo)].bOpen);
    EXPECT_TRUE(bar->m_bPageOpened);
    ExpectMarginHoldsOnlyTheCollapseBox(bar);
    bar->OnHeaderClicked(photo);
    EXPECT_FALSE(bar->AnyPageOpen());
    ExpectMarginHoldsOnlyTheCollapseBox(bar);
    bar->OnHeaderClicked(photo);
    // The collapse box closes every page, and goes with them.
    const QRect box = bar->CollapseBoxRect();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(box.center()), bar->mapToGlobal(QPointF(box.center())),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar, &press);
    EXPECT_FALSE(bar->AnyPageOpen());
    ExpectMarginHoldsOnlyTheCollapseBox(bar);
}

TEST(StartScreen, HelpAndLearnMoreOpenOurPages) {
    StartScreen s;
    std::vector<std::pair<int, QString>> opened;
    SetHelpHook([&](int id, const QString& path) { opened.emplace_back(id, path); });
    s.content()->findChild<QAbstractButton*>("1009")->click();
    s.content()->OpenOptionPanel();
    s.panel()->ShowOptions(FEATURE_DRIVE, SELECT_VOLUME, TAB_RECOVERY);
    s.panel()->OnLink(IDC_PANEL_LINK1);
    s.panel()->OnLink(IDC_PANEL_LINK3);
    SetHelpHook(nullptr);
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[0].first, 130);
    EXPECT_EQ(opened[1].first, 162);
    EXPECT_EQ(opened[2].first, 189);
    for (const auto& [id, path] : opened) {
        EXPECT_TRUE(path.endsWith(QString::number(id) + ".html")) << path.toStdString();
        EXPECT_TRUE(std::filesystem::exists(path.toStdString())) << path.toStdString();
    }
}

TEST(StartScreen, DeviceChangeRefreshesOnlyAnIdleStartScreen) {
    REQUIRE_SAMPLE();
    StartScreen s;
    AppState& st = TheApp().State();
    CDeviceWatcher* watcher = s.content()->DeviceWatcher();
    ASSERT_NE(watcher, nullptr);
    auto saved = watcher->m_fnSignature;
    std::string state = "one";
    watcher->m_fnSignature = [&] { return state; };
    watcher->Poll();
    // No source chosen: the panel has nothing to stay for once refreshed.
    st.source.m_pCurrentDrive = nullptr;
    s.content()->OpenOptionPanel();
    // While a task runs nothing is refreshed; the flag waits for the next start screen.
    st.start.m_bMainWindowIdle = 0;
    state = "two";
    EXPECT_TRUE(watcher->Poll());
    EXPECT_EQ(st.source.m_bDrivesChanged.load(), 1);
    EXPECT_TRUE(s.content()->PanelOpen());
    st.start.m_bMainWindowIdle = 1;
    state = "three";
    EXPECT_TRUE(watcher->Poll());
    EXPECT_EQ(st.source.m_bDrivesChanged.load(), 0);
    EXPECT_FALSE(s.content()->PanelOpen());
    EXPECT_FALSE(watcher->Poll()) << "one change, one refresh";
    EXPECT_GE(s.page(StartPage::Drive)->VolumeList()->topLevelItemCount(), 3);
    watcher->m_fnSignature = saved;
    state.clear();
}

// The watcher's view of the devices, from a hand-made sysfs tree and mount
// table: what the disk lists show changes it, other mounts and devices
// (a tmpfs elsewhere, a container's bind mount, an unused loop device) do not.
TEST(DeviceWatcher, OnlyWhatTheListsShowChangesTheSignature) {
    test::TempDir dir;
    const std::filesystem::path block = dir.path() / "block";
    auto put = [](const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text << "\n";
    };
    auto disk = [&](const std::string& name, const std::string& dev, const std::string& size) {
        put(block / name / "dev", dev);
        put(block / name / "size", size);
    };
    auto part = [&](const std::string& diskName, const std::string& name, const std::string& dev,
                    const std::string& size) {
        put(block / diskName / name / "partition", "1");
        put(block / diskName / name / "dev", dev);
        put(block / diskName / name / "start", "2048");
        put(block / diskName / name / "size", size);
    };
    const std::string rootMount = "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/mapper/root rw";
    const std::string dataMount = "31 22 8:1 / /media/data rw,relatime shared:9 - vfat /dev/sda1 rw";
    auto mounts = [&](const std::vector<std::string>& lines) {
        std::ofstream out(dir.path() / "mountinfo");
        for (const std::string& l : lines) out << l << "\n";
    };
    auto reset = [&] {
        std::filesystem::remove_all(block);
        disk("sda", "8:0", "65536");
        part("sda", "sda1", "8:1", "4096");
        disk("dm-0", "254:1", "60000");
        disk("zram0", "252:0", "8192");
        disk("loop0", "7:0", "0");
        disk("loop2", "7:2", "2048");
        put(block / "loop2" / "loop" / "backing_file", "/own/disk.img");
        put(block / "loop2" / "loop" / "autoclear", "0");
        mounts({rootMount, dataMount});
    };
    DeviceMapOptions sources;
    sources.sysfsRoot = dir.path().string();
    sources.mountInfoPath = (dir.path() / "mountinfo").string();
    sources.images = {"/images/sample.img"};
    reset();
    const std::string base = DeviceStateSignature(sources);
    ASSERT_NE(base.find("sda1"), std::string::npos);
    ASSERT_NE(base.find("/media/data"), std::string::npos);

    struct Case {
        const char* what;
        std::function<void()> change;
        bool changes;
    };
    const Case cases[] = {
        {"a tmpfs mounted elsewhere",
         [&] { mounts({rootMount, dataMount, "40 22 0:61 / /mnt/scratch rw - tmpfs tmpfs rw,size=1024k"}); }, false},
        {"a container's bind mount of a folder of a listed volume",
         [&] { mounts({rootMount, dataMount, "41 22 8:1 /docker /var/lib/c/x rw - vfat /dev/sda1 rw"}); }, false},
        {"an overlay of the root file system",
         [&] { mounts({rootMount, dataMount, "42 22 0:70 / /run/c/rootfs rw - overlay overlay rw"}); }, false},
        {"an unused loop device", [&] { disk("loop1", "7:1", "0"); }, false},
        {"the root file system's mapping grows", [&] { put(block / "dm-0" / "size", "70000"); }, false},
        {"a listed volume unmounted", [&] { mounts({rootMount}); }, true},
        {"a listed volume mounted elsewhere",
         [&] { mounts({rootMount, "31 22 8:1 / /media/other rw - vfat /dev/sda1 rw"}); }, true},
        {"a partition resized", [&] { put(block / "sda" / "sda1" / "size", "8192"); }, true},
        {"a disk arrives", [&] { disk("sdb", "8:16", "32768"); }, true},
        {"a loop device attached",
         [&] {
             disk("loop1", "7:1", "2048");
             put(block / "loop1" / "loop" / "backing_file", "/x.img");
         },
         true},
        {"a disc inserted", [&] { disk("sr0", "11:0", "1024"); }, true},
        // losetup -d on a device someone holds: it goes once let go, and the
        // program lets go of it on this change.
        {"a busy loop device marked to clear", [&] { put(block / "loop2" / "loop" / "autoclear", "1"); }, true},
    };
    for (const Case& c : cases) {
        reset();
        c.change();
        EXPECT_EQ(DeviceStateSignature(sources) != base, c.changes) << c.what;
    }
    reset();
    sources.images.push_back("/images/second.img");
    EXPECT_NE(DeviceStateSignature(sources), base) << "an image attached";
    sources.images.pop_back();

    // Under a disk filter (a test run's: its own loop devices) the disks it
    // does not take come and go unseen.
    sources.takeDisk = [](const DiskEntry& d) { return d.isLoop && d.backingFile == "/own/disk.img"; };
    reset();
    const std::string own = DeviceStateSignature(sources);
    EXPECT_EQ(own.find("sda"), std::string::npos);
    EXPECT_NE(own.find("loop2"), std::string::npos);
    for (const Case& c : cases) {
        reset();
        c.change();
        const bool ownLoop = std::string(c.what) == "a busy loop device marked to clear";
        EXPECT_EQ(DeviceStateSignature(sources) != own, ownLoop) << "filtered: " << c.what;
    }
}

// Each poll lets go of the device descriptors no one has read for a while,
// so that a device detached meanwhile goes and is then seen gone.
TEST(DeviceWatcher, EachPollLetsGoOfIdleDevices) {
    test::TempDir dir;
    const std::filesystem::path image = dir.path() / "watched.img";
    std::ofstream(image, std::ios::binary).put('\0');
    std::filesystem::resize_file(image, 1 << 20);
    DeviceMap map;
    DiskEntry d;
    d.driveByte = 0x80;
    d.devicePath = image.string();
    d.isImage = true;
    d.sizeBytes = 1 << 20;
    map.disks.push_back(d);
    const std::shared_ptr<const DeviceMap> saved = CurrentDeviceMap();
    SetDeviceMap(map);
    uint8_t sector[512];
    ASSERT_NE(ReadWriteSectors(SOURCE_LOCAL, false, 512, 0x80, 0, sector), 0);
    EXPECT_EQ(SharedDeviceCount(), 1u);
    CDeviceWatcher watcher(nullptr, 0);
    watcher.m_fnSignature = [] { return std::string("same"); };
    watcher.m_idle = std::chrono::hours(1);
    watcher.Poll();
    EXPECT_EQ(SharedDeviceCount(), 1u) << "read just now: kept";
    watcher.m_idle = std::chrono::milliseconds(0);
    watcher.Poll();
    EXPECT_EQ(SharedDeviceCount(), 0u) << "idle: let go";
    SetDeviceMap(*saved);
}

// The option panel's media line wraps between words: a device path or a
// name is never broken across lines while it fits on one.
TEST(StartScreen, OptionPanelMediaLineKeepsNamesWhole) {
    StartScreen s;
    AppState& st = TheApp().State();
    DriveNode* const saved = st.source.m_pCurrentDrive;
    for (const char* root : {"/dev/vda1", "/dev/nvme0n1p12", "/run/media/user/BACKUP_2024"}) {
        SCOPED_TRACE(root);
        DriveNode volume;
        volume.kind = NODE_VOLUME;
        VolumeDetail v;
        v.rootPath = root;
        v.fsName = "NTFS";
        v.typeText = "FIXED";
        volume.detail = v;
        st.source.m_pCurrentDrive = &volume;
        s.content()->OpenOptionPanel();
        s.panel()->ShowOptions(FEATURE_DRIVE, SELECT_VOLUME, TAB_RECOVERY);
        QApplication::processEvents();
        auto* media = qobject_cast<CWrappingLabel*>(s.panel()->Control(IDC_PANEL_MEDIA));
        ASSERT_NE(media, nullptr);
        SaveGrab(s.panel(), std::string("panel-media-") + std::to_string(std::string(root).size()));
        const QStringList lines = media->Lines(media->width(), media->height());
        EXPECT_GE(lines.size(), 2) << "the line wraps at the default size";
        for (const QString& word : media->text().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            bool whole = false;
            for (const QString& line : lines) whole = whole || line.split(QLatin1Char(' ')).contains(word);
            EXPECT_TRUE(whole) << word.toStdString() << " in " << lines.join(" | ").toStdString();
        }
        s.content()->CloseOptionPanel();
        QApplication::processEvents();
    }
    st.source.m_pCurrentDrive = saved;
}

// On every option panel, no link lies on a button or on another link.
TEST(StartScreen, OptionPanelLinksClearOfButtonsAndEachOther) {
    StartScreen s;
    struct Layout {
        uint8_t feature, selection, tab;
    };
    const Layout layouts[] = {
        {FEATURE_DRIVE, SELECT_VOLUME, TAB_RECOVERY},       {FEATURE_DRIVE, SELECT_DISK, TAB_RECOVERY},
        {FEATURE_RAID, SELECT_DISK, TAB_RECOVERY},          {FEATURE_REMOTE, SELECT_DISK, TAB_TOOLS},
        {FEATURE_REMOTE, SELECT_VOLUME, TAB_TOOLS},         {FEATURE_PHOTO, SELECT_VOLUME, TAB_RECOVERY},
        {FEATURE_PHOTO, SELECT_DISK, TAB_RECOVERY},         {FEATURE_IMAGE, SELECT_VOLUME, TAB_TOOLS},
        {FEATURE_IMAGE, SELECT_DISK, TAB_TOOLS},            {FEATURE_RESUME, SELECT_VOLUME, TAB_RESUME},
        {FEATURE_RESUME, SELECT_SAVED_SCAN, TAB_RESUME},    {FEATURE_CLONE, SELECT_DISK, TAB_TOOLS},
        {FEATURE_DISK_STATUS, SELECT_DISK, TAB_TOOLS},      {FEATURE_OPTICAL, SELECT_VOLUME, TAB_RECOVERY},
    };
    QPointer<CSliderOptionDlg> panel;
    for (const Layout& l : layouts) {
        SCOPED_TRACE(testing::Message() << int(l.feature) << "/" << int(l.selection) << "/" << int(l.tab));
        // A device change elsewhere (other tests attach loop devices) refreshes
        // the page, which closes a panel whose source is not chosen: open it
        // again and show the layout again.
        for (int tries = 0; tries < 3; ++tries) {
            if (!panel) {
                s.content()->OpenOptionPanel();
                panel = s.panel();
                ASSERT_FALSE(panel.isNull());
            }
            panel->ShowOptions(l.feature, l.selection, l.tab);
            QApplication::processEvents();
            if (panel) break;
        }
        ASSERT_FALSE(panel.isNull()) << "the panel kept closing";
        if (l.feature == FEATURE_DRIVE && l.selection == SELECT_DISK) SaveGrab(panel, "panel-lost-volume-search");
        std::vector<QWidget*> links, buttons;
        for (QWidget* w : panel->findChildren<QWidget*>()) {
            if (!w->isVisible() || w->parentWidget() != panel) continue;
            if (w->inherits("morvane::CLinkLabel")) links.push_back(w);
            else if (qobject_cast<CXBitmapButton*>(w) && w->width() > 100) buttons.push_back(w);
        }
        for (size_t i = 0; i < links.size(); ++i) {
            for (QWidget* b : buttons)
                EXPECT_FALSE(links[i]->geometry().intersects(b->geometry()))
                    << links[i]->objectName().toStdString() << " on button " << b->objectName().toStdString();
            for (size_t j = i + 1; j < links.size(); ++j)
                EXPECT_FALSE(links[i]->geometry().intersects(links[j]->geometry()))
                    << links[i]->objectName().toStdString() << " on " << links[j]->objectName().toStdString();
        }
    }
}

TEST(StartScreen, EnterEscAndSpaceDoNothing) {
    StartScreen s;
    s.content()->OnTabTools();
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Space}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(s.content()->findChild<QAbstractButton*>("1001"), &press);
        QApplication::sendEvent(&s.frame, &press);
    }
    QApplication::processEvents();
    EXPECT_TRUE(s.frame.isVisible());
    EXPECT_EQ(s.content()->m_nCurrentTab, TAB_TOOLS);
    s.content()->OnTabRecovery();
}

// ---- a device change while the option panel asks ------------------------------------

// The boxes of the panel's questions: "Are you sure?" runs modally (the test's
// driver answers it); every other question is answered Yes, other boxes OK.
int AnswerAllButAreYouSure(CMessageBox& box) {
    if (box.Text() == StringText(IDS_ASK_SURE)) return 0;
    return box.Style() == MSGBOX_YESNO ? IDYES : IDOK;
}

// Imaging a volume of an image file warns of writing onto the drive that
// holds that file (No stops), and only there: a target on another file
// system goes on to the next check (here the space check, which the range
// fails, so nothing is written).
TEST(StartScreen, ImagingAVolumeOfAnImageFileWarnsOnlyOnTheDriveHoldingTheFile) {
    REQUIRE_SAMPLE();
    test::ScratchVolume other(test::ScratchVolume::Kind::Tmpfs, 1024);
    REQUIRE_SCRATCH_VOLUME(other);
    StartScreen s;
    fs::path target;
    SetSaveFileHook([&](QWidget*, const QString&, const QString&) { return QString::fromStdString(target.string()); });
    CDiskImage* image = nullptr;
    fs::path folder;
    ASSERT_NO_FATAL_FAILURE(ChooseFat32VolumeToImage(s, image, folder));
    const struct {
        const char* what;
        fs::path target;
        QString box;
    } cases[] = {
        {"beside the image file", folder / "never-written" / "out.img", StringText(IDS_ASK_SAVE_ON_SOURCE_DRIVE)},
        {"on another file system", other.Path() / "out.img", "Insufficient drive space at destination location."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        target = c.target;
        MessageRecorder boxes(IDNO);
        s.panel()->Button(IDC_PANEL_IMAGING)->click();
        ASSERT_EQ(boxes.texts.size(), 1);
        EXPECT_TRUE(boxes.texts[0].startsWith(c.box)) << boxes.texts[0].toStdString();
        EXPECT_NE(s.panel(), nullptr) << "the panel stays";
        EXPECT_FALSE(fs::exists(c.target));
    }
    SetSaveFileHook(nullptr);
}

// The same for a volume of a loop device: the drive holding the file behind
// the device holds the source too.
TEST(StartScreen, ImagingAVolumeOfALoopDeviceWarnsOnTheDriveHoldingItsFile) {
    REQUIRE_TOOL("mkfs.fat");
    test::ScratchVolume other(test::ScratchVolume::Kind::Tmpfs, 1024);
    REQUIRE_SCRATCH_VOLUME(other);
    test::TempDir dir;
    const fs::path file = dir.path() / "loop-source.img";
    ASSERT_EQ(test::RunTool("mkfs.fat", "-C -n LOOPSRC '" + file.string() + "' 8192").status, 0);
    const test::CommandRun attach = test::RunShell("losetup -r -f --show '" + file.string() + "'");
    if (attach.status != 0) {
        if (test::UnderCi()) FAIL() << "no loop device: " << attach.output;
        GTEST_SKIP() << "no loop device: " << attach.output;
    }
    const std::string loop = attach.output.substr(0, attach.output.find('\n'));
    struct Detach {
        std::string dev;
        ~Detach() { test::RunShell("losetup -d " + dev); }
    } detach{loop};
    StartScreen s;
    s.content()->OnDeviceChange();
    QApplication::processEvents();
    s.content()->OnTabTools();
    s.openFeature(s.content()->BarTools(), "Create Drive Image");
    auto* page = qobject_cast<CDiskImage*>(s.content()->Page(StartPage::Image));
    ASSERT_NE(page, nullptr);
    int row = -1;
    for (int r = 0; r < page->VolumeList()->GetItemCount(); ++r)
        if (page->VolumeList()->GetItemText(r, 1) == "LOOPSRC") row = r;
    ASSERT_GE(row, 0) << "the loop device's volume is listed";
    ASSERT_TRUE(page->SelectRow(0, row));
    ASSERT_NE(s.panel(), nullptr);
    AppState& st = TheApp().State();
    ASSERT_EQ(SourceOf(*st.source.m_pCurrentDrive).paths, std::vector<std::string>{loop});
    st.source.m_llRegionStart = 0;
    st.source.m_llRegionEnd = uint64_t(1) << 45;
    fs::path target;
    SetSaveFileHook([&](QWidget*, const QString&, const QString&) { return QString::fromStdString(target.string()); });
    const struct {
        const char* what;
        fs::path target;
        QString box;
    } cases[] = {
        {"beside the file behind the device", dir.path() / "never-written" / "out.img",
         StringText(IDS_ASK_SAVE_ON_SOURCE_DRIVE)},
        {"on another file system", other.Path() / "out.img", "Insufficient drive space at destination location."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        target = c.target;
        MessageRecorder boxes(IDNO);
        s.panel()->Button(IDC_PANEL_IMAGING)->click();
        ASSERT_EQ(boxes.texts.size(), 1);
        EXPECT_TRUE(boxes.texts[0].startsWith(c.box)) << boxes.texts[0].toStdString();
        EXPECT_FALSE(fs::exists(c.target));
    }
    SetSaveFileHook(nullptr);
    s.content()->CloseOptionPanel();
    test::RunShell("losetup -d " + loop);
    detach.dev.clear();
    s.content()->OnDeviceChange();
    s.content()->OnTabRecovery();
}

// A device change (the watcher's poll sees the mount table change, as when a
// USB stick arrives) while the option panel waits in a question or a file
// dialog: the refresh waits for the panel's handler, which goes on with its
// own panel and drive nodes. A hand-over leaves the change to the next start
// screen; a handler that stays on the start screen is followed by the refresh.
TEST(StartScreen, DeviceChangeWhileThePanelAsksWaitsForItsHandler) {
    REQUIRE_SAMPLE();
    AppState& st = TheApp().State();
    struct Case {
        const char* name;
        bool imaging;  // Start Imaging, the change during Save As; else Start Cloning, during "Are you sure?"
        int answer;    // to "Are you sure?"
        bool handsOver;
    };
    const Case cases[] = {
        {"clone-yes", false, IDYES, true},
        {"clone-no", false, IDNO, false},
        {"imaging-save-as", true, 0, true},
    };
    test::TempDir dir;
    CScreenNavigator& nav = CScreenNavigator::Instance();
    CDeviceWatcher* watcher = nullptr;
    std::function<std::string()> savedSignature;
    std::string state;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nav.Reset();
        int starts = 0, tasks = 0, changedWhenTaskRan = -1;
        bool injected = false, answered = false, panelAliveWhenAnswered = false;
        QPointer<CSliderOptionDlg> panel;
        for (TaskScreen t : {TaskScreen::DiskCloning, TaskScreen::ImageCreation}) {
            SetTaskScreenHook(t, [&](CZOKRAApp& app, QWidget*, const TaskArgs&) {
                ++tasks;
                changedWhenTaskRan = app.State().source.m_bDrivesChanged;
                return IDOK;
            });
        }
        auto inject = [&] {
            state += "+loop0";
            injected = watcher->Poll();
        };
        auto answerNow = [&] {
            answered = true;
            panelAliveWhenAnswered = !panel.isNull();
        };
        // Once the question is open: the change, and a little later the answer.
        QTimer driver;
        driver.setInterval(20);
        QElapsedTimer sinceChange;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            auto* box = qobject_cast<CMessageBox*>(QApplication::activeModalWidget());
            if (!box || box->Text() != StringText(IDS_ASK_SURE) || answered) return;
            if (!injected) {
                SaveGrab(box, std::string("device-change-question-") + c.name);
                inject();
                sinceChange.start();
                return;
            }
            if (sinceChange.elapsed() < 200) return;
            answerNow();
            (c.answer == IDYES ? box->m_pYesBtn : box->m_pNoBtn)->click();
        });
        SetSaveFileHook([&](QWidget*, const QString&, const QString&) {
            // A file dialog runs its own event loop while it is open.
            QEventLoop dialogLoop;
            QTimer::singleShot(20, &dialogLoop, inject);
            QTimer::singleShot(250, &dialogLoop, &QEventLoop::quit);
            dialogLoop.exec();
            answerNow();
            return QString::fromStdString((dir.path() / "out.img").string());
        });
        CMessageBox::SetAutoAnswer(&AnswerAllButAreYouSure);
        nav.m_fnRunStartScreen = [&](CZOKRAApp& app) {
            ++starts;
            CTransLayerDlg frame(app);
            frame.Create();  // the content dialog starts: it refreshes a change the last one left
            QTimer::singleShot(0, [&] {
                CZOKRADlg* main = frame.ContentDialog();
                if (starts > 1) {
                    frame.done(IDCANCEL);
                    return;
                }
                if (!watcher) {
                    watcher = main->DeviceWatcher();
                    savedSignature = watcher->m_fnSignature;
                    state = DeviceStateSignature();
                    watcher->m_fnSignature = [&] { return state; };
                    watcher->Poll();
                }
                main->OnTabTools();
                if (c.imaging) {
                    CSliderButton* bar = main->BarTools();
                    const int index = bar->FindPage("Create Drive Image");
                    if (!bar->Pages()[static_cast<size_t>(index)].bOpen) bar->OnHeaderClicked(index);
                    auto* image = qobject_cast<CDiskImage*>(main->Page(StartPage::Image));
                    EXPECT_TRUE(image && image->SelectVolumeByFs("FAT32"));
                    st.source.m_llRegionStart = 0;
                    st.source.m_llRegionEnd = 64;
                } else {
                    main->OpenOptionPanel();
                    main->OptionPanel()->ShowOptions(FEATURE_CLONE, SELECT_DISK, TAB_TOOLS);
                }
                panel = main->OptionPanel();
                if (!panel) {
                    ADD_FAILURE() << "no option panel";
                    frame.done(IDCANCEL);
                    return;
                }
                driver.start();
                panel->Button(c.imaging ? IDC_PANEL_IMAGING : IDC_PANEL_CLONING)->click();
                driver.stop();
                if (!c.handsOver) {
                    EXPECT_TRUE(test::RunUntil([&] { return st.source.m_bDrivesChanged == 0; }))
                        << "the change is refreshed once the handler has returned";
                    SaveGrab(&frame, std::string("device-change-after-") + c.name);
                    frame.done(IDCANCEL);
                }
            });
            frame.DoModal();
        };
        nav.Run(TheApp());
        nav.m_fnRunStartScreen = nullptr;
        CMessageBox::SetAutoAnswer(nullptr);
        SetSaveFileHook(nullptr);
        for (TaskScreen t : {TaskScreen::DiskCloning, TaskScreen::ImageCreation}) SetTaskScreenHook(t, nullptr);

        EXPECT_TRUE(injected) << "the watcher saw the change";
        EXPECT_TRUE(answered);
        EXPECT_TRUE(panelAliveWhenAnswered) << "the panel was deleted while its handler waited";
        EXPECT_EQ(tasks, c.handsOver ? 1 : 0);
        if (c.handsOver) {
            EXPECT_EQ(changedWhenTaskRan, 1) << "the change waits for the next start screen";
        }
        EXPECT_EQ(starts, c.handsOver ? 2 : 1);
        EXPECT_EQ(st.source.m_bDrivesChanged.load(), 0) << "refreshed in the end";
    }
    if (watcher) watcher->m_fnSignature = savedSignature;
    st.start.m_nMainTab = TAB_RECOVERY;
}

// ---- help pages that nothing can show -------------------------------------------------

QStringList g_helpBoxes;
int RecordHelpBox(CMessageBox& box) {
    g_helpBoxes << box.Text();
    box.OnInitDialog();
    SaveGrab(&box, "help-page-not-shown");
    return IDOK;
}

// Help hands the page to xdg-open; when there is none, or it finds nothing
// that shows the page, a message names the page's file. A viewer that
// showed the page and later ended by a signal (xdg-open then ends with 4,
// or by the signal itself) is no failure of the opening and says nothing.
TEST(StartScreen, HelpThatNothingCanShowSaysWhereThePageIs) {
    StartScreen s;
    test::TempDir bin;
    const QByteArray savedPath = qgetenv("PATH");
    // The opener records the page it was given, as a viewer shows it.
    const std::string shows = "#!/bin/sh\nprintf '%s' \"$1\" > \"${0%/*}/shown\"\n";
    const std::string viewerKilled = shows + "sh -c 'kill -TERM $$'\nexit 4\n";
    const std::string openerKilled = shows + "kill -TERM $$\n";
    struct Case {
        const char* name;
        std::string opener;  // the xdg-open on PATH (a shell script), or none
        bool link;           // a "Learn More" link of the panel, else the main window's "?"
        bool told;
    };
    const Case cases[] = {
        {"no-opener", {}, false, true},
        {"opener-finds-no-viewer", "#!/bin/sh\nexit 3\n", true, true},
        {"opener-shows-the-page", shows, false, false},
        {"viewer-ended-by-a-signal", viewerKilled, false, false},
        {"opener-ended-by-a-signal", openerKilled, true, false},
    };
    CMessageBox::SetAutoAnswer(&RecordHelpBox);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_helpBoxes.clear();
        const fs::path folder = bin.path() / c.name;
        fs::create_directories(folder);
        if (!c.opener.empty()) {
            std::ofstream(folder / "xdg-open") << c.opener;
            fs::permissions(folder / "xdg-open", fs::perms::owner_all);
        }
        qputenv("PATH", QByteArray::fromStdString(folder.string()));
        int context = HELP_MAIN_WINDOW;
        if (c.link) {
            s.content()->OpenOptionPanel();
            s.panel()->ShowOptions(FEATURE_DRIVE, SELECT_VOLUME, TAB_RECOVERY);
            QWidget* link = s.panel()->Control(IDC_PANEL_LINK1);
            const QPointF at(link->rect().center());
            QMouseEvent release(QEvent::MouseButtonRelease, at, link->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                                Qt::NoModifier);
            QApplication::sendEvent(link, &release);
            context = HELP_ADVANCE;
        } else {
            s.content()->findChild<QAbstractButton*>("1009")->click();
        }
        const QString page = HelpPagePath(TheApp().State(), context);
        // The opener's process object goes once the opener has ended and its
        // end has been handled (any message is shown by then).
        EXPECT_TRUE(test::RunUntil([] { return qApp->findChildren<QProcess*>().isEmpty(); }));
        if (c.told) {
            EXPECT_EQ(g_helpBoxes, QStringList{StringText(IDS_HELP_CANNOT_OPEN) + page});
        } else {
            std::ifstream in(folder / "shown");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), page.toStdString());
            EXPECT_TRUE(g_helpBoxes.isEmpty()) << g_helpBoxes.join("|").toStdString();
        }
        qputenv("PATH", savedPath);
    }
    CMessageBox::SetAutoAnswer(nullptr);
}

// The set-up installs what shows the help pages: xdg-open and a viewer that
// the desktop's database names for HTML files.
TEST(StartScreen, HelpPagesHaveAViewerOnThisMachine) {
    REQUIRE_TOOL("xdg-open");
    REQUIRE_TOOL("xdg-mime");
    const test::CommandRun r = test::RunShell("xdg-mime query default text/html");
    if (QString::fromStdString(r.output).trimmed().isEmpty()) {
        if (test::UnderCi()) FAIL() << "no viewer for HTML files is installed";
        GTEST_SKIP() << "no viewer for HTML files is installed";
    }
}

}  // namespace
}  // namespace morvane
