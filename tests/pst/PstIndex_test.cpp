// The PST index's own operations: blocks by id with their copy chains, the
// found-node and live-node trees, their pre-order walks and node lookups.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pst/PstIndex.h"

namespace morvane::pst {
namespace {

PstBlockRef MakeBlock(uint64_t bid, uint64_t offset, uint32_t size = 64) {
    PstBlockRef b;
    b.bid = bid;
    b.offset = offset;
    b.size = size;
    return b;
}

// The copy chain of the first block with bid, as file offsets.
std::vector<uint64_t> ChainOffsets(const PstIndex& index, PstRef first) {
    std::vector<uint64_t> offsets;
    for (PstRef r = first; r != kPstNone && offsets.size() <= index.blocks.size(); r = index.Block(r)->nextCopy)
        offsets.push_back(index.Block(r)->offset);
    return offsets;
}

TEST(PstIndexBlocks, FirstBlockStaysAndCopiesChainInReverseOrder) {
    PstIndex index;
    index.AddBlock(MakeBlock(8, 0x1000));
    index.AddBlock(MakeBlock(12, 0x1040));
    index.AddBlock(MakeBlock(8, 0x2000));
    index.AddBlock(MakeBlock(8, 0x3000));
    index.AddBlock(MakeBlock(8, 0x4000));
    const PstRef first = index.FindBlock(8);
    ASSERT_NE(first, kPstNone);
    EXPECT_EQ(ChainOffsets(index, first), (std::vector<uint64_t>{0x1000, 0x4000, 0x3000, 0x2000}));
    EXPECT_EQ(ChainOffsets(index, index.FindBlock(12)), (std::vector<uint64_t>{0x1040}));
    EXPECT_EQ(index.blocks.size(), 5u);
}

TEST(PstIndexBlocks, LookupRules) {
    PstIndex index;
    index.kind = PstKind::Unicode;
    index.AddBlock(MakeBlock(0x4, 0x100));
    index.AddBlock(MakeBlock(0x6, 0x200));
    index.AddBlock(MakeBlock(0x2000000, 0x300));    // beyond the last id range of small ids
    index.AddBlock(MakeBlock(0x100000010, 0x400));  // upper half set
    index.AddBlock(MakeBlock(0x0, 0x500));
    struct Case {
        uint64_t bid;
        int64_t offset;  // -1: not found
    };
    const Case cases[] = {
        {0x4, 0x100},
        {0x5, 0x100},  // bit 0 is ignored
        {0x6, 0x200},
        {0x7, 0x200},
        {0x2000000, 0x300},
        {0x2000001, 0x300},
        {0x0, -1},
        {0x1, -1},  // id 0 finds nothing
        {0x8, -1},
        {0x100000010, -1},  // an id with an upper half is never found
        {0x102000000, -1},
        {0x100000004, -1},  // and never finds the block sharing its low half
        {0xFFFFFFFF00000004, -1},
    };
    for (const Case& c : cases) {
        const PstBlockRef* b = index.Block(index.FindBlock(c.bid));
        if (c.offset < 0) {
            EXPECT_EQ(b, nullptr) << std::hex << c.bid;
        } else {
            ASSERT_NE(b, nullptr) << std::hex << c.bid;
            EXPECT_EQ(b->offset, static_cast<uint64_t>(c.offset)) << std::hex << c.bid;
        }
    }
    EXPECT_EQ(index.Block(-1), nullptr);
    EXPECT_EQ(index.Block(static_cast<PstRef>(index.blocks.size())), nullptr);
}

PstNode FoundNode(uint64_t nid) {
    PstNode n;
    n.nid = nid;
    return n;
}

// Builds
//   10
//     11
//       12
//     13
//   20
//     21
//   30
// with children appended after later top-level nodes exist, so that
// insertion order and pre-order differ.
struct FoundTree {
    PstIndex index;
    PstRef n10, n11, n12, n13, n20, n21, n30;
    FoundTree() {
        n10 = index.AppendFound(FoundNode(10), kPstNone);
        n20 = index.AppendFound(FoundNode(20), kPstNone);
        n11 = index.AppendFound(FoundNode(11), n10);
        n30 = index.AppendFound(FoundNode(30), kPstNone);
        n21 = index.AppendFound(FoundNode(21), n20);
        n13 = index.AppendFound(FoundNode(13), n10);
        n12 = index.AppendFound(FoundNode(12), n11);
    }
};

std::vector<uint64_t> FoundWalk(const PstIndex& index) {
    std::vector<uint64_t> nids;
    for (PstRef r = index.foundFirst; r != kPstNone && nids.size() <= index.found.size();
         r = index.NextFoundPreOrder(r))
        nids.push_back(index.found[static_cast<size_t>(r)].nid);
    return nids;
}

TEST(PstIndexFound, PreOrderWalkAndLinks) {
    FoundTree t;
    EXPECT_EQ(FoundWalk(t.index), (std::vector<uint64_t>{10, 11, 12, 13, 20, 21, 30}));
    const auto& f = t.index.found;
    EXPECT_EQ(t.index.foundFirst, t.n10);
    EXPECT_EQ(t.index.foundLast, t.n30);
    EXPECT_EQ(f[t.n10].childCount, 2u);
    EXPECT_EQ(f[t.n10].firstChild, t.n11);
    EXPECT_EQ(f[t.n10].lastChild, t.n13);
    EXPECT_EQ(f[t.n13].prevSibling, t.n11);
    EXPECT_EQ(f[t.n11].nextSibling, t.n13);
    EXPECT_EQ(f[t.n12].parent, t.n11);
    EXPECT_EQ(f[t.n30].prevSibling, t.n20);
    EXPECT_EQ(f[t.n21].childCount, 0u);
    EXPECT_EQ(t.index.NextFoundPreOrder(kPstNone), kPstNone);
    EXPECT_EQ(t.index.NextFoundPreOrder(t.n30), kPstNone);
}

TEST(PstIndexFound, AppendKeepsPayloadAndResetsLinks) {
    PstIndex index;
    PstNode n = FoundNode(0x21);
    n.dataBlock = 7;
    n.subBlock = 9;
    n.firstVersion = 0;
    n.childCount = 5;  // links and counts come from the tree, not the caller
    n.firstChild = 3;
    n.parent = 4;
    const PstRef r = index.AppendFound(n, kPstNone);
    ASSERT_EQ(r, 0);
    const PstNode& got = index.found[0];
    EXPECT_EQ(got.dataBlock, 7);
    EXPECT_EQ(got.subBlock, 9);
    EXPECT_EQ(got.firstVersion, 0);
    EXPECT_EQ(got.childCount, 0u);
    EXPECT_EQ(got.firstChild, kPstNone);
    EXPECT_EQ(got.parent, kPstNone);
    EXPECT_EQ(index.AppendFound(FoundNode(1), 5), kPstNone);  // no such parent
    EXPECT_EQ(index.AppendFound(FoundNode(1), -7), kPstNone);
    EXPECT_EQ(index.found.size(), 1u);
}

TEST(PstIndexFound, FindGivesFirstInPreOrderNotInInsertion) {
    FoundTree t;
    // A second 30 made later under 11 comes before the top-level 30 in pre-order.
    const PstRef late30 = t.index.AppendFound(FoundNode(30), t.n11);
    const PstRef dup21 = t.index.AppendFound(FoundNode(21), t.n30);
    struct Case {
        uint64_t nid;
        PstRef want;
    };
    const Case cases[] = {{10, t.n10}, {12, t.n12}, {30, late30}, {21, t.n21}, {99, kPstNone}};
    for (const Case& c : cases) EXPECT_EQ(t.index.FindFoundNode(c.nid), c.want) << c.nid;
    EXPECT_NE(dup21, kPstNone);
    EXPECT_EQ(PstIndex{}.FindFoundNode(10), kPstNone);
}

TEST(PstIndexFound, DamagedLinksEndTheWalk) {
    FoundTree t;
    // A parent loop (12 -> 10 as child of 12) made by hand: walks still end.
    t.index.found[t.n12].firstChild = t.n10;
    EXPECT_EQ(t.index.FindFoundNode(77), kPstNone);
    t.index.found[t.n13].nextSibling = 1000;  // out of range
    EXPECT_EQ(t.index.FindFoundNode(77), kPstNone);
}

// The reference answer: the first node with nid in a plain pre-order walk
// over the live tree's links, written independently of the index.
PstRef ReferenceLiveFind(const PstIndex& index, uint64_t nid) {
    std::vector<PstRef> stack;
    std::vector<PstRef> tops;
    for (PstRef r = index.liveFirst; r != kPstNone; r = index.live[static_cast<size_t>(r)].nextSibling)
        tops.push_back(r);
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) stack.push_back(*it);
    while (!stack.empty()) {
        const PstRef r = stack.back();
        stack.pop_back();
        const PstTreeNode& n = index.live[static_cast<size_t>(r)];
        if (n.nid == nid) return r;
        std::vector<PstRef> kids;
        for (PstRef c = n.firstChild; c != kPstNone; c = index.live[static_cast<size_t>(c)].nextSibling)
            kids.push_back(c);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
    return kPstNone;
}

// childCount matches every child list, and siblings link both ways.
void ExpectLiveConsistent(const PstIndex& index) {
    for (size_t i = 0; i < index.live.size(); ++i) {
        const PstTreeNode& n = index.live[i];
        uint32_t count = 0;
        PstRef prev = kPstNone;
        for (PstRef c = n.firstChild; c != kPstNone; c = index.live[static_cast<size_t>(c)].nextSibling) {
            EXPECT_EQ(index.live[static_cast<size_t>(c)].parent, static_cast<PstRef>(i));
            EXPECT_EQ(index.live[static_cast<size_t>(c)].prevSibling, prev);
            prev = c;
            ++count;
            ASSERT_LE(count, index.live.size());
        }
        EXPECT_EQ(n.lastChild, prev);
        EXPECT_EQ(n.childCount, count) << "node " << i;
    }
}

TEST(PstIndexLive, UnlinkAndLinkMoveWholeSubtrees) {
    PstIndex index;
    const PstRef a = index.AppendLive(0x21, kPstNone);
    const PstRef b = index.AppendLive(0x122, kPstNone);
    const PstRef c = index.AppendLive(0x8022, b);
    const PstRef d = index.AppendLive(0x200024, c);
    const PstRef e = index.AppendLive(0x8042, b);

    index.UnlinkLive(c);  // c keeps d
    EXPECT_EQ(index.live[b].childCount, 1u);
    EXPECT_EQ(index.live[b].firstChild, e);
    EXPECT_EQ(index.FindLiveNode(0x8022), kPstNone);
    EXPECT_EQ(index.FindLiveNode(0x200024), kPstNone);  // under an unlinked node
    index.UnlinkLive(c);                                // already unlinked: nothing happens
    EXPECT_EQ(index.live[b].childCount, 1u);
    ExpectLiveConsistent(index);

    index.LinkLive(c, a);
    EXPECT_EQ(index.FindLiveNode(0x8022), c);
    EXPECT_EQ(index.FindLiveNode(0x200024), d);
    EXPECT_EQ(index.live[a].childCount, 1u);
    ExpectLiveConsistent(index);

    // Top-level nodes: unlink the first and the last.
    index.UnlinkLive(a);
    EXPECT_EQ(index.liveFirst, b);
    EXPECT_EQ(index.FindLiveNode(0x21), kPstNone);
    EXPECT_EQ(index.FindLiveNode(0x8022), kPstNone);
    index.UnlinkLive(b);
    EXPECT_EQ(index.liveFirst, kPstNone);
    EXPECT_EQ(index.liveLast, kPstNone);
    index.LinkLive(b, kPstNone);
    index.LinkLive(a, kPstNone);
    EXPECT_EQ(index.liveFirst, b);
    EXPECT_EQ(index.liveLast, a);
    EXPECT_EQ(index.FindLiveNode(0x200024), d);
    // Linking a linked node moves it.
    index.LinkLive(e, d);
    EXPECT_EQ(index.live[b].childCount, 0u);
    EXPECT_EQ(index.live[e].parent, d);
    ExpectLiveConsistent(index);
}

TEST(PstIndexLive, LinkRefusesLoops) {
    PstIndex index;
    const PstRef a = index.AppendLive(1, kPstNone);
    const PstRef b = index.AppendLive(2, a);
    const PstRef c = index.AppendLive(3, b);
    index.LinkLive(a, c);  // under its own grandchild
    index.LinkLive(a, a);  // under itself
    index.LinkLive(a, 99);
    EXPECT_EQ(index.live[a].parent, kPstNone);
    EXPECT_EQ(index.liveFirst, a);
    EXPECT_EQ(index.FindLiveNode(3), c);
    EXPECT_EQ(index.AppendLive(4, 99), kPstNone);
    ExpectLiveConsistent(index);
}

TEST(PstIndexLive, FindMatchesThePreOrderWalkUnderChanges) {
    // A deterministic mix of appends (with repeated ids), unlinks and
    // relinks; after each step every id is looked up both ways.
    PstIndex index;
    uint32_t state = 12345;
    auto next = [&state](uint32_t bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    };
    constexpr uint64_t kIds = 24;
    for (int step = 0; step < 300; ++step) {
        const uint32_t op = next(10);
        const auto size = static_cast<uint32_t>(index.live.size());
        if (op < 5 || size == 0) {
            const PstRef parent = size == 0 || next(4) == 0 ? kPstNone : static_cast<PstRef>(next(size));
            index.AppendLive(1 + next(kIds), parent);
        } else if (op < 7) {
            index.UnlinkLive(static_cast<PstRef>(next(size)));
        } else {
            const PstRef parent = next(3) == 0 ? kPstNone : static_cast<PstRef>(next(size));
            index.LinkLive(static_cast<PstRef>(next(size)), parent);
        }
        for (uint64_t nid = 0; nid <= kIds + 1; ++nid)
            ASSERT_EQ(index.FindLiveNode(nid), ReferenceLiveFind(index, nid)) << "step " << step << " nid " << nid;
    }
    ExpectLiveConsistent(index);
}

TEST(PstIndexLive, PreOrderWalk) {
    PstIndex index;
    const PstRef a = index.AppendLive(1, kPstNone);
    const PstRef b = index.AppendLive(2, kPstNone);
    index.AppendLive(3, a);
    index.AppendLive(4, b);
    index.AppendLive(5, a);
    std::vector<uint64_t> nids;
    for (PstRef r = index.liveFirst; r != kPstNone; r = index.NextLivePreOrder(r)) nids.push_back(index.live[r].nid);
    EXPECT_EQ(nids, (std::vector<uint64_t>{1, 3, 5, 2, 4}));
}

}  // namespace
}  // namespace morvane::pst
