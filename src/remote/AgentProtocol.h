#pragma once
// The wire format between this program and the remote recovery agent: the
// commands with their exact byte lengths, the records and blocks the agent
// sends, and the text replies. Everything here is pure (no sockets), so the
// client and the tests share one definition of every byte.
//
// Records are little-endian, at fixed offsets:
//   RemoteListMessage   1532  one record at 0 (disk 148 or partition 664 bytes),
//                             its checksum at 1530; or "NULL" / "NULLNULL"
//   RemoteDiskRecord     148  model (32 UTF-16 units) @0, serial (34 units) @64,
//                             sectors u64 @132, two ignored links @140 @144
//   RemotePartitionRecord 664 first sector u64 @0, sectors u64 @8, root path
//                             (32 units) @16, label (32 units) @80, boot
//                             sector copy (512) @144, MBR type u32 @656,
//                             ignored link @660
//   SectorBlock        65540  data (65536) @0, checksum of the requested
//                             bytes u16 @65536, block count u16 @65538
//   FolderBlock         8010  UTF-16 names each ending in '*' (8000 bytes) @0,
//                             checksum of the 8000 bytes u16 @8000 (0 ends
//                             the listing), free bytes u64 @8002
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// ---- sizes ------------------------------------------------------------------
inline constexpr size_t kRemoteListMessageSize = 1532;
inline constexpr size_t kRemoteListChecksumOffset = 1530;
inline constexpr size_t kRemoteDiskRecordSize = 148;
inline constexpr size_t kRemotePartitionRecordSize = 664;
inline constexpr size_t kSectorBlockSize = 65540;
inline constexpr size_t kSectorBlockData = 65536;
inline constexpr size_t kSectorBlockChecksumOffset = 65536;
inline constexpr size_t kSectorBlockCountOffset = 65538;
inline constexpr size_t kFolderBlockSize = 8010;
inline constexpr size_t kFolderBlockText = 8000;
inline constexpr size_t kFolderBlockChecksumOffset = 8000;
inline constexpr size_t kFolderBlockFreeOffset = 8002;
inline constexpr size_t kPathBufferSize = 260;    // "3*" and the browser's "6*"
inline constexpr size_t kSectorRequestSize = 50;  // "5*"
inline constexpr size_t kListAckSize = 4;
inline constexpr size_t kMaxAgentNameBytes = 255;  // names in commands
inline constexpr uint32_t kSectorsPerPiece = 128;  // 64 KiB per "5*" request

namespace agent_offsets {
inline constexpr size_t kDiskModel = 0, kDiskSerial = 64, kDiskSectors = 132, kDiskPartLink = 140, kDiskNextLink = 144;
inline constexpr size_t kPartStart = 0, kPartSectors = 8, kPartRoot = 16, kPartLabel = 80, kPartBoot = 144,
                        kPartType = 656, kPartNextLink = 660;
inline constexpr size_t kDiskModelUnits = 32, kDiskSerialUnits = 34, kPartRootUnits = 32, kPartLabelUnits = 32;
}  // namespace agent_offsets

// ---- commands (client to agent) ----------------------------------------------
// Every command is built here with the exact bytes that go on the wire.
inline constexpr std::string_view AGENT_CMD_CLOSE_SESSION = "1*";   // sent with its zero: 3 bytes
inline constexpr std::string_view AGENT_CMD_CONNECT_FAILED = "2*";  // 2 bytes
inline constexpr std::string_view AGENT_CMD_LIST_FOLDERS = "3*";    // 260-byte buffer
inline constexpr std::string_view AGENT_CMD_LIST_DRIVES = "4*";     // 2 bytes
inline constexpr std::string_view AGENT_CMD_READ_SECTORS = "5*";    // 50-byte buffer
inline constexpr std::string_view AGENT_CMD_MAKE_DIR = "6*";
inline constexpr std::string_view AGENT_CMD_PARENT_DIR = "7*";
inline constexpr std::string_view AGENT_CMD_CREATE_FILE = "9*";
inline constexpr std::string_view AGENT_CMD_FILE_EXISTS = "10*";
inline constexpr std::string_view AGENT_CMD_WRITE_RESIDENT = "11*";
inline constexpr std::string_view AGENT_CMD_WRITE_SECTORS = "12*";
inline constexpr std::string_view AGENT_CMD_CLOSE_FILE = "13*";  // 3 bytes, no zero
inline constexpr std::string_view AGENT_CMD_SET_TIMES = "14*";
inline constexpr std::string_view AGENT_CMD_RECONNECT = "16*";  // 3 bytes
inline constexpr std::string_view AGENT_FAIL = "FAIL";          // 4 bytes, no zero

using Bytes = std::vector<uint8_t>;

Bytes CommandCloseSession();   // "1*\0"
Bytes CommandConnectFailed();  // "2*"
Bytes CommandListDrives();     // "4*"
Bytes CommandCloseFile();      // "13*"
Bytes CommandReconnect();      // "16*" (3 bytes)
Bytes CommandFail();           // "FAIL"

// A name or path is usable in a command when it is not empty, holds no '*'
// (the field separator), no control character and no more than maxBytes bytes.
bool IsAgentNameUsable(std::string_view name, size_t maxBytes = kMaxAgentNameBytes);

