// The FAT engine's geometry on volumes made by mkfs.fat + mtools at test
// time: the FAT type by the count of clusters, the geometry rebuilt when the
// boot sectors are gone, a wrong cluster size in a sound-looking boot
// sector, a root folder of several clusters, and empty files whose first
// cluster names none. Every live file is checked against the bytes written
// to it, and the tree against what fls lists.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "FatTestSupport.h"
#include "SavedScanMemory.h"
#include "TestPaths.h"
#include "engines/fat/FatData.h"
#include "engines/fat/FatEngineContext.h"
#include "engines/fat/FatOnDisk.h"

namespace morvane::test {
// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace fat_geometry {

using Tree = std::map<std::string, std::vector<uint8_t>>;  // path -> contents; folders map to nothing

struct MadeVolume {
    std::filesystem::path image;
    Tree files;                    // every live file with its bytes
    std::set<std::string> folders;  // every live folder
};

void WriteFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A sparse image of mib MiB formatted with mkfs.fat's options, holding a
// fragmented file in the root (written into the gap a deleted file left),
// three empty files, and two folder levels with files; folderFirst puts an
// empty folder "first" at the first cluster. Empty on a tool failure.
MadeVolume MakeVolume(const std::filesystem::path& dir, const std::string& options, uint32_t mib,
                      bool folderFirst = false) {
    MadeVolume v;
    v.image = dir / "volume.img";
    std::ofstream(v.image, std::ios::binary).flush();
    std::filesystem::resize_file(v.image, uint64_t{mib} << 20);
    const auto src = dir / "src";
    std::filesystem::create_directories(src);
    v.files["b.bin"] = Pattern(3000, 2);
    v.files["frag.bin"] = Pattern(200000, 3);
    v.files["sub/sub1.bin"] = Pattern(70000, 4);
    v.files["sub/deep/deep.bin"] = Pattern(9000, 5);
    for (const char* e : {"empty1.txt", "empty2.txt", "empty3.txt"}) v.files[e] = {};
    v.folders = {"sub", "sub/deep"};
    if (folderFirst) v.folders.insert("first");
    WriteFile(src / "a.bin", Pattern(5000, 1));
    for (const auto& [path, bytes] : v.files) WriteFile(src / std::filesystem::path(path).filename(), bytes);
    const std::string i = " -i '" + v.image.string() + "' ";
    const std::string s = "'" + src.string() + "/";
    const CommandRun r = RunShell(
        "MTOOLS_SKIP_CHECK=1 mkfs.fat " + options + " '" + v.image.string() + "' >/dev/null && " +
        (folderFirst ? "mmd" + i + "::/first && " : std::string()) + "mcopy" + i + s +
        "a.bin' " + s + "b.bin' ::/ && mdel" + i + "::/a.bin && mcopy" + i + s + "frag.bin' ::/ && mmd" + i +
        "::/sub ::/sub/deep && mcopy" + i + s + "sub1.bin' ::/sub/ && mcopy" + i + s + "deep.bin' ::/sub/deep/ && mcopy" +
        i + s + "empty1.txt' " + s + "empty2.txt' " + s + "empty3.txt' ::/");
    if (r.status != 0) v.image.clear();
    return v;
}

std::set<std::string> AllPaths(const MadeVolume& v) {
    std::set<std::string> all(v.folders);
    for (const auto& [path, bytes] : v.files) all.insert(path);
    return all;
}

// Every live file and folder is listed once, live, with its own bytes; no
// other live item is listed.
void ExpectTree(FatRun& run, const MadeVolume& v) {
    std::map<std::string, int> seen;
    for (const auto& e : run.Entries()) {
        if (e.deleted()) {
            EXPECT_EQ(AllPaths(v).count(e.path), 0u) << "a live item listed as deleted: " << e.path;
            continue;
        }
        ++seen[e.path];
        if (e.folder()) {
            EXPECT_EQ(v.folders.count(e.path), 1u) << "unexpected folder " << e.path;
            continue;
        }
        const auto it = v.files.find(e.path);
        if (it == v.files.end()) {
            ADD_FAILURE() << "unexpected file " << e.path;
            continue;
        }
        const SavedItem saved = SaveEntry(run.engine(), e);
        EXPECT_TRUE(saved.whole) << e.path;
        EXPECT_TRUE(saved.bytes == it->second) << "wrong bytes in " << e.path;
    }
    for (const auto& path : AllPaths(v)) EXPECT_EQ(seen[path], 1) << path;
}

void RunQuick(FatRun& run) {
    ASSERT_EQ(run.engine().InitContext(), 1);
    FatQuickScan(run.ctx(), 0);
}

void RunAdvance(FatRun& run) {
    run.app().scan.m_nScanMode = SCAN_ADVANCED;
    ASSERT_EQ(run.engine().InitContext(), 1);
    run.engine().AdvancedScan(0);
}

#define REQUIRE_FAT_TOOLS()       \
    do {                          \
        REQUIRE_TOOL("mkfs.fat"); \
        REQUIRE_TOOL("mcopy");    \
        REQUIRE_TOOL("fls");      \
        REQUIRE_TOOL("fsck.fat"); \
    } while (0)

// A FAT12 volume whose FATs mkfs.fat padded to a cluster of 16 or 32
// sectors is read as FAT12 (its count of clusters), not FAT16 (its FAT's
// length): multi-cluster files come back whole.
TEST(FatGeometry, Fat12WithLongFatsIsReadAsFat12) {
    REQUIRE_FAT_TOOLS();
    for (const auto& [options, mib] : {std::pair<std::string, uint32_t>{"-F 12 -s 16", 16}, {"-F 12 -s 32", 32}}) {
        SCOPED_TRACE(options);
        TempDir tmp;
        const MadeVolume v = MakeVolume(tmp.path(), options, mib);
        ASSERT_FALSE(v.image.empty()) << "the volume could not be made";
        ASSERT_EQ(FlsLivePaths(v.image), AllPaths(v));
        ASSERT_GT(bytes::Le16(ReadAt(v.image, 0, 512), 22), 12u) << "the FAT is expected longer than 12 sectors";
        for (const bool advance : {false, true}) {
            SCOPED_TRACE(advance ? "Advance" : "Quick");
            FatRun run(v.image, NODE_VOLUME_IMAGE, 0);
            advance ? RunAdvance(run) : RunQuick(run);
            EXPECT_EQ(run.ctx()->FsCode, fat::kFat12);
            ExpectTree(run, v);
        }
    }
}

// Advance with the boot sector (and on FAT32 its backup) zeroed rebuilds
// the geometry: FAT32 with clusters of 512 bytes to 2 KiB, and FAT12/16
// whose reserved area mkfs.fat padded to a large cluster. The tree is
// listed live, the fragmented file read along its chain, every empty file
// kept.
TEST(FatGeometry, AdvanceRebuildsTheGeometryWithoutBootSectors) {
    REQUIRE_FAT_TOOLS();
    const struct {
        const char* options;
        uint32_t mib;
        uint8_t fsCode;
        uint32_t spc;
    } cases[] = {// FAT32 and the 64-sector FAT16 each just past the least count of
                 // clusters of its type (65 525 and 4 085).
                 {"-F 32", 40, 2, 1},         {"-F 32 -s 2", 72, 2, 2},     {"-F 32 -s 4", 140, 2, 4},
                 {"-F 12 -s 8", 8, 0, 8},     {"-F 12 -s 16", 16, 0, 16},   {"-F 16 -s 16", 64, 1, 16},
                 {"-F 16 -s 64", 140, 1, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.options) + ", " + std::to_string(c.mib) + " MiB");
        TempDir tmp;
        const MadeVolume v = MakeVolume(tmp.path(), c.options, c.mib);
        ASSERT_FALSE(v.image.empty()) << "the volume could not be made";
        ASSERT_EQ(FlsLivePaths(v.image), AllPaths(v));
        const auto boot = ReadAt(v.image, 0, 512);
        WriteAt(v.image, 0, std::vector<uint8_t>(512, 0));
        if (c.fsCode == fat::kFat32) WriteAt(v.image, 6 * 512, std::vector<uint8_t>(512, 0));
        FatRun run(v.image, NODE_VOLUME_IMAGE, c.fsCode);
        RunAdvance(run);
        EXPECT_TRUE(run.questions().Questions().empty()) << "the scan did not run";
        EXPECT_EQ(run.ctx()->FsCode, c.fsCode);
        EXPECT_EQ(run.ctx()->SectorsPerCluster, c.spc);
        EXPECT_EQ(run.ctx()->ReservedSectors, bytes::Le16(boot, 14));
        EXPECT_EQ(run.ctx()->FatMode, FAT_MODE_FAT1);
        EXPECT_EQ(run.LogText().find("not found"), std::string::npos) << run.LogText();
        ExpectTree(run, v);
    }
}

