// Deleted files whose clusters the volume gave to other files afterwards,
// on a volume ntfs-3g fills here: D/ holds 60 files of four clusters, the
// volume is filled up, 50 of them are deleted and one new file is written
// into the space they left. The new file takes the clusters of some deleted
// files whole and of one in part; the others keep theirs. What $Bitmap marks
// in use (as icat reads it) is not a deleted file's data: a deleted file is saved
// with the bytes icat reads of its clusters still free (zeros in place of
// the others) and reported partly recovered, the log naming the file that
// owns the first cluster it lost (ifind -d); a deleted file none of whose
// clusters is free is listed as overwritten and saved empty, never
// "[Recovered]".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "NtfsPeerScan.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"

namespace morvane::test {
// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace ntfs_deleted_data {

namespace fs = std::filesystem;

constexpr uint64_t kClusterBytes = 4096;

constexpr char kPopulate[] = R"sh(
mkdir D N || exit 1
for i in $(seq 10 69); do head -c 12388 /dev/urandom > D/old_$i.bin || exit 1; done
head -c 20M /dev/urandom > pad.bin 2>/dev/null
rm D/old_1* D/old_2* D/old_3* D/old_4* D/old_5* || exit 1
head -c 368640 /dev/urandom > N/fill.bin || exit 1
)sh";

// A deleted file as the peers read it.
struct DeletedFile {
    std::string inode, path;
    std::string bytes;               // icat
    std::vector<uint64_t> clusters;  // istat, in file order
    std::vector<bool> allocated;     // $Bitmap (icat), per cluster
    std::string firstOwner;          // path of the live file ifind -d names for the first allocated cluster
};

// The live files by inode (fls -r -p -u).
std::map<std::string, std::string> LivePaths(const fs::path& image) {
    std::map<std::string, std::string> out;
    std::istringstream in(RunCommand("fls -r -p -u " + Quote(image.string())));
    const std::regex line(R"(^r/r (\d+)-\d+-\d+:\t(.*)$)");
    std::smatch m;
    for (std::string text; std::getline(in, text);)
        if (std::regex_match(text, m, line)) out[m[1]] = m[2];
    return out;
}

std::vector<DeletedFile> PeerDeletedFiles(const fs::path& image) {
    const std::map<std::string, std::string> live = LivePaths(image);
    std::vector<DeletedFile> out;
    // The volume's $Bitmap (record 6) as icat reads it.
    const std::string bitmap = RunCommand("icat " + Quote(image.string()) + " 6");
    std::istringstream in(RunCommand("fls -r -p -d " + Quote(image.string())));
    const std::regex line(R"(^-/r \* (\d+)-128-\d+:\t(D/old_\d+\.bin)$)");
    std::smatch m;
    for (std::string text; std::getline(in, text);) {
        if (!std::regex_match(text, m, line)) continue;
        DeletedFile f;
        f.inode = m[1];
        f.path = m[2];
        f.bytes = RunCommand("icat " + Quote(image.string()) + " " + f.inode);
        const std::string stat = RunCommand("istat " + Quote(image.string()) + " " + f.inode);
        const size_t data = stat.find("Type: $DATA (128-");
        if (data == std::string::npos) continue;
        std::istringstream runs(stat.substr(stat.find('\n', data) + 1));
        for (uint64_t c; runs >> c;) f.clusters.push_back(c);
        for (uint64_t c : f.clusters) {
            const bool used = c / 8 < bitmap.size() && (uint8_t(bitmap[c / 8]) >> (c % 8) & 1) != 0;
            f.allocated.push_back(used);
            if (used && f.firstOwner.empty()) {
                // ifind -a lists every record that names the cluster, the
                // deleted ones among them: the live file is the owner.
                std::istringstream owners(RunCommand("ifind -a -d " + std::to_string(c) + " " + Quote(image.string())));
                for (std::string owner; std::getline(owners, owner) && f.firstOwner.empty();) {
                    owner = owner.substr(0, owner.find('-'));
                    if (live.count(owner)) f.firstOwner = live.at(owner);
                }
            }
        }
        out.push_back(f);
    }
    return out;
}

// The save log's lines from the one naming `path` up to its status line.
std::string LogOf(const std::string& log, const std::string& path) {
    const size_t at = log.find(path);
    if (at == std::string::npos) return {};
    const size_t end = log.find("Recovered]", at);
    return log.substr(at, end == std::string::npos ? std::string::npos : end + 10 - at);
}

class NtfsDeletedData : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        for (const char* tool : {"fls", "icat", "istat", "ifind", "mkntfs", "ntfs-3g", "mountpoint"})
            if (!HaveTool(tool)) {
                why_ = std::string(tool) + " is not installed";
                return;
            }
        dir_ = new TempDir;
        image_ = dir_->path() / "deleted.img";
        why_ = MakeNtfs3gVolume(image_, "16M", "-c 4096", kPopulate);
        if (why_.empty()) files_ = PeerDeletedFiles(image_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static inline TempDir* dir_ = nullptr;
    static inline fs::path image_;
    static inline std::string why_;
    static inline std::vector<DeletedFile> files_;
};

