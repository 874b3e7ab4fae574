// The FAT boot-sector reader: the parameter block's fields and the
// engine's plausibility test, on hand-made sectors and on boot sectors
// written by mkfs.fat; and the cluster-size rule.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>

#include "TestPaths.h"
#include "formats/ClusterSize.h"
#include "formats/FatBootSector.h"

namespace morvane {
namespace {

struct BootFields {
    uint8_t sectorsPerCluster = 8;
    uint16_t reserved = 1;
    uint16_t rootEntries = 512;
    uint16_t sectorsPerFat16 = 0;
    uint32_t sectorsPerFat32 = 0;
    uint32_t rootCluster = 0;
    uint8_t media = 0xF8;
};

std::array<uint8_t, 512> MakeBoot(const BootFields& f) {
    std::array<uint8_t, 512> s{};
    s[13] = f.sectorsPerCluster;
    s[14] = static_cast<uint8_t>(f.reserved);
    s[15] = static_cast<uint8_t>(f.reserved >> 8);
    s[17] = static_cast<uint8_t>(f.rootEntries);
    s[18] = static_cast<uint8_t>(f.rootEntries >> 8);
    s[21] = f.media;
    s[22] = static_cast<uint8_t>(f.sectorsPerFat16);
    s[23] = static_cast<uint8_t>(f.sectorsPerFat16 >> 8);
    for (int i = 0; i < 4; ++i) {
        s[36 + i] = static_cast<uint8_t>(f.sectorsPerFat32 >> (8 * i));
        s[44 + i] = static_cast<uint8_t>(f.rootCluster >> (8 * i));
    }
    return s;
}

TEST(ClassifyFatBootSector, CasesTable) {
    struct Case {
        const char* name;
        BootFields f;
        int result;
        uint8_t kind;
        uint32_t endOfChain;
    };
    const Case cases[] = {
        {"FAT32 32 reserved, 8 spc, 1000 per FAT, root 2", {8, 32, 0, 0, 1000, 2}, 1, fatboot::kKindFat32, 0x0FFFFFF8},
        {"FAT32 with root cluster 0", {8, 32, 0, 0, 1000, 0}, 0, fatboot::kKindFat32, 0x0FFFFFF8},
        {"FAT32 with root cluster 1", {8, 32, 0, 0, 1000, 1}, 0, fatboot::kKindFat32, 0x0FFFFFF8},
        {"FAT32 with 266 sectors per FAT", {8, 32, 0, 0, 266, 2}, 0, fatboot::kKindFat32, 0x0FFFFFF8},
        {"FAT32 with 267 sectors per FAT", {8, 32, 0, 0, 267, 2}, 1, fatboot::kKindFat32, 0x0FFFFFF8},
        {"FAT16 with 256 sectors per FAT", {4, 1, 512, 256}, 1, fatboot::kKindFat16, 0xFFF8},
        {"FAT16 with 32 reserved sectors", {32, 32, 512, 256}, 1, fatboot::kKindFat16, 0xFFF8},
        {"FAT16 with 270 sectors per FAT", {4, 1, 512, 270}, 0, fatboot::kKindFat16, 0xFFF8},
        {"FAT16 with 265 sectors per FAT", {4, 1, 512, 265}, 1, fatboot::kKindFat16, 0xFFF8},
        {"FAT12 at 12 sectors per FAT", {1, 1, 224, 12}, 1, fatboot::kKindFat12, 0xFF8},
        {"FAT16 at 13 sectors per FAT", {1, 1, 224, 13}, 1, fatboot::kKindFat16, 0xFFF8},
        {"128 sectors per cluster", {128, 1, 512, 100}, 1, fatboot::kKindFat16, 0xFFF8},
        // A damaged per-FAT word read sign-extended is huge, never FAT12.
        {"FAT16 with per-FAT word 0x8000", {4, 1, 512, 0x8000}, 0, fatboot::kKindFat16, 0xFFF8},
    };
    for (const Case& c : cases) {
        FatBootInfo info;
        auto s = MakeBoot(c.f);
        EXPECT_EQ(ClassifyFatBootSector(info, s.data()), c.result) << c.name;
        EXPECT_EQ(info.fatKind, c.kind) << c.name;
        EXPECT_EQ(info.endOfChain, c.endOfChain) << c.name;
        EXPECT_EQ(info.sectorsPerCluster, c.f.sectorsPerCluster) << c.name;
    }
}

TEST(ClassifyFatBootSector, FieldsOfFat16AndFat32) {
    FatBootInfo info;
    auto s16 = MakeBoot({4, 4, 512, 200, 0, 0, 0xF0});
    ASSERT_EQ(ClassifyFatBootSector(info, s16.data()), 1);
    EXPECT_EQ(info.reservedSectors, 4);
    EXPECT_EQ(info.rootDirSectors, 32);
    EXPECT_EQ(info.sectorsPerFat, 200u);
    EXPECT_EQ(info.rootCluster, 0u);
    EXPECT_EQ(info.mediaByte, 0xF0);

    auto s32 = MakeBoot({16, 38, 512, 0, 0x12345, 7});
    ASSERT_EQ(ClassifyFatBootSector(info, s32.data()), 1);
    EXPECT_EQ(info.reservedSectors, 38);
    EXPECT_EQ(info.rootDirSectors, 0);  // FAT32 has no fixed root directory
    EXPECT_EQ(info.sectorsPerFat, 0x12345u);
    EXPECT_EQ(info.rootCluster, 7u);
}

TEST(ClassifyFatBootSector, BadClusterSizeFailsAtOnce) {
    for (uint8_t spc : {0, 3, 5, 6, 7, 9, 255}) {
        FatBootInfo info;
        info.sectorsPerFat = 0xDEAD;
        auto s = MakeBoot({spc, 32, 0, 0, 1000, 2});
        EXPECT_EQ(ClassifyFatBootSector(info, s.data()), 0) << int(spc);
        EXPECT_EQ(info.fatKind, fatboot::kKindFat16);
        EXPECT_EQ(info.sectorsPerCluster, spc);
        EXPECT_EQ(info.sectorsPerFat, 0xDEADu);  // nothing further filled
    }
}

// Boot sectors written by mkfs.fat for each FAT size.
TEST(ClassifyFatBootSector, SectorsWrittenByMkfsFat) {
    if (std::system("command -v mkfs.fat >/dev/null 2>&1") != 0) SKIP_UNLESS_CI() << "mkfs.fat is not installed";
    test::TempDir dir;
    struct Case {
        int fatBits;
        int sizeKiB;
        int spc;
        uint8_t kind;
    };
    const Case cases[] = {
        {12, 4096, 4, fatboot::kKindFat12}, {16, 65536, 4, fatboot::kKindFat16}, {32, 262144, 1, fatboot::kKindFat32}};
    for (const Case& c : cases) {
        const std::string img = (dir.path() / ("fat" + std::to_string(c.fatBits) + ".img")).string();
        const std::string cmd = "mkfs.fat -C -F " + std::to_string(c.fatBits) + " -s " + std::to_string(c.spc) + " '" +
                                img + "' " + std::to_string(c.sizeKiB) + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::array<uint8_t, 512> boot{};
        std::ifstream in(img, std::ios::binary);
        in.read(reinterpret_cast<char*>(boot.data()), 512);
        FatBootInfo info;
        EXPECT_EQ(ClassifyFatBootSector(info, boot.data()), 1) << c.fatBits;
        EXPECT_EQ(info.fatKind, c.kind) << c.fatBits;
        EXPECT_EQ(info.sectorsPerCluster, c.spc) << c.fatBits;
        if (c.fatBits == 32) {
            EXPECT_EQ(info.rootCluster, 2u);
        }
    }
}


// A FAT image made by mkfs.fat, its first sector read back.
std::array<uint8_t, 512> MkfsFatBoot(const test::TempDir& dir, const std::string& options, int sizeKiB) {
    std::array<uint8_t, 512> boot{};
    const std::string img = (dir.path() / "bpb.img").string();
    std::remove(img.c_str());
    const std::string cmd =
        "mkfs.fat -C " + options + " '" + img + "' " + std::to_string(sizeKiB) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return boot;
    std::ifstream in(img, std::ios::binary);
    in.read(reinterpret_cast<char*>(boot.data()), 512);
    return boot;
}

// The fields of parameter blocks mkfs.fat wrote, as mkfs.fat was told them
// (-a: no alignment, so the reserved count stays as given).
TEST(FatBpb, FieldsWrittenByMkfsFat) {
    if (std::system("command -v mkfs.fat >/dev/null 2>&1") != 0) SKIP_UNLESS_CI() << "mkfs.fat is not installed";
    test::TempDir dir;
    struct Case {
        const char* options;
        int sizeKiB;
        uint8_t spc;
        uint16_t reserved;
        uint8_t fats;
        uint32_t serial;
        bool fat32;
    };
    const Case cases[] = {
        {"-a -F 12 -s 4 -R 2 -f 2 -i 12345678", 4096, 4, 2, 2, 0x12345678, false},
        {"-a -F 16 -s 8 -R 4 -f 1 -i 0BADF00D", 65536, 8, 4, 1, 0x0BADF00D, false},
        {"-a -F 32 -s 1 -R 40 -f 2 -i CAFEBABE", 262144, 1, 40, 2, 0xCAFEBABE, true},
    };
    for (const Case& c : cases) {
        const auto boot = MkfsFatBoot(dir, c.options, c.sizeKiB);
        const fatboot::Bpb bpb = fatboot::ReadBpb(boot);
        EXPECT_TRUE(fatboot::HasBootSignature(boot)) << c.options;
        EXPECT_EQ(bpb.bytesPerSector, 512) << c.options;
        EXPECT_TRUE(fatboot::IsSectorSize(bpb.bytesPerSector)) << c.options;
        EXPECT_EQ(bpb.sectorsPerCluster, c.spc) << c.options;
        EXPECT_EQ(bpb.reservedSectors, c.reserved) << c.options;
        EXPECT_EQ(bpb.fatCount, c.fats) << c.options;
        EXPECT_EQ(bpb.TotalSectors(), uint64_t(c.sizeKiB) * 2) << c.options;
        EXPECT_EQ(bpb.ExtSignatureAt(), c.fat32 ? fatboot::kExtSignature32 : fatboot::kExtSignature16) << c.options;
        EXPECT_EQ(boot[bpb.ExtSignatureAt()], 0x29) << c.options;
        EXPECT_EQ(bytes::Le32(boot, bpb.ExtSignatureAt() + fatboot::kSerialAfterSignature), c.serial) << c.options;
        EXPECT_EQ(bpb.rootEntries == 0, c.fat32) << c.options;
        EXPECT_EQ(bpb.sectorsPerFat16 == 0, c.fat32) << c.options;
        if (c.fat32) {
            EXPECT_EQ(bpb.rootCluster32, 2u);
        }
        const size_t typeText = c.fat32 ? fatboot::kTypeText32 : fatboot::kTypeText16;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.data()) + typeText, 3), "FAT") << c.options;
    }
}

