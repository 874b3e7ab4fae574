// Each scan of a FAT volume through a disk whose reads fail at one chosen
// sector: the sector of a FAT copy, of a folder's entries, of a file's data,
// of a free cluster next to deleted data. The scan lists what it lists on
// the readable disk less only what the sector held (the folder's entries in
// it), and its log names exactly one unreadable sector when any of its
// reads met it, however often and in whatever run it was read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "FatTestSupport.h"
#include "FileBytes.h"
#include "RawSamples.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"
#include "UnreadableSectors.h"
#include "app/AppState.h"
#include "app/ScanHost.h"
#include "app/ScanWorker.h"
#include "device/BlockSource.h"
#include "device/SourceIdentity.h"
#include "engines/fat/FatEngineContext.h"
#include "formats/FatDirectory.h"
#include "platform/ByteReader.h"
#include "scan/TaskCodes.h"

namespace morvane::test {
// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace fat_unreadable {

namespace fs = std::filesystem;

// The disk's reads, noting whether any touched the sector that fails.
class NotingReads final : public BlockSource {
public:
    NotingReads(std::shared_ptr<BlockSource> inner, std::optional<uint64_t> watched)
        : m_inner(std::move(inner)), m_watched(watched) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        if (m_watched && sector <= *m_watched && *m_watched < sector + (uint64_t{byteCount} + 511) / 512)
            touched = true;
        return m_inner->Read(sector, buffer, byteCount);
    }
    uint64_t SectorCount() const override { return m_inner->SectorCount(); }
    uint32_t SectorSize() const override { return m_inner->SectorSize(); }
    bool Present() const override { return m_inner->Present(); }
    std::string LocalPath() const override { return m_inner->LocalPath(); }
    bool touched = false;

private:
    std::shared_ptr<BlockSource> m_inner;
    std::optional<uint64_t> m_watched;
};

struct Variant {
    const char* name;
    std::string mkfs;  // options
    int mib;
    uint8_t fsCode;
};

// The volume's files, and where they lie.
struct Volume {
    fs::path image;
    std::vector<uint8_t> big;            // DATA/BIG.BIN
    uint64_t fatSector = 0;              // the FAT1 sector that ends BIG.BIN's chain (not the first)
    uint64_t docsSector = 0;             // the sector of DOCS's entries that holds FILE20.TXT
    uint64_t dataSector = 0;             // a sector in the middle of BIG.BIN
    uint64_t freeSector = 0;             // a sector of the free clusters TMP.BIN left, in front of the PNG
    std::set<std::string> docsInSector;  // the paths of the entries in docsSector
};

std::string DocName(int i) { return "FILE" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".TXT"; }

// Where `bytes` begins in the image, at a sector's start (none: not there).
std::optional<uint64_t> SectorOf(const std::vector<uint8_t>& image, const std::vector<uint8_t>& bytes) {
    for (uint64_t at = 0; at + bytes.size() <= image.size(); at += 512)
        if (std::equal(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at))) return at / 512;
    return std::nullopt;
}

// The sector that holds the 32-byte entry whose 11 name bytes are `name`.
std::optional<uint64_t> EntrySector(const std::vector<uint8_t>& image, const std::string& name) {
    for (size_t at = 0; at + fatdir::kEntrySize <= image.size(); at += fatdir::kEntrySize)
        if (std::equal(name.begin(), name.end(), image.begin() + static_cast<std::ptrdiff_t>(at))) return at / 512;
    return std::nullopt;
}

