/*
 * Turns one item of a PST source into a new item of the session's store: it creates the item, runs
 * the writer's steps, copies attachments through temporary files, then saves, files and cleans up.
 * WriteFramedItem drives this from an ItemWriterSpec, and the same stages can be called one by
 * one. Control data travels in PstExportState: an item written embedded leaves its entry id there,
 * and the next AttachPendingEmbeddedItem call picks it up, so the nested item has to be written
 * first. Session calls mostly run inside FrameTry or FrameTryWhy, which catch Error only; other
 * exceptions climb to WriteFramedItem, which gives the item up. Temporary files stay listed in the
 * state until CleanUpFrameTempFiles empties the list.
 */
#include "email/ItemWriterFrame.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "email/MailWriter.h"
#include "email/MapiDate.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "pst/PstConvert.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane::mapi {

namespace fs = std::filesystem;

namespace {
namespace item_writer_frame {

// A null entry in a step list is skipped. The guard stops an Error that a step lets out, so the
// next step still runs; any other exception passes through and ends the item in WriteFramedItem.
void RunStep(ItemStep step, ItemWriteContext& context) {
    if (step) FrameTry([&] { step(context); });
}

// Named ids run from 0x8000 to 0xFFFE.
constexpr size_t kMaxNamedProps = 0xFFFF - NameMap::kFirstNamedId;

// One entry of a multi-valued text: UTF-16LE units from a Unicode file (an
// odd last byte is the low byte of a last unit), 8-bit text from an ANSI
// file; either ends at its first NUL.
std::u16string MultiStringEntry(std::span<const uint8_t> bytes, EmlTextEncoding encoding) {
    if (encoding == EmlTextEncoding::AnsiCodePage)
        return FrameText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), encoding);
    std::u16string out;
    // Rounded up so that an odd last byte has room for its unit: 5 bytes reserve 3 units.
    out.reserve((bytes.size() + 1) / 2);
    for (size_t i = 0; i < bytes.size(); i += 2) {
        // Low byte first, and a missing high byte counts as 0: the bytes 41 00 42 give the units
        // 0x0041 and 0x0042.
        const char16_t unit = static_cast<char16_t>(bytes[i] |
                                                    (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0u));
        if (unit == 0) break;
        out.push_back(unit);
    }
    return out;
}

// Creates a temporary attachment file: new (never an existing name or a
// link), write-only, read-only for everyone once closed. -1 on failure.
int CreateTempFile(const std::string& path) {
    // The mode 0444 binds later opens only, so the descriptor returned here can still write.
    // CleanUpFrameTempFiles adds the owner's write bit back before it removes the file.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0444);
}

std::string ErrnoText(int error) { return std::strerror(error); }

// Writes count bytes of data to fd and closes it; false, with why, when any
// of it failed.
bool WriteAll(int fd, const std::vector<uint8_t>& data, size_t count, std::string& why) {
    // A write may take fewer bytes than asked, so the loop goes on from done until count is
    // reached. With a count of 0 the loop is not entered and an empty file results.
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, data.data() + done, count - done);
        // Interrupted by a signal before anything was written: the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as a failure too, since repeating it could loop without end.
        if (n <= 0) {
            // The reason is read before close, which may overwrite errno.
            why = "cannot write its temporary file: " + (n < 0 ? ErrnoText(errno) : std::string("nothing written"));
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result decides as well. The
    // descriptor is not closed a second time after a failure.
    if (::close(fd) != 0) {
        why = "cannot finish its temporary file: " + ErrnoText(errno);
        return false;
    }
    return true;
}

// The inline marker an attachment carries: its content id, else its content
// location (both tags, for a Unicode and an 8-bit store).
struct InlineMarker {
    // Points into the attachment record, which must outlive the marker; null means the attachment
    // has no marker.
    const pst::PstText* text = nullptr;
    PropTag tagUnicode = 0;
    PropTag tag8Bit = 0;
};

// Presence alone decides: a record with both texts is marked by its content id, and the content
// location is then not written.
InlineMarker MarkerOf(const pst::PstAttachment& record) {
    if (record.pszContentId) return {&record.pszContentId, kFrameTagContentIdW, kFrameTagContentIdA};
    if (record.pszContentLocation)
        return {&record.pszContentLocation, kFrameTagContentLocationW, kFrameTagContentLocationA};
    return {};
}

// Columns are lid, tag, value and asShort. In the first row the tag holds just the type bits,
// because the property id comes from the session's name map. Row order matters: PutPrivacyBlock
// stops at the first failure, so rows below a refused one are not written.
constexpr FramePrivacyStep kPrivacySteps[] = {
    {kFrameLidPrivate, PT_BOOLEAN, 1, true},
    {0, kFrameTagAlternateRecipientAllowed, 0, true},
    {0, kFrameTagRecipientReassignmentProhibited, 1, true},
    {0, kFrameTagSensitivity, kFrameSensitivityPrivate, false},
};

