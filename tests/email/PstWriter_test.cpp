// New PST files: a small store (folders, mails with subjects and bodies, a
// body large enough to need a subnode and a block tree, recipients, an
// attachment by value over one block, an embedded message) is written and
// read back by pffinfo, pffexport, readpst and the program's own reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Crc32.h"
#include "FileBytes.h"
#include "PstTestIndex.h"
#include "TestPaths.h"
#include "email/MapiSession.h"
#include "email/PstWriter.h"
#include "pst/PstItem.h"
#include "pst/PstNameMap.h"

namespace morvane::mapi {
namespace {

namespace fs = std::filesystem;

// Widens each char as it stands, with no UTF-8 decoding, so callers must pass plain ASCII.
std::u16string PstWriterTestWide(const std::string& s) { return {s.begin(), s.end()}; }

// Builds a mail with just a subject, body, class and flags. The caller keeps the shared pointer
// and can still add properties, recipients or attachments before putting it in a folder or, as an
// embedded message, in an attachment.
std::shared_ptr<MessageModel> PstWriterTestMail(const std::string& subject, const std::string& body) {
    auto m = std::make_shared<MessageModel>();
    m->props[TagId(prop::kSubject)] = {PT_UNICODE, PstWriterTestWide(subject)};
    m->props[TagId(prop::kBody)] = {PT_UNICODE, PstWriterTestWide(body)};
    m->props[TagId(prop::kMessageClass)] = {PT_UNICODE, std::u16string(u"IPM.Note")};
    m->props[TagId(prop::kMessageFlags)] = {PT_LONG, int32_t{kMsgFlagRead}};
    return m;
}

// A property tag carries the property id in its high 16 bits (0x007D) and the type in its low 16
// (0x001F, a Unicode string). The property maps are keyed by the id alone, hence TagId at each
// use.
constexpr PropTag kPstWriterTestHeaders = 0x007D001F;  // the transport headers

const std::string kPstWriterTestLongBody = [] {
    std::string s;
    for (int i = 0; s.size() < 12000; ++i) s += "line " + std::to_string(i) + " of the long body\n";
    return s;
}();

// Inbox with two mails and a subfolder "Projects" with a mail that has a
// recipient, a 20000-byte attachment and an embedded message; "Deleted
// Items" empty.
StoreModel PstWriterTestStore() {
    StoreModel store;
    store.displayName = u"Exported mail";
    for (size_t i = 0; i < store.recordKey.size(); ++i) store.recordKey[i] = static_cast<uint8_t>(0x40 + i);
    store.root.name = u"Top of Personal Folders";
    // Named properties: a numeric name, a string name in PS_PUBLIC_STRINGS
    // and one in a property set of its own.
    store.names.IdOf({PsetidCommon(), uint32_t{kLidReminderSet}});
    // The returned ids are dropped because calling IdOf is enough to enter a name. The order of
    // the three calls matters: NameMapKeepsIdsAndNames expects them to have received 0x8000,
    // 0x8001 and 0x8002.
    store.names.IdOf({*ParseGuidText(u"{00020329-0000-0000-C000-000000000046}"), std::u16string(u"Keywords")});
    store.names.IdOf({*ParseGuidText(u"{12345678-9ABC-DEF0-1122-334455667788}"), std::u16string(u"x-custom")});
    auto inbox = std::make_unique<FolderModel>();
    inbox->name = u"Inbox";
    inbox->containerClass = u"IPF.Note";
    inbox->messages.push_back(PstWriterTestMail("Hello there", "First body"));
    inbox->messages.push_back(PstWriterTestMail("Long one", kPstWriterTestLongBody));
    // Three values that each fit a heap but together need a heap of
    // several blocks.
    auto spread = PstWriterTestMail("Heap over blocks", std::string(1700, 'b'));
    // In UTF-16 the body and the headers take 3400 bytes each; with the 3500 bytes of HTML that
    // makes 10300, more than the 8176 data bytes of one block. Each must also stay below the 3580
    // bytes that a single heap item may have, or it leaves the heap for a subnode and this case is
    // no longer tested.
    spread->props[TagId(kPstWriterTestHeaders)] = {PT_UNICODE, PstWriterTestWide(std::string(1700, 'h'))};
    spread->props[TagId(prop::kHtml)] = {PT_BINARY, std::vector<uint8_t>(3500, 'm')};
    inbox->messages.push_back(spread);
    auto projects = std::make_unique<FolderModel>();
    projects->name = u"Projects";
    projects->containerClass = u"IPF.Note";
    auto mail = PstWriterTestMail("With attachments", "See the files");
    RecipientModel to;
    to.props[TagId(prop::kDisplayName)] = {PT_UNICODE, std::u16string(u"Ann Example")};
    to.props[TagId(prop::kRecipientType)] = {PT_LONG, int32_t{kRecipientTo}};
    mail->recipients.push_back(to);
    AttachmentModel file;
    // 20000 bytes split into blocks of 8176, 8176 and 3648, so the value needs a block tree rather
    // than a single data block.
    std::vector<uint8_t> bytes(20000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    file.props[TagId(prop::kAttachDataBin)] = {PT_BINARY, bytes};
    file.props[TagId(prop::kAttachLongFilename)] = {PT_UNICODE, std::u16string(u"data.bin")};
    file.props[TagId(prop::kAttachMethod)] = {PT_LONG, int32_t{kAttachByValue}};
    mail->attachments.push_back(file);
    AttachmentModel inner;
    // The inner mail hangs from the attachment and from no folder, so the folders hold four mails,
    // and OwnReaderFindsSubjectsAndBodies expects four, not five.
    inner.embedded = PstWriterTestMail("Inner mail", "Inner body");
    inner.props[TagId(prop::kDisplayName)] = {PT_UNICODE, std::u16string(u"Inner mail")};
    mail->attachments.push_back(inner);
    projects->messages.push_back(mail);
    // A folder's unique_ptr is empty once moved, so each folder is filled completely before it
    // goes into its parent: Projects into Inbox first, then Inbox into the root.
    inbox->folders.push_back(std::move(projects));
    store.root.folders.push_back(std::move(inbox));
    auto deleted = std::make_unique<FolderModel>();
    deleted->name = u"Deleted Items";
    store.root.folders.push_back(std::move(deleted));
    return store;
}

// Every path and every file's text under dir, concatenated.
std::string PstWriterTestAllText(const fs::path& dir) {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Paths go in beside the contents so that a search also finds names that an export shows
        // only as a file or directory name, such as that of an empty folder.
        all += e.path().string() + "\n";
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

// An independent check of the NDB layer: the header's CRCs and roots, every
// B-tree page reached from the roots (type, CRC, signature, entry counts),
// every block the BBT lists (trailer size, id, signature, CRC) and the first
// allocation map page. Returns the problems found and the deepest page
// level.
uint64_t PstWriterTestLe(const std::vector<uint8_t>& b, size_t at, size_t n) {
    uint64_t v = 0;
    // Reads n bytes as a little-endian number by starting at the highest address: 21 42 44 4E
    // gives 0x4E444221. n may be at most 8. An offset past the end throws from at() instead of
    // reading outside the buffer.
    for (size_t i = n; i-- > 0;) v = (v << 8) | b.at(at + i);
    return v;
}
// Folds the low 32 bits of offset XOR id into 16 bits. For offset 0x14600 and id 5 the XOR is
// 0x14605, its halves are 0x0001 and 0x4605, and the signature is 0x4604. A page or block copied
// to another offset therefore normally stops matching.
uint16_t PstWriterTestSig(uint64_t ib, uint64_t bid) {
    ib ^= bid;
    return static_cast<uint16_t>((ib >> 16) ^ ib);
}

// Problems are collected as text instead of failing at once, so one run shows everything that is
// wrong with a file.
struct PstWriterTestCheck {
    std::vector<std::string> problems;
    // The highest level byte met in either tree. Leaves have level 0, so 1 or more proves that a
    // tree has an inner page.
    int deepestLevel = 0;
    // Counts the leaf entries of the block tree, including those whose offset turns out to be bad.
    size_t blocks = 0;
    size_t fmaps = 0;
};

PstWriterTestCheck PstWriterTestCheckFile(const fs::path& path) {
    PstWriterTestCheck out;
    const std::vector<uint8_t> f = test::ReadBytes(path);
    auto problem = [&](const std::string& what) { out.problems.push_back(what); };
    // 0x4600 is the end of the first allocation map page, at 0x4400. The fixed offsets read below,
    // the header and the density list page at 0x4200, all lie before it, and the direct f[...]
    // accesses rely on this early return.
    if (f.size() < 0x4600) {
        problem("file too small");
        return out;
    }
    // The four signature bytes spell "!BDN" in file order. Byte 513 is the encryption method, and
    // 0 means that blocks are stored as plain bytes.
    if (PstWriterTestLe(f, 0, 4) != 0x4E444221 || PstWriterTestLe(f, 10, 2) != 23 || f[513] != 0) problem("header");
    // Both CRCs start at offset 8, behind the signature and the partial CRC itself. The partial
    // one covers bytes 8 to 478, the full one 8 to 523, right up to its own field. A change to
    // ibFileEof at 184, for instance, alters both, so they can be computed only once the fields
    // they cover are final.
    if (PstWriterTestLe(f, 4, 4) != test::Crc32Update(0, f.data() + 8, 471)) problem("partial header CRC");
    if (PstWriterTestLe(f, 524, 4) != test::Crc32Update(0, f.data() + 8, 516)) problem("full header CRC");
    if (PstWriterTestLe(f, 184, 8) != f.size()) problem("ibFileEof");
    // Returns false only when the page does not lie wholly in the file at a multiple of 512,
    // because then nothing can be read. Any other mismatch is recorded and still gives true, so
    // the caller goes on. Map pages pass sig as false: their signature field must be 0, and their
    // id is their own offset.
    const auto checkPage = [&](uint64_t ib, uint8_t ptype, uint64_t bid, bool sig) {
        if (ib % 512 != 0 || ib + 512 > f.size()) return problem("page offset " + std::to_string(ib)), false;
        // The 16-byte trailer follows 496 bytes of content and holds the type twice, the
        // signature, the CRC and the id. The CRC covers the content only, so the trailer's other
        // fields each need a check of their own.
        if (f[ib + 496] != ptype || f[ib + 497] != ptype) problem("page type at " + std::to_string(ib));
        if (PstWriterTestLe(f, ib + 500, 4) != test::Crc32Update(0, f.data() + ib, 496))
            problem("page CRC at " + std::to_string(ib));
        if (PstWriterTestLe(f, ib + 504, 8) != bid) problem("page bid at " + std::to_string(ib));
        if (PstWriterTestLe(f, ib + 498, 2) != (sig ? PstWriterTestSig(ib, bid) : 0))
            problem("page signature at " + std::to_string(ib));
        return true;
    };
    // The file ends at the end of an allocation map's range; every map page
    // (a PMap beside every eighth AMap, an FMap every 496th from the 128th)
    // is in place and maps itself; the free space the header counts is what
    // the maps leave unset, and the density list names the ranges with free
    // space, least first.
    constexpr uint64_t kRange = 253952;
    // One map page has 496 bytes of bits, one bit for each 64-byte slot: 496 * 8 * 64 = 253952
    // bytes. The range starts with the map page itself, the first one at 0x4400.
    if ((f.size() - 0x4400) % kRange != 0) problem("file size not a whole number of map ranges");
    uint64_t freeBytes = 0;
    // Free slots by range number. Full ranges are left out, since the density list must not name
    // them.
    std::map<uint64_t, uint32_t> freeSlots;
    for (uint64_t k = 0; 0x4400 + k * kRange < f.size(); ++k) {
        const uint64_t at = 0x4400 + k * kRange;
        checkPage(at, 0x84, at, false);
        // Counts the map pages at the start of the range, so that each further one is expected
        // right after the last. Range 0 has an AMap at 0x4400 and a PMap at 0x4600. Range 128 is
        // also a multiple of 8, so there the FMap is the third page, 1024 bytes after the AMap.
        int pages = 1;
        if (k % 8 == 0) checkPage(at + 512 * pages, 0x83, at + 512 * pages, false), ++pages;
        if (k >= 128 && (k - 128) % 496 == 0) {
            checkPage(at + 512 * pages, 0x82, at + 512 * pages, false);
            ++out.fmaps;
            ++pages;
        }
        for (int p = 0; p < pages; ++p)
            if (((f[at + p / 8] << (p % 8)) & 0x80) == 0) problem("an AMap does not map the map pages");
        // A clear bit is a free slot. A range that holds nothing but its AMap has 3968 - 8 = 3960
        // free slots, or 253440 bytes.
        uint32_t slots = 0;
        for (size_t i = 0; i < 496; ++i)
            for (int bit = 0; bit < 8; ++bit) slots += (f[at + i] >> bit) & 1 ? 0 : 1;
        freeBytes += slots * 64ull;
        if (slots != 0) freeSlots[k] = slots;
        // Tested against every range, so in effect the offset of the last AMap decides.
        if (PstWriterTestLe(f, 192, 8) < at) problem("ibAMapLast before an AMap");
    }
    if (PstWriterTestLe(f, 200, 8) != freeBytes) problem("cbAMapFree");
    checkPage(0x4200, 0x86, 0x4200, false);
    // The list page has room for 119 entries; with more ranges than that having free space, the
    // count stays at 119.
    if (f[0x4201] != std::min<size_t>(freeSlots.size(), 119)) problem("density list count");
    for (size_t i = 0, last = 0; i < f[0x4201]; ++i) {
        // The low 20 bits of an entry are the range number and the high 12 its free slots:
        // 0x0A500003 means range 3 with 165 slots free. Ranges with equal space may follow each
        // other in any order, as only a drop against the previous entry is a problem.
        const uint32_t e = static_cast<uint32_t>(PstWriterTestLe(f, 0x4208 + 4 * i, 4));
        const auto it = freeSlots.find(e & 0xFFFFF);
        if (it == freeSlots.end() || std::min(it->second, 0xFFFu) != e >> 20 || (e >> 20) < last)
            problem("density list entry " + std::to_string(i));
        last = e >> 20;
    }
    if (f[248] != 0x02) problem("fAMapValid");
    // Held in a std::function so that the lambda can call itself. bid and ib come from the
    // parent's entry, or from the header for a root, so a page stored elsewhere or under another
    // id than its parent states is reported.
    std::function<void(uint64_t, uint64_t, uint8_t, int)> walk = [&](uint64_t bid, uint64_t ib, uint8_t ptype,
                                                                     int depth) {
        // The depth limit ends the recursion if damaged pages point back at each other.
        if (depth > 6 || !checkPage(ib, ptype, bid, true)) return problem("tree walk"), void();
        const size_t cEnt = f[ib + 488], cbEnt = f[ib + 490], level = f[ib + 491];
        out.deepestLevel = std::max(out.deepestLevel, static_cast<int>(level));
        // An empty leaf is allowed, as a tree may have no entries, but an inner page without
        // children is not.
        if (cEnt == 0 && level != 0) problem("empty inner page");
        // The entries must fit the 488 bytes ahead of the counters; 24-byte entries allow 20 of
        // them, 480 bytes. Returning here keeps the loop from reading counters and trailer as
        // entries.
        if (cEnt * cbEnt > 488 || cEnt > f[ib + 489]) return problem("entry count"), void();
        for (size_t i = 0; i < cEnt; ++i) {
            const size_t e = ib + i * cbEnt;
            if (level != 0) {
                // An inner entry is a key followed by the child's id and offset. Children have the
                // same page type as their parent, so ptype is passed down unchanged.
                walk(PstWriterTestLe(f, e + 8, 8), PstWriterTestLe(f, e + 16, 8), ptype, depth + 1);
            } else if (ptype == 0x80) {
                // Only the leaves of the block tree lead to blocks. Node tree leaves (type 0x81)
                // need no branch here, because their pages have already been checked.
                const uint64_t bbid = PstWriterTestLe(f, e, 8), bib = PstWriterTestLe(f, e + 8, 8);
                const size_t cb = PstWriterTestLe(f, e + 16, 2);
                // Data plus the 16-byte trailer is rounded up to whole 64-byte slots: 48 bytes of
                // data fill 64, 49 already take 128.
                const size_t total = (cb + 16 + 63) / 64 * 64;
                ++out.blocks;
                if (bib % 64 != 0 || bib + total > f.size()) {
                    problem("block offset");
                    // Only this entry is given up, because its trailer cannot be read; the page's
                    // other blocks are still checked.
                    continue;
                }
                // The trailer sits at the end of the rounded size, not right behind the data: with
                // 100 bytes of data the block takes 128 and the trailer starts at 112. The CRC
                // covers the 100 data bytes and not the padding between.
                const size_t t = bib + total - 16;
                if (PstWriterTestLe(f, t, 2) != cb || PstWriterTestLe(f, t + 8, 8) != bbid ||
                    PstWriterTestLe(f, t + 2, 2) != PstWriterTestSig(bib, bbid) ||
                    PstWriterTestLe(f, t + 4, 4) != test::Crc32Update(0, f.data() + bib, cb))
                    problem("block trailer of bid " + std::to_string(bbid));
            }
        }
    };
    // The header gives each root as an id and an offset, first for the node tree (0x81), then for
    // the block tree (0x80). Both walks add to the same result.
    walk(PstWriterTestLe(f, 216, 8), PstWriterTestLe(f, 224, 8), 0x81, 0);
    walk(PstWriterTestLe(f, 232, 8), PstWriterTestLe(f, 240, 8), 0x80, 0);
    return out;
}

// Each test gets its own directory and a freshly written file. The ASSERT in SetUp keeps the test
// body from running on a file that was not written.
class PstWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.path() / "out.pst";
        std::string error;
        ASSERT_TRUE(WritePstFile(PstWriterTestStore(), path, error)) << error;
    }
    test::TempDir dir;
    fs::path path;
};

TEST_F(PstWriterTest, PffinfoReadsTheFile) {
    REQUIRE_TOOL("pffinfo");
    const auto run = test::RunShell("pffinfo '" + path.string() + "'");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("64-bit"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Encryption type:\tnone"), std::string::npos) << run.output;
    // The store's entry ids of the IPM subtree, the wastebasket and the
    // search root resolve.
    EXPECT_NE(run.output.find("Subtree, Wastbox, Finder"), std::string::npos) << run.output;
}

TEST_F(PstWriterTest, PffexportExportsEveryMessage) {
    REQUIRE_TOOL("pffexport");
    const fs::path target = dir.path() / "export";
    const auto run = test::RunShell("pffexport -q -m all -t '" + target.string() + "' '" + path.string() + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    // pffexport appends ".export" to the name given with -t, so the results are not in target
    // itself.
    const std::string text = PstWriterTestAllText(target.string() + ".export");
    for (const std::string& want :
         std::vector<std::string>{"Hello there", "First body", "Long one", "line 465 of the long body",
                                  "With attachments", std::string(1700, 'b'), std::string(1700, 'h'), "See the files",
                                  "Inner mail", "Inner body", "Ann Example", "Projects", "Deleted Items"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
    bool found = false;
    for (const auto& e : fs::recursive_directory_iterator(target.string() + ".export")) {
        // Compared by its ending, which allows for a prefix that the tool puts before the
        // attachment's name.
        if (e.path().filename().string().ends_with("data.bin")) {
            found = true;
            EXPECT_EQ(e.file_size(), 20000u);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(PstWriterTest, ReadpstConvertsEveryMessage) {
    REQUIRE_TOOL("readpst");
    const fs::path target = dir.path() / "readpst";
    // readpst needs the directory named by -o to exist already, whereas pffexport makes its own.
    fs::create_directories(target);
    const auto run = test::RunShell("readpst -j 0 -q -o '" + target.string() + "' '" + path.string() + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string text = PstWriterTestAllText(target);
    // The converted mail carries attachments in base64, so the attachment is searched for by name
    // and not by its bytes.
    for (const char* want : {"Subject: Hello there", "First body", "Subject: Long one", "line 465 of the long body",
                             "Subject: With attachments", "data.bin"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
}

TEST_F(PstWriterTest, OwnReaderFindsSubjectsAndBodies) {
    test::PstTestFoundIndex<pst::UnicodeLayout> idx;
    ASSERT_TRUE(idx.Open(path));
    std::map<std::string, std::string> mails;
    size_t folders = 0;
    for (const auto& [nid, node] : idx.nodes) {
        // The low 5 bits of a node id are its type, 0x02 for a folder and 0x04 for a message:
        // 0x122 is a folder, 0x200024 a message. Other node types are skipped.
        if ((nid & 0x1F) == 0x02) ++folders;
        if ((nid & 0x1F) != 0x04) continue;
        auto item = idx.Read(nid);
        ASSERT_NE(item, nullptr) << nid;
        ASSERT_NE(item->pMail, nullptr) << nid;
        ASSERT_TRUE(item->pMail->pSubject && item->pMail->pSubject->pszText) << nid;
        mails[*item->pMail->pSubject->pszText] = item->pMail->pszBody.value_or("");
        if (*item->pMail->pSubject->pszText == "Heap over blocks") {
            EXPECT_EQ(item->pMail->pszTransportHeaders.value_or(""), std::string(1700, 'h'));
            EXPECT_NE(item->pMail->pszHtmlBody.value_or("").find(std::string(3500, 'm')), std::string::npos);
        }
        if (*item->pMail->pSubject->pszText == "With attachments") {
            EXPECT_EQ(item->AttachmentCount(), 2u);
        }
    }
    // The root, Top of Personal Folders, Search Root, Inbox, Projects,
    // Deleted Items.
    EXPECT_EQ(folders, 6u);
    // The size must be checked before the lookups below, because operator[] adds an empty entry
    // for a missing subject and would raise the count.
    EXPECT_EQ(mails.size(), 4u);
    EXPECT_EQ(mails["Heap over blocks"], std::string(1700, 'b'));
    EXPECT_EQ(mails["Hello there"], "First body");
    EXPECT_EQ(mails["Long one"], kPstWriterTestLongBody);
    EXPECT_EQ(mails["With attachments"], "See the files");
}

TEST_F(PstWriterTest, NameMapKeepsIdsAndNames) {
    test::PstTestFoundIndex<pst::UnicodeLayout> idx;
    ASSERT_TRUE(idx.Open(path));
    // Numeric names are stored as decimal text so that both kinds fit one map; the kind beside
    // them keeps the number 5 apart from a string "5".
    std::map<uint32_t, std::pair<uint32_t, std::string>> got;
    for (const auto& n : idx.index.namedProps)
        got[n.id] = {n.kind, n.kind == pst::kPstNamedKindNumber ? std::to_string(n.number) : n.name};
    const std::map<uint32_t, std::pair<uint32_t, std::string>> want{
        {0x8000, {pst::kPstNamedKindNumber, std::to_string(kLidReminderSet)}},
        {0x8001, {pst::kPstNamedKindString, "Keywords"}},
        {0x8002, {pst::kPstNamedKindString, "x-custom"}}};
    EXPECT_EQ(got, want);
}

TEST_F(PstWriterTest, EveryCrcAndSignatureHolds) {
    const auto check = PstWriterTestCheckFile(path);
    EXPECT_THAT(check.problems, ::testing::IsEmpty());
    // Shows that the walk really reached the blocks: an empty block tree would have yielded no
    // block problems either.
    EXPECT_GT(check.blocks, 20u);
}

// 150 mails and a 700000-byte attachment: the file spans several allocation
// maps, the node and block trees get inner pages, the contents table's rows
// go to a subnode and the attachment to a block tree of many blocks.
TEST(PstWriterLarge, SpansSeveralMapsAndTreeLevels) {
    test::TempDir dir;
    StoreModel store;
    store.displayName = u"Large";
    auto inbox = std::make_unique<FolderModel>();
    inbox->name = u"Inbox";
    for (int i = 0; i < 150; ++i)
        inbox->messages.push_back(PstWriterTestMail("Mail " + std::to_string(i), "Body " + std::to_string(i)));
    AttachmentModel big;
    // 700000 bytes make 86 blocks. A leaf page of the block tree holds at most 20 entries, so
    // these blocks alone need five leaves and with them an inner page, which the deepestLevel
    // check below relies on.
    std::vector<uint8_t> bytes(700000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 131) >> 3);
    big.props[TagId(prop::kAttachDataBin)] = {PT_BINARY, bytes};
    big.props[TagId(prop::kAttachLongFilename)] = {PT_UNICODE, std::u16string(u"big.bin")};
    inbox->messages.front()->attachments.push_back(big);
    store.root.folders.push_back(std::move(inbox));
    const fs::path path = dir.path() / "large.pst";
    std::string error;
    ASSERT_TRUE(WritePstFile(store, path, error)) << error;
    // The size beyond 0x4400 must be a whole number of ranges, as the file check requires, so more
    // than two means at least three AMaps.
    EXPECT_GT(fs::file_size(path), 0x4400u + 2 * 253952u);

    const auto check = PstWriterTestCheckFile(path);
    EXPECT_THAT(check.problems, ::testing::IsEmpty());
    EXPECT_GE(check.deepestLevel, 1);

    test::PstTestFoundIndex<pst::UnicodeLayout> idx;
    ASSERT_TRUE(idx.Open(path));
    // Equal subjects would collapse in the set, so 150 entries mean that every mail was found with
    // its own subject.
    std::set<std::string> subjects;
    for (const auto& [nid, node] : idx.nodes) {
        if ((nid & 0x1F) != 0x04) continue;
        auto item = idx.Read(nid);
        ASSERT_TRUE(item && item->pMail && item->pMail->pSubject && item->pMail->pSubject->pszText) << nid;
        subjects.insert(*item->pMail->pSubject->pszText);
    }
    EXPECT_EQ(subjects.size(), 150u);
    EXPECT_TRUE(subjects.contains("Mail 149"));

    // Placed after the checks that need no outside tool, so that those have already run.
    REQUIRE_TOOL("pffexport");
    const fs::path target = dir.path() / "export";
    const auto run = test::RunShell("pffexport -q -m all -t '" + target.string() + "' '" + path.string() + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    size_t messages = 0;
    // Stays 0 if no exported file has the attachment's name, and the last check then fails.
    uintmax_t attachment = 0;
    for (const auto& e : fs::recursive_directory_iterator(target.string() + ".export")) {
        if (e.path().filename() == "Message.txt") ++messages;
        if (e.path().filename().string().ends_with("big.bin")) attachment = e.file_size();
    }
    EXPECT_EQ(messages, 150u);
    EXPECT_EQ(attachment, 700000u);
}

// A 34 MiB attachment takes the file past the 128 map ranges that the
// header's own free map covers: the first FMap page is written at its
// place, and readers still find every byte.
TEST(PstWriterLarge, PastTheFirstFreeMap) {
    test::TempDir dir;
    StoreModel store;
    store.displayName = u"Past the free map";
    auto inbox = std::make_unique<FolderModel>();
    inbox->name = u"Inbox";
    inbox->messages.push_back(PstWriterTestMail("Big", "A big attachment"));
    AttachmentModel big;
    // 35651584 bytes, against the 32505856 that 128 ranges span. They make 4361 blocks, and as one
    // XBLOCK lists at most 1021, five are needed with an XXBLOCK above them.
    std::vector<uint8_t> bytes(34u << 20);
    // The pattern repeats only every 2 MiB, which is not a whole number of 8176-byte blocks, so
    // blocks read back in the wrong order do not line up with the expected bytes.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    // Copied and not moved, because bytes is compared with what the reader returns further down.
    big.props[TagId(prop::kAttachDataBin)] = {PT_BINARY, bytes};
    big.props[TagId(prop::kAttachLongFilename)] = {PT_UNICODE, std::u16string(u"big.bin")};
    inbox->messages.front()->attachments.push_back(std::move(big));
    store.root.folders.push_back(std::move(inbox));
    const fs::path path = dir.path() / "past.pst";
    std::string error;
    ASSERT_TRUE(WritePstFile(store, path, error)) << error;
    EXPECT_GT(fs::file_size(path), 0x4400u + 129 * 253952u);

    const auto check = PstWriterTestCheckFile(path);
    EXPECT_THAT(check.problems, ::testing::IsEmpty());
    // Ranges count from 0, so the first FMap is in range 128 and the next would come only in range
    // 624, far beyond this file.
    EXPECT_EQ(check.fmaps, 1u);

    test::PstTestFoundIndex<pst::UnicodeLayout> idx;
    ASSERT_TRUE(idx.Open(path));
    bool found = false;
    for (const auto& [nid, node] : idx.nodes) {
        if ((nid & 0x1F) != 0x04) continue;
        auto item = idx.Read(nid);
        ASSERT_TRUE(item && item->pAttachments && item->pAttachments->pData);
        EXPECT_EQ(item->pAttachments->cbData, bytes.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), item->pAttachments->pData->begin()));
        found = true;
    }
    EXPECT_TRUE(found);
    REQUIRE_TOOL("pffinfo");
    const auto run = test::RunShell("pffinfo '" + path.string() + "'");
    EXPECT_EQ(run.status, 0) << run.output;
}

// The writer the session hands its store to at Logoff: the file the session
// created is replaced by the store.
TEST(PstWriterSession, LogoffWritesTheStore) {
    test::TempDir dir;
    const fs::path path = dir.path() / "session.pst";
    Session s = Session::CreatePstStore(path, u"Session store");
    // The writer has to be in place before Logoff, and the file can be read back only after it.
    s.SetStoreWriter(WritePstFile);
    Folder inbox = s.GetDefaultStore().GetRootFolder().GetFolders().AddFolder(u"Inbox", u"IPF.Note");
    Message m = inbox.GetItems().Add(u"IPM.Note");
    m.SetSubject(u"From the session");
    m.SetBody(u"Session body");
    m.Save();
    s.Logoff();

    test::PstTestFoundIndex<pst::UnicodeLayout> idx;
    ASSERT_TRUE(idx.Open(path));
    // A vector and not a set, so that a message written twice makes the comparison fail.
    std::vector<std::string> subjects;
    for (const auto& [nid, node] : idx.nodes) {
        if ((nid & 0x1F) != 0x04) continue;
        auto item = idx.Read(nid);
        ASSERT_TRUE(item && item->pMail && item->pMail->pSubject && item->pMail->pSubject->pszText) << nid;
        subjects.push_back(*item->pMail->pSubject->pszText);
        EXPECT_EQ(item->pMail->pszBody.value_or(""), "Session body");
    }
    EXPECT_EQ(subjects, std::vector<std::string>{"From the session"});
}

// A path that cannot be written: false with a message, and nothing left
// behind.
TEST(PstWriterErrors, UnwritablePathFailsCleanly) {
    test::TempDir dir;
    // The directory "missing" is never created, so the file cannot be opened. The last check also
    // covers a writer that would create the directory or leave a temporary file next to it.
    const fs::path path = dir.path() / "missing" / "out.pst";
    std::string error;
    EXPECT_FALSE(WritePstFile(PstWriterTestStore(), path, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A recipient table would need more columns than a table can hold: the
// writer refuses the store instead of writing a table that drops values.
TEST(PstWriterErrors, TooManyRecipientColumnsFailsCleanly) {
    test::TempDir dir;
    StoreModel store;
    auto inbox = std::make_unique<FolderModel>();
    inbox->name = u"Inbox";
    auto mail = PstWriterTestMail("Wide", "Body");
    RecipientModel wide;
    // 260 different ids, 0x6000 to 0x6103, each need a column of their own, while the table header
    // counts columns in one byte. The values are four bytes each, which leaves the number of
    // columns as the limit that is hit.
    for (PropId id = 0x6000; id < 0x6000 + 260; ++id) wide.props[id] = {PT_LONG, int32_t{id}};
    mail->recipients.push_back(wide);
    inbox->messages.push_back(mail);
    store.root.folders.push_back(std::move(inbox));
    std::string error;
    EXPECT_FALSE(WritePstFile(store, dir.path() / "wide.pst", error));
    // The text is checked as well, so that a failure for some other reason does not pass for this
    // one.
    EXPECT_NE(error.find("255 columns"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Many attachments. 320: the attachment table's cells no longer fit one
// heap block with its rows, so the largest move to subnodes. 350: more
// subnodes than one SLBLOCK holds, so the message's subnode tree gets an
// SIBLOCK level (our reader reads one level of subnode blocks only, so that
// case is checked by pffexport alone).
TEST(PstWriterLarge, ManyAttachments) {
    // An SLBLOCK holds (8176 - 8) / 24 = 340 entries. 320 attachments leave room for up to 20
    // other subnodes in one block; 350 cannot fit.
    for (const auto& [count, ownReader] : {std::pair{320, true}, std::pair{350, false}}) {
        SCOPED_TRACE(count);
        // Made anew in each round, so files exported for 320 attachments cannot be counted among
        // those for 350.
        test::TempDir dir;
        StoreModel store;
        auto inbox = std::make_unique<FolderModel>();
        inbox->name = u"Inbox";
        auto mail = PstWriterTestMail("Many files", "Body");
        for (int i = 0; i < count; ++i) {
            AttachmentModel a;
            // The byte wraps at 256, so attachment 256 has the same content as attachment 0; for
            // those pairs only the name tells them apart.
            a.props[TagId(prop::kAttachDataBin)] = {PT_BINARY, std::vector<uint8_t>(16, static_cast<uint8_t>(i))};
            a.props[TagId(prop::kAttachLongFilename)] = {PT_UNICODE,
                                                         PstWriterTestWide("f" + std::to_string(i) + ".bin")};
            mail->attachments.push_back(a);
        }
        inbox->messages.push_back(mail);
        store.root.folders.push_back(std::move(inbox));
        const fs::path path = dir.path() / "many.pst";
        std::string error;
        ASSERT_TRUE(WritePstFile(store, path, error)) << error;
        EXPECT_THAT(PstWriterTestCheckFile(path).problems, ::testing::IsEmpty());

        if (ownReader) {
            test::PstTestFoundIndex<pst::UnicodeLayout> idx;
            ASSERT_TRUE(idx.Open(path));
            size_t mails = 0;
            for (const auto& [nid, node] : idx.nodes) {
                if ((nid & 0x1F) != 0x04) continue;
                auto item = idx.Read(nid);
                ASSERT_NE(item, nullptr);
                EXPECT_EQ(item->AttachmentCount(), static_cast<size_t>(count));
                // The table's rows span several blocks: each attachment is
                // read with its own name and bytes, in order.
                int i = 0;
                // The loop just follows the chain to its end, so a chain that is too short would
                // go unnoticed here; the AttachmentCount check before it covers that.
                for (const pst::PstAttachment* a = item->pAttachments.get(); a != nullptr; a = a->pNext.get(), ++i) {
                    EXPECT_EQ(a->pszLongFileName, "f" + std::to_string(i) + ".bin");
                    EXPECT_EQ(a->pData, std::vector<uint8_t>(16, static_cast<uint8_t>(i)));
                }
                ++mails;
            }
            // Without this, a file in which no message node is found would skip every check in the
            // loop and pass.
            EXPECT_EQ(mails, 1u);
        }

        REQUIRE_TOOL("pffexport");
        const fs::path target = dir.path() / "export";
        const auto run = test::RunShell("pffexport -q -m all -t '" + target.string() + "' '" + path.string() + "'");
        ASSERT_EQ(run.status, 0) << run.output;
        // Only files of exactly 16 bytes count, and equal names collapse, so the total is reached
        // only if each attachment came out whole under a name of its own.
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(target.string() + ".export"))
            if (e.path().extension() == ".bin" && e.file_size() == 16) names.insert(e.path().filename().string());
        EXPECT_EQ(names.size(), static_cast<size_t>(count));
    }
}

}  // namespace
}  // namespace morvane::mapi
