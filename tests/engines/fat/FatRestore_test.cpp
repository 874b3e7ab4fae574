// Restoring a FAT context from a saved scan's 1024-byte header: the restored
// context reads the same data as the scan that wrote it, the source disk is
// found again by its identity (or its size), and a header with impossible
// geometry is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "FatTestSupport.h"
#include "SavedScanMemory.h"
#include "TestPaths.h"
#include "device/SectorIO.h"
#include "device/SourceIdentity.h"
#include "engines/fat/FatData.h"
#include "engines/fat/FatEngineContext.h"
#include "device/DeviceMap.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane::test {
namespace {

void Put32(std::vector<uint8_t>& h, size_t off, uint64_t v) {
    for (int i = 0; i < 4; ++i) h[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& h, size_t off, uint64_t v) {
    for (int i = 0; i < 8; ++i) h[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutText(std::vector<uint8_t>& h, size_t off, const std::string& s) {
    std::memcpy(h.data() + off, s.data(), s.size());
}

struct SourceDisk {
    std::string model, serial, firmware;
    uint32_t sectors = 0;
};

// The source fields of a header: where the scan read.
struct SavedSourceFields {
    uint8_t driveByte = 0;
    bool fromImage = false;
    bool absolute = false;
    std::string imagePath;
};

SavedSourceFields SourceFieldsOf(const FatEngineContext& c) {
    const SourceIdentity& id = c.Volume().Identity();
    return {id.driveByte, id.fromImage, c.Volume().Absolute(), id.imagePath};
}

// The header as the scan-information writer fills it from a scanned context.
std::vector<uint8_t> HeaderFrom(const FatEngineContext& c, const SavedSourceFields& source, uint8_t nodeKind,
                                const SourceDisk& disk = {}, uint8_t dontLook = 0) {
    std::vector<uint8_t> h(1024, 0);
    h[1] = source.driveByte;
    Put32(h, 3, c.SectorsPerFat);
    Put32(h, 7, c.RootCluster);
    Put32(h, 11, c.ClusterMapBytes);
    h[16] = c.SectorsPerCluster;
    h[17] = c.FsCode;
    h[18] = c.FatMode;
    Put32(h, 19, c.ReservedSectors);
    Put32(h, 23, c.RootDirSectors);
    h[62] = source.fromImage ? 1 : 0;
    Put64(h, 63, c.StartOnDisk());
    Put64(h, 71, c.EndDiskSector);
    Put64(h, 79, c.VolumeSectors);
    h[357] = source.absolute ? 1 : 0;
    const std::u16string path = Utf8ToUtf16(source.imagePath);
    for (size_t i = 0; i < path.size() && i < 259; ++i) {
        h[358 + 2 * i] = static_cast<uint8_t>(path[i]);
        h[359 + 2 * i] = static_cast<uint8_t>(path[i] >> 8);
    }
    PutText(h, 878, disk.model);
    PutText(h, 919, disk.serial);
    PutText(h, 940, disk.firmware);
    Put32(h, 949, disk.sectors);
    h[953] = nodeKind;
    h[958] = dontLook;
    return h;
}

// Every live file of the manifest, read through ctx, has the manifest's hash.
void ExpectManifestData(FatEngineContext* ctx, const std::vector<FoundEntry>& entries,
                        const std::filesystem::path& manifest) {
    int checked = 0;
    for (const auto& m : ReadManifest(manifest)) {
        if (m.state != "live" || m.type != "f") continue;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const FoundEntry& e) { return e.path == m.path; });
        ASSERT_NE(it, entries.end()) << m.path;
        const SavedItem saved = SaveEntry(*ctx, *it);
        EXPECT_TRUE(saved.whole) << m.path;
        EXPECT_EQ(Sha256Hex(saved.bytes), m.sha256) << m.path;
        ++checked;
    }
    EXPECT_GT(checked, 3);
}

// Restores the device map the other tests of this program see.
struct DeviceMapGuard {
    ~DeviceMapGuard() { SetDeviceMap(DeviceMap{}); }
};

DiskEntry ImageDisk(uint8_t driveByte, const std::filesystem::path& file, bool removable, const SourceDisk& id) {
    DiskEntry d;
    d.driveByte = driveByte;
    d.devicePath = file.string();
    d.name = file.filename().string();
    d.isImage = true;
    d.removable = removable;
    d.sizeBytes = std::filesystem::file_size(file);
    d.model = id.model;
    d.serial = id.serial;
    d.firmware = id.firmware;
    return d;
}

struct FatRestore : ::testing::Test {
    void SetUp() override {
        for (const char* name : {"fat16", "fat32"}) {
            const auto img = FixtureImage(std::string(name) + ".img");
            if (img.empty()) GTEST_SKIP() << FixtureMissingReason(std::string(name) + ".img");
        }
    }
    DeviceMapGuard guard;
    TempDir tmp;
};

// A saved scan of a volume image: restored without any disk lookup (an empty
// machine), and after the loader's FAT load the files read back whole.
TEST_F(FatRestore, VolumeImageRestoresAndReadsTheSameData) {
    SetDeviceMap(DeviceMap{});
    for (auto [name, code] : {std::pair{"fat16", uint8_t{1}}, std::pair{"fat32", uint8_t{2}}}) {
        SCOPED_TRACE(name);
        const auto img = FixtureImage(std::string(name) + ".img");
        FatRun scan(img, NODE_VOLUME_IMAGE, code);
        ASSERT_EQ(scan.engine().InitContext(), 1);
        FatQuickScan(scan.ctx(), 0);
        const auto entries = scan.Entries();
        auto header = HeaderFrom(*scan.ctx(), SourceFieldsOf(*scan.ctx()), NODE_VOLUME_IMAGE);
        const auto saved = header;

        FatRun load(img, NODE_VOLUME_IMAGE, code);
        FatEngineContext* ctx = load.ctx();
        MemoryIn in({});
        ASSERT_EQ(FatRestoreContext(ctx, header, in), 1);
        EXPECT_EQ(header, saved);  // no disk looked for, nothing rewritten
        EXPECT_TRUE(load.questions().Questions().empty());
        EXPECT_EQ(load.app().scan.m_bEngineContextReady, 1);
        EXPECT_EQ(ctx->ClusterLimit, fat::DataClusters(ctx) + 2);
        EXPECT_EQ(ctx->Volume().Identity().imagePath, img.string());
        EXPECT_TRUE(ctx->Volume().Identity().fromImage);
        EXPECT_EQ(ctx->NextItemId, 2);
        EXPECT_EQ(ctx->EntryCount, 0);
        ASSERT_EQ(FatLoadFat(ctx), 1);
        EXPECT_EQ(ctx->FatCopy, scan.ctx()->FatCopy);
        ExpectManifestData(ctx, entries, FixtureDir() / (std::string(name) + ".manifest.tsv"));
    }
}

// A scan of a physical disk: the disk is looked for among the attached disks
// (here image files standing in for them) by model, serial number, firmware
// and size; removable disks by size alone. The header's drive byte receives
// the disk's present number, and the restored context reads from it.
TEST_F(FatRestore, SourceDiskIsFoundAgainOrRefused) {
    const auto img = CopyImage(FixtureImage("fat16.img"), tmp.path());
    const auto other = tmp.path() / "other.img";
    std::filesystem::copy_file(img, other);
    std::filesystem::resize_file(other, std::filesystem::file_size(img) + 512 * 64);
    const uint32_t sectors = static_cast<uint32_t>(std::filesystem::file_size(img) / 512);
    // Identity texts as the identity reader keeps them (one word each).
    const SourceDisk saved{"WDC-WD5000AAKX-00ERMA0", "WD-WCC2EXXXXXXX", "15.01H15", sectors};

    // A scan made when the disk was 0x80: model/serial/firmware/size saved.
    FatRun scan(img, NODE_VOLUME_IMAGE, 1);
    ASSERT_EQ(scan.engine().InitContext(), 1);
    FatQuickScan(scan.ctx(), 0);
    const auto entries = scan.Entries();
    FatEngineContext fromDisk = FatEngineContext();
    {
        const FatEngineContext& c = *scan.ctx();
        fromDisk.SectorsPerFat = c.SectorsPerFat;
        fromDisk.RootCluster = c.RootCluster;
        fromDisk.ClusterMapBytes = c.ClusterMapBytes;
        fromDisk.SectorsPerCluster = c.SectorsPerCluster;
        fromDisk.FsCode = c.FsCode;
        fromDisk.FatMode = c.FatMode;
        fromDisk.ReservedSectors = c.ReservedSectors;
        fromDisk.RootDirSectors = c.RootDirSectors;
        fromDisk.FirstSourceSector = 0;
        fromDisk.EndDiskSector = c.EndDiskSector;
        fromDisk.VolumeSectors = c.VolumeSectors;
    }

    SourceDisk otherFirmware = saved;
    otherFirmware.firmware = "15.01H16";
    SourceDisk otherModel = saved;
    otherModel.model = "SanDisk-Cruzer";
    struct Case {
        const char* what;
        std::vector<DiskEntry> disks;
        uint8_t nodeKind;
        uint8_t dontLook;
        int result;
        int drive;  // header byte 1 afterwards
    };
    const Case cases[] = {
        {"same disk now at 0x81, another disk at 0x80",
         {ImageDisk(0x80, other, false, otherModel), ImageDisk(0x81, img, false, saved)},
         NODE_FIXED_DISK,
         0,
         1,
         0x81},
        {"firmware differs: not the same disk",
         {ImageDisk(0x80, img, false, otherFirmware)},
         NODE_FIXED_DISK,
         0,
         0,
         0x80},
        {"removable disk matched by its size alone",
         {ImageDisk(0x80, other, true, saved), ImageDisk(0x82, img, true, otherModel)},
         NODE_REMOVABLE_DISK,
         0,
         1,
         0x82},
        {"fixed disk of the right size but another identity",
         {ImageDisk(0x80, img, false, otherModel)},
         NODE_FIXED_DISK,
         0,
         0,
         0x80},
        {"no disks at all", {}, NODE_FIXED_DISK, 0, 0, 0x80},
        {"no disks, but told not to look", {}, NODE_FIXED_DISK, 1, 1, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceMap map;
        map.disks = c.disks;
        SetDeviceMap(map);
        SavedSourceFields disk80;
        disk80.driveByte = 0x80;
        auto header = HeaderFrom(fromDisk, disk80, c.nodeKind, saved, c.dontLook);
        FatRun load(img, NODE_VOLUME_IMAGE, 1);
        FatEngineContext* ctx = load.ctx();
        MemoryIn in({});
        EXPECT_EQ(FatRestoreContext(ctx, header, in), c.result);
        EXPECT_EQ(header[1], c.drive);
        EXPECT_EQ(load.app().scan.m_bEngineContextReady, 1);
        const auto questions = load.questions().Questions();
        if (c.result == 0) {
            ASSERT_EQ(questions.size(), 1u);
            EXPECT_EQ(questions[0].text, LoadString(IDS_SOURCE_DRIVE_NOT_FOUND));
            EXPECT_EQ(questions[0].picture, MSGBOX_PICTURE_ERROR);
            EXPECT_EQ(questions[0].style, MSGBOX_STYLE_OK);
        } else {
            EXPECT_TRUE(questions.empty());
        }
        if (c.result == 1) {
            EXPECT_EQ(ctx->Volume().Identity().driveByte, c.drive);
        }
        if (c.result == 1 && c.dontLook == 0) {
            // The saver reads the disk where it is attached now.
            ASSERT_EQ(FatLoadFat(ctx), 1);
            ExpectManifestData(ctx, entries, FixtureDir() / "fat16.manifest.tsv");
        }
    }
}

// Geometry no FAT volume has is refused (string 352), and a refused context
// stays safe to read through: no division by zero, no read outside a buffer.
TEST_F(FatRestore, ImpossibleGeometryIsRefused) {
    SetDeviceMap(DeviceMap{});
    const auto img = FixtureImage("fat16.img");
    FatRun scan(img, NODE_VOLUME_IMAGE, 1);
    ASSERT_EQ(scan.engine().InitContext(), 1);
    FatQuickScan(scan.ctx(), 0);
    const auto entries = scan.Entries();
    const auto good = HeaderFrom(*scan.ctx(), SourceFieldsOf(*scan.ctx()), NODE_VOLUME_IMAGE);
    auto file = std::find_if(entries.begin(), entries.end(),
                             [](const FoundEntry& e) { return !e.folder() && e.item.size > 4096; });
    ASSERT_NE(file, entries.end());

    struct Case {
        const char* what;
        size_t offset;
        int width;
        uint64_t value;
    };
    const Case cases[] = {
        {"sectors per cluster 0", 16, 1, 0},
        {"sectors per cluster 3", 16, 1, 3},
        {"file-system code 7", 17, 1, 7},
        {"sectors per FAT 0", 3, 4, 0},
        {"sectors per FAT huge", 3, 4, 0xFFFFFFFF},
        {"reserved sectors beyond the volume", 19, 4, 0xFFFFFFF0},
        {"root sectors beyond the volume", 23, 4, 0x7FFFFFFF},
        {"total sectors 0", 79, 8, 0},
        {"cluster map far larger than the FAT", 11, 4, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto header = good;
        if (c.width == 1) header[c.offset] = static_cast<uint8_t>(c.value);
        else if (c.width == 4) Put32(header, c.offset, c.value);
        else Put64(header, c.offset, c.value);
        FatRun load(img, NODE_VOLUME_IMAGE, 1);
        FatEngineContext* ctx = load.ctx();
        MemoryIn in({});
        EXPECT_EQ(FatRestoreContext(ctx, header, in), 0);
        const auto questions = load.questions().Questions();
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(questions[0].text, LoadString(IDS_CANNOT_OPEN_SCAN_INFO));
        // What a careless caller might still do with it.
        EXPECT_EQ(FatLoadFat(ctx), 0);
        EXPECT_TRUE(ctx->FatCopy.empty());
        EXPECT_LE(SaveEntry(*ctx, *file).bytes.size(), file->item.size);
        uint32_t bytes = 0;
        auto clusters = FatGetFileClusters(bytes, ctx, static_cast<uint32_t>(file->item.start), file->item.size, 0);
        EXPECT_LE(clusters.size(), std::max<uint64_t>(fat::DataClusters(ctx), 1) + 2);
    }
    // The unmodified header is accepted (the cases above fail for their field).
    auto header = good;
    FatRun load(img, NODE_VOLUME_IMAGE, 1);
    MemoryIn in({});
    EXPECT_EQ(FatRestoreContext(load.ctx(), header, in), 1);
}

}  // namespace
}  // namespace morvane::test
