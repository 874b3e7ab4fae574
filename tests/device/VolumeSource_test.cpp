// The view an engine reads: sectors counted from the volume's origin on its
// disk, no bound of its own, what the engines and the probes get where the
// disk does not deliver, a disk opened once, on first use, and the
// whole-disk view of a sector range beside it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "device/SourceIdentity.h"
#include "device/VolumeSource.h"

namespace morvane {
namespace {

constexpr uint8_t kStale = 0xEE;

// Sector n holds the byte n + 1 (16 sectors).
std::vector<uint8_t> NumberedSectors(size_t sectors = 16) {
    std::vector<uint8_t> bytes(sectors * 512);
    for (size_t s = 0; s < sectors; ++s) std::memset(bytes.data() + s * 512, static_cast<int>(s + 1), 512);
    return bytes;
}

// A device that fails every read after writing half of the buffer, as a
// device may leave it.
class HalfWrittenFailure final : public BlockSource {
public:
    bool Read(uint64_t, void* buffer, uint32_t byteCount) override {
        std::memset(buffer, 0x55, byteCount / 2);
        return false;
    }
    std::string LocalPath() const override { return "/dev/fake"; }
};

struct Opened {
    int count = 0;
};

SourceOpener CountingOpener(Opened& opened, std::shared_ptr<BlockSource> source) {
    return [&opened, source](uint8_t) {
        ++opened.count;
        return source;
    };
}

VolumePlacement OnDrive(uint8_t driveByte, uint64_t origin) {
    VolumePlacement p;
    p.source.driveByte = driveByte;
    p.origin = origin;
    p.range = p.source;
    return p;
}

TEST(VolumeSource, ViewSectorsCountFromTheOriginAndRunOnPastTheVolume) {
    const std::vector<uint8_t> disk = NumberedSectors();
    auto memory = std::make_shared<MemoryBlockSource>(disk);
    const auto volume = OpenVolume(OnDrive(0x80, 3), [memory](uint8_t) { return memory; });
    EXPECT_EQ(volume->Origin(), 3u);
    EXPECT_FALSE(volume->Absolute());
    struct Case {
        const char* what;
        uint64_t sector;   // view sector
        uint32_t sectors;  // read length
        bool ok;
        uint8_t firstByte;  // of the buffer after the read
    };
    const Case cases[] = {
        {"view sector 0 is the origin", 0, 1, true, 4},
        {"two sectors", 5, 2, true, 9},
        {"the disk's last sector", 12, 1, true, 16},
        {"past the disk's end: the disk refuses, its buffer cleared", 12, 2, false, 0},
        {"a sector the disk's numbers cannot reach is refused, not wrapped", UINT64_MAX - 1, 1, false, kStale},
        {"the last sector the numbers reach: the disk refuses it", UINT64_MAX - 3, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buffer(c.sectors * 512, kStale);
        EXPECT_EQ(volume->Read(c.sector, buffer.data(), c.sectors * 512), c.ok);
        EXPECT_EQ(buffer[0], c.firstByte);
    }
    // The disk's own numbering, and the same disk read whole: its sector range.
    const auto whole = OpenSectorRange(OnDrive(0x80, 3), *volume, nullptr);
    uint8_t sector[512];
    ASSERT_TRUE(whole->Read(1, sector, 512));
    EXPECT_EQ(sector[0], 2);
    ASSERT_TRUE(whole->Read(15, sector, 512));
    EXPECT_EQ(sector[0], 16);
    // A placement that numbers from the disk's start has origin 0.
    VolumePlacement absolute = OnDrive(0x80, 3);
    absolute.absolute = true;
    const auto range = OpenVolume(absolute, [memory](uint8_t) { return memory; });
    EXPECT_EQ(range->Origin(), 0u);
    EXPECT_TRUE(range->Absolute());
}

// A failed device read leaves zeros for the engines, never what the device
// half wrote; the probes read the device as it answers.
TEST(VolumeSource, AFailedDeviceReadLeavesZeros) {
    auto device = std::make_shared<HalfWrittenFailure>();
    const auto volume = OpenVolume(OnDrive(0x81, 0), [device](uint8_t) { return device; });
    std::vector<uint8_t> buffer(1024, kStale);
    EXPECT_FALSE(volume->Read(0, buffer.data(), 1024));
    EXPECT_EQ(buffer.front(), 0);
    EXPECT_EQ(buffer.back(), 0);
    std::fill(buffer.begin(), buffer.end(), kStale);
    EXPECT_FALSE(volume->ForProbes().Read(0, buffer.data(), 1024));
    EXPECT_EQ(buffer.front(), 0x55);
    EXPECT_EQ(buffer.back(), kStale);
    EXPECT_TRUE(volume->FailuresMayMeanGone());
    EXPECT_EQ(volume->LocalPath(), "/dev/fake");
    // No drive opener: every read fails, and leaves zeros as well.
    const auto none = OpenVolume({}, nullptr);
    std::fill(buffer.begin(), buffer.end(), kStale);
    EXPECT_FALSE(none->Read(0, buffer.data(), 512));
    EXPECT_EQ(buffer[0], 0);
    EXPECT_FALSE(none->Present());
}

// An image file: a read that reaches past its end fails for the engines and
// the probes alike; the probes have the file's length as their bound.
TEST(VolumeSource, AnImageFileReadPastItsEndFails) {
    test::TempDir tmp;
    const std::string path = (tmp.path() / "three.img").string();
    {
        std::ofstream out(path, std::ios::binary);
        for (char n = 0; n < 3; ++n) out << std::string(512, static_cast<char>(n + 0x10));
    }
    VolumePlacement image;
    image.source.fromImage = true;
    image.source.imagePath = path;
    image.source.driveByte = 0x80;  // not read: the sectors are the file's
    image.origin = 1;
    image.range = image.source;
    Opened opened;
    const auto volume = OpenVolume(image, CountingOpener(opened, std::make_shared<HalfWrittenFailure>()));
    std::vector<uint8_t> buffer(1024, kStale);
    // View sector 1 is the file's last sector: the read of it and the next
    // fails, what lies past the file cleared.
    EXPECT_FALSE(volume->Read(1, buffer.data(), 1024));
    EXPECT_EQ(buffer[0], 0x12);
    EXPECT_EQ(buffer[512], 0);
    EXPECT_TRUE(volume->Read(1, buffer.data(), 512));
    // The probes refuse the same read, and see the file's three sectors
    // (read whole, from the file's start).
    const auto whole = OpenSectorRange(image, *volume, nullptr);
    std::fill(buffer.begin(), buffer.end(), kStale);
    EXPECT_FALSE(whole->ForProbes().Read(2, buffer.data(), 1024));
    EXPECT_EQ(whole->ForProbes().SectorCount(), 3u);
    // The volume's own probe view counts from its origin: the file's last two sectors.
    EXPECT_EQ(volume->ForProbes().SectorCount(), 2u);
    ASSERT_TRUE(volume->ForProbes().Read(1, buffer.data(), 512));
    EXPECT_EQ(buffer[0], 0x12);
    EXPECT_FALSE(volume->ForProbes().Read(1, buffer.data(), 1024));
    EXPECT_FALSE(volume->FailuresMayMeanGone());
    EXPECT_TRUE(volume->Present());
    EXPECT_EQ(volume->LocalPath(), path);
    EXPECT_EQ(opened.count, 0) << "an image volume never opens the drive";
}

// Nothing is opened until a read; the disk is opened once; a sector range
// over the same disk reads through it, one over another disk opens its own.
TEST(VolumeSource, TheDiskIsOpenedOnceOnFirstUse) {
    const std::vector<uint8_t> bytes = NumberedSectors();
    auto memory = std::make_shared<MemoryBlockSource>(bytes);
    std::vector<uint8_t> opens;
    const SourceOpener opener = [&](uint8_t driveByte) {
        opens.push_back(driveByte);
        return memory;
    };
    VolumePlacement p = OnDrive(0x80, 4);
    const auto volume = OpenVolume(p, opener);
    EXPECT_TRUE(opens.empty());
    uint8_t sector[512];
    ASSERT_TRUE(volume->Read(0, sector, 512));
    ASSERT_TRUE(volume->Read(1, sector, 512));
    ASSERT_TRUE(volume->ForProbes().Read(0, sector, 512));
    EXPECT_EQ(opens, std::vector<uint8_t>{0x80});

    const auto range = OpenSectorRange(p, *volume, opener);
    EXPECT_TRUE(range->Absolute());
    EXPECT_EQ(range->Origin(), 0u);
    ASSERT_TRUE(range->Read(4, sector, 512));
    EXPECT_EQ(sector[0], 5);
    EXPECT_EQ(opens, std::vector<uint8_t>{0x80});
    EXPECT_EQ(OpenSectorRange(p, *range, opener)->Identity().driveByte, 0x80);

    // The range of a volume read through a volume slot is the whole disk.
    p.range.driveByte = 0x81;
    const auto slot = OpenVolume(p, opener);
    const auto disk = OpenSectorRange(p, *slot, opener);
    EXPECT_EQ(disk->Identity().driveByte, 0x81);
    ASSERT_TRUE(disk->Read(0, sector, 512));
    EXPECT_EQ(opens, (std::vector<uint8_t>{0x80, 0x81}));
}

TEST(VolumeSource, SameDiskComparesWhatIsRead) {
    SourceIdentity a, b;
    a.driveByte = b.driveByte = 0x80;
    a.imagePath = "/one.img";  // kept, but the drive is read
    EXPECT_TRUE(SameDisk(a, b));
    b.driveByte = 0x81;
    EXPECT_FALSE(SameDisk(a, b));
    a.fromImage = b.fromImage = true;
    b.imagePath = "/one.img";
    EXPECT_TRUE(SameDisk(a, b));
    b.imagePath = "/two.img";
    EXPECT_FALSE(SameDisk(a, b));
    b.fromImage = false;
    EXPECT_FALSE(SameDisk(a, b));
}

TEST(VolumeSource, ZeroOnFailureClearsOnlyFailedReads) {
    const std::vector<uint8_t> bytes = NumberedSectors(2);
    ZeroOnFailureSource source(std::make_shared<MemoryBlockSource>(bytes));
    std::array<uint8_t, 1024> buffer{};
    buffer.fill(kStale);
    EXPECT_TRUE(source.Read(1, buffer.data(), 512));
    EXPECT_EQ(buffer[0], 2);
    EXPECT_EQ(buffer[512], kStale);
    EXPECT_FALSE(source.Read(1, buffer.data(), 1024));
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1023], 0);
    EXPECT_EQ(source.SectorCount(), 2u);
}

}  // namespace
}  // namespace morvane
