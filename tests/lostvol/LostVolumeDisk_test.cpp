// A disk partitioned and formatted by the real tools (sfdisk, mkfs.fat,
// mkntfs, mkfs.exfat; mcopy for a file), its partition table then zeroed:
// FAT32, NTFS and exFAT volumes at 1 MiB (2048-sector) starts and at
// cylinder (16065-sector) starts. Through scan-image, the quick and the deep
// lost-volume search list every volume once, with the start and the size its
// boot sector gives; a file that fills a FAT32 volume to its last cluster is
// listed and saved whole; and TestDisk finds the same partitions. An NTFS
// volume whose first sector is lost is sized by its backup boot sector (or,
// without it, by its clusters), not up to the disk's end over the volume
// after it. A FAT32 volume whose first sector is lost is found and sized by
// its backup boot sector, however few folders it holds, and its files, the
// last ones too, are listed and saved. TestDisk's Deeper Search finds both
// lost volumes as the deep search does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "LostDiskSupport.h"
#include "LostListing.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"

namespace {

namespace fs = std::filesystem;
using morvane::test::DriverRun;
using morvane::test::Quote;
using namespace morvane::lvlisting;

constexpr uint64_t kDiskCylinder = 16065;  // 255 heads x 63 sectors
constexpr uint64_t kMiB = 2048;
constexpr uint64_t kLostDiskSectors = kDiskCylinder * 22;
constexpr uint64_t kGptSectors = 33;  // header and entries, at each end of the disk

struct Partition {
    const char* fs;  // "FAT32", "NTFS", "exFAT": as the search names them
    uint64_t start, sectors;
};

// Alternating 1 MiB and cylinder starts, each file system at both.
const Partition kPartitions[] = {
    {"FAT32", kMiB, 81920},  // 40 MiB; holds BIG.BIN
    {"NTFS", kDiskCylinder * 6, kDiskCylinder * 2},
    {"exFAT", kMiB * 65, 32768},
    {"FAT32", kDiskCylinder * 11, 81920},
    {"NTFS", kMiB * 128, 32768},  // its backup boot sector ends a 1 MiB step
    {"exFAT", kDiskCylinder * 19, kDiskCylinder * 2},
};

// The sector count a volume's boot sector gives: FAT total sectors (16-bit
// field, else 32-bit), NTFS total sectors, exFAT VolumeLength.
uint64_t BootSectorSize(const std::string& fsName, const std::array<uint8_t, 512>& b) {
    if (fsName == "NTFS") return Le(&b[0x28], 8);
    if (fsName == "exFAT") return Le(&b[72], 8);
    return Le(&b[19], 2) != 0 ? Le(&b[19], 2) : Le(&b[32], 4);
}

class LostVolumeDisk : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"sfdisk", "mkfs.fat", "mkntfs", "mkfs.exfat", "mcopy"}) REQUIRE_TOOL(tool);
        ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
        disk_ = tmp_.path() / "disk.img";
        big_ = tmp_.path() / "BIG.BIN";
        ASSERT_NO_FATAL_FAILURE(MakeDisk());
    }

    // sfdisk's table, each volume formatted in a file of its partition's
    // size and copied to its start, then the table zeroed (the protective
    // MBR's entries and both GPT copies; the boot signature stays).
    void MakeDisk() {
        const int fd = ::open(disk_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kLostDiskSectors * 512)), 0);
        std::ostringstream script;
        script << "label: gpt\nunit: sectors\n";
        for (const Partition& p : kPartitions)
            script << "start=" << p.start << ",size=" << p.sectors << ",type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";
        const fs::path scriptFile = tmp_.path() / "table.sfdisk";
        std::ofstream(scriptFile) << script.str();
        const auto table = morvane::test::RunShell("sfdisk -q " + Quote(disk_.string()) + " < " +
                                                   Quote(scriptFile.string()));
        ASSERT_EQ(table.status, 0) << table.output;

        bool first = true;
        for (const Partition& p : kPartitions) {
            const fs::path vol = tmp_.path() / "volume.img";
            fs::remove(vol);
            std::ofstream(vol).close();
            fs::resize_file(vol, p.sectors * 512);
            const std::string v = Quote(vol.string());
            const std::string fsName = p.fs;
            const std::string cmd = fsName == "FAT32" ? "mkfs.fat -F 32 -h " + std::to_string(p.start) + " " + v
                                    : fsName == "NTFS"
                                        ? "mkntfs -F -Q -q -H 255 -S 63 -p " + std::to_string(p.start) + " " + v
                                        : "mkfs.exfat " + v;
            const auto made = morvane::test::RunShell(cmd);
            ASSERT_EQ(made.status, 0) << cmd << "\n" << made.output;
            if (fsName == "FAT32" && first) {
                first = false;
                ASSERT_NO_FATAL_FAILURE(FillFat32(vol));
            }
            ASSERT_TRUE(morvane::lvdisk::CopyVolumeSparse(fd, vol, p.start)) << p.start;
        }
        std::array<uint8_t, 512> zero{};
        ASSERT_EQ(::pwrite(fd, zero.data(), 64, 446), 64);
        for (uint64_t s = 1; s <= kGptSectors; ++s)
            ASSERT_EQ(::pwrite(fd, zero.data(), 512, static_cast<off_t>(s * 512)), 512);
        for (uint64_t s = kLostDiskSectors - kGptSectors; s < kLostDiskSectors; ++s)
            ASSERT_EQ(::pwrite(fd, zero.data(), 512, static_cast<off_t>(s * 512)), 512);
        ::close(fd);
    }

    // One file that takes every free cluster of the FAT32 volume, its last
    // bytes in the volume's last cluster; each 8 bytes hold their offset, so
    // a cluster read from the wrong place shows.
    void FillFat32(const fs::path& vol) {
        std::array<uint8_t, 512> b{};
        std::ifstream(vol, std::ios::binary).read(reinterpret_cast<char*>(b.data()), b.size());
        const uint64_t system = Le(&b[14], 2) + b[16] * Le(&b[36], 4);
        const uint64_t clusterBytes = uint64_t{b[13]} * 512;
        const uint64_t clusters = (Le(&b[32], 4) - system) / b[13];
        const uint64_t size = (clusters - 1) * clusterBytes - 100;  // the root directory keeps one cluster
        {
            std::ofstream out(big_, std::ios::binary);
            std::vector<uint64_t> words(1 << 16);
            for (uint64_t at = 0; at < size; at += words.size() * 8) {
                for (size_t i = 0; i < words.size(); ++i) words[i] = (at + i * 8) ^ 0x5A5A5A5A00000000ull;
                out.write(reinterpret_cast<const char*>(words.data()),
                          static_cast<std::streamsize>(std::min<uint64_t>(size - at, words.size() * 8)));
            }
        }
        const auto copied = morvane::test::RunShell("MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(vol.string()) + " " +
                                                    Quote(big_.string()) + " ::BIG.BIN");
        ASSERT_EQ(copied.status, 0) << copied.output;
    }

    // What the search should list: each volume at its start with the size its boot sector gives.
    std::set<Listed> Expected() const {
        std::set<Listed> out;
        std::ifstream in(disk_, std::ios::binary);
        for (const Partition& p : kPartitions) {
            std::array<uint8_t, 512> b{};
            in.seekg(static_cast<std::streamoff>(p.start * 512));
            in.read(reinterpret_cast<char*>(b.data()), b.size());
            out.insert({p.start, BootSectorSize(p.fs, b), p.fs});
        }
        return out;
    }

    std::vector<Listed> Search(bool deep) const { return SearchDisk(disk_, deep); }

    morvane::test::TempDir tmp_;
    fs::path disk_, big_;
};

