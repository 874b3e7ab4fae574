// The dbx-image driver: one line per message with its state and header
// values; on the shared real folder file every line is a live message; with
// chains of it marked deleted the deleted lines carry the header values of
// the fragments an independent extractor recovers from the same blocks;
// generated files give their expected lines, their header text escaped into
// its field; --save-eml writes one file per deleted message, and
// --save-store a folder file that lists them as live; a save that cannot
// write says how many messages it did not save, and a store that runs out
// of room leaves no folder file behind; a store saved to an exFAT stick.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DbxGen.h"
#include "ScanImageDriver.h"
#include "ScratchVolume.h"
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
    return std::string(state) + "\t" + u(v.from) + "\t" + u(v.to) + "\t" + v.safeSubject + "\t" + u(v.date);
}

fs::path DbxImageRealFile() { return morvane::test::SharedDir() / "fixtures/dbx/test_OutlookDBX.dbx"; }

// The live message starts of the real folder file, as the scan finds them.
std::vector<uint32_t> DbxImageRealStarts() {
    DbxRecordingSink sink;
    CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
    engine.ParseDbx(DbxImageRealFile().string());
    return engine.StartList();
}

// `count` deleted one-block messages in the first slots.
void DbxImageAddMails(DbxGen& gen, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        gen.Free("rn-Path: <p@x>\r\nFrom: f" + std::to_string(i) + "@x\r\nSubject: m" + std::to_string(i) +
                     "\r\n\r\nbody\r\n",
                 {DbxGen::Slot(i)});
    }
}

void DbxImageWrite(const std::vector<uint8_t>& bytes, const fs::path& file) {
    DbxGen gen;
    gen.Bytes() = bytes;
    gen.Save(file.string());
}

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
    const std::vector<uint32_t> starts = DbxImageRealStarts();
    ASSERT_EQ(starts.size(), 28u);
    std::vector<std::vector<uint32_t>> chains;
    for (size_t i = 0; i < starts.size(); i += 3) chains.push_back(DbxMarkChainDeleted(bytes, starts[i]));
    TempDir tmp;
    const fs::path file = tmp.path() / "Inbox.dbx";
    DbxImageWrite(bytes, file);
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
        expected.insert(DbxImageLine("deleted", DbxReadCarvedHeaders(DbxRestoreLostName(text))));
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

// The real file cut short at 400000 bytes, inside the chain of its
// message at 0x5E7C0 (the next message lies wholly past the cut, where no
// block scan can see it: the file's index names it as missing). That
// message is listed with what could be read and named as cut at the block
// undbx also reports (its size field, 8 bytes into the block, cannot be
// read); the exit status says so. With the chain
// marked deleted, the save keeps what could be read of it (the start of
// the message the whole file gives) and says it is partly saved.
TEST(DbxImage, AFileCutShortSaysWhichMessageIsCut) {
    if (!fs::exists(DbxImageRealFile())) GTEST_SKIP() << "no shared real folder file";
    REQUIRE_TOOL("undbx");
    constexpr size_t kCutAt = 400000;
    constexpr uint32_t kCutMessage = 0x5E7C0;
    const std::string cutText = "its blocks run past the end of the file (block 0x61B50, the file ends at 0x61A80)";
    TempDir tmp;
    std::vector<uint8_t> bytes = DbxReadFileBytes(DbxImageRealFile().string());
    ASSERT_GT(bytes.size(), kCutAt);
    const auto cutCopy = [&](const std::vector<uint8_t>& from, const fs::path& file) {
        DbxImageWrite(std::vector<uint8_t>(from.begin(), from.begin() + kCutAt), file);
    };

    const fs::path live = tmp.path() / "Live.dbx";
    cutCopy(bytes, live);
    const auto listed = morvane::test::RunDriverBinary(DBX_IMAGE_PATH, DbxImageQuote(live));
    EXPECT_EQ(listed.status, 3) << listed.err;
    EXPECT_EQ(DbxImageLines(listed.out).size(), 27u);
    const std::string named = "cut: live message at 0x5E7C0 \"";
    ASSERT_NE(listed.err.find(named), std::string::npos) << listed.err;
    EXPECT_NE(listed.err.find("\": " + cutText + "\n"), std::string::npos) << listed.err;
    // The message after it lies wholly past the cut: the index names it.
    EXPECT_NE(listed.err.find("missing: message 28 of the index at 0x67C40 lies past the end of the file (the file "
                              "ends at 0x61A80)\n"),
              std::string::npos)
        << listed.err;
    EXPECT_EQ(std::count(listed.err.begin(), listed.err.end(), '\n'), 2) << listed.err;
    // undbx names the same block.
    const auto theirs = morvane::test::RunShell("undbx " + DbxImageQuote(live) + " " +
                                                DbxImageQuote(tmp.path() / "undbx") + " 2>&1");
    EXPECT_NE(theirs.output.find("bad block size 0000 at offset 00061B58"), std::string::npos) << theirs.output;

    ASSERT_EQ(DbxMarkChainDeleted(bytes, kCutMessage).size(), 72u);
    const fs::path whole = tmp.path() / "Whole.dbx";
    const fs::path deleted = tmp.path() / "Deleted.dbx";
    DbxImageWrite(bytes, whole);
    cutCopy(bytes, deleted);
    const auto saveOf = [&](const fs::path& file, const char* out) {
        return morvane::test::RunDriverBinary(
            DBX_IMAGE_PATH, DbxImageQuote(file) + " --deleted --save-eml " + DbxImageQuote(tmp.path() / out));
    };
    const auto full = saveOf(whole, "whole");
    ASSERT_EQ(full.status, 0) << full.err;
    const auto part = saveOf(deleted, "cut");
    EXPECT_EQ(part.status, 3) << part.err;
    EXPECT_NE(part.err.find("cut: deleted message at 0x5E7C0 \""), std::string::npos) << part.err;
    EXPECT_NE(part.err.find("partly saved: message 0: " + cutText + "\n"), std::string::npos) << part.err;
    EXPECT_NE(part.err.find("saved 1\n1 partly saved\n"), std::string::npos) << part.err;
    const auto emlIn = [](const fs::path& dir) {
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.path().extension() == ".eml") files.push_back(e.path());
        return files;
    };
    const std::vector<fs::path> wholeFiles = emlIn(tmp.path() / "whole"), cutFiles = emlIn(tmp.path() / "cut");
    ASSERT_EQ(wholeFiles.size(), 1u);
    ASSERT_EQ(cutFiles.size(), 1u);
    const std::vector<uint8_t> wholeText = DbxReadFileBytes(wholeFiles[0].string());
    const std::vector<uint8_t> cutText8 = DbxReadFileBytes(cutFiles[0].string());
    EXPECT_LT(cutText8.size(), wholeText.size());
    EXPECT_GT(cutText8.size(), 10000u);
    EXPECT_TRUE(std::equal(cutText8.begin(), cutText8.end(), wholeText.begin()));
}

