/*
 * Writes a task item as a message. WriteTaskItem first registers the task class's property
 * mappings on the session, then hands kSpec to WriteFramedItem, which gets the task's own steps
 * and the general mail steps from it. The task fields go through a table: a Source function turns
 * a field into an optional Value, and the row names either a dispid, which kClassMappings ties to
 * a named property, or a Put function that calls the message itself. Mileage, billing and the
 * reminder switch come from the item's contact and appointment records instead, so they have steps
 * of their own.
 */
#include "email/TaskWriter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <utility>

#include "email/ItemFieldRows.h"
#include "platform/ByteReader.h"

namespace morvane::mapi {

namespace {
namespace task_writer {

using pst::PstTaskFields;

// The Source functions share one signature so that they fit in kPropertyRows, even where the
// context goes unused.
std::optional<Value> SourceDue(const PstTaskFields& t, const ItemWriteContext&) { return FieldDate(t.pDueDate); }
std::optional<Value> SourceStart(const PstTaskFields& t, const ItemWriteContext&) { return FieldDate(t.pStartDate); }
std::optional<Value> SourceReminder(const PstTaskFields& t, const ItemWriteContext&) {
    return FieldDate(t.pReminderTime);
}
std::optional<Value> SourceCompleted(const PstTaskFields& t, const ItemWriteContext&) {
    return FieldDate(t.pDateCompleted);
}
std::optional<Value> SourceOwner(const PstTaskFields& t, const ItemWriteContext& c) {
    return FieldText(t.pszOwner, c.encoding);
}
std::optional<Value> SourceSoundFile(const PstTaskFields& t, const ItemWriteContext& c) {
    return FieldText(t.pszReminderSoundFile, c.encoding);
}
std::optional<Value> SourcePlaySound(const PstTaskFields& t, const ItemWriteContext&) {
    return FieldFlag(t.nReminderPlaySound);
}
// A number the source holds, 0 included; one it lacks (or a negative one)
// is not written.
std::optional<Value> HeldCount(int32_t field, uint32_t id, const ItemWriteContext& c) {
    // A zero field alone can't tell a stored 0 from a missing value, so the item is asked whether
    // it holds the id. With field 0 and id 0x8111 held, the result is an int32 0; otherwise
    // FieldCount decides.
    if (field == 0 && c.item.HoldsOwn(id)) return Value{int32_t{0}};
    return FieldCount(field);
}
// A switch the source holds, off included.
std::optional<Value> HeldFlag(int32_t field, uint32_t id, const ItemWriteContext& c) {
    if (field == 0 && c.item.HoldsOwn(id)) return Value{false};
    return FieldFlag(field);
}

std::optional<Value> SourceStatus(const PstTaskFields& t, const ItemWriteContext& c) {
    // Zero is settled here as in HeldCount, but other values need the kTaskMaxStatus cap, so
    // HeldCount can't be used. The id must stay the one kClassMappings gives for the status.
    if (t.nStatus == 0 && c.item.HoldsOwn(0x8101)) return Value{int32_t{0}};
    return FieldCappedCount(t.nStatus, kTaskMaxStatus);
}
std::optional<Value> SourcePercent(const PstTaskFields& t, const ItemWriteContext&) {
    const std::optional<double> percent = TaskPercentComplete(t.pPercentComplete);
    if (!percent) return std::nullopt;
    return Value{*percent};
}
std::optional<Value> SourceTeam(const PstTaskFields& t, const ItemWriteContext&) { return FieldFlag(t.nTeamTask); }
std::optional<Value> SourceEstimated(const PstTaskFields& t, const ItemWriteContext& c) {
    return HeldCount(t.nEstimatedEffort, 0x8111, c);
}
std::optional<Value> SourceActual(const PstTaskFields& t, const ItemWriteContext& c) {
    return HeldCount(t.nActualEffort, 0x8110, c);
}
std::optional<Value> SourceComplete(const PstTaskFields& t, const ItemWriteContext& c) {
    return HeldFlag(t.nComplete, 0x811C, c);
}

// std::get throws if the Value holds another type, so each Put function must ask for the type its
// row's Source function returns.
void PutReminderTime(ItemWriteContext& c, const Value& v) { c.message.SetReminderTime(std::get<OleDate>(v)); }
void PutSoundFile(ItemWriteContext& c, const Value& v) { c.message.SetReminderSoundFile(std::get<std::u16string>(v)); }
void PutPlaySound(ItemWriteContext& c, const Value& v) { c.message.SetReminderPlaySound(std::get<bool>(v)); }
// PidLidPercentComplete by its name: the tag and the put fail together.
void PutPercent(ItemWriteContext& c, const Value& v) {
    // PT_DOUBLE fills the type half of the tag and has to agree with the double that SourcePercent
    // returns.
    const PropTag tag = c.message.NamedTag(kFramePsetidTask, kTaskLidPercentComplete) | PT_DOUBLE;
    c.message.SetField(tag, v);
}

// The task fields in the order they are written.
constexpr FieldRow<PstTaskFields> kPropertyRows[] = {
    {kTaskDispidDueDate, SourceDue, nullptr},
    {kTaskDispidStartDate, SourceStart, nullptr},
    {0, SourceReminder, PutReminderTime},
    {kTaskDispidDateCompleted, SourceCompleted, nullptr},
    {kTaskDispidOwner, SourceOwner, nullptr},
    {0, SourceSoundFile, PutSoundFile},
    {0, SourcePlaySound, PutPlaySound},
    {kTaskDispidStatus, SourceStatus, nullptr},
    {0, SourcePercent, PutPercent},
    {kTaskDispidTeamTask, SourceTeam, nullptr},
    {kTaskDispidEstimatedEffort, SourceEstimated, nullptr},
    {kTaskDispidActualEffort, SourceActual, nullptr},
    {kTaskDispidComplete, SourceComplete, nullptr},
};

// Has an entry for every nonzero dispid in kPropertyRows; rows with 0 use a Put function and need
// none. The type must suit the Value from the Source function, such as PT_LONG for the int32
// status.
constexpr ClassPropertyMapping kClassMappings[] = {
    {kTaskDispidDueDate, kFramePsetidTask, 0x8105, PT_SYSTIME},
    {kTaskDispidStartDate, kFramePsetidTask, 0x8104, PT_SYSTIME},
    {kTaskDispidDateCompleted, kFramePsetidTask, 0x810F, PT_SYSTIME},
    {kTaskDispidOwner, kFramePsetidTask, 0x811F, PT_UNICODE},
    {kTaskDispidStatus, kFramePsetidTask, 0x8101, PT_LONG},
    {kTaskDispidTeamTask, kFramePsetidTask, 0x8103, PT_BOOLEAN},
    {kTaskDispidEstimatedEffort, kFramePsetidTask, 0x8111, PT_LONG},
    {kTaskDispidActualEffort, kFramePsetidTask, 0x8110, PT_LONG},
    {kTaskDispidComplete, kFramePsetidTask, 0x811C, PT_BOOLEAN},
};

// The task fields, each put on its own.
void FieldsStep(ItemWriteContext& context) {
    PutFieldRows<PstTaskFields>(context, context.item.pTask.get(), kPropertyRows);
}

// Mileage, then billing information, from the contact fields.
void MileageBillingStep(ItemWriteContext& context) {
    const pst::PstContactFields* contact = context.item.pContact.get();
    // An item without a contact record simply gets neither property.
    if (!contact) return;
    if (contact->pszMileage) {
        const std::u16string text = FrameText(*contact->pszMileage, context.encoding);
        FrameTry([&] { context.message.SetMileage(text); });
    }
    if (contact->pszBillingInformation) {
        const std::u16string text = FrameText(*contact->pszBillingInformation, context.encoding);
        FrameTry([&] { context.message.SetBilling(text); });
    }
}

// Whether a reminder is set, as the source holds it (off included).
void ReminderStep(ItemWriteContext& context) {
    const pst::PstAppointmentFields* appointment = context.item.pAppointment.get();
    // A missing appointment record, 0 and a negative number all count as off. Off is written only
    // if the item holds the reminder property itself, so an item that never had one gains none.
    const bool set = appointment && appointment->nReminderSet > 0;
    if (!set && !context.item.HoldsOwn(kTaskLidReminderSet)) return;
    FrameTry([&] { context.message.SetReminderSet(set); });
}

constexpr ItemStep kOwnSteps[] = {FieldsStep, PutCompaniesStep, MileageBillingStep, PutPrivacyStep, ReminderStep};
constexpr ItemStep kMailSteps[] = {PutDatesStep,    PutSenderTopicStep, PutImportanceStep, PutPrioritySensitivityStep,
                                   PutContactsStep, PutCategoriesStep,  PutSubjectStep,    PutBodyStep};

const ItemWriterSpec kSpec{kTaskMessageClass, kTaskCategory, pst::PST_ITEM_TASK, true,
                           kOwnSteps,         true,          kMailSteps,         true};

}  // namespace task_writer
}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const ClassPropertyMapping> TaskClassPropertyMappings() { return task_writer::kClassMappings; }

void RegisterTaskClassHandler(Session& session) {
    session.SetClassPropertyHandler(std::u16string(kTaskMessageClass),
                                    NamedClassPropertyHandler(task_writer::kClassMappings));
}

std::optional<double> TaskPercentComplete(const pst::PstBytes& source) {
    // Anything but exactly eight bytes is refused before the little-endian read, which therefore
    // can't run past the end.
    if (!source || source->size() != sizeof(double)) return std::nullopt;
    const double value = std::bit_cast<double>(bytes::Le64(*source, 0));
    // This must come before the clamp, since NaN compares false with both bounds and would pass
    // through it unchanged. Finite values are forced into a fraction from 0 to 1: 0.5 stays, 1.5
    // becomes 1.0 and -0.2 becomes 0.0.
    if (!std::isfinite(value)) return std::nullopt;
    return std::clamp(value, 0.0, 1.0);
}


void WriteTaskItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target) {
    // Comes before the write so that the session already knows the mappings when FieldsStep puts
    // fields by dispid.
    RegisterTaskClassHandler(state.m_dispSession);
    WriteFramedItem(state, item, embedded, target, task_writer::kSpec);
}

}  // namespace morvane::mapi
