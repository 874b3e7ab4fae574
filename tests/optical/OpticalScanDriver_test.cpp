// The optical scan driver: session, track and volume nodes of hand-made
// media records and of simulated discs (mixed audio and data, Mode 2 Form 2
// tracks, several sessions), the counts, progress and log of a scan, a stop
// request, and what goes back into the medium's records and the drive list.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "optical/OpticalDetect.h"
#include "optical/OpticalScan.h"
#include "optical/OpticalScanDriver.h"
#include "optical/SimulatedMmcDrive.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

// ---- reading the found list back ----

// One row a record (the root and the File Type view's nodes left out): path
// from the root, attribute, size, start and data mode.
std::vector<std::string> Rows(const FoundList& list) {
    auto lock = list.Lock();
    std::map<int32_t, FoundHandle> folders;
    for (FoundHandle h = 2; list.ValidLocked(h); ++h) {
        const FoundItem& r = list.RecordLocked(h);
        if (IsFolder(r) && GroupNibble(r) == 0) folders.emplace(int32_t{r.itemId}, h);
    }
    auto path = [&](FoundHandle h) {
        std::string p = Utf16ToUtf8(list.NameLocked(h));
        for (int depth = 0; depth < 64; ++depth) {
            auto it = folders.find(int32_t{list.RecordLocked(h).parentId});
            if (it == folders.end() || it->second == h) break;
            h = it->second;
            p = Utf16ToUtf8(list.NameLocked(h)) + "/" + p;
        }
        return p;
    };
    std::vector<std::string> rows;
    for (FoundHandle h = 2; list.ValidLocked(h); ++h) {
        const FoundItem& r = list.RecordLocked(h);
        if (IsFolder(r) && GroupNibble(r) != 0) continue;
        rows.push_back(path(h) + "|" + std::to_string(r.attr) + "|" + std::to_string(r.size) + "|" +
                       std::to_string(r.start) + "|" + std::to_string(r.dataMode));
    }
    return rows;
}

std::vector<std::string> PathsUnder(const std::vector<std::string>& rows, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& r : rows)
        if (r.rfind(prefix, 0) == 0) out.push_back(r.substr(0, r.find('|')));
    return out;
}

// ---- hand-made media records ----

OpticalTrack Track(uint8_t number, uint8_t mode, uint32_t start, uint32_t size) {
    OpticalTrack t;
    t.trackNumber = number;
    t.mode = mode;
    t.start = start;
    t.size = size;
    t.end = start + size;
    t.readable = 1;
    return t;
}

OpticalSession Session(uint8_t number, uint32_t start, uint32_t length, uint8_t mode,
                       std::vector<OpticalTrack> tracks) {
    OpticalSession s;
    s.sessionNumber = number;
    s.startSector = start;
    s.length = length;
    s.dataMode = mode;
    s.trackCount = static_cast<uint8_t>(tracks.size());
    s.trackList = std::move(tracks);
    return s;
}

// A scan of hand-made records without a drive: the file-system flags are
// all clear, so no reader runs; audio tracks come from the session's track
// list (the context reads "an image").
struct RecordScan {
    FoundList found;
    ScanProgressState progress;
    std::atomic<int> stop{0};
    std::vector<std::string> log;
    OpticalContext ctx;

