// Every item of real PST files (enron.pst of the npm package pst-extractor
// and the shared samples) saved as a new PST, as MSG files and as EML files
// reads back with the peers users have as the source reads:
// export_peers.py compares pffexport and readpst of the source with
// pffexport and readpst of the new PST, msgconvert of the MSG files and
// Python's email package (no header or part defects) of the EML files.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <utility>

#include "PeerProbes.h"
#include "TestPaths.h"
#include "email/PstExportDriver.h"
#include "pst/PstEngine.h"
#include "pst/PstIndex.h"
#include "pst/PstRecoveryState.h"
#include "pst/PstScanner.h"

namespace morvane::mapi {
namespace {

namespace fs = std::filesystem;

std::string ExportPeersQuote(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Saves of every item (live and deleted) of one source, scanned once.
class ExportPeersSource {
public:
    explicit ExportPeersSource(const fs::path& source) : m_source(source) {
        std::string error;
        EXPECT_TRUE(
            pst::CPstScanner<pst::UnicodeLayout>().ScanFile(m_app.m_indexUnicode, source.string(), nullptr, &error))
            << error;
        m_app.m_nPstKind = pst::PST_KIND_UNICODE;
        m_app.m_strPstSource = source.string();
    }
    ~ExportPeersSource() { pst::CPstEngine<pst::UnicodeLayout>::FreeIndex(m_app.m_indexUnicode); }

    // One save in kind into out.
    PstExportResult Save(int kind, const fs::path& out) {
        m_app.m_nPstSaveKind = kind;
        PstExportState state(m_app);
        PstExportOptions options;
        options.sourcePath = m_source;
        options.outputPst = out / "new.pst";
        options.outputFolder = out;
        options.dateText = "05-Mar-2013 02.07.09";
        options.liveItemsToo = true;
        return SaveDeletedItems<pst::UnicodeLayout>(m_app.m_indexUnicode, state, options);
    }

private:
    fs::path m_source;
    pst::PstRecoveryState m_app;
};

class ExportPeersTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ExportPeersTest, EveryExportReadsBackAsTheSource) {
    const std::string name = GetParam();
    const fs::path source = name == "enron.pst" ? fs::path(MORVANE_ENRON_PST)
                                                : test::SharedDir() / "fixtures" / "pst" / name;
    if (!fs::exists(source)) {
        if (test::UnderCi()) FAIL() << source << " is expected under CI";
        GTEST_SKIP() << source << " is not there (enron.pst: tests/pst/fetch-enron.sh fetches it)";
    }
    REQUIRE_TOOL("pffexport");
    REQUIRE_TOOL("readpst");
    REQUIRE_WORKING_TOOL("msgconvert", test::MsgconvertProbe());
    REQUIRE_TOOL("/usr/bin/python3");

    test::TempDir dir;
    ExportPeersSource saves(source);
    std::string args;
    for (const auto& [kind, label] : {std::pair{pst::PST_SAVE_NEW_PST, "pst"}, std::pair{pst::PST_SAVE_MSG, "msg"},
                                      std::pair{pst::PST_SAVE_EML, "eml"}}) {
        SCOPED_TRACE(label);
        const fs::path out = dir.path() / label;
        fs::create_directories(out);
        const PstExportResult result = saves.Save(kind, out);
        EXPECT_TRUE(result.error.empty()) << result.error;
        EXPECT_EQ(result.counts.failed, 0);
        EXPECT_GT(result.counts.Saved(), 0);
        const fs::path output = kind == pst::PST_SAVE_NEW_PST ? result.outputPst : result.recoveredFolder;
        ASSERT_FALSE(output.empty());
        args += " " + ExportPeersQuote(std::string(label) + "=" + output.string());
    }
    const test::CommandRun run = test::RunShell("/usr/bin/python3 " + ExportPeersQuote(EXPORT_PEERS_SCRIPT) + " " +
                                                ExportPeersQuote(source) + args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
}

INSTANTIATE_TEST_SUITE_P(Sources, ExportPeersTest,
                         ::testing::Values("enron.pst", "attachAndInline.pst", "msgInMsg.pst", "test_sample.pst",
                                           "200 recipients.pst"),
                         [](const auto& info) {
                             std::string id;
                             for (const char* c = info.param; *c && *c != '.'; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) id += *c;
                             return id;
                         });

}  // namespace
}  // namespace morvane::mapi
