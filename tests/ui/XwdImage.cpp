/*
 * Turns the bytes of an X window dump into a QImage. ReadXwdFile loads the file and passes its
 * bytes to ReadXwd, which tests the header fields and the extent of the pixel data before it reads
 * a pixel. Each pixel is then assembled from its bytes and split by the three colour masks. A
 * refusal comes back as a null image with the reason.
 */
#include "XwdImage.h"

#include <bit>
#include <fstream>
#include <iterator>
#include <vector>

namespace morvane::uitest {

namespace {

uint32_t Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// One colour channel of a true-colour pixel: where its bits are and how wide.
struct Channel {
    int shift = 0;
    int bits = 0;
    // 0xFF0000 gives shift 16, 8 bits and is accepted; 0xF0F000 shifts down to 0xF0F, which is not
    // 0xFF, and is refused. The width is tested first because shifting 1u by 32 is undefined.
    bool Set(uint32_t mask) {
        if (mask == 0) return false;
        shift = std::countr_zero(mask);
        bits = std::popcount(mask);
        const uint32_t run = mask >> shift;
        return bits <= 16 && run == (1u << bits) - 1;  // one run of at most 16 bits
    }
    // Needs a successful Set: with 0 bits the division would be by zero. Other widths are scaled
    // to 0..255, so 16 in a 5-bit channel gives 16 * 255 / 31 = 131.
    int Value(uint32_t pixel) const {
        const uint32_t v = (pixel >> shift) & ((1u << bits) - 1);
        return bits == 8 ? static_cast<int>(v) : static_cast<int>(v * 255u / ((1u << bits) - 1));
    }
};

XwdResult Fail(std::string why) { return {QImage(), std::move(why)}; }

}  // namespace

XwdResult ReadXwd(std::span<const uint8_t> bytes) {
    if (bytes.size() < kXwdFieldsSize) return Fail("shorter than the XWD header");
    const uint8_t* h = bytes.data();
    const uint32_t headerSize = Be32(h + 0);
    if (headerSize < kXwdFieldsSize || headerSize > bytes.size()) return Fail("bad header size");
    if (Be32(h + 4) != kXwdVersion) return Fail("not XWD file version 7");
    if (Be32(h + 8) != kXwdZPixmap) return Fail("not a Z-format picture");
    const uint32_t width = Be32(h + 16);
    const uint32_t height = Be32(h + 20);
    // The cap keeps the image allocation to at most 16384 * 16384 * 4 bytes, 1 GiB.
    if (width == 0 || height == 0 || width > kXwdMaxSide || height > kXwdMaxSide) return Fail("bad picture size");
    const uint32_t byteOrder = Be32(h + 28);
    if (byteOrder > 1) return Fail("bad byte order");
    const uint32_t bitsPerPixel = Be32(h + 44);
    if (bitsPerPixel != 24 && bitsPerPixel != 32) return Fail("not 24 or 32 bits a pixel");
    const uint32_t bytesPerPixel = bitsPerPixel / 8;
    const uint32_t bytesPerLine = Be32(h + 48);
    // Longer rows are fine, as rows may be padded: 3 pixels of 24 bits need 9 bytes, and a 12-byte
    // row passes.
    if (uint64_t{bytesPerLine} < uint64_t{width} * bytesPerPixel) return Fail("rows shorter than the width");
    const uint32_t visualClass = Be32(h + 52);
    if (visualClass != kXwdTrueColor && visualClass != kXwdDirectColor) return Fail("not a true-colour picture");
    Channel red, green, blue;
    if (!red.Set(Be32(h + 56)) || !green.Set(Be32(h + 60)) || !blue.Set(Be32(h + 64))) return Fail("bad colour masks");
    const uint32_t ncolors = Be32(h + 76);
    // Summed in 64 bits so that a huge ncolors cannot wrap round. With a 100-byte header and 256
    // colours the pixels start at 100 + 3072 = 3172.
    const uint64_t pixelsAt = uint64_t{headerSize} + uint64_t{ncolors} * kXwdColourSize;
    const uint64_t pixelBytes = uint64_t{bytesPerLine} * height;
    // The first comparison keeps the subtraction in the second from going below zero.
    if (pixelsAt > bytes.size() || pixelBytes > bytes.size() - pixelsAt) return Fail("pixels cut short");

    QImage img(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
    if (img.isNull()) return Fail("out of memory");
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = bytes.data() + pixelsAt + uint64_t{y} * bytesPerLine;
        auto* out = reinterpret_cast<QRgb*>(img.scanLine(static_cast<int>(y)));
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = row + uint64_t{x} * bytesPerPixel;
            uint32_t pixel = 0;
            for (uint32_t i = 0; i < bytesPerPixel; ++i) {
                // With 24 bits the three bytes shift by 0, 8, 16 when the least significant comes
                // first, else by 16, 8, 0.
                const uint32_t shift = byteOrder == 0 ? 8 * i : 8 * (bytesPerPixel - 1 - i);
                pixel |= static_cast<uint32_t>(p[i]) << shift;
            }
            out[x] = qRgb(red.Value(pixel), green.Value(pixel), blue.Value(pixel));
        }
    }
    return {img, {}};
}

XwdResult ReadXwdFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("cannot open " + path);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ReadXwd(bytes);
}

}  // namespace morvane::uitest
