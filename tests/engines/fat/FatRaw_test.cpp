// Raw recovery: files planted at known sectors of an empty image are found
// by the sector-range scan at those sectors with their sizes; on a FAT
// volume only free clusters are searched. On a disk whose volume starts at
// sector 2048, scan-image saves what either raw scan finds (by free
// clusters, or by the volume's sectors when its FATs are lost) with the
// bytes of the files, also from the saved scan loaded again; a lost
// volume's free cluster is matched at its own cluster. What cannot be read
// is skipped and counted. FAT12/16/32 volumes of 4 KiB sectors are read in
// every mode.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "FatTestSupport.h"
#include "FileBytes.h"
#include "RawSamples.h"
#include "SavedScanRenumber.h"
#include "ScanImageDriver.h"
#include "Sha256.h"
#include "TestPaths.h"
#include "UnreadableSectors.h"
#include "device/SourceIdentity.h"
#include "engines/fat/FatEngineContext.h"
#include "engines/fat/FatOnDisk.h"
#include "platform/Text.h"
#include "scan/ItemData.h"
#include "scan/VolumePlacement.h"
#include "signatures/HeaderList.h"

namespace morvane::test {
namespace {

using namespace raw_samples;

struct Planted {
    const char* ext;
    uint64_t sector;
    std::vector<uint8_t> bytes;
};

bool NameIs(const FoundEntry& e, uint64_t start, const std::string& ext) {
    const std::string leaf = e.path.substr(e.path.rfind('/') + 1);
    const std::string plain = std::to_string(start) + "." + ext;
    const bool suffixed = leaf.size() > ext.size() + 1 && leaf.find('_') != std::string::npos &&
                          leaf.compare(leaf.size() - ext.size() - 1, std::string::npos, "." + ext) == 0;
    return leaf == plain || suffixed;
}

void ExpectFinds(const std::vector<FoundEntry>& entries, const std::vector<Planted>& planted, bool bySector,
                 uint64_t clusterOffset = 0) {
    for (const auto& p : planted) {
        const uint64_t start = bySector ? p.sector : clusterOffset;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const FoundEntry& e) {
            return !e.folder() && e.item.start == start && NameIs(e, start, p.ext);
        });
        ASSERT_NE(it, entries.end()) << p.ext << " at " << start;
        EXPECT_TRUE(it->item.flags & FOUND_FLAG_RAW);
        EXPECT_GE(it->item.size, p.bytes.size()) << p.ext;
        EXPECT_LE(it->item.size, p.bytes.size() + 512 * 64) << p.ext;
    }
}

TEST(FatRaw, SectorRangeFindsPlantedFilesAtTheirSectors) {
    TempDir tmp;
    const auto img = tmp.path() / "zero.img";
    {
        std::vector<uint8_t> zero(8 << 20, 0);
        std::FILE* f = std::fopen(img.c_str(), "wb");
        std::fwrite(zero.data(), 1, zero.size(), f);
        std::fclose(f);
    }
    std::vector<Planted> planted = {{"png", 100, MakePng()}, {"zip", 300, MakeZip()}, {"jpg", 500, MakeJpeg()}};
    for (const auto& p : planted) WriteAt(img, p.sector * 512, p.bytes);
    FatRun run(img, NODE_DISK_IMAGE);
    run.UseBuiltInSignatures();
    const uint64_t sectors = (8u << 20) / 512;
    ASSERT_EQ(run.engine().InitSectorRange(0, sectors - 1), 1);
    run.engine().RawSectorScan();
    const auto entries = run.Entries();
    ExpectFinds(entries, {planted[0], planted[1]}, true);
    // The JPEG needs the probe to accept a hand-built stream; report what was found.
    bool jpeg = std::any_of(entries.begin(), entries.end(), [](const FoundEntry& e) { return e.item.start == 500; });
    EXPECT_TRUE(jpeg);
    EXPECT_NE(run.LogText().find("Searching physical drive for known file types"), std::string::npos);
    EXPECT_EQ(
        run.app().scan.m_llScanCounter,
        entries.size() - std::count_if(entries.begin(), entries.end(), [](const FoundEntry& e) { return e.folder(); }));
}

