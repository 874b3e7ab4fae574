// The PST block layer: block reads and their bounds, data trees (XBLOCK,
// XXBLOCK), the two encodings, subnode trees (SLBLOCK), on hand-built blocks
// of both layouts and on the shared sample PST files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "PstGen.h"
#include "TestPaths.h"
#include "platform/ByteReader.h"
#include "pst/PstBlocks.h"
#include "pst/PstFile.h"
#include "pst/PstIndex.h"
#include "pst/PstLayout.h"

namespace morvane::pst {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kTestAllEntries = 1 << 20;  // count field: the number of entries given

// MS-PST's published encoders, written here independently of the reader:
// the permutation encodes with R; the cyclic coding is its own inverse.
uint8_t TestCryptR(uint8_t b) { return PstCryptTable()[b]; }
uint8_t TestCryptS(uint8_t b) { return PstCryptTable()[256 + b]; }
uint8_t TestCryptI(uint8_t b) { return PstCryptTable()[512 + b]; }

Bytes EncodePermute(Bytes data) {
    for (uint8_t& b : data) b = TestCryptR(b);
    return data;
}

Bytes CodeCyclic(Bytes data, uint32_t key) {
    uint32_t w = (key ^ (key >> 16)) & 0xFFFF;
    for (uint8_t& b : data) {
        uint8_t x = TestCryptR(static_cast<uint8_t>(b + (w & 0xFF)));
        x = TestCryptS(static_cast<uint8_t>(x + (w >> 8)));
        x = TestCryptI(static_cast<uint8_t>(x - (w >> 8)));
        b = static_cast<uint8_t>(x - (w & 0xFF));
        w = (w + 1) & 0xFFFF;
    }
    return data;
}

Bytes Pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

Bytes Concat(std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// A file of hand-placed blocks and the index that names them. Blocks sit
// at 64-byte aligned offsets after a 512-byte lead-in, each sealed with its
// trailer as a PST writer seals it (cb, signature, block id, CRC), and the
// file ends with padding unless a test wants a block at its very end.
template <class Layout>
struct BlockImage {
    Bytes bytes = Bytes(512, 0);
    PstIndex index;
    test::TempDir dir;
    PstFile file;

    PstRef Put(uint64_t bid, const Bytes& data) {
        const uint64_t offset = bytes.size();
        bytes.insert(bytes.end(), data.begin(), data.end());
        bytes.resize(offset + PstBlockSpan<Layout>(static_cast<uint32_t>(data.size())), 0);
        const std::span<uint8_t> trailer(bytes.data() + bytes.size() - Layout::kBlockTrailerBytes,
                                         Layout::kBlockTrailerBytes);
        bytes::PutLe16(trailer, Layout::kBlockTrailerCb, static_cast<uint16_t>(data.size()));
        bytes::PutLe16(trailer, Layout::kBlockTrailerSig, test::PstGenSignature(offset, bid));
        bytes::PutLe32(trailer, Layout::kBlockTrailerCrc, test::PstGenCrc(data.data(), data.size()));
        bytes::PutLeN<Layout::kIdBytes>(trailer, Layout::kBlockTrailerBid, bid);
        PstBlockRef b;
        b.bid = bid;
        b.offset = offset;
        b.size = static_cast<uint32_t>(data.size());
        return index.AddBlock(b);
    }

    // The trailer of a block put, to damage it.
    std::span<uint8_t> Trailer(PstRef ref) {
        const PstBlockRef& b = index.blocks.at(static_cast<size_t>(ref));
        return std::span<uint8_t>(bytes.data() + b.offset + PstBlockSpan<Layout>(b.size) - Layout::kBlockTrailerBytes,
                                  Layout::kBlockTrailerBytes);
    }

    static Bytes Tree(uint8_t level, const std::vector<uint64_t>& ids, int count = kTestAllEntries) {
        Bytes b(Layout::kXBlockIds + ids.size() * Layout::kIdBytes, 0);
        b[0] = kPstBlockTypeTree;
        b[1] = level;
        bytes::PutLe16(b, 2, static_cast<uint16_t>(count == kTestAllEntries ? static_cast<int>(ids.size()) : count));
        for (size_t i = 0; i < ids.size(); ++i)
            bytes::PutLeN<Layout::kIdBytes>(b, Layout::kXBlockIds + i * Layout::kIdBytes, ids[i]);
        return b;
    }

    struct Entry {
        uint64_t nid, data, sub;
    };
    static Bytes Subnodes(const std::vector<Entry>& entries, int count = kTestAllEntries,
                          uint16_t word = kPstSubnodeLeafWord) {
        Bytes b(Layout::kSlBlockEntries + entries.size() * Layout::kSlEntryBytes, 0);
        bytes::PutLe16(b, 0, word);
        bytes::PutLe16(b, 2,
                       static_cast<uint16_t>(count == kTestAllEntries ? static_cast<int>(entries.size()) : count));
        for (size_t i = 0; i < entries.size(); ++i) {
            const size_t pos = Layout::kSlBlockEntries + i * Layout::kSlEntryBytes;
            bytes::PutLeN<Layout::kIdBytes>(b, pos, entries[i].nid);
            bytes::PutLeN<Layout::kIdBytes>(b, pos + Layout::kIdBytes, entries[i].data);
            bytes::PutLeN<Layout::kIdBytes>(b, pos + 2 * Layout::kIdBytes, entries[i].sub);
        }
        return b;
    }

    void Open(size_t padding = 4096) {
        bytes.resize(bytes.size() + padding, 0);
        const auto path = dir.path() / "blocks.pst";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::string error;
        ASSERT_TRUE(file.Open(path.string(), &error)) << error;
    }

    Bytes Read(PstRef ref, bool decrypt, uint8_t expand) {
        Bytes out;
        const size_t n = ReadIndexedBlock<Layout>(index, file, ref, decrypt, expand, out);
        EXPECT_EQ(n, out.size());
        return out;
    }

    std::vector<uint32_t> Nids(const PstSubnodeList& list) {
        std::vector<uint32_t> nids;
        for (const PstSubnode& s : list) nids.push_back(s.nid);
        return nids;
    }
};

TEST(PstCrypt, TableIsMsPstMpbbCrypt) {
    const auto& t = PstCryptTable();
    const Bytes rStart(t.begin(), t.begin() + 8);
    EXPECT_EQ(rStart, (Bytes{0x41, 0x36, 0x13, 0x62, 0xA8, 0x21, 0x6E, 0xBB}));
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(TestCryptI(TestCryptR(static_cast<uint8_t>(b))), b);  // I inverts R
        EXPECT_EQ(TestCryptS(TestCryptS(static_cast<uint8_t>(b))), b);  // S inverts itself
    }
}

TEST(PstCrypt, PermuteAndCyclicRoundTrips) {
    const Bytes plain = Pattern(3000, 0x11);
    struct Case {
        uint8_t method;
        uint64_t bid;
    };
    const Case cases[] = {{kPstCryptPermute, 0x40},
                          {kPstCryptCyclic, 0x40},
                          {kPstCryptCyclic, 0x12345678},
                          {kPstCryptCyclic, 0xABCD0000FFFE0004}};
    for (const Case& c : cases) {
        Bytes data = c.method == kPstCryptPermute ? EncodePermute(plain)
                                                  : CodeCyclic(plain, static_cast<uint32_t>(c.bid));
        EXPECT_NE(data, plain);
        DecryptBlock(c.method, data, c.bid);
        EXPECT_EQ(data, plain) << int(c.method) << " " << std::hex << c.bid;
    }
    // Known answers of the cyclic coding, and the key is the id's low half.
    Bytes a{0x00, 0x00, 0x00, 0x41};
    DecryptBlock(kPstCryptCyclic, a, 0x700000000);
    EXPECT_EQ(a, (Bytes{0xB9, 0x32, 0xA2, 0xCC}));
    Bytes b{0x10, 0x20};
    DecryptCyclic(b, 0x12345678);
    EXPECT_EQ(b, (Bytes{0xA2, 0xA8}));
    // Other methods leave the bytes alone.
    for (uint8_t method : {uint8_t{0}, uint8_t{3}, uint8_t{0xFF}}) {
        Bytes same = plain;
        DecryptBlock(method, same, 0x40);
        EXPECT_EQ(same, plain);
    }
    DecryptBlock(kPstCryptPermute, std::span<uint8_t>(), 0x40);  // empty is fine
}

template <class Layout>
class PstBlocksTest : public ::testing::Test {};
using PstLayouts = ::testing::Types<UnicodeLayout, AnsiLayout>;
TYPED_TEST_SUITE(PstBlocksTest, PstLayouts);

TYPED_TEST(PstBlocksTest, ReadRefusesBlocksOutsideTheFile) {
    BlockImage<TypeParam> img;
    const PstRef a = img.Put(0x20, Pattern(100, 1));
    img.Open(0);  // the block's trailer ends the file
    const uint64_t size = img.file.Size();
    const uint64_t at = img.index.Block(a)->offset;
    struct Case {
        uint64_t offset;
        uint32_t size;
        size_t want;
    };
    const Case cases[] = {
        {at, 100, 100},       // the block, its trailer the last bytes of the file
        {size - 50, 100, 0},  // past the end
        {size, 1, 0},
        {size + 4096, 1, 0},
        {64, 0, 0},                                            // nothing to read
        {0, static_cast<uint32_t>(kPstMaxBlockBytes + 1), 0},  // larger than any block
        {~uint64_t{0} - 10, 100, 0},                           // offset + size overflows
    };
    for (const Case& c : cases) {
        Bytes out{1, 2, 3};
        EXPECT_EQ(ReadBlock<TypeParam>(img.index, img.file, c.offset, c.size, false, 0, 0x20, out), c.want)
            << c.offset << "+" << c.size;
        EXPECT_EQ(out.size(), c.want);
    }
    EXPECT_EQ(img.Read(a, false, 0), Pattern(100, 1));
    EXPECT_TRUE(img.Read(kPstNone, false, 0).empty());
}

// A block is taken only when its trailer says it is the block the index
// names, undamaged: bytes that fail are never handed on as data, and the
// read tells the innermost PstReadProblems which block it left out and why.
TYPED_TEST(PstBlocksTest, ReadRefusesBlocksWhoseTrailerFails) {
    using L = TypeParam;
    using Img = BlockImage<L>;
    struct Case {
        const char* name;
        std::function<void(std::span<uint8_t> trailer, Bytes& data)> damage;
        PstFault fault;  // None: still read
    };
    const std::vector<Case> cases = {
        {"sound", [](std::span<uint8_t>, Bytes&) {}, PstFault::None},
        {"no CRC stored", [](std::span<uint8_t> t, Bytes&) { bytes::PutLe32(t, L::kBlockTrailerCrc, 0); },
         PstFault::None},
        {"a byte of the data changed", [](std::span<uint8_t>, Bytes& d) { d[17] ^= 0x40; }, PstFault::Checksum},
        {"another size", [](std::span<uint8_t> t, Bytes&) { bytes::PutLe16(t, L::kBlockTrailerCb, 99); },
         PstFault::Size},
        {"another block's id",
         [](std::span<uint8_t> t, Bytes&) { bytes::PutLeN<L::kIdBytes>(t, L::kBlockTrailerBid, 0x24); },
         PstFault::BlockId},
        {"id's reserved bit set",
         [](std::span<uint8_t> t, Bytes&) { bytes::PutLeN<L::kIdBytes>(t, L::kBlockTrailerBid, 0x21); },
         PstFault::Signature},
        {"signature", [](std::span<uint8_t> t, Bytes&) { t[L::kBlockTrailerSig] ^= 1; }, PstFault::Signature},
        {"zeroed",
         [](std::span<uint8_t> t, Bytes& d) {
             std::fill(t.begin(), t.end(), uint8_t{0});
             std::fill(d.begin(), d.end(), uint8_t{0});
         },
         PstFault::BlockId},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Img img;
        const Bytes data = Pattern(100, 1);
        const PstRef a = img.Put(0x20, data);
        const PstRef x = img.Put(0x26, Img::Tree(1, {0x20, 0x20}));
        Bytes changed = data;
        c.damage(img.Trailer(a), changed);
        std::copy(changed.begin(), changed.end(),
                  img.bytes.begin() + static_cast<ptrdiff_t>(img.index.Block(a)->offset));
        img.Open();
        const PstReadProblems problems;
        const bool sound = c.fault == PstFault::None;
        EXPECT_EQ(img.Read(a, false, 0), sound ? changed : Bytes{});
        // A data tree stops at the block it cannot take, keeping what came before.
        EXPECT_EQ(img.Read(x, false, 1), sound ? Concat({&changed, &changed}) : Bytes{});
        const std::vector<PstReadProblem> want = sound ? std::vector<PstReadProblem>{}
                                                       : std::vector<PstReadProblem>{{0x20, c.fault}};
        EXPECT_EQ(problems.List(), want);
    }
    {
        // Scopes nest: the innermost collects; without one nothing is kept.
        Img img;
        img.Put(0x20, Pattern(100, 1));
        const PstRef x = img.Put(0x26, Img::Tree(1, {0x20, 0x30}));
        img.Open();
        EXPECT_EQ(img.Read(x, false, 1), Pattern(100, 1));
        const PstReadProblems outer;
        {
            const PstReadProblems inner;
            EXPECT_EQ(img.Read(x, false, 1), Pattern(100, 1));
            EXPECT_EQ(inner.List(), (std::vector<PstReadProblem>{{0x30, PstFault::Missing}}));
        }
        EXPECT_TRUE(outer.List().empty());
    }
}

TYPED_TEST(PstBlocksTest, XBlockExpandsAndDecodesItsDataBlocks) {
    using Img = BlockImage<TypeParam>;
    Img img;
    img.index.cryptMethod = kPstCryptPermute;
    const Bytes d1 = Pattern(8176, 3), d2 = Pattern(600, 9);
    img.Put(0x40, EncodePermute(d1));
    img.Put(0x44, EncodePermute(d2));
    const Bytes xb = Img::Tree(1, {0x40, 0x45});  // bit 0 of an id is ignored
    const PstRef x = img.Put(0x46, xb);
    img.Open();
    EXPECT_EQ(img.Read(x, true, 1), Concat({&d1, &d2}));
    const Bytes e1 = EncodePermute(d1), e2 = EncodePermute(d2);
    EXPECT_EQ(img.Read(x, false, 1), Concat({&e1, &e2}));
    // Without expansion the tree block is returned as data, decoded as data.
    Bytes asData = xb;
    DecryptBlock(kPstCryptPermute, asData, 0x46);
    EXPECT_EQ(img.Read(x, true, 0), asData);
    EXPECT_EQ(img.Read(x, false, 0), xb);
}

TYPED_TEST(PstBlocksTest, XXBlockExpandsThroughXBlocksOnly) {
    using Img = BlockImage<TypeParam>;
    Img img;
    img.index.cryptMethod = kPstCryptCyclic;
    const Bytes d1 = Pattern(8176, 1), d2 = Pattern(8176, 2), d3 = Pattern(4000, 3);
    Bytes looksLikeTree = Img::Tree(1, {0x40, 0x44});  // data that starts like an XBLOCK
    looksLikeTree.resize(40, 0xEE);
    const Bytes tail = {1, 2, 3, 4, 5};  // a small last block is part of the data
    img.Put(0x40, CodeCyclic(d1, 0x40));
    img.Put(0x44, CodeCyclic(d2, 0x44));
    img.Put(0x48, CodeCyclic(d3, 0x48));
    img.Put(0x4C, CodeCyclic(looksLikeTree, 0x4C));
    img.Put(0x50, CodeCyclic(tail, 0x50));
    img.Put(0x56, Img::Tree(1, {0x40, 0x44}));
    img.Put(0x5A, Img::Tree(1, {0x48, 0x4C, 0x50}));
    const PstRef xx = img.Put(0x5E, Img::Tree(2, {0x56, 0x5A}));
    img.Open();
    EXPECT_EQ(img.Read(xx, true, 1), Concat({&d1, &d2, &d3, &looksLikeTree, &tail}));
    EXPECT_EQ(img.Read(xx, true, 2), Concat({&d1, &d2, &d3, &looksLikeTree, &tail}));
}

TYPED_TEST(PstBlocksTest, TreeLevelsAndCountsAreBounded) {
    using Img = BlockImage<TypeParam>;
    Img img;
    const Bytes d = Pattern(300, 5);
    img.Put(0x40, d);
    const PstRef level3 = img.Put(0x102, Img::Tree(3, {0x40}));
    const PstRef level5 = img.Put(0x106, Img::Tree(5, {0x40}));
    const PstRef selfXX = img.Put(0x10A, Img::Tree(2, {0x10A}));      // an XXBLOCK holding itself
    const PstRef xxOfXX = img.Put(0x10E, Img::Tree(2, {0x10A}));      // a child not below its parent
    const PstRef xOfX = img.Put(0x112, Img::Tree(1, {0x40, 0x116}));  // child tree under an XBLOCK is data
    img.Put(0x116, Img::Tree(1, {0x40}));
    const PstRef bigCount = img.Put(0x11A, Img::Tree(1, {0x40, 0x40}, 0x7FFF));
    const PstRef negative = img.Put(0x11E, Img::Tree(1, {0x40}, -3));
    const PstRef missing = img.Put(0x122, Img::Tree(1, {0x40, 0x300, 0x40}));
    const PstRef tiny = img.Put(0x126, Bytes{kPstBlockTypeTree, 1});
    const PstRef level0 = img.Put(0x12A, Img::Tree(0, {0x40}));
    img.Open();
    const Bytes xb = Img::Tree(1, {0x40});
    struct Case {
        PstRef block;
        Bytes want;
    };
    const Case cases[] = {
        {level3, {}},
        {level5, {}},
        {selfXX, {}},
        {xxOfXX, {}},
        {xOfX, Concat({&d, &xb})},
        {bigCount, Concat({&d, &d})},
        {negative, {}},
        {missing, d},  // stops at the missing block, keeps what came before
        {tiny, {}},
        {level0, Img::Tree(0, {0x40})},  // level 0 is no tree: plain data
    };
    for (const Case& c : cases) EXPECT_EQ(img.Read(c.block, true, 1), c.want) << "block " << c.block;
}

TYPED_TEST(PstBlocksTest, TreeYieldsNoMoreThanTheFileHolds) {
    using Img = BlockImage<TypeParam>;
    Img img;
    img.Put(0x40, Pattern(4000, 7));
    img.Put(0x44, Img::Tree(1, std::vector<uint64_t>(1000, 0x40)));
    const PstRef xx = img.Put(0x48, Img::Tree(2, std::vector<uint64_t>(1000, 0x44)));
    img.Open();
    // Unbounded, this tree would be 4 GB of the same 4000 bytes.
    const Bytes out = img.Read(xx, false, 1);
    EXPECT_GT(out.size(), 0u);
    EXPECT_LE(out.size(), img.file.Size());
    EXPECT_EQ(out.size() % 4000, 0u);
}

TEST(PstBlocksUnicode, IdWithUpperHalfIsNotFoundInATree) {
    using Img = BlockImage<UnicodeLayout>;
    Img img;
    const Bytes d = Pattern(100, 1);
    img.Put(0x40, d);
    img.Put(0x100000044, Pattern(100, 2));
    const PstRef x = img.Put(0x48, Img::Tree(1, {0x40, 0x100000040, 0x40}));
    const PstRef y = img.Put(0x4C, Img::Tree(1, {0x40, 0x100000044}));
    img.Open();
    EXPECT_EQ(img.Read(x, false, 1), d);
    EXPECT_EQ(img.Read(y, false, 1), d);
}

TYPED_TEST(PstBlocksTest, SubnodeTreesFlattenDepthFirstAndEnd) {
    using Img = BlockImage<TypeParam>;
    Img img;
    const PstRef a = img.Put(0x40, Pattern(20, 1));
    const PstRef b = img.Put(0x44, Pattern(20, 2));
    const PstRef c = img.Put(0x48, Pattern(20, 3));
    const PstRef d = img.Put(0x4C, Pattern(20, 4));
    const PstRef e = img.Put(0x50, Pattern(20, 5));
    const uint64_t upper = TypeParam::kIdBytes == 8 ? 0x0065007300000000 : 0;  // padding in the id's upper half
    // top (0x102): 1:a, 2:(no data), 3:(missing), 4:b with nested 0x106, 5:e with itself nested
    // 0x106: 0x41:c with the top nested again (a cycle), 0x42:d, 0x41:a (a later duplicate)
    const PstRef top = img.Put(
        0x102, Img::Subnodes({{upper | 1, 0x40, 0}, {2, 0, 0}, {3, 0x300, 0}, {4, 0x44, 0x106}, {5, 0x50, 0x102}}));
    const PstRef nested = img.Put(0x106, Img::Subnodes({{0x41, 0x48, 0x102}, {0x42, 0x4C, 0}, {0x41, 0x40, 0}}));
    const PstRef tooSmall = img.Put(0x10A, Bytes{2, 0, 1, 0, 0, 0, 0, 0});
    const PstRef siblock = img.Put(0x10E, Img::Subnodes({{1, 0x40, 0}}, kTestAllEntries, 0x0102));
    const PstRef empty = img.Put(0x112, Img::Subnodes({{1, 0x40, 0}}, 0));
    const PstRef negative = img.Put(0x116, Img::Subnodes({{1, 0x40, 0}}, 0x8001));  // count -32767
    img.Open();

    const PstSubnodeList list = ReadSubnodeTree<TypeParam>(img.index, img.file, top);
    EXPECT_EQ(img.Nids(list), (std::vector<uint32_t>{1, 4, 0x41, 0x42, 0x41, 5}));
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].block, a);
    EXPECT_EQ(list[2].block, c);
    EXPECT_EQ(FindSubnode(list, 0x41), c);  // the first entry with the id wins
    EXPECT_EQ(FindSubnode(list, 0x42), d);
    EXPECT_EQ(FindSubnode(list, 5), e);
    EXPECT_EQ(FindSubnode(list, 4), b);
    EXPECT_EQ(FindSubnode(list, 2), kPstNone);
    EXPECT_EQ(FindSubnode(PstSubnodeList{}, 1), kPstNone);
    EXPECT_EQ(img.Nids(ReadSubnodeTree<TypeParam>(img.index, img.file, nested)),
              (std::vector<uint32_t>{0x41, 1, 4, 5, 0x42, 0x41}));

    for (PstRef refused : {tooSmall, siblock, empty, negative, kPstNone, PstRef{999}})
        EXPECT_TRUE(ReadSubnodeTree<TypeParam>(img.index, img.file, refused).empty()) << refused;

    // The nested tree of one entry, found depth first and read as a whole.
    EXPECT_EQ(img.Nids(FindSubnodeTree<TypeParam>(img.index, img.file, 4, top)),
              (std::vector<uint32_t>{0x41, 1, 4, 5, 0x42, 0x41}));
    EXPECT_EQ(img.Nids(FindSubnodeTree<TypeParam>(img.index, img.file, 0x41, top)),  // found in 4's tree
              (std::vector<uint32_t>{1, 4, 0x41, 0x42, 0x41, 5}));
    EXPECT_TRUE(FindSubnodeTree<TypeParam>(img.index, img.file, 1, top).empty());     // no tree
    EXPECT_TRUE(FindSubnodeTree<TypeParam>(img.index, img.file, 0x99, top).empty());  // no entry; the cycle ends
}

