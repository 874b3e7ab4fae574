// Times the exFAT engine's Quick, Deleted, Advance and Raw scans on an
// exFAT image, beside `fls -r` (The Sleuth Kit) on the same image in the
// same run.
//   bench_exfat [IMAGE] [REPEATS]
// Without IMAGE the fixture exfat.img is used; make-image.sh makes a larger
// one with many files.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/AppState.h"
#include "app/EngineHost.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "device/DriveRecords.h"
#include "engines/exfat/ExfatEngineContext.h"
#include "platform/Paths.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "signatures/HeaderList.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Builds a new AppState, drive node and engine on each call, so nothing found in one repeat
// carries over to the next. The time returned covers InitContext and the scan named by what, not
// the setup before them or the teardown after.
double RunScan(const fs::path& img, const fs::path& work, const std::string& what, int& entries) {
    AppState app;
    DriveNode node;
    node.kind = NODE_VOLUME_IMAGE;
    node.imagePath = img.string();
    VolumeDetail vd;
    vd.sectorCount = fs::file_size(img) / 512;
    // endSector is inclusive: a 1 MiB image has 2048 sectors and ends at 2047.
    vd.endSector = vd.sectorCount - 1;
    vd.fsCode = FS_CODE_EXFAT;
    vd.fsName = "exFAT";
    node.detail = vd;
    app.source.m_pCurrentDrive = &node;
    app.config.m_strInstallPath = work.string();
    NullScanProgress progress;
    RecordingQuestionSink questions;
    SetCurrentScanSinks(app, &progress, &questions);
    auto list = std::make_shared<HeaderList>();
    for (const auto& e : BuiltInHeaderList()) list->Append(e);
    app.signatures.m_pActiveHeaderList = list;
    // Of the four names main passes, only "raw" selects SCAN_RAW; "deleted" and "advance" run
    // under SCAN_QUICK too.
    FoundListOf(app).SetScanMode(what == "raw" ? SCAN_RAW : SCAN_QUICK);
    // The setup is made from app, so the drive, sinks, header list and scan mode have to be in
    // place before this line.
    app.scan.m_pEngineContext = CreateEngine<ExfatEngineContext>(MakeEngineSetup(app, EngineKind::Exfat));
    EngineContext& ctx = *app.scan.m_pEngineContext;
    const auto t0 = std::chrono::steady_clock::now();
    ctx.InitContext();
    if (what == "quick") ctx.QuickScan(0);
    else if (what == "deleted") ctx.DeletedScan();
    else if (what == "advance") ctx.AdvancedScan(0);
    else ctx.RawScan();
    const double s = Seconds(t0);
    EngineCounters counters;
    ctx.GetCounters(counters);
    entries = static_cast<int>(counters.foundEntries);
    // app is declared before node, progress and questions and so is destroyed after them. The
    // sinks are detached and the engine destroyed here, while those objects still exist.
    SetCurrentScanSinks(app, nullptr, nullptr);
    app.scan.m_pEngineContext.reset();
    return s;
}

// Counts one entry per line that fls prints. Returns -1 when the pipe cannot be opened or the
// command fails, as when the shell finds no fls.
double RunFls(const fs::path& img, bool deleted, int& lines) {
    const std::string cmd = std::string("fls -r ") + (deleted ? "-d " : "") + "'" + img.string() + "' 2>/dev/null";
    const auto t0 = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    lines = 0;
    if (!p) return -1;
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) ++lines;
    // pclose waits for the command to exit, so the clock is read after it.
    const int rc = pclose(p);
    const double s = Seconds(t0);
    return rc == 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path img = argc > 1 ? fs::path(argv[1]) : fs::path(MORVANE_BENCH_FIXTURE_DIR) / "exfat.img";
    // atoi gives 0 for text that is not a number; raising that to 1 makes sure best receives a
    // measured time.
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (!fs::exists(img)) {
        std::fprintf(stderr, "bench_exfat: %s not found (build the fixtures or pass an image)\n", img.c_str());
        return 1;
    }
    PrivateTempDir work("bench-exfat-");
    const double mib = static_cast<double>(fs::file_size(img)) / (1 << 20);
    std::printf("image %s (%.1f MiB), best of %d\n", img.c_str(), mib, repeats);
    std::printf("%-22s %10s %10s %10s\n", "scan", "seconds", "entries", "MiB/s");
    for (const char* what : {"quick", "deleted", "advance", "raw"}) {
        double best = 1e9;
        int entries = 0;
        for (int i = 0; i < repeats; ++i) best = std::min(best, RunScan(img, work.Path(), what, entries));
        // The rate divides the whole image size by the time, whatever part the scan read: 64 MiB
        // in 0.5 s prints 128.0.
        std::printf("%-22s %10.4f %10d %10.1f\n", (std::string("morvane ") + what).c_str(), best, entries, mib / best);
    }
    for (bool deleted : {false, true}) {
        double best = 1e9;
        int lines = 0;
        for (int i = 0; i < repeats; ++i) {
            const double s = RunFls(img, deleted, lines);
            // One failed run drops the whole row: best at -1 keeps the figures from being printed
            // after "n/a".
            if (s < 0) {
                std::printf("%-22s %10s\n", deleted ? "fls -r -d" : "fls -r", "n/a");
                best = -1;
                break;
            }
            best = std::min(best, s);
        }
        if (best >= 0)
            std::printf("%-22s %10.4f %10d %10.1f\n", deleted ? "fls -r -d" : "fls -r", best, lines, mib / best);
    }
    return 0;
}
