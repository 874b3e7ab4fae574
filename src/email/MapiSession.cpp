#include "email/MapiSession.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <system_error>

#include "email/Mime.h"
#include "email/MsgWriter.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "pst/PstConvert.h"

namespace morvane::mapi {

namespace detail {

// Where a saved item of a store lives.
struct StoreEntry {
    FolderModel* folder = nullptr;
    std::shared_ptr<MessageModel> message;
};

struct SessionState {
    CallHook hook;
    StoreWriter writer;
    RecipientSource recipients;
    std::vector<std::pair<std::u16string, ClassPropertyHandler>> classHandlers;  // class lowered
    std::shared_ptr<StoreState> store;
    std::filesystem::path pstPath;
    bool isPst = false;
    bool closed = false;
};

struct StoreState {
    std::weak_ptr<SessionState> session;
    StoreModel model;
    std::u16string storeId;
    std::map<uint32_t, StoreEntry> entries;  // by node id
    uint32_t nextIndex = 0;
};

struct MessageState {
    std::weak_ptr<SessionState> session;
    std::shared_ptr<StoreState> store;  // null for a message bound to an MSG file
    std::shared_ptr<MessageModel> model;
    FolderModel* folder = nullptr;  // where an unsaved item will be stored
    uint32_t nid = 0;               // set by the first save
    bool saved = false;
    bool deleted = false;
    // A message bound to an MSG file: its path and its own name map.
    std::optional<std::filesystem::path> msgPath;
    bool msgWritten = false;
    std::shared_ptr<NameMap> ownNames;

    NameMap& Names() { return ownNames ? *ownNames : store->model.names; }
};

}  // namespace detail

namespace {

using detail::MessageState;
using detail::SessionState;
using detail::StoreState;

namespace mapi_session {

// First message node index, and the node type of a normal message in the low
// five bits of its node id.
constexpr uint32_t kFirstMessageIndex = 0x8000;
constexpr uint32_t kMessageNidType = 0x04;
constexpr size_t kEntryIdFlagBytes = 4;
constexpr size_t kMaxNamedProps = 0xFFFF - NameMap::kFirstNamedId;
constexpr std::u16string_view kTopFolder = u"Top of Personal Folders";
constexpr std::u16string_view kDeletedItems = u"Deleted Items";
constexpr std::u16string_view kNoteClass = u"IPM.Note";
constexpr PropId kContainerClassId = TagId(prop::kContainerClass);
constexpr PropId kDisplayNameId = TagId(prop::kDisplayName);

// Runs the hook for a call on an object of the session; raises when the
// session has ended.
void EnterCall(const std::weak_ptr<SessionState>& weak, std::string_view object, std::string_view operation,
               PropTag tag = 0, const Value& value = Value{}) {
    const std::shared_ptr<SessionState> session = weak.lock();
    if (!session || session->closed) throw Error("the session has ended");
    if (session->hook) session->hook(Call{std::string(object), std::string(operation), tag, value});
}

std::u16string CutAtNul(std::u16string_view text) {
    const size_t nul = text.find(u'\0');
    return std::u16string(nul == std::u16string_view::npos ? text : text.substr(0, nul));
}

char16_t LowerCase(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

std::u16string Lowered(std::u16string_view text) {
    std::u16string out(text);
    std::transform(out.begin(), out.end(), out.begin(), LowerCase);
    return out;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char16_t x, char16_t y) { return LowerCase(x) == LowerCase(y); });
}

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string HexText(const std::vector<uint8_t>& bytes) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

std::optional<std::vector<uint8_t>> Unhex(std::u16string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto digit = [](char16_t c) -> int {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]);
        const int lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::u16string StoreIdText(const std::array<uint8_t, 16>& recordKey) {
    std::vector<uint8_t> bytes(kEntryIdFlagBytes, 0);
    bytes.insert(bytes.end(), recordKey.begin(), recordKey.end());
    return HexText(bytes);
}

std::u16string EntryIdText(const std::array<uint8_t, 16>& recordKey, uint32_t nid) {
    std::vector<uint8_t> bytes(kEntryIdFlagBytes, 0);
    bytes.insert(bytes.end(), recordKey.begin(), recordKey.end());
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(nid >> (8 * i)));
    return HexText(bytes);
}

// A store's provider UID: a hash of what names the store and a per-process
// count, so two stores of one run never share it.
std::array<uint8_t, 16> RecordKey(std::u16string_view seed) {
    static std::atomic<uint64_t> counter{0};
    uint64_t a = 0xCBF29CE484222325ULL ^ (counter.fetch_add(1) + 1);
    uint64_t b = 0x84222325CBF29CE4ULL;
    for (char16_t c : seed) {
        a = (a ^ c) * 0x100000001B3ULL;
        b = (b ^ (c + 0x9E37u)) * 0x100000001B3ULL;
    }
    std::array<uint8_t, 16> key{};
    for (int i = 0; i < 8; ++i) {
        key[i] = static_cast<uint8_t>(a >> (8 * i));
        key[8 + i] = static_cast<uint8_t>(b >> (8 * i));
    }
    return key;
}

std::shared_ptr<StoreState> NewStore(const std::shared_ptr<SessionState>& session, std::u16string_view displayName,
                                     std::u16string_view seed) {
    auto store = std::make_shared<StoreState>();
    store->session = session;
    store->model.displayName = std::u16string(displayName);
    store->model.recordKey = RecordKey(seed);
    store->model.root.name = std::u16string(kTopFolder);
    auto deleted = std::make_unique<FolderModel>();
    deleted->name = std::u16string(kDeletedItems);
    deleted->containerClass = u"IPF.Note";
    store->model.root.folders.push_back(std::move(deleted));
    store->storeId = StoreIdText(store->model.recordKey);
    return store;
}

std::shared_ptr<MessageModel> DeepCopy(const MessageModel& source) {
    auto copy = std::make_shared<MessageModel>();
    copy->props = source.props;
    copy->recipients = source.recipients;
    for (const AttachmentModel& a : source.attachments) {
        AttachmentModel ac;
        ac.props = a.props;
        if (a.embedded) ac.embedded = DeepCopy(*a.embedded);
        copy->attachments.push_back(std::move(ac));
    }
    return copy;
}

// Gives the named properties of a copied message the ids of the target map.
PropertyMap RemapProps(const PropertyMap& props, const NameMap& from, NameMap& to) {
    PropertyMap out;
    for (const auto& [id, value] : props) {
        if (id < NameMap::kFirstNamedId) {
            out[id] = value;
            continue;
        }
        const size_t index = id - NameMap::kFirstNamedId;
        if (index >= from.Names().size()) continue;  // no name: cannot be carried over
        const NamedProp& name = from.Names()[index];
        if (!to.Find(name) && to.Names().size() >= kMaxNamedProps) throw Error("named property map full");
        out[to.IdOf(name)] = value;
    }
    return out;
}

void Remap(MessageModel& message, const NameMap& from, NameMap& to) {
    message.props = RemapProps(message.props, from, to);
    for (RecipientModel& r : message.recipients) r.props = RemapProps(r.props, from, to);
    for (AttachmentModel& a : message.attachments) {
        a.props = RemapProps(a.props, from, to);
        if (a.embedded) Remap(*a.embedded, from, to);
    }
}

std::u16string NameExtension(std::u16string_view name) {
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos || dot == 0) return {};
    return std::u16string(name.substr(dot));
}