TYPED_TEST(PstBlocksTest, SubnodeBlockEntryCap) {
    using Img = BlockImage<TypeParam>;
    constexpr size_t kFit = (kPstMaxBlockData - TypeParam::kSlBlockEntries) / TypeParam::kSlEntryBytes;  // 340 / 681
    constexpr int32_t kCap = kPstSubnodeCap<TypeParam>;
    const int overCount = TypeParam::kKind == PstKind::Unicode ? 400 : 700;
    Img img;
    img.Put(0x40, Pattern(20, 1));
    std::vector<typename Img::Entry> entries;
    for (size_t i = 0; i < kFit; ++i) entries.push_back({i + 1, 0x40, 0});
    const PstRef few = img.Put(0x106, Img::Subnodes(entries, 5));
    entries.back().sub = 0x106;  // the last entry, beyond the cap, has a nested tree
    const PstRef over = img.Put(0x102, Img::Subnodes(entries, overCount));
    img.Open();
    ASSERT_GT(kFit, static_cast<size_t>(kCap));
    EXPECT_EQ(ReadSubnodeTree<TypeParam>(img.index, img.file, over).size(), static_cast<size_t>(kCap));
    EXPECT_EQ(ReadSubnodeTree<TypeParam>(img.index, img.file, few).size(), 5u);
    // FindSubnodeTree is not capped: it walks every entry inside the block.
    EXPECT_EQ(FindSubnodeTree<TypeParam>(img.index, img.file, static_cast<uint32_t>(kFit), over).size(), 5u);
}

