// The block scan and the deleted-message carver: generated files with the
// found-message list each is expected to give, the shared real folder file,
// and chains of it marked deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "DbxGen.h"
#include "TestPaths.h"
#include "UnreadableSectors.h"
#include "dbx/DbxEngine.h"
#include "dbx/DbxIndex.h"

namespace morvane::dbx::test {
namespace {

namespace fs = std::filesystem;
using morvane::test::TempDir;

const std::string kScanLive = "From: Alice <a@example.com>\r\nTo: Bob <b@example.com>\r\nSubject: live\r\n\r\nbody\r\n";
const std::string kScanDeleted =
    "rn-Path: <a@example.com>\r\nFrom: Carol <c@example.com>\r\nTo: Dan\r\nSubject: gone\r\nDate: Mon, 1 Jan 2007 "
    "10:00:00 +0100\r\n\r\nbody of the deleted message\r\n";
const std::string kScanFiller = "plain continuation text without any header names in it\r\n";

struct ScanOutcome {
    std::vector<uint32_t> starts;
    std::vector<DbxFoundBlock> found;
    int progress = 0;
    bool stepLimit = false;
};

ScanOutcome ScanGenerated(const DbxGen& gen, int stopAtProgress = -1) {
    TempDir tmp;
    const std::string path = (tmp.path() / "Inbox.dbx").string();
    gen.Save(path);
    DbxRecordingSink sink;
    sink.stopAtProgress = stopAtProgress;
    CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
    engine.ParseDbx(path);
    EXPECT_FALSE(engine.OpenFailed());
    return {engine.StartList(), engine.FoundBlocks(), sink.progress, engine.StepLimitReached()};
}

std::vector<std::pair<int, uint32_t>> KindsAndOffsets(const std::vector<DbxFoundBlock>& found) {
    std::vector<std::pair<int, uint32_t>> out;
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].nNumber, static_cast<int>(i));
        out.emplace_back(found[i].nKind, found[i].nOffset);
    }
    return out;
}

struct ScanCase {
    const char* name;
    std::function<void(DbxGen&)> build;
    std::vector<uint32_t> starts;
    std::vector<std::pair<int, uint32_t>> found;
};

uint32_t S(uint32_t k) { return DbxGen::Slot(k); }

