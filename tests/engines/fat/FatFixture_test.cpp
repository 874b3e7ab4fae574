// The FAT engine on the fixture images made by mkfs.fat + mtools, checked
// against their manifests (which the Sleuth Kit's fls/icat verified), and on
// volumes of many sizes and cluster sizes made the same way at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "FatTestSupport.h"
#include "TestPaths.h"
#include "engines/fat/FatData.h"
#include "engines/fat/FatEngineContext.h"
#include "engines/fat/FatOnDisk.h"

namespace morvane::test {
namespace {

struct FixtureCase {
    const char* name;
    uint8_t fsCode;
};

std::string CaseName(const ::testing::TestParamInfo<FixtureCase>& i) { return i.param.name; }

class FatFixture : public ::testing::TestWithParam<FixtureCase> {
protected:
    std::filesystem::path Image() { return FixtureImage(std::string(GetParam().name) + ".img"); }
    std::vector<ManifestEntry> Manifest() {
        return ReadManifest(FixtureDir() / (std::string(GetParam().name) + ".manifest.tsv"));
    }
};

std::multimap<std::string, FoundEntry> ByPath(const std::vector<FoundEntry>& entries) {
    std::multimap<std::string, FoundEntry> m;
    for (const auto& e : entries) m.emplace(e.path, e);
    return m;
}

// Quick Recovery lists what fls -r -p lists (live and deleted), with sizes;
// the data read through the engine has the manifest's hash.
TEST_P(FatFixture, QuickScanMatchesManifestAndData) {
    const auto img = Image();
    if (img.empty()) GTEST_SKIP() << FixtureMissingReason(std::string(GetParam().name) + ".img");
    FatRun run(img, NODE_VOLUME_IMAGE, GetParam().fsCode);
    ASSERT_EQ(run.engine().InitContext(), 1);
    FatQuickScan(run.ctx(), 0);
    const auto found = ByPath(run.Entries());
    std::set<std::string> expected;
    for (const auto& m : Manifest()) {
        expected.insert(m.path);
        auto it = found.find(m.path);
        ASSERT_NE(it, found.end()) << "missing " << m.path;
        const FoundEntry& e = it->second;
        EXPECT_EQ(e.folder(), m.type == "d") << m.path;
        EXPECT_EQ(e.deleted(), m.state == "deleted") << m.path;
        if (m.type == "f") {
            EXPECT_EQ(uint64_t{e.item.size}, m.size) << m.path;
            const SavedItem saved = SaveEntry(run.engine(), e);
            EXPECT_TRUE(saved.whole) << m.path;
            EXPECT_EQ(Sha256Hex(saved.bytes), m.sha256) << m.path;
        }
    }
    for (const auto& [path, e] : found) EXPECT_TRUE(expected.count(path)) << "unexpected " << path;
    EXPECT_TRUE(run.questions().Questions().empty());
    EXPECT_NE(run.LogText().find("Identical copies"), std::string::npos);
}

// Deleted Recovery (the Deleted search) lists every deleted entry fls -r -d
// lists, under its live ancestors, and no live file.
TEST_P(FatFixture, DeletedSearchListsDeletedEntries) {
    const auto img = Image();
    if (img.empty()) GTEST_SKIP() << FixtureMissingReason(std::string(GetParam().name) + ".img");
    FatRun run(img, NODE_VOLUME_IMAGE, GetParam().fsCode);
    run.app().scan.m_nScanMode = SCAN_DELETED;
    ASSERT_EQ(run.engine().InitContext(), 1);
    run.engine().AdvancedScan(1);
    const auto entries = run.Entries();
    const auto found = ByPath(entries);
    std::set<std::string> deletedPaths;
    for (const auto& m : Manifest()) {
        if (m.state != "deleted") continue;
        deletedPaths.insert(m.path);
        auto it = found.find(m.path);
        ASSERT_NE(it, found.end()) << "missing " << m.path;
        EXPECT_TRUE(it->second.deleted()) << m.path;
        if (m.type == "f") {
            EXPECT_EQ(it->second.item.size, m.size);
            EXPECT_EQ(Sha256Hex(SaveEntry(run.engine(), it->second).bytes), m.sha256) << m.path;
        }
    }
    for (const auto& e : entries) {
        if (!e.folder()) {
            EXPECT_TRUE(e.deleted()) << "live file listed: " << e.path;
            continue;
        }
        // A live folder is shown only as an ancestor of something deleted.
        bool ancestor = e.deleted();
        for (const auto& d : deletedPaths) ancestor = ancestor || d.rfind(e.path + "/", 0) == 0;
        EXPECT_TRUE(ancestor) << "folder without deleted content: " << e.path;
    }
}

INSTANTIATE_TEST_SUITE_P(Images, FatFixture,
                         ::testing::Values(FixtureCase{"fat12", 0}, FixtureCase{"fat16", 1}, FixtureCase{"fat32", 2}),
                         CaseName);

// ---- damaged copies ------------------------------------------------------

struct Damaged : ::testing::Test {
    std::filesystem::path Copy(const char* name) {
        auto img = FixtureImage(name);
        if (img.empty()) return {};
        return CopyImage(img, tmp.path());
    }
    TempDir tmp;
};

bool HasPathEnding(const std::vector<FoundEntry>& entries, const std::string& tail) {
    return std::any_of(entries.begin(), entries.end(), [&](const FoundEntry& e) {
        return e.path.size() >= tail.size() && e.path.compare(e.path.size() - tail.size(), tail.size(), tail) == 0;
    });
}

// Boot sector wiped: FAT32 takes its backup at sector 6; FAT16 (no backup)
// rebuilds the geometry with the critical-information search. Either way the
// tree is still listed.
TEST_F(Damaged, WipedBootSectorStillListsTheTree) {
    for (auto [name, code, critical] :
         {std::tuple{"fat16.img", uint8_t{1}, true}, std::tuple{"fat32.img", uint8_t{2}, false}}) {
        auto img = Copy(name);
        if (img.empty()) GTEST_SKIP() << FixtureMissingReason(name);
        const auto boot = ReadAt(img, 0, 512);
        WriteAt(img, 0, std::vector<uint8_t>(512, 0));
        FatRun run(img, NODE_VOLUME_IMAGE, code);
        run.engine().InitContext();
        FatQuickScan(run.ctx(), 0);
        EXPECT_EQ(run.LogText().find("Calculating system parameters") != std::string::npos, critical) << name;
        const auto entries = run.Entries();
        EXPECT_TRUE(HasPathEnding(entries, "Documents/Quarterly Report.txt")) << name;
        EXPECT_TRUE(HasPathEnding(entries, "L13/deep-file.txt")) << name;
        EXPECT_EQ(run.ctx()->SectorsPerCluster, boot[13]) << name;
        EXPECT_EQ(run.ctx()->ReservedSectors, bytes::Le16(boot, 14)) << name;
    }
}

// Both FAT32 boot sectors wiped on a volume of one-sector clusters, whose
// data starts far into the volume (its FATs are long): the geometry is
// rebuilt from the FAT copies in front of the data start, and every live
// file of the manifest is listed live with its own bytes.
TEST_F(Damaged, Fat32WithoutAnyBootSectorIsRebuilt) {
    auto img = Copy("fat32.img");
    if (img.empty()) GTEST_SKIP() << FixtureMissingReason("fat32.img");
    const auto boot = ReadAt(img, 0, 512);
    WriteAt(img, 0, std::vector<uint8_t>(512, 0));
    WriteAt(img, 6 * 512, std::vector<uint8_t>(512, 0));
    FatRun run(img, NODE_VOLUME_IMAGE, 2);
    run.engine().InitContext();
    FatQuickScan(run.ctx(), 0);
    EXPECT_TRUE(run.questions().Questions().empty());
    EXPECT_EQ(run.ctx()->SectorsPerCluster, boot[13]);
    EXPECT_EQ(run.ctx()->ReservedSectors, bytes::Le16(boot, 14));
    EXPECT_EQ(run.ctx()->SectorsPerFat, bytes::Le32(boot, 36));
    std::multimap<std::string, FoundEntry> found;
    for (const auto& e : run.Entries()) found.emplace(e.path, e);
    for (const auto& m : ReadManifest(FixtureDir() / "fat32.manifest.tsv")) {
        if (m.state != "live") continue;
        const auto it = found.find(m.path);
        ASSERT_NE(it, found.end()) << "missing " << m.path;
        EXPECT_FALSE(it->second.deleted()) << m.path;
        if (m.type != "f") continue;
        const SavedItem saved = SaveEntry(run.engine(), it->second);
        EXPECT_TRUE(saved.whole) << m.path;
        EXPECT_EQ(Sha256Hex(saved.bytes), m.sha256) << m.path;
    }
}

// A FAT1 sector zeroed: the copies differ, both are verified, and the tree
// and the data come out whole (the load repairs the blank sector from FAT2).
TEST_F(Damaged, ZeroedFatSectorIsRepairedFromTheOtherCopy) {
    auto img = Copy("fat16.img");
    if (img.empty()) GTEST_SKIP() << FixtureMissingReason("fat16.img");
    const auto boot = ReadAt(img, 0, 512);
    const uint64_t reserved = bytes::Le16(boot, 14);
    WriteAt(img, (reserved + 1) * 512, std::vector<uint8_t>(512, 0));
    FatRun run(img, NODE_VOLUME_IMAGE, 1);
    run.engine().InitContext();
    FatQuickScan(run.ctx(), 0);
    const std::string log = run.LogText();
    EXPECT_NE(log.find("Mismatch in FAT copies"), std::string::npos);
    EXPECT_NE(log.find("Loading FAT"), std::string::npos);
    const auto entries = run.Entries();
    for (const auto& m : ReadManifest(FixtureDir() / "fat16.manifest.tsv")) {
        if (m.state != "live" || m.type != "f" || m.size == 0) continue;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const FoundEntry& e) { return e.path == m.path; });
        ASSERT_NE(it, entries.end()) << m.path;
        EXPECT_EQ(Sha256Hex(SaveEntry(run.engine(), *it).bytes), m.sha256) << m.path;
    }
}

