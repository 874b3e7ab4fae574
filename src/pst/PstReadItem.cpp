#include "pst/PstReadItem.h"

#include <algorithm>
#include <array>
#include <cstdio>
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
namespace pst_read_item {

constexpr std::string_view kHtmlOpen = "<HTML><BODY>";
constexpr std::string_view kHtmlClose = "</BODY></HTML>";
constexpr std::string_view kKeywordsName = "Keywords";
constexpr uint8_t kPrintableFirst = 0x20;
constexpr uint8_t kPrintableLast = 0x7E;
// Subject markers: Unicode keeps the prefix length in byte 2 and the text
// from byte 4; ANSI in byte 1 and from byte 2.
constexpr uint32_t kSubjectMinBytes = 2;

// Keyword candidates by id alone (both layouts; ANSI files add 0x804F).
constexpr std::array<uint32_t, 24> kKeywordIds = {0x800E, 0x800F, 0x8010, 0x8015, 0x8016, 0x8019, 0x801D, 0x801E,
                                                  0x801F, 0x8021, 0x8022, 0x8024, 0x8026, 0x8029, 0x803B, 0x8043,
                                                  0x8047, 0x804A, 0x804C, 0x8066, 0x8069, 0x806F, 0x8097, 0x809D};

template <class L>
constexpr bool kUnicode = L::kKind == PstKind::Unicode;

// The number in the first four value bytes; a shorter value is read in its
// own width (the missing high bytes are zero).
uint32_t ValueNumber(const PstPropValue& v) {
    const auto b = v.Bytes();
    switch (std::min<size_t>(b.size(), 4)) {
    case 4: return bytes::Le32(b, 0);
    case 3: return bytes::Le24(b, 0);
    case 2: return bytes::Le16(b, 0);
    case 1: return bytes::U8(b, 0);
    default: return 0;
    }
}

// 8-bit text up to its first zero byte.
std::string Narrow(std::span<const uint8_t> bytes) {
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    return std::string(bytes.begin(), end);
}

// The text rule: UTF-16 to UTF-8 (Unicode) or the bytes (ANSI); a value
// without data leaves the field as it was.
template <class L>
void ReadText(std::span<const uint8_t> bytes, bool hasData, PstText& place) {
    if (!hasData) return;
    if constexpr (kUnicode<L>) {
        place = Utf16ToUtf8Text(bytes);  // in full: no cut at size / 2
    } else {
        place = Narrow(bytes);
    }
}

template <class L>
void ReadText(const PstPropValue& v, PstText& place) {
    ReadText<L>(v.Bytes(), v.HasData(), place);
}

void CopyValue(const PstPropValue& v, PstBytes& place) {
    if (!v.HasData()) return;
    const auto bytes = v.Bytes();
    place = std::vector<uint8_t>(bytes.begin(), bytes.end());
}

template <class T>
void ReadNumber(const PstPropValue& v, T& place) {
    if (v.HasData()) place = static_cast<T>(ValueNumber(v));
}

bool IsKeywordId(uint32_t id) { return std::find(kKeywordIds.begin(), kKeywordIds.end(), id) != kKeywordIds.end(); }

// The rows of the kind field tables by property id, sorted, for one binary
// search per value. Rows without a property (id 0) are left out.
enum class FieldKind : uint8_t { Contact, Appointment, Journal, Note, Task };

struct FieldRef {
    uint32_t id = 0;
    FieldKind kind = FieldKind::Contact;
    uint16_t row = 0;
};

template <class Table>
constexpr size_t PropertyRows(const Table& table) {
    return static_cast<size_t>(std::count_if(table.begin(), table.end(), [](const auto& f) { return f.id != 0; }));
}

constexpr size_t kFieldRefCount = PropertyRows(kPstContactFieldTable) + PropertyRows(kPstAppointmentFieldTable) +
                                  PropertyRows(kPstJournalFieldTable) + PropertyRows(kPstNoteFieldTable) +
                                  PropertyRows(kPstTaskFieldTable);

constexpr auto kFieldRefs = [] {
    std::array<FieldRef, kFieldRefCount> refs{};
    size_t n = 0;
    const auto add = [&](const auto& table, FieldKind kind) {
        for (size_t i = 0; i < table.size(); ++i)
            if (table[i].id != 0) refs[n++] = {table[i].id, kind, static_cast<uint16_t>(i)};
    };
    add(kPstContactFieldTable, FieldKind::Contact);
    add(kPstAppointmentFieldTable, FieldKind::Appointment);
    add(kPstJournalFieldTable, FieldKind::Journal);
    add(kPstNoteFieldTable, FieldKind::Note);
    add(kPstTaskFieldTable, FieldKind::Task);
    std::sort(refs.begin(), refs.end(),
              [](const FieldRef& a, const FieldRef& b) { return a.id != b.id ? a.id < b.id : a.row < b.row; });
    return refs;
}();

// An id fills fields of one sub-record only, and none of the by-id keyword
// candidates.
constexpr bool FieldRefsAreSound() {
    for (size_t i = 0; i < kFieldRefs.size(); ++i) {
        if (i > 0 && kFieldRefs[i - 1].id == kFieldRefs[i].id && kFieldRefs[i - 1].kind != kFieldRefs[i].kind)
            return false;
        for (const uint32_t k : kKeywordIds)
            if (k == kFieldRefs[i].id) return false;
    }
    return true;
}
static_assert(FieldRefsAreSound());

std::pair<const FieldRef*, const FieldRef*> FieldRows(uint32_t id) {
    const auto [first, last] = std::equal_range(kFieldRefs.begin(), kFieldRefs.end(), FieldRef{id},
                                                [](const FieldRef& a, const FieldRef& b) { return a.id < b.id; });
    return {first, last};
}

// One field row applied to its sub-record by the row's store rule.
template <class L, class Rec>
void StoreField(const PstFieldDef<Rec>& f, const PstPropValue& v, Rec& rec) {
    std::visit(
        [&](auto member) {
            auto& place = rec.*member;
            using Place = std::remove_reference_t<decltype(place)>;
            if constexpr (std::is_same_v<Place, uint32_t>) {
                place = v.size;  // the size rule: stored with or without data
            } else if constexpr (std::is_same_v<Place, PstText>) {
                ReadText<L>(v, place);
            } else if constexpr (std::is_same_v<Place, PstBytes>) {
                CopyValue(v, place);
            } else if constexpr (std::is_same_v<Place, int32_t>) {
                ReadNumber(v, place);
            } else if constexpr (std::is_same_v<Place, uint16_t>) {
                if (v.HasData()) place = static_cast<uint16_t>(ValueNumber(v));
            } else {
                static_assert(std::is_same_v<Place, bool>);
                if (v.HasData()) place = (ValueNumber(v) & 0xFFFFu) != 0;
            }
        },
        f.member);
}

template <class Rec>
bool FieldIsSet(const PstFieldDef<Rec>& f, const Rec& rec) {
    const auto* text = std::get_if<PstText Rec::*>(&f.member);
    return text != nullptr && (rec.**text).has_value();
}

// One mapping call: the class-classified mark and the cursor live here.
template <class L>
class Mapper {
public:
    Mapper(PstItem& item, bool own) : m_item(item), m_own(own), m_attachment(item.pCurAttachment) {}

