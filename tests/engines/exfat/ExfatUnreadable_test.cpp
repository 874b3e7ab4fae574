// What one unreadable sector costs each exFAT scan, on a volume mkfs.exfat
// made and exfat-fuse filled: the sound volume's listing less only the items
// the sector holds, and a log that names exactly that one sector wherever
// the scan reads it. The bad sector lies in turn in a folder's entries, the
// FAT, the allocation bitmap, a live file's data and a free cluster; the
// scans go through the scan worker as the user starts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ExfatTestSupport.h"
#include "FileBytes.h"
#include "SavedItemBytes.h"
#include "UnreadableSectors.h"
#include "app/ScanHost.h"
#include "app/ScanWorker.h"
#include "device/SourceIdentity.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "signatures/HeaderList.h"

namespace morvane::test {
// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace exfat_unreadable {

namespace fs = std::filesystem;

constexpr uint32_t kClusterKib = 4;
constexpr uint32_t kClusterBytes = kClusterKib * 1024;
constexpr int kManyFiles = 20;
constexpr int kGoneFiles = 6;
constexpr char kRawMark[] = "MVRAWSIG";

std::string ManyName(int i) { return "many-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt"; }
std::string GoneName(int i) { return "gone-" + std::to_string(i) + ".raw"; }
// Three names of one name entry, then six of two: the fifth set ends with
// its second name entry in the folder's second sector.
std::vector<std::string> LongFolderNames() {
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) names.push_back("short-" + std::to_string(i) + ".txt");
    for (int i = 3; i < 9; ++i) names.push_back("long-0" + std::to_string(i) + "-name-and-more.txt");
    return names;
}

std::vector<uint8_t> Text(const std::string& line, size_t bytes) {
    std::vector<uint8_t> out;
    while (out.size() < bytes) out.insert(out.end(), line.begin(), line.end());
    out.resize(bytes);
    return out;
}

// Written after a filler of 160 clusters (so that their FAT entries lie past
// the FAT's first sector): a folder whose 20 entry sets fill four sectors,
// a fragmented live file, deleted files that the raw scan finds in free
// clusters, one cluster each, and a folder of short and long names.
std::vector<FileInTurns> Files() {
    std::vector<FileInTurns> files;
    for (int i = 0; i < kManyFiles; ++i) files.push_back({"many/" + ManyName(i), Text(ManyName(i) + "\n", 300)});
    std::vector<uint8_t> big(16 * kClusterBytes);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    files.push_back({"big.bin", big});
    for (int i = 0; i < kGoneFiles; ++i) {
        std::vector<uint8_t> gone = Text(GoneName(i) + " ", kClusterBytes);
        std::memcpy(gone.data(), kRawMark, std::strlen(kRawMark));
        files.push_back({GoneName(i), gone, true});
    }
    for (const std::string& name : LongFolderNames()) files.push_back({"long/" + name, Text(name + "\n", 200)});
    return files;
}

// The image as a disk that keeps every read it is asked for.
class KeptReads final : public BlockSource {
public:
    explicit KeptReads(std::shared_ptr<BlockSource> inner) : m_inner(std::move(inner)) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        reads.emplace_back(sector, sector + (uint64_t{byteCount} + 511) / 512);
        return m_inner->Read(sector, buffer, byteCount);
    }
    uint64_t SectorCount() const override { return m_inner->SectorCount(); }
    uint32_t SectorSize() const override { return m_inner->SectorSize(); }
    bool Present() const override { return m_inner->Present(); }
    std::string LocalPath() const override { return m_inner->LocalPath(); }
    bool Touched(uint64_t sector) const {
        return std::any_of(reads.begin(), reads.end(),
                           [&](const auto& r) { return r.first <= sector && sector < r.second; });
    }
    std::vector<std::pair<uint64_t, uint64_t>> reads;  // [first, end)

private:
    std::shared_ptr<BlockSource> m_inner;
};

