// A volume's kind and geometry are the same on every path a disk reaches
// the program by: the drive list of an attached image (its device map, and
// the partitions the Disk Image page lists), the volume list of the virtual
// RAID disk the image is striped into, and the volume list of the remote
// agent that serves it. Each (partition type, boot sector) pair of MBR disks
// made by sfdisk and the mkfs tools is checked against fsstat (against the
// type where the first sector is wiped). Then the scans: a FAT32 volume in a
// type-7 partition and FAT12/16 volumes of 4 KiB sectors and one or three
// FATs give their files through each path, and NTFS Raw Recovery
// of a volume whose byte 13 was damaged searches only its free clusters
// through each path, as the boot sector check places its $MFT. A volume whose
// first sector is lost is the volume its backup boot sector describes on
// every path, and Quick and Deleted Recovery give its files.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AgentProcess.h"
#include "FsstatGeometry.h"
#include "LoopDevice.h"
#include "MemberSources.h"
#include "RaidMembers.h"
#include "ScanImageDriver.h"
#include "Sha256.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/RemoteHost.h"
#include "device/DeviceMap.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "raid/RaidDrives.h"
#include "raid/RaidPartitions.h"
#include "raid/VirtualRaidDisk.h"
#include "remote/RemoteAgentClient.h"
#include "scan/ScanInterfaces.h"

// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace morvane::test::volume_kind_paths {

namespace fs = std::filesystem;

DriverRun RunScan(const std::string& args) { return RunDriverBinary(SCAN_IMAGE_PATH, args); }

// One partition of a composed disk: made by mkfs in a file of its own, filled
// by fill (which may make the file system itself), copied to its start;
// with neither, left zero.
struct Part {
    uint64_t start, sectors;
    uint8_t type;
    std::string mkfs;
    std::function<void(const fs::path& volume)> fill = {};
};

// An exFAT volume of the loop device's sector size made in volume; files
// (a shell command run in its root, when given) written through exfat-fuse.
void MakeExfatOnLoop(const fs::path& volume, uint32_t sectorBytes, const std::string& files = "") {
    const LoopDevice loop(volume, sectorBytes);
    ASSERT_TRUE(loop.Attached()) << loop.Why();
    CommandRun r = RunShell("mkfs.exfat -L KIND " + loop.Path());
    ASSERT_EQ(r.status, 0) << r.output;
    if (files.empty()) return;
    const fs::path mnt = volume.parent_path() / "mnt";
    fs::create_directories(mnt);
    // Unmounted in the same command, whatever the writes did; another
    // process may hold the mount a moment.
    r = RunShell("mount.exfat-fuse " + loop.Path() + " " + Quote(mnt.string()) + " >/dev/null && { (cd " +
                 Quote(mnt.string()) + " && " + files + "); s=$?; for i in $(seq 50); do umount " +
                 Quote(mnt.string()) + " && break; sleep 0.1; done; exit $s; }");
    ASSERT_EQ(r.status, 0) << r.output;
}

