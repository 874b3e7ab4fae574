/*
 * Reads the blocks of a PST file that a PstIndex names, checks each against its trailer before its
 * bytes are used, decodes data and follows two kinds of tree. Data trees are joined into one run
 * of bytes by ReadBlockBytes, which calls itself for child blocks; subnode trees are flattened or
 * searched entry by entry, using ReadSubnodeBlock for each block. Failures throw nothing here: the
 * result is empty or cut short, and the reason goes through PstReadProblems::Record to the
 * innermost problem scope of the thread. That scope chain is the one piece of changing state
 * shared between calls. Templates take the layout as parameter and are instantiated at the end for
 * both layouts.
 */
#include "pst/PstBlocks.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

#include "platform/ByteReader.h"
#include "platform/Crc32.h"

namespace morvane::pst {

namespace {
namespace pst_blocks {

// MS-PST's mpbbCrypt (section "Permutative Encoding").
constexpr std::array<uint8_t, kPstCryptTableBytes> kCryptTable = {
    // R
    0x41,
    0x36,
    0x13,
    0x62,
    0xA8,
    0x21,
    0x6E,
    0xBB,
    0xF4,
    0x16,
    0xCC,
    0x04,
    0x7F,
    0x64,
    0xE8,
    0x5D,
    0x1E,
    0xF2,
    0xCB,
    0x2A,
    0x74,
    0xC5,
    0x5E,
    0x35,
    0xD2,
    0x95,
    0x47,
    0x9E,
    0x96,
    0x2D,
    0x9A,
    0x88,
    0x4C,
    0x7D,
    0x84,
    0x3F,
    0xDB,
    0xAC,
    0x31,
    0xB6,
    0x48,
    0x5F,
    0xF6,
    0xC4,
    0xD8,
    0x39,
    0x8B,
    0xE7,
    0x23,
    0x3B,
    0x38,
    0x8E,
    0xC8,
    0xC1,
    0xDF,
    0x25,
    0xB1,
    0x20,
    0xA5,
    0x46,
    0x60,
    0x4E,
    0x9C,
    0xFB,
    0xAA,
    0xD3,
    0x56,
    0x51,
    0x45,
    0x7C,
    0x55,
    0x00,
    0x07,
    0xC9,
    0x2B,
    0x9D,
    0x85,
    0x9B,
    0x09,
    0xA0,
    0x8F,
    0xAD,
    0xB3,
    0x0F,
    0x63,
    0xAB,
    0x89,
    0x4B,
    0xD7,
    0xA7,
    0x15,
    0x5A,
    0x71,
    0x66,
    0x42,
    0xBF,
    0x26,
    0x4A,
    0x6B,
    0x98,
    0xFA,
    0xEA,
    0x77,
    0x53,
    0xB2,
    0x70,
    0x05,
    0x2C,
    0xFD,
    0x59,
    0x3A,
    0x86,
    0x7E,
    0xCE,
    0x06,
    0xEB,
    0x82,
    0x78,
    0x57,
    0xC7,
    0x8D,
    0x43,
    0xAF,
    0xB4,
    0x1C,
    0xD4,
    0x5B,
    0xCD,
    0xE2,
    0xE9,
    0x27,
    0x4F,
    0xC3,
    0x08,
    0x72,
    0x80,
    0xCF,
    0xB0,
    0xEF,
    0xF5,
    0x28,
    0x6D,
    0xBE,
    0x30,
    0x4D,
    0x34,
    0x92,
    0xD5,
    0x0E,
    0x3C,
    0x22,
    0x32,
    0xE5,
    0xE4,
    0xF9,
    0x9F,
    0xC2,
    0xD1,
    0x0A,
    0x81,
    0x12,
    0xE1,
    0xEE,
    0x91,
    0x83,
    0x76,
    0xE3,
    0x97,
    0xE6,
    0x61,
    0x8A,
    0x17,
    0x79,
    0xA4,
    0xB7,
    0xDC,
    0x90,
    0x7A,
    0x5C,
    0x8C,
    0x02,
    0xA6,
    0xCA,
    0x69,
    0xDE,
    0x50,
    0x1A,
    0x11,
    0x93,
    0xB9,
    0x52,
    0x87,
    0x58,
    0xFC,
    0xED,
    0x1D,
    0x37,
    0x49,
    0x1B,
    0x6A,
    0xE0,
    0x29,
    0x33,
    0x99,
    0xBD,
    0x6C,
    0xD9,
    0x94,
    0xF3,
    0x40,
    0x54,
    0x6F,
    0xF0,
    0xC6,
    0x73,
    0xB8,
    0xD6,
    0x3E,
    0x65,
    0x18,
    0x44,
    0x1F,
    0xDD,
    0x67,
    0x10,
    0xF1,
    0x0C,
    0x19,
    0xEC,
    0xAE,
    0x03,
    0xA1,
    0x14,
    0x7B,
    0xA9,
    0x0B,
    0xFF,
    0xF8,
    0xA3,
    0xC0,
    0xA2,
    0x01,
    0xF7,
    0x2E,
    0xBC,
    0x24,
    0x68,
    0x75,
    0x0D,
    0xFE,
    0xBA,
    0x2F,
    0xB5,
    0xD0,
    0xDA,
    0x3D,
    // S
    0x14,
    0x53,
    0x0F,
    0x56,
    0xB3,
    0xC8,
    0x7A,
    0x9C,
    0xEB,
    0x65,
    0x48,
    0x17,
    0x16,
    0x15,
    0x9F,
    0x02,
    0xCC,
    0x54,
    0x7C,
    0x83,
    0x00,
    0x0D,
    0x0C,
    0x0B,
    0xA2,
    0x62,
    0xA8,
    0x76,
    0xDB,
    0xD9,
    0xED,
    0xC7,
    0xC5,
    0xA4,
    0xDC,
    0xAC,
    0x85,
    0x74,
    0xD6,
    0xD0,
    0xA7,
    0x9B,
    0xAE,
    0x9A,
    0x96,
    0x71,
    0x66,
    0xC3,
    0x63,
    0x99,
    0xB8,
    0xDD,
    0x73,
    0x92,
    0x8E,
    0x84,
    0x7D,
    0xA5,
    0x5E,
    0xD1,
    0x5D,
    0x93,
    0xB1,
    0x57,
    0x51,
    0x50,
    0x80,
    0x89,
    0x52,
    0x94,
    0x4F,
    0x4E,
    0x0A,
    0x6B,
    0xBC,
    0x8D,
    0x7F,
    0x6E,
    0x47,
    0x46,
    0x41,
    0x40,
    0x44,
    0x01,
    0x11,
    0xCB,
    0x03,
    0x3F,
    0xF7,
    0xF4,
    0xE1,
    0xA9,
    0x8F,
    0x3C,
    0x3A,
    0xF9,
    0xFB,
    0xF0,
    0x19,
    0x30,
    0x82,
    0x09,
    0x2E,
    0xC9,
    0x9D,
    0xA0,
    0x86,
    0x49,
    0xEE,
    0x6F,
    0x4D,
    0x6D,
    0xC4,
    0x2D,
    0x81,
    0x34,
    0x25,
    0x87,
    0x1B,
    0x88,
    0xAA,
    0xFC,
    0x06,
    0xA1,
    0x12,
    0x38,
    0xFD,
    0x4C,
    0x42,
    0x72,
    0x64,
    0x13,
    0x37,
    0x24,
    0x6A,
    0x75,
    0x77,
    0x43,
    0xFF,
    0xE6,
    0xB4,
    0x4B,
    0x36,
    0x5C,
    0xE4,
    0xD8,
    0x35,
    0x3D,
    0x45,
    0xB9,
    0x2C,
    0xEC,
    0xB7,
    0x31,
    0x2B,
    0x29,
    0x07,
    0x68,
    0xA3,
    0x0E,
    0x69,
    0x7B,
    0x18,
    0x9E,
    0x21,
    0x39,
    0xBE,
    0x28,
    0x1A,
    0x5B,
    0x78,
    0xF5,
    0x23,
    0xCA,
    0x2A,
    0xB0,
    0xAF,
    0x3E,
    0xFE,
    0x04,
    0x8C,
    0xE7,
    0xE5,
    0x98,
    0x32,
    0x95,
    0xD3,
    0xF6,
    0x4A,
    0xE8,
    0xA6,
    0xEA,
    0xE9,
    0xF3,
    0xD5,
    0x2F,
    0x70,
    0x20,
    0xF2,
    0x1F,
    0x05,
    0x67,
    0xAD,
    0x55,
    0x10,
    0xCE,
    0xCD,
    0xE3,
    0x27,
    0x3B,
    0xDA,
    0xBA,
    0xD7,
    0xC2,
    0x26,
    0xD4,
    0x91,
    0x1D,
    0xD2,
    0x1C,
    0x22,
    0x33,
    0xF8,
    0xFA,
    0xF1,
    0x5A,
    0xEF,
    0xCF,
    0x90,
    0xB6,
    0x8B,
    0xB5,
    0xBD,
    0xC0,
    0xBF,
    0x08,
    0x97,
    0x1E,
    0x6C,
    0xE2,
    0x61,
    0xE0,
    0xC6,
    0xC1,
    0x59,
    0xAB,
    0xBB,
    0x58,
    0xDE,
    0x5F,
    0xDF,
    0x60,
    0x79,
    0x7E,
    0xB2,
    0x8A,
    // I
    0x47,
    0xF1,
    0xB4,
    0xE6,
    0x0B,
    0x6A,
    0x72,
    0x48,
    0x85,
    0x4E,
    0x9E,
    0xEB,
    0xE2,
    0xF8,
    0x94,
    0x53,
    0xE0,
    0xBB,
    0xA0,
    0x02,
    0xE8,
    0x5A,
    0x09,
    0xAB,
    0xDB,
    0xE3,
    0xBA,
    0xC6,
    0x7C,
    0xC3,
    0x10,
    0xDD,
    0x39,
    0x05,
    0x96,
    0x30,
    0xF5,
    0x37,
    0x60,
    0x82,
    0x8C,
    0xC9,
    0x13,
    0x4A,
    0x6B,
    0x1D,
    0xF3,
    0xFB,
    0x8F,
    0x26,
    0x97,
    0xCA,
    0x91,
    0x17,
    0x01,
    0xC4,
    0x32,
    0x2D,
    0x6E,
    0x31,
    0x95,
    0xFF,
    0xD9,
    0x23,
    0xD1,
    0x00,
    0x5E,
    0x79,
    0xDC,
    0x44,
    0x3B,
    0x1A,
    0x28,
    0xC5,
    0x61,
    0x57,
    0x20,
    0x90,
    0x3D,
    0x83,
    0xB9,
    0x43,
    0xBE,
    0x67,
    0xD2,
    0x46,
    0x42,
    0x76,
    0xC0,
    0x6D,
    0x5B,
    0x7E,
    0xB2,
    0x0F,
    0x16,
    0x29,
    0x3C,
    0xA9,
    0x03,
    0x54,
    0x0D,
    0xDA,
    0x5D,
    0xDF,
    0xF6,
    0xB7,
    0xC7,
    0x62,
    0xCD,
    0x8D,
    0x06,
    0xD3,
    0x69,
    0x5C,
    0x86,
    0xD6,
    0x14,
    0xF7,
    0xA5,
    0x66,
    0x75,
    0xAC,
    0xB1,
    0xE9,
    0x45,
    0x21,
    0x70,
    0x0C,
    0x87,
    0x9F,
    0x74,
    0xA4,
    0x22,
    0x4C,
    0x6F,
    0xBF,
    0x1F,
    0x56,
    0xAA,
    0x2E,
    0xB3,
    0x78,
    0x33,
    0x50,
    0xB0,
    0xA3,
    0x92,
    0xBC,
    0xCF,
    0x19,
    0x1C,
    0xA7,
    0x63,
    0xCB,
    0x1E,
    0x4D,
    0x3E,
    0x4B,
    0x1B,
    0x9B,
    0x4F,
    0xE7,
    0xF0,
    0xEE,
    0xAD,
    0x3A,
    0xB5,
    0x59,
    0x04,
    0xEA,
    0x40,
    0x55,
    0x25,
    0x51,
    0xE5,
    0x7A,
    0x89,
    0x38,
    0x68,
    0x52,
    0x7B,
    0xFC,
    0x27,
    0xAE,
    0xD7,
    0xBD,
    0xFA,
    0x07,
    0xF4,
    0xCC,
    0x8E,
    0x5F,
    0xEF,
    0x35,
    0x9C,
    0x84,
    0x2B,
    0x15,
    0xD5,
    0x77,
    0x34,
    0x49,
    0xB6,
    0x12,
    0x0A,
    0x7F,
    0x71,
    0x88,
    0xFD,
    0x9D,
    0x18,
    0x41,
    0x7D,
    0x93,
    0xD8,
    0x58,
    0x2C,
    0xCE,
    0xFE,
    0x24,
    0xAF,
    0xDE,
    0xB8,
    0x36,
    0xC8,
    0xA1,
    0x80,
    0xA6,
    0x99,
    0x98,
    0xA8,
    0x2F,
    0x0E,
    0x81,
    0x65,
    0x73,
    0xE4,
    0xC2,
    0xA2,
    0x8A,
    0xD4,
    0xE1,
    0x11,
    0xD0,
    0x08,
    0x8B,
    0x2A,
    0xF2,
    0xED,
    0x9A,
    0x64,
    0x3F,
    0xC1,
    0x6C,
    0xF9,
    0xEC,
};
// Starts of the three 256-byte parts in kCryptTable. Lookups add a value of 0 to 255 to one of
// these, so an index stays in its part only while that value is a uint8_t.
constexpr size_t kCryptR = 0;
constexpr size_t kCryptS = 256;
constexpr size_t kCryptI = 512;

// A block id or node id of the layout at pos (0 when it does not fit).
template <class Layout>
uint64_t BlockIdAt(std::span<const uint8_t> s, size_t pos) {
    // Ids are as wide as the layout says but are widened to 64 bits here, so the tree code below
    // can be written once for both layouts.
    return bytes::LeN<Layout::kIdBytes>(s, pos);
}

// The innermost PstReadProblems of this thread.
thread_local PstReadProblems* tInnermostProblems = nullptr;

// The id and signature fields shared by page and block trailers: the
// stored id must be bid (bit 0 is reserved), the signature that of ib and
// the stored id.
template <class Layout>
PstFault CheckIdAndSig(std::span<const uint8_t> trailer, size_t idAt, size_t sigAt, uint64_t ib, uint64_t bid) {
    // Bit 0 is masked on both sides, so a stored 0x25 matches a bid of 0x24. The signature is then
    // computed from the stored id with bit 0 as it stands, because the other form would give a
    // different value.
    const uint64_t stored = bytes::LeN<Layout::kIdBytes>(trailer, idAt);
    if ((stored & ~uint64_t{1}) != (bid & ~uint64_t{1})) return PstFault::BlockId;
    if (bytes::Le16(trailer, sigAt) != PstComputeSig(ib, stored)) return PstFault::Signature;
    return PstFault::None;
}

// The CRC field: that of data, unless stored as 0 (no CRC was written).
PstFault CheckCrc(std::span<const uint8_t> trailer, size_t crcAt, std::span<const uint8_t> data) {
    const uint32_t crc = bytes::Le32(trailer, crcAt);
    return crc != 0 && crc != PstCrc32(data.data(), data.size()) ? PstFault::Checksum : PstFault::None;
}

// parts, when given, gets the byte count of each data block placed in out,
// in order.
template <class Layout>
size_t ReadBlockBytes(const PstIndex& index, const PstFile& file, uint64_t offset, uint32_t size, bool decrypt,
                      uint8_t expandLevels, uint8_t maxLevel, uint64_t bid, uint64_t& budget, std::vector<uint8_t>& out,
                      std::vector<size_t>* parts = nullptr, std::vector<uint64_t>* despiteChecksum = nullptr) {
    // Clearing first means that out is empty whenever 0 is returned. A size of 0 or above the
    // limit returns without recording a problem.
    out.clear();
    if (size == 0 || size > kPstMaxBlockBytes) return 0;
    // The block and its trailer must lie inside the file.
    const uint64_t fileSize = file.Size();
    // The span covers the data and the trailer. The test offset >= fileSize must come before the
    // subtraction, which would otherwise wrap: in a file of 1000 bytes, offset 900 leaves 100, so
    // a span of 128 is refused. Comparing the remainder also avoids an overflow in offset + span.
    const uint64_t span = PstBlockSpan<Layout>(size);
    if (offset > std::numeric_limits<typename Layout::Id>::max() || offset >= fileSize || span > fileSize - offset) {
        PstReadProblems::Record(bid, PstFault::OutsideFile);
        return 0;
    }
    // Allocated only after the range check, so a damaged offset or size is refused before memory
    // is taken for it.
    std::vector<uint8_t> buf(span);
    if (!file.ReadExact(offset, buf.data(), buf.size())) {
        // The range fitted the size the file reports, so a failed read is put down either to bytes
        // that cannot be read or to a file that ends earlier.
        PstReadProblems::Record(bid,
                                file.Unreadable(offset, buf.size()) ? PstFault::Unreadable : PstFault::OutsideFile);
        return 0;
    }
    // Bytes that are not the block the index names (or are damaged) are
    // never handed on as its data.
    if (const PstFault fault = CheckBlockTrailer<Layout>(buf, offset, size, bid); fault != PstFault::None) {
        // Asked to, a block that fails its checksum alone is read as it
        // stands and named to the caller, who judges the bytes.
        if (despiteChecksum != nullptr && fault == PstFault::Checksum) {
            // CheckBlockTrailer tests the checksum last, so this fault means that id, signature
            // and size have already matched. Reading goes on as for a sound block.
            despiteChecksum->push_back(bid);
        } else {
            PstReadProblems::Record(bid, fault);
            return 0;
        }
    }
    // Drops the trailer and whatever lies before it after the data, so only the block's own bytes
    // are decoded, counted and returned.
    buf.resize(size);

    const std::span<const uint8_t> view(buf);
    // The level is read as a signed byte, so 0x80 and above turn negative and fail the test for a
    // tree. With expandLevels 0 the block is plain data whatever its first bytes say.
    const auto level = static_cast<int8_t>(bytes::U8(view, 1));
    const bool tree = expandLevels != 0 && size >= 2 && buf[0] == kPstBlockTypeTree && level >= 1 &&
                      level <= static_cast<int8_t>(kPstTreeLevelMarkMax);
    if (!tree) {
        // Data bytes: counted against what the whole read may yield.
        if (size > budget) {
            // The budget is shared by reference across the whole recursion, so a tree that names
            // the same blocks again and again runs out. With a budget of 1000 and two children of
            // 600 bytes, the first leaves 400 and the second is refused as a loop.
            PstReadProblems::Record(bid, PstFault::Loop);
            return 0;
        }
        budget -= size;
        // Only data blocks are decoded; the id lists of tree blocks are read as stored. The bid
        // must be that of this very block, since the cyclic method derives its key from it.
        if (decrypt && index.cryptMethod != kPstCryptNone) DecryptBlock(index.cryptMethod, buf, bid);
        out = std::move(buf);
        if (parts != nullptr) parts->push_back(out.size());
        return out.size();
    }
    // A tree deeper than MS-PST's two levels, or not below its parent, is
    // damaged (or crafted to multiply the reads): refused.
    if (level > static_cast<int8_t>(maxLevel)) {
        PstReadProblems::Record(bid, PstFault::Level);
        return 0;
    }
    // The stored count is signed and not relied on: zero or less gives no entries, and a larger
    // one is cut to the ids that the block can hold. For example, if ids started at byte 8 and
    // took 8 bytes each, a block of 40 bytes would hold 4, even with a count of 10.
    const int16_t count = bytes::LeS16(view, 2);
    const size_t fits = size > Layout::kXBlockIds ? (size - Layout::kXBlockIds) / Layout::kIdBytes : 0;
    const size_t entries = count > 0 ? std::min(static_cast<size_t>(count), fits) : 0;
    // The child level is passed on both as expandLevels and as maxLevel. At 0 the child is taken
    // as data even if it starts like a tree block; above 0 it may be a tree of at most that level.
    // Each step therefore goes down at least one level, which bounds the recursion.
    const auto childLevel = static_cast<uint8_t>(level - 1);
    std::vector<uint8_t> result;
    std::vector<uint8_t> child;
    for (size_t i = 0; i < entries; ++i) {
        const uint64_t childBid = BlockIdAt<Layout>(view, Layout::kXBlockIds + i * Layout::kIdBytes);
        const PstBlockRef* block = index.Block(index.FindBlock(childBid));
        if (!block) {
            // A child that cannot be found ends the loop, and the bytes joined so far are still
            // returned. The caller learns of the gap only from the recorded problem.
            PstReadProblems::Record(childBid, index.MissingFault(childBid));
            break;
        }
        // A child that must itself be a tree needs at least a header and an
        // id; a data child may be of any size (a tree's last block is often small).
        if (childLevel > 0 && block->size < kPstMinTreeBlockBytes) {
            PstReadProblems::Record(childBid, PstFault::Size);
            break;
        }
        // Remembered so that sizes added by a child that yields nothing can be taken back. The sum
        // of parts must equal the bytes in out, because ReadDataBlocks cuts the joined bytes by
        // these sizes.
        const size_t partsBefore = parts != nullptr ? parts->size() : 0;
        if (ReadBlockBytes<Layout>(index, file, block->offset, block->size, decrypt, childLevel, childLevel, block->bid,
                                   budget, child, parts, despiteChecksum) == 0) {
            if (parts != nullptr) parts->resize(partsBefore);
            break;
        }
        result.insert(result.end(), child.begin(), child.end());
    }
    out = std::move(result);
    return out.size();
}

// Whether buf holds a sound SLBLOCK: its word, a count of entries that fit
// the block, node ids in ascending order, every block an entry names found.
template <class Layout>
bool SoundSubnodeBlock(const PstIndex& index, std::span<const uint8_t> buf) {
    // The length is tested before the header is read. This check is stricter than the normal walk
    // in FlattenSubnodes, because it decides whether a block with a failed checksum may be used at
    // all.
    if (buf.size() < Layout::kSlBlockEntries || bytes::Le16(buf, 0) != kPstSubnodeLeafWord) return false;
    const int32_t count = bytes::LeS16(buf, 2);
    // All entries must fit the block, so the loop below needs no range check of its own.
    if (count <= 0 || count > kPstSubnodeCap<Layout> ||
        !bytes::Fits(buf, Layout::kSlBlockEntries, static_cast<size_t>(count) * Layout::kSlEntryBytes))
        return false;
    uint64_t previous = 0;
    for (int32_t i = 0; i < count; ++i) {
        const size_t pos = Layout::kSlBlockEntries + static_cast<size_t>(i) * Layout::kSlEntryBytes;
        // Node ids take a full id field in the block, but only the low 32 bits count, here as in
        // the walks below.
        const uint64_t nid = static_cast<uint32_t>(BlockIdAt<Layout>(buf, pos));
        const uint64_t data = BlockIdAt<Layout>(buf, pos + Layout::kIdBytes);
        const uint64_t sub = BlockIdAt<Layout>(buf, pos + 2 * Layout::kIdBytes);
        // The first entry has nothing before it, so a node id of 0 is allowed there; afterwards an
        // equal id is refused as well as a smaller one. A sub id of 0 means no nested tree,
        // whereas the data id must be found in the index.
        if ((i > 0 && nid <= previous) || index.FindBlock(data) == kPstNone ||
            (sub != 0 && index.FindBlock(sub) == kPstNone))
            return false;
        previous = nid;
    }
    return true;
}

// Reads the subnode-tree block at ref into buf: at least 16 bytes, not
// decoded, not expanded, starting with the SLBLOCK word. One whose checksum
// alone fails is taken when it is sound, and told.
template <class Layout>
bool ReadSubnodeBlock(const PstIndex& index, const PstFile& file, PstRef ref, std::vector<uint8_t>& buf) {
    // A reference that the index does not know returns false with nothing recorded, as there is no
    // block id to name.
    const PstBlockRef* block = index.Block(ref);
    if (!block) return false;
    if (block->size < kPstMinTreeBlockBytes) {
        PstReadProblems::Record(block->bid, PstFault::Size);
        return false;
    }
    // Tells the two ways out of the inner scope apart: false after a normal read, true when the
    // block was taken in spite of its checksum.
    bool taken = false;
    {
        // Catches what ReadBlock records, so that a checksum fault can be replaced by
        // ChecksumTaken instead of both reaching the caller.
        const PstReadProblems tried;
        if (ReadBlock<Layout>(index, file, block->offset, block->size, false, 0, block->bid, buf) == 0) {
            // The list must hold this one checksum fault and nothing else. The block is then read
            // a second time without that check, and its entries are judged by SoundSubnodeBlock.
            if (tried.List() == std::vector<PstReadProblem>{{block->bid, PstFault::Checksum}}) {
                buf = ReadBlockDespiteChecksum<Layout>(index, file, ref, false);
                taken = SoundSubnodeBlock<Layout>(index, buf);
            }
            if (!taken) {
                // The block is given up, so the faults held back so far go to the caller's scope
                // after all.
                tried.PassOn();
                return false;
            }
        }
    }
    // This must stand after the inner scope has closed: while that scope was open, Record would
    // add to it and the note would be lost with it.
    if (taken) PstReadProblems::Record(block->bid, PstFault::ChecksumTaken);
    // A block taken despite its checksum has passed this test already; here it catches one with a
    // sound trailer that is some other kind of block.
    if (bytes::Le16(buf, 0) != kPstSubnodeLeafWord) {
        PstReadProblems::Record(block->bid, PstFault::NotSubnodeTree);
        return false;
    }
    return true;
}

// The nested subnode tree named by an entry, when it exists, was not yet
// followed (cycles and shared trees are followed once) and the nesting
// stays within bounds.
PstRef NestedTree(const PstIndex& index, uint64_t bidSub, int depth, std::unordered_set<uint64_t>& visited) {
    if (bidSub == 0) return kPstNone;
    // The nested tree would lie at depth + 1, so the bound is tested for that depth. It limits the
    // recursion of both walks below.
    if (depth + 1 >= kPstMaxSubnodeDepth) {
        PstReadProblems::Record(bidSub, PstFault::Loop);
        return kPstNone;
    }
    const PstRef ref = index.FindBlock(bidSub);
    const PstBlockRef* block = index.Block(ref);
    if (!block) {
        PstReadProblems::Record(bidSub, index.MissingFault(bidSub));
        return kPstNone;
    }
    // Keyed by file offset, not by id, so two ids that lead to the same bytes count as one tree.
    // Meeting it again is not recorded as a problem.
    if (!visited.insert(block->offset).second) return kPstNone;
    return ref;
}

// Adds the entries of one tree in preorder: each entry is followed at once by those of its nested
// tree, one depth further down. If A has a nested tree holding B, and C comes after A, the list
// reads A at 0, B at 1, C at 0. FindSubnode relies on these depths. An unreadable block adds
// nothing, and the walk goes on with the entries of its parent.
template <class Layout>
void FlattenSubnodes(const PstIndex& index, const PstFile& file, PstRef ref, int depth,
                     std::unordered_set<uint64_t>& visited, PstSubnodeList& out) {
    std::vector<uint8_t> buf;
    if (!ReadSubnodeBlock<Layout>(index, file, ref, buf)) return;
    const std::span<const uint8_t> view(buf);
    // A negative count runs no loop, and one too large is capped; the Fits test below also ends
    // the loop where the block does.
    const int32_t count = std::min<int32_t>(bytes::LeS16(view, 2), kPstSubnodeCap<Layout>);
    for (int32_t i = 0; i < count; ++i) {
        const size_t pos = Layout::kSlBlockEntries + static_cast<size_t>(i) * Layout::kSlEntryBytes;
        if (!bytes::Fits(view, pos, Layout::kSlEntryBytes)) break;
        const uint64_t bidData = BlockIdAt<Layout>(view, pos + Layout::kIdBytes);
        // An entry without a data block is left out of the list, and its nested tree is not
        // followed.
        if (bidData == 0) continue;
        const PstRef data = index.FindBlock(bidData);
        if (data == kPstNone) {
            PstReadProblems::Record(bidData, index.MissingFault(bidData));
            continue;
        }
        out.push_back({static_cast<uint32_t>(BlockIdAt<Layout>(view, pos)), data, depth});
        const PstRef nested = NestedTree(index, BlockIdAt<Layout>(view, pos + 2 * Layout::kIdBytes), depth, visited);
        if (nested != kPstNone) FlattenSubnodes<Layout>(index, file, nested, depth + 1, visited, out);
    }
}

// The flat list of the nested tree of the entry with nid in the tree at ref
// and, depth first, in its nested trees; nullopt when no entry has nid.
// Only the blocks of the entry's own tree are told to PstReadProblems, not
// those of the trees passed through on the way.
template <class Layout>
std::optional<PstSubnodeList> FindSubnodeTreeAt(const PstIndex& index, const PstFile& file, uint32_t nid, PstRef ref,
                                                int depth, std::unordered_set<uint64_t>& visited) {
    // The two empty results differ: nullopt means that nid was not met here and the search goes
    // on, while an empty list means that its entry was found but has no tree to show, which ends
    // the search.
    std::vector<uint8_t> buf;
    if (!ReadSubnodeBlock<Layout>(index, file, ref, buf)) return std::nullopt;
    const std::span<const uint8_t> view(buf);
    const int32_t count = bytes::LeS16(view, 2);
    for (int32_t i = 0; i < count; ++i) {
        const size_t pos = Layout::kSlBlockEntries + static_cast<size_t>(i) * Layout::kSlEntryBytes;
        if (!bytes::Fits(view, pos, Layout::kSlEntryBytes)) break;
        const uint64_t bidSub = BlockIdAt<Layout>(view, pos + 2 * Layout::kIdBytes);
        // The match is tested before NestedTree is called, so the wanted tree is neither entered
        // in visited nor held to the depth bound of the search.
        if (static_cast<uint32_t>(BlockIdAt<Layout>(view, pos)) == nid) {
            if (bidSub == 0) return PstSubnodeList{};
            const PstRef tree = index.FindBlock(bidSub);
            if (tree == kPstNone) {
                PstReadProblems::Record(bidSub, index.MissingFault(bidSub));
                return PstSubnodeList{};
            }
            // Starts a fresh walk with its own visited set, so the depths in the list count from
            // the root of the found tree, not from where the search began.
            return ReadSubnodeTree<Layout>(index, file, tree);
        }
        // Holds back what is recorded while this entry's nested tree is searched. The contents are
        // passed on only if the branch leads to nid; otherwise they vanish when the scope closes
        // at the end of the round.
        const PstReadProblems passing;
        const PstRef nested = NestedTree(index, bidSub, depth, visited);
        if (nested == kPstNone) continue;
        std::optional<PstSubnodeList> found = FindSubnodeTreeAt<Layout>(index, file, nid, nested, depth + 1, visited);
        if (found) {
            passing.PassOn();
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace pst_blocks
}  // namespace

// The reference is to a constant with static storage, so it stays valid for the whole run.
const std::array<uint8_t, kPstCryptTableBytes>& PstCryptTable() { return pst_blocks::kCryptTable; }

// Folds offset and id into 16 bits: the low 32 bits of their XOR, upper half over lower half. For
// ib 0x12340 and bid 0x24 the XOR is 0x12364, and 0x2364 ^ 0x0001 gives 0x2365. Anything above bit
// 31 has no effect.
uint16_t PstComputeSig(uint64_t ib, uint64_t bid) {
    const uint32_t x = static_cast<uint32_t>(ib ^ bid);
    return static_cast<uint16_t>(x ^ (x >> 16));
}

// The length test comes first because the later steps index into the page. The page type is stored
// twice and both copies must match. The trailer offsets count from the start of the page, and the
// checksum covers the bytes before the trailer. The first fault found is the one returned.
template <class Layout>
PstFault CheckPageTrailer(std::span<const uint8_t> page, uint8_t ptype, uint64_t ib, uint64_t bid) {
    if (page.size() < kPstPageBytes) return PstFault::OutsideFile;
    if (page[Layout::kPageTrailerPtype] != ptype || page[Layout::kPageTrailerPtypeRepeat] != ptype)
        return PstFault::PageType;
    const PstFault fault = pst_blocks::CheckIdAndSig<Layout>(page, Layout::kPageTrailerBid, Layout::kPageTrailerSig, ib,
                                                             bid);
    if (fault != PstFault::None) return fault;
    return pst_blocks::CheckCrc(page, Layout::kPageTrailerCrc, page.first(Layout::kPageTrailer));
}

// Takes the trailer from the end of the span, not from right after the data. With 100 data bytes,
// a span of 128 and a trailer of 16, it starts at 112, and bytes 100 to 111 lie outside the
// checksum. Keep the checksum as the last test: ReadBlockBytes and ReadBlockDespiteChecksum take
// PstFault::Checksum to mean that everything else matched.
template <class Layout>
PstFault CheckBlockTrailer(std::span<const uint8_t> raw, uint64_t ib, uint32_t size, uint64_t bid) {
    const uint64_t span = PstBlockSpan<Layout>(size);
    if (raw.size() < span) return PstFault::OutsideFile;
    const std::span<const uint8_t> trailer = raw.subspan(span - Layout::kBlockTrailerBytes, Layout::kBlockTrailerBytes);
    const PstFault fault = pst_blocks::CheckIdAndSig<Layout>(trailer, Layout::kBlockTrailerBid,
                                                             Layout::kBlockTrailerSig, ib, bid);
    if (fault != PstFault::None) return fault;
    if (bytes::Le16(trailer, Layout::kBlockTrailerCb) != size) return PstFault::Size;
    return pst_blocks::CheckCrc(trailer, Layout::kBlockTrailerCrc, raw.first(size));
}

// Opens a scope that receives all problems recorded on this thread until it is destroyed or
// another opens inside it. Scopes form a chain through m_outer, so they must end in reverse order
// of creation and on the thread that made them, as local variables do.
PstReadProblems::PstReadProblems() : m_outer(pst_blocks::tInnermostProblems) { pst_blocks::tInnermostProblems = this; }

// Makes the outer scope the innermost again. Whatever was not passed on before this point is
// dropped.
PstReadProblems::~PstReadProblems() { pst_blocks::tInnermostProblems = m_outer; }

// Adds to the innermost scope alone; outer scopes hear of it only through PassOn or PassOnAllBut.
// With no scope open the problem is discarded.
void PstReadProblems::Record(uint64_t bid, PstFault fault) { Add(pst_blocks::tInnermostProblems, {bid, fault}); }

// Copies straight to the scope around this one, so it works while this scope is still open, when
// Record would only add to the same list again.
void PstReadProblems::PassOn() const {
    for (const PstReadProblem& p : m_list) Add(m_outer, p);
}

// Like PassOn, but leaves out the one problem equal to told, in both its block id and its fault.
void PstReadProblems::PassOnAllBut(const PstReadProblem& told) const {
    for (const PstReadProblem& p : m_list)
        if (p != told) Add(m_outer, p);
}

void PstReadProblems::Add(PstReadProblems* scope, const PstReadProblem& problem) {
    // Null when there is no scope to add to, such as when the outermost one passes its list on.
    if (scope == nullptr) return;
    // One block is told once per scope, however often it was met.
    if (std::find(scope->m_list.begin(), scope->m_list.end(), problem) == scope->m_list.end())
        scope->m_list.push_back(problem);
}

uint32_t PstCrc32(const uint8_t* data, size_t size) { return Crc32Update(0, {data, size}); }

// Decodes in place with a 16-bit counter that starts from the folded key and goes up by one per
// byte: key 0x00012345 gives 0x2344, so lo is 0x44 and hi 0x23 for the first byte. Since a byte's
// result depends on its position, data must be passed from the start of its block and in one
// piece.
void DecryptCyclic(std::span<uint8_t> data, uint32_t key) {
    auto w = static_cast<uint16_t>(key ^ (key >> 16));
    for (uint8_t& b : data) {
        const auto lo = static_cast<uint8_t>(w);
        const auto hi = static_cast<uint8_t>(w >> 8);
        // Sums and differences are computed as int, so the cast back to uint8_t makes them wrap at
        // 256: 0xF0 + 0x44 = 0x134 becomes 0x34. Without it the index would run into a
        // neighbouring part or out of the table.
        uint8_t x = pst_blocks::kCryptTable[pst_blocks::kCryptR + static_cast<uint8_t>(b + lo)];
        x = pst_blocks::kCryptTable[pst_blocks::kCryptS + static_cast<uint8_t>(x + hi)];
        x = pst_blocks::kCryptTable[pst_blocks::kCryptI + static_cast<uint8_t>(x - hi)];
        b = static_cast<uint8_t>(x - lo);
        // Wraps from 0xFFFF to 0, so long blocks need no special case.
        ++w;
    }
}

// Changes data in place. The permutation maps each byte on its own and ignores bid; the cyclic
// method takes the low 32 bits of bid as key. For any other method the bytes stay as they are.
void DecryptBlock(uint8_t method, std::span<uint8_t> data, uint64_t bid) {
    if (method == kPstCryptPermute) {
        for (uint8_t& b : data) b = pst_blocks::kCryptTable[pst_blocks::kCryptI + b];
    } else if (method == kPstCryptCyclic) {
        DecryptCyclic(data, static_cast<uint32_t>(bid));
    }
}

// Reads one block or, when expandLevels is not 0, the joined data of the tree it heads. Any value
// but 0 has the same effect at this level, because the depth is bounded by kPstMaxTreeLevel. A
// return of 0 leaves out empty; a tree may also return fewer bytes than it names, with the cause
// recorded.
template <class Layout>
size_t ReadBlock(const PstIndex& index, const PstFile& file, uint64_t offset, uint32_t size, bool decrypt,
                 uint8_t expandLevels, uint64_t bid, std::vector<uint8_t>& out) {
    // A data tree yields no more bytes than the file holds: in a sound file
    // each of its data blocks is a different part of the file.
    uint64_t budget = file.Size();
    return pst_blocks::ReadBlockBytes<Layout>(index, file, offset, size, decrypt, expandLevels, kPstMaxTreeLevel, bid,
                                              budget, out);
}

template <class Layout>
size_t ReadIndexedBlock(const PstIndex& index, const PstFile& file, PstRef block, bool decrypt, uint8_t expandLevels,
                        std::vector<uint8_t>& out) {
    const PstBlockRef* b = index.Block(block);
    if (!b) {
        // Without this, a caller that reuses its buffer would still find the previous block in it.
        out.clear();
        return 0;
    }
    return ReadBlock<Layout>(index, file, b->offset, b->size, decrypt, expandLevels, b->bid, out);
}

// Second attempt at a block that a normal read has refused. It returns bytes only if the checksum
// is the sole fault, so a sound block gives an empty result too. It records no problem and does
// not expand trees: the caller has to judge the bytes and report them.
template <class Layout>
std::vector<uint8_t> ReadBlockDespiteChecksum(const PstIndex& index, const PstFile& file, PstRef block, bool decrypt) {
    const PstBlockRef* b = index.Block(block);
    if (b == nullptr || b->size == 0 || b->size > kPstMaxBlockBytes) return {};
    const uint64_t span = PstBlockSpan<Layout>(b->size);
    if (b->offset >= file.Size() || span > file.Size() - b->offset) return {};
    std::vector<uint8_t> buf(span);
    if (!file.ReadExact(b->offset, buf.data(), buf.size())) return {};
    if (CheckBlockTrailer<Layout>(buf, b->offset, b->size, b->bid) != PstFault::Checksum) return {};
    buf.resize(b->size);
    if (decrypt && index.cryptMethod != kPstCryptNone) DecryptBlock(index.cryptMethod, buf, b->bid);
    return buf;
}

// Returns the data blocks of a tree separately, decoded and in order; a lone data block gives a
// list of one. The tree is first read as one run, then cut by the recorded sizes: parts of 300,
// 300 and 50 give pieces starting at 0, 300 and 600. With despiteChecksum set, blocks failing only
// their checksum are included and their ids added to that list.
template <class Layout>
std::vector<std::vector<uint8_t>> ReadDataBlocks(const PstIndex& index, const PstFile& file, PstRef block,
                                                 std::vector<uint64_t>* despiteChecksum) {
    std::vector<std::vector<uint8_t>> out;
    const PstBlockRef* b = index.Block(block);
    if (!b) return out;
    uint64_t budget = file.Size();
    std::vector<uint8_t> all;
    std::vector<size_t> parts;
    if (pst_blocks::ReadBlockBytes<Layout>(index, file, b->offset, b->size, true, kPstMaxTreeLevel, kPstMaxTreeLevel,
                                           b->bid, budget, all, &parts, despiteChecksum) == 0)
        return out;
    out.reserve(parts.size());
    size_t at = 0;
    for (const size_t n : parts) {
        if (n > all.size() - at) break;  // cannot happen: the parts add up to what was read
        out.emplace_back(all.begin() + static_cast<ptrdiff_t>(at), all.begin() + static_cast<ptrdiff_t>(at + n));
        at += n;
    }
    return out;
}

// Walks from the given root at depth 0. The root's offset is put in visited beforehand, so a
// nested entry that points back to the root does not start the walk again.
template <class Layout>
PstSubnodeList ReadSubnodeTree(const PstIndex& index, const PstFile& file, PstRef block) {
    PstSubnodeList out;
    const PstBlockRef* b = index.Block(block);
    if (!b) return out;
    std::unordered_set<uint64_t> visited{b->offset};
    pst_blocks::FlattenSubnodes<Layout>(index, file, block, 0, visited, out);
    return out;
}

// Looks for nid from the given root and returns its nested tree as a flat list. An empty list
// covers several cases: no such entry, an entry without a nested tree, or a tree that could not be
// read.
template <class Layout>
PstSubnodeList FindSubnodeTree(const PstIndex& index, const PstFile& file, uint32_t nid, PstRef block) {
    const PstBlockRef* b = index.Block(block);
    if (!b) return {};
    std::unordered_set<uint64_t> visited{b->offset};
    const PstReadProblems problems;
    PstSubnodeList out =
        pst_blocks::FindSubnodeTreeAt<Layout>(index, file, nid, block, 0, visited).value_or(PstSubnodeList{});
    // Everything recorded during the search goes on to the caller's scope except the note that
    // this root was taken despite its checksum.
    problems.PassOnAllBut({b->bid, PstFault::ChecksumTaken});
    return out;
}

// Picks the shallowest entry with this node id, since nested trees may use the same id again.
// Found at depth 1 and later at depth 0, the later one wins; at equal depth the strict comparison
// keeps the first. Returns kPstNone when the id is absent.
PstRef FindSubnode(const PstSubnodeList& list, uint32_t nid) {
    const PstSubnode* best = nullptr;
    for (const PstSubnode& s : list)
        if (s.nid == nid && (best == nullptr || s.depth < best->depth)) best = &s;
    return best == nullptr ? kPstNone : best->block;
}

// The template bodies are in this source file, so other sources can link only to the versions
// instantiated here. A new public template must be added to this list, and a changed signature
// must be changed here as well.
#define MORVANE_PST_BLOCKS_INSTANTIATE(Layout)                                                                      \
    template PstFault CheckPageTrailer<Layout>(std::span<const uint8_t>, uint8_t, uint64_t, uint64_t);              \
    template PstFault CheckBlockTrailer<Layout>(std::span<const uint8_t>, uint64_t, uint32_t, uint64_t);            \
    template size_t ReadBlock<Layout>(const PstIndex&, const PstFile&, uint64_t, uint32_t, bool, uint8_t, uint64_t, \
                                      std::vector<uint8_t>&);                                                       \
    template size_t ReadIndexedBlock<Layout>(const PstIndex&, const PstFile&, PstRef, bool, uint8_t,                \
                                             std::vector<uint8_t>&);                                                \
    template std::vector<std::vector<uint8_t>> ReadDataBlocks<Layout>(const PstIndex&, const PstFile&, PstRef,      \
                                                                      std::vector<uint64_t>*);                      \
    template std::vector<uint8_t> ReadBlockDespiteChecksum<Layout>(const PstIndex&, const PstFile&, PstRef, bool);  \
    template PstSubnodeList ReadSubnodeTree<Layout>(const PstIndex&, const PstFile&, PstRef);                       \
    template PstSubnodeList FindSubnodeTree<Layout>(const PstIndex&, const PstFile&, uint32_t, PstRef);

MORVANE_PST_BLOCKS_INSTANTIATE(UnicodeLayout)
MORVANE_PST_BLOCKS_INSTANTIATE(AnsiLayout)
#undef MORVANE_PST_BLOCKS_INSTANTIATE

}  // namespace morvane::pst
