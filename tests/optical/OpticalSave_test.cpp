// Saving the items of an optical scan through the saving thread: files of a
// genisoimage ISO byte for byte, files in several extents, HFS files whose
// data starts inside their first sector, Mode 2 Form 2 files, audio tracks as
// .wav files, unreadable sectors and the read-error answers, write errors,
// the stop prompt; and the optical date decoding.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "FileBytes.h"
#include "MemoryDisc.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/SaveHost.h"
#include "optical/AudioTracks.h"
#include "optical/MmcCommands.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalRecords.h"
#include "optical/SimulatedMmcDrive.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/FileTimes.h"
#include "save/OpticalSave.h"
#include "save/SaveCodes.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

// Answers by style; records every question.
class Answers : public IQuestionSink {
public:
    int Ask(const std::string& text, int, int style) override {
        std::lock_guard lock(m_mutex);
        asked.emplace_back(style, text);
        const auto it = answers.find(style);
        if (it != answers.end()) return it->second;
        return style == MSGBOX_STYLE_OK ? ANSWER_OK : ANSWER_CANCEL;
    }
    size_t Count(int style) const {
        size_t n = 0;
        for (const auto& q : asked) n += q.first == style;
        return n;
    }
    std::map<int, int> answers;
    std::vector<std::pair<int, std::string>> asked;

private:
    std::mutex m_mutex;
};

struct Item {
    std::string name;
    FoundItem rec;
};

FoundItem FileItem(uint32_t start, uint64_t size, uint8_t kind = OPTFS_ISO9660) {
    return MemoryDiscFile(start, size, kind);
}

// An optical scan's results over a drive, saved to a local folder as the
// saving screen does: every item marked, one run of the thread.
struct OpticalSave {
    AppState app;
    std::shared_ptr<MmcTransport> drive;
    Answers questions;
    SaveRunTotals totals;
    int result = -1;
    IScanProgress* progress = nullptr;  // null: no progress shown

    explicit OpticalSave(std::shared_ptr<MmcTransport> d, uint64_t sectorCount = 0, uint8_t family = MEDIA_CD)
        : drive(std::move(d)) {
        app.optical.m_pOpticalContext = MakeContext<OpticalContext>();
        OpticalContext& ctx = *app.optical.m_pOpticalContext;
        ctx.drive = drive;
        ctx.reader = std::make_unique<OpticalSectorReader>(drive.get(), family);
        ctx.mediaFamily = family;
        ctx.media.mediaFamily = family;
        ctx.media.sectorCount = sectorCount;
        UpdateFoundTree(app);
    }
    OpticalContext& Ctx() { return *app.optical.m_pOpticalContext; }
    void Add(std::vector<Item> items) {
        int32_t id = 1000;
        for (Item& i : items) {
            i.rec.itemId = id++;
            i.rec.parentId = 0;
            ASSERT_NE(PostFoundItem(app, i.rec, Utf8ToUtf16(i.name)), kNoFound) << i.name;
        }
    }
    int Run(const fs::path& dest) {
        FoundList& list = FoundListOf(app);
        list.ShowView(VIEW_CLASSIC);
        const FoundItem root = list.Record(list.Head());
        list.SetSubtreeState(VIEW_CLASSIC, root.itemId, true, root.treeItem);
        list.Recount(VIEW_CLASSIC);
        NullScanProgress none;
        CThreadForSavingFiles thread(SaveJobOf(app, app.save), progress ? *progress : none, questions);
        thread.m_szDestPath = dest.string();
        thread.m_nDestKind = SAVE_DEST_LOCAL;
        result = thread.Run();
        totals = thread.Totals();
        return result;
    }
    std::string Log() { return app.m_log.LogText(); }
    bool Marked(const std::string& name) {
        FoundList& list = FoundListOf(app);
        for (FoundHandle h = 1; h <= list.Count(); ++h)
            if (list.Name(h) == Utf8ToUtf16(name)) return ViewState(list.Record(h), VIEW_CLASSIC) == CHECK_ON;
        return false;
    }
};

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---- files of an ISO image made by genisoimage ----

