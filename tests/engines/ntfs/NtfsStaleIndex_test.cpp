// Index entries that are no live entries, on volumes ntfs-3g fills here:
// entries left in index blocks the folder's $BITMAP marks free (files
// deleted or moved away, their records reused by new files), and damaged
// entries of the root's index. Quick lists the files ntfsls lists, each name
// once, with the bytes written (icat's for the records stale entries name),
// and a saved scan of it loads and saves without any file refused as
// changed; a damaged entry never makes a folder of its own or hides the
// entries after it.
#include <gtest/gtest.h>

#include <cstdio>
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

// big/: 2000 files, those named old_1* deleted (whole index blocks emptied
// and freed), then 1000 new files written into their records. from/: 400
// files, all moved to to/, which leaves from/'s freed blocks holding the
// last entries each had.
constexpr char kPopulateStale[] = R"sh(
mkdir big from to || exit 1
cd big && for i in $(seq 1000 2999); do printf "old file %d %0200d\n" $i $i > old_$i.bin || exit 1; done
rm old_1*.bin && for i in $(seq 1000 1999); do printf "new file %d %0300d\n" $i $i > new_$i.bin || exit 1; done
cd ../from && for i in $(seq 100 499); do printf "moved %d\n" $i > moved_$i.txt || exit 1; done && mv moved_* ../to/
)sh";

// What ntfsls lists in use: every file's path with its record (it walks the
// index trees, not the blocks). fls lists the entries of freed blocks whose
// records are still in use (moved files) as files of both folders.
std::map<std::string, std::string> NtfslsFiles(const fs::path& image) {
    std::map<std::string, std::string> out;
    std::istringstream in(RunCommand("ntfsls -R -F -i " + Quote(image.string()) + " 2>/dev/null"));
    const std::regex folder(R"(^(/.*):$)"), file(R"(^\s*(\d+) (.*[^/])$)");
    std::string text, at;
    std::smatch m;
    while (std::getline(in, text)) {
        if (std::regex_match(text, m, folder)) at = m[1].str() == "/" ? "" : m[1].str().substr(1);
        else if (std::regex_match(text, m, file)) out[at + m[2].str()] = m[1];
    }
    return out;
}

// Records whose entries fls lists from freed index blocks with a record now
// in use by another file ("r/-").
std::set<std::string> PeerReusedRecords(const fs::path& image) {
    std::set<std::string> out;
    std::istringstream in(RunCommand("fls -r -p " + Quote(image.string())));
    const std::regex line(R"(^r/- (\d+):\t.*$)");
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_match(text, m, line)) out.insert(m[1]);
    return out;
}

// The bytes kPopulateStale wrote under a path.
std::string StaleVolumeBytes(const std::string& path) {
    std::smatch m;
    char text[512];
    if (std::regex_match(path, m, std::regex(R"(big/(old|new)_(\d+)\.bin)"))) {
        const int n = std::stoi(m[2]);
        std::snprintf(text, sizeof text, m[1] == "old" ? "old file %d %0200d\n" : "new file %d %0300d\n", n, n);
    } else if (std::regex_match(path, m, std::regex(R"(to/moved_(\d+)\.txt)"))) {
        std::snprintf(text, sizeof text, "moved %d\n", std::stoi(m[1]));
    } else {
        return "no such file was written: " + path;
    }
    return text;
}

