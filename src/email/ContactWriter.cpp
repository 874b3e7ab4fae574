#include "email/ContactWriter.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/Text.h"
#include "pst/PstConvert.h"

namespace morvane::mapi {

namespace {

using pst::PstContactFields;

// How one contact field is written.
enum class ContactRowKind {
    Text,          // a text: the class put (or typed put), then the tag put of the same text
    BusinessCity,  // the stored city value (8-bit or UTF-16LE bytes), then as Text
    Children,      // the children's names, multi-valued, by tag
    Gender,        // a number above 0, by class put
    AddressList,   // the PSETID_Address list and, only when it was put, its number
    NamedText,     // a text under a named property found by the tag lookup
    DayDate,       // a birthday or an anniversary, by class put
};

struct ContactRow {
    ContactRowKind kind = ContactRowKind::Text;
    pst::PstText PstContactFields::*text = nullptr;
    uint32_t dispid = 0;                                        // 0: no class put
    void (*typedPut)(Message&, std::u16string_view) = nullptr;  // a put the session has by name
    PropTag tag = 0;                                            // the text also (or only) goes here
    std::u16string_view set{};                                  // NamedText: the property set
    int32_t lid = 0;                                            // NamedText: its LID
    pst::PstBytes PstContactFields::*bytes = nullptr;           // BusinessCity, DayDate
};

void ContactPutBilling(Message& m, std::u16string_view t) { m.SetBilling(t); }
void ContactPutMileage(Message& m, std::u16string_view t) { m.SetMileage(t); }

constexpr ContactRow ContactText(pst::PstText PstContactFields::*f, uint32_t dispid, PropTag tag = 0) {
    return ContactRow{ContactRowKind::Text, f, dispid, nullptr, tag};
}
constexpr ContactRow ContactTyped(pst::PstText PstContactFields::*f, void (*put)(Message&, std::u16string_view)) {
    return ContactRow{ContactRowKind::Text, f, 0, put};
}
constexpr ContactRow ContactTagOnly(pst::PstText PstContactFields::*f, PropTag tag) {
    return ContactRow{ContactRowKind::Text, f, 0, nullptr, tag};
}
constexpr ContactRow ContactNamed(pst::PstText PstContactFields::*f, std::u16string_view set, int32_t lid) {
    return ContactRow{ContactRowKind::NamedText, f, 0, nullptr, 0, set, lid};
}
constexpr ContactRow ContactKind(ContactRowKind kind, uint32_t dispid = 0,
                                 pst::PstBytes PstContactFields::*bytes = nullptr, PropTag tag = 0) {
    return ContactRow{kind, nullptr, dispid, nullptr, tag, {}, 0, bytes};
}

// Every field of the contact record in the order it is written.
constexpr ContactRow kContactRows[] = {
    ContactTagOnly(&PstContactFields::pszAccountName, kContactTagAccount),
    // Business address, company details and children's names.
    ContactText(&PstContactFields::pszAssistantName, 0x60040004),
    ContactText(&PstContactFields::pszAssistantPhone, 0x60040006),
    ContactTyped(&PstContactFields::pszBillingInformation, ContactPutBilling),
    ContactText(&PstContactFields::pszBusinessAddress, 0x6004000C),
    ContactKind(ContactRowKind::BusinessCity, 0x6004000E, &PstContactFields::pBusinessCity, kContactTagLocality),
    ContactText(&PstContactFields::pszBusinessCountry, 0x60040010),
    ContactText(&PstContactFields::pszBusinessFax, 0x6004001A),
    ContactText(&PstContactFields::pszPrimaryFax, 0x600400B2),
    ContactText(&PstContactFields::pszBusinessHomepage, 0x6004001C),
    ContactText(&PstContactFields::pszBusinessPhone, 0x6004001E),
    ContactText(&PstContactFields::pszBusinessPhone2, 0x6004000A),
    ContactText(&PstContactFields::pszBusinessPoBox, 0x60040014),
    ContactText(&PstContactFields::pszBusinessPostalCode, 0x60040012, kContactTagPostalCode),
    ContactText(&PstContactFields::pszBusinessState, 0x60040016, kContactTagStateOrProvince),
    ContactText(&PstContactFields::pszBusinessStreet, 0x60040018, kContactTagStreetAddress),
    ContactText(&PstContactFields::pszCarPhone, 0x60040022),
    ContactText(&PstContactFields::pszCompanyMainPhone, 0x6004002B),
    ContactKind(ContactRowKind::Children),
    ContactText(&PstContactFields::pszCompanyName, 0x6004002D),
    ContactText(&PstContactFields::pszComputerName, 0x6004002F),
    ContactText(&PstContactFields::pszCustomerId, 0x60040031),
    ContactText(&PstContactFields::pszTtyTddPhone, 0x600400CC),
    ContactText(&PstContactFields::pszDefPostalAddress, 0x60040086),
    // Names, home address and the address-set list.
    ContactText(&PstContactFields::pszDepartment, 0x60040033),
    ContactText(&PstContactFields::pszFtpSite, 0x6004004F),
    ContactText(&PstContactFields::pszFullName, 0x60040051),  // the file-under text
    ContactText(&PstContactFields::pszSurname, 0x60040083),
    ContactText(&PstContactFields::pszFileAs, 0x6004004B),  // the display name
    ContactKind(ContactRowKind::Gender, kContactDispidGender),
    ContactText(&PstContactFields::pszGovId, 0x60040056),
    ContactText(&PstContactFields::pszHobbies, 0x60040059),
    ContactText(&PstContactFields::pszHomeAddress, 0x6004005D),
    ContactText(&PstContactFields::pszHomeCity, 0x6004005F),
    // The home country goes to its own property only: under PR_COUNTRY it
    // would overwrite the business country.
    ContactText(&PstContactFields::pszHomeCountry, 0x60040061),
    ContactText(&PstContactFields::pszHomeFax, 0x6004006B),
    ContactText(&PstContactFields::pszHomePhone, 0x6004006D),
    ContactText(&PstContactFields::pszHomePhone2, 0x6004005B),
    ContactText(&PstContactFields::pszHomePoBox, 0x60040065),
    ContactText(&PstContactFields::pszHomePostalCode, 0x60040063),
    ContactText(&PstContactFields::pszHomeState, 0x60040067),
    ContactText(&PstContactFields::pszHomeStreet, 0x60040069),
    ContactText(&PstContactFields::pszIm, 0x6004006F),
    ContactKind(ContactRowKind::AddressList),
    ContactText(&PstContactFields::pszDocCompanyName, 0x600400DA),
    ContactTagOnly(&PstContactFields::pszCallback, kContactTagCallbackPhone),
    ContactText(&PstContactFields::pszInitials, 0x60040071),
    ContactText(&PstContactFields::pszIsdnPhone, 0x60040075),
    // Details, other address and telephone numbers.
    ContactText(&PstContactFields::pszJobTitle, 0x60040077),
    ContactText(&PstContactFields::pszLanguage, 0x6004007B),
    ContactTagOnly(&PstContactFields::pszLocation, kContactTagLocation),
    ContactText(&PstContactFields::pszManagerName, 0x60040094),
    ContactText(&PstContactFields::pszMiddleName, 0x60040096),
    ContactTyped(&PstContactFields::pszMileage, ContactPutMileage),
    ContactText(&PstContactFields::pszMobilePhone, 0x60040098),
    ContactText(&PstContactFields::pszNickname, 0x6004009E),
    ContactText(&PstContactFields::pszOfficeLoc, 0x600400A0),
    ContactText(&PstContactFields::pszOrgId, 0x600400A2),
    ContactText(&PstContactFields::pszOtherAddress, 0x600400A4),
    ContactText(&PstContactFields::pszOtherCity, 0x600400A6),
    ContactText(&PstContactFields::pszOtherCountry, 0x600400A8),
    ContactText(&PstContactFields::pszOtherPhone, 0x600400B4),
    ContactText(&PstContactFields::pszOtherPoBox, 0x600400AC),
    ContactText(&PstContactFields::pszOtherPostalCode, 0x600400AA),
    ContactText(&PstContactFields::pszOtherState, 0x600400AE),
    ContactText(&PstContactFields::pszOtherStreet, 0x600400B0),
    ContactText(&PstContactFields::pszPagerPhone, 0x600400B6),
    ContactText(&PstContactFields::pszPersonalHomepage, 0x600400B8),
    ContactText(&PstContactFields::pszPrimaryPhone, 0x600400BA),
    ContactText(&PstContactFields::pszProfession, 0x600400BC),
    ContactText(&PstContactFields::pszRadioPhone, 0x600400BE),
    ContactText(&PstContactFields::pszReferredBy, 0x600400C0),
    // E-mail entries, birthday, anniversary and user fields.
    ContactNamed(&PstContactFields::pszReminderTopic, kFramePsetidCommon, kContactLidFlagRequest),
    ContactText(&PstContactFields::pszGeneration, 0x600400C6),
    ContactText(&PstContactFields::pszSpouseName, 0x600400C4),
    ContactText(&PstContactFields::pszTelex, 0x600400C8),
    ContactText(&PstContactFields::pszFreeBusyAddress, 0x60040073),
    ContactText(&PstContactFields::pszEmail1Address, 0x60040035),
    ContactText(&PstContactFields::pszEmail1AddrType, 0x60040037),
    ContactText(&PstContactFields::pszEmail2Address, 0x6004003B),
    ContactText(&PstContactFields::pszEmail2AddrType, 0x6004003D),
    ContactText(&PstContactFields::pszEmail3Address, 0x60040043),
    ContactText(&PstContactFields::pszEmail3AddrType, 0x60040045),
    // The work-address postal code and country go to their own named
    // properties, where a reader of the contact looks for them.
    ContactNamed(&PstContactFields::pszAbstract1, kContactPsetidAddress, kContactLidWorkPostalCode),
    ContactKind(ContactRowKind::DayDate, kContactDispidBirthday, &PstContactFields::pBirthday),
    ContactKind(ContactRowKind::DayDate, kContactDispidAnniversary, &PstContactFields::pWeddingAnniversary),
    ContactText(&PstContactFields::pszDisplayAs1, 0x600400E3),
    ContactText(&PstContactFields::pszDisplayAs2, 0x6004003F),
    ContactText(&PstContactFields::pszDisplayAs3, 0x60040047),
    ContactText(&PstContactFields::pszGivenName, 0x6004004D),
    ContactNamed(&PstContactFields::pszContactCompany, kContactPsetidAddress, kContactLidWorkCountry),
    ContactText(&PstContactFields::pszDisplayNamePrefix, 0x600400CA),
    ContactText(&PstContactFields::pszUserField1, 0x600400CE),
    ContactText(&PstContactFields::pszUserField2, 0x600400D0),
    ContactText(&PstContactFields::pszUserField3, 0x600400D2),
    ContactText(&PstContactFields::pszUserField4, 0x600400D4),
};

constexpr ContactClassMapping kContactClassMappings[] = {
    {0x60040004, 0x3A30001F, 0},                 // PidTagAssistant
    {0x60040006, 0x3A2E001F, 0},                 // PidTagAssistantTelephoneNumber
    {0x6004000C, 0, 0x801B},                     // PidLidWorkAddress
    {0x6004000E, 0, 0x8046},                     // PidLidWorkAddressCity
    {0x60040010, 0x3A26001F, 0},                 // PidTagCountry
    {0x6004001A, 0x3A24001F, 0},                 // PidTagBusinessFaxNumber
    {0x600400B2, 0x3A23001F, 0},                 // PidTagPrimaryFaxNumber
    {0x6004001C, 0x3A51001F, 0},                 // PidTagBusinessHomePage
    {0x6004001E, 0x3A08001F, 0},                 // PidTagBusinessTelephoneNumber
    {0x6004000A, 0x3A1B001F, 0},                 // PidTagBusiness2TelephoneNumber
    {0x60040014, 0x3A2B001F, 0},                 // PidTagPostOfficeBox
    {0x60040012, 0x3A2A001F, 0},                 // PidTagPostalCode
    {0x60040016, 0x3A28001F, 0},                 // PidTagStateOrProvince
    {0x60040018, 0x3A29001F, 0},                 // PidTagStreetAddress
    {0x60040022, 0x3A1E001F, 0},                 // PidTagCarTelephoneNumber
    {0x6004002B, 0x3A57001F, 0},                 // PidTagCompanyMainTelephoneNumber
    {0x6004002D, 0x3A16001F, 0},                 // PidTagCompanyName
    {0x6004002F, 0x3A49001F, 0},                 // PidTagComputerNetworkName
    {0x60040031, 0x3A4A001F, 0},                 // PidTagCustomerId
    {0x600400CC, 0x3A4B001F, 0},                 // PidTagTelecommunicationsDeviceForDeafTelephoneNumber
    {0x60040086, 0x3A15001F, 0},                 // PidTagPostalAddress
    {0x60040033, 0x3A18001F, 0},                 // PidTagDepartmentName
    {0x6004004F, 0x3A4C001F, 0},                 // PidTagFtpSite
    {0x60040051, 0, 0x8005},                     // PidLidFileUnder
    {0x60040083, 0x3A11001F, 0},                 // PidTagSurname
    {0x6004004B, 0x3001001F, 0},                 // PidTagDisplayName
    {kContactDispidGender, 0x3A4D0002, 0},       // PidTagGender
    {0x60040056, 0x3A07001F, 0},                 // PidTagGovernmentIdNumber
    {0x60040059, 0x3A43001F, 0},                 // PidTagHobbies
    {0x6004005D, 0, 0x801A},                     // PidLidHomeAddress
    {0x6004005F, 0x3A59001F, 0},                 // PidTagHomeAddressCity
    {0x60040061, 0x3A5A001F, 0},                 // PidTagHomeAddressCountry
    {0x6004006B, 0x3A25001F, 0},                 // PidTagHomeFaxNumber
    {0x6004006D, 0x3A09001F, 0},                 // PidTagHomeTelephoneNumber
    {0x6004005B, 0x3A2F001F, 0},                 // PidTagHome2TelephoneNumber
    {0x60040065, 0x3A5E001F, 0},                 // PidTagHomeAddressPostOfficeBox
    {0x60040063, 0x3A5B001F, 0},                 // PidTagHomeAddressPostalCode
    {0x60040067, 0x3A5C001F, 0},                 // PidTagHomeAddressStateOrProvince
    {0x60040069, 0x3A5D001F, 0},                 // PidTagHomeAddressStreet
    {0x6004006F, 0, 0x8062},                     // PidLidInstantMessagingAddress
    {0x600400DA, 0, 0x80A1},                     // the address-set text 0x80A1, as read
    {0x60040071, 0x3A0A001F, 0},                 // PidTagInitials
    {0x60040075, 0x3A2D001F, 0},                 // PidTagIsdnNumber
    {0x60040077, 0x3A17001F, 0},                 // PidTagTitle
    {0x6004007B, 0x3A0C001F, 0},                 // PidTagLanguage
    {0x60040094, 0x3A4E001F, 0},                 // PidTagManagerName
    {0x60040096, 0x3A44001F, 0},                 // PidTagMiddleName
    {0x60040098, 0x3A1C001F, 0},                 // PidTagMobileTelephoneNumber
    {0x6004009E, 0x3A4F001F, 0},                 // PidTagNickname
    {0x600400A0, 0x3A19001F, 0},                 // PidTagOfficeLocation
    {0x600400A2, 0x3A10001F, 0},                 // PidTagOrganizationalIdNumber
    {0x600400A4, 0, 0x801C},                     // PidLidOtherAddress
    {0x600400A6, 0x3A5F001F, 0},                 // PidTagOtherAddressCity
    {0x600400A8, 0x3A60001F, 0},                 // PidTagOtherAddressCountry
    {0x600400B4, 0x3A1F001F, 0},                 // PidTagOtherTelephoneNumber
    {0x600400AC, 0x3A64001F, 0},                 // PidTagOtherAddressPostOfficeBox
    {0x600400AA, 0x3A61001F, 0},                 // PidTagOtherAddressPostalCode
    {0x600400AE, 0x3A62001F, 0},                 // PidTagOtherAddressStateOrProvince
    {0x600400B0, 0x3A63001F, 0},                 // PidTagOtherAddressStreet
    {0x600400B6, 0x3A21001F, 0},                 // PidTagPagerTelephoneNumber
    {0x600400B8, 0x3A50001F, 0},                 // PidTagPersonalHomePage
    {0x600400BA, 0x3A1A001F, 0},                 // PidTagPrimaryTelephoneNumber
    {0x600400BC, 0x3A46001F, 0},                 // PidTagProfession
    {0x600400BE, 0x3A1D001F, 0},                 // PidTagRadioTelephoneNumber
    {0x600400C0, 0x3A47001F, 0},                 // PidTagReferredByName
    {0x600400C6, 0x3A05001F, 0},                 // PidTagGeneration
    {0x600400C4, 0x3A48001F, 0},                 // PidTagSpouseName
    {0x600400C8, 0x3A2C001F, 0},                 // PidTagTelexNumber
    {0x60040073, 0, 0x80D8},                     // PidLidFreeBusyLocation
    {0x60040035, 0, 0x8083},                     // PidLidEmail1EmailAddress
    {0x60040037, 0, 0x8082},                     // PidLidEmail1AddressType
    {0x6004003B, 0, 0x8093},                     // PidLidEmail2EmailAddress
    {0x6004003D, 0, 0x8092},                     // PidLidEmail2AddressType
    {0x60040043, 0, 0x80A3},                     // PidLidEmail3EmailAddress
    {0x60040045, 0, 0x80A2},                     // PidLidEmail3AddressType
    {kContactDispidBirthday, 0x3A420040, 0},     // PidTagBirthday
    {kContactDispidAnniversary, 0x3A410040, 0},  // PidTagWeddingAnniversary
    {0x600400E3, 0, 0x8080},                     // PidLidEmail1DisplayName
    {0x6004003F, 0, 0x8090},                     // PidLidEmail2DisplayName
    {0x60040047, 0, 0x80A0},                     // PidLidEmail3DisplayName
    {0x6004004D, 0x3A06001F, 0},                 // PidTagGivenName
    {0x600400CA, 0x3A45001F, 0},                 // PidTagDisplayNamePrefix
    {0x600400CE, 0, 0x804F},                     // PidLidContactUserField1
    {0x600400D0, 0, 0x8050},                     // PidLidContactUserField2
    {0x600400D2, 0, 0x8051},                     // PidLidContactUserField3
    {0x600400D4, 0, 0x8052},                     // PidLidContactUserField4
};

constexpr size_t kContactMaxNamedProps = 0xFFFF - NameMap::kFirstNamedId;

void ContactHandle(MessageModel& message, NameMap& names, uint32_t dispid, const std::vector<Value>& args) {
    const auto it = std::find_if(std::begin(kContactClassMappings), std::end(kContactClassMappings),
                                 [dispid](const ContactClassMapping& m) { return m.dispid == dispid; });
    if (it == std::end(kContactClassMappings)) throw Error("no such property of a contact");
    if (args.size() != 1) throw Error("a property takes one value");
    if (it->tag != 0) {
        message.props[TagId(it->tag)] = CoerceValue(it->tag, args.front());
        return;
    }
    const std::optional<Guid> set = ParseGuidText(kContactPsetidAddress);
    if (!set) throw Error("not a property set GUID");
    const NamedProp name{*set, it->lid};
    if (!names.Find(name) && names.Names().size() >= kContactMaxNamedProps) throw Error("named property map full");
    const PropId id = names.IdOf(name);
    message.props[id] = CoerceValue(MakeTag(id, PT_UNICODE), args.front());
}

// The business city as stored: 8-bit text from an ANSI file, UTF-16LE from
// a Unicode one; each ends at its first NUL.
std::u16string ContactCityText(const std::vector<uint8_t>& value, EmlTextEncoding encoding) {
    if (encoding == EmlTextEncoding::AnsiCodePage) {
        const std::string_view bytes(reinterpret_cast<const char*>(value.data()), value.size());
        return FrameText(bytes, encoding);
    }
    std::u16string text = Utf16FromLeBytes(value.data(), value.size() / 2);
    const size_t nul = text.find(u'\0');
    if (nul != std::u16string::npos) text.resize(nul);
    return text;
}

// One text field: its puts share one guard, so a refused put skips the rest
// of that field only.
void ContactPutText(Message& message, const ContactRow& row, const std::u16string& text) {
    FrameTry([&] {
        if (row.typedPut) row.typedPut(message, text);
        else if (row.dispid != 0) message.SetClassProperty(row.dispid, text);
        if (row.tag != 0) message.SetField(row.tag, text);
    });
}

void ContactPutChildren(ItemWriteContext& context, const PstContactFields& contact) {
    if (!contact.pChildrensNames) return;
    const std::vector<uint8_t>& value = *contact.pChildrensNames;
    const std::span<const uint8_t> bytes(value.data(), std::min<size_t>(contact.cbChildrensNames, value.size()));
    const std::optional<MvStrings> slots = DecodeFrameMultiString(bytes, kContactChildrenLimit, context.encoding);
    if (!slots) return;
    FrameTry([&] { context.message.SetField(kContactTagChildrensNames, *slots); });
}

void ContactPutAddressList(ItemWriteContext& context, const PstContactFields& contact) {
    // The number goes with the list: nothing of it when the list was not put.
    if (!PutNamedMultiString(context.message, contact.pProp8056, contact.cbProp8056, kContactAddressListLimit,
                             kContactPsetidAddress, kContactLidAddressList, context.encoding))
        return;
    FrameTry([&] {
        const PropTag tag = context.message.NamedTag(kContactPsetidAddress, kContactLidAddressNumber) | PT_LONG;
        context.message.SetField(tag, contact.nProp8057);
    });
}

void ContactPutRow(ItemWriteContext& context, const PstContactFields& contact, const ContactRow& row) {
    switch (row.kind) {
    case ContactRowKind::Text: {
        const pst::PstText& field = contact.*row.text;
        if (field) ContactPutText(context.message, row, FrameText(*field, context.encoding));
        return;
    }
    case ContactRowKind::BusinessCity: {
        const pst::PstBytes& field = contact.*row.bytes;
        if (field) ContactPutText(context.message, row, ContactCityText(*field, context.encoding));
        return;
    }
    case ContactRowKind::Children: ContactPutChildren(context, contact); return;
    case ContactRowKind::Gender: {
        const int32_t gender = contact.wGender;
        if (gender > 0) FrameTry([&] { context.message.SetClassProperty(row.dispid, gender); });
        return;
    }
    case ContactRowKind::AddressList: ContactPutAddressList(context, contact); return;
    case ContactRowKind::NamedText: {
        const pst::PstText& field = contact.*row.text;
        if (!field) return;
        const std::u16string text = FrameText(*field, context.encoding);
        FrameTry([&] {
            const PropTag tag = context.message.NamedTag(row.set, row.lid) | PT_STRING8;
            context.message.SetField(tag, text);
        });
        return;
    }
    case ContactRowKind::DayDate: {
        const std::optional<OleDate> date = ContactDayDateOf(contact.*row.bytes);
        if (date) FrameTry([&] { context.message.SetClassProperty(row.dispid, *date); });
        return;
    }
    }
}

// ---- The writer's steps ---------------------------------------------------------

void ContactFieldsStep(ItemWriteContext& context) {
    const PstContactFields* contact = context.item.pContact.get();
    if (!contact) return;
    for (const ContactRow& row : kContactRows) ContactPutRow(context, *contact, row);
}

void ContactSoundFileStep(ItemWriteContext& context) {
    const pst::PstTaskFields* task = context.item.pTask.get();
    if (!task || !task->pszReminderSoundFile) return;
    const std::u16string text = FrameText(*task->pszReminderSoundFile, context.encoding);
    FrameTry([&] { context.message.SetReminderSoundFile(text); });
}

void ContactReminderDeltaStep(ItemWriteContext& context) {
    const pst::PstAppointmentFields* appointment = context.item.pAppointment.get();
    if (!appointment || appointment->nReminderDelta <= 0) return;
    FrameTry([&] {
        const PropTag tag = context.message.NamedTag(kFramePsetidCommon, kContactLidReminderDelta) | PT_LONG;
        context.message.SetField(tag, appointment->nReminderDelta);
    });
}

void ContactPutDate(Message& message, PropTag tag, const pst::PstBytes& fileTime) {
    const std::optional<OleDate> date = FrameDateOf(fileTime);
    if (date) FrameTry([&] { message.SetField(tag, *date); });
}

// The item's own creation time, then the submit, delivery and modification
// times, each under its own property.
void ContactDatesStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (!mail) return;
    ContactPutDate(context.message, kContactTagCreationTime, context.item.pCreationTime);
    ContactPutDate(context.message, kContactTagClientSubmitTime, mail->pSubmitTime);
    ContactPutDate(context.message, kContactTagDeliveryTime, mail->pDeliveryTime);
    ContactPutDate(context.message, kContactTagLastModificationTime, context.item.pLastModificationTime);
}

void ContactSenderTopicStep(ItemWriteContext& context) {
    const pst::PstMailFields* mail = context.item.pMail.get();
    if (!mail) return;
    if (mail->pszSentRepresentingName) {
        const std::u16string name = FrameText(*mail->pszSentRepresentingName, context.encoding);
        FrameTry([&] {
            context.message.SetField(kContactTagSenderName, name);
            context.message.SetField(kContactTagSentRepresentingName, name);
        });
    }
    if (mail->pszConversationTopic) {
        const std::u16string topic = FrameText(*mail->pszConversationTopic, context.encoding);
        FrameTry([&] { context.message.SetField(kContactTagConversationTopic, topic); });
    }
}

constexpr ItemStep kContactOwnSteps[] = {ContactFieldsStep, ContactSoundFileStep, PutPrivacyStep,
                                         ContactReminderDeltaStep};
constexpr ItemStep kContactMailSteps[] = {ContactDatesStep, ContactSenderTopicStep, PutContactsStep, PutCategoriesStep,
                                          PutBodyStep,      PutSubjectStep};

const ItemWriterSpec kContactSpec{kContactMessageClass,  kContactCategory,
                                  pst::PST_ITEM_CONTACT, true,
                                  kContactOwnSteps,      true,
                                  kContactMailSteps,     true};

constexpr int64_t kContactSecondsPerDay = 86400;

}  // namespace

