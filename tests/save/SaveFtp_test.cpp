// Saving to a real FTP server (pyftpdlib) on 127.0.0.1: the bytes arrive,
// a wrong password fails, a file that could not be spooled is not uploaded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#include "FtpTestServer.h"
#include "SaveTestSupport.h"
#include "ScratchVolume.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/SaveHost.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/FtpFolderListing.h"
#include "save/SaveAllFound.h"
#include "save/SaveCodes.h"
#include "save/ThreadForSavingFiles.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

constexpr const char* kUser = "saver";
constexpr const char* kPassword = "pw-Zq81-not-in-logs";

// A scan of the image, and a server on a fresh folder that the scan's FTP
// settings and an FTP save request into `folder` name.
struct FtpSave {
    AppState app;
    std::vector<ManifestRow> manifest;
    TempDir tmp;
    fs::path root = tmp.path() / "ftproot";
    std::unique_ptr<FtpTestServer> server;
    SaveRequest request;
    bool scanned = false;

    // serverRoot: the folder the server serves (default: a fresh one);
    // handler: as FtpTestServer takes it.
    FtpSave(const fs::path& image, const std::string& folder, const fs::path& serverRoot = {},
            const std::string& handler = {}) {
        scanned = ScanFixture(app, image, SCAN_QUICK);
        manifest = ReadSaveManifest(image.parent_path() / "fat16.manifest.tsv");
        if (!serverRoot.empty()) root = serverRoot;
        fs::create_directories(root);
        server = std::make_unique<FtpTestServer>(root, kUser, kPassword, handler);
        app.save.m_strFtpServer = "127.0.0.1";
        app.save.m_nFtpPort = server->Port();
        app.save.m_strFtpUser = kUser;
        app.save.m_strFtpPassword = kPassword;
        request.m_nSaveDestKind = SAVE_DEST_FTP;
        request.m_szSaveDestPath = folder;
    }
    bool Ready() const { return scanned && server->Port() > 0; }
};

}  // namespace

TEST(SaveFtp, FilesReachTheServerWithTheSameBytesAndAWrongPasswordFails) {
    REQUIRE_WORKING_TOOL("python3", kFtpServerProbe);
    const fs::path image = FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("fat16.img");
    FtpSave s(image, "/upload/run1");
    ASSERT_TRUE(s.Ready());
    AppState& app = s.app;
    SaveRequest& request = s.request;
    const fs::path& root = s.root;
    NullScanProgress progress;
    ScriptedQuestions questions;
    SaveRunTotals totals;
    ASSERT_NE(SaveAllFound(SaveJobOf(app, request), progress, questions, &totals), 2) << totals.failure;
    int files = 0;
    for (const ManifestRow& m : s.manifest) {
        // The FAT Quick scan lists no empty files; the local test covers the rest.
        if (m.state != "live" || m.type != "f" || m.size == 0) continue;
        ++files;
        const fs::path p = root / "upload" / "run1" / m.path;
        ASSERT_TRUE(fs::is_regular_file(p)) << m.path;
        EXPECT_EQ(Sha256OfFile(p), m.sha256) << m.path;
    }
    EXPECT_GT(files, 0);
    EXPECT_NE(app.m_log.LogText().find("Process completed"), std::string::npos);
    EXPECT_EQ(app.m_log.LogText().find(kPassword), std::string::npos);

    // A clash on the server is asked about like a local one.
    ScriptedQuestions skip;
    skip.answers[SAVE_STYLE_FILE_EXISTS] = FILE_EXIST_SKIP_ALL;
    EXPECT_EQ(SaveAllFound(SaveJobOf(app, request), progress, skip, &totals), 1);
    EXPECT_EQ(skip.asked.size(), 1u);
    EXPECT_EQ(totals.recovered, 0);

    // Wrong password: the error message, no success line, nothing written.
    app.m_log.ClearLogText();
    app.save.m_strFtpPassword = "wrong";
    request.m_szSaveDestPath = "/upload/run2";
    ScriptedQuestions failed;
    EXPECT_EQ(SaveAllFound(SaveJobOf(app, request), progress, failed, &totals), 2);
    ASSERT_EQ(failed.asked.size(), 1u);
    EXPECT_EQ(failed.asked[0].second, "Unable to connect to FTP server.");
    const std::string log = app.m_log.LogText();
    EXPECT_NE(log.find("Unable to connect to FTP server."), std::string::npos);
    EXPECT_EQ(log.find("Process completed"), std::string::npos);
    EXPECT_EQ(log.find("[Recovered]"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "upload" / "run2"));
}

