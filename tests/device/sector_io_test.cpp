// ReadWriteSectors routing and local reads: small generated images for the
// edge cases, the sample disk fixture for whole-disk and volume reads, and a
// read-only loop device over it when running as root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "app/AppState.h"
#include "app/DriveListBuilder.h"
#include "device/BlockSource.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/SourceKinds.h"
#include "device/DeviceMap.h"
#include "platform/RawDevice.h"

namespace morvane {
namespace {

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> data(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return data;
}

std::string WriteRandomFile(const test::TempDir& dir, const std::string& name, size_t size, unsigned seed) {
    std::vector<uint8_t> data(size);
    std::mt19937 rng(seed);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string path = (dir.path() / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return path;
}

// One disk (the file) and one volume inside it at sector 8, 16 sectors long.
DeviceMap MapOfFile(const std::string& path, uint64_t size) {
    DeviceMap map;
    DiskEntry d;
    d.driveByte = 0x80;
    d.devicePath = path;
    d.isImage = true;
    d.sizeBytes = size;
    map.disks.push_back(d);
    VolumeEntry v;
    v.slot = 0;
    v.parentDiskByte = 0x80;
    v.devicePath = path;
    v.offset = 8 * 512;
    v.startOnDisk = 8 * 512;
    v.sizeBytes = 16 * 512;
    v.isImage = true;
    map.volumes.push_back(v);
    return map;
}

class SectorIOTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = WriteRandomFile(dir, "disk.img", 64 * 512 + 100, 7);
        bytes = ReadFileBytes(path);
        SetDeviceMap(MapOfFile(path, bytes.size()));
    }
    test::TempDir dir;
    std::string path;
    std::vector<uint8_t> bytes;
    AppState app;
};

TEST_F(SectorIOTest, LocalDiskAndVolumeReads) {
    std::vector<uint8_t> buf(4 * 512);
    ASSERT_NE(ReadWriteSectors(app.source.m_nSourceKind, false, 4 * 512, 0x80, 3, buf.data()), 0);
    EXPECT_EQ(0, std::memcmp(buf.data(), bytes.data() + 3 * 512, buf.size()));
    // Volume slot 0 starts at sector 8 of the file.
    ASSERT_NE(ReadWriteSectors(app.source.m_nSourceKind, false, 512, 0, 2, buf.data()), 0);
    EXPECT_EQ(0, std::memcmp(buf.data(), bytes.data() + 10 * 512, 512));
    // Odd byte counts are allowed.
    ASSERT_NE(ReadWriteSectors(app.source.m_nSourceKind, false, 100, 0x80, 1, buf.data()), 0);
    EXPECT_EQ(0, std::memcmp(buf.data(), bytes.data() + 512, 100));
}

TEST_F(SectorIOTest, ShortAndOutOfRangeReadsFailWithoutTouchingPastTheEnd) {
    std::vector<uint8_t> buf(1024, 0xEE);
    // Sector 64 holds only 100 bytes: a whole-sector read is short, so it fails.
    EXPECT_EQ(ReadWriteSectors(app.source.m_nSourceKind, false, 512, 0x80, 64, buf.data()), 0);
    EXPECT_NE(ReadWriteSectors(app.source.m_nSourceKind, false, 100, 0x80, 64, buf.data()), 0);
    EXPECT_EQ(ReadWriteSectors(app.source.m_nSourceKind, false, 512, 0x80, 65, buf.data()), 0);
    // A read that would run past the volume's end fails although the file goes on.
    EXPECT_EQ(ReadWriteSectors(app.source.m_nSourceKind, false, 1024, 0, 15, buf.data()), 0);
    EXPECT_NE(ReadWriteSectors(app.source.m_nSourceKind, false, 512, 0, 15, buf.data()), 0);
    EXPECT_EQ(ReadWriteSectors(app.source.m_nSourceKind, false, 512, 0, 16, buf.data()), 0);
    // Huge sector numbers do not wrap around.
    EXPECT_EQ(ReadWriteSectors(app.source.m_nSourceKind, false, 512, 0x80, UINT64_MAX / 512 + 5, buf.data()), 0);
    // Unknown drive bytes, empty transfers, null buffers.
    EXPECT_EQ(ReadWriteSectors(app.source.m_nSourceKind, false, 512, 0x85, 0, buf.data()), 0);
    EXPECT_EQ(ReadWriteSectors(app.source.m_nSourceKind, false, 512, 7, 0, buf.data()), 0);
    EXPECT_EQ(ReadWriteSectors(app.source.m_nSourceKind, false, 0, 0x80, 0, buf.data()), 0);
    EXPECT_EQ(ReadWriteSectors(app.source.m_nSourceKind, false, 512, 0x80, 0, nullptr), 0);
}

TEST_F(SectorIOTest, WritesNeedAWritableHandleOfTheCaller) {
    std::vector<uint8_t> buf(512, 0x5A);
    EXPECT_EQ(ReadWriteSectors(app.source.m_nSourceKind, true, 512, 0x80, 0, buf.data()), 0);  // no handle
    EXPECT_EQ(ReadWriteSectors(app.source.m_nSourceKind, true, 512, 0, 0, buf.data()), 0);
    auto ro = OpenDevice(0x80);
    ASSERT_TRUE(ro);
    EXPECT_TRUE(ro->readOnly);
    EXPECT_EQ(ReadWriteSectors(app.source.m_nSourceKind, true, 512, 0x80, 0, buf.data(), ro.get()), 0);
    EXPECT_EQ(ReadFileBytes(path), bytes);  // the source is untouched

    // A clone target opened for writing takes the write.
    std::string error;
    auto rw = OpenDeviceForWriting(0x80, &error);
    ASSERT_TRUE(rw) << error;
    ASSERT_NE(ReadWriteSectors(app.source.m_nSourceKind, true, 512, 0x80, 2, buf.data(), rw.get()), 0);
    auto after = ReadFileBytes(path);
    EXPECT_TRUE(std::all_of(after.begin() + 1024, after.begin() + 1536, [](uint8_t b) { return b == 0x5A; }));
}

TEST_F(SectorIOTest, CallerHandleOnAVolumeKeepsTheVolumeOffset) {
    auto h = OpenDevice(0);
    ASSERT_TRUE(h);
    std::vector<uint8_t> buf(512);
    ASSERT_NE(ReadWriteSectors(app.source.m_nSourceKind, false, 512, 0, 1, buf.data(), h.get()), 0);
    EXPECT_EQ(0, std::memcmp(buf.data(), bytes.data() + 9 * 512, 512));
    EXPECT_EQ(ReadWriteSectors(app.source.m_nSourceKind, false, 512, 0, 16, buf.data(), h.get()), 0);
    EXPECT_FALSE(OpenDevice(0x90));
}

// RAID and remote drive bytes are read through their own sources: the layer
// routes none of them, not even a byte that names a local disk, and writes
// nothing.
TEST_F(SectorIOTest, RaidAndRemoteBytesAreNotRouted) {
    std::vector<uint8_t> buf(512, 0xEE);
    for (int kind : {SOURCE_RAID, SOURCE_REMOTE}) {
        app.source.m_nSourceKind = kind;
        for (uint8_t drive : {uint8_t{0x80}, uint8_t{0}, uint8_t{0x12}, uint8_t{0xFF}}) {
            EXPECT_EQ(ReadWriteSectors(app.source.m_nSourceKind, false, 512, drive, 1, buf.data()), 0) << kind;
            auto rw = OpenDeviceForWriting(0x80);
            ASSERT_NE(rw, nullptr);
            EXPECT_EQ(ReadWriteSectors(app.source.m_nSourceKind, true, 512, 0x80, 1, buf.data(), rw.get()), 0) << kind;
        }
        EXPECT_EQ(buf, std::vector<uint8_t>(512, 0xEE)) << kind;
        EXPECT_FALSE(MakeDriveSource(kind, 0x80)->Read(1, buf.data(), 512)) << kind;
        EXPECT_EQ(MakeDriveSource(kind, 0x80)->LocalPath(), "") << kind;
    }
    EXPECT_EQ(ReadFileBytes(path), bytes);
}

// A drive source reads what ReadWriteSectors reads for its drive byte.
TEST_F(SectorIOTest, DriveSourcesReadAsTheLayerRoutes) {
    std::vector<uint8_t> buf(2 * 512), expected(2 * 512);
    // Local disk and volume: the same bytes as ReadWriteSectors, bounded alike.
    for (uint8_t drive : {uint8_t{0x80}, uint8_t{0}}) {
        DriveBlockSource source(SOURCE_LOCAL, drive);
        EXPECT_TRUE(source.HasHandle()) << int(drive);
        for (uint64_t sector : {0ull, 3ull, 14ull, 15ull, 63ull, 64ull}) {
            const bool layer = ReadWriteSectors(SOURCE_LOCAL, false, 1024, drive, sector, expected.data()) != 0;
            std::fill(buf.begin(), buf.end(), 0xEE);
            EXPECT_EQ(source.Read(sector, buf.data(), 1024), layer) << int(drive) << " " << sector;
            if (layer) {
                EXPECT_EQ(buf, expected) << int(drive) << " " << sector;
            }
        }
        EXPECT_TRUE(source.Present());
        EXPECT_EQ(source.LocalPath(), path);
    }
    EXPECT_EQ(DriveBlockSource(SOURCE_LOCAL, 0x80).SectorCount(), 64u);  // the route's whole sectors
    EXPECT_EQ(DriveBlockSource(SOURCE_LOCAL, 0).SectorCount(), 16u);
    DriveBlockSource absent(SOURCE_LOCAL, 0x85);
    EXPECT_FALSE(absent.Present());
    EXPECT_FALSE(absent.Read(0, buf.data(), 512));
}

TEST(MemoryBlockSource, ReadsOnlyWholeRangesInsideTheBytes) {
    std::vector<uint8_t> bytes(3 * 512 + 100);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    MemoryBlockSource source(bytes);
    EXPECT_EQ(source.SectorCount(), 3u);
    EXPECT_EQ(source.SectorSize(), 512u);
    struct Case {
        uint64_t sector;
        uint32_t count;
        bool ok;
    } cases[] = {
        {0, 512, true},         {2, 512, true}, {3, 100, true}, {3, 101, false},
        {2, 1024, false},       {4, 1, false},  {0, 0, false},  {UINT64_MAX / 512 + 1, 512, false},
        {UINT64_MAX, 1, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buf(c.count + 1, 0xEE);
        EXPECT_EQ(source.Read(c.sector, buf.data(), c.count), c.ok) << c.sector << " " << c.count;
        if (c.ok) {
            EXPECT_EQ(0, std::memcmp(buf.data(), bytes.data() + c.sector * 512, c.count));
        } else {
            EXPECT_EQ(buf[0], 0xEE) << "nothing copied";
        }
        EXPECT_EQ(buf[c.count], 0xEE) << "nothing past the count";
    }
}

TEST(DeviceLog, RaidAndRemoteReadsAreLoggedOnceThroughTheInstalledLog) {
    std::vector<std::string> lines;
    SetDeviceLog([&](std::string_view text) { lines.emplace_back(text); });
    uint8_t buf[512];
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ReadWriteSectors(SOURCE_RAID, false, 512, 0x80, 0, buf), 0);
        EXPECT_EQ(ReadWriteSectors(SOURCE_REMOTE, false, 512, 0x80, 0, buf), 0);
    }
    SetDeviceLog(nullptr);
    // Once per process: an earlier test of this binary may have used them up.
    EXPECT_LE(lines.size(), 2u);
    for (const std::string& l : lines) EXPECT_NE(l.find("is available"), std::string::npos) << l;
}

