/*
 * Carries the process from main to its exit code. RunProgram creates the application object, lets
 * StartUpScreens prepare everything the screens need, hands control to the screen navigator and
 * calls the exit hook last. The two callbacks live in file-level variables, so they have to be
 * registered before the step that reads them. Within start-up the order counts: fonts come before
 * the first window, and the core state comes before the drive load and update check that use it.
 */
#include "gui/start/AppMain.h"

#include <QApplication>

#include <system_error>

#include "app/AppLifecycle.h"
#include "gui/start/DriveLoad.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/Screens.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/UiFonts.h"
#include "platform/Settings.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

#ifndef MORVANE_BUILD_SHARE_DIR
#define MORVANE_BUILD_SHARE_DIR ""
#endif
#ifndef MORVANE_INSTALL_SHARE_DIR
#define MORVANE_INSTALL_SHARE_DIR ""
#endif

namespace morvane {
namespace fs = std::filesystem;

namespace {
std::function<void(CZOKRAApp&)> g_updateCheck;
std::function<void(CZOKRAApp&)> g_exitHook;

// An empty folder is turned away first, because joining it with the file name would give a
// relative path and test the working directory. The error_code form turns a failed lookup into
// false instead of an exception.
bool HasEula(const fs::path& folder) {
    std::error_code ec;
    return !folder.empty() && fs::is_regular_file(folder / "eula.dat", ec);
}

// The shared fonts and brushes every screen paints with.
void CreateFontsAndBrushes(CZOKRAApp& app) {
    // Controls that set no font of their own get the dialog templates' font,
    // whatever font the desktop gives applications.
    QApplication::setFont(DialogFont());
    app.m_fontBold16 = ArialFont(16, true);
    app.m_fontBold14 = ArialFont(14, true);
    app.m_fontBold20 = ArialFont(20, true);
    app.m_fontBold22 = ArialFont(22, true);
    app.m_fontBold32 = ArialFont(32, true);
    app.m_fontNormal16 = ArialFont(16);
    app.m_fontLink14 = ArialFont(14, false, false, true);
    app.m_fontItalic16 = ArialFont(16, false, true);
    app.m_brushDialog = QBrush(QColor(244, 255, 241));
    app.m_brushHeader = QBrush(QColor(255, 247, 204));
    app.m_brushPanel = QBrush(QColor(244, 255, 223));
    app.m_brushLight = QBrush(QColor(245, 244, 239));
    app.m_brushDark = QBrush(QColor(31, 54, 0));
    app.m_brushWhite = QBrush(QColor(255, 255, 255));
}
}  // namespace

fs::path FindShippedResourceFolder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // Two levels up from the executable: /opt/x/bin/prog gives /opt/x/share/vornhal. This is
        // tried first, so a relocated install finds its own files.
        const fs::path installed = exe.parent_path().parent_path() / "share" / "vornhal";
        if (HasEula(installed)) return installed;
    }
    if (HasEula(MORVANE_INSTALL_SHARE_DIR)) return MORVANE_INSTALL_SHARE_DIR;
    if (HasEula(MORVANE_BUILD_SHARE_DIR)) return MORVANE_BUILD_SHARE_DIR;
    return {};
}

void SetStartupUpdateCheck(std::function<void(CZOKRAApp&)> check) { g_updateCheck = std::move(check); }

void SetProgramExitHook(std::function<void(CZOKRAApp&)> hook) { g_exitHook = std::move(hook); }

bool RecordInstalledVersion(Settings& settings) {
    if (settings.GetProductString("Version") == kProgramVersion) return true;
    return settings.WriteProductString("Version", kProgramVersion);
}

void StartUpScreens(CZOKRAApp& app, std::shared_ptr<Settings> settings) {
    CreateFontsAndBrushes(app);
    const fs::path shipped = FindShippedResourceFolder();
    // A folder set before start-up is kept; the one found here only fills the gap.
    if (ShippedResourceFolder().empty()) SetShippedResourceFolder(shipped);
    // The settings pointer is moved away here, so the code below reads the settings back from the
    // application state.
    StartUp(app.State(), std::move(settings), ShippedResourceFolder());
    // A failed write is only logged, and start-up goes on.
    if (Settings* s = app.State().config.m_pSettings.get(); s && !RecordInstalledVersion(*s))
        app.State().AddLog("The installed version could not be recorded: " + s->LastError());
    RunDriveLoad(app);
    if (app.State().update.m_bCheckUpdate && g_updateCheck) g_updateCheck(app);
    PrepareRunLog(app.State());
}

int RunProgram(int& argc, char** argv) {
    CZOKRAApp app(argc, argv);
    QApplication::setApplicationName(QString::fromStdString(LoadString(IDS_PRODUCT_NAME)));
    QApplication::setQuitOnLastWindowClosed(false);  // screens follow each other
    StartUpScreens(app);
    const int code = CScreenNavigator::Instance().Run(app);
    if (g_exitHook) g_exitHook(app);
    return code;  // the application object frees the drive list and flushes the log
}

}  // namespace morvane
