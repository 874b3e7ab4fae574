// Disks whose NTFS volume was re-created or lost its boot sectors, made by
// mkntfs and sfdisk at test time, searched through scan-image:
// - a 200 MiB volume deleted and a 100 MiB one made at the same start and
//   quick-formatted (what disk tools do): the old volume, whose backup boot
//   sector survives at its end, is another volume and is listed beside the
//   new one, with its own size, by the quick and the deep search;
// - a bare image of one NTFS volume (no partition table) whose boot sector
//   and backup are both gone: the deep search places it at sector 0 by its
//   $MFT records, and its files come back whole from there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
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
                            " && mkntfs -F -Q -q -c 4096 -p 2048 -H 255 -S 63 " + Quote(vol.string()) + " 2>/dev/null" +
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
    ASSERT_EQ(
        RunShell("echo 'start=2048, size=" + std::to_string(kNew) + ", type=7' | sfdisk -q " + Quote(disk.string()))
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

TEST(VolumeRecreated, ABareNtfsImageWithoutBootSectorsIsPlacedAtSectorZero) {
    for (const char* tool : {"mkntfs", "ntfscp"}) REQUIRE_TOOL(tool);
    morvane::test::TempDir tmp;
    const fs::path image = tmp.path() / "volume.img";
    constexpr uint64_t kSectors = 81920;
    ASSERT_EQ(RunShell("truncate -s " + std::to_string(kSectors * 512) + " " + Quote(image.string()) +
                       " && mkntfs -F -Q -q " + Quote(image.string()) + " 2>/dev/null")
                  .status,
              0);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (const size_t size : {30000u, 70001u, 150000u}) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 31 + size) >> 3);
        const std::string name = "f" + std::to_string(size) + ".bin";
        const fs::path src = tmp.path() / name;
        std::ofstream(src, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_EQ(RunShell("ntfscp " + Quote(image.string()) + " " + Quote(src.string()) + " " + name).status, 0);
        files.emplace_back(name, std::move(bytes));
    }
    // The boot sector and its backup in the last sector, both gone.
    const uint64_t total = NtfsTotalAt(image, 0);
    ASSERT_EQ(RunShell("dd if=/dev/zero of=" + Quote(image.string()) + " bs=512 count=1 conv=notrunc status=none" +
                       " && dd if=/dev/zero of=" + Quote(image.string()) +
                       " bs=512 count=1 seek=" + std::to_string(total) + " conv=notrunc status=none")
                  .status,
              0);

    const std::vector<Listed> listed = SearchDisk(image, true);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].start, 0u);
    EXPECT_EQ(listed[0].fs, "NTFS");

    const fs::path out = tmp.path() / "out";
    const morvane::test::DriverRun r = RunDiskScan(
        Quote(image.string()) + " --disk --lost-volume 1 --deep --mode advance --save " + Quote(out.string()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(out / name));
        std::ifstream in(out / name, std::ios::binary);
        const std::vector<uint8_t> saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(saved, bytes);
    }
}

}  // namespace volume_recreated