TEST(DbxScan, GeneratedFilesGiveTheirStartsAndFoundMessages) {
    const std::vector<ScanCase> cases = {
        {"live then contiguous deleted",
         [](DbxGen& g) {
             g.Live(kScanLive, {S(0)});
             g.Free(kScanDeleted + std::string(1200, 'x'), {S(1), S(2), S(3)});
             g.Live(kScanLive, {S(4)});
         },
         {S(0), S(4)},
         {{1, S(1)}}},
        {"deleted message with a jumped block",
         [](DbxGen& g) {
             g.Live(kScanLive, {S(0)});
             g.Free(kScanDeleted + std::string(600, 'y'), {S(1), S(3)});
             g.Live(kScanLive, {S(2)});
         },
         {S(0), S(2)},
         {{1, S(1)}, {0, S(3)}}},
        {"cyclic free chain",
         [](DbxGen& g) {
             g.Live(kScanLive, {S(0)});
             g.Free(kScanDeleted + std::string(600, 'z'), {S(1), S(3)}, S(1));
         },
         {S(0)},
         {{1, S(1)}, {0, S(3)}}},
        {"next past the end of the file",
         [](DbxGen& g) {
             g.Live(kScanLive, {S(0)});
             g.Free(kScanDeleted, {S(1)}, 0x7FFFFF00u);
         },
         {S(0)},
         {{1, S(1)}}},
        {"free blocks first, then a live message",
         [](DbxGen& g) {
             g.Free(kScanDeleted, {S(0)});
             g.Live(kScanLive, {S(1)});
         },
         {S(1)},
         {{1, S(0)}}},
        {"reverse run handled as one unit",
         [](DbxGen& g) {
             g.Live(kScanLive, {S(0)});
             // A message whose blocks lie backwards: its first block is the
             // last of the run.
             g.Free(kScanDeleted + std::string(600, 'r'), {S(2), S(1)});
         },
         {S(0)},
         {{1, S(2)}, {0, S(1)}}},
        {"a quoted header further up a deleted chain goes with its message",
         [](DbxGen& g) {
             // The chain runs S(4), S(1), S(3); S(1) holds a quoted "> From: "
             // and is carved first, but S(4) names it: it and its chain are
             // that message's, and the list starts at S(4).
             std::string text = kScanDeleted;
             text.resize(kDbxFreeText, 'a');
             std::string quoted = "> From: Carol\r\n> wrote this\r\n";
             quoted.resize(kDbxFreeText, 'q');
             g.Free(text + quoted + kScanFiller, {S(4), S(1), S(3)});
         },
         {},
         {{1, S(4)}, {0, S(1)}, {0, S(3)}}},
        {"misaligned live block found by the marker search",
         [](DbxGen& g) {
             g.Live(kScanLive, {S(0)});
             g.Live(kScanLive, {S(2) + 60});
             g.Free(kScanDeleted, {S(5)});
         },
         {S(0), S(2) + 60},
         {{1, S(5)}}},
        {"lower-case names and a zero byte hide every keyword",
         [](DbxGen& g) {
             g.Live(kScanLive, {S(0)});
             g.Free("from: a\r\nto: b\r\nsubject: c\r\ndate: d\r\n", {S(1)});
             g.Free(std::string("X-Note: a") + '\0' + "From: b\r\nTo: c\r\nSubject: d\r\n", {S(2)});
         },
         {S(0)},
         {}},
        {"lower-case p needs a header keyword and a confirming one",
         [](DbxGen& g) {
             g.Live(kScanLive, {S(0)});
             g.Free("Return-path: <a@b>\r\nX-Other: 1\r\n", {S(1)});
             g.Free("Return-path: <a@b>\r\nFrom: c\r\nSubject: d\r\n", {S(2)});
         },
         {S(0)},
         {{1, S(2)}}},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        DbxGen gen;
        c.build(gen);
        const ScanOutcome out = ScanGenerated(gen);
        EXPECT_EQ(out.starts, c.starts);
        EXPECT_EQ(KindsAndOffsets(out.found), c.found);
        EXPECT_FALSE(out.stepLimit);
    }
}

