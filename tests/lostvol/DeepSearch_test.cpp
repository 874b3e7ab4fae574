// The deep lost-volume search over in-memory disks: NTFS volumes inferred from
// their "$MFT" record (with and without an attribute list), FAT volumes
// rebuilt from subdirectory clusters, boot sectors, stop, the last chunk; and
// real volume images with their boot sectors destroyed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "LostDeepTestSupport.h"
#include "LostVolumeTestSupport.h"
#include "TestPaths.h"
#include "UnreadableSectors.h"
#include "lostvol/MftRecords.h"

namespace morvane {
namespace {

using lvdeeptest::EncodeRuns;
using lvdeeptest::FatLayout;
using lvdeeptest::MakeDataRecord;
using lvdeeptest::PlainRecord;
using lvtest::MemDisk;
using lvtest::RecordingLostProgress;
using lvtest::SearchApp;

// Runs a deep search of disk on a fresh SearchApp-held state.
void RunDeep(SearchApp& app, ILostSearchProgress& progress, const MemDisk& disk) {
    auto t = lvtest::MakeSearch(app, progress, disk, true);
    t->Run();
}

// Runs a deep search of an image file, as the resume page starts one.
void RunDeepOnImage(SearchApp& app, ILostSearchProgress& progress, const std::filesystem::path& image) {
    app.app.scaninfo.m_strScanInfoPath = image.string();
    CThreadForSearchVolume t(LostVolumeSearchRequestOf(app.app, progress, true));
    t.m_request.deep = true;
    t.Run();
}

// An $MFT record at sector `at` with one run of `clusters` at `mftCluster`.
void PutMft(MemDisk& disk, uint64_t at, uint32_t spc, uint64_t mftCluster, uint64_t clusters = 64) {
    const auto mft = MakeDataRecord(u"$MFT", EncodeRuns({{clusters, mftCluster}}), clusters * spc * 512);
    disk.Put(at, std::span<const uint8_t>(mft));
    const auto next = PlainRecord(4);
    disk.Put(at + 8, std::span<const uint8_t>(next));
}

struct MftCase {
    const char* what;
    uint64_t sectors;
    uint64_t mftAt;
    uint32_t spc;
    uint64_t mftCluster;
    std::optional<uint64_t> start;
};

TEST(DeepSearch, NtfsInferredFromMftRecordAlone) {
    const MftCase cases[] = {
        {"volume at 2048", 40000, 2048 + 32, 8, 4, 2048},
        {"start exactly 63", 40000, 63 + 32, 8, 4, 63},
        {"start below 63 ignored", 40000, 90, 8, 4, std::nullopt},
        {"volume at the disk's first sector (no table)", 40000, 32, 8, 4, 0},
        {"two sectors per cluster", 40000, 3000 + 2 * 16, 2, 16, 3000},
        {"source of 2048 sectors or fewer", 2000, 1990, 8, 4, 1990 - 32},
        {"record in the last partial chunk", 5000, 4990, 8, 4, 4990 - 32},
    };
    for (const MftCase& c : cases) {
        SCOPED_TRACE(c.what);
        MemDisk disk(c.sectors);
        PutMft(disk, c.mftAt, c.spc, c.mftCluster);
        SearchApp s(c.sectors);
        RecordingLostProgress progress;
        RunDeep(s, progress, disk);
        EXPECT_EQ(progress.ranges.front(), (c.sectors + 2047) / 2048);
        EXPECT_EQ(progress.statuses.front(), "Reading sector 0 of " + std::to_string(c.sectors));
        const auto nodes = s.LostNodes();
        if (!c.start) {
            EXPECT_TRUE(nodes.empty());
            continue;
        }
        ASSERT_EQ(nodes.size(), 1u);
        const VolumeDetail& v = *nodes[0]->Volume();
        EXPECT_EQ(nodes[0]->kind, NODE_LOST_DEEP);
        EXPECT_EQ(v.fsCode, FS_CODE_NTFS);
        EXPECT_EQ(v.fsName, "NTFS");
        EXPECT_EQ(v.startSector, *c.start);
        EXPECT_EQ(v.sectorCount, c.sectors - *c.start);
        EXPECT_EQ(v.endSector, c.sectors);
        EXPECT_EQ(v.ntfsSectorsPerCluster, c.spc);
        EXPECT_EQ(v.mftSector, c.mftAt - *c.start);
        EXPECT_EQ(v.diskByte, 0x81);
        EXPECT_EQ(v.rootPath, "Adv Vol 1 ");
        ASSERT_EQ(progress.found.size(), 1u);
    }
}

TEST(DeepSearch, MftRecordWithoutFollowingRecordIsNotTaken) {
    MemDisk disk(20000);
    const auto mft = MakeDataRecord(u"$MFT", EncodeRuns({{64, 4}}), 64 * 8 * 512);
    disk.Put(2048 + 32, std::span<const uint8_t>(mft));  // nothing 8 sectors later
    SearchApp s(disk.Sectors());
    RecordingLostProgress progress;
    RunDeep(s, progress, disk);
    EXPECT_TRUE(s.LostNodes().empty());
}

// A fragmented $MFT: the base record's run covers 16 clusters, the rest (48
// clusters) lies in extension record 20, named by an attribute list kept in
// the record or in cluster 50. The allocated size alone would suggest 32
// sectors per cluster; the extension record settles it at 8.
TEST(DeepSearch, AttributeListMftResolvesThroughExtensionRecord) {
    const uint64_t start = 2048;
    const uint64_t mftAt = start + 4 * 8;
    const std::vector<lvdeeptest::AttrListEntry> list = {{0x10, 0, 0}, {0x80, 0, 0}, {0x80, 20, 16}};
    for (const uint64_t listCluster : {uint64_t{0}, uint64_t{50}}) {
        SCOPED_TRACE(listCluster == 0 ? "resident list" : "list in a cluster");
        MemDisk disk(40000);
        const auto base = MakeDataRecord(u"$MFT", EncodeRuns({{16, 4}}), 64 * 8 * 512, 0, list, listCluster);
        disk.Put(mftAt, std::span<const uint8_t>(base));
        disk.Put(mftAt + 8, std::span<const uint8_t>(PlainRecord(4)));
        const auto extension = MakeDataRecord(u"", EncodeRuns({{48, 1000}}), 48 * 8 * 512, 20);
        disk.Put(mftAt + 40, std::span<const uint8_t>(extension));
        if (listCluster != 0)
            disk.Put(start + listCluster * 8, std::span<const uint8_t>(lvdeeptest::AttrListValue(list)));

        SearchApp s(disk.Sectors());
        RecordingLostProgress progress;
        RunDeep(s, progress, disk);
        const auto nodes = s.LostNodes();
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0]->Volume()->startSector, start);
        EXPECT_EQ(nodes[0]->Volume()->ntfsSectorsPerCluster, 8);
        EXPECT_EQ(nodes[0]->Volume()->mftSector, 32u);

