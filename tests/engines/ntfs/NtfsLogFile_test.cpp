// Runlists of deleted large files rebuilt from $LogFile. A copy of the NTFS
// fixture gets three deleted files whose records lost their runs and sizes
// (as NTFS leaves them) and a log, written in the on-disk page layout, that
// holds their old mapping pairs and sizes; the scans must show their sizes
// and the data read through the rebuilt runs must match the manifest.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "NtfsHarness.h"
#include "NtfsLogWriter.h"
#include "Sha256.h"
#include "TestPaths.h"
#include "UnreadableSectors.h"
#include "device/SourceIdentity.h"
#include "engines/ntfs/NtfsData.h"
#include "engines/ntfs/NtfsLogFile.h"
#include "engines/ntfs/NtfsScans.h"
#include "engines/ntfs/NtfsVolume.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;
using namespace morvane::ntfs;

namespace {

// The deleted files of the fixture used here, by record number.
struct LargeFile {
    uint32_t record;
    std::string path;
    NtfsImageEditor::DataAttr data;  // as it was before the truncation
    LogTargetPlace place;
};

constexpr uint32_t kOldDraft = 71;     // Documents/Old Draft.txt, 12305 bytes
constexpr uint32_t kClusterRun = 86;   // Sizes/Deleted Cluster Run.bin, 16384 bytes
constexpr uint32_t kCompressed = 105;  // Compressed/Deleted Compressed.txt, compressed

std::vector<uint8_t> SizesOf(const NtfsImageEditor::DataAttr& a) {
    std::vector<uint8_t> s(32, 0);
    PutU64(s, 0, a.allocated);
    PutU64(s, 8, a.dataSize);
    PutU64(s, 16, a.initialized);
    PutU64(s, 24, a.compressedSize);
    return s;
}

LogRecordSpec MappingRecord(const LargeFile& f, std::vector<uint8_t> undo, uint16_t attrDelta,
                            std::vector<uint8_t> redo = {0}) {
    LogRecordSpec s;
    s.redoOp = s.undoOp = 9;
    s.redo = std::move(redo);
    s.undo = std::move(undo);
    s.recordOffset = f.place.recordOffset;
    s.attrOffset = static_cast<uint16_t>(f.place.pairsOffset + attrDelta);
    s.blockInCluster = f.place.blockInCluster;
    s.vcn = f.place.vcn;
    s.lcn = f.place.lcn;
    return s;
}

LogRecordSpec SizeRecord(const LargeFile& f) {
    LogRecordSpec s;
    s.redoOp = s.undoOp = 11;
    s.redo.assign(32, 0);
    s.undo = SizesOf(f.data);
    s.recordOffset = f.place.recordOffset;
    s.attrOffset = 0;
    s.blockInCluster = f.place.blockInCluster;
    s.vcn = f.place.vcn;
    s.lcn = f.place.lcn;
    return s;
}

LogRecordSpec Filler(size_t clientBytes, uint16_t op = 0) {
    LogRecordSpec s;
    s.redoOp = s.undoOp = op;
    s.padTo = clientBytes;
    return s;
}

// A copy of the fixture with the three files truncated, and what the log
// must say about them.
struct LogImage {
    fs::path image;
    std::vector<ManifestEntry> manifest;
    std::map<uint32_t, LargeFile> files;
    uint64_t logOffset = 0;  // byte offset of $LogFile in the image
    uint64_t logBytes = 0;
};

bool MakeTruncatedCopy(LogImage& li, const fs::path& dir) {
    fs::path fixture = FixtureImage("ntfs.img");
    if (fixture.empty()) return false;
    li.manifest = ReadManifest(fixture.parent_path() / "ntfs.manifest.tsv");
    li.image = dir / "ntfs-log.img";
    fs::copy_file(fixture, li.image, fs::copy_options::overwrite_existing);
    NtfsImageEditor ed(li.image);
    std::vector<uint8_t> logRec = ed.ReadRecord(2);
    auto logData = NtfsImageEditor::FindData(logRec);
    auto [lcn, len] = NtfsImageEditor::FirstRun(logRec, logData);
    li.logOffset = lcn * ed.ClusterBytes();
    li.logBytes = len * ed.ClusterBytes();
    const std::pair<uint32_t, const char*> wanted[] = {{kOldDraft, "Documents/Old Draft.txt"},
                                                       {kClusterRun, "Sizes/Deleted Cluster Run.bin"},
                                                       {kCompressed, "Compressed/Deleted Compressed.txt"}};
    for (auto [record, path] : wanted) {
        LargeFile f;
        f.record = record;
        f.path = path;
        f.data = ed.TruncateData(record);
        f.place = PlaceOf(ed, record, f.data);
        li.files[record] = f;
    }
    return true;
}

// Writes the restart pages and `pages` into the logging area, from page
// `at` of it on (wrapping at its end); every other page keeps 0xFF.
void WriteLog(const LogImage& li, const std::vector<std::vector<uint8_t>>& pages, size_t at = 0) {
    NtfsImageEditor ed(li.image);
    std::vector<uint8_t> empty(li.logBytes, 0xFF);
    ed.Write(li.logOffset, empty);
    ed.Write(li.logOffset, BuildRestartPage());
    ed.Write(li.logOffset + 4096, BuildRestartPage());
    size_t areaPages = (li.logBytes - 16384) / 4096;
    for (size_t i = 0; i < pages.size(); ++i) ed.Write(li.logOffset + 16384 + ((at + i) % areaPages) * 4096, pages[i]);
}

// The records that truncated the three files, among other log traffic: a
// record of 10,000 bytes that runs over three pages, the old mapping pairs
// as undo data (once whole, once in two pieces the second of which starts
// one byte in), and the old sizes.
std::vector<LogRecordSpec> TruncationRecords(const LogImage& li) {
    const LargeFile& draft = li.files.at(kOldDraft);
    const LargeFile& run = li.files.at(kClusterRun);
    const LargeFile& packed = li.files.at(kCompressed);
    std::vector<LogRecordSpec> r;
    r.push_back(Filler(72, 2));
    r.push_back(Filler(2900));
    r.push_back(Filler(10000 - 48));
    r.push_back(MappingRecord(draft, draft.data.pairs, 0));
    r.push_back(SizeRecord(draft));
    // The same change logged twice counts once.
    r.push_back(MappingRecord(draft, draft.data.pairs, 0));
    r.push_back(Filler(200, 7));
    r.push_back(MappingRecord(run, run.data.pairs, 0));
    std::vector<uint8_t> tail(run.data.pairs.begin() + 1, run.data.pairs.end());
    r.push_back(MappingRecord(run, tail, 1));
    r.push_back(SizeRecord(run));
    // Creating a file logs its pairs as redo data with empty undo data.
    r.push_back(MappingRecord(packed, {0}, 0, packed.data.pairs));
    r.push_back(MappingRecord(packed, packed.data.pairs, 0));
    r.push_back(SizeRecord(packed));
    for (int i = 0; i < 12; ++i) r.push_back(Filler(300 + 40 * i, 1));
    return r;
}

const ManifestEntry& Entry(const LogImage& li, const std::string& path) {
    for (const ManifestEntry& e : li.manifest)
        if (e.path == path) return e;
    throw std::runtime_error("not in the manifest: " + path);
}

// Runs the scan (Deleted or Quick) and checks each truncated file: its size
// from the log, the log-runs mark, and its content byte for byte.
void ExpectRebuilt(const LogImage& li, int scanMode, bool expectRebuilt) {
    NtfsHarness h(li.image, scanMode);
    ASSERT_EQ(h.engine().QuickScan(scanMode == SCAN_DELETED ? 1 : 0), 1);
    EXPECT_EQ(h.app.scan.m_bBusy.load(), 0);
    EXPECT_EQ(h.ctx().LogFileRead, 1);
    auto items = ByPath(h.Items());
    for (const auto& [record, f] : li.files) {
        const ManifestEntry& e = Entry(li, f.path);
        auto it = items.find(f.path);
        ASSERT_NE(it, items.end()) << "missing " << f.path;
        const FoundItem& item = it->second.item;
        if (!expectRebuilt) {
            EXPECT_EQ(uint64_t{item.size}, 0u) << f.path;
            EXPECT_FALSE(item.extra & FOUND_NTFS_LOGFILE_RUNS) << f.path;
            continue;
        }
        EXPECT_EQ(uint64_t{item.size}, e.size) << f.path;
        EXPECT_TRUE(item.extra & FOUND_NTFS_LOGFILE_RUNS) << f.path;
        std::vector<uint8_t> data;
        NtfsReadReport report;
        ASSERT_TRUE(NtfsReadItemContent(h.ctx(), item, data, &report)) << f.path;
        EXPECT_TRUE(report.complete) << f.path;
        EXPECT_EQ(Sha256Hex(data), e.sha256) << f.path;
        // The cluster list the saver uses comes from the same runs.
        FoundItem copy = item;
        uint32_t listBytes = 0, clusters = 0;
        std::vector<uint32_t> list = NtfsGetFileClusters(h.ctx(), copy, listBytes, clusters);
        EXPECT_FALSE(list.empty()) << f.path;
    }
}

}  // namespace

