// A volume's label read from its own structures, against libblkid's reading
// of the same file (FAT12, FAT16, FAT32, exFAT and NTFS made by the mkfs
// tools, an NTFS label of 32 and of 100 characters, and a FAT label set
// after formatting, whose boot sector field still holds the old one), and
// nothing for a damaged $Volume or a short volume.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestPaths.h"
#include "VolumeFile.h"
#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/VolumeKind.h"
#include "device/VolumeLabel.h"

// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace morvane::volume_label_test {

namespace fs = std::filesystem;

std::string LabelOf(const fs::path& image) {
    const std::array<uint8_t, 512> boot = test::FirstSectorOf(image);
    const uint64_t sectors = fs::file_size(image) / 512;
    const VolumeKind kind = VolumeKindOf(boot, 0, test::VolumeFileReader(image), sectors);
    return ReadVolumeLabel(kind.fsCode, boot, test::VolumeFileReader(image), sectors);
}

TEST(VolumeLabel, AsLibblkidReadsItOfEveryKind) {
    for (const char* tool : {"mkfs.fat", "mkfs.exfat", "mkfs.ntfs", "fatlabel"}) REQUIRE_TOOL(tool);
    test::TempDir dir;
    const std::string ntfs32 = "ARCHIVE-OF-THE-ACCOUNTS-2019-Q4X";  // 32 characters, what Windows allows
    const std::string ntfs100(100, 'L');
    struct Case {
        const char* name;
        std::string make;  // %s: the image
        std::string label;
    };
    const Case cases[] = {
        {"fat12", "truncate -s 1M %s && mkfs.fat -F 12 -n SMALL12 %s", "SMALL12"},
        {"fat16", "truncate -s 20M %s && mkfs.fat -F 16 -n MIDDLE16 %s", "MIDDLE16"},
        {"fat32", "truncate -s 40M %s && mkfs.fat -F 32 -n LARGE32 %s", "LARGE32"},
        // Relabelled: the root directory's entry holds the label now.
        {"fat32-relabelled", "truncate -s 40M %s && mkfs.fat -F 32 -n OLDNAME %s && fatlabel %s NEWNAME", "NEWNAME"},
        {"fat16-none", "truncate -s 20M %s && mkfs.fat -F 16 %s", ""},
        {"exfat", "truncate -s 16M %s && mkfs.exfat -L EXLABEL %s", "EXLABEL"},
        {"ntfs-32", "truncate -s 16M %s && mkfs.ntfs -q -F -f -L " + ntfs32 + " %s", ntfs32},
        {"ntfs-100", "truncate -s 16M %s && mkfs.ntfs -q -F -f -L " + ntfs100 + " %s", ntfs100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path image = dir.path() / (std::string(c.name) + ".img");
        std::string command = c.make;
        for (size_t at; (at = command.find("%s")) != std::string::npos;)
            command.replace(at, 2, "'" + image.string() + "'");
        const test::CommandRun made = test::RunShell(command + " >/dev/null");
        ASSERT_EQ(made.status, 0) << made.output;
        // libblkid takes $Volume without its fix-up: a label across the
        // record's first sector end reads wrong there.
        if (c.label.size() < 60) {
            EXPECT_EQ(ProbeFileSystem(image.string()).label, c.label) << "libblkid";
        }
        EXPECT_EQ(LabelOf(image), c.label);
    }
}

// A $Volume record that fails its fix-up, and a volume cut short of its
// MFT, give no label (and nothing read past the volume).
TEST(VolumeLabel, NothingFromADamagedOrShortNtfsVolume) {
    REQUIRE_TOOL("mkfs.ntfs");
    test::TempDir dir;
    const fs::path image = dir.path() / "ntfs.img";
    ASSERT_EQ(test::RunShell("truncate -s 16M '" + image.string() + "' && mkfs.ntfs -q -F -f -L HELD '" +
                             image.string() + "' >/dev/null")
                  .status,
              0);
    ASSERT_EQ(LabelOf(image), "HELD");
    const std::array<uint8_t, 512> boot = test::FirstSectorOf(image);
    const VolumeKind kind = VolumeKindOf(boot, 0, test::VolumeFileReader(image), fs::file_size(image) / 512);
    const uint64_t mftCluster = *reinterpret_cast<const uint64_t*>(boot.data() + 48);
    const uint64_t mftSector = mftCluster * boot[13];
    // The volume as if it ended where its MFT begins.
    EXPECT_EQ(ReadVolumeLabel(kind.fsCode, boot, test::VolumeFileReader(image), mftSector), "");
    // Record 3's first sector end no longer matches its update sequence.
    const uint64_t record3 = mftSector * 512 + 3 * 1024;
    ASSERT_EQ(test::RunShell("printf 'ZZ' | dd of='" + image.string() + "' bs=1 seek=" + std::to_string(record3 + 510) +
                             " conv=notrunc 2>/dev/null")
                  .status,
              0);
    EXPECT_EQ(LabelOf(image), "");
}

}  // namespace morvane::volume_label_test
