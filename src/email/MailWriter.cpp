#include "email/MailWriter.h"

#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "email/EmlWriter.h"
#include "email/ItemFieldRows.h"
#include "email/ItemWriterFrame.h"
#include "platform/Text.h"
#include "pst/PstItem.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane::mapi {

namespace fs = std::filesystem;

namespace {
namespace mail_writer {


// ---- Header and body sources ----------------------------------------------

const pst::PstText* ToSource(const pst::PstMailFields& mail) {
    if (mail.pszDisplayTo) return &mail.pszDisplayTo;
    if (mail.pszRcvdRepresentingEmail) return &mail.pszRcvdRepresentingEmail;
    if (mail.pszReceivedByEmail) return &mail.pszReceivedByEmail;
    return nullptr;
}

std::optional<Value> SourceTo(const pst::PstMailFields& mail, EmlTextEncoding encoding) {
    const pst::PstText* to = ToSource(mail);
    return to ? FieldText(*to, encoding) : std::nullopt;
}
std::optional<Value> SourceCc(const pst::PstMailFields& mail, EmlTextEncoding encoding) {
    return FieldText(mail.pszDisplayCc, encoding);
}
std::optional<Value> SourceBcc(const pst::PstMailFields& mail, EmlTextEncoding encoding) {
    return FieldText(mail.pszDisplayBcc, encoding);
}
std::optional<Value> SourceSubject(const pst::PstMailFields& mail, EmlTextEncoding encoding) {
    if (!mail.pSubject) return std::nullopt;
    return Value{FrameText(mail.pSubject->pszText.value_or(std::string()), encoding)};
}
std::optional<Value> SourceImportance(const pst::PstMailFields& mail, EmlTextEncoding) {
    if (mail.nImportance <= 0) return std::nullopt;
    return Value{mail.nImportance};
}
std::optional<Value> SourceFlagStatus(const pst::PstMailFields& mail, EmlTextEncoding) {
    if (mail.nFlagStatus <= 0) return std::nullopt;
    return Value{mail.nFlagStatus > kMailMaxFlagStatus ? int32_t{0} : mail.nFlagStatus};
}
std::optional<Value> SourceIconIndex(const pst::PstMailFields& mail, EmlTextEncoding) {
    if (mail.nIconIndex <= 0) return std::nullopt;
    return Value{mail.nIconIndex};
}

// The HTML body's bytes are handed over unchanged in both file layouts:
// their code page is the one the HTML itself declares, which a conversion
// here could only damage.
std::optional<Value> SourceHtml(const pst::PstMailFields& mail, EmlTextEncoding) {
    if (!mail.pszHtmlBody) return std::nullopt;
    const std::string_view html = FrameCutAtNul(*mail.pszHtmlBody);
    return Value{std::vector<uint8_t>(html.begin(), html.end())};
}
constexpr MailPropertyStep kPropertySteps[] = {
    {"To", prop::kDisplayTo, MailPut::To, SourceTo},
    {"Cc", prop::kDisplayCc, MailPut::Cc, SourceCc},
    {"Bcc", prop::kDisplayBcc, MailPut::Bcc, SourceBcc},
    {"Subject", prop::kSubject, MailPut::Subject, SourceSubject},
    {"Importance", prop::kImportance, MailPut::Importance, SourceImportance},
    {"FlagStatus", prop::kFlagStatus, MailPut::FlagStatus, SourceFlagStatus},
    {"SetField", kMailTagIconIndex, MailPut::Field, SourceIconIndex},
    {"HtmlBody", prop::kHtml, MailPut::HtmlBody, SourceHtml},
    {"RtfBody", prop::kRtfCompressed, MailPut::RtfBody, MailRtfBodySource},
    {"Body", prop::kBody, MailPut::Body, MailPlainBodySource},
};

std::string_view BytesText(const Value& value) {
    const auto& bytes = std::get<std::vector<uint8_t>>(value);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- Completion sources ---------------------------------------------------

// A value that is not there is not written.
template <class T>
std::optional<Value> ValueOf(const std::optional<T>& v) {
    if (!v) return std::nullopt;
    return Value{*v};
}

std::optional<Value> SourceSenderAddrType(const MailSenderValues& v) { return ValueOf(v.senderAddrType); }
std::optional<Value> SourceSenderName(const MailSenderValues& v) { return Value{v.senderName}; }
std::optional<Value> SourceSenderEmail(const MailSenderValues& v) { return ValueOf(v.senderEmail); }
std::optional<Value> SourceRepresentingAddrType(const MailSenderValues& v) {
    return ValueOf(v.sentRepresentingAddrType);
}
std::optional<Value> SourceRepresentingName(const MailSenderValues& v) { return Value{v.sentRepresentingName}; }
std::optional<Value> SourceRepresentingEmail(const MailSenderValues& v) { return ValueOf(v.sentRepresentingEmail); }
// An item without a time gets no date (rather than a false 1970 one).
std::optional<Value> SourceSubmitDate(const MailSenderValues& v) {
    return v.submitTicks ? ValueOf(v.submitTicks) : ValueOf(v.submitDate);
}
std::optional<Value> SourceDeliveryDate(const MailSenderValues& v) {
    return v.deliveryTicks ? ValueOf(v.deliveryTicks) : ValueOf(v.deliveryDate);
}

constexpr MailCompletionStep kCompletionSteps[] = {
    {kMailTagSenderAddrType, SourceSenderAddrType},
    {kMailTagSenderName, SourceSenderName},
    {kMailTagSenderEmail, SourceSenderEmail},
    {kMailTagClientSubmitTime, SourceSubmitDate},
    {kMailTagDeliveryTime, SourceDeliveryDate},
    {kMailTagSentRepresentingAddrType, SourceRepresentingAddrType},
    {kMailTagSentRepresentingName, SourceRepresentingName},
    {kMailTagSentRepresentingEmail, SourceRepresentingEmail},
};

// ---- Pending embedded item of an MSG file ----------------------------------

// An MSG file takes a pending mail item's MSG file as a file attachment;
// the file goes once its content is in. One it cannot take in (a failed
// call, an item of another type, written into the session's store) is
// noted as lost (a mail item's file goes all the same).
void AttachPendingToMsgFile(PstExportState& state, Message& parent) {
    // The slot, then every queued item, each as a file attachment.
    while (state.m_bEmbeddedPending) {
        std::string why = "a message file takes in embedded mail items only";
        const auto add = [&] { parent.GetAttachments().AddFile(state.m_strEmbeddedFile, 1, state.m_strEmbeddedName); };
        const bool attached = state.m_nEmbeddedType == pst::PST_ITEM_MAIL && FrameTryWhy(add, why);
        if (!attached) {
            std::u16string name = state.m_strEmbeddedName;
            if (name.empty() && !state.m_strEmbeddedItemId.empty())
                FrameTry([&] {
                    name = state.m_dispSession.OpenItemById(state.m_strEmbeddedItemId, state.m_strStoreId).Subject();
                });
            NoteLostPart(state, PstLostPart::EmbeddedItem, Utf16ToUtf8(name), why);
        }
        if (state.m_nEmbeddedType == pst::PST_ITEM_MAIL && !state.m_strEmbeddedFile.empty()) {
            std::error_code ec;
            fs::remove(state.m_strEmbeddedFile, ec);
        }
        state.m_strEmbeddedFile.clear();
        state.m_strEmbeddedName.clear();
        state.m_bEmbeddedPending = false;
        TakeQueuedPendingItem(state);
    }
}

// ---- Properties and completion --------------------------------------------

// Creates the item's properties after the message flags: the header and
// body steps, each guarded on its own.
void SetProperties(PstExportState& state, const pst::PstItem& item, Message& message, EmlTextEncoding encoding) {
    state.m_aItemScratch = {};
    if (!item.pMail) {
        FrameTry([&] { message.SetSubject(FrameUnknownText()); });
        return;
    }
    const pst::PstMailFields& mail = *item.pMail;
    if (const pst::PstText* to = ToSource(mail)) state.m_aItemScratch[1] = FrameText(**to, encoding);
    PutMailPropertySteps(message, kPropertySteps, mail, encoding, &state);
}

void SetCompletionFields(const pst::PstItem& item, Message& message, EmlTextEncoding encoding) {
    MailPutSenderFields(message, MailSenderFor(item.pMail.get(), encoding), true);
}

// The attachment stage of a mail item: anything but a failed call of the
// session (memory, the file system) ends the stage; the attachments added so
// far stay, the others are noted as lost, and the item is still completed.
void TryTransferAttachments(PstExportState& state, const pst::PstItem& item, Message& message,
                            const FrameAttachmentStyle& style, EmlTextEncoding encoding) {
    try {
        TransferAttachments(state, item, message, encoding, style);
    } catch (const std::exception&) {
    }
}

// The finish of a store mail item: saved, filed into its folder, handed
// over when embedded; the category is left as it is.
const ItemWriterSpec kStoreSpec{
    .messageClass = kMailMessageClass, .category = std::nullopt, .itemType = pst::PST_ITEM_MAIL};

// The class a store mail item is made with: a report, or a message of a
// class the reader made a mail by default, keeps its own; mail and post
// items are IPM.Note.
std::u16string StoreMailClass(const pst::PstItem& item, EmlTextEncoding encoding) {
    const pst::PstText& cls = item.pszMessageClass;
    if (!cls || cls->empty() || pst::MatchPrefixNoCase("ipm.note", 8, *cls) ||
        pst::MatchPrefixNoCase("ipm.post", 8, *cls))
        return std::u16string(kMailMessageClass);
    return FrameText(*cls, encoding);
}

void WriteStoreItem(PstExportState& state, const pst::PstItem& item, int embedded, const Folder& target,
                    EmlTextEncoding encoding) {
    Message message = CreateFrameItem(state, item, target, StoreMailClass(item, encoding));
    if (message.IsEmpty()) return;
    SetProperties(state, item, message, encoding);
    // A store item keeps the plain text beside an HTML or RTF body, as mail
    // clients do: readers that take no formatted body read it. A blank one
    // is left out, so that readers preferring plain text take the other.
    if (item.pMail && !MailPlainBodySource(*item.pMail, encoding) && item.pMail->pszBody &&
        FrameCutAtNul(*item.pMail->pszBody).find_first_not_of(" \t\r\n") != std::string_view::npos) {
        if (const std::optional<Value> text = FieldText(item.pMail->pszBody, encoding))
            FrameTry([&] { message.SetBody(std::get<std::u16string>(*text)); });
    }
    TryTransferAttachments(state, item, message, kMailStoreAttachments, encoding);
    AttachPendingEmbeddedItem(state, message, true);
    SetCompletionFields(item, message, encoding);

    // The sent flag only marks a draft: its failure does not keep the item
    // from being saved.
    if (state.m_szFolderName == kMailDraftsFolder) FrameTry([&] { message.SetSentFlag(false); });
    FinishFrameItem(state, message, target, embedded, kStoreSpec);
}

void WriteMsgItem(PstExportState& state, const pst::PstItem& item, int embedded, const Folder& target,
                  EmlTextEncoding encoding) {
    const std::optional<fs::path> dir = MailMsgDirectory(state);
    {
        Items items;
        if (!FrameTry([&] { items = target.GetItems(); }) || items.IsEmpty()) return;
    }
    if (!dir) return;
    const std::optional<std::string> stem = MailMsgStem(item, encoding);
    const std::optional<fs::path> path = MailMsgFilePath(*dir, stem.value_or(ExportFileStem(std::nullopt)));
    if (!path) {
        state.m_strItemFailure = "no free file name in " + dir->string();
        return;
    }
    Message message;
    std::string why;
    if (!FrameTryWhy([&] { message = state.m_dispSession.CreateMsgFile(*path, true); }, why)) {
        state.m_strItemFailure = why;
        return;
    }
    if (!StartFrameItem(state, item, message)) return;
    SetProperties(state, item, message, encoding);
    if (item.pMail && item.pMail->pSubject)
        state.m_aItemScratch[2] = FrameText(item.pMail->pSubject->pszText.value_or(std::string()), encoding);
    TryTransferAttachments(state, item, message, kMailMsgAttachments, encoding);
    AttachPendingToMsgFile(state, message);
    SetCompletionFields(item, message, encoding);

    std::u16string itemId;
    FrameTry([&] { itemId = message.ItemId(); });
    // A file that could not be written is no item to hand over: its parent
    // is told that the embedded item was not saved.
    if (!SaveFrameItem(state, message)) return;
    HandOverFrameItem(state, embedded, itemId, pst::PST_ITEM_MAIL);
    if (embedded) {
        state.m_strEmbeddedFile = *path;
        state.m_strEmbeddedName = stem ? FrameText(*stem, EmlTextEncoding::Utf8) : std::u16string();
    }
}

}  // namespace mail_writer
}  // namespace

// ---- Public pieces --------------------------------------------------------

std::span<const MailPropertyStep> MailPropertySteps() { return mail_writer::kPropertySteps; }

std::optional<Value> MailRtfBodySource(const pst::PstMailFields& mail, EmlTextEncoding) {
    if (mail.pszHtmlBody) return std::nullopt;
    std::optional<std::vector<uint8_t>> rtf = FrameRtfStream(mail);
    if (!rtf) return std::nullopt;
    return Value{std::move(*rtf)};
}

// An RTF value that cannot be used (another compression, too short) leaves
// the item its plain text rather than no body at all.
std::optional<Value> MailPlainBodySource(const pst::PstMailFields& mail, EmlTextEncoding encoding) {
    if (mail.pszHtmlBody || !mail.pszBody || FrameUsableRtf(mail)) return std::nullopt;
    return FieldText(mail.pszBody, encoding);
}

void ApplyMailPropertyStep(Message& message, const MailPropertyStep& step, const Value& value) {
    switch (step.put) {
    case MailPut::Field: message.SetField(step.tag, value); break;
    case MailPut::To: message.SetTo(std::get<std::u16string>(value)); break;
    case MailPut::Cc: message.SetCc(std::get<std::u16string>(value)); break;
    case MailPut::Bcc: message.SetBcc(std::get<std::u16string>(value)); break;
    case MailPut::Subject: message.SetSubject(std::get<std::u16string>(value)); break;
    case MailPut::Importance: message.SetImportance(std::get<int32_t>(value)); break;
    case MailPut::FlagStatus: message.SetFlagStatus(std::get<int32_t>(value)); break;
    case MailPut::Body: message.SetBody(std::get<std::u16string>(value)); break;
    case MailPut::RtfBody: message.SetRtfCompressed(std::get<std::vector<uint8_t>>(value)); break;
    case MailPut::HtmlBody: message.SetHtmlBody(mail_writer::BytesText(value)); break;
    }
}

void PutMailPropertySteps(Message& message, std::span<const MailPropertyStep> steps, const pst::PstMailFields& mail,
                          EmlTextEncoding encoding, PstExportState* lostTo) {
    for (const MailPropertyStep& step : steps) {
        const std::optional<Value> value = step.source(mail, encoding);
        std::string why;
        if (!value || FrameTryWhy([&] { ApplyMailPropertyStep(message, step, *value); }, why)) continue;
        const char* body = step.put == MailPut::Body       ? "body"
                           : step.put == MailPut::RtfBody  ? "RTF body"
                           : step.put == MailPut::HtmlBody ? "HTML body"
                                                           : nullptr;
        if (body && lostTo) NoteLostPart(*lostTo, PstLostPart::Body, body, why);
    }
}
std::span<const MailCompletionStep> MailCompletionSteps() { return mail_writer::kCompletionSteps; }

void MailPutSenderFields(Message& message, const MailSenderValues& values, bool withTimes) {
    for (const MailCompletionStep& step : mail_writer::kCompletionSteps) {
        if (!withTimes && (step.tag == kMailTagClientSubmitTime || step.tag == kMailTagDeliveryTime)) continue;
        const std::optional<Value> value = step.source(values);
        if (value) FrameTry([&] { message.SetField(step.tag, *value); });
    }
}

MailSenderValues MailSenderFor(const pst::PstMailFields* mail, EmlTextEncoding encoding) {
    MailSenderValues v;
    if (!mail) return v;
    v.submitDate = FrameDateOf(mail->pSubmitTime);
    v.deliveryDate = FrameDateOf(mail->pDeliveryTime);

    std::string_view name;
    if (mail->pszSentRepresentingName) name = FrameCutAtNul(*mail->pszSentRepresentingName);
    if (name.size() < kMailMinSenderNameBytes) name = {};
    std::string_view address;
    if (mail->pszSentRepresentingEmail) address = FrameCutAtNul(*mail->pszSentRepresentingEmail);
    if (address.size() < kMailMinSenderAddressBytes || address.find('@') == std::string_view::npos) address = {};
    // The lengths above are of the stored bytes; the text is converted as a
    // whole once it is put together.
    std::string text(name);
    if (!address.empty()) text += "[" + std::string(address) + "]";
    v.senderText = FrameText(text, encoding);

    // Each party's own value as the source holds it, else the other's.
    const auto held = [&](const pst::PstText& own, const pst::PstText& other,
                          size_t maxBytes) -> std::optional<std::u16string> {
        for (const pst::PstText* t : {&own, &other}) {
            if (!*t) continue;
            const std::string_view s = FrameCutAtNul(**t);
            if (!s.empty() && s.size() <= maxBytes) return FrameText(s, encoding);
        }
        return std::nullopt;
    };
    constexpr size_t kAny = std::string_view::npos;
    v.senderName = held(mail->pszSenderName, mail->pszSentRepresentingName, kAny).value_or(v.senderText);
    v.sentRepresentingName = held(mail->pszSentRepresentingName, mail->pszSenderName, kAny).value_or(v.senderText);
    v.senderEmail = held(mail->pszSenderEmail, mail->pszSentRepresentingEmail, kAny);
    v.sentRepresentingEmail = held(mail->pszSentRepresentingEmail, mail->pszSenderEmail, kAny);
    // An address without a type of its own is an Internet one.
    const auto typeOf = [&](const pst::PstText& own, const pst::PstText& other,
                            const std::optional<std::u16string>& address) {
        std::optional<std::u16string> t = held(own, other, kMailMaxAddrTypeBytes);
        if (!t && address) t = std::u16string(kMailDefaultAddrType);
        return t;
    };
    v.senderAddrType = typeOf(mail->pszSenderAddrType, mail->pszSentRepresentingAddrType, v.senderEmail);
    v.sentRepresentingAddrType = typeOf(mail->pszSentRepresentingAddrType, mail->pszSenderAddrType,
                                        v.sentRepresentingEmail);
    return v;
}

std::optional<fs::path> MailMsgDirectory(PstExportState& state) {
    const std::string recovered = state.m_strRecoveredFolder.string();
    if (state.m_szFolderName == kMailLostFoundFolder) {
        fs::path dir = fs::path(recovered) / std::string(kMailLostFoundFolder);
        std::error_code ec;
        fs::create_directory(dir, ec);
        if (ec) {
            state.m_strItemFailure = "cannot make the folder " + dir.string() + ": " + ec.message();
            return std::nullopt;
        }
        return dir;
    }
    if (!state.m_bNewFolder) {
        // No directory made yet in this save (an embedded item written
        // before the first folder): the recovered folder itself, never the
        // process's current directory.
        if (state.m_strFolderDir.empty()) return state.m_strRecoveredFolder;
        return state.m_strFolderDir;
    }
    const std::string base = recovered + "/" + StripFileNameBytes(state.m_szFolderName).value_or(std::string());
    for (int n = 0; n <= kMailMaxNumbering; ++n) {
        const fs::path candidate = n == 0 ? fs::path(base) : fs::path(base + std::to_string(n));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            state.m_strFolderDir = candidate;
            state.m_bNewFolder = false;
            return candidate;
        }
        // Only a taken name moves on to the next number; any other failure
        // (no access, a full disk) would fail for every number.
        if (ec && ec != std::errc::file_exists) {
            state.m_strItemFailure = "cannot make the folder " + candidate.string() + ": " + ec.message();
            return std::nullopt;
        }
    }
    state.m_strItemFailure = "no free folder name for " + base;
    return std::nullopt;
}

