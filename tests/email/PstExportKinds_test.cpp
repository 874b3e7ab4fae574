// Deleted appointments, contacts, tasks, sticky notes and journal entries of
// a generated PST (both layouts) saved to a new PST through the save driver
// and the program's writers, then read back by our own reader and by
// pffexport with the values of the source (a task's percent complete too).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "PffexportFields.h"
#include "PstGen.h"
#include "PstTestIndex.h"
#include "TestPaths.h"
#include "email/PstExportDriver.h"
#include "pst/PstScanner.h"

namespace morvane::mapi {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kExportKindsStart = 0x01DCB5E40D9F8000ull;                         // 2026-03-17 08:00:00 UTC
constexpr uint64_t kExportKindsDue = 0x01DCB88AFCC46800ull;                           // 2026-03-20 17:00:00 UTC
constexpr uint64_t kExportKindsLogStart = 0x01DCB6E039A02B80ull;                      // 2026-03-18 14:05:07 UTC
constexpr uint64_t kExportKindsLogEnd = 0x01DCB6E618DAD480ull;                        // 2026-03-18 14:47:09 UTC
constexpr uint64_t kExportKindsApptStart = 0x01DCB5E40D9F8000ull + 15ull * 10000000;  // 2026-03-17 08:00:15 UTC
constexpr uint64_t kExportKindsApptEnd = 0x01DCB5E40D9F8000ull + 6345ull * 10000000;  // 2026-03-17 09:45:45 UTC

// The source's named properties: id 0x8000 + index, by LID.
enum : uint16_t {
    kKindsTaskStatus = 0x8000,
    kKindsTaskDue,
    kKindsTaskStart,
    kKindsTaskOwner,
    kKindsNoteColor,
    kKindsNoteWidth,
    kKindsNoteHeight,
    kKindsLogType,
    kKindsLogStart,
    kKindsLogEnd,
    kKindsLogDuration,
    kKindsApptStart,
    kKindsApptEnd,
    kKindsApptLocation,
    kKindsApptBusy,
    kKindsEmail1,
    kKindsTaskPercent,
};

constexpr double kExportKindsPercent = 0.25;

// A field of a pffexport item file, "<none>" when it has none.
std::string ExportKindsField(const std::map<std::string, std::string>& fields, const std::string& key) {
    const auto it = fields.find(key);
    return it == fields.end() ? "<none>" : it->second;
}

std::vector<uint8_t> ExportKindsTicks(uint64_t fileTime) {
    std::vector<uint8_t> out(8);
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(fileTime >> (8 * i));
    return out;
}

std::vector<uint8_t> ExportKindsDouble(double value) { return ExportKindsTicks(std::bit_cast<uint64_t>(value)); }

template <class L>
class PstExportKindsTest : public ::testing::Test {
protected:
    static constexpr test::PstGenFormat Format() {
        return L::kKind == pst::PstKind::Unicode ? test::PstGenFormat::Unicode : test::PstGenFormat::Ansi;
    }