// mkfs.fat and mtools: README.TXT; DOCS with 40 files of 8.3 names (no long
// names: sixteen entries to a sector); DATA/BIG.BIN of 600 KiB; then
// TMP.BIN, a PNG, a folder GONE of two files and OLD.TXT, all four deleted
// (mdel, mdeltree). GONE's deleted entry in the root loses its cluster, so
// that only a sweep of the free clusters finds the folder. Everything lies
// in the first MiB of the data area, which the sweeps read in one go.
Volume MakeVolume(const fs::path& dir, const Variant& v, std::string& why) {
    Volume out;
    out.image = dir / "volume.img";
    out.big = Pattern(600 * 1024, 7);
    const fs::path src = dir / "src";
    fs::create_directories(src / "docs");
    WriteBytes(src / "README.TXT", {'r', 'e', 'a', 'd', '\n'});
    std::string docs;
    for (int i = 1; i <= 40; ++i) {
        const std::string text = "document " + std::to_string(i) + "\n";
        WriteBytes(src / "docs" / DocName(i), {text.begin(), text.end()});
        docs += " " + Quote((src / "docs" / DocName(i)).string());
    }
    WriteBytes(src / "BIG.BIN", out.big);
    const std::vector<uint8_t> tmp = Pattern(16 * 1024, 8);
    WriteBytes(src / "TMP.BIN", tmp);
    WriteBytes(src / "PIC.PNG", raw_samples::MakePng());
    WriteBytes(src / "ALPHA.TXT", {'a', '\n'});
    WriteBytes(src / "BRAVO.TXT", {'b', '\n'});
    WriteBytes(src / "OLD.TXT", {'o', 'l', 'd', '\n'});
    const std::string img = Quote(out.image.string());
    const std::string at = " -i " + img + " ";
    const CommandRun made = RunShell(
        "export MTOOLS_SKIP_CHECK=1; cd " + Quote(src.string()) + " && truncate -s " + std::to_string(v.mib) + "M " +
        img + " && mkfs.fat " + v.mkfs + " " + img + " >/dev/null && mcopy" + at + "README.TXT :: && mmd" + at +
        "::DOCS && mcopy" + at + docs + " ::DOCS && mmd" + at + "::DATA && mcopy" + at + "BIG.BIN ::DATA && mcopy" +
        at + "TMP.BIN :: && mcopy" + at + "PIC.PNG :: && mmd" + at + "::GONE && mcopy" + at +
        "ALPHA.TXT BRAVO.TXT ::GONE && mcopy" + at + "OLD.TXT :: && mdel" + at + "::TMP.BIN ::PIC.PNG && mdeltree" +
        at + "::GONE && mdel" + at + "::OLD.TXT");
    if (made.status != 0) {
        why = "the volume could not be made: " + made.output;
        return {};
    }
    std::vector<uint8_t> image = ReadBytes(out.image);
    // GONE's deleted entry names no cluster.
    const std::string goneName = "?ONE       \x10";
    std::vector<uint8_t> gone(goneName.begin(), goneName.end());
    gone[0] = fatdir::kDeletedMark;
    for (size_t e = 0; e + fatdir::kEntrySize <= image.size(); e += fatdir::kEntrySize)
        if (std::equal(gone.begin(), gone.end(), image.begin() + static_cast<std::ptrdiff_t>(e))) {
            bytes::PutLe16(std::span<uint8_t>(image).subspan(e), fatdir::kClusterHigh, 0);
            bytes::PutLe16(std::span<uint8_t>(image).subspan(e), fatdir::kClusterLow, 0);
            WriteAt(out.image, e,
                    std::vector<uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(e),
                                         image.begin() + static_cast<std::ptrdiff_t>(e + fatdir::kEntrySize)));
        }
    const std::span<const uint8_t> boot(image.data(), 512);
    const uint64_t reserved = bytes::Le16(boot, 14);
    const std::optional<uint64_t> big = SectorOf(image, out.big);
    const std::optional<uint64_t> freed = SectorOf(image, tmp);
    const std::optional<uint64_t> docs20 = EntrySector(image, "FILE20  TXT");
    const std::optional<uint64_t> bigEntry = EntrySector(image, "BIG     BIN");
    if (!big || !freed || !docs20 || !bigEntry) {
        why = "the files are not where mtools put them";
        return {};
    }
    // BIG.BIN's first cluster, from its entry.
    uint64_t bigCluster = 0;
    for (size_t e = *bigEntry * 512; e < (*bigEntry + 1) * 512; e += fatdir::kEntrySize)
        if (std::equal(image.begin() + static_cast<std::ptrdiff_t>(e),
                       image.begin() + static_cast<std::ptrdiff_t>(e + 11), "BIG     BIN"))
            bigCluster = fatdir::FirstCluster(std::span<const uint8_t>(image).subspan(e, fatdir::kEntrySize));
    const uint64_t entryBytes = v.fsCode == FS_CODE_FAT32 ? 4 : 2;
    const uint64_t clusterBytes = uint64_t{boot[13]} * 512;
    const uint64_t bigLast = bigCluster + (out.big.size() + clusterBytes - 1) / clusterBytes - 1;
    out.fatSector = reserved + bigLast * entryBytes / 512;
    out.docsSector = *docs20;
    out.dataSector = *big + out.big.size() / 512 / 2;
    out.freeSector = *freed + tmp.size() / 512 / 2;
    for (size_t e = out.docsSector * 512; e < (out.docsSector + 1) * 512; e += fatdir::kEntrySize) {
        const std::string name(image.begin() + static_cast<std::ptrdiff_t>(e),
                               image.begin() + static_cast<std::ptrdiff_t>(e + 11));
        if (name.rfind("FILE", 0) == 0) out.docsInSector.insert("DOCS/" + name.substr(0, 6) + ".TXT");
    }
    return out;
}

