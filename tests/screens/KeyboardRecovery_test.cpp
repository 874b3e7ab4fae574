// One whole recovery from the keyboard alone, as a user without a mouse
// makes it: Tab to the Drive Recovery header and Space to open its page,
// Tab into the volume list and the arrows to the sample's FAT32 volume
// (which opens the option panel), Tab into the panel and Space on Quick
// Recovery; in the console, once the scan has ended, Tab to the folder
// tree, Space to tick everything, Tab to Recover and Space; the destination
// typed straight into Choose Destination and Enter; Enter on each message.
// Every file of the volume's manifest is then in the destination with its
// name and content. Each key goes to the widget that has the keyboard focus.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "ProgramScreens.h"
#include "ScreensTestEnv.h"
#include "Sha256.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "device/DriveRecords.h"
#include "gui/console/FileFolderTree.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/console/ScanProcess.h"
#include "gui/save/SaveRecoveryDlg.h"
#include "gui/start/FeatureBar.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/TransLayerDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/XBitmapButton.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::SaveGrab;
using test::TheApp;

// The live files of the sample's FAT32 volume: name -> SHA-256.
std::multimap<std::string, std::string> ManifestFiles() {
    std::multimap<std::string, std::string> files;
    std::ifstream in(test::FixtureDir() / "sample-disk.p1.manifest.tsv");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string state, type, size, hash, path;
        std::getline(fields, state, '\t');
        std::getline(fields, type, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, hash, '\t');
        std::getline(fields, path);
        if (state == "live" && type == "f") files.emplace(path.substr(path.rfind('/') + 1), hash);
    }
    return files;
}

bool IsSampleFat32(const DriveNode* n) {
    const VolumeDetail* v = n ? n->Volume() : nullptr;
    return v && v->fsName == "FAT32" && v->rootPath.find("sample-disk") != std::string::npos;
}

