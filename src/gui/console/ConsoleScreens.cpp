// The console's place among the program's screens: the navigator runs it for
// Quick, Deleted, Advance and Raw recovery and for a saved scan, the start
// screen shows the Drive and Photo Recovery pages of this folder, and the
// console saves its scan information through the saving progress dialog.
#include "gui/console/ConsoleHooks.h"

#include "app/AppState.h"
#include "app/ScanHost.h"
#include "gui/console/ConsoleUi.h"
#include "gui/console/PhotoRecoveryPage.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/console/VolumeRecoveryPage.h"
#include "gui/save/SaveProcessDlg.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiArt.h"
#include "res/StringIds.h"
#include "scaninfo/ScanInfo.h"

namespace morvane {

QString ScanInfoSaveMessage(ScanInfoSave outcome, const QString& path) {
    switch (outcome) {
    case ScanInfoSave::Saved: return {};
    case ScanInfoSave::CannotCreate: return Str(IDS_CANNOT_OPEN_FILE) + path;
    case ScanInfoSave::PathTooLong:
        return Str(IDS_CANNOT_CREATE_FILE) + path + QStringLiteral("\n\n") + Str(IDS_PATH_TOO_LONG);
    case ScanInfoSave::WriteFailed:
    case ScanInfoSave::NoScan: break;
    }
    return Str(IDS_CANNOT_CREATE_FILE) + path;
}

bool SaveScanInfoWithProgress(CRecoveryConsole& console, const QString& path) {
    AppState& app = console.App();
    const std::string target = U8(path);
    ScanInfoSave outcome = ScanInfoSave::NoScan;
    std::string reason;
    {
        CSaveProcess dlg(app, &console, 0);
        // The worker writes outcome; the dialog joins it before it ends.
        dlg.SetScanInfoWorker([&outcome, &reason, target](AppState& state, IScanProgress& progress) {
            outcome = SaveScanInfo(ScanInfoSaveRequestOf(state, target, &progress), &reason);
        });
        dlg.DoModal();
    }
    if (outcome == ScanInfoSave::Saved) return true;
    QString text = ScanInfoSaveMessage(outcome, path);
    // A write that failed says why (a full disk, a file-size limit).
    if (outcome == ScanInfoSave::WriteFailed && !reason.empty()) text += QStringLiteral("\n\n") + Q8(reason);
    ConsoleMessage(&console, text, IDB_MSG_ERROR, MSGBOX_OK);
    return false;
}

void RegisterConsoleScreens() {
    ConsoleHooks& hooks = GetConsoleHooks();
    hooks.saveScanInfo = &SaveScanInfoWithProgress;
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
