// An exFAT scan saved and loaded again: the engine's header fields and data
// section (the work files' FAT copy and cluster map) written after a scan,
// read into fresh work files of a new context that reads every found file
// exactly as the scanned one did; sections that do not hold what the header
// announces are refused with no work file left open.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ExfatTestSupport.h"
#include "SavedScanMemory.h"
#include "engines/exfat/ExfatData.h"
#include "engines/exfat/ExfatEngineContext.h"
#include "platform/ByteReader.h"
#include "scan/ItemData.h"

namespace morvane::test {
namespace {

namespace sh = scaninfo_header;

// A file's bytes as the saver reads them: the layout's clusters, cut to size.
std::vector<uint8_t> ReadThroughItemData(EngineContext& ctx, const ExfatFound& f) {
    auto reader = ctx.ItemData();
    const ItemLayout layout = reader->Layout(f.item, f.folderDeleted);
    EXPECT_EQ(layout.kind, ItemLayout::Kind::Clusters);
    const uint32_t clusterBytes = reader->ClusterBytes();
    std::vector<uint8_t> data;
    std::vector<uint8_t> cluster(clusterBytes);
    for (uint32_t c : layout.clusters) {
        if (data.size() >= f.item.size) break;
        EXPECT_TRUE(reader->ReadClusterSectors(c, 0, clusterBytes / 512, cluster.data())) << c;
        data.insert(data.end(), cluster.begin(), cluster.end());
    }
    if (data.size() > f.item.size) data.resize(static_cast<size_t>(f.item.size));
    return data;
}

struct Saved {
    std::vector<uint8_t> header = std::vector<uint8_t>(kScanInfoHeaderSize, 0);
    std::vector<uint8_t> section;
};

// The engine's part of the file, with the writer's fields that make the
// loader skip the search for a physical disk.
Saved Save(ExfatRun& scan) {
    Saved s;
    MemoryOut out;
    EXPECT_TRUE(scan.engine().WriteScanInfo(s.header, out));
    s.header[sh::kSourceKind] = scan.node().kind;
    s.header[sh::kNoDiskSearch] = 1;
    s.section = out.bytes;
    return s;
}

std::vector<uint8_t> Bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

struct SavedVolume {
    const char* image;
    const char* manifest;
    uint64_t start;
    uint64_t sectors;
    bool deleted;  // the Deleted scan (which keeps a cluster map) instead of the Quick scan
};

const SavedVolume kSavedVolumes[] = {
    {"exfat.img", "exfat.manifest.tsv", 0, 0, false},
    {"exfat.img", "exfat.manifest.tsv", 0, 0, true},
    {"sample-disk.img", "sample-disk.p3.manifest.tsv", 198656, 65536, false},
};

void RunScan(ExfatRun& run, bool deleted) {
    if (deleted) ASSERT_EQ(run.engine().DeletedScan(), 1) << run.LogText();
    else ASSERT_EQ(run.engine().QuickScan(0), 1) << run.LogText();
}

// Every found file reads the same bytes through the loaded context as
// through the scanned one, live files the manifest's; the work files come
// back in new files, and the cluster heap lies where the scan had it.
TEST(ExfatSavedScan, LoadedScanReadsEveryFileAsTheScanDid) {
    for (const SavedVolume& v : kSavedVolumes) {
        SCOPED_TRACE(std::string(v.image) + (v.deleted ? " deleted" : " quick"));
        const auto img = FixtureImage(v.image);
        if (img.empty()) GTEST_SKIP() << FixtureMissingReason(v.image);
        ExfatRun scan(img, v.start, v.sectors);
        RunScan(scan, v.deleted);
        const ExfatEngineContext& s = *scan.ctx();
        ASSERT_NE(s.FatMode, FAT_MODE_CONTIGUOUS);
        EXPECT_EQ(s.ClusterMapBytes != 0, v.deleted);
        Saved saved = Save(scan);
        const std::span<const uint8_t> h = saved.header;
        EXPECT_EQ(h[sh::kFatSectorsPerCluster], 0);
        EXPECT_EQ(h[sh::kFsCode], FS_CODE_EXFAT);
        EXPECT_EQ(bytes::Le64(h, sh::kMftSector), 0u);
        EXPECT_EQ(bytes::Le32(h, sh::kExfatClusterCount), s.ClusterCount);
        EXPECT_EQ(bytes::Le16(h, sh::kSectorsPerCluster16), s.SectorsPerCluster);
        EXPECT_EQ(bytes::Le64(h, sh::kRangeStart), v.start);
        EXPECT_EQ(bytes::Le32(h, sh::kEntryCount), static_cast<uint32_t>(s.EntryCount));
        const uint64_t mapSection = (s.ClusterMapBytes + 511) / 512 * 512;
        EXPECT_EQ(saved.section.size(), uint64_t{s.FatLength} * 512 + mapSection);

        ExfatRun load(img, v.start, v.sectors);
        MemoryIn in(saved.section);
        ASSERT_EQ(load.engine().ReadScanInfo(saved.header, in), 1);
        EXPECT_EQ(in.Remaining(), 0u);
        const ExfatEngineContext& l = *load.ctx();
        EXPECT_EQ(l.DataStartSector, s.DataStartSector);
        EXPECT_EQ(l.ClusterMapBytes, s.ClusterMapBytes);
        EXPECT_EQ(l.ClusterMapHandle.IsOpen(), v.deleted);
        EXPECT_EQ(l.StartOnDisk(), s.StartOnDisk());
        const auto fatBefore = Bytes(ExfatFatCopyBytes(&s));
        const auto fatAfter = Bytes(ExfatFatCopyBytes(&l));
        ASSERT_EQ(fatAfter.size(), uint64_t{s.FatLength} * 512);
        EXPECT_TRUE(std::equal(fatBefore.begin(), fatBefore.end(), fatAfter.begin()));
        EXPECT_TRUE(std::all_of(fatAfter.begin() + static_cast<std::ptrdiff_t>(fatBefore.size()), fatAfter.end(),
                                [](uint8_t b) { return b == 0; }));
        const auto mapBefore = Bytes(ExfatClusterMapView(&s).first(s.ClusterMapBytes));
        const auto mapAfter = Bytes(ExfatClusterMapView(&l).first(s.ClusterMapBytes));
        EXPECT_EQ(mapAfter, mapBefore);
        EXPECT_TRUE(load.questions().Questions().empty());

        std::map<std::string, std::string> live;
        for (const auto& m : ReadManifestRows(FixtureDir() / v.manifest))
            if (m.state == "live" && m.type == "f") live[m.path] = m.sha256;
        int checked = 0, compared = 0;
        for (const ExfatFound& f : scan.Entries()) {
            if (f.folder() || f.item.size == 0) continue;
            const auto before = ReadThroughItemData(scan.engine(), f);
            const auto after = ReadThroughItemData(load.engine(), f);
            EXPECT_EQ(after, before) << f.path;
            ++compared;
            if (auto it = live.find(f.path); it != live.end()) {
                EXPECT_EQ(Sha256Hex(after), it->second) << f.path;
                ++checked;
            }
        }
        EXPECT_GT(compared, 3);
        // The Deleted scan lists deleted files only.
        if (!v.deleted) {
            EXPECT_GT(checked, 3);
        }

        EngineCounters counters{987654, 11, 4, 16};
        load.engine().SetCounters(counters);
        EngineCounters back;
        ASSERT_TRUE(load.engine().GetCounters(back));
        EXPECT_EQ(back.foundBytes, 987654u);
        EXPECT_EQ(back.foundFiles, 11);
        EXPECT_EQ(back.foundFolders, 4);
        EXPECT_EQ(back.foundEntries, 16);
    }
}

// The header holds no cluster heap offset: where the boot sector's heap lies
// elsewhere than the derived rule puts it, the loaded scan still reads the
// clusters the scan read (here a volume whose heap was moved 128 sectors up).
TEST(ExfatSavedScan, LoadedScanFindsTheHeapWhereTheBootSectorPutsIt) {
    SynthExfat v;
    v.Allocate(10, 3, true);
    std::vector<uint8_t> content(3 * SynthExfat::kClusterBytes - 100);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    for (uint32_t c = 0; c < 3; ++c)
        std::copy_n(content.begin() + c * SynthExfat::kClusterBytes,
                    std::min<size_t>(SynthExfat::kClusterBytes, content.size() - c * SynthExfat::kClusterBytes),
                    v.Cluster(10 + c));
    v.AddSet(4, 0, u"moved.bin", 0x20, 10, content.size(), 1);  // FAT-chained
    std::vector<uint8_t> img = v.bytes();
    img.insert(img.begin() + 256 * 512, 128 * 512, 0);
    for (size_t boot : {size_t{0}, size_t{12 * 512}}) {
        bytes::PutLe64(std::span<uint8_t>(img).subspan(boot, 512), 72, 4096 + 128);
        bytes::PutLe32(std::span<uint8_t>(img).subspan(boot, 512), 88, 256 + 128);
    }
    TempDir dir;
    const auto file = dir.path() / "moved-heap.img";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    }
    ExfatRun scan(file);
    RunScan(scan, false);
    ASSERT_EQ(scan.ctx()->DataStartSector, 384u);
    const auto found = scan.Entries();
    const auto it = std::find_if(found.begin(), found.end(), [](const ExfatFound& f) { return f.path == "moved.bin"; });
    ASSERT_NE(it, found.end());
    ASSERT_EQ(ReadThroughItemData(scan.engine(), *it), content);

