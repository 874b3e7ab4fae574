#pragma once
// The program's CRC-32 in the pointer-and-size form the fixture builders use.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/Crc32.h"

namespace morvane::test {

// Carries crc over the bytes with no inversion at either end: PST and
// compressed RTF start it at 0 and store it as it ends.
inline uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t size) {
    return morvane::Crc32Update(crc, std::span<const uint8_t>(data, size));
}

// The usual CRC-32 (GPT headers and entries, zip): inverted before and after.
inline uint32_t Crc32(const uint8_t* data, size_t size) {
    return morvane::Crc32(std::span<const uint8_t>(data, size));
}

}  // namespace morvane::test
