#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "FakeScanEngine.h"
#include "FileBytes.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "device/DriveRecords.h"
#include "platform/ByteReader.h"
#include "platform/Crc32.h"
#include "platform/RawDevice.h"
#include "platform/Settings.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/FoundRecord.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"
#include "scaninfo/ScanInfo.h"
#include "scaninfo/ScanInfoChecksum.h"
#include "scaninfo/ScanInfoFormat.h"
#include "scaninfo/VolumeStamp.h"

namespace morvane {
namespace {
namespace fs = std::filesystem;
using test::ReadBytes;
using test::WriteBytes;
namespace hdr = scaninfo_header;
using test::FakeScanEngine;

// The drive list of the scanned machine: a fixed disk with identity and SMART
// attributes, the scanned FAT32 volume on it, and a deep-found lost volume.
DriveNode* BuildDrives(AppState& app) {
    auto* disk = new DriveNode;
    disk->id = 1;
    disk->kind = NODE_FIXED_DISK;
    DiskDetail d;
    d.driveByte = FakeScanEngine::kDriveByte;
    d.sectorCount = 1 << 20;
    d.sizeText = "512.00 MB";
    DiskIdentity id;
    id.model = "MODEL-X 512";
    id.serial = "SER123";
    id.firmware = "FW1";
    id.totalSectors = 1 << 20;
    id.attributes = {{5, "Reallocated Sectors Count", 100, 36, 100, SMART_STATUS_OK},
                     {194, "Temperature", 40, 0, 55, SMART_STATUS_OK}};
    d.identity = id;
    disk->detail = d;
    AppendDriveNode(app.source.m_pDriveList, disk);

    auto* vol = new DriveNode;
    vol->id = 257;
    vol->kind = NODE_VOLUME;
    VolumeDetail v;
    v.label = "DATA";
    v.rootPath = "/dev/sdb1";
    v.typeText = "FIXED";
    v.fsName = "FAT32";
    v.fsCode = FS_CODE_FAT32;
    v.diskByte = FakeScanEngine::kDriveByte;
    v.startSector = 2048;
    v.sectorCount = 100000;
    v.endSector = 102048;
    v.sectorsPerCluster = FakeScanEngine::kSectorsPerCluster;
    vol->detail = v;
    AppendDriveNode(app.source.m_pDriveList, vol);

    auto* lost = new DriveNode;
    lost->id = 258;
    lost->kind = NODE_LOST_DEEP;
    VolumeDetail l;
    l.fsCode = FS_CODE_FAT16;
    l.startSector = 300000;
    l.deepData = {17, 18, 4000};
    lost->detail = l;
    AppendDriveNode(app.source.m_pDriveList, lost);
    return vol;
}

namespace tr = scaninfo_trailer;

// The checksums of an edited saved file made again over its bytes (the
// sections where the trailer says they begin), as the writer would have
// made them for a file of those bytes.
void Reseal(std::vector<uint8_t>& b) {
    const std::span<uint8_t, 1024> trailer(b.data() + b.size() - 1024, 1024);
    ScanInfoChecksums sums;
    sums.driveRecordsAt = bytes::Le64(trailer, tr::kDriveRecordsAt);
    sums.itemRecordsAt = bytes::Le64(trailer, tr::kItemRecordsAt);
    const uint64_t bounds[] = {0, 1024, sums.driveRecordsAt, sums.itemRecordsAt, b.size() - 1024};
    for (size_t i = 0; i < kScanInfoSections; ++i)
        sums.crc[i] = Crc32(std::span<const uint8_t>(b.data() + bounds[i], bounds[i + 1] - bounds[i]));
    PutScanInfoChecksums(trailer, sums);
}

// The file as a program that wrote no checksums left it: zeros after the
// trailer's record.
void StripChecksums(std::vector<uint8_t>& b) { std::fill(b.end() - 1024 + kInfoRecordSize, b.end(), 0); }

// Every record the saved file holds of a found list, as text: one line each.
std::vector<std::string> Listing(const FoundList& list) {
    std::vector<std::string> out;
    auto lock = list.Lock();
    for (FoundHandle h = 2; list.ValidLocked(h); ++h) {
        const FoundItem& r = list.RecordLocked(h);
        if (IsFolder(r) ? GroupNibble(r) != 0 : (r.attr & FOUND_ATTR_FILE) == 0) continue;
        out.push_back(std::to_string(r.itemId) + " " + std::to_string(r.parentId) + " " + std::to_string(r.attr) + " " +
                      std::to_string(r.size) + " " + std::to_string(r.start) + " " + std::to_string(r.flags) + " " +
                      std::to_string(r.modified[0]) + " " + Utf16ToUtf8(list.NameLocked(h)));
    }
    return out;
}

struct ScanInfoTest : ::testing::Test {
    test::TempDir dir;
    RecordingQuestionSink questions{ANSWER_OK};
    ScanProgressState progress;

    ScanInfoTest() {
        FakeScanEngine::folders = 3;
        FakeScanEngine::files = 6;
        FakeScanEngine::attrZeroRecords = 1;
        FakeScanEngine::Register();
    }
    ~ScanInfoTest() override { UnregisterAllEngines(); }