    void Map(PstPropValue& v) {
        // A named property whose number is below the named range (a meeting
        // property such as the month-of-year mask, 0x0017) is not the tagged
        // property of that number (0x0017 importance): it maps to nothing.
        if (v.named && v.id < kPstNamedPropFirst) {
            v.data.clear();
            v.data.shrink_to_fit();
            return;
        }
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
                ReadText<L>(v, m_item.pszMessageClass);
                m_classified = ClassifyMessageClass(m_item, kKind);
            }
            return true;
        case kPstPropContainerClass:
            ReadText<L>(v, m_item.pszMessageClass);
            ClassifyContainerClass(m_item);
            return true;
        case kPstPropDisplayName:
            if (m_own) {
                if constexpr (kUnicode<L>) m_item.Mail();
                ReadText<L>(v, m_item.pszDisplayName);
                ReadText<L>(v, m_item.Contact().pszFileAs);
            }
            return true;
        case 0x3004:
            if constexpr (kUnicode<L>) m_item.Mail();
            ReadText<L>(v, m_item.pszComment);
            return true;
        case 0x3007:
            if constexpr (kUnicode<L>) m_item.Mail();
            CopyValue(v, m_item.pCreationTime);
            return true;
        case 0x3008:
            if constexpr (kUnicode<L>) m_item.Mail();
            CopyValue(v, m_item.pLastModificationTime);
            return true;
        case 0x8044:  // marks a contact, stores nothing
            m_item.Contact();
            return true;
        case 0x80A5: return true;
        case 0x8112: return kUnicode<L>;
        case kPstPropMembers:
            ParseOneOffEntryIds(v.HasData() ? v.Bytes() : std::span<const uint8_t>{}, m_item);
            return true;
        default: return false;
        }
    }

    void MapBody(const PstPropValue& v, PstMailFields& mail) {
        ReadText<L>(v, mail.pszBody);
        mail.cchBody = kUnicode<L> ? v.size / 2 : v.size;
    }

    void MapSubject(const PstPropValue& v, PstMailFields& mail) {
        mail.pSubject = PstSubject{};
        if (!v.HasData() || v.size <= kSubjectMinBytes) {
            mail.pSubject.reset();
            return;
        }
        const auto bytes = v.Bytes();
        PstSubject& subject = *mail.pSubject;
        if (bytes[0] >= kPrintableFirst && bytes[0] <= kPrintableLast) {
            ReadText<L>(bytes, true, subject.pszText);
            return;
        }
        // A marker character, then the prefix length, then the text.
        constexpr size_t lengthAt = kUnicode<L> ? 2 : 1;
        constexpr size_t textAt = kUnicode<L> ? 4 : 2;
        subject.nMarker = static_cast<int8_t>(bytes[0]);
        subject.nPrefixLength = static_cast<int8_t>(bytes[lengthAt]);
        // A 3-byte Unicode value has no text after its marker units.
        ReadText<L>(bytes.size() > textAt ? bytes.subspan(textAt) : std::span<const uint8_t>{}, true, subject.pszText);
    }

    bool MapMail(const PstPropValue& v) {
        PstText PstMailFields::*text = nullptr;
        PstBytes PstMailFields::*copy = nullptr;
        switch (v.id) {
        case 0x1000: MapBody(v, m_item.Mail()); return true;
        case kPstPropBodyFallback: {
            PstMailFields& mail = m_item.Mail();
            if (!mail.pszBody || (kUnicode<L> && mail.cchBody == 0)) MapBody(v, mail);
            return true;
        }
        case kPstPropSubject: MapSubject(v, m_item.Mail()); return true;
        case kPstPropHtmlBody: {
            PstMailFields& mail = m_item.Mail();
            if (v.HasData()) {
                const auto bytes = v.Bytes();
                std::string html(kHtmlOpen);
                html.append(bytes.begin(), bytes.end());
                html.append(kHtmlClose);
                mail.pszHtmlBody = std::move(html);
            }
            return true;
        }
        case 0x0E07: ReadNumber(v, m_item.Mail().nMessageFlags); return true;
        case 0x1090: ReadNumber(v, m_item.Mail().nFlagStatus); return true;
        case 0x0017: ReadNumber(v, m_item.Mail().nImportance); return true;
        case 0x1080: ReadNumber(v, m_item.Mail().nIconIndex); return true;
        case 0x1009:
            CopyValue(v, m_item.Mail().pRtfCompressed);
            m_item.Mail().cbRtfCompressed = v.size;
            return true;
        case 0x853A:
            CopyValue(v, m_item.Mail().pContacts);
            m_item.Mail().cbContacts = v.size;
            return true;
        case 0x0026: copy = &PstMailFields::pPriority; break;
        case 0x0036: copy = &PstMailFields::pSensitivity; break;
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
        case 0x0C1A: text = &PstMailFields::pszSenderName; break;
        case 0x0C1E: text = &PstMailFields::pszSenderAddrType; break;
        case 0x0C1F: text = &PstMailFields::pszSenderEmail; break;
        default: return false;
        }
        PstMailFields& mail = m_item.Mail();
        if (text != nullptr) ReadText<L>(v, mail.*text);
        if (copy != nullptr) CopyValue(v, mail.*copy);
        return true;
    }

    bool MapFolder(const PstPropValue& v) {
        switch (v.id) {
        case 0x35E3: CopyValue(v, m_item.Folder().pWastebasketEntryId); return true;
        case 0x3602: ReadNumber(v, m_item.Folder().nContentCount); return true;
        case 0x35E7: CopyValue(v, m_item.Folder().pFinderEntryId); return true;
        case 0x35E0: CopyValue(v, m_item.Folder().pIpmSubtreeEntryId); return true;
        case 0x3603: ReadNumber(v, m_item.Folder().nContentUnread); return true;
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
            if (m_attachment != nullptr && v.HasData()) {
                CopyValue(v, m_attachment->pData);
                m_attachment->cbData = v.size;
                m_attachment->bSizeOnly = v.id == 0x0E20;
            }
            return true;
        case kPstPropAttachRowId:
            if (m_attachment != nullptr) ReadNumber(v, m_attachment->nRowId);
            return true;
        case kPstPropAttachMethod:
            if (m_attachment != nullptr) ReadNumber(v, m_attachment->nMethod);
            return true;
        default: return false;
        }
        if (m_attachment != nullptr) ReadText<L>(v, m_attachment->*text);
        return true;
    }

    // Keyword candidates by id alone, then the fields of the kind tables
    // (contact fields with the candidates by name or shape among them).
    bool MapKeywordOrContact(const PstPropValue& v) {
        if (IsKeywordId(v.id)) {
            TakeKeywords(v);
            return true;
        }
        const auto [first, last] = FieldRows(v.id);
        if (first == last) return false;
        for (const FieldRef* r = first; r != last; ++r) {
            switch (r->kind) {
            case FieldKind::Contact: MapContactField(kPstContactFieldTable[r->row], v); break;
            case FieldKind::Appointment:
                StoreField<L>(kPstAppointmentFieldTable[r->row], v, m_item.Appointment());
                break;
            case FieldKind::Journal: StoreField<L>(kPstJournalFieldTable[r->row], v, m_item.Journal()); break;
            case FieldKind::Note: StoreField<L>(kPstNoteFieldTable[r->row], v, m_item.Note()); break;
            case FieldKind::Task: StoreField<L>(kPstTaskFieldTable[r->row], v, m_item.Task()); break;
            }
        }
        return true;
    }

    void MapContactField(const PstFieldDef<PstContactFields>& f, const PstPropValue& v) {
        // The display name is taken by the item slot; in calls for attachments
        // the own-only fields are passed over.
        if ((f.flags & kPstFieldDisplayName) != 0 || ((f.flags & kPstFieldOwnOnly) != 0 && !m_own)) return;
        if ((f.flags & kPstFieldMailFirst) != 0) m_item.Mail();
        if (!kUnicode<L> && (f.flags & kPstFieldKeywordByShapeAnsi) != 0) {
            if (TakeKeywords(v)) return;
        } else if ((f.flags & kPstFieldKeywordByName) != 0 && v.name == kKeywordsName) {
            TakeKeywords(v);  // taken or not, nothing is stored in the contact
            return;
        }
        PstContactFields& contact = m_item.Contact();
        if ((f.flags & kPstFieldFirstOnly) != 0 && FieldIsSet(f, contact)) return;
        StoreField<L>(f, v, contact);
    }

    bool TakeKeywords(const PstPropValue& v) {
        PstMailFields& mail = m_item.Mail();
        if (!v.HasData() || mail.pKeywords || v.size <= kPstKeywordMinBytes) return false;
        const auto count = static_cast<int32_t>(ValueNumber(v));
        if (count < kPstKeywordMinCount || count > kPstKeywordMaxCount) return false;
        CopyValue(v, mail.pKeywords);
        mail.cbKeywords = v.size;
        return true;
    }

    PstItem& m_item;
    const bool m_own;
    PstAttachment* const m_attachment;
    bool m_classified = false;
};

