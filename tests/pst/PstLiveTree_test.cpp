// The live-node tree: NBTs built by hand in temporary files for both layouts
// (each page sealed with its trailer as a PST writer seals it: block id,
// signature, CRC), the depth taken from the root's level, order and bound
// checks, parents met before, after or never, pages that fail their checks
// (each fault leaving the key range below it unread, with the page and the
// reason), looping and deep trees; and the shared sample PSTs against a
// plain walk of their NBT that trusts cEnt and cLevel.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "PstGen.h"
#include "TestPaths.h"
#include "platform/ByteReader.h"
#include "pst/PstFile.h"
#include "pst/PstIndex.h"
#include "pst/PstLayout.h"
#include "pst/PstLiveTree.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane::test {
namespace {

using pst::AnsiLayout;
using pst::kPstNone;
using pst::PstFault;
using pst::PstFile;
using pst::PstIndex;
using pst::PstRef;
using pst::PstUnreadRange;
using pst::UnicodeLayout;

// Page 0 starts here, above the header fields these tests write, so no numbered page has offset 0
// and a zero root offset can stand for a missing root.
constexpr uint64_t kLiveTestFirstPage = 0x4400;
// Largest 64-bit value, used as the end of a range over the whole id space. Unread ranges are half
// open: the end is the first key no longer covered.
constexpr uint64_t kWholeEnd = ~uint64_t{0};

// One leaf entry as a test states it. A parent of 0, or one equal to the node's own id, puts the
// node at the top level of the expected tree.
struct LeafEntry {
    uint64_t nid = 0;
    uint64_t parent = 0;
    uint64_t bidSub = 0;
};

// One entry of an intermediate page: the lowest key its child may hold, and the child. The next
// entry's key is the exclusive upper bound of that child, so the entries of a page must ascend.
struct BtEntry {
    uint64_t key = 0;
    uint64_t child = 0;  // page number (see Page()), or a raw offset when raw is set
    bool raw = false;
};

// A file holding a PST header (the NBT root reference and nothing else of
// use) and 512-byte pages numbered from 0, each with its own block id. Pages
// are sealed (signature and CRC) when the file is written, unless a test
// asks for a page left as it made it.
template <class L>
class NbtImage {
public:
    // Four of the five bytes of the literal are copied, leaving out its terminating zero. The rest
    // stays zero, including the format version, so a test picks the layout through its template
    // argument and not through the file. The root reference starts at page 0 and needs changing
    // only when the root lies elsewhere.
    explicit NbtImage(size_t pages) : m_bytes(kLiveTestFirstPage + pages * pst::kPstPageBytes, 0) {
        const char magic[] = "!BDN";
        std::copy(magic, magic + 4, m_bytes.begin());
        SetRoot(0);
    }
    // Plain arithmetic with no check against the number of pages, which lets a test name a page
    // the file does not hold. Page(50) is 0x4400 + 50 * 512 = 0xA800, past the end of a three-page
    // image at 0x4A00.
    static uint64_t Page(size_t n) { return kLiveTestFirstPage + n * pst::kPstPageBytes; }
    // Ids step by 4, so page 2 has 0x1008. References and trailers both take the id from here and
    // agree unless a test makes them differ.
    static uint64_t Bid(size_t n) { return 0x1000 + 4 * n; }

    void SetRoot(size_t n) { SetRootRef(Page(n), Bid(n)); }
    // Offset and block id are taken as given, so a test can pair the offset of one page with the
    // id of another, or point outside the file.
    void SetRootRef(uint64_t offset, uint64_t bid) {
        Put(L::kHeaderNbtBid, L::kIdBytes, bid);
        Put(L::kHeaderNbtRoot, L::kIdBytes, offset);
    }

    // Writes each entry as key, child block id and child offset, all as wide as the layout's ids.
    // The default level of 1 means the children are leaves; a page higher in the tree must be
    // given its level, as the reader compares it with the depth.
    void Intermediate(size_t n, const std::vector<BtEntry>& entries, uint8_t level = 1) {
        const uint64_t at = Page(n);
        for (size_t i = 0; i < entries.size(); ++i) {
            const uint64_t e = at + i * L::kBtEntryBytes;
            const BtEntry& b = entries[i];
            Put(e, L::kIdBytes, b.key);
            // A raw child gets a fixed block id that no page made in these tests carries, because
            // its offset has no page number to derive one from.
            Put(e + L::kIdBytes, L::kIdBytes, b.raw ? 0x7770 : Bid(b.child));
            Put(e + 2 * L::kIdBytes, L::kIdBytes, b.raw ? b.child : Page(b.child));
        }
        Trailer(n, entries.size(), L::kBtEntryBytes, level);
    }

    // A cEnt of 0 or more replaces the real entry count in the page, while the entry bytes are
    // still written. With one entry and cEnt 0 the page declares itself empty though a node id
    // still stands in its first bytes.
    void Leaf(size_t n, const std::vector<LeafEntry>& entries, int cEnt = -1) {
        const uint64_t at = Page(n);
        for (size_t i = 0; i < entries.size(); ++i) {
            const uint64_t e = at + i * L::kNbtEntryBytes;
            Put(e, L::kIdBytes, entries[i].nid);
            // A made-up data block id, different for each entry of the page. No block is written
            // for it, since only the node tree is under test.
            Put(e + L::kIdBytes, L::kIdBytes, 0x2000 + 4 * i);
            Put(e + 2 * L::kIdBytes, L::kIdBytes, entries[i].bidSub);
            // The parent id is 4 bytes wide in both layouts, unlike the three fields before it.
            // Any padding after it stays zero from the constructor.
            Put(e + 3 * L::kIdBytes, 4, entries[i].parent);
        }
        Trailer(n, cEnt >= 0 ? static_cast<size_t>(cEnt) : entries.size(), L::kNbtEntryBytes, 0);
    }

    void Put(uint64_t at, size_t width, uint64_t value) {
        // Little endian, lowest byte first: value 0x8022 with width 4 becomes 22 80 00 00. A value
        // wider than the field loses its high bytes, and at() throws if a test writes outside the
        // image.
        for (size_t i = 0; i < width; ++i) m_bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
    }
    uint8_t& At(uint64_t at) { return m_bytes.at(at); }
    // Resizes the image but keeps the pages registered, so Write has to cope with a page that is
    // now cut short or gone.
    void Truncate(size_t size) { m_bytes.resize(size); }
    // The page is written as it stands, its signature and CRC not made.
    void Unsealed(size_t n) { m_unsealed.insert(n); }

