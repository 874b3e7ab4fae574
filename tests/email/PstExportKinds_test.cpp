// Deleted tasks, sticky notes and journal entries of a generated PST (both
// layouts) saved to a new PST through the save driver and the program's
// writers, then read back by our own reader and by pffexport with the values
// of the source.
#include <gtest/gtest.h>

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

constexpr uint64_t kExportKindsStart = 0x01DCB5E40D9F8000ull;     // 2026-03-17 08:00:00 UTC
constexpr uint64_t kExportKindsDue = 0x01DCB88AFCC46800ull;       // 2026-03-20 17:00:00 UTC
constexpr uint64_t kExportKindsLogStart = 0x01DCB6E039A02B80ull;  // 2026-03-18 14:05:07 UTC
constexpr uint64_t kExportKindsLogEnd = 0x01DCB6E618DAD480ull;    // 2026-03-18 14:47:09 UTC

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
};

std::vector<uint8_t> ExportKindsTicks(uint64_t fileTime) {
    std::vector<uint8_t> out(8);
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(fileTime >> (8 * i));
    return out;
}

template <class L>
class PstExportKindsTest : public ::testing::Test {
protected:
    static constexpr test::PstGenFormat Format() {
        return L::kKind == pst::PstKind::Unicode ? test::PstGenFormat::Unicode : test::PstGenFormat::Ansi;
    }

    // Tasks: a deleted task and a live one; Notes: a deleted sticky note;
    // Journal: a deleted journal entry. Saves the deleted items to a new PST.
    void SetUp() override {
        test::PstGenMessage task;
        task.messageClass = "IPM.Task";
        task.subject = "Write the report";
        task.body = "Numbers first.";
        task.extraProps = {
            test::PstGenProp::Long(kKindsTaskStatus, 1), test::PstGenProp::Time(kKindsTaskDue, kExportKindsDue),
            test::PstGenProp::Time(kKindsTaskStart, kExportKindsStart), test::PstGenProp::Text(kKindsTaskOwner, "Ada")};
        test::PstGenMessage kept = task;
        kept.subject = "Still open";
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
        test::PstGenSpec spec;
        spec.format = Format();
        spec.namedProps = {{0, 3, 0x8101, ""}, {1, 3, 0x8105, ""}, {2, 3, 0x8104, ""}, {3, 3, 0x811F, ""},
                           {4, 3, 0x8B00, ""}, {5, 3, 0x8B02, ""}, {6, 3, 0x8B03, ""}, {7, 3, 0x8700, ""},
                           {8, 3, 0x8706, ""}, {9, 3, 0x8708, ""}, {10, 3, 0x8707, ""}};
        spec.folders = {{"Tasks", "IPF.Task", {task, kept}, {}, 0},
                        {"Notes", "IPF.StickyNote", {note}, {}, 0},
                        {"Journal", "IPF.Journal", {journal}, {}, 0}};
        const fs::path source = dir.path() / "source.pst";
        std::string error;
        test::PstGenReport report;
        ASSERT_TRUE(test::Write(source, spec, error, &report)) << error;
        ASSERT_EQ(report.messageNids.size(), 4u);
        for (size_t i : {0, 2, 3})  // the first task, the note and the journal entry
            ASSERT_TRUE(test::HideNode(source, Format(), report, report.messageNids[i], error)) << error;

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
        }
    }
    // The live task stays behind.
    EXPECT_EQ(seen, (std::map<int32_t, int>{
                        {pst::PST_ITEM_TASK, 1}, {pst::PST_ITEM_STICKY_NOTE, 1}, {pst::PST_ITEM_JOURNAL, 1}}));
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
    EXPECT_EQ(task.at("Subject"), "Write the report");
    EXPECT_EQ(task.at("Start date"), "Mar 17, 2026 08:00:00.000000000 UTC");
    EXPECT_EQ(task.at("Due date"), "Mar 20, 2026 17:00:00.000000000 UTC");
    EXPECT_EQ(task.at("Status"), "0x00000001");
    EXPECT_EQ(WithoutCr(text(top / "Tasks/Task00001/Message.txt")), "Numbers first.");
    EXPECT_FALSE(fs::exists(top / "Tasks/Task00002"));
    EXPECT_EQ(PffexportFields(text(top / "Notes/Note00001/Note.txt")).at("Subject"), "Call back");
    EXPECT_EQ(WithoutCr(text(top / "Notes/Note00001/Message.txt")), "Call back\nabout the engine");
    EXPECT_EQ(PffexportFields(text(top / "Journal/Activity00001/Activity.txt")).at("Subject"), "Call with Ada");
    EXPECT_EQ(WithoutCr(text(top / "Journal/Activity00001/Message.txt")), "Talked about the engine.");
}

}  // namespace
}  // namespace morvane::mapi
