// The FAT entry reader and the directory-entry reader over hand-made bytes:
// entries read from a piece of the table equal those read from the whole
// table, FAT12 entries that straddle a sector included, and nothing outside
// the bytes given is read; and over the tables and directories mkfs.fat and
// mtools write.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "formats/FatBootSector.h"
#include "formats/FatDirectory.h"
#include "formats/FatTable.h"

namespace morvane {
namespace {

using fattable::DecodeFatEntry;
using fattable::DecodeFatEntryAt;
using fattable::FatEntryOffset;

// A FAT12 table of two sectors whose entry n holds (n * 7 + 3) & 0xFFF.
std::vector<uint8_t> Fat12Table() {
    std::vector<uint8_t> t(1024, 0);
    for (uint64_t n = 0; n < 682; ++n) {
        const uint32_t v = (n * 7 + 3) & 0xFFF;
        const size_t at = FatEntryOffset(fatboot::kKindFat12, n);
        if (n & 1) {
            t[at] = static_cast<uint8_t>((t[at] & 0x0F) | ((v & 0x0F) << 4));
            t[at + 1] = static_cast<uint8_t>(v >> 4);
        } else {
            t[at] = static_cast<uint8_t>(v);
            t[at + 1] = static_cast<uint8_t>((t[at + 1] & 0xF0) | (v >> 8));
        }
    }
    return t;
}

TEST(FatTable, EntriesOfAPieceOfTheTable) {
    const std::vector<uint8_t> table = Fat12Table();
    const std::span<const uint8_t> whole(table);
    const std::span<const uint8_t> second = whole.subspan(512);  // the table's second sector
    uint32_t v = 0;
    for (uint64_t n : {2u, 3u, 340u, 341u, 342u, 343u, 681u}) {
        ASSERT_TRUE(DecodeFatEntry(whole, fatboot::kKindFat12, n, v)) << n;
        EXPECT_EQ(v, (n * 7 + 3) & 0xFFF) << n;
    }
    // Entry 341 starts in the last byte of the first sector: the first
    // sector alone does not hold it, the second does not hold its start.
    EXPECT_EQ(FatEntryOffset(fatboot::kKindFat12, 341), 511u);
    EXPECT_FALSE(DecodeFatEntryAt(whole.first(512), 511, fatboot::kKindFat12, 341, v));
    for (uint64_t n : {342u, 343u, 681u}) {
        ASSERT_TRUE(DecodeFatEntryAt(second, FatEntryOffset(fatboot::kKindFat12, n) - 512, fatboot::kKindFat12, n, v));
        EXPECT_EQ(v, (n * 7 + 3) & 0xFFF) << n;
    }
    EXPECT_FALSE(DecodeFatEntry(whole, fatboot::kKindFat12, 683, v));
    // FAT16 and FAT32 entries at 2n and 4n; FAT32 keeps the low 28 bits.
    const std::array<uint8_t, 8> b{0x34, 0x12, 0x78, 0x56, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(DecodeFatEntryAt(b, 2, fatboot::kKindFat16, 1, v));
    EXPECT_EQ(v, 0x5678u);
    ASSERT_TRUE(DecodeFatEntry(b, fatboot::kKindFat32, 1, v));
    EXPECT_EQ(v, 0x0FFFFFFFu);
    EXPECT_FALSE(DecodeFatEntryAt(b, 6, fatboot::kKindFat32, 1, v));
}

TEST(FatDirectory, SubdirectoryStart) {
    std::array<uint8_t, 64> c{};
    std::memcpy(c.data(), ".          ", 11);
    std::memcpy(c.data() + 32, "..         ", 11);
    EXPECT_TRUE(fatdir::IsDirectoryStart(c));
    EXPECT_TRUE(fatdir::StartsWithDotEntry(c));
    EXPECT_FALSE(fatdir::IsDirectoryStart(std::span<const uint8_t>(c).first(63)));  // ".." not wholly inside
    // "..X": an ordinary name.
    c[33] = 'X';
    EXPECT_FALSE(fatdir::IsDirectoryStart(c));
    EXPECT_TRUE(fatdir::StartsWithDotEntry(c));
    std::memcpy(c.data(), ".HIDDEN    ", 11);
    EXPECT_FALSE(fatdir::StartsWithDotEntry(c));
    EXPECT_FALSE(fatdir::StartsWithDotEntry(std::span<const uint8_t>(c).first(7)));
}

// Where each entry's first byte lies, read back: the first entry at or
// after every byte of a table, the bytes a reading takes, and the marks.
TEST(FatTable, FirstEntryFromEveryByteAndTheMarks) {
    struct Case {
        uint8_t type;
        size_t entryBytes;
        uint32_t bad;
        uint32_t end;
    };
    const Case cases[] = {{fatboot::kKindFat12, 2, 0xFF7, 0xFF8},
                          {fatboot::kKindFat16, 2, 0xFFF7, 0xFFF8},
                          {fatboot::kKindFat32, 4, 0x0FFFFFF7, 0x0FFFFFF8}};
    for (const Case& c : cases) {
        EXPECT_EQ(fattable::FatEntryBytes(c.type), c.entryBytes);
        EXPECT_EQ(fattable::FatBadCluster(c.type), c.bad);
        EXPECT_EQ(fattable::FatEndOfChain(c.type), c.end);
        for (uint64_t byte = 0; byte < 2048; ++byte) {
            const uint64_t n = fattable::FirstEntryFrom(c.type, byte);
            EXPECT_GE(FatEntryOffset(c.type, n), byte) << int{c.type} << " " << byte;
            if (n > 0) {
                EXPECT_LT(FatEntryOffset(c.type, n - 1), byte) << int{c.type} << " " << byte;
            }
        }
    }
    EXPECT_TRUE(fattable::HasMediaSignature(std::array<uint8_t, 3>{0xF0, 0xFF, 0xFF}));
    EXPECT_FALSE(fattable::HasMediaSignature(std::array<uint8_t, 2>{0xF8, 0xFF}));  // too short
}

// One 32-byte entry: name, attribute, first cluster (high and low word).
std::array<uint8_t, 32> Entry(const char* name11, uint8_t attr, uint32_t cluster) {
    std::array<uint8_t, 32> e{};
    std::memcpy(e.data(), name11, 11);
    e[fatdir::kAttribute] = attr;
    e[fatdir::kClusterHigh] = static_cast<uint8_t>(cluster >> 16);
    e[fatdir::kClusterHigh + 1] = static_cast<uint8_t>(cluster >> 24);
    e[fatdir::kClusterLow] = static_cast<uint8_t>(cluster);
    e[fatdir::kClusterLow + 1] = static_cast<uint8_t>(cluster >> 8);
    return e;
}

TEST(FatDirectory, EntryFieldsAsATable) {
    struct Case {
        const char* what;
        std::array<uint8_t, 32> entry;
        size_t size;  // bytes of the entry given
        uint32_t cluster;
        uint32_t clusterLow;
        bool directory;
        bool dotEntry;
    };
    const Case cases[] = {
        {"file", Entry("README  TXT", fatdir::kAttrArchive, 0x00012345), 32, 0x00012345, 0x2345, false, false},
        {"directory", Entry("SUB        ", fatdir::kAttrDirectory, 7), 32, 7, 7, true, false},
        {"dot", Entry(".          ", fatdir::kAttrDirectory, 7), 32, 7, 7, true, true},
        {"dot dot", Entry("..         ", fatdir::kAttrDirectory | fatdir::kAttrArchive, 0), 32, 0, 0, true, true},
        {"dot dot file", Entry("..         ", fatdir::kAttrArchive, 3), 32, 3, 3, false, false},
        {"dot name", Entry(".HIDDEN    ", fatdir::kAttrDirectory, 9), 32, 9, 9, true, false},
        {"volume label", Entry("MYDISK     ", fatdir::kAttrVolumeLabel, 0), 32, 0, 0, false, false},
        {"long-name piece", Entry("..         ", fatdir::kAttrLongName, 0), 32, 0, 0, false, false},
        // Cut short: no test holds, and a field outside the bytes reads 0.
        {"cut before the size", Entry(".          ", fatdir::kAttrDirectory, 0x00050006), 28, 0x00050006, 6, false,
         false},
        {"cut inside the low word", Entry("SUB        ", fatdir::kAttrDirectory, 0x00050006), 27, 0x00050000, 0, false,
         false},
        {"cut inside the high word", Entry("SUB        ", fatdir::kAttrDirectory, 0x00050006), 21, 0, 0, false, false},
        {"nothing", Entry("SUB        ", fatdir::kAttrDirectory, 5), 0, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        const std::span<const uint8_t> e = std::span<const uint8_t>(c.entry).first(c.size);
        EXPECT_EQ(fatdir::FirstCluster(e), c.cluster) << c.what;
        EXPECT_EQ(fatdir::FirstClusterLow(e), c.clusterLow) << c.what;
        EXPECT_EQ(fatdir::IsDirectoryAttribute(e), c.directory) << c.what;
        EXPECT_EQ(fatdir::IsDotEntry(e), c.dotEntry) << c.what;
    }
}

TEST(FatDirectory, OpensWithDotsIsTheLooseTest) {
    std::array<uint8_t, 64> c{};
    c[0] = '.';
    c[32] = '.';
    c[33] = '.';
    EXPECT_TRUE(fatdir::OpensWithDots(c));  // whatever follows the dots
    EXPECT_FALSE(fatdir::IsDirectoryStart(c));
    EXPECT_FALSE(fatdir::OpensWithDots(std::span<const uint8_t>(c).first(33)));
    c[33] = 'X';
    EXPECT_FALSE(fatdir::OpensWithDots(c));
}

// The root directory and a subdirectory written by mkfs.fat and mtools, for
// FAT16 (first cluster in the low word) and FAT32: the subdirectory's entry
// names the cluster that opens with its "." and ".." entries, "." names
// that cluster, ".." the root (0), and the table ends its chain there.
TEST(FatDirectory, EntriesWrittenByMkfsFatAndMtools) {
    REQUIRE_TOOL("mkfs.fat");
    REQUIRE_TOOL("mmd");
    REQUIRE_TOOL("mcopy");
    test::TempDir dir;
    struct Case {
        int fatBits;
        int sizeKiB;
        uint8_t type;
    };
    const Case cases[] = {{16, 16384, fatboot::kKindFat16}, {32, 34816, fatboot::kKindFat32}};
    for (const Case& c : cases) {
        const std::string img = (dir.path() / ("dir" + std::to_string(c.fatBits) + ".img")).string();
        const std::string text = (dir.path() / "note.txt").string();
        std::ofstream(text) << "twelve bytes";
        const test::CommandRun made = test::RunShell(
            "mkfs.fat -C -F " + std::to_string(c.fatBits) + " -s 1 '" + img + "' " + std::to_string(c.sizeKiB) +
            " >/dev/null && mmd -i '" + img + "' ::/SUB && mcopy -i '" + img + "' '" + text + "' ::/NOTE.TXT");
        ASSERT_EQ(made.status, 0) << made.output;
        std::ifstream in(img, std::ios::binary | std::ios::ate);
        std::vector<uint8_t> disk(static_cast<size_t>(in.tellg()));
        in.seekg(0);
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(disk.data()), static_cast<std::streamsize>(disk.size())));
        const std::span<const uint8_t> d(disk);
        const fatboot::Bpb bpb = fatboot::ReadBpb(d.first(512));
        ASSERT_EQ(bpb.bytesPerSector, 512);
        const uint64_t fatSectors = bpb.sectorsPerFat16 != 0 ? bpb.sectorsPerFat16 : bpb.sectorsPerFat32;
        const uint64_t fatStart = uint64_t{bpb.reservedSectors} * 512;
        const uint64_t rootBytes = uint64_t{bpb.rootEntries} * fatdir::kEntrySize;
        const uint64_t rootStart = fatStart + bpb.fatCount * fatSectors * 512;
        const uint64_t heap = rootStart + rootBytes;
        const uint64_t clusterBytes = uint64_t{bpb.sectorsPerCluster} * 512;
        auto cluster = [&](uint32_t n) {
            return d.subspan(static_cast<size_t>(heap + (n - 2) * clusterBytes), clusterBytes);
        };
        const std::span<const uint8_t> root = c.type == fatboot::kKindFat32 ? cluster(bpb.rootCluster32)
                                                                            : d.subspan(rootStart, rootBytes);
        const bool fat32 = c.type == fatboot::kKindFat32;
        uint32_t sub = 0;
        bool sawNote = false;
        for (size_t at = 0; at + fatdir::kEntrySize <= root.size(); at += fatdir::kEntrySize) {
            const auto e = root.subspan(at, fatdir::kEntrySize);
            if (e[fatdir::kName] == fatdir::kEndMark) break;
            if (fatdir::ShortNameIs(e, "SUB        ")) {
                EXPECT_TRUE(fatdir::IsDirectoryAttribute(e));
                sub = fat32 ? fatdir::FirstCluster(e) : fatdir::FirstClusterLow(e);
            } else if (fatdir::ShortNameIs(e, "NOTE    TXT")) {
                sawNote = true;
                EXPECT_FALSE(fatdir::IsDirectoryAttribute(e));
                EXPECT_EQ(bytes::Le32(e, fatdir::kFileSize), 12u);
            }
        }
        EXPECT_TRUE(sawNote) << c.fatBits;
        ASSERT_GE(sub, 2u) << c.fatBits;
        const auto first = cluster(sub);
        EXPECT_TRUE(fatdir::IsDirectoryStart(first));
        EXPECT_TRUE(fatdir::OpensWithDots(first));
        EXPECT_TRUE(fatdir::IsDotEntry(first.first(fatdir::kEntrySize)));
        EXPECT_TRUE(fatdir::IsDotEntry(first.subspan(fatdir::kDotDotEntry, fatdir::kEntrySize)));
        EXPECT_TRUE(fatdir::ShortNameIs(first, fatdir::kDotShortName));
        EXPECT_EQ(fatdir::FirstCluster(first), sub);
        EXPECT_EQ(fatdir::FirstCluster(first.subspan(fatdir::kDotDotEntry)), 0u);
        uint32_t next = 0;
        ASSERT_TRUE(DecodeFatEntry(d.subspan(fatStart, fatSectors * 512), c.type, sub, next));
        EXPECT_GE(next, fattable::FatEndOfChain(c.type)) << c.fatBits;
        EXPECT_TRUE(fattable::HasMediaSignature(d.subspan(fatStart, 3)));
    }
}

}  // namespace
}  // namespace morvane
