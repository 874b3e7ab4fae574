// Every screen library registers its screens with the start screen's task
// routing here, and the console's commands reach the saving and log dialogs.
#include "ProgramScreens.h"

#include "app/AppMain.h"
#include "app/AskforSaveLog.h"
#include "app/LogViewer.h"
#include "app/TaskRouting.h"
#include "app/UpdateCheck.h"
#include "app/ZOKRAApp.h"
#include "device/RemoteAgentSource.h"
#include "device/RemoteScreensRegistration.h"
#include "engines/RegisterEngines.h"
#include "save/RecoverFlow.h"
#include "scan/ConsoleHooks.h"
#include "scan/RecoveryConsole.h"
#include "signatures/SignatureScreens.h"

namespace morvane {

void RegisterProgramScreens() {
    RegisterBuiltInEngines();
    RegisterConsoleScreens();
    InstallSavePreviewReader();
    RegisterSignatureScreens();
    RegisterRemoteScreens();

    SetStartupUpdateCheck(&RunStartupUpdateCheck);
    SetProgramExitHook([](CZOKRAApp& app) { ReleaseAgentClient(app.State()); });
    SetTaskScreenHook(TaskScreen::UpdateWizard, [](CZOKRAApp& app, QWidget* parent, const TaskArgs&) {
        return RunUpdateWizard(app, parent);
    });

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
