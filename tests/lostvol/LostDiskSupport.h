#pragma once
// Composing disks of lost volumes and reading TestDisk's answer about them,
// for the fixture tests and the benchmark: a disk file as a search source, a
// volume image copied into a sparse disk file at its start, and TestDisk run
// from its command line (/log /cmd) with the partitions of its last search
// read from testdisk.log.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "device/BlockSource.h"

namespace morvane::lvdisk {

// A disk file read as a drive is, sector by sector (in-process searches in
// place of the drive; the search cannot ask it where the file's holes are).
class FileSectorSource final : public BlockSource {
public:
    FileSectorSource(const std::filesystem::path& p, uint64_t sectors)
        : m_fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)), m_sectors(sectors) {}
    ~FileSectorSource() override {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileSectorSource(const FileSectorSource&) = delete;
    FileSectorSource& operator=(const FileSectorSource&) = delete;
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        return m_fd >= 0 &&
               ::pread(m_fd, buffer, byteCount, static_cast<off_t>(sector * 512)) == static_cast<ssize_t>(byteCount);
    }
    uint64_t SectorCount() const override { return m_sectors; }

private:
    int m_fd;
    uint64_t m_sectors;
};

// Copies the volume image into the open disk file at sector start; blocks
// of zeros are left as holes (the disk file is sparse). False when the image
// cannot be read, is empty, or a write fails.
inline bool CopyVolumeSparse(int diskFd, const std::filesystem::path& volume, uint64_t start) {
    std::ifstream in(volume, std::ios::binary);
    if (!in) return false;
    std::vector<char> block(64 * 1024);
    uint64_t offset = 0;
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())), in.gcount() > 0) {
        const auto got = static_cast<size_t>(in.gcount());
        const auto end = block.begin() + static_cast<std::ptrdiff_t>(got);
        if (std::any_of(block.begin(), end, [](char c) { return c != 0; }) &&
            ::pwrite(diskFd, block.data(), got, static_cast<off_t>(start * 512 + offset)) != static_cast<ssize_t>(got))
            return false;
        offset += got;
    }
    return offset != 0;
}

// A shell word: s in single quotes.
inline std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// testdisk on PATH, or empty.
inline std::string FindTestDisk() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin:/usr/sbin:/sbin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::filesystem::path p = std::filesystem::path(dir.empty() ? "." : dir) / "testdisk";
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return {};
}

// One partition of TestDisk's listing: start and size in sectors, its type
// column ("FAT32", "HPFS - NTFS") and the file system of the line below it
// ("FAT32", "NTFS", "exFAT").
struct TestDiskPartition {
    uint64_t start = 0, sectors = 0;
    std::string type, fsName;
};

// The partitions of TestDisk's last search listing in testdisk.log (the
// Deeper Search follows the Quick Search in the same log): the line
// "  FAT32   C H S   C H S   SIZE [label]" and below it "FAT32, blocksize=...".
// Starts come from the CHS address under the geometry of the "Disk ... CHS"
// line.
inline std::vector<TestDiskPartition> ParseTestDiskLog(const std::string& log) {
    std::vector<TestDiskPartition> out;
    uint64_t heads = 255, sectors = 63;
    std::smatch m;
    const std::regex geometry(R"(CHS \d+ (\d+) (\d+))");
    if (std::regex_search(log, m, geometry)) heads = std::stoull(m[1]), sectors = std::stoull(m[2]);
    const size_t begin = log.rfind("search_part()");
    if (begin == std::string::npos) return out;
    const size_t end = log.find("interface_write()", begin);
    std::istringstream in(log.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    const std::regex part(R"(^\s+(.*?)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)(\s+\[.*\])?\s*$)");
    std::string line;
    while (std::getline(in, line)) {
        if (!std::regex_match(line, m, part)) {
            // "FAT32, blocksize=512, ..." (or "NTFS found using backup sector, ...")
            // names the file system of the line above.
            if (!out.empty() && out.back().fsName.empty() && line.find(", blocksize=") != std::string::npos) {
                const size_t first = line.find_first_not_of(' ');
                std::string name = line.substr(first, line.find(',') - first);
                // "NTFS found using backup sector": the file system is the first word.
                const std::string backup = " found using backup sector";
                if (name.size() > backup.size() &&
                    name.compare(name.size() - backup.size(), backup.size(), backup) == 0)
                    name.erase(name.size() - backup.size());
                out.back().fsName = name;
            }
            continue;
        }
        TestDiskPartition p;
        const uint64_t c = std::stoull(m[2]), h = std::stoull(m[3]), s = std::stoull(m[4]);
        p.start = (c * heads + h) * sectors + s - 1;
        p.sectors = std::stoull(m[8]);
        p.type = m[1];
        out.push_back(p);
    }
    return out;
}

// One TestDisk run over disk with commands ("analyze": Analyse and its Quick
// Search; "analyze,search": and the Deeper Search), its log written in dir
// and returned in log. Seconds, negative when it failed.
inline double RunTestDisk(const std::string& testdisk, const std::filesystem::path& dir,
                          const std::filesystem::path& disk, const std::string& commands, std::string& log) {
    std::error_code ec;
    std::filesystem::remove(dir / "testdisk.log", ec);
    const std::string cmd = "cd " + ShellQuote(dir.string()) + " && " + ShellQuote(testdisk) + " /log /cmd " +
                            ShellQuote(disk.string()) + " " + commands + " >/dev/null 2>&1 </dev/null";
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::ifstream in(dir / "testdisk.log");
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return rc == 0 && !log.empty() ? s : -1;
}

}  // namespace morvane::lvdisk