// Whether a record is passed over: no data of its own to attach as a file.
bool IsPassedOver(const pst::PstAttachment& record) { return !record.HasFileData(); }

// One attachment record with data: its temporary file, then the attachment
// made from it. The file is listed for removal as soon as it exists.
void TransferOne(PstExportState& state, const pst::PstAttachment& record, Message& message, Attachments& attachments,
                 EmlTextEncoding encoding, const FrameAttachmentStyle& style, int32_t position, int& sequence,
                 int& nameless) {
    // The smaller of the declared and the held size, so the write cannot run past the buffer: a
    // declared 500 with 300 bytes held writes 300.
    const size_t count = std::min<size_t>(record.cbData, record.pData->size());
    const std::string name = FrameAttachmentName(record, nameless, encoding);
    const std::optional<std::string> extension = FrameAttachmentExtension(name);
    const std::string base = FrameAttachmentBaseName(name);
    // The name the item gets, made safe as in every other kind of output.
    const std::u16string displayName = Utf8ToUtf16(ExportAttachmentName(name, sequence + 1));

    // Three tries with the name form, then three with the fallback form.
    const std::string workDir = state.m_szWorkDir.string();
    std::string path;
    int fd = -1;
    int createError = 0;
    // Attempts 0 to 2 use the name form and 3 to 5 the fallback. Every attempt takes a new
    // sequence number, so a name already in use, such as "0a.txt", is followed by "1a.txt" and not
    // tried again.
    for (int attempt = 0; attempt < 2 * kFrameTempAttempts && fd < 0; ++attempt) {
        path = FrameTempPath(workDir, sequence++, base, extension, attempt >= kFrameTempAttempts);
        fd = CreateTempFile(path);
        // Kept at once, since later calls may change errno; the note below reports the reason of
        // the last attempt.
        if (fd < 0) createError = errno;
    }
    if (fd < 0) {
        NoteLostPart(state, PstLostPart::Attachment, name,
                     "cannot create its temporary file: " + ErrnoText(createError));
        return;
    }
    // Listed before the first byte is written, so a partly written file is removed as well.
    state.m_pTempFiles.emplace_back(path);
    // A file that did not receive every byte is not attached: the attachment
    // would be saved incomplete.
    std::string why;
    if (!WriteAll(fd, *record.pData, count, why)) {
        NoteLostPart(state, PstLostPart::Attachment, name, why);
        return;
    }

    // The temporary file has a name of its own that the file system takes.
    const InlineMarker marker = MarkerOf(record);
    // This mark belongs to the message, not to the attachment. NamedTag supplies the property id
    // and the type bits are added by OR; a refusal costs the mark alone.
    if (marker.text) {
        FrameTry([&] {
            const PropTag tag = message.NamedTag(kFramePsetidCommon, kFrameLidSmartNoAttach) | PT_BOOLEAN;
            message.SetField(tag, int32_t{1});
        });
    }
    Attachment attachment;
    // Unlike the puts after it, this call is essential: without an attachment object there is
    // nothing to set, so its failure is noted as a loss and ends the transfer of this record.
    if (!FrameTryWhy([&] { attachment = attachments.AddFile(fs::path(path), position, displayName); }, why)) {
        NoteLostPart(state, PstLostPart::Attachment, name, why);
        return;
    }
    if (marker.text) {
        // The same property id in two text types; the kind of the store being written picks the
        // type, while the encoding of the source only governs how the text is read.
        const PropTag tag = state.m_bUnicodeStore ? marker.tagUnicode : marker.tag8Bit;
        FrameTry([&] { attachment.SetField(tag, FrameText(**marker.text, encoding)); });
    }
    // Two guards, so that a refusal by the attachment does not keep the message from getting its
    // flag.
    if (style.setOpenFlags) {
        FrameTry([&] { attachment.SetOpenFlag(false); });
        FrameTry([&] { message.SetOpenFlag(false); });
    }
    FrameTry([&] { attachment.SetField(kFrameTagAttachFilename, displayName); });
    FrameTry([&] { attachment.SetField(kFrameTagAttachLongFilename, displayName); });
    // Saved after all the puts above, so that they are part of what is saved.
    FrameTry([&] { attachment.Save(); });
}

}  // namespace item_writer_frame
}  // namespace

// ---- The frame ------------------------------------------------------------------

