#include "pst/PstLiveTree.h"

#include <algorithm>
#include <array>
#include <span>

#include "platform/ByteReader.h"

namespace morvane::pst {

namespace {
namespace pst_live_tree {

using PageBytes = std::array<uint8_t, kPstPageReadBytes>;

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
// required). Until a leaf entry has been accepted the first key must be the
// entry's key itself: that mismatch is how the walk learns the depth, when
// it reads a leaf page as an intermediate one. After that a page is taken
// when its first key lies between the entry's key and the next one, since
// an entry's key need only be at most every key of its child page: removing
// the first entry of a page leaves its parent's key as it was.
bool FirstKeyFits(const PstIndex& index, uint64_t firstKey, uint64_t expected, uint64_t bound) {
    if (expected == 0) return true;
    if (index.leafSeen == 0) return firstKey == expected;
    return firstKey >= expected && firstKey < bound;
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
int WalkLeaf(PstIndex& index, PstLiveWalk& walk, std::span<const uint8_t> page, uint64_t expectedFirstKey,
             uint64_t upperBound) {
    const size_t cEnt = bytes::U8(page, Layout::kPageCEnt);
    const size_t count = std::min(cEnt, Layout::kMaxNbtEntries);
    std::vector<PstRef> parentCache;  // parents met in this page, newest last
    bool firstTaken = false;
    uint64_t previousNid = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = i * Layout::kNbtEntryBytes;
        const uint64_t nid = bytes::LeN<Layout::kIdBytes>(page, at);
        const uint64_t parentNid = bytes::Le32(page, at + 3 * Layout::kIdBytes);
        // Entries out of order or beyond the bound end the page.
        if (nid >= upperBound) break;
        if (nid != 0 && previousNid != 0 && nid <= previousNid) break;
        if (!firstTaken) {
            firstTaken = true;
            if (!FirstKeyFits(index, nid, expectedFirstKey, upperBound)) return kPstWalkFailed;
        }
        index.leafSeen = 1;
        if (nid == 0) continue;
        previousNid = nid;
        const uint64_t bidData = bytes::LeN<Layout::kIdBytes>(page, at + Layout::kIdBytes);

        PstRef node = index.FindLiveNode(nid);
        if (node != kPstNone) {
            // Met before: moves only when this entry names another parent.
            const PstRef parent = index.live[node].parent;
            if (parent != kPstNone && index.live[parent].nid != parentNid) {
                index.UnlinkLive(node);
                PlaceNode(index, walk, parentCache, node, nid, parentNid);
            }
        } else if (const auto waiting = walk.pendingByNode.find(nid); waiting != walk.pendingByNode.end()) {
            // Met before and still waiting for its parent.
            const size_t pos = waiting->second;
            node = walk.pending[pos].node;
            if (walk.pending[pos].parentNid != parentNid) {
                DropPending(walk, pos);
                PlaceNode(index, walk, parentCache, node, nid, parentNid);
            }
        } else {
            node = NewNode(index, nid);
            PlaceNode(index, walk, parentCache, node, nid, parentNid);
        }
        index.live[node].bidData = bidData;
        ResolvePending(index, walk, node, nid);
    }
    return kPstWalkLeaf;
}

template <class Layout>
int WalkIntermediate(const PstFile& file, PstIndex& index, PstLiveWalk& walk, std::span<const uint8_t> page,
                     uint64_t pageOffset, int level, uint64_t expectedFirstKey, uint64_t upperBound) {
    const uint64_t firstKey = bytes::LeN<Layout::kIdBytes>(page, 0);
    if (!FirstKeyFits(index, firstKey, expectedFirstKey, upperBound)) return kPstWalkFailed;
    for (size_t i = 0; i < Layout::kMaxBtEntries; ++i) {
        const size_t at = i * Layout::kBtEntryBytes;
        const uint64_t key = bytes::LeN<Layout::kIdBytes>(page, at);
        if (key == 0) break;
        // The entry after the last one still lies inside the entry area.
        const uint64_t nextKey = bytes::LeN<Layout::kIdBytes>(page, at + Layout::kBtEntryBytes);
        const uint64_t bound = nextKey > key ? nextKey : kPstLiveKeyBound;
        const uint64_t child = bytes::LeN<Layout::kIdBytes>(page, at + 2 * Layout::kIdBytes);
        const int result = WalkLiveNbtPage<Layout>(file, index, walk, child, level + 1, key, bound);
        if (result == kPstWalkFailed) {
            if (index.leafSeen == 0) {
                // No leaf entry yet: this page is a leaf itself.
                index.nbtDepth = static_cast<uint8_t>(level);
                return kPstWalkDepthFound;
            }
            // The nodes of the child's key range cannot be told live or deleted.
            index.liveUnread.emplace_back(key, bound);
        } else if (result == kPstWalkDepthFound) {
            WalkLiveNbtPage<Layout>(file, index, walk, child, level + 1, key, bound);
        }
    }
    walk.walkedIntermediate.emplace(pageOffset, firstKey);
    return kPstWalkIntermediate;
}

}  // namespace pst_live_tree
}  // namespace

PstLiveWalk::PstLiveWalk(uint64_t fileSize) : pagesLeft(4 * (fileSize / kPstPageBytes) + 64) {}

template <class Layout>
bool ReadNbtRoot(const PstFile& file, PstIndex& index, std::string* error) {
    uint8_t raw[Layout::kIdBytes] = {};
    const bool read = file.ReadExact(Layout::kHeaderNbtRoot, raw, sizeof raw);
    index.nbtRoot = read ? bytes::LeN<Layout::kIdBytes>(std::span<const uint8_t>(raw), 0) : 0;
    index.nbtDepth = 0xFF;
    if (index.nbtRoot == 0) {
        if (error) *error = kPstFileCorruptText;
        return false;
    }
    return true;
}

template <class Layout>
int WalkLiveNbtPage(const PstFile& file, PstIndex& index, PstLiveWalk& walk, uint64_t pageOffset, int level,
                    uint64_t expectedFirstKey, uint64_t upperBound) {
    // A loop, an absurd depth or an exhausted budget reads as an unreadable page.
    if (level > kPstLiveMaxLevel || walk.pagesLeft == 0) return kPstWalkFailed;
    if (std::find(walk.path.begin(), walk.path.end(), pageOffset) != walk.path.end()) return kPstWalkFailed;
    const bool asLeaf = index.nbtDepth == level;
    if (!asLeaf) {
        // An intermediate page met again: its subtree has been walked.
        const auto done = walk.walkedIntermediate.find(pageOffset);
        if (done != walk.walkedIntermediate.end()) {
            return pst_live_tree::FirstKeyFits(index, done->second, expectedFirstKey, upperBound) ? kPstWalkIntermediate
                                                                                                  : kPstWalkFailed;
        }
    }
    --walk.pagesLeft;
    pst_live_tree::PageBytes page{};
    if (!file.ReadExact(pageOffset, page.data(), page.size())) return kPstWalkFailed;
    if (asLeaf) return pst_live_tree::WalkLeaf<Layout>(index, walk, page, expectedFirstKey, upperBound);
    walk.path.push_back(pageOffset);
    const int result = pst_live_tree::WalkIntermediate<Layout>(file, index, walk, page, pageOffset, level,
                                                               expectedFirstKey, upperBound);
    walk.path.pop_back();
    return result;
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
    const auto walkRoot = [&] {
        return WalkLiveNbtPage<Layout>(file, index, walk, index.nbtRoot, 0, kPstLiveFirstKey, kPstLiveKeyBound);
    };
    int result = walkRoot();
    if (result == kPstWalkFailed || result == kPstWalkDepthFound) {
        // The root failed as an intermediate page (or one of its children
        // showed it is a leaf): walk it again as a leaf.
        if (result == kPstWalkFailed) index.nbtDepth = 0;
        result = walkRoot() == kPstWalkFailed ? -1 : 1;
    } else {
        result = 1;
    }
    // A root that cannot be walked at all leaves no node's state known.
    if (result == -1) index.MarkLiveTreeUnread();
    PlaceUnresolvedLiveNodes(index, walk);
    return result;
}

template bool ReadNbtRoot<UnicodeLayout>(const PstFile&, PstIndex&, std::string*);
template bool ReadNbtRoot<AnsiLayout>(const PstFile&, PstIndex&, std::string*);
template int BuildLiveTree<UnicodeLayout>(const PstFile&, PstIndex&);
template int BuildLiveTree<AnsiLayout>(const PstFile&, PstIndex&);
template int WalkLiveNbtPage<UnicodeLayout>(const PstFile&, PstIndex&, PstLiveWalk&, uint64_t, int, uint64_t, uint64_t);
template int WalkLiveNbtPage<AnsiLayout>(const PstFile&, PstIndex&, PstLiveWalk&, uint64_t, int, uint64_t, uint64_t);

}  // namespace morvane::pst