    std::filesystem::path Write(const TempDir& dir) const {
        // Sealing works on a copy and happens only here, after a test has made its changes. A page
        // with a damaged level or key therefore still gets a matching CRC and fails on the check
        // the test is about, not on its checksum.
        std::vector<uint8_t> bytes = m_bytes;
        for (size_t n : m_pages) {
            const uint64_t at = Page(n);
            // A page that no longer fits in full after Truncate is left alone; sealing it would
            // write past the end of the buffer.
            if (m_unsealed.count(n) != 0 || at + pst::kPstPageBytes > bytes.size()) continue;
            // The signature is made from the page's offset and its own id by number, not from the
            // id in the trailer. A test that overwrites the trailer's id does not change the
            // signature.
            const uint16_t sig = PstGenSignature(at, Bid(n));
            bytes[at + L::kPageTrailerSig] = static_cast<uint8_t>(sig);
            bytes[at + L::kPageTrailerSig + 1] = static_cast<uint8_t>(sig >> 8);
            // The CRC covers the bytes in front of the trailer, so changes to the trailer itself,
            // such as the page type or block id, do not alter it.
            const uint32_t crc = PstGenCrc(bytes.data() + at, L::kPageTrailer);
            for (size_t i = 0; i < 4; ++i) bytes[at + L::kPageTrailerCrc + i] = static_cast<uint8_t>(crc >> (8 * i));
        }
        const auto path = dir.path() / "nbt.pst";
        // The name is the same each time, so a second image written to the same directory replaces
        // the first. Tests that share a directory must be done with the earlier file by then.
        WriteBytes(path, bytes);
        return path;
    }

private:
    // Fills in the fields that describe the page and registers it for sealing. The entry capacity
    // follows from the entry size, so leaf and intermediate pages state different maxima. A page
    // that did not pass through here is written as zeros, without signature or CRC.
    void Trailer(size_t n, size_t cEnt, size_t cbEnt, uint8_t level) {
        const uint64_t at = Page(n);
        m_bytes.at(at + L::kPageCEnt) = static_cast<uint8_t>(cEnt);
        m_bytes.at(at + L::kPageCEntMax) = static_cast<uint8_t>(L::kPageEntriesBytes / cbEnt);
        m_bytes.at(at + L::kPageCbEnt) = static_cast<uint8_t>(cbEnt);
        m_bytes.at(at + L::kPageCLevel) = level;
        m_bytes.at(at + L::kPageTrailerPtype) = pst::kPstPageNbt;
        m_bytes.at(at + L::kPageTrailerPtypeRepeat) = pst::kPstPageNbt;
        Put(at + L::kPageTrailerBid, L::kIdBytes, Bid(n));
        m_pages.insert(n);
    }

