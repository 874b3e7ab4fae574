#include "pst/PstReadItem.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/ByteReader.h"
#include "pst/PstConvert.h"
#include "pst/PstItemFields.h"
#include "pst/PstLayout.h"

namespace morvane::pst {
namespace {

constexpr std::string_view kReadItemHtmlOpen = "<HTML><BODY>";
constexpr std::string_view kReadItemHtmlClose = "</BODY></HTML>";
constexpr std::string_view kReadItemKeywordsName = "Keywords";
constexpr uint8_t kReadItemPrintableFirst = 0x20;
constexpr uint8_t kReadItemPrintableLast = 0x7E;
// Subject markers: Unicode keeps the prefix length in byte 2 and the text
// from byte 4; ANSI in byte 1 and from byte 2.
constexpr uint32_t kReadItemSubjectMinBytes = 2;

// Keyword candidates by id alone (both layouts; ANSI files add 0x804F).
constexpr std::array<uint32_t, 24> kReadItemKeywordIds = {
    0x800E, 0x800F, 0x8010, 0x8015, 0x8016, 0x8019, 0x801D, 0x801E, 0x801F, 0x8021, 0x8022, 0x8024,
    0x8026, 0x8029, 0x803B, 0x8043, 0x8047, 0x804A, 0x804C, 0x8066, 0x8069, 0x806F, 0x8097, 0x809D};

template <class L>
constexpr bool kReadItemUnicode = L::kKind == PstKind::Unicode;

// The first four value bytes (fewer when the value is shorter, zero-padded).
uint32_t ReadItemLe32(const PstPropValue& v) {
    uint8_t b[4] = {0, 0, 0, 0};
    const auto bytes = v.Bytes();
    std::memcpy(b, bytes.data(), std::min<size_t>(4, bytes.size()));
    return bytes::Le32(b, 0);
}

// 8-bit text up to its first zero byte.
std::string ReadItemNarrow(std::span<const uint8_t> bytes) {
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    return std::string(bytes.begin(), end);
}

// The text rule: UTF-16 to UTF-8 (Unicode) or the bytes (ANSI); a value
// without data leaves the field as it was.
template <class L>
void ReadItemText(std::span<const uint8_t> bytes, bool hasData, PstText& place) {
    if (!hasData) return;
    if constexpr (kReadItemUnicode<L>) {
        place = Utf16ToUtf8Text(bytes);  // in full: no cut at size / 2
    } else {
        place = ReadItemNarrow(bytes);
    }
}

template <class L>
void ReadItemText(const PstPropValue& v, PstText& place) {
    ReadItemText<L>(v.Bytes(), v.HasData(), place);
}

void ReadItemCopy(const PstPropValue& v, PstBytes& place) {
    if (!v.HasData()) return;
    const auto bytes = v.Bytes();
    place = std::vector<uint8_t>(bytes.begin(), bytes.end());
}

template <class T>
void ReadItemNumber(const PstPropValue& v, T& place) {
    if (v.HasData()) place = static_cast<T>(ReadItemLe32(v));
}

bool ReadItemIsKeywordId(uint32_t id) {
    return std::find(kReadItemKeywordIds.begin(), kReadItemKeywordIds.end(), id) != kReadItemKeywordIds.end();
}

// The rows of the kind field tables by property id, sorted, for one binary
// search per value. Rows without a property (id 0) are left out.
enum class ReadItemKind : uint8_t { Contact, Appointment, Journal, Note, Task };

struct ReadItemFieldRef {
    uint32_t id = 0;
    ReadItemKind kind = ReadItemKind::Contact;
    uint16_t row = 0;
};

template <class Table>
constexpr size_t ReadItemPropertyRows(const Table& table) {
    return static_cast<size_t>(std::count_if(table.begin(), table.end(), [](const auto& f) { return f.id != 0; }));
}

constexpr size_t kReadItemFieldRefCount = ReadItemPropertyRows(kPstContactFieldTable) +
                                          ReadItemPropertyRows(kPstAppointmentFieldTable) +
                                          ReadItemPropertyRows(kPstJournalFieldTable) +
                                          ReadItemPropertyRows(kPstNoteFieldTable) +
                                          ReadItemPropertyRows(kPstTaskFieldTable);

constexpr auto kReadItemFieldRefs = [] {
    std::array<ReadItemFieldRef, kReadItemFieldRefCount> refs{};
    size_t n = 0;
    const auto add = [&](const auto& table, ReadItemKind kind) {
        for (size_t i = 0; i < table.size(); ++i)
            if (table[i].id != 0) refs[n++] = {table[i].id, kind, static_cast<uint16_t>(i)};
    };
    add(kPstContactFieldTable, ReadItemKind::Contact);
    add(kPstAppointmentFieldTable, ReadItemKind::Appointment);
    add(kPstJournalFieldTable, ReadItemKind::Journal);
    add(kPstNoteFieldTable, ReadItemKind::Note);
    add(kPstTaskFieldTable, ReadItemKind::Task);
    std::sort(refs.begin(), refs.end(), [](const ReadItemFieldRef& a, const ReadItemFieldRef& b) {
        return a.id != b.id ? a.id < b.id : a.row < b.row;
    });
    return refs;
}();

// An id fills fields of one sub-record only, and none of the by-id keyword
// candidates.
constexpr bool ReadItemFieldRefsAreSound() {
    for (size_t i = 0; i < kReadItemFieldRefs.size(); ++i) {
        if (i > 0 && kReadItemFieldRefs[i - 1].id == kReadItemFieldRefs[i].id &&
            kReadItemFieldRefs[i - 1].kind != kReadItemFieldRefs[i].kind)
            return false;
        for (const uint32_t k : kReadItemKeywordIds)
            if (k == kReadItemFieldRefs[i].id) return false;
    }
    return true;
}
static_assert(ReadItemFieldRefsAreSound());

std::pair<const ReadItemFieldRef*, const ReadItemFieldRef*> ReadItemFieldRows(uint32_t id) {
    const auto [first, last] = std::equal_range(
        kReadItemFieldRefs.begin(), kReadItemFieldRefs.end(), ReadItemFieldRef{id},
        [](const ReadItemFieldRef& a, const ReadItemFieldRef& b) { return a.id < b.id; });
    return {first, last};
}

// One field row applied to its sub-record by the row's store rule.
template <class L, class Rec>
void ReadItemStore(const PstFieldDef<Rec>& f, const PstPropValue& v, Rec& rec) {
    std::visit(
        [&](auto member) {
            auto& place = rec.*member;
            using Place = std::remove_reference_t<decltype(place)>;
            if constexpr (std::is_same_v<Place, uint32_t>) {
                place = v.size;  // the size rule: stored with or without data
            } else if constexpr (std::is_same_v<Place, PstText>) {
                ReadItemText<L>(v, place);
            } else if constexpr (std::is_same_v<Place, PstBytes>) {
                ReadItemCopy(v, place);
            } else if constexpr (std::is_same_v<Place, int32_t>) {
                ReadItemNumber(v, place);
            } else if constexpr (std::is_same_v<Place, uint16_t>) {
                if (v.HasData()) place = static_cast<uint16_t>(ReadItemLe32(v));
            } else {
                static_assert(std::is_same_v<Place, bool>);
                if (v.HasData()) place = (ReadItemLe32(v) & 0xFFFFu) != 0;
            }
        },
        f.member);
}

template <class Rec>
bool ReadItemFieldIsSet(const PstFieldDef<Rec>& f, const Rec& rec) {
    const auto* text = std::get_if<PstText Rec::*>(&f.member);
    return text != nullptr && (rec.**text).has_value();
}

// One mapping call: the class-classified mark and the cursor live here.
template <class L>
class ReadItemMapper {
public:
    ReadItemMapper(PstItem& item, bool own) : m_item(item), m_own(own), m_attachment(item.pCurAttachment) {}