// "5*" + sector + "*" + wanted + "*" + received + "*" + disk index + "*",
// zero-padded to 50 bytes. The sector is written as an unsigned 64-bit
// decimal so that every sector of a large disk is addressable.
Bytes CommandReadSectors(uint64_t sector, uint32_t wanted, uint32_t received, uint32_t diskIndex);
// command + text zero-padded to 260 bytes ("3*" and the browser's "6*");
// nullopt when the text is not usable or does not fit with its zero.
std::optional<Bytes> CommandPathBuffer(std::string_view command, std::string_view text);
// command + text + zero ("6*", "7*", "9*", "10*", "11*", "12*", "14*").
Bytes CommandText(std::string_view command, std::string_view text);
// "11*" + the four signed decimals, each followed by '*'.
Bytes CommandWriteResident(int64_t recordSector, int64_t secondSector, int64_t dataOffset, int64_t volumeStart);
// "12*" + sector + "*" + length + "*" + count + "*" + flag + "*" + flag + "*".
Bytes CommandWriteSectors(int64_t sector, int64_t length, uint16_t count, bool flag1, bool flag2);
// "14*" + cLow*cHigh*mLow*mHigh*name*kind*; nullopt for an unusable name.
std::optional<Bytes> CommandSetTimes(std::string_view name, uint32_t createLow, uint32_t createHigh, uint32_t modifyLow,
                                     uint32_t modifyHigh, int timeKind);
// The list acknowledgement: the received byte count as decimal, zero-filled to 4 bytes.
std::array<uint8_t, kListAckSize> ListAck(size_t receivedBytes);

// ---- text replies ---------------------------------------------------------------
// The reply read as a zero-terminated text from its start (bounded by the span).
std::string ReplyText(std::span<const uint8_t> bytes);
// True when the bytes start with exactly this zero-terminated text (the zero
// must be inside the span).
bool ReplyIs(std::span<const uint8_t> bytes, std::string_view text);

// The answer of "10*": exists when it holds "-" followed by "Y"; size is the
// decimal before the "-".
struct FileExistsReply {
    bool exists = false;
    uint64_t size = 0;
};
FileExistsReply ParseFileExistsReply(std::string_view text);

// ---- records ----------------------------------------------------------------------
struct RemoteDiskRecord {
    std::string model;   // UTF-8
    std::string serial;  // UTF-8
    uint64_t sectorCount = 0;
};

struct RemotePartitionRecord {
    uint64_t startSector = 0;
    uint64_t sectorCount = 0;
    std::string rootPath;  // UTF-8, e.g. "C:\"
    std::string label;     // UTF-8
    std::array<uint8_t, 512> bootSector{};
    uint32_t partitionType = 0;
};

// Readers over the record bytes (texts stop at their first zero or at the field's end).
RemoteDiskRecord ParseRemoteDiskRecord(std::span<const uint8_t, kRemoteDiskRecordSize> bytes);
RemotePartitionRecord ParseRemotePartitionRecord(std::span<const uint8_t, kRemotePartitionRecordSize> bytes);
// Writers (for the tests' golden bytes and agents written in C++); links are 0.
std::array<uint8_t, kRemoteDiskRecordSize> SerializeRemoteDiskRecord(const RemoteDiskRecord& r);
std::array<uint8_t, kRemotePartitionRecordSize> SerializeRemotePartitionRecord(const RemotePartitionRecord& r);

enum class ListMessageKind { EndOfDisks /*"NULL"*/, EndOfAll /*"NULLNULL"*/, Record };
ListMessageKind ClassifyListMessage(std::span<const uint8_t, kRemoteListMessageSize> msg);
// True when the checksum at 1530 matches the first recordSize bytes.
bool ListRecordChecksumOk(std::span<const uint8_t, kRemoteListMessageSize> msg, size_t recordSize);
// A list message holding one record, with its checksum at 1530.
std::array<uint8_t, kRemoteListMessageSize> MakeListMessage(std::span<const uint8_t> record);

// Partition types the save destination browser offers as the agent's drives.
bool IsListedPartitionType(uint32_t type);

// ---- sector block ---------------------------------------------------------------------
// Good when the checksum over the first `requested` bytes (at most 65536,
// requested / 2 words) matches and the block count does not exceed `expected`.
bool SectorBlockOk(std::span<const uint8_t, kSectorBlockSize> block, uint32_t requested, uint16_t expected);

// ---- folder block ----------------------------------------------------------------------
struct FolderBlockResult {
    enum class Kind { End, BadChecksum, Error, Names } kind = Kind::End;
    uint64_t freeBytes = 0;          // stored for every block except the end block
    std::vector<std::string> names;  // UTF-8
    std::string errorText;           // the agent's message (UTF-8)
};
FolderBlockResult ParseFolderBlock(std::span<const uint8_t, kFolderBlockSize> block);
std::array<uint8_t, kFolderBlockSize> MakeFolderBlock(const std::u16string& text, uint64_t freeBytes,
                                                      bool endMarker = false);

}  // namespace morvane