    std::vector<uint8_t> m_bytes;
    std::set<size_t> m_pages;
    std::set<size_t> m_unsealed;
};

// The live tree as nid -> parent nid (0 at the top level), read over the
// links themselves; fails the test on a broken invariant (child counts,
// back links, a repeated id, a node reached twice).
std::map<uint64_t, uint64_t> LiveParents(const PstIndex& index) {
    std::map<uint64_t, uint64_t> out;
    std::set<PstRef> seen;
    // Sibling lists still to be read. An explicit stack is used in place of recursion, so the
    // depth of the tree does not matter; the order in which lists are read has no effect on the
    // result.
    std::vector<std::pair<PstRef, PstRef>> stack;  // (first of a sibling list, its parent)
    stack.push_back({index.liveFirst, kPstNone});
    while (!stack.empty()) {
        const auto [first, parent] = stack.back();
        stack.pop_back();
        PstRef prev = kPstNone;
        uint32_t count = 0;
        for (PstRef r = first; r != kPstNone; r = index.live.at(r).nextSibling) {
            EXPECT_TRUE(seen.insert(r).second) << "node reached twice";
            // Stops once more distinct nodes were met than the index holds.
            if (seen.size() > index.live.size()) return out;
            const pst::PstTreeNode& n = index.live.at(r);
            EXPECT_EQ(n.parent, parent);
            EXPECT_EQ(n.prevSibling, prev);
            // The map is keyed by node id, so emplace fails if two nodes carry the same id. A node
            // at the top level is recorded with parent 0, whatever parent its NBT entry names.
            EXPECT_TRUE(out.emplace(n.nid, parent == kPstNone ? 0 : index.live.at(parent).nid).second)
                << "id 0x" << std::hex << n.nid << " twice";
            if (n.childCount > 0) {
                EXPECT_NE(n.firstChild, kPstNone);
            }
            // Pushed for childless nodes too. Their list starts at kPstNone, so the loop above
            // runs zero times and the checks below demand that lastChild is kPstNone and
            // childCount is 0.
            stack.push_back({n.firstChild, r});
            prev = r;
            ++count;
        }
        // prev is now the last node of the list, or kPstNone for an empty one. The top-level list
        // keeps its end in the index itself, other lists in their parent node, which also holds
        // the count.
        if (parent == kPstNone) {
            EXPECT_EQ(index.liveLast, prev);
        } else {
            EXPECT_EQ(index.live.at(parent).lastChild, prev);
            EXPECT_EQ(index.live.at(parent).childCount, count);
        }
    }
    return out;
}

// What a test looks at after a build: the return value of BuildLiveTree and the index it filled.
// The index is used after the file object it was read through is gone.
struct LiveRun {
    int result = 0;
    PstIndex index;
};

template <class L>
LiveRun BuildLive(const NbtImage<L>& image) {
    // Declared before the file, so that it is destroyed after it: the PstFile goes first, then the
    // directory holding the file it had open.
    TempDir dir;
    PstFile file;
    EXPECT_TRUE(file.Open(image.Write(dir).string()));
    LiveRun run;
    run.index.nbtDepth = 7;  // ReadNbtRoot resets it
    std::string error;
    EXPECT_TRUE(pst::ReadNbtRoot<L>(file, run.index, &error)) << error;
    // 0xFF marks a depth that is not known yet. Reading the header cannot tell it; the root page's
    // level sets it during the walk.
    EXPECT_EQ(run.index.nbtDepth, 0xFF);
    run.result = pst::BuildLiveTree<L>(file, run.index);
    return run;
}

// The unread range expected when the root is refused: [0, kWholeEnd), with the offset the root
// reference points to, which need not be page 0.
PstUnreadRange Whole(uint64_t page, PstFault fault) { return {0, kWholeEnd, page, fault}; }

template <class L>
class PstLiveTreeTest : public ::testing::Test {};
using PstLiveLayouts = ::testing::Types<UnicodeLayout, AnsiLayout>;
// Runs each test below once per layout. Tests must take offsets and sizes from L, since ids and
// entries differ in width between the two.
TYPED_TEST_SUITE(PstLiveTreeTest, PstLiveLayouts);

TYPED_TEST(PstLiveTreeTest, ReadNbtRootTakesTheHeaderReference) {
    using L = TypeParam;
    TempDir dir;
    NbtImage<L> image(1);
    // The offset lies far past the end of this one-page file, yet ReadNbtRoot must succeed: it
    // takes the reference from the header and leaves it to the walk to judge the page.
    image.SetRootRef(0x12345678, 0x5A1A);
    PstFile file;
    ASSERT_TRUE(file.Open(image.Write(dir).string()));
    PstIndex index;
    EXPECT_TRUE(pst::ReadNbtRoot<L>(file, index));
    EXPECT_EQ(index.nbtRoot, 0x12345678u);
    EXPECT_EQ(index.nbtRootBid, 0x5A1Au);
    EXPECT_EQ(index.nbtDepth, 0xFF);
}

TYPED_TEST(PstLiveTreeTest, ReadNbtRootRefusesAMissingRoot) {
    using L = TypeParam;
    TempDir dir;
    // Marks the cases that are not truncated. It has to differ from 0, which is itself a case: the
    // empty file.
    constexpr size_t kWholeFile = SIZE_MAX;
    const struct {
        const char* name;
        bool zeroRoot;
        size_t fileSize;
    } cases[] = {
        {"root offset 0", true, kWholeFile},
        {"header ends inside the root offset", false, L::kHeaderNbtRoot + 2},
        {"empty file", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NbtImage<L> image(1);
        // The block id stays valid, so the zero offset alone must cause the refusal.
        if (c.zeroRoot) image.SetRootRef(0, NbtImage<L>::Bid(0));
        if (c.fileSize != kWholeFile) image.Truncate(c.fileSize);
        PstFile file;
        ASSERT_TRUE(file.Open(image.Write(dir).string()));
        PstIndex index;
        std::string error;
        EXPECT_FALSE(pst::ReadNbtRoot<L>(file, index, &error));
        // Compared with the string table and with the literal text, so both a wrong message id and
        // a changed text in the table show up.
        EXPECT_EQ(error, LoadString(IDS_FILE_CORRUPT));
        EXPECT_EQ(error, "File is corrupt.");
        EXPECT_EQ(index.nbtRoot, 0u);
    }
}

TYPED_TEST(PstLiveTreeTest, SingleLeafRoot) {
    using L = TypeParam;
    NbtImage<L> image(1);
    // The last four entries form a chain, 0x122 over 0x8022 over 0x8042 over 0x200024, so one page
    // yields a tree four nodes deep. The depth of the NBT, counted in pages, is still 0.
    image.Leaf(0, {{0x21, 0},
                   {0x61, 0},
                   {0x122, 0x122},  // the root folder names itself
                   {0x8022, 0x122},
                   {0x8042, 0x8022},
                   {0x200024, 0x8042}});
    const LiveRun run = BuildLive(image);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.index.nbtDepth, 0);
    EXPECT_EQ(run.index.leafSeen, 1);
    const std::map<uint64_t, uint64_t> expected{{0x21, 0},       {0x61, 0},        {0x122, 0},
                                                {0x8022, 0x122}, {0x8042, 0x8022}, {0x200024, 0x8042}};
    EXPECT_EQ(LiveParents(run.index), expected);
    EXPECT_EQ(run.index.live.at(run.index.liveFirst).nid, 0x21u);
    EXPECT_TRUE(run.index.liveUnread.empty());
}

// Calls the page walk directly to see its return value and the fault it leaves in the walk state.
// The arguments after the block id are the page's depth below the root, the lowest key it may hold
// and the bound its keys must stay under.
TYPED_TEST(PstLiveTreeTest, WalkResultsOfOnePage) {
    using L = TypeParam;
    TempDir dir;
    NbtImage<L> image(3);
    image.Intermediate(0, {{0x21, 1}, {0x8000, 2}});
    image.Leaf(1, {{0x21, 0}, {0x61, 0}});
    image.Leaf(2, {{0x8022, 0x21}});
    PstFile file;
    ASSERT_TRUE(file.Open(image.Write(dir).string()));
    const auto page = [](size_t n) { return NbtImage<L>::Page(n); };
    const auto bid = [](size_t n) { return NbtImage<L>::Bid(n); };
    {
        // The root sets the depth from its level and walks its subtree.
        PstIndex index;
        pst::PstLiveWalk walk(file.Size());
        EXPECT_EQ(pst::WalkLiveNbtPage<L>(file, index, walk, page(0), bid(0), 0, 0x21, 0x7FFFFFFF),
                  pst::kPstWalkIntermediate);
        EXPECT_EQ(index.nbtDepth, 1);
        EXPECT_EQ(index.live.size(), 3u);
    }
    {
        PstIndex index;
        // Set by hand because no root is walked here. With a depth of 1, a page one step below the
        // root must have level 0, and a page at the root must have level 1.
        index.nbtDepth = 1;
        pst::PstLiveWalk walk(file.Size());
        // A leaf below the root whose first key lies below its entry's key;
        // a page past the end of the file; a reference with another block id.
        EXPECT_EQ(pst::WalkLiveNbtPage<L>(file, index, walk, page(2), bid(2), 1, 0x9000, 0xA000), pst::kPstWalkFailed);
        EXPECT_EQ(walk.fault, PstFault::KeyOrder);
        EXPECT_EQ(pst::WalkLiveNbtPage<L>(file, index, walk, page(9), bid(9), 1, 0x8000, 0x9000), pst::kPstWalkFailed);
        EXPECT_EQ(walk.fault, PstFault::OutsideFile);
        EXPECT_EQ(pst::WalkLiveNbtPage<L>(file, index, walk, page(2), bid(1), 1, 0x8000, 0x9000), pst::kPstWalkFailed);
        EXPECT_EQ(walk.fault, PstFault::BlockId);
        // A leaf at the root's level is refused by its level.
        EXPECT_EQ(pst::WalkLiveNbtPage<L>(file, index, walk, page(2), bid(2), 0, 0, 0x7FFFFFFF), pst::kPstWalkFailed);
        EXPECT_EQ(walk.fault, PstFault::Level);
        // Without an expected key any first entry in bounds is taken.
        EXPECT_EQ(pst::WalkLiveNbtPage<L>(file, index, walk, page(2), bid(2), 1, 0, 0x7FFFFFFF), pst::kPstWalkLeaf);
        // A single node after four refusals: a refused page adds nothing to the tree, and having
        // been refused does not keep page 2 from being walked later with the same state. Its
        // parent 0x21 was not read in this index, but the node is there.
        EXPECT_EQ(index.live.size(), 1u);
    }
}

TYPED_TEST(PstLiveTreeTest, MultiLevelTrees) {
    using L = TypeParam;
    {
        SCOPED_TRACE("two levels");
        NbtImage<L> image(3);
        image.Intermediate(0, {{0x21, 1}, {0x8022, 2}});
        image.Leaf(1, {{0x21, 0}, {0x61, 0}, {0x122, 0x122}});
        image.Leaf(2, {{0x8022, 0x122}, {0x200024, 0x8022}});
        const LiveRun run = BuildLive(image);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.index.nbtDepth, 1);
        const std::map<uint64_t, uint64_t> expected{
            {0x21, 0}, {0x61, 0}, {0x122, 0}, {0x8022, 0x122}, {0x200024, 0x8022}};
        EXPECT_EQ(LiveParents(run.index), expected);
        EXPECT_TRUE(run.index.liveUnread.empty());
    }
    {
        SCOPED_TRACE("three levels, pages in no particular file order");
        NbtImage<L> image(7);
        // The root is page 3 with level 2, above pages 5 and 0 with level 1. In key order the
        // leaves are pages 6, 1, 2 and 4, so a reader that went by file position would meet the
        // keys out of order.
        image.Intermediate(3, {{0x21, 5}, {0x9000, 0}}, 2);
        image.Intermediate(5, {{0x21, 6}, {0x100, 1}});
        image.Intermediate(0, {{0x9000, 2}, {0xA000, 4}});
        image.Leaf(6, {{0x21, 0}, {0x61, 0}});
        image.Leaf(1, {{0x100, 0x21}, {0x120, 0x100}});
        image.Leaf(2, {{0x9000, 0x21}});
        image.Leaf(4, {{0xA000, 0x9000}, {0xA020, 0xA000}});
        image.SetRoot(3);
        const LiveRun run = BuildLive(image);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.index.nbtDepth, 2);
        const std::map<uint64_t, uint64_t> expected{{0x21, 0},      {0x61, 0},        {0x100, 0x21},   {0x120, 0x100},
                                                    {0x9000, 0x21}, {0xA000, 0x9000}, {0xA020, 0xA000}};
        EXPECT_EQ(LiveParents(run.index), expected);
        EXPECT_TRUE(run.index.liveUnread.empty());
    }
}

