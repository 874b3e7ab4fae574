#pragma once
// What the file's own node B-tree (NBT) says against the file's other
// structures, checked once the raw scan has found the blocks and the live
// walk the live nodes. Each finding becomes a record of index.liveUnread, so
// the recovery lists and tells it as it tells a page of the NBT that could
// not be read:
//   - a folder or message the NBT names whose data block is missing, is
//     refused by its trailer or holds no property context that can be read
//     (PstDamageKind::ItemData): a message is listed without its contents,
//     of unknown state; a folder's items go to Lost&Found, their state as
//     the NBT gives it;
//   - one data block the NBT names for two folders or messages (SharedData):
//     table contexts share blocks by design, folders and messages never do,
//     so which of them the block belongs to cannot be told and both are of
//     unknown state;
//   - an item a live folder's contents table lists that the NBT no longer
//     reaches: the leaf page whose key range would hold it lacks it, so
//     whether the nodes of that range are live cannot be known (a Page
//     record with PstFault::LacksListedItems). A deletion takes an item out
//     of its folder's contents table too, so such an item is never deleted.
//   - what the contents tables list against the entries the raw scan found
//     (the tables of live folders, and of found folders whose state cannot
//     be known): an entry outside the NBT that names the data block of an
//     item a table lists under another id takes that id, whatever its type
//     bits or its folder (a damaged key makes no second, deleted item), as
//     does the one message of unknown state no table lists in a folder that
//     lists one item no entry was found for; a listed item of unknown state
//     that no entry found can give is told (ItemData; one of which no entry was
//     found at all gets a found node below its folder, so it is listed and
//     its save fails); a live message on a page that lacks listed items
//     which its folder does not list is of unknown state (Unlisted).
// Only live folders and messages, and folders of unknown state, are looked
// at: a deleted item's blocks may be overwritten.
#include "pst/PstFile.h"
#include "pst/PstIndex.h"

namespace morvane::pst {

// Adds the records above to index.liveUnread (pages first, in walk order,
// then the items in node id order). Needs the blocks, the live-node tree and
// the leaf pages of the live walk, and index.cryptMethod; reads each live
// folder and message's property context and each live folder's contents
// table once.
template <class Layout>
void CheckLiveNodes(const PstFile& file, PstIndex& index);

}  // namespace morvane::pst