// An empty signature list: the range is read and nothing is posted.
TEST(FatRaw, EmptySignatureListPostsNothing) {
    TempDir tmp;
    const auto img = tmp.path() / "zero.img";
    std::vector<uint8_t> zero(1 << 20, 0);
    std::FILE* f = std::fopen(img.c_str(), "wb");
    std::fwrite(zero.data(), 1, zero.size(), f);
    std::fclose(f);
    WriteAt(img, 10 * 512, MakePng());
    FatRun run(img, NODE_DISK_IMAGE);
    run.engine().InitSectorRange(0, 2047);
    run.engine().RawSectorScan();
    EXPECT_TRUE(run.Entries().empty());
}

// A fresh FAT16 volume with a PNG written into a free cluster: the volume raw
// scan reports it at its cluster and leaves the live files alone.
TEST(FatRaw, VolumeScanSearchesFreeClusters) {
    if (std::system("command -v mkfs.fat >/dev/null 2>&1") != 0) SKIP_UNLESS_CI() << "mkfs.fat not installed";
    TempDir tmp;
    const auto img = tmp.path() / "v.img";
    const std::string cmd = "mkfs.fat -C -F 16 -s 4 " + img.string() + " 16384 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto boot = ReadAt(img, 0, 512);
    const uint64_t reserved = bytes::Le16(boot, 14);
    const uint64_t spf = bytes::Le16(boot, 22);
    const uint64_t rootSectors = bytes::Le16(boot, 17) / 16;
    const uint64_t dataStart = reserved + 2 * spf + rootSectors;
    const uint64_t cluster = 40;
    const auto png = MakePng();
    WriteAt(img, (dataStart + (cluster - 2) * 4) * 512, png);
    FatRun run(img, NODE_VOLUME_IMAGE, 1);
    run.UseBuiltInSignatures();
    run.engine().InitContext();
    run.engine().RawScan();
    const auto entries = run.Entries();
    ExpectFinds(entries, {{"png", 0, png}}, false, cluster);
}

// ---- unreadable sectors ----

// A type without a probe: sized up to the next signature, at most 128 sectors.
HeaderEntry UnprobedType(const char16_t* ext, const std::array<uint8_t, 8>& signature) {
    HeaderEntry e;
    e.m_strName = ext;
    e.m_strExtension = ext;
    e.m_nSignatureLength = 8;
    e.m_bySignature = signature;
    e.m_bSelected = 1;
    e.m_nMaxSize = 128 * 512;
    e.m_nTypeCode = 999;  // no probe
    return e;
}

// The run's sector range reads the image through sectors that cannot be read.
void ReadThroughBadSectors(FatRun& run, const UnreadableSectors::Ranges& bad) {
    EngineSetup setup = MakeEngineSetup(run.app(), EngineKind::Fat, ScanTask::RangeRaw);
    const ImageOpener opener = [bad](const std::string& path) -> std::shared_ptr<BlockSource> {
        return std::make_shared<UnreadableSectors>(MakeImageFileSource(path), bad);
    };
    setup.volume = OpenVolume(
        PlaceVolume(EngineKind::Fat, ScanTask::RangeRaw, run.app().source.m_pCurrentDrive, true, false), nullptr,
        opener);
    setup.range = setup.volume;
    run.engine().Setup(setup);
}

