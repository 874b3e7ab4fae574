// Update Now of the Settings dialog in a program started as a user starts
// it, with no installer that wrote the product value Version: the update
// check knows the version About shows, and asks a local update server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "../update/UpdateTestEnv.h"
#include "ScreensTestEnv.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "gui/start/AboutDlg.h"
#include "gui/start/AppMain.h"
#include "gui/start/Screens.h"
#include "gui/start/SettingsDlg.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/DialogScaler.h"
#include "gui/update/UpdateCheck.h"
#include "gui/update/UpdateWizard.h"
#include "platform/Settings.h"
#include "res/StringIds.h"

namespace morvane {
namespace {

using test::SaveGrab;
using test::TheApp;

TEST(UpdateNow, KnowsTheInstalledVersionThatAboutShows) {
    CZOKRAApp& app = TheApp();
    Settings& settings = *app.State().config.m_pSettings;
    EXPECT_EQ(settings.GetProductString("Version"), kProgramVersion) << "the start recorded the running version";
    {
        CAboutDlg about(app);
        EXPECT_EQ(about.Label(1018)->text(), QStringLiteral("v") + QString::fromLatin1(kProgramVersion));
    }

    // The server offers the version that runs.
    test::TempDir dir;
    test::LocalUpdateServer server(dir.path());
    ASSERT_GT(server.Port(), 0) << "python3 runs the local update server";
    test::WriteFile(dir.path() / "www" / "upgrade" / "ZOKRA" / "ZOKRA.txt", std::string(kProgramVersion) + " x\n");
    settings.WriteProductString("ExeName", "ZOKRA");
    settings.WriteProductString("UpdateHost", "127.0.0.1");
    settings.WriteProductInt("UpdatePort", server.Port());
    SetTaskScreenHook(TaskScreen::UpdateWizard,
                      [](CZOKRAApp& a, QWidget* parent, const TaskArgs&) { return RunUpdateWizard(a, parent); });

    // Settings -> Update Now -> Next; the check page's answer is read, then the
    // wizard is cancelled.
    test::MessageRecorder boxes(IDYES);
    CSettings dialog(app);
    dialog.show();
    QString status;
    bool asked = false;
    QTimer driver;
    driver.setInterval(20);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* sheet = qobject_cast<CUpdatePropertySheet*>(QApplication::activeModalWidget());
        if (!sheet || !status.isEmpty()) return;
        if (!asked) {
            asked = true;
            sheet->Button(ID_WIZNEXT)->click();
            return;
        }
        if (sheet->m_pProcessPage->LastResult() == -1) return;
        status = sheet->m_pProcessPage->findChild<QLabel*>(ControlName(1202))->text();
        SaveGrab(sheet, "update-now-check");
        sheet->reject();
    });
    driver.start();
    dialog.findChild<QPushButton*>(ControlName(1059))->click();
    driver.stop();
    SetTaskScreenHook(TaskScreen::UpdateWizard, nullptr);
    EXPECT_EQ(status, StringText(IDS_UPDATE_DONE));
    EXPECT_NE(status, QString::fromUtf8(kTextNoInstalledVersion));
    EXPECT_NE(test::ReadFile(dir.path() / "requests.log").find("/upgrade/ZOKRA/ZOKRA.txt"), std::string::npos)
        << "the check asked the server";
}

}  // namespace
}  // namespace morvane
