/*
 * Runs the client's side of a TCP session with the recovery agent: connecting, listing disks,
 * offering them as drive nodes, reading sectors and steering file writes over there. ConnectLocked
 * opens the socket, ListExchangeLocked fills m_pDisks, and AddRemoteDriveNodes assigns the drive
 * bytes that ReadSectors later turns back into the agent's disk index. Requests hold m_io from
 * command to answer, so that two threads cannot mix their exchanges. Answers carry nothing that
 * ties them to a command, so leftover bytes are drained before sector requests and file commands.
 * Losing step with the stream is the main thing to avoid when changing an exchange.
 */
#include "remote/RemoteAgentClient.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/VolumeKind.h"
#include "remote/AgentChecksum.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/EngineDispatch.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollSliceMs = 100;         // how often a wait looks at m_bAbort
constexpr int kTextTailMs = 50;           // a text answer without its zero ends after this quiet time
constexpr int kFileExistsWaitMs = 1000;   // "10*"
constexpr int kWriteAnswerWaitMs = 2000;  // "11*" and "12*"
constexpr int kFolderGapMs = 1000;        // between folder blocks
constexpr int kReplyGraceMs = 200;        // a short "15*" / "3*" reply is complete after this quiet time
constexpr int kAbortDrainMs = 2000;       // finishing a block after Stop keeps the stream in step
constexpr int kMaxResends = 16;           // bad blocks per piece before the read fails
// Bounds the list loop for an agent that does not send its end marker.
constexpr size_t kMaxRemoteDisks = 128;

// String 563 with the error number and what it means ("111 (Connection refused)").
std::string ConnectFailedText(int err) {
    return LoadString(IDS_REMOTE_CONNECT_FAILED) + std::to_string(static_cast<long>(err)) + " (" +
           std::generic_category().message(err) + ")";
}
constexpr size_t kMaxRemotePartitions = 256;
constexpr int kMaxRenameTries = 10000;
constexpr size_t kMaxFolderBlocks = 4096;

// NTFS system files whose times are never set on the agent (exact names).
constexpr const char* kNoTimeNames[] = {"$AttrDef", "$BadClus", "$Bitmap", "$Boot",    "$Volume",
                                        "$LogFile", "$UpCase",  "$MFT",    "$MFTMirr", "$Quota",
                                        "$Secure",  "$Extend",  "$ObjId",  "$Reparse", "$UsnJrnl"};

// The result is never negative, because poll takes a negative time as an endless wait. Less than a
// millisecond counts as 0, that is, as expired.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int PollIn(int fd, int ms) {
    // poll ignores negative descriptors and would just sit out the time, so a closed socket is
    // reported at once as an error.
    if (fd < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, ms);
        // A signal is no result. The wait starts again with the full ms, so it can last longer
        // than asked.
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// Cuts UTF-8 text to at most maxBytes without splitting a character.
std::string CutUtf8(std::string s, size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    // s[n] is the first byte to be cut. While it is a continuation byte (10xxxxxx) the cut moves
    // left: "aé" is 61 C3 A9, and a limit of 2 steps back from A9 to C3 and leaves "a".
    size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
    return s;
}

bool HasDefaultRoute() {
    // The kernel lists IPv4 routes here with hexadecimal destinations; all zeros is the default
    // route. If the table cannot be opened no line is read and the answer is false.
    std::ifstream f("/proc/net/route");
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
        char iface[64] = {};
        char dest[16] = {};
        if (std::sscanf(line.c_str(), "%63s %15s", iface, dest) == 2 && std::strcmp(dest, "00000000") == 0) return true;
    }
    return false;
}

// The volume detail of one listed partition of agent disk k; read reaches
// its sectors (from the disk's start).
VolumeDetail RemoteVolumeDetail(const RemotePartitionRecord& p, uint8_t diskByte,
                                const VolumeSectorReader& readDisk) {
    VolumeDetail v;
    v.diskByte = diskByte;
    v.rootPath = CutUtf8(p.rootPath, 63);
    v.label = CutUtf8(p.label, 64);
    v.typeText = "FIXED";
    v.sizeText = FormatSectorSize(p.sectorCount);
    v.startSector = p.startSector;
    v.sectorCount = p.sectorCount;
    // One past the last sector: a start of 2048 with 100 sectors gives 2148.
    v.endSector = p.startSector + p.sectorCount;
    v.totalBytes = p.sectorCount * 512;
    // The record's type is 32 bits wide; an MBR type is one byte.
    const uint8_t type = p.partitionType <= 0xFF ? static_cast<uint8_t>(p.partitionType) : 0;
    // The volume code counts sectors from the volume's start, so the reader adds startSector
    // before it calls readDisk.
    ApplyVolumeKind(v, VolumeKindOf(
                           p.bootSector, type,
                           [&](uint64_t sector, std::span<uint8_t> into) {
                               return sector <= UINT64_MAX / 512 - p.startSector && readDisk(p.startSector + sector, into);
                           },
                           p.sectorCount));
    return v;
}

// A range test: it holds as long as the remote kinds stay next to each other in the enumeration,
// with these two at its ends.
bool IsRemoteKind(uint8_t kind) { return kind >= NODE_REMOTE_DISK && kind <= NODE_REMOTE_LOST_DEEP; }

}  // namespace

// ---- life ----------------------------------------------------------------------

CRemoteAgentClient::CRemoteAgentClient(RemoteClientHooks hooks) : m_hooks(std::move(hooks)) {}

// Closes the socket without a word to the agent; Disconnect is the call that sends "1*" first.
CRemoteAgentClient::~CRemoteAgentClient() { CloseSocket(); }

