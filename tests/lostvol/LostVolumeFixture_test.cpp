// Disks composed at test time of the real-tool fixture volumes (FAT32, NTFS,
// exFAT) at a 2048-sector start and on 63-sector cylinder boundaries, their
// partition table zeroed. Through scan-image: the quick search reports each
// volume with its exact start, size and file system, and scanning a found
// volume lists its manifest (and saved with --save-scan, loads back the
// same); an NTFS volume without its boot sector is found through its backup
// at a cylinder end. A search run again on the same drive list adds nothing.
// With one NTFS volume's boot sector and backup destroyed the deep search
// still finds it (from its $MFT record, sized by its $BadClus record) and its
// files scan; with the FAT32 volume's boot sector, backup and FSInfo
// destroyed, the rebuild from directory clusters gives every file with its
// size and its exact content.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LostDiskSupport.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/LostSearchHost.h"
#include "device/BlockSource.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "lostvol/LostVolumeSearch.h"

namespace {

namespace fs = std::filesystem;

// ---- the driver ------------------------------------------------------------------

using morvane::test::DriverRun;
using ManifestEntry = morvane::test::LiveManifestEntry;
using morvane::test::ManifestLiveEntries;
using morvane::test::Quote;
using morvane::test::ReadText;
using morvane::test::RunCommand;
using morvane::test::Sha256OfFile;
using morvane::test::Unescape;

// The driver with `args`, stdout and stderr apart.
DriverRun RunScan(const std::string& args) { return morvane::test::RunDriverBinary(SCAN_IMAGE_PATH, args); }

std::vector<std::vector<std::string>> Records(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream f(line);
        std::string field;
        while (std::getline(f, field, '\t')) fields.push_back(field);
        out.push_back(fields);
    }
    return out;
}

// One line of --lost-volumes.
struct LostLine {
    uint64_t start = 0, sectors = 0;
    std::string fs, name;
};

std::vector<LostLine> ParseLostVolumes(const std::string& out) {
    std::vector<LostLine> lines;
    for (const auto& f : Records(out)) {
        EXPECT_EQ(f.size(), 4u) << out;
        if (f.size() != 4) continue;
        lines.push_back({std::stoull(f[0]), std::stoull(f[1]), f[2], Unescape(f[3])});
    }
    return lines;
}

// ---- manifests -------------------------------------------------------------------

// ---- composing the disk ------------------------------------------------------------

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }
uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

constexpr uint64_t kCylinder = 16065;  // 255 heads x 63 sectors
constexpr uint64_t kDiskSectors = kCylinder * 20;

struct Placed {
    const char* image;  // fixture volume
    uint64_t start;     // where it lies on the composed disk
    std::string fs;     // file-system name the search gives
    uint64_t sectors;   // sector count the search gives (from the boot sector)
    fs::path manifest;
    uint64_t clusterSectors = 0;  // boot byte 13 (the fixtures' clusters are below 64 KiB)
};

// The sector count a found volume gets, read from the volume's own boot
// sector: NTFS total sectors, exFAT VolumeLength, FAT32 total sectors.
uint64_t ExpectedSectors(const std::string& fsName, const uint8_t* boot) {
    if (fsName == "NTFS") return Le64(boot + 0x28);
    if (fsName == "exFAT") return Le64(boot + 72);
    return Le16(boot + 19) != 0 ? Le16(boot + 19) : Le32(boot + 32);
}

bool WriteSectors(int fd, uint64_t sector, const void* data, size_t bytes) {
    return ::pwrite(fd, data, bytes, static_cast<off_t>(sector * 512)) == static_cast<ssize_t>(bytes);
}

