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

// Why a page or a block of the file could not be used.
enum class PstFault : uint8_t {
    None,
    NoRoot,              // the header names no root page of the NBT
    OutsideFile,         // the reference (or the trailer it implies) lies outside the file
    PageType,            // ptype and ptypeRepeat are not those of the page wanted
    Signature,           // wSig does not match the offset and the block id
    BlockId,             // the trailer's block id is not the one referenced
    Checksum,            // dwCRC does not match the bytes
    Level,               // cLevel, cbEnt or the entry counts do not fit the page's place in the tree
    KeyOrder,            // keys not ascending, or outside the key range of the entry above
    Loop,                // a page met again on its own path, or a tree deeper than any real one
    Size,                // a block trailer's cb is not the size referenced
    Missing,             // a referenced block is not in the index
    NotSubnodeTree,      // a subnode tree block that is no SLBLOCK
    NotPropertyContext,  // a node's data block holds no property context that can be read
    LacksListedItems,    // a page that passes its checks lacks items its folders' contents tables list
    NoEntry,             // a contents table lists an item of which no index entry was found
    NotListed,           // a live message that no contents table lists, on a page that lacks listed items
    OtherFolder,         // a live message the NBT files under another parent than its contents table's folder
    RowWidth,            // a table's row matrix holds fewer rows of its declared width than its row index lists
    ChecksumTaken,       // dwCRC does not match, but the bytes form a valid table or subnode tree: read as they stand
    Unreadable,          // the block lies in sectors of the file that could not be read
};
// "its checksum does not match", ... (English, for logs and messages).
const char* PstFaultText(PstFault fault);

// What a record of the file's damage (PstIndex::liveUnread) tells of.
enum class PstDamageKind : uint8_t {
    Page,        // a page of the NBT: whether the nodes of its key range are live cannot be known
    ItemData,    // a folder or message the NBT names whose data block cannot be read as one
    SharedData,  // one data block the NBT names for two folders or messages
    // A message the NBT names on a page that lacks items the contents tables
    // list, which no contents table lists itself: its entry may be a listed
    // item's with a damaged key, so whether it is live cannot be known.
    Unlisted,
    // A message the NBT names whose data block cannot be read as one, while
    // another entry of its id found in the file (an older copy of its
    // entry) names one that can: it is read from that one, of unknown state.
    ItemDataElsewhere,
    // A live message the NBT files under another parent than the one folder
    // whose contents table lists it: a damaged parent; the table's folder
    // holds it.
    Misfiled,
};

// A key range [first, end) of node ids that the live walk could not read,
// the page that covers it and why that page failed. The whole id space
// (first 0, end the largest value) when the root could not be read.
//
// The same record tells of damage the NBT's pages pass on to its nodes
// (kind ItemData, SharedData, Unlisted, ItemDataElsewhere, Misfiled): then
// first is the node's id (end first + 1), bid and pageOffset the data block
// the NBT names for it (offset 0 when no block of that id was found; bid 0
// when no entry of the node was found at all), a shared block's other node
// otherNid; a misfiled message's folder (whose contents table lists it)
// otherNid and the parent the NBT names parentNid.
struct PstUnreadRange {
    uint64_t first = 0;
    uint64_t end = 0;
    uint64_t pageOffset = 0;  // 0 when the header names no page
    PstFault fault = PstFault::None;
    PstDamageKind kind = PstDamageKind::Page;
    uint64_t bid = 0;
    uint64_t otherNid = 0;
    uint64_t parentNid = 0;

    bool Whole() const;
    // Whether this tells of the node nid itself (every kind but Page).
    bool AboutNode(uint64_t nid) const;
    bool operator==(const PstUnreadRange&) const = default;
};
// Where the index could not be read, for the log: "root page at 0xD45A00:
// its checksum does not match", "page at 0x14C000 (node ids 0x2000E4 to
// 0x2001E3): the page is not a node B-tree page", "item 0x200104: block
// 0x4A0 at 0xE7200: its checksum does not match", "folder 0x80E2: block
// 0x880 at 0x144980: ...", "items 0x200124 and 0x200144: both name block
// 0x4C0 at 0xE9000".
std::string PstUnreadRangeText(const PstUnreadRange& range);

