#pragma once
// The sticky-note item writer of the PST export: one recovered sticky note
// becomes an "IPM.StickyNote" item of the output store, written with the
// shared item-writer frame (ItemWriterFrame.h) in its reduced form: no
// pending embedded item is taken in, no attachment is transferred, no RTF
// body and no importance are written, and the saved item is not handed to
// its folder again.
//
// Its own steps: the note's colour (values above 4 as 4), left and top
// position, height and width, each only when above 0; with mail fields the
// icon index, contacts, categories, subject, the plain-text body and the
// modification time (the item's last-modification time; without it, and
// only when the item has no submit time, its delivery time, else the time in
// its conversation index header), written as its exact UTC reading.
//
// The note's class-specific puts reach the store as the PSETID_Note named
// properties they stand for (NoteClassPropertyMappings).
#include <cstdint>
#include <optional>
#include <span>

#include "email/ItemWriterFrame.h"
#include "email/MapiSession.h"
#include "email/PstExport.h"
#include "pst/PstItem.h"

namespace morvane::mapi {

// Writes item as a sticky note into target; embedded is 1 for a note
// embedded in another item (it then becomes the pending embedded item).
// Never throws.
void WriteStickyNoteItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target);

// The sticky-note class-specific puts.
inline constexpr uint32_t kNoteDispidColor = 0x60040008;
inline constexpr uint32_t kNoteDispidLeft = 0x60040006;
inline constexpr uint32_t kNoteDispidTop = 0x60040004;
inline constexpr uint32_t kNoteDispidHeight = 0x60040002;
inline constexpr uint32_t kNoteDispidWidth = 0x60040000;

inline constexpr std::u16string_view kNoteMessageClass = u"IPM.StickyNote";
inline constexpr int32_t kNoteCategory = 4;
inline constexpr int32_t kNoteMaxColor = 4;  // larger values become 4
inline constexpr PropTag kNoteTagIconIndex = 0x10800003;
inline constexpr PropTag kNoteTagLastModificationTime = 0x30080040;

// Each note put and its PSETID_Note property: colour PidLidNoteColor, left
// PidLidNoteX, top PidLidNoteY, height PidLidNoteHeight, width
// PidLidNoteWidth.
std::span<const ClassPropertyMapping> NoteClassPropertyMappings();
// Registers them for "IPM.StickyNote" on session.
void RegisterNoteClassHandler(Session& session);

// The FILETIME ticks the modification time is made from (see above);
// nullopt when the item has none.
std::optional<uint64_t> NoteModificationTicks(const pst::PstItem& item);

}  // namespace morvane::mapi
