// The MBR entries and the EBR walk on a table sfdisk wrote, under both sets
// of rules (the partition-table reader's chain and the image walk's every
// table), and on damaged chains; and the GPT layout sfdisk wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "formats/Gpt.h"
#include "formats/Mbr.h"
#include "formats/PartitionTable.h"
#include "platform/ByteReader.h"
#include "platform/Crc32.h"

using namespace morvane;

namespace {

// A disk image of `mib` MiB partitioned by sfdisk from `script`; empty when
// sfdisk failed.
std::vector<uint8_t> Sfdisk(const test::TempDir& dir, const std::string& script, int mib = 16) {
    const std::string img = (dir.path() / "disk.img").string();
    const test::CommandRun run = test::RunShell("rm -f '" + img + "' && truncate -s " + std::to_string(mib) +
                                                "M '" + img + "' && printf '" + script + "' | sfdisk -q '" + img +
                                                "' >/dev/null");
    if (run.status != 0) return {};
    std::ifstream in(img, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// p1 FAT32 at 2048, an extended partition at 10240 with two logical
// partitions, p3 NTFS at 26624.
const char kScript[] =
    "label: dos\\nstart=2048, size=8192, type=c\\nstart=10240, size=16384, type=5\\n"
    "start=26624, size=4096, type=7\\nstart=12288, size=4096, type=b\\nstart=18432, size=4096, type=e\\n";

struct Seen {
    uint64_t table;
    unsigned depth, index;
    mbr::Entry entry;
};

// Walks the disk's tables, following every extended entry the way the image
// walk does (the first one met gives the base the others count from).
std::vector<Seen> WalkEvery(const std::vector<uint8_t>& disk, const mbr::WalkRules& rules,
                            std::vector<mbr::WalkStop>* stops = nullptr) {
    std::vector<Seen> seen;
    uint64_t base = 0;
    auto read = [&](uint64_t sector, std::span<uint8_t> out) {
        if (sector > disk.size() / 512 || disk.size() - sector * 512 < out.size()) return false;
        std::copy_n(disk.begin() + static_cast<std::ptrdiff_t>(sector * 512), out.size(), out.begin());
        return true;
    };
    mbr::Walk(
        0, rules, read,
        [&](const mbr::Table& t, unsigned i, const mbr::Entry& e) -> std::optional<uint64_t> {
            seen.push_back({t.sector, t.depth, i, e});
            if (e.type != 0x05 && e.type != 0x0F) return std::nullopt;
            if (base == 0) {
                base = e.first;
                return t.sector + e.first;
            }
            return base + e.first;
        },
        [&](const mbr::Table&, mbr::WalkStop why) {
            if (stops) stops->push_back(why);
        });
    return seen;
}

TEST(Mbr, EntriesAndBothWalksOnATableSfdiskWrote) {
    REQUIRE_TOOL("sfdisk");
    test::TempDir dir;
    const std::vector<uint8_t> disk = Sfdisk(dir, kScript);
    ASSERT_FALSE(disk.empty());
    ASSERT_TRUE(mbr::HasSignature(disk));
    const mbr::Entry p1 = mbr::ReadEntry(disk, 0);
    EXPECT_EQ(p1.type, 0x0C);
    EXPECT_EQ(p1.first, 2048u);
    EXPECT_EQ(p1.count, 8192u);
    EXPECT_TRUE(mbr::IsExtendedType(mbr::ReadEntry(disk, 1).type));

    // The partition-table reader: primaries, the container, its logicals.
    const PartitionTable t = ParsePartitionTable(disk.data(), disk.size());
    EXPECT_EQ(t.type, "dos");
    EXPECT_TRUE(t.warnings.empty());
    ASSERT_EQ(t.entries.size(), 5u);
    EXPECT_EQ(t.entries[0].startBytes, 2048u * 512);
    EXPECT_TRUE(t.entries[1].isExtended);
    EXPECT_EQ(t.entries[2].number, 5);
    EXPECT_EQ(t.entries[2].startBytes, 12288u * 512);
    EXPECT_EQ(t.entries[2].mbrType, 0x0B);
    EXPECT_EQ(t.entries[3].number, 6);
    EXPECT_EQ(t.entries[3].startBytes, 18432u * 512);
    EXPECT_EQ(t.entries[4].number, 3);

    // The image walk sees every entry of the MBR and of both EBRs, the
    // logical ones before the MBR's third entry.
    mbr::WalkRules every;
    every.maxDepth = 128;
    every.ebrNeedsSignature = false;
    const std::vector<Seen> seen = WalkEvery(disk, every);
    ASSERT_EQ(seen.size(), 12u);
    EXPECT_EQ(seen[2].depth, 1u);
    EXPECT_EQ(seen[2].table + seen[2].entry.first, 12288u);
    EXPECT_EQ(seen[4].depth, 2u);
    EXPECT_EQ(seen[4].table + seen[4].entry.first, 18432u);
    EXPECT_EQ(seen[10].index, 2u);
    EXPECT_EQ(seen[10].depth, 0u);
    EXPECT_EQ(seen[10].entry.first, 26624u);
}

TEST(Mbr, DamagedChainsAsATable) {
    REQUIRE_TOOL("sfdisk");
    test::TempDir dir;
    const std::vector<uint8_t> good = Sfdisk(dir, kScript);
    ASSERT_FALSE(good.empty());
    const size_t ebr1 = 10240 * 512;
    const uint32_t ebr2Rel = bytes::Le32(good, ebr1 + 446 + 16 + 8);
    const size_t ebr2 = (10240 + size_t{ebr2Rel}) * 512;
    // A link entry of the second EBR back to itself.
    std::vector<uint8_t> selfLink = {0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    bytes::PutLe32(selfLink, 8, ebr2Rel);
    struct Case {
        const char* name;
        size_t at;
        std::vector<uint8_t> bytes;
        size_t logicals;               // the partition-table reader's
        const char* warning;           // its warning, or ""
        size_t imageEntries;           // entries the image walk saw
        std::vector<mbr::WalkStop> imageStops;
    };
    const Case cases[] = {
        {"intact", 0, {}, 2, "", 12, {}},
        {"second EBR links itself", ebr2 + 446 + 16, selfLink, 2, "extended partition chain loops; stopped", 12,
         {mbr::WalkStop::Loop}},
        {"second EBR without signature", ebr2 + 510, {0, 0}, 1, "extended boot record without signature; stopped",
         12, {}},
        {"link past the container and the disk", ebr1 + 446 + 16 + 8, {0x00, 0x00, 0x05, 0}, 1,
         "extended partition link points outside the container; stopped", 8, {mbr::WalkStop::Unreadable}},
        {"link type ends the chain", ebr1 + 446 + 16 + 4, {0x83}, 1, "", 8, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> disk = good;
        std::copy(c.bytes.begin(), c.bytes.end(), disk.begin() + static_cast<std::ptrdiff_t>(c.at));
        const PartitionTable t = ParsePartitionTable(disk.data(), disk.size());
        size_t logicals = 0;
        for (const auto& e : t.entries) logicals += e.isLogical ? 1 : 0;
        EXPECT_EQ(logicals, c.logicals) << c.name;
        if (*c.warning) {
            ASSERT_EQ(t.warnings.size(), 1u) << c.name;
            EXPECT_EQ(t.warnings[0], c.warning) << c.name;
        } else {
            EXPECT_TRUE(t.warnings.empty()) << c.name;
        }
        mbr::WalkRules every;
        every.maxDepth = 128;
        every.ebrNeedsSignature = false;
        std::vector<mbr::WalkStop> stops;
        EXPECT_EQ(WalkEvery(disk, every, &stops).size(), c.imageEntries) << c.name;
        EXPECT_EQ(stops, c.imageStops) << c.name;
    }
}

// The partition-table reader guards the EBR chain only: an extended entry
// at sector 0 reads the MBR once as its EBR (whose link entry, not an
// extended type, ends the chain) without a loop warning. The image walk
// counts the MBR as a table already read.
TEST(Mbr, ExtendedEntryAtTheMbrItself) {
    std::vector<uint8_t> disk(512 * 64, 0);
    const auto put = [&](unsigned i, uint8_t type, uint32_t first, uint32_t count) {
        disk[446 + 16 * i + 4] = type;
        bytes::PutLe32(disk, 446 + 16 * i + 8, first);
        bytes::PutLe32(disk, 446 + 16 * i + 12, count);
    };
    put(0, 0x05, 0, 32);
    put(1, 0x83, 40, 8);
    disk[510] = 0x55;
    disk[511] = 0xAA;
    const PartitionTable t = ParsePartitionTable(disk.data(), disk.size());
    EXPECT_TRUE(t.warnings.empty()) << (t.warnings.empty() ? "" : t.warnings[0]);
    ASSERT_EQ(t.entries.size(), 2u);
    EXPECT_TRUE(t.entries[0].isExtended);
    EXPECT_EQ(t.entries[1].startBytes, 40u * 512);
    EXPECT_FALSE(t.entries[1].isLogical);

    mbr::WalkRules every;
    every.ebrNeedsSignature = false;
    std::vector<mbr::WalkStop> stops;
    EXPECT_EQ(WalkEvery(disk, every, &stops).size(), 4u);
    EXPECT_EQ(stops, std::vector<mbr::WalkStop>{mbr::WalkStop::Loop});
}

TEST(Mbr, DepthBoundAndShortSectors) {
    // A table whose every entry links itself one sector on: the depth bound ends it.
    std::vector<uint8_t> disk(512 * 300, 0);
    for (size_t s = 0; s < 300; ++s) {
        disk[s * 512 + 446 + 4] = 0x05;
        disk[s * 512 + 446 + 8] = 1;
    }
    mbr::WalkRules rules;
    rules.maxDepth = 10;
    rules.ebrNeedsSignature = false;
    std::vector<mbr::WalkStop> stops;
    size_t tables = 0;
    auto read = [&](uint64_t sector, std::span<uint8_t> out) {
        if (sector >= 300) return false;
        std::copy_n(disk.begin() + static_cast<std::ptrdiff_t>(sector * 512), out.size(), out.begin());
        return true;
    };
    mbr::Walk(
        0, rules, read,
        [&](const mbr::Table& t, unsigned i, const mbr::Entry& e) -> std::optional<uint64_t> {
            if (i == 0) ++tables;
            return e.type == 0x05 ? std::optional<uint64_t>(t.sector + e.first) : std::nullopt;
        },
        [&](const mbr::Table&, mbr::WalkStop why) { stops.push_back(why); });
    EXPECT_EQ(tables, 11u);
    EXPECT_EQ(stops, std::vector<mbr::WalkStop>{mbr::WalkStop::TooDeep});
    // Entries outside a short span read as 0.
    const std::vector<uint8_t> cut(451, 0xFF);
    EXPECT_EQ(mbr::ReadEntry(cut, 0).type, 0xFF);
    EXPECT_EQ(mbr::ReadEntry(cut, 0).first, 0u);
    EXPECT_FALSE(mbr::HasSignature(cut));
}

TEST(Gpt, HeaderAndEntryFieldsSfdiskWrote) {
    REQUIRE_TOOL("sfdisk");
    test::TempDir dir;
    const std::vector<uint8_t> disk =
        Sfdisk(dir, "label: gpt\\nstart=2048, size=4096, type=L, name=first\\nstart=8192, size=2048, type=U\\n");
    ASSERT_FALSE(disk.empty());
    const std::span<const uint8_t> header = std::span<const uint8_t>(disk).subspan(512, 512);
    ASSERT_TRUE(gpt::HasSignature(header));
    const uint32_t size = bytes::Le32(header, gpt::kHdrSize);
    std::vector<uint8_t> copy(header.begin(), header.begin() + size);
    std::fill_n(copy.begin() + gpt::kHdrCrc, 4, 0);
    EXPECT_EQ(Crc32(copy), bytes::Le32(header, gpt::kHdrCrc));
    const uint64_t array = bytes::Le64(header, gpt::kHdrEntriesLba);
    EXPECT_EQ(array, 2u);
    EXPECT_EQ(bytes::Le32(header, gpt::kHdrEntrySize), gpt::kMinEntrySize);
    const std::span<const uint8_t> e0 = std::span<const uint8_t>(disk).subspan(array * 512, gpt::kMinEntrySize);
    EXPECT_EQ(bytes::Le64(e0, gpt::kEntryFirstLba), 2048u);
    EXPECT_EQ(bytes::Le64(e0, gpt::kEntryLastLba), 2048u + 4096 - 1);
    EXPECT_EQ(gpt::EntryNameUnits(e0), 5u);
    const PartitionTable t = ParsePartitionTable(disk.data(), disk.size());
    EXPECT_EQ(t.type, "gpt");
    ASSERT_EQ(t.entries.size(), 2u);
    EXPECT_EQ(t.entries[0].gptName, "first");
    EXPECT_FALSE(gpt::HasSignature(std::span<const uint8_t>(disk).first(4)));
}

}  // namespace
