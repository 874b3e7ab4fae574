// Saved scans of every fixture volume kind through scan-image: scan and save
// the scan information, load it back and save it again. The listing after
// loading is the listing of the scan; the file saved from the loaded scan
// has the same bytes as the first up to its trailer (whose path names the
// other file); the files recovered from the loaded scan have the same bytes
// as those recovered after the scan.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "RaidMembers.h"
#include "TestPaths.h"
#include "platform/ByteReader.h"

namespace {
namespace fs = std::filesystem;

struct ToolRun {
    std::string out;
    std::string err;
    int status = -1;
};

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

// scan-image with its own settings, data and temporary folders under home
// (saving a scan writes the settings store and the history: runs side by
// side never share them), stderr kept for the failure message.
// `wrapper` (when given) runs the driver, e.g. under a resource limit.
ToolRun Driver(const fs::path& home, const std::string& args, const std::string& wrapper = "") {
    ToolRun r;
    fs::create_directories(home / "tmp");
    const fs::path errFile = home / "stderr.txt";
    const std::string env = "HOME=" + Q(home) + " XDG_CONFIG_HOME=" + Q(home / "config") +
                            " XDG_DATA_HOME=" + Q(home / "data") + " TMPDIR=" + Q(home / "tmp") + " " + wrapper;
    FILE* p = popen((env + std::string(SCAN_IMAGE_PATH) + " " + args + " 2>" + Q(errFile)).c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream err(errFile);
    r.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return r;
}

// In one read: the saved trees hold tens of MiB, too slow to take byte by
// byte in the sanitizer build.
std::vector<uint8_t> Bytes(const fs::path& p) { return morvane::test::ReadBytes(p); }

// Every regular file under root with its bytes, by relative path.
std::vector<std::pair<std::string, std::vector<uint8_t>>> Tree(const fs::path& root) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.emplace_back(fs::relative(e.path(), root).string(), Bytes(e.path()));
    std::sort(out.begin(), out.end());
    return out;
}

const char* const kSourceNotFound =
    "Source hard drive not found.\nAttach source hard drive before loading scan information.";

struct Case {
    const char* image;
    const char* mode;
    const char* where = "";  // the source within the image: "--disk", "--start-sector N" (default: the volume)
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = std::string(info.param.image) + "_" + info.param.mode;
    if (*info.param.where) name += std::string("_") + info.param.where;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

class ScanInfoRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(ScanInfoRoundTrip, LoadGivesTheScanBack) {
    const Case c = GetParam();
    const fs::path image = morvane::test::FixtureImage(c.image);
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason(c.image);
    morvane::test::TempDir tmp;
    const fs::path first = tmp.path() / "first.img", second = tmp.path() / "second.img";
    const std::string mode = (*c.where ? std::string(" ") + c.where : std::string()) + " --mode " + c.mode;

    const ToolRun scan = Driver(tmp.path() / "home",
                                Q(image) + mode + " --save-scan " + Q(first) + " --save " + Q(tmp.path() / "a"));
    ASSERT_EQ(scan.status, 0) << scan.err;
    ASSERT_FALSE(scan.out.empty());
    const ToolRun load = Driver(tmp.path() / "home", Q(image) + " --load-scan " + Q(first) + " --save-scan " +
                                                         Q(second) + " --save " + Q(tmp.path() / "b"));
    ASSERT_EQ(load.status, 0) << load.err;
    EXPECT_EQ(load.out, scan.out);

    std::vector<uint8_t> a = Bytes(first), b = Bytes(second);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 2048u);
    // Byte 1 is the number the disk had in the run that saved the file: the
    // load finds the disk by what it holds, and saves it again under the
    // number it has now, which another disk attached or detached meanwhile
    // changes.
    a[1] = b[1] = 0;
    // Header, engine data, drive list, source node and item records: the same
    // bytes, the scan's own counts (found bytes at 87, entries at 95) included.
    const auto diff = std::mismatch(a.begin(), a.end() - 1024, b.begin());
    EXPECT_EQ(diff.first, a.end() - 1024) << "first difference at " << (diff.first - a.begin());
    // The trailer: its kind, and the path of each file.
    EXPECT_EQ(a[a.size() - 1024 + 584], 11);
    EXPECT_EQ(b[b.size() - 1024 + 584], 11);

