// The stamp a saved scan records of its volume's first sector: the volume
// serial and the file system's own sector count of FAT12/16/32, NTFS and
// exFAT boot sectors made by mkfs.fat, mkntfs and mkfs.exfat (the serial
// checked against blkid's UUID), a checksum of any other sector, and the
// rule a load applies to the stamp it reads against the recorded one.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "device/DriveRecords.h"
#include "formats/ExfatBootSector.h"
#include "formats/FatBootSector.h"
#include "platform/ByteReader.h"
#include "raid/RaidSet.h"
#include "scan/SavedRecords.h"
#include "scaninfo/ScanInfoFormat.h"
#include "scaninfo/VolumeStamp.h"

namespace morvane {
namespace {

namespace hdr = scaninfo_header;

// blkid's UUID of the file system at startSector of image: the volume serial
// in hexadecimal ("2024-C0DE", "05AF2CCD3A976D15").
uint64_t BlkidSerial(const std::string& image, uint64_t startSector) {
    const test::CommandRun run = test::RunShell("blkid -p -o value -s UUID -O " + std::to_string(startSector * 512) +
                                                " '" + image + "'");
    std::string hex;
    for (char c : run.output)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    return hex.empty() ? 0 : std::strtoull(hex.c_str(), nullptr, 16);
}

// The 512 bytes at sector of image; empty when the file is shorter.
std::vector<uint8_t> SectorOf(const std::filesystem::path& image, uint64_t sector) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(sector * 512));
    std::vector<uint8_t> bytes(512);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return in.gcount() == 512 ? bytes : std::vector<uint8_t>{};
}

TEST(VolumeStamp, BootSectorsGiveSerialAndSectorCount) {
    REQUIRE_TOOL("blkid");
    struct Case {
        const char* image;
        uint64_t startSector;
        VolumeStampKind kind;
        uint64_t sectors;  // the file system's size as its boot sector gives it
    } cases[] = {
        {"fat12.img", 0, VolumeStampKind::Fat, 8192},
        {"fat16.img", 0, VolumeStampKind::Fat, 65536},
        {"fat32.img", 0, VolumeStampKind::Fat, 131072},
        {"ntfs.img", 0, VolumeStampKind::Ntfs, 65535},  // the last sector holds the backup boot sector
        {"exfat.img", 0, VolumeStampKind::Exfat, 65536},
        {"sample-disk.img", 2048, VolumeStampKind::Fat, 131072},
        {"sample-disk.img", 133120, VolumeStampKind::Ntfs, 65535},
        {"sample-disk.img", 198656, VolumeStampKind::Exfat, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " at " + std::to_string(c.startSector));
        const auto image = test::FixtureImage(c.image);
        if (image.empty()) GTEST_SKIP() << test::FixtureMissingReason(c.image);
        const std::vector<uint8_t> sector = SectorOf(image, c.startSector);
        ASSERT_EQ(sector.size(), 512u);
        const VolumeStamp stamp = StampOfFirstSector(sector);
        EXPECT_EQ(stamp.kind, c.kind);
        EXPECT_EQ(stamp.sectors, c.sectors);
        const uint64_t serial = BlkidSerial(image.string(), c.startSector);
        EXPECT_NE(serial, 0u);
        EXPECT_EQ(stamp.serial, serial);
    }
}

TEST(VolumeStamp, OtherSectorsAndTheHeaderFields) {
    // A sector that is no boot sector (a damaged volume, an MBR, a FAT boot
    // sector without the extended fields that carry the serial) is told by
    // its contents alone.
    std::array<uint8_t, 512> a{}, b{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7);
    b[300] ^= 1;
    const VolumeStamp sa = StampOfFirstSector(a);
    EXPECT_EQ(sa.kind, VolumeStampKind::Sector);
    EXPECT_EQ(sa, StampOfFirstSector(a));
    EXPECT_NE(sa, StampOfFirstSector(b));
    std::array<uint8_t, 512> oldFat{};
    bytes::PutLe16(oldFat, 11, 512);
    oldFat[13] = 4;
    oldFat[16] = 2;
    bytes::PutLe16(oldFat, 22, 8);
    oldFat[510] = 0x55;
    oldFat[511] = 0xAA;
    EXPECT_EQ(StampOfFirstSector(oldFat).kind, VolumeStampKind::Sector);
    oldFat[38] = 0x29;
    EXPECT_EQ(StampOfFirstSector(oldFat).kind, VolumeStampKind::Fat);
    EXPECT_EQ(StampOfFirstSector(std::span(a).first(511)).kind, VolumeStampKind::Unreadable);

    // Kept in the header's tail: kind at 963, serial and sectors as u64 after it.
    std::vector<uint8_t> header(kScanInfoHeaderSize, 0);
    EXPECT_EQ(VolumeStampOf(header).kind, VolumeStampKind::None);  // a file written without stamps
    const VolumeStamp s{VolumeStampKind::Ntfs, 0x1122334455667788u, 65535};
    PutVolumeStamp(header, s);
    EXPECT_EQ(header[963], 2);
    EXPECT_EQ(bytes::Le64(header, 964), 0x1122334455667788u);
    EXPECT_EQ(bytes::Le64(header, 972), 65535u);
    EXPECT_EQ(VolumeStampOf(header), s);
    EXPECT_EQ(VolumeStampOf(std::span(header).first(1000)).kind, VolumeStampKind::None);
}

