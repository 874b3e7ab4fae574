// The claims table's runs: claimants whose clusters come in runs (a run
// list), who owns each claimed cluster where runs overlap (the claimant
// whose run starts first), and the first claimed cluster of a range.
#include "scan/ClusterClaims.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "scan/FoundList.h"

namespace morvane {
// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace cluster_claims_test {

// Folders: a shared cluster costs them nothing, so the table holds no notes.
ClusterClaimant Folder(FoundHandle h) {
    ClusterClaimant c;
    c.itemId = static_cast<int32_t>(h);
    c.start = h;
    c.handle = h;
    return c;
}

TEST(ClusterClaimsRuns, OwnersAndFirstClaimedClusters) {
    ClusterClaimsBuilder builder;
    builder.AddRuns(Folder(1), {{10, 10}});
    builder.AddRuns(Folder(2), {{15, 15}, {40, 5}});
    builder.AddRuns(Folder(4), {{12, 2}, {0, 0}});
    builder.Add(Folder(3), {50, 51, 53});
    const FoundList list;
    const std::shared_ptr<const ClusterClaims> claims = builder.Finish(list);
    EXPECT_EQ(claims->claimed, (std::vector<std::pair<uint64_t, uint64_t>>{{10, 30}, {40, 45}, {50, 52}, {53, 54}}));

    const std::optional<FoundHandle> none;
    const std::pair<uint64_t, std::optional<FoundHandle>> owners[] = {
        {9, none},  {10, 1}, {12, 1}, {19, 1},    {20, 2}, {29, 2},
        {30, none}, {40, 2}, {44, 2}, {45, none}, {51, 3}, {52, none},
    };
    for (const auto& [cluster, owner] : owners) EXPECT_EQ(claims->Owner(cluster), owner) << cluster;

    struct Range {
        uint64_t first, count;
        std::optional<uint64_t> claimed;
    };
    const Range ranges[] = {
        {0, 10, std::nullopt}, {0, 11, 10},           {25, 100, 25}, {30, 10, std::nullopt}, {30, 11, 40},
        {44, 1, 44},           {45, 5, std::nullopt}, {52, 5, 53},   {0, 0, std::nullopt},
    };
    for (const Range& r : ranges)
        EXPECT_EQ(claims->FirstClaimed(r.first, r.count), r.claimed) << r.first << "+" << r.count;
    EXPECT_TRUE(claims->LogLines().empty());
}

}  // namespace cluster_claims_test
}  // namespace morvane
