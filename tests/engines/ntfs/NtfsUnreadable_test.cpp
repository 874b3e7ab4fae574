// Scans of an NTFS volume whose reads fail at one chosen sector, in every
// mode, through the scan worker: each lists what the scan of the readable
// volume lists less only the items that sector's record or cluster stands
// for, and its log counts the sectors it could not read exactly (one). The
// volume, filled through ntfs-3g here: 1 500 files in one folder (ten of
// them deleted), a file of 40 KiB and a bitmap in free clusters. The reads
// of a file's data count and name the same one sector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "NtfsHarness.h"
#include "NtfsPeerScan.h"
#include "TestPaths.h"
#include "UnreadableSectors.h"
#include "app/ScanHost.h"
#include "engines/ntfs/NtfsData.h"
#include "engines/ntfs/NtfsScans.h"
#include "engines/ntfs/NtfsVolume.h"
#include "scan/ItemData.h"
#include "signatures/HeaderList.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

// 1 500 files in many/, ten of them deleted; big.txt of 40 KiB in clusters.
constexpr const char* kUnreadableTree =
    "mkdir many && for i in $(seq -w 0 1499); do echo \"file $i\" > many/f$i.txt; done"
    " && rm many/f010?.txt && seq -w 10000 17999 | head -c 40960 > big.txt";

// A 16 x 16 bitmap of 24 bits a pixel: 822 bytes.
std::vector<uint8_t> SmallBitmap() {
    std::vector<uint8_t> b(54 + 16 * 16 * 3, 0);
    auto put = [&b](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put(2, static_cast<uint32_t>(b.size()));
    put(10, 54);
    put(14, 40);
    put(18, 16);
    put(22, 16);
    b[26] = 1;
    b[28] = 24;
    for (size_t i = 54; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
    return b;
}

// What a scan listed: each item by its path, size and state, with what it
// stands for (its record in Quick and Deleted, its record's sector in
// Advance, its cluster for a raw find).
struct Listed {
    std::string key;
    int32_t itemId = 0;
    uint64_t start = 0;
    bool operator<(const Listed& o) const { return key < o.key; }
};

std::multiset<Listed> Listing(NtfsHarness& h) {
    std::multiset<Listed> out;
    for (const PostedItem& p : h.Items()) {
        const bool deleted = (p.item.flags & FOUND_FLAG_DELETED) != 0;
        out.insert(
            {p.path + "\t" + std::to_string(p.item.size) + (deleted ? "\tdeleted" : ""), p.item.itemId, p.item.start});
    }
    return out;
}

std::vector<std::string> Keys(const std::multiset<Listed>& items) {
    std::vector<std::string> out;
    for (const Listed& l : items) out.push_back(l.key);
    return out;
}

// Scans the image as the volume at the start of a disk whose sectors
// [first, end) cannot be read; returns the count of unreadable sectors the
// log names (-1: the log names none).
int64_t ScanUnreadable(NtfsHarness& h, const fs::path& image, int mode, uint64_t first, uint64_t end) {
    h.node.kind = NODE_VOLUME;
    h.node.imagePath.clear();
    h.node.Volume()->diskByte = 0x80;
    h.app.scan.m_nScanMode = mode;
    h.app.scan.m_nAdvanceFsChoice = SCAN_AS_NTFS;
    h.app.m_log.ClearLogText();
    // A scan that finds nothing leaves the list as it was.
    h.list().DeleteAllFound();
    auto headers = std::make_shared<HeaderList>();
    for (const auto& e : BuiltInHeaderList()) headers->Append(e);
    h.app.signatures.m_pActiveHeaderList = headers;
    RegisterEngine(EngineKind::Ntfs, &CreateEngine<NtfsEngineContext>);
    ScanProgressState progress;
    ScanRequest r = ScanRequestOf(h.app, progress, nullptr);
    r.openSource = [disk = std::make_shared<UnreadableSectors>(MakeImageFileSource(image.string()), first, end)](
                       uint8_t) { return disk; };
    RunScan(r, progress);
    UnregisterAllEngines();
    EXPECT_TRUE(progress.Ended());
    const std::string log = h.app.m_log.LogText();
    std::smatch m;
    if (!std::regex_search(log, m,
                           std::regex(R"((\d+) sector\(s\) could not be read; what they hold is not listed\.)")))
        return -1;
    return std::stoll(m[1]);
}

class NtfsUnreadable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!HaveTool("mkntfs") || !HaveTool("ntfs-3g") || !HaveTool("mountpoint")) return;
        dir_ = new TempDir;
        image_ = dir_->path() / "unreadable.img";
        why_ = MakeNtfs3gVolume(image_, "24M", "", kUnreadableTree);
        if (!why_.empty()) return;
        // The bitmap goes into a free cluster half way into the volume.
        NtfsHarness h(image_, SCAN_QUICK);
        NtfsEngineContext& ctx = h.ctx();
        if (!ntfs::NtfsCheckBootSector(ctx) || !ntfs::NtfsLoadMftRunlist(ctx)) {
            why_ = "the volume's $MFT could not be read";
            return;
        }
        ntfs::NtfsBuildFreeExtents(ctx);
        const uint64_t clusters = ctx.VolumeSectors / ctx.SectorsPerCluster;
        for (uint64_t c = clusters / 2; c < clusters && bitmapCluster_ == 0; ++c)
            if (ntfs::NtfsClusterIsFree(ctx, c)) bitmapCluster_ = c;
        if (bitmapCluster_ == 0) {
            why_ = "no free cluster";
            return;
        }
        const std::vector<uint8_t> bitmap = SmallBitmap();
        std::fstream f(image_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(ctx.ClusterSector(bitmapCluster_) * 512));
        f.write(reinterpret_cast<const char*>(bitmap.data()), static_cast<std::streamsize>(bitmap.size()));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        for (const char* tool : {"mkntfs", "ntfs-3g", "mountpoint"}) REQUIRE_TOOL(tool);
        if (!why_.empty()) SKIP_UNLESS_CI() << why_;
    }

    static inline TempDir* dir_ = nullptr;
    static inline fs::path image_;
    static inline std::string why_;
    static inline uint64_t bitmapCluster_ = 0;
};