    const auto fromScan = Tree(tmp.path() / "a"), fromLoad = Tree(tmp.path() / "b");
    EXPECT_FALSE(fromScan.empty());
    EXPECT_TRUE(fromScan == fromLoad);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ScanInfoRoundTrip,
                         ::testing::Values(Case{"fat12.img", "quick"}, Case{"fat16.img", "quick"},
                                           Case{"fat32.img", "quick"}, Case{"ntfs.img", "quick"},
                                           Case{"exfat.img", "quick"}, Case{"fat32.img", "deleted"},
                                           Case{"ntfs.img", "deleted"}, Case{"exfat.img", "deleted"},
                                           // Names kept in extension records (many hard links).
                                           Case{"ntfs-links.img", "quick"}),
                         CaseName);

// Raw scans file their finds under a root made with the first find, one
// folder per extension: the volume's free space of each file system, the
// image read as a whole disk and a sector range of it.
INSTANTIATE_TEST_SUITE_P(Raw, ScanInfoRoundTrip,
                         ::testing::Values(Case{"carve-fat32.img", "raw"}, Case{"carve-exfat.img", "raw"},
                                           Case{"carve-ntfs.img", "raw"}, Case{"carve-fat32.img", "raw", "--disk"},
                                           Case{"carve-exfat.img", "raw", "--start-sector 100"},
                                           Case{"carve-ntfs.img", "raw", "--start-sector 100"}),
                         CaseName);

// A raw scan that finds nothing (no known file type on the volume, the disk
// or in the sector range) has no root: its scan information is not saved
// (exit 4, a message, no file), where it used to be written without item
// records and then refused by every load.
TEST(ScanInfoRoundTripErrors, RawScanThatFoundNothingIsNotSaved) {
    const Case cases[] = {{"fat32.img", "raw"},
                          {"exfat.img", "raw"},
                          {"ntfs.img", "raw"},
                          {"sample-disk.img", "raw", "--disk"},
                          {"sample-disk.img", "raw", "--start-sector 100"}};
    for (const Case& c : cases) {
        if (morvane::test::FixtureImage(c.image).empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason(c.image);
    }
    morvane::test::TempDir tmp;
    const fs::path home = tmp.path() / "home", out = tmp.path() / "out";
    fs::create_directories(out);
    for (const Case& c : cases) {
        const std::string what = std::string(c.image) + " " + c.where;
        const fs::path saved = out / "raw.scan";
        const ToolRun scan = Driver(home, Q(morvane::test::FixtureImage(c.image)) + " " + c.where + " --mode " +
                                              c.mode + " --save-scan " + Q(saved));
        EXPECT_EQ(scan.status, 4) << what << ": " << scan.err;
        EXPECT_TRUE(scan.out.empty()) << what << ": " << scan.out;
        EXPECT_NE(scan.err.find("no scan to save"), std::string::npos) << what << ": " << scan.err;
        EXPECT_FALSE(fs::exists(saved)) << what;
    }
    // Neither the file nor its temporary file.
    EXPECT_TRUE(fs::is_empty(out));
}

// A saved scan with one bit changed (an item's size, as found in the field:
// 49 read as 53) is refused, naming the damage: exit 3, nothing listed,
// nothing saved. Unchanged, it loads and saves.
TEST(ScanInfoRoundTripErrors, OneBitChangedIsRefusedAndNothingSaved) {
    const fs::path image = morvane::test::FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("fat16.img");
    morvane::test::TempDir tmp;
    const fs::path home = tmp.path() / "home", saved = tmp.path() / "fat16.scan";
    const ToolRun scan = Driver(home, Q(image) + " --mode quick --save-scan " + Q(saved));
    ASSERT_EQ(scan.status, 0) << scan.err;
    std::vector<uint8_t> b = Bytes(saved);
    ASSERT_GT(b.size(), 2048u);
    // The second item record (the first after the root): its size's low byte.
    const size_t items = static_cast<size_t>(morvane::bytes::Le64(b, b.size() - 1024 + 989));
    ASSERT_LT(items, b.size() - 1024);
    const size_t second = items + 1 + 73 + 2 * size_t{b[items]};
    b[second + 1 + 16] ^= 0x04;
    const fs::path flipped = tmp.path() / "flipped.scan";
    morvane::test::WriteBytes(flipped, b);

    const fs::path out = tmp.path() / "out";
    const ToolRun load = Driver(home, Q(image) + " --load-scan " + Q(flipped) + " --save " + Q(out));
    EXPECT_EQ(load.status, 3) << load.err;
    EXPECT_TRUE(load.out.empty()) << load.out;
    EXPECT_NE(load.err.find("item records do not match their checksum"), std::string::npos) << load.err;
    EXPECT_FALSE(fs::exists(out));

    const ToolRun good = Driver(home, Q(image) + " --load-scan " + Q(saved) + " --save " + Q(out));
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, scan.out);
}

// A saved scan of a volume of a disk reads that disk again: loaded with the
// disk attached it lists the scan; with another disk of the same size at the
// same disk number, or with no disk, it is refused with message 285 and
// exit 3 (not listed and saved from the wrong sectors).
TEST(ScanInfoSourceDisk, LoadFindsTheScannedDiskOrRefuses) {
    const fs::path sample = morvane::test::FixtureImage("sample-disk.img");
    if (sample.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("sample-disk.img");
    morvane::test::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    // An image is known by its file's name: the sample under a name of this
    // test's own, so that another test's loop device over the sample is not
    // the disk this one looks for.
    const fs::path image = tmp.path() / "scanned-disk.img";
    fs::create_symlink(sample, image);
    // Another disk of the same size, blank (sparse).
    const fs::path other = tmp.path() / "other-disk.img";
    std::ofstream(other, std::ios::binary).close();
    fs::resize_file(other, fs::file_size(image));
    const std::string notFound = kSourceNotFound;
    for (int volume : {1, 2, 3}) {
        SCOPED_TRACE("volume " + std::to_string(volume));
        const fs::path saved = tmp.path() / ("volume" + std::to_string(volume) + ".img");
        const ToolRun scan = Driver(
            home, Q(image) + " --volume " + std::to_string(volume) + " --mode quick --save-scan " + Q(saved));
        ASSERT_EQ(scan.status, 0) << scan.err;
        ASSERT_FALSE(scan.out.empty());
        // 958: a volume of a disk, the loader must look for the disk.
        EXPECT_EQ(Bytes(saved)[958], 0);

        const ToolRun same = Driver(home, Q(image) + " --load-scan " + Q(saved));
        EXPECT_EQ(same.status, 0) << same.err;
        EXPECT_EQ(same.out, scan.out);
        for (const std::string& attached : {Q(other) + " ", std::string()}) {
            const ToolRun refused = Driver(home, attached + "--load-scan " + Q(saved));
            EXPECT_EQ(refused.status, 3) << attached << refused.err;
            EXPECT_TRUE(refused.out.empty()) << attached << refused.out;
            EXPECT_NE(refused.err.find(notFound), std::string::npos) << attached << refused.err;
        }
    }
}

// A load that must be refused: message 285, exit 3, nothing listed, and the
// --save folder never made.
void ExpectRefused(const ToolRun& r, const fs::path& saveDir, const std::string& what) {
    EXPECT_EQ(r.status, 3) << what << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << what << ": " << r.out;
    EXPECT_NE(r.err.find(kSourceNotFound), std::string::npos) << what << ": " << r.err;
    EXPECT_FALSE(fs::exists(saveDir)) << what << ": files were saved";
}

// Copies count bytes at fromOffset of one file over the bytes at toOffset of
// another (which exists).
void CopyRange(const fs::path& from, uint64_t fromOffset, const fs::path& to, uint64_t toOffset, uint64_t count) {
    std::ifstream in(from, std::ios::binary);
    std::fstream out(to, std::ios::binary | std::ios::in | std::ios::out);
    in.seekg(static_cast<std::streamoff>(fromOffset));
    out.seekp(static_cast<std::streamoff>(toOffset));
    std::vector<char> buf(1 << 20);
    while (count > 0 && in) {
        const auto n = static_cast<std::streamsize>(std::min<uint64_t>(count, buf.size()));
        in.read(buf.data(), n);
        out.write(buf.data(), in.gcount());
        count -= static_cast<uint64_t>(in.gcount());
    }
}

// The sample disk's volumes (as sample-disk.partitions.tsv lists them), each
// with the tool of its file system that gives it a new volume serial, run on
// the volume's own bytes.
struct SampleVolume {
    int number;
    uint64_t startSector;
    uint64_t sectors;
    const char* tool;
    const char* newSerial;  // the tool's arguments before the volume file
};
const SampleVolume kSampleVolumes[] = {
    {1, 2048, 131072, "mlabel", "-N 0BADF00D -s -i"},  // FAT32: mlabel ... -i FILE ::
    {2, 133120, 65536, "ntfslabel", "--new-serial=0BADF00D0BADF00D"},
    {3, 198656, 65536, "tune.exfat", "-I 0x0BADF00D"},
};

// A copy of image at out whose volume v has a new serial and nothing else changed.
void CopyWithNewSerial(const fs::path& image, const SampleVolume& v, const fs::path& out, const fs::path& work) {
    fs::copy_file(image, out, fs::copy_options::overwrite_existing);
    const uint64_t start = v.startSector * 512;
    const uint64_t end = start + v.sectors * 512;
    const fs::path part = work / ("volume" + std::to_string(v.number) + ".img");
    std::ofstream(part, std::ios::binary).close();
    fs::resize_file(part, end - start);
    CopyRange(image, start, part, 0, end - start);
    const std::string mtoolsDrive = std::string(v.tool) == "mlabel" ? " ::" : "";
    const morvane::test::CommandRun run = morvane::test::RunShell(std::string(v.tool) + " " + v.newSerial + " " +
                                                                  Q(part) + mtoolsDrive);
    ASSERT_EQ(run.status, 0) << v.tool << ": " << run.output;
    CopyRange(part, 0, out, start, end - start);
}

// A saved scan of a volume of an image is found again by the image's file
// name; another image of that name (a symbolic link to it or a plain copy of
// it, or a blank image of the same size) is not the scanned one: the load
// is refused with message 285 and nothing is saved. The other image differs
// from the scanned one only in the volume's serial, which each file
// system's own tool changed. A copy of the scanned image itself, anywhere,
// loads.
TEST(ScanInfoSourceVolume, SameFileNameOtherImageIsRefused) {
    const fs::path image = morvane::test::FixtureImage("sample-disk.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("sample-disk.img");
    for (const SampleVolume& v : kSampleVolumes) REQUIRE_TOOL(v.tool);
    morvane::test::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    for (const char* dir : {"scanned", "same", "copy", "alt", "blank"}) fs::create_directories(tmp.path() / dir);
    const fs::path scanned = tmp.path() / "scanned" / "disk.img";
    fs::copy_file(image, scanned);
    fs::copy_file(image, tmp.path() / "same" / "disk.img");
    std::ofstream(tmp.path() / "blank" / "disk.img", std::ios::binary).close();
    fs::resize_file(tmp.path() / "blank" / "disk.img", fs::file_size(image));
    fs::create_symlink("../copy/disk.img", tmp.path() / "alt" / "disk.img");

    for (const SampleVolume& v : kSampleVolumes) {
        SCOPED_TRACE("volume " + std::to_string(v.number));
        const fs::path saved = tmp.path() / ("volume" + std::to_string(v.number) + ".scan");
        const ToolRun scan = Driver(
            home, Q(scanned) + " --volume " + std::to_string(v.number) + " --mode quick --save-scan " + Q(saved));
        ASSERT_EQ(scan.status, 0) << scan.err;
        ASSERT_FALSE(scan.out.empty());

        CopyWithNewSerial(scanned, v, tmp.path() / "copy" / "disk.img", tmp.path());
        for (const char* other : {"alt", "copy", "blank"}) {
            const fs::path out = tmp.path() / ("out-" + std::to_string(v.number) + "-" + other);
            ExpectRefused(
                Driver(home, Q(tmp.path() / other / "disk.img") + " --load-scan " + Q(saved) + " --save " + Q(out)),
                out, other);
        }
        const ToolRun same = Driver(home, Q(tmp.path() / "same" / "disk.img") + " --load-scan " + Q(saved));
        EXPECT_EQ(same.status, 0) << same.err;
        EXPECT_EQ(same.out, scan.out);
    }
}

// Images beyond 2^28 sectors all give the identity in the header the same
// 32-bit size; the saved drive record's 64-bit size tells two such images
// of one name apart. Sparse images of 200 GiB and 200 GiB + 1 MiB holding
// the same volume: the scan loads on its own image only.
TEST(ScanInfoSourceVolume, LargeImageOfAnotherSizeIsRefused) {
    const fs::path image = morvane::test::FixtureImage("sample-disk.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("sample-disk.img");
    morvane::test::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    const uint64_t large = uint64_t{200} << 30;
    struct Case {
        const char* dir;
        uint64_t size;
        int status;
    } cases[] = {{"scanned", large, 0}, {"same", large, 0}, {"larger", large + (1 << 20), 3}};
    for (const Case& c : cases) {
        const fs::path disk = tmp.path() / c.dir / "disk.img";
        fs::create_directories(disk.parent_path());
        std::ofstream(disk, std::ios::binary).close();
        fs::resize_file(disk, c.size);
        CopyRange(image, 0, disk, 0, fs::file_size(image));
    }
    const fs::path saved = tmp.path() / "large.scan";
    const ToolRun scan = Driver(
        home, Q(tmp.path() / "scanned" / "disk.img") + " --volume 1 --mode quick --save-scan " + Q(saved));
    ASSERT_EQ(scan.status, 0) << scan.err;
    for (const Case& c : cases) {
        const fs::path out = tmp.path() / (std::string("out-") + c.dir);
        const ToolRun load = Driver(
            home, Q(tmp.path() / c.dir / "disk.img") + " --load-scan " + Q(saved) + " --save " + Q(out));
        if (c.status != 0) {
            ExpectRefused(load, out, c.dir);
            continue;
        }
        EXPECT_EQ(load.status, 0) << c.dir << ": " << load.err;
        EXPECT_EQ(load.out, scan.out) << c.dir;
    }
}

// A saved scan of a volume of the virtual RAID disk reads through the RAID
// set: loaded over the set composed again it lists the scan and saves the
// files the scan saved; loaded without a set composed it is refused with
// message 285 and saves nothing (not files of zeros).
TEST(ScanInfoRaidReload, LoadsOverTheComposedSetOnly) {
    const fs::path image = morvane::test::FixtureImage("sample-disk.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("sample-disk.img");
    morvane::test::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    morvane::test::RaidLayoutSpec layout;
    layout.level = morvane::RAID_LEVEL_5;
    layout.order = morvane::PARITY_LEFT_SYNCHRONOUS;
    layout.blockSectors = 128;
    layout.members = 3;
    const std::vector<std::string> m = morvane::test::WriteRaidMembers(image.string(), layout,
                                                                       (tmp.path() / "members").string());
    ASSERT_EQ(m.size(), 3u);
    const std::string set = "--raid " + Q("5:64:left-sync:" + m[0] + "," + m[1] + "," + m[2]);

    for (const SampleVolume& v : kSampleVolumes) {
        SCOPED_TRACE("volume " + std::to_string(v.number));
        const std::string n = std::to_string(v.number);
        const fs::path saved = tmp.path() / ("raid" + n + ".scan");
        const ToolRun scan = Driver(home, set + " --volume " + n + " --mode quick --save-scan " + Q(saved) +
                                              " --save " + Q(tmp.path() / ("scan" + n)));
        ASSERT_EQ(scan.status, 0) << scan.err;
        ASSERT_FALSE(scan.out.empty());

        const ToolRun load = Driver(home, set + " --load-scan " + Q(saved) + " --save " + Q(tmp.path() / ("load" + n)));
        EXPECT_EQ(load.status, 0) << load.err;
        EXPECT_EQ(load.out, scan.out);
        const auto fromScan = Tree(tmp.path() / ("scan" + n));
        EXPECT_FALSE(fromScan.empty());
        EXPECT_TRUE(fromScan == Tree(tmp.path() / ("load" + n)));

        const fs::path none = tmp.path() / ("none" + n);
        ExpectRefused(Driver(home, "--load-scan " + Q(saved) + " --save " + Q(none)), none, "no set");
    }
}

// A saved scan of a volume read from an image file (a sector range of it)
// reads that file again, by its path: the file grown by 1 MiB since (another
// image put in its place) is refused as a disk of another size is; back at
// its size it loads.
TEST(ScanInfoSourceVolume, ImageFileOfAnotherSizeIsRefused) {
    const fs::path image = morvane::test::FixtureImage("sample-disk.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("sample-disk.img");
    morvane::test::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    const fs::path disk = tmp.path() / "disk.img";
    fs::copy_file(image, disk);
    const fs::path saved = tmp.path() / "range.scan";
    const ToolRun scan = Driver(home, Q(disk) + " --start-sector 2048 --mode quick --save-scan " + Q(saved));
    ASSERT_EQ(scan.status, 0) << scan.err;
    ASSERT_FALSE(scan.out.empty());
    // 62: the scan read the image file itself.
    ASSERT_EQ(Bytes(saved)[62], 1);

    const uint64_t size = fs::file_size(disk);
    fs::resize_file(disk, size + (1 << 20));
    const fs::path out = tmp.path() / "out-larger";
    ExpectRefused(Driver(home, "--load-scan " + Q(saved) + " --save " + Q(out)), out, "the image grown");
    fs::resize_file(disk, size);
    const ToolRun same = Driver(home, "--load-scan " + Q(saved));
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, scan.out);
}

// A disk image holding `volume` at sector 2048 with no partition table and
// the volume's first sector zeroed: a lost volume, found by the deep search
// through a backup boot sector (FAT32 at +6, exFAT at +12) or, for NTFS,
// through its $MFT record.
void WriteLostVolumeDisk(const fs::path& volume, const fs::path& disk) {
    constexpr uint64_t kStart = 2048 * 512;
    const uint64_t size = fs::file_size(volume);
    fs::create_directories(disk.parent_path());
    std::ofstream(disk, std::ios::binary).close();
    fs::resize_file(disk, size + 2 * kStart);
    CopyRange(volume, 0, disk, kStart, size);
    std::fstream out(disk, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(kStart));
    out.write(std::string(512, '\0').data(), 512);
}

// A saved scan of a lost volume loads only on the disk the search found it
// on: the same disk (a copy of it elsewhere) lists the scan; a disk of the
// same name and size whose volume is another one (made afresh by its mkfs,
// or the scanned one with a new serial where a boot sector is what the
// search recognised it by) or a blank disk is refused with message 285 and
// nothing is saved. The lost volume's own first sector is blank on all of
// them, so it tells them apart from nothing.
TEST(ScanInfoLostVolume, LoadsOnlyOnTheDiskItWasFoundOn) {
    struct Case {
        const char* image;
        const char* mkfs;       // made afresh at the volume's size
        const char* newSerial;  // the tool's command before the volume file (null: none)
        const char* serialTail;
        uint8_t nodeKind;  // how the deep search lists it: by a boot sector (2) or inferred (3)
    } cases[] = {
        // Found by its backup boot sector.
        {"fat32.img", "mkfs.vfat -F 32", "mlabel -N 0BADF00D -s -i", " ::", 2},
        {"exfat.img", "mkfs.exfat", "tune.exfat -I 0x0BADF00D", "", 2},
        // Found through its $MFT record, which a new serial leaves as it is.
        {"ntfs.img", "mkfs.ntfs -q -F -f", nullptr, "", 3},
    };
    for (const char* tool : {"mkfs.vfat", "mlabel", "mkfs.exfat", "tune.exfat", "mkfs.ntfs"}) REQUIRE_TOOL(tool);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const fs::path image = morvane::test::FixtureImage(c.image);
        if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason(c.image);
        morvane::test::TempDir tmp;
        const fs::path home = tmp.path() / "home";
        const fs::path scanned = tmp.path() / "scanned" / "disk.img";
        WriteLostVolumeDisk(image, scanned);
        fs::create_directories(tmp.path() / "same");
        fs::copy_file(scanned, tmp.path() / "same" / "disk.img");

        std::vector<std::string> others = {"fresh", "blank"};
        const fs::path fresh = tmp.path() / "fresh.img";
        std::ofstream(fresh, std::ios::binary).close();
        fs::resize_file(fresh, fs::file_size(image));
        morvane::test::CommandRun run = morvane::test::RunShell(std::string(c.mkfs) + " " + Q(fresh));
        ASSERT_EQ(run.status, 0) << c.mkfs << ": " << run.output;
        WriteLostVolumeDisk(fresh, tmp.path() / "fresh" / "disk.img");
        fs::create_directories(tmp.path() / "blank");
        std::ofstream(tmp.path() / "blank" / "disk.img", std::ios::binary).close();
        fs::resize_file(tmp.path() / "blank" / "disk.img", fs::file_size(scanned));
        if (c.newSerial) {
            const fs::path renamed = tmp.path() / "serial.img";
            fs::copy_file(image, renamed);
            run = morvane::test::RunShell(std::string(c.newSerial) + " " + Q(renamed) + c.serialTail);
            ASSERT_EQ(run.status, 0) << c.newSerial << ": " << run.output;
            WriteLostVolumeDisk(renamed, tmp.path() / "serial" / "disk.img");
            others.push_back("serial");
        }

        const fs::path saved = tmp.path() / "lost.scan";
        const ToolRun scan = Driver(home, Q(scanned) + " --disk --lost-volume 1 --deep --mode quick --save-scan " +
                                              Q(saved) + " --save " + Q(tmp.path() / "from-scan"));
        ASSERT_EQ(scan.status, 0) << scan.err;
        ASSERT_FALSE(scan.out.empty());
        // 953: a volume the lost-volume search made; 958: on a disk the loader looks for.
        EXPECT_EQ(Bytes(saved)[953], c.nodeKind);
        EXPECT_EQ(Bytes(saved)[958], 0);

        const ToolRun same = Driver(home, Q(tmp.path() / "same" / "disk.img") + " --load-scan " + Q(saved) +
                                              " --save " + Q(tmp.path() / "from-same"));
        EXPECT_EQ(same.status, 0) << same.err;
        EXPECT_EQ(same.out, scan.out);
        EXPECT_TRUE(Tree(tmp.path() / "from-scan") == Tree(tmp.path() / "from-same"));
        for (const std::string& other : others) {
            const fs::path out = tmp.path() / ("out-" + other);
            ExpectRefused(
                Driver(home, Q(tmp.path() / other / "disk.img") + " --load-scan " + Q(saved) + " --save " + Q(out)),
                out, other);
        }
    }
}

// A saved scan of a volume of the virtual RAID disk records the set it was
// read through: composed again of the same members with another block size
// (RAID 0 of two members: the volume's boot sector lands on the same member
// offset, so the volume's first sector is the same), or of the same members
// in another order, it is refused with message 285 and nothing is saved;
// composed as it was, it loads.
TEST(ScanInfoRaidReload, AnotherSetIsRefused) {
    const fs::path image = morvane::test::FixtureImage("sample-disk.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("sample-disk.img");
    morvane::test::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    morvane::test::RaidLayoutSpec layout;
    layout.level = morvane::RAID_LEVEL_0;
    layout.blockSectors = 128;
    layout.members = 2;
    const std::vector<std::string> m = morvane::test::WriteRaidMembers(image.string(), layout,
                                                                       (tmp.path() / "members").string());
    ASSERT_EQ(m.size(), 2u);
    const auto set = [](const std::string& spec) { return "--raid " + Q(spec) + " "; };
    const std::string scanned = set("0:64:left-sync:" + m[0] + "," + m[1]);

    const fs::path saved = tmp.path() / "raid.scan";
    const ToolRun scan = Driver(home, scanned + "--volume 1 --mode quick --save-scan " + Q(saved));
    ASSERT_EQ(scan.status, 0) << scan.err;
    ASSERT_FALSE(scan.out.empty());
    struct Case {
        const char* what;
        std::string set;
    } others[] = {
        {"another block size", set("0:128:left-sync:" + m[0] + "," + m[1])},
        {"the members in another order", set("0:64:left-sync:" + m[1] + "," + m[0])},
    };
    for (const Case& c : others) {
        const fs::path out = tmp.path() / ("out-" + std::to_string(&c - others));
        ExpectRefused(Driver(home, c.set + "--load-scan " + Q(saved) + " --save " + Q(out)), out, c.what);
    }
    const ToolRun same = Driver(home, scanned + "--load-scan " + Q(saved));
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, scan.out);
}

// A FAT32 file system of volumeSectors at startSector of disk (which exists
// and is large enough) holding folders d1..d5 and files f1..fN spread over
// them: file i has i x 5000 + 100 pattern bytes of seed + i and a fixed
// time, so that two such volumes of other seeds differ only in the files'
// bytes. Made by mkfs.fat and mtools.
void WriteFatVolume(const fs::path& disk, uint64_t startSector, uint64_t volumeSectors, int files, uint32_t seed,
                    const fs::path& work) {
    const std::string at = Q(disk.string() + "@@" + std::to_string(startSector * 512));
    morvane::test::CommandRun run = morvane::test::RunShell("mkfs.fat -F 32 -i 0BADF00D --offset " +
                                                            std::to_string(startSector) + " " + Q(disk) + " " +
                                                            std::to_string(volumeSectors / 2));
    ASSERT_EQ(run.status, 0) << run.output;
    for (int d = 1; d <= 5; ++d) {
        run = morvane::test::RunShell("mmd -i " + at + " ::/d" + std::to_string(d));
        ASSERT_EQ(run.status, 0) << run.output;
    }
    fs::create_directories(work);
    for (int i = 1; i <= files; ++i) {
        const fs::path file = work / ("f" + std::to_string(i) + ".bin");
        morvane::test::WritePatternImage(file.string(), static_cast<uint64_t>(i) * 5000 + 100, seed + i);
        run = morvane::test::RunShell("touch -d '2024-01-02 03:04:05' " + Q(file) + " && mcopy -m -i " + at + " " +
                                      Q(file) + " ::/d" + std::to_string((i - 1) % 5 + 1) + "/");
        ASSERT_EQ(run.status, 0) << run.output;
    }
}

// A saved scan of a volume of the virtual RAID disk loads only over the
// members it read: a member of another set (another disk striped the same
// way, whose files have the same names and sizes) under the same file name
// in another folder, put in the place of any member, is refused with
// message 285 and nothing is saved, though the member that holds the
// volume's boot sector is the scanned one.
TEST(ScanInfoRaidReload, MemberOfAnotherSetIsRefused) {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mmd", "mcopy"}) REQUIRE_TOOL(tool);
    morvane::test::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    constexpr uint64_t kDiskBytes = 44ull << 20;
    for (const char* set : {"a", "b"}) {
        const fs::path disk = tmp.path() / (std::string(set) + ".img");
        std::ofstream(disk, std::ios::binary).close();
        fs::resize_file(disk, kDiskBytes);
        const morvane::test::CommandRun run = morvane::test::RunShell("echo 'start=2048, type=c' | sfdisk -q " +
                                                                      Q(disk));
        ASSERT_EQ(run.status, 0) << run.output;
        WriteFatVolume(disk, 2048, 81920, 20, set[0] == 'a' ? 100 : 200, tmp.path() / (std::string(set) + "-files"));
        if (HasFatalFailure()) return;
    }
    struct Case {
        uint8_t level;
        int members;
        const char* layoutArg;  // --raid LEVEL:BLOCK-KIB:ORDER: before the members
        int replaced;           // the member taken from set b
    } cases[] = {
        {morvane::RAID_LEVEL_5, 3, "5:64:left-sync:", 0},
        {morvane::RAID_LEVEL_5, 3, "5:64:left-sync:", 2},
        {morvane::RAID_LEVEL_0, 2, "0:64:left-sync:", 1},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.layoutArg) + " member " + std::to_string(c.replaced) + " of set b";
        SCOPED_TRACE(what);
        morvane::test::RaidLayoutSpec layout;
        layout.level = c.level;
        layout.order = morvane::PARITY_LEFT_SYNCHRONOUS;
        layout.blockSectors = 128;
        layout.members = c.members;
        const fs::path root = tmp.path() / ("case" + std::to_string(&c - cases));
        const std::vector<std::string> a = morvane::test::WriteRaidMembers((tmp.path() / "a.img").string(), layout,
                                                                           (root / "a").string());
        const std::vector<std::string> b = morvane::test::WriteRaidMembers((tmp.path() / "b.img").string(), layout,
                                                                           (root / "b").string());
        ASSERT_EQ(a.size(), static_cast<size_t>(c.members));
        const auto set = [&](int replaced) {
            std::string members;
            for (int i = 0; i < c.members; ++i) members += (i ? "," : "") + (i == replaced ? b[i] : a[i]);
            return "--raid " + Q(c.layoutArg + members) + " ";
        };
        const fs::path saved = root / "a.scan";
        const ToolRun scan = Driver(
            home, set(-1) + "--volume 1 --mode quick --save-scan " + Q(saved) + " --save " + Q(root / "from-scan"));
        ASSERT_EQ(scan.status, 0) << scan.err;
        const fs::path out = root / ("out" + std::to_string(c.replaced));
        ExpectRefused(Driver(home, set(c.replaced) + "--load-scan " + Q(saved) + " --save " + Q(out)), out, what);
        const ToolRun same = Driver(home, set(-1) + "--load-scan " + Q(saved) + " --save " + Q(root / "from-load"));
        EXPECT_EQ(same.status, 0) << same.err;
        EXPECT_EQ(same.out, scan.out);
        EXPECT_EQ(Tree(root / "from-scan").size(), 20u);
        EXPECT_TRUE(Tree(root / "from-scan") == Tree(root / "from-load"));
    }
}

// A FAT32 volume that lost both its boot sector and the backup copy is
// rebuilt by the deep search from its folders and FAT. Another disk with a
// volume of the same layout, names, sizes and times (so the same FAT and
// folders) but other file bytes is not the scanned one: the load is refused
// with message 285 and nothing is saved. A copy of the scanned disk loads.
TEST(ScanInfoLostVolume, RebuiltVolumeLoadsOnlyWithItsOwnFiles) {
    for (const char* tool : {"mkfs.fat", "mmd", "mcopy"}) REQUIRE_TOOL(tool);
    morvane::test::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    for (const char* name : {"scanned", "other"}) {
        const fs::path volume = tmp.path() / (std::string(name) + "-volume.img");
        std::ofstream(volume, std::ios::binary).close();
        fs::resize_file(volume, 40ull << 20);
        WriteFatVolume(volume, 0, 81920, 7, name[0] == 's' ? 300 : 400, tmp.path() / (std::string(name) + "-files"));
        if (HasFatalFailure()) return;
        const fs::path disk = tmp.path() / name / "disk.img";
        WriteLostVolumeDisk(volume, disk);
        // The FAT32 backup boot sector too.
        std::fstream out(disk, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>((2048 + 6) * 512));
        out.write(std::string(512, '\0').data(), 512);
    }
    fs::create_directories(tmp.path() / "same");
    fs::copy_file(tmp.path() / "scanned" / "disk.img", tmp.path() / "same" / "disk.img");

    const fs::path saved = tmp.path() / "lost.scan";
    const ToolRun scan = Driver(home, Q(tmp.path() / "scanned" / "disk.img") +
                                          " --disk --lost-volume 1 --deep --mode quick --save-scan " + Q(saved) +
                                          " --save " + Q(tmp.path() / "from-scan"));
    ASSERT_EQ(scan.status, 0) << scan.err;
    // 953: a volume the deep search inferred.
    EXPECT_EQ(Bytes(saved)[953], 3);
    EXPECT_EQ(Tree(tmp.path() / "from-scan").size(), 7u);
    const fs::path out = tmp.path() / "from-other";
    ExpectRefused(Driver(home, Q(tmp.path() / "other" / "disk.img") + " --load-scan " + Q(saved) + " --save " + Q(out)),
                  out, "other");
    const ToolRun same = Driver(home, Q(tmp.path() / "same" / "disk.img") + " --load-scan " + Q(saved) + " --save " +
                                          Q(tmp.path() / "from-same"));
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, scan.out);
    EXPECT_TRUE(Tree(tmp.path() / "from-scan") == Tree(tmp.path() / "from-same"));
}

// A deleted NTFS file of a saved scan whose file record a new file took
// since: loaded again, the scan lists it but does not save it with the new
// file's bytes; the save says it changed since the scan and exits 2. Loaded
// before the new file was written, it is saved as the scan saved it.
TEST(ScanInfoSourceVolume, NtfsRecordTakenByAnotherFileIsNotSaved) {
    for (const char* tool : {"mkntfs", "ntfs-3g"}) REQUIRE_TOOL(tool);
    morvane::test::TempDir tmp;
    const fs::path home = tmp.path() / "home", image = tmp.path() / "ntfs.img", mnt = tmp.path() / "mnt";
    fs::create_directories(mnt);
    const struct {
        const char* name;
        uint64_t bytes;
    } files[] = {{"keep.bin", 70000}, {"old.bin", 90000}, {"new.bin", 50000}};
    for (const auto& f : files)
        morvane::test::WritePatternImage((tmp.path() / f.name).string(), f.bytes, static_cast<uint32_t>(f.bytes));
    const auto mounted = [&](const std::string& command) {
        return morvane::test::RunShell("ntfs-3g " + Q(image) + " " + Q(mnt) + " && (" + command + "); s=$?; umount " +
                                       Q(mnt) + " && exit $s");
    };
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, 16 << 20);
    morvane::test::CommandRun run = morvane::test::RunShell("mkntfs -q -F -f " + Q(image));
    ASSERT_EQ(run.status, 0) << run.output;
    run = mounted("mkdir " + Q(mnt / "d") + " && cp " + Q(tmp.path() / "keep.bin") + " " + Q(tmp.path() / "old.bin") +
                  " " + Q(mnt / "d"));
    if (run.status != 0) SKIP_UNLESS_CI() << "ntfs-3g cannot mount here: " << run.output;
    run = mounted("rm " + Q(mnt / "d" / "old.bin"));
    ASSERT_EQ(run.status, 0) << run.output;

    const fs::path saved = tmp.path() / "deleted.scan";
    const ToolRun scan = Driver(
        home, Q(image) + " --mode deleted --save-scan " + Q(saved) + " --save " + Q(tmp.path() / "from-scan"));
    ASSERT_EQ(scan.status, 0) << scan.err;
    ASSERT_EQ(Bytes(tmp.path() / "from-scan" / "d" / "old.bin"), Bytes(tmp.path() / "old.bin"));
    const ToolRun same = Driver(home, Q(image) + " --load-scan " + Q(saved) + " --save " + Q(tmp.path() / "from-load"));
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_TRUE(Tree(tmp.path() / "from-scan") == Tree(tmp.path() / "from-load"));

    // ntfs-3g gives the new file the record the deleted one left.
    run = mounted("cp " + Q(tmp.path() / "new.bin") + " " + Q(mnt / "d"));
    ASSERT_EQ(run.status, 0) << run.output;
    const fs::path out = tmp.path() / "after";
    const ToolRun load = Driver(home, Q(image) + " --load-scan " + Q(saved) + " --save " + Q(out));
    EXPECT_EQ(load.status, 2) << load.err;
    EXPECT_EQ(load.out, scan.out);
    EXPECT_NE(load.err.find("Changed since the scan"), std::string::npos) << load.err;
    EXPECT_NE(load.err.find("Saved 0 of 1"), std::string::npos) << load.err;
    EXPECT_FALSE(fs::exists(out / "d" / "old.bin"));
}

// The same over a volume whose deleted files' records fill several reads of
// the load's check, listed in another order than they lie: 150 files
// deleted, their records between those of 150 kept; the load lists them and
// saves them all; once 50 new files took records of theirs, exactly 50 are
// listed as changed and not saved, and the others are saved as the scan
// saved them.
TEST(ScanInfoSourceVolume, NtfsRecordsTakenAmongManyFilesAreNotSaved) {
    for (const char* tool : {"mkntfs", "ntfs-3g"}) REQUIRE_TOOL(tool);
    morvane::test::TempDir tmp;
    const fs::path home = tmp.path() / "home", image = tmp.path() / "ntfs.img", mnt = tmp.path() / "mnt";
    fs::create_directories(mnt);
    const auto mounted = [&](const std::string& command) {
        return morvane::test::RunShell("ntfs-3g " + Q(image) + " " + Q(mnt) + " && (" + command + "); s=$?; umount " +
                                       Q(mnt) + " && exit $s");
    };
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, 32 << 20);
    morvane::test::CommandRun run = morvane::test::RunShell("mkntfs -q -F -f " + Q(image));
    ASSERT_EQ(run.status, 0) << run.output;
    // Created in turns between the folders, so that their records interleave.
    run = mounted("cd " + Q(mnt) + " && mkdir a b && for i in $(seq 100 249); do echo a$i > a/f$i.txt; "
                  "echo b$i > b/f$i.txt; done");
    if (run.status != 0) SKIP_UNLESS_CI() << "ntfs-3g cannot mount here: " << run.output;
    run = mounted("rm " + Q(mnt) + "/b/*");
    ASSERT_EQ(run.status, 0) << run.output;