void Put(PropertyMap& props, PropTag tag, const Value& value) { props[TagId(tag)] = CoerceValue(tag, value); }

std::vector<std::u16string> MvValue(const MvStrings& slots) {
    size_t n = slots.size();
    while (n > 0 && !slots[n - 1]) --n;
    std::vector<std::u16string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(slots[i] ? CutAtNul(*slots[i]) : std::u16string());
    return out;
}

template <typename T>
bool FitsIn(int64_t v) {
    return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
}

std::optional<int64_t> IntegerOf(const Value& value) {
    if (const auto* v = std::get_if<int16_t>(&value)) return *v;
    if (const auto* v = std::get_if<int32_t>(&value)) return *v;
    if (const auto* v = std::get_if<int64_t>(&value)) return *v;
    return std::nullopt;
}

}  // namespace mapi_session
}  // namespace

Property CoerceValue(PropTag tag, const Value& value) {
    const uint16_t type = TagType(tag);
    const std::optional<int64_t> integer = mapi_session::IntegerOf(value);
    switch (type) {
    case PT_SHORT:
        if (integer && mapi_session::FitsIn<int16_t>(*integer)) return {PT_SHORT, static_cast<int16_t>(*integer)};
        break;
    case PT_LONG:
        if (integer && mapi_session::FitsIn<int32_t>(*integer)) return {PT_LONG, static_cast<int32_t>(*integer)};
        break;
    case PT_LONGLONG:
        if (integer) return {PT_LONGLONG, *integer};
        break;
    case PT_DOUBLE:
        if (const auto* d = std::get_if<double>(&value)) return {PT_DOUBLE, *d};
        if (integer) return {PT_DOUBLE, static_cast<double>(*integer)};
        break;
    case PT_BOOLEAN:
        if (const auto* b = std::get_if<bool>(&value)) return {PT_BOOLEAN, *b};
        if (integer && !std::holds_alternative<int64_t>(value)) return {PT_BOOLEAN, *integer != 0};
        break;
    case PT_STRING8:
    case PT_UNICODE:
        if (const auto* s = std::get_if<std::u16string>(&value)) return {PT_UNICODE, mapi_session::CutAtNul(*s)};
        break;
    case PT_MV_STRING8:
    case PT_MV_UNICODE:
        if (const auto* mv = std::get_if<MvStrings>(&value)) return {PT_MV_UNICODE, mapi_session::MvValue(*mv)};
        break;
    case PT_SYSTIME:
        if (const auto* d = std::get_if<OleDate>(&value)) return {PT_SYSTIME, OleDateToFileTime(*d)};
        if (const auto* f = std::get_if<FileTime>(&value)) return {PT_SYSTIME, *f};
        break;
    case PT_BINARY:
        if (const auto* b = std::get_if<std::vector<uint8_t>>(&value)) return {PT_BINARY, *b};
        break;
    case PT_MV_BINARY:
        if (const auto* mv = std::get_if<MvBinary>(&value)) return {PT_MV_BINARY, *mv};
        break;
    default: throw Error("property type not supported");
    }
    throw Error("value does not fit the property type");
}

Guid PsetidCommon() { return *ParseGuidText(u"{00062008-0000-0000-C000-000000000046}"); }

