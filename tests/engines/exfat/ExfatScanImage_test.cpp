// exFAT scans run at the same time by separate scan-image processes of one
// user (as two program windows, or the program and scan-image, run them):
// each lists its own volume as the fixture manifest has it, whatever the
// other scans do with their work files, and none leaves a work file behind.
// One of the volumes has a damaged FAT: Advance lists its files all the same.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ExfatTestSupport.h"
#include "FileBytes.h"
#include "SavedItemBytes.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"

namespace morvane::test {
namespace {

struct Scan {
    std::string label;
    std::filesystem::path image;
    std::string args;      // volume choice and mode
    std::string manifest;  // manifest file name
    bool advance = false;
    FILE* pipe = nullptr;
    std::string out;
    int status = -1;
};

void Start(Scan& s, const std::string& env) {
    const std::string cmd = env + " " + Quote(SCAN_IMAGE_PATH) + " " + Quote(s.image.string()) + " " + s.args + " 2>&1";
    s.pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(s.pipe, nullptr) << cmd;
}

void Finish(Scan& s) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), s.pipe)) > 0) s.out.append(buf.data(), n);
    const int st = pclose(s.pipe);
    s.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// "type state size path" records of the manifest, as scan-image prints them.
std::set<std::string> ManifestLines(const std::vector<ManifestRow>& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.type + "\t" + r.state + "\t" + std::to_string(r.size) + "\t" + r.path);
    return out;
}

// Every manifest file an Advance listing shows at its own path with its size
// (a sound root is the root, not a lost folder); the files that are missing.
std::vector<std::string> MissingFromAdvance(const std::vector<ManifestRow>& rows, const std::string& out) {
    std::multimap<std::string, uint64_t> listed;
    for (const auto& line : Lines(out)) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        std::string field;
        while (std::getline(ls, field, '\t')) f.push_back(field);
        if (f.size() != 4 || f[0] != "f") continue;
        listed.emplace(f[3], std::stoull(f[2]));
    }
    std::vector<std::string> missing;
    for (const auto& r : rows) {
        if (r.type != "f") continue;
        bool seen = false;
        auto range = listed.equal_range(r.path);
        for (auto it = range.first; it != range.second; ++it) seen = seen || it->second == r.size;
        if (!seen) missing.push_back(r.path);
    }
    return missing;
}

// Sets FAT entries of free clusters at the end of the heap to values no
// cluster has: the FAT check counts them as errors; no file's chain changes.
int DamageFreeFatEntries(const std::filesystem::path& image) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t boot[512] = {};
    f.read(reinterpret_cast<char*>(boot), 512);
    uint32_t fatOffset = 0, clusterCount = 0;
    std::memcpy(&fatOffset, boot + 80, 4);
    std::memcpy(&clusterCount, boot + 92, 4);
    int damaged = 0;
    for (uint32_t c = clusterCount + 1; c > clusterCount - 200 && c >= 2; --c) {
        const std::streamoff at = static_cast<std::streamoff>(fatOffset) * 512 + 4 * static_cast<std::streamoff>(c);
        uint32_t v = 0;
        f.seekg(at);
        f.read(reinterpret_cast<char*>(&v), 4);
        if (v != 0) continue;
        v = 0x7FFFFFF0u;
        f.seekp(at);
        f.write(reinterpret_cast<const char*>(&v), 4);
        ++damaged;
    }
    return damaged;
}