        // Without the extension record no size is taken, although the base
        // record's runs alone match the allocated size at 32 sectors per cluster.
        MemDisk broken = disk;
        std::memset(broken.At(mftAt + 40), 0, 1024);
        SearchApp s2(broken.Sectors());
        RecordingLostProgress progress2;
        RunDeep(s2, progress2, broken);
        EXPECT_TRUE(s2.LostNodes().empty());
    }
}

TEST(MftRecords, RunListSumsAndDamage) {
    struct Case {
        const char* what;
        std::vector<uint8_t> runs;
        uint64_t clusters;
        uint64_t first;
    };
    const Case cases[] = {
        {"two runs", EncodeRuns({{16, 4}, {48, 1000}}), 64, 4},
        {"three-byte offset", {0x31, 0x20, 0x56, 0x34, 0x12, 0x00}, 0x20, 0x123456},
        {"length field of five bytes", {0x15, 1, 2, 3, 4, 5, 9, 0}, 0, 0},
        {"no offset field", {0x01, 0x20, 0x00}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto record = MakeDataRecord(u"$MFT", c.runs, 4096);
        lostvol::RecordDataLocator locator;
        ASSERT_TRUE(lostvol::LocateRecordData(locator, record));
        EXPECT_EQ(locator.dataClass, lostvol::kDataClassFile);
        EXPECT_EQ(locator.resident, 0);
        const lostvol::RunTotals t = lostvol::SumRunClusters(record, locator.position);
        EXPECT_EQ(t.clusters, c.clusters);
        EXPECT_EQ(t.firstCluster, c.first);
    }
    // A run list that runs off the end of the record sums to nothing.
    lvtest::MftRecord record{};
    std::memcpy(record.data(), "FILE0", 5);
    record[1021] = 0x11;
    record[1022] = 0x05;
    record[1023] = 0x07;
    EXPECT_EQ(lostvol::SumRunClusters(record, 1021).clusters, 0u);
    EXPECT_EQ(lostvol::SumRunClusters(record, 1024).clusters, 0u);
    // Not an MFT record.
    record[4] = 'X';
    lostvol::RecordDataLocator locator;
    EXPECT_FALSE(lostvol::LocateRecordData(locator, record));
}

// Records with random bytes changed (fixed seed) are read without reading
// outside the record or the source.
TEST(MftRecords, DamagedRecordsAreReadSafely) {
    MemDisk disk(4096);
    SearchApp s(disk.Sectors());
    RecordingLostProgress progress;
    auto t = lvtest::MakeSearch(s, progress, disk, true);
    t->GetSearchSourceSize();
    const std::vector<lvdeeptest::AttrListEntry> list = {{0x80, 0, 0}, {0x80, 20, 16}};
    const auto good = MakeDataRecord(u"$MFT", EncodeRuns({{16, 4}, {48, 1000}}), 64 * 8 * 512, 0, list);
    std::mt19937 rng(1234);
    int located = 0;
    for (int i = 0; i < 3000; ++i) {
        auto r = good;
        const int changes = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < changes; ++k) r[6 + rng() % 1018] = static_cast<uint8_t>(rng());
        lostvol::RecordDataLocator locator;
        if (!lostvol::LocateRecordData(locator, r)) continue;
        ++located;
        EXPECT_LT(locator.position, 1024u);
        const lostvol::RunTotals totals = lostvol::SumRunClusters(r, locator.position);
        EXPECT_LE(totals.clusters, 1024u * 0xFFFFFFFFull);
        (void)lostvol::GetDataAllocatedSize(r);
        if (locator.dataClass == lostvol::kDataClassFile && locator.resident == 0) {
            const auto g = lostvol::ResolveMftWithAttributeList(r, *t, locator, 2080, 64 * 8 * 512);
            if (g) {
                EXPECT_LE(g->start, 2080u);
            }
        }
    }
    EXPECT_GT(located, 1000);
}

