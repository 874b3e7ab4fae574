// The exFAT engine on small volumes written by hand: geometry, refused
// boot sectors, entry sets, chains and the two work files, the directory
// passes' edge cases, time stamps and raw finds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "ExfatTestSupport.h"
#include "SavedItemBytes.h"
#include "SavedScanMemory.h"
#include "app/FoundFiling.h"
#include "device/DriveRecords.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/FoundList.h"
#include "scan/ItemData.h"
#include "signatures/HeaderList.h"

namespace morvane::test {
namespace {

using namespace morvane::exfat;

// A run over a synthetic volume saved in the run's own temp folder.
struct SynthRun {
    explicit SynthRun(SynthExfat& v) {
        v.Save(dir.path() / "v.img");
        run = std::make_unique<ExfatRun>(dir.path() / "v.img");
    }
    TempDir dir;
    std::unique_ptr<ExfatRun> run;
    ExfatEngineContext* ctx() { return run->ctx(); }
};

// ---------------------------------------------------------------- geometry

TEST(ExfatGeometry, DerivedRulesAndItemIds) {
    struct Case {
        uint64_t volumeLength;
        uint32_t fatOffset, fatLength, clusterCount, root;
        uint32_t wantSpc;
        uint64_t wantDataStart;
        int32_t wantNextId;
    };
    // No cluster-size shift or heap offset that fits: the derived rules hold.
    const Case cases[] = {
        {62521344, 2048, 7680, 976384, 0, 64, 10240, 5},
        {62521344, 16384, 3816, 976384, 4, 64, 32768, 5},
        {62521344, 2048, 7680, 976384, 6, 64, 10240, 7},
    };
    for (const auto& c : cases) {
        uint8_t boot[512] = {};
        Put64(boot + 72, c.volumeLength);
        Put32(boot + 80, c.fatOffset);
        Put32(boot + 84, c.fatLength);
        Put32(boot + 92, c.clusterCount);
        Put32(boot + 96, c.root);
        boot[109] = 0xFF;  // no usable shift
        ExfatEngineContext ctx;
        ASSERT_EQ(ExfatParseBootSector(boot, &ctx), 1);
        EXPECT_EQ(ctx.SectorsPerCluster, c.wantSpc);
        EXPECT_EQ(ExfatDataStartSector(&ctx), c.wantDataStart);
        EXPECT_EQ(ctx.NextItemId, c.wantNextId);
        EXPECT_EQ(ctx.ClusterToSector(3), c.wantDataStart + c.wantSpc);
        EXPECT_TRUE(ExfatGeometryProblem(&ctx).empty());
    }
}

// One cluster rule for every reader: the context, the item-data reader (the
// saver's and the previews' reads and the fault hook's numbers) and the
// agent's copy agree on each cluster's sector; clusters 0 and 1 have none
// and are never taken for cluster 2.
TEST(ExfatGeometry, OneClusterRuleForEveryReader) {
    SynthExfat v;
    std::memcpy(v.Cluster(7), "cluster seven", 13);
    SynthRun r(v);
    ExfatEngineContext* ctx = r.ctx();
    ASSERT_EQ(ExfatAcceptBootSector(ctx, false), 1);
    const std::unique_ptr<ItemDataReader> reader = ctx->ItemData();
    ASSERT_TRUE(reader);
    std::vector<uint8_t> buf(SynthExfat::kClusterBytes);
    for (const uint32_t c : {0u, 1u}) {
        SCOPED_TRACE(c);
        uint64_t agent = 0;
        EXPECT_FALSE(ctx->ClusterToSector(c));
        EXPECT_FALSE(reader->AgentClusterSector(c, agent));
        EXPECT_NE(reader->ClusterSector(c), reader->ClusterSector(2));
        EXPECT_FALSE(reader->ReadClusterSectors(c, 0, SynthExfat::kSpc, buf.data()));
    }
    for (const uint32_t c : {2u, 7u, SynthExfat::kClusterCount + 1}) {
        SCOPED_TRACE(c);
        const std::optional<uint64_t> sector = ctx->ClusterToSector(c);
        ASSERT_TRUE(sector);
        EXPECT_EQ(*sector, 256u + uint64_t{c - 2} * SynthExfat::kSpc);
        EXPECT_EQ(reader->ClusterSector(c), *sector);
        uint64_t agent = 0;
        ASSERT_TRUE(reader->AgentClusterSector(c, agent));
        EXPECT_EQ(agent, ctx->StartOnDisk() + *sector);
        ASSERT_TRUE(reader->ReadClusterSectors(c, 0, SynthExfat::kSpc, buf.data()));
        EXPECT_EQ(0, std::memcmp(buf.data(), v.Cluster(c), buf.size()));
    }
}

TEST(ExfatGeometry, ConsistentBootFieldsWinOnSmallVolumes) {
    // An 8 MiB volume: 16384 sectors, heap at 4096, 8 sectors per
    // cluster; the derived rule alone would give 10.
    uint8_t boot[512] = {};
    Put64(boot + 72, 16384);
    Put32(boot + 80, 2048);
    Put32(boot + 84, 8);
    Put32(boot + 88, 4096);
    Put32(boot + 92, 1536);
    Put32(boot + 96, 5);
    boot[109] = 3;
    ExfatEngineContext ctx;
    ASSERT_EQ(ExfatParseBootSector(boot, &ctx), 1);
    EXPECT_EQ(ctx.SectorsPerCluster, 8u);
    EXPECT_EQ(ExfatDataStartSector(&ctx), 4096u);
}

TEST(ExfatGeometry, ZeroLengthOrCountIsRefusedAndZeroFatOffsetNeverDivides) {
    uint8_t boot[512] = {};
    ExfatEngineContext ctx;
    EXPECT_EQ(ExfatParseBootSector(boot, &ctx), 0);
    Put64(boot + 72, 65536);
    Put32(boot + 84, 64);
    Put32(boot + 92, 7680);
    ASSERT_EQ(ExfatParseBootSector(boot, &ctx), 1);  // FatOffset 0
    EXPECT_NE(ExfatGeometryProblem(&ctx).find("FAT offset is 0"), std::string::npos);
}

TEST(ExfatGeometry, ZeroFatOffsetEndsTheScanWithAMessage) {
    SynthExfat v;
    Put32(v.Boot() + 80, 0);
    Put32(v.Boot() + 88, 0);
    v.CopyBootToBackup();
    SynthRun r(v);
    EXPECT_EQ(ExfatQuickScan(r.ctx(), 0), 0);
    ASSERT_EQ(r.run->questions().Questions().size(), 1u);
    EXPECT_EQ(r.run->questions().Questions()[0].text,
              "Not a valid volume, or critical data structure of volume badly corrupt.");
    EXPECT_NE(r.run->LogText().find("FAT offset is 0"), std::string::npos);
    EXPECT_TRUE(r.run->Entries().empty());
}

TEST(ExfatGeometry, OneSectorClustersPassOnlyInTheMainBootSector) {
    SynthExfat v;
    uint8_t* b = v.Boot();
    v.bytes()[109] = 0;   // 1 sector per cluster
    Put32(b + 92, 3840);  // 256 + 3840 = 4096 sectors
    v.CopyBootToBackup();
    {
        SynthRun r(v);
        EXPECT_EQ(ExfatAcceptBootSector(r.ctx(), false), 1);
        EXPECT_EQ(r.ctx()->SectorsPerCluster, 1u);
        EXPECT_EQ(ExfatAcceptBootSector(r.ctx(), true), 0) << "never raw-scanned";
    }
    Put64(b + 72, 0);  // main unusable: the backup (1 sector per cluster) is judged
    SynthRun r(v);
    EXPECT_EQ(ExfatAcceptBootSector(r.ctx(), false), 0);
}

TEST(ExfatGeometry, RestoreFromSavedHeaderWithoutTouchingADisk) {
    uint8_t h[1024] = {};
    h[1] = 0x83;
    Put32(h + 3, 64);     // FAT sectors
    Put32(h + 7, 5);      // root cluster
    Put32(h + 11, 7683);  // cluster-map bytes
    h[17] = FS_CODE_EXFAT;
    h[18] = FAT_MODE_CONTIGUOUS;
    Put32(h + 19, 2048);  // FAT offset
    h[59] = 8;
    h[62] = 1;
    Put64(h + 63, 198656);
    Put64(h + 71, 198656 + 65536);
    Put64(h + 79, 65536);
    const char16_t* path = u"/images/disk.img";
    for (size_t i = 0; path[i]; ++i) {
        h[358 + 2 * i] = static_cast<uint8_t>(path[i]);
        h[359 + 2 * i] = static_cast<uint8_t>(path[i] >> 8);
    }
    h[953] = NODE_DISK_IMAGE;  // an image source: no disk is looked for
    Put32(h + 954, 7680);
    AppState app;
    ExfatEngineContext ctx;
    ctx.Sink = std::make_shared<AppScanSink>(app, ScanOptions{});
    MemoryIn in({});
    ASSERT_EQ(ExfatRestoreContext(&ctx, h, in), 1);
    EXPECT_EQ(ctx.StartOnDisk(), 198656u);
    EXPECT_EQ(ctx.VolumeSectors, 65536u);
    EXPECT_EQ(ctx.SectorsPerCluster, 8u);
    EXPECT_EQ(ctx.ClusterCount, 7680u);
    EXPECT_EQ(ctx.FatMode, FAT_MODE_CONTIGUOUS);
    EXPECT_EQ(ctx.Volume().Identity().imagePath, "/images/disk.img");
    EXPECT_TRUE(ctx.Volume().Identity().fromImage);
    EXPECT_EQ(ctx.Volume().Origin(), 198656u);
    EXPECT_EQ(ctx.NextItemId, 5);
    EXPECT_EQ(ExfatDataStartSector(&ctx), 4096u);
    EXPECT_EQ(app.scan.m_bEngineContextReady, 1);
}

// ---------------------------------------------------------------- time stamps

TEST(ExfatTimes, DecodesFieldsTenMillisecondsAndUtcOffset) {
    // 2024-03-05 13:46:58 local.
    const uint32_t ts = (44u << 25) | (3u << 21) | (5u << 16) | (13u << 11) | (46u << 5) | 29u;
    auto plain = ExfatDecodeTimestamp(ts);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->unixSeconds, 1709646418);
    EXPECT_FALSE(plain->utcKnown);
    auto fine = ExfatDecodeTimestamp(ts, 155);  // +1.55 s
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->unixSeconds, 1709646419);
    EXPECT_EQ(fine->nanoseconds, 550000000u);
    auto east = ExfatDecodeTimestamp(ts, 0, 0x80 | 8);  // UTC+02:00
    ASSERT_TRUE(east);
    EXPECT_EQ(east->unixSeconds, 1709646418 - 7200);
    EXPECT_TRUE(east->utcKnown);
    auto west = ExfatDecodeTimestamp(ts, 0, 0x80 | 0x6C);  // -20 x 15 min = UTC-05:00
    ASSERT_TRUE(west);
    EXPECT_EQ(west->unixSeconds, 1709646418 + 18000);
    EXPECT_FALSE(ExfatDecodeTimestamp(0));                                       // no date
    EXPECT_FALSE(ExfatDecodeTimestamp((44u << 25) | (2u << 21) | (30u << 16)));  // 30 February
    uint8_t field[8];
    ExfatStoreItemTime(field, ts, 155, 0x88);
    auto back = ExfatDecodeItemTime(field);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->unixSeconds, 1709646419 - 7200);
}

