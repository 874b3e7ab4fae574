// Item kinds in a new PST: a contact, a distribution list, an appointment, a
// task, a journal entry, a sticky note and a mail with an attachment and an
// embedded message are made through the session objects, written once by
// the PST writer at Logoff and read back by pffinfo, pffexport, readpst and
// the program's own reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PffexportFields.h"
#include "PstTestIndex.h"
#include "SourceItems.h"
#include "TestPaths.h"
#include "email/MapiSession.h"
#include "email/PstWriter.h"
#include "pst/PstEngine.h"
#include "pst/PstItem.h"
#include "pst/PstPreview.h"
#include "pst/PstScanner.h"

namespace morvane::mapi {
namespace {

namespace fs = std::filesystem;

// Property sets of the named properties.
constexpr std::u16string_view kKindsPsetAddress = u"{00062004-0000-0000-C000-000000000046}";
// A LID means something only together with its property set, so each numeric id below has to be
// passed with the right one of these sets. The same number under another set names a different
// property.
constexpr std::u16string_view kKindsPsetAppointment = u"{00062002-0000-0000-C000-000000000046}";
constexpr std::u16string_view kKindsPsetTask = u"{00062003-0000-0000-C000-000000000046}";
constexpr std::u16string_view kKindsPsetCommon = u"{00062008-0000-0000-C000-000000000046}";
constexpr std::u16string_view kKindsPsetNote = u"{0006200E-0000-0000-C000-000000000046}";
constexpr std::u16string_view kKindsPsetLog = u"{0006200A-0000-0000-C000-000000000046}";

// Their LIDs.
constexpr int32_t kKindsLidFileUnder = 0x8005;
// These are not property tags, although they look like the upper half of one. The id a named
// property gets in a message comes from NamedTag, so a LID must go through the named() helper in
// WriteStore and never straight into SetField.
constexpr int32_t kKindsLidHomeAddress = 0x801A;
constexpr int32_t kKindsLidDistListName = 0x8053;
// This array and the member array below hold the same people. WriteStore gives both the same
// value, in the same order, so that entry n of one matches entry n of the other.
constexpr int32_t kKindsLidDistListOneOffMembers = 0x8054;
constexpr int32_t kKindsLidDistListMembers = 0x8055;
constexpr int32_t kKindsLidEmail1DisplayName = 0x8080;
constexpr int32_t kKindsLidEmail1AddressType = 0x8082;
constexpr int32_t kKindsLidEmail1Address = 0x8083;
constexpr int32_t kKindsLidEmail1OriginalDisplayName = 0x8084;
constexpr int32_t kKindsLidBusyStatus = 0x8205;
constexpr int32_t kKindsLidLocation = 0x8208;
constexpr int32_t kKindsLidAppointmentStartWhole = 0x820D;
constexpr int32_t kKindsLidAppointmentEndWhole = 0x820E;
constexpr int32_t kKindsLidAppointmentDuration = 0x8213;
constexpr int32_t kKindsLidTaskStatus = 0x8101;
constexpr int32_t kKindsLidPercentComplete = 0x8102;
constexpr int32_t kKindsLidTaskStartDate = 0x8104;
constexpr int32_t kKindsLidTaskDueDate = 0x8105;
constexpr int32_t kKindsLidCommonStart = 0x8516;
constexpr int32_t kKindsLidCommonEnd = 0x8517;
constexpr int32_t kKindsLidLogType = 0x8700;
constexpr int32_t kKindsLidLogStart = 0x8706;
constexpr int32_t kKindsLidLogDuration = 0x8707;
constexpr int32_t kKindsLidLogEnd = 0x8708;
constexpr int32_t kKindsLidLogTypeDesc = 0x8712;
constexpr int32_t kKindsLidNoteColor = 0x8B00;
constexpr int32_t kKindsLidNoteWidth = 0x8B02;
constexpr int32_t kKindsLidNoteHeight = 0x8B03;

// Tagged properties.
constexpr PropTag kKindsClientSubmitTime = 0x00390040;
// The upper sixteen bits of a tag are the property id and the lower sixteen the value type: 0040
// is a time and 001F Unicode text. So 0x3A420040 is property 0x3A42 holding a time, and SetField
// has to be given a value of the matching C++ type.
constexpr PropTag kKindsStartDate = 0x00600040;
constexpr PropTag kKindsEndDate = 0x00610040;
constexpr PropTag kKindsDeliveryTime = 0x0E060040;
constexpr PropTag kKindsSenderName = 0x0C1A001F;
constexpr PropTag kKindsGivenName = 0x3A06001F;
constexpr PropTag kKindsBusinessPhone = 0x3A08001F;
constexpr PropTag kKindsSurname = 0x3A11001F;
constexpr PropTag kKindsCompanyName = 0x3A16001F;
constexpr PropTag kKindsBirthday = 0x3A420040;
constexpr PropTag kKindsHomeCity = 0x3A59001F;
constexpr PropTag kKindsHomeCountry = 0x3A5A001F;
constexpr PropTag kKindsHomePostalCode = 0x3A5B001F;
constexpr PropTag kKindsHomeState = 0x3A5C001F;
constexpr PropTag kKindsHomeStreet = 0x3A5D001F;

// A UTC calendar reading as FILETIME ticks (civil-from-days inverse).
FileTime KindsTime(int y, unsigned m, unsigned d, unsigned hh, unsigned mm, unsigned ss) {
    // The year is made to start in March, which puts the leap day at its very end. January and
    // February then belong to the year before: February 2026 counts as month 11 of 2025.
    y -= m <= 2 ? 1 : 0;
    // An era is a block of 400 years. Integer division rounds towards zero, so negative years are
    // moved down by 399 first to get the floor; yoe below then stays in 0 to 399.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Counts the days since 1 March. The factor 153/5 spreads the 31 and 30 day months: for 10
    // December the shifted month is 9, (153 * 9 + 2) / 5 is 275, and adding 9 gives 284. The -3
    // becomes a huge unsigned number, but the sum wraps round to the right small month.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years and 719468 the distance from 1 March of year 0 to
    // 1 January 1970. For 16 March 2026 era is 5, yoe 26, doy 15 and doe 9511, so days is 730485 +
    // 9511 - 719468 = 20528.
    const int64_t days = int64_t{era} * 146097 + doe - 719468;
    // days is a 64-bit value, so the whole sum is done in 64 bits; a 32-bit sum would overflow for
    // dates after January 2038. Nothing here checks the ranges of the arguments, so callers must
    // pass a real calendar date and time.
    const int64_t seconds = days * 86400 + hh * 3600 + mm * 60 + ss;
    // The Unix seconds are scaled to ticks and moved to the FILETIME epoch of 1601. For dates
    // between 1601 and 1970 the seconds are negative; the cast wraps them, and adding the epoch
    // offset wraps the result back to the right positive count.
    return FileTime{static_cast<uint64_t>(seconds) * kFileTimeTicksPerSecond + kFileTimeUnixEpochTicks};
}

// A Unicode one-off entry id (flags, the one-off provider's UID, version,
// the Unicode flag, then name, address type and address, each ending in a
// NUL): how a distribution list names a member without a contact.
std::vector<uint8_t> KindsOneOff(std::u16string_view name, std::u16string_view address) {
    // The fixed head is 24 bytes long and the three strings follow it without any length field. A
    // reader finds each string by the NUL before it, so their order and the terminators are part
    // of the format.
    std::vector<uint8_t> e{0,    0,    0,    0,    0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                           0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02, 0,    0,    0x01, 0x90};
    for (std::u16string_view text : {name, std::u16string_view(u"SMTP"), address}) {
        // Each UTF-16 unit is stored low byte first, so the letter A becomes 41 00. A character
        // outside the basic plane is already two units in the view and needs no special care.
        for (char16_t c : text) e.insert(e.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
        // The terminator is a whole UTF-16 unit, hence two zero bytes. It is written for an empty
        // string as well, which keeps the later strings in their places.
        e.insert(e.end(), {0, 0});
    }
    return e;
}

// The values written, shared by the checks.
const FileTime kKindsBirthdayTime = KindsTime(1985, 12, 10, 12, 0, 0);
// The odd seconds in these times are useful: a writer or reader that rounds to minutes fails the
// checks. The span from 09:30:15 to 11:15:45 is 105 minutes and 30 seconds, and the duration
// stored with it is the whole minutes, 105.
const FileTime kKindsApptStart = KindsTime(2026, 3, 16, 9, 30, 15);
const FileTime kKindsApptEnd = KindsTime(2026, 3, 16, 11, 15, 45);
const FileTime kKindsTaskStart = KindsTime(2026, 3, 17, 8, 0, 0);
const FileTime kKindsTaskDue = KindsTime(2026, 3, 20, 17, 0, 0);
// From 14:05:07 to 14:47:09 is 42 minutes and 2 seconds; the log duration is stored as 42. If
// either time changes, the int32_t{42} in WriteStore and the expected logDuration change with it.
const FileTime kKindsLogStart = KindsTime(2026, 3, 18, 14, 5, 7);
const FileTime kKindsLogEnd = KindsTime(2026, 3, 18, 14, 47, 9);
const FileTime kKindsMailTime = KindsTime(2026, 3, 19, 7, 45, 30);

// The tools print times in the zone of their environment. Setting TZ for the command pins them to
// UTC, so the expected date strings hold on any machine. The assignment covers one command, so a
// second one joined with a semicolon or a pipe would run without it.
test::CommandRun KindsCommand(const std::string& command) { return test::RunShell("TZ=UTC " + command); }

// Fixture that owns the one PST file under test. The path, the temporary directory and the error
// text are static, so the tests share a single file and must treat it as read-only; each test puts
// its own output in another temporary directory.
class PstWriterKindsTest : public ::testing::Test {
protected:
    // The file is written once per process: the suites that derive from
    // this one reuse it. The directory goes at exit.
    static void SetUpTestSuite() {
        // GoogleTest calls this again for each suite derived from the fixture, and the statics are
        // the same objects there. The directory is set before the write, so a failed write is not
        // tried a second time.
        if (s_dir) return;
        s_dir = std::make_unique<test::TempDir>();
        s_path = s_dir->path() / "kinds.pst";
        try {
            // An Error thrown here is kept as text rather than let out, so that SetUp can fail
            // each test with the reason. Exceptions of other types are not caught.
            WriteStore();
        } catch (const Error& e) {
            s_error = e.what();
        }
    }
    // ASSERT leaves just this function. A derived SetUp that calls it has to look at
    // HasFatalFailure itself before going on.
    void SetUp() override { ASSERT_TRUE(s_error.empty()) << s_error; }

    static void WriteStore();

    // Made by the first suite to run and released with the other statics when the process ends.
    // Both kinds.pst and the attached notes.txt live in it.
    static inline std::unique_ptr<test::TempDir> s_dir;
    static inline fs::path s_path;
    static inline std::string s_error;
};

// Builds one item of each kind and lets Logoff write the store. The order matters to the checks:
// the contact comes before the distribution list, which is why pffexport numbers them 00001 and
// 00002, and the file is attached before the embedded message. The literals here are repeated in
// the expectation tables of the tests, so the two change together.
void PstWriterKindsTest::WriteStore() {
    Session s = Session::CreatePstStore(s_path, u"Kinds store");
    // The writer has to be in place before Logoff, since that is when it is called. The store name
    // given above is checked too: readpst uses it as the name of its output directory.
    s.SetStoreWriter(WritePstFile);
    Folders top = s.GetDefaultStore().GetRootFolder().GetFolders();
    // Makes a full tag from a set and a LID by putting the value type into the low sixteen bits of
    // what NamedTag gives. The tag is asked of the message that will carry it, and the type must
    // match the value handed to SetField.
    const auto named = [](Message& m, std::u16string_view set, int32_t lid, uint16_t type) {
        return m.NamedTag(set, lid) | type;
    };

    Folder contacts = top.AddFolder(u"Contacts", u"IPF.Contact");
    Message c = contacts.GetItems().Add(u"IPM.Contact");
    c.SetSubject(u"Ada Lovelace");
    // The contact's names differ on purpose of telling them apart: the display name is "Ada
    // Lovelace" while the file-under name further down is "Lovelace, Ada". A reader that takes the
    // wrong one gives the wrong text for FN or fullName.
    c.SetField(prop::kDisplayName, std::u16string(u"Ada Lovelace"));
    c.SetField(kKindsGivenName, std::u16string(u"Ada"));
    c.SetField(kKindsSurname, std::u16string(u"Lovelace"));
    c.SetField(kKindsCompanyName, std::u16string(u"Analytical Engines Ltd"));
    c.SetField(kKindsBusinessPhone, std::u16string(u"+44 20 7946 0001"));
    // The home address is stored twice, in parts here and as one text with CRLF line ends below.
    // readpst shows both, the parts in ADR and the whole in LABEL, so an edit to one needs the
    // same edit to the other.
    c.SetField(kKindsHomeStreet, std::u16string(u"12 Square Road"));
    c.SetField(kKindsHomeCity, std::u16string(u"London"));
    c.SetField(kKindsHomeState, std::u16string(u"Greater London"));
    c.SetField(kKindsHomePostalCode, std::u16string(u"SW1Y 4JH"));
    c.SetField(kKindsHomeCountry, std::u16string(u"United Kingdom"));
    c.SetField(kKindsBirthday, kKindsBirthdayTime);
    c.SetField(named(c, kKindsPsetAddress, kKindsLidFileUnder, PT_UNICODE), std::u16string(u"Lovelace, Ada"));
    c.SetField(named(c, kKindsPsetAddress, kKindsLidHomeAddress, PT_UNICODE),
               std::u16string(u"12 Square Road\r\nLondon, Greater London SW1Y 4JH\r\nUnited Kingdom"));
    c.SetField(named(c, kKindsPsetAddress, kKindsLidEmail1Address, PT_UNICODE), std::u16string(u"ada@engines.example"));
    // This display name contains the address in brackets, while the original display name is the
    // bare address. The differing texts show whether the own reader mixes up the two properties.
    c.SetField(named(c, kKindsPsetAddress, kKindsLidEmail1DisplayName, PT_UNICODE),
               std::u16string(u"Ada Lovelace (ada@engines.example)"));
    c.SetField(named(c, kKindsPsetAddress, kKindsLidEmail1AddressType, PT_UNICODE), std::u16string(u"SMTP"));
    c.SetField(named(c, kKindsPsetAddress, kKindsLidEmail1OriginalDisplayName, PT_UNICODE),
               std::u16string(u"ada@engines.example"));
    c.Save();

    Message dl = contacts.GetItems().Add(u"IPM.DistList");
    dl.SetSubject(u"Engine team");
    dl.SetField(prop::kDisplayName, std::u16string(u"Engine team"));
    dl.SetField(named(dl, kKindsPsetAddress, kKindsLidDistListName, PT_UNICODE), std::u16string(u"Engine team"));
    // Neither member points to a contact item: each entry carries its own name and address. That
    // lets a reader show the members from the list alone, which the preview test relies on.
    const MvBinary members{KindsOneOff(u"Ada Lovelace", u"ada@engines.example"),
                           KindsOneOff(u"Charles Babbage", u"charles@engines.example")};
    dl.SetField(named(dl, kKindsPsetAddress, kKindsLidDistListMembers, PT_MV_BINARY), members);
    dl.SetField(named(dl, kKindsPsetAddress, kKindsLidDistListOneOffMembers, PT_MV_BINARY), members);
    dl.Save();

    Folder calendar = top.AddFolder(u"Calendar", u"IPF.Appointment");
    Message a = calendar.GetItems().Add(u"IPM.Appointment");
    a.SetSubject(u"Design review");
    a.SetBody(u"Agenda: the table writer.");
    a.SetField(named(a, kKindsPsetAppointment, kKindsLidLocation, PT_UNICODE), std::u16string(u"Room 4.12"));
    // Start and end are stored in three places: in the appointment set, in the common set and as
    // plain tagged properties. Readers differ in which they use, so all three pairs must carry the
    // same times.
    a.SetField(named(a, kKindsPsetAppointment, kKindsLidAppointmentStartWhole, PT_SYSTIME), kKindsApptStart);
    a.SetField(named(a, kKindsPsetAppointment, kKindsLidAppointmentEndWhole, PT_SYSTIME), kKindsApptEnd);
    a.SetField(named(a, kKindsPsetAppointment, kKindsLidAppointmentDuration, PT_LONG), int32_t{105});
    a.SetField(named(a, kKindsPsetAppointment, kKindsLidBusyStatus, PT_LONG), int32_t{2});
    a.SetField(named(a, kKindsPsetCommon, kKindsLidCommonStart, PT_SYSTIME), kKindsApptStart);
    a.SetField(named(a, kKindsPsetCommon, kKindsLidCommonEnd, PT_SYSTIME), kKindsApptEnd);
    a.SetField(kKindsStartDate, kKindsApptStart);
    a.SetField(kKindsEndDate, kKindsApptEnd);
    a.Save();

    Folder tasks = top.AddFolder(u"Tasks", u"IPF.Task");
    Message t = tasks.GetItems().Add(u"IPM.Task");
    t.SetSubject(u"File the quarterly report");
    t.SetBody(u"Numbers from the ledger.");
    t.SetField(named(t, kKindsPsetTask, kKindsLidTaskStatus, PT_LONG), int32_t{1});
    // Progress is a fraction between 0 and 1, not a percentage: half done is 0.5, and pffexport
    // prints it as 5.000000e-01.
    t.SetField(named(t, kKindsPsetTask, kKindsLidPercentComplete, PT_DOUBLE), 0.5);
    t.SetField(named(t, kKindsPsetTask, kKindsLidTaskStartDate, PT_SYSTIME), kKindsTaskStart);
    t.SetField(named(t, kKindsPsetTask, kKindsLidTaskDueDate, PT_SYSTIME), kKindsTaskDue);
    t.Save();

    Folder journal = top.AddFolder(u"Journal", u"IPF.Journal");
    Message j = journal.GetItems().Add(u"IPM.Activity");
    j.SetSubject(u"Call with Ada");
    j.SetBody(u"Talked about the engine.");
    // The type and its description carry the same text, so the checks on the log type cannot tell
    // which of the two properties a reader took.
    j.SetField(named(j, kKindsPsetLog, kKindsLidLogType, PT_UNICODE), std::u16string(u"Phone call"));
    j.SetField(named(j, kKindsPsetLog, kKindsLidLogTypeDesc, PT_UNICODE), std::u16string(u"Phone call"));
    j.SetField(named(j, kKindsPsetLog, kKindsLidLogStart, PT_SYSTIME), kKindsLogStart);
    j.SetField(named(j, kKindsPsetLog, kKindsLidLogEnd, PT_SYSTIME), kKindsLogEnd);
    j.SetField(named(j, kKindsPsetLog, kKindsLidLogDuration, PT_LONG), int32_t{42});
    j.Save();

    Folder notes = top.AddFolder(u"Notes", u"IPF.StickyNote");
    Message n = notes.GetItems().Add(u"IPM.StickyNote");
    n.SetSubject(u"Buy milk");
    // The CRLF is kept in the store and the own reader returns it unchanged. The comparison with
    // pffexport's file strips the carriage returns first.
    n.SetBody(u"Buy milk\r\nand bread");
    n.SetField(named(n, kKindsPsetNote, kKindsLidNoteColor, PT_LONG), int32_t{3});
    n.SetField(named(n, kKindsPsetNote, kKindsLidNoteWidth, PT_LONG), int32_t{200});
    n.SetField(named(n, kKindsPsetNote, kKindsLidNoteHeight, PT_LONG), int32_t{166});
    n.Save();

    Folder inbox = top.AddFolder(u"Inbox", u"IPF.Note");
    const fs::path file = s_dir->path() / "notes.txt";
    // The stream is a temporary, so it is closed and its data flushed at the end of this
    // statement, before AddFile is given the path. Binary mode keeps the line end a single byte,
    // as the checks on the attachment data expect.
    std::ofstream(file, std::ios::binary) << "attached text\n";
    Message inner = inbox.GetItems().Add(u"IPM.Note");  // never saved: lives only as the attachment
    inner.SetSubject(u"Inner note");
    inner.SetBody(u"Inner body");
    Message mail = inbox.GetItems().Add(u"IPM.Note");
    mail.SetSubject(u"Mail with files");
    // No read state is set on this mail, and the check on pffexport's flags line expects it to be
    // shown as unread.
    mail.SetBody(u"See the attached files.");
    mail.SetField(kKindsSenderName, std::u16string(u"Charles Babbage"));
    mail.SetField(kKindsClientSubmitTime, kKindsMailTime);
    mail.SetField(kKindsDeliveryTime, kKindsMailTime);
    // The To line is a text property of the message, and the recipient added next is a row of its
    // own. Both are checked: displayTo comes from the first, while pffexport's Recipients.txt
    // lists the second.
    mail.SetTo(u"Ada Lovelace");
    mail.GetRecipients().Add(u"Ada Lovelace");
    mail.GetAttachments().AddFile(file, -1, u"notes.txt");
    // Attached second, so it shows up as Attachment00002 in pffexport. The subject and body of the
    // inner note have to be set before this call, as the test sets them.
    mail.GetAttachments().AddItem(inner, -1, u"Inner note");
    mail.Save();

    // Until this call there is no finished file at s_path. It has to come after the last Save, and
    // the tests open the path only after WriteStore has returned.
    s.Logoff();
}

// A check of the file's outer structure: pffinfo must open it, see it as the 64-bit format and
// report the special folders. The expected folder text is matched letter for letter as the tool
// prints it, odd spelling included.
TEST_F(PstWriterKindsTest, PffinfoAcceptsTheFile) {
    REQUIRE_TOOL("pffinfo");
    const auto run = KindsCommand("pffinfo '" + s_path.string() + "'");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("64-bit"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Subtree, Wastbox, Finder"), std::string::npos) << run.output;
}

// pffexport files each item under its folder with its kind's file. It does
// not print an appointment's body, a contact's home address or birthday, a
// journal entry's log fields or a note's colour: those are checked by
// readpst and our own reader.
TEST_F(PstWriterKindsTest, PffexportFilesEveryKindInItsFolder) {
    REQUIRE_TOOL("pffexport");
    test::TempDir out;
    const fs::path target = out.path() / "pffexport";
    const fs::path log = out.path() / "pffexport.log";
    // With -m all the tool also exports recovered and orphaned items. Without it the two checks
    // below for leftover directories would pass whatever the file held.
    const auto run = KindsCommand("pffexport -q -m all -l '" + log.string() + "' -t '" + target.string() + "' '" +
                                  s_path.string() + "'");
    // A tool that failed leaves no output worth comparing, so the test stops here instead of
    // reporting each missing value.
    ASSERT_EQ(run.status, 0) << run.output;
    // Every value it reads parses, the distribution list's member entry ids
    // included (it does not print the members).
    EXPECT_EQ(ReadFileText(log).find("unable"), std::string::npos) << ReadFileText(log);
    // pffexport adds its own endings to the target name: .export for the ordinary items, .orphans
    // and .recovered for the rest.
    const fs::path top = target.string() + ".export/Top of Personal Folders";
    // This has to stop the test, because a directory_iterator over a missing path throws.
    ASSERT_TRUE(fs::is_directory(top)) << run.output;
    // Nothing is left over as an orphan or a recovered item.
    EXPECT_FALSE(fs::exists(target.string() + ".orphans"));
    EXPECT_FALSE(fs::exists(target.string() + ".recovered"));

    // Collects names such as "Calendar/Appointment00001", two levels deep. The sets are compared
    // whole, so an extra item fails as much as a missing one. An empty folder adds nothing, which
    // is why Deleted Items is not in the expected set.
    std::set<std::string> itemDirs;
    for (const auto& e : fs::directory_iterator(top))
        if (e.is_directory())
            for (const auto& item : fs::directory_iterator(e.path()))
                itemDirs.insert(e.path().filename().string() + "/" + item.path().filename().string());
    EXPECT_EQ(itemDirs, (std::set<std::string>{"Calendar/Appointment00001", "Contacts/Contact00001",
                                               "Contacts/DistributionList00002", "Inbox/Message00001",
                                               "Journal/Activity00001", "Notes/Note00001", "Tasks/Task00001"}));

    // One expected line of a text file that pffexport wrote: the file's path below the top folder,
    // the label and the value as printed. Values are compared in full, so numbers and times are
    // given in the tool's own format.
    struct Want {
        const char* file;
        const char* key;
        const char* value;
    };
    const Want wants[] = {
        {"Contacts/Contact00001/Contact.txt", "Subject", "Ada Lovelace"},
        {"Contacts/Contact00001/Contact.txt", "Display name", "Ada Lovelace"},
        {"Contacts/Contact00001/Contact.txt", "File under", "Lovelace, Ada"},
        {"Contacts/Contact00001/Contact.txt", "Given name", "Ada"},
        {"Contacts/Contact00001/Contact.txt", "Surname", "Lovelace"},
        {"Contacts/Contact00001/Contact.txt", "Company name", "Analytical Engines Ltd"},
        {"Contacts/Contact00001/Contact.txt", "Business phone number 1", "+44 20 7946 0001"},
        {"Contacts/Contact00001/Contact.txt", "Email address 1", "ada@engines.example"},
        {"Contacts/DistributionList00002/DistributionList.txt", "Display name", "Engine team"},
        {"Contacts/DistributionList00002/DistributionList.txt", "Name", "Engine team"},
        {"Calendar/Appointment00001/Appointment.txt", "Subject", "Design review"},
        {"Calendar/Appointment00001/Appointment.txt", "Start time", "Mar 16, 2026 09:30:15.000000000 UTC"},
        {"Calendar/Appointment00001/Appointment.txt", "End time", "Mar 16, 2026 11:15:45.000000000 UTC"},
        {"Calendar/Appointment00001/Appointment.txt", "Duration", "105 minutes"},
        {"Calendar/Appointment00001/Appointment.txt", "Location", "Room 4.12"},
        {"Calendar/Appointment00001/Appointment.txt", "Busy status", "0x00000002"},
        {"Tasks/Task00001/Task.txt", "Subject", "File the quarterly report"},
        {"Tasks/Task00001/Task.txt", "Start date", "Mar 17, 2026 08:00:00.000000000 UTC"},
        {"Tasks/Task00001/Task.txt", "Due date", "Mar 20, 2026 17:00:00.000000000 UTC"},
        {"Tasks/Task00001/Task.txt", "Status", "0x00000001"},
        {"Tasks/Task00001/Task.txt", "Percentage complete", "5.000000e-01"},
        {"Journal/Activity00001/Activity.txt", "Subject", "Call with Ada"},
        {"Notes/Note00001/Note.txt", "Subject", "Buy milk"},
        {"Inbox/Message00001/OutlookHeaders.txt", "Subject", "Mail with files"},
        {"Inbox/Message00001/OutlookHeaders.txt", "Sender name", "Charles Babbage"},
        {"Inbox/Message00001/OutlookHeaders.txt", "Client submit time", "Mar 19, 2026 07:45:30.000000000 UTC"},
        {"Inbox/Message00001/OutlookHeaders.txt", "Delivery time", "Mar 19, 2026 07:45:30.000000000 UTC"},
        {"Inbox/Message00001/OutlookHeaders.txt", "Flags", "0x00000010 (Unread, Has attachments)"},
        {"Inbox/Message00001/Recipients.txt", "Display name", "Ada Lovelace"},
        {"Inbox/Message00001/Recipients.txt", "Recipient type", "To"},
        {"Inbox/Message00001/Attachments/Attachment00002/Message00001/OutlookHeaders.txt", "Subject", "Inner note"},
    };
    // Parsed files by path. Several rows name the same file, and the map lets each be read and
    // split once.
    std::map<std::string, std::map<std::string, std::string>> files;
    for (const Want& w : wants) {
        if (!files.contains(w.file)) files[w.file] = PffexportFields(ReadFileText(top / w.file));
        const auto& fields = files[w.file];
        const auto it = fields.find(w.key);
        // Not an ASSERT, so one run reports each wrong value. The end test comes first in both
        // places, since the iterator must not be read when the label is missing.
        EXPECT_TRUE(it != fields.end() && it->second == w.value)
            << w.file << ": " << w.key << " is " << (it == fields.end() ? "missing" : "\"" + it->second + "\"");
    }

    // The bodies, the attached file and the embedded message's body.
    const std::pair<const char*, const char*> bodies[] = {
        {"Tasks/Task00001/Message.txt", "Numbers from the ledger."},
        {"Journal/Activity00001/Message.txt", "Talked about the engine."},
        {"Notes/Note00001/Message.txt", "Buy milk\nand bread"},
        {"Inbox/Message00001/Message.txt", "See the attached files."},
        {"Inbox/Message00001/Attachments/1_notes.txt", "attached text\n"},
        {"Inbox/Message00001/Attachments/Attachment00002/Message00001/Message.txt", "Inner body"},
    };
    // Carriage returns are dropped before the comparison, so "Buy milk" CRLF "and bread" in the
    // store matches the expected text with a plain line feed.
    for (const auto& [file, body] : bodies) EXPECT_EQ(WithoutCr(ReadFileText(top / file)), body) << file;
}

// readpst writes contacts as vCards, appointments as VEVENTs and journal
// entries as VJOURNALs; it reads tasks, sticky notes and distribution lists
// but writes nothing for them, so for those its log (the class it gave the
// item) and its per-folder summary are checked.
TEST_F(PstWriterKindsTest, ReadpstConvertsEachKind) {
    REQUIRE_TOOL("readpst");
    test::TempDir out;
    const fs::path target = out.path() / "readpst";
    const fs::path log = out.path() / "readpst.log";
    // readpst does not make its output directory, so it has to exist before the run.
    fs::create_directories(target);
    // -j 0 keeps the work in one process, -S writes each item to a file of its own and -cv asks
    // for contacts as vCards. The files are then named by number within the folder, which gives
    // paths like "Contacts/1" and "Inbox/1-notes.txt".
    const auto run = KindsCommand("readpst -j 0 -S -cv -L 2 -d '" + log.string() + "' -o '" + target.string() + "' '" +
                                  s_path.string() + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    const fs::path store = target / "Kinds store";

    // Pairs of an output file and one complete line that it must contain. A vCard escapes a comma
    // as backslash comma and a line break as backslash n, so the backslashes are doubled in these
    // literals. The rows for Inbox/1 cover the embedded message as well, because readpst writes it
    // inside the outer mail's file.
    const std::pair<const char*, const char*> lines[] = {
        {"Contacts/1", "BEGIN:VCARD"},
        {"Contacts/1", "FN:Lovelace\\, Ada"},
        {"Contacts/1", "N:Lovelace;Ada;;;"},
        {"Contacts/1", "EMAIL:ada@engines.example"},
        {"Contacts/1", "BDAY:1985-12-10T12:00:00Z"},
        {"Contacts/1", "ADR;TYPE=home:;;12 Square Road;London;Greater London;SW1Y 4JH;United Kingdom"},
        {"Contacts/1", "LABEL;TYPE=home:12 Square Road\\nLondon\\, Greater London SW1Y 4JH\\nUnited Kingdom"},
        {"Contacts/1", "TEL;TYPE=work,voice:+44 20 7946 0001"},
        {"Contacts/1", "ORG:Analytical Engines Ltd"},
        {"Calendar/1", "BEGIN:VEVENT"},
        {"Calendar/1", "SUMMARY:Design review"},
        {"Calendar/1", "DESCRIPTION:Agenda: the table writer."},
        {"Calendar/1", "DTSTART;VALUE=DATE-TIME:20260316T093015Z"},
        {"Calendar/1", "DTEND;VALUE=DATE-TIME:20260316T111545Z"},
        {"Calendar/1", "LOCATION:Room 4.12"},
        {"Journal/1", "BEGIN:VJOURNAL"},
        {"Journal/1", "SUMMARY:Call with Ada"},
        {"Journal/1", "DESCRIPTION:Talked about the engine."},
        {"Journal/1", "DTSTART;VALUE=DATE-TIME:20260318T140507Z"},
        {"Inbox/1", "Subject: Mail with files"},
        {"Inbox/1", "Date: Thu, 19 Mar 2026 07:45:30 +0000"},
        {"Inbox/1", "See the attached files."},
        {"Inbox/1", "Subject: Inner note"},
        {"Inbox/1", "Inner body"},
        {"Inbox/1-notes.txt", "attached text"},
    };
    // Each file becomes a set of its lines, so a row needs a whole line to match but not a certain
    // position. Repeated lines fold into one, and therefore the number of times a line occurs is
    // not checked.
    std::map<std::string, std::set<std::string>> files;
    for (const auto& [file, line] : lines) {
        if (!files.contains(file)) {
            std::istringstream in(WithoutCr(ReadFileText(store / file)));
            for (std::string l; std::getline(in, l);) files[file].insert(l);
        }
        EXPECT_TRUE(files[file].contains(line)) << file << " lacks \"" << line << "\"";
    }

    const std::string logText = ReadFileText(log);
    // The number in brackets is the item type readpst worked out from the class. It shows that the
    // tool recognised the item although it wrote no file for it.
    for (const char* want : {"Message class IPM.Task [12]", "Raw Subject - unicode 1 - File the quarterly report",
                             "Message class IPM.StickyNote [11]", "Message class IPM.DistList [13]"})
        EXPECT_NE(logText.find(want), std::string::npos) << want;
    // The summary counts tie up with the items made: Contacts has one done, the contact, and one
    // skipped, the distribution list. Tasks and Notes have nothing but their skipped item.
    for (const char* want : {"\"Contacts\" - 1 items done, 1 items skipped.", "\"Calendar\" - 1 items done",
                             "\"Tasks\" - 0 items done, 1 items skipped.", "\"Journal\" - 1 items done",
                             "\"Notes\" - 0 items done, 1 items skipped.", "\"Inbox\" - 1 items done"})
        EXPECT_NE(run.output.find(want), std::string::npos) << want << "\n" << run.output;
}

// What our reader gives for one listed item: its folder, type and fields
// (times as FILETIME ticks).
struct KindsListed {
    // Borrowed from the listing walk, not owned. PreviewShowsEachKind hands it back to the engine,
    // so it is used while the fixture's index and run are still in place.
    const pst::PstNode* node = nullptr;
    std::string folder;
    int32_t type = 0;
    bool deleted = false;
    // A key is present if the reader gave a value for it. A missing key therefore means that the
    // value was absent, which a test can tell from an empty text.
    std::map<std::string, std::string> fields;
};

std::string KindsTicks(const pst::PstBytes& bytes) {
    // A time that is too short gives a text with no digits, so it can never equal an expected tick
    // count by accident.
    if (!bytes || bytes->size() < 8) return "no time";
    uint64_t ticks = 0;
    // The bytes are stored lowest first, so the loop starts at the highest. Bytes 01 02 followed
    // by six zeros give 0x0201, that is 513.
    for (int i = 7; i >= 0; --i) ticks = (ticks << 8) | (*bytes)[static_cast<size_t>(i)];
    return std::to_string(ticks);
}

// Flattens each listed item into a map of strings, so that one table of expectations can serve all
// kinds. The values are copied out during the call, and after it the node pointer is the one thing
// still borrowed from the reader. The engine is held by reference and must outlive the sink.
class KindsCollectSink : public pst::PstListSink {
public:
    explicit KindsCollectSink(const pst::CPstEngineUnicode& engine) : m_engine(engine) {}
    std::vector<KindsListed> items;

    void Item(const pst::PstListedItem& listed) override {
        KindsListed out;
        out.node = listed.node;
        // An item may come without a folder; it then gets an empty path, which matches none of the
        // expected ones.
        out.folder = listed.folder != nullptr ? m_engine.FolderPath(*listed.folder) : "";
        out.deleted = listed.deleted;
        const pst::PstItem& item = *listed.item;
        out.type = item.nType;
        auto& f = out.fields;
        const auto text = [&f](const char* key, const pst::PstText& t) {
            if (t) f[key] = *t;
        };
        // Numbers are recorded whenever their block exists, with no test for presence. A 0 can
        // thus mean a stored zero or a property that the reader did not find, which is why the
        // numbers written by WriteStore are all non-zero.
        const auto number = [&f](const char* key, int32_t n) { f[key] = std::to_string(n); };
        const auto time = [&f](const char* key, const pst::PstBytes& b) {
            if (b) f[key] = KindsTicks(b);
        };
        text("class", item.pszMessageClass);
        text("displayName", item.pszDisplayName);
        // This block is not limited to mails. The subjects expected for the contact, the task and
        // the other kinds are taken from it, and so are their bodies.
        if (const auto* m = item.pMail.get()) {
            if (m->pSubject) text("subject", m->pSubject->pszText);
            text("body", m->pszBody);
            text("sentRepresentingName", m->pszSentRepresentingName);
            text("displayTo", m->pszDisplayTo);
            time("submitTime", m->pSubmitTime);
            time("deliveryTime", m->pDeliveryTime);
        }
        if (const auto* c = item.pContact.get()) {
            // The expected value is "Lovelace, Ada", so this field has to come from the file-under
            // property; the contact's display name reads the other way round.
            text("fullName", c->pszFullName);
            text("givenName", c->pszGivenName);
            text("surname", c->pszSurname);
            text("companyName", c->pszCompanyName);
            text("businessPhone", c->pszBusinessPhone);
            text("email1Address", c->pszEmail1Address);
            text("email1DisplayAs", c->pszDisplayAs1);
            text("email1AddrType", c->pszEmail1AddrType);
            text("email1OrigName", c->pszEmail1OrigName);
            text("homeAddress", c->pszHomeAddress);
            text("homeStreet", c->pszHomeStreet);
            text("homeCity", c->pszHomeCity);
            text("homeState", c->pszHomeState);
            text("homePostalCode", c->pszHomePostalCode);
            text("homeCountry", c->pszHomeCountry);
            time("birthday", c->pBirthday);
        }
        if (const auto* a = item.pAppointment.get()) {
            text("location", a->pszLocation);
            time("start", a->pStartTime);
            time("end", a->pEndTime);
            number("busyStatus", a->nBusyStatus);
        }
        if (const auto* t = item.pTask.get()) {
            number("taskStatus", t->nStatus);
            time("taskStart", t->pStartDate);
            time("taskDue", t->pDueDate);
        }
        if (const auto* j = item.pJournal.get()) {
            text("logType", j->pszLogType);
            time("logStart", j->pLogStart);
            time("logEnd", j->pLogEnd);
            number("logDuration", j->nLogDuration);
        }
        if (const auto* n = item.pNote.get()) {
            number("noteColor", n->nColor);
            number("noteWidth", n->nWidth);
            number("noteHeight", n->nHeight);
        }
        // The count covers both attachments, but name and data are recorded for the first alone.
        // That must be notes.txt, since WriteStore attaches it before the embedded message.
        if (item.pAttachments) {
            number("attachments", static_cast<int32_t>(item.AttachmentCount()));
            const pst::PstAttachment& first = *item.pAttachments;
            text("attachment1Name", first.pszLongFileName);
            // Built from the iterator pair, so zero bytes in the data would be kept and would not
            // cut the string short.
            if (first.pData) f["attachment1Data"] = std::string(first.pData->begin(), first.pData->end());
        }
        items.push_back(std::move(out));
    }

private:
    const pst::CPstEngineUnicode& m_engine;
};

// Keeps a copy of each preview it is handed, so the tests can look at it after PreviewItem returns
// and can check that exactly one arrived.
class KindsPreviewSink : public pst::PstSink {
public:
    std::vector<pst::PstPreview> previews;
    void PreviewReady(const pst::PstPreview& preview) override { previews.push_back(preview); }
};

// Our own reader, as the PST screen runs it: the raw scan, the listing walk
// (live items too) and each item's preview.
class PstWriterKindsOwnReader : public PstWriterKindsTest {
protected:
    void SetUp() override {
        PstWriterKindsTest::SetUp();
        // The base SetUp reports a failed write with ASSERT, which ends that function but not this
        // one. Without this test the scan would go on to open a file that may not exist.
        if (HasFatalFailure()) return;
        std::string error;
        // The order is fixed: the scan fills the index, BeginRun takes the index and opens the
        // run, and the walk needs the run. The run stays open after SetUp because the preview test
        // uses it again.
        ASSERT_TRUE(scanner.ScanFile(index, s_path.string(), nullptr, &error)) << error;
        ASSERT_TRUE(engine.BeginRun(index, s_path.string(), &error)) << error;
        KindsCollectSink sink(engine);
        // The second argument asks for live items too. The items in this new file are all live, as
        // the tests check, so the listing depends on it.
        ASSERT_TRUE(engine.WalkItems(sink, true));
        for (auto& item : sink.items) {
            // The map has one place per type, so a second item of a type would silently replace
            // the first. Failing here also catches the embedded note if it were listed as a mail
            // of its own.
            ASSERT_FALSE(byType.contains(item.type)) << "two items of type " << item.type;
            byType[item.type] = std::move(item);
        }
    }
    // GoogleTest runs this even when SetUp failed, so EndRun can be reached without a run having
    // begun.
    void TearDown() override { engine.EndRun(); }

    // Declared before the engine, which is given a reference to it, and so destroyed after it.
    pst::PstIndex index;
    pst::CPstScannerUnicode scanner;
    pst::CPstEngineUnicode engine;
    std::map<int32_t, KindsListed> byType;
};

TEST_F(PstWriterKindsOwnReader, ReadsEveryKindInItsFolder) {
    const std::map<int32_t, std::string> folders{
        {pst::PST_ITEM_CONTACT, "Top of Personal Folders/Contacts"},
        {pst::PST_ITEM_DISTLIST, "Top of Personal Folders/Contacts"},
        {pst::PST_ITEM_APPOINTMENT, "Top of Personal Folders/Calendar"},
        {pst::PST_ITEM_TASK, "Top of Personal Folders/Tasks"},
        {pst::PST_ITEM_JOURNAL, "Top of Personal Folders/Journal"},
        {pst::PST_ITEM_STICKY_NOTE, "Top of Personal Folders/Notes"},
        {pst::PST_ITEM_MAIL, "Top of Personal Folders/Inbox"},
    };
    // The folders are gathered into a map first and compared whole. A kind that is missing, an
    // unexpected kind and a wrong folder all show up in the one comparison below.
    std::map<int32_t, std::string> got;
    for (const auto& [type, item] : byType) {
        got[type] = item.folder;
        EXPECT_FALSE(item.deleted) << type;
    }
    EXPECT_EQ(got, folders);
}

TEST_F(PstWriterKindsOwnReader, ReadsTheFieldsOfEachKind) {
    // Gives the decimal tick count in the same form as KindsTicks, so the times are compared
    // exactly, down to the 100 nanosecond tick.
    const auto ticks = [](FileTime t) { return std::to_string(t.ticks); };
    struct Want {
        int32_t type;
        const char* key;
        std::string value;
    };
    const Want wants[] = {
        {pst::PST_ITEM_CONTACT, "class", "IPM.Contact"},
        {pst::PST_ITEM_CONTACT, "subject", "Ada Lovelace"},
        {pst::PST_ITEM_CONTACT, "displayName", "Ada Lovelace"},
        {pst::PST_ITEM_CONTACT, "fullName", "Lovelace, Ada"},
        {pst::PST_ITEM_CONTACT, "givenName", "Ada"},
        {pst::PST_ITEM_CONTACT, "surname", "Lovelace"},
        {pst::PST_ITEM_CONTACT, "companyName", "Analytical Engines Ltd"},
        {pst::PST_ITEM_CONTACT, "businessPhone", "+44 20 7946 0001"},
        {pst::PST_ITEM_CONTACT, "email1Address", "ada@engines.example"},
        {pst::PST_ITEM_CONTACT, "email1DisplayAs", "Ada Lovelace (ada@engines.example)"},
        {pst::PST_ITEM_CONTACT, "email1AddrType", "SMTP"},
        {pst::PST_ITEM_CONTACT, "email1OrigName", "ada@engines.example"},
        {pst::PST_ITEM_CONTACT, "homeAddress", "12 Square Road\r\nLondon, Greater London SW1Y 4JH\r\nUnited Kingdom"},
        {pst::PST_ITEM_CONTACT, "homeStreet", "12 Square Road"},
        {pst::PST_ITEM_CONTACT, "homeCity", "London"},
        {pst::PST_ITEM_CONTACT, "homeState", "Greater London"},
        {pst::PST_ITEM_CONTACT, "homePostalCode", "SW1Y 4JH"},
        {pst::PST_ITEM_CONTACT, "homeCountry", "United Kingdom"},
        {pst::PST_ITEM_CONTACT, "birthday", ticks(kKindsBirthdayTime)},
        {pst::PST_ITEM_DISTLIST, "class", "IPM.DistList"},
        {pst::PST_ITEM_DISTLIST, "displayName", "Engine team"},
        {pst::PST_ITEM_DISTLIST, "subject", "Engine team"},
        {pst::PST_ITEM_APPOINTMENT, "class", "IPM.Appointment"},
        {pst::PST_ITEM_APPOINTMENT, "subject", "Design review"},
        {pst::PST_ITEM_APPOINTMENT, "body", "Agenda: the table writer."},
        {pst::PST_ITEM_APPOINTMENT, "location", "Room 4.12"},
        {pst::PST_ITEM_APPOINTMENT, "start", ticks(kKindsApptStart)},
        {pst::PST_ITEM_APPOINTMENT, "end", ticks(kKindsApptEnd)},
        {pst::PST_ITEM_APPOINTMENT, "busyStatus", "2"},
        {pst::PST_ITEM_TASK, "class", "IPM.Task"},
        {pst::PST_ITEM_TASK, "subject", "File the quarterly report"},
        {pst::PST_ITEM_TASK, "body", "Numbers from the ledger."},
        {pst::PST_ITEM_TASK, "taskStatus", "1"},
        {pst::PST_ITEM_TASK, "taskStart", ticks(kKindsTaskStart)},
        {pst::PST_ITEM_TASK, "taskDue", ticks(kKindsTaskDue)},
        {pst::PST_ITEM_JOURNAL, "class", "IPM.Activity"},
        {pst::PST_ITEM_JOURNAL, "subject", "Call with Ada"},
        {pst::PST_ITEM_JOURNAL, "body", "Talked about the engine."},
        {pst::PST_ITEM_JOURNAL, "logType", "Phone call"},
        {pst::PST_ITEM_JOURNAL, "logStart", ticks(kKindsLogStart)},
        {pst::PST_ITEM_JOURNAL, "logEnd", ticks(kKindsLogEnd)},
        {pst::PST_ITEM_JOURNAL, "logDuration", "42"},
        {pst::PST_ITEM_STICKY_NOTE, "class", "IPM.StickyNote"},
        {pst::PST_ITEM_STICKY_NOTE, "subject", "Buy milk"},
        {pst::PST_ITEM_STICKY_NOTE, "body", "Buy milk\r\nand bread"},
        {pst::PST_ITEM_STICKY_NOTE, "noteColor", "3"},
        {pst::PST_ITEM_STICKY_NOTE, "noteWidth", "200"},
        {pst::PST_ITEM_STICKY_NOTE, "noteHeight", "166"},
        {pst::PST_ITEM_MAIL, "class", "IPM.Note"},
        {pst::PST_ITEM_MAIL, "subject", "Mail with files"},
        {pst::PST_ITEM_MAIL, "body", "See the attached files."},
        {pst::PST_ITEM_MAIL, "displayTo", "Ada Lovelace"},
        {pst::PST_ITEM_MAIL, "submitTime", ticks(kKindsMailTime)},
        {pst::PST_ITEM_MAIL, "deliveryTime", ticks(kKindsMailTime)},
        {pst::PST_ITEM_MAIL, "attachments", "2"},
        {pst::PST_ITEM_MAIL, "attachment1Name", "notes.txt"},
        {pst::PST_ITEM_MAIL, "attachment1Data", "attached text\n"},
    };
    for (const Want& w : wants) {
        const auto item = byType.find(w.type);
        // Stops the test, because the next line reads through the iterator.
        ASSERT_NE(item, byType.end()) << "no item of type " << w.type;
        const auto& fields = item->second.fields;
        const auto it = fields.find(w.key);
        EXPECT_TRUE(it != fields.end() && it->second == w.value)
            << "type " << w.type << ": " << w.key << " is "
            << (it == fields.end() ? "missing" : "\"" + it->second + "\"") << ", want \"" << w.value << "\"";
    }
}

// Each kind's preview page shows its key values.
TEST_F(PstWriterKindsOwnReader, PreviewShowsEachKind) {
    // Receives the files that the preview extracts. It has to live until the attachment has been
    // read back at the end of the test.
    test::TempDir work;
    // Texts that must occur somewhere in the HTML page. The two lines of the note are looked for
    // separately, since the page may put markup between them. For the distribution list the names
    // and addresses of the members are expected, which shows that their entry ids were decoded.
    const std::map<int32_t, std::vector<std::string>> wants{
        {pst::PST_ITEM_CONTACT,
         {"Ada Lovelace", "Analytical Engines Ltd", "ada@engines.example", "+44 20 7946 0001", "SW1Y 4JH"}},
        {pst::PST_ITEM_DISTLIST,
         {"Engine team", "Ada Lovelace", "ada@engines.example", "Charles Babbage", "charles@engines.example"}},
        {pst::PST_ITEM_APPOINTMENT, {"Design review", "Room 4.12"}},
        {pst::PST_ITEM_TASK, {"File the quarterly report", "Numbers from the ledger."}},
        {pst::PST_ITEM_JOURNAL, {"Call with Ada", "Phone call", "Talked about the engine."}},
        {pst::PST_ITEM_STICKY_NOTE, {"Buy milk", "and bread"}},
    };
    for (const auto& [type, texts] : wants) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(byType.contains(type));
        KindsPreviewSink sink;
        // The contains check above keeps operator[] from inserting an empty entry, whose node
        // would be null.
        ASSERT_TRUE(engine.PreviewItem(byType[type].node, sink, work.path()));
        ASSERT_EQ(sink.previews.size(), 1u);
        const std::string& page = sink.previews[0].m_strHtmlBody;
        for (const std::string& text : texts) EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
    }

    // The mail is checked apart from the others because its values arrive in separate members,
    // subject, plain text and attachments, and not just in the HTML page.
    ASSERT_TRUE(byType.contains(pst::PST_ITEM_MAIL));
    KindsPreviewSink sink;
    ASSERT_TRUE(engine.PreviewItem(byType[pst::PST_ITEM_MAIL].node, sink, work.path()));
    ASSERT_EQ(sink.previews.size(), 1u);
    const pst::PstPreview& mail = sink.previews[0];
    EXPECT_EQ(mail.m_strSubject, "Mail with files");
    EXPECT_EQ(mail.m_strTextBody, "See the attached files.");
    ASSERT_FALSE(mail.m_arrAttachNames.empty());
    EXPECT_EQ(mail.m_arrAttachNames[0], "notes.txt");
    // An empty list must end the test before element 0 is read. The extracted file is then
    // compared byte for byte with what WriteStore attached.
    ASSERT_FALSE(mail.m_arrAttachPaths.empty());
    EXPECT_EQ(ReadFileText(mail.m_arrAttachPaths[0]), "attached text\n");
}

// The ASCII text of a UTF-16LE value as the heap reader gives it; the value
// of a 32-bit one as text.
std::string KindsHeapText(const pst::PstPropValue& v) {
    std::string out;
    const auto b = v.Bytes();
    // Takes the low byte of each pair and skips the high one: 41 00 64 00 61 00 gives "Ada". This
    // is enough for the ASCII names in this store; other characters would come out wrong. A lone
    // byte at the end is left out.
    for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(static_cast<char>(b[i]));
    return out;
}
const pst::PstPropValue* KindsHeapFind(const pst::PstPropRow& row, uint32_t id) {
    // The id is the upper half of a tag without its type, so 0x3001 finds the display name. The
    // first match wins and null means that the row has no such value. The pointer leads into the
    // row and is good only as long as the row is.
    for (const auto& v : row.values)
        if (v.id == id) return &v;
    return nullptr;
}

// The folder tables that pffexport, readpst and the scan do not read (they
// follow the node tree): each folder's contents table has one row per item
// with its class, subject and node id, its content count agrees, and the
// hierarchy table of "Top of Personal Folders" lists the folders.
TEST_F(PstWriterKindsTest, FolderTablesListTheItems) {
    test::PstTestFileIndex<pst::UnicodeLayout> idx;
    ASSERT_TRUE(idx.Open(s_path));
    // Reads the rows stored in a node's heap. A node that does not exist gives no rows, so a
    // folder without a table looks like one with an empty table, and the count check then expects
    // 0.
    const auto read = [&](uint64_t nid) {
        const auto it = idx.nodes.find(nid);
        if (it == idx.nodes.end()) return pst::PstPropRows{};
        // Larger tables keep part of their data in subnodes, so these are collected first. They
        // stay in a local because the read below works with them.
        const pst::PstSubnodeList subs = idx.Subnodes(it->second);
        return pst::ReadHeapNode<pst::UnicodeLayout>(pst::PstHeapRead{idx.index, idx.file, subs},
                                                     idx.index.FindBlock(it->second.bidData));
    };
    std::map<std::string, std::multiset<std::string>> contents;
    std::map<std::string, std::set<std::string>> children;
    for (const auto& [nid, node] : idx.nodes) {
        // The low five bits of a node id give its type, and 0x02 is a normal folder. The other
        // nodes, such as messages and the tables themselves, are passed over.
        if ((nid & 0x1F) != 0x02) continue;
        const pst::PstPropRows folder = read(nid);
        // A folder's own properties form a single row, unlike the tables, which give one row per
        // entry.
        ASSERT_EQ(folder.size(), 1u) << nid;
        // The root folder's name is empty: a value without data, which the
        // heap reader does not keep.
        const pst::PstPropValue* name = KindsHeapFind(folder[0], 0x3001);
        const std::string folderName = name != nullptr ? KindsHeapText(*name) : "";
        // A folder and its tables share the upper bits of the id and differ in the type bits:
        // folder 0x122 has its contents table at 0x12E and its hierarchy table at 0x12D.
        const pst::PstPropRows rows = read((nid & ~uint64_t{0x1F}) | 0x0E);
        for (const pst::PstPropRow& row : rows) {
            const pst::PstPropValue* cls = KindsHeapFind(row, 0x001A);
            const pst::PstPropValue* subject = KindsHeapFind(row, 0x0037);
            const pst::PstPropValue* rowId = KindsHeapFind(row, 0x67F2);
            ASSERT_TRUE(cls && subject && rowId) << folderName;
            // The row's id is the node id of the item it stands for. A value shorter than four
            // bytes gives 0, and that is looked up among the nodes like any other id.
            const uint32_t itemNid = rowId->Bytes().size() >= 4 ? bytes::Le32(rowId->Bytes(), 0) : 0;
            EXPECT_TRUE(idx.nodes.contains(itemNid)) << folderName << ": row of missing node " << itemNid;
            // A multiset keeps duplicates, so an item listed twice would be noticed. The entry for
            // a folder is made here, on its first row, so empty folders do not appear in the
            // comparison.
            contents[folderName].insert(KindsHeapText(*cls) + " " + KindsHeapText(*subject));
        }
        const pst::PstPropValue* count = KindsHeapFind(folder[0], 0x3602);
        // A missing count is taken as 0, which is right only for a folder with no rows; any other
        // folder fails the comparison below.
        const uint32_t counted = count != nullptr && count->Bytes().size() >= 4 ? bytes::Le32(count->Bytes(), 0) : 0;
        EXPECT_EQ(counted, rows.size()) << folderName;
        for (const pst::PstPropRow& row : read((nid & ~uint64_t{0x1F}) | 0x0D))
            if (const pst::PstPropValue* child = KindsHeapFind(row, 0x3001))
                children[folderName].insert(KindsHeapText(*child));
    }
    // Inbox has one row although two notes were created there: the inner one exists just as an
    // attachment and must not be listed.
    const std::map<std::string, std::multiset<std::string>> wantContents{
        {"Contacts", {"IPM.Contact Ada Lovelace", "IPM.DistList Engine team"}},
        {"Calendar", {"IPM.Appointment Design review"}},
        {"Tasks", {"IPM.Task File the quarterly report"}},
        {"Journal", {"IPM.Activity Call with Ada"}},
        {"Notes", {"IPM.StickyNote Buy milk"}},
        {"Inbox", {"IPM.Note Mail with files"}},
    };
    EXPECT_EQ(contents, wantContents);
    // Deleted Items is expected although WriteStore never adds it. If the top folder were not
    // found, operator[] would give an empty set and the comparison would fail with a readable
    // difference.
    EXPECT_EQ(children["Top of Personal Folders"],
              (std::set<std::string>{"Deleted Items", "Contacts", "Calendar", "Tasks", "Journal", "Notes", "Inbox"}));
}

}  // namespace
}  // namespace morvane::mapi