// What a raw search cannot read is skipped and counted, never taken for
// bytes: a sector of the sector scan that cannot be read gives no find (a
// type whose signature is eight zero bytes would match it if its zeros were
// taken) and costs no other sector of its chunk its finds, a file sized by
// the next signature is sized past an unreadable sector rather than ended
// there, and the failed read of a probe is counted with the others.
TEST(FatRaw, UnreadableSectorsAreSkippedAndCounted) {
    constexpr uint64_t kChunk = 2048;  // the sector scan's reads
    TempDir tmp;
    const auto img = tmp.path() / "bad.img";
    WriteBytes(img, std::vector<uint8_t>(6 * kChunk * 512, 0xA5));
    const std::array<uint8_t, 8> tag = {'M', 'V', 'R', 'A', 'W', 'T', '0', '1'};
    // 100: a file in the first chunk. 2040: one whose sizing meets the
    // unreadable sector 2050 before the next file, at 2060, where the next
    // chunk is read. 6500: in the chunk over the unreadable sector 7000.
    // 9000: in the last chunk. The PNG lies past the range, the sector
    // behind it unreadable.
    const uint64_t pngAt = 11000;
    for (const uint64_t s : {100, 2040, 2060, 6500, 9000}) WriteAt(img, s * 512, {tag.begin(), tag.end()});
    WriteAt(img, pngAt * 512, MakePng());
    FatRun run(img, NODE_DISK_IMAGE);
    auto list = std::make_shared<HeaderList>();
    list->Append(UnprobedType(u"tag", tag));
    list->Append(UnprobedType(u"zero", {}));
    for (const HeaderEntry& e : BuiltInHeaderList())
        if (e.m_strExtension == u"PNG" || e.m_strExtension == u"png") list->Append(e);
    ASSERT_EQ(list->size(), 3u);
    run.app().signatures.m_pActiveHeaderList = list;
    ReadThroughBadSectors(run, {{2050, 2051}, {7000, 7001}, {pngAt + 1, pngAt + 2}});

    ASSERT_EQ(run.engine().InitSectorRange(0, 5 * kChunk - 1), 1);
    run.engine().RawSectorScan();
    std::map<uint64_t, uint64_t> finds;  // start: size
    for (const FoundEntry& e : run.Entries())
        if (!e.folder()) finds[e.item.start] = e.item.size;
    const std::map<uint64_t, uint64_t> expected = {
        {100, 128 * 512}, {2040, 20 * 512}, {2060, 128 * 512}, {6500, 128 * 512}, {9000, 128 * 512}};
    EXPECT_EQ(finds, expected);
    // The two unreadable sectors of the range: the one the sizing passed
    // over, and the one in the chunk read from 6156 (after the file at 2060
    // the chunks start there).
    EXPECT_EQ(run.engine().UnreadableSectors(), 2u);

    // The PNG's probe reads ahead over its unreadable second sector: the
    // PNG, wholly in its first sector, is still sized, and the one sector
    // is counted alone.
    run.engine().ResetUnreadableSectors();
    const std::vector<uint8_t> candidate = ReadAt(img, pngAt * 512, 512);
    HeaderEntry matched;
    FoundItem item{};
    uint8_t skip = 0;
    std::u16string ext;
    ASSERT_LT(MakePng().size(), 512u);
    EXPECT_EQ(FatMatchRawHeader(run.ctx(), candidate, ext, &matched, item, pngAt, 0, skip), 1);
    EXPECT_EQ(item.size, MakePng().size());
    EXPECT_EQ(run.engine().UnreadableSectors(), 1u);
}

// ---- a volume at sector 2048 of a disk, through scan-image ----

constexpr uint64_t kVolumeStart = 2048;
constexpr uint64_t kVolumeSectors = 32768;  // 16 MiB

// The volume image at sector 2048 of an MBR disk (sfdisk) whose one
// partition (type 06) holds it, with a MiB after it.
CommandRun PutInPartitionedDisk(const std::filesystem::path& volume, const std::filesystem::path& disk) {
    return RunShell("truncate -s " + std::to_string((kVolumeStart + kVolumeSectors + 2048) * 512) + " " +
                    Quote(disk.string()) +
                    " && printf 'label: dos\\nunit: sectors\\n\\nstart=2048, size=" + std::to_string(kVolumeSectors) +
                    ", type=06\\n' | sfdisk -q " + Quote(disk.string()) + " && dd if=" + Quote(volume.string()) +
                    " of=" + Quote(disk.string()) + " bs=512 seek=2048 conv=notrunc status=none");
}

