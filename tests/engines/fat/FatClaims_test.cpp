// Advance Recovery's last pass on damaged fixture copies: directory clusters
// that no walk explains become "$Root<cluster>" (allocated chains, FAT32) or
// "$Broken<cluster>" (free clusters) folders holding their files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "FatTestSupport.h"
#include "TestPaths.h"
#include "engines/fat/FatData.h"
#include "engines/fat/FatEngineContext.h"
#include "engines/fat/FatOnDisk.h"

namespace morvane::test {
namespace {

// Positions in a FAT volume, counted in 512-byte sectors and worked out from boot sector fields.
// The layout is reserved sectors, two FAT copies, the fixed root directory (no sectors on FAT32),
// then the data clusters.
struct Geometry {
    uint64_t spc = 0, reserved = 0, spf = 0, rootSectors = 0, totalSectors = 0;
    bool fat32 = false;
    uint64_t dataStart() const { return reserved + 2 * spf + rootSectors; }
    uint64_t clusterBytes() const { return spc * 512; }
    // Cluster numbers start at 2, so cluster 2 lies exactly at dataStart().
    uint64_t clusterOffset(uint64_t c) const { return (dataStart() + (c - 2) * spc) * 512; }
    // One past the last valid cluster number. With 100 data sectors and 4 sectors per cluster
    // there are 25 clusters, numbered 2 to 26, and the limit is 27.
    uint64_t clusterLimit() const { return (totalSectors - dataStart()) / spc + 2; }
    // Entries are 4 bytes wide on FAT32 and 2 bytes otherwise, so the packed 12-bit entries of
    // FAT12 cannot be addressed this way.
    uint64_t fatOffset(int copy, uint64_t c) const { return (reserved + copy * spf) * 512 + c * (fat32 ? 4 : 2); }
};

Geometry ReadGeometry(const std::filesystem::path& img) {
    const auto b = ReadAt(img, 0, 512);
    Geometry g;
    g.spc = b[13];
    g.reserved = bytes::Le16(b, 14);
    const uint64_t total16 = bytes::Le16(b, 19);
    // The 16-bit sector count is zero when the volume is described by the 32-bit field instead.
    g.totalSectors = total16 ? total16 : bytes::Le32(b, 32);
    const uint64_t spf16 = bytes::Le16(b, 22);
    // FAT32 leaves the 16-bit FAT size at zero and keeps the real one in the 32-bit field at
    // offset 36, which makes that zero the test for the type.
    g.fat32 = spf16 == 0;
    g.spf = g.fat32 ? bytes::Le32(b, 36) : spf16;
    // Root entries take 32 bytes each, rounded up to whole sectors: 512 entries give 16384 bytes,
    // or 32 sectors. FAT32 has a count of 0 here, which yields 0 sectors.
    g.rootSectors = (bytes::Le16(b, 17) * 32 + 511) / 512;
    return g;
}

uint32_t FatEntry(const std::filesystem::path& img, const Geometry& g, uint64_t c) {
    const auto v = ReadAt(img, g.fatOffset(0, c), g.fat32 ? 4 : 2);
    // Only the low 28 bits of a FAT32 entry are the link. The mask keeps the reserved top bits
    // from making a free entry look non-zero.
    return g.fat32 ? bytes::Le32(v, 0) & 0x0FFFFFFF : bytes::Le16(v, 0);
}

void SetFatEntry(const std::filesystem::path& img, const Geometry& g, uint64_t c, uint32_t value) {
    std::vector<uint8_t> v(g.fat32 ? 4 : 2);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(value >> (8 * i));
    // Both FAT copies get the same value, so the result does not depend on which copy a reader
    // uses.
    for (int copy = 0; copy < 2; ++copy) WriteAt(img, g.fatOffset(copy, c), v);
}

// Free clusters from the top of the volume downwards.
std::vector<uint64_t> FreeClustersFromTop(const std::filesystem::path& img, const Geometry& g, size_t count) {
    std::vector<uint64_t> out;
    // Starts at the last valid cluster and stops before the two reserved entries. The result is in
    // descending order and may be shorter than count, so callers check its size before indexing.
    for (uint64_t c = g.clusterLimit() - 1; c >= 2 && out.size() < count; --c)
        if (FatEntry(img, g, c) == 0) out.push_back(c);
    return out;
}

// A short-name file entry with a believable date.
std::vector<uint8_t> FileEntry(const char* name11, uint32_t cluster, uint32_t size) {
    std::vector<uint8_t> e(32, 0);
    // The name is the on-disk form: exactly 11 characters, space padded, without a dot. A shorter
    // string would be read past its end.
    std::memcpy(e.data(), name11, 11);
    e[11] = 0x20;
    // Year since 1980 in the top 7 bits, then month and day: 1 May 2023 is 43, 5, 1, which packs
    // to 0x56A1.
    const uint16_t date = static_cast<uint16_t>(((2023 - 1980) << 9) | (5 << 5) | 1);
    const uint16_t time = static_cast<uint16_t>((10 << 11) | (30 << 5));
    // Creation time and last write time, low byte first.
    for (size_t off : {14u, 22u}) {
        e[off] = static_cast<uint8_t>(time);
        e[off + 1] = static_cast<uint8_t>(time >> 8);
    }
    // Creation, last access and last write dates.
    for (size_t off : {16u, 18u, 24u}) {
        e[off] = static_cast<uint8_t>(date);
        e[off + 1] = static_cast<uint8_t>(date >> 8);
    }
    // The start cluster is split: its high 16 bits are at offset 20 and its low 16 bits at offset
    // 26.
    e[20] = static_cast<uint8_t>(cluster >> 16);
    e[21] = static_cast<uint8_t>(cluster >> 24);
    e[26] = static_cast<uint8_t>(cluster);
    e[27] = static_cast<uint8_t>(cluster >> 8);
    for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<uint8_t>(size >> (8 * i));
    return e;
}

std::vector<uint8_t> TextData(const std::string& tag, size_t size) {
    std::string s;
    // The running line number makes the text differ along its length, so data read from a wrong
    // offset does not compare equal. The last line is cut to reach the exact size.
    for (int i = 0; s.size() < size; ++i) s += tag + " line " + std::to_string(i) + "\n";
    s.resize(size);
    return {s.begin(), s.end()};
}

// Returns every match rather than the first, so a test can detect duplicates. The pointers refer
// into entries, which must outlive them unchanged.
std::vector<const FoundEntry*> WithPath(const std::vector<FoundEntry>& entries, const std::string& path) {
    std::vector<const FoundEntry*> out;
    for (const auto& e : entries)
        if (e.path == path) out.push_back(&e);
    return out;
}

// Each test gets its own temporary directory, and damage is written only to the image copied
// there.
struct Claims : ::testing::Test {
    TempDir tmp;
};

// FAT16: a free cluster holding one valid file entry and then the end marker
// is a broken folder; one holding a valid entry followed by garbage is not.
TEST_F(Claims, FreeDirectoryClusterBecomesBrokenFolder) {
    const auto src = FixtureImage("fat16.img");
    if (src.empty()) SKIP_UNLESS_CI() << FixtureMissingReason("fat16.img");
    const auto img = CopyImage(src, tmp.path());
    const Geometry g = ReadGeometry(img);
    const auto free = FreeClustersFromTop(img, g, 3);
    ASSERT_EQ(free.size(), 3u);
    // The list runs downwards, so the folder cluster has the lowest number of the three. No FAT
    // entry is written for any of them, so they all stay free.
    const uint64_t good = free[2], data = free[1], garbage = free[0];
    const auto payload = TextData("broken folder file", 400);

    // The zero fill matters: a first name byte of 0 in the second slot is the end marker that
    // follows the single entry.
    std::vector<uint8_t> cluster(g.clusterBytes(), 0);
    const auto e = FileEntry("BROKEN1 TXT", static_cast<uint32_t>(data), 400);
    std::copy(e.begin(), e.end(), cluster.begin());
    WriteAt(img, g.clusterOffset(good), cluster);
    std::vector<uint8_t> dataCluster(g.clusterBytes(), 0);
    std::copy(payload.begin(), payload.end(), dataCluster.begin());
    WriteAt(img, g.clusterOffset(data), dataCluster);
    std::vector<uint8_t> bad(g.clusterBytes(), 0);
    const auto e2 = FileEntry("BROKEN2 TXT", static_cast<uint32_t>(data), 400);
    std::copy(e2.begin(), e2.end(), bad.begin());
    // The first slot remains a valid entry and only the second is spoiled, so the garbage after
    // the entry is what sets this cluster apart from the good one.
    std::fill(bad.begin() + 32, bad.begin() + 64, 0xFF);
    WriteAt(img, g.clusterOffset(garbage), bad);

    FatRun run(img, NODE_VOLUME_IMAGE, 1);
    ASSERT_EQ(run.engine().InitContext(), 1);
    FatAdvancedScan(run.ctx(), 0);
    const auto entries = run.Entries();
    const std::string folder = "$Broken" + std::to_string(good);
    const auto folders = WithPath(entries, folder);
    ASSERT_EQ(folders.size(), 1u) << "one folder, no duplicates";
    EXPECT_TRUE(folders[0]->folder());
    EXPECT_EQ(int32_t{folders[0]->item.parentId}, 0);
    EXPECT_TRUE(folders[0]->deleted());  // its cluster is free in the FAT
    const auto files = WithPath(entries, folder + "/BROKEN1.TXT");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0]->deleted());
    // The cluster is zero padded beyond the 400 bytes, so equality also shows that the size in the
    // entry limits what is saved.
    EXPECT_EQ(SaveEntry(run.engine(), *files[0]).bytes, payload);
    EXPECT_TRUE(WithPath(entries, "$Broken" + std::to_string(garbage)).empty());
    // Looks for the name anywhere in a path, so the entry may not turn up under some other folder
    // either.
    for (const auto& x : entries) EXPECT_EQ(x.path.find("BROKEN2"), std::string::npos) << x.path;
    // The live tree is still there.
    EXPECT_EQ(WithPath(entries, "Documents/Quarterly Report.txt").size(), 1u);
    EXPECT_NE(run.LogText().find("Adding broken file(s) and folder(s)"), std::string::npos);
}