TEST(DbxScan, StartRulesOnLiveBlocks) {
    struct Case {
        const char* name;
        std::string firstText;
        uint32_t firstNext;  // the first block's next
        std::vector<uint32_t> starts;
    };
    const std::string late = "X-Pad: 0123456789abcdefghij\r\nReturn-Path: <a@b>\r\nX-Other: 1\r\n";
    const std::vector<Case> cases = {
        {"Return-Path among the first 20 bytes", "Return-Path: <a@b>\r\nX-Other: 1\r\n", 0, {S(0), S(1)}},
        {"Return-Path at byte 30 without a confirming keyword", late, 0, {S(1)}},
        {"Return-Path at byte 30 with a subject line", late + "Subject: s\r\n", 0, {S(0), S(1)}},
        {"the block named by the passed block's next is no start", "no header names here\r\n", S(1), {}},
        {"without that next the same block is a start", "no header names here\r\n", 0, {S(1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DbxGen gen;
        gen.Live(c.firstText, {S(0)});
        gen.PutU32(S(0) + 12, c.firstNext);
        gen.Live(kScanLive, {S(1)});
        EXPECT_EQ(ScanGenerated(gen).starts, c.starts);
    }
}

TEST(DbxScan, RawStartFindsMisalignedBlocksBehindAFullBlock) {
    // A first block that is neither live nor dense starts the marker search;
    // it passes a full live block without keywords (its used field 0x200
    // right after the size marker) and finds the misaligned deleted message.
    DbxGen gen;
    gen.Put(S(0) + 16, std::string(16, 'q'));  // dense first block, no start
    gen.Live(std::string(512, 'k'), {S(1) + 8});
    gen.Free(kScanDeleted, {S(3) + 8});
    const ScanOutcome out = ScanGenerated(gen);
    EXPECT_TRUE(out.starts.empty());
    EXPECT_EQ(KindsAndOffsets(out.found), (std::vector<std::pair<int, uint32_t>>{{1, S(3) + 8}}));
}

TEST(DbxScan, ShortFileGivesNothing) {
    for (uint32_t extra : {0u, 10u}) {
        SCOPED_TRACE(extra);
        DbxGen gen;
        gen.Grow(kDbxFirstBlock + extra);
        const ScanOutcome out = ScanGenerated(gen);
        EXPECT_TRUE(out.starts.empty());
        EXPECT_TRUE(out.found.empty());
        EXPECT_EQ(out.progress, 1);  // only the one when the scan begins
    }
}

TEST(DbxScan, MarkerStepLimitEndsTheScan) {
    struct Case {
        uint32_t dwords;  // zero dwords after the first block's size field
        bool limit;
        int progress;
    };
    for (const Case& c : {Case{1000000, false, 1}, Case{1000001, true, 2}}) {
        SCOPED_TRACE(c.dwords);
        DbxGen gen;
        gen.Grow(uint64_t{kDbxFirstBlock} + 4 + 4ull * c.dwords);
        const ScanOutcome out = ScanGenerated(gen);
        EXPECT_EQ(out.stepLimit, c.limit);
        EXPECT_EQ(out.progress, c.progress);
        EXPECT_TRUE(out.found.empty());
    }
}

TEST(DbxScan, StopEndsTheScanWithWhatWasFound) {
    DbxGen gen;
    gen.Live(kScanLive, {S(0)});
    gen.Free(kScanDeleted, {S(1)});
    gen.Free(kScanDeleted, {S(2)});
    gen.Free(kScanDeleted, {S(3)});
    // Progress: 1 at the start, 1 for the live start, 1 per deleted message.
    const ScanOutcome out = ScanGenerated(gen, 3);
    EXPECT_EQ(KindsAndOffsets(out.found), (std::vector<std::pair<int, uint32_t>>{{1, S(1)}}));
    EXPECT_EQ(out.progress, 4);  // and one more when the stop ends the scan
}

TEST(DbxScan, CarverMovesPastTheContiguousPart) {
    struct Case {
        const char* name;
        std::vector<uint32_t> blocks;
        uint32_t after;
        size_t nodes;
    };
    const std::vector<Case> cases = {
        {"three consecutive blocks", {S(0), S(1), S(2)}, S(3), 1},
        {"second block elsewhere", {S(0), S(4)}, S(1), 2},
        {"one block", {S(0)}, S(1), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DbxGen gen;
        gen.Free(kScanDeleted + std::string(1600, 'w'), c.blocks);
        TempDir tmp;
        const std::string path = (tmp.path() / "x.dbx").string();
        gen.Save(path);
        DbxRecordingSink sink;
        CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
        ASSERT_TRUE(engine.OpenForCarving(path));
        uint32_t at = S(0);
        ASSERT_TRUE(engine.CarveDeleted(at));
        EXPECT_EQ(at, c.after);
        ASSERT_EQ(engine.FoundBlocks().size(), c.nodes);
        EXPECT_EQ(engine.FoundBlocks()[0].nKind, 1);
        // A block without keywords is no message start; the offset stays.
        uint32_t plain = c.blocks.back() + kDbxBlockStride;
        gen.Free(kScanFiller, {plain});
        gen.Save(path);
        ASSERT_TRUE(engine.OpenForCarving(path));
        EXPECT_FALSE(engine.CarveDeleted(plain));
        EXPECT_EQ(plain, c.blocks.back() + kDbxBlockStride);
    }
}

TEST(DbxScan, MbxPathIsNotRead) {
    for (const char* name : {"Inbox.MbX", "Inbox.mbx"}) {
        SCOPED_TRACE(name);
        TempDir tmp;
        DbxGen gen;
        gen.Free(kScanDeleted, {S(0)});
        const std::string path = (tmp.path() / name).string();
        gen.Save(path);
        DbxRecordingSink sink;
        CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
        DbxData data;
        data.m_strFilePath = path;
        engine.ScanFile(data);
        EXPECT_EQ(sink.done, 1);
        EXPECT_EQ(sink.progress, 0);
        EXPECT_FALSE(data.m_bScanned);
        EXPECT_TRUE(data.m_vecEntries.empty());
    }
}

TEST(DbxScan, MissingFileIsReported) {
    DbxRecordingSink sink;
    CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
    DbxData data;
    data.m_strFilePath = "/nonexistent/dir/Inbox.dbx";
    engine.ScanFile(data);
    EXPECT_TRUE(engine.OpenFailed());
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0], "Error in opening file. : /nonexistent/dir/Inbox.dbx");
    EXPECT_EQ(sink.done, 0);
    EXPECT_FALSE(data.m_bScanned);
}

// --- The shared real folder file ----------------------------------------

fs::path RealDbx() { return morvane::test::SharedDir() / "fixtures/dbx/test_OutlookDBX.dbx"; }

using HeaderTuple = std::tuple<std::string, std::string, std::string, std::string>;

HeaderTuple Tuple(const DbxHeaderValues& v) {
    return {v.from.value_or(""), v.to.value_or(""), v.safeSubject, v.date.value_or("")};
}

TEST(DbxRealFile, LiveMessagesMatchAnIndependentExtractor) {
    if (!fs::exists(RealDbx())) GTEST_SKIP() << "no shared real folder file";
    REQUIRE_TOOL("undbx");
    DbxRecordingSink sink;
    CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
    DbxData data;
    data.m_strFilePath = RealDbx().string();
    data.m_strFileName = "test_OutlookDBX.dbx";
    engine.ScanFile(data);
    ASSERT_FALSE(engine.OpenFailed());
    EXPECT_EQ(engine.StartList().size(), 28u);
    EXPECT_TRUE(engine.FoundBlocks().empty());  // the file holds no free blocks
    EXPECT_TRUE(data.m_vecEntries.empty());
    EXPECT_EQ(sink.done, 1);

    TempDir tmp;
    const auto run = morvane::test::RunShell("undbx '" + RealDbx().string() + "' '" + tmp.path().string() + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    std::multiset<HeaderTuple> theirs;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
        if (e.path().extension() != ".eml") continue;
        const auto bytes = DbxReadFileBytes(e.path().string());
        theirs.insert(Tuple(DbxReadHeaders(std::string(bytes.begin(), bytes.end()))));
    }
    std::multiset<HeaderTuple> ours;
    for (uint32_t start : engine.StartList()) ours.insert(Tuple(DbxReadHeaders(engine.ReadLiveMessage(start))));
    EXPECT_EQ(theirs.size(), 28u);
    EXPECT_EQ(ours, theirs);
}

// The live message starts of the real folder file, as the scan finds them.
std::vector<uint32_t> RealStarts() {
    DbxRecordingSink sink;
    CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
    engine.ParseDbx(RealDbx().string());
    return engine.StartList();
}

TEST(DbxRealFile, ChainsMarkedDeletedAreCarvedWithTheirText) {
    if (!fs::exists(RealDbx())) GTEST_SKIP() << "no shared real folder file";
    std::vector<uint8_t> bytes = DbxReadFileBytes(RealDbx().string());
    const std::vector<uint32_t> starts = RealStarts();
    ASSERT_EQ(starts.size(), 28u);
    // Every other message deleted, so live and free chains lie side by side.
    std::map<uint32_t, std::vector<uint32_t>> marked;
    for (size_t i = 0; i < starts.size(); i += 2) marked[starts[i]] = DbxMarkChainDeleted(bytes, starts[i]);

    TempDir tmp;
    const std::string path = (tmp.path() / "Inbox.dbx").string();
    {
        DbxGen gen;
        gen.Bytes() = bytes;
        gen.Save(path);
    }
    DbxRecordingSink sink;
    CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
    DbxData data;
    data.m_strFilePath = path;
    data.m_strFileName = "Inbox.dbx";
    engine.ScanFile(data);
    ASSERT_EQ(data.m_vecEntries.size(), marked.size());
    EXPECT_EQ(engine.StartList().size(), starts.size() - marked.size());
    for (const DbxMailEntry& e : data.m_vecEntries) {
        SCOPED_TRACE(e.nFirstBlock);
        ASSERT_EQ(marked.count(e.nFirstBlock), 1u);
        const std::string expected = DbxDeletedText(bytes, marked[e.nFirstBlock]);
        EXPECT_EQ(engine.ReadFreeMessage(e.nFirstBlock), expected);
        const DbxHeaderValues v = DbxReadCarvedHeaders(DbxRestoreLostName(expected));
        EXPECT_EQ(e.pszSubject.value_or(""), v.safeSubject);
        EXPECT_EQ(e.pszDate, v.date);
    }
}

// The real file with the message record of its first message emptied (its
// entry count, byte 10 of the record the index tree's first entry names,
// set to 0): an empty record describes no message, so the scan gives all 28
// messages and names none missing. With that message's first block wiped
// as well, the header counts one message the scan cannot give: it is named
// missing, with the empty record.
TEST(DbxRealFile, AnEmptyMessageRecordIsNoMessage) {
    if (!fs::exists(RealDbx())) GTEST_SKIP() << "no shared real folder file";
    std::vector<uint8_t> bytes = DbxReadFileBytes(RealDbx().string());
    const auto le32 = [&](size_t at) {
        return static_cast<uint32_t>(bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16 |
                                     bytes.at(at + 3) << 24);
    };
    const uint32_t record = le32(le32(kDbxIndexRootAt) + kDbxTreeEntriesAt);
    ASSERT_EQ(le32(record), record);
    ASSERT_GT(bytes.at(record + 10), 0);
    bytes[record + 10] = 0;
    TempDir tmp;
    const auto scan = [&](const std::string& name) {
        const std::string path = (tmp.path() / name).string();
        DbxGen gen;
        gen.Bytes() = bytes;
        gen.Save(path);
        DbxRecordingSink sink;
        CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
        engine.ParseDbx(path);
        return std::make_pair(engine.StartList().size(), engine.MissingMessages());
    };
    const auto [found, missing] = scan("Empty.dbx");
    EXPECT_EQ(found, 28u);
    EXPECT_TRUE(missing.empty()) << missing.front();

    std::fill_n(bytes.begin() + kDbxFirstBlock, kDbxBlockStride, uint8_t{0});
    const auto [foundWiped, missingWiped] = scan("Wiped.dbx");
    EXPECT_EQ(foundWiped, 27u);
    char text[160];
    std::snprintf(text, sizeof text,
                  "1 of the 28 messages the file's header counts were not found: its index record 0x%X describes no "
                  "message; the file ends at 0x%zX",
                  record, bytes.size());
    EXPECT_EQ(missingWiped, std::vector<std::string>{text});
}

// The blocks of the live chain that starts at first, by their next fields.
std::vector<uint32_t> LiveChain(const std::vector<uint8_t>& bytes, uint32_t first) {
    std::vector<uint32_t> chain;
    for (uint32_t at = first; at != 0 && at + 16 <= bytes.size() && chain.size() < bytes.size() / kDbxBlockStride;) {
        chain.push_back(at);
        at = static_cast<uint32_t>(bytes[at + 12] | bytes[at + 13] << 8 | bytes[at + 14] << 16 | bytes[at + 15] << 24);
    }
    return chain;
}

// One live message's next field bent into another live message of the real
// file: the last block of the message at 0xF734 naming the first block of
// the one at 0x1BD34; the first block of 0x1BD34 naming a block halfway
// along the chain of 0x43070 (its own second block, which holds header
// lines, is then named by no block). Every message keeps its first block
// and its text, byte for byte as undbx extracts it from the undamaged file;
// the bent message keeps its own blocks only and is named as cut, and no
// block left behind is taken for a message of its own.
TEST(DbxRealFile, AChainBentIntoAnotherMessageIsCutWhereItLeavesItsOwn) {
    if (!fs::exists(RealDbx())) GTEST_SKIP() << "no shared real folder file";
    REQUIRE_TOOL("undbx");
    const std::vector<uint8_t> real = DbxReadFileBytes(RealDbx().string());
    const std::vector<uint32_t> starts = RealStarts();
    ASSERT_EQ(starts.size(), 28u);
    ASSERT_EQ(starts[2], 0xF734u);
    ASSERT_EQ(starts[3], 0x1BD34u);
    ASSERT_EQ(starts[16], 0x43070u);
    TempDir tmp;
    const auto undbx = morvane::test::RunShell("undbx '" + RealDbx().string() + "' '" + tmp.path().string() + "'");
    ASSERT_EQ(undbx.status, 0) << undbx.output;
    std::multiset<std::string> theirs;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
        if (e.path().extension() != ".eml") continue;
        const auto b = DbxReadFileBytes(e.path().string());
        theirs.emplace(b.begin(), b.end());
    }
    ASSERT_EQ(theirs.size(), 28u);

    const std::vector<uint32_t> bentLast = LiveChain(real, starts[2]), into = LiveChain(real, starts[16]);
    ASSERT_GT(into.size(), 10u);
    const struct {
        const char* name;
        uint32_t bent, block, to;
        size_t kept;  // text bytes the bent message keeps (npos: all)
        const char* why;
    } cases[] = {
        {"into a first block", starts[2], bentLast.back(), starts[3], std::string::npos,
         "its chain runs into block 0x1BD34, the first block of another message"},
        {"into the middle of a chain", starts[3], starts[3], into[into.size() / 2], kDbxLiveText,
         ", which continues another message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = real;
        for (int k = 0; k < 4; ++k) bytes[c.block + 12 + k] = static_cast<uint8_t>(c.to >> (8 * k));
        const std::string path = (tmp.path() / "Bent.dbx").string();
        DbxGen gen;
        gen.Bytes() = bytes;
        gen.Save(path);
        DbxRecordingSink sink;
        CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
        engine.ParseDbx(path);
        EXPECT_EQ(engine.StartList(), starts);
        EXPECT_TRUE(engine.MissingMessages().empty());
        std::multiset<std::string> left = theirs;
        std::string bentText;
        for (uint32_t start : engine.StartList()) {
            std::optional<std::string> cut;
            const std::string text = engine.ReadLiveMessage(start, &cut);
            if (start == c.bent) {
                ASSERT_TRUE(cut);
                EXPECT_NE(cut->find(c.why), std::string::npos) << *cut;
                bentText = text;
                continue;
            }
            EXPECT_FALSE(cut) << start << ": " << *cut;
            const auto it = left.find(text);
            ASSERT_NE(it, left.end()) << start;
            left.erase(it);
        }
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(bentText, left.begin()->substr(0, c.kept));
    }
}

// Settings whose file reads fail at the given sectors of the file. The file
// is read from memory padded to whole sectors, so that its last, short
// sector reads as it does from the file itself.
DbxSettings FailingAt(uint64_t first, uint64_t end) {
    DbxSettings settings{0, kDbxSubFolderSize};
    settings.openFile = [first, end](const std::string& path) -> std::shared_ptr<BlockSource> {
        auto bytes = std::make_shared<std::vector<uint8_t>>(DbxReadFileBytes(path));
        bytes->resize((bytes->size() + 511) / 512 * 512);
        return std::make_shared<morvane::test::UnreadableSectors>(std::make_shared<MemoryBlockSource>(bytes), first,
                                                                  end);
    };
    return settings;
}

bool BlockTouches(uint32_t block, uint64_t sector) {
    return block / 512 <= sector && (uint64_t{block} + kDbxBlockStride - 1) / 512 >= sector;
}

// One sector of the real file that cannot be read costs only the messages
// that lie in it: every other message is found and read byte for byte as
// undbx extracts it from the sound file; a message with a block in the
// sector is read up to it (or past it, where only text is lost) and named
// as cut by that sector, one whose first block lies in it is named missing
// by it, and the log names the sector. The cases: text in the middle of a
// chain (241, the sector that also neighbours an index node), a chain
// block's header (300, 600), a message's first block (120), a sector no
// message uses (1000), and the last, short sector of the file.
TEST(DbxRealFile, AnUnreadableSectorCostsOnlyTheMessagesInIt) {
    if (!fs::exists(RealDbx())) GTEST_SKIP() << "no shared real folder file";
    REQUIRE_TOOL("undbx");
    const std::vector<uint8_t> real = DbxReadFileBytes(RealDbx().string());
    const std::vector<uint32_t> starts = RealStarts();
    ASSERT_EQ(starts.size(), 28u);
    TempDir tmp;
    const auto undbx = morvane::test::RunShell("undbx '" + RealDbx().string() + "' '" + tmp.path().string() + "'");
    ASSERT_EQ(undbx.status, 0) << undbx.output;
    std::multiset<std::string> theirs;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
        if (e.path().extension() != ".eml") continue;
        const auto b = DbxReadFileBytes(e.path().string());
        theirs.emplace(b.begin(), b.end());
    }
    ASSERT_EQ(theirs.size(), 28u);
    const uint64_t lastSector = (real.size() - 1) / 512;
    const struct {
        uint64_t sector;
        size_t cut, missing;  // messages cut by it, and missing (their first block in it)
    } cases[] = {{241, 1, 0}, {300, 1, 0}, {600, 1, 0}, {120, 0, 1}, {1000, 0, 0}, {lastSector, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sector);
        const std::string sectorText = "sector " + std::to_string(c.sector) + " of the file";
        DbxRecordingSink sink;
        CDbxEngine engine(sink, FailingAt(c.sector, c.sector + 1));
        engine.ParseDbx(RealDbx().string());
        std::vector<uint32_t> expected;
        for (uint32_t s : starts)
            if (!BlockTouches(s, c.sector)) expected.push_back(s);
        EXPECT_EQ(engine.StartList(), expected);
        EXPECT_EQ(starts.size() - expected.size(), c.missing);
        const std::vector<std::string>& missing = engine.MissingMessages();
        ASSERT_EQ(missing.size(), c.missing + 1);
        EXPECT_EQ(missing.back(), "1 sector(s) of the file could not be read (" + std::to_string(c.sector) +
                                      "): the messages that lie in them are cut or missing");
        for (size_t k = 0; k < c.missing; ++k) EXPECT_NE(missing[k].find(sectorText), std::string::npos) << missing[k];
        std::multiset<std::string> left = theirs;
        size_t cut = 0;
        for (uint32_t start : engine.StartList()) {
            std::optional<std::string> why;
            const std::string text = engine.ReadLiveMessage(start, &why);
            const auto it = left.find(text);
            if (!why) {
                ASSERT_NE(it, left.end()) << start;
                left.erase(it);
                continue;
            }
            ++cut;
            EXPECT_EQ(it, left.end()) << start;
            EXPECT_NE(why->find(sectorText + " (at 0x"), std::string::npos) << *why;
            EXPECT_NE(why->find("could not be read"), std::string::npos) << *why;
            const auto chain = LiveChain(real, start);
            EXPECT_TRUE(std::any_of(chain.begin(), chain.end(), [&](uint32_t b) { return BlockTouches(b, c.sector); }));
        }
        EXPECT_EQ(cut, c.cut);
        EXPECT_EQ(left.size(), c.cut + c.missing);
    }
}

// A deleted message with a block in a sector that cannot be read is listed
// and saved cut, by that sector, and counted partly saved; the chain is taken
// up after the lost block, and the other deleted messages are saved whole.
TEST(DbxRealFile, ADeletedMessageInAnUnreadableSectorIsSavedCut) {
    if (!fs::exists(RealDbx())) GTEST_SKIP() << "no shared real folder file";
    std::vector<uint8_t> bytes = DbxReadFileBytes(RealDbx().string());
    const std::vector<uint32_t> starts = RealStarts();
    ASSERT_EQ(starts.size(), 28u);
    std::map<uint32_t, std::vector<uint32_t>> marked;
    for (size_t i = 1; i < starts.size(); i += 2) marked[starts[i]] = DbxMarkChainDeleted(bytes, starts[i]);
    ASSERT_EQ(starts[3], 0x1BD34u);
    const std::vector<uint32_t>& chain = marked[starts[3]];
    ASSERT_GT(chain.size(), 6u);
    const uint64_t sector = (uint64_t{chain[4]} + 4) / 512;  // the header of its fifth block
    TempDir tmp;
    const std::string path = (tmp.path() / "Inbox.dbx").string();
    {
        DbxGen gen;
        gen.Bytes() = bytes;
        gen.Save(path);
    }
    DbxRecordingSink sink;
    CDbxEngine engine(sink, FailingAt(sector, sector + 1));
    DbxData data;
    data.m_strFilePath = path;
    data.m_strFileName = "Inbox.dbx";
    engine.ScanFile(data);
    ASSERT_EQ(data.m_vecEntries.size(), marked.size());
    int cutIndex = -1;
    for (const DbxMailEntry& e : data.m_vecEntries) {
        SCOPED_TRACE(e.nFirstBlock);
        if (e.nFirstBlock != starts[3]) {
            EXPECT_FALSE(e.pszCut) << *e.pszCut;
            continue;
        }
        cutIndex = e.nIndex;
        ASSERT_TRUE(e.pszCut);
        EXPECT_NE(e.pszCut->find("block 0x" +
                                 [&] {
                                     char hex[16];
                                     std::snprintf(hex, sizeof hex, "%X", chain[4]);
                                     return std::string(hex);
                                 }() +
                                 " of its chain: sector " + std::to_string(sector) + " of the file"),
                  std::string::npos)
            << *e.pszCut;
    }
    ASSERT_GE(cutIndex, 0);
    ASSERT_TRUE(engine.SaveMessages(DbxRun::Save, data, tmp.path().string()));
    EXPECT_EQ(engine.SavedCount(), static_cast<int>(marked.size()));
    EXPECT_EQ(engine.PartlySavedCount(), 1);
    ASSERT_EQ(sink.partly.size(), 1u);
    EXPECT_EQ(sink.partly[0].first, cutIndex);
    // What was saved of it: the sound file's text up to the lost block, and
    // the text of the blocks after it.
    const std::string whole = DbxDeletedText(bytes, chain);
    std::optional<std::string> why;
    const std::string text = engine.ReadFreeMessage(starts[3], &why);
    ASSERT_TRUE(why);
    const size_t before = 4 * kDbxFreeText;
    EXPECT_EQ(text.substr(0, before - 512), whole.substr(0, before - 512));
    EXPECT_EQ(text.substr(before), whole.substr(before + kDbxFreeText));
}

}  // namespace
}  // namespace morvane::dbx::test
