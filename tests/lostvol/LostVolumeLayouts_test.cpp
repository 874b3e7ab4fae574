// Disks of lost volumes whose boot sectors say more than a 512-byte-sector
// FAT32 or NTFS usually does, made by the real tools (mkfs.fat, mkntfs,
// mkfs.exfat, mcopy) with no partition table, searched and scanned through
// scan-image:
// - NTFS formatted for 4 KiB sectors counts its size, clusters and $MFT place
//   in those: the searches list it with its size in 512-byte sectors, also
//   from its backup boot sector alone;
// - the $MFT copy in $MFTMirr (a whole cluster from 8 KiB clusters on) holds
//   the $MFT's run list: the deep search places no volume by it, also when
//   the boot sectors and the $MFT's first records are gone;
// - a FAT32 boot sector whose cluster size or FAT size was damaged does not
//   size its volume past the disk over the volumes after it: the backup boot
//   sector that agrees with the FAT gives the geometry, and every file is
//   saved whole;
// - FAT volumes whose boot sector is gone are rebuilt at their true start,
//   whatever their reserved area (mkfs.fat's aligned default and -R).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "LostDiskSupport.h"
#include "LostListing.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"

// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace lost_layouts {

namespace fs = std::filesystem;
using morvane::test::DriverRun;
using morvane::test::Quote;
using namespace morvane::lvlisting;

// One volume of a composed disk: made in a file of its own by `mkfs` (the
// file's path appended), filled by `fill` (may be empty), then copied to
// `start`.
struct Volume {
    uint64_t start, sectors;
    std::string mkfs;
    std::function<void(const fs::path&)> fill;
};

class ComposedDisk {
public:
    explicit ComposedDisk(const fs::path& dir) : dir_(dir), disk_(dir / "disk.img") {}

    void Make(uint64_t diskSectors, const std::vector<Volume>& volumes) {
        const int fd = ::open(disk_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(diskSectors * 512)), 0);
        for (const Volume& v : volumes) {
            const fs::path vol = dir_ / "volume.img";
            fs::remove(vol);
            std::ofstream(vol).close();
            fs::resize_file(vol, v.sectors * 512);
            const auto made = morvane::test::RunShell(v.mkfs + " " + Quote(vol.string()));
            ASSERT_EQ(made.status, 0) << v.mkfs << "\n" << made.output;
            if (v.fill) {
                ASSERT_NO_FATAL_FAILURE(v.fill(vol));
            }
            ASSERT_TRUE(morvane::lvdisk::CopyVolumeSparse(fd, vol, v.start)) << v.start;
            fs::remove(vol);
        }
        ::close(fd);
    }

    std::array<uint8_t, 512> Sector(uint64_t s) const {
        std::array<uint8_t, 512> b{};
        std::ifstream in(disk_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(s * 512));
        in.read(reinterpret_cast<char*>(b.data()), b.size());
        return b;
    }

    void Write(uint64_t offset, const void* data, size_t n) const {
        const int fd = ::open(disk_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, data, n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
        ::close(fd);
    }

    const fs::path& Path() const { return disk_; }

private:
    fs::path dir_, disk_;
};

// ---- NTFS of 4 KiB sectors; $MFTMirr of whole clusters --------------------

struct NtfsLayout {
    const char* name;
    uint32_t sectorBytes, clusterBytes;
    bool primaryLost;  // the first sector zeroed: found by its backup
    // The $MFTMirr copy's records follow one another as the $MFT's do, so
    // that the deep sweep takes it for an $MFT record.
    bool mirrorTakenForMft = false;
};

std::ostream& operator<<(std::ostream& os, const NtfsLayout& l) { return os << l.name; }

// NTFS at 2048 (98 MiB: its backup boot sector fills the sector(s) before
// the next 1 MiB step), FAT32 after it, 400 000 sectors in all.
constexpr uint64_t kNtfsStart = 2048, kNtfsSectors = 200704, kFatStart = kNtfsStart + kNtfsSectors;
constexpr uint64_t kNtfsDisk = 400000, kFatSectors = kNtfsDisk - kFatStart - 2048;