// Where a bad sector lies, as the readable volume's Quick scan places it.
struct Places {
    uint32_t recordSectors = 0, spc = 0;
    uint32_t record665 = 0;  // the issue's record: many/f0600.txt
    uint64_t record665Sector = 0;
    uint32_t deletedRecord = 0;  // many/f0105.txt, deleted
    uint64_t deletedSector = 0;
    uint32_t folderRecord = 0;  // many/
    uint64_t folderSector = 0;
    uint64_t indexSector = 0;  // inside one of many/'s index blocks
    uint64_t dataCluster = 0;  // big.txt's third cluster
};

}  // namespace

// The scans of the volume with one bad sector, by mode and by where the
// sector lies. Each row names the unit the sector costs (a record, a
// cluster), if any: the listing is the readable volume's less the items that
// stand for it, and the log counts one sector. Advance with a bad sector in
// record 665 of 1 500 lost about 1 000 files (its sweep passed over 2 048
// sectors for one), and a Raw scan with one in its chunk counted 2 048.
TEST_F(NtfsUnreadable, EachModeLosesOnlyTheUnitOfTheBadSector) {
    NtfsHarness h(image_, SCAN_QUICK);
    Places at;
    {
        ASSERT_EQ(ScanUnreadable(h, image_, SCAN_QUICK, 0, 0), -1);
        NtfsEngineContext& ctx = h.ctx();
        at.recordSectors = ctx.RecordSectors();
        at.spc = ctx.SectorsPerCluster;
        for (const PostedItem& p : h.Items()) {
            if (p.path == "many") at.folderRecord = static_cast<uint32_t>(p.item.itemId);
            if (p.path == "big.txt") {
                std::vector<uint32_t> clusters;
                uint32_t listBytes = 0, count = 0;
                FoundItem item = p.item;
                clusters = ntfs::NtfsGetFileClusters(ctx, item, listBytes, count);
                ASSERT_EQ(clusters.size(), 10u);
                at.dataCluster = clusters[2];
            }
            if (p.path.find("f0105") != std::string::npos) at.deletedRecord = static_cast<uint32_t>(p.item.itemId);
            if (p.item.itemId == 665) {
                EXPECT_EQ(p.path, "many/f0600.txt");
            }
        }
        at.record665 = 665;
        uint64_t second = 0;
        at.record665Sector = ntfs::NtfsRecordToSector(second, ctx, at.record665);
        at.folderSector = ntfs::NtfsRecordToSector(second, ctx, at.folderRecord);
        at.deletedSector = ntfs::NtfsRecordToSector(second, ctx, at.deletedRecord);
        ASSERT_NE(at.folderRecord, 0u);
        ASSERT_NE(at.dataCluster, 0u);
        ASSERT_NE(at.deletedRecord, 0u);
        ASSERT_NE(at.record665Sector, 0u);
        // many/'s first index block (its $INDEX_ALLOCATION's first run).
        uint8_t rec[ntfs::kMaxRecordSize];
        ASSERT_TRUE(ntfs::NtfsReadMftRecord(ctx, at.folderRecord, rec));
        const auto alloc = ntfs::Attributes(ntfs::RecordSpan(rec)).Find(ntfs::kAttrIndexAllocation);
        ASSERT_TRUE(alloc);
        std::vector<ntfs::NtfsRunEntry> rows;
        ntfs::NtfsDecodeRunlist(ctx, ntfs::RecordSpan(rec),
                                alloc->offset + bytes::Le16(rec, alloc->offset + ntfs::kAttrMappingPairs), rows, 0);
        const std::vector<ntfs::ResolvedRun> runs = ntfs::NtfsResolveRuns(rows);
        ASSERT_FALSE(runs.empty());
        at.indexSector = ctx.ClusterSector(runs[0].Lcn) + 3;
    }

    // Modes in the order of the rows' columns.
    constexpr int kModes[] = {SCAN_QUICK, SCAN_DELETED, SCAN_ADVANCED, SCAN_RAW};
    constexpr std::optional<uint64_t> none;
    struct Row {
        const char* where;
        uint64_t sector;
        // What the sector costs in each mode: what the item that is lost
        // stands for (Quick, Deleted: its record; Advance: its record's
        // sector; Raw: its cluster), or nothing.
        std::optional<uint64_t> lost[4];
        // Whether each mode reads the sector (and counts it).
        bool read[4];
    };
    const uint64_t dataSector = uint64_t{at.dataCluster} * at.spc + 5;
    const uint64_t bitmapSector = uint64_t{bitmapCluster_} * at.spc;
    const Row rows[] = {
        {"a live file's record (record 665), its second sector",
         at.record665Sector + at.recordSectors - 1,
         {none, none, at.record665Sector, none},
         {true, true, true, true}},
        {"a deleted file's record",
         at.deletedSector,
         {at.deletedRecord, at.deletedRecord, at.deletedSector, none},
         {true, true, true, true}},
        // Quick knows the folder from its parent's index and finds its files
        // by their records; without its record the others list them in a
        // lost folder.
        {"the folder's record",
         at.folderSector + 1,
         {none, at.folderRecord, at.folderSector, none},
         {true, true, true, true}},
        // Quick finds the block's files by their records.
        {"the folder's index block", at.indexSector, {none, none, none, none}, {true, false, true, true}},
        {"a file's data cluster", dataSector, {none, none, none, none}, {false, false, true, true}},
        {"a free cluster holding a bitmap",
         bitmapSector,
         {none, none, none, bitmapCluster_},
         {false, false, true, true}},
    };
    const std::regex lostFolder(R"(^Lost [Ff]older\(s\)/Folder \d+$)");
    for (size_t m = 0; m < std::size(kModes); ++m) {
        const int mode = kModes[m];
        SCOPED_TRACE("mode " + std::to_string(mode));
        ASSERT_EQ(ScanUnreadable(h, image_, mode, 0, 0), -1);
        const std::multiset<Listed> clean = Listing(h);
        ASSERT_FALSE(clean.empty());
        for (const Row& row : rows) {
            SCOPED_TRACE(row.where);
            const int64_t count = ScanUnreadable(h, image_, mode, row.sector, row.sector + 1);
            EXPECT_EQ(count, row.read[m] ? 1 : -1);
            const std::multiset<Listed> listed = Listing(h);

            // The clean listing less the lost item; a lost folder's items in
            // the lost folder that stands for it, a raw type folder left
            // empty gone.
            std::multiset<Listed> expected;
            std::string gone;
            for (const Listed& l : clean) {
                const uint64_t standsFor = mode == SCAN_QUICK || mode == SCAN_DELETED ? uint64_t(l.itemId) : l.start;
                if (row.lost[m] && standsFor == *row.lost[m]) gone = l.key.substr(0, l.key.find('\t'));
                else expected.insert(l);
            }
            ASSERT_EQ(gone.empty(), !row.lost[m]);
            std::string lostAs;
            for (const Listed& l : listed) {
                const std::string path = l.key.substr(0, l.key.find('\t'));
                if (std::regex_match(path, lostFolder)) lostAs = path;
            }
            std::multiset<Listed> moved;
            for (const Listed& l : expected) {
                Listed e = l;
                if (!gone.empty() && e.key.rfind(gone + "/", 0) == 0) {
                    ASSERT_FALSE(lostAs.empty()) << gone << "'s items are in no lost folder";
                    e.key = lostAs + e.key.substr(gone.size());
                }
                moved.insert(e);
            }
            if (!lostAs.empty()) {
                moved.insert({lostAs.substr(0, lostAs.find('/')) + "\t0"});
                moved.insert({lostAs + "\t0"});
            }
            if (mode == SCAN_RAW && moved.size() == 1) moved.clear();  // the type folder alone

            const std::vector<std::string> got = Keys(listed), want = Keys(moved);
            std::vector<std::string> missing, extra;
            std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
            std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
            EXPECT_EQ(missing, std::vector<std::string>{});
            EXPECT_EQ(extra, std::vector<std::string>{});
        }
    }
}