std::span<const ContactClassMapping> ContactClassPropertyMappings() { return kContactClassMappings; }

ClassPropertyHandler ContactClassHandler() { return ContactHandle; }

void RegisterContactClassHandler(Session& session) {
    session.SetClassPropertyHandler(std::u16string(kContactMessageClass), ContactClassHandler());
}

std::optional<OleDate> ContactDayDateOf(const pst::PstBytes& fileTime) {
    const std::optional<uint64_t> ticks = FrameFileTimeTicks(fileTime);
    if (!ticks) return std::nullopt;
    const int64_t seconds = pst::FileTimeToUnixTime(*ticks);
    const int64_t firstSecond = -kOleDaysToUnixEpoch * kContactSecondsPerDay;  // 1899-12-30 00:00:00
    if (seconds < firstSecond || seconds > kOleDateLastUnixSecond) return std::nullopt;
    const int64_t sinceOleEpoch = seconds - firstSecond;
    const int64_t days = sinceOleEpoch / kContactSecondsPerDay;
    const int64_t secondOfDay = sinceOleEpoch % kContactSecondsPerDay;
    return OleDate{static_cast<double>(days) + static_cast<double>(secondOfDay) / kContactSecondsPerDay};
}

const ItemWriterSpec& ContactWriterSpec() { return kContactSpec; }

void WriteContactItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target) {
    RegisterContactClassHandler(state.m_dispSession);
    WriteFramedItem(state, item, embedded, target, kContactSpec);
}

}  // namespace morvane::mapi
