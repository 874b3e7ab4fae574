// The console's place among the program's screens: the navigator runs it for
// Quick, Deleted, Advance and Raw recovery, and the start screen shows the
// Drive and Photo Recovery pages of this folder.
#include "gui/console/ConsoleHooks.h"

#include "gui/console/PhotoRecoveryPage.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/console/VolumeRecoveryPage.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"

namespace morvane {

void RegisterConsoleScreens() {
    ConsoleHooks& hooks = GetConsoleHooks();
    hooks.showOptions = [](int feature, int selection, int tab) {
        CZOKRADlg* dlg = CZOKRADlg::Current();
        if (!dlg) return;
        dlg->OpenOptionPanel();
        if (CSliderOptionDlg* panel = dlg->OptionPanel())
            panel->ShowOptions(static_cast<uint8_t>(feature), static_cast<uint8_t>(selection),
                               static_cast<uint8_t>(tab));
    };
    SetRecoveryConsoleHook([](CZOKRAApp& app) { RunRecoveryConsole(app.State()); });
    SetStartPageFactory(StartPage::Drive, [](CZOKRAApp& app, QWidget* parent) -> QWidget* {
        return new CDataRecovery(app.State(), parent);
    });
    SetStartPageFactory(StartPage::Photo, [](CZOKRAApp& app, QWidget* parent) -> QWidget* {
        return new CPhotoRecovery(app.State(), parent);
    });
}

}  // namespace morvane
