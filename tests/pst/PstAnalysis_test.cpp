// Kind detection on generated files of both layouts, the shared samples,
// hand-made page grids (counts, the early end, ties, shifted grids, pages
// that only look like leaves), tiny, random, missing files; and the e-mail
// state: the log's size texts, opening and closing rows, the abort row, the
// reset of both indexes and the release of the folder lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "FileBytes.h"
#include "PstGen.h"
#include "PstTestIndex.h"
#include "TestPaths.h"
#include "platform/ByteReader.h"
#include "pst/PstKindDetect.h"
#include "pst/PstLayout.h"
#include "pst/PstRecoveryState.h"

namespace morvane::pst {
namespace {

// ---------------------------------------------------------------------------
// Kind detection.

// Counts the pages reported and can stop the detection.
struct AnalysisKindRecorder : PstKindSink {
    // Holds the running total at each report, so a test can check both how many reports came and
    // that each one counted a single page more.
    std::vector<int32_t> totals;
    bool stop = false;
    void PageFound(const PstKindCounts& counts) override { totals.push_back(counts.total); }
    // The answer is the same for the whole run: a test sets stop before the detection starts, not
    // in the middle of it.
    bool StopRequested() override { return stop; }
};

// Gives both layouts the same folder and mails, so a different result can only come from the
// layout.
test::PstGenSpec AnalysisGenSpec(test::PstGenFormat format) {
    test::PstGenSpec spec;
    spec.format = format;
    // With two entries a page at most, five leaf pages hold no more than ten entries, so eleven
    // nodes are enough to force the sixth page at which the detection ends.
    spec.maxLeafEntries = 2;  // many small NBT leaf pages
    test::PstGenFolder inbox;
    inbox.name = "Inbox";
    for (int i = 0; i < 6; ++i) {
        test::PstGenMessage m;
        m.subject = "Analysis mail " + std::to_string(i);
        m.body = "Body " + std::to_string(i);
        inbox.messages.push_back(m);
    }
    spec.folders.push_back(inbox);
    return spec;
}

// Reads the little-endian 16-bit version at offsets 10 and 11 straight from the file, without the
// detection code, so it can serve as a second opinion. A file shorter than 12 bytes gives 0, which
// no version check here accepts.
uint16_t AnalysisHeaderVersion(const std::filesystem::path& path) {
    const std::vector<uint8_t> bytes = test::ReadBytes(path);
    return bytes.size() < 12 ? 0 : static_cast<uint16_t>(bytes[10] | (bytes[11] << 8));
}

// The generator and the detection have to agree on the page format here: files written as real
// mailboxes must show six leaf pages of their own layout, none of the other.
TEST(PstKindDetect, GeneratedFilesOfBothLayoutsEndAtTheSixthLeafPage) {
    struct Case {
        test::PstGenFormat format;
        int kind;
    };
    const Case cases[] = {{test::PstGenFormat::Unicode, PST_KIND_UNICODE}, {test::PstGenFormat::Ansi, PST_KIND_ANSI}};
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto path = dir.path() / ("gen" + std::to_string(c.kind) + ".pst");
        std::string error;
        test::PstGenReport report;
        ASSERT_TRUE(test::Write(path, AnalysisGenSpec(c.format), error, &report)) << error;
        // A tree of one level would be a single leaf page, and the expected total of 6 could then
        // not be reached; this fails early with the real cause.
        ASSERT_GE(report.nbtLevels, 2u);  // more than one leaf page
        AnalysisKindRecorder sink;
        const PstKindResult r = DetectPstKind(path.string(), &sink);
        EXPECT_TRUE(r.opened);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.counts.total, 6);
        // Together with the total of 6 this shows that no page was taken for the other layout.
        EXPECT_EQ(c.kind == PST_KIND_UNICODE ? r.counts.unicode : r.counts.ansi, 6);
        // The sink hears of each page once, with the total already raised, and nothing comes after
        // the sixth although the file may hold more leaf pages.
        EXPECT_EQ(sink.totals, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
        // The header's version agrees with the page statistics.
        const uint16_t wVer = AnalysisHeaderVersion(path);
        if (c.kind == PST_KIND_UNICODE) EXPECT_GE(wVer, 23);
        else EXPECT_TRUE(wVer == 14 || wVer == 15) << wVer;
    }
}

TEST(PstKindDetect, SharedSamplesAreUnicode) {
    const auto dir = test::SharedDir() / "fixtures" / "pst";
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no shared sample PSTs in " << dir;
    for (const char* name : test::kPstSampleNames) {
        SCOPED_TRACE(name);
        const PstKindResult r = DetectPstKind((dir / name).string());
        EXPECT_TRUE(r.opened);
        EXPECT_EQ(r.kind, PST_KIND_UNICODE);
        // The kind alone would not show this, since a tie such as 3 to 3 also gives Unicode; the
        // samples must have a real majority.
        EXPECT_GT(r.counts.unicode, r.counts.ansi);
        EXPECT_GE(AnalysisHeaderVersion(dir / name), 23);
    }
}

// A hand-made file: zeros with leaf-page markers at chosen page starts.
enum class AnalysisPage { Unicode, Ansi };

// One marker page. The fields after start are given by position in the tables below, so {Unicode,
// start, 3, 15, 24} changes only cbEnt; their order must stay as it is.
struct AnalysisPagePut {
    AnalysisPage layout;
    uint64_t start;  // the page's first byte
    // Overrides of the four count bytes (cEnt, cEntMax, cbEnt, cLevel).
    uint8_t cEnt = 3;
    // -1 means the layout's own value, filled in by AnalysisPutPage. They are int and not uint8_t
    // so that -1 stays distinct from each byte value, 0 included.
    int cEntMax = -1, cbEnt = -1, cLevel = -1;
};

// Writes only what makes a page count as a leaf: four count bytes and the two page type bytes of
// the trailer. The offsets come from the layout structs, so the same start gives different byte
// positions for Unicode and ANSI. The rest of the page stays as it was.
void AnalysisPutPage(std::vector<uint8_t>& bytes, const AnalysisPagePut& put) {
    const bool unicode = put.layout == AnalysisPage::Unicode;
    const size_t counts = unicode ? UnicodeLayout::kPageCEnt : AnsiLayout::kPageCEnt;
    const size_t trailer = unicode ? UnicodeLayout::kPageTrailerPtype : AnsiLayout::kPageTrailerPtype;
    // Defaults are those of a proper leaf: 15 entries of 32 bytes for Unicode, 31 of 16 bytes for
    // ANSI, level 0. The byte order must match the file's: cEnt, cEntMax, cbEnt, cLevel.
    const uint8_t values[] = {
        put.cEnt,
        static_cast<uint8_t>(put.cEntMax >= 0 ? put.cEntMax : (unicode ? 15 : 31)),
        static_cast<uint8_t>(put.cbEnt >= 0 ? put.cbEnt : (unicode ? 32 : 16)),
        static_cast<uint8_t>(put.cLevel >= 0 ? put.cLevel : 0),
    };
    // Bytes beyond the end are dropped, not added, so the buffer keeps the size the case asked
    // for. The case whose file ends just before the trailer depends on this.
    for (size_t i = 0; i < 4; ++i)
        if (put.start + counts + i < bytes.size()) bytes[put.start + counts + i] = values[i];
    // The type is stored twice in a row in the trailer, and both bytes are set.
    for (size_t i = 0; i < 2; ++i)
        if (put.start + trailer + i < bytes.size()) bytes[put.start + trailer + i] = kPstPageNbt;
}

constexpr uint64_t kAnalysisGrid = 0x4600;

// Start of the n-th 512-byte page of the unshifted grid: page 9 begins at 0x4600 + 0x1200 =
// 0x5800. Shifted grids are made by adding the shift to the result.
uint64_t AnalysisPageAt(int n) { return kAnalysisGrid + 512 * static_cast<uint64_t>(n); }

// Each case sets markers in a file of zeros and compares the kind and all three counts, so a wrong
// kind can be traced to the page that was missed or wrongly taken.
TEST(PstKindDetect, HandMadePageGrids) {
    using P = AnalysisPage;
    struct Case {
        const char* what;
        std::vector<AnalysisPagePut> pages;
        uint64_t size;
        int kind;
        // Given in the order total, ANSI, Unicode: {6, 4, 2} means four ANSI pages and two Unicode
        // pages.
        PstKindCounts counts;
    };
    // Large enough for the farthest page of the table, number 300 at 0x4600 + 0x25800 = 0x29E00.
    const uint64_t mib = 1 << 20;
    // The early-end case is built so that the limit changes the answer: its nine pages are four
    // Unicode and then five ANSI. Counting all would give ANSI by 5 to 4, while the first six give
    // Unicode by 4 to 2. The cases with a wrong count byte use one page of each layout, so both
    // checks are tried.
    const Case cases[] = {
        {"three of each: a tie gives Unicode",
         {{P::Unicode, AnalysisPageAt(0)},
          {P::Ansi, AnalysisPageAt(1)},
          {P::Unicode, AnalysisPageAt(2)},
          {P::Ansi, AnalysisPageAt(3)},
          {P::Unicode, AnalysisPageAt(4)},
          {P::Ansi, AnalysisPageAt(5)}},
         mib,
         PST_KIND_UNICODE,
         {6, 3, 3}},
        {"ANSI outnumbers Unicode among the six",
         {{P::Unicode, AnalysisPageAt(0)},
          {P::Unicode, AnalysisPageAt(1)},
          {P::Ansi, AnalysisPageAt(2)},
          {P::Ansi, AnalysisPageAt(3)},
          {P::Ansi, AnalysisPageAt(4)},
          {P::Ansi, AnalysisPageAt(5)}},
         mib,
         PST_KIND_ANSI,
         {6, 4, 2}},
        {"the count ends at the sixth page: later ANSI pages are not seen",
         {{P::Unicode, AnalysisPageAt(0)},
          {P::Unicode, AnalysisPageAt(1)},
          {P::Unicode, AnalysisPageAt(2)},
          {P::Unicode, AnalysisPageAt(3)},
          {P::Ansi, AnalysisPageAt(4)},
          {P::Ansi, AnalysisPageAt(5)},
          {P::Ansi, AnalysisPageAt(6)},
          {P::Ansi, AnalysisPageAt(7)},
          {P::Ansi, AnalysisPageAt(8)}},
         mib,
         PST_KIND_UNICODE,
         {6, 2, 4}},
        {"one ANSI page, all passes run", {{P::Ansi, AnalysisPageAt(300)}}, mib, PST_KIND_ANSI, {1, 1, 0}},
        {"full pages (cEnt at its maximum) count",
         {{P::Unicode, AnalysisPageAt(1), 15}, {P::Ansi, AnalysisPageAt(2), 31}, {P::Ansi, AnalysisPageAt(3), 0}},
         mib,
         PST_KIND_ANSI,
         {3, 2, 1}},
        {"a grid shifted by 32 bytes is the third pass's",
         {{P::Ansi, AnalysisPageAt(1) + 32}},
         mib,
         PST_KIND_ANSI,
         {1, 1, 0}},
        {"a grid shifted by 16 bytes is no pass's", {{P::Ansi, AnalysisPageAt(1) + 16}}, mib, 0, {0, 0, 0}},
        {"a page before 0x4600 is not looked at", {{P::Unicode, kAnalysisGrid - 512}}, mib, 0, {0, 0, 0}},
        {"too many entries", {{P::Unicode, AnalysisPageAt(0), 16}, {P::Ansi, AnalysisPageAt(1), 32}}, mib, 0, {}},
        {"another cEntMax", {{P::Unicode, AnalysisPageAt(0), 3, 14}, {P::Ansi, AnalysisPageAt(1), 3, 20}}, mib, 0, {}},
        {"another cbEnt (a BBT-sized entry)",
         {{P::Unicode, AnalysisPageAt(0), 3, 15, 24}, {P::Ansi, AnalysisPageAt(1), 3, 31, 12}},
         mib,
         0,
         {}},
        {"an intermediate page (cLevel 1)",
         {{P::Unicode, AnalysisPageAt(0), 3, 15, 32, 1}, {P::Ansi, AnalysisPageAt(1), 3, 31, 16, 1}},
         mib,
         0,
         {}},
        {"the last page's trailer runs to the end of the file",
         {{P::Ansi, AnalysisPageAt(9)}},
         AnalysisPageAt(9) + AnsiLayout::kPageTrailerPtype + 2,
         PST_KIND_ANSI,
         {1, 1, 0}},
        {"the file ends before the trailer: its bytes read as 0",
         {{P::Ansi, AnalysisPageAt(9)}},
         AnalysisPageAt(9) + AnsiLayout::kPageTrailerPtype,
         0,
         {}},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Zero bytes match neither layout's leaf values, so only the pages put in next can be
        // counted.
        std::vector<uint8_t> bytes(c.size, 0);
        for (const AnalysisPagePut& put : c.pages) AnalysisPutPage(bytes, put);
        const auto path = dir.path() / "grid.bin";
        test::WriteBytes(path, bytes);
        AnalysisKindRecorder sink;
        const PstKindResult r = DetectPstKind(path.string(), &sink);
        // Also expected where the kind is 0: opened tells that the file could be read, kind
        // whether its layout could be told.
        EXPECT_TRUE(r.opened);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.counts.total, c.counts.total);
        EXPECT_EQ(r.counts.ansi, c.counts.ansi);
        EXPECT_EQ(r.counts.unicode, c.counts.unicode);
        // One report for each counted page, and none at all for the cases without a leaf page.
        EXPECT_EQ(sink.totals.size(), static_cast<size_t>(c.counts.total));
    }
}

