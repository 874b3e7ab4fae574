#pragma once
// The fields of the contact, appointment, journal, sticky-note and task
// sub-records of a PstItem as tables: for each field, the property id that
// fills it, the member it lands in and how the value is stored. The property
// mapping is driven by these tables; the contact page and the export walk
// the same tables to show and write the fields back.
//
// Each table lists its record's fields in member order. A field filled from
// several ids has one row per id; the rows after its first carry
// kPstFieldAlias, so a walk that skips them meets every field once. A size
// field (the byte count of a value copy) has its own row under the id of
// the value it measures.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "pst/PstItem.h"

namespace morvane::pst {

// How a value is stored (a value without data leaves the field as it was,
// except for Size, which is stored all the same).
enum class PstStoreRule : uint8_t {
    Text,        // Unicode files: UTF-8 from UTF-16; ANSI files: the file's bytes
    ValueBytes,  // the value bytes, unconverted
    Bits32,      // the first four bytes
    Bits16,      // the first two bytes
    Flag,        // 1 when the first two bytes are not both zero
    Size,        // the value's size in bytes
};

// Field row flags.
inline constexpr uint8_t kPstFieldAlias = 0x01;        // another id of the field of the row above
inline constexpr uint8_t kPstFieldFirstOnly = 0x02;    // a set field keeps its first value
inline constexpr uint8_t kPstFieldOwnOnly = 0x04;      // only from the item's own properties
inline constexpr uint8_t kPstFieldNoProperty = 0x08;   // no property fills it (id 0)
inline constexpr uint8_t kPstFieldDisplayName = 0x10;  // filled with the item's display name
// A value named "Keywords" goes to the item's keywords instead.
inline constexpr uint8_t kPstFieldKeywordByName = 0x20;
// ANSI files: any value that has the shape of a keyword list goes to the
// item's keywords instead (named or not).
inline constexpr uint8_t kPstFieldKeywordByShapeAnsi = 0x40;
inline constexpr uint8_t kPstFieldMailFirst = 0x80;  // makes the mail sub-record before anything else

template <class Rec>
using PstFieldMember =
    std::variant<PstText Rec::*, PstBytes Rec::*, int32_t Rec::*, uint32_t Rec::*, uint16_t Rec::*, bool Rec::*>;

template <class Rec>
struct PstFieldDef {
    uint32_t id = 0;
    PstFieldMember<Rec> member;
    PstStoreRule rule = PstStoreRule::Text;
    uint8_t flags = 0;
    const char* name = "";  // the member's name
};

// The member form each rule stores into.
template <class Rec>
constexpr bool PstFieldRuleFits(const PstFieldDef<Rec>& f) {
    switch (f.rule) {
    case PstStoreRule::Text: return std::holds_alternative<PstText Rec::*>(f.member);
    case PstStoreRule::ValueBytes: return std::holds_alternative<PstBytes Rec::*>(f.member);
    case PstStoreRule::Bits32: return std::holds_alternative<int32_t Rec::*>(f.member);
    case PstStoreRule::Bits16: return std::holds_alternative<uint16_t Rec::*>(f.member);
    case PstStoreRule::Flag: return std::holds_alternative<bool Rec::*>(f.member);
    case PstStoreRule::Size: return std::holds_alternative<uint32_t Rec::*>(f.member);
    }
    return false;
}

template <class Rec, size_t N>
constexpr bool PstFieldTableIsSound(const std::array<PstFieldDef<Rec>, N>& table) {
    return std::all_of(table.begin(), table.end(), [](const PstFieldDef<Rec>& f) {
        return PstFieldRuleFits(f) && (f.id == 0) == ((f.flags & kPstFieldNoProperty) != 0);
    });
}

// The number of fields of a table (rows that are not aliases).
template <class Rec, size_t N>
constexpr size_t PstFieldCount(const std::array<PstFieldDef<Rec>, N>& table) {
    return static_cast<size_t>(std::count_if(
        table.begin(), table.end(), [](const PstFieldDef<Rec>& f) { return (f.flags & kPstFieldAlias) == 0; }));
}

#define PST_FIELD(Rec, id, member, rule, flags) \
    PstFieldDef<Rec> { id, &Rec::member, PstStoreRule::rule, flags, #member }

inline constexpr auto kPstContactFieldTable = std::to_array<PstFieldDef<PstContactFields>>({
    PST_FIELD(PstContactFields, 0x8048, pszAbstract1, Text, 0),
    PST_FIELD(PstContactFields, 0x80CF, pszProp80CF, Text, 0),
    PST_FIELD(PstContactFields, 0x3A00, pszAccountName, Text, 0),
    PST_FIELD(PstContactFields, 0x8083, pszEmail1Address, Text, 0),
    PST_FIELD(PstContactFields, 0x8084, pszEmail1OrigName, Text, 0),
    PST_FIELD(PstContactFields, 0x8082, pszEmail1AddrType, Text, 0),
    PST_FIELD(PstContactFields, 0x8093, pszEmail2Address, Text, 0),
    PST_FIELD(PstContactFields, 0x8094, pszEmail2OrigName, Text, 0),
    PST_FIELD(PstContactFields, 0x8092, pszEmail2AddrType, Text, 0),
    PST_FIELD(PstContactFields, 0x80A3, pszEmail3Address, Text, 0),
    PST_FIELD(PstContactFields, 0x80A4, pszEmail3OrigName, Text, 0),
    PST_FIELD(PstContactFields, 0x80A2, pszEmail3AddrType, Text, kPstFieldKeywordByName | kPstFieldMailFirst),
    PST_FIELD(PstContactFields, 0x3A30, pszAssistantName, Text, 0),
    PST_FIELD(PstContactFields, 0x3A2E, pszAssistantPhone, Text, 0),
    PST_FIELD(PstContactFields, 0x8535, pszBillingInformation, Text, 0),
    PST_FIELD(PstContactFields, 0x3A42, pBirthday, ValueBytes, 0),
    PST_FIELD(PstContactFields, 0x801B, pszBusinessAddress, Text, 0),
    PST_FIELD(PstContactFields, 0x8046, pBusinessCity, ValueBytes, 0),
    PST_FIELD(PstContactFields, 0x3A26, pszBusinessCountry, Text, 0),
    PST_FIELD(PstContactFields, 0x3A24, pszBusinessFax, Text, 0),
    PST_FIELD(PstContactFields, 0x3A51, pszBusinessHomepage, Text, 0),
    PST_FIELD(PstContactFields, 0x3A08, pszBusinessPhone, Text, 0),
    PST_FIELD(PstContactFields, 0x3A1B, pszBusinessPhone2, Text, 0),
    PST_FIELD(PstContactFields, 0x3A2B, pszBusinessPoBox, Text, 0),
    PST_FIELD(PstContactFields, 0x3A2A, pszBusinessPostalCode, Text, 0),
    PST_FIELD(PstContactFields, 0x3A28, pszBusinessState, Text, 0),
    PST_FIELD(PstContactFields, 0x3A29, pszBusinessStreet, Text, 0),
    PST_FIELD(PstContactFields, 0, pszCallbackPhone, Text, kPstFieldNoProperty),
    PST_FIELD(PstContactFields, 0x3A1E, pszCarPhone, Text, 0),
    PST_FIELD(PstContactFields, 0x3A57, pszCompanyMainPhone, Text, 0),
    PST_FIELD(PstContactFields, 0x3A16, pszCompanyName, Text, 0),
    PST_FIELD(PstContactFields, 0x8049, pszContactCompany, Text, 0),
    PST_FIELD(PstContactFields, 0x8056, pProp8056, ValueBytes, 0),
    PST_FIELD(PstContactFields, 0x8056, cbProp8056, Size, 0),
    PST_FIELD(PstContactFields, 0x8057, nProp8057, Bits32, 0),
    PST_FIELD(PstContactFields, 0x8080, pszDisplayAs1, Text, 0),
    PST_FIELD(PstContactFields, 0x8090, pszDisplayAs2, Text, 0),
    PST_FIELD(PstContactFields, 0x80A0, pszDisplayAs3, Text, kPstFieldKeywordByName),
    PST_FIELD(PstContactFields, 0x80A1, pszDocCompanyName, Text, 0),
    PST_FIELD(PstContactFields, 0x3A49, pszComputerName, Text, 0),
    PST_FIELD(PstContactFields, 0x3A4A, pszCustomerId, Text, 0),
    PST_FIELD(PstContactFields, 0x3A02, pszCallback, Text, 0),
    PST_FIELD(PstContactFields, 0x3A58, pChildrensNames, ValueBytes, 0),
    PST_FIELD(PstContactFields, 0x3A58, cbChildrensNames, Size, 0),
    PST_FIELD(PstContactFields, 0x3A15, pszDefPostalAddress, Text, 0),
    PST_FIELD(PstContactFields, 0x3A18, pszDepartment, Text, 0),
    PST_FIELD(PstContactFields, 0x3A45, pszDisplayNamePrefix, Text, 0),
    PST_FIELD(PstContactFields, 0x3A06, pszGivenName, Text, 0),
    PST_FIELD(PstContactFields, 0x3001, pszFileAs, Text, kPstFieldDisplayName | kPstFieldOwnOnly),
    PST_FIELD(PstContactFields, 0x8530, pszReminderTopic, Text, 0),
    PST_FIELD(PstContactFields, 0x80D8, pszFreeBusyAddress, Text, 0),
    PST_FIELD(PstContactFields, 0x3A4C, pszFtpSite, Text, 0),
    PST_FIELD(PstContactFields, 0x8005, pszFullName, Text, kPstFieldOwnOnly),
    PST_FIELD(PstContactFields, 0x3A4D, wGender, Bits16, 0),
    PST_FIELD(PstContactFields, 0x3A07, pszGovId, Text, 0),
    PST_FIELD(PstContactFields, 0x3A43, pszHobbies, Text, 0),
    PST_FIELD(PstContactFields, 0x801A, pszHomeAddress, Text, 0),
    PST_FIELD(PstContactFields, 0x3A59, pszHomeCity, Text, 0),
    PST_FIELD(PstContactFields, 0x3A5A, pszHomeCountry, Text, 0),
    PST_FIELD(PstContactFields, 0x3A25, pszHomeFax, Text, 0),
    PST_FIELD(PstContactFields, 0x3A09, pszHomePhone, Text, 0),
    PST_FIELD(PstContactFields, 0x3A2F, pszHomePhone2, Text, 0),
    PST_FIELD(PstContactFields, 0x3A5E, pszHomePoBox, Text, 0),
    PST_FIELD(PstContactFields, 0x3A5B, pszHomePostalCode, Text, 0),
    PST_FIELD(PstContactFields, 0x3A5C, pszHomeState, Text, 0),
    PST_FIELD(PstContactFields, 0x3A5D, pszHomeStreet, Text, 0),
    PST_FIELD(PstContactFields, 0x8062, pszIm, Text, 0),
    PST_FIELD(PstContactFields, 0x3A0A, pszInitials, Text, 0),
    PST_FIELD(PstContactFields, 0x3A2D, pszIsdnPhone, Text, 0),
    PST_FIELD(PstContactFields, 0x3A17, pszJobTitle, Text, 0),
    PST_FIELD(PstContactFields, 0x3A0B, pszKeyword, Text, 0),
    PST_FIELD(PstContactFields, 0x3A0C, pszLanguage, Text, 0),
    PST_FIELD(PstContactFields, 0x3A0D, pszLocation, Text, 0),
    PST_FIELD(PstContactFields, 0x3A0E, bMailPermission, Flag, 0),
    PST_FIELD(PstContactFields, 0x3A4E, pszManagerName, Text, 0),
    PST_FIELD(PstContactFields, 0x3A44, pszMiddleName, Text, 0),
    PST_FIELD(PstContactFields, 0x8534, pszMileage, Text, 0),
    PST_FIELD(PstContactFields, 0x3A1C, pszMobilePhone, Text, 0),
    PST_FIELD(PstContactFields, 0x3A4F, pszNickname, Text, 0),
    PST_FIELD(PstContactFields, 0x3A19, pszOfficeLoc, Text, 0),
    PST_FIELD(PstContactFields, 0x3A10, pszOrgId, Text, 0),
    PST_FIELD(PstContactFields, 0x801C, pszOtherAddress, Text, kPstFieldKeywordByName),
    PST_FIELD(PstContactFields, 0x3A27, pszOtherCity, Text, kPstFieldFirstOnly),
    PST_FIELD(PstContactFields, 0x3A5F, pszOtherCity, Text, kPstFieldFirstOnly | kPstFieldAlias),
    PST_FIELD(PstContactFields, 0x3A60, pszOtherCountry, Text, 0),
    PST_FIELD(PstContactFields, 0x3A1F, pszOtherPhone, Text, 0),
    PST_FIELD(PstContactFields, 0x3A64, pszOtherPoBox, Text, 0),
    PST_FIELD(PstContactFields, 0x3A61, pszOtherPostalCode, Text, 0),
    PST_FIELD(PstContactFields, 0x3A62, pszOtherState, Text, 0),
    PST_FIELD(PstContactFields, 0x3A63, pszOtherStreet, Text, 0),
    PST_FIELD(PstContactFields, 0x3A21, pszPagerPhone, Text, 0),
    PST_FIELD(PstContactFields, 0x3A50, pszPersonalHomepage, Text, 0),
    PST_FIELD(PstContactFields, 0x3A47, pszReferredBy, Text, 0),
    PST_FIELD(PstContactFields, 0x3A23, pszPrimaryFax, Text, 0),
    PST_FIELD(PstContactFields, 0x3A1A, pszPrimaryPhone, Text, 0),
    PST_FIELD(PstContactFields, 0x3A46, pszProfession, Text, 0),
    PST_FIELD(PstContactFields, 0x3A1D, pszRadioPhone, Text, 0),
    PST_FIELD(PstContactFields, 0x3A40, bSendRichInfo, Flag, 0),
    PST_FIELD(PstContactFields, 0x3A48, pszSpouseName, Text, 0),
    PST_FIELD(PstContactFields, 0x3A05, pszGeneration, Text, 0),
    PST_FIELD(PstContactFields, 0x3A11, pszSurname, Text, 0),
    PST_FIELD(PstContactFields, 0x3A2C, pszTelex, Text, 0),
    PST_FIELD(PstContactFields, 0x3A20, pszTransmittableDisplayName, Text, 0),
    PST_FIELD(PstContactFields, 0x3A4B, pszTtyTddPhone, Text, 0),
    PST_FIELD(PstContactFields, 0x804F, pszUserField1, Text,
              kPstFieldKeywordByName | kPstFieldKeywordByShapeAnsi | kPstFieldMailFirst),
    PST_FIELD(PstContactFields, 0x8050, pszUserField2, Text, 0),
    PST_FIELD(PstContactFields, 0x8051, pszUserField3, Text, 0),
    PST_FIELD(PstContactFields, 0x8052, pszUserField4, Text, 0),
    PST_FIELD(PstContactFields, 0x3A41, pWeddingAnniversary, ValueBytes, 0),
});

inline constexpr auto kPstAppointmentFieldTable = std::to_array<PstFieldDef<PstAppointmentFields>>({
    PST_FIELD(PstAppointmentFields, 0x820E, pEndTime, ValueBytes, 0),
    PST_FIELD(PstAppointmentFields, 0x8236, pEndTime, ValueBytes, kPstFieldAlias),
    PST_FIELD(PstAppointmentFields, 0x8038, pEndTime, ValueBytes, kPstFieldAlias),
    PST_FIELD(PstAppointmentFields, 0x806D, pEndTime, ValueBytes, kPstFieldAlias),
    PST_FIELD(PstAppointmentFields, 0x8076, pEndTime, ValueBytes, kPstFieldAlias),
    PST_FIELD(PstAppointmentFields, 0x80AC, pEndTime, ValueBytes, kPstFieldAlias),
    PST_FIELD(PstAppointmentFields, 0x8208, pszLocation, Text, 0),
    PST_FIELD(PstAppointmentFields, 0x8560, pReminderSignalTime, ValueBytes, 0),
    PST_FIELD(PstAppointmentFields, 0x820D, pStartTime, ValueBytes, 0),
    PST_FIELD(PstAppointmentFields, 0x8235, pStartTime, ValueBytes, kPstFieldAlias),
    PST_FIELD(PstAppointmentFields, 0x8037, pStartTime, ValueBytes, kPstFieldAlias),
    PST_FIELD(PstAppointmentFields, 0x806C, pStartTime, ValueBytes, kPstFieldAlias),
    PST_FIELD(PstAppointmentFields, 0x8075, pStartTime, ValueBytes, kPstFieldAlias),
    PST_FIELD(PstAppointmentFields, 0x80AB, pStartTime, ValueBytes, kPstFieldAlias),
    PST_FIELD(PstAppointmentFields, 0x8234, pszTimeZoneDescription, Text, 0),
    PST_FIELD(PstAppointmentFields, 0x8205, nBusyStatus, Bits32, 0),
    PST_FIELD(PstAppointmentFields, 0x8214, nColor, Bits32, 0),
    PST_FIELD(PstAppointmentFields, 0x8217, nStateFlags, Bits32, 0),
    PST_FIELD(PstAppointmentFields, 0x8215, nSubType, Bits32, 0),
    PST_FIELD(PstAppointmentFields, 0x8501, nReminderDelta, Bits32, 0),
    PST_FIELD(PstAppointmentFields, 0x8503, nReminderSet, Bits32, 0),
    PST_FIELD(PstAppointmentFields, 0x8240, nConferencingCheck, Bits32, 0),
    PST_FIELD(PstAppointmentFields, 0x8241, nConferencingType, Bits32, 0),
    PST_FIELD(PstAppointmentFields, 0x8243, pszOrganizerAlias, Text, 0),
    PST_FIELD(PstAppointmentFields, 0x8242, pszDirectory, Text, 0),
    PST_FIELD(PstAppointmentFields, 0x8506, nPrivate, Bits32, 0),
    PST_FIELD(PstAppointmentFields, 0x8248, pszNetShowUrl, Text, 0),
    PST_FIELD(PstAppointmentFields, 0x8085, pszProp8085, Text, 0),
    PST_FIELD(PstAppointmentFields, 0x8085, cbProp8085, Size, 0),
});

inline constexpr auto kPstJournalFieldTable = std::to_array<PstFieldDef<PstJournalFields>>({
    PST_FIELD(PstJournalFields, 0x8708, pLogEnd, ValueBytes, 0),
    PST_FIELD(PstJournalFields, 0x8706, pLogStart, ValueBytes, 0),
    PST_FIELD(PstJournalFields, 0x8700, pszLogType, Text, 0),
    PST_FIELD(PstJournalFields, 0x8712, pszLogType, Text, kPstFieldAlias),
    PST_FIELD(PstJournalFields, 0x8539, pCompanies, ValueBytes, 0),
    PST_FIELD(PstJournalFields, 0x8539, cbCompanies, Size, 0),
    PST_FIELD(PstJournalFields, 0x8707, nLogDuration, Bits32, 0),
    PST_FIELD(PstJournalFields, 0x8510, nSideEffects, Bits32, 0),
});

inline constexpr auto kPstNoteFieldTable = std::to_array<PstFieldDef<PstNoteFields>>({
    PST_FIELD(PstNoteFields, 0x8B00, nColor, Bits32, 0),
    PST_FIELD(PstNoteFields, 0x8B03, nHeight, Bits32, 0),
    PST_FIELD(PstNoteFields, 0x8B02, nWidth, Bits32, 0),
    PST_FIELD(PstNoteFields, 0x8B04, nX, Bits32, 0),
    PST_FIELD(PstNoteFields, 0x8B05, nY, Bits32, 0),
});

inline constexpr auto kPstTaskFieldTable = std::to_array<PstFieldDef<PstTaskFields>>({
    PST_FIELD(PstTaskFields, 0x8101, nStatus, Bits32, 0),
    PST_FIELD(PstTaskFields, 0x8110, nActualEffort, Bits32, 0),
    PST_FIELD(PstTaskFields, 0x8111, nEstimatedEffort, Bits32, 0),
    PST_FIELD(PstTaskFields, 0x811F, pszOwner, Text, 0),
    PST_FIELD(PstTaskFields, 0x8105, pDueDate, ValueBytes, 0),
    PST_FIELD(PstTaskFields, 0x803A, pDueDate, ValueBytes, kPstFieldAlias),
    PST_FIELD(PstTaskFields, 0x8104, pStartDate, ValueBytes, 0),
    PST_FIELD(PstTaskFields, 0x803C, pStartDate, ValueBytes, kPstFieldAlias),
    PST_FIELD(PstTaskFields, 0x810F, pDateCompleted, ValueBytes, 0),
    PST_FIELD(PstTaskFields, 0x811C, nComplete, Bits32, 0),
    PST_FIELD(PstTaskFields, 0x8103, nTeamTask, Bits32, 0),
    PST_FIELD(PstTaskFields, 0x8502, pReminderTime, ValueBytes, 0),
    PST_FIELD(PstTaskFields, 0x851F, pszReminderSoundFile, Text, 0),
    PST_FIELD(PstTaskFields, 0x851E, nReminderPlaySound, Bits32, 0),
    PST_FIELD(PstTaskFields, 0x8102, pPercentComplete, ValueBytes, 0),
});

#undef PST_FIELD

static_assert(PstFieldTableIsSound(kPstContactFieldTable) && PstFieldCount(kPstContactFieldTable) == 108);
static_assert(PstFieldTableIsSound(kPstAppointmentFieldTable) && PstFieldCount(kPstAppointmentFieldTable) == 19);
static_assert(PstFieldTableIsSound(kPstJournalFieldTable) && PstFieldCount(kPstJournalFieldTable) == 7);
static_assert(PstFieldTableIsSound(kPstNoteFieldTable) && PstFieldCount(kPstNoteFieldTable) == 5);
static_assert(PstFieldTableIsSound(kPstTaskFieldTable) && PstFieldCount(kPstTaskFieldTable) == 13);

}  // namespace morvane::pst
