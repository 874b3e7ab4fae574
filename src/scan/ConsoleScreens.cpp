// The console's place among the program's screens: the navigator runs it for
// Quick, Deleted, Advance and Raw recovery, and the start screen shows the
// Drive and Photo Recovery pages of this folder.
#include "scan/ConsoleHooks.h"

#include "app/SliderOptionDlg.h"
#include "app/StartPages.h"
#include "app/TaskRouting.h"
#include "app/ZOKRAApp.h"
#include "app/ZOKRADlg.h"
#include "scan/PhotoRecoveryPage.h"
#include "scan/RecoveryConsole.h"
#include "scan/VolumeRecoveryPage.h"

namespace morvane {

void RegisterConsoleScreens() {
    ConsoleHooks& hooks = GetConsoleHooks();
    hooks.showOptions = [](int feature, int selection, int tab) {
        CZOKRADlg* dlg = CZOKRADlg::Current();
        if (!dlg) return;
        dlg->OpenOptionPanel();
        if (CSliderOptionDlg* panel = dlg->OptionPanel())
            panel->ShowOptions(static_cast<uint8_t>(feature), static_cast<uint8_t>(selection), static_cast<uint8_t>(tab));
    };
    SetRecoveryConsoleHook([](CZOKRAApp& app) { RunRecoveryConsole(app.State()); });
    SetStartPageFactory(StartPage::Drive,
                        [](CZOKRAApp& app, QWidget* parent) -> QWidget* { return new CDataRecovery(app.State(), parent); });
    SetStartPageFactory(StartPage::Photo,
                        [](CZOKRAApp& app, QWidget* parent) -> QWidget* { return new CPhotoRecovery(app.State(), parent); });
}

}  // namespace morvane