    const fs::path saved = tmp.path() / "deleted.scan";
    const ToolRun scan = Driver(
        home, Q(image) + " --mode deleted --save-scan " + Q(saved) + " --save " + Q(tmp.path() / "from-scan"));
    ASSERT_EQ(scan.status, 0) << scan.err;
    const auto fromScan = Tree(tmp.path() / "from-scan");
    ASSERT_EQ(fromScan.size(), 150u);
    const ToolRun same = Driver(home, Q(image) + " --load-scan " + Q(saved) + " --save " + Q(tmp.path() / "from-load"));
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, scan.out);
    EXPECT_TRUE(fromScan == Tree(tmp.path() / "from-load"));

    run = mounted("cd " + Q(mnt) + " && for i in $(seq 1 50); do echo new$i > a/n$i.txt; done");
    ASSERT_EQ(run.status, 0) << run.output;
    const fs::path out = tmp.path() / "after";
    const ToolRun load = Driver(home, Q(image) + " --load-scan " + Q(saved) + " --save " + Q(out));
    EXPECT_EQ(load.status, 2) << load.err;
    EXPECT_EQ(load.out, scan.out);
    EXPECT_NE(load.err.find("Changed since the scan"), std::string::npos) << load.err;
    EXPECT_NE(load.err.find("Saved 100 of 150 file(s), 50 not saved"), std::string::npos) << load.err;
    const auto after = Tree(out);
    EXPECT_EQ(after.size(), 100u);
    for (const auto& [path, bytes] : after) {
        const auto it = std::find_if(fromScan.begin(), fromScan.end(),
                                     [&, path = path](const auto& f) { return f.first == path; });
        ASSERT_NE(it, fromScan.end()) << path;
        EXPECT_EQ(it->second, bytes) << path;
    }
}

