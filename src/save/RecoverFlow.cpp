/*
 * Clears the choices of the previous save, asks for new ones in the dialog that fits the scan, and
 * runs the save only when that dialog ends with OK.
 */
#include "save/RecoverFlow.h"

#include "app/AppState.h"
#include "app/ZOKRAApp.h"
#include "save/SaveHomeDlg.h"
#include "save/SaveProcessDlg.h"
#include "save/SaveRecoveryDlg.h"

namespace morvane {

int RunRecoverFlow(CZOKRAApp& app, QWidget* parent) { return RunRecoverFlow(app.State(), parent); }

int RunRecoverFlow(AppState& app, QWidget* parent) {
    app.m_bSaveZip = 0;
    app.m_bSaveConfirmed = 0;
    app.m_nSaveOption = 0;
    app.m_nSaveDestKind = 0;
    app.m_nZipMode = 0;
    app.m_pFileMaskList.clear();  // each save starts without a filter
    int result = IDCANCEL;
    if (app.m_pOpticalContext) {
        CSaveHome dlg(app, parent);
        result = dlg.DoModal();
    } else {
        CSaveRecovery dlg(app, parent);
        result = dlg.DoModal();
    }
    app.m_nSaveDialogResult = result;
    if (result == IDOK) {
        CSaveProcess process(app, parent, 1);
        // Its result is dropped: IDOK returned below means the save was started, not that every
        // file was written.
        process.DoModal();
    }
    return result;
}

}  // namespace morvane
