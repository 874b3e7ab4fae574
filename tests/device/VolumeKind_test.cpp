// A volume's kind, name and geometry from its boot sector: boot sectors the
// mkfs tools wrote (512-byte and 4 KiB sectors) against fsstat, whatever the
// partition type beside them; from the backup boot sector where the first
// sector is wiped, only where the copy's own fields place it and what it
// places is there; and the partition type where neither gives a kind.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "FsstatGeometry.h"
#include "TestPaths.h"
#include "UnreadableSectors.h"
#include "VolumeFile.h"
#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "device/VolumeKind.h"

// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace morvane::volume_kind_test {

namespace fs = std::filesystem;

// Writes bytes at a byte offset of an existing file.
void Overwrite(const fs::path& file, uint64_t offset, const std::string& bytes) {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const std::string kZeroSector(512, '\0');

// mkfs.exfat takes its sector size from the device: a loop device of 4 KiB
// sectors over the file (followed by the file's path), detached at once.
const char* const kExfatOf4KSectors =
    "sh -c 'L=$(losetup --sector-size 4096 -f --show \"$0\") || exit 1; mkfs.exfat -L KIND \"$L\"; s=$?; "
    "losetup -d \"$L\"; exit $s'";

// Each volume made by its tool is what fsstat reads, in 512-byte sectors,
// in a partition of any type: FAT in an NTFS-typed partition, NTFS in a
// FAT32-typed one, any of them in a Linux one or without a table. With its
// first sector wiped, the backup boot sector gives the same (FAT12 and
// FAT16 have none: the type decides).
TEST(VolumeKind, BootSectorsTheToolsWroteAgreeWithFsstatWhateverTheType) {
    for (const char* tool : {"mkfs.fat", "mkntfs", "mkfs.exfat", "fsstat", "losetup"}) REQUIRE_TOOL(tool);
    struct Case {
        const char* name;
        int mib;
        const char* mkfs;  // the volume file's path follows
        const char* type;  // what fsstat calls it
        uint64_t backup;   // the backup boot sector's 512-byte sector; 0: none
    };
    const Case cases[] = {
        {"FAT12", 2, "mkfs.fat -F 12", "FAT12", 0},
        {"FAT16", 16, "mkfs.fat -F 16", "FAT16", 0},
        {"FAT32", 40, "mkfs.fat -F 32", "FAT32", 6},
        {"FAT32 of 4 KiB sectors", 300, "mkfs.fat -F 32 -S 4096", "FAT32", 48},
        {"FAT16 of 4 KiB sectors", 64, "mkfs.fat -F 16 -S 4096", "FAT16", 0},
        // NTFS keeps its copy in the volume's last sector.
        {"NTFS", 16, "mkntfs -F -Q -q", "NTFS", 32767},
        {"NTFS of 4 KiB sectors", 16, "mkntfs -F -Q -q -s 4096", "NTFS", 32760},
        {"NTFS of 64 KiB clusters", 64, "mkntfs -F -Q -q -c 65536", "NTFS", 131071},
        // A label: fsstat does not end on an exFAT volume without one.
        {"exFAT", 8, "mkfs.exfat -L KIND", "exFAT", 12},
        {"exFAT of 4 KiB sectors", 8, kExfatOf4KSectors, "exFAT", 96},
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
        const std::array<uint8_t, 512> boot = test::FirstSectorOf(image);
        for (const uint8_t type : {0x00, 0x07, 0x0B, 0x06, 0x83}) {
            SCOPED_TRACE("type " + std::to_string(type));
            const VolumeKind kind = VolumeKindOf(boot, type);
            EXPECT_TRUE(kind.fromBootSector);
            VolumeDetail got;
            ApplyVolumeKind(got, kind);
            test::ExpectVolumeKind(got, want);
        }
        Overwrite(image, 0, kZeroSector);
        const std::array<uint8_t, 512> wiped{};
        for (const uint8_t type : {0x00, 0x07, 0x83}) {
            SCOPED_TRACE("wiped, type " + std::to_string(type));
            const VolumeKind kind = VolumeKindOf(wiped, type, test::VolumeFileReader(image),
                                                 fs::file_size(image) / 512);
            EXPECT_EQ(kind.fromBootSector, c.backup != 0);
            if (c.backup == 0) continue;
            EXPECT_EQ(kind.bootSectorAt, c.backup);
            VolumeDetail got;
            ApplyVolumeKind(got, kind);
            test::ExpectVolumeKind(got, want);
        }
    }
}

// A backup boot sector is taken only where its own fields place it and what
// it places is there: exFAT's by its region's checksum or the FAT's first
// entries (either will do), FAT32's by its byte 50 and the FAT's media byte,
// NTFS's at the end of a volume of known length, by its total sectors and
// the $MFT or $MFTMirr record. Otherwise the type decides (here 0x83: RAW).
// Where copies of two file systems hold (NTFS written over FAT32, the FAT32
// backup and the FAT's first sector left), the type names the one taken.
TEST(VolumeKind, ABackupIsTakenOnlyWhereItsFieldsPlaceItAndWhatItPlacesIsThere) {
    for (const char* tool : {"mkfs.fat", "mkntfs", "mkfs.exfat", "fsstat"}) REQUIRE_TOOL(tool);
    struct Volume {
        int mib;
        const char* mkfs;
    };
    const Volume fat32{40, "mkfs.fat -F 32"}, exfat{8, "mkfs.exfat -L KIND"}, ntfs{16, "mkntfs -F -Q -q"};
    using Damage = std::function<void(const fs::path& volume, const test::FsstatGeometry& g)>;
    const auto zero = [](uint64_t sector) {
        return [sector](const fs::path& v, const test::FsstatGeometry&) { Overwrite(v, sector * 512, kZeroSector); };
    };
    const auto zeroFat = [](const fs::path& v, const test::FsstatGeometry& g) {
        Overwrite(v, g.fatFirst * 512, kZeroSector);
    };
    struct Case {
        const char* name;
        const Volume* volume;
        Damage damage;
        bool lengthKnown;
        uint64_t takenAt;  // 0: not taken
        uint8_t type = 0x83;
    };
    const Damage ntfsOverFat32 = [&](const fs::path& v, const test::FsstatGeometry& g) {
        const fs::path ntfsVolume = v.parent_path() / "ntfs.img";
        const std::vector<uint8_t> fat32Bytes = test::ReadBytes(v);
        const test::CommandRun r = test::RunShell("rm -f " + test::Quote(ntfsVolume.string()) + " && truncate -s 40M " +
                                                  test::Quote(ntfsVolume.string()) + " && " + ntfs.mkfs + " " +
                                                  test::Quote(ntfsVolume.string()) +
                                                  " >/dev/null 2>&1 && dd if=" + test::Quote(ntfsVolume.string()) +
                                                  " of=" + test::Quote(v.string()) + " conv=notrunc status=none");
        ASSERT_EQ(r.status, 0) << r.output;
        for (const uint64_t sector : {uint64_t{6}, g.fatFirst})
            Overwrite(v, sector * 512,
                      std::string(fat32Bytes.begin() + static_cast<std::ptrdiff_t>(sector * 512),
                                  fat32Bytes.begin() + static_cast<std::ptrdiff_t>(sector * 512 + 512)));
    };
    const Case cases[] = {
        {"exFAT, sound backup region", &exfat, nullptr, true, 12},
        {"exFAT, the FAT's first entries zeroed", &exfat, zeroFat, true, 12},
        {"exFAT, the backup's checksum sector zeroed", &exfat, zero(23), true, 12},
        {"exFAT, both", &exfat,
         [&](const fs::path& v, const test::FsstatGeometry& g) {
             zeroFat(v, g);
             zero(23)(v, g);
         },
         true, 0},
        {"exFAT, the backup states 4 KiB sectors", &exfat,
         [](const fs::path& v, const test::FsstatGeometry&) { Overwrite(v, 12 * 512 + 108, "\x0C"); }, true, 0},
        {"FAT32, sound backup", &fat32, nullptr, true, 6},
        {"FAT32, byte 50 of the backup names sector 7", &fat32,
         [](const fs::path& v, const test::FsstatGeometry&) { Overwrite(v, 6 * 512 + 50, "\x07"); }, true, 0},
        {"FAT32, the FAT's media byte zeroed", &fat32,
         [](const fs::path& v, const test::FsstatGeometry& g) { Overwrite(v, g.fatFirst * 512, std::string(1, '\0')); },
         true, 0},
        {"NTFS, sound backup", &ntfs, nullptr, true, 32767},
        {"NTFS, the volume's length unknown", &ntfs, nullptr, false, 0},
        {"NTFS, the volume a sector longer", &ntfs,
         [](const fs::path& v, const test::FsstatGeometry&) { fs::resize_file(v, fs::file_size(v) + 512); }, true, 0},
        {"NTFS, $MFT's record zeroed", &ntfs,
         [](const fs::path& v, const test::FsstatGeometry& g) { Overwrite(v, g.mftSector * 512, kZeroSector); }, true,
         32767},
        {"NTFS, $MFT's and $MFTMirr's records zeroed", &ntfs,
         [](const fs::path& v, const test::FsstatGeometry& g) {
             Overwrite(v, g.mftSector * 512, kZeroSector);
             Overwrite(v, g.mftMirrSector * 512, kZeroSector);
         },
         true, 0},
        {"NTFS over FAT32, type 0x83", &fat32, ntfsOverFat32, true, 6},
        {"NTFS over FAT32, type 7", &fat32, ntfsOverFat32, true, 81919, 0x07},
        {"NTFS over FAT32, type 0x0C", &fat32, ntfsOverFat32, true, 6, 0x0C},
    };
    test::TempDir dir;
    const fs::path image = dir.path() / "volume.img";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(image);
        const test::CommandRun made = test::RunShell("truncate -s " + std::to_string(c.volume->mib) + "M " +
                                                     test::Quote(image.string()) + " && " + c.volume->mkfs + " " +
                                                     test::Quote(image.string()) + " >/dev/null 2>&1");
        ASSERT_EQ(made.status, 0) << made.output;
        const test::FsstatGeometry g = test::Fsstat(image);
        ASSERT_FALSE(g.type.empty());
        Overwrite(image, 0, kZeroSector);
        if (c.damage) c.damage(image, g);
        const uint64_t sectors = fs::file_size(image) / 512;
        const std::array<uint8_t, 512> wiped{};
        const VolumeKind kind = VolumeKindOf(wiped, c.type, test::VolumeFileReader(image), c.lengthKnown ? sectors : 0);
        EXPECT_EQ(kind.fromBootSector, c.takenAt != 0);
        EXPECT_EQ(kind.bootSectorAt, c.takenAt);
        EXPECT_EQ(kind.fsName, c.takenAt == 0 ? "RAW" : c.takenAt == 81919 ? "NTFS" : g.type);
    }
}

