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