TEST_F(SectorIOTest, DiskQueriesAndImageSectors) {
    uint64_t count = 99;
    EXPECT_EQ(GetDiskSectorCount(0x80, count), 1);
    EXPECT_EQ(count, bytes.size() / 512);
    EXPECT_EQ(GetDiskSectorCount(0x81, count), 0);
    EXPECT_EQ(count, 0u);

    uint8_t fixed = 0, removable = 0;
    EXPECT_EQ(ScanPhysicalDisks(fixed, removable), 1);
    EXPECT_EQ(fixed, 1);
    EXPECT_EQ(removable, 0);
    EXPECT_TRUE(FixedDiskPresent(0));
    EXPECT_FALSE(FixedDiskPresent(1));

    uint8_t sector[512];
    EXPECT_EQ(ReadImageFileSector(5, sector, path), 1);
    EXPECT_EQ(0, std::memcmp(sector, bytes.data() + 5 * 512, 512));
    EXPECT_EQ(ReadImageFileSector(64, sector, path), 0);  // only 100 bytes left
    EXPECT_EQ(ReadImageFileSector(0, sector, ""), 0);
    EXPECT_EQ(ReadImageFileSector(0, sector, path + ".missing"), 0);
}

TEST(ScanPhysicalDisks, RemovableMediaAreCountedAsRemovable) {
    DeviceMap map;
    for (int n = 0; n < 3; ++n) {
        DiskEntry d;
        d.driveByte = static_cast<uint8_t>(0x80 + n);
        d.devicePath = "/nonexistent";
        d.removable = n == 1;  // an internal card reader reports removable media
        map.disks.push_back(d);
    }
    SetDeviceMap(map);
    DiskPresence p;
    EXPECT_EQ(ScanPhysicalDisks(p), 1);
    EXPECT_EQ(p.fixedCount, 2);
    EXPECT_EQ(p.removableCount, 1);
    EXPECT_TRUE(p.removable[1]);
    EXPECT_FALSE(p.fixed[1]);
}