// Where neither boot sector names a cluster size, Advance votes for one over
// the records it finds, reading the volume in chunks: one bad sector in
// record 665 costs its file only, and is counted once (its chunk's votes
// and sectors were all lost).
TEST_F(NtfsUnreadable, AdvanceVotingForTheClusterSizeLosesOnlyTheBadRecord) {
    const fs::path image = dir_->path() / "no-cluster-size.img";
    fs::copy_file(image_, image, fs::copy_options::overwrite_existing);
    const uint64_t last = fs::file_size(image) / 512 - 1;
    {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        for (const uint64_t boot : {uint64_t{0}, last}) {
            f.seekp(static_cast<std::streamoff>(boot * 512 + ntfsboot::kSectorsPerCluster));
            f.put(0);
        }
    }
    {
        NtfsHarness probe(image, SCAN_ADVANCED);
        ASSERT_EQ(ntfs::NtfsCheckBootSector(probe.ctx()), 0);
    }
    NtfsHarness h(image, SCAN_ADVANCED);
    ASSERT_EQ(ScanUnreadable(h, image, SCAN_ADVANCED, 0, 0), -1);
    ASSERT_EQ(h.ctx().SectorsPerCluster, 8u);
    const std::multiset<Listed> clean = Listing(h);
    // Record 665 (many/f0600.txt), where the Advance scan found it.
    std::optional<uint64_t> sector;
    std::multiset<Listed> expected;
    for (const Listed& l : clean) {
        if (l.key.rfind("many/f0600.txt\t", 0) == 0) sector = l.start;
        else expected.insert(l);
    }
    ASSERT_TRUE(sector);
    EXPECT_EQ(ScanUnreadable(h, image, SCAN_ADVANCED, *sector + 1, *sector + 2), 1);
    EXPECT_EQ(h.ctx().SectorsPerCluster, 8u);
    EXPECT_EQ(Keys(Listing(h)), Keys(expected));
}