// Without a hook the answer is false, and waits then run to their time-outs.
bool CRemoteAgentClient::Aborted() const { return m_hooks.aborted && m_hooks.aborted(); }

void CRemoteAgentClient::LogLine(const std::string& text) {
    if (m_hooks.log) m_hooks.log(text);
}

// The hook is asked anew on every call, and m_pMessages serves when there is no hook or it gives
// null. The result can still be null, so callers test it.
IQuestionSink* CRemoteAgentClient::Questions() const {
    IQuestionSink* sink = m_hooks.questions ? m_hooks.questions() : nullptr;
    return sink ? sink : m_pMessages;
}

void CRemoteAgentClient::Report(const std::string& text, int picture) {
    // Without a sink there is no message box, but the text is logged either way.
    if (IQuestionSink* sink = Questions()) sink->Ask(text, picture, MSGBOX_STYLE_OK);
    LogLine(text);
}

void CRemoteAgentClient::CloseSocket() {
    // The calling thread often holds m_io already, for example in Disconnect, so the mutex has to
    // allow nested locking by the same thread.
    std::lock_guard lock(m_io);
    if (m_socket >= 0) ::close(m_socket);
    // Later calls test for a negative descriptor. Keeping the old number would risk closing it
    // twice, when the system may already have given it to another file.
    m_socket = -1;
    m_nConnected = 0;
}

void CRemoteAgentClient::FreeDiskList() {
    std::lock_guard lock(m_io);
    m_pDisks.clear();
}

void CRemoteAgentClient::Disconnect() {
    std::lock_guard lock(m_io);
    // Sent while the socket is still open. The result is ignored because the connection ends in
    // any case.
    if (m_socket >= 0) SendAll(CommandCloseSession());
    FreeDiskList();
    CloseSocket();
}

// ---- raw socket I/O ----------------------------------------------------------------

bool CRemoteAgentClient::SendAll(const Bytes& bytes) { return SendAll(bytes.data(), bytes.size()); }

bool CRemoteAgentClient::SendAll(const uint8_t* data, size_t size) {
    if (m_socket < 0) return false;
    size_t sent = 0;
    // One deadline for the whole buffer, looked at when the system's send buffer is full;
    // RecvExact instead restarts its time with each piece received.
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_nIoTimeoutMs);
    while (sent < size) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process. MSG_DONTWAIT keeps this loop in charge of the time-out, since the
        // socket is in blocking mode after connecting.
        const ssize_t n = ::send(m_socket, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (RemainingMs(deadline) == 0) return false;
            pollfd p{m_socket, POLLOUT, 0};
            ::poll(&p, 1, std::min(kPollSliceMs, RemainingMs(deadline)));
            continue;
        }
        return false;
    }
    return true;
}

