#pragma once
// The program's end of the connection to the remote recovery agent: connect,
// fetch the agent's disks and partitions (as remote drive nodes), read
// sectors for ReadWriteSectors, and the file operations with which the savers
// write found files onto the agent machine.
//
// Every wait on the socket is bounded (poll in short slices); sector reads
// also stop when the work that reads stops (RemoteClientHooks::aborted). Each operation holds the client's lock, so
// a screen and a worker never interleave their bytes on the socket.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "remote/AgentProtocol.h"

namespace morvane {

struct DriveNode;
class IQuestionSink;

// What the client needs of the program it serves: the stop flag of the work
// that reads, the log, who is asked, and the drive list that the agent's
// disks and volumes join. An empty hook does nothing (nothing stops, nothing
// is logged, the message sink is asked, no node is made).
struct RemoteClientHooks {
    std::function<bool()> aborted;  // the work that reads is to stop
    // The agent reports the drive not available ("15*"): its lists need a
    // refresh and the work that reads stops.
    std::function<void()> driveGone;
    std::function<void(std::string_view text)> log;
    std::function<IQuestionSink*()> questions;  // the running work's sink; null: the message sink
    std::function<DriveNode*()> driveList;      // the head of the drive list
    // Removes (and frees) the nodes of the drive list that pick selects.
    std::function<void(const std::function<bool(const DriveNode&)>& pick)> removeNodes;
    std::function<void(DriveNode* node)> append;  // at the tail, which becomes the list's cursor
};

// One disk as the agent sent it, with its partitions. A record whose
// checksum failed is kept (valid false) so that later disks keep their index
// on the agent, but it becomes no drive node.
struct RemoteDisk {
    RemoteDiskRecord record;
    bool valid = false;
    std::vector<RemotePartitionRecord> partitions;  // only records whose checksum matched
};

// The six remembered answers of the file-exists question (the saver keeps
// them for a whole save; they are passed in and out of ResolveFileName).
struct RemoteExistAnswers {
    uint8_t m_bExistRename = 0;
    uint8_t m_bExistRenameAll = 0;
    uint8_t m_bExistOverwrite = 0;
    uint8_t m_bExistOverwriteAll = 0;
    uint8_t m_bExistSkip = 0;
    uint8_t m_bExistSkipAll = 0;
};
// The saver's file-exists dialog: gets the name (it may put another name into
// outName for a single Rename), the existing size, and sets the answers.
using RemoteFileExistPrompt =
    std::function<void(std::string& outName, uint64_t existingSize, RemoteExistAnswers& answers)>;

class CRemoteAgentClient {
public:
    explicit CRemoteAgentClient(RemoteClientHooks hooks = {});
    ~CRemoteAgentClient();
    CRemoteAgentClient(const CRemoteAgentClient&) = delete;
    CRemoteAgentClient& operator=(const CRemoteAgentClient&) = delete;

    // Where messages go when no scan sink is current (the screens set it).
    void SetMessageSink(IQuestionSink* sink) { m_pMessages = sink; }
    IQuestionSink* MessageSink() const { return m_pMessages; }
    // Upper bound of any single wait that the protocol leaves open (list
    // messages, sector blocks, folder and file answers). Default 30 s.
    void SetIoTimeoutMs(int ms) { m_nIoTimeoutMs = ms; }

    // 1 when the TCP connection was made (whatever the list exchange
    // brought), 0 after reporting the failure. Rebuilds the remote drive nodes.
    int Connect(const std::string& host, const std::string& port);
    // The same connection again for the reconnect question: "1*" on the old
    // socket, close, connect and fetch the lists, but keep the drive nodes
    // (a worker is reading through them). 1 when connected and the agent
    // still lists the same disks; when it lists others the new connection
    // is closed again.
    int ReconnectSameDisks();
    // The save dialog's Re-Connect: "16*", close, connect again (nodes rebuilt).
    int Reconnect();
    // Tells the agent the session ends ("1*"), frees the lists and closes.
    void Disconnect();
    void FreeDiskList();
    void CloseSocket();

    void AddRemoteDriveNodes();

    // 1 when every piece arrived intact, 0 otherwise; the buffer is zero-filled first.
    int ReadSectors(uint8_t driveByte, uint64_t startSector, void* buffer, uint32_t byteCount);
    // The agent disk index of a drive byte: driveByte - m_nRemoteDiskBase - 1, modulo 256.
    uint32_t DiskIndexOf(uint8_t driveByte) const;

