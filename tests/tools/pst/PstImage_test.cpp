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
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PstGen.h"
#include "PstTestDamage.h"
#include "PstTestIndex.h"
#include "ScratchVolume.h"
#include "TestPaths.h"

namespace {

namespace fs = std::filesystem;
using morvane::test::PstGenFormat;

using PstImageRun = morvane::test::ToolRun;

// Runs the tool with args (stderr dropped).
PstImageRun PstImageExec(const std::string& args) { return morvane::test::RunTool(PST_IMAGE_PATH, args); }

std::string PstImageQuote(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs the tool with args, its standard error kept in err.
PstImageRun PstImageExecErr(const std::string& args, std::string& err) {
    morvane::test::TempDir dir;
    const fs::path errFile = dir.path() / "stderr.txt";
    // A group, so that the runner's own redirection of stderr comes after ours.
    const PstImageRun run =
        morvane::test::RunTool(std::string("{ ") + PST_IMAGE_PATH, args + " 2>" + PstImageQuote(errFile) + "; }");
    std::ifstream in(errFile, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    err = text.str();
    return run;
}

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
    EXPECT_EQ(first.out,
              "saved 1 partly-saved 0 failed 0 not-written 0 output " + (out / "sample.pst").string() + "\n");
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
        EXPECT_EQ(run.out.rfind("saved 1 partly-saved 0 failed 0 not-written 0 output " + target.string() +
                                    "/Recovered " + kind + "(",
                                0),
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
    EXPECT_EQ(everything.out.rfind("saved 2 partly-saved 0 failed 0", 0), 0u) << everything.out;
    EXPECT_EQ(PstImageLines(PstImageExec(PstImageQuote(all / "sample.pst")).out).size(), 2u);
}

// Items of the classes every mailbox holds besides mail: reports (a bounce,
// a read receipt), meeting objects (a request, a cancellation, a declined
// response), a class no table names and a garbled one, and a deleted
// bounce. Each is listed with its class kept (reports and unknown classes
// as mails, meeting objects as appointments); the subjects of the classes
// the peers know (they pass over the other two) are those pffexport exports
// and, for the mails, those readpst writes into the folder's mailbox, read
// by Python's mailbox module. The EML export saves
// every mail (Python's email reads their subjects back) and names each
// appointment as not written; the new PST holds them all again, the mails
// with their own class, as pffexport reads it.
TEST_P(PstImageGenTest, ItemsOfEveryMessageClassAreListedAndExported) {
    REQUIRE_TOOL("pffexport");
    REQUIRE_TOOL("readpst");
    REQUIRE_TOOL("python3");
    struct Item {
        std::string cls, subject;
        bool mail;
        bool peers = true;  // a class the peers know (they pass over the others)
        bool deleted = false;
    };
    const std::vector<Item> items = {
        {"REPORT.IPM.Note.NDR", "Undeliverable: plans", true},
        {"REPORT.IPM.Note.IPNRN", "Read: plans", true},
        {"IPM.Schedule.Meeting.Request", "Invitation", false},
        {"IPM.Schedule.Meeting.Canceled", "Canceled: Invitation", false},
        {"IPM.Schedule.Meeting.Resp.Neg", "Declined: Invitation", false},
        {"IPM.Sharing", "Sharing", true, false},
        {"q#z!", "Garbled class", true, false},
        {"REPORT.IPM.Note.NDR", "Undeliverable: gone", true, true, true},
    };
    morvane::test::PstGenSpec spec;
    spec.format = GetParam();
    spec.folders = {{"Inbox", "IPF.Note", {}, {}, 0}};
    for (const Item& i : items) {
        morvane::test::PstGenMessage m;
        m.messageClass = i.cls;
        m.subject = i.subject;
        m.senderName = "Ann Smith";
        m.senderEmail = "ann@example.com";
        m.body = "body of " + i.subject;
        m.deliveryTime = kPstImageFileTime;
        spec.folders[0].messages.push_back(m);
    }
    const fs::path pst = dir.path() / "classes.pst";
    std::string error;
    morvane::test::PstGenReport report;
    ASSERT_TRUE(morvane::test::Write(pst, spec, error, &report)) << error;
    ASSERT_EQ(report.messageNids.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].deleted) {
            ASSERT_TRUE(morvane::test::HideNode(pst, GetParam(), report, report.messageNids[i], error)) << error;
        }
    }

    std::multiset<std::string> listedWant, peerSubjects, peerMailSubjects, mailSubjects;
    for (const Item& i : items) {
        listedWant.insert(i.cls + "\t" + (i.deleted ? "deleted" : "live") + "\t" + i.subject);
        if (i.deleted) continue;
        if (i.mail) mailSubjects.insert(i.subject);
        if (i.peers) peerSubjects.insert(i.subject);
        if (i.peers && i.mail) peerMailSubjects.insert(i.subject);
    }
    const auto listed = [](const std::string& out) {
        std::multiset<std::string> got;
        for (const auto& f : PstImageLines(out))
            if (f.size() == 7) got.insert(f[1] + "\t" + f[2] + "\t" + f[3]);
        return got;
    };
    const PstImageRun all = PstImageExec(PstImageQuote(pst));
    ASSERT_EQ(all.status, 0) << all.out;
    EXPECT_EQ(listed(all.out), listedWant);
    const PstImageRun deleted = PstImageExec(PstImageQuote(pst) + " --deleted");
    ASSERT_EQ(deleted.status, 0) << deleted.out;
    EXPECT_EQ(listed(deleted.out), (std::multiset<std::string>{"REPORT.IPM.Note.NDR\tdeleted\tUndeliverable: gone"}));

    // The subjects of every item pffexport exports of a file, and of every
    // message readpst writes into a mailbox.
    const fs::path py = dir.path() / "subjects.py";
    std::ofstream(py) << R"PY(import email, email.policy, mailbox, os, sys
kind, root = sys.argv[1], sys.argv[2]
for dirpath, dirs, files in os.walk(root):
    if kind == 'pffexport':
        for name in ('OutlookHeaders.txt', 'Appointment.txt', 'Meeting.txt'):
            if name in files:
                for line in open(os.path.join(dirpath, name), encoding='utf-8', errors='replace'):
                    key, sep, value = line.partition(':')
                    if sep and key.strip() == 'Subject':
                        print(value.strip())
                        break
                break
    elif kind == 'readpst':
        for name in files:
            if name == 'mbox' or name.endswith('.mbox'):
                for m in mailbox.mbox(os.path.join(dirpath, name)):
                    print(m['Subject'])
    else:
        for name in files:
            if name.endswith('.eml'):
                m = email.message_from_binary_file(open(os.path.join(dirpath, name), 'rb'), policy=email.policy.default)
                print(m['Subject'])
)PY";
    const auto subjects = [&](const std::string& kind, const fs::path& root) {
        const auto run = morvane::test::RunShell("python3 " + PstImageQuote(py) + " " + kind + " " +
                                                 PstImageQuote(root));
        EXPECT_EQ(run.status, 0) << run.output;
        std::multiset<std::string> out;
        std::istringstream in(run.output);
        for (std::string line; std::getline(in, line);) out.insert(line);
        return out;
    };
    const auto pffexport = [&](const fs::path& file, const fs::path& target) {
        const auto run = morvane::test::RunShell("pffexport -q -t " + PstImageQuote(target) + " " +
                                                 PstImageQuote(file));
        EXPECT_EQ(run.status, 0) << run.output;
        return subjects("pffexport", target.string() + ".export");
    };
    EXPECT_EQ(pffexport(pst, dir.path() / "pff"), peerSubjects);
    const fs::path readpstOut = dir.path() / "readpst";
    fs::create_directories(readpstOut);
    const auto readpst = morvane::test::RunShell("readpst -q -r -o " + PstImageQuote(readpstOut) + " " +
                                                 PstImageQuote(pst) + " 2>&1");
    ASSERT_EQ(readpst.status, 0) << readpst.output;
    const std::multiset<std::string> inMbox = subjects("readpst", readpstOut);
    for (const std::string& subject : peerMailSubjects) EXPECT_EQ(inMbox.count(subject), 1u) << subject;

    // The EML export: every mail saved, every appointment named as not written.
    const fs::path eml = dir.path() / "eml";
    fs::create_directories(eml);
    const PstImageRun emlRun = PstImageExec(PstImageQuote(pst) + " --export eml " + PstImageQuote(eml));
    EXPECT_EQ(emlRun.status, 0) << emlRun.out;
    EXPECT_NE(emlRun.out.find("saved " + std::to_string(mailSubjects.size() + 1) +
                              " partly-saved 0 failed 0 "
                              "not-written 3 "),
              std::string::npos)
        << emlRun.out;
    std::multiset<std::string> emlWant = mailSubjects;
    emlWant.insert("Undeliverable: gone");
    EXPECT_EQ(subjects("eml", eml), emlWant);

    // The new PST: every item again, live, the mails with their own class.
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const PstImageRun pstRun = PstImageExec(PstImageQuote(pst) + " --export pst " + PstImageQuote(out));
    ASSERT_EQ(pstRun.status, 0) << pstRun.out;
    EXPECT_EQ(pstRun.out.rfind("saved " + std::to_string(items.size()) + " partly-saved 0 failed 0 not-written 0", 0),
              0u)
        << pstRun.out;
    std::multiset<std::string> relistWant, allPeerSubjects;
    for (const Item& i : items) {
        relistWant.insert((i.mail ? i.cls : "IPM.Appointment") + "\tlive\t" + i.subject);
        if (i.peers) allPeerSubjects.insert(i.subject);
    }
    const PstImageRun relisted = PstImageExec(PstImageQuote(out / "classes.pst"));
    ASSERT_EQ(relisted.status, 0) << relisted.out;
    EXPECT_EQ(listed(relisted.out), relistWant);
    EXPECT_EQ(pffexport(out / "classes.pst", dir.path() / "pffnew"), allPeerSubjects);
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
        EXPECT_EQ(made.out.rfind("saved 1 partly-saved 0 failed 0 not-written 0 output " + target.string() + "/", 0),
                  0u)
            << made.out;
        const PstImageRun refused = PstImageExec(PstImageQuote(pst) + " --deleted --export " + kind + " " +
                                                 PstImageQuote(blocked / "sub"));
        EXPECT_EQ(refused.status, 3) << refused.out;
        EXPECT_EQ(refused.out.rfind("saved 0 partly-saved 0 failed 0 not-written 0 output \n", 0), 0u) << refused.out;
    }
}

// The attachments of the record of subject in export_records.py's lines
// (attachment names as stored: --raw-names), as "name=sha256" in order.
std::vector<std::string> PstImageAttachmentsOf(const std::string& kind, const fs::path& root,
                                               const std::string& subject) {
    const std::string text = morvane::test::RunShell("/usr/bin/python3 " + PstImageQuote(EXPORT_RECORDS_SCRIPT) +
                                                     " --raw-names " + kind + " " + PstImageQuote(root))
                                 .output;
    std::vector<std::string> out;
    for (const auto& f : PstImageLines(text)) {
        if (f.size() < 6 || f[1] != subject) continue;
        std::istringstream list(f[5]);
        for (std::string a; std::getline(list, a, ',');) out.push_back(a);
    }
    return out;
}