    void Map(PstPropValue& v) {
        if (MapItemSlot(v) || MapMail(v) || MapFolder(v) || MapAttachment(v) || MapKeywordOrContact(v)) return;
        // Unknown ids lose their data: only mapped values keep theirs.
        v.data.clear();
        v.data.shrink_to_fit();
    }

private:
    static constexpr PstKind kKind = L::kKind;

    // Item slots, the display name, the contact marker and the ids passed over.
    bool MapItemSlot(const PstPropValue& v) {
        switch (v.id) {
        case kPstPropMessageClass:
            if (!m_classified) {
                ReadItemText<L>(v, m_item.pszMessageClass);
                m_classified = ClassifyMessageClass(m_item, kKind);
            }
            return true;
        case kPstPropContainerClass:
            ReadItemText<L>(v, m_item.pszMessageClass);
            ClassifyContainerClass(m_item);
            return true;
        case kPstPropDisplayName:
            if (m_own) {
                if constexpr (kReadItemUnicode<L>) m_item.Mail();
                ReadItemText<L>(v, m_item.pszDisplayName);
                ReadItemText<L>(v, m_item.Contact().pszFileAs);
            }
            return true;
        case 0x3004:
            if constexpr (kReadItemUnicode<L>) m_item.Mail();
            ReadItemText<L>(v, m_item.pszComment);
            return true;
        case 0x3007:
            if constexpr (kReadItemUnicode<L>) m_item.Mail();
            ReadItemCopy(v, m_item.pCreationTime);
            return true;
        case 0x3008:
            if constexpr (kReadItemUnicode<L>) m_item.Mail();
            ReadItemCopy(v, m_item.pLastModificationTime);
            return true;
        case 0x8044:  // marks a contact, stores nothing
            m_item.Contact();
            return true;
        case 0x80A5: return true;
        case 0x8112: return kReadItemUnicode<L>;
        case kPstPropMembers:
            ParseOneOffEntryIds(v.HasData() ? v.Bytes() : std::span<const uint8_t>{}, m_item);
            return true;
        default: return false;
        }
    }

