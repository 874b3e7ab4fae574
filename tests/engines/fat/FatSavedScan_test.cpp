// A FAT scan saved and loaded again: the engine's header fields and data
// section written after a scan, read into a fresh context that reads every
// found file exactly as the scanned one did; sections that do not hold what
// the header announces are refused without leaving a half-restored context.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "FatTestSupport.h"
#include "SavedScanMemory.h"
#include "TestPaths.h"
#include "engines/fat/FatData.h"
#include "engines/fat/FatEngineContext.h"
#include "platform/ByteReader.h"
#include "scan/ItemData.h"

namespace morvane::test {
namespace {

namespace sh = scaninfo_header;

// A file's bytes as the saver reads them: the layout's clusters, cut to size.
std::vector<uint8_t> ReadThroughItemData(EngineContext& ctx, const FoundItem& item) {
    auto reader = ctx.ItemData();
    const ItemLayout layout = reader->Layout(item, false);
    EXPECT_EQ(layout.kind, ItemLayout::Kind::Clusters);
    const uint32_t clusterBytes = reader->ClusterBytes();
    std::vector<uint8_t> data;
    std::vector<uint8_t> cluster(clusterBytes);
    for (uint32_t c : layout.clusters) {
        if (data.size() >= item.size) break;
        EXPECT_TRUE(reader->ReadClusterSectors(c, 0, clusterBytes / 512, cluster.data())) << c;
        data.insert(data.end(), cluster.begin(), cluster.end());
    }
    if (data.size() > item.size) data.resize(static_cast<size_t>(item.size));
    return data;
}

struct Saved {
    std::vector<uint8_t> header = std::vector<uint8_t>(kScanInfoHeaderSize, 0);
    std::vector<uint8_t> section;
};

// The engine's part of the file, with the writer's fields that make the
// loader skip the search for a physical disk.
Saved Save(FatRun& scan) {
    Saved s;
    MemoryOut out;
    EXPECT_TRUE(scan.engine().WriteScanInfo(s.header, out));
    s.header[sh::kSourceKind] = NODE_VOLUME_IMAGE;
    s.header[sh::kNoDiskSearch] = 1;
    s.section = out.bytes;
    return s;
}

struct FatSavedScan : ::testing::Test {
    void SetUp() override {
        for (const char* name : {"fat12", "fat16", "fat32"})
            if (FixtureImage(std::string(name) + ".img").empty())
                GTEST_SKIP() << FixtureMissingReason(std::string(name) + ".img");
    }
};

// Every found file reads the same bytes through the loaded context as
// through the scanned one, live files the manifest's; the FAT copy, the
// cluster map, the geometry and the counters come back whole.
// The Quick scan keeps no cluster map; the Deleted search does.
void RunScan(FatRun& run, bool deleted) {
    ASSERT_EQ(run.engine().InitContext(), 1);
    if (deleted) run.engine().AdvancedScan(1);
    else FatQuickScan(run.ctx(), 0);
}

TEST_F(FatSavedScan, LoadedScanReadsEveryFileAsTheScanDid) {
    struct Case {
        const char* name;
        uint8_t code;
        bool deleted;
    };
    for (const Case& c : {Case{"fat12", 0, false}, Case{"fat16", 1, true}, Case{"fat32", 2, false}}) {
        const char* name = c.name;
        const uint8_t code = c.code;
        SCOPED_TRACE(name);
        const auto img = FixtureImage(std::string(name) + ".img");
        FatRun scan(img, NODE_VOLUME_IMAGE, code);
        RunScan(scan, c.deleted);
        const FatEngineContext& s = *scan.ctx();
        ASSERT_NE(s.FatMode, FAT_MODE_CONTIGUOUS);
        ASSERT_FALSE(s.FatCopy.empty());
        EXPECT_EQ(s.ClusterMapBytes != 0, c.deleted);
        Saved saved = Save(scan);
        const std::span<const uint8_t> h = saved.header;
        EXPECT_EQ(h[sh::kFatSectorsPerCluster], s.SectorsPerCluster);
        EXPECT_EQ(h[sh::kFsCode], code);
        EXPECT_EQ(bytes::Le32(h, 3), s.SectorsPerFat);
        EXPECT_EQ(bytes::Le64(h, sh::kFoundBytes), s.TotalBytes);
        EXPECT_EQ(bytes::Le32(h, sh::kEntryCount), static_cast<uint32_t>(s.EntryCount));
        EXPECT_EQ(saved.section.size(), uint64_t{s.SectorsPerFat} * 512 + s.ClusterMapBytes);

        FatRun load(img, NODE_VOLUME_IMAGE, code);
        MemoryIn in(saved.section);
        ASSERT_EQ(load.engine().ReadScanInfo(saved.header, in), 1);
        EXPECT_EQ(in.Remaining(), 0u);
        const FatEngineContext& l = *load.ctx();
        EXPECT_EQ(l.FatCopy, s.FatCopy);
        EXPECT_EQ(l.ClusterMap, s.ClusterMap);
        EXPECT_EQ(l.FatMode, s.FatMode);
        EXPECT_EQ(l.Volume().Identity().imagePath, img.string());
        EXPECT_TRUE(load.questions().Questions().empty());

        std::map<std::string, std::string> live;
        for (const auto& m : ReadManifest(FixtureDir() / (std::string(name) + ".manifest.tsv")))
            if (m.state == "live" && m.type == "f") live[m.path] = m.sha256;
        int checked = 0, compared = 0;
        for (const FoundEntry& e : scan.Entries()) {
            if (e.folder() || e.item.size == 0) continue;
            const auto before = ReadThroughItemData(scan.engine(), e.item);
            const auto after = ReadThroughItemData(load.engine(), e.item);
            EXPECT_EQ(after, before) << e.path;
            ++compared;
            if (auto it = live.find(e.path); it != live.end()) {
                EXPECT_EQ(Sha256Hex(after), it->second) << e.path;
                ++checked;
            }
        }
        EXPECT_GT(compared, 3);
        // The Deleted scan lists deleted files only.
        if (!c.deleted) {
            EXPECT_GT(checked, 3);
        }

        // A loaded scan counts its items itself.
        EngineCounters counters{123456, 7, 8, 16};
        load.engine().SetCounters(counters);
        EngineCounters back;
        ASSERT_TRUE(load.engine().GetCounters(back));
        EXPECT_EQ(back.foundBytes, 123456u);
        EXPECT_EQ(back.foundFiles, 7);
        EXPECT_EQ(back.foundFolders, 8);
        EXPECT_EQ(back.foundEntries, 16);
    }
}

// The writer refuses what the file cannot describe or could not write,
// rather than leave a file that loads as something else.
TEST_F(FatSavedScan, WriterRefusesWhatItCannotSave) {
    const auto img = FixtureImage("fat16.img");
    struct Case {
        const char* what;
        std::string imagePath;
        uint8_t sectorsPerCluster;
        int64_t failAfter;
    };
    const Case cases[] = {
        {"image path of 260 characters", "/" + std::string(259, 'p'), 4, -1},
        {"no cluster size (would load as another engine)", "", 0, -1},
        {"the FAT copy cannot be written", "", 4, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FatRun scan(img, NODE_VOLUME_IMAGE, 1);
        ASSERT_EQ(scan.engine().InitContext(), 1);
        FatQuickScan(scan.ctx(), 0);
        if (!c.imagePath.empty()) NameImagePath(scan.engine(), c.imagePath);
        scan.ctx()->SectorsPerCluster = c.sectorsPerCluster;
        std::vector<uint8_t> header(kScanInfoHeaderSize, 0);
        MemoryOut out;
        out.failAfter = c.failAfter;
        EXPECT_FALSE(scan.engine().WriteScanInfo(header, out));
    }
    // 259 characters fit.
    FatRun scan(img, NODE_VOLUME_IMAGE, 1);
    RunScan(scan, false);
    NameImagePath(scan.engine(), "/" + std::string(258, 'p'));
    std::vector<uint8_t> header(kScanInfoHeaderSize, 0);
    MemoryOut out;
    EXPECT_TRUE(scan.engine().WriteScanInfo(header, out));
    EXPECT_EQ(bytes::Le16(header, sh::kImagePath + 2 * 258), uint16_t{'p'});
}

// Short sections and counts no volume can have are refused before anything
// is allocated, and the context keeps no FAT copy and no map.
TEST_F(FatSavedScan, SectionsThatDoNotHoldTheirCountsAreRefused) {
    const auto img = FixtureImage("fat16.img");
    FatRun scan(img, NODE_VOLUME_IMAGE, 1);
    RunScan(scan, true);
    const Saved saved = Save(scan);
    ASSERT_NE(scan.ctx()->ClusterMapBytes, 0u);
    struct Case {
        const char* what;
        size_t sectionBytes;  // kept of the section
        size_t field;         // header field changed (0: none)
        uint32_t value;
    };
    const size_t all = saved.section.size();
    const Case cases[] = {
        {"section one byte short", all - 1, 0, 0},
        {"no section at all", 0, 0, 0},
        {"FAT copy only, map missing", all - scan.ctx()->ClusterMapBytes, 0, 0},
        {"cluster map of 4 GiB", all, 11, 0xFFFFFFFFu},
        {"cluster map larger than the section", all, 11, scan.ctx()->ClusterMapBytes + 1},
        {"FAT of 2^31 sectors", all, 3, 0x80000000u},
        {"FAT larger than the section", all, 3, scan.ctx()->SectorsPerFat + 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> header = saved.header;
        if (c.field != 0) bytes::PutLe32(header, c.field, c.value);
        FatRun load(img, NODE_VOLUME_IMAGE, 1);
        MemoryIn in(std::vector<uint8_t>(saved.section.begin(), saved.section.begin() + c.sectionBytes));
        EXPECT_EQ(load.engine().ReadScanInfo(header, in), 0);
        EXPECT_TRUE(load.ctx()->FatCopy.empty());
        EXPECT_TRUE(load.ctx()->ClusterMap.empty());
        EXPECT_EQ(load.ctx()->ClusterMapBytes, 0u);
        EXPECT_EQ(load.ctx()->FatMode, FAT_MODE_CONTIGUOUS);
    }
}

}  // namespace
}  // namespace morvane::test