// The real file's 88-block message at 0x1BD34 marked deleted, one block of
// its chain zeroed as a bad sector in free space leaves it: a block in the
// middle of a run laid out in order, the block before its chain's jump (the
// block after it is an index node) and its last block (a live message
// starts after it). The chain is cut at the zeroed block and the message is
// said to be cut and partly saved (exit status 3); where the block after the
// zeroed one is a free block no message starts at, the chain is taken up
// again there, so the rest of the text is kept: every fragment undbx
// recovers from the blocks after the gap is in the saved file, in order.
// Python's mail parser reads the same headers from the cut file as from the
// whole one.
TEST(DbxImage, ADeletedChainReachingAZeroedBlockIsCut) {
    if (!fs::exists(DbxImageRealFile())) GTEST_SKIP() << "no shared real folder file";
    REQUIRE_TOOL("undbx");
    REQUIRE_TOOL("python3");
    constexpr uint32_t kMessage = 0x1BD34;
    std::vector<uint8_t> bytes = DbxReadFileBytes(DbxImageRealFile().string());
    const std::vector<uint32_t> chain = DbxMarkChainDeleted(bytes, kMessage);
    ASSERT_EQ(chain.size(), 88u);
    ASSERT_EQ(chain[17], 0x1E044u);
    ASSERT_EQ(chain[18], 0x22070u);
    TempDir tmp;
    const auto saveOf = [&](const std::vector<uint8_t>& image, const std::string& name) {
        const fs::path file = tmp.path() / (name + ".dbx");
        DbxImageWrite(image, file);
        const auto run = morvane::test::RunDriverBinary(
            DBX_IMAGE_PATH, DbxImageQuote(file) + " --deleted --save-eml " + DbxImageQuote(tmp.path() / name));
        std::string text;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path() / name))
            if (e.path().extension() == ".eml") {
                const std::vector<uint8_t> b = DbxReadFileBytes(e.path().string());
                text.assign(b.begin(), b.end());
            }
        return std::make_pair(run, text);
    };
    const auto headersOf = [&](const std::string& text) {
        const fs::path eml = tmp.path() / "headers.eml";
        std::ofstream(eml, std::ios::binary) << text;
        return morvane::test::RunShell(
                   "python3 -c 'import email,sys; m=email.message_from_binary_file(open(sys.argv[1],"
                   "\"rb\")); print([str(m[h]) for h in (\"From\",\"To\",\"Subject\",\"Date\")])' " +
                   DbxImageQuote(eml))
            .output;
    };
    const auto [wholeRun, whole] = saveOf(bytes, "whole");
    ASSERT_EQ(wholeRun.status, 0) << wholeRun.err;
    ASSERT_GT(whole.size(), 40000u);
    // The saved text gives the first line back the bytes the first block's
    // header took: the blocks' texts lie that much further on.
    std::string carved = DbxDeletedText(bytes, chain);
    carved.erase(carved.find_last_not_of('\0') + 1);
    ASSERT_GE(whole.size(), carved.size());
    const size_t shift = whole.size() - carved.size();

    struct Case {
        size_t zeroed;       // the chain's block zeroed
        bool takenUp;        // the chain goes on after it
        std::string reason;  // the cut's reason
    };
    const std::vector<Case> cases = {
        {2, true,
         "block 0x1C154 of its chain is no free block (its header is zeroed): its text is lost, and the chain is "
         "taken up again at block 0x1C364, the block after it, a guess"},
        {17, false, "block 0x1E044 of its chain is no free block (its header is zeroed)"},
        {87, false, "block 0x2AEC0 of its chain is no free block (its header is zeroed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zeroed);
        std::vector<uint8_t> image = bytes;
        std::fill_n(image.begin() + chain[c.zeroed], kDbxBlockStride, 0);
        const std::string name = "zeroed" + std::to_string(c.zeroed);
        const auto [run, text] = saveOf(image, name);
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_NE(run.err.find("cut: deleted message at 0x1BD34 \""), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("\": " + c.reason + "\n"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("partly saved: message 0: " + c.reason + "\n"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("saved 1\n1 partly saved\n"), std::string::npos) << run.err;
        // The text up to the zeroed block is the whole message's.
        const size_t before = shift + c.zeroed * kDbxFreeText;
        ASSERT_GE(text.size(), before);
        const std::string expected = whole.substr(0, before) +
                                     (c.takenUp ? whole.substr(before + kDbxFreeText) : std::string());
        EXPECT_TRUE(text == expected) << text.size() << " bytes saved, " << expected.size() << " expected";
        EXPECT_EQ(headersOf(text), headersOf(whole));

        // undbx's fragments of the blocks after the gap lie in the saved text
        // in chain order.
        const fs::path out = tmp.path() / ("undbx" + std::to_string(c.zeroed));
        const auto undbx = morvane::test::RunShell("undbx -r " + DbxImageQuote(tmp.path() / (name + ".dbx")) + " " +
                                                   DbxImageQuote(out) + " >/dev/null 2>&1");
        ASSERT_EQ(undbx.status, 0) << undbx.output;
        std::map<uint32_t, std::string> fragments;
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            const std::string fname = e.path().filename().string();
            if (e.path().parent_path().filename() != "deleted" || fname.size() < 21) continue;
            const auto offset = static_cast<uint32_t>(std::stoul(fname.substr(fname.size() - 20, 16), nullptr, 16));
            const auto b = DbxReadFileBytes(e.path().string());
            if (b.size() > 4) fragments[offset] = std::string(b.begin() + 4, b.end());
        }
        size_t from = before, found = 0;
        for (size_t i = c.zeroed + 1; c.takenUp && i < chain.size(); ++i) {
            ASSERT_EQ(fragments.count(chain[i]), 1u) << chain[i];
            const std::string& f = fragments[chain[i]];
            const std::string part = f.substr(0, f.find_last_not_of('\0') + 1);
            const size_t at = text.find(part, from);
            ASSERT_NE(at, std::string::npos) << chain[i];
            from = at + part.size();
            ++found;
        }
        EXPECT_EQ(found, c.takenUp ? chain.size() - c.zeroed - 1 : 0u);
    }
}

// Header text with tabs, backslashes and control bytes stays in its field.
TEST(DbxImage, HeaderTextIsEscapedIntoItsField) {
    struct Case {
        std::string from;   // as written in the message (8-bit)
        std::string field;  // as the tool prints it
    };
    const std::vector<Case> cases = {
        {"A\tB <a@x>", "A\\tB <a@x>"},
        {"back\\slash <b@x>", "back\\\\slash <b@x>"},
        {"esc \x1b[31m <c@x>", "esc \\x1B[31m <c@x>"},
        {"caf\xe9 <d@x>", "caf\xC3\xA9 <d@x>"},
    };
    TempDir tmp;
    DbxGen gen;
    std::multiset<std::string> lines;
    for (size_t i = 0; i < cases.size(); ++i) {
        gen.Free("rn-Path: <p@x>\r\nFrom: " + cases[i].from + "\r\nTo: t\x01" + std::to_string(i) + "\r\nSubject: s" +
                     std::to_string(i) + "\r\n\r\nbody\r\n",
                 {DbxGen::Slot(static_cast<uint32_t>(i))});
        lines.insert("deleted\t" + cases[i].field + "\tt\\x01" + std::to_string(i) + "\ts" + std::to_string(i) + "\t");
    }
    const fs::path file = tmp.path() / "Inbox.dbx";
    gen.Save(file.string());
    const DbxImageRun run = DbxImageExec(DbxImageQuote(file) + " --deleted");
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(DbxImageLines(run.out), lines);
}

// A save says how many ticked messages it saved and how many it did not; a
// save that could not make its folder or store saved none of them.
TEST(DbxImage, SaveReportsWhatWasNotSaved) {
    TempDir tmp;
    DbxGen gen;
    DbxImageAddMails(gen, 3);
    const fs::path file = tmp.path() / "Inbox.dbx";
    gen.Save(file.string());
    const fs::path blocker = tmp.path() / "a-file";
    std::ofstream(blocker) << "not a folder";
    struct Case {
        const char* name;
        std::string args;
        int status;
        bool notSaved;  // "3 not saved" on stderr; otherwise none
        const char* saved;
    };
    const std::vector<Case> cases = {
        {"EML files", "--save-eml " + DbxImageQuote(tmp.path() / "eml"), 0, false, "saved 3"},
        {"EML folder under a file", "--save-eml " + DbxImageQuote(blocker / "eml"), 1, true, "saved 0"},
        {"store", "--save-store " + DbxImageQuote(tmp.path() / "store"), 0, false, "saved 3"},
        {"store under a file", "--save-store " + DbxImageQuote(blocker / "store"), 1, true, "saved 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = morvane::test::RunDriverBinary(DBX_IMAGE_PATH, DbxImageQuote(file) + " --deleted " + c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(std::string(c.saved) + "\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("3 not saved\n") != std::string::npos, c.notSaved) << run.err;
    }
}

// The file size limit stands for a full disk: the store's folder file runs
// out of room in the middle of the third message. Nothing is left under the
// folder file's name (nor a temporary file), and the save says so.
TEST(DbxImage, StoreThatRunsOutOfRoomLeavesNoFolderFile) {
    REQUIRE_TOOL("prlimit");
    TempDir tmp;
    DbxGen gen;
    gen.Free("rn-Path: <p@x>\r\nFrom: a@x\r\nSubject: one\r\n\r\nbody\r\n", {DbxGen::Slot(0)});
    gen.Free("rn-Path: <p@x>\r\nFrom: b@x\r\nSubject: two\r\n\r\nbody\r\n", {DbxGen::Slot(1)});
    // 20 blocks of the store for the third message: its blocks would end at
    // 0xEAD4 + 22 * 0x210 = 71732 bytes, past the 66000 bytes allowed.
    std::vector<uint32_t> slots;
    for (uint32_t k = 2; k < 23; ++k) slots.push_back(DbxGen::Slot(k));
    gen.Free("rn-Path: <p@x>\r\nFrom: c@x\r\nSubject: three\r\n\r\n" + std::string(10000, 'c') + "\r\n", slots);
    const fs::path file = tmp.path() / "Inbox.dbx";
    gen.Save(file.string());
    const fs::path store = tmp.path() / "store";
    fs::create_directories(store);
    const auto run = morvane::test::RunDriverBinary(
        "trap '' XFSZ; prlimit --fsize=66000",
        std::string(DBX_IMAGE_PATH) + " " + DbxImageQuote(file) + " --deleted --save-store " + DbxImageQuote(store));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Cannot Commit Stream."), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("3 not saved\n"), std::string::npos) << run.err;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(store)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
    // The same save with room enough keeps all three.
    const DbxImageRun roomy = DbxImageExec(DbxImageQuote(file) + " --deleted --save-store " + DbxImageQuote(store));
    ASSERT_EQ(roomy.status, 0);
    EXPECT_EQ(DbxImageLines(DbxImageExec(DbxImageQuote(store / "Inbox.dbx")).out).size(), 3u);
}

// A store saved to a USB stick: exFAT through its FUSE driver, which has
// neither hard links nor a no-replace rename. Every message is kept; a
// second save takes the next folder name and leaves the first file as it
// was; on a stick without room the save says why, and leaves nothing.
TEST(DbxImage, StoreOnAnExfatStick) {
    morvane::test::ScratchVolume stick(morvane::test::ScratchVolume::Kind::Exfat, 4096);
    REQUIRE_SCRATCH_VOLUME(stick);
    TempDir tmp;
    DbxGen gen;
    std::vector<uint32_t> big;  // the sixth message, 200 KB over 400 blocks
    for (uint32_t k = 10; k < 410; ++k) big.push_back(DbxGen::Slot(k));
    DbxImageAddMails(gen, 5);
    const fs::path file = tmp.path() / "Inbox.dbx";
    gen.Save(file.string());
    gen.Free("rn-Path: <p@x>\r\nFrom: g@x\r\nSubject: big\r\n\r\n" + std::string(200000, 'g') + "\r\n", big);
    const fs::path bigFile = tmp.path() / "Big.dbx";
    gen.Save(bigFile.string());

    const fs::path store = stick.Path() / "store";
    const auto entries = [&store] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(store)) names.insert(e.path().filename().string());
        return names;
    };
    const std::string save = DbxImageQuote(file) + " --deleted --save-store " + DbxImageQuote(store);
    const auto first = morvane::test::RunDriverBinary(DBX_IMAGE_PATH, save);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("saved 5\n"), std::string::npos) << first.err;
    EXPECT_EQ(entries(), (std::set<std::string>{"Inbox.dbx"}));
    const std::vector<uint8_t> kept = DbxReadFileBytes((store / "Inbox.dbx").string());
    const DbxImageRun listed = DbxImageExec(DbxImageQuote(store / "Inbox.dbx"));
    ASSERT_EQ(listed.status, 0);
    EXPECT_EQ(DbxImageLines(listed.out).size(), 5u);

    const auto second = morvane::test::RunDriverBinary(DBX_IMAGE_PATH, save);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("saved into folder Inbox1\n"), std::string::npos) << second.err;
    EXPECT_EQ(entries(), (std::set<std::string>{"Inbox.dbx", "Inbox1.dbx"}));
    EXPECT_EQ(DbxReadFileBytes((store / "Inbox.dbx").string()), kept);

    // The stick filled up to 128 KiB before the save of the big message: the
    // folder file runs out of room in the middle of it.
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(store.c_str(), &vfs), 0);
    const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    ASSERT_GT(free, 128u * 1024);
    {
        std::ofstream filler(stick.Path() / "filler", std::ios::binary);
        const std::string chunk(4096, '\0');
        for (uint64_t left = free - 128 * 1024; left > 0; left -= std::min<uint64_t>(left, chunk.size()))
            filler.write(chunk.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, chunk.size())));
        ASSERT_TRUE(filler.flush()) << "the filler does not fit";
    }
    const auto full = morvane::test::RunDriverBinary(
        DBX_IMAGE_PATH, DbxImageQuote(bigFile) + " --deleted --save-store " + DbxImageQuote(store));
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_NE(full.err.find("Cannot Commit Stream. " + (store / "Big.dbx").string() + ": No space left on device"),
              std::string::npos)
        << full.err;
    EXPECT_NE(full.err.find("6 not saved\n"), std::string::npos) << full.err;
    EXPECT_EQ(entries(), (std::set<std::string>{"Inbox.dbx", "Inbox1.dbx"}));
}

