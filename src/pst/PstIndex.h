#pragma once
// The index of one PST file as the raw scan builds it: every data block met
// in the file (by block id, with the further copies of an id chained behind
// the first), the nodes met in node B-tree leaf pages (the found-node tree,
// listed, previewed and saved), and the nodes the file's own node B-tree
// still reaches (the live-node tree: a found node missing from it is a
// deleted item).
//
// Ids and offsets are held as 64-bit values for both layouts (an ANSI file's
// 32-bit values fit). Records live in vectors owned by the index and refer
// to one another by position (kPstNone for none), so an index is released
// as a whole and never node by node. Trees keep insertion order: new nodes
// are appended at the end of their sibling list, so a walk over
// firstChild / nextSibling / parent is a pre-order walk in order of
// insertion.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pst/PstLayout.h"

namespace morvane::pst {

using PstRef = int32_t;  // position in one of the index's vectors
inline constexpr PstRef kPstNone = -1;

// How much of a file's own NBT the live walk read.
enum class PstLiveCoverage : uint8_t { Whole, Part, None };

// A block found in the file.
struct PstBlockRef {
    uint64_t bid = 0;            // block id from the block trailer
    uint64_t offset = 0;         // file offset of the block's first data byte
    uint32_t size = 0;           // data byte count (cb), 1..kPstMaxBlockData
    PstRef nextCopy = kPstNone;  // a further block with the same id found elsewhere
};

// A node found in a leaf page of a node B-tree.
struct PstNode {
    uint64_t nid = 0;
    PstRef subBlock = kPstNone;   // the block of the entry's bidSub, if found
    PstRef dataBlock = kPstNone;  // the block of the entry's bidData (or one further copy of it)
    uint32_t childCount = 0;
    int32_t firstVersion = 1;      // 1 for the first version of a node id met by the scan
    int32_t nameMapCandidate = 1;  // cleared once tried as the name-to-id map
    PstRef prevSibling = kPstNone, nextSibling = kPstNone;
    PstRef parent = kPstNone;
    PstRef firstChild = kPstNone, lastChild = kPstNone;
};

// A node reached through the file's node B-tree.
struct PstTreeNode {
    uint64_t nid = 0;
    uint64_t bidData = 0;  // the data block its NBT entry names (its live version)
    uint32_t childCount = 0;
    PstRef prevSibling = kPstNone, nextSibling = kPstNone;
    PstRef parent = kPstNone;
    PstRef firstChild = kPstNone, lastChild = kPstNone;
};

// One entry of the name-to-id map (filled by the engine, not the scan).
struct PstNamedProp {
    uint32_t id = 0;      // the property id the file uses (0x8000 + index)
    uint32_t kind = 0;    // 1 numeric name, 2 string name
    uint32_t number = 0;  // numeric name
    std::string name;     // string name, UTF-8
};

struct PstIndex {
    PstKind kind = PstKind::None;

    // Blocks: all found, and the first of each id (lookups by id).
    std::vector<PstBlockRef> blocks;
    std::unordered_map<uint64_t, PstRef> blockById;

    // The found-node tree.
    std::vector<PstNode> found;
    PstRef foundFirst = kPstNone, foundLast = kPstNone;

    // The live-node tree.
    std::vector<PstTreeNode> live;
    PstRef liveFirst = kPstNone, liveLast = kPstNone;
    // The one live node of each id; -2 when several share the id (FindLiveNode
    // then walks the tree). Live nodes are made only through AppendLive.
    std::unordered_map<uint64_t, PstRef> liveById;
    // Node id ranges [first, end) of the NBT that the live walk could not
    // read (a page below an entry unreadable or not fitting the entry's key
    // range; the whole id space when the tree could not be read at all):
    // whether a node there is live cannot be known.
    std::vector<std::pair<uint64_t, uint64_t>> liveUnread;

    std::vector<PstNamedProp> namedProps;  // sorted by id

    uint8_t nbtDepth = 0xFF;  // level of the NBT's leaf pages (root 0); 0xFF until found
    uint8_t cryptMethod = kPstCryptNone;
    uint8_t leafSeen = 0;  // the live walk accepted a leaf entry
    uint64_t nbtRoot = 0;  // file offset of the NBT root page

    // Adds a block found in the file: the first of its id is the one found
    // by id; every later one is chained directly behind it (so the chain
    // holds the copies after the first in reverse order of discovery).
    PstRef AddBlock(const PstBlockRef& block);
    // The first block found with id (bit 0, reserved, cleared first);
    // kPstNone when there is none.
    PstRef FindBlock(uint64_t bid) const;
    const PstBlockRef* Block(PstRef ref) const;

    // Appends a node at the end of parent's children (kPstNone: the top level).
    PstRef AppendFound(const PstNode& node, PstRef parent);
    PstRef AppendLive(uint64_t nid, PstRef parent);
    // Unlinks a live node from its parent's child list (it keeps its children).
    void UnlinkLive(PstRef node);
    // Links an unlinked live node as the last child of parent (kPstNone: the top level).
    void LinkLive(PstRef node, PstRef parent);

    // The first found / live node with nid in a pre-order walk; kPstNone when none.
    PstRef FindFoundNode(uint64_t nid) const;
    PstRef FindLiveNode(uint64_t nid) const;

    // How much of the file's NBT the live walk read; whether nid lies in a
    // part it could not read.
    PstLiveCoverage LiveCoverage() const;
    bool LiveStateUnknown(uint64_t nid) const;
    // Marks the whole NBT as unread.
    void MarkLiveTreeUnread();

    // The next node of a pre-order walk from foundFirst / liveFirst.
    PstRef NextFoundPreOrder(PstRef node) const;
    PstRef NextLivePreOrder(PstRef node) const;
};

}  // namespace morvane::pst
