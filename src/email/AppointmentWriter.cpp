#include "email/AppointmentWriter.h"

#include <exception>
#include <utility>
#include <vector>

#include "email/ItemFieldRows.h"
#include "email/MailWriter.h"
#include "platform/Text.h"

namespace morvane::mapi {

namespace {
namespace appointment_writer {

using pst::PstAppointmentFields;

std::optional<Value> SourceStart(const PstAppointmentFields& a, const ItemWriteContext&) {
    return FieldTime(a.pStartTime);
}
std::optional<Value> SourceEnd(const PstAppointmentFields& a, const ItemWriteContext&) { return FieldTime(a.pEndTime); }
std::optional<Value> SourceLocation(const PstAppointmentFields& a, const ItemWriteContext& c) {
    return FieldText(a.pszLocation, c.encoding);
}
std::optional<Value> SourcePrivate(const PstAppointmentFields& a, const ItemWriteContext&) {
    return FieldNonZeroFlag(a.nPrivate);
}
std::optional<Value> SourceColor(const PstAppointmentFields& a, const ItemWriteContext&) {
    return FieldCount(a.nColor);
}
std::optional<Value> SourceBusy(const PstAppointmentFields& a, const ItemWriteContext&) {
    return FieldCappedCount(a.nBusyStatus, kApptMaxBusyStatus);
}
std::optional<Value> SourceState(const PstAppointmentFields& a, const ItemWriteContext&) {
    return FieldCount(a.nStateFlags);
}
std::optional<Value> SourceAllDay(const PstAppointmentFields& a, const ItemWriteContext&) {
    return FieldFlag(a.nSubType);
}
std::optional<Value> SourceDelta(const PstAppointmentFields& a, const ItemWriteContext&) {
    return FieldCount(a.nReminderDelta);
}
std::optional<Value> SourceReminderSet(const PstAppointmentFields& a, const ItemWriteContext&) {
    return FieldNonZeroFlag(a.nReminderSet);
}

// The private-flag block under one guard: the first failure skips the rest.
void PutPrivacy(ItemWriteContext& c, const Value&) { PutPrivacyBlock(c.message, c.item); }
void PutReminderSet(ItemWriteContext& c, const Value& v) { c.message.SetReminderSet(std::get<bool>(v)); }

// The schedule in the order it is written.
constexpr FieldRow<PstAppointmentFields> kScheduleRows[] = {
    {kApptDispidStart, SourceStart, nullptr},         {kApptDispidEnd, SourceEnd, nullptr},
    {kApptDispidLocation, SourceLocation, nullptr},   {0, SourcePrivate, PutPrivacy},
    {kApptDispidColor, SourceColor, nullptr},         {kApptDispidBusyStatus, SourceBusy, nullptr},
    {kApptDispidStateFlags, SourceState, nullptr},    {kApptDispidSubType, SourceAllDay, nullptr},
    {kApptDispidReminderDelta, SourceDelta, nullptr}, {0, SourceReminderSet, PutReminderSet},
};

constexpr ClassPropertyMapping kClassMappings[] = {
    {kApptDispidStart, kApptPsetidAppointment, 0x820D, PT_SYSTIME},
    {kApptDispidEnd, kApptPsetidAppointment, 0x820E, PT_SYSTIME},
    {kApptDispidLocation, kApptPsetidAppointment, 0x8208, PT_UNICODE},
    {kApptDispidColor, kApptPsetidAppointment, 0x8214, PT_LONG},
    {kApptDispidBusyStatus, kApptPsetidAppointment, 0x8205, PT_LONG},
    {kApptDispidStateFlags, kApptPsetidAppointment, 0x8217, PT_LONG},
    {kApptDispidSubType, kApptPsetidAppointment, 0x8215, PT_BOOLEAN},
    {kApptDispidReminderDelta, kFramePsetidCommon, 0x8501, PT_LONG},
    {kApptDispidConferencingCheck, kApptPsetidAppointment, 0x8240, PT_BOOLEAN},
    {kApptDispidConferencingType, kApptPsetidAppointment, 0x8241, PT_LONG},
    {kApptDispidOrganizerAlias, kApptPsetidAppointment, 0x8243, PT_UNICODE},
    {kApptDispidDirectory, kApptPsetidAppointment, 0x8242, PT_UNICODE},
    {kApptDispidNetShowUrl, kApptPsetidAppointment, 0x8248, PT_UNICODE},
};

void PutClass(Message& message, uint32_t dispid, const Value& value) {
    FrameTry([&] { message.SetClassProperty(dispid, value); });
}

void ScheduleStep(ItemWriteContext& context) {
    PutFieldRows<PstAppointmentFields>(context, context.item.pAppointment.get(), kScheduleRows);
}

// The conferencing settings: the check on its own; type 0 (NetMeeting)
// with the organizer alias and the directory server, type 1 (NetShow) with
// the alias and the NetShow address; any other type writes none of them.
void ConferencingStep(ItemWriteContext& context) {
    const pst::PstAppointmentFields* appt = context.item.pAppointment.get();
    if (!appt) return;
    Message& m = context.message;
    if (appt->nConferencingCheck != 0) PutClass(m, kApptDispidConferencingCheck, true);
    const int32_t type = appt->nConferencingType;
    if (type != kApptConferencingNetMeeting && type != kApptConferencingNetShow) return;
    PutClass(m, kApptDispidConferencingType, type);
    if (appt->pszOrganizerAlias)
        PutClass(m, kApptDispidOrganizerAlias, FrameText(*appt->pszOrganizerAlias, context.encoding));
    const pst::PstText& second = type == kApptConferencingNetMeeting ? appt->pszDirectory : appt->pszNetShowUrl;
    if (second)
        PutClass(m, type == kApptConferencingNetMeeting ? kApptDispidDirectory : kApptDispidNetShowUrl,
                 FrameText(*second, context.encoding));
}

// The categories: the appointment fields' value when there is one (even an
// unusable one), else the mail fields' value; fewer than 20 entries.
void CategoriesStep(ItemWriteContext& context) {
    const PstAppointmentFields* appt = context.item.pAppointment.get();
    if (!appt) return;
    if (!appt->pszProp8085) {
        PutCategoriesStep(context);
        return;
    }
    const std::string& text = *appt->pszProp8085;
    const pst::PstBytes value = std::vector<uint8_t>(text.begin(), text.end());
    PutNamedMultiString(context.message, value, appt->cbProp8085, kFrameCategoriesLimit, kFramePsPublicStrings,
                        std::u16string(kFrameNameKeywords), context.encoding);
}

// The body: the usable RTF, else the plain text, else the HTML text, so
// that no kind of stored body is lost.
void BodyStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (!mail) return;
    if (FrameUsableRtf(*mail) || mail->pszBody || !mail->pszHtmlBody) {
        PutBodyStep(context);
        return;
    }
    const std::u16string html = FrameText(*mail->pszHtmlBody, context.encoding);
    std::string why;
    if (!FrameTryWhy([&] { context.message.SetHtmlBody(html); }, why))
        NoteLostPart(context.state, PstLostPart::Body, "HTML body", why);
}

// The attachments, inside the mail steps so that the sender step follows
// them: a failure outside the session's calls (memory, the file system)
// ends the transfer, and the item is still completed and saved.
void AttachmentsStep(ItemWriteContext& context) {
    try {
        TransferAttachments(context.state, context.item, context.message, context.encoding, FrameAttachmentStyle{});
    } catch (const std::exception&) {
    }
}

// The sender's and the sent-representing party's names, addresses and
// address types as the source holds them, and the message times, as a mail
// item gets them, the times to the fraction of a second. A missing value or
// time is not written, rather than written as an empty name or a 1970 date.
void SenderStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (!mail) return;
    MailSenderValues values = MailSenderFor(mail, context.encoding);
    if (values.submitDate) values.submitTicks = FileTime{*FrameFileTimeTicks(mail->pSubmitTime)};
    if (values.deliveryDate) values.deliveryTicks = FileTime{*FrameFileTimeTicks(mail->pDeliveryTime)};
    MailPutSenderFields(context.message, values, true);
}

constexpr ItemStep kOwnSteps[] = {ScheduleStep, ConferencingStep, CategoriesStep};
constexpr ItemStep kMailSteps[] = {PutContactsStep, PutRecipientStep, PutSubjectStep,    BodyStep,
                                   AttachmentsStep, SenderStep,       PutImportanceStep, PutPrioritySensitivityStep};

const ItemWriterSpec kSpec{.messageClass = kApptMessageClass,
                           .category = std::nullopt,
                           .itemType = pst::PST_ITEM_APPOINTMENT,
                           .moveToFolder = true,
                           .ownSteps = kOwnSteps,
                           .attachPending = true,
                           .mailSteps = kMailSteps,
                           .transferAttachments = false};

}  // namespace appointment_writer
}  // namespace

void RegisterAppointmentClassHandler(Session& session) {
    session.SetClassPropertyHandler(std::u16string(kApptMessageClass),
                                    NamedClassPropertyHandler(appointment_writer::kClassMappings));
}

void WriteAppointmentItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target) {
    RegisterAppointmentClassHandler(state.m_dispSession);
    WriteFramedItem(state, item, embedded, target, appointment_writer::kSpec);
}

}  // namespace morvane::mapi