// Every message of the real file deleted. The carved text of each has lost
// the "From" of its first line; each listed message keeps its own sender,
// recipient, date and subject, as an independent extractor and Python's
// mail parser read them from the file before the deletion (the subject with
// its folded lines and RFC 2047 words decoded, as the file name takes it),
// each saved EML starts with its From line again, and each is named after
// its own subject so read.
TEST(DbxImage, DeletedMessagesKeepTheirOwnHeaders) {
    if (!fs::exists(DbxImageRealFile())) GTEST_SKIP() << "no shared real folder file";
    REQUIRE_TOOL("undbx");
    REQUIRE_TOOL("python3");
    std::vector<uint8_t> bytes = DbxReadFileBytes(DbxImageRealFile().string());
    const std::vector<uint32_t> starts = DbxImageRealStarts();
    ASSERT_EQ(starts.size(), 28u);
    for (uint32_t start : starts) DbxMarkChainDeleted(bytes, start);
    TempDir tmp;
    const fs::path file = tmp.path() / "Inbox.dbx";
    DbxImageWrite(bytes, file);
    // From, To, Date and the file-safe subject of each message file, one
    // tab-separated line each; with names, a file not named after that
    // subject ("message" without one; a number may follow) is said on a
    // line of its own.
    const auto headersOf = [&tmp](const fs::path& dir, bool names) {
        const fs::path py = tmp.path() / "headers.py";
        std::ofstream(py) << R"PY(import email, email.header, sys, pathlib
UNSAFE = '";/:?*|><\\\t\x1b'
for f in sorted(pathlib.Path(sys.argv[1]).rglob('*.eml')):
    m = email.message_from_binary_file(open(f, 'rb'))
    v = [str(m[h] or '').split('\n')[0].rstrip('\r') for h in ('From', 'To', 'Date')]
    s = str(email.header.make_header(email.header.decode_header(m['Subject'] or '')))
    safe = ''.join('_' if c in UNSAFE else c for c in s)
    name = safe or 'message'
    if len(sys.argv) > 2 and f.stem != name and not (f.stem.startswith(name) and f.stem[len(name):].isdigit()):
        print('named %s: %s' % (f.name, name))
    print('\t'.join(v))
    print('subject\t' + safe)
)PY";
        const auto run = morvane::test::RunShell("python3 " + DbxImageQuote(py) + " " + DbxImageQuote(dir) +
                                                 (names ? " names" : ""));
        EXPECT_EQ(run.status, 0) << run.output;
        std::multiset<std::string> lines;
        std::istringstream in(run.output);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("subject\t", 0) == 0 || line.rfind("named ", 0) == 0) {
                lines.insert(line);
                continue;
            }
            // The Date as the listing cuts it.
            const size_t tab = line.rfind('\t');
            lines.insert(line.substr(0, tab + 1) + DbxCutDate(line.substr(tab + 1)).value_or(""));
        }
        return lines;
    };
    const auto undbx = morvane::test::RunShell("undbx " + DbxImageQuote(DbxImageRealFile()) + " " +
                                               DbxImageQuote(tmp.path() / "live") + " >/dev/null 2>&1");
    ASSERT_EQ(undbx.status, 0) << undbx.output;
    const std::multiset<std::string> theirs = headersOf(tmp.path() / "live", false);
    ASSERT_EQ(theirs.size(), 2 * 28u);

    const DbxImageRun listed = DbxImageExec(DbxImageQuote(file) + " --deleted");
    ASSERT_EQ(listed.status, 0);
    std::multiset<std::string> ours;
    for (const std::string& line : DbxImageLines(listed.out)) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) f.push_back(morvane::test::Unescape(field));
        ASSERT_GE(f.size(), 4u) << line;
        ours.insert(f[1] + "\t" + f[2] + "\t" + (f.size() > 4 ? f[4] : std::string()));
        ours.insert("subject\t" + f[3]);
    }
    EXPECT_EQ(ours, theirs);

    const DbxImageRun saved = DbxImageExec(DbxImageQuote(file) + " --deleted --save-eml " +
                                           DbxImageQuote(tmp.path() / "eml"));
    ASSERT_EQ(saved.status, 0);
    for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "eml")) {
        if (e.path().extension() != ".eml") continue;
        const auto b = DbxReadFileBytes(e.path().string());
        EXPECT_EQ(std::string(b.begin(), b.begin() + std::min<size_t>(b.size(), 6)), "From: ") << e.path();
    }
    EXPECT_EQ(headersOf(tmp.path() / "eml", true), theirs);
}

}  // namespace

