// An image of a disk of 4 KiB sectors: a GPT and an MBR written by sfdisk on
// a loop device of 4 KiB sectors, holding NTFS (ntfscp's files), FAT32
// (mcopy's files) and exFAT (files copied through exfat-fuse) formatted on
// loop devices of 4 KiB sectors. The image carries no sector size: the
// program finds it from what the image holds and lists each volume where
// mmls -b 4096 puts it, of the kind and geometry fsstat -b 4096 reads; each
// volume gives its files with their bytes in Quick and Advance, from a saved
// scan loaded again and from the lost-volume searches; the quick and the
// deep lost-volume search place each volume.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FsstatGeometry.h"
#include "LostListing.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"
#include "device/DeviceMap.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"

// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace sectors4k {

namespace fs = std::filesystem;
using namespace morvane;
using morvane::test::Quote;
using morvane::test::RunShell;
using namespace morvane::lvlisting;

// The partitions, in 4 KiB sectors: NTFS, FAT32 (enough clusters for FAT32),
// exFAT; NTFS and exFAT of 16 MiB, the disk 7 MiB past the last: each deep
// search reads the whole disk.
struct Partition {
    uint64_t start, sectors;
    const char* kind;
};
constexpr Partition kPartitions[] = {{256, 4096, "NTFS"}, {4352, 76800, "FAT32"}, {81152, 4096, "exFAT"}};
constexpr uint64_t kDiskBytes = 340ull << 20;
constexpr uint64_t kScale = 4096 / 512;

// Loop devices of 4 KiB sectors over one image, each detached when done
// with and all of them when the object dies.
class Loops {
public:
    explicit Loops(fs::path image) : m_image(std::move(image)) {}
    ~Loops() {
        for (const std::string& dev : m_devices) RunShell("losetup -d " + dev);
    }
    // The bytes [offset, offset + size) of the image (all of it for size 0); empty when losetup failed.
    std::string Attach(uint64_t offset = 0, uint64_t size = 0) {
        std::string cmd = "losetup --sector-size 4096 -f --show";
        if (size != 0) cmd += " -o " + std::to_string(offset) + " --sizelimit " + std::to_string(size);
        const test::CommandRun r = RunShell(cmd + " " + Quote(m_image.string()) + " 2>/dev/null");
        const std::string dev = r.output.substr(0, r.output.find('\n'));
        if (r.status != 0 || dev.rfind("/dev/loop", 0) != 0) return {};
        m_devices.push_back(dev);
        return dev;
    }
    void Detach(const std::string& dev) {
        RunShell("losetup -d " + dev);
        std::erase(m_devices, dev);
    }

private:
    fs::path m_image;
    std::vector<std::string> m_devices;
};

struct Files {
    std::map<std::string, std::string> sha;  // name -> sha256
};

