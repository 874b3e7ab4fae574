// Sequential read speed of ReadWriteSectors over a sparse image file, beside
// dd on the same file with the same request sizes.
//
//   bench_device_sectorio [image-size-MiB]   (default 1024)
//
// Prints one line per run: mode, request size, MB/s.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "device/SectorIO.h"
#include "device/DeviceMap.h"

using namespace morvane;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void Report(const char* mode, uint32_t request, uint64_t bytes, double seconds) {
    std::printf("%-34s %9u B  %10.1f MB/s  (%.2f s)\n", mode, request, bytes / seconds / 1e6, seconds);
}

// Reads `bytes` from the start of disk 0x80 in `request`-byte calls.
bool ReadSequential(AppState& app, uint32_t request, uint64_t bytes, DeviceHandle* handle, bool openPerCall) {
    std::vector<uint8_t> buf(request);
    const uint64_t step = request / kSectorSize;
    for (uint64_t sector = 0; sector * kSectorSize < bytes; sector += step) {
        if (openPerCall) {
            // What a caller without a handle would cost if every call opened and
            // closed the device itself.
            auto h = OpenDevice(0x80);
            if (!h || !ReadWriteSectors(app.source.m_nSourceKind, false, request, 0x80, sector, buf.data(), h.get()))
                return false;
        } else if (!ReadWriteSectors(app.source.m_nSourceKind, false, request, 0x80, sector, buf.data(), handle)) {
            return false;
        }
    }
    return true;
}

void RunDd(const std::string& image, const char* bs, uint64_t bytes) {
    const std::string cmd = "dd if='" + image + "' of=/dev/null bs=" + bs + " status=none";
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::printf("dd bs=%s failed\n", bs);
        return;
    }
    const double s = Seconds(t0);
    std::printf("%-34s %9s B  %10.1f MB/s  (%.2f s)\n", "dd", bs, bytes / s / 1e6, s);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t bytes = mib << 20;
    std::string templ = (std::filesystem::temp_directory_path() / "morvane-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return 1;
    const std::string image = templ + "/sparse.img";
    {
        FILE* f = std::fopen(image.c_str(), "wb");
        if (!f) return 1;
        std::fclose(f);
    }
    std::filesystem::resize_file(image, bytes);  // sparse: no blocks written

    DeviceMapOptions opt;
    opt.images = {image};
    opt.includeRealDisks = false;
    opt.probeFileSystems = false;
    SetDeviceMap(BuildDeviceMap(opt));
    AppState app;

    std::printf("sequential reads of a %llu MiB sparse image\n", static_cast<unsigned long long>(mib));
    // One pass first so that every run below finds the page cache warm.
    ReadSequential(app, 1u << 20, bytes, nullptr, false);
    for (uint32_t request : {512u, 1u << 20}) {
        auto t0 = Clock::now();
        bool ok = ReadSequential(app, request, bytes, nullptr, false);
        Report(ok ? "ReadWriteSectors (layer's cache)" : "ReadWriteSectors FAILED", request, bytes, Seconds(t0));
        auto h = OpenDevice(0x80);
        t0 = Clock::now();
        ok = h && ReadSequential(app, request, bytes, h.get(), false);
        Report(ok ? "ReadWriteSectors (caller handle)" : "caller handle FAILED", request, bytes, Seconds(t0));
        RunDd(image, request == 512 ? "512" : "1M", bytes);
    }
    // Opening per call is slow: measure it over a sixteenth of the image.
    const uint64_t part = bytes / 16;
    auto t0 = Clock::now();
    bool ok = ReadSequential(app, 512, part, nullptr, true);
    Report(ok ? "open+read+close per call" : "open per call FAILED", 512, part, Seconds(t0));

    SetDeviceMap(DeviceMap{});
    std::filesystem::remove_all(templ);
    return 0;
}
