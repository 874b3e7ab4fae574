#include "email/NoteWriter.h"

#include <algorithm>
#include <utility>

namespace morvane::mapi {

namespace {

// The conversation index header: a reserved byte 0x01, then the high five
// bytes of a FILETIME, most significant first.
constexpr size_t kNoteConversationHeaderBytes = 22;
constexpr uint8_t kNoteConversationReserved = 0x01;
constexpr size_t kNoteConversationTimeBytes = 5;
constexpr int kNoteConversationTimeShift = 24;

// One note field: its put and where its value comes from (0 or below: not
// written).
struct NoteFieldRow {
    uint32_t dispid = 0;
    int32_t (*source)(const pst::PstNoteFields& note) = nullptr;
};

int32_t NoteSourceColor(const pst::PstNoteFields& n) { return std::min(n.nColor, kNoteMaxColor); }
int32_t NoteSourceLeft(const pst::PstNoteFields& n) { return n.nX; }
int32_t NoteSourceTop(const pst::PstNoteFields& n) { return n.nY; }
int32_t NoteSourceHeight(const pst::PstNoteFields& n) { return n.nHeight; }
int32_t NoteSourceWidth(const pst::PstNoteFields& n) { return n.nWidth; }

constexpr NoteFieldRow kNoteFieldRows[] = {
    {kNoteDispidColor, NoteSourceColor},   {kNoteDispidLeft, NoteSourceLeft},   {kNoteDispidTop, NoteSourceTop},
    {kNoteDispidHeight, NoteSourceHeight}, {kNoteDispidWidth, NoteSourceWidth},
};

constexpr ClassPropertyMapping kNoteClassMappings[] = {
    {kNoteDispidColor, kFramePsetidNote, 0x8B00, PT_LONG}, {kNoteDispidLeft, kFramePsetidNote, 0x8B04, PT_LONG},
    {kNoteDispidTop, kFramePsetidNote, 0x8B05, PT_LONG},   {kNoteDispidHeight, kFramePsetidNote, 0x8B03, PT_LONG},
    {kNoteDispidWidth, kFramePsetidNote, 0x8B02, PT_LONG},
};

void NoteFieldsStep(ItemWriteContext& context) {
    const pst::PstNoteFields* note = context.item.pNote.get();
    if (!note) return;
    for (const NoteFieldRow& row : kNoteFieldRows) {
        const int32_t value = row.source(*note);
        if (value <= 0) continue;
        FrameTry([&] { context.message.SetClassProperty(row.dispid, value); });
    }
}

void NoteIconIndexStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (!mail || mail->nIconIndex <= 0) return;
    FrameTry([&] { context.message.SetField(kNoteTagIconIndex, mail->nIconIndex); });
}

void NoteModificationTimeStep(ItemWriteContext& context) {
    const std::optional<uint64_t> ticks = NoteModificationTicks(context.item);
    if (!ticks) return;
    const std::optional<OleDate> date = FrameDateOfTicks(*ticks);
    if (!date) return;
    FrameTry([&] { context.message.SetField(kNoteTagLastModificationTime, *date); });
}

constexpr ItemStep kNoteOwnSteps[] = {NoteFieldsStep};
constexpr ItemStep kNoteMailSteps[] = {NoteIconIndexStep, PutContactsStep,  PutCategoriesStep,
                                       PutSubjectStep,    PutPlainBodyStep, NoteModificationTimeStep};

const ItemWriterSpec kNoteSpec{kNoteMessageClass, kNoteCategory, pst::PST_ITEM_STICKY_NOTE, false, kNoteOwnSteps, false,
                               kNoteMailSteps,    false};

}  // namespace

std::span<const ClassPropertyMapping> NoteClassPropertyMappings() { return kNoteClassMappings; }

void RegisterNoteClassHandler(Session& session) {
    session.SetClassPropertyHandler(std::u16string(kNoteMessageClass), NamedClassPropertyHandler(kNoteClassMappings));
}

std::optional<uint64_t> NoteModificationTicks(const pst::PstItem& item) {
    if (item.pLastModificationTime) return FrameFileTimeTicks(item.pLastModificationTime);
    const pst::PstMailFields* mail = item.pMail.get();
    // A submit time rules the other sources out.
    if (!mail || mail->pSubmitTime) return std::nullopt;
    if (mail->pDeliveryTime) return FrameFileTimeTicks(mail->pDeliveryTime);
    const pst::PstBytes& index = mail->pConversationIndex;
    if (!index || index->size() < kNoteConversationHeaderBytes || (*index)[0] != kNoteConversationReserved)
        return std::nullopt;
    uint64_t high = 0;
    for (size_t i = 1; i <= kNoteConversationTimeBytes; ++i) high = (high << 8) | (*index)[i];
    return high << kNoteConversationTimeShift;
}

const ItemWriterSpec& StickyNoteWriterSpec() { return kNoteSpec; }

void WriteStickyNoteItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target) {
    RegisterNoteClassHandler(state.m_dispSession);
    WriteFramedItem(state, item, embedded, target, kNoteSpec);
}

}  // namespace morvane::mapi
