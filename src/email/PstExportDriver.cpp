#include "email/PstExportDriver.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <locale>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "email/AppointmentWriter.h"
#include "email/ContactWriter.h"
#include "email/DistListWriter.h"
#include "email/JournalWriter.h"
#include "email/MailWriter.h"
#include "email/NoteWriter.h"
#include "email/PstWriter.h"
#include "email/TaskWriter.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "pst/PstBlocks.h"
#include "pst/PstConvert.h"
#include "pst/PstHeap.h"
#include "pst/PstNameMap.h"
#include "pst/PstReadItem.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane::mapi {

namespace fs = std::filesystem;

namespace {
namespace pst_export_driver {

// The folder of Lost&Found items in the walk's per-folder bookkeeping (no
// node id of a PST reaches it).
constexpr uint64_t kLostFoundKey = ~uint64_t{0};

// A text of the reader as UTF-8: ANSI files keep the file's own bytes.
template <class Layout>
std::string ReaderText(const std::string& text) {
    if constexpr (Layout::kKind == pst::PstKind::Ansi) return pst::NarrowToUtf8(text);
    else return text;
}

// The local date and time of the output folder names, in English whatever
// the user's locale ("05-Mar-2013 02.07.09").
std::string DateNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::put_time(&tm, kExportDateFormat);
    return out.str();
}

std::string FormatWith(std::string_view format, const std::string& value) {
    std::string out(format);
    const size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

// What a writer left out of the item it wrote, as the partly-saved reason
// says it: "attachment "a.doc" was not saved: cannot write its temporary
// file: No space left on device".
std::string LostPartText(const PstLostPartNote& lost) {
    const std::string quoted = lost.name.empty() ? std::string() : " \"" + lost.name + "\"";
    std::string text;
    switch (lost.part) {
    case PstLostPart::Attachment: text = quoted.empty() ? "an attachment" : "attachment" + quoted; break;
    case PstLostPart::Body: text = "the " + (lost.name.empty() ? std::string("body") : lost.name); break;
    case PstLostPart::EmbeddedItem: text = quoted.empty() ? "an embedded message" : "embedded message" + quoted; break;
    }
    return text + " was not saved" + (lost.reason.empty() ? std::string() : ": " + lost.reason);
}

// The reason of an item that is partly saved: what its blocks could not give,
// then what its writer could not write (an attachment record its blocks
// could not give is not told again as one without data).
std::string PartlySavedText(const pst::PstItemDamageList& damage, const std::vector<PstLostPartNote>& lost) {
    std::string text = damage.empty() ? std::string() : pst::PstItemDamageText(damage);
    for (const PstLostPartNote& l : lost) {
        const bool told = l.part == PstLostPart::Attachment && l.reason == kExportNoAttachmentData &&
                          std::any_of(damage.begin(), damage.end(), [&](const pst::PstItemDamage& d) {
                              return d.part == pst::PstItemPart::Attachment && d.name == l.name;
                          });
        if (!told) text += (text.empty() ? "" : "; ") + LostPartText(l);
    }
    return text;
}

// Why an item of a kind that MSG and EML files do not hold is not written:
// "an appointment is not written: MSG files hold mail only".
std::string ExportKindNotWrittenText(int32_t type, int saveKind) {
    const char* what = "an item of this kind";
    switch (type) {
    case pst::PST_ITEM_APPOINTMENT: what = "an appointment"; break;
    case pst::PST_ITEM_CONTACT: what = "a contact"; break;
    case pst::PST_ITEM_JOURNAL: what = "a journal entry"; break;
    case pst::PST_ITEM_STICKY_NOTE: what = "a sticky note"; break;
    case pst::PST_ITEM_TASK: what = "a task"; break;
    case pst::PST_ITEM_DISTLIST: what = "a distribution list"; break;
    default: break;
    }
    return std::string(what) + " is not written: " + (saveKind == pst::PST_SAVE_EML ? "EML" : "MSG") +
           " files hold mail only";
}

// Blocks that a part of the damage names are not told again as a property
// value lost (the read of the item names them so when it cannot tell which
// part they held).
void DropNamedProblems(pst::PstItemDamageList& damage) {
    std::vector<pst::PstReadProblem> named;
    for (const pst::PstItemDamage& d : damage)
        if (d.part != pst::PstItemPart::Properties) named.insert(named.end(), d.problems.begin(), d.problems.end());
    const auto isNamed = [&](const pst::PstReadProblem& p) {
        return std::find(named.begin(), named.end(), p) != named.end();
    };
    std::erase_if(damage, [&](pst::PstItemDamage& d) {
        if (d.part != pst::PstItemPart::Properties || d.problems.empty()) return false;
        std::erase_if(d.problems, isNamed);
        return d.problems.empty();
    });
}

// A folder made for the writers' temporary files of one save.
class WorkDir {
public:
    WorkDir() {
        std::error_code ec;
        std::string templ = (fs::temp_directory_path(ec) / "morvane-export-XXXXXX").string();
        if (!ec && ::mkdtemp(templ.data()) != nullptr) m_path = templ;
    }
    ~WorkDir() {
        std::error_code ec;
        if (!m_path.empty()) fs::remove_all(m_path, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// The recipient table of a message and the properties of its rows.
constexpr uint32_t kRecipientTableNid = 0x692;
constexpr uint32_t kPropRecipientType = 0x0C15;
constexpr uint32_t kPropDisplayName = 0x3001;
constexpr uint32_t kPropAddrType = 0x3002;
constexpr uint32_t kPropEmailAddress = 0x3003;
constexpr uint32_t kPropSmtpAddress = 0x39FE;
constexpr uint32_t kTypeString8 = 0x001E;
constexpr uint32_t kTypeUnicode = 0x001F;
constexpr uint32_t kTypeLong = 0x0003;

// A text property as UTF-8 (8-bit texts in the ANSI code page); empty for
// another type.
std::string PropText(const pst::PstPropValue& v) {
    const std::span<const uint8_t> bytes = v.Bytes();
    if (v.type == kTypeUnicode) return pst::Utf16ToUtf8Text(bytes);
    if (v.type != kTypeString8) return {};
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return pst::NarrowToUtf8(text.substr(0, text.find('\0')));
}

// What the reading of a message's recipient table gave.
struct RecipientTableRead {
    bool listed = false;  // the message's subnodes list the table
    std::vector<PstExportRecipient> rows;
    std::vector<pst::PstReadProblem> problems;  // the blocks the read left out
};

// The rows of the recipient table among subnodes (a nested tree of its own
// in own when it has one). Only the message's own entries count: a table of
// an embedded message, further down the list, is not this message's.
template <class Layout>
RecipientTableRead ReadRecipientTable(const pst::PstIndex& index, const pst::PstFile& file,
                                      const pst::PstSubnodeList& subnodes, const pst::PstSubnodeList& own) {
    RecipientTableRead out;
    const auto entry = std::find_if(subnodes.begin(), subnodes.end(), [](const pst::PstSubnode& s) {
        return s.depth == 0 && s.nid == kRecipientTableNid;
    });
    if (entry == subnodes.end()) return out;
    out.listed = true;
    const pst::PstReadProblems problems;
    const pst::PstPropRows rows = pst::ReadHeapNode<Layout>(pst::PstHeapRead{index, file, own.empty() ? subnodes : own},
                                                            entry->block);
    out.problems = problems.List();
    for (const pst::PstPropRow& row : rows) {
        PstExportRecipient r;
        for (const pst::PstPropValue& v : row.values) {
            switch (v.id) {
            case kPropRecipientType:
                if (v.type == kTypeLong && v.Bytes().size() >= 4)
                    r.type = static_cast<int32_t>(v.data[0] | v.data[1] << 8 | v.data[2] << 16 |
                                                  static_cast<uint32_t>(v.data[3]) << 24);
                break;
            case kPropDisplayName: r.name = PropText(v); break;
            case kPropEmailAddress: r.address = PropText(v); break;
            case kPropAddrType: r.addrType = PropText(v); break;
            case kPropSmtpAddress: r.smtpAddress = PropText(v); break;
            default: break;
            }
        }
        if (!r.name.empty() || !r.address.empty() || !r.smtpAddress.empty()) out.rows.push_back(std::move(r));
    }
    return out;
}

// The names the display lists of a message give (To, Cc, Bcc), as UTF-8.
template <class Layout>
std::vector<std::string> DisplayedRecipients(const pst::PstItem& item) {
    std::vector<std::string> names;
    if (!item.pMail) return names;
    for (const pst::PstText* text : {&item.pMail->pszDisplayTo, &item.pMail->pszDisplayCc, &item.pMail->pszDisplayBcc})
        if (*text)
            for (std::string& name : RecipientNames(ReaderText<Layout>(**text))) names.push_back(std::move(name));
    return names;
}

// The recipient table a message is written with: its rows when it could be
// read; nullopt when it has none, or when it cannot be read (a block left
// out, the subnode tree that would list it damaged, or no rows while the
// display lists name recipients): the writers then make the recipients
// from the display lists, and damage tells what was lost and what stands in.
template <class Layout>
std::optional<std::vector<PstExportRecipient>> RecipientsToWrite(const pst::PstItem& item,
                                                                 const RecipientTableRead& table,
                                                                 const std::vector<pst::PstReadProblem>& treeProblems,
                                                                 pst::PstItemDamageList& damage) {
    const std::vector<std::string> displayed = DisplayedRecipients<Layout>(item);
    const bool lost = table.listed ? !table.problems.empty() || (table.rows.empty() && !displayed.empty())
                                   : !treeProblems.empty() && !displayed.empty();
    if (!lost) return table.listed ? std::optional(table.rows) : std::nullopt;
    std::string detail;
    const bool taken = std::all_of(table.problems.begin(), table.problems.end(), [](const pst::PstReadProblem& p) {
        return p.fault == pst::PstFault::ChecksumTaken;
    });
    if (table.listed && !table.problems.empty() && taken) {
        detail = "all its " + std::to_string(table.rows.size()) + " rows read";
    } else if (!table.rows.empty()) {
        detail = "written with the " + std::to_string(table.rows.size()) + " rows read";
    } else if (!displayed.empty()) {
        detail = "recipients kept by name only:";
        for (size_t i = 0; i < displayed.size(); ++i) detail += (i ? ", \"" : " \"") + displayed[i] + "\"";
    }
    damage.push_back({pst::PstItemPart::RecipientTable, {}, table.listed ? table.problems : treeProblems, detail});
    if (!table.rows.empty()) return table.rows;
    return std::nullopt;
}

// The recipient table read for the item being written, as the session
// makes recipient rows from it.
std::optional<std::vector<SourceRecipient>> SessionRecipients(
    const std::optional<std::vector<PstExportRecipient>>& table) {
    if (!table) return std::nullopt;
    std::vector<SourceRecipient> out;
    out.reserve(table->size());
    for (const PstExportRecipient& r : *table)
        out.push_back({r.type, Utf8ToUtf16(r.name), Utf8ToUtf16(r.address), Utf8ToUtf16(r.addrType),
                       Utf8ToUtf16(r.smtpAddress)});
    return out;
}

std::string ItemName(const pst::PstItem& item) {
    if (item.pMail && item.pMail->pSubject && item.pMail->pSubject->pszText) return *item.pMail->pSubject->pszText;
    return item.pszDisplayName.value_or(std::string());
}

// ---- The walk ---------------------------------------------------------------------

template <class Layout>
class FolderWalk {
public:
    FolderWalk(pst::CPstEngine<Layout>& engine, PstExportState& state, PstExportOptions& options,
               PstExportResult& result)
        : m_engine(engine),
          m_index(*engine.Index()),
          m_state(state),
          m_options(options),
          m_result(result),
          m_kind(state.m_app.m_nPstSaveKind) {
        m_onEmbedded = [this](pst::PstRef block, const pst::PstSubnodeList& subnodes, int depth) {
            OnEmbedded(block, subnodes, depth);
        };
    }

    // The items counted as saved into a new store: they reach the disk only
    // when the store is written at the end.
    std::vector<PstExportLogEntry>& SavedItems() { return m_savedItems; }

    void Run() {
        if (m_index.namedProps.empty()) pst::LoadNameMapOnce<Layout>(m_index, m_engine.Source());
        m_state.m_bEmbeddedPending = false;
        m_state.m_pendingQueue.clear();
        m_state.m_nLastParentId = 0;
        pst::PstRef at = m_index.foundFirst;
        while (at != pst::kPstNone && !Cancelled()) {
            pst::PstNode& node = m_index.found[at];
            if (!BorrowDataBlock(node)) {
                at = m_index.NextFoundPreOrder(at);  // its first child
                continue;
            }
            const pst::PstRef next = m_index.NextFoundPreOrder(at);
            // An older version of a live item is saved as the item, not apart.
            if (m_engine.ItemState(&node) == pst::PstItemState::Older) {
                at = next;
                continue;
            }
            m_subnodeRead = false;
            m_damage.clear();
            m_state.m_bEmbeddedPending = false;
            m_state.m_pendingQueue.clear();
            m_deleted = (m_options.liveItemsToo || m_engine.IsItemDeleted(&node)) && !Cancelled();
            m_readNode = &node;
            std::unique_ptr<pst::PstItem> item = ReadNode(node);
            if (item) HandleItem(node, *item);
            else if (m_deleted) NoteUnreadable(node);
            DisposeLeftover();
            m_readNode = nullptr;
            at = next;
        }
        m_target = Folder();
    }

private:
    bool Cancelled() const { return m_state.m_app.m_bPstCancel.load() != 0; }
    PstExportObserver* Observer() const { return m_options.observer; }

    // A node without data that has children borrows the data block of a
    // sibling copy of the same id (earlier ones first); false when none has one.
    bool BorrowDataBlock(pst::PstNode& node) {
        if (node.dataBlock != pst::kPstNone || node.firstChild == pst::kPstNone) return true;
        for (pst::PstRef s = node.prevSibling; s != pst::kPstNone && m_index.found[s].nid == node.nid;
             s = m_index.found[s].prevSibling)
            if (m_index.found[s].dataBlock != pst::kPstNone) {
                node.dataBlock = m_index.found[s].dataBlock;
                return true;
            }
        for (pst::PstRef s = node.nextSibling; s != pst::kPstNone && m_index.found[s].nid == node.nid;
             s = m_index.found[s].nextSibling)
            if (m_index.found[s].dataBlock != pst::kPstNone) {
                node.dataBlock = m_index.found[s].dataBlock;
                return true;
            }
        return false;
    }

    // A message the file's own index names but whose data cannot be read is
    // listed (of unknown state) and cannot be saved: it fails, once per id,
    // with why.
    void NoteUnreadable(const pst::PstNode& node) {
        if ((node.nid & pst::kPstNidTypeMask) != pst::kPstNidTypeMessage) return;
        const pst::PstUnreadRange* damage = m_index.ItemDamage(node.nid);
        if (damage == nullptr || !m_unreadable.insert(node.nid).second) return;
        const pst::PstNode* parent = node.parent == pst::kPstNone ? nullptr : &m_index.found[node.parent];
        const pst::PstFolderRecord* record = parent != nullptr ? FindRecord(parent->nid) : nullptr;
        const std::string reason =
            LoadString(IDS_PST_NOT_SAVED_UNREADABLE) + " (" + pst::PstUnreadRangeText(*damage) + ")";
        PstExportLogEntry entry{node.nid, pst::PST_ITEM_MAIL, {},
                                record != nullptr ? record->name : std::string(kExportLostFoundName), reason};
        ++m_result.counts.failed;
        if (PstExportObserver* o = Observer()) o->ItemNotSaved(entry);
        m_result.log.push_back(std::move(entry));
    }

    // Reads a node; a deleted one with the embedded messages written as
    // they are met.
    std::unique_ptr<pst::PstItem> ReadNode(const pst::PstNode& node) {
        bool seen = false;
        pst::PstItemRead read{m_index, m_engine.Source(), {}, 0, &seen, &m_damage};
        if (m_deleted) read.onEmbedded = m_onEmbedded;
        auto item = pst::ReadItem<Layout>(&node, read);
        m_subnodeRead = m_subnodeRead || seen;
        return item;
    }

    // An embedded message met while its parent is read: its own embedded
    // messages are written while it is read, then it is, and it waits at the
    // end of the queue for its parent. The items written before it for the
    // same parent (its siblings) wait aside meanwhile, so that it takes in
    // only its own. One that cannot be read or written, or is written
    // without part of what it lists, leaves its parent partly saved.
    void OnEmbedded(pst::PstRef block, const pst::PstSubnodeList& subnodes, int depth) {
        m_subnodeRead = true;
        if (m_readNode == nullptr) return;
        QueuePendingItem(m_state);
        std::vector<PstPendingItem> siblings = std::exchange(m_state.m_pendingQueue, {});
        pst::PstItemDamageList damage;
        pst::PstItemRead inner{m_index, m_engine.Source(), m_onEmbedded, depth, nullptr, &damage};
        const auto item = pst::ReadItemBlocks<Layout>(block, subnodes, m_readNode->subBlock, inner);
        m_embeddedFailure.reset();
        m_embeddedLost.clear();
        if (item) {
            TakeQueuedPendingItem(m_state);
            m_state.m_aRecipients = RecipientsToWrite<Layout>(
                *item, ReadRecipientTable<Layout>(m_index, m_engine.Source(), subnodes, {}), {}, damage);
            SaveEmbeddedItem(*item);
            m_state.m_aRecipients.reset();
        }
        NoteEmbedded(item.get(), damage);
        QueuePendingItem(m_state);
        siblings.insert(siblings.end(), std::make_move_iterator(m_state.m_pendingQueue.begin()),
                        std::make_move_iterator(m_state.m_pendingQueue.end()));
        m_state.m_pendingQueue = std::move(siblings);
    }

    // What the parent lacks of an embedded message: all of it when it could
    // not be read or its writer failed, a part when it was read in part or
    // its writer left a part out.
    void NoteEmbedded(const pst::PstItem* item, const pst::PstItemDamageList& damage) {
        if (item == nullptr) {
            m_damage.push_back({pst::PstItemPart::EmbeddedItem, {}, {}, {}});
            return;
        }
        const std::string name = ReaderText<Layout>(ItemName(*item));
        if (m_embeddedFailure) m_damage.push_back({pst::PstItemPart::EmbeddedItem, name, {}, *m_embeddedFailure});
        else if (!damage.empty() || !m_embeddedLost.empty())
            m_damage.push_back({pst::PstItemPart::EmbeddedItemPart, name, {}, PartlySavedText(damage, m_embeddedLost)});
        m_embeddedLost.clear();
    }

    // Writes an embedded item through the writer of its type, into the
    // output's "Deleted Items" folder (EML: as a file of its own); the
    // writer leaves it pending for its parent. When its writer fails,
    // m_embeddedFailure says why (a save kind without a writer for it writes
    // nothing and tells nothing).
    void SaveEmbeddedItem(const pst::PstItem& item) {
        const PstExportItemWriter* writer = nullptr;
        Folder target;
        if (!m_state.m_dispDeletedItemsFolder.IsEmpty()) {
            target = m_state.m_dispDeletedItemsFolder;
            if (IsExportWalkedType(item.nType)) writer = m_options.writers.For(item.nType);
        } else if (m_kind == pst::PST_SAVE_EML) {
            writer = m_options.writers.For(pst::PST_ITEM_MAIL);
        }
        if (writer == nullptr || !*writer) return;
        m_state.m_bItemWritten = false;
        // What waits in the slot before: the item's own embedded messages.
        const bool pendingBefore = m_state.m_bEmbeddedPending;
        const std::u16string idBefore = m_state.m_strEmbeddedItemId;
        const fs::path fileBefore = m_state.m_strEmbeddedFile;
        m_state.m_aLostParts.clear();
        m_state.m_strItemFailure.clear();
        try {
            (*writer)(m_state, item, 1, target);
        } catch (const std::exception& e) {
            // The parent is written without it.
            m_embeddedFailure = e.what();
            m_state.m_aLostParts.clear();
            return;
        }
        // What the writer left out of it, for the parent's reason.
        m_embeddedLost = std::exchange(m_state.m_aLostParts, {});
        // Written: the writer says so, or left the item pending in the slot.
        const bool handedOver = m_state.m_bEmbeddedPending &&
                                (!pendingBefore || m_state.m_strEmbeddedItemId != idBefore ||
                                 m_state.m_strEmbeddedFile != fileBefore);
        if (!m_state.m_bItemWritten && !handedOver) m_embeddedFailure = NotWrittenText();
    }

    // Why an item its writer did not write is not saved: the kind of
    // output it is missing from, and what the writer said (the system's
    // error, such as a full disk).
    std::string NotWrittenText() const {
        const std::string text = LoadString(m_kind == pst::PST_SAVE_NEW_PST ? IDS_PST_NOT_SAVED_NOT_IN_FOLDER
                                                                            : IDS_PST_NOT_SAVED_NO_FILE);
        return m_state.m_strItemFailure.empty() ? text : text + ": " + m_state.m_strItemFailure;
    }

    void HandleItem(const pst::PstNode& node, const pst::PstItem& item) {
        const pst::PstNode* parent = node.parent == pst::kPstNone ? nullptr : &m_index.found[node.parent];
        if (item.pFolder) {
            HandleFolder(node, parent, item);
            return;
        }
        if (!IsExportWalkedType(item.nType)) return;
        if (parent != nullptr) {
            const uint64_t p = parent->nid;
            const bool sameFolder = m_lastParent && *m_lastParent == p && !m_subnodeRead;
            if (!sameFolder) {
                if (p != 0) m_state.m_nLastParentId = p;
                m_lastParent = p;
                const pst::PstFolderRecord* record = FindRecord(p);
                if (record == nullptr) {
                    EnterLostFound();
                } else {
                    EnterFolder(p, record->name);
                    PushPath(record->name, record->parentNid);
                }
                ResolveTarget(item.nType, true);
            }
        } else {
            // An item without a parent node is filed under Lost&Found when it
            // has something to save (a body or attachments); the others are
            // passed over, as the recovery listing does.
            if (!item.pMail) return;
            const bool hasBody = item.pMail->pszBody || item.pMail->pszHtmlBody;
            if (!hasBody && !item.pAttachments) return;
            m_lastParent.reset();
            EnterLostFound();
            ResolveTarget(item.nType, false);
        }
        Write(node, item);
    }

    void HandleFolder(const pst::PstNode& node, const pst::PstNode* parent, const pst::PstItem& item) {
        // A folder without a name (the store's root) gets no record.
        if (!item.pszDisplayName || item.pszDisplayName->empty()) return;
        m_state.m_bSaved = true;
        const std::string name = ReaderText<Layout>(*item.pszDisplayName);
        const uint64_t parentNid = parent != nullptr ? parent->nid : 0;
        if (node.firstVersion != 0) {
            m_folderAt.try_emplace(node.nid, m_folders.size());
            m_folders.push_back({node.nid, parentNid, name, item.nType});
        }
        if (m_kind != pst::PST_SAVE_NEW_PST) return;
        m_state.m_pFolderNameStack.clear();
        m_state.m_pFolderNameStack.push_back(name);
        Climb(parentNid);
        CreateTargetFolderPath(m_state, ExportFolderClass(item.nType));
        m_state.m_pFolderNameStack.clear();
    }

    // The first record of nid (looked up at every folder switch and every
    // level of a folder path, so by map rather than by walking the list).
    const pst::PstFolderRecord* FindRecord(uint64_t nid) const {
        const auto it = m_folderAt.find(nid);
        return it == m_folderAt.end() ? nullptr : &m_folders[it->second];
    }

    // Puts the names of the recorded ancestors from parentNid outward in
    // front of the stack; a chain of records that leads back to itself ends.
    void Climb(uint64_t parentNid) {
        std::set<uint64_t> visited;
        while (parentNid != 0 && visited.insert(parentNid).second) {
            const pst::PstFolderRecord* record = FindRecord(parentNid);
            if (record == nullptr) break;
            m_state.m_pFolderNameStack.insert(m_state.m_pFolderNameStack.begin(), record->name);
            parentNid = record->parentNid;
        }
    }

    void PushPath(const std::string& name, uint64_t parentNid) {
        m_state.m_pFolderNameStack.clear();
        m_state.m_pFolderNameStack.push_back(name);
        Climb(parentNid);
    }

    // The current folder becomes key: a folder met before goes back to the
    // directory its items went to; a new one asks the writers for a fresh
    // directory.
    void SwitchFolder(uint64_t key) {
        RememberDirectory();
        m_folderKey = key;
        const auto dir = m_folderDirs.find(key);
        if (dir != m_folderDirs.end()) {
            m_state.m_strFolderDir = dir->second;
            m_state.m_bNewFolder = false;
        } else if (key != kLostFoundKey) {
            m_state.m_bNewFolder = true;
        }
    }

    // Keeps the directory the writers made for the current folder.
    void RememberDirectory() {
        if (m_folderKey && *m_folderKey != kLostFoundKey && !m_state.m_bNewFolder && !m_state.m_strFolderDir.empty())
            m_folderDirs[*m_folderKey] = m_state.m_strFolderDir;
    }

    void EnterFolder(uint64_t nid, const std::string& name) {
        m_state.m_szFolderName = name;
        if ((nid >> 32) == 0) {
            const auto low = static_cast<uint32_t>(nid);
            if (m_seenFolders.insert(low).second) m_state.m_arrSeenFolderIds.push_back(low);
        }
        SwitchFolder(nid);
        if (PstExportObserver* o = Observer()) {
            o->FolderStatus(Utf8ToUtf16(name));
            o->ProgressStep();
        }
    }

    void EnterLostFound() {
        m_state.m_pFolderNameStack.assign(1, std::string(kExportLostFoundName));
        m_state.m_szFolderName = std::string(kExportLostFoundName);
        SwitchFolder(kLostFoundKey);
        if (PstExportObserver* o = Observer()) {
            o->FolderStatus(std::nullopt);
            o->ProgressStep();
        }
    }

    // The target folder of the items that follow, from the path on the stack.
    void ResolveTarget(int32_t itemType, bool hasParent) {
        if (m_kind == pst::PST_SAVE_NEW_PST)
            m_target = ResolveTargetFolder(m_state, ExportItemFolderClass(itemType, hasParent));
        else if (m_kind == pst::PST_SAVE_MSG) m_target = ResolveTargetFolder(m_state, u"IPF.Note");
        m_state.m_pFolderNameStack.clear();
    }

    PstExportLogEntry LogEntry(const pst::PstNode& node, const pst::PstItem& item, std::string reason) const {
        return {node.nid, item.nType, ReaderText<Layout>(ItemName(item)), m_state.m_szFolderName, std::move(reason)};
    }

    void LogNotSaved(const pst::PstNode& node, const pst::PstItem& item, std::string reason) {
        PstExportLogEntry entry = LogEntry(node, item, std::move(reason));
        if (PstExportObserver* o = Observer()) o->ItemNotSaved(entry);
        m_result.log.push_back(std::move(entry));
    }

    // A written item that lacks part of what it lists is counted and told:
    // what its blocks could not give, and what its writer could not write.
    void LogPartlySaved(const pst::PstNode& node, const pst::PstItem& item) {
        // A data block the file's index names for two items may be either's:
        // what was written may be the other item's contents.
        const pst::PstUnreadRange* shared = m_index.ItemDamage(node.nid);
        if (shared != nullptr && shared->kind != pst::PstDamageKind::SharedData) shared = nullptr;
        // A message whose own entry names a block that cannot be read, saved
        // from what an older copy of its entry names: it may lack its latest
        // changes.
        const pst::PstUnreadRange* elsewhere = nullptr;
        for (const pst::PstUnreadRange& range : m_index.liveUnread)
            if (range.kind == pst::PstDamageKind::ItemDataElsewhere && range.first == node.nid &&
                (range.bid | 1) != (node.bidData | 1))
                elsewhere = &range;
        if (m_damage.empty() && m_state.m_aLostParts.empty() && shared == nullptr && elsewhere == nullptr) return;
        ++m_result.counts.partlySaved;
        std::string text = PartlySavedText(m_damage, m_state.m_aLostParts);
        if (shared != nullptr)
            text = "its contents may be another item's (" + pst::PstUnreadRangeText(*shared) + ")" +
                   (text.empty() ? "" : "; " + text);
        if (elsewhere != nullptr)
            text = "it was read from an older copy of its entry, which may lack its latest changes (" +
                   pst::PstUnreadRangeText(*elsewhere) + ")" + (text.empty() ? "" : "; " + text);
        PstExportLogEntry entry = LogEntry(node, item, text);
        if (PstExportObserver* o = Observer()) o->ItemPartlySaved(entry);
        m_result.partlySaved.push_back(std::move(entry));
    }

    static int* CounterFor(PstExportCounts& counts, int32_t type) {
        switch (type) {
        case pst::PST_ITEM_MAIL: return &counts.mails;
        case pst::PST_ITEM_APPOINTMENT: return &counts.appointments;
        case pst::PST_ITEM_CONTACT: return &counts.contacts;
        case pst::PST_ITEM_JOURNAL: return &counts.journals;
        case pst::PST_ITEM_STICKY_NOTE: return &counts.notes;
        case pst::PST_ITEM_TASK: return &counts.tasks;
        case pst::PST_ITEM_DISTLIST: return &counts.distLists;
        default: return nullptr;
        }
    }

    void Write(const pst::PstNode& node, const pst::PstItem& item) {
        m_state.m_bSaved = true;
        if (!m_deleted) return;
        const int32_t type = item.nType;
        if (m_kind != pst::PST_SAVE_NEW_PST && type != pst::PST_ITEM_MAIL) {
            // MSG and EML files hold mail only: the item is not written, and
            // says so under its kind.
            if (m_notWrittenKinds.insert(node.nid).second) {
                ++m_result.counts.notWritten;
                LogNotSaved(node, item, ExportKindNotWrittenText(type, m_kind));
            }
            return;
        }

        // Mails and tasks are written once per node id.
        std::unordered_set<uint32_t>* once = type == pst::PST_ITEM_MAIL   ? &m_savedMails
                                             : type == pst::PST_ITEM_TASK ? &m_savedTasks
                                                                          : nullptr;
        const bool keyed = once != nullptr && (node.nid >> 32) == 0;
        const auto low = static_cast<uint32_t>(node.nid);
        if (keyed && once->contains(low)) return;

        const PstExportItemWriter* writer = m_options.writers.For(type);
        if (writer == nullptr || !*writer) {
            ++m_result.counts.notWritten;
            LogNotSaved(node, item, LoadString(IDS_PST_NOT_SAVED_NO_WRITER));
            return;
        }
        if (m_kind != pst::PST_SAVE_EML && m_target.IsEmpty()) {
            ++m_result.counts.failed;
            LogNotSaved(node, item, LoadString(IDS_PST_NOT_SAVED_NO_FOLDER));
            return;
        }

        ReadRecipients(node, item);
        std::string reason;
        const bool written = CallWriter(*writer, item, reason);
        m_state.m_aRecipients.reset();
        if (!written) {
            ++m_result.counts.failed;
            LogNotSaved(node, item, reason);
            return;  // a later copy of the same id may still be written
        }
        if (keyed) {
            once->insert(low);
            (type == pst::PST_ITEM_MAIL ? m_state.m_arrSavedMailIds : m_state.m_arrSavedTaskIds).push_back(low);
        }
        if (int* counter = CounterFor(m_result.counts, type)) ++*counter;
        LogPartlySaved(node, item);
        if (m_kind == pst::PST_SAVE_NEW_PST) m_savedItems.push_back(LogEntry(node, item, {}));
        RememberDirectory();
    }

    // The recipient table of a node of the file, for the writer; one that
    // cannot be read is told in the node's damage.
    void ReadRecipients(const pst::PstNode& node, const pst::PstItem& item) {
        m_state.m_aRecipients.reset();
        if (node.subBlock == pst::kPstNone) {
            // A subnode tree id that names no block found loses the table:
            // the recipients stand in by name, and that is told.
            if (node.bidSub != 0) {
                const std::vector<pst::PstReadProblem> lost{{node.bidSub, m_index.MissingFault(node.bidSub)}};
                m_state.m_aRecipients = RecipientsToWrite<Layout>(item, {}, lost, m_damage);
                DropNamedProblems(m_damage);
            }
            return;
        }
        const pst::PstFile& file = m_engine.Source();
        pst::PstSubnodeList subnodes;
        std::vector<pst::PstReadProblem> treeProblems;
        {
            const pst::PstReadProblems problems;
            subnodes = pst::ReadSubnodeTree<Layout>(m_index, file, node.subBlock);
            treeProblems = problems.List();
        }
        RecipientTableRead table;
        {
            // The table's own nested tree is part of it.
            const pst::PstReadProblems problems;
            const pst::PstSubnodeList own =
                pst::FindSubnodeTree<Layout>(m_index, file, kRecipientTableNid, node.subBlock);
            table = ReadRecipientTable<Layout>(m_index, file, subnodes, own);
            for (const pst::PstReadProblem& p : problems.List())
                if (std::find(table.problems.begin(), table.problems.end(), p) == table.problems.end())
                    table.problems.push_back(p);
        }
        m_state.m_aRecipients = RecipientsToWrite<Layout>(item, table, treeProblems, m_damage);
        DropNamedProblems(m_damage);
    }

    // Calls the writer and looks at the outcome: the writer says it wrote
    // the item (mail and distribution lists), or the target folder holds one
    // more item (new PST, any writer).
    bool CallWriter(const PstExportItemWriter& writer, const pst::PstItem& item, std::string& reason) {
        const bool store = m_kind == pst::PST_SAVE_NEW_PST;
        int32_t itemsBefore = 0;
        m_state.m_bItemWritten = false;
        m_state.m_aLostParts.clear();
        m_state.m_strItemFailure.clear();
        try {
            if (store) itemsBefore = m_target.GetItems().Count();
            // The item's embedded messages, written while it was read, wait
            // in the queue: the writer takes them from the slot on.
            TakeQueuedPendingItem(m_state);
            writer(m_state, item, 0, m_target);
        } catch (const std::exception& e) {
            reason = e.what();
            DisposeLeftover();
            return false;
        }
        // A pending embedded item the writer did not take in is not part of
        // the item's output.
        NoteLeftover();
        DisposeLeftover();
        if (m_state.m_bItemWritten) return true;
        try {
            if (store && m_target.GetItems().Count() > itemsBefore) return true;
        } catch (const std::exception& e) {
            reason = e.what();
            return false;
        }
        reason = NotWrittenText();
        return false;
    }

    // The embedded items written for the item that its writer did not take
    // in: the item lacks them.
    void NoteLeftover() {
        const auto note = [&](const std::u16string& name) {
            m_damage.push_back({pst::PstItemPart::EmbeddedItem, Utf16ToUtf8(name), {}, kExportEmbeddedNotAttached});
        };
        if (m_state.m_bEmbeddedPending) note(m_state.m_strEmbeddedName);
        for (const PstPendingItem& p : m_state.m_pendingQueue) note(p.name);
    }

    // Removes the embedded items that were written while the node was read
    // but that no writer took in (the slot and the queue).
    void DisposeLeftover() {
        TakeQueuedPendingItem(m_state);
        while (m_state.m_bEmbeddedPending) {
            if (!m_state.m_strEmbeddedItemId.empty() && !m_state.m_dispSession.IsEmpty()) {
                try {
                    m_state.m_dispSession
                        .OpenItemById(m_state.m_strEmbeddedItemId, m_state.m_strStoreId, kExportOpenItemFlags)
                        .Delete(0);
                } catch (const std::exception&) {
                    // Already gone.
                }
            }
            if (!m_state.m_strEmbeddedFile.empty()) {
                std::error_code ec;
                fs::remove(m_state.m_strEmbeddedFile, ec);
            }
            m_state.m_strEmbeddedFile.clear();
            m_state.m_strEmbeddedItemId.clear();
            m_state.m_bEmbeddedPending = false;
            TakeQueuedPendingItem(m_state);
        }
    }

    pst::CPstEngine<Layout>& m_engine;
    pst::PstIndex& m_index;
    PstExportState& m_state;
    PstExportOptions& m_options;
    PstExportResult& m_result;
    const int m_kind;
    pst::PstEmbeddedHandler m_onEmbedded;
    const pst::PstNode* m_readNode = nullptr;
    // What the node being written lists but could not be read or written.
    pst::PstItemDamageList m_damage;
    std::optional<std::string> m_embeddedFailure;  // why the last embedded message was not written
    std::vector<PstLostPartNote> m_embeddedLost;   // what its writer left out of it
    bool m_subnodeRead = false;
    bool m_deleted = false;
    Folder m_target;
    std::optional<uint64_t> m_lastParent;
    std::optional<uint64_t> m_folderKey;
    std::vector<pst::PstFolderRecord> m_folders;
    std::unordered_map<uint64_t, size_t> m_folderAt;  // first record of each folder id
    std::unordered_set<uint32_t> m_savedMails, m_savedTasks, m_seenFolders;
    std::unordered_set<uint64_t> m_unreadable;       // messages counted as failed for their data
    std::unordered_set<uint64_t> m_notWrittenKinds;  // items of a kind the save kind does not write, told once
    std::map<uint64_t, fs::path> m_folderDirs;
    std::vector<PstExportLogEntry> m_savedItems;
};

// ---- The drivers --------------------------------------------------------------------

void ResetWalkState(PstExportState& state) {
    state.m_arrSavedMailIds.clear();
    state.m_arrSavedTaskIds.clear();
    state.m_arrSeenFolderIds.clear();
    state.m_szFolderName.clear();
    state.m_bNewFolder = false;
    state.m_pTempFiles.clear();
    state.m_pFolderNameStack.clear();
}

void ReleaseOutput(PstExportState& state) {
    state.m_dispRootFolder = Folder();
    state.m_dispDeletedItemsFolder = Folder();
}

// Records why the save stopped (the first reason stays the result's) and
// tells the screen.
void Fail(PstExportOptions& options, PstExportResult& result, const std::string& text) {
    if (result.error.empty()) result.error = text;
    if (options.observer) options.observer->Error(text);
}

// Makes the dated output folder of an MSG or EML save (what was there
// already is remembered, so that only what the save makes is removed).
bool MakeRecoveredFolder(PstExportState& state, PstExportOptions& options, PstExportResult& result,
                         std::string_view format) {
    const std::string date = options.dateText.empty() ? DateNow() : options.dateText;
    state.m_strRecoveredFolder = options.outputFolder / FormatWith(format, date);
    result.recoveredFolder = state.m_strRecoveredFolder;
    state.m_aDirsBefore = DirectoriesBelow(state.m_strRecoveredFolder);
    std::error_code ec;
    fs::create_directories(state.m_strRecoveredFolder, ec);
    if (ec || !fs::is_directory(state.m_strRecoveredFolder, ec)) {
        Fail(options, result, LoadString(IDS_PST_SAVE_CANNOT_MAKE_FOLDER) + state.m_strRecoveredFolder.string());
        result.recoveredFolder.clear();
        return false;
    }
    return true;
}

// The new PST's path: its folder made as the dated folders of MSG and EML
// files are, then the first free name. nullopt (the failure told) when
// there is none.
std::optional<fs::path> NewPstPath(PstExportOptions& options, PstExportResult& result) {
    const fs::path folder = options.outputPst.parent_path();
    std::error_code ec;
    if (!folder.empty()) fs::create_directories(folder, ec);
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
        Fail(options, result, LoadString(IDS_PST_SAVE_CANNOT_MAKE_FOLDER) + folder.string());
        return std::nullopt;
    }
    std::optional<fs::path> path = FreeOutputPstPath(options.outputPst);
    if (!path) Fail(options, result, LoadString(IDS_PST_SAVE_NO_FREE_NAME) + options.outputPst.string());
    return path;
}

// storeWritten: the new PST reached the disk at the session's end.
template <class Layout>
void SavePstOrMsg(pst::CPstEngine<Layout>& engine, PstExportState& state, PstExportOptions& options,
                  PstExportResult& result, bool& outputCreated, bool& storeWritten) {
    const int kind = state.m_app.m_nPstSaveKind;
    ResetWalkState(state);
    if (kind == pst::PST_SAVE_MSG && !MakeRecoveredFolder(state, options, result, kExportMsgFolderFormat)) return;
    if (engine.Index()->foundFirst == pst::kPstNone) return;

    bool renamed = false;
    if (kind == pst::PST_SAVE_NEW_PST) {
        const std::optional<fs::path> path = NewPstPath(options, result);
        if (!path) return;
        renamed = *path != options.outputPst;
        try {
            state.m_dispSession = Session::CreatePstStore(*path, kExportStoreDisplayName);
        } catch (const std::exception& e) {
            Fail(options, result, LoadString(IDS_PST_SAVE_CANNOT_CREATE_STORE) + path->string() + ": " + e.what());
            return;
        }
        outputCreated = true;
        result.outputPst = *path;
        state.m_dispSession.SetStoreWriter(options.storeWriter ? options.storeWriter : StoreWriter(WritePstFile));
        // The profile is only a remembered name: the first of the numbered
        // names (no profile list exists to take others from).
        state.m_strProfileName = Utf8ToUtf16(std::string(kExportProfileBase) + " 0");
        // The store made is always a Unicode one.
        state.m_bUnicodeStore = true;
        state.m_app.m_strMapiProfile = Utf16ToUtf8(state.m_strProfileName);
    } else {
        state.m_dispSession = Session::CreateScratchStore();
        state.m_strProfileName.clear();
        state.m_app.m_strMapiProfile.clear();
    }
    if (options.sessionHook) state.m_dispSession.SetCallHook(options.sessionHook);
    // The recipients of each item come from its source's recipient table.
    state.m_dispSession.SetRecipientSource([&state] { return SessionRecipients(state.m_aRecipients); });

    if (!OpenDeletedItemsFolder(state, options.observer)) {
        ReleaseOutput(state);
        try {
            state.m_dispSession.Logoff();
        } catch (const std::exception&) {
        }
        state.m_dispSession = Session();
        Fail(options, result, LoadString(IDS_PST_SAVE_STORE_NOT_OPENED));
        return;
    }

    FolderWalk<Layout> walk(engine, state, options, result);
    try {
        walk.Run();
    } catch (const std::exception& e) {
        // What was written so far is kept.
        Fail(options, result, LoadString(IDS_PST_SAVE_STOPPED_BY_ERROR) + e.what());
    }

    ReleaseOutput(state);
    try {
        state.m_dispSession.Logoff();  // writes the new PST
        storeWritten = kind == pst::PST_SAVE_NEW_PST;
    } catch (const std::exception& e) {
        if (kind == pst::PST_SAVE_NEW_PST) {
            // Nothing of the store reached the disk: no item is saved, and
            // each one is told, as for the files of MSG and EML saves.
            Fail(options, result, LoadString(IDS_PST_SAVE_CANNOT_WRITE_STORE) + e.what());
            result.counts.failed += result.counts.Saved();
            result.counts.mails = result.counts.appointments = result.counts.contacts = result.counts.journals =
                result.counts.notes = result.counts.tasks = result.counts.distLists = 0;
            result.counts.partlySaved = 0;
            result.partlySaved.clear();
            for (PstExportLogEntry& entry : walk.SavedItems()) {
                entry.reason = LoadString(IDS_PST_NOT_SAVED_NOT_IN_FOLDER) + ": " + e.what();
                if (options.observer) options.observer->ItemNotSaved(entry);
                result.log.push_back(std::move(entry));
            }
        }
    }
    state.m_dispSession = Session();
    state.m_arrSavedMailIds.clear();
    state.m_arrSavedTaskIds.clear();
    state.m_arrSeenFolderIds.clear();
    if (renamed && result.error.empty() && result.counts.Saved() > 0 && options.observer)
        options.observer->Info(LoadString(IDS_PROCESS_COMPLETED) + " " + FormatWith(LoadString(IDS_FILE_SAVED_AS), "") +
                               result.outputPst.string());
}

template <class Layout>
void SaveEml(pst::CPstEngine<Layout>& engine, PstExportState& state, PstExportOptions& options,
             PstExportResult& result) {
    ResetWalkState(state);
    if (options.observer) options.observer->ProgressStep();
    if (!MakeRecoveredFolder(state, options, result, kExportEmlFolderFormat)) return;
    if (engine.Index()->foundFirst == pst::kPstNone) return;
    try {
        FolderWalk<Layout>(engine, state, options, result).Run();
    } catch (const std::exception& e) {
        Fail(options, result, LoadString(IDS_PST_SAVE_STOPPED_BY_ERROR) + e.what());
    }
    ReleaseOutput(state);
    state.m_dispSession = Session();
    state.m_arrSavedMailIds.clear();
    state.m_arrSeenFolderIds.clear();
}

}  // namespace pst_export_driver
}  // namespace

// ---- Tables ---------------------------------------------------------------------------

bool IsExportSystemFolderName(std::string_view name) {
    for (std::string_view system : kExportSystemFolderNames)
        if (name == system) return true;
    return false;
}

bool IsExportWalkedType(int32_t type) {
    return type == pst::PST_ITEM_MAIL || (type >= pst::PST_ITEM_APPOINTMENT && type <= pst::PST_ITEM_TASK) ||
           type == pst::PST_ITEM_DISTLIST;
}

std::u16string ExportFolderClass(int32_t folderType) {
    switch (folderType) {
    case pst::PST_ITEM_APPOINTMENT: return u"IPF.Appointment";
    case pst::PST_ITEM_CONTACT: return u"IPF.Contact";
    case pst::PST_ITEM_JOURNAL: return u"IPF.Journal";
    case pst::PST_ITEM_STICKY_NOTE: return u"IPF.StickyNote";
    case pst::PST_ITEM_TASK: return u"IPF.Task";
    default: return u"IPF.Note";
    }
}

std::u16string ExportItemFolderClass(int32_t itemType, bool hasParent) {
    if (!IsExportWalkedType(itemType)) return {};
    if (!hasParent) {
        switch (itemType) {
        case pst::PST_ITEM_APPOINTMENT: return u"9";
        case pst::PST_ITEM_CONTACT: return u"10";
        case pst::PST_ITEM_JOURNAL: return u"11";
        case pst::PST_ITEM_STICKY_NOTE: return u"12";
        case pst::PST_ITEM_TASK: return u"13";
        default: return u"6";
        }
    }
    if (itemType == pst::PST_ITEM_DISTLIST) return u"IPF.Contact";
    return ExportFolderClass(itemType);
}

const PstExportItemWriter* PstExportWriters::For(int32_t itemType) const {
    const PstExportItemWriter* writer = nullptr;
    switch (itemType) {
    case pst::PST_ITEM_MAIL: writer = &mail; break;
    case pst::PST_ITEM_APPOINTMENT: writer = &appointment; break;
    case pst::PST_ITEM_CONTACT: writer = &contact; break;
    case pst::PST_ITEM_JOURNAL: writer = &journal; break;
    case pst::PST_ITEM_STICKY_NOTE: writer = &stickyNote; break;
    case pst::PST_ITEM_TASK: writer = &task; break;
    case pst::PST_ITEM_DISTLIST: writer = &distList; break;
    default: return nullptr;
    }
    return *writer ? writer : nullptr;
}

PstExportWriters DefaultPstExportWriters() {
    PstExportWriters writers;
    writers.mail = [](PstExportState& state, const pst::PstItem& item, int embedded, Folder target) {
        WriteMailItem(state, item, embedded, std::move(target));
    };
    writers.distList = WriteDistListItem;
    writers.task = WriteTaskItem;
    writers.stickyNote = WriteStickyNoteItem;
    writers.journal = WriteJournalItem;
    writers.appointment = WriteAppointmentItem;
    writers.contact = WriteContactItem;
    return writers;
}

// ---- Steps ------------------------------------------------------------------------------

std::optional<fs::path> FreeOutputPstPath(const fs::path& wanted) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(wanted, ec))) return wanted;
    std::string base = wanted.string();
    if (base.size() >= kExportPstExtension.size() &&
        base.compare(base.size() - kExportPstExtension.size(), kExportPstExtension.size(), kExportPstExtension) == 0)
        base.resize(base.size() - kExportPstExtension.size());
    for (int n = 1; n <= kExportMaxOutputNumber; ++n) {
        fs::path candidate = base + std::to_string(n) + std::string(kExportPstExtension);
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
    return std::nullopt;
}

