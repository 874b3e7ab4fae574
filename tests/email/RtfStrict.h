#pragma once
// A decoder of compressed RTF that follows the published format strictly, as
// the peers that read our output do: COMPSIZE counts exactly the bytes after
// its own field, the CRC is checked (by the tests' own CRC, independent of
// the writer's), and the end reference (a reference to the dictionary's write
// position) is the last token, after which no byte may follow. The text
// decoded must be RAWSIZE bytes long. nullopt for anything else.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Crc32.h"
#include "pst/PstConvert.h"

namespace morvane::test {

inline std::optional<std::string> StrictRtfText(std::span<const uint8_t> v) {
    auto le32 = [&](size_t at) {
        return uint32_t{v[at]} | uint32_t{v[at + 1]} << 8 | uint32_t{v[at + 2]} << 16 | uint32_t{v[at + 3]} << 24;
    };
    if (v.size() < 16 || le32(0) + 4 != v.size() || le32(8) != 0x75465A4C) return std::nullopt;
    if (Crc32Update(0, v.data() + 16, v.size() - 16) != le32(12)) return std::nullopt;
    std::string dict(morvane::pst::RtfInitialDictionary());
    dict.resize(4096, '\0');
    size_t write = 207;
    std::string out;
    size_t p = 16;
    while (p < v.size()) {
        const uint8_t control = v[p++];
        for (int bit = 0; bit < 8 && p < v.size(); ++bit) {
            if (control & (1u << bit)) {
                if (p + 2 > v.size()) return std::nullopt;
                const unsigned word = unsigned{v[p]} << 8 | v[p + 1];
                p += 2;
                const size_t offset = word >> 4;
                if (offset == write) return out.size() == le32(4) && p == v.size() ? std::optional(out) : std::nullopt;
                for (size_t i = 0; i < (word & 0xF) + 2u; ++i) {
                    const char c = dict[(offset + i) % 4096];
                    out.push_back(c);
                    dict[write] = c;
                    write = (write + 1) % 4096;
                }
            } else {
                out.push_back(static_cast<char>(v[p]));
                dict[write] = static_cast<char>(v[p++]);
                write = (write + 1) % 4096;
            }
        }
    }
    return std::nullopt;  // no end reference
}

}  // namespace morvane::test