    void Prepare(AppState& app) {
        app.config.m_strInstallPath = dir.path().string();
        app.config.m_pSettings = std::make_shared<Settings>(dir.path() / "config");
        app.scaninfo.m_szScanDate = "9-Mar-2025";
    }
    // A finished scan of the volume through the scan worker.
    void Scan(AppState& app) {
        Prepare(app);
        app.source.m_pCurrentDrive = BuildDrives(app);
        app.scan.m_nScanMode = SCAN_QUICK;
        ScanThreadOptions options;
        options.questions = &questions;
        ScanThreadProc(app, progress, options);
        ASSERT_TRUE(app.scan.m_pEngineContext);
    }
    // Loads through the scan worker, as the console does.
    int Load(AppState& app, const fs::path& file) {
        app.scan.m_nScanMode = SCAN_SAVED_INFO;
        int result = -1;
        ScanThreadOptions options;
        options.questions = &questions;
        options.loadScanInfo = [&](AppState& a) { result = LoadScanInfo(ScanInfoLoadRequestOf(a, file.string())); };
        ScanThreadProc(app, progress, options);
        return result;
    }
    fs::path Saved(AppState& app, const char* name = "scan.img") {
        const fs::path p = dir.path() / name;
        EXPECT_EQ(SaveScanInfo(ScanInfoSaveRequestOf(app, p.string(), &progress)), ScanInfoSave::Saved);
        return p;
    }
};

TEST_F(ScanInfoTest, SavedFileLayout) {
    AppState app;
    Scan(app);
    const fs::path file = Saved(app);
    const std::vector<uint8_t> b = ReadBytes(file);
    ASSERT_GT(b.size(), 2048u);
    EXPECT_EQ(b[hdr::kHeaderKind], 1);
    EXPECT_EQ(b[hdr::kFatSectorsPerCluster], FakeScanEngine::kSectorsPerCluster);  // the engine's field
    EXPECT_EQ(bytes::Le16(b, hdr::kNodeCount), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[hdr::kSignature1])), kScanInfoSignature1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[hdr::kSignature2])), kScanInfoSignature2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[hdr::kDiskModel])), "MODEL-X 512");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[hdr::kDiskSerial])), "SER123");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[hdr::kDiskFirmware])), "FW1");
    EXPECT_EQ(bytes::Le32(b, hdr::kDiskSectors), 1u << 20);
    EXPECT_EQ(b[hdr::kSourceKind], NODE_VOLUME);
    EXPECT_EQ(b[hdr::kNoDiskSearch], 0);  // a volume of a fixed disk: the loader must find the disk again
    // What the volume's first sector was: the loader reads the same one.
    EXPECT_EQ(VolumeStampOf(b), StampOfFirstSector(FakeScanEngine::firstSector));
    EXPECT_EQ(b[hdr::kVolumeStampKind], static_cast<uint8_t>(VolumeStampKind::Sector));
    // The size of the disk read; no lost-volume stamp and no RAID set for a volume of a disk.
    EXPECT_EQ(bytes::Le64(b, hdr::kSourceDiskSectors), FakeScanEngine::diskSectors);
    EXPECT_EQ(LostVolumeStampOf(b).kind, VolumeStampKind::None);
    EXPECT_EQ(RaidSetStampOf(b), RaidSetStamp{});

    // Engine data (4 + 37), then disk (532 + 287 + 94 + 2 x 98), volume (532 + 407),
    // lost volume (532 + 407 + 3 x 4), the source node (532 + 407).
    size_t pos = 1024 + 4 + 37;
    pos += 532 + 287 + 94 + 2 * 98;
    EXPECT_EQ(b[pos + 7], NODE_VOLUME);
    pos += 532 + 407;
    EXPECT_EQ(b[pos + 7], NODE_LOST_DEEP);
    EXPECT_EQ(bytes::Le32(b, pos + 532 + 321), 3u);
    pos += 532 + 407 + 12;
    EXPECT_EQ(b[pos + 7], NODE_VOLUME);  // the source node
    EXPECT_EQ(bytes::Le64(b, pos + 532 + 277), 2048u);
    pos += 532 + 407;

    // Items: the root, 3 folders and 5 files (not the attr-0 record), the 255-unit name whole.
    size_t count = 0;
    std::vector<size_t> nameLengths;
    const std::span<const uint8_t> section(b.data() + pos, b.size() - pos - 1024);
    ASSERT_TRUE(ForEachItemRecord(
        section, [&](const ScanInfoItem& r) { return nameLengths.push_back(r.name.size()), true; }, &count));
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(nameLengths[0], Utf8ToUtf16("DATA (/dev/sdb1)").size());
    EXPECT_EQ(nameLengths[4], 255u);

    // Trailer: the record, kind 11; history and ScanPath follow the save.
    EXPECT_EQ(b[b.size() - 1024 + kInfoKindOffset], INFO_KIND_SCAN_INFO);
    ASSERT_EQ(app.scaninfo.m_infoRecords.size(), 1u);
    EXPECT_TRUE(std::equal(app.scaninfo.m_infoRecords[0].begin(), app.scaninfo.m_infoRecords[0].end(), b.end() - 1024));
    EXPECT_EQ(app.config.m_pSettings->GetProductString("ScanPath"), file.string());
    EXPECT_EQ(progress.Snapshot().mainHigh, 10);  // the engine's entries, the attr-0 one included
    EXPECT_TRUE(IsLoadableScanInfo(file.string()));
}

TEST_F(ScanInfoTest, LostListSavedWithTheScanGivesHeaderKindTwoAndLoads) {
    AppState app;
    Scan(app);
    app.scaninfo.m_bScanInfoHasLostList = 1;
    const fs::path file = Saved(app);
    EXPECT_EQ(ReadBytes(file)[hdr::kHeaderKind], 2);
    // Loaded as any other saved scan.
    AppState loaded;
    Prepare(loaded);
    ASSERT_EQ(Load(loaded, file), 1);
    EXPECT_EQ(Listing(FoundListOf(loaded)), Listing(FoundListOf(app)));
}

