#pragma once
// Building source items and reading files for the item-writer tests.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "email/MapiDate.h"
#include "platform/Text.h"
#include "pst/PstItem.h"

namespace morvane::mapi {

// A FILETIME as the reader stores it (8 little-endian bytes).
inline pst::PstBytes SourceFileTime(uint64_t ticks) {
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(ticks >> (8 * i));
    return b;
}

// A double as the reader stores it (8 little-endian bytes).
inline pst::PstBytes SourceDouble(double value) { return SourceFileTime(std::bit_cast<uint64_t>(value)); }

// FILETIME ticks of a time in seconds since 1970 (UTC).
inline uint64_t SourceTicks(int64_t unixSeconds) {
    return kFileTimeUnixEpochTicks + static_cast<uint64_t>(unixSeconds) * kFileTimeTicksPerSecond;
}

inline void SourceSubject(pst::PstItem& item, const std::string& subject) {
    item.Mail().pSubject = pst::PstSubject{0, 0, subject};
}

// A stored multi-valued text from raw entries: the count, each entry's
// offset, then the entries.
inline std::vector<uint8_t> SourceMultiRaw(const std::vector<std::string>& entries) {
    std::vector<uint8_t> out;
    const auto put32 = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put32(static_cast<uint32_t>(entries.size()));
    uint32_t offset = static_cast<uint32_t>(4 + 4 * entries.size());
    for (const std::string& e : entries) {
        put32(offset);
        offset += static_cast<uint32_t>(e.size());
    }
    for (const std::string& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
}

// UTF-16LE bytes of a UTF-8 text, as a Unicode file stores a multi-valued entry.
inline std::string SourceLe(std::string_view utf8) { return Utf16ToLeBytes(Utf8ToUtf16(utf8)); }

// A tag or dispid as 8 upper-case hex digits, as the writer tests describe calls.
inline std::string Hex8(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

inline std::string ReadFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace morvane::mapi