// Without boot sector and without the FAT copies' first sectors the FATs
// cannot be placed: the log says so, and that the deleted state of the
// folders found cannot be told.
TEST(FatGeometry, RebuildWithoutFatsSaysSo) {
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    const MadeVolume v = MakeVolume(tmp.path(), "-F 16 -s 4", 40);
    ASSERT_FALSE(v.image.empty()) << "the volume could not be made";
    const auto boot = ReadAt(v.image, 0, 512);
    const uint64_t reserved = bytes::Le16(boot, 14);
    const uint64_t spf = bytes::Le16(boot, 22);
    for (const uint64_t sector : {uint64_t{0}, reserved, reserved + spf})
        WriteAt(v.image, sector * 512, std::vector<uint8_t>(512, 0));
    FatRun run(v.image, NODE_VOLUME_IMAGE, 1);
    RunAdvance(run);
    EXPECT_EQ(run.ctx()->FatMode, FAT_MODE_CONTIGUOUS);
    EXPECT_NE(run.LogText().find("The FAT copies were not found"), std::string::npos) << run.LogText();
}

// A sound FAT32 volume whose root folder spans several clusters of 512
// bytes: Advance lists each root entry once, under the root, with its whole
// long name, and no later root cluster as a root of its own.
TEST(FatGeometry, AdvanceListsAMultiClusterRootOnce) {
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    MadeVolume v = MakeVolume(tmp.path(), "-F 32 -s 1", 40);
    ASSERT_FALSE(v.image.empty()) << "the volume could not be made";
    std::string names;
    for (int i = 1; i <= 40; ++i) {
        const std::string name = "a rather long file name number " + std::to_string(i) + ".txt";
        v.files[name] = Pattern(100 + i, 100 + i);
        WriteFile(tmp.path() / name, v.files[name]);
        names += " '" + (tmp.path() / name).string() + "'";
    }
    ASSERT_EQ(RunShell("MTOOLS_SKIP_CHECK=1 mcopy -i '" + v.image.string() + "'" + names + " ::/").status, 0);
    ASSERT_EQ(FlsLivePaths(v.image), AllPaths(v));
    FatRun run(v.image, NODE_VOLUME_IMAGE, 2);
    RunAdvance(run);
    ExpectTree(run, v);
}

