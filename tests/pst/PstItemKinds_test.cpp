// Contact, appointment, journal, sticky-note and task fields: the field
// tables against the list of ids each sub-record takes, every id through the
// mapping of both layouts, the edge cases of the kind fields, and one
// generated file holding an item of each kind read back with ReadItem.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "PstGen.h"
#include "PstTestIndex.h"
#include "TestPaths.h"
#include "pst/PstHeap.h"
#include "pst/PstItem.h"
#include "pst/PstItemFields.h"
#include "pst/PstLayout.h"
#include "pst/PstNameMap.h"
#include "pst/PstReadItem.h"

namespace morvane::pst {
namespace {

// Expected side of the table tests, written out by hand so that a wrong row in a field table can't
// confirm itself. An id that fills two members has two rows, as 0x8056 does for its bytes and
// their size; a member filled by several ids has a row for each, as pEndTime does for six. Row
// order carries no meaning, because the tests turn the lists into a set or a map.
template <class Rec>
struct KindsExpect {
    uint32_t id = 0;
    // A variant over pointers to members, so one list can mix text, bytes, numbers and sizes. It
    // is read through std::visit, and two of these compare equal only if both the member type and
    // the member match.
    PstFieldMember<Rec> member;
};

// Every property id of the contact sub-record and the member it fills.
const std::vector<KindsExpect<PstContactFields>> kKindsContactIds = {
    {0x8048, &PstContactFields::pszAbstract1},
    {0x80CF, &PstContactFields::pszProp80CF},
    {0x3A00, &PstContactFields::pszAccountName},
    {0x8083, &PstContactFields::pszEmail1Address},
    {0x8084, &PstContactFields::pszEmail1OrigName},
    {0x8082, &PstContactFields::pszEmail1AddrType},
    {0x8093, &PstContactFields::pszEmail2Address},
    {0x8094, &PstContactFields::pszEmail2OrigName},
    {0x8092, &PstContactFields::pszEmail2AddrType},
    {0x80A3, &PstContactFields::pszEmail3Address},
    {0x80A4, &PstContactFields::pszEmail3OrigName},
    {0x80A2, &PstContactFields::pszEmail3AddrType},
    {0x3A30, &PstContactFields::pszAssistantName},
    {0x3A2E, &PstContactFields::pszAssistantPhone},
    {0x8535, &PstContactFields::pszBillingInformation},
    {0x3A42, &PstContactFields::pBirthday},
    {0x801B, &PstContactFields::pszBusinessAddress},
    {0x8046, &PstContactFields::pBusinessCity},
    {0x3A26, &PstContactFields::pszBusinessCountry},
    {0x3A24, &PstContactFields::pszBusinessFax},
    {0x3A51, &PstContactFields::pszBusinessHomepage},
    {0x3A08, &PstContactFields::pszBusinessPhone},
    {0x3A1B, &PstContactFields::pszBusinessPhone2},
    {0x3A2B, &PstContactFields::pszBusinessPoBox},
    {0x3A2A, &PstContactFields::pszBusinessPostalCode},
    {0x3A28, &PstContactFields::pszBusinessState},
    {0x3A29, &PstContactFields::pszBusinessStreet},
    {0x3A1E, &PstContactFields::pszCarPhone},
    {0x3A57, &PstContactFields::pszCompanyMainPhone},
    {0x3A16, &PstContactFields::pszCompanyName},
    {0x8049, &PstContactFields::pszContactCompany},
    {0x8056, &PstContactFields::pProp8056},
    {0x8056, &PstContactFields::cbProp8056},
    {0x8057, &PstContactFields::nProp8057},
    {0x8080, &PstContactFields::pszDisplayAs1},
    {0x8090, &PstContactFields::pszDisplayAs2},
    {0x80A0, &PstContactFields::pszDisplayAs3},
    {0x80A1, &PstContactFields::pszDocCompanyName},
    {0x3A49, &PstContactFields::pszComputerName},
    {0x3A4A, &PstContactFields::pszCustomerId},
    {0x3A02, &PstContactFields::pszCallback},
    {0x3A58, &PstContactFields::pChildrensNames},
    {0x3A58, &PstContactFields::cbChildrensNames},
    {0x3A15, &PstContactFields::pszDefPostalAddress},
    {0x3A18, &PstContactFields::pszDepartment},
    {0x3A45, &PstContactFields::pszDisplayNamePrefix},
    {0x3A06, &PstContactFields::pszGivenName},
    {0x3001, &PstContactFields::pszFileAs},
    {0x8530, &PstContactFields::pszReminderTopic},
    {0x80D8, &PstContactFields::pszFreeBusyAddress},
    {0x3A4C, &PstContactFields::pszFtpSite},
    {0x8005, &PstContactFields::pszFullName},
    {0x3A4D, &PstContactFields::wGender},
    {0x3A07, &PstContactFields::pszGovId},
    {0x3A43, &PstContactFields::pszHobbies},
    {0x801A, &PstContactFields::pszHomeAddress},
    {0x3A59, &PstContactFields::pszHomeCity},
    {0x3A5A, &PstContactFields::pszHomeCountry},
    {0x3A25, &PstContactFields::pszHomeFax},
    {0x3A09, &PstContactFields::pszHomePhone},
    {0x3A2F, &PstContactFields::pszHomePhone2},
    {0x3A5E, &PstContactFields::pszHomePoBox},
    {0x3A5B, &PstContactFields::pszHomePostalCode},
    {0x3A5C, &PstContactFields::pszHomeState},
    {0x3A5D, &PstContactFields::pszHomeStreet},
    {0x8062, &PstContactFields::pszIm},
    {0x3A0A, &PstContactFields::pszInitials},
    {0x3A2D, &PstContactFields::pszIsdnPhone},
    {0x3A17, &PstContactFields::pszJobTitle},
    {0x3A0B, &PstContactFields::pszKeyword},
    {0x3A0C, &PstContactFields::pszLanguage},
    {0x3A0D, &PstContactFields::pszLocation},
    {0x3A0E, &PstContactFields::bMailPermission},
    {0x3A4E, &PstContactFields::pszManagerName},
    {0x3A44, &PstContactFields::pszMiddleName},
    {0x8534, &PstContactFields::pszMileage},
    {0x3A1C, &PstContactFields::pszMobilePhone},
    {0x3A4F, &PstContactFields::pszNickname},
    {0x3A19, &PstContactFields::pszOfficeLoc},
    {0x3A10, &PstContactFields::pszOrgId},
    {0x801C, &PstContactFields::pszOtherAddress},
    {0x3A27, &PstContactFields::pszOtherCity},
    {0x3A5F, &PstContactFields::pszOtherCity},
    {0x3A60, &PstContactFields::pszOtherCountry},
    {0x3A1F, &PstContactFields::pszOtherPhone},
    {0x3A64, &PstContactFields::pszOtherPoBox},
    {0x3A61, &PstContactFields::pszOtherPostalCode},
    {0x3A62, &PstContactFields::pszOtherState},
    {0x3A63, &PstContactFields::pszOtherStreet},
    {0x3A21, &PstContactFields::pszPagerPhone},
    {0x3A50, &PstContactFields::pszPersonalHomepage},
    {0x3A47, &PstContactFields::pszReferredBy},
    {0x3A23, &PstContactFields::pszPrimaryFax},
    {0x3A1A, &PstContactFields::pszPrimaryPhone},
    {0x3A46, &PstContactFields::pszProfession},
    {0x3A1D, &PstContactFields::pszRadioPhone},
    {0x3A40, &PstContactFields::bSendRichInfo},
    {0x3A48, &PstContactFields::pszSpouseName},
    {0x3A05, &PstContactFields::pszGeneration},
    {0x3A11, &PstContactFields::pszSurname},
    {0x3A2C, &PstContactFields::pszTelex},
    {0x3A20, &PstContactFields::pszTransmittableDisplayName},
    {0x3A4B, &PstContactFields::pszTtyTddPhone},
    {0x804F, &PstContactFields::pszUserField1},
    {0x8050, &PstContactFields::pszUserField2},
    {0x8051, &PstContactFields::pszUserField3},
    {0x8052, &PstContactFields::pszUserField4},
    {0x3A41, &PstContactFields::pWeddingAnniversary},
};

// Every property id of the appointment sub-record and the member it fills.
const std::vector<KindsExpect<PstAppointmentFields>> kKindsAppointmentIds = {
    {0x820E, &PstAppointmentFields::pEndTime},
    {0x8236, &PstAppointmentFields::pEndTime},
    {0x8038, &PstAppointmentFields::pEndTime},
    {0x806D, &PstAppointmentFields::pEndTime},
    {0x8076, &PstAppointmentFields::pEndTime},
    {0x80AC, &PstAppointmentFields::pEndTime},
    {0x8208, &PstAppointmentFields::pszLocation},
    {0x8560, &PstAppointmentFields::pReminderSignalTime},
    {0x820D, &PstAppointmentFields::pStartTime},
    {0x8235, &PstAppointmentFields::pStartTime},
    {0x8037, &PstAppointmentFields::pStartTime},
    {0x806C, &PstAppointmentFields::pStartTime},
    {0x8075, &PstAppointmentFields::pStartTime},
    {0x80AB, &PstAppointmentFields::pStartTime},
    {0x8234, &PstAppointmentFields::pszTimeZoneDescription},
    {0x8205, &PstAppointmentFields::nBusyStatus},
    {0x8214, &PstAppointmentFields::nColor},
    {0x8217, &PstAppointmentFields::nStateFlags},
    {0x8215, &PstAppointmentFields::nSubType},
    {0x8501, &PstAppointmentFields::nReminderDelta},
    {0x8503, &PstAppointmentFields::nReminderSet},
    {0x8240, &PstAppointmentFields::nConferencingCheck},
    {0x8241, &PstAppointmentFields::nConferencingType},
    {0x8243, &PstAppointmentFields::pszOrganizerAlias},
    {0x8242, &PstAppointmentFields::pszDirectory},
    {0x8506, &PstAppointmentFields::nPrivate},
    {0x8248, &PstAppointmentFields::pszNetShowUrl},
    {0x8085, &PstAppointmentFields::pszProp8085},
    {0x8085, &PstAppointmentFields::cbProp8085},
};

// Every property id of the journal sub-record and the member it fills.
const std::vector<KindsExpect<PstJournalFields>> kKindsJournalIds = {
    {0x8708, &PstJournalFields::pLogEnd},      {0x8706, &PstJournalFields::pLogStart},
    {0x8700, &PstJournalFields::pszLogType},   {0x8712, &PstJournalFields::pszLogType},
    {0x8539, &PstJournalFields::pCompanies},   {0x8539, &PstJournalFields::cbCompanies},
    {0x8707, &PstJournalFields::nLogDuration}, {0x8510, &PstJournalFields::nSideEffects},
};

// Every property id of the note sub-record and the member it fills.
const std::vector<KindsExpect<PstNoteFields>> kKindsNoteIds = {
    {0x8B00, &PstNoteFields::nColor}, {0x8B03, &PstNoteFields::nHeight}, {0x8B02, &PstNoteFields::nWidth},
    {0x8B04, &PstNoteFields::nX},     {0x8B05, &PstNoteFields::nY},
};

// Every property id of the task sub-record and the member it fills.
const std::vector<KindsExpect<PstTaskFields>> kKindsTaskIds = {
    {0x8101, &PstTaskFields::nStatus},
    {0x8110, &PstTaskFields::nActualEffort},
    {0x8111, &PstTaskFields::nEstimatedEffort},
    {0x811F, &PstTaskFields::pszOwner},
    {0x8105, &PstTaskFields::pDueDate},
    {0x803A, &PstTaskFields::pDueDate},
    {0x8104, &PstTaskFields::pStartDate},
    {0x803C, &PstTaskFields::pStartDate},
    {0x810F, &PstTaskFields::pDateCompleted},
    {0x811C, &PstTaskFields::nComplete},
    {0x8103, &PstTaskFields::nTeamTask},
    {0x8502, &PstTaskFields::pReminderTime},
    {0x851F, &PstTaskFields::pszReminderSoundFile},
    {0x851E, &PstTaskFields::nReminderPlaySound},
    {0x8102, &PstTaskFields::pPercentComplete},
};

using KindsBytes = std::vector<uint8_t>;

// Picks the text form and the expectations per layout at compile time, so one test body serves
// both file formats.
template <class L>
constexpr bool kKindsUnicode = L::kKind == PstKind::Unicode;

// An ASCII text in the file's form: UTF-16LE (Unicode) or the bytes (ANSI).
template <class L>
KindsBytes KindsText(std::string_view ascii) {
    // No terminator is added; the length of the value is what ends the text. "Ann" gives 41 00 6E
    // 00 6E 00 for Unicode and 41 6E 6E for ANSI. The input has to be ASCII, since widening a byte
    // with a zero yields the right UTF-16 unit only for characters that need no real conversion.
    KindsBytes out;
    for (const char c : ascii) {
        out.push_back(static_cast<uint8_t>(c));
        if (kKindsUnicode<L>) out.push_back(0);
    }
    return out;
}

// Shifts rather than a memory copy, so the bytes come out little-endian on a host of either byte
// order: 0x00AB8B00 becomes 00 8B AB 00.
KindsBytes KindsLe32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

using test::PstTestNoData;
using test::PstTestValue;

// Pads to four digits, so 0x001A prints as 001A. Besides labelling traces, the result becomes part
// of the probe text in KindsProbe, which makes a text value show which id it came from.
std::string KindsHex(uint32_t id) {
    char s[16];
    std::snprintf(s, sizeof s, "%04X", id);
    return s;
}

// The five kind sub-records an item has.
int KindsRecordCount(const PstItem& item) {
    // pMail is left out on purpose of this count: ids such as 0x804F and 0x80A2 create a mail
    // record before it is decided where the value goes, so a correct contact mapping may have one
    // as well. A result of 1 therefore means one kind record, not one record in total.
    return (item.pContact ? 1 : 0) + (item.pAppointment ? 1 : 0) + (item.pJournal ? 1 : 0) + (item.pNote ? 1 : 0) +
           (item.pTask ? 1 : 0);
}

// Whether a field still holds its empty value.
template <class Rec>
bool KindsIsEmpty(const Rec& rec, const PstFieldMember<Rec>& member) {
    // The variant says which member to look at but not its type, so the visitor is instantiated
    // for each pointer type and picks the matching notion of empty.
    return std::visit(
        [&](auto m) {
            const auto& place = rec.*m;
            using Place = std::remove_cvref_t<decltype(place)>;
            if constexpr (std::is_same_v<Place, PstText> || std::is_same_v<Place, PstBytes>) {
                // Text and bytes have an absent state of their own, so a stored value of length
                // zero does not count as empty here.
                return !place.has_value();
            } else {
                // Numbers, flags and sizes have no absent state, so a stored 0 looks the same as a
                // field never touched. A stray write is noticed only if it is nonzero, which is
                // why the probe values below avoid zero.
                return place == Place{};
            }
        },
        member);
}

// ---- The tables --------------------------------------------------------

// Each table holds exactly the (id, member) pairs of its list, the fields in
// member order with no field twice, and no id in two tables.
template <class Rec, size_t N>
void KindsCheckTable(const std::array<PstFieldDef<Rec>, N>& table, const std::vector<KindsExpect<Rec>>& expects,
                     size_t fields, std::set<uint32_t>& allIds) {
    // Sets make the comparison independent of row order and collapse exact duplicates, so order
    // and repeated fields need the separate offset checks in the loop.
    std::set<std::pair<uint32_t, size_t>> want, have;
    const auto key = [](const PstFieldMember<Rec>& m) {
        // Members are told apart by their form and their offset in the record.
        static const Rec probe{};
        // Pointers to members have no ordering and can't be set keys, so the byte offset inside a
        // sample record stands in for them. Members of one record lie at different offsets, and
        // the offset also grows in declaration order, which the order check relies on.
        return std::visit(
            [&](auto p) {
                return static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*p)) -
                                           reinterpret_cast<const char*>(&probe));
            },
            m);
    };
    for (const auto& e : expects) want.insert({e.id, key(e.member)});
    size_t lastOffset = 0;
    // Counts rows that introduce a field; alias rows, which give a further id for the same field,
    // are left out.
    size_t fieldRows = 0;
    for (const auto& f : table) {
        SCOPED_TRACE(f.name);
        // Id 0 marks a row that no property fills. It has no partner in the expected list, so
        // putting it in would make the two sets differ; the row still counts as a field below.
        if (f.id != 0) have.insert({f.id, key(f.member)});
        if ((f.flags & kPstFieldAlias) == 0) {
            ++fieldRows;
            // The first field may sit at offset 0, the starting value of lastOffset, and a strict
            // comparison would then fail for a correct table. From the second field on, strictly
            // growing offsets prove both the order and that no field appears twice.
            if (fieldRows > 1) {
                EXPECT_GT(key(f.member), lastOffset) << "fields out of member order";
            }
            lastOffset = key(f.member);
        } else {
            // lastOffset is not moved by an alias, so several aliases in a row, such as the five
            // further ids of pEndTime, are all held against the one field row they follow.
            EXPECT_EQ(key(f.member), lastOffset) << "an alias row follows its field";
        }
    }
    EXPECT_EQ(have, want);
    EXPECT_EQ(fieldRows, fields);
    // Ids are reduced to one entry each before they go into the shared set. Without that, 0x8056,
    // which fills two members of the contact record, would be reported as a clash with itself.
    std::set<uint32_t> ids;
    for (const auto& [id, offset] : have) ids.insert(id);
    // allIds is carried from one table to the next, so a failed insert means an earlier table
    // already claimed this id. The mapping could then not tell which record the value belongs to.
    for (const uint32_t id : ids) EXPECT_TRUE(allIds.insert(id).second) << std::hex << id << " in two tables";
}