TEST_P(NtfsDeletedData, ClustersInUseAgainAreNotTheDeletedFiles) {
    if (!why_.empty()) SKIP_UNLESS_CI() << why_;
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    // The volume holds the three cases: files whose clusters are all taken,
    // one taken in part, files whose clusters are all free.
    size_t whole = 0, part = 0, free = 0;
    for (const DeletedFile& f : files_) {
        const size_t used = std::count(f.allocated.begin(), f.allocated.end(), true);
        (used == 0 ? free : used == f.allocated.size() ? whole : part)++;
    }
    ASSERT_GT(whole, 0u);
    ASSERT_GT(part, 0u);
    ASSERT_GT(free, 0u);

    const fs::path saved = dir_->path() / (std::string("saved-") + GetParam());
    const DriverRun r = RunDriverBinary(
        SCAN_IMAGE_PATH, Quote(image_.string()) + " --mode " + GetParam() + " --log --save " + Quote(saved.string()));
    EXPECT_EQ(r.status, 1) << r.err;
    // A deleted file none of whose clusters is its own any more is listed as
    // overwritten; one that keeps any of them, as deleted.
    const std::map<std::string, std::string> listed = ListedFiles(r.out, "deleted");
    const std::map<std::string, std::string> overwritten = ListedFiles(r.out, "overwritten");
    for (const DeletedFile& f : files_) {
        SCOPED_TRACE(f.path + " (record " + f.inode + ")");
        const bool allTaken = !f.allocated.empty() &&
                              std::find(f.allocated.begin(), f.allocated.end(), false) == f.allocated.end();
        EXPECT_EQ(overwritten.count(f.path), allTaken ? 1u : 0u) << r.out;
        EXPECT_EQ(listed.count(f.path), allTaken ? 0u : 1u) << r.out;
        const std::string log = LogOf(r.err, f.path);
        // What icat reads, with the clusters in use again as zeros.
        std::string expected = f.bytes;
        uint64_t firstTaken = UINT64_MAX;
        size_t taken = 0;
        for (size_t k = 0; k < f.clusters.size(); ++k) {
            if (!f.allocated[k]) continue;
            if (firstTaken == UINT64_MAX) firstTaken = f.clusters[k];
            ++taken;
            const size_t at = k * kClusterBytes;
            if (at < expected.size())
                expected.replace(at, std::min<size_t>(kClusterBytes, expected.size() - at),
                                 std::min<size_t>(kClusterBytes, expected.size() - at), '\0');
        }
        const std::string bytes = ReadText(saved / f.path);
        if (taken == 0) {
            EXPECT_EQ(bytes, f.bytes);
            EXPECT_NE(log.find("[Recovered]"), std::string::npos) << log;
            continue;
        }
        EXPECT_FALSE(f.firstOwner.empty());
        // Deleted Recovery lists no live file: only $Bitmap tells that the
        // cluster is taken.
        const std::string why = std::string(GetParam()) == "deleted"
                                    ? " is in use again (the volume's $Bitmap marks it)"
                                    : " now belongs to " + f.firstOwner;
        EXPECT_NE(log.find("Cluster " + std::to_string(firstTaken) + why), std::string::npos) << log;
        EXPECT_NE(log.find("[Partially Recovered]"), std::string::npos) << log;
        if (taken == f.clusters.size()) {
            EXPECT_EQ(bytes, "");
            EXPECT_NE(log.find("overwritten"), std::string::npos) << log;
        } else {
            EXPECT_EQ(bytes, expected);
        }
    }
}

// A saved scan keeps which files are overwritten: loaded again, it lists
// them so, and saves them empty with the reason as the scan did.
TEST_P(NtfsDeletedData, ASavedScanKeepsTheOverwrittenFiles) {
    if (!why_.empty()) SKIP_UNLESS_CI() << why_;
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    const fs::path scan = dir_->path() / (std::string("scan-") + GetParam() + ".info");
    const DriverRun first = RunDriverBinary(
        SCAN_IMAGE_PATH, Quote(image_.string()) + " --mode " + GetParam() + " --save-scan " + Quote(scan.string()));
    ASSERT_EQ(first.status, 0) << first.err;
    const std::map<std::string, std::string> scanned = ListedFiles(first.out, "overwritten");
    ASSERT_FALSE(scanned.empty()) << first.out;
    const fs::path saved = dir_->path() / (std::string("reloaded-") + GetParam());
    const DriverRun loaded = RunDriverBinary(
        SCAN_IMAGE_PATH,
        Quote(image_.string()) + " --load-scan " + Quote(scan.string()) + " --log --save " + Quote(saved.string()));
    EXPECT_EQ(loaded.status, 1) << loaded.err;
    EXPECT_EQ(ListedFiles(loaded.out, "overwritten"), scanned);
    for (const auto& [path, size] : scanned) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ReadText(saved / path), "");
        EXPECT_NE(LogOf(loaded.err, path).find("overwritten"), std::string::npos) << loaded.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, NtfsDeletedData, ::testing::Values("quick", "deleted", "advance"));

}  // namespace ntfs_deleted_data
}  // namespace morvane::test
