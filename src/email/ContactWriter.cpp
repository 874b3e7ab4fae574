/*
 * Writes one recovered contact into a message store as a contact item. WriteContactItem registers
 * HandleProperty for the contact message class and then hands the item to the shared frame with
 * kSpec, which lists the steps. FieldsStep walks kRows, and PutRow turns a row into puts according
 * to its kind. A class put carries only a dispid; HandleProperty looks it up in kClassMappings and
 * stores the value under a fixed tag or a PSETID_Address named property. The two tables therefore
 * have to agree: a dispid used in kRows needs an entry in kClassMappings.
 */
#include "email/ContactWriter.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "email/MailWriter.h"
#include "platform/Text.h"
#include "pst/PstConvert.h"

namespace morvane::mapi {

namespace {
namespace contact_writer {

using pst::PstContactFields;

// How one contact field is written.
enum class RowKind {
    Text,          // a text: the class put (or typed put), then the tag put of the same text
    BusinessCity,  // the stored city value (8-bit or UTF-16LE bytes), then as Text
    Children,      // the children's names, multi-valued, by tag
    Gender,        // a number above 0, by class put
    AddressList,   // the PSETID_Address list and, only when it was put, its number
    NamedText,     // a text under a named property found by the tag lookup
    DayDate,       // a birthday or an anniversary, by class put
};

// One line of kRows: which member of the contact record to read and where its value goes. The
// members in use depend on kind, and PutRow follows the member pointers without testing them. Text
// and NamedText rows must therefore set text, and BusinessCity and DayDate rows must set bytes.
// The builders below fill the members by position, so a member inserted in the middle shifts the
// values of them all.
struct FieldRow {
    RowKind kind = RowKind::Text;
    pst::PstText PstContactFields::*text = nullptr;
    uint32_t dispid = 0;                                        // 0: no class put
    void (*typedPut)(Message&, std::u16string_view) = nullptr;  // a put the session has by name
    PropTag tag = 0;                                            // the text also (or only) goes here
    std::u16string_view set{};                                  // NamedText: the property set
    int32_t lid = 0;                                            // NamedText: its LID
    pst::PstBytes PstContactFields::*bytes = nullptr;           // BusinessCity, DayDate
};

// These two wrap member calls as plain functions with one signature, because a constexpr row can
// hold a function pointer but no bound message.
void PutBilling(Message& m, std::u16string_view t) { m.SetBilling(t); }
void PutMileage(Message& m, std::u16string_view t) { m.SetMileage(t); }

// With a tag, the same text is put twice. The postal code row, for example, goes through dispid
// 0x60040012, which kClassMappings sends to 0x3A2A001F, and then to kContactTagPostalCode.
constexpr FieldRow TextRow(pst::PstText PstContactFields::*f, uint32_t dispid, PropTag tag = 0) {
    return FieldRow{RowKind::Text, f, dispid, nullptr, tag};
}
// The dispid stays 0, so such a row needs no entry in kClassMappings.
constexpr FieldRow Typed(pst::PstText PstContactFields::*f, void (*put)(Message&, std::u16string_view)) {
    return FieldRow{RowKind::Text, f, 0, put};
}
// With neither a typed put nor a dispid, PutText skips its first put and does the tag put alone.
constexpr FieldRow TagOnly(pst::PstText PstContactFields::*f, PropTag tag) {
    return FieldRow{RowKind::Text, f, 0, nullptr, tag};
}
// The property is found by set and LID on the message itself, so these rows bypass HandleProperty
// and can name a set other than PSETID_Address, as the reminder topic does with PSETID_Common.
constexpr FieldRow NamedRow(pst::PstText PstContactFields::*f, std::u16string_view set, int32_t lid) {
    return FieldRow{RowKind::NamedText, f, 0, nullptr, 0, set, lid};
}
// For the kinds that do not read a text member. Children, Gender and AddressList read fixed
// members of the record, so they pass no bytes pointer; BusinessCity and DayDate must pass one.
constexpr FieldRow KindRow(RowKind kind, uint32_t dispid = 0, pst::PstBytes PstContactFields::*bytes = nullptr,
                           PropTag tag = 0) {
    return FieldRow{kind, nullptr, dispid, nullptr, tag, {}, 0, bytes};
}

// Every field of the contact record in the order it is written.
constexpr FieldRow kRows[] = {
    TagOnly(&PstContactFields::pszAccountName, kContactTagAccount),
    // Business address, company details and children's names.
    TextRow(&PstContactFields::pszAssistantName, 0x60040004),
    TextRow(&PstContactFields::pszAssistantPhone, 0x60040006),
    Typed(&PstContactFields::pszBillingInformation, PutBilling),
    TextRow(&PstContactFields::pszBusinessAddress, 0x6004000C),
    KindRow(RowKind::BusinessCity, 0x6004000E, &PstContactFields::pBusinessCity, kContactTagLocality),
    TextRow(&PstContactFields::pszBusinessCountry, 0x60040010),
    TextRow(&PstContactFields::pszBusinessFax, 0x6004001A),
    TextRow(&PstContactFields::pszPrimaryFax, 0x600400B2),
    TextRow(&PstContactFields::pszBusinessHomepage, 0x6004001C),
    TextRow(&PstContactFields::pszBusinessPhone, 0x6004001E),
    TextRow(&PstContactFields::pszBusinessPhone2, 0x6004000A),
    TextRow(&PstContactFields::pszBusinessPoBox, 0x60040014),
    TextRow(&PstContactFields::pszBusinessPostalCode, 0x60040012, kContactTagPostalCode),
    TextRow(&PstContactFields::pszBusinessState, 0x60040016, kContactTagStateOrProvince),
    TextRow(&PstContactFields::pszBusinessStreet, 0x60040018, kContactTagStreetAddress),
    TextRow(&PstContactFields::pszCarPhone, 0x60040022),
    TextRow(&PstContactFields::pszCompanyMainPhone, 0x6004002B),
    KindRow(RowKind::Children),
    TextRow(&PstContactFields::pszCompanyName, 0x6004002D),
    TextRow(&PstContactFields::pszComputerName, 0x6004002F),
    TextRow(&PstContactFields::pszCustomerId, 0x60040031),
    TextRow(&PstContactFields::pszTtyTddPhone, 0x600400CC),
    TextRow(&PstContactFields::pszDefPostalAddress, 0x60040086),
    // Names, home address and the address-set list.
    TextRow(&PstContactFields::pszDepartment, 0x60040033),
    TextRow(&PstContactFields::pszFtpSite, 0x6004004F),
    TextRow(&PstContactFields::pszFullName, 0x60040051),  // the file-under text
    TextRow(&PstContactFields::pszSurname, 0x60040083),
    TextRow(&PstContactFields::pszFileAs, 0x6004004B),  // the display name
    KindRow(RowKind::Gender, kContactDispidGender),
    TextRow(&PstContactFields::pszGovId, 0x60040056),
    TextRow(&PstContactFields::pszHobbies, 0x60040059),
    TextRow(&PstContactFields::pszHomeAddress, 0x6004005D),
    TextRow(&PstContactFields::pszHomeCity, 0x6004005F),
    // The home country goes to its own property only: under PR_COUNTRY it
    // would overwrite the business country.
    TextRow(&PstContactFields::pszHomeCountry, 0x60040061),
    TextRow(&PstContactFields::pszHomeFax, 0x6004006B),
    TextRow(&PstContactFields::pszHomePhone, 0x6004006D),
    TextRow(&PstContactFields::pszHomePhone2, 0x6004005B),
    TextRow(&PstContactFields::pszHomePoBox, 0x60040065),
    TextRow(&PstContactFields::pszHomePostalCode, 0x60040063),
    TextRow(&PstContactFields::pszHomeState, 0x60040067),
    TextRow(&PstContactFields::pszHomeStreet, 0x60040069),
    TextRow(&PstContactFields::pszIm, 0x6004006F),
    KindRow(RowKind::AddressList),
    TextRow(&PstContactFields::pszDocCompanyName, 0x600400DA),
    TagOnly(&PstContactFields::pszCallback, kContactTagCallbackPhone),
    TextRow(&PstContactFields::pszInitials, 0x60040071),
    TextRow(&PstContactFields::pszIsdnPhone, 0x60040075),
    // Details, other address and telephone numbers.
    TextRow(&PstContactFields::pszJobTitle, 0x60040077),
    TextRow(&PstContactFields::pszLanguage, 0x6004007B),
    TagOnly(&PstContactFields::pszLocation, kContactTagLocation),
    TextRow(&PstContactFields::pszManagerName, 0x60040094),
    TextRow(&PstContactFields::pszMiddleName, 0x60040096),
    Typed(&PstContactFields::pszMileage, PutMileage),
    TextRow(&PstContactFields::pszMobilePhone, 0x60040098),
    TextRow(&PstContactFields::pszNickname, 0x6004009E),
    TextRow(&PstContactFields::pszOfficeLoc, 0x600400A0),
    TextRow(&PstContactFields::pszOrgId, 0x600400A2),
    TextRow(&PstContactFields::pszOtherAddress, 0x600400A4),
    TextRow(&PstContactFields::pszOtherCity, 0x600400A6),
    TextRow(&PstContactFields::pszOtherCountry, 0x600400A8),
    TextRow(&PstContactFields::pszOtherPhone, 0x600400B4),
    TextRow(&PstContactFields::pszOtherPoBox, 0x600400AC),
    TextRow(&PstContactFields::pszOtherPostalCode, 0x600400AA),
    TextRow(&PstContactFields::pszOtherState, 0x600400AE),
    TextRow(&PstContactFields::pszOtherStreet, 0x600400B0),
    TextRow(&PstContactFields::pszPagerPhone, 0x600400B6),
    TextRow(&PstContactFields::pszPersonalHomepage, 0x600400B8),
    TextRow(&PstContactFields::pszPrimaryPhone, 0x600400BA),
    TextRow(&PstContactFields::pszProfession, 0x600400BC),
    TextRow(&PstContactFields::pszRadioPhone, 0x600400BE),
    TextRow(&PstContactFields::pszReferredBy, 0x600400C0),
    // E-mail entries, birthday, anniversary and user fields.
    NamedRow(&PstContactFields::pszReminderTopic, kFramePsetidCommon, kContactLidFlagRequest),
    TextRow(&PstContactFields::pszGeneration, 0x600400C6),
    TextRow(&PstContactFields::pszSpouseName, 0x600400C4),
    TextRow(&PstContactFields::pszTelex, 0x600400C8),
    TextRow(&PstContactFields::pszFreeBusyAddress, 0x60040073),
    TextRow(&PstContactFields::pszEmail1Address, 0x60040035),
    TextRow(&PstContactFields::pszEmail1AddrType, 0x60040037),
    TextRow(&PstContactFields::pszEmail2Address, 0x6004003B),
    TextRow(&PstContactFields::pszEmail2AddrType, 0x6004003D),
    TextRow(&PstContactFields::pszEmail3Address, 0x60040043),
    TextRow(&PstContactFields::pszEmail3AddrType, 0x60040045),
    // The work-address postal code and country go to their own named
    // properties, where a reader of the contact looks for them.
    NamedRow(&PstContactFields::pszAbstract1, kContactPsetidAddress, kContactLidWorkPostalCode),
    KindRow(RowKind::DayDate, kContactDispidBirthday, &PstContactFields::pBirthday),
    KindRow(RowKind::DayDate, kContactDispidAnniversary, &PstContactFields::pWeddingAnniversary),
    TextRow(&PstContactFields::pszDisplayAs1, 0x600400E3),
    TextRow(&PstContactFields::pszDisplayAs2, 0x6004003F),
    TextRow(&PstContactFields::pszDisplayAs3, 0x60040047),
    TextRow(&PstContactFields::pszGivenName, 0x6004004D),
    NamedRow(&PstContactFields::pszContactCompany, kContactPsetidAddress, kContactLidWorkCountry),
    TextRow(&PstContactFields::pszDisplayNamePrefix, 0x600400CA),
    TextRow(&PstContactFields::pszUserField1, 0x600400CE),
    TextRow(&PstContactFields::pszUserField2, 0x600400D0),
    TextRow(&PstContactFields::pszUserField3, 0x600400D2),
    TextRow(&PstContactFields::pszUserField4, 0x600400D4),
};

// Where each class put ends up: the dispid, then a full property tag, then a LID in PSETID_Address
// that counts only when the tag is 0. The low word of a tag is its type: 0x001F is Unicode text,
// 0x0002 a 16-bit integer and 0x0040 a time. The LID entries are written as Unicode text, so a
// value of another type needs a tag. HandleProperty takes the first match, which means a second
// entry for the same dispid would have no effect.
constexpr ContactClassMapping kClassMappings[] = {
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

// An upper bound on named properties: their ids are handed out from kFirstNamedId upwards and a
// property id has 16 bits, so the count must not run past that range.
constexpr size_t kMaxNamedProps = 0xFFFF - NameMap::kFirstNamedId;

// Resolves one class put to a property and stores the value in the message, replacing one already
// there. It reports a put it cannot carry out by throwing; the writer's guards around each put
// turn that into a skipped field, not a lost contact.
void HandleProperty(MessageModel& message, NameMap& names, uint32_t dispid, const std::vector<Value>& args) {
    // A linear search is enough for a table of this size. Dispid 0x60040004 finds tag 0x3A30001F
    // and is stored under id 0x3A30; 0x6004000E finds tag 0 and LID 0x8046 and takes the named
    // path below.
    const auto it = std::find_if(std::begin(kClassMappings), std::end(kClassMappings),
                                 [dispid](const ContactClassMapping& m) { return m.dispid == dispid; });
    if (it == std::end(kClassMappings)) throw Error("no such property of a contact");
    if (args.size() != 1) throw Error("a property takes one value");
    if (it->tag != 0) {
        // The message is keyed by the id alone, while the type half of the tag tells CoerceValue
        // what to convert to. The right side is evaluated first, so a conversion that throws
        // leaves no empty entry behind.
        message.props[TagId(it->tag)] = CoerceValue(it->tag, args.front());
        return;
    }
    // The set is kept as text and parsed here. A LID means nothing without its set, so a failed
    // parse is an error, not a put under some other set.
    const std::optional<Guid> set = ParseGuidText(kContactPsetidAddress);
    if (!set) throw Error("not a property set GUID");
    const NamedProp name{*set, it->lid};
    // The limit applies only to a name that is not in the map yet. A full map still serves the
    // names it already has, so later contacts keep their known properties. The test has to come
    // before IdOf, which supplies the id for the name.
    if (!names.Find(name) && names.Names().size() >= kMaxNamedProps) throw Error("named property map full");
    const PropId id = names.IdOf(name);
    // The id comes from the map at run time, so the tag is built here with the text type instead
    // of being read from the table.
    message.props[id] = CoerceValue(MakeTag(id, PT_UNICODE), args.front());
}

// The business city as stored: 8-bit text from an ANSI file, UTF-16LE from
// a Unicode one; each ends at its first NUL.
std::u16string CityText(const std::vector<uint8_t>& value, EmlTextEncoding encoding) {
    // The city arrives as raw bytes, not as a decoded text like the other fields, so the encoding
    // of the source decides how they are read.
    if (encoding == EmlTextEncoding::AnsiCodePage) {
        const std::string_view bytes(reinterpret_cast<const char*>(value.data()), value.size());
        return FrameText(bytes, encoding);
    }
    // The length is halved because it counts 16-bit units, and an odd last byte is dropped: 7
    // bytes give 3 units. No terminator is needed in the bytes, as the length bounds the read.
    std::u16string text = Utf16FromLeBytes(value.data(), value.size() / 2);
    const size_t nul = text.find(u'\0');
    // Whatever follows the first NUL is cut off; without a NUL the whole value is the city.
    if (nul != std::u16string::npos) text.resize(nul);
    return text;
}

// One text field: its puts share one guard, so a refused put skips the rest
// of that field only.
void PutText(Message& message, const FieldRow& row, const std::u16string& text) {
    FrameTry([&] {
        // A typed put takes precedence over a dispid, so a row does one or the other, never both.
        if (row.typedPut) row.typedPut(message, text);
        else if (row.dispid != 0) message.SetClassProperty(row.dispid, text);
        // This runs only when the put above did not throw. A dispid without a mapping therefore
        // costs the field its tag value too.
        if (row.tag != 0) message.SetField(row.tag, text);
    });
}

// Writes all the names as one multi-valued property, or nothing when the value is missing or
// cannot be decoded.
void PutChildren(ItemWriteContext& context, const PstContactFields& contact) {
    if (!contact.pChildrensNames) return;
    const std::vector<uint8_t>& value = *contact.pChildrensNames;
    // The count stored beside the value may differ from the bytes really held, so the smaller one
    // bounds the view. A count of 40 over 24 bytes gives 24, and a count of 16 gives 16; the
    // decoder cannot run past the vector.
    const std::span<const uint8_t> bytes(value.data(), std::min<size_t>(contact.cbChildrensNames, value.size()));
    const std::optional<MvStrings> slots = DecodeFrameMultiString(bytes, kContactChildrenLimit, context.encoding);
    if (!slots) return;
    FrameTry([&] { context.message.SetField(kContactTagChildrensNames, *slots); });
}

// Puts the two parts in a fixed order, list first, and uses the result of the first put to decide
// on the second.
void PutAddressList(ItemWriteContext& context, const PstContactFields& contact) {
    // The number goes with the list: nothing of it when the list was not put.
    if (!PutNamedMultiString(context.message, contact.pProp8056, contact.cbProp8056, kContactAddressListLimit,
                             kContactPsetidAddress, kContactLidAddressList, context.encoding))
        return;
    // The number is written as it stands, 0 included, since the list it belongs to is already in
    // the message. It has a guard of its own, so a failure here leaves the list in place.
    FrameTry([&] {
        // The OR supplies the type half of the tag that the name lookup leaves to its caller.
        const PropTag tag = context.message.NamedTag(kContactPsetidAddress, kContactLidAddressNumber) | PT_LONG;
        context.message.SetField(tag, contact.nProp8057);
    });
}

// Writes one field, or nothing when the record has no usable value. Each case guards its puts
// separately, so one refused field does not stop the rows after it. The switch has no default,
// which lets a compiler warn about a RowKind added without a case.
void PutRow(ItemWriteContext& context, const PstContactFields& contact, const FieldRow& row) {
    switch (row.kind) {
    case RowKind::Text: {
        const pst::PstText& field = contact.*row.text;
        // Only a missing text is skipped; one that is present but empty is still put.
        if (field) PutText(context.message, row, FrameText(*field, context.encoding));
        return;
    }
    case RowKind::BusinessCity: {
        const pst::PstBytes& field = contact.*row.bytes;
        // Decoding differs from Text, but the puts are the same: the row's dispid leads to the
        // work address city, and its tag to the locality.
        if (field) PutText(context.message, row, CityText(*field, context.encoding));
        return;
    }
    case RowKind::Children: PutChildren(context, contact); return;
    case RowKind::Gender: {
        const int32_t gender = contact.wGender;
        // Zero and negative numbers leave the property out. The number is passed as 32 bits
        // although its mapping, 0x3A4D0002, has a 16-bit type; HandleProperty does the conversion.
        if (gender > 0) FrameTry([&] { context.message.SetClassProperty(row.dispid, gender); });
        return;
    }
    case RowKind::AddressList: PutAddressList(context, contact); return;
    case RowKind::NamedText: {
        const pst::PstText& field = contact.*row.text;
        if (!field) return;
        const std::u16string text = FrameText(*field, context.encoding);
        FrameTry([&] {
            // The name lookup sits inside the guard together with the put, so a lookup that throws
            // also costs this field only.
            const PropTag tag = context.message.NamedTag(row.set, row.lid) | PT_STRING8;
            context.message.SetField(tag, text);
        });
        return;
    }
    case RowKind::DayDate: {
        // A missing time and one outside the OLE date range both come back empty, and the property
        // is then left out instead of getting a made-up day.
        const std::optional<OleDate> date = ContactDayDateOf(contact.*row.bytes);
        if (date) FrameTry([&] { context.message.SetClassProperty(row.dispid, *date); });
        return;
    }
    }
}

// ---- The writer's steps ---------------------------------------------------------

void FieldsStep(ItemWriteContext& context) {
    // A step returns nothing and gets only the context, so it has to test its own record; an item
    // without contact fields still goes through the other steps.
    const PstContactFields* contact = context.item.pContact.get();
    if (!contact) return;
    // The order matters where two rows reach the same property, because a later put replaces the
    // earlier value.
    for (const FieldRow& row : kRows) PutRow(context, *contact, row);
}

// The sound file is held in the task record, which a contact may carry beside its own fields.
// Without that record or the text nothing is put.
void SoundFileStep(ItemWriteContext& context) {
    const pst::PstTaskFields* task = context.item.pTask.get();
    if (!task || !task->pszReminderSoundFile) return;
    const std::u16string text = FrameText(*task->pszReminderSoundFile, context.encoding);
    FrameTry([&] { context.message.SetReminderSoundFile(text); });
}

// Takes the delta from the appointment record, and only when it is above 0. The property belongs
// to PSETID_Common, which HandleProperty cannot reach since its LIDs are all in PSETID_Address;
// hence the lookup by name.
void ReminderDeltaStep(ItemWriteContext& context) {
    const pst::PstAppointmentFields* appointment = context.item.pAppointment.get();
    if (!appointment || appointment->nReminderDelta <= 0) return;
    FrameTry([&] {
        const PropTag tag = context.message.NamedTag(kFramePsetidCommon, kContactLidReminderDelta) | PT_LONG;
        context.message.SetField(tag, appointment->nReminderDelta);
    });
}

// These steps draw on different records of the item, so any of them may find nothing to write
// while the others still do.
constexpr ItemStep kOwnSteps[] = {FieldsStep, SoundFileStep, PutPrivacyStep, ReminderDeltaStep};
constexpr ItemStep kMailSteps[] = {PutDatesStep, PutSenderTopicStep, PutContactsStep,   PutCategoriesStep,
                                   PutBodyStep,  PutSubjectStep,     PutImportanceStep, PutPrioritySensitivityStep};

// The values go by position: message class, category, item type, moveToFolder, own steps,
// attachPending, mail steps, transferAttachments. The last is true because kMailSteps has no
// attachment step; the appointment writer has one and sets it to false. Swapping two of the flags
// would still compile.
const ItemWriterSpec kSpec{
    kContactMessageClass, kContactCategory, pst::PST_ITEM_CONTACT, true, kOwnSteps, true, kMailSteps, true};

constexpr int64_t kSecondsPerDay = 86400;

}  // namespace contact_writer
}  // namespace

// The span refers to a table with static storage, so it stays valid for the whole run of the
// program.
std::span<const ContactClassMapping> ContactClassPropertyMappings() { return contact_writer::kClassMappings; }

// The handler keeps no state of its own: the message and the name map come in as arguments, so one
// handler can serve any number of contacts.
ClassPropertyHandler ContactClassHandler() { return contact_writer::HandleProperty; }

// Uses the same class name constant as kSpec; if the two differed, the class puts of a contact
// would not be matched with this handler.
void RegisterContactClassHandler(Session& session) {
    session.SetClassPropertyHandler(std::u16string(kContactMessageClass), ContactClassHandler());
}

// Converts a stored FILETIME to an OLE date: whole days since 1899-12-30, with the time of day as
// the fraction. For 1970-01-02 06:00 the Unix time is 108000, which is 2209269600 seconds after
// the OLE epoch, or 25570 days and 21600 seconds, so the result is 25570.25.
std::optional<OleDate> ContactDayDateOf(const pst::PstBytes& fileTime) {
    const std::optional<uint64_t> ticks = FrameFileTimeTicks(fileTime);
    if (!ticks) return std::nullopt;
    const int64_t seconds = pst::FileTimeToUnixTime(*ticks);
    // This is a negative Unix time, so birthdays before 1970 are accepted back to the OLE epoch.
    const int64_t firstSecond = -kOleDaysToUnixEpoch * contact_writer::kSecondsPerDay;  // 1899-12-30 00:00:00
    // Both limits are themselves allowed. The lower one also keeps the difference below from going
    // negative, where the remainder would be negative too and an OLE date counts its fraction
    // differently.
    if (seconds < firstSecond || seconds > kOleDateLastUnixSecond) return std::nullopt;
    const int64_t sinceOleEpoch = seconds - firstSecond;
    const int64_t days = sinceOleEpoch / contact_writer::kSecondsPerDay;
    const int64_t secondOfDay = sinceOleEpoch % contact_writer::kSecondsPerDay;
    // The conversion to double comes before the division; dividing the integers would always give
    // 0 and lose the time of day.
    return OleDate{static_cast<double>(days) + static_cast<double>(secondOfDay) / contact_writer::kSecondsPerDay};
}


// The handler has to be on the session before the frame runs, because the steps make class puts
// while the item is being written. It is registered again for every item, so callers need no setup
// call of their own.
void WriteContactItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target) {
    RegisterContactClassHandler(state.m_dispSession);
    WriteFramedItem(state, item, embedded, target, contact_writer::kSpec);
}

}  // namespace morvane::mapi
