// Where a raw find of a volume's free space lies: the free clusters (the
// allocation map's, less what live items claim) as runs, a find's clusters
// along them, and the view the probes read a find through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "device/BlockSource.h"
#include "engines/raw/RawFreeRuns.h"
#include "scan/ClusterClaims.h"
#include "scan/FoundItem.h"

namespace morvane::raw {
namespace {

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

// Free by the map: [2, 10) and [20, 30); a live item claims [5, 7) and
// [25, 40); the map's sector for [8, 22) could not be read. Free then:
// 2-4, 7-9, 20-24.
FreeClusterRuns Sample() {
    ClusterClaims claims;
    claims.claimed = {{5, 7}, {25, 40}};
    return FreeClusterRuns::FromRuns({{2, 10}, {20, 30}}, &claims, {{8, 22}});
}

TEST(FreeClusterRuns, ClaimedClustersAreNotFree) {
    const FreeClusterRuns runs = Sample();
    const std::vector<uint64_t> free = {2, 3, 4, 7, 8, 9, 20, 21, 22, 23, 24};
    for (uint64_t c = 0; c < 45; ++c) {
        const bool expected = std::find(free.begin(), free.end(), c) != free.end();
        EXPECT_EQ(runs.Free(c), expected) << c;
    }
    EXPECT_EQ(runs.CountFrom(0), free.size());
    EXPECT_EQ(runs.CountFrom(8), 7u);
    EXPECT_EQ(runs.CountFrom(10), 5u);
    EXPECT_EQ(runs.CountFrom(25), 0u);
}

TEST(FreeClusterRuns, AFindTakesTheNextFreeClusters) {
    const FreeClusterRuns runs = Sample();
    struct Case {
        uint64_t start, count;
        Runs pieces;
        uint64_t end;  // where a scan goes on after it
    };
    const Case cases[] = {
        {3, 1, {{3, 1}}, 4},
        {3, 2, {{3, 2}}, 5},
        {3, 3, {{3, 2}, {7, 1}}, 8},
        {3, 6, {{3, 2}, {7, 3}, {20, 1}}, 21},
        {9, 6, {{9, 1}, {20, 5}}, 25},
        // Past the last free cluster: what there is.
        {22, 10, {{22, 3}}, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " x " + std::to_string(c.count));
        EXPECT_EQ(runs.FindRuns(c.start, c.count), c.pieces);
        EXPECT_EQ(runs.EndOf(c.start, c.count), c.end);
        uint64_t index = 0;
        for (const auto& [first, length] : c.pieces)
            for (uint64_t k = 0; k < length; ++k, ++index) EXPECT_EQ(runs.Nth(c.start, index), first + k);
    }
    // A cluster in use starts nothing.
    EXPECT_TRUE(runs.FindRuns(5, 2).empty());
    EXPECT_FALSE(runs.Nth(5, 0).has_value());
    EXPECT_FALSE(runs.Nth(3, 11).has_value());
    EXPECT_EQ(runs.NextAfter(4), 7u);
    EXPECT_EQ(runs.NextAfter(9), 20u);
    EXPECT_FALSE(runs.NextAfter(24).has_value());
}

TEST(FreeClusterRuns, CopiesRestOnAGuessWhereTheMapCouldNotBeRead) {
    const FreeClusterRuns runs = Sample();
    EXPECT_FALSE(runs.FirstUnsure(2, 3).has_value());
    EXPECT_FALSE(runs.FirstUnsure(3, 3).has_value());  // 3, 4, 7
    EXPECT_EQ(runs.FirstUnsure(3, 4), 8u);
    EXPECT_EQ(runs.FirstUnsure(21, 2), 21u);
    EXPECT_FALSE(runs.FirstUnsure(22, 3).has_value());

    // What the saver copies, and why it is a guess.
    FoundItem item{};
    item.flags = FOUND_FLAG_RAW;
    item.extra = FOUND_RAW_FREE;
    item.start = 2;
    std::optional<FindClusters> found = RawFindClusters(&runs, item, 3);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->clusters, (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_TRUE(found->note.empty()) << found->note;
    // Past clusters in use: whole where the structure confirmed it ...
    found = RawFindClusters(&runs, item, 4);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->clusters, (std::vector<uint32_t>{2, 3, 4, 7}));
    EXPECT_TRUE(found->note.empty()) << found->note;
    // ... a guess where it did not.
    item.extra |= FOUND_RAW_GUESSED;
    found = RawFindClusters(&runs, item, 4);
    ASSERT_TRUE(found);
    EXPECT_NE(found->note.find("runs into cluster 5, which is in use"), std::string::npos) << found->note;
    // A cluster free only because the map could not say.
    item.extra = FOUND_RAW_FREE;
    found = RawFindClusters(&runs, item, 5);
    ASSERT_TRUE(found);
    EXPECT_NE(found->note.find("cluster 8"), std::string::npos) << found->note;
    // Without runs, or from a cluster in use, the engine falls back.
    EXPECT_FALSE(RawFindClusters(nullptr, item, 1));
    item.start = 5;
    EXPECT_FALSE(RawFindClusters(&runs, item, 1));
}

TEST(FreeRunsView, ReadsAFindAlongItsFreeClusters) {
    // Clusters of two sectors from sector 100 on (cluster c at 100 + 2c);
    // each sector holds its own number in every byte.
    std::vector<uint8_t> disk(200 * 512);
    for (size_t s = 0; s < 200; ++s) std::fill_n(disk.begin() + static_cast<std::ptrdiff_t>(s * 512), 512, uint8_t(s));
    MemoryBlockSource source(disk);
    const FreeClusterRuns runs = Sample();
    FreeRunsView view(source, runs, 3, 2, [](uint64_t c) { return 100 + 2 * c; });
    EXPECT_EQ(view.SectorCount(), 10u * 2);  // 3, 4, 7, 8, 9, 20 .. 24
    EXPECT_EQ(view.Consecutive(), 2u);
    EXPECT_FALSE(view.PassesOverUsed(4 * 512));
    EXPECT_TRUE(view.PassesOverUsed(4 * 512 + 1));
    EXPECT_EQ(view.FirstPassedOver(5 * 512), 5u);

    // Sectors 1 .. 7 of the find: the second of cluster 3, cluster 4, then 7, 8.
    std::vector<uint8_t> buf(7 * 512);
    ASSERT_TRUE(view.Read(1, buf.data(), static_cast<uint32_t>(buf.size())));
    const uint8_t expected[] = {107, 108, 109, 114, 115, 116, 117};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(buf[i * 512], expected[i]) << i;
    // Past the free clusters nothing is read.
    EXPECT_TRUE(view.Read(19, buf.data(), 512));
    EXPECT_EQ(buf[0], 149);
    EXPECT_FALSE(view.Read(19, buf.data(), 1024));
}

}  // namespace
}  // namespace morvane::raw
