#pragma once
// Reader of X window dumps (XWD, file version 7): what `xwd` writes and the
// file Xvfb keeps its framebuffer in (-fbdir). Only true-colour pictures in
// Z format are read, 24 or 32 bits a pixel.
//
// Header: 25 big-endian 32-bit fields, then the window name up to
// header_size. Field offsets:
//   0 header_size   4 file_version (7)   8 pixmap_format (2 = ZPixmap)
//   12 pixmap_depth  16 pixmap_width    20 pixmap_height  24 xoffset
//   28 byte_order (0 = LSB first)  32 bitmap_unit  36 bitmap_bit_order
//   40 bitmap_pad    44 bits_per_pixel  48 bytes_per_line
//   52 visual_class (4 TrueColor, 5 DirectColor)
//   56 red_mask  60 green_mask  64 blue_mask  68 bits_per_rgb
//   72 colormap_entries  76 ncolors  80.. window size, place and border
// After the header: ncolors colour cells of 12 bytes, then height rows of
// bytes_per_line bytes.
#include <QImage>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace morvane::uitest {

inline constexpr size_t kXwdFieldsSize = 100;
inline constexpr size_t kXwdColourSize = 12;
inline constexpr uint32_t kXwdVersion = 7;
inline constexpr uint32_t kXwdZPixmap = 2;
inline constexpr uint32_t kXwdTrueColor = 4;
inline constexpr uint32_t kXwdDirectColor = 5;
inline constexpr uint32_t kXwdMaxSide = 16384;

struct XwdResult {
    QImage image;       // Format_RGB32; null on error
    std::string error;  // why the dump was refused
};

// Decodes a whole dump; every size, count and offset is checked against the
// bytes given before use.
XwdResult ReadXwd(std::span<const uint8_t> bytes);
// Reads the file and decodes it.
XwdResult ReadXwdFile(const std::string& path);

}  // namespace morvane::uitest