// ---------------------------------------------------------------- entry sets

TEST(ExfatEntrySets, NamesFlagsChecksumAndOffGridSets) {
    SynthExfat v;
    const std::u16string twenty = u"abcdefghijklmnopqrst";
    size_t pos = v.AddSet(4, 0, twenty, 0x20, 10, 5000, 1);
    uint8_t* dir = v.Cluster(4);
    // A third name entry after the 20 characters is passed over, not a new set.
    dir[1] = 4;
    dir[pos] = 0xC1;
    std::memcpy(dir + pos + 2, u"XYZ", 6);
    std::span<const uint8_t> buf(dir, SynthExfat::kClusterBytes);
    EntrySet s = ReadEntrySet(buf, 0);
    ASSERT_TRUE(s.started);
    EXPECT_EQ(s.Name(), twenty);
    EXPECT_EQ(s.endPos, pos + 32);
    EXPECT_EQ(uint64_t{s.item.size}, 5000u);
    EXPECT_EQ(uint64_t{s.item.start}, 10u);
    EXPECT_TRUE(s.item.flags & FOUND_FLAG_FAT_CHAIN) << "flags 1: the chain is in use";

    SynthExfat w;
    w.AddSet(4, 16, u"off grid", 0x20, 11, 10, 3);  // 16 bytes off the 32-byte grid
    std::span<const uint8_t> wb(w.Cluster(4), SynthExfat::kClusterBytes);
    EntrySet t = ReadEntrySet(wb, 16);
    EXPECT_TRUE(t.checksumOk);
    EXPECT_FALSE(t.item.flags & FOUND_FLAG_FAT_CHAIN) << "flags 3: no FAT chain";
    // A deleted set verifies once its in-use bits are restored.
    SynthExfat d;
    d.AddSet(4, 0, u"gone.txt", 0x20, 12, 10, 3, true);
    EntrySet g = ReadEntrySet(std::span<const uint8_t>(d.Cluster(4), 4096), 0);
    EXPECT_TRUE(g.deletedEntry);
    EXPECT_TRUE(g.checksumOk);
    // The root walk finds the off-grid set.
    SynthRun r(w);
    ASSERT_EQ(ExfatQuickScan(r.ctx(), 0), 1);
    auto found = r.run->Entries();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, "off grid");
    EXPECT_EQ(int32_t{found[0].item.parentId}, 0);
    EXPECT_EQ(r.ctx()->FileCount, 1);
    EXPECT_EQ(r.ctx()->EntryCount, 2);
}