// ---- the sample disk fixture ---------------------------------------------------------

struct PartitionRow {
    uint64_t start, sectors;
    std::string fs;
};

std::vector<PartitionRow> ReadPartitionsTsv(const std::string& path) {
    std::vector<PartitionRow> rows;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        int number;
        PartitionRow r;
        std::string type;
        if (f >> number >> r.start >> r.sectors >> type >> r.fs) rows.push_back(r);
    }
    return rows;
}

std::string BlkidLabel(const std::string& img, uint64_t startSector) {
    std::string cmd = "blkid -p -o value -s LABEL -O " + std::to_string(startSector * 512) + " '" + img +
                      "' 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

class SampleDisk : public ::testing::Test {
protected:
    void SetUp() override {
        img = test::FixtureImage("sample-disk.img").string();
        if (img.empty()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img");
        parts = ReadPartitionsTsv((test::FixtureDir() / "sample-disk.partitions.tsv").string());
        ASSERT_EQ(parts.size(), 3u);
        image = ReadFileBytes(img);
    }
    std::string img;
    std::vector<PartitionRow> parts;
    std::vector<uint8_t> image;
};

TEST_F(SampleDisk, DriveListThroughTheAttachedImage) {
    ::setenv(kAttachImagesEnv, img.c_str(), 1);
    AppState app;
    BuildDriveList(app);
    ::unsetenv(kAttachImagesEnv);

    // The image is the last disk of the map; find its node by route.
    const DriveNode* diskNode = nullptr;
    for (const DriveNode* n = app.source.m_pDriveList; n; n = n->next)
        if (n->Disk() && ResolveDriveByte(n->Disk()->driveByte).path == img) diskNode = n;
    ASSERT_NE(diskNode, nullptr);
    const DiskDetail* disk = diskNode->Disk();
    EXPECT_EQ(diskNode->kind, NODE_FIXED_DISK);
    EXPECT_EQ(disk->sectorCount, image.size() / 512);
    EXPECT_EQ(disk->sizeText, FormatSectorSize(image.size() / 512));
    EXPECT_EQ(disk->driveLetters.rfind("Drive: sample-disk.img#1 ", 0), 0u) << disk->driveLetters;
    EXPECT_GE(app.source.m_nFixedDiskCount, 1);

    std::vector<const DriveNode*> vols;
    uint16_t lastVolumeId = 256;
    for (const DriveNode* n = app.source.m_pDriveList; n; n = n->next) {
        if (const VolumeDetail* v = n->Volume()) {
            EXPECT_EQ(n->id, lastVolumeId + 1);  // ids count up from 257
            lastVolumeId = n->id;
            if (v->diskByte == disk->driveByte) vols.push_back(n);
        }
    }
    ASSERT_EQ(vols.size(), 3u);
    const char* fsNames[] = {"FAT32", "NTFS", "exFAT"};
    const uint8_t fsCodes[] = {FS_CODE_FAT32, FS_CODE_NTFS, FS_CODE_EXFAT};
    for (size_t i = 0; i < 3; ++i) {
        const VolumeDetail* v = vols[i]->Volume();
        SCOPED_TRACE(fsNames[i]);
        EXPECT_EQ(vols[i]->kind, NODE_VOLUME);
        EXPECT_EQ(v->fsName, fsNames[i]);
        EXPECT_EQ(v->fsCode, fsCodes[i]);
        EXPECT_EQ(v->startSector, parts[i].start);
        EXPECT_EQ(v->sectorCount, parts[i].sectors);
        EXPECT_EQ(v->endSector, parts[i].start + parts[i].sectors);
        EXPECT_EQ(v->typeText, "FIXED");
        EXPECT_EQ(v->multiExtent, 0);
        EXPECT_EQ(v->rootPath, "sample-disk.img#" + std::to_string(i + 1));
        const std::string label = BlkidLabel(img, parts[i].start);
        EXPECT_EQ(v->label, label.empty() ? "Local Disk" : label);
        EXPECT_EQ(v->totalBytes, parts[i].sectors * 512);  // not mounted: the partition's size
        EXPECT_EQ(v->sizeText, FormatVolumeSize(parts[i].sectors * 512));
        // The volume's sector 0 is the partition's boot sector.
        uint8_t boot[512];
        ASSERT_NE(ReadWriteSectors(app.source.m_nSourceKind, false, 512, v->letterIndex, 0, boot), 0);
        EXPECT_EQ(0, std::memcmp(boot, image.data() + parts[i].start * 512, 512));
    }
    FreeDriveList(app.source.m_pDriveList);
}

// Random sectors and lengths read through ReadWriteSectors equal the image.
void CheckRandomReads(AppState& app, uint8_t diskByte, const std::vector<uint8_t>& image, DeviceHandle* handle) {
    std::mt19937_64 rng(12345);
    const uint64_t sectors = image.size() / 512;
    std::vector<uint8_t> buf(8 * 512);
    for (int i = 0; i < 300; ++i) {
        const uint32_t count = 1 + static_cast<uint32_t>(rng() % 8);
        const uint64_t sector = rng() % (sectors - count + 1);
        std::fill(buf.begin(), buf.end(), 0xCC);
        ASSERT_NE(ReadWriteSectors(app.source.m_nSourceKind, false, count * 512, diskByte, sector, buf.data(), handle),
                  0)
            << sector;
        ASSERT_EQ(0, std::memcmp(buf.data(), image.data() + sector * 512, count * 512)) << sector;
    }
}

TEST_F(SampleDisk, RandomSectorsEqualTheImage) {
    DeviceMapOptions opt;
    opt.images = {img};
    opt.includeRealDisks = false;
    SetDeviceMap(BuildDeviceMap(opt));
    AppState app;
    CheckRandomReads(app, 0x80, image, nullptr);
    auto h = OpenDevice(0x80);
    ASSERT_TRUE(h);
    CheckRandomReads(app, 0x80, image, h.get());
    // The last sector reads; the one after it does not.
    uint8_t buf[512];
    EXPECT_NE(ReadWriteSectors(app.source.m_nSourceKind, false, 512, 0x80, image.size() / 512 - 1, buf), 0);
    EXPECT_EQ(ReadWriteSectors(app.source.m_nSourceKind, false, 512, 0x80, image.size() / 512, buf), 0);
}

TEST_F(SampleDisk, ThroughAReadOnlyLoopDevice) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
    std::string loop;
    {
        FILE* p = popen(("losetup -f --show -r '" + img + "' 2>/dev/null").c_str(), "r");
        char buf[128] = {};
        if (p) {
            if (fgets(buf, sizeof buf, p)) loop = buf;
            pclose(p);
        }
    }
    while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
    if (loop.empty()) GTEST_SKIP() << "no loop device available";
    struct Detach {
        std::string dev;
        ~Detach() { std::system(("losetup -d " + dev + " 2>/dev/null").c_str()); }
    } detach{loop};

    DeviceMap map;
    DiskEntry d;
    d.driveByte = 0x80;
    d.devicePath = loop;
    d.isLoop = true;
    d.sizeBytes = image.size();
    map.disks.push_back(d);
    for (size_t i = 0; i < parts.size(); ++i) {
        VolumeEntry v;
        v.slot = static_cast<uint8_t>(i);
        v.parentDiskByte = 0x80;
        v.devicePath = loop;
        v.offset = parts[i].start * 512;
        v.startOnDisk = v.offset;
        v.sizeBytes = parts[i].sectors * 512;
        map.volumes.push_back(v);
    }
    SetDeviceMap(map);
    AppState app;
    uint64_t count = 0;
    EXPECT_EQ(GetDiskSectorCount(0x80, count), 1);
    EXPECT_EQ(count, image.size() / 512);
    CheckRandomReads(app, 0x80, image, nullptr);
    auto h = OpenDevice(0x80);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->isBlockDevice);
    CheckRandomReads(app, 0x80, image, h.get());
    uint8_t boot[512];
    ASSERT_NE(ReadWriteSectors(app.source.m_nSourceKind, false, 512, 2, 0, boot), 0);
    EXPECT_EQ(0, std::memcmp(boot, image.data() + parts[2].start * 512, 512));
    SetDeviceMap(DeviceMap{});  // let go of the loop device before it is detached
}

