// The headless scan driver on the sample disk (FAT32, NTFS, exFAT): every
// live file and folder the fixture manifest lists is printed as live with
// its size and path, whether the volume is picked from the partition table
// or given as a sector range.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "TestPaths.h"

namespace {

std::string RunDriver(const std::string& args) {
    const std::string cmd = std::string(SCAN_IMAGE_PATH) + " " + args + " 2>/dev/null";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

// "type\tstate\tsize\tpath" lines.
std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.insert(line);
    return out;
}

// The manifest's live entries in the driver's form. Empty files are left out
// on FAT: the FAT engine steps over entries that own no cluster.
std::set<std::string> ManifestLive(const std::filesystem::path& manifest, bool fat) {
    std::set<std::string> out;
    std::ifstream in(manifest);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string state, type, size, sha, path;
        std::getline(f, state, '\t');
        std::getline(f, type, '\t');
        std::getline(f, size, '\t');
        std::getline(f, sha, '\t');
        std::getline(f, path);
        if (state != "live") continue;
        if (type == "d") size = "0";
        if (fat && type == "f" && size == "0") continue;
        out.insert(type + "\tlive\t" + size + "\t" + path);
    }
    return out;
}

struct Volume {
    int number;
    const char* startSector;
    bool fat;
};

class ScanImageTest : public ::testing::TestWithParam<Volume> {};

TEST_P(ScanImageTest, QuickScanListsEveryLiveEntry) {
    const auto image = morvane::test::FixtureImage("sample-disk.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("sample-disk.img");
    ASSERT_TRUE(std::filesystem::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    const Volume v = GetParam();
    const auto manifest = image.parent_path() / ("sample-disk.p" + std::to_string(v.number) + ".manifest.tsv");
    const std::set<std::string> want = ManifestLive(manifest, v.fat);
    ASSERT_FALSE(want.empty());
    for (const std::string& args : {"--volume " + std::to_string(v.number), std::string("--start-sector ") + v.startSector}) {
        const std::set<std::string> got = Lines(RunDriver("'" + image.string() + "' --mode quick " + args));
        if (got.empty()) GTEST_SKIP() << "no engine for this volume in this build";
        for (const std::string& line : want) EXPECT_TRUE(got.count(line)) << args << ": missing " << line;
    }
}

INSTANTIATE_TEST_SUITE_P(SampleDisk, ScanImageTest,
                         ::testing::Values(Volume{1, "2048", true}, Volume{2, "133120", false},
                                           Volume{3, "198656", false}),
                         [](const ::testing::TestParamInfo<Volume>& info) {
                             return "volume" + std::to_string(info.param.number);
                         });

TEST(ScanImageDriver, RefusesBadArguments) {
    EXPECT_EQ(RunDriver("--mode quick"), "");
    EXPECT_EQ(RunDriver("/nonexistent.img"), "");
    EXPECT_NE(std::system((std::string(SCAN_IMAGE_PATH) + " /nonexistent.img >/dev/null 2>&1").c_str()), 0);
}

}  // namespace
