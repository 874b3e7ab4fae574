// The exFAT engine on volumes made by mkfs.exfat and exfat-fuse: the Quick,
// Deleted and Advance results against the manifest (which the fixture build
// proved with fls and icat) and against fls itself, and every file's data
// read through the engine against the manifest's sha256.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "ExfatTestSupport.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "engines/exfat/ExfatEngineContext.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"

namespace morvane::test {
namespace {

struct Volume {
    std::string image;     // fixture file name
    std::string manifest;  // manifest file name
    uint64_t start = 0;
    uint64_t sectors = 0;
};

void PrintTo(const Volume& v, std::ostream* os) { *os << v.image << "@" << v.start; }

const Volume kVolumes[] = {
    {"exfat.img", "exfat.manifest.tsv", 0, 0},
    {"sample-disk.img", "sample-disk.p3.manifest.tsv", 198656, 65536},
};

class ExfatFixture : public ::testing::TestWithParam<Volume> {
protected:
    void SetUp() override {
        image = FixtureImage(GetParam().image);
        if (image.empty()) GTEST_SKIP() << FixtureMissingReason(GetParam().image);
        manifest = ReadManifestRows(FixtureDir() / GetParam().manifest);
        ASSERT_FALSE(manifest.empty());
    }
    std::filesystem::path image;
    std::vector<ManifestRow> manifest;
};

// "path<TAB>type<TAB>size<TAB>state" lines, sorted, for set comparisons.
std::set<std::string> Describe(const std::vector<ManifestRow>& rows, bool deletedOnly) {
    std::set<std::string> out;
    for (const auto& r : rows) {
        if (deletedOnly && r.state != "deleted") continue;
        out.insert(r.path + "\t" + r.type + "\t" + std::to_string(r.size) + "\t" + r.state);
    }
    return out;
}

std::set<std::string> Describe(const std::vector<ExfatFound>& found) {
    std::set<std::string> out;
    for (const auto& f : found)
        out.insert(f.path + "\t" + (f.folder() ? "d" : "f") + "\t" + std::to_string(f.folder() ? 0 : f.item.size) +
                   "\t" + (f.deleted() ? "deleted" : "live"));
    return out;
}

// Paths fls prints (-r -p, optionally -d), without TSK's own entries.
std::set<std::string> FlsPaths(const std::filesystem::path& image, uint64_t offset, bool deleted) {
    std::set<std::string> out;
    std::string cmd = "fls -r -p " + std::string(deleted ? "-d " : "") +
                      (offset ? "-o " + std::to_string(offset) + " " : std::string()) + "'" + image.string() +
                      "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        const size_t tab = s.find('\t');
        if (tab == std::string::npos) continue;
        std::string path = s.substr(tab + 1);
        if (path.rfind("$", 0) == 0) continue;  // $MFT-like system names, $OrphanFiles
        if (path.size() > 7 && path.compare(path.size() - 7, 7, " Entry)") == 0) continue;  // TSK's label entry
        out.insert(path);
    }
    pclose(p);
    return out;
}

bool HaveFls() { return std::system("command -v fls >/dev/null 2>&1") == 0; }

TEST_P(ExfatFixture, QuickListsTheTreeWithItsDeletedEntries) {
    ExfatRun run(image, GetParam().start, GetParam().sectors);
    ASSERT_EQ(exfat::ExfatQuickScan(run.ctx(), 0), 1) << run.LogText();
    const auto found = run.Entries();
    EXPECT_EQ(Describe(found), Describe(manifest, false));
    // The counters the status line shows: root + every item.
    EXPECT_EQ(run.ctx()->EntryCount, static_cast<int32_t>(found.size()) + 1);
    // The FAT copy is the scan's own: nothing lands in the install folder.
    EXPECT_FALSE(ExfatFatCopyBytes(run.ctx()).empty());
    EXPECT_TRUE(std::filesystem::is_empty(run.workDir()));
    EXPECT_EQ(run.ctx()->FatMode, FAT_MODE_FAT1);
    EXPECT_EQ(run.progress().Snapshot().mainPos, 100000);
    if (HaveFls()) {
        std::set<std::string> paths;
        for (const auto& f : found) paths.insert(f.path);
        EXPECT_EQ(paths, FlsPaths(image, GetParam().start, false));
    }
}

TEST_P(ExfatFixture, EveryFileReadsBackWithTheManifestHash) {
    ExfatRun run(image, GetParam().start, GetParam().sectors);
    ASSERT_EQ(exfat::ExfatQuickScan(run.ctx(), 0), 1);
    std::map<std::string, ExfatFound> byPath;
    for (const auto& f : run.Entries()) byPath[f.path] = f;
    int files = 0, chained = 0;
    for (const auto& row : manifest) {
        if (row.type != "f") continue;
        auto it = byPath.find(row.path);
        ASSERT_NE(it, byPath.end()) << row.path;
        std::vector<uint8_t> data;
        ExfatReadReport report;
        ASSERT_TRUE(ExfatReadFileData(run.ctx(), it->second.item, it->second.folderDeleted, data, &report) ||
                    row.size == 0)
            << row.path;
        EXPECT_TRUE(report.complete) << row.path;
        EXPECT_EQ(data.size(), row.size) << row.path;
        EXPECT_EQ(Sha256Hex(data), row.sha256) << row.path;
        ++files;
        if (it->second.item.flags & FOUND_FLAG_FAT_CHAIN) ++chained;
    }
    EXPECT_GT(files, 30);
    EXPECT_GE(chained, 1) << "the fragmented file is read through the FAT chain";
}

TEST_P(ExfatFixture, DeletedShowsOnlyDeletedItemsAndTheirFolders) {
    ExfatRun run(image, GetParam().start, GetParam().sectors);
    run.ctx()->DeletedOnly = 1;
    run.ctx()->MarkClusterMap = 1;
    ASSERT_EQ(exfat::ExfatDeletedScan(run.ctx()), 1) << run.LogText();
    const auto found = run.Entries();
    std::set<std::string> deleted, live;
    for (const auto& f : found) (f.deleted() ? deleted : live).insert(f.path);
    std::set<std::string> want;
    for (const auto& r : manifest)
        if (r.state == "deleted") want.insert(r.path);
    EXPECT_EQ(deleted, want);
    // Live entries are only the folders that lead to deleted items.
    for (const auto& p : live) {
        bool leads = false;
        for (const auto& d : want) leads = leads || d.rfind(p + "/", 0) == 0;
        EXPECT_TRUE(leads) << p;
    }
    EXPECT_FALSE(ExfatClusterMapView(run.ctx()).empty());
    EXPECT_TRUE(std::filesystem::is_empty(run.workDir()));
    if (HaveFls()) {
        EXPECT_EQ(deleted, FlsPaths(image, GetParam().start, true));
    }
    // Deleted content reads back from consecutive clusters.
    std::map<std::string, ExfatFound> byPath;
    for (const auto& f : found) byPath[f.path] = f;
    for (const auto& r : manifest) {
        if (r.state != "deleted" || r.type != "f") continue;
        std::vector<uint8_t> data;
        ASSERT_TRUE(ExfatReadFileData(run.ctx(), byPath[r.path].item, byPath[r.path].folderDeleted, data));
        EXPECT_EQ(Sha256Hex(data), r.sha256) << r.path;
    }
}

TEST_P(ExfatFixture, QuickDeletedStyleMatchesTheDeletedListing) {
    ExfatRun run(image, GetParam().start, GetParam().sectors);
    ASSERT_EQ(exfat::ExfatQuickScan(run.ctx(), 1), 1);
    std::set<std::string> deleted;
    for (const auto& f : run.Entries())
        if (f.deleted()) deleted.insert(f.path);
    std::set<std::string> want;
    for (const auto& r : manifest)
        if (r.state == "deleted") want.insert(r.path);
    EXPECT_EQ(deleted, want);
}

TEST_P(ExfatFixture, AdvanceFindsTheTreeUnderLostFolders) {
    ExfatRun run(image, GetParam().start, GetParam().sectors);
    ASSERT_EQ(exfat::ExfatAdvancedScan(run.ctx(), 0), 1) << run.LogText();
    const auto found = run.Entries();
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().path, "Lost folder(s)");
    // Every manifest file appears below some "Folder <n>" with its size.
    std::multimap<std::string, uint64_t> tails;
    for (const auto& f : found) {
        if (f.folder()) continue;
        const std::string prefix = "Lost folder(s)/Folder ";
        ASSERT_EQ(f.path.rfind(prefix, 0), 0u) << f.path;
        const size_t slash = f.path.find('/', prefix.size());
        tails.emplace(f.path.substr(slash + 1), uint64_t{f.item.size});
    }
    for (const auto& r : manifest) {
        if (r.type != "f") continue;
        // A deleted folder's files are reached through their own folder too.
        auto range = tails.equal_range(r.path);
        bool seen = false;
        for (auto it = range.first; it != range.second; ++it) seen = seen || it->second == r.size;
        if (!seen && r.state == "deleted") continue;  // deleted entries of a deleted folder may sit apart
        EXPECT_TRUE(seen) << r.path;
    }
}

