/*
 * Turns files stored as separately deflated blocks back into their plain bytes. The directory
 * record's entry and the header in front of the compressed data are each parsed into fields, then
 * reconciled into one ZisofsEntry whose size is capped by what the pointer table can describe.
 * Decompression walks that entry block by block and finds each block between two neighbouring
 * pointers. A damaged block is written as zeros of its full length, so the bytes after it keep
 * their offsets.
 */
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

// Inflates one zlib stream into out.size() bytes: true when it fills them;
// `produced` gets what a whole stream gave (fewer when it ends early).
bool Inflate(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, size_t& produced) {
    produced = 0;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH asks for the whole stream in one call, which works because the caller has sized
    // `out` to the expected length. A stream holding more than that never reaches Z_STREAM_END and
    // counts as failed.
    const int rc = inflate(&z, Z_FINISH);
    // Stays 0 for a damaged or cut stream, which lets the caller tell it from a complete stream
    // that is merely short.
    if (rc == Z_STREAM_END) produced = out.size() - z.avail_out;
    inflateEnd(&z);
    return rc == Z_STREAM_END && z.avail_out == 0;
}

}  // namespace

bool FindZisofsField(std::span<const uint8_t> entries, ZisofsField& out) {
    for (size_t at = 0; at + 4 <= entries.size();) {
        const size_t length = entries[at + 2];
        // An entry covers at least its own four leading bytes; a length of 0 would keep the loop
        // at the same place for ever.
        if (length < 4 || at + length > entries.size()) return false;
        const std::span<const uint8_t> e = entries.subspan(at, length);
        // Moves on before the signature test, so that `continue` reaches the next entry; `e` still
        // views the current one.
        at += length;
        if (e[0] != 'Z' || e[1] != 'F') continue;
        // The fields below reach up to byte 15, so a shorter ZF entry ends the search as not
        // found.
        if (length < 16) return false;
        out.algorithm[0] = static_cast<char>(e[4]);
        out.algorithm[1] = static_cast<char>(e[5]);
        out.headerSize4 = e[6];
        out.blockLog2 = e[7];
        out.sizeLe = bytes::Le32(e, 8);
        out.sizeBe = bytes::Be32(e, 12);
        return true;
    }
    return false;
}

bool ReadZisofsHeader(std::span<const uint8_t> data, ZisofsEntry& out) {
    if (data.size() < kHeaderBytes || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) return false;
    // Byte 12 must be 4 (4 * 4 = 16). The range 15 to 17 means blocks of 32768, 65536 or 131072
    // bytes.
    if (data[12] * 4u != kHeaderBytes || data[13] < 15 || data[13] > 17) return false;
    out.uncompressedSize = bytes::Le32(data, 8);
    out.headerSize4 = data[12];
    out.blockLog2 = data[13];
    return true;
}

uint64_t ZisofsMostBytes(const ZisofsEntry& entry, uint32_t firstPointer, uint64_t compressedSize) {
    // The header, then one pointer a block and one past the last.
    const uint64_t tableEnd = std::min<uint64_t>(firstPointer, compressedSize);
    // With fewer than 20 bytes there is no room for one pointer, and the block count below would
    // wrap around.
    if (tableEnd < kHeaderBytes + 4) return 0;
    // A first pointer of 28 leaves 12 bytes of table, so three pointers and two blocks; with
    // blockLog2 15 that is 65536 bytes at most.
    const uint64_t blocks = (tableEnd - kHeaderBytes) / 4 - 1;
    return blocks * ZisofsBlockBytes(entry);
}

bool ResolveZisofsEntry(const ZisofsField& field, const ZisofsEntry* header, uint32_t firstPointer,
                        uint64_t compressedSize, ZisofsEntry& out, std::string& note) {
    note.clear();
    const bool fieldSound = field.algorithm[0] == 'p' && field.algorithm[1] == 'z' &&
                            field.headerSize4 * 4u == kHeaderBytes && field.blockLog2 >= 15 && field.blockLog2 <= 17 &&
                            field.sizeLe == field.sizeBe;
    // A lambda, so the text is built only when there is something to report.
    const auto said = [&] {
        return "the entry says " + std::to_string(field.sizeLe) +
               (field.sizeLe != field.sizeBe ? " and " + std::to_string(field.sizeBe) : std::string()) +
               " bytes in blocks of 2^" + std::to_string(field.blockLog2) + " behind a header of " +
               std::to_string(field.headerSize4 * 4u) + " bytes";
    };
    // A header decides every field even when the entry is unsound; a disagreement only adds to the
    // note.
    if (header) {
        out = *header;
        if (!fieldSound || field.sizeLe != header->uncompressedSize || field.blockLog2 != header->blockLog2 ||
            field.headerSize4 != header->headerSize4)
            note = said() + ", its compressed data's own header " + std::to_string(header->uncompressedSize) +
                   " bytes in blocks of 2^" + std::to_string(header->blockLog2) + ": the header is taken";
    } else if (fieldSound) {
        out.uncompressedSize = field.sizeLe;
        out.headerSize4 = field.headerSize4;
        out.blockLog2 = field.blockLog2;
    } else {
        note = said() + ", and its data has no compressed-file header: the data is taken as it is stored";
        return false;
    }
    const uint64_t most = ZisofsMostBytes(out, firstPointer, compressedSize);
    // The size also fixes where DecompressZisofs expects the table to end. With 32 KiB blocks, a
    // claimed 100000 bytes means 4 blocks and a table of 36 bytes; if the first pointer is 28,
    // that block would be refused as lying inside the table. Capped to 65536, the table ends at 28
    // and the block is accepted.
    if (out.uncompressedSize > most) {
        note += std::string(note.empty() ? "" : "; ") + "a size of " + std::to_string(out.uncompressedSize) +
                " bytes is more than the " + std::to_string(most) + " its blocks can give";
        out.uncompressedSize = most;
    }
    return true;
}

