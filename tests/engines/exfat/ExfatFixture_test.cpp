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
#include "SavedItemBytes.h"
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

std::string TestName(const Volume& v) {
    if (v.image == "sample-disk.img") return "sample_p3";
    std::string name = v.image.substr(0, v.image.rfind('.'));
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

const Volume kVolumes[] = {
    {"exfat.img", "exfat.manifest.tsv", 0, 0},
    {"sample-disk.img", "sample-disk.p3.manifest.tsv", 198656, 65536},
    // Live files and a folder fragmented in several ways (see the fixtures' README).
    {"exfat-frag.img", "exfat-frag.manifest.tsv", 0, 0},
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
    // The info file's "key<TAB>path" lines with that key.
    std::set<std::string> InfoPaths(const std::string& key) const {
        std::string name = GetParam().manifest;
        name.replace(name.rfind(".manifest.tsv"), std::string::npos, ".info.tsv");
        std::ifstream in(FixtureDir() / name);
        std::set<std::string> out;
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key + "\t", 0) == 0) out.insert(line.substr(key.size() + 1));
        return out;
    }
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
        const SavedItem saved = SaveItemBytes(*run.ctx(), it->second.item, it->second.folderDeleted);
        EXPECT_TRUE(saved.whole) << row.path;
        EXPECT_EQ(saved.bytes.size(), row.size) << row.path;
        EXPECT_EQ(Sha256Hex(saved.bytes), row.sha256) << row.path;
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
        const SavedItem saved = SaveItemBytes(*run.ctx(), byPath[r.path].item, byPath[r.path].folderDeleted);
        EXPECT_EQ(Sha256Hex(saved.bytes), r.sha256) << r.path;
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

// Advance Recovery reads every directory cluster and shows the volume's tree
// at the root, as its sound root names it (no lost folder). There the tree is the one fls
// lists, each entry with its own state (a live file below the first level is
// live, not deleted), and every file reads back with its bytes: live files
// through their FAT chain, fragmented ones included, deleted ones from their
// first cluster on. A later cluster of a fragmented folder is read as part of
// that folder, not shown again as a lost folder of its own.
TEST_P(ExfatFixture, AdvanceShowsTheTreeAsFlsDoesAndReadsEveryFileBack) {
    ExfatRun run(image, GetParam().start, GetParam().sectors);
    ASSERT_EQ(exfat::ExfatAdvancedScan(run.ctx(), 0), 1) << run.LogText();
    const auto found = run.Entries();
    ASSERT_FALSE(found.empty());
    std::vector<ExfatFound> tree;
    for (const auto& f : found) {
        // These volumes hold no orphaned directory cluster: everything is in the root's tree.
        ASSERT_NE(f.path.rfind("Lost folder(s)", 0), 0u) << f.path;
        tree.push_back(f);
    }
    EXPECT_EQ(Describe(tree), Describe(manifest, false));
    EXPECT_EQ(tree.size(), manifest.size()) << "an entry shown twice";
    if (HaveFls()) {
        std::set<std::string> all, deleted;
        for (const auto& f : tree) {
            all.insert(f.path);
            if (f.deleted()) deleted.insert(f.path);
        }
        EXPECT_EQ(all, FlsPaths(image, GetParam().start, false));
        EXPECT_EQ(deleted, FlsPaths(image, GetParam().start, true));
    }

    std::map<std::string, ExfatFound> byPath;
    for (const auto& f : tree) byPath[f.path] = f;
    for (const auto& row : manifest) {
        if (row.type != "f") continue;
        SCOPED_TRACE(row.path);
        auto it = byPath.find(row.path);
        ASSERT_NE(it, byPath.end());
        const SavedItem saved = SaveItemBytes(*run.ctx(), it->second.item, it->second.folderDeleted);
        EXPECT_TRUE(saved.whole);
        EXPECT_EQ(saved.bytes.size(), row.size);
        EXPECT_EQ(Sha256Hex(saved.bytes), row.sha256);
    }
    // The fragmented files (and folder) are read through their chains.
    std::set<std::string> fragmented = InfoPaths("fragmented");
    ASSERT_FALSE(fragmented.empty());
    for (const auto& p : InfoPaths("fragmented_dir")) fragmented.insert(p);
    for (const auto& p : fragmented) {
        SCOPED_TRACE(p);
        const auto it = byPath.find(p);
        ASSERT_NE(it, byPath.end());
        EXPECT_FALSE(it->second.deleted());
        EXPECT_TRUE(it->second.item.flags & FOUND_FLAG_FAT_CHAIN);
        const auto clusters = ExfatItemClusters(run.ctx(), it->second.item, it->second.folderDeleted);
        bool split = false;
        for (size_t i = 1; i < clusters.size(); ++i) split = split || clusters[i] != clusters[i - 1] + 1;
        EXPECT_TRUE(split) << "read as consecutive clusters";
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
                         [](const ::testing::TestParamInfo<Volume>& i) { return TestName(i.param); });

}  // namespace
}  // namespace morvane::test