// A root that cannot be walked leaves the tree empty and the whole id space
// unread, with the root's offset and why: no node's state can be known, so
// none is taken for deleted.
TYPED_TEST(PstLiveTreeTest, RootThatCannotBeWalkedLeavesEveryStateUnknown) {
    using L = TypeParam;
    const uint64_t root = NbtImage<L>::Page(0);
    struct Case {
        const char* name;
        std::function<void(NbtImage<L>&)> make;
        PstUnreadRange unread;
    };
    // The first key of the root must be 0x21, the message store, whether the root is a leaf or
    // not. A root without entries fails the same check, while an empty leaf below a root is
    // accepted in a later test.
    const std::vector<Case> cases = {
        {"single leaf not starting with the message store",
         [](NbtImage<L>& image) {
             image.Leaf(0, {{0x61, 0}, {0x122, 0x122}});
         },
         Whole(root, PstFault::KeyOrder)},
        {"intermediate root not starting with the message store",
         [](NbtImage<L>& image) {
             image.Intermediate(0, {{0x22, 1}});
             image.Leaf(1, {{0x22, 0}});
         },
         Whole(root, PstFault::KeyOrder)},
        {"root without entries", [](NbtImage<L>& image) { image.Leaf(0, {}); }, Whole(root, PstFault::KeyOrder)},
        {"root past the end of the file",
         [](NbtImage<L>& image) {
             image.Leaf(0, {{0x21, 0}});
             // Page 40 would be at 0x9400, and the file ends at 0x4A00. The range reported must
             // carry this offset, not that of the sound page 0.
             image.SetRootRef(NbtImage<L>::Page(40), NbtImage<L>::Bid(0));
         },
         Whole(NbtImage<L>::Page(40), PstFault::OutsideFile)},
        {"root page cut short by the end of the file",
         [](NbtImage<L>& image) {
             image.Leaf(0, {{0x21, 0}});
             // 300 of the page's 512 bytes remain. The page starts inside the file, so testing
             // only its first offset would not be enough.
             image.Truncate(NbtImage<L>::Page(0) + 300);
         },
         Whole(root, PstFault::OutsideFile)},
        {"root reference moved to another page of the tree",
         [](NbtImage<L>& image) {
             image.Intermediate(0, {{0x21, 1}, {0x8000, 2}});
             image.Leaf(1, {{0x21, 0}});
             image.Leaf(2, {{0x8000, 0}});
             // Page 1 is well formed and even starts with key 0x21. Only its trailer's id, 0x1004,
             // disagrees with the 0x1000 in the reference; without that check a part of the tree
             // would pass for the whole.
             image.SetRootRef(NbtImage<L>::Page(1), NbtImage<L>::Bid(0));
         },
         Whole(NbtImage<L>::Page(1), PstFault::BlockId)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NbtImage<L> image(3);
        c.make(image);
        const LiveRun run = BuildLive(image);
        // -1 is kept for a root that could not be walked. A refused page further down still gives
        // 1 and shows only in liveUnread and the coverage.
        EXPECT_EQ(run.result, -1);
        EXPECT_TRUE(run.index.live.empty());
        EXPECT_EQ(run.index.liveFirst, kPstNone);
        EXPECT_EQ(run.index.liveUnread, std::vector<PstUnreadRange>{c.unread});
        EXPECT_EQ(run.index.LiveCoverage(), pst::PstLiveCoverage::None);
        EXPECT_TRUE(run.index.LiveStateUnknown(0x21));
        EXPECT_TRUE(run.index.LiveStateUnknown(0x200024));
    }
}

// Each check a page must pass, failed in turn by the second leaf of a
// two-level tree (its key range alone is left unread, with its offset and
// the reason; the other leaves stay live) and by the root (the whole id
// space is left unread).
TYPED_TEST(PstLiveTreeTest, PagesThatFailTheirChecksLeaveTheirKeyRangeUnread) {
    using L = TypeParam;
    // One kind of damage, applied by page number so that the same change can hit a leaf and the
    // root. It runs after all pages are made and before they are sealed.
    struct Damage {
        const char* name;
        std::function<void(NbtImage<L>&, size_t page)> make;
        PstFault fault;
    };
    const auto at = [](size_t page, size_t offset) { return NbtImage<L>::Page(page) + offset; };
    // Each damage must report its own fault even where others would follow. The level case flips
    // the lowest bit: the leaf goes from 0 to 1 and no longer fits its depth, while the root goes
    // from 1 to 0 and no longer fits its entry size.
    const std::vector<Damage> damages = {
        {"zeroed",
         [&](NbtImage<L>& image, size_t p) {
             // Write still seals the page, putting a signature and CRC over the zeros. What
             // remains wrong is the page type, and the zeroed block id behind it, so the type must
             // be tested first.
             for (size_t i = 0; i < pst::kPstPageBytes; ++i) image.At(at(p, i)) = 0;
         },
         PstFault::PageType},
        {"another page type", [&](NbtImage<L>& image, size_t p) { image.At(at(p, L::kPageTrailerPtypeRepeat)) = 0x80; },
         PstFault::PageType},
        {"block id of another page",
         [&](NbtImage<L>& image, size_t p) { image.Put(at(p, L::kPageTrailerBid), L::kIdBytes, 0x7004); },
         PstFault::BlockId},
        {"signature not made",
         [&](NbtImage<L>& image, size_t p) {
             // The signature stays zero and the CRC is set to an arbitrary value, so both are
             // wrong; the signature is the fault that must be reported.
             image.Unsealed(p);
             image.Put(at(p, L::kPageTrailerCrc), 4, 1);
         },
         PstFault::Signature},
        {"bytes changed after the CRC was made",
         [&](NbtImage<L>& image, size_t p) {
             image.Unsealed(p);
             const uint64_t a = at(p, 0);
             // Writes the right signature by hand, because Unsealed turned off both. Without it
             // the page would fail on the signature before its CRC is looked at.
             const uint16_t sig = PstGenSignature(a, NbtImage<L>::Bid(p));
             image.Put(at(p, L::kPageTrailerSig), 2, sig);
             image.Put(at(p, L::kPageTrailerCrc), 4, 0xDEADBEEF);
         },
         PstFault::Checksum},
        {"level", [&](NbtImage<L>& image, size_t p) { image.At(at(p, L::kPageCLevel)) ^= 1; }, PstFault::Level},
        {"entry size", [&](NbtImage<L>& image, size_t p) { image.At(at(p, L::kPageCbEnt)) = 8; }, PstFault::Level},
        {"more entries than fit",
         [&](NbtImage<L>& image, size_t p) {
             // One more than an intermediate page can hold. It is too many for a leaf as well,
             // since leaf entries are larger and fewer of them fit.
             image.At(at(p, L::kPageCEnt)) = static_cast<uint8_t>(L::kMaxBtEntries + 1);
         },
         PstFault::Level},
        {"keys out of order",
         [&](NbtImage<L>& image, size_t p) {
             // The first key stays; the second falls below it.
             const size_t bytes = image.At(at(p, L::kPageCLevel)) == 0 ? L::kNbtEntryBytes : L::kBtEntryBytes;
             image.Put(at(p, bytes), L::kIdBytes, 0x20);
         },
         PstFault::KeyOrder},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        {
            SCOPED_TRACE("second leaf");
            NbtImage<L> image(4);
            image.Intermediate(0, {{0x21, 1}, {0x8000, 2}, {0x9000, 3}});
            image.Leaf(1, {{0x21, 0}, {0x61, 0}});
            image.Leaf(2, {{0x8000, 0x21}, {0x8020, 0x21}});
            image.Leaf(3, {{0x9000, 0x21}});
            d.make(image, 2);
            const LiveRun run = BuildLive(image);
            EXPECT_EQ(run.result, 1);
            // Both nodes of page 2 are missing, even where only one entry was damaged: a page is
            // taken whole or not at all. The unread range runs from its entry's key, 0x8000, up to
            // the next entry's key, 0x9000, which belongs to page 3 and is known.
            const std::map<uint64_t, uint64_t> expected{{0x21, 0}, {0x61, 0}, {0x9000, 0x21}};
            EXPECT_EQ(LiveParents(run.index), expected);
            EXPECT_EQ(run.index.liveUnread,
                      (std::vector<PstUnreadRange>{{0x8000, 0x9000, NbtImage<L>::Page(2), d.fault}}));
            EXPECT_EQ(run.index.LiveCoverage(), pst::PstLiveCoverage::Part);
            EXPECT_TRUE(run.index.LiveStateUnknown(0x8020));
            EXPECT_FALSE(run.index.LiveStateUnknown(0x9000));
        }
        {
            SCOPED_TRACE("root");
            NbtImage<L> image(3);
            image.Intermediate(0, {{0x21, 1}, {0x8000, 2}});
            image.Leaf(1, {{0x21, 0}, {0x61, 0}});
            image.Leaf(2, {{0x8000, 0x21}, {0x8020, 0x21}});
            d.make(image, 0);
            const LiveRun run = BuildLive(image);
            EXPECT_EQ(run.result, -1);
            EXPECT_TRUE(run.index.live.empty());
            EXPECT_EQ(run.index.liveUnread, std::vector<PstUnreadRange>{Whole(NbtImage<L>::Page(0), d.fault)});
        }
    }
}

TYPED_TEST(PstLiveTreeTest, ParentsMetAfterTheirChildren) {
    using L = TypeParam;
    {
        SCOPED_TRACE("two children before their parent in one page");
        NbtImage<L> image(1);
        // 0x100 and 0x120 are met while 0x140 is still unknown, so they must be held and linked
        // once it turns up. The child count shows that both were taken in, not just the first or
        // last one waiting.
        image.Leaf(0, {{0x21, 0}, {0x100, 0x140}, {0x120, 0x140}, {0x140, 0}});
        const LiveRun run = BuildLive(image);
        const std::map<uint64_t, uint64_t> expected{{0x21, 0}, {0x100, 0x140}, {0x120, 0x140}, {0x140, 0}};
        EXPECT_EQ(LiveParents(run.index), expected);
        const PstRef parent = run.index.FindLiveNode(0x140);
        ASSERT_NE(parent, kPstNone);
        EXPECT_EQ(run.index.live[parent].childCount, 2u);
    }
    {
        // A parent first met in a later leaf page still takes its children
        // in (grandchildren included): they are live, not deleted.
        SCOPED_TRACE("parents in later leaf pages");
        NbtImage<L> image(4);
        image.Intermediate(0, {{0x21, 1}, {0x8022, 2}, {0x9022, 3}});
        // 0x100 waits for a node two pages later while already having 0x120 below it, so a whole
        // subtree has to move under 0x9022. 0x140 waits for 0x8022, which is itself waiting when
        // it is met.
        image.Leaf(1, {{0x21, 0}, {0x100, 0x9022}, {0x120, 0x100}, {0x140, 0x8022}});
        image.Leaf(2, {{0x8022, 0x9022}, {0x8042, 0x8022}});
        image.Leaf(3, {{0x9022, 0}});
        const LiveRun run = BuildLive(image);
        EXPECT_EQ(run.result, 1);
        const std::map<uint64_t, uint64_t> expected{{0x21, 0},        {0x100, 0x9022},  {0x120, 0x100}, {0x140, 0x8022},
                                                    {0x8022, 0x9022}, {0x8042, 0x8022}, {0x9022, 0}};
        EXPECT_EQ(LiveParents(run.index), expected);
        for (const auto& [nid, parent] : expected) EXPECT_NE(run.index.FindLiveNode(nid), kPstNone);
    }
    {
        // Reached by the NBT, with a parent it never names: kept at the top.
        SCOPED_TRACE("parent never met");
        NbtImage<L> image(2);
        image.Intermediate(0, {{0x21, 1}});
        // No entry has the id 0x7777. 0x100 goes to the top level with parent 0 and keeps its
        // child 0x120.
        image.Leaf(1, {{0x21, 0}, {0x100, 0x7777}, {0x120, 0x100}, {0x140, 0x21}});
        const LiveRun run = BuildLive(image);
        const std::map<uint64_t, uint64_t> expected{{0x21, 0}, {0x100, 0}, {0x120, 0x100}, {0x140, 0x21}};
        EXPECT_EQ(LiveParents(run.index), expected);
    }
}

TYPED_TEST(PstLiveTreeTest, ParentIdsThatFormALoopStayInTheTree) {
    using L = TypeParam;
    {
        SCOPED_TRACE("two nodes naming each other in one page");
        NbtImage<L> image(1);
        // Following both links would leave the pair unreachable from the top. One link has to give
        // way: 0x100 stays at the top level and 0x120 hangs below it.
        image.Leaf(0, {{0x21, 0}, {0x100, 0x120}, {0x120, 0x100}});
        const std::map<uint64_t, uint64_t> expected{{0x21, 0}, {0x100, 0}, {0x120, 0x100}};
        EXPECT_EQ(LiveParents(BuildLive(image).index), expected);
    }
    {
        SCOPED_TRACE("a three-node loop closed by the last entry");
        NbtImage<L> image(1);
        // Here it is the last node's link that gives way. 0x300 names 0x200, which is already
        // below 0x100, and 0x100 hangs below 0x300, so 0x300 stays at the top with 0x100 and then
        // 0x200 under it.
        image.Leaf(0, {{0x21, 0}, {0x100, 0x300}, {0x200, 0x100}, {0x300, 0x200}});
        const std::map<uint64_t, uint64_t> expected{{0x21, 0}, {0x100, 0x300}, {0x200, 0x100}, {0x300, 0}};
        EXPECT_EQ(LiveParents(BuildLive(image).index), expected);
    }
    {
        SCOPED_TRACE("a loop across two leaf pages");
        NbtImage<L> image(3);
        image.Intermediate(0, {{0x21, 1}, {0x8000, 2}});
        // The same pair as in the first case, split so that the second node is met in another
        // page. The result must match: 0x100 at the top, 0x8010 below it.
        image.Leaf(1, {{0x21, 0}, {0x100, 0x8010}});
        image.Leaf(2, {{0x8000, 0x21}, {0x8010, 0x100}});
        const LiveRun run = BuildLive(image);
        EXPECT_EQ(run.result, 1);
        const std::map<uint64_t, uint64_t> expected{{0x21, 0}, {0x100, 0}, {0x8000, 0x21}, {0x8010, 0x100}};
        EXPECT_EQ(LiveParents(run.index), expected);
    }
}

// Keys must ascend through the whole tree, so that each node id is met
// once: a page with a repeated or falling key, or one whose keys leave the
// range of the entry above it, is refused (its range unread), never taken
// in part.
TYPED_TEST(PstLiveTreeTest, KeysOutOfOrderOrBoundRefuseThePage) {
    using L = TypeParam;
    using Range = PstUnreadRange;
    {
        SCOPED_TRACE("a smaller id in a single-leaf root");
        NbtImage<L> image(1);
        // The key 0x0 falls below 0x200 before it. The entries ahead of it are in order, yet none
        // may remain, so keys have to be checked before nodes are added or the additions undone.
        image.Leaf(0, {{0x21, 0}, {0x200, 0}, {0x0, 0}, {0x300, 0}});
        const LiveRun run = BuildLive(image);
        EXPECT_TRUE(LiveParents(run.index).empty());
        EXPECT_EQ(run.index.liveUnread, std::vector<Range>{Whole(NbtImage<L>::Page(0), PstFault::KeyOrder)});
    }
    {
        SCOPED_TRACE("a repeated key in the root");
        NbtImage<L> image(3);
        // The range of the first entry would be [0x21, 0x21), which holds no key. The root itself
        // is refused, so neither leaf is walked and 0x100 cannot be met twice.
        image.Intermediate(0, {{0x21, 1}, {0x21, 2}});
        image.Leaf(1, {{0x21, 0}, {0x100, 0x21}});
        image.Leaf(2, {{0x21, 0}, {0x100, 0x110}});
        const LiveRun run = BuildLive(image);
        EXPECT_EQ(run.result, -1);
        EXPECT_EQ(run.index.liveUnread, std::vector<Range>{Whole(NbtImage<L>::Page(0), PstFault::KeyOrder)});
    }
    {
        SCOPED_TRACE("an id at the next key's bound");
        NbtImage<L> image(3);
        image.Intermediate(0, {{0x21, 1}, {0x8000, 2}});
        // Page 1 covers [0x21, 0x8000). The bound is exclusive, so the id 0x8000 is one too far
        // and would be met again in page 2. The whole page goes unread, including 0x21 and 0x7FE0,
        // which are in range.
        image.Leaf(1, {{0x21, 0}, {0x7FE0, 0}, {0x8000, 0}, {0x8010, 0}});
        image.Leaf(2, {{0x8000, 0}, {0x8100, 0}});
        const LiveRun run = BuildLive(image);
        const std::map<uint64_t, uint64_t> expected{{0x8000, 0}, {0x8100, 0}};
        EXPECT_EQ(LiveParents(run.index), expected);
        EXPECT_EQ(run.index.liveUnread, (std::vector<Range>{{0x21, 0x8000, NbtImage<L>::Page(1), PstFault::KeyOrder}}));
    }
    {
        SCOPED_TRACE("an empty leaf below the root");
        NbtImage<L> image(3);
        image.Intermediate(0, {{0x21, 1}, {0x8000, 2}});
        image.Leaf(1, {{0x21, 0}});
        // The entry for 0x8000 is in the page's bytes, but cEnt says 0, and only counted entries
        // are live. The range counts as read: its ids are known not to be live, unlike those below
        // a page that failed its checks.
        image.Leaf(2, {{0x8000, 0}}, 0);
        const LiveRun run = BuildLive(image);
        const std::map<uint64_t, uint64_t> expected{{0x21, 0}};
        EXPECT_EQ(LiveParents(run.index), expected);
        EXPECT_TRUE(run.index.liveUnread.empty());
    }
}

TYPED_TEST(PstLiveTreeTest, UnreadableChildIsSkipped) {
    using L = TypeParam;
    NbtImage<L> image(3);
    image.Intermediate(0, {{0x21, 1}, {0x8000, 50}, {0x9000, 2}});
    image.Leaf(1, {{0x21, 0}, {0x61, 0}});
    image.Leaf(2, {{0x9000, 0x21}});
    const LiveRun run = BuildLive(image);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.index.nbtDepth, 1);
    const std::map<uint64_t, uint64_t> expected{{0x21, 0}, {0x61, 0}, {0x9000, 0x21}};
    EXPECT_EQ(LiveParents(run.index), expected);
    // Whether the nodes of the skipped child's key range are live cannot be known.
    EXPECT_EQ(run.index.liveUnread,
              (std::vector<PstUnreadRange>{{0x8000, 0x9000, NbtImage<L>::Page(50), PstFault::OutsideFile}}));
    EXPECT_EQ(run.index.LiveCoverage(), pst::PstLiveCoverage::Part);
    // The edges of the half-open range [0x8000, 0x9000). 0x7FFF is not a live node either, but its
    // state is known, because the leaf covering [0x21, 0x8000) was read.
    EXPECT_TRUE(run.index.LiveStateUnknown(0x8000));
    EXPECT_TRUE(run.index.LiveStateUnknown(0x8FFF));
    EXPECT_FALSE(run.index.LiveStateUnknown(0x9000));
    EXPECT_FALSE(run.index.LiveStateUnknown(0x7FFF));
}