// The other source fields lie where the layout leaves bytes unused: the
// lost-volume stamp at 266..306 (after the second signature), the source's
// size at 980 and the RAID set at 988..999. Writing them changes no other
// byte, the signatures and the first-sector stamp included; a file without
// them reads as "nothing recorded".
TEST(VolumeStamp, SourceFieldsTakeOnlyUnusedHeaderBytes) {
    std::vector<uint8_t> header(kScanInfoHeaderSize, 0);
    std::copy_n(kScanInfoSignature1, sizeof kScanInfoSignature1, header.begin() + kSignature1Offset);
    std::copy_n(kScanInfoSignature2, sizeof kScanInfoSignature2, header.begin() + kSignature2Offset);
    const VolumeStamp first{VolumeStampKind::Sector, 0xCAFEF00D, 0};
    PutVolumeStamp(header, first);
    EXPECT_EQ(LostVolumeStampOf(header).kind, VolumeStampKind::None);
    EXPECT_EQ(RaidSetStampOf(header).members, 0);
    const std::vector<uint8_t> before = header;

    const VolumeStamp lost{VolumeStampKind::Fat, 0x2024C0DE, 131072, 6, 2048, 131072};
    const RaidSetStamp raid{RAID_LEVEL_5, 2, 1, 3, 128, 0x89ABCDEF, true, 0x01234567};
    PutLostVolumeStamp(header, lost);
    bytes::PutLe64(header, scaninfo_header::kSourceDiskSectors, 266240);
    PutRaidSetStamp(header, raid);
    EXPECT_EQ(header[266], 1);
    EXPECT_EQ(bytes::Le64(header, 267), 0x2024C0DEu);
    EXPECT_EQ(bytes::Le64(header, 275), 131072u);
    EXPECT_EQ(bytes::Le64(header, 283), 6u);
    EXPECT_EQ(bytes::Le64(header, 291), 2048u);
    EXPECT_EQ(bytes::Le64(header, 299), 131072u);
    EXPECT_EQ(bytes::Le64(header, 980), 266240u);
    EXPECT_EQ(header[988], RAID_LEVEL_5);
    EXPECT_EQ(header[989], 2);
    EXPECT_EQ(header[990], 1);
    EXPECT_EQ(header[991], 3);
    EXPECT_EQ(bytes::Le32(header, 992), 128u);
    EXPECT_EQ(bytes::Le32(header, 996), 0x89ABCDEFu);
    EXPECT_EQ(header[1001], 1);
    EXPECT_EQ(bytes::Le32(header, 1002), 0x01234567u);
    for (size_t i = 0; i < header.size(); ++i) {
        const bool field = (i >= 266 && i < 307) || (i >= 980 && i < 1006);
        if (!field) {
            EXPECT_EQ(header[i], before[i]) << "byte " << i;
        }
    }
    EXPECT_TRUE(HasSavedSignatures(header));
    EXPECT_EQ(VolumeStampOf(header), first);
    EXPECT_EQ(LostVolumeStampOf(header), lost);
    EXPECT_EQ(RaidSetStampOf(header), raid);
}

