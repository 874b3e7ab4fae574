// The virtual RAID disk as a source of the program: its size from the
// members, its entries in the drive list (replacing the old RAID entries,
// the volume nodes' file systems and geometry, checked against fsstat on the
// striped sample disk), the reads kind, and the device layer's RAID reads
// routed to the current disk with writes refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../formats/NtfsBootTable.h"
#include "FsstatGeometry.h"
#include "MemberSources.h"
#include "RaidMembers.h"
#include "SampleRaid.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/EngineHost.h"
#include "app/RaidHost.h"
#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/SourceKinds.h"
#include "raid/RaidBlockSource.h"
#include "raid/RaidDrives.h"
#include "raid/RaidPartitions.h"
#include "raid/RaidSet.h"
#include "raid/RaidVolumes.h"
#include "raid/VirtualRaidDisk.h"
#include "scan/TaskCodes.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

// ---- ComputeRaidDiskSectors ----------------------------------------------------------

RaidMember Member(int32_t disk, int64_t sectors) {
    RaidMember m;
    m.nDisk = disk;
    m.llSectors = sectors;
    return m;
}

TEST(RaidDiskSize, SmallestMemberTimesDataBlocksPerStripe) {
    struct Case {
        const char* name;
        uint8_t level;
        std::vector<RaidMember> members;
        std::vector<RaidMember> entered;
        uint64_t want;
    };
    const std::vector<RaidMember> four = {Member(0, 1200000), Member(1, 1000000), Member(2, 1500000),
                                          Member(3, 1000001)};
    const std::vector<Case> cases = {
        {"raid 5", RAID_LEVEL_5, four, {}, 3000000},
        {"raid 6", RAID_LEVEL_6, four, {}, 2000000},
        {"raid 0", RAID_LEVEL_0, four, {}, 4000000},
        {"a missing member does not count",
         RAID_LEVEL_5,
         {Member(0, 1200000), Member(-1, 7), Member(2, 1500000), Member(3, 1300000)},
         {},
         3600000},
        {"members without sizes: the entered ones",
         RAID_LEVEL_5,
         {Member(0, 0), Member(1, 0), Member(2, 0)},
         {Member(0, 9000), Member(1, 8000), Member(2, 8500), Member(5, 10)},  // only the first n count
         16000},
        {"no sizes at all", RAID_LEVEL_6, {Member(0, 0), Member(1, 0), Member(2, 0), Member(3, 0)}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RaidSetState set;
        set.m_raidConfig.nLevel = c.level;
        set.m_raidConfig.nMembers = static_cast<int32_t>(c.members.size());
        set.m_raidConfig.members = c.members;
        set.m_enteredRaidMembers = c.entered;
        set.m_nRaidDiskSectors = 77;
        ComputeRaidDiskSectors(set);
        EXPECT_EQ(set.m_nRaidDiskSectors, c.want);
    }
    // Another level leaves the size as it was.
    RaidSetState other;
    other.m_raidConfig.nLevel = 1;
    other.m_raidConfig.nMembers = 4;
    other.m_raidConfig.members = four;
    other.m_nRaidDiskSectors = 77;
    ComputeRaidDiskSectors(other);
    EXPECT_EQ(other.m_nRaidDiskSectors, 77u);
}

// ---- AddRaidVolumeNodes ----------------------------------------------------------------

DriveNode* Append(AppState& app, uint16_t id, uint8_t kind) {
    auto* node = new DriveNode;
    node->id = id;
    node->kind = kind;
    if (IsDiskKind(kind)) {
        DiskDetail d;
        d.driveByte = kind == NODE_RAID_DRIVE ? DRIVE_BYTE_RAID : static_cast<uint8_t>(id);
        node->detail = d;
    } else {
        VolumeDetail v;
        if (kind == NODE_RAID_LOST_DEEP) v.deepData = {5, 6, 7};
        node->detail = v;
    }
    return AppendDriveNode(app.source.m_pDriveList, node);
}

std::vector<std::pair<uint16_t, uint8_t>> IdsAndKinds(const AppState& app) {
    std::vector<std::pair<uint16_t, uint8_t>> out;
    for (const DriveNode* n = app.source.m_pDriveList; n; n = n->next) out.emplace_back(n->id, n->kind);
    return out;
}

// A volume of an MBR entry of that type.
RaidVolume Volume(uint8_t type, uint64_t start, uint64_t count, const char* oem = "NTFS    ") {
    RaidVolume v;
    v.byPartitionType = type;
    v.mbrType = type;
    v.llStartSector = start;
    v.llSectorCount = count;
    std::memcpy(v.bootSector.data() + 3, oem, std::strlen(oem));
    return v;
}

TEST(RaidVolumeNodes, ReplaceTheOldRaidEntries) {
    AppState app;
    Append(app, 0x80, NODE_FIXED_DISK);
    DriveNode* local = Append(app, 257, NODE_VOLUME);
    Append(app, 258, NODE_RAID_DRIVE);
    Append(app, 259, NODE_RAID_VOLUME);
    Append(app, 260, NODE_RAID_VOLUME);
    app.source.m_pCurrentDrive = Append(app, 261, NODE_RAID_LOST_DEEP);
    RaidSetState& set = RaidSetOf(app);
    set.m_nRaidDiskSectors = 3000000;
    set.m_raidVolumes = {Volume(0x07, 2048, 4096), Volume(0x83, 8192, 100, "")};

    AddRaidVolumeNodes(app, false);
    using IdKind = std::pair<uint16_t, uint8_t>;
    EXPECT_EQ(IdsAndKinds(app), (std::vector<IdKind>{{0x80, NODE_FIXED_DISK},
                                                     {257, NODE_VOLUME},
                                                     {258, NODE_RAID_DRIVE},
                                                     {259, NODE_RAID_VOLUME},
                                                     {260, NODE_RAID_VOLUME}}));
    EXPECT_EQ(app.source.m_pCurrentDrive, nullptr);  // it named a freed node
    EXPECT_EQ(app.raid.m_bRaidDrivesPresent, 1);
    EXPECT_EQ(app.raid.m_bRaidListsStale, 1);
    EXPECT_EQ(app.source.m_pDriveCursor, LastDriveNode(app.source.m_pDriveList));

    const DriveNode* disk = local->next;
    ASSERT_TRUE(disk && disk->Disk());
    EXPECT_EQ(disk->Disk()->driveByte, DRIVE_BYTE_RAID);
    EXPECT_EQ(disk->Disk()->sectorCount, 3000000u);
    EXPECT_EQ(disk->Disk()->sizeText, FormatSectorSize(3000000));
    EXPECT_FALSE(disk->Disk()->identity.has_value());
    const VolumeDetail* ntfs = disk->next->Volume();
    const VolumeDetail* raw = disk->next->next->Volume();
    ASSERT_TRUE(ntfs && raw);
    EXPECT_EQ(ntfs->rootPath, "Raid-Vol 0");
    EXPECT_EQ(raw->rootPath, "Raid-Vol 1");
    EXPECT_EQ(ntfs->label, "RaidVol");
    EXPECT_EQ(raw->label, "");
    EXPECT_EQ(ntfs->typeText, "FIXED");
    EXPECT_EQ(ntfs->diskByte, DRIVE_BYTE_RAID);
    EXPECT_EQ(ntfs->startSector, 2048u);
    EXPECT_EQ(ntfs->sectorCount, 4096u);
    EXPECT_EQ(ntfs->endSector, 6144u);
    EXPECT_EQ(ntfs->totalBytes, 4096u * 512u);
    EXPECT_EQ(ntfs->sizeText, FormatSectorSize(4096));
    EXPECT_EQ(raw->fsCode, FS_CODE_RAW);
    EXPECT_EQ(raw->fsName, "RAW");

    // Again, disk only: the one disk node, no volume node, the local nodes kept;
    // a current drive that is not a RAID node stays.
    app.source.m_pCurrentDrive = local;
    AddRaidVolumeNodes(app, true);
    EXPECT_EQ(IdsAndKinds(app),
              (std::vector<IdKind>{{0x80, NODE_FIXED_DISK}, {257, NODE_VOLUME}, {258, NODE_RAID_DRIVE}}));
    EXPECT_EQ(app.source.m_pCurrentDrive, local);

    // On an empty list the disk is node 0 and its volumes follow it.
    AppState empty;
    RaidSetOf(empty).m_raidVolumes = {Volume(0x07, 1, 2), Volume(0x07, 3, 4)};
    AddRaidVolumeNodes(empty, false);
    EXPECT_EQ(IdsAndKinds(empty),
              (std::vector<IdKind>{{0, NODE_RAID_DRIVE}, {1, NODE_RAID_VOLUME}, {2, NODE_RAID_VOLUME}}));
}

// The file system of a volume node by its boot sector (by its MBR type where
// the sector is none: an OEM name alone makes no FAT volume), and the exFAT
// cluster size guarded against a cluster count of 0 and against sizes beyond
// one byte.
TEST(RaidVolumeNodes, FileSystemByTypeAndOemName) {
    auto exfat = [](uint64_t length, uint32_t fatOffset, uint32_t fatLength, uint32_t heap, uint32_t clusters,
                    uint8_t shift, uint8_t sectorShift = 0) {
        RaidVolume v = Volume(0x07, 100, length, "EXFAT   ");
        std::memcpy(v.bootSector.data() + 72, &length, 8);
        std::memcpy(v.bootSector.data() + 80, &fatOffset, 4);
        std::memcpy(v.bootSector.data() + 84, &fatLength, 4);
        std::memcpy(v.bootSector.data() + 88, &heap, 4);
        std::memcpy(v.bootSector.data() + 92, &clusters, 4);
        const uint32_t root = 4;
        std::memcpy(v.bootSector.data() + 96, &root, 4);
        v.bootSector[108] = sectorShift;
        v.bootSector[109] = shift;
        return v;
    };
    struct Case {
        const char* name;
        RaidVolume volume;
        uint8_t fsCode;
        const char* fsName;
        uint8_t sectorsPerCluster;
    };
    const std::vector<Case> cases = {
        {"type 1", Volume(0x01, 0, 10, "MSDOS5.0"), FS_CODE_FAT12, "FAT", 0},
        {"type 6", Volume(0x06, 0, 10, "MSDOS5.0"), FS_CODE_FAT16, "FAT", 0},
        {"type 0x0E", Volume(0x0E, 0, 10, "MSDOS5.0"), FS_CODE_FAT16, "FAT", 0},
        {"type 0x0B", Volume(0x0B, 0, 10, "MSWIN4.1"), FS_CODE_FAT32, "FAT32", 0},
        {"type 0x42 NTFS", Volume(0x42, 0, 10), FS_CODE_NTFS, "NTFS", 0},
        {"type 0x87 without a name", Volume(0x87, 0, 10, ""), FS_CODE_NTFS, "NTFS", 0},
        {"type 0x83 exFAT", exfat(65536, 2048, 64, 4096, 7680, 3), FS_CODE_EXFAT, "exFAT", 8},
        {"type 0x83", Volume(0x83, 0, 10, "mkfs.fat"), FS_CODE_RAW, "RAW", 0},
        {"exFAT cluster count 0", exfat(65536, 2048, 64, 4096, 0, 3), FS_CODE_EXFAT, "exFAT", 0},
        {"exFAT quotient beyond a byte", exfat(65536, 2048, 64, 4096, 200, 9), FS_CODE_EXFAT, "exFAT", 0},
        {"exFAT shift against a heap that does not fit", exfat(65536, 2048, 64, 4096, 6000, 4), FS_CODE_EXFAT, "exFAT",
         10},
        {"exFAT small heap: the shift", exfat(16384, 2048, 64, 4096, 1400, 3), FS_CODE_EXFAT, "exFAT", 8},
        // In 512-byte sectors: one 4 KiB sector per cluster is eight.
        {"exFAT of 4 KiB sectors", exfat(8192, 256, 8, 512, 7680, 0, 12), FS_CODE_EXFAT, "exFAT", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState app;
        RaidSetOf(app).m_raidVolumes = {c.volume};
        AddRaidVolumeNodes(app, false);
        const DriveNode* node = app.source.m_pDriveList ? app.source.m_pDriveList->next : nullptr;
        ASSERT_TRUE(node && node->Volume());
        EXPECT_EQ(node->kind, NODE_RAID_VOLUME);
        EXPECT_EQ(node->Volume()->fsCode, c.fsCode);
        EXPECT_EQ(node->Volume()->fsName, c.fsName);
        EXPECT_EQ(node->Volume()->sectorsPerCluster, c.sectorsPerCluster);
    }
}

// The NTFS fields of a volume node over the table of byte 13 codes: the
// cluster size in either form (0, unknown, where the code names none) and
// the $MFT and $MFTMirr sectors it places; every row types the volume 7.
TEST(RaidVolumeNodes, NtfsByteThirteenTable) {
    for (const NtfsClusterCase& c : kNtfsClusterCases) {
        SCOPED_TRACE(c.what);
        RaidVolume volume = Volume(0x07, 2048, 100000);
        volume.bootSector = MakeNtfsBootSector(c.code, 99999);
        EXPECT_EQ(PartitionTypeFromOemName(volume.bootSector.data()), 7);
        const VolumeDetail v = RaidVolumeDetail(volume, 1);
        EXPECT_EQ(v.fsCode, FS_CODE_NTFS);
        EXPECT_EQ(v.ntfsSectorsPerCluster, c.sectorsPerCluster);
        EXPECT_EQ(v.mftSector, c.sectorsPerCluster * kTableMftCluster);
        EXPECT_EQ(v.mftMirrSector, c.sectorsPerCluster * kTableMirrCluster);
    }
}

// ---- the striped sample disk ------------------------------------------------------------

// The sample RAID's set, its disk and its volumes in app.
std::shared_ptr<const VirtualRaidDisk> SetUpSampleRaid(AppState& app) {
    const SampleRaid& raid = SampleRaid5();
    RaidSetState& set = RaidSetOf(app);
    set = DescribeTestSet(raid.spec, {0, 1, 2, 3});
    for (size_t i = 0; i < raid.members.size(); ++i)
        set.m_raidConfig.members[i].llSectors = static_cast<int64_t>(fs::file_size(raid.members[i]) / 512);
    ComputeRaidDiskSectors(set);
    std::string error;
    auto disk = VirtualRaidDisk::Create(set, ImageFileMembers(raid.members), &error);
    if (!disk) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    ListRaidVolumes(*disk, set.m_raidVolumes);
    return disk;
}

TEST(RaidVolumeNodes, SampleVolumesHaveTheGeometryFsstatReports) {
    const fs::path image = FixtureImage("sample-disk.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("sample-disk.img");
    REQUIRE_TOOL("fsstat");
    AppState app;
    ASSERT_TRUE(SetUpSampleRaid(app));
    ASSERT_EQ(RaidSetOf(app).m_raidVolumes.size(), 3u);
    // 4 members, each a third of the padded image.
    EXPECT_EQ(RaidSetOf(app).m_nRaidDiskSectors, 3 * fs::file_size(SampleRaid5().members[0]) / 512);
    AddRaidVolumeNodes(app, false);

    int checked = 0;
    for (const DriveNode* n = app.source.m_pDriveList; n; n = n->next) {
        const VolumeDetail* v = n->Volume();
        if (!v) continue;
        SCOPED_TRACE(v->rootPath);
        const FsstatGeometry g = Fsstat(image, v->startSector);
        ASSERT_FALSE(g.type.empty()) << "fsstat reads nothing at " << v->startSector;
        ExpectVolumeKind(*v, ExpectedVolumeKind(g));
        ++checked;
    }
    EXPECT_EQ(checked, 3);
}

// ---- reads through the composed sources -------------------------------------------------------

TEST(RaidReads, KindFollowsTheTaskAndTheChosenNode) {
    struct Case {
        int scanMode;
        uint8_t nodeKind;  // 255: no current node
        RaidReadKind want;
    };
    const std::vector<Case> cases = {
        {SCAN_QUICK, 255, RaidReadKind::Ordinary},
        {SCAN_QUICK, NODE_RAID_VOLUME, RaidReadKind::Ordinary},
        {SCAN_QUICK, NODE_RAID_DRIVE, RaidReadKind::Ordinary},
        {SCAN_RAW, NODE_RAID_VOLUME, RaidReadKind::Plain},
        {SCAN_LOST_VOLUME, NODE_RAID_DRIVE, RaidReadKind::Plain},
        {SCAN_QUICK, NODE_RAID_LOST_QUICK, RaidReadKind::Plain},
        {SCAN_DELETED, NODE_RAID_LOST_DEEP, RaidReadKind::Plain},
    };
    for (const Case& c : cases) {
        AppState app;
        DriveNode node;
        node.kind = c.nodeKind;
        app.source.m_pCurrentDrive = c.nodeKind == 255 ? nullptr : &node;
        app.scan.m_nScanMode = c.scanMode;
        EXPECT_EQ(RaidReadKindFor(app), c.want) << c.scanMode << " " << int{c.nodeKind};
        // The source composed for the work reads with that kind.
        const std::shared_ptr<BlockSource> source = SourceOpenerFor(app, SOURCE_RAID)(DRIVE_BYTE_RAID);
        const auto* raid = dynamic_cast<const RaidBlockSource*>(source.get());
        ASSERT_NE(raid, nullptr);
        EXPECT_EQ(raid->Kind(), c.want) << c.scanMode << " " << int{c.nodeKind};
        app.source.m_pCurrentDrive = nullptr;
    }
}

TEST(RaidReads, SourcesReadTheCurrentDiskAndTheDeviceLayerRefusesWrites) {
    const fs::path image = FixtureImage("sample-disk.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("sample-disk.img");
    AppState app;
    const auto disk = SetUpSampleRaid(app);
    ASSERT_TRUE(disk);

    // No disk yet: nothing is read.
    std::vector<uint8_t> got(3 * 65536 + 1024, 0xCC);
    EXPECT_FALSE(SourceOpenerFor(app, SOURCE_RAID)(0)->Read(0, got.data(), 4096));

    SetCurrentRaidDisk(app, disk);
    EXPECT_EQ(CurrentRaidDisk(app), disk);
    const std::shared_ptr<BlockSource> source = SourceOpenerFor(app, SOURCE_RAID)(0x80);
    EXPECT_EQ(source->LocalPath(), "");  // work files may go anywhere
    // Empty requests and sectors past the signed range read nothing.
    EXPECT_FALSE(source->Read(0, got.data(), 0));
    EXPECT_FALSE(source->Read(0, nullptr, 512));
    EXPECT_FALSE(source->Read(~uint64_t{0} - 4, got.data(), 512));
    for (uint64_t sector : {uint64_t{0}, uint64_t{2048}, uint64_t{127}, uint64_t{133120 + 5}, uint64_t{198656}}) {
        SCOPED_TRACE(sector);
        const uint32_t bytes = static_cast<uint32_t>(got.size());
        std::fill(got.begin(), got.end(), 0xCC);
        ASSERT_TRUE(source->Read(sector, got.data(), bytes));
        std::vector<uint8_t> want(got.size(), 0);
        ASSERT_TRUE(disk->ReadSectors(sector, want.data(), want.size()));
        EXPECT_TRUE(got == want);
        // The virtual disk is the image.
        std::vector<uint8_t> original(got.size(), 0);
        std::ifstream in(image, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(sector * 512));
        in.read(reinterpret_cast<char*>(original.data()), static_cast<std::streamsize>(original.size()));
        EXPECT_TRUE(got == original);
    }

    // The device layer does not route RAID drive bytes: a write through it is
    // refused and writes nothing (sector 0 lies at the start of member 0).
    auto memberHead = [] {
        std::vector<char> head(8192, 0);
        std::ifstream in(SampleRaid5().members[0], std::ios::binary);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        return head;
    };
    const std::vector<char> before = memberHead();
    std::vector<uint8_t> junk(4096, 0x5A);
    EXPECT_EQ(ReadWriteSectors(SOURCE_RAID, true, 4096, 0, 0, junk.data()), 0);
    EXPECT_TRUE(memberHead() == before);
    EXPECT_TRUE(disk->ReadSectors(0, got.data(), 4096));
    EXPECT_NE(got[0], 0x5A);

    // A set that cannot be read clears the current disk.
    RaidSetOf(app).m_raidConfig.nLevel = 3;
    std::string error;
    EXPECT_FALSE(RebuildRaidDisk(app, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(CurrentRaidDisk(app), nullptr);
    EXPECT_FALSE(SourceOpenerFor(app, SOURCE_RAID)(0)->Read(0, got.data(), 512));
    EXPECT_EQ(ReadWriteSectors(SOURCE_RAID, false, 512, 0, 0, got.data()), 0);
}

}  // namespace
}  // namespace morvane::test
