#include "pst/PstItem.h"

#include <algorithm>
#include <array>

#include "platform/ByteReader.h"

namespace morvane::pst {

namespace {
namespace pst_item {

// One row of the message-class table: a prefix compared with
// MatchPrefixNoCase over n characters, and its type.
struct ClassPrefix {
    std::string_view prefix;
    int n;
    int32_t type;
};

// Both layouts know every row. Reports (bounces, read and delivery
// receipts) are mails; every meeting object (request, response,
// cancellation) carries an appointment's fields.
constexpr std::array<ClassPrefix, 10> kMessageClasses{{
    {"ipm.note", 8, PST_ITEM_MAIL},
    {"ipm.post", 8, PST_ITEM_MAIL},
    {"report.", 7, PST_ITEM_MAIL},
    {"ipm.contact", 11, PST_ITEM_CONTACT},
    {"ipm.appointment", 15, PST_ITEM_APPOINTMENT},
    {"ipm.schedule.meeting.", 21, PST_ITEM_APPOINTMENT},
    {"ipm.stickynote", 14, PST_ITEM_STICKY_NOTE},
    {"ipm.activity", 12, PST_ITEM_JOURNAL},
    {"ipm.task", 8, PST_ITEM_TASK},
    {"ipm.distlist", 12, PST_ITEM_DISTLIST},
}};

// Container classes compare case-sensitively.
struct ContainerPrefix {
    std::string_view prefix;
    int32_t type;
};

constexpr std::array<ContainerPrefix, 6> kContainerClasses{{
    {"IPF.Note", PST_ITEM_MAIL},
    {"IPF.Contact", PST_ITEM_CONTACT},
    {"IPF.Journal", PST_ITEM_JOURNAL},
    {"IPF.Appointment", PST_ITEM_APPOINTMENT},
    {"IPF.StickyNote", PST_ITEM_STICKY_NOTE},
    {"IPF.Task", PST_ITEM_TASK},
}};
constexpr std::string_view kDistListPrefix = "ipm.distlist";
constexpr int kDistListChars = 12;

// Shortest strings a one-off entry keeps (characters, zero not counted):
// UTF-16 strings need four or more; 8-bit display names two or more, 8-bit
// address types and addresses four or more.
constexpr size_t kMinWideChars = 4;
constexpr size_t kMinNarrowName = 2;
constexpr size_t kMinNarrowAddress = 4;

// A text as a zero-terminated string sees it: up to its first zero byte.
std::string_view CString(std::string_view s) {
    const size_t nul = s.find('\0');
    return nul == std::string_view::npos ? s : s.substr(0, nul);
}

template <typename T>
T& Make(std::unique_ptr<T>& slot) {
    if (!slot) slot = std::make_unique<T>();
    return *slot;
}

template <typename Member>
Member* AppendMember(std::unique_ptr<Member>& head, Member*& tail, std::unique_ptr<Member> member) {
    Member* raw = member.get();
    if (!raw) return nullptr;
    if (tail) tail->pNext = std::move(member);
    else head = std::move(member);
    tail = raw;
    return raw;
}

template <typename Member>
size_t CountMembers(const std::unique_ptr<Member>& head) {
    size_t n = 0;
    for (const Member* m = head.get(); m; m = m->pNext.get()) ++n;
    return n;
}

// Reads the three strings of a one-off entry starting at pos; each scan
// stops at its zero unit or at the end of the value.
void ReadWideStrings(std::span<const uint8_t> value, size_t pos, PstMemberW& member) {
    std::optional<std::u16string>* fields[] = {&member.pszDisplayName, &member.pszAddrType, &member.pszAddress};
    for (auto* field : fields) {
        std::u16string s;
        while (bytes::Fits(value, pos, 2)) {
            const char16_t u = static_cast<char16_t>(bytes::Le16(value, pos));
            pos += 2;
            if (u == 0) break;
            s.push_back(u);
        }
        if (s.size() >= kMinWideChars) *field = std::move(s);
    }
}

void ReadNarrowStrings(std::span<const uint8_t> value, size_t pos, PstMemberA& member) {
    std::optional<std::string>* fields[] = {&member.pszDisplayName, &member.pszAddrType, &member.pszAddress};
    const size_t minimum[] = {kMinNarrowName, kMinNarrowAddress, kMinNarrowAddress};
    for (size_t i = 0; i < 3; ++i) {
        std::string s;
        while (pos < value.size()) {
            const char c = static_cast<char>(value[pos++]);
            if (c == 0) break;
            s.push_back(c);
        }
        if (s.size() >= minimum[i]) *fields[i] = std::move(s);
    }
}

}  // namespace pst_item
}  // namespace

PstAttachment::~PstAttachment() {
    // Unlink the rest of the list first so that releasing it does not recurse.
    std::unique_ptr<PstAttachment> next = std::move(pNext);
    while (next) next = std::move(next->pNext);
}

bool PstAttachment::HasFileData() const { return pData && !bSizeOnly && nMethod != kPstAttachEmbeddedMessage; }

PstMemberA* PstMemberList::AppendA(std::unique_ptr<PstMemberA> member) {
    return pst_item::AppendMember(pHeadA, pTailA, std::move(member));
}

PstMemberW* PstMemberList::AppendW(std::unique_ptr<PstMemberW> member) {
    return pst_item::AppendMember(pHeadW, pTailW, std::move(member));
}

size_t PstMemberList::CountA() const { return pst_item::CountMembers(pHeadA); }
size_t PstMemberList::CountW() const { return pst_item::CountMembers(pHeadW); }

PstMailFields& PstItem::Mail() { return pst_item::Make(pMail); }

bool PstItem::HoldsOwn(uint32_t id) const { return std::find(ownIds.begin(), ownIds.end(), id) != ownIds.end(); }
PstFolderFields& PstItem::Folder() { return pst_item::Make(pFolder); }
PstContactFields& PstItem::Contact() { return pst_item::Make(pContact); }
PstAppointmentFields& PstItem::Appointment() { return pst_item::Make(pAppointment); }
PstJournalFields& PstItem::Journal() { return pst_item::Make(pJournal); }
PstNoteFields& PstItem::Note() { return pst_item::Make(pNote); }
PstTaskFields& PstItem::Task() { return pst_item::Make(pTask); }
PstMemberList& PstItem::Members() { return pst_item::Make(pMembers); }

PstAttachment* PstItem::AppendAttachment() {
    std::unique_ptr<PstAttachment>* slot = &pAttachments;
    while (*slot) slot = &(*slot)->pNext;
    *slot = std::make_unique<PstAttachment>();
    return slot->get();
}

size_t PstItem::AttachmentCount() const {
    size_t n = 0;
    for (const PstAttachment* a = pAttachments.get(); a; a = a->pNext.get()) ++n;
    return n;
}

int FreePstItem(std::unique_ptr<PstItem> item) {
    if (!item) return 0;
    // Sub-records first, in the order they are documented; the item's own
    // fields go with the item.
    item->pMail.reset();
    item->pFolder.reset();
    item->pContact.reset();
    item->pAppointment.reset();
    item->pJournal.reset();
    item->pCurAttachment = nullptr;
    item->pAttachments.reset();
    item->pNote.reset();
    item->pTask.reset();
    item->pMembers.reset();
    item.reset();
    return 0;
}

bool MatchPrefixNoCase(std::string_view pattern, int n, std::string_view text) {
    pattern = pst_item::CString(pattern);
    text = pst_item::CString(text);
    // A negative count is a huge one as an unsigned length: nothing matches.
    if (n < 0) return false;
    const size_t count = static_cast<size_t>(n);
    if (text.size() < count || pattern.size() < count) return false;
    for (size_t i = 0; i < count; ++i) {
        const int t = static_cast<signed char>(text[i]);
        const int p = static_cast<signed char>(pattern[i]);
        if (t != p && t != p - 32) return false;
    }
    return true;
}

int32_t ItemTypeFromMessageClass(std::string_view messageClass, PstKind /*kind*/) {
    for (const pst_item::ClassPrefix& row : pst_item::kMessageClasses) {
        if (MatchPrefixNoCase(row.prefix, row.n, messageClass)) return row.type;
    }
    return PST_ITEM_OTHER;
}

int32_t ItemTypeFromContainerClass(std::string_view containerClass) {
    const std::string_view text = pst_item::CString(containerClass);
    for (const pst_item::ContainerPrefix& row : pst_item::kContainerClasses)
        if (text.starts_with(row.prefix)) return row.type;
    if (MatchPrefixNoCase(pst_item::kDistListPrefix, pst_item::kDistListChars, text)) return PST_ITEM_DISTLIST;
    return PST_ITEM_OTHER;
}

bool ClassifyMessageClass(PstItem& item, PstKind kind) {
    if (!item.pszMessageClass) {
        item.nType = PST_ITEM_OTHER;
        return false;
    }
    item.nType = ItemTypeFromMessageClass(*item.pszMessageClass, kind);
    return true;
}

void ClassifyContainerClass(PstItem& item) {
    item.nType = item.pszMessageClass ? ItemTypeFromContainerClass(*item.pszMessageClass) : PST_ITEM_OTHER;
}

void ParseOneOffEntryIds(std::span<const uint8_t> value, PstItem& item) {
    if (value.data() == nullptr || !bytes::Fits(value, 0, 4)) return;
    const int32_t count = bytes::LeS32(value, 0);
    const int64_t needed = int64_t{count} * kOneOffMinEntryBytes + 4;
    if (count > kOneOffMaxEntries || needed < 0 || needed > static_cast<int64_t>(value.size())) return;

    // count + 1 offsets; the last stays 0 (the last entry's bound is fixed).
    std::vector<uint32_t> offsets(static_cast<size_t>(count) + 1, 0);
    for (int32_t i = 0; i < count; ++i) offsets[i] = bytes::Le32(value, 4 + 4 * static_cast<size_t>(i));

    PstMemberList& members = item.Members();
    for (int32_t i = 0; i < count; ++i) {
        const size_t o = offsets[i];
        // The provider UID must lie inside the value to be compared at all.
        if (!bytes::Fits(value, o + kOneOffFlagsBytes, 4)) continue;
        if (bytes::Le32(value, o + kOneOffFlagsBytes) != kOneOffProviderUidWord) continue;
        const uint32_t bound = (i + 1 < count) ? offsets[i + 1] : kOneOffLastEntryBound;
        // Strings are read only from an entry below its bound whose fixed
        // part lies wholly inside the value; otherwise the member has none.
        // The Unicode flag picks the list whenever the fixed part is there.
        const bool fixedInside = bytes::Fits(value, o, kOneOffFixedBytes);
        const bool readable = fixedInside && o < bound;
        const bool wide = fixedInside && value[o + kOneOffFlagsHighByte] != 0;
        if (wide) {
            auto member = std::make_unique<PstMemberW>();
            if (readable) pst_item::ReadWideStrings(value, o + kOneOffFixedBytes, *member);
            members.AppendW(std::move(member));
        } else {
            auto member = std::make_unique<PstMemberA>();
            if (readable) pst_item::ReadNarrowStrings(value, o + kOneOffFixedBytes, *member);
            members.AppendA(std::move(member));
        }
    }
}

}  // namespace morvane::pst