// Runs single passes over one open file, apart from DetectPstKind, which would add the passes up
// and hide which grid a page was found on.
TEST(PstKindDetect, OnePassLooksAtItsOwnGridFromItsStart) {
    std::vector<uint8_t> bytes(64 * 1024, 0);
    AnalysisPutPage(bytes, {AnalysisPage::Unicode, AnalysisPageAt(2)});
    // Shifted by 64 bytes, so it lies off the grid of the first pass, just as the Unicode page
    // lies off the grid of the pass that starts 64 bytes later. Each of the two passes must find
    // exactly one page.
    AnalysisPutPage(bytes, {AnalysisPage::Ansi, AnalysisPageAt(5) + 64});
    test::TempDir dir;
    const auto path = dir.path() / "pass.bin";
    test::WriteBytes(path, bytes);
    PstFile file;
    ASSERT_TRUE(file.Open(path.string()));
    // Each pass gets its own counts because CountLeafPages takes them in as well as giving them
    // out: a total carried over from another pass counts towards the six.
    PstKindCounts first, fifth, later;
    // True does not mean that a page was found: the passes below that add nothing return true as
    // well.
    EXPECT_TRUE(CountLeafPages(file, kPstKindFirstOffset, first));
    EXPECT_TRUE(CountLeafPages(file, kPstKindFirstOffset + 64, fifth));
    // Starting past the Unicode page's trailer: only the pages after it.
    EXPECT_TRUE(CountLeafPages(file, kPstKindFirstOffset + 3 * 512, later));
    EXPECT_EQ(first.unicode, 1);
    EXPECT_EQ(first.ansi, 0);
    EXPECT_EQ(fifth.ansi, 1);
    EXPECT_EQ(fifth.unicode, 0);
    EXPECT_EQ(later.total, 0);
    // A pass that starts with enough pages counted looks at nothing.
    PstKindCounts full{6, 6, 0};
    // The Unicode page lies on this very grid, so a pass that did look would raise the total to 7.
    EXPECT_TRUE(CountLeafPages(file, kPstKindFirstOffset, full));
    EXPECT_EQ(full.total, 6);
}