void WriteFramedItem(PstExportState& state, const pst::PstItem& item, int embedded, const Folder& target,
                     const ItemWriterSpec& spec) {
    // The order of the calls is the contract with the writers: the own steps run even for an item
    // without mail fields, the pending item is attached either before the mail steps or after the
    // attachments, and the finish comes last because it saves everything put so far.
    try {
        Message message = CreateFrameItem(state, item, target, spec.messageClass);
        if (message.IsEmpty()) return;
        ItemWriteContext context{state, item, message, EmlTextEncodingOf(state)};
        for (ItemStep step : spec.ownSteps) item_writer_frame::RunStep(step, context);
        if (spec.attachPending && !spec.attachPendingLast) AttachPendingEmbeddedItem(state, message);
        // Without mail fields the item goes straight to its save.
        if (item.pMail) {
            for (ItemStep step : spec.mailSteps) item_writer_frame::RunStep(step, context);
            if (spec.transferAttachments)
                TransferAttachments(state, item, message, context.encoding, spec.attachmentStyle);
        }
        if (spec.attachPending && spec.attachPendingLast) AttachPendingEmbeddedItem(state, message);
        // Reached only when no stage threw. An exception passed on by TransferAttachments skips
        // this call, so the item is neither saved nor handed over.
        FinishFrameItem(state, message, target, embedded, spec);
    } catch (const std::exception&) {
        // Anything else (memory, the file system) drops the item; its
        // temporary files still go.
        CleanUpFrameTempFiles(state);
    }
}

// Each stage needs the one before it, so the first failure returns an empty Message, which
// WriteFramedItem takes as the signal to stop. The holders are tested besides the guards, as a
// call may succeed and still give nothing usable.
Message CreateFrameItem(PstExportState& state, const pst::PstItem& item, const Folder& target,
                        std::u16string_view messageClass) {
    Items items;
    if (!FrameTry([&] { items = target.GetItems(); }) || items.IsEmpty()) return {};
    Message message;
    if (!FrameTry([&] { message = items.Add(messageClass); }) || message.IsEmpty()) return {};
    if (!FrameTry([&] { message.SetMessageClass(messageClass); })) return {};
    if (!StartFrameItem(state, item, message)) return {};
    return message;
}

bool StartFrameItem(PstExportState& state, const pst::PstItem& item, Message& message) {
    // Cleared first, so that times left by the item written before do not carry over into this
    // one.
    state.m_aItemTime = {};
    return FrameTry([&] { message.SetField(kFrameTagMessageFlags, FrameMessageFlags(item.pMail.get())); });
}

int32_t FrameMessageFlags(const pst::PstMailFields* mail) {
    if (!mail) return 1;
    // The comparison is signed: 5 stays 5, 9 becomes 1, and a value with the top bit set reads as
    // negative and is passed on unchanged.
    const auto flags = static_cast<int32_t>(mail->nMessageFlags);
    return flags > kFrameMaxMessageFlags ? 1 : flags;
}

// The entry id is read after the save and before the message is filed or released, because the
// hand-over needs it when the message object may be gone. Later stages run whatever the save
// returned.
void FinishFrameItem(PstExportState& state, Message& message, const Folder& target, int embedded,
                     const ItemWriterSpec& spec) {
    SaveFrameItem(state, message);
    // Set after a failed save too: the screen files the item by it.
    if (spec.category) state.m_app.m_nPstCategory = *spec.category;
    std::u16string itemId;
    // A failure leaves the id empty. The pending record is then still set for an embedded item,
    // but AttachOnePending returns early on an empty id.
    FrameTry([&] { itemId = message.ItemId(); });
    // Without filing, the handle is replaced by an empty one, which lets go of the item before the
    // hand-over.
    if (spec.moveToFolder) FrameTry([&] { message.FileInFolder(target); });
    else message = Message();
    HandOverFrameItem(state, embedded, itemId, spec.itemType);
    CleanUpFrameTempFiles(state);
}

// Both results are left in the state and nothing is reset here: a successful save keeps an older
// m_strItemFailure, and a failed one keeps m_bItemWritten as it was.
bool SaveFrameItem(PstExportState& state, Message& message) {
    std::string why;
    if (!FrameTryWhy([&] { message.Save(); }, why)) {
        state.m_strItemFailure = why;
        return false;
    }
    state.m_bItemWritten = true;
    return true;
}

void HandOverFrameItem(PstExportState& state, int embedded, const std::u16string& itemId, int32_t itemType) {
    // For an item that is not embedded the record is left untouched rather than cleared, so
    // something already pending stays pending.
    if (!embedded) return;
    state.m_bEmbeddedPending = true;
    state.m_strEmbeddedItemId = itemId;
    state.m_nEmbeddedType = itemType;
}

// The item types AttachOnePending reopens and attaches; with another type it notes the pending
// item as lost, with its preset reason.
bool IsAttachableEmbeddedType(int32_t itemType) {
    switch (itemType) {
    case pst::PST_ITEM_MAIL:
    case pst::PST_ITEM_APPOINTMENT:
    case pst::PST_ITEM_CONTACT:
    case pst::PST_ITEM_JOURNAL:
    case pst::PST_ITEM_STICKY_NOTE:
    case pst::PST_ITEM_TASK:
    case pst::PST_ITEM_DISTLIST: return true;
    default: return false;
    }
}

