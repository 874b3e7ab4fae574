#include "pst/PstIndex.h"

#include <cstddef>
#include <cstdio>
#include <limits>

namespace morvane::pst {

namespace {
namespace pst_index {

// liveById holds, for each node id, the one live node made with it, or this
// mark once a second node with the same id was made: lookups of such an id
// walk the tree, so that they give exactly the pre-order walk's answer.
constexpr PstRef kLiveIdShared = -2;

// The largest record count a PstRef can address.
constexpr size_t kMaxRecords = static_cast<size_t>(std::numeric_limits<PstRef>::max());

template <class Node>
bool IsValidRef(const std::vector<Node>& nodes, PstRef ref) {
    return ref >= 0 && static_cast<size_t>(ref) < nodes.size();
}

// The next node of a pre-order walk over firstChild / nextSibling / parent.
// The climb is bounded by the record count, so damaged links cannot loop.
template <class Node>
PstRef NextPreOrder(const std::vector<Node>& nodes, PstRef node) {
    if (!IsValidRef(nodes, node)) return kPstNone;
    if (IsValidRef(nodes, nodes[static_cast<size_t>(node)].firstChild))
        return nodes[static_cast<size_t>(node)].firstChild;
    PstRef cur = node;
    for (size_t steps = 0; steps <= nodes.size() && IsValidRef(nodes, cur); ++steps) {
        const Node& n = nodes[static_cast<size_t>(cur)];
        if (IsValidRef(nodes, n.nextSibling)) return n.nextSibling;
        cur = n.parent;
    }
    return kPstNone;
}

// The first node with nid in a pre-order walk from first; at most one visit
// per record.
template <class Node>
PstRef WalkFind(const std::vector<Node>& nodes, PstRef first, uint64_t nid) {
    PstRef cur = first;
    for (size_t steps = 0; steps < nodes.size() && IsValidRef(nodes, cur); ++steps) {
        if (nodes[static_cast<size_t>(cur)].nid == nid) return cur;
        cur = NextPreOrder(nodes, cur);
    }
    return kPstNone;
}

// Links node (already unlinked, no siblings) as the last child of parent, or
// at the end of the top level.
template <class Node>
void LinkLast(std::vector<Node>& nodes, PstRef& topFirst, PstRef& topLast, PstRef node, PstRef parent) {
    Node& n = nodes[static_cast<size_t>(node)];
    n.nextSibling = kPstNone;
    if (parent == kPstNone) {
        n.parent = kPstNone;
        n.prevSibling = topLast;
        if (IsValidRef(nodes, topLast)) nodes[static_cast<size_t>(topLast)].nextSibling = node;
        else topFirst = node;
        topLast = node;
        return;
    }
    Node& p = nodes[static_cast<size_t>(parent)];
    n.parent = parent;
    n.prevSibling = p.lastChild;
    if (IsValidRef(nodes, p.lastChild)) nodes[static_cast<size_t>(p.lastChild)].nextSibling = node;
    else p.firstChild = node;
    p.lastChild = node;
    ++p.childCount;
}

// Unlinks node from its parent's child list or the top level (it keeps its
// children); nothing when it is linked nowhere.
template <class Node>
void Unlink(std::vector<Node>& nodes, PstRef& topFirst, PstRef& topLast, PstRef node) {
    Node& n = nodes[static_cast<size_t>(node)];
    const bool inParent = IsValidRef(nodes, n.parent);
    const bool atTop = n.parent == kPstNone && (topFirst == node || n.prevSibling != kPstNone);
    if (!inParent && !atTop) return;  // not linked anywhere
    PstRef& head = inParent ? nodes[static_cast<size_t>(n.parent)].firstChild : topFirst;
    PstRef& tail = inParent ? nodes[static_cast<size_t>(n.parent)].lastChild : topLast;
    if (IsValidRef(nodes, n.prevSibling)) nodes[static_cast<size_t>(n.prevSibling)].nextSibling = n.nextSibling;
    else head = n.nextSibling;
    if (IsValidRef(nodes, n.nextSibling)) nodes[static_cast<size_t>(n.nextSibling)].prevSibling = n.prevSibling;
    else tail = n.prevSibling;
    if (inParent) {
        Node& p = nodes[static_cast<size_t>(n.parent)];
        if (p.childCount > 0) --p.childCount;
    }
    n.prevSibling = n.nextSibling = kPstNone;
    n.parent = kPstNone;
}

// Moves node to the end of parent's children (or the top level); refused for
// a parent that is the node or one of its descendants, which would make a
// loop with no way in from the top level.
template <class Node>
void Relink(std::vector<Node>& nodes, PstRef& topFirst, PstRef& topLast, PstRef node, PstRef parent) {
    if (!IsValidRef(nodes, node)) return;
    if (parent != kPstNone) {
        if (!IsValidRef(nodes, parent)) return;
        PstRef cur = parent;
        for (size_t steps = 0; steps <= nodes.size() && cur != kPstNone; ++steps) {
            if (cur == node) return;
            cur = IsValidRef(nodes, cur) ? nodes[static_cast<size_t>(cur)].parent : kPstNone;
        }
        if (cur != kPstNone) return;  // a parent chain that does not end
    }
    Unlink(nodes, topFirst, topLast, node);
    LinkLast(nodes, topFirst, topLast, node, parent);
}

template <class Node>
void ResetLinks(Node& n) {
    n.childCount = 0;
    n.prevSibling = n.nextSibling = kPstNone;
    n.parent = kPstNone;
    n.firstChild = n.lastChild = kPstNone;
}

}  // namespace pst_index
}  // namespace

PstRef PstIndex::AddBlock(const PstBlockRef& block) {
    if (blocks.size() >= pst_index::kMaxRecords) return kPstNone;
    const auto ref = static_cast<PstRef>(blocks.size());
    blocks.push_back(block);
    blocks.back().nextCopy = kPstNone;
    const auto [it, inserted] = blockById.try_emplace(block.bid, ref);
    if (!inserted) {
        // The first block of the id stays the one found; later copies go
        // directly behind it.
        PstBlockRef& first = blocks[static_cast<size_t>(it->second)];
        blocks.back().nextCopy = first.nextCopy;
        first.nextCopy = ref;
    }
    return ref;
}

PstRef PstIndex::FindBlock(uint64_t bid) const {
    // Block ids of both layouts are looked up by their low 32 bits; an id
    // with a non-zero upper half finds nothing (rather than the block that
    // shares its low half). Bit 0 is reserved and ignored.
    if ((bid >> 32) != 0) return kPstNone;
    const uint64_t key = bid & ~uint64_t{1};
    if (key == 0) return kPstNone;
    const auto it = blockById.find(key);
    return it == blockById.end() ? kPstNone : it->second;
}

const PstBlockRef* PstIndex::Block(PstRef ref) const {
    return pst_index::IsValidRef(blocks, ref) ? &blocks[static_cast<size_t>(ref)] : nullptr;
}

PstRef PstIndex::AppendFound(const PstNode& node, PstRef parent) {
    if (parent != kPstNone && !pst_index::IsValidRef(found, parent)) return kPstNone;
    if (found.size() >= pst_index::kMaxRecords) return kPstNone;
    const auto ref = static_cast<PstRef>(found.size());
    found.push_back(node);
    pst_index::ResetLinks(found.back());
    pst_index::LinkLast(found, foundFirst, foundLast, ref, parent);
    return ref;
}

PstRef PstIndex::AppendLive(uint64_t nid, PstRef parent) {
    if (parent != kPstNone && !pst_index::IsValidRef(live, parent)) return kPstNone;
    if (live.size() >= pst_index::kMaxRecords) return kPstNone;
    const auto ref = static_cast<PstRef>(live.size());
    PstTreeNode node;
    node.nid = nid;
    live.push_back(node);
    pst_index::LinkLast(live, liveFirst, liveLast, ref, parent);
    const auto [it, inserted] = liveById.try_emplace(nid, ref);
    if (!inserted) it->second = pst_index::kLiveIdShared;
    return ref;
}

void PstIndex::UnlinkLive(PstRef node) {
    if (pst_index::IsValidRef(live, node)) pst_index::Unlink(live, liveFirst, liveLast, node);
}

void PstIndex::LinkLive(PstRef node, PstRef parent) { pst_index::Relink(live, liveFirst, liveLast, node, parent); }

void PstIndex::MoveFound(PstRef node, PstRef parent) { pst_index::Relink(found, foundFirst, foundLast, node, parent); }

PstRef PstIndex::FindFoundNode(uint64_t nid) const { return pst_index::WalkFind(found, foundFirst, nid); }

PstRef PstIndex::FindLiveNode(uint64_t nid) const {
    const auto it = liveById.find(nid);
    if (it == liveById.end()) return kPstNone;  // no live node was ever made with nid
    const PstRef only = it->second;
    if (!pst_index::IsValidRef(live, only))
        return pst_index::WalkFind(live, liveFirst, nid);  // several nodes share nid
    // The only node with nid: the walk finds it exactly when it is reachable
    // from the top level, that is when its chain of parents ends at a node
    // linked into the top-level list.
    PstRef cur = only;
    for (size_t steps = 0; steps <= live.size() && pst_index::IsValidRef(live, cur); ++steps) {
        const PstTreeNode& n = live[static_cast<size_t>(cur)];
        if (n.parent == kPstNone) return (cur == liveFirst || n.prevSibling != kPstNone) ? only : kPstNone;
        cur = n.parent;
    }
    return pst_index::WalkFind(live, liveFirst, nid);
}

PstRef PstIndex::NextFoundPreOrder(PstRef node) const { return pst_index::NextPreOrder(found, node); }

PstRef PstIndex::NextLivePreOrder(PstRef node) const { return pst_index::NextPreOrder(live, node); }

void PstIndex::MarkLiveTreeUnread(uint64_t pageOffset, PstFault fault) {
    liveUnread.assign(1, {0, std::numeric_limits<uint64_t>::max(), pageOffset, fault});
}

PstLiveCoverage PstIndex::LiveCoverage() const {
    PstLiveCoverage coverage = PstLiveCoverage::Whole;
    for (const PstUnreadRange& range : liveUnread) {
        if (range.kind != PstDamageKind::Page) continue;
        if (range.Whole()) return PstLiveCoverage::None;
        coverage = PstLiveCoverage::Part;
    }
    return coverage;
}

bool PstIndex::LiveStateUnknown(uint64_t nid) const {
    for (const PstUnreadRange& range : liveUnread)
        if (range.kind == PstDamageKind::Page && nid >= range.first && nid < range.end) return true;
    return false;
}

const PstUnreadRange* PstIndex::ItemDamage(uint64_t nid) const {
    for (const PstUnreadRange& range : liveUnread)
        if (range.AboutNode(nid) && range.kind != PstDamageKind::ItemDataElsewhere &&
            range.kind != PstDamageKind::Misfiled)
            return &range;
    return nullptr;
}

const PstLivePage* PstIndex::LiveLeafFor(uint64_t nid) const {
    for (const PstLivePage& page : liveLeaves)
        if (nid >= page.first && nid < page.end) return &page;
    return nullptr;
}

PstFault PstIndex::MissingFault(uint64_t bid) const {
    return unreadableBlocks.count(bid & ~uint64_t{1}) != 0 ? PstFault::Unreadable : PstFault::Missing;
}

bool PstUnreadRange::Whole() const {
    return kind == PstDamageKind::Page && first == 0 && end == std::numeric_limits<uint64_t>::max();
}

bool PstUnreadRange::AboutNode(uint64_t nid) const {
    switch (kind) {
    case PstDamageKind::ItemData:
    case PstDamageKind::Unlisted:
    case PstDamageKind::ItemDataElsewhere:
    case PstDamageKind::Misfiled: return first == nid;
    case PstDamageKind::SharedData: return first == nid || otherNid == nid;
    case PstDamageKind::Page: return false;
    }
    return false;
}

const char* PstFaultText(PstFault fault) {
    switch (fault) {
    case PstFault::None: return "no fault";
    case PstFault::NoRoot: return "the file header names no root page";
    case PstFault::OutsideFile: return "it lies outside the file";
    case PstFault::PageType: return "it is not a node B-tree page";
    case PstFault::Signature: return "its signature does not match its place";
    case PstFault::BlockId: return "its block id is not the one its reference names";
    case PstFault::Checksum: return "its checksum does not match";
    case PstFault::Level: return "its level or entry counts do not fit its place in the tree";
    case PstFault::KeyOrder: return "its keys are out of order or outside the range above it";
    case PstFault::Loop: return "it leads back into the tree above it";
    case PstFault::Size: return "its size is not the one its reference names";
    case PstFault::Missing: return "it could not be found in the file";
    case PstFault::NotSubnodeTree: return "it is not a subnode tree block";
    case PstFault::NotPropertyContext: return "it holds no property context that can be read";
    case PstFault::LacksListedItems: return "it lacks items that its folders' contents tables list";
    case PstFault::NoEntry:
        return "its folder's contents table lists it, but no entry of the file's index for it was found";
    case PstFault::NotListed: return "no contents table lists it, while its page lacks items that they list";
    case PstFault::OtherFolder: return "the file's index files it under another folder than its contents table";
    case PstFault::RowWidth: return "its rows do not fit their declared width";
    case PstFault::Unreadable: return "it lies in a sector of the file that could not be read";
    case PstFault::ChecksumTaken:
        return "its checksum does not match, but its bytes form a valid property context, table or subnode tree and "
               "were read as they stand";
    }
    return "unknown fault";
}

std::string PstUnreadRangeText(const PstUnreadRange& range) {
    if (range.fault == PstFault::NoRoot) return PstFaultText(range.fault);
    const auto hex = [](uint64_t v) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
        return std::string(buf);
    };
    const std::string block = "block " + hex(range.bid) + (range.pageOffset != 0 ? " at " + hex(range.pageOffset) : "");
    if (range.kind == PstDamageKind::Misfiled)
        return "item " + hex(range.first) + ": the file's index files it under " + hex(range.parentNid) +
               ", the contents table of folder " + hex(range.otherNid) + " lists it";
    if (range.kind == PstDamageKind::ItemData || range.kind == PstDamageKind::Unlisted ||
        range.kind == PstDamageKind::ItemDataElsewhere) {
        const bool folder = (range.first & kPstNidTypeMask) == kPstNidTypeFolder;
        const std::string what = (folder ? "folder " : "item ") + hex(range.first) + ": ";
        if (range.bid == 0) return what + PstFaultText(range.fault);
        return what + block + ": " + PstFaultText(range.fault);
    }
    if (range.kind == PstDamageKind::SharedData)
        return "items " + hex(range.first) + " and " + hex(range.otherNid) + ": both name " + block;
    if (range.Whole()) return "root page at " + hex(range.pageOffset) + ": " + PstFaultText(range.fault);
    return "page at " + hex(range.pageOffset) + " (node ids " + hex(range.first) + " to " + hex(range.end - 1) +
           "): " + PstFaultText(range.fault);
}

}  // namespace morvane::pst
