// The remote screens reached from the running program: after
// RegisterRemoteScreens() the start screen's "Remote Recovery" page, the
// connection screen of the built-in page and the destination dialog's agent
// folder browser and Re-Connect, driven offscreen against the test agent.
// The application object owns the QApplication, so this file has its own main.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <tuple>

#include "AgentProcess.h"
#include "OwnDevices.h"
#include "TestPaths.h"
#include "TestRun.h"
#include "app/RemoteHost.h"
#include "device/DriveRecords.h"
#include "gui/remote/RemoteScreensRegistration.h"
#include "gui/save/SaveRecoveryDlg.h"
#include "gui/start/AppMain.h"
#include "gui/start/FeatureBar.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/LogViewer.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/TransLayerDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/XColorListCtrl.h"
#include "platform/Settings.h"
#include "remote/RemoteAgentClient.h"
#include "remote/RemoteAgentSource.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace fs = std::filesystem;

namespace morvane {
namespace {

// Set by main to the application object before the tests run and cleared before that object goes.
// The fixture dereferences it unchecked, so these tests can run only under this file's main.
CZOKRAApp* g_app = nullptr;
QStringList g_boxes;
// SetUp puts this back to ANSWER_OK, so a test that answers No does not change the answers of the
// next one.
int g_boxAnswer = ANSWER_OK;
// Answers in place of the user once installed with SetAutoAnswer: it keeps the text in the order
// shown and returns g_boxAnswer. Tests clear g_boxes just before a step to count only the boxes of
// that step.
int RecordBox(CMessageBox& box) {
    g_boxes << box.Text();
    return g_boxAnswer;
}

// Controls carry their number, in decimal, as object name, and the search goes through nested
// widgets too. The result is null when the number or the type does not match, and callers use it
// unchecked.
template <class T>
T* Child(QWidget* w, int id) {
    return w->findChild<T*>(QString::number(id));
}

// Pending events run first so that layout and painting caused by the last step are in the picture.
// The result of save() is ignored: a picture that cannot be written does not fail the test.
void Grab(QWidget* w, const std::string& name) {
    QApplication::processEvents();
    w->grab().save(QString::fromStdString((test::GrabDir() / ("remote-registration-" + name + ".png")).string()));
}

// Answers the next modal dialog of type T with `answer` once it is up (as a
// user would, from inside its own event loop). Gives up after about 5 s.
template <class T>
void WhenModal(std::function<void(T*)> answer, int triesLeft = 500) {
    // Arm this before the call that opens the dialog: that call blocks in the dialog's own event
    // loop, and it is that loop which fires the timer. A modal of another type counts as not up
    // yet and uses up a try. The answer is copied into the timer's lambda, but what it captured by
    // reference must live until it has run.
    QTimer::singleShot(10, [answer, triesLeft] {
        if (auto* dlg = qobject_cast<T*>(QApplication::activeModalWidget())) {
            answer(dlg);
        } else if (triesLeft > 0) {
            WhenModal<T>(answer, triesLeft - 1);
        } else {
            ADD_FAILURE() << "no modal " << T::staticMetaObject.className() << " came up";
        }
    });
}

// Each test gets its own agent, sandbox and main window, but shares the one AppState of the
// application object. What a test changes there has to be undone in TearDown.
class RemoteRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        m_image = test::FixtureImage("sample-disk.img");
        // Skipping returns from SetUp before the agent and the frame exist. GoogleTest still calls
        // TearDown, which is why that checks m_frame.
        if (m_image.empty()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img");
        // Comes before the frame is created, and runs again for each test in the same process, so
        // repeated registration must do no harm.
        RegisterRemoteScreens();
        g_boxes.clear();
        g_boxAnswer = ANSWER_OK;
        CMessageBox::SetAutoAnswer(&RecordBox);
        // The browser test expects exactly these two folders below C:, so adding another here
        // changes its child count.
        fs::create_directories(m_temp.path() / "sandbox" / "C" / "Data");
        fs::create_directories(m_temp.path() / "sandbox" / "C" / "Music");
        m_agent = std::make_unique<test::AgentProcess>(std::vector<std::string>{m_image.string()},
                                                       (m_temp.path() / "sandbox").string());
        // A fatal failure here leaves m_frame null, and the test body does not run.
        ASSERT_TRUE(m_agent->Running()) << m_agent->Error();
        m_frame = std::make_unique<CTransLayerDlg>(*g_app);
        m_frame->Create();
        m_frame->show();
        QApplication::processEvents();
    }
    void TearDown() override {
        // The panel is closed while its window still exists, and the events this queues are
        // delivered before the window is destroyed.
        if (m_frame) {
            if (CZOKRADlg* c = m_frame->ContentDialog()) c->CloseOptionPanel();
            QApplication::processEvents();
            m_frame.reset();
            QApplication::processEvents();
        }
        CMessageBox::SetAutoAnswer(nullptr);
        // A test's help hook may hold references to its local variables, which are gone by now, so
        // it must not stay installed.
        SetHelpHook(nullptr);
        AppState& s = g_app->State();
        // From here the shared state returns to an unconnected start: no client, no chosen drive,
        // a local source and no destination folder. The tests check these same fields as results
        // of their own steps, so left-over values could let them pass wrongly.
        ReleaseAgentClient(s);
        s.source.m_pCurrentDrive = nullptr;
        s.remote.m_bRemoteConnected = 0;
        s.remote.m_bRemoteRefreshNeeded = 0;
        s.source.m_nSourceKind = SOURCE_LOCAL;
        s.save.m_strRemoteDestPath.clear();
    }