    void MapBody(const PstPropValue& v, PstMailFields& mail) {
        ReadItemText<L>(v, mail.pszBody);
        mail.cchBody = kReadItemUnicode<L> ? v.size / 2 : v.size;
    }

    void MapSubject(const PstPropValue& v, PstMailFields& mail) {
        mail.pSubject = PstSubject{};
        if (!v.HasData() || v.size <= kReadItemSubjectMinBytes) {
            mail.pSubject.reset();
            return;
        }
        const auto bytes = v.Bytes();
        PstSubject& subject = *mail.pSubject;
        if (bytes[0] >= kReadItemPrintableFirst && bytes[0] <= kReadItemPrintableLast) {
            ReadItemText<L>(bytes, true, subject.pszText);
            return;
        }
        // A marker character, then the prefix length, then the text.
        constexpr size_t lengthAt = kReadItemUnicode<L> ? 2 : 1;
        constexpr size_t textAt = kReadItemUnicode<L> ? 4 : 2;
        subject.nMarker = static_cast<int8_t>(bytes[0]);
        subject.nPrefixLength = static_cast<int8_t>(bytes[lengthAt]);
        // A 3-byte Unicode value has no text after its marker units.
        ReadItemText<L>(bytes.size() > textAt ? bytes.subspan(textAt) : std::span<const uint8_t>{}, true,
                        subject.pszText);
    }