int CRemoteAgentClient::WaitReadable(int ms) {
    // 0 stands for two seconds and a negative value for the general time-out, so no argument means
    // an endless wait. The result is 1 for readable, 0 for time-out and -1 for an error.
    if (ms == 0) ms = 2000;
    if (ms < 0) ms = m_nIoTimeoutMs;
    const int r = PollIn(m_socket, ms);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool CRemoteAgentClient::Connected() {
    std::lock_guard lock(m_io);
    if (m_socket < 0) return false;
    uint8_t byte = 0;
    // MSG_PEEK leaves the byte in the stream for the next real read. A result of 0 means that the
    // agent closed the connection; having nothing to read is the normal idle state and counts as
    // connected.
    const ssize_t n = ::recv(m_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

bool CRemoteAgentClient::RecvExact(uint8_t* data, size_t size, int timeoutMs, bool stopOnAbort) {
    if (m_socket < 0) return false;
    size_t got = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < size) {
        // Stopping here can leave part of a message unread and the stream out of step. The callers
        // in this code pass false and so wait for the whole message.
        if (stopOnAbort && Aborted()) return false;
        const int left = RemainingMs(deadline);
        if (left == 0) return false;
        // The wait is cut into slices so that Aborted is looked at about every 100 ms even when
        // nothing arrives.
        const int r = PollIn(m_socket, std::min(kPollSliceMs, left));
        if (r < 0) return false;
        if (r == 0) continue;
        const ssize_t n = ::recv(m_socket, data + got, size - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // 0 means the agent closed the connection before the message was complete; the bytes read
        // so far are of no use to the caller.
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
        deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);  // time-out counts from the last byte
    }
    return true;
}

bool CRemoteAgentClient::RecvText(std::string& text, size_t maxBytes, int timeoutMs) {
    text.clear();
    if (m_socket < 0) return false;
    std::vector<uint8_t> buf(maxBytes);
    size_t got = 0;
    // The first byte may take timeoutMs. After it a silence of kTextTailMs ends the text, so an
    // answer without a zero costs 50 ms more and not the whole time-out.
    int wait = timeoutMs;
    while (got < maxBytes) {
        const int r = PollIn(m_socket, wait);
        if (r < 0) return false;
        if (r == 0) break;
        const ssize_t n = ::recv(m_socket, buf.data() + got, maxBytes - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // When the agent closes right after answering, what came before still counts as the
        // answer.
        if (n <= 0) return got > 0 ? (text = ReplyText({buf.data(), got}), true) : false;
        got += static_cast<size_t>(n);
        // The zero ends the wait at once. Bytes that came in behind it are dropped, because
        // ReplyText stops at the zero.
        if (std::memchr(buf.data(), 0, got) != nullptr) break;
        wait = kTextTailMs;
    }
    if (got == 0) return false;
    text = ReplyText({buf.data(), got});
    return true;
}

void CRemoteAgentClient::DrainStale() {
    if (m_socket < 0) return;
    uint8_t scratch[4096];
    // Takes just what has already arrived and does not wait for more. The limit of 1 MiB ends the
    // loop even if the agent sends without pause.
    for (size_t total = 0; total < (1u << 20);) {
        const ssize_t n = ::recv(m_socket, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n <= 0) return;
        total += static_cast<size_t>(n);
    }
}

// ---- connecting -------------------------------------------------------------------------

int CRemoteAgentClient::Connect(const std::string& host, const std::string& port) {
    std::lock_guard lock(m_io);
    return ConnectLocked(host, port, true, true);
}

int CRemoteAgentClient::ConnectLocked(const std::string& host, const std::string& port, bool rebuildNodes,
                                      bool report) {
    // The old connection and its disk list go first, so a failure further down leaves the client
    // disconnected with an empty list rather than with stale disks.
    CloseSocket();
    m_pDisks.clear();
    m_bConnectionLost = 0;
    m_bAgentLost = 0;
    m_strHost = host;
    m_strPort = port;

    // Failing steps leave through this, which closes the socket, logs the text and yields the
    // method's 0. With report false only the message box is left out.
    auto fail = [&](const std::string& text) {
        if (report) {
            if (IQuestionSink* sink = Questions()) sink->Ask(text, MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
        }
        if (m_socket >= 0 && m_nConnected) SendAll(CommandConnectFailed());
        m_pDisks.clear();
        CloseSocket();
        LogLine(text);
        return 0;
    };

    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (m_socket < 0) return fail(LoadString(IDS_SOCKET_ERROR));
    // Any local address, port chosen by the system: the same as binding to
    // the local host's address with port 0, without depending on how the
    // host name resolves.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return fail(LoadString(IDS_SOCKET_ERROR));

    sockaddr_in remote{};
    // MakeSockAddr succeeds when either the address or the port could be found, but connecting
    // needs both, so each is tested here as well.
    if (!MakeSockAddr(host, port, remote) || remote.sin_port == 0 || remote.sin_addr.s_addr == 0) {
        return fail(ConnectFailedText(EADDRNOTAVAIL));
    }
    // Connect without blocking past the time-out.
    const int flags = ::fcntl(m_socket, F_GETFL, 0);
    ::fcntl(m_socket, F_SETFL, flags | O_NONBLOCK);
    int err = 0;
    if (::connect(m_socket, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p{m_socket, POLLOUT, 0};
            const auto deadline = Clock::now() + std::chrono::milliseconds(m_nIoTimeoutMs);
            int r = 0;
            // A 0 from poll just means that a slice passed without an event. The loop goes on
            // until the socket reports something, poll fails or the deadline is over.
            while ((r = ::poll(&p, 1, std::min(kPollSliceMs, RemainingMs(deadline)))) == 0 &&
                   RemainingMs(deadline) > 0) {
            }
            if (r <= 0) {
                err = ETIMEDOUT;
            } else {
                // A socket becomes writable when connecting fails too. SO_ERROR tells the cases
                // apart: 0 for connected, otherwise the error number that goes into the message.
                socklen_t len = sizeof err;
                ::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
    }
    if (err != 0) return fail(ConnectFailedText(err));
    ::fcntl(m_socket, F_SETFL, flags & ~O_NONBLOCK);
    // Commands are short and wait for an answer, so the system must not hold them back to join
    // them with later data.
    const int one = 1;
    ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_nConnected = 1;
    // Goes up with each TCP connection made, so that one session can be told from the next.
    ++m_nSession;

    // The list has to come first, as the nodes are made from m_pDisks. The 1 returned below speaks
    // for the TCP connection and not for the list, which may be empty or cut short.
    ListExchangeLocked();
    if (rebuildNodes) AddRemoteDriveNodes();
    return 1;
}

// After "4*" the agent sends a disk record, that disk's partition records up to "NULL", then the
// next disk, and "NULLNULL" at the very end. Records are acknowledged with "1532", end markers are
// not. If a send or receive fails, the error is shown and the disks collected so far stay in
// m_pDisks.
void CRemoteAgentClient::ListExchangeLocked() {
    m_pDisks.clear();
    if (!SendAll(CommandListDrives())) {
        ShowAgentConnectionError(*this);
        return;
    }
    std::array<uint8_t, kRemoteListMessageSize> msg{};
    int diskRetries = 0;
    int partRetries = 0;
    // Every list message is 1532 bytes; it is reassembled however TCP cut it,
    // and every record is acknowledged with that count.
    auto receive = [&]() {
        if (RecvExact(msg.data(), msg.size(), m_nIoTimeoutMs, false)) return true;
        ShowAgentConnectionError(*this);
        return false;
    };
    auto acknowledge = [&]() {
        const auto ack = ListAck(msg.size());
        if (SendAll(ack.data(), ack.size())) return true;
        ShowAgentConnectionError(*this);
        return false;
    };
    while (m_pDisks.size() < kMaxRemoteDisks) {
        if (!receive()) return;
        const ListMessageKind kind = ClassifyListMessage(msg);
        // In the place of a disk record either marker ends the list.
        if (kind != ListMessageKind::Record) return;
        RemoteDisk disk;
        disk.valid = ListRecordChecksumOk(msg, kRemoteDiskRecordSize);
        if (disk.valid) {
            disk.record = ParseRemoteDiskRecord(
                std::span<const uint8_t, kRemoteDiskRecordSize>(msg.data(), kRemoteDiskRecordSize));
        } else {
            ++diskRetries;
        }
        if (!acknowledge()) return;
        // A disk with a bad checksum is stored as well, with valid false. Its place in m_pDisks is
        // the agent's disk index, and leaving it out would shift all disks after it.
        m_pDisks.push_back(std::move(disk));
        // The reference stays good because m_pDisks does not grow again until this disk's
        // partitions are done.
        RemoteDisk& current = m_pDisks.back();
        // The agent goes on with this disk's partitions whatever the check
        // said, so they are read (and dropped for a bad disk) to stay in step.
        for (size_t guard = 0; guard < kMaxRemotePartitions + 1; ++guard) {
            if (!receive()) return;
            const ListMessageKind pk = ClassifyListMessage(msg);
            // "NULL" closes this disk's partitions and the outer loop goes on; "NULLNULL" ends the
            // whole exchange, even where no "NULL" came before it.
            if (pk == ListMessageKind::EndOfDisks) break;
            if (pk == ListMessageKind::EndOfAll) return;
            if (ListRecordChecksumOk(msg, kRemotePartitionRecordSize)) {
                // Records of a bad disk and those beyond the cap are dropped here but still
                // acknowledged below, since the agent expects the count for each one.
                if (current.valid && current.partitions.size() < kMaxRemotePartitions)
                    current.partitions.push_back(ParseRemotePartitionRecord(
                        std::span<const uint8_t, kRemotePartitionRecordSize>(msg.data(), kRemotePartitionRecordSize)));
            } else {
                ++partRetries;
            }
            if (!acknowledge()) return;
        }
    }
    if (diskRetries || partRetries)
        LogLine("Remote agent: " + std::to_string(diskRetries) + " disk and " + std::to_string(partRetries) +
                " partition records failed their checksum");
}

int CRemoteAgentClient::ReconnectSameDisks() {
    std::lock_guard lock(m_io);
    std::vector<uint64_t> before;
    // The sizes, in the agent's order, serve as the fingerprint of its disks. All ones stands for
    // a disk whose record failed its checksum.
    for (const RemoteDisk& d : m_pDisks) before.push_back(d.valid ? d.record.sectorCount : ~0ull);
    if (m_socket >= 0) SendAll(CommandCloseSession());
    const std::string host = m_strHost, port = m_strPort;
    // The nodes are left as they are, so the drive bytes held by running work keep their meaning.
    // That is right only if the disks are the same, which is checked next.
    if (!ConnectLocked(host, port, false, true)) return 0;
    std::vector<uint64_t> after;
    for (const RemoteDisk& d : m_pDisks) after.push_back(d.valid ? d.record.sectorCount : ~0ull);
    // Order counts: sizes {1000, 2000} before and {2000, 1000} after are a change, because index 0
    // would now reach the other disk.
    if (before != after) {
        // The drive bytes of the work that reads would now name other disks:
        // nothing more is read from or written to the agent.
        LogLine("Remote agent: the disks of the agent changed while reconnecting; the connection is closed");
        SendAll(CommandCloseSession());
        CloseSocket();
        return 0;
    }
    return 1;
}

int CRemoteAgentClient::Reconnect() {
    std::lock_guard lock(m_io);
    // Sends "16*" where ReconnectSameDisks sends "1*", and rebuilds the nodes without comparing
    // disks. Drive bytes kept from before this call may name other disks afterwards.
    if (m_socket >= 0) SendAll(CommandReconnect());
    const std::string host = m_strHost, port = m_strPort;
    return ConnectLocked(host, port, true, true);
}

// ---- drive nodes -----------------------------------------------------------------------

void CRemoteAgentClient::AddRemoteDriveNodes() {
    std::lock_guard lock(m_io);
    // 1. Drop the old remote nodes.
    if (m_hooks.removeNodes) m_hooks.removeNodes([](const DriveNode& n) { return IsRemoteKind(n.kind); });

    // 2. The base of remote drive bytes: the remote disks are numbered on
    // after the local ones (drive byte 0x80 + number), whatever else the list
    // holds (a RAID disk, lost volumes). And the next node id.
    DriveNode* head = m_hooks.driveList ? m_hooks.driveList() : nullptr;
    // One below the first disk number, so without local disks the first remote one gets 0x80
    // itself. With local disks 0x80 and 0x81 the base becomes 0x81 and the remote disks start at
    // 0x82.
    int base = DRIVE_BYTE_FIRST_DISK - 1;
    for (DriveNode* n = head; n; n = n->next)
        if ((n->kind == NODE_FIXED_DISK || n->kind == NODE_REMOVABLE_DISK) && n->Disk() &&
            n->Disk()->driveByte >= DRIVE_BYTE_FIRST_DISK && n->Disk()->driveByte != DRIVE_BYTE_RAID)
            base = std::max(base, static_cast<int>(n->Disk()->driveByte));
    // Has to be set before step 4, whose reads go through ReadSectors and DiskIndexOf and rely on
    // it.
    m_nRemoteDiskBase = base;
    if (!m_hooks.append) return;
    // The list was fetched after the old remote nodes were removed, so ids go on from the last
    // node that is left. An empty list starts at 0.
    const DriveNode* tail = LastDriveNode(head);
    uint32_t nextId = tail ? tail->id + 1 : 0;

    auto append = [&](DriveNode* node) {
        node->id = nextId++;
        // The node is handed over to the hook with this call and is not deleted here.
        m_hooks.append(node);
    };
    // 3. Disks, in the agent's order; k is the agent's index.
    for (size_t k = 0; k < m_pDisks.size(); ++k) {
        const RemoteDisk& d = m_pDisks[k];
        // A bad disk gets no node but still uses up its number. If disk 1 is bad, disks 0 and 2
        // get base + 1 and base + 3, and DiskIndexOf still leads back to 0 and 2.
        if (!d.valid) continue;
        if (base + 1 + static_cast<int>(k) >= DRIVE_BYTE_RAID) break;  // the numbers run out before the RAID disk's
        auto* node = new DriveNode;
        node->kind = NODE_REMOTE_DISK;
        DiskDetail detail;
        detail.driveByte = static_cast<uint8_t>(base + 1 + static_cast<int>(k));
        detail.sectorCount = d.record.sectorCount;
        detail.sizeText = FormatSectorSize(d.record.sectorCount);
        DiskIdentity identity;
        identity.model = CutUtf8(d.record.model, kModelBytes - 1);
        identity.serial = CutUtf8(d.record.serial, kSerialBytes - 1);
        detail.identity = std::move(identity);
        node->detail = std::move(detail);
        append(node);
    }
    // 4. Their volumes.
    for (size_t k = 0; k < m_pDisks.size(); ++k) {
        const RemoteDisk& d = m_pDisks[k];
        if (!d.valid) continue;
        if (base + 1 + static_cast<int>(k) >= DRIVE_BYTE_RAID) break;
        for (const RemotePartitionRecord& p : d.partitions) {
            // A volume of a file system the program reads, by its boot
            // sector (its type where that gives none).
            const auto diskByte = static_cast<uint8_t>(base + 1 + static_cast<int>(k));
            // Recognising a volume can call this reader and so send "5*" requests; the connection
            // must be up while nodes are built. The size is tested because ReadSectors takes a
            // 32-bit count.
            VolumeDetail volume = RemoteVolumeDetail(p, diskByte, [&](uint64_t sector, std::span<uint8_t> into) {
                return into.size() <= UINT32_MAX &&
                       ReadSectors(diskByte, sector, into.data(), static_cast<uint32_t>(into.size())) != 0;
            });
            if (volume.fsCode == FS_CODE_RAW) continue;
            auto* node = new DriveNode;
            node->kind = NODE_REMOTE_VOLUME;
            node->detail = std::move(volume);
            append(node);
        }
    }
}

// ---- sector reads ------------------------------------------------------------------------

uint32_t CRemoteAgentClient::DiskIndexOf(uint8_t driveByte) const {
    // Undoes the numbering of AddRemoteDriveNodes: with base 0x81, drive byte 0x82 gives index 0
    // and 0x84 gives 2.
    return static_cast<uint8_t>(driveByte - m_nRemoteDiskBase - 1);
}

namespace {
// The results of ReceiveSectorBlock. kBlockBad alone makes ReadSectors ask again; the negative
// ones end the read.
enum BlockStatus {
    kBlockGood = 1,
    kBlockBad = 0,
    kBlockNotAvailable = -1,
    kBlockAgentLost = -2,
    kBlockFailed = -3,
    kBlockAborted = -4
};
}

int CRemoteAgentClient::ReadSectors(uint8_t driveByte, uint64_t startSector, void* buffer, uint32_t byteCount) {
    std::lock_guard lock(m_io);
    if (buffer == nullptr || byteCount == 0) return 0;
    // Cleared first, so that a read that fails part of the way leaves zeros, not old data, in the
    // pieces it did not reach. Pieces already received stay in the buffer although 0 is returned.
    std::memset(buffer, 0, byteCount);
    const uint32_t index = DiskIndexOf(driveByte);
    m_llReceived = 0;
    m_nBlocksReceived = 0;
    m_nSectorsPerPiece = static_cast<int>(kSectorsPerPiece);
    if (m_socket < 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    // Rounds up: 100000 bytes make 2 pieces, the first of 65536 bytes and the second of 34464.
    const uint32_t pieces = (byteCount + kSectorBlockData - 1) / kSectorBlockData;
    for (uint32_t i = 0; i < pieces; ++i) {
        if (Aborted()) return 0;
        const uint32_t pieceSize = std::min<uint32_t>(kSectorBlockData, byteCount - i * kSectorBlockData);
        // A piece is 128 sectors of 512 bytes, so piece 1 of a read from sector 2048 starts at
        // 2176.
        const uint64_t sector = startSector + static_cast<uint64_t>(kSectorsPerPiece) * i;
        uint8_t* dst = out + static_cast<size_t>(i) * kSectorBlockData;
        m_llReceived = 0;
        m_nBlocksReceived = 0;
        m_nBlocksExpected = 1;
        // A good block brings all that was asked for and completes the piece. A bad one leaves
        // m_llReceived as it was, so the same request goes out again, at most 16 times in all.
        for (int attempt = 0;; ++attempt) {
            // The tail of a refused block or a late answer would otherwise be read as the start of
            // the new block and spoil it as well.
            DrainStale();
            const uint32_t received = static_cast<uint32_t>(m_llReceived);
            ++m_nRequests;
            if (!SendAll(CommandReadSectors(sector, pieceSize - received, received, index))) {
                m_bConnectionLost = 1;
                ShowAgentConnectionError(*this);
                return 0;
            }
            const int status = ReceiveSectorBlock(dst, pieceSize - received);
            if (m_llReceived == pieceSize) break;
            if (status != kBlockBad) return 0;  // not available, agent lost, connection failed or stopped
            ++m_nResends;
            if (attempt + 1 >= kMaxResends || Aborted()) {
                LogLine("Remote agent: sector " + std::to_string(sector) + " could not be read intact after " +
                        std::to_string(attempt + 1) + " attempts");
                return 0;
            }
        }
    }
    return 1;
}

int CRemoteAgentClient::ReceiveSectorBlock(uint8_t* destination, uint32_t wanted) {
    // Kept per thread so that the 65540 bytes need not be allocated for each piece; assign reuses
    // the memory and clears what the last block left.
    static thread_local std::vector<uint8_t> block;
    block.assign(kSectorBlockSize, 0);
    size_t got = 0;
    bool draining = false;
    auto deadline = Clock::now() + std::chrono::milliseconds(m_nIoTimeoutMs);
    // Limited to the bytes received: the buffer behind them is zero and could otherwise pass for
    // the ending zero of a reply that is still arriving.
    auto isReply = [&](std::string_view text) { return ReplyIs({block.data(), got}, text); };
    bool failed = false;
    bool shortReply = false;
    while (got < kSectorBlockSize) {
        if (!draining && Aborted()) {
            // Finish the block the agent is sending so that the next command
            // is not answered with its tail; give up after a short while.
            draining = true;
            deadline = Clock::now() + std::chrono::milliseconds(kAbortDrainMs);
        }
        const int left = RemainingMs(deadline);
        if (left == 0) {
            failed = true;
            break;
        }
        const int r = PollIn(m_socket, std::min(kPollSliceMs, left));
        if (r < 0) {
            failed = true;
            break;
        }
        if (r == 0) continue;
        const ssize_t n = ::recv(m_socket, block.data() + got, kSectorBlockSize - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            failed = true;
            break;
        }
        got += static_cast<size_t>(n);
        // While draining, the deadline stays where it was set, so an agent that keeps sending
        // cannot stretch a Stop beyond kAbortDrainMs.
        if (!draining) deadline = Clock::now() + std::chrono::milliseconds(m_nIoTimeoutMs);
        // A short text instead of a block: "15*" or "3*" with nothing after it.
        if (got < kSectorBlockSize && (isReply("15*") || isReply("3*")) && PollIn(m_socket, kReplyGraceMs) == 0) {
            // Sector data may begin with the same bytes as a reply. The silence of 200 ms decides:
            // if more comes in, the loop goes on collecting a block.
            shortReply = true;
            break;
        }
    }
    // A block that was drained to its end is thrown away, but the connection stays usable for the
    // next command.
    if (draining) {
        if (failed) CloseSocket();  // the stream is out of step: nothing more can be trusted on it
        return kBlockAborted;
    }
    if (failed) {
        ShowAgentConnectionError(*this);
        m_bConnectionLost = 1;
        SendAll(CommandFail());
        return kBlockFailed;
    }
    const std::span<const uint8_t, kSectorBlockSize> whole(block.data(), kSectorBlockSize);
    const bool good = !shortReply && SectorBlockOk(whole, wanted, static_cast<uint16_t>(m_nBlocksExpected));
    // Looked at only after the block check, so intact sector data that happens to start like a
    // reply is still taken as data, while a reply padded to the full block size is recognised too.
    if (!good && isReply("15*")) {
        if (m_hooks.driveGone) m_hooks.driveGone();
        Report(LoadString(IDS_DRIVE_NOT_AVAILABLE), MSGBOX_PICTURE_ERROR);
        return kBlockNotAvailable;
    }
    if (!good && isReply("3*")) {
        // No message is shown at this point; the flag and the status tell the callers.
        m_bAgentLost = 1;
        return kBlockAgentLost;
    }
    if (!good) {
        // "FAIL" lets the agent know that the block was refused, and ReadSectors then repeats the
        // request.
        SendAll(CommandFail());
        return kBlockBad;
    }
    const size_t bytes = std::min<size_t>(wanted, kSectorBlockData);
    // destination is the start of the piece and m_llReceived counts within it. As wanted is what
    // the piece still lacks, the copy cannot pass its end.
    std::memcpy(destination + m_llReceived, block.data(), bytes);
    m_llReceived += bytes;
    ++m_nBlocksReceived;
    return kBlockGood;
}

// ---- file operations ---------------------------------------------------------------------

int CRemoteAgentClient::MakeDirectory(const std::string& name, std::string& answer) {
    std::lock_guard lock(m_io);
    answer.clear();
    if (!IsAgentNameUsable(name)) {
        LogLine(LoadString(IDS_CANNOT_CREATE_FOLDER) + name);
        return 0;
    }
    DrainStale();
    if (!SendAll(CommandText(AGENT_CMD_MAKE_DIR, name)) || !RecvText(answer, kPathBufferSize, m_nIoTimeoutMs) ||
        answer == "DIRFAIL") {
        LogLine(LoadString(IDS_CANNOT_CREATE_FOLDER) + name);
        // Any text other than "DIRFAIL" is a success and goes back to the caller. After a failure
        // the answer is emptied, so that the error word is not taken for a result.
        answer.clear();
        return 0;
    }
    return 1;
}

int CRemoteAgentClient::ChangeToParentDirectory() {
    std::lock_guard lock(m_io);
    DrainStale();
    std::string answer;
    // The agent keeps a current directory, and ".." moves it one level up. "SETDIRN" is its
    // refusal; another text means that it moved.
    if (!SendAll(CommandText(AGENT_CMD_PARENT_DIR, "..")) || !RecvText(answer, kPathBufferSize, m_nIoTimeoutMs) ||
        answer == "SETDIRN") {
        LogLine(LoadString(IDS_CANNOT_SET_DIRECTORY) + "..");
        return 0;
    }
    return 1;
}

int CRemoteAgentClient::CreateFile(const std::string& name) {
    std::lock_guard lock(m_io);
    if (!IsAgentNameUsable(name)) {
        LogLine(LoadString(IDS_CANNOT_CREATE_FILE) + name);
        return 0;
    }
    DrainStale();
    std::string answer;
    // "FILEFAIL" is the refusal; any other text that arrives in time counts as a created file.
    if (!SendAll(CommandText(AGENT_CMD_CREATE_FILE, name)) || !RecvText(answer, kPathBufferSize, m_nIoTimeoutMs) ||
        answer == "FILEFAIL") {
        LogLine(LoadString(IDS_CANNOT_CREATE_FILE) + name);
        return 0;
    }
    return 1;
}

bool CRemoteAgentClient::FileExists(const std::string& name, uint64_t* size) {
    std::lock_guard lock(m_io);
    if (!IsAgentNameUsable(name)) return false;
    DrainStale();
    if (!SendAll(CommandText(AGENT_CMD_FILE_EXISTS, name))) return false;
    if (WaitReadable(kFileExistsWaitMs) <= 0) return false;
    std::string answer;
    if (!RecvText(answer, kPathBufferSize, kFileExistsWaitMs)) return false;
    const FileExistsReply r = ParseFileExistsReply(answer);
    // size is written only for an existing file and otherwise keeps the caller's value. False
    // stands alike for a missing file, an unusable name and an answer that did not come.
    if (r.exists && size) *size = r.size;
    return r.exists;
}

int CRemoteAgentClient::ResolveFileName(const std::string& name, std::string& outName, RemoteExistAnswers& answers,
                                        const RemoteFileExistPrompt& prompt) {
    std::lock_guard lock(m_io);
    outName = name;
    uint64_t existing = 0;
    // 0 tells the caller that no existing file was reported and the name can be used. With 1 the
    // file was there, and answers and outName hold what to do about it.
    if (!FileExists(name, &existing)) return 0;
    // An earlier answer for all files spares the question; otherwise the prompt fills in answers
    // for this one.
    if (!answers.m_bExistRenameAll && !answers.m_bExistOverwriteAll && !answers.m_bExistSkipAll) {
        if (prompt) prompt(outName, existing, answers);
        else answers.m_bExistSkip = 1;  // nobody to ask: never overwrite silently
    }
    if (answers.m_bExistOverwrite || answers.m_bExistOverwriteAll) {
        outName = name;
    } else if (answers.m_bExistRenameAll) {
        const std::string copy = LoadString(IDS_COPY);
        for (int n = 1; n <= kMaxRenameTries; ++n) {
            // The number goes in front of the name, so the extension survives: the copy word, then
            // "1_a.txt", "2_a.txt" and so on for "a.txt". Each try asks the agent again.
            const std::string candidate = copy + std::to_string(n) + "_" + name;
            if (!FileExists(candidate)) {
                outName = candidate;
                return 1;
            }
        }
        // Every candidate taken: skip rather than overwrite.
        answers.m_bExistSkip = 1;
    }
    return 1;
}

int CRemoteAgentClient::WriteResidentData(int64_t recordSector, int64_t secondSector, int64_t dataOffset,
                                          int64_t volumeStart) {
    std::lock_guard lock(m_io);
    DrainStale();
    if (!SendAll(CommandWriteResident(recordSector, secondSector, dataOffset, volumeStart))) return 0;
    // The answer is read to take it out of the stream and its text is not interpreted. The 1
    // returned means that the command was sent.
    if (WaitReadable(kWriteAnswerWaitMs) > 0) {
        std::string answer;
        RecvText(answer, 128, kWriteAnswerWaitMs);
    }
    return 1;
}

int CRemoteAgentClient::WriteSectorsToFile(int64_t sector, int64_t length, uint16_t count, bool flag1, bool flag2) {
    std::lock_guard lock(m_io);
    if (length <= 0) return 0;
    DrainStale();
    std::string answer;
    if (!SendAll(CommandWriteSectors(sector, length, count, flag1, flag2)) || WaitReadable(kWriteAnswerWaitMs) <= 0 ||
        !RecvText(answer, 128, kWriteAnswerWaitMs)) {
        LogLine(LoadString(IDS_FILE_WRITE_ERROR) + std::to_string(sector));
        return 0;
    }
    char* end = nullptr;
    const long long written = std::strtoll(answer.c_str(), &end, 10);
    // The agent answers with the number of bytes written. For a length of 4096 only "4096" is a
    // success; "2048" is a partial write, and a text without digits is caught by end not having
    // moved.
    if (end == answer.c_str() || written != length) {
        LogLine(LoadString(IDS_FILE_WRITE_ERROR) + std::to_string(sector));
        return 0;
    }
    return 1;
}

int CRemoteAgentClient::CloseFile() {
    std::lock_guard lock(m_io);
    DrainStale();
    if (!SendAll(CommandCloseFile())) return 0;
    uint8_t answer[16];
    // Waits for the 16-byte answer so that it does not get mixed up with the next one. Its content
    // and a time-out make no difference to the result.
    RecvExact(answer, sizeof answer, m_nIoTimeoutMs, false);
    return 1;
}

int CRemoteAgentClient::SetFileTimes(const std::string& name, uint32_t createLow, uint32_t createHigh,
                                     uint32_t modifyLow, uint32_t modifyHigh, int timeKind) {
    std::lock_guard lock(m_io);
    for (const char* skip : kNoTimeNames)
        if (name == skip) return 1;
    // Names in kNoTimeNames have already returned 1 above, so the caller sees a skipped file as
    // done. Here an unusable name gives no command, and the method returns 0 with nothing sent.
    auto cmd = CommandSetTimes(name, createLow, createHigh, modifyLow, modifyHigh, timeKind);
    if (!cmd) return 0;
    DrainStale();
    if (!SendAll(*cmd)) return 0;
    uint8_t answer[16];
    RecvExact(answer, sizeof answer, m_nIoTimeoutMs, false);
    return 1;
}

// ---- folder browser requests ----------------------------------------------------------------

bool CRemoteAgentClient::ListFolders(const std::string& path, std::vector<std::string>& names, std::string& errorText) {
    std::lock_guard lock(m_io);
    errorText.clear();
    auto cmd = CommandPathBuffer(AGENT_CMD_LIST_FOLDERS, path);
    if (!cmd) return false;
    DrainStale();
    if (!SendAll(*cmd)) return false;
    std::array<uint8_t, kFolderBlockSize> block{};
    for (size_t i = 0; i < kMaxFolderBlocks; ++i) {
        // The first block may take the general time-out, as the agent has to read the folder;
        // after that a gap of one second ends the list as the end block would.
        if (i > 0 && WaitReadable(kFolderGapMs) <= 0) break;
        // A first block that fails is an error. A later one that breaks off still leaves the names
        // gathered so far, and the result is true.
        if (!RecvExact(block.data(), block.size(), i == 0 ? m_nIoTimeoutMs : kFolderGapMs, false)) return i > 0;
        const FolderBlockResult r = ParseFolderBlock(block);
        // The end block is sorted out before the free space is stored, because its freeBytes is
        // not filled in and would reset the value to 0.
        if (r.kind == FolderBlockResult::Kind::End) break;
        m_llRemoteFree = r.freeBytes;
        if (r.kind == FolderBlockResult::Kind::BadChecksum) break;
        if (r.kind == FolderBlockResult::Kind::Error) {
            // The method still returns true after a message from the agent, so the caller has to
            // look at errorText as well.
            errorText = r.errorText;
            LogLine(errorText);
            break;
        }
        // Names are appended block by block, and nothing here empties the vector beforehand.
        names.insert(names.end(), r.names.begin(), r.names.end());
    }
    return true;
}

bool CRemoteAgentClient::MakeFolderAt(const std::string& path, std::string& answer) {
    std::lock_guard lock(m_io);
    answer.clear();
    // The same "6*" as in MakeDirectory, but with a path in a zero-padded buffer of 260 bytes.
    // Here the answer is kept on a refusal, so the caller can see the agent's word.
    auto cmd = CommandPathBuffer(AGENT_CMD_MAKE_DIR, path);
    if (!cmd) return false;
    DrainStale();
    if (!SendAll(*cmd) || !RecvText(answer, kPathBufferSize, m_nIoTimeoutMs)) return false;
    return answer != "DIRFAIL";
}

// ---- reports and socket helpers ------------------------------------------------------------

int ShowAgentConnectionError(CRemoteAgentClient& client) {
    // The default route serves as the sign of a working network: with one the fault is laid on the
    // connection to the agent (2), without one on the local network (1).
    const bool online = HasDefaultRoute();
    client.Report(LoadString(online ? IDS_CONNECTION_FAILED : IDS_INTERNET_CONNECTION_LOST), MSGBOX_PICTURE_ERROR);
    return online ? 2 : 1;
}

uint16_t ParsePort(const std::string& text) {
    if (text.empty()) return 0;
    // A leading digit makes it a number, read up to the first other character: "8080x" gives 8080.
    // The range test inside the loop stops "70000" at once and keeps long digit strings from
    // overflowing.
    if (text[0] >= '0' && text[0] <= '9') {
        unsigned long v = 0;
        for (char c : text) {
            if (c < '0' || c > '9') break;
            v = v * 10 + static_cast<unsigned long>(c - '0');
            if (v > 0xFFFF) return 0;
        }
        return static_cast<uint16_t>(v);
    }
    servent result{};
    servent* found = nullptr;
    char buf[1024];
    // Other texts are looked up as TCP service names, such as "http" for 80. s_port is in network
    // byte order, hence ntohs.
    if (::getservbyname_r(text.c_str(), "tcp", &result, buf, sizeof buf, &found) != 0 || !found) return 0;
    return ntohs(static_cast<uint16_t>(found->s_port));
}

bool GetLocalHostName(std::string& name) {
    char host[256] = {};
    // One byte is held back because a cut name need not be terminated; the zeroed array then
    // supplies the end.
    if (::gethostname(host, sizeof host - 1) != 0) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
        // The canonical name is preferred. The plain host name serves when there is none or the
        // name does not resolve.
        name = res->ai_canonname ? res->ai_canonname : host;
        ::freeaddrinfo(res);
    } else {
        name = host;
    }
    return true;
}

uint32_t ResolveHostAddress(const std::string& hostIn) {
    std::string host = hostIn;
    if (host.empty() && !GetLocalHostName(host)) return 0;
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1) return ntohl(a.s_addr);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return 0;
    // Of several addresses the first one is used; the AF_INET hint makes the cast to sockaddr_in
    // valid.
    const uint32_t addr = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(res);
    return addr;
}

int MakeSockAddr(const std::string& host, const std::string& port, sockaddr_in& out) {
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    const uint32_t addr = ResolveHostAddress(host);
    const uint16_t p = ParsePort(port);
    // Both helpers return host byte order, so address and port are turned to network order here.
    out.sin_addr.s_addr = htonl(addr);
    out.sin_port = htons(p);
    return (addr != 0 || p != 0) ? 1 : 0;
}

}  // namespace morvane
