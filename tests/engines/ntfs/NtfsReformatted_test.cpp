// A volume formatted again with a smaller cluster size (64 KiB, then 4 KiB),
// made here with mkntfs and filled through ntfs-3g before and after: Advance
// lists the new files live with the bytes icat gives, and the old files,
// whose records lie in the old $MFT and whose runs count the old clusters,
// as deleted, with the bytes The Sleuth Kit reads for them through the old
// boot sector, less what the new file system's $Bitmap gives to its own
// files (zeros there, partly recovered). A saved scan of it loads and saves
// alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "NtfsPeerScan.h"
#include "ScanImageDriver.h"
#include "Sha256.h"
#include "TestPaths.h"

namespace fs = std::filesystem;
using namespace morvane::test;

namespace {

// The first file system: files of several old clusters and a folder.
constexpr char kOldFiles[] = R"sh(
python3 - <<'EOF' || exit 1
import random
r = random.Random(92)
for i in range(1, 6):
    with open('old%d.bin' % i, 'wb') as f: f.write(bytes(r.getrandbits(8) for _ in range(100000 * i + 123)))
EOF
mkdir olddir && seq 1 3000 > olddir/inner.txt
)sh";

// The second: a few files after the format.
constexpr char kNewFiles[] =
    "seq 1 20000 > new1.txt && seq 5 40000 > new2.txt && mkdir newdir && "
    "seq 9 9000 > newdir/new3.txt";

// The regular files fls lists on `image` (any state) by path: record.
std::map<std::string, std::string> FlsFiles(const fs::path& image) {
    std::map<std::string, std::string> out;
    std::istringstream in(RunCommand("fls -r -p " + Quote(image.string())));
    const std::regex line(R"(^[-r]/r \*? ?(\d+)-\d+-\d+:\t(.*)$)");
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_match(text, m, line) && m[2].str().rfind('$', 0) != 0) out[m[2]] = m[1];
    return out;
}

// The old files scan-image listed deleted, with those listed overwritten
// (deleted files none of whose clusters is free any more), by path.
std::map<std::string, std::string> OldFilesListed(const std::string& out) {
    std::map<std::string, std::string> files = ListedFiles(out, "deleted");
    files.merge(ListedFiles(out, "overwritten"));
    return files;
}

// Whether every cluster of an old file is taken: what is left of it
// (OldBytesLessTaken) is zeros only.
bool AllTaken(const std::string& bytes) { return !bytes.empty() && bytes.find_first_not_of('\0') == std::string::npos; }

// The bytes icat gives for `record` on `old` (the former file system, read
// through its boot sector, of `oldCluster`-byte clusters), with zeros in
// each cluster of the present volume (`newCluster` bytes) its $Bitmap
// (`bitmap`) marks in use: those hold new data. `taken` tells whether any
// did.
std::string OldBytesLessTaken(const fs::path& old, const std::string& record, const std::string& bitmap,
                              uint64_t oldCluster, uint64_t newCluster, bool& taken) {
    auto inUse = [&bitmap](uint64_t c) { return c / 8 < bitmap.size() && (uint8_t(bitmap[c / 8]) >> (c % 8) & 1); };
    std::string bytes = RunCommand("icat " + Quote(old.string()) + " " + record);
    const std::string stat = RunCommand("istat " + Quote(old.string()) + " " + record);
    // The $DATA attribute's line (type 128; the old $AttrDef may be gone
    // and the type unnamed), its clusters on the lines after it.
    const size_t data = stat.find(" (128-", stat.find("Attributes:"));
    EXPECT_NE(data, std::string::npos) << stat.substr(stat.size() > 1500 ? stat.size() - 1500 : 0);
    if (data == std::string::npos || stat.find("Non-Resident", data) > stat.find('\n', data)) return bytes;
    std::istringstream runs(stat.substr(stat.find('\n', data) + 1));
    const uint64_t ratio = oldCluster / newCluster;
    size_t k = 0;
    for (uint64_t c; runs >> c; ++k) {
        for (uint64_t j = 0; j < ratio; ++j) {
            const uint64_t at = k * oldCluster + j * newCluster;
            if (!inUse(c * ratio + j) || at >= bytes.size()) continue;
            taken = true;
            const size_t n = std::min<size_t>(newCluster, bytes.size() - at);
            bytes.replace(at, n, n, '\0');
        }
    }
    return bytes;
}

class NtfsReformatted : public PeerCheckedScan {};