// A mail whose attachments hold 9 and 0 bytes, whose names hold control
// characters, are "." or ".." or a lone "\", or run past 248 characters
// (two of them, with one extension), one row that names an attachment
// without an object, and a mail with an empty subject. Every export keeps
// each attachment that has data, whatever its size, under a name that is
// safe and its own: control characters as '_', the names that are no names
// as "Unknownfile<N>", the long ones with their extension; the row without
// data is passed over and named on the mail's partly-saved line; EML and
// MSG files of the mail without a subject are visible files ("Unknown").
// Read back by Python's email package, olefile and pffexport, the three
// exports hold the same names and bytes.
TEST_P(PstImageGenTest, ExportsEveryAttachmentWithDataUnderASafeName) {
    REQUIRE_TOOL("pffexport");
    const auto data = [](size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); };
    morvane::test::PstGenMessage mail;
    mail.subject = "Attachments";
    mail.senderName = "Ann Smith";
    mail.body = "see attached";
    mail.attachments = {
        {"nine.bin", data(9, 1), "application/octet-stream", nullptr, false},
        {"empty.txt", {}, "text/plain", nullptr, false},
        {"gone.doc", data(40, 2), "application/msword", nullptr, true},
        {"a\x01\x1F" "b.txt", data(12, 3), "text/plain", nullptr, false},
        {".", data(11, 4), "application/octet-stream", nullptr, false},
        {"..", data(11, 5), "application/octet-stream", nullptr, false},
        {"\\", data(11, 6), "application/octet-stream", nullptr, false},
        {std::string(300, 'n') + ".url", data(20, 7), "text/plain", nullptr, false},
        {std::string(300, 'm') + ".url", data(21, 8), "text/plain", nullptr, false},
    };
    morvane::test::PstGenMessage untitled;
    untitled.senderName = "Bob Jones";
    untitled.body = "no subject";
    morvane::test::PstGenSpec spec;
    spec.format = GetParam();
    spec.folders = {{"Inbox", "IPF.Note", {mail, untitled}, {}, 0}};
    const fs::path pst = dir.path() / "attachments.pst";
    std::string error;
    ASSERT_TRUE(morvane::test::Write(pst, spec, error)) << error;

    // ".." is "_." as EML files have always named it.
    const std::vector<std::string> names = {"nine.bin", "empty.txt",    "a__b.txt",         "Unknownfile4",
                                            "_.",       "Unknownfile6", "Unknownfile7.url", "Unknownfile8.url"};
    std::vector<std::string> first;
    for (const std::string kind : {"eml", "msg", "pst"}) {
        SCOPED_TRACE(kind);
        const fs::path out = dir.path() / kind;
        fs::create_directories(out);
        const PstImageRun run = PstImageExec(PstImageQuote(pst) + " --export " + kind + " " + PstImageQuote(out));
        EXPECT_EQ(run.status, 3) << run.out;
        EXPECT_NE(run.out.find("saved 2 partly-saved 1 failed 0 not-written 0 "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("partly saved\tInbox\tAttachments\tattachment \"gone.doc\" could not be read"),
                  std::string::npos)
            << run.out;
        fs::path root = out;
        std::string reader = kind;
        if (kind == "pst") {
            ASSERT_EQ(morvane::test::RunShell("pffexport -q -m all -t " + PstImageQuote(out / "read") + " " +
                                              PstImageQuote(out / pst.filename()))
                          .status,
                      0);
            root = out / "read.export";
            reader = "pffexport";
        } else {
            std::set<std::string> files;
            for (const auto& e : fs::recursive_directory_iterator(out))
                if (e.is_regular_file()) files.insert(e.path().filename().string());
            EXPECT_EQ(files, (std::set<std::string>{"Attachments." + kind, "Unknown." + kind}));
        }
        const std::vector<std::string> got = PstImageAttachmentsOf(reader, root, "Attachments");
        std::vector<std::string> gotNames;
        for (const std::string& a : got) gotNames.push_back(a.substr(0, a.rfind('=')));
        std::vector<std::string> want = names;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(gotNames, want);
        EXPECT_NE(std::find(got.begin(), got.end(),
                            "empty.txt=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
                  got.end());
        if (first.empty()) first = got;
        EXPECT_EQ(got, first);  // the same bytes under each name
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PstImageGenTest, ::testing::Values(PstGenFormat::Unicode, PstGenFormat::Ansi),
                         [](const auto& info) { return info.param == PstGenFormat::Unicode ? "Unicode" : "Ansi"; });

// test_sample.pst holds mails, appointments, contacts and tasks. MSG and
// EML files hold mail only: each item of another kind is not written, and
// says so under its kind, counted as not written; the mails are saved.
TEST(PstImageTest, FileExportsCountTheItemsOfOtherKindsAsNotWritten) {
    const fs::path sample = morvane::test::SharedDir() / "fixtures" / "pst" / "test_sample.pst";
    if (!fs::exists(sample)) GTEST_SKIP() << sample << " is not there";
    morvane::test::TempDir dir;
    const PstImageRun listing = PstImageExec(PstImageQuote(sample));
    ASSERT_EQ(listing.status, 0);
    // The subjects listed by the class's second part ("Appointment").
    std::map<std::string, std::set<std::string>> listed;
    int mails = 0;
    for (const auto& f : PstImageLines(listing.out)) {
        const std::string cls = f.at(1);
        const size_t dot = cls.find('.', 4);
        if (cls.rfind("IPM.Note", 0) == 0) ++mails;
        else listed[cls.substr(4, dot == std::string::npos ? std::string::npos : dot - 4)].insert(f.at(3));
    }
    ASSERT_EQ(listed.size(), 3u) << ::testing::PrintToString(listed);
    const std::map<std::string, std::string> said = {
        {"Appointment", "an appointment"}, {"Contact", "a contact"}, {"Task", "a task"}};
    for (const std::string kind : {"eml", "msg"}) {
        SCOPED_TRACE(kind);
        const fs::path out = dir.path() / kind;
        fs::create_directories(out);
        const PstImageRun run = PstImageExec(PstImageQuote(sample) + " --export " + kind + " " + PstImageQuote(out));
        std::map<std::string, std::set<std::string>> told;
        size_t lines = 0;
        for (const auto& f : PstImageLines(run.out)) {
            if (f.at(0) != "not saved") continue;
            ++lines;
            for (const auto& [k, text] : said)
                if (f.at(3) == text + " is not written: " + (kind == "eml" ? "EML" : "MSG") + " files hold mail only")
                    told[k].insert(f.at(2));
        }
        EXPECT_EQ(told, listed);
        EXPECT_GE(lines, 4u);
        EXPECT_NE(run.out.find("\nsaved " + std::to_string(mails) + " partly-saved "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(" failed 0 not-written " + std::to_string(lines) + " "), std::string::npos) << run.out;
    }
}

// A new PST that cannot be written at its end (a disk that is full: the
// shell's file size limit) holds no item: each one is named as not saved,
// with why, as the MSG and EML exports name each file not written.
TEST_P(PstImageGenTest, ExportToAFullDiskNamesEveryItemNotSaved) {
    const fs::path pst = WriteSample();
    const fs::path out = dir.path() / "full";
    fs::create_directories(out);
    const auto run = morvane::test::RunShell("bash -c \"ulimit -f 0; trap '' XFSZ; " + std::string(PST_IMAGE_PATH) +
                                             " " + PstImageQuote(pst) + " --export pst " + PstImageQuote(out) +
                                             "; echo status \\$?\" 2>/dev/null");
    EXPECT_NE(run.output.find("status 3"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("saved 0 partly-saved 0 failed 2 not-written 0 output \n"), std::string::npos)
        << run.output;
    std::multiset<std::string> named;
    for (const auto& f : PstImageLines(run.output))
        if (f.at(0) == "not saved") {
            named.insert(f.at(2));
            EXPECT_NE(f.at(3).find(std::strerror(EFBIG)), std::string::npos) << f.at(3);
        }
    EXPECT_EQ(named, (std::multiset<std::string>{"Gone", "Tab\\there\\nnext line \\\\ end"}));
    EXPECT_TRUE(fs::is_empty(out));
}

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

// A folder name holding '/' (and a tab) prints escaped, so that '/' only
// ever joins two folders of the path.
TEST_P(PstImageGenTest, SlashInAFolderNameIsEscaped) {
    morvane::test::PstGenMessage mail;
    mail.subject = "Plans";
    mail.body = "body";
    morvane::test::PstGenSpec spec;
    spec.format = GetParam();
    spec.folders = {{"Q1/Q2\tplans", "IPF.Note", {mail}, {}, 0}};
    const fs::path path = dir.path() / "slash.pst";
    std::string error;
    ASSERT_TRUE(morvane::test::Write(path, spec, error)) << error;
    const PstImageRun run = PstImageExec(PstImageQuote(path));
    ASSERT_EQ(run.status, 0);
    const auto lines = PstImageLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_EQ(lines[0][0], "Top of Personal Folders/Q1\\x2FQ2\\tplans");
}

// A file with 4 KiB pages (the offline folder files of Outlook 2013 and
// later, wVer 36) is a file the program does not read: exit status 2 and a
// message, never an empty listing that looks like a file without mail. Its
// node B-tree's root page shows it (its trailer at the end of 4 KiB),
// whatever its version field says.
TEST(PstImageTest, RefusesAFileWith4KiBPages) {
    morvane::test::TempDir dir;
    std::vector<uint8_t> bytes(0x10000, 0);
    const uint8_t magic[] = {'!', 'B', 'D', 'N'};
    std::copy(std::begin(magic), std::end(magic), bytes.begin());
    bytes[8] = 'S';  // wMagicClient "SO": an offline folder file
    bytes[9] = 'O';
    bytes[224 + 1] = 0x50;  // an NBT root at 0x5000, its 4 KiB page's trailer
    bytes[0x5000 + 4072] = bytes[0x5000 + 4073] = 0x81;
    const fs::path path = dir.path() / "mailbox.ost";
    for (const auto& [version, args] : {std::pair<uint8_t, const char*>{36, ""}, {36, " --deleted"}, {23, ""}}) {
        SCOPED_TRACE(std::to_string(version) + args);
        bytes[10] = version;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::string err;
        const PstImageRun run = PstImageExecErr(PstImageQuote(path) + args, err);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(err.find("4 KiB pages"), std::string::npos) << err;
    }
}

// ---- enron.pst damaged the way PST writers and disks damage it ----

std::vector<uint8_t> PstImageReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void PstImageWriteAll(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// pst-image's lines in no order (an item filed by its folder's contents
// table comes after the others of its folder).
std::multiset<std::string> PstImageLineSet(const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
}

// The subjects of pst-image's lines.
std::multiset<std::string> PstImageSubjects(const std::vector<std::vector<std::string>>& lines) {
    std::multiset<std::string> out;
    for (const auto& f : lines) out.insert(f.at(3));
    return out;
}

// export_records.py's lines for an export of kind below root.
std::string PstImageRecords(const std::string& kind, const fs::path& root) {
    return morvane::test::RunShell("/usr/bin/python3 " + PstImageQuote(EXPORT_RECORDS_SCRIPT) + " " + kind + " " +
                                   PstImageQuote(root))
        .output;
}

// export_records.py's lines for what pffexport exports of pst into target.
std::string PstImagePffexport(const fs::path& pst, const fs::path& target) {
    const auto run = morvane::test::RunShell("pffexport -q -m all -t " + PstImageQuote(target) + " " +
                                             PstImageQuote(pst));
    EXPECT_EQ(run.status, 0) << run.output;
    return PstImageRecords("pffexport", target.string() + ".export");
}

// pst-image's run over a sample no test changes (enron.pst, the shared
// samples), made once per process: many cases compare a damaged copy with
// the same source listing.
const PstImageRun& PstImageSourceRun(const fs::path& pst) {
    static std::map<std::string, PstImageRun> runs;
    const std::string args = PstImageQuote(pst);
    auto it = runs.find(args);
    if (it == runs.end()) it = runs.emplace(args, PstImageExec(args)).first;
    return it->second;
}

// PstImagePffexport of a sample no test changes, made once per process.
const std::string& PstImageSourcePffexport(const fs::path& pst) {
    static morvane::test::TempDir dir;
    static std::map<std::string, std::string> records;
    auto it = records.find(pst.string());
    if (it == records.end()) {
        const fs::path target = dir.path() / std::to_string(records.size());
        it = records.emplace(pst.string(), PstImagePffexport(pst, target)).first;
    }
    return it->second;
}

// A mail whose source holds an HTML body beside the plain text: the new
// PST keeps the plain text too, so that pffexport reads the same text body
// from it as from the source (export_records.py's body digest), not none.
TEST_P(PstImageGenTest, TheNewPstKeepsThePlainTextBesideAFormattedBody) {
    REQUIRE_TOOL("pffexport");
    const std::string html = "<html><body><p>formatted</p></body></html>";
    morvane::test::PstGenMessage withHtml;
    withHtml.subject = "With HTML";
    withHtml.senderName = "Ann Smith";
    withHtml.body = "plain text of the HTML mail\r\n";
    withHtml.deliveryTime = kPstImageFileTime;
    withHtml.extraProps.push_back(
        morvane::test::PstGenProp::Binary(0x1013, std::vector<uint8_t>(html.begin(), html.end())));
    morvane::test::PstGenSpec spec;
    spec.format = GetParam();
    spec.folders = {{"Inbox", "IPF.Note", {withHtml}, {}, 0}};
    const fs::path pst = dir.path() / "bodies.pst";
    std::string error;
    ASSERT_TRUE(morvane::test::Write(pst, spec, error)) << error;
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const PstImageRun run = PstImageExec(PstImageQuote(pst) + " --export pst " + PstImageQuote(out));
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string source = PstImagePffexport(pst, dir.path() / "source");
    const std::string copy = PstImagePffexport(out / "bodies.pst", dir.path() / "copy");
    const auto bodyOf = [](const std::string& records) {
        const auto lines = PstImageLines(records);
        return lines.size() == 1 && lines[0].size() > 4 ? lines[0][4] : std::string("no single record");
    };
    EXPECT_EQ(bodyOf(copy), bodyOf(source));
    EXPECT_NE(bodyOf(copy), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");  // empty
}

// A text as a Unicode file under the permute encoding holds it (UTF-16LE,
// permuted byte by byte), for finding and changing it inside a block.
std::vector<uint8_t> PstImageEncodedText(const std::string& text) {
    std::vector<uint8_t> out;
    for (const char ch : text) {
        out.push_back(static_cast<uint8_t>(ch));
        out.push_back(0);
    }
    morvane::test::PstGenEncode(morvane::test::PstGenCrypt::Permute, 0, out.data(), out.size());
    return out;
}

// Writes data as the block bid at place of a Unicode file, its trailer
// (size, signature, CRC, id) after it at the end of its 64-byte units.
void PstImagePutBlock(std::vector<uint8_t>& bytes, uint64_t place, uint64_t bid, const std::vector<uint8_t>& data) {
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<ptrdiff_t>(place));
    const uint64_t trailer = place + (data.size() + 16 + 63) / 64 * 64 - 16;
    morvane::bytes::PutLe16(bytes, trailer, static_cast<uint16_t>(data.size()));
    morvane::bytes::PutLe16(bytes, trailer + 2, morvane::pst::PstComputeSig(place, bid));
    morvane::bytes::PutLe32(bytes, trailer + 4, morvane::test::PstGenCrc(data.data(), data.size()));
    morvane::bytes::PutLe64(bytes, trailer + 8, bid);
}

// Makes the CRC of the block at place (size data bytes) again.
void PstImageSealBlock(std::vector<uint8_t>& bytes, const morvane::test::PstTestBlockPlace& block) {
    morvane::bytes::PutLe32(bytes, block.offset + block.Span() - 12,
                            morvane::test::PstGenCrc(bytes.data() + block.offset, block.size));
}

// Copies the Unicode page at from to place, its signature and CRC made
// for its new place, as a B-tree that writes changed pages anew leaves an
// old page in free space.
void PstImagePlacePage(std::vector<uint8_t>& bytes, uint64_t from, uint64_t place) {
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(from), 512, bytes.begin() + static_cast<ptrdiff_t>(place));
    morvane::bytes::PutLe16(bytes, place + 498,
                            morvane::pst::PstComputeSig(place, morvane::bytes::Le64(bytes, place + 504)));
    morvane::test::PstTestSealPage(bytes, place);
}

// Copies of enron.pst with mails deleted as a PST writer deletes them (the
// entry leaves the live part of its leaf page, stays behind cEnt, and the
// page's CRC is made again; the mail's row leaves its folder's contents
// table): the first entry of one page, a middle entry of another, the last
// of a third; and a copy with one parent key lowered and nothing removed.
// pst-image --deleted lists exactly the removed mails, which are those
// lspst (libpst, as readpst) no longer lists, and tells of no damage; every
// other mail stays live. (pffexport is no oracle here: it drops the whole
// page whose first entry was removed.)
TEST(PstImageDeletion, EnronMailsRemovedFromLeafPagesAreExactlyTheDeletedOnes) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    REQUIRE_TOOL("lspst");
    morvane::test::TempDir dir;
    const std::vector<uint8_t> original = PstImageReadAll(enron);
    morvane::test::PstGenReport tree;  // what HideNode needs of the file: its NBT root
    tree.nbtRootOffset = morvane::bytes::Le64(original, 224);
    tree.nbtLevels = 8;
    std::vector<morvane::test::PstTestLeaf> leaves;
    ASSERT_TRUE(morvane::test::PstTestNbtLeaves(original, tree.nbtRootOffset, leaves));
    // Leaf pages that hold mails only (node type 4).
    std::vector<morvane::test::PstTestLeaf> mailLeaves;
    for (const auto& leaf : leaves) {
        const bool mails = std::all_of(leaf.nids.begin(), leaf.nids.end(), [](uint64_t n) { return (n & 0x1F) == 4; });
        if (mails && leaf.nids.size() >= 3) mailLeaves.push_back(leaf);
    }
    ASSERT_GE(mailLeaves.size(), 3u);
    const std::multiset<std::string> source = morvane::test::LspstSubjects(enron);
    ASSERT_EQ(source.size(), 71u);

    struct Case {
        const char* name;
        std::vector<uint64_t> removed;
        bool lowerKey;
    };
    const morvane::test::PstTestLeaf& a = mailLeaves[0];
    const morvane::test::PstTestLeaf& b = mailLeaves[mailLeaves.size() / 2];
    const morvane::test::PstTestLeaf& c = mailLeaves.back();
    const Case cases[] = {
        {"first entry of a page", {a.nids.front()}, false},
        {"first, middle and last entries of three pages",
         {a.nids.front(), b.nids[b.nids.size() / 2], c.nids.back()},
         false},
        {"a parent key lowered, nothing removed", {}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path copy = dir.path() / "copy.pst";
        std::vector<uint8_t> bytes = original;
        if (k.lowerKey) {
            // The root's entry for page b: its key lowered to just above the
            // previous page's last id, which the format allows.
            const uint64_t root = tree.nbtRootOffset;
            bool lowered = false;
            for (size_t i = 1; i < bytes[root + 488] && !lowered; ++i) {
                if (morvane::bytes::Le64(bytes, root + i * 24 + 16) != b.offset) continue;
                const uint64_t key = morvane::bytes::Le64(bytes, root + i * 24);
                for (size_t j = 0; j < 8; ++j) bytes[root + i * 24 + j] = static_cast<uint8_t>((key - 0x10) >> (8 * j));
                const uint32_t crc = morvane::test::PstGenCrc(bytes.data() + root, 496);
                for (size_t j = 0; j < 4; ++j) bytes[root + 500 + j] = static_cast<uint8_t>(crc >> (8 * j));
                lowered = true;
            }
            ASSERT_TRUE(lowered);
        }
        PstImageWriteAll(copy, bytes);
        std::string error;
        for (const uint64_t nid : k.removed)
            ASSERT_TRUE(morvane::test::HideNode(copy, PstGenFormat::Unicode, tree, nid, error)) << error;

        const std::multiset<std::string> left = morvane::test::LspstSubjects(copy);
        std::multiset<std::string> gone;
        std::set_difference(source.begin(), source.end(), left.begin(), left.end(), std::inserter(gone, gone.end()));
        EXPECT_EQ(gone.size(), k.removed.size());
        EXPECT_EQ(left.size() + gone.size(), source.size());

        std::string err;
        const PstImageRun deleted = PstImageExecErr(PstImageQuote(copy) + " --deleted", err);
        ASSERT_EQ(deleted.status, 0);
        EXPECT_EQ(err, "");
        const auto deletedLines = PstImageLines(deleted.out);
        for (const auto& f : deletedLines) EXPECT_EQ(f.at(2), "deleted");
        EXPECT_EQ(PstImageSubjects(deletedLines), gone) << deleted.out;
        const PstImageRun all = PstImageExec(PstImageQuote(copy));
        ASSERT_EQ(all.status, 0);
        std::vector<std::vector<std::string>> live;
        for (const auto& f : PstImageLines(all.out))
            if (f.at(2) == "live") live.push_back(f);
        EXPECT_EQ(PstImageSubjects(live), left);
    }
}

// enron.pst with the root of its node B-tree damaged: the raw scan has
// found the items all the same, so each is listed (with and without
// --deleted), none called deleted (nor live, which cannot be known), and
// stderr says the file's own index could not be read.
TEST(PstImageDeletion, EnronWithItsTreeRootDamagedListsWhatTheScanFound) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    morvane::test::TempDir dir;
    const std::vector<uint8_t> original = PstImageReadAll(enron);
    const uint64_t root = morvane::bytes::Le64(original, 224);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t items;  // 0: some, fewer than all
    };
    std::vector<Case> cases;
    cases.push_back({"zeroed root pointers", original, 71});
    std::fill(cases.back().bytes.begin() + 216, cases.back().bytes.begin() + 248, uint8_t{0});
    cases.push_back({"garbage root pointers", original, 71});
    for (size_t i = 216; i < 248; ++i) cases.back().bytes[i] = static_cast<uint8_t>(0x5A + 37 * i);
    cases.push_back({"cut before its root page", original, 0});
    cases.back().bytes.resize(root / 0x10000 * 0x10000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = dir.path() / "damaged.pst";
        PstImageWriteAll(copy, c.bytes);
        for (const char* args : {"", " --deleted"}) {
            SCOPED_TRACE(args);
            std::string err;
            const PstImageRun run = PstImageExecErr(PstImageQuote(copy) + args, err);
            EXPECT_EQ(run.status, 0);
            const auto lines = PstImageLines(run.out);
            if (c.items != 0) {
                EXPECT_EQ(lines.size(), c.items);
            } else {
                EXPECT_GT(lines.size(), 0u);
                EXPECT_LT(lines.size(), 71u);
            }
            for (const auto& f : lines) EXPECT_EQ(f.at(2), "unknown");
            EXPECT_NE(err.find("could not be read"), std::string::npos) << err;
        }
    }
}

std::string PstImageHex(uint64_t v) {
    std::ostringstream out;
    out << "0x" << std::uppercase << std::hex << v;
    return out.str();
}

// Copies of enron.pst with a page of its node B-tree damaged as disks and
// writers damage one: the root page overwritten with random bytes (a fixed
// seed), the header's root reference moved to another page of the tree
// (the header's CRCs made again, so only the page's own checks can tell),
// one leaf page of eight mails zeroed; and, with the page's CRC made again
// so that its checks all pass, the same page's entry count set to 0, or
// one of its entries moved behind the count (the mail's row left in its
// folder's contents table). Every line of the listing is the undamaged
// listing's line; the mails in the part of the tree that cannot be read,
// or that lacks what the folders' contents tables list, are "unknown" (and
// listed by --deleted), every other mail stays "live", none is "deleted";
// stderr says which page could not be read and why.
TEST(PstImageDeletion, EnronWithANodeBTreePageDamagedListsNoLiveItemAsDeleted) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    morvane::test::TempDir dir;
    const std::vector<uint8_t> original = PstImageReadAll(enron);
    const uint64_t root = morvane::bytes::Le64(original, 224);
    std::vector<morvane::test::PstTestLeaf> leaves;
    ASSERT_TRUE(morvane::test::PstTestNbtLeaves(original, root, leaves));
    ASSERT_GE(leaves.size(), 3u);
    // A leaf of eight mails (node type 4), and the subjects of those mails.
    const auto eight = std::find_if(leaves.begin(), leaves.end(), [](const morvane::test::PstTestLeaf& l) {
        return l.nids.size() == 8 &&
               std::all_of(l.nids.begin(), l.nids.end(), [](uint64_t n) { return (n & 0x1F) == 4; });
    });
    ASSERT_NE(eight, leaves.end());
    std::multiset<std::string> eightSubjects;
    std::string fourthSubject;
    {
        morvane::test::PstTestFoundIndex<morvane::pst::UnicodeLayout> f;
        ASSERT_TRUE(f.Open(enron));
        for (const uint64_t nid : eight->nids) {
            const auto item = f.Read(nid);
            ASSERT_TRUE(item && item->pMail) << nid;
            const std::string subject = item->pMail->pSubject ? item->pMail->pSubject->pszText.value_or("") : "";
            eightSubjects.insert(subject);
            if (nid == eight->nids[3]) fourthSubject = subject;
        }
    }
    const PstImageRun source = PstImageSourceRun(enron);
    ASSERT_EQ(source.status, 0);
    const auto sourceLines = PstImageLines(source.out);
    ASSERT_EQ(sourceLines.size(), 71u);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool whole;         // every item unknown, else the eight mails (or those of unknown)
        std::string where;  // what stderr says
        std::string why = {};
        std::multiset<std::string> unknown = {};
    };
    const std::string eightWhere =
        "page at " + PstImageHex(eight->offset) + " (node ids " + PstImageHex(eight->nids.front()) + " to ";
    std::vector<Case> cases;
    {
        Case c{"root page garbled", original, true,
               "root page at " + PstImageHex(root) + ": it is not a node B-tree page"};
        std::mt19937 random(20240611);
        for (size_t i = 0; i < 512; ++i) c.bytes.at(root + i) = static_cast<uint8_t>(random());
        cases.push_back(std::move(c));
    }
    {
        const uint64_t other = leaves[1].offset;
        Case c{"root reference moved to a leaf page", original, true,
               "root page at " + PstImageHex(other) + ": its block id is not the one its reference names"};
        for (size_t i = 0; i < 8; ++i) c.bytes.at(224 + i) = static_cast<uint8_t>(other >> (8 * i));
        morvane::test::PstTestSealHeader(c.bytes);
        cases.push_back(std::move(c));
    }
    {
        Case c{"a leaf page of eight mails zeroed", original, false, eightWhere};
        std::fill_n(c.bytes.begin() + static_cast<std::ptrdiff_t>(eight->offset), 512, uint8_t{0});
        cases.push_back(std::move(c));
    }
    const std::string lacks = "it lacks items that its folders' contents tables list";
    {
        Case c{"a leaf page of eight mails emptied, its checksum made again", original, false, eightWhere, lacks};
        c.bytes.at(eight->offset + 488) = 0;
        const uint32_t crc = morvane::test::PstGenCrc(c.bytes.data() + eight->offset, 496);
        for (size_t j = 0; j < 4; ++j) c.bytes.at(eight->offset + 500 + j) = static_cast<uint8_t>(crc >> (8 * j));
        cases.push_back(std::move(c));
    }
    {
        // The entry alone leaves the page, as HideNode's first half does:
        // that mail is of unknown state, the page's other mails stay live.
        Case c{"a mail's entry moved behind the count, its row kept", original, false, eightWhere, lacks,
               {fourthSubject}};
        const fs::path staged = dir.path() / "staged.pst";
        PstImageWriteAll(staged, original);
        morvane::test::PstGenReport tree;
        tree.nbtRootOffset = root;
        tree.nbtLevels = 8;
        std::string error;
        ASSERT_TRUE(morvane::test::DropNodeEntry(staged, PstGenFormat::Unicode, tree, eight->nids[3], error)) << error;
        c.bytes = PstImageReadAll(staged);
        cases.push_back(std::move(c));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = dir.path() / "damaged.pst";
        PstImageWriteAll(copy, c.bytes);
        std::string err;
        const PstImageRun all = PstImageExecErr(PstImageQuote(copy), err);
        ASSERT_EQ(all.status, 0);
        EXPECT_NE(err.find(c.where), std::string::npos) << err;
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        EXPECT_NE(err.find(c.whole ? "The file's own index of its items could not be read"
                                   : "Part of the file's own index of its items could not be read"),
                  std::string::npos)
            << err;
        const auto lines = PstImageLines(all.out);
        ASSERT_EQ(lines.size(), sourceLines.size());
        std::multiset<std::string> unknown;
        for (size_t i = 0; i < lines.size(); ++i) {
            std::vector<std::string> same = lines[i];
            same.at(2) = sourceLines[i].at(2);
            EXPECT_EQ(same, sourceLines[i]);  // the same item, in the same place
            EXPECT_NE(lines[i].at(2), "deleted") << lines[i].at(3);
            if (lines[i].at(2) == "unknown") unknown.insert(lines[i].at(3));
        }
        if (c.whole) EXPECT_EQ(unknown.size(), 71u);
        else EXPECT_EQ(unknown, c.unknown.empty() ? eightSubjects : c.unknown);
        const PstImageRun offered = PstImageExec(PstImageQuote(copy) + " --deleted");
        ASSERT_EQ(offered.status, 0);
        EXPECT_EQ(PstImageSubjects(PstImageLines(offered.out)), unknown);
    }
}

