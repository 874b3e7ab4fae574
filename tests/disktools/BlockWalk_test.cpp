// The block-map walk the disk tools share, seen through each of them over
// one source: sectors that never read, and a sector that fails only inside
// a piece (it reads alone). Imaging, clone and surface scan give the same
// cells, the same zeros where the data could not be read, and name the same
// unreadable sectors.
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

namespace morvane {
namespace {

constexpr uint64_t kSectors = 4000;  // cells of 3 sectors, each one piece

// The computed sectors of TestSource; `bad` sectors never read, `weak` ones
// fail only in a read of more than one sector.
class PieceFaultSource final : public BlockSource {
public:
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        const uint64_t count = byteCount / 512;
        if (byteCount % 512 != 0 || sector > kSectors || count > kSectors - sector) return false;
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
    uint64_t SectorCount() const override { return kSectors; }
    static void Fill(uint64_t sector, uint8_t* out) {
        const uint64_t word = test::SectorWord(sector);
        for (size_t j = 0; j < 512; j += 8) std::memcpy(out + j, &word, 8);
    }
    std::set<uint64_t> bad, weak;
};

// What one tool made of the source.
struct Seen {
    BlockMapModel cells;
    std::vector<uint8_t> bytes;     // what it wrote (none for the scan)
    std::set<uint64_t> unreadable;  // the sectors it named
    uint64_t badCount = 0;
};

// The sectors named by "reading error: [Sector - N]" lines.
std::set<uint64_t> NamedInLog(const test::RecordingProgress& progress) {
    std::set<uint64_t> out;
    const std::string mark = "[Sector - ";
    for (const auto& [line, heading] : progress.lines)
        if (const size_t at = line.find(mark); at != std::string::npos)
            out.insert(std::stoull(line.substr(at + mark.size())));
    return out;
}

Seen ThroughImaging(const std::shared_ptr<PieceFaultSource>& source) {
    test::TempDir dir;
    DriveNode node;
    node.kind = NODE_FIXED_DISK;
    DiskDetail disk;
    disk.driveByte = 0x80;
    disk.sectorCount = kSectors;
    node.detail = disk;
    ImagingRequest r;
    r.source = &node;
    r.rangeEnd = kSectors;
    r.imagePath = (dir.path() / "walk.img").string();
    r.date = "14-Dec-2026";
    r.openSource = test::Serving(source);
    test::RecordingProgress progress;
    std::atomic<int> abort{0};
    const ImagingResult res = CreateDriveImage(r, progress, abort);
    EXPECT_EQ(res.outcome, ImagingResult::Outcome::Completed) << res.error;
    Seen seen{progress.model, test::ReadAll(r.imagePath), NamedInLog(progress), res.badSectors};
    seen.bytes.resize(seen.bytes.size() >= 2048 ? seen.bytes.size() - 2048 : 0);  // the trailer
    return seen;
}

class MemoryTarget final : public CloneWriter {
public:
    IoResult Write(uint64_t offset, const void* src, size_t length) override {
        IoResult r;
        if (offset > data.size() || length > data.size() - offset) return r;
        std::memcpy(data.data() + offset, src, length);
        r.bytes = length;
        r.complete = true;
        return r;
    }
    int Sync() override { return 0; }
    std::vector<uint8_t> data = std::vector<uint8_t>(kSectors * 512, 0xAB);
};

Seen ThroughClone(const std::shared_ptr<PieceFaultSource>& source) {
    auto target = std::make_shared<MemoryTarget>();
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
    EXPECT_EQ(std::set<uint64_t>(res.badList.begin(), res.badList.end()), NamedInLog(progress));
    return Seen{progress.model, target->data, NamedInLog(progress), res.badSectors};
}

class ScanCells final : public ISurfaceScanProgress {
public:
    void Cell(size_t cell, BlockCellState state) override { cells.Set(cell, state); }
    BlockMapModel cells;
};

Seen ThroughSurfaceScan(const std::shared_ptr<PieceFaultSource>& source) {
    SurfaceScanRequest r;
    r.openSource = test::Serving(source);
    r.clock = [] { return uint64_t{0}; };  // no read is slow
    ScanCells progress;
    std::atomic<int> abort{0};
    const SurfaceScanResult res = RunSurfaceScan(r, progress, abort);
    EXPECT_EQ(res.outcome, SurfaceScanResult::Outcome::Completed) << res.error;
    Seen seen{progress.cells, {}, {}, res.badSectors};
    for (const SectorRange& range : res.badRanges)
        for (uint64_t s = range.first; s < range.first + range.count; ++s) seen.unreadable.insert(s);
    return seen;
}

TEST(BlockWalk, EachToolMapsZerosAndNamesTheSameUnreadableSectors) {
    struct Case {
        const char* name;
        std::set<uint64_t> bad, weak;
    };
    const Case cases[] = {
        {"none", {}, {}},
        // Inside the piece of cell 4 (12 .. 14), at a piece's start, across
        // two pieces and at the disk's end.
        {"unreadable", {13, 36, 50, 51, kSectors - 1}, {}},
        // A piece that fails whose sectors all read alone: nothing is bad.
        {"fails_only_as_a_piece", {}, {22}},
        {"both_in_one_piece", {41}, {39}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<PieceFaultSource>();
        source->bad = c.bad;
        source->weak = c.weak;
        BlockMapModel wantCells;
        for (size_t cell = 0; cell < kBlockMapCells; ++cell) wantCells.Set(cell, BlockCellState::Done);
        for (uint64_t s : c.bad) wantCells.Set(s / ImagingSectorsPerCell(kSectors), BlockCellState::Bad);
        std::vector<uint8_t> wantBytes(kSectors * 512, 0);
        for (uint64_t s = 0; s < kSectors; ++s)
            if (!c.bad.count(s)) PieceFaultSource::Fill(s, wantBytes.data() + s * 512);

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
            EXPECT_EQ(t.seen.unreadable, c.bad);
            EXPECT_EQ(t.seen.badCount, c.bad.size());
            if (t.writes) {
                EXPECT_TRUE(t.seen.bytes == wantBytes);
            }
        }
    }
}

}  // namespace
}  // namespace morvane
