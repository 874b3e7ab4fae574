// Saved scans of every fixture volume kind through scan-image: scan and save
// the scan information, load it back and save it again. The listing after
// loading is the listing of the scan; the file saved from the loaded scan
// has the same bytes as the first up to its trailer (whose path names the
// other file); the files recovered from the loaded scan have the same bytes
// as those recovered after the scan.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "TestPaths.h"

namespace {
namespace fs = std::filesystem;

struct DriverRun {
    std::string out;
    std::string err;
    int status = -1;
};

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

// scan-image with its own settings, data and temporary folders under home
// (saving a scan writes the settings store and the history: runs side by
// side never share them), stderr kept for the failure message.
DriverRun Driver(const fs::path& home, const std::string& args) {
    DriverRun r;
    fs::create_directories(home / "tmp");
    const fs::path errFile = home / "stderr.txt";
    const std::string env = "HOME=" + Q(home) + " XDG_CONFIG_HOME=" + Q(home / "config") +
                            " XDG_DATA_HOME=" + Q(home / "data") + " TMPDIR=" + Q(home / "tmp") + " ";
    FILE* p = popen((env + std::string(SCAN_IMAGE_PATH) + " " + args + " 2>" + Q(errFile)).c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream err(errFile);
    r.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return r;
}

// In one read: the saved trees hold tens of MiB, too slow to take byte by
// byte in the sanitizer build.
std::vector<uint8_t> Bytes(const fs::path& p) { return morvane::test::ReadBytes(p); }

// Every regular file under root with its bytes, by relative path.
std::vector<std::pair<std::string, std::vector<uint8_t>>> Tree(const fs::path& root) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.emplace_back(fs::relative(e.path(), root).string(), Bytes(e.path()));
    std::sort(out.begin(), out.end());
    return out;
}

struct Case {
    const char* image;
    const char* mode;
};

class ScanInfoRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(ScanInfoRoundTrip, LoadGivesTheScanBack) {
    const Case c = GetParam();
    const fs::path image = morvane::test::FixtureImage(c.image);
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason(c.image);
    morvane::test::TempDir tmp;
    const fs::path first = tmp.path() / "first.img", second = tmp.path() / "second.img";
    const std::string mode = std::string(" --mode ") + c.mode;

    const DriverRun scan = Driver(tmp.path() / "home",
                                  Q(image) + mode + " --save-scan " + Q(first) + " --save " + Q(tmp.path() / "a"));
    ASSERT_EQ(scan.status, 0) << scan.err;
    ASSERT_FALSE(scan.out.empty());
    const DriverRun load = Driver(tmp.path() / "home", Q(image) + " --load-scan " + Q(first) + " --save-scan " +
                                                           Q(second) + " --save " + Q(tmp.path() / "b"));
    ASSERT_EQ(load.status, 0) << load.err;
    EXPECT_EQ(load.out, scan.out);

    const std::vector<uint8_t> a = Bytes(first), b = Bytes(second);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 2048u);
    // Header, engine data, drive list, source node and item records: the same
    // bytes. A loaded scan counts its found bytes (87) and entries (95) from
    // the item records; after a deleted-files scan the engine's own counts
    // also hold what it found but did not file as an item, so there these two
    // fields may differ.
    std::vector<size_t> differences;
    for (size_t i = 0; i + 1024 < a.size(); ++i)
        if (a[i] != b[i]) differences.push_back(i);
    const bool countsMayDiffer = std::string(c.mode) == "deleted";
    for (size_t at : differences) EXPECT_TRUE(countsMayDiffer && at >= 87 && at < 99) << "difference at " << at;
    // The trailer: its kind, and the path of each file.
    EXPECT_EQ(a[a.size() - 1024 + 584], 11);
    EXPECT_EQ(b[b.size() - 1024 + 584], 11);

    const auto fromScan = Tree(tmp.path() / "a"), fromLoad = Tree(tmp.path() / "b");
    EXPECT_FALSE(fromScan.empty());
    EXPECT_TRUE(fromScan == fromLoad);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ScanInfoRoundTrip,
                         ::testing::Values(Case{"fat12.img", "quick"}, Case{"fat16.img", "quick"},
                                           Case{"fat32.img", "quick"}, Case{"ntfs.img", "quick"},
                                           Case{"exfat.img", "quick"}, Case{"fat32.img", "deleted"},
                                           Case{"ntfs.img", "deleted"}, Case{"exfat.img", "deleted"}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = std::string(info.param.image) + "_" + info.param.mode;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// A file that is not a saved scan is refused with a message and exit 3.
TEST(ScanInfoRoundTripErrors, ForeignFileAndUnwritableTarget) {
    morvane::test::TempDir tmp;
    const fs::path junk = tmp.path() / "junk.img";
    std::ofstream(junk, std::ios::binary) << std::string(4096, 'x');
    EXPECT_EQ(Driver(tmp.path() / "home", "--load-scan " + Q(junk)).status, 3);
    EXPECT_EQ(Driver(tmp.path() / "home", "--load-scan " + Q(tmp.path() / "missing.img")).status, 3);

    const fs::path image = morvane::test::FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("fat16.img");
    EXPECT_EQ(Driver(tmp.path() / "home", Q(image) + " --save-scan " + Q(tmp.path() / "no-folder" / "x.img")).status,
              4);
}

}  // namespace
