// NTFS volumes of 4096-byte sectors (4 KiB FILE records) beside one of
// 512-byte sectors, at several cluster sizes, each filled through ntfs-3g
// with the same files: Quick and Advance list every file under the path fls
// gives and save the bytes icat gives; Deleted finds the deleted file with
// the bytes it held; Quick through the test agent and over RAID members reads
// it alike. A partition whose byte 13 names no cluster size is scanned alike
// locally and through the agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "AgentProcess.h"
#include "NtfsPeerScan.h"
#include "ScanImageDriver.h"
#include "Sha256.h"
#include "TestPaths.h"

namespace fs = std::filesystem;
using namespace morvane::test;

namespace {

// Folders, files of many clusters, folders whose index outgrows a 1 KiB
// record, and a deleted file whose clusters nothing reuses.
constexpr char kPopulate[] = R"sh(
mkdir -p docs/deep pics || exit 1
seq 1 200000 | head -c 300000 > docs/big.bin && seq 5 90000 | head -c 5000 > docs/deep/small.txt &&
  echo hello > root.txt && seq 7 90000 | head -c 70000 > pics/a.jpg || exit 1
i=1; while [ $i -le 12 ]; do echo "note $i" > "docs/note-$i.txt" || exit 1; i=$((i+1)); done
i=1; while [ $i -le 6 ]; do seq $i 99999 | head -c 20000 > "entry-$i.bin" || exit 1; i=$((i+1)); done
yes 'deleted file' | head -c 90000 > gone.bin && rm gone.bin
)sh";

