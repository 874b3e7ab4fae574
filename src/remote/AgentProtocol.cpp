/*
 * Turns requests into the byte strings sent to the agent, and the agent's raw messages back into
 * C++ values. Fields in a command end in '*', so a name must not hold one: CommandPathBuffer and
 * CommandSetTimes check that themselves, while callers of CommandText do it first. For list
 * messages the caller classifies, checks the checksum and then parses, since the record parsers do
 * neither; ParseFolderBlock does its own checking. The Serialize and Make functions write the same
 * layouts in the other direction. No state is kept between calls.
 */
#include "remote/AgentProtocol.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "remote/AgentChecksum.h"

namespace morvane {

namespace {

// withZero makes the terminating zero part of the bytes sent: "1*" becomes 3 bytes with it, while
// "13*" is 3 bytes without.
Bytes FromText(std::string_view text, bool withZero) {
    Bytes b(text.begin(), text.end());
    if (withZero) b.push_back(0);
    return b;
}


// A UTF-16 text field: up to its first zero unit or the field's end.
std::string FieldText(const uint8_t* p, size_t units) {
    // A unit ends the text only when both of its bytes are zero. 'A' is stored as 41 00, so
    // testing one byte alone would stop too early.
    size_t n = 0;
    while (n < units && (p[2 * n] | p[2 * n + 1]) != 0) ++n;
    return Utf8FromUtf16LeBytes(p, n);
}

// Writes text into a UTF-16 field, keeping room for its terminating zero.
void PutFieldText(uint8_t* p, size_t units, const std::string& text) {
    std::u16string u = Utf8ToUtf16(text);
    if (u.size() > units - 1) u.resize(units - 1);
    // No terminating zero is written here, so the field must already be zeroed, as the serializers
    // do with b{}. A 32-unit field takes 31 units of text.
    for (size_t i = 0; i < u.size(); ++i) bytes::PutLe16({p, 2 * units}, 2 * i, u[i]);
}

}  // namespace

Bytes CommandCloseSession() { return FromText(AGENT_CMD_CLOSE_SESSION, true); }
Bytes CommandConnectFailed() { return FromText(AGENT_CMD_CONNECT_FAILED, false); }
Bytes CommandListDrives() { return FromText(AGENT_CMD_LIST_DRIVES, false); }
Bytes CommandCloseFile() { return FromText(AGENT_CMD_CLOSE_FILE, false); }
Bytes CommandReconnect() { return FromText(AGENT_CMD_RECONNECT, false); }
Bytes CommandFail() { return FromText(AGENT_FAIL, false); }

bool IsAgentNameUsable(std::string_view name, size_t maxBytes) {
    if (name.empty() || name.size() > maxBytes) return false;
    // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and
    // fail the 0x20 test, refusing names with accents.
    for (unsigned char c : name)
        if (c == '*' || c < 0x20 || c == 0x7F) return false;
    return true;
}

Bytes CommandReadSectors(uint64_t sector, uint32_t wanted, uint32_t received, uint32_t diskIndex) {
    char text[kSectorRequestSize] = {};
    // Sector 2048, 65536 bytes wanted, none received, disk 1 gives "5*2048*65536*0*1*": 17
    // characters, followed by 33 zero bytes.
    std::snprintf(text, sizeof text, "5*%llu*%u*%u*%u*", static_cast<unsigned long long>(sector), wanted, received,
                  diskIndex);
    return Bytes(reinterpret_cast<const uint8_t*>(text), reinterpret_cast<const uint8_t*>(text) + kSectorRequestSize);
}

std::optional<Bytes> CommandPathBuffer(std::string_view command, std::string_view text) {
    // With a two-character command the text may have 257 bytes: 2 + 257 + 1 for the zero fill the
    // 260. The zeroed buffer supplies that last byte.
    if (!IsAgentNameUsable(text, kPathBufferSize - 1 - command.size())) return std::nullopt;
    Bytes b(kPathBufferSize, 0);
    std::memcpy(b.data(), command.data(), command.size());
    std::memcpy(b.data() + command.size(), text.data(), text.size());
    return b;
}

// The text is copied as it stands. A '*' or a zero inside a name would shift or cut the fields, so
// names are checked before they get here.
Bytes CommandText(std::string_view command, std::string_view text) {
    Bytes b(command.begin(), command.end());
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

Bytes CommandWriteResident(int64_t recordSector, int64_t secondSector, int64_t dataOffset, int64_t volumeStart) {
    // Four signed 64-bit decimals with their '*' take at most 4 * (20 + 1) = 84 characters, so
    // this buffer cannot cut them.
    char text[128];
    std::snprintf(text, sizeof text, "%lld*%lld*%lld*%lld*", static_cast<long long>(recordSector),
                  static_cast<long long>(secondSector), static_cast<long long>(dataOffset),
                  static_cast<long long>(volumeStart));
    return CommandText(AGENT_CMD_WRITE_RESIDENT, text);
}

Bytes CommandWriteSectors(int64_t sector, int64_t length, uint16_t count, bool flag1, bool flag2) {
    char text[128];
    std::snprintf(text, sizeof text, "%lld*%lld*%u*%d*%d*", static_cast<long long>(sector),
                  static_cast<long long>(length), static_cast<unsigned>(count), flag1 ? 1 : 0, flag2 ? 1 : 0);
    return CommandText(AGENT_CMD_WRITE_SECTORS, text);
}

std::optional<Bytes> CommandSetTimes(std::string_view name, uint32_t createLow, uint32_t createHigh, uint32_t modifyLow,
                                     uint32_t modifyHigh, int timeKind) {
    if (!IsAgentNameUsable(name)) return std::nullopt;
    char head[96];
    // The numbers take at most 44 characters here. The name, up to 255 bytes, is appended to a
    // std::string afterwards and so does not depend on this buffer.
    std::snprintf(head, sizeof head, "%u*%u*%u*%u*", createLow, createHigh, modifyLow, modifyHigh);
    std::string text = head;
    text.append(name);
    text += "*" + std::to_string(timeKind) + "*";
    return CommandText(AGENT_CMD_SET_TIMES, text);
}

std::array<uint8_t, kListAckSize> ListAck(size_t receivedBytes) {
    std::array<uint8_t, kListAckSize> ack{};
    const std::string n = std::to_string(receivedBytes);
    // A count of 1532 fills all four bytes and leaves no terminating zero; a count of 7 would give
    // '7' and three zeros.
    std::memcpy(ack.data(), n.data(), std::min(n.size(), ack.size()));
    return ack;
}

std::string ReplyText(std::span<const uint8_t> bytes) {
    size_t n = 0;
    while (n < bytes.size() && bytes[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

bool ReplyIs(std::span<const uint8_t> bytes, std::string_view text) {
    // The extra byte is the zero. It is what tells "NULL" from "NULLNULL", whose fifth byte is
    // 'N'.
    if (bytes.size() < text.size() + 1) return false;
    return std::memcmp(bytes.data(), text.data(), text.size()) == 0 && bytes[text.size()] == 0;
}

FileExistsReply ParseFileExistsReply(std::string_view text) {
    FileExistsReply r;
    const size_t dash = text.find('-');
    // "4096-Y" gives exists with size 4096. Without a dash, or with anything but 'Y' right after
    // the first one, the default answer (not existing, size 0) is returned.
    if (dash == std::string_view::npos || dash + 1 >= text.size() || text[dash + 1] != 'Y') return r;
    r.exists = true;
    uint64_t size = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + dash, size);
    // from_chars stops quietly at the first non-digit, so the end pointer is compared too: "12x-Y"
    // leaves the size at 0, though the file still counts as existing.
    if (ec == std::errc() && ptr == text.data() + dash) r.size = size;
    return r;
}

RemoteDiskRecord ParseRemoteDiskRecord(std::span<const uint8_t, kRemoteDiskRecordSize> b) {
    using namespace agent_offsets;
    RemoteDiskRecord r;
    // Model, serial and sector count adjoin at 0, 64 and 132. A text that fills its field has no
    // zero, and the unit count is what keeps it from running into the next field.
    r.model = FieldText(b.data() + kDiskModel, kDiskModelUnits);
    r.serial = FieldText(b.data() + kDiskSerial, kDiskSerialUnits);
    r.sectorCount = bytes::Le64(b, kDiskSectors);
    return r;
}

RemotePartitionRecord ParseRemotePartitionRecord(std::span<const uint8_t, kRemotePartitionRecordSize> b) {
    using namespace agent_offsets;
    RemotePartitionRecord r;
    r.startSector = bytes::Le64(b, kPartStart);
    r.sectorCount = bytes::Le64(b, kPartSectors);
    r.rootPath = FieldText(b.data() + kPartRoot, kPartRootUnits);
    r.label = FieldText(b.data() + kPartLabel, kPartLabelUnits);
    std::memcpy(r.bootSector.data(), b.data() + kPartBoot, 512);
    r.partitionType = bytes::Le32(b, kPartType);
    return r;
}

std::array<uint8_t, kRemoteDiskRecordSize> SerializeRemoteDiskRecord(const RemoteDiskRecord& r) {
    using namespace agent_offsets;
    // Zeroing first supplies the terminating zeros that PutFieldText leaves out and the two link
    // fields, which are not written below.
    std::array<uint8_t, kRemoteDiskRecordSize> b{};
    PutFieldText(b.data() + kDiskModel, kDiskModelUnits, r.model);
    PutFieldText(b.data() + kDiskSerial, kDiskSerialUnits, r.serial);
    bytes::PutLe64(b, kDiskSectors, r.sectorCount);
    return b;
}

std::array<uint8_t, kRemotePartitionRecordSize> SerializeRemotePartitionRecord(const RemotePartitionRecord& r) {
    using namespace agent_offsets;
    std::array<uint8_t, kRemotePartitionRecordSize> b{};
    bytes::PutLe64(b, kPartStart, r.startSector);
    bytes::PutLe64(b, kPartSectors, r.sectorCount);
    PutFieldText(b.data() + kPartRoot, kPartRootUnits, r.rootPath);
    PutFieldText(b.data() + kPartLabel, kPartLabelUnits, r.label);
    std::memcpy(b.data() + kPartBoot, r.bootSector.data(), 512);
    bytes::PutLe32(b, kPartType, r.partitionType);
    return b;
}

ListMessageKind ClassifyListMessage(std::span<const uint8_t, kRemoteListMessageSize> msg) {
    // The end markers carry no checksum that is looked at, so a message has to be classified
    // before ListRecordChecksumOk is asked.
    if (ReplyIs(msg, "NULL")) return ListMessageKind::EndOfDisks;
    if (ReplyIs(msg, "NULLNULL")) return ListMessageKind::EndOfAll;
    return ListMessageKind::Record;
}

bool ListRecordChecksumOk(std::span<const uint8_t, kRemoteListMessageSize> msg, size_t recordSize) {
    // The sum covers the record alone, 74 words for a disk and 332 for a partition. Bytes between
    // the record and offset 1530 do not count.
    return AgentChecksum(msg.data(), recordSize / 2) == bytes::Le16(msg, kRemoteListChecksumOffset);
}

std::array<uint8_t, kRemoteListMessageSize> MakeListMessage(std::span<const uint8_t> record) {
    std::array<uint8_t, kRemoteListMessageSize> m{};
    // The cap keeps a long record from running into the checksum at 1530. The sum takes n / 2
    // words, so a record needs an even length to be covered whole.
    const size_t n = std::min(record.size(), kRemoteListChecksumOffset);
    std::memcpy(m.data(), record.data(), n);
    bytes::PutLe16(m, kRemoteListChecksumOffset, AgentChecksum(m.data(), n / 2));
    return m;
}

bool IsListedPartitionType(uint32_t type) {
    switch (type) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 7:
    case 11:
    case 12:
    case 14:
    case 15:
    case 0x42:
    case 0x86:
    case 0x87: return true;
    default: return false;
    }
}

bool SectorBlockOk(std::span<const uint8_t, kSectorBlockSize> block, uint32_t requested, uint16_t expected) {
    // The clamp keeps the sum out of the checksum field at 65536. A last piece of 34464 bytes has
    // 17232 words checked, and the rest of the data area is ignored.
    const size_t bytes = std::min<size_t>(requested, kSectorBlockData);
    const uint16_t sum = AgentChecksum(block.data(), bytes / 2);
    // The local variable bytes does not hide the namespace of that name, because lookup before
    // "::" ignores variables.
    const uint16_t count = bytes::Le16(block, kSectorBlockCountOffset);
    return sum == bytes::Le16(block, kSectorBlockChecksumOffset) && count <= expected;
}

FolderBlockResult ParseFolderBlock(std::span<const uint8_t, kFolderBlockSize> block) {
    FolderBlockResult r;
    const uint16_t field = bytes::Le16(block, kFolderBlockChecksumOffset);
    // Tested before the checksum, as 0 here marks the end. A block without names is not mistaken
    // for it: 4000 zero words have the checksum 0xFFFF.
    if (field == 0) {
        r.kind = FolderBlockResult::Kind::End;
        return r;
    }
    r.freeBytes = bytes::Le64(block, kFolderBlockFreeOffset);
    if (AgentChecksum(block.data(), kFolderBlockText / 2) != field) {
        r.kind = FolderBlockResult::Kind::BadChecksum;
        return r;
    }
    const std::u16string text = Utf16FromLeBytes(block.data(), [&] {
        size_t n = 0;
        while (n < kFolderBlockText / 2 && (block[2 * n] | block[2 * n + 1]) != 0) ++n;
        return n;
    }());
    const size_t last = text.rfind(u'*');
    if (last == std::u16string::npos) {
        // Text without any '*' is not a list of names but the agent's message. An empty text is a
        // valid block that holds no names.
        r.kind = text.empty() ? FolderBlockResult::Kind::Names : FolderBlockResult::Kind::Error;
        r.errorText = Utf16ToUtf8(text);
        return r;
    }
    r.kind = FolderBlockResult::Kind::Names;
    size_t start = 0;
    // For "a*b*" last is 3: the first turn takes "a" and moves start to 2, the second takes "b"
    // and moves it to 4, which ends the loop. As start never passes last inside the loop, find
    // always meets a '*'.
    while (start <= last) {
        const size_t star = text.find(u'*', start);
        const std::u16string name = text.substr(start, star - start);
        start = star + 1;
        // A name becomes a path component of later commands: keep only
        // names that cannot step out of or split a path.
        const std::string utf8 = Utf16ToUtf8(name);
        if (!IsAgentNameUsable(utf8) || utf8 == "." || utf8 == ".." || utf8.find_first_of("\\/") != std::string::npos)
            continue;
        r.names.push_back(utf8);
    }
    return r;
}

std::array<uint8_t, kFolderBlockSize> MakeFolderBlock(const std::u16string& text, uint64_t freeBytes, bool endMarker) {
    std::array<uint8_t, kFolderBlockSize> b{};
    const size_t units = std::min(text.size(), kFolderBlockText / 2);
    for (size_t i = 0; i < units; ++i) bytes::PutLe16(b, 2 * i, text[i]);
    // The sum includes the zero padding, so it is taken over all 4000 words and after the text is
    // in place.
    bytes::PutLe16(b, kFolderBlockChecksumOffset, endMarker ? 0 : AgentChecksum(b.data(), kFolderBlockText / 2));
    bytes::PutLe64(b, kFolderBlockFreeOffset, freeBytes);
    return b;
}

}  // namespace morvane
