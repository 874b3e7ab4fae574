// Saving the results of real scans of the fixture images: contents against
// the manifest, the folder tree, modification times against the times the
// fixture build set (proved on the volume with The Sleuth Kit), unreadable
// sectors, ZIP output against unzip, unsafe names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "SaveTestSupport.h"
#include "TestPaths.h"
#include "app/FoundFiling.h"
#include "app/SaveHost.h"
#include "platform/Text.h"
#include "save/FileExistQuestion.h"
#include "save/SaveAllFound.h"
#include "save/SaveCodes.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ItemData.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

struct Scanned {
    AppState app;
    fs::path image;
    std::vector<ManifestRow> manifest;
};

// Scans `name`.img; false (with the reason) when the image is missing.
bool Prepare(Scanned& s, const std::string& name, std::string& why) {
    s.image = FixtureImage(name + ".img");
    if (s.image.empty()) {
        why = FixtureMissingReason(name + ".img");
        return false;
    }
    s.manifest = ReadSaveManifest(s.image.parent_path() / (name + ".manifest.tsv"));
    if (!ScanFixture(s.app, s.image, SCAN_QUICK)) {
        why = "the scan found nothing";
        return false;
    }
    return true;
}

SaveRequest LocalRequest(const fs::path& dest, bool zip = false, uint8_t zipMode = ZIP_EACH_FILE) {
    SaveRequest r;
    r.m_szSaveDestPath = dest.string();
    r.m_nSaveDestKind = SAVE_DEST_LOCAL;
    r.m_bSaveZip = zip ? 1 : 0;
    r.m_nZipMode = zipMode;
    return r;
}

constexpr int64_t kNsPerSecond = 1'000'000'000;

// Modification times the fixture build set (<name>.times.tsv: path -> ns
// since 1970, UTC).
std::map<std::string, int64_t> RecordedTimes(const fs::path& file) {
    std::map<std::string, int64_t> out;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header: mtime_ns mtime_utc path
    while (std::getline(in, line)) {
        const size_t a = line.find('\t');
        const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) continue;
        out.emplace(line.substr(b + 1), std::stoll(line.substr(0, a)));
    }
    return out;
}

// How finely each file system keeps a file's modification time: FAT in
// 2-second steps (DOS time); exFAT a 2-second DOS stamp plus a 10 ms field,
// so odd seconds survive; NTFS a FILETIME in 100 ns units.
int64_t MtimeResolutionNs(const std::string& fixture) {
    if (fixture.rfind("fat", 0) == 0) return 2 * kNsPerSecond;
    if (fixture == "exfat") return 10'000'000;
    if (fixture == "ntfs") return 100;
    ADD_FAILURE() << "no time resolution for " << fixture;
    return 1;
}

// The saved file's modification time: what the volume keeps of the time
// set, cut to whole seconds (a saved file gets no fraction of a second).
int64_t ExpectedSavedMtime(int64_t setNs, int64_t resolutionNs) {
    return setNs / resolutionNs * resolutionNs / kNsPerSecond;
}

std::map<std::string, uint64_t> TreeFiles(const fs::path& root) {
    std::map<std::string, uint64_t> files;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = e.file_size();
    return files;
}

std::vector<uint8_t> ReadSavedFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

FoundHandle FindByName(FoundList& list, const std::string& name) {
    for (FoundHandle h = 2; h <= list.Count(); ++h)
        if (Utf16ToUtf8(list.Name(h)) == name && !IsFolder(list.Record(h))) return h;
    return kNoFound;
}

class SaveEveryFixture : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(SaveEveryFixture, LiveFilesTreeAndTimesMatchTheVolume) {
    Scanned s;
    std::string why;
    if (!Prepare(s, GetParam(), why)) GTEST_SKIP() << why;
    TempDir tmp;
    const fs::path out = tmp.path() / "out";
    NullScanProgress progress;
    ScriptedQuestions questions;
    SaveRunTotals totals;
    const int rc = SaveAllFound(SaveJobOf(s.app, LocalRequest(out)), progress, questions, &totals);
    ASSERT_NE(rc, 2) << totals.failure;
    EXPECT_GT(totals.recovered, 0);

