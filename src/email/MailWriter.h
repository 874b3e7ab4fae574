#pragma once
// The mail item writer of the PST export: one recovered mail item becomes an
// item of a new PST store (created in a folder of the output session), an
// MSG file (through the session's message-file items) or, through a writer
// the export driver supplies, an EML file.
//
// For a new PST and for MSG files the writer runs four stages on one item:
// the header and body properties, the file attachments (through temporary
// files in the work folder), the pending embedded item (an item written
// just before by a nested call, attached to this one) and the completion
// (sender, times, save, filing, hand-over when the item is itself embedded,
// clean-up).
//
// The steps every item writer shares (creation, message flags, attachment
// transfer, pending embedded item, finish) are those of the item-writer
// frame (ItemWriterFrame.h); this writer adds its header, body and sender
// properties, its MSG files and its own order of the stages.
//
// The properties are data: each table below lists, in the order of the
// calls, the call that sets a property, the tag it carries, and where the
// value comes from with its guard. Every call of the session runs under its
// own guard: a failed put skips that property only; a failure of the calls
// that make the item (items collection, new item, message class, message
// flags) drops the item unsaved. A body, an attachment or an embedded item
// that could not be put, staged or taken in is noted in the state's
// m_aLostParts: the item is written without it and is partly saved.
//
// Both file layouts take the same steps. The item texts read from string
// properties (headers, subject, plain body, attachment names, content ids,
// sender fields) are 8-bit in the layout's encoding, UTF-8 from a Unicode
// file and the ANSI code page from an ANSI file (EmlTextEncodingOf); the
// HTML and RTF bodies are the source's own bytes in both and are handed
// over unchanged. Lengths the rules compare are those of the stored bytes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "email/EmlWriter.h"
#include "email/ItemWriterFrame.h"
#include "email/MapiSession.h"
#include "email/PstExport.h"
#include "pst/PstItem.h"

namespace morvane::mapi {

// Writes one mail item as an EML file (the EML branch). The export driver
// supplies it; without one an EML save writes no mail item.
using EmlMailWriter = std::function<void(PstExportState& state, const pst::PstItem& item, int embedded)>;

struct MailWriterOptions {
    EmlMailWriter emlWriter;
};

// Writes item to the output the save kind (state.m_app.m_nPstSaveKind)
// chose: PST_SAVE_NEW_PST into target, PST_SAVE_EML through
// options.emlWriter, any other kind as an MSG file (target then only has to
// give an items collection). embedded is 1 for an item embedded in another
// one: its completion fills the pending embedded item. Failures stay inside.
void WriteMailItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target,
                   const MailWriterOptions& options);
void WriteMailItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target);

// ---- Constants -----------------------------------------------------------

inline constexpr std::u16string_view kMailMessageClass = u"IPM.Note";
inline constexpr PropTag kMailTagMessageFlags = kFrameTagMessageFlags;
inline constexpr PropTag kMailTagIconIndex = 0x10800003;
inline constexpr int32_t kMailMaxFlagStatus = 2;  // larger values become 0

inline constexpr PropTag kMailTagSenderAddrType = 0x0C1E001E;
inline constexpr PropTag kMailTagSenderName = 0x0C1A001E;
inline constexpr PropTag kMailTagSenderEmail = 0x0C1F001E;
inline constexpr PropTag kMailTagClientSubmitTime = 0x00390040;
inline constexpr PropTag kMailTagDeliveryTime = 0x0E060040;
inline constexpr PropTag kMailTagSentRepresentingAddrType = 0x0064001E;
inline constexpr PropTag kMailTagSentRepresentingName = 0x0042001E;
inline constexpr PropTag kMailTagSentRepresentingEmail = 0x0065001E;
inline constexpr std::u16string_view kMailDefaultAddrType = u"SMTP";
inline constexpr size_t kMailMinSenderNameBytes = 4;
inline constexpr size_t kMailMinSenderAddressBytes = 6;
inline constexpr size_t kMailMinAddrTypeBytes = 3;
inline constexpr size_t kMailMaxAddrTypeBytes = 199;
inline constexpr std::string_view kMailDraftsFolder = "Drafts";
inline constexpr std::string_view kMailLostFoundFolder = "Lost&Found";

// The attachment puts are the frame's.
inline constexpr size_t kMailTempNameLimit = kFrameTempNameLimit;
inline constexpr PropTag kMailTagAttachFilename = kFrameTagAttachFilename;
inline constexpr PropTag kMailTagAttachLongFilename = kFrameTagAttachLongFilename;
inline constexpr PropTag kMailTagContentIdW = kFrameTagContentIdW;
inline constexpr PropTag kMailTagContentIdA = kFrameTagContentIdA;

// The attachment stage of a mail item: skipped records use up no position;
// a store item also gets the two open-flag puts.
inline constexpr FrameAttachmentStyle kMailStoreAttachments{true, false};
inline constexpr FrameAttachmentStyle kMailMsgAttachments{false, false};

