// Sector reads of an optical medium through the simulated drive beside dd on
// the drive's backing file, in the same run:
//
//   Mode 1 data   OpticalReadSectors, 50 sectors a command, data mode 1, read kind 1
//   raw           OpticalReadSectors, 50 sectors a command, data mode 0 (READ CD, 2352 bytes a sector)
//   against       dd if=ISO of=/dev/null bs=100K
//
// The medium is a one-track Mode 1 CD over an ISO image (SimulatedDisc::
// FromIso): the reads measure the command path (CDB building, the drive's
// answer with the raw sectors made on the fly, the reader's payload
// extraction) over a file in the page cache. A warm-up pass of each reads
// the whole file first and checks the data; the figures are the best of
// three runs, taken in turn. MB/s are of the image's 2048-byte user data
// (the raw read moves 2352 bytes a sector; its figure on that basis is shown
// too). dd's figure is its own report (bytes and seconds it prints), or the
// time around it when that cannot be read.
//
//   bench_optical_read [ISO]   (default: a 256 MiB file of deterministic bytes)
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "optical/OpticalRead.h"
#include "optical/OpticalRecords.h"
#include "optical/SimulatedMmcDrive.h"

using namespace morvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCooked = 2048, kRaw = 2352;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A file of `bytes` (a multiple of 2048) of deterministic non-zero data.
bool MakeSource(const std::string& path, uint64_t bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<unsigned char> block(1u << 20);
    uint32_t x = 0x9E3779B9u;
    bool ok = true;
    for (uint64_t done = 0; ok && done < bytes; done += block.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
        for (size_t i = 0; i < n; ++i) {
            x = x * 1664525u + 1013904223u;
            block[i] = static_cast<unsigned char>((x >> 24) | 1);
        }
        ok = std::fwrite(block.data(), 1, n, f) == n;
    }
    return std::fclose(f) == 0 && ok;
}

// Reads every sector of the medium, 50 a command; with `check`, compares the
// user data with the file. Seconds, negative on failure.
double ReadAll(SimulatedMmcDrive& drive, uint32_t sectors, uint8_t dataMode, const std::string& file, bool check) {
    OpticalSectorReader reader(&drive, MEDIA_CD);
    const uint32_t unit = dataMode == OPTICAL_MODE_RAW ? kRaw : kCooked;
    const uint32_t skip = dataMode == OPTICAL_MODE_RAW ? 16 : 0;  // Mode 1: sync and header before the data
    std::vector<uint8_t> buffer(size_t{kOpticalMaxSectorsPerCommand} * unit);
    std::vector<uint8_t> expected(size_t{kOpticalMaxSectorsPerCommand} * kCooked);
    std::ifstream in;
    if (check) in.open(file, std::ios::binary);
    const auto t0 = Clock::now();
    for (uint32_t first = 0; first < sectors; first += kOpticalMaxSectorsPerCommand) {
        const uint32_t count = std::min(kOpticalMaxSectorsPerCommand, sectors - first);
        const std::span<uint8_t> piece(buffer.data(), size_t{count} * unit);
        if (!reader.OpticalReadSectors(piece, first, count, dataMode, OPTICAL_READ_BY_MODE)) {
            std::printf("read of sectors %u..%u (mode %u) failed\n", first, first + count - 1, dataMode);
            return -1;
        }
        if (!check) continue;
        in.read(reinterpret_cast<char*>(expected.data()), static_cast<std::streamsize>(size_t{count} * kCooked));
        for (uint32_t i = 0; i < count; ++i) {
            if (std::memcmp(buffer.data() + size_t{i} * unit + skip, expected.data() + size_t{i} * kCooked, kCooked) !=
                0) {
                std::printf("sector %u (mode %u) differs from the file\n", first + i, dataMode);
                return -1;
            }
        }
    }
    return Seconds(t0);
}

