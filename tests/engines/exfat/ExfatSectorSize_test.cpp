// exFAT volumes of 4096-byte sectors beside one of 512-byte sectors (the
// loop device's sector size, which mkfs.exfat takes), filled through
// exfat-fuse with the same files: every mode lists each file where fls puts
// it and saves the bytes written, and so do the lost-volume search (quick
// and deep), a saved scan loaded again, the test agent and a RAID 0 set;
// with the main boot sector lost, Advance finds the backup region at
// sector 12 of the volume's own sectors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AgentProcess.h"
#include "ExfatTestSupport.h"
#include "ScanImageDriver.h"
#include "Sha256.h"
#include "formats/ExfatBootSector.h"

namespace morvane::test {
// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace exfat_sector_size {

namespace fs = std::filesystem;

std::vector<uint8_t> Random(uint32_t seed, size_t n) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

// A 24-bit bitmap of 20 x 66 pixels (4014 bytes, inside one cluster): the
// raw search sizes it by its header.
std::vector<uint8_t> Bitmap() {
    const uint32_t width = 20, height = 66, image = width * 3 * height;
    std::vector<uint8_t> b(54 + image);
    for (size_t i = 54; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
    b[0] = 'B';
    b[1] = 'M';
    Put32(&b[2], static_cast<uint32_t>(b.size()));
    Put32(&b[10], 54);
    Put32(&b[14], 40);
    Put32(&b[18], width);
    Put32(&b[22], height);
    b[26] = 1;
    b[28] = 24;
    Put32(&b[34], image);
    return b;
}

// Folders, fragmented files written in turns, and two deleted files of one
// cluster each (their bytes stay whole): one of them a bitmap.
std::vector<FileInTurns> Files() {
    return {{"root.txt", {'h', 'e', 'l', 'l', 'o', '\n'}},
            {"docs/big.bin", Random(1, 300000)},
            {"docs/deep/small.txt", Random(2, 5000)},
            {"entry-1.bin", Random(3, 70000)},
            {"entry-2.bin", Random(4, 41000)},
            {"gone.bin", Random(5, 3000), true},
            {"pic.bmp", Bitmap(), true}};
}

struct Listed {
    std::string type, state;
    uint64_t size = 0;
};

// What scan-image listed, by path.
std::map<std::string, Listed> Listing(const std::string& out) {
    std::map<std::string, Listed> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string type, state, size, path;
        if (!std::getline(f, type, '\t') || !std::getline(f, state, '\t') || !std::getline(f, size, '\t') ||
            !std::getline(f, path))
            continue;
        rows[Unescape(path)] = {type, state, std::stoull(size)};
    }
    return rows;
}

// The live files and folders fls lists, by path ($ entries left out).
std::set<std::string> PeerLivePaths(const fs::path& image, uint32_t sectorBytes) {
    std::set<std::string> out;
    const std::string listing = RunCommand("fls -r -p -b " + std::to_string(sectorBytes) + " " + Quote(image.string()));
    const std::regex line(R"(^([rd])/[rd] (\*?) ?\d+:\t(.*)$)");
    std::istringstream in(listing);
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_match(text, m, line) && m[2].str().empty() && m[3].str().rfind('$', 0) != 0) out.insert(m[3]);
    return out;
}

// Every file in `want` is listed below `prefix` in its state with its size,
// and saved below `saved` with its bytes.
void ExpectFiles(const DriverRun& r, const fs::path& saved, const std::string& prefix,
                 const std::vector<FileInTurns>& want) {
    const std::map<std::string, Listed> rows = Listing(r.out);
    for (const FileInTurns& f : want) {
        SCOPED_TRACE(prefix + f.name);
        const auto it = rows.find(prefix + f.name);
        ASSERT_NE(it, rows.end()) << r.out << r.err;
        EXPECT_EQ(it->second.state, f.deleted ? "deleted" : "live");
        EXPECT_EQ(it->second.size, f.data.size());
        EXPECT_EQ(Sha256OfFile(saved / (prefix + f.name)), Sha256Hex(f.data));
    }
}

std::vector<FileInTurns> Only(const std::vector<FileInTurns>& files, bool deleted) {
    std::vector<FileInTurns> out;
    for (const FileInTurns& f : files)
        if (f.deleted == deleted) out.push_back(f);
    return out;
}