TEST(MftRecords, RecordCrossingTheEndOfARunIsReadInTwoHalves) {
    const std::vector<lostvol::MftRunEntry> table = {{100, 5}, {300, 10}};
    EXPECT_EQ(lostvol::MftRecordSector(table, 1), (std::array<uint64_t, 2>{102, 103}));
    EXPECT_EQ(lostvol::MftRecordSector(table, 2), (std::array<uint64_t, 2>{104, 300}));
    EXPECT_EQ(lostvol::MftRecordSector(table, 3), (std::array<uint64_t, 2>{301, 302}));
    EXPECT_FALSE(lostvol::MftRecordSector(table, 7).has_value());
}

// ---- sectors that cannot be read ----------------------------------------------------

// An NTFS volume at 2048 (8 sectors per cluster) known only by its $MFT: the
// record at cluster 4 with record 1 ($MFTMirr) naming the mirror at cluster
// 100, and the mirror's copies of both; a FILE record 8 sectors after each
// $MFT record (numbered so that it tells nothing of the mirror).
constexpr uint64_t kUnreadStart = 2048, kUnreadMft = kUnreadStart + 32, kUnreadMirror = kUnreadStart + 800;
MemDisk MirroredMftDisk() {
    MemDisk disk(40000);
    const auto mft = MakeDataRecord(u"$MFT", EncodeRuns({{64, 4}}), 64 * 8 * 512);
    const auto mirr = MakeDataRecord(u"$MFTMirr", EncodeRuns({{1, 100}}), 4096, 1);
    for (const uint64_t at : {kUnreadMft, kUnreadMirror}) {
        disk.Put(at, std::span<const uint8_t>(mft));
        disk.Put(at + 2, std::span<const uint8_t>(mirr));
    }
    disk.Put(kUnreadMft + 8, std::span<const uint8_t>(PlainRecord(4)));
    disk.Put(kUnreadMirror + 8, std::span<const uint8_t>(PlainRecord(99)));
    return disk;
}

