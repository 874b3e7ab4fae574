#pragma once
// Files compressed by zisofs (marked by a Rock Ridge "ZF" entry, as
// `mkisofs -z` and `xorriso -set_filter_r --zisofs` write them): the data on
// the disc is a 16-byte header (magic 37 E4 53 96 C9 DB D6 07, the
// uncompressed size, the header's size / 4, log2 of the block size), one
// little-endian 4-byte pointer per block and one past the last (offsets in
// the compressed data), then each block compressed by zlib on its own; a
// block whose pointers are equal is all zeros.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace morvane {

// What a "ZF" entry says of a file.
struct ZisofsEntry {
    uint64_t uncompressedSize = 0;
    uint8_t headerSize4 = 0;  // the header's size / 4
    uint8_t blockLog2 = 0;
};

// A "ZF" entry as it stands: its algorithm, the header size / 4, log2 of the
// block size, and the uncompressed size in both its copies (little- and
// big-endian).
struct ZisofsField {
    char algorithm[2] = {};
    uint8_t headerSize4 = 0;
    uint8_t blockLog2 = 0;
    uint32_t sizeLe = 0, sizeBe = 0;
};

// The "ZF" entry among a record's System Use entries (joined entries as
// the ISO 9660 reader takes them), whatever it says; false when there is
// none.
bool FindZisofsField(std::span<const uint8_t> systemUseEntries, ZisofsField& out);

// The header at the start of a compressed file's data (its first 16 bytes
// or more): the magic, then a header of 16 bytes and blocks of 32, 64 or
// 128 KiB. False when there is none this reader can decompress by.
bool ReadZisofsHeader(std::span<const uint8_t> data, ZisofsEntry& out);

// The largest uncompressed size a file's blocks can give: as many blocks of
// `entry`'s size as its pointer table names (its first pointer, where the
// first block begins, ends the table), the table inside the `compressedSize`
// bytes of data.
uint64_t ZisofsMostBytes(const ZisofsEntry& entry, uint32_t firstPointer, uint64_t compressedSize);

// How a file with a ZF entry is read. The compressed data's own header
// states what it holds: the entry's fields (both copies of the size, the
// header size, the block size) are taken only where they agree with it; a
// file whose data has no header is decompressed as a sound entry says (its
// blocks then fail and are reported), and stored as it lies when the entry
// is no sound one either. The size is bounded by what the blocks can give.
// False: the file is not decompressed. `note` says what disagreed or was
// bounded (empty when all agree).
bool ResolveZisofsEntry(const ZisofsField& field, const ZisofsEntry* header, uint32_t firstPointer,
                        uint64_t compressedSize, ZisofsEntry& out, std::string& note);

// Decompresses a zisofs file, or its part from block `firstBlock` on (the
// blocks are compressed each on its own, so any block can be the first).
// `read(offset, length, out)` reads bytes of the compressed data (false
// where the medium could not be read: those bytes are then not used);
// `write(data, length, readable)` takes the file's bytes in order, one
// block at a time (false: stop, the destination failed or has what it
// needs). Blocks that cannot be read or inflated come out as zeros of their
// length, with `readable` false, and are named in `problems`; a last block
// that inflates to fewer bytes than its length ends the file there (named
// too). Returns false only when `write` failed; `written` counts the bytes
// handed to it.
bool DecompressZisofs(const ZisofsEntry& entry, uint64_t compressedSize,
                      const std::function<bool(uint64_t offset, size_t length, std::vector<uint8_t>& out)>& read,
                      const std::function<bool(const uint8_t* data, size_t length, bool readable)>& write,
                      uint64_t& written, std::vector<std::string>& problems, uint64_t firstBlock = 0);

// The bytes of one block of a file that `entry` describes (32, 64 or
// 128 KiB).
inline uint64_t ZisofsBlockBytes(const ZisofsEntry& entry) { return uint64_t{1} << entry.blockLog2; }

}  // namespace morvane