// The format only asks every key of a child page to be at least its
// parent's key: a page whose first entry was removed, or below a key that
// was lowered, is as live as any other. A child page whose keys leave that
// range is still refused.
TYPED_TEST(PstLiveTreeTest, ChildPageKeysBetweenTheirEntryKeyAndTheNext) {
    using L = TypeParam;
    struct Case {
        const char* name;
        std::vector<BtEntry> root;
        std::vector<LeafEntry> second;  // the leaf page below the root's second entry
        std::map<uint64_t, uint64_t> live;
        std::vector<PstUnreadRange> unread;
    };
    // The lowest allowed key is that of the root's entry, not of the page's first entry. 0x8020
    // under 0x8000 and 0x8000 under 0x7F00 pass, while 0x7FE0 under 0x8000 is refused and takes
    // the valid 0x8020 down with it.
    const std::vector<Case> cases = {
        {"first entry removed",
         {{0x21, 1}, {0x8000, 2}, {0x9000, 3}},
         {{0x8020, 0x21}, {0x8040, 0x21}},
         {{0x21, 0}, {0x61, 0}, {0x8020, 0x21}, {0x8040, 0x21}, {0x9000, 0x21}},
         {}},
        {"parent key lowered",
         {{0x21, 1}, {0x7F00, 2}, {0x9000, 3}},
         {{0x8000, 0x21}, {0x8020, 0x21}},
         {{0x21, 0}, {0x61, 0}, {0x8000, 0x21}, {0x8020, 0x21}, {0x9000, 0x21}},
         {}},
        {"first key below the entry's key",
         {{0x21, 1}, {0x8000, 2}, {0x9000, 3}},
         {{0x7FE0, 0x21}, {0x8020, 0x21}},
         {{0x21, 0}, {0x61, 0}, {0x9000, 0x21}},
         {{0x8000, 0x9000, NbtImage<L>::Page(2), PstFault::KeyOrder}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NbtImage<L> image(4);
        image.Intermediate(0, c.root);
        image.Leaf(1, {{0x21, 0}, {0x61, 0}});
        image.Leaf(2, c.second);
        image.Leaf(3, {{0x9000, 0x21}});
        const LiveRun run = BuildLive(image);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.index.nbtDepth, 1);
        EXPECT_EQ(LiveParents(run.index), c.live);
        EXPECT_EQ(run.index.liveUnread, c.unread);
    }
    {
        // An intermediate page whose first key lies above its entry's key.
        SCOPED_TRACE("three levels, second subtree starting above its key");
        NbtImage<L> image(6);
        image.Intermediate(0, {{0x21, 1}, {0x9000, 2}}, 2);
        image.Intermediate(1, {{0x21, 3}, {0x100, 4}});
        // The root's entry says 0x9000, this page starts at 0x9100 and its leaf does too. The rule
        // must hold at each level, not just between a leaf and its parent.
        image.Intermediate(2, {{0x9100, 5}});
        image.Leaf(3, {{0x21, 0}, {0x61, 0}});
        image.Leaf(4, {{0x100, 0x21}});
        image.Leaf(5, {{0x9100, 0x21}, {0x9120, 0x9100}});
        const LiveRun run = BuildLive(image);
        EXPECT_EQ(run.index.nbtDepth, 2);
        const std::map<uint64_t, uint64_t> expected{
            {0x21, 0}, {0x61, 0}, {0x100, 0x21}, {0x9100, 0x21}, {0x9120, 0x9100}};
        EXPECT_EQ(LiveParents(run.index), expected);
        EXPECT_TRUE(run.index.liveUnread.empty());
    }
}

TYPED_TEST(PstLiveTreeTest, LoopingAndDeepNbtsEnd) {
    using L = TypeParam;
    {
        SCOPED_TRACE("intermediate page pointing at itself");
        NbtImage<L> image(2);
        // The first entry carries page 0's real offset and block id, so the reference itself
        // matches. The page's level would be wrong one step down as well, but the loop is what
        // must be reported. The leaf at 0x8000 is still read, hence the result of 1.
        image.Intermediate(0, {{0x21, 0}, {0x8000, 1}});
        image.Leaf(1, {{0x8000, 0}});
        const LiveRun run = BuildLive(image);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.index.liveUnread,
                  (std::vector<PstUnreadRange>{{0x21, 0x8000, NbtImage<L>::Page(0), PstFault::Loop}}));
        LiveParents(run.index);
    }
    {
        SCOPED_TRACE("two pages pointing at each other");
        NbtImage<L> image(2);
        // The levels descend properly from page 0 to page 1, and only the way back to page 0 is
        // wrong. The coverage is Part and not None although no node was found, since the root
        // itself could be walked.
        image.Intermediate(0, {{0x21, 1}}, 2);
        image.Intermediate(1, {{0x21, 0}});
        const LiveRun run = BuildLive(image);
        EXPECT_EQ(run.index.nbtDepth, 2);
        EXPECT_TRUE(LiveParents(run.index).empty());
        EXPECT_EQ(run.index.LiveCoverage(), pst::PstLiveCoverage::Part);
    }
    {
        SCOPED_TRACE("a deep chain of one entry per level");
        constexpr size_t kLevels = 12;
        NbtImage<L> image(kLevels + 1);
        // The page number is the distance from the root and the level counts the other way: page 0
        // has level 12, page 11 has level 1 and points to the leaf in page 12.
        for (size_t level = 0; level < kLevels; ++level)
            image.Intermediate(level, {{0x21, level + 1}}, static_cast<uint8_t>(kLevels - level));
        image.Leaf(kLevels, {{0x21, 0}, {0x61, 0}});
        const LiveRun run = BuildLive(image);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.index.nbtDepth, kLevels);
        const std::map<uint64_t, uint64_t> expected{{0x21, 0}, {0x61, 0}};
        EXPECT_EQ(LiveParents(run.index), expected);
    }
    {
        SCOPED_TRACE("a root level deeper than any real NBT");
        // The chain is consistent from root to leaf, so the only thing wrong is a root level above
        // kPstLiveMaxLevel. The root is refused at once and the whole id space left unread; the
        // chain is not followed down to the limit.
        constexpr size_t kLevels = pst::kPstLiveMaxLevel + 8;
        NbtImage<L> image(kLevels + 1);
        for (size_t level = 0; level < kLevels; ++level)
            image.Intermediate(level, {{0x21, level + 1}}, static_cast<uint8_t>(kLevels - level));
        image.Leaf(kLevels, {{0x21, 0}});
        const LiveRun run = BuildLive(image);
        EXPECT_EQ(run.result, -1);
        EXPECT_EQ(run.index.liveUnread, std::vector<PstUnreadRange>{Whole(NbtImage<L>::Page(0), PstFault::Level)});
        LiveParents(run.index);
    }
}

