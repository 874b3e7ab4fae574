// The LZNT1 decoder and the cluster lists of raw finds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engines/ntfs/NtfsData.h"
#include "engines/ntfs/NtfsEngineContext.h"

using namespace morvane;
using namespace morvane::ntfs;

namespace {

std::vector<uint8_t> Chunk(bool compressed, const std::vector<uint8_t>& data) {
    uint16_t header = static_cast<uint16_t>((data.size() - 1) | (compressed ? 0xB000 : 0x3000));
    std::vector<uint8_t> out = {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace

TEST(NtfsLznt1, LiteralsAndBackReferences) {
    // "abc" then a back-reference of displacement 3, length 9: "abcabcabcabc".
    // At position 3 (k = 0) the token is (displacement-1) << 12 | (length-3).
    uint16_t token = static_cast<uint16_t>((2u << 12) | 6u);
    std::vector<uint8_t> data = {0x08, 'a', 'b', 'c', static_cast<uint8_t>(token), static_cast<uint8_t>(token >> 8)};
    std::vector<uint8_t> input = Chunk(true, data);
    std::vector<uint8_t> out(8192, 0xEE);
    uint32_t produced = static_cast<uint32_t>(out.size());
    ASSERT_EQ(NtfsDecompressLznt1(input, out.data(), produced), 1);
    EXPECT_EQ(produced, 12u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 12), "abcabcabcabc");
    EXPECT_EQ(out[12], 0);  // the rest of the window is zeroed
    EXPECT_EQ(out[4095], 0);
}

TEST(NtfsLznt1, StoredChunksHeaderZeroAndMalformedInput) {
    std::vector<uint8_t> plain(4096);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> input = Chunk(false, plain);
    input.push_back(0);
    input.push_back(0);  // header 0 ends the data
    input.push_back(0x55);
    std::vector<uint8_t> out(8192);
    uint32_t produced = static_cast<uint32_t>(out.size());
    ASSERT_EQ(NtfsDecompressLznt1(input, out.data(), produced), 1);
    EXPECT_EQ(produced, 4096u);
    EXPECT_EQ(std::memcmp(out.data(), plain.data(), 4096), 0);

    struct Case {
        const char* what;
        std::vector<uint8_t> input;
    } bad[] = {
        {"back-reference at the chunk start", Chunk(true, {0x01, 0x00, 0x10})},
        {"back-reference before the chunk", Chunk(true, {0x02, 'a', 0x00, 0x50})},
        {"chunk longer than the input", {0x10, 0xB0, 0x00, 'a'}},
        {"token cut short", Chunk(true, {0x02, 'a', 0x05})},
    };
    for (const Case& c : bad) {
        uint32_t n = static_cast<uint32_t>(out.size());
        EXPECT_EQ(NtfsDecompressLznt1(c.input, out.data(), n), 0) << c.what;
    }
    // Too small an output for a whole chunk.
    uint32_t small = 100;
    EXPECT_EQ(NtfsDecompressLznt1(Chunk(true, {0x00, 'a'}), out.data(), small), 0);
}

TEST(NtfsRawClusters, ConsecutiveOrFreeClustersAndNeverMore) {
    NtfsEngineContext ctx;
    ctx.SectorsPerCluster = 8;
    ctx.VolumeSectors = 8 * 100;
    uint32_t bytes = 0;
    // 10 KiB with 4 KiB clusters: three clusters.
    EXPECT_EQ(NtfsGetRawFileClusters(ctx, 50, bytes, 10 * 1024), (std::vector<uint32_t>{50, 51, 52}));
    EXPECT_EQ(bytes, 12u);
    ctx.ClusterRawMatching = 1;
    ctx.FreeExtents = {{10, 2}, {51, 1}, {60, 5}};
    EXPECT_EQ(NtfsGetRawFileClusters(ctx, 50, bytes, 10 * 1024), (std::vector<uint32_t>{51, 60, 61}));
    // No free cluster after the start: the list ends short instead of looping.
    EXPECT_TRUE(NtfsGetRawFileClusters(ctx, 70, bytes, 10 * 1024).empty());
    // The volume's end bounds a find that claims more.
    ctx.ClusterRawMatching = 0;
    EXPECT_EQ(NtfsGetRawFileClusters(ctx, 98, bytes, 1 << 20).size(), 2u);
}

// A raw find names the volume's cluster (the sector scan's, the volume's
// sector: one sector per cluster). A find of a saved scan that numbered the
// sector scan's finds on the disk is renumbered once as it is loaded; one
// that names a sector before the volume, or a cluster no 32-bit list entry
// can hold, names none.
TEST(NtfsRawClusters, FindsCountTheVolumesOwnClusters) {
    NtfsEngineContext ctx;
    ctx.SectorsPerCluster = 1;
    ctx.VolumeSectors = 1000;
    FoundItem item{};
    item.attr = FOUND_ATTR_FILE;
    item.flags = FOUND_FLAG_RAW;
    item.size = 1500;
    uint32_t bytes = 0;
    item.start = 100;
    ctx.RenumberLoadedItem(item);  // a file of the volume's numbering: as it is
    EXPECT_EQ(item.start, 100u);
    EXPECT_EQ(NtfsGetRawItemClusters(ctx, item, bytes), (std::vector<uint32_t>{100, 101, 102}));

    ctx.LoadedRawOrigin = 2048;
    FoundItem loaded = item;
    loaded.start = 2048 + 100;
    ctx.RenumberLoadedItem(loaded);
    EXPECT_EQ(loaded.start, 100u);
    EXPECT_EQ(NtfsGetRawItemClusters(ctx, loaded, bytes), (std::vector<uint32_t>{100, 101, 102}));
    loaded.start = 2047;
    ctx.RenumberLoadedItem(loaded);
    EXPECT_TRUE(NtfsGetRawItemClusters(ctx, loaded, bytes).empty());
    EXPECT_EQ(bytes, 0u);
    // A type folder's start is its id, and other items are not raw finds.
    FoundItem folder = item;
    folder.attr = FOUND_ATTR_FOLDER;
    folder.start = 3000;
    ctx.RenumberLoadedItem(folder);
    EXPECT_EQ(folder.start, 3000u);
    FoundItem file = item;
    file.flags = 0;
    file.start = 3000;
    ctx.RenumberLoadedItem(file);
    EXPECT_EQ(file.start, 3000u);

    ctx.VolumeSectors = uint64_t{1} << 33;
    item.start = UINT32_MAX;
    EXPECT_EQ(NtfsGetRawItemClusters(ctx, item, bytes), (std::vector<uint32_t>{UINT32_MAX}));
}
