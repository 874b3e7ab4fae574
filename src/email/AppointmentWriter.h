#pragma once
// The appointment item writer of the PST export: one recovered appointment
// (also a meeting request or response the reader classed as one) becomes an
// "IPM.Appointment" item of the output store, written with the shared
// item-writer frame (ItemWriterFrame.h), for items of either source layout.
//
// Its own steps, only for an item with appointment fields: the schedule
// (start, end, location, the private-flag block, colour, busy status, state
// flags, all-day flag, reminder delta, reminder switch), the conferencing
// settings and the categories. Then the pending embedded item. With mail
// fields: contacts, recipients, subject, the RTF body (else the plain text,
// else the HTML text), the attachments, then the sender and the message
// times. Each put is guarded on its own; a value that fails its test (a
// number not above 0, a time at or before 1970) is not written.
//
// Times are written as the exact UTC reading of the stored FILETIME, whole
// seconds, whatever the local zone and its daylight-saving state.
//
// The appointment's class-specific puts reach the store as the
// PSETID_Appointment and PSETID_Common named properties they stand for.
#include <cstdint>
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

// Writes item as an appointment into target; embedded is 1 for an
// appointment embedded in another item (it then becomes the pending
// embedded item). A successful save sets state.m_bItemWritten. Never throws.
void WriteAppointmentItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target);

inline constexpr std::u16string_view kApptMessageClass = u"IPM.Appointment";
inline constexpr std::u16string_view kApptPsetidAppointment = u"{00062002-0000-0000-C000-000000000046}";

// The class-specific puts: the high word names the property set (0x6002
// PSETID_Appointment, 0x6008 PSETID_Common), the low word is the property's
// LID.
inline constexpr uint32_t kApptDispidStart = 0x6002820D;              // PidLidAppointmentStartWhole
inline constexpr uint32_t kApptDispidEnd = 0x6002820E;                // PidLidAppointmentEndWhole
inline constexpr uint32_t kApptDispidLocation = 0x60028208;           // PidLidLocation
inline constexpr uint32_t kApptDispidColor = 0x60028214;              // PidLidAppointmentColor
inline constexpr uint32_t kApptDispidBusyStatus = 0x60028205;         // PidLidBusyStatus
inline constexpr uint32_t kApptDispidStateFlags = 0x60028217;         // PidLidAppointmentStateFlags
inline constexpr uint32_t kApptDispidSubType = 0x60028215;            // PidLidAppointmentSubType (all day)
inline constexpr uint32_t kApptDispidReminderDelta = 0x60088501;      // PidLidReminderDelta
inline constexpr uint32_t kApptDispidConferencingCheck = 0x60028240;  // PidLidConferencingCheck
inline constexpr uint32_t kApptDispidConferencingType = 0x60028241;   // PidLidConferencingType
inline constexpr uint32_t kApptDispidOrganizerAlias = 0x60028243;     // PidLidOrganizerAlias
inline constexpr uint32_t kApptDispidDirectory = 0x60028242;          // PidLidDirectory
inline constexpr uint32_t kApptDispidNetShowUrl = 0x60028248;         // PidLidNetShowUrl

inline constexpr int32_t kApptMaxBusyStatus = 3;  // larger values become 3 (out of office)
inline constexpr int32_t kApptConferencingNetMeeting = 0;
inline constexpr int32_t kApptConferencingNetShow = 1;

// Registers them for "IPM.Appointment" (and its sub-classes) on session.
void RegisterAppointmentClassHandler(Session& session);

}  // namespace morvane::mapi