// The $MFT of AttributeListMftResolvesThroughExtensionRecord: its runs go on
// in extension record 20, named by a resident attribute list.
MemDisk AttributeListMftDisk() {
    MemDisk disk(40000);
    const std::vector<lvdeeptest::AttrListEntry> list = {{0x10, 0, 0}, {0x80, 0, 0}, {0x80, 20, 16}};
    disk.Put(kUnreadMft,
             std::span<const uint8_t>(MakeDataRecord(u"$MFT", EncodeRuns({{16, 4}}), 64 * 8 * 512, 0, list)));
    disk.Put(kUnreadMft + 8, std::span<const uint8_t>(PlainRecord(4)));
    disk.Put(kUnreadMft + 40,
             std::span<const uint8_t>(MakeDataRecord(u"", EncodeRuns({{48, 1000}}), 48 * 8 * 512, 20)));
    return disk;
}

// A sector that cannot be read is no evidence: a record of which a half
// cannot be read is no record (its other half would still show the name
// and the runs), and a record that cannot be read does not tell whether an
// $MFT is the volume's or its mirror's. The search logs exactly how many
// sectors it could not read; none past the source's end.
TEST(DeepSearch, UnreadableSectorsAreNoEvidence) {
    struct Case {
        const char* what;
        MemDisk (*disk)();
        test::UnreadableSectors::Ranges bad;
        std::vector<uint64_t> starts;
        uint64_t unreadable;
    };
    const Case cases[] = {
        {"everything reads", MirroredMftDisk, {}, {kUnreadStart}, 0},
        {"the $MFT record half unreadable: placed by its mirror's copy",
         MirroredMftDisk,
         {{kUnreadMft + 1, kUnreadMft + 2}},
         {kUnreadStart},
         1},
        {"the mirror's record 1 unreadable: the copy places no volume of its own",
         MirroredMftDisk,
         {{kUnreadMirror + 2, kUnreadMirror + 4}},
         {kUnreadStart},
         2},
        {"extension records read", AttributeListMftDisk, {}, {kUnreadStart}, 0},
        {"an extension record half unreadable", AttributeListMftDisk, {{kUnreadMft + 41, kUnreadMft + 42}}, {}, 1},
        {"the $MFT record half unreadable, no copy", AttributeListMftDisk, {{kUnreadMft + 1, kUnreadMft + 2}}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MemDisk disk = c.disk();
        SearchApp s(disk.Sectors());
        NullLostSearchProgress progress;
        CThreadForSearchVolume t(LostVolumeSearchRequestOf(
            s.app, progress, false, std::make_shared<test::UnreadableSectors>(disk.Source(), c.bad)));
        t.m_request.deep = true;
        t.Run();
        std::vector<uint64_t> starts;
        for (const DriveNode* n : s.LostNodes()) starts.push_back(n->Volume()->startSector);
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(t.UnreadableSectors(), c.unreadable);
        const std::string line = std::to_string(c.unreadable) + " sector(s) could not be read";
        EXPECT_EQ(s.Log().find(line) != std::string::npos, c.unreadable != 0) << s.Log();
        EXPECT_EQ(s.Log().find("could not be read") != std::string::npos, c.unreadable != 0);
    }
}

// FAT16: 1 reserved sector, 64 sectors per FAT, 32 root-directory sectors,
// 4 sectors per cluster, no boot sector.
FatLayout Fat16At(uint64_t start) { return FatLayout{start, 1, 64, 32, 4}; }

TEST(DeepSearch, SubdirectoryClustersRebuiltFromFourOn) {
    struct Case {
        std::vector<uint32_t> clusters;
        size_t records;
    };
    const Case cases[] = {{{3, 5, 8}, 0}, {{3, 5, 8, 12}, 1}, {{3, 4, 5, 8, 12, 40}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clusters.size());
        const FatLayout f = Fat16At(4096);
        MemDisk disk(80000);
        lvdeeptest::PlaceFatLayout(disk, f, c.clusters);
        SearchApp s(disk.Sectors());
        RecordingLostProgress progress;
        RunDeep(s, progress, disk);
        const auto nodes = s.LostNodes();
        ASSERT_EQ(nodes.size(), c.records);
        if (c.records == 0) continue;
        const VolumeDetail& v = *nodes[0]->Volume();
        EXPECT_EQ(nodes[0]->kind, NODE_LOST_DEEP);
        EXPECT_EQ(v.startSector, f.start);
        EXPECT_EQ(v.fsCode, FS_CODE_FAT16);
        EXPECT_EQ(v.sectorsPerFat, 64u);
        EXPECT_EQ(v.sectorsPerCluster, 4);
        EXPECT_EQ(v.deepData, c.clusters);
        EXPECT_EQ(v.rootPath, "Adv Vol 1 ");
        EXPECT_TRUE(progress.stopHidden);
    }
}

TEST(DeepSearch, BootSectorFoundByQuickAndDeepSearchListedOnce) {
    MemDisk disk(20000);
    lvtest::PlaceFat32(disk, 2048);
    SearchApp s(disk.Sectors());
    RecordingLostProgress progress;
    auto quick = lvtest::MakeSearch(s, progress, disk, false);
    quick->Run();
    ASSERT_EQ(s.LostNodes().size(), 1u);
    RunDeep(s, progress, disk);
    EXPECT_EQ(s.LostNodes().size(), 1u);

    // The deep search alone finds it, with the quick kind and name.
    SearchApp fresh(disk.Sectors());
    RecordingLostProgress progress2;
    RunDeep(fresh, progress2, disk);
    const auto nodes = fresh.LostNodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->kind, NODE_LOST_QUICK);
    EXPECT_EQ(nodes[0]->Volume()->startSector, 2048u);
    EXPECT_EQ(nodes[0]->Volume()->rootPath, "Std Vol 1 ");
}

