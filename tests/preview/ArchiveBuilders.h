#pragma once
// Small archives built byte by byte for the archive lister's tests: only the
// headers the lister reads, with the entries' data as zeros.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace morvane::test {

using ArchiveBytesVec = std::vector<uint8_t>;

// n little-endian bytes of v (bytes beyond the eighth are zeros).
inline void PutLe(ArchiveBytesVec& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : uint8_t{0});
}
inline void PutText(ArchiveBytesVec& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }
inline void PutLeAt(ArchiveBytesVec& out, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out[at + i] = i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : uint8_t{0};
}

inline uint16_t DosDate(int y, int m, int d) { return static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d); }
inline uint16_t DosTime(int h, int mi, int s) { return static_cast<uint16_t>((h << 11) | (mi << 5) | (s / 2)); }

// ---- RAR 1.5 to 4.x
struct RarEntry {
    std::string name;
    uint64_t packed = 0, unpacked = 0;
    uint8_t host = 2;  // 2 Windows, 3 Unix
    uint16_t time = 0, date = 0;
    bool wide = false;     // 64-bit sizes (flag 0x100)
    bool withData = true;  // the packed bytes follow (as zeros)
    bool unicode = false;  // flag 0x200: name holds the ANSI name, a NUL and the packed Unicode name
};

inline ArchiveBytesVec RarFileHeader(const RarEntry& e) {
    ArchiveBytesVec h;
    const uint16_t flags = static_cast<uint16_t>(0x8000 | (e.wide ? 0x100 : 0) | (e.unicode ? 0x200 : 0));
    const size_t size = (e.wide ? 40 : 32) + e.name.size();
    PutLe(h, 0, 2);  // CRC, not checked
    h.push_back(0x74);
    PutLe(h, flags, 2);
    PutLe(h, size, 2);
    PutLe(h, e.packed & 0xFFFFFFFF, 4);
    PutLe(h, e.unpacked & 0xFFFFFFFF, 4);
    h.push_back(e.host);
    PutLe(h, 0, 4);  // file CRC
    PutLe(h, e.time, 2);
    PutLe(h, e.date, 2);
    h.push_back(29);
    h.push_back(0x30);
    PutLe(h, e.name.size(), 2);
    PutLe(h, 0x20, 4);
    if (e.wide) {
        PutLe(h, e.packed >> 32, 4);
        PutLe(h, e.unpacked >> 32, 4);
    }
    PutText(h, e.name);
    if (e.withData) h.resize(h.size() + e.packed, 0);
    return h;
}

// Marker, archive header of archiveHeaderSize bytes, then `blocks`.
inline ArchiveBytesVec RarArchive(const std::vector<ArchiveBytesVec>& blocks, uint16_t archiveHeaderSize = 13,
                                  bool endBlock = true) {
    ArchiveBytesVec out = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
    PutLe(out, 0, 2);
    out.push_back(0x73);
    PutLe(out, 0, 2);
    PutLe(out, archiveHeaderSize, 2);
    out.resize(7 + archiveHeaderSize, 0);
    for (const ArchiveBytesVec& b : blocks) out.insert(out.end(), b.begin(), b.end());
    if (endBlock) {
        PutLe(out, 0x3DC4, 2);
        out.push_back(0x7B);
        PutLe(out, 0x4000, 2);
        PutLe(out, 7, 2);
    }
    return out;
}

// A block that is not a file header: type, HEAD_SIZE, and (flag 0x8000)
// ADD_SIZE bytes of data after it.
inline ArchiveBytesVec RarOtherBlock(uint8_t type, uint16_t headSize, uint32_t addSize) {
    ArchiveBytesVec h;
    PutLe(h, 0, 2);
    h.push_back(type);
    PutLe(h, addSize ? 0x8000 : 0, 2);
    PutLe(h, headSize, 2);
    if (addSize) PutLe(h, addSize, 4);
    h.resize(headSize + addSize, 0);
    return h;
}

