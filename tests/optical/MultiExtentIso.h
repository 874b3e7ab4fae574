#pragma once
// An ISO image whose file AAAA.BIN is stored in several sections, one
// directory record each, all but the last flagged "multi-extent", as
// xorriso -iso-level 3 writes a file of 4 GiB and more. xorriso makes the
// image with a one-byte AAAA.BIN (and small.txt); its record is then
// repeated once per section, each section placed after the image's end with
// a gap of 0xEE bytes before it, so that a reader which reads on from the
// first section finds the gap's bytes. The image grows sparsely: a big
// file costs no disk space (xorriso itself takes half a minute to stream
// 4 GiB). Where the file holds data, its byte at offset i is
// MultiExtentByte(i); elsewhere 0.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ScanImageDriver.h"
#include "platform/ByteReader.h"

namespace morvane::test {

// Sections of the tests: three small ones (the last not a whole sector),
// and a 4.5 GiB file as xorriso -iso-level 3 splits it: 4 GiB - 2048, then
// the rest.
inline const std::vector<uint32_t> kSmallSections = {4096, 2048, 1000};
inline const std::vector<uint32_t> kXorrisoSections = {0xFFFFF800u, 536872960u};

inline uint8_t MultiExtentByte(uint64_t offset) { return static_cast<uint8_t>((offset * 2654435761u) >> 13); }

struct MultiExtentIso {
    std::filesystem::path image;
    std::vector<uint32_t> lengths;  // bytes of each section
    std::vector<uint32_t> sectors;  // where each section starts
    uint64_t size = 0;              // the file's bytes
    bool filled = false;            // every byte written; else only 4 KiB at each section's ends
    std::string failure;

    // Whether the file holds data at `offset` (else the byte is 0).
    bool Written(uint64_t offset) const {
        if (filled) return true;
        uint64_t start = 0;
        for (uint32_t len : lengths) {
            if (offset < start + len) return offset - start < 4096 || start + len - offset <= 4096;
            start += len;
        }
        return false;
    }
    uint8_t Expected(uint64_t offset) const { return Written(offset) ? MultiExtentByte(offset) : 0; }
};

namespace detail {

inline bool PutAt(int fd, uint64_t at, const std::vector<uint8_t>& bytes) {
    return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
}

inline void PutBoth32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    bytes::PutLe32(b, at, v);
    for (int i = 0; i < 4; ++i) b[at + 4 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace detail

// Makes `name` in dir with sections of the given lengths (all but the last a
// multiple of 2048, as ISO 9660 requires). `filled`: every byte of the file
// written, else only the first and last 4 KiB of each section.
inline MultiExtentIso MakeMultiExtentIso(const std::filesystem::path& dir, const std::string& name,
                                         const std::vector<uint32_t>& lengths, bool filled) {
    namespace fs = std::filesystem;
    MultiExtentIso m;
    m.lengths = lengths;
    m.filled = filled;
    m.image = dir / name;
    const fs::path tree = dir / (name + ".tree");
    fs::create_directories(tree);
    std::ofstream(tree / "AAAA.BIN") << "A";
    std::ofstream(tree / "small.txt") << "small\n";
    // xorriso once failed here under a loaded CI run without a word (its
    // output was discarded); keep what it says and try once more, so that a
    // passing failure of the peer does not fail the reader's test, and a
    // lasting one says why.
    const fs::path log = dir / (name + ".xorriso.log");
    const std::string make = "xorriso -as mkisofs -quiet -iso-level 3 -R -o " + Quote(m.image.string()) + " " +
                             Quote(tree.string()) + " >" + Quote(log.string()) + " 2>&1";
    for (int attempt = 0;; ++attempt) {
        const int status = std::system(make.c_str());
        if (status == 0) break;
        std::ifstream in(log);
        const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string why = "xorriso failed (status " + std::to_string(status) + "): " + said;
        if (attempt == 1) return m.failure = why, m;
        std::fprintf(stderr, "%s; trying once more\n", why.c_str());
        std::error_code ec;
        fs::remove(m.image, ec);
    }

    std::vector<uint8_t> head(20 * 2048);
    const int fd = ::open(m.image.c_str(), O_RDWR);
    if (fd < 0 || ::pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
        if (fd >= 0) ::close(fd);
        return m.failure = "cannot read the image", m;
    }
    const uint32_t root = bytes::Le32(head, 16 * 2048 + 158);
    std::vector<uint8_t> dirSector(2048);
    if (::pread(fd, dirSector.data(), 2048, static_cast<off_t>(root) * 2048) != 2048) {
        ::close(fd);
        return m.failure = "cannot read the root", m;
    }
    // The root's records, AAAA.BIN's repeated once per section.
    std::vector<uint8_t> out;
    bool found = false;
    uint32_t end = static_cast<uint32_t>(fs::file_size(m.image) / 2048);
    for (size_t pos = 0; pos < 2048 && dirSector[pos] != 0; pos += dirSector[pos]) {
        const std::vector<uint8_t> rec(dirSector.begin() + static_cast<std::ptrdiff_t>(pos),
                                       dirSector.begin() + static_cast<std::ptrdiff_t>(pos + dirSector[pos]));
        if (std::string(reinterpret_cast<const char*>(&rec[33]), rec[32]) != "AAAA.BIN;1") {
            out.insert(out.end(), rec.begin(), rec.end());
            continue;
        }
        found = true;
        uint64_t offset = 0;
        for (size_t k = 0; k < lengths.size(); ++k) {
            const uint32_t gap = 3;  // sectors of 0xEE before each section
            const uint32_t at = end + gap;
            if (!detail::PutAt(fd, uint64_t{end} * 2048, std::vector<uint8_t>(gap * 2048, 0xEE))) break;
            std::vector<uint8_t> r = rec;
            detail::PutBoth32(r, 2, at);
            detail::PutBoth32(r, 10, lengths[k]);
            r[25] = static_cast<uint8_t>(k + 1 < lengths.size() ? 0x80 : 0);
            out.insert(out.end(), r.begin(), r.end());
            const uint64_t bytesHere = lengths[k];
            auto write = [&](uint64_t from, uint64_t count) {
                std::vector<uint8_t> data(count);
                for (uint64_t i = 0; i < count; ++i) data[i] = MultiExtentByte(offset + from + i);
                return detail::PutAt(fd, uint64_t{at} * 2048 + from, data);
            };
            bool ok = true;
            if (filled || bytesHere <= 8192) {
                ok = write(0, bytesHere);
            } else {
                ok = write(0, 4096) && write(bytesHere - 4096, 4096);
            }
            if (!ok) break;
            m.sectors.push_back(at);
            offset += bytesHere;
            end = at + static_cast<uint32_t>((bytesHere + 2047) / 2048);
        }
        m.size = offset;
    }
    const bool placed = found && m.sectors.size() == lengths.size() && out.size() <= 2048;
    if (placed) {
        out.resize(2048, 0);
        // The whole image: its last section padded to a sector, the volume
        // space size of the primary descriptor.
        std::vector<uint8_t> pvd(head.begin() + 16 * 2048, head.begin() + 17 * 2048);
        detail::PutBoth32(pvd, 80, end);
        if (!detail::PutAt(fd, static_cast<uint64_t>(root) * 2048, out) || !detail::PutAt(fd, 16 * 2048, pvd) ||
            ::ftruncate(fd, static_cast<off_t>(uint64_t{end} * 2048)) != 0)
            m.failure = "cannot write the image";
    } else {
        m.failure = "the file's records do not fit the root";
    }
    ::close(fd);
    return m;
}

}  // namespace morvane::test