    // File operations (names in UTF-8, at most 255 bytes, no '*').
    int MakeDirectory(const std::string& name, std::string& answer);
    int ChangeToParentDirectory();
    int CreateFile(const std::string& name);
    // 1 when the name existed (outName then holds the name to write under,
    // or the caller skips per the answers), 0 when it is free (outName = name).
    int ResolveFileName(const std::string& name, std::string& outName, RemoteExistAnswers& answers,
                        const RemoteFileExistPrompt& prompt);
    // Asks "10*" alone: true when the agent reports the name as existing.
    bool FileExists(const std::string& name, uint64_t* size = nullptr);
    int WriteResidentData(int64_t recordSector, int64_t secondSector, int64_t dataOffset, int64_t volumeStart);
    int WriteSectorsToFile(int64_t sector, int64_t length, uint16_t count, bool flag1, bool flag2);
    int CloseFile();
    int SetFileTimes(const std::string& name, uint32_t createLow, uint32_t createHigh, uint32_t modifyLow,
                     uint32_t modifyHigh, int timeKind);

    // The folder browser's requests: list the subfolders of path (ending in
    // "\"); false when nothing could be listed. errorText receives an agent
    // message (already logged); the free-space figure is updated.
    bool ListFolders(const std::string& path, std::vector<std::string>& names, std::string& errorText);
    // "6*" + path as a 260-byte buffer; the answer is read but not trusted.
    bool MakeFolderAt(const std::string& path, std::string& answer);

    // 1 when readable within ms (0: 2000 ms; -1: the I/O time-out), 0 on time-out, -1 on error.
    int WaitReadable(int ms);
    // Whether the connection is still there: a socket is open and the agent
    // has not closed its end (looked at without waiting or reading).
    bool Connected();

    // ---- state (the names the rest of the program reads) ----
    int m_nConnected = 0;
    int m_socket = -1;
    std::string m_strHost;
    std::string m_strPort;
    uint64_t m_llReceived = 0;
    std::atomic<uint64_t> m_llRemoteFree{0};
    std::atomic<int> m_bConnectionLost{0};
    std::atomic<int> m_bAgentLost{0};
    int m_nBlocksReceived = 0;
    int m_nSectorsPerPiece = static_cast<int>(kSectorsPerPiece);
    int m_nBlocksExpected = 0;
    std::vector<RemoteDisk> m_pDisks;
    int m_nRemoteDiskBase = 0;  // drive byte of the last local disk when the agent's list arrived
    // Connections made so far. The agent's current folder and open file
    // belong to one connection: a new one starts in the agent's own folder
    // with no file open.
    std::atomic<uint64_t> m_nSession{0};

    // Counters for tests and the benchmark.
    uint64_t m_nResends = 0;
    uint64_t m_nRequests = 0;

private:
    friend int ShowAgentConnectionError(CRemoteAgentClient& client);
    int ConnectLocked(const std::string& host, const std::string& port, bool rebuildNodes, bool report);
    void ListExchangeLocked();
    int ReceiveSectorBlock(uint8_t* destination, uint32_t wanted);
    bool SendAll(const Bytes& bytes);
    bool SendAll(const uint8_t* data, size_t size);
    // Receives exactly size bytes; false on error, time-out or close.
    bool RecvExact(uint8_t* data, size_t size, int timeoutMs, bool stopOnAbort);
    // Receives a text answer up to its zero (at most maxBytes) within timeoutMs.
    bool RecvText(std::string& text, size_t maxBytes, int timeoutMs);
    // Throws away bytes an earlier answer left behind (one that came late).
    void DrainStale();
    void Report(const std::string& text, int picture);
    void LogLine(const std::string& text);
    bool Aborted() const;

    IQuestionSink* Questions() const;

    RemoteClientHooks m_hooks;
    IQuestionSink* m_pMessages = nullptr;
    int m_nIoTimeoutMs = 30000;
    std::recursive_mutex m_io;
};

// Reports a failed send or receive (564 offline, 565 online) and logs it;
// 1 offline, 2 online. Online means the machine has a default route.
int ShowAgentConnectionError(CRemoteAgentClient& client);

// ---- socket helpers ----
// Nonzero when the address or the port is nonzero. host empty: the local host.
int MakeSockAddr(const std::string& host, const std::string& port, sockaddr_in& out);
// Decimal text (16 bits) or a service name; 0 when unknown.
uint16_t ParsePort(const std::string& text);
// IPv4 address in host order; 0 when it cannot be resolved.
uint32_t ResolveHostAddress(const std::string& host);
bool GetLocalHostName(std::string& name);

}  // namespace morvane
