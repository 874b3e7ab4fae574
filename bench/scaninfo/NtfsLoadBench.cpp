// Loading a saved scan beside the scan it saved: for each NTFS image, a
// Quick scan of its volume through the scan worker, the scan information
// saved, and that file loaded back through the scan worker, as the program
// does. Each runs in a process of its own, so that the peak memory printed
// (the process's peak resident size at the end of the step) is the step's;
// the steps run in turn `runs` times (5 unless given) and the median of
// each figure is printed. Images come from bench/ntfs/make-image.sh.
//
//   bench_scaninfo_ntfs [--keep FOLDER] [--runs N] IMAGE...
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/DriveListBuilder.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/SourceKinds.h"
#include "engines/RegisterEngines.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"
#include "scaninfo/ScanInfo.h"

using namespace morvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct StepFigures {
    double seconds = 0;
    double cpuSeconds = 0;  // user and system time of the step (a busy machine stretches `seconds`)
    long peakKiB = 0;
    unsigned long long records = 0;
    double saveSeconds = 0;  // the scan's step: the save after it
    int ok = 0;
};

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long PeakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The drive list with the image attached, as the program builds it.
void AttachImage(AppState& app, const std::string& image) {
    setenv(kAttachImagesEnv, image.c_str(), 1);
    BuildDriveList(app);
    app.source.m_nSourceKind = SOURCE_LOCAL;
    RegisterBuiltInEngines();
}

// The image's first volume in the drive list.
DriveNode* ImageVolume(AppState& app, const std::string& image) {
    const std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
    if (!map) return nullptr;
    for (const VolumeEntry& v : map->volumes) {
        std::error_code ec;
        if (!v.isImage || !fs::equivalent(v.devicePath, image, ec)) continue;
        for (DriveNode* node = app.source.m_pDriveList; node; node = node->next) {
            const VolumeDetail* d = node->Volume();
            if (d && node->kind == NODE_VOLUME && d->letterIndex == v.slot) return node;
        }
    }
    return nullptr;
}

StepFigures ScanAndSave(const std::string& image, const std::string& file) {
    StepFigures f;
    AppState app;
    AttachImage(app, image);
    DriveNode* node = ImageVolume(app, image);
    if (!node) return f;
    const VolumeDetail& v = *node->Volume();
    app.source.m_pCurrentDrive = node;
    app.source.m_llRangeStart = v.startSector;
    app.source.m_llRangeEnd = v.startSector + v.sectorCount;
    app.scan.m_nScanMode = SCAN_QUICK;
    app.scan.m_nAdvanceFsChoice = SCAN_AS_NTFS;
    NullScanProgress progress;
    const double cpu = CpuSeconds();
    const Clock::time_point t0 = Clock::now();
    ScanThreadProc(app, progress, ScanThreadOptions{});
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpuSeconds = CpuSeconds() - cpu;
    f.peakKiB = PeakKiB();
    f.records = FoundListOf(app).Count();

    app.scaninfo.m_szScanDate = "1-Jan-2026";
    const Clock::time_point t1 = Clock::now();
    const ScanInfoSave saved = SaveScanInfo(ScanInfoSaveRequestOf(app, file, nullptr));
    f.saveSeconds = std::chrono::duration<double>(Clock::now() - t1).count();
    f.ok = saved == ScanInfoSave::Saved && f.records > 1;
    return f;
}

StepFigures Load(const std::string& image, const std::string& file) {
    StepFigures f;
    AppState app;
    AttachImage(app, image);
    app.scan.m_nScanMode = SCAN_SAVED_INFO;
    NullScanProgress progress;
    ScanThreadOptions options;
    int restored = 0;
    options.loadScanInfo = [&](AppState& a) { restored = LoadScanInfo(ScanInfoLoadRequestOf(a, file)); };
    const double cpu = CpuSeconds();
    const Clock::time_point t0 = Clock::now();
    ScanThreadProc(app, progress, options);
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpuSeconds = CpuSeconds() - cpu;
    f.peakKiB = PeakKiB();
    f.records = FoundListOf(app).Count();
    f.ok = restored != 0;
    return f;
}

// Runs step in a child process and hands back its figures.
StepFigures InChild(const std::function<StepFigures()>& step) {
    StepFigures f;
    int fds[2];
    if (pipe(fds) != 0) return f;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const StepFigures mine = step();
        const ssize_t n = write(fds[1], &mine, sizeof mine);
        _exit(n == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0 && read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = StepFigures{};
    close(fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return f;
}

// The median of each figure over the runs (the machine may be busy with
// others): failed when one run failed.
StepFigures Median(std::vector<StepFigures> runs) {
    StepFigures m = runs.front();
    const auto median = [&](auto field) {
        std::sort(runs.begin(), runs.end(), [&](const StepFigures& a, const StepFigures& b) { return a.*field < b.*field; });
        m.*field = runs[runs.size() / 2].*field;
    };
    median(&StepFigures::seconds);
    median(&StepFigures::cpuSeconds);
    median(&StepFigures::peakKiB);
    median(&StepFigures::saveSeconds);
    for (const StepFigures& f : runs) m.ok = m.ok && f.ok && f.records == m.records;
    return m;
}

void PrintStep(const char* what, const StepFigures& f) {
    std::printf("  %-6s %8.3f s (CPU %.3f s) %9.1f MiB peak %10llu records%s\n", what, f.seconds, f.cpuSeconds,
                f.peakKiB / 1024.0, f.records, f.ok ? "" : "  FAILED");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> images;
    std::string keep;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) keep = argv[++i];
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else images.emplace_back(argv[i]);
    }
    if (images.empty()) {
        std::fprintf(stderr, "usage: bench_scaninfo_ntfs [--keep FOLDER] [--runs N] IMAGE...\n");
        return 2;
    }
    int failed = 0;
    for (const std::string& given : images) {
        std::error_code ec;
        const std::string image = fs::absolute(given, ec).string();
        const fs::path folder = keep.empty() ? fs::temp_directory_path() : fs::path(keep);
        const std::string file = (folder / (fs::path(image).stem().string() + ".scan")).string();
        // Scan and load in turn, so that a busy spell of the machine falls on both.
        std::vector<StepFigures> scans, loads;
        for (int i = 0; i < runs; ++i) {
            scans.push_back(InChild([&] { return ScanAndSave(image, file); }));
            loads.push_back(InChild([&] { return Load(image, file); }));
        }
        const StepFigures scan = Median(scans);
        const StepFigures load = Median(loads);
        const uint64_t bytes = fs::file_size(file, ec);
        std::printf("%s: saved scan %.1f MB (save %.3f s)\n", image.c_str(), ec ? 0.0 : bytes / 1e6,
                    scan.saveSeconds);
        PrintStep("scan", scan);
        PrintStep("load", load);
        if (load.seconds > 0 && scan.seconds > 0)
            std::printf("  load/scan: time %.2fx, CPU %.2fx, peak memory %.2fx\n", load.seconds / scan.seconds,
                        scan.cpuSeconds > 0 ? load.cpuSeconds / scan.cpuSeconds : 0.0,
                        scan.peakKiB ? double(load.peakKiB) / double(scan.peakKiB) : 0.0);
        std::fflush(stdout);
        failed += !scan.ok || !load.ok || load.records != scan.records;
        if (keep.empty()) fs::remove(file, ec);
    }
    return failed == 0 ? 0 : 1;
}
