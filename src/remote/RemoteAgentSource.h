#pragma once
// The remote agent as a source of sectors: the block source of an agent's
// disk (with the reconnect question).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "device/BlockSource.h"

namespace morvane {

class CRemoteAgentClient;
class IQuestionSink;

// What a read from the agent needs beside its drive byte: the client it goes
// through, who is asked whether to reconnect after a lost connection, and
// where a declined reconnect is logged and stops the work.
class RemoteReadTarget {
public:
    virtual ~RemoteReadTarget() = default;
    // The connected client; null when there is none (reads fail).
    virtual CRemoteAgentClient* Client() = 0;
    // Who is asked; null leaves the question to the client's own sink.
    virtual IQuestionSink* Questions() = 0;
    virtual void Log(std::string_view text) = 0;
    // Stops the work that reads (the scan's abort flag).
    virtual void Stop() = 0;
};

// Reads through target's client and, when the client reports a lost agent
// or connection, asks (string 560 or 566, Yes/No) through target's
// questions, or the client's own sink. Yes reconnects to the same host and
// port and reads once more; No (or no one to ask) logs the question, stops
// the work and closes the dead connection. Non-zero on success.
int RemoteReadSectors(RemoteReadTarget& target, uint8_t driveByte, uint64_t sector, void* buffer, uint32_t byteCount);

// A disk of the agent machine, named by its drive byte, as a block source.
class RemoteBlockSource final : public BlockSource {
public:
    RemoteBlockSource(std::shared_ptr<RemoteReadTarget> target, uint8_t driveByte)
        : m_target(std::move(target)), m_driveByte(driveByte) {}
    // False for an empty request and a sector beyond the signed 64-bit range
    // (no request reaches the agent), else as RemoteReadSectors.
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override;

private:
    std::shared_ptr<RemoteReadTarget> m_target;
    uint8_t m_driveByte;
};

// Opens the source of a drive byte of the agent through target.
SourceOpener RemoteSourceOpener(std::shared_ptr<RemoteReadTarget> target);
// Waiting time before the reconnect question (500 ms; tests shorten it).
void SetReconnectQuestionDelayMs(int ms);

}  // namespace morvane
