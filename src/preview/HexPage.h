#pragma once
// Hex pages: 256 bytes of a found file as sixteen rows of an offset, sixteen
// byte values and the bytes as text. The hex viewer draws these rows; they
// are built here so that they can be checked without pixels.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace morvane {

struct PreviewFileInfo;

inline constexpr uint32_t kHexPageBytes = 256;
inline constexpr uint32_t kHexRowBytes = 16;
inline constexpr uint32_t kHexPageRows = kHexPageBytes / kHexRowBytes;

// The last page number of a file: size / 256, one less when the size is a
// multiple of 256; 0 for an empty file.
uint64_t HexLastPage(uint64_t size);

// One page of a file: the bytes read and how many of them belong to the file
// (the rest of the page lies past its end).
struct HexPageBytes {
    std::array<uint8_t, kHexPageBytes> bytes{};
    uint32_t valid = 0;
    bool readOk = true;  // false: some of the valid bytes could not be read (they are zeros)
};
HexPageBytes ReadHexPage(const PreviewFileInfo& info, uint64_t page);

// One row as drawn: the offset in ten upper-case hex digits, the sixteen
// bytes as two upper-case hex digits each (empty past the file's end), and
// the text: a byte 0 as '.', control codes as '.', others as the character
// U+0020..U+00FF of that code.
struct HexRow {
    std::string offset;
    std::array<std::string, kHexRowBytes> bytes;
    std::u16string text;
};
std::array<HexRow, kHexPageRows> FormatHexPage(uint64_t page, const HexPageBytes& bytes);

}  // namespace morvane