// The field counts are not the list lengths. The contact list has 108 rows, of which two name
// pszOtherCity, giving 107 members; the callback field without a property brings it to 108. The
// appointment list has 29 rows, ten of them further ids for the start and end times, leaving 19.
// The same set goes through all five calls so that ids are compared across tables.
TEST(PstKindsTables, EachTableListsItsIdsAndFields) {
    std::set<uint32_t> all;
    KindsCheckTable(kPstContactFieldTable, kKindsContactIds, 108, all);
    KindsCheckTable(kPstAppointmentFieldTable, kKindsAppointmentIds, 19, all);
    KindsCheckTable(kPstJournalFieldTable, kKindsJournalIds, 7, all);
    KindsCheckTable(kPstNoteFieldTable, kKindsNoteIds, 5, all);
    KindsCheckTable(kPstTaskFieldTable, kKindsTaskIds, 13, all);
    // The one field no property fills.
    const auto callback = std::find_if(kPstContactFieldTable.begin(), kPstContactFieldTable.end(),
                                       [](const auto& f) { return (f.flags & kPstFieldNoProperty) != 0; });
    // Has to stop the test on failure, because the next lines dereference the iterator.
    ASSERT_NE(callback, kPstContactFieldTable.end());
    EXPECT_EQ(std::string_view(callback->name), "pszCallbackPhone");
    EXPECT_EQ(callback->id, 0u);
}