// A FAT boot sector is taken by its count of FATs only as the lost-volume
// search takes it: 1 to 4 (all mkfs.fat -f makes, each as fsstat reads it);
// any other count in byte 16 is damage, and the boot sector alone does not
// make the volume FAT: the type decides, as for a wiped sector.
TEST(VolumeKind, AFatBootSectorStatesOneToFourFats) {
    for (const char* tool : {"mkfs.fat", "fsstat"}) REQUIRE_TOOL(tool);
    test::TempDir dir;
    const fs::path image = dir.path() / "volume.img";
    auto make = [&](int fats) {
        fs::remove(image);
        return test::RunShell("truncate -s 16M " + test::Quote(image.string()) + " && mkfs.fat -F 16 -f " +
                              std::to_string(fats) + " " + test::Quote(image.string()) + " 2>&1");
    };
    for (int fats = 1; fats <= 4; ++fats) {
        SCOPED_TRACE(std::to_string(fats) + " FATs");
        const test::CommandRun made = make(fats);
        ASSERT_EQ(made.status, 0) << made.output;
        const VolumeKind kind = VolumeKindOf(test::FirstSectorOf(image), 0x83);
        EXPECT_TRUE(kind.fromBootSector);
        VolumeDetail got;
        ApplyVolumeKind(got, kind);
        test::ExpectVolumeKind(got, test::ExpectedVolumeKind(test::Fsstat(image)));
    }
    EXPECT_NE(make(5).status, 0) << "mkfs.fat made a volume of 5 FATs";
    ASSERT_EQ(make(2).status, 0);
    for (const uint8_t fats : {0, 5, 8, 255}) {
        SCOPED_TRACE("byte 16 = " + std::to_string(fats));
        Overwrite(image, 16, std::string(1, static_cast<char>(fats)));
        for (const auto& [type, fsCode] : {std::pair<uint8_t, uint8_t>{0x83, FS_CODE_RAW}, {0x06, FS_CODE_FAT16}}) {
            const VolumeKind kind = VolumeKindOf(test::FirstSectorOf(image), type, test::VolumeFileReader(image),
                                                 32768);
            EXPECT_FALSE(kind.fromBootSector);
            EXPECT_EQ(kind.fsCode, fsCode);
            EXPECT_EQ(kind.sectorsPerFat, 0u);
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

// A volume image made by its tool in memory, with its fsstat geometry.
struct MadeVolume {
    std::vector<uint8_t> bytes;
    test::FsstatGeometry geometry;
};

MadeVolume MakeVolume(const fs::path& dir, int mib, const std::string& mkfs) {
    const fs::path image = dir / "made.img";
    fs::remove(image);
    const test::CommandRun made = test::RunShell("truncate -s " + std::to_string(mib) + "M " +
                                                 test::Quote(image.string()) + " && " + mkfs + " " +
                                                 test::Quote(image.string()) + " >/dev/null 2>&1");
    EXPECT_EQ(made.status, 0) << made.output;
    return {test::ReadBytes(image), test::Fsstat(image)};
}

// The sectors of bytes from sector `from` on, none past their end.
VolumeSectorReader BytesReader(const std::vector<uint8_t>& bytes, uint64_t from) {
    return [&bytes, from](uint64_t sector, std::span<uint8_t> into) {
        const uint64_t at = (from + sector) * 512;
        if (at > bytes.size() || into.size() > bytes.size() - at) return false;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
        return true;
    };
}

// A whole disk without a table is named by its own sectors, read as the
// rule needs them: a first sector that cannot be read leaves the backup
// boot sector to name it, and sectors that cannot be read after the first
// (where libblkid reads, and gives up) are not read at all.
TEST(VolumeKind, AWholeDiskWhoseSectorsCannotAllBeReadIsNamedByThoseThatCan) {
    for (const char* tool : {"mkntfs", "fsstat"}) REQUIRE_TOOL(tool);
    test::TempDir dir;
    const MadeVolume ntfs = MakeVolume(dir.path(), 16, "mkntfs -F -Q -q");
    const VolumeDetail want = test::ExpectedVolumeKind(ntfs.geometry);
    const uint64_t sectors = ntfs.bytes.size() / 512;
    struct Case {
        const char* name;
        test::UnreadableSectors::Ranges bad;
        uint64_t bootSectorAt;  // sectors - 1: NTFS's backup; 0: the first sector
        bool named = true;
    };
    const Case cases[] = {
        {"the first sector", {{0, 1}}, sectors - 1},
        {"sectors 1 to 199", {{1, 200}}, 0},
        {"sectors 616 to 699", {{616, 700}}, 0},
        {"sector 8192", {{8192, 8193}}, 0},
        {"the first and the last sector", {{0, 1}, {sectors - 1, sectors}}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<test::UnreadableSectors>(std::make_shared<MemoryBlockSource>(ntfs.bytes), c.bad);
        const VolumeKind kind = VolumeKindAt(
            [source](uint64_t sector, std::span<uint8_t> into) {
                return source->Read(sector, into.data(), static_cast<uint32_t>(into.size()));
            },
            0, sectors);
        EXPECT_EQ(kind.fromBootSector, c.named);
        if (!c.named) {
            EXPECT_EQ(kind.fsCode, FS_CODE_RAW);
            continue;
        }
        EXPECT_EQ(kind.bootSectorAt, c.bootSectorAt);
        VolumeDetail got;
        ApplyVolumeKind(got, kind);
        test::ExpectVolumeKind(got, want);
    }
}

// A partition whose entry starts a few sectors off its volume: the volume
// starts where its boot sector lies, up to 16 sectors before or after the
// entry's first sector, with the geometry fsstat reads there; the NTFS
// backup boot sector near the entry's end gives it where the first one is
// gone. An NTFS volume is looked for further, up to 2048 sectors (a table
// rebuilt with another alignment: 63 against 2048), by its boot sector or
// its backup. A boot sector farther off, one before the first sector the
// reader reaches, a FAT or exFAT one past 16 sectors, or one whose volume
// does not hold what it places there, moves nothing: the type decides (0, a
// GPT entry's, here: RAW). The further look is not taken for a type that
// holds no NTFS (0x83, Linux).
TEST(VolumeKind, AVolumeStartsWhereItsBootSectorLiesNearItsEntry) {
    for (const char* tool : {"mkfs.fat", "mkntfs", "mkfs.exfat", "fsstat"}) REQUIRE_TOOL(tool);
    test::TempDir dir;
    const MadeVolume ntfs = MakeVolume(dir.path(), 16, "mkntfs -F -Q -q");
    const MadeVolume ntfs4k = MakeVolume(dir.path(), 16, "mkntfs -F -Q -q -s 4096");
    const MadeVolume exfat = MakeVolume(dir.path(), 8, "mkfs.exfat -L NEAR");
    const MadeVolume fat32 = MakeVolume(dir.path(), 40, "mkfs.fat -F 32");
    constexpr uint64_t kLead = 2200;  // the volume's first sector on the disk
    using Damage = std::function<void(std::vector<uint8_t> & volume, const test::FsstatGeometry& g)>;
    const auto zero = [](std::vector<uint64_t> sectors) {
        return [sectors](std::vector<uint8_t>& v, const test::FsstatGeometry&) {
            for (const uint64_t s : sectors) std::fill_n(v.begin() + static_cast<std::ptrdiff_t>(s * 512), 512, 0);
        };
    };
    const Damage noRecords = [](std::vector<uint8_t>& v, const test::FsstatGeometry& g) {
        for (const uint64_t s : {g.mftSector, g.mftMirrSector})
            std::fill_n(v.begin() + static_cast<std::ptrdiff_t>(s * 512), 1024, 0);
    };
    struct Case {
        const char* name;
        const MadeVolume* volume;
        int64_t offset;  // the entry's first sector less the volume's
        int64_t shift;   // the start found, from the entry's: 0 where nothing moves it
        Damage damage = nullptr;
        uint64_t bootSectorAt = 0;
        bool readBefore = true;  // the reader reaches the sectors before the entry's first
        uint8_t type = 0;        // the entry's MBR type (0: a GPT entry)
    };
    const uint64_t ntfsBackup = ntfs.bytes.size() / 512 - 1;
    const Case cases[] = {
        {"NTFS, entry 1 before", &ntfs, -1, 1},
        {"NTFS, entry 1 after", &ntfs, 1, -1},
        {"NTFS, entry 2 after", &ntfs, 2, -2},
        {"NTFS, entry 8 after", &ntfs, 8, -8},
        {"NTFS, entry 16 before", &ntfs, -16, 16},
        {"NTFS, entry 16 after", &ntfs, 16, -16},
        {"NTFS, entry 17 after", &ntfs, 17, -17},
        {"NTFS, entry 17 before", &ntfs, -17, 17},
        {"NTFS, entry 63 after", &ntfs, 63, -63},
        {"NTFS, entry 1985 before", &ntfs, -1985, 1985},
        {"NTFS, entry 24 after, first boot sector gone", &ntfs, 24, -24, zero({0}), ntfsBackup},
        {"NTFS, entry 1985 before, first boot sector gone", &ntfs, -1985, 1985, zero({0}), ntfsBackup},
        {"NTFS, entry 2100 before", &ntfs, -2100, 0},
        {"NTFS, entry 24 after, $MFT and $MFTMirr records gone", &ntfs, 24, 0, noRecords},
        {"NTFS of 4 KiB sectors, entry 24 before", &ntfs4k, -24, 24},
        {"NTFS, entry 17 before, a Linux partition's type", &ntfs, -17, 0, nullptr, 0, true, 0x83},
        {"NTFS, entry 1 before, a Linux partition's type", &ntfs, -1, 1, nullptr, 0, true, 0x83},
        {"NTFS of 4 KiB sectors, entry 8 after", &ntfs4k, 8, -8},
        {"NTFS, entry 2 after, first boot sector gone", &ntfs, 2, -2, zero({0}), ntfsBackup},
        {"NTFS, entry 1 before, first boot sector gone", &ntfs, -1, 1, zero({0}), ntfsBackup},
        {"NTFS, entry 1 after, nothing before it read", &ntfs, 1, 0, nullptr, 0, false},
        {"NTFS, entry 1 before, nothing before it read", &ntfs, -1, 1, nullptr, 0, false},
        {"NTFS, entry 2 after, $MFT and $MFTMirr records gone", &ntfs, 2, 0, noRecords},
        {"exFAT, entry 1 before", &exfat, -1, 1},
        {"exFAT, entry 8 after (its backup 4 after)", &exfat, 8, -8},
        {"exFAT, entry 8 after, first boot sector gone", &exfat, 8, -8, zero({0}), 12},
        {"FAT32, entry 2 after", &fat32, 2, -2},
        {"FAT32, entry 8 after, first boot sector gone", &fat32, 8, -8, zero({0}), 6},
        {"FAT32, entry 17 before", &fat32, -17, 0},
        {"exFAT, entry 24 after", &exfat, 24, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> volume = c.volume->bytes;
        if (c.damage) c.damage(volume, c.volume->geometry);
        std::vector<uint8_t> disk((kLead + 64) * 512, 0);
        disk.insert(disk.begin() + kLead * 512, volume.begin(), volume.end());
        const uint64_t entry = kLead + c.offset;
        const uint64_t before = c.readBefore ? std::min<uint64_t>(entry, kVolumeFarSlack) : 0;
        const VolumeKind kind = VolumeKindNear(BytesReader(disk, entry - before), before, c.type,
                                               c.volume->bytes.size() / 512);
        EXPECT_EQ(kind.startShift, c.shift);
        EXPECT_EQ(kind.fromBootSector, c.shift != 0 || c.offset == 0);
        if (c.shift == 0) {
            EXPECT_EQ(kind.fsCode, FS_CODE_RAW);
            continue;
        }
        EXPECT_EQ(kind.bootSectorAt, c.bootSectorAt);
        VolumeDetail got;
        ApplyVolumeKind(got, kind);
        test::ExpectVolumeKind(got, test::ExpectedVolumeKind(c.volume->geometry));
    }
}

}  // namespace morvane::volume_kind_test
