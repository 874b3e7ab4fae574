#include "pst/PstEngine.h"

#include <stdlib.h>

#include <algorithm>
#include <system_error>

#include "pst/PstConvert.h"
#include "pst/PstNameMap.h"
#include "pst/PstPreview.h"
#include "pst/PstReadItem.h"

namespace morvane::pst {

namespace {
namespace pst_engine {

// Whether items of this type are listed (mail, appointment, contact,
// journal, sticky note, task, distribution list).
bool ListedType(int32_t type) {
    return type == PST_ITEM_MAIL || (type >= PST_ITEM_APPOINTMENT && type <= PST_ITEM_TASK) ||
           type == PST_ITEM_DISTLIST;
}

// The folder name a record keeps: UTF-8 in both layouts.
template <class Layout>
std::string FolderName(const std::string& text) {
    if constexpr (Layout::kKind == PstKind::Ansi) return NarrowToUtf8(text);
    else return text;
}

// Hands the walk's folder calls on to the screens' sink and each listed
// deleted item to its builder in row mode.
class ListingSink : public PstListSink {
public:
    ListingSink(PstSink& sink, PstBuildContext& ctx) : m_sink(sink), m_ctx(ctx) {}

    void FolderAdded(const PstFolderRecord& folder, const PstFolderRecord* parent) override {
        m_sink.FolderAdded(folder, parent);
    }
    void FolderChanged(const PstFolderRecord* folder) override { m_sink.FolderChanged(folder); }
    void ClearList() override { m_sink.ClearList(); }
    bool StopRequested() override { return m_sink.StopRequested(); }
    void Item(const PstListedItem& listed) override {
        m_ctx.node = listed.node;
        m_ctx.lostFound = listed.lostFound;
        m_ctx.unreadable = listed.unreadable;
        BuildItemPreview(*listed.item, m_ctx);
    }

private:
    PstSink& m_sink;
    PstBuildContext& m_ctx;
};

// A folder of one run, private to the user, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder() {
        std::error_code ec;
        std::string templ = (std::filesystem::temp_directory_path(ec) / "morvane-pst-XXXXXX").string();
        if (!ec && ::mkdtemp(templ.data()) != nullptr) m_path = templ;
    }
    ~ScratchFolder() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace pst_engine
}  // namespace

bool BuildItemPreview(const PstItem& item, PstBuildContext& ctx) {
    // Folders have no page, whatever type their container class gives.
    if (item.pFolder) return false;
    switch (item.nType) {
    case PST_ITEM_MAIL: BuildMailPreview(item, ctx); return true;
    case PST_ITEM_APPOINTMENT: BuildAppointmentPreview(item, ctx); return true;
    case PST_ITEM_CONTACT: BuildContactPreview(item, ctx); return true;
    case PST_ITEM_JOURNAL: BuildJournalPreview(item, ctx); return true;
    case PST_ITEM_STICKY_NOTE: BuildStickyNotePreview(item, ctx); return true;
    case PST_ITEM_TASK: BuildTaskPreview(item, ctx); return true;
    case PST_ITEM_DISTLIST: BuildDistListPreview(item, ctx); return true;
    default: return false;
    }
}

template <class Layout>
bool CPstEngine<Layout>::BeginRun(PstIndex& index, const std::string& path, std::string* error) {
    EndRun();
    if (!m_fdSource.Open(path, error)) return false;
    m_pIndex = &index;
    m_bNameMapPending = true;
    return true;
}

template <class Layout>
void CPstEngine<Layout>::EndRun() {
    m_fdSource.Close();
    m_pIndex = nullptr;
    m_pItem.reset();
    m_bNameMapPending = m_bEmbeddedSeen = m_bItemsSeen = m_bLostFound = m_bDeleted = false;
    m_nItemState = PstItemState::Live;
    m_pCurrentNode = m_pItemNode = nullptr;
    m_nidLastParent = 0;
    m_arrListedMails.clear();
    m_arrListedTasks.clear();
    m_liveIds.clear();
    m_damagedIds.clear();
    m_liveIdsMade = false;
}

template <class Layout>
std::unique_ptr<PstItem> CPstEngine<Layout>::ReadItem(const PstNode* node) {
    if (m_pIndex == nullptr || node == nullptr) return nullptr;
    if (m_bNameMapPending) {
        m_bNameMapPending = false;
        if (m_pIndex->namedProps.empty()) LoadNameMapOnce<Layout>(*m_pIndex, m_fdSource);
    }
    bool embeddedSeen = false;
    m_itemDamage.clear();
    PstItemRead read{*m_pIndex, m_fdSource, {}, 0, &embeddedSeen, &m_itemDamage};
    auto item = pst::ReadItem<Layout>(node, read);
    m_bEmbeddedSeen = embeddedSeen;
    return item;
}

template <class Layout>
PstItemState CPstEngine<Layout>::ItemState(const PstNode* node, PstListSink* stop) {
    if (m_pIndex == nullptr || node == nullptr) return PstItemState::Live;
    if (stop != nullptr && stop->StopRequested()) return PstItemState::Live;
    // A set of the live ids answers as a walk of the live tree would.
    if (!m_liveIdsMade) {
        m_liveIds.clear();
        m_liveIds.reserve(m_pIndex->live.size());
        for (const PstTreeNode& live : m_pIndex->live) m_liveIds.insert(live.nid);
        m_damagedIds.clear();
        for (const PstUnreadRange& damage : m_pIndex->liveUnread) {
            // A misfiled message is live: only its folder was in doubt.
            if (damage.kind == PstDamageKind::Page || damage.kind == PstDamageKind::Misfiled) continue;
            m_damagedIds.insert(damage.first);
            if (damage.kind == PstDamageKind::SharedData) m_damagedIds.insert(damage.otherNid);
        }
        m_liveIdsMade = true;
    }
    if (m_damagedIds.contains(node->nid)) return PstItemState::Unknown;
    if (m_liveIds.contains(node->nid)) {
        // Another version of a live id than the one the tree names (an old
        // copy of its entry) is the item's past: it was changed, not deleted.
        const PstRef live = m_pIndex->FindLiveNode(node->nid);
        const uint64_t liveBid = live == kPstNone ? 0 : m_pIndex->live[static_cast<size_t>(live)].bidData;
        const bool older = node->bidData != 0 && liveBid != 0 && (node->bidData | 1) != (liveBid | 1);
        return older ? PstItemState::Older : PstItemState::Live;
    }
    if (node->superseded) return PstItemState::Older;
    // An entry whose key was damaged tells nothing of whether its item is live.
    if (node->keyDamaged) return PstItemState::Unknown;
    return m_pIndex->LiveStateUnknown(node->nid) ? PstItemState::Unknown : PstItemState::Deleted;
}

template <class Layout>
bool CPstEngine<Layout>::IsItemDeleted(const PstNode* node, PstListSink* stop) {
    const PstItemState state = ItemState(node, stop);
    return state == PstItemState::Deleted || state == PstItemState::Unknown;
}

template <class Layout>
const PstFolderRecord* CPstEngine<Layout>::FindFolderRecord(uint64_t nid) const {
    for (const PstFolderRecord& folder : m_folders)
        if (folder.nid == nid) return &folder;
    return nullptr;
}

template <class Layout>
std::vector<std::string> CPstEngine<Layout>::FolderPathNames(const PstFolderRecord& folder) const {
    std::vector<std::string> names{folder.name};
    const PstFolderRecord* at = &folder;
    // Each record is visited at most once, so a loop of parent ids ends.
    for (size_t steps = 0; steps < m_folders.size() && at->parentNid != at->nid; ++steps) {
        at = FindFolderRecord(at->parentNid);
        if (at == nullptr) break;
        if (!at->name.empty()) names.push_back(at->name);
    }
    std::reverse(names.begin(), names.end());
    return names;
}

template <class Layout>
std::string CPstEngine<Layout>::FolderPath(const PstFolderRecord& folder) const {
    std::string path;
    for (const std::string& name : FolderPathNames(folder)) path += (path.empty() ? "" : "/") + name;
    return path;
}

template <class Layout>
bool CPstEngine<Layout>::WalkItems(PstListSink& sink, bool allItems) {
    if (m_pIndex == nullptr) return false;
    PstIndex& index = *m_pIndex;
    m_folders.clear();
    m_arrListedMails.clear();
    m_arrListedTasks.clear();
    m_bItemsSeen = false;
    m_nidLastParent = 0;
    if (index.foundFirst == kPstNone) return true;

    bool lostFoundMade = false;
    // The folder the previous listable item went to, and whether it was
    // Lost&Found: an item of the same parent goes to the same place.
    const PstFolderRecord* lastFolder = nullptr;
    bool lastLostFound = false;
    auto lostFoundRecord = [&]() -> const PstFolderRecord* {
        if (!lostFoundMade) {
            m_folders.push_back({kPstLostFoundNid, kPstLostFoundNid, kPstLostFoundName, kPstLostFoundType});
            sink.FolderAdded(m_folders.back(), nullptr);
            lostFoundMade = true;
        }
        return FindFolderRecord(kPstLostFoundNid);
    };
    // Folder records are appended while items hold pointers to them.
    m_folders.reserve(index.found.size() + 1);

    PstRef at = index.foundFirst;
    while (at != kPstNone && !sink.StopRequested()) {
        PstNode& node = index.found[at];
        const PstRef next = index.NextFoundPreOrder(at);

        // A node without data borrows the data block of a neighbouring
        // sibling of the same id (earlier ones first).
        if (node.dataBlock == kPstNone && node.firstChild != kPstNone) {
            for (PstRef s = node.prevSibling; s != kPstNone && index.found[s].nid == node.nid;
                 s = index.found[s].prevSibling)
                if (index.found[s].dataBlock != kPstNone) {
                    node.dataBlock = index.found[s].dataBlock;
                    break;
                }
            for (PstRef s = node.nextSibling;
                 node.dataBlock == kPstNone && s != kPstNone && index.found[s].nid == node.nid;
                 s = index.found[s].nextSibling)
                if (index.found[s].dataBlock != kPstNone) node.dataBlock = index.found[s].dataBlock;
            if (node.dataBlock == kPstNone) {
                at = next;  // its first child
                continue;
            }
        }

        m_pCurrentNode = m_pItemNode = &node;
        m_bEmbeddedSeen = m_bLostFound = false;
        m_nItemState = ItemState(&node, &sink);
        if (m_nItemState == PstItemState::Older) {
            at = next;  // the live version stands for it
            continue;
        }
        m_bDeleted = m_nItemState != PstItemState::Live;
        m_pItem = ReadItem(&node);
        // A message the file's tree names but whose data cannot be read is
        // listed all the same, empty: the user learns of it, and its save fails.
        const bool unreadable = m_pItem == nullptr && (node.nid & kPstNidTypeMask) == kPstNidTypeMessage &&
                                m_nItemState == PstItemState::Unknown && index.ItemDamage(node.nid) != nullptr;
        if (unreadable) {
            m_pItem = std::make_unique<PstItem>();
            m_pItem->nType = PST_ITEM_MAIL;
        }
        const PstItem* item = m_pItem.get();
        const PstNode* parent = node.parent == kPstNone ? nullptr : &index.found[node.parent];

        if (item != nullptr && item->pFolder) {
            // Only the first version of a folder node gets a record; a
            // parentless one is announced only when it has children.
            if (item->pszDisplayName) {
                m_bItemsSeen = true;
                if (node.firstVersion != 0) {
                    const uint64_t parentNid = parent != nullptr ? parent->nid : 0;
                    const PstFolderRecord* parentRecord = parent != nullptr ? FindFolderRecord(parentNid) : nullptr;
                    m_folders.push_back(
                        {node.nid, parentNid, pst_engine::FolderName<Layout>(*item->pszDisplayName), item->nType});
                    if (parent != nullptr || node.firstChild != kPstNone)
                        sink.FolderAdded(m_folders.back(), parentRecord);
                }
            }
        } else if (item != nullptr && pst_engine::ListedType(item->nType)) {
            bool listable = true;
            const PstFolderRecord* folder = nullptr;
            if (parent != nullptr && parent->nid == m_nidLastParent && lastFolder != nullptr && !m_bEmbeddedSeen) {
                folder = lastFolder;
                m_bLostFound = lastLostFound;
            } else if (parent != nullptr) {
                if (parent->nid != 0) m_nidLastParent = parent->nid;
                folder = FindFolderRecord(parent->nid);
                if (folder == nullptr) {
                    // Lost&Found is announced before the switch to it, so
                    // that the screen has it (and logs its row) by then.
                    m_bLostFound = true;
                    folder = lostFoundRecord();
                    sink.FolderChanged(nullptr);
                } else {
                    sink.FolderChanged(folder);
                }
                if (!m_bEmbeddedSeen) sink.ClearList();
            } else {
                const bool hasBody = item->pMail && (item->pMail->pszBody || item->pMail->pszHtmlBody);
                listable = unreadable || (item->pMail && (hasBody || item->pAttachments));
                if (listable) {
                    m_bLostFound = true;
                    folder = lostFoundRecord();
                    sink.FolderChanged(nullptr);
                }
            }
            if (listable && parent != nullptr) {
                lastFolder = folder;
                lastLostFound = m_bLostFound;
            }
            m_bItemsSeen = true;
            if (listable && (m_bDeleted || allItems)) {
                bool once = true;
                auto* listed = item->nType == PST_ITEM_MAIL   ? &m_arrListedMails
                               : item->nType == PST_ITEM_TASK ? &m_arrListedTasks
                                                              : nullptr;
                if (listed != nullptr) {
                    const auto low = static_cast<uint32_t>(node.nid);
                    if ((node.nid >> 32) == 0 && listed->contains(low)) once = false;
                    else listed->insert(low);
                }
                if (once)
                    sink.Item({&node, item, folder, m_bLostFound, m_nItemState == PstItemState::Deleted,
                               m_bEmbeddedSeen, m_nItemState == PstItemState::Unknown, unreadable, &m_itemDamage});
            }
        }
        m_pItem.reset();
        at = next;
    }
    m_pCurrentNode = m_pItemNode = nullptr;
    return true;
}

template <class Layout>
bool CPstEngine<Layout>::ListDeletedItems(PstSink& sink) {
    if (m_pIndex == nullptr) return false;
    if (m_pIndex->foundFirst == kPstNone) return true;  // nothing found: no message at all
    sink.AddRoot();
    const pst_engine::ScratchFolder work;
    PstBuildContext ctx;
    ctx.sink = &sink;
    ctx.kind = Layout::kKind;
    ctx.previewMode = false;
    ctx.workFolder = work.Path();
    ctx.mailNotRead = m_bMailNotRead;
    pst_engine::ListingSink listing(sink, ctx);
    const bool walked = WalkItems(listing, false);
    m_bMailNotRead = ctx.mailNotRead;
    sink.Done();
    return walked;
}

template <class Layout>
bool CPstEngine<Layout>::PreviewItem(const PstNode* node, PstSink& sink, const std::filesystem::path& workFolder) {
    if (m_pIndex == nullptr || node == nullptr) return false;
    m_pItemNode = m_pCurrentNode = node;
    m_pItem = ReadItem(node);
    bool shown = false;
    if (m_pItem) {
        PstBuildContext ctx;
        ctx.sink = &sink;
        ctx.kind = Layout::kKind;
        ctx.previewMode = true;
        ctx.workFolder = workFolder;
        ctx.node = node;
        ctx.mailNotRead = m_bMailNotRead;
        shown = BuildItemPreview(*m_pItem, ctx);
        m_bMailNotRead = ctx.mailNotRead;
    }
    m_pItem.reset();
    m_pItemNode = m_pCurrentNode = nullptr;
    return shown;
}

template <class Layout>
int CPstEngine<Layout>::FreeIndex(PstIndex& index) {
    index = PstIndex{};
    return 0;
}

template class CPstEngine<UnicodeLayout>;
template class CPstEngine<AnsiLayout>;

}  // namespace morvane::pst
