#pragma once
// The working object of one PST run over an index the raw scan built: the
// source file opened read-only, the node and item being read, the folder
// records of a listing and the ids already listed. One engine serves
// several runs in turn, on one thread at a time; the index belongs to the
// caller.
//
// WalkItems is the listing walk: it visits every found node in pre-order,
// decodes each one, rebuilds the folder tree from the folder items (first
// versions only), files message-like items under their folder or under
// "Lost&Found" (no parent node, or a parent that is not a recorded folder),
// decides for each whether it is deleted (missing from the live-node tree)
// or of unknown state (in a part of the file's tree that could not be
// read, or named by it with data that cannot be trusted), and hands the
// listable ones to a sink. A message the file's tree names whose data
// cannot be read is handed on all the same, as an empty mail marked
// unreadable, so that it is listed (and its save fails) rather than lost
// without a word. An older version of a live item (PstItemState::Older) is
// not handed on. A node without a data block borrows one from a
// neighbouring sibling of the same id. Mails and tasks are handed on once
// per node id.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "pst/PstFile.h"
#include "pst/PstIndex.h"
#include "pst/PstItem.h"
#include "pst/PstLayout.h"
#include "pst/PstReadItem.h"

namespace morvane::pst {

class PstSink;

// The folder deleted items go to when their own folder is not known.
inline constexpr const char* kPstLostFoundName = "Lost&Found";
inline constexpr uint64_t kPstLostFoundNid = 5;
inline constexpr int kPstLostFoundType = PST_ITEM_MAIL;

// One folder announced by a listing.
struct PstFolderRecord {
    uint64_t nid = 0;
    uint64_t parentNid = 0;  // 0 when the folder node has no parent
    std::string name;        // UTF-8 display name (ANSI files: the file's bytes)
    int containerType = 0;   // nType of the folder's item
};

// Whether an item's node is still reached by the file's own node B-tree:
// live, deleted, or unknown when the part of that tree that would hold it
// could not be read (the raw scan found the node all the same). Older: an
// entry of a live id that names another data block than the tree does, as
// an old copy of a leaf page left in free space names the block the item
// had before it was changed: the live item's past, neither listed nor
// saved apart from it.
enum class PstItemState : uint8_t { Live, Deleted, Unknown, Older };

// One listable item of a listing; the pointers are valid during the call.
struct PstListedItem {
    const PstNode* node = nullptr;
    const PstItem* item = nullptr;
    const PstFolderRecord* folder = nullptr;  // the item's folder (the Lost&Found record when lostFound)
    bool lostFound = false;
    bool deleted = false;
    bool embeddedSeen = false;  // reading the item met an embedded message
    bool stateUnknown = false;  // PstItemState::Unknown (deleted is false then)
    // The file's tree names the message but its data cannot be read: item
    // is an empty mail (index.ItemDamage says why).
    bool unreadable = false;
    // What reading the item could not give (an attachment table, a body):
    // why it shows less than it lists. Null or empty when nothing.
    const PstItemDamageList* damage = nullptr;
};

// Where a listing reports; every call is made on the listing's thread.
class PstListSink {
public:
    virtual ~PstListSink() = default;
    // A folder record was made; parent is its parent's record, or null when
    // the parent is not a recorded folder (it then hangs below the root).
    virtual void FolderAdded(const PstFolderRecord& folder, const PstFolderRecord* parent) {
        (void)folder;
        (void)parent;
    }
    // The items that follow belong to folder (null: Lost&Found, whose record
    // FolderAdded announced before its first item).
    virtual void FolderChanged(const PstFolderRecord* folder) { (void)folder; }
    // The list of the folder just made current is to be emptied.
    virtual void ClearList() {}
    // A listable item: every deleted one and every one of unknown state,
    // and with WalkItems' allItems also the live ones.
    virtual void Item(const PstListedItem& item) { (void)item; }
    // Polled before each node and inside deletion tests.
    virtual bool StopRequested() { return false; }
};

template <class Layout>
class CPstEngine {
public:
    CPstEngine() = default;
    CPstEngine(const CPstEngine&) = delete;
    CPstEngine& operator=(const CPstEngine&) = delete;

