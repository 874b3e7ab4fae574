// The volumes of an image file attached as a disk, as the drive list lists
// them and scan-image scans them (the fixture volumes, damaged or placed by
// sfdisk's tables):
// - a bare volume image is listed by the program's own rule for a volume's
//   kind, also where libblkid names nothing (its first boot sector wiped
//   with the backup intact, its first $MFT records zeroed), and scans as the
//   same volume read from sector 0 does;
// - every partition of a GPT is listed whatever it holds: an NTFS partition
//   whose boot sectors are both gone says "Not a valid volume" as on an MBR;
// - a partition whose table entry starts a few sectors off its volume's
//   boot sector is read from where the boot sector lies (every file saved
//   whole), and the log names the disagreement; exFAT and FAT32 alike; NTFS
//   up to 2048 sectors off (a table rebuilt with another alignment), also
//   on a disk of 4 KiB sectors whose MBR entry lies a few of them off;
// - an NTFS entry whose volume no boot sector places (further off, or both
//   boot sectors gone and the entry off) is no valid volume, rather than
//   one read from a wrong start;
// - a GPT whose primary header is gone or fails its checksum (the MBR
//   before it too) is read from its backup at the disk's last sector, and
//   the log says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ScanImageDriver.h"
#include "Sha256.h"
#include "TestPaths.h"

// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace morvane::image_volumes_test {

namespace fs = std::filesystem;
using test::DriverRun;
using test::Quote;

DriverRun Scan(const std::string& args) { return test::RunDriverBinary(SCAN_IMAGE_PATH, args); }

uint64_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}

std::vector<uint8_t> ReadBytes(const fs::path& file, uint64_t offset, size_t n) {
    std::vector<uint8_t> b(n);
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
    return b;
}

