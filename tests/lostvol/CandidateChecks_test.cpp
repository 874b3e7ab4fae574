// The volume candidate checks over hand-built sectors: FAT, NTFS and exFAT
// records field by field (a FAT32 volume by its backup boot sector, NTFS by
// the table of byte 13 codes), the size cap, the duplicate test, and the MFT
// record name reader on damaged records.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "../formats/NtfsBootTable.h"
#include "LostVolumeTestSupport.h"
#include "UnreadableSectors.h"
#include "app/AppState.h"
#include "app/LostSearchHost.h"
#include "device/DriveRecords.h"
#include "lostvol/LostVolumeSearch.h"

namespace morvane {
namespace {
using namespace lvtest;

// A check bench: a disk of diskSectors as the drive list knows it, whose
// first memSectors are in memory (the rest reads as failed), and whose
// sectors in `bad` cannot be read.
struct LvCheckBench {
    SearchApp s;
    MemDisk disk;
    NullLostSearchProgress progress;
    std::unique_ptr<CThreadForSearchVolume> t;
    test::UnreadableSectors::Ranges bad;

    LvCheckBench(uint64_t diskSectors, uint64_t memSectors) : s(diskSectors), disk(memSectors) {}
    CThreadForSearchVolume& Thread() {
        if (!t) {
            t = std::make_unique<CThreadForSearchVolume>(LostVolumeSearchRequestOf(
                s.app, progress, false, std::make_shared<test::UnreadableSectors>(disk.Source(), bad)));
            t->m_request.identity.driveByte = 0x81;
            t->m_llSectors = diskSectors();
        }
        return *t;
    }
    uint64_t diskSectors() const { return s.disk->Disk()->sectorCount; }
    const VolumeDetail& Last() const { return *LastDriveNode(s.app.source.m_pDriveList)->Volume(); }
    size_t Lost() const { return s.LostNodes().size(); }
};

// ---- FAT ----------------------------------------------------------------------

struct LvFatCase {
    const char* what;
    uint8_t fatKind;
    uint8_t spc;
    uint16_t reserved;
    uint32_t sectorsPerFat;
    uint8_t fatMedia;  // first byte of the FAT; 0 = no FAT start written
    bool accepted;
    uint64_t size;  // S
    const char* fsName;
};

TEST(LostVolumeChecks, FatCandidatesTable) {
    const LvFatCase cases[] = {
        {"FAT12", FAT_KIND_FAT12, 8, 1, 12, 0xF8, true, 8ull * 12 * 341, "FAT"},
        {"FAT16", FAT_KIND_FAT16, 4, 4, 200, 0xF8, true, 4ull * 200 * 256, "FAT"},
        {"FAT32", FAT_KIND_FAT32, 8, 32, 300, 0xF8, true, 8ull * 300 * 128, "FAT32"},
        {"FAT start F0", FAT_KIND_FAT16, 4, 4, 200, 0xF0, true, 204800, "FAT"},
        {"S just above 4096", FAT_KIND_FAT16, 1, 1, 17, 0xF8, true, 17ull * 256, "FAT"},
        {"S of 4096", FAT_KIND_FAT16, 1, 1, 16, 0xF8, false, 0, ""},
        {"S below 4096 (FAT12)", FAT_KIND_FAT12, 1, 1, 12, 0xF8, false, 0, ""},
        {"no FAT start", FAT_KIND_FAT16, 4, 4, 200, 0, false, 0, ""},
        {"FAT start of another media byte", FAT_KIND_FAT16, 4, 4, 200, 0xF9, false, 0, ""},
    };
    for (const LvFatCase& c : cases) {
        SCOPED_TRACE(c.what);
        LvCheckBench b(1'000'000, 4096);
        const uint64_t start = 100;
        const Sector boot = FatBoot(c.fatKind, c.spc, c.reserved, c.sectorsPerFat, 512, 2);
        b.disk.Put(start, boot);
        if (c.fatMedia != 0) b.disk.Put(start + c.reserved, FatStartSector(c.fatMedia));
        // The second FAT is never consulted.
        b.disk.Put(start + c.reserved + c.sectorsPerFat, FatStartSector());
        const int r = CheckFatCandidate(b.Thread(), boot.data(), start, NODE_LOST_QUICK);
        EXPECT_EQ(r, c.accepted ? 1 : 0);
        ASSERT_EQ(b.Lost(), c.accepted ? 1u : 0u);
        if (!c.accepted) continue;
        const DriveNode* node = LastDriveNode(b.s.app.source.m_pDriveList);
        EXPECT_EQ(node->kind, NODE_LOST_QUICK);
        EXPECT_EQ(node->id, 1);  // the disk node is 0
        EXPECT_EQ(node->flags, 0);
        EXPECT_TRUE(node->imagePath.empty());
        const VolumeDetail& v = b.Last();
        EXPECT_EQ(v.diskByte, 0x81);
        EXPECT_EQ(v.startSector, start);
        EXPECT_EQ(v.sectorCount, c.size);
        EXPECT_EQ(v.endSector, start + c.size - 1);
        EXPECT_EQ(v.fsCode, c.fatKind);
        EXPECT_EQ(v.sectorsPerFat, c.sectorsPerFat);
        EXPECT_EQ(v.reservedSectors, c.reserved);
        EXPECT_EQ(v.rootDirSectors, c.fatKind == FAT_KIND_FAT32 ? 0 : 32);
        EXPECT_EQ(v.sectorsPerCluster, c.spc);
        EXPECT_EQ(v.rootCluster, c.fatKind == FAT_KIND_FAT32 ? 2u : 0u);
        EXPECT_EQ(v.fsName, c.fsName);
        EXPECT_EQ(v.sizeText, FormatSectorSize(c.size));
        EXPECT_TRUE(v.rootPath.empty());  // named by the search afterwards
        EXPECT_TRUE(v.deepData.empty());
    }
}

// A FAT32 boot sector that is the backup copy (the sector its field at 50
// names into the reserved area): the volume starts that many sectors
// before it, whatever else the disk holds of it.
TEST(LostVolumeChecks, Fat32BackupBootSectorGivesTheStartBeforeIt) {
    struct Case {
        const char* what;
        uint8_t fatKind;
        uint16_t backupField;
        bool fatAfterReserved;  // the FAT at start + reserved
        bool accepted;
    };
    const Case cases[] = {
        {"backup at 6", FAT_KIND_FAT32, 6, true, true},
        {"backup at 1", FAT_KIND_FAT32, 1, true, true},
        {"no FAT where the backup puts it", FAT_KIND_FAT32, 6, false, false},
        {"no backup (field 0)", FAT_KIND_FAT32, 0, true, false},
        {"field past the reserved area", FAT_KIND_FAT32, 32, true, false},
        {"field 0xFFFF", FAT_KIND_FAT32, 0xFFFF, true, false},
    };
    const uint64_t start = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LvCheckBench b(1'000'000, 4096);
        Sector boot = FatBoot(c.fatKind, 8, 32, 300, 0, 2);
        PutLe(&boot[50], c.backupField, 2);
        // Where the copy lies: where its field says, else where formatters put it.
        const uint64_t at = start + (c.backupField != 0 && c.backupField < 32 ? c.backupField : 6);
        b.disk.Put(at, boot);  // the first sector is lost
        if (c.fatAfterReserved) b.disk.Put(start + 32, FatStartSector());
        EXPECT_EQ(CheckFatCandidate(b.Thread(), boot.data(), at, NODE_LOST_QUICK), c.accepted ? 1 : 0);
        ASSERT_EQ(b.Lost(), c.accepted ? 1u : 0u);
        if (!c.accepted) continue;
        const VolumeDetail& v = b.Last();
        EXPECT_EQ(v.startSector, start);
        EXPECT_EQ(v.fsCode, FAT_KIND_FAT32);
        EXPECT_EQ(v.reservedSectors, 32u);
        EXPECT_EQ(v.sectorsPerFat, 300u);
        EXPECT_EQ(v.sectorCount, 8ull * 300 * 128);
        // The primary offered after it, or the backup again: listed once.
        const Sector primary = FatBoot(c.fatKind, 8, 32, 300, 0, 2);
        EXPECT_EQ(CheckFatCandidate(b.Thread(), primary.data(), start, NODE_LOST_QUICK), 0);
        EXPECT_EQ(CheckFatCandidate(b.Thread(), boot.data(), at, NODE_LOST_QUICK), 0);
        EXPECT_EQ(b.Lost(), 1u);
    }
    // A FAT16 boot sector has no backup copy: the same sector is no volume.
    LvCheckBench b(1'000'000, 4096);
    Sector fat16 = FatBoot(FAT_KIND_FAT16, 4, 4, 200);
    PutLe(&fat16[50], 2, 2);
    b.disk.Put(start + 2, fat16);
    b.disk.Put(start + 4, FatStartSector());
    EXPECT_EQ(CheckFatCandidate(b.Thread(), fat16.data(), start + 2, NODE_LOST_QUICK), 0);
}

TEST(LostVolumeChecks, FatSizeIsComputedIn64BitsAndEndsWithTheDisk) {
    // 128 x 2^25 x 128 = 2^39 sectors: a 32-bit product would be 0 and reject it.
    LvCheckBench b(1'000'000, 4096);
    const Sector boot = FatBoot(FAT_KIND_FAT32, 128, 32, 1u << 25, 0, 2);
    b.disk.Put(64, boot);
    b.disk.Put(96, FatStartSector());
    ASSERT_EQ(CheckFatCandidate(b.Thread(), boot.data(), 64, NODE_LOST_QUICK), 1);
    const VolumeDetail& v = b.Last();
    // It ends where the disk ends, never past it.
    EXPECT_EQ(v.sectorCount, 1'000'000u - 64u);
    EXPECT_EQ(v.endSector, 1'000'000u - 1u);
    EXPECT_EQ(v.sizeText, FormatSectorSize(1ull << 39));  // FAT keeps the uncapped size text
}

// The size of a FAT volume is its boot sector's total-sector count when that
// count agrees with the geometry and fits on the source; else the estimate
// S = sectors per cluster x sectors per FAT x entries per FAT sector, which
// leaves out the reserved and FAT sectors.
TEST(LostVolumeChecks, FatSizeFromTheTotalSectorCountWhenItAgrees) {
    // FAT32: 8 sectors per cluster, 32 reserved, 2 FATs of 300 sectors (38 400 entries): S = 307 200.
    constexpr uint64_t kSystem32 = 32 + 2 * 300;
    auto fat32 = [](uint64_t clusters) { return kSystem32 + clusters * 8; };
    struct Case {
        const char* what;
        uint8_t fatKind;
        uint8_t spc;
        uint16_t reserved;
        uint32_t sectorsPerFat;
        uint64_t total;     // written to the 32-bit field, or to the 16-bit one when below 65 536 and not FAT32
        uint8_t fats;       // byte 16
        uint64_t disk;      // sectors of the searched disk
        uint64_t expected;  // sector count of the record
    };
    const Case cases[] = {
        {"FAT32, total in the 32-bit field", FAT_KIND_FAT32, 8, 32, 300, fat32(38000), 2, 1'000'000, fat32(38000)},
        {"FAT32 filling its FAT", FAT_KIND_FAT32, 8, 32, 300, fat32(38398), 2, 1'000'000, fat32(38398)},
        {"FAT32 ending at the disk's end", FAT_KIND_FAT32, 8, 32, 300, fat32(38000), 2, 100 + fat32(38000),
         fat32(38000)},
        {"FAT16, total in the 16-bit field", FAT_KIND_FAT16, 1, 4, 200, 4 + 400 + 32 + 40000, 2, 1'000'000,
         4 + 400 + 32 + 40000},
        {"FAT12, total in the 16-bit field", FAT_KIND_FAT12, 8, 1, 12, 1 + 24 + 32 + 8 * 3000, 2, 1'000'000,
         1 + 24 + 32 + 8 * 3000},
        {"one FAT", FAT_KIND_FAT32, 8, 32, 300, 32 + 300 + 8 * 38000, 1, 1'000'000, 32 + 300 + 8 * 38000},
        {"no total: the estimate", FAT_KIND_FAT32, 8, 32, 300, 0, 2, 1'000'000, 307200},
        {"past the disk's end: the estimate", FAT_KIND_FAT32, 8, 32, 300, fat32(38000), 2, 99 + fat32(38000), 307200},
        {"more clusters than the FAT holds", FAT_KIND_FAT32, 8, 32, 300, fat32(38399), 2, 1'000'000, 307200},
        {"FAT less than half used (a count too small)", FAT_KIND_FAT32, 8, 32, 300, fat32(19000), 2, 1'000'000, 307200},
        {"count below the FATs", FAT_KIND_FAT32, 8, 32, 300, 600, 2, 1'000'000, 307200},
        {"no FATs", FAT_KIND_FAT32, 8, 32, 300, fat32(38000), 0, 1'000'000, 307200},
        {"three FATs", FAT_KIND_FAT32, 8, 32, 300, 32 + 3 * 300 + 8 * 38000, 3, 1'000'000, 32 + 3 * 300 + 8 * 38000},
        {"four FATs", FAT_KIND_FAT32, 8, 32, 300, 32 + 4 * 300 + 8 * 38000, 4, 1'000'000, 32 + 4 * 300 + 8 * 38000},
        {"five FATs: no volume has them", FAT_KIND_FAT32, 8, 32, 300, fat32(38000), 5, 1'000'000, 307200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LvCheckBench b(c.disk, 4096);
        const uint64_t start = 100;
        Sector boot = FatBoot(c.fatKind, c.spc, c.reserved, c.sectorsPerFat, 512, 2);
        boot[16] = c.fats;
        if (c.fatKind != FAT_KIND_FAT32 && c.total < 65536) {
            PutLe(&boot[19], c.total, 2);
            PutLe(&boot[32], 0xFFFFFFFF, 4);  // not read when the 16-bit field is set
        } else {
            PutLe(&boot[32], c.total, 4);
        }
        b.disk.Put(start, boot);
        b.disk.Put(start + c.reserved, FatStartSector());
        ASSERT_EQ(CheckFatCandidate(b.Thread(), boot.data(), start, NODE_LOST_QUICK), 1);
        const VolumeDetail& v = b.Last();
        EXPECT_EQ(v.sectorCount, std::min(c.expected, c.disk - start));
        EXPECT_EQ(v.endSector, std::min(start + c.expected, c.disk) - 1);
        EXPECT_EQ(v.sizeText, FormatSectorSize(c.expected));
    }
}

TEST(LostVolumeChecks, NegativeReservedCountIsRejected) {
    LvCheckBench b(1'000'000, 4096);
    Sector boot = FatBoot(FAT_KIND_FAT16, 4, 4, 200);
    boot[14] = 0xFC;  // -4 as a signed 16-bit count
    boot[15] = 0xFF;
    b.disk.Put(100, boot);
    b.disk.Put(96, FatStartSector());
    EXPECT_EQ(CheckFatCandidate(b.Thread(), boot.data(), 100, NODE_LOST_QUICK), 0);
    EXPECT_EQ(b.Lost(), 0u);
}

// ---- duplicates -----------------------------------------------------------------

TEST(LostVolumeChecks, SameVolumeListedOnceButAgainOnAnotherDiskOrImage) {
    LvCheckBench b(1'000'000, 4096);
    PlaceFat16(b.disk, 200);
    const Sector boot = FatBoot(FAT_KIND_FAT16, 4, 4, 200, 512, 0);
    CThreadForSearchVolume& t = b.Thread();
    EXPECT_EQ(CheckFatCandidate(t, boot.data(), 200, NODE_LOST_QUICK), 1);
    EXPECT_EQ(IsKnownLostVolume(t, FAT_KIND_FAT16, 200), 1);
    EXPECT_EQ(IsKnownLostVolume(t, FAT_KIND_FAT32, 200), 0);
    EXPECT_EQ(IsKnownLostVolume(t, FAT_KIND_FAT16, 201), 0);
    EXPECT_EQ(CheckFatCandidate(t, boot.data(), 200, NODE_LOST_QUICK), 0);
    EXPECT_EQ(b.Lost(), 1u);

    // The same start on another disk is another volume.
    t.m_request.identity.driveByte = 0x82;
    EXPECT_EQ(IsKnownLostVolume(t, FAT_KIND_FAT16, 200), 0);
    EXPECT_EQ(CheckFatCandidate(t, boot.data(), 200, NODE_LOST_QUICK), 1);
    EXPECT_EQ(b.Lost(), 2u);

    // Two image files share the disk byte 255; their paths tell them apart.
    t.m_request.identity.fromImage = true;
    t.m_request.identity.imagePath = "/images/a.img";
    EXPECT_EQ(CheckFatCandidate(t, boot.data(), 200, NODE_IMAGE_LOST_QUICK), 1);
    EXPECT_EQ(LastDriveNode(b.s.app.source.m_pDriveList)->imagePath, "/images/a.img");
    EXPECT_EQ(b.Last().diskByte, 255);
    EXPECT_EQ(CheckFatCandidate(t, boot.data(), 200, NODE_IMAGE_LOST_QUICK), 0);
    t.m_request.identity.imagePath = "/images/b.img";
    EXPECT_EQ(CheckFatCandidate(t, boot.data(), 200, NODE_IMAGE_LOST_QUICK), 1);
    EXPECT_EQ(b.Lost(), 4u);
}

// The source a lost volume's record names: its disk byte; for byte 255 (every
// image file and the RAID disk) also its image path, none for the RAID disk.
TEST(LostVolumeChecks, ARecordNamesItsSourceByDiskByteAndImagePath) {
    struct Case {
        const char* what;
        uint8_t byteA;
        const char* pathA;
        uint8_t byteB;
        const char* pathB;
        bool same;
    };
    const Case cases[] = {
        {"one disk", 0x81, "", 0x81, "", true},
        {"two disks", 0x81, "", 0x82, "", false},
        {"a disk's path is not read", 0x81, "/a.img", 0x81, "/b.img", true},
        {"one image file", 255, "/a.img", 255, "/a.img", true},
        {"two image files", 255, "/a.img", 255, "/b.img", false},
        {"the RAID disk", 255, "", 255, "", true},
        {"the RAID disk and an image file", 255, "", 255, "/a.img", false},
        {"a disk and an image file", 0x81, "", 255, "/a.img", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SameDisk(LostVolumeSource(c.byteA, c.pathA), LostVolumeSource(c.byteB, c.pathB)), c.same);
    }
}

TEST(LostVolumeChecks, ListedVolumesAndRestoredNodesAreNotDuplicates) {
    LvCheckBench b(1'000'000, 4096);
    CThreadForSearchVolume& t = b.Thread();
    auto add = [&b](uint8_t kind, uint8_t flags) {
        auto* n = new DriveNode;
        n->kind = kind;
        n->flags = flags;
        VolumeDetail v;
        v.diskByte = 0x81;
        v.startSector = 2048;
        v.fsCode = FS_CODE_NTFS;
        n->detail = v;
        AppendDriveNode(b.s.app.source.m_pDriveList, n);
    };
    add(NODE_VOLUME, 0);
    add(NODE_RAID_VOLUME, 0);
    add(NODE_REMOTE_VOLUME, 0);
    add(NODE_LOST_QUICK, NODE_FLAG_FROM_SCANINFO);
    EXPECT_EQ(IsKnownLostVolume(t, FS_CODE_NTFS, 2048), 0);
    add(NODE_LOST_DEEP, NODE_FLAG_LOST_SEARCHED);  // high-nibble flags do not hide it
    EXPECT_EQ(IsKnownLostVolume(t, FS_CODE_NTFS, 2048), 1);
}

// ---- NTFS ------------------------------------------------------------------------

TEST(LostVolumeChecks, NtfsBackupAtTheEndAcceptsWithoutTheMft) {
    LvCheckBench b(1'000'000, 20400);
    const Sector boot = NtfsBoot(8, 20000, 4, 2);
    b.disk.Put(100, boot);
    b.disk.Put(20100, boot);  // no MFT records anywhere
    ASSERT_EQ(CheckNtfsCandidate(boot.data(), b.Thread(), 100, NODE_LOST_QUICK), 1);
    const VolumeDetail& v = b.Last();
    EXPECT_EQ(v.startSector, 100u);
    EXPECT_EQ(v.sectorCount, 20000u);
    EXPECT_EQ(v.endSector, 20100u);
    EXPECT_EQ(v.fsCode, FS_CODE_NTFS);
    EXPECT_EQ(v.mftSector, 32u);
    EXPECT_EQ(v.mftMirrSector, 16u);
    EXPECT_EQ(v.ntfsSectorsPerCluster, 8);
    EXPECT_EQ(v.fsName, "NTFS");
    EXPECT_EQ(v.sizeText, FormatSectorSize(20000));
    EXPECT_EQ(v.diskByte, 0x81);

    // A backup that differs in one byte (its signature) is no proof.
    LvCheckBench c(1'000'000, 20400);
    c.disk.Put(100, boot);
    Sector other = boot;
    other[511] = 0;
    c.disk.Put(20100, other);
    EXPECT_EQ(CheckNtfsCandidate(boot.data(), c.Thread(), 100, NODE_LOST_QUICK), 0);
}

// Byte 13 in either form: the $MFT record is looked for where the decoded
// cluster size puts it, and the volume keeps that size.
TEST(LostVolumeChecks, NtfsByteThirteenTable) {
    const uint64_t start = 100;
    for (const test::NtfsClusterCase& c : test::kNtfsClusterCases) {
        SCOPED_TRACE(c.what);
        const uint64_t spc = c.sectorsPerCluster;
        LvCheckBench b(1'000'000, start + 4096 * 3);
        const auto boot = test::MakeNtfsBootSector(c.code, 500'000);  // no backup on this disk
        b.disk.Put(start, std::span<const uint8_t>(boot));
        if (spc != 0)
            b.disk.Put(start + spc * test::kTableMftCluster, std::span<const uint8_t>(MakeMftRecord(u"$MFT")));
        EXPECT_EQ(CheckNtfsCandidate(boot.data(), b.Thread(), start, NODE_LOST_QUICK), spc != 0 ? 1 : 0);
        ASSERT_EQ(b.Lost(), spc != 0 ? 1u : 0u);
        if (spc == 0) continue;
        const VolumeDetail& v = b.Last();
        EXPECT_EQ(v.startSector, start);
        EXPECT_EQ(v.sectorCount, 500'000u);
        EXPECT_EQ(v.ntfsSectorsPerCluster, spc);
        EXPECT_EQ(v.mftSector, spc * test::kTableMftCluster);
        EXPECT_EQ(v.mftMirrSector, spc * test::kTableMirrCluster);
    }
}

struct LvNtfsRecordCase {
    const char* what;
    bool mftGood;
    bool mirrGood;
    bool fileStar;
    const char16_t* name;
    bool accepted;
};

TEST(LostVolumeChecks, NtfsMftAndMirrorRecordsTable) {
    const LvNtfsRecordCase cases[] = {
        {"$MFT record", true, false, false, u"$MFT", true},
        {"$MFT record, FILE* layout", true, false, true, u"$MFT", true},
        {"mirror only", false, true, false, u"$MFT", true},
        {"neither", false, false, false, u"$MFT", false},
        {"name differs in case", true, true, false, u"$mft", false},
        {"another file's record", true, true, false, u"$MFTMirr", false},
    };
    for (const LvNtfsRecordCase& c : cases) {
        SCOPED_TRACE(c.what);
        LvCheckBench b(1'000'000, 4096);
        const Sector boot = NtfsBoot(8, 30000, 4, 2);  // no backup on this disk
        b.disk.Put(200, boot);
        const MftRecord rec = MakeMftRecord(c.name, 3, {}, c.fileStar);
        if (c.mftGood) b.disk.Put(200 + 32, std::span<const uint8_t>(rec));
        if (c.mirrGood) b.disk.Put(200 + 16, std::span<const uint8_t>(rec));
        EXPECT_EQ(CheckNtfsCandidate(boot.data(), b.Thread(), 200, NODE_LOST_QUICK), c.accepted ? 1 : 0);
        ASSERT_EQ(b.Lost(), c.accepted ? 1u : 0u);
        if (c.accepted) {
            EXPECT_EQ(b.Last().startSector, 200u);
        }
    }
}

TEST(LostVolumeChecks, NtfsBackupBootSectorGivesTheStartBeforeIt) {
    LvCheckBench b(1'000'000, 12000);
    const uint64_t start = 1000;
    const uint64_t total = 10000;
    PlaceNtfs(b.disk, start, total);
    b.disk.Put(start, Sector{});  // the first sector is lost
    const Sector backup = NtfsBoot(8, total, 4, 2);
    ASSERT_EQ(CheckNtfsCandidate(backup.data(), b.Thread(), start + total, NODE_LOST_QUICK), 1);
    EXPECT_EQ(b.Last().startSector, start);
    EXPECT_EQ(b.Last().endSector, start + total);
    // Offered again (quick then deep search): listed once.
    EXPECT_EQ(CheckNtfsCandidate(backup.data(), b.Thread(), start + total, NODE_LOST_QUICK), 0);
    EXPECT_EQ(b.Lost(), 1u);
}

TEST(LostVolumeChecks, KnownNtfsVolumeIsNotListedAgain) {
    LvCheckBench b(1'000'000, 12000);
    PlaceNtfs(b.disk, 500, 10000);
    const Sector boot = NtfsBoot(8, 10000, 4, 2);
    EXPECT_EQ(CheckNtfsCandidate(boot.data(), b.Thread(), 500, NODE_LOST_QUICK), 1);
    EXPECT_EQ(CheckNtfsCandidate(boot.data(), b.Thread(), 500, NODE_LOST_QUICK), 0);
    EXPECT_EQ(b.Lost(), 1u);
}

// A smaller NTFS volume made at the start of an old one: the old volume's
// backup boot sector at its end gives another volume of the same start,
// listed once beside the new one.
TEST(LostVolumeChecks, NtfsOfAnotherSizeAtAKnownStartIsAnotherVolume) {
    LvCheckBench b(1'000'000, 30000);
    PlaceNtfs(b.disk, 500, 20000);
    PlaceNtfs(b.disk, 500, 10000);
    const Sector newBoot = NtfsBoot(8, 10000, 4, 2);
    const Sector oldBoot = NtfsBoot(8, 20000, 4, 2);
    EXPECT_EQ(CheckNtfsCandidate(newBoot.data(), b.Thread(), 500, NODE_LOST_QUICK), 1);
    EXPECT_EQ(CheckNtfsCandidate(oldBoot.data(), b.Thread(), 500 + 20000, NODE_LOST_QUICK), 1);
    EXPECT_EQ(b.Last().startSector, 500u);
    EXPECT_EQ(b.Last().sectorCount, 20000u);
    // Each offered again: listed once.
    EXPECT_EQ(CheckNtfsCandidate(newBoot.data(), b.Thread(), 500, NODE_LOST_QUICK), 0);
    EXPECT_EQ(CheckNtfsCandidate(oldBoot.data(), b.Thread(), 500 + 20000, NODE_LOST_QUICK), 0);
    EXPECT_EQ(b.Lost(), 2u);
}

TEST(LostVolumeChecks, NtfsLargerThanTheDiskEndsWithTheDiskWithTheCappedSizeText) {
    LvCheckBench b(5000, 4096);
    PlaceNtfs(b.disk, 300, 90000);
    const Sector boot = NtfsBoot(8, 90000, 4, 2);
    ASSERT_EQ(CheckNtfsCandidate(boot.data(), b.Thread(), 300, NODE_LOST_QUICK), 1);
    // It ends where the disk ends, never past it.
    EXPECT_EQ(b.Last().sectorCount, 4700u);
    EXPECT_EQ(b.Last().endSector, 5000u);
    EXPECT_EQ(b.Last().sizeText, FormatSectorSize(4700));
}

TEST(LostVolumeChecks, NtfsAbsurdClustersAreRejectedSafely) {
    LvCheckBench b(1'000'000, 4096);
    const Sector boot = NtfsBoot(128, UINT64_MAX - 5, UINT64_MAX / 4, UINT64_MAX / 2);
    b.disk.Put(70, boot);
    EXPECT_EQ(CheckNtfsCandidate(boot.data(), b.Thread(), 70, NODE_LOST_QUICK), 0);
    EXPECT_EQ(b.Lost(), 0u);
}

// ---- exFAT -----------------------------------------------------------------------

TEST(LostVolumeChecks, ExfatTable) {
    struct ExCase {
        const char* what;
        uint64_t placeAt;   // the volume's start
        uint64_t offerAt;   // the candidate sector
        uint64_t length;    // VolumeLength
        uint32_t clusters;  // ClusterCount
        bool fatStart;
        bool accepted;
    };
    const ExCase cases[] = {
        {"primary", 300, 300, 8192, 1024, true, true},
        {"backup boot sector at +12", 300, 312, 8192, 1024, true, true},
        {"no FAT start", 300, 300, 8192, 1024, false, false},
        {"backup below sector 12", 0, 11, 8192, 1024, false, false},
        {"p x clusters of 4096", 300, 300, 4096, 512, true, false},
        {"no clusters", 300, 300, 8192, 0, true, false},
    };
    for (const ExCase& c : cases) {
        SCOPED_TRACE(c.what);
        LvCheckBench b(1'000'000, 4096);
        const Sector boot = ExfatBoot(c.length, 24, 8, c.clusters, 5);
        b.disk.Put(c.placeAt, boot);
        b.disk.Put(c.placeAt + 12, boot);
        if (c.fatStart) b.disk.Put(c.placeAt + 24, FatStartSector());
        EXPECT_EQ(CheckExfatCandidate(b.Thread(), boot.data(), c.offerAt, NODE_LOST_QUICK), c.accepted ? 1 : 0);
        ASSERT_EQ(b.Lost(), c.accepted ? 1u : 0u);
        if (!c.accepted) continue;
        const VolumeDetail& v = b.Last();
        EXPECT_EQ(v.startSector, c.placeAt);
        EXPECT_EQ(v.sectorCount, c.length);
        EXPECT_EQ(v.endSector, c.placeAt + c.length - 1);
        EXPECT_EQ(v.fsCode, FS_CODE_EXFAT);
        EXPECT_EQ(v.sectorsPerFat, 8u);
        EXPECT_EQ(v.reservedSectors, 24u);
        EXPECT_EQ(v.rootDirSectors, 0);
        EXPECT_EQ(v.sectorsPerCluster, c.length / c.clusters);
        EXPECT_EQ(v.rootCluster, 5u);
        EXPECT_EQ(v.fsName, "exFAT");
        EXPECT_EQ(v.sizeText, FormatSectorSize(c.length / c.clusters * c.clusters));
    }
}

// What cannot be read proves nothing: a candidate is accepted on what was
// read alone. An MFT record whose second half cannot be read is no record
// (its first half would still show "FILE" and the name), a FAT sector that
// cannot be read is no FAT; an unreadable backup boot sector leaves the
// $MFT record to decide.
TEST(LostVolumeChecks, UnreadableSectorsProveNothing) {
    enum Fs { kNtfs, kFat16, kExfat };
    struct Case {
        const char* what;
        Fs fs;
        test::UnreadableSectors::Ranges bad;
        bool accepted;
    };
    constexpr uint64_t start = 200, total = 30000;  // NTFS: $MFT at +32, $MFTMirr at +16
    const Case cases[] = {
        {"NTFS, everything reads", kNtfs, {}, true},
        {"NTFS, its backup unreadable", kNtfs, {{start + total, start + total + 1}}, true},
        {"NTFS, its backup and the second halves of both records unreadable",
         kNtfs,
         {{start + total, start + total + 1}, {start + 33, start + 34}, {start + 17, start + 18}},
         false},
        {"FAT16, everything reads", kFat16, {}, true},
        {"FAT16, its FAT sector unreadable", kFat16, {{start + 4, start + 5}}, false},
        {"exFAT, everything reads", kExfat, {}, true},
        {"exFAT, its FAT sector unreadable", kExfat, {{start + 24, start + 25}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LvCheckBench b(1'000'000, start + total + 100);
        b.bad = c.bad;
        int accepted = 0;
        if (c.fs == kNtfs) {
            PlaceNtfs(b.disk, start, total);
            const Sector boot = NtfsBoot(8, total, 4, 2);
            accepted = CheckNtfsCandidate(boot.data(), b.Thread(), start, NODE_LOST_QUICK);
        } else if (c.fs == kFat16) {
            PlaceFat16(b.disk, start);
            accepted = CheckFatCandidate(b.Thread(), b.disk.At(start), start, NODE_LOST_QUICK);
        } else {
            PlaceExfat(b.disk, start);
            accepted = CheckExfatCandidate(b.Thread(), b.disk.At(start), start, NODE_LOST_QUICK);
        }
        EXPECT_EQ(accepted, c.accepted ? 1 : 0);
        ASSERT_EQ(b.Lost(), c.accepted ? 1u : 0u);
        if (c.accepted) {
            EXPECT_EQ(b.Last().startSector, start);
        }
    }
}

TEST(LostVolumeChecks, ExfatCapKeepsTheUncappedSizeTextAndIsListedOnce) {
    // 8 x 2^30 = 2^33 sectors in the cluster heap: 64-bit arithmetic.
    LvCheckBench b(100'000, 4096);
    const Sector boot = ExfatBoot(8ull << 30, 24, 8, 1u << 30, 4);
    b.disk.Put(40, boot);
    b.disk.Put(64, FatStartSector());
    ASSERT_EQ(CheckExfatCandidate(b.Thread(), boot.data(), 40, NODE_LOST_QUICK), 1);
    EXPECT_EQ(b.Last().sectorCount, 100'000u - 40u);  // it ends where the disk ends
    EXPECT_EQ(b.Last().endSector, 100'000u - 1u);
    EXPECT_EQ(b.Last().sectorsPerCluster, 8);
    EXPECT_EQ(b.Last().sizeText, FormatSectorSize(8ull << 30));
    // Offered again at its backup boot sector: the same volume.
    EXPECT_EQ(CheckExfatCandidate(b.Thread(), boot.data(), 52, NODE_LOST_QUICK), 0);
    EXPECT_EQ(b.Lost(), 1u);
}

// ---- ReadMftRecordName ---------------------------------------------------------------

TEST(LostVolumeChecks, MftRecordNameAppliesTheUpdateSequence) {
    MftRecord r = MakeMftRecord(u"$MFT");
    // The saved words at 50 and 52 go back over 510/511 and 1022/1023.
    r[50] = 0x34;
    r[51] = 0x12;
    r[52] = 0x78;
    r[53] = 0x56;
    ASSERT_EQ(ReadMftRecordName(r), std::u16string(u"$MFT"));
    EXPECT_EQ(r[510], 0x34);
    EXPECT_EQ(r[511], 0x12);
    EXPECT_EQ(r[1022], 0x78);
    EXPECT_EQ(r[1023], 0x56);

    MftRecord star = MakeMftRecord(u"pagefile.sys", 3, {}, true);
    star[44] = 0xAB;
    EXPECT_EQ(ReadMftRecordName(star), std::u16string(u"pagefile.sys"));
    EXPECT_EQ(star[510], 0xAB);
}

TEST(LostVolumeChecks, MftRecordNameCases) {
    struct NameCase {
        const char* what;
        MftRecord record;
        std::optional<std::u16string> expected;
    };
    auto edit = [](MftRecord r, auto change) {
        change(r);
        return r;
    };
    auto putName = [](MftRecord& r, size_t a, uint8_t units, uint8_t ns) {
        PutLe(&r[20], a, 2);
        r[a] = 0x30;
        r[a + 88] = units;
        r[a + 89] = ns;
        for (size_t i = 0; i < units && a + 90 + 2 * i + 1 < r.size(); ++i) PutLe(&r[a + 90 + 2 * i], u'x', 2);
        // The last word of the record comes from the update sequence.
        PutLe(&r[52], u'x', 2);
    };
    const NameCase cases[] = {
        {"plain", MakeMftRecord(u"$MFT"), u"$MFT"},
        {"namespace 1 takes the next attribute", MakeMftRecord(u"LONGNAME.TXT", 1, u"LONGNA~1.TXT"), u"LONGNA~1.TXT"},
        {"DOS namespace is read as it is", MakeMftRecord(u"SHORT.TXT", 2), u"SHORT.TXT"},
        {"bad signature", edit(MakeMftRecord(u"$MFT"), [](MftRecord& r) { r[0] = 'B'; }), std::nullopt},
        {"FILE with another fifth byte", edit(MakeMftRecord(u"$MFT"), [](MftRecord& r) { r[4] = '1'; }), std::nullopt},
        {"name of length 0", edit(MakeMftRecord(u"$MFT"), [](MftRecord& r) { r[152 + 88] = 0; }), std::nullopt},
        {"end marker first", edit(MakeMftRecord(u"$MFT"), [](MftRecord& r) { r[56] = 0xFF; }), std::nullopt},
        {"first attribute outside", edit(MakeMftRecord(u"$MFT"), [](MftRecord& r) { PutLe(&r[20], 1024, 2); }),
         std::nullopt},
        {"attribute length leaves the record",
         edit(MakeMftRecord(u"$MFT"), [](MftRecord& r) { PutLe(&r[56 + 4], 2000, 2); }), std::nullopt},
        {"zero-length attributes loop at most 29 times",
         edit(MakeMftRecord(u"$MFT"), [](MftRecord& r) { PutLe(&r[56 + 4], 0, 2); }), std::nullopt},
        {"namespace byte outside",
         edit(MakeMftRecord(u"$MFT"),
              [&](MftRecord& r) {
                  PutLe(&r[20], 940, 2);
                  r[940] = 0x30;
              }),
         std::nullopt},
        {"namespace 1 jump leaves the record",
         edit(MakeMftRecord(u"LONG", 1), [](MftRecord& r) { PutLe(&r[152 + 4], 900, 2); }), std::nullopt},
        {"name ends exactly at the record end",
         edit(MakeMftRecord(u"$MFT"), [&](MftRecord& r) { putName(r, 900, 17, 3); }), std::u16string(17, u'x')},
        {"overlong name", edit(MakeMftRecord(u"$MFT"), [&](MftRecord& r) { putName(r, 900, 18, 3); }), std::nullopt},
        {"longest name near the end", edit(MakeMftRecord(u"$MFT"), [&](MftRecord& r) { putName(r, 920, 255, 3); }),
         std::nullopt},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        MftRecord r = c.record;
        EXPECT_EQ(ReadMftRecordName(r), c.expected);
    }
}

TEST(LostVolumeChecks, MftRecordNameStopsAfter29Attributes) {
    MftRecord r{};
    std::memcpy(r.data(), "FILE0", 5);
    PutLe(&r[20], 56, 2);
    // 29 small attributes of type 0x10, then a $FILE_NAME: not reached.
    size_t a = 56;
    for (int i = 0; i < 29; ++i, a += 24) {
        r[a] = 0x10;
        PutLe(&r[a + 4], 24, 2);
    }
    r[a] = 0x30;
    r[a + 88] = 1;
    r[a + 89] = 3;
    r[a + 90] = 'A';
    EXPECT_EQ(ReadMftRecordName(r), std::nullopt);
    // One attribute fewer before it: read.
    MftRecord s{};
    std::memcpy(s.data(), "FILE0", 5);
    PutLe(&s[20], 80, 2);
    std::memcpy(&s[80], &r[80], 1024 - 80);
    EXPECT_EQ(ReadMftRecordName(s), std::u16string(u"A"));
}

TEST(LostVolumeChecks, FatStartBytes) {
    const std::array<std::array<uint8_t, 3>, 5> heads = {
        {{0xF8, 0xFF, 0xFF}, {0xF0, 0xFF, 0xFF}, {0xF9, 0xFF, 0xFF}, {0xF8, 0xFF, 0x0F}, {0x00, 0x00, 0x00}}};
    const bool expected[] = {true, true, false, false, false};
    for (size_t i = 0; i < heads.size(); ++i) {
        Sector s{};
        std::memcpy(s.data(), heads[i].data(), 3);
        EXPECT_EQ(IsFatStart(s.data()), expected[i]) << i;
    }
}

}  // namespace
}  // namespace morvane
