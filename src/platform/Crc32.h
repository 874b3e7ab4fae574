#pragma once
// The one CRC-32 of the program: reflected, polynomial 0xEDB88320, table
// driven. Crc32() is the common form (register starts at all ones and is
// inverted at the end: GPT headers, ZIP); Crc32Update() runs the bare
// register from a given value, for formats that start at 0 and do not
// invert (PST block and page trailers, compressed RTF, name-map hashes).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace morvane {

namespace detail {
// Eight tables: [0] is the byte-at-a-time table; [k][i] is the register
// after byte i followed by k zero bytes, so that eight bytes are folded in
// with eight look-ups and no dependency between them ("slicing by 8").
inline constexpr size_t kCrc32Slices = 8;
using Crc32Tables = std::array<std::array<uint32_t, 256>, kCrc32Slices>;

constexpr Crc32Tables MakeCrc32Tables() {
    Crc32Tables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables[0][i] = c;
    }
    for (size_t k = 1; k < kCrc32Slices; ++k)
        for (size_t i = 0; i < 256; ++i)
            tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF];
    return tables;
}
inline constexpr Crc32Tables kCrc32Tables = MakeCrc32Tables();

// Four bytes as a little-endian word (one load on the usual targets).
constexpr uint32_t Crc32Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
}  // namespace detail

// The register after the bytes of data, starting from crc (no inversion).
constexpr uint32_t Crc32Update(uint32_t crc, std::span<const uint8_t> data) {
    const auto& t = detail::kCrc32Tables;
    const uint8_t* p = data.data();
    size_t left = data.size();
    for (; left >= detail::kCrc32Slices; p += detail::kCrc32Slices, left -= detail::kCrc32Slices) {
        const uint32_t lo = crc ^ detail::Crc32Le32(p);
        const uint32_t hi = detail::Crc32Le32(p + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; left > 0; ++p, --left) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc;
}

// The common CRC-32 of data.
constexpr uint32_t Crc32(std::span<const uint8_t> data) { return ~Crc32Update(0xFFFFFFFFu, data); }

}  // namespace morvane