struct Scan {
    std::unique_ptr<ExfatRun> run;
    std::vector<ExfatFound> entries;
    std::set<std::string> paths;
    int64_t unreadable = 0;  // the count the log names (0: it names none)
    const ExfatFound* Find(const std::string& path) const {
        for (const auto& f : entries)
            if (f.path == path) return &f;
        return nullptr;
    }
};

// Scans the image as the volume at the start of a disk that reads through
// `disk`, as the scan worker runs the user's scan of that mode.
// The scans the engine offers: the scan mode and, for Deleted, its style.
struct Mode {
    const char* name;
    int scan;
    int deletedStyle = 0;
};
constexpr Mode kQuick{"Quick", SCAN_QUICK};
const Mode kModes[] = {kQuick,
                       {"Deleted", SCAN_DELETED},
                       {"Quick deleted", SCAN_DELETED, 1},
                       {"Advance", SCAN_ADVANCED},
                       {"Raw", SCAN_RAW}};

Scan ScanThrough(const fs::path& image, const Mode& mode, std::shared_ptr<BlockSource> disk) {
    Scan s;
    s.run = std::make_unique<ExfatRun>(image);
    ExfatRun& run = *s.run;
    run.node().kind = NODE_VOLUME;
    run.node().imagePath.clear();
    run.app().scan.m_nScanMode = mode.scan;
    run.app().scan.m_nDeletedScanStyle = mode.deletedStyle;
    run.app().scan.m_nAdvanceFsChoice = SCAN_AS_EXFAT;
    HeaderEntry mark;
    mark.m_strName = u"Test";
    mark.m_strExtension = u"mvr";
    mark.m_nSignatureLength = static_cast<uint8_t>(std::strlen(kRawMark));
    std::memcpy(mark.m_bySignature.data(), kRawMark, mark.m_nSignatureLength);
    mark.m_nMaxSize = kClusterBytes;
    mark.m_bSelected = 1;
    auto list = std::make_shared<HeaderList>();
    list->Append(mark);
    run.app().signatures.m_pActiveHeaderList = list;
    RegisterEngine(EngineKind::Exfat, &CreateEngine<ExfatEngineContext>);
    ScanRequest r = ScanRequestOf(run.app(), run.progress(), &run.questions());
    r.openSource = [disk](uint8_t) { return disk; };
    RunScan(r, run.progress());
    UnregisterAllEngines();
    EXPECT_TRUE(run.progress().Ended());
    s.entries = run.Entries();
    for (const auto& f : s.entries) s.paths.insert(f.path);
    std::smatch m;
    const std::string log = run.LogText();
    if (std::regex_search(log, m, std::regex(R"((\d+) sector\(s\) could not be read)")))
        s.unreadable = std::stoll(m[1]);
    return s;
}

std::shared_ptr<BlockSource> ImageDisk(const fs::path& image) { return MakeImageFileSource(image.string()); }

// Those of the names whose entry sets in the folder's cluster reach into
// sector `index`: each set is a file entry, a stream extension and a name
// entry for each 15 characters, which start at byte 2 of the name entry.
std::set<std::string> NamesInSector(std::span<const uint8_t> cluster, const std::vector<std::string>& names,
                                    size_t index) {
    std::set<std::string> out;
    for (const std::string& name : names) {
        std::vector<uint8_t> utf16;
        for (char c : name.substr(0, 15)) utf16.insert(utf16.end(), {static_cast<uint8_t>(c), 0});
        const auto at = std::search(cluster.begin(), cluster.end(), utf16.begin(), utf16.end());
        EXPECT_NE(at, cluster.end()) << name;
        const size_t nameEntry = static_cast<size_t>(at - cluster.begin()) - 2;
        const size_t first = nameEntry - 64, end = nameEntry + 32 * ((name.size() + 14) / 15);
        if (first < (index + 1) * 512 && end > index * 512) out.insert(name);
    }
    return out;
}