TEST_F(NtfsReformatted, OldFilesAreDeletedAndReadByTheirOwnClusterSize) {
    for (const char* tool : {"fls", "icat", "istat", "mkntfs", "ntfs-3g", "mountpoint", "python3"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    image_ = tmp_.path() / "volume.img";
    std::string why = MakeNtfs3gVolume(image_, "64M", "-c 65536", kOldFiles);
    if (!why.empty()) SKIP_UNLESS_CI() << why;
    std::string oldBoot(512, '\0');
    {
        std::ifstream f(image_, std::ios::binary);
        f.read(oldBoot.data(), 512);
    }
    const CommandRun format = RunShell("mkntfs -F -Q -q -c 4096 " + Quote(image_.string()) + " 2>&1");
    ASSERT_EQ(format.status, 0) << format.output;
    why = PopulateNtfs3gVolume(image_, kNewFiles);
    if (!why.empty()) SKIP_UNLESS_CI() << why;
    peers_ = PeerFiles(image_);
    ASSERT_EQ(peers_.size(), 3u);

    // The old file system as The Sleuth Kit reads it through its boot sector.
    const fs::path old = tmp_.path() / "old.img";
    fs::copy_file(image_, old);
    {
        std::fstream f(old, std::ios::in | std::ios::out | std::ios::binary);
        f.write(oldBoot.data(), 512);
    }
    const std::map<std::string, std::string> oldFiles = FlsFiles(old);
    ASSERT_EQ(oldFiles.size(), 6u);
    // Each 4 KiB cluster the new $Bitmap marks in use holds new data: it
    // reads as zeros.
    const std::string bitmap = RunCommand("icat " + Quote(image_.string()) + " 6");
    std::map<std::string, std::string> oldBytes;
    bool anyTaken = false;
    for (const auto& [path, record] : oldFiles)
        oldBytes[path] = OldBytesLessTaken(old, record, bitmap, 65536, 4096, anyTaken);
    // The new files took the place of old ones.
    ASSERT_TRUE(anyTaken);

    auto expectOldFiles = [&](const std::string& out, const fs::path& saved) {
        EXPECT_EQ(ListedLines(out, "deleted") + ListedLines(out, "overwritten"), oldFiles.size()) << out;
        const std::map<std::string, std::string> deleted = OldFilesListed(out);
        const std::map<std::string, std::string> overwritten = ListedFiles(out, "overwritten");
        for (const auto& [path, bytes] : oldBytes) {
            SCOPED_TRACE(path);
            ASSERT_TRUE(deleted.count(path)) << out;
            EXPECT_EQ(deleted.at(path), std::to_string(bytes.size()));
            // An old file none of whose clusters is free any more is listed
            // as overwritten and saved empty.
            EXPECT_EQ(overwritten.count(path), AllTaken(bytes) ? 1u : 0u) << out;
            const std::string got = ReadText(saved / path);
            EXPECT_TRUE(got == bytes || (got.empty() && AllTaken(bytes)));
        }
    };
    fs::path saved;
    const fs::path scan = tmp_.path() / "scan.info";
    const DriverRun r = RunDriverBinary(SCAN_IMAGE_PATH, Quote(image_.string()) + " --mode advance --log --save " +
                                                             Quote((saved = tmp_.path() / "saved").string()) +
                                                             " --save-scan " + Quote(scan.string()));
    EXPECT_EQ(r.status, 1) << r.err;  // old files lost clusters to new ones
    EXPECT_NE(r.err.find("now belongs to new1.txt"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Recorded file size is impossible"), std::string::npos) << r.err;
    ExpectFiles(r.out, saved, "live", AllInodes(), true);
    EXPECT_EQ(ListedLines(r.out, "live"), peers_.size()) << r.out;
    expectOldFiles(r.out, saved);

    const fs::path reloaded = tmp_.path() / "reloaded";
    const DriverRun load = RunDriverBinary(
        SCAN_IMAGE_PATH,
        Quote(image_.string()) + " --load-scan " + Quote(scan.string()) + " --save " + Quote(reloaded.string()));
    EXPECT_EQ(load.status, 1) << load.err;
    EXPECT_EQ(load.err.find("Changed since the scan"), std::string::npos) << load.err;
    EXPECT_EQ(load.out, r.out);
    ExpectFiles(load.out, reloaded, "live", AllInodes(), true);
    expectOldFiles(load.out, reloaded);
}

// The same cluster size again, quick-formatted: the new $MFT lies where the
// old one did, and its runs reach past its data size into old records that
// still say they are in use. They are no files of the new volume: Quick lists
// exactly the files fls lists live, and the old ones as deleted with their
// bytes (kept in their records).
constexpr char kManyOldFiles[] =
    "mkdir many && for i in $(seq 1 70); do echo \"old $i\" > many/f$i.txt || exit 1; done";

TEST_F(NtfsReformatted, OldRecordsPastTheNewMftAreNoLiveFiles) {
    for (const char* tool : {"fls", "icat", "mkntfs", "ntfs-3g", "mountpoint"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    image_ = tmp_.path() / "again.img";
    std::string why = MakeNtfs3gVolume(image_, "32M", "-c 4096", kManyOldFiles);
    if (!why.empty()) SKIP_UNLESS_CI() << why;
    const CommandRun format = RunShell("mkntfs -F -Q -q -c 4096 " + Quote(image_.string()) + " 2>&1");
    ASSERT_EQ(format.status, 0) << format.output;
    why = PopulateNtfs3gVolume(image_, kNewFiles);
    if (!why.empty()) SKIP_UNLESS_CI() << why;
    peers_ = PeerFiles(image_);
    ASSERT_EQ(peers_.size(), 3u);

    const fs::path saved = tmp_.path() / "saved-again", scan = tmp_.path() / "again.info";
    const DriverRun r = RunDriverBinary(SCAN_IMAGE_PATH, Quote(image_.string()) + " --mode quick --save " +
                                                             Quote(saved.string()) + " --save-scan " +
                                                             Quote(scan.string()));
    std::set<std::string> live, peerLive;
    for (const auto& [path, size] : ListedFiles(r.out, "live")) live.insert(path);
    for (const auto& [inode, f] : peers_) peerLive.insert(f.paths.begin(), f.paths.end());
    EXPECT_EQ(live, peerLive) << r.out;
    ExpectFiles(r.out, saved, "live", AllInodes(), true);
    // The old files the new $MFT's runs still reach are deleted ones.
    size_t old = 0;
    for (const auto& [path, size] : ListedFiles(r.out, "deleted")) {
        std::smatch m;
        // Under the folder of their old parent's record (another file's now).
        if (!std::regex_search(path, m, std::regex(R"((^|/)f(\d+)\.txt$)"))) continue;
        ++old;
        EXPECT_EQ(ReadText(saved / path), "old " + m[2].str() + "\n") << path;
    }
    EXPECT_GT(old, 0u) << r.out;

    // Loaded again, the old records are still deleted ones, not changed.
    const DriverRun load = RunDriverBinary(SCAN_IMAGE_PATH, Quote(image_.string()) + " --load-scan " +
                                                                Quote(scan.string()) + " --save " +
                                                                Quote((tmp_.path() / "reloaded").string()));
    EXPECT_EQ(load.err.find("Changed since the scan"), std::string::npos) << load.err;
    EXPECT_EQ(load.out, r.out);
}

// Formatted again (quick) with a smaller cluster size, or the same one:
// mkntfs puts the new $MFT where the old one began, over the old record 0,
// and the old file system's cluster size is told only by the copy of that
// record its $MFTMirr kept and by the old records' own runs. Advance lists
// no old file live: each old file whose record the new $MFT left is listed
// as deleted with the bytes The Sleuth Kit reads for it on the image taken
// before the format, less the clusters the new volume uses (zeros there).
// Quick lists live exactly what fls lists.
struct Reformat {
    uint32_t oldCluster, newCluster;
};

constexpr char kFillerThenBig[] = R"sh(
mkdir filler && for i in $(seq 1 80); do echo "small $i" > filler/s$i.txt || exit 1; done
python3 - <<'EOF' || exit 1
import random
r = random.Random(100)
for i in range(1, 5):
    with open('big%d.bin' % i, 'wb') as f: f.write(bytes(r.getrandbits(8) for _ in range(30000 * i + 77)))
EOF
seq 1 9000 > tail.txt
)sh";

TEST_F(NtfsReformatted, OldFilesOfASmallerOrTheSameClusterSizeAreDeleted) {
    for (const char* tool : {"fls", "icat", "istat", "mkntfs", "ntfs-3g", "mountpoint", "python3"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    const Reformat cases[] = {{4096, 1024}, {2048, 512}, {8192, 2048}, {4096, 4096}};
    for (const Reformat& c : cases) {
        const std::string tag = std::to_string(c.oldCluster) + "-" + std::to_string(c.newCluster);
        SCOPED_TRACE(tag);
        image_ = tmp_.path() / ("re" + tag + ".img");
        std::string why = MakeNtfs3gVolume(image_, "32M", "-c " + std::to_string(c.oldCluster), kFillerThenBig);
        if (!why.empty()) SKIP_UNLESS_CI() << why;
        const fs::path before = tmp_.path() / ("before" + tag + ".img");
        fs::copy_file(image_, before);
        const CommandRun format = RunShell("mkntfs -F -Q -q -c " + std::to_string(c.newCluster) + " " +
                                           Quote(image_.string()) + " 2>&1");
        ASSERT_EQ(format.status, 0) << format.output;
        why = PopulateNtfs3gVolume(image_, kNewFiles);
        if (!why.empty()) SKIP_UNLESS_CI() << why;
        peers_ = PeerFiles(image_);
        ASSERT_EQ(peers_.size(), 3u);

        // The old files at the root, whose records the new files' do not
        // reach, as they were and less what the new volume took.
        const std::string bitmap = RunCommand("icat " + Quote(image_.string()) + " 6");
        std::map<std::string, std::string> expected;
        for (const auto& [path, record] : FlsFiles(before)) {
            if (path.find('/') != std::string::npos) continue;
            bool taken = false;
            expected[path] = OldBytesLessTaken(before, record, bitmap, c.oldCluster, c.newCluster, taken);
        }
        ASSERT_EQ(expected.size(), 5u);

        fs::path saved;
        const DriverRun adv = Scan(image_, "advance", saved);
        EXPECT_EQ(ListedLines(adv.out, "live"), peers_.size()) << adv.out;
        ExpectFiles(adv.out, saved, "live", AllInodes(), true);
        const std::map<std::string, std::string> deleted = OldFilesListed(adv.out);
        const std::map<std::string, std::string> overwritten = ListedFiles(adv.out, "overwritten");
        for (const auto& [path, bytes] : expected) {
            SCOPED_TRACE(path);
            ASSERT_TRUE(deleted.count(path)) << adv.out;
            EXPECT_EQ(deleted.at(path), std::to_string(bytes.size()));
            EXPECT_EQ(overwritten.count(path), AllTaken(bytes) ? 1u : 0u) << adv.out;
            const std::string got = ReadText(saved / path);
            EXPECT_TRUE(got == bytes || (got.empty() && AllTaken(bytes)));
        }
        EXPECT_EQ(adv.err.find("Recorded file size is impossible"), std::string::npos) << adv.err;
        fs::remove_all(saved);

        const DriverRun quick = Scan(image_, "quick", saved);
        EXPECT_EQ(ListedLines(quick.out, "live"), peers_.size()) << quick.out;
        ExpectFiles(quick.out, saved, "live", AllInodes(), true);
        fs::remove_all(saved);
        fs::remove(before);
        fs::remove(image_);
    }
}

// Quick on a volume formatted again with 1 KiB clusters over one of 4 KiB:
// the old records just past the new $MFT's data size, which its runs still
// reach, are deleted files whose runs count 4 KiB clusters. Each is saved
// with the bytes icat reads for it before the format, less the clusters the
// new volume uses.
TEST_F(NtfsReformatted, QuickReadsOldRecordsAtTheClusterSizeTheyWereWrittenWith) {
    for (const char* tool : {"fls", "icat", "istat", "mkntfs", "ntfs-3g", "mountpoint"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    image_ = tmp_.path() / "quick.img";
    std::string why = MakeNtfs3gVolume(image_, "32M", "-c 4096",
                                       "for i in 1 2 3 4; do echo s$i > s$i.txt || exit 1; done; "
                                       "for i in $(seq 1 8); do seq 1 $((3000 * i)) > big$i.txt || exit 1; done");
    if (!why.empty()) SKIP_UNLESS_CI() << why;
    const fs::path before = tmp_.path() / "quick-before.img";
    fs::copy_file(image_, before);
    const CommandRun format = RunShell("mkntfs -F -Q -q -c 1024 " + Quote(image_.string()) + " 2>&1");
    ASSERT_EQ(format.status, 0) << format.output;
    why = PopulateNtfs3gVolume(image_, kNewFiles);
    if (!why.empty()) SKIP_UNLESS_CI() << why;
    peers_ = PeerFiles(image_);
    ASSERT_EQ(peers_.size(), 3u);

    fs::path saved;
    const DriverRun r = Scan(image_, "quick", saved);
    EXPECT_EQ(ListedLines(r.out, "live"), peers_.size()) << r.out;
    ExpectFiles(r.out, saved, "live", AllInodes(), true);
    const std::string bitmap = RunCommand("icat " + Quote(image_.string()) + " 6");
    const std::map<std::string, std::string> oldFiles = FlsFiles(before), deleted = OldFilesListed(r.out);
    const std::map<std::string, std::string> overwritten = ListedFiles(r.out, "overwritten");
    size_t whole = 0;
    for (const auto& [path, size] : deleted) {
        SCOPED_TRACE(path);
        if (path.rfind("big", 0) != 0) continue;
        ASSERT_TRUE(oldFiles.count(path));
        bool taken = false;
        const std::string bytes = OldBytesLessTaken(before, oldFiles.at(path), bitmap, 4096, 1024, taken);
        EXPECT_EQ(size, std::to_string(bytes.size()));
        EXPECT_EQ(overwritten.count(path), AllTaken(bytes) ? 1u : 0u) << r.out;
        const std::string got = ReadText(saved / path);
        EXPECT_TRUE(got == bytes || (got.empty() && AllTaken(bytes)));
        whole += !taken && got == bytes;
    }
    // Some old files kept every cluster.
    EXPECT_GT(whole, 0u) << r.out;
}

}  // namespace