// The shared sample PSTs with one page of their node B-tree short of
// entries, its CRC made again so that every check of the page passes: each
// page in turn with its entry count set to 0 and lowered by one (an
// intermediate page then loses its last child page, as in test_sample.pst,
// whose ten live mails below it were once listed as deleted). The folders'
// contents tables still list the live items the tree no longer reaches:
// they are "unknown", never "deleted", and stderr names the page. Every
// other line stays as it was.
TEST(PstImageDeletion, SamplesWithAnIndexPageShortOfEntriesListNoLiveItemAsDeleted) {
    morvane::test::TempDir dir;
    int damaged = 0, told = 0;
    for (const char* name : morvane::test::kPstSampleNames) {
        SCOPED_TRACE(name);
        const fs::path sample = morvane::test::SharedDir() / "fixtures" / "pst" / name;
        if (!fs::exists(sample)) GTEST_SKIP() << sample << " is not there";
        const std::vector<uint8_t> original = PstImageReadAll(sample);
        std::vector<morvane::test::PstTestLeaf> leaves;
        std::vector<uint64_t> pages;
        ASSERT_TRUE(morvane::test::PstTestNbtLeaves(original, morvane::bytes::Le64(original, 224), leaves, &pages));
        for (const auto& leaf : leaves) pages.push_back(leaf.offset);
        const PstImageRun source = PstImageExec(PstImageQuote(sample));
        ASSERT_EQ(source.status, 0);
        const auto sourceLines = PstImageLines(source.out);
        for (const uint64_t page : pages) {
            const uint8_t count = original.at(page + 488);
            std::vector<uint8_t> counts;
            if (count > 0) counts.push_back(0);
            if (count > 1) counts.push_back(static_cast<uint8_t>(count - 1));
            for (const uint8_t lowered : counts) {
                SCOPED_TRACE(PstImageHex(page) + " " + std::to_string(count) + " -> " + std::to_string(lowered));
                std::vector<uint8_t> bytes = original;
                bytes[page + 488] = lowered;
                const uint32_t crc = morvane::test::PstGenCrc(bytes.data() + page, 496);
                for (size_t j = 0; j < 4; ++j) bytes[page + 500 + j] = static_cast<uint8_t>(crc >> (8 * j));
                const fs::path copy = dir.path() / "short.pst";
                PstImageWriteAll(copy, bytes);
                std::string err;
                const PstImageRun run = PstImageExecErr(PstImageQuote(copy), err);
                ASSERT_EQ(run.status, 0);
                const auto lines = PstImageLines(run.out);
                ASSERT_EQ(lines.size(), sourceLines.size()) << run.out;
                bool changed = false;
                for (size_t i = 0; i < lines.size(); ++i) {
                    std::vector<std::string> same = lines[i];
                    same.at(2) = sourceLines[i].at(2);
                    EXPECT_EQ(same, sourceLines[i]);
                    if (lines[i].at(2) == sourceLines[i].at(2)) continue;
                    changed = true;
                    EXPECT_EQ(lines[i].at(2), "unknown") << lines[i].at(3);
                }
                ++damaged;
                if (!changed) continue;
                ++told;
                EXPECT_NE(err.find("page at "), std::string::npos) << err;
            }
        }
    }
    EXPECT_GT(damaged, 20);
    EXPECT_GT(told, 0);
}

// Copies of enron.pst with blocks that the file's own index names damaged
// so that the index itself still passes every check: the property context
// of the live mail "TW EOLs" (node 0x200104) with 32 bytes overwritten,
// its CRC left wrong or made again; the index entry of the mail node
// 0x200144 naming the data block of node 0x200164 (the page's CRC made
// again); the property context of the folder "Systems" (node 0x80E2)
// overwritten with random bytes (a fixed seed), its CRC wrong or made
// again. Nothing vanishes and nothing is silent: the mail that cannot be
// read is listed in its folder without its contents, of unknown state
// (and by --deleted), its export fails and says why; the two mails that
// name one block are both of unknown state, with what that block holds;
// the folder's seven mails are filed under Lost&Found and stay live. Every
// other line is the undamaged listing's, and stderr names the node, the
// block and why.
TEST(PstImageListed, EnronItemsTheIndexNamesButCannotGiveAreListedAndTold) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    morvane::test::TempDir dir;
    const std::vector<uint8_t> original = PstImageReadAll(enron);
    const PstImageRun source = PstImageSourceRun(enron);
    ASSERT_EQ(source.status, 0);
    const auto sourceLines = PstImageLines(source.out);
    ASSERT_EQ(sourceLines.size(), 71u);
    constexpr uint64_t kTwEols = 0x200104, kVerify = 0x200144, kRedRock = 0x200164, kSystems = 0x80E2;
    morvane::test::PstTestFileIndex<morvane::pst::UnicodeLayout> f;
    ASSERT_TRUE(f.Open(enron));
    const auto block = [&](uint64_t nid) {
        const morvane::pst::PstBlockRef* b = f.index.Block(f.index.FindBlock(f.nodes.at(nid).bidData));
        EXPECT_NE(b, nullptr) << nid;
        return b ? *b : morvane::pst::PstBlockRef{};
    };
    const morvane::pst::PstBlockRef eols = block(kTwEols), redRock = block(kRedRock), systems = block(kSystems);
    // Makes the CRC of a block's trailer again over its data as it now is.
    const auto seal = [](std::vector<uint8_t>& bytes, const morvane::pst::PstBlockRef& b) {
        const uint64_t span = (b.size + 16 + 63) / 64 * 64;
        const uint32_t crc = morvane::test::PstGenCrc(bytes.data() + b.offset, b.size);
        for (size_t j = 0; j < 4; ++j) bytes.at(b.offset + span - 12 + j) = static_cast<uint8_t>(crc >> (8 * j));
    };
    const auto where = [](const morvane::pst::PstBlockRef& b) {
        return "block " + PstImageHex(b.bid) + " at " + PstImageHex(b.offset) + ": ";
    };
    const std::string checksum = "its checksum does not match";
    const std::string noContext = "it holds no property context that can be read";

    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string said;                                       // on stderr
        std::function<void(std::vector<std::string>&)> change;  // a source line as it is now listed
        std::multiset<std::string> offered;                     // the subjects --deleted lists
    };
    std::vector<Case> cases;
    for (const bool sealed : {false, true}) {
        Case c{std::string("TW EOLs garbled") + (sealed ? ", sealed" : ""), original,
               "item 0x200104: " + where(eols) + (sealed ? noContext : checksum), nullptr, {""}};
        for (size_t i = 0; i < 32; ++i) c.bytes.at(eols.offset + 12 + i) = static_cast<uint8_t>(i);
        if (sealed) seal(c.bytes, eols);
        c.change = [](std::vector<std::string>& l) {
            if (l.at(3) == "TW EOLs") l = {l.at(0), "", "unknown", "", "", "", "0"};
        };
        cases.push_back(std::move(c));
    }
    {
        Case c{"0x200144 naming the data block of 0x200164", original,
               "items 0x200144 and 0x200164: both name " + where(redRock).substr(0, where(redRock).size() - 2),
               nullptr, {}};
        std::vector<morvane::test::PstTestLeaf> leaves;
        ASSERT_TRUE(morvane::test::PstTestNbtLeaves(original, morvane::bytes::Le64(original, 224), leaves));
        const auto leaf = std::find_if(leaves.begin(), leaves.end(), [&](const auto& l) {
            return std::find(l.nids.begin(), l.nids.end(), kVerify) != l.nids.end();
        });
        ASSERT_NE(leaf, leaves.end());
        const auto entry = std::find(leaf->nids.begin(), leaf->nids.end(), kVerify);
        const size_t at = leaf->offset + 32 * static_cast<size_t>(entry - leaf->nids.begin());
        for (size_t j = 0; j < 8; ++j) c.bytes.at(at + 8 + j) = static_cast<uint8_t>(redRock.bid >> (8 * j));
        const uint32_t crc = morvane::test::PstGenCrc(c.bytes.data() + leaf->offset, 496);
        for (size_t j = 0; j < 4; ++j) c.bytes.at(leaf->offset + 500 + j) = static_cast<uint8_t>(crc >> (8 * j));
        // Both lines show what the one block holds; the attachment counts
        // come from each node's own subnodes.
        std::vector<std::string> redRockLine;
        for (const auto& l : sourceLines)
            if (l.at(3).rfind("Red Rock Adm. cr # 27698", 0) == 0) redRockLine = l;
        ASSERT_FALSE(redRockLine.empty());
        c.change = [redRockLine](std::vector<std::string>& l) {
            if (l.at(3).rfind("Verify RR expansion", 0) == 0 || l == redRockLine) {
                const std::string attachments = l.at(6);
                l = redRockLine;
                l.at(2) = "unknown";
                l.at(6) = attachments;
            }
        };
        c.offered = {redRockLine.at(3), redRockLine.at(3)};
        cases.push_back(std::move(c));
    }
    for (const bool sealed : {false, true}) {
        Case c{std::string("Systems garbled") + (sealed ? ", sealed" : ""), original,
               "folder 0x80E2: " + where(systems) + (sealed ? noContext : checksum), nullptr, {}};
        std::mt19937 random(4);
        for (size_t i = 0; i < systems.size; ++i) c.bytes.at(systems.offset + i) = static_cast<uint8_t>(random());
        if (sealed) seal(c.bytes, systems);
        c.change = [](std::vector<std::string>& l) {
            const std::string folder = "Top of Personal Folders/lokay-m/MLOKAY (Non-Privileged)/Systems";
            if (l.at(0) == folder) l.at(0) = "Lost&Found";
        };
        cases.push_back(std::move(c));
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = dir.path() / "damaged.pst";
        PstImageWriteAll(copy, c.bytes);
        std::string err;
        const PstImageRun all = PstImageExecErr(PstImageQuote(copy), err);
        ASSERT_EQ(all.status, 0);
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        std::multiset<std::string> want, got;
        for (std::vector<std::string> l : sourceLines) {
            c.change(l);
            want.insert(::testing::PrintToString(l));
        }
        for (const auto& l : PstImageLines(all.out)) got.insert(::testing::PrintToString(l));
        EXPECT_EQ(got, want);
        std::string offeredErr;
        const PstImageRun offered = PstImageExecErr(PstImageQuote(copy) + " --deleted", offeredErr);
        ASSERT_EQ(offered.status, 0);
        EXPECT_EQ(PstImageSubjects(PstImageLines(offered.out)), c.offered);
        EXPECT_NE(offeredErr.find(c.said), std::string::npos) << offeredErr;
    }

    // The mail that cannot be read is not saved, and the export says so.
    const fs::path copy = dir.path() / "damaged.pst";
    PstImageWriteAll(copy, cases.front().bytes);
    for (const char* kind : {"eml", "msg", "pst"}) {
        SCOPED_TRACE(kind);
        const fs::path out = dir.path() / (std::string("export-") + kind);
        fs::create_directories(out);
        const PstImageRun run = PstImageExec(PstImageQuote(copy) + " --export " + kind + " " + PstImageQuote(out));
        EXPECT_EQ(run.status, 3) << run.out;
        const std::string notSaved =
            "not saved\tTW-Commercial Group\t\tthe item could not be read (" + cases.front().said + ")\n";
        EXPECT_NE(run.out.find(notSaved), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("saved 70 partly-saved 0 failed 1 not-written 0 "), std::string::npos) << run.out;
    }
}