TEST(ExfatEntrySets, SetsCrossingIntoTheNextDirectoryClusterAreRead) {
    SynthExfat v;
    v.Allocate(5, 1, false);
    v.SetFat(4, 5);  // the root: clusters 4 and 5
    v.SetFat(5, 0xFFFFFFFF);
    size_t pos = 0;
    for (int i = 0; i < 42; ++i)
        pos = v.AddSet(4, pos, u"f" + std::u16string(1, char16_t(u'A' + i % 26)) + u".bin", 0x20, 0, 0);
    ASSERT_EQ(pos, 4032u);
    const size_t after = v.AddSet(4, pos, u"crossing.bin", 0x20, 0, 0);  // ends 32 bytes into cluster 5
    v.AddSet(4, after, u"next.bin", 0x20, 0, 0);
    SynthRun r(v);
    ASSERT_EQ(ExfatQuickScan(r.ctx(), 0), 1);
    std::set<std::string> paths;
    for (const auto& f : r.run->Entries()) paths.insert(f.path);
    EXPECT_TRUE(paths.count("crossing.bin"));
    EXPECT_TRUE(paths.count("next.bin"));
    EXPECT_EQ(r.ctx()->FileCount, 44);
}

// A name ends at its first 0 character, as at its padding, in whichever
// name entry it stands: in every pass.
TEST(ExfatEntrySets, NamesEndAtAnEmbeddedZero) {
    SynthExfat v;
    v.Allocate(10, 1, true);
    const std::u16string live(u"nul\0inside a longer name.txt", 29);  // two name entries
    const std::u16string gone(u"gone\0hidden.txt", 16);
    size_t pos = v.AddSet(4, 0, live, 0x20, 0, 0);
    v.AddSet(4, pos, gone, 0x20, 0, 0, 3, true);
    EntrySet s = ReadEntrySet(std::span<const uint8_t>(v.Cluster(4), SynthExfat::kClusterBytes), 0);
    EXPECT_EQ(s.Name(), u"nul");
    const struct {
        const char* name;
        int (*scan)(ExfatEngineContext*);
        std::set<std::string> want;
    } passes[] = {
        {"quick", [](ExfatEngineContext* c) { return ExfatQuickScan(c, 0); }, {"nul", "gone"}},
        {"deleted",
         [](ExfatEngineContext* c) {
             c->DeletedOnly = 1;  // as the scan worker's entry sets them
             c->MarkClusterMap = 1;
             return ExfatDeletedScan(c);
         },
         {"gone"}},
        {"advance",
         [](ExfatEngineContext* c) { return ExfatAdvancedScan(c, 0); },
         {"Lost folder(s)", "Lost folder(s)/Folder 4", "Lost folder(s)/Folder 4/nul", "Lost folder(s)/Folder 4/gone"}},
    };
    for (const auto& pass : passes) {
        SCOPED_TRACE(pass.name);
        SynthRun r(v);
        ASSERT_EQ(pass.scan(r.ctx()), 1);
        std::set<std::string> paths;
        for (const auto& f : r.run->Entries()) paths.insert(f.path);
        EXPECT_EQ(paths, pass.want);
    }
}

TEST(ExfatEntrySets, DirectoryClusterCensus) {
    std::vector<uint8_t> c(4096, 0);
    ExfatEngineContext ctx;
    EXPECT_FALSE(ExfatIsDirectoryCluster(&ctx, c)) << "all zero";
    c[0] = 0x85;
    c[32] = 0xC0;
    c[64] = 0xC1;
    EXPECT_TRUE(ExfatIsDirectoryCluster(&ctx, c));
    c[96] = 0x20;
    EXPECT_FALSE(ExfatIsDirectoryCluster(&ctx, c)) << "0x20 is no entry type";
    std::vector<uint8_t> only(4096, 0);
    only[0] = 0x85;
    EXPECT_FALSE(ExfatIsDirectoryCluster(&ctx, only)) << "no secondary entry";
}

// ---------------------------------------------------------------- chains and work files

struct ChainFixture : ::testing::Test {
    void SetUp() override {
        ctx.ClusterCount = 100;
        ctx.SectorsPerCluster = 8;
        ctx.WorkFolder = dir.path();
        ctx.FatMode = FAT_MODE_FAT1;
    }
    void Fat(std::vector<std::pair<uint32_t, uint32_t>> entries) {
        std::vector<uint8_t> fat(512 * 2, 0);
        for (auto [c, v] : entries) Put32(fat.data() + 4 * c, v);
        std::vector<uint8_t> map(104, 0);
        ASSERT_EQ(ExfatRestoreWorkFiles(&ctx, fat, map), 1);
    }
    std::vector<uint32_t> Chain(uint32_t first) {
        uint32_t bytes = 0;
        auto list = ExfatFollowChain(first, &ctx, bytes);
        EXPECT_EQ(bytes, list.size() * 4);
        return list;
    }
    TempDir dir;
    ExfatEngineContext ctx;
};

