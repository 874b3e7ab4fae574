// The block-map walk the disk tools share, seen through each of them over
// one source: sectors that never read, and a sector that fails only inside
// a piece (it reads alone). Imaging, clone and surface scan give the same
// cells, the same zeros where the data could not be read, and name the same
// unreadable sectors, every one of them, as ranges.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ImagingTestSupport.h"
#include "TestPaths.h"
#include "device/DriveRecords.h"
#include "disktools/DiskClone.h"
#include "disktools/DriveImaging.h"
#include "disktools/SurfaceScan.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {
namespace {

// The computed sectors of TestSource; `bad` sectors never read, `weak` ones
// fail only in a read of more than one sector.
class PieceFaultSource final : public BlockSource {
public:
    explicit PieceFaultSource(uint64_t sectors = 4000) : m_sectors(sectors) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        const uint64_t count = byteCount / 512;
        if (byteCount % 512 != 0 || sector > m_sectors || count > m_sectors - sector) return false;
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint64_t i = 0; i < count; ++i) {
            if (bad.count(sector + i) || (count > 1 && weak.count(sector + i))) {
                std::memset(buffer, 0xEE, byteCount);  // junk, as a failed transfer may leave
                return false;
            }
            Fill(sector + i, out + i * 512);
        }
        return true;
    }
    uint64_t SectorCount() const override { return m_sectors; }
    static void Fill(uint64_t sector, uint8_t* out) {
        const uint64_t word = test::SectorWord(sector);
        for (size_t j = 0; j < 512; j += 8) std::memcpy(out + j, &word, 8);
    }
    std::set<uint64_t> bad, weak;

private:
    uint64_t m_sectors;
};

// The sectors the log names unreadable, and its line on the ranges it left
// unnamed ("" when none).
struct Named {
    std::set<uint64_t> sectors;
    std::string unnamed;
};
Named NamedInLog(const std::vector<std::pair<std::string, bool>>& lines) {
    const std::string prefix = LoadString(IDS_SURFACE_UNREADABLE_SECTORS);
    Named named{test::NamedSectors(lines, prefix), {}};
    for (const auto& [line, heading] : lines)
        if (line.rfind(prefix, 0) == 0 && line.find(LoadString(IDS_SURFACE_RANGES_NOT_LISTED)) != std::string::npos)
            named.unnamed = line;
    return named;
}

// The sectors of ranges.
std::set<uint64_t> SectorsOf(const std::vector<SectorRange>& ranges) {
    std::set<uint64_t> out;
    for (const SectorRange& r : ranges)
        for (uint64_t s = r.first; s < r.first + r.count; ++s) out.insert(s);
    return out;
}

// What one tool made of the source.
struct Seen {
    BlockMapModel cells;
    std::vector<uint8_t> bytes;  // what it wrote (none for the scan)
    Named named;                 // what its log named
    std::set<uint64_t> listed;   // the sectors its result lists
    uint64_t badCount = 0;
};

Seen ThroughImaging(const std::shared_ptr<PieceFaultSource>& source) {
    test::TempDir dir;
    DriveNode node;
    node.kind = NODE_FIXED_DISK;
    DiskDetail disk;
    disk.driveByte = 0x80;
    disk.sectorCount = source->SectorCount();
    node.detail = disk;
    ImagingRequest r;
    r.source = &node;
    r.rangeEnd = source->SectorCount();
    r.imagePath = (dir.path() / "walk.img").string();
    r.date = "14-Dec-2026";
    r.openSource = test::Serving(source);
    test::RecordingProgress progress;
    std::atomic<int> abort{0};
    const ImagingResult res = CreateDriveImage(r, progress, abort);
    EXPECT_EQ(res.outcome, ImagingResult::Outcome::Completed) << res.error;
    Seen seen{progress.model, test::ReadAll(r.imagePath), NamedInLog(progress.lines), SectorsOf(res.badRanges),
              res.badSectors};
    seen.bytes.resize(seen.bytes.size() >= 2048 ? seen.bytes.size() - 2048 : 0);  // the trailer
    return seen;
}

class MemoryTarget final : public CloneWriter {
public:
    explicit MemoryTarget(uint64_t sectors) : data(sectors * 512, 0xAB) {}
    IoResult Write(uint64_t offset, const void* src, size_t length) override {
        IoResult r;
        if (offset > data.size() || length > data.size() - offset) return r;
        std::memcpy(data.data() + offset, src, length);
        r.bytes = length;
        r.complete = true;
        return r;
    }
    int Sync() override { return 0; }
    std::vector<uint8_t> data;
};

Seen ThroughClone(const std::shared_ptr<PieceFaultSource>& source) {
    auto target = std::make_shared<MemoryTarget>(source->SectorCount());
    CloneRequest r;
    r.sourceDisk = 0;
    r.openSource = test::Serving(source);
    r.targetOverride = target;
    r.targetOverrideBytes = target->data.size();
    r.view = CloneSystemView{};
    r.retryDelayMs = 0;
    test::RecordingProgress progress;
    std::atomic<int> abort{0};
    const CloneResult res = CloneDisk(r, progress, abort);
    EXPECT_EQ(res.outcome, CloneResult::Outcome::Completed) << res.error << res.check.message;
    return Seen{progress.model, target->data, NamedInLog(progress.lines), SectorsOf(res.badRanges), res.badSectors};
}