    // Tasks: a deleted task; Notes: a deleted sticky note;
    // Journal: a deleted journal entry; Calendar: a deleted appointment with
    // two attendees; Contacts: a deleted contact. Saves the deleted items to
    // a new PST.
    void SetUp() override {
        test::PstGenMessage task;
        task.messageClass = "IPM.Task";
        task.subject = "Write the report";
        task.body = "Numbers first.";
        task.extraProps = {
            test::PstGenProp::Long(kKindsTaskStatus, 1), test::PstGenProp::Time(kKindsTaskDue, kExportKindsDue),
            test::PstGenProp::Time(kKindsTaskStart, kExportKindsStart), test::PstGenProp::Text(kKindsTaskOwner, "Ada"),
            test::PstGenProp::Raw(kKindsTaskPercent, 0x0005, ExportKindsDouble(kExportKindsPercent))};
        test::PstGenMessage note;
        note.messageClass = "IPM.StickyNote";
        note.subject = "Call back";
        note.body = "Call back\r\nabout the engine";
        note.extraProps = {test::PstGenProp::Long(kKindsNoteColor, 3), test::PstGenProp::Long(kKindsNoteWidth, 200),
                           test::PstGenProp::Long(kKindsNoteHeight, 166)};
        test::PstGenMessage journal;
        journal.messageClass = "IPM.Activity";
        journal.subject = "Call with Ada";
        journal.body = "Talked about the engine.";
        journal.extraProps = {test::PstGenProp::Text(kKindsLogType, "Phone call"),
                              test::PstGenProp::Time(kKindsLogStart, kExportKindsLogStart),
                              test::PstGenProp::Time(kKindsLogEnd, kExportKindsLogEnd),
                              test::PstGenProp::Long(kKindsLogDuration, 42)};
        test::PstGenMessage meeting;
        meeting.messageClass = "IPM.Appointment";
        meeting.subject = "Design review";
        meeting.body = "Agenda: the table writer.";
        meeting.recipients = {{"Ann Smith", "ann@engines.example", 1}, {"Bob Jones", "bob@engines.example", 1}};
        meeting.extraProps = {test::PstGenProp::Time(kKindsApptStart, kExportKindsApptStart),
                              test::PstGenProp::Time(kKindsApptEnd, kExportKindsApptEnd),
                              test::PstGenProp::Text(kKindsApptLocation, "Room 4"),
                              test::PstGenProp::Long(kKindsApptBusy, 2)};
        test::PstGenMessage contact;
        contact.messageClass = "IPM.Contact";
        contact.subject = "Ada Lovelace";
        contact.body = "Met at the engine show.";
        contact.extraProps = {test::PstGenProp::Text(0x3001, "Ada Lovelace"),
                              test::PstGenProp::Text(0x3A06, "Ada"),
                              test::PstGenProp::Text(0x3A11, "Lovelace"),
                              test::PstGenProp::Text(0x3A16, "Analytical Engines"),
                              test::PstGenProp::Text(0x3A08, "+44 20 7946 0000"),
                              test::PstGenProp::Text(kKindsEmail1, "ada@engines.example")};
        test::PstGenSpec spec;
        spec.format = Format();
        spec.namedProps = {{0, 3, 0x8101, ""},  {1, 3, 0x8105, ""},  {2, 3, 0x8104, ""},  {3, 3, 0x811F, ""},
                           {4, 3, 0x8B00, ""},  {5, 3, 0x8B02, ""},  {6, 3, 0x8B03, ""},  {7, 3, 0x8700, ""},
                           {8, 3, 0x8706, ""},  {9, 3, 0x8708, ""},  {10, 3, 0x8707, ""}, {11, 3, 0x820D, ""},
                           {12, 3, 0x820E, ""}, {13, 3, 0x8208, ""}, {14, 3, 0x8205, ""}, {15, 3, 0x8083, ""},
                           {16, 3, 0x8102, ""}};
        spec.folders = {{"Tasks", "IPF.Task", {task}, {}, 0},
                        {"Notes", "IPF.StickyNote", {note}, {}, 0},
                        {"Journal", "IPF.Journal", {journal}, {}, 0},
                        {"Calendar", "IPF.Appointment", {meeting}, {}, 0},
                        {"Contacts", "IPF.Contact", {contact}, {}, 0}};
        const fs::path source = dir.path() / "source.pst";
        std::string error;
        test::PstGenReport report;
        ASSERT_TRUE(test::Write(source, spec, error, &report)) << error;
        ASSERT_EQ(report.messageNids.size(), 5u);
        for (uint32_t nid : report.messageNids)
            ASSERT_TRUE(test::HideNode(source, Format(), report, nid, error)) << error;

        pst::PstIndex index;
        pst::CPstScanner<L> scanner;
        ASSERT_TRUE(scanner.ScanFile(index, source.string(), nullptr, &error)) << error;
        pst::PstRecoveryState app;
        app.m_nPstSaveKind = pst::PST_SAVE_NEW_PST;
        PstExportState state(app);
        PstExportOptions options;
        options.sourcePath = source;
        options.outputPst = dir.path() / "out.pst";
        const PstExportResult result = SaveDeletedItems<L>(index, state, options);
        pst::CPstEngine<L>::FreeIndex(index);
        ASSERT_TRUE(result.error.empty()) << result.error;
        EXPECT_EQ(result.counts.tasks, 1);
        EXPECT_EQ(result.counts.notes, 1);
        EXPECT_EQ(result.counts.journals, 1);
        EXPECT_EQ(result.counts.appointments, 1);
        EXPECT_EQ(result.counts.contacts, 1);
        EXPECT_EQ(result.counts.failed, 0);
        output = result.outputPst;
        ASSERT_TRUE(fs::exists(output));
    }