TEST_F(ChainFixture, LoopsEndsAndTheLastCluster) {
    Fat({{5, 6}, {6, 5}, {10, 101}, {101, 0xFFFFFFFF}, {20, 102}, {30, 0}});
    EXPECT_EQ(Chain(5), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(Chain(10), (std::vector<uint32_t>{10, 101})) << "ClusterCount + 1 is a cluster";
    EXPECT_EQ(Chain(20), (std::vector<uint32_t>{20})) << "ClusterCount + 2 is not";
    EXPECT_EQ(Chain(30), (std::vector<uint32_t>{30}));
    EXPECT_TRUE(Chain(1).empty());
    ctx.FatMode = FAT_MODE_CONTIGUOUS;
    EXPECT_EQ(Chain(5), (std::vector<uint32_t>{5}));
}

TEST_F(ChainFixture, ConsecutiveClustersBySize) {
    Fat({});
    uint32_t bytes = 0;
    EXPECT_EQ(ExfatGetFileClusters(bytes, &ctx, 10, 1, 1), (std::vector<uint32_t>{10}));
    EXPECT_EQ(ExfatGetFileClusters(bytes, &ctx, 10, 4097, 1), (std::vector<uint32_t>{10, 11}));
    EXPECT_TRUE(ExfatGetFileClusters(bytes, &ctx, 10, 0, 1).empty());
    EXPECT_EQ(ExfatGetFileClusters(bytes, &ctx, 100, 1u << 20, 1).size(), 2u) << "never past the heap";
}

TEST_F(ChainFixture, MarkingFolders) {
    Fat({});
    ASSERT_EQ(ctx.ClusterMapBytes, 104u);
    FoundItem chained{};
    chained.flags = FOUND_FLAG_FAT_CHAIN;
    chained.size = 0;
    ExfatMarkClusterMap(40, chained, &ctx);
    EXPECT_FALSE(ExfatClusterInUse(&ctx, 40)) << "size 0 with the chain flag marks nothing";
    chained.size = 3 * 4096;
    ExfatMarkClusterMap(50, chained, &ctx);
    EXPECT_TRUE(ExfatClusterInUse(&ctx, 50) && ExfatClusterInUse(&ctx, 52));
    EXPECT_FALSE(ExfatClusterInUse(&ctx, 53));
    FoundItem plain{};
    plain.size = 10 * 4096;
    ExfatMarkClusterMap(60, plain, &ctx);
    EXPECT_TRUE(ExfatClusterInUse(&ctx, 60));
    EXPECT_FALSE(ExfatClusterInUse(&ctx, 61));
    ExfatMarkClusterMap(4, plain, &ctx);
    EXPECT_FALSE(ExfatClusterInUse(&ctx, 4)) << "cluster 4 is never marked";
    chained.size = 1u << 30;
    ExfatMarkClusterMap(99, chained, &ctx);  // runs past the map: cut at its end
    EXPECT_TRUE(ExfatClusterInUse(&ctx, 101));
}

TEST(ExfatWorkFiles, BitmapExpansionAndFatCopy) {
    SynthExfat v;
    v.SetUsed(3, false);  // bitmap byte 0 = 0x05
    SynthRun r(v);
    ASSERT_EQ(ExfatReadVolumeInfo(r.ctx()), 1);
    EXPECT_EQ(r.ctx()->FatMode, FAT_MODE_FAT1);
    ASSERT_EQ(ExfatWriteClusterMap(r.ctx()), 1);
    auto map = ExfatClusterMapView(r.ctx());
    ASSERT_GE(map.size(), 5u);
    EXPECT_EQ(map[2], 1);
    EXPECT_EQ(map[3], 0);
    EXPECT_EQ(map[4], 1);
    EXPECT_EQ(r.ctx()->ClusterMapBytes, 2u + SynthExfat::kClusterCount + 1);
    EXPECT_EQ(map.size(), 2u + 4096u);
    auto fat = ExfatFatCopyBytes(r.ctx());
    ASSERT_GE(fat.size(), 4u * 5);
    EXPECT_EQ(LoadU32(fat.data() + 16), 0xFFFFFFFFu);
    EXPECT_TRUE(std::filesystem::is_empty(r.run->workDir())) << "the work files are the scan's own";
}

TEST(ExfatWorkFiles, UnusableFatMeansContiguousMode) {
    SynthExfat v;
    v.SetFat(0, 0x00FFF8);  // F8 FF 00
    SynthRun r(v);
    ASSERT_EQ(ExfatReadVolumeInfo(r.ctx()), 1);
    EXPECT_EQ(r.ctx()->FatMode, FAT_MODE_CONTIGUOUS);
    EXPECT_NE(r.run->LogText().find("Loading FAT 3"), std::string::npos);
    EXPECT_EQ(r.run->LogText().find("FAT 1 verified"), std::string::npos);
}

TEST(ExfatWorkFiles, FatErrorsAreCounted) {
    SynthExfat v;
    v.SetFat(7, 0x0FFFFFF0);
    v.SetFat(8, 0x0FFFFFF0);
    SynthRun r(v);
    ASSERT_EQ(ExfatReadVolumeInfo(r.ctx()), 1);
    EXPECT_NE(r.run->LogText().find("2 Error found"), std::string::npos) << r.run->LogText();
}

// A boot sector that claims a volume far larger than the source (128 GiB,
// 33 million clusters, a 256 MiB FAT over a 2 MiB image) must not make the
// work files or the cluster sweeps reach past what the source holds.
TEST(ExfatWorkFiles, OverstatedGeometryIsCutToTheSource) {
    for (bool usableFat : {true, false}) {
        SCOPED_TRACE(usableFat ? "FAT chains" : "contiguous");
        SynthExfat v;
        Put64(v.Boot() + 72, 0x10000000);  // VolumeLength
        Put32(v.Boot() + 84, 0x00080000);  // FatLength
        Put32(v.Boot() + 92, 0x01FC8000);  // ClusterCount
        if (!usableFat) v.SetFat(0, 0x00FFF8);
        v.CopyBootToBackup();
        SynthRun r(v);
        ExfatReadVolumeInfo(r.ctx());
        ExfatWriteClusterMap(r.ctx());
        const uint64_t source = v.bytes().size();
        EXPECT_LE(ExfatFatCopyBytes(r.ctx()).size(), source);
        EXPECT_LE(ExfatClusterMapView(r.ctx()).size(), source + 4096);
        EXPECT_LE(ExfatSourceClusterCount(r.ctx()), source / 512);
        // The Deleted search sweeps the heap cluster by cluster: it stops
        // at the source's end instead of walking 33 million clusters.
        SynthRun deleted(v);
        ExfatDeletedScan(deleted.ctx());
        EXPECT_LE(deleted.run->progress().Snapshot().secondPos, static_cast<int64_t>(source / 512));
    }
}

// Two scans at once (two program windows share the install folder): each
// keeps its own FAT copy and cluster map while the other makes its own.
// Both volumes have the same size; only their FATs and bitmaps differ.
TEST(ExfatWorkFiles, TwoScansAtOnceKeepTheirOwnWorkFiles) {
    // One: Docs (cluster 10) runs on into cluster 11, where late.txt stands.
    SynthExfat one;
    one.Allocate(10, 2, true);
    one.AddSet(4, 0, u"Docs", 0x10, 10, 2 * SynthExfat::kClusterBytes, 1);
    one.AddSet(11, 0, u"late.txt", 0x20, 0, 0);
    // Two: Docs is one cluster; cluster 11 is free.
    SynthExfat two;
    two.Allocate(10, 1, true);
    two.AddSet(4, 0, u"Docs", 0x10, 10, SynthExfat::kClusterBytes, 1);
    two.AddSet(10, 0, u"early.txt", 0x20, 0, 0);
    SynthRun a(one), b(two);
    TempDir install;
    a.run->app().config.m_strInstallPath = install.path().string();
    b.run->app().config.m_strInstallPath = install.path().string();

    ASSERT_EQ(ExfatReadVolumeInfo(a.ctx()), 1);
    ASSERT_EQ(ExfatWriteClusterMap(a.ctx()), 1);
    ASSERT_EQ(ExfatReadVolumeInfo(b.ctx()), 1);  // the second scan makes its files now
    ASSERT_EQ(ExfatWriteClusterMap(b.ctx()), 1);
    uint32_t bytes = 0;
    EXPECT_EQ(ExfatFollowChain(10, a.ctx(), bytes), (std::vector<uint32_t>{10, 11}));
    EXPECT_EQ(ExfatFollowChain(10, b.ctx(), bytes), (std::vector<uint32_t>{10}));
    EXPECT_TRUE(ExfatClusterInUse(a.ctx(), 11));
    EXPECT_FALSE(ExfatClusterInUse(b.ctx(), 11));
    // The first scan walks its tree with its own chains.
    ExfatBuildDirectoryTree(a.ctx());
    std::set<std::string> paths;
    for (const auto& f : a.run->Entries()) paths.insert(f.path);
    EXPECT_EQ(paths, (std::set<std::string>{"Docs", "Docs/late.txt"}));
    EXPECT_TRUE(std::filesystem::is_empty(install.path()));
}

// A folder the work files cannot be made in ends every pass with one
// message and a log line; no pass lists a part of the volume as if it were
// all of it.
TEST(ExfatWorkFiles, AWorkFolderThatCannotBeWrittenEndsTheScanWithAMessage) {
    SynthExfat v;
    v.Allocate(10, 2, true);
    v.AddSet(4, 0, u"Docs", 0x10, 10, 2 * SynthExfat::kClusterBytes, 1);
    v.AddSet(11, 0, u"late.txt", 0x20, 0, 0);
    TempDir dir;
    const auto notAFolder = dir.path() / "file";
    std::ofstream(notAFolder) << "a file, not a folder";
    const struct {
        const char* name;
        int (*scan)(ExfatEngineContext*);
    } passes[] = {
        {"quick", [](ExfatEngineContext* c) { return ExfatQuickScan(c, 0); }},
        {"deleted",
         [](ExfatEngineContext* c) {
             c->DeletedOnly = 1;  // as the scan worker's entry sets them
             c->MarkClusterMap = 1;
             return ExfatDeletedScan(c);
         }},
        {"advance", [](ExfatEngineContext* c) { return ExfatAdvancedScan(c, 0); }},
    };
    for (const auto& pass : passes) {
        SCOPED_TRACE(pass.name);
        SynthRun r(v);
        r.ctx()->WorkFolder = notAFolder / "work";
        EXPECT_EQ(pass.scan(r.ctx()), 0);
        EXPECT_TRUE(r.run->Entries().empty());
        const auto questions = r.run->questions().Questions();
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(questions[0].text, LoadString(IDS_WORK_FILES_FAILED));
        const std::string log = r.run->LogText();
        EXPECT_NE(log.find(LoadString(IDS_CANNOT_CREATE_FILE) + (notAFolder / "work").string()), std::string::npos)
            << log;
    }
}

// The block device node that holds a folder's file system, or empty
// (tmpfs, overlay, or no node under /dev).
std::string BlockDeviceOf(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return {};
    std::ifstream uevent("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                         "/uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line.rfind("DEVNAME=", 0) != 0) continue;
        const std::string node = "/dev/" + line.substr(8);
        struct stat dev {};
        if (::stat(node.c_str(), &dev) == 0 && S_ISBLK(dev.st_mode) && dev.st_rdev == st.st_dev) return node;
    }
    return {};
}