std::optional<Guid> ParseGuidText(std::u16string_view text) {
    if (text.size() == 38 && text.front() == u'{' && text.back() == u'}') text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != u'-' || text[13] != u'-' || text[18] != u'-' || text[23] != u'-')
        return std::nullopt;
    std::u16string digits;
    for (char16_t c : text)
        if (c != u'-') digits.push_back(c);
    const std::optional<std::vector<uint8_t>> raw = mapi_session::Unhex(digits);
    if (!raw || raw->size() != 16) return std::nullopt;
    // Data1, Data2 and Data3 are little-endian on disk; Data4 is kept in order.
    const std::vector<uint8_t>& r = *raw;
    Guid g;
    g.bytes = {r[3], r[2], r[1], r[0], r[5], r[4], r[7], r[6], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]};
    return g;
}

std::vector<uint8_t> CompressRtf(std::string_view rtf) {
    // Header (filled below), then runs of one control byte and up to eight
    // tokens: every byte a literal, the last token the end reference (the
    // dictionary's write position, length 0 + 2). Nothing follows the end
    // reference: COMPSIZE counts exactly the bytes up to it, since readers
    // that decode every counted byte take a byte after it for more output
    // than RAWSIZE allows and refuse the body.
    std::vector<uint8_t> out(pst::kRtfHeaderBytes, 0);
    const size_t tokens = rtf.size() + 1;
    size_t write = pst::kRtfInitialDictionaryBytes;
    for (size_t t = 0; t < tokens; ++t) {
        if (t % 8 == 0) {
            const size_t inRun = std::min<size_t>(8, tokens - t);
            // The end reference is the last token; its bit is set.
            out.push_back(t + inRun == tokens ? static_cast<uint8_t>(1u << (inRun - 1)) : 0);
        }
        if (t + 1 < tokens) {
            out.push_back(static_cast<uint8_t>(rtf[t]));
            write = (write + 1) % pst::kRtfDictionaryBytes;
        } else {
            const uint16_t word = static_cast<uint16_t>(write << 4);
            out.push_back(static_cast<uint8_t>(word >> 8));
            out.push_back(static_cast<uint8_t>(word & 0xFF));
        }
    }
    bytes::PutLe32(out, 0, static_cast<uint32_t>(out.size() - 4));
    bytes::PutLe32(out, 4, static_cast<uint32_t>(rtf.size()));
    bytes::PutLe32(out, 8, pst::kRtfCompTypeLzfu);
    bytes::PutLe32(out, 12, MapiCrc32(out.data() + pst::kRtfHeaderBytes, out.size() - pst::kRtfHeaderBytes));
    return out;
}

// ---- Attachment ----------------------------------------------------------

void Attachment::SetField(PropTag tag, const Value& value) {
    if (!m_message) return;
    mapi_session::EnterCall(m_message->session, "attachment", "SetField", tag, value);
    mapi_session::Put(m_message->model->attachments.at(m_index).props, tag, value);
}

void Attachment::SetOpenFlag(bool value) {
    if (!m_message) return;
    mapi_session::EnterCall(m_message->session, "attachment", "SetOpenFlag", 0, value);
}

void Attachment::Save() {
    if (!m_message) return;
    mapi_session::EnterCall(m_message->session, "attachment", "Save");
}

// ---- Attachments ---------------------------------------------------------

Attachment Attachments::AddFile(const std::filesystem::path& file, int32_t position, std::u16string_view displayName) {
    if (!m_message) return {};
    mapi_session::EnterCall(m_message->session, "attachments", "AddFile", 0, std::u16string(file.u16string()));
    // The whole file or nothing: a read that stops short (an I/O error)
    // must not leave a shortened attachment.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) throw Error("cannot open the attachment file");
    const std::streamoff size = in.tellg();
    if (size < 0) throw Error("cannot read the attachment file");
    if (static_cast<uint64_t>(size) > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw Error("attachment too large");
    std::vector<uint8_t> data(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(data.data()), size) || in.peek() != std::char_traits<char>::eof())
        throw Error("cannot read the attachment file");
    (void)position;  // attachments keep the order of adding
    AttachmentModel a;
    const std::u16string name = mapi_session::CutAtNul(displayName);
    a.props[TagId(prop::kAttachMethod)] = {PT_LONG, kAttachByValue};
    a.props[TagId(prop::kAttachSize)] = {PT_LONG, static_cast<int32_t>(data.size())};
    a.props[TagId(prop::kAttachDataBin)] = {PT_BINARY, std::move(data)};
    a.props[TagId(prop::kDisplayName)] = {PT_UNICODE, name};
    a.props[TagId(prop::kAttachLongFilename)] = {PT_UNICODE, name};
    a.props[TagId(prop::kAttachFilename)] = {PT_UNICODE, name};
    a.props[TagId(prop::kAttachExtension)] = {PT_UNICODE, mapi_session::NameExtension(name)};
    a.props[TagId(prop::kRenderingPosition)] = {PT_LONG, int32_t{-1}};
    m_message->model->attachments.push_back(std::move(a));
    Attachment result;
    result.m_message = m_message;
    result.m_index = m_message->model->attachments.size() - 1;
    return result;
}

Attachment Attachments::AddItem(const Message& item, int32_t position, std::u16string_view displayName) {
    if (!m_message) return {};
    mapi_session::EnterCall(m_message->session, "attachments", "AddItem", 0, std::u16string(displayName));
    if (item.IsEmpty()) throw Error("no item to attach");
    (void)position;
    auto copy = mapi_session::DeepCopy(*item.m_state->model);
    NameMap& from = item.m_state->Names();
    NameMap& to = m_message->Names();
    if (&from != &to) mapi_session::Remap(*copy, from, to);
    AttachmentModel a;
    a.props[TagId(prop::kAttachMethod)] = {PT_LONG, kAttachEmbeddedMsg};
    a.props[TagId(prop::kDisplayName)] = {PT_UNICODE, mapi_session::CutAtNul(displayName)};
    a.props[TagId(prop::kRenderingPosition)] = {PT_LONG, int32_t{-1}};
    a.embedded = std::move(copy);
    m_message->model->attachments.push_back(std::move(a));
    Attachment result;
    result.m_message = m_message;
    result.m_index = m_message->model->attachments.size() - 1;
    return result;
}