// The disk of one case: a FAT16 volume (4 sectors per cluster, fatCount
// FAT copies) made by mkfs.fat at sector 2048 of an MBR disk (sfdisk), the
// files copied in by mcopy and then deleted by mdel, so that their clusters
// are free; with fatsLost, the FATs zeroed, so that the Raw scan cannot use
// the volume and reads every sector of it. starts: the volume's sector of
// each file.
bool MakeFatDisk(const std::filesystem::path& dir, bool fatsLost, int fatCount,
                 const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files, std::filesystem::path& disk,
                 std::vector<uint64_t>& starts, std::string& why) {
    const std::filesystem::path volume = dir / "volume.img";
    disk = dir / "disk.img";
    std::string script = "mkfs.fat -C -F 16 -s 4 -f " + std::to_string(fatCount) + " -n RAW2048 " +
                         Quote(volume.string()) + " " + std::to_string(kVolumeSectors / 2) + " >/dev/null";
    for (const auto& [name, bytes] : files) {
        const std::filesystem::path file = dir / name;
        WriteBytes(file, bytes);
        script += " && mcopy -i " + Quote(volume.string()) + " " + Quote(file.string()) + " ::" + name;
    }
    // Deleted only when all are in, so that none takes another's clusters.
    for (const auto& file : files) script += " && mdel -i " + Quote(volume.string()) + " ::" + file.first;
    CommandRun r = RunShell(script);
    if (r.status != 0) {
        why = "the volume could not be made: " + r.output;
        return false;
    }
    const std::vector<uint8_t> image = ReadBytes(volume);
    for (const auto& [name, bytes] : files) {
        uint64_t at = 0;
        while (at + bytes.size() <= image.size() && !std::equal(bytes.begin(), bytes.end(), image.begin() + at))
            at += 512;
        if (at + bytes.size() > image.size()) {
            why = name + " is not in the volume";
            return false;
        }
        starts.push_back(at / 512);
    }
    if (fatsLost) {
        const uint64_t reserved = bytes::Le16(image, 14), perFat = bytes::Le16(image, 22);
        WriteAt(volume, reserved * 512, std::vector<uint8_t>(fatCount * perFat * 512, 0));
    }
    r = PutInPartitionedDisk(volume, disk);
    if (r.status != 0) why = "the disk could not be made: " + r.output;
    return r.status == 0;
}

// Finds are named as the scan numbers them (free-cluster finds by their
// cluster, sector-scan finds by the disk's sector) and saved from where they
// lie on the volume: by the scan, and by its saved scan loaded again, also
// when the file numbered the sector scan's finds on the whole disk, as files
// were written before the scan kept the volume's own sectors. A volume of
// one FAT copy whose FATs are lost is read by its sectors as any other: the
// count its boot sector gives does not move the finds, also in a saved scan
// that kept that count.
TEST(FatRaw, FindsOfAVolumeAtSector2048AreSavedWithTheirBytes) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel", "sfdisk"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(std::filesystem::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {{"A.ZIP", MakeZip()},
                                                                             {"B.PNG", MakePng()}};
    const auto savedCopies = [](const std::filesystem::path& dir, const std::vector<uint8_t>& bytes) {
        const std::string sha = Sha256Hex(bytes);
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
            if (e.is_regular_file() && Sha256OfFile(e.path()) == sha) ++n;
        return n;
    };
    const struct {
        const char* what;
        bool fatsLost;
        int fatCount;
    } cases[] = {
        {"free clusters", false, 2}, {"every sector: FATs lost", true, 2}, {"every sector: the one FAT lost", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool fatsLost = c.fatsLost;
        TempDir dir;
        std::filesystem::path disk;
        std::vector<uint64_t> starts;
        std::string why;
        ASSERT_TRUE(MakeFatDisk(dir.path(), fatsLost, c.fatCount, files, disk, starts, why)) << why;
        const std::filesystem::path scanFile = dir.path() / "scan.info";
        const DriverRun scan = RunDriverBinary(
            SCAN_IMAGE_PATH, Quote(disk.string()) + " --volume 1 --mode raw --save " +
                                 Quote((dir.path() / "saved").string()) + " --save-scan " + Quote(scanFile.string()));
        ASSERT_EQ(scan.status, 0) << scan.err;
        // A ZIP gets no description from its probe: it is named by its start.
        const std::vector<uint8_t> boot = ReadAt(disk, kVolumeStart * 512, 512);
        const uint64_t dataStart = bytes::Le16(boot, 14) + uint64_t{boot[16]} * bytes::Le16(boot, 22) +
                                   bytes::Le16(boot, 17) / 16;
        const uint64_t zipName = fatsLost ? kVolumeStart + starts[0] : (starts[0] - dataStart) / 4 + 2;
        EXPECT_NE(scan.out.find("\tzip/" + std::to_string(zipName) + ".zip\n"), std::string::npos) << scan.out;

        std::vector<std::filesystem::path> scanFiles = {scanFile};
        if (fatsLost) {
            // As written when the sector scan read the whole disk: sectors
            // counted from the disk's start, the finds' starts the disk's.
            std::vector<uint8_t> old = ReadBytes(scanFile);
            ASSERT_GT(old.size(), kScanInfoHeaderSize);
            const std::span<const uint8_t> h(old);
            namespace sh = scaninfo_header;
            EXPECT_EQ(bytes::Le64(h, sh::kRangeStart), kVolumeStart);
            const uint64_t fatBytes = h[sh::kFatMode] != FAT_MODE_CONTIGUOUS
                                          ? uint64_t{bytes::Le32(h, sh::kFatLength)} * 512
                                          : 0;
            const uint64_t engineBytes = fatBytes + bytes::Le32(h, sh::kClusterMapBytes);
            EXPECT_GE(ShiftRawFindStarts(old, engineBytes, kVolumeStart), 2);
            old[sh::kAbsoluteSectors] = 1;
            scanFiles.push_back(dir.path() / "old-scan.info");
            WriteBytes(scanFiles.back(), old);
            // As kept when the sector scan took the count of FAT copies a
            // rejected boot sector gave.
            std::vector<uint8_t> counted = ReadBytes(scanFile);
            counted[sh::kFatCount] = 1;
            DropSavedChecksums(counted);
            scanFiles.push_back(dir.path() / "counted-scan.info");
            WriteBytes(scanFiles.back(), counted);
        }
        std::vector<std::filesystem::path> saved = {dir.path() / "saved"};
        for (size_t i = 0; i < scanFiles.size(); ++i) {
            saved.push_back(dir.path() / ("loaded-" + std::to_string(i)));
            const DriverRun load = RunDriverBinary(SCAN_IMAGE_PATH, Quote(disk.string()) + " --load-scan " +
                                                                        Quote(scanFiles[i].string()) + " --save " +
                                                                        Quote(saved.back().string()));
            EXPECT_EQ(load.status, 0) << load.err;
            EXPECT_EQ(load.out, scan.out);
        }
        for (const std::filesystem::path& to : saved)
            for (const auto& [name, bytes] : files) EXPECT_EQ(savedCopies(to, bytes), 1u) << name << " in " << to;
    }
}