std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// One bad sector in turn in each of the places below, under each scan the
// engine offers. Each scan lists what the sound volume's scan lists but for
// the items the sector holds, and names exactly one unreadable sector where
// it reads the sector (none where it does not). Among them the folder of 20
// files whose second entry sector cannot be read: the other three sectors'
// files stay listed; and a set whose last name entry lies in the bad sector:
// it is not listed under the part of its name that was read.
TEST(ExfatUnreadable, OneBadSectorCostsOnlyWhatItHolds) {
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse"}) REQUIRE_TOOL(tool);
    TempDir dir;
    std::string why;
    const std::vector<FileInTurns> files = Files();
    const fs::path image = MakeExfatInTurns(dir.path(), 16, kClusterKib,
                                            {{"filler.bin", Text("filler ", 160 * kClusterBytes)}}, why);
    if (image.empty() || !WriteExfatInTurns(image, kClusterKib, files, why)) SKIP_UNLESS_CI() << why;
    const std::vector<uint8_t> bytes = ReadBytes(image);

    // Where things lie, from the sound volume's Quick scan.
    const Scan sound = ScanThrough(image, kQuick, ImageDisk(image));
    ASSERT_EQ(sound.unreadable, 0);
    ExfatEngineContext* ctx = sound.run->ctx();
    ASSERT_EQ(ctx->SectorsPerCluster, kClusterBytes / 512);
    const auto sectorOf = [&](const std::string& path) {
        const ExfatFound* f = sound.Find(path);
        EXPECT_NE(f, nullptr) << path;
        return f ? ctx->ClusterToSector(f->item.start).value_or(0) : 0;
    };
    std::vector<std::string> manyNames;
    for (int i = 0; i < kManyFiles; ++i) manyNames.push_back(ManyName(i));
    const uint64_t manyAt = sectorOf("many");
    const std::span<const uint8_t> manyCluster(bytes.data() + manyAt * 512, kClusterBytes);
    ASSERT_FALSE(NamesInSector(manyCluster, manyNames, 3).empty()) << "the folder's sets fill four sectors";
    ASSERT_TRUE(NamesInSector(manyCluster, manyNames, 4).empty());
    const std::set<std::string> manyLost = NamesInSector(manyCluster, manyNames, 1);
    ASSERT_GE(manyLost.size(), 5u);
    const std::vector<std::string> longNames = LongFolderNames();
    const uint64_t longAt = sectorOf("long");
    const std::span<const uint8_t> longCluster(bytes.data() + longAt * 512, kClusterBytes);
    const std::set<std::string> longLost = NamesInSector(longCluster, longNames, 1);
    ASSERT_TRUE(longLost.count(longNames[4]) && NamesInSector(longCluster, {longNames[4]}, 0).size() == 1)
        << "a set whose file entry, stream extension and first name entry lie in the sector before";
    const ExfatFound* big = sound.Find("big.bin");
    ASSERT_NE(big, nullptr);
    ASSERT_TRUE(big->item.flags & FOUND_FLAG_FAT_CHAIN) << "written in turns: fragmented";
    const std::vector<uint32_t> bigClusters = ExfatItemClusters(ctx, big->item, false);
    ASSERT_EQ(bigClusters.size(), 16u);
    ASSERT_GE(bigClusters.front(), 128u) << "its FAT entries lie past the FAT's first sector";
    const std::vector<uint8_t> bigBytes = files[kManyFiles].data;
    ASSERT_EQ(SaveItemBytes(*sound.run->ctx(), big->item).bytes, bigBytes);
    const ExfatFound* gone = sound.Find(GoneName(2));
    ASSERT_NE(gone, nullptr);
    const uint64_t goneCluster = gone->item.start;

    enum class Place { Entries, Fat, Bitmap, FileData, FreeCluster };
    struct Case {
        const char* what;
        Place place;
        uint64_t sector;
        std::set<std::string> lost = {};  // Entries: the names whose sets the sector holds
    };
    const Case cases[] = {
        {"the second of a folder's four entry sectors", Place::Entries, manyAt + 1, manyLost},
        {"a sector that holds the last name entry of a set", Place::Entries, longAt + 1, longLost},
        {"the FAT sector of a fragmented file's entries", Place::Fat, ctx->FatOffset + bigClusters[3] * 4 / 512},
        {"the allocation bitmap", Place::Bitmap, *ctx->ClusterToSector(ctx->BitmapCluster)},
        {"a live file's data", Place::FileData, *ctx->ClusterToSector(bigClusters[2]) + 2},
        {"a deleted file's free cluster", Place::FreeCluster, *ctx->ClusterToSector(goneCluster)},
    };
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        auto kept = std::make_shared<KeptReads>(ImageDisk(image));
        const Scan clean = ScanThrough(image, mode, kept);
        ASSERT_EQ(clean.unreadable, 0);
        ASSERT_FALSE(clean.paths.empty());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const Scan bad = ScanThrough(image, mode,
                                         std::make_shared<UnreadableSectors>(ImageDisk(image), c.sector, c.sector + 1));
            EXPECT_EQ(bad.unreadable, kept->Touched(c.sector) ? 1 : 0) << "sector " << c.sector;
            // The listing: the sound one less what the sector holds.
            std::set<std::string> want = clean.paths;
            if (c.place == Place::Entries)
                std::erase_if(want, [&](const std::string& p) { return c.lost.count(Leaf(p)) != 0; });
            if (c.place == Place::FreeCluster)
                std::erase_if(want, [&](const std::string& p) {
                    return mode.scan == SCAN_RAW && Leaf(p) == std::to_string(goneCluster) + ".mvr";
                });
            EXPECT_EQ(bad.paths, want);
            if (c.place == Place::Entries && c.sector == manyAt + 1 && mode.scan == SCAN_QUICK) {
                size_t listed = 0;
                for (const auto& p : bad.paths) listed += p.rfind("many/", 0) == 0;
                EXPECT_EQ(listed, kManyFiles - manyLost.size()) << "the three readable sectors' files stay listed";
            }
            // The file whose data or chain the sector holds is saved partly,
            // every byte that could be read its own.
            const ExfatFound* file = mode.scan == SCAN_QUICK ? bad.Find("big.bin") : nullptr;
            if (file && (c.place == Place::FileData || c.place == Place::Fat)) {
                const SavedItem saved = SaveItemBytes(*bad.run->ctx(), file->item);
                EXPECT_FALSE(saved.whole);
                if (c.place == Place::FileData) {
                    std::vector<uint8_t> own = bigBytes;
                    std::fill_n(own.begin() + 2 * kClusterBytes + 2 * 512, 512, 0);
                    EXPECT_EQ(saved.bytes, own) << "only the bad sector is lost";
                }
            }
            const ExfatFound* deleted = mode.scan == SCAN_DELETED ? bad.Find(GoneName(2)) : nullptr;
            if (deleted && c.place == Place::FreeCluster) {
                const SavedItem saved = SaveItemBytes(*bad.run->ctx(), deleted->item, deleted->folderDeleted);
                EXPECT_FALSE(saved.whole);
                std::vector<uint8_t> own = files[kManyFiles + 1 + 2].data;
                std::fill_n(own.begin(), 512, 0);
                EXPECT_EQ(saved.bytes, own) << "only the bad sector is lost";
            }
        }
    }
}