// The server text becomes part of the URL: one that is not a plain host name
// or address fails the run with the connection message, before any network use.
TEST(SaveFtp, ServerTextThatIsNotAHostFailsTheRunCleanly) {
    for (const char* ok : {"ftp.example.com", "127.0.0.1", "[::1]", "files-1.lan"})
        EXPECT_TRUE(IsValidFtpServerName(ok)) << ok;
    const fs::path image = FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("fat16.img");
    AppState app;
    ASSERT_TRUE(ScanFixture(app, image, SCAN_QUICK));
    for (const char* server : {"127.0.0.1/../../etc", "user:pw@127.0.0.1", "127.0.0.1:2121", "file:///tmp", "host name",
                               "-oProxy", "[::1", "host\r\nQUIT"}) {
        SCOPED_TRACE(server);
        EXPECT_FALSE(IsValidFtpServerName(server));
        app.m_log.ClearLogText();
        app.save.m_strFtpServer = server;
        app.save.m_nFtpPort = 21;
        app.save.m_strFtpUser = kUser;
        app.save.m_strFtpPassword = kPassword;
        SaveRequest request;
        request.m_nSaveDestKind = SAVE_DEST_FTP;
        request.m_szSaveDestPath = "/upload";
        NullScanProgress progress;
        ScriptedQuestions questions;
        SaveRunTotals totals;
        EXPECT_EQ(SaveAllFound(SaveJobOf(app, request), progress, questions, &totals), 2);
        EXPECT_TRUE(totals.runFailed);
        EXPECT_NE(totals.failure.find("invalid FTP server name"), std::string::npos) << totals.failure;
        ASSERT_EQ(questions.asked.size(), 1u);
        EXPECT_EQ(questions.asked[0].second, "Unable to connect to FTP server.");
        const std::string log = app.m_log.LogText();
        EXPECT_EQ(log.find("[Recovered]"), std::string::npos);
        EXPECT_EQ(log.find(kPassword), std::string::npos);
    }
}

// Files are spooled before they are uploaded: a file whose spool could not
// be written whole (here a file size limit, as `ulimit -f` sets) is never
// uploaded, so the server holds no truncated copy under its name.
TEST(SaveFtp, AFileThatCouldNotBeSpooledIsNotUploaded) {
    REQUIRE_WORKING_TOOL("python3", kFtpServerProbe);
    const fs::path image = FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("fat16.img");
    FtpSave s(image, "/upload");
    ASSERT_TRUE(s.Ready());
    constexpr uint64_t kLimit = 512 * 1024;
    const int notSaved = RunWithFileSizeLimit(kLimit, [&s] {
        NullScanProgress progress;
        ScriptedQuestions questions;
        SaveRunTotals totals;
        SaveAllFound(SaveJobOf(s.app, s.request), progress, questions, &totals);
        return totals.failed;
    });
    int tooLarge = 0, files = 0;
    for (const ManifestRow& m : s.manifest) {
        if (m.type != "f") continue;
        const fs::path p = s.root / "upload" / m.path;
        if (m.size > kLimit) {
            ++tooLarge;
            EXPECT_FALSE(fs::exists(p)) << m.path;
            continue;
        }
        // The FAT Quick scan lists no empty files.
        if (m.state == "live" && m.size > 0) {
            ++files;
            EXPECT_TRUE(fs::exists(p)) << m.path;
        }
        if (fs::exists(p)) {
            EXPECT_EQ(Sha256OfFile(p), m.sha256) << m.path;
        }
    }
    EXPECT_GT(files, 0);
    EXPECT_GT(tooLarge, 1);
    EXPECT_EQ(notSaved, tooLarge);
}

// The server writes uploads without a buffer of its own, so that a full
// disk fails the write that meets it, as other servers fail it: pyftpdlib's
// buffered file would fail only when closed, which it does not survive.
const char* const kUnbufferedWrites =
    "from pyftpdlib.filesystems import AbstractedFS\n"
    "class UnbufferedFS(AbstractedFS):\n"
    "    def open(self, filename, mode):\n"
    "        return open(filename, mode, buffering=0)\n"
    "Handler.abstracted_fs = UnbufferedFS\n";