// ---- ZIP (central directory and end record only)
struct ZipEntry {
    std::string name;
    uint64_t packed = 0, unpacked = 0;
    uint16_t time = 0, date = 0, flags = 0;
    std::string comment;
    bool zip64 = false;  // sizes in a ZIP64 extra field, 0xFFFFFFFF in the header
};

inline ArchiveBytesVec ZipArchive(const std::vector<ZipEntry>& entries, const std::string& archiveComment = "",
                                  bool zip64End = false, size_t leading = 16) {
    ArchiveBytesVec out(leading, 0);  // stands for the local headers and data
    const size_t dir = out.size();
    for (const ZipEntry& e : entries) {
        PutLe(out, 0x02014B50, 4);
        PutLe(out, 0x031E, 2);
        PutLe(out, 20, 2);
        PutLe(out, e.flags, 2);
        PutLe(out, 8, 2);
        PutLe(out, e.time, 2);
        PutLe(out, e.date, 2);
        PutLe(out, 0, 4);
        PutLe(out, e.zip64 ? 0xFFFFFFFF : e.packed, 4);
        PutLe(out, e.zip64 ? 0xFFFFFFFF : e.unpacked, 4);
        PutLe(out, e.name.size(), 2);
        PutLe(out, e.zip64 ? 20 : 0, 2);
        PutLe(out, e.comment.size(), 2);
        PutLe(out, 0, 8);
        PutLe(out, 0, 4);
        PutText(out, e.name);
        if (e.zip64) {
            PutLe(out, 0x0001, 2);
            PutLe(out, 16, 2);
            PutLe(out, e.unpacked, 8);
            PutLe(out, e.packed, 8);
        }
        PutText(out, e.comment);
    }
    const size_t dirSize = out.size() - dir;
    if (zip64End) {
        const size_t at = out.size();
        PutLe(out, 0x06064B50, 4);
        PutLe(out, 44, 8);
        PutLe(out, 0x2D2D, 4);
        PutLe(out, 0, 8);
        PutLe(out, entries.size(), 8);
        PutLe(out, entries.size(), 8);
        PutLe(out, dirSize, 8);
        PutLe(out, dir, 8);
        PutLe(out, 0x07064B50, 4);
        PutLe(out, 0, 4);
        PutLe(out, at, 8);
        PutLe(out, 1, 4);
    }
    PutLe(out, 0x06054B50, 4);
    PutLe(out, 0, 4);
    PutLe(out, zip64End ? 0xFFFF : entries.size(), 2);
    PutLe(out, zip64End ? 0xFFFF : entries.size(), 2);
    PutLe(out, zip64End ? 0xFFFFFFFF : dirSize, 4);
    PutLe(out, zip64End ? 0xFFFFFFFF : dir, 4);
    PutLe(out, archiveComment.size(), 2);
    PutText(out, archiveComment);
    return out;
}

// ---- ALZ
struct AlzEntry {
    std::string name;
    uint64_t packed = 0, unpacked = 0;
    uint8_t descriptor = 0x10;  // high nibble: bytes per size; 0: a folder
    uint16_t time = 0, date = 0;
};

inline ArchiveBytesVec AlzArchive(const std::vector<AlzEntry>& entries) {
    ArchiveBytesVec out = {'A', 'L', 'Z', 0x01, 0x0A, 0, 0, 0};
    for (const AlzEntry& e : entries) {
        PutText(out, std::string("BLZ\x01", 4));
        PutLe(out, e.name.size(), 2);
        out.push_back(0x20);
        PutLe(out, e.time, 2);
        PutLe(out, e.date, 2);
        out.push_back(e.descriptor);
        out.push_back(0);
        const int n = e.descriptor >> 4;
        if (n != 0) {
            out.push_back(2);  // method
            out.push_back(0);
            PutLe(out, 0, 4);  // CRC
            PutLe(out, e.packed, n);
            PutLe(out, e.unpacked, n);
        }
        PutText(out, e.name);
        out.resize(out.size() + e.packed, 0);
    }
    PutText(out, std::string("CLZ\x01", 4));
    PutLe(out, 0, 12);
    return out;
}