struct Outcome {
    std::multiset<std::string> listing;  // paths, deleted ones marked
    int64_t logged = -1;                 // the unreadable sectors the log names (-1: none)
    bool touched = false;                // a read met the sector
    std::optional<SavedItem> big;        // DATA/BIG.BIN as the saver writes it, when listed
    std::optional<SavedItem> readme;     // README.TXT likewise
    std::string log;
};

// Scans the volume through the scan worker as the volume at the start of a
// disk whose sector `bad` cannot be read.
Outcome ScanWith(const Volume& v, uint8_t fsCode, int mode, const UnreadableSectors::Ranges& ranges);

Outcome Scan(const Volume& v, uint8_t fsCode, int mode, std::optional<uint64_t> bad) {
    UnreadableSectors::Ranges ranges;
    if (bad) ranges.push_back({*bad, *bad + 1});
    return ScanWith(v, fsCode, mode, ranges);
}

// The same with every sector of `ranges` unreadable (the reads of the first
// one are noted).
Outcome ScanWith(const Volume& v, uint8_t fsCode, int mode, const UnreadableSectors::Ranges& ranges) {
    const std::optional<uint64_t> bad = ranges.empty() ? std::nullopt : std::optional<uint64_t>(ranges[0].first);
    FatRun run(v.image, NODE_VOLUME_IMAGE, fsCode);
    AppState& app = run.app();
    DriveNode& node = *app.source.m_pCurrentDrive;
    node.kind = NODE_VOLUME;
    node.imagePath.clear();
    node.Volume()->diskByte = 0x80;
    app.scan.m_nScanMode = mode;
    app.scan.m_nDeletedScanStyle = 0;  // the Deleted search
    app.scan.m_nAdvanceFsChoice = SCAN_AS_FAT;
    run.UseBuiltInSignatures();
    auto disk = std::make_shared<NotingReads>(
        std::make_shared<UnreadableSectors>(MakeImageFileSource(v.image.string()), ranges), bad);
    RegisterEngine(EngineKind::Fat, &CreateEngine<FatEngineContext>);
    ScanProgressState progress;
    RecordingQuestionSink questions;
    ScanRequest r = ScanRequestOf(app, progress, &questions);
    r.openSource = [disk](uint8_t) -> std::shared_ptr<BlockSource> { return disk; };
    RunScan(r, progress);
    UnregisterAllEngines();
    EXPECT_TRUE(progress.Ended());
    Outcome out;
    out.log = run.LogText();
    out.touched = disk->touched;  // by the scan, before anything is saved
    std::smatch m;
    const std::string log = run.LogText();
    if (std::regex_search(log, m, std::regex(R"((\d+) sector\(s\) could not be read; what they hold is not listed\.)")))
        out.logged = std::stoll(m[1]);
    for (const FoundEntry& e : run.Entries()) {
        out.listing.insert(e.path + (e.deleted() ? " (deleted)" : ""));
        if (e.path == "DATA/BIG.BIN") out.big = SaveEntry(run.engine(), e);
        if (e.path == "README.TXT") out.readme = SaveEntry(run.engine(), e);
    }
    return out;
}

