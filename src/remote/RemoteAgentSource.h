#pragma once
// The remote agent as a source of sectors: the read entry that
// ReadWriteSectors calls under SOURCE_REMOTE (with the reconnect question),
// and the set-up a driver or a screen uses to make an agent the current source.
#include <cstdint>
#include <string>

namespace morvane {

struct AppState;
struct DriveNode;
class CRemoteAgentClient;
class IQuestionSink;

// The remote branch of ReadWriteSectors: reads through m_pAgentClient and,
// when the client reports a lost agent or connection, asks (string 560 or
// 566, Yes/No) through the scan's question sink, or the client's own sink.
// Yes reconnects to the same host and port and reads once more; No (or no
// one to ask) stops the work (m_bAbort) and closes the dead connection.
int RemoteReadSectors(AppState& app, uint8_t driveByte, uint64_t sector, void* buffer, uint32_t byteCount);
// Plugs RemoteReadSectors for app into the device layer (idempotent; the
// hook keeps a reference to app, so the last installer must outlive reads).
void InstallRemoteReadHook(AppState& app);
// Waiting time before the reconnect question (500 ms; tests shorten it).
void SetReconnectQuestionDelayMs(int ms);

// The application's client, created (unconnected) when there is none.
CRemoteAgentClient& EnsureAgentClient(AppState& app);
// Ends the session ("1*"), frees the client and clears m_pAgentClient.
void ReleaseAgentClient(AppState& app);

// For drivers (scan-image --remote HOST:PORT): connects m_pAgentClient to
// hostPort, installs the read hook, sets m_nSourceKind to SOURCE_REMOTE and
// returns the remote volume number `volume` (1-based, in list order) or, for
// volume 0, the first remote disk. Null with a reason in error.
DriveNode* ConnectRemoteSource(AppState& app, const std::string& hostPort, int volume, std::string& error,
                               IQuestionSink* messages = nullptr);

}  // namespace morvane