TEST(NtfsLogFile, TruncatedFilesWithoutLogKeepSizeZero) {
    TempDir dir;
    LogImage li;
    if (!MakeTruncatedCopy(li, dir.path())) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    ExpectRebuilt(li, SCAN_DELETED, false);
}

TEST(NtfsLogFile, DeletedAndQuickScansTakeRunsAndSizesFromTheLog) {
    TempDir dir;
    LogImage li;
    if (!MakeTruncatedCopy(li, dir.path())) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    WriteLog(li, BuildLogPages(TruncationRecords(li), 0x1000));
    ExpectRebuilt(li, SCAN_DELETED, true);
    ExpectRebuilt(li, SCAN_QUICK, true);
}

TEST(NtfsLogFile, WrappedLogIsReadFromItsOldestPageAcrossTheEnd) {
    TempDir dir;
    LogImage li;
    if (!MakeTruncatedCopy(li, dir.path())) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    // A full log: old traffic (four records of 1000 bytes to a page), then
    // the truncations; the oldest page is placed so that the truncations
    // run over the end of the area back to its start.
    const size_t areaPages = (li.logBytes - 16384) / 4096;
    const size_t truncationPages = BuildLogPages(TruncationRecords(li), 0x1000).size();
    ASSERT_GE(truncationPages, 4u);
    std::vector<LogRecordSpec> specs(4 * areaPages, Filler(1000 - 48, 1));
    for (const LogRecordSpec& s : TruncationRecords(li)) specs.push_back(s);
    auto pages = BuildLogPages(specs, 0x1000);
    ASSERT_GT(pages.size(), areaPages);
    pages.erase(pages.begin(), pages.begin() + static_cast<long>(pages.size() - areaPages));
    WriteLog(li, pages, truncationPages / 2);
    ExpectRebuilt(li, SCAN_DELETED, true);
    // The start search found the oldest page where it was put.
    NtfsHarness h(li.image, SCAN_DELETED);
    NtfsEngineContext& ctx = h.ctx();
    ASSERT_EQ(ntfs::NtfsCheckBootSector(ctx), 1);
    ASSERT_EQ(ntfs::NtfsLoadMftRunlist(ctx), 1);
    ASSERT_EQ(NtfsReadLogFileRunlists(ctx), 1);
    NtfsLogParser parser;
    NtfsLogParserInit(parser, ctx);
    const FreeExtent& first = ctx.LogFileExtents.front();
    ASSERT_EQ(NtfsLogFindStart(parser, uint64_t(first.FirstCluster) * 8, uint64_t(first.ClusterCount) * 8), 1);
    EXPECT_TRUE(parser.Wrapped);
    EXPECT_EQ(parser.Oldest, truncationPages / 2);
    EXPECT_EQ(parser.Resume, truncationPages / 2);
    // Asked again with the same extent, in sectors as every time, the search
    // finds the same start.
    const std::vector<uint64_t> pageSectors = parser.Pages;
    ASSERT_EQ(NtfsLogFindStart(parser, uint64_t(first.FirstCluster) * 8, uint64_t(first.ClusterCount) * 8), 1);
    EXPECT_EQ(parser.Pages, pageSectors);
    EXPECT_TRUE(parser.Wrapped);
    EXPECT_EQ(parser.Oldest, truncationPages / 2);
    EXPECT_EQ(parser.Resume, truncationPages / 2);
}