// What rests on an unreadable FAT or bitmap sector (or a FAT that cannot be
// used at all) is a guess: a fragmented live file whose chain is lost there
// and a deleted file whose first cluster a later live file took are never
// saved whole, and nothing of them is read from clusters another live file
// claims. The deleted old/B.mov lay in one piece; C.txt then took its
// first cluster and frag.bin and frag2.bin, written in turns, the next ones.
TEST(ExfatUnreadable, WhatAnUnreadableFatOrBitmapSectorHidesIsAGuess) {
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse"}) REQUIRE_TOOL(tool);
    TempDir dir;
    std::string why;
    // Bytes that differ in every sector, so that each sector's bytes name it.
    const auto unique = [](uint32_t seed, size_t n) {
        std::mt19937 gen(seed);
        std::vector<uint8_t> out(n);
        for (auto& b : out) b = static_cast<uint8_t>(gen());
        return out;
    };
    const std::vector<uint8_t> movie = unique(1, 3 * kClusterBytes);
    const std::vector<FileInTurns> later = {{"C.txt", unique(2, 1000)},
                                            {"frag.bin", unique(3, 4 * kClusterBytes)},
                                            {"frag2.bin", unique(4, 4 * kClusterBytes)}};
    const fs::path image = MakeExfatInTurns(dir.path(), 16, kClusterKib, {{"old/B.mov", movie, true}}, why);
    if (image.empty() || !WriteExfatInTurns(image, kClusterKib, later, why)) SKIP_UNLESS_CI() << why;

    const Scan sound = ScanThrough(image, kQuick, ImageDisk(image));
    ExfatEngineContext* ctx = sound.run->ctx();
    const ExfatFound* movieFound = sound.Find("old/B.mov");
    const ExfatFound* c = sound.Find("C.txt");
    const ExfatFound* frag = sound.Find("frag.bin");
    const ExfatFound* frag2 = sound.Find("frag2.bin");
    ASSERT_TRUE(movieFound && c && frag && frag2) << [&] {
        std::string listed;
        for (const std::string& p : sound.paths) listed += p + "\n";
        return listed;
    }();
    ASSERT_EQ(c->item.start, movieFound->item.start) << "C.txt took the deleted file's first cluster";
    ASSERT_TRUE(frag->item.flags & FOUND_FLAG_FAT_CHAIN) << "written in turns: fragmented";
    ASSERT_TRUE(SaveItemBytes(*ctx, frag->item).whole);
    const SavedItem soundMovie = SaveItemBytes(*ctx, movieFound->item);
    ASSERT_FALSE(soundMovie.whole);
    ASSERT_TRUE(soundMovie.bytes.empty());
    const uint64_t fatStart = ctx->FatOffset;
    const uint64_t bitmapAt = *ctx->ClusterToSector(ctx->BitmapCluster);
    // The bytes each live file holds: no guess may read any of them, but
    // for frag2.bin's past its first cluster (its own chain is lost too).
    std::vector<std::vector<uint8_t>> owned = {later[0].data};
    owned.emplace_back(later[2].data.begin(), later[2].data.begin() + kClusterBytes);
    const auto holdsOwned = [&](const std::vector<uint8_t>& saved) {
        for (const std::vector<uint8_t>& o : owned)
            if (!o.empty() && std::search(saved.begin(), saved.end(), o.begin(), o.begin() + 512) != saved.end())
                return true;
        return false;
    };

    struct Case {
        const char* what;
        uint64_t unreadable;  // a sector that cannot be read (0: none)
        bool zeroFatStart;    // the FAT's first bytes overwritten: no usable FAT
    };
    const Case cases[] = {
        {"the FAT's first sector unreadable", fatStart, false},
        {"the allocation bitmap unreadable", bitmapAt, false},
        {"the FAT's first bytes overwritten", 0, true},
    };
    const fs::path damaged = dir.path() / "damaged.img";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<uint8_t> bytes = ReadBytes(image);
        if (k.zeroFatStart) std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(fatStart * 512), 8, 0);
        WriteBytes(damaged, bytes);
        for (const Mode& mode : {kQuick, Mode{"Deleted", SCAN_DELETED}, Mode{"Advance", SCAN_ADVANCED}}) {
            SCOPED_TRACE(mode.name);
            const Scan bad = ScanThrough(damaged, mode,
                                         k.unreadable ? std::shared_ptr<BlockSource>(std::make_shared<UnreadableSectors>(
                                                            ImageDisk(damaged), k.unreadable, k.unreadable + 1))
                                                      : ImageDisk(damaged));
            for (const ExfatFound& f : bad.entries) {
                if (f.folder()) continue;
                const SavedItem saved = SaveItemBytes(*bad.run->ctx(), f.item, f.folderDeleted);
                const std::string leaf = Leaf(f.path);
                SCOPED_TRACE(leaf);
                std::vector<uint8_t> own = leaf == "B.mov" ? movie : std::vector<uint8_t>{};
                for (const FileInTurns& l : later)
                    if (l.name == leaf) own = l.data;
                if (saved.whole) {
                    EXPECT_TRUE(saved.bytes == own) << "saved whole with bytes not its own";
                }
                // Where the live files are listed, their claims keep the
                // guesses off their clusters; where they are not (Deleted),
                // the guess is at least never called recovered.
                if (leaf == "B.mov" || (leaf == "frag.bin" && k.what != std::string("the allocation bitmap unreadable"))) {
                    EXPECT_FALSE(saved.whole);
                    if (mode.scan != SCAN_DELETED) {
                        EXPECT_FALSE(holdsOwned(saved.bytes)) << "read from clusters a live file claims";
                    }
                }
                if (leaf == "frag.bin" && saved.bytes.size() >= kClusterBytes) {
                    EXPECT_TRUE(std::equal(own.begin(), own.begin() + kClusterBytes, saved.bytes.begin()));
                }
            }
        }
    }
}

