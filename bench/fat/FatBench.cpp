// Times the FAT engine's Quick, Deleted and Raw scans on a generated FAT32
// image with many files, beside `fls -r` on the same image, and the Raw scan
// beside a plain `cat` of the image and PhotoRec's carving (when installed).
//   bench_fat [WORKDIR] [FILES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/AppState.h"
#include "app/EngineHost.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "device/DriveRecords.h"
#include "engines/fat/FatEngineContext.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "signatures/HeaderList.h"

using namespace morvane;
namespace fs = std::filesystem;

// Times one scan on state made for this call alone. The clock covers InitContext and the scan; the
// counters are read after it has stopped. A name other than "quick" or "deleted" runs the raw
// scan.
static double Run(const fs::path& img, const char* what, int& entries) {
    AppState app;
    DriveNode node;
    node.kind = NODE_VOLUME_IMAGE;
    node.imagePath = img.string();
    VolumeDetail vd;
    vd.sectorCount = fs::file_size(img) / 512;
    vd.endSector = vd.sectorCount - 1;
    vd.fsCode = 2;
    node.detail = vd;
    app.source.m_pCurrentDrive = &node;
    NullScanProgress progress;
    RecordingQuestionSink questions;
    SetCurrentScanSinks(app, &progress, &questions);
    auto list = std::make_shared<HeaderList>();
    for (const auto& e : BuiltInHeaderList()) list->Append(e);
    app.signatures.m_pActiveHeaderList = list;
    // Created only once app has its drive, sinks and header list, since the setup is made from
    // app.
    app.scan.m_pEngineContext = CreateEngine<FatEngineContext>(MakeEngineSetup(app, EngineKind::Fat));
    EngineContext& ctx = *app.scan.m_pEngineContext;
    const auto t0 = std::chrono::steady_clock::now();
    ctx.InitContext();
    const std::string w = what;
    if (w == "quick") ctx.QuickScan(0);
    else if (w == "deleted") ctx.AdvancedScan(1);
    else ctx.RawScan();
    const auto t1 = std::chrono::steady_clock::now();
    EngineCounters counters;
    ctx.GetCounters(counters);
    entries = static_cast<int>(counters.foundEntries);
    // The engine is destroyed before the return because app, declared first, would otherwise
    // release it after node, progress and questions are gone.
    SetCurrentScanSinks(app, nullptr, nullptr);
    app.scan.m_pEngineContext.reset();
    return std::chrono::duration<double>(t1 - t0).count();
}

// Runs cmd through the shell and waits for it, so the shell's start-up is part of the time. A
// failed command still yields a time; rc is left for the caller to report.
static double Timed(const std::string& cmd, int& rc) {
    const auto t0 = std::chrono::steady_clock::now();
    rc = std::system(cmd.c_str());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "bench_fat";
    const int files = argc > 2 ? std::atoi(argv[2]) : 5000;
    fs::create_directories(dir);
    const fs::path img = dir / "bench32.img";
    // An image already in dir is reused, so FILES takes effect only on the run that builds it;
    // remove bench32.img to change the count.
    if (!fs::exists(img)) {
        const fs::path src = dir / "src";
        fs::create_directories(src);
        for (int d = 0; d < 50; ++d) {
            fs::create_directories(src / ("dir" + std::to_string(d)));
            // Folder d gets files d, d + 50, d + 100 and so on: 5000 files give each folder 100,
            // and dir7 holds 7, 57, up to 4957.
            for (int i = d; i < files; i += 50) {
                std::ofstream f(src / ("dir" + std::to_string(d)) / ("file number " + std::to_string(i) + ".txt"));
                // Sizes run from 100 to 3099 bytes and start over after 3000 files; file 27 is 127
                // bytes of 'b'.
                f << std::string(100 + (i % 3000), static_cast<char>('a' + i % 26));
            }
        }
        // mkfs.fat counts 1 KiB blocks, so 262144 makes a 256 MiB image, and -s 1 gives one-sector
        // clusters, enough of them for FAT32. Deleting dir7 after the copy gives the deleted scan
        // removed files to look for. The * must stay unquoted for the shell to expand it.
        const std::string cmd = "mkfs.fat -C -F 32 -s 1 " + img.string() +
                                " 262144 >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + img.string() + " " +
                                (src / "*").string() + " ::/ && MTOOLS_SKIP_CHECK=1 mdeltree -i " + img.string() +
                                " ::/dir7 >/dev/null";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "could not build the image (mkfs.fat and mtools needed)\n");
            return 1;
        }
    }
    const double mb = static_cast<double>(fs::file_size(img)) / (1 << 20);
    // Each scan runs once, in this order, so a later one may find parts of the image already
    // cached.
    for (const char* w : {"quick", "deleted", "raw"}) {
        int n = 0;
        const double s = Run(img, w, n);
        std::printf("fat32 %-8s %8.3f s  %7d entries  %8.1f MB/s of volume\n", w, s, n, mb / s);
        if (std::string(w) == "raw") {
            // What the disk and page cache give a plain sequential read.
            int catRc = 0;
            const double cs = Timed("cat '" + img.string() + "' > /dev/null", catRc);
            std::printf("cat image      %8.3f s  %8.1f MB/s  (exit %d)\n", cs, mb / cs, catRc);
            // PhotoRec (package testdisk) carving the whole image, when installed.
            if (std::system("command -v photorec >/dev/null 2>&1") == 0) {
                const fs::path out = dir / "photorec";
                // Emptied first so that files carved by an earlier run are not counted.
                fs::remove_all(out);
                fs::create_directories(out);
                int prRc = 0;
                const double ps = Timed(
                    "cd '" + out.string() + "' && photorec /d '" + (out / "recup").string() + "' /cmd '" +
                        img.string() +
                        "' partition_none,options,mode_ext2,fileopt,everything,enable,wholespace,search"
                        " > /dev/null 2>&1",
                    prRc);
                size_t carved = 0;
                // photorec puts recovered files in numbered recup folders, so files lying directly
                // in out, such as its session file, are not counted.
                for (const auto& e : fs::recursive_directory_iterator(out))
                    if (e.is_regular_file() && e.path().parent_path() != out) ++carved;
                std::printf("photorec /cmd  %8.3f s  %7zu files    %8.1f MB/s of volume  (exit %d)\n", ps, carved,
                            mb / ps, prRc);
            } else {
                std::printf("photorec       not installed (package testdisk)\n");
            }
        }
    }
    const auto t0 = std::chrono::steady_clock::now();
    const std::string fls = "fls -r " + img.string() + " > /dev/null 2>&1";
    // The status is only printed, so a missing fls does not change this program's exit code.
    const int rc = std::system(fls.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("fls -r         %8.3f s  (exit %d)\n", s, rc);
    return 0;
}