TEST_F(ScanInfoTest, LoadRestoresScanAndSavesTheSameBytesAgain) {
    FakeScanEngine::attrZeroRecords = 0;  // the engine's entry count then matches the saved records
    AppState app;
    Scan(app);
    const fs::path first = Saved(app);

    AppState loaded;
    Prepare(loaded);
    ASSERT_EQ(Load(loaded, first), 1);
    EXPECT_EQ(Listing(FoundListOf(loaded)), Listing(FoundListOf(app)));
    EXPECT_EQ(loaded.scaninfo.m_bScanInfoReadOk, 1);
    EXPECT_EQ(loaded.scaninfo.m_bScanInfoLoadFailed, 0);
    EXPECT_EQ(loaded.scan.m_bScanHasResults, 1);

    // The engine got its data back and the counters of every record.
    auto& ctx = static_cast<FakeScanEngine::Context&>(*loaded.scan.m_pEngineContext);
    EXPECT_EQ(ctx.data, static_cast<FakeScanEngine::Context&>(*app.scan.m_pEngineContext).data);
    EXPECT_EQ(ctx.counters.foundEntries, 10);
    EXPECT_EQ(ctx.counters.foundFolders, 4);
    EXPECT_EQ(ctx.counters.foundFiles, 6);

    // Drive list and source node with their details.
    ASSERT_EQ(CountDriveNodes(loaded.source.m_pDriveList), 3u);
    const DriveNode* disk = loaded.source.m_pDriveList;
    ASSERT_TRUE(disk->Disk() && disk->Disk()->identity);
    EXPECT_EQ(disk->Disk()->identity->model, "MODEL-X 512");
    ASSERT_EQ(disk->Disk()->identity->attributes.size(), 2u);
    EXPECT_EQ(disk->Disk()->identity->attributes[1].name, "Temperature");
    const DriveNode* lost = disk->next->next;
    ASSERT_TRUE(lost->Volume());
    EXPECT_EQ(lost->Volume()->deepData, (std::vector<uint32_t>{17, 18, 4000}));
    const DriveNode* src = loaded.source.m_pCurrentDrive;
    ASSERT_TRUE(src && src == loaded.source.m_pExtraDrive && src->Volume());
    EXPECT_EQ(src->Volume()->startSector, 2048u);
    EXPECT_EQ(src->Volume()->label, "DATA");

    // Saved again from the loaded scan: the same bytes.
    loaded.scaninfo.m_szScanDate = app.scaninfo.m_szScanDate;
    const fs::path second = dir.path() / "again.img";
    ASSERT_EQ(SaveScanInfo(ScanInfoSaveRequestOf(loaded, second.string(), nullptr)), ScanInfoSave::Saved);
    std::vector<uint8_t> a = ReadBytes(first), b = ReadBytes(second);
    ASSERT_EQ(a.size(), b.size());
    // Only the trailer's path differs (the file's own name).
    const auto diff = std::mismatch(a.begin(), a.end() - 1024, b.begin());
    EXPECT_EQ(diff.first, a.end() - 1024) << "first difference at " << (diff.first - a.begin());
}

// A damaged scan's entries that the console does not show (attribute 0,
// neither folder nor file, a folder marked as a group node) and the scan's
// own counts, which the item records do not give back, survive a load and a
// save: the same bytes up to the trailer. A scan made after the load is
// saved from its own results.
TEST_F(ScanInfoTest, LoadedDamagedScanSavesTheSameBytesAgain) {
    FakeScanEngine::attrZeroRecords = 1;  // counted by the engine, never filed
    AppState app;
    Scan(app);
    std::vector<uint8_t> b = ReadBytes(Saved(app));
    const size_t items = 1024 + 41 + (532 + 287 + 94 + 196) + (532 + 407) + (532 + 407 + 12) + (532 + 407);
    const size_t afterRoot = items + kScanInfoItemHeader + 2 * size_t{b[items]};
    const size_t second = afterRoot + kScanInfoItemHeader + 2 * size_t{b[afterRoot]};
    const std::vector<uint8_t> record(b.begin() + static_cast<long>(afterRoot), b.begin() + static_cast<long>(second));
    std::vector<uint8_t> garbage;
    struct Garbage {
        uint8_t attr;   // item byte 44
        uint8_t group;  // low nibble of item byte 67
    };
    for (const Garbage g : {Garbage{0, 0}, Garbage{0x01, 0}, Garbage{FOUND_ATTR_FOLDER, 0x03}}) {
        std::vector<uint8_t> r = record;
        r[1 + 44] = g.attr;
        r[1 + 67] = static_cast<uint8_t>((r[1 + 67] & 0xF0) | g.group);
        garbage.insert(garbage.end(), r.begin(), r.end());
    }
    b.insert(b.begin() + static_cast<long>(second), garbage.begin(), garbage.end());
    Reseal(b);  // as a scan of a damaged volume is written
    const fs::path damaged = dir.path() / "damaged.img";
    WriteBytes(damaged, b);

    AppState loaded;
    Prepare(loaded);
    ASSERT_EQ(Load(loaded, damaged), 1);
    // Saved as loaded, and again after a page chose another drive (the
    // scan's source stays the loaded one).
    for (DriveNode* chosen : {loaded.source.m_pCurrentDrive, loaded.source.m_pDriveList}) {
        loaded.source.m_pCurrentDrive = chosen;
        const fs::path again = dir.path() / "again.img";
        ASSERT_EQ(SaveScanInfo(ScanInfoSaveRequestOf(loaded, again.string(), nullptr)), ScanInfoSave::Saved);
        const std::vector<uint8_t> a = ReadBytes(again);
        ASSERT_EQ(a.size(), b.size());
        const auto diff = std::mismatch(b.begin(), b.end() - 1024, a.begin());
        EXPECT_EQ(diff.first, b.end() - 1024) << "first difference at " << (diff.first - b.begin());
    }

    // A new scan in the same state replaces what was loaded.
    FakeScanEngine::files = 2;
    loaded.source.m_pCurrentDrive = BuildDrives(loaded);
    loaded.scan.m_nScanMode = SCAN_QUICK;
    ScanThreadOptions options;
    ScanThreadProc(loaded, progress, options);
    const std::vector<uint8_t> fresh = ReadBytes(Saved(loaded, "fresh.img"));
    ASSERT_GT(fresh.size(), 1024u);
    EXPECT_EQ(bytes::Le32(fresh, hdr::kEntryCount), 1u + 3 + 2);  // the root, 3 folders, 2 files
}