// The remote agent copies a find from its own disk, at the sectors the
// engine names for the find's clusters: those of the disk, where the find's
// bytes lie, whether the scan read the volume at sector 2048 (free-cluster
// finds) or a sector range of the whole disk that starts elsewhere (finds
// by sector); a cluster past the range is named none.
TEST(FatRaw, AgentSectorsAreTheDisksWhereverTheScanStarts) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel", "sfdisk"}) REQUIRE_TOOL(tool);
    const std::vector<uint8_t> png = MakePng();
    TempDir dir;
    std::filesystem::path disk;
    std::vector<uint64_t> starts;
    std::string why;
    ASSERT_TRUE(MakeFatDisk(dir.path(), false, 2, {{"B.PNG", png}}, disk, starts, why)) << why;
    const uint64_t diskSectors = std::filesystem::file_size(disk) / 512;
    const struct {
        const char* what;
        std::optional<uint64_t> rangeFirst;  // none: the volume
    } cases[] = {{"the volume at sector 2048", std::nullopt},
                 {"a sector range from sector 2048", kVolumeStart},
                 {"a sector range from sector 1000", 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FatRun run(disk, c.rangeFirst ? NODE_DISK_IMAGE : NODE_VOLUME, FS_CODE_FAT16);
        run.UseBuiltInSignatures();
        if (c.rangeFirst) {
            ASSERT_EQ(run.engine().InitSectorRange(*c.rangeFirst, diskSectors - 1), 1);
            run.engine().RawSectorScan();
        } else {
            VolumeDetail& v = *run.app().source.m_pCurrentDrive->Volume();
            v.startSector = kVolumeStart;
            v.sectorCount = kVolumeSectors;
            v.endSector = kVolumeStart + kVolumeSectors - 1;
            run.engine().Setup(MakeEngineSetup(run.app(), EngineKind::Fat, ScanTask::Raw));
            ASSERT_EQ(run.engine().InitContext(), 1);
            run.engine().RawScan();
            ASSERT_EQ(run.engine().DiskOrigin, kVolumeStart);
        }
        const std::vector<FoundEntry> entries = run.Entries();
        const auto find = std::find_if(entries.begin(), entries.end(),
                                       [&](const FoundEntry& e) { return !e.folder() && e.item.size == png.size(); });
        ASSERT_NE(find, entries.end());
        const SavedItem saved = SaveEntry(run.engine(), *find);
        EXPECT_TRUE(saved.whole);
        EXPECT_EQ(saved.bytes, png);
        const std::unique_ptr<ItemDataReader> reader = run.engine().ItemData();
        const uint32_t clusterBytes = reader->ClusterBytes();
        std::vector<uint8_t> agent;
        for (const uint32_t cluster : reader->Layout(find->item, false).clusters) {
            uint64_t sector = 0;
            ASSERT_TRUE(reader->AgentClusterSector(cluster, sector)) << cluster;
            const std::vector<uint8_t> bytes = ReadAt(disk, sector * 512, clusterBytes);
            agent.insert(agent.end(), bytes.begin(), bytes.end());
        }
        agent.resize(std::min(agent.size(), png.size()));
        EXPECT_EQ(agent, png);
        // The last cluster of the range (or the volume) is the agent's, up
        // to the range's end; none after it.
        const uint32_t spc = clusterBytes / 512;
        const uint64_t end = c.rangeFirst ? diskSectors : kVolumeStart + kVolumeSectors;
        const uint64_t dataStart = run.engine().ClusterToSector(2).value();
        const uint64_t clusters = (end - run.engine().DiskOrigin - dataStart) / spc + 2;
        uint64_t sector = 0;
        ASSERT_TRUE(reader->AgentClusterSector(static_cast<uint32_t>(clusters - 1), sector));
        EXPECT_LE(sector + spc, end);
        EXPECT_GT(sector + spc, end - spc);
        EXPECT_FALSE(reader->AgentClusterSector(static_cast<uint32_t>(clusters), sector));
    }
}