// A sectors-per-cluster byte that is valid but wrong (FAT16 with 4-sector
// clusters said to have 8, FAT12 with 8 said to have 2) puts the root's
// subfolders out of place (but one at the first cluster): Quick and Advance
// find the cluster size that places them and read every file right.
TEST(FatGeometry, WrongClusterSizeInTheBootSectorIsCorrected) {
    REQUIRE_FAT_TOOLS();
    const struct {
        const char* options;
        uint32_t mib;
        uint8_t wrong;
        uint32_t spc;
        bool folderFirst;
    } cases[] = {{"-F 16 -s 4", 40, 8, 4, false}, {"-F 12 -s 8", 8, 2, 8, false}, {"-F 16 -s 4", 40, 2, 4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.options) + (c.folderFirst ? ", a folder first" : ""));
        TempDir tmp;
        const MadeVolume v = MakeVolume(tmp.path(), c.options, c.mib, c.folderFirst);
        ASSERT_FALSE(v.image.empty()) << "the volume could not be made";
        WriteAt(v.image, 13, {c.wrong});
        for (const bool advance : {false, true}) {
            SCOPED_TRACE(advance ? "Advance" : "Quick");
            FatRun run(v.image, NODE_VOLUME_IMAGE, 1);
            advance ? RunAdvance(run) : RunQuick(run);
            EXPECT_EQ(run.ctx()->SectorsPerCluster, c.spc);
            ExpectTree(run, v);
        }
    }
}