void Zero(const fs::path& file, uint64_t offset, size_t n) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> zeros(n, 0);
    ASSERT_EQ(::pwrite(fd, zeros.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
    ::close(fd);
}

// A fixture volume image by name; skips (fails under CI) when it was not built.
#define FIXTURE_OR_SKIP(var, name)                                       \
    const fs::path var = test::FixtureImage(name);                       \
    if (var.empty()) {                                                   \
        if (test::UnderCi()) FAIL() << test::FixtureMissingReason(name); \
        GTEST_SKIP() << test::FixtureMissingReason(name);                \
    }

// A disk of `sectors` with one table (an sfdisk script), and volume images
// copied to their starts.
void MakeDisk(const fs::path& disk, uint64_t sectors, const std::string& table,
              const std::vector<std::pair<fs::path, uint64_t>>& volumes) {
    std::ofstream(disk).close();
    fs::resize_file(disk, sectors * 512);
    const test::CommandRun made = test::RunShell("printf '" + table + "' | sfdisk -q " + Quote(disk.string()));
    ASSERT_EQ(made.status, 0) << made.output;
    for (const auto& [image, start] : volumes) {
        const test::CommandRun copied = test::RunShell(
            "dd if=" + Quote(image.string()) + " of=" + Quote(disk.string()) + " bs=1M oflag=seek_bytes seek=" +
            std::to_string(start * 512) + " conv=notrunc,sparse status=none");
        ASSERT_EQ(copied.status, 0) << copied.output;
    }
}

// The files under dir by their path from it, with their sha256.
std::map<std::string, std::string> SavedFiles(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = test::Sha256OfFile(e.path());
    return out;
}

// ---- a bare volume image ---------------------------------------------------------

TEST(ImageVolumes, ABareVolumeImageIsListedByTheProgramsOwnRule) {
    FIXTURE_OR_SKIP(fixture, "ntfs.img");
    const std::vector<uint8_t> boot = ReadBytes(fixture, 0, 512);
    const uint64_t spc = boot[13], mft = Le(boot, 0x30, 8) * spc * 512;
    const DriverRun intact = Scan(Quote(fixture.string()));
    ASSERT_EQ(intact.status, 0) << intact.err;
    ASSERT_FALSE(intact.out.empty());
    struct Case {
        const char* what;
        uint64_t offset;
        size_t bytes;
    };
    const Case cases[] = {
        {"first boot sector wiped, backup intact", 0, 512},
        {"$MFT records 0 to 3 zeroed", mft, 4 * 1024},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path image = dir.path() / "volume.img";
        fs::copy_file(fixture, image, fs::copy_options::overwrite_existing);
        ASSERT_NO_FATAL_FAILURE(Zero(image, c.offset, c.bytes));
        const DriverRun listed = Scan(Quote(image.string()));
        EXPECT_EQ(listed.status, 0) << listed.err;
        const DriverRun fromZero = Scan(Quote(image.string()) + " --start-sector 0");
        EXPECT_EQ(fromZero.status, 0) << fromZero.err;
        EXPECT_EQ(listed.out, fromZero.out);
        // The same volume: every file and folder the intact image lists.
        EXPECT_EQ(listed.out, intact.out);
    }
}

// ---- every partition of a GPT --------------------------------------------------

// An NTFS partition whose boot sector and backup are both gone, on a GPT and
// on an MBR (type 7), a FAT32 partition after it. The GPT entry's type names
// no file system (the basic data type holds any of them): the volume is
// listed as RAW, its Quick scan says "Not a valid volume", and scanned as
// NTFS in Advance it gives what the MBR's partition gives.
TEST(ImageVolumes, EveryGptPartitionIsListedWhateverItHolds) {
    REQUIRE_TOOL("sfdisk");
    FIXTURE_OR_SKIP(ntfs, "ntfs.img");
    FIXTURE_OR_SKIP(fat32, "fat32.img");
    const uint64_t ntfsSectors = fs::file_size(ntfs) / 512, fatSectors = fs::file_size(fat32) / 512;
    const uint64_t fatStart = 2048 + ntfsSectors;
    const std::vector<uint8_t> boot = ReadBytes(ntfs, 0, 512);
    const uint64_t backup = Le(boot, 0x28, 8);
    ASSERT_LT(backup, ntfsSectors);
    test::TempDir dir;
    std::map<std::string, std::string> advance;  // label -> the Advance listing of volume 1
    for (const std::string label : {"gpt", "dos"}) {
        SCOPED_TRACE(label);
        const fs::path disk = dir.path() / (label + ".img");
        const bool gpt = label == "gpt";
        const std::string basic = gpt ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" : "7";
        const std::string table = "label: " + label + "\\nstart=2048, size=" + std::to_string(ntfsSectors) +
                                  ", type=" + basic + "\\nstart=" + std::to_string(fatStart) +
                                  ", size=" + std::to_string(fatSectors) + ", type=" + (gpt ? basic : "c") + "\\n";
        ASSERT_NO_FATAL_FAILURE(MakeDisk(disk, fatStart + fatSectors + 2048, table, {{ntfs, 2048}, {fat32, fatStart}}));
        ASSERT_NO_FATAL_FAILURE(Zero(disk, 2048 * 512, 512));
        ASSERT_NO_FATAL_FAILURE(Zero(disk, (2048 + backup) * 512, 512));
        const DriverRun quick = Scan(Quote(disk.string()) + " --volume 1");
        EXPECT_EQ(quick.err.find("no such volume"), std::string::npos) << quick.err;
        if (gpt) {
            EXPECT_EQ(quick.status, 3);
            EXPECT_NE(quick.err.find("Not a valid volume"), std::string::npos) << quick.err;
        }
        const DriverRun deep = Scan(Quote(disk.string()) + " --volume 1 --scan-as ntfs --mode advance");
        EXPECT_EQ(deep.status, 0) << deep.err;
        advance[label] = deep.out;
        // The partition after it keeps its number.
        const DriverRun second = Scan(Quote(disk.string()) + " --volume 2");
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(second.out, Scan(Quote(fat32.string())).out);
    }
    EXPECT_FALSE(advance["gpt"].empty());
    EXPECT_EQ(advance["gpt"], advance["dos"]);
}

// ---- a table entry a few sectors off ---------------------------------------------

TEST(ImageVolumes, AVolumeIsReadFromWhereItsBootSectorLies) {
    REQUIRE_TOOL("sfdisk");
    struct Fs {
        const char* image;
        const char* manifest;
        const char* type;  // MBR type byte
    };
    const Fs systems[] = {
        {"ntfs.img", "ntfs.manifest.tsv", "7"},
        {"exfat.img", "exfat.manifest.tsv", "7"},
        {"fat32.img", "fat32.manifest.tsv", "c"},
    };
    test::TempDir dir;
    for (const Fs& f : systems) {
        SCOPED_TRACE(f.image);
        FIXTURE_OR_SKIP(volume, f.image);
        std::map<std::string, std::string> want;
        for (const test::LiveManifestEntry& e : test::ManifestLiveEntries(test::FixtureDir() / f.manifest))
            if (e.type == "f") want[e.path] = e.sha;
        ASSERT_FALSE(want.empty());
        const uint64_t sectors = fs::file_size(volume) / 512;
        std::vector<int> offsets = {-1, 1, 2, 8};
        // NTFS is looked for further: a table rebuilt with another alignment
        // (the volume at 2048, its entry at 63).
        if (std::string(f.image) == "ntfs.img") offsets.insert(offsets.end(), {17, -17, 24, 63, -1985});
        // The volume is copied once; each case writes only the table again.
        const fs::path disk = dir.path() / "disk.img";
        fs::remove(disk);
        for (const int off : offsets) {
            SCOPED_TRACE("entry " + std::to_string(off) + " sectors off");
            const uint64_t entry = 2048 + off;
            const std::string table = "label: dos\\nstart=" + std::to_string(entry) +
                                      ", size=" + std::to_string(sectors) + ", type=" + f.type + "\\n";
            if (fs::exists(disk)) {
                const test::CommandRun made =
                    test::RunShell("printf '" + table + "' | sfdisk -q --wipe never " + Quote(disk.string()));
                ASSERT_EQ(made.status, 0) << made.output;
            } else {
                ASSERT_NO_FATAL_FAILURE(MakeDisk(disk, sectors + 4096, table, {{volume, 2048}}));
            }
            const fs::path out = dir.path() / "out";
            fs::remove_all(out);
            const DriverRun r = Scan(Quote(disk.string()) + " --save " + Quote(out.string()) + " --log");
            EXPECT_EQ(r.status, 0) << r.err;
            const std::map<std::string, std::string> saved = SavedFiles(out);
            for (const auto& [path, sha] : want) {
                const auto it = saved.find(path);
                EXPECT_TRUE(it != saved.end() && it->second == sha) << path;
            }
            EXPECT_NE(r.err.find("Volume disk.img#1: the partition table starts it at sector " + std::to_string(entry) +
                                 ", its boot sector lies at sector 2048"),
                      std::string::npos)
                << r.err;
        }
    }
}

// An NTFS partition entry whose volume no boot sector places: the entry
// further off its volume than the look for one reaches (3000 sectors either
// way), 17 sectors off with the boot sector and its backup both wiped, or
// 3000 sectors off with those and the $MFTMirr's copy of record 0 wiped too
// (the $MFT itself lies before the entry: nothing places the volume). Read
// from the entry's start every cluster would come from the wrong place:
// Quick and Advance say "Not a valid volume" and save nothing, while at the
// volume's own start the same damage is read by its $MFT records.
TEST(ImageVolumes, AnNtfsVolumeNoBootSectorPlacesIsNoValidVolume) {
    REQUIRE_TOOL("sfdisk");
    FIXTURE_OR_SKIP(volume, "ntfs.img");
    const uint64_t sectors = fs::file_size(volume) / 512;
    const std::vector<uint8_t> boot = ReadBytes(volume, 0, 512);
    const uint64_t backup = Le(boot, 0x28, 8), mirror = Le(boot, 0x38, 8) * boot[13];
    ASSERT_LT(backup, sectors);
    ASSERT_LT(mirror, sectors);
    constexpr uint64_t kAt = 8192;
    const struct {
        int off;
        bool wiped;   // both boot sectors
        bool mirror;  // and the $MFTMirr's first record
    } cases[] = {{3000, false, false}, {-3000, false, false}, {17, true, false}, {3000, true, true}, {0, true, false}};
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE("entry " + std::to_string(c.off) + " sectors off" + (c.wiped ? ", boot sectors wiped" : "") +
                     (c.mirror ? ", $MFTMirr too" : ""));
        const fs::path disk = dir.path() / "disk.img";
        fs::remove(disk);
        ASSERT_NO_FATAL_FAILURE(MakeDisk(
            disk, sectors + 2 * kAt,
            "label: dos\nstart=" + std::to_string(kAt + c.off) + ", size=" + std::to_string(sectors) + ", type=7\n",
            {{volume, kAt}}));
        if (c.wiped) {
            ASSERT_NO_FATAL_FAILURE(Zero(disk, kAt * 512, 512));
            ASSERT_NO_FATAL_FAILURE(Zero(disk, (kAt + backup) * 512, 512));
        }
        if (c.mirror) {
            ASSERT_NO_FATAL_FAILURE(Zero(disk, (kAt + mirror) * 512, 1024));
        }
        for (const char* mode : {"quick", "advance"}) {
            SCOPED_TRACE(mode);
            const fs::path out = dir.path() / "out";
            fs::remove_all(out);
            const DriverRun r = Scan(Quote(disk.string()) + " --volume 1 --scan-as ntfs --mode " + mode + " --save " +
                                     Quote(out.string()));
            if (c.off == 0) {
                // Placed by its $MFT records where the entry starts it.
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_FALSE(SavedFiles(out).empty());
                continue;
            }
            EXPECT_EQ(r.status, 3) << r.out << r.err;
            EXPECT_NE(r.err.find("Not a valid volume"), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(SavedFiles(out).empty());
        }
    }
}

// An NTFS volume of 4 KiB sectors (mkntfs -s 4096, a file copied in by
// ntfscp) at 4 KiB sector 256 of an image, its MBR entry (in 4 KiB sectors)
// moved a few of them off: the image's sector size is still found, the
// volume is read from its boot sector, and the file is saved whole.
TEST(ImageVolumes, AnEntryAFew4KSectorsOffItsNtfsVolumeFindsIt) {
    for (const char* tool : {"mkntfs", "ntfscp"}) REQUIRE_TOOL(tool);
    test::TempDir dir;
    const fs::path volume = dir.path() / "volume.img";
    const fs::path file = dir.path() / "readme.txt";
    std::vector<uint8_t> bytes(123457);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const test::CommandRun made = test::RunShell(
        "truncate -s 40M " + Quote(volume.string()) + " && mkntfs -F -Q -q -s 4096 -p 256 " + Quote(volume.string()) +
        " 2>/dev/null && ntfscp " + Quote(volume.string()) + " " + Quote(file.string()) + " readme.txt");
    ASSERT_EQ(made.status, 0) << made.output;
    constexpr uint32_t kUnits = 40u << 20 >> 12;  // the volume in 4 KiB sectors
    for (const int off : {0, 1, 2, -3}) {
        SCOPED_TRACE("entry " + std::to_string(off) + " sectors of 4 KiB off");
        const fs::path disk = dir.path() / "disk.img";
        fs::remove(disk);
        const test::CommandRun copied = test::RunShell(
            "truncate -s 100M " + Quote(disk.string()) + " && dd if=" + Quote(volume.string()) +
            " of=" + Quote(disk.string()) + " bs=1M seek=1 conv=notrunc,sparse status=none");
        ASSERT_EQ(copied.status, 0) << copied.output;
        // One MBR entry of type 7 in 4 KiB sectors, and the signature.
        std::array<uint8_t, 512> mbr{};
        const uint32_t first = static_cast<uint32_t>(256 + off);
        mbr[446 + 4] = 7;
        for (int i = 0; i < 4; ++i) {
            mbr[446 + 8 + i] = static_cast<uint8_t>(first >> (8 * i));
            mbr[446 + 12 + i] = static_cast<uint8_t>(kUnits >> (8 * i));
        }
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        {
            const int fd = ::open(disk.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, mbr.data(), mbr.size(), 0), 512);
            ::close(fd);
        }
        const fs::path out = dir.path() / ("out" + std::to_string(off));
        const DriverRun r = Scan(Quote(disk.string()) + " --save " + Quote(out.string()) + " --log");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(fs::exists(out / "readme.txt"));
        EXPECT_EQ(fs::file_size(out / "readme.txt"), bytes.size());
        EXPECT_EQ(ReadBytes(out / "readme.txt", 0, bytes.size()), bytes);
        if (off != 0) {
            EXPECT_NE(r.err.find("the partition table starts it at sector " + std::to_string(uint64_t{first} * 8) +
                                 ", its boot sector lies at sector 2048"),
                      std::string::npos)
                << r.err;
        }
    }
}

