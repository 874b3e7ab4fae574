/*
 * Checks the fixed-width loads, stores and appends of the bytes namespace against small buffers
 * whose contents are known byte by byte. A load takes a span and a position and gives 0 when the
 * field does not fit, so Fits is tested on its own as the way to tell that 0 from a stored one. A
 * store that does not fit leaves the buffer as it was, while an append makes its own room at the
 * end of the vector.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/ByteReader.h"

using namespace morvane;

namespace {

// 0x01 0x02 ... 0x0A: every field's bytes are distinct, so a swapped or
// shifted byte shows.
constexpr std::array<uint8_t, 10> kData{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};

}  // namespace

TEST(ByteReader, FieldsInsideAndAtTheEdgeOfTheSpan) {
    struct Case {
        const char* what;
        uint64_t got;
        uint64_t want;
    };
    const std::span<const uint8_t> s(kData);
    // Le16 at 8 takes 0x09 as the low byte and 0x0A as the high one, hence 0x0A09; Be32 at 6 takes
    // 0x07 as the highest, hence 0x0708090A. SIZE_MAX - 3 plus a width of 8 wraps to 4, which is
    // within 10, so a bounds check that adds position and width would let that read through.
    const Case cases[] = {
        {"U8 first", bytes::U8(s, 0), 0x01},
        {"U8 last", bytes::U8(s, 9), 0x0A},
        {"Le16", bytes::Le16(s, 0), 0x0201},
        {"Le16 ending on the last byte", bytes::Le16(s, 8), 0x0A09},
        {"Le24", bytes::Le24(s, 1), 0x040302},
        {"Le32", bytes::Le32(s, 2), 0x06050403},
        {"Le48", bytes::Le48(s, 4), 0x0A0908070605},
        {"Le64", bytes::Le64(s, 0), 0x0807060504030201},
        {"Le64 ending on the last byte", bytes::Le64(s, 2), 0x0A09080706050403},
        {"Be16", bytes::Be16(s, 0), 0x0102},
        {"Be32", bytes::Be32(s, 6), 0x0708090A},
        {"Be64", bytes::Be64(s, 1), 0x0203040506070809},
        // A field that straddles the end, or starts at or beyond it, reads 0.
        {"U8 at the size", bytes::U8(s, 10), 0},
        {"Le16 straddling", bytes::Le16(s, 9), 0},
        {"Le32 straddling", bytes::Le32(s, 7), 0},
        {"Le64 straddling", bytes::Le64(s, 3), 0},
        {"Be32 straddling", bytes::Be32(s, 8), 0},
        {"Le32 far beyond", bytes::Le32(s, 1000), 0},
        {"Le16 at the largest position", bytes::Le16(s, SIZE_MAX), 0},
        {"Le64 at a position that wraps", bytes::Le64(s, SIZE_MAX - 3), 0},
        {"Le32 of an empty span", bytes::Le32(std::span<const uint8_t>(), 0), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(ByteReader, SignedFieldsAreTwosComplementOfTheirWidth) {
    const std::array<uint8_t, 8> neg{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(bytes::LeS16(neg, 0), -2);
    EXPECT_EQ(bytes::LeS32(neg, 0), -2);
    EXPECT_EQ(bytes::LeS64(neg, 0), -2);
    // Bytes 6 and 7 are both 0xFF, so 16 bits still fit; the 32-bit read at the same position
    // would need bytes 8 and 9 as well.
    EXPECT_EQ(bytes::LeS16(neg, 6), -1);
    EXPECT_EQ(bytes::LeS32(neg, 6), 0) << "out of bounds reads 0, not a sign-extended garbage value";
    // 0x7FFF has a clear top bit, so widening must leave it positive.
    const std::array<uint8_t, 2> pos{0xFF, 0x7F};
    EXPECT_EQ(bytes::LeS16(pos, 0), 0x7FFF);
}

TEST(ByteReader, FitsTellsAShortBufferFromAStoredZero) {
    struct Case {
        size_t size, pos, width;
        bool fits;
    };
    // A field of width 0 fits at the size itself but not beyond it. In the last two cases position
    // plus width wraps to 1.
    const Case cases[] = {
        {10, 0, 10, true},  {10, 6, 4, true}, {10, 7, 4, false},        {10, 10, 0, true},
        {10, 11, 0, false}, {0, 0, 1, false}, {10, SIZE_MAX, 2, false}, {10, 2, SIZE_MAX, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bytes::Fits(c.size, c.pos, c.width), c.fits) << c.size << " " << c.pos << " " << c.width;
    EXPECT_TRUE(bytes::Fits(std::span<const uint8_t>(kData), 6, 4));
    EXPECT_FALSE(bytes::Fits(std::span<const uint8_t>(kData), 7, 4));
}

TEST(ByteReader, StoresAreLittleEndianAndNeverWriteOutOfBounds) {
    // The 0xAA filler shows which bytes a store has touched.
    std::vector<uint8_t> buf(12, 0xAA);
    bytes::PutLe16(buf, 0, 0x0201);
    bytes::PutLe32(buf, 2, 0x06050403);
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}), buf);
    // Fills bytes 4 to 11, ending exactly on the last one.
    bytes::PutLe64(buf, 4, 0x0C0B0A0908070605);
    EXPECT_EQ(bytes::Le64(buf, 4), 0x0C0B0A0908070605u);
    EXPECT_EQ(bytes::Le32(buf, 0), 0x04030201u) << "bytes before the field stay";

    // Fields that do not fit change nothing.
    const std::vector<uint8_t> before = buf;
    // The first three stores run one byte past the end, so even a partial write would show.
    bytes::PutLe16(buf, 11, 0xFFFF);
    bytes::PutLe32(buf, 9, 0xFFFFFFFF);
    bytes::PutLe64(buf, 5, ~uint64_t{0});
    bytes::PutLe32(buf, SIZE_MAX, 0xFFFFFFFF);
    EXPECT_EQ(buf, before);

    // Appends grow the buffer by the field's width, low byte first.
    std::vector<uint8_t> grown{0xAA};
    bytes::AppendLe16(grown, 0x0201);
    bytes::AppendLe32(grown, 0x06050403);
    bytes::AppendLe64(grown, 0x0E0D0C0B0A090807);
    EXPECT_EQ((std::vector<uint8_t>{0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                                    0x0D, 0x0E}),
              grown);
}