// A FAT32 volume of 512-byte clusters (16 entries each) whose long names run
// across cluster boundaries: a 207-character name whose long-name entries
// fill the root's first cluster, its short entry in the second; a
// 250-character name starting after a folder and three files; a
// 255-character name whose entries span three clusters, in the root and in
// a folder (mtools grows a folder by one cluster at a time, so its clusters
// are made first with files deleted again). Quick and Advance list every
// name whole, once, under its own folder; fsck.fat is the peer, as fls cuts
// names after 195 characters.
TEST(FatGeometry, LongNamesRunAcrossClusterBoundaries) {
    REQUIRE_FAT_TOOLS();
    const struct {
        const char* what;
        std::string folder;               // where the name goes ("" the root)
        std::vector<std::string> before;  // copied first, in order ("/" ends a folder)
        size_t name;                      // characters of the long name
        size_t kept;                      // empty files in front of it, when its folder is grown first
    } cases[] = {
        {"filling the first cluster", "", {}, 207, 0},
        {"after a folder and files", "", {"sub/", "a1.bin", "a2.bin", "a3.bin"}, 250, 0},
        {"over three clusters", "", {}, 255, 15},
        {"over three clusters of a folder", "sub/", {"sub/"}, 255, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        MadeVolume v;
        v.image = tmp.path() / "volume.img";
        std::ofstream(v.image, std::ios::binary).flush();
        std::filesystem::resize_file(v.image, uint64_t{40} << 20);
        const std::string tools = "MTOOLS_SKIP_CHECK=1 ";
        const std::string on = " -i '" + v.image.string() + "' ";
        ASSERT_EQ(RunShell(tools + "mkfs.fat -F 32 -s 1 '" + v.image.string() + "' >/dev/null").status, 0);
        uint32_t seed = 1;
        const auto copy = [&](const std::string& path, size_t size) {
            if (path.back() == '/') {
                const std::string folder = path.substr(0, path.size() - 1);
                v.folders.insert(folder);
                return RunShell(tools + "mmd" + on + "'::/" + folder + "'").status == 0;
            }
            const auto file = tmp.path() / std::to_string(seed);
            v.files[path] = Pattern(size, seed++);
            WriteFile(file, v.files[path]);
            return RunShell(tools + "mcopy" + on + "'" + file.string() + "' '::/" + path + "'").status == 0;
        };
        for (const auto& path : c.before) ASSERT_TRUE(copy(path, 700 + seed)) << path;
        if (c.kept != 0) {
            // Three clusters of entries, all but the first `kept` deleted again.
            std::string deleted;
            for (size_t k = 0; k < 40; ++k) {
                const std::string name = c.folder + "g" + std::to_string(100 + k) + ".bin";
                ASSERT_TRUE(copy(name, 0)) << name;
                if (k < c.kept) continue;
                v.files.erase(name);
                deleted += " '::/" + name + "'";
            }
            ASSERT_EQ(RunShell(tools + "mdel" + on + deleted).status, 0);
        }
        ASSERT_TRUE(copy(c.folder + "L" + std::string(c.name - 5, 'o') + ".txt", 900));
        for (const char* after : {"z1.bin", "z2.bin", "z3.bin"}) ASSERT_TRUE(copy(c.folder + after, 800)) << after;
        std::set<std::string> lower;
        for (const auto& path : AllPaths(v)) lower.insert(LowerAscii(path));
        ASSERT_EQ(FsckPathsLower(v.image), lower);
        for (const bool advance : {false, true}) {
            SCOPED_TRACE(advance ? "Advance" : "Quick");
            FatRun run(v.image, NODE_VOLUME_IMAGE, 2);
            advance ? RunAdvance(run) : RunQuick(run);
            ExpectTree(run, v);
        }
    }
}

// Root entries whose dates and times are 0, as drivers without a clock
// write them (a file, a folder at the first cluster and a folder with a
// subtree), are listed with everything below them, on FAT12/16/32, in
// Quick and Advance.
TEST(FatGeometry, RootEntriesDatedZeroAreListed) {
    REQUIRE_FAT_TOOLS();
    const struct {
        const char* options;
        uint32_t mib;
        uint8_t fsCode;
    } cases[] = {{"-F 12", 8, 0}, {"-F 16", 40, 1}, {"-F 32", 40, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        TempDir tmp;
        const MadeVolume v = MakeVolume(tmp.path(), c.options, c.mib, true);
        ASSERT_FALSE(v.image.empty()) << "the volume could not be made";
        auto img = ReadAt(v.image, 0, 4u << 20);
        int edited = 0;
        for (size_t at = 0; at + 32 <= img.size(); at += 32) {
            const std::string name(reinterpret_cast<const char*>(&img[at]), 11);
            if (name != "B       BIN" && name != "FIRST      " && name != "SUB        ") continue;
            WriteAt(v.image, at + 13, std::vector<uint8_t>(7, 0));  // creation time and date, access date
            WriteAt(v.image, at + 22, std::vector<uint8_t>(4, 0));  // write time and date
            ++edited;
        }
        ASSERT_EQ(edited, 3);
        ASSERT_EQ(FlsLivePaths(v.image), AllPaths(v));
        for (const bool advance : {false, true}) {
            SCOPED_TRACE(advance ? "Advance" : "Quick");
            FatRun run(v.image, NODE_VOLUME_IMAGE, c.fsCode);
            advance ? RunAdvance(run) : RunQuick(run);
            ExpectTree(run, v);
        }
    }
}

// A volume of one FAT copy (as flash formatters make it) or of three: the
// data area starts behind as many copies as boot byte 16 counts, in Quick
// and Advance, in a saved scan loaded again, and when the geometry is
// rebuilt without the boot sectors (the copies found in front of the data
// area).
TEST(FatGeometry, DataAreaStartsBehindEveryFatCopy) {
    REQUIRE_FAT_TOOLS();
    const struct {
        const char* options;
        uint32_t mib;
        uint8_t fsCode;
        uint8_t fats;
    } cases[] = {{"-F 12 -f 1", 8, 0, 1},  {"-F 16 -f 1", 40, 1, 1}, {"-F 32 -f 1", 40, 2, 1},
                 {"-F 16 -f 3", 40, 1, 3}, {"-F 32 -f 3", 40, 2, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        TempDir tmp;
        const MadeVolume v = MakeVolume(tmp.path(), c.options, c.mib);
        ASSERT_FALSE(v.image.empty()) << "the volume could not be made";
        ASSERT_EQ(FlsLivePaths(v.image), AllPaths(v));
        const auto boot = ReadAt(v.image, 0, 512);
        ASSERT_EQ(boot[16], c.fats);
        for (const bool advance : {false, true}) {
            SCOPED_TRACE(advance ? "Advance" : "Quick");
            FatRun run(v.image, NODE_VOLUME_IMAGE, c.fsCode);
            advance ? RunAdvance(run) : RunQuick(run);
            EXPECT_EQ(run.ctx()->FatCount, c.fats);
            ExpectTree(run, v);
            if (advance) continue;
            // The loaded scan reads the files where the scan found them.
            std::vector<uint8_t> header(kScanInfoHeaderSize, 0);
            MemoryOut out;
            ASSERT_TRUE(run.engine().WriteScanInfo(header, out));
            header[scaninfo_header::kSourceKind] = NODE_VOLUME_IMAGE;
            header[scaninfo_header::kNoDiskSearch] = 1;
            FatRun load(v.image, NODE_VOLUME_IMAGE, c.fsCode);
            MemoryIn in(out.bytes);
            ASSERT_EQ(load.engine().ReadScanInfo(header, in), 1);
            EXPECT_EQ(load.ctx()->FatCount, c.fats);
            for (const auto& e : run.Entries()) {
                const auto it = v.files.find(e.path);
                if (e.folder() || it == v.files.end()) continue;
                const SavedItem saved = SaveEntry(load.engine(), e);
                EXPECT_TRUE(saved.whole) << e.path;
                EXPECT_TRUE(saved.bytes == it->second) << "wrong bytes after the load in " << e.path;
            }
        }
        WriteAt(v.image, 0, std::vector<uint8_t>(512, 0));
        if (c.fsCode == fat::kFat32) WriteAt(v.image, 6 * 512, std::vector<uint8_t>(512, 0));
        FatRun run(v.image, NODE_VOLUME_IMAGE, c.fsCode);
        RunAdvance(run);
        EXPECT_TRUE(run.questions().Questions().empty()) << "the scan did not run";
        EXPECT_EQ(run.ctx()->FatCount, c.fats);
        EXPECT_EQ(run.ctx()->ReservedSectors, bytes::Le16(boot, 14));
        EXPECT_EQ(run.ctx()->FsCode, c.fsCode);
        ExpectTree(run, v);
    }
}

// An empty root file whose first cluster is 1 or an end-of-chain mark
// (0x0FFFFFFF) rather than 0 is listed, empty, in Quick and Advance.
TEST(FatGeometry, EmptyRootFileWithAnEndMarkIsListed) {
    REQUIRE_FAT_TOOLS();
    for (const char* options : {"-F 16", "-F 32"}) {
        SCOPED_TRACE(options);
        TempDir tmp;
        const MadeVolume v = MakeVolume(tmp.path(), options, 40);
        ASSERT_FALSE(v.image.empty()) << "the volume could not be made";
        // The root's entries of empty2.txt and empty3.txt get first clusters 1
        // and 0x0FFFFFFF.
        auto img = ReadAt(v.image, 0, 4u << 20);
        int edited = 0;
        for (size_t at = 0; at + 32 <= img.size(); at += 32) {
            const std::string name(reinterpret_cast<const char*>(&img[at]), 11);
            uint32_t cluster = 0;
            if (name == "EMPTY2  TXT") cluster = 1;
            else if (name == "EMPTY3  TXT") cluster = 0x0FFFFFFF;
            else continue;
            WriteAt(v.image, at + 20, {static_cast<uint8_t>(cluster >> 16), static_cast<uint8_t>(cluster >> 24)});
            WriteAt(v.image, at + 26, {static_cast<uint8_t>(cluster), static_cast<uint8_t>(cluster >> 8)});
            ++edited;
        }
        ASSERT_EQ(edited, 2);
        for (const bool advance : {false, true}) {
            SCOPED_TRACE(advance ? "Advance" : "Quick");
            FatRun run(v.image, NODE_VOLUME_IMAGE, options[3] == '3' ? 2 : 1);
            advance ? RunAdvance(run) : RunQuick(run);
            ExpectTree(run, v);
        }
    }
}

}  // namespace fat_geometry
}  // namespace morvane::test