// ---- Every id through the mapping -----------------------------------------

template <class L>
std::unique_ptr<PstItem> KindsMap(std::vector<PstPropValue> values, int own = 1, bool cursor = false,
                                  PstPropRow* rowOut = nullptr) {
    // Runs one row of values through MapItemProperties on a fresh item, so nothing from an earlier
    // case can leak in. The layout L decides how text is decoded, own tells the mapping whether
    // the values are the item's own or an attachment's, and cursor picks the attachment they would
    // belong to.
    auto item = std::make_unique<PstItem>();
    item->AppendAttachment();
    // The attachment is appended first so that there is something to point at. The pointer does
    // not own it; the item does.
    if (cursor) item->pCurAttachment = item->pAttachments.get();
    PstPropRow row;
    row.rowCount = 1;
    row.values = std::move(values);
    // A non-fatal check, because the fatal form can't be used in a function that returns a value.
    // The caller gets the item even when the mapping reports an error.
    EXPECT_EQ(MapItemProperties<L>(&row, item.get(), own), 0);
    // Handed over after the mapping, not before, because callers check what the mapping did to the
    // values, such as whether their data was kept or dropped.
    if (rowOut != nullptr) *rowOut = std::move(row);
    return item;
}

// One value for an id, shaped by the member it fills, and a check of that
// member afterwards.
template <class L, class Rec>
std::pair<KindsBytes, std::function<void(const Rec&)>> KindsProbe(uint32_t id, const PstFieldMember<Rec>& member) {
    // The checks capture the member pointer and the expected value by copy, as they run after this
    // function has returned. Each branch shapes its bytes so that reading too few or too many of
    // them gives a wrong result instead of a lucky match.
    return std::visit(
        [&](auto m) -> std::pair<KindsBytes, std::function<void(const Rec&)>> {
            using Place = std::remove_cvref_t<decltype(std::declval<Rec>().*m)>;
            if constexpr (std::is_same_v<Place, PstText>) {
                // For id 0x3A06 the text is "v3A06", which is 10 bytes in Unicode and 5 in ANSI. A
                // value decoded with the wrong layout does not compare equal.
                const std::string text = "v" + KindsHex(id);
                return {KindsText<L>(text), [m, text](const Rec& r) { EXPECT_EQ(r.*m, text); }};
            } else if constexpr (std::is_same_v<Place, PstBytes>) {
                // The zero in the fourth place catches a copy that stops at a terminator, and the
                // last byte catches one that is cut short. All five bytes have to arrive
                // unchanged.
                const KindsBytes b = {0xB0, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0x00, 0x5A};
                return {b, [m, b](const Rec& r) { EXPECT_EQ(r.*m, b); }};
            } else if constexpr (std::is_same_v<Place, int32_t>) {
                // Id 0x8B00 gives 0x00AB8B00. The AB lies in the third byte, so a read of only two
                // bytes would return 0x8B00 and fail. The top byte is zero, which keeps the number
                // positive as an int32_t.
                const uint32_t n = 0x00AB0000u + id;
                return {KindsLe32(n), [m, n](const Rec& r) { EXPECT_EQ(r.*m, static_cast<int32_t>(n)); }};
            } else if constexpr (std::is_same_v<Place, uint16_t>) {
                // Only the first two of the four bytes count.
                return {KindsLe32(0xFFFF0000u | id), [m, id](const Rec& r) { EXPECT_EQ(r.*m, id & 0xFFFF); }};
            } else if constexpr (std::is_same_v<Place, bool>) {
                // The bytes are 00 01 00 00. A test of the first byte alone would see zero and
                // give false, so the flag is true only if the second byte is looked at too.
                return {KindsLe32(0x0100), [m](const Rec& r) { EXPECT_TRUE(r.*m); }};
            } else {
                // The null check function is a signal to KindsCheckEveryId, which then takes the
                // bytes from the other member of the same id and compares the size against them.
                return {{}, nullptr};  // a size: checked with the value it measures
            }
        },
        member);
}