// ---- What a read could not give -------------------------------------------------

constexpr uint32_t kPropAttachData = 0x3701;

// Whether row lists id with a type but came without its data: the value's
// block (or subnode) could not be read.
bool LostValue(const PstPropRow& row, uint32_t id) {
    return std::any_of(row.values.begin(), row.values.end(),
                       [id](const PstPropValue& v) { return v.id == id && v.type != 0 && !v.HasData(); });
}

// A property id as the damage text names it ("0x0042").
std::string PropIdText(uint32_t id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", id);
    return buf;
}

// The parts of the item's own property context that could not be read: each
// body value listed without data, and the blocks the read left out (given
// with the first part lost, or as a property value when no body was lost).
void NoteOwnDamage(const PstPropRow& row, const PstReadProblems& problems, PstItemDamageList& out) {
    const size_t before = out.size();
    const std::pair<uint32_t, PstItemPart> bodies[] = {
        {kPstPropBody, PstItemPart::Body}, {kPstPropHtmlBody, PstItemPart::HtmlBody}, {0x1009, PstItemPart::RtfBody}};
    for (const auto& [id, part] : bodies)
        if (LostValue(row, id))
            out.push_back({part, {}, out.size() == before ? problems.List() : std::vector<PstReadProblem>{}, {}});
    // Any other value listed without its data is named by its id.
    for (const PstPropValue& v : row.values) {
        if (v.type == 0 || v.HasData() || std::any_of(std::begin(bodies), std::end(bodies), [&](const auto& b) {
                return b.first == v.id;
            }))
            continue;
        out.push_back({PstItemPart::Properties, PropIdText(v.id), out.size() == before ? problems.List()
                                                                                 : std::vector<PstReadProblem>{},
                       {}});
    }
    if (out.size() == before && !problems.Empty()) out.push_back({PstItemPart::Properties, {}, problems.List(), {}});
}

