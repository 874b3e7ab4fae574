#include "remote/RemoteAgentSource.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "app/AppState.h"
#include "app/ScanWorker.h"
#include "device/DriveRecords.h"
#include "remote/RemoteAgentClient.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/EngineDispatch.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

namespace {
std::atomic<int> g_questionDelayMs{500};
}

void SetReconnectQuestionDelayMs(int ms) { g_questionDelayMs = ms < 0 ? 0 : ms; }

int RemoteReadSectors(RemoteReadTarget& target, uint8_t driveByte, uint64_t sector, void* buffer, uint32_t byteCount) {
    CRemoteAgentClient* client = target.Client();
    if (!client || !buffer || byteCount == 0) return 0;
    if (client->ReadSectors(driveByte, sector, buffer, byteCount)) return 1;
    const bool connectionLost = client->m_bConnectionLost != 0;
    const bool agentLost = client->m_bAgentLost != 0;
    if (!connectionLost && !agentLost) return 0;

    const std::string& question = LoadString(connectionLost ? IDS_ASK_REMOTE_RECONNECT : IDS_ASK_RESTART_REMOTE_AGENT);
    std::this_thread::sleep_for(std::chrono::milliseconds(g_questionDelayMs.load()));
    IQuestionSink* sink = target.Questions();
    if (!sink) sink = client->MessageSink();
    const int answer = sink ? sink->Ask(question, MSGBOX_PICTURE_QUESTION, MSGBOX_STYLE_YES_NO) : ANSWER_NO;
    client->m_bConnectionLost = 0;
    client->m_bAgentLost = 0;
    if (answer == ANSWER_YES) {
        // Same object, same drive nodes: the worker and the screens hold
        // pointers to both, so only the connection is renewed.
        if (!client->ReconnectSameDisks()) return 0;
        return client->ReadSectors(driveByte, sector, buffer, byteCount);
    }
    // "Click 'No' to exit": the scan stops instead of failing every read that follows.
    target.Log(question);
    target.Stop();
    client->CloseSocket();
    return 0;
}

bool RemoteBlockSource::Read(uint64_t sector, void* buffer, uint32_t byteCount) {
    if (!m_target || buffer == nullptr || byteCount == 0) return false;
    if (static_cast<int64_t>(sector) < 0) return false;
    return RemoteReadSectors(*m_target, m_driveByte, sector, buffer, byteCount) != 0;
}

namespace {

// Work on the application state: the client it holds now, the running
// scan's question sink, its log and abort flag.
class AppRemoteTarget final : public RemoteReadTarget {
public:
    explicit AppRemoteTarget(AppState& app) : m_app(app) {}
    CRemoteAgentClient* Client() override { return m_app.remote.m_pAgentClient; }
    IQuestionSink* Questions() override { return CurrentQuestionSink(m_app); }
    void Log(std::string_view text) override { m_app.AddLog(text); }
    void Stop() override { m_app.scan.m_bAbort = 1; }

private:
    AppState& m_app;
};

}  // namespace

std::shared_ptr<RemoteReadTarget> RemoteReadTargetOf(AppState& app) { return std::make_shared<AppRemoteTarget>(app); }

SourceOpener RemoteSourceOpener(std::shared_ptr<RemoteReadTarget> target) {
    return [target = std::move(target)](uint8_t driveByte) {
        return std::make_shared<RemoteBlockSource>(target, driveByte);
    };
}

CRemoteAgentClient& EnsureAgentClient(AppState& app) {
    if (!app.remote.m_pAgentClient) app.remote.m_pAgentClient = new CRemoteAgentClient(app);
    app.remote.m_composeSources = [](AppState& state) { return RemoteSourceOpener(RemoteReadTargetOf(state)); };
    return *app.remote.m_pAgentClient;
}

void ReleaseAgentClient(AppState& app) {
    CRemoteAgentClient* client = app.remote.m_pAgentClient;
    app.remote.m_pAgentClient = nullptr;
    if (!client) return;
    client->Disconnect();
    delete client;
}

DriveNode* ConnectRemoteSource(AppState& app, const std::string& hostPort, int volume, std::string& error,
                               IQuestionSink* messages) {
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= hostPort.size()) {
        error = "expected HOST:PORT";
        return nullptr;
    }
    const std::string host = hostPort.substr(0, colon);
    const std::string port = hostPort.substr(colon + 1);
    CRemoteAgentClient& client = EnsureAgentClient(app);
    if (messages) client.SetMessageSink(messages);
    if (!client.Connect(host, port)) {
        error = "cannot connect to the agent at " + hostPort;
        return nullptr;
    }
    app.source.m_nSourceKind = SOURCE_REMOTE;
    app.remote.m_bRemoteConnected = 1;
    app.remote.m_bRemoteRefreshNeeded = 0;
    int seen = 0;
    for (DriveNode* n = app.source.m_pDriveList; n; n = n->next) {
        if (volume == 0 && n->kind == NODE_REMOTE_DISK) return n;
        if (volume > 0 && n->kind == NODE_REMOTE_VOLUME && ++seen == volume) return n;
    }
    error = volume == 0 ? "the agent lists no disk" : "the agent lists no volume " + std::to_string(volume);
    return nullptr;
}

}  // namespace morvane