TEST(OpticalSaveFiles, IsoFilesEqualTheOriginals) {
    if (std::system("command -v genisoimage >/dev/null 2>&1") != 0) {
        if (UnderCi()) FAIL() << "genisoimage is expected under CI";
        GTEST_SKIP() << "genisoimage is not installed: no ISO image to save from";
    }
    TempDir dir;
    const fs::path content = dir.path() / "content";
    fs::create_directories(content);
    // Sizes around the sector: one byte, one sector, one past, several.
    const std::vector<std::pair<std::string, size_t>> files = {
        {"one.bin", 1}, {"sector.bin", 2048}, {"past.bin", 2049}, {"big.bin", 5 * 2048 + 77}, {"empty.bin", 0}};
    std::map<std::string, std::vector<uint8_t>> originals;
    for (size_t f = 0; f < files.size(); ++f) {
        std::vector<uint8_t> data(files[f].second);
        // The first bytes name the file, so its data can be found in the image.
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k < 8 ? 'A' + f : k * 13 + f);
        WriteBytes(content / files[f].first, data);
        originals[files[f].first] = data;
    }
    const fs::path iso = dir.path() / "files.iso";
    const std::string cmd = "genisoimage -quiet -R -V SAVETEST -o '" + iso.string() + "' '" + content.string() +
                            "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    OpticalDriveList list;
    std::string error;
    ASSERT_TRUE(AddImageMedium(list, iso.string(), &error)) << error;
    ASSERT_FALSE(list.media.empty());
    std::shared_ptr<MmcTransport> drive(OpenOpticalMedium(list, list.media.size() - 1, &error));
    ASSERT_TRUE(drive) << error;
    OpticalSave s(drive, list.media.back().sectorCount, list.media.back().mediaFamily);

    const std::vector<uint8_t> image = ReadBytes(iso);
    std::vector<Item> items;
    for (size_t f = 0; f < files.size(); ++f) {
        FoundItem r = FileItem(0, files[f].second);
        if (files[f].second > 0) {
            const std::vector<uint8_t>& want = originals[files[f].first];
            const size_t head = std::min<size_t>(want.size(), 8);
            size_t at = 0;
            for (at = 0; at + head <= image.size(); at += 2048)
                if (std::equal(want.begin(), want.begin() + head, image.begin() + at)) break;
            ASSERT_LT(at, image.size()) << files[f].first;
            r.start = at / 2048;
        }
        // 09:05:03 on 7 March 2021 as the readers store it (HHMMSS, DDMMYYYY).
        StoreU32(r.modified, 90503);
        StoreU32(r.modified + 4, 7032021);
        items.push_back({files[f].first, r});
    }
    s.Add(items);
    const fs::path out = dir.path() / "out";
    EXPECT_EQ(s.Run(out), SAVE_RESULT_COMPLETE) << s.totals.failure << s.Log();
    EXPECT_EQ(s.totals.recovered, static_cast<int>(files.size()));
    for (const auto& [name, data] : originals) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadBytes(out / name), data);
        struct stat st {};
        ASSERT_EQ(::stat((out / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1615107903);  // 2021-03-07 09:05:03 UTC
    }
    EXPECT_EQ(Occurrences(s.Log(), "[Recovered]"), files.size());
}

// ---- layouts: extents, data offsets, Mode 2 Form 2, sizes past the medium ----