// A GPT disk (sfdisk) with the FAT32 and exFAT fixture volumes: its primary
// header zeroed, its checksum broken, or the disk's first 34 sectors (the
// MBR and the primary GPT) wiped. Both volumes are listed from the backup
// GPT as on the intact disk, and the log says where the table came from.
TEST(ImageVolumes, AGptWithoutItsPrimaryHeaderIsReadFromItsBackup) {
    REQUIRE_TOOL("sfdisk");
    FIXTURE_OR_SKIP(fat32, "fat32.img");
    FIXTURE_OR_SKIP(exfat, "exfat.img");
    test::TempDir dir;
    const uint64_t fatSectors = fs::file_size(fat32) / 512, exfatSectors = fs::file_size(exfat) / 512;
    const uint64_t second = 2048 + (fatSectors + 2047) / 2048 * 2048;
    const std::string basic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
    const std::string table = "label: gpt\nstart=2048, size=" + std::to_string(fatSectors) + ", type=" + basic +
                              "\nstart=" + std::to_string(second) + ", size=" + std::to_string(exfatSectors) +
                              ", type=" + basic + "\n";
    const fs::path intact = dir.path() / "intact.img";
    ASSERT_NO_FATAL_FAILURE(MakeDisk(intact, second + exfatSectors + 2048, table, {{fat32, 2048}, {exfat, second}}));
    std::map<int, std::string> want;
    for (const int n : {1, 2}) {
        const DriverRun r = Scan(Quote(intact.string()) + " --volume " + std::to_string(n));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(r.out.empty());
        want[n] = r.out;
    }
    struct Case {
        const char* what;
        uint64_t offset;
        size_t bytes;
        bool flip;  // one byte of the header changed, not zeroed
    };
    const Case cases[] = {
        {"primary header zeroed", 512, 512, false},
        {"primary header's checksum broken", 512 + 60, 1, true},
        {"MBR and primary GPT wiped", 0, 34 * 512, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path disk = dir.path() / "disk.img";
        fs::copy_file(intact, disk, fs::copy_options::overwrite_existing);
        if (c.flip) {
            std::vector<uint8_t> b = ReadBytes(disk, c.offset, 1);
            b[0] ^= 0x5A;
            const int fd = ::open(disk.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, b.data(), 1, static_cast<off_t>(c.offset)), 1);
            ::close(fd);
        } else {
            ASSERT_NO_FATAL_FAILURE(Zero(disk, c.offset, c.bytes));
        }
        for (const int n : {1, 2}) {
            const DriverRun r = Scan(Quote(disk.string()) + " --volume " + std::to_string(n) + " --log");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, want[n]) << n;
            EXPECT_NE(r.err.find("the partitions are read from the backup GPT at its last sector"), std::string::npos)
                << r.err;
        }
    }
}

}  // namespace morvane::image_volumes_test