TEST(NtfsStaleIndex, EntriesOfFreedIndexBlocksAreNoLiveFiles) {
    for (const char* tool : {"fls", "icat", "ntfsls", "mkntfs", "ntfs-3g", "mountpoint"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    TempDir dir;
    const fs::path image = dir.path() / "stale.img";
    const std::string why = MakeNtfs3gVolume(image, "32M", "", kPopulateStale);
    if (!why.empty()) SKIP_UNLESS_CI() << why;
    const std::map<std::string, std::string> peer = NtfslsFiles(image);
    ASSERT_EQ(peer.size(), 1000u + 1000u + 400u);
    // The volume holds what the scan must not take for live files: entries
    // of freed blocks that name records new files hold now, and moved
    // files' entries left in from/ (which fls lists as files of from/).
    const std::set<std::string> reused = PeerReusedRecords(image);
    ASSERT_FALSE(reused.empty());
    ASSERT_NE(RunCommand("fls -r -p -u " + Quote(image.string())).find("\tfrom/moved_"), std::string::npos);

    const fs::path saved = dir.path() / "saved", scan = dir.path() / "scan.info", reloaded = dir.path() / "reloaded";
    const DriverRun r = RunDriverBinary(SCAN_IMAGE_PATH, Quote(image.string()) + " --mode quick --save " +
                                                             Quote(saved.string()) + " --save-scan " +
                                                             Quote(scan.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> listed = ListedFiles(r.out, "live");
    std::set<std::string> paths, peerPaths;
    for (const auto& [path, size] : listed) paths.insert(path);
    for (const auto& [path, record] : peer) peerPaths.insert(path);
    EXPECT_EQ(paths, peerPaths);
    EXPECT_EQ(ListedLines(r.out, "live"), peer.size());
    for (const auto& [path, size] : listed) {
        const std::string bytes = StaleVolumeBytes(path);
        EXPECT_EQ(size, std::to_string(bytes.size())) << path;
        EXPECT_EQ(ReadText(saved / path), bytes) << path;
    }
    // A record a stale entry names is saved once, under its file's own name,
    // with the bytes icat gives.
    for (const auto& [path, record] : peer) {
        if (!reused.count(record)) continue;
        EXPECT_EQ(ReadText(saved / path), RunCommand("icat " + Quote(image.string()) + " " + record)) << path;
    }

    // The saved scan loads and saves the same files, none refused as changed.
    const DriverRun load = RunDriverBinary(
        SCAN_IMAGE_PATH,
        Quote(image.string()) + " --load-scan " + Quote(scan.string()) + " --save " + Quote(reloaded.string()));
    EXPECT_EQ(load.status, 0) << load.err;
    EXPECT_EQ(load.err.find("Changed since the scan"), std::string::npos) << load.err;
    EXPECT_EQ(load.out, r.out);
    for (const auto& [path, size] : listed) EXPECT_EQ(ReadText(reloaded / path), StaleVolumeBytes(path)) << path;
}

// ---- Damaged entries of the root's index ----

class NtfsDamagedRootEntry : public PeerCheckedScan {};

constexpr char kPopulateRoot[] = "for i in 0 1 2 3 4 5 6 7 8 9; do echo \"root file $i\" > file$i.txt || exit 1; done";

// The first cluster of the root's index allocation, and the cluster size.
bool RootIndexBlock(const fs::path& image, uint64_t& cluster, uint64_t& clusterBytes) {
    const std::string stat = RunCommand("istat " + Quote(image.string()) + " 5");
    std::smatch m;
    if (!std::regex_search(stat, m, std::regex(R"(\$INDEX_ALLOCATION \(160-\d+\)[^\n]*\n\s*(\d+))"))) return false;
    cluster = std::stoull(m[1]);
    std::ifstream f(image, std::ios::binary);
    unsigned char boot[14] = {};
    f.read(reinterpret_cast<char*>(boot), sizeof boot);
    clusterBytes = uint64_t(boot[11] | boot[12] << 8) * boot[13];
    return true;
}

// A damage of the root's index block: bytes [first, end) of the entry named
// `name` overwritten with a pattern (each byte the low byte of its place in
// the block), or, with `other`, the entry's record number set to that of
// the file `other`, which does not name it.
// An entry whose record still names it is listed (its key's parent is not
// what places it); one whose record does not is left out and named in the
// log, and its own record is listed as it describes itself.
struct RootDamage {
    const char* what;
    const char* name;
    size_t first, end;
    const char* other;
    bool leftOut;
};

const RootDamage kRootDamages[] = {
    // Its reference, length, flags and parent: no way to the next entry is left.
    {"the first entry's header", "$AttrDef", 0, 20, nullptr, true},
    {"the first entry's parent", "$AttrDef", 16, 24, nullptr, false},
    {"a file's parent", "file4.txt", 16, 24, nullptr, false},
    {"a reference to another file", "file3.txt", 0, 0, "file7.txt", true},
};

// The lines of a listing, in any order.
std::multiset<std::string> Lines(const std::string& out) {
    std::multiset<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

// Where the entry named `name` begins in the (fixed-up) index block.
size_t EntryNamed(const std::string& block, const std::string& name) {
    std::string utf16;
    for (char c : name) utf16 += std::string{c, '\0'};
    const size_t at = block.find(utf16);
    return at == std::string::npos || at < 82 ? std::string::npos : at - 82;
}

TEST_F(NtfsDamagedRootEntry, IsLeftOutAndLogged) {
    for (const char* tool : {"fls", "icat", "istat", "mkntfs", "ntfs-3g", "mountpoint"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    const fs::path pristine = tmp_.path() / "root.img";
    const std::string why = MakeNtfs3gVolume(pristine, "16M", "", kPopulateRoot);
    if (!why.empty()) SKIP_UNLESS_CI() << why;
    peers_ = PeerFiles(pristine);
    ASSERT_EQ(peers_.size(), 10u);
    uint64_t cluster = 0, clusterBytes = 0;
    ASSERT_TRUE(RootIndexBlock(pristine, cluster, clusterBytes));
    // The root's first index block, fixed up.
    std::string block(4096, '\0');
    {
        std::ifstream f(pristine, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(cluster * clusterBytes));
        f.read(block.data(), static_cast<std::streamsize>(block.size()));
        ASSERT_EQ(block.substr(0, 4), "INDX");
        const size_t usa = uint8_t(block[4]) | uint8_t(block[5]) << 8, count = uint8_t(block[6]);
        for (size_t k = 1; k < count && k * 512 <= block.size(); ++k)
            block.replace(k * 512 - 2, 2, block, usa + 2 * k, 2);
    }
    // What Quick lists of the intact volume: every file, the file system's own among them.
    fs::path saved;
    const DriverRun intact = Scan(pristine, "quick", saved);
    ASSERT_EQ(intact.status, 0) << intact.err;
    ASSERT_NE(intact.out.find("\t$AttrDef\n"), std::string::npos) << intact.out;
    fs::remove_all(saved);

    for (const RootDamage& d : kRootDamages) {
        SCOPED_TRACE(d.what);
        const size_t entry = EntryNamed(block, d.name);
        ASSERT_NE(entry, std::string::npos) << d.name;
        image_ = tmp_.path() / "damaged.img";
        fs::copy_file(pristine, image_, fs::copy_options::overwrite_existing);
        {
            std::fstream f(image_, std::ios::in | std::ios::out | std::ios::binary);
            auto put = [&](size_t at, char value) {
                f.seekp(static_cast<std::streamoff>(cluster * clusterBytes + at));
                f.put(value);
            };
            if (d.other) {
                const uint64_t record = std::stoull(InodeOf(d.other));
                for (size_t i = 0; i < 4; ++i) put(entry + i, static_cast<char>(record >> (8 * i)));
            }
            // The update sequence's places keep their words.
            for (size_t at = entry + d.first; at < entry + d.end; ++at)
                if (at % 512 < 510) put(at, static_cast<char>(at & 0xFF));
        }
        saved = tmp_.path() / "saved-damaged";
        const DriverRun r = RunDriverBinary(
            SCAN_IMAGE_PATH, Quote(image_.string()) + " --mode quick --log --save " + Quote(saved.string()));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Lines(r.out), Lines(intact.out));
        EXPECT_EQ(r.out.find("REF-"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("The index of folder record 5 holds a damaged entry") != std::string::npos, d.leftOut)
            << r.err;
        ExpectFiles(r.out, saved, "live", AllInodes(), true);
        fs::remove_all(saved);
    }
}

}  // namespace
