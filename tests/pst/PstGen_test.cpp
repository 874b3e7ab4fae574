// The test-side PST writer, checked by real readers: pffinfo, lspst,
// readpst and pffexport accept each generated variant and show the folders,
// messages and attachment bytes that were written.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "PstGen.h"
#include "TestPaths.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

struct GenToolResult {
    int status = -1;
    std::string output;
};

std::string GenQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a command line; stdout and stderr together.
GenToolResult GenRun(const std::string& command) {
    GenToolResult r;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
    r.status = pclose(pipe);
    return r;
}

// Every regular file under dir, concatenated.
std::string GenTreeText(const fs::path& dir) {
    std::string all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const auto bytes = ReadBytes(it->path());
        all.append(bytes.begin(), bytes.end());
        all += '\n';
    }
    return all;
}

std::vector<uint8_t> GenPattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> b(size);
    uint32_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(i < 256 ? i : (x >> 16));  // every byte value first
    }
    return b;
}

struct GenMail {
    const char* subject;
    const char* senderName;
    const char* senderEmail;
    const char* body;
};

constexpr GenMail kGenMails[] = {
    {"Quarterly report draft", "Alice Archer", "alice@example.com", "Numbers for the quarter are attached below."},
    {"Lunch on Friday", "Bob Brenner", "bob@example.org", "Shall we meet at noon by the river?"},
    {"Photos from the trip", "Carol Crane", "carol@example.net", "The pictures are in the attachment."},
};
constexpr size_t kGenAttachmentBytes = 20000;  // three blocks: an XBLOCK (or XXBLOCK) in a subnode

PstGenSpec GenSampleSpec(PstGenFormat format, PstGenCrypt crypt, size_t maxLeaf = 0) {
    // Small trees come with XXBLOCKs: two ids per XBLOCK.
    PstGenSpec spec;
    spec.format = format;
    spec.crypt = crypt;
    spec.storeName = "Generated Store";
    spec.maxLeafEntries = maxLeaf;
    spec.maxXBlockIds = maxLeaf ? 2 : 0;
    PstGenFolder inbox;
    inbox.name = "Inbox";
    for (const auto& mail : kGenMails) {
        PstGenMessage m;
        m.subject = mail.subject;
        m.senderName = mail.senderName;
        m.senderEmail = mail.senderEmail;
        m.body = mail.body;
        m.recipients = {{"Dana Dorsey", "dana@example.com", 1}, {"Eve Ellis", "eve@example.com", 2}};
        inbox.messages.push_back(std::move(m));
    }
    inbox.messages.back().attachments.push_back({"trip-notes.bin", GenPattern(kGenAttachmentBytes, 7), "image/jpeg"});
    PstGenFolder archive;
    archive.name = "Archive 2020";
    PstGenMessage old;
    old.subject = "Old minutes";
    old.senderName = "Frank Fisher";
    old.senderEmail = "frank@example.com";
    old.body = "Minutes of the meeting.";
    archive.messages.push_back(old);
    inbox.subfolders.push_back(archive);
    spec.folders.push_back(inbox);
    PstGenFolder sent;
    sent.name = "Sent Items";
    PstGenMessage reply;
    reply.subject = "Re: Lunch on Friday";
    reply.senderName = "Dana Dorsey";
    reply.senderEmail = "dana@example.com";
    reply.body = "Noon works for me.";
    reply.recipients = {{"Bob Brenner", "bob@example.org", 1}};
    sent.messages.push_back(reply);
    PstGenFolder drafts;
    drafts.name = "Drafts";  // stays empty
    spec.folders.push_back(drafts);
    spec.folders.push_back(sent);
    return spec;
}

struct GenVariant {
    const char* name;
    PstGenFormat format;
    PstGenCrypt crypt;
    size_t maxLeaf;
};

void PrintTo(const GenVariant& v, std::ostream* os) { *os << v.name; }