bool OpenDeletedItemsFolder(PstExportState& state, PstExportObserver* observer) {
    Store store;
    try {
        store = state.m_dispSession.GetDefaultStore();
    } catch (const Error&) {
        return false;
    }
    try {
        state.m_strStoreId = store.StoreId();
    } catch (const Error&) {
        return false;
    }
    try {
        state.m_dispRootFolder = store.GetRootFolder();
    } catch (const Error&) {
        return false;
    }
    if (state.m_dispRootFolder.IsEmpty()) {
        if (observer) observer->Error(LoadString(IDS_OUTLOOK_ACCESS_ERROR));
        return false;
    }
    Folders children;
    try {
        children = state.m_dispRootFolder.GetFolders();
    } catch (const Error&) {
        return false;
    }
    try {
        state.m_dispDeletedItemsFolder = children.GetFolder(kExportDeletedItemsName);
    } catch (const Error&) {
        return false;
    }
    return true;
}

namespace {
namespace pst_export_driver {

// The walk of both resolutions: each level of the stack below the root,
// system names (and empty names) left out, found or made with folderClass.
Folder ResolvePath(PstExportState& state, std::u16string_view folderClass, bool lookUp) {
    if (state.m_pFolderNameStack.empty()) return {};
    Folder current = state.m_dispRootFolder;
    for (const std::string& name : state.m_pFolderNameStack) {
        if (name.empty() || IsExportSystemFolderName(name)) continue;
        if (!lookUp) continue;
        Folders children;
        try {
            children = current.GetFolders();
        } catch (const Error&) {
            return {};
        }
        if (children.IsEmpty()) return {};
        const std::u16string wide = Utf8ToUtf16(name);
        Folder child;
        try {
            child = children.GetFolder(wide);
        } catch (const Error&) {
            child = Folder();
        }
        if (child.IsEmpty()) {
            try {
                child = children.AddFolder(wide, folderClass);
            } catch (const Error&) {
                return {};
            }
            if (child.IsEmpty()) return {};
            try {
                child.SetField(prop::kContainerClass, Value{std::u16string(folderClass)});
            } catch (const Error&) {
                return {};
            }
        }
        current = child;
    }
    return current;
}

}  // namespace pst_export_driver
}  // namespace