// A lost volume is stamped by the sector the search recognises it by: its
// boot sector where the first sector still holds one, else the backup copy
// (FAT32 at 6, exFAT at 12, NTFS at the volume's size), else what the deep
// search infers it from (the NTFS $MFT record, the first FAT sector), else
// the first sector as it is. Volumes made by mkfs.fat, mkfs.exfat and
// mkntfs, read with their first sector blank (the serial checked against
// blkid's UUID of the intact volume).
TEST(VolumeStamp, LostVolumeStampedWhereTheSearchRecognisesIt) {
    REQUIRE_TOOL("blkid");
    constexpr uint64_t kStart = 2048;
    struct Case {
        const char* what;
        const char* image;
        uint8_t fsCode;
        uint64_t sectors;  // as the search lists the volume
        bool blankFirst;   // the first sector reads as zeros
        bool onlyFirst;    // nothing but the first sector can be read
        VolumeStampKind kind;
        uint64_t at;  // 0 for the MFT case: the boot sector's $MFT sector
        bool bootSerial;
    } cases[] = {
        {"FAT32 with its boot sector", "fat32.img", FS_CODE_FAT32, 131072, false, false, VolumeStampKind::Fat, 0, true},
        {"FAT32 by its backup", "fat32.img", FS_CODE_FAT32, 131072, true, false, VolumeStampKind::Fat, 6, true},
        {"exFAT by its backup", "exfat.img", FS_CODE_EXFAT, 65536, true, false, VolumeStampKind::Exfat, 12, true},
        {"NTFS by its backup", "ntfs.img", FS_CODE_NTFS, 65535, true, false, VolumeStampKind::Ntfs, 65535, true},
        {"NTFS inferred from $MFT", "ntfs.img", FS_CODE_NTFS, 67584, true, false, VolumeStampKind::Sector, 0, false},
        {"FAT16 rebuilt from its FAT", "fat16.img", FS_CODE_FAT16, 65536, true, false, VolumeStampKind::Sector, 0,
         false},
        {"nothing else readable", "fat16.img", FS_CODE_FAT16, 65536, true, true, VolumeStampKind::Sector, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto image = test::FixtureImage(c.image);
        if (image.empty()) GTEST_SKIP() << test::FixtureMissingReason(c.image);
        const std::vector<uint8_t> boot = SectorOf(image, 0);
        ASSERT_EQ(boot.size(), 512u);
        VolumeDetail v;
        v.fsCode = c.fsCode;
        v.startSector = kStart;
        v.sectorCount = c.sectors;
        v.reservedSectors = fatboot::ReadBpb(boot).reservedSectors;
        v.mftSector = bytes::Le64(boot, 0x30) * boot[13];
        uint64_t expectedAt = c.at;
        if (c.kind == VolumeStampKind::Sector && !c.onlyFirst)
            expectedAt = c.fsCode == FS_CODE_NTFS ? v.mftSector : v.reservedSectors;
        const SectorAtOffset read = [&](uint64_t offset) -> std::vector<uint8_t> {
            if (offset == 0 && c.blankFirst) return std::vector<uint8_t>(512, 0);
            if (offset != 0 && c.onlyFirst) return {};
            return SectorOf(image, offset);
        };
        const VolumeStamp stamp = StampOfLostVolume(v, kStart, read);
        EXPECT_EQ(stamp.kind, c.kind);
        EXPECT_EQ(stamp.at, expectedAt);
        EXPECT_EQ(stamp.volumeStart, kStart);
        EXPECT_EQ(stamp.volumeSectors, c.sectors);
        if (c.bootSerial) {
            EXPECT_EQ(stamp.serial, BlkidSerial(image.string(), 0));
            EXPECT_EQ(stamp.sectors, StampOfFirstSector(boot).sectors);
        } else {
            // The checksum of the sector it was taken from.
            EXPECT_EQ(stamp.serial, StampOfFirstSector(read(expectedAt)).serial);
        }
    }
}

// An exFAT volume of 4096-byte sectors keeps its backup boot sector at its
// own sector 12: sector 96 of 512 bytes, where a lost one is stamped.
TEST(VolumeStamp, LostExfatOf4KiBSectorsStampedByItsBackup) {
    std::vector<uint8_t> backup(512, 0);
    std::memcpy(backup.data() + 3, "EXFAT   ", 8);
    bytes::PutLe64(backup, exfatboot::kVolumeLength, 16384);
    bytes::PutLe32(backup, exfatboot::kSerial, 0x1234ABCD);
    backup[exfatboot::kBytesPerSectorShift] = 12;
    backup[510] = 0x55;
    backup[511] = 0xAA;
    VolumeDetail v;
    v.fsCode = FS_CODE_EXFAT;
    v.startSector = 2048;
    v.sectorCount = 131072;
    const VolumeStamp stamp = StampOfLostVolume(
        v, 2048, [&](uint64_t offset) { return offset == 96 ? backup : std::vector<uint8_t>(512, 0); });
    EXPECT_EQ(stamp.kind, VolumeStampKind::Exfat);
    EXPECT_EQ(stamp.at, 96u);
    EXPECT_EQ(stamp.serial, 0x1234ABCDu);
}

TEST(VolumeStamp, LoadAcceptsOnlyTheRecordedVolume) {
    const VolumeStamp fat{VolumeStampKind::Fat, 0x2024C0DE, 131072};
    const VolumeStamp otherSerial{VolumeStampKind::Fat, 0x0BADF00D, 131072};
    const VolumeStamp otherSize{VolumeStampKind::Fat, 0x2024C0DE, 131071};
    const VolumeStamp sameNumbersNtfs{VolumeStampKind::Ntfs, 0x2024C0DE, 131072};
    const VolumeStamp unreadable{VolumeStampKind::Unreadable, 0, 0};
    const VolumeStamp none{};
    const VolumeStamp unknownKind{static_cast<VolumeStampKind>(9), 0x2024C0DE, 131072};
    struct Case {
        const char* what;
        VolumeStamp saved, now;
        bool match;
    } cases[] = {
        {"the same volume", fat, fat, true},
        {"another serial", fat, otherSerial, false},
        {"another size", fat, otherSize, false},
        {"another file system", fat, sameNumbersNtfs, false},
        {"readable then, not now", fat, unreadable, false},
        {"unreadable then and now", unreadable, unreadable, true},
        {"unreadable then, readable now", unreadable, fat, true},
        {"no stamp recorded, readable", none, fat, true},
        {"no stamp recorded, unreadable", none, unreadable, false},
        {"a kind this program never writes", unknownKind, fat, false},
    };
    for (const Case& c : cases) EXPECT_EQ(StampsMatch(c.saved, c.now), c.match) << c.what;

    // A lost volume's stamp holds for the sector it was taken at and the
    // volume's place and size as the load sees them.
    const VolumeStamp lost{VolumeStampKind::Fat, 0x2024C0DE, 131072, 6, 2048, 131072};
    VolumeStamp lostAt = lost, lostStart = lost, lostSize = lost;
    lostAt.at = 0;
    lostStart.volumeStart = 4096;
    lostSize.volumeSectors = 131071;
    EXPECT_TRUE(StampsMatch(lost, lost));
    EXPECT_FALSE(StampsMatch(lost, lostAt));
    EXPECT_FALSE(StampsMatch(lost, lostStart));
    EXPECT_FALSE(StampsMatch(lost, lostSize));
}

// The members of a RAID set are told by identity, order, data start and
// which ones are missing.
TEST(VolumeStamp, RaidMemberDigestTellsSetsApart) {
    const RaidMemberStamp a{true, "member-0.img\n", 0}, b{true, "member-1.img\n", 0}, missing{};
    RaidMemberStamp aLater = a;
    aLater.dataStart = 2048;
    const std::vector<RaidMemberStamp> set{a, b};
    const uint32_t digest = RaidMemberDigest(set, 0);
    EXPECT_EQ(RaidMemberDigest(std::vector<RaidMemberStamp>{a, b}, 0), digest);
    struct Case {
        const char* what;
        std::vector<RaidMemberStamp> members;
        uint64_t extra;
    } others[] = {
        {"another order", {b, a}, 0},
        {"a member missing", {a, missing}, 0},
        {"another data start", {aLater, b}, 0},
        {"another LDM volume", {a, b}, 1},
        {"one member more", {a, b, missing}, 0},
    };
    for (const Case& c : others) EXPECT_NE(RaidMemberDigest(c.members, c.extra), digest) << c.what;
}

// A set is the scanned one when its members' content is the same too; a
// file written before the content digest is checked as it was then.
TEST(VolumeStamp, RaidContentDigestTellsMembersApart) {
    const RaidMemberStamp a{true, "member-0.img\n", 0, 40960, 0x1111}, b{true, "member-1.img\n", 0, 40960, 0x2222};
    RaidMemberStamp other = a, larger = a;
    other.content = 0x3333;
    larger.sectors = 40961;
    const std::vector<RaidMemberStamp> set{a, b};
    const RaidSetStamp saved{RAID_LEVEL_5, 2, 1, 2, 128, RaidMemberDigest(set, 0), true, *RaidContentDigest(set)};
    RaidSetStamp older = saved;
    older.contentStamped = false;
    older.contentDigest = 0;
    for (const auto& members : {std::vector<RaidMemberStamp>{other, b}, std::vector<RaidMemberStamp>{larger, b}}) {
        RaidSetStamp now = saved;
        now.contentDigest = RaidContentDigest(members).value_or(0);
        EXPECT_EQ(now.memberDigest, RaidMemberDigest(members, 0));
        EXPECT_FALSE(RaidSetsMatch(saved, now));
        EXPECT_TRUE(RaidSetsMatch(older, now));
    }
    EXPECT_TRUE(RaidSetsMatch(saved, saved));
    // A member that cannot be read now leaves the content unknown, not another.
    RaidMemberStamp unread = a;
    unread.content.reset();
    EXPECT_FALSE(RaidContentDigest(std::vector<RaidMemberStamp>{unread, b}).has_value());
    RaidSetStamp unknown = saved;
    unknown.contentStamped = false;
    EXPECT_TRUE(RaidSetsMatch(saved, unknown));
}

}  // namespace
}  // namespace morvane