// ---- held while read, let go when idle --------------------------------------------------------

// A loop device over a file of the test's own folder (so the run's disk
// filter takes it), detached when the object goes.
struct OwnLoop {
    explicit OwnLoop(const std::string& file) : image(file) {
        const test::CommandRun r = test::RunShell("losetup -f --show -r '" + file + "'");
        if (r.status == 0) device = r.output.substr(0, r.output.find('\n'));
        else why = r.output;
    }
    ~OwnLoop() {
        if (!device.empty()) test::RunShell("losetup -d " + device + " 2>/dev/null");
    }
    // Whether the kernel still has the device over the file (detached once
    // its last user let go).
    bool Attached() const {
        const test::CommandRun r = test::RunShell("losetup -j '" + image + "'");
        return r.status == 0 && !r.output.empty();
    }
    std::string image, device, why;
};

// Whether this process has path open.
bool HoldsOpen(const std::string& path) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code rec;
        if (std::filesystem::read_symlink(fd.path(), rec) == path) return true;
    }
    return false;
}

// Waits (bounded) until the kernel lets go of the loop device.
bool DetachedSoon(const OwnLoop& loop) {
    for (int i = 0; i < 50 && loop.Attached(); ++i) ::usleep(100 * 1000);
    return !loop.Attached();
}