int32_t Attachments::Count() const {
    if (!m_message) return 0;
    mapi_session::EnterCall(m_message->session, "attachments", "Count");
    return static_cast<int32_t>(m_message->model->attachments.size());
}

// ---- Recipients ----------------------------------------------------------

void Recipients::Add(std::u16string_view name) {
    if (!m_message) return;
    mapi_session::EnterCall(m_message->session, "recipients", "Add", 0, std::u16string(name));
    RecipientModel r;
    r.props[TagId(prop::kDisplayName)] = {PT_UNICODE, mapi_session::CutAtNul(name)};
    r.props[TagId(prop::kRecipientType)] = {PT_LONG, kRecipientTo};
    m_message->model->recipients.push_back(std::move(r));
}

// ---- Message -------------------------------------------------------------

namespace {
namespace mapi_session {

void MessagePut(MessageState& m, std::string_view operation, PropTag tag, const Value& value) {
    EnterCall(m.session, "message", operation, tag, value);
    Put(m.model->props, tag, value);
}

int32_t RecipientTypeOf(const RecipientModel& r) {
    const auto it = r.props.find(TagId(prop::kRecipientType));
    const int32_t* type = it == r.props.end() ? nullptr : std::get_if<int32_t>(&it->second.value);
    return type ? *type : kRecipientTo;
}

RecipientModel RecipientRow(const SourceRecipient& s) {
    RecipientModel r;
    r.props[TagId(prop::kRecipientType)] = {PT_LONG, s.type};
    const std::pair<PropTag, const std::u16string*> texts[] = {{prop::kDisplayName, &s.name},
                                                               {prop::kEmailAddress, &s.address},
                                                               {prop::kAddrType, &s.addrType},
                                                               {prop::kSmtpAddress, &s.smtpAddress}};
    for (const auto& [tag, text] : texts) {
        const std::u16string value = CutAtNul(*text);
        if (!value.empty()) r.props[TagId(tag)] = {PT_UNICODE, value};
    }
    return r;
}

void NumberRecipients(std::vector<RecipientModel>& rows) {
    for (size_t i = 0; i < rows.size(); ++i) rows[i].props[TagId(prop::kRowId)] = {PT_LONG, static_cast<int32_t>(i)};
}

// The recipient rows of one type made anew after a put of the display text
// of that type: one per name of the text.
void ResolveRecipients(MessageState& m, int32_t type, std::u16string_view text) {
    std::vector<RecipientModel>& rows = m.model->recipients;
    std::erase_if(rows, [type](const RecipientModel& r) { return RecipientTypeOf(r) == type; });
    for (const std::string& name : RecipientNames(Utf16ToUtf8(text))) {
        SourceRecipient s{type, Utf8ToUtf16(name), {}, {}, {}};
        if (MimeIsAddress(name)) {
            s.address = s.name;
            s.addrType = u"SMTP";
        }
        rows.push_back(RecipientRow(s));
    }
    NumberRecipients(rows);
}

// At an item's first save: the recipient table of its source, where the
// session's recipient source gives one, takes the place of the rows made
// from display texts.
void TakeSourceRecipients(MessageState& m) {
    const std::shared_ptr<SessionState> session = m.session.lock();
    if (!session || !session->recipients) return;
    const std::optional<std::vector<SourceRecipient>> source = session->recipients();
    if (!source) return;
    std::vector<RecipientModel>& rows = m.model->recipients;
    rows.clear();
    for (const SourceRecipient& s : *source) rows.push_back(RecipientRow(s));
    NumberRecipients(rows);
}

// A put of a display list of recipients (To, Cc, Bcc).
void RecipientsPut(MessageState& m, std::string_view operation, PropTag tag, int32_t type, std::u16string_view text) {
    MessagePut(m, operation, tag, std::u16string(text));
    ResolveRecipients(m, type, text);
}

PropTag NamedId(MessageState& m, const NamedProp& name) {
    NameMap& names = m.Names();
    if (!names.Find(name) && names.Names().size() >= kMaxNamedProps) throw Error("named property map full");
    return PropTag{names.IdOf(name)} << 16;
}

void PutNamed(MessageState& m, std::string_view operation, uint32_t lid, uint16_t type, const Value& value) {
    EnterCall(m.session, "message", operation, 0, value);
    const PropTag tag = NamedId(m, NamedProp{PsetidCommon(), lid}) | type;
    Put(m.model->props, tag, value);
}

// The store entry of a saved item; Error when it was deleted.
detail::StoreEntry& EntryOf(MessageState& m) {
    const auto it = m.store->entries.find(m.nid);
    if (it == m.store->entries.end()) throw Error("the item was deleted");
    return it->second;
}

void UnlinkMessage(FolderModel& folder, const std::shared_ptr<MessageModel>& message) {
    auto& list = folder.messages;
    list.erase(std::remove(list.begin(), list.end(), message), list.end());
}

}  // namespace mapi_session
}  // namespace

void Message::SetField(PropTag tag, const Value& value) {
    if (!m_state) return;
    mapi_session::MessagePut(*m_state, "SetField", tag, value);
}

