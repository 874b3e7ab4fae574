// The headless scan driver on the sample disk (FAT32, NTFS, exFAT): every
// live file and folder the fixture manifest lists is printed as live with
// its size and path, whether the volume is picked from the partition table
// or given as a sector range; --save writes every live file with the
// manifest's bytes, and --zip one writes an archive that unzip accepts.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "TestPaths.h"

namespace {

std::string RunCommand(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

std::string RunDriver(const std::string& args) {
    return RunCommand(std::string(SCAN_IMAGE_PATH) + " " + args + " 2>/dev/null");
}

// "type\tstate\tsize\tpath" lines.
std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.insert(line);
    return out;
}

struct ManifestEntry {
    std::string type, size, sha, path;
};

std::vector<ManifestEntry> ManifestLiveEntries(const std::filesystem::path& manifest) {
    std::vector<ManifestEntry> out;
    std::ifstream in(manifest);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string state;
        ManifestEntry e;
        std::getline(f, state, '\t');
        std::getline(f, e.type, '\t');
        std::getline(f, e.size, '\t');
        std::getline(f, e.sha, '\t');
        std::getline(f, e.path);
        if (state == "live") out.push_back(e);
    }
    return out;
}

std::string Sha256Of(const std::filesystem::path& file) {
    const std::string out = RunCommand("sha256sum '" + file.string() + "'");
    return out.substr(0, out.find(' '));
}

// The manifest's live entries in the driver's form.
std::set<std::string> ManifestLive(const std::filesystem::path& manifest) {
    std::set<std::string> out;
    for (const ManifestEntry& e : ManifestLiveEntries(manifest))
        out.insert(e.type + "\tlive\t" + (e.type == "d" ? "0" : e.size) + "\t" + e.path);
    return out;
}

struct Volume {
    int number;
    const char* startSector;
};

class ScanImageTest : public ::testing::TestWithParam<Volume> {};

TEST_P(ScanImageTest, QuickScanListsEveryLiveEntry) {
    const auto image = morvane::test::FixtureImage("sample-disk.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("sample-disk.img");
    ASSERT_TRUE(std::filesystem::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    const Volume v = GetParam();
    const auto manifest = image.parent_path() / ("sample-disk.p" + std::to_string(v.number) + ".manifest.tsv");
    const std::set<std::string> want = ManifestLive(manifest);
    ASSERT_FALSE(want.empty());
    for (const std::string& args : {"--volume " + std::to_string(v.number), std::string("--start-sector ") + v.startSector}) {
        const std::set<std::string> got = Lines(RunDriver("'" + image.string() + "' --mode quick " + args));
        for (const std::string& line : want) EXPECT_TRUE(got.count(line)) << args << ": missing " << line;
    }
}

INSTANTIATE_TEST_SUITE_P(SampleDisk, ScanImageTest,
                         ::testing::Values(Volume{1, "2048"}, Volume{2, "133120"}, Volume{3, "198656"}),
                         [](const ::testing::TestParamInfo<Volume>& info) {
                             return "volume" + std::to_string(info.param.number);
                         });

TEST_P(ScanImageTest, SaveWritesEveryLiveFileWithItsBytes) {
    const auto image = morvane::test::FixtureImage("sample-disk.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("sample-disk.img");
    const Volume v = GetParam();
    const auto manifest = image.parent_path() / ("sample-disk.p" + std::to_string(v.number) + ".manifest.tsv");
    morvane::test::TempDir out;
    const std::string args = "'" + image.string() + "' --mode quick --volume " + std::to_string(v.number);
    const int rc = std::system((std::string(SCAN_IMAGE_PATH) + " " + args + " --save '" + out.path().string() +
                                "' >/dev/null 2>&1").c_str());
    // 0: every file recovered; 1: some deleted file was only partly recovered.
    EXPECT_TRUE(rc == 0 || WEXITSTATUS(rc) == 1) << rc;
    int files = 0;
    for (const ManifestEntry& e : ManifestLiveEntries(manifest)) {
        const auto saved = out.path() / e.path;
        if (e.type == "d") {
            EXPECT_TRUE(std::filesystem::is_directory(saved)) << e.path;
            continue;
        }
        ++files;
        ASSERT_TRUE(std::filesystem::is_regular_file(saved)) << e.path;
        EXPECT_EQ(std::to_string(std::filesystem::file_size(saved)), e.size) << e.path;
        EXPECT_EQ(Sha256Of(saved), e.sha) << e.path;
    }
    EXPECT_GT(files, 10);

    // One archive: unzip checks every entry's CRC and lists the same files.
    morvane::test::TempDir zipped;
    const int zipRc = std::system((std::string(SCAN_IMAGE_PATH) + " " + args + " --save '" +
                                   zipped.path().string() + "' --zip one >/dev/null 2>&1").c_str());
    EXPECT_TRUE(zipRc == 0 || WEXITSTATUS(zipRc) == 1) << zipRc;
    const auto archive = zipped.path() / "Recovered Data.zip";
    ASSERT_TRUE(std::filesystem::is_regular_file(archive));
    if (std::system("command -v unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "unzip is not installed";
    EXPECT_EQ(std::system(("unzip -tq '" + archive.string() + "' >/dev/null 2>&1").c_str()), 0);
    // Names are listed by Python's zipfile, which honours the UTF-8 name flag
    // whatever the archive's host system says.
    const std::string listing = RunCommand(
        "python3 -c 'import sys, zipfile; print(\"\\n\".join(zipfile.ZipFile(sys.argv[1]).namelist()))' '" +
        archive.string() + "'");
    for (const ManifestEntry& e : ManifestLiveEntries(manifest)) {
        if (e.type != "f") continue;
        EXPECT_NE(listing.find(e.path), std::string::npos) << e.path;
    }
}

TEST(ScanImageDriver, RefusesBadArguments) {
    EXPECT_EQ(RunDriver("--mode quick"), "");
    EXPECT_EQ(RunDriver("/nonexistent.img"), "");
    EXPECT_NE(std::system((std::string(SCAN_IMAGE_PATH) + " /nonexistent.img >/dev/null 2>&1").c_str()), 0);
}

}  // namespace
