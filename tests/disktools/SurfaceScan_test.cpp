// The surface scan over sources that fail or delay on chosen sectors, with a
// clock the source advances (no sleeping): the cells, the unreadable and
// slow sectors and the log name exactly those sectors; every sector is read,
// small and odd-sized disks to the last one; stop and continue end with the
// map of one whole run.
#include "disktools/SurfaceScan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/EngineHost.h"
#include "device/BlockSource.h"
#include "device/SourceKinds.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {
namespace {

constexpr uint64_t kMs = 1'000'000;

// Sectors that fail, sectors that take `delay` each time they are read, and
// pieces slow as a whole only on their first read (a disk that recovers).
class FaultSource final : public BlockSource {
public:
    explicit FaultSource(uint64_t sectors) : m_sectors(sectors) {}
    bool Read(uint64_t sector, void*, uint32_t byteCount) override {
        const uint64_t count = byteCount / 512;
        std::lock_guard lock(m_mutex);
        reads.push_back({sector, count, false});
        if (byteCount % 512 != 0 || sector > m_sectors || count > m_sectors - sector) return false;
        bool delayed = count > 1 && slowPieceOnce.erase(sector) != 0;
        if (delayed) now += 5000 * kMs;
        bool ok = true;
        for (uint64_t s = sector; s < sector + count; ++s) {
            if (slow.count(s)) {
                now += 3000 * kMs;
                delayed = true;
            }
            if (bad.count(s)) ok = false;
        }
        now += 1 * kMs;  // an ordinary read
        reads.back().clean = ok && !delayed;
        return ok;
    }
    uint64_t SectorCount() const override { return m_sectors; }
    uint64_t Now() {
        std::lock_guard lock(m_mutex);
        return now;
    }

    std::set<uint64_t> bad, slow, slowPieceOnce;
    struct ReadCall {
        uint64_t sector, count;
        bool clean;  // read, and not slow
    };
    std::vector<ReadCall> reads;
    uint64_t now = 0;

private:
    uint64_t m_sectors;
    std::mutex m_mutex;
};

// Everything the worker reported; stops the run at the n-th position report.
class Recorder final : public ISurfaceScanProgress {
public:
    void BlockSize(uint64_t s) override { block = s; }
    void Cell(size_t cell, BlockCellState state) override {
        map.Set(cell, state);
        cells.emplace_back(cell, state);
        if (abort != nullptr && cell == stopAtCell && state == BlockCellState::Processing) *abort = 1;
    }
    void Position(uint64_t sector, uint64_t) override {
        positions.push_back(sector);
        if (abort != nullptr && stopAtPosition != 0 && positions.size() == stopAtPosition) *abort = 1;
    }
    void Log(const std::string& line, bool) override { log.push_back(line); }
    std::vector<std::string> LinesWith(int id) const {
        std::vector<std::string> out;
        const std::string prefix = LoadString(id);
        for (const std::string& l : log)
            if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
        return out;
    }