void MakeNtfsAndFat32(ComposedDisk& disk, const NtfsLayout& l) {
    const uint64_t scale = l.sectorBytes / 512;
    ASSERT_NO_FATAL_FAILURE(disk.Make(
        kNtfsDisk, {{kNtfsStart,
                     kNtfsSectors,
                     "mkntfs -F -Q -q -s " + std::to_string(l.sectorBytes) + " -c " + std::to_string(l.clusterBytes) +
                         " -H 255 -S 63 -p " + std::to_string(kNtfsStart / scale),
                     {}},
                    {kFatStart, kFatSectors, "mkfs.fat -F 32 -h " + std::to_string(kFatStart), {}}}));
}

class LostNtfsLayouts : public ::testing::TestWithParam<NtfsLayout> {};

TEST_P(LostNtfsLayouts, ListedOnceWithItsSizeInDiskSectors) {
    for (const char* tool : {"mkfs.fat", "mkntfs"}) REQUIRE_TOOL(tool);
    const NtfsLayout& l = GetParam();
    morvane::test::TempDir tmp;
    ComposedDisk disk(tmp.path());
    const uint64_t scale = l.sectorBytes / 512;
    ASSERT_NO_FATAL_FAILURE(MakeNtfsAndFat32(disk, l));
    const std::array<uint8_t, 512> boot = disk.Sector(kNtfsStart);
    ASSERT_EQ(Le(&boot[11], 2), l.sectorBytes);
    const uint64_t ntfsTotal = Le(&boot[40], 8) * scale;  // in 512-byte sectors
    ASSERT_LT(ntfsTotal, kNtfsSectors);
    // The backup boot sector fills the volume's last sector of its own size.
    ASSERT_EQ(disk.Sector(kNtfsStart + ntfsTotal), boot);
    if (l.primaryLost) {
        const std::array<uint8_t, 512> zero{};
        ASSERT_NO_FATAL_FAILURE(disk.Write(kNtfsStart * 512, zero.data(), zero.size()));
    }
    const std::set<Listed> want{{kNtfsStart, ntfsTotal, "NTFS"},
                                {kFatStart, Le(&disk.Sector(kFatStart)[32], 4), "FAT32"}};
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep" : "quick");
        const std::vector<Listed> lines = SearchDisk(disk.Path(), deep);
        EXPECT_EQ(std::set<Listed>(lines.begin(), lines.end()), want);
        EXPECT_EQ(lines.size(), want.size()) << "a volume listed twice, or one that is not there";
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LostNtfsLayouts,
                         ::testing::Values(NtfsLayout{"Sectors512Clusters8K", 512, 8192, false},
                                           NtfsLayout{"Sectors512Clusters64K", 512, 65536, false},
                                           NtfsLayout{"Sectors4KClusters4K", 4096, 4096, false},
                                           NtfsLayout{"Sectors4KClusters8K", 4096, 8192, false},
                                           NtfsLayout{"Sectors4KBackupOnly", 4096, 4096, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// NTFS and FAT32 as above, the NTFS boot sector, its backup and the first
// records of its $MFT overwritten (four, or all 24 system records): the copy
// of those records in $MFTMirr carries the $MFT's run list, and a volume is
// placed by it only where that run list and record 1 ($MFTMirr) put the
// volume's start, at its true start, never at the mirror less the $MFT's
// place. Where the copy's records follow one another as the $MFT's do
// (records of 4 KiB on 4 KiB sectors, a mirror of a whole 8 KiB cluster of
// 1 KiB records) the sweep takes the copy for an $MFT record and the volume
// is found from it; where they do not, it is not found at all.
class LostMftMirrorOnly : public ::testing::TestWithParam<NtfsLayout> {};

TEST_P(LostMftMirrorOnly, TheMirrorCopyPlacesTheVolumeAtItsTrueStartOrNowhere) {
    for (const char* tool : {"mkfs.fat", "mkntfs"}) REQUIRE_TOOL(tool);
    const NtfsLayout& l = GetParam();
    const uint64_t scale = l.sectorBytes / 512;
    for (const uint64_t wiped : {uint64_t{4}, uint64_t{24}}) {
        SCOPED_TRACE(std::to_string(wiped) + " records wiped");
        morvane::test::TempDir tmp;
        ComposedDisk disk(tmp.path());
        ASSERT_NO_FATAL_FAILURE(MakeNtfsAndFat32(disk, l));
        const std::array<uint8_t, 512> boot = disk.Sector(kNtfsStart);
        ASSERT_EQ(Le(&boot[11], 2), l.sectorBytes);
        const uint64_t backup = kNtfsStart + Le(&boot[40], 8) * scale;
        const uint64_t mft = kNtfsStart + Le(&boot[48], 8) * l.clusterBytes / 512;
        // Byte 64: clusters a record, or 2^-n bytes in its negative form.
        const uint64_t recordBytes = boot[64] < 0x80 ? boot[64] * l.clusterBytes : uint64_t{1} << (256 - boot[64]);
        ASSERT_EQ(recordBytes, std::max<uint64_t>(1024, l.sectorBytes));
        const std::vector<uint8_t> zeros(wiped * recordBytes, 0);
        ASSERT_NO_FATAL_FAILURE(disk.Write(kNtfsStart * 512, zeros.data(), l.sectorBytes));
        ASSERT_NO_FATAL_FAILURE(disk.Write(backup * 512, zeros.data(), l.sectorBytes));
        ASSERT_NO_FATAL_FAILURE(disk.Write(mft * 512, zeros.data(), zeros.size()));
        const Listed fat{kFatStart, Le(&disk.Sector(kFatStart)[32], 4), "FAT32"};
        const std::vector<Listed> lines = SearchDisk(disk.Path(), true);
        if (!l.mirrorTakenForMft) {
            EXPECT_EQ(lines, std::vector<Listed>{fat});
            continue;
        }
        // Found from the mirror: at its start, sized by its clusters where
        // $BadClus (record 8) is left, else to the disk's end.
        const uint64_t spc = l.clusterBytes / 512;
        const uint64_t sectors = wiped > 8 ? kNtfsDisk - kNtfsStart : Le(&boot[40], 8) * scale / spc * spc;
        EXPECT_EQ(lines, (std::vector<Listed>{{kNtfsStart, sectors, "NTFS"}, fat}));
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LostMftMirrorOnly,
                         ::testing::Values(NtfsLayout{"Sectors4KClusters4K", 4096, 4096, false, true},
                                           NtfsLayout{"Sectors512Clusters8K", 512, 8192, false, true},
                                           NtfsLayout{"Sectors512Clusters4K", 512, 4096, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- NTFS at the disk's first sector without its boot sector ----------------

// An NTFS volume at sector 0 of the disk (512-byte or 4 KiB sectors) whose
// boot sector is gone: its backup boot sector at its end names a start of 0,
// and both searches list it there, where it fills the disk (the backup in
// the disk's last sector) and where a FAT32 volume follows it at a 1 MiB step.
struct NtfsAtZero {
    const char* name;
    uint32_t sectorBytes;
    bool fillsDisk;
};

std::ostream& operator<<(std::ostream& os, const NtfsAtZero& l) { return os << l.name; }

class LostNtfsAtSectorZero : public ::testing::TestWithParam<NtfsAtZero> {};

TEST_P(LostNtfsAtSectorZero, FoundThroughItsBackupBootSector) {
    for (const char* tool : {"mkfs.fat", "mkntfs"}) REQUIRE_TOOL(tool);
    const NtfsAtZero& l = GetParam();
    constexpr uint64_t kVolume = 2048 * 50, kFat = 81920;
    const uint64_t scale = l.sectorBytes / 512;
    morvane::test::TempDir tmp;
    ComposedDisk disk(tmp.path());
    std::vector<Volume> volumes{
        {0, kVolume, "mkntfs -F -Q -q -s " + std::to_string(l.sectorBytes) + " -H 255 -S 63 -p 0", {}}};
    if (!l.fillsDisk) volumes.push_back({kVolume, kFat, "mkfs.fat -F 32 -h " + std::to_string(kVolume), {}});
    ASSERT_NO_FATAL_FAILURE(disk.Make(l.fillsDisk ? kVolume : kVolume + kFat + 2048, volumes));
    const std::array<uint8_t, 512> boot = disk.Sector(0);
    ASSERT_EQ(Le(&boot[11], 2), l.sectorBytes);
    const uint64_t total = Le(&boot[40], 8) * scale;
    ASSERT_EQ(disk.Sector(total), boot) << "the backup boot sector fills the volume's last sector";
    const std::vector<uint8_t> zeros(l.sectorBytes, 0);
    ASSERT_NO_FATAL_FAILURE(disk.Write(0, zeros.data(), zeros.size()));
    std::set<Listed> want{{0, total, "NTFS"}};
    if (!l.fillsDisk) want.insert({kVolume, Le(&disk.Sector(kVolume)[32], 4), "FAT32"});
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep" : "quick");
        const std::vector<Listed> lines = SearchDisk(disk.Path(), deep);
        EXPECT_EQ(std::set<Listed>(lines.begin(), lines.end()), want);
        EXPECT_EQ(lines.size(), want.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LostNtfsAtSectorZero,
                         ::testing::Values(NtfsAtZero{"Sectors512FillsDisk", 512, true},
                                           NtfsAtZero{"Sectors512BeforeFat32", 512, false},
                                           NtfsAtZero{"Sectors4KFillsDisk", 4096, true},
                                           NtfsAtZero{"Sectors4KBeforeFat32", 4096, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- FAT32 with a damaged size field ----------------------------------------

struct FatDamage {
    const char* name;
    size_t offset;  // in the primary boot sector
    std::vector<uint8_t> bytes;
};

std::ostream& operator<<(std::ostream& os, const FatDamage& d) { return os << d.name; }

class LostFat32Damaged : public ::testing::TestWithParam<FatDamage> {};

// FAT32 at 2048 (64 MiB, one sector per cluster), NTFS and exFAT after it,
// 409 600 sectors in all; root files and a folder of files. One field of the
// FAT32 boot sector changed; its backup (sector 6) intact.
TEST_P(LostFat32Damaged, SizedByTheCopyThatAgreesWithItsFatAndSavedWhole) {
    for (const char* tool : {"mkfs.fat", "mkntfs", "mkfs.exfat", "mcopy", "mmd"}) REQUIRE_TOOL(tool);
    constexpr uint64_t kDisk = 409600, kFatStart = 2048, kFatSectors = 131072;
    constexpr uint64_t kNtfsStart = kFatStart + kFatSectors, kExfatStart = kNtfsStart + kFatSectors;
    morvane::test::TempDir tmp;
    const fs::path files = tmp.path() / "files";
    fs::create_directories(files / "DOCS");
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 6; ++i) {
        // Several clusters each, every 8 bytes different: a cluster read from elsewhere shows.
        std::string data;
        for (int k = 0; k < 900 * (i + 1); ++k) data += "f" + std::to_string(i) + ":" + std::to_string(k) + ";";
        const std::string rel = i < 3 ? "ROOT" + std::to_string(i) + ".TXT" : "DOCS/DOC" + std::to_string(i) + ".TXT";
        std::ofstream(files / rel, std::ios::binary) << data;
        contents[fs::path(rel).filename().string()] = std::to_string(data.size()) + " " +
                                                      morvane::test::Sha256Hex(
                                                          {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    }
    ComposedDisk disk(tmp.path());
    ASSERT_NO_FATAL_FAILURE(disk.Make(
        kDisk, {{kFatStart, kFatSectors, "mkfs.fat -F 32 -s 1 -h " + std::to_string(kFatStart),
                 [&](const fs::path& vol) {
                     const std::string v = Quote(vol.string());
                     const auto r = morvane::test::RunShell("export MTOOLS_SKIP_CHECK=1; cd " + Quote(files.string()) +
                                                            " && mcopy -i " + v +
                                                            " ROOT0.TXT ROOT1.TXT ROOT2.TXT :: && mmd -i " + v +
                                                            " ::DOCS && mcopy -i " + v + " DOCS/* ::DOCS");
                     ASSERT_EQ(r.status, 0) << r.output;
                 }},
                {kNtfsStart, kFatSectors, "mkntfs -F -Q -q -H 255 -S 63 -p " + std::to_string(kNtfsStart), {}},
                {kExfatStart, kFatSectors, "mkfs.exfat", {}}}));
    const std::array<uint8_t, 512> boot = disk.Sector(kFatStart);
    ASSERT_EQ(boot[13], 1);
    ASSERT_EQ(disk.Sector(kFatStart + 6), boot);
    const FatDamage& d = GetParam();
    ASSERT_NO_FATAL_FAILURE(disk.Write(kFatStart * 512 + d.offset, d.bytes.data(), d.bytes.size()));

    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep" : "quick");
        const std::vector<Listed> lines = SearchDisk(disk.Path(), deep);
        for (const Listed& l : lines) EXPECT_LE(l.start + l.sectors, kDisk) << l << " reaches past the disk";
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), (Listed{kFatStart, kFatSectors, "FAT32"}));
    }
    const fs::path out = tmp.path() / "saved";
    const DriverRun r = RunDiskScan(Quote(disk.Path().string()) + " --disk --lost-volume 1 --mode quick --save " +
                                    Quote(out.string()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, std::string> saved;
    if (fs::exists(out))
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file() && e.path().extension() == ".TXT")
                saved[e.path().filename().string()] = std::to_string(fs::file_size(e.path())) + " " +
                                                      morvane::test::Sha256OfFile(e.path());
    EXPECT_EQ(saved, contents);
}

INSTANTIATE_TEST_SUITE_P(Fields, LostFat32Damaged,
                         ::testing::Values(FatDamage{"ClusterSize8", 13, {8}},
                                           FatDamage{"FatSizeHuge", 36, {0x00, 0x00, 0x10, 0x00}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- FAT volumes rebuilt without their boot sector ---------------------------

// Six folders of two files each, written under files: what each holds (path
// -> sha256) into contents; the returned command copies them into the FAT
// volume file named by each {} (mmd, mcopy).
std::string MakeFolderFiles(const fs::path& files, std::map<std::string, std::string>& contents) {
    std::string copy = "export MTOOLS_SKIP_CHECK=1; cd " + Quote(files.string());
    for (int d = 0; d < 6; ++d) {
        const std::string dir = "DIR" + std::to_string(d);
        fs::create_directories(files / dir);
        for (int i = 0; i < 2; ++i) {
            std::string data;
            for (int k = 0; k < 700 * (d + i + 1); ++k) data += std::to_string(d) + "." + std::to_string(k) + ";";
            const std::string rel = dir + "/F" + std::to_string(i) + ".TXT";
            std::ofstream(files / rel, std::ios::binary) << data;
            contents[rel] = morvane::test::Sha256Hex({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
        }
        copy += " && mmd -i {} ::" + dir + " && mcopy -i {} " + dir + "/* ::" + dir;
    }
    return copy;
}

// The fill of a composed volume that runs command on it (each {} its path).
std::function<void(const fs::path&)> RunOnVolume(const std::string& command) {
    return [command](const fs::path& vol) {
        std::string cmd = command;
        for (size_t at; (at = cmd.find("{}")) != std::string::npos;) cmd.replace(at, 2, Quote(vol.string()));
        const auto r = morvane::test::RunShell(cmd);
        ASSERT_EQ(r.status, 0) << r.output;
    };
}

// Saves the first lost volume the deep search finds on disk (Advance
// Recovery): the .TXT files saved, folder/name -> sha256.
std::map<std::string, std::string> SaveFirstDeepVolume(const fs::path& disk, const fs::path& out) {
    const DriverRun r = RunDiskScan(Quote(disk.string()) + " --disk --lost-volume 1 --deep --mode advance --save " +
                                    Quote(out.string()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, std::string> saved;
    if (fs::exists(out))
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file() && e.path().extension() == ".TXT")
                saved[e.path().parent_path().filename().string() + "/" + e.path().filename().string()] =
                    morvane::test::Sha256OfFile(e.path());
    return saved;
}

// FAT16 and FAT32 of one FAT copy (mkfs.fat -f 1, as flash formatters make
// them) at 2048, folders of files, the boot sector (and the FAT32 backup)
// zeroed: the deep search rebuilds the volume at its true start, not one
// FAT early, and every file is saved with its bytes.
TEST(LostOneFatVolume, RebuiltAtItsStartAndSavedWhole) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd"}) REQUIRE_TOOL(tool);
    constexpr uint64_t kDisk = 163840, kStart = 2048, kSectors = 143360;
    for (const auto& [options, kind] : {std::pair{"-a -F 16 -f 1", "FAT"}, std::pair{"-a -F 32 -f 1", "FAT32"}}) {
        SCOPED_TRACE(options);
        morvane::test::TempDir tmp;
        std::map<std::string, std::string> contents;
        const std::string copy = MakeFolderFiles(tmp.path() / "files", contents);
        ComposedDisk disk(tmp.path());
        ASSERT_NO_FATAL_FAILURE(
            disk.Make(kDisk, {{kStart, kSectors, std::string("mkfs.fat ") + options, RunOnVolume(copy)}}));
        ASSERT_EQ(disk.Sector(kStart)[16], 1);
        const std::array<uint8_t, 512> zero{};
        ASSERT_NO_FATAL_FAILURE(disk.Write(kStart * 512, zero.data(), zero.size()));
        if (std::string(kind) == "FAT32") {
            ASSERT_NO_FATAL_FAILURE(disk.Write((kStart + 6) * 512, zero.data(), zero.size()));
        }

        const std::vector<Listed> lines = SearchDisk(disk.Path(), true);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().start, kStart);
        EXPECT_EQ(lines.front().fs, kind);
        EXPECT_EQ(SaveFirstDeepVolume(disk.Path(), tmp.path() / "saved"), contents);
    }
}

// FAT16 as mkfs.fat makes it by default (its system area aligned to
// clusters: a reserved area of a cluster, or more with -R), with the usual
// -a layout beside it, at 2048 with the boot sector zeroed, and once with
// its first FAT copy zeroed as well: the deep search lists the volume once,
// at its true start (the reserved area found, not taken as one sector; not
// one FAT late where the first copy is gone), and every file is saved with
// its bytes.
TEST(LostFat16BootSector, RebuiltAtItsStartWhateverItsReservedArea) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd"}) REQUIRE_TOOL(tool);
    constexpr uint64_t kDisk = 102400, kStart = 2048, kSectors = 81920;
    const struct {
        const char* options;
        bool firstFatLost;
    } rows[] = {{"-F 16", false},      {"-F 16 -R 2", false}, {"-F 16 -R 7", false},
                {"-F 16 -s 8", false}, {"-F 16 -a", false},   {"-F 16", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.options) + (row.firstFatLost ? ", first FAT lost" : ""));
        morvane::test::TempDir tmp;
        std::map<std::string, std::string> contents;
        const std::string copy = MakeFolderFiles(tmp.path() / "files", contents);
        ComposedDisk disk(tmp.path());
        ASSERT_NO_FATAL_FAILURE(
            disk.Make(kDisk, {{kStart, kSectors, std::string("mkfs.fat ") + row.options, RunOnVolume(copy)}}));
        const std::array<uint8_t, 512> boot = disk.Sector(kStart);
        const uint64_t reserved = Le(&boot[14], 2), sectorsPerFat = Le(&boot[22], 2);
        ASSERT_EQ(boot[16], 2);
        std::vector<uint8_t> zero(512);
        if (row.firstFatLost) zero.resize((reserved + sectorsPerFat) * 512);
        ASSERT_NO_FATAL_FAILURE(disk.Write(kStart * 512, zero.data(), zero.size()));

        // A lone FAT copy leaves the fallback layout beside the volume.
        const std::vector<Listed> lines = SearchDisk(disk.Path(), true);
        ASSERT_EQ(lines.size(), row.firstFatLost ? 2u : 1u);
        EXPECT_EQ(lines[0].start, kStart) << "reserved sectors: " << reserved;
        EXPECT_EQ(lines[0].fs, "FAT");
        EXPECT_EQ(SaveFirstDeepVolume(disk.Path(), tmp.path() / "saved"), contents);
    }
}

}  // namespace lost_layouts
