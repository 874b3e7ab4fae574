#pragma once
// The live-node tree of a PST file: every node that the file's own node
// B-tree (NBT) still reaches from the root page named in the header. A node
// the raw scan finds in the file but that this tree lacks is a deleted item.
//
// Every page of the walk must pass its checks before anything of it is
// taken: its trailer (ptype, the block id of the reference that led to it,
// the signature of its offset and that id, its CRC; see CheckPageTrailer),
// its level (the root's cLevel gives the depth of the leaves, each child is
// one level below its parent), its entry size and count, and its keys
// (ascending, the first one the entry's key or, below the root, between the
// entry's key and the next entry's, since removing the first entry of a
// page leaves its parent's key as it was; the root starts with the message
// store's id). A page that fails, or lies outside the file, or leads back
// into its own path, leaves the key range it covers in index.liveUnread,
// with its offset and the reason: whether the nodes there are live cannot
// be known, and no node there is taken for deleted. A root that fails
// leaves the whole id space there.
//
//   intermediate page   BTENTRY: key, bid, ib (the child page's BREF), cEnt of them
//   leaf page           NBTENTRY: nid, bidData, bidSub, nidParent (4 bytes), cEnt of them
//
// A node is hung below the node of its nidParent (nidParent 0, or its own
// id, puts it at the top level). A node whose parent has not been met yet
// waits in a pending list kept for the whole walk, so a parent met later,
// in the same or in any later leaf page, still takes it in; nodes whose
// parent never appears go to the top level at the end, since the NBT
// reaches them all the same.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "pst/PstFile.h"
#include "pst/PstIndex.h"
#include "pst/PstLayout.h"

namespace morvane::pst {

// Results of WalkLiveNbtPage.
inline constexpr int kPstWalkLeaf = 0;          // a leaf page was walked
inline constexpr int kPstWalkIntermediate = 3;  // an intermediate page and its subtree were walked
inline constexpr int kPstWalkFailed = -1;       // the page failed its checks (PstLiveWalk::fault says why)

// The first key of the NBT (the message store's node id) and the bound of
// the keys below the root.
inline constexpr uint64_t kPstLiveFirstKey = kPstNidMessageStore;
inline constexpr uint64_t kPstLiveKeyBound = 0x7FFFFFFF;
// Levels below the root a walk goes at most: ends a looping or absurdly
// deep NBT (real files have a handful of levels).
inline constexpr int kPstLiveMaxLevel = 32;

// The reason ReadNbtRoot gives for a header without an NBT root (string 517
// of the program's string table).
inline constexpr const char* kPstFileCorruptText = "File is corrupt.";

// Working state of one build of the live tree, shared by every page of the
// walk.
class PstLiveWalk {
public:
    explicit PstLiveWalk(uint64_t fileSize);

    // A node waiting for its parent's id to be met.
    struct Pending {
        PstRef node = kPstNone;
        uint64_t nid = 0;        // the waiting node's id
        uint64_t parentNid = 0;  // the id it waits for
        bool done = false;       // resolved (or re-placed) since
    };

    // Pending pairs in order of arrival; lookups by wanted parent id and by
    // the waiting node's id. A node id waits at most once.
    std::vector<Pending> pending;
    std::unordered_map<uint64_t, std::vector<size_t>> pendingByParent;
    std::unordered_map<uint64_t, size_t> pendingByNode;

    // Pages on the path from the root to the page being walked (a page met
    // again on its own path is a loop), and the intermediate pages already
    // walked to the end, with their first key (a page that several entries
    // point to has its subtree walked once).
    std::vector<uint64_t> path;
    std::unordered_map<uint64_t, uint64_t> walkedIntermediate;

    // Page reads left: a bound on the work a damaged NBT can cause.
    uint64_t pagesLeft = 0;

    // Why the last page that failed did.
    PstFault fault = PstFault::None;
};

// Reads the NBT root reference from the header into index.nbtRoot (its
// offset) and index.nbtRootBid, and sets index.nbtDepth to 0xFF. False,
// with kPstFileCorruptText in error, when the offset is 0 or the header
// cannot be read.
template <class Layout>
bool ReadNbtRoot(const PstFile& file, PstIndex& index, std::string* error = nullptr);

// Builds the live-node tree from index.nbtRoot: 1, or -1 when the root page
// failed its checks (the whole id space is then unread: no found node's
// state is known). index.nbtDepth is the root's cLevel once it passed.
template <class Layout>
int BuildLiveTree(const PstFile& file, PstIndex& index);

// Walks the page at pageOffset, reached through a reference with block id
// bid, at level (root 0) and, for an intermediate page, its subtree; its
// keys lie in [expectedFirstKey, upperBound) (expectedFirstKey 0: no first
// key is required; at the root the first key must be expectedFirstKey
// itself). The depth must be known (index.nbtDepth) except at the root,
// which sets it. Returns one of the kPstWalk* results.
template <class Layout>
int WalkLiveNbtPage(const PstFile& file, PstIndex& index, PstLiveWalk& walk, uint64_t pageOffset, uint64_t bid,
                    int level, uint64_t expectedFirstKey, uint64_t upperBound);

// Hangs every node still waiting for its parent at the top level, in the
// order they were met; the end of BuildLiveTree.
void PlaceUnresolvedLiveNodes(PstIndex& index, PstLiveWalk& walk);

}  // namespace morvane::pst
