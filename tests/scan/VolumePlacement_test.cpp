// Where each engine reads for each task and drive node, and the source fields
// a saved scan records and reads back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/SourceIdentity.h"
#include "platform/ByteReader.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/EngineDispatch.h"
#include "scan/SavedScan.h"
#include "scan/ScanSink.h"
#include "scan/VolumePlacement.h"

namespace morvane {
namespace {

namespace sh = scaninfo_header;

DriveNode VolumeNode(uint8_t kind, std::string imagePath = {}) {
    DriveNode n;
    n.kind = kind;
    n.imagePath = std::move(imagePath);
    VolumeDetail v;
    v.startSector = 2048;
    v.diskByte = 0x80;
    n.detail = v;
    return n;
}

DriveNode DiskNode(uint8_t kind, std::string imagePath = {}) {
    DriveNode n;
    n.kind = kind;
    n.imagePath = std::move(imagePath);
    DiskDetail d;
    d.driveByte = 0x81;
    n.detail = d;
    return n;
}

struct Where {
    uint8_t driveByte;
    bool fromImage;
    std::string imagePath;
};

void ExpectIdentity(const SourceIdentity& got, const Where& want, const char* which) {
    EXPECT_EQ(got.driveByte, want.driveByte) << which;
    EXPECT_EQ(got.fromImage, want.fromImage) << which;
    EXPECT_EQ(got.imagePath, want.imagePath) << which;
}

// The rows are what each engine's set-up read before the placement was
// taken out of it: the drive byte, image flag and path, the first sector
// and the numbering of InitContext (InitSectorRange for RangeRaw), and the
// drive the FAT engine turns to when a volume it cannot use becomes a
// sector range.
TEST(VolumePlacement, EachEngineReadsWhereItsSetUpDid) {
    const DriveNode volume = VolumeNode(NODE_VOLUME);
    const DriveNode volumeImage = VolumeNode(NODE_VOLUME_IMAGE, "/v.img");
    const DriveNode imageVolume = VolumeNode(NODE_IMAGE_VOLUME, "/d.img");
    const DriveNode oneCharPath = VolumeNode(NODE_VOLUME, "x");
    const DriveNode fixedDisk = DiskNode(NODE_FIXED_DISK);
    const DriveNode diskImage = DiskNode(NODE_DISK_IMAGE, "/d.img");
    DriveNode opticalImage = VolumeNode(NODE_OPTICAL_IMAGE, "/cd.iso");
    DriveNode bareOptical;  // an optical image without volume detail
    bareOptical.kind = NODE_OPTICAL_IMAGE;
    bareOptical.imagePath = "/cd.iso";
    struct Row {
        const char* what;
        EngineKind kind;
        ScanTask task;
        const DriveNode* node;
        bool imageFile;
        bool photo;
        Where source;
        uint64_t origin;
        bool absolute;
        Where range;
    };
    const Row rows[] = {
        {"FAT, volume of a disk",
         EngineKind::Fat,
         ScanTask::Quick,
         &volume,
         false,
         false,
         {0x80, false, ""},
         2048,
         false,
         {0x80, false, ""}},
        {"FAT, image of one volume",
         EngineKind::Fat,
         ScanTask::Quick,
         &volumeImage,
         true,
         false,
         {0x80, true, "/v.img"},
         0,
         false,
         {0x80, true, "/v.img"}},
        {"FAT, volume inside a disk image",
         EngineKind::Fat,
         ScanTask::Advanced,
         &imageVolume,
         true,
         false,
         {0x80, true, "/d.img"},
         2048,
         false,
         {0x80, true, "/d.img"}},
        {"FAT, a path that is not read",
         EngineKind::Fat,
         ScanTask::Quick,
         &oneCharPath,
         false,
         false,
         {0x80, false, "x"},
         2048,
         false,
         {0x80, false, "x"}},
        {"FAT, a disk: volume slot 0 until it turns to the disk",
         EngineKind::Fat,
         ScanTask::Raw,
         &fixedDisk,
         false,
         false,
         {0, false, ""},
         0,
         false,
         {0x81, false, ""}},
        {"FAT, an image of a disk outside a range: the device",
         EngineKind::Fat,
         ScanTask::Raw,
         &diskImage,
         true,
         false,
         {0, false, ""},
         0,
         false,
         {0x81, false, ""}},
        {"FAT, optical image with volume detail",
         EngineKind::Fat,
         ScanTask::Quick,
         &opticalImage,
         true,
         false,
         {0x80, true, "/cd.iso"},
         2048,
         false,
         {0x80, true, "/cd.iso"}},
        {"FAT, optical image without volume detail",
         EngineKind::Fat,
         ScanTask::Raw,
         &bareOptical,
         true,
         false,
         {0, true, "/cd.iso"},
         0,
         false,
         {0, true, "/cd.iso"}},
        {"FAT, no node",
         EngineKind::Fat,
         ScanTask::Quick,
         nullptr,
         true,
         false,
         {0, false, ""},
         0,
         false,
         {0, false, ""}},
        {"FAT range of a disk image",
         EngineKind::Fat,
         ScanTask::RangeRaw,
         &diskImage,
         true,
         false,
         {0x81, true, "/d.img"},
         0,
         true,
         {0x81, true, "/d.img"}},
        {"FAT range of a disk",
         EngineKind::Fat,
         ScanTask::RangeRaw,
         &fixedDisk,
         false,
         false,
         {0x81, false, ""},
         0,
         true,
         {0x81, false, ""}},
        {"FAT range, photo recovery of a volume: its own sectors",
         EngineKind::Fat,
         ScanTask::RangeRaw,
         &volume,
         false,
         true,
         {0x80, false, ""},
         2048,
         false,
         {0x80, false, ""}},
        {"FAT range keeps no unread path",
         EngineKind::Fat,
         ScanTask::RangeRaw,
         &oneCharPath,
         false,
         false,
         {0x80, false, ""},
         0,
         true,
         {0x80, false, ""}},
        {"exFAT, volume of a disk",
         EngineKind::Exfat,
         ScanTask::Quick,
         &volume,
         false,
         false,
         {0x80, false, ""},
         2048,
         false,
         {0x80, false, ""}},
        {"exFAT, image of one volume",
         EngineKind::Exfat,
         ScanTask::Raw,
         &volumeImage,
         true,
         false,
         {0x80, true, "/v.img"},
         0,
         false,
         {0x80, true, "/v.img"}},
        {"exFAT places no optical image",
         EngineKind::Exfat,
         ScanTask::Quick,
         &opticalImage,
         true,
         false,
         {0, false, ""},
         0,
         false,
         {0, false, ""}},
        {"exFAT places no disk",
         EngineKind::Exfat,
         ScanTask::Quick,
         &diskImage,
         true,
         false,
         {0, false, ""},
         0,
         false,
         {0, false, ""}},
        {"NTFS, volume inside a disk image",
         EngineKind::Ntfs,
         ScanTask::Raw,
         &imageVolume,
         true,
         false,
         {0x80, true, "/d.img"},
         2048,
         false,
         {0x80, true, "/d.img"}},
        {"NTFS places no optical image",
         EngineKind::Ntfs,
         ScanTask::Advanced,
         &opticalImage,
         true,
         false,
         {0, false, ""},
         0,
         false,
         {0, false, ""}},
        {"NTFS places no disk",
         EngineKind::Ntfs,
         ScanTask::Advanced,
         &fixedDisk,
         false,
         false,
         {0, false, ""},
         0,
         false,
         {0, false, ""}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const VolumePlacement p = PlaceVolume(r.kind, r.task, r.node, r.imageFile, r.photo);
        ExpectIdentity(p.source, r.source, "source");
        EXPECT_EQ(p.origin, r.origin);
        EXPECT_EQ(p.absolute, r.absolute);
        ExpectIdentity(p.range, r.range, "range");
    }
}

// An engine's setup: its volume from the volume's first sector, the whole
// disk a sector range reads beside it (one disk, opened once), and what the
// drive list knows of the node as plain values, the end counted from the
// volume's first sector.
TEST(VolumePlacement, TheEngineGetsItsVolumeItsRangeAndTheNodesFacts) {
    std::vector<uint8_t> bytes(4096 * 512);
    for (size_t s = 0; s < 4096; ++s) bytes[s * 512] = static_cast<uint8_t>(s);
    auto disk = std::make_shared<MemoryBlockSource>(bytes);
    std::vector<uint8_t> opens;
    const SourceOpener opener = [&](uint8_t driveByte) {
        opens.push_back(driveByte);
        return disk;
    };
    DriveNode node = VolumeNode(NODE_VOLUME);
    VolumeDetail& v = std::get<VolumeDetail>(node.detail);
    v.sectorCount = 100;
    v.endSector = 2048 + 99;
    v.fsCode = FS_CODE_FAT32;
    v.typeText = "REMOVABLE";
    v.deepData = {7, 9};

    const EngineSetup setup = PlaceEngine(EngineKind::Fat, ScanTask::Quick, &node, false, false, opener);
    ASSERT_TRUE(setup.volume && setup.range);
    EXPECT_EQ(setup.volume->Origin(), 2048u);
    EXPECT_TRUE(setup.range->Absolute());
    uint8_t sector[512];
    ASSERT_TRUE(setup.volume->Read(1, sector, 512));
    EXPECT_EQ(sector[0], static_cast<uint8_t>(2049));
    ASSERT_TRUE(setup.range->Read(1, sector, 512));
    EXPECT_EQ(sector[0], 1);
    EXPECT_EQ(opens, std::vector<uint8_t>{0x80});

    const DriveFacts& facts = setup.drive;
    EXPECT_TRUE(facts.chosen);
    EXPECT_EQ(facts.kind, NODE_VOLUME);
    ASSERT_TRUE(facts.volume);
    EXPECT_EQ(facts.volume->startSector, 2048u);
    EXPECT_EQ(facts.volume->sectorCount, 100u);
    EXPECT_EQ(facts.volume->endSector, 2048u + 99);
    EXPECT_EQ(facts.volume->endInVolume, 99u);
    EXPECT_EQ(facts.volume->fsCode, FS_CODE_FAT32);
    EXPECT_EQ(facts.volume->typeText, "REMOVABLE");
    EXPECT_EQ(facts.volume->deepData, (std::vector<uint32_t>{7, 9}));

    // An end the drive list puts before the volume's first sector is no end;
    // a disk has no volume facts, and without a node nothing was chosen.
    EXPECT_EQ(DriveFactsOf(&node, 2048 + 100).volume->endInVolume, 0u);
    const DriveNode fixedDisk = DiskNode(NODE_FIXED_DISK);
    EXPECT_TRUE(DriveFactsOf(&fixedDisk, 0).chosen);
    EXPECT_FALSE(DriveFactsOf(&fixedDisk, 0).volume);
    EXPECT_FALSE(DriveFactsOf(nullptr, 0).chosen);
}

// How far a volume may run past its partition entry: up to the first sector
// another volume of its disk holds past the entry (a partition behind it, a
// found lost volume reaching over it); volumes of other disks, volumes that
// lie inside the entry and an older volume under it at the same start do
// not bound it. The facts an engine is told carry the bound.
TEST(VolumePlacement, AVolumeReachesPastItsEntryOnlyUpToItsNeighbour) {
    struct Other {
        uint8_t kind;
        std::string imagePath;
        uint8_t diskByte;
        uint64_t start;
        uint64_t count;
    };
    const struct {
        const char* what;
        std::vector<Other> others;
        uint64_t expected;
    } rows[] = {
        {"alone on its disk", {}, 0},
        {"a partition behind the entry", {{NODE_VOLUME, "", 0x80, 83968, 40960}}, 83968},
        {"the nearest of two", {{NODE_VOLUME, "", 0x80, 200000, 10}, {NODE_VOLUME, "", 0x80, 90000, 10}}, 90000},
        {"a partition before it", {{NODE_VOLUME, "", 0x80, 63, 1000}}, 0},
        {"a partition of another disk", {{NODE_VOLUME, "", 0x81, 83968, 40960}}, 0},
        {"a partition of a remote disk of the same byte", {{NODE_REMOTE_VOLUME, "", 0x80, 83968, 40960}}, 0},
        {"a lost volume inside the entry", {{NODE_LOST_QUICK, "", 0x80, 4096, 1000}}, 0},
        {"a lost volume from inside the entry past it", {{NODE_LOST_DEEP, "", 0x80, 4096, 200000}}, 2048 + 81920},
        {"an older, larger volume at the same start", {{NODE_LOST_QUICK, "", 0x80, 2048, 400000}}, 0},
        {"a volume of an image file", {{NODE_IMAGE_VOLUME, "/d.img", 0x80, 83968, 40960}}, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        DriveNode node = VolumeNode(NODE_VOLUME);
        std::get<VolumeDetail>(node.detail).sectorCount = 81920;
        std::vector<DriveNode> others(r.others.size());
        DriveNode* head = &node;
        for (size_t i = 0; i < others.size(); ++i) {
            others[i] = VolumeNode(r.others[i].kind, r.others[i].imagePath);
            VolumeDetail& v = std::get<VolumeDetail>(others[i].detail);
            v.diskByte = r.others[i].diskByte;
            v.startSector = r.others[i].start;
            v.sectorCount = r.others[i].count;
            // The list's order does not matter: the node stands in the middle.
            others[i].next = head;
            head = &others[i];
        }
        DriveNode disk = DiskNode(NODE_FIXED_DISK);
        disk.next = head;
        EXPECT_EQ(NeighbourSector(&disk, node), r.expected);
        EXPECT_EQ(DriveFactsOf(&node, 2048, &disk).volume->neighbourSector, r.expected);
        // Without the list nothing is known of neighbours.
        EXPECT_EQ(DriveFactsOf(&node, 2048).volume->neighbourSector, 0u);
        for (DriveNode& o : others) o.next = nullptr;
        node.next = nullptr;
    }
    // Two volumes of one image file bound each other; a disk node has none.
    DriveNode first = VolumeNode(NODE_IMAGE_VOLUME, "/d.img");
    std::get<VolumeDetail>(first.detail).sectorCount = 100;
    DriveNode second = VolumeNode(NODE_IMAGE_VOLUME, "/d.img");
    std::get<VolumeDetail>(second.detail).startSector = 5000;
    std::get<VolumeDetail>(second.detail).diskByte = 0;
    first.next = &second;
    EXPECT_EQ(NeighbourSector(&first, first), 5000u);
    EXPECT_EQ(NeighbourSector(&first, second), 0u);
    const DriveNode fixedDisk = DiskNode(NODE_FIXED_DISK);
    EXPECT_EQ(NeighbourSector(&first, fixedDisk), 0u);
    first.next = nullptr;
}

// ---------------------------------------------------------------- saved scans

struct PlacedContext : EngineContext {
    explicit PlacedContext(EngineKind kind) : EngineContext(kind) {}
};

std::shared_ptr<BasicScanSink> LoggingSink() {
    auto sink = std::make_shared<BasicScanSink>(ScanOptions{});
    sink->KeepLog(true);
    return sink;
}

std::string HeaderPath(std::span<const uint8_t> h) {
    std::string s;
    for (size_t i = 0; i < 260 && bytes::Le16(h, sh::kImagePath + 2 * i) != 0; ++i)
        s.push_back(static_cast<char>(bytes::Le16(h, sh::kImagePath + 2 * i)));
    return s;
}

// The source fields are the saved-scan code's, for every engine; the
// numbering only for FAT and exFAT (NTFS leaves it 0).
TEST(SavedSource, TheSourceFieldsAreWrittenForEachEngine) {
    for (const EngineKind kind : {EngineKind::Fat, EngineKind::Exfat, EngineKind::Ntfs}) {
        SCOPED_TRACE(EngineName(kind));
        PlacedContext ctx(kind);
        VolumePlacement p;
        p.source = {0x83, true, "/images/one.img"};
        p.absolute = true;
        p.range = p.source;
        ctx.SetVolume(OpenVolume(p, nullptr));
        std::vector<uint8_t> h(kScanInfoHeaderSize, 0);
        ASSERT_TRUE(PutSavedSource(h, ctx));
        EXPECT_EQ(h[sh::kDriveByte], 0x83);
        EXPECT_EQ(h[sh::kFromImage], 1);
        EXPECT_EQ(h[sh::kAbsoluteSectors], kind == EngineKind::Ntfs ? 0 : 1);
        EXPECT_EQ(HeaderPath(h), "/images/one.img");
    }
}

TEST(SavedSource, APathThatDoesNotFitIsLoggedAndNothingIsWritten) {
    for (const size_t length : {size_t{259}, size_t{260}}) {
        SCOPED_TRACE(length);
        PlacedContext ctx(EngineKind::Fat);
        auto sink = LoggingSink();
        ctx.Sink = sink;
        VolumePlacement p;
        p.source = {0x80, false, "/" + std::string(length - 1, 'p')};
        p.range = p.source;
        ctx.SetVolume(OpenVolume(p, nullptr));
        std::vector<uint8_t> h(kScanInfoHeaderSize, 0);
        const bool fits = length == 259;
        EXPECT_EQ(PutSavedSource(h, ctx), fits);
        EXPECT_EQ(h[sh::kDriveByte], fits ? 0x80 : 0);
        EXPECT_EQ(HeaderPath(h).size(), fits ? length : 0);
        if (fits) {
            EXPECT_TRUE(sink->LogLines().empty());
        } else {
            ASSERT_EQ(sink->LogLines().size(), 1u);
            EXPECT_EQ(sink->LogLines()[0], LoadString(IDS_SCAN_INFO_IMAGE_PATH_TOO_LONG) + p.source.imagePath);
        }
    }
}

class HeaderOnly final : public SavedScanIn {
public:
    bool Read(std::span<uint8_t>) override { return false; }
    uint64_t Remaining() const override { return 0; }
};

// A header's source read back: no disk looked for where the header says
// there is none (for FAT and exFAT also the image kinds), the view from the
// header's range start or, where FAT and exFAT numbered from the disk's
// start, from sector 0.
// Restores the device map the other tests of this program see.
struct DeviceMapGuard {
    std::shared_ptr<const DeviceMap> saved = CurrentDeviceMap();
    ~DeviceMapGuard() { SetDeviceMap(*saved); }
};

TEST(SavedSource, TheSourceIsLocatedAsEachEngineDid) {
    DeviceMapGuard guard;
    SetDeviceMap(DeviceMap{});  // no disks: every search fails
    struct Row {
        const char* what;
        EngineKind kind;
        uint8_t sourceKind;
        uint8_t noSearch;
        uint8_t absolute;
        SavedSourceSearch search;
        uint64_t origin;
    };
    const Row rows[] = {
        {"FAT, a disk image: no search", EngineKind::Fat, NODE_DISK_IMAGE, 0, 0, SavedSourceSearch::NotNeeded, 4096},
        {"exFAT, an image of one volume: no search", EngineKind::Exfat, NODE_VOLUME_IMAGE, 0, 1,
         SavedSourceSearch::NotNeeded, 0},
        {"NTFS looks for the disk of an image kind", EngineKind::Ntfs, NODE_DISK_IMAGE, 0, 1,
         SavedSourceSearch::NotFound, 0},
        {"NTFS told not to look: numbered from the range start", EngineKind::Ntfs, NODE_DISK_IMAGE, 1, 1,
         SavedSourceSearch::NotNeeded, 4096},
        {"FAT, a fixed disk not attached", EngineKind::Fat, NODE_FIXED_DISK, 0, 0, SavedSourceSearch::NotFound, 0},
        {"FAT, a fixed disk, told not to look", EngineKind::Fat, NODE_FIXED_DISK, 1, 1, SavedSourceSearch::NotNeeded,
         0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> h(kScanInfoHeaderSize, 0);
        h[sh::kDriveByte] = 0x82;
        h[sh::kFromImage] = 1;
        bytes::PutLe64(h, sh::kRangeStart, 4096);
        h[sh::kAbsoluteSectors] = r.absolute;
        const std::u16string path = u"/i.img";
        for (size_t i = 0; i < path.size(); ++i) bytes::PutLe16(h, sh::kImagePath + 2 * i, path[i]);
        h[sh::kSourceKind] = r.sourceKind;
        h[sh::kNoDiskSearch] = r.noSearch;
        const std::vector<uint8_t> before = h;
        HeaderOnly in;
        const SavedSource s = in.LocateSource(h, r.kind);
        EXPECT_EQ(s.search, r.search);
        EXPECT_EQ(h, before);  // renumbered only when a disk was found
        if (r.search == SavedSourceSearch::NotFound) {
            EXPECT_FALSE(s.volume);
            continue;
        }
        ASSERT_TRUE(s.volume);
        EXPECT_EQ(s.volume->Origin(), r.origin);
        EXPECT_EQ(s.volume->Absolute(), r.origin == 0);
        EXPECT_EQ(s.volume->Identity().driveByte, 0x82);
        EXPECT_TRUE(s.volume->Identity().fromImage);
        EXPECT_EQ(s.volume->Identity().imagePath, "/i.img");
    }
}

}  // namespace
}  // namespace morvane