// Work files on the device being recovered would overwrite what is to be
// recovered: such a folder is refused. An image file is not such a device.
TEST(ExfatWorkFiles, AWorkFolderOnTheSourceDeviceIsRefused) {
    TempDir dir;
    const std::string device = BlockDeviceOf(dir.path());
    if (device.empty()) GTEST_SKIP() << "the temp folder's file system has no block device node here";
    SynthExfat v;
    SynthRun r(v);
    r.ctx()->WorkFolder = dir.path();
    const std::vector<uint8_t> fat(1024, 0), map(104, 0);
    ASSERT_EQ(ExfatRestoreWorkFiles(r.ctx(), fat, map), 1) << "an image file beside the work folder";
    EXPECT_TRUE(r.run->questions().Questions().empty());
    NameImagePath(*r.ctx(), device);  // the scan reads that device itself
    EXPECT_EQ(ExfatRestoreWorkFiles(r.ctx(), fat, map), 0);
    EXPECT_TRUE(ExfatFatCopyBytes(r.ctx()).empty());
    ASSERT_EQ(r.run->questions().Questions().size(), 1u);
    EXPECT_EQ(r.run->questions().Questions()[0].text, LoadString(IDS_WORK_FILES_FAILED));
    EXPECT_NE(r.run->LogText().find("lies on the drive being recovered"), std::string::npos) << r.run->LogText();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---------------------------------------------------------------- passes

// root: Docs (cluster 10) / Old (cluster 11) / gone.txt deleted, gone2.txt deleted; keep.txt live.
SynthExfat TwoLevelVolume() {
    SynthExfat v;
    v.Allocate(10, 1, true);
    v.Allocate(11, 1, true);
    v.Allocate(12, 1, true);
    v.AddSet(4, 0, u"Docs", 0x10, 10, 4096, 1);
    size_t p = v.AddSet(10, 0, u"Old", 0x10, 11, 4096, 1);
    v.AddSet(10, p, u"keep.txt", 0x20, 12, 100, 3);
    p = v.AddSet(11, 0, u"gone.txt", 0x20, 20, 50, 3, true);
    v.AddSet(11, p, u"gone2.txt", 0x20, 21, 60, 3, true);
    std::memcpy(v.Cluster(20), "first deleted", 13);
    return v;
}

TEST(ExfatPasses, DeletedOnlyPostsAncestorsOnceBeforeTheirItems) {
    SynthExfat v = TwoLevelVolume();
    SynthRun r(v);
    ASSERT_EQ(ExfatQuickScan(r.ctx(), 1), 1);
    auto found = r.run->Entries();
    std::vector<std::string> paths;
    for (const auto& f : found) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"Docs", "Docs/Old", "Docs/Old/gone.txt", "Docs/Old/gone2.txt"}));
    const std::vector<uint8_t> data = SaveItemBytes(*r.ctx(), found[2].item).bytes;
    ASSERT_GE(data.size(), 13u);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 13), "first deleted");
}

TEST(ExfatPasses, NormalPassShowsEverythingWithDeletedFlags) {
    SynthExfat v = TwoLevelVolume();
    SynthRun r(v);
    ASSERT_EQ(ExfatQuickScan(r.ctx(), 0), 1);
    int deleted = 0;
    for (const auto& f : r.run->Entries()) deleted += f.deleted();
    EXPECT_EQ(r.run->Entries().size(), 5u);
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(r.ctx()->FolderCount, 3);  // root, Docs, Old
    EXPECT_EQ(r.ctx()->TotalBytes, 210u);
}