// The disk of `label` ("gpt" or "dos") in dir, its files written from files.
// Empty with the reason in why when it cannot be made here.
fs::path MakeDisk(const fs::path& dir, const std::string& label, const fs::path& files, std::string& why) {
    const fs::path disk = dir / (label + "-4k.img");
    std::ofstream(disk).close();
    fs::resize_file(disk, kDiskBytes);
    Loops loops(disk);
    std::string script = "label: " + label + "\\n";
    for (const Partition& p : kPartitions) {
        const char* type = label == "gpt" ? "" : std::string(p.kind) == "FAT32" ? ", type=c" : ", type=7";
        script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) + type + "\\n";
    }
    const std::string whole = loops.Attach();
    if (whole.empty()) {
        why = "losetup cannot attach a loop device of 4 KiB sectors here";
        return {};
    }
    test::CommandRun r = RunShell("printf '" + script + "' | sfdisk -q --no-reread " + whole + " 2>&1");
    loops.Detach(whole);
    if (r.status != 0) {
        why = "sfdisk: " + r.output;
        return {};
    }
    const std::string f = Quote(files.string());
    const std::string commands[] = {
        "mkntfs -F -Q -q {} && ntfscp -f {} " + f + "/a.txt /a.txt && ntfscp -f {} " + f + "/b.txt /b.txt",
        "mkfs.fat -F 32 {} && MTOOLS_SKIP_CHECK=1 mcopy -i {} " + f + "/a.txt " + f + "/b.txt ::",
        // The mount goes before the loop device does, whether the copy worked or not.
        "mkfs.exfat -L KIND4K {} && mkdir -p " + Quote((dir / "mnt").string()) + " && mount.exfat-fuse {} " +
            Quote((dir / "mnt").string()) + " && { cp " + f + "/a.txt " + f + "/b.txt " +
            Quote((dir / "mnt").string()) + "; r=$?; umount " + Quote((dir / "mnt").string()) + " || umount -l " +
            Quote((dir / "mnt").string()) + "; exit $r; }",
    };
    for (size_t i = 0; i < std::size(kPartitions); ++i) {
        const std::string dev = loops.Attach(kPartitions[i].start * 4096, kPartitions[i].sectors * 4096);
        std::string cmd = commands[i];
        for (size_t at; (at = cmd.find("{}")) != std::string::npos;) cmd.replace(at, 2, dev);
        r = RunShell("(" + cmd + ") >/dev/null 2>&1");
        loops.Detach(dev);
        if (dev.empty() || r.status != 0) {
            why = "cannot format " + std::string(kPartitions[i].kind) + ": " + cmd;
            return {};
        }
    }
    return disk;
}

class Sectors4KDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<test::TempDir>();
        const fs::path files = s_dir->path() / "files";
        fs::create_directories(files);
        std::string b;
        for (int k = 0; k < 9000; ++k) b += "line " + std::to_string(k) + " of a file on 4 KiB sectors\n";
        const std::map<std::string, std::string> contents = {{"a.txt", "a small file\n"}, {"b.txt", b}};
        for (const auto& [name, data] : contents) {
            std::ofstream(files / name, std::ios::binary) << data;
            s_files.sha[name] = test::Sha256Hex({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
        }
        if (::geteuid() != 0) {
            s_why = "needs root to attach loop devices";
            return;
        }
        for (const char* tool : {"losetup", "sfdisk", "mkntfs", "ntfscp", "mkfs.fat", "mcopy", "mkfs.exfat",
                                 "mount.exfat-fuse", "mmls", "fsstat"})
            if (!test::HaveTool(tool)) s_why += std::string(tool) + " is not installed; ";
        if (!s_why.empty()) return;
        for (const char* label : {"gpt", "dos"}) {
            const fs::path disk = MakeDisk(s_dir->path(), label, files, s_why);
            if (disk.empty()) return;
            s_disks.push_back(disk);
        }
    }
    static void TearDownTestSuite() { s_dir.reset(); }
    void SetUp() override {
        if (!s_why.empty()) {
            if (test::UnderCi()) FAIL() << s_why;
            GTEST_SKIP() << s_why;
        }
        ASSERT_EQ(s_disks.size(), 2u);
    }

    static std::unique_ptr<test::TempDir> s_dir;
    static std::vector<fs::path> s_disks;
    static Files s_files;
    static std::string s_why;
};

std::unique_ptr<test::TempDir> Sectors4KDisk::s_dir;
std::vector<fs::path> Sectors4KDisk::s_disks;
Files Sectors4KDisk::s_files;
std::string Sectors4KDisk::s_why;

// mmls -b 4096's data partitions: start and length in 4 KiB sectors.
std::vector<std::pair<uint64_t, uint64_t>> Mmls(const fs::path& disk) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    std::istringstream in(test::RunCommand("mmls -b 4096 " + Quote(disk.string())));
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string slot, kind;
        uint64_t start = 0, end = 0, length = 0;
        if (f >> slot >> kind >> start >> end >> length && kind != "Meta" && kind != "-------")
            out.emplace_back(start, length);
    }
    return out;
}

