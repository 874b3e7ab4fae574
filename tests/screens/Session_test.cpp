// A session through several screens, driven as a user would through the
// screens' navigator: the disk clone and the imaging tools (each asking for
// its help page on the way out), then a Photo Recovery that finds files.
// The help pages cannot be shown on this machine, and the opener says so
// only once the recovery's scan runs. Every message must come over a window
// the user sees, and the console must answer the user once its scan has
// ended (its Log and Back buttons, clicked through the window system).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "../console/TestEngine.h"
#include "ProgramScreens.h"
#include "ScreensTestEnv.h"
#include "TestDisks.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "gui/console/PhotoRecoveryPage.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/console/ScanProcess.h"
#include "gui/console/SourcePageList.h"
#include "gui/disktools/DiskClonePage.h"
#include "gui/disktools/DiskCloning.h"
#include "gui/disktools/ImageCreation.h"
#include "gui/start/DiskImagePage.h"
#include "gui/start/FeatureBar.h"
#include "gui/start/LogViewer.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/TransLayerDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/XBitmapButton.h"
#include "res/StringIds.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::SaveGrab;
using test::TheApp;

constexpr int kFirstDisk = 110;  // the test's disks, far from the machine's and the sample's
constexpr uint64_t kSectors = 4000;

void WriteBytes(const fs::path& file, uint64_t bytes, char fill) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::string block(512, fill);
    for (uint64_t done = 0; done < bytes; done += block.size()) out.write(block.data(), block.size());
}

// A click as the window system delivers it (a window that a modal window
// blocks never gets it), from the event loop: what it opens runs a loop of
// its own.
void ClickThroughWindow(QWidget* w) {
    QTimer::singleShot(0, w, [w] {
        QWidget* top = w->window();
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, Qt::NoModifier, w->mapTo(top, w->rect().center()));
    });
}

// Opens a page of a feature bar, as a click on its header does.
void OpenPage(CSliderButton* bar, const char* title) {
    const int index = bar->FindPage(title);
    ASSERT_GE(index, 0) << title;
    if (!bar->Pages()[static_cast<size_t>(index)].bOpen) bar->OnHeaderClicked(index);
    QApplication::processEvents();
}