TEST_F(LostVolumeDisk, QuickAndDeepSearchListEveryVolumeWithItsBootSectorSize) {
    const std::set<Listed> want = Expected();
    ASSERT_EQ(want.size(), std::size(kPartitions));
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep" : "quick");
        const std::vector<Listed> lines = Search(deep);
        EXPECT_EQ(std::set<Listed>(lines.begin(), lines.end()), want);
        EXPECT_EQ(lines.size(), want.size()) << "a volume listed twice";
    }
}

// The FAT32 volume at 2048 is scanned whole: its file that reaches the last
// cluster is listed with its size and saved with its bytes.
TEST_F(LostVolumeDisk, FileReachingTheEndOfAFat32VolumeIsRecovered) {
    const std::vector<Listed> lines = Search(false);
    size_t n = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].start == kPartitions[0].start && lines[i].fs == "FAT32") n = i + 1;
    ASSERT_NE(n, 0u);
    const fs::path out = tmp_.path() / "saved";
    const DriverRun r = RunDiskScan(Quote(disk_.string()) + " --disk --lost-volume " + std::to_string(n) +
                                    " --mode quick --save " + Quote(out.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string size = std::to_string(fs::file_size(big_));
    EXPECT_NE(r.out.find("f\tlive\t" + size + "\tBIG.BIN\n"), std::string::npos) << r.out;
    fs::path saved;
    if (fs::exists(out))
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file() && e.path().filename() == "BIG.BIN") saved = e.path();
    ASSERT_FALSE(saved.empty()) << "BIG.BIN not saved";
    EXPECT_EQ(fs::file_size(saved), fs::file_size(big_));
    EXPECT_EQ(morvane::test::Sha256OfFile(saved), morvane::test::Sha256OfFile(big_));
}