// The drive list of the attached image lists each volume where mmls puts
// it, of its kind and geometry; the Disk Image page's list of the MBR image
// too; the image's table is read in 4 KiB sectors.
TEST_F(Sectors4KDisk, EachVolumeIsListedWhereTheTableAndItsBootSectorPutIt) {
    DeviceMapOptions opt;
    for (const fs::path& d : s_disks) opt.images.push_back(d.string());
    opt.includeRealDisks = false;
    const DeviceMap map = BuildDeviceMap(opt);
    SetDeviceMap(map);
    DriveNode* head = nullptr;
    BuildLocalDriveList(map, head, [](uint8_t, DiskIdentity&) { return 0; });
    for (size_t d = 0; d < s_disks.size(); ++d) {
        SCOPED_TRACE(s_disks[d].filename().string());
        ASSERT_EQ(map.disks.size(), s_disks.size());
        EXPECT_EQ(map.disks[d].sectorSize, 4096u);
        EXPECT_EQ(map.disks[d].tableType, d == 0 ? "gpt" : "dos");
        const auto mmls = Mmls(s_disks[d]);
        ASSERT_EQ(mmls.size(), std::size(kPartitions));
        std::vector<const VolumeDetail*> listed;
        for (const DriveNode* n = head; n; n = n->next)
            if (const VolumeDetail* v = n->Volume(); v && v->diskByte == map.disks[d].driveByte) listed.push_back(v);
        // The Disk Image page reads the MBR only.
        DriveNode* partitions = nullptr;
        if (d == 1) AddImagePartitions(partitions, s_disks[d].string());
        std::vector<const VolumeDetail*> imageVolumes;
        for (const DriveNode* n = partitions; n; n = n->next) imageVolumes.push_back(n->Volume());
        ASSERT_EQ(listed.size(), mmls.size());
        if (d == 1) {
            ASSERT_EQ(imageVolumes.size(), mmls.size());
        }
        for (size_t i = 0; i < mmls.size(); ++i) {
            SCOPED_TRACE(kPartitions[i].kind);
            VolumeDetail want;
            want.fsName = kPartitions[i].kind;
            if (want.fsName != "exFAT") {  // fsstat reads no exFAT of 4 KiB sectors
                const test::FsstatGeometry g = test::Fsstat(s_disks[d], mmls[i].first, 4096);
                ASSERT_EQ(g.type, kPartitions[i].kind);
                want = test::ExpectedVolumeKind(g);
            }
            for (const VolumeDetail* v : {listed[i], d == 1 ? imageVolumes[i] : listed[i]}) {
                EXPECT_EQ(v->startSector, mmls[i].first * kScale);
                EXPECT_EQ(v->sectorCount, mmls[i].second * kScale);
                if (want.fsName == "exFAT") {
                    EXPECT_EQ(v->fsCode, FS_CODE_EXFAT);
                    EXPECT_EQ(v->fsName, "exFAT");
                } else {
                    test::ExpectVolumeKind(*v, want);
                }
            }
        }
        FreeDriveList(partitions);
    }
    FreeDriveList(head);
}

// The files of the scan that saved to out: name -> sha256.
std::map<std::string, std::string> SavedFiles(const fs::path& out) {
    std::map<std::string, std::string> saved;
    if (fs::exists(out))
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file() && e.path().extension() == ".txt")
                saved[e.path().filename().string()] = test::Sha256OfFile(e.path());
    return saved;
}

