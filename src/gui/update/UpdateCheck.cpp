/*
 * Runs the update check on the caller's thread and turns its result code into a question, a
 * message or silence. On Yes the wizard opens modally on the same AppState, so it uses the updater
 * that EnsureUpdater has already made. Its second page asks the server again; the result found
 * here is not handed over.
 */
#include "gui/update/UpdateCheck.h"

#include "app/AppState.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/MessageBox.h"
#include "gui/update/UpdateHost.h"
#include "gui/update/UpdateText.h"
#include "gui/update/UpdateWizard.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "update/AutoUpdater.h"

namespace morvane {

namespace {
int Box(QWidget* parent, const QString& text, unsigned bitmap, unsigned style) {
    CMessageBox box(text, bitmap, style, parent);
    return box.DoModal();
}
using detail::Str;
}  // namespace

int RunUpdateWizard(AppState& app, QWidget* parent) {
    CUpdatePropertySheet sheet(app, parent);
    return sheet.DoModal();
}

int RunUpdateWizard(CZOKRAApp& app, QWidget* parent) { return RunUpdateWizard(app.State(), parent); }

int CheckUpdateAtStartup(AppState& app, QWidget* parent) {
    const int r = EnsureUpdater(app).CheckForUpdate();
    switch (r) {
    case UPDATE_NEWER:
    case UPDATE_NEWER_MAJOR:
    case UPDATE_FIRST_LINE:
        if (Box(parent, Str(IDS_ASK_UPDATE), IDB_MSG_QUESTION, MSGBOX_YESNO) == IDYES) {
            RunUpdateWizard(app, parent);
            // A download is only ever saved, never run, so start-up
            // simply goes on.
        }
        break;
    case UPDATE_NO_INTERNET:
    case UPDATE_FETCH_FAILED: Box(parent, Str(IDS_SERVER_UNREACHABLE), IDB_MSG_INFO, MSGBOX_OK); break;
    case UPDATE_NO_VERSION:
        // Not "Application has all latest updates.": nothing was looked for.
        Box(parent, QString::fromUtf8(kTextNoInstalledVersion), IDB_MSG_INFO, MSGBOX_OK);
        break;
    default: break;  // 0, 9: nothing to say
    }
    // The code is that of the first check, whatever the user answered or the wizard did after it.
    return r;
}

// There is no parent window to give at this point, so the boxes and the wizard get null.
void RunStartupUpdateCheck(CZOKRAApp& app) { CheckUpdateAtStartup(app.State(), nullptr); }

}  // namespace morvane