// A FAT16 volume at sector 2048 of a partitioned disk (sfdisk, mkfs.fat,
// mtools), as the deep lost-volume search lists it: Quick Recovery's last pass
// over its free clusters matches the PNG written into free cluster 1000 at
// that cluster, where the probe reads it and sizes it whole, and the find's
// clusters hold the PNG's bytes.
TEST(FatRaw, LostVolumeFreeClusterFindIsMatchedAtItsCluster) {
    for (const char* tool : {"mkfs.fat", "mmd", "mcopy", "sfdisk"}) REQUIRE_TOOL(tool);
    TempDir tmp;
    const auto volume = tmp.path() / "volume.img";
    const auto disk = tmp.path() / "disk.img";
    const auto keep = tmp.path() / "KEEP.TXT";
    WriteBytes(keep, {'k', 'e', 'p', 't', '\n'});
    CommandRun r = RunShell("mkfs.fat -C -F 16 -s 4 " + Quote(volume.string()) + " " +
                            std::to_string(kVolumeSectors / 2) + " >/dev/null && mmd -i " + Quote(volume.string()) +
                            " ::DIR && mcopy -i " + Quote(volume.string()) + " " + Quote(keep.string()) +
                            " ::DIR/KEEP.TXT");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<uint8_t> boot = ReadAt(volume, 0, 512);
    const uint64_t reserved = bytes::Le16(boot, 14), perFat = bytes::Le16(boot, 22);
    const uint64_t rootSectors = bytes::Le16(boot, 17) / 16;
    const uint64_t dataStart = reserved + 2 * perFat + rootSectors;
    const std::vector<uint8_t> png = MakePng();
    constexpr uint64_t kPngCluster = 1000;
    WriteAt(volume, (dataStart + (kPngCluster - 2) * 4) * 512, png);
    // DIR is the first folder made: the first cluster mkfs.fat left free.
    const std::vector<uint8_t> root = ReadAt(volume, (reserved + 2 * perFat) * 512, 64);
    ASSERT_EQ(std::string(root.begin(), root.begin() + 11), "DIR        ");
    const uint32_t dirCluster = bytes::Le16(root, 26);
    r = PutInPartitionedDisk(volume, disk);
    ASSERT_EQ(r.status, 0) << r.output;

    // The volume as the deep search lists it: its place and geometry, and
    // the folder clusters it met.
    FatRun run(disk, NODE_LOST_DEEP, FS_CODE_FAT16);
    VolumeDetail& v = *run.app().source.m_pCurrentDrive->Volume();
    v.startSector = kVolumeStart;
    v.sectorCount = kVolumeSectors;
    v.endSector = kVolumeStart + kVolumeSectors - 1;
    v.sectorsPerCluster = 4;
    v.sectorsPerFat = static_cast<uint32_t>(perFat);
    v.reservedSectors = static_cast<uint32_t>(reserved);
    v.rootDirSectors = static_cast<uint16_t>(rootSectors);
    v.deepData = {dirCluster};
    run.engine().Setup(MakeEngineSetup(run.app(), EngineKind::Fat, ScanTask::Quick));
    run.UseBuiltInSignatures();
    ASSERT_EQ(run.engine().InitContext(), 1);
    run.engine().QuickScan(0);

    const auto entries = run.Entries();
    const auto find = std::find_if(entries.begin(), entries.end(), [](const FoundEntry& e) {
        return !e.folder() && (e.item.flags & FOUND_FLAG_RAW) && e.item.start == kPngCluster;
    });
    ASSERT_NE(find, entries.end()) << "no raw find at cluster " << kPngCluster;
    EXPECT_EQ(find->item.size, png.size());
    std::vector<uint8_t> bytes((png.size() + 2047) / 2048 * 2048);
    ASSERT_TRUE(
        run.engine().ReadClusterSectors(kPngCluster, 0, static_cast<uint32_t>(bytes.size() / 512), bytes.data()));
    bytes.resize(png.size());
    EXPECT_EQ(bytes, png);
    EXPECT_TRUE(
        std::any_of(entries.begin(), entries.end(), [](const FoundEntry& e) { return e.path == "DIR/KEEP.TXT"; }));
}

