// Disks whose NTFS volume was re-created or lost its boot sectors, made by
// mkntfs and sfdisk at test time, searched through scan-image:
// - a 200 MiB volume deleted and a 100 MiB one made at the same start and
//   quick-formatted (what disk tools do): the old volume, whose backup boot
//   sector survives at its end, is another volume and is listed beside the
//   new one, with its own size, by the quick and the deep search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LostListing.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"

// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace volume_recreated {

namespace fs = std::filesystem;
using morvane::test::Quote;
using morvane::test::RunShell;
using namespace morvane::lvlisting;

// The total-sector field of the NTFS boot sector at byte offset `at` of file.
uint64_t NtfsTotalAt(const fs::path& file, uint64_t at) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    uint8_t b[512] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b) + 3, 4), "NTFS") << at;
    return Le(b + 40, 8);
}

// mkntfs -Q over a volume of `sectors` at disk sector 2048, written into the
// disk as a disk tool writes it (only the sectors the format wrote).
void FormatAt2048(const fs::path& dir, const fs::path& disk, uint64_t sectors) {
    const fs::path vol = dir / "vol.img";
    fs::remove(vol);
    const auto r = RunShell("truncate -s " + std::to_string(sectors * 512) + " " + Quote(vol.string()) +
                            " && mkntfs -F -Q -q -c 4096 -p 2048 -H 255 -S 63 " + Quote(vol.string()) +
                            " && dd if=" + Quote(vol.string()) + " of=" + Quote(disk.string()) +
                            " bs=1M seek=1 conv=notrunc,sparse status=none");
    ASSERT_EQ(r.status, 0) << r.output;
    fs::remove(vol);
}

TEST(VolumeRecreated, AnOlderLargerNtfsVolumeAtTheSameStartIsListed) {
    for (const char* tool : {"mkntfs", "sfdisk"}) REQUIRE_TOOL(tool);
    morvane::test::TempDir tmp;
    const fs::path disk = tmp.path() / "disk.img";
    constexpr uint64_t kOld = 409600, kNew = 204800;
    ASSERT_EQ(RunShell("truncate -s 256M " + Quote(disk.string())).status, 0);
    ASSERT_NO_FATAL_FAILURE(FormatAt2048(tmp.path(), disk, kOld));
    const uint64_t oldTotal = NtfsTotalAt(disk, 2048 * 512);
    ASSERT_NO_FATAL_FAILURE(FormatAt2048(tmp.path(), disk, kNew));
    const uint64_t newTotal = NtfsTotalAt(disk, 2048 * 512);
    ASSERT_NE(oldTotal, newTotal);
    // The old volume's backup boot sector is still at its end.
    EXPECT_EQ(NtfsTotalAt(disk, (2048 + oldTotal) * 512), oldTotal);
    ASSERT_EQ(RunShell("echo 'start=2048, size=" + std::to_string(kNew) + ", type=7' | sfdisk -q " +
                       Quote(disk.string()))
                  .status,
              0);

    const std::vector<Listed> both = {{2048, newTotal, "NTFS"}, {2048, oldTotal, "NTFS"}};
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep" : "quick");
        std::vector<Listed> listed = SearchDisk(disk, deep);
        std::sort(listed.begin(), listed.end());
        std::vector<Listed> expected = both;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected);
    }
}

}  // namespace volume_recreated