TEST(PstKindDetect, FilesWithoutLeafPages) {
    test::TempDir dir;
    // Exactly 0x47F0 bytes: the first step reads only past the end.
    const auto tiny = dir.path() / "tiny.bin";
    // 0x47F0 is 0x1F0 bytes past the first page start at 0x4600, so that page lacks its last 16
    // bytes. The filler is not zero, so bytes read by mistake from inside the file would not look
    // like missing ones.
    test::WriteBytes(tiny, std::vector<uint8_t>(0x47F0, 0x81));
    // Random bytes (a fixed seed).
    const auto noise = dir.path() / "noise.bin";
    std::vector<uint8_t> bytes(1 << 20);
    // The standard fixes the sequence of mt19937 for a given seed, so the file is the same on each
    // platform and the test cannot fail by chance.
    std::mt19937 rng(4711);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    test::WriteBytes(noise, bytes);
    const auto empty = dir.path() / "empty.bin";
    test::WriteBytes(empty, {});
    // All three open, the empty one too: finding no leaf page is a result, not an open error.
    for (const auto& path : {tiny, noise, empty}) {
        SCOPED_TRACE(path.filename().string());
        const PstKindResult r = DetectPstKind(path.string());
        EXPECT_TRUE(r.opened);
        EXPECT_EQ(r.kind, 0);
        EXPECT_EQ(r.counts.total, 0);
    }
}