// A server whose disk fills up (here a 1.5 MiB tmpfs under the server's
// folder): an upload that fails leaves nothing under its name, not a cut
// or empty file (what it left is removed with DELE); the files that went
// through are whole, and the run says how many were not saved.
TEST(SaveFtp, AFailedUploadLeavesNothingUnderItsName) {
    REQUIRE_WORKING_TOOL("python3", kFtpServerProbe);
    const fs::path image = FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("fat16.img");
    ScratchVolume volume(ScratchVolume::Kind::Tmpfs, 1536);
    REQUIRE_SCRATCH_VOLUME(volume);
    FtpSave s(image, "/upload", volume.Path(), kUnbufferedWrites);
    ASSERT_TRUE(s.Ready());
    NullScanProgress progress;
    ScriptedQuestions questions;
    SaveRunTotals totals;
    EXPECT_EQ(SaveAllFound(SaveJobOf(s.app, s.request), progress, questions, &totals), 2);
    EXPECT_GT(totals.failed, 0);
    EXPECT_GT(totals.recovered, 0);
    EXPECT_EQ(totals.status, "Saved " + std::to_string(totals.recovered) + " of " + std::to_string(totals.selected) +
                                 " file(s), " + std::to_string(totals.failed) + " not saved");
    int onServer = 0;
    for (const auto& e : fs::recursive_directory_iterator(s.root / "upload")) {
        if (!e.is_regular_file()) continue;
        ++onServer;
        const std::string path = fs::relative(e.path(), s.root / "upload").string();
        bool whole = false;
        for (const ManifestRow& m : s.manifest)
            whole = whole || (m.path == path && m.size == e.file_size() && m.sha256 == Sha256OfFile(e.path()));
        EXPECT_TRUE(whole) << path << " is on the server with " << e.file_size() << " bytes, not whole";
    }
    EXPECT_EQ(onServer, totals.recovered);
    EXPECT_EQ(s.app.m_log.LogText().find("could not be removed"), std::string::npos) << s.app.m_log.LogText();
}

// The server cuts the connection (control and data) once an upload has sent
// more than 64 KiB: what it wrote of the file so far stays on its disk.
const char* const kDropsLongUploads =
    "from pyftpdlib.handlers import DTPHandler\n"
    "class CuttingDTP(DTPHandler):\n"
    "    def handle_read(self):\n"
    "        DTPHandler.handle_read(self)\n"
    "        if self.receive and self.tot_bytes_received > 65536:\n"
    "            self.cmd_channel.close()\n"
    "    handle_read_event = handle_read\n"
    "Handler.dtp_handler = CuttingDTP\n";

// The server refuses to rename onto a name that is taken, as some servers do.
const char* const kRefusesRenameOntoExisting =
    "class RefusingHandler(Handler):\n"
    "    def ftp_RNTO(self, path):\n"
    "        if self._rnfr and self.fs.lexists(path):\n"
    "            self._rnfr = None\n"
    "            self.respond('550 File exists.')\n"
    "            return\n"
    "        return super().ftp_RNTO(path)\n"
    "Handler = RefusingHandler\n";

