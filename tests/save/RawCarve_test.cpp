// Raw recovery end to end on every engine: typed files (JPEG, PNG, ZIP,
// DOCX, PDF) deleted into the free space of a volume are found by a Raw
// scan and saved; every deleted original must come back byte for byte
// (matched by SHA-256, since raw finds get generated names).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "SaveTestSupport.h"
#include "TestPaths.h"
#include "app/FoundFiling.h"
#include "app/SaveHost.h"
#include "platform/Text.h"
#include "save/SaveAllFound.h"
#include "save/SaveCodes.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/FoundList.h"
#include "update/AutoUpdater.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

// One deleted typed original of a carving fixture (<name>.carve.tsv).
struct CarveRow {
    std::string ext;
    uint64_t size = 0;
    std::string sha256, name;
};

std::vector<CarveRow> ReadCarveList(const fs::path& file) {
    std::vector<CarveRow> rows;
    for (const auto& f : ReadTsvRows(file)) {
        if (f.size() < 4) continue;
        rows.push_back({f[0], std::stoull(f[1]), f[2], f[3]});
    }
    return rows;
}

struct SavedFile {
    fs::path path;
    uint64_t size = 0;
    std::string sha256;
};

// SHA-256 of the first `bytes` bytes of a file.
std::string PrefixSha256(const fs::path& file, uint64_t bytes, const fs::path& scratch) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> data(static_cast<size_t>(bytes));
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (static_cast<uint64_t>(in.gcount()) != bytes) return {};
    std::ofstream(scratch, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return FileSha256Hex(scratch.string());
}

// Where an engine's rules size a find by something other than the file's
// own structure. NTFS sizes a compound-file Office find (DOC, XLS, PPT) over
// the free clusters that follow it, up to the next signature, and files it
// as ".BAD": the saved file starts with the whole original and runs on to
// the next cluster boundary or beyond. Office Open XML packages are sized
// by their ZIP end record on every engine.
bool SizedPastItsEnd(const std::string& fsName, const CarveRow& row) {
    static const char* const kOffice[] = {"doc", "xls", "ppt"};
    return fsName == "ntfs" && std::find(std::begin(kOffice), std::end(kOffice), row.ext) != std::end(kOffice);
}

// Saves every find of the scan to a local folder, as the headless saver does.
int SaveAllTo(AppState& app, const fs::path& out, SaveRunTotals& totals) {
    SaveRequest request;
    request.m_szSaveDestPath = out.string();
    request.m_nSaveDestKind = SAVE_DEST_LOCAL;
    NullScanProgress progress;
    ScriptedQuestions questions;
    return SaveAllFound(SaveJobOf(app, request), progress, questions, &totals);
}

class RawCarve : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(RawCarve, EveryDeletedTypedFileIsSavedByteExact) {
    const std::string fsName = GetParam();
    const std::string name = "carve-" + fsName;
    const fs::path image = FixtureImage(name + ".img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason(name);  // <name>.skipped holds the reason
    const std::vector<CarveRow> originals = ReadCarveList(image.parent_path() / (name + ".carve.tsv"));
    ASSERT_FALSE(originals.empty()) << "no typed originals listed for " << name;

    AppState app;
    ASSERT_TRUE(ScanFixture(app, image, SCAN_RAW)) << "the Raw scan found nothing";
    int listed = 0;
    {
        FoundList& list = FoundListOf(app);
        for (FoundHandle h = 2; h <= list.Count(); ++h) {
            const FoundItem r = list.Record(h);
            if (!IsFolder(r) && (r.flags & FOUND_FLAG_RAW)) ++listed;
        }
    }
    EXPECT_GE(listed, static_cast<int>(originals.size()));

    TempDir tmp;
    const fs::path out = tmp.path() / "out";
    SaveRunTotals totals;
    EXPECT_EQ(SaveAllTo(app, out, totals), 0) << totals.failure;

    // Every listed find was written, none of them empty.
    ASSERT_TRUE(fs::is_directory(out));
    std::vector<SavedFile> saved;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (!e.is_regular_file()) continue;
        saved.push_back({e.path(), e.file_size(), FileSha256Hex(e.path().string())});
        EXPECT_GT(saved.back().size, 0u) << e.path();
    }
    EXPECT_EQ(static_cast<int>(saved.size()), listed) << "files saved of the raw finds listed";
    EXPECT_EQ(totals.recovered, listed);

    for (const CarveRow& row : originals) {
        SCOPED_TRACE(name + ": " + row.name);
        bool found = false;
        for (const SavedFile& f : saved) {
            if (!SizedPastItsEnd(fsName, row)) {
                found = f.sha256 == row.sha256;
            } else if (f.size >= row.size && f.path.extension() == ".BAD") {
                found = PrefixSha256(f.path, row.size, tmp.path() / "prefix") == row.sha256;
            }
            if (found) break;
        }
        EXPECT_TRUE(found) << "not saved byte-exact (" << row.ext << ", " << row.size << " bytes)";
    }
    const std::string log = app.m_log.LogText();
    EXPECT_NE(log.find("Process completed"), std::string::npos);
    EXPECT_EQ(log.find("[Partially Recovered]"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, RawCarve, ::testing::Values("fat12", "fat16", "fat32", "ntfs", "exfat"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// PNGs whose text chunks follow the image data, as editors write them,
// deleted from a FAT volume made here: the Raw scan saves each whole, up to
// its IEND, not cut after the image data.
TEST(RawCarvePng, TextChunksAfterTheImageDataAreSavedWhole) {
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("mkfs.fat");
    REQUIRE_TOOL("mcopy");
    TempDir tmp;
    const fs::path samples = tmp.path() / "samples";
    fs::create_directories(samples);
    const fs::path script = SourceDir() / "tests" / "signatures" / "make_samples.py";
    CommandRun made = RunShell("python3 " + ShellQuote(script.string()) + " " + ShellQuote(samples.string()));
    ASSERT_EQ(made.status, 0) << made.output;
    const char* const pngs[] = {"editor_text_after_idat.png", "text_after_idat.png", "ztxt_after_idat.png",
                                "itxt_after_idat.png"};
    const fs::path image = tmp.path() / "png.img";
    std::string copy;
    for (const char* png : pngs) copy += " " + ShellQuote((samples / png).string());
    const std::string img = ShellQuote(image.string());
    made = RunShell("truncate -s 16M " + img + " && mkfs.fat -F 16 " + img + " >/dev/null && mcopy -i " + img + copy +
                    " ::/ && mdel -i " + img + " '::*.png'");
    ASSERT_EQ(made.status, 0) << made.output;

    AppState app;
    ASSERT_TRUE(ScanFixture(app, image, SCAN_RAW)) << "the Raw scan found nothing";
    const fs::path out = tmp.path() / "out";
    SaveRunTotals totals;
    EXPECT_EQ(SaveAllTo(app, out, totals), 0) << totals.failure;
    std::map<std::string, fs::path> saved;  // SHA-256 -> file
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file()) saved.emplace(FileSha256Hex(e.path().string()), e.path());
    for (const char* png : pngs) {
        const std::string sha = FileSha256Hex((samples / png).string());
        EXPECT_EQ(saved.count(sha), 1u) << png << " (" << fs::file_size(samples / png) << " bytes) not saved whole";
    }
}