TYPED_TEST(PstBlocksTest, NestedSubnodeTreesHaveADepthBound) {
    using Img = BlockImage<TypeParam>;
    Img img;
    img.Put(0x40, Pattern(20, 1));
    constexpr int kChain = 100;
    PstRef first = kPstNone;
    for (int i = 0; i < kChain; ++i) {
        const uint64_t bid = 0x1002 + 4 * static_cast<uint64_t>(i);
        const PstRef r = img.Put(bid, Img::Subnodes({{static_cast<uint64_t>(i + 1), 0x40, bid + 4}}));
        if (i == 0) first = r;
    }
    img.Open();
    const PstSubnodeList list = ReadSubnodeTree<TypeParam>(img.index, img.file, first);
    EXPECT_EQ(list.size(), static_cast<size_t>(kPstMaxSubnodeDepth));
    EXPECT_EQ(list.back().nid, static_cast<uint32_t>(kPstMaxSubnodeDepth));
    EXPECT_TRUE(FindSubnodeTree<TypeParam>(img.index, img.file, kChain, first).empty());
    // Found at depth 2, its own tree is read with the full depth again.
    EXPECT_EQ(FindSubnodeTree<TypeParam>(img.index, img.file, 3, first).size(),
              static_cast<size_t>(kPstMaxSubnodeDepth));
}