// The geometry a saved scan's header gives the engine (FAT32 reserved and
// root-folder sectors, exFAT FAT offset and cluster size, NTFS $MFT sector
// and cluster size) is what the volume's boot sector gives: one byte of it
// changed, the scan loaded over its own unchanged image is refused (exit 3,
// nothing listed or saved) instead of reading other sectors for its files.
TEST(ScanInfoSourceVolume, DamagedHeaderGeometryIsRefused) {
    struct Case {
        const char* image;
        size_t byte;
    } cases[] = {{"fat32.img", 19}, {"fat32.img", 23}, {"exfat.img", 19},
                 {"exfat.img", 59}, {"ntfs.img", 27},  {"ntfs.img", 59}};
    for (const Case& c : cases)
        if (morvane::test::FixtureImage(c.image).empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason(c.image);
    morvane::test::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    for (const Case& c : cases) {
        const std::string what = std::string(c.image) + " byte " + std::to_string(c.byte);
        SCOPED_TRACE(what);
        const fs::path image = morvane::test::FixtureImage(c.image);
        const fs::path saved = tmp.path() / (std::string(c.image) + ".scan");
        if (!fs::exists(saved)) {
            const ToolRun scan = Driver(home, Q(image) + " --mode quick --save-scan " + Q(saved));
            ASSERT_EQ(scan.status, 0) << scan.err;
            const ToolRun same = Driver(home, Q(image) + " --load-scan " + Q(saved));
            EXPECT_EQ(same.status, 0) << same.err;
            EXPECT_EQ(same.out, scan.out);
        }
        std::vector<uint8_t> damaged = Bytes(saved);
        damaged[c.byte] ^= 1;
        const fs::path file = tmp.path() / "damaged.scan";
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
        const fs::path out = tmp.path() / ("out-" + std::to_string(&c - cases));
        const ToolRun load = Driver(home, Q(image) + " --load-scan " + Q(file) + " --save " + Q(out));
        EXPECT_EQ(load.status, 3) << load.err;
        EXPECT_TRUE(load.out.empty()) << load.out;
        EXPECT_FALSE(fs::exists(out)) << "files were saved";
    }
}

// A file that is not a saved scan is refused with a message and exit 3.
TEST(ScanInfoRoundTripErrors, ForeignFileAndUnwritableTarget) {
    morvane::test::TempDir tmp;
    const fs::path junk = tmp.path() / "junk.img";
    std::ofstream(junk, std::ios::binary) << std::string(4096, 'x');
    EXPECT_EQ(Driver(tmp.path() / "home", "--load-scan " + Q(junk)).status, 3);
    EXPECT_EQ(Driver(tmp.path() / "home", "--load-scan " + Q(tmp.path() / "missing.img")).status, 3);

    const fs::path image = morvane::test::FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("fat16.img");
    EXPECT_EQ(Driver(tmp.path() / "home", Q(image) + " --save-scan " + Q(tmp.path() / "no-folder" / "x.img")).status,
              4);
}

// Under a file-size limit smaller than the scan file and than the largest
// file to recover, a write fails with "File too large" instead of the limit's
// signal killing the driver: the save of the scan information exits 4 and
// leaves neither the file nor its temporary file, the recovery exits 2; both
// say why.
TEST(ScanInfoRoundTripErrors, FileSizeLimitFailsTheWriteAndSaysWhy) {
    REQUIRE_TOOL("prlimit");
    const fs::path image = morvane::test::FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("fat16.img");
    morvane::test::TempDir tmp;
    const fs::path out = tmp.path() / "out";
    fs::create_directories(out);
    struct Case {
        const char* what;
        std::string args;
        int status;
    } cases[] = {
        {"scan information", Q(image) + " --mode quick --save-scan " + Q(out / "scan.img"), 4},
        {"recovered files", Q(image) + " --mode quick --save " + Q(out / "files"), 2},
    };
    for (const Case& c : cases) {
        const ToolRun r = Driver(tmp.path() / "home", c.args, "prlimit --fsize=32768 ");
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << c.what << ": " << r.err;
    }
    for (const auto& e : fs::directory_iterator(out))
        EXPECT_EQ(e.path().filename(), "files") << "left behind: " << e.path();
}

}  // namespace
