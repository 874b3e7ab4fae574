#include "pst/PstLiveTree.h"

#include <algorithm>
#include <array>
#include <span>

#include "platform/ByteReader.h"
#include "pst/PstBlocks.h"

namespace morvane::pst {

namespace {
namespace pst_live_tree {

using PageBytes = std::array<uint8_t, kPstPageBytes>;

// Whether ancestor is node itself or one of node's ancestors. The chain is
// followed at most once per live node, so a damaged chain cannot loop.
bool IsAncestorOrSelf(const PstIndex& index, PstRef ancestor, PstRef node) {
    size_t steps = 0;
    for (PstRef r = node; r != kPstNone && steps <= index.live.size(); r = index.live[r].parent, ++steps) {
        if (r == ancestor) return true;
    }
    return false;
}

// Links an unlinked node as the last child of parent; at the top level
// instead when parent lies in node's own subtree (parent ids that form a
// loop), so the tree never holds a cycle.
void Link(PstIndex& index, PstRef node, PstRef parent) {
    if (parent != kPstNone && IsAncestorOrSelf(index, node, parent)) parent = kPstNone;
    index.LinkLive(node, parent);
}

// A new live node without children, not yet linked anywhere.
PstRef NewNode(PstIndex& index, uint64_t nid) {
    const PstRef node = index.AppendLive(nid, kPstNone);
    index.UnlinkLive(node);
    return node;
}

// Whether a page whose first key is firstKey may stand below an entry with
// key expected, the next entry's key being bound (expected 0: no key is
// required). The root must start with expected itself (the message store,
// the smallest node id of every PST). Below it a page is taken when its
// first key lies between its entry's key and the next one, since an
// entry's key need only be at most every key of its child page: removing
// the first entry of a page leaves its parent's key as it was.
bool FirstKeyFits(int level, uint64_t firstKey, uint64_t expected, uint64_t bound) {
    if (expected == 0) return true;
    if (level == 0) return firstKey == expected;
    return firstKey >= expected && firstKey < bound;
}

// The keys of a page's count entries (entryBytes apart) ascend strictly, the
// first fits its entry and all lie below bound.
template <class Layout>
bool KeysFit(std::span<const uint8_t> page, size_t count, size_t entryBytes, int level, uint64_t expected,
             uint64_t bound) {
    if (count == 0) return level != 0;  // the root holds at least the message store
    uint64_t previous = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t key = bytes::LeN<Layout::kIdBytes>(page, i * entryBytes);
        if (key >= bound || (i > 0 && key <= previous)) return false;
        if (i == 0 && !FirstKeyFits(level, key, expected, bound)) return false;
        previous = key;
    }
    return true;
}

int Fail(PstLiveWalk& walk, PstFault fault) {
    walk.fault = fault;
    return kPstWalkFailed;
}

void AddPending(PstLiveWalk& walk, PstRef node, uint64_t nid, uint64_t parentNid) {
    walk.pending.push_back({node, nid, parentNid, false});
    const size_t pos = walk.pending.size() - 1;
    walk.pendingByParent[parentNid].push_back(pos);
    walk.pendingByNode[nid] = pos;
}

// Takes a pending pair out of the list (its node stays unlinked).
void DropPending(PstLiveWalk& walk, size_t pos) {
    PstLiveWalk::Pending& p = walk.pending[pos];
    p.done = true;
    const auto it = walk.pendingByNode.find(p.nid);
    if (it != walk.pendingByNode.end() && it->second == pos) walk.pendingByNode.erase(it);
}

// Places an unlinked node below the node of parentNid: at the top level for
// parentNid 0 or its own id; otherwise below the parent found in the page's
// parent cache (newest first), in the live tree, or among the nodes still
// waiting for their own parent; without one it waits for parentNid.
void PlaceNode(PstIndex& index, PstLiveWalk& walk, std::vector<PstRef>& parentCache, PstRef node, uint64_t nid,
               uint64_t parentNid) {
    if (parentNid == 0 || parentNid == nid) {
        Link(index, node, kPstNone);
        return;
    }
    PstRef parent = kPstNone;
    for (auto it = parentCache.rbegin(); it != parentCache.rend(); ++it) {
        if (index.live[*it].nid == parentNid) {
            parent = *it;
            break;
        }
    }
    if (parent == kPstNone) {
        parent = index.FindLiveNode(parentNid);
        if (parent == kPstNone) {
            const auto it = walk.pendingByNode.find(parentNid);
            if (it != walk.pendingByNode.end()) parent = walk.pending[it->second].node;
        }
        if (parent != kPstNone) parentCache.push_back(parent);
    }
    if (parent != kPstNone) {
        Link(index, node, parent);
    } else {
        AddPending(walk, node, nid, parentNid);
    }
}

// Hangs every node waiting for nid below node, newest pair first.
void ResolvePending(PstIndex& index, PstLiveWalk& walk, PstRef node, uint64_t nid) {
    const auto it = walk.pendingByParent.find(nid);
    if (it == walk.pendingByParent.end()) return;
    const std::vector<size_t> positions = std::move(it->second);
    walk.pendingByParent.erase(it);
    for (auto pos = positions.rbegin(); pos != positions.rend(); ++pos) {
        if (walk.pending[*pos].done) continue;
        DropPending(walk, *pos);
        Link(index, walk.pending[*pos].node, node);
    }
}

template <class Layout>
void WalkLeaf(PstIndex& index, PstLiveWalk& walk, std::span<const uint8_t> page, size_t count) {
    std::vector<PstRef> parentCache;  // parents met in this page, newest last
    for (size_t i = 0; i < count; ++i) {
        const size_t at = i * Layout::kNbtEntryBytes;
        const uint64_t nid = bytes::LeN<Layout::kIdBytes>(page, at);
        const uint64_t parentNid = bytes::Le32(page, at + 3 * Layout::kIdBytes);
        index.leafSeen = 1;
        // The keys of the pages taken ascend through the whole tree, so each
        // node id is met once.
        const PstRef node = NewNode(index, nid);
        PlaceNode(index, walk, parentCache, node, nid, parentNid);
        index.live[node].bidData = bytes::LeN<Layout::kIdBytes>(page, at + Layout::kIdBytes);
        index.live[node].bidSub = bytes::LeN<Layout::kIdBytes>(page, at + 2 * Layout::kIdBytes);
        index.live[node].parentNid = parentNid;
        ResolvePending(index, walk, node, nid);
    }
}

template <class Layout>
void WalkIntermediate(const PstFile& file, PstIndex& index, PstLiveWalk& walk, std::span<const uint8_t> page,
                      size_t count, int level, uint64_t upperBound) {
    for (size_t i = 0; i < count; ++i) {
        const size_t at = i * Layout::kBtEntryBytes;
        const uint64_t key = bytes::LeN<Layout::kIdBytes>(page, at);
        const uint64_t bound = i + 1 < count ? bytes::LeN<Layout::kIdBytes>(page, at + Layout::kBtEntryBytes)
                                             : upperBound;
        const uint64_t childBid = bytes::LeN<Layout::kIdBytes>(page, at + Layout::kIdBytes);
        const uint64_t child = bytes::LeN<Layout::kIdBytes>(page, at + 2 * Layout::kIdBytes);
        // The nodes of a child that fails cannot be told live or deleted.
        if (WalkLiveNbtPage<Layout>(file, index, walk, child, childBid, level + 1, key, bound) == kPstWalkFailed)
            index.liveUnread.push_back({key, bound, child, walk.fault});
    }
}

// Reads the page at pageOffset and checks what it must be at level: its
// trailer, its level (the root's sets the depth), its entry size and count
// and its keys. The entry count on success.
template <class Layout>
PstFault CheckPage(const PstFile& file, PstIndex& index, uint64_t pageOffset, uint64_t bid, int level,
                   uint64_t expectedFirstKey, uint64_t upperBound, PageBytes& page, size_t& count) {
    const uint64_t fileSize = file.Size();
    if (pageOffset >= fileSize || fileSize - pageOffset < page.size()) return PstFault::OutsideFile;
    if (!file.ReadExact(pageOffset, page.data(), page.size()))
        return file.Unreadable(pageOffset, page.size()) ? PstFault::Unreadable : PstFault::OutsideFile;
    if (const PstFault fault = CheckPageTrailer<Layout>(page, kPstPageNbt, pageOffset, bid); fault != PstFault::None)
        return fault;
    const int cLevel = page[Layout::kPageCLevel];
    if (level == 0 && index.nbtDepth == 0xFF) {
        if (cLevel > kPstLiveMaxLevel) return PstFault::Level;
        index.nbtDepth = static_cast<uint8_t>(cLevel);
    }
    if (cLevel != static_cast<int>(index.nbtDepth) - level) return PstFault::Level;
    const bool leaf = cLevel == 0;
    const size_t entryBytes = leaf ? Layout::kNbtEntryBytes : Layout::kBtEntryBytes;
    count = page[Layout::kPageCEnt];
    if (page[Layout::kPageCbEnt] != entryBytes || count > (leaf ? Layout::kMaxNbtEntries : Layout::kMaxBtEntries))
        return PstFault::Level;
    if (!KeysFit<Layout>(page, count, entryBytes, level, expectedFirstKey, upperBound)) return PstFault::KeyOrder;
    return PstFault::None;
}

}  // namespace pst_live_tree
}  // namespace

