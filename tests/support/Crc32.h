#pragma once
// CRC-32 with the reflected polynomial 0xEDB88320 (zip, GPT, PST, compressed
// RTF), for building and checking fixtures apart from the program's code.
#include <array>
#include <cstddef>
#include <cstdint>

namespace morvane::test {

// Carries crc over the bytes with no inversion at either end: PST and
// compressed RTF start it at 0 and store it as it ends.
inline uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t size) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// The usual CRC-32 (GPT headers and entries, zip): inverted before and after.
inline uint32_t Crc32(const uint8_t* data, size_t size) { return ~Crc32Update(0xFFFFFFFFu, data, size); }

}  // namespace morvane::test