TEST(KeyboardRecovery, AQuickRecoveryFromTheKeyboardAlone) {
    if (!test::SampleAttached()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img");
    const std::multimap<std::string, std::string> want = ManifestFiles();
    ASSERT_FALSE(want.empty());
    RegisterProgramScreens();
    AppState& st = TheApp().State();
    st.start.m_nMainTab = TAB_RECOVERY;
    test::TempDir dir;
    const QString destination = QString::fromStdString((dir.path() / "recovered").string());
    fs::create_directories(destination.toStdString());

    enum class Step { OpenPage, ChooseVolume, QuickRecovery, Tick, Recover, Saving, Done };
    Step step = Step::OpenPage;
    bool typed = false, gaveUp = false;
    qsizetype toldBeforeSaving = 0;
    int keys = 0;
    QStringList told;
    QString stuck;
    CRecoveryConsole::Exit consoleExit = CRecoveryConsole::Exit::None;
    QTimer user;
    user.setInterval(30);
    QObject::connect(&user, &QTimer::timeout, [&] {
        QWidget* front = QApplication::activeModalWidget();
        if (!front || !front->isVisible()) return;
        if (step == Step::Done) {
            // The recovery is over; the questions of leaving the console
            // (save the scan information?) are the test's own to answer.
            if (auto* box = qobject_cast<CMessageBox*>(front))
                (box->m_pNoBtn->isVisible() ? box->m_pNoBtn : box->m_pOkBtn)->click();
            return;
        }
        if (++keys > 2000) {  // far more than the recovery takes: the screens stopped answering
            gaveUp = true;
            stuck = front->metaObject()->className();
            step = Step::Done;
            return;
        }
        // The keys go where the keyboard focus is. The option panel shows
        // without taking the keyboard (a window manager honours that; Qt's
        // offscreen platform activates every window it shows): until Tab
        // brings the keyboard into it, the start screen keeps it.
        QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : front->focusWidget();
        if (step < Step::QuickRecovery && qobject_cast<CTransLayerDlg*>(front)) focus = front->focusWidget();
        auto press = [&](Qt::Key key) {
            // From the event loop, not from this handler: a key that opens a
            // modal window runs that window's loop inside it, and this timer
            // must go on meanwhile.
            QPointer<QWidget> target = focus ? focus : front;
            QTimer::singleShot(0, [target, key] {
                if (target) QTest::keyClick(target, key);
            });
        };
        if (auto* box = qobject_cast<CMessageBox*>(front)) {
            told << box->Text();
            press(Qt::Key_Return);
            return;
        }
        if (auto* save = qobject_cast<CSaveRecovery*>(front)) {
            if (!typed) {
                typed = true;
                SaveGrab(save, "keyboard-destination");
                QTest::keyClicks(focus ? focus : front, destination);
            } else {
                press(Qt::Key_Return);
                step = Step::Saving;
                toldBeforeSaving = told.size();
            }
            return;
        }
        if (auto* frame = qobject_cast<CTransLayerDlg*>(front)) {
            CZOKRADlg* c = frame->ContentDialog();
            CSliderButton* bar = c->BarRecovery();
            const int drive = bar->FindPage("Drive Recovery");
            if (step == Step::OpenPage) {
                if (drive >= 0 && bar->Pages()[static_cast<size_t>(drive)].bOpen) step = Step::ChooseVolume;
                else press(focus && focus->objectName() == "header:Drive Recovery" ? Qt::Key_Space : Qt::Key_Tab);
                return;
            }
            if (step == Step::ChooseVolume) {
                const bool onList = focus && focus->objectName() == "1041";
                if (onList && IsSampleFat32(st.source.m_pCurrentDrive) && c->OptionPanel()) {
                    SaveGrab(frame, "keyboard-volume-chosen");
                    step = Step::QuickRecovery;
                    press(Qt::Key_Tab);  // into the option panel
                } else if (!onList) {
                    press(Qt::Key_Tab);
                } else {
                    // Down to the sample's volume; from the last row (a
                    // device change may have put the choice below it) back
                    // to the first, as a user would.
                    const auto* list = qobject_cast<QAbstractItemView*>(focus);
                    const bool last = list && list->model() &&
                                      list->currentIndex().row() >= list->model()->rowCount() - 1;
                    press(last ? Qt::Key_Home : Qt::Key_Down);
                }
                return;
            }
            if (step == Step::QuickRecovery) {
                CSliderOptionDlg* panel = c->OptionPanel();
                const bool onQuick = panel && focus == panel->Control(IDC_PANEL_QUICK);
                if (onQuick) SaveGrab(panel, "keyboard-panel");
                press(onQuick ? Qt::Key_Space : Qt::Key_Tab);
                if (onQuick) step = Step::Tick;
            }
            return;
        }
        auto* console = qobject_cast<CRecoveryConsole*>(front);
        if (!console || console->m_pScanProcess || !console->m_btnBack->isEnabled()) return;  // scanning
        if (step == Step::Tick) {
            QAbstractItemView* tree = console->m_trees[VIEW_CLASSIC];
            if (focus != tree) {
                press(Qt::Key_Tab);
            } else if (!tree->currentIndex().isValid()) {
                press(Qt::Key_Home);
            } else {
                press(Qt::Key_Space);
                step = Step::Recover;
            }
        } else if (step == Step::Recover) {
            const bool onRecover = focus == console->m_btnRecover;
            if (onRecover) SaveGrab(console, "keyboard-console");
            press(onRecover ? Qt::Key_Space : Qt::Key_Tab);
        } else if (step == Step::Saving && told.size() > toldBeforeSaving) {
            // Saved and told: the recovery is done; the console is left as
            // the test ends it.
            step = Step::Done;
            QTimer::singleShot(0, console, [console] { console->OnBack(); });
        }
    });
    user.start();

    CScreenNavigator& nav = CScreenNavigator::Instance();
    nav.Reset();
    int starts = 0;
    nav.m_fnRunStartScreen = [&](CZOKRAApp& app) {
        ++starts;
        CTransLayerDlg frame(app);
        QTimer::singleShot(0, [&] {
            test::HoldDeviceWatcher(frame.ContentDialog());
            if (starts > 1 || gaveUp) frame.done(IDCANCEL);
        });
        frame.DoModal();
    };
    SetRecoveryConsoleHook([&](CZOKRAApp& app) { consoleExit = RunRecoveryConsole(app.State()); });
    nav.Run(TheApp());
    nav.m_fnRunStartScreen = nullptr;
    user.stop();
    RegisterProgramScreens();
    st.source.m_pCurrentDrive = nullptr;

    ASSERT_FALSE(gaveUp) << "the keys stopped getting anywhere in " << stuck.toStdString();
    EXPECT_EQ(consoleExit, CRecoveryConsole::Exit::Back);
    std::multimap<std::string, std::string> saved;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(destination.toStdString()))
        if (e.is_regular_file()) saved.emplace(e.path().filename().string(), test::Sha256OfFile(e.path()));
    for (const auto& [name, hash] : want) {
        bool found = false;
        for (auto [it, end] = saved.equal_range(name); it != end; ++it) found = found || it->second == hash;
        EXPECT_TRUE(found) << "not saved whole: " << name;
    }
    EXPECT_FALSE(told.isEmpty()) << "the save told its end";
}

}  // namespace
}  // namespace morvane
