// The pst-image driver: on generated files of both layouts every live and
// deleted mail is one line with its folder, class, state, subject (control
// characters escaped), sender, UTC delivery time and attachment count, and
// --deleted keeps only the deleted ones; a file that is not a PST, or has
// an unknown version, is refused with exit status 2; on enron.pst every
// line is a live mail and the lines match pffexport's count; --export saves
// the deleted items as a new PST, EML or MSG files.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PstGen.h"
#include "TestPaths.h"

namespace {

namespace fs = std::filesystem;
using morvane::test::PstGenFormat;

using PstImageRun = morvane::test::ToolRun;

// Runs the tool with args (stderr dropped).
PstImageRun PstImageExec(const std::string& args) { return morvane::test::RunTool(PST_IMAGE_PATH, args); }

std::string PstImageQuote(const fs::path& p) { return "'" + p.string() + "'"; }

std::vector<std::vector<std::string>> PstImageLines(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        fields.push_back(line.substr(start));
        out.push_back(fields);
    }
    return out;
}

// 2001-08-23T22:49:51Z as a FILETIME: seconds since 1601 in 100 ns ticks.
constexpr uint64_t kPstImageUnixSeconds = 998606991;
constexpr uint64_t kPstImageFileTime = (kPstImageUnixSeconds + 11644473600ull) * 10000000ull + 1234567;

class PstImageGenTest : public ::testing::TestWithParam<PstGenFormat> {
protected:
    morvane::test::TempDir dir;

    fs::path WriteSample() {
        morvane::test::PstGenMessage live;
        live.subject = "Tab\there\nnext line \\ end";
        live.senderName = "Ann Smith";
        live.senderEmail = "ann@example.com";
        live.body = "body";
        live.deliveryTime = kPstImageFileTime;
        live.attachments.push_back({"a.bin", std::vector<uint8_t>(100, 7), "application/octet-stream", nullptr, false});
        live.attachments.push_back({"b.txt", std::vector<uint8_t>(10, 'b'), "text/plain", nullptr, false});
        morvane::test::PstGenMessage gone;
        gone.subject = "Gone";
        gone.senderName = "Bob Jones";
        gone.body = "deleted body";
        gone.deliveryTime = kPstImageFileTime;
        morvane::test::PstGenSpec spec;
        spec.format = GetParam();
        spec.folders = {{"Inbox", "IPF.Note", {live, gone}, {}, 0}};
        const fs::path path = dir.path() / "sample.pst";
        std::string error;
        morvane::test::PstGenReport report;
        EXPECT_TRUE(morvane::test::Write(path, spec, error, &report)) << error;
        EXPECT_EQ(report.messageNids.size(), 2u);
        if (report.messageNids.size() == 2) {
            EXPECT_TRUE(morvane::test::HideNode(path, GetParam(), report, report.messageNids[1], error)) << error;
        }
        return path;
    }
};

bool PstImageEndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_P(PstImageGenTest, ListsLiveAndDeletedMails) {
    const fs::path pst = WriteSample();
    const PstImageRun all = PstImageExec(PstImageQuote(pst));
    ASSERT_EQ(all.status, 0) << all.out;
    const auto lines = PstImageLines(all.out);
    ASSERT_EQ(lines.size(), 2u) << all.out;
    std::vector<std::string> liveLine, goneLine;
    for (const auto& f : lines) {
        ASSERT_EQ(f.size(), 7u);
        (f[2] == "live" ? liveLine : goneLine) = f;
    }
    ASSERT_FALSE(liveLine.empty());
    ASSERT_FALSE(goneLine.empty());
    EXPECT_TRUE(PstImageEndsWith(liveLine[0], "Inbox")) << liveLine[0];
    EXPECT_EQ(liveLine[1], "IPM.Note");
    EXPECT_EQ(liveLine[3], "Tab\\there\\nnext line \\\\ end");
    EXPECT_EQ(liveLine[4], "Ann Smith");
    EXPECT_EQ(liveLine[5], "2001-08-23T22:49:51Z");
    EXPECT_EQ(liveLine[6], "2");
    EXPECT_EQ(goneLine[2], "deleted");
    EXPECT_TRUE(PstImageEndsWith(goneLine[0], "Inbox")) << goneLine[0];
    EXPECT_EQ(goneLine[3], "Gone");
    EXPECT_EQ(goneLine[4], "Bob Jones");
    EXPECT_EQ(goneLine[6], "0");

    const PstImageRun deleted = PstImageExec(PstImageQuote(pst) + " --deleted");
    ASSERT_EQ(deleted.status, 0);
    const auto deletedLines = PstImageLines(deleted.out);
    ASSERT_EQ(deletedLines.size(), 1u) << deleted.out;
    EXPECT_EQ(deletedLines[0], goneLine);
}

