// EngineContext::ReadSpan: a span read whole where it can be, else split to
// its units and a failing unit to sectors; exactly the sectors that fail are
// counted (each once, however often read) and left as zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "UnreadableSectors.h"
#include "device/BlockSource.h"
#include "device/SourceIdentity.h"
#include "device/SpanRead.h"
#include "scan/EngineDispatch.h"

namespace morvane::test {
namespace {

constexpr uint64_t kDiskSectors = 40000;

// Counts the requests that reach the disk.
class CountingSource final : public BlockSource {
public:
    explicit CountingSource(std::shared_ptr<BlockSource> inner) : m_inner(std::move(inner)) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        ++requests;
        return m_inner->Read(sector, buffer, byteCount);
    }
    uint64_t SectorCount() const override { return m_inner->SectorCount(); }
    uint32_t SectorSize() const override { return 512; }
    bool Present() const override { return true; }
    std::string LocalPath() const override { return {}; }
    uint64_t requests = 0;

private:
    std::shared_ptr<BlockSource> m_inner;
};

// Each sector holds its own number in every byte pair.
std::shared_ptr<std::vector<uint8_t>> NumberedDisk() {
    auto bytes = std::make_shared<std::vector<uint8_t>>(kDiskSectors * 512);
    for (uint64_t s = 0; s < kDiskSectors; ++s)
        for (size_t b = 0; b < 512; b += 2) {
            (*bytes)[s * 512 + b] = static_cast<uint8_t>(s);
            (*bytes)[s * 512 + b + 1] = static_cast<uint8_t>((s >> 8) | 0x80);  // never zero
        }
    return bytes;
}

struct Harness {
    explicit Harness(UnreadableSectors::Ranges bad) : bytes(NumberedDisk()) {
        counter = std::make_shared<CountingSource>(
            std::make_shared<UnreadableSectors>(std::make_shared<MemoryBlockSource>(bytes), std::move(bad)));
        VolumePlacement p;
        p.source.driveByte = 0x80;
        ctx.SetVolume(OpenVolume(p, [c = counter](uint8_t) -> std::shared_ptr<BlockSource> { return c; }));
    }
    bool SectorHolds(const std::vector<uint8_t>& buf, uint64_t index, uint64_t sector) const {
        return std::equal(buf.begin() + static_cast<ptrdiff_t>(index * 512),
                          buf.begin() + static_cast<ptrdiff_t>((index + 1) * 512),
                          bytes->begin() + static_cast<ptrdiff_t>(sector * 512));
    }
    std::shared_ptr<std::vector<uint8_t>> bytes;
    std::shared_ptr<CountingSource> counter;
    EngineContext ctx{EngineKind::Ntfs};
};

TEST(ReadSpan, CountsExactlyTheSectorsThatFailAndZeroesThem) {
    struct Case {
        const char* what;
        UnreadableSectors::Ranges bad;
        uint64_t first, count;
        uint32_t unit;
        uint64_t failed;                  // sectors of the span that fail
        std::vector<size_t> unreadUnits;  // units not read whole
    };
    const Case cases[] = {
        {"clean span", {}, 100, 2048, 2, 0, {}},
        {"one sector of a record", {{1001, 1002}}, 1000, 2048, 2, 1, {0}},
        {"one sector of a cluster", {{1009, 1010}}, 1000, 2048, 8, 1, {1}},
        {"200 sectors across units", {{1500, 1700}}, 1000, 2048, 8, 200, {}},
        {"last sector of the span", {{3047, 3048}}, 1000, 2048, 1, 1, {2047}},
        {"span past a bad range's edge", {{990, 1003}}, 1000, 64, 4, 3, {0}},
        {"a unit the span cuts short", {{1010, 1011}}, 1000, 11, 4, 1, {2}},
        {"a long span", {{5000, 5001}, {30000, 30005}}, 0, 35000, 16, 6, {312, 1875}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(c.bad);
        std::vector<uint8_t> buf(c.count * 512, 0xEE);
        const SpanRead r = h.ctx.ReadSpan(c.first, c.count, buf.data(), c.unit);
        EXPECT_EQ(r.FailedSectors(), c.failed);
        EXPECT_EQ(r.Whole(), c.failed == 0);
        EXPECT_EQ(h.ctx.UnreadableSectors(), c.failed);
        ASSERT_EQ(r.Units(), (c.count + c.unit - 1) / c.unit);
        std::vector<size_t> unread;
        for (size_t u = 0; u < r.Units(); ++u)
            if (!r.UnitRead(u)) unread.push_back(u);
        if (c.what == std::string("200 sectors across units")) {
            // Units 62..87 hold sectors 1496..1703.
            std::vector<size_t> want(26);
            std::iota(want.begin(), want.end(), size_t{62});
            EXPECT_EQ(unread, want);
        } else {
            EXPECT_EQ(unread, c.unreadUnits);
        }
        // Every sector that reads holds its bytes, every other is zeros.
        for (uint64_t s = 0; s < c.count; ++s) {
            const uint64_t at = c.first + s;
            bool bad = false;
            for (const auto& [f, e] : c.bad) bad = bad || (at >= f && at < e);
            if (bad)
                EXPECT_TRUE(
                    std::all_of(buf.begin() + s * 512, buf.begin() + (s + 1) * 512, [](uint8_t b) { return b == 0; }))
                    << "sector " << at;
            else EXPECT_TRUE(h.SectorHolds(buf, s, at)) << "sector " << at;
        }
    }
}

TEST(ReadSpan, ACleanSpanIsOneRequestAndOneBadSectorFewMore) {
    Harness clean({});
    std::vector<uint8_t> buf(2048 * 512);
    EXPECT_TRUE(clean.ctx.ReadSpan(0, 2048, buf.data(), 2).Whole());
    EXPECT_EQ(clean.counter->requests, 1u);

    // One bad sector in 2048: the halves down to its record, then its two
    // sectors; not one request per record.
    Harness one({{777, 778}});
    one.ctx.ReadSpan(0, 2048, buf.data(), 2);
    EXPECT_LE(one.counter->requests, 2u * 11 + 2);
}

TEST(ReadSpan, ASectorReadAgainIsCountedOnce) {
    Harness h({{100, 104}});
    std::vector<uint8_t> buf(64 * 512);
    h.ctx.ReadSpan(96, 64, buf.data(), 8);
    h.ctx.ReadSpan(98, 16, buf.data(), 1);
    EXPECT_EQ(h.ctx.UnreadableSectors(), 4u);             // 100..103, each once
    EXPECT_FALSE(h.ctx.ReadSectors(100, 8, buf.data()));  // a structure read whole fails...
    EXPECT_EQ(h.ctx.UnreadableSectors(), 4u);             // ...but counts only its sectors that fail
    h.ctx.ResetUnreadableSectors();
    EXPECT_EQ(h.ctx.UnreadableSectors(), 0u);
}

// A structure read whole (a boot region, a log page, a record) over one bad
// sector fails as a whole but counts that one sector, however long it is;
// its readable sectors are delivered and the bad one is zeros.
TEST(ReadSpan, AStructureReadWholeCountsOnlyItsBadSectors) {
    struct Case {
        const char* what;
        UnreadableSectors::Ranges bad;
        uint64_t first;
        uint32_t count;
        uint64_t failed;
    };
    const Case cases[] = {
        {"a 12-sector boot region, sector 5 bad", {{5, 6}}, 0, 12, 1},
        {"the same region on 4 KiB sectors", {{40, 41}}, 0, 96, 1},
        {"a 4 KiB log page, two bad sectors", {{2003, 2005}}, 2000, 8, 2},
        {"one sector", {{7, 8}}, 7, 1, 1},
        {"a clean structure", {{7, 8}}, 8, 64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(c.bad);
        std::vector<uint8_t> buf(size_t{c.count} * 512, 0xEE);
        EXPECT_EQ(h.ctx.ReadSectors(c.first, c.count, buf.data()), c.failed == 0);
        EXPECT_EQ(h.ctx.UnreadableSectors(), c.failed);
        for (uint64_t s = 0; s < c.count; ++s) {
            bool bad = false;
            for (const auto& [f, e] : c.bad) bad = bad || (c.first + s >= f && c.first + s < e);
            if (!bad) {
                EXPECT_TRUE(h.SectorHolds(buf, s, c.first + s)) << "sector " << c.first + s;
            }
        }
    }
}

TEST(ReadSpan, SectorsPastTheDiskFailAsUnreadable) {
    Harness h({});
    std::vector<uint8_t> buf(64 * 512, 0xEE);
    const SpanRead r = h.ctx.ReadSpan(kDiskSectors - 10, 64, buf.data(), 4);
    EXPECT_EQ(r.FailedSectors(), 54u);
    EXPECT_TRUE(r.UnitRead(1));
    EXPECT_FALSE(r.UnitRead(2));  // sectors 8..11 of the span: two on the disk, two past it
    EXPECT_TRUE(h.SectorHolds(buf, 9, kDiskSectors - 1));
}

// The span read over a source whose end its caller knows (the lost-volume
// search): what lies past the end is not asked for, fails its units and is
// no sector that could not be read; a bad sector before it is.
TEST(ReadSpan, NothingIsAskedPastAKnownEnd) {
    const auto bytes = NumberedDisk();
    CountingSource source(std::make_shared<UnreadableSectors>(std::make_shared<MemoryBlockSource>(bytes),
                                                              UnreadableSectors::Ranges{{990, 991}}));
    UnreadableSet unreadable;
    std::vector<uint8_t> buf(64 * 512, 0xEE);
    const SpanRead r = ReadSpan(source, 980, 64, buf.data(), 4, unreadable, 1000);
    EXPECT_EQ(r.FailedSectors(), 1u + 44u);
    EXPECT_EQ(unreadable.Sectors(), 1u);
    EXPECT_TRUE(r.UnitRead(1));
    EXPECT_FALSE(r.UnitRead(2));  // sectors 988..991: 990 is bad
    EXPECT_TRUE(r.UnitRead(4));   // 996..999, the last before the end
    EXPECT_FALSE(r.UnitRead(5));
    EXPECT_TRUE(std::all_of(buf.begin() + 20 * 512, buf.end(), [](uint8_t b) { return b == 0; }));
    // Wholly past the end: nothing asked at all.
    const uint64_t asked = source.requests;
    EXPECT_EQ(ReadSpan(source, 1000, 8, buf.data(), 1, unreadable, 1000).FailedSectors(), 8u);
    EXPECT_EQ(source.requests, asked);
    EXPECT_EQ(unreadable.Sectors(), 1u);
}

TEST(ReadSpan, EmptySpanReadsNothing) {
    Harness h({{0, 10}});
    const SpanRead r = h.ctx.ReadSpan(0, 0, nullptr, 8);
    EXPECT_TRUE(r.Whole());
    EXPECT_EQ(r.Units(), 0u);
    EXPECT_EQ(h.counter->requests, 0u);
}

}  // namespace
}  // namespace morvane::test
