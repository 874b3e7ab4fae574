// Disk clone and surface scan speed beside dd on the same source in the same
// run: a file of non-zero data attached as a disk, and a read-only loop
// device over it when one can be attached (root).
//
//   surface scan  against  dd if=SRC of=/dev/null bs=1M
//   clone         against  dd if=SRC of=DST bs=1M conv=fsync
//
// The clone writes a fresh sparse image file of the source's size in the
// work folder and syncs it as dd conv=fsync does. dd copies twice: into a
// new file (the plain command), and into a sparse file of the source's size
// with conv=notrunc (what the clone does). The file system is synced before
// each measurement. Every figure is the best of kRuns runs, each run taking
// the measurements in another order, so that neither the page cache nor a
// busy moment of a shared disk favours one of them (after the first pass the
// source is usually cached for all: the figures then compare the programs'
// own costs; the dd figures include starting dd through the shell).
//
//   bench_disktools_clone_surface [size-MiB | source-file]   (default 1024 MiB)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSources.h"
#include "app/AppState.h"
#include "app/EngineHost.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/SourceKinds.h"
#include "disktools/DiskClone.h"
#include "disktools/SurfaceScan.h"
#include "device/DeviceMap.h"

using namespace morvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

class QuietCloneProgress final : public ICloneProgress {
public:
    void BlockSize(uint64_t) override {}
    void Cell(size_t, BlockCellState) override {}
    void ReadingSector(uint64_t) override {}
    void Processed(uint64_t, uint64_t) override {}
    void Log(const std::string&, bool) override {}
};

// Disk 0 (drive byte 0x80) of the drive list the workers look up.
void PutDiskNode(AppState& app, uint64_t sectors) {
    auto* node = new DriveNode;
    node->kind = NODE_FIXED_DISK;
    DiskDetail d;
    d.driveByte = 0x80;
    d.sectorCount = sectors;
    d.sizeText = FormatSectorSize(sectors);
    node->detail = std::move(d);
    AppendDriveNode(app.source.m_pDriveList, node);
}

// Seconds of one surface scan of disk 0; negative on failure.
double ScanOnce(uint64_t bytes) {
    AppState app;
    PutDiskNode(app, bytes / 512);
    SurfaceScanRequest r;
    r.driveByte = 0x80;
    r.openSource = SourceOpenerFor(app, SOURCE_LOCAL);
    r.disk = app.source.m_pDriveList;
    ISurfaceScanProgress progress;
    std::atomic<int> abort{0};
    const auto t0 = Clock::now();
    r.log = &app.m_log;
    const SurfaceScanResult res = RunSurfaceScan(r, progress, abort);
    const double s = Seconds(t0);
    FreeDriveList(app.source.m_pDriveList);
    if (res.outcome != SurfaceScanResult::Outcome::Completed || res.sectorsRead != bytes / 512 || res.badSectors != 0) {
        std::printf("surface scan failed: %s (read %llu of %llu sectors, %llu unreadable)\n", res.error.c_str(),
                    static_cast<unsigned long long>(res.sectorsRead), static_cast<unsigned long long>(bytes / 512),
                    static_cast<unsigned long long>(res.badSectors));
        return -1;
    }
    return s;
}

// A sparse file of bytes at path, as the clone's destination starts.
void MakeSparse(const std::string& path, uint64_t bytes) {
    fs::remove(path);
    if (FILE* f = std::fopen(path.c_str(), "wb")) std::fclose(f);
    fs::resize_file(path, bytes);
}

// Seconds of one clone of disk 0 into a fresh image file out; negative on failure.
double CloneOnce(uint64_t bytes, const std::string& out) {
    MakeSparse(out, bytes);
    AppState app;
    PutDiskNode(app, bytes / 512);
    CloneRequest r;
    r.sourceDisk = 0;
    r.openSource = SourceOpenerFor(app, SOURCE_LOCAL);
    r.targetPath = out;
    QuietCloneProgress progress;
    std::atomic<int> abort{0};
    const auto t0 = Clock::now();
    r.log = &app.m_log;
    const CloneResult res = CloneDisk(r, progress, abort);
    const double s = Seconds(t0);
    FreeDriveList(app.source.m_pDriveList);
    fs::remove(out);
    if (res.outcome != CloneResult::Outcome::Completed || res.sectorsDone != bytes / 512) {
        std::printf("clone failed: %s %s\n", res.check.message.c_str(), res.error.c_str());
        return -1;
    }
    return s;
}