// A record with attribute 0 is counted as an entry and not shown.
TEST_F(ScanInfoTest, AttributeZeroRecordIsCountedNotShown) {
    AppState app;
    Scan(app);
    std::vector<uint8_t> b = ReadBytes(Saved(app));
    size_t pos = 1024 + 41 + (532 + 287 + 94 + 196) + (532 + 407) + (532 + 407 + 12) + (532 + 407);
    for (int i = 0; i < 5; ++i) pos += kScanInfoItemHeader + 2 * size_t{b[pos]};  // the root and 4 more
    ASSERT_EQ(b[pos + 1 + 44], FOUND_ATTR_FILE);
    b[pos + 1 + 44] = 0;
    Reseal(b);  // as the engine would have written the record
    WriteBytes(dir.path() / "zero.img", b);

    AppState loaded;
    Prepare(loaded);
    ASSERT_EQ(Load(loaded, dir.path() / "zero.img"), 1);
    auto& ctx = static_cast<FakeScanEngine::Context&>(*loaded.scan.m_pEngineContext);
    EXPECT_EQ(ctx.counters.foundEntries, 9);
    EXPECT_EQ(ctx.counters.foundFiles, 4);
    EXPECT_EQ(ctx.counters.foundBytes, 1003u + 1009 + 1012 + 1015);
    EXPECT_EQ(Listing(FoundListOf(loaded)).size(), Listing(FoundListOf(app)).size() - 1);
    EXPECT_EQ(progress.Snapshot().text1214, "9 " + LoadString(IDS_ENTRIES_FOUND));  // every record counts
}

// A loaded scan is saved again from its file, held open since the load: the
// same bytes after the file was moved away; once its bytes were written over
// in place, the save fails, says so and leaves no file.
TEST_F(ScanInfoTest, LoadedScanSavesAgainFromItsFileUntilWrittenOver) {
    FakeScanEngine::attrZeroRecords = 0;
    AppState app;
    Scan(app);
    const fs::path first = Saved(app);
    const std::vector<uint8_t> original = ReadBytes(first);
    AppState loaded;
    Prepare(loaded);
    ASSERT_EQ(Load(loaded, first), 1);

    const fs::path moved = dir.path() / "moved.img";
    fs::rename(first, moved);
    const fs::path again = dir.path() / "again.img";
    ASSERT_EQ(SaveScanInfo(ScanInfoSaveRequestOf(loaded, again.string(), nullptr)), ScanInfoSave::Saved);
    const std::vector<uint8_t> a = ReadBytes(again);
    ASSERT_EQ(a.size(), original.size());
    EXPECT_TRUE(std::equal(original.begin(), original.end() - 1024, a.begin()));

    {  // a byte of the last item record's name
        std::fstream f(moved, std::ios::in | std::ios::out | std::ios::binary);
        const size_t at = original.size() - 1024 - 1;
        f.seekp(static_cast<std::streamoff>(at));
        f.put(static_cast<char>(original[at] ^ 0x20));
    }
    const fs::path third = dir.path() / "third.img";
    EXPECT_EQ(SaveScanInfo(ScanInfoSaveRequestOf(loaded, third.string(), nullptr)), ScanInfoSave::WriteFailed);
    EXPECT_FALSE(fs::exists(third));
    EXPECT_NE(loaded.m_log.LogText().find("written over since the load: " + first.string()), std::string::npos)
        << loaded.m_log.LogText();
}