// Fields that do not lie inside the span read as 0; the 16-bit total wins.
TEST(FatBpb, ShortSpansAndTotals) {
    std::array<uint8_t, 40> head{};
    head[13] = 8;
    head[19] = 0x34;
    head[20] = 0x12;
    head[32] = 0xFF;
    EXPECT_EQ(fatboot::ReadBpb(head).TotalSectors(), 0x1234u);
    head[19] = head[20] = 0;
    EXPECT_EQ(fatboot::ReadBpb(head).TotalSectors(), 0xFFu);
    const fatboot::Bpb cut = fatboot::ReadBpb(std::span<const uint8_t>(head).first(14));
    EXPECT_EQ(cut.sectorsPerCluster, 8);
    EXPECT_EQ(cut.reservedSectors, 0);
    EXPECT_EQ(cut.sectorsPerFat32, 0u);
    EXPECT_FALSE(fatboot::HasBootSignature(head));
}

TEST(ClusterSize, TheRuleAsATable) {
    struct Case {
        uint64_t sectors;
        uint64_t largest;
        bool ok;
    };
    const Case cases[] = {
        {0, 128, false},  {1, 128, true},   {2, 128, true},   {3, 128, false}, {64, 128, true},
        {128, 128, true}, {255, 128, false}, {256, 128, false}, {256, 512, true}, {512, 512, true},
        {1024, 512, false}, {uint64_t{1} << 40, UINT64_MAX, true}, {(uint64_t{1} << 40) + 1, UINT64_MAX, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsClusterSize(c.sectors, c.largest), c.ok) << c.sectors << " " << c.largest;
    EXPECT_EQ(kMaxSectorsPerCluster, 128u);
    for (uint64_t bps : {0, 256, 511, 512, 1024, 1536, 2048, 4096, 8192})
        EXPECT_EQ(fatboot::IsSectorSize(bps), bps == 512 || bps == 1024 || bps == 2048 || bps == 4096) << bps;
}

}  // namespace
}  // namespace morvane