// ---- volumes of 4 KiB sectors, through scan-image ----

// FAT12, FAT16 and FAT32 formatted for 4 KiB sectors (mkfs.fat -S 4096), a
// file in a folder and a PNG copied in by mcopy, the PNG then deleted by
// mdel: as fls sees them, Quick and Advance save both, Deleted Recovery the
// PNG, Raw Recovery finds the PNG in the free clusters; each with its bytes.
TEST(FatSectors4K, EveryModeSavesTheFilesWithTheirBytes) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdel", "fls"}) REQUIRE_TOOL(tool);
    std::vector<uint8_t> file(50000);
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    const std::vector<uint8_t> png = MakePng();
    const std::string fileSha = Sha256Hex(file), pngSha = Sha256Hex(png);
    const struct {
        const char* fat;
        uint32_t mib;
    } cases[] = {{"12", 8}, {"16", 64}, {"32", 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("FAT") + c.fat);
        TempDir dir;
        const std::string img = Quote((dir.path() / "v.img").string());
        WriteBytes(dir.path() / "X.BIN", file);
        WriteBytes(dir.path() / "B.PNG", png);
        const CommandRun made = RunShell("export MTOOLS_SKIP_CHECK=1; cd " + Quote(dir.path().string()) +
                                         " && truncate -s " + std::to_string(c.mib) + "M " + img +
                                         " && mkfs.fat -S 4096 -F " + c.fat + " " + img + " >/dev/null && mmd -i " +
                                         img + " ::D && mcopy -i " + img + " X.BIN ::D && mcopy -i " + img +
                                         " B.PNG :: && mdel -i " + img + " ::B.PNG");
        ASSERT_EQ(made.status, 0) << made.output;
        ASSERT_EQ(ReadAt(dir.path() / "v.img", 11, 2), (std::vector<uint8_t>{0x00, 0x10}));
        const std::string live = RunShell("fls -r -p -u " + img).output, gone = RunShell("fls -r -p -d " + img).output;
        ASSERT_NE(live.find("D/X.BIN"), std::string::npos) << live;
        ASSERT_NE(gone.find("_.PNG"), std::string::npos) << gone;
        const std::pair<const char*, std::multiset<std::string>> modes[] = {
            {"quick", {fileSha, pngSha}}, {"advance", {fileSha, pngSha}}, {"deleted", {pngSha}}, {"raw", {pngSha}}};
        for (const auto& [mode, want] : modes) {
            SCOPED_TRACE(mode);
            const std::filesystem::path out = dir.path() / mode;
            const DriverRun r = RunDriverBinary(SCAN_IMAGE_PATH,
                                                img + " --mode " + mode + " --save " + Quote(out.string()));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            std::multiset<std::string> saved;
            std::error_code ec;
            for (const auto& e : std::filesystem::recursive_directory_iterator(out, ec))
                if (e.is_regular_file()) saved.insert(Sha256OfFile(e.path()));
            EXPECT_EQ(saved, want) << r.out;
        }
    }
}

}  // namespace
}  // namespace morvane::test