    const auto times = RecordedTimes(s.image.parent_path() / (std::string(GetParam()) + ".times.tsv"));
    ASSERT_FALSE(times.empty()) << "no recorded times beside " << s.image;
    const int64_t resolution = MtimeResolutionNs(GetParam());
    // Files the scan itself did not list cannot be saved; they are reported,
    // not counted against saving.
    std::set<std::string> foundNames;
    {
        FoundList& list = FoundListOf(s.app);
        for (FoundHandle h = 2; h <= list.Count(); ++h) foundNames.insert(Utf16ToUtf8(list.Name(h)));
    }
    int files = 0, oddSeconds = 0;
    for (const ManifestRow& m : s.manifest) {
        if (m.state != "live") continue;
        const fs::path p = out / m.path;
        if (m.type == "d") {
            EXPECT_TRUE(fs::is_directory(p)) << m.path;
            continue;
        }
        if (!foundNames.count(p.filename().string())) {
            std::printf("note: the scan did not list %s\n", m.path.c_str());
            continue;
        }
        ++files;
        ASSERT_TRUE(fs::is_regular_file(p)) << "not saved: " << m.path;
        EXPECT_EQ(fs::file_size(p), m.size) << m.path;
        EXPECT_EQ(Sha256OfFile(p), m.sha256) << m.path;
        auto t = times.find(m.path);
        ASSERT_NE(t, times.end()) << "no recorded time for " << m.path;
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(static_cast<int64_t>(st.st_mtime), ExpectedSavedMtime(t->second, resolution))
            << "mtime of " << m.path << " (set to " << t->second << " ns)";
        oddSeconds += (t->second / kNsPerSecond) % 2;
    }
    EXPECT_GT(files, 0);
    // Odd seconds are where FAT and exFAT differ; the fixtures set both kinds.
    EXPECT_GT(oddSeconds, 0);
    EXPECT_LT(oddSeconds, files);
    const std::string log = s.app.m_log.LogText();
    EXPECT_NE(log.find("Process completed"), std::string::npos);
    EXPECT_NE(log.find("[Recovered]"), std::string::npos);
    // Every handled file was unmarked.
    EXPECT_LE(FoundListOf(s.app).CountCheckedFiles(VIEW_CLASSIC), totals.partial + totals.failed);
}

INSTANTIATE_TEST_SUITE_P(Images, SaveEveryFixture, ::testing::Values("fat12", "fat16", "fat32", "ntfs", "exfat"));

// A reader failing on one sector of a file: the file keeps every readable
// byte, the unreadable sector is zeros, and the log says partial.
class SaveUnreadable : public ::testing::TestWithParam<const char*> {};