class ScanCells final : public ISurfaceScanProgress {
public:
    void Cell(size_t cell, BlockCellState state) override { cells.Set(cell, state); }
    void Log(const std::string& line, bool heading) override { lines.emplace_back(line, heading); }
    BlockMapModel cells;
    std::vector<std::pair<std::string, bool>> lines;
};

Seen ThroughSurfaceScan(const std::shared_ptr<PieceFaultSource>& source) {
    SurfaceScanRequest r;
    r.openSource = test::Serving(source);
    r.clock = [] { return uint64_t{0}; };  // no read is slow
    ScanCells progress;
    std::atomic<int> abort{0};
    const SurfaceScanResult res = RunSurfaceScan(r, progress, abort);
    EXPECT_EQ(res.outcome, SurfaceScanResult::Outcome::Completed) << res.error;
    return Seen{progress.cells, {}, NamedInLog(progress.lines), SectorsOf(res.badRanges), res.badSectors};
}

// Each tool over source: the cells, the bytes written and the unreadable
// sectors named are those the source's `bad` sectors give.
void ExpectEachToolSeesTheBadSectors(const std::shared_ptr<PieceFaultSource>& source) {
    const uint64_t sectors = source->SectorCount();
    BlockMapModel wantCells;
    for (size_t cell = 0; cell < kBlockMapCells; ++cell) wantCells.Set(cell, BlockCellState::Done);
    for (uint64_t s : source->bad) wantCells.Set(s / ImagingSectorsPerCell(sectors), BlockCellState::Bad);
    std::vector<uint8_t> wantBytes(sectors * 512, 0);
    for (uint64_t s = 0; s < sectors; ++s)
        if (!source->bad.count(s)) PieceFaultSource::Fill(s, wantBytes.data() + s * 512);

    const struct {
        const char* tool;
        Seen seen;
        bool writes;
    } tools[] = {{"imaging", ThroughImaging(source), true},
                 {"clone", ThroughClone(source), true},
                 {"surface scan", ThroughSurfaceScan(source), false}};
    for (const auto& t : tools) {
        SCOPED_TRACE(t.tool);
        for (size_t cell = 0; cell < kBlockMapCells; ++cell)
            ASSERT_EQ(static_cast<int>(t.seen.cells.At(cell)), static_cast<int>(wantCells.At(cell))) << cell;
        EXPECT_EQ(t.seen.named.sectors, source->bad);
        EXPECT_EQ(t.seen.listed, source->bad);
        EXPECT_EQ(t.seen.named.unnamed, "");
        EXPECT_EQ(t.seen.badCount, source->bad.size());
        if (t.writes) {
            EXPECT_TRUE(t.seen.bytes == wantBytes);
        }
    }
}

TEST(BlockWalk, EachToolMapsZerosAndNamesTheSameUnreadableSectors) {
    const auto span = [](uint64_t from, uint64_t to) {
        std::set<uint64_t> out;
        for (uint64_t s = from; s < to; ++s) out.insert(s);
        return out;
    };
    std::set<uint64_t> many = span(100, 400);  // more than one piece's worth of names, in three ranges
    many.merge(span(1000, 1001));
    many.merge(span(3000, 3500));
    struct Case {
        const char* name;
        std::set<uint64_t> bad, weak;
    };
    const Case cases[] = {
        {"none", {}, {}},
        // Inside the piece of cell 4 (12 .. 14), at a piece's start, across
        // two pieces and at the disk's end.
        {"unreadable", {13, 36, 50, 51, 4000 - 1}, {}},
        // A piece that fails whose sectors all read alone: nothing is bad.
        {"fails_only_as_a_piece", {}, {22}},
        {"both_in_one_piece", {41}, {39}},
        {"801_in_three_ranges", many, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<PieceFaultSource>();
        source->bad = c.bad;
        source->weak = c.weak;
        ExpectEachToolSeesTheBadSectors(source);
    }
}

// More ranges than a result keeps and a log names (every other sector of
// 8200 unreadable: 4100 ranges): the first 4096 are named and listed, the
// log says how many more it did not name, and the counts cover them all.
TEST(BlockWalk, RangesBeyondTheLimitAreCountedAndSaidToBeUnnamed) {
    auto source = std::make_shared<PieceFaultSource>(8400);
    for (uint64_t s = 0; s < 8200; s += 2) source->bad.insert(s);
    std::set<uint64_t> named;
    for (uint64_t s = 0; s < 2 * disktools::kRangeLimit; s += 2) named.insert(s);
    const std::string unnamed = LoadString(IDS_SURFACE_UNREADABLE_SECTORS) + "4 " +
                                LoadString(IDS_SURFACE_RANGES_NOT_LISTED);
    for (const Seen& seen : {ThroughImaging(source), ThroughClone(source), ThroughSurfaceScan(source)}) {
        EXPECT_EQ(seen.named.sectors, named);
        EXPECT_EQ(seen.listed, named);
        EXPECT_EQ(seen.named.unnamed, unnamed);
        EXPECT_EQ(seen.badCount, 4100u);
    }
}

}  // namespace
}  // namespace morvane
