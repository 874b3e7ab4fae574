/*
 * Builds device maps and partition tables from known inputs and compares the disks and volumes
 * found with an independent answer. Image tests lay out a file with sfdisk, format some partitions
 * with mkfs.fat, run BuildDeviceMap on it and take the expected geometry from partx. Parser tests
 * write MBR and extended boot records by hand or from a generator and pass the bytes straight to
 * ParsePartitionTable. The sysfs tests point the scan at a tree in a temporary folder, so the
 * result does not depend on the machine. The last groups check the destination-on-source rule and,
 * as root, a real loop device.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "../platform/PlatformTestUtil.h"
#include "TestPaths.h"
#include "device/DeviceMap.h"
#include "device/SourcePlacement.h"
#include "platform/RawDevice.h"

using namespace morvane;
using namespace morvane::test;
namespace fs = std::filesystem;

namespace {

// Fields stand in the order of partx's output columns. start and sectors count 512-byte sectors,
// so the tests multiply them by 512 to get bytes. type stays text because it is a hex number such
// as 0x5 for an MBR but a GUID for a GPT.
struct PartxRow {
    int number;
    uint64_t start, sectors;
    std::string type;
};

// The partition rows as util-linux's partx reads them: the oracle.
std::vector<PartxRow> PartxRows(const fs::path& img) {
    // -g drops the heading and -r prints unpadded columns, which lets the >> loop below split rows
    // on white space. The loop needs four non-empty fields per row; an empty one would shift all
    // that follow.
    auto r = RunShell("partx -g -r -o NR,START,SECTORS,TYPE " + Quote(img));
    // ASSERT_ macros need a function returning void, so a failure is only recorded here and the
    // function goes on; the callers' size checks then stop the test.
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<PartxRow> rows;
    std::istringstream in(r.output);
    PartxRow row;
    while (in >> row.number >> row.start >> row.sectors >> row.type) rows.push_back(row);
    return rows;
}

// Makes a sparse file of the given size, then lets sfdisk write a table into it. An empty script
// leaves the image blank. The size goes to truncate as text, so "20M" means 20 * 1024 * 1024
// bytes, or 40960 sectors.
fs::path MakeImage(const TempDir& dir, const std::string& name, const std::string& size,
                   const std::string& sfdiskScript) {
    fs::path img = dir.path() / name;
    auto r = RunShell("truncate -s " + size + " " + Quote(img));
    EXPECT_EQ(r.status, 0) << r.output;
    if (!sfdiskScript.empty()) {
        // The script is printf's format string: its backslash-n pairs become line ends only here,
        // which is why the C++ literals double the backslash. A percent sign or a single quote in
        // a script would be taken by printf or the shell.
        r = RunShell("printf '" + sfdiskScript + "' | sfdisk -q " + Quote(img));
        EXPECT_EQ(r.status, 0) << r.output;
    }
    return img;
}

// Leaving out the machine's own disks makes the counts exact and lets the first image get drive
// byte 0x80.
DeviceMapOptions ImagesOnly(std::vector<std::string> images) {
    DeviceMapOptions opt;
    opt.includeRealDisks = false;
    opt.images = std::move(images);
    return opt;
}

// A skip or fatal failure raised in a helper returns from the helper only, so each caller has to
// test IsSkipped() and HasFatalFailure() before it goes on.
void SkipWithoutTools() {
    for (const char* tool : {"sfdisk", "partx", "mkfs.fat", "truncate"})
        if (!HaveTool(tool)) SKIP_UNLESS_CI() << tool << " is not installed";
}

// Starts and sizes are in 512-byte sectors. The type 5 container has no size and so takes the rest
// of the disk from 10240; the two entries after it start inside it and become logical drives 5 and
// 6. The gaps before 12288 and 18432 leave room for their extended boot records.
const char* kMbrScript =
    "label: dos\\n"
    "start=2048,size=4096,type=c\\n"
    "start=6144,size=4096,type=7\\n"
    "start=10240,type=5\\n"
    "start=12288,size=4096,type=83\\n"
    "start=18432,size=4096,type=6\\n";

}  // namespace

TEST(DeviceMap, MbrImageWithLogicalDrivesMatchesPartx) {
    SkipWithoutTools();
    if (IsSkipped() || HasFatalFailure()) return;
    TempDir dir;
    fs::path img = MakeImage(dir, "mbr.img", "20M", kMbrScript);
    // --offset counts 512-byte sectors, but the last argument counts 1024-byte blocks: 2048 blocks
    // are 4096 sectors, exactly the size of the partition. A larger count would run into the next
    // partition.
    auto r = RunShell("mkfs.fat -n PART1 --offset=2048 " + Quote(img) + " 2048");
    ASSERT_EQ(r.status, 0) << r.output;
    r = RunShell("mkfs.fat -n LOGICAL6 --offset=18432 " + Quote(img) + " 2048");
    ASSERT_EQ(r.status, 0) << r.output;

    DeviceMap map = BuildDeviceMap(ImagesOnly({img.string()}));
    ASSERT_EQ(map.disks.size(), 1u);
    const DiskEntry& disk = map.disks[0];
    EXPECT_EQ(disk.driveByte, 0x80);
    EXPECT_TRUE(disk.isImage);
    EXPECT_EQ(disk.tableType, "dos");
    EXPECT_EQ(disk.sizeBytes, 20u * 1024 * 1024);

    std::vector<PartxRow> rows;
    for (const PartxRow& row : PartxRows(img))
        if (row.type != "0x5") rows.push_back(row);  // the container is no volume
    ASSERT_EQ(rows.size(), 4u);
    // Both lists must have the same length before the loop indexes one by the other's position.
    ASSERT_EQ(map.volumes.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const VolumeEntry& v = map.volumes[i];
        SCOPED_TRACE("partition " + std::to_string(rows[i].number));
        // slot counts volumes from zero without gaps, while partition numbers jump over the
        // container: slot 2 is partition 5 here.
        EXPECT_EQ(v.slot, i);
        EXPECT_EQ(v.parentDiskByte, 0x80);
        EXPECT_EQ(v.devicePath, img.string());
        EXPECT_EQ(v.partitionNumber, rows[i].number);
        // offset is where the volume begins inside devicePath, and startOnDisk where it begins on
        // the disk. They agree for an image, since the path is the whole disk, but differ for a
        // partition with its own device node.
        EXPECT_EQ(v.offset, rows[i].start * 512);
        EXPECT_EQ(v.startOnDisk, rows[i].start * 512);
        EXPECT_EQ(v.sizeBytes, rows[i].sectors * 512);
        // Base 16 lets stoul accept partx's 0x prefix, so "0xc" gives 12.
        EXPECT_EQ(v.partitionType, std::stoul(rows[i].type, nullptr, 16));
        EXPECT_EQ(v.isLogical, rows[i].number >= 5);
        EXPECT_TRUE(v.isImage);
    }
    EXPECT_EQ(map.volumes[0].fsType, "vfat");
    // 4096 sectors, less the reserved area, FATs and root directory, hold fewer than 4085
    // clusters, so the volume is FAT12.
    EXPECT_EQ(map.volumes[0].fsVersion, "FAT12");
    EXPECT_EQ(map.volumes[0].label, "PART1");
    EXPECT_FALSE(map.volumes[0].uuid.empty());
    // Partition 2 was never formatted: it is still listed as a volume, and its type byte 7 is not
    // taken as a sign of a file system.
    EXPECT_EQ(map.volumes[1].fsType, "");
    EXPECT_EQ(map.volumes[3].fsType, "vfat");
    EXPECT_EQ(map.volumes[3].label, "LOGICAL6");

    // Comparing addresses shows that the lookups return pointers into the map's own vectors, so
    // they hold only as long as the map lives and those vectors are not changed.
    EXPECT_EQ(map.FindVolume(3), &map.volumes[3]);
    EXPECT_TRUE(map.IsVolumePresent(3));
    EXPECT_FALSE(map.IsVolumePresent(4));
    EXPECT_EQ(map.FindDisk(0x80), &map.disks[0]);
    EXPECT_EQ(map.FindDisk(0x81), nullptr);
    EXPECT_EQ(map.VolumesOfDisk(0x80).size(), 4u);
    // All four volumes share the image's path, so the byte offset is what tells them apart.
    EXPECT_EQ(map.FindVolumeByPath(img.string(), 18432 * 512), &map.volumes[3]);
}

// Each extended partition type sfdisk writes (DOS 0x05, LBA 0x0F, Linux
// 0x85) holds its logical drives: the volumes are partx's rows without the
// container, and the logical drive's file system is found.
TEST(DeviceMap, LogicalDrivesOfEveryExtendedTypeMatchPartx) {
    for (const char* tool : {"sfdisk", "partx", "mkfs.fat", "truncate"}) REQUIRE_TOOL(tool);
    // The types are written as lower-case hex without a prefix, so that "0x" + type equals the
    // text partx prints for the container.
    for (const std::string type : {"5", "f", "85"}) {
        SCOPED_TRACE("extended type " + type);
        TempDir dir;
        const fs::path img = MakeImage(dir, "ext.img", "16M",
                                       "label: dos\\nlabel-id: 0x4d4f5256\\n"
                                       "start=2048,size=8192,type=c\\n"
                                       "start=10240,type=" +
                                           type + "\\nstart=12288,size=18432,type=6\\n");
        // 9216 blocks of 1024 bytes are 18432 sectors, the full size of the logical drive. The
        // drive ends at sector 30720, inside the 32768 sectors of the 16M image.
        auto r = RunShell("mkfs.fat -F 16 -n LOGICAL5 --offset=12288 " + Quote(img) + " 9216");
        ASSERT_EQ(r.status, 0) << r.output;

        std::vector<PartxRow> rows;
        for (const PartxRow& row : PartxRows(img))
            if (row.type != "0x" + type) rows.push_back(row);  // the container is no volume
        ASSERT_EQ(rows.size(), 2u);
        const DeviceMap map = BuildDeviceMap(ImagesOnly({img.string()}));
        ASSERT_EQ(map.volumes.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(map.volumes[i].partitionNumber, rows[i].number);
            EXPECT_EQ(map.volumes[i].offset, rows[i].start * 512);
            EXPECT_EQ(map.volumes[i].sizeBytes, rows[i].sectors * 512);
        }
        EXPECT_TRUE(map.volumes[1].isLogical);
        EXPECT_EQ(map.volumes[1].fsType, "vfat");
        EXPECT_EQ(map.volumes[1].label, "LOGICAL5");
        EXPECT_TRUE(IsExtendedPartitionType(static_cast<uint8_t>(std::stoul(type, nullptr, 16))));
    }
}

TEST(DeviceMap, GptImageMatchesPartx) {
    SkipWithoutTools();
    if (IsSkipped() || HasFatalFailure()) return;
    TempDir dir;
    fs::path img = MakeImage(dir, "gpt.img", "8M",
                             "label: gpt\\n"
                             "start=2048,size=4096,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7,name=\"Data\"\\n"
                             "start=8192,size=2048,type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n");
    auto r = RunShell("mkfs.fat -n GPTVOL --offset=2048 " + Quote(img) + " 2048");
    ASSERT_EQ(r.status, 0) << r.output;

    DeviceMap map = BuildDeviceMap(ImagesOnly({img.string()}));
    ASSERT_EQ(map.disks.size(), 1u);
    EXPECT_EQ(map.disks[0].tableType, "gpt");
    auto rows = PartxRows(img);
    ASSERT_EQ(map.volumes.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const VolumeEntry& v = map.volumes[i];
        EXPECT_EQ(v.partitionNumber, rows[i].number);
        EXPECT_EQ(v.offset, rows[i].start * 512);
        EXPECT_EQ(v.sizeBytes, rows[i].sectors * 512);
        std::string guid = rows[i].type;
        // The map gives type GUIDs in upper case, so partx's text is raised to match. The cast to
        // unsigned char keeps toupper's argument in its valid range.
        for (char& c : guid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(v.gptTypeGuid, guid);
        // A GPT partition has no MBR type byte, so the field stays 0 and gptTypeGuid carries the
        // type.
        EXPECT_EQ(v.partitionType, 0);
    }
    EXPECT_EQ(map.volumes[0].fsType, "vfat");
    EXPECT_EQ(map.volumes[0].label, "GPTVOL");

    // A damaged primary header falls back to the backup at the end.
    {
        // The inner scope ends the writable handle's life before the image is opened again for
        // reading.
        auto rw = OpenRawDevice(img.string(), DeviceAccess::ReadWrite);
        ASSERT_TRUE(rw);
        uint8_t junk[8] = {'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'};
        // Byte 512 is sector 1, where the primary GPT header begins; the eight bytes overwrite its
        // "EFI PART" signature and leave the rest of the header as it was.
        ASSERT_TRUE(WriteAt(*rw, 512, junk, sizeof junk));
    }
    auto h = OpenRawDevice(img.string());
    PartitionTable t = ReadPartitionTable(*h);
    EXPECT_EQ(t.type, "gpt");
    EXPECT_EQ(t.entries.size(), 2u);
    // The name set in the sfdisk script shows that the entries' contents came through as well as
    // their number.
    EXPECT_EQ(t.entries[0].gptName, "Data");
}

TEST(DeviceMap, BareFileSystemImageIsOneVolumeAtOffsetZero) {
    if (!HaveTool("mkfs.fat")) SKIP_UNLESS_CI() << "mkfs.fat is not installed";
    TempDir dir;
    fs::path fat = dir.path() / "bare.img";
    // -C makes the file itself, with 40960 blocks of 1024 bytes, and the file system starts at
    // sector 0 with no table before it.
    auto r = RunShell("mkfs.fat -F 32 -n BAREVOL -C " + Quote(fat) + " 40960");
    ASSERT_EQ(r.status, 0) << r.output;
    fs::path empty = dir.path() / "blank.img";
    r = RunShell("truncate -s 1M " + Quote(empty));
    ASSERT_EQ(r.status, 0);

    DeviceMap map = BuildDeviceMap(ImagesOnly({fat.string(), empty.string(), "/nonexistent.img"}));
    ASSERT_EQ(map.disks.size(), 2u);  // a missing image is left out
    EXPECT_EQ(map.disks[0].driveByte, 0x80);
    // The blank image still counts as a disk and takes the next drive byte, though it has no
    // volumes.
    EXPECT_EQ(map.disks[1].driveByte, 0x81);
    // A FAT boot sector also ends in 0x55 0xAA, so that signature alone must not make it a
    // partition table; otherwise boot code would be read as entries.
    EXPECT_EQ(map.disks[0].tableType, "");  // the boot sector is no MBR
    ASSERT_EQ(map.volumes.size(), 1u);
    const VolumeEntry& v = map.volumes[0];
    EXPECT_EQ(v.offset, 0u);
    EXPECT_EQ(v.sizeBytes, 40960u * 1024);
    EXPECT_EQ(v.fsType, "vfat");
    EXPECT_EQ(v.fsVersion, "FAT32");
    EXPECT_EQ(v.label, "BAREVOL");
    // Partition numbers start at 1, so 0 marks a volume that fills the whole disk.
    EXPECT_EQ(v.partitionNumber, 0);
    EXPECT_TRUE(map.VolumesOfDisk(0x81).empty());
}

TEST(DeviceMap, ImagesComeFromTheEnvironmentInOrder) {
    TempDir dir;
    fs::path a = dir.path() / "a.img", b = dir.path() / "b.img";
    WriteWholeFile(a, std::string(4096, '\0'));
    WriteWholeFile(b, std::string(4096, '\0'));
    // Splitting at the colons gives four pieces: a, empty, b, empty. The empty ones must not
    // become images.
    std::string value = a.string() + "::" + b.string() + ":";
    ::setenv(kAttachImagesEnv, value.c_str(), 1);
    // The variable belongs to the whole process, so it is read once and removed before the first
    // ASSERT, which could otherwise leave it set for later tests.
    auto images = AttachedImagesFromEnv();
    ::unsetenv(kAttachImagesEnv);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0], a.string());
    EXPECT_EQ(images[1], b.string());
}

namespace {

// A disk image held in memory with an MBR whose extended chain is built by hand.
struct MbrBuilder {
    std::vector<uint8_t> disk;
    // Zero filling gives each entry not written by Entry the type 0, which means unused.
    explicit MbrBuilder(uint64_t sectors) : disk(sectors * 512, 0) {}
    // Writes one 16-byte entry into the table of the given sector, which may be the MBR or an
    // extended boot record, and signs that sector. slot runs from 0 to 3 and sectorLba must lie on
    // the disk. The status byte and CHS fields stay zero, so only the LBA fields place the
    // partition. memcpy keeps the host's byte order, which must be little-endian as on disk.
    void Entry(uint64_t sectorLba, int slot, uint8_t type, uint32_t lba, uint32_t count) {
        // The table starts at byte 446 of its sector: slot 1 of sector 100 is at 51200 + 446 + 16
        // = 51662.
        uint8_t* p = disk.data() + sectorLba * 512 + 446 + 16 * slot;
        p[4] = type;
        std::memcpy(p + 8, &lba, 4);
        std::memcpy(p + 12, &count, 4);
        disk[sectorLba * 512 + 510] = 0x55;
        disk[sectorLba * 512 + 511] = 0xAA;
    }
};

}  // namespace

// In an extended chain a logical drive's start is relative to the record that holds it, but a link
// to the next record is relative to the start of the container. The sector numbers below are
// chosen to tell the two apart.
TEST(DeviceMap, ExtendedChainsAreBoundedAndLoopGuarded) {
    // Self-looping EBR: its "next" link points back at itself.
    {
        MbrBuilder b(4096);
        b.Entry(0, 0, 0x05, 100, 2000);
        b.Entry(100, 0, 0x83, 10, 50);
        b.Entry(100, 1, 0x05, 0 + 0, 2000);  // relative 0 ends the chain ...
        PartitionTable t = ParsePartitionTable(b.disk.data(), b.disk.size());
        // The two entries are the container itself and logical drive 5: the parser lists the
        // container, while the device map leaves it out.
        EXPECT_EQ(t.entries.size(), 2u);
    }
    {
        MbrBuilder b(4096);
        b.Entry(0, 0, 0x05, 100, 2000);
        b.Entry(100, 0, 0x83, 10, 50);
        // The link is relative to the container at 100, so it leads to sector 300, where the
        // second record is written.
        b.Entry(100, 1, 0x05, 200, 500);  // ... so loop through a second EBR
        b.Entry(300, 0, 0x07, 10, 50);
        b.Entry(300, 1, 0x05, 0 + 200, 500);  // points to itself (100 + 200)
        PartitionTable t = ParsePartitionTable(b.disk.data(), b.disk.size());
        ASSERT_EQ(t.type, "dos");
        ASSERT_EQ(t.entries.size(), 3u);
        EXPECT_EQ(t.entries[1].number, 5);
        // Logical numbers start at 5 whatever primary slots are free. The drive starts at 100 + 10
        // = 110, and the next one at 300 + 10 = 310.
        EXPECT_EQ(t.entries[1].startBytes, 110u * 512);
        EXPECT_EQ(t.entries[2].number, 6);
        EXPECT_EQ(t.entries[2].startBytes, 310u * 512);
        // Coming back to sector 300 ends the walk with a warning and keeps the drives found so
        // far.
        EXPECT_FALSE(t.warnings.empty());
    }
    {
        // A link out of the container and an entry past the end of the disk.
        MbrBuilder b(4096);
        b.Entry(0, 0, 0x0F, 100, 1000);
        b.Entry(0, 1, 0x07, 3000, 5000);  // cut at the end of the disk
        b.Entry(0, 2, 0x0C, 9000, 10);    // starts past the end: dropped
        b.Entry(100, 0, 0x83, 10, 50);
        // The link leads to 100 + 5000 = 5100, beyond both the container, which ends at 1100, and
        // the 4096-sector disk.
        b.Entry(100, 1, 0x05, 5000, 10);
        PartitionTable t = ParsePartitionTable(b.disk.data(), b.disk.size());
        ASSERT_EQ(t.entries.size(), 3u);
        EXPECT_EQ(t.entries[1].number, 5);
        // Entries come in the order of the walk, not by number: the container in slot 0, its
        // logical drive 5, then primary 2.
        EXPECT_EQ(t.entries[2].number, 2);
        // 3000 + 5000 would pass the end, so the size is cut to the 1096 sectors left.
        EXPECT_EQ(t.entries[2].sizeBytes, (4096u - 3000u) * 512);
        EXPECT_GE(t.warnings.size(), 2u);
    }
    // The same self-loop read from a file through the device map.
    TempDir dir;
    MbrBuilder b(4096);
    b.Entry(0, 0, 0x05, 100, 2000);
    b.Entry(100, 0, 0x83, 10, 50);
    b.Entry(100, 1, 0x05, 200, 500);
    b.Entry(300, 0, 0x07, 10, 50);
    b.Entry(300, 1, 0x05, 200, 500);
    fs::path img = dir.path() / "loop.img";
    WriteWholeFile(img, std::string(b.disk.begin(), b.disk.end()));
    DeviceMap map = BuildDeviceMap(ImagesOnly({img.string()}));
    // Only drives 5 and 6 become volumes; the container is in the parsed table but not here.
    EXPECT_EQ(map.volumes.size(), 2u);
}

TEST(DeviceMap, RealDisksFromSysfs) {
    // A made-up sysfs tree: what the kernel shows for a SATA disk with two
    // partitions, an NVMe disk, a used and an unused loop device, and the
    // RAM and zram disks that are not listed.
    TempDir dir;
    fs::path sys = dir.path() / "sys", dev = dir.path() / "dev";
    // Adds the line end that sysfs attributes carry, so the values compared below show that it is
    // stripped. Nothing else makes the folders, so WriteWholeFile has to create them.
    auto put = [&](const fs::path& p, const std::string& v) { WriteWholeFile(sys / "block" / p, v + "\n"); };
    put("sda/size", "20480");
    put("sda/removable", "1");
    put("sda/dev", "8:0");
    put("sda/queue/logical_block_size", "512");
    // The trailing space stands for the padding of fixed-width model fields and must be gone from
    // the result.
    put("sda/device/model", "Test Disk Model ");
    put("sda/device/serial", "SER123");
    put("sda/device/rev", "1.0A");
    put("sda/sda1/partition", "1");
    put("sda/sda1/start", "2048");
    put("sda/sda1/size", "4096");
    put("sda/sda1/dev", "8:1");
    put("sda/sda2/partition", "2");
    put("sda/sda2/start", "6144");
    put("sda/sda2/size", "4096");
    put("sda/sda2/dev", "8:2");
    put("sda/sda3/partition", "3");  // the extended container, as the kernel shows it
    put("sda/sda3/start", "10240");
    put("sda/sda3/size", "2");
    put("sda/sda3/dev", "8:3");
    put("sda/sda5/partition", "5");
    put("sda/sda5/start", "12288");
    put("sda/sda5/size", "1024");
    put("sda/sda5/dev", "8:5");
    put("nvme0n1/size", "8192");
    put("nvme0n1/removable", "0");
    put("nvme0n1/dev", "259:0");
    // sysfs gives sizes in 512-byte units whatever the logical block size: the 8192 above means
    // 8192 * 512 bytes, not 8192 * 4096.
    put("nvme0n1/queue/logical_block_size", "4096");
    put("nvme0n1/device/model", "NVMe Model");
    put("nvme0n1/device/serial", "NV42");
    put("nvme0n1/device/firmware_rev", "FW9");
    put("loop0/size", "2048");
    put("loop0/dev", "7:0");
    put("loop0/loop/backing_file", "/srv/images/disk.img");
    put("loop1/size", "0");
    put("ram0/size", "8192");
    put("zram0/size", "8192");
    put("sdb/size", "0");  // an empty card reader

    // sda's device node is an image file carrying the same MBR.
    fs::create_directories(dev);
    // The disk has as many sectors as sda/size says. sysfs has no MBR type bytes, so the types
    // expected below can come only from this table.
    MbrBuilder b(20480);
    b.Entry(0, 0, 0x0C, 2048, 4096);
    b.Entry(0, 1, 0x07, 6144, 4096);
    b.Entry(0, 2, 0x05, 10240, 10240);
    // The record sits at the container's start, so the drive begins at 10240 + 2048 = 12288, the
    // start given for sda5 above.
    b.Entry(10240, 0, 0x0B, 2048, 1024);
    WriteWholeFile(dev / "sda", std::string(b.disk.begin(), b.disk.end()));

    DeviceMapOptions opt;
    opt.sysfsRoot = sys.string();
    opt.devRoot = dev.string();
    opt.mountInfoPath = (dir.path() / "mountinfo").string();
    // 8:1 is sda1's device number. The path in this line is not below devRoot, so the number has
    // to make the match. \040 is the octal escape for a space in mountinfo and must be decoded.
    WriteWholeFile(opt.mountInfoPath, "36 25 8:1 / /media/my\\040stick rw,relatime - vfat /dev/sda1 rw\n");
    DeviceMap map = BuildDeviceMap(opt);

    // Disks come in name order although sda was written first, and drive bytes follow that order.
    // The empty devices and RAM disks use up no drive byte.
    ASSERT_EQ(map.disks.size(), 3u);
    EXPECT_EQ(map.disks[0].name, "loop0");
    EXPECT_TRUE(map.disks[0].isLoop);
    EXPECT_EQ(map.disks[0].backingFile, "/srv/images/disk.img");
    EXPECT_EQ(map.disks[1].name, "nvme0n1");
    EXPECT_EQ(map.disks[1].driveByte, 0x81);
    EXPECT_EQ(map.disks[1].sectorSize, 4096u);
    EXPECT_EQ(map.disks[1].sizeBytes, 8192u * 512);
    EXPECT_EQ(map.disks[1].firmware, "FW9");
    EXPECT_EQ(map.disks[1].rdev, makedev(259, 0));
    const DiskEntry& sda = map.disks[2];
    EXPECT_EQ(sda.driveByte, 0x82);
    EXPECT_EQ(sda.devicePath, (dev / "sda").string());
    EXPECT_TRUE(sda.removable);
    EXPECT_EQ(sda.model, "Test Disk Model");
    EXPECT_EQ(sda.serial, "SER123");
    EXPECT_EQ(sda.firmware, "1.0A");
    EXPECT_EQ(sda.tableType, "dos");
    EXPECT_FALSE(sda.isImage);

    // The volumes are sda1, sda2 and sda5; the container sda3 is left out although the kernel
    // lists it.
    ASSERT_EQ(map.volumes.size(), 3u);
    EXPECT_EQ(map.volumes[2].partitionNumber, 5);
    EXPECT_EQ(map.volumes[2].partitionType, 0x0B);
    EXPECT_TRUE(map.volumes[2].isLogical);
    EXPECT_EQ(map.volumes[2].startOnDisk, 12288u * 512);
    const VolumeEntry& p1 = map.volumes[0];
    EXPECT_EQ(p1.devicePath, (dev / "sda1").string());
    EXPECT_EQ(p1.parentDiskByte, 0x82);
    // The volume is opened through its own node, so it starts at byte 0 there, while startOnDisk
    // still tells its place on sda.
    EXPECT_EQ(p1.offset, 0u);
    EXPECT_EQ(p1.startOnDisk, 2048u * 512);
    EXPECT_EQ(p1.sizeBytes, 4096u * 512);
    EXPECT_EQ(p1.partitionType, 0x0C);
    EXPECT_EQ(p1.rdev, makedev(8, 1));
    EXPECT_TRUE(p1.removable);
    EXPECT_EQ(p1.mountPoint, "/media/my stick");
    EXPECT_EQ(map.volumes[1].partitionType, 0x07);
    EXPECT_EQ(map.volumes[1].slot, 1);
    EXPECT_EQ(map.volumes[1].mountPoint, "");
}

// A device that goes away while the list is made answers its attributes'
// reads with an error (ENODEV for a loop device detached meanwhile); an
// attribute that cannot be read (here a folder: EISDIR) gives that device no
// text, and the list goes on without a crash.
TEST(DeviceMap, UnreadableSysfsAttributesLeaveTheListWhole) {
    TempDir dir;
    fs::path sys = dir.path() / "sys";
    auto put = [&](const fs::path& p, const std::string& v) { WriteWholeFile(sys / "block" / p, v + "\n"); };
    put("loop0/size", "2048");
    put("loop0/dev", "7:0");
    // Opening a folder for reading works but reading from it fails, which gives the error without
    // a real device.
    fs::create_directories(sys / "block" / "loop0" / "loop" / "backing_file");  // detached while listed
    put("loop1/size", "2048");
    put("loop1/dev", "7:1");
    put("loop1/loop/backing_file", "/srv/images/kept.img");
    put("loop1/device/serial", "S1");
    fs::create_directories(sys / "block" / "loop1" / "device" / "model");

    DeviceMapOptions opt;
    opt.sysfsRoot = sys.string();
    opt.devRoot = (dir.path() / "dev").string();
    opt.mountInfoPath = (dir.path() / "mountinfo").string();
    WriteWholeFile(opt.mountInfoPath, "");
    const DeviceMap map = BuildDeviceMap(opt);
    // With no backing file to read, loop0 is left out even though its size is not zero; loop1
    // stays.
    ASSERT_EQ(map.disks.size(), 1u);
    EXPECT_EQ(map.disks[0].name, "loop1");
    EXPECT_EQ(map.disks[0].backingFile, "/srv/images/kept.img");
    // One attribute that fails does not cost the disk its others: the model is empty but the
    // serial is read.
    EXPECT_EQ(map.disks[0].model, "");
    EXPECT_EQ(map.disks[0].serial, "S1");
}

// Asked through the destination-on-source rule: a volume named by one of its
// folders or by its block device, a file written somewhere.
TEST(DeviceMap, SameDeviceComparesDeviceNumbers) {
    TempDir dir;
    fs::path a = dir.path() / "a.bin", b = dir.path() / "sub" / "b.bin";
    WriteWholeFile(a, "a");
    WriteWholeFile(b, "b");
    const auto onSource = [](const std::string& source, const std::string& file) {
        return DestinationOnSource(SourceLocation::Local(source), file, Destination::LocalFile);
    };
    // The source is named by a subfolder that does not hold the file; being on the same file
    // system is enough.
    EXPECT_TRUE(onSource(b.parent_path().string(), a.string()));
    EXPECT_TRUE(onSource(dir.path().string(), a.string()));
    EXPECT_FALSE(onSource(dir.path().string(), "/proc/self/status"));  // procfs is its own device
    EXPECT_FALSE(onSource("/nonexistent", a.string()));

    // A file against the block device of the volume that holds it.
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    // st_dev is the number of the device holding the file, and /sys/dev/block has an entry per
    // block device under major:minor. A file system without a block device, such as tmpfs, has
    // none, so the name stays empty and the test skips.
    std::string uevent = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                         "/uevent";
    std::string devname;
    {
        std::ifstream in(uevent);
        std::string line;
        // rfind with position 0 tests for a prefix, and 8 is the length of "DEVNAME=":
        // "DEVNAME=sda1" gives "/dev/sda1".
        while (std::getline(in, line))
            if (line.rfind("DEVNAME=", 0) == 0) devname = "/dev/" + line.substr(8);
    }
    if (devname.empty() || ::access(devname.c_str(), F_OK) != 0)
        GTEST_SKIP() << "the temp folder's volume has no block device node here";
    // A node in /dev lies on another file system than the device it names, so this holds only if
    // the rule looks at the device the node stands for.
    EXPECT_TRUE(onSource(devname, a.string()));
    EXPECT_TRUE(onSource(dir.path().string(), devname));
}

TEST(DeviceMap, LoopDeviceReadsTheSameBytesAsItsImage) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach a loop device";
    if (!HaveTool("losetup") || !HaveTool("sfdisk")) GTEST_SKIP() << "losetup or sfdisk missing";
    TempDir dir;
    fs::path img = MakeImage(dir, "loop.img", "20M", kMbrScript);
    auto r = RunShell("mkfs.fat -n LOOPVOL --offset=2048 " + Quote(img) + " 2048");
    ASSERT_EQ(r.status, 0) << r.output;
    // -f takes the first free loop device, --show prints its name, which is read below, and -r
    // attaches the image read-only.
    r = RunShell("losetup -f --show -r " + Quote(img));
    if (r.status != 0) GTEST_SKIP() << "losetup does not work here: " << r.output;
    std::string loop = r.output.substr(0, r.output.find('\n'));
    // The destructor detaches the device on each way out, including a failed ASSERT. Locals are
    // destroyed in reverse order, so the handles opened later close first, and the image's folder
    // is removed last.
    struct Detach {
        std::string dev;
        ~Detach() { RunShell("losetup -d " + dev); }
    } detach{loop};

    auto blk = OpenRawDevice(loop);
    auto file = OpenRawDevice(img.string());
    ASSERT_TRUE(blk);
    ASSERT_TRUE(file);
    EXPECT_TRUE(blk->isBlockDevice);
    EXPECT_EQ(blk->size, file->size);
    EXPECT_EQ(blk->sectorSize, 512u);
    std::vector<uint8_t> x(64 * 1024), y(64 * 1024);
    // The offsets cover the partition table, the start of the formatted partition and the start of
    // the last logical drive.
    for (uint64_t off : {0ull, 2048ull * 512, 18432ull * 512}) {
        ASSERT_TRUE(ReadAt(*blk, off, x));
        ASSERT_TRUE(ReadAt(*file, off, y));
        EXPECT_EQ(x, y) << "offset " << off;
    }
    EXPECT_TRUE(DestinationOnSource(SourceLocation::Local(loop), loop, Destination::LocalFile));

    // The real-disk scan lists the loop device with its backing file and
    // reads its table itself (no partition nodes without -P).
    DeviceMapOptions options;
    options.takeDisk = CurrentMachineDiskFilter();  // the run's own loop devices: none of another process
    DeviceMap map = BuildDeviceMap(options);
    // The machine's other disks may come first, so the disk is looked up by path and not by index
    // or drive byte.
    const DiskEntry* d = map.FindDiskByPath(loop);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isLoop);
    // The kernel reports the resolved path, so links in the temporary folder's path have to be
    // resolved before comparing.
    EXPECT_EQ(d->backingFile, fs::canonical(img).string());
    auto vols = map.VolumesOfDisk(d->driveByte);
    ASSERT_EQ(vols.size(), 4u);
    // Without partition nodes the volumes are reached through the loop device itself, so offset is
    // not 0 as it is for sda1 in the sysfs test.
    EXPECT_EQ(vols[0]->offset, 2048u * 512);
    EXPECT_EQ(vols[0]->label, "LOOPVOL");
}

TEST(DeviceMap, GarbageTablesNeverReadOutside) {
    // Random first sectors and EBRs with a valid signature: every entry that
    // comes back lies inside the disk, and parsing ends.
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed start gives the same disks in each run, so a
    // failing round can be repeated. Unsigned overflow wraps, as the method needs.
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    for (int round = 0; round < 2000; ++round) {
        // Between 8 and 71 sectors, small enough for random links to meet other records often.
        std::vector<uint8_t> disk((8 + next() % 64) * 512);
        for (auto& byte : disk) byte = static_cast<uint8_t>(next() >> 24);
        // Each sector gets a signature, so a link to any sector on the disk finds a record that
        // looks valid and the walk goes on.
        for (size_t s = 0; s + 512 <= disk.size(); s += 512) {
            disk[s + 510] = 0x55;
            disk[s + 511] = 0xAA;
            for (int k = 0; k < 4; ++k) {
                uint8_t* e = disk.data() + s + 446 + 16 * k;
                e[0] = (next() & 1) ? 0x80 : 0x00;
                // Forces about a third of the entries to be extended links, so that long, crossing
                // and looping chains turn up.
                if (next() % 3 == 0) e[4] = 0x05;
                if (next() % 2 == 0) {  // small starts so chains stay in the disk
                    // Values up to 79 can also lie past the end of these disks, so the limits are
                    // tested along with the chains.
                    uint32_t lba = next() % 80, cnt = next() % 80;
                    std::memcpy(e + 8, &lba, 4);
                    std::memcpy(e + 12, &cnt, 4);
                }
            }
        }
        // Every fourth round puts the GPT signature in sector 1 over otherwise random header
        // fields, to lead the parser into its GPT path too.
        if (round % 4 == 0) std::memcpy(disk.data() + 512, "EFI PART", 8);
        PartitionTable t = ParsePartitionTable(disk.data(), disk.size());
        for (const auto& e : t.entries) {
            EXPECT_LT(e.startBytes, disk.size());
            // An entry may end exactly at the end of the disk, but the check above makes it start
            // before that point.
            EXPECT_LE(e.startBytes + e.sizeBytes, disk.size());
        }
    }
}