// Maps each id alone into a fresh item and checks that it fills its
// member(s) of the expected sub-record and nothing else of the record.
template <class L, class Rec, size_t N>
void KindsCheckEveryId(const std::vector<KindsExpect<Rec>>& expects, const std::array<PstFieldDef<Rec>, N>& table,
                       std::unique_ptr<Rec> PstItem::*slot) {
    // Grouped by id because bytes and their size come from a single value: 0x8539 has to be mapped
    // once and checked against both pCompanies and cbCompanies. Mapped separately, each would make
    // the other look like a stray write.
    std::map<uint32_t, std::vector<PstFieldMember<Rec>>> byId;
    for (const auto& e : expects) byId[e.id].push_back(e.member);
    for (const auto& [id, members] : byId) {
        SCOPED_TRACE(KindsHex(id));
        KindsBytes bytes;
        std::vector<std::function<void(const Rec&)>> checks;
        bool hasSize = false;
        for (const auto& m : members) {
            auto [b, check] = KindsProbe<L, Rec>(id, m);
            if (check) {
                bytes = b;
                checks.push_back(check);
            } else {
                hasSize = true;
            }
        }
        // An id may have one data member and, beside it, a size. With two data members the later
        // probe would overwrite the bytes of the earlier, and with none there would be nothing to
        // map.
        ASSERT_EQ(checks.size(), 1u);
        PstPropRow row;
        const auto item = KindsMap<L>({PstTestValue(id, bytes)}, 1, false, &row);
        // slot names the record this id should have created. The check is fatal because rec is
        // bound to that record next.
        ASSERT_TRUE((*item).*slot);
        const Rec& rec = *((*item).*slot);
        checks.front()(rec);
        // Together with the slot check this shows that the value created the expected record and
        // no other kind's.
        EXPECT_EQ(KindsRecordCount(*item), 1);
        EXPECT_TRUE(row.values.at(0).HasData()) << "a mapped value keeps its data";
        for (const auto& f : table) {
            // The members of this id hold data by now, so they are skipped; the rest of the table,
            // including rows whose id is 0, has to be untouched. An alias row is skipped as well,
            // because its member compares equal to the one just filled.
            if (std::find(members.begin(), members.end(), f.member) != members.end()) continue;
            EXPECT_TRUE(KindsIsEmpty(rec, f.member)) << f.name;
        }
        if (hasSize) {
            const auto size = std::find_if(members.begin(), members.end(),
                                           [](const auto& m) { return std::holds_alternative<uint32_t Rec::*>(m); });
            // The size is that of the stored bytes, not a character count. For 0x8085 the probe
            // "v8085" gives 10 in Unicode and 5 in ANSI; for a bytes member it is 5 in both.
            EXPECT_EQ(rec.*std::get<uint32_t Rec::*>(*size), bytes.size());
        }
    }
}

template <class L>
class PstKindsMapTest : public ::testing::Test {};
using KindsLayouts = ::testing::Types<UnicodeLayout, AnsiLayout>;
// Runs the tests of this suite once for each layout, with TypeParam as the layout.
TYPED_TEST_SUITE(PstKindsMapTest, KindsLayouts);

TYPED_TEST(PstKindsMapTest, EveryIdFillsItsFieldAndNoOther) {
    using L = TypeParam;
    {
        // The braces around each group end its trace, so a failure names only the table it belongs
        // to. L is given explicitly, while the record type and the table size are deduced from the
        // arguments.
        SCOPED_TRACE("contact");
        KindsCheckEveryId<L>(kKindsContactIds, kPstContactFieldTable, &PstItem::pContact);
    }
    {
        SCOPED_TRACE("appointment");
        KindsCheckEveryId<L>(kKindsAppointmentIds, kPstAppointmentFieldTable, &PstItem::pAppointment);
    }
    {
        SCOPED_TRACE("journal");
        KindsCheckEveryId<L>(kKindsJournalIds, kPstJournalFieldTable, &PstItem::pJournal);
    }
    {
        SCOPED_TRACE("sticky note");
        KindsCheckEveryId<L>(kKindsNoteIds, kPstNoteFieldTable, &PstItem::pNote);
    }
    {
        SCOPED_TRACE("task");
        KindsCheckEveryId<L>(kKindsTaskIds, kPstTaskFieldTable, &PstItem::pTask);
    }
}

// ---- Edge cases --------------------------------------------------------

struct KindsCase {
    const char* what;
    std::vector<PstPropValue> values;
    // 1 maps the values as the item's own properties; 0 maps them as an attachment's, and
    // EdgeCases then also sets the current attachment.
    int own = 1;
    // Gets the row as it is after the mapping, because some rules are about which values keep
    // their data rather than about fields. A fatal failure inside it leaves only this function, so
    // the cases that follow still run.
    std::function<void(const PstItem&, const PstPropRow&)> check;
};

// A double as a file stores it (little-endian).
KindsBytes KindsDouble(double d) {
    // The bit pattern is taken as an integer first, which makes the byte order independent of the
    // host. 0.375 is 0x3FD8000000000000 and comes out as 00 00 00 00 00 00 D8 3F.
    const auto bits = std::bit_cast<uint64_t>(d);
    KindsBytes b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return b;
}

// Eight bytes, lowest first. Time fields are kept as raw bytes, so expected values are built with
// this same function and compared byte by byte.
KindsBytes KindsTime(uint64_t t) {
    KindsBytes b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(t >> (8 * i)));
    return b;
}

// A keyword-shaped value: the string count, then filler to size bytes.
KindsBytes KindsKeywordValue(uint32_t count, size_t size) {
    // size has to be at least 4, or the resize would cut into the count. The filler stands where
    // string offsets would be and is no usable offset, so these cases depend on the count and the
    // total size alone.
    KindsBytes b = KindsLe32(count);
    b.resize(size, 0x41);
    return b;
}

