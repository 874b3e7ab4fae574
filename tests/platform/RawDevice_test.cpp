/*
 * Checks raw device access against disk image files instead of real disks. An image is filled with
 * random bytes, opened through OpenRawDevice and read with ReadAt, and the result is compared with
 * what dd or a plain file read gives for the same bytes. Further cases cover reads past the end,
 * the read-only default, reported open errors, descriptor ownership and the handle cache shared by
 * several threads.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>

#include "PlatformTestUtil.h"
#include "TestPaths.h"
#include "platform/RawDevice.h"

using namespace morvane;
using namespace morvane::test;

namespace {

// A 1 MiB image of pseudo-random bytes written by dd from /dev/urandom.
std::filesystem::path MakeRandomImage(const TempDir& dir) {
    // 256 blocks of 4096 bytes make 1,048,576 bytes, or 2048 sectors of 512. The sizes and sector
    // numbers in the tests below depend on this, so the last valid sector is 2047.
    auto img = dir.path() / "random.img";
    auto r = RunShell("dd if=/dev/urandom of=" + Quote(img) + " bs=4096 count=256 status=none");
    EXPECT_EQ(r.status, 0) << r.output;
    return img;
}

}  // namespace

TEST(RawDevice, SectorRangesEqualDdOfTheSameRange) {
    TempDir dir;
    auto img = MakeRandomImage(dir);
    auto h = OpenRawDevice(img.string());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size, 1024u * 1024u);
    EXPECT_EQ(h->sectorSize, 512u);
    EXPECT_TRUE(h->readOnly);
    EXPECT_FALSE(h->isBlockDevice);

    struct Range {
        uint64_t sector, count;
    };
    // The ranges take in both edges of the image: sector 2047 is the last one, and 1000 + 1048 =
    // 2048 ends exactly at the end, so neither may be reported as short.
    for (Range rg : {Range{0, 1}, Range{1, 7}, Range{100, 64}, Range{2047, 1}, Range{1000, 1048}}) {
        auto out = dir.path() / "dd.bin";
        auto r = RunShell("dd if=" + Quote(img) + " of=" + Quote(out) + " bs=512 skip=" + std::to_string(rg.sector) +
                            " count=" + std::to_string(rg.count) + " status=none");
        ASSERT_EQ(r.status, 0) << r.output;
        std::vector<uint8_t> expected = ReadWholeFile(out);
        std::vector<uint8_t> got(rg.count * 512);
        IoResult io = ReadAt(*h, rg.sector * 512, got);
        ASSERT_TRUE(io) << "sector " << rg.sector;
        EXPECT_EQ(io.bytes, got.size());
        EXPECT_EQ(got, expected) << "sector " << rg.sector << " count " << rg.count;
    }
}

TEST(RawDevice, ShortReadAtTheEndIsAFailure) {
    TempDir dir;
    auto img = MakeRandomImage(dir);
    auto h = OpenRawDevice(img.string());
    ASSERT_TRUE(h);
    std::vector<uint8_t> buf(1024);
    IoResult tail = ReadAt(*h, h->size - 512, buf);  // half of it lies past the end
    EXPECT_FALSE(tail);
    EXPECT_TRUE(tail.endOfDevice);
    EXPECT_EQ(tail.bytes, 512u);
    IoResult past = ReadAt(*h, h->size + 4096, buf);
    EXPECT_FALSE(past);
    EXPECT_EQ(past.bytes, 0u);
    IoResult exact = ReadAt(*h, h->size - 1024, buf);
    EXPECT_TRUE(exact);
}

TEST(RawDevice, SourcesAreNeverWrittenAndTargetsAreWrittenFully) {
    TempDir dir;
    auto img = MakeRandomImage(dir);
    auto before = ReadWholeFile(img);
    auto ro = OpenRawDevice(img.string());
    ASSERT_TRUE(ro);
    std::vector<uint8_t> zeros(512, 0);
    EXPECT_FALSE(WriteAt(*ro, 0, zeros));
    EXPECT_EQ(ReadWholeFile(img), before);

    auto rw = OpenRawDevice(img.string(), DeviceAccess::ReadWrite);
    ASSERT_TRUE(rw);
    EXPECT_FALSE(rw->readOnly);
    // i * 7 cut to a byte repeats only after 256 bytes, so data landing at a shifted offset would
    // show up in the comparison. The write covers bytes 5120 to 9215, and the bytes before it must
    // stay as they were.
    std::vector<uint8_t> pattern(4096);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(WriteAt(*rw, 512 * 10, pattern));
    auto after = ReadWholeFile(img);
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), after.begin() + 5120));
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 5120, before.begin()));
}

TEST(RawDevice, OpenFailuresSayWhy) {
    std::string err;
    int code = 0;
    EXPECT_FALSE(OpenRawDevice("/nonexistent/disk.img", DeviceAccess::ReadOnly, &err, &code));
    EXPECT_EQ(code, ENOENT);
    EXPECT_NE(err.find("/nonexistent/disk.img"), std::string::npos);
    TempDir dir;
    // A plain read-only open() succeeds on a folder under Linux, so refusing one with EISDIR takes
    // more than passing on the result of that call.
    EXPECT_FALSE(OpenRawDevice(dir.path().string(), DeviceAccess::ReadOnly, &err, &code));
    EXPECT_EQ(code, EISDIR);
}

TEST(RawDevice, UniqueFdClosesAndMoves) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        // The move must empty a, or both destructors would close the same descriptor number.
        UniqueFd a(raw);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.Valid());
        EXPECT_EQ(b.Get(), raw);
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed by b
}

TEST(RawDevice, CacheSharesOneHandlePerPathAcrossThreads) {
    TempDir dir;
    auto img = MakeRandomImage(dir);
    DeviceCache cache;
    std::vector<std::shared_ptr<DeviceHandle>> got(8);
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so the results need no lock.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = cache.Get(img.string()); });
    for (auto& t : threads) t.join();
    for (auto& h : got) {
        ASSERT_TRUE(h);
        EXPECT_EQ(h.get(), got[0].get());
    }
    EXPECT_EQ(cache.Count(), 1u);
    auto rw = cache.Get(img.string(), DeviceAccess::ReadWrite);
    ASSERT_TRUE(rw);
    // A read-write request must not be answered with the cached read-only handle. Drop then
    // removes both entries of the path, which is why the count falls to 0.
    EXPECT_NE(rw.get(), got[0].get());
    cache.Drop(img.string());
    EXPECT_EQ(cache.Count(), 0u);
    std::vector<uint8_t> buf(512);
    EXPECT_TRUE(ReadAt(*got[0], 0, buf));  // holders keep their handle
    EXPECT_FALSE(cache.Get("/nonexistent/x.img"));
}