TEST(ExfatPasses, CrossLinkedFoldersEnd) {
    SynthExfat v;
    v.Allocate(10, 1, true);
    v.AddSet(4, 0, u"A", 0x10, 10, 4096, 1);
    v.AddSet(10, 0, u"back to root", 0x10, 4, 4096, 1);  // a folder whose cluster is the root's
    v.AddSet(10, 96, u"self", 0x10, 10, 4096, 1);        // and one that is its own parent
    v.SetFat(4, 4);                                      // a root chain that loops on itself
    SynthRun r(v);
    ASSERT_EQ(ExfatQuickScan(r.ctx(), 0), 1);
    EXPECT_LE(r.run->Entries().size(), 10u);
    SynthRun a(v);
    ASSERT_EQ(ExfatAdvancedScan(a.ctx(), 0), 1);
    EXPECT_LE(a.run->Entries().size(), 20u);
}

TEST(ExfatPasses, DeletedFolderContentsAndLostFolders) {
    SynthExfat v;
    // A deleted folder in the root (its cluster free), and an orphaned directory cluster.
    v.AddSet(4, 0, u"Trash", 0x10, 30, 4096, 3, true);
    v.AddSet(30, 0, u"inside.txt", 0x20, 31, 10, 3);
    v.AddSet(40, 0, u"orphan.txt", 0x20, 41, 10, 3);
    {
        SynthRun r(v);
        ASSERT_EQ(ExfatQuickScan(r.ctx(), 0), 1);
        std::set<std::string> paths;
        for (const auto& f : r.run->Entries()) paths.insert(f.path);
        EXPECT_EQ(paths, (std::set<std::string>{"Trash", "Trash/inside.txt"}));
    }
    SynthRun r(v);
    r.ctx()->DeletedOnly = 1;
    r.ctx()->MarkClusterMap = 1;
    ASSERT_EQ(ExfatDeletedScan(r.ctx()), 1);
    std::set<std::string> paths;
    bool allDeleted = true;
    for (const auto& f : r.run->Entries()) {
        paths.insert(f.path);
        if (!f.folder()) allDeleted = allDeleted && f.deleted();
    }
    EXPECT_EQ(paths, (std::set<std::string>{"Trash", "Trash/inside.txt", "Lost folder(s)", "Lost folder(s)/Folder 40",
                                            "Lost folder(s)/Folder 40/orphan.txt"}));
    EXPECT_TRUE(allDeleted) << "Deleted Recovery's lost folders show their contents deleted";
}

TEST(ExfatPasses, AdvanceWithoutDirectoryClustersPostsNoLostRoot) {
    SynthExfat v;  // an empty root: no cluster holds entries
    SynthRun r(v);
    ASSERT_EQ(ExfatAdvancedScan(r.ctx(), 0), 1);
    EXPECT_TRUE(r.run->Entries().empty());
}

TEST(ExfatPasses, LostFolderSetsWithImpossibleSizesAreDropped) {
    SynthExfat v;
    v.AddSet(40, 0, u"huge.bin", 0x20, 41, uint64_t{4096} * 512, 3);  // the whole volume: impossible
    v.AddSet(40, 96, u"fine.bin", 0x20, 42, 1 << 20, 3);
    SynthRun r(v);
    ASSERT_EQ(ExfatAdvancedScan(r.ctx(), 0), 1);
    std::set<std::string> paths;
    for (const auto& f : r.run->Entries()) paths.insert(f.path);
    EXPECT_TRUE(paths.count("Lost folder(s)/Folder 40/fine.bin"));
    EXPECT_FALSE(paths.count("Lost folder(s)/Folder 40/huge.bin"));
}

// The bytes of data cluster c: c, except every 32nd byte, 0x20, which is
// no directory entry type (so no data cluster looks like a directory).
std::vector<uint8_t> DataPattern(uint32_t c) {
    std::vector<uint8_t> out(SynthExfat::kClusterBytes, static_cast<uint8_t>(c));
    for (size_t i = 0; i < out.size(); i += 32) out[i] = 0x20;
    return out;
}

// An orphaned folder (cluster 40) whose live subfolder "Sub" is fragmented
// (41 -> 60) and holds files whose FAT chains agree with their sizes or not;
// a live folder "Broken" of two consecutive clusters whose chain is gone; a
// deleted folder "OldSub". Data clusters hold DataPattern.
SynthExfat LostTreeWithChains() {
    SynthExfat v;
    const uint32_t cb = SynthExfat::kClusterBytes;
    auto chain = [&](std::initializer_list<uint32_t> clusters) {
        std::vector<uint32_t> list(clusters);
        for (size_t i = 0; i < list.size(); ++i) {
            v.SetFat(list[i], i + 1 < list.size() ? list[i + 1] : 0xFFFFFFFF);
            v.SetUsed(list[i], true);
        }
    };
    for (uint32_t c = 50; c < 200; ++c)
        if (c != 60) std::memcpy(v.Cluster(c), DataPattern(c).data(), cb);  // 60: Sub's second cluster
    // The orphan: no entry of the root names it.
    size_t p = v.AddSet(40, 0, u"Sub", 0x10, 41, 2 * cb, 1);
    p = v.AddSet(40, p, u"Broken", 0x10, 43, 2 * cb, 1);
    v.AddSet(40, p, u"OldSub", 0x10, 42, cb, 3, true);
    chain({40});
    chain({41, 60});
    v.SetUsed(43, true);
    v.SetUsed(44, true);  // Broken's FAT entries are 0: no chain
    // Sub, first cluster.
    p = v.AddSet(41, 0, u"chained.bin", 0x20, 50, 3 * cb + 10, 1);
    chain({50, 70, 71, 55});
    p = v.AddSet(41, p, u"short-chain.bin", 0x20, 80, 3 * cb, 1);
    chain({80});  // ends before the size
    p = v.AddSet(41, p, u"long-chain.bin", 0x20, 90, cb, 1);
    chain({90, 95});                                               // runs on past the size
    p = v.AddSet(41, p, u"free-entry.bin", 0x20, 100, 2 * cb, 1);  // FAT entry 0
    v.AddSet(41, p, u"loop.bin", 0x20, 120, 3 * cb, 1);
    v.SetFat(120, 121);
    v.SetFat(121, 120);
    v.SetUsed(120, true);
    v.SetUsed(121, true);
    // Sub, second cluster (not next to the first).
    p = v.AddSet(60, 0, u"second.bin", 0x20, 130, 2 * cb - 1, 1);
    chain({130, 140});
    p = v.AddSet(60, p, u"gone.bin", 0x20, 110, 2 * cb, 1, true);
    v.SetFat(110, 115);  // a deleted file's chain, left by the deletion, its clusters free
    v.SetFat(115, 0xFFFFFFFF);
    v.AddSet(60, p, u"nochain.bin", 0x20, 150, 2 * cb, 3);
    v.SetFat(150, 160);  // NoFatChain: the FAT is not consulted
    v.SetFat(160, 0xFFFFFFFF);
    v.AddSet(43, 0, u"b1.bin", 0x20, 170, 10, 3);
    v.AddSet(44, 0, u"b2.bin", 0x20, 171, 10, 3);
    v.AddSet(42, 0, u"inside.bin", 0x20, 180, 10, 3);
    return v;
}