// A directory exists but is no file to read, so checking only that the path exists would not be
// enough. Both paths must come back as not opened, which sets them apart from a file without
// pages.
TEST(PstKindDetect, FileThatCannotBeOpened) {
    test::TempDir dir;
    for (const auto& path : {dir.path() / "missing.pst", dir.path()}) {
        const PstKindResult r = DetectPstKind(path.string());
        EXPECT_FALSE(r.opened);
        EXPECT_EQ(r.kind, 0);
    }
}

// The pages decide the layout, not the header's version field: a file
// whose node B-tree root page (the header names it) carries its trailer at
// the end of 4 KiB is one with 4 KiB pages, not recognised, whatever wVer
// says; 512-byte leaf pages make a Unicode file of one whose wVer says 36 or
// 15 (a damaged field); only for a file that shows no page at all does
// wVer decide (a file cut short before its first leaf page).
TEST(PstKindDetect, PagesDecideTheLayoutNotTheVersionField) {
    std::vector<uint8_t> leaves(1 << 20, 0);
    // Eight pages on the first grid, two more than needed, so the pages alone settle the kind
    // before any look at the version could matter.
    for (int i = 0; i < 8; ++i) AnalysisPutPage(leaves, {AnalysisPage::Unicode, AnalysisPageAt(i)});
    std::vector<uint8_t> root4k(1 << 20, 0);
    // A multiple of 4096 well inside the 1 MiB buffer, so the whole root page fits.
    constexpr uint64_t kRoot = 0x10000;
    // Offset 224 is where the header keeps the root page's position, as a little-endian 64-bit
    // number. Without it the trailer set next would lie in the file with nothing pointing to it.
    bytes::PutLe64(root4k, 224, kRoot);
    root4k[kRoot + kPst4kPageTrailer] = root4k[kRoot + kPst4kPageTrailer + 1] = kPstPageNbt;
    const std::vector<uint8_t> empty(1 << 20, 0);
    struct Case {
        const char* name;
        // Only refers to one of the three buffers above, which outlive the table; the loop copies
        // it before writing the header, so the cases do not change each other's bytes.
        const std::vector<uint8_t>& bytes;
        uint8_t version;
        int kind;
        // Needed beside kind, because kind 0 has two meanings here: 4 KiB pages (true) or a
        // version that names no layout, as wVer 20 (false).
        bool pages4k;
    };
    const Case cases[] = {
        {"512-byte leaves, wVer 36", leaves, 36, PST_KIND_UNICODE, false},
        {"512-byte leaves, wVer 15", leaves, 15, PST_KIND_UNICODE, false},
        {"4 KiB root page, wVer 23", root4k, 23, 0, true},
        {"4 KiB root page, wVer 36", root4k, 36, 0, true},
        {"no page, wVer 36", empty, 36, 0, true},
        {"no page, wVer 23", empty, 23, PST_KIND_UNICODE, false},
        {"no page, wVer 15", empty, 15, PST_KIND_ANSI, false},
        {"no page, wVer 20", empty, 20, 0, false},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = c.bytes;
        // Twelve header bytes with the version at offset 10, where AnalysisHeaderVersion reads it
        // too. They end long before offset 224, so the root position in root4k survives the copy.
        const uint8_t head[] = {'!', 'B', 'D', 'N', 0, 0, 0, 0, 'S', 'O', c.version, 0};
        std::copy(std::begin(head), std::end(head), bytes.begin());
        const auto path = dir.path() / "mailbox.ost";
        test::WriteBytes(path, bytes);
        const PstKindResult r = DetectPstKind(path.string());
        EXPECT_TRUE(r.opened);
        EXPECT_EQ(r.pages4k, c.pages4k);
        EXPECT_EQ(r.kind, c.kind);
    }
}

