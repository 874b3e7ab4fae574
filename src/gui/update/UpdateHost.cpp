/*
 * Connects the updater to AppState through callbacks and pointers, so settings, product key and
 * folder are looked up at each call rather than fixed when the updater is made.
 */
#include "gui/update/UpdateHost.h"

#include "app/AppLifecycle.h"
#include "app/AppState.h"

namespace morvane {

UpdaterSetup UpdaterSetupOf(AppState& app) {
    UpdaterSetup s;
    s.settings = [&app] { return static_cast<const Settings*>(app.config.m_pSettings.get()); };
    s.productKey = [&app] { return app.config.m_strProductKey; };
    s.downloadFolder = [&app] { return UpdateDownloadFolder(app); };
    s.log = [&app](std::string_view text) { app.AddLog(text); };
    s.cancelled = &app.update.m_bUpdateCancelled;
    s.installerPath = &app.update.m_strInstallerPath;
    return s;
}

CAutoUpdater& EnsureUpdater(AppState& app) {
    if (!app.update.m_pUpdater) app.update.m_pUpdater = std::make_shared<CAutoUpdater>(UpdaterSetupOf(app));
    return *app.update.m_pUpdater;
}

UpdateDownloadRequest UpdateDownloadRequestOf(AppState& app) {
    UpdateDownloadRequest r;
    // Must come before the next lines: it fills m_pUpdater, which on first use would still be
    // empty when copied into the request.
    EnsureUpdater(app);
    r.updater = app.update.m_pUpdater;
    r.cancelled = &app.update.m_bUpdateCancelled;
    r.running = &app.update.m_bDownloadRunning;
    return r;
}

}  // namespace morvane
