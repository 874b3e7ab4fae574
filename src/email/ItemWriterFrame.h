#pragma once
// The frame every item writer of the PST export shares (mail, appointment,
// contact, journal, task, sticky note, distribution list): the creation of
// the new item, its message flags, the steps that copy the common message
// properties, the attachment transfer through temporary files, the linkage
// of a pending embedded item, and the finish (save, category, entry id,
// filing, hand-over of an embedded item, removal of the temporary files).
//
// Every writer uses these steps: the task, sticky-note and distribution-list
// writers through WriteFramedItem, the mail writer (whose stages run in
// another order and also write MSG files) step by step.
//
// Every step works on the export state, the source item (pst::PstItem) and
// the item being written (mapi::Message), and contains its own failures: a
// failed call of the session skips that call's property (or the rest of its
// group, where a group is named) and the writing goes on; only a failure of
// the calls that make the item (items collection, new item, message class,
// message flags) drops the item unsaved. No step throws.
//
// Texts of the source item are 8-bit: UTF-8 from a Unicode file, the ANSI
// code page from an ANSI file (EmlTextEncoding); multi-valued texts are kept
// as stored, with UTF-16LE entries from a Unicode file and 8-bit entries from
// an ANSI file. Every text reaches the session as UTF-16.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "email/EmlWriter.h"
#include "email/MapiSession.h"
#include "email/PstExport.h"
#include "pst/PstItem.h"