// --deleted --export saves the deleted mail through the save driver: a new
// PST that the tool itself lists again (the deleted mail now live, in
// Inbox), and EML and MSG files in a dated folder with a directory per source
// folder. A second PST export never replaces the first file; without
// --deleted the live mail is saved too.
TEST_P(PstImageGenTest, ExportsTheDeletedItems) {
    const fs::path pst = WriteSample();
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const PstImageRun first = PstImageExec(PstImageQuote(pst) + " --deleted --export pst " + PstImageQuote(out));
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(first.out, "saved 1 failed 0 not-written 0 output " + (out / "sample.pst").string() + "\n");
    const PstImageRun relisted = PstImageExec(PstImageQuote(out / "sample.pst"));
    ASSERT_EQ(relisted.status, 0) << relisted.out;
    const auto lines = PstImageLines(relisted.out);
    ASSERT_EQ(lines.size(), 1u) << relisted.out;
    ASSERT_EQ(lines[0].size(), 7u);
    EXPECT_EQ(lines[0][0], "Top of Personal Folders/Inbox");
    EXPECT_EQ(lines[0][2], "live");
    EXPECT_EQ(lines[0][3], "Gone");
    EXPECT_EQ(lines[0][4], "Bob Jones");

    const PstImageRun second = PstImageExec(PstImageQuote(pst) + " --deleted --export pst " + PstImageQuote(out));
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_TRUE(PstImageEndsWith(second.out, "output " + (out / "sample1.pst").string() + "\n")) << second.out;

    for (const char* kind : {"eml", "msg"}) {
        SCOPED_TRACE(kind);
        const fs::path target = dir.path() / kind;
        fs::create_directories(target);
        const PstImageRun run = PstImageExec(PstImageQuote(pst) + " --deleted --export " + kind + " " +
                                             PstImageQuote(target));
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(
            run.out.rfind("saved 1 failed 0 not-written 0 output " + target.string() + "/Recovered " + kind + "(", 0),
            0u)
            << run.out;
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(target))
            if (e.is_regular_file()) files.push_back(fs::relative(e.path(), target).string());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_NE(files[0].find("/Inbox/Gone."), std::string::npos) << files[0];
    }

    const fs::path all = dir.path() / "all";
    fs::create_directories(all);
    const PstImageRun everything = PstImageExec(PstImageQuote(pst) + " --export pst " + PstImageQuote(all));
    ASSERT_EQ(everything.status, 0) << everything.out;
    EXPECT_EQ(everything.out.rfind("saved 2 failed 0", 0), 0u) << everything.out;
    EXPECT_EQ(PstImageLines(PstImageExec(PstImageQuote(all / "sample.pst")).out).size(), 2u);
}