// TestDisk's Analyse (its quick search over the zeroed table) finds the same
// partitions: the same starts, and the same sizes (an NTFS partition holds
// its backup boot sector, one sector past the count in the boot sector).
TEST_F(LostVolumeDisk, TestDiskFindsTheSameVolumes) {
    REQUIRE_TOOL("testdisk");
    const std::string testdisk = morvane::lvdisk::FindTestDisk();
    ASSERT_FALSE(testdisk.empty());
    std::string log;
    ASSERT_GE(morvane::lvdisk::RunTestDisk(testdisk, tmp_.path(), disk_, "analyze", log), 0) << log;
    std::set<Listed> theirs;
    for (const morvane::lvdisk::TestDiskPartition& p : morvane::lvdisk::ParseTestDiskLog(log))
        theirs.insert({p.start, p.fsName == "NTFS" ? p.sectors - 1 : p.sectors, p.fsName});
    EXPECT_EQ(theirs, Expected()) << log;
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep" : "quick");
        const std::vector<Listed> lines = Search(deep);
        EXPECT_EQ(std::set<Listed>(lines.begin(), lines.end()), theirs);
    }
}

// An NTFS volume (mkntfs, 64 MiB at sector 2048) followed by a FAT32 one
// (mkfs.fat, at 133120), the partition table and the NTFS volume's first
// sector zeroed. The deep search meets its $MFT record before its backup
// boot sector, at the volume's end: the volume is as large as that backup
// (or, when it is lost too, the clusters its $BadClus record counts) says,
// never up to the end of the disk over the FAT32 volume.
class LostNtfsFirstSector : public ::testing::Test {
protected:
    static constexpr uint64_t kNtfsStart = kMiB;
    static constexpr uint64_t kNtfsSectors = 131072;
    static constexpr uint64_t kFatStart = kNtfsStart + kNtfsSectors;
    static constexpr uint64_t kFatSectors = 81920;

