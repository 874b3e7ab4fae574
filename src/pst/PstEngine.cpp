#include "pst/PstEngine.h"

#include "pst/PstConvert.h"
#include "pst/PstNameMap.h"
#include "pst/PstReadItem.h"

namespace morvane::pst {

namespace {

// Whether items of this type are listed (mail, appointment, contact,
// journal, sticky note, task, distribution list).
bool EngineListedType(int32_t type) {
    return type == PST_ITEM_MAIL || (type >= PST_ITEM_APPOINTMENT && type <= PST_ITEM_TASK) ||
           type == PST_ITEM_DISTLIST;
}

// The folder name a record keeps: UTF-8 in both layouts.
template <class Layout>
std::string EngineFolderName(const std::string& text) {
    if constexpr (Layout::kKind == PstKind::Ansi) return NarrowToUtf8(text);
    else return text;
}

}  // namespace

template <class Layout>
bool CPstEngine<Layout>::BeginRun(PstIndex& index, const std::string& path, std::string* error) {
    EndRun();
    if (!m_fdSource.Open(path, error)) return false;
    m_pIndex = &index;
    m_nSourceSize = m_fdSource.Size();
    m_bNameMapPending = true;
    return true;
}

template <class Layout>
void CPstEngine<Layout>::EndRun() {
    m_fdSource.Close();
    m_nSourceSize = 0;
    m_pIndex = nullptr;
    m_pItem.reset();
    m_bNameMapPending = m_bEmbeddedSeen = m_bItemsSeen = m_bLostFound = m_bDeleted = false;
    m_pCurrentNode = m_pItemNode = nullptr;
    m_nidLastParent = 0;
    m_arrListedMails.clear();
    m_arrListedTasks.clear();
    m_liveIds.clear();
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
    PstItemRead read{*m_pIndex, m_fdSource, {}, 0, &embeddedSeen};
    auto item = pst::ReadItem<Layout>(node, read);
    m_bEmbeddedSeen = embeddedSeen;
    return item;
}

template <class Layout>
bool CPstEngine<Layout>::IsItemDeleted(const PstNode* node, PstListSink* stop) {
    if (m_pIndex == nullptr || node == nullptr) return false;
    if (stop != nullptr && stop->StopRequested()) return false;
    // A set of the live ids answers as a walk of the live tree would.
    if (!m_liveIdsMade) {
        m_liveIds.clear();
        m_liveIds.reserve(m_pIndex->live.size());
        for (const PstTreeNode& live : m_pIndex->live) m_liveIds.insert(live.nid);
        m_liveIdsMade = true;
    }
    return !m_liveIds.contains(node->nid);
}

template <class Layout>
const PstFolderRecord* CPstEngine<Layout>::FindFolderRecord(uint64_t nid) const {
    for (const PstFolderRecord& folder : m_folders)
        if (folder.nid == nid) return &folder;
    return nullptr;
}

template <class Layout>
std::string CPstEngine<Layout>::FolderPath(const PstFolderRecord& folder) const {
    std::string path = folder.name;
    const PstFolderRecord* at = &folder;
    // Each record is visited at most once, so a loop of parent ids ends.
    for (size_t steps = 0; steps < m_folders.size() && at->parentNid != at->nid; ++steps) {
        at = FindFolderRecord(at->parentNid);
        if (at == nullptr) break;
        if (!at->name.empty()) path = at->name + "/" + path;
    }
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
        m_bDeleted = IsItemDeleted(&node, &sink);
        m_pItem = ReadItem(&node);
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
                        {node.nid, parentNid, EngineFolderName<Layout>(*item->pszDisplayName), item->nType});
                    if (parent != nullptr || node.firstChild != kPstNone)
                        sink.FolderAdded(m_folders.back(), parentRecord);
                }
            }
        } else if (item != nullptr && EngineListedType(item->nType)) {
            bool listable = true;
            const PstFolderRecord* folder = nullptr;
            if (parent != nullptr && parent->nid == m_nidLastParent && lastFolder != nullptr && !m_bEmbeddedSeen) {
                folder = lastFolder;
                m_bLostFound = lastLostFound;
            } else if (parent != nullptr) {
                if (parent->nid != 0) m_nidLastParent = parent->nid;
                folder = FindFolderRecord(parent->nid);
                if (folder == nullptr) {
                    m_bLostFound = true;
                    sink.FolderChanged(nullptr);
                    folder = lostFoundRecord();
                } else {
                    sink.FolderChanged(folder);
                }
                if (!m_bEmbeddedSeen) sink.ClearList();
            } else {
                const bool hasBody = item->pMail && (item->pMail->pszBody || item->pMail->pszHtmlBody);
                listable = item->pMail && (hasBody || item->pAttachments);
                if (listable) {
                    m_bLostFound = true;
                    sink.FolderChanged(nullptr);
                    folder = lostFoundRecord();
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
                if (once) sink.Item({&node, item, folder, m_bLostFound, m_bDeleted, m_bEmbeddedSeen});
            }
        }
        m_pItem.reset();
        at = next;
    }
    m_pCurrentNode = m_pItemNode = nullptr;
    return true;
}

template <class Layout>
int CPstEngine<Layout>::FreeIndex(PstIndex& index) {
    index = PstIndex{};
    return 0;
}

template class CPstEngine<UnicodeLayout>;
template class CPstEngine<AnsiLayout>;

}  // namespace morvane::pst