    bool MapMail(const PstPropValue& v) {
        PstText PstMailFields::*text = nullptr;
        PstBytes PstMailFields::*copy = nullptr;
        switch (v.id) {
        case 0x1000: MapBody(v, m_item.Mail()); return true;
        case kPstPropBodyFallback: {
            PstMailFields& mail = m_item.Mail();
            if (!mail.pszBody || (kReadItemUnicode<L> && mail.cchBody == 0)) MapBody(v, mail);
            return true;
        }
        case kPstPropSubject: MapSubject(v, m_item.Mail()); return true;
        case kPstPropHtmlBody: {
            PstMailFields& mail = m_item.Mail();
            if (v.HasData()) {
                const auto bytes = v.Bytes();
                std::string html(kReadItemHtmlOpen);
                html.append(bytes.begin(), bytes.end());
                html.append(kReadItemHtmlClose);
                mail.pszHtmlBody = std::move(html);
            }
            return true;
        }
        case 0x0E07: ReadItemNumber(v, m_item.Mail().nMessageFlags); return true;
        case 0x1090: ReadItemNumber(v, m_item.Mail().nFlagStatus); return true;
        case 0x0017: ReadItemNumber(v, m_item.Mail().nImportance); return true;
        case 0x1080: ReadItemNumber(v, m_item.Mail().nIconIndex); return true;
        case 0x1009:
            ReadItemCopy(v, m_item.Mail().pRtfCompressed);
            m_item.Mail().cbRtfCompressed = v.size;
            return true;
        case 0x853A:
            ReadItemCopy(v, m_item.Mail().pContacts);
            m_item.Mail().cbContacts = v.size;
            return true;
        case 0x0039: copy = &PstMailFields::pSubmitTime; break;
        case 0x0071: copy = &PstMailFields::pConversationIndex; break;
        case 0x0E06: copy = &PstMailFields::pDeliveryTime; break;
        case 0x0E02: text = &PstMailFields::pszDisplayBcc; break;
        case 0x0E03: text = &PstMailFields::pszDisplayCc; break;
        case 0x0E04: text = &PstMailFields::pszDisplayTo; break;
        case 0x007D: text = &PstMailFields::pszTransportHeaders; break;
        case 0x1042: text = &PstMailFields::pszInReplyToId; break;
        case 0x1035: text = &PstMailFields::pszInternetMessageId; break;
        case 0x0051: text = &PstMailFields::pszReceivedBySearchKey; break;
        case 0x0052: text = &PstMailFields::pszRcvdRepresentingSearchKey; break;
        case 0x003B: text = &PstMailFields::pszSentRepresentingSearchKey; break;
        case 0x0042: text = &PstMailFields::pszSentRepresentingName; break;
        case 0x0C1D: text = &PstMailFields::pszSenderSearchKey; break;
        case 0x0070: text = &PstMailFields::pszConversationTopic; break;
        case 0x0075: text = &PstMailFields::pszReceivedByAddrType; break;
        case 0x0076: text = &PstMailFields::pszReceivedByEmail; break;
        case 0x0077: text = &PstMailFields::pszRcvdRepresentingAddrType; break;
        case 0x0078: text = &PstMailFields::pszRcvdRepresentingEmail; break;
        case 0x0050: text = &PstMailFields::pszReplyRecipientNames; break;
        case 0x1046: text = &PstMailFields::pszOrigMessageId; break;
        case 0x0064: text = &PstMailFields::pszSentRepresentingAddrType; break;
        case 0x0065: text = &PstMailFields::pszSentRepresentingEmail; break;
        case 0x0C1E: text = &PstMailFields::pszSenderAddrType; break;
        case 0x0C1F: text = &PstMailFields::pszSenderEmail; break;
        default: return false;
        }
        PstMailFields& mail = m_item.Mail();
        if (text != nullptr) ReadItemText<L>(v, mail.*text);
        if (copy != nullptr) ReadItemCopy(v, mail.*copy);
        return true;
    }

    bool MapFolder(const PstPropValue& v) {
        switch (v.id) {
        case 0x35E3: ReadItemCopy(v, m_item.Folder().pWastebasketEntryId); return true;
        case 0x3602: ReadItemNumber(v, m_item.Folder().nContentCount); return true;
        case 0x35E7: ReadItemCopy(v, m_item.Folder().pFinderEntryId); return true;
        case 0x35E0: ReadItemCopy(v, m_item.Folder().pIpmSubtreeEntryId); return true;
        case 0x3603: ReadItemNumber(v, m_item.Folder().nContentUnread); return true;
        default: return false;
        }
    }