// Advance Recovery reads a lost folder's live subfolders along their chains
// and keeps the state of each entry: a live file follows its FAT chain
// whenever the FAT holds one for it (its first cluster's entry in use),
// whole when the chain covers its size and partly, reported incomplete, when
// the chain ends early or loops; a live file whose first entry is free goes
// on in the next clusters no other item claims. A deleted file follows the
// chain its deletion left while the chain's clusters are free; everything
// else in a deleted folder is read from consecutive clusters as before.
TEST(ExfatPasses, AdvanceLostFoldersFollowChainsThatAgreeWithTheSize) {
    SynthExfat v = LostTreeWithChains();
    SynthRun r(v);
    ASSERT_EQ(ExfatAdvancedScan(r.ctx(), 0), 1);
    std::map<std::string, ExfatFound> byPath;
    for (const auto& f : r.run->Entries()) EXPECT_TRUE(byPath.emplace(f.path, f).second) << "twice: " << f.path;
    const std::string sub = "Lost folder(s)/Folder 40/Sub/";
    std::set<std::string> paths;
    for (const auto& [path, f] : byPath) paths.insert(path);
    EXPECT_EQ(paths,
              (std::set<std::string>{"Lost folder(s)", "Lost folder(s)/Folder 40", "Lost folder(s)/Folder 40/Sub",
                                     sub + "chained.bin", sub + "short-chain.bin", sub + "long-chain.bin",
                                     sub + "free-entry.bin", sub + "loop.bin", sub + "second.bin", sub + "gone.bin",
                                     sub + "nochain.bin", "Lost folder(s)/Folder 40/Broken",
                                     "Lost folder(s)/Folder 40/Broken/b1.bin", "Lost folder(s)/Folder 40/Broken/b2.bin",
                                     "Lost folder(s)/Folder 40/OldSub", "Lost folder(s)/Folder 40/OldSub/inside.bin"}))
        << "the later clusters of Sub and Broken are no lost folders of their own";

    const struct {
        std::string path;
        bool deleted, chained;
        std::vector<uint32_t> clusters;  // whose bytes the file reads back
        bool complete = true;
    } want[] = {
        {sub + "chained.bin", false, true, {50, 70, 71, 55}},
        {sub + "short-chain.bin", false, true, {80}, false},
        {sub + "long-chain.bin", false, true, {90}},
        // Its first FAT entry free: past its first cluster a guess, so only partly recovered.
        {sub + "free-entry.bin", false, true, {100, 101}, false},
        {sub + "loop.bin", false, true, {120, 121}, false},
        {sub + "second.bin", false, true, {130, 140}},
        {sub + "gone.bin", true, true, {110, 115}},
        {sub + "nochain.bin", false, false, {150, 151}},
        {"Lost folder(s)/Folder 40/Broken/b1.bin", false, false, {170}},
        {"Lost folder(s)/Folder 40/OldSub/inside.bin", true, false, {180}},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.path);
        const auto it = byPath.find(w.path);
        ASSERT_NE(it, byPath.end());
        const ExfatFound& f = it->second;
        EXPECT_EQ(f.deleted(), w.deleted);
        if (!w.deleted) {
            EXPECT_EQ((f.item.flags & FOUND_FLAG_FAT_CHAIN) != 0, w.chained);
        }
        std::vector<uint8_t> expect;
        for (uint32_t c : w.clusters) {
            const auto bytes = DataPattern(c);
            expect.insert(expect.end(), bytes.begin(), bytes.end());
        }
        expect.resize(std::min<size_t>(expect.size(), static_cast<size_t>(f.item.size)));
        const SavedItem saved = SaveItemBytes(*r.ctx(), f.item, f.folderDeleted);
        EXPECT_EQ(saved.bytes, expect);
        EXPECT_EQ(saved.whole, w.complete);
    }
    EXPECT_FALSE(byPath["Lost folder(s)/Folder 40/Sub"].deleted());
    EXPECT_FALSE(byPath["Lost folder(s)/Folder 40/Broken"].deleted());
    EXPECT_TRUE(byPath["Lost folder(s)/Folder 40/OldSub"].deleted());
    EXPECT_FALSE(byPath["Lost folder(s)/Folder 40/Broken"].item.flags & FOUND_FLAG_FAT_CHAIN)
        << "read from consecutive clusters";
}

// Deleted Recovery's lost folders are read as before: their first cluster,
// everything in them flagged deleted; a deleted chained file follows the
// chain left in the FAT while its clusters are free, not the consecutive
// clusters, which a live file may hold.
TEST(ExfatPasses, DeletedRecoveryLostFoldersStayDeleted) {
    SynthExfat v = LostTreeWithChains();
    v.SetUsed(60, false);  // the sweep of free clusters finds Sub's second cluster
    v.SetUsed(130, false);  // and second.bin's clusters are free with it
    v.SetUsed(140, false);
    SynthRun r(v);
    r.ctx()->DeletedOnly = 1;
    r.ctx()->MarkClusterMap = 1;
    ASSERT_EQ(ExfatDeletedScan(r.ctx()), 1);
    std::map<std::string, ExfatFound> byPath;
    for (const auto& f : r.run->Entries()) byPath.emplace(f.path, f);
    EXPECT_TRUE(byPath.count("Lost folder(s)/Folder 42/inside.bin"));
    const auto second = byPath.find("Lost folder(s)/Folder 60/second.bin");
    ASSERT_NE(second, byPath.end());
    EXPECT_TRUE(second->second.deleted());
    const std::vector<uint8_t> data = SaveItemBytes(*r.ctx(), second->second.item, second->second.folderDeleted).bytes;
    ASSERT_EQ(data.size(), 2 * SynthExfat::kClusterBytes - 1);
    EXPECT_EQ(data[SynthExfat::kClusterBytes + 1], 140) << "read along the chain left in the FAT";
    for (const auto& [path, f] : byPath) {
        EXPECT_TRUE(f.folder() || f.deleted()) << path;
    }
}

