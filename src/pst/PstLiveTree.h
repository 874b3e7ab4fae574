#pragma once
// The live-node tree of a PST file: every node that the file's own node
// B-tree (NBT) still reaches from the root page named in the header. A node
// the raw scan finds in the file but that this tree lacks is a deleted item.
//
// The walk does not trust the page types and levels written in the pages:
// it learns the depth of the leaf pages from the way it fails when it reads
// a leaf page as an intermediate one (its "children" cannot be read or do
// not start with the expected key), and then walks that page again as a
// leaf. Until then a child page must start with its entry's key; once a
// leaf entry has been accepted, a child page is taken when its first key
// lies between its entry's key and the next entry's (a page whose first
// entry was removed keeps its parent's key). A child page that cannot be
// walked then leaves its key range in index.liveUnread: whether the nodes
// there are live cannot be known; a root that cannot be walked leaves the
// whole id space there.
//
//   intermediate page   BTENTRY: key, bid, ib (the child page's offset),
//                       taken until a key of 0, at most kMaxBtEntries;
//                       cEnt is not used
//   leaf page           NBTENTRY: nid, bidData, bidSub, nidParent (4 bytes),
//                       cEnt entries (at most kMaxNbtEntries); each nid must be
//                       below the page's bound and above the previous one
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
inline constexpr int kPstWalkFailed = -1;       // unreadable page, or its first key is not the expected one
inline constexpr int kPstWalkDepthFound = 4;    // the leaf depth was found at this page: walk it again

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
// walk (and by the retry of the root as a leaf).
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
};

// Reads the NBT root offset from the header into index.nbtRoot and sets
// index.nbtDepth to 0xFF. False, with kPstFileCorruptText in error, when
// the offset is 0 or the header cannot be read.
template <class Layout>
bool ReadNbtRoot(const PstFile& file, PstIndex& index, std::string* error = nullptr);

// Builds the live-node tree from index.nbtRoot: 1, or -1 when even the walk
// with the root taken as a leaf page failed (the whole id space is then
// unread: no found node's state is known).
template <class Layout>
int BuildLiveTree(const PstFile& file, PstIndex& index);

// Walks the page at pageOffset at level (root 0) and, for an intermediate
// page, its subtree. expectedFirstKey 0: no first key is required. Returns
// one of the kPstWalk* results.
template <class Layout>
int WalkLiveNbtPage(const PstFile& file, PstIndex& index, PstLiveWalk& walk, uint64_t pageOffset, int level,
                    uint64_t expectedFirstKey, uint64_t upperBound);

// Hangs every node still waiting for its parent at the top level, in the
// order they were met; the end of BuildLiveTree.
void PlaceUnresolvedLiveNodes(PstIndex& index, PstLiveWalk& walk);

}  // namespace morvane::pst
