#pragma once
// The block layer of the PST reader: turns the blocks the raw scan put in a
// PstIndex into bytes. It reads a block from the file, expands data trees
// (XBLOCK / XXBLOCK), undoes the file's encoding of data blocks, and reads
// subnode trees (SLBLOCK) into flat lists. Each layout-dependent operation
// is a template over UnicodeLayout / AnsiLayout, instantiated for both.
//
//   XBLOCK / XXBLOCK   0 type 0x01, 1 level (1 / 2), 2 count (signed 16),
//                      4 total bytes (not relied on), 8 block ids (8 / 4 bytes)
//   SLBLOCK            0 word 0x0002 (type 2, level 0), 2 count (signed 16),
//                      entries from 8 (Unicode, 24 bytes) / 4 (ANSI, 12 bytes):
//                      node id, data block id, subnode-tree block id
//
// Every block read is checked against its trailer (cb, signature, block id,
// CRC): a block that fails is left out, never handed on as data, and the
// read says so to the innermost PstReadProblems of its thread.
//
// Everything taken from the file is bounded: a block (with its trailer) must
// lie inside the file and is at most kPstMaxBlockBytes; a data tree has at most
// kPstMaxTreeLevel levels, each level strictly below its parent, and yields
// at most as many bytes as the file holds; nested subnode trees are followed
// once each and at most kPstMaxSubnodeDepth deep.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pst/PstFile.h"
#include "pst/PstIndex.h"
#include "pst/PstLayout.h"

namespace morvane::pst {

inline constexpr uint8_t kPstBlockTypeTree = 0x01;       // XBLOCK, XXBLOCK
inline constexpr uint16_t kPstSubnodeLeafWord = 0x0002;  // SLBLOCK: type 2, level 0
inline constexpr uint8_t kPstMaxTreeLevel = 2;           // XXBLOCK
inline constexpr uint8_t kPstTreeLevelMarkMax = 5;       // level bytes 1..5 mark a tree block
inline constexpr uint32_t kPstMinTreeBlockBytes = 16;    // smallest tree block read
inline constexpr int kPstMaxSubnodeDepth = 64;           // nesting of subnode trees followed
inline constexpr size_t kPstCryptTableBytes = 768;

// Entries taken from one SLBLOCK at most.
template <class Layout>
inline constexpr int32_t kPstSubnodeCap = Layout::kKind == PstKind::Unicode ? 339 : 680;

// One entry of a flattened subnode tree.
struct PstSubnode {
    uint32_t nid = 0;         // subnode id (the entry's low 32 bits)
    PstRef block = kPstNone;  // the subnode's data block in the index
    int depth = 0;            // 0 for an entry of the tree read, 1 for its nested trees, ...
};
using PstSubnodeList = std::vector<PstSubnode>;

// wSig of a page or block at ib with id bid: the low 16 bits of x ^ (x >> 16),
// x the low 32 bits of ib ^ bid.
uint16_t PstComputeSig(uint64_t ib, uint64_t bid);

// Bytes a block of size data bytes takes in the file: its data and its
// trailer, in 64-byte units (the trailer ends the last unit).
template <class Layout>
constexpr uint64_t PstBlockSpan(uint32_t size) {
    return (uint64_t{size} + Layout::kBlockTrailerBytes + 63) / 64 * 64;
}

// Checks the trailer of a page read at ib (page: its kPstPageBytes bytes):
// ptype and ptypeRepeat are ptype, the trailer's block id is bid (bit 0
// ignored), wSig is that of ib and that id, and dwCRC that of the page's
// data (a stored 0 is not checked: the writer left the CRC out).
// PstFault::None when all hold.
template <class Layout>
PstFault CheckPageTrailer(std::span<const uint8_t> page, uint8_t ptype, uint64_t ib, uint64_t bid);

// Checks the trailer of a block read at ib (raw: its PstBlockSpan bytes): the
// block id is bid (bit 0 ignored), wSig is that of ib and bid, cb is size,
// and dwCRC that of the first size bytes (a stored 0 is not checked).
template <class Layout>
PstFault CheckBlockTrailer(std::span<const uint8_t> raw, uint64_t ib, uint32_t size, uint64_t bid);

// One block a read had to leave out, and why.
struct PstReadProblem {
    uint64_t bid = 0;
    PstFault fault = PstFault::None;
    bool operator==(const PstReadProblem&) const = default;
};

// Collects, while it lives, the blocks that reads on its thread left out: a
// block its trailer refuses, an entry of a data tree or a subnode tree
// whose block is missing or refused, a subnode tree that is no SLBLOCK.
// Scopes nest; the innermost one collects. The heap reader between an
// item's reader and this layer carries no record of its own, so the item's
// reader opens one around each part it has to account for.
class PstReadProblems {
public:
    PstReadProblems();
    ~PstReadProblems();
    PstReadProblems(const PstReadProblems&) = delete;
    PstReadProblems& operator=(const PstReadProblems&) = delete;