// ---- What the contents tables list against what the file's index gives ----

// The offset of nid's entry in the leaf pages of a Unicode file's NBT, and
// of its page; false when no leaf holds it.
bool PstImageLeafEntry(const std::vector<uint8_t>& bytes, uint64_t nid, uint64_t& entry, uint64_t& page) {
    std::vector<morvane::test::PstTestLeaf> leaves;
    if (!morvane::test::PstTestNbtLeaves(bytes, morvane::bytes::Le64(bytes, 224), leaves)) return false;
    for (const auto& leaf : leaves) {
        const auto it = std::find(leaf.nids.begin(), leaf.nids.end(), nid);
        if (it == leaf.nids.end()) continue;
        page = leaf.offset;
        entry = leaf.offset + 32 * static_cast<uint64_t>(it - leaf.nids.begin());
        return true;
    }
    return false;
}

// The node id of the message with subject in a Unicode file; 0 when none.
uint64_t PstImageMessageNid(const fs::path& pst, const std::string& subject) {
    morvane::test::PstTestFoundIndex<morvane::pst::UnicodeLayout> f;
    if (!f.Open(pst)) return 0;
    for (const auto& [nid, node] : f.nodes) {
        if ((nid & 0x1F) != 4) continue;
        const auto item = f.Read(nid);
        if (item && item->pMail && item->pMail->pSubject && item->pMail->pSubject->pszText == subject) return nid;
    }
    return 0;
}

// Copies of enron.pst and the small samples whose NBT entry of one live
// message is damaged while its folder's contents table still lists it: its
// key changed (to 0x7FFF0004, out of its page's order; to 0x7FFF0009, whose
// type bits are no message's, also with its parent another folder; to
// another id in order; one high byte of it), its page's CRC left wrong or
// made again; its data block id garbled (on a page whose CRC is left wrong,
// or made again while old copies of the page name its block), or the whole
// entry zeroed, on a page whose CRC is left wrong. The message is never
// listed as live nor as deleted, and never twice: it is "unknown", with
// what its blocks hold when an entry of it names a readable block, else as
// an empty line whose export fails and says why. Nothing else changes
// state.
TEST(PstImageListed, ItemsTheContentsTablesListAreListedOnceAndNeverDeleted) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    const fs::path samples = morvane::test::SharedDir() / "fixtures" / "pst";
    const fs::path msgInMsg = samples / "msgInMsg.pst";
    for (const char* name : {"msgInMsg.pst", "attachAndInline.pst", "200 recipients.pst"})
        if (!fs::exists(samples / name)) GTEST_SKIP() << samples / name << " is not there";
    morvane::test::TempDir dir;
    const uint64_t golf = PstImageMessageNid(enron, "PPL EnergyPlus Golf Outing");
    const uint64_t invitation = PstImageMessageNid(enron, "Invitation to Golf Outing");
    ASSERT_NE(golf, 0u);
    ASSERT_NE(invitation, 0u);
    struct Case {
        std::string name;
        fs::path source;
        uint64_t nid;
        uint64_t newKey;  // 0: the data block id is garbled instead; 1: the entry is zeroed
        uint32_t newParent;  // 0: as it was
        bool sealed;
        std::string subject;        // of the damaged message
        bool readable;              // its contents are still listed
        std::string said;           // on stderr
        std::string exportSummary;  // the start of the export's summary line
    };
    const std::string garbled = ": block 0x5A5A5A5A5A5A5A58: it could not be found in the file";
    const Case cases[] = {
        {"TW EOLs keyed 0x7FFF0004", enron, 0x200104, 0x7FFF0004, 0, false, "TW EOLs", true, "page at 0x14C000",
         "saved 71 partly-saved 0 failed 0 "},
        {"TW EOLs keyed 0x7FFF0004, sealed", enron, 0x200104, 0x7FFF0004, 0, true, "TW EOLs", true, "page at 0x14C000",
         "saved 71 partly-saved 0 failed 0 "},
        {"TW EOLs keyed 0x7FFF0009", enron, 0x200104, 0x7FFF0009, 0, false, "TW EOLs", true, "page at 0x14C000",
         "saved 71 partly-saved 0 failed 0 "},
        {"TW EOLs keyed 0x7FFF0009 in Personal", enron, 0x200104, 0x7FFF0009, 0x8122, false, "TW EOLs", true,
         "page at 0x14C000", "saved 71 partly-saved 0 failed 0 "},
        {"msgInMsg keyed 0x200044", msgInMsg, 0x200024, 0x200044, 0, false, "I have attachments!", true,
         "page at 0x12200 (node ids 0x806F to 0x7FFFFFFE): its checksum does not match",
         "saved 1 partly-saved 0 failed 0 "},
        {"msgInMsg keyed 0x200044, sealed", msgInMsg, 0x200024, 0x200044, 0, true, "I have attachments!", true,
         "page at 0x12200 (node ids 0x806F to 0x7FFFFFFE): it lacks items", "saved 1 partly-saved 0 failed 0 "},
        {"msgInMsg data block garbled", msgInMsg, 0x200024, 0, 0, false, "I have attachments!", false,
         "item 0x200024" + garbled, "saved 0 partly-saved 0 failed 1 "},
        {"Golf Outing data block garbled", enron, golf, 0, 0, false, "PPL EnergyPlus Golf Outing", false,
         "item " + PstImageHex(golf) + garbled, "saved 70 partly-saved 0 failed 1 "},
        {"msgInMsg entry zeroed", msgInMsg, 0x200024, 1, 0, false, "I have attachments!", false,
         "item 0x200024: its folder's contents table lists it, but no entry of the file's index for it was found",
         "saved 0 partly-saved 0 failed 1 "},
        // One damaged high byte of the key (byte 5, 0x00 to 0x04), out of
        // its page's key range on a page that fails its checksum.
        {"msgInMsg key byte 5", msgInMsg, 0x200024, 0x0000040000200024, 0, false, "I have attachments!", true,
         "page at 0x12200", "saved 1 partly-saved 0 failed 0 "},
        {"attachAndInline key byte 5", samples / "attachAndInline.pst", 0x200024, 0x0000040000200024, 0, false,
         "Attach and inline", true, "page at 0x12800", "saved 1 partly-saved 0 failed 0 "},
        {"200 recipients key byte 5", samples / "200 recipients.pst", 0x200024, 0x0000040000200024, 0, false,
         "200 recipients", true, "page at 0x38400", "saved 1 partly-saved 0 failed 0 "},
        // Its data block id garbled on a page whose CRC is made again, while
        // old copies of its leaf page name its block: read from those, once,
        // and saved as partly saved (it may lack its latest changes).
        {"Invitation data block garbled, sealed", enron, invitation, 0, 0, true, "Invitation to Golf Outing", true,
         "could not be read from the block the index names", "saved 71 partly-saved 1 failed 0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = PstImageReadAll(c.source);
        uint64_t entry = 0, page = 0;
        ASSERT_TRUE(PstImageLeafEntry(bytes, c.nid, entry, page));
        if (c.newKey > 1) morvane::bytes::PutLe64(bytes, entry, c.newKey);
        else if (c.newKey == 0) morvane::bytes::PutLe64(bytes, entry + 8, 0x5A5A5A5A5A5A5A58);
        else std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(entry), 32, uint8_t{0});
        if (c.newParent != 0) morvane::bytes::PutLe32(bytes, entry + 24, c.newParent);
        if (c.sealed) morvane::test::PstTestSealPage(bytes, page);
        const fs::path copy = dir.path() / "damaged.pst";
        PstImageWriteAll(copy, bytes);

        const auto source = PstImageLines(PstImageSourceRun(c.source).out);
        std::string err;
        const PstImageRun all = PstImageExecErr(PstImageQuote(copy), err);
        ASSERT_EQ(all.status, 0);
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        const auto lines = PstImageLines(all.out);
        size_t named = 0, empty = 0;
        std::multiset<std::string> others, sourceOthers;
        for (const auto& l : lines) {
            EXPECT_NE(l.at(2), "deleted") << l.at(3);
            if (l.at(3) == c.subject) {
                ++named;
                EXPECT_EQ(l.at(2), "unknown");
            } else if (l.at(1).empty()) {
                ++empty;
                EXPECT_EQ(l.at(2), "unknown");
            } else {
                others.insert(l.at(0) + "\t" + l.at(3));
            }
        }
        for (const auto& l : source)
            if (l.at(3) != c.subject) sourceOthers.insert(l.at(0) + "\t" + l.at(3));
        EXPECT_EQ(named, c.readable ? 1u : 0u) << all.out;
        EXPECT_EQ(empty, c.readable ? 0u : 1u) << all.out;
        if (c.readable && c.said.rfind("page ", 0) == 0) {
            EXPECT_EQ(err.find("item 0x"), std::string::npos) << err;
        }
        EXPECT_EQ(others, sourceOthers);
        const PstImageRun offered = PstImageExec(PstImageQuote(copy) + " --deleted");
        for (const auto& l : PstImageLines(offered.out)) EXPECT_EQ(l.at(2), "unknown") << l.at(3);

        const fs::path out = dir.path() / ("export-" + std::to_string(&c - cases));
        fs::create_directories(out);
        const PstImageRun run = PstImageExec(PstImageQuote(copy) + " --export eml " + PstImageQuote(out));
        EXPECT_NE(run.out.find(c.exportSummary), std::string::npos) << run.out;
        const bool whole = c.exportSummary.find("partly-saved 0 failed 0 ") != std::string::npos;
        EXPECT_EQ(run.status, whole ? 0 : 3) << run.out;
    }
}

// Copies of enron.pst cut short: at half its size (its index's root and the
// newest versions of most folders' contents tables lie past the cut) and
// at 0x4600, before anything but the header and the first allocation map.
// stderr says the file is shorter than its header records, with both
// sizes, and every export exits 3: what lay past the cut is lost.
TEST(PstImageTest, EnronCutShortSaysSoAndItsExportFails) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    morvane::test::TempDir dir;
    const std::vector<uint8_t> original = PstImageReadAll(enron);
    for (const size_t size : {original.size() / 2, size_t{0x4600}}) {
        SCOPED_TRACE(size);
        const fs::path copy = dir.path() / "cut.pst";
        PstImageWriteAll(copy, std::vector<uint8_t>(original.begin(), original.begin() + static_cast<ptrdiff_t>(size)));
        std::string err;
        const PstImageRun list = PstImageExecErr(PstImageQuote(copy), err);
        EXPECT_EQ(list.status, 0);
        EXPECT_NE(err.find("The file is shorter than its header records"), std::string::npos) << err;
        EXPECT_NE(err.find("(the file is " + std::to_string(size) + " bytes long, its header records " +
                           std::to_string(original.size()) + ")"),
                  std::string::npos)
            << err;
        for (const auto& l : PstImageLines(list.out)) EXPECT_EQ(l.at(2), "unknown");
        for (const char* kind : {"eml", "pst"}) {
            SCOPED_TRACE(kind);
            const fs::path out = dir.path() / (std::string(kind) + std::to_string(size));
            fs::create_directories(out);
            const PstImageRun run = PstImageExec(PstImageQuote(copy) + " --export " + kind + " " + PstImageQuote(out));
            EXPECT_EQ(run.status, 3) << run.out;
        }
    }
}

// enron.pst with the index entry of "Verify RR expansion cr's for ROFR."
// (0x200144) naming the data block of "Red Rock Adm. cr # 27698 revisions."
// (0x200164), its page's CRC made again: whose contents the block holds
// cannot be told, so every export saves both as partly saved, with why, and
// exits 3.
TEST(PstImageCopies, EnronItemsSharingADataBlockArePartlySaved) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    morvane::test::TempDir dir;
    std::vector<uint8_t> bytes = PstImageReadAll(enron);
    uint64_t verify = 0, redRock = 0, page = 0, other = 0;
    ASSERT_TRUE(PstImageLeafEntry(bytes, 0x200144, verify, page));
    ASSERT_TRUE(PstImageLeafEntry(bytes, 0x200164, redRock, other));
    const uint64_t bid = morvane::bytes::Le64(bytes, redRock + 8);
    morvane::bytes::PutLe64(bytes, verify + 8, bid);
    morvane::test::PstTestSealPage(bytes, page);
    const fs::path copy = dir.path() / "shared.pst";
    PstImageWriteAll(copy, bytes);
    const std::string why = "its contents may be another item's (items 0x200144 and 0x200164: both name block " +
                            PstImageHex(bid);
    for (const char* kind : {"eml", "msg", "pst"}) {
        SCOPED_TRACE(kind);
        const fs::path out = dir.path() / kind;
        fs::create_directories(out);
        const PstImageRun run = PstImageExec(PstImageQuote(copy) + " --export " + kind + " " + PstImageQuote(out));
        EXPECT_EQ(run.status, 3) << run.out;
        size_t partly = 0;
        for (const auto& l : PstImageLines(run.out)) {
            if (l.at(0) != "partly saved") continue;
            ++partly;
            EXPECT_EQ(l.at(2), "Red Rock Adm. cr # 27698 revisions.");
            EXPECT_EQ(l.at(3).rfind(why, 0), 0u) << l.at(3);
        }
        EXPECT_EQ(partly, 2u) << run.out;
        EXPECT_NE(run.out.find("saved 71 partly-saved 2 failed 0 "), std::string::npos) << run.out;
    }
}