    void SetUp() override {
        for (const char* tool : {"sfdisk", "mkfs.fat", "mkntfs", "ntfsinfo"}) REQUIRE_TOOL(tool);
        ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
        disk_ = tmp_.path() / "disk.img";
        const int fd = ::open(disk_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>((kFatStart + kFatSectors + kMiB) * 512)), 0);
        const auto table = morvane::test::RunShell(
            "printf 'label: dos\\nunit: sectors\\nstart=" + std::to_string(kNtfsStart) +
            ", size=" + std::to_string(kNtfsSectors) + ", type=7\\nstart=" + std::to_string(kFatStart) +
            ", size=" + std::to_string(kFatSectors) + ", type=c\\n' | sfdisk -q " + Quote(disk_.string()));
        ASSERT_EQ(table.status, 0) << table.output;
        const struct {
            uint64_t start, sectors;
            std::string mkfs;
        } volumes[] = {
            {kNtfsStart, kNtfsSectors, "mkntfs -F -Q -q -H 255 -S 63 -p " + std::to_string(kNtfsStart)},
            {kFatStart, kFatSectors, "mkfs.fat -F 32 -h " + std::to_string(kFatStart)},
        };
        for (const auto& v : volumes) {
            const fs::path vol = tmp_.path() / "volume.img";
            fs::remove(vol);
            std::ofstream(vol).close();
            fs::resize_file(vol, v.sectors * 512);
            const auto made = morvane::test::RunShell(v.mkfs + " " + Quote(vol.string()));
            ASSERT_EQ(made.status, 0) << made.output;
            if (v.start == kNtfsStart) {
                std::array<uint8_t, 512> b{};
                std::ifstream(vol, std::ios::binary).read(reinterpret_cast<char*>(b.data()), b.size());
                ntfsTotal_ = BootSectorSize("NTFS", b);
                // The clusters as ntfs-3g counts them, and their size.
                const std::string info = morvane::test::RunCommand("ntfsinfo -m " + Quote(vol.string()));
                std::smatch m;
                ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Cluster Size: (\d+))"))) << info;
                const uint64_t clusterSectors = std::stoull(m[1]) / 512;
                ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Volume Size in Clusters: (\d+))"))) << info;
                ntfsClusterSectors_ = std::stoull(m[1]) * clusterSectors;
            }
            ASSERT_TRUE(morvane::lvdisk::CopyVolumeSparse(fd, vol, v.start));
            fs::remove(vol);
        }
        const std::array<uint8_t, 512> zero{};
        ASSERT_EQ(::pwrite(fd, zero.data(), 512, 0), 512);
        ASSERT_EQ(::pwrite(fd, zero.data(), 512, static_cast<off_t>(kNtfsStart * 512)), 512);
        ::close(fd);
        ASSERT_EQ(ntfsTotal_, kNtfsSectors - 1) << "mkntfs keeps the last sector for the backup";
    }

    // Zeroes the backup boot sector as well.
    void LoseBackup() const {
        const int fd = ::open(disk_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::array<uint8_t, 512> zero{};
        EXPECT_EQ(::pwrite(fd, zero.data(), 512, static_cast<off_t>((kNtfsStart + ntfsTotal_) * 512)), 512);
        ::close(fd);
    }

    morvane::test::TempDir tmp_;
    fs::path disk_;
    uint64_t ntfsTotal_ = 0;           // total sectors of the NTFS boot sector
    uint64_t ntfsClusterSectors_ = 0;  // sectors of its clusters
};

TEST_F(LostNtfsFirstSector, DeepSearchSizesItByItsBackupBootSectorAsTheQuickSearchDoes) {
    const std::set<Listed> want = {{kNtfsStart, ntfsTotal_, "NTFS"}, {kFatStart, kFatSectors, "FAT32"}};
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep" : "quick");
        const std::vector<Listed> lines = SearchDisk(disk_, deep);
        EXPECT_EQ(std::set<Listed>(lines.begin(), lines.end()), want);
        EXPECT_EQ(lines.size(), want.size()) << "a volume listed twice";
    }
}

TEST_F(LostNtfsFirstSector, WithoutItsBackupTheDeepSearchSizesItByItsClusters) {
    ASSERT_NO_FATAL_FAILURE(LoseBackup());
    ASSERT_LT(ntfsClusterSectors_, kFatStart - kNtfsStart);
    const std::vector<Listed> lines = SearchDisk(disk_, true);
    EXPECT_EQ(std::set<Listed>(lines.begin(), lines.end()),
              (std::set<Listed>{{kNtfsStart, ntfsClusterSectors_, "NTFS"}, {kFatStart, kFatSectors, "FAT32"}}));
}

// TestDisk's Deeper Search lists the same two volumes (its NTFS partition
// holds the backup boot sector, one sector past the count in the boot sector).
TEST_F(LostNtfsFirstSector, TestDiskDeeperSearchFindsTheSameVolumes) {
    REQUIRE_TOOL("testdisk");
    const std::string testdisk = morvane::lvdisk::FindTestDisk();
    ASSERT_FALSE(testdisk.empty());
    std::string log;
    ASSERT_GE(morvane::lvdisk::RunTestDisk(testdisk, tmp_.path(), disk_, "analyze,search", log), 0) << log;
    std::set<Listed> theirs;
    for (const morvane::lvdisk::TestDiskPartition& p : morvane::lvdisk::ParseTestDiskLog(log))
        theirs.insert({p.start, p.fsName == "NTFS" ? p.sectors - 1 : p.sectors, p.fsName});
    EXPECT_EQ(theirs, (std::set<Listed>{{kNtfsStart, ntfsTotal_, "NTFS"}, {kFatStart, kFatSectors, "FAT32"}})) << log;
    const std::vector<Listed> lines = SearchDisk(disk_, true);
    EXPECT_EQ(std::set<Listed>(lines.begin(), lines.end()), theirs);
}

