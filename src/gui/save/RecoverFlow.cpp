/*
 * Runs a recover request as two modal dialogs that share app.save: the destination dialog fills
 * it, and the progress dialog follows only on IDOK.
 */
#include "gui/save/RecoverFlow.h"

#include "app/AppState.h"
#include "gui/save/SaveHomeDlg.h"
#include "gui/save/SaveProcessDlg.h"
#include "gui/save/SaveRecoveryDlg.h"

namespace morvane {

int RunRecoverFlow(AppState& app, QWidget* parent) {
    // Cleared before the dialog opens, so a cancelled run does not leave the previous confirmation
    // behind.
    app.save.m_bSaveZip = 0;
    app.save.m_bSaveConfirmed = 0;
    app.save.m_nSaveOption = 0;
    app.save.m_nSaveDestKind = 0;
    app.save.m_nZipMode = 0;
    app.save.m_pFileMaskList.clear();  // each save starts without a filter
    int result = IDCANCEL;
    if (app.optical.m_pOpticalContext) {
        CSaveHome dlg(app, parent);
        result = dlg.DoModal();
    } else {
        CSaveRecovery dlg(app, parent);
        result = dlg.DoModal();
    }
    app.save.m_nSaveDialogResult = result;
    if (result == IDOK) {
        CSaveProcess process(app, parent, 1);
        process.DoModal();
    }
    return result;
}

}  // namespace morvane
