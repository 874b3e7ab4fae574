#pragma once
// The update client on the application state: its setup (the settings
// store, the product section, the update download folder, the log, the
// cancel flag and the installer path of app.update), the application's
// updater and the download worker's request.
#include "update/AutoUpdater.h"
#include "update/UpdateThread.h"

namespace morvane {

struct AppState;

// The setup over app (app must outlive the updater).
UpdaterSetup UpdaterSetupOf(AppState& app);

// The application's updater (m_pUpdater), created on first use.
CAutoUpdater& EnsureUpdater(AppState& app);

// The download on app's updater (made here, never on the worker) with
// app.update's cancel and running flags.
UpdateDownloadRequest UpdateDownloadRequestOf(AppState& app);

}  // namespace morvane