enum Position { FatSector, DocsSector, DataSector, FreeSector };

// Quick, Deleted (the deep search), Advance and Raw Recovery, each with one
// sector unreadable in turn; checked against the same scan of the readable
// disk, which lists every file it must (the table's test of the volume).
TEST(FatUnreadableSectors, EachScanLosesOnlyWhatTheSectorHeldAndCountsIt) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdel", "mdeltree"}) REQUIRE_TOOL(tool);
    const Variant variants[] = {{"FAT16", "-F 16 -s 4", 32, FS_CODE_FAT16}, {"FAT32", "-F 32 -s 1", 40, FS_CODE_FAT32}};
    const struct {
        const char* name;
        int mode;
    } modes[] = {{"Quick", SCAN_QUICK}, {"Deleted", SCAN_DELETED}, {"Advance", SCAN_ADVANCED}, {"Raw", SCAN_RAW}};
    const struct {
        const char* name;
        Position position;
        // Whether each mode must read it: Quick, Deleted, Advance, Raw.
        bool read[4];
    } positions[] = {{"a FAT sector", FatSector, {true, true, true, true}},
                     {"a folder's sector", DocsSector, {true, true, true, true}},
                     {"a file's data", DataSector, {false, false, true, true}},
                     {"a free cluster", FreeSector, {false, true, true, true}}};
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        TempDir dir;
        std::string why;
        const Volume v = MakeVolume(dir.path(), variant, why);
        ASSERT_FALSE(v.image.empty()) << why;
        ASSERT_EQ(v.docsInSector.size(), 16u);
        ASSERT_GT(v.fatSector, bytes::Le16(ReadAt(v.image, 0, 512), 14));
        for (size_t m = 0; m < std::size(modes); ++m) {
            SCOPED_TRACE(modes[m].name);
            const Outcome clean = Scan(v, variant.fsCode, modes[m].mode, std::nullopt);
            EXPECT_EQ(clean.logged, -1);
            for (const auto& p : positions) {
                SCOPED_TRACE(p.name);
                const uint64_t sector = p.position == FatSector    ? v.fatSector
                                        : p.position == DocsSector ? v.docsSector
                                        : p.position == DataSector ? v.dataSector
                                                                   : v.freeSector;
                const Outcome hit = Scan(v, variant.fsCode, modes[m].mode, sector);
                std::multiset<std::string> expected = clean.listing;
                if (p.position == DocsSector)
                    for (const std::string& lost : v.docsInSector) expected.erase(lost);
                EXPECT_EQ(hit.listing, expected);
                if (p.read[m]) {
                    EXPECT_TRUE(hit.touched);
                }
                EXPECT_EQ(hit.logged, hit.touched ? 1 : -1);
                // The file is saved whole, or with zeros where its sector
                // could not be read, partly recovered.
                ASSERT_EQ(hit.big.has_value(), clean.big.has_value());
                if (hit.big) {
                    std::vector<uint8_t> want = v.big;
                    const bool inBig = p.position == DataSector;
                    if (inBig) std::fill_n(want.begin() + static_cast<std::ptrdiff_t>(v.big.size() / 2), 512, 0);
                    EXPECT_TRUE(hit.big->bytes == want);
                    EXPECT_EQ(hit.big->whole, !inBig);
                }
            }
        }
    }
}

