#pragma once
// The journal item writer of the PST export: one recovered journal entry
// becomes an "IPM.Activity" item of the output store, written with the
// shared item-writer frame (ItemWriterFrame.h). The same writer serves items
// of Unicode and ANSI files; only the decoding of their texts differs.
//
// Its own steps, before the pending embedded item: the five PSETID_Log
// properties (log start and end as their exact UTC reading, the duration
// when above 0, the type text written twice, as PidLidLogType and as
// PidLidLogTypeDesc), the side effects when above 0, the companies (fewer
// than 50) and the private-flag block. With mail fields: contacts,
// categories, subject, the RTF body (else the plain text) and the
// attachments. Without journal fields only the private-flag block of the
// own steps runs.
//
// Every journal property is a named property looked up on the item by its
// set and LID (the tag's type bits ORed in); the writer makes no
// class-specific put. Each put is guarded on its own, except the two type
// puts: a failed PidLidLogType leaves PidLidLogTypeDesc unwritten.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "email/ItemWriterFrame.h"
#include "email/MapiSession.h"
#include "email/PstExport.h"
#include "pst/PstItem.h"

namespace morvane::mapi {

// Writes item as a journal entry into target; embedded is 1 for an entry
// embedded in another item (it then becomes the pending embedded item).
// Never throws; a successful save sets state.m_bItemWritten.
void WriteJournalItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target);

inline constexpr std::u16string_view kJournalMessageClass = u"IPM.Activity";
inline constexpr int32_t kJournalCategory = 3;
inline constexpr std::u16string_view kJournalPsetidLog = u"{0006200A-0000-0000-C000-000000000046}";

// PSETID_Log LIDs.
inline constexpr int32_t kJournalLidLogType = 0x8700;      // PidLidLogType
inline constexpr int32_t kJournalLidLogStart = 0x8706;     // PidLidLogStart
inline constexpr int32_t kJournalLidLogDuration = 0x8707;  // PidLidLogDuration
inline constexpr int32_t kJournalLidLogEnd = 0x8708;       // PidLidLogEnd
inline constexpr int32_t kJournalLidLogTypeDesc = 0x8712;  // PidLidLogTypeDesc
// PSETID_Common LID of PidLidSideEffects.
inline constexpr int32_t kJournalLidSideEffects = 0x8510;

// One journal property as it is written: its set, LID and the type bits
// ORed into the looked-up tag. joinsPrevious: written only when the put
// before it was made (the type description follows the type).
struct JournalPropertyRow {
    std::u16string_view propertySet;
    int32_t lid = 0;
    uint16_t type = 0;
    bool joinsPrevious = false;
};

// The value written for row from the journal fields; nullopt when the field
// fails its test (absent, a date outside 1970..3000, a number not above 0).
std::optional<Value> JournalPropertyValue(const JournalPropertyRow& row, const pst::PstJournalFields& journal,
                                          EmlTextEncoding encoding);

}  // namespace morvane::mapi