// --export makes a missing output folder for every kind; an output folder
// that cannot be made (a file stands in its way) is a failure: exit status
// 3 and nothing counted as saved.
TEST_P(PstImageGenTest, ExportMakesItsFolderOrFails) {
    const fs::path pst = WriteSample();
    const fs::path blocked = dir.path() / "blocked";
    std::ofstream(blocked) << "x";
    for (const char* kind : {"pst", "msg", "eml"}) {
        SCOPED_TRACE(kind);
        const fs::path target = dir.path() / "new" / kind / "sub";
        const PstImageRun made = PstImageExec(PstImageQuote(pst) + " --deleted --export " + kind + " " +
                                              PstImageQuote(target));
        EXPECT_EQ(made.status, 0) << made.out;
        EXPECT_EQ(made.out.rfind("saved 1 failed 0 not-written 0 output " + target.string() + "/", 0), 0u) << made.out;
        const PstImageRun refused = PstImageExec(PstImageQuote(pst) + " --deleted --export " + kind + " " +
                                                 PstImageQuote(blocked / "sub"));
        EXPECT_EQ(refused.status, 3) << refused.out;
        EXPECT_EQ(refused.out.rfind("saved 0 failed 0 not-written 0 output \n", 0), 0u) << refused.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PstImageGenTest, ::testing::Values(PstGenFormat::Unicode, PstGenFormat::Ansi),
                         [](const auto& info) { return info.param == PstGenFormat::Unicode ? "Unicode" : "Ansi"; });

// Files the driver refuses: exit status 2 and nothing listed.
TEST(PstImageTest, RefusesWhatIsNotAPst) {
    morvane::test::TempDir dir;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> badVersion(0x5000, 0);
    const uint8_t magic[] = {'!', 'B', 'D', 'N'};
    std::copy(std::begin(magic), std::end(magic), badVersion.begin());
    badVersion[10] = 20;  // neither ANSI (14, 15) nor Unicode (23, 36)
    std::vector<uint8_t> noMagic = badVersion;
    noMagic[0] = 'X';
    noMagic[10] = 23;
    const Case cases[] = {{"empty", {}}, {"short", {'!', 'B', 'D'}}, {"version", badVersion}, {"magic", noMagic}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / c.name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        const PstImageRun run = PstImageExec(PstImageQuote(path));
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(PstImageExec(PstImageQuote(dir.path() / "missing.pst")).status, 2);
    EXPECT_EQ(PstImageExec("").status, 1);
    EXPECT_EQ(PstImageExec("a.pst b.pst").status, 1);
    EXPECT_EQ(PstImageExec("a.pst --bogus").status, 1);
    EXPECT_EQ(PstImageExec("a.pst --export bogus " + PstImageQuote(dir.path())).status, 1);
    EXPECT_EQ(PstImageExec("a.pst --export pst").status, 1);
}

// enron.pst: 71 live mails (pffexport exports 71 messages), none deleted.
TEST(PstImageTest, EnronListsEveryMailLive) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    const PstImageRun all = PstImageExec(PstImageQuote(enron));
    ASSERT_EQ(all.status, 0);
    const auto lines = PstImageLines(all.out);
    size_t mails = 0;
    bool sawKnown = false;
    for (const auto& f : lines) {
        ASSERT_EQ(f.size(), 7u);
        EXPECT_EQ(f[2], "live");
        if (f[1] == "IPM.Note") ++mails;
        if (f[3] == "Power Mart '01 - Register online for your FREE exhibition pass!") {
            sawKnown = true;
            EXPECT_EQ(f[4], "Mailbox - Ftenergy1");
            EXPECT_EQ(f[5], "2001-08-23T22:49:51Z");
            EXPECT_TRUE(PstImageEndsWith(f[0], "MLOKAY (Non-Privileged)")) << f[0];
        }
    }
    EXPECT_EQ(lines.size(), 71u);
    EXPECT_GE(mails, 60u);
    EXPECT_TRUE(sawKnown);
    const PstImageRun deleted = PstImageExec(PstImageQuote(enron) + " --deleted");
    EXPECT_EQ(deleted.status, 0);
    EXPECT_EQ(deleted.out, "");
}

}  // namespace

// Every mail of enron.pst (all live) exported as a new PST, as EML files and
// as MSG files reads back as the source reads: pffexport of the source and
// of the new PST, Python's email package and olefile over the files give
// the same folder, subject, time, sender, body and attachment bytes for each
// of the 71 mails (export_records.py); munpack unpacks the same 70
// attachments from the EML files.
TEST(PstImageTest, EnronExportsReadBackAsTheSource) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    REQUIRE_TOOL("pffexport");
    REQUIRE_TOOL("munpack");
    morvane::test::TempDir dir;
    const auto records = [&](const std::string& kind, const fs::path& root) {
        return morvane::test::RunShell("/usr/bin/python3 " + PstImageQuote(EXPORT_RECORDS_SCRIPT) + " " + kind + " " +
                                       PstImageQuote(root))
            .output;
    };
    const auto pffexport = [&](const fs::path& pst, const std::string& name) {
        const fs::path target = dir.path() / name;
        const auto run = morvane::test::RunShell("pffexport -q -m all -t " + PstImageQuote(target) + " " +
                                                 PstImageQuote(pst));
        EXPECT_EQ(run.status, 0) << run.output;
        return records("pffexport", target.string() + ".export");
    };
    const std::string source = pffexport(enron, "source");
    EXPECT_EQ(std::count(source.begin(), source.end(), '\n'), 71) << source;

    for (const char* kind : {"pst", "eml", "msg"}) {
        SCOPED_TRACE(kind);
        const fs::path out = dir.path() / kind;
        fs::create_directories(out);
        const PstImageRun run = PstImageExec(PstImageQuote(enron) + " --export " + kind + " " + PstImageQuote(out));
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out.rfind("saved 71 failed 0 not-written 0 ", 0), 0u) << run.out;
        const std::string exported = std::string(kind) == "pst" ? pffexport(out / "enron.pst", "output")
                                                                : records(kind, out);
        EXPECT_EQ(exported, source);
        if (std::string(kind) == "eml") {
            const std::string unpacked = records("munpack", out);
            EXPECT_EQ(std::count(unpacked.begin(), unpacked.end(), '\n'), 70);
            EXPECT_EQ(unpacked, records("pffexport-attachments", dir.path() / "source.export"));
        }
    }
}