// enron.pst with the property context of "New OBA's" (0x200024) written
// again, its subject changed to "Xew OBA's", at a free place after the old
// one: its entry in the block B-tree, the allocation map and every CRC
// updated, the old copy left where it was, in space the map calls free.
// pst-image lists, and its export writes, the new subject, as pffexport
// reads the file; the stale copy gives no live item.
TEST(PstImageCopies, EnronBlockRewrittenElsewhereIsReadWhereTheBlockTreePutsIt) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    REQUIRE_TOOL("pffexport");
    morvane::test::TempDir dir;
    std::vector<uint8_t> bytes = PstImageReadAll(enron);
    ASSERT_EQ(bytes.at(513), 1);  // permuted data
    morvane::test::PstTestFileIndex<morvane::pst::UnicodeLayout> f;
    ASSERT_TRUE(f.Open(enron));
    const uint64_t bid = f.nodes.at(0x200024).bidData;
    const morvane::pst::PstBlockRef* old = f.index.Block(f.index.FindBlock(bid));
    ASSERT_NE(old, nullptr);
    const uint64_t span = (old->size + 16 + 63) / 64 * 64;

    // The same place within a 512-byte unit as the old copy, so that a scan
    // meets both copies' trailers on one pass, the old one first.
    const uint64_t place = morvane::test::PstTestAmapFreePlace(bytes, old->offset + (span + 0x1FF) / 0x200 * 0x200,
                                                               span, 0x200);
    ASSERT_NE(place, 0u);
    ASSERT_EQ(place % 0x200, old->offset % 0x200);

    // The new copy, its subject changed (permutation: byte by byte).
    std::vector<uint8_t> data(bytes.begin() + static_cast<ptrdiff_t>(old->offset),
                              bytes.begin() + static_cast<ptrdiff_t>(old->offset + old->size));
    const std::vector<uint8_t> was = PstImageEncodedText("New OBA's"), now = PstImageEncodedText("Xew OBA's");
    const auto hit = std::search(data.begin(), data.end(), was.begin(), was.end());
    ASSERT_NE(hit, data.end());
    std::copy(now.begin(), now.end(), hit);
    PstImagePutBlock(bytes, place, bid, data);
    for (uint64_t u = 0; u < span; u += 64) {
        morvane::test::PstTestAmapBit(bytes, place + u, true);
        morvane::test::PstTestAmapBit(bytes, old->offset + u, false);
    }
    // The block's entry in the block B-tree.
    bool moved = false;
    std::function<void(uint64_t, int)> walk = [&](uint64_t page, int depth) {
        if (depth > 8 || moved) return;
        const size_t count = bytes.at(page + 488);
        for (size_t i = 0; i < count && !moved; ++i) {
            const uint64_t at = page + 24 * i;
            if (bytes.at(page + 491) != 0) {
                walk(morvane::bytes::Le64(bytes, at + 16), depth + 1);
            } else if ((morvane::bytes::Le64(bytes, at) & ~uint64_t{1}) == (bid & ~uint64_t{1})) {
                morvane::bytes::PutLe64(bytes, at + 8, place);
                morvane::test::PstTestSealPage(bytes, page);
                moved = true;
            }
        }
    };
    walk(morvane::bytes::Le64(bytes, 240), 0);
    ASSERT_TRUE(moved);
    const fs::path copy = dir.path() / "moved.pst";
    PstImageWriteAll(copy, bytes);

    const auto peer = PstImagePffexport(copy, dir.path() / "peer");
    ASSERT_NE(peer.find("Xew OBA's"), std::string::npos) << peer;
    ASSERT_EQ(peer.find("New OBA's"), std::string::npos) << peer;
    std::string err;
    const PstImageRun run = PstImageExecErr(PstImageQuote(copy), err);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(err, "");
    const auto subjects = PstImageSubjects(PstImageLines(run.out));
    EXPECT_EQ(subjects.count("Xew OBA's"), 1u) << run.out;
    EXPECT_EQ(subjects.count("New OBA's"), 0u) << run.out;
    const fs::path out = dir.path() / "eml";
    fs::create_directories(out);
    const PstImageRun saved = PstImageExec(PstImageQuote(copy) + " --export eml " + PstImageQuote(out));
    EXPECT_EQ(saved.status, 0) << saved.out;
    const std::string records = PstImageRecords("eml", out);
    EXPECT_NE(records.find("Xew OBA's"), std::string::npos) << records;
    EXPECT_EQ(records.find("New OBA's"), std::string::npos) << records;
}

// Copies of enron.pst with an old copy of a mail's leaf page of the node
// B-tree left in space the allocation map calls free (its signature and CRC
// those of its place), the mail's entry in it as a B-tree that writes
// changed pages anew leaves it: its parent the folder the mail was moved
// out of (TW-Commercial Group, Systems, Personal); or one
// byte of its node id changed, so that the id's type bits change (0x2000C4
// to 0x200009, 0x2000C5 and 0x2000C2), once with its parent changed too.
// The file's own tree places every live item, and the old page adds nothing
// it has: pst-image lists every mail as it lists the undamaged file and
// says nothing, --deleted lists none, and each export (EML files, and a
// new PST for one case of each kind of page) saves the 71 mails once, each
// in the folder pffexport reads the copy to hold it in.
TEST(PstImageCopies, EnronOldLeafPageCopiesAddNothingTheTreeHas) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    REQUIRE_TOOL("pffexport");
    morvane::test::TempDir dir;
    const std::vector<uint8_t> original = PstImageReadAll(enron);
    const PstImageRun sourceRun = PstImageSourceRun(enron);
    ASSERT_EQ(sourceRun.status, 0);
    const auto sourceLines = PstImageLines(sourceRun.out);
    ASSERT_EQ(sourceLines.size(), 71u);
    constexpr uint64_t kTwCommercial = 0x80C2, kSystems = 0x80E2, kPersonal = 0x8122;
    const struct {
        uint64_t nid, newNid, oldParent;  // 0: as in the live entry
    } cases[] = {
        {0x200304, 0, kTwCommercial}, {0x2002C4, 0, kSystems}, {0x2008E4, 0, kPersonal},        {0x2000C4, 0x200009, 0},
        {0x2000C4, 0x2000C5, 0},      {0x2000C4, 0x2000C2, 0}, {0x2000C4, 0x200009, kPersonal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(PstImageHex(c.nid) + " as " + PstImageHex(c.newNid) + " below " + PstImageHex(c.oldParent));
        std::vector<uint8_t> bytes = original;
        uint64_t entry = 0, page = 0;
        ASSERT_TRUE(PstImageLeafEntry(bytes, c.nid, entry, page));
        const uint64_t place = morvane::test::PstTestAmapFreePlace(bytes, 0x4400, 512, 512);
        ASSERT_NE(place, 0u);
        PstImagePlacePage(bytes, page, place);
        const uint64_t at = place + (entry - page);
        if (c.newNid != 0) morvane::bytes::PutLe64(bytes, at, c.newNid);
        if (c.oldParent != 0) morvane::bytes::PutLe32(bytes, at + 24, static_cast<uint32_t>(c.oldParent));
        morvane::test::PstTestSealPage(bytes, place);
        const fs::path copy = dir.path() / "copy.pst";
        PstImageWriteAll(copy, bytes);

        std::string err;
        const PstImageRun all = PstImageExecErr(PstImageQuote(copy), err);
        EXPECT_EQ(all.status, 0);
        EXPECT_EQ(err, "");
        EXPECT_EQ(PstImageLines(all.out), sourceLines);
        const PstImageRun offered = PstImageExec(PstImageQuote(copy) + " --deleted");
        EXPECT_EQ(offered.status, 0);
        EXPECT_EQ(offered.out, "");

        const std::string peer = PstImagePffexport(copy, dir.path() / "peer");
        EXPECT_EQ(std::count(peer.begin(), peer.end(), '\n'), 71) << peer;
        // A new PST read back (the slowest check) for one case of each kind
        // of old page: the writers have the same item either way.
        const bool pstToo = &c == &cases[0] || &c == &cases[3];
        for (const char* kind : {"eml", "pst"}) {
            SCOPED_TRACE(kind);
            if (std::string(kind) == "pst" && !pstToo) continue;
            const fs::path out = dir.path() / kind;
            fs::remove_all(out);
            fs::create_directories(out);
            const PstImageRun run = PstImageExec(PstImageQuote(copy) + " --export " + kind + " " + PstImageQuote(out));
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_EQ(run.out.rfind("saved 71 partly-saved 0 failed 0 not-written 0 ", 0), 0u) << run.out;
            EXPECT_EQ(std::string(kind) == "pst" ? PstImagePffexport(out / "copy.pst", dir.path() / "output")
                                                 : PstImageRecords(kind, out),
                      peer);
        }
        fs::remove_all(dir.path() / "peer.export");
        fs::remove_all(dir.path() / "output.export");
    }
}

// Copies of enron.pst with one part of the mail "New OBA's" damaged: the
// nested subnode tree (SLBLOCK) of its attachment 0x8045 zeroed, and its
// body's data block overwritten with random bytes (a fixed seed). Each
// export saves the mail without that part, never with noise in its place,
// prints it as partly saved with the reason, counts it, and exits 3. What
// the exports hold is what peers read from the same copy: pffexport drops
// the attachment too; the body is empty where pffexport would show noise,
// and everything else is as in the undamaged file.
TEST(PstImagePartlySaved, EnronMailSavedWithoutAPartIsPartlySaved) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    REQUIRE_TOOL("pffexport");
    morvane::test::TempDir dir;
    constexpr uint64_t kNewObas = 0x200024;  // "New OBA's", with eleven attachments
    morvane::test::PstTestMailBlocks mail;
    ASSERT_TRUE(mail.Open(enron, kNewObas));
    const auto tree = mail.AttachmentTree(0x8045);
    const auto body = mail.BodyBlock();
    ASSERT_TRUE(tree && body);
    const std::vector<uint8_t> original = PstImageReadAll(enron);

    const auto pffexport = [&](const fs::path& pst, const std::string& name) {
        return PstImagePffexport(pst, dir.path() / name);
    };
    // The undamaged file's records with the mail's body empty.
    std::string withoutBody;
    {
        std::istringstream in(PstImageSourcePffexport(enron));
        const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f = PstImageLines(line).at(0);
            if (f.at(1) == "New OBA's") f.at(4) = emptyDigest;
            std::string joined;
            for (size_t i = 0; i < f.size(); ++i) joined += (i ? "\t" : "") + f[i];
            withoutBody += joined + "\n";
        }
    }

    struct Case {
        const char* name;
        morvane::test::PstTestBlockPlace block;
        bool random;
        std::string reason;
    };
    const Case cases[] = {
        {"an attachment's subnode tree zeroed", *tree, false,
         "attachment \"OBA_AmocoProd_27729.doc\" could not be read (block "},
        {"the body's block garbled", *body, true, "the body could not be read (block "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = original;
        std::mt19937 random(7);
        const auto span = static_cast<size_t>(c.random ? c.block.size : c.block.Span());
        for (size_t i = 0; i < span; ++i) bytes.at(c.block.offset + i) = c.random ? static_cast<uint8_t>(random()) : 0;
        const fs::path copy = dir.path() / (std::string(c.random ? "body" : "attachment") + ".pst");
        PstImageWriteAll(copy, bytes);
        const std::string expected = c.random ? withoutBody : pffexport(copy, std::string("peer-") + c.name[0]);
        for (const char* kind : {"eml", "msg", "pst"}) {
            SCOPED_TRACE(kind);
            const fs::path out = dir.path() / (copy.stem().string() + "-" + kind);
            fs::create_directories(out);
            const PstImageRun run = PstImageExec(PstImageQuote(copy) + " --export " + kind + " " + PstImageQuote(out));
            EXPECT_EQ(run.status, 3) << run.out;
            std::vector<std::vector<std::string>> partly;
            for (const auto& f : PstImageLines(run.out))
                if (f.at(0) == "partly saved") partly.push_back(f);
            ASSERT_EQ(partly.size(), 1u) << run.out;
            EXPECT_EQ(partly[0].at(2), "New OBA's");
            EXPECT_EQ(partly[0].at(3).rfind(c.reason, 0), 0u) << partly[0].at(3);
            EXPECT_NE(run.out.find("saved 71 partly-saved 1 failed 0 not-written 0 "), std::string::npos) << run.out;
            const std::string exported = std::string(kind) == "pst"
                                             ? pffexport(out / copy.filename(), copy.stem().string() + "-read")
                                             : PstImageRecords(kind, out);
            EXPECT_EQ(exported, expected);
        }
    }
}

// TRIP INFO of enron.pst (two attachments, its body in a subnode) with the
// subnode tree id of its NBT entry garbled and the page's CRC made again.
// With the intact older copies of its leaf page left as they are, the tree
// is read from them: the mail is listed with both attachments, and every
// export saves it whole, as pffexport exports the undamaged file, told as
// partly saved with why. With those copies garbled as well, the tree is
// lost, and every part it held is named: the body, the attachments and the
// recipients (kept by name only).
TEST(PstImagePartlySaved, EnronGarbledSubnodeTreeIdIsReadFromAnOlderCopyOrNamedPartByPart) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    REQUIRE_TOOL("pffexport");
    morvane::test::TempDir dir;
    const uint64_t nid = PstImageMessageNid(enron, "TRIP INFO");
    ASSERT_NE(nid, 0u);
    const std::vector<uint8_t> original = PstImageReadAll(enron);
    uint64_t entry = 0, page = 0;
    ASSERT_TRUE(PstImageLeafEntry(original, nid, entry, page));
    const std::vector<uint8_t> liveEntry(original.begin() + static_cast<std::ptrdiff_t>(entry),
                                         original.begin() + static_cast<std::ptrdiff_t>(entry + 24));
    // Every other NBT leaf page (ptype 0x81 twice) holding the same entry:
    // the older copies.
    std::vector<uint64_t> olderEntries;
    for (uint64_t p = 0x4400; p + 512 <= original.size(); p += 512) {
        if (p == page || original[p + 496] != 0x81 || original[p + 497] != 0x81) continue;
        for (uint64_t e = p; e + 32 <= p + 488; e += 32)
            if (std::equal(liveEntry.begin(), liveEntry.end(), original.begin() + static_cast<std::ptrdiff_t>(e)))
                olderEntries.push_back(e);
    }
    ASSERT_FALSE(olderEntries.empty());
    const uint64_t bidSub = morvane::bytes::Le64(original, entry + 16);
    const uint64_t garbled = bidSub ^ 0x5A000;
    const auto garble = [&](std::vector<uint8_t>& bytes, uint64_t at) {
        morvane::bytes::PutLe64(bytes, at + 16, garbled);
        morvane::test::PstTestSealPage(bytes, at / 512 * 512);
    };
    const std::string source = PstImageSourcePffexport(enron);
    std::string sourceTrip;
    {
        const PstImageRun listed = PstImageSourceRun(enron);
        for (const auto& l : PstImageLines(listed.out))
            if (l.at(3) == "TRIP INFO") sourceTrip = ::testing::PrintToString(l);
        ASSERT_FALSE(sourceTrip.empty());
    }
    const std::string lostId = "block " + PstImageHex(garbled) + ": it could not be found in the file";

    struct Case {
        const char* name;
        bool olderKept;
        std::vector<std::string> reasons;  // each begins a part of the partly-saved reason
    };
    const Case cases[] = {
        {"older copies kept",
         true,
         {"the item's subnode tree was read from an older copy of its entry, its own entry's id being damaged (" +
          lostId + ")"}},
        {"older copies garbled too",
         false,
         {"the body could not be read",
          "the attachment table could not be read (" + lostId +
              "): the message has attachments, none of which could be read",
          "the recipient table could not be read (" + lostId + "): recipients kept by name only"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = original;
        garble(bytes, entry);
        if (!c.olderKept)
            for (const uint64_t e : olderEntries) garble(bytes, e);
        const fs::path copy = dir.path() / (c.olderKept ? "older.pst" : "lost.pst");
        PstImageWriteAll(copy, bytes);
        const PstImageRun listed = PstImageExec(PstImageQuote(copy));
        ASSERT_EQ(listed.status, 0);
        std::string trip;
        for (const auto& l : PstImageLines(listed.out))
            if (l.at(3) == "TRIP INFO") trip = ::testing::PrintToString(l);
        if (c.olderKept) {
            EXPECT_EQ(trip, sourceTrip);
        }
        for (const char* kind : {"eml", "msg", "pst"}) {
            SCOPED_TRACE(kind);
            const fs::path out = dir.path() / (copy.stem().string() + "-" + kind);
            fs::create_directories(out);
            const PstImageRun run = PstImageExec(PstImageQuote(copy) + " --export " + kind + " " + PstImageQuote(out));
            EXPECT_EQ(run.status, 3) << run.out;
            std::vector<std::vector<std::string>> partly;
            for (const auto& f : PstImageLines(run.out))
                if (f.at(0) == "partly saved") partly.push_back(f);
            ASSERT_EQ(partly.size(), 1u) << run.out;
            EXPECT_EQ(partly[0].at(2), "TRIP INFO");
            for (const std::string& reason : c.reasons)
                EXPECT_NE(partly[0].at(3).find(reason), std::string::npos) << partly[0].at(3);
            EXPECT_NE(run.out.find("saved 71 partly-saved 1 failed 0 not-written 0 "), std::string::npos) << run.out;
            if (!c.olderKept) continue;
            const std::string exported = std::string(kind) == "pst"
                                             ? PstImagePffexport(out / copy.filename(),
                                                                 dir.path() / (copy.stem().string() + "-read"))
                                             : PstImageRecords(kind, out);
            EXPECT_EQ(exported, source);
        }
    }
}

// The "Key: value" lines of every pffexport item description named
// fileName (Task.txt, Appointment.txt, Contact.txt) below root, by the
// item's subject, keeping the keys asked for.
std::map<std::string, std::map<std::string, std::string>> PstImageItemFields(const fs::path& root,
                                                                             const std::string& fileName,
                                                                             const std::set<std::string>& keys) {
    std::map<std::string, std::map<std::string, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().filename() != fileName) continue;
        std::ifstream in(e.path());
        std::map<std::string, std::string> fields;
        for (std::string line; std::getline(in, line);) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string key = line.substr(0, colon);
            const size_t value = line.find_first_not_of('\t', colon + 1);
            if (keys.count(key) != 0) fields[key] = value == std::string::npos ? "" : line.substr(value);
        }
        out[fields["Subject"]] = fields;
    }
    return out;
}