// An attachment's name for the damage text (UTF-8).
template <class L>
std::string AttachmentName(const PstAttachment& a) {
    const PstText& name = a.pszLongFileName ? a.pszLongFileName : a.pszFileName;
    if (!name) return {};
    if constexpr (kUnicode<L>) return *name;
    else return NarrowToUtf8(*name);
}

// Whether every block a read left out was in fact taken despite its checksum.
bool OnlyTaken(const std::vector<PstReadProblem>& problems) {
    return !problems.empty() && std::all_of(problems.begin(), problems.end(),
                                            [](const PstReadProblem& p) { return p.fault == PstFault::ChecksumTaken; });
}

std::string HexId(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace pst_read_item
}  // namespace

template <class Layout>
int MapItemProperties(PstPropRow* row, PstItem* item, int ownProperties) {
    if (row == nullptr || item == nullptr) return -1;
    pst_read_item::Mapper<Layout> mapper(*item, ownProperties != 0);
    for (PstPropValue& v : row->values) {
        mapper.Map(v);
        if (ownProperties != 0 && v.HasData()) item->ownIds.push_back(v.id);
    }
    return 0;
}

std::string PstItemDamageText(const PstItemDamage& damage) {
    const std::string quoted = damage.name.empty() ? std::string() : " \"" + damage.name + "\"";
    std::string text;
    switch (damage.part) {
    case PstItemPart::Properties:
        text = !damage.name.empty()                        ? "property " + damage.name + " could not be read"
               : pst_read_item::OnlyTaken(damage.problems) ? "the item's properties are damaged"
                                                           : "a property value could not be read";
        break;
    case PstItemPart::Body: text = "the body could not be read"; break;
    case PstItemPart::HtmlBody: text = "the HTML body could not be read"; break;
    case PstItemPart::RtfBody: text = "the RTF body could not be read"; break;
    case PstItemPart::AttachmentTable: text = "the attachment table could not be read"; break;
    case PstItemPart::AttachmentTableDamaged: text = "the attachment table is damaged"; break;
    case PstItemPart::AttachmentDamaged:
        text = (quoted.empty() ? std::string("an attachment") : "attachment" + quoted) + " is damaged";
        break;
    case PstItemPart::SubnodeTreeDamaged: text = "the item's subnode tree is damaged"; break;
    case PstItemPart::SubnodeTreeElsewhere:
        text = "the item's subnode tree was read from an older copy of its entry, its own entry's id being damaged";
        break;
    case PstItemPart::RecipientTable:
        text = pst_read_item::OnlyTaken(damage.problems) ? "the recipient table is damaged"
                                                         : "the recipient table could not be read";
        break;
    case PstItemPart::Attachment:
        text = (quoted.empty() ? std::string("an attachment") : "attachment" + quoted) + " could not be read";
        break;
    case PstItemPart::EmbeddedItem:
        text = (quoted.empty() ? std::string("an embedded message") : "embedded message" + quoted) +
               (damage.detail.empty() ? " could not be read" : " was not saved: " + damage.detail);
        break;
    case PstItemPart::EmbeddedItemPart:
        text = (quoted.empty() ? std::string("an embedded message") : "embedded message" + quoted) +
               " was saved without part of it";
        if (!damage.detail.empty()) text += ": " + damage.detail;
        break;
    }
    for (size_t i = 0; i < damage.problems.size(); ++i) {
        const PstReadProblem& p = damage.problems[i];
        text += (i == 0 ? " (" : "; ") + std::string("block ") + pst_read_item::HexId(p.bid) + ": " +
                PstFaultText(p.fault);
    }
    if (!damage.problems.empty()) text += ")";
    if ((damage.part == PstItemPart::AttachmentTable || damage.part == PstItemPart::AttachmentTableDamaged ||
         damage.part == PstItemPart::RecipientTable) &&
        !damage.detail.empty())
        text += ": " + damage.detail;
    return text;
}

