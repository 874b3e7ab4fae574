// The mail writer: header values of a message text, the listing of carved
// messages, EML files with their names, folders and collisions, previews,
// and messages that cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "DbxGen.h"
#include "TestPaths.h"
#include "dbx/DbxEngine.h"

namespace morvane::dbx::test {
namespace {

namespace fs = std::filesystem;
using morvane::test::TempDir;

using Opt = std::optional<std::string>;

// A message text and the header values a reader is to take from it.
struct HeaderCase {
    const char* name;
    std::string text;
    // An absent header and one with an empty value both read as nullopt, so a case writes {} for
    // either.
    Opt from, to, subject, date;
    // The subject in the form used for file names. It is a plain string, so a missing subject
    // shows up here as "" and not as nullopt.
    std::string safe;
    bool attachment;
};

// The reader comes in as a function pointer, so the whole-text reader and the carved-message
// reader are held to the same six comparisons. EXPECT is used instead of ASSERT so that one wrong
// field does not hide the others, and the trace names the failing case.
void ExpectHeaderValues(const std::vector<HeaderCase>& cases, DbxHeaderValues (*read)(std::string_view)) {
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DbxHeaderValues v = read(c.text);
        EXPECT_EQ(v.from, c.from);
        EXPECT_EQ(v.to, c.to);
        EXPECT_EQ(v.subject, c.subject);
        EXPECT_EQ(v.date, c.date);
        EXPECT_EQ(v.safeSubject, c.safe);
        EXPECT_EQ(v.attachment, c.attachment);
    }
}

TEST(DbxHeaders, ValuesOfAMessageText) {
    using Case = HeaderCase;
    // With 300 letters the value runs past the bounded line copy, which keeps 237 bytes of it. The
    // encoded-word case meets the same bound: 230 letters plus the seven bytes " =?utf-" make 237.
    const std::string longSubject = "Subject: " + std::string(300, 'a') + "\r\n";
    // Zone handling is easy to misread here: "-0500" stays in the date, while a plus sign is cut
    // together with the character before it. For "1+0100" that removes the "1" as well, nothing is
    // left, and the date is nullopt. In the unsafe-character case each replaced character becomes
    // one underscore, so the length of the subject is kept. Literals such as "ab\xff" "cd" are
    // split because a hex escape would otherwise take in the letters after it.
    const std::vector<Case> cases = {
        {"plain", "From: A\r\nTo: B\r\nSubject: Hi\r\nDate: Mon, 1 Jan 2007 10:00:00 -0500\r\n", "A", "B", "Hi",
         "Mon, 1 Jan 2007 10:00:00 -0500", "Hi", false},
        {"plus zone cut with the blank before it",
         "Date: Mon, 1 Jan 2007 10:00:00 +0100\r\n",
         {},
         {},
         {},
         "Mon, 1 Jan 2007 10:00:00",
         "",
         false},
        {"plus in the second place leaves no date", "Date: 1+0100\r\n", {}, {}, {}, {}, "", false},
        {"unsafe subject characters",
         "Subject: Re: a/b?*\"<>|\\;\t\x1bz\r\n",
         {},
         {},
         "Re: a/b?*\"<>|\\;\t\x1bz",
         {},
         "Re_ a_b__________z",
         false},
        {"Reply-To before To", "Reply-To: r@x\r\nTo: t@x\r\n", {}, "t@x", {}, {}, "", false},
        {"To only inside another name", "X-To: a\r\nCc: b\r\n", {}, {}, {}, {}, "", false},
        {"upper-case names when the mixed ones are absent", "FROM: F\r\nTO: T\r\nSUBJECT: S\r\nDATE: D\r\n", "F", "T",
         "S", "D", "S", false},
        {"first occurrence counts, even in the body",
         "From: a\r\n\r\n> Subject: quoted\r\n",
         "a",
         {},
         "quoted",
         {},
         "quoted",
         false},
        {"empty subject", "Subject: \r\nFrom: \r\n", {}, {}, {}, {}, "", false},
        {"line ends before 0xFF",
         "Subject: ab\xff"
         "cd\r\n",
         {},
         {},
         "ab",
         {},
         "ab",
         false},
        // The line's copy is bounded; the subject file names take is whole,
        // so that an encoded word past the bound is decoded too.
        {"line copy bounded", longSubject, {}, {}, std::string(237, 'a'), {}, std::string(300, 'a'), false},
        {"encoded words past the line bound",
         "Subject: " + std::string(230, 'a') + " =?utf-8?B?QUI=?= =?utf-8?B?REVG?=\r\n",
         {},
         {},
         std::string(230, 'a') + " =?utf-",
         {},
         std::string(230, 'a') + " ABDEF",
         false},
        {"zero byte ends the search",
         std::string("From: a\r\n") + '\0' + "Subject: hidden\r\n",
         "a",
         {},
         {},
         {},
         "",
         false},
        {"attachment mark",
         "Subject: s\r\nContent-Disposition: attachment; filename=x\r\n",
         {},
         {},
         "s",
         {},
         "s",
         true},
        {"inline is no attachment mark", "Content-Disposition: inline;\r\n", {}, {}, {}, {}, "", false},
        // The subject as file names take it: folded lines joined, encoded
        // words decoded, 8-bit text read as Windows-1252, all UTF-8.
        {"encoded words over folded lines",
         "Subject: =?utf-8?Q?Caf=C3=A9:?=\r\n =?ISO-8859-1?Q?_na=EFve?=\r\n\tend\r\nTo: x\r\n",
         {},
         "x",
         "=?utf-8?Q?Caf=C3=A9:?=",
         {},
         "Caf\xC3\xA9_ na\xC3\xAFve_end",
         false},
        {"8-bit subject", "Subject: Caf\xE9\r\n", {}, {}, "Caf\xE9", {}, "Caf\xC3\xA9", false},
    };
    // This reader looks through the text up to the first zero byte and does not stop at the empty
    // line, which is why the quoted subject in a body counts here and not in the carved reader's
    // cases.
    ExpectHeaderValues(cases, DbxReadHeaders);
}

// A free block covers the first four bytes of a message's text: the header
// name they held is put back when the rest of the line shows which it was.
TEST(DbxCarved, LostNameIsRestoredWhenTheLineShowsIt) {
    struct Case {
        const char* carved;
        const char* restored;
    };
    // Four bytes are missing from each cut name: "ived:" needs "Rece" and "ect:" needs "Subj".
    // "From" and "Date" are exactly four letters long, so only the colon survives and the value
    // has to decide: an address gives From, a weekday and date give Date. Texts that fit no known
    // name, start with a whole name or are empty must come back unchanged, since a wrong guess
    // would alter the message.
    const Case cases[] = {
        {": \"Oliver\" <o@x.org>\r\nTo: t", "From: \"Oliver\" <o@x.org>\r\nTo: t"},
        {": Mon, 20 Jan 2025 16:13:04 -0200\r\nFrom: a@x", "Date: Mon, 20 Jan 2025 16:13:04 -0200\r\nFrom: a@x"},
        {"rn-Path: <p@x>\r\n", "Return-Path: <p@x>\r\n"},
        {"rn-path: <p@x>\r\n",
         "Retu"
         "rn-path: <p@x>\r\n"},
        {"ived: from a by b\r\n", "Received: from a by b\r\n"},
        {"ect: Hello\r\n", "Subject: Hello\r\n"},
        {"age-ID: <1@x>\r\n", "Message-ID: <1@x>\r\n"},
        {"ent-Type: text/plain\r\n", "Content-Type: text/plain\r\n"},
        {": neither a date nor an address\r\n", ": neither a date nor an address\r\n"},
        {"From: a@x\r\n", "From: a@x\r\n"},
        {"a@x>\r\nSubject: s\r\n", "a@x>\r\nSubject: s\r\n"},
        {"xyz: unknown\r\n", "xyz: unknown\r\n"},
        {"ab cd: not a name\r\n", "ab cd: not a name\r\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.carved);
        EXPECT_EQ(DbxRestoreLostName(c.carved), c.restored);
    }
}

// A carved message's values come from lines of its header block that start
// with the name, never from a header quoted in its body.
TEST(DbxCarved, HeaderValuesComeFromTheHeaderBlock) {
    // The header block has a Subject line with no value and the quoted message has a full one, so
    // a reader that went on into the body would return "Fw: news". The attachment mark stands
    // after the empty line too, yet it is expected to be found: the limit to the header block
    // applies to the values and not to the mark.
    const std::string forwarded =
        "From: \"Oliver\" <o@x.org>\r\nTo: <m@x.org>\r\nSubject: \r\nDate: Mon, 10 Feb 2025 16:23:52 -0300\r\n"
        "\r\n----- Original Message -----\r\nFrom: Stranger <s@y.org>\r\nTo: other@y.org\r\n"
        "Subject: Fw: news\r\nContent-Disposition: attachment; filename=a\r\n";
    // The header block ends at the first empty line, whether lines end in CR LF or in a bare LF,
    // and a text that starts with an empty line has no header values. The plus-zone cut and the
    // safe subject work as in the other reader: "D +0100" gives "D" and "S:" gives "S_".
    const std::vector<HeaderCase> cases = {
        {"forwarded body",
         forwarded,
         "\"Oliver\" <o@x.org>",
         "<m@x.org>",
         {},
         "Mon, 10 Feb 2025 16:23:52 -0300",
         "",
         true},
        {"name inside another name",
         "X-Original-From: x\r\nReply-To: r\r\nFrom: a\r\nTo: t\r\n",
         "a",
         "t",
         {},
         {},
         "",
         false},
        {"values after the empty line",
         "Subject: s\r\n\r\nFrom: body@x\r\nDate: Tue, 1 Jan 2008 00:00:00\r\n",
         {},
         {},
         "s",
         {},
         "s",
         false},
        {"bare line feeds", "From: a\n\nTo: b\n", "a", {}, {}, {}, "", false},
        {"upper-case names", "FROM: F\r\nTO: T\r\nSUBJECT: S:\r\nDATE: D +0100\r\n", "F", "T", "S:", "D", "S_", false},
        {"zero byte ends the text", std::string("From: a\r\n") + '\0' + "To: hidden\r\n", "a", {}, {}, {}, "", false},
        {"no header block", "\r\n\r\nFrom: a\r\n", {}, {}, {}, {}, "", false},
    };
    ExpectHeaderValues(cases, DbxReadCarvedHeaders);
}

// A folder file with one deleted one-block message per subject (nullopt: no
// Subject line), scanned and listed.
struct Mailbox {
    // Members are destroyed in reverse order, so the engine goes before the sink it was built on,
    // and the folder goes last. Keep this order when adding members.
    TempDir tmp;
    std::string path;
    DbxRecordingSink sink;
    std::unique_ptr<CDbxEngine> engine;
    // Filled by ScanFile and then handed to SaveMessages. Tests change it in between, for example
    // to uncheck an entry.
    DbxData data;

    // Builds the file, saves it and scans it, so a test starts with the entries listed and the
    // sink already holding what the scan reported. The output folder is not created here.
    explicit Mailbox(const std::vector<Opt>& subjects, const std::string& name = "Inbox.dbx") {
        DbxGen gen;
        for (size_t i = 0; i < subjects.size(); ++i) {
            // The text starts with "rn-Path" because the free block has overwritten the first four
            // bytes, "Retu".
            std::string text = "rn-Path: <p@x>\r\nFrom: Sender " + std::to_string(i) + " <s@x>\r\nTo: r@x\r\n";
            // A nullopt subject leaves out the whole line, while an empty string writes "Subject:
            // " with no value. Both forms are needed to test the fallback names.
            if (subjects[i]) text += "Subject: " + *subjects[i] + "\r\n";
            // The remainder keeps the seconds at two digits, so messages ten apart carry the same
            // date.
            text += "Date: Mon, 1 Jan 2007 10:00:0" + std::to_string(i % 10) + " +0100\r\n\r\nbody " +
                    std::to_string(i) + "\r\n";
            gen.Free(text, {DbxGen::Slot(static_cast<uint32_t>(i))});
        }
        path = (tmp.path() / name).string();
        gen.Save(path);
        // The second setting is how many messages one output folder takes before the writer goes
        // on to a numbered subfolder.
        engine = std::make_unique<CDbxEngine>(sink, DbxSettings{0, kDbxSubFolderSize});
        data.m_strFilePath = path;
        data.m_strFileName = name;
        // The file must be saved and both name fields set before this call, which reads the file
        // and fills the entries.
        engine->ScanFile(data);
    }
    // Gives the path without creating it. A save into a missing folder fails, so tests that save
    // create it first.
    fs::path Out() const { return tmp.path() / "out"; }
};

// Subfolders are listed along with files, which the numbered-subfolder test relies on. A set makes
// the comparison independent of directory order.
std::set<std::string> FileNames(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

std::string FileText(const fs::path& p) {
    const auto bytes = DbxReadFileBytes(p.string());
    return {bytes.begin(), bytes.end()};
}

TEST(DbxWriter, ListingFillsEntriesAndTellsTheSink) {
    // The middle message has no Subject line, so the listing must cope with a missing value
    // between two normal ones.
    Mailbox box({"Re: hello", std::nullopt, "Hi"});
    ASSERT_EQ(box.data.m_vecEntries.size(), 3u);
    const DbxMailEntry& e = box.data.m_vecEntries[0];
    EXPECT_EQ(e.pszFrom, Opt("Sender 0 <s@x>"));
    EXPECT_EQ(e.pszTo, Opt("r@x"));
    // The entry holds the subject in its file-name form, so the colon is already an underscore.
    EXPECT_EQ(e.pszSubject, Opt("Re_ hello"));
    // The text says "10:00:00 +0100"; the plus zone and the blank before it are dropped.
    EXPECT_EQ(e.pszDate, Opt("Mon, 1 Jan 2007 10:00:00"));
    EXPECT_EQ(e.nFirstBlock, DbxGen::Slot(0));
    EXPECT_TRUE(e.bChecked);
    EXPECT_FALSE(box.data.m_vecEntries[1].pszSubject.has_value());
    EXPECT_EQ(box.sink.rows, (std::vector<int>{0, 1, 2}));
    // A missing subject is logged as "<null>" while the entry itself keeps no value.
    EXPECT_EQ(box.sink.logged, (std::vector<std::string>{"Re_ hello", "<null>", "Hi"}));
    EXPECT_EQ(box.sink.done, 1);
}

TEST(DbxWriter, SaveNamesFilesAfterTheirSubjects) {
    struct Case {
        const char* name;
        std::vector<Opt> subjects;
        std::set<std::string> files;
    };
    // Numbers go up until a free name is found. In the second case "Hello1" takes Hello1.eml and
    // the first "Hello" takes Hello.eml; the next one finds Hello1.eml taken and becomes
    // Hello2.eml, and the last becomes Hello3.eml. Messages without a usable subject, or with one
    // too long for the path, are named message1.eml, message2.eml and so on.
    const std::vector<Case> cases = {
        {"three of one subject", {"Hello", "Hello", "Hello"}, {"Hello.eml", "Hello1.eml", "Hello2.eml"}},
        {"a Hello1 written before them",
         {"Hello1", "Hello", "Hello", "Hello"},
         {"Hello1.eml", "Hello.eml", "Hello2.eml", "Hello3.eml"}},
        {"no or empty subject", {std::nullopt, "", "x"}, {"message1.eml", "message2.eml", "x.eml"}},
        {"unsafe characters", {"Re: a/b?"}, {"Re_ a_b_.eml"}},
        {"control characters never reach a name",
         {std::string("a\x01"
                      "b")},
         {"a_b.eml"}},
        {"a name too long for the path", {std::string(240, 'L')}, {"message1.eml"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mailbox box(c.subjects);
        fs::create_directories(box.Out());
        ASSERT_TRUE(box.engine->SaveMessages(DbxRun::Save, box.data, box.Out().string()));
        const fs::path folder = box.Out() / "Inbox Recovered";
        EXPECT_EQ(box.engine->OutputFolder(), folder.string());
        // Comparing the whole set also catches a stray or overwritten file, which looking up
        // single names would miss.
        EXPECT_EQ(FileNames(folder), c.files);
        EXPECT_TRUE(box.sink.failed.empty());
    }
}

TEST(DbxWriter, SavedFilesHoldTheCarvedTextAndParse) {
    REQUIRE_TOOL("python3");
    Mailbox box({"one", "two"});
    fs::create_directories(box.Out());
    ASSERT_TRUE(box.engine->SaveMessages(DbxRun::Save, box.data, box.Out().string()));
    const fs::path folder = box.Out() / "Inbox Recovered";
    for (const auto& [name, entry] : {std::pair{"one.eml", 0}, std::pair{"two.eml", 1}}) {
        SCOPED_TRACE(name);
        const fs::path file = folder / name;
        // The carved text without the zeros that fill its last block, with
        // the "Retu" its free block cut off put back.
        std::string text = box.engine->ReadFreeMessage(box.data.m_vecEntries[entry].nFirstBlock);
        // The read returns the full text area of the block, including the zeros after the message,
        // so the length is the same however short the message is.
        ASSERT_EQ(text.size(), kDbxFreeText);
        // Cuts the text after its last nonzero byte. If there were none, npos + 1 wraps to 0 and
        // the whole text would be erased.
        text.erase(text.find_last_not_of('\0') + 1);
        EXPECT_EQ(FileText(file), "Retu" + text);
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    const std::string script =
        "import email,sys,glob\n"
        "for f in sorted(glob.glob(sys.argv[1]+'/*.eml')):\n"
        "    m=email.message_from_bytes(open(f,'rb').read())\n"
        "    print(m['Subject'], m['To'], sep='|')\n";
    const fs::path py = box.tmp.path() / "read.py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before python3 reads it.
    std::ofstream(py) << script;
    // The quotes are needed because the folder name "Inbox Recovered" contains a blank.
    const auto run = morvane::test::RunShell("python3 '" + py.string() + "' '" + folder.string() + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "one|r@x\ntwo|r@x\n");
}

// A deleted message whose chain runs past the end of a file cut short: the
// listing says why it could not be read whole, and the save keeps what
// could be read of it and says it saved it only in part. A whole message
// beside it is saved as before.
TEST(DbxWriter, AMessageCutByTheEndOfTheFileIsPartlySaved) {
    const std::string head = "rn-Path: <p@x>\r\nFrom: a@x\r\nSubject: cut\r\n\r\n";
    // The 600 letters push the text past one block, so the message needs a chain of two.
    const std::string body = head + std::string(600, 'b') + "\r\n";
    struct Case {
        const char* name;
        uint32_t lastNext;  // of the cut message's last block here
        uint64_t size;      // the file cut to
        uint32_t block;     // the block the reason names
        size_t kept;        // bytes of the message saved
    };
    const std::string message = "Retu" + body;  // with the lost bytes put back
    // File offset at which the text of the third slot starts, after that block's header.
    const uint64_t thirdText = DbxGen::Slot(2) + kDbxFreeHeader;
    // In the first case both blocks are intact and only the link to slot 9 leads past the end, so
    // no text is lost. In the second the file stops 100 bytes into the second block's text, which
    // leaves the 4 restored bytes, one full block of text and those 100 bytes.
    const std::vector<Case> cases = {
        {"its next block lies past the end", DbxGen::Slot(9), DbxGen::Slot(3), DbxGen::Slot(9), message.size()},
        {"the file ends inside its last block", 0, thirdText + 100, DbxGen::Slot(2), 4 + kDbxFreeText + 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        DbxGen gen;
        gen.Free("rn-Path: <p@x>\r\nFrom: w@x\r\nSubject: whole\r\n\r\nbody\r\n", {DbxGen::Slot(0)});
        gen.Free(body, {DbxGen::Slot(1), DbxGen::Slot(2)}, c.lastNext);
        gen.Grow(DbxGen::Slot(4));
        // Cuts the file to the exact size of the case. This has to come after the blocks are
        // written and before the save to disk.
        gen.Bytes().resize(c.size);
        const std::string path = (tmp.path() / "Inbox.dbx").string();
        gen.Save(path);
        DbxRecordingSink sink;
        CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
        DbxData data;
        data.m_strFilePath = path;
        data.m_strFileName = "Inbox.dbx";
        engine.ScanFile(data);
        ASSERT_EQ(data.m_vecEntries.size(), 2u);
        char where[96];
        std::snprintf(where, sizeof where, "(block 0x%X, the file ends at 0x%llX)", c.block,
                      static_cast<unsigned long long>(c.size));
        const std::string why = "its blocks run past the end of the file " + std::string(where);
        EXPECT_EQ(data.m_vecEntries[0].pszCut, std::nullopt);
        // The reason is already known after the scan, and the save below must report the same text
        // for row 1.
        EXPECT_EQ(data.m_vecEntries[1].pszCut, Opt(why));

        const fs::path out = tmp.path() / "out";
        fs::create_directories(out);
        ASSERT_TRUE(engine.SaveMessages(DbxRun::Save, data, out.string()));
        // A partly saved message also counts as saved, so the figures are 2 saved, 0 not saved and
        // 1 partly saved, and the run as a whole succeeds.
        EXPECT_EQ(engine.SavedCount(), 2);
        EXPECT_EQ(engine.NotSavedCount(), 0);
        EXPECT_EQ(engine.PartlySavedCount(), 1);
        EXPECT_EQ(sink.partly, (std::vector<std::pair<int, std::string>>{{1, why}}));
        // What could be read of it.
        EXPECT_EQ(FileText(out / "Inbox Recovered" / "cut.eml"), message.substr(0, c.kept));
    }
}

TEST(DbxWriter, SaveSkipsUncheckedEntries) {
    Mailbox box({"a", "b", "c"});
    box.data.m_vecEntries[1].bChecked = false;
    fs::create_directories(box.Out());
    ASSERT_TRUE(box.engine->SaveMessages(DbxRun::Save, box.data, box.Out().string()));
    EXPECT_EQ(FileNames(box.Out() / "Inbox Recovered"), (std::set<std::string>{"a.eml", "c.eml"}));
    // The last status is the subject of the last message saved, so the run went on past the
    // unchecked entry.
    EXPECT_EQ(box.sink.statuses.back(), "c");
}

TEST(DbxWriter, FolderClashTakesTheNextNumber) {
    Mailbox box({"a"});
    // The existing folder is empty and is still not reused. The first run goes to "Inbox
    // Recovered1" and the second to "Inbox Recovered2", and the message is called a.eml in both
    // because each folder starts without files.
    fs::create_directories(box.Out() / "Inbox Recovered");
    ASSERT_TRUE(box.engine->SaveMessages(DbxRun::Save, box.data, box.Out().string()));
    EXPECT_EQ(FileNames(box.Out() / "Inbox Recovered1"), (std::set<std::string>{"a.eml"}));
    ASSERT_TRUE(box.engine->SaveMessages(DbxRun::Save, box.data, box.Out().string()));
    EXPECT_EQ(FileNames(box.Out() / "Inbox Recovered2"), (std::set<std::string>{"a.eml"}));
}

TEST(DbxWriter, MissingOutputFolderIsReportedNotRetriedForever) {
    Mailbox box({"a"});
    // The parent does not exist, so creating the folder fails for a reason that a higher number
    // cannot cure. The run must end with one error naming the first path tried.
    const fs::path missing = box.Out() / "no" / "such";
    EXPECT_FALSE(box.engine->SaveMessages(DbxRun::Save, box.data, missing.string()));
    EXPECT_EQ(box.sink.errors,
              (std::vector<std::string>{"Error creating folder. " + (missing / "Inbox Recovered").string()}));
}

TEST(DbxWriter, FullFoldersMoveOnToNumberedSubFolders) {
    Mailbox box({"m1", "m2", "m3", "m4", "m5"});
    // This engine takes two messages per folder. It has not scanned the file itself and saves from
    // the entries the first engine put into the data.
    box.engine = std::make_unique<CDbxEngine>(box.sink, DbxSettings{0, 2});
    fs::create_directories(box.Out());
    ASSERT_TRUE(box.engine->SaveMessages(DbxRun::Save, box.data, box.Out().string()));
    const fs::path folder = box.Out() / "Inbox Recovered";
    // Five messages at two per folder give m1 and m2 here, m3 and m4 in the first subfolder and m5
    // in the second. Both subfolders lie directly in the main folder and are not nested in each
    // other.
    EXPECT_EQ(FileNames(folder),
              (std::set<std::string>{"accidentaldeleted1", "accidentaldeleted2", "m1.eml", "m2.eml"}));
    EXPECT_EQ(FileNames(folder / "accidentaldeleted1"), (std::set<std::string>{"m3.eml", "m4.eml"}));
    EXPECT_EQ(FileNames(folder / "accidentaldeleted2"), (std::set<std::string>{"m5.eml"}));
}

TEST(DbxWriter, PreviewTwiceTakesAMessageName) {
    Mailbox box({"Hello", "Other"});
    // Not created by the test, so the preview run has to make this folder itself, unlike a save
    // into a missing output folder.
    const fs::path preview = box.tmp.path() / "preview";
    ASSERT_TRUE(box.engine->SaveMessages(DbxRun::Preview, box.data, preview.string(), 0));
    ASSERT_TRUE(box.engine->SaveMessages(DbxRun::Preview, box.data, preview.string(), 0));
    EXPECT_EQ(box.sink.clearPreviews, 2);
    ASSERT_EQ(box.sink.previews.size(), 2u);
    EXPECT_EQ(box.sink.previews[0], (preview / "Hello.eml").string());
    // Hello.eml is still there from the first preview, and the second one falls back to a message
    // name instead of Hello1.eml.
    EXPECT_EQ(box.sink.previews[1], (preview / "message1.eml").string());
    EXPECT_EQ(box.engine->PreviewEml(), box.sink.previews[1]);
    // A row outside the entries writes nothing.
    ASSERT_TRUE(box.engine->SaveMessages(DbxRun::Preview, box.data, preview.string(), 7));
    EXPECT_EQ(box.sink.previews.size(), 2u);
}

TEST(DbxWriter, MessageThatCannotBeWrittenIsReported) {
    Mailbox box({"Hello"});
    const fs::path preview = box.tmp.path() / "preview";
    // Every name the message could take is already a folder.
    fs::create_directories(preview / "Hello.eml");
    // The bound is inclusive, so every number up to the limit of tries is blocked along with the
    // plain name.
    for (int i = 1; i <= kDbxCollisionTries; ++i)
        fs::create_directories(preview / ("Hello" + std::to_string(i) + ".eml"));
    // The result is not checked; the failure is read from the sink, which gets the row, and from
    // the engine's counter.
    box.engine->SaveMessages(DbxRun::Preview, box.data, preview.string(), 0);
    EXPECT_EQ(box.sink.failed, (std::vector<int>{0}));
    EXPECT_EQ(box.engine->WriteFailures(), 1);
    // No preview may be announced for a message that has no file.
    EXPECT_TRUE(box.sink.previews.empty());
}

}  // namespace
}  // namespace morvane::dbx::test
