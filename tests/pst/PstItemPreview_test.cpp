// The HTML pages of appointments, contacts, journal entries, sticky notes,
// tasks and distribution lists: golden pages per kind and layout from
// hand-made items, the date forms, escaping of item values, the hand-over in
// row and preview mode through a recording sink, and items of a generated
// file read back and previewed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PstGen.h"
#include "PstTestIndex.h"
#include "TestPaths.h"
#include "TestRun.h"
#include "pst/PstItem.h"
#include "pst/PstItemPreviewDetail.h"
#include "pst/PstLayout.h"
#include "pst/PstPreview.h"

namespace morvane::pst {
namespace {

using detail::AppointmentPage;
using detail::ContactPage;
using detail::DistListPage;
using detail::JournalPage;
using detail::StickyNotePage;
using detail::TaskPage;

constexpr PstKind kIpU = PstKind::Unicode;
constexpr PstKind kIpA = PstKind::Ansi;

// Local time is UTC in these tests unless a test says otherwise.
class IpTimeZone {
public:
    explicit IpTimeZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    ~IpTimeZone() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    IpTimeZone(const IpTimeZone&) = delete;
    IpTimeZone& operator=(const IpTimeZone&) = delete;
};

class IpEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!test::RunsTestsOf(__FILE__)) return;
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
[[maybe_unused]] const auto* const kIpEnv = ::testing::AddGlobalTestEnvironment(new IpEnvironment);

// FILETIME bytes of seconds since 1970 UTC.
std::vector<uint8_t> IpTime(int64_t unixSeconds) {
    const uint64_t ft = static_cast<uint64_t>(unixSeconds * 10000000 + 116444736000000000LL);
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(ft >> (8 * i));
    return b;
}

constexpr int64_t kIpMarch2013 = 1363343400;  // 2013-03-15 10:30:00 UTC
constexpr const char* kIpMarch2013Text = "Friday, March 15, 2013 10:30:00";
constexpr int64_t kIpLeapDay = 1709193909;  // 2024-02-29 08:05:09 UTC
constexpr const char* kIpLeapDayText = "Thursday, February 29, 2024 08:05:09";
constexpr int64_t kIp1960 = -315619200;
constexpr int64_t kIp4501 = 79870665600;
constexpr int64_t kIpLast = 32535215999;  // 3000-12-31 23:59:59 UTC

void IpSubject(PstItem& item, std::string text) {
    item.Mail().pSubject.emplace();
    item.pMail->pSubject->pszText = std::move(text);
}

// ---- Date forms ----------------------------------------------------------

TEST(PstItemPageDates, CalendarTimeLimits) {
    struct Case {
        const char* what;
        std::vector<uint8_t> value;
        std::string expect;
    };
    std::vector<uint8_t> topBit = IpTime(kIpMarch2013);
    topBit[7] |= 0x80;
    const std::vector<Case> cases = {
        {"March 2013", IpTime(kIpMarch2013), kIpMarch2013Text},
        {"leap day", IpTime(kIpLeapDay), kIpLeapDayText},
        {"1960: before 1970", IpTime(kIp1960), ""},
        {"the epoch itself is not after 1970", IpTime(0), ""},
        {"one second after the epoch", IpTime(1), "Thursday, January 01, 1970 00:00:01"},
        {"the last second of 3000", IpTime(kIpLast), "Wednesday, December 31, 3000 23:59:59"},
        {"the first second of 3001", IpTime(kIpLast + 1), ""},
        {"4501", IpTime(kIp4501), ""},
        {"top bit set", topBit, ""},
        {"seven bytes", std::vector<uint8_t>(7, 0x11), ""},
        {"no bytes", {}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::ItemPageCalendarTime(c.value), c.expect) << c.what;
}

TEST(PstItemPageDates, CalendarTimeIsUtcInAnyZone) {
    for (const char* tz : {"EST5", "JST-9", "UTC"}) {
        IpTimeZone zone(tz);
        EXPECT_EQ(detail::ItemPageCalendarTime(IpTime(kIpMarch2013)), kIpMarch2013Text) << tz;
    }
}

TEST(PstItemPageDates, LocalTimeFollowsZoneAndShowsInvalidPast3000) {
    EXPECT_EQ(detail::ItemPageLocalTime(IpTime(kIpMarch2013)), kIpMarch2013Text);
    EXPECT_EQ(detail::ItemPageLocalTime(IpTime(kIp4501)), "Invalid DateTime");
    EXPECT_EQ(detail::ItemPageLocalTime(IpTime(kIpLast)), "Wednesday, December 31, 3000 23:59:59");
    EXPECT_EQ(detail::ItemPageLocalTime(IpTime(0)), "");
    EXPECT_EQ(detail::ItemPageLocalTime(IpTime(kIp1960)), "");
    EXPECT_EQ(detail::ItemPageLocalTime(std::vector<uint8_t>(4, 0x22)), "");
    IpTimeZone zone("EST5");
    EXPECT_EQ(detail::ItemPageLocalTime(IpTime(kIpMarch2013)), "Friday, March 15, 2013 05:30:00");
}

TEST(PstItemPageDates, EscapeEveryMarkupCharacter) {
    EXPECT_EQ(detail::ItemPageEscape("<b>A & 'B' \"C\"</b>"), "&lt;b&gt;A &amp; &#39;B&#39; &quot;C&quot;&lt;/b&gt;");
    EXPECT_EQ(detail::ItemPageEscape("plain"), "plain");
}

// ---- Pages from hand-made items -----------------------------------------

struct IpPageCase {
    const char* what;
    PstKind kind;
    std::string (*page)(const PstItem&, PstKind, bool);
    void (*fill)(PstItem&);
    std::string expect;  // the preview page
};

void IpCheckPages(const std::vector<IpPageCase>& cases) {
    for (const IpPageCase& c : cases) {
        SCOPED_TRACE(c.what);
        PstItem item;
        c.fill(item);
        EXPECT_EQ(c.page(item, c.kind, true), c.expect);
        // Row mode builds the same lines without the closing tag.
        ASSERT_GE(c.expect.size(), 7u);
        EXPECT_EQ(c.page(item, c.kind, false), c.expect.substr(0, c.expect.size() - 7));
    }
}

void IpFillAppointmentAll(PstItem& item, int32_t conferencing) {
    IpSubject(item, "Review");
    PstAppointmentFields& a = item.Appointment();
    a.pStartTime = IpTime(kIpMarch2013);
    a.pEndTime = IpTime(kIpLeapDay);
    a.pszLocation = "Room 4";
    a.nConferencingType = conferencing;
    a.pszOrganizerAlias = "alias";
    a.pszDirectory = "dir.example";
    a.pszNetShowUrl = "http://show";
}

TEST(PstItemPages, Appointment) {
    const std::string times = std::string(" Start Time : ") + kIpMarch2013Text + "<p> End Time : " + kIpLeapDayText +
                              "<p>";
    std::vector<IpPageCase> cases;
    for (PstKind kind : {kIpU, kIpA}) {
        cases.push_back({"only a subject", kind, AppointmentPage, [](PstItem& i) { IpSubject(i, "Review"); },
                         "<html> Subject : Review<p></html>"});
        cases.push_back({"conferencing 0: NetMeeting and Server Name", kind, AppointmentPage,
                         [](PstItem& i) { IpFillAppointmentAll(i, 0); },
                         "<html> Subject : Review<p>" + times +
                             " Location : Room 4<p> NetMeeting : alias<p> Server Name : dir.example<p></html>"});
        cases.push_back({"conferencing 1: NetMeeting and url", kind, AppointmentPage,
                         [](PstItem& i) { IpFillAppointmentAll(i, 1); },
                         "<html> Subject : Review<p>" + times +
                             " Location : Room 4<p> NetMeeting : alias<p> url : http://show<p></html>"});
        cases.push_back({"conferencing 2: none of them", kind, AppointmentPage,
                         [](PstItem& i) { IpFillAppointmentAll(i, 2); },
                         "<html> Subject : Review<p>" + times + " Location : Room 4<p></html>"});
        cases.push_back({"set but empty location; unset end time", kind, AppointmentPage,
                         [](PstItem& i) { i.Appointment().pszLocation = ""; }, "<html> Location : <p></html>"});
        cases.push_back({"start 1960 and end in 4501 give no line", kind, AppointmentPage,
                         [](PstItem& i) {
                             i.Appointment().pStartTime = IpTime(kIp1960);
                             i.Appointment().pEndTime = IpTime(kIp4501);
                         },
                         "<html></html>"});
        cases.push_back({"nothing at all", kind, AppointmentPage, [](PstItem&) {}, "<html></html>"});
        cases.push_back({"a text ends at its first zero byte", kind, AppointmentPage,
                         [](PstItem& i) { i.Appointment().pszLocation = std::string("Hall\0B", 6); },
                         "<html> Location : Hall<p></html>"});
    }
    cases.push_back({"Unicode texts are UTF-8 already", kIpU, AppointmentPage,
                     [](PstItem& i) { i.Appointment().pszLocation = "Caf\xC3\xA9"; },
                     "<html> Location : Caf\xC3\xA9<p></html>"});
    cases.push_back({"ANSI texts come from the code page", kIpA, AppointmentPage,
                     [](PstItem& i) { i.Appointment().pszLocation = "Caf\xE9"; },
                     "<html> Location : Caf\xC3\xA9<p></html>"});
    IpCheckPages(cases);
}

void IpFillJournal(PstItem& item) {
    PstJournalFields& j = item.Journal();
    j.pLogStart = IpTime(kIpMarch2013);
    j.pLogEnd = IpTime(kIpLeapDay);
    j.pszLogType = "Phone call";
    IpSubject(item, "Call Bob");
    item.pMail->pszBody = "Talked.";
}

TEST(PstItemPages, Journal) {
    const std::string head = std::string("<html> Start Time : ") + kIpMarch2013Text +
                             "<p> End Time : " + kIpLeapDayText + "<p> Type : Phone call<p> Subject : Call Bob<p>";
    const auto withRtf = [](PstItem& i) {
        IpFillJournal(i);
        i.pMail->pRtfCompressed = std::vector<uint8_t>(20, 1);
        i.pMail->cbRtfCompressed = 20;
    };
    IpCheckPages({
        {"Unicode: every line, the body last", kIpU, JournalPage, IpFillJournal, head + " Body : Talked.<p></html>"},
        {"Unicode with a compressed RTF body: no Body line", kIpU, JournalPage, withRtf, head + "</html>"},
        {"Unicode, RTF data of size 0 does not count", kIpU, JournalPage,
         [](PstItem& i) {
             IpFillJournal(i);
             i.pMail->pRtfCompressed = std::vector<uint8_t>{};
         },
         head + " Body : Talked.<p></html>"},
        {"ANSI never shows the body", kIpA, JournalPage, IpFillJournal, head + "</html>"},
        {"ANSI with RTF as well", kIpA, JournalPage, withRtf, head + "</html>"},
        {"no journal record: the subject alone", kIpA, JournalPage, [](PstItem& i) { IpSubject(i, "x"); },
         "<html> Subject : x<p></html>"},
    });
}

TEST(PstItemPages, StickyNote) {
    std::vector<uint8_t> convIndex = IpTime(kIpLeapDay);
    convIndex.insert(convIndex.end(), {9, 9, 9});
    IpCheckPages({
        {"Unicode: subject and body with a space before <p>", kIpU, StickyNotePage,
         [](PstItem& i) {
             IpSubject(i, "Buy milk");
             i.pMail->pszBody = "2 litres";
             i.pMail->pRtfCompressed = std::vector<uint8_t>(20, 1);
             i.pMail->cbRtfCompressed = 20;
             i.pLastModificationTime = IpTime(kIpMarch2013);
         },
         "<html> Subject : Buy milk <p> Body : 2 litres <p></html>"},
        {"ANSI: the subject as Location, then the last change", kIpA, StickyNotePage,
         [](PstItem& i) {
             IpSubject(i, "Buy milk");
             i.pMail->pszBody = "2 litres";
             i.pMail->pSubmitTime = IpTime(kIpLeapDay);
             i.pLastModificationTime = IpTime(kIpMarch2013);
         },
         std::string("<html> Location : Buy milk<p> Time : ") + kIpMarch2013Text + "<p></html>"},
        {"ANSI: a client-submit time without a last change gives no Time", kIpA, StickyNotePage,
         [](PstItem& i) {
             IpSubject(i, "n");
             i.pMail->pSubmitTime = IpTime(kIpMarch2013);
             i.pMail->pDeliveryTime = IpTime(kIpMarch2013);
         },
         "<html> Location : n<p></html>"},
        {"ANSI: the delivery time next", kIpA, StickyNotePage,
         [](PstItem& i) {
             i.Mail().pDeliveryTime = IpTime(kIpMarch2013);
             i.pMail->pConversationIndex = IpTime(kIpLeapDay);
         },
         std::string("<html> Time : ") + kIpMarch2013Text + "<p></html>"},
        {"ANSI: an empty conversation index gives no Time", kIpA, StickyNotePage,
         [](PstItem& i) { i.Mail().pConversationIndex = std::vector<uint8_t>{}; }, "<html></html>"},
        {"ANSI: a conversation index of under eight bytes gives no Time", kIpA, StickyNotePage,
         [](PstItem& i) { i.Mail().pConversationIndex = std::vector<uint8_t>(5, 0x40); }, "<html></html>"},
        {"no mail record: nothing at all", kIpA, StickyNotePage,
         [](PstItem& i) { i.pLastModificationTime = IpTime(kIpMarch2013); }, "<html></html>"},
        {"no mail record, Unicode", kIpU, StickyNotePage, [](PstItem&) {}, "<html></html>"},
    });
    PstItem item;
    item.Mail().pConversationIndex = convIndex;
    EXPECT_EQ(StickyNotePage(item, kIpA, true), std::string("<html> Time : ") + kIpLeapDayText + "<p></html>");
}

void IpFillTask(PstItem& item) {
    PstTaskFields& t = item.Task();
    t.pDueDate = IpTime(kIpMarch2013);
    t.pStartDate = IpTime(kIpLeapDay);
    t.pDateCompleted = IpTime(kIp4501);
    t.pszOwner = "Cy";
    item.Contact().pszMileage = "12 km";
    item.pContact->pszBillingInformation = "Acct 7";
    IpSubject(item, "File it");
    item.pMail->pszBody = "Soon";
}

TEST(PstItemPages, Task) {
    IpCheckPages({
        {"Unicode: owner, subject and body; no dates", kIpU, TaskPage, IpFillTask,
         "<html> Owner: Cy <p> Subject: File it <p> Body: Soon <p></html>"},
        {"Unicode with a compressed RTF body: no Body line", kIpU, TaskPage,
         [](PstItem& i) {
             IpFillTask(i);
             i.pMail->pRtfCompressed = std::vector<uint8_t>(20, 1);
             i.pMail->cbRtfCompressed = 20;
         },
         "<html> Owner: Cy <p> Subject: File it <p></html>"},
        {"ANSI: local dates, Invalid DateTime past 3000, the contact's lines", kIpA, TaskPage, IpFillTask,
         std::string("<html> Due Date : ") + kIpMarch2013Text + "<p> Start Date : " + kIpLeapDayText +
             "<p> Date Complete : Invalid DateTime<p> Owner : Cy<p> Mileage : 12 km<p>"
             " Billing Information : Acct 7<p> Subject : File it<p></html>"},
        {"ANSI: dates before 1970 give no line", kIpA, TaskPage,
         [](PstItem& i) {
             i.Task().pDueDate = IpTime(kIp1960);
             i.pTask->pStartDate = IpTime(0);
         },
         "<html></html>"},
        {"ANSI without a task record: the contact's lines still", kIpA, TaskPage,
         [](PstItem& i) { i.Contact().pszMileage = ""; }, "<html> Mileage : <p></html>"},
    });
    IpTimeZone zone("EST5");
    PstItem item;
    item.Task().pDueDate = IpTime(kIpMarch2013);
    EXPECT_EQ(TaskPage(item, kIpA, true), "<html> Due Date : Friday, March 15, 2013 05:30:00<p></html>");
}

void IpAddW(PstItem& item, std::optional<std::u16string> name, std::optional<std::u16string> address,
            std::optional<std::u16string> type) {
    auto m = std::make_unique<PstMemberW>();
    m->pszDisplayName = std::move(name);
    m->pszAddress = std::move(address);
    m->pszAddrType = std::move(type);
    item.Members().AppendW(std::move(m));
}

void IpAddA(PstItem& item, std::optional<std::string> name, std::optional<std::string> address,
            std::optional<std::string> type) {
    auto m = std::make_unique<PstMemberA>();
    m->pszDisplayName = std::move(name);
    m->pszAddress = std::move(address);
    m->pszAddrType = std::move(type);
    item.Members().AppendA(std::move(m));
}

void IpFillBothLists(PstItem& item) {
    IpSubject(item, "Team");
    IpAddA(item, "Ann", "ann@a", "SMTP");
    IpAddW(item, u"Zo\u00EB", std::nullopt, u"SMTP");
    IpAddW(item, u"Bo", u"bo@b", u"");
}

TEST(PstItemPages, DistributionList) {
    const auto aOnly = [](PstItem& i) {
        IpAddA(i, "Ann", "ann@a", "SMTP");
        IpAddA(i, "", std::string("\0x", 2), std::nullopt);
        IpAddA(i, "Ren\xE9", std::nullopt, "EX");
    };
    IpCheckPages({
        {"Unicode: only the UTF-16 members", kIpU, DistListPage, IpFillBothLists,
         "<html>  Team<p><p> Name : Zo\xC3\xAB<p> Method : SMTP<p> Name : Bo<p> Email Address : bo@b<p>"
         " Method : <p></html>"},
        {"ANSI: a second <html> after the subject", kIpA, DistListPage, IpFillBothLists,
         "<html>  Team<p><p><html> Name : Zo\xC3\xAB<p> Method : SMTP<p> Name : Bo<p> Email Address : bo@b<p>"
         " Method : <p></html>"},
        {"Unicode 8-bit members: no space before two colons, empty strings left out", kIpU, DistListPage, aOnly,
         "<html> Name : Ann<p> Email Address: ann@a<p> Method: SMTP<p> Name : Ren\xE9<p>"
         " Method: EX<p></html>"},
        {"ANSI 8-bit members from the code page", kIpA, DistListPage, aOnly,
         "<html><html> Name : Ann<p> Email Address : ann@a<p> Method : SMTP<p> Name : Ren\xC3\xA9<p>"
         " Method : EX<p></html>"},
        {"ANSI: no subject, no members", kIpA, DistListPage, [](PstItem&) {}, "<html><html></html>"},
        {"Unicode: no subject, no members", kIpU, DistListPage, [](PstItem&) {}, "<html></html>"},
        {"an empty member list", kIpU, DistListPage, [](PstItem& i) { i.Members(); }, "<html></html>"},
    });
}

// ---- Contacts ------------------------------------------------------------

// Every line of the two contact pages: the position on the Unicode and the
// ANSI page (0: absent), the labels and the field (null: the business city).
struct IpContactRow {
    int u, a;
    const char* label;
    const char* ansiLabel;
    PstText PstContactFields::*field;
};
using IpC = PstContactFields;
const IpContactRow kIpContactRows[] = {
    {1, 1, " Fullname : %s<p>", nullptr, &IpC::pszFullName},
    {2, 3, " Company Name : %s<p>", " Comapny Name : %s<p>", &IpC::pszCompanyName},
    {3, 10, " Account Name : %s<p>", nullptr, &IpC::pszAccountName},
    {4, 11, " Assistant Name : %s<p>", nullptr, &IpC::pszAssistantName},
    {5, 12, " Assistant Phone : %s<p>", nullptr, &IpC::pszAssistantPhone},
    {6, 13, " Billing Information : %s<p>", nullptr, &IpC::pszBillingInformation},
    {7, 14, " Business Address : %s<p>", nullptr, &IpC::pszBusinessAddress},
    {8, 15, " Business City : %s<p>", nullptr, nullptr},
    {9, 16, " Business Country : %s<p>", nullptr, &IpC::pszBusinessCountry},
    {10, 17, " Business Fax : %s<p>", nullptr, &IpC::pszBusinessFax},
    {11, 18, " Primary Fax : %s<p>", nullptr, &IpC::pszPrimaryFax},
    {12, 19, " Business Homepage : %s<p>", nullptr, &IpC::pszBusinessHomepage},
    {13, 4, " Business Phone : %s<p>", nullptr, &IpC::pszBusinessPhone},
    {14, 5, " Business Phone2 : %s<p>", nullptr, &IpC::pszBusinessPhone2},
    {15, 20, " Business PO Box : %s<p>", nullptr, &IpC::pszBusinessPoBox},
    {16, 21, " Business Postal Code : %s<p>", " Business Postal code : %s<p>", &IpC::pszBusinessPostalCode},
    {17, 22, " Business State : %s<p>", nullptr, &IpC::pszBusinessState},
    {18, 23, " Business Street : %s<p>", nullptr, &IpC::pszBusinessStreet},
    {19, 24, " Callback Phone : %s<p>", nullptr, &IpC::pszCallbackPhone},
    {20, 25, " Car Phone : %s<p>", nullptr, &IpC::pszCarPhone},
    {21, 2, " Company Main Phone : %s<p>", nullptr, &IpC::pszCompanyMainPhone},
    {22, 6, " Display As1 : %s<p>", nullptr, &IpC::pszDisplayAs1},
    {23, 7, " Address1 : %s<p>", nullptr, &IpC::pszEmail1Address},
    {24, 8, " Address2 : %s<p>", nullptr, &IpC::pszEmail2Address},
    {25, 9, " Address3 : %s<p>", nullptr, &IpC::pszEmail3Address},
    {26, 26, " Computer Name : %s<p>", nullptr, &IpC::pszComputerName},
    {27, 27, " Customer Id : %s<p>", nullptr, &IpC::pszCustomerId},
    {28, 28, " TTY TDD Phone : %s<p>", nullptr, &IpC::pszTtyTddPhone},
    {29, 29, " Def Postal Address : %s<p>", nullptr, &IpC::pszDefPostalAddress},
    {30, 30, " Department : %s<p>", nullptr, &IpC::pszDepartment},
    {31, 31, " Ftp Site : %s<p>", nullptr, &IpC::pszFtpSite},
    {32, 32, " File As : %s<p>", " Fileas : %s<p>", &IpC::pszFileAs},
    {33, 33, " Gov Id : %s<p>", nullptr, &IpC::pszGovId},
    {34, 34, " Hobbies : %s<p>", nullptr, &IpC::pszHobbies},
    {35, 35, " Home Address : %s<p>", nullptr, &IpC::pszHomeAddress},
    {36, 36, " Home City : %s<p>", nullptr, &IpC::pszHomeCity},
    {37, 37, " Home Country : %s<p>", nullptr, &IpC::pszHomeCountry},
    {38, 38, " Home Fax : %s<p>", nullptr, &IpC::pszHomeFax},
    {39, 39, " Home Phone : %s<p>", nullptr, &IpC::pszHomePhone},
    {40, 40, " Home Phone2 : %s<p>", nullptr, &IpC::pszHomePhone2},
    {41, 41, " Home PO Box : %s<p>", nullptr, &IpC::pszHomePoBox},
    {42, 42, " Home Postal Code : %s<p>", nullptr, &IpC::pszHomePostalCode},
    {43, 43, " Home State : %s<p>", nullptr, &IpC::pszHomeState},
    {44, 44, " Home Street : %s<p>", nullptr, &IpC::pszHomeStreet},
    {45, 45, " IM : %s<p>", nullptr, &IpC::pszIm},
    {46, 46, " Doc Company Name : %s<p>", nullptr, &IpC::pszDocCompanyName},
    {47, 47, " Callback : %s<p>", nullptr, &IpC::pszCallback},
    {48, 48, " Initials : %s<p>", nullptr, &IpC::pszInitials},
    {49, 49, " ISDN Phone : %s<p>", nullptr, &IpC::pszIsdnPhone},
    {50, 50, " Job Title : %s<p>", nullptr, &IpC::pszJobTitle},
    {51, 51, " Language : %s<p>", nullptr, &IpC::pszLanguage},
    {52, 52, " Location : %s<p>", nullptr, &IpC::pszLocation},
    {53, 53, " Manager Name : %s<p>", nullptr, &IpC::pszManagerName},
    {54, 54, " Mileage : %s<p>", nullptr, &IpC::pszMileage},
    {55, 55, " Mobile Phone : %s<p>", nullptr, &IpC::pszMobilePhone},
    {56, 56, " Office Loc : %s<p>", nullptr, &IpC::pszOfficeLoc},
    {57, 57, " Org Id : %s<p>", nullptr, &IpC::pszOrgId},
    {58, 58, " Other Address : %s<p>", nullptr, &IpC::pszOtherAddress},
    {59, 59, " Other City : %s<p>", nullptr, &IpC::pszOtherCity},
    {60, 60, " Other Country : %s<p>", nullptr, &IpC::pszOtherCountry},
    {61, 61, " Other Phone : %s<p>", nullptr, &IpC::pszOtherPhone},
    {62, 62, " Other PO Box : %s<p>", nullptr, &IpC::pszOtherPoBox},
    {63, 63, " Other Postal Code : %s<p>", nullptr, &IpC::pszOtherPostalCode},
    {64, 64, " Other State : %s<p>", nullptr, &IpC::pszOtherState},
    {65, 65, " Other Street : %s<p>", nullptr, &IpC::pszOtherStreet},
    {66, 66, " Pager Phone : %s<p>", nullptr, &IpC::pszPagerPhone},
    {67, 67, " Personal Homepage : %s<p>", nullptr, &IpC::pszPersonalHomepage},
    {68, 68, " Primary Phone : %s<p>", nullptr, &IpC::pszPrimaryPhone},
    {69, 69, " Profession : %s<p>", nullptr, &IpC::pszProfession},
    {70, 70, " Radio Phone : %s<p>", nullptr, &IpC::pszRadioPhone},
    {71, 71, " Referredby : %s<p>", nullptr, &IpC::pszReferredBy},
    {72, 72, " Reminder Topic : %s<p>", nullptr, &IpC::pszReminderTopic},
    {73, 73, " Spouse Name : %s<p>", nullptr, &IpC::pszSpouseName},
    {74, 74, " Telex : %s<p>", nullptr, &IpC::pszTelex},
    {75, 75, " Free Busy Address : %s<p>", nullptr, &IpC::pszFreeBusyAddress},
    {0, 76, " Address1 Transport : %s<p>", nullptr, &IpC::pszEmail1AddrType},
    {0, 77, " Address2 Transport : %s<p>", nullptr, &IpC::pszEmail2AddrType},
    {0, 78, " Address3 Transport : %s<p>", nullptr, &IpC::pszEmail3AddrType},
    {0, 79, " Abstract1 : %s<p>", nullptr, &IpC::pszAbstract1},
    {76, 80, " Display As2 : %s<p>", nullptr, &IpC::pszDisplayAs2},
    {77, 81, " Display As3 : %s<p>", nullptr, &IpC::pszDisplayAs3},
    {78, 82, " Contact Company : %s<p>", nullptr, &IpC::pszContactCompany},
};

std::string IpLine(std::string label, const std::string& value) { return label.replace(label.find("%s"), 2, value); }

TEST(PstContactPage, LineTableMatchesBothPages) {
    const auto lines = detail::ItemPageContactLines();
    ASSERT_EQ(lines.size(), std::size(kIpContactRows));
    std::set<int> u, a;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(kIpContactRows[i].label);
        EXPECT_EQ(lines[i].unicodePos, kIpContactRows[i].u);
        EXPECT_EQ(lines[i].ansiPos, kIpContactRows[i].a);
        EXPECT_STREQ(lines[i].label, kIpContactRows[i].label);
        EXPECT_EQ(lines[i].ansiLabel == nullptr, kIpContactRows[i].ansiLabel == nullptr);
        if (lines[i].ansiLabel && kIpContactRows[i].ansiLabel) {
            EXPECT_STREQ(lines[i].ansiLabel, kIpContactRows[i].ansiLabel);
        }
        EXPECT_TRUE(lines[i].field == kIpContactRows[i].field);
        if (lines[i].unicodePos) u.insert(lines[i].unicodePos);
        if (lines[i].ansiPos) a.insert(lines[i].ansiPos);
    }
    // Each page's positions are 1..N, each once.
    EXPECT_EQ(u.size(), 78u);
    EXPECT_EQ(*u.rbegin(), 78);
    EXPECT_EQ(a.size(), 82u);
    EXPECT_EQ(*a.rbegin(), 82);
}

// Every field set to a value of its own: both pages list every line in
// their order, the subject last; the birthday shows nowhere.
TEST(PstContactPage, EveryLineInOrderOnBothPages) {
    PstItem item;
    PstContactFields& c = item.Contact();
    for (size_t i = 0; i < std::size(kIpContactRows); ++i)
        if (kIpContactRows[i].field) c.*kIpContactRows[i].field = "v" + std::to_string(i);
    c.pBirthday = IpTime(kIpMarch2013);
    c.pWeddingAnniversary = IpTime(kIpMarch2013);
    c.pszNickname = "never shown";
    IpSubject(item, "Ann Lee");
    const std::string city = "v7";
    for (PstKind kind : {kIpU, kIpA}) {
        const bool ansi = kind == kIpA;
        if (ansi) {
            c.pBusinessCity = std::vector<uint8_t>(city.begin(), city.end());
        } else {
            c.pBusinessCity = std::vector<uint8_t>{'v', 0, '7', 0};
        }
        std::vector<std::pair<int, std::string>> lines;
        for (size_t i = 0; i < std::size(kIpContactRows); ++i) {
            const IpContactRow& r = kIpContactRows[i];
            const int pos = ansi ? r.a : r.u;
            if (pos == 0) continue;
            lines.push_back({pos, IpLine(ansi && r.ansiLabel ? r.ansiLabel : r.label, "v" + std::to_string(i))});
        }
        std::sort(lines.begin(), lines.end());
        std::string expect = "<html>";
        for (const auto& [pos, line] : lines) expect += line;
        expect += " Subject : Ann Lee<p></html>";
        EXPECT_EQ(ContactPage(item, kind, true), expect) << (ansi ? "ANSI" : "Unicode");
    }
    // The first lines of the ANSI page, written out.
    const std::string ansi = ContactPage(item, kIpA, false);
    EXPECT_EQ(ansi.substr(0, ansi.find(" Account Name")),
              "<html> Fullname : v0<p> Company Main Phone : v20<p> Comapny Name : v1<p> Business Phone : v12<p>"
              " Business Phone2 : v13<p> Display As1 : v21<p> Address1 : v22<p> Address2 : v23<p>"
              " Address3 : v24<p>");
    EXPECT_EQ(ansi.find("Birthday"), std::string::npos);
    EXPECT_EQ(ansi.find("never shown"), std::string::npos);
}

TEST(PstContactPage, EdgeCases) {
    IpCheckPages({
        {"Unicode: company name and first address", kIpU, ContactPage,
         [](PstItem& i) {
             i.Contact().pszEmail1Address = "a@b.c";
             i.pContact->pszCompanyName = "Acme";
         },
         "<html> Company Name : Acme<p> Address1 : a@b.c<p></html>"},
        {"ANSI: the same two lines, its own label", kIpA, ContactPage,
         [](PstItem& i) {
             i.Contact().pszEmail1Address = "a@b.c";
             i.pContact->pszCompanyName = "Acme";
         },
         "<html> Comapny Name : Acme<p> Address1 : a@b.c<p></html>"},
        {"a set but empty business fax", kIpU, ContactPage, [](PstItem& i) { i.Contact().pszBusinessFax = ""; },
         "<html> Business Fax : <p></html>"},
        {"address types and Abstract1: not on the Unicode page", kIpU, ContactPage,
         [](PstItem& i) {
             i.Contact().pszEmail1AddrType = "SMTP";
             i.pContact->pszAbstract1 = "abs";
             i.pContact->pBirthday = IpTime(kIpMarch2013);
         },
         "<html></html>"},
        {"address types and Abstract1 on the ANSI page, converted", kIpA, ContactPage,
         [](PstItem& i) {
             i.Contact().pszEmail1AddrType = "SMTP";
             i.pContact->pszAbstract1 = "\xE9t\xE9";
             i.pContact->pBirthday = IpTime(kIpMarch2013);
         },
         "<html> Address1 Transport : SMTP<p> Abstract1 : \xC3\xA9t\xC3\xA9<p></html>"},
        {"Unicode business city from UTF-16 up to its zero", kIpU, ContactPage,
         [](PstItem& i) { i.Contact().pBusinessCity = std::vector<uint8_t>{'N', 0, 'Y', 0, 0, 0, 'x', 0}; },
         "<html> Business City : NY<p></html>"},
        {"ANSI business city from the code page", kIpA, ContactPage,
         [](PstItem& i) {
             i.Contact().pBusinessCity = std::vector<uint8_t>{'M', 0xFC, 'n', 0, 'x'};
         },
         "<html> Business City : M\xC3\xBCn<p></html>"},
        {"no contact record: the subject alone", kIpA, ContactPage, [](PstItem& i) { IpSubject(i, "Ann"); },
         "<html> Subject : Ann<p></html>"},
        {"nothing", kIpU, ContactPage, [](PstItem&) {}, "<html></html>"},
    });
}

// ---- Escaping ------------------------------------------------------------

TEST(PstItemPageEscaping, ValuesAreShownAsText) {
    const std::string bad = "<b>x</b>&'\"";
    const std::string shown = "&lt;b&gt;x&lt;/b&gt;&amp;&#39;&quot;";
    for (PstKind kind : {kIpU, kIpA}) {
        PstItem item;
        IpSubject(item, bad);
        item.Appointment().pszLocation = bad;
        item.Contact().pszFullName = bad;
        item.Journal().pszLogType = bad;
        item.Task().pszOwner = bad;
        item.pMail->pszBody = bad;
        IpAddW(item, u"<i>", u"<s>", u"&");
        using Page = std::string (*)(const PstItem&, PstKind, bool);
        for (Page page : {AppointmentPage, ContactPage, JournalPage, StickyNotePage, TaskPage, DistListPage}) {
            const std::string html = page(item, kind, true);
            EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
            EXPECT_EQ(html.find("<i>"), std::string::npos) << html;
            EXPECT_NE(html.find(shown), std::string::npos) << html;
        }
        EXPECT_NE(
            DistListPage(item, kind, true).find(" Name : &lt;i&gt;<p> Email Address : &lt;s&gt;<p> Method : &amp;<p>"),
            std::string::npos);
    }
}

// ---- Hand-over -----------------------------------------------------------

struct IpEvent {
    enum Kind { Log, Other, Preview } kind;
    int category = -1;
    int attachments = -1;
    std::optional<std::string> text;
    PstOtherRow row;
    PstPreview preview;
};

class IpRecorder : public PstSink {
public:
    std::vector<IpEvent> events;
    void LogItem(int category, int attachments, const std::optional<std::string>& text, bool) override {
        events.push_back({IpEvent::Log, category, attachments, text, {}, {}});
    }
    void AddOtherItem(const PstOtherRow& row) override { events.push_back({IpEvent::Other, -1, -1, {}, row, {}}); }
    void PreviewReady(const PstPreview& preview) override {
        events.push_back({IpEvent::Preview, -1, -1, {}, {}, preview});
    }
};

struct IpBuilder {
    const char* name;
    void (*build)(const PstItem&, PstBuildContext&);
    std::string (*page)(const PstItem&, PstKind, bool);
    int category;
};
const IpBuilder kIpBuilders[] = {
    {"appointment", BuildAppointmentPreview, AppointmentPage, 1},
    {"contact", BuildContactPreview, ContactPage, 2},
    {"journal", BuildJournalPreview, JournalPage, 3},
    {"note", BuildStickyNotePreview, StickyNotePage, 4},
    {"task", BuildTaskPreview, TaskPage, 5},
    {"distlist", BuildDistListPreview, DistListPage, 6},
};

TEST(PstItemHandOver, RowModeLogsThenListsWithTheSubject) {
    const PstNode nodes[2] = {};
    for (const IpBuilder& b : kIpBuilders) {
        for (PstKind kind : {kIpU, kIpA}) {
            SCOPED_TRACE(std::string(b.name) + (kind == kIpA ? " ANSI" : " Unicode"));
            IpRecorder sink;
            PstBuildContext ctx;
            ctx.sink = &sink;
            ctx.kind = kind;
            ctx.node = &nodes[0];
            ctx.lostFound = true;
            PstItem named;
            IpSubject(named, kind == kIpA ? "<b>Caf\xE9" : "<b>Caf\xC3\xA9");
            named.Appointment().pszLocation = "x";
            b.build(named, ctx);
            // The next item has no subject: no text, not the previous one.
            ctx.node = &nodes[1];
            ctx.lostFound = false;
            PstItem unnamed;
            unnamed.Mail().pszBody = "body";
            b.build(unnamed, ctx);

            ASSERT_EQ(sink.events.size(), 4u);
            EXPECT_EQ(sink.events[0].kind, IpEvent::Log);
            EXPECT_EQ(sink.events[0].category, b.category);
            EXPECT_EQ(sink.events[0].attachments, 0);
            // Row texts are plain text, not HTML.
            EXPECT_EQ(sink.events[0].text, "<b>Caf\xC3\xA9");
            EXPECT_EQ(sink.events[1].kind, IpEvent::Other);
            EXPECT_EQ(sink.events[1].row.category, b.category);
            EXPECT_EQ(sink.events[1].row.text, "<b>Caf\xC3\xA9");
            EXPECT_EQ(sink.events[1].row.node, &nodes[0]);
            EXPECT_TRUE(sink.events[1].row.lostFound);
            EXPECT_EQ(sink.events[2].kind, IpEvent::Log);
            EXPECT_EQ(sink.events[2].category, b.category);
            EXPECT_EQ(sink.events[2].text, std::nullopt);
            EXPECT_EQ(sink.events[3].kind, IpEvent::Other);
            EXPECT_EQ(sink.events[3].row.text, "");
            EXPECT_EQ(sink.events[3].row.node, &nodes[1]);
            EXPECT_FALSE(sink.events[3].row.lostFound);
        }
    }
}

TEST(PstItemHandOver, PreviewModeSendsOnlyThePage) {
    for (const IpBuilder& b : kIpBuilders) {
        for (PstKind kind : {kIpU, kIpA}) {
            SCOPED_TRACE(std::string(b.name) + (kind == kIpA ? " ANSI" : " Unicode"));
            IpRecorder sink;
            PstBuildContext ctx;
            ctx.sink = &sink;
            ctx.kind = kind;
            ctx.previewMode = true;
            PstItem item;
            IpFillTask(item);
            item.Contact().pszCompanyName = "Acme";
            IpAddA(item, "Ann", "a@b", "SMTP");
            b.build(item, ctx);
            ASSERT_EQ(sink.events.size(), 1u);
            ASSERT_EQ(sink.events[0].kind, IpEvent::Preview);
            const PstPreview& p = sink.events[0].preview;
            EXPECT_EQ(p.m_strHtmlBody, b.page(item, kind, true));
            EXPECT_NE(p.m_strHtmlBody, "<html></html>");
            EXPECT_TRUE(p.m_strTo.empty() && p.m_strFrom.empty() && p.m_strSubject.empty() && p.m_strCc.empty());
            EXPECT_TRUE(p.m_strTextBody.empty() && p.m_strRtfBody.empty());
            EXPECT_TRUE(p.m_arrAttachNames.empty() && p.m_arrAttachPaths.empty());
        }
    }
}

// ---- A generated file ----------------------------------------------------

// Named properties the generated items use, each stored under 0x8600 + its
// position here.
constexpr uint32_t kIpNamed[] = {0x8083, 0x8208, 0x820D, 0x820E, 0x8700, 0x8706, 0x811F, 0x8105};

uint16_t IpFileId(uint32_t lid) {
    for (size_t i = 0; i < std::size(kIpNamed); ++i)
        if (kIpNamed[i] == lid) return static_cast<uint16_t>(0x8600 + i);
    ADD_FAILURE() << "no file id for " << std::hex << lid;
    return 0;
}

template <class L>
test::PstGenSpec IpSpec() {
    using P = test::PstGenProp;
    constexpr uint64_t kEpochTicks = 116444736000000000ull;
    const uint64_t march = kIpMarch2013 * 10000000ull + kEpochTicks;
    const uint64_t leap = kIpLeapDay * 10000000ull + kEpochTicks;
    test::PstGenSpec spec;
    spec.format = L::kKind == PstKind::Unicode ? test::PstGenFormat::Unicode : test::PstGenFormat::Ansi;
    spec.namedProps.clear();
    for (size_t i = 0; i < std::size(kIpNamed); ++i)
        spec.namedProps.push_back({static_cast<uint16_t>(0x600 + i), 3, kIpNamed[i], ""});

    test::PstGenMessage contact;
    contact.messageClass = "IPM.Contact";
    contact.subject = "Ann Lee";
    contact.body = "";
    contact.extraProps = {P::Text(0x3A16, "Acme & Sons"), P::Text(0x3A24, "555"),
                          P::Text(IpFileId(0x8083), "ann@example.com")};

    test::PstGenMessage appointment;
    appointment.messageClass = "IPM.Appointment";
    appointment.subject = "Budget review";
    appointment.extraProps = {P::Text(IpFileId(0x8208), "Room 4"), P::Time(IpFileId(0x820D), march),
                              P::Time(IpFileId(0x820E), leap)};

    test::PstGenMessage journal;
    journal.messageClass = "IPM.Activity";
    journal.subject = "Call with Bob";
    journal.body = "Talked";
    journal.extraProps = {P::Text(IpFileId(0x8700), "Phone call"), P::Time(IpFileId(0x8706), march)};

    test::PstGenMessage task;
    task.messageClass = "IPM.Task";
    task.subject = "File it";
    task.body = "Soon";
    task.extraProps = {P::Text(IpFileId(0x811F), "Cy"), P::Time(IpFileId(0x8105), march)};

    spec.folders = {{"Contacts", "IPF.Contact", {contact}, {}, 0},
                    {"Calendar", "IPF.Appointment", {appointment}, {}, 0},
                    {"Journal", "IPF.Journal", {journal}, {}, 0},
                    {"Tasks", "IPF.Task", {task}, {}, 0}};
    return spec;
}

template <class L>
class PstItemPreviewFileTest : public ::testing::Test {};
using IpLayouts = ::testing::Types<UnicodeLayout, AnsiLayout>;
TYPED_TEST_SUITE(PstItemPreviewFileTest, IpLayouts);

TYPED_TEST(PstItemPreviewFileTest, GeneratedItemsPreview) {
    using L = TypeParam;
    const bool ansi = L::kKind == PstKind::Ansi;
    test::TempDir dir;
    const auto path = dir.path() / "items.pst";
    test::PstGenReport report;
    std::string error;
    ASSERT_TRUE(test::Write(path, IpSpec<L>(), error, &report)) << error;
    ASSERT_EQ(report.messageNids.size(), 4u);
    test::PstTestFoundIndex<L> f;
    ASSERT_TRUE(f.Open(path));

    struct Expect {
        int32_t type;
        void (*build)(const PstItem&, PstBuildContext&);
        std::string page;
    };
    const std::string march = kIpMarch2013Text;
    const std::vector<Expect> expects = {
        {PST_ITEM_CONTACT, BuildContactPreview,
         ansi ? "<html> Comapny Name : Acme &amp; Sons<p> Address1 : ann@example.com<p> Business Fax : 555<p>"
                " Subject : Ann Lee<p></html>"
              : "<html> Company Name : Acme &amp; Sons<p> Business Fax : 555<p> Address1 : ann@example.com<p>"
                " Subject : Ann Lee<p></html>"},
        {PST_ITEM_APPOINTMENT, BuildAppointmentPreview,
         "<html> Subject : Budget review<p> Start Time : " + march + "<p> End Time : " + kIpLeapDayText +
             "<p> Location : Room 4<p></html>"},
        {PST_ITEM_JOURNAL, BuildJournalPreview,
         "<html> Start Time : " + march + "<p> Type : Phone call<p> Subject : Call with Bob<p>" +
             (ansi ? "" : " Body : Talked<p>") + "</html>"},
        {PST_ITEM_TASK, BuildTaskPreview,
         ansi ? "<html> Due Date : " + march + "<p> Owner : Cy<p> Subject : File it<p></html>"
              : "<html> Owner: Cy <p> Subject: File it <p> Body: Soon <p></html>"},
    };
    for (size_t i = 0; i < expects.size(); ++i) {
        SCOPED_TRACE(i);
        const auto item = f.Read(report.messageNids[i]);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->nType, expects[i].type);
        IpRecorder sink;
        PstBuildContext ctx;
        ctx.sink = &sink;
        ctx.kind = L::kKind;
        ctx.previewMode = true;
        expects[i].build(*item, ctx);
        ASSERT_EQ(sink.events.size(), 1u);
        EXPECT_EQ(sink.events[0].preview.m_strHtmlBody, expects[i].page);
    }
}

}  // namespace
}  // namespace morvane::pst
