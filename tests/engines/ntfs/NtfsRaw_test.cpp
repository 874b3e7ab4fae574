// Raw Recovery of an NTFS volume through the real scan worker: a PNG, a
// JPEG and a ZIP written into free clusters of a copy of the fixture (free
// by its $Bitmap) are found at their clusters, in their type folders, with
// their sizes and their bytes. On a disk whose volume starts at sector 2048,
// scan-image saves what either raw scan finds (by free clusters, or by
// sectors when $Bitmap is lost) with the bytes of the files, also from the
// saved scan loaded again.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "FileBytes.h"
#include "NtfsHarness.h"
#include "NtfsLogWriter.h"
#include "SavedScanRenumber.h"
#include "ScanImageDriver.h"
#include "Sha256.h"
#include "TestPaths.h"
#include "app/ScanWorker.h"
#include "engines/RegisterEngines.h"
#include "engines/ntfs/NtfsData.h"
#include "scan/EngineDispatch.h"
#include "scan/SavedScan.h"
#include "scan/TaskCodes.h"
#include "signatures/HeaderList.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

class Bytes {
public:
    Bytes& be32(uint32_t v) {
        for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& le16(uint16_t v) {
        b.push_back(v & 0xFF);
        b.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    Bytes& le32(uint32_t v) {
        le16(v & 0xFFFF);
        le16(static_cast<uint16_t>(v >> 16));
        return *this;
    }
    Bytes& raw(std::initializer_list<int> v) {
        for (int x : v) b.push_back(static_cast<uint8_t>(x));
        return *this;
    }
    Bytes& add(const std::vector<uint8_t>& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    Bytes& text(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    std::vector<uint8_t> b;
};

uint32_t Crc(const std::vector<uint8_t>& v) {
    return static_cast<uint32_t>(crc32(0, v.data(), static_cast<uInt>(v.size())));
}

// An RGB PNG with a gradient.
std::vector<uint8_t> Png(uint32_t width = 32, uint32_t height = 8) {
    Bytes out;
    out.raw({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
        Bytes body;
        body.text(type).add(data);
        out.be32(static_cast<uint32_t>(data.size())).add(body.b).be32(Crc(body.b));
    };
    chunk("IHDR", Bytes().be32(width).be32(height).raw({8, 2, 0, 0, 0}).b);
    std::vector<uint8_t> pixels;
    for (uint32_t y = 0; y < height; ++y) {
        pixels.push_back(0);
        for (uint32_t x = 0; x < width; ++x)
            pixels.insert(pixels.end(), {uint8_t(x * 8), uint8_t(y * 32), uint8_t(x ^ y)});
    }
    uLongf len = compressBound(static_cast<uLong>(pixels.size()));
    std::vector<uint8_t> z(len);
    compress(z.data(), &len, pixels.data(), static_cast<uLong>(pixels.size()));
    z.resize(len);
    chunk("IDAT", z);
    chunk("IEND", {});
    return out.b;
}

// A small baseline JPEG: SOI, JFIF, tables, one frame and scan, EOI.
std::vector<uint8_t> Jpeg() {
    Bytes j;
    j.raw({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}).text("JFIF").raw({0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    j.raw({0xFF, 0xDB, 0x00, 0x43, 0x00});
    for (int i = 0; i < 64; ++i) j.raw({2});
    j.raw({0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00});
    j.raw({0xFF, 0xC4, 0x00, 0x14, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
    j.raw({0xFF, 0xC4, 0x00, 0x14, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
    j.raw({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
    for (int i = 0; i < 1500; ++i) j.raw({0x20 + (i * 7) % 0x60});
    j.raw({0xFF, 0xD9});
    return j.b;
}

// A ZIP archive with two stored entries and its central directory.
std::vector<uint8_t> Zip() {
    struct Entry {
        std::string name, body;
        uint32_t offset = 0;
    };
    std::vector<Entry> entries = {{"a.txt", std::string(3000, 'a'), 0}, {"dir/b.txt", "second entry\n", 0}};
    Bytes z;
    for (Entry& e : entries) {
        e.offset = static_cast<uint32_t>(z.b.size());
        std::vector<uint8_t> body(e.body.begin(), e.body.end());
        z.le32(0x04034B50)
            .le16(10)
            .le16(0)
            .le16(0)
            .le16(0)
            .le16(0x21)
            .le32(Crc(body))
            .le32(static_cast<uint32_t>(body.size()))
            .le32(static_cast<uint32_t>(body.size()))
            .le16(static_cast<uint16_t>(e.name.size()))
            .le16(0)
            .text(e.name)
            .add(body);
    }
    uint32_t cd = static_cast<uint32_t>(z.b.size());
    for (const Entry& e : entries) {
        std::vector<uint8_t> body(e.body.begin(), e.body.end());
        z.le32(0x02014B50)
            .le16(20)
            .le16(10)
            .le16(0)
            .le16(0)
            .le16(0)
            .le16(0x21)
            .le32(Crc(body))
            .le32(static_cast<uint32_t>(body.size()))
            .le32(static_cast<uint32_t>(body.size()))
            .le16(static_cast<uint16_t>(e.name.size()))
            .le16(0)
            .le16(0)
            .le16(0)
            .le16(0)
            .le32(0)
            .le32(e.offset)
            .text(e.name);
    }
    uint32_t cdSize = static_cast<uint32_t>(z.b.size()) - cd;
    z.le32(0x06054B50).le16(0).le16(0).le16(2).le16(2).le32(cdSize).le32(cd).le16(0);
    return z.b;
}

struct PlantedFile {
    std::string ext;
    std::vector<uint8_t> bytes;
    uint64_t cluster = 0;
};

// Free clusters of the image by its $Bitmap, each with the `run` clusters
// after it also free.
std::vector<uint64_t> FreeClusterStarts(NtfsImageEditor& ed, uint64_t volumeClusters, uint64_t run) {
    std::vector<uint8_t> rec = ed.ReadRecord(6);
    auto data = NtfsImageEditor::FindData(rec);
    auto [lcn, len] = NtfsImageEditor::FirstRun(rec, data);
    std::vector<uint8_t> bitmap = ed.Read(lcn * ed.ClusterBytes(), static_cast<size_t>(len * ed.ClusterBytes()));
    auto isFree = [&](uint64_t c) { return c < volumeClusters && !(bitmap[c / 8] & (1u << (c % 8))); };
    std::vector<uint64_t> out;
    for (uint64_t c = volumeClusters / 4; c + run < volumeClusters; c += run + 8) {
        bool ok = true;
        for (uint64_t k = 0; k <= run && ok; ++k) ok = isFree(c + k);
        if (ok) out.push_back(c);
    }
    return out;
}

// A copy of the fixture with the three files planted in free clusters.
bool PlantedImage(const fs::path& dir, fs::path& image, std::vector<PlantedFile>& planted) {
    fs::path fixture = FixtureImage("ntfs.img");
    if (fixture.empty()) return false;
    image = dir / "ntfs-raw.img";
    fs::copy_file(fixture, image);
    NtfsImageEditor ed(image);
    const uint64_t volumeClusters = fs::file_size(image) / ed.ClusterBytes();
    std::vector<uint64_t> free = FreeClusterStarts(ed, volumeClusters, 4);
    EXPECT_GE(free.size(), 30u);
    if (free.size() < 30) return false;
    planted = {{"png", Png()}, {"jpg", Jpeg()}, {"zip", Zip()}};
    for (size_t i = 0; i < planted.size(); ++i) {
        planted[i].cluster = free[5 + 10 * i];
        ed.Write(planted[i].cluster * ed.ClusterBytes(), planted[i].bytes);
    }
    return true;
}

void UseBuiltInSignatures(AppState& app) {
    auto list = std::make_shared<HeaderList>();
    for (const auto& e : BuiltInHeaderList()) list->Append(e);
    app.signatures.m_pActiveHeaderList = list;
}

}  // namespace

TEST(NtfsRaw, ScanWorkerFindsFilesPlantedInFreeClusters) {
    TempDir dir;
    fs::path image;
    std::vector<PlantedFile> planted;
    if (!PlantedImage(dir.path(), image, planted)) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    RegisterBuiltInEngines();
    NtfsHarness h(image, SCAN_RAW);
    UseBuiltInSignatures(h.app);
    ScanProgressState progress;
    ScanThreadProc(h.app, progress);
    EXPECT_TRUE(progress.Ended());
    ASSERT_TRUE(h.app.scan.m_pEngineContext);
    NtfsEngineContext& ctx = h.ctx();
    EXPECT_EQ(ctx.SectorsPerCluster, 8);
    EXPECT_EQ(ctx.ClusterRawMatching, 1u);
    EXPECT_EQ(h.app.scan.m_bBusy.load(), 0);

    FoundList& found = FoundListOf(h.app);
    std::map<uint64_t, std::pair<FoundItem, std::string>> raw;  // by start cluster
    for (FoundHandle fh = 2; fh <= found.Count(); ++fh) {
        FoundItem r = found.Record(fh);
        if ((r.flags & FOUND_FLAG_RAW) && !IsFolder(r)) raw[uint64_t{r.start}] = {r, h.PathOf(fh)};
        // Every type folder hangs in the Classic tree, under the root.
        if ((r.flags & FOUND_FLAG_RAW) && IsFolder(r) && r.itemId >= 0) {
            EXPECT_NE(r.treeItem, 0u) << h.PathOf(fh);
            EXPECT_EQ(r.parentId, found.RootId()) << h.PathOf(fh);
        }
    }
    for (const PlantedFile& p : planted) {
        SCOPED_TRACE(p.ext);
        auto it = raw.find(p.cluster);
        ASSERT_NE(it, raw.end()) << "nothing found at cluster " << p.cluster;
        const FoundItem& item = it->second.first;
        EXPECT_EQ(uint64_t{item.size}, p.bytes.size());
        // Under the NTFS root in the type folder of its extension, named by
        // its cluster or by the probe's description.
        const std::string& path = it->second.second;
        EXPECT_EQ(path.substr(0, p.ext.size() + 1), p.ext + "/") << path;
        EXPECT_EQ(path.substr(path.size() - p.ext.size() - 1), "." + p.ext) << path;
        std::vector<uint8_t> data;
        ntfs::NtfsReadReport report;
        ASSERT_TRUE(ntfs::NtfsReadItemContent(ctx, item, data, &report));
        EXPECT_TRUE(report.complete);
        EXPECT_EQ(data, p.bytes);
    }
    // Clusters that a file uses are never searched: nothing is found inside
    // the live files' data (all of the fixture's live files are text or
    // patterns, so a find outside the planted ones is a false match in use).
    for (const auto& [start, entry] : raw) {
        bool isPlanted = std::any_of(planted.begin(), planted.end(),
                                     [&, start = start](const PlantedFile& p) { return p.cluster == start; });
        if (!isPlanted) ADD_FAILURE() << "unexpected find " << entry.second;
    }
}

// The raw scan goes by the drive list's file-system code, as the choice of
// engine does: a volume whose record keeps the dynamic-disk NTFS type and
// no name text is searched like any NTFS volume.
TEST(NtfsRaw, AVolumeCodedNtfsIsSearchedWhateverItsNameText) {
    TempDir dir;
    fs::path image;
    std::vector<PlantedFile> planted;
    if (!PlantedImage(dir.path(), image, planted)) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    RegisterBuiltInEngines();
    NtfsHarness h(image, SCAN_RAW);
    VolumeDetail& v = std::get<VolumeDetail>(h.node.detail);
    v.fsCode = FS_CODE_NTFS_DYNAMIC;
    v.fsName.clear();
    UseBuiltInSignatures(h.app);
    ScanProgressState progress;
    ScanThreadProc(h.app, progress);
    ASSERT_TRUE(progress.Ended());
    std::map<uint64_t, std::string> raw;  // path by start cluster
    FoundList& found = FoundListOf(h.app);
    for (FoundHandle fh = 2; fh <= found.Count(); ++fh) {
        const FoundItem r = found.Record(fh);
        if ((r.flags & FOUND_FLAG_RAW) && !IsFolder(r)) raw[uint64_t{r.start}] = h.PathOf(fh);
    }
    std::map<uint64_t, std::string> want;
    for (const PlantedFile& p : planted) want[p.cluster] = p.ext;
    ASSERT_EQ(raw.size(), want.size());
    for (const auto& [cluster, ext] : want) EXPECT_EQ(raw[cluster].substr(0, ext.size() + 1), ext + "/") << cluster;
}

TEST(NtfsRaw, AdvanceSweepPutsFreeClusterFindsInRawDataFolders) {
    TempDir dir;
    fs::path image;
    std::vector<PlantedFile> planted;
    if (!PlantedImage(dir.path(), image, planted)) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    NtfsHarness h(image, SCAN_ADVANCED);
    UseBuiltInSignatures(h.app);
    h.app.signatures.m_bSetRaw = 0;
    h.ctx().Sink->SetOptions(ScanOptionsOf(h.app));  // the sink took the options when the context was made
    ASSERT_EQ(h.engine().AdvancedScan(0), 1);
    EXPECT_EQ(h.app.scan.m_bBusy.load(), 0);
    EXPECT_TRUE(h.ctx().ClusterKinds.empty());
    std::map<uint64_t, std::pair<FoundItem, std::string>> raw;
    FoundList& found = FoundListOf(h.app);
    for (FoundHandle fh = 2; fh <= found.Count(); ++fh) {
        FoundItem r = found.Record(fh);
        if ((r.flags & FOUND_FLAG_RAW) && !IsFolder(r)) raw[uint64_t{r.start}] = {r, h.PathOf(fh)};
        if ((r.flags & FOUND_FLAG_RAW) && IsFolder(r) && r.itemId >= 0) {
            EXPECT_NE(r.treeItem, 0u) << h.PathOf(fh);
        }
    }
    for (const PlantedFile& p : planted) {
        SCOPED_TRACE(p.ext);
        auto it = raw.find(p.cluster);
        ASSERT_NE(it, raw.end()) << "nothing found at cluster " << p.cluster;
        EXPECT_EQ(it->second.second, "Raw Data Folder(s)/" + p.ext + "/" + std::to_string(p.cluster) + "." + p.ext);
        EXPECT_EQ(it->second.first.size, p.bytes.size());
        std::vector<uint8_t> data;
        ASSERT_TRUE(ntfs::NtfsReadItemContent(h.ctx(), it->second.first, data));
        EXPECT_EQ(data, p.bytes);
    }
    // With the profile's default (Raw/SetRaw = 1) nothing is identified.
    NtfsHarness plain(image, SCAN_ADVANCED);
    UseBuiltInSignatures(plain.app);
    ASSERT_EQ(plain.engine().AdvancedScan(0), 1);
    for (const PostedItem& p : plain.Items()) {
        EXPECT_FALSE(p.item.flags & FOUND_FLAG_RAW) << p.path;
    }
}

// ---- a volume at sector 2048 of a disk, through scan-image ----

namespace {

constexpr uint64_t kVolumeStart = 2048;
constexpr uint64_t kVolumeSectors = 16 * 2048;  // 16 MiB

// The disk of one case: an NTFS volume of `clusterBytes` made by mkntfs at
// sector 2048 of an MBR disk (sfdisk), the files copied in by ntfscp, a copy
// of each also planted in free clusters; with bitmapLost, the $Bitmap record
// zeroed, so that the Raw scan cannot build the free-cluster list and scans
// every sector. plantedZip: the cluster of the planted ZIP.
bool MakeDisk(const fs::path& dir, uint32_t clusterBytes, bool bitmapLost, const std::vector<PlantedFile>& files,
              fs::path& disk, uint64_t& plantedZip, std::string& why) {
    const fs::path volume = dir / "volume.img";
    disk = dir / "disk.img";
    std::string script = "truncate -s " + std::to_string(kVolumeSectors * 512) + " " + Quote(volume.string()) +
                         " && mkntfs -F -Q -q -c " + std::to_string(clusterBytes) +
                         " -s 512 -p 2048 -H 255 -S 63 -L RAW2048 " + Quote(volume.string()) + " >/dev/null 2>&1";
    for (const PlantedFile& f : files) {
        const fs::path file = dir / ("copied." + f.ext);
        WriteBytes(file, f.bytes);
        script += " && ntfscp -f " + Quote(volume.string()) + " " + Quote(file.string()) + " copied." + f.ext +
                  " >/dev/null";
    }
    CommandRun r = RunShell(script);
    if (r.status != 0) {
        why = "the volume could not be made: " + r.output;
        return false;
    }
    NtfsImageEditor ed(volume);
    size_t largest = 0;
    for (const PlantedFile& f : files) largest = std::max(largest, f.bytes.size());
    const uint64_t run = (largest + ed.ClusterBytes() - 1) / ed.ClusterBytes();
    const std::vector<uint64_t> free = FreeClusterStarts(ed, kVolumeSectors * 512 / ed.ClusterBytes(), run);
    if (free.size() < 10 * files.size()) {
        why = "too few free clusters";
        return false;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        ed.Write(free[5 + 10 * i] * ed.ClusterBytes(), files[i].bytes);
        if (files[i].ext == "zip") plantedZip = free[5 + 10 * i];
    }
    if (bitmapLost) ed.Write(ed.RecordOffset(6), std::vector<uint8_t>(1024, 0));
    const uint64_t diskSectors = kVolumeStart + kVolumeSectors + 2048;
    r = RunShell("truncate -s " + std::to_string(diskSectors * 512) + " " + Quote(disk.string()) +
                 " && printf 'label: dos\\nunit: sectors\\n\\nstart=2048, size=" + std::to_string(kVolumeSectors) +
                 ", type=07\\n' | sfdisk -q " + Quote(disk.string()) + " && dd if=" + Quote(volume.string()) +
                 " of=" + Quote(disk.string()) + " bs=1M seek=" + std::to_string(kVolumeStart * 512) +
                 " oflag=seek_bytes conv=notrunc status=none");
    if (r.status != 0) why = "the disk could not be made: " + r.output;
    return r.status == 0;
}

// How many saved files under dir hold exactly `bytes`.
size_t SavedCopies(const fs::path& dir, const std::vector<uint8_t>& bytes) {
    const std::string sha = Sha256Hex(bytes);
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file() && Sha256OfFile(e.path()) == sha) ++n;
    return n;
}

}  // namespace

// Finds are listed as the scan numbers them (free-cluster finds by their
// cluster, sector-scan finds by the disk's sector) and saved from where they
// lie on the volume, not from that number taken as the volume's: by the scan,
// and by its saved scan loaded again, also when the file was written before
// saved scans said how their raw finds are numbered.
TEST(NtfsRaw, FindsOfAVolumeAtSector2048AreSavedWithTheirBytes) {
    for (const char* tool : {"mkntfs", "ntfscp", "sfdisk"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    // Each larger than an MFT record holds, so that ntfscp stores it in clusters.
    const std::vector<PlantedFile> files = {{"png", Png(64, 64)}, {"jpg", Jpeg()}, {"zip", Zip()}};
    for (const PlantedFile& f : files) ASSERT_GT(f.bytes.size(), 1024u) << f.ext;
    struct Case {
        const char* what;
        uint32_t clusterBytes;
        bool bitmapLost;
        size_t copies;   // finds of each file: the planted one, and the copied one in the sector scan
        bool asOldFile;  // also loaded with the numbering byte cleared
    } cases[] = {
        {"free clusters of 4 KiB", 4096, false, 1, true},
        {"every sector: $Bitmap lost", 4096, true, 2, true},
        // One sector per cluster, as the sector scan leaves it: only the
        // saved scan's own word tells them apart.
        {"free clusters of 512 bytes", 512, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::path disk;
        uint64_t zipCluster = 0;
        std::string why;
        ASSERT_TRUE(MakeDisk(dir.path(), c.clusterBytes, c.bitmapLost, files, disk, zipCluster, why)) << why;
        const fs::path scanFile = dir.path() / "scan.info";
        const DriverRun scan = RunDriverBinary(
            SCAN_IMAGE_PATH, Quote(disk.string()) + " --volume 1 --mode raw --save " +
                                 Quote((dir.path() / "saved").string()) + " --save-scan " + Quote(scanFile.string()));
        ASSERT_EQ(scan.status, 0) << scan.err;
        // A ZIP gets no description from its probe: it is named by its start.
        const uint64_t zipStart = c.bitmapLost ? kVolumeStart + zipCluster * c.clusterBytes / 512 : zipCluster;
        EXPECT_NE(scan.out.find("\tzip/" + std::to_string(zipStart) + ".zip\n"), std::string::npos) << scan.out;

        std::vector<fs::path> scanFiles = {scanFile};
        if (c.asOldFile) {
            // As older writers wrote it: without the numbering byte, and (the
            // sector scan) with the byte saying the finds count the disk's
            // sectors, the finds' starts then being the disk's sectors; and
            // without checksums.
            std::vector<uint8_t> old = ReadBytes(scanFile);
            ASSERT_GT(old.size(), 2 * kSavedBlockSize);
            std::fill(old.end() - kSavedBlockSize + kInfoRecordSize, old.end(), 0);
            EXPECT_EQ(old[scaninfo_header::kNtfsRawNumbering], 1) << "the volume's clusters";
            if (c.bitmapLost) {
                ASSERT_EQ(bytes::Le32(std::span<const uint8_t>(old), scaninfo_header::kLogFileRunlists), 0u);
                EXPECT_GE(test::ShiftRawFindStarts(old, 0, kVolumeStart), 6) << "two finds of each file";
            }
            for (const uint8_t numbering : c.bitmapLost ? std::vector<uint8_t>{0, 2} : std::vector<uint8_t>{0}) {
                old[scaninfo_header::kNtfsRawNumbering] = numbering;
                scanFiles.push_back(dir.path() / ("old-scan-" + std::to_string(numbering) + ".info"));
                WriteBytes(scanFiles.back(), old);
            }
        }
        // An old file loaded is saved again as it was numbered.
        std::vector<fs::path> saved = {dir.path() / "saved"};
        for (size_t i = 0; i < scanFiles.size(); ++i) {
            const bool old = scanFiles[i].filename().string().starts_with("old-");
            const fs::path resaved = dir.path() / ("resaved-" + std::to_string(i) + ".info");
            saved.push_back(dir.path() / ("loaded-" + std::to_string(i)));
            const DriverRun load = RunDriverBinary(
                SCAN_IMAGE_PATH, Quote(disk.string()) + " --load-scan " + Quote(scanFiles[i].string()) + " --save " +
                                     Quote(saved.back().string()) +
                                     (old ? " --save-scan " + Quote(resaved.string()) : std::string()));
            EXPECT_EQ(load.status, 0) << load.err;
            EXPECT_EQ(load.out, scan.out);
            if (old) scanFiles.push_back(resaved);
        }
        for (const fs::path& to : saved)
            for (const PlantedFile& f : files) EXPECT_EQ(SavedCopies(to, f.bytes), c.copies) << f.ext << " in " << to;
    }
}
