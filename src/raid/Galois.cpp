/*
 * Adds, scales and divides byte runs in GF(2^8), where addition is XOR; scaling looks bytes up in
 * a product row built per call, and division scales by the inverse.
 */
#include "raid/Galois.h"

#include <cstring>

namespace morvane::gf {

namespace {

// The products of every byte with one coefficient: one lookup per byte.
std::array<uint8_t, 256> GfProductRow(uint8_t coef) {
    std::array<uint8_t, 256> row{};
    for (unsigned v = 0; v < 256; ++v) row[v] = Mul(static_cast<uint8_t>(v), coef);
    return row;
}

}  // namespace

void XorBlock(uint8_t* dst, const uint8_t* src, size_t bytes) {
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t a = 0;
        uint64_t b = 0;
        // Copying through memcpy lets dst and src have any alignment.
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < bytes; ++i) dst[i] ^= src[i];
}

void MulXorBlock(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t bytes) {
    // A zero product would leave dst unchanged.
    if (coef == 0) return;
    if (coef == 1) {
        XorBlock(dst, src, bytes);
        return;
    }
    const std::array<uint8_t, 256> row = GfProductRow(coef);
    for (size_t i = 0; i < bytes; ++i) dst[i] ^= row[src[i]];
}

void MulBlock(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t bytes) {
    const std::array<uint8_t, 256> row = GfProductRow(coef);
    // Each byte is read before its place is written, so src may equal dst.
    for (size_t i = 0; i < bytes; ++i) dst[i] = row[src[i]];
}

void DivBlock(uint8_t* dst, const uint8_t* src, uint8_t divisor, size_t bytes) {
    if (divisor == 0) {
        std::memset(dst, 0, bytes);
        return;
    }
    // For divisor 2 the inverse is exp[(0 + 255 - 1) % 255] = 0x8E.
    MulBlock(dst, src, Div(1, divisor), bytes);
}

}  // namespace morvane::gf
