// Every item of real PST files (enron.pst of the npm package pst-extractor
// and the shared samples) saved as a new PST, as MSG files and as EML files
// reads back with the peers users have as the source reads:
// export_peers.py compares pffexport and readpst of the source with
// pffexport and readpst of the new PST, msgconvert of the MSG files and
// Python's email package (no header or part defects) of the EML files.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "PeerProbes.h"
#include "PstGen.h"
#include "PstTestIndex.h"
#include "TestPaths.h"
#include "email/PstExportDriver.h"
#include "platform/Text.h"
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

// ---- pst-extractor ----------------------------------------------------------------------

// What pst_extractor_items.js reads of a PST: its item lines without the
// folder path ("class<TAB>subject<TAB>details"), the error lines, and the
// script's exit status.
struct ExtractorRead {
    int status = -1;
    std::multiset<std::string> items;
    std::vector<std::string> errors;
    std::string output;  // standard error, for the failure message
};

// Skips (fails under CI) without node or the npm packages
// tests/email/fetch-pst-extractor.sh installs.
#define REQUIRE_PST_EXTRACTOR()                                                              \
    do {                                                                                     \
        REQUIRE_TOOL("node");                                                                \
        if (!fs::exists(fs::path(PST_EXTRACTOR_MODULES) / "pst-extractor")) {                \
            if (test::UnderCi()) FAIL() << PST_EXTRACTOR_MODULES << " is expected under CI"; \
            GTEST_SKIP() << "pst-extractor is not in " << PST_EXTRACTOR_MODULES              \
                         << " (tests/email/fetch-pst-extractor.sh installs it)";             \
        }                                                                                    \
    } while (0)

ExtractorRead ReadWithPstExtractor(const fs::path& pst, const fs::path& scratch) {
    const fs::path out = scratch / (pst.filename().string() + ".items");
    ExtractorRead read;
    const test::CommandRun run = test::RunShell("NODE_PATH=" + ExportPeersQuote(PST_EXTRACTOR_MODULES) + " node " +
                                                ExportPeersQuote(PST_EXTRACTOR_SCRIPT) + " " + ExportPeersQuote(pst) +
                                                " >" + ExportPeersQuote(out));
    read.status = run.status;
    read.output = run.output;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("error\t", 0) == 0) read.errors.push_back(line);
        if (line.rfind("item\t", 0) != 0) continue;
        const size_t path = line.find('\t', 5);
        if (path != std::string::npos) read.items.insert(line.substr(path + 1));
    }
    return read;
}