// The byte that tells the loader not to look for the source disk is set only
// where there is no local disk to look for.
TEST_F(ScanInfoTest, NoDiskSearchOnlyWhereNoLocalDiskHoldsTheSource) {
    const auto volume = [](uint8_t kind, uint8_t diskByte, uint8_t slot) {
        auto* n = new DriveNode;
        n->id = 400;
        n->kind = kind;
        VolumeDetail v;
        v.diskByte = diskByte;
        v.letterIndex = slot;
        v.startSector = 2048;
        v.sectorCount = 4000;
        v.fsCode = FS_CODE_FAT16;
        n->detail = v;
        return n;
    };
    const auto disk = [](uint8_t kind, uint8_t driveByte) {
        auto* n = new DriveNode;
        n->id = 400;
        n->kind = kind;
        DiskDetail d;
        d.driveByte = driveByte;
        d.sectorCount = 1 << 20;
        n->detail = d;
        return n;
    };
    struct Case {
        const char* what;
        std::function<DriveNode*()> source;
        uint8_t noSearch;
    } cases[] = {
        {"volume of the fixed disk", [&] { return volume(NODE_VOLUME, 0x81, 3); }, 0},
        {"lost volume of the fixed disk", [&] { return volume(NODE_LOST_QUICK, 0x81, 0); }, 0},
        {"deep-found lost volume", [&] { return volume(NODE_LOST_DEEP, 0x81, 0); }, 0},
        {"the fixed disk itself", [&] { return disk(NODE_FIXED_DISK, 0x81); }, 0},
        {"a removable disk", [&] { return disk(NODE_REMOVABLE_DISK, 0x82); }, 0},
        {"removable volume read through its slot", [&] { return volume(NODE_VOLUME, 5, 5); }, 1},
        {"volume without a parent disk", [&] { return volume(NODE_VOLUME, 9, 9); }, 1},
        {"volume image", [&] { return volume(NODE_VOLUME_IMAGE, 0x81, 0); }, 1},
        {"partition of a disk image", [&] { return volume(NODE_IMAGE_VOLUME, 0, 0); }, 1},
        {"lost volume in an image", [&] { return volume(NODE_IMAGE_LOST_QUICK, DISK_BYTE_LOST_IN_IMAGE, 0); }, 1},
        {"disk image", [&] { return disk(NODE_DISK_IMAGE, 0x81); }, 1},
        {"RAID volume", [&] { return volume(NODE_RAID_VOLUME, DRIVE_BYTE_RAID, 0); }, 1},
        {"remote volume", [&] { return volume(NODE_REMOTE_VOLUME, 0x81, 0); }, 1},
    };
    for (const Case& c : cases) {
        AppState app;
        Prepare(app);
        BuildDrives(app);
        DriveNode* src = AppendDriveNode(app.source.m_pDriveList, c.source());
        app.source.m_pCurrentDrive = src;
        app.scan.m_nScanMode = SCAN_QUICK;
        ScanThreadOptions options;
        ScanThreadProc(app, progress, options);
        const std::vector<uint8_t> b = ReadBytes(Saved(app));
        ASSERT_GT(b.size(), 1024u) << c.what;
        EXPECT_EQ(b[hdr::kNoDiskSearch], c.noSearch) << c.what;
        EXPECT_EQ(b[hdr::kSourceKind], src->kind) << c.what;
    }
}

TEST_F(ScanInfoTest, ImageSourceKeepsItsGeometry) {
    AppState app;
    Prepare(app);
    BuildDrives(app);
    auto* img = new DriveNode;
    img->id = 300;
    img->kind = NODE_IMAGE_VOLUME;
    img->imagePath = "/images/card.img";
    VolumeDetail v;
    v.startSector = 63;
    v.sectorCount = 4000;
    v.fsCode = FS_CODE_FAT16;
    img->detail = v;
    AppendDriveNode(app.source.m_pDriveList, img);
    app.source.m_pCurrentDrive = img;
    app.scan.m_nScanMode = SCAN_QUICK;
    ScanThreadOptions options;
    ScanThreadProc(app, progress, options);
    const fs::path file = Saved(app);

    AppState loaded;
    Prepare(loaded);
    ASSERT_EQ(Load(loaded, file), 1);
    const DriveNode* src = loaded.source.m_pCurrentDrive;
    ASSERT_TRUE(src && src->Volume());
    EXPECT_EQ(src->kind, NODE_IMAGE_VOLUME);
    EXPECT_EQ(src->imagePath, "/images/card.img");
    EXPECT_EQ(src->Volume()->startSector, 63u);
    EXPECT_EQ(src->Volume()->sectorCount, 4000u);
}

// A refused file leaves the current scan as it was.
TEST_F(ScanInfoTest, DamagedFilesAreRefusedAndChangeNothing) {
    AppState app;
    Scan(app);
    const std::vector<uint8_t> good = ReadBytes(Saved(app));
    // Where the item section starts: header, data, drive list and source node as in SavedFileLayout.
    const size_t items = 1024 + 41 + (532 + 287 + 94 + 196) + (532 + 407) + (532 + 407 + 12) + (532 + 407);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"second signature one byte off", [](auto& b) { b[hdr::kSignature2 + 10] ^= 1; }},
        {"first signature one byte off", [](auto& b) { b[hdr::kSignature1] ^= 0x20; }},
        {"cut by one byte", [](auto& b) { b.pop_back(); }},
        {"cut inside the items", [&](auto& b) { b.resize(items + 30); }},
        {"cut inside the drive list", [](auto& b) { b.resize(1024 + 41 + 600 + 1024); }},
        // The same cuts with the trailer kept: the section checks refuse them.
        {"drive list cut, trailer kept", [](auto& b) { b.erase(b.begin() + 1024 + 41 + 600, b.end() - 1024); }},
        {"source node cut, trailer kept", [&](auto& b) { b.erase(b.begin() + items - 100, b.end() - 1024); }},
        {"last item cut, trailer kept", [](auto& b) { b.erase(b.end() - 1024 - 5, b.end() - 1024); }},
        {"only a header", [](auto& b) { b.resize(1024); }},
        {"trailer of another kind", [](auto& b) { b[b.size() - 1024 + kInfoKindOffset] = INFO_KIND_DISK_IMAGE; }},
        {"name length grown", [&](auto& b) { b[items] = 200; }},
        {"name length shrunk", [&](auto& b) { b[items] -= 1; }},
        {"node count grown", [](auto& b) { b[hdr::kNodeCount] = 200; }},
        {"attribute count grown", [](auto& b) { b[1024 + 41 + 532 + 287 + 93] = 250; }},
        {"extent count grown", [](auto& b) { b[1024 + 41 + 532 + 287 + 94 + 196 + 532 + 407 + 532 + 321 + 3] = 0x40; }},
        {"engine data length grown", [](auto& b) { b[1024 + 3] = 0x7F; }},
        {"no file system named", [](auto& b) { b[hdr::kFatSectorsPerCluster] = 0; }},
        {"no item records", [&](auto& b) { b.erase(b.begin() + static_cast<long>(items), b.end() - 1024); }},
    };
    const std::vector<std::string> before = Listing(FoundListOf(app));
    const EngineContext* ctxBefore = app.scan.m_pEngineContext.get();
    const DriveNode* drivesBefore = app.source.m_pDriveList;
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        c.damage(bad);
        ASSERT_NE(bad, good) << c.what;
        const fs::path p = dir.path() / "bad.img";
        WriteBytes(p, bad);
        app.scaninfo.m_bScanInfoLoadFailed = 0;
        app.scaninfo.m_bScanInfoReadOk = 1;
        EXPECT_EQ(Load(app, p), 0) << c.what;
        EXPECT_EQ(app.scaninfo.m_bScanInfoLoadFailed, 1) << c.what;
        EXPECT_EQ(app.scaninfo.m_bScanInfoReadOk, 0) << c.what;
        EXPECT_EQ(Listing(FoundListOf(app)), before) << c.what;
        EXPECT_EQ(app.scan.m_pEngineContext.get(), ctxBefore) << c.what;
        EXPECT_EQ(app.source.m_pDriveList, drivesBefore) << c.what;
    }
}