template <class L>
std::vector<KindsCase> KindsCases() {
    const auto t = [](std::string_view s) { return KindsText<L>(s); };
    // A compile-time constant, so the check functions below can read it without a capture.
    constexpr bool uni = kKindsUnicode<L>;
    std::vector<KindsCase> c;
    // The exception to the usual rule that a later value replaces an earlier one. 0x3A27 and
    // 0x3A5F share the field, and a file holding both keeps "Leeds", the one met first.
    c.push_back({"other city: the first of 0x3A27 and 0x3A5F stays",
                 {PstTestValue(0x3A27, t("Leeds")), PstTestValue(0x3A5F, t("York"))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pContact);
                     EXPECT_EQ(item.pContact->pszOtherCity, "Leeds");
                 }});
    c.push_back({"other city from 0x3A5F alone",
                 {PstTestValue(0x3A5F, t("York"))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pContact);
                     EXPECT_EQ(item.pContact->pszOtherCity, "York");
                 }});
    // First means first with data: the empty 0x3A27 must not block the field, or "York" would be
    // lost.
    c.push_back({"other city: a first value without data does not count",
                 {PstTestNoData(0x3A27, 0), PstTestValue(0x3A5F, t("York"))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pContact);
                     EXPECT_EQ(item.pContact->pszOtherCity, "York");
                 }});
    // Two fields have similar names, but only pszCallback has an id. The table row of the other
    // one carries id 0, and a property whose id really is 0 must not match it. That value ends up
    // without data, which is how a value that nothing took differs from a mapped one.
    c.push_back({"callback number fills pszCallback; id 0 is not a field's",
                 {PstTestValue(0x3A02, t("555 0100")), PstTestValue(0x0000, t("zero"))},
                 1,
                 [](const PstItem& item, const PstPropRow& row) {
                     ASSERT_TRUE(item.pContact);
                     EXPECT_EQ(item.pContact->pszCallback, "555 0100");
                     EXPECT_FALSE(item.pContact->pszCallbackPhone);
                     EXPECT_FALSE(row.values[1].HasData());
                 }});
    // The three values have different lengths and show the two-byte rule from both sides: 00 01 is
    // true through its second byte, while 00 00 01 00 is false because its set bit lies beyond the
    // first two.
    c.push_back({"gender, mail permission and rich info",
                 {PstTestValue(0x3A4D, {2, 0}), PstTestValue(0x3A0E, {0x00, 0x01}), PstTestValue(0x3A40, {0, 0, 1, 0})},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pContact);
                     EXPECT_EQ(item.pContact->wGender, 2);
                     EXPECT_TRUE(item.pContact->bMailPermission);
                     EXPECT_FALSE(item.pContact->bSendRichInfo);  // only the first two bytes count
                 }});
    // Unlike its neighbours this field is bytes, not text, so no decoding takes place. "Paris"
    // stays 10 bytes in Unicode and 5 in ANSI, and code that shows it has to know the layout.
    c.push_back({"business city kept as the file's bytes",
                 {PstTestValue(0x8046, t("Paris"))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pContact && item.pContact->pBusinessCity);
                     const KindsBytes want = uni ? KindsBytes{'P', 0, 'a', 0, 'r', 0, 'i', 0, 's', 0}
                                                 : KindsBytes{'P', 'a', 'r', 'i', 's'};
                     EXPECT_EQ(*item.pContact->pBusinessCity, want);
                 }});
    // One value feeds two places, the item's display name and the contact's file-as. As a result a
    // plain mail can have a contact record; the kind of an item is told by nType, not by which
    // records exist.
    c.push_back({"a mail with a display name gets it as file-as",
                 {PstTestValue(0x001A, t("IPM.Note")), PstTestValue(0x3001, t("Ann Lee"))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     EXPECT_EQ(item.nType, PST_ITEM_MAIL);
                     EXPECT_EQ(item.pszDisplayName, "Ann Lee");
                     ASSERT_TRUE(item.pContact);
                     EXPECT_EQ(item.pContact->pszFileAs, "Ann Lee");
                 }});
    // With own at 0 the item's names must not be overwritten by those of an attachment, yet the
    // other kind ids still go to the item. The two names passed over keep their data, unlike a
    // value with an unknown id.
    c.push_back({"attachment call: display and full name passed over, kind ids mapped",
                 {PstTestValue(0x3001, t("att.txt")), PstTestValue(0x8005, t("Full Name")),
                  PstTestValue(0x3A06, t("Given")), PstTestValue(0x8B00, KindsLe32(3))},
                 0,
                 [](const PstItem& item, const PstPropRow& row) {
                     EXPECT_FALSE(item.pszDisplayName);
                     ASSERT_TRUE(item.pContact);
                     EXPECT_FALSE(item.pContact->pszFileAs);
                     EXPECT_FALSE(item.pContact->pszFullName);
                     EXPECT_EQ(item.pContact->pszGivenName, "Given");
                     ASSERT_TRUE(item.pNote);
                     EXPECT_EQ(item.pNote->nColor, 3);
                     for (const PstPropValue& v : row.values) EXPECT_TRUE(v.HasData());
                 }});
    c.push_back({"full name from the item's own properties",
                 {PstTestValue(0x8005, t("Ann B. Lee"))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pContact);
                     EXPECT_EQ(item.pContact->pszFullName, "Ann B. Lee");
                 }});
    // The same bytes go to different records by layout. Only the ANSI mapping accepts an unnamed
    // 0x804F as keywords because of its shape, and it then keeps the value whole, count included,
    // so cbKeywords is 20. In Unicode the value is read as text for the user field.
    c.push_back({"0x804F of 20 bytes with first word 3: keywords in ANSI, user field in Unicode",
                 {PstTestValue(0x804F, KindsKeywordValue(3, 20))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pMail);  // made before the test in both
                     if (uni) {
                         EXPECT_FALSE(item.pMail->pKeywords);
                         ASSERT_TRUE(item.pContact);
                         EXPECT_TRUE(item.pContact->pszUserField1);
                     } else {
                         EXPECT_EQ(item.pMail->pKeywords, KindsKeywordValue(3, 20));
                         EXPECT_EQ(item.pMail->cbKeywords, 20u);
                         EXPECT_FALSE(item.pContact);
                     }
                 }});
    // The name settles what the shape alone could not: the Unicode mapping, which refuses the same
    // 20 bytes without a name, now takes them.
    c.push_back({"0x804F named Keywords is taken in both",
                 {PstTestValue(0x804F, KindsKeywordValue(3, 20), "Keywords")},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pMail);
                     EXPECT_EQ(item.pMail->cbKeywords, 20u);
                     EXPECT_FALSE(item.pContact);
                 }});
    // The count of 3 is as before and only the size has changed, so this isolates the size test.
    // The mail record exists all the same, because it is made before that test.
    c.push_back({"0x804F of 12 bytes is too small for keywords and fills the user field",
                 {PstTestValue(0x804F, KindsKeywordValue(3, 12))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pMail);
                     EXPECT_FALSE(item.pMail->pKeywords);
                     ASSERT_TRUE(item.pContact);
                     EXPECT_TRUE(item.pContact->pszUserField1);
                 }});
    c.push_back({"0x80A2 without a name: the e-mail 3 type, mail record made first",
                 {PstTestValue(0x80A2, t("SMTP"))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     EXPECT_TRUE(item.pMail);
                     ASSERT_TRUE(item.pContact);
                     EXPECT_EQ(item.pContact->pszEmail3AddrType, "SMTP");
                 }});
    c.push_back({"0x80A2 named Keywords goes to the keywords",
                 {PstTestValue(0x80A2, KindsKeywordValue(2, 24), "Keywords")},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pMail);
                     EXPECT_EQ(item.pMail->pKeywords, KindsKeywordValue(2, 24));
                     EXPECT_FALSE(item.pContact);
                 }});
    // The name commits the value to the keywords. When the shape then fails, with 4 bytes holding
    // nothing but the count, there is no falling back to the contact field of 0x80A0; the value
    // counts as handled and keeps its data.
    c.push_back({"0x80A0 named Keywords but not keyword-shaped stores nothing",
                 {PstTestValue(0x80A0, KindsLe32(2), "Keywords")},
                 1,
                 [](const PstItem& item, const PstPropRow& row) {
                     ASSERT_TRUE(item.pMail);
                     EXPECT_FALSE(item.pMail->pKeywords);
                     EXPECT_FALSE(item.pContact);
                     EXPECT_TRUE(row.values[0].HasData());
                 }});
    // Differs from 0x804F and 0x80A2 in two ways: without the name no mail record is made, and the
    // shape is not considered, even in ANSI.
    c.push_back({"0x801C without a name fills the other address even when keyword-shaped",
                 {PstTestValue(0x801C, KindsKeywordValue(2, 20))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     EXPECT_FALSE(item.pMail);
                     ASSERT_TRUE(item.pContact);
                     EXPECT_TRUE(item.pContact->pszOtherAddress);
                 }});
    // The sizes 24 and 40 tell the two values apart. The second one is dropped, not passed on to
    // the other address that 0x801C would otherwise fill.
    c.push_back({"keywords: the first taken stays",
                 {PstTestValue(0x80A2, KindsKeywordValue(2, 24), "Keywords"),
                  PstTestValue(0x801C, KindsKeywordValue(3, 40), "Keywords")},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pMail);
                     EXPECT_EQ(item.pMail->cbKeywords, 24u);
                     EXPECT_FALSE(item.pContact);
                 }});
    c.push_back({"a later value replaces a contact field",
                 {PstTestValue(0x3A06, t("Ann")), PstTestValue(0x3A06, t("Anna"))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pContact);
                     EXPECT_EQ(item.pContact->pszGivenName, "Anna");
                 }});
    // Several ids share a time field, and here the later value replaces the earlier, the opposite
    // of the other city. 100 is stored first and 200 takes its place.
    c.push_back({"start time: 0x8235 after 0x820D wins; end time from 0x80AC",
                 {PstTestValue(0x820D, KindsTime(100)), PstTestValue(0x8235, KindsTime(200)),
                  PstTestValue(0x80AC, KindsTime(300))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pAppointment);
                     EXPECT_EQ(item.pAppointment->pStartTime, KindsTime(200));
                     EXPECT_EQ(item.pAppointment->pEndTime, KindsTime(300));
                 }});
    // The same two ids swapped, which shows that the position in the row decides and that neither
    // id has precedence.
    c.push_back({"start time: whichever comes last wins",
                 {PstTestValue(0x8235, KindsTime(200)), PstTestValue(0x820D, KindsTime(100))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pAppointment);
                     EXPECT_EQ(item.pAppointment->pStartTime, KindsTime(100));
                 }});
    c.push_back({"journal type: 0x8712 after 0x8700 wins",
                 {PstTestValue(0x8700, t("Phone call")), PstTestValue(0x8712, t("Telefonat"))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pJournal);
                     EXPECT_EQ(item.pJournal->pszLogType, "Telefonat");
                 }});
    // Five different numbers, so that any two fields exchanged would show, width and height above
    // all: the height has id 0x8B03 and the width 0x8B02.
    c.push_back({"sticky note: width and height in their fields",
                 {PstTestValue(0x8B00, KindsLe32(2)), PstTestValue(0x8B02, KindsLe32(300)),
                  PstTestValue(0x8B03, KindsLe32(200)), PstTestValue(0x8B04, KindsLe32(10)),
                  PstTestValue(0x8B05, KindsLe32(20))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pNote);
                     EXPECT_EQ(item.pNote->nColor, 2);
                     EXPECT_EQ(item.pNote->nWidth, 300);
                     EXPECT_EQ(item.pNote->nHeight, 200);
                     EXPECT_EQ(item.pNote->nX, 10);
                     EXPECT_EQ(item.pNote->nY, 20);
                 }});
    // The second value claims a size of 4 but has no data to read. The 5 stored before it has to
    // survive and must not be reset to 0.
    c.push_back({"a number value without data leaves the number",
                 {PstTestValue(0x8B00, KindsLe32(5)), PstTestNoData(0x8B00, 4)},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pNote);
                     EXPECT_EQ(item.pNote->nColor, 5);
                 }});
    // The double is stored undecoded. Both sides come from the same bit pattern, so it does not
    // matter that 0.3 has no exact binary form.
    c.push_back({"task percent complete: the double's 8 bytes",
                 {PstTestValue(0x8102, KindsDouble(0.3))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pTask);
                     EXPECT_EQ(item.pTask->pPercentComplete, KindsDouble(0.3));
                 }});
    // Each pair runs in a different id order, 0x8105 before 0x803A but 0x803C before 0x8104, so a
    // rule that favoured the higher or the lower id would fail on one of them.
    c.push_back({"task dates: the later id of each pair wins",
                 {PstTestValue(0x8105, KindsTime(1)), PstTestValue(0x803A, KindsTime(2)),
                  PstTestValue(0x803C, KindsTime(3)), PstTestValue(0x8104, KindsTime(4))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pTask);
                     EXPECT_EQ(item.pTask->pDueDate, KindsTime(2));
                     EXPECT_EQ(item.pTask->pStartDate, KindsTime(4));
                 }});
    c.push_back({"0x8085 without data: no text, size 0",
                 {PstTestNoData(0x8085, 0)},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pAppointment);
                     EXPECT_FALSE(item.pAppointment->pszProp8085);
                     EXPECT_EQ(item.pAppointment->cbProp8085, 0u);
                 }});
    // Text and size are updated independently. The empty second value leaves "abc" alone but still
    // sets the size to 9, so after this the size no longer measures the text and can't be used as
    // its length.
    c.push_back({"0x8085 as text with its byte size; a later value without data keeps the text",
                 {PstTestValue(0x8085, t("abc")), PstTestNoData(0x8085, 9)},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pAppointment);
                     EXPECT_EQ(item.pAppointment->pszProp8085, "abc");
                     EXPECT_EQ(item.pAppointment->cbProp8085, 9u);
                 }});
    // A size can be nonzero while its bytes are absent: 0x8056 leaves 7 beside an empty field.
    // Code reading such a pair has to test the bytes first and not rely on the size.
    c.push_back({"value-bytes sizes are stored without data",
                 {PstTestNoData(0x8056, 7), PstTestValue(0x8539, {1, 2, 3})},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pContact && item.pJournal);
                     EXPECT_FALSE(item.pContact->pProp8056);
                     EXPECT_EQ(item.pContact->cbProp8056, 7u);
                     EXPECT_EQ(item.pJournal->pCompanies, (KindsBytes{1, 2, 3}));
                     EXPECT_EQ(item.pJournal->cbCompanies, 3u);
                 }});
    // A mail with a reminder does not become an appointment: nType stays mail although the record
    // exists. The loop also covers the table rows for start and end, so the missing times are
    // known to be empty and not just unchecked.
    c.push_back({"a mail with a reminder delta gets an appointment record holding only it",
                 {PstTestValue(0x001A, t("IPM.Note")), PstTestValue(0x8501, KindsLe32(15))},
                 1,
                 [](const PstItem& item, const PstPropRow&) {
                     EXPECT_EQ(item.nType, PST_ITEM_MAIL);
                     ASSERT_TRUE(item.pAppointment);
                     EXPECT_EQ(item.pAppointment->nReminderDelta, 15);
                     for (const auto& f : kPstAppointmentFieldTable)
                         if (f.id != 0x8501) {
                             EXPECT_TRUE(KindsIsEmpty(*item.pAppointment, f.member)) << f.name;
                         }
                     EXPECT_EQ(KindsRecordCount(item), 1);
                 }});
    return c;
}

