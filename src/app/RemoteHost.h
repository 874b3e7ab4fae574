#pragma once
// The remote agent client on the application state: the client's hooks (the
// scan's abort flag, the log, the running scan's question sink, the drive
// list), the read target of work on the state, and the set-up with which a
// driver or a screen makes an agent the current source.
#include <functional>
#include <memory>
#include <string>

#include "remote/RemoteAgentClient.h"
#include "remote/RemoteAgentSource.h"

namespace morvane {

struct AppState;
struct DriveNode;
class IQuestionSink;

// The client's hooks on app (app must outlive the client): the scan's abort
// flag, app's log, the running scan's question sink, and app's drive list;
// a drive the agent reports gone asks for a refresh of the remote lists
// (m_bRemoteRefreshNeeded) and stops the scan.
RemoteClientHooks RemoteClientHooksOf(AppState& app);

// The target of work on app: its client, the running scan's question sink,
// its log and its abort flag (app must outlive the reads).
std::shared_ptr<RemoteReadTarget> RemoteReadTargetOf(AppState& app);

// While a save runs (SaveJob::holdSources): reads of the agent's disks and
// the client's messages ask `questions` (the save's own sink, not the scan's
// or the Remote page's), and an agent lost for good calls `lost` instead of
// raising the scan's stop flag. HoldRemoteReads(app, nullptr, {}) ends it.
void HoldRemoteReads(AppState& app, IQuestionSink* questions, std::function<void()> lost);

// The application's client, created (unconnected) when there is none; app's
// remote sources are then read through it (RemoteReadTargetOf).
CRemoteAgentClient& EnsureAgentClient(AppState& app);
// Ends the session ("1*"), frees the client and clears m_pAgentClient.
void ReleaseAgentClient(AppState& app);

// For drivers (scan-image --remote HOST:PORT): connects m_pAgentClient to
// hostPort, sets m_nSourceKind to SOURCE_REMOTE and
// returns the remote volume number `volume` (1-based, in list order) or, for
// volume 0, the first remote disk. Null with a reason in error.
DriveNode* ConnectRemoteSource(AppState& app, const std::string& hostPort, int volume, std::string& error,
                               IQuestionSink* messages = nullptr);

}  // namespace morvane
