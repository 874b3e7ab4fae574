// The FAT entry reader and the subdirectory-start test over hand-made bytes:
// entries read from a piece of the table equal those read from the whole
// table, FAT12 entries that straddle a sector included, and nothing outside
// the bytes given is read.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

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

}  // namespace
}  // namespace morvane