PropTag Message::NamedTag(std::u16string_view guidText, std::variant<int32_t, std::u16string> id) {
    if (!m_state) return 0;
    const Value shown = std::holds_alternative<int32_t>(id) ? Value{std::get<int32_t>(id)}
                                                            : Value{std::get<std::u16string>(id)};
    mapi_session::EnterCall(m_state->session, "message", "NamedTag", 0, shown);
    const std::optional<Guid> set = ParseGuidText(guidText);
    if (!set) throw Error("not a property set GUID");
    NamedProp name{*set, uint32_t{0}};
    if (const auto* lid = std::get_if<int32_t>(&id)) name.name = static_cast<uint32_t>(*lid);
    else name.name = mapi_session::CutAtNul(std::get<std::u16string>(id));
    return mapi_session::NamedId(*m_state, name);
}

PropTag Message::NamedTag(const NamedProp& name) {
    if (!m_state) return 0;
    mapi_session::EnterCall(m_state->session, "message", "NamedTag");
    return mapi_session::NamedId(*m_state, name);
}

void Message::SetSubject(std::u16string_view text) {
    if (!m_state) return;
    const std::u16string subject = mapi_session::CutAtNul(text);
    mapi_session::EnterCall(m_state->session, "message", "Subject", prop::kSubject, subject);
    // A prefix is one to three letters before ": " ("RE: ", "Fwd: ").
    size_t prefixLength = 0;
    const size_t colon = subject.find(u':');
    if (colon >= 1 && colon <= 3 && colon + 1 < subject.size() && subject[colon + 1] == u' ' &&
        std::none_of(subject.begin(), subject.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char16_t c) { return c == u' ' || (c >= u'0' && c <= u'9'); }))
        prefixLength = colon + 2;
    PropertyMap& p = m_state->model->props;
    p[TagId(prop::kSubject)] = {PT_UNICODE, subject};
    p[TagId(prop::kSubjectPrefix)] = {PT_UNICODE, subject.substr(0, prefixLength)};
    p[TagId(prop::kNormalizedSubject)] = {PT_UNICODE, subject.substr(prefixLength)};
}

std::u16string Message::Subject() const {
    if (!m_state) return {};
    mapi_session::EnterCall(m_state->session, "message", "GetSubject");
    const auto it = m_state->model->props.find(TagId(prop::kSubject));
    if (it == m_state->model->props.end()) return {};
    const auto* s = std::get_if<std::u16string>(&it->second.value);
    return s ? *s : std::u16string();
}

void Message::SetTo(std::u16string_view text) {
    if (m_state) mapi_session::RecipientsPut(*m_state, "To", prop::kDisplayTo, kRecipientTo, text);
}
void Message::SetCc(std::u16string_view text) {
    if (m_state) mapi_session::RecipientsPut(*m_state, "Cc", prop::kDisplayCc, kRecipientCc, text);
}
void Message::SetBcc(std::u16string_view text) {
    if (m_state) mapi_session::RecipientsPut(*m_state, "Bcc", prop::kDisplayBcc, kRecipientBcc, text);
}
void Message::SetBody(std::u16string_view text) {
    if (m_state) mapi_session::MessagePut(*m_state, "Body", prop::kBody, std::u16string(text));
}

void Message::SetHtmlBody(std::u16string_view html) {
    if (!m_state) return;
    const std::u16string text = mapi_session::CutAtNul(html);
    mapi_session::EnterCall(m_state->session, "message", "HtmlBody", prop::kHtml, text);
    const std::string utf8 = mapi_session::ToUtf8(text);
    PropertyMap& p = m_state->model->props;
    p[TagId(prop::kHtml)] = {PT_BINARY, std::vector<uint8_t>(utf8.begin(), utf8.end())};
    p[TagId(prop::kInternetCpid)] = {PT_LONG, kCodePageUtf8};
}

void Message::SetHtmlBody(std::string_view htmlBytes) {
    if (!m_state) return;
    std::vector<uint8_t> bytes(htmlBytes.begin(), htmlBytes.end());
    mapi_session::EnterCall(m_state->session, "message", "HtmlBody", prop::kHtml, bytes);
    m_state->model->props[TagId(prop::kHtml)] = {PT_BINARY, std::move(bytes)};
}

void Message::SetRtfBody(std::string_view rtf) {
    if (!m_state) return;
    const size_t nul = rtf.find('\0');
    if (nul != std::string_view::npos) rtf = rtf.substr(0, nul);
    SetRtfCompressed(CompressRtf(rtf));
}

void Message::SetRtfCompressed(std::span<const uint8_t> stream) {
    if (!m_state) return;
    std::vector<uint8_t> compressed(stream.begin(), stream.end());
    mapi_session::EnterCall(m_state->session, "message", "RtfBody", prop::kRtfCompressed, compressed);
    PropertyMap& p = m_state->model->props;
    p[TagId(prop::kRtfCompressed)] = {PT_BINARY, std::move(compressed)};
    p[TagId(prop::kRtfInSync)] = {PT_BOOLEAN, true};
}

void Message::SetRtfBody(std::u16string_view rtf) {
    if (!m_state) return;
    // RTF is 8-bit text; a unit above 0xFF has no byte and becomes '?'.
    std::string bytes;
    bytes.reserve(rtf.size());
    for (char16_t u : rtf) {
        if (u == 0) break;
        bytes.push_back(u <= 0xFF ? static_cast<char>(u) : '?');
    }
    SetRtfBody(std::string_view(bytes));
}