    CZOKRADlg* Content() const { return m_frame->ContentDialog(); }

    // Opens the tools tab and the "Remote Recovery" page of its roll-up.
    CRemoteRecovery* OpenRemotePage() {
        Content()->OnTabTools();
        CSliderButton* bar = Content()->BarTools();
        // The page is looked up by its caption, and a negative index means the bar has no such
        // page.
        const int index = bar->FindPage("Remote Recovery");
        // EXPECT with a return, because an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_GE(index, 0);
        if (index < 0) return nullptr;
        // The header is clicked only while the page is closed; one that is already open is left as
        // it is.
        if (!bar->Pages()[static_cast<size_t>(index)].bOpen) bar->OnHeaderClicked(index);
        QApplication::processEvents();
        // Null if the slot holds some other class, which callers assert against.
        return qobject_cast<CRemoteRecovery*>(Content()->Page(StartPage::Remote));
    }

    // Button clicks run their handlers before returning, so callers can read the outcome from the
    // labels, lists and AppState straight away. The port is the one the running agent reports.
    void Connect(CRemoteRecovery& page) {
        Child<QLineEdit>(&page, 1352)->setText("127.0.0.1");
        Child<QLineEdit>(&page, 1353)->setText(QString::fromStdString(m_agent->PortText()));
        Child<QPushButton>(&page, 1059)->click();
        QApplication::processEvents();
    }

