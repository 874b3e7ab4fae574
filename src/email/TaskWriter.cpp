#include "email/TaskWriter.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace morvane::mapi {

namespace {

// Where a task field goes: a class-specific put, or (dispid 0) a put the
// session has by name.
struct TaskPropertyRow {
    uint32_t dispid = 0;
    std::optional<Value> (*source)(const pst::PstTaskFields& task, EmlTextEncoding encoding) = nullptr;
    void (*put)(Message& message, const Value& value) = nullptr;
};

std::optional<Value> TaskDate(const pst::PstBytes& time) {
    const std::optional<OleDate> date = FrameDateOf(time);
    if (!date) return std::nullopt;
    return Value{*date};
}
std::optional<Value> TaskText(const pst::PstText& text, EmlTextEncoding encoding) {
    if (!text) return std::nullopt;
    return Value{FrameText(*text, encoding)};
}
std::optional<Value> TaskFlag(int32_t field) {
    if (field <= 0) return std::nullopt;
    return Value{true};
}
std::optional<Value> TaskCount(int32_t field) {
    if (field <= 0) return std::nullopt;
    return Value{field};
}

std::optional<Value> TaskSourceDue(const pst::PstTaskFields& t, EmlTextEncoding) { return TaskDate(t.pDueDate); }
std::optional<Value> TaskSourceStart(const pst::PstTaskFields& t, EmlTextEncoding) { return TaskDate(t.pStartDate); }
std::optional<Value> TaskSourceReminder(const pst::PstTaskFields& t, EmlTextEncoding) {
    return TaskDate(t.pReminderTime);
}
std::optional<Value> TaskSourceCompleted(const pst::PstTaskFields& t, EmlTextEncoding) {
    return TaskDate(t.pDateCompleted);
}
std::optional<Value> TaskSourceOwner(const pst::PstTaskFields& t, EmlTextEncoding e) { return TaskText(t.pszOwner, e); }
std::optional<Value> TaskSourceSoundFile(const pst::PstTaskFields& t, EmlTextEncoding e) {
    return TaskText(t.pszReminderSoundFile, e);
}
std::optional<Value> TaskSourcePlaySound(const pst::PstTaskFields& t, EmlTextEncoding) {
    return TaskFlag(t.nReminderPlaySound);
}
std::optional<Value> TaskSourceStatus(const pst::PstTaskFields& t, EmlTextEncoding) {
    if (t.nStatus <= 0) return std::nullopt;
    return Value{std::min(t.nStatus, kTaskMaxStatus)};
}
std::optional<Value> TaskSourcePercent(const pst::PstTaskFields& t, EmlTextEncoding) {
    if (t.nPercentComplete <= 0) return std::nullopt;
    return Value{TaskPercentComplete(t.nPercentComplete, t.nComplete)};
}
std::optional<Value> TaskSourceTeam(const pst::PstTaskFields& t, EmlTextEncoding) { return TaskFlag(t.nTeamTask); }
std::optional<Value> TaskSourceEstimated(const pst::PstTaskFields& t, EmlTextEncoding) {
    return TaskCount(t.nEstimatedEffort);
}
std::optional<Value> TaskSourceActual(const pst::PstTaskFields& t, EmlTextEncoding) {
    return TaskCount(t.nActualEffort);
}
std::optional<Value> TaskSourceComplete(const pst::PstTaskFields& t, EmlTextEncoding) { return TaskFlag(t.nComplete); }

void TaskPutReminderTime(Message& m, const Value& v) { m.SetReminderTime(std::get<OleDate>(v)); }
void TaskPutSoundFile(Message& m, const Value& v) { m.SetReminderSoundFile(std::get<std::u16string>(v)); }
void TaskPutPlaySound(Message& m, const Value& v) { m.SetReminderPlaySound(std::get<bool>(v)); }
// PidLidPercentComplete by its name: the tag and the put fail together.
void TaskPutPercent(Message& m, const Value& v) {
    const PropTag tag = m.NamedTag(kFramePsetidTask, kTaskLidPercentComplete) | PT_DOUBLE;
    m.SetField(tag, v);
}

// The task fields in the order they are written.
constexpr TaskPropertyRow kTaskPropertyRows[] = {
    {kTaskDispidDueDate, TaskSourceDue, nullptr},
    {kTaskDispidStartDate, TaskSourceStart, nullptr},
    {0, TaskSourceReminder, TaskPutReminderTime},
    {kTaskDispidDateCompleted, TaskSourceCompleted, nullptr},
    {kTaskDispidOwner, TaskSourceOwner, nullptr},
    {0, TaskSourceSoundFile, TaskPutSoundFile},
    {0, TaskSourcePlaySound, TaskPutPlaySound},
    {kTaskDispidStatus, TaskSourceStatus, nullptr},
    {0, TaskSourcePercent, TaskPutPercent},
    {kTaskDispidTeamTask, TaskSourceTeam, nullptr},
    {kTaskDispidEstimatedEffort, TaskSourceEstimated, nullptr},
    {kTaskDispidActualEffort, TaskSourceActual, nullptr},
    {kTaskDispidComplete, TaskSourceComplete, nullptr},
};

constexpr ClassPropertyMapping kTaskClassMappings[] = {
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
void TaskFieldsStep(ItemWriteContext& context) {
    const pst::PstTaskFields* task = context.item.pTask.get();
    if (!task) return;
    for (const TaskPropertyRow& row : kTaskPropertyRows) {
        const std::optional<Value> value = row.source(*task, context.encoding);
        if (!value) continue;
        FrameTry([&] {
            if (row.put) row.put(context.message, *value);
            else context.message.SetClassProperty(row.dispid, *value);
        });
    }
}

// Mileage, then billing information, from the contact fields.
void TaskMileageBillingStep(ItemWriteContext& context) {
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

void TaskReminderStep(ItemWriteContext& context) {
    const pst::PstAppointmentFields* appointment = context.item.pAppointment.get();
    if (!appointment || appointment->nReminderSet <= 0) return;
    FrameTry([&] { context.message.SetReminderSet(true); });
}

constexpr ItemStep kTaskOwnSteps[] = {TaskFieldsStep, PutCompaniesStep, TaskMileageBillingStep, PutPrivacyStep,
                                      TaskReminderStep};
constexpr ItemStep kTaskMailSteps[] = {PutImportanceStep, PutContactsStep, PutCategoriesStep, PutSubjectStep,
                                       PutBodyStep};

const ItemWriterSpec kTaskSpec{kTaskMessageClass, kTaskCategory, pst::PST_ITEM_TASK, true,
                               kTaskOwnSteps,     true,          kTaskMailSteps,     true};

}  // namespace

std::span<const ClassPropertyMapping> TaskClassPropertyMappings() { return kTaskClassMappings; }

void RegisterTaskClassHandler(Session& session) {
    session.SetClassPropertyHandler(std::u16string(kTaskMessageClass), NamedClassPropertyHandler(kTaskClassMappings));
}

double TaskPercentComplete(int32_t stored, int32_t complete) {
    if (complete != 0) return 1.0;
    const int32_t v = stored >> 4;
    if (v < 10) return 0.0;
    if (v < 35) return 0.25;
    if (v < 60) return 0.5;
    if (v < 85) return 0.75;
    return 1.0;
}

const ItemWriterSpec& TaskWriterSpec() { return kTaskSpec; }

void WriteTaskItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target) {
    RegisterTaskClassHandler(state.m_dispSession);
    WriteFramedItem(state, item, embedded, target, kTaskSpec);
}

}  // namespace morvane::mapi