namespace {
namespace item_writer_frame {

// Moves the item in the pending record into message: reopen it by entry id, attach it, delete the
// standalone copy, empty the record. From the reopening on, every failure the session reports
// leads to the same end, a loss note and an emptied record, so a stale id cannot be attached to a
// later item.
void AttachOnePending(PstExportState& state, Message& message, bool setOpenFlag) {
    if (!state.m_bEmbeddedPending || state.m_strEmbeddedItemId.empty()) return;
    // Without the collection nothing is attached, but the record is emptied
    // as after any other failure and the item is still written without it.
    std::string why = "an item of this type cannot be embedded";
    bool attached = false;
    Attachments attachments;
    Message pending;
    const auto open = [&] {
        pending = state.m_dispSession.OpenItemById(state.m_strEmbeddedItemId, state.m_strStoreId, kFrameOpenItemFlags);
    };
    // The order matters for why: the type test sets no reason of its own, so the preset text above
    // stands, while a failed call replaces it with the session's reason. The item is not reopened
    // when the collection is missing or the type does not fit.
    if (FrameTryWhy([&] { attachments = message.GetAttachments(); }, why) &&
        IsAttachableEmbeddedType(state.m_nEmbeddedType) && FrameTryWhy(open, why)) {
        std::u16string name;
        // A subject that cannot be read is treated like an empty one; neither stops the attaching.
        if (!FrameTry([&] { name = pending.Subject(); }) || name.empty()) name = FrameUnknownText();
        state.m_strEmbeddedName = name;
        attached = FrameTryWhy([&] { attachments.AddItem(pending, kFrameEmbeddedPosition, state.m_strEmbeddedName); },
                               why);
        // Deleted only once it is attached, so a refused attachment leaves the standalone copy in
        // the store.
        if (attached) FrameTry([&] { pending.Delete(0); });
        if (setOpenFlag) FrameTry([&] { message.SetOpenFlag(false); });
    }
    // Has to come before the record is cleared, as it reads the name from it. The name is set only
    // after the reopening, so an earlier failure is noted with whatever name the record held.
    if (!attached) NoteLostPart(state, PstLostPart::EmbeddedItem, Utf16ToUtf8(state.m_strEmbeddedName), why);
    state.m_strEmbeddedItemId.clear();
    state.m_strEmbeddedName.clear();
    state.m_bEmbeddedPending = false;
}

}  // namespace item_writer_frame
}  // namespace

void AttachPendingEmbeddedItem(PstExportState& state, Message& message, bool setOpenFlag) {
    // The slot, then every queued item (several embedded messages of one
    // item), each as an attachment of its own.
    do item_writer_frame::AttachOnePending(state, message, setOpenFlag);
    while (TakeQueuedPendingItem(state));
}

// Three counters run through the list. position numbers the records in the item, sequence numbers
// the attempts at a temporary file name, and nameless numbers the records without a name. They
// drift apart: one name collision moves sequence on by two and position by one.
void TransferAttachments(PstExportState& state, const pst::PstItem& item, Message& message, EmlTextEncoding encoding,
                         const FrameAttachmentStyle& style) {
    if (!item.pAttachments) return;
    int sequence = 0;
    int nameless = 0;
    // Notes record and those after it as lost (the stage ends).
    const auto loseFrom = [&](const pst::PstAttachment* record, const std::string& why) {
        // Embedded messages are left out of the notes, since they reach the item through the
        // pending record. A record without data gets the no-data reason even here, as it would
        // have been lost anyway.
        for (; record; record = record->pNext.get())
            if (record->nMethod != pst::kPstAttachEmbeddedMessage)
                NoteLostPart(state, PstLostPart::Attachment, FrameAttachmentName(*record, nameless, encoding),
                             record->HasFileData() ? why : std::string(kExportNoAttachmentData));
    };
    Attachments attachments;
    std::string why;
    // Without the collection no record can be attached, so the whole list is noted with this one
    // reason. The function returns normally and the item is still written.
    if (!FrameTryWhy([&] { attachments = message.GetAttachments(); }, why)) {
        loseFrom(item.pAttachments.get(), why);
        return;
    }
    int32_t position = 1;
    for (const pst::PstAttachment* record = item.pAttachments.get(); record; record = record->pNext.get()) {
        if (item_writer_frame::IsPassedOver(*record)) {
            // For a file, an embedded message and another file, the files get positions 1 and 3
            // with skippedTakePosition and 1 and 2 without it.
            if (style.skippedTakePosition) ++position;
            if (record->nMethod != pst::kPstAttachEmbeddedMessage)
                NoteLostPart(state, PstLostPart::Attachment, FrameAttachmentName(*record, nameless, encoding),
                             std::string(kExportNoAttachmentData));
            continue;
        }
        // TransferOne may have taken a nameless number before it threw. Restoring the counter
        // makes loseFrom name the record the same way again, "fileno 2" and not "fileno 3".
        const int namelessBefore = nameless;
        try {
            item_writer_frame::TransferOne(state, *record, message, attachments, encoding, style, position++, sequence,
                                           nameless);
        } catch (const std::exception& e) {
            // The stage ends here: this attachment and those after it are
            // not in the item.
            nameless = namelessBefore;
            loseFrom(record, e.what());
            // Passed on so that the caller does not save an item lacking these attachments;
            // WriteFramedItem catches it and removes the temporary files.
            throw;
        }
    }
}

