// Drive images of the fixture disk and its volumes read through the device
// layer (attached image file, loop device): the data part equals the source
// byte for byte, the drive list opens the image again with the source's
// detail, and a scan of the image lists what a scan of the source lists.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "ImagingTestSupport.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/Services.h"
#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "disktools/DriveImaging.h"
#include "scan/SavedRecords.h"
#include "scaninfo/ScanInfo.h"

namespace morvane {
namespace {
namespace fs = std::filesystem;
using Outcome = ImagingResult::Outcome;

constexpr uint64_t kDiskSectors = 266240;  // sample-disk.img

std::string RunCommand(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// cmp of `bytes` bytes: source from skipSource, image from 0.
bool SameBytes(const fs::path& source, uint64_t skipSource, const fs::path& image, uint64_t bytes) {
    const std::string cmd = "cmp -s -i " + std::to_string(skipSource) + ":0 -n " + std::to_string(bytes) + " '" +
                            source.string() + "' '" + image.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

std::string ScanListing(const fs::path& image, const std::string& args) {
    return RunCommand(std::string(SCAN_IMAGE_PATH) + " '" + image.string() + "' --mode quick " + args + " 2>/dev/null");
}

std::unique_ptr<DriveNode> FixtureDiskNode(uint8_t driveByte, uint64_t sectors) {
    auto n = std::make_unique<DriveNode>();
    n->id = 0x80;
    n->kind = NODE_FIXED_DISK;
    DiskDetail d;
    d.driveByte = driveByte;
    d.sectorCount = sectors;
    d.sizeText = FormatSectorSize(sectors);
    n->detail = d;
    return n;
}

std::unique_ptr<DriveNode> VolumeNode(uint8_t slot, uint8_t multiExtent, uint64_t start, uint64_t sectors,
                                      const std::string& fsName) {
    auto n = std::make_unique<DriveNode>();
    n->id = 257;
    n->kind = NODE_VOLUME;
    VolumeDetail v;
    v.letterIndex = slot;
    v.rootPath = "/dev/test" + std::to_string(slot);
    v.typeText = "FIXED";
    v.fsName = fsName;
    v.fsCode = fsName == "NTFS" ? FS_CODE_NTFS : FS_CODE_EXFAT;
    v.multiExtent = multiExtent;
    v.diskByte = multiExtent ? slot : 0x80;
    v.startSector = multiExtent ? 0 : start;
    v.sectorCount = sectors;
    v.endSector = v.startSector + sectors;
    v.sizeText = FormatSectorSize(sectors);
    n->detail = v;
    return n;
}

class SampleDiskImaging : public ::testing::Test {
protected:
    void SetUp() override {
        fixture = test::FixtureImage("sample-disk.img");
        if (fixture.empty()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img");
        ASSERT_EQ(fs::file_size(fixture), kDiskSectors * 512);
        app.config.m_strInstallPath = dir.path().string();
    }
    void TearDown() override { SetDeviceMap(DeviceMap{}); }

    void AttachFixture() {
        DeviceMapOptions opt;
        opt.images = {fixture.string()};
        opt.includeRealDisks = false;
        SetDeviceMap(BuildDeviceMap(opt));
    }
    // The slot the device map gave partition `number` of the attached fixture.
    int SlotOf(int number) const {
        for (const VolumeEntry& v : CurrentDeviceMap()->volumes)
            if (v.parentDiskByte == 0x80 && v.partitionNumber == number) return v.slot;
        return -1;
    }
    ImagingResult Image(const DriveNode& node, uint64_t start, uint64_t end, const fs::path& path) {
        ImagingRequest r;
        r.source = &node;
        r.rangeStart = start;
        r.rangeEnd = end;
        r.imagePath = path.string();
        r.date = "14-Dec-2026";
        test::ImagingOnApp(r, app);
        return CreateDriveImage(r, progress, abort);
    }
    // Opens the image as the resume page does; the list needs a first node.
    DriveNode* Reopen(const fs::path& path) {
        if (app.source.m_pDriveList == nullptr) {
            auto* first = new DriveNode;
            first->id = 0x80;
            first->detail = DiskDetail{};
            AppendDriveNode(app.source.m_pDriveList, first);
        }
        return AddImageFileNode(app, path.string()) ? app.source.m_pImageFileNode : nullptr;
    }

    fs::path fixture;
    test::TempDir dir;
    AppState app;
    test::RecordingProgress progress;
    std::atomic<int> abort{0};
};

TEST_F(SampleDiskImaging, WholeDiskImageEqualsTheDiskAndScansTheSame) {
    AttachFixture();
    const auto node = FixtureDiskNode(0x80, kDiskSectors);
    const fs::path image = dir.path() / "disk.img";
    const ImagingResult r = Image(*node, 0, kDiskSectors, image);
    ASSERT_EQ(r.outcome, Outcome::Completed) << r.error;
    EXPECT_EQ(r.badSectors, 0u);
    ASSERT_EQ(fs::file_size(image), kDiskSectors * 512 + 2048);
    EXPECT_TRUE(SameBytes(fixture, 0, image, kDiskSectors * 512));
    EXPECT_EQ(ReadTrailerKind(image.string()), INFO_KIND_DISK_IMAGE);

    const DriveNode* reopened = Reopen(image);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->kind, NODE_DISK_IMAGE);
    ASSERT_NE(reopened->Disk(), nullptr);
    EXPECT_EQ(reopened->Disk()->sectorCount, kDiskSectors);
    EXPECT_EQ(reopened->Disk()->driveByte, 0x80);
    EXPECT_EQ(reopened->Disk()->sizeText, node->Disk()->sizeText);

    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    for (int volume = 1; volume <= 3; ++volume) {
        SCOPED_TRACE(volume);
        const std::string args = "--volume " + std::to_string(volume);
        const std::string want = ScanListing(fixture, args);
        ASSERT_NE(want.find("\tlive\t"), std::string::npos);
        EXPECT_EQ(ScanListing(image, args), want);
    }
}

// A volume read on its disk from its start sector, and one read through the
// volume itself: the same bytes, and the image scans as the volume does.
TEST_F(SampleDiskImaging, VolumeImagesEqualTheVolumeAndScanTheSame) {
    AttachFixture();
    struct Case {
        int partition;
        uint64_t start, sectors;
        bool throughVolume;
        const char* fsName;
    };
    const Case cases[] = {{2, 133120, 65536, false, "NTFS"}, {3, 198656, 65536, true, "exFAT"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partition);
        const int slot = SlotOf(c.partition);
        ASSERT_GE(slot, 0);
        const auto node = VolumeNode(static_cast<uint8_t>(slot), c.throughVolume ? 1 : 0, c.start, c.sectors, c.fsName);
        const fs::path image = dir.path() / ("volume" + std::to_string(c.partition) + ".img");
        const ImagingResult r = Image(*node, 0, c.sectors, image);
        ASSERT_EQ(r.outcome, Outcome::Completed) << r.error;
        EXPECT_EQ(r.infoKind, INFO_KIND_VOLUME_IMAGE);
        ASSERT_EQ(fs::file_size(image), c.sectors * 512 + 2048);
        EXPECT_TRUE(SameBytes(fixture, c.start * 512, image, c.sectors * 512));

        const DriveNode* reopened = Reopen(image);
        ASSERT_NE(reopened, nullptr);
        EXPECT_EQ(reopened->kind, NODE_VOLUME_IMAGE);
        ASSERT_NE(reopened->Volume(), nullptr);
        EXPECT_EQ(reopened->Volume()->sectorCount, c.sectors);
        EXPECT_EQ(reopened->Volume()->fsName, c.fsName);

        const std::string want = ScanListing(fixture, "--volume " + std::to_string(c.partition));
        ASSERT_NE(want.find("\tlive\t"), std::string::npos);
        EXPECT_EQ(ScanListing(image, "--start-sector 0"), want);
    }
}

// A drive byte the device layer does not know: refused, nothing written.
TEST_F(SampleDiskImaging, DriveThatCannotBeOpenedIsRefused) {
    AttachFixture();
    const auto node = FixtureDiskNode(0x85, 1000);
    const fs::path image = dir.path() / "none.img";
    const ImagingResult r = Image(*node, 0, 1000, image);
    EXPECT_EQ(r.outcome, Outcome::BadRequest);
    EXPECT_FALSE(r.error.empty());
    EXPECT_FALSE(fs::exists(image));
}

// ---- loop devices --------------------------------------------------------------------

struct LoopDevice {
    std::string path;
    ~LoopDevice() {
        if (!path.empty()) std::system(("losetup -d " + path + " 2>/dev/null").c_str());
    }
};

// Attaches file (read-only unless asked); empty path when it cannot.
std::string AttachLoop(const fs::path& file, bool readOnly) {
    if (geteuid() != 0) return {};
    return Trimmed(
        RunCommand("losetup -f --show " + std::string(readOnly ? "-r " : "") + "'" + file.string() + "' 2>/dev/null"));
}

void MapLoopAsDisk(const std::string& loop, uint64_t bytes) {
    DeviceMap map;
    DiskEntry d;
    d.driveByte = 0x80;
    d.devicePath = loop;
    d.isLoop = true;
    d.sizeBytes = bytes;
    map.disks.push_back(d);
    SetDeviceMap(map);
}

TEST_F(SampleDiskImaging, ImageOfALoopDeviceEqualsItsFile) {
    LoopDevice loop{AttachLoop(fixture, true)};
    if (loop.path.empty()) GTEST_SKIP() << "no loop device can be attached here (needs root and a free loop device)";
    MapLoopAsDisk(loop.path, kDiskSectors * 512);
    const auto node = FixtureDiskNode(0x80, kDiskSectors);
    const fs::path image = dir.path() / "loop.img";
    const ImagingResult r = Image(*node, 0, kDiskSectors, image);
    SetDeviceMap(DeviceMap{});  // let go of the device before it is detached
    ASSERT_EQ(r.outcome, Outcome::Completed) << r.error;
    EXPECT_TRUE(SameBytes(fixture, 0, image, kDiskSectors * 512));
    EXPECT_EQ(ReadTrailerKind(image.string()), INFO_KIND_DISK_IMAGE);
}

// The image folder lies on the source device (a file system mounted from
// it): refused before anything is written.
TEST_F(SampleDiskImaging, ImageOnTheSourceDeviceIsRefused) {
    const fs::path backing = dir.path() / "fs.bin";
    if (std::system(
            ("truncate -s 16M '" + backing.string() + "' && mkfs.ext2 -q -F '" + backing.string() + "' >/dev/null 2>&1")
                .c_str()) != 0)
        SKIP_UNLESS_CI() << "mkfs.ext2 is not available";
    LoopDevice loop{AttachLoop(backing, false)};
    if (loop.path.empty()) GTEST_SKIP() << "no loop device can be attached here (needs root and a free loop device)";
    const fs::path mountPoint = dir.path() / "mnt";
    fs::create_directory(mountPoint);
    if (::mount(loop.path.c_str(), mountPoint.c_str(), "ext2", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{mountPoint};
    MapLoopAsDisk(loop.path, 16u << 20);
    const auto node = FixtureDiskNode(0x80, (16u << 20) / 512);
    fs::create_directory(mountPoint / "sub");
    for (const fs::path& image : {mountPoint / "self.img", mountPoint / "sub" / "self.img"}) {
        const ImagingResult r = Image(*node, 0, 64, image);
        EXPECT_EQ(r.outcome, Outcome::OnSource) << image;
        EXPECT_FALSE(fs::exists(image));
    }
    // The device itself as the image path.
    EXPECT_EQ(Image(*node, 0, 64, loop.path).outcome, Outcome::OnSource);
    SetDeviceMap(DeviceMap{});
    EXPECT_TRUE(fs::is_empty(mountPoint / "sub"));
    EXPECT_FALSE(fs::exists(dir.path() / "hInfo"));
    EXPECT_TRUE(progress.events.empty());
}

}  // namespace
}  // namespace morvane
