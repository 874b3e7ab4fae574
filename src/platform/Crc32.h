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
constexpr std::array<uint32_t, 256> MakeCrc32Table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
inline constexpr std::array<uint32_t, 256> kCrc32Table = MakeCrc32Table();
}  // namespace detail

// The register after the bytes of data, starting from crc (no inversion).
constexpr uint32_t Crc32Update(uint32_t crc, std::span<const uint8_t> data) {
    for (const uint8_t b : data) crc = detail::kCrc32Table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc;
}

// The common CRC-32 of data.
constexpr uint32_t Crc32(std::span<const uint8_t> data) { return ~Crc32Update(0xFFFFFFFFu, data); }

}  // namespace morvane