PstLiveWalk::PstLiveWalk(uint64_t fileSize) : pagesLeft(4 * (fileSize / kPstPageBytes) + 64) {}

template <class Layout>
bool ReadNbtRoot(const PstFile& file, PstIndex& index, std::string* error) {
    uint8_t raw[2 * Layout::kIdBytes] = {};
    const bool read = file.ReadExact(Layout::kHeaderNbtBid, raw, sizeof raw);
    const std::span<const uint8_t> bref(raw);
    index.nbtRootBid = read ? bytes::LeN<Layout::kIdBytes>(bref, 0) : 0;
    index.nbtRoot = read ? bytes::LeN<Layout::kIdBytes>(bref, Layout::kIdBytes) : 0;
    index.nbtDepth = 0xFF;
    if (index.nbtRoot == 0) {
        if (error) *error = kPstFileCorruptText;
        return false;
    }
    return true;
}

template <class Layout>
int WalkLiveNbtPage(const PstFile& file, PstIndex& index, PstLiveWalk& walk, uint64_t pageOffset, uint64_t bid,
                    int level, uint64_t expectedFirstKey, uint64_t upperBound) {
    // A loop, an absurd depth or an exhausted budget: the page is not taken.
    if (level > kPstLiveMaxLevel || walk.pagesLeft == 0 ||
        std::find(walk.path.begin(), walk.path.end(), pageOffset) != walk.path.end())
        return pst_live_tree::Fail(walk, PstFault::Loop);
    if (level > 0 && level < static_cast<int>(index.nbtDepth)) {
        // An intermediate page met again: its subtree has been walked.
        const auto done = walk.walkedIntermediate.find(pageOffset);
        if (done != walk.walkedIntermediate.end()) {
            return pst_live_tree::FirstKeyFits(level, done->second, expectedFirstKey, upperBound)
                       ? kPstWalkIntermediate
                       : pst_live_tree::Fail(walk, PstFault::KeyOrder);
        }
    }
    --walk.pagesLeft;
    pst_live_tree::PageBytes page{};
    size_t count = 0;
    const PstFault fault = pst_live_tree::CheckPage<Layout>(file, index, pageOffset, bid, level, expectedFirstKey,
                                                            upperBound, page, count);
    if (fault != PstFault::None) return pst_live_tree::Fail(walk, fault);
    if (level == static_cast<int>(index.nbtDepth)) {
        index.liveLeaves.push_back({expectedFirstKey, upperBound, pageOffset});
        pst_live_tree::WalkLeaf<Layout>(index, walk, page, count);
        return kPstWalkLeaf;
    }
    walk.path.push_back(pageOffset);
    pst_live_tree::WalkIntermediate<Layout>(file, index, walk, page, count, level, upperBound);
    walk.path.pop_back();
    walk.walkedIntermediate.emplace(pageOffset, bytes::LeN<Layout::kIdBytes>(std::span<const uint8_t>(page), 0));
    return kPstWalkIntermediate;
}