// ---- The shared sample files -------------------------------------------

struct BbtEntry {
    uint64_t bid, ib;
    uint32_t cb;
};

// Collects the BBT leaf entries of a Unicode file, walking from the root
// page named in the header; levels and entry counts are bounded.
bool WalkUnicodeBbt(const PstFile& file, uint64_t page, int depth, std::vector<BbtEntry>& out) {
    using L = UnicodeLayout;
    std::vector<uint8_t> p(kPstPageBytes);
    if (depth > 8 || !file.ReadExact(page, p.data(), p.size())) return false;
    if (p[L::kPageTrailerPtype] != kPstPageBbt) return false;
    const size_t cEnt = p[L::kPageCEnt];
    const size_t cbEnt = p[L::kPageCbEnt];
    const uint8_t level = p[L::kPageCLevel];
    if (cbEnt == 0 || cEnt * cbEnt > L::kPageEntriesBytes) return false;
    for (size_t i = 0; i < cEnt; ++i) {
        const std::span<const uint8_t> e(p.data() + i * cbEnt, cbEnt);
        if (level == 0) {
            out.push_back({bytes::Le64(e, 0), bytes::Le64(e, 8), bytes::Le16(e, 16)});
        } else if (!WalkUnicodeBbt(file, bytes::Le64(e, 16), depth + 1, out)) {
            return false;
        }
    }
    return true;
}