// The file holds a page that would give Unicode if counted, so kind 0 and the empty list come from
// the stop and not from a lack of pages. It also shows that the stop is asked for before the first
// report, and that a stopped file still counts as opened.
TEST(PstKindDetect, StopFromTheSinkGivesNoKind) {
    std::vector<uint8_t> bytes(1 << 20, 0);
    AnalysisPutPage(bytes, {AnalysisPage::Unicode, AnalysisPageAt(0)});
    test::TempDir dir;
    const auto path = dir.path() / "stop.bin";
    test::WriteBytes(path, bytes);
    AnalysisKindRecorder sink;
    sink.stop = true;
    const PstKindResult r = DetectPstKind(path.string(), &sink);
    EXPECT_TRUE(r.opened);
    EXPECT_EQ(r.kind, 0);
    EXPECT_TRUE(sink.totals.empty());
}

// ---------------------------------------------------------------------------
// The e-mail state and the recovery log.

std::string AnalysisFixedNow() { return "Tuesday, May 07, 2013 14:03:09"; }

// The unit changes at exact powers of 1024, so 1023 stays in bytes and 1024 is 1.00(KB). Above
// that two decimals are kept by cutting: 5000000 / 1048576 is 4.768, shown as 4.76 where rounding
// would give 4.77, and 1048575 / 1024 is 1023.999, shown as 1023.99.
TEST(PstRecoveryLog, SizeTextsAreCutNotRounded) {
    // 2^31 - 1 bytes: "%f" already rounds 1.9999999991 to 2.000000, and the
    // cut keeps what it did.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0(Bytes)"},          {1023, "1023(Bytes)"},    {1024, "1.00(KB)"},       {1536, "1.50(KB)"},
        {1048575, "1023.99(KB)"}, {1048576, "1.00(MB)"},    {5000000, "4.76(MB)"},    {1073741823, "1023.99(MB)"},
        {1073741824, "1.00(GB)"}, {1500000000, "1.39(GB)"}, {2147483647, "2.00(GB)"}, {5000000000, "4.65(GB)"},
    };
    for (const auto& [size, text] : cases) EXPECT_EQ(PstSizeText(size), text) << size;
}

TEST(PstRecoveryLog, BeginOpensTheLogWithFourRows) {
    test::TempDir dir;
    const auto path = dir.path() / "source.pst";
    test::WriteBytes(path, {});
    // Sets the length without writing the data; the log needs only the size, and 5000000 bytes
    // must show as 4.76(MB).
    std::filesystem::resize_file(path, 5000000);
    PstRecoveryState state;
    // Replaces the clock, so the times in the rows can be compared exactly.
    state.m_fnLocalNow = &AnalysisFixedNow;
    state.m_strPstSource = path.string();
    // Called without a time, so the start time comes from m_fnLocalNow. The clock and the source
    // path have to be set before this call.
    ASSERT_TRUE(state.BeginPstLog());
    EXPECT_EQ(state.m_nPstLogRows, 4);
    EXPECT_EQ(state.m_nPstSourceSize, 5000000u);
    EXPECT_EQ(state.m_strPstScanStart, AnalysisFixedNow());
    // Stops the test here if rows are missing, because the loop below indexes four of them.
    ASSERT_EQ(state.m_arrPstLog.size(), 4u);
    const std::pair<const char*, std::string> rows[] = {
        {"", ""},
        {"Source file location", path.string()},
        {"Source file size", "4.76(MB)"},
        {"Scan started on:\t\t", AnalysisFixedNow()},
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(state.m_arrPstLog[i].strLabel, rows[i].first) << i;
        EXPECT_EQ(state.m_arrPstLog[i].strValue, rows[i].second) << i;
        EXPECT_EQ(state.m_arrPstLog[i].strCount, "") << i;
        EXPECT_EQ(state.m_arrPstLog[i].strStatus, "") << i;
    }
}

TEST(PstRecoveryLog, BeginWritesNothingForASourceThatCannotBeOpened) {
    test::TempDir dir;
    PstRecoveryState state;
    state.m_strPstSource = (dir.path() / "missing.pst").string();
    // This and the start text are marks from an earlier scan: a failed start must leave them
    // alone, not only return false.
    state.m_nPstSourceSize = 77;
    state.m_strPstScanStart = "before";
    EXPECT_FALSE(state.BeginPstLog("now"));
    EXPECT_TRUE(state.m_arrPstLog.empty());
    EXPECT_EQ(state.m_nPstLogRows, 0);
    EXPECT_EQ(state.m_nPstSourceSize, 77u);
    EXPECT_EQ(state.m_strPstScanStart, "before");
}

TEST(PstRecoveryLog, ClosingRowsFollowTheListedRows) {
    test::TempDir dir;
    const auto path = dir.path() / "small.pst";
    test::WriteBytes(path, std::vector<uint8_t>(1023, 1));
    PstRecoveryState state;
    state.m_fnLocalNow = &AnalysisFixedNow;
    state.m_strPstSource = path.string();
    // A time that differs from the fixed clock, so a value in the closing rows shows which of the
    // two sources it came from.
    ASSERT_TRUE(state.BeginPstLog("Monday, January 01, 2024 10:00:00"));
    EXPECT_EQ(state.m_arrPstLog[2].strValue, "1023(Bytes)");
    // Two rows of the PST screen, then the listing's end.
    state.m_arrPstLog.push_back({"Folder", "", "Inbox", "Recovered"});
    state.m_arrPstLog.push_back({"Message (Mail item)", "--", "Hello", "Recovered"});
    // Pushing rows straight into the array does not move the row count, so it is raised by hand.
    // The count must equal the array's size, 6, when it is passed on, because FillPstLog places
    // its values by that row number.
    state.m_nPstLogRows += 2;
    state.FillPstLog("", "", "Monday, January 01, 2024 10:05:00", state.m_nPstLogRows);
    // FillPstLog adds its two rows to the array but does not count them: 8 rows are there and the
    // count stays 6.
    EXPECT_EQ(state.m_nPstLogRows, 6);
    ASSERT_EQ(state.m_arrPstLog.size(), 8u);
    // The last listed row is unchanged, so the values went to rows 6 and 7 and not one too low.
    EXPECT_EQ(state.m_arrPstLog[5].strValue, "Hello");
    EXPECT_EQ(state.m_arrPstLog[6].strLabel, "Scan completed on:\t");
    EXPECT_EQ(state.m_arrPstLog[6].strValue, "Monday, January 01, 2024 10:05:00");
    EXPECT_EQ(state.m_arrPstLog[7].strLabel, "Process completed");
    EXPECT_EQ(state.m_arrPstLog[7].strValue, AnalysisFixedNow());
}

