// Every file listed once, however the scan comes to it: a root whose index
// blocks cannot be read (Quick places the root's files from their records),
// and a $MFTMirr that copies many records (Advance finds those copies on the
// volume). Volumes filled through ntfs-3g, listed and saved through
// scan-image and compared with what fls and icat give for the sound volume.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "NtfsPeerScan.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"

namespace fs = std::filesystem;
using namespace morvane::test;

namespace {

// Every path scan-image listed ("type state size path"), in its order, unescaped.
std::vector<std::string> ListedPaths(const std::string& out) {
    std::vector<std::string> paths;
    std::istringstream in(out);
    std::string text;
    const std::regex line(R"(^[fd]\t\w+\t\d+\t(.*)$)");
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_match(text, m, line)) paths.push_back(Unescape(m[1]));
    return paths;
}

// The files and folders in use fls lists, by path: a stream's file once
// under its own name; $MFT and $MFTMirr, which no scan lists, and fls's own
// $OrphanFiles left out.
std::set<std::string> PeerPaths(const fs::path& image) {
    std::set<std::string> out;
    const std::string listing = RunCommand("fls -r -p -u " + Quote(image.string()));
    const std::regex line(R"(^[-\w]/[-\w] [^\t]*:\t([^:]*)(:.*)?$)");
    std::istringstream in(listing);
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_match(text, m, line)) out.insert(m[1]);
    for (const char* own : {"$MFT", "$MFTMirr", "$OrphanFiles"}) out.erase(own);
    return out;
}

// The saved files whose names the saver made for a clash.
std::vector<std::string> ClashCopies(const fs::path& saved) {
    std::vector<std::string> out;
    if (!fs::exists(saved)) return out;
    for (const auto& e : fs::recursive_directory_iterator(saved))
        if (e.path().filename().string().rfind("Copy", 0) == 0) out.push_back(e.path().string());
    return out;
}

// Each path once, and the same paths as fls gives.
void ExpectEachPathOnce(const std::string& out, const std::set<std::string>& peer) {
    const std::vector<std::string> listed = ListedPaths(out);
    std::map<std::string, int> times;
    for (const std::string& p : listed) ++times[p];
    for (const auto& [path, n] : times) EXPECT_EQ(n, 1) << "listed " << n << " times: " << path;
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), peer) << out;
}

// 13 folders with a file each, then files in the root: a plain one, a sparse
// one and a symbolic link.
constexpr char kRootAfterFolders[] = R"sh(
i=1; while [ $i -le 13 ]; do mkdir "folder-$i" && echo "file $i" > "folder-$i/f$i.txt" || exit 1; i=$((i+1)); done
echo plain > plain.txt && truncate -s 1M sparse.bin && echo tail >> sparse.bin && ln -s plain.txt link.txt
)sh";

class NtfsListedOnce : public PeerCheckedScan {
protected:
    void SetUp() override {
        for (const char* tool : {"fls", "icat", "istat", "mkntfs", "ntfs-3g", "mountpoint"}) REQUIRE_TOOL(tool);
        ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    }

    // The volume made, and what the peers read in it; why not, when it could not be made.
    std::string Make(const std::string& size, const std::string& mkntfsOptions, const char* populate) {
        image_ = tmp_.path() / "volume.img";
        const std::string why = MakeNtfs3gVolume(image_, size, mkntfsOptions, populate);
        if (!why.empty()) return why;
        peers_ = PeerFiles(image_);
        peerPaths_ = PeerPaths(image_);
        return {};
    }

    std::set<std::string> peerPaths_;
};

// The INDX signature of every index block of the root zeroed: the walk
// reads nothing there, so the root's children are placed from their records.
// Each is listed once, the file system's own files of the root among them,
// and saved once with its bytes.
TEST_F(NtfsListedOnce, QuickWithTheRootsIndexBlocksUnreadable) {
    if (const std::string why = Make("32M", "", kRootAfterFolders); !why.empty()) SKIP_UNLESS_CI() << why;
    ASSERT_EQ(peers_.size(), 16u);
    const fs::path damaged = tmp_.path() / "damaged.img";
    fs::copy_file(image_, damaged);
    {
        // The clusters of the root's $INDEX_ALLOCATION, as istat lists them.
        const std::string stat = RunCommand("istat " + Quote(image_.string()) + " 5");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(stat, m, std::regex(R"(\$INDEX_ALLOCATION[^\n]*\n([\d ]+)\n)"))) << stat;
        std::istringstream clusters(m[1].str());
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        char boot[512];
        f.read(boot, sizeof boot);
        const uint64_t clusterBytes = uint64_t(static_cast<uint8_t>(boot[13])) * 512;
        int zeroed = 0;
        for (uint64_t c = 0; clusters >> c;) {
            for (uint64_t at = c * clusterBytes; at < (c + 1) * clusterBytes; at += 512) {
                char magic[4];
                f.seekg(static_cast<std::streamoff>(at));
                f.read(magic, 4);
                if (std::string(magic, 4) != "INDX") continue;
                f.seekp(static_cast<std::streamoff>(at));
                f.write("\0\0\0\0", 4);
                ++zeroed;
            }
        }
        ASSERT_GT(zeroed, 0) << stat;
    }
    fs::path saved;
    const DriverRun r = Scan(damaged, "quick", saved);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectEachPathOnce(r.out, peerPaths_);
    ExpectFiles(r.out, saved, "live", AllInodes(), true);
    EXPECT_EQ(ClashCopies(saved), std::vector<std::string>{});
}