std::string PstItemDamageText(const PstItemDamageList& list) {
    std::string text;
    for (const PstItemDamage& d : list) text += (text.empty() ? "" : "; ") + PstItemDamageText(d);
    return text;
}

template <class Layout>
std::unique_ptr<PstItem> ReadItemBlocks(PstRef dataBlock, const PstSubnodeList& subnodes, PstRef itemSubnodeBlock,
                                        const PstItemRead& read) {
    if (dataBlock == kPstNone) return nullptr;
    // What the item lists but cannot give, handed on once the item is made.
    PstItemDamageList damage;
    const auto done = [&](std::unique_ptr<PstItem> item) {
        if (item && read.damage != nullptr) read.damage->insert(read.damage->end(), damage.begin(), damage.end());
        return item;
    };
    PstPropRows own;
    {
        const PstReadProblems problems;
        own = ReadHeapNode<Layout>(PstHeapRead{read.index, read.file, subnodes}, dataBlock);
        if (own.empty()) return nullptr;
        pst_read_item::NoteOwnDamage(own.front(), problems, damage);
    }
    auto item = std::make_unique<PstItem>();
    if (MapItemProperties<Layout>(&own.front(), item.get(), 1) != 0) return nullptr;
    own.clear();
    if (subnodes.empty()) return done(std::move(item));

    // A subnode's own values live in its nested subnode tree, whose ids
    // repeat those of other nested trees (of other attachments, of the
    // recipient table): each is read with its own list, the item's flat
    // list only the fallback for a subnode without one.
    const auto ownSubnodes = [&](uint32_t nid) {
        return itemSubnodeBlock == kPstNone ? PstSubnodeList{}
                                            : FindSubnodeTree<Layout>(read.index, read.file, nid, itemSubnodeBlock);
    };
    const PstRef tableBlock = FindSubnode(subnodes, kPstAttachmentTableNid);
    if (tableBlock == kPstNone) return done(std::move(item));
    item->pAttachments.reset();
    item->pCurAttachment = nullptr;
    PstPropRows rows;
    {
        const PstReadProblems problems;
        const PstSubnodeList tableOwn = ownSubnodes(kPstAttachmentTableNid);
        rows = ReadHeapNode<Layout>(PstHeapRead{read.index, read.file, tableOwn.empty() ? subnodes : tableOwn},
                                    tableBlock);
        if (rows.empty()) {
            // A message stays readable without its attachments; other items do not.
            if (!item->pMail) return nullptr;
            damage.push_back({PstItemPart::AttachmentTable, {}, problems.List(), {}});
            return done(std::move(item));
        }
        // A table read from damaged bytes: what it gave is kept, and told.
        if (!problems.Empty()) {
            const size_t listed = rows.front().rowCount;
            damage.push_back({PstItemPart::AttachmentTableDamaged,
                              {},
                              problems.List(),
                              rows.size() < listed
                                  ? std::to_string(rows.size()) + " of its " + std::to_string(listed) + " rows read"
                                  : "all its " + std::to_string(listed) + " rows read"});
        }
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
        // An attachment whose object, or whose data, cannot be read is one
        // the item lists but cannot give.
        const PstReadProblems problems;
        bool lost = false;
        const PstRef object = FindSubnode(subnodes, attachment->nRowId);
        if (object == kPstNone) {
            lost = true;  // keeps what its table row gave
        } else {
            const PstSubnodeList own = ownSubnodes(attachment->nRowId);
            const PstHeapRead objectRead{read.index, read.file,        own.empty() ? subnodes : own,
                                         true,       itemSubnodeBlock, read.onEmbedded,
                                         read.depth, read.embeddedSeen};
            PstPropRows objectRows = ReadHeapNode<Layout>(objectRead, object);
            lost = objectRows.empty() || pst_read_item::LostValue(objectRows.front(), pst_read_item::kPropAttachData);
            if (!objectRows.empty()) {
                const bool leftOut = objectRows.front().recordCount > objectRows.front().values.size();
                MapItemProperties<Layout>(&objectRows.front(), item.get(), 0);
                // An object stored by value, read whole, whose data record
                // the heap left out holds an empty file: an empty value has
                // no heap allocation (heap id 0), and such values are not
                // handed on.
                if (!lost && problems.Empty() && leftOut && attachment->bSizeOnly &&
                    attachment->nMethod == kPstAttachByValue) {
                    attachment->pData.emplace();
                    attachment->cbData = 0;
                    attachment->bSizeOnly = false;
                }
            }
        }
        // Read whole from blocks taken despite their checksum: damaged, not lost.
        const bool onlyTaken = !lost && pst_read_item::OnlyTaken(problems.List());
        if (lost || !problems.Empty())
            damage.push_back({onlyTaken ? PstItemPart::AttachmentDamaged : PstItemPart::Attachment,
                              pst_read_item::AttachmentName<Layout>(*attachment),
                              problems.List(),
                              {}});
    }
    item->pCurAttachment = item->pAttachments.get();
    return done(std::move(item));
}