// ---- CAB (no data blocks)
struct CabEntry {
    std::string name;
    uint32_t size = 0;
    uint16_t time = 0, date = 0, attribs = 0x20;
};

// flags 1/2: previous/next cabinet names; reserve: header reserve bytes (flag 4).
inline ArchiveBytesVec CabArchive(const std::vector<CabEntry>& entries, uint16_t flags = 0, uint16_t reserve = 0,
                                  int countOverride = -1) {
    ArchiveBytesVec out;
    PutText(out, "MSCF");
    PutLe(out, 0, 4);
    PutLe(out, 0, 4);  // cbCabinet, patched below
    PutLe(out, 0, 4);
    PutLe(out, 0, 4);  // coffFiles, patched below
    PutLe(out, 0, 4);
    out.push_back(3);
    out.push_back(1);
    PutLe(out, 1, 2);
    PutLe(out, countOverride >= 0 ? static_cast<uint64_t>(countOverride) : entries.size(), 2);
    PutLe(out, flags | (reserve ? 4 : 0), 2);
    PutLe(out, 0x1234, 2);
    PutLe(out, 0, 2);
    if (reserve) {
        PutLe(out, reserve, 2);
        out.push_back(0);
        out.push_back(0);
        out.resize(out.size() + reserve, 0xAA);
    }
    if (flags & 1) PutText(out, std::string("prev.cab\0disk1\0", 15));
    if (flags & 2) PutText(out, std::string("next.cab\0disk2\0", 15));
    const size_t folder = out.size();
    PutLe(out, 0, 4);  // coffCabStart, patched below
    PutLe(out, 1, 2);
    PutLe(out, 0, 2);
    PutLeAt(out, 16, out.size(), 4);
    for (const CabEntry& e : entries) {
        PutLe(out, e.size, 4);
        PutLe(out, 0, 4);
        PutLe(out, 0, 2);
        PutLe(out, e.date, 2);
        PutLe(out, e.time, 2);
        PutLe(out, e.attribs, 2);
        PutText(out, e.name);
        out.push_back(0);
    }
    PutLeAt(out, folder, out.size(), 4);
    PutLe(out, 0, 8);  // a data block's header
    // Compressed data that would read as file entries.
    for (int i = 0; i < 3; ++i) PutText(out, std::string(16, '\x01') + std::string("junk", 5));
    PutLeAt(out, 8, out.size(), 4);
    return out;
}

// ---- TAR: one 512-byte header with a valid checksum (signedSum: the sum
// of signed bytes, as some writers compute it).
inline ArchiveBytesVec TarHeader(const std::string& name, const std::string& sizeField, uint64_t mtime, char type = '0',
                                 bool signedSum = false, const std::string& rawSize = "") {
    ArchiveBytesVec h(512, 0);
    for (size_t i = 0; i < name.size() && i < 100; ++i) h[i] = static_cast<uint8_t>(name[i]);
    auto put = [&](size_t at, const std::string& s) {
        for (size_t i = 0; i < s.size(); ++i) h[at + i] = static_cast<uint8_t>(s[i]);
    };
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    if (rawSize.empty()) put(124, sizeField);
    else put(124, rawSize);
    char m[16];
    std::snprintf(m, sizeof m, "%011llo", static_cast<unsigned long long>(mtime));
    put(136, m);
    h[156] = static_cast<uint8_t>(type);
    put(257, std::string("ustar\0"
                         "00",
                         8));
    long sum = 0;
    for (size_t i = 0; i < 512; ++i) {
        const uint8_t b = (i >= 148 && i < 156) ? uint8_t{' '} : h[i];
        sum += signedSum ? static_cast<int8_t>(b) : b;
    }
    char c[16];
    std::snprintf(c, sizeof c, "%06lo", static_cast<unsigned long>(sum));
    put(148, c);
    h[154] = 0;
    h[155] = ' ';
    return h;
}

}  // namespace morvane::test
