// Drive image creation over test sources: the file layout byte for byte
// (data, source node and detail, history record), the cell and piece
// arithmetic, unreadable sectors, stopping, write failures, refusals.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "ImagingTestSupport.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "device/DriveRecords.h"
#include "disktools/DriveImaging.h"
#include "platform/Settings.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/SavedRecords.h"
#include "scan/TaskCodes.h"
#include "scaninfo/ScanInfo.h"

namespace morvane {
namespace {
namespace fs = std::filesystem;
using test::ReadAll;
using test::RecordingProgress;
using test::TestSource;
using Outcome = ImagingResult::Outcome;

// ---- nodes ------------------------------------------------------------------

std::unique_ptr<DriveNode> DiskNode(uint8_t kind, uint64_t sectors) {
    auto n = std::make_unique<DriveNode>();
    n->id = 0x81;
    n->flags = 0x10;
    n->kind = kind;
    DiskDetail d;
    d.driveByte = 0x81;
    d.sectorCount = sectors;
    d.sizeText = "1.46 MB";
    d.driveLetters = "Drive: sdb1";
    DiskIdentity id;
    id.serial = "SN-42";
    id.model = "TESTDISK";
    d.identity = id;
    n->detail = d;
    return n;
}

std::unique_ptr<DriveNode> VolumeNode(uint8_t kind, uint8_t multiExtent, uint64_t start, uint64_t sectors) {
    auto n = std::make_unique<DriveNode>();
    n->id = 260;
    n->kind = kind;
    n->imagePath = "/srv/cards/camera.img";
    VolumeDetail v;
    v.letterIndex = 3;
    v.rootPath = "/media/usb";
    v.label = "CAMERA";
    v.typeText = "FIXED";
    v.totalBytes = sectors * 512;
    v.fsName = "FAT32";
    v.multiExtent = multiExtent;
    v.diskByte = 0x81;
    v.startSector = start;
    v.sectorCount = sectors;
    v.endSector = start + sectors;
    v.fsCode = FS_CODE_FAT32;
    v.sizeText = "0.98 MB";
    n->detail = v;
    return n;
}

// ---- the expected bytes, written field by field -------------------------------

void PutText(std::vector<uint8_t>& b, size_t at, const std::string& ascii) {
    for (size_t i = 0; i < ascii.size(); ++i) b[at + 2 * i] = static_cast<uint8_t>(ascii[i]);
}

void PutLe(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Block 1: the node (532 bytes), then its detail; block 2: the record.
std::vector<uint8_t> GoldenTrailer(const DriveNode& n, const std::string& date, const std::string& path,
                                   uint8_t infoKind, uint32_t status) {
    std::vector<uint8_t> b(2048, 0);
    PutLe(b, 4, n.id, 2);
    b[6] = n.flags;
    b[7] = n.kind;
    PutText(b, 8, n.imagePath);
    if (const DiskDetail* d = n.Disk()) {
        b[532] = d->driveByte;
        PutLe(b, 533, d->sectorCount, 8);
        PutText(b, 541, d->sizeText);
        PutText(b, 605, d->driveLetters);
    } else if (const VolumeDetail* v = n.Volume()) {
        b[532] = v->letterIndex;
        PutText(b, 533, v->rootPath);
        PutText(b, 597, v->label);
        PutText(b, 663, v->typeText);
        PutLe(b, 735, v->totalBytes, 8);
        PutText(b, 743, v->fsName);
        b[807] = v->multiExtent;
        b[808] = v->diskByte;
        PutLe(b, 809, v->startSector, 8);
        PutLe(b, 817, v->sectorCount, 8);
        PutLe(b, 825, v->endSector, 8);
        b[833] = v->fsCode;
        PutText(b, 875, v->sizeText);
    }
    PutText(b, 1024, date);
    PutText(b, 1024 + 64, path);
    b[1024 + 584] = infoKind;
    PutLe(b, 1024 + 585, status, 4);
    return b;
}

struct Fixture {
    test::TempDir dir;
    AppState app;
    std::atomic<int> abort{0};
    RecordingProgress progress;
    Fixture() {
        app.config.m_strInstallPath = dir.path().string();
        app.config.m_pSettings = std::make_shared<Settings>(dir.path() / "config");
        progress.abort = &abort;
    }
    std::vector<uint8_t> openedFor;  // the drive bytes the sectors were read through
    std::string Path(const std::string& name) const { return (dir.path() / name).string(); }
    ImagingResult Run(const DriveNode* node, uint64_t start, uint64_t end, const std::string& path,
                      std::shared_ptr<BlockSource> source) {
        ImagingRequest r;
        r.source = node;
        r.rangeStart = start;
        r.rangeEnd = end;
        r.imagePath = path;
        r.date = "14-Dec-2026";
        test::ImagingOnApp(r, app);
        r.openSource = [this, source = std::move(source)](uint8_t driveByte) {
            openedFor.push_back(driveByte);
            return source;
        };
        return CreateDriveImage(r, progress, abort);
    }
};

// ---- layout by source kind ------------------------------------------------------

struct KindCase {
    const char* name;
    std::unique_ptr<DriveNode> (*make)();
    uint64_t start, end;
    uint64_t firstRead;   // the source sector of the range's first sector
    uint8_t readThrough;  // the drive byte whose source gives the sectors
    uint8_t infoKind;
    bool rawOnly;
    int scanMode;
};

const KindCase kKindCases[] = {
    {"fixed_disk", [] { return DiskNode(NODE_FIXED_DISK, 3000); }, 100, 2600, 100, 0x81, INFO_KIND_DISK_IMAGE, false,
     SCAN_IMAGING_DISK},
    {"removable_disk", [] { return DiskNode(NODE_REMOVABLE_DISK, 3000); }, 0, 3000, 0, 0x81, INFO_KIND_REMOVABLE_IMAGE,
     true, SCAN_IMAGING_DISK},
    {"optical_drive", [] { return DiskNode(NODE_OPTICAL_DRIVE, 3000); }, 7, 1777, 7, 0x81, INFO_KIND_OPTICAL_IMAGE,
     true, SCAN_IMAGING_DISK},
    // One extent: read on the disk from the volume's start sector.
    {"volume_on_disk", [] { return VolumeNode(NODE_VOLUME, 0, 500, 2000); }, 10, 1990, 510, 0x81,
     INFO_KIND_VOLUME_IMAGE, false, SCAN_IMAGING_VOLUME},
    // Several extents: read through the volume itself (its slot), range unchanged.
    {"volume_several_extents", [] { return VolumeNode(NODE_RAW_VOLUME, 1, 500, 2000); }, 10, 1990, 10, 3,
     INFO_KIND_VOLUME_IMAGE, false, SCAN_IMAGING_VOLUME},
    {"lost_volume", [] { return VolumeNode(NODE_LOST_QUICK, 0, 64, 2000); }, 0, 2000, 64, 0x81, INFO_KIND_VOLUME_IMAGE,
     false, SCAN_IMAGING_VOLUME},
};

TEST(ImageCreation, FileHoldsTheRangeThenNodeDetailAndRecord) {
    for (const KindCase& c : kKindCases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto node = c.make();
        auto source = std::make_shared<TestSource>(uint64_t{4000});
        const std::string path = f.Path("image.img");
        const ImagingResult r = f.Run(node.get(), c.start, c.end, path, source);
        ASSERT_EQ(r.outcome, Outcome::Completed) << r.error;
        const uint64_t total = c.end - c.start;
        EXPECT_EQ(r.sectorsDone, total);
        EXPECT_EQ(r.badSectors, 0u);
        EXPECT_EQ(r.infoKind, c.infoKind);
        EXPECT_EQ(r.rawOnly, c.rawOnly);
        EXPECT_TRUE(r.recorded);
        EXPECT_EQ(f.app.scan.m_nScanMode, c.scanMode);
        EXPECT_EQ(f.openedFor, std::vector<uint8_t>{c.readThrough});

        const std::vector<uint8_t> file = ReadAll(path);
        ASSERT_EQ(file.size(), total * 512 + 2048);
        std::vector<uint8_t> want(512);
        for (uint64_t i = 0; i < total; ++i) {
            source->Fill(c.firstRead + i, want.data());
            ASSERT_EQ(0, std::memcmp(file.data() + i * 512, want.data(), 512)) << "sector " << i;
        }
        const std::vector<uint8_t> trailer(file.end() - 2048, file.end());
        EXPECT_EQ(trailer, GoldenTrailer(*node, "14-Dec-2026", path, c.infoKind, INFO_STATUS_COMPLETED));

        // The history: hInfo holds the record (path shifted), the product value names the image.
        const std::vector<uint8_t> index = ReadAll(f.dir.path() / "hInfo");
        ASSERT_EQ(index.size(), kInfoRecordSize);
        EXPECT_EQ(index[64], static_cast<uint8_t>(path[0] + kInfoPathShift));
        EXPECT_EQ(index[584], c.infoKind);
        ASSERT_EQ(f.app.scaninfo.m_infoRecords.size(), 1u);
        EXPECT_TRUE(std::equal(f.app.scaninfo.m_infoRecords[0].begin(), f.app.scaninfo.m_infoRecords[0].end(),
                               trailer.begin() + 1024));
        EXPECT_EQ(f.app.config.m_pSettings->GetProductString("ScanPath"), path);
        EXPECT_EQ(ReadTrailerKind(path), c.infoKind);
        EXPECT_TRUE(CheckInfoTarget(path, c.infoKind));

        // The log: heading, source, path, first and last sector, start and end lines.
        ASSERT_FALSE(f.progress.lines.empty());
        EXPECT_EQ(f.progress.lines[0], std::make_pair(std::string("Creating image file"), true));
        EXPECT_TRUE(f.progress.Logged("Path: " + path));
        EXPECT_TRUE(f.progress.Logged("Starting Sector: " + std::to_string(c.firstRead)));
        EXPECT_TRUE(f.progress.Logged("Ending Sector:" + std::to_string(c.firstRead + total)));
        EXPECT_TRUE(f.progress.Logged(node->Disk() ? "Serial No: SN-42  Model No: TESTDISK" : "File System: FAT32"));
        EXPECT_TRUE(f.progress.Logged("Process completed"));
        EXPECT_FALSE(f.progress.Logged("Process aborted"));
        EXPECT_NE(f.app.m_log.LogText().find("Creating image file"), std::string::npos);
    }
}

// ---- cells and pieces -----------------------------------------------------------------

TEST(ImageCreation, CellsHoldTheCeilingOfTheRangeOver1763) {
    struct Case {
        uint64_t total, block, cellsWithSectors;
    };
    const Case cases[] = {
        {1, 1, 1},      {1000, 1, 1000}, {1762, 1, 1762}, {1763, 1, 1763},
        {1764, 2, 882}, {5000, 3, 1667}, {5289, 3, 1763}, {5290, 4, 1323},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        EXPECT_EQ(ImagingSectorsPerCell(c.total), c.block);
        Fixture f;
        const auto node = DiskNode(NODE_FIXED_DISK, c.total);
        auto source = std::make_shared<TestSource>(c.total);
        const ImagingResult r = f.Run(node.get(), 0, c.total, f.Path("cells.img"), source);
        ASSERT_EQ(r.outcome, Outcome::Completed) << r.error;
        EXPECT_EQ(f.progress.blockSizeCalls, 1);
        EXPECT_EQ(f.progress.block, c.block);
        EXPECT_EQ(f.progress.lastDone, c.total);
        EXPECT_EQ(f.progress.lastTotal, c.total);
        // Cells with sectors are read in order, each one piece of `block` (or
        // what is left); every cell, empty ones too, ends processed.
        size_t processing = 0;
        for (const auto& [cell, state] : f.progress.events) {
            if (state != BlockCellState::Processing) continue;
            EXPECT_EQ(cell, processing);
            ++processing;
        }
        EXPECT_EQ(processing, c.cellsWithSectors);
        for (size_t k = 0; k < kBlockMapCells; ++k) EXPECT_EQ(f.progress.model.At(k), BlockCellState::Done) << k;
        const auto reads = source->Reads();
        ASSERT_EQ(reads.size(), c.cellsWithSectors);
        uint64_t next = 0;
        for (const auto& [sector, count] : reads) {
            EXPECT_EQ(sector, next);
            EXPECT_EQ(count, std::min(c.block, c.total - next));
            next += count;
        }
        EXPECT_EQ(fs::file_size(f.Path("cells.img")), c.total * 512 + 2048);
    }
}

TEST(ImageCreation, CellHelpersAre64Bit) {
    const uint64_t big = (uint64_t{1} << 32) + 5;
    EXPECT_EQ(ImagingSectorsPerCell(big), 2436170u);
    EXPECT_EQ(ImagingSectorsPerCell(0), 0u);
    EXPECT_EQ(ImagingCellSectors(2436170, big - 3, big), 3u);
    EXPECT_EQ(ImagingCellSectors(2436170, big, big), 0u);
    EXPECT_EQ(ImagingCellSectors(7, 0, big), 7u);
}

// Large cells: pieces of 2048 sectors and the rest, stops, bad sectors in
// a later piece. The source computes its bytes, so ranges may be huge; the
// runs stop early so that the files stay small.
TEST(ImageCreation, LargeCellsAreReadInPiecesAndStopAfterThePiece) {
    constexpr uint64_t k2049Block = 1763 * 2049;  // cells of 2049 sectors
    const uint64_t past4G = (uint64_t{1} << 32) + 100;
    struct Case {
        const char* name;
        uint64_t start, end;
        std::set<uint64_t> bad;
        size_t stopAtReading;
        uint64_t stopAtDone;
        std::vector<std::pair<uint64_t, uint64_t>> reads;  // relative to start
        uint64_t block, imageSectors, badSectors;
        BlockCellState cell0;
    };
    const std::vector<Case> cases = {
        {"stop_after_first_cell",
         0,
         k2049Block,
         {},
         0,
         2049,
         {{0, 2048}, {2048, 1}},
         2049,
         2049,
         0,
         BlockCellState::Done},
        {"stop_in_first_piece", 0, k2049Block, {}, 1, 0, {{0, 2048}}, 2049, 2048, 0, BlockCellState::Done},
        // The second piece's sector fails: zeros there, the first piece's data stays.
        {"bad_sector_in_second_piece",
         0,
         k2049Block,
         {2048},
         0,
         2049,
         {{0, 2048}, {2048, 1}, {2048, 1}},
         2049,
         2049,
         1,
         BlockCellState::Bad},
        {"bad_sector_inside_a_piece",
         0,
         k2049Block,
         {5},
         0,
         2049,
         {{0, 2048}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}},
         2049,
         2049,
         1,
         BlockCellState::Bad},
        // Sector numbers and the block past 2^32 sectors.
        {"past_4g_sectors",
         past4G,
         past4G + (uint64_t{1} << 32) + 5,
         {},
         1,
         0,
         {{0, 2048}},
         2436170,
         2048,
         0,
         BlockCellState::Done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto node = DiskNode(NODE_FIXED_DISK, c.end);
        auto source = std::make_shared<TestSource>(c.end);
        source->bad = c.bad;
        f.progress.stopAtReading = c.stopAtReading;
        f.progress.stopAtDone = c.stopAtDone;
        const std::string path = f.Path("big.img");
        const ImagingResult r = f.Run(node.get(), c.start, c.end, path, source);
        ASSERT_EQ(r.outcome, Outcome::Stopped) << r.error;
        EXPECT_EQ(f.progress.block, c.block);
        EXPECT_EQ(r.sectorsDone, c.imageSectors);
        EXPECT_EQ(r.badSectors, c.badSectors);
        EXPECT_TRUE(r.recorded);

        // Retries of single sectors come only after their piece failed; the
        // first pieces' reads are as listed.
        auto reads = source->Reads();
        std::vector<std::pair<uint64_t, uint64_t>> relative;
        for (const auto& [s, n] : reads) relative.emplace_back(s - c.start, n);
        relative.resize(std::min(relative.size(), c.reads.size()));
        EXPECT_EQ(relative, c.reads);
        EXPECT_EQ(f.progress.sectors.front(), c.start);

        const std::vector<uint8_t> file = ReadAll(path);
        ASSERT_EQ(file.size(), c.imageSectors * 512 + 2048);
        std::vector<uint8_t> want(512);
        const std::vector<uint8_t> zeros(512, 0);
        for (uint64_t i = 0; i < c.imageSectors; ++i) {
            source->Fill(c.start + i, want.data());
            const std::vector<uint8_t>& expect = c.bad.count(c.start + i) ? zeros : want;
            ASSERT_EQ(0, std::memcmp(file.data() + i * 512, expect.data(), 512)) << "sector " << i;
        }
        // Stopped: both trailer blocks, status aborted; only the first cell painted.
        EXPECT_EQ(file[file.size() - 1024 + 584], INFO_KIND_DISK_IMAGE);
        EXPECT_EQ(file[file.size() - 1024 + 585], INFO_STATUS_ABORTED);
        EXPECT_EQ(file[file.size() - 2048 + 7], NODE_FIXED_DISK);
        EXPECT_EQ(f.progress.model.At(0), c.cell0);
        for (const auto& [cell, state] : f.progress.events) EXPECT_EQ(cell, 0u);
        EXPECT_TRUE(f.progress.Logged("Process aborted. User intervention"));
        EXPECT_FALSE(f.progress.Logged("Process completed"));
        ASSERT_EQ(f.app.scaninfo.m_infoRecords.size(), 1u);
        EXPECT_EQ(f.app.scaninfo.m_infoRecords[0][585], INFO_STATUS_ABORTED);
    }
}

TEST(ImageCreation, StopWithTheLastPieceStillCompletes) {
    Fixture f;
    const auto node = DiskNode(NODE_FIXED_DISK, 100);
    f.progress.stopAtDone = 100;
    const ImagingResult r = f.Run(node.get(), 0, 100, f.Path("all.img"), std::make_shared<TestSource>(uint64_t{100}));
    EXPECT_EQ(r.outcome, Outcome::Completed);
    const std::vector<uint8_t> file = ReadAll(f.Path("all.img"));
    ASSERT_EQ(file.size(), 100 * 512 + 2048u);
    EXPECT_EQ(file[file.size() - 1024 + 585], INFO_STATUS_COMPLETED);
}

// ---- unreadable sectors --------------------------------------------------------------

TEST(ImageCreation, UnreadableSectorsAreZerosCountedLoggedAndTheirCellsBad) {
    Fixture f;
    const uint64_t total = 5000;  // cells of 3 sectors
    const auto node = DiskNode(NODE_FIXED_DISK, total);
    auto source = std::make_shared<TestSource>(total);
    source->bad = {3, 700, 701, 4999};
    const std::string path = f.Path("bad.img");
    const ImagingResult r = f.Run(node.get(), 0, total, path, source);
    ASSERT_EQ(r.outcome, Outcome::Completed) << r.error;
    EXPECT_EQ(r.badSectors, 4u);
    EXPECT_EQ(r.sectorsDone, total);

    const std::vector<uint8_t> file = ReadAll(path);
    ASSERT_EQ(file.size(), total * 512 + 2048);
    std::vector<uint8_t> want(512);
    const std::vector<uint8_t> zeros(512, 0);
    for (uint64_t s = 0; s < total; ++s) {
        source->Fill(s, want.data());
        ASSERT_EQ(0, std::memcmp(file.data() + s * 512, (source->bad.count(s) ? zeros : want).data(), 512)) << s;
    }
    const std::set<size_t> badCells = {1, 233, 1666};
    for (size_t k = 0; k < kBlockMapCells; ++k)
        EXPECT_EQ(f.progress.model.At(k), badCells.count(k) ? BlockCellState::Bad : BlockCellState::Done) << k;
    // A bad cell turns bad at once, before its retries end; it is never painted done.
    for (size_t k : badCells) {
        std::vector<BlockCellState> seen;
        for (const auto& [cell, state] : f.progress.events)
            if (cell == k) seen.push_back(state);
        EXPECT_EQ(seen,
                  (std::vector<BlockCellState>{BlockCellState::Processing, BlockCellState::Bad, BlockCellState::Bad}))
            << k;
    }
    // Named as ranges, as the surface scan names them.
    EXPECT_EQ(r.badRanges, (std::vector<SectorRange>{{3, 1}, {700, 2}, {4999, 1}}));
    for (const char* range : {"3", "700 - 701 (2)", "4999"})
        EXPECT_TRUE(f.progress.Logged(LoadString(IDS_SURFACE_UNREADABLE_SECTORS) + range)) << range;
    EXPECT_TRUE(f.progress.Logged(LoadString(IDS_IMAGE_UNREADABLE_SECTORS) + "4"));
    EXPECT_TRUE(f.progress.Logged("Process completed"));
    EXPECT_EQ(file[file.size() - 1024 + 585], INFO_STATUS_COMPLETED);
}

// ---- refusals ----------------------------------------------------------------------------

TEST(ImageCreation, BadRequestsWriteNothing) {
    struct Case {
        const char* name;
        std::unique_ptr<DriveNode> node;
        uint64_t start, end, sourceSectors;
        std::string path;
    };
    auto noDetail = std::make_unique<DriveNode>();
    noDetail->kind = NODE_FIXED_DISK;
    auto volumeWithoutDetail = std::make_unique<DriveNode>();
    volumeWithoutDetail->kind = NODE_VOLUME;
    std::vector<Case> cases;
    cases.push_back({"no_source", nullptr, 0, 10, 100, "x.img"});
    cases.push_back({"empty_range", DiskNode(NODE_FIXED_DISK, 100), 10, 10, 100, "x.img"});
    cases.push_back({"reversed_range", DiskNode(NODE_FIXED_DISK, 100), 20, 10, 100, "x.img"});
    cases.push_back({"past_the_node", DiskNode(NODE_FIXED_DISK, 100), 0, 101, 200, "x.img"});
    cases.push_back({"past_the_source", DiskNode(NODE_FIXED_DISK, 0), 0, 101, 100, "x.img"});
    cases.push_back({"volume_past_its_disk", VolumeNode(NODE_VOLUME, 0, 60, 50), 0, 50, 100, "x.img"});
    cases.push_back({"path_too_long", DiskNode(NODE_FIXED_DISK, 100), 0, 10, 100, std::string(300, 'p') + ".img"});
    cases.push_back({"image_of_an_image", DiskNode(NODE_DISK_IMAGE, 100), 0, 10, 100, "x.img"});
    cases.push_back({"raid_disk", DiskNode(NODE_RAID_DRIVE, 100), 0, 10, 100, "x.img"});
    cases.push_back({"disk_without_detail", std::move(noDetail), 0, 10, 100, "x.img"});
    cases.push_back({"volume_without_detail", std::move(volumeWithoutDetail), 0, 10, 100, "x.img"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const std::string path = f.Path(c.path);
        const ImagingResult r = f.Run(c.node.get(), c.start, c.end, path,
                                      std::make_shared<TestSource>(c.sourceSectors));
        EXPECT_EQ(r.outcome, Outcome::BadRequest);
        EXPECT_FALSE(r.error.empty());
        EXPECT_FALSE(r.recorded);
        std::error_code ec;
        EXPECT_FALSE(fs::exists(path, ec));
        EXPECT_FALSE(fs::exists(f.dir.path() / "hInfo"));
        EXPECT_TRUE(f.progress.events.empty());
    }
}

TEST(ImageCreation, ImageFileThatCannotBeCreated) {
    Fixture f;
    const auto node = DiskNode(NODE_FIXED_DISK, 100);
    const std::string path = f.Path("missing-folder/x.img");
    const ImagingResult r = f.Run(node.get(), 0, 100, path, std::make_shared<TestSource>(uint64_t{100}));
    EXPECT_EQ(r.outcome, Outcome::CannotCreate);
    EXPECT_EQ(r.error, std::generic_category().message(ENOENT));
    EXPECT_FALSE(r.recorded);
    EXPECT_FALSE(fs::exists(f.dir.path() / "hInfo"));
    EXPECT_TRUE(f.progress.Logged("Error in opening file."));
    EXPECT_FALSE(f.progress.Logged("Process completed"));
}

// A file source: the image may lie beside it on the same file system, but
// never replace it.
TEST(ImageCreation, ImageNeverReplacesItsSourceFile) {
    Fixture f;
    std::vector<uint8_t> bytes(64 * 512);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::string sourcePath = f.Path("source.img");
    std::ofstream(sourcePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const auto node = DiskNode(NODE_FIXED_DISK, 64);
    struct Case {
        std::string path;
        Outcome outcome;
    };
    const Case cases[] = {{sourcePath, Outcome::OnSource},
                          {f.Path("./source.img"), Outcome::OnSource},
                          {f.Path("beside.img"), Outcome::Completed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto source = std::make_shared<TestSource>(bytes);
        source->localPath = sourcePath;
        const ImagingResult r = f.Run(node.get(), 0, 64, c.path, source);
        EXPECT_EQ(r.outcome, c.outcome) << r.error;
        EXPECT_EQ(ReadAll(sourcePath), bytes);
    }
    const std::vector<uint8_t> beside = ReadAll(f.Path("beside.img"));
    ASSERT_EQ(beside.size(), bytes.size() + 2048);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), beside.begin()));
}

// ---- write failures -----------------------------------------------------------------------

// Runs the imaging in a child process with a file size limit (0: none) and
// reports outcome, sectors done, recorded flag and error text.
struct ChildResult {
    int outcome = -1;
    uint64_t sectorsDone = 0;
    bool recorded = true;
    std::string error;
    bool ran = false;
};

ChildResult ImageInChild(const std::string& installDir, const std::string& path, uint64_t total, rlim_t limit) {
    ChildResult out;
    int fds[2];
    if (pipe(fds) != 0) return out;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
        if (limit != 0) {
            struct rlimit rl {
                limit, limit
            };
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        AppState app;
        app.config.m_strInstallPath = installDir;
        RecordingProgress progress;
        std::atomic<int> abort{0};
        const auto node = DiskNode(NODE_FIXED_DISK, total);
        ImagingRequest r;
        r.source = node.get();
        r.rangeEnd = total;
        r.imagePath = path;
        r.date = "14-Dec-2026";
        test::ImagingOnApp(r, app);
        r.openSource = test::Serving(std::make_shared<TestSource>(total));
        const ImagingResult res = CreateDriveImage(r, progress, abort);
        const std::string msg = std::to_string(static_cast<int>(res.outcome)) + " " + std::to_string(res.sectorsDone) +
                                "\n" + (res.recorded ? "1" : "0") + "\n" + res.error;
        (void)!write(fds[1], msg.data(), msg.size());
        _exit(0);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return out;
    }
    std::string msg;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const size_t a = msg.find('\n'), b = msg.find('\n', a + 1);
    if (!WIFEXITED(status) || a == std::string::npos || b == std::string::npos) return out;
    out.outcome = std::stoi(msg.substr(0, a));
    out.sectorsDone = std::stoull(msg.substr(msg.find(' ') + 1, a));
    out.recorded = msg.substr(a + 1, b - a - 1) == "1";
    out.error = msg.substr(b + 1);
    out.ran = true;
    return out;
}

TEST(ImageCreation, FailedWriteStopsTheRunAndRecordsNothing) {
    struct Case {
        const char* name;
        bool full;     // the image is /dev/full: every write fails with ENOSPC
        rlim_t limit;  // file size limit of the child
        int error;
        uint64_t sectorsDone;  // the run ends at the piece that failed
    };
    const uint64_t total = 3000;  // pieces of 2 sectors
    const Case cases[] = {
        {"device_full", true, 0, ENOSPC, 0},
        {"limit_inside_the_data", false, 300 * 1024, EFBIG, 600},
        {"limit_inside_the_trailer", false, total * 512 + 1500, EFBIG, total},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = c.full ? "/dev/full" : (dir.path() / "limited.img").string();
        if (c.full && !fs::exists(path)) GTEST_SKIP() << "no /dev/full here";
        const ChildResult r = ImageInChild(dir.path().string(), path, total, c.limit);
        ASSERT_TRUE(r.ran);
        EXPECT_EQ(r.outcome, static_cast<int>(Outcome::WriteFailed));
        EXPECT_EQ(r.error, std::generic_category().message(c.error));
        EXPECT_EQ(r.sectorsDone, c.sectorsDone);
        EXPECT_FALSE(r.recorded);
        EXPECT_FALSE(fs::exists(dir.path() / "hInfo"));
        if (!c.full) {
            EXPECT_LE(fs::file_size(path), c.limit);
        }
    }
}

}  // namespace
}  // namespace morvane