// A FAT32 volume as mkfs.fat makes it on a 100 MiB partition at sector 2048,
// its partition table and first sector zeroed: only its backup boot sector
// (volume sector 6) still gives its size. Two layouts: five folders, the
// last one and its files written to the volume's last 1.5 MiB, past the size
// its FAT alone implies; and three nested folders holding 20 files, too few
// directory clusters to rebuild the volume from (the backup alone finds it).
struct Fat32Layout {
    const char* name;
    bool nestedFew;
};

class LostFat32BootSector : public ::testing::TestWithParam<Fat32Layout> {
protected:
    static constexpr uint64_t kStart = kMiB;
    static constexpr uint64_t kSectors = 204800;

    void SetUp() override {
        for (const char* tool : {"sfdisk", "mkfs.fat", "mmd", "mcopy"}) REQUIRE_TOOL(tool);
        ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
        disk_ = tmp_.path() / "disk.img";
        ASSERT_NO_FATAL_FAILURE(MakeDisk());
    }

    // Bytes of a file: each 8 bytes hold their offset and the file's number,
    // so a cluster read from the wrong place or from another file shows.
    static std::string Content(uint64_t number, uint64_t size) {
        std::string out(size, '\0');
        for (uint64_t at = 0; at < size; ++at) {
            const uint64_t word = (at & ~uint64_t{7}) ^ number << 48;
            out[at] = static_cast<char>(word >> (at % 8 * 8));
        }
        return out;
    }

    void Add(const fs::path& vol, const std::string& path, uint64_t size) {
        const fs::path local = tmp_.path() / "file.bin";
        std::ofstream(local, std::ios::binary | std::ios::trunc) << Content(files_.size() + 1, size);
        const auto copied = morvane::test::RunShell("MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(vol.string()) + " " +
                                                    Quote(local.string()) + " " + Quote("::" + path));
        ASSERT_EQ(copied.status, 0) << copied.output;
        files_[path] = {size, morvane::test::Sha256OfFile(local)};
    }

    // Five folders; the last one's files at the volume's end.
    void FillFiveFolders(const fs::path& vol) {
        const std::string v = Quote(vol.string());
        const auto dirs = morvane::test::RunShell("MTOOLS_SKIP_CHECK=1 mmd -i " + v +
                                                  " ::docs ::music ::notes ::video");
        ASSERT_EQ(dirs.status, 0) << dirs.output;
        for (const char* dir : {"docs", "music", "notes"})
            for (int i = 1; i <= 4; ++i)
                ASSERT_NO_FATAL_FAILURE(Add(vol, std::string(dir) + "/f" + std::to_string(i) + ".bin", 3000u * i + 7));
        // A filler that leaves about 1.4 MiB free at the volume's end, where
        // pics/ and its files go (mtools fills clusters in order).
        std::array<uint8_t, 512> b{};
        std::ifstream(vol, std::ios::binary).read(reinterpret_cast<char*>(b.data()), b.size());
        const uint64_t system = Le(&b[14], 2) + b[16] * Le(&b[36], 4);
        const uint64_t dataBytes = (Le(&b[32], 4) - system) / b[13] * b[13] * 512;
        ASSERT_EQ(Le(&b[32], 4), kSectors);
        ASSERT_EQ(Le(&b[36], 4) * 128, 201728u) << "the FAT size this volume is about";
        ASSERT_NO_FATAL_FAILURE(Add(vol, "video/filler.bin", dataBytes - 1400 * 1024));
        const auto pics = morvane::test::RunShell("MTOOLS_SKIP_CHECK=1 mmd -i " + v + " ::pics");
        ASSERT_EQ(pics.status, 0) << pics.output;
        for (int i = 1; i <= 4; ++i)
            ASSERT_NO_FATAL_FAILURE(Add(vol, "pics/p" + std::to_string(i) + ".jpg", 100000u * i + 9));
    }