namespace morvane::mapi {

// Runs one guarded call of the session: a failure of the call (mapi::Error)
// is caught and reported as false; the writing goes on.
template <typename F>
bool FrameTry(F&& call) {
    try {
        call();
        return true;
    } catch (const Error&) {
        return false;
    }
}

// The same; why gets the session's reason when the call failed.
template <typename F>
bool FrameTryWhy(F&& call, std::string& why) {
    try {
        call();
        return true;
    } catch (const Error& e) {
        why = e.what();
        return false;
    }
}

// ---- Constants ----------------------------------------------------------------

inline constexpr PropTag kFrameTagMessageFlags = 0x0E070003;
inline constexpr int32_t kFrameMaxMessageFlags = 7;  // larger values become 1
inline constexpr int32_t kFrameMaxImportance = 2;    // larger values become 2
inline constexpr size_t kFrameMinRtfChars = 19;      // shorter decompressed RTF text is not used

// Property sets as the session's NamedTag takes them.
inline constexpr std::u16string_view kFramePsetidCommon = u"{00062008-0000-0000-C000-000000000046}";
inline constexpr std::u16string_view kFramePsPublicStrings = u"{00020329-0000-0000-C000-000000000046}";
inline constexpr std::u16string_view kFramePsetidTask = u"{00062003-0000-0000-C000-000000000046}";
inline constexpr std::u16string_view kFramePsetidNote = u"{0006200E-0000-0000-C000-000000000046}";

// The multi-valued texts: contacts and companies by LID, categories by name.
inline constexpr int32_t kFrameLidContacts = 0x853A;
inline constexpr int32_t kFrameLidCompanies = 0x8539;
inline constexpr std::u16string_view kFrameNameKeywords = u"Keywords";
inline constexpr int32_t kFrameContactsLimit = 100;  // counts below it are written
inline constexpr int32_t kFrameCategoriesLimit = 20;
inline constexpr int32_t kFrameCompaniesLimit = 50;

// The private-flag block.
inline constexpr int32_t kFrameLidPrivate = 0x8506;
inline constexpr PropTag kFrameTagAlternateRecipientAllowed = 0x0002000B;
inline constexpr PropTag kFrameTagRecipientReassignmentProhibited = 0x002B000B;
inline constexpr PropTag kFrameTagSensitivity = 0x00360003;
inline constexpr PropTag kFrameTagPriority = 0x00260003;
inline constexpr PropTag kFrameTagCreationTime = 0x30070040;
inline constexpr PropTag kFrameTagClientSubmitTime = 0x00390040;
inline constexpr PropTag kFrameTagDeliveryTime = 0x0E060040;
inline constexpr PropTag kFrameTagLastModificationTime = 0x30080040;
inline constexpr PropTag kFrameTagConversationTopic = 0x0070001E;
inline constexpr int32_t kFrameSensitivityPrivate = 2;

// Attachment transfer.
inline constexpr size_t kFrameTempNameLimit = 250;  // work folder + base name bytes under this: the name form
inline constexpr int kFrameTempAttempts = 3;        // per form (name form, then fallback form)
inline constexpr size_t kFrameMaxFallbackExtension = 5;
inline constexpr size_t kFrameMaxFileNameBytes = 255;  // one path component on disk
inline constexpr int32_t kFrameLidSmartNoAttach = 0x8514;
inline constexpr PropTag kFrameTagAttachFilename = 0x3704001E;
inline constexpr PropTag kFrameTagAttachLongFilename = 0x3707001E;
inline constexpr PropTag kFrameTagContentIdW = 0x3712001F;
inline constexpr PropTag kFrameTagContentIdA = 0x3712001E;
inline constexpr PropTag kFrameTagContentLocationW = 0x3713001F;
inline constexpr PropTag kFrameTagContentLocationA = 0x3713001E;

// Embedded item linkage.
inline constexpr int32_t kFrameOpenItemFlags = 16;
inline constexpr int32_t kFrameEmbeddedPosition = 1;

// How an item's attachment transfer differs between writers.
struct FrameAttachmentStyle {
    // The two Boolean puts (attachment and item not opened) after each file
    // attachment: a mail item of a new store.
    bool setOpenFlags = false;
    // A record passed over (no data of its own, an embedded message) still
    // uses up a position (every writer but the mail writer).
    bool skippedTakePosition = true;
};

// ---- The writer's description --------------------------------------------------

// What a step sees: the export, the source item, the item being written and
// the encoding of the source's texts.
struct ItemWriteContext {
    PstExportState& state;
    const pst::PstItem& item;
    Message& message;
    EmlTextEncoding encoding;
};

// One step of a writer: contains its own failures.
using ItemStep = void (*)(ItemWriteContext& context);

// One kind of item writer: its constants and the steps it plugs into the
// frame. The frame runs: create the item and its message flags; own steps;
// the pending embedded item (attachPending); then, only for an item with mail
// fields, the mail steps in order and the attachment transfer
// (transferAttachments); then the finish. With attachPendingLast the pending
// embedded item is taken in after the attachments (after the own steps for
// an item without mail fields) instead.
struct ItemWriterSpec {
    std::u16string_view messageClass;
    std::optional<int32_t> category = 0;  // the application's m_nPstCategory after the save; nullopt: left as it is
    int32_t itemType = 0;                 // the pending item's type when written embedded
    bool moveToFolder = true;             // hand the saved item to its folder
    std::span<const ItemStep> ownSteps;
    bool attachPending = true;
    std::span<const ItemStep> mailSteps;
    bool transferAttachments = true;
    bool attachPendingLast = false;
    FrameAttachmentStyle attachmentStyle{};
};

// Writes item with the frame. Never throws; the caller cannot tell whether
// the item was written (the pending record tells an embedded one's parent).
void WriteFramedItem(PstExportState& state, const pst::PstItem& item, int embedded, const Folder& target,
                     const ItemWriterSpec& spec);

// ---- Frame steps ---------------------------------------------------------------

// Creates the item: items collection of target, a new item of messageClass,
// its message class, then StartFrameItem. An empty holder when any of these
// failed (the item, if made, is dropped unsaved).
Message CreateFrameItem(PstExportState& state, const pst::PstItem& item, const Folder& target,
                        std::u16string_view messageClass);

// The first puts of an item made by any means: the per-item times cleared,
// the message flags. False when the flags could not be put (the item is
// then dropped unsaved).
bool StartFrameItem(PstExportState& state, const pst::PstItem& item, Message& message);

// The message flags an item is created with: the source's flags, values
// above 7 (as a signed number) as 1; 1 without mail fields.
int32_t FrameMessageFlags(const pst::PstMailFields* mail);

// Saves the item and finishes it: category (when the writer sets one),
// entry id, filing into target (when the writer hands it on), the pending
// record when embedded, the temporary files removed. Every call is guarded:
// a failed save still goes on.
void FinishFrameItem(PstExportState& state, Message& message, const Folder& target, int embedded,
                     const ItemWriterSpec& spec);

// Saves the item; a successful save sets state.m_bItemWritten, a failed one
// leaves why in state.m_strItemFailure.
bool SaveFrameItem(PstExportState& state, Message& message);

// Leaves a saved item embedded in another one (embedded not 0) as the
// pending record: its entry id and its item type. Nothing otherwise.
void HandOverFrameItem(PstExportState& state, int embedded, const std::u16string& itemId, int32_t itemType);

// Attaches the pending embedded item (written just before by a nested
// writer call) to message as an embedded item named after its subject
// ("Unknown" when it has none), deletes its standalone copy and empties the
// record. Nothing when nothing is pending or the pending entry id is empty
// (the record then stays as it is). Any failure still empties the record
// and notes the pending item as lost.
// setOpenFlag adds the Boolean put of a mail item of a new store (item not
// opened) once the pending item was reopened.
void AttachPendingEmbeddedItem(PstExportState& state, Message& message, bool setOpenFlag = false);
bool IsAttachableEmbeddedType(int32_t itemType);

// Copies the item's attachments that hold data (of any size:
// PstAttachment::HasFileData) onto message through temporary files in
// state.m_szWorkDir, which are listed on state.m_pTempFiles for the finish
// to remove. Each goes at its position (from 1; a record with data uses one
// up whether or not it could be attached) with its display name
// (ExportAttachmentName), its inline marker and its two file-name puts. A
// failed call skips that attachment's step only. A record without data of
// its own (embedded messages aside, which come as pending items), an
// attachment whose temporary file cannot be made or written in full, or
// that the item does not take, is noted as lost (NoteLostPart); a failure
// other than the session's (memory) notes this and every later attachment
// as lost and is passed on.
void TransferAttachments(PstExportState& state, const pst::PstItem& item, Message& message, EmlTextEncoding encoding,
                         const FrameAttachmentStyle& style = {});

// Removes every file on state.m_pTempFiles (newest first, made writable
// first) and empties the list; failures are ignored.
void CleanUpFrameTempFiles(PstExportState& state);

// ---- Attachment naming -------------------------------------------------------------

// The name an attachment is written under, in valid UTF-8 (a byte that
// cannot be read becomes U+FFFD, so that the temporary path, its lengths and
// the display name agree): the long file name, else the short one (an empty
// name counts as none), else "fileno N" (the nameless counter then
// advances).
std::string FrameAttachmentName(const pst::PstAttachment& record, int& namelessNumber, EmlTextEncoding encoding);
// A text of the reader up to its first zero byte, as every text handed to
// the session ends.
inline std::string_view FrameCutAtNul(std::string_view text) { return text.substr(0, text.find('\0')); }

// From the last '.' of the whole name to its end; nullopt without a dot.
std::optional<std::string> FrameAttachmentExtension(std::string_view name);
// The text after the last '/' or '\', whichever comes later.
std::string FrameAttachmentBaseName(std::string_view name);
// A temporary file path: "<work>/<seq><base>" (or
// "<work>/<seq>Unknownfile<seq+1><ext>" when the work folder and the base
// name reach 250 bytes; the extension only while the file name stays
// within 255 bytes) or, as fallback, "<work>/unknown<seq><ext>" (the
// extension only when shorter than 6 bytes). The name the item gets does
// not depend on it.
std::string FrameTempPath(std::string_view workDir, int sequence, std::string_view baseName,
                          const std::optional<std::string>& extension, bool fallback);

// ---- Common message properties -----------------------------------------------------

// An item text (ending at its first NUL) as UTF-16.
std::u16string FrameText(std::string_view text, EmlTextEncoding encoding);

// The system's "Unknown" as UTF-16.
std::u16string FrameUnknownText();

// A stored multi-valued text (a count N, N offsets from the start of the
// value, then the entries) as N slots: the entries in order, each one that
// is empty or does not lie wholly inside the value left out, the slots left
// over empty at the end. nullopt when the value is unusable: shorter than 4
// bytes, a count not above 0 or not below limit, or no byte after the
// offsets.
std::optional<MvStrings> DecodeFrameMultiString(std::span<const uint8_t> value, int32_t limit,
                                                EmlTextEncoding encoding);

// Puts a stored multi-valued text as the named property (set, id) of type
// PT_MV_STRING8. Nothing at all for an unusable value. False when nothing was
// put or a call failed.
bool PutNamedMultiString(Message& message, const pst::PstBytes& value, uint32_t size, int32_t limit,
                         std::u16string_view propertySet, const std::variant<int32_t, std::u16string>& id,
                         EmlTextEncoding encoding);

// The decompressed RTF body when the item has one that is used: an "LZFu"
// value that decompresses to at least 21 characters.
std::optional<std::string> FrameUsableRtf(const pst::PstMailFields& mail);

// The compressed RTF body written for an item that has a usable one
// (FrameUsableRtf): its decompressed text compressed again; but when the
// text ends at a NUL before RAWSIZE bytes (a terminating NUL that RAWSIZE
// counts) and the stored stream is whole (its size fields fit the value and
// its CRC matches), the stored stream as it is, so that every byte of the
// body reaches the output. nullopt without a usable body.
std::optional<std::vector<uint8_t>> FrameRtfStream(const pst::PstMailFields& mail);

// A source FILETIME (8 stored bytes) as the date written: its exact UTC
// reading, whole seconds. nullopt when absent, shorter than 8 bytes, at or
// before 1970-01-01 00:00:00 UTC or after 3000-12-31 23:59:59 UTC.
std::optional<OleDate> FrameDateOf(const pst::PstBytes& fileTime);

// The same from FILETIME ticks.
std::optional<OleDate> FrameDateOfTicks(uint64_t ticks);

// The FILETIME ticks of 8 stored bytes (little-endian); nullopt when absent
// or shorter.
std::optional<uint64_t> FrameFileTimeTicks(const pst::PstBytes& fileTime);

// One put of the private-flag block: a named PSETID_Common property (lid
// not 0; its tag takes the type bits of tag) or a tagged one, and the
// value, a 16-bit integer when asShort.
struct FramePrivacyStep {
    int32_t lid = 0;
    PropTag tag = 0;
    int32_t value = 0;
    bool asShort = false;
};
// The four puts of the block, in order: PidLidPrivate,
// PR_ALTERNATE_RECIPIENT_ALLOWED, PR_RECIPIENT_REASSIGNMENT_PROHIBITED and
// PR_SENSITIVITY (private).
std::span<const FramePrivacyStep> FramePrivacySteps();

// The private-flag block, when the item's appointment fields mark it
// private; the first failure skips the rest of the block.
void PutPrivacyBlock(Message& message, const pst::PstItem& item);

// ---- Class-specific puts -----------------------------------------------------------

// One class-specific put of the session (a number that means another
// property on each message class) and the named property it stands for.
struct ClassPropertyMapping {
    uint32_t dispid = 0;
    std::u16string_view propertySet;  // "{...}"
    uint32_t lid = 0;
    uint16_t type = 0;  // PT_* the value is stored as
};
// A session handler storing each mapped put as its named property (in the
// store's name map); an unmapped number or a value that does not fit
// raises Error.
ClassPropertyHandler NamedClassPropertyHandler(std::span<const ClassPropertyMapping> mappings);

// Steps over the mail fields (each a no-op without them).
void PutImportanceStep(ItemWriteContext& context);  // 1 or 2; 0 and below are not written
void PutContactsStep(ItemWriteContext& context);    // PidLidContacts, fewer than 100
void PutCategoriesStep(ItemWriteContext& context);  // Keywords, fewer than 20
void PutSubjectStep(ItemWriteContext& context);     // when the item has a subject text
// A body the session refuses is noted as lost.
void PutBodyStep(ItemWriteContext& context);       // the usable RTF body, else the plain text
void PutPlainBodyStep(ItemWriteContext& context);  // the plain text whatever the RTF holds
// The recipients of an item that has only a display text of them (an
// appointment): the display To text, else the received-representing
// address, else the received-by address, one recipient per name between
// semicolons (blanks around a name dropped, empty names left out).
void PutRecipientStep(ItemWriteContext& context);
// The item's creation time, then the submit, delivery and modification
// times, each under its own property (none that the item lacks).
void PutDatesStep(ItemWriteContext& context);
// The sender's and the sent-representing party's fields as a mail item gets
// them (without times: PutDatesStep puts them), and the conversation topic.
void PutSenderTopicStep(ItemWriteContext& context);
// PR_PRIORITY and PR_SENSITIVITY as the source holds them (0 included).
void PutPrioritySensitivityStep(ItemWriteContext& context);
// Steps over other fields.
void PutCompaniesStep(ItemWriteContext& context);  // PidLidCompanies (journal fields), fewer than 50
void PutPrivacyStep(ItemWriteContext& context);    // the private-flag block

}  // namespace morvane::mapi
