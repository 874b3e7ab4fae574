/*
 * Turns a recovered distribution list into the steps that the shared item-writer frame runs.
 * WriteDistListItem registers HandleProperty as the session's handler and then passes kSpec to the
 * frame, whose steps read the item's members, subject and bodies. The member and name steps don't
 * touch properties themselves: they send class-specific calls, which HandleProperty turns into
 * stored properties of the message. Both sides therefore have to agree on the call numbers and on
 * the order of the arguments.
 */
#include "email/DistListWriter.h"

#include <exception>
#include <optional>
#include <utility>

#include "platform/Text.h"
#include "pst/PstConvert.h"

namespace morvane::mapi {

namespace {
namespace dist_list_writer {

// An 8-bit entry text of a member (the entry id's own bytes) as UTF-16.
std::u16string NarrowText(const std::optional<std::string>& text) {
    if (!text) return {};
    return Utf8ToUtf16(pst::NarrowToUtf8(*text));
}

// Cuts at the first NUL, so "Ann", NUL, "x" gives "Ann"; text without a NUL is copied whole.
std::u16string WideText(const std::optional<std::u16string>& text) {
    if (!text) return {};
    const size_t nul = text->find(u'\0');
    return nul == std::u16string::npos ? *text : text->substr(0, nul);
}

// ---- Body sources --------------------------------------------------------------

// The HTML body is the source's own bytes, taken as text of the ANSI code
// page in both layouts.
std::optional<Value> SourceHtml(const pst::PstMailFields& mail, EmlTextEncoding) {
    if (!mail.pszHtmlBody) return std::nullopt;
    return Value{Utf8ToUtf16(pst::NarrowToUtf8(*mail.pszHtmlBody))};
}
constexpr MailPropertyStep kBodySteps[] = {
    {"SetField", kDistListTagBodyHtml, MailPut::Field, SourceHtml},
    {"RtfBody", prop::kRtfCompressed, MailPut::RtfBody, MailRtfBodySource},
    {"Body", prop::kBody, MailPut::Body, MailPlainBodySource},
};

// ---- The class-specific calls ------------------------------------------------

inline constexpr uint8_t kOneOffHead[] = {0,    0,    0,    0,    0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                          0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02, 0,    0,    0x01, 0x90};

// The lid is not itself a property id. The name map resolves the pair of property set and lid to
// the id that keys message.props.
PropId NamedId(NameMap& names, int32_t lid) {
    const std::optional<Guid> set = ParseGuidText(kDistListPsetidAddress);
    return names.IdOf(NamedProp{set.value_or(Guid{}), static_cast<uint32_t>(lid)});
}

// Returns a reference into args, so it is valid only as long as args is. A missing argument and
// one that holds another type both throw; extra arguments are ignored.
const std::u16string& TextArg(const std::vector<Value>& args, size_t i) {
    if (i >= args.size()) throw Error("a distribution-list call lacks an argument");
    const auto* text = std::get_if<std::u16string>(&args[i]);
    if (!text) throw Error("a distribution-list call takes texts");
    return *text;
}

void AppendEntry(MessageModel& message, PropId id, const std::vector<uint8_t>& entry) {
    Property& p = message.props[id];
    auto* list = std::get_if<std::vector<std::vector<uint8_t>>>(&p.value);
    // Indexing props creates an empty property on the first member, and this test then turns it
    // into an empty binary list. A property of any other type is replaced as well, losing its
    // value.
    if (p.type != PT_MV_BINARY || !list) {
        p = Property{PT_MV_BINARY, std::vector<std::vector<uint8_t>>{}};
        // The pointer must be fetched again, because the assignment replaced the value the earlier
        // one was taken from.
        list = std::get_if<std::vector<std::vector<uint8_t>>>(&p.value);
    }
    list->push_back(entry);
}

void HandleProperty(MessageModel& message, NameMap& names, uint32_t dispid, const std::vector<Value>& args) {
    if (dispid == kDistListAddMember) {
        // All three texts are checked before either list is touched, so a call with bad arguments
        // leaves the message unchanged.
        const DistListMember member{TextArg(args, 0), TextArg(args, 1), TextArg(args, 2)};
        const std::vector<uint8_t> entry = DistListOneOffEntryId(member);
        // The same bytes go to both properties, so entry i of one list matches entry i of the
        // other.
        AppendEntry(message, NamedId(names, kDistListLidMembers), entry);
        AppendEntry(message, NamedId(names, kDistListLidOneOffMembers), entry);
        return;
    }
    if (dispid == kDistListSetName) {
        const std::u16string& name = TextArg(args, 0);
        for (const PropTag tag : {prop::kSubject, prop::kNormalizedSubject, prop::kDisplayName})
            message.props[TagId(tag)] = CoerceValue(tag, name);
        // The tag passed here has id 0 and only supplies the Unicode type, since the id comes from
        // the name map.
        message.props[NamedId(names, kDistListLidName)] = CoerceValue(MakeTag(0, PT_UNICODE), name);
        return;
    }
    throw Error("no such distribution-list call");
}

// ---- The writer's steps --------------------------------------------------------

void MembersStep(ItemWriteContext& context) {
    for (const DistListMember& m : DistListMembersOf(context.item)) {
        // A member the session refuses is skipped; the next one follows.
        FrameTry([&] { context.message.InvokeClassMethod(kDistListAddMember, {m.name, m.address, m.addrType}); });
    }
}

// The list's name is the item's subject. Without a subject record no name is put, while a record
// without text still sends a name, made from an empty string.
void NameStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (!mail || !mail->pSubject) return;
    const std::u16string name = FrameText(mail->pSubject->pszText.value_or(std::string()), context.encoding);
    FrameTry([&] { context.message.SetClassProperty(kDistListSetName, name); });
}

void BodyStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (mail) PutMailPropertySteps(context.message, kBodySteps, *mail, context.encoding);
}

constexpr ItemStep kOwnSteps[] = {MembersStep, PutPrivacyStep};
constexpr ItemStep kMailSteps[] = {NameStep, BodyStep};

// The list takes the pending embedded item after its attachments (also
// without mail fields), and counts skipped attachments in the positions.
const ItemWriterSpec kSpec{.messageClass = kDistListMessageClass,
                           .category = kDistListCategory,
                           .itemType = pst::PST_ITEM_DISTLIST,
                           .ownSteps = kOwnSteps,
                           .mailSteps = kMailSteps,
                           .attachPendingLast = true};

}  // namespace dist_list_writer
}  // namespace