    const Saved saved = Save(scan);
    ExfatRun load(file);
    MemoryIn in(saved.section);
    std::vector<uint8_t> header = saved.header;
    ASSERT_EQ(load.engine().ReadScanInfo(header, in), 1);
    EXPECT_EQ(load.ctx()->DataStartSector, 384u);
    EXPECT_EQ(ReadThroughItemData(load.engine(), *it), content);
}

// The writer refuses what the file cannot describe or could not write.
TEST(ExfatSavedScan, WriterRefusesWhatItCannotSave) {
    const auto img = FixtureImage("exfat.img");
    if (img.empty()) GTEST_SKIP() << FixtureMissingReason("exfat.img");
    struct Case {
        const char* what;
        std::string imagePath;
        uint32_t sectorsPerCluster;
        int64_t failAfter;
        bool written;
    };
    const Case cases[] = {
        {"image path of 260 characters", "/" + std::string(259, 'p'), 8, -1, false},
        {"image path of 259 characters", "/" + std::string(258, 'p'), 8, -1, true},
        {"32 MiB clusters do not fit the 16-bit field", "", 65536, -1, false},
        {"the FAT copy cannot be written", "", 8, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExfatRun scan(img);
        ASSERT_EQ(scan.engine().QuickScan(0), 1);
        if (!c.imagePath.empty()) NameImagePath(scan.engine(), c.imagePath);
        scan.ctx()->SectorsPerCluster = c.sectorsPerCluster;
        std::vector<uint8_t> header(kScanInfoHeaderSize, 0);
        MemoryOut out;
        out.failAfter = c.failAfter;
        EXPECT_EQ(scan.engine().WriteScanInfo(header, out), c.written);
    }
}

// Short sections and counts no volume can have are refused before anything
// is allocated; the context keeps no work file.
TEST(ExfatSavedScan, SectionsThatDoNotHoldTheirCountsAreRefused) {
    const auto img = FixtureImage("exfat.img");
    if (img.empty()) GTEST_SKIP() << FixtureMissingReason("exfat.img");
    ExfatRun scan(img);
    RunScan(scan, true);
    const Saved saved = Save(scan);
    const ExfatEngineContext& s = *scan.ctx();
    ASSERT_NE(s.ClusterMapBytes, 0u);
    const size_t all = saved.section.size();
    struct Case {
        const char* what;
        size_t sectionBytes;
        size_t field;  // header field changed (0: none)
        uint32_t value;
    };
    const Case cases[] = {
        {"section one byte short", all - 1, 0, 0},
        {"no section at all", 0, 0, 0},
        {"FAT copy only, map missing", uint64_t{s.FatLength} * 512, 0, 0},
        {"cluster map of 4 GiB", all, 11, 0xFFFFFFFFu},
        {"cluster map longer than the volume's clusters", all, 11, s.ClusterCount + 4},
        {"FAT of 2^32 - 1 sectors", all, 3, 0xFFFFFFFFu},
        {"FAT larger than the section", all, 3, s.FatLength + 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> header = saved.header;
        if (c.field != 0) bytes::PutLe32(header, c.field, c.value);
        ExfatRun load(img);
        MemoryIn in(std::vector<uint8_t>(saved.section.begin(), saved.section.begin() + c.sectionBytes));
        EXPECT_EQ(load.engine().ReadScanInfo(header, in), 0);
        EXPECT_FALSE(load.ctx()->FatFileHandle.IsOpen());
        EXPECT_FALSE(load.ctx()->ClusterMapHandle.IsOpen());
        EXPECT_EQ(load.ctx()->ClusterMapBytes, 0u);
    }
}

}  // namespace
}  // namespace morvane::test