fs::path MakeDisk(const fs::path& dir, const std::string& name, uint64_t sectors, const std::vector<Part>& parts) {
    const fs::path disk = dir / name;
    fs::remove(disk);  // nothing of an earlier disk of that name stays
    std::string script = "label: dos\\n";
    for (const Part& p : parts) {
        char type[8];
        std::snprintf(type, sizeof type, "%x", p.type);
        script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) + ", type=" + type + "\\n";
    }
    CommandRun r = RunShell("truncate -s " + std::to_string(sectors * 512) + " " + Quote(disk.string()) +
                            " && printf '" + script + "' | sfdisk -q " + Quote(disk.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    for (const Part& p : parts) {
        if (p.mkfs.empty() && !p.fill) continue;
        const fs::path volume = dir / "volume.img";
        fs::remove(volume);
        r = RunShell("truncate -s " + std::to_string(p.sectors * 512) + " " + Quote(volume.string()));
        EXPECT_EQ(r.status, 0) << r.output;
        if (!p.mkfs.empty()) {
            r = RunShell(p.mkfs + " " + Quote(volume.string()) + " >/dev/null 2>&1");
            EXPECT_EQ(r.status, 0) << p.mkfs << "\n" << r.output;
        }
        if (p.fill) p.fill(volume);
        r = RunShell("dd if=" + Quote(volume.string()) + " of=" + Quote(disk.string()) +
                     " bs=512 seek=" + std::to_string(p.start) + " conv=notrunc,sparse status=none");
        EXPECT_EQ(r.status, 0) << r.output;
    }
    return disk;
}

void CopyIn(const fs::path& volume, const fs::path& files, const std::string& names) {
    const CommandRun r = RunShell("export MTOOLS_SKIP_CHECK=1; cd " + Quote(files.string()) + " && mmd -i " +
                                  Quote(volume.string()) + " ::DOCS && mcopy -i " + Quote(volume.string()) + " " +
                                  names + " ::DOCS");
    ASSERT_EQ(r.status, 0) << r.output;
}

// Every volume of a path, in partition order, by disk.
using VolumeLists = std::vector<std::vector<VolumeDetail>>;

VolumeLists ImageDriveList(const std::vector<fs::path>& disks) {
    DeviceMapOptions opt;
    for (const fs::path& d : disks) opt.images.push_back(d.string());
    opt.includeRealDisks = false;
    const DeviceMap map = BuildDeviceMap(opt);
    SetDeviceMap(map);  // the builder reads the volumes' boot sectors through it
    DriveNode* head = nullptr;
    BuildLocalDriveList(map, head, [](uint8_t, DiskIdentity&) { return 0; });
    VolumeLists out(disks.size());
    for (const DriveNode* n = head; n; n = n->next)
        if (const VolumeDetail* v = n->Volume(); v && v->diskByte >= DRIVE_BYTE_FIRST_DISK)
            out[v->diskByte - DRIVE_BYTE_FIRST_DISK].push_back(*v);
    FreeDriveList(head);
    return out;
}

VolumeLists ImagePartitions(const std::vector<fs::path>& disks) {
    VolumeLists out;
    for (const fs::path& d : disks) {
        DriveNode* head = nullptr;
        AddImagePartitions(head, d.string());
        out.emplace_back();
        for (const DriveNode* n = head; n; n = n->next) out.back().push_back(*n->Volume());
        FreeDriveList(head);
    }
    return out;
}

RaidLayoutSpec Raid0() {
    RaidLayoutSpec spec;
    spec.level = RAID_LEVEL_0;
    spec.blockSectors = 128;
    spec.members = 2;
    return spec;
}

// The disk striped as RAID 0 of two members in dir; the --raid text of scan-image.
std::string Stripe(const fs::path& disk, const fs::path& dir, std::vector<std::string>* members = nullptr) {
    const std::vector<std::string> m = WriteRaidMembers(disk.string(), Raid0(), dir.string());
    if (members) *members = m;
    return "0:64:left-sync:" + m.at(0) + "," + m.at(1);
}

VolumeLists RaidVolumeLists(const std::vector<fs::path>& disks, const fs::path& dir) {
    VolumeLists out;
    for (size_t i = 0; i < disks.size(); ++i) {
        std::vector<std::string> members;
        Stripe(disks[i], dir / ("raid" + std::to_string(i)), &members);
        std::string error;
        const auto disk = VirtualRaidDisk::Create(DescribeTestSet(Raid0(), {0, 1}), ImageFileMembers(members), &error);
        EXPECT_TRUE(disk) << error;
        std::vector<RaidVolume> volumes;
        if (disk) ListRaidVolumes(*disk, volumes);
        out.emplace_back();
        for (size_t j = 0; j < volumes.size(); ++j) out.back().push_back(RaidVolumeDetail(volumes[j], j, disk.get()));
    }
    return out;
}

VolumeLists AgentVolumeLists(const AgentProcess& agent, size_t disks) {
    AppState app;
    std::string error;
    EXPECT_TRUE(ConnectRemoteSource(app, agent.HostPort(), 1, error)) << error;
    VolumeLists out(disks);
    for (const DriveNode* n = app.source.m_pDriveList; n; n = n->next) {
        const VolumeDetail* v = n->Volume();
        if (n->kind != NODE_REMOTE_VOLUME || !v) continue;
        const uint32_t index = app.remote.m_pAgentClient->DiskIndexOf(v->diskByte);
        if (index < disks) out[index].push_back(*v);
    }
    ReleaseAgentClient(app);
    FreeDriveList(app.source.m_pDriveList);
    return out;
}

class VolumeKindPaths : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"sfdisk", "mkfs.fat", "mkntfs", "mkfs.exfat", "mcopy", "fsstat", "fls"})
            REQUIRE_TOOL(tool);
        ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    }
    TempDir dir;
};