bool DecompressZisofs(const ZisofsEntry& entry, uint64_t compressedSize,
                      const std::function<bool(uint64_t offset, size_t length, std::vector<uint8_t>& out)>& read,
                      const std::function<bool(const uint8_t* data, size_t length, bool readable)>& write,
                      uint64_t& written, std::vector<std::string>& problems, uint64_t firstBlock) {
    written = 0;
    const uint64_t size = entry.uncompressedSize;
    const uint64_t blockBytes = ZisofsBlockBytes(entry);
    // Rounds up: 70000 bytes in blocks of 32768 make 3 blocks, and the table then ends at 16 + 4 *
    // 4 = 32. A size of 0 gives no blocks, so nothing is written.
    const uint64_t blocks = (size + blockBytes - 1) / blockBytes;
    const uint64_t table = kHeaderBytes + 4 * (blocks + 1);
    std::vector<uint8_t> header;
    // The header must say what the entry says (a size bounded by what the
    // blocks give may be less): otherwise no block is trusted.
    bool headerOk = table <= compressedSize && read(0, kHeaderBytes, header) && header.size() == kHeaderBytes &&
                    std::memcmp(header.data(), kMagic, sizeof kMagic) == 0 && bytes::Le32(header, 8) >= size &&
                    header[12] == entry.headerSize4 && header[13] == entry.blockLog2;
    if (!headerOk) problems.push_back("the compressed file's header cannot be read or does not match its entry");

    std::vector<uint8_t> pointers, compressed, plain;
    uint64_t pointersFrom = firstBlock;  // the first block `pointers` describes
    for (uint64_t k = firstBlock; k < blocks; ++k) {
        // Full blocks except for the last: of 70000 bytes, block 2 gets 70000 - 65536 = 4464.
        const size_t length = static_cast<size_t>(std::min(blockBytes, size - k * blockBytes));
        // These zeros are already the result for a block with equal pointers, and for one that
        // fails before it is inflated.
        plain.assign(length, 0);
        bool ok = headerOk;
        if (ok && (k == firstBlock || k - pointersFrom >= kPointersPerRead)) {
            pointersFrom = k;
            // One pointer more than there are blocks, because a block ends where the next pointer
            // says. A full window of 4096 blocks thus takes 4097 pointers, or 16388 bytes.
            const uint64_t count = std::min<uint64_t>(kPointersPerRead, blocks - k) + 1;
            ok = read(kHeaderBytes + 4 * k, static_cast<size_t>(4 * count), pointers) && pointers.size() == 4 * count;
            // Drops what a failed read may have left. The other blocks of this window then fail
            // the Fits test below without the same read being tried again for each.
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
                size_t produced = 0;
                ok = read(from, static_cast<size_t>(to - from), compressed) && compressed.size() == to - from;
                const bool whole = ok && Inflate(compressed, plain, produced);
                // Only a complete but short stream in the last block may shorten the file;
                // anywhere else it would shift the blocks that follow, so there it counts as
                // unreadable.
                if (ok && !whole && produced > 0 && k + 1 == blocks) {
                    // The last block gives fewer bytes: the file ends with them.
                    problems.push_back("block " + std::to_string(k) + " holds only " + std::to_string(produced) +
                                       " of its " + std::to_string(length) + " bytes; the file ends there");
                    if (!write(plain.data(), produced, true)) return false;
                    written += produced;
                    return true;
                }
                ok = whole;
                // A failed inflate may have filled part of the buffer already.
                if (!ok) std::fill(plain.begin(), plain.end(), uint8_t{0});
            }
        }
        // A bad header has been reported once above, so its blocks are not listed one by one.
        if (headerOk && !ok)
            problems.push_back("block " + std::to_string(k) + " (bytes " + std::to_string(k * blockBytes) + " to " +
                               std::to_string(k * blockBytes + length) + ") cannot be read or decompressed");
        if (!write(plain.data(), plain.size(), ok)) return false;
        written += plain.size();
    }
    return true;
}

}  // namespace morvane