// The scan worker reaches the engine only through its registered factory.
TEST(ExfatWorker, QuickScanThroughTheRegisteredEngine) {
    const auto image = FixtureImage("exfat.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("exfat.img");
    const auto rows = ReadManifestRows(FixtureDir() / "exfat.manifest.tsv");
    TempDir work;
    AppState app;
    DriveNode node;
    node.kind = NODE_VOLUME_IMAGE;
    node.imagePath = image.string();
    VolumeDetail vd;
    vd.sectorCount = std::filesystem::file_size(image) / 512;
    vd.endSector = vd.sectorCount - 1;
    vd.fsCode = FS_CODE_EXFAT;
    vd.fsName = "exFAT";
    node.detail = vd;
    app.source.m_pCurrentDrive = &node;
    app.scan.m_nScanMode = SCAN_QUICK;
    app.config.m_strInstallPath = work.path().string();
    RegisterEngine(EngineKind::Exfat, &CreateEngine<ExfatEngineContext>);
    ScanProgressState progress;
    ScanThreadProc(app, progress);
    EXPECT_TRUE(progress.Ended());
    ASSERT_TRUE(app.scan.m_pEngineContext);
    size_t engineItems = 0;  // the File Type view adds nodes of its own (negative ids)
    for (FoundHandle h = 1; h <= FoundListOf(app).Count(); ++h) engineItems += FoundListOf(app).Record(h).itemId >= 0;
    EXPECT_EQ(engineItems, rows.size() + 1);  // the root and every manifest row
    EngineCounters c;
    ASSERT_TRUE(app.scan.m_pEngineContext->GetCounters(c));
    EXPECT_EQ(c.foundEntries, static_cast<int64_t>(rows.size()) + 1);
    UnregisterAllEngines();
}

INSTANTIATE_TEST_SUITE_P(Images, ExfatFixture, ::testing::ValuesIn(kVolumes),
                         [](const ::testing::TestParamInfo<Volume>& i) {
                             return i.index == 0 ? std::string("exfat") : std::string("sample_p3");
                         });

}  // namespace
}  // namespace morvane::test