    // Declared first and so destroyed last: the sandbox folder outlives the agent that works in
    // it.
    test::TempDir m_temp;
    fs::path m_image;
    // A test may reset this early to play an agent that has gone away.
    std::unique_ptr<test::AgentProcess> m_agent;
    std::unique_ptr<CTransLayerDlg> m_frame;
};

TEST_F(RemoteRegistration, PageConnectsListsTheAgentAndOpensTheRemotePanel) {
    AppState& s = g_app->State();
    CRemoteRecovery* page = OpenRemotePage();
    ASSERT_NE(page, nullptr) << "the Remote Recovery slot still holds the built-in page";
    // Tells the registered subclass from a plain CRemoteRecovery, which the first cast would
    // accept as well.
    EXPECT_NE(qobject_cast<CRemoteRecoveryPage*>(page), nullptr);
    EXPECT_TRUE(page->isVisible());

    Connect(*page);
    EXPECT_EQ(Child<QLabel>(page, 1362)->text(), QString::fromStdString(LoadString(IDS_REMOTE_CONNECTED)));
    EXPECT_EQ(s.source.m_nSourceKind, SOURCE_REMOTE);
    EXPECT_EQ(s.remote.m_bRemoteConnected, 1);
    auto* volumes = Child<CXColorListCtrl>(page, 1354);
    auto* disks = Child<CXColorListCtrl>(page, 1355);
    // The sample image shows up as one disk with three volumes: row 0 is FAT32, row 1 NTFS and row
    // 2 exFAT. Column 3 holds the file system name.
    ASSERT_EQ(volumes->GetItemCount(), 3);
    EXPECT_EQ(volumes->GetItemText(1, 3), "NTFS");
    ASSERT_EQ(disks->GetItemCount(), 1);
    EXPECT_EQ(disks->GetItemText(0, 0), "Morvane Test Disk");
    EXPECT_TRUE(g_boxes.isEmpty()) << g_boxes.join('|').toStdString();
    Grab(m_frame.get(), "tools-connected");

    // Status Log runs the log viewer; Help opens the page's topic.
    bool viewerShown = false;
    // Armed ahead of the click on 1067, which returns only after reject() has closed the viewer.
    // The flag then proves that the viewer really came up.
    WhenModal<CLogViewer>([&](CLogViewer* viewer) {
        viewerShown = true;
        EXPECT_NE(viewer->Edit(), nullptr);
        Grab(viewer, "status-log");
        viewer->reject();
    });
    Child<QPushButton>(page, 1067)->click();
    EXPECT_TRUE(viewerShown);
    int helpId = 0;
    SetHelpHook([&](int id, const QString&) { helpId = id; });
    Child<QPushButton>(page, 1009)->click();
    EXPECT_EQ(helpId, HELP_REMOTE_RECOVERY);

    // A click on a volume makes it the source and slides out the remote panel.
    emit volumes->cellClicked(1, 0);
    QApplication::processEvents();
    ASSERT_TRUE(Content()->PanelOpen());
    CSliderOptionDlg* panel = Content()->OptionPanel();
    ASSERT_NE(panel, nullptr);
    // Comparing tuples reports all three values in one failure; the braces give both sides the
    // same element types.
    EXPECT_EQ(std::make_tuple(panel->m_nFeature, panel->m_nSelection, panel->m_nTab),
              std::make_tuple(uint8_t{FEATURE_REMOTE}, uint8_t{SELECT_VOLUME}, uint8_t{TAB_TOOLS}));
    ASSERT_NE(s.source.m_pCurrentDrive, nullptr);
    EXPECT_EQ(s.source.m_pCurrentDrive->kind, NODE_REMOTE_VOLUME);
    EXPECT_EQ(s.source.m_pCurrentDrive->Volume()->fsName, "NTFS");
    EXPECT_EQ(s.source.m_nSourceKind, SOURCE_REMOTE);
    // Choosing a volume sets the region to end at its sector count, so the whole volume is
    // covered.
    EXPECT_EQ(s.source.m_llRegionEnd, s.source.m_pCurrentDrive->Volume()->sectorCount);
    for (int id : {IDC_PANEL_QUICK, IDC_PANEL_DELETED, IDC_PANEL_ADVANCE, IDC_PANEL_RAW})
        EXPECT_TRUE(panel->Control(id)->isVisible()) << id;
    Grab(panel, "panel-volume");
    Grab(m_frame.get(), "with-panel");

    // The disk row: same panel, disk selection.
    emit disks->cellClicked(0, 0);
    QApplication::processEvents();
    // The open panel is updated in place, so the pointer taken earlier must still be the current
    // one.
    ASSERT_EQ(Content()->OptionPanel(), panel);
    EXPECT_EQ(panel->m_nSelection, SELECT_DISK);
    ASSERT_NE(s.source.m_pCurrentDrive, nullptr);
    EXPECT_EQ(s.source.m_pCurrentDrive->kind, NODE_REMOTE_DISK);

    // Connecting again closes the panel first (answered No: nothing else changes).
    g_boxAnswer = ANSWER_NO;
    // The panel closes whatever the answer is; only the connection and the lists depend on it.
    Child<QPushButton>(page, 1059)->click();
    QApplication::processEvents();
    EXPECT_FALSE(Content()->PanelOpen());
    EXPECT_EQ(volumes->GetItemCount(), 3);
}

TEST_F(RemoteRegistration, DeviceChangeRefreshKeepsTheRemoteListsWhileConnected) {
    CRemoteRecovery* page = OpenRemotePage();
    ASSERT_NE(page, nullptr);
    // invokeMethod finds the slot by name and merely warns when there is none. Without this check
    // the first refresh could do nothing and the count of 3 would still hold.
    ASSERT_GE(page->metaObject()->indexOfMethod("RefreshDriveLists()"), 0);
    auto* volumes = Child<CXColorListCtrl>(page, 1354);
    Connect(*page);
    ASSERT_EQ(volumes->GetItemCount(), 3);
    // A direct connection runs the slot inside this call, so the list can be read on the next
    // line.
    QMetaObject::invokeMethod(page, "RefreshDriveLists", Qt::DirectConnection);
    EXPECT_EQ(volumes->GetItemCount(), 3);
    // The agent reported a change: the lists wait for a reconnect.
    g_app->State().remote.m_bRemoteRefreshNeeded = 1;
    QMetaObject::invokeMethod(page, "RefreshDriveLists", Qt::DirectConnection);
    EXPECT_EQ(volumes->GetItemCount(), 0);
    EXPECT_EQ(Child<CXColorListCtrl>(page, 1355)->GetItemCount(), 0);
}

TEST_F(RemoteRegistration, ConnectScreenOfTheBuiltInPageConnectsAndOpensThePanel) {
    AppState& s = g_app->State();
    ASSERT_TRUE(HasTaskScreen(TaskScreen::RemoteConnect));
    bool shown = false;
    // The type is plain QDialog because the page is what matters here; it is found inside by its
    // class. The lists have to be read before the row click, since that click closes the screen.
    WhenModal<QDialog>([&](QDialog* dlg) {
        shown = true;
        auto* page = dlg->findChild<CRemoteRecovery*>();
        ASSERT_NE(page, nullptr);
        Connect(*page);
        auto* volumes = Child<CXColorListCtrl>(page, 1354);
        ASSERT_EQ(volumes->GetItemCount(), 3);
        Grab(dlg, "connect-screen");
        emit volumes->cellClicked(0, 0);  // FAT32: ends the screen with IDOK
    });
    // Blocks until the armed answer has ended the screen. The panel is looked for only after that,
    // on the main window.
    EXPECT_EQ(RunTaskScreen(TaskScreen::RemoteConnect, *g_app, Content()), IDOK);
    QApplication::processEvents();
    EXPECT_TRUE(shown);
    ASSERT_TRUE(Content()->PanelOpen());
    EXPECT_EQ(Content()->OptionPanel()->m_nFeature, FEATURE_REMOTE);
    ASSERT_NE(s.source.m_pCurrentDrive, nullptr);
    EXPECT_EQ(s.source.m_pCurrentDrive->Volume()->fsName, "FAT32");
    EXPECT_EQ(s.source.m_nSourceKind, SOURCE_REMOTE);

    // Closed without a connection: IDCANCEL.
    ReleaseAgentClient(s);
    // The first half left a live connection, so client and flag are both reset to let the second
    // screen start unconnected.
    s.remote.m_bRemoteConnected = 0;
    WhenModal<QDialog>([](QDialog* dlg) { Child<QPushButton>(dlg, 2)->click(); });
    EXPECT_EQ(RunTaskScreen(TaskScreen::RemoteConnect, *g_app, Content()), IDCANCEL);
}

TEST_F(RemoteRegistration, SaveDialogBrowsesTheAgentAndReconnects) {
    AppState& s = g_app->State();
    CRemoteRecovery* page = OpenRemotePage();
    ASSERT_NE(page, nullptr);
    Connect(*page);
    ASSERT_EQ(s.remote.m_bRemoteConnected, 1);
    SaveRemoteHooks& hooks = GetSaveRemoteHooks();
    ASSERT_TRUE(hooks.browseRemote);
    ASSERT_TRUE(hooks.reconnect);

    // The destination dialog of a remote source: its option button runs the
    // agent folder browser; the user opens C:, picks Data and presses OK.
    CSaveRecovery save(s);
    // The dialog is built after connecting because its remote mode is already expected right after
    // construction.
    ASSERT_TRUE(save.m_bRemoteSource);
    bool browsed = false;
    WhenModal<CBrowseRemote>([&](CBrowseRemote* browser) {
        browsed = true;
        auto* tree = Child<QTreeWidget>(browser, 1346);
        ASSERT_EQ(tree->topLevelItemCount(), 3);
        // Selecting a drive is what fetches its folders, so the child count is read only
        // afterwards.
        tree->setCurrentItem(tree->topLevelItem(0));
        ASSERT_EQ(tree->topLevelItem(0)->childCount(), 2);
        tree->setCurrentItem(tree->topLevelItem(0)->child(0));
        // The path is made of the drive, the folder and a closing backslash: C: and Data give
        // C:\Data\.
        EXPECT_EQ(Child<QLineEdit>(browser, 1347)->text(), "C:\\Data\\");
        Grab(browser, "browse");
        Child<QPushButton>(browser, 1)->click();
    });
    save.m_radioFtp->click();  // "Recover to remote machine"
    // click() on a disabled button does nothing, so without this check a failure would show up
    // only as a browser that did not open.
    ASSERT_TRUE(save.m_btnFtpOption->isEnabled());
    save.m_btnFtpOption->click();
    ASSERT_TRUE(browsed);
    // The chosen folder must arrive in three places: the shared state, the dialog's edit field and
    // the flag that marks the destination as set.
    EXPECT_EQ(s.save.m_strRemoteDestPath, "C:\\Data\\");
    EXPECT_EQ(save.m_editRemote->text(), "C:\\Data\\");
    EXPECT_EQ(save.m_bDestSettingsOk, 1);
    Grab(&save, "save-dialog");

    // Cancel keeps the folder chosen before.
    bool cancelled = false;
    WhenModal<CBrowseRemote>([&](CBrowseRemote* browser) {
        cancelled = true;
        Child<QPushButton>(browser, 2)->click();
    });
    // Calls the hook directly, because its return value cannot be seen through the button.
    EXPECT_EQ(hooks.browseRemote(s, &save), IDCANCEL);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(s.save.m_strRemoteDestPath, "C:\\Data\\");

    // Re-Connect: the same agent again, confirmed with string 561.
    g_boxes.clear();
    save.m_btnReconnect->click();
    // Fatal, since the next line reads the first box.
    ASSERT_EQ(g_boxes.size(), 1);
    EXPECT_EQ(g_boxes[0], QString::fromStdString(LoadString(IDS_REMOTE_CONNECTED)));
    EXPECT_EQ(s.remote.m_pAgentClient->m_nConnected, 1);
    EXPECT_EQ(s.remote.m_bRemoteConnected, 1);
    EXPECT_EQ(s.remote.m_bRemoteRefreshNeeded, 0);
}

TEST_F(RemoteRegistration, ReconnectToAGoneAgentIsReportedAndAsksForARefresh) {
    AppState& s = g_app->State();
    CRemoteRecovery* page = OpenRemotePage();
    ASSERT_NE(page, nullptr);
    Connect(*page);
    ASSERT_EQ(s.remote.m_bRemoteConnected, 1);
    m_agent.reset();  // the agent machine went away
    // Limits how long a request to the missing agent can hold up the run to two seconds.
    s.remote.m_pAgentClient->SetIoTimeoutMs(2000);
    g_boxes.clear();
    // Returns 0 for failure, and is called here without a parent window.
    EXPECT_EQ(GetSaveRemoteHooks().reconnect(s, nullptr), 0);
    EXPECT_FALSE(g_boxes.isEmpty()) << "the failure reached no one";
    // While this flag is set, a device refresh empties the remote lists instead of keeping them.
    EXPECT_EQ(s.remote.m_bRemoteRefreshNeeded, 1);
}

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) {
    using namespace morvane;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Listing the tests needs no application, so it is handled before any is built. The comparison
    // covers the 18 characters of the flag, which also catches the form with =1 behind it.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    if (listing) {
        ::testing::InitGoogleTest(&argc, argv);
        // g_app is still null here, which does no harm because listing runs no test body.
        return RUN_ALL_TESTS();
    }
    // Only the agent's disks matter here; of the machine's, the run's own.
    ::unsetenv("MORVANE_ATTACH_IMAGES");
    // Done before the application object is built, so that its start already sees the restricted
    // devices.
    test::KeepToOwnDevices();
    // Lives outside the inner block so that the settings folder outlasts the application that uses
    // it.
    test::TempDir dir;
    const fs::path config = dir.path() / "config";
    fs::create_directories(config);
    // Each stream is a temporary, closed at the end of its statement, so both files are complete
    // before Settings is given the folder.
    std::ofstream(config / "product.ini") << "[Product]\nPath=" << (dir.path() / "install").string() << "\n";
    std::ofstream(config / "profile.ini") << "[LOG]\nSaveLog=0\n";
    int code = 0;
    {
        // The block destroys the application before main returns and before the temporary folder
        // is removed.
        CZOKRAApp app(argc, argv);
        g_app = &app;
        StartUpScreens(app, std::make_shared<Settings>(config));
        ::testing::InitGoogleTest(&argc, argv);
        code = test::RunTests();
        // Cleared while the object still exists, so the pointer does not dangle after the block.
        g_app = nullptr;
    }
    return code;
}