// The two labels are appended at the end, but the values go to the row number given. On an empty
// log the new rows are 0 and 1, so none of these numbers reaches them and both values stay empty.
TEST(PstRecoveryLog, ClosingRowsWithARowNumberBeyondTheLogWriteNoValue) {
    PstRecoveryState state;
    state.m_fnLocalNow = &AnalysisFixedNow;
    // Past the end, the largest int, where adding 1 for the second row would overflow, and a
    // negative number whose next row, -2, is negative too.
    for (const int nRow : {10, 2147483647, -3}) {
        state.m_arrPstLog.clear();
        state.FillPstLog("", "", "T", nRow);
        ASSERT_EQ(state.m_arrPstLog.size(), 2u);
        EXPECT_EQ(state.m_arrPstLog[0].strValue, "");
        EXPECT_EQ(state.m_arrPstLog[1].strValue, "");
    }
}

// Unlike the closing rows, the abort row is counted: the count goes from 4 to 5 together with the
// array.
TEST(PstRecoveryLog, AbortRowCarriesTheTime) {
    PstRecoveryState state;
    state.m_nPstLogRows = 4;
    state.m_arrPstLog.resize(4);
    state.AddAbortLogRow("Tuesday, May 07, 2013 14:03:09");
    ASSERT_EQ(state.m_arrPstLog.size(), 5u);
    EXPECT_EQ(state.m_arrPstLog[4].strLabel, "Process aborted by user.");
    EXPECT_EQ(state.m_arrPstLog[4].strValue, "Tuesday, May 07, 2013 14:03:09");
    EXPECT_EQ(state.m_nPstLogRows, 5);
}