// A plain walk of a real file's NBT, trusting cLevel and cEnt: every leaf
// entry's (nid, nidParent).
template <class L>
void PlainNbtWalk(const std::vector<uint8_t>& file, uint64_t page, int depth, std::map<uint64_t, uint64_t>& entries) {
    // Bounds the recursion, so a file whose pages form a loop fails the test and does not recurse
    // without end. A failed ASSERT leaves only this call; the callers go on with their remaining
    // entries.
    ASSERT_LT(depth, 10);
    ASSERT_LE(page + pst::kPstPageBytes, file.size());
    const std::span<const uint8_t> p(file.data() + page, pst::kPstPageBytes);
    const size_t cEnt = p[L::kPageCEnt];
    ASSERT_EQ(p[L::kPageTrailerPtype], pst::kPstPageNbt);
    if (p[L::kPageCLevel] == 0) {
        ASSERT_LE(cEnt, L::kMaxNbtEntries);
        for (size_t i = 0; i < cEnt; ++i) {
            const size_t at = i * L::kNbtEntryBytes;
            // The id is as wide as the layout's ids, the parent 4 bytes after three such fields.
            // The parent is stored as the entry gives it, including a node that names itself; the
            // comparison sorts that out.
            entries[bytes::LeN<L::kIdBytes>(p, at)] = bytes::Le32(p, at + 3 * L::kIdBytes);
        }
        return;
    }
    ASSERT_LE(cEnt, L::kMaxBtEntries);
    for (size_t i = 0; i < cEnt; ++i) {
        // The child's offset is the third field of the entry. The key and block id before it are
        // not compared with the child page, which keeps this walk independent of the checks under
        // test.
        PlainNbtWalk<L>(file, bytes::LeN<L::kIdBytes>(p, i * L::kBtEntryBytes + 2 * L::kIdBytes), depth + 1, entries);
    }
}