void CleanUpFrameTempFiles(PstExportState& state) {
    // Both calls take an error code, so a file that is already gone or cannot be changed does not
    // throw and does not stop the removal of the others. The code is not examined.
    for (auto it = state.m_pTempFiles.rbegin(); it != state.m_pTempFiles.rend(); ++it) {
        std::error_code ec;
        fs::permissions(*it, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
        fs::remove(*it, ec);
    }
    state.m_pTempFiles.clear();
}

// ---- Attachment naming -----------------------------------------------------------

std::string FrameAttachmentName(const pst::PstAttachment& record, int& namelessNumber, EmlTextEncoding encoding) {
    // The test is made on the text up to its first NUL, so a long name that starts with a NUL
    // counts as empty and the short name gets its turn.
    for (const pst::PstText* name : {&record.pszLongFileName, &record.pszFileName})
        if (*name && !FrameCutAtNul(**name).empty()) return Utf16ToUtf8(FrameText(**name, encoding));
    // Numbering starts at the caller's value, 0 in TransferAttachments, and only records without a
    // usable name advance it.
    return "fileno " + std::to_string(namelessNumber++);
}

std::optional<std::string> FrameAttachmentExtension(std::string_view name) {
    // The dot is part of the result: "archive.tar.gz" gives ".gz", and a name ending in a dot
    // gives ".".
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return std::string(name.substr(dot));
}

std::string FrameAttachmentBaseName(std::string_view name) {
    // Both separators count on every platform: "docs\a.txt" and "docs/a.txt" give "a.txt". A name
    // that ends in a separator gives an empty base name.
    const size_t separator = name.find_last_of("/\\");
    return std::string(separator == std::string_view::npos ? name : name.substr(separator + 1));
}

std::string FrameTempPath(std::string_view workDir, int sequence, std::string_view baseName,
                          const std::optional<std::string>& extension, bool fallback) {
    std::string name;
    // With sequence 3 and the extension ".docx" (5 bytes) the fallback is "unknown3.docx";
    // ".xhtml" (6 bytes) is dropped, leaving "unknown3".
    if (fallback) {
        name = "unknown" + std::to_string(sequence);
        if (extension && extension->size() <= kFrameMaxFallbackExtension) name += *extension;
    } else if (workDir.size() + baseName.size() < kFrameTempNameLimit) {
        // A work folder of 6 bytes and "report.pdf" with sequence 0 give "0report.pdf". The number
        // in front keeps two attachments of the same name apart.
        name = std::to_string(sequence) + std::string(baseName);
    } else {
        // For sequence 4 this is "4Unknownfile5" plus the extension. Lengths are counted in bytes,
        // so names outside ASCII reach the limits with fewer characters.
        name = std::to_string(sequence) + "Unknownfile" + std::to_string(sequence + 1);
        if (extension && name.size() + extension->size() <= kFrameMaxFileNameBytes) name += *extension;
    }
    return std::string(workDir) + "/" + name;
}

// ---- Common message properties -----------------------------------------------------

std::u16string FrameText(std::string_view text, EmlTextEncoding encoding) {
    // Goes by way of UTF-8, so both source encodings share a single conversion to UTF-16.
    return Utf8ToUtf16(EmlTextToUtf8(text, encoding));
}

std::u16string FrameUnknownText() { return Utf8ToUtf16(LoadString(IDS_UNKNOWN)); }

std::optional<MvStrings> DecodeFrameMultiString(std::span<const uint8_t> value, int32_t limit,
                                                EmlTextEncoding encoding) {
    const uint64_t size = value.size();
    // The count takes 4 bytes, so anything shorter is refused before it is read.
    if (size <= 3) return std::nullopt;
    // Read as signed, so a stored 0xFFFFFFFF becomes -1 and fails the test below.
    const auto count = static_cast<int32_t>(bytes::Le32(value, 0));
    if (count <= 0 || count >= limit) return std::nullopt;
    // Requires the whole offset table and at least one byte after it, which also keeps every
    // offset read in the loop inside the value. For 2 entries the table ends at byte 12, so 13
    // bytes is the least accepted.
    if (size <= 4 + 4 * static_cast<uint64_t>(count)) return std::nullopt;
    MvStrings slots(static_cast<size_t>(count));
    size_t next = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t start = bytes::Le32(value, 4 + 4 * static_cast<size_t>(i));
        // An entry ends where the next one starts, the last at the end of the value. With the
        // offsets 12 and 16 in a value of 20 bytes, the entries cover 12 to 15 and 16 to 19.
        const uint64_t end = i + 1 < count ? bytes::Le32(value, 4 + 4 * static_cast<size_t>(i) + 4) : size;
        // An empty entry, one whose end lies before its start and one that
        // reaches past the value are left out.
        const uint32_t n = static_cast<uint32_t>(end - start);
        // An end before the start wraps to a huge n: start 16 and end 12 give 0xFFFFFFFC, caught
        // by n >= size. The sum is taken in 64 bits so that it cannot wrap itself.
        if (n == 0 || n >= size || uint64_t{start} + n > size) continue;
        // next moves only for an entry that is kept, so the filled slots stay together: three
        // entries with an empty second one give the first, the third and an empty slot.
        slots[next++] = item_writer_frame::MultiStringEntry(value.subspan(start, n), encoding);
    }
    return slots;
}