    // Starts a run over index with the source PST at path, opened read-only.
    // False, with the reason in error, when the file cannot be opened (the
    // engine is then left without a run).
    bool BeginRun(PstIndex& index, const std::string& path, std::string* error = nullptr);
    // Ends the run: closes the source and clears the run's fields.
    void EndRun();

    // Decodes node into a new item (null when it cannot be decoded), loading
    // the named-property map first when the index has none yet.
    std::unique_ptr<PstItem> ReadItem(const PstNode* node);
    // Unknown when the file's tree names node's id with data that cannot be
    // trusted, or may name it under a damaged key (index.ItemDamage); else,
    // when its id is in the live-node tree, Live (also when stop says so: a
    // stopped test answers "live"), or Older for an entry that names another
    // data block than the tree does; Older too for a superseded version
    // (PstNode::superseded); Unknown when the id is not there and lies in a
    // part of the file's tree the live walk could not read, or its entry's
    // key was damaged; else Deleted.
    PstItemState ItemState(const PstNode* node, PstListSink* stop = nullptr);
    // True when node is offered for recovery: its state is Deleted or
    // Unknown (an unreadable tree hides nothing from the user, nor calls
    // it deleted). An older version of a live item is not.
    bool IsItemDeleted(const PstNode* node, PstListSink* stop = nullptr);

    // The listing walk (see the header comment). allItems false hands on
    // the items offered for recovery only (IsItemDeleted), as the recovery
    // listing does; true hands on live ones as well. False when no run is
    // open.
    bool WalkItems(PstListSink& sink, bool allItems = false);
    // The recovery listing: the walk over deleted items, each listable one
    // handed to the builder of its kind in row mode (list and log rows go to
    // sink); AddRoot first and Done last, also after a stop, and no call at
    // all when the scan found no node. The mail builder counts attachments
    // by writing them: into a private folder made for the run and removed at
    // its end. False when no run is open.
    bool ListDeletedItems(PstSink& sink);
    // One item's preview: decodes node and runs the builder of its kind in
    // preview mode (PreviewReady), attachment files going to workFolder.
    // Whether the item is deleted is not asked. False when nothing was
    // shown: no run, an undecodable node, a folder, or a kind without a
    // builder.
    bool PreviewItem(const PstNode* node, PstSink& sink, const std::filesystem::path& workFolder);

    // The folder records of the last walk, in order of creation.
    const std::vector<PstFolderRecord>& Folders() const { return m_folders; }
    // The record of nid, or null.
    const PstFolderRecord* FindFolderRecord(uint64_t nid) const;
    // A folder's path: the names of its recorded ancestors and its own,
    // outermost first (ancestors without a name left out), and those names
    // joined by '/'.
    std::vector<std::string> FolderPathNames(const PstFolderRecord& folder) const;
    std::string FolderPath(const PstFolderRecord& folder) const;

    // Releases everything a scan hung on index (blocks, both node trees,
    // the named-property map) and zeroes it; 0.
    static int FreeIndex(PstIndex& index);

    PstIndex* Index() const { return m_pIndex; }
    const PstFile& Source() const { return m_fdSource; }

private:
    PstIndex* m_pIndex = nullptr;
    PstFile m_fdSource;
    std::unique_ptr<PstItem> m_pItem;
    bool m_bNameMapPending = false;
    bool m_bEmbeddedSeen = false;
    PstItemDamageList m_itemDamage;  // of the item read last
    bool m_bItemsSeen = false;
    bool m_bLostFound = false;
    bool m_bDeleted = false;  // offered for recovery (IsItemDeleted)
    PstItemState m_nItemState = PstItemState::Live;
    const PstNode* m_pCurrentNode = nullptr;
    const PstNode* m_pItemNode = nullptr;
    uint64_t m_nidLastParent = 0;
    std::vector<PstFolderRecord> m_folders;
    std::unordered_set<uint32_t> m_arrListedMails, m_arrListedTasks;
    // The unread state of the last mail built, kept from item to item.
    bool m_bMailNotRead = false;
    // Ids of the live-node tree and of the nodes it names with data that
    // cannot be trusted, made on the first deletion test of a run.
    std::unordered_set<uint64_t> m_liveIds, m_damagedIds;
    bool m_liveIdsMade = false;
};

using CPstEngineUnicode = CPstEngine<UnicodeLayout>;
using CPstEngineAnsi = CPstEngine<AnsiLayout>;

}  // namespace morvane::pst
