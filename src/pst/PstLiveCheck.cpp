#include "pst/PstLiveCheck.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pst/PstBlocks.h"
#include "pst/PstHeap.h"

namespace morvane::pst {

namespace {
namespace pst_live_check {

bool IsFolder(uint64_t nid) { return (nid & kPstNidTypeMask) == kPstNidTypeFolder; }
bool IsMessage(uint64_t nid) { return (nid & kPstNidTypeMask) == kPstNidTypeMessage; }

// Block ids with the reserved bit 0 cleared, as the index keeps them.
uint64_t BlockKey(uint64_t bid) { return bid & ~uint64_t{1}; }

uint64_t BlockOffset(const PstIndex& index, uint64_t bid) {
    const PstBlockRef* block = index.Block(index.FindBlock(bid));
    return block != nullptr ? block->offset : 0;
}

// Why the data block the NBT names for node cannot be read as a property
// context: the first block the read had to leave out (the data block, or a
// block of its data tree) and why, else the data block itself holding no
// readable context. nullopt when it can be read.
template <class Layout>
std::optional<PstUnreadRange> DataDamage(const PstFile& file, const PstIndex& index, const PstTreeNode& node) {
    PstUnreadRange damage{node.nid, node.nid + 1, 0, PstFault::Missing, PstDamageKind::ItemData, node.bidData, 0};
    const PstRef block = index.FindBlock(node.bidData);
    if (block == kPstNone) return damage;
    damage.pageOffset = index.Block(block)->offset;
    const PstReadProblems problems;
    const PstSubnodeList noSubnodes;
    if (!ReadHeapNode<Layout>(PstHeapRead{index, file, noSubnodes}, block).empty()) return std::nullopt;
    if (problems.Empty()) {
        damage.fault = PstFault::NotPropertyContext;
    } else {
        const PstReadProblem& first = problems.List().front();
        damage.bid = first.bid;
        damage.pageOffset = BlockOffset(index, first.bid);
        damage.fault = first.fault;
    }
    return damage;
}

// The first found node of each id that has a data block, made when first needed.
struct FoundByNid {
    bool made = false;
    std::unordered_map<uint64_t, PstRef> first;
};

// The data block of a folder's contents table: the one the NBT names, or,
// when the NBT lacks the table (the page that held it damaged too), that of
// the first version the raw scan found. kPstNone when there is none.
PstRef ContentsTableBlock(const PstIndex& index, uint64_t contentsNid, FoundByNid& found) {
    const PstRef live = index.FindLiveNode(contentsNid);
    if (live != kPstNone) return index.FindBlock(index.live[static_cast<size_t>(live)].bidData);
    if (!found.made) {
        found.made = true;
        PstRef at = index.foundFirst;
        for (size_t steps = 0; at != kPstNone && steps < index.found.size();
             ++steps, at = index.NextFoundPreOrder(at)) {
            const PstNode& node = index.found[static_cast<size_t>(at)];
            if (node.dataBlock != kPstNone) found.first.try_emplace(node.nid, at);
        }
    }
    const auto it = found.first.find(contentsNid);
    return it == found.first.end() ? kPstNone : index.found[static_cast<size_t>(it->second)].dataBlock;
}

}  // namespace pst_live_check
}  // namespace

template <class Layout>
void CheckLiveNodes(const PstFile& file, PstIndex& index) {
    using namespace pst_live_check;
    std::unordered_set<uint64_t> liveIds;
    for (const PstTreeNode& node : index.live) liveIds.insert(node.nid);

    std::vector<PstUnreadRange> items;
    std::map<uint64_t, std::vector<uint64_t>> byBlock;  // folders and messages by data block
    std::set<size_t> lacking;                           // leaf pages (positions) that lack listed items
    std::unordered_set<uint64_t> checked;               // a node id the tree holds twice is taken once
    FoundByNid foundByNid;
    for (const PstTreeNode& node : index.live) {
        if ((!IsFolder(node.nid) && !IsMessage(node.nid)) || !checked.insert(node.nid).second) continue;
        if (std::optional<PstUnreadRange> damage = DataDamage<Layout>(file, index, node)) items.push_back(*damage);
        if (node.bidData != 0) byBlock[BlockKey(node.bidData)].push_back(node.nid);
        if (!IsFolder(node.nid)) continue;

        // The folder's contents table: every item it lists must be live.
        const uint64_t contentsNid = (node.nid & ~kPstNidTypeMask) | kPstNidTypeContentsTable;
        const PstRef tableBlock = ContentsTableBlock(index, contentsNid, foundByNid);
        if (tableBlock == kPstNone) continue;
        const PstSubnodeList noSubnodes;
        for (const uint32_t listed : ReadTableRowIds<Layout>(PstHeapRead{index, file, noSubnodes}, tableBlock)) {
            if (liveIds.contains(listed) || index.LiveStateUnknown(listed)) continue;
            const PstLivePage* leaf = index.LiveLeafFor(listed);
            if (leaf != nullptr) lacking.insert(static_cast<size_t>(leaf - index.liveLeaves.data()));
        }
    }
    for (const size_t at : lacking) {
        const PstLivePage& leaf = index.liveLeaves[at];
        index.liveUnread.push_back({leaf.first, leaf.end, leaf.pageOffset, PstFault::LacksListedItems});
    }
    for (const auto& [bid, nids] : byBlock) {
        for (size_t i = 1; i < nids.size(); ++i)
            items.push_back({nids[0], nids[0] + 1, BlockOffset(index, bid), PstFault::None, PstDamageKind::SharedData,
                             bid, nids[i]});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const PstUnreadRange& a, const PstUnreadRange& b) { return a.first < b.first; });
    index.liveUnread.insert(index.liveUnread.end(), items.begin(), items.end());
}

template void CheckLiveNodes<UnicodeLayout>(const PstFile&, PstIndex&);
template void CheckLiveNodes<AnsiLayout>(const PstFile&, PstIndex&);

}  // namespace morvane::pst
