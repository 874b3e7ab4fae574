// Figures for the application services on the saving and logging paths:
//   PassesFileFilter over a million names and ten masks (masks parsed per
//   call, and compiled once as the saving loop uses them);
//   AddLog + FlushLog for 100 000 lines into a temporary log folder.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/RunLog.h"
#include "save/SaveFilter.h"
#include "app/Services.h"
#include "platform/Paths.h"

using namespace morvane;
using Clock = std::chrono::steady_clock;

static double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int main() {
    const std::vector<std::string> masks = {"*.jpg", "*.jpeg",   "*.png", "IMG_????.*",   "report*.doc",
                                            "*.tmp", "data.csv", "*.mp?", "backup-*.tar", "*.x*"};
    const char* exts[] = {"jpg", "JPEG", "txt", "doc", "mp3", "mp4", "csv", "bin", "xlsx", "tar"};
    const size_t kNames = 1000000;
    std::vector<std::string> names;
    names.reserve(kNames);
    for (size_t i = 0; i < kNames; ++i)
        names.push_back((i % 3 ? "IMG_" : "report_") + std::to_string(i % 10000) + "." + exts[i % 10]);

    size_t passed = 0;
    auto t0 = Clock::now();
    for (const std::string& n : names) passed += PassesFileFilter(n, masks, 0) ? 1 : 0;
    auto t1 = Clock::now();
    FileFilter compiled(masks, 0);
    size_t passed2 = 0;
    for (const std::string& n : names) passed2 += compiled.Passes(n) ? 1 : 0;
    auto t2 = Clock::now();
    std::printf("PassesFileFilter: %zu names x %zu masks: %.3f s (%.2f M names/s), %zu passed\n", kNames, masks.size(),
                Seconds(t0, t1), kNames / Seconds(t0, t1) / 1e6, passed);
    std::printf("FileFilter (compiled): %zu names x %zu masks: %.3f s (%.2f M names/s), %zu passed\n", kNames,
                masks.size(), Seconds(t1, t2), kNames / Seconds(t1, t2) / 1e6, passed2);

    PrivateTempDir dir("vornhal-bench-");
    RunLog log;
    RunLogProfile profile;
    const std::string folder = dir.Path().string();
    profile.readSaveLog = [] { return 1; };
    profile.readLogPath = [folder] { return folder; };
    log.SetProfile(profile);
    log.MakeLogFileName();
    log.InitLog();
    const int kLines = 100000;
    auto t3 = Clock::now();
    for (int i = 0; i < kLines; ++i) {
        log.AddLog("C:/Recovered/Folder/IMG_" + std::to_string(i) + ".JPG [Recovered]", i % 1000 == 0);
        if (i % 1000 == 999) log.FlushLog();  // the savers flush at the end of each run
    }
    log.FlushLog();
    auto t4 = Clock::now();
    std::error_code ec;
    const auto size = std::filesystem::file_size(log.LogFilePath(), ec);
    std::printf("AddLog+FlushLog: %d lines: %.3f s (%.0f lines/s), file %llu bytes, viewer text %zu bytes\n", kLines,
                Seconds(t3, t4), kLines / Seconds(t3, t4), static_cast<unsigned long long>(size), log.LogText().size());
    return 0;
}