TEST(OpticalSaveFiles, LayoutsAreWrittenAsTheyLie) {
    struct Case {
        const char* what;
        FoundItem item;
        std::vector<OpticalFileExtents> extents;
        std::vector<uint8_t> want;
        bool complete;
    };
    auto extentItem = [](uint32_t start, uint64_t size) {
        FoundItem r = FileItem(start, size, OPTFS_UDF);
        r.extra |= 0x40;
        return r;
    };
    auto hfsItem = [](uint32_t start, uint64_t size, uint16_t offset) {
        return MemoryDiscFile(start, size, OPTFS_HFS, offset);
    };
    std::vector<uint8_t> twoExtents = MemoryDiscBytes(10, 0, 2048);
    AppendBytes(twoExtents, MemoryDiscBytes(11, 0, 2048));
    AppendBytes(twoExtents, MemoryDiscBytes(40, 0, 1000));
    std::vector<uint8_t> hfsLong = MemoryDiscBytes(5, 1536, 512);
    AppendBytes(hfsLong, MemoryDiscBytes(6, 0, 2048));
    AppendBytes(hfsLong, MemoryDiscBytes(7, 0, 440));
    FoundItem embeddedItem = FileItem(30, 50, OPTFS_UDF);
    embeddedItem.extra |= 0x10;
    std::vector<uint8_t> tail = MemoryDiscBytes(62, 0, 2048);
    AppendBytes(tail, MemoryDiscBytes(63, 0, 2048));
    // A hole (recorded nowhere) reads as zeros, whatever the disc holds.
    std::vector<uint8_t> withHole = MemoryDiscBytes(10, 0, 2048);
    AppendBytes(withHole, std::vector<uint8_t>(3000, 0));
    AppendBytes(withHole, MemoryDiscBytes(40, 0, 1000));
    OpticalFileExtents holeList{6048, 10, {2048, 3000, 1000}, {10, 0, 40}};
    holeList.holes = {false, true, false};
    // Pieces of 512-byte blocks that begin and end inside their sectors.
    std::vector<uint8_t> quarters = MemoryDiscBytes(10, 1024, 1024);
    AppendBytes(quarters, MemoryDiscBytes(12, 512, 512));
    AppendBytes(quarters, MemoryDiscBytes(20, 512, 1536));
    AppendBytes(quarters, MemoryDiscBytes(21, 0, 100));
    OpticalFileExtents quarterList{3172, 10, {1024, 512, 1636}, {10, 12, 20}};
    quarterList.offsets = {1024, 512, 512};
    const std::vector<Case> cases = {
        {"two extents", extentItem(10, 5096), {{5096, 10, {4096, 1000}, {10, 40}}}, twoExtents, true},
        {"a hole between two extents", extentItem(10, 6048), {holeList}, withHole, true},
        {"extents inside their sectors", extentItem(10, 3172), {quarterList}, quarters, true},
        {"data 1536 bytes into the first sector", hfsItem(5, 3000, 1536), {}, hfsLong, true},
        {"small file inside its first sector", hfsItem(20, 100, 1536), {}, MemoryDiscBytes(20, 1536, 100), true},
        {"size past the medium's end", FileItem(62, 10 * 2048), {}, tail, false},
        {"data inside its UDF file entry", embeddedItem, {}, MemoryDiscBytes(30, 176, 50), true},
    };
    // Sector 30 is the File Entry (tag 261) of a regular file (ICB file
    // type 5) that holds its 50 bytes itself, after no extended attributes.
    auto fileEntry = [](std::vector<uint8_t>& d) {
        uint8_t* fe = d.data() + 30 * 2048;
        fe[0] = 0x05;
        fe[1] = 0x01;
        fe[27] = 5;
        std::memset(fe + 168, 0, 8);
        fe[172] = 50;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpticalSave s(std::make_shared<SimulatedMmcDrive>(MemoryDisc(SimTrackKind::Mode1, 64, 2048, fileEntry)), 64);
        s.Ctx().fileExtents = c.extents;
        s.Add({{"file.bin", c.item}});
        TempDir dir;
        s.Run(dir.path());
        EXPECT_EQ(ReadBytes(dir.path() / "file.bin"), c.want);
        EXPECT_EQ(s.totals.recovered, c.complete ? 1 : 0) << s.Log();
        EXPECT_EQ(s.totals.partial, c.complete ? 0 : 1) << s.Log();
        EXPECT_EQ(s.Log().find("The file runs past the end of the medium") != std::string::npos, !c.complete);
    }
}