// One bit changed in a saved scan (as in the field: an item's size 49 that
// reads 53) refuses the file: the load names the part whose checksum fails,
// on screen (string 352 and the damage) and in the log, and changes nothing.
// Every byte of the file is tried. A file written before checksums loads.
TEST_F(ScanInfoTest, OneBitChangedAnywhereRefusesTheFileNamingTheDamage) {
    AppState app;
    Scan(app);
    const std::vector<uint8_t> good = ReadBytes(Saved(app));
    const size_t items = 1024 + 41 + (532 + 287 + 94 + 196) + (532 + 407) + (532 + 407 + 12) + (532 + 407);
    const size_t firstFile = items + kScanInfoItemHeader + 2 * size_t{good[items]};
    const size_t trailer = good.size() - 1024;
    EXPECT_EQ(bytes::Le64(good, trailer + tr::kDriveRecordsAt), 1024u + 41);
    EXPECT_EQ(bytes::Le64(good, trailer + tr::kItemRecordsAt), items);
    const std::vector<std::string> before = Listing(FoundListOf(app));
    const EngineContext* ctxBefore = app.scan.m_pEngineContext.get();
    const fs::path file = dir.path() / "flipped.img";
    // What the load says of a file; 1 when it loaded.
    const auto load = [&](const std::vector<uint8_t>& b, std::string& why) {
        WriteBytes(file, b);
        app.m_log.ClearLogText();
        const size_t asked = questions.Questions().size();
        const int result = Load(app, file);
        why = questions.Questions().size() > asked ? questions.Questions().back().text : std::string();
        return result;
    };

    struct Case {
        const char* what;
        size_t at;
        int bit;
        const char* damage;
    } cases[] = {
        {"an item's size", firstFile + 1 + found_record::kSize, 2, "item records do not match their"},
        {"an item's name", trailer - 1, 0, "item records do not match their"},
        {"the entry count in the header", hdr::kEntryCount, 0, "header does not match its"},
        {"the engine's data", 1024 + 7, 7, "engine data does not match its"},
        {"a SMART attribute", 1024 + 41 + 532 + 287 + 94 + 20, 1, "drive records do not match their"},
        {"the source node's start sector", items - 407 + 277, 3, "drive records do not match their"},
        {"the trailer's date", trailer + 4, 1, "trailer does not match its"},
        {"the mark of the checksums", trailer + tr::kChecksumMark, 5, "trailer does not match its"},
        {"a section's checksum", trailer + tr::kSectionCrcs + 13, 0, "trailer does not match its"},
        {"the trailer's checksum", trailer + tr::kTrailerCrc + 3, 6, "trailer does not match its"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        b[c.at] ^= static_cast<uint8_t>(1u << c.bit);
        std::string why;
        app.scaninfo.m_bScanInfoLoadFailed = 0;
        EXPECT_EQ(load(b, why), 0);
        const std::string damage = std::string("the file's ") + c.damage + " checksum";
        EXPECT_EQ(why, LoadString(IDS_CANNOT_OPEN_SCAN_INFO) + "\n\n" + damage);
        EXPECT_NE(app.m_log.LogText().find("Scan information not loaded (" + damage + "): " + file.string()),
                  std::string::npos)
            << app.m_log.LogText();
        EXPECT_EQ(app.scaninfo.m_bScanInfoLoadFailed, 1);
        EXPECT_EQ(app.scan.m_pEngineContext.get(), ctxBefore);
        EXPECT_EQ(Listing(FoundListOf(app)), before);
    }
    // Every byte: the check finds the damage (a load of every 50th).
    {
        WriteBytes(file, good);
        const UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd);
        for (size_t at = 0; at < good.size(); ++at) {
            const uint8_t flipped = static_cast<uint8_t>(good[at] ^ (1u << (at % 8)));
            ASSERT_EQ(::pwrite(fd.Get(), &flipped, 1, static_cast<off_t>(at)), 1);
            EXPECT_NE(ScanInfoDamage(fd.Get(), good.size()), "") << "byte " << at;
            ASSERT_EQ(::pwrite(fd.Get(), &good[at], 1, static_cast<off_t>(at)), 1);
        }
        EXPECT_EQ(ScanInfoDamage(fd.Get(), good.size()), "");
    }
    // The load names the damaged part wherever the bit is: also in the
    // signatures, the engine's fields and the trailer's kind, which would
    // otherwise make the file look like no saved scan at all.
    std::vector<size_t> loads;
    for (size_t at = 0; at < good.size(); at += 50) loads.push_back(at);
    for (size_t i = 0; i < sizeof kScanInfoSignature1; ++i) loads.push_back(kSignature1Offset + i);
    for (size_t i = 0; i < sizeof kScanInfoSignature2; ++i) loads.push_back(kSignature2Offset + i);
    for (size_t at : {hdr::kFatSectorsPerCluster, hdr::kSectorsPerCluster16, hdr::kSectorsPerCluster16 + 1})
        loads.push_back(at);
    loads.push_back(trailer + kInfoKindOffset);
    for (size_t at : loads) {
        for (int bit = 0; bit < 8; bit += (at % 50 == 0 ? 8 : 1)) {
            std::vector<uint8_t> b = good;
            b[at] ^= static_cast<uint8_t>(1u << (at % 50 == 0 ? at % 8 : static_cast<size_t>(bit)));
            std::string why;
            ASSERT_EQ(load(b, why), 0) << "byte " << at;
            EXPECT_EQ(why.rfind(LoadString(IDS_CANNOT_OPEN_SCAN_INFO) + "\n\nthe file's ", 0), 0u)
                << "byte " << at << " bit " << bit << ": " << why << app.m_log.LogText();
        }
    }

    // Written before checksums: loads, and is saved again with them.
    std::vector<uint8_t> older = good;
    StripChecksums(older);
    AppState loaded;
    Prepare(loaded);
    WriteBytes(file, older);
    ASSERT_EQ(Load(loaded, file), 1);
    EXPECT_EQ(Listing(FoundListOf(loaded)), before);
    loaded.scaninfo.m_szScanDate = app.scaninfo.m_szScanDate;
    const fs::path again = dir.path() / "again.img";
    ASSERT_EQ(SaveScanInfo(ScanInfoSaveRequestOf(loaded, again.string(), nullptr)), ScanInfoSave::Saved);
    const std::vector<uint8_t> a = ReadBytes(again);
    ASSERT_EQ(a.size(), good.size());
    EXPECT_TRUE(std::equal(a.begin() + static_cast<long>(trailer + tr::kChecksumMark), a.end() - 4,
                           good.begin() + static_cast<long>(trailer + tr::kChecksumMark)));
}

