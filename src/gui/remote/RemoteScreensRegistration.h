#pragma once
// Plugs the remote agent's screens into the start screen and the save
// dialogs: the "Remote Recovery" page of the tools roll-up, the connection
// screen behind the built-in page's Connect button, and the agent folder
// browser and Re-Connect of the destination dialog. Called once at start.
#include "gui/remote/RemoteAgentScreens.h"

namespace morvane {

class CZOKRAApp;

void RegisterRemoteScreens();

// The page as the start screen holds it: the remote recovery page wired to
// the content dialog (option panel, log viewer, help), with the refresh
// slot that the device-change refresh calls.
class CRemoteRecoveryPage : public CRemoteRecovery {
    Q_OBJECT
public:
    CRemoteRecoveryPage(CZOKRAApp& app, QWidget* parent);

public slots:
    // The drive list was rebuilt: show the remote nodes again while the
    // connection stands, otherwise empty lists.
    void RefreshDriveLists();

private:
    CZOKRAApp& m_zokra;
};

// Help topic of the remote recovery page.
inline constexpr int HELP_REMOTE_RECOVERY = 115;

}  // namespace morvane
