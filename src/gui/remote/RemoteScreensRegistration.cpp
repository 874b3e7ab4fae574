#include "gui/remote/RemoteScreensRegistration.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/AppState.h"
#include "gui/save/SaveRecoveryDlg.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/LogViewer.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/GradientDialog.h"
#include "gui/ui/XColorListCtrl.h"
#include "remote/RemoteAgentClient.h"

namespace morvane {

namespace {

// The content dialog a page lives in; the current start screen otherwise
// (a page shown in its own dialog).
CZOKRADlg* ContentDialogOf(QWidget* w) {
    for (QWidget* p = w; p; p = p->parentWidget())
        if (auto* dlg = qobject_cast<CZOKRADlg*>(p)) return dlg;
    return CZOKRADlg::Current();
}

void OpenPanel(CZOKRADlg* main, int feature, int selection, int tab) {
    if (!main) return;
    main->OpenOptionPanel();
    if (CSliderOptionDlg* panel = main->OptionPanel())
        panel->ShowOptions(static_cast<uint8_t>(feature), static_cast<uint8_t>(selection), static_cast<uint8_t>(tab));
}

// Status Log, Help and the closing of the panel, shared by the page and the
// connection screen.
void WireCommonCallbacks(CRemoteRecovery& page, CZOKRAApp& app) {
    QPointer<CRemoteRecovery> self(&page);
    page.m_closeOptionPanel = [self] {
        if (!self) return;
        if (CZOKRADlg* main = ContentDialogOf(self)) main->CloseOptionPanel();
    };
    page.m_showStatusLog = [self, &app] {
        CLogViewer viewer(app, self ? self->window() : nullptr);
        viewer.DoModal();
    };
    page.m_showHelp = [&app] { OpenHelpContext(app.State(), HELP_REMOTE_RECOVERY); };
}

// The connection screen behind the built-in page's Connect button: the
// remote recovery page in a dialog of its own. Choosing a row ends it with
// IDOK and opens the option panel of the start screen for that source;
// closing it gives IDOK when a connection stands.
int RunRemoteConnectDialog(CZOKRAApp& app, QWidget* parent) {
    CGradientDialog dlg(parent);
    dlg.setObjectName(QStringLiteral("RemoteConnect"));
    dlg.setWindowTitle(QStringLiteral("Remote Recovery"));
    auto* layout = new QVBoxLayout(&dlg);
    auto* page = new CRemoteRecovery(app.State(), &dlg);
    page->setMinimumSize(page->size());
    layout->addWidget(page);
    auto* close = new QPushButton(QStringLiteral("Close"), &dlg);
    close->setObjectName(QStringLiteral("2"));
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(close);
    layout->addLayout(row);
    WireCommonCallbacks(*page, app);
    QObject::connect(close, &QPushButton::clicked, &dlg,
                     [&dlg, &app] { dlg.done(app.State().remote.m_bRemoteConnected ? IDOK : IDCANCEL); });
    int chosen[3] = {-1, -1, -1};
    page->m_openOptionPanel = [&dlg, &chosen](int feature, int selection, int tab) {
        chosen[0] = feature;
        chosen[1] = selection;
        chosen[2] = tab;
        dlg.done(IDOK);
    };
    const int result = dlg.DoModal();
    // The panel opens over the start screen once this dialog is gone.
    if (chosen[0] >= 0) OpenPanel(CZOKRADlg::Current(), chosen[0], chosen[1], chosen[2]);
    return result == IDOK ? IDOK : IDCANCEL;
}

int BrowseRemoteFolder(AppState& app, QWidget* parent) {
    CBrowseRemote browser(app, parent);
    return browser.DoModal() == QDialog::Accepted ? IDOK : IDCANCEL;
}

// Re-Connect of the destination dialog: the same host and port again, with
// the agent client's failures shown in the program's message box (the page
// that set the client's sink is gone by the time the save dialog runs).
int ReconnectRemote(AppState& app, QWidget*) {
    CRemoteAgentClient* client = app.remote.m_pAgentClient;
    if (!client) return 0;
    CMessageBoxQuestionSink sink;
    IQuestionSink* previous = client->MessageSink();
    client->SetMessageSink(&sink);
    const int connected = client->Reconnect();
    client->SetMessageSink(previous);
    // The drive nodes were rebuilt (or the connection is gone): the page
    // shows the lists again only after a fresh look at them.
    if (connected == 1) {
        app.remote.m_bRemoteConnected = 1;
        app.remote.m_bRemoteRefreshNeeded = 0;
    } else {
        app.remote.m_bRemoteRefreshNeeded = 1;
    }
    return connected == 1 ? 1 : 0;
}

}  // namespace

CRemoteRecoveryPage::CRemoteRecoveryPage(CZOKRAApp& app, QWidget* parent)
    : CRemoteRecovery(app.State(), parent), m_zokra(app) {
    WireCommonCallbacks(*this, app);
    m_openOptionPanel = [this](int feature, int selection, int tab) {
        OpenPanel(ContentDialogOf(this), feature, selection, tab);
    };
}

void CRemoteRecoveryPage::RefreshDriveLists() {
    const AppState& s = m_zokra.State();
    if (s.remote.m_bRemoteConnected && !s.remote.m_bRemoteRefreshNeeded) {
        RefreshLists();
    } else {
        m_listVolumes->DeleteAllItems();
        m_listDisks->DeleteAllItems();
    }
}

void RegisterRemoteScreens() {
    SetStartPageFactory(StartPage::Remote, [](CZOKRAApp& app, QWidget* parent) -> QWidget* {
        return new CRemoteRecoveryPage(app, parent);
    });
    SetTaskScreenHook(TaskScreen::RemoteConnect, [](CZOKRAApp& app, QWidget* parent, const TaskArgs&) {
        return RunRemoteConnectDialog(app, parent);
    });
    SaveRemoteHooks& hooks = GetSaveRemoteHooks();
    hooks.browseRemote = &BrowseRemoteFolder;
    hooks.reconnect = &ReconnectRemote;
    hooks.agentLost = [](AppState& app) {
        CRemoteAgentClient* client = app.remote.m_pAgentClient;
        return !client || !client->Connected();
    };
}

}  // namespace morvane