template <class L>
void CompareWithPlainWalk(const std::filesystem::path& path) {
    const std::vector<uint8_t> bytes = ReadBytes(path);
    std::map<uint64_t, uint64_t> entries;
    // The root offset is read straight from the header and not through ReadNbtRoot, so an error
    // there cannot affect both sides of the comparison alike.
    PlainNbtWalk<L>(bytes, bytes::LeN<L::kIdBytes>(bytes, L::kHeaderNbtRoot), 0, entries);
    // Also ends the comparison when the plain walk failed at the root, since a failed ASSERT in it
    // does not stop this function.
    ASSERT_FALSE(entries.empty());

    PstFile file;
    ASSERT_TRUE(file.Open(path.string()));
    PstIndex index;
    ASSERT_TRUE(pst::ReadNbtRoot<L>(file, index));
    EXPECT_EQ(pst::BuildLiveTree<L>(file, index), 1);
    EXPECT_TRUE(index.liveUnread.empty());
    const std::map<uint64_t, uint64_t> live = LiveParents(index);

    std::set<uint64_t> liveIds, nbtIds;
    for (const auto& [nid, parent] : live) liveIds.insert(nid);
    for (const auto& [nid, parent] : entries) nbtIds.insert(nid);
    // Comparing the id sets first gives a readable difference. The lookup by id further down
    // throws if a node is missing from the live tree.
    EXPECT_EQ(liveIds, nbtIds);
    // Each node hangs below the node its entry names, where that is in the tree.
    for (const auto& [nid, parent] : entries) {
        // A node that names itself, or a parent the NBT does not hold, belongs at the top level,
        // recorded as 0. An entry with parent 0 also ends up as 0.
        const uint64_t want = parent == nid || !nbtIds.count(parent) ? 0 : parent;
        EXPECT_EQ(live.at(nid), want) << "nid 0x" << std::hex << nid;
    }
}

