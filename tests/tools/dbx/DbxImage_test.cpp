// The dbx-image driver: one line per message with its state and header
// values; on the shared real folder file every line is a live message; with
// chains of it marked deleted the deleted lines carry the header values of
// the fragments an independent extractor recovers from the same blocks;
// generated files give their expected lines; --save-eml writes one file per
// deleted message, and --save-store a folder file that lists them as live.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DbxGen.h"
#include "TestPaths.h"
#include "dbx/DbxEngine.h"
#include "platform/Text.h"

namespace {

namespace fs = std::filesystem;
using namespace morvane::dbx;
using namespace morvane::dbx::test;
using morvane::test::TempDir;

using DbxImageRun = morvane::test::ToolRun;

// Runs the tool with args (stderr dropped).
DbxImageRun DbxImageExec(const std::string& args) { return morvane::test::RunTool(DBX_IMAGE_PATH, args); }

std::string DbxImageQuote(const fs::path& p) { return "'" + p.string() + "'"; }

std::multiset<std::string> DbxImageLines(const std::string& text) {
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

std::string DbxImageLine(const char* state, const DbxHeaderValues& v) {
    auto u = [](const std::optional<std::string>& s) { return s ? morvane::Cp1252ToUtf8(*s) : std::string(); };
    return std::string(state) + "\t" + u(v.from) + "\t" + u(v.to) + "\t" + morvane::Cp1252ToUtf8(v.safeSubject) + "\t" +
           u(v.date);
}

fs::path DbxImageRealFile() { return morvane::test::SharedDir() / "fixtures/dbx/test_OutlookDBX.dbx"; }

TEST(DbxImage, GeneratedFileGivesItsLines) {
    TempDir tmp;
    DbxGen gen;
    gen.Live("From: A <a@x>\r\nTo: B\r\nSubject: kept\r\nDate: Tue, 2 Jan 2007 08:00:00 +0000\r\n\r\nx\r\n",
             {DbxGen::Slot(0)});
    gen.Free("rn-Path: <p@x>\r\nFrom: C\r\nReply-To: r@x\r\nTo: D\r\nSubject: Re: gone?\r\n\r\ny\r\n",
             {DbxGen::Slot(1)});
    const fs::path file = tmp.path() / "Inbox.dbx";
    gen.Save(file.string());
    struct Case {
        const char* args;
        std::multiset<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"", {"live\tA <a@x>\tB\tkept\tTue, 2 Jan 2007 08:00:00", "deleted\tC\tD\tRe_ gone_\t"}},
        {"--deleted", {"deleted\tC\tD\tRe_ gone_\t"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const DbxImageRun run = DbxImageExec(DbxImageQuote(file) + " " + c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(DbxImageLines(run.out), c.lines);
    }
    EXPECT_EQ(DbxImageExec(DbxImageQuote(tmp.path() / "missing.dbx")).status, 1);
    EXPECT_EQ(DbxImageExec("").status, 2);
}

TEST(DbxImage, RealFileListsItsLiveMessages) {
    if (!fs::exists(DbxImageRealFile())) GTEST_SKIP() << "no shared real folder file";
    const DbxImageRun all = DbxImageExec(DbxImageQuote(DbxImageRealFile()));
    ASSERT_EQ(all.status, 0);
    const auto lines = DbxImageLines(all.out);
    EXPECT_EQ(lines.size(), 28u);
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("live\t", 0), 0u) << line;
    EXPECT_TRUE(DbxImageExec(DbxImageQuote(DbxImageRealFile()) + " --deleted").out.empty());
}

TEST(DbxImage, MarkedChainsMatchTheRecoveredFragments) {
    if (!fs::exists(DbxImageRealFile())) GTEST_SKIP() << "no shared real folder file";
    REQUIRE_TOOL("undbx");
    std::vector<uint8_t> bytes = DbxReadFileBytes(DbxImageRealFile().string());
    std::vector<uint32_t> starts;
    {
        DbxRecordingSink sink;
        CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
        engine.ParseDbx(DbxImageRealFile().string());
        starts = engine.StartList();
    }
    ASSERT_EQ(starts.size(), 28u);
    std::vector<std::vector<uint32_t>> chains;
    for (size_t i = 0; i < starts.size(); i += 3) chains.push_back(DbxMarkChainDeleted(bytes, starts[i]));
    TempDir tmp;
    const fs::path file = tmp.path() / "Inbox.dbx";
    {
        DbxGen gen;
        gen.Bytes() = bytes;
        gen.Save(file.string());
    }
    const auto run = morvane::test::RunShell("undbx -r " + DbxImageQuote(file) + " " +
                                             DbxImageQuote(tmp.path() / "undbx") + " >/dev/null 2>&1");
    ASSERT_EQ(run.status, 0) << run.output;
    // The extractor writes every recovered block as a fragment named after
    // its offset, its four lost bytes shown as "----".
    std::map<uint32_t, std::string> fragments;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "undbx")) {
        const std::string name = e.path().filename().string();
        if (e.path().parent_path().filename() != "deleted" || name.size() < 21) continue;
        const uint32_t offset = static_cast<uint32_t>(std::stoul(name.substr(name.size() - 20, 16), nullptr, 16));
        const auto b = DbxReadFileBytes(e.path().string());
        ASSERT_GE(b.size(), 4u);
        fragments[offset] = std::string(b.begin() + 4, b.end());
    }
    std::multiset<std::string> expected;
    for (const auto& chain : chains) {
        std::string text;
        for (uint32_t block : chain) {
            ASSERT_EQ(fragments.count(block), 1u) << block;
            text += fragments[block];
        }
        expected.insert(DbxImageLine("deleted", DbxReadHeaders(text)));
    }
    const DbxImageRun ours = DbxImageExec(DbxImageQuote(file) + " --deleted");
    ASSERT_EQ(ours.status, 0);
    EXPECT_EQ(DbxImageLines(ours.out), expected);

    const DbxImageRun saved = DbxImageExec(DbxImageQuote(file) + " --deleted --save-eml " +
                                           DbxImageQuote(tmp.path() / "eml"));
    ASSERT_EQ(saved.status, 0);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(tmp.path() / "eml" / "Inbox Recovered")) {
        files += e.path().extension() == ".eml" ? 1 : 0;
    }
    EXPECT_EQ(files, chains.size());

    // Saved into a store, the same messages come back as live ones.
    const DbxImageRun stored = DbxImageExec(DbxImageQuote(file) + " --deleted --save-store " +
                                            DbxImageQuote(tmp.path() / "store"));
    ASSERT_EQ(stored.status, 0);
    const DbxImageRun back = DbxImageExec(DbxImageQuote(tmp.path() / "store" / "Inbox.dbx"));
    ASSERT_EQ(back.status, 0);
    std::multiset<std::string> asLive;
    for (const std::string& line : expected) asLive.insert("live" + line.substr(std::string("deleted").size()));
    EXPECT_EQ(DbxImageLines(back.out), asLive);
}

}  // namespace
