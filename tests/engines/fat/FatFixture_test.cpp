// The FAT engine on the fixture images made by mkfs.fat + mtools, checked
// against their manifests (which the Sleuth Kit's fls/icat verified).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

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
            std::vector<uint8_t> data;
            const bool ok = FatReadFileData(run.ctx(), e.item, data);
            EXPECT_TRUE(ok) << m.path;
            EXPECT_EQ(Sha256Hex(data), m.sha256) << m.path;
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
            std::vector<uint8_t> data;
            FatReadFileData(run.ctx(), it->second.item, data);
            EXPECT_EQ(Sha256Hex(data), m.sha256) << m.path;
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

// Both FAT32 boot sectors wiped on a volume of one-sector clusters: the
// data-start vote only counts starts below sector 556 for small clusters, so
// no geometry is believable; the user is told and nothing is posted.
TEST_F(Damaged, Fat32WithoutAnyBootSectorIsRefusedCleanly) {
    auto img = Copy("fat32.img");
    if (img.empty()) GTEST_SKIP() << FixtureMissingReason("fat32.img");
    WriteAt(img, 0, std::vector<uint8_t>(512, 0));
    WriteAt(img, 6 * 512, std::vector<uint8_t>(512, 0));
    FatRun run(img, NODE_VOLUME_IMAGE, 2);
    run.engine().InitContext();
    FatQuickScan(run.ctx(), 0);
    ASSERT_EQ(run.questions().Questions().size(), 1u);
    EXPECT_NE(run.questions().Questions()[0].text.find("Not a valid volume"), std::string::npos);
    EXPECT_TRUE(run.Entries().empty());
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
        std::vector<uint8_t> data;
        FatReadFileData(run.ctx(), it->item, data);
        EXPECT_EQ(Sha256Hex(data), m.sha256) << m.path;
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

}  // namespace
}  // namespace morvane::test