template <class Layout>
std::unique_ptr<PstItem> ReadItem(const PstNode* node, const PstItemRead& read) {
    if (node == nullptr || node->dataBlock == kPstNone) return nullptr;
    // Subnodes the flat list could not take in are told by the parts that
    // miss them; those no part names are told as a property value lost.
    PstItemDamageList damage;
    PstItemRead inner = read;
    inner.damage = &damage;
    PstSubnodeList subnodes;
    std::vector<PstReadProblem> flatProblems;
    if (node->subBlock != kPstNone) {
        const PstReadProblems problems;
        subnodes = ReadSubnodeTree<Layout>(read.index, read.file, node->subBlock);
        flatProblems = problems.List();
    } else if (node->bidSub != 0) {
        // A subnode tree id that names no block found: everything the tree
        // holds (large bodies, attachments, recipients) is lost, and the
        // parts that miss it say so.
        flatProblems.push_back({node->bidSub, read.index.MissingFault(node->bidSub)});
    }
    if (node->lostBidSub != 0)
        damage.push_back({PstItemPart::SubnodeTreeElsewhere,
                          {},
                          {{node->lostBidSub, read.index.MissingFault(node->lostBidSub)}},
                          {}});
    auto item = ReadItemBlocks<Layout>(node->dataBlock, subnodes, node->subBlock, inner);
    if (!item) return nullptr;
    // A message of a class the class table does not name (a garbled one, or
    // none) is still a message: the nearest kind is a mail, its class kept.
    if (!item->pFolder && item->nType == PST_ITEM_OTHER && (node->nid & kPstNidTypeMask) == kPstNidTypeMessage)
        item->nType = PST_ITEM_MAIL;
    // The subnode tree taken despite its checksum: told, and nothing lost by it.
    std::vector<PstReadProblem> taken;
    std::erase_if(flatProblems, [&](const PstReadProblem& p) {
        if (p.fault != PstFault::ChecksumTaken) return false;
        taken.push_back(p);
        return true;
    });
    if (!taken.empty()) damage.push_back({PstItemPart::SubnodeTreeDamaged, {}, taken, {}});
    // A subnode tree that could not be read in full and no longer lists the
    // attachment table of a message that says it has attachments: they are
    // all lost, and how many is not known.
    if (!flatProblems.empty() && item->pMail && (item->pMail->nMessageFlags & kPstMessageHasAttachments) != 0 &&
        FindSubnode(subnodes, kPstAttachmentTableNid) == kPstNone)
        damage.push_back({PstItemPart::AttachmentTable, {}, flatProblems,
                          "the message has attachments, none of which could be read"});
    std::vector<PstReadProblem> unnamed;
    for (const PstReadProblem& p : flatProblems) {
        const bool named = std::any_of(damage.begin(), damage.end(), [&](const PstItemDamage& d) {
            return std::find(d.problems.begin(), d.problems.end(), p) != d.problems.end();
        });
        if (!named) unnamed.push_back(p);
    }
    if (!unnamed.empty()) damage.push_back({PstItemPart::Properties, {}, unnamed, {}});
    if (read.damage != nullptr) read.damage->insert(read.damage->end(), damage.begin(), damage.end());
    return item;
}

template int MapItemProperties<UnicodeLayout>(PstPropRow*, PstItem*, int);
template int MapItemProperties<AnsiLayout>(PstPropRow*, PstItem*, int);
template std::unique_ptr<PstItem> ReadItemBlocks<UnicodeLayout>(PstRef, const PstSubnodeList&, PstRef,
                                                                const PstItemRead&);
template std::unique_ptr<PstItem> ReadItemBlocks<AnsiLayout>(PstRef, const PstSubnodeList&, PstRef, const PstItemRead&);
template std::unique_ptr<PstItem> ReadItem<UnicodeLayout>(const PstNode*, const PstItemRead&);
template std::unique_ptr<PstItem> ReadItem<AnsiLayout>(const PstNode*, const PstItemRead&);

}  // namespace morvane::pst
