#pragma once
// Recover as the recovery console runs it: clears the save request and the
// save filter, runs the destination dialog (CSaveHome for optical results,
// CSaveRecovery otherwise) and, when it was accepted, the saving progress
// dialog that saves the files. Returns the destination dialog's result
// (IDOK 1 or IDCANCEL 2), also stored in m_nSaveDialogResult.
class QWidget;

namespace morvane {

struct AppState;

int RunRecoverFlow(AppState& app, QWidget* parent);

}  // namespace morvane