void Message::SetMessageClass(std::u16string_view text) {
    if (m_state) mapi_session::MessagePut(*m_state, "MessageClass", prop::kMessageClass, std::u16string(text));
}
void Message::SetImportance(int32_t value) {
    if (m_state) mapi_session::MessagePut(*m_state, "Importance", prop::kImportance, value);
}
void Message::SetFlagStatus(int32_t value) {
    if (m_state) mapi_session::MessagePut(*m_state, "FlagStatus", prop::kFlagStatus, value);
}

void Message::SetSentFlag(bool sent) {
    if (!m_state) return;
    mapi_session::EnterCall(m_state->session, "message", "SentFlag", prop::kMessageFlags, sent);
    Property& flags = m_state->model->props[TagId(prop::kMessageFlags)];
    const int32_t* old = std::get_if<int32_t>(&flags.value);
    const int32_t value = old ? *old : 0;
    flags = {PT_LONG, sent ? (value & ~kMsgFlagUnsent) : (value | kMsgFlagUnsent)};
}

void Message::SetReminderSet(bool value) {
    if (m_state) mapi_session::PutNamed(*m_state, "ReminderSet", kLidReminderSet, PT_BOOLEAN, value);
}
void Message::SetReminderPlaySound(bool value) {
    if (m_state) mapi_session::PutNamed(*m_state, "ReminderPlaySound", kLidReminderPlaySound, PT_BOOLEAN, value);
}
void Message::SetReminderSoundFile(std::u16string_view text) {
    if (m_state)
        mapi_session::PutNamed(*m_state, "ReminderSoundFile", kLidReminderFileParameter, PT_UNICODE,
                               std::u16string(text));
}
void Message::SetReminderTime(OleDate date) {
    if (m_state) mapi_session::PutNamed(*m_state, "ReminderTime", kLidReminderTime, PT_SYSTIME, date);
}
void Message::SetBilling(std::u16string_view text) {
    if (m_state) mapi_session::PutNamed(*m_state, "Billing", kLidBilling, PT_UNICODE, std::u16string(text));
}
void Message::SetMileage(std::u16string_view text) {
    if (m_state) mapi_session::PutNamed(*m_state, "Mileage", kLidMileage, PT_UNICODE, std::u16string(text));
}

void Message::SetOpenFlag(bool value) {
    if (m_state) mapi_session::EnterCall(m_state->session, "message", "SetOpenFlag", 0, value);
}

namespace {
namespace mapi_session {

// The handler registered for the message's class: the class itself or its
// nearest dotted parent ("IPM.Contact" serves "IPM.Contact.Custom").
ClassPropertyHandler ClassHandler(const MessageState& m) {
    const std::shared_ptr<SessionState> session = m.session.lock();
    if (!session) return {};
    std::u16string cls;
    const auto it = m.model->props.find(TagId(prop::kMessageClass));
    if (it != m.model->props.end())
        if (const auto* s = std::get_if<std::u16string>(&it->second.value)) cls = Lowered(*s);
    const ClassPropertyHandler* best = nullptr;
    size_t bestLength = 0;
    for (const auto& [key, handler] : session->classHandlers) {
        const bool match = cls == key ||
                           (cls.size() > key.size() && cls.compare(0, key.size(), key) == 0 && cls[key.size()] == u'.');
        if (match && key.size() >= bestLength) {
            best = &handler;
            bestLength = key.size();
        }
    }
    return best ? *best : ClassPropertyHandler{};
}

}  // namespace mapi_session
}  // namespace

void Message::SetClassProperty(uint32_t dispid, const Value& value) {
    if (!m_state) return;
    mapi_session::EnterCall(m_state->session, "message", "SetClassProperty", dispid, value);
    const ClassPropertyHandler handler = mapi_session::ClassHandler(*m_state);
    if (!handler) throw Error("no class-specific property of this message class");
    handler(*m_state->model, m_state->Names(), dispid, {value});
}

void Message::InvokeClassMethod(uint32_t dispid, const std::vector<Value>& args) {
    if (!m_state) return;
    mapi_session::EnterCall(m_state->session, "message", "InvokeClassMethod", dispid,
                            args.empty() ? Value{} : args.front());
    const ClassPropertyHandler handler = mapi_session::ClassHandler(*m_state);
    if (!handler) throw Error("no class-specific method of this message class");
    handler(*m_state->model, m_state->Names(), dispid, args);
}

Attachments Message::GetAttachments() const {
    if (!m_state) return {};
    mapi_session::EnterCall(m_state->session, "message", "GetAttachments");
    Attachments a;
    a.m_message = m_state;
    return a;
}

Recipients Message::GetRecipients() const {
    if (!m_state) return {};
    mapi_session::EnterCall(m_state->session, "message", "GetRecipients");
    Recipients r;
    r.m_message = m_state;
    return r;
}

