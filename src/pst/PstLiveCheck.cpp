#include "pst/PstLiveCheck.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// Why the data block block (the one an entry of node nid names as bid, or a
// copy of it) cannot be read as a property context: the first block the
// read had to leave out (the data block, or a block of its data tree) and
// why, else the data block itself holding no readable context. nullopt when
// it can be read.
template <class Layout>
std::optional<PstUnreadRange> DataDamage(const PstFile& file, const PstIndex& index, uint64_t nid, uint64_t bid,
                                         PstRef block) {
    PstUnreadRange damage{nid, nid + 1, 0, index.MissingFault(bid), PstDamageKind::ItemData, bid, 0};
    if (block == kPstNone) {
        if (const auto placed = index.unreadableBlocks.find(bid & ~uint64_t{1}); placed != index.unreadableBlocks.end())
            damage.pageOffset = placed->second;
        return damage;
    }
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

// The found nodes of each id, in the order of the found-node vector.
std::unordered_map<uint64_t, std::vector<PstRef>> FoundNodesById(const PstIndex& index) {
    std::unordered_map<uint64_t, std::vector<PstRef>> out;
    for (size_t r = 0; r < index.found.size(); ++r) out[index.found[r].nid].push_back(static_cast<PstRef>(r));
    return out;
}

// What the contents tables list against what the raw scan found, once the
// pages that lack listed items are known:
//   - the tables of folders found whose state cannot be known are read too,
//     every version found (which of them the NBT names cannot be told, and
//     the newest may lie where the file is damaged or cut);
//   - an entry the NBT does not reach that names the data block of an item
//     a table lists under another id is that item's entry with a damaged
//     key (whatever type its id's bits give, in whatever folder it stands):
//     it takes the item's id, so that it is listed once, as that item is,
//     and never as a deleted item of its own;
//   - a folder that lists one item of which no entry was found and holds
//     one message of unknown state that no table lists: that message is the
//     listed one under a damaged key, and takes its id;
//   - a listed item that is not live, of which no entry found gives a
//     readable property context, is told (ItemData) and, when no entry of it
//     was found at all, gets a found node of its own below its folder, so
//     that it is listed and counted rather than lost without a word;
//   - a live message on a page that lacks listed items, which the table of
//     its folder does not list, is of unknown state (Unlisted).
template <class Layout>
void CheckListedItems(const PstFile& file, PstIndex& index, const std::unordered_set<uint64_t>& liveIds,
                      const std::set<size_t>& lacking, std::map<uint64_t, uint64_t>& listed,
                      const std::unordered_set<uint64_t>& tablesRead, std::vector<PstUnreadRange>& items) {
    std::unordered_map<uint64_t, std::vector<PstRef>> byNid = FoundNodesById(index);
    for (const auto& [nid, refs] : byNid) {
        if (!IsFolder(nid) || liveIds.contains(nid) || !index.LiveStateUnknown(nid) || tablesRead.contains(nid))
            continue;
        const auto table = byNid.find((nid & ~kPstNidTypeMask) | kPstNidTypeContentsTable);
        if (table == byNid.end()) continue;
        for (const PstRef r : table->second) {
            const PstRef block = index.found[static_cast<size_t>(r)].dataBlock;
            if (block == kPstNone) continue;
            const PstSubnodeList noSubnodes;
            for (const uint32_t row : ReadTableRowIds<Layout>(PstHeapRead{index, file, noSubnodes}, block))
                listed.try_emplace(row, nid);
        }
    }

    // The data blocks of the listed items. An entry outside the NBT that
    // names one is that item's, whatever its damaged key's type bits or its
    // parent say.
    std::map<uint64_t, uint64_t> listedBlocks;
    for (const auto& [item, folder] : listed) {
        const PstRef live = index.FindLiveNode(item);
        if (live != kPstNone && index.live[static_cast<size_t>(live)].bidData != 0)
            listedBlocks.try_emplace(BlockKey(index.live[static_cast<size_t>(live)].bidData), item);
        const auto it = byNid.find(item);
        if (it == byNid.end()) continue;
        for (const PstRef r : it->second) {
            const PstNode& n = index.found[static_cast<size_t>(r)];
            if (n.bidData != 0) listedBlocks.try_emplace(BlockKey(n.bidData), item);
        }
    }
    for (PstNode& node : index.found) {
        if (node.bidData == 0 || liveIds.contains(node.nid) || listed.contains(node.nid)) continue;
        const auto it = listedBlocks.find(BlockKey(node.bidData));
        if (it != listedBlocks.end()) node.nid = it->second;
    }
    byNid = FoundNodesById(index);

    // An entry whose key was damaged (on a page that fails its checksum, out
    // of the page's range) that differs in one byte from a listed message no
    // entry was found for is that message's: a damaged byte of its key.
    std::map<uint64_t, std::vector<PstRef>> damagedKeys;
    for (size_t r = 0; r < index.found.size(); ++r)
        if (index.found[r].keyDamaged && !liveIds.contains(index.found[r].nid))
            damagedKeys[index.found[r].nid].push_back(static_cast<PstRef>(r));
    for (const auto& entry : listed) {
        const uint64_t item = entry.first;
        if (damagedKeys.empty()) break;
        if (!IsMessage(item) || liveIds.contains(item) || byNid.contains(item)) continue;
        const auto oneByteApart = [item](uint64_t key) {
            int bytesApart = 0;
            for (uint64_t diff = key ^ item; diff != 0; diff >>= 8) bytesApart += (diff & 0xFF) != 0 ? 1 : 0;
            return bytesApart == 1;
        };
        std::vector<uint64_t> keys;
        for (const auto& [key, refs] : damagedKeys)
            if (oneByteApart(key)) keys.push_back(key);
        if (keys.size() != 1) continue;
        for (const PstRef r : damagedKeys[keys.front()]) index.found[static_cast<size_t>(r)].nid = item;
        damagedKeys.erase(keys.front());
    }
    byNid = FoundNodesById(index);

    // A folder that lists one item of unknown state of which no entry was
    // found, and holds one message that no table lists whose state cannot be
    // known either (in a part of the NBT that could not be read or lacks
    // listed items): that message is the listed one under a damaged key.
    std::map<uint64_t, std::vector<uint64_t>> missing;  // by folder
    for (const auto& [item, folder] : listed)
        if (IsMessage(item) && !liveIds.contains(item) && index.LiveStateUnknown(item) && !byNid.contains(item))
            missing[folder].push_back(item);
    std::map<uint64_t, std::set<uint64_t>> strays;  // by folder
    for (const PstNode& node : index.found) {
        if (IsMessage(node.nid) && node.parent != kPstNone && !listed.contains(node.nid) &&
            (index.LiveStateUnknown(node.nid) || node.keyDamaged))
            strays[index.found[static_cast<size_t>(node.parent)].nid].insert(node.nid);
    }
    std::unordered_map<uint64_t, uint64_t> paired;  // the stray's id, the listed one's
    for (const auto& [folder, ids] : missing) {
        const auto it = strays.find(folder);
        if (ids.size() == 1 && it != strays.end() && it->second.size() == 1)
            paired.emplace(*it->second.begin(), ids.front());
    }
    if (!paired.empty()) {
        for (PstNode& node : index.found)
            if (const auto it = paired.find(node.nid); it != paired.end()) node.nid = it->second;
        byNid = FoundNodesById(index);
    }

    for (const auto& [item, folder] : listed) {
        if (!IsMessage(item) || liveIds.contains(item) || !index.LiveStateUnknown(item)) continue;
        const auto it = byNid.find(item);
        std::optional<PstUnreadRange> damage;
        if (it != byNid.end()) {
            for (const PstRef r : it->second) {
                const PstNode& n = index.found[static_cast<size_t>(r)];
                damage = DataDamage<Layout>(file, index, item, n.bidData, n.dataBlock);
                if (!damage) break;
            }
            if (damage) items.push_back(*damage);
            continue;
        }
        items.push_back({item, item + 1, 0, PstFault::NoEntry, PstDamageKind::ItemData, 0, 0});
        PstRef parent = kPstNone;
        if (const auto f = byNid.find(folder); f != byNid.end()) parent = f->second.front();
        PstNode node;
        node.nid = item;
        index.AppendFound(node, parent);
    }

    // The key ranges of the pages that lack listed items, by first key (the
    // ranges of the leaves walked do not overlap).
    std::map<uint64_t, uint64_t> lackingRanges;
    for (const size_t at : lacking) lackingRanges.emplace(index.liveLeaves[at].first, index.liveLeaves[at].end);
    for (const PstTreeNode& node : index.live) {
        if (lackingRanges.empty()) break;
        if (!IsMessage(node.nid) || listed.contains(node.nid) || paired.contains(node.nid)) continue;
        const auto range = lackingRanges.upper_bound(node.nid);
        if (range == lackingRanges.begin() || node.nid >= std::prev(range)->second) continue;
        if (node.parent == kPstNone || !tablesRead.contains(index.live[static_cast<size_t>(node.parent)].nid)) continue;
        items.push_back({node.nid, node.nid + 1, BlockOffset(index, node.bidData), PstFault::NotListed,
                         PstDamageKind::Unlisted, node.bidData, 0});
    }
}

// A live message whose NBT entry names another parent than the one live
// folder whose contents table lists it (a damaged parent): the table places
// it, and the disagreement is told (Misfiled). Its found nodes of the
// version the NBT names move below that folder's found node.
void CheckLiveFolders(PstIndex& index, const std::map<uint64_t, std::set<uint64_t>>& listedIn,
                      std::vector<PstUnreadRange>& items) {
    std::unordered_map<uint64_t, std::vector<PstRef>> byNid;  // made when first needed
    std::unordered_set<uint64_t> checked;
    for (const PstTreeNode& node : index.live) {
        if (!IsMessage(node.nid) || !checked.insert(node.nid).second) continue;
        const auto tables = listedIn.find(node.nid);
        if (tables == listedIn.end() || tables->second.size() != 1) continue;
        const uint64_t folder = *tables->second.begin();
        if (folder == node.parentNid || index.FindLiveNode(folder) == kPstNone) continue;
        if (byNid.empty()) byNid = FoundNodesById(index);
        const auto folderNodes = byNid.find(folder);
        const auto versions = byNid.find(node.nid);
        if (folderNodes == byNid.end() || versions == byNid.end()) continue;
        items.push_back({node.nid, node.nid + 1, 0, PstFault::OtherFolder, PstDamageKind::Misfiled, node.bidData,
                         folder, node.parentNid});
        // The folder's found node of the version the NBT names.
        const PstTreeNode& live = index.live[static_cast<size_t>(index.FindLiveNode(folder))];
        PstRef target = folderNodes->second.front();
        for (const PstRef r : folderNodes->second)
            if (BlockKey(index.found[static_cast<size_t>(r)].bidData) == BlockKey(live.bidData)) {
                target = r;
                break;
            }
        for (const PstRef r : versions->second)
            if (BlockKey(index.found[static_cast<size_t>(r)].bidData) == BlockKey(node.bidData))
                index.MoveFound(r, target);
    }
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
    std::map<uint64_t, uint64_t> listed;                // items the contents tables list, with their folder
    std::map<uint64_t, std::set<uint64_t>> listedIn;    // every live folder whose table lists each item
    std::unordered_set<uint64_t> tablesRead;            // folders whose contents table was read
    FoundByNid foundByNid;
    const auto readTable = [&](uint64_t folderNid) {
        const uint64_t contentsNid = (folderNid & ~kPstNidTypeMask) | kPstNidTypeContentsTable;
        const PstRef tableBlock = ContentsTableBlock(index, contentsNid, foundByNid);
        if (tableBlock == kPstNone) return;
        tablesRead.insert(folderNid);
        const PstSubnodeList noSubnodes;
        for (const uint32_t row : ReadTableRowIds<Layout>(PstHeapRead{index, file, noSubnodes}, tableBlock)) {
            listed.try_emplace(row, folderNid);
            listedIn[row].insert(folderNid);
        }
    };
    std::unordered_map<uint64_t, std::vector<PstRef>> byNid;  // made when first needed
    for (const PstTreeNode& node : index.live) {
        if ((!IsFolder(node.nid) && !IsMessage(node.nid)) || !checked.insert(node.nid).second) continue;
        if (std::optional<PstUnreadRange> damage = DataDamage<Layout>(file, index, node.nid, node.bidData,
                                                                      index.FindBlock(node.bidData))) {
            // A message an older copy of its entry gives in readable form is
            // read from that copy.
            if (IsMessage(node.nid)) {
                if (byNid.empty()) byNid = FoundNodesById(index);
                const auto versions = byNid.find(node.nid);
                if (versions != byNid.end() &&
                    std::any_of(versions->second.begin(), versions->second.end(), [&](PstRef r) {
                        const PstNode& n = index.found[static_cast<size_t>(r)];
                        return BlockKey(n.bidData) != BlockKey(node.bidData) &&
                               !DataDamage<Layout>(file, index, n.nid, n.bidData, n.dataBlock);
                    }))
                    damage->kind = PstDamageKind::ItemDataElsewhere;
            }
            items.push_back(*damage);
        }
        if (node.bidData != 0) byBlock[BlockKey(node.bidData)].push_back(node.nid);
        if (IsFolder(node.nid)) readTable(node.nid);
    }
    // Every item a live folder's contents table lists must be live.
    for (const auto& [item, folder] : listed) {
        if (liveIds.contains(item) || index.LiveStateUnknown(item)) continue;
        const PstLivePage* leaf = index.LiveLeafFor(item);
        if (leaf != nullptr) lacking.insert(static_cast<size_t>(leaf - index.liveLeaves.data()));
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
    CheckListedItems<Layout>(file, index, liveIds, lacking, listed, tablesRead, items);
    CheckLiveFolders(index, listedIn, items);
    std::stable_sort(items.begin(), items.end(),
                     [](const PstUnreadRange& a, const PstUnreadRange& b) { return a.first < b.first; });
    index.liveUnread.insert(index.liveUnread.end(), items.begin(), items.end());
}

template void CheckLiveNodes<UnicodeLayout>(const PstFile&, PstIndex&);
template void CheckLiveNodes<AnsiLayout>(const PstFile&, PstIndex&);

}  // namespace morvane::pst