struct Geometry {
    uint32_t sectorBytes, clusterKib;
};

class ExfatSectorSize : public ::testing::TestWithParam<Geometry> {
protected:
    DriverRun Run(const std::string& args) { return RunDriverBinary(SCAN_IMAGE_PATH, args); }
    // A scan of the image with args, saved to a new folder.
    DriverRun Save(const std::string& args, fs::path& saved) {
        saved = dir_.path() / ("saved-" + std::to_string(++saves_));
        return Run(args + " --save " + Quote(saved.string()));
    }
    TempDir dir_;
    int saves_ = 0;
};

TEST_P(ExfatSectorSize, EveryModeAndPathReadsTheFilesWritten) {
    for (const char* tool : {"fls", "sfdisk"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    const Geometry g = GetParam();
    const std::vector<FileInTurns> files = Files();
    std::string why;
    const fs::path image = MakeExfatInTurns(dir_.path(), 64, g.clusterKib, files, why, g.sectorBytes);
    if (image.empty()) SKIP_UNLESS_CI() << why;
    {
        std::vector<uint8_t> boot(512);
        std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(boot.data()), 512);
        ASSERT_EQ(exfatboot::SectorBytes(exfatboot::ReadBoot(boot)), g.sectorBytes);
    }
    const std::string img = Quote(image.string());
    const std::vector<FileInTurns> live = Only(files, false), gone = Only(files, true);

    // The peer lists the same live files and folders.
    const std::set<std::string> peer = PeerLivePaths(image, g.sectorBytes);
    std::set<std::string> expected = {"docs", "docs/deep"};
    for (const FileInTurns& f : live) expected.insert(f.name);
    ASSERT_EQ(peer, expected);

    fs::path saved;
    DriverRun r = Save(img + " --mode quick", saved);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectFiles(r, saved, "", files);
    std::set<std::string> quickLive;
    for (const auto& [path, row] : Listing(r.out))
        if (row.state == "live") quickLive.insert(path);
    EXPECT_EQ(quickLive, expected);

    // Deleted lists the deleted files only.
    r = Save(img + " --mode deleted", saved);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectFiles(r, saved, "", gone);
    std::set<std::string> deletedListed;
    for (const auto& [path, row] : Listing(r.out))
        if (row.type == "f") deletedListed.insert(path);
    EXPECT_EQ(deletedListed, (std::set<std::string>{"gone.bin", "pic.bmp"}));

    r = Save(img + " --mode advance", saved);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectFiles(r, saved, "", files);
    EXPECT_EQ(r.out.find("Lost folder(s)"), std::string::npos) << r.out;

    r = Save(img + " --mode raw", saved);
    EXPECT_EQ(r.status, 0) << r.err;
    size_t bitmaps = 0;
    for (const auto& e : fs::recursive_directory_iterator(saved))
        if (e.is_regular_file() && Sha256OfFile(e.path()) == Sha256Hex(Bitmap())) ++bitmaps;
    EXPECT_EQ(bitmaps, 1u) << r.out;

    // The lost-volume search, quick and deep: the volume at sector 0 of its
    // size in 512-byte sectors, scanned like any volume.
    for (const char* deep : {"", " --deep"}) {
        SCOPED_TRACE(*deep ? "deep search" : "quick search");
        r = Run(img + " --disk --lost-volumes" + deep);
        EXPECT_EQ(r.out.substr(0, r.out.find('\t', r.out.find('\t') + 1)), "0\t131072") << r.out << r.err;
        r = Save(img + " --disk --lost-volume 1 --mode quick" + deep, saved);
        EXPECT_EQ(r.status, 0) << r.err;
        ExpectFiles(r, saved, "", files);
    }

    // A saved scan loaded again reads as the scan did.
    for (const char* mode : {"quick", "advance"}) {
        SCOPED_TRACE(std::string("loaded ") + mode);
        const fs::path scan = dir_.path() / (std::string(mode) + ".scan");
        r = Run(img + " --mode " + mode + " --save-scan " + Quote(scan.string()));
        ASSERT_EQ(r.status, 0) << r.err;
        r = Save(img + " --load-scan " + Quote(scan.string()), saved);
        EXPECT_EQ(r.status, 0) << r.err;
        ExpectFiles(r, saved, "", files);
        EXPECT_EQ(r.out.find("Lost folder(s)"), std::string::npos) << r.out;
    }

    // The main boot sector lost: Advance finds the backup region.
    {
        const fs::path lost = dir_.path() / "main-lost.img";
        fs::copy_file(image, lost);
        {
            std::fstream f(lost, std::ios::in | std::ios::out | std::ios::binary);
            const std::vector<char> zeros(g.sectorBytes, 0);
            f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
        r = Save(Quote(lost.string()) + " --start-sector 0 --mode advance --scan-as exfat", saved);
        EXPECT_EQ(r.status, 0) << r.err;
        ExpectFiles(r, saved, "", files);
        EXPECT_EQ(r.out.find("Lost folder(s)"), std::string::npos) << r.out;
        r = Run(Quote(lost.string()) + " --disk --lost-volumes --deep");
        EXPECT_EQ(r.out.substr(0, r.out.find('\t', r.out.find('\t') + 1)), "0\t131072") << r.out << r.err;
        // The lost volume's scan saved and loaded again.
        const fs::path scan = dir_.path() / "lost.scan";
        r = Run(Quote(lost.string()) + " --disk --lost-volume 1 --deep --mode quick --save-scan " +
                Quote(scan.string()));
        ASSERT_EQ(r.status, 0) << r.err;
        r = Save(Quote(lost.string()) + " --load-scan " + Quote(scan.string()), saved);
        EXPECT_EQ(r.status, 0) << r.err;
        ExpectFiles(r, saved, "", files);
        EXPECT_EQ(r.out.find("Lost folder(s)"), std::string::npos) << r.out;
    }

    // The volume in a partition (an MBR of 512-byte sectors at 2048), served
    // by the test agent, and striped over two RAID 0 members.
    const fs::path disk = dir_.path() / "disk.img";
    const CommandRun made = RunShell("truncate -s 80M " + Quote(disk.string()) +
                                     " && echo 'start=2048, size=131072, type=7' | sfdisk -q " + Quote(disk.string()) +
                                     " && dd if=" + img + " of=" + Quote(disk.string()) +
                                     " bs=1M seek=1 conv=notrunc status=none");
    ASSERT_EQ(made.status, 0) << made.output;
    fs::create_directories(dir_.path() / "sandbox");
    {
        AgentProcess agent({disk.string()}, (dir_.path() / "sandbox").string());
        ASSERT_TRUE(agent.Running()) << agent.Error();
        r = Save("--remote " + agent.HostPort() + " --volume 1 --mode quick", saved);
        EXPECT_EQ(r.status, 0) << r.err;
        ExpectFiles(r, saved, "", files);
    }
    {
        std::ifstream in(disk, std::ios::binary);
        std::ofstream m0(dir_.path() / "m0.img", std::ios::binary), m1(dir_.path() / "m1.img", std::ios::binary);
        std::vector<char> block(64 * 1024);
        for (uint64_t n = 0; in.read(block.data(), static_cast<std::streamsize>(block.size())); ++n)
            (n % 2 ? m1 : m0).write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    for (const char* mode : {"quick", "advance"}) {
        SCOPED_TRACE(std::string("RAID ") + mode);
        r = Save("--raid 0:64:left-sync:" + Quote((dir_.path() / "m0.img").string()) + "," +
                     Quote((dir_.path() / "m1.img").string()) + " --volume 1 --mode " + mode,
                 saved);
        EXPECT_EQ(r.status, 0) << r.err;
        ExpectFiles(r, saved, "", files);
        EXPECT_EQ(r.out.find("Lost folder(s)"), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, ExfatSectorSize,
                         ::testing::Values(Geometry{512, 4}, Geometry{4096, 4}, Geometry{4096, 32}),
                         [](const ::testing::TestParamInfo<Geometry>& info) {
                             return "Sectors" + std::to_string(info.param.sectorBytes) + "Clusters" +
                                    std::to_string(info.param.clusterKib) + "K";
                         });

}  // namespace exfat_sector_size
}  // namespace morvane::test
