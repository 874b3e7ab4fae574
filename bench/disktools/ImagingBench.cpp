// Drive image creation speed beside dd on the same source in the same run:
// an image file attached as a disk, and a read-only loop device over it when
// one can be attached (root). Both write a file in the same folder and sync
// it (dd conv=fsync), so that each pays for the same writes.
//
//   bench_disktools_imaging [size-MiB | source-file]   (default 1024 MiB sparse file)
//
// Prints one line per run (best of two), and the ratio imaging / dd.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchSources.h"
#include "app/AppState.h"
#include "app/EngineHost.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/SourceKinds.h"
#include "disktools/DriveImaging.h"
#include "device/DeviceMap.h"

using namespace morvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

class QuietProgress final : public IImagingProgress {
public:
    void BlockSize(uint64_t) override {}
    void Cell(size_t, BlockCellState) override {}
    void ReadingSector(uint64_t) override {}
    void Processed(uint64_t, uint64_t) override {}
    void Log(const std::string&, bool) override {}
};

// Seconds of one imaging of disk 0x80 into out; negative on failure.
double ImageOnce(uint64_t sectors, const std::string& out) {
    AppState app;
    DriveNode node;
    node.kind = NODE_FIXED_DISK;
    DiskDetail d;
    d.driveByte = 0x80;
    d.sectorCount = sectors;
    node.detail = d;
    ImagingRequest r;
    r.source = &node;
    r.rangeEnd = sectors;
    r.imagePath = out;
    r.openSource = SourceOpenerFor(app, SOURCE_LOCAL);
    QuietProgress progress;
    std::atomic<int> abort{0};
    const auto t0 = Clock::now();
    r.log = &app.m_log;
    const ImagingResult res = CreateDriveImage(r, progress, abort);
    const double s = Seconds(t0);
    fs::remove(out);
    if (res.outcome != ImagingResult::Outcome::Completed) {
        std::printf("imaging failed: %s\n", res.error.c_str());
        return -1;
    }
    return s;
}

double DdOnce(const std::string& source, const std::string& out) {
    const std::string cmd = "dd if='" + source + "' of='" + out + "' bs=1M conv=fsync status=none";
    const auto t0 = Clock::now();
    const int rc = std::system(cmd.c_str());
    const double s = Seconds(t0);
    fs::remove(out);
    return rc == 0 ? s : -1;
}

void Compare(const char* what, const std::string& source, uint64_t bytes, const std::string& folder) {
    double image = 1e30, dd = 1e30;
    for (int run = 0; run < 2; ++run) {
        const double d = DdOnce(source, folder + "/dd.out");
        const double i = ImageOnce(bytes / 512, folder + "/image.img");
        if (d < 0 || i < 0) {
            std::printf("%s: a run failed\n", what);
            return;
        }
        dd = std::min(dd, d);
        image = std::min(image, i);
    }
    const double ddRate = bytes / dd / 1e6, imageRate = bytes / image / 1e6;
    std::printf("%-12s dd bs=1M conv=fsync %9.1f MB/s   imaging %9.1f MB/s   ratio %.2fx\n", what, ddRate, imageRate,
                imageRate / ddRate);
}

}  // namespace

int main(int argc, char** argv) {
    std::string templ = (fs::temp_directory_path() / "morvane-imaging-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return 1;
    std::string source;
    uint64_t bytes = 0;
    if (argc > 1 && fs::is_regular_file(argv[1])) {
        source = argv[1];
        bytes = fs::file_size(source) / (1u << 20) * (1u << 20);
    } else {
        const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
        bytes = mib << 20;
        source = templ + "/sparse.img";
        if (FILE* f = std::fopen(source.c_str(), "wb")) std::fclose(f);
        fs::resize_file(source, bytes);  // sparse: reads are cheap, the writes are real
    }
    std::printf("imaging %llu MiB of %s into %s\n", static_cast<unsigned long long>(bytes >> 20), source.c_str(),
                templ.c_str());

    morvane::bench::OverImageAndLoopDevice(
        source, bytes, [&](const char* label, const std::string& path) { Compare(label, path, bytes, templ); });
    fs::remove_all(templ);
    return 0;
}