// Seconds of one dd command (out, when given, is removed afterwards);
// negative on failure.
double DdOnce(const std::string& cmd, const std::string& out) {
    const auto t0 = Clock::now();
    const int rc = std::system(cmd.c_str());
    const double s = Seconds(t0);
    if (!out.empty()) fs::remove(out);
    return rc == 0 ? s : -1;
}

void Compare(const char* what, const std::string& source, uint64_t bytes, const std::string& folder) {
    const std::string out = folder + "/copy.out";
    const std::string dd = "dd if='" + source + "' bs=1M status=none ";
    const std::string ddRead = dd + "of=/dev/null";
    const std::string ddCopy = dd + "of='" + out + "' conv=fsync";
    // dd into a sparse file of the source's size, as the clone writes: on
    // many file systems writing into such a file is much faster than growing
    // a new one, so this is the like-for-like figure.
    const std::string ddInto = dd + "of='" + out + "' conv=notrunc,fsync";
    enum { kDdRead, kScan, kDdCopy, kDdInto, kClone, kCount };
    double best[kCount];
    std::fill(std::begin(best), std::end(best), 1e30);
    auto measure = [&](int which) {
        ::sync();  // the writes (and removals) of the one before are on the disk
        switch (which) {
        case kDdRead: return DdOnce(ddRead, "");
        case kScan: return ScanOnce(bytes);
        case kDdCopy: fs::remove(out); return DdOnce(ddCopy, out);
        case kDdInto: MakeSparse(out, bytes); return DdOnce(ddInto, out);
        default: return CloneOnce(bytes, out);
        }
    };
    // Each run starts with another measurement.
    constexpr int kRuns = 3;
    for (int run = 0; run < kRuns; ++run) {
        for (int i = 0; i < kCount; ++i) {
            const int which = (i + run * 2) % kCount;
            const double t = measure(which);
            if (t < 0) {
                std::printf("%s: a run failed\n", what);
                return;
            }
            best[which] = std::min(best[which], t);
        }
    }
    auto rate = [&](int which) { return static_cast<double>(bytes) / best[which] / 1e6; };
    std::printf("%-12s dd bs=1M of=/dev/null            %9.1f MB/s   surface scan %9.1f MB/s   ratio %.2fx\n", what,
                rate(kDdRead), rate(kScan), rate(kScan) / rate(kDdRead));
    std::printf("%-12s dd bs=1M conv=fsync (new file)   %9.1f MB/s   clone        %9.1f MB/s   ratio %.2fx\n", what,
                rate(kDdCopy), rate(kClone), rate(kClone) / rate(kDdCopy));
    std::printf("%-12s dd bs=1M conv=notrunc,fsync      %9.1f MB/s   clone        %9.1f MB/s   ratio %.2fx\n", what,
                rate(kDdInto), rate(kClone), rate(kClone) / rate(kDdInto));
}

// A file of bytes (a whole number of MiB) of non-zero data: a repeating
// pattern that no file system stores as holes and no layer can skip.
bool MakeSource(const std::string& path, uint64_t bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<unsigned char> block(1u << 20);
    uint32_t x = 0x9E3779B9u;
    bool ok = true;
    for (uint64_t done = 0; ok && done < bytes; done += block.size()) {
        for (unsigned char& c : block) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<unsigned char>((x >> 24) | 1);
        }
        ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
    }
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string templ = (fs::temp_directory_path() / "morvane-disktools-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return 1;
    std::string source;
    uint64_t bytes = 0;
    if (argc > 1 && fs::is_regular_file(argv[1])) {
        source = argv[1];
        bytes = fs::file_size(source) / (1u << 20) * (1u << 20);
    } else {
        const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
        bytes = mib << 20;
        source = templ + "/source.img";
        if (bytes == 0 || !MakeSource(source, bytes)) {
            std::printf("cannot write the source file %s\n", source.c_str());
            fs::remove_all(templ);
            return 1;
        }
    }
    std::printf("clone and surface scan of %llu MiB of %s (work folder %s)\n",
                static_cast<unsigned long long>(bytes >> 20), source.c_str(), templ.c_str());

    morvane::bench::OverImageAndLoopDevice(
        source, bytes, [&](const char* label, const std::string& path) { Compare(label, path, bytes, templ); });
    fs::remove_all(templ);
    return 0;
}