// A sparse disk holding the fixture volumes at their starts, with an MBR
// whose partition table was zeroed (the boot signature stays).
class ComposedDisk {
public:
    bool Compose(const fs::path& file, std::vector<Placed>& volumes) {
        path_ = file;
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool ok = ::ftruncate(fd, static_cast<off_t>(kDiskSectors * 512)) == 0;
        std::array<uint8_t, 512> mbr{};
        for (Placed& v : volumes) {
            const fs::path src = morvane::test::FixtureImage(v.image);
            std::array<uint8_t, 512> boot{};
            std::ifstream in(src, std::ios::binary);
            ok = ok && in.read(reinterpret_cast<char*>(boot.data()), boot.size()) &&
                 morvane::lvdisk::CopyVolumeSparse(fd, src, v.start);
            v.sectors = ExpectedSectors(v.fs, boot.data());
            v.clusterSectors = boot[13];
        }
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        ok = ok && WriteSectors(fd, 0, mbr.data(), mbr.size());
        ::close(fd);
        return ok;
    }
    // Overwrites sectors with zeros (a destroyed boot sector).
    bool Destroy(std::initializer_list<uint64_t> sectors) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        const std::array<uint8_t, 512> zero{};
        bool ok = true;
        for (uint64_t s : sectors) ok = ok && WriteSectors(fd, s, zero.data(), zero.size());
        ::close(fd);
        return ok;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class LostVolumeFixtures : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"fat32.img", "ntfs.img", "exfat.img"})
            if (morvane::test::FixtureImage(name).empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason(name);
        ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
        const fs::path dir = morvane::test::FixtureImage("fat32.img").parent_path();
        volumes_ = {
            {"fat32.img", 2048, "FAT32", 0, dir / "fat32.manifest.tsv"},
            {"ntfs.img", kCylinder * 9 + 63, "NTFS", 0, dir / "ntfs.manifest.tsv"},
            {"exfat.img", kCylinder * 14, "exFAT", 0, dir / "exfat.manifest.tsv"},
        };
        ASSERT_TRUE(disk_.Compose(tmp_.path() / "lost.img", volumes_));
    }

    std::string Disk() const { return Quote(disk_.path().string()) + " --disk"; }

    // The 1-based place of the volume with this start and file system in a
    // listing, 0 when it is not listed.
    static size_t Find(const std::vector<LostLine>& lines, uint64_t start, const std::string& fsName) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].start == start && lines[i].fs == fsName) return i + 1;
        return 0;
    }

    // Scans the n-th found volume: every live manifest entry is listed live
    // with its path and size.
    void ExpectManifestListed(const std::string& search, size_t n, const Placed& v) {
        const DriverRun r = RunScan(Disk() + search + " --lost-volume " + std::to_string(n) + " --mode quick");
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<std::string> got;
        for (const auto& f : Records(r.out))
            if (f.size() == 4) got.insert(f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + Unescape(f[3]));
        const auto want = ManifestLiveEntries(v.manifest);
        ASSERT_FALSE(want.empty());
        for (const ManifestEntry& e : want) {
            const std::string line = e.type + "\tlive\t" + (e.type == "d" ? "0" : e.size) + "\t" + e.path;
            EXPECT_TRUE(got.count(line)) << v.image << ": missing " << line;
        }
    }

    morvane::test::TempDir tmp_;
    ComposedDisk disk_;
    std::vector<Placed> volumes_;
};

TEST_F(LostVolumeFixtures, QuickSearchFindsEveryVolumeExactlyAndItsFilesScan) {
    const DriverRun r = RunScan(Disk() + " --lost-volumes");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<LostLine> lines = ParseLostVolumes(r.out);
    // start, sectors and file system of each line.
    std::set<std::string> want, got;
    for (const Placed& v : volumes_)
        want.insert(std::to_string(v.start) + "\t" + std::to_string(v.sectors) + "\t" + v.fs);
    for (const LostLine& l : lines)
        got.insert(std::to_string(l.start) + "\t" + std::to_string(l.sectors) + "\t" + l.fs);
    EXPECT_EQ(got, want) << r.out;
    EXPECT_EQ(lines.size(), volumes_.size()) << "a volume listed twice:\n" << r.out;
    std::set<std::string> names;
    for (const LostLine& l : lines) {
        EXPECT_EQ(l.name.rfind("Std Vol ", 0), 0u) << l.name;
        EXPECT_NE(l.name.back(), ' ') << "trailing blank kept";
        names.insert(l.name);
    }
    EXPECT_EQ(names.size(), lines.size()) << r.out;

    for (const Placed& v : volumes_) {
        SCOPED_TRACE(v.image);
        const size_t n = Find(lines, v.start, v.fs);
        ASSERT_NE(n, 0u) << r.out;
        ExpectManifestListed("", n, v);
    }

    // The scan of a found volume saved (--save-scan) and loaded again lists
    // the same.
    const fs::path saved = tmp_.path() / "exfat.scan";
    const size_t exfat = Find(lines, volumes_[2].start, "exFAT");
    const DriverRun scanned = RunScan(Disk() + " --lost-volume " + std::to_string(exfat) +
                                      " --mode quick --save-scan " + Quote(saved.string()));
    EXPECT_EQ(scanned.status, 0) << scanned.err;
    const DriverRun loaded = RunScan(Quote(disk_.path().string()) + " --load-scan " + Quote(saved.string()));
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_FALSE(loaded.out.empty());
    EXPECT_EQ(loaded.out, scanned.out);

    // Past the last found volume: no such volume, exit 3 and why.
    const DriverRun past = RunScan(Disk() + " --lost-volume " + std::to_string(lines.size() + 1));
    EXPECT_EQ(past.status, 3);
    EXPECT_EQ(past.out, "");
    EXPECT_NE(past.err.find("scan-image: no lost volume " + std::to_string(lines.size() + 1)), std::string::npos)
        << past.err;
}