std::string GoneSha() {
    std::string out;
    while (out.size() < 90000) out += "deleted file\n";
    out.resize(90000);
    return Sha256Hex({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
}

struct Geometry {
    unsigned sectorBytes, clusterBytes;
};

class NtfsSectorSize : public PeerCheckedScan, public ::testing::WithParamInterface<Geometry> {};

TEST_P(NtfsSectorSize, EveryModeReadsTheVolumeAsThePeersDo) {
    for (const char* tool : {"fls", "icat", "mkntfs", "ntfs-3g", "mountpoint"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    const Geometry g = GetParam();
    image_ = tmp_.path() / "volume.img";
    const std::string why = MakeNtfs3gVolume(
        image_, "64M", "-s " + std::to_string(g.sectorBytes) + " -c " + std::to_string(g.clusterBytes), kPopulate);
    if (!why.empty()) SKIP_UNLESS_CI() << why;
    {
        // The sector size mkntfs wrote (bytes 11-12).
        std::ifstream f(image_, std::ios::binary);
        unsigned char boot[13] = {};
        f.read(reinterpret_cast<char*>(boot), sizeof boot);
        ASSERT_EQ(boot[11] | boot[12] << 8, static_cast<int>(g.sectorBytes));
    }
    peers_ = PeerFiles(image_);
    ASSERT_EQ(peers_.size(), 22u);
    for (const char* mode : {"quick", "advance"}) {
        SCOPED_TRACE(mode);
        fs::path saved;
        const DriverRun r = Scan(image_, mode, saved);
        EXPECT_EQ(r.status, 0) << r.err;
        ExpectFiles(r.out, saved, "live", AllInodes(), true);
        if (std::string(mode) == "quick") {
            EXPECT_EQ(r.out.find("Lost folder"), std::string::npos) << r.out;
        }
    }
    fs::path saved;
    const DriverRun r = Scan(image_, "deleted", saved);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListedFiles(r.out, "deleted"), (std::map<std::string, std::string>{{"gone.bin", "90000"}})) << r.out;
    EXPECT_EQ(Sha256OfFile(saved / "gone.bin"), GoneSha());

    // The same volume in a partition of a disk the test agent serves.
    REQUIRE_TOOL("sfdisk");
    const fs::path disk = tmp_.path() / "disk.img";
    ASSERT_EQ(PartitionDisk(image_, disk), "");
    fs::create_directories(tmp_.path() / "sandbox");
    AgentProcess agent({disk.string()}, (tmp_.path() / "sandbox").string());
    ASSERT_TRUE(agent.Running()) << agent.Error();
    const fs::path remoteSaved = tmp_.path() / "saved-remote";
    const DriverRun remote = RunDriverBinary(
        SCAN_IMAGE_PATH,
        "--remote " + agent.HostPort() + " --volume 1 --mode quick --save " + Quote(remoteSaved.string()));
    EXPECT_EQ(remote.status, 0) << remote.err;
    ExpectFiles(remote.out, remoteSaved, "live", AllInodes(), true);

    // The same disk striped over two RAID 0 members of 64 KiB blocks.
    {
        std::ifstream in(disk, std::ios::binary);
        std::ofstream m0(tmp_.path() / "m0.img", std::ios::binary), m1(tmp_.path() / "m1.img", std::ios::binary);
        std::vector<char> block(64 * 1024);
        for (uint64_t n = 0; in.read(block.data(), static_cast<std::streamsize>(block.size())); ++n)
            (n % 2 ? m1 : m0).write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const fs::path raidSaved = tmp_.path() / "saved-raid";
    const DriverRun raid = RunDriverBinary(
        SCAN_IMAGE_PATH, "--raid 0:64:left-sync:" + Quote((tmp_.path() / "m0.img").string()) + "," +
                             Quote((tmp_.path() / "m1.img").string()) + " --volume 1 --mode quick --save " +
                             Quote(raidSaved.string()));
    EXPECT_EQ(raid.status, 0) << raid.err;
    ExpectFiles(raid.out, raidSaved, "live", AllInodes(), true);
}

// A partition whose boot sector's byte 13 names no cluster size (3): the
// local scan and the scan through the test agent both take the size the
// $MFT records give and save every file with the bytes icat gives.
class NtfsClusterCode : public PeerCheckedScan {};

TEST_F(NtfsClusterCode, InvalidCodeIsScannedAlikeLocallyAndThroughTheAgent) {
    for (const char* tool : {"fls", "icat", "mkntfs", "ntfs-3g", "mountpoint", "sfdisk"}) REQUIRE_TOOL(tool);
    image_ = tmp_.path() / "volume.img";
    const std::string why = MakeNtfs3gVolume(image_, "64M", "-c 8192", kPopulate);
    if (!why.empty()) SKIP_UNLESS_CI() << why;
    peers_ = PeerFiles(image_);
    const fs::path disk = tmp_.path() / "disk.img";
    ASSERT_EQ(PartitionDisk(image_, disk), "");
    {
        std::fstream f(disk, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(2048 * 512 + 13);
        f.put(3);
    }
    const fs::path localSaved = tmp_.path() / "saved-local";
    const DriverRun local = RunDriverBinary(
        SCAN_IMAGE_PATH, Quote(disk.string()) + " --volume 1 --mode advance --save " + Quote(localSaved.string()));
    EXPECT_EQ(local.status, 0) << local.err;
    ExpectFiles(local.out, localSaved, "live", AllInodes(), true);

    fs::create_directories(tmp_.path() / "sandbox");
    AgentProcess agent({disk.string()}, (tmp_.path() / "sandbox").string());
    ASSERT_TRUE(agent.Running()) << agent.Error();
    const fs::path remoteSaved = tmp_.path() / "saved-remote";
    const DriverRun remote = RunDriverBinary(
        SCAN_IMAGE_PATH,
        "--remote " + agent.HostPort() + " --volume 1 --mode advance --save " + Quote(remoteSaved.string()));
    EXPECT_EQ(remote.status, 0) << remote.err;
    EXPECT_EQ(remote.out, local.out);
    ExpectFiles(remote.out, remoteSaved, "live", AllInodes(), true);
}

INSTANTIATE_TEST_SUITE_P(Geometries, NtfsSectorSize,
                         ::testing::Values(Geometry{512, 4096}, Geometry{4096, 4096}, Geometry{4096, 16384},
                                           Geometry{4096, 65536}),
                         [](const ::testing::TestParamInfo<Geometry>& info) {
                             return "Sectors" + std::to_string(info.param.sectorBytes) + "Clusters" +
                                    std::to_string(info.param.clusterBytes);
                         });

}  // namespace
