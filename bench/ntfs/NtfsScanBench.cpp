// Times the NTFS Quick and Deleted scans on an image and, beside them,
// `fls -r` of The Sleuth Kit on the same image.
//
//   bench-ntfs-scan IMAGE
// Prints one line per run: what, seconds, items, items/s.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/AppState.h"
#include "app/EngineHost.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "device/DriveRecords.h"
#include "engines/ntfs/NtfsEngineContext.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"

using namespace morvane;

namespace {

double RunScan(const std::string& image, int mode, uint64_t& items) {
    AppState app;
    DriveNode node;
    node.kind = NODE_VOLUME_IMAGE;
    node.imagePath = image;
    VolumeDetail v;
    v.sectorCount = std::filesystem::file_size(image) / 512;
    v.endSector = v.sectorCount - 1;
    v.fsCode = FS_CODE_NTFS;
    v.fsName = "NTFS";
    node.detail = v;
    app.source.m_pCurrentDrive = &node;
    app.scan.m_nScanMode = mode ? SCAN_DELETED : SCAN_QUICK;
    NullScanProgress progress;
    SetCurrentScanSinks(app, &progress, nullptr);
    app.scan.m_pEngineContext = CreateEngine<NtfsEngineContext>(MakeEngineSetup(app, EngineKind::Ntfs));
    EngineContext& ctx = *app.scan.m_pEngineContext;
    FoundListOf(app).SetScanMode(app.scan.m_nScanMode);
    ctx.InitContext();
    auto t0 = std::chrono::steady_clock::now();
    ctx.QuickScan(mode);
    auto t1 = std::chrono::steady_clock::now();
    EngineCounters counters;
    ctx.GetCounters(counters);
    items = static_cast<uint64_t>(counters.foundEntries);
    SetCurrentScanSinks(app, nullptr, nullptr);
    app.scan.m_pEngineContext.reset();
    app.source.m_pCurrentDrive = nullptr;
    return std::chrono::duration<double>(t1 - t0).count();
}

double RunFls(const std::string& image, const char* flags, uint64_t& lines) {
    std::string cmd = std::string("fls ") + flags + " '" + image + "' 2>/dev/null";
    auto t0 = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    lines = 0;
    if (!p) return -1;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) ++lines;
    int rc = pclose(p);
    auto t1 = std::chrono::steady_clock::now();
    return rc == 0 ? std::chrono::duration<double>(t1 - t0).count() : -1;
}

void Print(const char* what, double seconds, uint64_t items) {
    std::printf("%-22s %9.3f s %9llu items %12.0f items/s\n", what, seconds, static_cast<unsigned long long>(items),
                seconds > 0 ? items / seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-ntfs-scan IMAGE\n");
        return 2;
    }
    std::string image = argv[1];
    uint64_t items = 0;
    double seconds = RunScan(image, 0, items);
    Print("ntfs quick", seconds, items);
    seconds = RunScan(image, 1, items);
    Print("ntfs deleted", seconds, items);
    seconds = RunFls(image, "-r", items);
    Print("fls -r", seconds, items);
    seconds = RunFls(image, "-r -d", items);
    Print("fls -r -d", seconds, items);
    return 0;
}
