// Partial reads and holes of the block sources: memory, an image file, a
// drive byte routed to a disk and to a volume inside it, and a source that
// only reads whole sectors (the default). Each answers the same table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "device/BlockSource.h"
#include "device/DeviceMap.h"
#include "device/SectorIO.h"
#include "device/SourceKinds.h"

namespace morvane {
namespace {

constexpr size_t kFileBytes = 6 * 512 + 100;  // a tail shorter than a sector

std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / 512);
    return bytes;
}

std::string WriteFile(const test::TempDir& dir, const std::vector<uint8_t>& bytes) {
    const std::string path = (dir.path() / "disk.img").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Reads only whole sectors inside its bytes, all or nothing: what the
// default partial read has to work with.
class WholeSectorSource final : public BlockSource {
public:
    explicit WholeSectorSource(std::span<const uint8_t> bytes, bool knowsSize) : m_bytes(bytes), m_knows(knowsSize) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        return m_bytes.Read(sector, buffer, byteCount);
    }
    uint64_t SectorCount() const override { return m_knows ? m_bytes.SectorCount() : 0; }

private:
    MemoryBlockSource m_bytes;
    bool m_knows;
};

struct PartialCase {
    uint64_t offset;
    size_t count;
    int64_t exact;    // a byte-exact source (memory, file, disk)
    int64_t sectors;  // the default over whole sectors with a known count
};

// Over kFileBytes: 6 whole sectors, then 100 bytes.
const PartialCase kCases[] = {
    {0, 512, 512, 512},                    // one aligned sector
    {1, 10, 10, 10},                       // inside a sector
    {500, 30, 30, 30},                     // across a sector boundary
    {3 * 512, 1024, 1024, 1024},           // aligned run
    {5 * 512, 512 + 100, 512 + 100, 512},  // into the tail: the default stops at the last whole sector
    {5 * 512 + 10, 2000, 512 + 90, 502},   // short at the end
    {6 * 512, 50, 50, 0},                  // inside the tail
    {kFileBytes - 1, 1, 1, 0},             // the last byte
    {kFileBytes, 1, 0, 0},                 // at the end
    {kFileBytes + 4096, 512, 0, 0},        // past it
    {UINT64_MAX - 10, 20, 0, 0},           // offsets that would wrap
    {0, 0, 0, 0},                          // nothing asked
};

void CheckPartial(BlockSource& source, const std::vector<uint8_t>& bytes, bool exact) {
    for (const PartialCase& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.offset << " +" << c.count);
        std::vector<uint8_t> buf(c.count + 1, 0xEE);
        const int64_t want = exact ? c.exact : c.sectors;
        ASSERT_EQ(source.ReadPartial(c.offset, buf.data(), c.count), want);
        if (want > 0) {
            EXPECT_EQ(0, std::memcmp(buf.data(), bytes.data() + c.offset, static_cast<size_t>(want)));
        }
        for (size_t i = static_cast<size_t>(want); i < buf.size(); ++i) {
            ASSERT_EQ(buf[i], 0xEE) << "byte " << i << " past what was read";
        }
    }
}

TEST(PartialRead, MemoryIsByteExact) {
    const std::vector<uint8_t> bytes = Pattern(kFileBytes);
    MemoryBlockSource borrowed(bytes);
    CheckPartial(borrowed, bytes, true);
    MemoryBlockSource held(std::make_shared<const std::vector<uint8_t>>(bytes));
    CheckPartial(held, bytes, true);
    EXPECT_EQ(held.SectorCount(), 6u);
    EXPECT_EQ(held.ReadPartial(0, nullptr, 0), 0) << "an empty read needs no buffer";
}

TEST(PartialRead, ImageFileIsByteExact) {
    test::TempDir dir;
    const std::vector<uint8_t> bytes = Pattern(kFileBytes);
    const std::string path = WriteFile(dir, bytes);
    ImageFileBlockSource source(path);
    EXPECT_EQ(source.SectorCount(), 6u);
    CheckPartial(source, bytes, true);
    ImageFileBlockSource missing((dir.path() / "none.img").string());
    uint8_t b = 0xEE;
    EXPECT_EQ(missing.ReadPartial(0, &b, 1), -1);
    EXPECT_EQ(b, 0xEE);
    EXPECT_EQ(missing.SectorCount(), 0u);
    EXPECT_EQ(missing.NextData(5, 10), 5u);
}

TEST(PartialRead, DefaultReadsTheWholeSectorsAround) {
    const std::vector<uint8_t> bytes = Pattern(kFileBytes);
    WholeSectorSource known(bytes, true);
    CheckPartial(known, bytes, false);
    // Without a count the source's end is found by a read failing.
    WholeSectorSource unknown(bytes, false);
    std::vector<uint8_t> buf(2048, 0xEE);
    EXPECT_EQ(unknown.ReadPartial(10, buf.data(), 100), 100);
    EXPECT_EQ(0, std::memcmp(buf.data(), bytes.data() + 10, 100));
    EXPECT_EQ(unknown.ReadPartial(5 * 512, buf.data(), 1024), -1);
    EXPECT_EQ(unknown.NextData(3, 9), 3u) << "memory cannot tell where data lies";
}

