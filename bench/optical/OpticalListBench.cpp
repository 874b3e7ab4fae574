// Listing an ISO 9660 image of 10 000 files through the optical scan beside
// isoinfo listing the same image, in the same run:
//
//   scan      AddImageMedium (the medium's detection) and the optical scan
//             through the scan worker, as the program lists a disc: the
//             primary, Rock Ridge and Joliet volumes into the found list
//   against   isoinfo -l -R -i ISO >/dev/null (one listing, Rock Ridge names)
//
// The image is made with genisoimage -R -J from 100 folders of 100 small
// files each in a temporary folder. A warm-up run of each comes first (the
// image in the page cache; the scan's found-list count checked against the
// files made); the figures are the best of three runs, taken in turn.
//
//   bench_optical_list [ISO]   (default: the 10 000-file image made here)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "optical/OpticalRecords.h"
#include "optical/OpticalScan.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"

using namespace morvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 100, kFilesPerFolder = 100;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

bool MakeTree(const fs::path& root) {
    for (int d = 0; d < kFolders; ++d) {
        const fs::path folder = root / ("folder" + std::to_string(d));
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return false;
        for (int f = 0; f < kFilesPerFolder; ++f) {
            std::ofstream out(folder / ("file" + std::to_string(f) + ".txt"));
            out << "folder " << d << " file " << f << "\n";
            if (!out) return false;
        }
    }
    return true;
}

// The optical scan of the image; the found list's record count (root,
// session, track and volume nodes, folders and files), 0 on failure.
size_t ScanOnce(const std::string& iso, double& seconds) {
    const auto t0 = Clock::now();
    AppState app;
    auto list = std::make_shared<OpticalDriveList>();
    std::string error;
    if (!AddImageMedium(*list, iso, &error) || list->media.empty()) {
        std::printf("cannot open %s as a medium: %s\n", iso.c_str(), error.c_str());
        return 0;
    }
    list->selectedMedia = 0;
    app.optical.m_pOpticalDrives = list;
    app.scan.m_nScanMode = SCAN_OPTICAL;
    RecordingQuestionSink questions(ANSWER_NO);
    ScanProgressState progress;
    ScanThreadOptions options;
    options.questions = &questions;
    ScanThreadProc(app, progress, options);
    const size_t count = FoundListOf(app).Count();
    seconds = Seconds(t0);
    return count;
}

double IsoinfoOnce(const std::string& iso) {
    const std::string cmd = "isoinfo -l -R -i '" + iso + "' >/dev/null 2>&1";
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return Seconds(t0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string templ = (fs::temp_directory_path() / "morvane-optical-list-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return 1;
    const fs::path work = templ;
    auto fail = [&](const char* what) {
        std::printf("%s\n", what);
        fs::remove_all(work);
        return 1;
    };
    std::string iso;
    size_t expectedFiles = 0;
    if (argc > 1 && fs::is_regular_file(argv[1])) {
        iso = argv[1];
    } else {
        if (!MakeTree(work / "tree")) return fail("cannot write the tree");
        iso = (work / "list.iso").string();
        const std::string cmd = "genisoimage -quiet -R -J -o '" + iso + "' '" + (work / "tree").string() +
                                "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return fail("genisoimage failed (is it installed?)");
        expectedFiles = size_t{kFolders} * kFilesPerFolder;
    }
    RegisterOpticalScan();
    std::printf("image %s: %llu bytes\n", iso.c_str(), static_cast<unsigned long long>(fs::file_size(iso)));

    // Warm-up: the image in the page cache; the scan lists every file in
    // each of its three volumes (primary, Rock Ridge, Joliet).
    double scanBest = 1e30, isoinfoBest = 1e30, t = 0;
    const size_t count = ScanOnce(iso, t);
    if (count == 0 || IsoinfoOnce(iso) < 0) return fail("warm-up failed");
    if (expectedFiles != 0 && count < 3 * (expectedFiles + kFolders))
        return fail("the scan found fewer records than the image holds");
    for (int run = 0; run < 3; ++run) {
        if (ScanOnce(iso, t) != count) return fail("a scan run found a different count");
        scanBest = std::min(scanBest, t);
        const double i = IsoinfoOnce(iso);
        if (i < 0) return fail("an isoinfo run failed");
        isoinfoBest = std::min(isoinfoBest, i);
    }
    std::printf("found list records: %zu (three volumes of %d folders, %zu files)\n", count, kFolders, expectedFiles);
    std::printf("optical scan (detection + scan worker)   %8.3f s\n", scanBest);
    std::printf("isoinfo -l -R                            %8.3f s   scan / isoinfo %.2fx\n", isoinfoBest,
                scanBest / isoinfoBest);
    fs::remove_all(work);
    return 0;
}