    void MakeDisk() {
        const fs::path vol = tmp_.path() / "volume.img";
        std::ofstream(vol).close();
        fs::resize_file(vol, kSectors * 512);
        const std::string v = Quote(vol.string());
        const auto made = morvane::test::RunShell("mkfs.fat -F 32 -h " + std::to_string(kStart) +
                                                  " -i 2024C0DE -n LOSTBOOT " + v);
        ASSERT_EQ(made.status, 0) << made.output;
        if (GetParam().nestedFew) {
            const auto dirs = morvane::test::RunShell("MTOOLS_SKIP_CHECK=1 mmd -i " + v + " ::a ::a/b ::a/b/c");
            ASSERT_EQ(dirs.status, 0) << dirs.output;
            for (int i = 1; i <= 20; ++i) {
                const std::string dir = i <= 7 ? "a" : i <= 14 ? "a/b" : "a/b/c";
                ASSERT_NO_FATAL_FAILURE(Add(vol, dir + "/f" + std::to_string(i) + ".bin", 1000u * i + 3));
            }
        } else {
            ASSERT_NO_FATAL_FAILURE(FillFiveFolders(vol));
        }
        const int fd = ::open(disk_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>((kStart + kSectors + kMiB) * 512)), 0);
        ::close(fd);
        const auto table = morvane::test::RunShell(
            "printf 'label: dos\\nunit: sectors\\nstart=" + std::to_string(kStart) +
            ", size=" + std::to_string(kSectors) + ", type=c\\n' | sfdisk -q " + Quote(disk_.string()));
        ASSERT_EQ(table.status, 0) << table.output;
        const int out = ::open(disk_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(out, 0);
        ASSERT_TRUE(morvane::lvdisk::CopyVolumeSparse(out, vol, kStart));
        const std::array<uint8_t, 512> zero{};
        ASSERT_EQ(::pwrite(out, zero.data(), 64, 446), 64);
        ASSERT_EQ(::pwrite(out, zero.data(), 512, static_cast<off_t>(kStart * 512)), 512);
        ::close(out);
        fs::remove(vol);
    }

    struct Written {
        uint64_t size = 0;
        std::string sha;
    };
    morvane::test::TempDir tmp_;
    fs::path disk_;
    std::map<std::string, Written> files_;  // path in the volume -> what was written
};

TEST_P(LostFat32BootSector, DeepSearchSizesItByTheBackupAndItsScanSavesEveryFile) {
    const DriverRun found = RunDiskScan(Quote(disk_.string()) + " --disk --lost-volumes --deep");
    ASSERT_EQ(found.status, 0) << found.err;
    const std::vector<Listed> lines = ParseListing(found.out);
    ASSERT_EQ(lines.size(), 1u) << found.out;
    EXPECT_EQ(lines[0], (Listed{kStart, kSectors, "FAT32"}));

    const fs::path out = tmp_.path() / "saved";
    const DriverRun r = RunDiskScan(Quote(disk_.string()) + " --disk --lost-volume 1 --deep --mode quick --save " +
                                    Quote(out.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& [path, w] : files_) {
        SCOPED_TRACE(path);
        EXPECT_NE(r.out.find("f\tlive\t" + std::to_string(w.size) + "\t" + path + "\n"), std::string::npos) << r.out;
        const fs::path saved = out / path;
        ASSERT_TRUE(fs::exists(saved));
        EXPECT_EQ(fs::file_size(saved), w.size);
        EXPECT_EQ(morvane::test::Sha256OfFile(saved), w.sha);
    }
}

// TestDisk's Deeper Search finds the same volume, at the same start and
// with the same size, from the backup boot sector.
TEST_P(LostFat32BootSector, TestDiskDeeperSearchFindsTheSameVolume) {
    REQUIRE_TOOL("testdisk");
    const std::string testdisk = morvane::lvdisk::FindTestDisk();
    ASSERT_FALSE(testdisk.empty());
    std::string log;
    ASSERT_GE(morvane::lvdisk::RunTestDisk(testdisk, tmp_.path(), disk_, "analyze,search", log), 0) << log;
    std::vector<Listed> theirs;
    for (const morvane::lvdisk::TestDiskPartition& p : morvane::lvdisk::ParseTestDiskLog(log))
        theirs.push_back({p.start, p.sectors, p.fsName});
    EXPECT_EQ(theirs, (std::vector<Listed>{{kStart, kSectors, "FAT32"}})) << log;
    EXPECT_EQ(SearchDisk(disk_, true), theirs);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LostFat32BootSector,
                         ::testing::Values(Fat32Layout{"FiveFoldersOneAtTheEnd", false},
                                           Fat32Layout{"ThreeNestedFolders", true}),
                         [](const ::testing::TestParamInfo<Fat32Layout>& info) { return info.param.name; });

}  // namespace