// Message 16 of the real file made a deleted chain, the next field of its
// sixth block bent: to itself, back to its second block, to message 1's
// first block (a live one), into the file's header. The chain is read up
// to the bent field and no further: the saved message equals the one whose
// sixth block ends the chain, and it is named as cut with the reason (exit
// 3). A live chain bent back the same way, or its last block bent to the
// first block of the message right after it, is named as cut in the
// listing, which lists every message.
TEST(DbxImage, ABentChainIsCutWhereItLeavesTheMessage) {
    if (!fs::exists(DbxImageRealFile())) GTEST_SKIP() << "no shared real folder file";
    const std::vector<uint8_t> real = DbxReadFileBytes(DbxImageRealFile().string());
    const std::vector<uint32_t> starts = DbxImageRealStarts();
    ASSERT_EQ(starts.size(), 28u);
    std::vector<uint8_t> deleted = real;
    const std::vector<uint32_t> chain = DbxMarkChainDeleted(deleted, starts[15]);
    ASSERT_GT(chain.size(), 6u);
    const auto withNext = [](std::vector<uint8_t> bytes, uint32_t block, uint32_t next) {
        for (int k = 0; k < 4; ++k) bytes[block + 12 + k] = static_cast<uint8_t>(next >> (8 * k));
        return bytes;
    };
    TempDir tmp;
    const auto saveOne = [&](const std::vector<uint8_t>& bytes, const std::string& name) {
        const fs::path file = tmp.path() / (name + ".dbx");
        DbxImageWrite(bytes, file);
        const auto run = morvane::test::RunDriverBinary(
            DBX_IMAGE_PATH, DbxImageQuote(file) + " --deleted --save-eml " + DbxImageQuote(tmp.path() / name));
        std::string eml;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path() / name))
            if (e.path().extension() == ".eml") eml = morvane::test::ReadText(e.path());
        return std::make_pair(run, eml);
    };
    const auto [ended, endedEml] = saveOne(withNext(deleted, chain[5], 0), "ended");
    ASSERT_EQ(ended.status, 0) << ended.err;
    ASSERT_GT(endedEml.size(), 5 * kDbxFreeText - 100);

    const std::string named = "cut: deleted message at " + [&] {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%X", chain[0]);
        return std::string(hex);
    }();
    const struct {
        const char* name;
        uint32_t next;
        const char* why;
    } cases[] = {
        {"itself", chain[5], "read already"},
        {"back", chain[1], "read already"},
        {"live", starts[0], "the first block of another message"},
        {"header", 0x100, "block 0x100 of its chain lies in the file's header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [run, eml] = saveOne(withNext(deleted, chain[5], c.next), c.name);
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("1 partly saved\n"), std::string::npos) << run.err;
        EXPECT_EQ(eml, endedEml);
    }

    // The live chain of the same message bent back to its second block, and
    // to the first block of the message after it: every message is listed
    // as in the undamaged file, the bent one named as cut.
    const std::multiset<std::string> realLines = DbxImageLines(DbxImageExec(DbxImageQuote(DbxImageRealFile())).out);
    ASSERT_EQ(realLines.size(), 28u);
    const struct {
        const char* name;
        uint32_t block, next;
        const char* why;
    } liveCases[] = {
        {"back", chain[5], chain[1], "read already"},
        {"next message", chain.back(), starts[16], "the first block of another message"},
    };
    ASSERT_EQ(chain.back() + kDbxBlockStride, starts[16]);
    for (const auto& c : liveCases) {
        SCOPED_TRACE(c.name);
        const fs::path live = tmp.path() / "Live.dbx";
        DbxImageWrite(withNext(real, c.block, c.next), live);
        const auto listed = morvane::test::RunDriverBinary(DBX_IMAGE_PATH, DbxImageQuote(live));
        EXPECT_EQ(listed.status, 3) << listed.err;
        EXPECT_EQ(DbxImageLines(listed.out), realLines);
        EXPECT_NE(listed.err.find("cut: live message at "), std::string::npos) << listed.err;
        EXPECT_NE(listed.err.find(c.why), std::string::npos) << listed.err;
    }
}

