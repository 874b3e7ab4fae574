#pragma once
// The task item writer of the PST export: one recovered task becomes an
// "IPM.Task" item of the output store, written with the shared item-writer
// frame (ItemWriterFrame.h).
//
// Its own steps, before the pending embedded item: the task fields (dates,
// owner, reminder, status, percent complete, team task, efforts,
// completion), the companies, the mileage and billing texts of the contact
// fields, the private-flag block and the reminder flag of the appointment
// fields. With mail fields: importance, contacts, categories, subject, the
// RTF body (else the plain text) and the attachments. Each put is guarded on
// its own; a value that fails its test (a date at or before 1970, a number
// not above 0) is not written, so the store's default stands.
//
// The task's class-specific puts reach the store as the PSETID_Task named
// properties they stand for (TaskClassPropertyMappings).
#include <cstdint>
#include <optional>
#include <span>

#include "email/ItemWriterFrame.h"
#include "email/MapiSession.h"
#include "email/PstExport.h"
#include "pst/PstItem.h"

namespace morvane::mapi {

// Writes item as a task into target; embedded is 1 for a task embedded in
// another item (it then becomes the pending embedded item). Never throws.
void WriteTaskItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target);

// The task class-specific puts.
inline constexpr uint32_t kTaskDispidDueDate = 0x60040011;
inline constexpr uint32_t kTaskDispidStartDate = 0x60040020;
inline constexpr uint32_t kTaskDispidDateCompleted = 0x6004000A;
inline constexpr uint32_t kTaskDispidOwner = 0x60040016;
inline constexpr uint32_t kTaskDispidStatus = 0x60040022;
inline constexpr uint32_t kTaskDispidTeamTask = 0x60040028;
inline constexpr uint32_t kTaskDispidEstimatedEffort = 0x6004002A;
inline constexpr uint32_t kTaskDispidActualEffort = 0x60040000;
inline constexpr uint32_t kTaskDispidComplete = 0x60040004;

inline constexpr std::u16string_view kTaskMessageClass = u"IPM.Task";
inline constexpr int32_t kTaskCategory = 5;
inline constexpr int32_t kTaskMaxStatus = 4;  // larger values become 4
inline constexpr int32_t kTaskLidPercentComplete = 0x8102;
inline constexpr uint32_t kTaskLidReminderSet = 0x8503;  // PidLidReminderSet

// Each task put and its PSETID_Task property: due date PidLidTaskDueDate,
// start date PidLidTaskStartDate, date completed PidLidTaskDateCompleted,
// owner PidLidTaskOwner, status PidLidTaskStatus, team task PidLidTeamTask,
// estimated and actual effort PidLidTaskEstimatedEffort and
// PidLidTaskActualEffort, complete PidLidTaskComplete.
std::span<const ClassPropertyMapping> TaskClassPropertyMappings();
// Registers them for "IPM.Task" (and its sub-classes) on session.
void RegisterTaskClassHandler(Session& session);

// The percent complete written for the source's PidLidPercentComplete (the
// task field's value bytes, a little-endian double): the value as it is,
// 0.0 to 1.0 (a damaged value outside is taken to the nearer end); nothing
// for a task without one, with one that is not 8 bytes, or with one that is
// not a number.
std::optional<double> TaskPercentComplete(const pst::PstBytes& source);

}  // namespace morvane::mapi