TEST(Session, AfterTheToolsAndTheirHelpAPhotoRecoveryLeavesTheConsoleAnswering) {
    static const bool wired = (RegisterProgramScreens(), true);
    (void)wired;
    test::TempDir dir;
    WriteBytes(dir.path() / "source.img", kSectors * 512, 'S');
    WriteBytes(dir.path() / "target.img", kSectors * 512, '\0');
    test::TestDisks disks(kFirstDisk, {{"SOURCE", dir.path() / "source.img"}, {"TARGET", dir.path() / "target.img"}});
    AppState& st = TheApp().State();

    // The desktop's opener takes its time and then finds nothing that shows
    // a help page: it ends once the test lets it (while the scan runs).
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"${0%/*}/asked\"\n"
                                       "while [ ! -e \"${0%/*}/fail-now\" ]; do sleep 0.02; done\nexit 3\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const QByteArray savedPath = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(bin.string()) + ":" + savedPath);

    // The photo scan files what the test engine gives and waits halfway.
    test::TestEngine::folders = 5;
    test::TestEngine::files = 40;
    test::TestEngine::pauseAt = 20;
    test::TestEngine::Register();
    SetSaveFileHook([&](QWidget*, const QString&, const QString&) {
        return QString::fromStdString((dir.path() / "source-copy.img").string());
    });

    QStringList told;            // the messages answered, in order
    QStringList unseen;          // messages over a hidden window (no user can answer them)
    int helpsAsked = 0, logsOpened = 0, consoleClicks = 0, stalled = 0;
    bool helpFailed = false, released = false, backClicked = false, gaveUp = false;
    CRecoveryConsole::Exit consoleExit = CRecoveryConsole::Exit::None;
    QTimer driver;
    driver.setInterval(20);
    // The user acts on the window in front (the one no modal window blocks).
    QObject::connect(&driver, &QTimer::timeout, [&] {
        QWidget* front = QApplication::activeModalWidget();
        if (!front || !front->isVisible()) return;
        if (auto* box = qobject_cast<CMessageBox*>(front)) {
            if (helpFailed && !released) {
                // The scan goes on to its end before the user gets to the message.
                released = true;
                test::TestEngine::release = true;
                return;
            }
            const QWidget* owner = box->parentWidget();
            if (owner && !owner->isVisible()) {
                // Over a hidden window: no user sees it, and every window waits for it.
                if (!unseen.contains(box->Text())) unseen << box->Text();
                if (++stalled < 50) return;
                gaveUp = true;  // answered all the same, so that the session ends
            }
            told << box->Text();
            SaveGrab(box, "session-message-" + std::to_string(told.size()));
            (box->m_pYesBtn->isVisible() ? box->m_pYesBtn : box->m_pOkBtn)->click();
        } else if (auto* cloning = qobject_cast<CDiskCloning*>(front); cloning && cloning->Ended()) {
            SaveGrab(cloning, "session-cloning");
            ++helpsAsked;
            cloning->OnHelp();
            cloning->OnBack();
        } else if (auto* imaging = qobject_cast<CImageCreation*>(front); imaging && imaging->Ended()) {
            SaveGrab(imaging, "session-imaging");
            ++helpsAsked;
            imaging->OnHelp();
            imaging->OnBack();
        } else if (auto* scan = qobject_cast<CScanProcess*>(front); scan && test::TestEngine::waiting && !released) {
            // The openers end now, while the scan dialog is the window in front.
            if (!helpFailed) {
                helpFailed = true;
                SaveGrab(scan, "session-scanning");
                std::ofstream(bin / "fail-now").put('\n');
            }
        } else if (auto* log = qobject_cast<CLogViewer*>(front)) {
            ++logsOpened;
            SaveGrab(log, "session-log");
            log->reject();
        } else if (auto* console = qobject_cast<CRecoveryConsole*>(front);
                   console && !console->m_pScanProcess && console->m_btnBack->isEnabled()) {
            // The scan has ended: the user asks for the log once, then goes back.
            if (consoleClicks == 0) SaveGrab(console, "session-console");
            if (logsOpened == 0 && consoleClicks < 20) {
                ++consoleClicks;
                ClickThroughWindow(console->m_btnLog);
            } else if (!backClicked) {
                backClicked = true;
                ClickThroughWindow(console->m_btnBack);
            } else if (++stalled > 50 && !gaveUp) {
                gaveUp = true;  // Back was not taken: end the session
                console->OnBack();
            }
        }
    });
    driver.start();

    CScreenNavigator& nav = CScreenNavigator::Instance();
    nav.Reset();
    int starts = 0;
    nav.m_fnRunStartScreen = [&](CZOKRAApp& app) {
        ++starts;
        CTransLayerDlg frame(app);
        QTimer::singleShot(0, [&] {
            CZOKRADlg* c = frame.ContentDialog();
            test::HoldDeviceWatcher(c);
            if (starts == 1) {  // the disk clone, from the source disk onto the target
                c->OnTabTools();
                OpenPage(c->BarTools(), "Create Disk Clone");
                auto* page = qobject_cast<CDiskClone*>(c->Page(StartPage::Clone));
                page->FillDiskCombos();
                page->ChooseDisk(true, kFirstDisk);
                page->ChooseDisk(false, kFirstDisk + 1);
                SaveGrab(&frame, "session-clone-page");
                c->OptionPanel()->Button(IDC_PANEL_CLONING)->click();
            } else if (starts == 2) {  // an image of the source disk
                c->OnTabTools();
                OpenPage(c->BarTools(), "Create Drive Image");
                auto* page = qobject_cast<CDiskImage*>(c->Page(StartPage::Image));
                page->SelectRow(1, 0);
                SaveGrab(&frame, "session-image-page");
                c->OptionPanel()->Button(IDC_PANEL_IMAGING)->click();
            } else if (starts == 3) {  // Photo Recovery of the source disk
                c->OnTabRecovery();
                OpenPage(c->BarRecovery(), "Photo Recovery");
                auto* page = qobject_cast<CPhotoRecovery*>(c->Page(StartPage::Photo));
                for (int r = 0; r < page->m_listDisks->Rows(); ++r)
                    if (page->m_listDisks->Cell(r, 3).trimmed() == QString::number(kFirstDisk))
                        page->m_listDisks->ClickRow(r);
                SaveGrab(&frame, "session-photo-page");
                c->OptionPanel()->Button(IDC_PANEL_SCAN_NOW)->click();
            } else {
                frame.done(IDCANCEL);
            }
        });
        frame.DoModal();
    };
    SetRecoveryConsoleHook([&](CZOKRAApp& app) { consoleExit = RunRecoveryConsole(app.State()); });
    nav.Run(TheApp());
    nav.m_fnRunStartScreen = nullptr;
    driver.stop();
    SetSaveFileHook(nullptr);
    qputenv("PATH", savedPath);
    UnregisterAllEngines();
    RegisterProgramScreens();
    st.source.m_pCurrentDrive = nullptr;

    EXPECT_EQ(starts, 4) << "clone, image, photo recovery and the start screen after Back";
    EXPECT_EQ(helpsAsked, 2);
    const QString helpFailure = StringText(IDS_HELP_CANNOT_OPEN);
    EXPECT_EQ(told.filter(helpFailure).size(), 2) << told.join(" | ").toStdString();
    EXPECT_TRUE(unseen.isEmpty()) << "messages over a hidden window: " << unseen.join(" | ").toStdString();
    EXPECT_FALSE(gaveUp) << "the console ignored the user after its scan";
    EXPECT_EQ(logsOpened, 1) << "Log, clicked " << consoleClicks << " times";
    EXPECT_EQ(consoleExit, CRecoveryConsole::Exit::Back);
}

}  // namespace
}  // namespace morvane