// The real file cut where its header ends, and 20 bytes into its third
// message's first block: the messages its header counts that the scan
// cannot see are counted as missing, with why, and the exit status says so.
TEST(DbxImage, MessagesWhollyPastACutAreCountedMissing) {
    if (!fs::exists(DbxImageRealFile())) GTEST_SKIP() << "no shared real folder file";
    const std::vector<uint8_t> real = DbxReadFileBytes(DbxImageRealFile().string());
    const std::vector<uint32_t> starts = DbxImageRealStarts();
    ASSERT_EQ(starts.size(), 28u);
    TempDir tmp;
    for (const size_t cut : {size_t{0x24BC}, size_t{starts[2]} + 20}) {
        SCOPED_TRACE(cut);
        const fs::path file = tmp.path() / "Cut.dbx";
        DbxImageWrite(std::vector<uint8_t>(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(cut)), file);
        const auto run = morvane::test::RunDriverBinary(DBX_IMAGE_PATH, DbxImageQuote(file));
        EXPECT_EQ(run.status, 3) << run.err;
        const size_t listed = DbxImageLines(run.out).size();
        EXPECT_LE(listed, 3u);
        const std::string missing = "missing: " + std::to_string(28 - listed) +
                                    " of the 28 messages the file's header counts were not found: its index node "
                                    "0x1E254 lies past the end of the file";
        EXPECT_NE(run.err.find(missing), std::string::npos) << run.err;
    }
}