// The FAT16 root region zeroed: the root walk finds nothing, the user is
// told it may take long, and the sweep finds the folders by their clusters.
TEST_F(Damaged, ZeroedRootIsSweptForFolders) {
    auto img = Copy("fat16.img");
    if (img.empty()) GTEST_SKIP() << FixtureMissingReason("fat16.img");
    const auto boot = ReadAt(img, 0, 512);
    const uint64_t reserved = bytes::Le16(boot, 14);
    const uint64_t spf = bytes::Le16(boot, 22);
    const uint64_t rootEntries = bytes::Le16(boot, 17);
    WriteAt(img, (reserved + 2 * spf) * 512, std::vector<uint8_t>(rootEntries * 32, 0));
    FatRun run(img, NODE_VOLUME_IMAGE, 1);
    run.app().scan.m_nScanMode = SCAN_QUICK;
    run.engine().InitContext();
    FatQuickScan(run.ctx(), 0);
    ASSERT_EQ(run.questions().Questions().size(), 1u);
    const auto entries = run.Entries();
    EXPECT_TRUE(HasPathEnding(entries, "/Quarterly Report.txt"));
    EXPECT_TRUE(HasPathEnding(entries, "L13/deep-file.txt"));
    // Top-level folders found by the sweep are named by their cluster.
    const bool numbered = std::any_of(entries.begin(), entries.end(), [](const FoundEntry& e) {
        return e.item.parentId == 0 && e.folder() && e.path.size() == 8 &&
               std::all_of(e.path.begin(), e.path.end(), ::isdigit);
    });
    EXPECT_TRUE(numbered);
}