TEST_F(VolumeKindPaths, EachTypeAndBootSectorPairIsTheSameVolumeOnEveryPath) {
    REQUIRE_TOOL("losetup");
    struct Row {
        Part part;
        const char* byType;  // the kind when the sector is wiped (fsstat reads nothing)
        bool lost = false;   // its first sector wiped after fsstat read it: the backup tells
    };
    const auto exfat4K = [](const fs::path& v) { MakeExfatOnLoop(v, 4096); };
    const std::vector<std::vector<Row>> disks = {
        {{{2048, 81920, 0x07, "mkfs.fat -F 32"}, ""},
         {{83968, 40960, 0x0C, "mkntfs -F -Q -q"}, ""},
         {{124928, 32768, 0x83, "mkfs.fat -F 16"}, ""},
         {{157696, 16384, 0x07, "mkfs.exfat -L KIND"}, ""}},  // fsstat ends on exFAT with a label
        {{{2048, 4096, 0x01, "mkfs.fat -F 12"}, ""},
         {{6144, 16384, 0x0B, ""}, "FAT32"},
         {{22528, 16384, 0x07, ""}, "NTFS"},
         {{38912, 16384, 0x83, ""}, "RAW"}},
        // Volumes whose first sector is lost, in partitions of NTFS's type.
        {{{2048, 81920, 0x07, "mkfs.fat -F 32"}, "", true},
         {{83968, 40960, 0x07, "mkntfs -F -Q -q"}, "", true},
         {{124928, 16384, 0x07, "mkfs.exfat -L KIND"}, "", true},
         {{141312, 16384, 0x07, "", exfat4K}, "", true}},
    };
    std::vector<fs::path> images;
    std::vector<std::vector<VolumeDetail>> want(disks.size());
    for (size_t d = 0; d < disks.size(); ++d) {
        std::vector<Part> parts;
        for (const Row& r : disks[d]) parts.push_back(r.part);
        images.push_back(MakeDisk(dir.path(), "disk" + std::to_string(d) + ".img", 196608, parts));
        for (const Row& r : disks[d]) {
            const FsstatGeometry g = Fsstat(images.back(), r.part.start);
            VolumeDetail v = ExpectedVolumeKind(g);
            if (g.type.empty()) {
                EXPECT_NE(*r.byType, 0) << "fsstat reads nothing at " << r.part.start;
                v.fsName = r.byType;
                v.fsCode = v.fsName == "FAT32" ? FS_CODE_FAT32 : v.fsName == "NTFS" ? FS_CODE_NTFS : FS_CODE_RAW;
            }
            v.startSector = r.part.start;
            v.sectorCount = r.part.sectors;
            want[d].push_back(v);
            if (r.lost) {
                const CommandRun wiped = RunShell("dd if=/dev/zero of=" + Quote(images.back().string()) +
                                                  " bs=512 count=1 conv=notrunc status=none seek=" +
                                                  std::to_string(r.part.start));
                EXPECT_EQ(wiped.status, 0) << wiped.output;
            }
        }
    }
    ASSERT_FALSE(HasFailure());

    std::vector<std::string> served;
    for (const fs::path& image : images) served.push_back(image.string());
    AgentProcess agent(served, (dir.path() / "sandbox").string());
    ASSERT_TRUE(agent.Running()) << agent.Error();
    const std::map<std::string, VolumeLists> paths = {
        {"image drive list", ImageDriveList(images)},
        {"image partitions", ImagePartitions(images)},
        {"RAID volume list", RaidVolumeLists(images, dir.path())},
        {"agent volume list", AgentVolumeLists(agent, images.size())},
    };
    for (const auto& [path, lists] : paths) {
        SCOPED_TRACE(path);
        ASSERT_EQ(lists.size(), want.size());
        for (size_t d = 0; d < want.size(); ++d) {
            std::vector<VolumeDetail> expected = want[d];
            // The Disk Image page and the agent list no volume of no file system (RAW).
            if (path == "image partitions" || path == "agent volume list")
                std::erase_if(expected, [](const auto& v) { return v.fsCode == FS_CODE_RAW; });
            ASSERT_EQ(lists[d].size(), expected.size()) << "disk " << d;
            for (size_t i = 0; i < expected.size(); ++i) {
                SCOPED_TRACE("disk " + std::to_string(d) + " volume at " + std::to_string(expected[i].startSector));
                EXPECT_EQ(lists[d][i].startSector, expected[i].startSector);
                EXPECT_EQ(lists[d][i].sectorCount, expected[i].sectorCount);
                ExpectVolumeKind(lists[d][i], expected[i]);
            }
        }
    }
}

