// An NTFS scan saved and loaded again: the engine's header fields and data
// section (the $MFT run table or the FILE-record index, and the runlists
// rebuilt from $LogFile) written after a scan, read into a fresh context that
// reads every found file exactly as the scanned one did (fragmented,
// compressed, sparse, resident and log-rebuilt files among them); sections
// that do not hold what the header announces are refused and leave nothing
// behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "NtfsHarness.h"
#include "NtfsLogWriter.h"
#include "SavedScanMemory.h"
#include "Sha256.h"
#include "TestPaths.h"
#include "engines/ntfs/NtfsData.h"
#include "platform/ByteReader.h"
#include "scan/ItemData.h"

namespace fs = std::filesystem;

namespace morvane::test {
namespace {

namespace sh = scaninfo_header;

// A file's bytes as the saver reads them, whatever its layout; the kind of
// layout goes to `kind`.
std::vector<uint8_t> ReadThroughItemData(EngineContext& ctx, const FoundItem& item, ItemLayout::Kind& kind) {
    // Goes through the same reader interface for both contexts, so a difference in the returned
    // bytes comes from the tables each context holds. A failed read is recorded as a test failure
    // without ending the function.
    auto reader = ctx.ItemData();
    const ItemLayout layout = reader->Layout(item, false);
    kind = layout.kind;
    const uint32_t clusterBytes = reader->ClusterBytes();
    std::vector<uint8_t> data;
    std::vector<uint8_t> cluster(clusterBytes);
    auto addCluster = [&](uint64_t c) {
        // The count is in 512-byte units: a 4096-byte cluster asks for 8. The whole buffer is
        // appended even after a failed read, so the clusters that follow keep their positions in
        // the result.
        EXPECT_TRUE(reader->ReadClusterSectors(c, 0, clusterBytes / 512, cluster.data())) << c;
        data.insert(data.end(), cluster.begin(), cluster.end());
    };
    switch (layout.kind) {
    case ItemLayout::Kind::Resident: data = layout.resident; break;
    case ItemLayout::Kind::Stream: {
        ItemStreamReport report;
        // Here the reader hands over the file's content in pieces and no cluster is addressed
        // directly; the pieces are joined in the order they arrive.
        EXPECT_TRUE(reader->Stream(
            item,
            [&](std::span<const uint8_t> p) {
                data.insert(data.end(), p.begin(), p.end());
                return true;
            },
            report));
        break;
    }
    case ItemLayout::Kind::Runs:
        // Stops once item.size is covered, as a run may reach past the end of the file. A run
        // without an LCN has no clusters on the volume and reads as zeros, one cluster's worth for
        // each step.
        for (const ItemRun& run : layout.runs)
            for (uint64_t k = 0; k < run.length && data.size() < item.size; ++k) {
                if (run.hasLcn) addCluster(run.lcn + k);
                else data.insert(data.end(), clusterBytes, 0);
            }
        break;
    case ItemLayout::Kind::Clusters:
        for (uint32_t c : layout.clusters)
            if (data.size() < item.size) addCluster(c);
        break;
    case ItemLayout::Kind::None: break;
    }
    // Whole clusters overshoot the file's end: with 4096-byte clusters a file of 12305 bytes
    // collects 4 clusters, 16384 bytes, and is cut back here. Data that came out too short is not
    // padded, so the loss stays visible to the comparisons.
    if (data.size() > item.size) data.resize(static_cast<size_t>(item.size));
    return data;
}

// A saved scan in its two parts, kept in memory. The header starts as zeros at its full size,
// because the engine fills in its own fields at fixed offsets and the rest must have a known
// value.
struct Saved {
    std::vector<uint8_t> header = std::vector<uint8_t>(kScanInfoHeaderSize, 0);
    std::vector<uint8_t> section;
};

// The engine's part of the file, with the writer's fields that make the
// loader skip the search for a physical disk.
Saved Save(NtfsHarness& scan) {
    Saved s;
    MemoryOut out;
    // One call fills both parts: header fields in place, table rows and runlists into `out`.
    EXPECT_TRUE(scan.engine().WriteScanInfo(s.header, out));
    s.header[sh::kSourceKind] = NODE_VOLUME_IMAGE;
    s.header[sh::kNoDiskSearch] = 1;
    s.section = out.bytes;
    return s;
}

// Every file found by `scan` reads the same bytes through `load`; the live
// and log-rebuilt ones the manifest's. Returns the layout kinds met.
std::set<ItemLayout::Kind> ExpectSameData(NtfsHarness& scan, NtfsHarness& load, const fs::path& image,
                                          int minimumChecked) {
    // Expected hashes by path, for the manifest's file rows only; a found path missing from this
    // map is still compared between the two contexts, just not with the manifest.
    std::map<std::string, std::string> sha;
    for (const ManifestEntry& m : ReadManifest(FixtureDir() / "ntfs.manifest.tsv"))
        if (m.type == "f") sha[m.path] = m.sha256;
    std::set<ItemLayout::Kind> kinds;
    int checked = 0;
    for (const PostedItem& p : scan.Items()) {
        if (IsFolder(p.item) || p.item.size == 0) continue;
        ItemLayout::Kind before = ItemLayout::Kind::None, after = ItemLayout::Kind::None;
        // Both reads take the item posted by the scan. The loading context never scanned, so it
        // has to locate the file's data with the tables it read back.
        const auto scanned = ReadThroughItemData(scan.engine(), p.item, before);
        const auto loaded = ReadThroughItemData(load.engine(), p.item, after);
        EXPECT_EQ(after, before) << p.path;
        EXPECT_EQ(loaded, scanned) << p.path;
        kinds.insert(after);
        // A deleted file counts against the manifest only if its runs came from the log; for other
        // deleted files, equal bytes in both contexts are all that is asked.
        const bool live = !(p.item.flags & FOUND_FLAG_DELETED);
        auto it = sha.find(p.path);
        if (it != sha.end() && (live || (p.item.extra & FOUND_NTFS_LOGFILE_RUNS))) {
            EXPECT_EQ(Sha256Hex(loaded), it->second) << p.path << " in " << image;
            ++checked;
        }
    }
    // Guards against an empty success: without a minimum, a scan that posted nothing or paths that
    // match no manifest row would pass.
    EXPECT_GE(checked, minimumChecked);
    return kinds;
}

// Copies table rows as raw bytes so that two tables compare in one EXPECT_EQ. Callers pass the row
// count times 14 or 28, the row sizes of the section, which covers a table exactly only while its
// rows in memory are packed to those sizes.
std::vector<uint8_t> RowBytes(const void* data, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    return {p, p + bytes};
}

TEST(NtfsSavedScan, QuickScanLoadsWithItsRunTableAndReadsEveryFile) {
    const fs::path image = FixtureImage("ntfs.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    NtfsHarness scan(image, SCAN_QUICK);
    ASSERT_EQ(scan.engine().QuickScan(0), 1);
    const NtfsEngineContext& s = scan.ctx();
    // The two tables exclude each other: a Quick scan leaves a run table and no record index, and
    // the header checks below rest on that.
    ASSERT_FALSE(s.MftRuns.empty());
    ASSERT_TRUE(s.RecordIndex.empty());
    const Saved saved = Save(scan);
    const std::span<const uint8_t> h = saved.header;
    EXPECT_EQ(h[sh::kFatSectorsPerCluster], 0);
    EXPECT_EQ(h[sh::kFsCode], FS_CODE_NTFS);
    EXPECT_EQ(bytes::Le64(h, sh::kMftSector), s.MftSector);
    // Offset 43 holds the number of runs and offset 47 their length in bytes, 14 for each: 3 runs
    // give 3 and 42. Byte 61 is 1 when the section begins with a run table and 0 when it holds the
    // record index.
    EXPECT_EQ(bytes::Le32(h, 43), s.MftRuns.size());
    EXPECT_EQ(bytes::Le32(h, 47), s.MftRuns.size() * 14);
    EXPECT_EQ(h[61], 1);
    EXPECT_EQ(bytes::Le32(h, sh::kRecordIndexCount), 0u);
    EXPECT_EQ(bytes::Le16(h, sh::kSectorsPerCluster16), s.SectorsPerCluster);
    EXPECT_EQ(bytes::Le32(h, sh::kEntryCount), s.EntryCount);
    EXPECT_EQ(bytes::Le64(h, sh::kFoundBytes), s.TotalBytes);
    EXPECT_EQ(bytes::Le32(h, sh::kLogFileRunlists), 0u);
    // With no log runlists the run table is the whole section.
    EXPECT_EQ(saved.section.size(), s.MftRuns.size() * 14);

    // A second context on the same image, with no scan run in it: what it knows of the $MFT comes
    // from ReadScanInfo.
    NtfsHarness load(image, SCAN_QUICK);
    std::vector<uint8_t> header = saved.header;
    MemoryIn in(saved.section);
    ASSERT_EQ(load.engine().ReadScanInfo(header, in), 1);
    EXPECT_EQ(in.Remaining(), 0u);
    const NtfsEngineContext& l = load.ctx();
    EXPECT_EQ(RowBytes(l.MftRuns.data(), l.MftRuns.size() * 14), RowBytes(s.MftRuns.data(), s.MftRuns.size() * 14));
    EXPECT_EQ(l.Volume().Identity().imagePath, image.string());
    const auto kinds = ExpectSameData(scan, load, image, 25);
    // Resident (one-byte files), compressed and ordinary run tables are all among them.
    for (auto k : {ItemLayout::Kind::Resident, ItemLayout::Kind::Stream, ItemLayout::Kind::Runs})
        EXPECT_TRUE(kinds.count(k)) << static_cast<int>(k);

    // Four different values, so that swapped fields would show. The entries, 51, are deliberately
    // not the sum of files and folders, 50, so a total worked out from the other two would fail.
    EngineCounters counters{4444, 30, 20, 51};
    load.engine().SetCounters(counters);
    EngineCounters back;
    ASSERT_TRUE(load.engine().GetCounters(back));
    EXPECT_EQ(back.foundBytes, 4444u);
    EXPECT_EQ(back.foundFiles, 30);
    EXPECT_EQ(back.foundFolders, 20);
    EXPECT_EQ(back.foundEntries, 51);
}

TEST(NtfsSavedScan, AdvanceScanLoadsWithItsRecordIndex) {
    const fs::path image = FixtureImage("ntfs.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    NtfsHarness scan(image, SCAN_ADVANCED);
    ASSERT_EQ(scan.engine().AdvancedScan(0), 1);
    const NtfsEngineContext& s = scan.ctx();
    ASSERT_FALSE(s.RecordIndex.empty());
    const Saved saved = Save(scan);
    // Byte 61 at 0 and a record count above zero announce an index in place of the run table. Each
    // record takes 28 bytes, so 100 records would make a section of 2800.
    EXPECT_EQ(saved.header[61], 0);
    EXPECT_EQ(bytes::Le32(saved.header, sh::kRecordIndexCount), s.RecordIndex.size());
    EXPECT_EQ(saved.section.size(), s.RecordIndex.size() * 28);

    NtfsHarness load(image, SCAN_ADVANCED);
    std::vector<uint8_t> header = saved.header;
    MemoryIn in(saved.section);
    ASSERT_EQ(load.engine().ReadScanInfo(header, in), 1);
    const NtfsEngineContext& l = load.ctx();
    EXPECT_TRUE(l.MftRuns.empty());
    EXPECT_EQ(RowBytes(l.RecordIndex.data(), l.RecordIndex.size() * 28),
              RowBytes(s.RecordIndex.data(), s.RecordIndex.size() * 28));
    // The count is a field of its own beside the vector, and loading has to set both.
    EXPECT_EQ(l.RecordIndexCount, s.RecordIndex.size());
    ExpectSameData(scan, load, image, 25);
}

// ---- runlists rebuilt from $LogFile ----

constexpr uint32_t kOldDraft = 71;     // Documents/Old Draft.txt, 12305 bytes
// These constants are FILE record numbers in the fixture, so a fixture that places the files
// elsewhere needs new values. In 4096-byte clusters this file fills exactly 4, while the 12305
// bytes of the one above end 17 bytes into their fourth.
constexpr uint32_t kClusterRun = 86;   // Sizes/Deleted Cluster Run.bin, 16384 bytes
constexpr uint32_t kCompressed = 105;  // Compressed/Deleted Compressed.txt, compressed

// A copy of the fixture whose three deleted files lost their runs and sizes,
// with a log that still holds them as undo data.
fs::path MakeLogImage(const fs::path& fixture, const fs::path& dir) {
    const fs::path image = dir / "ntfs-log.img";
    fs::copy_file(fixture, image, fs::copy_options::overwrite_existing);
    NtfsImageEditor ed(image);
    // Record 2 is $LogFile. Only its first run is used, so that run must be long enough for the
    // restart pages and all log pages written below.
    const std::vector<uint8_t> logRecord = ed.ReadRecord(2);
    const auto [lcn, len] = NtfsImageEditor::FirstRun(logRecord, NtfsImageEditor::FindData(logRecord));
    const uint64_t logOffset = lcn * ed.ClusterBytes();
    std::vector<LogRecordSpec> records;
    for (uint32_t n : {kOldDraft, kClusterRun, kCompressed}) {
        // Truncating returns the runs and sizes the attribute had; the undo data below is built
        // from them, as the record itself no longer holds them.
        const NtfsImageEditor::DataAttr data = ed.TruncateData(n);
        const LogTargetPlace place = PlaceOf(ed, n, data);
        LogRecordSpec pairs;
        // The first log record of each file carries its old run pairs as undo, against a redo of a
        // single zero byte, which is an empty runlist.
        pairs.redoOp = pairs.undoOp = 9;
        pairs.redo = {0};
        pairs.undo = data.pairs;
        pairs.recordOffset = place.recordOffset;
        pairs.attrOffset = place.pairsOffset;
        pairs.blockInCluster = place.blockInCluster;
        pairs.vcn = place.vcn;
        pairs.lcn = place.lcn;
        records.push_back(pairs);
        // The second record copies the first one's place and carries the sizes: four 64-bit
        // values, 32 bytes, in the order allocated, data, initialized, compressed.
        LogRecordSpec sizes = pairs;
        sizes.redoOp = sizes.undoOp = 11;
        sizes.redo.assign(32, 0);
        sizes.undo.assign(32, 0);
        PutU64(sizes.undo, 0, data.allocated);
        PutU64(sizes.undo, 8, data.dataSize);
        PutU64(sizes.undo, 16, data.initialized);
        PutU64(sizes.undo, 24, data.compressedSize);
        sizes.attrOffset = 0;
        records.push_back(sizes);
    }
    // The fill comes first, since it covers the whole run and would wipe the pages if written
    // later; it also removes what the log held before.
    ed.Write(logOffset, std::vector<uint8_t>(len * ed.ClusterBytes(), 0xFF));
    ed.Write(logOffset, BuildRestartPage());
    ed.Write(logOffset + 4096, BuildRestartPage());
    // Log pages start at byte 16384, after the restart pages at 0 and 4096: page 2 goes to 16384 +
    // 8192 = 24576.
    const auto pages = BuildLogPages(records, 0x1000);
    for (size_t i = 0; i < pages.size(); ++i) ed.Write(logOffset + 16384 + i * 4096, pages[i]);
    return image;
}

// Everything a log test needs, kept alive together. Members are destroyed in reverse order, so the
// harness goes before the TempDir its image lies in.
struct LogScan {
    TempDir dir;
    fs::path image;
    std::unique_ptr<NtfsHarness> scan;
    Saved saved;
};

// The Deleted scan of the log image, saved; false when the fixture is missing.
bool ScanLogImage(LogScan& ls) {
    const fs::path fixture = FixtureImage("ntfs.img");
    if (fixture.empty()) return false;
    ls.image = MakeLogImage(fixture, ls.dir.path());
    ls.scan = std::make_unique<NtfsHarness>(ls.image, SCAN_DELETED);
    // EXPECT and not ASSERT, which cannot be used in a function returning a value; after a failed
    // scan the function still saves and returns true.
    EXPECT_EQ(ls.scan->engine().QuickScan(1), 1);
    ls.saved = Save(*ls.scan);
    return true;
}

TEST(NtfsSavedScan, LogFileRunlistsComeBackAndReadTheirFiles) {
    LogScan ls;
    if (!ScanLogImage(ls)) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    const NtfsEngineContext& s = ls.scan->ctx();
    // Runlists without run data are left out of this set, yet they count in the header field
    // checked below, which covers the whole list.
    std::set<uint32_t> rebuilt;
    for (const auto& n : s.LogFileRunlists)
        if (!n.RunData.empty()) rebuilt.insert(n.RecordNumber);
    ASSERT_EQ(rebuilt, (std::set<uint32_t>{kOldDraft, kClusterRun, kCompressed}));
    EXPECT_EQ(bytes::Le32(ls.saved.header, sh::kLogFileRunlists), s.LogFileRunlists.size());

    NtfsHarness load(ls.image, SCAN_DELETED);
    std::vector<uint8_t> header = ls.saved.header;
    MemoryIn in(ls.saved.section);
    ASSERT_EQ(load.engine().ReadScanInfo(header, in), 1);
    EXPECT_EQ(in.Remaining(), 0u);
    const NtfsEngineContext& l = load.ctx();
    ASSERT_EQ(l.LogFileRunlists.size(), s.LogFileRunlists.size());
    for (size_t i = 0; i < s.LogFileRunlists.size(); ++i) {
        const auto& a = s.LogFileRunlists[i];
        const auto& b = l.LogFileRunlists[i];
        SCOPED_TRACE(a.RecordNumber);
        EXPECT_EQ(b.RecordNumber, a.RecordNumber);
        EXPECT_EQ(b.RunData, a.RunData);
        // Compared with the size of the scanned run data, so the loaded length must agree with the
        // bytes that came with it.
        EXPECT_EQ(b.RunBytes, a.RunData.size());
        EXPECT_EQ(b.RunCount, a.RunCount);
        EXPECT_EQ(b.Size, a.Size);
        EXPECT_EQ(b.DataStatus, a.DataStatus);
        EXPECT_EQ(b.RecordCluster, a.RecordCluster);
        EXPECT_EQ(b.BlockInCluster, a.BlockInCluster);
        // The link to a found item is not carried over: a loaded runlist starts with none.
        EXPECT_EQ(b.FoundItem, kNoFound);
    }
    int logItems = 0;
    for (const PostedItem& p : ls.scan->Items())
        if (p.item.extra & FOUND_NTFS_LOGFILE_RUNS) ++logItems;
    EXPECT_EQ(logItems, 3);
    // The three rebuilt files, the compressed one among them, read whole.
    ExpectSameData(*ls.scan, load, ls.image, 3);
}

// Short sections and counts no volume can have are refused before anything
// is allocated, and the context keeps no run table, index or runlist.
TEST(NtfsSavedScan, SectionsThatDoNotHoldTheirCountsAreRefused) {
    LogScan ls;
    if (!ScanLogImage(ls)) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    const size_t all = ls.saved.section.size();
    const size_t runTable = ls.scan->ctx().MftRuns.size() * 14;
    // The runlists follow the run table. This makes sure the u32 that one case overwrites at
    // runTable + 20 lies inside the section.
    ASSERT_GT(all, runTable + 47);
    struct Case {
        const char* what;
        size_t sectionBytes;
        size_t field;  // header field changed (0: none)
        uint32_t value;
        size_t sectionField = SIZE_MAX;  // section u32 changed (SIZE_MAX: none)
        uint32_t sectionValue = 0;
    };
    // Every case breaks one thing in an otherwise good save. The 2^28 counts test the size
    // arithmetic: times 14 is 3758096384, still below 2^32, but times 28 is 7516192768, which
    // would wrap to 3221225472 in 32 bits.
    const Case cases[] = {
        {"section one byte short", all - 1, 0, 0},
        {"no section at all", 0, 0, 0},
        {"run table only, runlists missing", runTable, 0, 0},
        {"run table length not 14 per row", all, 47, static_cast<uint32_t>(runTable + 1)},
        {"run table of 2^28 rows", all, 43, 1u << 28},
        {"2^32 - 1 runlists", all, sh::kLogFileRunlists, 0xFFFFFFFFu},
        {"one runlist more than stored", all, sh::kLogFileRunlists,
         static_cast<uint32_t>(ls.scan->ctx().LogFileRunlists.size() + 1)},
        {"first runlist announces 4 GiB of runs", all, 0, 0, runTable + 20, 0xFFFFFFFFu},
        {"record index of 2^28 rows instead of a run table", all, sh::kRecordIndexCount, 1u << 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> header = ls.saved.header;
        if (c.field != 0) bytes::PutLe32(header, c.field, c.value);
        // The good header announces a run table, so the index case also has to switch byte 61 for
        // its count to be the one in force.
        if (c.field == sh::kRecordIndexCount) header[61] = 0;
        std::vector<uint8_t> section(ls.saved.section.begin(), ls.saved.section.begin() + c.sectionBytes);
        if (c.sectionField != SIZE_MAX) bytes::PutLe32(section, c.sectionField, c.sectionValue);
        // A new context for each case, so the empty tables checked below cannot owe anything to an
        // earlier load.
        NtfsHarness load(ls.image, SCAN_DELETED);
        MemoryIn in(section);
        EXPECT_EQ(load.engine().ReadScanInfo(header, in), 0);
        EXPECT_TRUE(load.ctx().MftRuns.empty());
        EXPECT_TRUE(load.ctx().RecordIndex.empty());
        EXPECT_TRUE(load.ctx().RecordIndexByNumber.empty());
        EXPECT_TRUE(load.ctx().LogFileRunlists.empty());
    }
}

// The writer refuses what the file cannot hold or could not write.
TEST(NtfsSavedScan, WriterRefusesWhatItCannotSave) {
    const fs::path image = FixtureImage("ntfs.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    struct Case {
        const char* what;
        std::string imagePath;
        int64_t failAfter;
        bool written;
    };
    // The limit lies between the first two cases: the slash plus 259 letters makes 260 and is
    // refused, plus 258 makes 259 and is written. An empty path keeps the image's own, so the last
    // case fails through the output alone.
    const Case cases[] = {
        {"image path of 260 characters", "/" + std::string(259, 'p'), -1, false},
        {"image path of 259 characters", "/" + std::string(258, 'p'), -1, true},
        {"the run table cannot be written", "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NtfsHarness scan(image, SCAN_QUICK);
        ASSERT_EQ(scan.engine().QuickScan(0), 1);
        // Renamed only after the scan, which has to read the real image; the long path merely
        // stands in the identity that is saved.
        if (!c.imagePath.empty()) NameImagePath(scan.engine(), c.imagePath);
        std::vector<uint8_t> header(kScanInfoHeaderSize, 0);
        MemoryOut out;
        out.failAfter = c.failAfter;
        EXPECT_EQ(scan.engine().WriteScanInfo(header, out), c.written);
    }
}

}  // namespace
}  // namespace morvane::test