// A folder file without messages: a save, to EML files or to a store,
// writes nothing at all (no folder, no folder file), and says it saved none.
TEST(DbxImage, AFileWithoutMessagesSavesNothing) {
    TempDir tmp;
    const fs::path file = tmp.path() / "Empty.dbx";
    DbxGen().Save(file.string());
    for (const char* kind : {"--save-eml", "--save-store"}) {
        SCOPED_TRACE(kind);
        const fs::path out = tmp.path() / (std::string("out") + kind);
        const auto run =
            morvane::test::RunDriverBinary(DBX_IMAGE_PATH, DbxImageQuote(file) + " " + kind + " " + DbxImageQuote(out));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("saved 0\n"), std::string::npos) << run.err;
        ASSERT_TRUE(fs::is_directory(out));
        EXPECT_TRUE(fs::is_empty(out)) << fs::directory_iterator(out)->path();
    }
}

namespace {

// From, the first line of To, Date and the decoded, file-safe Subject of
// each .eml file below dir (or of the one file), as Python's mail parser
// reads them: one tab-separated line and one "subject" line per file.
std::multiset<std::string> DbxImagePythonHeaders(const fs::path& where, const fs::path& scratch) {
    const fs::path py = scratch / "headers.py";
    std::ofstream(py) << R"PY(import email, email.header, sys, pathlib
UNSAFE = '";/:?*|><\\\t\x1b'
p = pathlib.Path(sys.argv[1])
for f in ([p] if p.is_file() else sorted(p.rglob('*.eml'))):
    m = email.message_from_binary_file(open(f, 'rb'))
    v = [str(m[h] or '').split('\n')[0].rstrip('\r') for h in ('From', 'To', 'Date')]
    s = str(email.header.make_header(email.header.decode_header(m['Subject'] or '')))
    print('\t'.join(v))
    print('subject\t' + ''.join('_' if c in UNSAFE else c for c in s))
)PY";
    const auto run = morvane::test::RunShell("python3 " + DbxImageQuote(py) + " " + DbxImageQuote(where));
    EXPECT_EQ(run.status, 0) << run.output;
    std::multiset<std::string> lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("subject\t", 0) == 0) {
            lines.insert(line);
            continue;
        }
        const size_t tab = line.rfind('\t');
        lines.insert(line.substr(0, tab + 1) + DbxCutDate(line.substr(tab + 1)).value_or(""));
    }
    return lines;
}

// The same values from dbx-image's deleted lines.
std::multiset<std::string> DbxImageListedHeaders(const std::string& out) {
    std::multiset<std::string> lines;
    for (const std::string& line : DbxImageLines(out)) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) f.push_back(morvane::test::Unescape(field));
        if (f.size() < 4) continue;
        lines.insert(f[1] + "\t" + f[2] + "\t" + (f.size() > 4 ? f[4] : std::string()));
        lines.insert("subject\t" + f[3]);
    }
    return lines;
}

}  // namespace