#define OWN_LOOP_OR_SKIP(loop)                                                \
    do {                                                                      \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device"; \
        if ((loop).device.empty()) {                                          \
            if (test::UnderCi()) FAIL() << "no loop device: " << (loop).why;  \
            GTEST_SKIP() << "no loop device: " << (loop).why;                 \
        }                                                                     \
    } while (0)

// The layer's shared descriptor is held while reads come and let go once
// idle: a loop device detached afterwards goes at once (held, losetup -d
// would only mark it to clear once the program lets go), and the next map
// does not list it.
TEST(SharedDevices, AReadDeviceIsLetGoWhenIdleSoThatADetachedOneGoes) {
    test::TempDir dir;
    const std::string image = WriteRandomFile(dir, "held.img", 256 * 512, 11);
    OwnLoop loop(image);
    OWN_LOOP_OR_SKIP(loop);
    SetDeviceMap(BuildDeviceMap());
    const DiskEntry* disk = CurrentDeviceMap()->FindDiskByPath(loop.device);
    ASSERT_NE(disk, nullptr) << "the run's own loop device is listed";
    EXPECT_TRUE(disk->isLoop);
    EXPECT_NE(disk->backingId, FileId{}) << "the device tells its file";
    const uint8_t driveByte = disk->driveByte;
    const std::vector<uint8_t> bytes = ReadFileBytes(image);
    uint8_t sector[512];
    ASSERT_NE(ReadWriteSectors(SOURCE_LOCAL, false, 512, driveByte, 3, sector), 0);
    EXPECT_EQ(0, std::memcmp(sector, bytes.data() + 3 * 512, 512));
    EXPECT_TRUE(HoldsOpen(loop.device)) << "held while it is read";
    ReleaseIdleDevices(std::chrono::hours(1));
    EXPECT_TRUE(HoldsOpen(loop.device)) << "a descriptor used just now is kept";

    ReleaseIdleDevices(std::chrono::milliseconds(0));
    EXPECT_FALSE(HoldsOpen(loop.device)) << "let go once idle";
    EXPECT_EQ(SharedDeviceCount(), 0u);
    // Read again, it is opened again.
    ASSERT_NE(ReadWriteSectors(SOURCE_LOCAL, false, 512, driveByte, 4, sector), 0);
    EXPECT_EQ(0, std::memcmp(sector, bytes.data() + 4 * 512, 512));
    ReleaseIdleDevices(std::chrono::milliseconds(0));

    test::RunShell("losetup -d " + loop.device);
    EXPECT_TRUE(DetachedSoon(loop)) << "nothing of the program holds the detached device";
    SetDeviceMap(BuildDeviceMap());
    EXPECT_EQ(CurrentDeviceMap()->FindDiskByPath(loop.device), nullptr);
    SetDeviceMap(DeviceMap{});
}

// A loop device number that comes back over another file is another disk:
// the map's routes and a listed disk's source no longer read it (the map is
// built again on the device change), they do not read the other file as the
// listed disk.
TEST(SharedDevices, ALoopNumberBackOverAnotherFileIsNotReadAsTheListedDisk) {
    test::TempDir dir;
    const std::string first = WriteRandomFile(dir, "first.img", 64 * 512, 21);
    const std::string second = WriteRandomFile(dir, "second.img", 64 * 512, 22);
    auto loop = std::make_unique<OwnLoop>(first);
    OWN_LOOP_OR_SKIP(*loop);
    const std::string device = loop->device;
    SetDeviceMap(BuildDeviceMap());
    const DiskEntry* listed = CurrentDeviceMap()->FindDiskByPath(device);
    ASSERT_NE(listed, nullptr);
    const uint8_t driveByte = listed->driveByte;
    ListedDiskSource source(*listed);
    ASSERT_TRUE(source.Readable());
    uint8_t sector[512];
    ASSERT_TRUE(source.Read(1, sector, 512));
    EXPECT_EQ(0, std::memcmp(sector, ReadFileBytes(first).data() + 512, 512));

    ReleaseIdleDevices(std::chrono::milliseconds(0));
    loop.reset();
    // The same number over the second file (another process may take the
    // number first: then there is nothing to show here).
    const test::CommandRun again = test::RunShell("losetup -r " + device + " '" + second + "'");
    if (again.status != 0) GTEST_SKIP() << device << " was taken meanwhile: " << again.output;
    struct Detach {
        std::string dev;
        ~Detach() { test::RunShell("losetup -d " + dev + " 2>/dev/null"); }
    } detach{device};

    EXPECT_FALSE(source.Read(1, sector, 512)) << "the listed disk's source";
    EXPECT_FALSE(source.Present());
    EXPECT_EQ(ReadWriteSectors(SOURCE_LOCAL, false, 512, driveByte, 1, sector), 0) << "the map's route";
    EXPECT_EQ(OpenDevice(driveByte), nullptr);
    ReleaseIdleDevices(std::chrono::milliseconds(0));
    SetDeviceMap(BuildDeviceMap());
    const DiskEntry* now = CurrentDeviceMap()->FindDiskByPath(device);
    ASSERT_NE(now, nullptr) << "listed anew";
    ASSERT_NE(ReadWriteSectors(SOURCE_LOCAL, false, 512, now->driveByte, 1, sector), 0);
    EXPECT_EQ(0, std::memcmp(sector, ReadFileBytes(second).data() + 512, 512));
    ReleaseIdleDevices(std::chrono::milliseconds(0));
    SetDeviceMap(DeviceMap{});
}

// The run's filter: the machine's disks other than its own loop devices are
// neither listed nor opened, and a loop device of another process that is
// attached meanwhile stays out of the map.
TEST(SharedDevices, TheRunsFilterListsItsOwnLoopDevicesOnly) {
    test::TempDir dir;
    const std::string mine = WriteRandomFile(dir, "mine.img", 64 * 512, 31);
    OwnLoop own(mine);
    OWN_LOOP_OR_SKIP(own);
    // A file outside the run's folders stands for another process's.
    char other[] = "/tmp/morvane-other-XXXXXX";
    ASSERT_NE(::mkdtemp(other), nullptr);
    struct Remove {
        std::string dir;
        ~Remove() { std::filesystem::remove_all(dir); }
    } remove{other};
    const std::string theirs = (std::filesystem::path(other) / "theirs.img").string();
    std::filesystem::copy_file(mine, theirs);
    OwnLoop foreign(theirs);
    ASSERT_FALSE(foreign.device.empty()) << foreign.why;
    const DeviceMap map = BuildDeviceMap();
    EXPECT_NE(map.FindDiskByPath(own.device), nullptr);
    EXPECT_EQ(map.FindDiskByPath(foreign.device), nullptr);
    for (const DiskEntry& d : map.disks) EXPECT_TRUE(d.isImage || d.devicePath == own.device) << d.devicePath;
}

}  // namespace
}  // namespace morvane