// The drive a load reads must hold the scanned volume: another first sector
// there (another volume found under the same disk identity), another disk
// size, or a first sector that can no longer be read refuse the load with
// string 285 and leave the current scan as it was. A volume whose first
// sector could not be read when the scan was saved either loads; so does a
// file written before volumes were stamped, where the sector can be read.
TEST_F(ScanInfoTest, LoadRefusesAnotherVolumeOnTheDriveFound) {
    const auto otherSector = [] { FakeScanEngine::firstSector = FakeScanEngine::PatternSector(2); };
    const auto otherSize = [] { FakeScanEngine::diskSectors += 8; };
    const auto unreadable = [] { FakeScanEngine::diskSectors = 0; };
    const auto noStamp = [](std::vector<uint8_t>& b) {  // a file written before stamps (and checksums)
        std::fill(b.begin() + hdr::kLostStampKind, b.begin() + hdr::kLostStampEnd, 0);
        std::fill(b.begin() + hdr::kVolumeStampKind, b.begin() + hdr::kStampFieldsEnd, 0);
        StripChecksums(b);
    };
    struct Case {
        const char* what;
        std::function<void()> atSave, atLoad;  // the fake disk then
        std::function<void(std::vector<uint8_t>&)> edit;
        int result;
    } cases[] = {
        {"the same volume", {}, {}, {}, 1},
        {"another first sector", {}, otherSector, {}, 0},
        {"another disk size", {}, otherSize, {}, 0},
        {"first sector unreadable now", {}, unreadable, {}, 0},
        {"first sector unreadable then and now", unreadable, {}, {}, 1},
        {"no stamp in the file", {}, {}, noStamp, 1},
        {"no stamp in the file, sector unreadable", {}, unreadable, noStamp, 0},
    };
    for (const Case& c : cases) {
        FakeScanEngine::Register();
        if (c.atSave) c.atSave();
        AppState app;
        Scan(app);
        std::vector<uint8_t> b = ReadBytes(Saved(app));
        if (c.edit) c.edit(b);
        const fs::path file = dir.path() / "edited.img";
        WriteBytes(file, b);
        if (c.atLoad) c.atLoad();

        const std::vector<std::string> before = Listing(FoundListOf(app));
        const EngineContext* ctxBefore = app.scan.m_pEngineContext.get();
        const size_t asked = questions.Questions().size();
        EXPECT_EQ(Load(app, file), c.result) << c.what;
        if (c.result == 1) {
            EXPECT_NE(app.scan.m_pEngineContext.get(), ctxBefore) << c.what;
            EXPECT_EQ(app.scaninfo.m_bScanInfoLoadFailed, 0) << c.what;
            continue;
        }
        ASSERT_EQ(questions.Questions().size(), asked + 1) << c.what;
        EXPECT_EQ(questions.Questions().back().text, LoadString(IDS_SOURCE_DRIVE_NOT_FOUND)) << c.what;
        EXPECT_EQ(app.scaninfo.m_bScanInfoLoadFailed, 1) << c.what;
        EXPECT_EQ(app.scan.m_pEngineContext.get(), ctxBefore) << c.what;
        EXPECT_EQ(Listing(FoundListOf(app)), before) << c.what;
    }
}