// test_sample.pst holds a node (0x723) whose parent (0x8042) is first met in
// a later leaf page: it must hang below it like every other node.
TEST(PstLiveTreeFixtures, LiveSetEqualsThePlainNbtWalk) {
    const auto dir = SharedDir() / "fixtures" / "pst";
    const char* names[] = {"200 recipients.pst", "attachAndInline.pst", "msgInMsg.pst", "test_sample.pst"};
    size_t tried = 0;
    for (const char* name : names) {
        const auto path = dir / name;
        // A missing sample is passed over, and the test is reported as skipped only if none of
        // them is there.
        if (!std::filesystem::exists(path)) continue;
        SCOPED_TRACE(name);
        ++tried;
        const std::vector<uint8_t> head = ReadBytes(path);
        // The version is the 16-bit field at offset 10, so at least 12 bytes are needed before it
        // can be read.
        ASSERT_GT(head.size(), 12u);
        // Versions from 23 up use the Unicode layout, with 64-bit ids and offsets; lower ones use
        // the ANSI layout with 32-bit fields. The hand-built images leave this field zero, so the
        // choice is made only for real files.
        if (bytes::Le16(head, 10) >= 23) {
            CompareWithPlainWalk<UnicodeLayout>(path);
        } else {
            CompareWithPlainWalk<AnsiLayout>(path);
        }
    }
    if (tried == 0) GTEST_SKIP() << "no sample PST files in " << dir;
}

}  // namespace
}  // namespace morvane::test
