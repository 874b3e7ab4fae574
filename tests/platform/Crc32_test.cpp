// The program's CRC-32 in both its forms, against published check values.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Crc32.h"

using namespace morvane;

namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

TEST(Crc32, CheckValuesOfBothForms) {
    struct Case {
        std::string_view text;
        uint32_t common;  // register from all ones, inverted at the end
        uint32_t bare;    // register from 0, not inverted
    };
    const std::vector<Case> cases = {
        {"", 0x00000000u, 0x00000000u},
        {"123456789", 0xCBF43926u, 0x2DFD2D88u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u, 0xB9C60808u},
        {std::string_view("\0\0\0\0", 4), 0x2144DF1Cu, 0x00000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(Crc32(Bytes(c.text)), c.common);
        EXPECT_EQ(Crc32Update(0, Bytes(c.text)), c.bare);
    }
    static_assert(Crc32(std::span<const uint8_t>{}) == 0);
}

TEST(Crc32, UpdateRunsOnAcrossPieces) {
    const auto all = Bytes("The quick brown fox jumps over the lazy dog");
    for (size_t cut = 0; cut <= all.size(); cut += 7) {
        const uint32_t first = Crc32Update(0xFFFFFFFFu, all.first(cut));
        EXPECT_EQ(~Crc32Update(first, all.subspan(cut)), Crc32(all)) << "cut at " << cut;
    }
}

// The register one bit at a time, as the polynomial defines it.
uint32_t BitwiseCrc32Update(uint32_t crc, std::span<const uint8_t> data) {
    for (const uint8_t b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc;
}

TEST(Crc32, TableMatchesTheBitwiseRegisterOnAnyLengthAndAlignment) {
    std::vector<uint8_t> buffer(70000);
    uint32_t state = 1;
    for (uint8_t& b : buffer) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 16);
    }
    const std::span<const uint8_t> all(buffer);
    // Every length to three times the eight bytes taken at once, at every
    // start within a word, from 0, all ones and another start value.
    for (const uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        for (size_t offset = 0; offset < 8; ++offset) {
            for (size_t size = 0; size <= 25; ++size) {
                const auto data = all.subspan(offset, size);
                EXPECT_EQ(Crc32Update(start, data), BitwiseCrc32Update(start, data))
                    << "start " << start << " offset " << offset << " size " << size;
            }
        }
    }
    for (const size_t size : {255u, 4093u, 8180u, 65536u, 69993u}) {
        const auto data = all.subspan(all.size() - size);
        EXPECT_EQ(Crc32Update(0, data), BitwiseCrc32Update(0, data)) << size;
        EXPECT_EQ(Crc32(data), ~BitwiseCrc32Update(0xFFFFFFFFu, data)) << size;
    }
}