// A disk (the whole file) and a volume inside it (sectors 2..4).
class DrivePartialRead : public ::testing::Test {
protected:
    void SetUp() override {
        bytes = Pattern(kFileBytes);
        path = WriteFile(dir, bytes);
        DeviceMap map;
        DiskEntry d;
        d.driveByte = 0x80;
        d.devicePath = path;
        d.isImage = true;
        d.sizeBytes = bytes.size();
        map.disks.push_back(d);
        VolumeEntry v;
        v.slot = 0;
        v.parentDiskByte = 0x80;
        v.devicePath = path;
        v.offset = 2 * 512;
        v.startOnDisk = 2 * 512;
        v.sizeBytes = 3 * 512;
        v.isImage = true;
        map.volumes.push_back(v);
        SetDeviceMap(map);
    }
    void TearDown() override { SetDeviceMap(DeviceMap{}); }
    test::TempDir dir;
    std::string path;
    std::vector<uint8_t> bytes;
};

TEST_F(DrivePartialRead, DiskIsByteExactToTheEndOfItsFile) {
    DriveBlockSource disk(SOURCE_LOCAL, 0x80);
    ASSERT_TRUE(disk.HasHandle());
    CheckPartial(disk, bytes, true);
}

TEST_F(DrivePartialRead, VolumeIsBoundedByItsRoute) {
    DriveBlockSource volume(SOURCE_LOCAL, 0);
    const struct {
        uint64_t offset;
        size_t count;
        int64_t got;
    } cases[] = {{0, 512, 512}, {10, 3 * 512, 3 * 512 - 10}, {3 * 512, 1, 0}, {2 * 512 + 7, 100, 100}};
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(c.count, 0xEE);
        ASSERT_EQ(volume.ReadPartial(c.offset, buf.data(), c.count), c.got) << c.offset;
        EXPECT_EQ(0, std::memcmp(buf.data(), bytes.data() + 2 * 512 + c.offset, static_cast<size_t>(c.got)));
    }
}

TEST_F(DrivePartialRead, WithoutAHandleNothingIsRead) {
    uint8_t b = 0xEE;
    EXPECT_EQ(DriveBlockSource(SOURCE_LOCAL, 0x85).ReadPartial(0, &b, 1), -1);
    EXPECT_EQ(DriveBlockSource(SOURCE_RAID, 0x80).ReadPartial(0, &b, 1), -1);
    EXPECT_EQ(DriveBlockSource(SOURCE_REMOTE, 0x80).NextData(4, 9), 4u);
    EXPECT_EQ(b, 0xEE);
}

// A sparse file: data in sector 0 and from kDataAt on, a hole between. The
// image file, the disk routed to it and a volume inside it skip the hole
// where the file system reports it, and never step past data.
TEST(NextData, SparseFileHolesAreSkippedThroughEachSource) {
    constexpr uint64_t kSectors = 8192;
    constexpr uint64_t kDataAt = 6000;
    constexpr uint64_t kVolumeAt = 1024;  // the volume's sector 0
    test::TempDir dir;
    const std::string path = (dir.path() / "sparse.img").string();
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> sector(512, 0x5A);
        ASSERT_EQ(::pwrite(fd, sector.data(), 512, 0), 512);
        for (uint64_t s = kDataAt; s < kDataAt + 8; ++s)
            ASSERT_EQ(::pwrite(fd, sector.data(), 512, static_cast<off_t>(s * 512)), 512);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSectors * 512)), 0);
        ::close(fd);
    }
    DeviceMap map;
    DiskEntry d;
    d.driveByte = 0x80;
    d.devicePath = path;
    d.isImage = true;
    d.sizeBytes = kSectors * 512;
    map.disks.push_back(d);
    VolumeEntry v;
    v.slot = 0;
    v.parentDiskByte = 0x80;
    v.devicePath = path;
    v.offset = kVolumeAt * 512;
    v.startOnDisk = kVolumeAt * 512;
    v.sizeBytes = (kSectors - kVolumeAt) * 512;
    v.isImage = true;
    map.volumes.push_back(v);
    SetDeviceMap(map);

    ImageFileBlockSource image(path);
    DriveBlockSource disk(SOURCE_LOCAL, 0x80);
    DriveBlockSource volume(SOURCE_LOCAL, 0);
    const struct {
        BlockSource* source;
        uint64_t base;  // the source's sector 0 in the file
    } sources[] = {{&image, 0}, {&disk, 0}, {&volume, kVolumeAt}};
    for (const auto& s : sources) {
        const uint64_t data = kDataAt - s.base;
        const uint64_t end = kSectors - s.base;
        EXPECT_EQ(s.source->NextData(data, end), data);
        EXPECT_EQ(s.source->NextData(end, end), end) << "an empty range";
        EXPECT_EQ(s.source->NextData(end + 5, end), end + 5) << "a range that ends first";
        const uint64_t next = s.source->NextData(16, end);  // clear of sector 0's file system block
        EXPECT_LE(next, data) << "never past data";
        if (next == 16) {
            GTEST_SKIP() << "the temporary folder's file system reports no holes";
        }
        EXPECT_GE(next, data - 8);
        EXPECT_EQ(s.source->NextData(16, data - 8), data - 8) << "a hole to the range's end";
        EXPECT_EQ(s.source->NextData(data + 8, end), end) << "a hole to the end of the file";
    }
    SetDeviceMap(DeviceMap{});
}

}  // namespace
}  // namespace morvane
