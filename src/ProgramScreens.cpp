// The program is composed here: the engines and the optical scan runner are
// registered with the scan worker, every screen library registers its screens
// with the start screen's task routing, and the console's commands reach the
// saving and log dialogs.
#include "ProgramScreens.h"

#include "app/RemoteHost.h"
#include "engines/RegisterEngines.h"
#include "gui/console/ConsoleHooks.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/disktools/DiskToolScreens.h"
#include "gui/email/EmailScreens.h"
#include "gui/lostvol/LostVolumeScreens.h"
#include "gui/optical/OpticalScreens.h"
#include "gui/preview/PreviewViewers.h"
#include "gui/raid/RaidScreens.h"
#include "gui/remote/RemoteScreensRegistration.h"
#include "gui/save/RecoverFlow.h"
#include "gui/signatures/SignatureScreens.h"
#include "gui/start/AppMain.h"
#include "gui/start/AskforSaveLog.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/LogViewer.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/update/UpdateCheck.h"
#include "gui/update/UpdateWizard.h"
#include "optical/OpticalScan.h"

namespace morvane {

void RegisterProgramScreens() {
    RegisterBuiltInEngines();
    RegisterOpticalScan();
    RegisterConsoleScreens();
    RegisterPreviewViewers();
    RegisterSignatureScreens();
    RegisterRemoteScreens();
    RegisterDiskToolScreens();
    RegisterLostVolumeScreens();
    RegisterOpticalScreens();
    RegisterRaidScreens();
    RegisterEmailScreens();

    SetStartupUpdateCheck(&RunStartupUpdateCheck);
    SetProgramExitHook([](CZOKRAApp& app) { ReleaseAgentClient(app.State()); });
    SetTaskScreenHook(TaskScreen::UpdateWizard,
                      [](CZOKRAApp& app, QWidget* parent, const TaskArgs&) { return RunUpdateWizard(app, parent); });
    // The wizard's Help opens its page as every other Help does.
    CUpdatePropertySheet::SetHelpHandler([](AppState& app, int contextId) { OpenHelpContext(app, contextId); });

    ConsoleHooks& hooks = GetConsoleHooks();
    hooks.recover = [](CRecoveryConsole& console) { RunRecoverFlow(console.App(), &console); };
    if (!hooks.showLog) {
        hooks.showLog = [](QWidget* parent) {
            if (CZOKRAApp* app = CZOKRAApp::Instance()) {
                CLogViewer viewer(*app, parent);
                viewer.DoModal();
            }
        };
    }
    if (!hooks.askSaveLog) {
        hooks.askSaveLog = [](QWidget* parent) {
            if (CZOKRAApp* app = CZOKRAApp::Instance()) AskSaveLog(*app, parent);
        };
    }
}

}  // namespace morvane