TEST(OpticalSaveFiles, Mode2Form2FileWritesEveryPayload) {
    OpticalSave s(std::make_shared<SimulatedMmcDrive>(MemoryDisc(SimTrackKind::Mode2Form2, 16, 2324)), 16);
    FoundItem r = FileItem(3, 10 * 2048);
    r.dataMode = OPTICAL_MODE_2_FORM2;
    r.attr |= FOUND_ATTR_FORM2_TRACK;
    s.Add({{"video.dat", r}});
    TempDir dir;
    EXPECT_EQ(s.Run(dir.path()), SAVE_RESULT_COMPLETE) << s.Log();
    std::vector<uint8_t> want;
    for (uint32_t k = 3; k < 13; ++k) AppendBytes(want, MemoryDiscBytes(k, 0, 2324));
    const std::vector<uint8_t> got = ReadBytes(dir.path() / "video.dat");
    EXPECT_EQ(got.size(), 23'240u);
    EXPECT_EQ(got, want);
}

// ---- audio tracks ----

TEST(OpticalSaveAudio, TrackBecomesAWavFile) {
    constexpr uint32_t kSectors = 30;
    OpticalSave s(std::make_shared<SimulatedMmcDrive>(MemoryDisc(SimTrackKind::Audio, 40, kRawSector)), 40);
    FoundItem r{};
    // A track as the listing files it: a file that is read as raw audio.
    r.attr = FOUND_ATTR_FILE | FOUND_ATTR_AUDIO_TRACK;
    r.start = 4;
    r.size = uint64_t{kSectors} * kRawSector;
    r.dataMode = TRACK_MODE_AUDIO;
    StoreU32(r.modified, 120000);  // a time the track must not get
    StoreU32(r.modified + 4, 1011999);
    s.Add({{"Track 3", r}});
    TempDir dir;
    // A file of the .wav name is there already: the name check sees it.
    WriteBytes(dir.path() / "Track 3.wav", {1, 2, 3});
    s.questions.answers[SAVE_STYLE_FILE_EXISTS] = FILE_EXIST_OVERWRITE;
    EXPECT_EQ(s.Run(dir.path()), SAVE_RESULT_COMPLETE) << s.Log();
    EXPECT_EQ(s.questions.Count(SAVE_STYLE_FILE_EXISTS), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / "Track 3"));

    const std::vector<uint8_t> got = ReadBytes(dir.path() / "Track 3.wav");
    ASSERT_EQ(got.size(), 44u + kSectors * kRawSector);
    const auto header = BuildWavHeader(uint64_t{kSectors} * kRawSector);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), got.begin()));
    std::vector<uint8_t> pcm;
    for (uint32_t k = 4; k < 4 + kSectors; ++k) AppendBytes(pcm, MemoryDiscBytes(k, 0, kRawSector));
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), got.begin() + 44));
    // Audio tracks keep the time they were written.
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "Track 3.wav").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1'600'000'000);
    EXPECT_NE(s.Log().find("Track 3.wav"), std::string::npos);
}

// ---- unreadable sectors and the read-error answers ----