TEST_P(SaveUnreadable, FailingSectorGivesPartiallyRecoveredAndKeepsTheRest) {
    Scanned s;
    std::string why;
    if (!Prepare(s, GetParam(), why)) GTEST_SKIP() << why;
    const std::string target = "Quarterly Report.txt";
    FoundList& list = FoundListOf(s.app);
    const FoundHandle h = FindByName(list, target);
    ASSERT_NE(h, kNoFound);
    FoundItem item = list.Record(h);
    // The second sector of the file's first cluster, as the engine lays the file out.
    ASSERT_TRUE(s.app.scan.m_pEngineContext);
    const std::unique_ptr<ItemDataReader> reader = s.app.scan.m_pEngineContext->ItemData();
    ASSERT_TRUE(reader);
    const ItemLayout layout = reader->Layout(item, false);
    std::optional<uint64_t> firstCluster;
    if (layout.kind == ItemLayout::Kind::Clusters && !layout.clusters.empty()) firstCluster = layout.clusters[0];
    for (const ItemRun& run : layout.runs)
        if (!firstCluster && run.hasLcn && run.length != 0) firstCluster = run.lcn;
    ASSERT_TRUE(firstCluster);
    const uint64_t badSector = reader->ClusterSector(*firstCluster) + 1;
    const auto row = std::find_if(s.manifest.begin(), s.manifest.end(),
                                  [&](const ManifestRow& m) { return m.path == "Documents/" + target; });
    ASSERT_NE(row, s.manifest.end());

    TempDir tmp;
    // The clean copy first (the oracle for the readable bytes).
    {
        NullScanProgress progress;
        ScriptedQuestions questions;
        ASSERT_NE(SaveAllFound(SaveJobOf(s.app, LocalRequest(tmp.path() / "clean")), progress, questions), 2);
    }
    const auto clean = ReadSavedFile(tmp.path() / "clean" / row->path);
    ASSERT_EQ(clean.size(), row->size);

    NullScanProgress progress;
    ScriptedQuestions questions;
    CThreadForSavingFiles thread(SaveJobOf(s.app, s.app.save), progress, questions);
    thread.m_szDestPath = (tmp.path() / "bad").string();
    thread.m_readFault = [badSector](uint64_t sector, uint32_t count) {
        return badSector >= sector && badSector < sector + count;
    };
    list.SetSubtreeState(VIEW_CLASSIC, list.Record(1).itemId, true, list.Record(1).treeItem);
    list.Recount(VIEW_CLASSIC);
    s.app.m_log.ClearLogText();
    thread.Run();
    EXPECT_EQ(thread.Totals().partial, 1);

    const auto bad = ReadSavedFile(tmp.path() / "bad" / row->path);
    ASSERT_EQ(bad.size(), clean.size());
    for (size_t i = 0; i < bad.size(); ++i) {
        if (i >= 512 && i < 1024) ASSERT_EQ(bad[i], 0) << "byte " << i;
        else ASSERT_EQ(bad[i], clean[i]) << "byte " << i;
    }
    const std::string log = s.app.m_log.LogText();
    const size_t at = log.find(target);
    ASSERT_NE(at, std::string::npos);
    const size_t partial = log.find("[Partially Recovered]", at);
    ASSERT_NE(partial, std::string::npos);
    EXPECT_NE(log.find("Disk read error, file may not be completely recovered", at), std::string::npos);
    EXPECT_NE(log.find("Error reading cluster: ", at), std::string::npos);
    // No "[Recovered]" between the file's line and its outcome.
    EXPECT_EQ(log.substr(at, partial - at).find("[Recovered]"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Images, SaveUnreadable, ::testing::Values("fat16", "ntfs", "exfat"));

// ZIP output: one archive for the run, or one per file; unzip is the judge.
TEST(SaveZip, SingleArchivePassesUnzipAndHoldsTheSameNamesAndSizes) {
    for (const char* name : {"fat16", "ntfs"}) {
        SCOPED_TRACE(name);
        Scanned s;
        std::string why;
        if (!Prepare(s, name, why)) GTEST_SKIP() << why;
        TempDir tmp;
        NullScanProgress progress;
        ScriptedQuestions questions;
        ASSERT_NE(SaveAllFound(SaveJobOf(s.app, LocalRequest(tmp.path() / "plain")), progress, questions), 2);
        const auto plain = TreeFiles(tmp.path() / "plain");
        ASSERT_EQ(SaveAllFound(SaveJobOf(s.app, LocalRequest(tmp.path() / "zip", true, ZIP_SINGLE_FILE)), progress,
                               questions),
                  SaveAllFound(SaveJobOf(s.app, LocalRequest(tmp.path() / "plain2")), progress, questions));
        const fs::path archive = tmp.path() / "zip" / "Recovered Data.zip";
        ASSERT_TRUE(fs::exists(archive));
        EXPECT_EQ(TreeFiles(tmp.path() / "zip").size(), 1u);  // no folders, one archive
        int status = -1;
        RunCommand("unzip -tq " + ShellQuote(archive.string()) + " >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0);
        const std::string listing = RunCommand(
            "/usr/bin/python3 -c 'import sys,zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): "
            "print(f\"{i.file_size}\\t{i.filename}\")' " +
            ShellQuote(archive.string()));
        std::map<std::string, uint64_t> zipped;
        std::stringstream ss(listing);
        std::string line;
        while (std::getline(ss, line)) {
            const size_t tab = line.find('\t');
            zipped[line.substr(tab + 1)] = std::stoull(line.substr(0, tab));
        }
        EXPECT_EQ(zipped, plain);
    }
}

// A "Recovered Data.zip" the destination holds (the user's own, or an
// earlier save's) is never replaced: the new archive takes the first free
// Copy<N>_ name, as a clashing file of a folder save does, says so in the
// log, and holds what an archive in an empty folder holds.
TEST(SaveZip, AnArchiveAlreadyThereIsKeptAndTheNewOneTakesACopyName) {
    REQUIRE_TOOL("7zz");
    Scanned s;
    std::string why;
    if (!Prepare(s, "fat16", why)) GTEST_SKIP() << why;
    TempDir tmp;
    NullScanProgress progress;
    ScriptedQuestions questions;
    const fs::path fresh = tmp.path() / "fresh";
    ASSERT_EQ(SaveAllFound(SaveJobOf(s.app, LocalRequest(fresh, true, ZIP_SINGLE_FILE)), progress, questions), 0);
    auto entries = [](const fs::path& archive) {
        return RunCommand("unzip -Z1 " + ShellQuote(archive.string()) + " | sort");
    };
    const std::string want = entries(fresh / "Recovered Data.zip");
    ASSERT_FALSE(want.empty());

    const fs::path out = tmp.path() / "out";
    fs::create_directories(out);
    const std::string mine = "the user's own file, not an archive";
    { std::ofstream(out / "Recovered Data.zip") << mine; }
    for (const char* expected : {"Copy1_Recovered Data.zip", "Copy2_Recovered Data.zip"}) {
        SCOPED_TRACE(expected);
        s.app.m_log.ClearLogText();
        SaveRunTotals totals;
        EXPECT_EQ(
            SaveAllFound(SaveJobOf(s.app, LocalRequest(out, true, ZIP_SINGLE_FILE)), progress, questions, &totals), 0)
            << totals.failure;
        EXPECT_EQ(totals.failed, 0);
        const std::vector<uint8_t> kept = ReadSavedFile(out / "Recovered Data.zip");
        EXPECT_TRUE(std::string(kept.begin(), kept.end()) == mine) << "the file already there was replaced";
        const fs::path archive = out / expected;
        ASSERT_TRUE(fs::exists(archive));
        int status = -1;
        RunCommand("unzip -tq " + ShellQuote(archive.string()) + " >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0);
        RunCommand("7zz t " + ShellQuote(archive.string()) + " >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(entries(archive), want);
        EXPECT_NE(s.app.m_log.LogText().find("the archive is saved as " + archive.string()), std::string::npos)
            << s.app.m_log.LogText();
    }
    EXPECT_TRUE(questions.asked.empty());
}

TEST(SaveZip, EachFileGetsItsOwnArchiveWithTheFileInside) {
    Scanned s;
    std::string why;
    if (!Prepare(s, "fat32", why)) GTEST_SKIP() << why;
    TempDir tmp;
    NullScanProgress progress;
    ScriptedQuestions questions;
    ASSERT_NE(SaveAllFound(SaveJobOf(s.app, LocalRequest(tmp.path() / "plain")), progress, questions), 2);
    ASSERT_NE(
        SaveAllFound(SaveJobOf(s.app, LocalRequest(tmp.path() / "each", true, ZIP_EACH_FILE)), progress, questions), 2);
    const auto plain = TreeFiles(tmp.path() / "plain");
    const auto each = TreeFiles(tmp.path() / "each");
    ASSERT_EQ(each.size(), plain.size());
    for (const auto& [path, size] : plain) {
        const fs::path archive = tmp.path() / "each" / (path + ".zip");
        ASSERT_TRUE(fs::exists(archive)) << path;
        const std::string inside = RunCommand("unzip -p " + ShellQuote(archive.string()) + " | sha256sum");
        EXPECT_EQ(inside.substr(0, 64), Sha256OfFile(tmp.path() / "plain" / path)) << path;
    }
}

// ZIP entries keep the files' modification times, as a folder save gives
// them: the exact time in the extended timestamp field (unzip applies it as
// it extracts, odd seconds of NTFS and exFAT included) and the DOS time in
// local time (Python's zipfile reads it), here in a zone away from UTC so
// that a DOS time written in UTC shows.
TEST(SaveZip, EntriesKeepTheFilesModificationTimes) {
    REQUIRE_TOOL("unzip");
    const ScopedTimeZone zone("XST-3");
    struct Case {
        const char* fixture;
        uint8_t mode;
    };
    for (const Case& c : {Case{"fat16", ZIP_SINGLE_FILE}, Case{"exfat", ZIP_SINGLE_FILE}, Case{"ntfs", ZIP_SINGLE_FILE},
                          Case{"ntfs", ZIP_EACH_FILE}}) {
        SCOPED_TRACE(std::string(c.fixture) + (c.mode == ZIP_SINGLE_FILE ? " one archive" : " an archive each"));
        Scanned s;
        std::string why;
        if (!Prepare(s, c.fixture, why)) GTEST_SKIP() << why;
        TempDir tmp;
        const fs::path out = tmp.path() / "zip", extracted = tmp.path() / "x";
        NullScanProgress progress;
        ScriptedQuestions questions;
        ASSERT_NE(SaveAllFound(SaveJobOf(s.app, LocalRequest(out, true, c.mode)), progress, questions), 2);
        std::map<std::string, std::string> dosTimes;  // entry -> "Y M D h m s" as zipfile reads it
        for (const auto& [path, size] : TreeFiles(out)) {
            const fs::path archive = out / path;
            const fs::path into = c.mode == ZIP_SINGLE_FILE ? extracted : extracted / fs::path(path).parent_path();
            fs::create_directories(into);
            int status = -1;
            RunCommand("unzip -q -o " + ShellQuote(archive.string()) + " -d " + ShellQuote(into.string()), &status);
            ASSERT_EQ(status, 0) << path;
            if (c.mode != ZIP_SINGLE_FILE) continue;
            std::stringstream listing(
                RunCommand("/usr/bin/python3 -c 'import sys,zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): "
                           "print(i.filename + \"\\t\" + \" \".join(map(str, i.date_time)))' " +
                           ShellQuote(archive.string())));
            std::string line;
            while (std::getline(listing, line)) {
                const size_t tab = line.find('\t');
                if (tab != std::string::npos) dosTimes[line.substr(0, tab)] = line.substr(tab + 1);
            }
        }
        const auto times = RecordedTimes(s.image.parent_path() / (std::string(c.fixture) + ".times.tsv"));
        const int64_t resolution = MtimeResolutionNs(c.fixture);
        int files = 0;
        for (const ManifestRow& m : s.manifest) {
            const fs::path p = extracted / m.path;
            if (m.state != "live" || m.type != "f" || !fs::is_regular_file(p)) continue;
            ++files;
            auto t = times.find(m.path);
            ASSERT_NE(t, times.end()) << "no recorded time for " << m.path;
            const int64_t want = ExpectedSavedMtime(t->second, resolution);
            struct stat st;
            ASSERT_EQ(::stat(p.c_str(), &st), 0);
            EXPECT_EQ(static_cast<int64_t>(st.st_mtime), want) << "unzip's mtime of " << m.path;
            if (c.mode != ZIP_SINGLE_FILE) continue;
            const std::time_t wantTime = static_cast<std::time_t>(want);
            std::tm local{};
            localtime_r(&wantTime, &local);
            const std::string dos = std::to_string(local.tm_year + 1900) + " " + std::to_string(local.tm_mon + 1) +
                                    " " + std::to_string(local.tm_mday) + " " + std::to_string(local.tm_hour) + " " +
                                    std::to_string(local.tm_min) + " " + std::to_string(local.tm_sec / 2 * 2);
            EXPECT_EQ(dosTimes[m.path], dos) << "DOS time of " << m.path;
        }
        EXPECT_GT(files, 5);
    }
}

// Names from the disk that would leave the destination, or are not names.
TEST(SaveNames, HostileNamesLandSafelyInsideTheDestination) {
    Scanned s;
    std::string why;
    if (!Prepare(s, "fat16", why)) GTEST_SKIP() << why;
    FoundList& list = FoundListOf(s.app);
    const FoundHandle h = FindByName(list, "Quarterly Report.txt");
    ASSERT_NE(h, kNoFound);
    const int32_t rootId = list.Record(1).itemId;
    std::vector<std::pair<std::string, std::string>> names = {
        {"../escape.txt", ".._escape.txt"},    {"..", "__"},
        {"sub/dir.txt", "sub_dir.txt"},        {std::string("ctl\x01\x1f.txt"), "ctl__.txt"},
        {"back\\slash.txt", "back_slash.txt"}, {std::string(300, 'n'), std::string(255, 'n')},
    };
    // Names of fewer than 255 characters (all a volume's entry holds) but
    // more than the 255 bytes a Linux name may take: shortened to fit, never
    // inside a character, keeping their extension; the log says so.
    const std::string e = "\xC3\xA9", sun = "\xE6\x97\xA5";
    const std::vector<std::pair<std::string, std::string>> tooLong = {
        {Repeat(e, 150) + ".txt", Repeat(e, 125) + ".txt"},     // 304 bytes: 254
        {Repeat(sun, 100) + ".jpg", Repeat(sun, 83) + ".jpg"},  // 304 bytes: 253
    };
    names.insert(names.end(), tooLong.begin(), tooLong.end());
    auto post = [&](const std::string& name, int32_t id, int32_t parent, bool folder) {
        FoundItem copy = list.Record(h);
        copy.next = copy.prev = 0;
        copy.treeItem = copy.filteredItem = 0;
        copy.name = 0;
        copy.check = 0;
        copy.view = 0;
        copy.typeParentId = 0;
        copy.parentId = parent;
        copy.itemId = id;
        if (folder) {
            copy.attr = FOUND_ATTR_FOLDER;
            copy.size = 0;
        }
        return PostFoundItem(s.app, copy, Utf8ToUtf16(name)) != kNoFound;
    };
    for (const auto& [name, expected] : names)
        ASSERT_TRUE(post(name, 90000 + static_cast<int32_t>(&name - &names[0].first), rootId, false)) << expected;
    // A folder's name is shortened as a file's is.
    const std::string longFolder = Repeat(e, 140), cutFolder = Repeat(e, 127);
    ASSERT_TRUE(post(longFolder, 91000, rootId, true));
    ASSERT_TRUE(post("inside.txt", 91001, 91000, false));
    TempDir tmp;
    const fs::path out = tmp.path() / "out";
    NullScanProgress progress;
    ScriptedQuestions questions;
    ASSERT_NE(SaveAllFound(SaveJobOf(s.app, LocalRequest(out)), progress, questions), 2);
    const std::string want = Sha256OfFile(out / "Documents" / "Quarterly Report.txt");
    for (const auto& [name, expected] : names) {
        const fs::path p = out / expected;
        ASSERT_TRUE(fs::is_regular_file(p)) << expected;
        EXPECT_EQ(Sha256OfFile(p), want) << expected;
    }
    EXPECT_EQ(Sha256OfFile(out / cutFolder / "inside.txt"), want);
    const std::string log = s.app.m_log.LogText();
    auto logged = [&log](const std::string& name, const std::string& expected) {
        return log.find("The name " + name + " (" + std::to_string(name.size()) +
                        " bytes) is longer than a name may be (255 bytes): saved as " + expected) != std::string::npos;
    };
    for (const auto& [name, expected] : tooLong) EXPECT_TRUE(logged(name, expected)) << expected;
    EXPECT_TRUE(logged(longFolder, cutFolder));
    // Nothing beside the destination.
    std::set<std::string> top;
    for (auto& e : fs::directory_iterator(tmp.path())) top.insert(e.path().filename().string());
    EXPECT_EQ(top, std::set<std::string>{"out"});

    // The same names inside a single archive stay relative and clean.
    ASSERT_NE(
        SaveAllFound(SaveJobOf(s.app, LocalRequest(tmp.path() / "zip", true, ZIP_SINGLE_FILE)), progress, questions),
        2);
    const std::string listing = RunCommand(
        "/usr/bin/python3 -c 'import sys,zipfile\nfor n in "
        "zipfile.ZipFile(sys.argv[1]).namelist(): print(n)' " +
        ShellQuote((tmp.path() / "zip" / "Recovered Data.zip").string()));
    std::stringstream ss(listing);
    std::string entry;
    int count = 0;
    while (std::getline(ss, entry)) {
        ++count;
        EXPECT_NE(entry.front(), '/') << entry;
        std::stringstream parts(entry);
        std::string part;
        while (std::getline(parts, part, '/')) EXPECT_NE(part, "..") << entry;
    }
    EXPECT_GT(count, static_cast<int>(names.size()));
}

// Name clashes: an existing file is never overwritten without an answer,
// even one that cannot be opened; Skip All skips.
TEST(SaveClash, ExistingFilesAreKeptUnlessTheUserSaysOverwrite) {
    Scanned s;
    std::string why;
    if (!Prepare(s, "fat16", why)) GTEST_SKIP() << why;
    TempDir tmp;
    const fs::path out = tmp.path() / "out";
    fs::create_directories(out / "Documents");
    const fs::path held = out / "Documents" / "Quarterly Report.txt";
    { std::ofstream(held) << "keep me"; }
    ::chmod(held.c_str(), 0);  // cannot be opened (by anyone but root)
    NullScanProgress progress;
    ScriptedQuestions questions;  // Esc: write under the proposed name
    ASSERT_NE(SaveAllFound(SaveJobOf(s.app, LocalRequest(out)), progress, questions), 2);
    ::chmod(held.c_str(), 0644);
    EXPECT_EQ(ReadSavedFile(held), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    ASSERT_TRUE(fs::exists(out / "Documents" / "Copy1_Quarterly Report.txt"));
    ASSERT_EQ(questions.asked.size(), 1u);
    EXPECT_EQ(questions.asked[0].first, SAVE_STYLE_FILE_EXISTS);

    // Saving again with Skip All: every clashing file is skipped, nothing replaced.
    ScriptedQuestions skipAll;
    skipAll.answers[SAVE_STYLE_FILE_EXISTS] = FILE_EXIST_SKIP_ALL;
    s.app.m_log.ClearLogText();
    SaveRunTotals totals;
    EXPECT_EQ(SaveAllFound(SaveJobOf(s.app, LocalRequest(out)), progress, skipAll, &totals), 1);
    EXPECT_EQ(skipAll.asked.size(), 1u);
    EXPECT_EQ(totals.recovered, 0);
    EXPECT_GT(totals.skipped, 0);
    EXPECT_NE(s.app.m_log.LogText().find("[Skipped]"), std::string::npos);
    EXPECT_EQ(ReadSavedFile(held).size(), 7u);
}

// The "File Already Exists" dialog as the screens give it: it types a name
// after Rename, one per clash from a script, then answers Skip All.
class TypingFileExistDialog : public IQuestionSink, public IFileExistQuestion {
public:
    explicit TypingFileExistDialog(std::vector<std::string> typed) : m_typed(std::move(typed)) {}
    int Ask(const std::string&, int, int style) override {
        ++plainAsks;
        return style == SAVE_STYLE_FILE_EXISTS ? FILE_EXIST_SKIP_ALL : ANSWER_NO;
    }
    int AskFileExists(const std::string& name, uint64_t, uint64_t, const std::string& proposal,
                      std::string& newName) override {
        if (asked.size() >= m_typed.size()) {
            newName = proposal;
            return FILE_EXIST_SKIP_ALL;
        }
        newName = m_typed[asked.size()];
        asked.push_back({name, proposal});
        return FILE_EXIST_RENAME;
    }
    std::vector<std::pair<std::string, std::string>> asked;  // clashing name, proposal
    int plainAsks = 0;

private:
    std::vector<std::string> m_typed;
};

TEST(SaveClash, RenameWritesUnderTheTypedNameMadeSafe) {
    Scanned s;
    std::string why;
    if (!Prepare(s, "fat16", why)) GTEST_SKIP() << why;
    TempDir tmp;
    const fs::path out = tmp.path() / "out";
    NullScanProgress progress;
    ScriptedQuestions first;
    ASSERT_EQ(SaveAllFound(SaveJobOf(s.app, LocalRequest(out)), progress, first), 0);
    ASSERT_TRUE(first.asked.empty());

    // typed -> the name the file must land under in the clashing file's folder
    // ("" = the proposed Copy<N>_ name).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  renamed one.txt ", "renamed one.txt"},
        {"../escape.txt", ".._escape.txt"},  // never leaves the folder
        {"sub/dir\\x.bin", "sub_dir_x.bin"},
        {"   ", ""},  // empty: the proposal
        {"..", ""},
    };
    std::vector<std::string> typed;
    for (const auto& c : cases) typed.push_back(c.first);
    TypingFileExistDialog dialog(typed);
    SaveRunTotals totals;
    SaveAllFound(SaveJobOf(s.app, LocalRequest(out)), progress, dialog, &totals);
    EXPECT_EQ(dialog.plainAsks, 0);
    ASSERT_EQ(dialog.asked.size(), cases.size());
    EXPECT_EQ(totals.recovered, static_cast<int>(cases.size()));

    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [name, proposal] = dialog.asked[i];
        const std::string expected = cases[i].second.empty() ? proposal : cases[i].second;
        SCOPED_TRACE(cases[i].first + " for " + name);
        EXPECT_EQ(proposal.rfind("Copy1_", 0), 0u);
        // The renamed copy sits beside the file it clashed with and holds the same bytes.
        bool found = false;
        for (auto& e : fs::recursive_directory_iterator(out)) {
            if (!e.is_regular_file() || e.path().filename() != expected) continue;
            const fs::path original = e.path().parent_path() / name;
            if (fs::is_regular_file(original) && ReadSavedFile(original) == ReadSavedFile(e.path())) found = true;
        }
        EXPECT_TRUE(found) << expected;
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt"));
}
