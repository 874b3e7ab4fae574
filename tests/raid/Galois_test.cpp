// GF(2^8) of the RAID 6 Q parity: the compile-time tables, products,
// quotients and the block operations the rebuild uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "raid/Galois.h"

using namespace morvane;

namespace {

// Carry-less product reduced by 0x11D, bit by bit: an independent reference.
uint8_t SlowProduct(uint8_t a, uint8_t b) {
    // Wider than a byte, so the bit shifted out of bit 7 stays visible at 0x100 for the reduction.
    unsigned x = a;
    unsigned r = 0;
    for (int bit = 0; bit < 8; ++bit) {
        // Addition in this field is XOR, so the partial products a times 2^bit are gathered
        // without carries.
        if (b & (1u << bit)) r ^= x;
        x <<= 1;
        // Keeps x below 256 for the next round: 0x80 doubled is 0x100, and XOR with 0x11D leaves
        // 0x1D, the 29 that follows 128 in the exp table.
        if (x & 0x100) x ^= 0x11D;
    }
    return static_cast<uint8_t>(r);
}

}  // namespace

TEST(Galois, TablesBeginAsPublished) {
    const std::vector<uint8_t> expBegin = {1, 2, 4, 8, 16, 32, 64, 128, 29, 58};
    for (size_t i = 0; i < expBegin.size(); ++i) EXPECT_EQ(gf::kTables.exp[i], expBegin[i]) << "exp " << i;
    const std::vector<uint8_t> logFrom1 = {0, 1, 25, 2, 50, 26, 198, 3, 223};
    for (size_t i = 0; i < logFrom1.size(); ++i) EXPECT_EQ(gf::kTables.log[i + 1], logFrom1[i]) << "log " << i + 1;
    // Exponent 255 does not wrap in the table itself, so a product whose logs add up to 255 must
    // be folded to exponent 0 before the lookup.
    EXPECT_EQ(gf::kTables.exp[255], 0);
    EXPECT_EQ(gf::kTables.log[0], 0);
    // exp is a bijection of 0..254 onto 1..255 and log its inverse.
    std::vector<int> hits(256, 0);
    for (unsigned e = 0; e < 255; ++e) {
        ++hits[gf::kTables.exp[e]];
        EXPECT_EQ(gf::kTables.log[gf::kTables.exp[e]], e);
    }
    EXPECT_EQ(hits[0], 0);
    for (unsigned v = 1; v < 256; ++v) EXPECT_EQ(hits[v], 1) << v;
    static_assert(gf::Mul(142, 2) == 1, "tables are usable at compile time");
}

TEST(Galois, ProductsAndQuotients) {
    // Exponent sum 255 gives 1, not 0.
    EXPECT_EQ(gf::Mul(142, 2), 1);
    // log[0] and log[1] are both 0, so by logs alone 0 times 77 would come out as 77; zero
    // operands need their own case.
    EXPECT_EQ(gf::Mul(0, 77), 0);
    EXPECT_EQ(gf::Mul(77, 0), 0);
    EXPECT_EQ(gf::Div(0, 9), 0);
    EXPECT_EQ(gf::Pow2(0), 1);
    EXPECT_EQ(gf::Pow2(8), 29);
    EXPECT_EQ(gf::Pow2(255), 1);
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            const auto x = static_cast<uint8_t>(a);
            const auto y = static_cast<uint8_t>(b);
            ASSERT_EQ(gf::Mul(x, y), SlowProduct(x, y)) << a << " x " << b;
            if (b != 0) {
                // Multiplying back suffices here, as the line above has just checked Mul for this
                // pair against the bitwise reference.
                ASSERT_EQ(gf::Mul(gf::Div(x, y), y), x) << a << " / " << b;
            }
        }
    }
}

TEST(Galois, BlockOperations) {
    // 37 is odd, so a loop taking several bytes at a time would be left with a tail.
    std::vector<uint8_t> src(37);
    std::vector<uint8_t> base(37);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = static_cast<uint8_t>(i * 53 + 7);
        base[i] = static_cast<uint8_t>(i * 11 + 200);
    }
    std::vector<uint8_t> x = base;
    gf::XorBlock(x.data(), src.data(), x.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(x[i], base[i] ^ src[i]) << i;

    for (uint8_t coef : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{29}, uint8_t{255}}) {
        std::vector<uint8_t> acc = base;
        // Adds the product into acc, while MulBlock below overwrites its target.
        gf::MulXorBlock(acc.data(), src.data(), coef, acc.size());
        std::vector<uint8_t> prod(src.size());
        gf::MulBlock(prod.data(), src.data(), coef, prod.size());
        for (size_t i = 0; i < acc.size(); ++i) {
            EXPECT_EQ(acc[i], base[i] ^ SlowProduct(src[i], coef)) << int{coef} << " @" << i;
            EXPECT_EQ(prod[i], SlowProduct(src[i], coef)) << int{coef} << " @" << i;
        }
        // A product by 0 is all zeros and cannot be divided back to src.
        if (coef == 0) continue;
        gf::DivBlock(prod.data(), prod.data(), coef, prod.size());  // in place
        EXPECT_EQ(prod, src) << int{coef};
    }
}