    uint64_t block = 0;
    BlockMapModel map;
    std::vector<std::pair<size_t, BlockCellState>> cells;
    std::vector<uint64_t> positions;
    std::vector<std::string> log;
    std::atomic<int>* abort = nullptr;
    size_t stopAtPosition = 0;
    size_t stopAtCell = SIZE_MAX;  // stops when this cell starts to be read
};

struct Scan {
    AppState app;
    std::atomic<int> abort{0};
    SurfaceScanState state;
    std::shared_ptr<FaultSource> source;
    explicit Scan(uint64_t sectors) : source(std::make_shared<FaultSource>(sectors)) {}
    // stopAtOnce: the stop is asked before the run reads anything.
    SurfaceScanResult Run(Recorder& rec, bool stopAtOnce = false) {
        SurfaceScanRequest r;
        r.openSource = [source = source](uint8_t) { return source; };
        r.clock = [s = source.get()] { return s->Now(); };
        rec.abort = &abort;
        abort = stopAtOnce ? 1 : 0;
        r.log = &app.m_log;
        return RunSurfaceScan(r, state, rec, abort);
    }
};

std::set<uint64_t> Sectors(const std::vector<SectorRange>& ranges) {
    std::set<uint64_t> out;
    for (const SectorRange& r : ranges)
        for (uint64_t s = r.first; s < r.first + r.count; ++s) out.insert(s);
    return out;
}

// The cell states one run must end with: Bad where a bad sector lies, Slow
// where only slow ones do, Done elsewhere (cells past the end included).
BlockMapModel ExpectedMap(uint64_t total, const std::set<uint64_t>& bad, const std::set<uint64_t>& slow) {
    const uint64_t block = ImagingSectorsPerCell(total);
    BlockMapModel m;
    for (size_t c = 0; c < kBlockMapCells; ++c) m.Set(c, BlockCellState::Done);
    for (uint64_t s : slow) m.Set(s / block, BlockCellState::Slow);
    for (uint64_t s : bad) m.Set(s / block, BlockCellState::Bad);
    return m;
}

// How a continued run shows a cell an earlier run scanned.
BlockCellState Earlier(BlockCellState s) { return s == BlockCellState::Done ? BlockCellState::DoneEarlier : s; }

void ExpectSameMap(const BlockMapModel& got, const BlockMapModel& want) {
    for (size_t c = 0; c < kBlockMapCells; ++c)
        EXPECT_EQ(static_cast<int>(got.At(c)), static_cast<int>(want.At(c))) << "cell " << c;
}

// Union of every read: [0, total) without a gap, nothing past the end.
void ExpectCoveredOnce(const FaultSource& src, uint64_t total) {
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    for (auto [s, n, clean] : src.reads) pieces.emplace_back(s, s + n);
    std::sort(pieces.begin(), pieces.end());
    uint64_t reached = 0;
    for (auto [a, b] : pieces) {
        ASSERT_LE(a, reached) << "sectors " << reached << ".." << a << " never read";
        reached = std::max(reached, b);
    }
    EXPECT_EQ(reached, total);
}

struct Case {
    const char* name;
    uint64_t total;
    std::set<uint64_t> bad;
    std::set<uint64_t> slow;
    std::vector<std::string> badLines;
    std::vector<std::string> slowLines;
};

TEST(SurfaceScan, MapsAndLogsExactlyTheFailingAndSlowSectors) {
    const std::vector<Case> cases = {
        // Fewer sectors than cells: one sector per cell, the last sector too.
        {"tiny", 100, {0, 99}, {50}, {"0", "99"}, {"50"}},
        // Not a multiple of the cell size: the last cell is shorter.
        {"odd", 1763 * 3 + 5, {5291, 5292, 5293}, {3, 7}, {"5291 - 5293 (3)"}, {"3", "7"}},
        // Cells of 4097 sectors read in three pieces; a bad run across a
        // piece boundary is one range, a slow sector inside a failed piece
        // is slow, a bad sector in a slow cell makes it bad.
        {"large",
         4096ull * 1763 + 777,
         {2047, 2048, 2049, 4096ull * 1763 + 776},
         {10000, 10001, 10003, 2046},
         {"2047 - 2049 (3)", std::to_string(4096ull * 1763 + 776)},
         {"2046", "10000 - 10001 (2)", "10003"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scan scan(c.total);
        scan.source->bad = c.bad;
        scan.source->slow = c.slow;
        Recorder rec;
        const SurfaceScanResult r = scan.Run(rec);
        ASSERT_EQ(r.outcome, SurfaceScanResult::Outcome::Completed);
        EXPECT_EQ(rec.block, ImagingSectorsPerCell(c.total));
        EXPECT_EQ(Sectors(r.badRanges), c.bad);
        EXPECT_EQ(Sectors(r.slowRanges), c.slow);
        EXPECT_EQ(r.badSectors, c.bad.size());
        EXPECT_EQ(r.slowSectors, c.slow.size());
        EXPECT_EQ(r.position, c.total);
        EXPECT_EQ(rec.LinesWith(IDS_SURFACE_UNREADABLE_SECTORS), c.badLines);
        EXPECT_EQ(rec.LinesWith(IDS_SURFACE_SLOW_SECTORS), c.slowLines);
        ExpectSameMap(rec.map, ExpectedMap(c.total, c.bad, c.slow));
        ExpectSameMap(r.cells, ExpectedMap(c.total, c.bad, c.slow));
        ExpectCoveredOnce(*scan.source, c.total);
        // The log: the start lines, then the result with the bad area in KB.
        ASSERT_GE(rec.log.size(), 3u);
        EXPECT_EQ(rec.log[0], "Scanning process started");
        EXPECT_EQ(rec.log.back(), LoadString(IDS_RESULT_SCAN_AREA) + " " + ScanAreaText(c.total) + ", " +
                                      LoadString(IDS_BAD_AREA) + " " + SectorsAsKb(c.bad.size()) + ", " +
                                      LoadString(IDS_SLOW_AREA) + " " + SectorsAsKb(c.slow.size()));
        EXPECT_NE(scan.app.m_log.LogText().find(LoadString(IDS_SURFACE_UNREADABLE_SECTORS) + c.badLines[0]),
                  std::string::npos);
        // A completed run leaves nothing to continue.
        EXPECT_FALSE(scan.state.Started());
    }
}

TEST(SurfaceScan, CleanDiskReadsEachSectorOnceInWholePieces) {
    const uint64_t total = 4096ull * 1763 + 777;
    Scan scan(total);
    Recorder rec;
    const SurfaceScanResult r = scan.Run(rec);
    ASSERT_EQ(r.outcome, SurfaceScanResult::Outcome::Completed);
    EXPECT_EQ(r.sectorsRead, total);
    EXPECT_EQ(r.badSectors + r.slowSectors, 0u);
    EXPECT_EQ(rec.LinesWith(IDS_RESULT_SCAN_AREA), std::vector<std::string>{" 3.444 GB, Bad area 0 KB"});
    uint64_t sum = 0;
    for (auto [s, n, clean] : scan.source->reads) {
        EXPECT_LE(n, kSurfacePieceSectors);
        sum += n;
    }
    EXPECT_EQ(sum, total);
    ExpectCoveredOnce(*scan.source, total);
}

TEST(SurfaceScan, RangesBeyondTheLimitAreCountedNotNamed) {
    Scan scan(20000);
    for (uint64_t s = 0; s < 2 * (kSurfaceRangeLimit + 10); s += 2) scan.source->bad.insert(s);
    Recorder rec;
    const SurfaceScanResult r = scan.Run(rec);
    EXPECT_EQ(r.badSectors, kSurfaceRangeLimit + 10);
    ASSERT_EQ(r.badRanges.size(), kSurfaceRangeLimit);
    EXPECT_EQ(r.badRanges.back(), (SectorRange{2 * (kSurfaceRangeLimit - 1), 1}));
    const std::vector<std::string> lines = rec.LinesWith(IDS_SURFACE_UNREADABLE_SECTORS);
    ASSERT_EQ(lines.size(), kSurfaceRangeLimit + 1);
    EXPECT_EQ(lines.back(), "10 " + LoadString(IDS_SURFACE_RANGES_NOT_LISTED));
}

TEST(SurfaceScan, PieceSlowOnlyOnceIsListedAsAWhole) {
    Scan scan(4096ull * 1763);
    scan.source->slowPieceOnce = {4096 * 5 + 2048};
    Recorder rec;
    const SurfaceScanResult r = scan.Run(rec);
    EXPECT_EQ(r.slowRanges, (std::vector<SectorRange>{{4096 * 5 + 2048, 2048}}));
    EXPECT_EQ(rec.map.At(5), BlockCellState::Slow);
    EXPECT_EQ(rec.map.At(4), BlockCellState::Done);
    EXPECT_EQ(r.badSectors, 0u);
}

TEST(SurfaceScan, StopAndContinueEndsWithTheMapOfOneRun) {
    const uint64_t total = 4096ull * 1763 + 777;
    const std::set<uint64_t> bad = {100, 4097, 4098, 2048ull * 900, 4096ull * 1763 + 776};
    const std::set<uint64_t> slow = {4100, 2048ull * 901 + 5};
    Scan whole(total);
    whole.source->bad = bad;
    whole.source->slow = slow;
    Recorder one;
    ASSERT_EQ(whole.Run(one).outcome, SurfaceScanResult::Outcome::Completed);

    // Stops at pieces inside cells, at cell ends, and during a re-read.
    for (const std::vector<size_t>& stops :
         {std::vector<size_t>{1}, std::vector<size_t>{2, 3, 900, 1801}, std::vector<size_t>{5, 1, 1, 1}}) {
        Scan scan(total);
        scan.source->bad = bad;
        scan.source->slow = slow;
        std::set<uint64_t> badSeen, slowSeen;
        BlockMapModel before;
        for (size_t stop : stops) {
            Recorder rec;
            rec.stopAtPosition = stop;
            const SurfaceScanResult r = scan.Run(rec);
            ASSERT_EQ(r.outcome, SurfaceScanResult::Outcome::Stopped);
            ASSERT_TRUE(scan.state.Started());
            for (uint64_t s : Sectors(r.badRanges)) badSeen.insert(s);
            for (uint64_t s : Sectors(r.slowRanges)) slowSeen.insert(s);
            // Cells scanned before are reported again, never re-read; those
            // read well as read by an earlier run.
            for (size_t c = 0; c < kBlockMapCells; ++c) {
                if (before.At(c) != BlockCellState::Pending) {
                    EXPECT_EQ(rec.map.At(c), Earlier(before.At(c))) << c;
                }
            }
            before = scan.state.cells;
            EXPECT_EQ(rec.LinesWith(IDS_DISK_SCAN_STOPPED_AT).size(), 1u);
        }
        Recorder last;
        const size_t readsBefore = scan.source->reads.size();
        const BlockMapModel keptBeforeLast = scan.state.cells;
        const SurfaceScanResult r = scan.Run(last);
        ASSERT_EQ(r.outcome, SurfaceScanResult::Outcome::Completed);
        for (uint64_t s : Sectors(r.badRanges)) badSeen.insert(s);
        for (uint64_t s : Sectors(r.slowRanges)) slowSeen.insert(s);
        EXPECT_EQ(badSeen, bad);
        EXPECT_EQ(slowSeen, slow);
        BlockMapModel shown = one.map;
        for (size_t c = 0; c < kBlockMapCells; ++c)
            if (keptBeforeLast.At(c) != BlockCellState::Pending) shown.Set(c, Earlier(one.map.At(c)));
        ExpectSameMap(last.map, shown);
        ExpectSameMap(r.cells, ExpectedMap(total, bad, slow));
        EXPECT_GT(scan.source->reads.size(), readsBefore);
        // Across the runs, clean pieces never overlap: a stop and continue
        // reads nothing twice but the rest of a failed or slow piece whose
        // sector-by-sector re-read the stop cut short.
        std::vector<std::pair<uint64_t, uint64_t>> pieces;
        for (auto [s, n, clean] : scan.source->reads)
            if (n > 1 && clean) pieces.emplace_back(s, s + n);
        std::sort(pieces.begin(), pieces.end());
        for (size_t i = 1; i < pieces.size(); ++i) EXPECT_LE(pieces[i - 1].second, pieces[i].first);
        ExpectCoveredOnce(*scan.source, total);
    }
}

TEST(SurfaceScan, StopDuringAReReadGoesOnAtTheNextSector) {
    Scan scan(4096ull * 1763);
    scan.source->bad = {10, 11, 12};
    Recorder first;
    // The abort comes with the first piece's report: its re-read stops after one sector.
    first.stopAtPosition = 1;
    SurfaceScanResult r = scan.Run(first);
    ASSERT_EQ(r.outcome, SurfaceScanResult::Outcome::Stopped);
    EXPECT_EQ(r.position, 1u);
    EXPECT_EQ(scan.state.resumeSector, 1u);
    EXPECT_EQ(first.map.At(0), BlockCellState::Pending);
    // A run stopped before it reads anything keeps the place and reads nothing.
    const size_t reads = scan.source->reads.size();
    Recorder idle;
    r = scan.Run(idle, true);
    ASSERT_EQ(r.outcome, SurfaceScanResult::Outcome::Stopped);
    EXPECT_EQ(r.position, 1u);
    EXPECT_EQ(scan.state.resumeSector, 1u);
    EXPECT_EQ(scan.source->reads.size(), reads);
    Recorder second;
    r = scan.Run(second);
    ASSERT_EQ(r.outcome, SurfaceScanResult::Outcome::Completed);
    EXPECT_EQ(r.badRanges, (std::vector<SectorRange>{{10, 3}}));
    EXPECT_EQ(second.map.At(0), BlockCellState::Bad);
    EXPECT_EQ(second.positions.front(), 1u);
}

TEST(SurfaceScan, StopWithTheLastPieceStillCompletes) {
    // Cells of 4 sectors; the last one with sectors is cell 1323, 5292 .. 5293.
    Scan scan(1763 * 3 + 5);
    Recorder rec;
    rec.stopAtCell = 1323;
    const SurfaceScanResult r = scan.Run(rec);
    EXPECT_EQ(r.outcome, SurfaceScanResult::Outcome::Completed);
    EXPECT_EQ(r.sectorsRead, 1763u * 3 + 5);
    EXPECT_TRUE(rec.LinesWith(IDS_DISK_SCAN_STOPPED_AT).empty());
    EXPECT_EQ(rec.LinesWith(IDS_DISK_SCAN_COMPLETED_AT).size(), 1u);
    EXPECT_FALSE(scan.state.Started());
    EXPECT_EQ(rec.map.At(1323), BlockCellState::Done);
    EXPECT_EQ(rec.map.At(1763), BlockCellState::Done);
}

TEST(SurfaceScan, CompletedRunStartsAgainFromSectorZero) {
    Scan scan(5000);
    Recorder a;
    ASSERT_EQ(scan.Run(a).outcome, SurfaceScanResult::Outcome::Completed);
    scan.source->bad = {4999};
    Recorder b;
    const SurfaceScanResult r = scan.Run(b);
    EXPECT_EQ(r.sectorsRead, 5000u);
    EXPECT_EQ(b.positions.front(), 0u);
    EXPECT_EQ(r.badRanges, (std::vector<SectorRange>{{4999, 1}}));
}

TEST(SurfaceScan, StateOfAnotherDiskIsNotContinued) {
    Scan scan(5000);
    Recorder a;
    a.stopAtPosition = 100;
    ASSERT_EQ(scan.Run(a).outcome, SurfaceScanResult::Outcome::Stopped);
    const BlockMapModel kept = scan.state.cells;
    scan.source = std::make_shared<FaultSource>(6000);
    Recorder b;
    const SurfaceScanResult r = scan.Run(b);
    EXPECT_EQ(r.outcome, SurfaceScanResult::Outcome::Completed);
    EXPECT_EQ(r.sectorsRead, 6000u);
    // What a window shows of the other scan goes back to unscanned first, and
    // nothing shows as read by an earlier run.
    size_t cleared = 0;
    for (size_t c = 0; c < kBlockMapCells; ++c) {
        if (kept.At(c) == BlockCellState::Pending) continue;
        ASSERT_LT(cleared, b.cells.size());
        EXPECT_EQ(b.cells[cleared], std::make_pair(c, BlockCellState::Pending));
        ++cleared;
    }
    EXPECT_GT(cleared, 0u);
    for (auto [cell, state] : b.cells) EXPECT_NE(state, BlockCellState::DoneEarlier) << cell;
}

TEST(SurfaceScan, UnopenableOrSizelessDisksAreNotScanned) {
    AppState app;
    std::atomic<int> abort{0};
    Recorder rec;
    SurfaceScanRequest r;
    r.driveByte = 0xFE;  // no disk 126 on this machine
    r.openSource = SourceOpenerFor(app, SOURCE_LOCAL);
    r.log = &app.m_log;
    SurfaceScanResult res = RunSurfaceScan(r, rec, abort);
    EXPECT_EQ(res.outcome, SurfaceScanResult::Outcome::CannotOpen);
    EXPECT_EQ(res.sectorsRead, 0u);
    EXPECT_EQ(rec.LinesWith(IDS_SURFACE_CANNOT_OPEN).size(), 1u);

    r.openSource = [](uint8_t) { return std::make_shared<FaultSource>(0); };
    res = RunSurfaceScan(r, rec, abort);
    EXPECT_EQ(res.outcome, SurfaceScanResult::Outcome::BadRequest);
    EXPECT_FALSE(res.error.empty());
}

TEST(SurfaceScan, AreaTexts) {
    EXPECT_EQ(ScanAreaText(2'097'151), "1024.000 MB");  // still MB below 2,097,152
    EXPECT_EQ(ScanAreaText(2'097'152), "1.000 GB");
    EXPECT_EQ(ScanAreaText(25'165'824), "12.000 GB");
    EXPECT_EQ(SectorsAsKb(0), "0 KB");
    EXPECT_EQ(SectorsAsKb(1), "0.5 KB");
    EXPECT_EQ(SectorsAsKb(2048), "1024 KB");
    EXPECT_EQ(SectorsAsKb(1ull << 33), "4294967296 KB");
}

}  // namespace
}  // namespace morvane
