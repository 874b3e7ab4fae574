#include "optical/Zisofs.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/ByteReader.h"

namespace morvane {

namespace {

constexpr uint8_t kMagic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
constexpr size_t kHeaderBytes = 16;
// Blocks named per pointer-table read, and the bytes of one compressed
// block at most (a block that does not shrink keeps zlib's few bytes of
// overhead).
constexpr uint64_t kPointersPerRead = 4096;

// Inflates one zlib stream into exactly out.size() bytes.
bool Inflate(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const bool ok = rc == Z_STREAM_END && z.avail_out == 0;
    inflateEnd(&z);
    return ok;
}

}  // namespace

bool FindZisofsEntry(std::span<const uint8_t> entries, ZisofsEntry& out) {
    for (size_t at = 0; at + 4 <= entries.size();) {
        const size_t length = entries[at + 2];
        if (length < 4 || at + length > entries.size()) return false;
        const std::span<const uint8_t> e = entries.subspan(at, length);
        at += length;
        if (e[0] != 'Z' || e[1] != 'F') continue;
        if (length < 16 || e[3] != 1 || e[4] != 'p' || e[5] != 'z') return false;
        const uint8_t header4 = e[6], log2 = e[7];
        if (header4 * 4u != kHeaderBytes || log2 < 15 || log2 > 17) return false;
        out.headerSize4 = header4;
        out.blockLog2 = log2;
        out.uncompressedSize = bytes::Le32(e, 8);
        return true;
    }
    return false;
}

bool DecompressZisofs(const ZisofsEntry& entry, uint64_t compressedSize,
                      const std::function<bool(uint64_t offset, size_t length, std::vector<uint8_t>& out)>& read,
                      const std::function<bool(const uint8_t* data, size_t length, bool readable)>& write,
                      uint64_t& written, std::vector<std::string>& problems, uint64_t firstBlock) {
    written = 0;
    const uint64_t size = entry.uncompressedSize;
    const uint64_t blockBytes = ZisofsBlockBytes(entry);
    const uint64_t blocks = (size + blockBytes - 1) / blockBytes;
    const uint64_t table = kHeaderBytes + 4 * (blocks + 1);
    std::vector<uint8_t> header;
    // The header must say what the entry says: otherwise no block is trusted.
    bool headerOk = table <= compressedSize && read(0, kHeaderBytes, header) && header.size() == kHeaderBytes &&
                    std::memcmp(header.data(), kMagic, sizeof kMagic) == 0 && bytes::Le32(header, 8) == size &&
                    header[12] == entry.headerSize4 && header[13] == entry.blockLog2;
    if (!headerOk) problems.push_back("the compressed file's header cannot be read or does not match its entry");

    std::vector<uint8_t> pointers, compressed, plain;
    uint64_t pointersFrom = firstBlock;  // the first block `pointers` describes
    for (uint64_t k = firstBlock; k < blocks; ++k) {
        const size_t length = static_cast<size_t>(std::min(blockBytes, size - k * blockBytes));
        plain.assign(length, 0);
        bool ok = headerOk;
        if (ok && (k == firstBlock || k - pointersFrom >= kPointersPerRead)) {
            pointersFrom = k;
            const uint64_t count = std::min<uint64_t>(kPointersPerRead, blocks - k) + 1;
            ok = read(kHeaderBytes + 4 * k, static_cast<size_t>(4 * count), pointers) && pointers.size() == 4 * count;
            if (!ok) pointers.clear();
        }
        if (ok) {
            const size_t at = static_cast<size_t>(4 * (k - pointersFrom));
            ok = bytes::Fits(pointers, at, 8);
            const uint64_t from = ok ? bytes::Le32(pointers, at) : 0, to = ok ? bytes::Le32(pointers, at + 4) : 0;
            // A block lies after the table, inside the data, and shrinks or
            // grows by no more than zlib's overhead.
            ok = ok && from >= table && to >= from && to <= compressedSize && to - from <= blockBytes + blockBytes / 8 + 64;
            if (ok && to > from) {
                ok = read(from, static_cast<size_t>(to - from), compressed) && compressed.size() == to - from &&
                     Inflate(compressed, plain);
                if (!ok) std::fill(plain.begin(), plain.end(), uint8_t{0});
            }
        }
        if (headerOk && !ok)
            problems.push_back("block " + std::to_string(k) + " (bytes " + std::to_string(k * blockBytes) + " to " +
                               std::to_string(k * blockBytes + length) + ") cannot be read or decompressed");
        if (!write(plain.data(), plain.size(), ok)) return false;
        written += plain.size();
    }
    return true;
}

}  // namespace morvane