// The tasks of the shared sample exported to a new PST keep their fields as
// pffexport reads them from the source: the times, the conversation topic,
// the sender and sent-representing names and addresses, importance,
// priority, sensitivity, whether a reminder is set, and the task's own
// status, percentage, efforts (0 included) and completion; the program's
// own listing of the new PST gives each task's sender and time as it does
// the source's.
TEST(PstImageExport, TheNewPstKeepsATasksFields) {
    const fs::path sample = morvane::test::SharedDir() / "fixtures/pst/test_sample.pst";
    if (!fs::exists(sample)) GTEST_SKIP() << "no shared sample PST " << sample;
    REQUIRE_TOOL("pffexport");
    morvane::test::TempDir dir;
    const fs::path out = dir.path() / "new";
    fs::create_directories(out);
    const PstImageRun run = PstImageExec(PstImageQuote(sample) + " --export pst " + PstImageQuote(out));
    ASSERT_NE(run.status, 1) << run.out;
    const fs::path made = out / sample.filename();
    ASSERT_TRUE(fs::exists(made));
    for (const auto& [from, to] : {std::pair{sample, dir.path() / "source"}, std::pair{made, dir.path() / "made"}}) {
        const auto peer = morvane::test::RunShell("pffexport -q -m all -t " + PstImageQuote(to) + " " +
                                                  PstImageQuote(from));
        ASSERT_EQ(peer.status, 0) << peer.output;
    }
    const std::set<std::string> keys = {"Subject",
                                        "Client submit time",
                                        "Delivery time",
                                        "Creation time",
                                        "Modification time",
                                        "Conversation topic",
                                        "Sender name",
                                        "Sender email address",
                                        "Sent representing name",
                                        "Sent representing email address",
                                        "Importance",
                                        "Priority",
                                        "Sensitivity",
                                        "Is a reminder",
                                        "Due date",
                                        "Status",
                                        "Percentage complete",
                                        "Actual effort",
                                        "Total effort",
                                        "Is complete"};
    const auto source = PstImageItemFields(dir.path() / "source.export", "Task.txt", keys);
    const auto written = PstImageItemFields(dir.path() / "made.export", "Task.txt", keys);
    ASSERT_EQ(source.size(), 2u);
    for (const auto& [subject, fields] : source)
        for (const char* key : {"Creation time", "Client submit time", "Sender name", "Sender email address",
                                "Priority", "Sensitivity", "Is a reminder", "Actual effort", "Total effort"})
            EXPECT_EQ(fields.count(key), 1u) << subject << ": " << key;
    EXPECT_EQ(written, source);

    // The listing's sender and time columns of each task.
    const auto tasks = [](const fs::path& pst) {
        std::multiset<std::string> lines;
        for (const auto& l : PstImageLines(PstImageExec(PstImageQuote(pst)).out))
            if (l.at(1) == "IPM.Task") lines.insert(l.at(3) + "|" + l.at(4) + "|" + l.at(5));
        return lines;
    };
    const auto listed = tasks(sample);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(tasks(made), listed);
}

// The appointments and the contact of the shared sample exported to a new
// PST keep their priority and sensitivity as pffexport reads them from the
// source, and the contact its importance and its times to the fraction of
// a second.
TEST(PstImageExport, TheNewPstKeepsPrioritySensitivityAndAContactsTimes) {
    const fs::path sample = morvane::test::SharedDir() / "fixtures/pst/test_sample.pst";
    if (!fs::exists(sample)) GTEST_SKIP() << "no shared sample PST " << sample;
    REQUIRE_TOOL("pffexport");
    morvane::test::TempDir dir;
    const fs::path out = dir.path() / "new";
    fs::create_directories(out);
    const PstImageRun run = PstImageExec(PstImageQuote(sample) + " --export pst " + PstImageQuote(out));
    ASSERT_NE(run.status, 1) << run.out;
    const fs::path made = out / sample.filename();
    ASSERT_TRUE(fs::exists(made));
    for (const auto& [from, to] : {std::pair{sample, dir.path() / "source"}, std::pair{made, dir.path() / "made"}}) {
        const auto peer = morvane::test::RunShell("pffexport -q -m all -t " + PstImageQuote(to) + " " +
                                                  PstImageQuote(from));
        ASSERT_EQ(peer.status, 0) << peer.output;
    }
    const struct {
        const char* file;
        std::set<std::string> keys;
    } kinds[] = {
        {"Appointment.txt", {"Subject", "Priority", "Sensitivity"}},
        {"Contact.txt",
         {"Subject", "Importance", "Priority", "Sensitivity", "Client submit time", "Delivery time", "Creation time",
          "Modification time"}},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.file);
        const auto source = PstImageItemFields(dir.path() / "source.export", k.file, k.keys);
        ASSERT_FALSE(source.empty());
        for (const auto& [subject, fields] : source) {
            EXPECT_EQ(fields.count("Priority"), 1u) << subject;
            EXPECT_EQ(fields.count("Sensitivity"), 1u) << subject;
        }
        EXPECT_EQ(PstImageItemFields(dir.path() / "made.export", k.file, k.keys), source);
    }
}

// A mail of a shared sample whose property context has one damaged byte
// and its checksum left as it was: a letter of its subject changed, the
// block still reads soundly (its heap, its records and their types), so the
// mail is listed with the damaged subject and its attachments, and every
// export saves it whole, named as partly saved with the block and why (exit
// status 3); what is saved is what pffexport exports of the same bytes
// (and, in EML files, what the undamaged file gives, but for the letter). A
// byte that breaks the heap itself (its page map offset) still loses the
// mail: no export calls it saved.
TEST(PstImageTest, APropertyContextFailingOnlyItsChecksumIsReadWhenSound) {
    const fs::path sample = morvane::test::SharedDir() / "fixtures" / "pst" / "attachAndInline.pst";
    if (!fs::exists(sample)) GTEST_SKIP() << sample << " is not there";
    REQUIRE_TOOL("pffexport");
    morvane::test::TempDir dir;
    // The sample's mail with attachments, and its subject.
    morvane::test::PstTestFoundIndex<morvane::pst::UnicodeLayout> index;
    ASSERT_TRUE(index.Open(sample));
    uint64_t nid = 0;
    std::string subject;
    for (const auto& [id, n] : index.nodes) {
        if ((id & 0x1F) != 0x04 || n.bidSub == 0) continue;
        const auto item = index.Read(id);
        if (item && item->pMail && item->pMail->pSubject && item->pMail->pSubject->pszText && item->pAttachments) {
            nid = id;
            subject = *item->pMail->pSubject->pszText;
            break;
        }
    }
    ASSERT_NE(nid, 0u);
    ASSERT_GE(subject.size(), 4u);
    morvane::test::PstTestMailBlocks mail;
    ASSERT_TRUE(mail.Open(sample, nid));
    const auto pc = mail.PropertyContext();
    ASSERT_TRUE(pc);
    const std::vector<uint8_t> original = PstImageReadAll(sample);
    const std::vector<uint8_t> needle = PstImageEncodedText(subject);
    const auto block = original.begin() + static_cast<ptrdiff_t>(pc->offset);
    const auto found = std::search(block, block + pc->size, needle.begin(), needle.end());
    ASSERT_NE(found, block + pc->size) << subject;
    const size_t letter = static_cast<size_t>(found - original.begin());
    std::string damagedSubject = subject;
    damagedSubject[0] = damagedSubject[0] == 'Q' ? 'Z' : 'Q';

    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
        bool read;
    };
    const Case cases[] = {
        {"subject", letter, PstImageEncodedText(damagedSubject.substr(0, 1))[0], true},
        {"page map", pc->offset, 0xFF, false},  // the heap's page map offset points past the block
    };
    // EML files also carry an RTF-only body as a file named after the
    // subject, which pffexport does not: they are compared with the
    // undamaged file's EML export, its subject changed the same way.
    std::string emlWhole;
    {
        const fs::path out = dir.path() / "whole-eml";
        fs::create_directories(out);
        ASSERT_EQ(PstImageExec(PstImageQuote(sample) + " --export eml " + PstImageQuote(out)).status, 0);
        emlWhole = PstImageRecords("eml", out);
        for (size_t at = 0; (at = emlWhole.find(subject, at)) != std::string::npos; at += subject.size())
            emlWhole.replace(at, subject.size(), damagedSubject);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = original;
        bytes.at(c.at) = c.value;
        const fs::path copy = dir.path() / (std::string(c.name[0] == 's' ? "subject" : "map") + ".pst");
        PstImageWriteAll(copy, bytes);
        const PstImageRun listed = PstImageExec(PstImageQuote(copy));
        const auto lines = PstImageLines(listed.out);
        const bool subjectListed = std::any_of(lines.begin(), lines.end(), [&](const auto& f) {
            return f.size() == 7 && f[3] == damagedSubject && f[6] != "0";
        });
        EXPECT_EQ(subjectListed, c.read) << listed.out;
        const std::string expected = PstImagePffexport(copy, dir.path() / (copy.stem().string() + "-peer"));
        for (const char* kind : {"eml", "msg", "pst"}) {
            SCOPED_TRACE(kind);
            const fs::path out = dir.path() / (copy.stem().string() + "-" + kind);
            fs::create_directories(out);
            const PstImageRun run = PstImageExec(PstImageQuote(copy) + " --export " + kind + " " + PstImageQuote(out));
            EXPECT_EQ(run.status, 3) << run.out;
            if (!c.read) {
                EXPECT_EQ(run.out.find(damagedSubject), std::string::npos) << run.out;
                continue;
            }
            std::vector<std::vector<std::string>> partly;
            for (const auto& f : PstImageLines(run.out))
                if (f.at(0) == "partly saved") partly.push_back(f);
            ASSERT_EQ(partly.size(), 1u) << run.out;
            EXPECT_EQ(partly[0].at(2), damagedSubject);
            EXPECT_EQ(partly[0].at(3), "the item's properties are damaged (block " + PstImageHex(mail.PcBid()) +
                                           ": its checksum does not match, but its bytes form a valid property "
                                           "context, table or subnode tree and were read as they stand)");
            const std::string exported = std::string(kind) == "pst"
                                             ? PstImagePffexport(out / copy.filename(),
                                                                 dir.path() / (copy.stem().string() + "-read"))
                                             : PstImageRecords(kind, out);
            EXPECT_EQ(exported, std::string(kind) == "eml" ? emlWhole : expected);
        }
    }
}

// The shared sample's mail with attachments, its attachment table's row
// width made one byte narrower than its columns need (a bit of the width
// lost, the table block's CRC made again): the rows are read
// at the columns' own width, every attachment saved with the bytes the
// undamaged file gives (pffexport of it; the EML files as the undamaged
// file's), the mail named as partly saved because its rows do not fit their
// declared width (exit status 3).
TEST(PstImageTest, ARowWidthNarrowerThanTheColumnsNeedIsTold) {
    const fs::path sample = morvane::test::SharedDir() / "fixtures" / "pst" / "attachAndInline.pst";
    if (!fs::exists(sample)) GTEST_SKIP() << sample << " is not there";
    REQUIRE_TOOL("pffexport");
    morvane::test::TempDir dir;
    morvane::test::PstTestFoundIndex<morvane::pst::UnicodeLayout> index;
    ASSERT_TRUE(index.Open(sample));
    uint64_t nid = 0;
    std::string subject;
    size_t attachments = 0;
    for (const auto& [id, n] : index.nodes) {
        if ((id & 0x1F) != 0x04 || n.bidSub == 0) continue;
        const auto item = index.Read(id);
        if (item && item->pMail && item->pMail->pSubject && item->pMail->pSubject->pszText && item->pAttachments) {
            nid = id;
            subject = *item->pMail->pSubject->pszText;
            attachments = item->AttachmentCount();
            break;
        }
    }
    ASSERT_NE(nid, 0u);
    ASSERT_GE(attachments, 2u);
    morvane::test::PstTestMailBlocks mail;
    ASSERT_TRUE(mail.Open(sample, nid));
    const auto table = mail.SubnodeData(0x671);
    ASSERT_TRUE(table);
    const std::vector<uint8_t> original = PstImageReadAll(sample);
    // The table's bytes decoded (the permute encoding is byte by byte).
    std::array<uint8_t, 256> decode{};
    for (int v = 0; v < 256; ++v) {
        auto e = static_cast<uint8_t>(v);
        morvane::test::PstGenEncode(morvane::test::PstGenCrypt::Permute, 0, &e, 1);
        decode[e] = static_cast<uint8_t>(v);
    }
    std::vector<uint8_t> heap(original.begin() + static_cast<ptrdiff_t>(table->offset),
                              original.begin() + static_cast<ptrdiff_t>(table->offset + table->size));
    for (uint8_t& b : heap) b = decode[b];
    // The table's description: the heap allocation its header names; its
    // row width the 16 bits at 8.
    const size_t map = morvane::bytes::Le16(heap, 0);
    const uint32_t root = morvane::bytes::Le32(heap, 4);
    const size_t info = morvane::bytes::Le16(heap, map + 4 + 2 * ((root >> 5) - 1));
    ASSERT_EQ(heap.at(info), 0x7C);
    const uint16_t width = morvane::bytes::Le16(heap, info + 8);
    const std::string peer = PstImagePffexport(sample, dir.path() / "peer");
    std::string emlWhole;
    {
        const fs::path out = dir.path() / "whole-eml";
        fs::create_directories(out);
        ASSERT_EQ(PstImageExec(PstImageQuote(sample) + " --export eml " + PstImageQuote(out)).status, 0);
        emlWhole = PstImageRecords("eml", out);
    }
    {
        std::vector<uint8_t> bytes = original;
        uint8_t low = static_cast<uint8_t>((width - 1) & 0xFF), high = static_cast<uint8_t>((width - 1) >> 8);
        morvane::test::PstGenEncode(morvane::test::PstGenCrypt::Permute, 0, &low, 1);
        morvane::test::PstGenEncode(morvane::test::PstGenCrypt::Permute, 0, &high, 1);
        bytes.at(table->offset + info + 8) = low;
        bytes.at(table->offset + info + 9) = high;
        PstImageSealBlock(bytes, *table);
        const fs::path copy = dir.path() / "narrower.pst";
        PstImageWriteAll(copy, bytes);
        for (const char* kind : {"eml", "msg", "pst"}) {
            SCOPED_TRACE(kind);
            const fs::path out = dir.path() / (copy.stem().string() + "-" + kind);
            fs::create_directories(out);
            const PstImageRun run = PstImageExec(PstImageQuote(copy) + " --export " + kind + " " + PstImageQuote(out));
            EXPECT_EQ(run.status, 3) << run.out;
            std::vector<std::vector<std::string>> partly;
            for (const auto& f : PstImageLines(run.out))
                if (f.at(0) == "partly saved") partly.push_back(f);
            ASSERT_EQ(partly.size(), 1u) << run.out;
            EXPECT_EQ(partly[0].at(2), subject);
            EXPECT_EQ(partly[0].at(3).rfind("the attachment table is damaged (block ", 0), 0u) << partly[0].at(3);
            EXPECT_NE(partly[0].at(3).find("its rows do not fit their declared width"), std::string::npos)
                << partly[0].at(3);
            const std::string exported = std::string(kind) == "pst"
                                             ? PstImagePffexport(out / copy.filename(),
                                                                 dir.path() / (copy.stem().string() + "-read"))
                                             : PstImageRecords(kind, out);
            EXPECT_EQ(exported, std::string(kind) == "eml" ? emlWhole : peer);
        }
    }
}

