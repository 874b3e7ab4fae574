/*
 * Checks the run log, which keeps one text for the viewer and another that waits to be written to
 * a file. AddLog feeds both, while FlushLog appends the waiting text to a file in the Log folder
 * if saving is switched on. The usual order is SetProfile, MakeLogFileName, InitLog, then AddLog
 * and FlushLog. An in-memory profile supplies the switch and the folder, so a test can change them
 * between calls and see what the log writes back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "TestPaths.h"
#include "platform/RunLog.h"

namespace morvane {
namespace {
namespace fs = std::filesystem;

// Reads the bytes unchanged, so the \r\n line ends can be compared exactly. A file that can't be
// opened gives an empty string.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A profile kept in memory, as the settings store would keep it.
struct FakeProfile {
    int saveLog = 0;
    std::string logPath;
    // The callbacks hold a pointer to this object and read its fields at the time of the call. The
    // profile must therefore outlive the log and stay where it is, which is why the tests declare
    // it before the log.
    RunLogProfile Wire() {
        RunLogProfile p;
        p.readSaveLog = [this] { return saveLog; };
        p.readLogPath = [this] { return logPath; };
        p.writeLogPath = [this](const std::string& v) { logPath = v; };
        return p;
    }
};

const std::string kProduct = "Vornhal Morvane Windows Data Recovery";
// The viewer text is ruled with lines of 48 characters, the file text with lines of 72.
const std::string kEq48(48, '='), kDash48(48, '-'), kEq72(72, '='), kDash72(72, '-');

// The header of the file differs from the viewer's: its lines are indented by a tab, its rules are
// longer and blank lines surround the title.
std::string ExpectedFileHeader() {
    return "\t" + kEq72 + "\r\n\t" + kEq72 + "\r\n\r\n\t\tLog Report - " + kProduct + " v6.0\r\n\r\n\t" + kEq72 +
           "\r\n\t" + kEq72 + "\r\n\r\n";
}

TEST(RunLog, ViewerAndPendingTextForms) {
    RunLog log;
    const std::string header = kEq48 + "\r\n" + kEq48 + "\r\n\tLog Report - " + kProduct + " v6.0\r\n" + kEq48 +
                               "\r\n" + kEq48 + "\r\n";
    EXPECT_EQ(log.LogHeader(), header);
    EXPECT_EQ(log.LogText(), header);

    log.AddLog("Process started");
    // With true as second argument the text becomes a heading between two dashed rules and gets no
    // "- " in front. An entry starts with its line break instead of ending with one, while a
    // heading also closes with one.
    log.AddLog("Quick Scan", true);
    EXPECT_EQ(log.LogText(),
              header + "\r\n- Process started" + "\r\n\r\n" + kDash48 + "\r\nQuick Scan\r\n" + kDash48 + "\r\n");
    EXPECT_EQ(log.LogPending(),
              "\r\n\t- Process started\r\n\r\n\t" + kDash72 + "\r\n\tQuick Scan\r\n\t" + kDash72 + "\r\n");

    log.ClearLogText();
    EXPECT_EQ(log.LogText(), header);
    EXPECT_FALSE(log.LogPending().empty());  // clearing the viewer leaves the file text alone
}

TEST(RunLog, FileNameFollowsTheStartTime) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so month 2 is March. Hour 13 becomes 01
    // PM, and the two twelve o'clock cases follow: hour 0 is 12 AM and hour 12 is 12 PM. The time
    // is written with blanks, as colons aren't allowed in Windows file names.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 13;
    t.tm_min = 2;
    t.tm_sec = 9;
    EXPECT_EQ(RunLog::FormatLogFileName(kProduct, t), kProduct + "_Log_05-Mar-2024_01 02 09 PM.txt");
    t.tm_hour = 0;
    EXPECT_EQ(RunLog::FormatLogFileName("P", t), "P_Log_05-Mar-2024_12 02 09 AM.txt");
    t.tm_hour = 12;
    t.tm_mon = 11;
    EXPECT_EQ(RunLog::FormatLogFileName("P", t), "P_Log_05-Dec-2024_12 02 09 PM.txt");
}

TEST(RunLog, SaveLogOffMakesTheFolderButNoFile) {
    test::TempDir dir;
    FakeProfile profile;
    profile.logPath = dir.path().string();
    RunLog log;
    log.SetProfile(profile.Wire());
    log.MakeLogFileName();
    log.InitLog();
    EXPECT_TRUE(fs::is_directory(dir.path() / "Log"));
    log.AddLog("one");
    // False means that nothing was written, and the text must then stay pending.
    EXPECT_FALSE(log.FlushLog());
    EXPECT_TRUE(fs::is_empty(dir.path() / "Log"));
    EXPECT_EQ(log.LogPending(), "\r\n\t- one");  // kept for a later flush
}

TEST(RunLog, SwitchedOnMidRunWritesHeaderAndEverythingPending) {
    test::TempDir dir;
    FakeProfile profile;
    profile.logPath = dir.path().string();
    RunLog log;
    log.SetProfile(profile.Wire());
    log.MakeLogFileName();
    log.InitLog();
    log.AddLog("before");
    EXPECT_FALSE(log.FlushLog());

    // The switch changes only after InitLog, so FlushLog has to ask the profile again on each call
    // instead of remembering the first answer.
    profile.saveLog = 1;
    log.AddLog("Scan", true);
    EXPECT_TRUE(log.FlushLog());
    const fs::path file = dir.path() / "Log" / log.LogFileName();
    EXPECT_EQ(log.LogFilePath(), file.string());
    EXPECT_EQ(ReadFile(file),
              ExpectedFileHeader() + "\r\n\t- before\r\n\r\n\t" + kDash72 + "\r\n\tScan\r\n\t" + kDash72 + "\r\n");
    EXPECT_EQ(log.LogPending(), "");

    // Later flushes append; a file removed meanwhile is made again with its header.
    log.AddLog("after");
    EXPECT_TRUE(log.FlushLog());
    EXPECT_TRUE(ReadFile(file).ends_with("\r\n\t- after"));
    fs::remove(file);
    log.AddLog("again");
    EXPECT_TRUE(log.FlushLog());
    // Only the new line follows the header. Text that was flushed earlier has left the pending
    // buffer and isn't written a second time.
    EXPECT_EQ(ReadFile(file), ExpectedFileHeader() + "\r\n\t- again");
}

TEST(RunLog, UnwritableOrEmptyLogPathFallsBack) {
    test::TempDir dir;
    const fs::path fallback = dir.path() / "install";
    fs::create_directories(fallback);
    const fs::path locked = dir.path() / "locked";
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0500);
    // Mode 0500 doesn't stop root from creating files, so the checks for the locked folder run
    // only where the mode takes effect.
    const bool canStillWrite = ::access(locked.c_str(), W_OK) == 0;  // root ignores the mode

    FakeProfile profile;
    profile.saveLog = 1;
    profile.logPath = locked.string();
    RunLog log;
    log.SetProfile(profile.Wire());
    log.SetFallbackFolder(fallback.string());
    log.MakeLogFileName();
    log.InitLog();
    if (!canStillWrite) {
        EXPECT_FALSE(log.LogFileOk());
        // InitLog replaces the folder through writeLogPath, so the profile itself changes. The
        // FlushLog below then creates the folder, the header and the file in the new place without
        // another InitLog.
        EXPECT_EQ(profile.logPath, fallback.string());  // the next attempt goes to the fallback
        log.AddLog("kept");
        EXPECT_TRUE(log.FlushLog());
        EXPECT_EQ(ReadFile(fallback / "Log" / log.LogFileName()), ExpectedFileHeader() + "\r\n\t- kept");
    }
    ::chmod(locked.c_str(), 0700);

    // An empty or relative LogPath (e.g. "C:") goes to the fallback folder.
    for (const char* value : {"", "C:"}) {
        FakeProfile p2;
        p2.saveLog = 1;
        p2.logPath = value;
        RunLog log2;
        log2.SetProfile(p2.Wire());
        log2.SetFallbackFolder(fallback.string());
        log2.MakeLogFileName(0);
        log2.InitLog();
        EXPECT_TRUE(log2.LogFileOk()) << value;
        // On Linux "C:" is an ordinary relative name. Using it would put the log below whatever
        // the current folder happens to be.
        EXPECT_EQ(fs::path(log2.LogFilePath()).parent_path(), fallback / "Log") << value;
    }
}

TEST(RunLog, NoFolderAtAllKeepsTextInMemory) {
    FakeProfile profile;
    profile.saveLog = 1;
    RunLog log;  // no LogPath and no fallback folder
    log.SetProfile(profile.Wire());
    log.InitLog();
    log.AddLog("x");
    EXPECT_FALSE(log.FlushLog());
    // A failed flush must not drop the text, even if there is nowhere to write it.
    EXPECT_EQ(log.LogPending(), "\r\n\t- x");
}

TEST(RunLog, ManyThreadsLogWithoutLosingLines) {
    test::TempDir dir;
    FakeProfile profile;
    profile.saveLog = 1;
    profile.logPath = dir.path().string();
    RunLog log;
    log.SetProfile(profile.Wire());
    log.MakeLogFileName();
    log.InitLog();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 500; ++i) {
                log.AddLog("t" + std::to_string(t) + " line " + std::to_string(i));
                // Each thread flushes at i = 0, 100, 200, 300 and 400, so writing to the file
                // overlaps with the other threads adding lines. The flush after the joins takes
                // what is left.
                if (i % 100 == 0) log.FlushLog();
            }
        });
    for (auto& th : threads) th.join();
    log.FlushLog();
    const std::string text = ReadFile(log.LogFilePath());
    size_t lines = 0;
    // Moving on by one character after a match keeps find from returning the same place forever.
    // The header has no "- t" at a line start, so only the 4 * 500 entries are counted.
    for (size_t pos = 0; (pos = text.find("\r\n\t- t", pos)) != std::string::npos; ++pos) ++lines;
    EXPECT_EQ(lines, 2000u);
}

}  // namespace
}  // namespace morvane
