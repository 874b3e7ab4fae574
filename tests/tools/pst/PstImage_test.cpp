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
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PstGen.h"
#include "PstTestIndex.h"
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
// message, never an empty listing that looks like a file without mail.
TEST(PstImageTest, RefusesAFileWith4KiBPages) {
    morvane::test::TempDir dir;
    std::vector<uint8_t> bytes(0x10000, 0);
    const uint8_t magic[] = {'!', 'B', 'D', 'N'};
    std::copy(std::begin(magic), std::end(magic), bytes.begin());
    bytes[8] = 'S';  // wMagicClient "SO": an offline folder file
    bytes[9] = 'O';
    bytes[10] = 36;
    bytes[224 + 1] = 0x50;  // an NBT root at 0x5000
    const fs::path path = dir.path() / "mailbox.ost";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    for (const char* args : {"", " --deleted"}) {
        SCOPED_TRACE(args);
        std::string err;
        const PstImageRun run = PstImageExecErr(PstImageQuote(path) + args, err);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(err.find("4 KiB pages"), std::string::npos) << err;
    }
}

// ---- enron.pst damaged the way PST writers and disks damage it ----

// enron.pst's bytes and the leaf pages of its node B-tree (a Unicode file):
// each page's offset and the node ids of its live entries.
struct PstImageEnronLeaf {
    uint64_t offset = 0;
    std::vector<uint64_t> nids;
};

uint64_t PstImageLe(const std::vector<uint8_t>& b, uint64_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(b.at(at + i)) << (8 * i);
    return v;
}

void PstImageEnronLeaves(const std::vector<uint8_t>& b, uint64_t page, int depth,
                         std::vector<PstImageEnronLeaf>& out) {
    ASSERT_LT(depth, 8);
    const size_t cEnt = b.at(page + 488);
    if (b.at(page + 491) != 0) {
        for (size_t i = 0; i < cEnt; ++i) PstImageEnronLeaves(b, PstImageLe(b, page + i * 24 + 16, 8), depth + 1, out);
        return;
    }
    PstImageEnronLeaf leaf{page, {}};
    for (size_t i = 0; i < cEnt; ++i) leaf.nids.push_back(PstImageLe(b, page + i * 32, 8));
    out.push_back(leaf);
}

std::vector<uint8_t> PstImageReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void PstImageWriteAll(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The subjects of pst-image's lines.
std::multiset<std::string> PstImageSubjects(const std::vector<std::vector<std::string>>& lines) {
    std::multiset<std::string> out;
    for (const auto& f : lines) out.insert(f.at(3));
    return out;
}

// Copies of enron.pst with mail nodes removed from leaf pages of its node
// B-tree as a PST writer removes them (the entry leaves the live part of
// its page, stays behind cEnt, and the page's CRC is made again): the first
// entry of one page, a middle entry of another, the last of a third; and a
// copy with one parent key lowered and nothing removed. pst-image --deleted
// lists exactly the removed mails, which are those lspst (libpst, as
// readpst) no longer lists; every other mail stays live. (pffexport is no
// oracle here: it drops the whole page whose first entry was removed.)
TEST(PstImageTest, EnronMailsRemovedFromLeafPagesAreExactlyTheDeletedOnes) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    REQUIRE_TOOL("lspst");
    morvane::test::TempDir dir;
    const std::vector<uint8_t> original = PstImageReadAll(enron);
    morvane::test::PstGenReport tree;  // what HideNode needs of the file: its NBT root
    tree.nbtRootOffset = PstImageLe(original, 224, 8);
    tree.nbtLevels = 8;
    std::vector<PstImageEnronLeaf> leaves;
    PstImageEnronLeaves(original, tree.nbtRootOffset, 0, leaves);
    // Leaf pages that hold mails only (node type 4).
    std::vector<PstImageEnronLeaf> mailLeaves;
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
    const PstImageEnronLeaf& a = mailLeaves[0];
    const PstImageEnronLeaf& b = mailLeaves[mailLeaves.size() / 2];
    const PstImageEnronLeaf& c = mailLeaves.back();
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
                if (PstImageLe(bytes, root + i * 24 + 16, 8) != b.offset) continue;
                const uint64_t key = PstImageLe(bytes, root + i * 24, 8);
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

        const PstImageRun deleted = PstImageExec(PstImageQuote(copy) + " --deleted");
        ASSERT_EQ(deleted.status, 0);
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
TEST(PstImageTest, EnronWithItsTreeRootDamagedListsWhatTheScanFound) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)";
    morvane::test::TempDir dir;
    const std::vector<uint8_t> original = PstImageReadAll(enron);
    const uint64_t root = PstImageLe(original, 224, 8);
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
