// An exFAT volume formatted again with a smaller cluster size (mkfs.exfat
// over a volume exfat-fuse filled, each file written whole): the old
// folders' entry sets name
// clusters of the old size from the old heap. Advance rebuilds that
// geometry from where the sets' folders lie and saves every old file with
// its own bytes, without blaming shared clusters; Deleted mode leaves those
// sets to it.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "ExfatTestSupport.h"
#include "FileBytes.h"
#include "ScanImageDriver.h"

namespace morvane::test {
// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace exfat_formatted_again {

std::vector<uint8_t> Random(uint32_t seed, size_t n) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

TEST(ExfatFormattedAgain, AdvanceReadsTheOldFoldersByTheirOwnGeometry) {
    const struct { uint32_t oldKib, newKib; } cases[] = {{32, 4}, {64, 4}, {128, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.oldKib) + " KiB -> " + std::to_string(c.newKib) + " KiB");
        std::vector<FileInTurns> files;
        for (int i = 0; i < 3; ++i) files.push_back({"root" + std::to_string(i) + ".bin", Random(i, 50000 + i * 7000)});
        for (int i = 1; i <= 4; ++i) {
            files.push_back({"pics/p" + std::to_string(i) + ".jpg", Random(10 + i, 70000 * i)});
            files.push_back({"docs/doc" + std::to_string(i) + ".pdf", Random(20 + i, 30000 * i + 5)});
        }
        files.push_back({"docs/sub/deep.bin", Random(30, 100000)});
        TempDir dir;
        std::string why;
        const auto image = MakeExfatInTurns(dir.path(), 64, c.oldKib, {}, why);
        if (image.empty()) {
            SKIP_UNLESS_CI() << why;
        }
        // Each file written whole, one after the other (its clusters in one
        // piece: the old FAT goes with the format).
        ASSERT_TRUE(WriteExfatInTurns(image, 1u << 20, files, why)) << why;
        ASSERT_TRUE(FormatExfatAgain(image, c.newKib, why)) << why;

        const auto out = dir.path() / "out";
        const DriverRun r = RunDriverBinary(
            SCAN_IMAGE_PATH, Quote(image.string()) + " --mode advance --log --save " + Quote(out.string()));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.err.find("the volume was formatted again"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("is also claimed by"), std::string::npos) << r.err;
        // Every old file under its folder, whatever lost folder holds them.
        std::map<std::string, std::filesystem::path> saved;
        for (const auto& e : std::filesystem::recursive_directory_iterator(out))
            if (e.is_regular_file()) saved[e.path().filename().string()] = e.path();
        for (const FileInTurns& f : files) {
            const std::string name = std::filesystem::path(f.name).filename().string();
            ASSERT_TRUE(saved.count(name)) << f.name;
            const std::string folder = std::filesystem::path(f.name).parent_path().filename().string();
            if (!folder.empty()) {
                EXPECT_EQ(saved[name].parent_path().filename().string(), folder) << f.name;
            }
            EXPECT_EQ(ReadBytes(saved[name]), f.data) << f.name;
        }

        // Deleted mode reads by the boot sector's geometry: the old sets it
        // meets in free clusters are left to Advance, none of their files
        // saved with other bytes.
        const auto deletedOut = dir.path() / "deleted";
        const DriverRun d = RunDriverBinary(
            SCAN_IMAGE_PATH, Quote(image.string()) + " --mode deleted --log --save " + Quote(deletedOut.string()));
        EXPECT_NE(d.err.find("left to Advance Recovery"), std::string::npos) << d.err;
        std::map<std::string, std::vector<uint8_t>> old;
        for (const FileInTurns& f : files) old[std::filesystem::path(f.name).filename().string()] = f.data;
        if (std::filesystem::exists(deletedOut))
            for (const auto& e : std::filesystem::recursive_directory_iterator(deletedOut))
                if (e.is_regular_file() && old.count(e.path().filename().string())) {
                    EXPECT_EQ(ReadBytes(e.path()), old[e.path().filename().string()]) << e.path();
                }
    }
}

}  // namespace exfat_formatted_again
}  // namespace morvane::test
