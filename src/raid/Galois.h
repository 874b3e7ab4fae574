#pragma once
// GF(2^8) arithmetic of the RAID 6 Q parity: the field of the polynomial
// 0x11D (x^8 + x^4 + x^3 + x^2 + 1) with generator 2. The exponent and
// logarithm tables are built at compile time, so any thread may use them.
// Block operations work on byte runs of any length (a whole block or the part
// of one that a read wants).
#include <array>
#include <cstddef>
#include <cstdint>

namespace morvane::gf {

inline constexpr unsigned kPolynomial = 0x11D;

struct Tables {
    // exp[e] = 2^e for e = 0..254; exp[255] = 0 (never used).
    std::array<uint8_t, 256> exp{};
    // log[x] = e with 2^e = x for x = 1..255; log[0] = 0 (never used).
    std::array<uint8_t, 256> log{};
};

constexpr Tables MakeTables() {
    Tables t;
    unsigned x = 1;
    for (unsigned e = 0; e < 255; ++e) {
        t.exp[e] = static_cast<uint8_t>(x);
        t.log[x] = static_cast<uint8_t>(e);
        x <<= 1;
        if (x & 0x100) x ^= kPolynomial;
    }
    t.exp[255] = 0;
    t.log[0] = 0;
    return t;
}

inline constexpr Tables kTables = MakeTables();

// 2^k (k taken modulo 255).
constexpr uint8_t Pow2(unsigned k) { return kTables.exp[k % 255]; }

constexpr uint8_t Mul(uint8_t a, uint8_t b) {
    if (a == 0 || b == 0) return 0;
    return kTables.exp[(unsigned{kTables.log[a]} + kTables.log[b]) % 255];
}

// a / b; b must not be 0 (returns 0 then).
constexpr uint8_t Div(uint8_t a, uint8_t b) {
    if (a == 0 || b == 0) return 0;
    return kTables.exp[(unsigned{kTables.log[a]} + 255 - kTables.log[b]) % 255];
}

// dst[i] ^= src[i].
void XorBlock(uint8_t* dst, const uint8_t* src, size_t bytes);
// dst[i] ^= coef x src[i].
void MulXorBlock(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t bytes);
// dst[i] = src[i] x coef (src may equal dst).
void MulBlock(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t bytes);
// dst[i] = src[i] / divisor (src may equal dst); divisor must not be 0.
void DivBlock(uint8_t* dst, const uint8_t* src, uint8_t divisor, size_t bytes);

}  // namespace morvane::gf