TEST(OpticalSaveReadErrors, AnswersDecideTheFile) {
    struct Case {
        const char* what;
        int answer;
        size_t prompts;  // "Read Error" questions in the run of two bad files
        bool kept;       // the files stay on the destination
        int partial, skipped, failed;
        const char* outcome;  // the outcome line of each file
    };
    const std::vector<Case> cases = {
        {"Continue", READERR_CONTINUE, 2, true, 2, 0, 0, "[Partially Recovered]"},
        {"Continue for all", READERR_CONTINUE_ALL, 1, true, 2, 0, 0, "[Partially Recovered]"},
        {"Esc goes on", READERR_CANCEL, 2, true, 2, 0, 0, "[Partially Recovered]"},
        {"Ignore", READERR_IGNORE, 2, true, 0, 0, 2, nullptr},
        {"Ignore for all", READERR_IGNORE_ALL, 1, false, 0, 2, 0, "[Skipped]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedDisc disc = MemoryDisc(SimTrackKind::Mode1, 32, 2048);
        disc.failingSectors = {5, 21};
        OpticalSave s(std::make_shared<SimulatedMmcDrive>(disc), 32);
        s.questions.answers[SAVE_STYLE_READ_ERROR] = c.answer;
        s.Add({{"a.bin", FileItem(4, 3 * 2048)}, {"b.bin", FileItem(20, 2 * 2048 + 10)}});
        TempDir dir;
        s.Run(dir.path());
        EXPECT_EQ(s.questions.Count(SAVE_STYLE_READ_ERROR), c.prompts);
        ASSERT_FALSE(s.questions.asked.empty());
        EXPECT_NE(s.questions.asked[0].second.find("Error reading sector: 5"), std::string::npos);
        EXPECT_EQ(s.totals.partial, c.partial);
        EXPECT_EQ(s.totals.skipped, c.skipped);
        EXPECT_EQ(s.totals.failed, c.failed);
        EXPECT_EQ(s.totals.recovered, 0);
        const std::string log = s.Log();
        EXPECT_EQ(log.find("[Recovered]"), std::string::npos) << log;
        EXPECT_EQ(Occurrences(log, LoadString(IDS_DISK_READ_ERROR)), 2u);
        EXPECT_NE(log.find(LoadString(IDS_ERROR_READING_CLUSTER) + " 5"), std::string::npos) << log;
        EXPECT_NE(log.find(LoadString(IDS_ERROR_READING_CLUSTER) + " 21"), std::string::npos) << log;
        if (c.outcome) {
            EXPECT_EQ(Occurrences(log, c.outcome), 2u) << log;
        }
        EXPECT_EQ(fs::exists(dir.path() / "a.bin"), c.kept);
        EXPECT_EQ(fs::exists(dir.path() / "b.bin"), c.kept);
        // Handled files lose their mark; files not saved keep it.
        EXPECT_EQ(s.Marked("a.bin"), c.failed > 0);
        if (!c.kept) continue;
        std::vector<uint8_t> a = MemoryDiscBytes(4, 0, 2048);
        if (c.partial > 0) {
            // Continue: the bad sector as zeros in its place, the rest as read.
            AppendBytes(a, std::vector<uint8_t>(2048, 0));
            AppendBytes(a, MemoryDiscBytes(6, 0, 2048));
        }
        EXPECT_EQ(ReadBytes(dir.path() / "a.bin"), a);
    }
}

// ---- write errors, skip answers and the stop prompt ----

TEST(OpticalSaveFiles, AFailedWriteIsNotRecovered) {
    OpticalSave s(std::make_shared<SimulatedMmcDrive>(MemoryDisc(SimTrackKind::Mode1, 64, 2048)), 64);
    s.Add({{"large.bin", FileItem(0, 40 * 2048)}});
    TempDir dir;
    // Files may not grow past 16 KiB during the run: the write fails with
    // EFBIG (the signal that would end the process is ignored).
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 16 * 1024;
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    s.Run(dir.path());
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(s.result, SAVE_RESULT_FAILED);
    EXPECT_EQ(s.totals.recovered, 0);
    EXPECT_EQ(s.totals.failed, 1);
    const std::string log = s.Log();
    EXPECT_EQ(log.find("[Recovered]"), std::string::npos) << log;
    // The file was made; its write failed.
    EXPECT_NE(log.find("Unable to write file : large.bin (File too large)"), std::string::npos) << log;
    EXPECT_EQ(log.find(LoadString(IDS_CANNOT_CREATE_FILE)), std::string::npos) << log;
    EXPECT_TRUE(s.Marked("large.bin"));
}

// "Skip All" answered for a clash skips later clashes only: a free name is
// still written.
TEST(OpticalSaveFiles, SkipAllLeavesFreeNamesToBeWritten) {
    OpticalSave s(std::make_shared<SimulatedMmcDrive>(MemoryDisc(SimTrackKind::Mode1, 8, 2048)), 8);
    s.Add({{"a.txt", FileItem(1, 100)}, {"b.txt", FileItem(2, 100)}, {"c.txt", FileItem(3, 100)}});
    TempDir dir;
    WriteBytes(dir.path() / "a.txt", {'o', 'l', 'd'});
    WriteBytes(dir.path() / "c.txt", {'o', 'l', 'd'});
    s.questions.answers[SAVE_STYLE_FILE_EXISTS] = FILE_EXIST_SKIP_ALL;
    EXPECT_EQ(s.Run(dir.path()), SAVE_RESULT_INCOMPLETE) << s.Log();
    EXPECT_EQ(s.questions.Count(SAVE_STYLE_FILE_EXISTS), 1u);
    EXPECT_EQ(s.totals.skipped, 2);
    EXPECT_EQ(s.totals.recovered, 1);
    EXPECT_EQ(ReadBytes(dir.path() / "a.txt"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(ReadBytes(dir.path() / "b.txt"), MemoryDiscBytes(2, 0, 100));
}

// The Stop button during a file: "Abort Immediately" keeps what was written
// (partly recovered), "Save File && Abort" finishes the file; neither saves
// the next file.
TEST(OpticalSaveFiles, StopDuringAFile) {
    struct StopAfterFirstSector : NullScanProgress {
        AppState* app = nullptr;
        void StepSecond() override { app->scan.m_bAbort = 1; }
    };
    struct Case {
        int button;
        std::vector<uint8_t> want;
        int recovered, partial;
    };
    std::vector<uint8_t> whole = MemoryDiscBytes(2, 0, 2048);
    AppendBytes(whole, MemoryDiscBytes(3, 0, 2048));
    AppendBytes(whole, MemoryDiscBytes(4, 0, 5));
    const std::vector<Case> cases = {
        {ABORT_BUTTON_IMMEDIATELY, MemoryDiscBytes(2, 0, 2048), 0, 1},
        {ABORT_BUTTON_SAVE_FILE, whole, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        OpticalSave s(std::make_shared<SimulatedMmcDrive>(MemoryDisc(SimTrackKind::Mode1, 8, 2048)), 8);
        s.Add({{"first.bin", FileItem(2, 2 * 2048 + 5)}, {"second.bin", FileItem(6, 10)}});
        StopAfterFirstSector progress;
        progress.app = &s.app;
        s.progress = &progress;
        s.questions.answers[SAVE_STYLE_ABORT] = c.button;
        TempDir dir;
        s.Run(dir.path());
        EXPECT_EQ(ReadBytes(dir.path() / "first.bin"), c.want);
        EXPECT_FALSE(fs::exists(dir.path() / "second.bin"));
        EXPECT_EQ(s.totals.recovered, c.recovered);
        EXPECT_EQ(s.totals.partial, c.partial);
        EXPECT_TRUE(s.totals.aborted);
    }
}

// ---- the optical date decoding ----

// Sets TZ for one test and puts the old value back.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) m_old = old;
        m_had = std::getenv("TZ") != nullptr;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (m_had) ::setenv("TZ", m_old.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string m_old;
    bool m_had = false;
};

struct Fields {
    int year, month, day, hour, minute, second;
    bool operator==(const Fields&) const = default;
};
Fields Of(const SystemTime& t) { return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond}; }
std::ostream& operator<<(std::ostream& o, const Fields& f) {
    return o << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":" << f.minute << ":" << f.second;
}

TEST(OpticalDates, DecimalTimeAndDateWithLostZeros) {
    struct Case {
        uint32_t time, date;
        Fields want;
    };
    const Case cases[] = {
        {235959, 31122020, {2020, 12, 31, 23, 59, 59}},
        {93005, 7022021, {2021, 2, 7, 9, 30, 5}},  // five and seven digits: a leading zero each
        {5, 1011999, {1999, 1, 1, 0, 0, 5}},
        {0, 10102010, {2010, 10, 10, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SystemTime t;
        t.wDayOfWeek = 7;
        t.wMilliseconds = 123;
        DecodeOpticalDate(c.time, c.date, t);
        EXPECT_EQ(Of(t), c.want) << c.time << " " << c.date;
        EXPECT_EQ(t.wDayOfWeek, 7);  // left as they were
        EXPECT_EQ(t.wMilliseconds, 123);
    }
}

TEST(OpticalDates, HfsSecondsSince1904) {
    ZoneScope utc("UTC");
    struct Case {
        uint32_t seconds;
        Fields want;
    };
    const Case cases[] = {
        {0, {1904, 1, 1, 0, 0, 0}},
        {59u * 86400 + 3661, {1904, 2, 29, 1, 1, 1}},  // the leap day of the first year
        {60u * 86400, {1904, 3, 1, 0, 0, 0}},
        {31622400, {1905, 1, 1, 0, 0, 0}},
        {126230400, {1908, 1, 1, 0, 0, 0}},
        {126230400 + 59u * 86400, {1908, 2, 29, 0, 0, 0}},
        {3029529600u, {2000, 1, 1, 0, 0, 0}},
        {UINT32_MAX, {2040, 2, 6, 6, 28, 15}},  // the end of the 32-bit count
    };
    for (const Case& c : cases) {
        SystemTime t;
        DecodeHfsDate(c.seconds, t);
        EXPECT_EQ(Of(t), c.want) << c.seconds;
    }
}

// HFS times are the author's local time, taken as this machine's: two hours
// east of UTC, noon on the disc is 10:00 UTC (also across midnight).
TEST(OpticalDates, HfsLocalTimeBecomesUtc) {
    ZoneScope east("XST-2");
    SystemTime t;
    DecodeHfsDate(3029529600u + 12 * 3600, t);
    EXPECT_EQ(Of(t), (Fields{2000, 1, 1, 10, 0, 0}));
    DecodeHfsDate(3029529600u + 3600, t);
    EXPECT_EQ(Of(t), (Fields{1999, 12, 31, 23, 0, 0}));
}

TEST(OpticalDates, SavedFileTimeOfOpticalItems) {
    ZoneScope utc("UTC");
    struct Case {
        const char* what;
        uint8_t kind;
        uint32_t low, high;
        std::optional<int64_t> want;
    };
    const Case cases[] = {
        {"ISO 9660", OPTFS_ISO9660, 90503, 7032021, 1615107903},
        {"UDF", OPTFS_UDF, 0, 1011970, 0},
        {"no date", OPTFS_JOLIET, 120000, 0, std::nullopt},
        {"impossible date", OPTFS_ISO9660, 0, 31022001, std::nullopt},
        {"HFS", OPTFS_HFS, 3029529600u, 0, 946684800},
        {"HFS without a time", OPTFS_HFS, 0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FoundItem r = FileItem(0, 1, c.kind);
        StoreU32(r.modified, c.low);
        StoreU32(r.modified + 4, c.high);
        StoreU32(r.created, 1);  // never used: optical files get one time
        StoreU32(r.created + 4, 1011980);
        EXPECT_EQ(SavedModifiedTime(SAVE_ENGINE_OPTICAL, r), c.want);
        EXPECT_EQ(SavedCreatedTime(SAVE_ENGINE_OPTICAL, r), c.want);
    }
}

}  // namespace
}  // namespace morvane::test