// A deleted message whose header does not fit its first block: a To of
// eight recipients folded as Outlook Express writes it and a Subject of
// several base64 encoded words (the first one padded) push every start
// keyword out of the first block's 508 bytes, while the second block holds
// its Date and MIME-Version and the body quotes a forwarded "From: ". The
// message is found from its chain (its first block is the one no other
// block names), listed and saved whole with its own headers, as Python's
// mail parser reads them from the message as written; its file starts
// with its From line. With that first block lost (zeroed), what remains is
// saved in part and said to be, never named after the quoted header.
TEST(DbxImage, ADeletedMessageIsFoundFromTheFirstBlockOfItsChain) {
    REQUIRE_TOOL("python3");
    std::string to = "To: ";
    for (int r = 1; r <= 8; ++r)
        to += std::string(r > 1 ? ",\r\n\t" : "") + "\"Recipient " + std::to_string(r) + "\" <r" + std::to_string(r) +
              "@example.com>";
    // A header line that takes the block boundary, where a deleted block
    // loses four bytes of its text.
    std::string head =
        "From: \"Ann Lee\" <ann@example.com>\r\n" + to +
        "\r\nSubject: =?utf-8?B?QUI=?= =?utf-8?B?REVG?=\r\n =?utf-8?B?8J+Or1RhcmdldHMgZm9yIHRoZSBxdWFydGVy?=\r\n"
        " =?utf-8?B?IGFuZCB0aGUgcGxhbnMgZm9yIHRoZSB5ZWFy?=\r\nX-Mailer: ";
    ASSERT_LT(head.size(), kDbxLiveText - 8);
    head += std::string(kDbxLiveText + 8 - head.size(), 'm');
    const std::string text =
        head +
        "\r\nDate: Mon, 10 Feb 2025 16:23:52 -0300\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n"
        "Figures below.\r\n\r\n----- Original Message -----\r\nFrom: Stranger <s@y.example>\r\n"
        "Date: Tue, 11 Feb 2025 09:00:00 -0300\r\nSubject: quoted\r\n\r\n" +
        std::string(600, 'x') + "\r\n";
    // The first block keeps no start keyword (its "From" is lost with its
    // first four bytes); the second holds the Date.
    for (std::string_view word : {"From: ", "Date: ", "Received: from ", "rn-Path: "})
        ASSERT_EQ(text.substr(4, kDbxFreeText).find(word), std::string::npos) << word;
    ASSERT_NE(text.substr(kDbxLiveText + 4, kDbxFreeText).find("Date: "), std::string::npos);
    TempDir tmp;
    const fs::path original = tmp.path() / "original.eml";
    std::ofstream(original, std::ios::binary) << text;
    const std::multiset<std::string> theirs = DbxImagePythonHeaders(original, tmp.path());
    ASSERT_EQ(theirs.size(), 2u);

    DbxGen gen;
    const std::vector<uint32_t> blocks = {DbxGen::Slot(0), DbxGen::Slot(1), DbxGen::Slot(2), DbxGen::Slot(3)};
    gen.Live(text, blocks);
    ASSERT_EQ(DbxMarkChainDeleted(gen.Bytes(), DbxGen::Slot(0)), blocks);
    const fs::path file = tmp.path() / "Inbox.dbx";
    gen.Save(file.string());
    const auto listed = morvane::test::RunDriverBinary(DBX_IMAGE_PATH, DbxImageQuote(file) + " --deleted");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(DbxImageListedHeaders(listed.out), theirs) << listed.out;
    const fs::path out = tmp.path() / "eml";
    const auto saved = morvane::test::RunDriverBinary(
        DBX_IMAGE_PATH, DbxImageQuote(file) + " --deleted --save-eml " + DbxImageQuote(out));
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_NE(saved.err.find("saved 1\n"), std::string::npos) << saved.err;
    EXPECT_EQ(saved.err.find("partly"), std::string::npos) << saved.err;
    EXPECT_EQ(DbxImagePythonHeaders(out, tmp.path()), theirs);
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (e.path().extension() == ".eml") {
            EXPECT_EQ(morvane::test::ReadText(e.path()).rfind("From: ", 0), 0u) << e.path();
        }
    }

    // The first block lost.
    std::fill_n(gen.Bytes().begin() + DbxGen::Slot(0), kDbxBlockStride, uint8_t{0});
    const fs::path lost = tmp.path() / "Lost.dbx";
    gen.Save(lost.string());
    const fs::path lostOut = tmp.path() / "lost";
    const auto part = morvane::test::RunDriverBinary(
        DBX_IMAGE_PATH, DbxImageQuote(lost) + " --deleted --save-eml " + DbxImageQuote(lostOut));
    EXPECT_EQ(part.status, 3) << part.err;
    EXPECT_EQ(part.out.find("quoted"), std::string::npos) << part.out;
    EXPECT_EQ(part.out.find("Stranger"), std::string::npos) << part.out;
    EXPECT_NE(part.err.find("its first block was not found"), std::string::npos) << part.err;
    EXPECT_NE(part.err.find("1 partly saved\n"), std::string::npos) << part.err;
}

// A subject of several base64 encoded words, the first one padded, and one
// of over 246 bytes ending in encoded words: the listing and the saved
// file's name give what Python's email package decodes, never the words
// as they stand.
TEST(DbxImage, SubjectsOfSeveralEncodedWordsAreDecodedWhole) {
    REQUIRE_TOOL("python3");
    const std::vector<std::string> subjects = {
        "=?utf-8?B?QUI=?= =?utf-8?B?REVG?=",
        "=?utf-8?B?QUJD?=\r\n =?utf-8?B?REVGRw==?=\r\n =?utf-8?B?SElKS0xNTk9QUVJTVFU=?=",
        "Report " + std::string(220, 'r') + " =?utf-8?B?8J+Orw==?= =?utf-8?Q?caf=C3=A9?=",
    };
    TempDir tmp;
    DbxGen gen;
    std::vector<std::string> texts;
    for (size_t k = 0; k < subjects.size(); ++k) {
        texts.push_back("rn-Path: <p@x>\r\nFrom: f" + std::to_string(k) + "@x\r\nSubject: " + subjects[k] +
                        "\r\nDate: Mon, 10 Feb 2025 16:23:52 -0300\r\n\r\nbody\r\n");
        gen.Free(texts.back(), {DbxGen::Slot(static_cast<uint32_t>(k))});
    }
    const fs::path file = tmp.path() / "Inbox.dbx";
    gen.Save(file.string());
    const fs::path out = tmp.path() / "eml";
    const auto saved = morvane::test::RunDriverBinary(
        DBX_IMAGE_PATH, DbxImageQuote(file) + " --deleted --save-eml " + DbxImageQuote(out));
    ASSERT_EQ(saved.status, 0) << saved.err;
    std::multiset<std::string> theirs;
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (e.path().extension() != ".eml") continue;
        for (const std::string& line : DbxImagePythonHeaders(e.path(), tmp.path()))
            if (line.rfind("subject\t", 0) == 0) theirs.insert(line.substr(8));
        names.insert(e.path().stem().string());
    }
    ASSERT_EQ(theirs.size(), subjects.size());
    std::multiset<std::string> ours;
    for (const std::string& line : DbxImageListedHeaders(saved.out))
        if (line.rfind("subject\t", 0) == 0) ours.insert(line.substr(8));
    EXPECT_EQ(ours, theirs);
    for (const std::string& subject : theirs) {
        EXPECT_EQ(subject.find("=?"), std::string::npos) << subject;
        EXPECT_EQ(subject.find("=_"), std::string::npos) << subject;
        EXPECT_TRUE(names.count(subject) == 1 || subject.size() > 200) << subject;
    }
    for (const std::string& name : names) EXPECT_EQ(name.find("=_utf-8"), std::string::npos) << name;
}