    // Attachment fields, applied only while the call's cursor is set.
    bool MapAttachment(const PstPropValue& v) {
        PstText PstAttachment::*text = nullptr;
        switch (v.id) {
        case 0x3704: text = &PstAttachment::pszFileName; break;
        case 0x3707: text = &PstAttachment::pszLongFileName; break;
        case 0x370E: text = &PstAttachment::pszMimeTag; break;
        case 0x3712: text = &PstAttachment::pszContentId; break;
        case 0x3713: text = &PstAttachment::pszContentLocation; break;
        case 0x3701:
        case 0x0E20:
            if (m_attachment != nullptr) {
                ReadItemCopy(v, m_attachment->pData);
                m_attachment->cbData = v.size;
            }
            return true;
        case kPstPropAttachRowId:
            if (m_attachment != nullptr) ReadItemNumber(v, m_attachment->nRowId);
            return true;
        default: return false;
        }
        if (m_attachment != nullptr) ReadItemText<L>(v, m_attachment->*text);
        return true;
    }

    // Keyword candidates by id alone, then the fields of the kind tables
    // (contact fields with the candidates by name or shape among them).
    bool MapKeywordOrContact(const PstPropValue& v) {
        if (ReadItemIsKeywordId(v.id)) {
            TakeKeywords(v);
            return true;
        }
        const auto [first, last] = ReadItemFieldRows(v.id);
        if (first == last) return false;
        for (const ReadItemFieldRef* r = first; r != last; ++r) {
            switch (r->kind) {
            case ReadItemKind::Contact: MapContactField(kPstContactFieldTable[r->row], v); break;
            case ReadItemKind::Appointment:
                ReadItemStore<L>(kPstAppointmentFieldTable[r->row], v, m_item.Appointment());
                break;
            case ReadItemKind::Journal: ReadItemStore<L>(kPstJournalFieldTable[r->row], v, m_item.Journal()); break;
            case ReadItemKind::Note: ReadItemStore<L>(kPstNoteFieldTable[r->row], v, m_item.Note()); break;
            case ReadItemKind::Task: ReadItemStore<L>(kPstTaskFieldTable[r->row], v, m_item.Task()); break;
            }
        }
        return true;
    }

    void MapContactField(const PstFieldDef<PstContactFields>& f, const PstPropValue& v) {
        // The display name is taken by the item slot; in calls for attachments
        // the own-only fields are passed over.
        if ((f.flags & kPstFieldDisplayName) != 0 || ((f.flags & kPstFieldOwnOnly) != 0 && !m_own)) return;
        if ((f.flags & kPstFieldMailFirst) != 0) m_item.Mail();
        if (!kReadItemUnicode<L> && (f.flags & kPstFieldKeywordByShapeAnsi) != 0) {
            if (TakeKeywords(v)) return;
        } else if ((f.flags & kPstFieldKeywordByName) != 0 && v.name == kReadItemKeywordsName) {
            TakeKeywords(v);  // taken or not, nothing is stored in the contact
            return;
        }
        PstContactFields& contact = m_item.Contact();
        if ((f.flags & kPstFieldFirstOnly) != 0 && ReadItemFieldIsSet(f, contact)) return;
        ReadItemStore<L>(f, v, contact);
    }

    bool TakeKeywords(const PstPropValue& v) {
        PstMailFields& mail = m_item.Mail();
        if (!v.HasData() || mail.pKeywords || v.size <= kPstKeywordMinBytes) return false;
        const auto count = static_cast<int32_t>(ReadItemLe32(v));
        if (count < kPstKeywordMinCount || count > kPstKeywordMaxCount) return false;
        ReadItemCopy(v, mail.pKeywords);
        mail.cbKeywords = v.size;
        return true;
    }