// A source whose every sector holds the same bytes (nothing kept in memory).
class RepeatedSectorSource final : public BlockSource {
public:
    RepeatedSectorSource(const lvtest::Sector& sector, uint64_t sectors) : m_sector(sector), m_sectors(sectors) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        if (byteCount % 512 != 0 || sector > m_sectors || byteCount / 512 > m_sectors - sector) return false;
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint32_t i = 0; i < byteCount / 512; ++i) std::memcpy(out + size_t{i} * 512, m_sector.data(), 512);
        return true;
    }
    uint64_t SectorCount() const override { return m_sectors; }

private:
    lvtest::Sector m_sector;
    uint64_t m_sectors;
};

// A disk of one NTFS boot sector repeated: every sector but the last is a
// volume of one sector whose backup (the next sector) matches it, so the
// sweep lists one volume per sector. More than 65 535 of them get distinct,
// increasing ids, and the search stays linear in its candidates (each used
// to walk the whole drive list).
TEST(DeepSearch, RepeatedBootSectorsGiveOneVolumeEachWithDistinctIds) {
    constexpr uint64_t kSectors = 70000;
    SearchApp s(kSectors);
    NullLostSearchProgress progress;
    CThreadForSearchVolume t(LostVolumeSearchRequestOf(
        s.app, progress, false, std::make_shared<RepeatedSectorSource>(lvtest::NtfsBoot(8, 1, 4, 2), kSectors)));
    t.m_request.deep = true;
    t.Run();
    const auto nodes = s.LostNodes();
    ASSERT_EQ(nodes.size(), kSectors - 1);
    for (size_t i = 0; i < nodes.size(); ++i) {
        // The disk node is 0; the volumes follow it in the order found.
        if (nodes[i]->id != i + 1 || nodes[i]->Volume()->startSector != i) {
            ADD_FAILURE() << "volume " << i << ": id " << nodes[i]->id << ", start " << nodes[i]->Volume()->startSector;
            break;
        }
    }
    EXPECT_EQ(nodes.back()->Volume()->rootPath, "Std Vol " + std::to_string(kSectors - 1) + " ");
    EXPECT_EQ(s.app.scaninfo.m_nLostVolumeCount, kSectors - 1);
}