// dbx-image --help prints how to run it; a folder file whose messages are
// all live says that it holds no deleted messages (not that it holds none),
// and a save of them names no folder it saved into.
TEST(DbxImage, HelpAndAFileWithoutDeletedMessages) {
    const auto help = morvane::test::RunDriverBinary(DBX_IMAGE_PATH, "--help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.rfind("usage: dbx-image FILE.dbx", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    TempDir tmp;
    DbxGen gen;
    gen.Live("From: A <a@x>\r\nTo: B\r\nSubject: kept\r\nDate: Tue, 2 Jan 2007 08:00:00 +0000\r\n\r\nx\r\n",
             {DbxGen::Slot(0)});
    const fs::path file = tmp.path() / "Inbox.dbx";
    gen.Save(file.string());
    const auto listed = morvane::test::RunDriverBinary(DBX_IMAGE_PATH, DbxImageQuote(file) + " --deleted");
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "");
    EXPECT_NE(listed.err.find("no deleted messages\n"), std::string::npos) << listed.err;
    EXPECT_EQ(listed.err.find("No data found"), std::string::npos) << listed.err;
    // Asked to save them, it saves none and names no folder it saved into.
    const auto saved = morvane::test::RunDriverBinary(
        DBX_IMAGE_PATH, DbxImageQuote(file) + " --deleted --save-eml " + DbxImageQuote(tmp.path() / "eml") +
                            " --save-store " + DbxImageQuote(tmp.path() / "store"));
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_NE(saved.err.find("no deleted messages\n"), std::string::npos) << saved.err;
    EXPECT_NE(saved.err.find("saved 0\n"), std::string::npos) << saved.err;
    EXPECT_EQ(saved.err.find("saved into"), std::string::npos) << saved.err;
}

// The real file's fifth message, a forward whose second block quotes the
// forwarded message's headers ("From: "GitHub" ..."): its first block
// zeroed, the rest is listed without headers (none quoted is taken for its
// own) and named as cut at the first block the file's index names; made a
// deleted chain whose first block's next field is lost, the rest is listed
// and saved the same way, in part and said to be. The message after it,
// whose index record describes no message, with the fifth message's last
// block bent into its first: both are listed as in the undamaged file, the
// fifth named as cut there, and nothing is counted missing.
TEST(DbxImage, AMessageWhoseStartIsLostIsReadInPartAndSaidToBe) {
    if (!fs::exists(DbxImageRealFile())) GTEST_SKIP() << "no shared real folder file";
    const std::vector<uint8_t> real = DbxReadFileBytes(DbxImageRealFile().string());
    const std::vector<uint32_t> starts = DbxImageRealStarts();
    ASSERT_EQ(starts.size(), 28u);
    const uint32_t fifth = starts[4], sixth = starts[5];
    const auto hex = [](uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", v);
        return std::string(text);
    };
    const auto putU32 = [](std::vector<uint8_t>& bytes, uint32_t at, uint32_t value) {
        for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<uint8_t>(value >> (8 * k));
    };
    const std::multiset<std::string> realLines = DbxImageLines(DbxImageExec(DbxImageQuote(DbxImageRealFile())).out);
    ASSERT_EQ(realLines.size(), 28u);
    TempDir tmp;

    std::vector<uint8_t> zeroed = real;
    std::fill_n(zeroed.begin() + fifth, kDbxBlockStride, uint8_t{0});
    const fs::path live = tmp.path() / "Live.dbx";
    DbxImageWrite(zeroed, live);
    const auto listed = morvane::test::RunDriverBinary(DBX_IMAGE_PATH, DbxImageQuote(live));
    EXPECT_EQ(listed.status, 3) << listed.err;
    const std::multiset<std::string> lines = DbxImageLines(listed.out);
    EXPECT_EQ(lines.size(), 28u);
    EXPECT_EQ(lines.count("live\t\t\t\t"), 1u) << listed.out;
    EXPECT_EQ(listed.out.find("noreply@github.com"), std::string::npos) << listed.out;
    EXPECT_NE(listed.err.find("cut: live message at " + hex(fifth + kDbxBlockStride) + " \"\": its first block " +
                              hex(fifth) + ", which the file's index names, is no message block"),
              std::string::npos)
        << listed.err;

    std::vector<uint8_t> deleted = real;
    const std::vector<uint32_t> chain = DbxMarkChainDeleted(deleted, fifth);
    ASSERT_GT(chain.size(), 2u);
    putU32(deleted, chain[0] + 12, 0);
    const fs::path bent = tmp.path() / "Bent.dbx";
    DbxImageWrite(deleted, bent);
    const auto saved = morvane::test::RunDriverBinary(
        DBX_IMAGE_PATH, DbxImageQuote(bent) + " --deleted --save-eml " + DbxImageQuote(tmp.path() / "eml"));
    EXPECT_EQ(saved.status, 3) << saved.err;
    EXPECT_EQ(saved.out.find("noreply@github.com"), std::string::npos) << saved.out;
    EXPECT_EQ(DbxImageLines(saved.out).count("deleted\t\t\t\t"), 1u) << saved.out;
    EXPECT_NE(saved.err.find("cut: deleted message at " + hex(chain[1]) + " \"\": its first block was not found"),
              std::string::npos)
        << saved.err;
    EXPECT_NE(saved.err.find("saved 2\n1 partly saved\n"), std::string::npos) << saved.err;

    // The sixth message's index record without entries.
    DbxFile file;
    ASSERT_TRUE(file.Open(DbxImageRealFile().string()));
    const DbxIndex index = ReadDbxIndex(file);
    const auto record = std::find_if(index.entries.begin(), index.entries.end(),
                                     [&](const DbxIndexEntry& e) { return e.firstBlock == sixth; });
    ASSERT_NE(record, index.entries.end());
    std::vector<uint8_t> swallowed = real;
    swallowed[record->info + 10] = 0;
    std::vector<uint8_t> scratch = real;
    putU32(swallowed, DbxMarkChainDeleted(scratch, fifth).back() + 12, sixth);
    const fs::path into = tmp.path() / "Into.dbx";
    DbxImageWrite(swallowed, into);
    const auto both = morvane::test::RunDriverBinary(DBX_IMAGE_PATH, DbxImageQuote(into));
    EXPECT_EQ(both.status, 3) << both.err;
    EXPECT_EQ(DbxImageLines(both.out), realLines);
    EXPECT_NE(both.err.find("cut: live message at " + hex(fifth) + " "), std::string::npos) << both.err;
    EXPECT_EQ(both.err.find("missing:"), std::string::npos) << both.err;
}