// A leaf page the live walk took, and the key range [first, end) its place
// in the tree gives it: a node id in that range is live only when the page
// holds it.
struct PstLivePage {
    uint64_t first = 0;
    uint64_t end = 0;
    uint64_t pageOffset = 0;
    bool operator==(const PstLivePage&) const = default;
};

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
    uint64_t bidData = 0;         // the entry's bidData (0: no entry, a node a contents table names)
    uint64_t bidSub = 0;          // the entry's bidSub (0: none)
    // The live entry's own bidSub, which names no block found (a damaged
    // id), when the subnode tree is read from an older copy of the entry
    // that names the same data block (bidSub, subBlock); 0 otherwise.
    uint64_t lostBidSub = 0;
    // The entry stood on a leaf page of the file's own tree that fails its
    // checksum, with a key outside the page's key range: the key was
    // damaged, so whether the item is live cannot be known from it.
    bool keyDamaged = false;
    // Another version of this id whose data block the file's own block
    // B-tree holds stands beside this one, whose block it no longer holds:
    // this is the item's past (set only for ids the NBT does not reach; a
    // live id's other versions are told by the live entry itself).
    bool superseded = false;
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
    uint64_t bidSub = 0;   // the subnode tree its NBT entry names (0: none)
    uint64_t parentNid = 0;  // the parent its NBT entry names (0: none)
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
    // Node id ranges of the NBT that the live walk could not read (a page
    // that fails its checks; the whole id space when the root does, or the
    // header names none): whether a node there is live cannot be known.
    // Also the ranges of pages that the folders' contents tables show to
    // lack items, the folders and messages the NBT names that cannot be
    // read or share their data block, the items a contents table lists that
    // no entry found can give, and the live messages no table lists on a
    // page that lacks listed items (see PstDamageKind): everything the
    // recovery says the file's own index could not give.
    std::vector<PstUnreadRange> liveUnread;
    // The leaf pages the live walk took, in the order walked.
    std::vector<PstLivePage> liveLeaves;

    std::vector<PstNamedProp> namedProps;  // sorted by id

    uint8_t nbtDepth = 0xFF;  // level of the NBT's leaf pages (root 0); 0xFF until found
    uint8_t cryptMethod = kPstCryptNone;
    uint8_t leafSeen = 0;     // the live walk accepted a leaf entry
    uint64_t nbtRoot = 0;     // file offset of the NBT root page
    uint64_t nbtRootBid = 0;  // the block id the header gives the NBT root page
    uint64_t bbtRoot = 0;     // file offset of the BBT root page (0: none)
    uint64_t bbtRootBid = 0;
    // The file's size and the size its header records (ibFileEof): a file
    // shorter than that was cut, and what lay past its end is lost; unless
    // every page and block its own block B-tree and node B-tree name lies
    // within the file, when it is the header's field that is damaged.
    uint64_t fileSize = 0;
    uint64_t headerFileEof = 0;
    bool headerFileEofDamaged = false;
    bool Cut() const { return headerFileEof > fileSize && !headerFileEofDamaged; }
    // Blocks the file's own block B-tree places in sectors that could not be
    // read (block id, bit 0 cleared, to offset), none of them found.
    std::unordered_map<uint64_t, uint64_t> unreadableBlocks;
    // Why a block bid is not in the index: Unreadable for one of those,
    // else Missing.
    PstFault MissingFault(uint64_t bid) const;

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
    // Moves a found node (with its children) to the end of parent's children
    // (kPstNone: the top level); refused when parent is the node or below it.
    void MoveFound(PstRef node, PstRef parent);
    // Unlinks a live node from its parent's child list (it keeps its children).
    void UnlinkLive(PstRef node);
    // Links an unlinked live node as the last child of parent (kPstNone: the top level).
    void LinkLive(PstRef node, PstRef parent);

    // The first found / live node with nid in a pre-order walk; kPstNone when none.
    PstRef FindFoundNode(uint64_t nid) const;
    PstRef FindLiveNode(uint64_t nid) const;

    // How much of the file's NBT the live walk read; whether nid lies in a
    // part it could not read (page records only).
    PstLiveCoverage LiveCoverage() const;
    bool LiveStateUnknown(uint64_t nid) const;
    // When the NBT names nid but its data cannot be trusted (a block that
    // cannot be read as its folder or message, or one it shares with
    // another): the first ItemData, SharedData or Unlisted record about it;
    // else null.
    const PstUnreadRange* ItemDamage(uint64_t nid) const;
    // The leaf page the live walk took whose key range holds nid; null when none.
    const PstLivePage* LiveLeafFor(uint64_t nid) const;
    // Marks the whole NBT as unread: the root page at pageOffset failed with fault.
    void MarkLiveTreeUnread(uint64_t pageOffset, PstFault fault);

    // The next node of a pre-order walk from foundFirst / liveFirst.
    PstRef NextFoundPreOrder(PstRef node) const;
    PstRef NextLivePreOrder(PstRef node) const;
};

}  // namespace morvane::pst
