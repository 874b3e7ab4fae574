// A RAID set of 4 KiB-sector disks: a disk image with a GPT written by sfdisk
// on a loop device of 4 KiB sectors, holding NTFS (ntfscp's files), FAT32
// (mcopy's files) and exFAT (files copied through exfat-fuse), each
// formatted on a loop device of 4 KiB sectors, is striped into member
// images (RAID 0 and RAID 5). The virtual disk's table is read in 4 KiB
// sectors: its volumes are listed where mmls -b 4096 puts them on the
// assembled image, of their kinds, and scan-image --raid saves their files
// with their bytes. Members on block devices state their sector size: the
// set takes it, and members that state different sizes are refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "LoopDevice.h"
#include "MemberSources.h"
#include "RaidMembers.h"
#include "ScanImageDriver.h"
#include "Sha256.h"
#include "TestPaths.h"
#include "raid/RaidDrives.h"
#include "raid/RaidPartitions.h"
#include "raid/VirtualRaidDisk.h"

// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace morvane::test::raid_sectors_4k {

namespace fs = std::filesystem;

// The partitions, in 4 KiB sectors: NTFS, FAT32 (enough clusters for FAT32), exFAT.
struct Partition {
    uint64_t start, sectors;
    const char* kind;
};
constexpr Partition kPartitions[] = {{256, 2048, "NTFS"}, {2304, 67584, "FAT32"}, {69888, 4096, "exFAT"}};
constexpr uint64_t kDiskBytes = 74240ull * 4096;
constexpr uint64_t kScale = 4096 / 512;

// The assembled disk in dir, its volumes holding the files of files; empty
// with the reason in why when it cannot be made here.
fs::path MakeDisk(const fs::path& dir, const fs::path& files, std::string& why) {
    const fs::path disk = dir / "assembled-4k.img";
    std::ofstream(disk).close();
    fs::resize_file(disk, kDiskBytes);
    std::string script = "label: gpt\\n";
    for (const Partition& p : kPartitions)
        script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) + "\\n";
    {
        const LoopDevice whole(disk, 4096);
        if (!whole.Attached()) {
            why = whole.Why();
            return {};
        }
        const CommandRun r = RunShell("printf '" + script + "' | sfdisk -q --no-reread " + whole.Path() + " 2>&1");
        if (r.status != 0) {
            why = "sfdisk: " + r.output;
            return {};
        }
    }
    const std::string f = Quote(files.string());
    const std::string mnt = Quote((dir / "mnt").string());
    const std::string commands[] = {
        "mkntfs -F -Q -q {} && ntfscp -f {} " + f + "/a.txt /a.txt && ntfscp -f {} " + f + "/b.txt /b.txt",
        "mkfs.fat -F 32 {} && MTOOLS_SKIP_CHECK=1 mcopy -i {} " + f + "/a.txt " + f + "/b.txt ::",
        // The mount goes before the loop device does, whether the copy worked or not.
        "mkfs.exfat -L RAID4K {} && mkdir -p " + mnt + " && mount.exfat-fuse {} " + mnt + " && { cp " + f + "/a.txt " +
            f + "/b.txt " + mnt + "; r=$?; umount " + mnt + " || umount -l " + mnt + "; exit $r; }",
    };
    for (size_t i = 0; i < std::size(kPartitions); ++i) {
        // Each volume formatted in a file of its own, then copied to its place.
        const fs::path volume = dir / "volume.img";
        std::ofstream(volume).close();
        fs::resize_file(volume, kPartitions[i].sectors * 4096);
        {
            const LoopDevice loop(volume, 4096);
            std::string cmd = commands[i];
            for (size_t at; (at = cmd.find("{}")) != std::string::npos;) cmd.replace(at, 2, loop.Path());
            const CommandRun r = RunShell("(" + cmd + ") 2>&1");
            if (!loop.Attached() || r.status != 0) {
                why = "cannot format " + std::string(kPartitions[i].kind) + ": " + loop.Why() + r.output;
                return {};
            }
        }
        const CommandRun r = RunShell("dd if=" + Quote(volume.string()) + " of=" + Quote(disk.string()) +
                                      " bs=4096 seek=" + std::to_string(kPartitions[i].start) +
                                      " conv=notrunc,sparse status=none 2>&1");
        fs::remove(volume);
        if (r.status != 0) {
            why = "dd: " + r.output;
            return {};
        }
    }
    return disk;
}

// mmls -b 4096's data partitions: start and length in 4 KiB sectors.
std::vector<std::pair<uint64_t, uint64_t>> Mmls(const fs::path& disk) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    std::istringstream in(RunCommand("mmls -b 4096 " + Quote(disk.string())));
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string slot, kind;
        uint64_t start = 0, end = 0, length = 0;
        if (f >> slot >> kind >> start >> end >> length && kind != "Meta" && kind != "-------")
            out.emplace_back(start, length);
    }
    return out;
}

class RaidSectors4K : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<TempDir>();
        const fs::path files = s_dir->path() / "files";
        fs::create_directories(files);
        std::string b;
        for (int k = 0; k < 9000; ++k) b += "line " + std::to_string(k) + " of a file on a RAID of 4 KiB sectors\n";
        const std::map<std::string, std::string> contents = {{"a.txt", "a small file\n"}, {"b.txt", b}};
        for (const auto& [name, data] : contents) {
            std::ofstream(files / name, std::ios::binary) << data;
            s_sha[name] = Sha256Hex({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
        }
        if (::geteuid() != 0) {
            s_why = "needs root to attach loop devices";
            return;
        }
        for (const char* tool :
             {"losetup", "sfdisk", "mkntfs", "ntfscp", "mkfs.fat", "mcopy", "mkfs.exfat", "mount.exfat-fuse", "mmls"})
            if (!HaveTool(tool)) s_why += std::string(tool) + " is not installed; ";
        if (s_why.empty()) s_disk = MakeDisk(s_dir->path(), files, s_why);
    }
    static void TearDownTestSuite() { s_dir.reset(); }
    void SetUp() override {
        if (!s_why.empty()) {
            if (UnderCi()) FAIL() << s_why;
            GTEST_SKIP() << s_why;
        }
        ASSERT_FALSE(s_disk.empty());
    }

    static std::unique_ptr<TempDir> s_dir;
    static fs::path s_disk;
    static std::map<std::string, std::string> s_sha;  // name -> sha256
    static std::string s_why;
};