inline constexpr size_t kMailMaxMsgPathChars = 250;   // UTF-16 units of a whole MSG file path
inline constexpr size_t kMailMaxFileNameBytes = 255;  // one path component on disk
inline constexpr int kMailMaxNumbering = 100000;      // numbered directory and file candidates tried

// ---- Header and body properties ------------------------------------------

// Which call of the item sets a property.
enum class MailPut { Field, To, Cc, Bcc, Subject, Importance, FlagStatus, Body, RtfBody, HtmlBody };

// One property step: the call (as the session's call hook names it), the
// tag the call carries, and the value taken from the mail fields, nullopt
// when the step's guard says that nothing is set.
struct MailPropertyStep {
    std::string_view operation;
    PropTag tag = 0;
    MailPut put = MailPut::Field;
    std::optional<Value> (*source)(const pst::PstMailFields& mail, EmlTextEncoding encoding) = nullptr;
};

// The header steps (To, Cc, Bcc, subject, importance, flag status, icon
// index) and then the body steps (HTML, else RTF, else plain text: the
// guards make them exclusive), in the order they run.
std::span<const MailPropertyStep> MailPropertySteps();

// The body sources other writers' tables share: the usable RTF body
// (FrameRtfStream, the compressed stream the RtfBody put takes) of an item
// without an HTML body, and the plain text of an item with neither.
std::optional<Value> MailRtfBodySource(const pst::PstMailFields& mail, EmlTextEncoding encoding);
std::optional<Value> MailPlainBodySource(const pst::PstMailFields& mail, EmlTextEncoding encoding);

// Makes the call of one property step with its value (raises Error when the
// session refuses it).
void ApplyMailPropertyStep(Message& message, const MailPropertyStep& step, const Value& value);
// Runs steps in order over mail: each step whose source gives a value is
// applied under its own guard. A body the session refuses is noted as lost
// in lostTo when given.
void PutMailPropertySteps(Message& message, std::span<const MailPropertyStep> steps, const pst::PstMailFields& mail,
                          EmlTextEncoding encoding, PstExportState* lostTo = nullptr);

// ---- Completion ----------------------------------------------------------

// The values the completion sets, made from the mail fields. The sender's
// and the sent-representing name, address and address type are written as
// the source holds them: each party's own value, else the other party's
// (a source may keep one pair only); a name neither holds is senderText,
// an address neither holds is not written, and an address type neither
// holds is SMTP for a party with an address, else not written. Then the
// submit and delivery times as the dates written (FrameDateOf: none when
// absent, at or before 1970 or after 3000).
//
// senderText is the combined text of the sent-representing fields,
// name[address] (a name of at least 4 bytes, an address of at least 6 with
// an '@'), the name of a party only when the source holds none.
struct MailSenderValues {
    std::u16string senderText;
    std::u16string senderName, sentRepresentingName;
    std::optional<std::u16string> senderEmail, sentRepresentingEmail;
    std::optional<std::u16string> senderAddrType, sentRepresentingAddrType;
    std::optional<OleDate> submitDate;
    std::optional<OleDate> deliveryDate;
    // The same times as the source's ticks (fractions of a second kept),
    // written in their place where an item writer sets them.
    std::optional<FileTime> submitTicks;
    std::optional<FileTime> deliveryTicks;
};
MailSenderValues MailSenderFor(const pst::PstMailFields* mail, EmlTextEncoding encoding = EmlTextEncoding::Utf8);

struct MailCompletionStep {
    PropTag tag = 0;
    std::optional<Value> (*source)(const MailSenderValues& values) = nullptr;
};
// The eight SetField steps of the completion, in order.
std::span<const MailCompletionStep> MailCompletionSteps();
// Puts the completion's fields of values on message, each call guarded on
// its own, as a mail item gets them; without times, the sender's and the
// sent-representing fields only. Appointments and contacts write their
// sender through it too.
void MailPutSenderFields(Message& message, const MailSenderValues& values, bool withTimes);

// ---- MSG output ----------------------------------------------------------

// The directory the item's MSG file goes to, made when the item's folder is
// met for the first time (numbered when taken); nullopt when no directory
// could be made.
std::optional<std::filesystem::path> MailMsgDirectory(PstExportState& state);
// The stem of the item's file name: none without mail fields (the file is
// then named "Unknown"), else ExportFileStem of its subject.
std::optional<std::string> MailMsgStem(const pst::PstItem& item, EmlTextEncoding encoding = EmlTextEncoding::Utf8);
// The first free path "<dir>/<stem><n>.msg" (no number, then 1, 2, ...),
// the stem shortened so that the path stays within 250 UTF-16 units and the
// file name within 255 bytes; nullopt when no candidate is free.
std::optional<std::filesystem::path> MailMsgFilePath(const std::filesystem::path& dir, std::string_view stem);

}  // namespace morvane::mapi