// scan-image's words for volume 1 of image on each path: the image, the
// image striped into a RAID 0 set in dir, the agent serving it.
std::map<std::string, std::string> VolumeOnEveryPath(const fs::path& image, const fs::path& dir,
                                                     const AgentProcess& agent) {
    return {
        {"image", Quote(image.string()) + " --volume 1"},
        {"RAID", "--raid " + Quote(Stripe(image, dir / "raid")) + " --volume 1"},
        {"agent", "--remote " + agent.HostPort() + " --volume 1"},
    };
}

// The listing of a scan: its lines, in a set.
std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
}

// FAT volumes whose partition type or boot sector say more than a FAT32 of
// 512-byte sectors and two FATs usually does give their files, as fls lists
// them, through each path: FAT32 in a type-7 partition; FAT16 formatted for
// 4 KiB sectors with three FATs; FAT12 of 4 KiB sectors and one FAT.
TEST_F(VolumeKindPaths, FatVolumesGiveTheirFilesOnEveryPath) {
    const fs::path files = dir.path() / "files";
    fs::create_directories(files);
    std::map<std::string, std::string> written;  // name -> sha256
    for (int i = 0; i < 4; ++i) {
        std::string data;
        for (int k = 0; k < 700 * (i + 1); ++k) data += "file" + std::to_string(i) + ":" + std::to_string(k) + ";";
        const std::string name = "F" + std::to_string(i) + ".TXT";
        std::ofstream(files / name, std::ios::binary) << data;
        written[name] = Sha256Hex({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    }
    // Each volume no larger than its kind needs (FAT32 of 512-byte
    // clusters, FAT16 of 4 KiB ones past 4 085 clusters): every path
    // scans each of them three times, Advance Search sector by sector.
    const struct {
        uint8_t type;
        const char* mkfs;
        uint64_t sectors;
    } rows[] = {{0x07, "mkfs.fat -F 32", 81920},
                {0x06, "mkfs.fat -F 16 -S 4096 -s 1 -f 3", 40960},
                {0x01, "mkfs.fat -F 12 -S 4096 -f 1", 32768}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mkfs);
        const fs::path rowDir = dir.path() / std::to_string(&row - rows);
        fs::create_directories(rowDir);
        const fs::path image = MakeDisk(rowDir, "disk.img", 2048 + row.sectors + 2048,
                                        {{2048, row.sectors, row.type, row.mkfs, [&](const fs::path& v) {
                                              CopyIn(v, files, "F0.TXT F1.TXT F2.TXT F3.TXT");
                                          }}});
        ASSERT_FALSE(HasFailure());
        // fls's files of the volume, as the driver lists them.
        std::set<std::string> fls;
        std::istringstream listed(RunCommand("fls -r -p -o 2048 " + Quote(image.string())));
        for (std::string line; std::getline(listed, line);)
            if (line.find("DOCS/F") != std::string::npos) fls.insert(line.substr(line.find("DOCS/F")));
        ASSERT_EQ(fls.size(), written.size());

        AgentProcess agent({image.string()}, (rowDir / "sandbox").string());
        ASSERT_TRUE(agent.Running()) << agent.Error();
        const std::map<std::string, std::string> sources = VolumeOnEveryPath(image, rowDir, agent);
        for (const auto& [path, source] : sources) {
            SCOPED_TRACE(path);
            for (const char* mode : {"quick", "advance"}) {
                SCOPED_TRACE(mode);
                const DriverRun r = RunScan(source + " --mode " + mode);
                EXPECT_EQ(r.status, 0) << r.err;
                std::set<std::string> found;
                for (const std::string& line : Lines(r.out))
                    if (line.find("DOCS/F") != std::string::npos) found.insert(line.substr(line.find("DOCS/F")));
                EXPECT_EQ(found, fls);
            }
            const fs::path out = rowDir / ("saved-" + path);
            const DriverRun saved = RunScan(source + " --mode quick --save " + Quote(out.string()));
            EXPECT_EQ(saved.status, 0) << saved.err;
            std::map<std::string, std::string> got;
            if (fs::exists(out))
                for (const auto& e : fs::recursive_directory_iterator(out))
                    if (e.is_regular_file() && e.path().extension() == ".TXT")
                        got[e.path().filename().string()] = Sha256OfFile(e.path());
            EXPECT_EQ(got, written);
        }
    }
}

// An NTFS volume whose byte 13 was damaged (16 sectors a cluster for 8):
// the boot sector check finds the cluster size that places its $MFT record,
// and Raw Recovery through every path searches the free clusters that
// $Bitmap gives: it finds the ZIP archive written into a free cluster, not
// the live one (which a search of every sector would find too).
TEST_F(VolumeKindPaths, NtfsRawRecoveryOfADamagedByteThirteenSearchesTheFreeClustersOnEveryPath) {
    REQUIRE_TOOL("ntfscp");
    REQUIRE_TOOL("blkstat");
    REQUIRE_TOOL("python3");
    const fs::path live = dir.path() / "live.zip", loose = dir.path() / "loose.zip";
    // Two archives of different sizes, their bytes fixed (no clock in them).
    const CommandRun zips = RunShell(
        "python3 -c \"import zipfile\n"
        "for path, n in (('" +
        live.string() + "', 40), ('" + loose.string() +
        "', 9)):\n"
        "    with zipfile.ZipFile(path, 'w') as z:\n"
        "        z.writestr(zipfile.ZipInfo('a.txt', (2020, 1, 2, 3, 4, 6)), 'kind of volume ' * 97 * n)\n\"");
    ASSERT_EQ(zips.status, 0) << zips.output;
    constexpr uint64_t kStart = 2048, kLooseCluster = 11000;  // 4 KiB clusters
    const fs::path image = MakeDisk(dir.path(), "disk.img", 131072,
                                    {{kStart, 100000, 0x07, "mkntfs -F -Q -q -c 4096", [&](const fs::path& v) {
                                          const CommandRun r = RunShell("ntfscp -f " + Quote(v.string()) + " " +
                                                                        Quote(live.string()) + " /live.zip");
                                          ASSERT_EQ(r.status, 0) << r.output;
                                      }}});
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(RunCommand("blkstat -o " + std::to_string(kStart) + " " + Quote(image.string()) + " " +
                         std::to_string(kLooseCluster))
                  .find("Not Allocated"),
              std::string::npos);
    const CommandRun placed = RunShell("dd if=" + Quote(loose.string()) + " of=" + Quote(image.string()) +
                                       " bs=512 seek=" + std::to_string(kStart + kLooseCluster * 8) +
                                       " conv=notrunc status=none && printf '\\020' | dd of=" + Quote(image.string()) +
                                       " bs=1 seek=" + std::to_string(kStart * 512 + 13) + " conv=notrunc status=none");
    ASSERT_EQ(placed.status, 0) << placed.output;
    const std::string looseLine = "f\traw\t" + std::to_string(fs::file_size(loose)) + "\tzip/";

    AgentProcess agent({image.string()}, (dir.path() / "sandbox").string());
    ASSERT_TRUE(agent.Running()) << agent.Error();
    const std::map<std::string, std::string> sources = VolumeOnEveryPath(image, dir.path(), agent);
    for (const auto& [path, source] : sources) {
        SCOPED_TRACE(path);
        const DriverRun r = RunScan(source + " --mode raw");
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> archives;
        for (const std::string& line : Lines(r.out))
            if (line.rfind("f\traw\t", 0) == 0) archives.push_back(line);
        ASSERT_EQ(archives.size(), 1u) << r.out;
        EXPECT_EQ(archives[0].rfind(looseLine, 0), 0u) << archives[0];
    }
}

// Volumes whose first sector is lost, each alone on an MBR disk that ends
// with it (so that the sector range of --start-sector is the partition):
// exFAT of 512-byte and 4 KiB sectors, FAT32, NTFS, with files written by
// the file system's tools and one deleted. Quick and Deleted Recovery through
// the image's volume and through its sector range list the live files fls
// lists on the sound disk, and the lines they list on the sound disk (the
// deleted file's first letter aside: a FAT entry loses it); Quick saves each
// written file with its bytes.
TEST_F(VolumeKindPaths, AVolumeWhoseFirstSectorIsLostGivesItsFilesByItsBackup) {
    for (const char* tool : {"losetup", "mount.exfat-fuse", "ntfs-3g", "mmd"}) REQUIRE_TOOL(tool);
    const fs::path files = dir.path() / "files";
    fs::create_directories(files / "d");
    std::map<std::string, std::string> written;  // path -> sha256
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, size_t>>{
             {"a.txt", 6}, {"d/b.bin", 100000}, {"gone.bin", 5000}}) {
        std::string data;
        for (size_t k = 0; data.size() < bytes; ++k) data += std::to_string(k * 7919 % 10007) + ",";
        data.resize(bytes);
        std::ofstream(files / name, std::ios::binary) << data;
        if (name != "gone.bin") written[name] = Sha256OfFile(files / name);
    }
    const std::string from = Quote(files.string());
    // Copies the files in and deletes gone.bin, in the mounted root.
    const std::string copyIn = "cp -r " + from + "/. . && sync && rm gone.bin";
    const auto mounted = [&](const std::string& mount, const fs::path& volume) {
        const fs::path mnt = volume.parent_path() / "mnt";
        fs::create_directories(mnt);
        const CommandRun r = RunShell(mount + " " + Quote(volume.string()) + " " + Quote(mnt.string()) + " && { (cd " +
                                      Quote(mnt.string()) + " && " + copyIn + "); s=$?; umount " +
                                      Quote(mnt.string()) + "; exit $s; }");
        ASSERT_EQ(r.status, 0) << r.output;
    };
    struct Case {
        const char* name;
        uint64_t sectors;
        uint8_t type;
        std::string mkfs;
        std::function<void(const fs::path&)> fill;
    };
    const std::string mtools = "export MTOOLS_SKIP_CHECK=1; cd " + from + " && ";
    const Case cases[] = {
        {"exFAT", 40960, 0x07, "", [&](const fs::path& v) { MakeExfatOnLoop(v, 512, copyIn); }},
        {"exFAT of 4 KiB sectors", 40960, 0x07, "", [&](const fs::path& v) { MakeExfatOnLoop(v, 4096, copyIn); }},
        {"FAT32", 81920, 0x0C, "mkfs.fat -F 32",
         [&](const fs::path& v) {
             const std::string i = " -i " + Quote(v.string());
             const CommandRun r = RunShell(mtools + "mmd" + i + " ::d && mcopy" + i + " a.txt gone.bin :: && mcopy" + i +
                                           " d/b.bin ::d && mdel" + i + " ::gone.bin");
             ASSERT_EQ(r.status, 0) << r.output;
         }},
        {"NTFS", 40960, 0x07, "mkntfs -F -Q -q", [&](const fs::path& v) { mounted("ntfs-3g", v); }},
    };
    constexpr uint64_t kStart = 2048;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path sound = MakeDisk(dir.path(), "sound.img", kStart + c.sectors,
                                        {{kStart, c.sectors, c.type, c.mkfs, c.fill}});
        ASSERT_FALSE(HasFailure());
        // fls's live files and folders, as the driver lists them.
        std::set<std::string> fls;
        std::istringstream listed(RunCommand("fls -r -p -o " + std::to_string(kStart) + " " + Quote(sound.string())));
        for (std::string line; std::getline(listed, line);) {
            const size_t tab = line.find('\t');
            const std::string path = tab == std::string::npos ? "" : line.substr(tab + 1);
            if (line.find(" * ") != std::string::npos || path.empty() || path.find('$') != std::string::npos ||
                path.find("(Volume Label Entry)") != std::string::npos)
                continue;
            fls.insert((line[0] == 'd' ? "d\t" : "f\t") + path);
        }
        ASSERT_EQ(fls, (std::set<std::string>{"f\ta.txt", "d\td", "f\td/b.bin"}));
        // The lines of a listing, the deleted file's first letter left out.
        const auto listing = [](const std::string& out) {
            std::set<std::string> lines;
            for (std::string line : Lines(out)) {
                const size_t name = line.rfind('\t') + 1;
                if (line.find("\tdeleted\t") != std::string::npos && name < line.size()) line[name] = '?';
                lines.insert(line);
            }
            return lines;
        };
        std::map<std::string, std::set<std::string>> onSound;  // mode -> lines
        for (const char* mode : {"quick", "deleted"}) {
            const DriverRun r = RunScan(Quote(sound.string()) + " --volume 1 --mode " + mode);
            EXPECT_EQ(r.status, 0) << r.err;
            onSound[mode] = listing(r.out);
            EXPECT_EQ(onSound[mode].count("f\tdeleted\t5000\t?one.bin"), 1u) << r.out;
        }

        const fs::path lost = dir.path() / "lost.img";
        fs::copy_file(sound, lost, fs::copy_options::overwrite_existing);
        const CommandRun wiped = RunShell("dd if=/dev/zero of=" + Quote(lost.string()) + " bs=512 count=1 seek=" +
                                          std::to_string(kStart) + " conv=notrunc status=none");
        ASSERT_EQ(wiped.status, 0) << wiped.output;
        for (const std::string& where : std::vector<std::string>{" --volume 1", " --start-sector " + std::to_string(kStart)}) {
            SCOPED_TRACE(where);
            for (const char* mode : {"quick", "deleted"}) {
                SCOPED_TRACE(mode);
                const DriverRun r = RunScan(Quote(lost.string()) + where + " --mode " + mode);
                EXPECT_EQ(r.status, 0) << r.err;
                const std::set<std::string> lines = listing(r.out);
                EXPECT_EQ(lines, onSound[mode]);
                std::set<std::string> live;
                for (const std::string& line : lines) {
                    const std::string path = line.substr(line.rfind('\t') + 1);
                    if (line.find("\tlive\t") != std::string::npos && path.find('$') == std::string::npos)
                        live.insert(line.substr(0, 1) + "\t" + path);
                }
                EXPECT_EQ(live, std::string(mode) == "quick" ? fls : std::set<std::string>{});
            }
        }
        const fs::path out = dir.path() / (std::string("saved-") + c.name);
        const DriverRun saved = RunScan(Quote(lost.string()) + " --volume 1 --mode quick --save " + Quote(out.string()));
        EXPECT_EQ(saved.status, 0) << saved.err;
        for (const auto& [name, sha] : written) EXPECT_EQ(fs::exists(out / name) ? Sha256OfFile(out / name) : "", sha) << name;
    }
}

}  // namespace morvane::test::volume_kind_paths