// One unreadable sector in the main boot region (sector 5 of its twelve, the
// volume's own sectors of 512 or 4096 bytes): the scan takes the backup
// region, lists what the sound volume lists, and its log counts that one
// sector, once, and says the region's checksum could not be checked, not
// that it fails.
TEST(ExfatUnreadable, OneBadSectorInTheBootRegionIsCountedAsOne) {
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse"}) REQUIRE_TOOL(tool);
    for (const uint32_t sectorBytes : {512u, 4096u}) {
        SCOPED_TRACE(sectorBytes);
        TempDir dir;
        std::string why;
        const std::vector<FileInTurns> files = {{"a.txt", Text("a.txt\n", 5000)}, {"d/b.txt", Text("b\n", 300)}};
        const fs::path image = MakeExfatInTurns(dir.path(), 16, kClusterKib, files, why, sectorBytes);
        if (image.empty()) SKIP_UNLESS_CI() << why;
        const uint64_t bad = 5 * (sectorBytes / 512) + (sectorBytes / 512) / 2;
        for (const Mode& mode : {kQuick, Mode{"Advance", SCAN_ADVANCED}}) {
            SCOPED_TRACE(mode.name);
            const Scan clean = ScanThrough(image, mode, ImageDisk(image));
            ASSERT_TRUE(clean.paths.count("d/b.txt"));
            const Scan scan = ScanThrough(image, mode,
                                          std::make_shared<UnreadableSectors>(ImageDisk(image), bad, bad + 1));
            const std::string log = scan.run->LogText();
            EXPECT_EQ(scan.unreadable, 1) << log;
            EXPECT_EQ(log.find("fails its checksum"), std::string::npos) << log;
            EXPECT_NE(log.find("has 1 sector(s) that could not be read, so its checksum cannot be checked"),
                      std::string::npos)
                << log;
            EXPECT_EQ(scan.paths, clean.paths);
            const ExfatFound* a = scan.Find("a.txt");
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(SaveItemBytes(*scan.run->ctx(), a->item).bytes, files[0].data);
        }
    }
}

}  // namespace exfat_unreadable
}  // namespace morvane::test