// An NTFS volume whose boot sector is destroyed but whose backup ends a
// cylinder (sector 16065 x k - 1) is found by the quick search at its exact
// start through the backup, and scans.
TEST_F(LostVolumeFixtures, QuickSearchFindsNtfsThroughItsBackupBootSector) {
    Placed ntfs = volumes_[1];
    std::vector<Placed> one = {ntfs};
    one[0].start = kCylinder * 5 - ntfs.sectors - 1;  // not on a 63 or 1008 grid
    ASSERT_NE(one[0].start % 63, 0u);
    ComposedDisk disk;
    ASSERT_TRUE(disk.Compose(tmp_.path() / "backup.img", one));
    ASSERT_TRUE(disk.Destroy({one[0].start}));
    const std::string args = Quote(disk.path().string()) + " --disk";
    const DriverRun r = RunScan(args + " --lost-volumes");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(one[0].start) + "\t" + std::to_string(ntfs.sectors) + "\tNTFS\tStd Vol 1\n");
    const DriverRun scan = RunScan(args + " --lost-volume 1 --mode quick");
    EXPECT_EQ(scan.status, 0) << scan.err;
    for (const ManifestEntry& e : ManifestLiveEntries(ntfs.manifest))
        EXPECT_NE(scan.out.find((e.type == "d" ? "d\tlive\t0\t" : "f\tlive\t" + e.size + "\t") + e.path + "\n"),
                  std::string::npos)
            << e.path;
}

// Searches run again over the same drive list add no volume a search already
// listed: quick after quick adds nothing, the deep sweep does not list again
// the boot sectors or the NTFS volume the quick search found, and a second
// deep search adds nothing at all.
TEST_F(LostVolumeFixtures, SearchingAgainListsNoVolumeTwice) {
    using namespace morvane;
    AppState app;
    auto* diskNode = new DriveNode;
    diskNode->kind = NODE_FIXED_DISK;
    diskNode->detail = DiskDetail{0x80, kDiskSectors, {}, {}, {}};
    AppendDriveNode(app.source.m_pDriveList, diskNode);
    app.source.m_pCurrentDrive = diskNode;
    app.source.m_nSourceKind = SOURCE_LOCAL;
    auto source = std::make_shared<lvdisk::FileSectorSource>(disk_.path(), kDiskSectors);

    struct Counting final : NullLostSearchProgress {
        void VolumeFound(DriveNode& node) override { found.push_back(&node); }
        std::vector<DriveNode*> found;
    };
    auto search = [&](bool deep) {
        Counting progress;
        CThreadForSearchVolume thread(LostVolumeSearchRequestOf(app, progress, false, source));
        thread.m_request.deep = deep;
        thread.Run();
        return progress.found;
    };
    const auto first = search(false);
    ASSERT_EQ(first.size(), volumes_.size());
    EXPECT_TRUE(search(false).empty()) << "the quick search listed its volumes again";
    for (const DriveNode* node : search(true)) {
        const VolumeDetail* v = node->Volume();
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(IsDeepLostKind(node->kind)) << "boot sector at " << v->startSector << " listed again";
        EXPECT_FALSE(v->fsCode == FS_CODE_NTFS && v->startSector == volumes_[1].start) << "NTFS listed again";
    }
    EXPECT_TRUE(search(true).empty()) << "the deep search listed its volumes again";
    EXPECT_EQ(app.scaninfo.m_nLostVolumeCount, CountDriveNodes(app.source.m_pDriveList) - 1);
}

// The deep search over the intact disk: every volume once, at its exact
// start, though the sweep meets its boot sector and (FAT32) its directory
// clusters and (NTFS) its $MFT record.
TEST_F(LostVolumeFixtures, DeepSearchListsEachVolumeOnce) {
    const DriverRun r = RunScan(Disk() + " --lost-volumes --deep");
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, int> seen;  // start and file system
    for (const LostLine& l : ParseLostVolumes(r.out)) ++seen[std::to_string(l.start) + " " + l.fs];
    for (const Placed& v : volumes_)
        EXPECT_EQ(seen[std::to_string(v.start) + " " + v.fs], 1) << v.image << "\n" << r.out;
    for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key << " listed twice\n" << r.out;
}