bool PutNamedMultiString(Message& message, const pst::PstBytes& value, uint32_t size, int32_t limit,
                         std::u16string_view propertySet, const std::variant<int32_t, std::u16string>& id,
                         EmlTextEncoding encoding) {
    if (!value) return false;
    // Cut to the shorter of the declared and the held size before decoding. The last entry ends at
    // the end of this span, so the cut also sets where that entry stops.
    const std::span<const uint8_t> bytes(value->data(), std::min<size_t>(size, value->size()));
    const std::optional<MvStrings> slots = DecodeFrameMultiString(bytes, limit, encoding);
    if (!slots) return false;
    // Getting the tag and putting the value share a guard, because the value has nowhere to go
    // without its tag.
    return FrameTry([&] {
        const PropTag tag = message.NamedTag(propertySet, id) | PT_MV_STRING8;
        message.SetField(tag, *slots);
    });
}

std::optional<std::string> FrameUsableRtf(const pst::PstMailFields& mail) {
    if (!mail.pRtfCompressed || mail.cbRtfCompressed == 0) return std::nullopt;
    const std::span<const uint8_t> value(mail.pRtfCompressed->data(),
                                         std::min<size_t>(mail.cbRtfCompressed, mail.pRtfCompressed->size()));
    if (!pst::IsCompressedRtf(value)) return std::nullopt;
    std::optional<std::string> rtf = pst::DecompressRtf(value);
    if (!rtf) return std::nullopt;
    const size_t nul = rtf->find('\0');
    // Cut before the length test, so only text ahead of the NUL counts: 30 characters with a NUL
    // at index 10 leave 10 and are refused. A remainder of 18 is refused as well, while 19 is
    // accepted.
    if (nul != std::string::npos) rtf->resize(nul);
    if (rtf->size() < kFrameMinRtfChars) return std::nullopt;
    return rtf;
}

std::optional<std::vector<uint8_t>> FrameRtfStream(const pst::PstMailFields& mail) {
    const std::optional<std::string> rtf = FrameUsableRtf(mail);
    if (!rtf) return std::nullopt;
    // The pointer can be dereferenced without a test because FrameUsableRtf gave a text, which it
    // does only when the value is present. The span has to be cut the same way as there, so that
    // both look at the same bytes.
    const std::span<const uint8_t> value(mail.pRtfCompressed->data(),
                                         std::min<size_t>(mail.cbRtfCompressed, mail.pRtfCompressed->size()));
    // The text ends at a NUL that RAWSIZE still counts: only the stored
    // stream holds the rest. Otherwise the text is compressed again as
    // literals, which every reader decodes alike (msgconvert misreads
    // references to the initial dictionary that Outlook's streams make).
    constexpr size_t kCompSizeBytes = 4, kRawSizeOffset = 4, kCrcOffset = 12;
    // With a RAWSIZE of 200, a text of 200 characters is compressed again here, while one cut to
    // 199 at a NUL goes on to the check of the stored stream.
    if (rtf->size() >= bytes::Le32(value, kRawSizeOffset)) return CompressRtf(*rtf);
    // COMPSIZE counts the bytes after its own field; the CRC covers those
    // after the 16-byte header.
    const uint64_t whole = uint64_t{bytes::Le32(value, 0)} + kCompSizeBytes;
    // The first test keeps the subtraction from going below 0, the second keeps the CRC inside the
    // value. A COMPSIZE of 100 makes 104 bytes in all, with the CRC over the last 88; bytes stored
    // after those 104 are not copied.
    if (whole >= pst::kRtfHeaderBytes && whole <= value.size() &&
        MapiCrc32(value.data() + pst::kRtfHeaderBytes, whole - pst::kRtfHeaderBytes) == bytes::Le32(value, kCrcOffset))
        return std::vector<uint8_t>(value.begin(), value.begin() + static_cast<ptrdiff_t>(whole));
    // The stored stream did not pass, so the text up to its NUL is written in a new stream.
    return CompressRtf(*rtf);
}

