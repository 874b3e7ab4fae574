#include "email/TaskWriter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <utility>

#include "platform/ByteReader.h"

namespace morvane::mapi {

namespace {
namespace task_writer {

// Where a task field goes: a class-specific put, or (dispid 0) a put the
// session has by name.
struct PropertyRow {
    uint32_t dispid = 0;
    std::optional<Value> (*source)(const pst::PstTaskFields& task, const ItemWriteContext& context) = nullptr;
    void (*put)(Message& message, const Value& value) = nullptr;
};

std::optional<Value> DateValue(const pst::PstBytes& time) {
    const std::optional<OleDate> date = FrameDateOf(time);
    if (!date) return std::nullopt;
    return Value{*date};
}
std::optional<Value> TextValue(const pst::PstText& text, EmlTextEncoding encoding) {
    if (!text) return std::nullopt;
    return Value{FrameText(*text, encoding)};
}
std::optional<Value> FlagValue(int32_t field) {
    if (field <= 0) return std::nullopt;
    return Value{true};
}
std::optional<Value> CountField(int32_t field) {
    if (field <= 0) return std::nullopt;
    return Value{field};
}

std::optional<Value> SourceDue(const pst::PstTaskFields& t, const ItemWriteContext&) { return DateValue(t.pDueDate); }
std::optional<Value> SourceStart(const pst::PstTaskFields& t, const ItemWriteContext&) {
    return DateValue(t.pStartDate);
}
std::optional<Value> SourceReminder(const pst::PstTaskFields& t, const ItemWriteContext&) {
    return DateValue(t.pReminderTime);
}
std::optional<Value> SourceCompleted(const pst::PstTaskFields& t, const ItemWriteContext&) {
    return DateValue(t.pDateCompleted);
}
std::optional<Value> SourceOwner(const pst::PstTaskFields& t, const ItemWriteContext& c) {
    return TextValue(t.pszOwner, c.encoding);
}
std::optional<Value> SourceSoundFile(const pst::PstTaskFields& t, const ItemWriteContext& c) {
    return TextValue(t.pszReminderSoundFile, c.encoding);
}
std::optional<Value> SourcePlaySound(const pst::PstTaskFields& t, const ItemWriteContext&) {
    return FlagValue(t.nReminderPlaySound);
}
std::optional<Value> SourceStatus(const pst::PstTaskFields& t, const ItemWriteContext&) {
    if (t.nStatus <= 0) return std::nullopt;
    return Value{std::min(t.nStatus, kTaskMaxStatus)};
}
std::optional<Value> SourcePercent(const pst::PstTaskFields& t, const ItemWriteContext&) {
    const std::optional<double> percent = TaskPercentComplete(t.pPercentComplete);
    if (!percent) return std::nullopt;
    return Value{*percent};
}
std::optional<Value> SourceTeam(const pst::PstTaskFields& t, const ItemWriteContext&) { return FlagValue(t.nTeamTask); }
std::optional<Value> SourceEstimated(const pst::PstTaskFields& t, const ItemWriteContext&) {
    return CountField(t.nEstimatedEffort);
}
std::optional<Value> SourceActual(const pst::PstTaskFields& t, const ItemWriteContext&) {
    return CountField(t.nActualEffort);
}
std::optional<Value> SourceComplete(const pst::PstTaskFields& t, const ItemWriteContext&) {
    return FlagValue(t.nComplete);
}

void PutReminderTime(Message& m, const Value& v) { m.SetReminderTime(std::get<OleDate>(v)); }
void PutSoundFile(Message& m, const Value& v) { m.SetReminderSoundFile(std::get<std::u16string>(v)); }
void PutPlaySound(Message& m, const Value& v) { m.SetReminderPlaySound(std::get<bool>(v)); }
// PidLidPercentComplete by its name: the tag and the put fail together.
void PutPercent(Message& m, const Value& v) {
    const PropTag tag = m.NamedTag(kFramePsetidTask, kTaskLidPercentComplete) | PT_DOUBLE;
    m.SetField(tag, v);
}

// The task fields in the order they are written.
constexpr PropertyRow kPropertyRows[] = {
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
    const pst::PstTaskFields* task = context.item.pTask.get();
    if (!task) return;
    for (const PropertyRow& row : kPropertyRows) {
        const std::optional<Value> value = row.source(*task, context);
        if (!value) continue;
        FrameTry([&] {
            if (row.put) row.put(context.message, *value);
            else context.message.SetClassProperty(row.dispid, *value);
        });
    }
}

// Mileage, then billing information, from the contact fields.
void MileageBillingStep(ItemWriteContext& context) {
    const pst::PstContactFields* contact = context.item.pContact.get();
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

void ReminderStep(ItemWriteContext& context) {
    const pst::PstAppointmentFields* appointment = context.item.pAppointment.get();
    if (!appointment || appointment->nReminderSet <= 0) return;
    FrameTry([&] { context.message.SetReminderSet(true); });
}

constexpr ItemStep kOwnSteps[] = {FieldsStep, PutCompaniesStep, MileageBillingStep, PutPrivacyStep, ReminderStep};
constexpr ItemStep kMailSteps[] = {PutImportanceStep, PutContactsStep, PutCategoriesStep, PutSubjectStep, PutBodyStep};

const ItemWriterSpec kSpec{kTaskMessageClass, kTaskCategory, pst::PST_ITEM_TASK, true,
                           kOwnSteps,         true,          kMailSteps,         true};

}  // namespace task_writer
}  // namespace

std::span<const ClassPropertyMapping> TaskClassPropertyMappings() { return task_writer::kClassMappings; }

void RegisterTaskClassHandler(Session& session) {
    session.SetClassPropertyHandler(std::u16string(kTaskMessageClass),
                                    NamedClassPropertyHandler(task_writer::kClassMappings));
}

std::optional<double> TaskPercentComplete(const pst::PstBytes& source) {
    if (!source || source->size() != sizeof(double)) return std::nullopt;
    const double value = std::bit_cast<double>(bytes::Le64(*source, 0));
    if (!std::isfinite(value)) return std::nullopt;
    return std::clamp(value, 0.0, 1.0);
}

const ItemWriterSpec& TaskWriterSpec() { return task_writer::kSpec; }

void WriteTaskItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target) {
    RegisterTaskClassHandler(state.m_dispSession);
    WriteFramedItem(state, item, embedded, target, task_writer::kSpec);
}

}  // namespace morvane::mapi