// ---- volumes made at test time --------------------------------------------

// Two folder levels holding a picture and three levels of empty folders.
const std::set<std::string> kNestedTree = {"DCIM", "DCIM/100CANON", "DCIM/100CANON/IMG_0001.JPG", "A", "A/B", "A/B/C"};

std::vector<uint8_t> Picture() {
    std::vector<uint8_t> p(5000);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + i / 251);
    p[0] = 0xFF;
    p[1] = 0xD8;
    return p;
}

// A sparse image of mib MiB formatted by mkfs.fat (reserved sectors: its
// default when 0) with kNestedTree on it (mmd, mcopy); empty when a tool
// failed.
std::filesystem::path MakeNestedVolume(const std::filesystem::path& dir, int fat, uint32_t mib, int spc,
                                       int reserved = 0) {
    const auto pic = dir / "IMG_0001.JPG";
    const auto bytes = Picture();
    std::ofstream(pic, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const auto img = dir /
                     ("fat" + std::to_string(fat) + "-" + std::to_string(mib) + "M-" + std::to_string(spc) + ".img");
    std::ofstream(img, std::ios::binary).flush();
    std::filesystem::resize_file(img, uint64_t{mib} << 20);
    const std::string i = " -i '" + img.string() + "' ";
    const std::string options = "-F " + std::to_string(fat) + " -s " + std::to_string(spc) +
                                (reserved ? " -R " + std::to_string(reserved) : std::string());
    const CommandRun r = RunShell("MTOOLS_SKIP_CHECK=1 mkfs.fat " + options + " '" + img.string() + "' && mmd" + i +
                                  "::DCIM ::DCIM/100CANON ::A ::A/B ::A/B/C && mcopy" + i + "'" + pic.string() +
                                  "' ::DCIM/100CANON/");
    return r.status == 0 ? img : std::filesystem::path{};
}

// The scan listed kNestedTree, every item live, and the picture reads back.
void ExpectNestedTree(FatRun& run) {
    std::set<std::string> paths;
    for (const auto& e : run.Entries()) {
        paths.insert(e.path);
        EXPECT_FALSE(e.deleted()) << e.path;
        if (e.path != "DCIM/100CANON/IMG_0001.JPG") continue;
        const SavedItem saved = SaveEntry(run.engine(), e);
        EXPECT_TRUE(saved.whole);
        EXPECT_EQ(saved.bytes, Picture());
    }
    EXPECT_EQ(paths, kNestedTree);
}

void RunAdvance(FatRun& run) {
    run.app().scan.m_nScanMode = SCAN_ADVANCED;
    ASSERT_EQ(run.engine().InitContext(), 1);
    run.engine().AdvancedScan(0);
}

// Advance Recovery lists the live tree, empty nested folders included, on
// volumes of every FAT type, over sizes and cluster sizes: FAT32 FATs of 512
// to 1023 sectors (volumes of about 260 to 520 MiB with 4 KiB clusters, or
// 520 MiB to 1 GiB with 8 KiB ones), and reserved areas larger than one
// sector (mkfs.fat pads them to a cluster; a FAT16 one of 32 sectors). The
// geometry is the boot sector's, which the directories on the volume confirm.
TEST(MadeVolumes, AdvanceListsTheTreeAtEverySizeAndClusterSize) {
    REQUIRE_TOOL("mkfs.fat");
    REQUIRE_TOOL("mcopy");
    REQUIRE_TOOL("fls");
    const struct {
        int fat;
        uint32_t mib;
        int spc;
        int reserved;
    } cases[] = {{12, 1, 1, 0},   {12, 8, 4, 0},   {12, 8, 4, 1},   {16, 40, 4, 0},  {16, 40, 4, 32}, {16, 500, 16, 0},
                 {32, 100, 1, 0}, {32, 300, 4, 0}, {32, 300, 8, 0}, {32, 400, 8, 0}, {32, 500, 8, 0}, {32, 800, 16, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("FAT" + std::to_string(c.fat) + ", " + std::to_string(c.mib) + " MiB, " + std::to_string(c.spc) +
                     " sectors per cluster, reserved " + std::to_string(c.reserved));
        TempDir tmp;
        const auto img = MakeNestedVolume(tmp.path(), c.fat, c.mib, c.spc, c.reserved);
        ASSERT_FALSE(img.empty()) << "the volume could not be made";
        ASSERT_EQ(FlsLivePaths(img), kNestedTree) << "the peer lists the volume otherwise";
        FatRun run(img, NODE_VOLUME_IMAGE, static_cast<uint8_t>(c.fat / 16));
        RunAdvance(run);
        ExpectNestedTree(run);
        const auto boot = ReadAt(img, 0, 512);
        EXPECT_EQ(run.ctx()->ReservedSectors, bytes::Le16(boot, 14));
        EXPECT_EQ(run.ctx()->FatMode, FAT_MODE_FAT1);
    }
}

// Both boot sectors of a FAT32 volume with 4 KiB clusters and a FAT of 800
// sectors wiped: the geometry is rebuilt from the directories alone, the
// FAT is found, and Advance and Quick list the tree.
TEST(MadeVolumes, Fat32GeometryIsRebuiltWithoutBootSectors) {
    REQUIRE_TOOL("mkfs.fat");
    REQUIRE_TOOL("mcopy");
    TempDir tmp;
    const auto img = MakeNestedVolume(tmp.path(), 32, 400, 8);
    ASSERT_FALSE(img.empty()) << "the volume could not be made";
    const auto boot = ReadAt(img, 0, 512);
    WriteAt(img, 0, std::vector<uint8_t>(512, 0));
    WriteAt(img, 6 * 512, std::vector<uint8_t>(512, 0));
    for (const bool advance : {true, false}) {
        SCOPED_TRACE(advance ? "Advance" : "Quick");
        FatRun run(img, NODE_VOLUME_IMAGE, 2);
        if (advance) {
            RunAdvance(run);
        } else {
            ASSERT_EQ(run.engine().InitContext(), 1);
            FatQuickScan(run.ctx(), 0);
        }
        EXPECT_NE(run.LogText().find("Calculating system parameters"), std::string::npos);
        ExpectNestedTree(run);
        EXPECT_EQ(run.ctx()->SectorsPerCluster, 8u);
        EXPECT_EQ(run.ctx()->ReservedSectors, bytes::Le16(boot, 14));
        EXPECT_EQ(run.ctx()->SectorsPerFat, bytes::Le32(boot, 36));
        EXPECT_EQ(run.ctx()->FatMode, FAT_MODE_FAT1);
    }
}

}  // namespace
}  // namespace morvane::test