    const std::vector<PstReadProblem>& List() const { return m_list; }
    bool Empty() const { return m_list.empty(); }
    // Records into the innermost scope of this thread (nothing without one).
    static void Record(uint64_t bid, PstFault fault);
    // Adds what this scope collected to the scope it is nested in.
    void PassOn() const;
    // The same, but for one problem (one told already elsewhere).
    void PassOnAllBut(const PstReadProblem& told) const;

private:
    static void Add(PstReadProblems* scope, const PstReadProblem& problem);

    PstReadProblems* m_outer = nullptr;
    std::vector<PstReadProblem> m_list;
};

// MS-PST's mpbbCrypt: R (bytes 0..255), S (256..511, its own inverse) and
// I (512..767, the inverse of R).
const std::array<uint8_t, kPstCryptTableBytes>& PstCryptTable();

// Decodes data in place by method (kPstCryptPermute, kPstCryptCyclic; any
// other method leaves it unchanged). The cyclic method is keyed by the low
// 32 bits of the block id.
void DecryptBlock(uint8_t method, std::span<uint8_t> data, uint64_t bid);
// MS-PST's cyclic coding (the same function encodes and decodes).
void DecryptCyclic(std::span<uint8_t> data, uint32_t key);

// The CRC-32 of block trailers and page trailers (reflected, polynomial
// 0xEDB88320, starting at 0, no final inversion); the same one serves
// compressed RTF and the name map's string hashes.
uint32_t PstCrc32(const uint8_t* data, size_t size);

// Reads size bytes at offset into out and returns the byte count placed
// there (0, with out empty, on failure). Refused: size 0 or above
// kPstMaxBlockBytes, a block whose trailer lies outside the file, and one
// that fails CheckBlockTrailer. With expandLevels not 0, a tree block (type
// 0x01, level 1..5) is expanded: its entries are read in turn (children of a
// level-1 block as data, of a level-2 block as level-1 trees) and
// concatenated; the first entry whose block is missing, too small, too large
// for what is left or refused ends the expansion, and what was read before
// stays. A tree block of a level above kPstMaxTreeLevel, or not below its
// parent's, is refused. Tree blocks are never decoded; other blocks are decoded with the
// index's cryptMethod when decrypt is set, keyed by bid.
template <class Layout>
size_t ReadBlock(const PstIndex& index, const PstFile& file, uint64_t offset, uint32_t size, bool decrypt,
                 uint8_t expandLevels, uint64_t bid, std::vector<uint8_t>& out);

// ReadBlock of a block of the index (its offset, size and id).
template <class Layout>
size_t ReadIndexedBlock(const PstIndex& index, const PstFile& file, PstRef block, bool decrypt, uint8_t expandLevels,
                        std::vector<uint8_t>& out);

// The data bytes of a block of the index whose trailer holds but for its
// checksum (its id, signature and size as referenced), decoded with the
// index's cryptMethod when decrypt is set: for the readers that can tell
// from the bytes themselves whether they are sound (a table, a subnode
// tree), which then say so (PstFault::ChecksumTaken). Empty when the block
// is missing, lies outside the file or fails its trailer otherwise.
template <class Layout>
std::vector<uint8_t> ReadBlockDespiteChecksum(const PstIndex& index, const PstFile& file, PstRef block, bool decrypt);

// The data blocks of block, decoded, each in a buffer of its own: the block
// itself, or the data blocks of the data tree it heads, in order (a heap on
// a node keeps one heap page per data block). The tree is expanded and
// bounded as by ReadIndexedBlock; empty when the block is refused. Given
// despiteChecksum, blocks whose trailers hold but for their checksums are
// read as they stand and their ids appended there, for the readers that can
// tell from the bytes whether they are sound (PstFault::ChecksumTaken).
template <class Layout>
std::vector<std::vector<uint8_t>> ReadDataBlocks(const PstIndex& index, const PstFile& file, PstRef block,
                                                 std::vector<uint64_t>* despiteChecksum = nullptr);

// The flat list of the subnode tree in block (an SLBLOCK of at least 16
// bytes, read without decoding or expansion): its entries in order, each
// followed directly by the list of its own nested subnode tree (depth
// first). Entries with a zero or missing data block are skipped (a missing
// one, and a nested tree that cannot be read, told to PstReadProblems); at
// most kPstSubnodeCap entries per block. Empty when the block is refused.
// An SLBLOCK whose checksum alone fails is taken when its entries are sound
// (a count that fits, ascending ids, every block they name found), and
// told as PstFault::ChecksumTaken.
template <class Layout>
PstSubnodeList ReadSubnodeTree(const PstIndex& index, const PstFile& file, PstRef block);

// The flat list of the nested subnode tree of the entry with nid (low 32
// bits compared), searched in block and, depth first, in its nested trees.
// Empty when no entry matches or the matching entry has no tree. Of the
// blocks left out, only those of the tree searched and of the matching
// entry's tree are told to PstReadProblems; block itself, taken despite its
// checksum, is not told again (its own reader tells it).
template <class Layout>
PstSubnodeList FindSubnodeTree(const PstIndex& index, const PstFile& file, uint32_t nid, PstRef block);

// The data block of the first entry with nid among the least nested ones
// (subnode ids repeat from one nested tree to the next, so an entry of the
// tree read wins over a nested one); kPstNone when none.
PstRef FindSubnode(const PstSubnodeList& list, uint32_t nid);

}  // namespace morvane::pst
