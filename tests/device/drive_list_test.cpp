// The drive-list builders: the local list over a device map, and the
// partitions of a disk image (MBR with extended partitions) checked against
// sfdisk/partx.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../formats/NtfsBootTable.h"
#include "TestPaths.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/DeviceMap.h"

namespace morvane {
namespace {

std::vector<const DriveNode*> Nodes(const DriveNode* head) {
    std::vector<const DriveNode*> out;
    for (; head; head = head->next) out.push_back(head);
    return out;
}

struct ListGuard {
    DriveNode* head = nullptr;
    ~ListGuard() { FreeDriveList(head); }
};

// A machine with 30 fixed and 2 removable disks, and five volumes. Their
// devices do not exist: no boot sector can be read, so each volume's MBR type
// gives its kind, whatever libblkid said of it.
DeviceMap FakeMachine() {
    DeviceMap map;
    for (int n = 0; n < 32; ++n) {
        DiskEntry d;
        d.driveByte = static_cast<uint8_t>(0x80 + n);
        d.devicePath = "/nonexistent/disk" + std::to_string(n);
        d.removable = n < 2;
        d.sizeBytes = (uint64_t{1} << 30) * (n + 1);
        d.model = "Model" + std::to_string(n);
        map.disks.push_back(d);
    }
    auto vol = [&](uint8_t slot, uint8_t parent, uint8_t partitionType, const char* probed, const char* label,
                   uint64_t start, uint64_t size, bool removable) {
        VolumeEntry v;
        v.slot = slot;
        v.parentDiskByte = parent;
        v.devicePath = "/nonexistent/vol" + std::to_string(slot);
        v.startOnDisk = start;
        v.sizeBytes = size;
        v.partitionType = partitionType;
        v.fsType = probed;
        v.label = label;
        v.removable = removable;
        map.volumes.push_back(v);
    };
    vol(0, 0x82, 0x0C, "vfat", "DATA", 2048 * 512, 64ull << 20, false);
    vol(1, 0x82, 0x07, "ntfs", "", 133120ull * 512, 32ull << 20, false);
    vol(2, 0x83, 0x83, "ext4", "root", 2048 * 512, 700 * 1024, false);
    vol(3, 0x80, 0x07, "exfat", "STICK", 0, 1ull << 30, true);  // an exFAT stick's type: NTFS's
    vol(4, 0, 0x06, "ntfs", "", 0, 16ull << 20, false);         // no parent disk (dm/md)
    return map;
}

TEST(BuildLocalDriveList, OrderKindsAndDiskLimits) {
    DeviceMap map = FakeMachine();
    SetDeviceMap(map);  // the builder's boot-sector reads go nowhere
    std::vector<uint8_t> identityCalls;
    auto reader = [&](uint8_t byte, DiskIdentity& id) {
        identityCalls.push_back(byte);
        id.model = "M" + std::to_string(byte);
        return 1;
    };
    ListGuard list;
    DriveListCounts counts = BuildLocalDriveList(map, list.head, reader);
    EXPECT_EQ(counts.fixedDiskCount, 30);
    EXPECT_EQ(counts.removableDiskCount, 2);

    auto nodes = Nodes(list.head);
    // Fixed disks 2..23, then removable 0 and 1, then five volumes.
    ASSERT_EQ(nodes.size(), 22u + 2u + 5u);
    for (int i = 0; i < 22; ++i) {
        EXPECT_EQ(nodes[i]->kind, NODE_FIXED_DISK);
        EXPECT_EQ(nodes[i]->id, 0x82 + i);
        ASSERT_NE(nodes[i]->Disk(), nullptr);
        EXPECT_TRUE(nodes[i]->Disk()->identity.has_value());
    }
    EXPECT_EQ(identityCalls.size(), 22u);  // removable disks are not asked
    for (int i = 22; i < 24; ++i) {
        EXPECT_EQ(nodes[i]->kind, NODE_REMOVABLE_DISK);
        EXPECT_FALSE(nodes[i]->Disk()->identity.has_value());
    }
    const DiskDetail* d2 = nodes[0]->Disk();
    EXPECT_EQ(d2->driveByte, 0x82);
    EXPECT_EQ(d2->sectorCount, 3ull * (1u << 30) / 512);
    EXPECT_EQ(d2->sizeText, "3.00 GB");
    EXPECT_EQ(d2->driveLetters, "Drive: /nonexistent/vol0 /nonexistent/vol1 ");
    EXPECT_EQ(d2->identity->model, "M130");

    const VolumeDetail* fat32 = nodes[24]->Volume();
    ASSERT_NE(fat32, nullptr);
    EXPECT_EQ(nodes[24]->kind, NODE_VOLUME);
    EXPECT_EQ(nodes[24]->id, 257);
    EXPECT_EQ(fat32->fsName, "FAT32");
    EXPECT_EQ(fat32->fsCode, FS_CODE_FAT32);
    EXPECT_EQ(fat32->label, "DATA");
    EXPECT_EQ(fat32->typeText, "FIXED");
    EXPECT_EQ(fat32->diskByte, 0x82);
    EXPECT_EQ(fat32->multiExtent, 0);
    EXPECT_EQ(fat32->startSector, 2048u);
    EXPECT_EQ(fat32->sectorCount, (64u << 20) / 512);
    EXPECT_EQ(fat32->endSector, 2048u + (64u << 20) / 512);

    const VolumeDetail* ntfs = nodes[25]->Volume();
    EXPECT_EQ(ntfs->fsCode, FS_CODE_NTFS);
    EXPECT_EQ(ntfs->label, "Local Disk");
    EXPECT_EQ(ntfs->startSector, 133120u);

    // A file system the program does not read is listed as RAW.
    EXPECT_EQ(nodes[26]->kind, NODE_RAW_VOLUME);
    EXPECT_EQ(nodes[26]->Volume()->fsName, "RAW");
    EXPECT_EQ(nodes[26]->Volume()->fsCode, FS_CODE_RAW);
    EXPECT_EQ(nodes[26]->Volume()->sizeText, "700.00 KB");

    const VolumeDetail* stick = nodes[27]->Volume();
    EXPECT_EQ(stick->typeText, "REMOVABLE");
    EXPECT_EQ(stick->diskByte, 3);  // read through the volume itself
    EXPECT_EQ(stick->fsCode, FS_CODE_NTFS);
    EXPECT_EQ(stick->sizeText, "1.00 GB");

    const VolumeDetail* spanned = nodes[28]->Volume();
    EXPECT_EQ(spanned->multiExtent, 1);
    EXPECT_EQ(spanned->startSector, 0u);
    EXPECT_EQ(spanned->diskByte, 4);
    EXPECT_EQ(spanned->fsCode, FS_CODE_FAT16);  // boot sector unreadable: the type decides, not the probe

    EXPECT_EQ(nodes.back()->id, 261);
    // A rebuild numbers volumes from 257 again.
    ListGuard again;
    BuildLocalDriveList(map, again.head, reader);
    EXPECT_EQ(Nodes(again.head)[24]->id, 257);
}

// ---- images made with sfdisk -----------------------------------------------------

bool HaveTool(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string MakeImage(const test::TempDir& dir, const std::string& name, int sizeMiB, const std::string& script) {
    std::string img = (dir.path() / name).string();
    std::string cmd = "truncate -s " + std::to_string(sizeMiB) + "M '" + img + "' && printf '" + script +
                      "' | sfdisk -q '" + img + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return img;
}

// Starts and sizes of the data partitions as partx reads them (containers excluded).
std::vector<std::pair<uint64_t, uint64_t>> PartxData(const std::string& img) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    std::istringstream in(Run("partx -g -o START,SECTORS,TYPE '" + img + "'"));
    uint64_t start, sectors;
    std::string type;
    while (in >> start >> sectors >> type)
        if (type != "0x5" && type != "0xf" && type != "0x85") out.emplace_back(start, sectors);
    return out;
}

void PatchBytes(const std::string& img, uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(AddImagePartitions, ExtendedWithThreeLogicalFat32MatchesPartx) {
    if (!HaveTool("sfdisk") || !HaveTool("partx")) SKIP_UNLESS_CI() << "sfdisk/partx not installed";
    test::TempDir dir;
    const std::string img = MakeImage(dir, "ext.img", 64,
                                      "label: dos\\nstart=2048, size=16384, type=c\\nstart=18432, type=5\\n"
                                      "size=8192, type=b\\nsize=8192, type=b\\nsize=8192, type=b\\n");
    ASSERT_FALSE(img.empty());
    auto expected = PartxData(img);
    ASSERT_EQ(expected.size(), 4u);

    ListGuard list;
    auto* disk = new DriveNode;
    disk->id = 0x80;
    disk->detail = DiskDetail{};
    AppendDriveNode(list.head, disk);
    EXPECT_EQ(AddImagePartitions(list.head, img), 4);
    auto nodes = Nodes(list.head);
    ASSERT_EQ(nodes.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        const DriveNode* n = nodes[i + 1];
        const VolumeDetail* v = n->Volume();
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(n->kind, NODE_IMAGE_VOLUME);
        EXPECT_EQ(n->id, 0x81 + i);
        EXPECT_EQ(n->imagePath, img);
        EXPECT_EQ(v->rootPath, "IMG_Volume " + std::to_string(i + 1));
        EXPECT_EQ(v->startSector, expected[i].first) << i;
        EXPECT_EQ(v->sectorCount, expected[i].second) << i;
        EXPECT_EQ(v->endSector, expected[i].first + expected[i].second);
        EXPECT_EQ(v->fsCode, FS_CODE_FAT32);
        EXPECT_EQ(v->fsName, "FAT32");
        EXPECT_EQ(v->label, "Local DiskImage");
        EXPECT_EQ(v->typeText, "FIXED_IMG");
        EXPECT_EQ(v->diskByte, 0);
    }
    EXPECT_EQ(nodes[1]->Volume()->sizeText, "8.00 MB");
    // A second call numbers its volumes from 1 again.
    EXPECT_EQ(AddImagePartitions(list.head, img), 4);
    EXPECT_EQ(Nodes(list.head)[5]->Volume()->rootPath, "IMG_Volume 1");
}

TEST(AddImagePartitions, TypeSevenIsDecidedByItsBootSector) {
    if (!HaveTool("sfdisk")) SKIP_UNLESS_CI() << "sfdisk not installed";
    test::TempDir dir;
    const std::string img = MakeImage(dir, "seven.img", 32,
                                      "label: dos\\nstart=2048, size=8192, type=7\\nstart=10240, size=8192, type=7\\n"
                                      "start=18432, size=8192, type=7\\nstart=26624, size=4096, type=86\\n");
    ASSERT_FALSE(img.empty());
    // p1 NTFS (total sectors 8191), p2 exFAT, p3 an "MSWIN" OEM id and a
    // reserved count with no parameter block (no FAT: the type decides), p4 nothing.
    std::vector<uint8_t> ntfs(48, 0);
    std::memcpy(ntfs.data() + 3, "NTFS    ", 8);
    ntfs[40] = 0xFF;
    ntfs[41] = 0x1F;
    PatchBytes(img, 2048ull * 512, ntfs);
    std::vector<uint8_t> exfat(16, 0);
    std::memcpy(exfat.data() + 3, "EXFAT   ", 8);
    PatchBytes(img, 10240ull * 512, exfat);
    std::vector<uint8_t> ms(16, 0);
    std::memcpy(ms.data() + 3, "MSWIN4.1", 8);
    ms[14] = 32;
    PatchBytes(img, 18432ull * 512, ms);

    ListGuard list;
    ASSERT_EQ(AddImagePartitions(list.head, img), 4);
    auto nodes = Nodes(list.head);
    EXPECT_EQ(nodes[0]->id, kFirstVolumeNodeId);  // empty list
    EXPECT_EQ(nodes[0]->Volume()->fsCode, FS_CODE_NTFS);
    EXPECT_EQ(nodes[0]->Volume()->fsName, "NTFS");
    EXPECT_EQ(nodes[0]->Volume()->endSector, 2048u + 0x1FFF);
    EXPECT_EQ(nodes[1]->Volume()->fsCode, FS_CODE_EXFAT);
    EXPECT_EQ(nodes[1]->Volume()->fsName, "exFAT");
    EXPECT_EQ(nodes[2]->Volume()->fsCode, FS_CODE_NTFS);
    EXPECT_EQ(nodes[2]->Volume()->fsName, "NTFS");
    EXPECT_EQ(nodes[3]->Volume()->fsCode, FS_CODE_NTFS);
    EXPECT_EQ(nodes[3]->Volume()->fsName, "NTFS");
}

// A type 7 volume is NTFS by its boot sector, and ends at its total sectors,
// whatever cluster size byte 13 codes (the table of codes the other readers
// of a boot sector take too).
TEST(AddImagePartitions, NtfsByteThirteenTable) {
    if (!HaveTool("sfdisk")) SKIP_UNLESS_CI() << "sfdisk not installed";
    test::TempDir dir;
    const std::string img = MakeImage(dir, "ntfs.img", 8, "label: dos\\nstart=2048, size=8192, type=7\\n");
    ASSERT_FALSE(img.empty());
    for (const test::NtfsClusterCase& c : test::kNtfsClusterCases) {
        SCOPED_TRACE(c.what);
        const auto boot = test::MakeNtfsBootSector(c.code, 8191);
        PatchBytes(img, 2048ull * 512, std::vector<uint8_t>(boot.begin(), boot.end()));
        ListGuard list;
        ASSERT_EQ(AddImagePartitions(list.head, img), 1);
        const VolumeDetail* v = Nodes(list.head)[0]->Volume();
        EXPECT_EQ(v->fsCode, FS_CODE_NTFS);
        EXPECT_EQ(v->fsName, "NTFS");
        EXPECT_EQ(v->endSector, 2048u + 8191u);
    }
}

// An entry that starts two sectors after its NTFS volume (mkntfs's): the
// volume is listed where its boot sector lies, with the geometry read there,
// and a note names the disagreement.
TEST(AddImagePartitions, AVolumeStartsWhereItsBootSectorLies) {
    if (!HaveTool("sfdisk") || !HaveTool("mkntfs")) SKIP_UNLESS_CI() << "sfdisk/mkntfs not installed";
    test::TempDir dir;
    const std::string img = MakeImage(dir, "off.img", 16, "label: dos\\nstart=2050, size=16384, type=7\\n");
    ASSERT_FALSE(img.empty());
    const std::string volume = (dir.path() / "volume.img").string();
    ASSERT_EQ(
        std::system(("truncate -s 8M '" + volume + "' && mkntfs -F -Q -q '" + volume + "' >/dev/null 2>&1 && dd if='" +
                     volume + "' of='" + img + "' bs=512 seek=2048 conv=notrunc status=none")
                        .c_str()),
        0);
    ListGuard list;
    std::vector<std::string> notes;
    ASSERT_EQ(AddImagePartitions(list.head, img, &notes), 1);
    const VolumeDetail* v = Nodes(list.head)[0]->Volume();
    EXPECT_EQ(v->startSector, 2048u);
    EXPECT_EQ(v->fsName, "NTFS");
    EXPECT_EQ(v->endSector, 2048u + 16383u);
    EXPECT_EQ(v->mftSector, 4u * 8);  // mkntfs: $MFT at cluster 4 of 4 KiB
    EXPECT_EQ(notes, std::vector<std::string>{"Volume IMG_Volume 1: the partition table starts it at sector 2050, its "
                                              "boot sector lies at sector 2048; the volume is read from there"});
}

TEST(AddImagePartitions, LoopingEbrChainStops) {
    if (!HaveTool("sfdisk")) SKIP_UNLESS_CI() << "sfdisk not installed";
    test::TempDir dir;
    const std::string img = MakeImage(dir, "loop.img", 32,
                                      "label: dos\\nstart=2048, type=5\\nsize=4096, type=b\\nsize=4096, type=b\\n");
    ASSERT_FALSE(img.empty());
    // The first EBR sits at 2048. Its "next" entry normally points to the
    // second EBR; make the second EBR's "next" entry point back to the first
    // (relative 0 from the extended start).
    std::vector<uint8_t> back = {0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0};
    uint8_t ebr1[512];
    {
        std::ifstream f(img, std::ios::binary);
        f.seekg(2048 * 512);
        f.read(reinterpret_cast<char*>(ebr1), 512);
    }
    uint32_t rel2 = 0;
    std::memcpy(&rel2, ebr1 + 446 + 16 + 8, 4);
    ASSERT_GT(rel2, 0u);
    PatchBytes(img, (2048ull + rel2) * 512 + 446 + 16, back);

    ListGuard list;
    EXPECT_EQ(AddImagePartitions(list.head, img), 2);
    // A first EBR that points at itself.
    PatchBytes(img, 2048ull * 512 + 446 + 16, back);
    ListGuard self;
    EXPECT_EQ(AddImagePartitions(self.head, img), 1);
}

TEST(AddImagePartitions, UnreadableOrTablelessImagesAddNothing) {
    test::TempDir dir;
    ListGuard list;
    EXPECT_EQ(AddImagePartitions(list.head, (dir.path() / "missing.img").string()), 0);
    const std::string tiny = (dir.path() / "tiny.img").string();
    std::ofstream(tiny) << "short";
    EXPECT_EQ(AddImagePartitions(list.head, tiny), 0);
    EXPECT_EQ(list.head, nullptr);
}

// ---- the local list over images attached to the device map -----------------------

DeviceMap MapOfImages(const std::vector<std::string>& images) {
    DeviceMapOptions opt;
    opt.images = images;
    opt.includeRealDisks = false;
    return BuildDeviceMap(opt);
}

TEST(BuildLocalDriveList, AttachedMbrAndGptImagesMatchPartx) {
    if (!HaveTool("sfdisk") || !HaveTool("partx")) SKIP_UNLESS_CI() << "sfdisk/partx not installed";
    test::TempDir dir;
    const std::string mbr = MakeImage(
        dir, "mbr.img", 48,
        "label: dos\\nstart=2048, size=8192, type=c\\nstart=10240, type=f\\nsize=8192, type=7\\nsize=8192, type=7\\n");
    const std::string gpt = MakeImage(
        dir, "gpt.img", 48, "label: gpt\\nstart=2048, size=8192\\nstart=10240, size=16384\\nstart=26624, size=4096\\n");
    ASSERT_FALSE(mbr.empty());
    ASSERT_FALSE(gpt.empty());
    DeviceMap map = MapOfImages({mbr, gpt});
    SetDeviceMap(map);
    ListGuard list;
    auto reader = [](uint8_t, DiskIdentity&) { return 0; };
    DriveListCounts counts = BuildLocalDriveList(map, list.head, reader);
    EXPECT_EQ(counts.fixedDiskCount, 2);
    auto nodes = Nodes(list.head);
    ASSERT_GE(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]->kind, NODE_FIXED_DISK);
    EXPECT_EQ(nodes[0]->Disk()->sectorCount, 48u * 2048);
    EXPECT_EQ(nodes[1]->kind, NODE_FIXED_DISK);

    auto check = [&](const std::string& img, uint8_t diskByte, const std::vector<std::string>& kinds) {
        auto expected = PartxData(img);
        std::vector<const VolumeDetail*> vols;
        for (const DriveNode* n : nodes)
            if (const VolumeDetail* v = n->Volume(); v && v->diskByte == diskByte) vols.push_back(v);
        ASSERT_EQ(vols.size(), expected.size()) << img;
        for (size_t i = 0; i < vols.size(); ++i) {
            EXPECT_EQ(vols[i]->startSector, expected[i].first) << img << " #" << i;
            EXPECT_EQ(vols[i]->endSector, expected[i].first + expected[i].second) << img << " #" << i;
            EXPECT_EQ(vols[i]->sectorCount, expected[i].second) << img << " #" << i;
            // Nothing formatted: the MBR types decide, a GPT entry has none.
            EXPECT_EQ(vols[i]->fsName, kinds[i]) << img << " #" << i;
        }
    };
    check(mbr, 0x80, {"FAT32", "NTFS", "NTFS"});
    check(gpt, 0x81, {"RAW", "RAW", "RAW"});
}

// Every disk gets a name in lists that tells it from another of the same
// size: the image file's whole name (however long, not the identity's cut
// model), its path where two images share a name, a loop device's backing
// file and path, a device's model and path, the path alone without a model.
TEST(BuildLocalDriveList, EachDiskIsListedByItsFileOrDevice) {
    const std::string longName = "customer-2024-05-laptop-samsung-evo-disk-image-source.img";
    struct Case {
        std::string path;
        bool isImage, isLoop, removable;
        std::string backingFile, identityModel, mapModel, listName;
    };
    const Case cases[] = {
        {"/srv/cases/" + longName, true, false, false, "", longName.substr(0, 40), "", longName},
        {"/srv/a/disk.img", true, false, false, "", "disk.img", "", "/srv/a/disk.img"},
        {"/srv/b/disk.img", true, false, false, "", "disk.img", "", "/srv/b/disk.img"},
        {"/srv/odd\nname.img", true, false, false, "", "odd?name.img", "", "odd?name.img"},
        {"/dev/loop3", false, true, false, "/home/u/kept copy.img", "kept copy.img", "", "kept copy.img (/dev/loop3)"},
        {"/dev/sda", false, false, false, "", "Samsung", "Samsung SSD", "Samsung (/dev/sda)"},
        {"/dev/vda", false, false, false, "", "", "", "/dev/vda"},
        {"/dev/sdc", false, false, true, "", "", "  Cruzer ", "Cruzer (/dev/sdc)"},
    };
    DeviceMap map;
    for (const Case& c : cases) {
        DiskEntry d;
        d.driveByte = static_cast<uint8_t>(0x80 + map.disks.size());
        d.devicePath = c.path;
        d.isImage = c.isImage;
        d.isLoop = c.isLoop;
        d.backingFile = c.backingFile;
        d.removable = c.removable;
        d.model = c.mapModel;
        d.sizeBytes = 64u << 20;  // all of one size
        map.disks.push_back(d);
    }
    auto reader = [&](uint8_t byte, DiskIdentity& id) {
        id.model = cases[byte - 0x80].identityModel;
        return id.model.empty() ? 0 : 1;
    };
    ListGuard list;
    BuildLocalDriveList(map, list.head, reader);
    std::vector<std::string> names;
    for (const DriveNode* n : Nodes(list.head))
        if (const DiskDetail* d = n->Disk()) names.push_back(DiskListName(*d));
    std::vector<std::string> expected;
    for (const Case& c : cases) expected.push_back(c.listName);
    EXPECT_EQ(names, expected);

    // Disks not built from the device map (saved records, an agent's list)
    // are named by their model.
    DiskDetail restored;
    EXPECT_EQ(DiskListName(restored), "");
    restored.identity = DiskIdentity{};
    restored.identity->model = "ST1000";
    EXPECT_EQ(DiskListName(restored), "ST1000");
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// Each volume is listed by a name of its own: a kernel partition by its
// device, a partition read from its disk at an offset (a loop device
// attached without partition scanning, whose partitions have no device) by
// the disk's path and its number, a partition of an image file by the
// file's name and number, a disk that is one volume by its device.
TEST(BuildLocalDriveList, EveryVolumeOfADiskHasANameOfItsOwn) {
    DeviceMap map;
    auto disk = [&](const std::string& path, bool isImage, bool isLoop) {
        DiskEntry d;
        d.driveByte = static_cast<uint8_t>(0x80 + map.disks.size());
        d.devicePath = path;
        d.isImage = isImage;
        d.isLoop = isLoop;
        d.sizeBytes = 64u << 20;
        map.disks.push_back(d);
        return d.driveByte;
    };
    auto volume = [&](uint8_t parent, const std::string& path, bool isImage, int number, uint64_t offset) {
        VolumeEntry v;
        v.slot = static_cast<uint8_t>(map.volumes.size());
        v.parentDiskByte = parent;
        v.devicePath = path;
        v.isImage = isImage;
        v.partitionNumber = number;
        v.offset = offset;
        v.startOnDisk = offset == 0 && number > 0 ? 2048 * 512 * uint64_t(number) : offset;
        v.sizeBytes = 8u << 20;
        v.partitionType = 0x06;
        map.volumes.push_back(v);
    };
    const uint8_t loop = disk("/nonexistent/loop5", false, true);
    volume(loop, "/nonexistent/loop5", false, 1, 2048 * 512);
    volume(loop, "/nonexistent/loop5", false, 2, 18432 * 512);
    volume(loop, "/nonexistent/loop5", false, 5, 34816 * 512);
    const uint8_t partitioned = disk("/nonexistent/loop6", false, true);
    volume(partitioned, "/nonexistent/loop6p1", false, 1, 0);
    volume(partitioned, "/nonexistent/loop6p2", false, 2, 0);
    const uint8_t image = disk("/srv/cases/disk.img", true, false);
    volume(image, "/srv/cases/disk.img", true, 1, 2048 * 512);
    volume(image, "/srv/cases/disk.img", true, 2, 18432 * 512);
    const uint8_t whole = disk("/nonexistent/sdc", false, false);
    volume(whole, "/nonexistent/sdc", false, 0, 0);

    ListGuard list;
    auto reader = [](uint8_t, DiskIdentity&) { return 0; };
    BuildLocalDriveList(map, list.head, reader);
    std::vector<std::string> roots;
    for (const DriveNode* n : Nodes(list.head))
        if (const VolumeDetail* v = n->Volume()) roots.push_back(v->rootPath);
    const std::vector<std::string> expected = {
        "/nonexistent/loop5#1", "/nonexistent/loop5#2", "/nonexistent/loop5#5", "/nonexistent/loop6p1",
        "/nonexistent/loop6p2", "disk.img#1",           "disk.img#2",           "/nonexistent/sdc",
    };
    EXPECT_EQ(roots, expected);
}

}  // namespace
}  // namespace morvane
