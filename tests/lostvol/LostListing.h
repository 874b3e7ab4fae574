#pragma once
// The lost-volume listing of scan-image (--lost-volumes) read back in the
// tests that compose disks: one line per volume found, its start, sectors
// and file system; and the little-endian fields they read from boot sectors.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ScanImageDriver.h"

namespace morvane::lvlisting {

inline uint64_t Le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

struct Listed {
    uint64_t start = 0, sectors = 0;
    std::string fs;
    bool operator<(const Listed& o) const { return std::tie(start, sectors, fs) < std::tie(o.start, o.sectors, o.fs); }
    bool operator==(const Listed& o) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Listed& l) {
    return os << l.start << " " << l.sectors << " " << l.fs;
}

// The lines of --lost-volumes: start, sectors, file system, name.
inline std::vector<Listed> ParseListing(const std::string& out) {
    std::vector<Listed> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        Listed l;
        if (!(f >> l.start >> l.sectors) || !std::getline(f.ignore(1), l.fs, '\t')) {
            ADD_FAILURE() << "unexpected line: " << line;
            continue;
        }
        lines.push_back(l);
    }
    return lines;
}

inline test::DriverRun RunDiskScan(const std::string& args) { return test::RunDriverBinary(SCAN_IMAGE_PATH, args); }

// The quick or deep lost-volume search of a disk file, as listed.
inline std::vector<Listed> SearchDisk(const std::filesystem::path& disk, bool deep) {
    const test::DriverRun r =
        RunDiskScan(test::Quote(disk.string()) + " --disk --lost-volumes" + (deep ? " --deep" : ""));
    EXPECT_EQ(r.status, 0) << r.err;
    return ParseListing(r.out);
}

}  // namespace morvane::lvlisting