    explicit RecordScan(OpticalMedia media) {
        found.SetScanMode(SCAN_OPTICAL);
        progress.KeepTextHistory(true);
        ctx.found = &found;
        ctx.progress = &progress;
        ctx.stop = &stop;
        ctx.log = [this](const std::string& text, bool heading) { log.push_back((heading ? "# " : "") + text); };
        ctx.media = std::move(media);
    }
    void Run() {
        OpticalInitContext(ctx, 1);
        OpticalRunScan(ctx);
    }
    bool Logged(const std::string& text) const {
        for (const std::string& l : log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

OpticalMedia RecordMedia(uint8_t diskType, std::vector<OpticalSession> sessions) {
    OpticalMedia m;
    m.profileName = "CD-R";
    m.driveName = "sim0";
    m.diskType = diskType;
    m.mediaFamily = MEDIA_CD;
    m.sectorCount = 300000;
    m.sessionCount = static_cast<uint8_t>(sessions.size());
    m.sessionList = std::move(sessions);
    return m;
}

constexpr int kFolder = FOUND_ATTR_FOLDER, kForm2 = FOUND_ATTR_FILE | FOUND_ATTR_FORM2_TRACK,
              kAudio = FOUND_ATTR_FILE | FOUND_ATTR_AUDIO_TRACK;

std::string Row(const std::string& path, int attr, uint64_t size, uint32_t start, int mode) {
    return path + "|" + std::to_string(attr) + "|" + std::to_string(size) + "|" + std::to_string(start) + "|" +
           std::to_string(mode);
}

TEST(OpticalScanDriver, TracksOfHandMadeRecords) {
    struct Case {
        const char* what;
        OpticalMedia media;
        std::vector<std::string> rows;
        uint8_t diskTypeAfter;
    };
    const std::vector<Case> cases = {
        {"data disc: data tracks, Form 2 runs, passed-over modes, an empty session, numbering across sessions",
         RecordMedia(DISC_KIND_DATA,
                     {Session(1, 0, 200, OPTICAL_MODE_1,
                              {Track(1, OPTICAL_MODE_1, 0, 100), Track(2, OPTICAL_MODE_2_FORM2, 100, 10),
                               Track(3, OPTICAL_MODE_2_FORM2, 110, 5), Track(4, OPTICAL_MODE_RAW, 115, 5),
                               Track(5, OPTICAL_MODE_2, 120, 80)}),
                      Session(2, 11600, 0, OPTICAL_MODE_UNSET, {}),
                      Session(3, 20000, 50, TRACK_MODE_AUDIO,
                              {Track(6, TRACK_MODE_AUDIO, 20000, 10), Track(7, OPTICAL_MODE_2_FORM2, 20010, 40)})}),
         {Row("Session 1", kFolder, 200, 0, 1), Row("Session 1/Track 1", kFolder, 100, 0, 1),
          Row("Session 1/Track 2", kForm2, 10 * 2048, 100, 60), Row("Session 1/Track 3", kForm2, 5 * 2048, 110, 60),
          // The raw track is passed over without a number: the running number goes on.
          Row("Session 1/Track 4", kFolder, 80, 120, 2), Row("Session 2", kFolder, 0, 11600, 255),
          Row("Session 3", kFolder, 50, 20000, 15), Row("Session 3/Track 5", kForm2, 40 * 2048, 20010, 60)},
         DISC_KIND_DATA},
        {"mixed disc: the audio run through the session's last audio track, then the data track",
         [] {
             OpticalSession s = Session(1, 0, 400, TRACK_MODE_AUDIO,
                                        {Track(1, TRACK_MODE_AUDIO, 0, 100), Track(2, TRACK_MODE_AUDIO, 100, 100),
                                         Track(3, TRACK_MODE_AUDIO, 200, 50), Track(4, OPTICAL_MODE_1, 250, 150)});
             s.firstAudioTrack = 1;
             s.lastAudioTrack = 3;
             // Audio on both sides of a data track: the data track between them keeps its node.
             OpticalSession t = Session(2, 11800, 60, TRACK_MODE_AUDIO,
                                        {Track(5, TRACK_MODE_AUDIO, 11800, 20), Track(6, OPTICAL_MODE_1, 11820, 40),
                                         Track(7, TRACK_MODE_AUDIO, 11860, 10)});
             t.firstAudioTrack = 5;
             t.lastAudioTrack = 7;
             // A session whose audio range was not recorded.
             OpticalSession u = Session(3, 20000, 10, TRACK_MODE_AUDIO, {Track(8, TRACK_MODE_AUDIO, 20000, 10)});
             return RecordMedia(DISC_KIND_MIXED, {s, t, u});
         }(),
         {Row("Session 1", kFolder, 400, 0, 15), Row("Session 1/Track 1", kAudio, 100 * 2352, 0, 15),
          Row("Session 1/Track 2", kAudio, 100 * 2352, 100, 15), Row("Session 1/Track 3", kAudio, 50 * 2352, 200, 15),
          Row("Session 1/Track 4", kFolder, 150, 250, 1), Row("Session 2", kFolder, 60, 11800, 15),
          Row("Session 2/Track 5", kAudio, 20 * 2352, 11800, 15), Row("Session 2/Track 6", kFolder, 40, 11820, 1),
          Row("Session 2/Track 7", kAudio, 10 * 2352, 11860, 15), Row("Session 3", kFolder, 10, 20000, 15),
          Row("Session 3/Track 8", kAudio, 10 * 2352, 20000, 15)},
         DISC_KIND_MIXED},
        {"mixed disc with a Form 2 track: a data disc from that track on",
         [] {
             OpticalSession s = Session(1, 0, 300, TRACK_MODE_AUDIO,
                                        {Track(1, TRACK_MODE_AUDIO, 0, 100), Track(2, OPTICAL_MODE_2_FORM2, 100, 30),
                                         Track(3, OPTICAL_MODE_2_FORM2, 130, 20), Track(4, OPTICAL_MODE_1, 150, 150),
                                         Track(5, TRACK_MODE_AUDIO, 300, 10)});
             s.firstAudioTrack = 1;
             s.lastAudioTrack = 5;
             return RecordMedia(DISC_KIND_MIXED, {s});
         }(),
         {Row("Session 1", kFolder, 300, 0, 15), Row("Session 1/Track 1", kAudio, 100 * 2352, 0, 15),
          Row("Session 1/Track 2", kForm2, 30 * 2048, 100, 60), Row("Session 1/Track 3", kForm2, 20 * 2048, 130, 60),
          // Audio after the switch is passed over as on any data disc.
          Row("Session 1/Track 4", kFolder, 150, 150, 1)},
         DISC_KIND_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordScan s(c.media);
        s.Run();
        EXPECT_EQ(Rows(s.found), c.rows);
        EXPECT_EQ(Utf16ToUtf8(s.found.Name(1)), "CD-R");
        EXPECT_EQ(s.ctx.media.diskType, c.diskTypeAfter);
        EXPECT_EQ(s.ctx.sessionStates.size(), c.media.sessionList.size());
    }
}

TEST(OpticalScanDriver, CountsProgressAndLog) {
    RecordScan s(
        RecordMedia(DISC_KIND_DATA, {Session(1, 0, 200, OPTICAL_MODE_1,
                                             {Track(1, OPTICAL_MODE_2_FORM2, 0, 10), Track(2, OPTICAL_MODE_1, 10, 100),
                                              Track(3, OPTICAL_MODE_2_FORM2, 110, 90)}),
                                     Session(2, 20000, 10, OPTICAL_MODE_UNSET, {})}));
    s.ctx.media.imagePath = "/images/disc.iso";
    s.Run();
    // Root and the two session nodes count as entries and folders, the data
    // track's node as a folder (marking everything marks it); the two Form 2
    // files as entries and files, their bytes in the total.
    EXPECT_EQ(s.ctx.entries, 5u);
    EXPECT_EQ(s.ctx.folders, 4u);
    EXPECT_EQ(s.ctx.files, 2u);
    EXPECT_EQ(s.ctx.totalBytes, uint64_t{100} * 2048);
    EXPECT_EQ(s.ctx.nextItemId, kOpticalFirstItemId + 2);
    EXPECT_EQ(s.ctx.imagePath, "/images/disc.iso");
    EXPECT_EQ(s.ctx.fromImage, 1);
    // The bar: 0 to sectors / (sessions x 50), full at the end.
    const ScanProgressSnapshot p = s.progress.Snapshot();
    EXPECT_EQ(p.mainHigh, 300000 / (2 * 50));
    EXPECT_EQ(p.mainPos, 3000);
    EXPECT_EQ(p.text1214, "4 ");  // after the last file filed
    const std::vector<std::string> texts = s.progress.TextHistory();
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.front().find("Searching critical information..."), std::string::npos);
    // The log: headings, start and end.
    ASSERT_GE(s.log.size(), 6u);
    EXPECT_EQ(s.log[0], "# Scanning drive (sim0)");
    EXPECT_EQ(s.log[1], "# Creating directory tree");
    EXPECT_EQ(s.log[2], "Process started");
    EXPECT_EQ(s.log[3].rfind("Started on: ", 0), 0u);
    EXPECT_EQ(s.log[4], "Process completed");
    EXPECT_EQ(s.log[5].rfind("Completed on : ", 0), 0u);
    EXPECT_FALSE(s.Logged("aborted"));
}

// A progress that raises the stop flag at its first step (the first item filed).
class StopAtFirstStep : public ScanProgressState {
public:
    explicit StopAtFirstStep(std::atomic<int>& stop) : m_stop(stop) {}
    void StepMain() override {
        ScanProgressState::StepMain();
        m_stop = 1;
    }

private:
    std::atomic<int>& m_stop;
};

TEST(OpticalScanDriver, StopEndsTheTrackAndSessionLoops) {
    RecordScan s(RecordMedia(
        DISC_KIND_DATA, {Session(1, 0, 100, OPTICAL_MODE_2_FORM2,
                                 {Track(1, OPTICAL_MODE_2_FORM2, 0, 10), Track(2, OPTICAL_MODE_2_FORM2, 10, 10)}),
                         Session(2, 20000, 10, OPTICAL_MODE_2_FORM2, {Track(3, OPTICAL_MODE_2_FORM2, 20000, 10)})}));
    StopAtFirstStep progress(s.stop);
    s.ctx.progress = &progress;
    s.Run();
    EXPECT_EQ(PathsUnder(Rows(s.found), ""), (std::vector<std::string>{"Session 1", "Session 1/Track 1"}));
    EXPECT_TRUE(s.Logged("Process aborted. User intervention"));
    EXPECT_TRUE(s.Logged("Aborted on: "));
    EXPECT_FALSE(s.Logged("Process completed"));
    // The tree is collapsed and refreshed all the same, and the bar is full.
    EXPECT_EQ(progress.Snapshot().mainPos, progress.Snapshot().mainHigh);
}

TEST(OpticalScanDriver, NoFoundListOrNoSessions) {
    {
        RecordScan s(RecordMedia(DISC_KIND_DATA, {Session(1, 0, 100, OPTICAL_MODE_1, {})}));
        s.ctx.found = nullptr;
        s.Run();
        EXPECT_TRUE(s.ctx.sessionStates.empty());
        EXPECT_EQ(s.found.Count(), 0u);
    }
    for (uint8_t count : {0, 9}) {
        // A session count that disagrees with the list: the sessions of the list.
        OpticalMedia m = RecordMedia(DISC_KIND_DATA, {Session(1, 0, 100, OPTICAL_MODE_1, {})});
        m.sessionCount = count;
        RecordScan s(m);
        s.Run();
        EXPECT_EQ(PathsUnder(Rows(s.found), ""), std::vector<std::string>{"Session 1"});
    }
    {
        RecordScan s(RecordMedia(DISC_KIND_DATA, {}));
        s.Run();
        EXPECT_EQ(s.found.Count(), 0u);
        EXPECT_TRUE(s.Logged("Process completed"));
    }
}

TEST(OpticalScanDriver, SessionSummaryCopiedBack) {
    OpticalSession from;
    from.udfVdsSector = 32;
    from.udfPartitionStart = 257;
    from.udfVersionText = "2.01";
    from.udfOlderVdsSectors = {40, 50};
    from.hfsKind = 0;
    from.hfsVolumeSector = 9;
    from.hfsNodeSize = 4096;
    from.hfsPartitionStart = 64;
    from.isoPvdRootSector = 20;
    from.isoSvdPathTableSector = 23;
    struct Case {
        int32_t udf, hfs;
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{0, 1}, Case{1, 1}}) {
        SCOPED_TRACE(std::to_string(c.udf) + "/" + std::to_string(c.hfs));
        from.udfFound = c.udf;
        from.hfsFound = c.hfs;
        OpticalSession to;
        to.hfsPartitionStart = 7;
        OpticalCopySessionSummary(from, to);
        EXPECT_EQ(to.isoPvdRootSector, 20u);
        EXPECT_EQ(to.isoSvdPathTableSector, 23u);
        EXPECT_EQ(to.udfVdsSector, c.udf ? 32u : 0u);
        EXPECT_EQ(to.udfPartitionStart, c.udf ? 257u : 0u);
        EXPECT_EQ(to.udfVersionText, c.udf ? "2.01" : "");
        EXPECT_EQ(to.udfOlderVdsSectors.size(), c.udf ? 2u : 0u);
        EXPECT_EQ(to.hfsKind, c.hfs ? 0 : 5);
        EXPECT_EQ(to.hfsVolumeSector, c.hfs ? 9u : 0u);
        EXPECT_EQ(to.hfsNodeSize, c.hfs ? 4096u : 0u);
        EXPECT_EQ(to.hfsPartitionStart, 7u);  // the detection's, never the reader's
        // The flags themselves stay the medium's.
        EXPECT_EQ(to.udfFound, 0);
        EXPECT_EQ(to.hfsFound, 0);
    }
}

// ---- simulated discs through the scan worker ----

std::shared_ptr<const std::vector<uint8_t>> Bytes(size_t n, uint8_t fill = 0) {
    return std::make_shared<const std::vector<uint8_t>>(n, fill);
}

// A small ISO 9660 volume (Rock Ridge, Joliet) that starts at `lba` on the
// disc; empty path when genisoimage failed.
fs::path MakeIso(const fs::path& dir, const std::string& name, uint32_t lba) {
    const fs::path tree = dir / (name + "-tree");
    fs::create_directories(tree / "docs");
    std::ofstream(tree / "readme.txt") << "a file on " << name << "\n";
    std::ofstream(tree / "docs" / "note.txt") << "a note\n";
    const fs::path iso = dir / (name + ".iso");
    std::string cmd = "genisoimage -quiet -R -J -V " + name;
    if (lba != 0) cmd += " -C 0," + std::to_string(lba);
    cmd += " -o '" + iso.string() + "' '" + tree.string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? iso : fs::path();
}

SimulatedTrack MemoryTrack(uint8_t session, SimTrackKind kind, uint32_t start, uint32_t length) {
    SimulatedTrack t;
    t.session = session;
    t.kind = kind;
    t.start = start;
    t.length = length;
    const size_t unit = kind == SimTrackKind::Audio ? 2352 : kind == SimTrackKind::Mode2Form2 ? 2324 : 2048;
    t.memory = Bytes(size_t{length} * unit, kind == SimTrackKind::Audio ? 0x11 : 0);
    return t;
}

SimulatedTrack IsoTrack(uint8_t session, uint32_t start, const fs::path& iso) {
    SimulatedTrack t;
    t.session = session;
    t.kind = SimTrackKind::Mode1;
    t.start = start;
    t.length = static_cast<uint32_t>(fs::file_size(iso) / 2048);
    t.file = iso.string();
    return t;
}

// The disc as a detected medium of the application's drive list, scanned
// through the scan worker as the console runs it.
struct DiscScan {
    AppState app;
    ScanProgressState progress;
    RecordingQuestionSink questions{ANSWER_NO};
    std::shared_ptr<OpticalDriveList> list = std::make_shared<OpticalDriveList>();

    // readModeText: the medium's read mode as an earlier look at the drive
    // left it. The detection finds the user data of a raw sector by the read
    // mode, which it sets only from a session that begins with data; a mixed
    // session that begins with audio needs it given ("Mode 1").
    explicit DiscScan(const SimulatedDisc& disc, const std::string& readModeText = {}) {
        OpticalMedia& m = list->media.emplace_back();
        m.driveName = "sim0";
        m.readModeText = readModeText;
        SimulatedMmcDrive drive(disc);
        DetectMedia(*list, m, drive);
        list->opener = [disc](const OpticalMedia&, std::string*) -> std::unique_ptr<MmcTransport> {
            return std::make_unique<SimulatedMmcDrive>(disc);
        };
        list->selectedMedia = 0;
        app.optical.m_pOpticalDrives = list;
        app.scan.m_nScanMode = SCAN_OPTICAL;
    }
    void Run() {
        RegisterOpticalScan();
        ScanThreadOptions options;
        options.questions = &questions;
        ScanThreadProc(app, progress, options);
    }
    // Records whose parent is the folder at `path` (names only).
    std::vector<std::string> Children(const std::string& path) const {
        const std::vector<std::string> rows = Rows(FoundListOf(const_cast<AppState&>(app)));
        std::vector<std::string> out;
        for (const std::string& r : rows) {
            const std::string p = r.substr(0, r.find('|'));
            if (p.size() > path.size() + 1 && p.rfind(path + "/", 0) == 0 &&
                p.find('/', path.size() + 1) == std::string::npos)
                out.push_back(r);
        }
        return out;
    }
};

TEST(OpticalScanDriverDisc, MixedDiscAudioThenDataTrack) {
    if (!HaveTool("genisoimage")) SKIP_UNLESS_CI() << "genisoimage is not installed";
    TempDir dir;
    SimulatedDisc disc;
    for (uint32_t n = 0; n < 10; ++n) disc.tracks.push_back(MemoryTrack(1, SimTrackKind::Audio, n * 300, 300));
    const fs::path iso = MakeIso(dir.path(), "MIXED", 3000);
    ASSERT_FALSE(iso.empty());
    disc.tracks.push_back(IsoTrack(1, 3000, iso));
    DiscScan s(disc, "Mode 1");
    ASSERT_EQ(s.list->media[0].diskType, DISC_KIND_MIXED);
    ASSERT_EQ(s.list->media[0].sessionList.at(0).isoFound, 1);
    s.Run();

    const std::vector<std::string> rows = Rows(FoundListOf(s.app));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], Row("Session 1", kFolder, s.list->media[0].sessionList[0].length, 0, 15));
    EXPECT_EQ(PathsUnder(rows, "Session 2"), std::vector<std::string>{});
    const std::vector<std::string> under = s.Children("Session 1");
    ASSERT_EQ(under.size(), 11u);
    for (uint32_t n = 0; n < 10; ++n)
        EXPECT_EQ(under[n], Row("Session 1/Track " + std::to_string(n + 1), kAudio, 300 * 2352, n * 300, 15));
    EXPECT_EQ(under[10].substr(0, under[10].find('|')), "Session 1/Track 11");
    EXPECT_EQ(under[10], Row("Session 1/Track 11", kFolder, disc.tracks[10].length, 3000, 1));
    // The ISO 9660 reader ran under the data track: its volume node is there.
    EXPECT_FALSE(s.Children("Session 1/Track 11").empty());
    EXPECT_NE(s.app.m_log.LogText().find("Process completed"), std::string::npos);
    // The reader's ISO 9660 summary went back into the context's medium and
    // into the drive list's: the root directories of the primary and Joliet
    // volumes, inside the data track.
    const OpticalSession& scanned = s.app.optical.m_pOpticalContext->media.sessionList.at(0);
    const OpticalSession& listed = s.list->media[0].sessionList.at(0);
    EXPECT_GT(scanned.isoPvdRootSector, 3000u);
    EXPECT_GT(scanned.isoSvdRootSector, 3000u);
    EXPECT_EQ(listed.isoPvdRootSector, scanned.isoPvdRootSector);
    EXPECT_EQ(listed.isoSvdRootSector, scanned.isoSvdRootSector);
    EXPECT_EQ(listed.isoPvdPathTableSector, scanned.isoPvdPathTableSector);
}