// Two live items that claim the same cluster: a folder keeps it over a
// file, then a file that starts there and whose chain agrees with its size,
// then a file whose chain agrees with its size; equal claims keep it for
// neither. A file that loses it is read up to it and reported incomplete.
// A chained file whose first FAT entry is free goes on in the clusters no
// other item claims: a guess, so it is reported incomplete and why. Quick
// and Advance read the same clusters.
TEST(ExfatClaims, WhoKeepsASharedCluster) {
    const uint32_t cb = SynthExfat::kClusterBytes;
    const uint32_t kEnd = 0xFFFFFFFF;
    struct File {
        const char16_t* name;
        uint32_t start, clusters;
        std::vector<uint32_t> read;  // whose bytes it reads back
        bool complete;
        bool guessed = false;  // past its first cluster (else cut where another item keeps a cluster)
    };
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> fat;
        std::vector<File> files;
        bool folderAt30 = false;
    };
    const Case cases[] = {
        {"bent into the start of a whole chain",
         {{10, 11}, {11, 20}, {20, 21}, {21, kEnd}},
         {{u"a.bin", 10, 3, {10, 11}, false}, {u"b.bin", 20, 2, {20, 21}, true}}},
        {"two whole chains meeting midway",
         {{10, 11}, {11, 22}, {20, 21}, {21, 22}, {22, kEnd}},
         {{u"a.bin", 10, 3, {10, 11}, false}, {u"b.bin", 20, 3, {20, 21}, false}}},
        {"a chain running into a folder", {{10, 30}, {30, kEnd}}, {{u"a.bin", 10, 2, {10}, false}}, true},
        {"first entry free, clusters interleaved",
         {{12, 14}, {14, kEnd}, {11, 13}, {13, 15}, {15, kEnd}},
         {{u"a.bin", 10, 3, {10, 12, 14}, false, true}, {u"b.bin", 11, 3, {11, 13, 15}, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool advance : {false, true}) {
            SCOPED_TRACE(advance ? "Advance" : "Quick");
            SynthExfat v;
            for (uint32_t k = 10; k < 40; ++k) {
                std::memcpy(v.Cluster(k), DataPattern(k).data(), cb);
                v.SetUsed(k, true);
            }
            for (const auto& [cluster, next] : c.fat) v.SetFat(cluster, next);
            size_t pos = 0;
            for (const File& f : c.files) pos = v.AddSet(4, pos, f.name, 0x20, f.start, f.clusters * cb, 1);
            if (c.folderAt30) {
                std::memset(v.Cluster(30), 0, cb);
                v.AddSet(4, pos, u"dir", 0x10, 30, cb, 1);
            }
            SynthRun r(v);
            ASSERT_EQ(advance ? ExfatAdvancedScan(r.ctx(), 0) : ExfatQuickScan(r.ctx(), 0), 1);
            std::map<std::string, ExfatFound> byName;
            for (const auto& f : r.run->Entries()) byName[f.path.substr(f.path.rfind('/') + 1)] = f;
            for (const File& f : c.files) {
                const std::string name = Utf16ToUtf8(f.name);
                SCOPED_TRACE(name);
                ASSERT_TRUE(byName.count(name));
                std::vector<uint8_t> expect;
                for (uint32_t k : f.read) {
                    const auto bytes = DataPattern(k);
                    expect.insert(expect.end(), bytes.begin(), bytes.end());
                }
                const SavedItem saved = SaveItemBytes(*r.ctx(), byName[name].item);
                EXPECT_EQ(saved.bytes, expect);
                EXPECT_EQ(saved.whole, f.complete);
                std::string guess;
                ExfatItemClusters(r.ctx(), byName[name].item, false, &guess);
                EXPECT_EQ(guess.find("a guess") != std::string::npos, f.guessed) << guess;
                EXPECT_EQ(guess.empty(), f.complete) << "a short list says why: " << guess;
                if (!f.complete && !f.guessed) {
                    EXPECT_NE(r.run->LogText().find(name + ": cluster "), std::string::npos);
                }
            }
        }
    }
}

// ---------------------------------------------------------------- raw

HeaderEntry UserSignature(const char* sig, const char16_t* ext, uint32_t maxSize) {
    HeaderEntry e;
    e.m_strName = u"Test";
    e.m_strExtension = ext;
    e.m_nSignatureLength = static_cast<uint8_t>(std::strlen(sig));
    std::memcpy(e.m_bySignature.data(), sig, e.m_nSignatureLength);
    e.m_nMaxSize = maxSize;
    e.m_bSelected = 1;
    return e;
}

TEST(ExfatRaw, FreeClustersFoundSizedAndSkipped) {
    SynthExfat v;
    std::memcpy(v.Cluster(100), "MVRAWSIG", 8);
    std::memcpy(v.Cluster(101), "MVRAWSIG", 8);  // ends the first find
    std::memcpy(v.Cluster(200), "MVRAWSIG", 8);
    v.Allocate(201, 1, true);  // a used cluster in the middle is jumped over
    std::memcpy(v.Cluster(205), "MVRAWSIG", 8);
    std::memcpy(v.Cluster(150), "MVRAWSIG", 8);
    v.Allocate(150, 1, true);  // used: never matched
    SynthRun r(v);
    auto list = std::make_shared<HeaderList>();
    list->Append(UserSignature("MVRAWSIG", u"mvr", 1u << 20));
    r.run->app().signatures.m_pActiveHeaderList = list;
    FoundListOf(r.run->app()).SetScanMode(SCAN_RAW);
    ASSERT_EQ(ExfatRawScan(r.ctx()), 1) << r.run->LogText();
    std::map<std::string, uint64_t> files;
    for (const auto& f : r.run->Entries())
        if (!f.folder()) files[f.path] = uint64_t{f.item.size};
    // Sizes count free clusters up to the next signature (used 150 and 201
    // jumped over) or up to the type's maximum of 1 MiB.
    EXPECT_EQ(
        files,
        (std::map<std::string, uint64_t>{
            {"mvr/100.mvr", 4096}, {"mvr/101.mvr", 98 * 4096}, {"mvr/200.mvr", 4 * 4096}, {"mvr/205.mvr", 1u << 20}}));
    EXPECT_EQ(r.ctx()->EntryCount, 6);  // root, folder, four files
}

// The drive list's file-system code decides, as it decides which engine
// scans.
TEST(ExfatRaw, OnlyAVolumeTheDriveListCodesExfatIsScanned) {
    struct Case {
        uint8_t fsCode;
        bool scanned;
    };
    const Case cases[] = {{FS_CODE_EXFAT, true}, {FS_CODE_RAW, false}, {FS_CODE_NTFS, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.fsCode});
        SynthExfat v;
        std::memcpy(v.Cluster(100), "MVRAWSIG", 8);
        SynthRun r(v);
        auto list = std::make_shared<HeaderList>();
        list->Append(UserSignature("MVRAWSIG", u"mvr", 4096));
        r.run->app().signatures.m_pActiveHeaderList = list;
        FoundListOf(r.run->app()).SetScanMode(SCAN_RAW);
        r.ctx()->Drive.volume->fsCode = c.fsCode;  // what the engine is told of the volume
        EXPECT_EQ(ExfatRawScan(r.ctx()), c.scanned ? 1 : 0);
        std::vector<std::string> files;
        for (const auto& f : r.run->Entries())
            if (!f.folder()) files.push_back(f.path);
        EXPECT_EQ(files, c.scanned ? std::vector<std::string>{"mvr/100.mvr"} : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace morvane::test