// Every saved file is already on the server and the user answers "Overwrite
// all": a file whose upload fails keeps the old file's bytes (nothing of the
// server's copy is touched before the new one is there whole), a file that
// went through has the new bytes, and no temporary upload stays behind. The
// same end result whether the server renames onto a taken name or refuses to.
TEST(SaveFtp, AFailedOverwriteKeepsTheOldFile) {
    REQUIRE_WORKING_TOOL("python3", kFtpServerProbe);
    const fs::path image = FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("fat16.img");
    struct Case {
        const char* what;
        std::string handler;
        bool smallDisk;  // the server's folder is a 1.5 MiB tmpfs
        bool uploadsFail;
    };
    // The small disk comes last: without root it skips the rest.
    const Case cases[] = {
        {"server renames onto a taken name", "", false, false},
        {"server refuses to rename onto a taken name", kRefusesRenameOntoExisting, false, false},
        {"connection drops mid-upload", kDropsLongUploads, false, true},
        {"connection drops mid-upload, server refuses renames onto a taken name",
         std::string(kDropsLongUploads) + kRefusesRenameOntoExisting, false, true},
        {"server's disk fills up mid-upload", kUnbufferedWrites, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ScratchVolume> volume;
        if (c.smallDisk) {
            volume = std::make_unique<ScratchVolume>(ScratchVolume::Kind::Tmpfs, 1536);
            REQUIRE_SCRATCH_VOLUME(*volume);
        }
        FtpSave s(image, "/upload", volume ? volume->Path() : fs::path(), c.handler);
        ASSERT_TRUE(s.Ready());
        const fs::path folder = s.root / "upload";
        // The old copies, each with bytes of its own.
        std::map<std::string, std::string> oldBytes;
        for (const ManifestRow& m : s.manifest) {
            if (m.type != "f") continue;
            const std::string bytes = "old copy of " + m.path + "\n";
            fs::create_directories((folder / m.path).parent_path());
            std::ofstream(folder / m.path, std::ios::binary) << bytes;
            oldBytes[m.path] = bytes;
        }
        NullScanProgress progress;
        ScriptedQuestions questions;
        questions.answers[SAVE_STYLE_FILE_EXISTS] = FILE_EXIST_OVERWRITE_ALL;
        SaveRunTotals totals;
        EXPECT_EQ(SaveAllFound(SaveJobOf(s.app, s.request), progress, questions, &totals), c.uploadsFail ? 2 : 0)
            << totals.status;
        // "File Already Exists" once, and the run's failure when files were not saved.
        EXPECT_EQ(questions.asked.size(), c.uploadsFail ? 2u : 1u);
        int kept = 0, replaced = 0;
        for (const ManifestRow& m : s.manifest) {
            if (!oldBytes.count(m.path)) continue;
            const fs::path p = folder / m.path;
            if (!fs::is_regular_file(p)) {
                ADD_FAILURE() << m.path << " is gone from the server";
                continue;
            }
            if (Sha256OfFile(p) == m.sha256) {
                ++replaced;
                continue;
            }
            std::ifstream in(p, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(bytes, oldBytes[m.path]) << m.path << " is neither the old file nor the new one";
            ++kept;
        }
        EXPECT_EQ(replaced, totals.recovered);
        EXPECT_EQ(kept, totals.failed);
        if (c.uploadsFail) {
            EXPECT_GT(kept, 0);
            EXPECT_GT(replaced, 0);
        } else {
            EXPECT_EQ(kept, 0);
        }
        int onServer = 0;
        for (const auto& e : fs::recursive_directory_iterator(folder)) onServer += e.is_regular_file();
        EXPECT_EQ(onServer, static_cast<int>(oldBytes.size()));
        EXPECT_EQ(LeftoverTemporaryFiles(s.root), std::vector<std::string>{});
    }
}

// The server refuses to delete anything.
const char* const kRefusesDelete =
    "class KeepingHandler(Handler):\n"
    "    def ftp_DELE(self, path):\n"
    "        self.respond('550 Permission denied.')\n"
    "Handler = KeepingHandler\n";

// The connection drops mid-upload and the server keeps what it got, refusing
// to delete it: a new file's upload leaves a cut file under its name, a
// replacing file's upload a cut file under its temporary name. The run counts
// every file, and each such file is named in the log where it stays.
TEST(SaveFtp, WhatACutUploadLeavesOnTheServerIsNamed) {
    REQUIRE_WORKING_TOOL("python3", kFtpServerProbe);
    const fs::path image = FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("fat16.img");
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing files" : "new files");
        FtpSave s(image, "/upload", {}, std::string(kDropsLongUploads) + kRefusesDelete);
        ASSERT_TRUE(s.Ready());
        const fs::path folder = s.root / "upload";
        std::map<std::string, std::string> oldBytes;
        if (replacing) {
            for (const ManifestRow& m : s.manifest) {
                if (m.type != "f") continue;
                oldBytes[m.path] = "old copy of " + m.path + "\n";
                fs::create_directories((folder / m.path).parent_path());
                std::ofstream(folder / m.path, std::ios::binary) << oldBytes[m.path];
            }
        }
        NullScanProgress progress;
        ScriptedQuestions questions;
        questions.answers[SAVE_STYLE_FILE_EXISTS] = FILE_EXIST_OVERWRITE_ALL;
        SaveRunTotals totals;
        EXPECT_EQ(SaveAllFound(SaveJobOf(s.app, s.request), progress, questions, &totals), 2) << totals.status;
        EXPECT_EQ(totals.recovered + totals.failed, totals.selected) << totals.status;

        const std::string log = s.app.m_log.LogText();
        int left = 0;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            if (!e.is_regular_file()) continue;
            const std::string path = fs::relative(e.path(), folder).string();
            std::ifstream in(e.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            bool whole = oldBytes.count(path) && bytes == oldBytes[path];
            for (const ManifestRow& m : s.manifest)
                whole = whole || (m.path == path && m.sha256 == Sha256OfFile(e.path()));
            if (whole) continue;
            ++left;
            EXPECT_NE(log.find("it stays there as /upload/" + path), std::string::npos)
                << path << " (" << bytes.size() << " bytes) stays on the server unnamed:\n"
                << log;
        }
        EXPECT_GT(left, 0);
        EXPECT_EQ(static_cast<int>(LeftoverTemporaryFiles(s.root).size()), replacing ? left : 0);
    }
}

// The server stops reading an upload once it has more than 64 KiB of it,
// and keeps every connection open without a word: a NAS or a network path
// that drops silently. Writes are unbuffered, so what it took is on disk.
const char* const kStallsLongUploads =
    "from pyftpdlib.handlers import DTPHandler\n"
    "class StallingDTP(DTPHandler):\n"
    "    def handle_read(self):\n"
    "        DTPHandler.handle_read(self)\n"
    "        if self.receive and self.tot_bytes_received > 65536:\n"
    "            self.del_channel()\n"
    "    handle_read_event = handle_read\n"
    "Handler.dtp_handler = StallingDTP\n";

namespace {

// Runs the save on a thread of its own and waits for it, at most `bound`
// (far beyond what the run needs); a run still going then has hung: the
// server is stopped so that the run ends, and the test fails.
int SaveWithin(FtpSave& s, std::chrono::seconds bound, SaveRunTotals& totals) {
    NullScanProgress progress;
    ScriptedQuestions questions;
    auto run = std::async(std::launch::async,
                          [&] { return SaveAllFound(SaveJobOf(s.app, s.request), progress, questions, &totals); });
    if (run.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << "the save still ran after " << bound.count() << " s against a server that stalled";
        s.server.reset();
    }
    return run.get();
}

// The file the stalled upload left on the server: the one with more than 64 KiB that is not whole.
fs::path StalledUpload(const FtpSave& s) {
    if (!fs::is_directory(s.root / "upload")) return {};
    for (const auto& e : fs::recursive_directory_iterator(s.root / "upload")) {
        if (!e.is_regular_file() || e.file_size() <= 65536) continue;
        bool whole = false;
        const std::string path = fs::relative(e.path(), s.root / "upload").string();
        for (const ManifestRow& m : s.manifest) whole = whole || (m.path == path && m.size == e.file_size());
        if (!whole) return e.path();
    }
    return {};
}

}  // namespace

// An upload that stalls fails once too little moved for the stall time
// (shortened here; a minute by default), and the run sends nothing more to
// that server: the file counts as not saved, and every file after it is
// named and counted not saved with why, as for a lost connection. Without
// the stall check the run waits for the server forever.
TEST(SaveFtp, AStalledUploadEndsAndTheRestAreNamedNotSaved) {
    REQUIRE_WORKING_TOOL("python3", kFtpServerProbe);
    const fs::path image = FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("fat16.img");
    FtpSave s(image, "/upload", {}, std::string(kUnbufferedWrites) + kStallsLongUploads);
    ASSERT_TRUE(s.Ready());
    s.app.save.m_nFtpStallSeconds = 2;
    SaveRunTotals totals;
    EXPECT_EQ(SaveWithin(s, std::chrono::seconds(120), totals), SAVE_RESULT_FAILED);
    EXPECT_FALSE(totals.aborted);
    EXPECT_EQ(totals.recovered + totals.partial + totals.skipped + totals.failed, totals.selected) << totals.status;
    EXPECT_GT(totals.failed, 1) << totals.status;
    EXPECT_FALSE(StalledUpload(s).empty()) << "no upload stalled";

    // The stalled file, then each file after it, by name and with why.
    const std::string log = s.app.m_log.LogText();
    EXPECT_NE(log.find("Unable to finish file : "), std::string::npos) << log;
    const std::string lost = "Not saved: the FTP server stopped answering";
    int lostLines = 0;
    for (size_t at = log.find(lost); at != std::string::npos; at = log.find(lost, at + 1)) ++lostLines;
    EXPECT_EQ(lostLines, totals.failed - 1) << log;
    EXPECT_EQ(log.find(LoadString(IDS_PROCESS_ABORTED_BY_USER)), std::string::npos);
    // What reached the server whole is what the run counts as saved.
    int whole = 0;
    for (const ManifestRow& m : s.manifest) {
        const fs::path p = s.root / "upload" / m.path;
        if (m.type == "f" && fs::is_regular_file(p) && Sha256OfFile(p) == m.sha256) ++whole;
    }
    EXPECT_EQ(whole, totals.recovered);
}

// Stop during an upload that stalls ends it at once (the stall check would
// wait ten minutes here): the file counts as not saved and the run as stopped.
TEST(SaveFtp, StopEndsAStalledUploadAtOnce) {
    REQUIRE_WORKING_TOOL("python3", kFtpServerProbe);
    const fs::path image = FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("fat16.img");
    FtpSave s(image, "/upload", {}, std::string(kUnbufferedWrites) + kStallsLongUploads);
    ASSERT_TRUE(s.Ready());
    s.app.save.m_nFtpStallSeconds = 600;
    // The user presses Stop once the upload has stalled on the server.
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        for (int i = 0; i < 600 && !done && StalledUpload(s).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.app.scan.m_bAbort = 1;
    });
    SaveRunTotals totals;
    const int rc = SaveWithin(s, std::chrono::seconds(90), totals);
    done = true;
    stopper.join();
    EXPECT_EQ(rc, SAVE_RESULT_FAILED);
    EXPECT_TRUE(totals.aborted);
    EXPECT_EQ(totals.failed, 1) << totals.status;
    const std::string log = s.app.m_log.LogText();
    EXPECT_NE(log.find("(the upload was stopped"), std::string::npos) << log;
    EXPECT_NE(log.find(LoadString(IDS_PROCESS_ABORTED_BY_USER)), std::string::npos) << log;
}

