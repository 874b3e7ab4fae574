/*
 * Reads sectors of an agent's disk and handles a lost link in the middle of the work.
 * RemoteBlockSource::Read screens the request and hands it to RemoteReadSectors, which looks at
 * the client's two loss flags only after a failed read. If either is set, the calling thread
 * waits, asks, and then reads again or stops the work. Sources made by one opener share a single
 * target.
 */
#include "remote/RemoteAgentSource.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "remote/RemoteAgentClient.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

namespace {
// Atomic, since the delay may be set on one thread while a read loads it on another.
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

    // With both flags set, the question is the one about the connection.
    const std::string& question = LoadString(connectionLost ? IDS_ASK_REMOTE_RECONNECT : IDS_ASK_RESTART_REMOTE_AGENT);
    std::this_thread::sleep_for(std::chrono::milliseconds(g_questionDelayMs.load()));
    IQuestionSink* sink = target.Questions();
    if (!sink) sink = client->MessageSink();
    const int answer = sink ? sink->Ask(question, MSGBOX_PICTURE_QUESTION, MSGBOX_STYLE_YES_NO) : ANSWER_NO;
    // Cleared before the second read, so a flag raised during the reconnect or that read is not
    // wiped.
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
    // 2^63 and above turn negative here.
    if (static_cast<int64_t>(sector) < 0) return false;
    return RemoteReadSectors(*m_target, m_driveByte, sector, buffer, byteCount) != 0;
}

SourceOpener RemoteSourceOpener(std::shared_ptr<RemoteReadTarget> target) {
    return [target = std::move(target)](uint8_t driveByte) {
        return std::make_shared<RemoteBlockSource>(target, driveByte);
    };
}

}  // namespace morvane