Folder ResolveTargetFolder(PstExportState& state, std::u16string_view folderClass) {
    return pst_export_driver::ResolvePath(state, folderClass, state.m_app.m_nPstSaveKind == pst::PST_SAVE_NEW_PST);
}

void CreateTargetFolderPath(PstExportState& state, std::u16string_view folderClass) {
    pst_export_driver::ResolvePath(state, folderClass, true);
}

// ---- The entry ------------------------------------------------------------------------

template <class Layout>
PstExportResult SaveDeletedItems(pst::PstIndex& index, PstExportState& state, PstExportOptions& options) {
    PstExportResult result;
    state.m_app.m_bPstBusy = 1;
    state.m_bSaved = false;

    // The writers' temporary files go to a folder of the save's own.
    std::optional<pst_export_driver::WorkDir> ownWork;
    if (options.workDir.empty()) ownWork.emplace();
    state.m_szWorkDir = options.workDir.empty() ? ownWork->Path() : options.workDir;
    if (state.m_strEmailTempFolder.empty()) state.m_strEmailTempFolder = state.m_szWorkDir;

    pst::CPstEngine<Layout> engine;
    std::string error;
    bool outputCreated = false;
    bool storeWritten = false;
    const int kind = state.m_app.m_nPstSaveKind;
    if (state.m_szWorkDir.empty()) {
        pst_export_driver::Fail(options, result, LoadString(IDS_PST_SAVE_NO_TEMP_FOLDER));
    } else if (!engine.BeginRun(index, options.sourcePath.string(), &error)) {
        pst_export_driver::Fail(
            options, result, LoadString(IDS_PST_SAVE_CANNOT_OPEN_SOURCE) + options.sourcePath.string() + ": " + error);
    } else {
        result.started = true;
        try {
            if (kind == pst::PST_SAVE_NEW_PST || kind == pst::PST_SAVE_MSG)
                pst_export_driver::SavePstOrMsg(engine, state, options, result, outputCreated, storeWritten);
            else pst_export_driver::SaveEml(engine, state, options, result);
        } catch (const std::exception& e) {
            pst_export_driver::Fail(options, result, LoadString(IDS_PST_SAVE_STOPPED_BY_ERROR) + e.what());
        }
        // Whatever happened above, the output is closed.
        pst_export_driver::ReleaseOutput(state);
        if (!state.m_dispSession.IsEmpty()) {
            try {
                state.m_dispSession.Logoff();
            } catch (const std::exception&) {
            }
            state.m_dispSession = Session();
        }
    }

    result.saved = state.m_bSaved;
    // A new PST stays only when its store reached the disk holding an item:
    // the empty placeholder of a store that could not be written, and a
    // store without items, are removed (only the file this save made).
    std::error_code ec;
    if (kind == pst::PST_SAVE_NEW_PST && outputCreated && !result.outputPst.empty() &&
        (!storeWritten || result.counts.Saved() == 0)) {
        fs::remove(result.outputPst, ec);
        result.outputPst.clear();
    }
    // The folders of MSG or EML files that received nothing (the dated
    // folder itself when nothing was saved) are removed.
    if (kind != pst::PST_SAVE_NEW_PST && !result.recoveredFolder.empty() &&
        !RemoveEmptyFoldersBelow(result.recoveredFolder, state.m_aDirsBefore))
        result.recoveredFolder.clear();
    state.m_aDirsBefore.clear();
    if (options.observer) options.observer->Done();
    state.m_app.m_bPstBusy = 0;
    RemoveMapiProfile(state.m_app.m_strMapiProfile);
    engine.EndRun();
    state.m_pTempFiles.clear();
    if (ownWork) {
        state.m_szWorkDir.clear();
        if (state.m_strEmailTempFolder == ownWork->Path()) state.m_strEmailTempFolder.clear();
    }
    return result;
}

template PstExportResult SaveDeletedItems<pst::UnicodeLayout>(pst::PstIndex&, PstExportState&, PstExportOptions&);
template PstExportResult SaveDeletedItems<pst::AnsiLayout>(pst::PstIndex&, PstExportState&, PstExportOptions&);

}  // namespace morvane::mapi