// FAT32: an allocated chain that nothing claims, looping back on itself
// (R -> R+1 -> R+2 -> R), whose first cluster holds two file entries: a
// "$Root<R>" folder with both files, once, and the scan ends.
TEST_F(Claims, UnclaimedLoopingChainBecomesRootFolder) {
    const auto src = FixtureImage("fat32.img");
    if (src.empty()) SKIP_UNLESS_CI() << FixtureMissingReason("fat32.img");
    const auto img = CopyImage(src, tmp.path());
    const Geometry g = ReadGeometry(img);
    ASSERT_TRUE(g.fat32);
    // Two data clusters at the top, a run of three free clusters below them.
    const auto top = FreeClustersFromTop(img, g, 2);
    ASSERT_EQ(top.size(), 2u);
    uint64_t r = 0;
    // Starting 3 below the lower data cluster keeps the run clear of it: if that is 1000, the
    // first candidate covers 997 to 999. Cluster 2 is left out because it is the usual FAT32 root
    // directory.
    for (uint64_t c = top[1] - 3; c > 2; --c)
        if (FatEntry(img, g, c) == 0 && FatEntry(img, g, c + 1) == 0 && FatEntry(img, g, c + 2) == 0) {
            r = c;
            break;
        }
    ASSERT_NE(r, 0u);
    const uint64_t fa = top[1], fb = top[0];
    SetFatEntry(img, g, r, static_cast<uint32_t>(r + 1));
    SetFatEntry(img, g, r + 1, static_cast<uint32_t>(r + 2));
    // Closes the loop. The chain has no end mark, so a walk that merely follows links would never
    // finish.
    SetFatEntry(img, g, r + 2, static_cast<uint32_t>(r));
    // An end-of-chain mark makes each file a complete one-cluster chain and its cluster allocated,
    // which the not-deleted checks below depend on.
    SetFatEntry(img, g, fa, 0x0FFFFFFF);
    SetFatEntry(img, g, fb, 0x0FFFFFFF);
    const auto a = TextData("lost root file A", 300);
    const auto b = TextData("lost root file B", 500);
    std::vector<uint8_t> dir(g.clusterBytes(), 0);
    const auto ea = FileEntry("ROOTA   TXT", static_cast<uint32_t>(fa), 300);
    const auto eb = FileEntry("ROOTB   TXT", static_cast<uint32_t>(fb), 500);
    std::copy(ea.begin(), ea.end(), dir.begin());
    std::copy(eb.begin(), eb.end(), dir.begin() + 32);
    WriteAt(img, g.clusterOffset(r), dir);
    // Clears whatever the free clusters held before, so that old bytes in the rest of the chain
    // cannot be read as entries.
    const std::vector<uint8_t> zero(g.clusterBytes(), 0);
    WriteAt(img, g.clusterOffset(r + 1), zero);
    WriteAt(img, g.clusterOffset(r + 2), zero);
    // Takes its argument by value, so a and b keep their exact lengths for the comparison with the
    // saved bytes.
    auto padded = [&](std::vector<uint8_t> v) {
        v.resize(g.clusterBytes(), 0);
        return v;
    };
    WriteAt(img, g.clusterOffset(fa), padded(a));
    WriteAt(img, g.clusterOffset(fb), padded(b));

    FatRun run(img, NODE_VOLUME_IMAGE, 2);
    ASSERT_EQ(run.engine().InitContext(), 1);
    FatAdvancedScan(run.ctx(), 0);
    const auto entries = run.Entries();
    const std::string folder = "$Root" + std::to_string(r);
    const auto folders = WithPath(entries, folder);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(int32_t{folders[0]->item.parentId}, 0);
    EXPECT_FALSE(folders[0]->deleted());  // the chain is allocated
    for (auto [name, payload] : {std::pair{"ROOTA.TXT", a}, std::pair{"ROOTB.TXT", b}}) {
        const auto files = WithPath(entries, folder + "/" + name);
        ASSERT_EQ(files.size(), 1u) << name;
        EXPECT_FALSE(files[0]->deleted()) << name;
        const SavedItem saved = SaveEntry(run.engine(), *files[0]);
        EXPECT_TRUE(saved.whole) << name;
        EXPECT_EQ(saved.bytes, payload) << name;
    }
    // Nothing else of the chain became a folder of its own.
    for (uint64_t c : {r + 1, r + 2}) EXPECT_TRUE(WithPath(entries, "$Root" + std::to_string(c)).empty());
    EXPECT_EQ(WithPath(entries, "Documents/Quarterly Report.txt").size(), 1u);
}