// A file's data read with one bad sector in its third cluster: that cluster
// alone is named and leaves the read incomplete; the rest comes whole, the
// bad sector as zeros; one sector is counted.
TEST_F(NtfsUnreadable, AFileReadNamesTheClusterOfTheBadSector) {
    NtfsHarness h(image_, SCAN_QUICK);
    ASSERT_EQ(ScanUnreadable(h, image_, SCAN_QUICK, 0, 0), -1);
    std::optional<FoundItem> big;
    for (const PostedItem& p : h.Items())
        if (p.path == "big.txt") big = p.item;
    ASSERT_TRUE(big);
    std::vector<uint8_t> clean;
    ASSERT_TRUE(ntfs::NtfsReadItemContent(h.ctx(), *big, clean));
    ASSERT_EQ(clean.size(), 40960u);
    FoundItem item = *big;
    uint32_t listBytes = 0, count = 0;
    const std::vector<uint32_t> clusters = ntfs::NtfsGetFileClusters(h.ctx(), item, listBytes, count);
    ASSERT_EQ(clusters.size(), 10u);
    const uint32_t spc = h.ctx().SectorsPerCluster;
    const uint64_t bad = uint64_t{clusters[2]} * spc + 5;

    ASSERT_EQ(ScanUnreadable(h, image_, SCAN_QUICK, bad, bad + 1), -1);
    NtfsEngineContext& ctx = h.ctx();
    big.reset();
    for (const PostedItem& p : h.Items())
        if (p.path == "big.txt") big = p.item;
    ASSERT_TRUE(big);
    std::vector<uint8_t> data;
    ntfs::NtfsReadReport report;
    ASSERT_TRUE(ntfs::NtfsReadItemContent(ctx, *big, data, &report));
    EXPECT_FALSE(report.complete);
    EXPECT_EQ(report.badClusters, std::vector<uint64_t>{clusters[2]});
    EXPECT_EQ(ctx.UnreadableSectors(), 1u);
    std::vector<uint8_t> expected = clean;
    std::fill_n(expected.begin() + (2 * spc + 5) * 512, 512, 0);
    EXPECT_EQ(data, expected);
}