// export_records.py's recipients lines ("subject<TAB>name; name") of an
// export of kind below root, lowered (the display lists and the table may
// differ in case alone).
std::map<std::string, std::string> PstImageRecipients(const std::string& kind, const fs::path& root) {
    std::map<std::string, std::string> out;
    const std::string text = morvane::test::RunShell("/usr/bin/python3 " + PstImageQuote(EXPORT_RECORDS_SCRIPT) +
                                                     " recipients " + kind + " " + PstImageQuote(root))
                                 .output;
    for (const auto& f : PstImageLines(text)) {
        std::string names = f.size() > 1 ? f[1] : std::string();
        for (char& c : names) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out[f.at(0)] = names;
    }
    return out;
}

// Copies of enron.pst with a table of a mail that cannot be read: the data
// block of the recipient table of "TW Weekly Report for October 26, 2001"
// (node 0x200184, four recipients) zeroed, its CRC left wrong or made
// again; and the whole subnode tree of "New OBA's" (eleven attachments,
// three recipients) zeroed. Every export keeps the recipients by the names
// the mail's display lists give, one recipient each, as pffexport, olefile
// and Python's email read them back (the source's recipients, as pffexport
// reads the undamaged file); the mail is counted partly saved, its line
// names the recipients kept by name only and, for New OBA's, that its
// attachments are lost; the export exits 3. The listing shows New OBA's
// with no attachment and says why on stderr. A property of the report whose
// heap reference points at no allocation (the sender's name) leaves the
// report partly saved too, naming the property.
TEST(PstImagePartlySaved, EnronMailWhoseTablesCannotBeReadIsPartlySaved) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    REQUIRE_TOOL("pffexport");
    morvane::test::TempDir dir;
    ASSERT_EQ(morvane::test::RunShell("pffexport -q -m all -t " + PstImageQuote(dir.path() / "source") + " " +
                                      PstImageQuote(enron))
                  .status,
              0);
    const std::map<std::string, std::string> source = PstImageRecipients("pffexport", dir.path() / "source.export");
    const std::string report = "TW Weekly Report for October 26, 2001", obas = "New OBA's";
    ASSERT_EQ(source.at(report), "abdmoulaie; mansoor; betancourt; ramona");
    ASSERT_EQ(source.at(obas), "lindberg  lorraine; watson  kimberly; lee  dennis");
    morvane::test::PstTestMailBlocks reportBlocks, obasBlocks;
    ASSERT_TRUE(reportBlocks.Open(enron, 0x200184) && obasBlocks.Open(enron, 0x200024));
    const auto table = reportBlocks.SubnodeData(0x692);
    const auto tree = obasBlocks.SubnodeTree();
    ASSERT_TRUE(table && tree);
    const std::vector<uint8_t> original = PstImageReadAll(enron);

    struct Case {
        const char* name;
        morvane::test::PstTestBlockPlace block;  // zeroed (none: the broken reference instead)
        bool seal;                               // the block's CRC made again over the zeros
        std::string subject;
        std::vector<std::string> reasons;  // what the partly-saved line says, in order
    };
    const std::string reportNames = R"(recipients kept by name only: "abdmoulaie", "Mansoor", "betancourt", "ramona")";
    // The sender's name (0x0042) of the report pointing at no allocation.
    std::vector<uint8_t> brokenReference = original;
    ASSERT_TRUE(reportBlocks.BreakHeapReference(brokenReference, 0x0042));
    const Case cases[] = {
        {"recipient table, CRC wrong", *table, false, report,
         {"the recipient table could not be read (block ", reportNames}},
        {"recipient table, CRC made again", *table, true, report, {"the recipient table could not be read: " + reportNames}},
        {"subnode tree, CRC wrong", *tree, false, obas,
         {"the body could not be read", "the attachment table could not be read (block ",
          "the message has attachments, none of which could be read", "the recipient table could not be read (block ",
          R"(recipients kept by name only: "Lindberg  Lorraine", "Watson  Kimberly", "Lee  Dennis")"}},
        {"a property's heap reference broken", {}, false, report, {"property 0x0042 could not be read"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = c.block.size == 0 ? brokenReference : original;
        for (size_t i = 0; i < c.block.size; ++i) bytes.at(c.block.offset + i) = 0;
        if (c.seal) {
            const uint32_t crc = morvane::test::PstGenCrc(bytes.data() + c.block.offset, c.block.size);
            for (size_t j = 0; j < 4; ++j)
                bytes.at(c.block.offset + c.block.Span() - 12 + j) = static_cast<uint8_t>(crc >> (8 * j));
        }
        const fs::path copy = dir.path() / ("copy" + std::to_string(n++) + ".pst");
        PstImageWriteAll(copy, bytes);
        for (const std::string kind : {"eml", "msg", "pst"}) {
            SCOPED_TRACE(kind);
            const fs::path out = dir.path() / (copy.stem().string() + "-" + kind);
            fs::create_directories(out);
            const PstImageRun run = PstImageExec(PstImageQuote(copy) + " --export " + kind + " " + PstImageQuote(out));
            EXPECT_EQ(run.status, 3) << run.out;
            EXPECT_NE(run.out.find("saved 71 partly-saved 1 failed 0 not-written 0 "), std::string::npos) << run.out;
            std::vector<std::vector<std::string>> partly;
            for (const auto& f : PstImageLines(run.out))
                if (f.at(0) == "partly saved") partly.push_back(f);
            ASSERT_EQ(partly.size(), 1u) << run.out;
            EXPECT_EQ(partly[0].at(2), c.subject);
            size_t at = 0;
            for (const std::string& reason : c.reasons) {
                at = partly[0].at(3).find(reason, at);
                EXPECT_NE(at, std::string::npos) << reason << " in " << partly[0].at(3);
                if (at == std::string::npos) break;
            }
            fs::path root = out;
            if (kind == "pst") {
                ASSERT_EQ(morvane::test::RunShell("pffexport -q -m all -t " + PstImageQuote(out / "read") + " " +
                                                  PstImageQuote(out / copy.filename()))
                              .status,
                          0);
                root = out / "read.export";
            }
            const auto exported = PstImageRecipients(kind == "pst" ? "pffexport" : kind, root);
            ASSERT_TRUE(exported.count(c.subject)) << kind;
            EXPECT_EQ(exported.at(c.subject), source.at(c.subject));
        }
        if (c.subject != obas) continue;
        // The listing shows New OBA's without attachments, and says why.
        std::string err;
        const PstImageRun listing = PstImageExecErr(PstImageQuote(copy), err);
        ASSERT_EQ(listing.status, 0);
        for (const auto& f : PstImageLines(listing.out)) {
            if (f.at(3) == obas) {
                EXPECT_EQ(f.at(6), "0");
            }
        }
        const size_t told = err.find(obas + ": read in part: the body could not be read; ");
        EXPECT_NE(told, std::string::npos) << err;
        EXPECT_NE(err.find("the attachment table could not be read (block ", told), std::string::npos) << err;
    }
}

// The shared sample with 200 recipients: its recipient table is a heap over
// a data tree (an XBLOCK and its data blocks). With the CRC of the XBLOCK,
// or of one data block, left wrong while the bytes are whole, the table is
// taken as it stands (not the names of the display lists kept in its
// stead): every export keeps all 200 recipients as pffexport lists them, and says the mail
// is partly saved because the table is damaged, naming the block (exit
// status 3).
TEST(PstImagePartlySaved, AMultiBlockRecipientTableFailingOnlyItsChecksumsIsTaken) {
    const fs::path sample = morvane::test::SharedDir() / "fixtures" / "pst" / "200 recipients.pst";
    if (!fs::exists(sample)) GTEST_SKIP() << sample << " is not there";
    REQUIRE_TOOL("pffexport");
    morvane::test::TempDir dir;
    morvane::test::PstTestFileIndex<morvane::pst::UnicodeLayout> index;
    ASSERT_TRUE(index.Open(sample));
    uint64_t nid = 0;
    for (const auto& [id, n] : index.nodes)
        if ((id & 0x1F) == 0x04 && n.bidSub != 0) nid = id;
    ASSERT_NE(nid, 0u);
    morvane::test::PstTestMailBlocks mail;
    ASSERT_TRUE(mail.Open(sample, nid));
    const auto table = mail.SubnodeData(0x692);
    ASSERT_TRUE(table);
    const std::vector<uint8_t> original = PstImageReadAll(sample);
    // The XBLOCK: type 1, level 1, its count, then the ids of its data blocks.
    ASSERT_EQ(original.at(table->offset), 1);
    ASSERT_EQ(original.at(table->offset + 1), 1);
    const uint64_t firstData = morvane::bytes::Le64(original, table->offset + 8);
    const morvane::pst::PstBlockRef* data = index.index.Block(index.index.FindBlock(firstData));
    ASSERT_NE(data, nullptr);
    const morvane::test::PstTestBlockPlace dataBlock{data->offset, data->size};

    ASSERT_EQ(morvane::test::RunShell("pffexport -q -m all -t " + PstImageQuote(dir.path() / "source") + " " +
                                      PstImageQuote(sample))
                  .status,
              0);
    const std::map<std::string, std::string> source = PstImageRecipients("pffexport", dir.path() / "source.export");
    ASSERT_EQ(source.size(), 1u);
    const std::string subject = source.begin()->first;
    ASSERT_EQ(std::count(source.begin()->second.begin(), source.begin()->second.end(), ';'), 199);

    struct Case {
        const char* name;
        morvane::test::PstTestBlockPlace block;  // its CRC spoiled
        uint64_t bid;
    };
    const Case cases[] = {
        {"the data tree's CRC", *table, mail.SubnodeDataBid(0x692)},
        {"a data block's CRC", dataBlock, firstData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = original;
        bytes.at(c.block.offset + c.block.Span() - 12) ^= 0xFF;
        const fs::path copy = dir.path() / ("copy" + std::to_string(&c - cases) + ".pst");
        PstImageWriteAll(copy, bytes);
        for (const std::string kind : {"eml", "msg", "pst"}) {
            SCOPED_TRACE(kind);
            const fs::path out = dir.path() / (copy.stem().string() + "-" + kind);
            fs::create_directories(out);
            const PstImageRun run = PstImageExec(PstImageQuote(copy) + " --export " + kind + " " + PstImageQuote(out));
            EXPECT_EQ(run.status, 3) << run.out;
            std::vector<std::vector<std::string>> partly;
            for (const auto& f : PstImageLines(run.out))
                if (f.at(0) == "partly saved") partly.push_back(f);
            ASSERT_EQ(partly.size(), 1u) << run.out;
            EXPECT_EQ(partly[0].at(3), "the recipient table is damaged (block " + PstImageHex(c.bid) +
                                           ": its checksum does not match, but its bytes form a valid property "
                                           "context, table or subnode tree and were read as they stand): all "
                                           "its 200 rows read");
            fs::path root = out;
            if (kind == "pst") {
                ASSERT_EQ(morvane::test::RunShell("pffexport -q -m all -t " + PstImageQuote(out / "read") + " " +
                                                  PstImageQuote(out / copy.filename()))
                              .status,
                          0);
                root = out / "read.export";
            }
            EXPECT_EQ(PstImageRecipients(kind == "pst" ? "pffexport" : kind, root), source);
        }
    }
}

// enron.pst exported as MSG and EML files onto a disk that fills up (the
// shell's file size limit: a write beyond it fails as on a full disk,
// while directories can still be made). With no room at all every item
// fails and nothing is left behind, not even the dated folder; with room
// for some files only, the folders left each hold what was saved, and
// none stands empty. A mail saved without an attachment that found no
// room (the writers stage each one in a temporary file) is partly saved,
// and says which.
TEST(PstImageExport, EnronExportToAFullDiskLeavesNoEmptyFolder) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    morvane::test::TempDir dir;
    struct Case {
        const char* kind;
        int kib;  // the file size limit
        bool some;
    };
    // Room for a few MSG files of one folder or another, and for most EML
    // files but not for those of every folder.
    const Case cases[] = {{"msg", 0, false}, {"eml", 0, false}, {"msg", 8, true}, {"eml", 4, true}};
    for (const Case& c : cases) {
        const std::string kind = c.kind;
        SCOPED_TRACE(kind + " " + std::to_string(c.kib) + " KiB");
        const fs::path out = dir.path() / (kind + "-" + std::to_string(c.kib));
        fs::create_directories(out);
        // The limit is bash's only (its ulimit counts KiB), whose output
        // goes to a pipe.
        const auto run = morvane::test::RunShell("bash -c \"ulimit -f " + std::to_string(c.kib) + "; trap '' XFSZ; " +
                                                 PST_IMAGE_PATH + " " + PstImageQuote(enron) + " --export " + kind +
                                                 " " + PstImageQuote(out) + "; echo status \\$?\" 2>/dev/null");
        EXPECT_NE(run.output.find("status 3"), std::string::npos) << run.output;
        size_t files = 0, empty = 0;
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            if (e.is_regular_file()) ++files;
            if (e.is_directory() && fs::is_empty(e.path())) ++empty;
        }
        EXPECT_EQ(empty, 0u);
        size_t partly = 0;
        for (const auto& f : PstImageLines(run.output)) {
            if (f.at(0) != "partly saved") continue;
            ++partly;
            EXPECT_EQ(f.at(3).rfind("attachment \"", 0), 0u) << f.at(3);
        }
        if (c.some) {
            EXPECT_GT(files, 0u);
            EXPECT_LT(files, 71u);
            EXPECT_GT(partly, 0u);
            EXPECT_NE(run.output.find("saved " + std::to_string(files) + " partly-saved " + std::to_string(partly) +
                                      " failed " + std::to_string(71 - files) + " "),
                      std::string::npos)
                << run.output;
        } else {
            EXPECT_TRUE(fs::is_empty(out));
            EXPECT_NE(run.output.find("saved 0 partly-saved 0 failed 71 "), std::string::npos) << run.output;
        }
    }
}

// An attachment name as export_records.py writes it.
std::string PstImageRecordName(std::string name) {
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ' ') c = '_';
    return name;
}