void Message::Save() {
    if (!m_state) return;
    mapi_session::EnterCall(m_state->session, "message", "Save");
    MessageState& m = *m_state;
    if (m.deleted) throw Error("the item was deleted");
    if (m.msgPath) {
        // A second save rewrites the file this message wrote.
        if (m.msgWritten) {
            std::error_code ec;
            std::filesystem::remove(*m.msgPath, ec);
            if (ec) throw Error("cannot replace the message file: " + ec.message());
            m.msgWritten = false;
        } else {
            mapi_session::TakeSourceRecipients(m);
        }
        std::string error;
        if (!WriteMsgFile(*m.model, m.Names(), *m.msgPath, error))
            throw Error("cannot write the message file: " + error);
        m.msgWritten = true;
        return;
    }
    if (m.saved) {
        mapi_session::EntryOf(m);  // still in the store
        return;
    }
    StoreState& store = *m.store;
    if (store.nextIndex >= (std::numeric_limits<uint32_t>::max() >> 5)) throw Error("store full");
    mapi_session::TakeSourceRecipients(m);
    const uint32_t nid = ((mapi_session::kFirstMessageIndex + store.nextIndex++) << 5) | mapi_session::kMessageNidType;
    m.folder->messages.push_back(m.model);
    store.entries[nid] = detail::StoreEntry{m.folder, m.model};
    m.nid = nid;
    m.saved = true;
}

std::u16string Message::ItemId() const {
    if (!m_state) return {};
    mapi_session::EnterCall(m_state->session, "message", "ItemId");
    if (!m_state->saved) throw Error("the item has not been saved");
    return mapi_session::EntryIdText(m_state->store->model.recordKey, m_state->nid);
}

Message Message::FileInFolder(const Folder& folder) {
    if (!m_state) return {};
    mapi_session::EnterCall(m_state->session, "message", "FileInFolder");
    if (folder.IsEmpty()) throw Error("no folder");
    MessageState& m = *m_state;
    if (!m.store || folder.m_store != m.store) throw Error("the folder is not in the item's store");
    if (!m.saved) {
        m.folder = folder.m_folder;
        return *this;
    }
    detail::StoreEntry& entry = mapi_session::EntryOf(m);
    if (entry.folder != folder.m_folder) {
        mapi_session::UnlinkMessage(*entry.folder, entry.message);
        folder.m_folder->messages.push_back(entry.message);
        entry.folder = folder.m_folder;
    }
    m.folder = folder.m_folder;
    return *this;
}

void Message::Delete(int32_t flags) {
    if (!m_state) return;
    mapi_session::EnterCall(m_state->session, "message", "Delete", 0, flags);
    MessageState& m = *m_state;
    if (m.deleted) throw Error("the item was deleted");
    if (m.saved) {
        detail::StoreEntry& entry = mapi_session::EntryOf(m);
        mapi_session::UnlinkMessage(*entry.folder, entry.message);
        m.store->entries.erase(m.nid);
    }
    m.deleted = true;
}

std::shared_ptr<const MessageModel> Message::Model() const { return m_state ? m_state->model : nullptr; }

// ---- Items, Folders, Folder, Store ---------------------------------------

Message Items::Add(std::u16string_view messageClass) {
    if (!m_store) return {};
    mapi_session::EnterCall(m_store->session, "items", "Add", 0, std::u16string(messageClass));
    auto state = std::make_shared<MessageState>();
    state->session = m_store->session;
    state->store = m_store;
    state->folder = m_folder;
    state->model = std::make_shared<MessageModel>();
    state->model->props[TagId(prop::kMessageClass)] = {PT_UNICODE, mapi_session::CutAtNul(messageClass)};
    return Message(std::move(state));
}

int32_t Items::Count() const {
    if (!m_store) return 0;
    mapi_session::EnterCall(m_store->session, "items", "Count");
    return static_cast<int32_t>(m_folder->messages.size());
}

int32_t Folders::Count() const {
    if (!m_store) return 0;
    mapi_session::EnterCall(m_store->session, "folders", "Count");
    return static_cast<int32_t>(m_folder->folders.size());
}

Folder Folders::GetFolder(std::u16string_view name) const {
    if (!m_store) return {};
    mapi_session::EnterCall(m_store->session, "folders", "GetFolder", 0, std::u16string(name));
    const std::u16string wanted = mapi_session::CutAtNul(name);
    for (const auto& child : m_folder->folders) {
        if (mapi_session::SameName(child->name, wanted)) {
            Folder f;
            f.m_store = m_store;
            f.m_folder = child.get();
            return f;
        }
    }
    return {};
}

Folder Folders::AddFolder(std::u16string_view name, std::u16string_view containerClass) {
    if (!m_store) return {};
    mapi_session::EnterCall(m_store->session, "folders", "AddFolder", 0, std::u16string(name));
    const std::u16string wanted = mapi_session::CutAtNul(name);
    if (wanted.empty()) throw Error("a folder needs a name");
    for (const auto& child : m_folder->folders)
        if (mapi_session::SameName(child->name, wanted)) throw Error("a folder of that name exists");
    auto folder = std::make_unique<FolderModel>();
    folder->name = wanted;
    folder->containerClass = mapi_session::CutAtNul(containerClass);
    m_folder->folders.push_back(std::move(folder));
    Folder f;
    f.m_store = m_store;
    f.m_folder = m_folder->folders.back().get();
    return f;
}

Items Folder::GetItems() const {
    if (!m_store) return {};
    mapi_session::EnterCall(m_store->session, "folder", "GetItems");
    Items items;
    items.m_store = m_store;
    items.m_folder = m_folder;
    return items;
}

Folders Folder::GetFolders() const {
    if (!m_store) return {};
    mapi_session::EnterCall(m_store->session, "folder", "GetFolders");
    Folders folders;
    folders.m_store = m_store;
    folders.m_folder = m_folder;
    return folders;
}

