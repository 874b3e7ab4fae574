// The quick lost-volume search over in-memory disks (which positions are
// tried and how), its log, names, progress and stop, its reads, and one disk
// image composed of volumes made by the real mkfs tools, searched through the
// image path.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "LostVolumeTestSupport.h"
#include "TestPaths.h"
#include "UnreadableSectors.h"
#include "app/AppState.h"
#include "app/LostSearchHost.h"
#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "lostvol/LostVolumeSearch.h"
#include "scan/FoundList.h"

namespace morvane {
namespace {
using namespace lvtest;

// Runs a quick search of disk (as the current drive of s) to its end.
void RunQuickSearch(SearchApp& s, const MemDisk& disk, ILostSearchProgress& progress) {
    auto t = MakeSearch(s, progress, disk);
    t->Run();
}

std::vector<uint64_t> QuickStarts(const SearchApp& s) {
    std::vector<uint64_t> out;
    for (const DriveNode* n : s.LostNodes()) out.push_back(n->Volume()->startSector);
    return out;
}

using QuickStartList = std::vector<uint64_t>;

TEST(LostVolumeQuick, FirstSectorPositionDependsOnTheDiskKind) {
    struct Case {
        const char* what;
        uint8_t diskKind;
        uint64_t volumeAt;
        bool found;
    };
    const Case cases[] = {
        {"fixed disk, 2048", NODE_FIXED_DISK, 2048, true},
        {"removable disk, 1", NODE_REMOVABLE_DISK, 1, true},
        {"fixed disk, 1", NODE_FIXED_DISK, 1, false},
        {"removable disk, 2048", NODE_REMOVABLE_DISK, 2048, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SearchApp s(4096, c.diskKind);
        MemDisk disk(4096);
        PlaceFat16(disk, c.volumeAt, /*signature=*/false);
        RecordingLostProgress progress;
        RunQuickSearch(s, disk, progress);
        EXPECT_EQ(QuickStarts(s), c.found ? QuickStartList{c.volumeAt} : QuickStartList{});
        EXPECT_EQ(progress.found.size(), c.found ? 1u : 0u);
    }
}

TEST(LostVolumeQuick, TrackPositionsNeedTheSignatureExceptAt63) {
    struct Case {
        const char* what;
        uint64_t at;
        bool signature;
        bool found;
    };
    const Case cases[] = {
        {"63 without 55 AA", 63, false, true},
        {"126 without 55 AA", 126, false, false},
        {"126 with 55 AA", 126, true, true},
        {"16002 with 55 AA", 16002, true, true},
        {"16003 (not a track start)", 16003, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SearchApp s(16100);
        MemDisk disk(16100);
        PlaceExfat(disk, c.at, c.signature);
        RecordingLostProgress progress;
        RunQuickSearch(s, disk, progress);
        EXPECT_EQ(QuickStarts(s), c.found ? QuickStartList{c.at} : QuickStartList{});
    }
}

TEST(LostVolumeQuick, SectorAfterATrackStartIsTriedAsFatOrExfatOnly) {
    struct Case {
        const char* what;
        int fs;  // 0 FAT16, 1 exFAT, 2 NTFS
        bool ntfsBeforeIt;
        bool found;
    };
    const Case cases[] = {
        {"FAT at p + 1", 0, false, true},
        {"exFAT at p + 1", 1, false, true},
        {"NTFS at p + 1", 2, false, false},
        {"FAT at p + 1 after an NTFS boot sector at p", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SearchApp s(4096);
        MemDisk disk(4096);
        const uint64_t p = 189;
        // Sector p: a partition-table-like sector (signature only) or a rejected NTFS boot sector.
        Sector head = c.ntfsBeforeIt ? NtfsBoot(8, 0, 0, 0) : Sector{};
        head[510] = 0x55;
        head[511] = 0xAA;
        disk.Put(p, head);
        if (c.fs == 0) PlaceFat16(disk, p + 1, false);
        if (c.fs == 1) PlaceExfat(disk, p + 1, false);
        if (c.fs == 2) PlaceNtfs(disk, p + 1, 3000, true, true);
        RecordingLostProgress progress;
        RunQuickSearch(s, disk, progress);
        EXPECT_EQ(QuickStarts(s), c.found ? QuickStartList{p + 1} : QuickStartList{});
    }
}

TEST(LostVolumeQuick, NtfsWithALostBootSectorIsFoundThroughItsBackupAtACylinderEnd) {
    SearchApp s(16200);
    MemDisk disk(16200);
    const uint64_t start = 8064;  // a track start: its lost boot sector is not seen by pass 1
    PlaceNtfs(disk, start, 16064 - start);
    disk.Put(start, Sector{});
    RecordingLostProgress progress;
    RunQuickSearch(s, disk, progress);
    ASSERT_EQ(QuickStarts(s), QuickStartList{start});
    const VolumeDetail& v = *s.LostNodes()[0]->Volume();
    EXPECT_EQ(v.sectorCount, 8000u);
    EXPECT_EQ(v.endSector, 16064u);
    EXPECT_EQ(v.fsCode, FS_CODE_NTFS);
    EXPECT_EQ(s.LostNodes()[0]->kind, NODE_LOST_QUICK);
}

// The sectors before a cylinder position are read together; when one of
// them cannot be read, the backup boot sector among them is still read on
// its own, and a backup that cannot be read is no candidate. The sector that
// cannot be read is counted once, however often the search asked for it.
TEST(LostVolumeQuick, UnreadableSectorsBeforeACylinderPosition) {
    constexpr uint64_t start = 8064, backup = 16064;  // the position 16065 tests the sector before it
    struct Case {
        const char* what;
        test::UnreadableSectors::Ranges bad;
        bool found;
    };
    const Case cases[] = {
        {"another sector before the position", {{backup - 4, backup - 3}}, true},
        {"the backup boot sector", {{backup, backup + 1}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SearchApp s(16200);
        MemDisk disk(16200);
        PlaceNtfs(disk, start, backup - start);
        disk.Put(start, Sector{});
        RecordingLostProgress progress;
        CThreadForSearchVolume t(LostVolumeSearchRequestOf(
            s.app, progress, false, std::make_shared<test::UnreadableSectors>(disk.Source(), c.bad)));
        t.Run();
        EXPECT_EQ(QuickStarts(s), c.found ? QuickStartList{start} : QuickStartList{});
        EXPECT_EQ(t.UnreadableSectors(), 1u);
        EXPECT_NE(s.Log().find("1 sector(s) could not be read; what they hold is not listed."), std::string::npos);
    }
}

TEST(LostVolumeQuick, CylinderPositionsAndTheSmallGrid) {
    struct Case {
        const char* what;
        std::vector<uint64_t> fat16At;  // with signature
        std::vector<uint64_t> exfatAt;
        QuickStartList expected;
    };
    const Case cases[] = {
        {"W", {16065}, {}, {16065}},
        {"W + 63", {}, {16128}, {16128}},
        {"second cylinder", {32130}, {}, {32130}},
        {"W + 63 before W: one volume per position", {16065}, {16128}, {16128}},
        {"1008 grid alone", {}, {17136}, {17136}},
        {"a cylinder volume hides the 1008 grid", {32130}, {17136}, {32130}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SearchApp s(33000);
        MemDisk disk(33000);
        for (uint64_t at : c.fat16At) PlaceFat16(disk, at);
        for (uint64_t at : c.exfatAt) PlaceExfat(disk, at);
        RecordingLostProgress progress;
        RunQuickSearch(s, disk, progress);
        EXPECT_EQ(QuickStarts(s), c.expected);
    }
}

// The 1 MiB grid (2048 k) that partitioning tools use today: a volume there
// is found whatever the cylinders hold, an NTFS volume without its boot
// sector through its backup just before the next step, and on a removable
// disk too (where pass 1 looks at sector 1 instead of 2048).
TEST(LostVolumeQuick, OneMiBGrid) {
    struct Case {
        const char* what;
        uint8_t diskKind;
        std::vector<uint64_t> fat16At;  // with signature
        std::vector<uint64_t> exfatAt;
        uint64_t lostNtfsAt;      // an NTFS volume of 3 x 2048 - 1 sectors without its boot sector; 0: none
        QuickStartList expected;  // in the order found
    };
    const Case cases[] = {
        {"FAT at 10 x 2048", NODE_FIXED_DISK, {20480}, {}, 0, {20480}},
        {"exFAT at 17 x 2048 beside a volume on a cylinder", NODE_FIXED_DISK, {16065}, {34816}, 0, {16065, 34816}},
        {"NTFS through its backup at 14 x 2048 - 1", NODE_FIXED_DISK, {}, {}, 22528, {22528}},
        {"removable disk, 2048 with 55 AA", NODE_REMOVABLE_DISK, {2048}, {}, 0, {2048}},
        {"not on the grid", NODE_FIXED_DISK, {20481}, {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SearchApp s(40000, c.diskKind);
        MemDisk disk(40000);
        for (uint64_t at : c.fat16At) PlaceFat16(disk, at);
        for (uint64_t at : c.exfatAt) PlaceExfat(disk, at);
        if (c.lostNtfsAt != 0) {
            PlaceNtfs(disk, c.lostNtfsAt, 3 * 2048 - 1);
            disk.Put(c.lostNtfsAt, Sector{});
        }
        RecordingLostProgress progress;
        RunQuickSearch(s, disk, progress);
        EXPECT_EQ(QuickStarts(s), c.expected);
    }
}

TEST(LostVolumeQuick, LogNamesProgressAndFlags) {
    SearchApp s(40000);
    MemDisk disk(40000);
    PlaceFat32(disk, 2048, false);
    PlaceNtfs(disk, 16065, 10000);
    RecordingLostProgress progress;
    s.app.scan.m_bScanHasResults = 1;
    s.app.scaninfo.m_bLostListSaved = 1;
    s.app.scan.m_pFoundList = std::make_shared<FoundList>();
    s.app.scan.m_pFoundList->SetMarkedCounts(0, MarkedCounts{3, 7, 4096});
    s.app.scan.m_llScanCounter = 9;
    RunQuickSearch(s, disk, progress);
    EXPECT_EQ(s.app.scan.m_pFoundList->MarkedCountsOf(0).files, 0);
    EXPECT_EQ(s.app.scan.m_pFoundList->MarkedCountsOf(0).bytes, 0u);
    EXPECT_EQ(s.app.scan.m_llScanCounter, 0u);

    const auto nodes = s.LostNodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]->Volume()->rootPath, "Std Vol 1 ");
    EXPECT_EQ(nodes[1]->Volume()->rootPath, "Std Vol 2 ");
    EXPECT_EQ(nodes[1]->id, 2);
    EXPECT_EQ(nodes[1]->Volume()->diskByte, 0x81);
    EXPECT_EQ(progress.found, nodes);
    EXPECT_EQ(s.app.scaninfo.m_nLostVolumeCount, 2u);
    EXPECT_EQ(s.app.scaninfo.m_bLostListSaved, 0);

    const std::string log = s.Log();
    const char* lines[] = {"Searching volume",
                           "Process started",
                           "Started on:",
                           "Volume:  1 ",
                           "Found at sector no. 2048 ",
                           "Volume:  2 ",
                           "Found at sector no. 16065 ",
                           "Process completed",
                           "Completed on :"};
    size_t at = 0;
    for (const char* line : lines) {
        const size_t next = log.find(line, at);
        EXPECT_NE(next, std::string::npos) << line;
        if (next != std::string::npos) at = next;
    }
    EXPECT_EQ(log.find("aborted"), std::string::npos);

    // Range N/1008 + N/16065 + N/2048 + 255; one step per position: 255 + 2 cylinders + 19 steps of
    // 2048 + none of the small grid.
    ASSERT_EQ(progress.ranges.size(), 1u);
    EXPECT_EQ(progress.ranges[0], 40000u / 1008 + 40000u / 16065 + 40000u / 2048 + 255);
    EXPECT_EQ(progress.steps, 255u + 2 + 19);
    EXPECT_EQ(progress.lastPos, progress.ranges[0]);
    EXPECT_FALSE(progress.shown);
    EXPECT_TRUE(progress.stopHidden);
    ASSERT_FALSE(progress.statuses.empty());
    EXPECT_EQ(progress.statuses.front(), "Reading sector 0 of 40000");
    EXPECT_EQ(progress.statuses.back(), "Reading sector 38912 of 40000");
    EXPECT_EQ(s.app.scan.m_bScanRunning.load(), 0);
    EXPECT_EQ(s.app.scan.m_bAbort.load(), 0);
    EXPECT_EQ(s.app.scan.m_bScanHasResults.load(), 0);  // no engine context after a search
}

TEST(LostVolumeQuick, NumbersContinueAndASecondSearchAddsNoDuplicate) {
    SearchApp s(20000);
    MemDisk first(20000);
    PlaceFat16(first, 2048, false);
    PlaceExfat(first, 63, false);
    RecordingLostProgress p1;
    RunQuickSearch(s, first, p1);
    ASSERT_EQ(s.LostNodes().size(), 2u);

    // The same disk again: nothing new, nothing counted.
    RecordingLostProgress p2;
    RunQuickSearch(s, first, p2);
    EXPECT_EQ(s.LostNodes().size(), 2u);
    EXPECT_TRUE(p2.found.empty());
    EXPECT_EQ(s.app.scaninfo.m_nLostVolumeCount, 2u);

    // Another disk: the next volume is the third of the run.
    s.disk->Disk()->driveByte = 0x82;
    MemDisk second(20000);
    PlaceFat16(second, 2048, false);
    RecordingLostProgress p3;
    RunQuickSearch(s, second, p3);
    const auto nodes = s.LostNodes();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[2]->Volume()->rootPath, "Std Vol 3 ");
    EXPECT_EQ(nodes[2]->Volume()->diskByte, 0x82);
    EXPECT_NE(s.Log().find("Volume:  3 "), std::string::npos);
}

// Stops the search (as the Stop button does) at the given status line.
class LvQuickStoppingProgress : public RecordingLostProgress {
public:
    LvQuickStoppingProgress(AppState& app, size_t stopAt) : m_app(app), m_stopAt(stopAt) {}
    void Status(const std::string& text) override {
        RecordingLostProgress::Status(text);
        if (statuses.size() == m_stopAt) m_app.scan.m_bAbort = 1;
    }

private:
    AppState& m_app;
    size_t m_stopAt;
};

TEST(LostVolumeQuick, StopEndsTheSearchAndKeepsWhatWasFound) {
    SearchApp s(40000);
    MemDisk disk(40000);
    PlaceFat16(disk, 2048, false);  // found at the first position
    PlaceFat16(disk, 16065);        // never reached
    LvQuickStoppingProgress progress(s.app, 3);
    RunQuickSearch(s, disk, progress);
    EXPECT_EQ(QuickStarts(s), QuickStartList{2048});
    EXPECT_EQ(progress.statuses.size(), 3u);
    const std::string log = s.Log();
    EXPECT_NE(log.find("Process aborted. User intervention"), std::string::npos);
    EXPECT_NE(log.find("Aborted on:"), std::string::npos);
    EXPECT_EQ(log.find("Process completed"), std::string::npos);
    EXPECT_EQ(s.app.scan.m_bAbort.load(), 0);
    EXPECT_EQ(s.app.scan.m_bScanRunning.load(), 0);
}

// The search needs nothing but its request: the drive list, the log, the
// count and the flags are the caller's, and every change reaches the caller
// through a hook, in the order the search makes it.
TEST(LostVolumeQuick, RequestAloneRunsTheSearchAndReportsEachChangeInOrder) {
    struct Case {
        const char* what;
        size_t stopAt;  // status line that sets the abort flag; 0 = never
        std::vector<uint64_t> starts;
        bool aborted;
    };
    const Case cases[] = {
        {"to the end", 0, {2048, 16065}, false},
        {"stopped", 3, {2048}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemDisk disk(40000);
        PlaceFat16(disk, 2048, false);
        PlaceFat16(disk, 16065);
        std::atomic<int> running{0}, abort{0}, hasResults{1};
        struct Stopper : RecordingLostProgress {
            std::atomic<int>* abort = nullptr;
            size_t stopAt = 0;
            void Status(const std::string& text) override {
                RecordingLostProgress::Status(text);
                if (statuses.size() == stopAt) *abort = 1;
            }
        } progress;
        progress.abort = &abort;
        progress.stopAt = c.stopAt;

        DriveNode* list = nullptr;
        std::vector<std::string> events;
        LostVolumeSearchRequest r;
        r.source = disk.Source();
        r.sectors = 40000;
        r.identity.driveByte = 0x81;
        r.diskSectors = 40000;
        r.running = &running;
        r.abort = &abort;
        r.hasResults = &hasResults;
        r.progress = &progress;
        r.hooks.log = [&events](std::string_view text, bool) { events.push_back("log " + std::string(text)); };
        r.hooks.releaseScan = [&events] { events.push_back("release"); };
        r.hooks.driveList = [&list] { return list; };
        r.hooks.append = [&list, &events](DriveNode* tail, DriveNode* node) {
            (tail != nullptr ? tail->next : list) = node;
            events.push_back("append");
        };
        uint32_t count = 40;
        r.hooks.countVolume = [&count, &events] {
            events.push_back("count");
            return ++count;
        };
        r.hooks.listChanged = [&events, &progress] {
            events.push_back("changed " + std::to_string(progress.found.size()));
        };
        r.hooks.finished = [&events, &running] { events.push_back("finished " + std::to_string(running.load())); };

        CThreadForSearchVolume search(std::move(r));
        const LostVolumeSearchResult result = search.Run();

        std::vector<uint64_t> starts;
        for (const DriveNode* n = list; n != nullptr; n = n->next) starts.push_back(n->Volume()->startSector);
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(result.found, progress.found);
        ASSERT_EQ(result.found.size(), c.starts.size());
        EXPECT_EQ(result.found[0], list);
        EXPECT_EQ(result.found[0]->Volume()->rootPath, "Std Vol 41 ");
        EXPECT_EQ(result.sectors, 40000u);
        EXPECT_EQ(result.aborted, c.aborted);
        EXPECT_EQ(running.load(), 0);
        EXPECT_EQ(abort.load(), 0);
        EXPECT_EQ(hasResults.load(), 0);

        // Start, the first volume as it was accepted, and the end.
        ASSERT_GE(events.size(), 10u);
        const std::vector<std::string> first(events.begin(), events.begin() + 9);
        EXPECT_EQ(first, (std::vector<std::string>{"release", "log Searching volume", "log Process started", events[3],
                                                   "append", "count", "log Volume:  41 ",
                                                   "log Found at sector no. 2048 ", "changed 0"}));
        EXPECT_EQ(events[3].rfind("log Started on:", 0), 0u);
        EXPECT_EQ(events.back(), "finished 0");
        EXPECT_EQ(events[events.size() - 3],
                  c.aborted ? "log Process aborted. User intervention" : "log Process completed");
        FreeDriveList(list);
    }
}

TEST(LostVolumeQuick, ImageThatCannotBeOpenedFindsNothing) {
    SearchApp s(0);
    s.app.scaninfo.m_strScanInfoPath = (test::TempDir().path() / "missing.img").string();
    RecordingLostProgress progress;
    CThreadForSearchVolume t(LostVolumeSearchRequestOf(s.app, progress, true));
    t.Run();
    EXPECT_EQ(t.m_llSectors, 0u);
    EXPECT_TRUE(s.LostNodes().empty());
    EXPECT_EQ(progress.steps, 255u);
    ASSERT_EQ(progress.ranges.size(), 1u);
    EXPECT_EQ(progress.ranges[0], 255u);
    EXPECT_NE(s.Log().find("Process completed"), std::string::npos);
}

// Counts the reads of a memory source and fails the sectors asked to fail.
class LvTracingSource final : public BlockSource {
public:
    LvTracingSource(std::span<const uint8_t> bytes, uint64_t sectors) : m_inner(bytes), m_sectors(sectors) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        maxEnd = std::max<uint64_t>(maxEnd, sector + (byteCount + 511) / 512);
        ++reads;
        for (uint64_t s = sector; s < sector + (byteCount + 511) / 512; ++s) {
            if (failing.count(s) != 0) return false;
        }
        return m_inner.Read(sector, buffer, byteCount);
    }
    uint64_t SectorCount() const override { return m_sectors; }

    uint64_t maxEnd = 0;
    uint64_t reads = 0;
    std::set<uint64_t> failing;

private:
    MemoryBlockSource m_inner;
    uint64_t m_sectors;
};

TEST(LostVolumeQuick, NoReadPastTheEndOfASmallSource) {
    SearchApp s(1000);
    MemDisk disk(1000);
    PlaceExfat(disk, 63, false);
    auto source = std::make_shared<LvTracingSource>(disk.Bytes(), 1000);
    RecordingLostProgress progress;
    CThreadForSearchVolume t(LostVolumeSearchRequestOf(s.app, progress, false, source));
    t.Run();
    EXPECT_EQ(QuickStarts(s), QuickStartList{63});
    EXPECT_LE(source->maxEnd, 1000u);
    EXPECT_GT(source->reads, 0u);
    EXPECT_EQ(progress.steps, 255u);
}

TEST(LostVolumeQuick, FailedReadGivesZerosNotTheLastSector) {
    SearchApp s(4096);
    MemDisk disk(4096);
    PlaceFat16(disk, 63);
    disk.Put(130, FatStartSector());  // a stale copy of sector 63 tested at 126 would find a volume here
    auto source = std::make_shared<LvTracingSource>(disk.Bytes(), 4096);
    source->failing = {64, 126, 127};
    NullLostSearchProgress progress;
    CThreadForSearchVolume t(LostVolumeSearchRequestOf(s.app, progress, false, source));
    t.GetSearchSourceSize();
    std::array<uint8_t, 1024> buf{};
    ASSERT_TRUE(t.ReadSectors(63, 1, buf.data()));
    EXPECT_EQ(buf[3], 'M');
    EXPECT_FALSE(t.ReadSectors(126, 1, buf.data()));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 512, [](uint8_t b) { return b == 0; }));
    // A two-sector read with one failing sector keeps the readable one.
    EXPECT_FALSE(t.ReadSectors(63, 2, buf.data()));
    EXPECT_EQ(buf[3], 'M');
    EXPECT_TRUE(std::all_of(buf.begin() + 512, buf.end(), [](uint8_t b) { return b == 0; }));
    // Past the end: zeros, and the source is not asked.
    const uint64_t before = source->reads;
    buf.fill(0xEE);
    EXPECT_FALSE(t.ReadSectors(4096, 1, buf.data()));
    EXPECT_EQ(source->reads, before);
    EXPECT_EQ(buf[0], 0);

    // The whole search over it: the volume at 63 once, no phantom at 126.
    t.Run();
    EXPECT_EQ(QuickStarts(s), QuickStartList{63});
}

// A disk of many TiB that holds data only in a few stretches (a sparse image
// file): each stretch a memory disk at its place, zeros elsewhere. It counts
// its reads and the questions about where its data lies, which it answers
// as a sparse file does, or (asDevice) as a device does, that cannot tell.
class LvSparseDisk final : public BlockSource {
public:
    LvSparseDisk(uint64_t sectors, bool asDevice) : m_sectors(sectors), m_asDevice(asDevice) {}
    void Put(uint64_t at, std::shared_ptr<MemDisk> stretch) { m_stretches.push_back({at, std::move(stretch)}); }
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        ++reads;
        const uint64_t count = byteCount / 512;
        if (sector > m_sectors || count > m_sectors - sector) return false;
        auto* out = static_cast<uint8_t*>(buffer);
        std::memset(out, 0, byteCount);
        for (const auto& [at, disk] : m_stretches) {
            const uint64_t from = std::max(sector, at), to = std::min(sector + count, at + disk->Sectors());
            if (from < to) std::memcpy(out + (from - sector) * 512, disk->At(from - at), (to - from) * 512);
        }
        return true;
    }
    uint64_t SectorCount() const override { return m_sectors; }
    uint64_t NextData(uint64_t sector, uint64_t end) const override {
        if (m_asDevice) return sector;
        ++dataQuestions;
        uint64_t next = end;
        for (const auto& [at, disk] : m_stretches) {
            if (sector < at + disk->Sectors()) next = std::min(next, std::max(sector, at));
        }
        return std::min(next, end);
    }

    uint64_t reads = 0;
    mutable uint64_t dataQuestions = 0;

private:
    struct Stretch {
        uint64_t at;
        std::shared_ptr<MemDisk> disk;
    };
    uint64_t m_sectors;
    bool m_asDevice;
    std::vector<Stretch> m_stretches;
};

// The quick search reads the first cylinder in one request, then the
// sectors each later position tests in one request, none where a sparse
// image holds no data: over 1 TiB of which a few MiB hold data, it reads
// about as often as the deep search (one request per 1 MiB that holds data)
// and finds the same volumes; read as a device, one request per position.
TEST(LostVolumeQuick, ReadsEachPositionOnceAndNoneWhereASparseImageHoldsNoData) {
    constexpr uint64_t kSectors = uint64_t{1} << 31;  // 1 TiB
    // A FAT16 volume on a cylinder near the start, an exFAT one on a 1 MiB
    // step at three quarters: each stretch 1 MiB of data from its volume's start.
    const uint64_t fatAt = 16065 * 3, exfatAt = kSectors / 4 * 3;
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep" : "quick");
        SearchApp s(kSectors);
        auto disk = std::make_shared<LvSparseDisk>(kSectors, false);
        auto fat = std::make_shared<MemDisk>(2048), exfat = std::make_shared<MemDisk>(2048);
        PlaceFat16(*fat, 0);
        PlaceExfat(*exfat, 0);
        disk->Put(fatAt, fat);
        disk->Put(exfatAt, exfat);
        NullLostSearchProgress progress;
        CThreadForSearchVolume t(LostVolumeSearchRequestOf(s.app, progress, false, disk));
        t.m_request.deep = deep;
        t.Run();
        EXPECT_EQ(QuickStarts(s), (QuickStartList{fatAt, exfatAt}));
        // The first cylinder in one span read (the quick search's pass 1),
        // then a few per stretch of data; the quick search asks where data
        // lies once per stretch, the deep one once per 1 MiB chunk.
        EXPECT_LE(disk->reads, 10u);
        EXPECT_LE(disk->dataQuestions, deep ? kSectors / 2048 : 20u);
    }

    // Read as a device: one request per position of the grids after pass 1,
    // whose first cylinder is one span read of two requests (at most 4 MiB
    // each).
    constexpr uint64_t kDeviceSectors = uint64_t{1} << 24;  // 8 GiB
    SearchApp s(kDeviceSectors);
    auto disk = std::make_shared<LvSparseDisk>(kDeviceSectors, true);
    NullLostSearchProgress progress;
    CThreadForSearchVolume t(LostVolumeSearchRequestOf(s.app, progress, false, disk));
    t.Run();
    const uint64_t positions = (kDeviceSectors - 1) / 16065 + (kDeviceSectors - 1) / 2048 + 1 +
                               (kDeviceSectors - 16128 + 1007) / 1008;
    EXPECT_EQ(disk->reads, positions + 2);
}

// ---- a disk image composed of volumes made by mkfs ---------------------------------

struct LvFixtureVolume {
    const char* file;
    uint64_t at;
};

TEST(LostVolumeQuick, RealVolumesInAnImageWithoutPartitionTable) {
    const LvFixtureVolume volumes[] = {{"fat32.img", 2048}, {"exfat.img", 16065 * 9}, {"ntfs.img", 16065 * 14}};
    for (const LvFixtureVolume& v : volumes) {
        if (test::FixtureImage(v.file).empty()) {
            if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true")
                FAIL() << test::FixtureMissingReason(v.file);
            GTEST_SKIP() << test::FixtureMissingReason(v.file);
        }
    }
    test::TempDir dir;
    const std::filesystem::path image = dir.path() / "lost-disk.img";
    const uint64_t diskSectors = 16065 * 20;
    struct Expect {
        uint64_t start;
        uint64_t sectors;
        uint8_t fsCode;
    };
    std::vector<Expect> expected;
    {
        std::ofstream out(image, std::ios::binary);
        ASSERT_TRUE(out);
        for (const LvFixtureVolume& v : volumes) {
            std::ifstream in(test::FixtureImage(v.file), std::ios::binary);
            ASSERT_TRUE(in) << v.file;
            std::vector<char> bytes(std::filesystem::file_size(test::FixtureImage(v.file)));
            in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            ASSERT_TRUE(in) << v.file;
            ASSERT_GE(bytes.size(), 512u);
            ASSERT_LE(v.at + bytes.size() / 512, diskSectors) << v.file;
            out.seekp(static_cast<std::streamoff>(v.at * 512));
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
            if (std::string(v.file) == "fat32.img") {
                FatBootInfo info;
                ASSERT_EQ(ClassifyFatBootSector(info, b), 1);
                // The whole volume, as its boot sector's total-sector field gives it.
                uint32_t total = 0;
                std::memcpy(&total, b + 32, 4);
                expected.push_back({v.at, total, FS_CODE_FAT32});
            } else if (std::string(v.file) == "exfat.img") {
                uint64_t length = 0;
                std::memcpy(&length, b + 72, 8);
                expected.push_back({v.at, length, FS_CODE_EXFAT});
            } else {
                uint64_t total = 0;
                std::memcpy(&total, b + 0x28, 8);
                expected.push_back({v.at, total, FS_CODE_NTFS});
            }
        }
    }
    std::filesystem::resize_file(image, diskSectors * 512);

    SearchApp s(0);
    s.app.scaninfo.m_strScanInfoPath = image.string();
    RecordingLostProgress progress;
    CThreadForSearchVolume t(LostVolumeSearchRequestOf(s.app, progress, true));
    t.Run();
    EXPECT_EQ(t.m_llSectors, diskSectors);

    const auto nodes = s.LostNodes();
    ASSERT_EQ(nodes.size(), expected.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(i);
        const VolumeDetail& v = *nodes[i]->Volume();
        EXPECT_EQ(nodes[i]->kind, NODE_IMAGE_LOST_QUICK);
        EXPECT_EQ(nodes[i]->imagePath, image.string());
        EXPECT_EQ(v.diskByte, 255);
        EXPECT_EQ(v.startSector, expected[i].start);
        EXPECT_EQ(v.sectorCount, expected[i].sectors);
        EXPECT_EQ(v.fsCode, expected[i].fsCode);
    }
}

}  // namespace
}  // namespace morvane