// dd's own figure: "<bytes> bytes ... copied, <seconds> s, ..." on its last
// line; the time around it when that line cannot be read. Negative on failure.
double DdOnce(const std::string& iso, const std::string& report) {
    const std::string cmd = "dd if='" + iso + "' of=/dev/null bs=100K 2>'" + report + "'";
    const auto t0 = Clock::now();
    const int rc = std::system(cmd.c_str());
    const double around = Seconds(t0);
    if (rc != 0) return -1;
    std::ifstream in(report);
    std::string line, last;
    while (std::getline(in, line))
        if (line.find(" copied") != std::string::npos) last = line;
    const size_t comma = last.find("copied, ");
    if (comma != std::string::npos) {
        const double s = std::strtod(last.c_str() + comma + 8, nullptr);
        if (s > 0) return s;
    }
    return around;
}

}  // namespace

int main(int argc, char** argv) {
    std::string templ = (fs::temp_directory_path() / "morvane-optical-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return 1;
    const fs::path work = templ;
    std::string iso;
    if (argc > 1 && fs::is_regular_file(argv[1])) {
        iso = argv[1];
    } else {
        iso = (work / "medium.iso").string();
        if (!MakeSource(iso, uint64_t{256} << 20)) {
            std::printf("cannot write %s\n", iso.c_str());
            fs::remove_all(work);
            return 1;
        }
    }
    const uint64_t bytes = fs::file_size(iso) / kCooked * kCooked;
    const uint32_t sectors = static_cast<uint32_t>(std::min<uint64_t>(bytes / kCooked, UINT32_MAX));
    SimulatedDisc disc;
    std::string error;
    if (sectors == 0 || !SimulatedDisc::FromIso(iso, disc, &error)) {
        std::printf("cannot use %s as a medium: %s\n", iso.c_str(), error.c_str());
        fs::remove_all(work);
        return 1;
    }
    SimulatedMmcDrive drive(disc);
    const std::string report = (work / "dd.txt").string();
    std::printf("medium %s: %llu bytes, %u sectors of 2048 bytes\n", iso.c_str(),
                static_cast<unsigned long long>(bytes), sectors);

    // Warm-up: the file in the page cache, and both reads checked.
    if (DdOnce(iso, report) < 0 || ReadAll(drive, sectors, OPTICAL_MODE_1, iso, true) < 0 ||
        ReadAll(drive, sectors, OPTICAL_MODE_RAW, iso, true) < 0) {
        std::printf("warm-up failed\n");
        fs::remove_all(work);
        return 1;
    }
    enum { kDd, kMode1, kRawRead, kCount };
    std::array<double, kCount> best;
    best.fill(1e30);
    for (int run = 0; run < 3; ++run) {
        for (int which = 0; which < kCount; ++which) {
            const double t = which == kDd      ? DdOnce(iso, report)
                             : which == kMode1 ? ReadAll(drive, sectors, OPTICAL_MODE_1, iso, false)
                                               : ReadAll(drive, sectors, OPTICAL_MODE_RAW, iso, false);
            if (t <= 0) {
                std::printf("a run failed\n");
                fs::remove_all(work);
                return 1;
            }
            best[which] = std::min(best[which], t);
        }
    }
    auto rate = [&](int which, double scale = 1.0) { return static_cast<double>(bytes) * scale / best[which] / 1e6; };
    std::printf("dd if=ISO of=/dev/null bs=100K             %9.1f MB/s\n", rate(kDd));
    std::printf("Mode 1 reads, 50 sectors a command         %9.1f MB/s   ratio %.2fx of dd\n", rate(kMode1),
                rate(kMode1) / rate(kDd));
    std::printf(
        "READ CD raw (mode 0), 50 sectors a command %9.1f MB/s   ratio %.2fx of dd   (%.1f MB/s of raw sectors)\n",
        rate(kRawRead), rate(kRawRead) / rate(kDd), rate(kRawRead, double(kRaw) / kCooked));
    fs::remove_all(work);
    return 0;
}
