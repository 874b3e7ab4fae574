#pragma once
// Where the user meets the update client: the start-up check (run after the
// splash when the profile value Update/CheckUpdate is set) and the wizard
// that the settings dialog's "Update Now" runs.
class QWidget;

namespace morvane {

struct AppState;
class CZOKRAApp;

// CZOKRAApp::CheckUpdateAtStartup: asks the server; when an update exists
// asks "Update is available..." and on Yes runs the wizard. A downloaded
// installer is never started: the wizard has said where it was saved, and
// start-up goes on. No connection or a failed request: string 337; an
// unknown installed version: a message saying so. Returns the check's result.
int CheckUpdateAtStartup(AppState& app, QWidget* parent = nullptr);

// The same for the application object (the start-up hook's form).
void RunStartupUpdateCheck(CZOKRAApp& app);

// Runs the update wizard modally; returns its dialog result (12325 after
// Finish, 2 after Cancel).
int RunUpdateWizard(AppState& app, QWidget* parent = nullptr);
int RunUpdateWizard(CZOKRAApp& app, QWidget* parent);

}  // namespace morvane