// The sectors the scan could not read are counted, once each however often
// they were tried, and the log says how many, as the disk scans say it; a
// sound disc, or an unreadable sector the scan never reads, adds no line.
TEST(OpticalScanDriverDisc, UnreadableSectorsAreCountedInTheLog) {
    if (!HaveTool("genisoimage")) SKIP_UNLESS_CI() << "genisoimage is not installed";
    TempDir dir;
    const fs::path iso = MakeIso(dir.path(), "COUNTED", 0);
    ASSERT_FALSE(iso.empty());
    // The sectors of the folder "docs" (Rock Ridge and Joliet trees each
    // have theirs) and of the file data, which the scan does not read.
    std::set<uint32_t> docs;
    {
        std::ifstream in(iso, std::ios::binary);
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
        for (const uint32_t descriptor : {16u, 17u}) {
            const uint32_t root = bytes::Le32(b, descriptor * 2048 + 156 + 2);
            for (size_t at = root * 2048; at < root * 2048 + 2048 && b[at] != 0; at += b[at]) {
                const uint8_t length = b[at + 32];
                const std::string id(b.begin() + static_cast<ptrdiff_t>(at + 33),
                                     b.begin() + static_cast<ptrdiff_t>(at + 33 + length));
                if (id == "DOCS" || id == std::string("\0d\0o\0c\0s", 8)) docs.insert(bytes::Le32(b, at + 2));
            }
        }
    }
    ASSERT_EQ(docs.size(), 2u);
    const uint32_t last = static_cast<uint32_t>(fs::file_size(iso) / 2048) - 1;
    struct Case {
        const char* what;
        std::set<uint32_t> failing;
        const char* line;  // nullptr: no such line
    };
    const Case cases[] = {
        {"sound", {}, nullptr},
        {"a sector the scan does not read", {last}, nullptr},
        {"the folder's sectors", docs, "2 sector(s) could not be read; what they hold is not listed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedDisc disc;
        disc.tracks.push_back(IsoTrack(1, 0, iso));
        disc.failingSectors = c.failing;
        DiscScan s(disc);
        s.Run();
        const std::string text = s.app.m_log.LogText();
        EXPECT_NE(text.find("Process completed"), std::string::npos);
        if (c.line) {
            EXPECT_NE(text.find(c.line), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("could not be read"), std::string::npos) << text;
        }
    }
}

TEST(OpticalScanDriverDisc, Form2TrackMakesAMixedDiscADataDisc) {
    if (!HaveTool("genisoimage")) SKIP_UNLESS_CI() << "genisoimage is not installed";
    TempDir dir;
    SimulatedDisc disc;
    disc.tracks.push_back(MemoryTrack(1, SimTrackKind::Audio, 0, 300));
    disc.tracks.push_back(MemoryTrack(1, SimTrackKind::Mode2Form2, 300, 300));
    disc.tracks.push_back(MemoryTrack(1, SimTrackKind::Mode2Form2, 600, 200));
    const fs::path iso = MakeIso(dir.path(), "AFTERFORM2", 800);
    ASSERT_FALSE(iso.empty());
    disc.tracks.push_back(IsoTrack(1, 800, iso));
    DiscScan s(disc, "Mode 1");
    ASSERT_EQ(s.list->media[0].diskType, DISC_KIND_MIXED);
    ASSERT_EQ(s.list->media[0].sessionList.at(0).isoFound, 1);
    s.Run();

    const std::vector<std::string> under = s.Children("Session 1");
    ASSERT_EQ(under.size(), 4u);
    EXPECT_EQ(under[0], Row("Session 1/Track 1", kAudio, 300 * 2352, 0, 15));
    EXPECT_EQ(under[1], Row("Session 1/Track 2", kForm2, 300 * 2048, 300, 60));
    EXPECT_EQ(under[2], Row("Session 1/Track 3", kForm2, 200 * 2048, 600, 60));
    EXPECT_EQ(under[3], Row("Session 1/Track 4", kFolder, disc.tracks[3].length, 800, 1));
    EXPECT_FALSE(s.Children("Session 1/Track 4").empty());
    // The disc kind goes back into the context's medium and the drive list.
    EXPECT_EQ(s.app.optical.m_pOpticalContext->media.diskType, DISC_KIND_DATA);
    EXPECT_EQ(s.list->media[0].diskType, DISC_KIND_DATA);
}

TEST(OpticalScanDriverDisc, TwoSessionsNumberTracksOn) {
    SimulatedDisc disc;
    disc.tracks.push_back(MemoryTrack(1, SimTrackKind::Mode1, 0, 500));
    disc.tracks.push_back(MemoryTrack(1, SimTrackKind::Mode2Form2, 500, 100));
    disc.tracks.push_back(MemoryTrack(2, SimTrackKind::Mode1, 12000, 400));
    DiscScan s(disc);
    ASSERT_EQ(s.list->media[0].sessionCount, 2);
    s.Run();
    EXPECT_EQ(PathsUnder(Rows(FoundListOf(s.app)), "Session"),
              (std::vector<std::string>{"Session 1", "Session 1/Track 1", "Session 1/Track 2", "Session 2",
                                        "Session 2/Track 3"}));
    const OpticalContext& ctx = *s.app.optical.m_pOpticalContext;
    EXPECT_EQ(ctx.sessionStates.size(), 2u);
    EXPECT_EQ(ctx.media.sessionList[1].startSector, 12000u);
    // The status line is the console's; the question sink is not kept past the scan.
    EXPECT_TRUE(static_cast<bool>(ctx.updateStatusLine));
    EXPECT_EQ(ctx.questions, nullptr);
    EXPECT_FALSE(s.app.scan.m_strStatusText.empty());
    EXPECT_EQ(s.app.scan.m_bScanHasResults, 1);
}

}  // namespace
}  // namespace morvane::test