TYPED_TEST(PstKindsMapTest, EdgeCases) {
    using L = TypeParam;
    // The temporary vector lives until the loop ends, so the references into it stay valid.
    for (KindsCase& c : KindsCases<L>()) {
        SCOPED_TRACE(c.what);
        PstPropRow row;
        // The values are copied into the call. An attachment case sets the cursor as well as own,
        // so that the mapping finds the current attachment it expects in such a call.
        const auto item = KindsMap<L>(c.values, c.own, c.own == 0, &row);
        c.check(*item, row);
    }
}

// ---- A generated file holding one item of each kind ---------------------

template <class L>
using KindsFileIndex = test::PstTestFoundIndex<L>;

// Numeric names used by the generated items, each stored under a
// file-specific id 0x8600 + its position here (ascending, so the property
// context keeps this order).
constexpr uint32_t kKindsNamed[] = {0x8005, 0x8046, 0x8083, 0x8205, 0x8208, 0x820D, 0x820E, 0x8501,
                                    0x8101, 0x8105, 0x811C, 0x811F, 0x8700, 0x8706, 0x8707, 0x8712,
                                    0x8B00, 0x8B02, 0x8B03, 0x8B04, 0x8B05, 0x8102};
// The string-named "Keywords" property lands on file id 0x801C.
constexpr uint16_t kKindsKeywordsIndex = 0x1C;