// Quick lists a live file whose record cannot be read (its folder's index
// names it): nothing tells where its data lies, so nothing is copied, and
// the save log says why instead of leaving an empty file unexplained.
TEST_F(NtfsUnreadable, AFileWhoseRecordCannotBeReadIsSavedWithTheReason) {
    NtfsHarness h(image_, SCAN_QUICK);
    ASSERT_EQ(ScanUnreadable(h, image_, SCAN_QUICK, 0, 0), -1);
    uint64_t second = 0;
    const uint64_t sector = ntfs::NtfsRecordToSector(second, h.ctx(), 665);
    ASSERT_NE(sector, 0u);
    const uint64_t bad = sector + h.ctx().RecordSectors() - 1;
    ASSERT_EQ(ScanUnreadable(h, image_, SCAN_QUICK, bad, bad + 1), 1);
    std::optional<FoundItem> file;
    for (const PostedItem& p : h.Items())
        if (p.path == "many/f0600.txt") file = p.item;
    ASSERT_TRUE(file) << "Quick lists the file from its folder's index";
    const std::unique_ptr<ItemDataReader> reader = h.engine().ItemData();
    const ItemLayout layout = reader->Layout(*file, false);
    EXPECT_EQ(layout.kind, ItemLayout::Kind::Clusters);
    EXPECT_TRUE(layout.clusters.empty());
    EXPECT_NE(layout.guessed.find("record could not be read"), std::string::npos) << layout.guessed;
}