// A sparse image file: the sweep examines every sector that holds data (a
// boot sector ending one chunk, its FAT in the next; a volume in the last
// chunk) and, where the file system reports holes, does not read them.
TEST(DeepSearch, SparseImageDataSearchedAndHolesSkipped) {
    constexpr uint64_t kSectors = 200000;
    constexpr uint64_t kFatAt = 2048 * 20 - 1;
    constexpr uint64_t kExfatAt = kSectors - 100;
    test::TempDir dir;
    lvdeeptest::ImageDisk image(dir.path() / "sparse.img", kSectors);
    ASSERT_TRUE(image.Put(kFatAt, lvtest::FatBoot(FAT_KIND_FAT16, 4, 4, 200)));
    ASSERT_TRUE(image.Put(kFatAt + 4, lvtest::FatStartSector()));
    ASSERT_TRUE(image.Put(kExfatAt, lvtest::ExfatBoot(8192, 24, 8, 1024)));
    ASSERT_TRUE(image.Put(kExfatAt + 24, lvtest::FatStartSector()));

    SearchApp s(kSectors);
    RecordingLostProgress progress;
    RunDeepOnImage(s, progress, image.Path());
    std::vector<uint64_t> starts;
    for (const DriveNode* n : s.LostNodes()) starts.push_back(n->Volume()->startSector);
    EXPECT_EQ(starts, (std::vector<uint64_t>{kFatAt, kExfatAt}));

    // Never past data; past the holes where the file system reports them
    // (data starts on its block boundaries, at most 8 sectors early here).
    s.app.scaninfo.m_strScanInfoPath = image.Path().string();
    CThreadForSearchVolume probe(LostVolumeSearchRequestOf(s.app, progress, true));
    probe.GetSearchSourceSize();
    EXPECT_LE(probe.NextDataSector(0, kSectors), kFatAt);
    EXPECT_EQ(probe.NextDataSector(kFatAt, kSectors), kFatAt);
    EXPECT_EQ(probe.NextDataSector(kSectors, kSectors), kSectors);
    const uint64_t afterFat = kFatAt + 16;
    const uint64_t next = probe.NextDataSector(afterFat, kSectors);
    EXPECT_LE(next, kExfatAt);
    if (next == afterFat) GTEST_SKIP() << "the temporary folder's file system reports no holes";
    EXPECT_GE(next, kExfatAt - 8);
    EXPECT_EQ(probe.NextDataSector(afterFat, kExfatAt - 8), kExfatAt - 8);
}

// Stops the search at its second step.
class StoppingProgress : public RecordingLostProgress {
public:
    explicit StoppingProgress(AppState& app) : m_app(app) {}
    void Step() override {
        RecordingLostProgress::Step();
        if (steps == 2) m_app.scan.m_bAbort = 1;
    }

private:
    AppState& m_app;
};

TEST(DeepSearch, StopEndsSweepButCollectedClustersAreRebuilt) {
    const FatLayout f = Fat16At(100);  // its subdirectory clusters lie in the first chunk
    MemDisk disk(80000);
    lvdeeptest::PlaceFatLayout(disk, f, {3, 5, 8, 12});
    PutMft(disk, 10000 + 32, 8, 4);  // in a chunk the stopped sweep never reads
    SearchApp s(disk.Sectors());
    StoppingProgress progress(s.app);
    RunDeep(s, progress, disk);
    const auto nodes = s.LostNodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->Volume()->fsCode, FS_CODE_FAT16);
    EXPECT_EQ(nodes[0]->Volume()->startSector, 100u);
    EXPECT_TRUE(progress.stopHidden);
    EXPECT_NE(s.Log().find("Process aborted. User intervention"), std::string::npos);
    EXPECT_NE(std::find(progress.statuses.begin(), progress.statuses.end(), "Verifying volumes 1 "),
              progress.statuses.end());
}