TEST_F(ScanInfoTest, EngineRefusalAndMissingFile) {
    AppState app;
    Scan(app);
    const fs::path file = Saved(app);
    const size_t records = FoundListOf(app).Count();

    FakeScanEngine::refuseRestore = 1;
    EXPECT_EQ(Load(app, file), 0);
    EXPECT_EQ(app.scaninfo.m_bScanInfoLoadFailed, 1);
    EXPECT_EQ(app.source.m_bDrivesChanged, 1);
    EXPECT_EQ(FoundListOf(app).Count(), records);

    // A file that cannot be opened: string 352, nothing else changes.
    app.scaninfo.m_bScanInfoLoadFailed = 0;
    app.scaninfo.m_bScanInfoReadOk = 1;
    EXPECT_EQ(Load(app, dir.path() / "none.img"), 0);
    ASSERT_FALSE(questions.Questions().empty());
    EXPECT_EQ(questions.Questions().back().text, LoadString(IDS_CANNOT_OPEN_SCAN_INFO));
    EXPECT_EQ(app.scaninfo.m_bScanInfoLoadFailed, 0);
    EXPECT_EQ(app.scaninfo.m_bScanInfoReadOk, 1);
    EXPECT_EQ(FoundListOf(app).Count(), records);
    EXPECT_FALSE(IsLoadableScanInfo((dir.path() / "none.img").string()));
}

TEST_F(ScanInfoTest, StopAfterTheRootKeepsTheRootOnly) {
    AppState app;
    Scan(app);
    const fs::path file = Saved(app);
    AppState loaded;
    Prepare(loaded);
    loaded.scan.m_nScanMode = SCAN_SAVED_INFO;
    ScanThreadOptions options;
    int result = -1;
    options.loadScanInfo = [&](AppState& a) {
        // The user's Stop arrives once the load runs: the worker polls after each record.
        struct StopAtRoot : IFoundListObserver {
            AppState& a;
            explicit StopAtRoot(AppState& s) : a(s) {}
            void OnFoundRowsAppended(FoundHandle, FoundHandle) override {}
            void OnFoundListReset() override { a.scan.m_bAbort = 1; }
            void OnFoundViewChanged(int) override {}
        } stop(a);
        FoundListOf(a).AddObserver(&stop);
        result = LoadScanInfo(ScanInfoLoadRequestOf(a, file.string()));
        FoundListOf(a).RemoveObserver(&stop);
    };
    ScanThreadProc(loaded, progress, options);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(FoundListOf(loaded).Count(), 1u);
    EXPECT_NE(loaded.m_log.LogText().find(LoadString(IDS_PROCESS_ABORTED_BY_USER)), std::string::npos);
}

TEST_F(ScanInfoTest, FailedSavesKeepTheOldFileAndAddNoHistory) {
    AppState app;
    Scan(app);
    const fs::path file = dir.path() / "scan.img";
    WriteBytes(file, {1, 2, 3});
    for (int at : {0, 1}) {
        FakeScanEngine::failWriteAt = at;
        EXPECT_EQ(SaveScanInfo(ScanInfoSaveRequestOf(app, file.string(), nullptr)), ScanInfoSave::WriteFailed) << at;
        EXPECT_EQ(ReadBytes(file), (std::vector<uint8_t>{1, 2, 3})) << at;
    }
    FakeScanEngine::failWriteAt = -1;
    EXPECT_EQ(SaveScanInfo(ScanInfoSaveRequestOf(app, (dir.path() / "no-such-folder" / "x.img").string(), nullptr)),
              ScanInfoSave::CannotCreate);
    EXPECT_EQ(SaveScanInfo(ScanInfoSaveRequestOf(app, (dir.path() / std::string(300, 'p')).string(), nullptr)),
              ScanInfoSave::PathTooLong);
    EXPECT_TRUE(app.scaninfo.m_infoRecords.empty());
    EXPECT_FALSE(fs::exists(dir.path() / "hInfo"));
    // Only the old file is left in the folder (no temporary file).
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename() != "config") ++entries;
    EXPECT_EQ(entries, 1u);

    AppState empty;
    EXPECT_EQ(SaveScanInfo(ScanInfoSaveRequestOf(empty, file.string(), nullptr)), ScanInfoSave::NoScan);

    // A scan that found nothing has no root (a raw scan files it with its
    // first find): no file without item records is written, none recorded.
    FoundListOf(app).DeleteAllFound();
    EXPECT_EQ(SaveScanInfo(ScanInfoSaveRequestOf(app, file.string(), nullptr)), ScanInfoSave::NoScan);
    EXPECT_EQ(ReadBytes(file), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(app.scaninfo.m_infoRecords.empty());
    EXPECT_FALSE(fs::exists(dir.path() / "hInfo"));
}

TEST(ScanInfoFormat, EngineChoiceFromHeader) {
    struct Case {
        const char* what;
        std::function<void(std::span<uint8_t>)> fill;
        EngineKind kind;
    } cases[] = {
        {"FAT sectors per cluster", [](auto h) { h[hdr::kFatSectorsPerCluster] = 8; }, EngineKind::Fat},
        {"exFAT", [](auto h) { bytes::PutLe16(h, hdr::kSectorsPerCluster16, 8), h[hdr::kFsCode] = 3; },
         EngineKind::Exfat},
        {"NTFS by $MFT sector", [](auto h) { bytes::PutLe64(h, hdr::kMftSector, 16); }, EngineKind::Ntfs},
        {"NTFS by record index", [](auto h) { bytes::PutLe32(h, hdr::kRecordIndexCount, 2); }, EngineKind::Ntfs},
        {"NTFS by file-system code", [](auto h) { h[hdr::kFsCode] = FS_CODE_NTFS; }, EngineKind::Ntfs},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> h(1024, 0);
        c.fill(h);
        EXPECT_EQ(EngineOfHeader(h), c.kind) << c.what;
    }
}

}  // namespace
}  // namespace morvane