std::optional<OleDate> FrameDateOf(const pst::PstBytes& fileTime) {
    const std::optional<uint64_t> ticks = FrameFileTimeTicks(fileTime);
    if (!ticks) return std::nullopt;
    return FrameDateOfTicks(*ticks);
}

std::optional<uint64_t> FrameFileTimeTicks(const pst::PstBytes& fileTime) {
    if (!fileTime || fileTime->size() < 8) return std::nullopt;
    uint64_t ticks = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one: the bytes 00 01
    // followed by zeros give 256. Bytes after the eighth are ignored.
    for (int i = 7; i >= 0; --i) ticks = (ticks << 8) | (*fileTime)[static_cast<size_t>(i)];
    return ticks;
}

std::optional<OleDate> FrameDateOfTicks(uint64_t ticks) {
    const int64_t seconds = pst::FileTimeToUnixTime(ticks);
    // The tick count 116444736000000000 is 1970-01-01 00:00:00 UTC, second 0, and is refused; one
    // second more, 116444736010000000, is accepted. A zero FILETIME lies far before that and gives
    // no date either.
    if (seconds <= 0 || seconds > kOleDateLastUnixSecond) return std::nullopt;
    try {
        return FileTimeToUtcOleDate(FileTime{ticks});
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::span<const FramePrivacyStep> FramePrivacySteps() { return item_writer_frame::kPrivacySteps; }

void PutPrivacyBlock(Message& message, const pst::PstItem& item) {
    if (!item.pAppointment || item.pAppointment->nPrivate == 0) return;
    // One guard for the block: a failed put skips the rest of it.
    FrameTry([&] {
        for (const FramePrivacyStep& step : item_writer_frame::kPrivacySteps) {
            // A step with a lid gets its property id from the session's name map and brings only
            // the type bits; a step without one already has a full tag.
            const PropTag tag = step.lid ? (message.NamedTag(kFramePsetidCommon, step.lid) | step.tag) : step.tag;
            message.SetField(tag, step.asShort ? Value{static_cast<int16_t>(step.value)} : Value{step.value});
        }
    });
}

ClassPropertyHandler NamedClassPropertyHandler(std::span<const ClassPropertyMapping> mappings) {
    // The handler keeps its own copy of the mappings, so the caller's array may go away. The
    // propertySet views inside are copied as views, so the text they point to has to live as long
    // as the handler.
    const std::vector<ClassPropertyMapping> table(mappings.begin(), mappings.end());
    return [table](MessageModel& message, NameMap& names, uint32_t dispid, const std::vector<Value>& args) {
        const auto it = std::find_if(table.begin(), table.end(),
                                     [dispid](const ClassPropertyMapping& m) { return m.dispid == dispid; });
        // Each refusal is raised as Error, the type FrameTry catches, so a put made under that
        // guard loses just its own property.
        if (it == table.end()) throw Error("no such property of this message class");
        if (args.size() != 1) throw Error("a property takes one value");
        const std::optional<Guid> set = ParseGuidText(it->propertySet);
        if (!set) throw Error("not a property set GUID");
        const NamedProp name{*set, it->lid};
        // A name already in the map passes even when the map is full; the limit applies only to a
        // name that would need a new id.
        if (!names.Find(name) && names.Names().size() >= item_writer_frame::kMaxNamedProps)
            throw Error("named property map full");
        const PropId id = names.IdOf(name);
        message.props[id] = CoerceValue(MakeTag(id, it->type), args.front());
    };
}

void PutImportanceStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (!mail || mail->nImportance <= 0) return;
    // Capped rather than refused: a stored 5 is written as 2.
    const int32_t importance = std::min(mail->nImportance, kFrameMaxImportance);
    FrameTry([&] { context.message.SetImportance(importance); });
}

void PutContactsStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (!mail) return;
    // The limit is on the count in the value, and reaching it drops the whole property instead of
    // cutting the list: 99 contacts are written, 100 leave none.
    PutNamedMultiString(context.message, mail->pContacts, mail->cbContacts, kFrameContactsLimit, kFramePsetidCommon,
                        kFrameLidContacts, context.encoding);
}

void PutCategoriesStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (!mail) return;
    // Identified by a name and not by a number, so the id argument takes the string side of the
    // variant. With the limit of 20, 19 categories are written and 20 are not.
    PutNamedMultiString(context.message, mail->pKeywords, mail->cbKeywords, kFrameCategoriesLimit,
                        kFramePsPublicStrings, std::u16string(kFrameNameKeywords), context.encoding);
}

void PutSubjectStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (!mail || !mail->pSubject || !mail->pSubject->pszText) return;
    const std::u16string subject = FrameText(*mail->pSubject->pszText, context.encoding);
    FrameTry([&] { context.message.SetSubject(subject); });
}

void PutBodyStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (!mail) return;
    // An RTF value that cannot be used (another compression, too short)
    // leaves the item its plain text rather than no body at all.
    if (const std::optional<std::vector<uint8_t>> rtf = FrameRtfStream(*mail)) {
        std::string why;
        // A refused RTF body is noted and the step ends there; the plain text is used only when
        // FrameRtfStream gives nothing.
        if (!FrameTryWhy([&] { context.message.SetRtfCompressed(*rtf); }, why))
            NoteLostPart(context.state, PstLostPart::Body, "RTF body", why);
        return;
    }
    PutPlainBodyStep(context);
}

void PutPlainBodyStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    // An item without a plain text gets no body put at all and no loss note, as nothing was there
    // to lose.
    if (!mail || !mail->pszBody) return;
    const std::u16string body = FrameText(*mail->pszBody, context.encoding);
    std::string why;
    if (!FrameTryWhy([&] { context.message.SetBody(body); }, why))
        NoteLostPart(context.state, PstLostPart::Body, "body", why);
}

void PutRecipientStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (!mail) return;
    // The first text that is present is used, whatever it holds. If it yields no names, the step
    // ends at the test below and the later addresses are not tried.
    const pst::PstText* text = mail->pszDisplayTo               ? &mail->pszDisplayTo
                               : mail->pszRcvdRepresentingEmail ? &mail->pszRcvdRepresentingEmail
                               : mail->pszReceivedByEmail       ? &mail->pszReceivedByEmail
                                                                : nullptr;
    if (!text) return;
    // A display text of several names makes one recipient each, not one
    // recipient named after the whole list.
    const std::vector<std::string> names = RecipientNames(EmlTextToUtf8(**text, context.encoding));
    if (names.empty()) return;
    // "A; B; ; C" makes the recipients A, B and C. They share one guard, so a refused one ends the
    // list, and those added before it stay.
    FrameTry([&] {
        Recipients recipients = context.message.GetRecipients();
        for (const std::string& name : names) recipients.Add(Utf8ToUtf16(name));
    });
}

void PutCompaniesStep(ItemWriteContext& context) {
    const pst::PstJournalFields* journal = context.item.pJournal.get();
    if (!journal) return;
    // Same layout and decoding as the contacts, but read from the journal fields, so it works for
    // an item without mail fields when listed among a writer's own steps.
    PutNamedMultiString(context.message, journal->pCompanies, journal->cbCompanies, kFrameCompaniesLimit,
                        kFramePsetidCommon, kFrameLidCompanies, context.encoding);
}

void PutPrivacyStep(ItemWriteContext& context) { PutPrivacyBlock(context.message, context.item); }

namespace {

// A time the dates written take (FrameDateOf), put as the source's ticks,
// fractions of a second kept.
void PutDate(Message& message, PropTag tag, const pst::PstBytes& fileTime) {
    // FrameDateOf serves only as a range test here; its rounded result is not used. When it gives
    // a date the ticks were readable, so the dereference on the next line has a value.
    if (!FrameDateOf(fileTime)) return;
    const FileTime ticks{*FrameFileTimeTicks(fileTime)};
    FrameTry([&] { message.SetField(tag, ticks); });
}

void PutNumber(Message& message, PropTag tag, const pst::PstBytes& value) {
    // Four bytes are needed for the read below; a shorter value is skipped and not filled up with
    // zeros. Longer values use their first four bytes.
    if (!value || value->size() < 4) return;
    const auto number = static_cast<int32_t>(bytes::Le32(*value, 0));
    FrameTry([&] { message.SetField(tag, Value{number}); });
}

}  // namespace

// Two of the times belong to the item and two to its mail fields, yet all four depend on the mail
// fields being there. Each has its own guard, so a refused time does not stop the others.
void PutDatesStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (!mail) return;
    PutDate(context.message, kFrameTagCreationTime, context.item.pCreationTime);
    PutDate(context.message, kFrameTagClientSubmitTime, mail->pSubmitTime);
    PutDate(context.message, kFrameTagDeliveryTime, mail->pDeliveryTime);
    PutDate(context.message, kFrameTagLastModificationTime, context.item.pLastModificationTime);
}

void PutSenderTopicStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (!mail) return;
    MailPutSenderFields(context.message, MailSenderFor(mail, context.encoding), false);
    if (mail->pszConversationTopic) {
        const std::u16string topic = FrameText(*mail->pszConversationTopic, context.encoding);
        // Guarded apart from the sender's fields, so a refused topic costs only the topic.
        FrameTry([&] { context.message.SetField(kFrameTagConversationTopic, topic); });
    }
}

void PutPrioritySensitivityStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (!mail) return;
    PutNumber(context.message, kFrameTagPriority, mail->pPriority);
    // PutPrivacyBlock writes this same sensitivity tag, so the order of the two steps matters in a
    // writer that lists both.
    PutNumber(context.message, kFrameTagSensitivity, mail->pSensitivity);
}

}  // namespace morvane::mapi