TEST(NtfsLogFile, DamagedLogPagesAreSkippedWithoutHarm) {
    TempDir dir;
    LogImage li;
    if (!MakeTruncatedCopy(li, dir.path())) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    const auto good = BuildLogPages(TruncationRecords(li), 0x1000);
    std::mt19937 rng(1234);
    auto randomBytes = [&](std::vector<uint8_t>& p, size_t from, size_t to) {
        for (size_t i = from; i < to && i < p.size(); ++i) p[i] = static_cast<uint8_t>(rng());
    };
    struct Damage {
        const char* what;
        std::function<void(std::vector<std::vector<uint8_t>>&)> apply;
    };
    const Damage damages[] = {
        {"random page bodies",
         [&](auto& pages) {
             for (auto& p : pages) randomBytes(p, 64, 4096);
         }},
        {"random headers and bodies",
         [&](auto& pages) {
             for (auto& p : pages) randomBytes(p, 4, 4096);
         }},
        {"huge client data length", [&](auto& pages) { PutU32(pages[0], 64 + 24, 0xFFFFFFF0u); }},
        {"record of the maximum length at the log's end",
         [&](auto& pages) { PutU32(pages.back(), GetU16(pages.back(), 24) + 24, 409600 - 48); }},
        {"next-record offsets beyond the page",
         [&](auto& pages) {
             for (auto& p : pages) PutU16(p, 24, 0xFFFF);
         }},
        {"falling LSNs",
         [&](auto& pages) {
             for (size_t i = 0; i < pages.size(); ++i) PutU64(pages[i], 8, 1000 - i);
         }},
        {"torn sectors",
         [&](auto& pages) {
             for (auto& p : pages)
                 for (size_t k = 1; k < 8; k += 2) randomBytes(p, k * 512, k * 512 + 512);
         }},
        {"update sequence array garbage",
         [&](auto& pages) {
             for (auto& p : pages) randomBytes(p, 40, 58);
         }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        auto pages = good;
        d.apply(pages);
        WriteLog(li, pages);
        NtfsHarness h(li.image, SCAN_DELETED);
        ASSERT_EQ(h.engine().QuickScan(1), 1);
        EXPECT_EQ(h.app.scan.m_bBusy.load(), 0);
        // Whatever was rebuilt stays inside the volume and its reads end.
        for (const PostedItem& p : h.Items()) {
            if (!(p.item.extra & FOUND_NTFS_LOGFILE_RUNS)) continue;
            EXPECT_LE(p.item.size, h.ctx().VolumeSectors * 512) << p.path;
            std::vector<uint8_t> data;
            NtfsReadItemContent(h.ctx(), p.item, data, nullptr, 1u << 20);
        }
    }
}

// One unreadable sector in the log's restart page or in one of its record
// pages: the page is not read (a restart page that cannot be read lets the
// pages be read anyway), and the scan counts that one sector, once, not the
// page's eight.
TEST(NtfsLogFile, AnUnreadableSectorInALogPageIsCountedAsOne) {
    TempDir dir;
    LogImage li;
    if (!MakeTruncatedCopy(li, dir.path())) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    WriteLog(li, BuildLogPages(TruncationRecords(li), 0x1000));
    const uint64_t logSector = li.logOffset / 512;
    const struct {
        const char* what;
        uint64_t sector;
    } cases[] = {
        {"the restart page's fourth sector", logSector + 3},
        {"the second record page's sixth sector", logSector + 32 + 8 + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NtfsHarness h(li.image, SCAN_DELETED);
        VolumePlacement placement;
        placement.source.fromImage = true;
        placement.source.imagePath = li.image.string();
        const uint64_t bad = c.sector;
        h.ctx().SetVolume(OpenVolume(placement, nullptr, [bad](const std::string& path) {
            return std::make_shared<UnreadableSectors>(MakeImageFileSource(path), bad, bad + 1);
        }));
        ASSERT_EQ(h.engine().QuickScan(1), 1);
        EXPECT_EQ(h.ctx().LogFileRead, 1);
        EXPECT_EQ(h.ctx().UnreadableSectors(), 1u);
    }
}

// ---------------------------------------------------------------------------
// The rebuild on its own, over collected records.

namespace {

struct RebuildCase {
    NtfsEngineContext ctx;
    NtfsLogParser parser;
    RebuildCase() {
        ctx.SectorsPerCluster = 8;
        ctx.VolumeSectors = 1u << 24;
    }
    void AddTarget(uint32_t record, uint8_t status = 0) {
        NtfsLogFileRunlist n;
        n.RecordNumber = record;
        n.DataStatus = status;
        ctx.LogFileRunlists.push_back(n);
    }
    void Init() { NtfsLogParserInit(parser, ctx); }
    static NtfsLogRecordCopy Copy(uint32_t record, uint16_t attrOffset, std::vector<uint8_t> data) {
        NtfsLogRecordCopy c;
        c.TargetRecord = record;
        c.AttrOffset = attrOffset;
        c.DataLength = static_cast<uint16_t>(data.size());
        c.ClientDataLength = 88;
        c.Data = std::move(data);
        return c;
    }
    static NtfsLogRecordCopy Sizes(uint32_t record, uint64_t alloc, uint64_t size) {
        std::vector<uint8_t> d(24, 0);
        PutU64(d, 0, alloc);
        PutU64(d, 8, size);
        PutU64(d, 16, size);
        return Copy(record, 0, d);
    }
    const NtfsLogFileRunlist& Node(uint32_t record) {
        for (const auto& n : ctx.LogFileRunlists)
            if (n.RecordNumber == record) return n;
        throw std::runtime_error("no node");
    }
    std::vector<NtfsRunEntry> Rows(uint32_t record) {
        const auto& n = Node(record);
        std::vector<NtfsRunEntry> rows(n.RunData.size() / sizeof(NtfsRunEntry));
        if (!rows.empty()) std::memcpy(rows.data(), n.RunData.data(), n.RunData.size());
        return rows;
    }
};

}  // namespace

TEST(NtfsLogRebuild, PiecesOneByteApartAreJoinedAndTakeTheLoggedSize) {
    RebuildCase c;
    c.AddTarget(40);
    c.Init();
    // 46 clusters at LCN 10000, then 48 at LCN 10080.
    std::vector<uint8_t> pairs = {0x31, 0x2E, 0x10, 0x27, 0x00, 0x11, 0x30, 0x50, 0x00};
    c.parser.UndoList.push_back(RebuildCase::Copy(40, 0x40, {0x31, 0x01}));
    c.parser.UndoList.push_back(RebuildCase::Copy(40, 0x41, std::vector<uint8_t>(pairs.begin() + 1, pairs.end())));
    // Same change logged twice.
    c.parser.UndoList.push_back(c.parser.UndoList.back());
    c.parser.SizeList.push_back(RebuildCase::Sizes(40, 94 * 4096, 1234567));
    NtfsLogBuildRunlists(c.parser);
    EXPECT_EQ(c.Node(40).Size, 1234567u);
    auto rows = c.Rows(40);
    ASSERT_EQ(rows.size(), 2u);
    // The rows are packed: their fields are copied out before comparing.
    const uint32_t len0 = rows[0].Length, off0 = rows[0].Offset, len1 = rows[1].Length;
    EXPECT_EQ(len0, 46u);
    EXPECT_EQ(off0, 0x2710u);
    EXPECT_EQ(len1, 48u);
}

TEST(NtfsLogRebuild, TableOfSingleRecordCases) {
    struct Case {
        const char* what;
        bool undo;  // the pairs are undo data (else redo only)
        bool sizeRecord;
        uint64_t expectSize;
        size_t expectRows;
    };
    const std::vector<uint8_t> pairs = {0x21, 0x08, 0x00, 0x01, 0x00};  // 8 clusters at LCN 256
    const Case cases[] = {
        {"one undo record, no size record: whole clusters", true, false, 8 * 4096, 1},
        {"one undo record with its size", true, true, 30000, 1},
        {"the only file, redo only: its last redo record", false, false, 8 * 4096, 1},
        {"the only file, redo only, size matching those runs", false, true, 30000, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        RebuildCase c;
        c.AddTarget(12);
        c.Init();
        auto rec = RebuildCase::Copy(12, 0x40, pairs);
        (k.undo ? c.parser.UndoList : c.parser.RedoList).push_back(rec);
        if (k.sizeRecord) c.parser.SizeList.push_back(RebuildCase::Sizes(12, 8 * 4096, 30000));
        NtfsLogBuildRunlists(c.parser);
        EXPECT_EQ(c.Node(12).Size, k.expectSize);
        EXPECT_EQ(c.Node(12).RunCount, k.expectRows);
    }
}

TEST(NtfsLogRebuild, RedoOnlyFileAmongUndoFilesWithoutSizeGetsNoRuns) {
    RebuildCase c;
    c.AddTarget(20);
    c.AddTarget(21);
    c.Init();
    c.parser.UndoList.push_back(RebuildCase::Copy(20, 0x40, {0x11, 0x04, 0x20, 0x00}));
    c.parser.RedoList.push_back(RebuildCase::Copy(21, 0x40, {0x11, 0x06, 0x30, 0x00}));
    NtfsLogBuildRunlists(c.parser);
    EXPECT_EQ(c.Node(20).RunCount, 1u);
    EXPECT_EQ(c.Node(20).Size, 4u * 4096);
    EXPECT_EQ(c.Node(21).RunCount, 0u);
    EXPECT_EQ(c.Node(21).Size, 0u);
}

TEST(NtfsLogRebuild, ExtentsStopAtBadHeadersAndTheDataEnd) {
    struct Case {
        std::vector<uint8_t> bytes;
        size_t extents;
        uint64_t clusters;
    };
    const Case cases[] = {
        {{0x11, 0x04, 0x20, 0x11, 0x02, 0xF0}, 2, 6},  // second offset negative
        {{0x11, 0x04, 0x20, 0xFF, 0x11, 0x02, 0x01}, 1, 4},
        {{0x11, 0x04, 0x20, 0x58, 1, 2, 3}, 1, 4},  // widths above 4
        {{0x11, 0x04, 0x20, 0x44, 1, 2}, 1, 4},     // runs past the data
        {{0x01, 0x10, 0x11, 0x02, 0x05}, 2, 18},    // sparse then data
        {{}, 0, 0},
    };
    for (const Case& k : cases) {
        auto ext = NtfsLogDecodeExtents(k.bytes);
        EXPECT_EQ(ext.size(), k.extents);
        uint64_t total = 0;
        for (const auto& e : ext) total += e.Length;
        EXPECT_EQ(total, k.clusters);
    }
}