    PstItem& m_item;
    const bool m_own;
    PstAttachment* const m_attachment;
    bool m_classified = false;
};

}  // namespace

template <class Layout>
int MapItemProperties(PstPropRow* row, PstItem* item, int ownProperties) {
    if (row == nullptr || item == nullptr) return -1;
    ReadItemMapper<Layout> mapper(*item, ownProperties != 0);
    for (PstPropValue& v : row->values) mapper.Map(v);
    return 0;
}

template <class Layout>
std::unique_ptr<PstItem> ReadItemBlocks(PstRef dataBlock, const PstSubnodeList& subnodes, PstRef itemSubnodeBlock,
                                        const PstItemRead& read) {
    if (dataBlock == kPstNone) return nullptr;
    PstPropRows own = ReadHeapNode<Layout>(PstHeapRead{read.index, read.file, subnodes}, dataBlock);
    if (own.empty()) return nullptr;
    auto item = std::make_unique<PstItem>();
    if (MapItemProperties<Layout>(&own.front(), item.get(), 1) != 0) return nullptr;
    own.clear();
    if (subnodes.empty()) return item;

    // A subnode's own values live in its nested subnode tree, whose ids
    // repeat those of other nested trees (of other attachments, of the
    // recipient table): each is read with its own list, the item's flat
    // list only the fallback for a subnode without one.
    const auto ownSubnodes = [&](uint32_t nid) {
        return itemSubnodeBlock == kPstNone ? PstSubnodeList{}
                                            : FindSubnodeTree<Layout>(read.index, read.file, nid, itemSubnodeBlock);
    };
    const PstRef tableBlock = FindSubnode(subnodes, kPstAttachmentTableNid);
    if (tableBlock == kPstNone) return item;
    item->pAttachments.reset();
    item->pCurAttachment = nullptr;
    const PstSubnodeList tableOwn = ownSubnodes(kPstAttachmentTableNid);
    PstPropRows rows = ReadHeapNode<Layout>(PstHeapRead{read.index, read.file, tableOwn.empty() ? subnodes : tableOwn},
                                            tableBlock);
    if (rows.empty()) {
        // A message stays readable without its attachments; other items do not.
        if (!item->pMail) return nullptr;
        return item;
    }

    for (size_t i = 0; i < rows.size(); ++i) item->AppendAttachment();
    item->pCurAttachment = item->pAttachments.get();
    size_t handled = 0;
    for (PstPropRow& row : rows) {
        if (item->pCurAttachment == nullptr) break;
        ++handled;
        if (MapItemProperties<Layout>(&row, item.get(), 0) == 0)
            item->pCurAttachment = item->pCurAttachment->pNext.get();
        row = PstPropRow{};
    }

    PstAttachment* attachment = item->pAttachments.get();
    for (size_t i = 0; i < handled && attachment != nullptr; ++i, attachment = attachment->pNext.get()) {
        item->pCurAttachment = attachment;
        const PstRef object = FindSubnode(subnodes, attachment->nRowId);
        if (object == kPstNone) continue;  // keeps what its table row gave
        const PstSubnodeList own = ownSubnodes(attachment->nRowId);
        const PstHeapRead objectRead{read.index, read.file,        own.empty() ? subnodes : own,
                                     true,       itemSubnodeBlock, read.onEmbedded,
                                     read.depth, read.embeddedSeen};
        PstPropRows objectRows = ReadHeapNode<Layout>(objectRead, object);
        if (!objectRows.empty()) MapItemProperties<Layout>(&objectRows.front(), item.get(), 0);
    }
    item->pCurAttachment = item->pAttachments.get();
    return item;
}

template <class Layout>
std::unique_ptr<PstItem> ReadItem(const PstNode* node, const PstItemRead& read) {
    if (node == nullptr || node->dataBlock == kPstNone) return nullptr;
    const PstSubnodeList subnodes = node->subBlock == kPstNone
                                        ? PstSubnodeList{}
                                        : ReadSubnodeTree<Layout>(read.index, read.file, node->subBlock);
    return ReadItemBlocks<Layout>(node->dataBlock, subnodes, node->subBlock, read);
}

template int MapItemProperties<UnicodeLayout>(PstPropRow*, PstItem*, int);
template int MapItemProperties<AnsiLayout>(PstPropRow*, PstItem*, int);
template std::unique_ptr<PstItem> ReadItemBlocks<UnicodeLayout>(PstRef, const PstSubnodeList&, PstRef,
                                                                const PstItemRead&);
template std::unique_ptr<PstItem> ReadItemBlocks<AnsiLayout>(PstRef, const PstSubnodeList&, PstRef, const PstItemRead&);
template std::unique_ptr<PstItem> ReadItem<UnicodeLayout>(const PstNode*, const PstItemRead&);
template std::unique_ptr<PstItem> ReadItem<AnsiLayout>(const PstNode*, const PstItemRead&);

}  // namespace morvane::pst
