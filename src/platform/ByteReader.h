#pragma once
// The one way parsers read numbers out of bytes that came from a disk, a
// file or the network: little-endian (and, for the few big-endian formats,
// big-endian) fields at an offset inside a span. A field that does not lie
// wholly inside the span reads as 0, so a damaged length or offset can never
// make a parser read outside what it was given. Where a parser must tell a
// short buffer from a stored 0, it checks Fits() first.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace morvane::bytes {

// Whether `width` bytes at `pos` lie inside a buffer of `size` bytes.
constexpr bool Fits(size_t size, size_t pos, size_t width) { return pos <= size && size - pos >= width; }
constexpr bool Fits(std::span<const uint8_t> s, size_t pos, size_t width) { return Fits(s.size(), pos, width); }

// Little-endian unsigned field of N bytes (1..8) at pos; 0 when out of bounds.
template <size_t N>
constexpr uint64_t LeN(std::span<const uint8_t> s, size_t pos) {
    static_assert(N >= 1 && N <= 8);
    if (!Fits(s, pos, N)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < N; ++i) v |= uint64_t{s[pos + i]} << (8 * i);
    return v;
}

constexpr uint8_t U8(std::span<const uint8_t> s, size_t pos) { return static_cast<uint8_t>(LeN<1>(s, pos)); }
constexpr uint16_t Le16(std::span<const uint8_t> s, size_t pos) { return static_cast<uint16_t>(LeN<2>(s, pos)); }
constexpr uint32_t Le24(std::span<const uint8_t> s, size_t pos) { return static_cast<uint32_t>(LeN<3>(s, pos)); }
constexpr uint32_t Le32(std::span<const uint8_t> s, size_t pos) { return static_cast<uint32_t>(LeN<4>(s, pos)); }
constexpr uint64_t Le48(std::span<const uint8_t> s, size_t pos) { return LeN<6>(s, pos); }
constexpr uint64_t Le64(std::span<const uint8_t> s, size_t pos) { return LeN<8>(s, pos); }

// Big-endian unsigned field of N bytes (1..8) at pos; 0 when out of bounds.
template <size_t N>
constexpr uint64_t BeN(std::span<const uint8_t> s, size_t pos) {
    static_assert(N >= 1 && N <= 8);
    if (!Fits(s, pos, N)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < N; ++i) v = (v << 8) | s[pos + i];
    return v;
}

constexpr uint16_t Be16(std::span<const uint8_t> s, size_t pos) { return static_cast<uint16_t>(BeN<2>(s, pos)); }
constexpr uint32_t Be32(std::span<const uint8_t> s, size_t pos) { return static_cast<uint32_t>(BeN<4>(s, pos)); }
constexpr uint64_t Be64(std::span<const uint8_t> s, size_t pos) { return BeN<8>(s, pos); }

// Signed forms (two's complement of the field's width).
constexpr int16_t LeS16(std::span<const uint8_t> s, size_t pos) { return static_cast<int16_t>(Le16(s, pos)); }
constexpr int32_t LeS32(std::span<const uint8_t> s, size_t pos) { return static_cast<int32_t>(Le32(s, pos)); }
constexpr int64_t LeS64(std::span<const uint8_t> s, size_t pos) { return static_cast<int64_t>(Le64(s, pos)); }

// Little-endian stores into a span; nothing is written out of bounds.
template <size_t N>
constexpr void PutLeN(std::span<uint8_t> s, size_t pos, uint64_t v) {
    static_assert(N >= 1 && N <= 8);
    if (pos > s.size() || s.size() - pos < N) return;
    for (size_t i = 0; i < N; ++i) s[pos + i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr void PutLe16(std::span<uint8_t> s, size_t pos, uint16_t v) { PutLeN<2>(s, pos, v); }
constexpr void PutLe32(std::span<uint8_t> s, size_t pos, uint32_t v) { PutLeN<4>(s, pos, v); }
constexpr void PutLe64(std::span<uint8_t> s, size_t pos, uint64_t v) { PutLeN<8>(s, pos, v); }

// Little-endian appends to a growing buffer.
template <size_t N>
void AppendLeN(std::vector<uint8_t>& out, uint64_t v) {
    static_assert(N >= 1 && N <= 8);
    for (size_t i = 0; i < N; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void AppendLe16(std::vector<uint8_t>& out, uint16_t v) { AppendLeN<2>(out, v); }
inline void AppendLe32(std::vector<uint8_t>& out, uint32_t v) { AppendLeN<4>(out, v); }
inline void AppendLe64(std::vector<uint8_t>& out, uint64_t v) { AppendLeN<8>(out, v); }

}  // namespace morvane::bytes
