/*
 * Builds three complete files in memory, each returned as a byte vector that the caller owns.
 * Small append helpers fix the byte order: big-endian for PNG, little-endian for ZIP, while the
 * JPEG spells its bytes out. Nothing is read from disk and no state is kept, so each call gives
 * the same content, and lengths and checksums are computed from the data where the format needs
 * them.
 */
#pragma once
// Small files of known types written byte by byte, for the raw scans to
// find: a PNG, a ZIP archive with one stored file, a baseline JPEG.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morvane::test::raw_samples {

inline void Put32BE(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline void Put16LE(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(x & 0xFF);
    v.push_back(static_cast<uint8_t>(x >> 8));
}
// Low half first: 0x04034B50 becomes 50 4B 03 04, the "PK" that opens a ZIP entry.
inline void Put32LE(std::vector<uint8_t>& v, uint32_t x) {
    Put16LE(v, x & 0xFFFF);
    Put16LE(v, static_cast<uint16_t>(x >> 16));
}

// `type` must point to at least four characters. The CRC covers type and data but not the length,
// so those two are joined in `body` first.
inline void PngChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    Put32BE(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    Put32BE(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A 16 x 16 grey PNG.
inline std::vector<uint8_t> MakePng() {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    Put32BE(ihdr, 16);
    Put32BE(ihdr, 16);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
    PngChunk(out, "IHDR", ihdr);
    std::vector<uint8_t> raw;
    for (int y = 0; y < 16; ++y) {
        // Each row starts with its filter type, 0 for none, which makes 16 * 17 = 272 bytes before
        // compression.
        raw.push_back(0);
        for (int x = 0; x < 16; ++x) raw.push_back(static_cast<uint8_t>(x * 16 + y));
    }
    // `len` goes in as the buffer's capacity and comes back as the compressed size; without the
    // resize, unused bytes would end up in IDAT.
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> z(len);
    compress(z.data(), &len, raw.data(), static_cast<uLong>(raw.size()));
    z.resize(len);
    PngChunk(out, "IDAT", z);
    PngChunk(out, "IEND", {});
    return out;
}

// A ZIP archive with one stored file.
inline std::vector<uint8_t> MakeZip() {
    const std::string name = "hello.txt";
    std::string body;
    for (int i = 0; i < 200; ++i) body += "hello raw world ";
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    std::vector<uint8_t> z;
    Put32LE(z, 0x04034B50);
    Put16LE(z, 10);
    Put16LE(z, 0);
    Put16LE(z, 0);
    Put16LE(z, 0);
    // The lowest valid DOS date, as day and month both count from 1.
    Put16LE(z, 0x21);
    Put32LE(z, crc);
    // Stored data has equal packed and unpacked sizes, here 200 * 16 = 3200.
    Put32LE(z, static_cast<uint32_t>(body.size()));
    Put32LE(z, static_cast<uint32_t>(body.size()));
    Put16LE(z, static_cast<uint16_t>(name.size()));
    Put16LE(z, 0);
    z.insert(z.end(), name.begin(), name.end());
    z.insert(z.end(), body.begin(), body.end());
    // The end record needs this offset: 30 header bytes + 9 of name + 3200 of data = 3239.
    const uint32_t cdOffset = static_cast<uint32_t>(z.size());
    Put32LE(z, 0x02014B50);
    Put16LE(z, 20);
    Put16LE(z, 10);
    Put16LE(z, 0);
    Put16LE(z, 0);
    Put16LE(z, 0);
    Put16LE(z, 0x21);
    Put32LE(z, crc);
    Put32LE(z, static_cast<uint32_t>(body.size()));
    Put32LE(z, static_cast<uint32_t>(body.size()));
    Put16LE(z, static_cast<uint16_t>(name.size()));
    Put16LE(z, 0);
    Put16LE(z, 0);
    Put16LE(z, 0);
    Put16LE(z, 0);
    Put32LE(z, 0);
    // Offset of the local header, 0 because the entry opens the archive.
    Put32LE(z, 0);
    z.insert(z.end(), name.begin(), name.end());
    // Taken before the end record is appended, so it covers the directory alone: 46 + 9 = 55.
    const uint32_t cdSize = static_cast<uint32_t>(z.size()) - cdOffset;
    Put32LE(z, 0x06054B50);
    Put16LE(z, 0);
    Put16LE(z, 0);
    Put16LE(z, 1);
    Put16LE(z, 1);
    Put32LE(z, cdSize);
    Put32LE(z, cdOffset);
    Put16LE(z, 0);
    return z;
}

// A baseline 8 x 8 greyscale JPEG built marker by marker.
inline std::vector<uint8_t> MakeJpeg() {
    std::vector<uint8_t> j = {0xFF, 0xD8};
    j.insert(j.end(),
             {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00});
    // Segment lengths count their own two bytes: 0x43 = 2 + 1 table id + 64 entries.
    j.insert(j.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
    for (int i = 0; i < 64; ++i) j.push_back(1);
    j.insert(j.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00});
    // DC table: one code of length 1 for category 0; AC table: one code for EOB.
    j.insert(j.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
    j.insert(j.end(), {0xFF, 0xC4, 0x00, 0x14, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
    j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
    j.insert(j.end(), {0x00, 0x3F});  // DC 0, EOB, padding ones
    // Filler runs from 0x11 to 0x60, so it never holds 0xFF, which could read as a marker before
    // the closing one.
    for (int i = 0; i < 600; ++i) j.push_back(static_cast<uint8_t>(0x11 + (i % 0x50)));
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

}  // namespace morvane::test::raw_samples