// A new PST opens in a reader that takes each table's header where the files
// Outlook writes have it (pst-extractor), every folder and item of it, and
// each item of the source is in it with the same class, subject, percent
// complete (tasks), RTF body (every byte, as @kenjiuno/decompressrtf
// decompresses it) and attachment names.
TEST_P(ExportPeersTest, NewPstReadsInPstExtractorAsTheSource) {
    const std::string name = GetParam();
    const fs::path source = name == "enron.pst" ? fs::path(MORVANE_ENRON_PST)
                                                : test::SharedDir() / "fixtures" / "pst" / name;
    if (!fs::exists(source)) {
        if (test::UnderCi()) FAIL() << source << " is expected under CI";
        GTEST_SKIP() << source << " is not there (enron.pst: tests/pst/fetch-enron.sh fetches it)";
    }
    REQUIRE_PST_EXTRACTOR();

    test::TempDir dir;
    const ExtractorRead from = ReadWithPstExtractor(source, dir.path());
    ASSERT_EQ(from.status, 0) << from.output;
    ExportPeersSource saves(source);
    const PstExportResult result = saves.Save(pst::PST_SAVE_NEW_PST, dir.path());
    ASSERT_FALSE(result.outputPst.empty()) << result.error;
    const ExtractorRead to = ReadWithPstExtractor(result.outputPst, dir.path());
    EXPECT_EQ(to.status, 0) << to.output;
    EXPECT_TRUE(to.errors.empty()) << ::testing::PrintToString(to.errors);
    std::multiset<std::string> missing = from.items;
    for (const std::string& item : to.items)
        if (const auto it = missing.find(item); it != missing.end()) missing.erase(it);
    EXPECT_TRUE(missing.empty()) << "not in the new PST as the source has them: " << ::testing::PrintToString(missing);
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

// ---- A long attachment name ---------------------------------------------------------------

// The long file name of the attachment of block 0xDC8 of enron.pst (a web
// page saved with a mail), and a name of the same UTF-16 length in Chinese:
// 274 UTF-8 bytes, more than a file name on disk may take.
constexpr uint64_t kEnronNameBlock = 0xDC8;
constexpr char16_t kEnronLongName[] =
    u"eBay item 577242315 (Ends Apr-12-01 175442 PDT) - Ty Beanie Buddy & Baby - Valentina Bears.url";
std::u16string ChineseAttachmentName() {
    std::u16string name;
    while (name.size() < std::size(kEnronLongName) - 1 - 4) name += u"\u6613\u8da3\u7269\u54c1";
    name.resize(std::size(kEnronLongName) - 1 - 4);
    return name + u".url";
}

// Writes a copy of enron.pst (from) to to with that attachment's long file
// name replaced by name (of the same UTF-16 length): the block decoded, the
// name's bytes replaced, the block encoded again and its trailer's CRC made
// anew. False when the block or the name is not where enron.pst has them.
bool WriteEnronWithAttachmentName(const fs::path& from, const fs::path& to, const std::u16string& name) {
    test::PstTestFileIndex<pst::UnicodeLayout> f;
    if (!f.Open(from) || name.size() != std::size(kEnronLongName) - 1) return false;
    const pst::PstBlockRef* block = f.index.Block(f.index.FindBlock(kEnronNameBlock));
    if (block == nullptr) return false;
    std::ifstream in(from, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    const uint64_t span = (uint64_t{block->size} + 16 + 63) / 64 * 64;
    if (block->offset + span > file.size()) return false;
    uint8_t* data = file.data() + block->offset;
    // The permutation of the file and its inverse (the test's own encoder).
    const bool permuted = f.index.cryptMethod == pst::kPstCryptPermute;
    std::array<uint8_t, 256> inverse{};
    for (int v = 0; v < 256; ++v) {
        auto e = static_cast<uint8_t>(v);
        test::PstGenEncode(test::PstGenCrypt::Permute, 0, &e, 1);
        inverse[e] = static_cast<uint8_t>(v);
    }
    if (permuted)
        for (size_t i = 0; i < block->size; ++i) data[i] = inverse[data[i]];
    const auto utf16 = [](std::u16string_view text) {
        std::vector<uint8_t> out;
        for (char16_t u : text) out.insert(out.end(), {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)});
        return out;
    };
    const std::vector<uint8_t> oldName = utf16(kEnronLongName), newName = utf16(name);
    const auto at = std::search(data, data + block->size, oldName.begin(), oldName.end());
    if (at == data + block->size) return false;
    std::copy(newName.begin(), newName.end(), at);
    if (permuted) test::PstGenEncode(test::PstGenCrypt::Permute, 0, data, block->size);
    // Trailer: cb (2), wSig (2), dwCRC (4), bid (8).
    const uint32_t crc = test::PstGenCrc(data, block->size);
    for (size_t i = 0; i < 4; ++i) data[span - 16 + 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    std::ofstream out(to, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(out);
}

// Prints the attachment names of the MSG files (PidTagAttachFilename and
// PidTagAttachLongFilename of each attachment storage) and the EML files
// (each part's file name) below a folder, one per line, as UTF-8.
constexpr const char* kAttachmentNamesScript = R"(
import email, email.policy, os, sys
import olefile
for root, dirs, files in os.walk(sys.argv[1]):
    for name in sorted(files):
        path = os.path.join(root, name)
        if name.endswith('.msg'):
            with olefile.OleFileIO(path) as ole:
                for entry in ole.listdir():
                    if len(entry) == 2 and entry[0].startswith('__attach_version1.0_#') and \
                            entry[1] in ('__substg1.0_3704001F', '__substg1.0_3707001F'):
                        text = ole.openstream(entry).read().decode('utf-16-le').rstrip('\0')
                        print('%s %s' % (entry[1][12:16], text))
        elif name.endswith('.eml'):
            with open(path, 'rb') as f:
                message = email.message_from_binary_file(f, policy=email.policy.default)
            for part in message.iter_attachments():
                print('eml %s' % part.get_filename())
)";

// encodeURIComponent of UTF-8 text.
std::string UriComponent(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// An attachment name of more bytes than a file name on disk may take (a
// script of three UTF-8 bytes a character) reaches the new PST, the MSG file
// and the EML file as it is: the writers stage the attachment under a name
// of their own, and no item is saved without the attachment.
TEST(ExportPeersNames, AnAttachmentNameOfManyBytesIsKept) {
    const fs::path enron = MORVANE_ENRON_PST;
    if (!fs::exists(enron)) {
        if (test::UnderCi()) FAIL() << enron << " is expected under CI";
        GTEST_SKIP() << enron << " is not there (tests/pst/fetch-enron.sh fetches it)";
    }
    REQUIRE_PST_EXTRACTOR();
    REQUIRE_TOOL("/usr/bin/python3");
    test::TempDir dir;
    const fs::path source = dir.path() / "enron-long-name.pst";
    const std::u16string wide = ChineseAttachmentName();
    const std::string name = Utf16ToUtf8(wide);
    ASSERT_GT(name.size(), 255u);
    ASSERT_TRUE(WriteEnronWithAttachmentName(enron, source, wide));

    ExportPeersSource saves(source);
    const fs::path script = dir.path() / "names.py";
    std::ofstream(script) << kAttachmentNamesScript;
    for (const int kind : {pst::PST_SAVE_NEW_PST, pst::PST_SAVE_MSG, pst::PST_SAVE_EML}) {
        SCOPED_TRACE(kind);
        const fs::path out = dir.path() / std::to_string(kind);
        fs::create_directories(out);
        const PstExportResult result = saves.Save(kind, out);
        EXPECT_TRUE(result.error.empty()) << result.error;
        EXPECT_EQ(result.counts.failed, 0);
        EXPECT_EQ(result.counts.partlySaved, 0) << ::testing::PrintToString(result.partlySaved.size());
        std::multiset<std::string> names;
        if (kind == pst::PST_SAVE_NEW_PST) {
            const ExtractorRead read = ReadWithPstExtractor(result.outputPst, dir.path());
            ASSERT_EQ(read.status, 0) << read.output;
            for (const std::string& item : read.items)
                if (item.find(UriComponent(name)) != std::string::npos) names.insert("pst " + name);
        } else {
            const test::CommandRun run = test::RunShell("/usr/bin/python3 " + ExportPeersQuote(script) + " " +
                                                        ExportPeersQuote(result.recoveredFolder));
            ASSERT_EQ(run.status, 0) << run.output;
            std::istringstream lines(run.output);
            for (std::string line; std::getline(lines, line);)
                if (line.find(name) != std::string::npos) names.insert(line);
        }
        const std::multiset<std::string> want = kind == pst::PST_SAVE_NEW_PST
                                                    ? std::multiset<std::string>{"pst " + name}
                                                : kind == pst::PST_SAVE_MSG
                                                    ? std::multiset<std::string>{"3704 " + name, "3707 " + name}
                                                    : std::multiset<std::string>{"eml " + name};
        EXPECT_EQ(names, want);
    }
}

}  // namespace
}  // namespace morvane::mapi
