/*
 * Turns one recovered sticky note into an output item by handing the shared frame writer a table
 * of steps. WriteStickyNoteItem first registers the mapping from note puts to named properties on
 * the state's session, then calls WriteFramedItem with kSpec, which lists the steps. The steps
 * read the source item from the context and set properties on its message, leaving out values that
 * are absent. The modification time is picked separately by NoteModificationTicks, which works on
 * the item alone.
 */
#include "email/NoteWriter.h"

#include <algorithm>
#include <utility>

namespace morvane::mapi {

namespace {
namespace note_writer {

// The conversation index header: a reserved byte 0x01, then the high five
// bytes of a FILETIME, most significant first.
constexpr size_t kConversationHeaderBytes = 22;
constexpr uint8_t kConversationReserved = 0x01;
constexpr size_t kConversationTimeBytes = 5;
constexpr int kConversationTimeShift = 24;

// One note field: its put and where its value comes from (0 or below: not
// written).
struct FieldRow {
    uint32_t dispid = 0;
    int32_t (*source)(const pst::PstNoteFields& note) = nullptr;
};

// Only the upper end is clamped: 7 becomes 4, while 0 and negative values pass through and are
// dropped later by FieldsStep.
int32_t SourceColor(const pst::PstNoteFields& n) { return std::min(n.nColor, kNoteMaxColor); }
int32_t SourceLeft(const pst::PstNoteFields& n) { return n.nX; }
int32_t SourceTop(const pst::PstNoteFields& n) { return n.nY; }
int32_t SourceHeight(const pst::PstNoteFields& n) { return n.nHeight; }
int32_t SourceWidth(const pst::PstNoteFields& n) { return n.nWidth; }

constexpr FieldRow kFieldRows[] = {
    {kNoteDispidColor, SourceColor},   {kNoteDispidLeft, SourceLeft},   {kNoteDispidTop, SourceTop},
    {kNoteDispidHeight, SourceHeight}, {kNoteDispidWidth, SourceWidth},
};

// A new note field needs a row here as well as in kFieldRows, since the put and its named property
// are tied together only by the dispid. PT_LONG matches the int32_t that the sources return.
constexpr ClassPropertyMapping kClassMappings[] = {
    {kNoteDispidColor, kFramePsetidNote, 0x8B00, PT_LONG}, {kNoteDispidLeft, kFramePsetidNote, 0x8B04, PT_LONG},
    {kNoteDispidTop, kFramePsetidNote, 0x8B05, PT_LONG},   {kNoteDispidHeight, kFramePsetidNote, 0x8B03, PT_LONG},
    {kNoteDispidWidth, kFramePsetidNote, 0x8B02, PT_LONG},
};

void FieldsStep(ItemWriteContext& context) {
    const pst::PstNoteFields* note = context.item.pNote.get();
    if (!note) return;
    for (const FieldRow& row : kFieldRows) {
        const int32_t value = row.source(*note);
        // Zero counts as absent, so a note at left 0 or with colour 0 gets no such property, and
        // neither does one at left -20.
        if (value <= 0) continue;
        FrameTry([&] { context.message.SetClassProperty(row.dispid, value); });
    }
}

void IconIndexStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (!mail || mail->nIconIndex <= 0) return;
    FrameTry([&] { context.message.SetField(kNoteTagIconIndex, mail->nIconIndex); });
}

void ModificationTimeStep(ItemWriteContext& context) {
    const std::optional<uint64_t> ticks = NoteModificationTicks(context.item);
    if (!ticks) return;
    const std::optional<OleDate> date = FrameDateOfTicks(*ticks);
    if (!date) return;
    FrameTry([&] { context.message.SetField(kNoteTagLastModificationTime, *date); });
}

constexpr ItemStep kOwnSteps[] = {FieldsStep};
constexpr ItemStep kMailSteps[] = {IconIndexStep,  PutContactsStep,  PutCategoriesStep,
                                   PutSubjectStep, PutPlainBodyStep, ModificationTimeStep};

const ItemWriterSpec kSpec{kNoteMessageClass, kNoteCategory, pst::PST_ITEM_STICKY_NOTE, false, kOwnSteps, false,
                           kMailSteps,        false};

}  // namespace note_writer
}  // namespace

std::span<const ClassPropertyMapping> NoteClassPropertyMappings() { return note_writer::kClassMappings; }

void RegisterNoteClassHandler(Session& session) {
    session.SetClassPropertyHandler(std::u16string(kNoteMessageClass),
                                    NamedClassPropertyHandler(note_writer::kClassMappings));
}

std::optional<uint64_t> NoteModificationTicks(const pst::PstItem& item) {
    // The first source present decides: its result is returned as it is, with no fallback to the
    // later ones.
    if (item.pLastModificationTime) return FrameFileTimeTicks(item.pLastModificationTime);
    const pst::PstMailFields* mail = item.pMail.get();
    // A submit time rules the other sources out.
    if (!mail || mail->pSubmitTime) return std::nullopt;
    if (mail->pDeliveryTime) return FrameFileTimeTicks(mail->pDeliveryTime);
    const pst::PstBytes& index = mail->pConversationIndex;
    // The size test must come before the byte reads; it also turns down an index shorter than a
    // full header, though only its first six bytes are used.
    if (!index || index->size() < note_writer::kConversationHeaderBytes ||
        (*index)[0] != note_writer::kConversationReserved)
        return std::nullopt;
    uint64_t high = 0;
    // Bytes 01 D5 3B 20 10 give 0x01D53B2010, and the shift by 24 makes it 0x01D53B2010000000. The
    // low 24 bits stay zero, so the time can be up to about 1.7 seconds early.
    for (size_t i = 1; i <= note_writer::kConversationTimeBytes; ++i) high = (high << 8) | (*index)[i];
    return high << note_writer::kConversationTimeShift;
}


void WriteStickyNoteItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target) {
    RegisterNoteClassHandler(state.m_dispSession);
    WriteFramedItem(state, item, embedded, target, note_writer::kSpec);
}

}  // namespace morvane::mapi