std::optional<std::string> MailMsgStem(const pst::PstItem& item, EmlTextEncoding encoding) {
    if (!item.pMail) return std::nullopt;
    if (!item.pMail->pSubject) return ExportFileStem(std::nullopt);
    return ExportFileStem(EmlTextToUtf8(item.pMail->pSubject->pszText.value_or(std::string()), encoding));
}

std::optional<fs::path> MailMsgFilePath(const fs::path& dir, std::string_view stem) {
    stem = FrameCutAtNul(stem);
    const size_t dirUnits = dir.u16string().size() + 1;  // and the separator
    for (int n = 0; n <= kMailMaxNumbering; ++n) {
        const std::string suffix = (n == 0 ? std::string() : std::to_string(n)) + ".msg";
        std::string cut(stem);
        // Shorten the stem by whole characters until the path and the file
        // name fit (a path that cannot fit keeps the empty stem).
        while (!cut.empty() && (dirUnits + Utf8ToUtf16(cut).size() + suffix.size() > kMailMaxMsgPathChars ||
                                cut.size() + suffix.size() > kMailMaxFileNameBytes)) {
            size_t end = cut.size() - 1;
            while (end > 0 && (static_cast<uint8_t>(cut[end]) & 0xC0) == 0x80) --end;
            cut.resize(end);
        }
        const fs::path path = dir / (cut + suffix);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) return path;
    }
    return std::nullopt;
}

void WriteMailItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target,
                   const MailWriterOptions& options) {
    const int kind = state.m_app.m_nPstSaveKind;
    if (kind == pst::PST_SAVE_EML) {
        if (options.emlWriter) options.emlWriter(state, item, embedded);
        return;
    }
    const EmlTextEncoding encoding = EmlTextEncodingOf(state);
    try {
        if (kind == pst::PST_SAVE_NEW_PST) mail_writer::WriteStoreItem(state, item, embedded, target, encoding);
        else mail_writer::WriteMsgItem(state, item, embedded, target, encoding);
    } catch (const std::exception&) {
        // Any other failure drops the item unsaved; the export goes on.
    }
    // Per-item texts and the temporary files go on every path: the files are
    // of no use once the item is saved or dropped.
    state.m_aItemScratch = {};
    CleanUpFrameTempFiles(state);
}

void WriteMailItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target) {
    MailWriterOptions options;
    options.emlWriter = [](PstExportState& s, const pst::PstItem& i, int e) { WriteEmlMailItem(s, i, e); };
    WriteMailItem(state, item, embedded, std::move(target), options);
}

}  // namespace morvane::mapi