// Turns a field's id into the one used inside the generated file. 0x8501 is at position 7 and
// becomes 0x8607, an id that no field table lists, so the value reaches its field only if the
// reader translates it back through the file's name map.
uint16_t KindsFileId(uint32_t lid) {
    for (size_t i = 0; i < std::size(kKindsNamed); ++i)
        if (kKindsNamed[i] == lid) return static_cast<uint16_t>(0x8600 + i);
    // Reports the mistake and carries on, since a fatal failure isn't possible in a function with
    // a result. It means an id was used in KindsSpec without being added to kKindsNamed.
    ADD_FAILURE() << "no file id for " << std::hex << lid;
    return 0;
}

constexpr uint64_t kKindsStart = 0x01DA1F2E3D4C5B6Aull;
// One more than the start, so the two differ only in the lowest byte, 6B against 6A. That is
// enough to catch start and end being exchanged, or the low byte being lost.
constexpr uint64_t kKindsEnd = 0x01DA1F2E3D4C5B6Bull;
constexpr uint64_t kKindsDue = 0x01DA200000000000ull;

// The keyword list "Red", "Blue" as a multi-valued string: count, offsets,
// then the strings in the file's text form.
template <class L>
KindsBytes KindsKeywordList() {
    const KindsBytes red = KindsText<L>("Red"), blue = KindsText<L>("Blue");
    KindsBytes b = KindsLe32(2);
    // Offsets count from the start of the value, and the count plus two offsets take 12 bytes. In
    // Unicode "Red" is 6 bytes, so "Blue" starts at 18 and the value is 26 long; in ANSI it starts
    // at 15 and the value is 19 long. The last string ends where the value ends.
    const KindsBytes o1 = KindsLe32(12), o2 = KindsLe32(static_cast<uint32_t>(12 + red.size()));
    b.insert(b.end(), o1.begin(), o1.end());
    b.insert(b.end(), o2.begin(), o2.end());
    b.insert(b.end(), red.begin(), red.end());
    b.insert(b.end(), blue.begin(), blue.end());
    return b;
}

template <class L>
test::PstGenSpec KindsSpec() {
    using P = test::PstGenProp;
    const auto named = [](uint32_t lid) { return KindsFileId(lid); };
    test::PstGenSpec spec;
    spec.format = kKindsUnicode<L> ? test::PstGenFormat::Unicode : test::PstGenFormat::Ansi;
    // Drops whatever entries a new spec starts with, so the name map holds just the numeric names
    // and "Keywords".
    spec.namedProps.clear();
    // The index and the file id have to stay in step: a name at index 0x600 + i is used by
    // properties with id 0x8600 + i, which is what KindsFileId returns.
    for (size_t i = 0; i < std::size(kKindsNamed); ++i)
        spec.namedProps.push_back({static_cast<uint16_t>(0x600 + i), 3, kKindsNamed[i], ""});
    // Index 0x1C makes the file id 0x801C, which is also the contact id of the other address. A
    // reader that ignored the name would put the keyword list in pszOtherAddress, and the file
    // test checks that it does not.
    spec.namedProps.push_back({kKindsKeywordsIndex, 2, 0, "Keywords"});

    test::PstGenMessage contact;
    contact.messageClass = "IPM.Contact";
    contact.subject = "Ann Lee";
    // Both other city ids are present, so the first-stays rule is tested on a real file too. The
    // keyword property's type and its bytes both depend on the layout and have to change together.
    contact.extraProps = {
        P::Text(0x3001, "Lee, Ann"),
        P::Text(0x3A06, "Ann"),
        P::Text(0x3A11, "Lee"),
        P::Text(0x3A08, "+44 20 7946 0000"),
        P::Raw(0x3A4D, 0x0002, {2, 0}),
        P::Bool(0x3A0E, true),
        P::Text(0x3A27, "Leeds"),
        P::Text(0x3A5F, "York"),
        P::Text(named(0x8005), "Ann B. Lee"),
        P::Text(named(0x8046), "Paris"),
        P::Text(named(0x8083), "ann@example.com"),
        P::Raw(0x8000 + kKindsKeywordsIndex, kKindsUnicode<L> ? 0x101F : 0x101E, KindsKeywordList<L>())};

    test::PstGenMessage appointment;
    appointment.messageClass = "IPM.Appointment";
    appointment.subject = "Budget review";
    appointment.extraProps = {P::Long(named(0x8205), 2), P::Text(named(0x8208), "Room 4"),
                              P::Time(named(0x820D), kKindsStart), P::Time(named(0x820E), kKindsEnd),
                              P::Long(named(0x8501), 15)};

    test::PstGenMessage journal;
    journal.messageClass = "IPM.Activity";
    journal.subject = "Call with Bob";
    // "Phone call" and "Telefonat" go to the same field. 0x8700 is stored as 0x860C and 0x8712 as
    // 0x860F, so the second comes later in the property context and is the one that remains.
    journal.extraProps = {P::Text(named(0x8700), "Phone call"), P::Time(named(0x8706), kKindsStart),
                          P::Long(named(0x8707), 25), P::Text(named(0x8712), "Telefonat")};

    test::PstGenMessage note;
    note.messageClass = "IPM.StickyNote";
    note.subject = "Buy milk";
    note.extraProps = {P::Long(named(0x8B00), 3), P::Long(named(0x8B02), 300), P::Long(named(0x8B03), 200),
                       P::Long(named(0x8B04), 40), P::Long(named(0x8B05), 50)};

    test::PstGenMessage task;
    task.messageClass = "IPM.Task";
    task.subject = "File the report";
    // The percent complete is at the last position of kKindsNamed, hence file id 0x8615. Its value
    // 0.375 is exact in binary.
    task.extraProps = {P::Long(named(0x8101), 1), P::Time(named(0x8105), kKindsDue), P::Bool(named(0x811C), true),
                       P::Text(named(0x811F), "Cy"), P::Raw(named(0x8102), 0x0005, KindsDouble(0.375))};

    // The order of these folders fixes the positions the tests use in report.messageNids: 0
    // contact, 1 appointment, 2 journal entry, 3 note, 4 task. A new folder placed in between
    // would shift them.
    spec.folders = {{"Contacts", "IPF.Contact", {contact}, {}, 0},
                    {"Calendar", "IPF.Appointment", {appointment}, {}, 0},
                    {"Journal", "IPF.Journal", {journal}, {}, 0},
                    {"Notes", "IPF.StickyNote", {note}, {}, 0},
                    {"Tasks", "IPF.Task", {task}, {}, 0}};
    return spec;
}

template <class L>
class PstKindsFileTest : public ::testing::Test {};
TYPED_TEST_SUITE(PstKindsFileTest, KindsLayouts);

