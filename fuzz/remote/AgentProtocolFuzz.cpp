// libFuzzer target for the readers of what a remote recovery agent sends:
// list messages with disk and partition records, sector blocks, folder
// blocks and text replies. Byte 0 chooses the reader; the rest is the
// message (padded with zeros or cut to the reader's fixed size).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "../common/FuzzRate.h"
#include "remote/AgentProtocol.h"

using namespace morvane;

namespace {

// Returns exactly N bytes whatever the input length, which is what makes the fixed-extent spans
// built over the result valid. Those spans borrow the vector, so it has to outlive them.
template <size_t N>
std::vector<uint8_t> Fixed(const uint8_t* data, size_t size) {
    std::vector<uint8_t> v(N, 0);
    std::memcpy(v.data(), data, size < N ? size : N);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CountFuzzInput();
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    // The mode byte is consumed here, so size can be 0 from now on and each reader must cope with
    // an empty message.
    ++data;
    --size;
    switch (mode % 5) {
    case 0: {
        auto msg = Fixed<kRemoteListMessageSize>(data, size);
        std::span<const uint8_t, kRemoteListMessageSize> m(msg.data(), kRemoteListMessageSize);
        if (ClassifyListMessage(m) == ListMessageKind::Record) {
            // Both record sizes are tried on the same message and the results are dropped: a
            // failed checksum does not stop the parsing below, so the parsers also see damaged
            // records.
            ListRecordChecksumOk(m, kRemoteDiskRecordSize);
            ListRecordChecksumOk(m, kRemotePartitionRecordSize);
            const RemoteDiskRecord disk = ParseRemoteDiskRecord(
                std::span<const uint8_t, kRemoteDiskRecordSize>(msg.data(), kRemoteDiskRecordSize));
            const RemotePartitionRecord part = ParseRemotePartitionRecord(
                std::span<const uint8_t, kRemotePartitionRecordSize>(msg.data(), kRemotePartitionRecordSize));
            IsListedPartitionType(part.partitionType);
            // What was read must survive being written and read again.
            const auto diskBytes = SerializeRemoteDiskRecord(disk);
            const RemoteDiskRecord disk2 = ParseRemoteDiskRecord(diskBytes);
            if (disk2.sectorCount != disk.sectorCount) std::abort();
            const auto partBytes = SerializeRemotePartitionRecord(part);
            const RemotePartitionRecord part2 = ParseRemotePartitionRecord(partBytes);
            if (part2.startSector != part.startSector || part2.sectorCount != part.sectorCount ||
                part2.bootSector != part.bootSector || part2.partitionType != part.partitionType)
                std::abort();
            // A message built from a serialized partition record must carry a checksum that the
            // reader's own check accepts.
            const auto again = MakeListMessage(partBytes);
            if (!ListRecordChecksumOk(again, kRemotePartitionRecordSize)) std::abort();
        }
        break;
    }
    case 1: {
        auto block = Fixed<kSectorBlockSize>(data, size);
        std::span<const uint8_t, kSectorBlockSize> b(block.data(), kSectorBlockSize);
        uint32_t requested = 0;
        uint16_t expected = 0;
        // The request and the expected value come from the last six bytes: with size 10, requested
        // is read from offset 4 and expected from offset 8. The guard keeps the subtraction from
        // wrapping; shorter input leaves both at 0. memcpy is used because the offsets may be
        // unaligned.
        if (size >= 6) {
            std::memcpy(&requested, data + size - 6, 4);
            std::memcpy(&expected, data + size - 2, 2);
        }
        SectorBlockOk(b, requested, expected);
        SectorBlockOk(b, static_cast<uint32_t>(kSectorBlockData), 128);
        break;
    }
    case 2: {
        auto block = Fixed<kFolderBlockSize>(data, size);
        const FolderBlockResult r = ParseFolderBlock(
            std::span<const uint8_t, kFolderBlockSize>(block.data(), kFolderBlockSize));
        for (const std::string& name : r.names)
            if (name.size() > kFolderBlockText * 2) std::abort();
        break;
    }
    case 3: {
        // Unlike the block readers, these get the input at its true length, with no padding and no
        // terminating zero to rely on.
        const std::span<const uint8_t> bytes(data, size);
        const std::string text = ReplyText(bytes);
        if (text.size() > size) std::abort();
        ReplyIs(bytes, "OK");
        ParseFileExistsReply(std::string_view(reinterpret_cast<const char*>(data), size));
        break;
    }
    case 4: {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        // A name that carries the field separator never reaches a command.
        const bool usable = IsAgentNameUsable(text);
        // The check runs one way: an unusable name must yield no command, while a usable one may
        // still be refused.
        if (!usable && CommandSetTimes(text, 1, 2, 3, 4, 0)) std::abort();
        // For a text such as "a*b", the name must be unusable and the path command refused.
        if (text.find('*') != std::string_view::npos && (usable || CommandPathBuffer("3*", text))) std::abort();
        CommandText("6*", text);
        break;
    }
    }
    return 0;
}