TEST(ExfatScanImage, ScansAtOnceEachListTheirOwnVolume) {
    const auto exfat = FixtureImage("exfat.img");
    if (exfat.empty()) GTEST_SKIP() << FixtureMissingReason("exfat.img");
    const auto disk = FixtureImage("sample-disk.img");
    if (disk.empty()) GTEST_SKIP() << FixtureMissingReason("sample-disk.img");
    TempDir tmp;
    const auto damaged = tmp.path() / "exfat-damaged-fat.img";
    std::filesystem::copy_file(exfat, damaged);
    ASSERT_GT(DamageFreeFatEntries(damaged), 100);
    // One user's program data and temp folders, shared by every process.
    std::filesystem::create_directories(tmp.path() / "data");
    std::filesystem::create_directories(tmp.path() / "tmp");
    const std::string env = "XDG_DATA_HOME=" + Quote((tmp.path() / "data").string()) +
                            " TMPDIR=" + Quote((tmp.path() / "tmp").string());
    const std::map<std::string, std::vector<ManifestRow>> manifests = {
        {"exfat.manifest.tsv", ReadManifestRows(FixtureDir() / "exfat.manifest.tsv")},
        {"sample-disk.p3.manifest.tsv", ReadManifestRows(FixtureDir() / "sample-disk.p3.manifest.tsv")},
    };
    // The two volumes have the same size, so their work files would too.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Scan> scans = {
            {"exfat quick", exfat, "--mode quick", "exfat.manifest.tsv", false},
            {"damaged-FAT advance", damaged, "--mode advance --log", "exfat.manifest.tsv", true},
            {"sample p3 quick", disk, "--volume 3 --mode quick", "sample-disk.p3.manifest.tsv", false},
            {"sample p3 advance", disk, "--volume 3 --mode advance", "sample-disk.p3.manifest.tsv", true},
        };
        for (auto& s : scans) Start(s, env);
        for (auto& s : scans) Finish(s);
        for (const auto& s : scans) {
            SCOPED_TRACE(s.label);
            ASSERT_EQ(s.status, 0) << s.out;
            const auto& rows = manifests.at(s.manifest);
            if (s.advance) {
                EXPECT_EQ(MissingFromAdvance(rows, s.out), std::vector<std::string>{}) << s.out;
            } else {
                const auto lines = Lines(s.out);
                EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), ManifestLines(rows));
            }
        }
        EXPECT_NE(scans[1].out.find("Error found"), std::string::npos) << "the FAT check saw the damage";
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "tmp")) << "no work file is left behind";
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data" / "vornhal" / "exFat.dat"));
}