TYPED_TEST(PstKindsFileTest, EachKindReadsWithItsFields) {
    using L = TypeParam;
    test::TempDir dir;
    const auto path = dir.path() / "kinds.pst";
    test::PstGenReport report;
    std::string error;
    ASSERT_TRUE(test::Write(path, KindsSpec<L>(), error, &report)) << error;
    // Guards the fixed positions 0 to 4 used below, one for each generated message.
    ASSERT_EQ(report.messageNids.size(), 5u);
    KindsFileIndex<L> f;
    ASSERT_TRUE(f.Open(path));
    // Without a name map the file ids from 0x8600 on could not be traced back to fields, and the
    // checks would fail one by one without showing the common cause.
    ASSERT_FALSE(f.index.namedProps.empty());

    const auto contact = f.Read(report.messageNids[0]);
    ASSERT_TRUE(contact);
    EXPECT_EQ(contact->nType, PST_ITEM_CONTACT);
    ASSERT_TRUE(contact->pContact);
    const PstContactFields& c = *contact->pContact;
    // Taken from 0x3001, not from the subject "Ann Lee", which differs so that the two can't be
    // confused.
    EXPECT_EQ(contact->pszDisplayName, "Lee, Ann");
    EXPECT_EQ(c.pszFileAs, "Lee, Ann");
    EXPECT_EQ(c.pszGivenName, "Ann");
    EXPECT_EQ(c.pszSurname, "Lee");
    EXPECT_EQ(c.pszBusinessPhone, "+44 20 7946 0000");
    EXPECT_EQ(c.wGender, 2);
    EXPECT_TRUE(c.bMailPermission);
    // "York" is in the file as well, under the higher id 0x3A5F, and loses because it is met
    // later.
    EXPECT_EQ(c.pszOtherCity, "Leeds");
    EXPECT_EQ(c.pszFullName, "Ann B. Lee");
    EXPECT_EQ(c.pBusinessCity, KindsText<L>("Paris"));
    EXPECT_EQ(c.pszEmail1Address, "ann@example.com");
    EXPECT_FALSE(c.pszOtherAddress);  // the "Keywords" value went to the keywords
    ASSERT_TRUE(contact->pMail);
    // The whole value is kept, with count and offsets, so whoever reads the keywords has to walk
    // the offsets.
    EXPECT_EQ(contact->pMail->pKeywords, KindsKeywordList<L>());
    EXPECT_EQ(contact->pMail->cbKeywords, KindsKeywordList<L>().size());

    const auto appointment = f.Read(report.messageNids[1]);
    ASSERT_TRUE(appointment);
    EXPECT_EQ(appointment->nType, PST_ITEM_APPOINTMENT);
    ASSERT_TRUE(appointment->pAppointment);
    EXPECT_EQ(appointment->pAppointment->nBusyStatus, 2);
    EXPECT_EQ(appointment->pAppointment->pszLocation, "Room 4");
    EXPECT_EQ(appointment->pAppointment->pStartTime, KindsTime(kKindsStart));
    EXPECT_EQ(appointment->pAppointment->pEndTime, KindsTime(kKindsEnd));
    EXPECT_EQ(appointment->pAppointment->nReminderDelta, 15);

    const auto journal = f.Read(report.messageNids[2]);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->nType, PST_ITEM_JOURNAL);
    ASSERT_TRUE(journal->pJournal);
    EXPECT_EQ(journal->pJournal->pszLogType, "Telefonat");
    EXPECT_EQ(journal->pJournal->pLogStart, KindsTime(kKindsStart));
    EXPECT_EQ(journal->pJournal->nLogDuration, 25);

    const auto note = f.Read(report.messageNids[3]);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->nType, PST_ITEM_STICKY_NOTE);
    ASSERT_TRUE(note->pNote);
    EXPECT_EQ(note->pNote->nColor, 3);
    EXPECT_EQ(note->pNote->nWidth, 300);
    EXPECT_EQ(note->pNote->nHeight, 200);
    EXPECT_EQ(note->pNote->nX, 40);
    EXPECT_EQ(note->pNote->nY, 50);

    const auto task = f.Read(report.messageNids[4]);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->nType, PST_ITEM_TASK);
    ASSERT_TRUE(task->pTask);
    EXPECT_EQ(task->pTask->nStatus, 1);
    EXPECT_EQ(task->pTask->pDueDate, KindsTime(kKindsDue));
    // Written as a boolean property but held as a number, so true has to arrive as exactly 1.
    EXPECT_EQ(task->pTask->nComplete, 1);
    EXPECT_EQ(task->pTask->pszOwner, "Cy");
    // The percent complete's double, in both layouts.
    EXPECT_EQ(task->pTask->pPercentComplete, KindsDouble(0.375));

    // Each item has only its own kind's record (a task or journal entry has
    // no contact, and so on).
    EXPECT_EQ(KindsRecordCount(*appointment), 1);
    EXPECT_EQ(KindsRecordCount(*journal), 1);
    EXPECT_EQ(KindsRecordCount(*note), 1);
    EXPECT_EQ(KindsRecordCount(*task), 1);
}

// The "Key: value" lines of one of pffexport's item files.
std::map<std::string, std::string> KindsPffexportValues(const std::filesystem::path& txt) {
    std::map<std::string, std::string> out;
    std::ifstream in(txt);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first colon, so a value may contain further colons. Lines without one,
        // such as headings or blank lines, are passed over.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Only tabs are skipped, and a leading space would stay in the value. "Given name:", two
        // tabs and "Ann" give "Ann"; a key with nothing but tabs after it gets an empty string.
        const size_t value = line.find_first_not_of('\t', colon + 1);
        // emplace keeps the first entry when a key is repeated.
        out.emplace(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    return out;
}

// Compares the reader with an independent program on the same file. The generator and this reader
// could share a misunderstanding of the format and still agree with each other; the contact and
// the appointment are held against a second opinion here.
TYPED_TEST(PstKindsFileTest, ContactAndAppointmentAgreeWithPffexport) {
    using L = TypeParam;
    REQUIRE_TOOL("pffexport");
    test::TempDir dir;
    const auto path = dir.path() / "kinds.pst";
    test::PstGenReport report;
    std::string error;
    ASSERT_TRUE(test::Write(path, KindsSpec<L>(), error, &report)) << error;
    const auto target = dir.path() / "out";
    // The quotes keep a temporary path with spaces in one piece. The output is discarded, which
    // leaves the exit status as the only sign of failure.
    const std::string cmd = "pffexport -q -t '" + target.string() + "' '" + path.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // The tool adds ".export" to the target it was given and numbers the items of a folder from 1,
    // so the single contact is in Contact00001.
    const auto top = std::filesystem::path(target.string() + ".export") / "Top of Personal Folders";
    const auto contactTxt = KindsPffexportValues(top / "Contacts" / "Contact00001" / "Contact.txt");
    const auto appointmentTxt = KindsPffexportValues(top / "Calendar" / "Appointment00001" / "Appointment.txt");
    ASSERT_FALSE(contactTxt.empty());
    ASSERT_FALSE(appointmentTxt.empty());

    KindsFileIndex<L> f;
    ASSERT_TRUE(f.Open(path));
    const auto contact = f.Read(report.messageNids[0]);
    const auto appointment = f.Read(report.messageNids[1]);
    ASSERT_TRUE(contact && contact->pContact && appointment && appointment->pAppointment);
    // An absent key gives a marker text, so the failure message shows that the tool did not print
    // the line, where an empty string could pass for an empty value.
    const auto at = [](const std::map<std::string, std::string>& m, const char* key) {
        const auto it = m.find(key);
        return it == m.end() ? std::string("(missing)") : it->second;
    };
    EXPECT_EQ(contact->pContact->pszGivenName, at(contactTxt, "Given name"));
    EXPECT_EQ(contact->pContact->pszSurname, at(contactTxt, "Surname"));
    EXPECT_EQ(contact->pContact->pszEmail1Address, at(contactTxt, "Email address 1"));
    EXPECT_EQ(contact->pContact->pszBusinessPhone, at(contactTxt, "Business phone number 1"));
    EXPECT_EQ(appointment->pAppointment->pszLocation, at(appointmentTxt, "Location"));
    char busy[16];
    // Formatted the way the tool prints it, since its output is text: a busy status of 2 becomes
    // "0x00000002". The cast is needed because the format expects an unsigned number.
    std::snprintf(busy, sizeof busy, "0x%08x", static_cast<uint32_t>(appointment->pAppointment->nBusyStatus));
    EXPECT_EQ(busy, at(appointmentTxt, "Busy status"));
}

}  // namespace
}  // namespace morvane::pst
