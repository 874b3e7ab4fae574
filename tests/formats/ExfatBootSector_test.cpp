// The exFAT boot-sector reader on boot regions mkfs.exfat wrote, and on
// short and damaged sectors.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "formats/ExfatBootSector.h"
#include "platform/ByteReader.h"

using namespace morvane;

namespace {

// The first 24 sectors of a volume mkfs.exfat made: both boot regions.
std::vector<uint8_t> MkfsExfat(const test::TempDir& dir, int mib, const std::string& options) {
    const std::string img = (dir.path() / "exfat.img").string();
    const test::CommandRun run = test::RunShell("rm -f '" + img + "' && truncate -s " + std::to_string(mib) + "M '" +
                                                img + "' && mkfs.exfat " + options + " '" + img + "' >/dev/null");
    if (run.status != 0) return {};
    std::ifstream in(img, std::ios::binary);
    std::vector<uint8_t> region(24 * 512);
    in.read(reinterpret_cast<char*>(region.data()), static_cast<std::streamsize>(region.size()));
    return in ? region : std::vector<uint8_t>{};
}

TEST(ExfatBoot, FieldsAndChecksumMkfsExfatWrote) {
    REQUIRE_TOOL("mkfs.exfat");
    test::TempDir dir;
    struct Case {
        int mib;
        const char* options;
        uint8_t clusterShift;
    };
    const Case cases[] = {{64, "-c 4K", 3}, {32, "-c 32K", 6}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> region = MkfsExfat(dir, c.mib, c.options);
        ASSERT_FALSE(region.empty()) << c.options;
        const std::span<const uint8_t> boot = std::span<const uint8_t>(region).first(512);
        EXPECT_TRUE(exfatboot::HasOemId(boot, true));
        const exfatboot::Boot b = exfatboot::ReadBoot(boot);
        EXPECT_EQ(b.volumeLength, uint64_t(c.mib) * 2048) << c.options;
        EXPECT_EQ(b.bytesPerSectorShift, 9) << c.options;
        EXPECT_EQ(b.sectorsPerClusterShift, c.clusterShift) << c.options;
        EXPECT_GE(b.fatOffset, 24u) << c.options;
        EXPECT_GE(b.heapOffset, b.fatOffset + b.fatLength) << c.options;
        EXPECT_LE(b.heapOffset + (uint64_t{b.clusterCount} << c.clusterShift), b.volumeLength) << c.options;
        EXPECT_GE(b.rootCluster, 2u) << c.options;
        // The checksum sector repeats the sum of the 11 before it, in both regions.
        const uint32_t sum = exfatboot::BootChecksum(region, 512);
        for (size_t i = 11 * 512; i < 12 * 512; i += 4) EXPECT_EQ(bytes::Le32(region, i), sum) << i;
        const std::span<const uint8_t> backup = std::span<const uint8_t>(region).subspan(12 * 512);
        EXPECT_EQ(exfatboot::BootChecksum(backup, 512), sum);
        EXPECT_EQ(exfatboot::ReadBoot(backup).clusterCount, b.clusterCount);
        EXPECT_EQ(exfatboot::ReadBoot(backup).serial, b.serial);
    }
}

TEST(ExfatBoot, ShortAndDamagedSectorsAsATable) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool oem, oemFull;
        uint64_t volumeLength;
    };
    std::vector<uint8_t> full(512, 0);
    std::copy_n("EXFAT   ", 8, full.begin() + 3);
    bytes::PutLe64(full, 72, 0x123456789);
    std::vector<uint8_t> lower = full;
    lower[3] = 'e';
    std::vector<uint8_t> noBlanks = full;
    noBlanks[8] = 'X';
    const Case cases[] = {
        {"whole sector", full, true, true, 0x123456789},
        {"lower case", lower, false, false, 0x123456789},
        {"other text after EXFAT", noBlanks, true, false, 0x123456789},
        {"cut after the OEM id", std::vector<uint8_t>(full.begin(), full.begin() + 11), true, true, 0},
        {"cut inside the OEM id", std::vector<uint8_t>(full.begin(), full.begin() + 6), false, false, 0},
        {"empty", {}, false, false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exfatboot::HasOemId(c.bytes), c.oem) << c.name;
        EXPECT_EQ(exfatboot::HasOemId(c.bytes, true), c.oemFull) << c.name;
        EXPECT_EQ(exfatboot::ReadBoot(c.bytes).volumeLength, c.volumeLength) << c.name;
    }
    // The flags and the percent in use do not count.
    std::vector<uint8_t> region(12 * 512, 7);
    const uint32_t sum = exfatboot::BootChecksum(region, 512);
    region[106] = region[107] = region[112] = 0;
    EXPECT_EQ(exfatboot::BootChecksum(region, 512), sum);
    region[105] = 0;
    EXPECT_NE(exfatboot::BootChecksum(region, 512), sum);
}

}  // namespace