void PlaceUnresolvedLiveNodes(PstIndex& index, PstLiveWalk& walk) {
    for (size_t pos = 0; pos < walk.pending.size(); ++pos) {
        if (walk.pending[pos].done) continue;
        pst_live_tree::DropPending(walk, pos);
        pst_live_tree::Link(index, walk.pending[pos].node, kPstNone);
    }
    walk.pending.clear();
    walk.pendingByParent.clear();
    walk.pendingByNode.clear();
}

template <class Layout>
int BuildLiveTree(const PstFile& file, PstIndex& index) {
    PstLiveWalk walk(file.Size());
    index.nbtDepth = 0xFF;
    const int result = WalkLiveNbtPage<Layout>(file, index, walk, index.nbtRoot, index.nbtRootBid, 0, kPstLiveFirstKey,
                                               kPstLiveKeyBound);
    // A root that cannot be walked leaves no node's state known.
    if (result == kPstWalkFailed) index.MarkLiveTreeUnread(index.nbtRoot, walk.fault);
    PlaceUnresolvedLiveNodes(index, walk);
    return result == kPstWalkFailed ? -1 : 1;
}

template bool ReadNbtRoot<UnicodeLayout>(const PstFile&, PstIndex&, std::string*);
template bool ReadNbtRoot<AnsiLayout>(const PstFile&, PstIndex&, std::string*);
template int BuildLiveTree<UnicodeLayout>(const PstFile&, PstIndex&);
template int BuildLiveTree<AnsiLayout>(const PstFile&, PstIndex&);
template int WalkLiveNbtPage<UnicodeLayout>(const PstFile&, PstIndex&, PstLiveWalk&, uint64_t, uint64_t, int, uint64_t,
                                            uint64_t);
template int WalkLiveNbtPage<AnsiLayout>(const PstFile&, PstIndex&, PstLiveWalk&, uint64_t, uint64_t, int, uint64_t,
                                         uint64_t);

}  // namespace morvane::pst