// The log tells when the file's own tree could not be read, in full or in
// part, one row per part not read, with where it lies and why as the row's
// value; nothing when it was read. With the root unread, the parts below
// it add nothing. A page that lacks items its folders list, an item or a
// folder the tree names that cannot be read and a data block it names for
// two items each get a row of their own, the item rows also below an
// unread root.
TEST(PstRecoveryLog, RowsForATreeThatCouldNotBeRead) {
    const std::string part =
        "Part of the file's own index of its items could not be read: the items found in that part are listed, "
        "whether deleted or not.";
    const std::string whole =
        "The file's own index of its items could not be read: which items were deleted cannot be told, so every "
        "item found is listed.";
    const std::string item =
        "An item the file's own index names could not be read: it is listed without its contents, as of unknown "
        "state.";
    const std::string folder =
        "A folder the file's own index names could not be read: its items are filed under Lost&Found.";
    const std::string shared =
        "Two items the file's own index names share one data block: both are listed as of unknown state, with what "
        "that block holds.";
    using K = PstDamageKind;
    struct Row {
        std::string label, value;
        // Lets EXPECT_EQ compare whole vectors of rows, so a missing, extra or misplaced row shows
        // up as well as a wrong text.
        bool operator==(const Row&) const = default;
    };
    struct Case {
        const char* name;
        // The first two numbers are a node id range whose end is not included: 0x2000E4 to
        // 0x2001E4 is shown as ending at 0x2001E3. A single item is a range of one, and 0 to
        // UINT64_MAX stands for the root. Then come the page or block position and the fault, and
        // for items the damage kind, the block id and, for shared data, the second item's id.
        std::vector<PstUnreadRange> unread;
        std::vector<Row> rows;
    };
    // Items and folders both come as K::ItemData; the node id tells them apart, as its low five
    // bits are its type: 0x200104 ends in 4, a message, and 0x80E2 in 2, a folder. A missing block
    // has position 0, and its text leaves out the "at" part.
    const Case cases[] = {
        {"read in full", {}, {}},
        {"two child pages",
         {{0x2000E4, 0x2001E4, 0x14C000, PstFault::PageType}, {0x8000, 0x9000, 0x4800, PstFault::Checksum}},
         {{part, "page at 0x14C000 (node ids 0x2000E4 to 0x2001E3): it is not a node B-tree page"},
          {part, "page at 0x4800 (node ids 0x8000 to 0x8FFF): its checksum does not match"}}},
        {"root garbled",
         {{0, UINT64_MAX, 0xD45A00, PstFault::PageType}, {0x8000, 0x9000, 0x4800, PstFault::Checksum}},
         {{whole, "root page at 0xD45A00: it is not a node B-tree page"}}},
        {"root reference moved",
         {{0, UINT64_MAX, 0x8000, PstFault::BlockId}},
         {{whole, "root page at 0x8000: its block id is not the one its reference names"}}},
        {"no root in the header",
         {{0, UINT64_MAX, 0, PstFault::NoRoot}},
         {{whole, "the file header names no root page"}}},
        {"a page that lacks listed items",
         {{0x2002E4, 0x2003E4, 0x1CF800, PstFault::LacksListedItems}},
         {{part,
           "page at 0x1CF800 (node ids 0x2002E4 to 0x2003E3): it lacks items that its folders' contents tables "
           "list"}}},
        {"items and a folder the tree names",
         {{0x200104, 0x200105, 0xE7200, PstFault::Checksum, K::ItemData, 0x4A0},
          {0x200104, 0x200105, 0xE7200, PstFault::NotPropertyContext, K::ItemData, 0x4A0},
          {0x200124, 0x200125, 0, PstFault::Missing, K::ItemData, 0x4B4},
          {0x80E2, 0x80E3, 0x144980, PstFault::Checksum, K::ItemData, 0x880},
          {0x200144, 0x200145, 0xFC600, PstFault::None, K::SharedData, 0x570, 0x200164}},
         {{item, "item 0x200104: block 0x4A0 at 0xE7200: its checksum does not match"},
          {item, "item 0x200104: block 0x4A0 at 0xE7200: it holds no property context that can be read"},
          {item, "item 0x200124: block 0x4B4: it could not be found in the file"},
          {folder, "folder 0x80E2: block 0x880 at 0x144980: its checksum does not match"},
          {shared, "items 0x200144 and 0x200164: both name block 0x570 at 0xFC600"}}},
        {"an item below an unread root",
         {{0, UINT64_MAX, 0xD45A00, PstFault::Checksum},
          {0x2000E4, 0x2001E4, 0x14C000, PstFault::LacksListedItems},
          {0x80E2, 0x80E3, 0, PstFault::Missing, K::ItemData, 0x880}},
         {{whole, "root page at 0xD45A00: its checksum does not match"},
          {folder, "folder 0x80E2: block 0x880: it could not be found in the file"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PstRecoveryState state;
        state.m_nPstLogRows = 4;
        // Stands for a log already opened with its four rows, so the new rows must follow at index
        // 4 and leave those before them alone.
        state.m_arrPstLog.resize(4);
        PstIndex index;
        index.liveUnread = c.unread;
        state.AddLiveCoverageLogRow(index);
        std::vector<Row> rows;
        for (size_t i = 4; i < state.m_arrPstLog.size(); ++i)
            rows.push_back({state.m_arrPstLog[i].strLabel, state.m_arrPstLog[i].strValue});
        EXPECT_EQ(rows, c.rows);
        // The count moves with the rows; for a tree read in full it stays 4.
        EXPECT_EQ(state.m_nPstLogRows, static_cast<int>(4 + c.rows.size()));
        std::vector<std::string> lines;
        // The same findings are also given as plain lines, label first and value in brackets.
        // Building them from the expected rows holds both outputs to one wording.
        for (const Row& r : c.rows) lines.push_back(r.label + " (" + r.value + ")");
        EXPECT_EQ(PstLiveCoverageLines(index), lines);
    }
}

// Gives the index contents that AnalysisExpectEmpty can tell from a fresh one, so a member the
// reset forgets is noticed.
void AnalysisFillIndex(PstIndex& index, PstKind kind) {
    index.kind = kind;
    index.AddBlock({0x44, 0x4400, 100, kPstNone});
    // The returned reference is the parent of the next entry, so the folder must be added first:
    // it becomes found[0] and the item below it found[1], which the folder list test points its
    // rows at.
    const PstRef folder = index.AppendFound({0x122}, kPstNone);
    index.AppendFound({0x200024}, folder);
    index.AppendLive(0x122, kPstNone);
    index.namedProps.push_back({0x8000, 1, 0x8516, ""});
    index.cryptMethod = kPstCryptPermute;
    index.nbtRoot = 0x5000;
    index.nbtDepth = 1;
}

// The lookups by id are checked beside their lists, since an id left there would name an entry
// that is gone.
void AnalysisExpectEmpty(const PstIndex& index) {
    EXPECT_EQ(index.kind, PstKind::None);
    EXPECT_TRUE(index.blocks.empty());
    EXPECT_TRUE(index.blockById.empty());
    EXPECT_TRUE(index.found.empty());
    EXPECT_EQ(index.foundFirst, kPstNone);
    EXPECT_TRUE(index.live.empty());
    EXPECT_TRUE(index.liveById.empty());
    EXPECT_TRUE(index.namedProps.empty());
    EXPECT_EQ(index.cryptMethod, kPstCryptNone);
    EXPECT_EQ(index.nbtRoot, 0u);
}

TEST(PstRecoveryState, ResetZeroesBothIndexesWhateverTheKind) {
    // The kind names one index or none, yet both are filled and both must be cleared: a reset that
    // went by the kind would leave the other index, or for 0 both of them.
    for (const int kind : {0, static_cast<int>(PST_KIND_ANSI), static_cast<int>(PST_KIND_UNICODE)}) {
        SCOPED_TRACE(kind);
        PstRecoveryState state;
        AnalysisFillIndex(state.m_indexAnsi, PstKind::Ansi);
        AnalysisFillIndex(state.m_indexUnicode, PstKind::Unicode);
        state.m_nPstKind = kind;
        state.m_arrPstLog.resize(5);
        state.m_nPstLogRows = 5;
        state.m_strMapiProfile = "profile";
        state.m_bPstSaving = 1;
        state.m_bPstIdle = 1;
        state.m_bPstBusy = 1;
        state.m_bPstCancel = 1;
        PstTreeFolder* inbox = state.AppendPstFolder(std::make_unique<PstTreeFolder>());
        // These three only point at the folder; the state's list owns it. The reset frees the
        // folder, so a pointer not set to null would be left dangling.
        state.m_pPstInboxFolder = state.m_pPstLostFoundFolder = state.m_pPstCurrentFolder = inbox;
        state.ResetPstState();
        AnalysisExpectEmpty(state.m_indexAnsi);
        AnalysisExpectEmpty(state.m_indexUnicode);
        EXPECT_EQ(state.m_nPstKind, 0);
        EXPECT_TRUE(state.m_arrPstLog.empty());
        EXPECT_EQ(state.m_nPstLogRows, 5);  // left to its owner
        EXPECT_EQ(state.m_strMapiProfile, "");
        // Each flag was set to 1 above, so a flag that was not cleared shows in the sum.
        EXPECT_EQ(
            state.m_bPstSaving.load() + state.m_bPstIdle.load() + state.m_bPstBusy.load() + state.m_bPstCancel.load(),
            0);
        EXPECT_EQ(state.m_pPstFolders, nullptr);
        EXPECT_EQ(state.m_pPstFoldersTail, nullptr);
        EXPECT_EQ(state.m_pPstCurrentFolder, nullptr);
        EXPECT_EQ(state.m_pPstInboxFolder, nullptr);
        EXPECT_EQ(state.m_pPstLostFoundFolder, nullptr);
    }
}

TEST(PstRecoveryState, FolderListsKeepOrderAndAreReleasedWhateverTheirLength) {
    PstRecoveryState state;
    PstIndex index;
    AnalysisFillIndex(index, PstKind::Unicode);
    const char* names[] = {"Inbox", "Sent Items", "Lost&Found"};
    for (const char* name : names) {
        auto folder = std::make_unique<PstTreeFolder>();
        folder->strName = name;
        // The list takes ownership, and the plain pointer that comes back stays usable for adding
        // rows as long as the list holds the folder.
        PstTreeFolder* added = state.AppendPstFolder(std::move(folder));
        for (int i = 0; i < 3; ++i) {
            auto row = std::make_unique<PstListRow>();
            row->strSubject = std::string(name) + " " + std::to_string(i);
            row->arrAttachments = {"a.txt"};
            // Points into the index without owning the entry. Nothing is added to found
            // afterwards, so the pointer stays good while the rows live.
            row->pNode = &index.found[1];
            added->AppendRow(std::move(row));
        }
    }
    std::vector<std::string> seen;
    // Follows the owning links from the head, so the 3 x 3 subjects come in the order they were
    // added; a broken link would give fewer than nine.
    for (const PstTreeFolder* f = state.m_pPstFolders.get(); f; f = f->pNext.get())
        for (const PstListRow* r = f->pRows.get(); r; r = r->pNext.get()) seen.push_back(r->strSubject);
    ASSERT_EQ(seen.size(), 9u);
    EXPECT_EQ(seen.front(), "Inbox 0");
    EXPECT_EQ(seen.back(), "Lost&Found 2");
    EXPECT_EQ(state.m_pPstFoldersTail->strName, "Lost&Found");
    // Set on purpose, so that the null check after the clear tests a pointer that was really in
    // use.
    state.m_pPstCurrentFolder = state.m_pPstFoldersTail;
    state.ClearPstFolderLists();
    EXPECT_EQ(state.m_pPstFolders, nullptr);
    EXPECT_EQ(state.m_pPstFoldersTail, nullptr);
    EXPECT_EQ(state.m_pPstCurrentFolder, nullptr);
    EXPECT_EQ(index.found.size(), 2u);  // the rows' nodes belong to the index

    // Long lists go one by one, in the clear and in the destructors.
    for (int round = 0; round < 2; ++round) {
        auto owner = std::make_unique<PstRecoveryState>();
        for (int f = 0; f < 2000; ++f) {
            PstTreeFolder* folder = owner->AppendPstFolder(std::make_unique<PstTreeFolder>());
            // One long row list is enough for the rows; the 2000 folders make the folder chain
            // itself long.
            if (f == 0)
                for (int i = 0; i < 100000; ++i) folder->AppendRow(std::make_unique<PstListRow>());
        }
        size_t rows = 0;
        for (const PstListRow* r = owner->m_pPstFolders->pRows.get(); r; r = r->pNext.get()) ++rows;
        // Proves that the list really has its full length, as a shorter one would pass the release
        // without testing it.
        EXPECT_EQ(rows, 100000u);
        if (round == 0) owner->ClearPstFolderLists();
        owner.reset();
    }
    // A folder that belongs to no state must release its long row list on its own, so its
    // destructor is tried without the help of ClearPstFolderLists.
    auto lone = std::make_unique<PstTreeFolder>();
    for (int i = 0; i < 100000; ++i) lone->AppendRow(std::make_unique<PstListRow>());
    EXPECT_NE(lone->pRowsTail, nullptr);
    lone.reset();
}

}  // namespace
}  // namespace morvane::pst