const GenVariant kGenVariants[] = {
    {"UnicodePlain", PstGenFormat::Unicode, PstGenCrypt::None, 0},
    {"UnicodePermute", PstGenFormat::Unicode, PstGenCrypt::Permute, 0},
    {"UnicodeCyclic", PstGenFormat::Unicode, PstGenCrypt::Cyclic, 0},
    {"AnsiPlain", PstGenFormat::Ansi, PstGenCrypt::None, 0},
    {"AnsiPermute", PstGenFormat::Ansi, PstGenCrypt::Permute, 0},
    {"UnicodeTwoLevels", PstGenFormat::Unicode, PstGenCrypt::Permute, 4},
    {"AnsiTwoLevels", PstGenFormat::Ansi, PstGenCrypt::Cyclic, 5},
};

class PstGenPeers : public ::testing::TestWithParam<GenVariant> {
protected:
    void SetUp() override {
        const auto& v = GetParam();
        m_file = m_dir.path() / (std::string(v.name) + ".pst");
        std::string error;
        ASSERT_TRUE(Write(m_file, GenSampleSpec(v.format, v.crypt, v.maxLeaf), error, &m_report)) << error;
    }
    TempDir m_dir;
    fs::path m_file;
    PstGenReport m_report;
};

TEST_P(PstGenPeers, PffinfoAcceptsTheFile) {
    REQUIRE_TOOL("pffinfo");
    const auto r = GenRun("pffinfo " + GenQuote(m_file.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Personal Folder File information"), std::string::npos) << r.output;
    const char* encryption[] = {"none", "compressible", "high"};
    EXPECT_NE(r.output.find(encryption[static_cast<int>(GetParam().crypt)]), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(GetParam().format == PstGenFormat::Unicode ? "64-bit" : "32-bit"), std::string::npos)
        << r.output;
}

TEST_P(PstGenPeers, LspstListsFoldersAndMessages) {
    REQUIRE_TOOL("lspst");
    const auto r = GenRun("lspst " + GenQuote(m_file.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* folder : {"Inbox", "Archive 2020", "Sent Items"}) {
        EXPECT_NE(r.output.find(folder), std::string::npos) << folder << "\n" << r.output;
    }
    for (const auto& mail : kGenMails) {
        EXPECT_NE(r.output.find(mail.subject), std::string::npos) << mail.subject << "\n" << r.output;
        EXPECT_NE(r.output.find(mail.senderName), std::string::npos) << mail.senderName << "\n" << r.output;
    }
    EXPECT_NE(r.output.find("Old minutes"), std::string::npos) << r.output;
}

TEST_P(PstGenPeers, ReadpstExportsSubjectsSendersAndBodies) {
    REQUIRE_TOOL("readpst");
    const fs::path out = m_dir.path() / "readpst";
    fs::create_directories(out);
    const auto r = GenRun("readpst -j 0 -q -o " + GenQuote(out.string()) + " " + GenQuote(m_file.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string text = GenTreeText(out);
    for (const auto& mail : kGenMails) {
        EXPECT_NE(text.find(std::string("Subject: ") + mail.subject), std::string::npos) << mail.subject;
        EXPECT_NE(text.find(mail.senderEmail), std::string::npos) << mail.senderEmail;
        EXPECT_NE(text.find(mail.body), std::string::npos) << mail.body;
    }
    EXPECT_NE(text.find("Minutes of the meeting."), std::string::npos);
    EXPECT_NE(text.find("trip-notes.bin"), std::string::npos);
}

TEST_P(PstGenPeers, PffexportWritesTheAttachmentBytes) {
    REQUIRE_TOOL("pffexport");
    const fs::path target = m_dir.path() / "pff";
    const auto r = GenRun("pffexport -q -m all -t " + GenQuote(target.string()) + " " + GenQuote(m_file.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    fs::path found;
    std::string texts;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(m_dir.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string name = it->path().filename().string();
        if (name.size() >= 14 && name.ends_with("trip-notes.bin")) found = it->path();  // "1_trip-notes.bin"
        if (it->path().extension() == ".txt") {
            const auto b = ReadBytes(it->path());
            texts.append(b.begin(), b.end());
        }
    }
    ASSERT_FALSE(found.empty()) << "no exported attachment\n" << r.output;
    EXPECT_EQ(ReadBytes(found), GenPattern(kGenAttachmentBytes, 7));
    for (const auto& mail : kGenMails) {
        EXPECT_NE(texts.find(mail.subject), std::string::npos) << mail.subject;
        EXPECT_NE(texts.find(mail.body), std::string::npos) << mail.body;
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, PstGenPeers, ::testing::ValuesIn(kGenVariants),
                         [](const auto& info) { return std::string(info.param.name); });

// Levels of a tree whose leaves hold leafCap entries and whose inner pages
// hold innerCap.
uint32_t GenExpectedLevels(size_t entries, size_t leafCap, size_t innerCap) {
    uint32_t levels = 1;
    for (size_t pages = (entries + leafCap - 1) / leafCap; pages > 1; pages = (pages + innerCap - 1) / innerCap) {
        ++levels;
    }
    return levels;
}

TEST(PstGen, TreeLevelsFollowThePageCapacity) {
    TempDir dir;
    const struct {
        PstGenFormat format;
        size_t maxLeaf;
        size_t nbtCap, bbtCap, innerCap;
    } cases[] = {
        {PstGenFormat::Unicode, 0, 15, 20, 20},
        {PstGenFormat::Unicode, 4, 4, 4, 4},
        {PstGenFormat::Ansi, 0, 31, 41, 41},
        {PstGenFormat::Ansi, 3, 3, 3, 3},
    };
    for (const auto& c : cases) {
        PstGenReport report;
        std::string error;
        ASSERT_TRUE(
            Write(dir.path() / "levels.pst", GenSampleSpec(c.format, PstGenCrypt::None, c.maxLeaf), error, &report))
            << error;
        EXPECT_EQ(report.nbtLevels, GenExpectedLevels(report.nodes.size(), c.nbtCap, c.innerCap)) << c.maxLeaf;
        EXPECT_EQ(report.bbtLevels, GenExpectedLevels(report.blockCount, c.bbtCap, c.innerCap)) << c.maxLeaf;
        if (c.maxLeaf > 0) {
            EXPECT_GE(report.nbtLevels, 2u);
            EXPECT_GE(report.bbtLevels, 3u);
        }
        EXPECT_EQ(report.fileSize, fs::file_size(dir.path() / "levels.pst"));
        EXPECT_EQ(report.messageNids.size(), 5u);
    }
}

// Heaps over several blocks and tables whose rows live in a subnode: a
// message with 300 text properties and one with 200 recipients.
TEST(PstGen, LargeHeapsAndTablesReachThePeers) {
    REQUIRE_TOOL("readpst");
    REQUIRE_TOOL("pffexport");
    TempDir dir;
    const fs::path file = dir.path() / "large.pst";
    PstGenSpec spec;
    spec.crypt = PstGenCrypt::Permute;
    PstGenFolder folder;
    folder.name = "Large";
    PstGenMessage wide;
    wide.subject = "Many properties";
    wide.senderName = "Wendy Wide";
    wide.senderEmail = "wendy@example.com";
    wide.body = "Body after many properties.";
    for (uint16_t i = 0; i < 300; ++i) {
        wide.extraProps.push_back(
            PstGenProp::Text(static_cast<uint16_t>(0x0100 + 4 * i), "value " + std::to_string(i)));
    }
    folder.messages.push_back(wide);
    PstGenMessage crowd;
    crowd.subject = "Everyone invited";
    crowd.senderName = "Carl Crowd";
    crowd.senderEmail = "carl@example.com";
    crowd.body = "See you all.";
    for (int i = 0; i < 200; ++i) {
        crowd.recipients.push_back({"Guest " + std::to_string(i), "guest" + std::to_string(i) + "@example.com", 1});
    }
    folder.messages.push_back(crowd);
    spec.folders.push_back(folder);
    PstGenReport report;
    std::string error;
    ASSERT_TRUE(Write(file, spec, error, &report)) << error;
    ASSERT_EQ(report.messageNids.size(), 2u);
    for (const auto& n : report.nodes) {
        if (n.nid == report.messageNids[0]) {
            EXPECT_NE(n.dataBid & 2, 0u) << "heap of one block";
        }
    }

    const fs::path out = dir.path() / "readpst";
    fs::create_directories(out);
    const auto r = GenRun("readpst -j 0 -q -o " + GenQuote(out.string()) + " " + GenQuote(file.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string text = GenTreeText(out);
    for (const char* s : {"Subject: Many properties", "Body after many properties.", "Subject: Everyone invited",
                          "Guest 0", "Guest 199"}) {
        EXPECT_NE(text.find(s), std::string::npos) << s;
    }
    const auto x = GenRun("pffexport -q -m all -t " + GenQuote((dir.path() / "pff").string()) + " " +
                          GenQuote(file.string()));
    EXPECT_EQ(x.status, 0) << x.output;
    const std::string exported = GenTreeText(dir.path() / "pff.export");
    for (const char* s :
         {"Many properties", "Body after many properties.", "guest0@example.com", "guest199@example.com"}) {
        EXPECT_NE(exported.find(s), std::string::npos) << s;
    }
}

// Over 447 properties the property BTH gets an index level. libpst reads
// only flat property BTHs, so pffexport is the peer here.
TEST(PstGen, PropertyTreeWithIndexLevelReachesPffexport) {
    REQUIRE_TOOL("pffexport");
    TempDir dir;
    const fs::path file = dir.path() / "levels.pst";
    for (PstGenFormat format : {PstGenFormat::Unicode, PstGenFormat::Ansi}) {
        PstGenSpec spec;
        spec.format = format;
        PstGenFolder folder;
        folder.name = "Wide";
        PstGenMessage m;
        m.subject = "Six hundred properties";
        m.senderName = "Wendy Wide";
        m.senderEmail = "wendy@example.com";
        m.body = "Body behind an index level.";
        for (uint16_t i = 0; i < 600; ++i)
            m.extraProps.push_back(PstGenProp::Long(static_cast<uint16_t>(0x0100 + 4 * i), i));
        folder.messages.push_back(m);
        spec.folders.push_back(folder);
        std::string error;
        ASSERT_TRUE(Write(file, spec, error)) << error;
        const fs::path target = dir.path() / (format == PstGenFormat::Unicode ? "u" : "a");
        const auto x = GenRun("pffexport -q -m all -t " + GenQuote(target.string()) + " " + GenQuote(file.string()));
        EXPECT_EQ(x.status, 0) << x.output;
        const std::string exported = GenTreeText(target.string() + ".export");
        EXPECT_NE(exported.find("Six hundred properties"), std::string::npos);
        EXPECT_NE(exported.find("Body behind an index level."), std::string::npos);
    }
}

std::string GenFileText(const fs::path& file) {
    const auto b = ReadBytes(file);
    return std::string(b.begin(), b.end());
}

// An attached message (with its own recipient and attachment) and plain
// attachments, with the message's subnodes in one SLBLOCK or spread over
// SLBLOCKs under an SIBLOCK. libpst reads single-SLBLOCK trees only, so
// readpst checks the first layout and pffexport both.
TEST(PstGen, EmbeddedMessageAndSubnodeIndexReachThePeers) {
    REQUIRE_TOOL("pffexport");
    REQUIRE_TOOL("readpst");
    TempDir dir;
    for (PstGenFormat format : {PstGenFormat::Unicode, PstGenFormat::Ansi}) {
        for (size_t maxSub : {size_t{0}, size_t{2}}) {
            PstGenSpec spec;
            spec.format = format;
            spec.crypt = PstGenCrypt::Cyclic;
            spec.maxSubnodeEntries = maxSub;
            auto inner = std::make_shared<PstGenMessage>();
            inner->subject = "Inner message";
            inner->senderName = "Ian Inner";
            inner->senderEmail = "ian@example.com";
            inner->body = "Inner body text.";
            inner->recipients = {{"Irene Ink", "irene@example.com", 1}};
            inner->attachments.push_back({"inner.txt", {'h', 'i', '!'}, "text/plain"});
            PstGenMessage outer;
            outer.subject = "Outer message";
            outer.senderName = "Olga Outer";
            outer.senderEmail = "olga@example.com";
            outer.body = "Outer body.";
            PstGenAttachment attached;
            attached.filename = "Inner message";
            attached.embedded = inner;
            outer.attachments.push_back(attached);
            outer.attachments.push_back({"one.txt", {'1'}, "text/plain"});
            outer.attachments.push_back({"two.txt", {'2', '2'}, "text/plain"});
            PstGenFolder inbox;
            inbox.name = "Inbox";
            inbox.messages.push_back(outer);
            spec.folders.push_back(inbox);
            const std::string tag = std::string(format == PstGenFormat::Unicode ? "u" : "a") + std::to_string(maxSub);
            const fs::path file = dir.path() / (tag + ".pst");
            std::string error;
            ASSERT_TRUE(Write(file, spec, error)) << error;

            const fs::path target = dir.path() / tag;
            const auto x = GenRun("pffexport -q -m all -t " + GenQuote(target.string()) + " " +
                                  GenQuote(file.string()));
            EXPECT_EQ(x.status, 0) << tag << "\n" << x.output;
            std::map<std::string, std::string> files;  // file name -> text
            std::error_code ec;
            const fs::path root = target.string() + ".export";
            for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                if (it->is_regular_file()) files[it->path().filename().string()] += GenFileText(it->path());
            }
            EXPECT_EQ(files["1_inner.txt"], "hi!") << tag;
            EXPECT_EQ(files["2_one.txt"], "1") << tag;
            EXPECT_EQ(files["3_two.txt"], "22") << tag;
            EXPECT_NE(files["Message.txt"].find("Inner body text."), std::string::npos) << tag;
            EXPECT_NE(files["OutlookHeaders.txt"].find("Inner message"), std::string::npos) << tag;
            EXPECT_NE(files["Recipients.txt"].find("irene@example.com"), std::string::npos) << tag;

            if (maxSub != 0) continue;
            const fs::path out = dir.path() / (tag + "-readpst");
            fs::create_directories(out);
            const auto r = GenRun("readpst -j 0 -q -o " + GenQuote(out.string()) + " " + GenQuote(file.string()));
            EXPECT_EQ(r.status, 0) << r.output;
            const std::string text = GenTreeText(out);
            for (const char* want : {"Subject: Outer message", "Subject: Inner message", "Inner body text.",
                                     "filename=\"inner.txt\"", "filename=\"two.txt\""}) {
                EXPECT_NE(text.find(want), std::string::npos) << tag << " " << want;
            }
        }
    }
}

// Damaged and unusual structures the readers must survive: an attachment
// row without its object, and a folder whose nid sorts after its messages
// (so children come before their parent in the NBT leaves).
TEST(PstGen, MissingAttachmentObjectAndLateParent) {
    REQUIRE_TOOL("readpst");
    REQUIRE_TOOL("lspst");
    TempDir dir;
    const fs::path file = dir.path() / "odd.pst";
    PstGenSpec spec;
    spec.format = PstGenFormat::Ansi;
    spec.maxLeafEntries = 3;
    PstGenFolder folder;
    folder.name = "Late Parent";
    folder.nidIndex = 0x30000;  // nid 0x600002, above every message nid
    PstGenMessage m;
    m.subject = "Has a ghost attachment";
    m.senderName = "Gus Ghost";
    m.senderEmail = "gus@example.com";
    m.body = "One attachment object is missing.";
    m.attachments.push_back({"real.txt", {'o', 'k'}, "text/plain"});
    PstGenAttachment ghost;
    ghost.filename = "ghost.bin";
    ghost.omitObject = true;
    m.attachments.push_back(ghost);
    folder.messages.push_back(m);
    spec.folders.push_back(folder);
    PstGenReport report;
    std::string error;
    ASSERT_TRUE(Write(file, spec, error, &report)) << error;
    ASSERT_EQ(report.messageNids.size(), 1u);
    EXPECT_LT(report.messageNids[0], 0x600002u);
    EXPECT_GE(report.nbtLevels, 2u);

    const auto l = GenRun("lspst " + GenQuote(file.string()));
    EXPECT_NE(l.output.find("Folder \"Late Parent\""), std::string::npos) << l.output;
    EXPECT_NE(l.output.find("Has a ghost attachment"), std::string::npos) << l.output;
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const auto r = GenRun("readpst -j 0 -q -o " + GenQuote(out.string()) + " " + GenQuote(file.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string text = GenTreeText(out);
    EXPECT_NE(text.find("filename=\"real.txt\""), std::string::npos);
    EXPECT_EQ(text.find("ghost.bin"), std::string::npos);
}

// Text other than ASCII is written as UTF-16 (surrogate pairs included):
// lspst shows it back as the UTF-8 it came from.
TEST(PstGen, NonAsciiTextRoundTripsThroughLspst) {
    REQUIRE_TOOL("lspst");
    TempDir dir;
    const fs::path file = dir.path() / "cyrillic.pst";
    PstGenSpec spec;
    PstGenFolder folder;
    folder.name = "Входящие";
    PstGenMessage m;
    m.subject = "Привет мир \xF0\x9F\x98\x80";  // U+1F600 needs a surrogate pair
    m.senderName = "Иван Ёлкин";
    m.senderEmail = "ivan@example.com";
    m.body = "Тело письма.";
    folder.messages.push_back(m);
    spec.folders.push_back(folder);
    std::string error;
    ASSERT_TRUE(Write(file, spec, error)) << error;
    const auto r = GenRun("lspst " + GenQuote(file.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Folder \"Входящие\""), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("From: Иван Ёлкин\tSubject: Привет мир \xF0\x9F\x98\x80"), std::string::npos) << r.output;
}

// The name-to-id map as libpst loads it (its debug log names each mapping).
TEST(PstGen, NamedPropertiesReachReadpst) {
    REQUIRE_TOOL("readpst");
    TempDir dir;
    const fs::path file = dir.path() / "names.pst";
    PstGenSpec spec;
    spec.namedProps = {{5, 3, 0x8205, ""}, {0, 2, 0, "Keywords"}, {2, 3, 0x8530, ""}};  // not sorted by index
    PstGenFolder folder;
    folder.name = "Inbox";
    spec.folders.push_back(folder);
    std::string error;
    ASSERT_TRUE(Write(file, spec, error)) << error;
    const fs::path log = dir.path() / "debug.log";
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const auto r = GenRun("readpst -j 0 -q -d " + GenQuote(log.string()) + " -o " + GenQuote(out.string()) + " " +
                          GenQuote(file.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string text = GenFileText(log);
    for (const char* want : {"Mapped attribute 0x8005 to 0x8205", "Mapped attribute 0x8000 to Keywords",
                             "Mapped attribute 0x8002 to 0x8530"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want;
    }
}

// A contact: a non-mail item made of its class and extra properties.
TEST(PstGen, ContactItemReachesThePeers) {
    REQUIRE_TOOL("readpst");
    TempDir dir;
    const fs::path file = dir.path() / "contact.pst";
    PstGenSpec spec;
    spec.format = PstGenFormat::Ansi;
    PstGenFolder contacts;
    contacts.name = "Contacts";
    contacts.containerClass = "IPF.Contact";
    PstGenMessage c;
    c.messageClass = "IPM.Contact";
    c.subject = "Hannah Hill";
    c.extraProps = {PstGenProp::Text(0x3001, "Hannah Hill"), PstGenProp::Text(0x3A06, "Hannah"),
                    PstGenProp::Text(0x3A11, "Hill"), PstGenProp::Text(0x3A08, "+1 555 0100"),
                    PstGenProp::Text(0x3A16, "Hill Industries")};
    contacts.messages.push_back(c);
    spec.folders.push_back(contacts);
    std::string error;
    ASSERT_TRUE(Write(file, spec, error)) << error;
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const auto r = GenRun("readpst -j 0 -q -o " + GenQuote(out.string()) + " " + GenQuote(file.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string text = GenTreeText(out);
    for (const char* line : {"BEGIN:VCARD", "N:Hill;Hannah;", "+1 555 0100", "ORG:Hill Industries"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

// Known values from an independent CRC-32 (zlib's, with MS-PST's start and
// end): ~crc32(data, 0xFFFFFFFF).
TEST(PstGen, CrcMatchesKnownValues) {
    const std::string digits = "123456789";
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(PstGenCrc(nullptr, 0), 0u);
    EXPECT_EQ(PstGenCrc(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0x2DFD2D88u);
    EXPECT_EQ(PstGenCrc(all.data(), all.size()), 0x2493092Bu);
}

uint64_t GenLe(const std::vector<uint8_t>& b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(b[at + i]) << (8 * i);
    return v;
}

// The CRC and signature agree with a file written by the real mail client:
// header CRCs, the BBT root page's trailer and the first blocks' trailers
// (CRC over the stored, encoded bytes).
TEST(PstGen, CrcAndSignatureAgreeWithARealFile) {
    const fs::path file = SharedDir() / "fixtures" / "pst" / "test_sample.pst";
    if (!fs::exists(file)) GTEST_SKIP() << "sample PST missing: " << file;
    const auto f = ReadBytes(file);
    ASSERT_GT(f.size(), 0x4400u);
    EXPECT_EQ(PstGenCrc(f.data() + 8, 471), GenLe(f, 4, 4));
    EXPECT_EQ(PstGenCrc(f.data() + 8, 516), GenLe(f, 524, 4));
    uint64_t ib = GenLe(f, 240, 8);
    for (int depth = 0; depth < 4; ++depth) {
        ASSERT_LE(ib + 512, f.size());
        EXPECT_EQ(PstGenCrc(f.data() + ib, 496), GenLe(f, ib + 500, 4));
        EXPECT_EQ(PstGenSignature(ib, GenLe(f, ib + 504, 8)), GenLe(f, ib + 498, 2));
        if (f[ib + 491] == 0) break;
        ib = GenLe(f, ib + 16, 8);  // first child's BREF.ib
    }
    ASSERT_EQ(f[ib + 491], 0) << "no BBT leaf reached";
    for (size_t i = 0; i < 4 && i < f[ib + 488]; ++i) {
        const uint64_t bid = GenLe(f, ib + i * 24, 8);
        const uint64_t at = GenLe(f, ib + i * 24 + 8, 8);
        const uint64_t cb = GenLe(f, ib + i * 24 + 16, 2);
        const uint64_t trailer = at + (cb + 16 + 63) / 64 * 64 - 16;
        ASSERT_LE(trailer + 16, f.size());
        EXPECT_EQ(PstGenCrc(f.data() + at, cb), GenLe(f, trailer + 4, 4)) << i;
        EXPECT_EQ(PstGenSignature(at, bid), GenLe(f, trailer + 2, 2)) << i;
    }
}

TEST(PstGen, EncodingsChangeBytesAndCyclicUndoesItself) {
    std::vector<uint8_t> all(512);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    auto permuted = all;
    PstGenEncode(PstGenCrypt::Permute, 0, permuted.data(), permuted.size());
    EXPECT_NE(permuted, all);
    std::vector<int> seen(256, 0);
    for (size_t i = 0; i < 256; ++i) ++seen[permuted[i]];
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 256);  // a permutation
    auto cyclic = all;
    PstGenEncode(PstGenCrypt::Cyclic, 0x12345678u, cyclic.data(), cyclic.size());
    EXPECT_NE(cyclic, all);
    PstGenEncode(PstGenCrypt::Cyclic, 0x12345678u, cyclic.data(), cyclic.size());
    EXPECT_EQ(cyclic, all);
    auto none = all;
    PstGenEncode(PstGenCrypt::None, 0x12345678u, none.data(), none.size());
    EXPECT_EQ(none, all);
}

// A deleted message keeps its blocks (its subject is still in the file) but
// no reader lists it.
TEST(PstGen, DeletedMessageLeavesBlocksButNoNode) {
    TempDir dir;
    const fs::path file = dir.path() / "deleted.pst";
    PstGenSpec spec = GenSampleSpec(PstGenFormat::Ansi, PstGenCrypt::None);
    PstGenMessage gone;
    gone.subject = "Removed secret plans";
    gone.senderName = "Grace Gale";
    gone.senderEmail = "grace@example.com";
    gone.body = "This message was deleted.";
    gone.deleted = true;
    spec.folders[0].messages.push_back(gone);
    PstGenReport report;
    std::string error;
    ASSERT_TRUE(Write(file, spec, error, &report)) << error;
    const auto bytes = ReadBytes(file);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("Removed secret plans"), std::string::npos);
    size_t deletedNodes = 0;
    for (const auto& n : report.nodes) deletedNodes += n.deleted ? 1 : 0;
    EXPECT_EQ(deletedNodes, 1u);
    if (!HaveTool("lspst")) SKIP_UNLESS_CI() << "lspst is not installed";
    const auto r = GenRun("lspst " + GenQuote(file.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Lunch on Friday"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Removed secret plans"), std::string::npos) << r.output;
}

// HideNode deletes as a PST writer deletes: the node's entry leaves its
// leaf page and its row leaves its folder's contents table. Folders of one
// mail (the table left empty), of three, and of 120 (the row matrix in a
// subnode, the heap over several blocks), in both layouts under the cyclic
// encoding: pffexport reads every table without a complaint and exports
// exactly the mails left, and lspst no longer lists the hidden ones.
TEST(PstGen, HiddenNodesLeaveTheirFoldersContentsTables) {
    REQUIRE_TOOL("pffexport");
    REQUIRE_TOOL("lspst");
    for (const PstGenFormat format : {PstGenFormat::Unicode, PstGenFormat::Ansi}) {
        SCOPED_TRACE(format == PstGenFormat::Unicode ? "Unicode" : "ANSI");
        TempDir dir;
        const fs::path file = dir.path() / "hidden.pst";
        PstGenSpec spec;
        spec.format = format;
        spec.crypt = PstGenCrypt::Cyclic;
        const auto mails = [](const std::string& prefix, int count) {
            std::vector<PstGenMessage> out(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                out[static_cast<size_t>(i)].subject = prefix + " " + std::to_string(i);
                out[static_cast<size_t>(i)].senderName = "Sender " + std::to_string(i);
                out[static_cast<size_t>(i)].body = "Body of " + prefix + " " + std::to_string(i);
            }
            return out;
        };
        spec.folders = {{"One", "IPF.Note", mails("Lone", 1), {}, 0},
                        {"Three", "IPF.Note", mails("Few", 3), {}, 0},
                        {"Many", "IPF.Note", mails("Crowd", 120), {}, 0}};
        PstGenReport report;
        std::string error;
        ASSERT_TRUE(Write(file, spec, error, &report)) << error;
        ASSERT_EQ(report.messageNids.size(), 124u);
        // The lone mail, the middle of three, the first, a middle and the last of the crowd.
        for (const size_t i : {size_t{0}, size_t{2}, size_t{4}, size_t{60}, size_t{123}})
            ASSERT_TRUE(HideNode(file, format, report, report.messageNids[i], error)) << error;

        const fs::path target = dir.path() / "pff";
        const auto x = GenRun("pffexport -q -m items -t " + GenQuote(target.string()) + " " + GenQuote(file.string()));
        EXPECT_EQ(x.status, 0) << x.output;
        EXPECT_EQ(x.output.find("unable"), std::string::npos) << x.output;
        size_t exported = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(target.string() + ".export", ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_directory() && it->path().filename().string().rfind("Message", 0) == 0) ++exported;
        EXPECT_EQ(exported, 119u);
        const auto l = GenRun("lspst " + GenQuote(file.string()));
        EXPECT_EQ(l.status, 0) << l.output;
        for (const char* gone : {"Lone 0", "Few 1", "Crowd 0", "Crowd 56", "Crowd 119"})
            EXPECT_EQ(l.output.find(std::string("Subject: ") + gone + "\n"), std::string::npos) << gone;
        EXPECT_NE(l.output.find("Subject: Crowd 57\n"), std::string::npos) << l.output;
    }
}

}  // namespace
}  // namespace morvane::test