std::vector<DistListMember> DistListMembersOf(const pst::PstItem& item) {
    std::vector<DistListMember> members;
    if (!item.pMembers) return members;
    // One UTF-16 entry is enough to leave the 8-bit chain unread. The two are never merged: two
    // wide and three narrow entries give two members.
    if (item.pMembers->pHeadW) {
        for (const pst::PstMemberW* m = item.pMembers->pHeadW.get(); m; m = m->pNext.get())
            members.push_back({dist_list_writer::WideText(m->pszDisplayName), dist_list_writer::WideText(m->pszAddress),
                               dist_list_writer::WideText(m->pszAddrType)});
        return members;
    }
    // The 8-bit entries keep their address too: a member without one could
    // not be written to.
    for (const pst::PstMemberA* m = item.pMembers->pHeadA.get(); m; m = m->pNext.get())
        members.push_back({dist_list_writer::NarrowText(m->pszDisplayName), dist_list_writer::NarrowText(m->pszAddress),
                           dist_list_writer::NarrowText(m->pszAddrType)});
    return members;
}

std::span<const MailPropertyStep> DistListBodySteps() { return dist_list_writer::kBodySteps; }

// Appends each text as little-endian UTF-16 with a two-byte terminator. The type goes before the
// address here, unlike in DistListMember and the call arguments. For "Al", "SMTP" and "a@b" the
// sizes are 24 + 6 + 10 + 8 = 48 bytes.
std::vector<uint8_t> DistListOneOffEntryId(const DistListMember& member) {
    std::vector<uint8_t> entry(std::begin(dist_list_writer::kOneOffHead), std::end(dist_list_writer::kOneOffHead));
    for (const std::u16string* text : {&member.name, &member.addrType, &member.address}) {
        for (const char16_t c : *text) {
            // An embedded NUL would end the text early for a reader and shift the fields after it,
            // so copying stops there.
            if (c == u'\0') break;
            entry.push_back(static_cast<uint8_t>(c & 0xFF));
            entry.push_back(static_cast<uint8_t>(c >> 8));
        }
        entry.push_back(0);
        entry.push_back(0);
    }
    return entry;
}

ClassPropertyHandler DistListClassHandler() { return dist_list_writer::HandleProperty; }


void WriteDistListItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target) {
    // Registration has to come first, because the member and name calls are made while the frame
    // runs.
    state.m_dispSession.SetClassPropertyHandler(std::u16string(kDistListMessageClass), DistListClassHandler());
    WriteFramedItem(state, item, embedded, target, dist_list_writer::kSpec);
}

}  // namespace morvane::mapi