// enron.pst exported as MSG and EML files while the folder of temporary
// files (TMPDIR) lies on a small file system that fills up: the writers
// stage each attachment there, and those that find no room are left out.
// Every mail is saved; each that lacks an attachment is partly saved and
// names exactly the attachments it lacks, with why. The files read back
// (Python's email package and olefile) as pffexport reads the source,
// without those attachments: every other field, and the bytes of every
// attachment kept, are the source's.
TEST(PstImageExport, EnronExportWithAFullTempFolderIsPartlySaved) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    REQUIRE_TOOL("pffexport");
    morvane::test::ScratchVolume temp(morvane::test::ScratchVolume::Kind::Tmpfs, 64);
    REQUIRE_SCRATCH_VOLUME(temp);
    morvane::test::TempDir dir;
    const std::string source = PstImageSourcePffexport(enron);
    // A record's key (folder, subject) and its other fields but the attachments.
    const auto key = [](const std::vector<std::string>& f) { return f.at(0) + "\t" + f.at(1); };
    const auto rest = [](std::vector<std::string> f) {
        f.pop_back();
        std::string joined;
        for (const std::string& x : f) joined += x + "\t";
        return joined;
    };
    // "name=sha256" of each attachment of the records of each key.
    const auto attachments = [&](const std::string& records) {
        std::map<std::string, std::multiset<std::string>> out;
        for (const auto& f : PstImageLines(records)) {
            std::multiset<std::string>& set = out[key(f)];
            std::istringstream list(f.at(5));
            for (std::string a; std::getline(list, a, ',');) set.insert(a);
        }
        return out;
    };
    const auto others = [&](const std::string& records) {
        std::multiset<std::string> out;
        for (const auto& f : PstImageLines(records)) out.insert(rest(f));
        return out;
    };
    const std::regex lostAttachment(
        "attachment \"([^\"]*)\" was not saved: cannot (create|write) its temporary "
        "file: " +
        std::string(std::strerror(ENOSPC)));
    for (const char* kind : {"msg", "eml"}) {
        SCOPED_TRACE(kind);
        const fs::path out = dir.path() / kind;
        fs::create_directories(out);
        const PstImageRun run = morvane::test::RunTool(
            "TMPDIR=" + PstImageQuote(temp.Path()) + " " + PST_IMAGE_PATH,
            PstImageQuote(enron) + " --export " + kind + " " + PstImageQuote(out));
        EXPECT_EQ(run.status, 3) << run.out;
        // The attachments each key's partly-saved lines name.
        std::map<std::string, std::multiset<std::string>> named;
        size_t partly = 0;
        for (const auto& f : PstImageLines(run.out)) {
            if (f.at(0) != "partly saved") continue;
            ++partly;
            std::string reasons = f.at(3);
            for (size_t at = 0; at <= reasons.size();) {
                const size_t end = std::min(reasons.find("; ", at), reasons.size());
                std::smatch m;
                const std::string one = reasons.substr(at, end - at);
                EXPECT_TRUE(std::regex_match(one, m, lostAttachment)) << one;
                if (m.size() > 1) named[fs::path(f.at(1)).filename().string() + "\t" + f.at(2)].insert(m[1].str());
                at = end + 2;
            }
        }
        EXPECT_GT(partly, 0u);
        EXPECT_NE(run.out.find("saved 71 partly-saved " + std::to_string(partly) + " failed 0 not-written 0 "),
                  std::string::npos)
            << run.out;

        const std::string exported = PstImageRecords(kind, out);
        EXPECT_EQ(others(exported), others(source));
        // Per key: the file keeps some of the source's attachments, byte for
        // byte, and the ones it lacks are those its lines name.
        const auto have = attachments(exported);
        const auto all = attachments(source);
        for (const auto& [k, names] : named) EXPECT_TRUE(all.count(k)) << k;
        for (const auto& [k, listed] : all) {
            SCOPED_TRACE(k);
            const std::multiset<std::string> kept = have.count(k) ? have.at(k) : std::multiset<std::string>{};
            EXPECT_TRUE(std::includes(listed.begin(), listed.end(), kept.begin(), kept.end()));
            std::multiset<std::string> lacking;
            std::set_difference(listed.begin(), listed.end(), kept.begin(), kept.end(),
                                std::inserter(lacking, lacking.end()));
            std::multiset<std::string> lackingNames, namedNames;
            for (const std::string& a : lacking) lackingNames.insert(a.substr(0, a.rfind('=')));
            if (named.count(k))
                for (const std::string& n : named.at(k)) namedNames.insert(PstImageRecordName(n));
            EXPECT_EQ(lackingNames, namedNames);
        }
    }
}

// ---- Stale and damaged copies of what the file holds ----

// A copy of enron.pst in which the live mail "TW EOLs" has a past: an old
// copy of its data block (its subject "TW EOLz") under a block id the block
// B-tree does not hold, and an old copy of its leaf page naming that block
// under the mail's live node id, both in space the allocation map calls
// free, as Outlook leaves them when it writes a changed message anew. That
// entry is the live mail's past, not a deleted mail: --deleted lists
// nothing (pffexport recovers nothing either), the full listing is the
// undamaged file's, and the export saves the 71 mails as pffexport reads
// the copy, "TW EOLz" none of them.
TEST(PstImageStale, EnronOlderVersionOfALiveMailIsItsPastNotADeletedMail) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    REQUIRE_TOOL("pffexport");
    morvane::test::TempDir dir;
    std::vector<uint8_t> bytes = PstImageReadAll(enron);
    const uint64_t nid = PstImageMessageNid(enron, "TW EOLs");
    ASSERT_NE(nid, 0u);
    morvane::test::PstTestFileIndex<morvane::pst::UnicodeLayout> f;
    ASSERT_TRUE(f.Open(enron));
    const morvane::pst::PstBlockRef* live = f.index.Block(f.index.FindBlock(f.nodes.at(nid).bidData));
    ASSERT_NE(live, nullptr);
    uint64_t oldBid = 0;
    for (const auto& [id, ref] : f.index.blockById) oldBid = std::max(oldBid, id);
    oldBid = (oldBid + 4) & ~uint64_t{3};  // a data block's id no block has

    std::vector<uint8_t> data(bytes.begin() + static_cast<ptrdiff_t>(live->offset),
                              bytes.begin() + static_cast<ptrdiff_t>(live->offset + live->size));
    const std::vector<uint8_t> was = PstImageEncodedText("TW EOLs"), then = PstImageEncodedText("TW EOLz");
    const auto hit = std::search(data.begin(), data.end(), was.begin(), was.end());
    ASSERT_NE(hit, data.end());
    std::copy(then.begin(), then.end(), hit);
    const uint64_t span = (data.size() + 16 + 63) / 64 * 64;
    const uint64_t blockPlace = morvane::test::PstTestAmapFreePlace(bytes, 0x10000, span, 64);
    ASSERT_NE(blockPlace, 0u);
    PstImagePutBlock(bytes, blockPlace, oldBid, data);
    uint64_t entry = 0, page = 0;
    ASSERT_TRUE(PstImageLeafEntry(bytes, nid, entry, page));
    const uint64_t pagePlace = morvane::test::PstTestAmapFreePlace(bytes, (blockPlace + span + 0x3FF) / 0x200 * 0x200,
                                                                   512, 512);
    ASSERT_NE(pagePlace, 0u);
    PstImagePlacePage(bytes, page, pagePlace);
    morvane::bytes::PutLe64(bytes, pagePlace + (entry - page) + 8, oldBid);
    morvane::test::PstTestSealPage(bytes, pagePlace);
    const fs::path copy = dir.path() / "copy.pst";
    PstImageWriteAll(copy, bytes);

    const std::string peer = PstImagePffexport(copy, dir.path() / "peer");
    EXPECT_EQ(std::count(peer.begin(), peer.end(), '\n'), 71) << peer;
    EXPECT_FALSE(fs::exists(dir.path() / "peer.recovered"));
    const PstImageRun offered = PstImageExec(PstImageQuote(copy) + " --deleted");
    EXPECT_EQ(offered.status, 0);
    EXPECT_EQ(offered.out, "");
    const PstImageRun all = PstImageExec(PstImageQuote(copy));
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(PstImageLines(all.out), PstImageLines(PstImageSourceRun(enron).out));
    const fs::path out = dir.path() / "eml";
    fs::create_directories(out);
    const PstImageRun saved = PstImageExec(PstImageQuote(copy) + " --export eml " + PstImageQuote(out));
    EXPECT_EQ(saved.status, 0) << saved.out;
    EXPECT_EQ(saved.out.rfind("saved 71 partly-saved 0 failed 0 not-written 0 ", 0), 0u) << saved.out;
    EXPECT_EQ(PstImageRecords("eml", out), peer);
}

// A copy of enron.pst whose live mail "TW EOLs" has a byte of its entry's
// parent changed (folder 0x80C2 named as 0x90C2), the page's CRC made
// again: its folder's contents table still lists it there. The table
// places it: every line is the undamaged file's, stderr names the
// disagreement, and the export saves each mail as pffexport reads the
// undamaged file (pffexport loses seven mails of that folder from the
// copy).
TEST(PstImageStale, EnronMailWithADamagedParentStaysInTheFolderThatListsIt) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    REQUIRE_TOOL("pffexport");
    morvane::test::TempDir dir;
    std::vector<uint8_t> bytes = PstImageReadAll(enron);
    const uint64_t nid = PstImageMessageNid(enron, "TW EOLs");
    uint64_t entry = 0, page = 0;
    ASSERT_TRUE(PstImageLeafEntry(bytes, nid, entry, page));
    ASSERT_EQ(morvane::bytes::Le32(bytes, entry + 24), 0x80C2u);
    bytes[entry + 25] ^= 0x10;
    morvane::test::PstTestSealPage(bytes, page);
    const fs::path copy = dir.path() / "copy.pst";
    PstImageWriteAll(copy, bytes);

    std::string err;
    const PstImageRun all = PstImageExecErr(PstImageQuote(copy), err);
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(PstImageLineSet(all.out), PstImageLineSet(PstImageSourceRun(enron).out));
    EXPECT_NE(err.find("item " + PstImageHex(nid) +
                       ": the file's index files it under 0x90C2, the contents table of folder 0x80C2 lists it"),
              std::string::npos)
        << err;
    EXPECT_EQ(PstImageExec(PstImageQuote(copy) + " --deleted").out, "");
    const fs::path out = dir.path() / "eml";
    fs::create_directories(out);
    const PstImageRun saved = PstImageExec(PstImageQuote(copy) + " --export eml " + PstImageQuote(out));
    EXPECT_EQ(saved.status, 0) << saved.out;
    EXPECT_EQ(PstImageRecords("eml", out), PstImageSourcePffexport(enron));
}

// Copies of enron.pst with a damaged header field ibFileEof (the file's
// size as the header records it), twice the real size, its CRCs left
// wrong or made again: everything the file's trees name lies within the
// file, so nothing is lost; stderr says the header field is damaged (not
// that the file is cut), and every export saves the 71 mails, exit 0.
TEST(PstImageStale, EnronWithADamagedHeaderSizeLosesNothing) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    morvane::test::TempDir dir;
    const std::vector<uint8_t> original = PstImageReadAll(enron);
    for (const bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "CRCs made again" : "CRCs left wrong");
        std::vector<uint8_t> bytes = original;
        morvane::bytes::PutLe64(bytes, 184, 2 * bytes.size());
        if (sealed) morvane::test::PstTestSealHeader(bytes);
        const fs::path copy = dir.path() / "copy.pst";
        PstImageWriteAll(copy, bytes);
        std::string err;
        const PstImageRun all = PstImageExecErr(PstImageQuote(copy), err);
        EXPECT_EQ(all.status, 0);
        EXPECT_EQ(PstImageLines(all.out).size(), 71u);
        EXPECT_NE(err.find("the header's size field is damaged"), std::string::npos) << err;
        EXPECT_EQ(err.find("shorter than its header records"), std::string::npos) << err;
        const fs::path out = dir.path() / (sealed ? "sealed" : "raw");
        fs::create_directories(out);
        const PstImageRun saved = PstImageExec(PstImageQuote(copy) + " --export eml " + PstImageQuote(out));
        EXPECT_EQ(saved.status, 0) << saved.out;
        EXPECT_EQ(saved.out.rfind("saved 71 partly-saved 0 failed 0 not-written 0 ", 0), 0u) << saved.out;
    }
}

// enron.pst with its header's version field damaged (15, an ANSI file's;
// 36, a file with 4 KiB pages): its pages show a Unicode file, which is
// listed as the undamaged one.
TEST(PstImageStale, EnronWithADamagedVersionFieldIsReadAsItsPagesShow) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    morvane::test::TempDir dir;
    const auto source = PstImageLines(PstImageSourceRun(enron).out);
    ASSERT_EQ(source.size(), 71u);
    std::vector<uint8_t> bytes = PstImageReadAll(enron);
    for (const uint8_t version : {15, 36}) {
        SCOPED_TRACE(static_cast<int>(version));
        bytes[10] = version;
        const fs::path copy = dir.path() / "copy.pst";
        PstImageWriteAll(copy, bytes);
        const PstImageRun all = PstImageExec(PstImageQuote(copy));
        EXPECT_EQ(all.status, 0);
        EXPECT_EQ(PstImageLines(all.out), source);
    }
}

// Copies of enron.pst with the attachment table of "PPL EnergyPlus Golf
// Outing" (two attachments) damaged: its row width changed from 25 to 27
// bytes with its CRC made again, so that its rows no longer fit it; or a
// CRC left wrong where the bytes are whole: of the table, of the mail's
// subnode tree, of the table's own subnode tree. Each export saves both
// attachments as pffexport reads them from the undamaged file, says the
// mail is partly saved and why (the rows that do not fit, the checksum
// that failed), and exits 3.
TEST(PstImageStale, EnronDamagedAttachmentTablesAreTakenAndTold) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    REQUIRE_TOOL("pffexport");
    morvane::test::TempDir dir;
    const std::string subject = "PPL EnergyPlus Golf Outing";
    const uint64_t nid = PstImageMessageNid(enron, subject);
    ASSERT_NE(nid, 0u);
    morvane::test::PstTestMailBlocks mail;
    ASSERT_TRUE(mail.Open(enron, nid));
    const auto table = mail.SubnodeData(0x671);
    const auto tree = mail.SubnodeTree();
    const auto tableTree = mail.AttachmentTree(0x671);
    ASSERT_TRUE(table && tree && tableTree);
    const std::vector<uint8_t> original = PstImageReadAll(enron);
    const std::string peer = PstImageSourcePffexport(enron);
    const auto encoded = [](uint8_t v) {
        morvane::test::PstGenEncode(morvane::test::PstGenCrypt::Permute, 0, &v, 1);
        return v;
    };
    ASSERT_EQ(original.at(table->offset + 28), encoded(0x19));  // the row width: 25 bytes
    const struct {
        const char* name;
        morvane::test::PstTestBlockPlace block;
        bool rowWidth;  // else the CRC is left wrong
        const char* why;
    } cases[] = {
        {"row width", *table, true, "the attachment table is damaged (block "},
        {"table CRC", *table, false, "the attachment table is damaged (block "},
        {"subnode tree CRC", *tree, false, "the item's subnode tree is damaged (block "},
        {"the table's subnode tree CRC", *tableTree, false, "its checksum does not match, but its bytes form"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = original;
        if (c.rowWidth) {
            bytes[c.block.offset + 28] = encoded(0x1B);
            PstImageSealBlock(bytes, c.block);
        } else {
            bytes[c.block.offset + c.block.Span() - 12] ^= 0xFF;
        }
        const fs::path copy = dir.path() / "copy.pst";
        PstImageWriteAll(copy, bytes);
        const fs::path out = dir.path() / ("case" + std::to_string(&c - cases));
        fs::create_directories(out);
        const PstImageRun run = PstImageExec(PstImageQuote(copy) + " --export eml " + PstImageQuote(out));
        EXPECT_EQ(run.status, 3) << run.out;
        EXPECT_NE(run.out.find("saved 71 partly-saved 1 failed 0 not-written 0 "), std::string::npos) << run.out;
        const size_t line = run.out.find("partly saved\t");
        ASSERT_NE(line, std::string::npos) << run.out;
        const std::string said = run.out.substr(line, run.out.find('\n', line) - line);
        EXPECT_NE(said.find(subject), std::string::npos) << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
        EXPECT_NE(said.find(c.rowWidth ? "its rows do not fit their declared width" : "its checksum does not match"),
                  std::string::npos)
            << said;
        EXPECT_EQ(PstImageRecords("eml", out), peer);
    }
}

}  // namespace

// Every mail of enron.pst (all live) exported as a new PST, as EML files and
// as MSG files reads back as the source reads: pffexport of the source and
// of the new PST, Python's email package and olefile over the files give
// the same folder, subject, time, sender, body and attachment bytes for each
// of the 71 mails (export_records.py); munpack unpacks the same 70
// attachments from the EML files.
TEST(PstImageExport, EnronExportsReadBackAsTheSource) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    REQUIRE_TOOL("pffexport");
    REQUIRE_TOOL("munpack");
    morvane::test::TempDir dir;
    const auto records = PstImageRecords;
    const auto pffexport = [&](const fs::path& pst, const std::string& name) {
        return PstImagePffexport(pst, dir.path() / name);
    };
    const std::string source = pffexport(enron, "source");
    EXPECT_EQ(std::count(source.begin(), source.end(), '\n'), 71) << source;

    for (const char* kind : {"pst", "eml", "msg"}) {
        SCOPED_TRACE(kind);
        const fs::path out = dir.path() / kind;
        fs::create_directories(out);
        const PstImageRun run = PstImageExec(PstImageQuote(enron) + " --export " + kind + " " + PstImageQuote(out));
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out.rfind("saved 71 partly-saved 0 failed 0 not-written 0 ", 0), 0u) << run.out;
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