// What the scans of the readable volume list, against what mtools wrote
// and fls lists: the table above compares with them.
TEST(FatUnreadableSectors, TheReadableVolumeListsEveryFile) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdel", "mdeltree", "fls"}) REQUIRE_TOOL(tool);
    TempDir dir;
    std::string why;
    const Volume v = MakeVolume(dir.path(), {"FAT16", "-F 16 -s 4", 32, FS_CODE_FAT16}, why);
    ASSERT_FALSE(v.image.empty()) << why;
    const auto has = [](const Outcome& o, const std::string& path) { return o.listing.count(path) != 0; };
    const Outcome quick = Scan(v, FS_CODE_FAT16, SCAN_QUICK, std::nullopt);
    std::set<std::string> live;
    for (const std::string& path : quick.listing)
        if (path.find(" (deleted)") == std::string::npos) live.insert(path);
    EXPECT_EQ(live, FlsLivePaths(v.image));
    for (int i = 1; i <= 40; ++i) EXPECT_TRUE(has(quick, "DOCS/" + DocName(i))) << i;
    EXPECT_TRUE(has(quick, "DATA/BIG.BIN"));
    // The Deleted search finds GONE only by its cluster.
    const Outcome deleted = Scan(v, FS_CODE_FAT16, SCAN_DELETED, std::nullopt);
    EXPECT_TRUE(has(deleted, "XLD.TXT (deleted)"));
    EXPECT_EQ(std::count_if(deleted.listing.begin(), deleted.listing.end(),
                            [](const std::string& p) { return p.find("XLPHA.TXT (deleted)") != std::string::npos; }),
              1);
    // Advance finds GONE by its cluster.
    const Outcome advance = Scan(v, FS_CODE_FAT16, SCAN_ADVANCED, std::nullopt);
    EXPECT_EQ(std::count_if(advance.listing.begin(), advance.listing.end(),
                            [](const std::string& p) { return p.find("XRAVO.TXT (deleted)") != std::string::npos; }),
              1);
    // Raw Recovery finds the PNG in the free clusters.
    const Outcome raw = Scan(v, FS_CODE_FAT16, SCAN_RAW, std::nullopt);
    EXPECT_EQ(std::count_if(raw.listing.begin(), raw.listing.end(),
                            [](const std::string& p) { return p.find(".png") != std::string::npos; }),
              1);
}

// The first sector of both FAT copies unreadable (where flash wears out
// first): the volume is not refused. Each scan lists every live file the
// readable disk's scan lists; a file of one cluster is saved whole, and one
// whose chain runs through the lost sector (BIG.BIN) only up to there,
// partly recovered, every byte its own.
TEST(FatUnreadableSectors, FirstSectorOfEveryFatCopyUnreadable) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdel", "mdeltree"}) REQUIRE_TOOL(tool);
    TempDir dir;
    std::string why;
    const Volume v = MakeVolume(dir.path(), {"FAT16", "-F 16 -s 4", 32, FS_CODE_FAT16}, why);
    ASSERT_FALSE(v.image.empty()) << why;
    const auto boot = ReadAt(v.image, 0, 512);
    const uint64_t fat1 = bytes::Le16(boot, 14), fat2 = fat1 + bytes::Le16(boot, 22);
    ASSERT_EQ(boot[16], 2);
    for (const int mode : {SCAN_QUICK, SCAN_DELETED, SCAN_ADVANCED}) {
        SCOPED_TRACE(mode);
        const Outcome clean = Scan(v, FS_CODE_FAT16, mode, std::nullopt);
        const Outcome hit = ScanWith(v, FS_CODE_FAT16, mode, {{fat1, fat1 + 1}, {fat2, fat2 + 1}});
        EXPECT_EQ(hit.log.find("Not a valid volume"), std::string::npos) << hit.log;
        std::multiset<std::string> live, cleanLive;
        for (const std::string& p : clean.listing)
            if (p.find(" (deleted)") == std::string::npos) cleanLive.insert(p);
        for (const std::string& p : hit.listing)
            if (p.find(" (deleted)") == std::string::npos) live.insert(p);
        EXPECT_EQ(live, cleanLive);
        if (mode == SCAN_DELETED) continue;  // lists what was deleted
        ASSERT_TRUE(hit.big.has_value());
        EXPECT_FALSE(hit.big->whole);
        EXPECT_TRUE(std::equal(hit.big->bytes.begin(), hit.big->bytes.end(), v.big.begin()))
            << "what is saved is the file's own start";
        ASSERT_TRUE(hit.readme.has_value());
        EXPECT_TRUE(hit.readme->whole);
        EXPECT_EQ(hit.readme->bytes, (std::vector<uint8_t>{'r', 'e', 'a', 'd', '\n'}));
    }
}

}  // namespace fat_unreadable
}  // namespace morvane::test