namespace {

// Stops the server when the saver announces its n-th file.
class StopServerAtFile : public NullScanProgress {
public:
    StopServerAtFile(std::unique_ptr<FtpTestServer>& server, int n) : m_server(server), m_n(n) {}
    void SetText(int controlId, const std::string&) override {
        if (controlId == IDC_SAVE_FILE_TEXT && ++m_files == m_n) m_server.reset();
    }

private:
    std::unique_ptr<FtpTestServer>& m_server;
    int m_n;
    int m_files = 0;
};

}  // namespace

// The server goes away in the middle of a save: the file under way is not
// saved, and each file after it, in its folder or in folders not made yet,
// is named with the lost connection as why, not as a folder that could not
// be made.
TEST(SaveFtp, AServerGoneMidSaveNamesTheLostConnectionForEveryFileLeft) {
    REQUIRE_WORKING_TOOL("python3", kFtpServerProbe);
    const fs::path image = FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("fat16.img");
    FtpSave s(image, "/upload");
    ASSERT_TRUE(s.Ready());
    StopServerAtFile progress(s.server, 3);
    ScriptedQuestions questions;
    SaveRunTotals totals;
    EXPECT_EQ(SaveAllFound(SaveJobOf(s.app, s.request), progress, questions, &totals), SAVE_RESULT_FAILED);
    ASSERT_EQ(s.server, nullptr) << "the server was not stopped during the save";
    EXPECT_FALSE(totals.aborted);
    EXPECT_EQ(totals.recovered + totals.partial + totals.skipped + totals.failed, totals.selected) << totals.status;
    EXPECT_LE(totals.recovered + totals.partial, 2) << totals.status;
    EXPECT_GT(totals.failed, 3) << totals.status;
    const std::string log = s.app.m_log.LogText();
    EXPECT_EQ(log.find(LoadString(IDS_CANNOT_CREATE_FOLDER)), std::string::npos) << log;
    const std::string lost = "Not saved: the connection to the FTP server was lost";
    int lines = 0;
    for (size_t at = log.find(lost); at != std::string::npos; at = log.find(lost, at + 1)) ++lines;
    EXPECT_EQ(lines, totals.failed - 1) << log;
}