// A deleted folder of 150 entries fills three clusters (mtools lays them out
// one after another when the folder's files are created empty first). The
// FAT no longer links them; the Deleted search and Quick Recovery still list
// every file, each once, with its data.
TEST(DeletedFolder, EveryClusterOfALargeDeletedFolderIsWalked) {
    if (std::system("command -v mkfs.fat >/dev/null 2>&1 && command -v mdeltree >/dev/null 2>&1") != 0)
        SKIP_UNLESS_CI() << "mkfs.fat or mtools not installed";
    TempDir tmp;
    const auto img = tmp.path() / "bigdir.img";
    const auto empty = tmp.path() / "empty";
    const auto full = tmp.path() / "full";
    std::filesystem::create_directories(empty);
    std::filesystem::create_directories(full);
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 150; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03d.TXT", i);
        std::ofstream(empty / name).flush();
        const std::string text = "deleted folder file " + std::to_string(i) + "\n";
        std::ofstream(full / name) << text;
        contents[name] = text;
    }
    const std::string i = " -i '" + img.string() + "' ";
    // The volume has 2048-byte clusters, each holding 64 entries. The 150 files plus the dot
    // entries make 152, filling two clusters and 24 slots of a third. The second mcopy overwrites
    // the empty files with their contents, and the && chain stops at the first step that fails.
    const std::string cmd = "mkfs.fat -C -F 16 -s 4 '" + img.string() + "' 16384 >/dev/null && mmd" + i +
                            "::/BIG && mcopy" + i + "'" + empty.string() + "'/* ::/BIG/ && mcopy -o" + i + "'" +
                            full.string() + "'/* ::/BIG/ && mdeltree" + i + "::/BIG";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    for (bool deletedSearch : {true, false}) {
        SCOPED_TRACE(deletedSearch ? "Deleted search" : "Quick Recovery");
        FatRun run(img, NODE_VOLUME_IMAGE, 1);
        ASSERT_EQ(run.engine().InitContext(), 1);
        if (deletedSearch) {
            // The mode has to be set before AdvancedScan runs.
            run.app().scan.m_nScanMode = SCAN_DELETED;
            run.engine().AdvancedScan(1);
        } else {
            FatQuickScan(run.ctx(), 0);
        }
        std::map<std::string, int> seen;
        for (const auto& e : run.Entries()) {
            // The deleted folder's entry lost its first letter.
            if (e.folder() || e.path.size() < 4 || e.path.compare(1, 3, "IG/") != 0) continue;
            std::string name = e.path.substr(4);
            name[0] = 'F';  // so did each deleted file's
            // Counts instead of just recording the name, so a file listed twice shows up as 2 in
            // the final loop.
            ++seen[name];
            EXPECT_TRUE(e.deleted()) << e.path;
            auto it = contents.find(name);
            ASSERT_NE(it, contents.end()) << e.path;
            const std::vector<uint8_t> data = SaveEntry(run.engine(), e).bytes;
            EXPECT_EQ(std::string(data.begin(), data.end()), it->second) << e.path;
        }
        // Every name seen was found in contents, so equal sizes mean that all 150 files were
        // listed.
        EXPECT_EQ(seen.size(), contents.size());
        for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << name;
    }
}

}  // namespace
}  // namespace morvane::test