TEST_F(LostVolumeFixtures, DeepSearchFindsNtfsWithoutBootSectorsFromItsMft) {
    const Placed& ntfs = volumes_[1];
    ASSERT_TRUE(disk_.Destroy({ntfs.start, ntfs.start + ntfs.sectors}));
    // The quick search cannot see it any more.
    const DriverRun quick = RunScan(Disk() + " --lost-volumes");
    ASSERT_EQ(quick.status, 0) << quick.err;
    EXPECT_EQ(Find(ParseLostVolumes(quick.out), ntfs.start, "NTFS"), 0u) << quick.out;

    const DriverRun deep = RunScan(Disk() + " --lost-volumes --deep");
    ASSERT_EQ(deep.status, 0) << deep.err;
    const std::vector<LostLine> lines = ParseLostVolumes(deep.out);
    const size_t n = Find(lines, ntfs.start, "NTFS");
    ASSERT_NE(n, 0u) << deep.out;
    // Inferred from the record, sized by the clusters its $BadClus record
    // counts (both boot sectors are gone): the whole clusters below the total
    // sectors, not the rest of the disk, which holds the exFAT volume too.
    ASSERT_NE(ntfs.clusterSectors, 0u);
    EXPECT_EQ(lines[n - 1].sectors, ntfs.sectors / ntfs.clusterSectors * ntfs.clusterSectors);
    EXPECT_EQ(lines[n - 1].name.rfind("Adv Vol ", 0), 0u) << lines[n - 1].name;
    // The intact volumes are still found by their boot sectors.
    EXPECT_NE(Find(lines, volumes_[0].start, "FAT32"), 0u) << deep.out;
    EXPECT_NE(Find(lines, volumes_[2].start, "exFAT"), 0u) << deep.out;
    ExpectManifestListed(" --deep", n, ntfs);
}

// The FAT32 volume without boot sector, backup and FSInfo: the rebuild lists
// it at its own start, and its scan gives every file of the manifest with
// its size (its name too below the root, whose names can be lost) and, saved,
// its exact bytes. The files of a rebuilt volume are recovered as deleted
// files (from their first cluster on, not through the FAT chain), so the
// fixture's fragmented files (its info file names them) are checked for
// their listing and size only.
TEST_F(LostVolumeFixtures, DeepSearchRebuildsFat32FromDirectoryClusters) {
    const Placed& fat = volumes_[0];
    ASSERT_TRUE(disk_.Destroy({fat.start, fat.start + 1, fat.start + 6}));
    const DriverRun deep = RunScan(Disk() + " --lost-volumes --deep");
    ASSERT_EQ(deep.status, 0) << deep.err;
    const std::vector<LostLine> lines = ParseLostVolumes(deep.out);
    // Only the rebuild can list it, and it gives the volume's own start.
    const size_t rebuilt = Find(lines, fat.start, "FAT32");
    ASSERT_NE(rebuilt, 0u) << deep.out;
    EXPECT_EQ(lines[rebuilt - 1].name.rfind("Adv Vol ", 0), 0u) << "found by a destroyed boot sector?\n" << deep.out;

    std::set<std::string> fragmented;
    {
        std::istringstream info(ReadText(fs::path(fat.manifest).replace_extension("").replace_extension(".info.tsv")));
        std::string line;
        while (std::getline(info, line))
            if (line.rfind("fragmented\t", 0) == 0) fragmented.insert(line.substr(11));
    }
    ASSERT_FALSE(fragmented.empty()) << "the fixture's info file names no fragmented file";
    std::vector<ManifestEntry> files;
    for (const ManifestEntry& e : ManifestLiveEntries(fat.manifest))
        if (e.type == "f") files.push_back(e);
    ASSERT_GT(files.size(), 10u);

    const fs::path out = tmp_.path() / "saved";
    const DriverRun r = RunScan(Disk() + " --deep --lost-volume " + std::to_string(rebuilt) + " --mode quick --save " +
                                Quote(out.string()));
    // 0, or 1 when a file (a fragmented one) was only partly recovered.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    // Listed: "size\tname" of every file, and "size\t" for any name.
    std::multiset<std::string> listed;
    for (const auto& f : Records(r.out)) {
        if (f.size() != 4 || f[0] != "f") continue;
        const std::string path = Unescape(f[3]);
        listed.insert(f[2] + "\t" + path.substr(path.rfind('/') + 1));
        listed.insert(f[2] + "\t");
    }
    // Saved: the bytes, by size and hash.
    std::multiset<std::string> saved;
    if (fs::exists(out))
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file()) saved.insert(std::to_string(e.file_size()) + "\t" + Sha256OfFile(e.path()));
    for (const ManifestEntry& e : files) {
        SCOPED_TRACE(e.path);
        const bool belowRoot = e.path.find('/') != std::string::npos;
        EXPECT_TRUE(listed.count(e.size + "\t" + (belowRoot ? e.path.substr(e.path.rfind('/') + 1) : "")))
            << "not listed\n"
            << r.out;
        if (fragmented.count(e.path)) continue;
        const auto at = saved.find(e.size + "\t" + e.sha);
        EXPECT_NE(at, saved.end()) << "not saved with its bytes";
        if (at != saved.end()) saved.erase(at);
    }
}

}  // namespace