// Advance Recovery saved through scan-image as the user saves it (Recover,
// every file marked): each file of the volume lands at its own path (a sound
// root is the root, no lost folder) with the bytes the manifest holds (which icat gave): the live fragmented
// files too, read along their FAT chains.
TEST(ExfatScanImage, AdvanceSavesEveryFileWithItsBytes) {
    struct Case {
        std::string image, args, manifest;
    };
    const Case cases[] = {
        {"sample-disk.img", "--volume 3", "sample-disk.p3.manifest.tsv"},
        {"exfat-frag.img", "", "exfat-frag.manifest.tsv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        const auto image = FixtureImage(c.image);
        if (image.empty()) GTEST_SKIP() << FixtureMissingReason(c.image);
        TempDir tmp;
        const auto out = tmp.path() / "saved";
        Scan s{c.image, image, c.args + " --mode advance --save " + Quote(out.string()), c.manifest, true};
        Start(s, "TMPDIR=" + Quote(tmp.path().string()) + " XDG_DATA_HOME=" + Quote(tmp.path().string()));
        Finish(s);
        ASSERT_EQ(s.status, 0) << s.out;
        const auto rows = ReadManifestRows(FixtureDir() / c.manifest);
        size_t files = 0;
        for (const auto& r : rows) files += r.type == "f";
        EXPECT_NE(s.out.find("status: Saved " + std::to_string(files) + " of " + std::to_string(files) + " file(s)"),
                  std::string::npos)
            << s.out;
        // The volume's tree is the root's: no lost folder on a sound volume.
        EXPECT_FALSE(std::filesystem::exists(out / "Lost folder(s)"));
        for (const auto& r : rows) {
            SCOPED_TRACE(r.path);
            const auto saved = out / r.path;
            if (r.type == "d") {
                EXPECT_TRUE(std::filesystem::is_directory(saved));
                continue;
            }
            ASSERT_TRUE(std::filesystem::is_regular_file(saved));
            EXPECT_EQ(std::filesystem::file_size(saved), r.size);
            EXPECT_EQ(Sha256OfFile(saved), r.sha256);
        }
    }
}

// A live fragmented file whose FAT chain breaks after its third cluster (the
// entry set free, to the end mark, back to its first cluster, or past the
// cluster heap) is saved as far as its chain goes, by Quick and by Advance
// Recovery alike, and reported partly recovered (exit status 1): never as
// whole from consecutive clusters, which hold the file it is interleaved with.
TEST(ExfatScanImage, BrokenChainOfALiveFileIsSavedPartlyByQuickAndAdvance) {
    const auto image = FixtureImage("exfat-frag.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("exfat-frag.img");
    const auto rows = ReadManifestRows(FixtureDir() / "exfat-frag.manifest.tsv");
    std::map<std::string, std::string> sha;
    for (const auto& r : rows) sha[r.path] = r.sha256;
    const std::string name = "Pair/left.bin";
    // The file's bytes and chain on the intact volume.
    std::vector<uint8_t> whole;
    std::vector<uint32_t> chain;
    uint32_t clusterCount = 0;
    {
        ExfatRun run(image);
        ASSERT_EQ(exfat::ExfatQuickScan(run.ctx(), 0), 1);
        for (const auto& f : run.Entries()) {
            if (f.path != name) continue;
            SavedItem saved = SaveItemBytes(*run.ctx(), f.item, f.folderDeleted);
            ASSERT_TRUE(saved.whole);
            whole = std::move(saved.bytes);
            chain = ExfatItemClusters(run.ctx(), f.item, f.folderDeleted);
        }
        clusterCount = run.ctx()->ClusterCount;
    }
    ASSERT_EQ(Sha256Hex(whole), sha[name]);
    ASSERT_GE(chain.size(), 4u);
    ASSERT_NE(chain[3], chain[2] + 1) << "the file is expected to be interleaved";
    uint8_t boot[512] = {};
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(boot), 512);
    uint32_t fatOffset = 0;
    std::memcpy(&fatOffset, boot + 80, 4);
    const size_t clusterBytes = size_t{1} << (boot[108] + boot[109]);
    const std::vector<uint8_t> kept(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(3 * clusterBytes));

    const std::pair<const char*, uint32_t> breaks[] = {
        {"free", 0}, {"end mark", 0xFFFFFFFFu}, {"loop", chain[0]}, {"past the heap", clusterCount + 100}};
    for (const auto& [label, value] : breaks) {
        SCOPED_TRACE(label);
        TempDir tmp;
        const auto copy = tmp.path() / "exfat-frag.img";
        std::filesystem::copy_file(image, copy);
        {
            std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(fatOffset) * 512 + 4 * static_cast<std::streamoff>(chain[2]));
            f.write(reinterpret_cast<const char*>(&value), 4);
        }
        for (const std::string mode : {"quick", "advance"}) {
            SCOPED_TRACE(mode);
            const auto out = tmp.path() / mode;
            Scan s{mode, copy, "--mode " + mode + " --save " + Quote(out.string()), "", mode == "advance"};
            Start(s, "TMPDIR=" + Quote(tmp.path().string()) + " XDG_DATA_HOME=" + Quote(tmp.path().string()));
            Finish(s);
            EXPECT_EQ(s.status, 1) << s.out;
            EXPECT_NE(s.out.find(", 1 partially recovered"), std::string::npos) << s.out;
            const auto top = out;
            EXPECT_FALSE(std::filesystem::exists(out / "Lost folder(s)"));
            const std::vector<uint8_t> saved = ReadBytes(top / name);
            EXPECT_TRUE(saved == kept) << saved.size() << " bytes saved, not the " << kept.size() << " its chain holds";
            EXPECT_EQ(Sha256OfFile(top / "Pair/right.bin"), sha["Pair/right.bin"]);
        }
    }
}

}  // namespace
}  // namespace morvane::test
