#include "app/RemoteHost.h"

#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/ScanWorker.h"
#include "device/DriveRecords.h"
#include "device/SourceKinds.h"

namespace morvane {

namespace {

// Whom a read of the agent asks: the running save's own sink while a save
// runs, else the running scan's.
IQuestionSink* RemoteQuestionsOf(const AppState& app) {
    {
        std::lock_guard lock(app.remote.m_saveHoldMutex);
        if (app.remote.m_pSaveQuestions) return app.remote.m_pSaveQuestions;
    }
    return CurrentQuestionSink(app);
}

// Stops the work that reads the agent: a save is told the agent is lost (it
// names every file it cannot read); a scan is stopped.
void StopRemoteWork(AppState& app) {
    std::function<void()> lost;
    {
        std::lock_guard lock(app.remote.m_saveHoldMutex);
        lost = app.remote.m_saveSourceLost;
    }
    if (lost) lost();
    else app.scan.m_bAbort = 1;
}

// Work on the application state: the client it holds now, the running
// work's question sink, its log and how it stops.
class AppRemoteTarget final : public RemoteReadTarget {
public:
    explicit AppRemoteTarget(AppState& app) : m_app(app) {}
    CRemoteAgentClient* Client() override { return m_app.remote.m_pAgentClient; }
    IQuestionSink* Questions() override { return RemoteQuestionsOf(m_app); }
    void Log(std::string_view text) override { m_app.AddLog(text); }
    void Stop() override { StopRemoteWork(m_app); }

private:
    AppState& m_app;
};

}  // namespace

RemoteClientHooks RemoteClientHooksOf(AppState& app) {
    RemoteClientHooks h;
    h.aborted = [&app] { return app.scan.m_bAbort.load() != 0; };
    h.driveGone = [&app] {
        app.remote.m_bRemoteRefreshNeeded = 1;
        StopRemoteWork(app);
    };
    h.log = [&app](std::string_view text) { app.AddLog(text); };
    h.questions = [&app] { return RemoteQuestionsOf(app); };
    h.driveList = [&app] { return app.source.m_pDriveList; };
    h.removeNodes = [&app](const std::function<bool(const DriveNode&)>& pick) { RemoveDriveNodes(app, pick); };
    h.append = [&app](DriveNode* node) {
        AppendDriveNode(app.source.m_pDriveList, node);
        app.source.m_pDriveCursor = node;
    };
    return h;
}

std::shared_ptr<RemoteReadTarget> RemoteReadTargetOf(AppState& app) { return std::make_shared<AppRemoteTarget>(app); }

void HoldRemoteReads(AppState& app, IQuestionSink* questions, std::function<void()> lost) {
    std::lock_guard lock(app.remote.m_saveHoldMutex);
    app.remote.m_pSaveQuestions = questions;
    app.remote.m_saveSourceLost = std::move(lost);
}

CRemoteAgentClient& EnsureAgentClient(AppState& app) {
    if (!app.remote.m_pAgentClient) app.remote.m_pAgentClient = new CRemoteAgentClient(RemoteClientHooksOf(app));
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
