// The appointments of the shared sample mailbox saved to a new PST keep
// their times to the fraction of a second and their importance: pffexport
// and our own reader read the new PST's appointments as they read the
// source's. The sample's "Updated: Olympus ..." appointments also hold a
// named meeting property numbered 0x0017 (the month-of-year mask, 0), which
// is not their importance (tag 0x0017, Normal).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "PeerProbes.h"
#include "PffexportFields.h"
#include "PstReadBack.h"
#include "TestPaths.h"
#include "email/PstExportDriver.h"
#include "pst/PstEngine.h"
#include "pst/PstRecoveryState.h"
#include "pst/PstScanner.h"

namespace morvane::mapi {
namespace {

namespace fs = std::filesystem;

std::string SaQuote(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Every appointment as our reader lists it: subject, importance, priority,
// sensitivity and each time as its ticks.
class SaAppointmentSink : public pst::PstListSink {
public:
    std::multiset<std::string> lines;
    std::map<std::string, int32_t> importance;  // by subject, the last seen

    void Item(const pst::PstListedItem& listed) override {
        const pst::PstItem& item = *listed.item;
        if (item.nType != pst::PST_ITEM_APPOINTMENT || !item.pMail) return;
        const pst::PstMailFields& m = *item.pMail;
        const auto ticks = [](const pst::PstBytes& b) {
            if (!b || b->size() < 8) return std::string("-");
            uint64_t t = 0;
            for (int i = 7; i >= 0; --i) t = (t << 8) | (*b)[static_cast<size_t>(i)];
            return std::to_string(t);
        };
        const auto number = [](const pst::PstBytes& b) {
            if (!b || b->size() < 4) return std::string("-");
            return std::to_string((*b)[0] | (*b)[1] << 8 | (*b)[2] << 16 | (*b)[3] << 24);
        };
        const std::string subject = m.pSubject && m.pSubject->pszText ? *m.pSubject->pszText : "";
        std::string line = subject + "|importance " + std::to_string(m.nImportance) + "|priority " +
                           number(m.pPriority) + "|sensitivity " + number(m.pSensitivity) + "|submit " +
                           ticks(m.pSubmitTime) + "|delivery " + ticks(m.pDeliveryTime);
        if (const pst::PstAppointmentFields* a = item.pAppointment.get())
            line += "|start " + ticks(a->pStartTime) + "|end " + ticks(a->pEndTime);
        lines.insert(line);
        importance[subject] = m.nImportance;
    }
};

// The appointment fields pffexport prints, one line per appointment.
std::multiset<std::string> SaPffexportAppointments(const fs::path& root) {
    static const char* const kKeys[] = {"Subject",       "Importance", "Priority", "Sensitivity", "Client submit time",
                                        "Delivery time", "Start time", "End time"};
    std::multiset<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().filename() != "Appointment.txt") continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::map<std::string, std::string> fields = PffexportFields(text);
        std::string line;
        for (const char* key : kKeys) {
            const auto it = fields.find(key);
            line += std::string(key) + "=" + (it == fields.end() ? "(none)" : it->second) + "|";
        }
        out.insert(line);
    }
    return out;
}

class SampleAppointmentsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_source = test::SharedDir() / "fixtures" / "pst" / "test_sample.pst";
        if (!fs::exists(s_source)) return;
        s_dir = std::make_unique<test::TempDir>();
        pst::PstRecoveryState app;
        std::string error;
        s_scanned = pst::CPstScanner<pst::UnicodeLayout>().ScanFile(app.m_indexUnicode, s_source.string(), nullptr,
                                                                    &error);
        if (s_scanned) {
            app.m_nPstKind = pst::PST_KIND_UNICODE;
            app.m_strPstSource = s_source.string();
            app.m_nPstSaveKind = pst::PST_SAVE_NEW_PST;
            PstExportState state(app);
            PstExportOptions options;
            options.sourcePath = s_source;
            options.outputPst = s_dir->path() / "new.pst";
            options.outputFolder = s_dir->path();
            options.dateText = "05-Mar-2013 02.07.09";
            options.liveItemsToo = true;
            const PstExportResult result = SaveDeletedItems<pst::UnicodeLayout>(app.m_indexUnicode, state, options);
            s_error = result.error;
            s_made = result.outputPst;
        }
        pst::CPstEngine<pst::UnicodeLayout>::FreeIndex(app.m_indexUnicode);
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override {
        if (!fs::exists(s_source)) {
            if (test::UnderCi()) FAIL() << s_source << " is expected under CI";
            GTEST_SKIP() << "no shared sample PST " << s_source;
        }
        ASSERT_TRUE(s_scanned);
        ASSERT_TRUE(s_error.empty()) << s_error;
        ASSERT_TRUE(!s_made.empty() && fs::exists(s_made));
    }

    static inline fs::path s_source;
    static inline std::unique_ptr<test::TempDir> s_dir;
    static inline bool s_scanned = false;
    static inline std::string s_error;
    static inline fs::path s_made;
};

TEST_F(SampleAppointmentsTest, OurReaderReadsTheNewPstsAppointmentsAsTheSources) {
    SaAppointmentSink source, made;
    ASSERT_TRUE(test::ReadPstBack(s_source, source));
    ASSERT_TRUE(test::ReadPstBack(s_made, made));
    ASSERT_EQ(source.lines.size(), 6u);
    // Normal, as pffexport reads it: the named meeting property 0x0017
    // after it is not taken for it.
    for (const auto& [subject, importance] : source.importance) EXPECT_EQ(importance, 1) << subject;
    EXPECT_EQ(made.lines, source.lines);
}

TEST_F(SampleAppointmentsTest, PffexportReadsTheNewPstsAppointmentsAsTheSources) {
    REQUIRE_TOOL("pffexport");
    const fs::path target = s_dir->path() / "pff";
    for (const auto& [from, to] : {std::pair{s_source, target / "source"}, std::pair{s_made, target / "made"}}) {
        fs::create_directories(to.parent_path());
        const test::CommandRun run = test::RunShell("pffexport -q -m all -t " + SaQuote(to) + " " + SaQuote(from));
        ASSERT_EQ(run.status, 0) << run.output;
    }
    const std::multiset<std::string> source = SaPffexportAppointments(target / "source.export");
    ASSERT_EQ(source.size(), 6u);
    // The sample's times carry fractions of a second (14:00:46.596175300).
    EXPECT_TRUE(std::any_of(source.begin(), source.end(), [](const std::string& line) {
        return line.find("Client submit time=Aug 17, 2004 14:00:46.596175300 UTC") != std::string::npos;
    }));
    for (const std::string& line : source) EXPECT_NE(line.find("Importance=Normal"), std::string::npos) << line;
    EXPECT_EQ(SaPffexportAppointments(target / "made.export"), source);
}

}  // namespace
}  // namespace morvane::mapi