std::unique_ptr<TempDir> RaidSectors4K::s_dir;
fs::path RaidSectors4K::s_disk;
std::map<std::string, std::string> RaidSectors4K::s_sha;
std::string RaidSectors4K::s_why;

// Each set's virtual disk lists the volumes where mmls -b 4096 puts them on
// the assembled image, of their kinds, and each volume's files are saved
// with their bytes.
TEST_F(RaidSectors4K, VolumesAreListedInTheDisksSectorsAndGiveTheirFiles) {
    const auto mmls = Mmls(s_disk);
    ASSERT_EQ(mmls.size(), std::size(kPartitions));
    RaidLayoutSpec raid0;
    raid0.level = RAID_LEVEL_0;
    raid0.members = 3;
    RaidLayoutSpec raid5;
    raid5.members = 3;
    for (const RaidLayoutSpec& spec : {raid0, raid5}) {
        SCOPED_TRACE(RaidLayoutName(spec));
        const fs::path setDir = s_dir->path() / RaidLayoutName(spec);
        const std::vector<std::string> members = WriteRaidMembers(s_disk.string(), spec, setDir.string());

        std::string error;
        const RaidSetState set = DescribeTestSet(spec, {0, 1, 2}, &error);
        ASSERT_TRUE(error.empty()) << error;
        const auto disk = VirtualRaidDisk::Create(set, ImageFileMembers(members), &error);
        ASSERT_TRUE(disk) << error;
        EXPECT_EQ(disk->SectorSize(), 4096u);
        std::vector<RaidVolume> volumes;
        ListRaidVolumes(*disk, volumes);
        ASSERT_EQ(volumes.size(), mmls.size());
        for (size_t i = 0; i < volumes.size(); ++i) {
            SCOPED_TRACE(kPartitions[i].kind);
            EXPECT_EQ(volumes[i].llStartSector, mmls[i].first * kScale);
            EXPECT_EQ(volumes[i].llSectorCount, mmls[i].second * kScale);
            EXPECT_EQ(RaidVolumeDetail(volumes[i], i, disk.get()).fsName, kPartitions[i].kind);
        }

        std::string spec0 = (spec.level == RAID_LEVEL_0 ? "0" : "5") + std::string(":64:left-async:");
        for (size_t m = 0; m < members.size(); ++m) spec0 += (m ? "," : "") + members[m];
        for (size_t i = 0; i < std::size(kPartitions); ++i) {
            SCOPED_TRACE(kPartitions[i].kind);
            const fs::path out = setDir / ("saved-" + std::to_string(i + 1));
            const DriverRun r = RunDriverBinary(SCAN_IMAGE_PATH, "--raid " + Quote(spec0) + " --volume " +
                                                                     std::to_string(i + 1) + " --mode quick --save " +
                                                                     Quote(out.string()));
            EXPECT_EQ(r.status, 0) << r.err;
            std::map<std::string, std::string> saved;
            if (fs::exists(out))
                for (const auto& e : fs::recursive_directory_iterator(out))
                    if (e.is_regular_file() && s_sha.count(e.path().filename().string()))
                        saved[e.path().filename().string()] = Sha256OfFile(e.path());
            EXPECT_EQ(saved, s_sha);
        }
        fs::remove_all(setDir);
    }
}

// Members on block devices state their logical sector size: members of
// 4 KiB sectors make a disk of 4 KiB sectors even where nothing on it tells
// (zeros), and members of 4 KiB and 512-byte sectors make no disk, with the
// reason.
TEST_F(RaidSectors4K, MembersThatStateTheirSectorSizeMustAgree) {
    const struct {
        uint32_t sizes[3];
        uint32_t disk;  // 0: refused
    } rows[] = {{{4096, 4096, 4096}, 4096}, {{4096, 512, 4096}, 0}};
    RaidLayoutSpec spec;
    spec.level = RAID_LEVEL_0;
    spec.members = 3;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.sizes[0]) + "/" + std::to_string(row.sizes[1]) + "/" +
                     std::to_string(row.sizes[2]));
        std::vector<std::unique_ptr<LoopDevice>> loops;
        std::vector<std::string> devices;
        for (int m = 0; m < 3; ++m) {
            const fs::path member = s_dir->path() / ("zero-member-" + std::to_string(m) + ".img");
            std::ofstream(member).close();
            fs::resize_file(member, 1 << 20);
            loops.push_back(std::make_unique<LoopDevice>(member, row.sizes[m]));
            ASSERT_TRUE(loops.back()->Attached()) << loops.back()->Why();
            devices.push_back(loops.back()->Path());
        }
        std::string error;
        const auto disk = VirtualRaidDisk::Create(DescribeTestSet(spec, {0, 1, 2}), ImageFileMembers(devices), &error);
        if (row.disk == 0) {
            EXPECT_FALSE(disk);
            EXPECT_NE(error.find("different sector sizes"), std::string::npos) << error;
        } else {
            ASSERT_TRUE(disk) << error;
            EXPECT_EQ(disk->SectorSize(), row.disk);
        }
    }
}

}  // namespace morvane::test::raid_sectors_4k
