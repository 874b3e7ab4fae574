// The stamp a saved scan records of its volume's first sector: the volume
// serial and the file system's own sector count of FAT12/16/32, NTFS and
// exFAT boot sectors made by mkfs.fat, mkntfs and mkfs.exfat (the serial
// checked against blkid's UUID), a checksum of any other sector, and the
// rule a load applies to the stamp it reads against the recorded one.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "platform/ByteReader.h"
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
}

}  // namespace
}  // namespace morvane