// Real volumes made by mkfs.fat and mkfs.ntfs in one sparse disk image, each
// with its boot sector (and backup, FSInfo) zeroed.
TEST(DeepSearch, RealVolumesFoundWithoutBootSectors) {
    const auto fat16 = test::FixtureImage("fat16.img");
    const auto fat32 = test::FixtureImage("fat32.img");
    const auto ntfs = test::FixtureImage("ntfs.img");
    for (const auto& [path, name] : {std::pair{fat16, "fat16.img"}, {fat32, "fat32.img"}, {ntfs, "ntfs.img"}}) {
        if (path.empty()) {
            if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true")
                FAIL() << test::FixtureMissingReason(name);
            GTEST_SKIP() << test::FixtureMissingReason(name);
        }
    }
    const uint64_t fat16At = 2048;
    const uint64_t fat32At = fat16At + std::filesystem::file_size(fat16) / 512 + 2048;
    const uint64_t ntfsAt = fat32At + std::filesystem::file_size(fat32) / 512 + 2048;
    const uint64_t ntfsSectors = std::filesystem::file_size(ntfs) / 512;
    const uint64_t total = ntfsAt + ntfsSectors + 2048;

    test::TempDir dir;
    lvdeeptest::ImageDisk image(dir.path() / "lost.img", total);
    ASSERT_TRUE(image.PlaceVolume(fat16, fat16At, {0}));
    ASSERT_TRUE(image.PlaceVolume(fat32, fat32At, {0, 1, 2, 6, 7, 8}));
    ASSERT_TRUE(image.PlaceVolume(ntfs, ntfsAt, {0, ntfsSectors - 1}));

    SearchApp s(total);
    RecordingLostProgress progress;
    RunDeepOnImage(s, progress, image.Path());

    // The data area of mkfs.fat's FAT16 (4 reserved, 2 x 64, 32 root sectors)
    // and FAT32 (32 reserved, 2 x 1009 sectors per FAT).
    auto hasFat = [&s](uint64_t dataStart, uint32_t spc) {
        for (DriveNode* n : s.LostNodes()) {
            const VolumeDetail& v = *n->Volume();
            if (n->kind != NODE_IMAGE_LOST_DEEP || v.fsCode > FS_CODE_FAT32) continue;
            if (v.startSector + v.reservedSectors + 2ull * v.sectorsPerFat + v.rootDirSectors == dataStart &&
                v.sectorsPerCluster == spc)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(hasFat(fat16At + 164, 4));
    EXPECT_TRUE(hasFat(fat32At + 2050, 1));
    bool ntfsFound = false;
    for (DriveNode* n : s.LostNodes()) {
        const VolumeDetail& v = *n->Volume();
        if (v.fsCode != FS_CODE_NTFS) continue;
        EXPECT_EQ(n->kind, NODE_IMAGE_LOST_DEEP);
        EXPECT_EQ(v.diskByte, DISK_BYTE_LOST_IN_IMAGE);
        EXPECT_EQ(n->imagePath, image.Path().string());
        if (v.startSector == ntfsAt && v.ntfsSectorsPerCluster == 8) ntfsFound = true;
    }
    EXPECT_TRUE(ntfsFound);
    // The $MFTMirr copy of the $MFT record implies no second volume.
    const auto nodes = s.LostNodes();
    EXPECT_EQ(
        std::count_if(nodes.begin(), nodes.end(), [](DriveNode* n) { return n->Volume()->fsCode == FS_CODE_NTFS; }), 1);
}

}  // namespace
}  // namespace morvane