    test::TempDir dir;
    fs::path output;
};

using PstExportKindsLayouts = ::testing::Types<pst::UnicodeLayout, pst::AnsiLayout>;
TYPED_TEST_SUITE(PstExportKindsTest, PstExportKindsLayouts);

TYPED_TEST(PstExportKindsTest, OurReaderReadsTheSourceValues) {
    test::PstTestFoundIndex<pst::UnicodeLayout> idx;
    ASSERT_TRUE(idx.Open(this->output));
    std::map<int32_t, int> seen;
    for (const auto& [nid, node] : idx.nodes) {
        if ((nid & 0x1F) != 0x04) continue;
        const auto item = idx.Read(nid);
        ASSERT_TRUE(item);
        ++seen[item->nType];
        ASSERT_TRUE(item->pMail && item->pMail->pSubject && item->pMail->pszBody);
        if (item->nType == pst::PST_ITEM_TASK) {
            EXPECT_EQ(item->pMail->pSubject->pszText, "Write the report");
            EXPECT_EQ(*item->pMail->pszBody, "Numbers first.");
            ASSERT_TRUE(item->pTask);
            EXPECT_EQ(item->pTask->nStatus, 1);
            EXPECT_EQ(item->pTask->pDueDate, ExportKindsTicks(kExportKindsDue));
            EXPECT_EQ(item->pTask->pStartDate, ExportKindsTicks(kExportKindsStart));
            EXPECT_EQ(item->pTask->pszOwner, "Ada");
            EXPECT_EQ(item->pTask->pPercentComplete, ExportKindsDouble(kExportKindsPercent));
        } else if (item->nType == pst::PST_ITEM_STICKY_NOTE) {
            EXPECT_EQ(item->pMail->pSubject->pszText, "Call back");
            EXPECT_EQ(*item->pMail->pszBody, "Call back\r\nabout the engine");
            ASSERT_TRUE(item->pNote);
            EXPECT_EQ(item->pNote->nColor, 3);
            EXPECT_EQ(item->pNote->nWidth, 200);
            EXPECT_EQ(item->pNote->nHeight, 166);
        } else if (item->nType == pst::PST_ITEM_JOURNAL) {
            EXPECT_EQ(item->pMail->pSubject->pszText, "Call with Ada");
            EXPECT_EQ(*item->pMail->pszBody, "Talked about the engine.");
            ASSERT_TRUE(item->pJournal);
            EXPECT_EQ(item->pJournal->pszLogType, "Phone call");
            EXPECT_EQ(item->pJournal->pLogStart, ExportKindsTicks(kExportKindsLogStart));
            EXPECT_EQ(item->pJournal->pLogEnd, ExportKindsTicks(kExportKindsLogEnd));
            EXPECT_EQ(item->pJournal->nLogDuration, 42);
        } else if (item->nType == pst::PST_ITEM_APPOINTMENT) {
            EXPECT_EQ(item->pMail->pSubject->pszText, "Design review");
            EXPECT_EQ(*item->pMail->pszBody, "Agenda: the table writer.");
            ASSERT_TRUE(item->pAppointment);
            EXPECT_EQ(item->pAppointment->pStartTime, ExportKindsTicks(kExportKindsApptStart));
            EXPECT_EQ(item->pAppointment->pEndTime, ExportKindsTicks(kExportKindsApptEnd));
            EXPECT_EQ(item->pAppointment->pszLocation, "Room 4");
            EXPECT_EQ(item->pAppointment->nBusyStatus, 2);
        } else if (item->nType == pst::PST_ITEM_CONTACT) {
            EXPECT_EQ(item->pszDisplayName, "Ada Lovelace");
            EXPECT_EQ(*item->pMail->pszBody, "Met at the engine show.");
            ASSERT_TRUE(item->pContact);
        }
    }
    EXPECT_EQ(seen, (std::map<int32_t, int>{{pst::PST_ITEM_TASK, 1},
                                            {pst::PST_ITEM_STICKY_NOTE, 1},
                                            {pst::PST_ITEM_JOURNAL, 1},
                                            {pst::PST_ITEM_APPOINTMENT, 1},
                                            {pst::PST_ITEM_CONTACT, 1}}));
}

TYPED_TEST(PstExportKindsTest, PffexportReadsTheSourceValues) {
    REQUIRE_TOOL("pffexport");
    const fs::path target = this->dir.path() / "pffexport";
    const auto run = test::RunShell("TZ=UTC pffexport -q -m all -t '" + target.string() + "' '" +
                                    this->output.string() + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    const fs::path top = target.string() + ".export/Top of Personal Folders";
    const auto text = [](const fs::path& p) {
        const std::vector<uint8_t> bytes = test::ReadBytes(p);
        return std::string(bytes.begin(), bytes.end());
    };
    const auto task = PffexportFields(text(top / "Tasks/Task00001/Task.txt"));
    EXPECT_EQ(ExportKindsField(task, "Subject"), "Write the report");
    EXPECT_EQ(ExportKindsField(task, "Start date"), "Mar 17, 2026 08:00:00.000000000 UTC");
    EXPECT_EQ(ExportKindsField(task, "Due date"), "Mar 20, 2026 17:00:00.000000000 UTC");
    EXPECT_EQ(ExportKindsField(task, "Status"), "0x00000001");
    // The source's percent complete, from either layout.
    EXPECT_EQ(ExportKindsField(task, "Percentage complete"), "2.500000e-01");
    EXPECT_EQ(WithoutCr(text(top / "Tasks/Task00001/Message.txt")), "Numbers first.");
    EXPECT_EQ(ExportKindsField(PffexportFields(text(top / "Notes/Note00001/Note.txt")), "Subject"), "Call back");
    EXPECT_EQ(WithoutCr(text(top / "Notes/Note00001/Message.txt")), "Call back\nabout the engine");
    EXPECT_EQ(ExportKindsField(PffexportFields(text(top / "Journal/Activity00001/Activity.txt")), "Subject"),
              "Call with Ada");
    EXPECT_EQ(WithoutCr(text(top / "Journal/Activity00001/Message.txt")), "Talked about the engine.");
    const auto meeting = PffexportFields(text(top / "Calendar/Appointment00001/Appointment.txt"));
    EXPECT_EQ(ExportKindsField(meeting, "Subject"), "Design review");
    EXPECT_EQ(ExportKindsField(meeting, "Start time"), "Mar 17, 2026 08:00:15.000000000 UTC");
    EXPECT_EQ(ExportKindsField(meeting, "End time"), "Mar 17, 2026 09:45:45.000000000 UTC");
    EXPECT_EQ(ExportKindsField(meeting, "Location"), "Room 4");
    const std::string attendees = text(top / "Calendar/Appointment00001/Recipients.txt");
    EXPECT_NE(attendees.find("Ann Smith"), std::string::npos) << attendees;
    EXPECT_NE(attendees.find("Bob Jones"), std::string::npos) << attendees;
    const auto contact = PffexportFields(text(top / "Contacts/Contact00001/Contact.txt"));
    EXPECT_EQ(ExportKindsField(contact, "Given name"), "Ada");
    EXPECT_EQ(ExportKindsField(contact, "Surname"), "Lovelace");
    EXPECT_EQ(ExportKindsField(contact, "Company name"), "Analytical Engines");
    EXPECT_EQ(ExportKindsField(contact, "Business phone number 1"), "+44 20 7946 0000");
    EXPECT_EQ(ExportKindsField(contact, "Email address 1"), "ada@engines.example");
}

}  // namespace
}  // namespace morvane::mapi