// The regular files ntfs-3g reads in the volume, mounted read-only: size and
// bytes (sha256) by path. Empty with `why` set when it cannot be mounted.
std::map<std::string, std::pair<uint64_t, std::string>> MountedFiles(const fs::path& image, std::string& why) {
    // $1 the image, $2 the mount point; ntfs-3g stays in the foreground, so
    // that it has ended once the volume is unmounted.
    constexpr char kRead[] = R"sh(
mkdir "$2" || exit 1
ntfs-3g -o ro,no_detach "$1" "$2" >/dev/null 2>&1 & pid=$!
n=0; until mountpoint -q "$2"; do
  n=$((n+1)); if [ $n -gt 100 ] || ! kill -0 $pid 2>/dev/null; then kill $pid 2>/dev/null; exit 1; fi; sleep 0.1
done
(cd "$2" && find . -type f -printf '%s ' -exec sha256sum {} \;)
status=$?; umount "$2"; wait $pid; exit $status
)sh";
    const CommandRun r = RunShell("sh -c " + Quote(kRead) + " _ " + Quote(image.string()) + " " +
                                  Quote(image.string() + ".ro"));
    std::map<std::string, std::pair<uint64_t, std::string>> out;
    if (r.status != 0) {
        why = "the volume could not be read through ntfs-3g: " + r.output;
        return out;
    }
    std::istringstream in(r.output);
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_match(text, m, std::regex(R"(^(\d+) ([0-9a-f]{64})  \./(.*)$)")))
            out[m[3]] = {std::stoull(m[1]), m[2]};
    return out;
}

constexpr char kFewFiles[] = R"sh(
mkdir -p docs/deep && seq 1 30000 > docs/big.txt && echo hello > docs/deep/small.txt && echo root > root.txt
)sh";

// Advance sweeps the whole volume for FILE records; those in the $MFTMirr
// are copies of the first records ntfs-3g writes there (four, or a
// cluster's worth where a cluster holds more), not files of their own. At
// each geometry every path is listed once, nothing is saved as a clash copy,
// and the files are saved with the bytes ntfs-3g reads.
TEST_F(NtfsListedOnce, AdvanceTakesNoRecordFromTheMirror) {
    const struct {
        unsigned sectorBytes, clusterBytes;
        const char* size;
        unsigned mirrorRecords;
    } geometries[] = {{512, 4096, "16M", 4}, {512, 524288, "64M", 512}, {4096, 2097152, "128M", 512}};
    for (const auto& g : geometries) {
        SCOPED_TRACE(std::to_string(g.sectorBytes) + "-byte sectors, " + std::to_string(g.clusterBytes) +
                     "-byte clusters");
        fs::remove_all(tmp_.path());
        fs::create_directories(tmp_.path());
        const std::string options = "-s " + std::to_string(g.sectorBytes) + " -c " + std::to_string(g.clusterBytes);
        if (const std::string why = Make(g.size, options, kFewFiles); !why.empty()) SKIP_UNLESS_CI() << why;
        // The mirror's size ntfs-3g chose: the $MFTMirr's data.
        {
            std::ifstream f(image_, std::ios::binary);
            char boot[72];
            f.read(boot, sizeof boot);
            const int8_t recordCode = static_cast<int8_t>(boot[64]);
            const uint64_t recordBytes = recordCode < 0 ? uint64_t{1} << -recordCode
                                                        : recordCode * uint64_t{g.clusterBytes};
            ASSERT_EQ(std::max<uint64_t>(4, g.clusterBytes / recordBytes), g.mirrorRecords);
        }
        std::string why;
        const auto mounted = MountedFiles(image_, why);
        ASSERT_EQ(mounted.size(), 3u) << why;
        fs::path saved;
        const DriverRun r = Scan(image_, "advance", saved);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> listed = ListedPaths(r.out);
        std::map<std::string, int> times;
        for (const std::string& p : listed) ++times[p];
        for (const auto& [path, n] : times) EXPECT_EQ(n, 1) << "listed " << n << " times: " << path;
        EXPECT_TRUE(times.count("$MFT") && times.count("$LogFile")) << r.out;
        const std::map<std::string, std::string> files = ListedFiles(r.out, "live");
        for (const auto& [path, file] : mounted) {
            SCOPED_TRACE(path);
            ASSERT_TRUE(files.count(path)) << r.out;
            EXPECT_EQ(files.at(path), std::to_string(file.first));
            EXPECT_EQ(Sha256OfFile(saved / path), file.second);
        }
        EXPECT_EQ(ClashCopies(saved), std::vector<std::string>{});
    }
}

}  // namespace
