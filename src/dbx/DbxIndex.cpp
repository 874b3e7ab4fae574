// The message index of a folder file (see DbxIndex.h).
#include "dbx/DbxIndex.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_set>

#include "dbx/DbxEngine.h"
#include "platform/ByteReader.h"

namespace morvane::dbx {

namespace {

std::string HexText(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// The first block of the message the info at `at` describes; 0 when it
// cannot be read, nullopt for a record without entries, which describes
// no message.
std::optional<uint32_t> MessageOfInfo(DbxFile& file, uint32_t at) {
    std::array<uint8_t, kDbxInfoBytes> head{};
    if (file.Read(at, head.data(), head.size()) < head.size() || bytes::Le32(head, 0) != at) return 0;
    const uint8_t count = head[10];
    if (count == 0) return std::nullopt;
    std::vector<uint8_t> entries(size_t{count} * 4);
    if (file.Read(uint64_t{at} + 12, entries.data(), entries.size()) < entries.size()) return 0;
    for (uint8_t k = 0; k < count; ++k) {
        const uint32_t e = bytes::Le32(entries, size_t{k} * 4);
        if ((e & 0x7F) != kDbxInfoMessageIndex) continue;
        if (e & 0x80) return e >> 8;
        std::array<uint8_t, 4> value{};
        const uint64_t from = uint64_t{at} + 12 + entries.size() + (e >> 8);
        return file.Read(from, value.data(), value.size()) == value.size() ? bytes::Le32(value, 0) : 0;
    }
    return 0;
}

}  // namespace

DbxIndex ReadDbxIndex(DbxFile& file) {
    DbxIndex index;
    std::array<uint8_t, 4> word{};
    if (file.Read(kDbxIndexCountAt, word.data(), word.size()) == word.size()) index.counted = bytes::Le32(word, 0);
    if (file.Read(kDbxIndexRootAt, word.data(), word.size()) == word.size()) index.root = bytes::Le32(word, 0);
    if (index.counted == 0 || index.root == 0) return index;
    // No file holds more entries than its size has room for nodes.
    const uint64_t limit = std::min<uint64_t>(index.counted, file.Size() / kDbxTreeEntryBytes + 1);
    const auto damaged = [&index](const std::string& why) {
        if (!index.damage) index.damage = why;
    };
    std::vector<uint32_t> pending{index.root};
    std::unordered_set<uint32_t> seen;
    std::array<uint8_t, kDbxTreeNodeBytes> node{};
    while (!pending.empty() && index.entries.size() < limit) {
        const uint32_t at = pending.back();
        pending.pop_back();
        if (!seen.insert(at).second) {
            damaged("its index names node " + HexText(at) + " twice");
            continue;
        }
        if (uint64_t{at} + kDbxTreeNodeBytes > file.Size()) {
            damaged("its index node " + HexText(at) + " lies past the end of the file (" + HexText(file.Size()) + ")");
            continue;
        }
        file.Read(at, node.data(), node.size());
        if (const auto bad = file.UnreadableIn(at, node.size())) {
            damaged("its index node " + HexText(at) + " cannot be read: " + DbxUnreadableText(*bad));
            continue;
        }
        const uint8_t count = node[17];
        if (bytes::Le32(node, 0) != at || count > kDbxTreeMaxEntries) {
            damaged("its index node " + HexText(at) + " is no index node");
            continue;
        }
        if (const uint32_t child = bytes::Le32(node, 8)) pending.push_back(child);
        for (uint8_t k = 0; k < count && index.entries.size() < limit; ++k) {
            const size_t e = kDbxTreeEntriesAt + size_t{k} * kDbxTreeEntryBytes;
            const uint32_t info = bytes::Le32(node, e);
            if (const uint32_t child = bytes::Le32(node, e + 4)) pending.push_back(child);
            // An empty record describes no message: it is left out, and
            // named only when the header counts a message the scan misses.
            if (const std::optional<uint32_t> first = MessageOfInfo(file, info))
                index.entries.push_back({info, *first});
            else damaged("its index record " + HexText(info) + " describes no message");
        }
    }
    return index;
}

}  // namespace morvane::dbx