// Each volume (NTFS, FAT32, exFAT: its clusters of 4 KiB sectors) saves each
// file with its bytes: scanned as --volume N in Quick and Advance, from its
// Quick scan saved and loaded again, and as the N-th volume the quick and
// the deep lost-volume search find.
TEST_F(Sectors4KDisk, EachVolumeGivesItsFilesWithTheirBytes) {
    for (const fs::path& disk : s_disks) {
        SCOPED_TRACE(disk.filename().string());
        const std::string image = Quote(disk.string());
        for (size_t i = 0; i < std::size(kPartitions); ++i) {
            SCOPED_TRACE(kPartitions[i].kind);
            const std::string n = std::to_string(i + 1);
            const std::pair<std::string, std::string> runs[] = {
                {"quick", " --volume " + n + " --mode quick"},
                {"advance", " --volume " + n + " --mode advance"},
                {"lost volume, quick search", " --disk --lost-volume " + n + " --mode quick"},
                {"lost volume, deep search", " --disk --lost-volume " + n + " --deep --mode quick"},
            };
            for (const auto& [what, args] : runs) {
                SCOPED_TRACE(what);
                test::TempDir out;
                const test::DriverRun r = RunDiskScan(image + args + " --save " + Quote(out.path().string()));
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(SavedFiles(out.path()), s_files.sha);
            }
            SCOPED_TRACE("saved scan loaded again");
            test::TempDir out;
            const std::string scan = (out.path() / "scan.dat").string();
            test::DriverRun r = RunDiskScan(image + " --volume " + n + " --mode quick --save-scan " + Quote(scan));
            ASSERT_EQ(r.status, 0) << r.err;
            r = RunDiskScan(image + " --load-scan " + Quote(scan) + " --save " + Quote((out.path() / "s").string()));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(SavedFiles(out.path() / "s"), s_files.sha);
        }
    }
}

// The NTFS volume with its boot sector and backup both gone is still listed,
// on the GPT as on the MBR: the partitions keep their numbers, the FAT32
// volume after it saves its files, and the GPT one (whose type names no file
// system) says "Not a valid volume" when it is scanned.
TEST_F(Sectors4KDisk, AVolumeWithoutItsBootSectorsIsStillListed) {
    for (const fs::path& disk : s_disks) {
        SCOPED_TRACE(disk.filename().string());
        test::TempDir tmp;
        const fs::path copy = tmp.path() / disk.filename();
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(disk.string()) + " " + Quote(copy.string())).status, 0);
        std::array<uint8_t, 512> boot{};
        std::ifstream(copy, std::ios::binary)
            .seekg(static_cast<std::streamoff>(kPartitions[0].start * 4096))
            .read(reinterpret_cast<char*>(boot.data()), boot.size());
        const std::vector<char> zeros(4096, 0);
        for (const uint64_t sector : {kPartitions[0].start, kPartitions[0].start + Le(&boot[40], 8)}) {
            std::fstream out(copy, std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(static_cast<std::streamoff>(sector * 4096));
            out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
        const std::string image = Quote(copy.string());
        const test::DriverRun first = RunDiskScan(image + " --volume 1");
        EXPECT_EQ(first.err.find("no such volume"), std::string::npos) << first.err;
        if (disk.filename().string().rfind("gpt", 0) == 0) {
            EXPECT_EQ(first.status, 3);
            EXPECT_NE(first.err.find("Not a valid volume"), std::string::npos) << first.err;
        }
        test::TempDir out;
        const test::DriverRun second = RunDiskScan(image + " --volume 2 --save " + Quote(out.path().string()));
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(SavedFiles(out.path()), s_files.sha);
    }
}

// The quick and the deep search list the three volumes at their places (in
// 512-byte sectors), each once, sized as its boot sector says.
TEST_F(Sectors4KDisk, LostVolumeSearchesPlaceEachVolume) {
    for (const fs::path& disk : s_disks) {
        SCOPED_TRACE(disk.filename().string());
        std::ifstream in(disk, std::ios::binary);
        std::array<uint8_t, 512> ntfs{};
        in.seekg(static_cast<std::streamoff>(kPartitions[0].start * 4096));
        in.read(reinterpret_cast<char*>(ntfs.data()), ntfs.size());
        const std::vector<Listed> want = {
            {kPartitions[0].start * kScale, Le(&ntfs[40], 8) * kScale, "NTFS"},
            {kPartitions[1].start * kScale, kPartitions[1].sectors * kScale, "FAT32"},
            {kPartitions[2].start * kScale, kPartitions[2].sectors * kScale, "exFAT"},
        };
        for (const bool deep : {false, true}) {
            SCOPED_TRACE(deep ? "deep" : "quick");
            EXPECT_EQ(SearchDisk(disk, deep), want);
        }
    }
}

}  // namespace sectors4k
