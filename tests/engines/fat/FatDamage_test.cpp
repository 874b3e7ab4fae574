// FAT volumes made by mkfs.fat + mtools at test time, one structure damaged
// at a time, run through scan-image as a user runs the program: what it
// lists, what it saves (checked against the bytes written) and how it
// exits. A damaged volume never yields other bytes as a whole file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ScanImageDriver.h"
#include "TestPaths.h"

namespace morvane::test {
namespace fat_damage {

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

void WriteBytes(const std::filesystem::path& file, uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

DriverRun ScanImage(const std::string& args) { return RunDriverBinary(Quote(SCAN_IMAGE_PATH), args); }

// Deleted Recovery of a volume whose boot sector is gone (FAT16, NTFS)
// says what Quick says, "Not a valid volume", and exits 3, rather than
// listing nothing as a finished scan.
TEST(FatDamage, DeletedRecoveryWithoutABootSectorSaysSo) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mkntfs"}) REQUIRE_TOOL(tool);
    TempDir tmp;
    const auto fat = tmp.path() / "fat16.img";
    const auto ntfs = tmp.path() / "ntfs.img";
    const auto file = tmp.path() / "gone.bin";
    std::ofstream(file, std::ios::binary) << std::string(5000, 'x');
    for (const auto& img : {fat, ntfs}) {
        std::ofstream(img, std::ios::binary).flush();
        std::filesystem::resize_file(img, uint64_t{40} << 20);
    }
    const std::string tools = "MTOOLS_SKIP_CHECK=1 ";
    ASSERT_EQ(RunShell(tools + "mkfs.fat -F 16 " + Quote(fat.string()) + " >/dev/null && " + tools + "mcopy -i " +
                       Quote(fat.string()) + " " + Quote(file.string()) + " ::/ && " + tools + "mdel -i " +
                       Quote(fat.string()) + " ::/gone.bin")
                  .status,
              0);
    ASSERT_EQ(RunShell("mkntfs -F -Q -q " + Quote(ntfs.string()) + " >/dev/null 2>&1").status, 0);
    for (const auto& [img, as] : {std::pair{fat, "fat"}, std::pair{ntfs, "ntfs"}}) {
        SCOPED_TRACE(as);
        WriteBytes(img, 0, std::vector<uint8_t>(512, 0));
        const DriverRun r =
            ScanImage(Quote(img.string()) + " --start-sector 0 --scan-as " + as + " --mode deleted");
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_NE(r.err.find("Not a valid volume"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace fat_damage
}  // namespace morvane::test