void Folder::SetField(PropTag tag, const Value& value) {
    if (!m_store) return;
    mapi_session::EnterCall(m_store->session, "folder", "SetField", tag, value);
    const Property stored = CoerceValue(tag, value);
    if (TagId(tag) == mapi_session::kContainerClassId && stored.type == PT_UNICODE)
        m_folder->containerClass = std::get<std::u16string>(stored.value);
    else if (TagId(tag) == mapi_session::kDisplayNameId && stored.type == PT_UNICODE)
        m_folder->name = std::get<std::u16string>(stored.value);
    else m_folder->props[TagId(tag)] = stored;
}

std::u16string Folder::Name() const { return m_folder ? m_folder->name : std::u16string(); }

std::u16string Store::StoreId() const {
    if (!m_store) return {};
    mapi_session::EnterCall(m_store->session, "store", "StoreId");
    return m_store->storeId;
}

Folder Store::GetRootFolder() const {
    if (!m_store) return {};
    mapi_session::EnterCall(m_store->session, "store", "GetRootFolder");
    Folder f;
    f.m_store = m_store;
    f.m_folder = &m_store->model.root;
    return f;
}

const StoreModel* Store::Model() const { return m_store ? &m_store->model : nullptr; }

// ---- Session -------------------------------------------------------------

Session Session::CreatePstStore(const std::filesystem::path& path, std::u16string_view displayName) {
    // Made here, exclusively: an existing file (or a name taken between a
    // caller's probe and this call) is never overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw Error("cannot create the store file: " + std::string(std::strerror(errno)));
    ::close(fd);
    Session s;
    s.m_state = std::make_shared<SessionState>();
    s.m_state->isPst = true;
    s.m_state->pstPath = path;
    s.m_state->store = mapi_session::NewStore(s.m_state, displayName, path.u16string());
    return s;
}

Session Session::CreateScratchStore() {
    Session s;
    s.m_state = std::make_shared<SessionState>();
    s.m_state->store = mapi_session::NewStore(s.m_state, u"Scratch", u"scratch");
    return s;
}

void Session::SetCallHook(CallHook hook) {
    if (m_state) m_state->hook = std::move(hook);
}

void Session::SetStoreWriter(StoreWriter writer) {
    if (m_state) m_state->writer = std::move(writer);
}

void Session::SetRecipientSource(RecipientSource source) {
    if (m_state) m_state->recipients = std::move(source);
}

std::vector<std::string> RecipientNames(std::string_view text) {
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view name = text.substr(start, end - start);
        const size_t first = name.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
            names.emplace_back(name);
        }
        start = end + 1;
    }
    return names;
}

void Session::SetClassPropertyHandler(std::u16string messageClass, ClassPropertyHandler handler) {
    if (!m_state) return;
    std::u16string key = mapi_session::Lowered(messageClass);
    auto& list = m_state->classHandlers;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == key; }), list.end());
    if (handler) list.emplace_back(std::move(key), std::move(handler));
}

Store Session::GetDefaultStore() const {
    if (!m_state) return {};
    mapi_session::EnterCall(m_state, "session", "GetDefaultStore");
    Store s;
    s.m_store = m_state->store;
    return s;
}

Message Session::OpenItemById(std::u16string_view entryId, std::u16string_view storeId, int32_t flags) {
    if (!m_state) return {};
    mapi_session::EnterCall(m_state, "session", "OpenItemById", 0, std::u16string(entryId));
    (void)flags;
    StoreState& store = *m_state->store;
    if (!storeId.empty() && !mapi_session::SameName(storeId, store.storeId)) throw Error("not this session's store");
    const std::optional<std::vector<uint8_t>> raw = mapi_session::Unhex(entryId);
    constexpr size_t kSize = mapi_session::kEntryIdFlagBytes + 16 + 4;
    if (!raw || raw->size() != kSize) throw Error("not an entry id");
    if (!std::equal(store.model.recordKey.begin(), store.model.recordKey.end(),
                    raw->begin() + mapi_session::kEntryIdFlagBytes))
        throw Error("the entry id is of another store");
    uint32_t nid = 0;
    for (int i = 0; i < 4; ++i) nid |= uint32_t{(*raw)[mapi_session::kEntryIdFlagBytes + 16 + i]} << (8 * i);
    const auto it = store.entries.find(nid);
    if (it == store.entries.end()) throw Error("no such item");
    auto state = std::make_shared<MessageState>();
    state->session = m_state;
    state->store = m_state->store;
    state->model = it->second.message;
    state->folder = it->second.folder;
    state->nid = nid;
    state->saved = true;
    return Message(std::move(state));
}

Message Session::CreateMsgFile(const std::filesystem::path& path, bool unicode) {
    if (!m_state) return {};
    mapi_session::EnterCall(m_state, "session", "CreateMsgFile", 0, std::u16string(path.u16string()));
    (void)unicode;  // the output is Unicode throughout
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) throw Error("the message file exists");
    auto state = std::make_shared<MessageState>();
    state->session = m_state;
    state->model = std::make_shared<MessageModel>();
    state->model->props[TagId(prop::kMessageClass)] = {PT_UNICODE, std::u16string(mapi_session::kNoteClass)};
    state->msgPath = path;
    state->ownNames = std::make_shared<NameMap>();
    return Message(std::move(state));
}

void Session::Logoff() {
    if (!m_state) return;
    mapi_session::EnterCall(m_state, "session", "Logoff");
    m_state->closed = true;
    if (!m_state->isPst || !m_state->writer) return;  // no writer: the file stays empty
    std::string error;
    if (!m_state->writer(m_state->store->model, m_state->pstPath, error))
        throw Error("cannot write the store file: " + error);
}

}  // namespace morvane::mapi
