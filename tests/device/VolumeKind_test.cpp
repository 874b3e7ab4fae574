// A volume's kind, name and geometry from its boot sector: boot sectors the
// mkfs tools wrote (512-byte and 4 KiB sectors) against fsstat, whatever the
// partition type beside them; and the partition type where the first sector
// is no boot sector.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "FsstatGeometry.h"
#include "TestPaths.h"
#include "device/DriveRecords.h"
#include "device/VolumeKind.h"

// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace morvane::volume_kind_test {

namespace fs = std::filesystem;

std::array<uint8_t, 512> FirstSector(const fs::path& image) {
    std::array<uint8_t, 512> s{};
    std::ifstream in(image, std::ios::binary);
    in.read(reinterpret_cast<char*>(s.data()), s.size());
    return s;
}

// Each volume made by its tool is what fsstat reads, in 512-byte sectors,
// in a partition of any type: FAT in an NTFS-typed partition, NTFS in a
// FAT32-typed one, any of them in a Linux one or without a table.
TEST(VolumeKind, BootSectorsTheToolsWroteAgreeWithFsstatWhateverTheType) {
    for (const char* tool : {"mkfs.fat", "mkntfs", "mkfs.exfat", "fsstat"}) REQUIRE_TOOL(tool);
    struct Case {
        const char* name;
        int mib;
        const char* mkfs;  // the volume file's path follows
        const char* type;  // what fsstat calls it
    };
    const Case cases[] = {
        {"FAT12", 2, "mkfs.fat -F 12", "FAT12"},
        {"FAT16", 16, "mkfs.fat -F 16", "FAT16"},
        {"FAT32", 40, "mkfs.fat -F 32", "FAT32"},
        {"FAT32 of 4 KiB sectors", 300, "mkfs.fat -F 32 -S 4096", "FAT32"},
        {"FAT16 of 4 KiB sectors", 64, "mkfs.fat -F 16 -S 4096", "FAT16"},
        {"NTFS", 16, "mkntfs -F -Q -q", "NTFS"},
        {"NTFS of 4 KiB sectors", 16, "mkntfs -F -Q -q -s 4096", "NTFS"},
        {"NTFS of 64 KiB clusters", 64, "mkntfs -F -Q -q -c 65536", "NTFS"},
        // A label: fsstat does not end on an exFAT volume without one.
        {"exFAT", 8, "mkfs.exfat -L KIND", "exFAT"},
    };
    test::TempDir dir;
    const fs::path image = dir.path() / "volume.img";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(image);
        const test::CommandRun made = test::RunShell("truncate -s " + std::to_string(c.mib) + "M " +
                                                     test::Quote(image.string()) + " && " + c.mkfs + " " +
                                                     test::Quote(image.string()) + " >/dev/null 2>&1");
        ASSERT_EQ(made.status, 0) << made.output;
        const test::FsstatGeometry g = test::Fsstat(image);
        ASSERT_EQ(g.type, c.type);
        const VolumeDetail want = test::ExpectedVolumeKind(g);
        const std::array<uint8_t, 512> boot = FirstSector(image);
        for (const uint8_t type : {0x00, 0x07, 0x0B, 0x06, 0x83}) {
            SCOPED_TRACE("type " + std::to_string(type));
            const VolumeKind kind = VolumeKindOf(boot, type);
            EXPECT_TRUE(kind.fromBootSector);
            VolumeDetail got;
            ApplyVolumeKind(got, kind);
            test::ExpectVolumeKind(got, want);
        }
    }
}

// Where the first sector is no boot sector (wiped, or something that only
// looks like one), the MBR type decides: the types of FAT and NTFS, with
// the kind's name and no geometry; any other type, or none, is RAW.
TEST(VolumeKind, TheTypeDecidesOnlyWhereTheBootSectorGivesNothing) {
    std::array<uint8_t, 512> wiped{};
    // An "MS" OEM id and a FAT32-sized reserved area without a parameter block.
    std::array<uint8_t, 512> oemOnly{};
    std::copy_n("\xEB\x58\x90MSWIN4.1", 11, oemOnly.begin());
    oemOnly[14] = 32;
    oemOnly[510] = 0x55;
    oemOnly[511] = 0xAA;
    // A FAT16 parameter block the classifier takes, in a sector with neither
    // a jump nor 55 AA: not laid out as a boot sector.
    std::array<uint8_t, 512> bareBlock{};
    bareBlock[12] = 0x02;  // 512 bytes a sector
    bareBlock[13] = 4;     // sectors a cluster
    bareBlock[14] = 1;     // reserved sectors
    bareBlock[16] = 2;     // FATs
    bareBlock[18] = 0x02;  // 512 root entries
    bareBlock[22] = 64;    // sectors a FAT
    struct Case {
        const char* name;
        const std::array<uint8_t, 512>* sector;
        uint8_t type;
        uint8_t fsCode;
        const char* fsName;
    };
    const Case cases[] = {
        {"wiped, type 1", &wiped, 0x01, FS_CODE_FAT12, "FAT"},
        {"wiped, type 4", &wiped, 0x04, FS_CODE_FAT16, "FAT"},
        {"wiped, type 6", &wiped, 0x06, FS_CODE_FAT16, "FAT"},
        {"wiped, type 0x0E", &wiped, 0x0E, FS_CODE_FAT16, "FAT"},
        {"wiped, type 0x0B", &wiped, 0x0B, FS_CODE_FAT32, "FAT32"},
        {"wiped, type 0x0C", &wiped, 0x0C, FS_CODE_FAT32, "FAT32"},
        {"wiped, type 7", &wiped, 0x07, FS_CODE_NTFS, "NTFS"},
        {"wiped, type 0x42", &wiped, 0x42, FS_CODE_NTFS, "NTFS"},
        {"wiped, type 0x86", &wiped, 0x86, FS_CODE_NTFS, "NTFS"},
        {"wiped, type 0x87", &wiped, 0x87, FS_CODE_NTFS, "NTFS"},
        {"wiped, type 0x83", &wiped, 0x83, FS_CODE_RAW, "RAW"},
        {"wiped, no type", &wiped, 0x00, FS_CODE_RAW, "RAW"},
        {"an OEM id alone, type 7", &oemOnly, 0x07, FS_CODE_NTFS, "NTFS"},
        {"an OEM id alone, no type", &oemOnly, 0x00, FS_CODE_RAW, "RAW"},
        {"a bare parameter block, type 0x83", &bareBlock, 0x83, FS_CODE_RAW, "RAW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VolumeKind kind = VolumeKindOf(*c.sector, c.type);
        EXPECT_FALSE(kind.fromBootSector);
        EXPECT_EQ(kind.fsCode, c.fsCode);
        EXPECT_EQ(kind.fsName, c.fsName);
        EXPECT_EQ(kind.sectorsPerCluster, 0);
        EXPECT_EQ(kind.sectorsPerFat, 0u);
        EXPECT_EQ(kind.mftSector, 0u);
        EXPECT_EQ(kind.totalSectors, 0u);
    }
    // The same parameter block laid out as a boot sector is FAT16, whatever the type.
    std::array<uint8_t, 512> laidOut = bareBlock;
    laidOut[0] = 0xEB;
    EXPECT_EQ(VolumeKindOf(laidOut, 0x83).fsCode, FS_CODE_FAT16);
    EXPECT_EQ(VolumeKindOf(laidOut, 0x07).fsCode, FS_CODE_FAT16);
}

}  // namespace morvane::volume_kind_test
