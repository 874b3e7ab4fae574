// The engine's boot check over the table of byte 13 codes (the primary
// boot sector, and a backup copy behind a primary that names no cluster
// size), and a volume mkntfs made with 2 MiB clusters, its files copied in
// with ntfscp: the Quick scan reads it with its own cluster size and gives
// every file with its bytes, as ntfscat reads them; volumes whose boot
// sectors lost or misstate the cluster size, read by the Advance scan.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../../formats/NtfsBootTable.h"
#include "NtfsHarness.h"
#include "Sha256.h"
#include "TestPaths.h"
#include "engines/ntfs/NtfsData.h"
#include "engines/ntfs/NtfsScans.h"
#include "engines/ntfs/NtfsVolume.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

constexpr uint64_t kImageSectors = 64;

// An image of kImageSectors sectors holding these sectors.
fs::path WriteImage(const fs::path& dir, const std::map<uint64_t, std::array<uint8_t, 512>>& sectors) {
    const fs::path img = dir / "boot.img";
    std::vector<uint8_t> bytes(kImageSectors * 512, 0);
    for (const auto& [at, s] : sectors) std::copy(s.begin(), s.end(), bytes.begin() + static_cast<long>(at * 512));
    std::ofstream(img, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return img;
}

TEST(NtfsBootCheck, ByteThirteenTableAtTheStartAndInTheBackup) {
    TempDir dir;
    for (const NtfsClusterCase& c : kNtfsClusterCases) {
        SCOPED_TRACE(c.what);
        const uint32_t spc = c.sectorsPerCluster;
        for (const bool backup : {false, true}) {
            SCOPED_TRACE(backup ? "backup at the volume's end" : "boot sector at the start");
            // The backup case: a primary whose byte 13 is 0, the copy in the last sector.
            const auto boot = MakeNtfsBootSector(c.code, kImageSectors - 1);
            std::map<uint64_t, std::array<uint8_t, 512>> sectors;
            if (backup) {
                sectors[0] = MakeNtfsBootSector(0x00, kImageSectors - 1);
                sectors[kImageSectors - 1] = boot;
            } else {
                sectors[0] = boot;
            }
            NtfsHarness h(WriteImage(dir.path(), sectors), SCAN_QUICK);
            NtfsEngineContext& ctx = h.ctx();
            EXPECT_EQ(ntfs::NtfsCheckBootSector(ctx), spc != 0 ? 1 : 0);
            EXPECT_EQ(ctx.SectorsPerCluster, spc);
            EXPECT_EQ(ctx.MftSector, spc * kTableMftCluster);
            EXPECT_EQ(ctx.MftMirrSector, spc * kTableMirrCluster);
        }
    }
}

// Where the free-cluster list finds no $MFT place known, it takes the boot
// sector an NTFS volume is known by: the first sector by its OEM id (its
// 55 AA lost), else the copy in the last sector only where that copy's
// total sectors put it there and its $MFT record lies where it says. The
// places count in the context's cluster size, none where that overflows.
TEST(NtfsBootCheck, FreeExtentsTakeTheBootSectorAsTheVolumeListDoes) {
    TempDir dir;
    constexpr uint64_t kLast = kImageSectors - 1;
    constexpr uint32_t kSpc = 8;
    auto unsigned_ = [](std::array<uint8_t, 512> s) {
        s[510] = s[511] = 0;
        return s;
    };
    std::array<uint8_t, 512> fileRecord{};
    std::memcpy(fileRecord.data(), "FILE0", 5);
    const struct Case {
        const char* what;
        std::map<uint64_t, std::array<uint8_t, 512>> sectors;
        uint64_t mft, mirr;  // the places taken, in sectors
    } cases[] = {
        {"a first sector without 55 AA", {{0, unsigned_(MakeNtfsBootSector(0x08, kLast))}}, 2 * kSpc, kSpc},
        {"a copy whose total sectors end the volume elsewhere",
         {{kLast, MakeNtfsBootSector(0x08, kLast + 100)}, {2 * kSpc, fileRecord}},
         0,
         0},
        {"a copy whose $MFT record is not where it says", {{kLast, MakeNtfsBootSector(0x08, kLast)}}, 0, 0},
        {"a copy that holds", {{kLast, MakeNtfsBootSector(0x08, kLast)}, {2 * kSpc, fileRecord}}, 2 * kSpc, kSpc},
        {"a $MFTMirr cluster past 64 bits of sectors",
         {{0, MakeNtfsBootSector(0x08, kLast, 2, (uint64_t{1} << 61) + 1)}},
         2 * kSpc,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NtfsHarness h(WriteImage(dir.path(), c.sectors), SCAN_ADVANCED);
        NtfsEngineContext& ctx = h.ctx();
        ctx.SectorsPerCluster = kSpc;
        ntfs::NtfsBuildFreeExtents(ctx);
        EXPECT_EQ(ctx.MftSector, c.mft);
        EXPECT_EQ(ctx.MftMirrSector, c.mirr);
    }
}

// Bytes of file n: each 8 bytes hold their offset and n, so a cluster read
// from the wrong place shows.
std::string Content(uint64_t n, uint64_t size) {
    std::string out(size, '\0');
    for (uint64_t at = 0; at < size; ++at) out[at] = static_cast<char>(((at & ~uint64_t{7}) ^ n << 40) >> (at % 8 * 8));
    return out;
}

TEST(NtfsBootCheck, QuickScanOfTwoMebibyteClustersGivesEveryFileWhole) {
    for (const char* tool : {"mkntfs", "ntfscp", "ntfscat"}) REQUIRE_TOOL(tool);
    TempDir dir;
    const fs::path img = dir.path() / "big-clusters.img";
    const CommandRun made = RunShell("truncate -s 64M '" + img.string() + "' && mkntfs -F -Q -q -c 2097152 '" +
                                     img.string() + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    // Files of less than, exactly and more than one cluster.
    const std::map<std::string, uint64_t> files = {
        {"small.bin", 300017}, {"one-cluster.bin", 2097152}, {"three-clusters.bin", 2 * 2097152 + 12345}};
    std::map<std::string, std::string> sha;
    uint64_t n = 0;
    for (const auto& [name, size] : files) {
        const fs::path local = dir.path() / name;
        std::ofstream(local, std::ios::binary | std::ios::trunc) << Content(++n, size);
        const CommandRun copied = RunShell("ntfscp -f '" + img.string() + "' '" + local.string() + "' '" + name + "'");
        ASSERT_EQ(copied.status, 0) << copied.output;
        sha[name] = Sha256OfFile(local);
        // The peer reads the file back as it was written.
        const fs::path peer = dir.path() / ("peer-" + name);
        ASSERT_EQ(RunShell("ntfscat '" + img.string() + "' '" + name + "' > '" + peer.string() + "'").status, 0);
        ASSERT_EQ(Sha256OfFile(peer), sha[name]) << name;
    }

    NtfsHarness h(img, SCAN_QUICK);
    ASSERT_EQ(h.engine().QuickScan(0), 1);
    EXPECT_EQ(h.ctx().SectorsPerCluster, 4096u);
    const auto items = ByPath(h.Items());
    for (const auto& [name, size] : files) {
        SCOPED_TRACE(name);
        const auto it = items.find(name);
        ASSERT_NE(it, items.end()) << "not listed under the root";
        EXPECT_EQ(uint64_t{it->second.item.size}, size);
        std::vector<uint8_t> data;
        ntfs::NtfsReadReport report;
        ASSERT_TRUE(ntfs::NtfsReadItemContent(h.ctx(), it->second.item, data, &report));
        EXPECT_TRUE(report.complete);
        EXPECT_EQ(Sha256Hex(data), sha[name]);
    }
}

// Volumes whose boot sectors do not give the cluster size: both copies wiped
// (clusters of 512 KiB to 2 MiB, the largest NTFS has), a byte 13 that names
// a valid size other than the volume's, and one that names none. The Advance
// scan takes the size the $MFT's own records give and reads every file whole,
// as ntfscat reads it from the intact volume.
TEST(NtfsBootCheck, AdvanceTakesTheClusterSizeTheRecordsGive) {
    for (const char* tool : {"mkntfs", "ntfscp", "ntfscat"}) REQUIRE_TOOL(tool);
    const struct {
        const char* what;
        uint32_t clusterBytes;
        int byte13;  // the damage: -1 wipes both boot sectors, else byte 13 of both
    } cases[] = {
        {"512 KiB clusters, both boot sectors wiped", 512 * 1024, -1},
        {"1 MiB clusters, both boot sectors wiped", 1024 * 1024, -1},
        {"2 MiB clusters, both boot sectors wiped", 2048 * 1024, -1},
        {"128 KiB clusters, byte 13 saying 64 KiB", 128 * 1024, 0x80},
        {"64 KiB clusters, byte 13 naming no size", 64 * 1024, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path img = dir.path() / "volume.img";
        const CommandRun made = RunShell("truncate -s 64M '" + img.string() + "' && mkntfs -F -Q -q -c " +
                                         std::to_string(c.clusterBytes) + " '" + img.string() + "'");
        ASSERT_EQ(made.status, 0) << made.output;
        // Files of less than, exactly and more than one cluster.
        const std::map<std::string, uint64_t> files = {{"small.bin", 30017},
                                                       {"one-cluster.bin", c.clusterBytes},
                                                       {"three-clusters.bin", 2 * c.clusterBytes + 12345}};
        std::map<std::string, std::string> sha;
        uint64_t n = 0;
        for (const auto& [name, size] : files) {
            const fs::path local = dir.path() / name;
            std::ofstream(local, std::ios::binary | std::ios::trunc) << Content(++n, size);
            ASSERT_EQ(RunShell("ntfscp -f '" + img.string() + "' '" + local.string() + "' '" + name + "'").status, 0);
            const fs::path peer = dir.path() / ("peer-" + name);
            ASSERT_EQ(RunShell("ntfscat '" + img.string() + "' '" + name + "' > '" + peer.string() + "'").status, 0);
            sha[name] = Sha256OfFile(peer);
            ASSERT_EQ(sha[name], Sha256OfFile(local)) << name;
        }
        {
            // The backup lies in the sector just past the volume's sectors.
            std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
            std::array<uint8_t, 512> boot{};
            f.read(reinterpret_cast<char*>(boot.data()), boot.size());
            uint64_t total = 0;
            for (int i = 7; i >= 0; --i) total = total << 8 | boot[40 + i];
            for (const uint64_t at : {uint64_t{0}, total}) {
                std::array<uint8_t, 512> s{};
                f.seekg(static_cast<std::streamoff>(at * 512));
                f.read(reinterpret_cast<char*>(s.data()), s.size());
                ASSERT_EQ(std::memcmp(s.data() + 3, "NTFS", 4), 0) << at;
                if (c.byte13 < 0) s.fill(0);
                else s[13] = static_cast<uint8_t>(c.byte13);
                f.seekp(static_cast<std::streamoff>(at * 512));
                f.write(reinterpret_cast<const char*>(s.data()), s.size());
            }
        }

        NtfsHarness h(img, SCAN_ADVANCED);
        ASSERT_EQ(h.engine().AdvancedScan(0), 1);
        EXPECT_EQ(h.ctx().SectorsPerCluster, c.clusterBytes / 512);
        const auto items = ByPath(h.Items());
        for (const auto& [name, size] : files) {
            SCOPED_TRACE(name);
            const auto it = items.find(name);
            ASSERT_NE(it, items.end()) << "not listed under the root";
            EXPECT_EQ(uint64_t{it->second.item.size}, size);
            std::vector<uint8_t> data;
            ntfs::NtfsReadReport report;
            ASSERT_TRUE(ntfs::NtfsReadItemContent(h.ctx(), it->second.item, data, &report));
            EXPECT_TRUE(report.complete);
            EXPECT_EQ(Sha256Hex(data), sha[name]);
        }
    }
}

}  // namespace