// The PST trailer CRC one bit at a time: from 0, polynomial 0xEDB88320,
// not inverted.
uint32_t TestBitwiseCrc(std::span<const uint8_t> data) {
    uint32_t crc = 0;
    for (const uint8_t b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc;
}

// A heap-on-node block: bSig 0xEC at byte 2 and a known client signature.
bool TestIsHeapBlock(const std::vector<uint8_t>& b) {
    const uint8_t clients[] = {0x6C, 0x7C, 0x8C, 0x9C, 0xA5, 0xAC, 0xB5, 0xBC, 0xCC};
    return bytes::U8(b, 2) == 0xEC &&
           std::find(std::begin(clients), std::end(clients), bytes::U8(b, 3)) != std::end(clients);
}

TEST(PstBlocksSamples, EveryBlockOfTheSampleFilesReads) {
    const auto dir = test::SharedDir() / "fixtures" / "pst";
    const char* names[] = {"200 recipients.pst", "attachAndInline.pst", "msgInMsg.pst", "test_sample.pst"};
    int filesRead = 0;
    for (const char* name : names) {
        const auto path = dir / name;
        if (!std::filesystem::exists(path)) continue;
        SCOPED_TRACE(name);
        PstFile file;
        ASSERT_TRUE(file.Open(path.string()));
        std::vector<uint8_t> header(kPstPageBytes + 16);
        ASSERT_TRUE(file.ReadExact(0, header.data(), header.size()));
        PstIndex index;
        index.kind = PstKind::Unicode;
        index.cryptMethod = header[UnicodeLayout::kHeaderCryptMethod];
        ASSERT_EQ(index.cryptMethod, kPstCryptPermute);  // all samples are permute-encoded
        std::vector<BbtEntry> bbt;
        ASSERT_TRUE(WalkUnicodeBbt(file, bytes::Le64(header, UnicodeLayout::kHeaderBbtRoot), 0, bbt));
        ASSERT_GT(bbt.size(), 20u);
        for (const BbtEntry& e : bbt) index.AddBlock({e.bid, e.ib, e.cb, kPstNone});

        int heaps = 0, plainHeaps = 0, trees = 0, subnodeTrees = 0, storedCrcs = 0;
        std::vector<uint8_t> out;
        for (const BbtEntry& e : bbt) {
            // The trailer CRC: the reader's over the stored bytes is the bitwise
            // register's and the one the file holds.
            std::vector<uint8_t> raw(PstBlockSpan<UnicodeLayout>(e.cb));
            ASSERT_TRUE(file.ReadExact(e.ib, raw.data(), raw.size()));
            const uint32_t crc = PstCrc32(raw.data(), e.cb);
            EXPECT_EQ(crc, TestBitwiseCrc({raw.data(), e.cb})) << e.bid;
            const uint32_t stored =
                bytes::Le32(raw, raw.size() - UnicodeLayout::kBlockTrailerBytes + UnicodeLayout::kBlockTrailerCrc);
            if (stored != 0) {
                EXPECT_EQ(crc, stored) << e.bid;
                ++storedCrcs;
            }
            const PstRef ref = index.FindBlock(e.bid);
            ASSERT_NE(ref, kPstNone);
            ASSERT_EQ(ReadIndexedBlock<UnicodeLayout>(index, file, ref, true, 0, out), e.cb);
            const bool internal = (e.bid & 2) != 0;
            if (!internal) {
                // Heap-on-node blocks show their signature once decoded.
                heaps += TestIsHeapBlock(out);
                ReadIndexedBlock<UnicodeLayout>(index, file, ref, false, 0, out);
                plainHeaps += TestIsHeapBlock(out);
                continue;
            }
            ReadIndexedBlock<UnicodeLayout>(index, file, ref, false, 0, out);
            if (bytes::U8(out, 0) == kPstBlockTypeTree) {
                // An XBLOCK expands to the total it records.
                const uint32_t total = bytes::Le32(out, 4);
                EXPECT_EQ(ReadIndexedBlock<UnicodeLayout>(index, file, ref, true, 1, out), total);
                ++trees;
            } else if (bytes::Le16(out, 0) == kPstSubnodeLeafWord) {
                const PstSubnodeList list = ReadSubnodeTree<UnicodeLayout>(index, file, ref);
                EXPECT_GE(list.size(), static_cast<size_t>(bytes::Le16(out, 2)));
                for (const PstSubnode& s : list) EXPECT_NE(index.Block(s.block), nullptr);
                ++subnodeTrees;
            }
        }
        EXPECT_EQ(storedCrcs, static_cast<int>(bbt.size()));
        EXPECT_GE(heaps, 10);
        EXPECT_EQ(plainHeaps, 0);
        EXPECT_GE(trees + subnodeTrees, 3);
        ++filesRead;
    }
    if (filesRead == 0) GTEST_SKIP() << "no sample PST files in " << dir;
}

}  // namespace
}  // namespace morvane::pst
