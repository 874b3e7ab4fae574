// The NTFS boot-sector reader and the boot-sector classifier: the table of
// byte 13 codes (and the partition-table reader that takes such a sector for
// a bare volume), boot sectors mkntfs wrote at 4 KiB to 2 MiB clusters
// against what ntfsinfo reads from them, and the kind of boot sectors
// mkfs.fat, mkfs.exfat and mkntfs wrote beside hand-made and damaged ones.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "NtfsBootTable.h"
#include "TestPaths.h"
#include "formats/BootSector.h"
#include "formats/NtfsBootSector.h"
#include "formats/PartitionTable.h"

namespace morvane {
namespace {

using Sector = std::array<uint8_t, 512>;

TEST(NtfsBootSector, ByteThirteenTableThroughTheReaderAndTheClassifier) {
    for (const test::NtfsClusterCase& c : test::kNtfsClusterCases) {
        SCOPED_TRACE(c.what);
        const Sector s = test::MakeNtfsBootSector(c.code, 1'000'000);
        EXPECT_EQ(ntfsboot::DecodeSectorsPerCluster(c.code), c.sectorsPerCluster);
        const ntfsboot::Boot b = ntfsboot::ReadBoot(s);
        EXPECT_EQ(b.clusterCode, c.code);
        EXPECT_EQ(b.sectorsPerCluster, c.sectorsPerCluster);
        EXPECT_EQ(b.ClusterBytes(), uint64_t{c.sectorsPerCluster} * 512);
        EXPECT_EQ(b.MftSector(), c.sectorsPerCluster * test::kTableMftCluster);
        EXPECT_EQ(b.MftMirrSector(), c.sectorsPerCluster * test::kTableMirrCluster);
        EXPECT_EQ(b.totalSectors, 1'000'000u);
        EXPECT_EQ(b.RecordBytes(), 1024u);  // negative form: independent of the cluster
        EXPECT_EQ(b.IndexBytes(), 4096u);
        EXPECT_EQ(b.serial, 0x1234567890ABCDEFull);

        const BootSectorInfo info = ClassifyBootSector(s);
        EXPECT_EQ(info.fs, BootFs::Ntfs);
        EXPECT_TRUE(info.signature);
        EXPECT_TRUE(info.fullOemId);
        EXPECT_EQ(info.ntfs.sectorsPerCluster, c.sectorsPerCluster);

        // A bare volume at sector 0: its boot code is not read as a partition table.
        std::vector<uint8_t> disk(64 * 512, 0);
        std::copy(s.begin(), s.end(), disk.begin());
        const PartitionTable table = ParsePartitionTable(disk.data(), disk.size());
        EXPECT_EQ(table.type, "");
        EXPECT_TRUE(table.entries.empty());
    }
}

TEST(NtfsBootSector, RecordSizesPositiveAndNegativeAndOverflowsAreSafe) {
    Sector s = test::MakeNtfsBootSector(0x08, 100);
    s[0x40] = 2;     // two clusters of 4 KiB
    s[0x44] = 0x81;  // 2^127: not a size
    EXPECT_EQ(ntfsboot::ReadBoot(s).RecordBytes(), 8192u);
    EXPECT_EQ(ntfsboot::ReadBoot(s).IndexBytes(), 0u);
    // A cluster number whose sector does not fit 64 bits gives 0.
    const Sector huge = test::MakeNtfsBootSector(0xF4, 100, UINT64_MAX / 1024, 1);
    EXPECT_EQ(ntfsboot::ReadBoot(huge).MftSector(), 0u);
    EXPECT_EQ(ntfsboot::ReadBoot(huge).MftMirrSector(), 4096u);
    // A span too short for the fields reads them as 0.
    const ntfsboot::Boot shortBoot = ntfsboot::ReadBoot(std::span<const uint8_t>(s).first(20));
    EXPECT_EQ(shortBoot.sectorsPerCluster, 8u);
    EXPECT_EQ(shortBoot.totalSectors, 0u);
    EXPECT_FALSE(ntfsboot::HasOemId(std::span<const uint8_t>(s).first(6)));
    EXPECT_EQ(ClassifyBootSector(std::span<const uint8_t>(s).first(6)).fs, BootFs::None);
}

// What ntfsinfo -m says of a volume: "Name: value" lines.
std::map<std::string, uint64_t> NtfsInfo(const std::string& image) {
    std::map<std::string, uint64_t> out;
    const test::CommandRun r = test::RunShell("ntfsinfo -m '" + image + "' 2>/dev/null");
    const std::regex line(R"(^\s*([A-Za-z_ ]+?):\s*(\d+)\s*$)");
    std::smatch m;
    std::istringstream in(r.output);
    for (std::string l; std::getline(in, l);)
        if (std::regex_match(l, m, line)) out[m[1]] = std::stoull(m[2]);
    return out;
}

Sector ReadSector(const std::string& image, uint64_t sector) {
    Sector s{};
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(sector * 512));
    in.read(reinterpret_cast<char*>(s.data()), s.size());
    return s;
}

// mkntfs from 4 KiB to 2 MiB clusters: byte 13 as Windows codes it (the
// negative form above 64 KiB), and every field as ntfs-3g reads it.
TEST(NtfsBootSector, FieldsMkntfsWroteAgreeWithNtfsinfo) {
    REQUIRE_TOOL("mkntfs");
    REQUIRE_TOOL("ntfsinfo");
    test::TempDir dir;
    struct Case {
        uint32_t clusterBytes;
        uint8_t code;
    };
    for (const Case& c : {Case{4096, 0x08}, Case{65536, 0x80}, Case{131072, 0xF8}, Case{2097152, 0xF4}}) {
        SCOPED_TRACE(c.clusterBytes);
        const std::string img = (dir.path() / "ntfs.img").string();
        const test::CommandRun made = test::RunShell("rm -f '" + img + "' && truncate -s 64M '" + img +
                                                     "' && mkntfs -F -Q -q -c " + std::to_string(c.clusterBytes) +
                                                     " '" + img + "'");
        ASSERT_EQ(made.status, 0) << made.output;
        const Sector s = ReadSector(img, 0);
        ASSERT_EQ(s[13], c.code);
        const ntfsboot::Boot b = ntfsboot::ReadBoot(s);
        std::map<std::string, uint64_t> info = NtfsInfo(img);
        ASSERT_TRUE(info.count("Cluster Size")) << "ntfsinfo read nothing";
        EXPECT_EQ(b.ClusterBytes(), info["Cluster Size"]);
        EXPECT_EQ(b.totalSectors / b.sectorsPerCluster, info["Volume Size in Clusters"]);
        EXPECT_EQ(b.mftCluster, info["LCN of Data Attribute for FILE_MFT"]);
        EXPECT_EQ(b.mftMirrCluster, info["LCN of Data Attribute for File_MFTMirr"]);
        EXPECT_EQ(b.RecordBytes(), info["MFT Record Size"]);
        EXPECT_EQ(b.IndexBytes(), info["Index Block Size"]);
        // The backup copy just past the total sectors reads the same.
        const Sector backup = ReadSector(img, b.totalSectors);
        EXPECT_EQ(ClassifyBootSector(backup).fs, BootFs::Ntfs);
        EXPECT_EQ(ntfsboot::ReadBoot(backup).sectorsPerCluster, b.sectorsPerCluster);
    }
}

// The kind and the facts beside it, for boot sectors the formatters wrote and
// for sectors that only look like one.
TEST(ClassifyBootSector, KindsOfRealAndHandMadeSectors) {
    for (const char* tool : {"mkfs.fat", "mkfs.exfat", "mkntfs"}) REQUIRE_TOOL(tool);
    test::TempDir dir;
    const std::string img = (dir.path() / "v.img").string();
    auto formatted = [&](const std::string& mkfs, int mib) {
        const test::CommandRun r = test::RunShell("rm -f '" + img + "' && truncate -s " + std::to_string(mib) + "M '" +
                                                  img + "' && " + mkfs + " '" + img + "' >/dev/null 2>&1");
        EXPECT_EQ(r.status, 0) << mkfs << "\n" << r.output;
        return ReadSector(img, 0);
    };
    struct Case {
        const char* what;
        Sector sector;
        BootFs fs;
        bool fullOemId, msOemId, fatTypeText;
    };
    Sector ms = formatted("mkfs.fat -F 32", 64);
    std::memcpy(&ms[3], "MSWIN4.1", 8);
    Sector msBroken = ms;
    msBroken[13] = 3;  // no cluster size: not a FAT block
    Sector ntfsShortOem = test::MakeNtfsBootSector(0x08, 100);
    std::memcpy(&ntfsShortOem[7], "-3G ", 4);
    Sector unsigned55 = test::MakeNtfsBootSector(0x08, 100);
    unsigned55[511] = 0;
    Sector junk{};
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 37 + 11);
    junk[510] = 0x55;
    junk[511] = 0xAA;
    const Case cases[] = {
        {"mkfs.fat FAT12", formatted("mkfs.fat -F 12", 4), BootFs::Fat, false, false, true},
        {"mkfs.fat FAT16", formatted("mkfs.fat -F 16", 32), BootFs::Fat, false, false, true},
        {"mkfs.fat FAT32", formatted("mkfs.fat -F 32", 64), BootFs::Fat, false, false, true},
        {"FAT32 named MSWIN4.1", ms, BootFs::Fat, false, true, true},
        {"MSWIN4.1 with a broken block", msBroken, BootFs::None, false, true, true},
        {"mkfs.exfat", formatted("mkfs.exfat", 32), BootFs::Exfat, true, false, false},
        {"mkntfs", formatted("mkntfs -F -Q -q", 32), BootFs::Ntfs, true, false, false},
        {"\"NTFS\" with the rest of the OEM id changed", ntfsShortOem, BootFs::Ntfs, false, false, false},
        {"NTFS without 55 AA", unsigned55, BootFs::Ntfs, true, false, false},
        {"zeros", Sector{}, BootFs::None, false, false, false},
        {"junk ending in 55 AA", junk, BootFs::None, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BootSectorInfo info = ClassifyBootSector(c.sector);
        EXPECT_EQ(info.fs, c.fs);
        EXPECT_EQ(info.fullOemId, c.fullOemId);
        EXPECT_EQ(info.msOemId, c.msOemId);
        EXPECT_EQ(info.fatTypeText, c.fatTypeText);
        EXPECT_EQ(info.signature, c.sector[510] == 0x55 && c.sector[511] == 0xAA);
        // An NTFS or exFAT sector may pass the FAT block test too; the OEM id decides.
        if (c.fs != BootFs::Ntfs && c.fs != BootFs::Exfat) {
            EXPECT_EQ(info.fatPlausible, c.fs == BootFs::Fat);
        }
    }
}

}  // namespace
}  // namespace morvane
