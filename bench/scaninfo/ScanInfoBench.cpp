// Saved-scan benchmark: a scan of `items` found items (folders and files,
// filed by the test engine through the scan worker) is saved to a
// scan-information file and loaded back through the scan worker into a fresh
// state. Prints the save and load times and the file's size.
//
//   bench_scaninfo [items] [folder]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FakeScanEngine.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "device/DriveRecords.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"
#include "scaninfo/ScanInfo.h"

using namespace morvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

static double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Builds a volume node by hand, so the scan has a current drive without a real disk behind it. The
// node is made with new and handed to the state's drive list. At 512 bytes a sector, 1 << 30
// sectors describe 512 GiB.
static DriveNode* AddVolume(AppState& app) {
    auto* node = new DriveNode;
    node->id = 257;
    node->kind = NODE_VOLUME;
    VolumeDetail v;
    v.label = "Bench";
    v.rootPath = "/dev/bench1";
    v.fsCode = FS_CODE_FAT32;
    v.sectorCount = 1u << 30;
    node->detail = v;
    return AppendDriveNode(app.source.m_pDriveList, node);
}

int main(int argc, char** argv) {
    const long items = argc > 1 ? std::atol(argv[1]) : 1000000;
    std::string tmpl = (argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path()) / "bench-scaninfo-XXXXXX";
    // The item count is tested first, so a bad count leaves no folder behind. mkdtemp fills in the
    // X's of `tmpl` in place, which is why the path is taken from it only afterwards.
    if (items < 2 || !mkdtemp(tmpl.data())) {
        std::fprintf(stderr, "usage: bench_scaninfo [items >= 2] [folder]\n");
        return 2;
    }
    const fs::path folder(tmpl);
    const fs::path file = folder / "bench.img";

    // One item in a hundred is a folder: 1000000 items give 10000 folders and 990000 files. Below
    // 100 the division gives 0 folders, and all the items are files. These are static members, so
    // they must be set before the scan runs.
    test::FakeScanEngine::folders = static_cast<int>(items / 100);
    test::FakeScanEngine::files = static_cast<int>(items - items / 100);
    test::FakeScanEngine::attrZeroRecords = 0;
    test::FakeScanEngine::Register();

    AppState app;
    app.config.m_strInstallPath = folder.string();
    app.scaninfo.m_szScanDate = "1-Jan-2026";
    app.source.m_pCurrentDrive = AddVolume(app);
    app.scan.m_nScanMode = SCAN_QUICK;
    NullScanProgress progress;
    ScanThreadOptions options;
    auto t0 = Clock::now();
    ScanThreadProc(app, progress, options);
    auto t1 = Clock::now();
    // This count is also the yardstick for the load, which has to bring back the same number.
    const size_t records = FoundListOf(app).Count();
    std::printf("scan (test engine): %zu records in %.3f s\n", records, Seconds(t0, t1));

    t0 = Clock::now();
    const ScanInfoSave saved = SaveScanInfo(ScanInfoSaveRequestOf(app, file.string(), &progress));
    t1 = Clock::now();
    if (saved != ScanInfoSave::Saved) {
        std::fprintf(stderr, "save failed\n");
        return 1;
    }
    const uint64_t bytes = fs::file_size(file);
    std::printf("save: %.3f s = %.0f records/s, %.1f MB/s\n", Seconds(t0, t1), records / Seconds(t0, t1),
                bytes / 1048576.0 / Seconds(t0, t1));
    std::printf("file: %llu bytes = %.1f bytes/record\n", static_cast<unsigned long long>(bytes),
                static_cast<double>(bytes) / static_cast<double>(records));

    // A second, empty state: what it counts after the load can't be left over from the scan.
    AppState loaded;
    loaded.config.m_strInstallPath = folder.string();
    loaded.scan.m_nScanMode = SCAN_SAVED_INFO;
    int result = 0;
    // The callback reports through `result`, which stays 0 if it never runs, so a load that didn't
    // happen fails the final check too. `options` is the object the scan used, now with the loader
    // added.
    options.loadScanInfo = [&](AppState& a) { result = LoadScanInfo(ScanInfoLoadRequestOf(a, file.string())); };
    t0 = Clock::now();
    ScanThreadProc(loaded, progress, options);
    t1 = Clock::now();
    const size_t loadedRecords = FoundListOf(loaded).Count();
    std::printf("load: %.3f s = %.0f records/s (%zu records, result %d)\n", Seconds(t0, t1),
                loadedRecords / Seconds(t0, t1), loadedRecords, result);

    std::error_code ec;
    // With the error_code overload a failed clean-up neither throws nor changes the exit status.
    fs::remove_all(folder, ec);
    // Success takes both a nonzero load result and a record count equal to the scan's, so a
    // partial load exits with 1.
    return result != 0 && loadedRecords == records ? 0 : 1;
}
