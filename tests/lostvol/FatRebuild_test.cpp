// The FAT rebuild from a group of subdirectory clusters, called directly on
// disks where only the FAT starts and the directory clusters survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "LostDeepTestSupport.h"
#include "LostVolumeTestSupport.h"

namespace morvane {
namespace {

using lvdeeptest::FatLayout;
using lvdeeptest::SparseDisk;
using lvtest::RecordingLostProgress;
using lvtest::SearchApp;

// One rebuild setting: a sparse disk, the app, a search over it.
struct Rebuild {
    explicit Rebuild(uint64_t sectors) : disk(std::make_shared<SparseDisk>(sectors)), app(sectors) {
        thread = std::make_unique<CThreadForSearchVolume>(LostVolumeSearchRequestOf(app.app, progress, false, disk));
        thread->m_request.deep = true;
        thread->GetSearchSourceSize();
    }
    void Run(const std::vector<LostDirCluster>& group, uint32_t spc) {
        RebuildFatVolumes(*thread, group, spc, NODE_LOST_DEEP);
    }
    std::shared_ptr<SparseDisk> disk;
    SearchApp app;
    RecordingLostProgress progress;
    std::unique_ptr<CThreadForSearchVolume> thread;
};

const std::vector<uint32_t> kClusters = {3, 5, 8, 12};

struct Expect {
    uint64_t start;
    uint64_t count;
    uint8_t fsCode;
    uint32_t reserved;
    uint16_t rootDir;
    uint32_t spf;
};

void CheckRecord(const DriveNode* node, const Expect& e, uint32_t spc, const std::string& name) {
    ASSERT_NE(node, nullptr);
    const VolumeDetail& v = *node->Volume();
    EXPECT_EQ(node->kind, NODE_LOST_DEEP);
    EXPECT_EQ(v.startSector, e.start);
    EXPECT_EQ(v.sectorCount, e.count);
    EXPECT_EQ(v.endSector, e.start + e.count - 1);
    EXPECT_EQ(v.fsCode, e.fsCode);
    EXPECT_EQ(v.reservedSectors, e.reserved);
    EXPECT_EQ(v.rootDirSectors, e.rootDir);
    EXPECT_EQ(v.sectorsPerFat, e.spf);
    EXPECT_EQ(v.sectorsPerCluster, spc);
    EXPECT_EQ(v.fsName, e.fsCode == FS_CODE_FAT32 ? "FAT32" : "FAT");
    EXPECT_EQ(v.sizeText, FormatSectorSize(e.count));
    EXPECT_EQ(v.deepData, kClusters);
    EXPECT_EQ(v.rootPath, name);
}

struct Case {
    const char* what;
    uint64_t sectors;
    FatLayout layout;
    bool firstFat;
    bool secondFat;
    std::vector<Expect> records;
};

TEST(FatRebuild, LayoutsFromTheFatCopiesBeforeTheDataArea) {
    const FatLayout fat16{4096, 1, 64, 32, 4};
    const uint64_t d16 = fat16.DataStart();
    const FatLayout low16{100, 1, 64, 32, 4};  // data area at 261: the fallback is FAT16
    const uint64_t dLow = low16.DataStart();
    const FatLayout far{60000, 1, 64, 32, 4};  // no FAT within 50000 sectors of the data area
    const uint64_t dFar = far.DataStart();
    const FatLayout fat32{8192, 32, 2000, 0, 8};
    const uint64_t d32 = fat32.DataStart();
    const FatLayout high{(uint64_t{1} << 32) + 4096, 1, 64, 32, 4};  // beyond 32-bit sector numbers
    const Case cases[] = {
        {"FAT16, both FATs: one record", 80000, fat16, true, true, {{4096, 4 * 64 * 256, FS_CODE_FAT16, 1, 32, 64}}},
        {"FAT12, both FATs: one record",
         80000,
         FatLayout{4096, 1, 12, 32, 4},
         true,
         true,
         {{4096, 4 * 12 * 1024 / 3, FS_CODE_FAT12, 1, 32, 12}}},
        // One FAT start and nothing of another copy before it: a volume of
        // one copy (mkfs.fat -f 1), its reserved sector right before it;
        // where a start one FAT further back lies on a 1 MiB boundary, with
        // nothing but zeros up to the copy, the copy seen is the second of a
        // volume that starts there.
        {"FAT16, first FAT copy wholly gone, on a 1 MiB boundary: fallback FAT32",
         80000,
         fat16,
         false,
         true,
         {{fat16.start, 4 * 64 * 256, FS_CODE_FAT16, 1, 32, 64},
          {d16 - 34, 80000 - (d16 - 34), FS_CODE_FAT32, 32, 0, 1}}},
        {"low FAT16, one FAT copy: fallback FAT16",
         80000,
         low16,
         false,
         true,
         {{low16.Fat2() - 1, 4 * 64 * 256, FS_CODE_FAT16, 1, 32, 64},
          {dLow - 35, 80000 - (dLow - 35), FS_CODE_FAT16, 1, 32, 1}}},
        {"fallback FAT16 capped at 4194304 sectors",
         5000000,
         low16,
         false,
         true,
         {{low16.Fat2() - 1, 4 * 64 * 256, FS_CODE_FAT16, 1, 32, 64}, {dLow - 35, 4194304, FS_CODE_FAT16, 1, 32, 1}}},
        {"no FAT start within 50000 sectors: FAT32 to the end",
         140000,
         far,
         false,
         false,
         {{dFar - 34, 140000 - (dFar - 34), FS_CODE_FAT32, 32, 0, 1}}},
        {"FAT32, both FATs", 8192 + 2100000, fat32, true, true, {{8192, 8 * 2000 * 128, FS_CODE_FAT32, 32, 0, 2000}}},
        {"FAT32 larger than the source: halved, with fallback",
         300000,
         fat32,
         true,
         true,
         {{d32 - 2000 - 32, 8 * 1000 * 128, FS_CODE_FAT32, 32, 0, 1000},
          {d32 - 34, 300000 - (d32 - 34), FS_CODE_FAT32, 32, 0, 1}}},
        {"sectors above 2^32",
         (uint64_t{1} << 32) + 200000,
         high,
         true,
         true,
         {{high.start, 4 * 64 * 256, FS_CODE_FAT16, 1, 32, 64}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rebuild r(c.sectors);
        lvdeeptest::PlaceFatLayout(*r.disk, c.layout, kClusters, c.firstFat, c.secondFat);
        r.Run(lvdeeptest::GroupOf(c.layout, kClusters), c.layout.spc);
        const auto nodes = r.app.LostNodes();
        ASSERT_EQ(nodes.size(), c.records.size());
        for (size_t i = 0; i < nodes.size(); ++i)
            CheckRecord(nodes[i], c.records[i], c.layout.spc, "Adv Vol " + std::to_string(i + 1) + " ");
        if (nodes.size() == 2) {
            EXPECT_EQ(nodes[1]->id, nodes[0]->id + 1);
        }
    }
}

// A FAT32 volume as mkfs.fat makes it at 512-byte clusters and 64 MiB:
// 32 reserved sectors and two FATs of 1009 sectors whose first entries are
// 32-bit. The size rules alone would take a FAT of under 1024 sectors for
// FAT16; the two FAT32 copies decide.
TEST(FatRebuild, Fat32TablesOfUnder1024SectorsKeepTheirType) {
    const FatLayout f{2048, 32, 1009, 0, 1};
    Rebuild r(2048 + 131072);
    lvtest::Sector fat32 = lvtest::FatStartSector();
    const uint8_t entries[8] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
    std::copy(std::begin(entries), std::end(entries), fat32.begin());
    r.disk->Put(f.Fat1(), fat32);
    r.disk->Put(f.Fat2(), fat32);
    for (uint32_t c : kClusters) r.disk->Put(f.ClusterSector(c), lvdeeptest::DirClusterSector(c));
    r.Run(lvdeeptest::GroupOf(f, kClusters), 1);
    const auto nodes = r.app.LostNodes();
    ASSERT_EQ(nodes.size(), 1u);  // both copies confirmed: no fallback
    CheckRecord(nodes[0], {2048, 1009 * 128, FS_CODE_FAT32, 32, 0, 1009}, 1, "Adv Vol 1 ");
}

// A FAT32 volume as mkfs.fat makes it on 100 MiB (2048 + 204800 sectors of
// disk): 32 reserved sectors, FATs of 1576 sectors, 512-byte clusters. Its
// first sector is lost; a boot sector that survives and describes the
// rebuilt layout gives the size, where the FAT size alone (1576 x 128 =
// 201728) would leave the volume's last clusters out.
TEST(FatRebuild, SizeFromASurvivingBootSector) {
    const FatLayout f{2048, 32, 1576, 0, 1};
    const uint64_t estimate = 1576 * 128;
    lvtest::Sector fat32 = lvtest::FatStartSector();
    const uint8_t entries[8] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
    std::copy(std::begin(entries), std::end(entries), fat32.begin());
    auto boot = [](uint32_t spf, uint32_t total, uint8_t spc = 1, uint16_t reserved = 32) {
        lvtest::Sector b = lvtest::FatBoot(FAT_KIND_FAT32, spc, reserved, spf);
        lvtest::PutLe(&b[32], total, 4);
        return b;
    };
    struct BootCase {
        const char* what;
        uint64_t at;  // 0: no boot sector survives
        lvtest::Sector sector;
        uint64_t count;
    };
    const BootCase cases[] = {
        {"backup copy at +6", f.start + 6, boot(1576, 204800), 204800},
        {"primary", f.start, boot(1576, 204800), 204800},
        {"none", 0, {}, estimate},
        {"backup copy of another FAT size", f.start + 6, boot(1575, 204800), estimate},
        {"backup copy of another cluster size", f.start + 6, boot(1576, 204800, 2), estimate},
        {"backup copy with other reserved sectors", f.start + 6, boot(1576, 204800, 1, 38), estimate},
        {"backup copy past the end of the disk", f.start + 6, boot(1576, 204801), estimate},
        {"backup copy whose count leaves the FAT half empty", f.start + 6, boot(1576, 90000), estimate},
        {"backup copy at +7", f.start + 7, boot(1576, 204800), estimate},
    };
    for (const BootCase& c : cases) {
        SCOPED_TRACE(c.what);
        Rebuild r(2048 + 204800);
        r.disk->Put(f.Fat1(), fat32);
        r.disk->Put(f.Fat2(), fat32);
        for (uint32_t cl : kClusters) r.disk->Put(f.ClusterSector(cl), lvdeeptest::DirClusterSector(cl));
        if (c.at != 0) r.disk->Put(c.at, c.sector);
        r.Run(lvdeeptest::GroupOf(f, kClusters), 1);
        const auto nodes = r.app.LostNodes();
        ASSERT_EQ(nodes.size(), 1u);
        CheckRecord(nodes[0], {2048, c.count, FS_CODE_FAT32, 32, 0, 1576}, 1, "Adv Vol 1 ");
    }
}

TEST(FatRebuild, SameGeometryListedOnceAndProgressShown) {
    const FatLayout f{4096, 1, 64, 32, 4};
    Rebuild r(80000);
    lvdeeptest::PlaceFatLayout(*r.disk, f, kClusters);
    const auto group = lvdeeptest::GroupOf(f, kClusters);
    r.Run(group, 4);
    ASSERT_EQ(r.app.LostNodes().size(), 1u);
    EXPECT_EQ(r.progress.statuses.back(), "Verifying volumes 1 ");
    EXPECT_EQ(r.progress.ranges.back(), 50000u);
    EXPECT_EQ(r.progress.lastPos, 50000u);
    EXPECT_FALSE(r.progress.shown);
    EXPECT_TRUE(r.progress.stopHidden);

    // Again, and with a group whose first data-area start differs but whose
    // best one is the listed volume's: nothing more, and the listed volume's
    // data area is not searched again.
    r.Run(group, 4);
    auto mixed = group;
    mixed.insert(mixed.begin(), LostDirCluster{f.ClusterSector(30) + 7, 30, 1, 0});
    r.Run(mixed, 4);
    EXPECT_EQ(r.app.LostNodes().size(), 1u);
    EXPECT_EQ(r.thread->m_nVerifyCounter, 1u);
    EXPECT_EQ(r.progress.statuses.back(), "Verifying volumes 1 ");

    // A volume found by its boot sector with more reserved sectors than the
    // rebuild assumes: its directory clusters rebuild nothing more.
    Rebuild booted(80000);
    lvdeeptest::PlaceFatLayout(*booted.disk, f, kClusters);
    auto* listed = new DriveNode;
    listed->kind = NODE_LOST_QUICK;
    VolumeDetail bootRecord;
    bootRecord.diskByte = booted.thread->DiskByte();
    bootRecord.startSector = f.start - 3;
    bootRecord.reservedSectors = f.reserved + 3;
    bootRecord.sectorsPerFat = f.sectorsPerFat;
    bootRecord.rootDirSectors = static_cast<uint16_t>(f.rootDirSectors);
    bootRecord.sectorsPerCluster = static_cast<uint8_t>(f.spc);
    bootRecord.fsCode = FS_CODE_FAT16;
    listed->detail = bootRecord;
    AppendDriveNode(booted.app.app.source.m_pDriveList, listed);
    booted.Run(group, 4);
    EXPECT_TRUE(booted.app.LostNodes().size() == 1 && booted.app.LostNodes()[0] == listed);

    // The same geometry on another disk is listed.
    Rebuild other(80000);
    other.app.disk->Disk()->driveByte = 0x82;
    other.thread->m_request.identity.driveByte = 0x82;
    lvdeeptest::PlaceFatLayout(*other.disk, f, kClusters);
    auto* copy = new DriveNode;
    copy->kind = NODE_LOST_DEEP;
    VolumeDetail v = *r.app.LostNodes()[0]->Volume();
    copy->detail = v;  // the volume of drive 0x81
    AppendDriveNode(other.app.app.source.m_pDriveList, copy);
    other.Run(group, 4);
    EXPECT_EQ(other.app.LostNodes().size(), 2u);
}

TEST(FatRebuild, ClusterSizeEstimate) {
    auto entries = [](std::vector<std::pair<uint64_t, uint32_t>> v) {
        std::vector<LostDirCluster> g;
        for (const auto& [sector, cluster] : v) g.push_back({sector, cluster, 1, 0});
        return g;
    };
    EXPECT_EQ(EstimateClusterSize(entries({{100, 3}, {104, 4}, {108, 5}, {120, 8}})), 4u);
    EXPECT_EQ(EstimateClusterSize(entries({{100, 3}, {164, 4}, {292, 6}, {9000, 100}})), 64u);
    // One pair each for 1 and 2 (the cross pairs give 9): the smaller wins.
    EXPECT_EQ(EstimateClusterSize(entries({{100, 2}, {101, 3}, {1000, 100}, {1002, 101}})), 1u);
    // Clusters rising while sectors fall, and ratios that are no power of two.
    EXPECT_EQ(EstimateClusterSize(entries({{500, 3}, {400, 4}, {300, 5}})), 0u);
    EXPECT_EQ(EstimateClusterSize(entries({{100, 3}, {103, 4}, {106, 5}})), 0u);
    EXPECT_EQ(EstimateClusterSize({}), 0u);
    // Only the first 5000 entries count.
    std::vector<LostDirCluster> many(5000, LostDirCluster{100, 7, 1, 0});
    for (uint32_t i = 0; i < 10; ++i) many.push_back({200 + 4ull * i, 10 + i, 1, 0});
    EXPECT_EQ(EstimateClusterSize(many), 0u);
    EXPECT_EQ(EstimateClusterSize(std::span<const LostDirCluster>(many).subspan(4990)), 4u);
}

TEST(FatRebuild, ImpossibleLayoutsAddNothing) {
    // A FAT start right before the data area (2 to 32 sectors) gives no FAT size.
    Rebuild r(80000);
    const FatLayout f{4096, 1, 64, 32, 4};
    r.disk->Put(f.DataStart() - 10, lvtest::FatStartSector());
    r.Run(lvdeeptest::GroupOf(f, kClusters), 4);
    EXPECT_TRUE(r.app.LostNodes().empty());
    // Clusters whose data area would lie before sector 0.
    Rebuild r2(80000);
    r2.Run({{10, 100, 1, 0}, {20, 200, 1, 0}, {30, 300, 1, 0}, {40, 400, 1, 0}}, 4);
    EXPECT_TRUE(r2.app.LostNodes().empty());
}

}  // namespace
}  // namespace morvane
