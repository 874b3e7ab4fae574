// scan-image --optical against other tools' listings of the same images:
// an ISO 9660 image with Rock Ridge and Joliet (isoinfo), a UDF bridge image
// (7zz), a two-session disc made with genisoimage -C/-M, and --save, whose
// files must equal the originals byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "MultiExtentIso.h"
#include "RockRidgeTrees.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"
#include "UdfWriter.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

using Listing = std::set<std::string>;  // "type\tsize\tpath" (size 0 for folders)

// Skips (or fails under CI, where the tools are installed) without the tool.
DriverRun ScanImage(const std::string& args) { return RunDriverBinary(SCAN_IMAGE_PATH, args); }

void WriteOracleBytes(const fs::path& p, size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    std::ofstream(p, std::ios::binary) << data;
}

// A tree with long and mixed-case names, an empty folder, and files of a few
// sectors and of none.
fs::path MakeOracleTree(const fs::path& dir) {
    const fs::path t = dir / "tree";
    fs::create_directories(t / "Long Folder Name" / "sub");
    fs::create_directories(t / "docs");
    fs::create_directories(t / "empty dir");
    std::ofstream(t / "Long Folder Name" / "Mixed Case File.txt") << "mixed case\n";
    WriteOracleBytes(t / "Long Folder Name" / "sub" / "data.bin", 300000, 1);
    WriteOracleBytes(t / "docs" / "notes.md", 2049, 2);
    std::ofstream(t / "docs" / "zero.txt");
    std::ofstream(t / "top level.txt") << "top\n";
    return t;
}

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The scan's records in order, split into volumes: the records under each
// "Session s/Track t/<volume>" node, paths from the volume (one entry per
// volume node, in the order filed).
struct ScanLine {
    char type = 0;
    uint64_t size = 0;
    std::string path;
};
std::vector<ScanLine> ParseScan(const std::string& out) {
    std::vector<ScanLine> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string type, state, size, path;
        std::getline(f, type, '\t');
        std::getline(f, state, '\t');
        std::getline(f, size, '\t');
        std::getline(f, path);
        if (type.size() != 1 || path.empty()) continue;
        lines.push_back({type[0], std::stoull(size), Unescape(path)});
    }
    return lines;
}

size_t Depth(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }

struct Volume {
    std::string node;  // "Session 1/Track 1/NAME"
    Listing items;
};
std::vector<Volume> Volumes(const std::vector<ScanLine>& lines) {
    std::vector<Volume> out;
    for (const ScanLine& l : lines) {
        if (l.type == 'd' && Depth(l.path) == 2) {
            out.push_back({l.path, {}});
        } else if (Depth(l.path) > 2 && !out.empty() && l.path.rfind(out.back().node + "/", 0) == 0) {
            const std::string rel = l.path.substr(out.back().node.size() + 1);
            out.back().items.insert(std::string(1, l.type) + "\t" + std::to_string(l.type == 'f' ? l.size : 0) + "\t" +
                                    rel);
        }
    }
    return out;
}

// isoinfo -l: "Directory listing of /dir/" then one line per entry, the
// name after "]  "; "." and ".." left out, ";1" taken off ISO names.
Listing IsoinfoListing(const std::string& out) {
    Listing items;
    std::istringstream in(out);
    std::string line, dir;
    const std::string head = "Directory listing of /";
    while (std::getline(in, line)) {
        if (line.rfind(head, 0) == 0) {
            dir = line.substr(head.size());
            continue;
        }
        const size_t at = line.find("]  ");
        if (at == std::string::npos || line.size() < 10) continue;
        std::string name = line.substr(at + 3);
        if (!name.empty() && name.back() == ' ') name.pop_back();
        if (name == "." || name == "..") continue;
        if (name.size() > 2 && name.compare(name.size() - 2, 2, ";1") == 0) name.resize(name.size() - 2);
        std::istringstream f(line);
        std::string perms, links, uid, gid, size;
        f >> perms >> links >> uid >> gid >> size;
        const bool folder = perms[0] == 'd';
        items.insert(std::string(folder ? "d" : "f") + "\t" + (folder ? "0" : size) + "\t" + dir + name);
    }
    return items;
}

// 7zz l: the rows between the dashed lines; the name from the header's
// "Name" column, the size from the fourth field of a file row.
Listing SevenZipListing(const std::string& out) {
    Listing items;
    std::istringstream in(out);
    std::string line;
    size_t nameColumn = std::string::npos;
    int dashes = 0;
    while (std::getline(in, line)) {
        if (line.find("Date      Time    Attr") != std::string::npos) nameColumn = line.find("Name");
        if (line.rfind("-------------------", 0) == 0) {
            ++dashes;
            continue;
        }
        if (dashes != 1 || nameColumn == std::string::npos || line.size() <= nameColumn) continue;
        std::istringstream f(line);
        std::string date, time, attr, size;
        f >> date >> time >> attr >> size;
        const bool folder = attr[0] == 'D';
        items.insert(std::string(folder ? "d" : "f") + "\t" + (folder ? "0" : size) + "\t" + line.substr(nameColumn));
    }
    return items;
}

std::string Dump(const Listing& l) {
    std::string s;
    for (const std::string& e : l) s += "  " + e + "\n";
    return s;
}

TEST(OpticalOracle, IsoRockRidgeAndJolietAgainstIsoinfo) {
    REQUIRE_TOOL("genisoimage");
    REQUIRE_TOOL("isoinfo");
    TempDir dir;
    const fs::path tree = MakeOracleTree(dir.path());
    const fs::path iso = dir.path() / "rj.iso";
    ASSERT_TRUE(Shell("genisoimage -quiet -R -J -V ORACLE -o " + Quote(iso.string()) + " " + Quote(tree.string())));

    const DriverRun r = ScanImage(Quote(iso.string()) + " --optical");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Volume> volumes = Volumes(ParseScan(r.out));
    std::map<std::string, Listing> byNode;
    for (const Volume& v : volumes) byNode[v.node].insert(v.items.begin(), v.items.end());
    ASSERT_EQ(byNode.size(), 3u) << r.out;

    // Rock Ridge names beside isoinfo -R.
    const Listing rockRidge = IsoinfoListing(RunCommand("isoinfo -l -R -i " + Quote(iso.string())));
    ASSERT_FALSE(rockRidge.empty());
    EXPECT_EQ(byNode["Session 1/Track 1/RockRidge Volume"], rockRidge)
        << Dump(byNode["Session 1/Track 1/RockRidge Volume"]);
    // The primary and the Joliet volume share the volume's name: each is a
    // folder of its own, the Joliet one named by its tree.
    const Listing plain = IsoinfoListing(RunCommand("isoinfo -l -i " + Quote(iso.string())));
    const Listing joliet = IsoinfoListing(RunCommand("isoinfo -l -J -i " + Quote(iso.string())));
    ASSERT_FALSE(joliet.empty());
    EXPECT_TRUE(joliet.count("f\t300000\tLong Folder Name/sub/data.bin")) << Dump(joliet);
    EXPECT_EQ(byNode["Session 1/Track 1/ORACLE"], plain) << Dump(byNode["Session 1/Track 1/ORACLE"]);
    EXPECT_EQ(byNode["Session 1/Track 1/ORACLE (Joliet)"], joliet) << Dump(byNode["Session 1/Track 1/ORACLE (Joliet)"]);
}

// A primary volume whose root record claims 0x7FFFF800 bytes (both ways):
// the root is read no further than its sectors' records stay sound, so the
// folders after it and the files' data give no entries; the volume lists
// as isoinfo lists the sound image.
TEST(OpticalOracle, IsoRootOfDamagedLengthAgainstIsoinfo) {
    REQUIRE_TOOL("genisoimage");
    REQUIRE_TOOL("isoinfo");
    TempDir dir;
    const fs::path tree = MakeOracleTree(dir.path());
    const fs::path iso = dir.path() / "root.iso";
    ASSERT_TRUE(Shell("genisoimage -quiet -V DAMAGED -o " + Quote(iso.string()) + " " + Quote(tree.string())));
    const Listing plain = IsoinfoListing(RunCommand("isoinfo -l -i " + Quote(iso.string())));
    ASSERT_FALSE(plain.empty());
    {
        std::fstream f(iso, std::ios::binary | std::ios::in | std::ios::out);
        const char le[4] = {'\x00', '\xF8', '\xFF', '\x7F'}, be[4] = {'\x7F', '\xFF', '\xF8', '\x00'};
        f.seekp(16 * 2048 + 156 + 10);
        f.write(le, 4);
        f.write(be, 4);
    }
    const DriverRun r = ScanImage(Quote(iso.string()) + " --optical");
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, Listing> byNode;
    for (const Volume& v : Volumes(ParseScan(r.out))) byNode[v.node].insert(v.items.begin(), v.items.end());
    EXPECT_EQ(byNode["Session 1/Track 1/DAMAGED"], plain) << Dump(byNode["Session 1/Track 1/DAMAGED"]);
}

TEST(OpticalOracle, UdfBridgeAgainst7zz) {
    REQUIRE_TOOL("genisoimage");
    REQUIRE_TOOL("7zz");
    TempDir dir;
    const fs::path tree = MakeOracleTree(dir.path());
    const fs::path iso = dir.path() / "udf.iso";
    ASSERT_TRUE(Shell("genisoimage -quiet -udf -V UDFORACLE -o " + Quote(iso.string()) + " " + Quote(tree.string())));

    const DriverRun r = ScanImage(Quote(iso.string()) + " --optical");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Volume> volumes = Volumes(ParseScan(r.out));
    // The UDF reader runs after the ISO 9660 reader: its volume is the last.
    ASSERT_GE(volumes.size(), 2u) << r.out;
    const Listing sevenZip = SevenZipListing(RunCommand("7zz l " + Quote(iso.string())));
    ASSERT_FALSE(sevenZip.empty());
    EXPECT_EQ(volumes.back().node, "Session 1/Track 1/UDFORACLE (UDF)");
    EXPECT_EQ(volumes.back().items, sevenZip) << Dump(volumes.back().items);
}

// hls -laR: ":a:b:" heads the listing of a folder; a row is "d  N items"
// or "f  TYPE/CRTR  rsrc  data", the date, then the name.
Listing HlsListing(const std::string& out) {
    Listing items;
    std::istringstream in(out);
    std::string line, dir;
    static const std::regex row(R"(^([df])\S*\s+(?:(\d+) items?|\S+\s+\d+\s+(\d+))\s+)"
                                R"([A-Z][a-z]{2} [ \d]\d (?:\d\d:\d\d|  ?\d{4}) (.*)$)");
    while (std::getline(in, line)) {
        if (line.size() > 1 && line.front() == ':' && line.back() == ':') {
            dir = line.substr(1);
            std::replace(dir.begin(), dir.end(), ':', '/');
            continue;
        }
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        const bool folder = m[1] == "d";
        items.insert(std::string(folder ? "d" : "f") + "\t" + (folder ? "0" : m[3].str()) + "\t" + dir + m[4].str());
    }
    return items;
}

// An ISO 9660 and HFS hybrid (genisoimage -hfs, an Apple partition map):
// the HFS reader runs after the ISO 9660 reader; its volume beside hls.
TEST(OpticalOracle, HfsHybridAgainstHls) {
    REQUIRE_TOOL("genisoimage");
    REQUIRE_TOOL("hmount");
    REQUIRE_TOOL("hls");
    TempDir dir;
    const fs::path iso = dir.path() / "hybrid.iso";
    ASSERT_TRUE(Shell("genisoimage -quiet -hfs -V HYBRID -o " + Quote(iso.string()) + " " +
                      Quote(MakeOracleTree(dir.path()).string())));
    const DriverRun r = ScanImage(Quote(iso.string()) + " --optical");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Volume> volumes = Volumes(ParseScan(r.out));
    ASSERT_EQ(volumes.size(), 2u) << r.out;
    // hfsutils keeps its current volume in $HOME/.hcwd: a private home.
    const std::string home = "HOME=" + Quote(dir.path().string()) + " ";
    const Listing hls = HlsListing(RunCommand(home + "hmount " + Quote(iso.string()) + " >/dev/null 2>&1 && " + home +
                                              "hls -laR; " + home + "humount >/dev/null 2>&1"));
    ASSERT_FALSE(hls.empty());
    EXPECT_TRUE(hls.count("f\t300000\tLong Folder Name/sub/data.bin")) << Dump(hls);
    EXPECT_EQ(volumes[1].node, "Session 1/Track 1/HYBRID (HFS)");
    EXPECT_EQ(volumes[1].items, hls) << Dump(volumes[1].items);
}

// An El Torito catalog with a BIOS image in the tree and a UEFI image (a FAT
// volume) in an appended partition, in no directory: each catalog entry is
// offered under "Bootable Disc" and saved as osirrox -extract_boot_images
// extracts it.
TEST(OpticalOracle, EveryBootCatalogEntryAgainstOsirrox) {
    REQUIRE_TOOL("xorriso");
    REQUIRE_TOOL("osirrox");
    REQUIRE_TOOL("mkfs.fat");
    TempDir dir;
    const fs::path d = dir.path();
    fs::create_directories(d / "tree" / "boot");
    WriteOracleBytes(d / "tree" / "boot" / "bios.img", 2048, 41);
    ASSERT_TRUE(Shell("mkfs.fat -C " + Quote((d / "efi.img").string()) + " 1440"));
    const fs::path iso = d / "boot.iso";
    ASSERT_TRUE(Shell("xorriso -as mkisofs -quiet -R -o " + Quote(iso.string()) +
                      " -b boot/bios.img -no-emul-boot -boot-load-size 4 -eltorito-alt-boot"
                      " -e --interval:appended_partition_2:all:: -no-emul-boot -append_partition 2 0xef " +
                      Quote((d / "efi.img").string()) + " " + Quote((d / "tree").string())));
    const fs::path peer = d / "peer";
    fs::create_directories(peer);
    ASSERT_TRUE(Shell("osirrox -indev " + Quote(iso.string()) + " -extract_boot_images " + Quote(peer.string() + "/")));
    ASSERT_TRUE(ReadText(peer / "eltorito_img2_uefi.img") == ReadText(d / "efi.img"));

    const fs::path out = d / "out";
    const DriverRun r = ScanImage(Quote(iso.string()) + " --optical --save " + Quote(out.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    const fs::path boot = out / "Session 1" / "Track 1" / "Bootable Disc";
    EXPECT_TRUE(ReadText(boot / "BootImage.img") == ReadText(peer / "eltorito_img1_bios.img"));
    EXPECT_TRUE(ReadText(boot / "BootImage2-UEFI.img") == ReadText(peer / "eltorito_img2_uefi.img"));
    EXPECT_TRUE(ReadText(boot / "BootCatalog.cat") == ReadText(peer / "eltorito_catalog.img"));
}

// The default boot entry's image of the size the catalog gives it: with no
// emulation, the sectors it loads (16, of an image of 8 192 bytes); with
// hard-disk emulation, the disk its master boot record describes (4 MiB).
// Saved as osirrox -extract_boot_images extracts it.
TEST(OpticalOracle, DefaultBootImageSizeAgainstOsirrox) {
    REQUIRE_TOOL("xorriso");
    REQUIRE_TOOL("osirrox");
    struct Case {
        const char* what;
        const char* options;
        size_t bytes;
        bool mbr;
    };
    const Case cases[] = {
        {"no emulation, 16 sectors", "-no-emul-boot -boot-load-size 16", 8192, false},
        {"hard disk", "-hard-disk-boot", 4u << 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path d = dir.path();
        fs::create_directories(d / "tree" / "boot");
        const fs::path image = d / "tree" / "boot" / "boot.img";
        WriteOracleBytes(image, c.bytes, 52);
        if (c.mbr) {
            // One partition from block 63 to the image's end.
            std::string b = ReadText(image);
            std::fill(b.begin() + 446, b.begin() + 510, '\0');
            b[446] = '\x80';
            b[450] = '\x06';
            const uint32_t start = 63, count = static_cast<uint32_t>(c.bytes / 512) - start;
            for (int k = 0; k < 4; ++k) {
                b[454 + k] = static_cast<char>(start >> (8 * k));
                b[458 + k] = static_cast<char>(count >> (8 * k));
            }
            b[510] = '\x55';
            b[511] = '\xAA';
            std::ofstream(image, std::ios::binary) << b;
        }
        const fs::path iso = d / "boot.iso";
        ASSERT_TRUE(Shell("xorriso -as mkisofs -quiet -R -o " + Quote(iso.string()) + " -b boot/boot.img " +
                          c.options + " " + Quote((d / "tree").string())));
        const fs::path peer = d / "peer";
        fs::create_directories(peer);
        ASSERT_TRUE(
            Shell("osirrox -indev " + Quote(iso.string()) + " -extract_boot_images " + Quote(peer.string() + "/")));
        ASSERT_EQ(fs::file_size(peer / "eltorito_img1_bios.img"), c.bytes);

        const fs::path out = d / "out";
        const DriverRun r = ScanImage(Quote(iso.string()) + " --optical --save " + Quote(out.string()));
        EXPECT_EQ(r.status, 0) << r.err;
        const fs::path boot = out / "Session 1" / "Track 1" / "Bootable Disc";
        EXPECT_TRUE(ReadText(boot / "BootImage.img") == ReadText(peer / "eltorito_img1_bios.img"));
    }
}

// A small hformat volume (512-byte allocation blocks from its 512-byte
// block 7 on, none of them on a sector's start) with a file of 2 000 000
// bytes in the space a deleted file left and the space behind the others:
// it is saved whole, as hcopy copies it out, and every file matches hls;
// also with its master directory block zeroed, from the alternate one 1024
// bytes before the volume's end.
TEST(OpticalOracle, HfsFragmentedFileOnSmallBlocksAgainstHcopy) {
    REQUIRE_TOOL("hformat");
    REQUIRE_TOOL("hcopy");
    REQUIRE_TOOL("hls");
    TempDir dir;
    const fs::path d = dir.path();
    const fs::path img = d / "small.hfs";
    {
        std::ofstream(img, std::ios::binary).put(0);
        fs::resize_file(img, 8u << 20);
    }
    WriteOracleBytes(d / "a", 1200000, 31);
    WriteOracleBytes(d / "b", 200000, 32);
    WriteOracleBytes(d / "c", 5000000, 34);
    WriteOracleBytes(d / "big", 2000000, 33);
    const std::string home = "cd " + Quote(d.string()) + " && HOME=" + Quote(d.string()) + " ";
    ASSERT_TRUE(Shell(home + "hformat -l Small " + Quote(img.string()) + " && " + home + "hmount " +
                      Quote(img.string()) + " && " + home + "hcopy -r a :a && " + home + "hcopy -r b :b && " + home +
                      "hcopy -r c :c && " + home + "hdel :a && " + home + "hcopy -r big :big && " + home +
                      "hcopy -r :big peer.big && " + home + "hls -laR > hls.txt; " + home + "humount"));
    ASSERT_TRUE(ReadText(d / "peer.big") == ReadText(d / "big"));
    const Listing hls = HlsListing(ReadText(d / "hls.txt"));
    ASSERT_TRUE(hls.count("f\t2000000\tbig")) << Dump(hls);
    // The image as written, then with its master directory block zeroed.
    for (const bool zeroed : {false, true}) {
        SCOPED_TRACE(zeroed ? "master directory block zeroed" : "sound");
        if (zeroed) {
            std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(1024);
            f.write(std::string(512, '\0').data(), 512);
        }
        const DriverRun info = ScanImage(Quote(img.string()) + " --optical-info");
        EXPECT_NE(info.out.find("\tHFS\tSmall\n"), std::string::npos) << info.out;
        const fs::path out = d / (zeroed ? "out zeroed" : "out");
        const DriverRun r = ScanImage(Quote(img.string()) + " --optical --log --save " + Quote(out.string()));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Saved 3 of 3"), std::string::npos) << r.err;
        const std::vector<Volume> volumes = Volumes(ParseScan(r.out));
        ASSERT_EQ(volumes.size(), 1u) << r.out;
        EXPECT_EQ(volumes[0].items, hls) << Dump(volumes[0].items);
        EXPECT_TRUE(ReadText(out / volumes[0].node / "big") == ReadText(d / "peer.big"));
        EXPECT_TRUE(ReadText(out / volumes[0].node / "b") == ReadText(d / "b"));
    }
    // big's second extent moved outside the volume's 16375 allocation blocks
    // (its catalog record: key of parent 2 and name "big", the data fork's
    // extents at byte 74 of the record): the blocks before it are saved,
    // the file is partly recovered and both logs say why.
    std::string image = ReadText(img);
    const size_t key = image.find(
        std::string("\x00\x00\x00\x00\x02\x03"
                    "big",
                    9));
    ASSERT_NE(key, std::string::npos);
    const size_t record = key - 1 + 10;
    ASSERT_EQ(image[record], 2);  // a file record
    const auto be16 = [&](size_t at) {
        return static_cast<uint16_t>(static_cast<uint8_t>(image[at]) << 8 | static_cast<uint8_t>(image[at + 1]));
    };
    const uint32_t firstBlocks = be16(record + 76);
    ASSERT_NE(be16(record + 80), 0) << "big is in one extent";
    image[record + 78] = '\xFF';
    image[record + 79] = '\xF0';
    std::ofstream(img, std::ios::binary) << image;
    const fs::path out = d / "out foreign";
    const DriverRun r = ScanImage(Quote(img.string()) + " --optical --log --save " + Quote(out.string()));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("HFS file big: an extent (from allocation block 65520"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("A piece of this file lies outside its volume"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Recorded file size is impossible"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadText(out / "Session 1" / "Track 1" / "Small" / "big") ==
                ReadText(d / "peer.big").substr(0, firstBlocks * 512));
}

// Two sessions from genisoimage and xorriso (-C/-M) behind a CUE sheet: the
// second session starts after the gap between sessions and merges the first
// one's files. A file both sessions' trees hold is listed (and saved) once,
// under the session that wrote it: the two trees together are the second
// session's.
TEST(OpticalOracle, TwoSessionsKeepOldAndNewEntries) {
    REQUIRE_TOOL("genisoimage");
    REQUIRE_TOOL("isoinfo");
    REQUIRE_TOOL("xorriso");
    // The second session made by genisoimage, and by xorriso growing the
    // first one for a disc.
    for (const std::string maker : {"genisoimage", "xorriso -as mkisofs"}) {
        SCOPED_TRACE(maker);
        TempDir dir;
        const fs::path one = dir.path() / "one", two = dir.path() / "two";
        fs::create_directories(one);
        fs::create_directories(two / "added");
        std::ofstream(one / "old.txt") << "written in session one\n";
        std::ofstream(one / "kept.txt") << "kept\n";
        WriteOracleBytes(two / "added" / "new.bin", 10000, 3);
        const fs::path s1 = dir.path() / "s1.iso", s2 = dir.path() / "s2.iso";
        ASSERT_TRUE(Shell(maker + " -quiet -R -o " + Quote(s1.string()) + " " + Quote(one.string())));
        const uint64_t next = fs::file_size(s1) / 2048 + 11400;  // the gap after a first session
        ASSERT_TRUE(Shell(maker + " -quiet -R -C 0," + std::to_string(next) + " -M " + Quote(s1.string()) + " -o " +
                          Quote(s2.string()) + " " + Quote(two.string())));
        const fs::path cue = dir.path() / "multi.cue";
        std::ofstream(cue) << "FILE \"s1.iso\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
                              "REM SESSION 02\nFILE \"s2.iso\" BINARY\n  TRACK 02 MODE1/2048\n    INDEX 01 00:00:00\n";

        const DriverRun r = ScanImage(Quote(cue.string()) + " --optical");
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, Listing> rr;
        for (const Volume& v : Volumes(ParseScan(r.out)))
            if (v.node.find("RockRidge Volume") != std::string::npos) rr[v.node] = v.items;
        const std::string v1 = "Session 1/Track 1/RockRidge Volume", v2 = "Session 2/Track 2/RockRidge Volume";
        ASSERT_EQ(rr.size(), 2u) << r.out;
        EXPECT_EQ(rr[v1], (Listing{"f\t23\told.txt", "f\t5\tkept.txt"}));
        EXPECT_EQ(rr[v2], (Listing{"d\t0\tadded", "f\t10000\tadded/new.bin"}));
        // Beside isoinfo reading the second session of the whole disc (both
        // sessions at their places in one file).
        const fs::path whole = dir.path() / "disc.img";
        fs::copy_file(s1, whole);
        {
            std::ofstream disc(whole, std::ios::binary | std::ios::in | std::ios::out);
            std::ifstream in(s2, std::ios::binary);
            disc.seekp(static_cast<std::streamoff>(next * 2048));
            disc << in.rdbuf();
        }
        Listing both = rr[v1];
        both.insert(rr[v2].begin(), rr[v2].end());
        EXPECT_EQ(both,
                  IsoinfoListing(RunCommand("isoinfo -l -R -T " + std::to_string(next) + " -i " + Quote(whole.string()))));
        EXPECT_EQ(rr[v1], IsoinfoListing(RunCommand("isoinfo -l -R -i " + Quote(whole.string()))));

        // --session 1 keeps session 1's subtree only.
        const DriverRun only = ScanImage(Quote(cue.string()) + " --optical --session 1");
        ASSERT_EQ(only.status, 0) << only.err;
        const std::vector<ScanLine> lines = ParseScan(only.out);
        ASSERT_FALSE(lines.empty());
        for (const ScanLine& l : lines) EXPECT_EQ(l.path.rfind("Session 1", 0), 0u) << l.path;
        EXPECT_EQ(lines.front().path, "Session 1");

        // Saved, each file once: 2 + 1 under each of the ISO 9660 and Rock Ridge names.
        const fs::path out = dir.path() / "saved";
        const DriverRun saved = ScanImage(Quote(cue.string()) + " --optical --save " + Quote(out.string()));
        ASSERT_EQ(saved.status, 0) << saved.err;
        EXPECT_NE(saved.err.find("Saved 6 of 6"), std::string::npos) << saved.err;
        EXPECT_TRUE(Shell("cmp " + Quote((out / v1 / "old.txt").string()) + " " + Quote((one / "old.txt").string())));
        EXPECT_FALSE(fs::exists(out / v2 / "old.txt"));
        EXPECT_TRUE(
            Shell("cmp " + Quote((out / v2 / "added/new.bin").string()) + " " + Quote((two / "added/new.bin").string())));
    }
}

// A two-session disc copied as one linear image: the second session (made
// by genisoimage or xorriso -C/-M to follow the first without a gap)
// appended to the first. Each session is found by its own descriptors; its
// Rock Ridge tree is listed as isoinfo lists that session, and saved.
TEST(OpticalOracle, TwoSessionsInOneLinearImage) {
    REQUIRE_TOOL("genisoimage");
    REQUIRE_TOOL("isoinfo");
    REQUIRE_TOOL("xorriso");
    for (const std::string maker : {"genisoimage", "xorriso -as mkisofs"}) {
        SCOPED_TRACE(maker);
        TempDir dir;
        const fs::path one = dir.path() / "one", two = dir.path() / "two";
        fs::create_directories(one);
        fs::create_directories(two / "added");
        std::ofstream(one / "old.txt") << "written in session one\n";
        WriteOracleBytes(two / "added" / "new.bin", 10000, 3);
        const fs::path s1 = dir.path() / "s1.iso", s2 = dir.path() / "s2.iso", whole = dir.path() / "linear.iso";
        ASSERT_TRUE(Shell(maker + " -quiet -R -o " + Quote(s1.string()) + " " + Quote(one.string())));
        const uint64_t next = fs::file_size(s1) / 2048;
        ASSERT_TRUE(Shell(maker + " -quiet -R -C 0," + std::to_string(next) + " -M " + Quote(s1.string()) + " -o " +
                          Quote(s2.string()) + " " + Quote(two.string())));
        std::ofstream(whole, std::ios::binary) << ReadText(s1) << ReadText(s2);

        const DriverRun r = ScanImage(Quote(whole.string()) + " --optical");
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, Listing> rr;
        for (const Volume& v : Volumes(ParseScan(r.out)))
            if (v.node.find("RockRidge Volume") != std::string::npos) rr[v.node] = v.items;
        const std::string v1 = "Session 1/Track 1/RockRidge Volume", v2 = "Session 2/Track 2/RockRidge Volume";
        ASSERT_EQ(rr.size(), 2u) << r.out;
        EXPECT_EQ(rr[v1], IsoinfoListing(RunCommand("isoinfo -l -R -i " + Quote(whole.string()))));
        Listing both = rr[v1];
        both.insert(rr[v2].begin(), rr[v2].end());
        EXPECT_EQ(both, IsoinfoListing(
                            RunCommand("isoinfo -l -R -T " + std::to_string(next) + " -i " + Quote(whole.string()))));
        EXPECT_TRUE(rr[v2].count("f\t10000\tadded/new.bin")) << Dump(rr[v2]);

        const fs::path out = dir.path() / "saved";
        const DriverRun saved = ScanImage(Quote(whole.string()) + " --optical --save " + Quote(out.string()));
        ASSERT_EQ(saved.status, 0) << saved.err;
        EXPECT_TRUE(ReadText(out / v2 / "added" / "new.bin") == ReadText(two / "added" / "new.bin"));
        EXPECT_EQ(ReadText(out / v1 / "old.txt"), "written in session one\n");
    }
}

// A three-session disc copied as one linear image (the disc's gaps between
// the sessions) whose second session lost its primary descriptor, or every
// descriptor: the last session's tree names the second session's files
// between the first and the last, and so the second session is found at its
// start. Its Rock Ridge tree is read from the root the search finds, as
// isoinfo lists that session on the sound image, and its files are saved.
TEST(OpticalOracle, LinearCopySessionFoundByTheLastSessionsTree) {
    REQUIRE_TOOL("genisoimage");
    REQUIRE_TOOL("isoinfo");
    TempDir dir;
    const fs::path one = dir.path() / "one", two = dir.path() / "two", three = dir.path() / "three";
    fs::create_directories(one / "docs");
    fs::create_directories(two / "docs");
    fs::create_directories(two / "more");
    fs::create_directories(three / "docs");
    std::ofstream(one / "docs" / "a.txt") << "session one\n";
    WriteOracleBytes(two / "docs" / "b.bin", 5000, 4);
    std::ofstream(two / "more" / "c.txt") << "session two\n";
    std::ofstream(three / "docs" / "d.txt") << "session three\n";
    const fs::path sound = dir.path() / "sound.iso";
    ASSERT_TRUE(Shell("genisoimage -quiet -R -J -o " + Quote(sound.string()) + " " + Quote(one.string())));
    std::vector<uint64_t> starts{0};
    for (const fs::path& tree : {two, three}) {
        const uint64_t next = fs::file_size(sound) / 2048 + (starts.size() == 1 ? 11400 : 6900);
        const fs::path part = dir.path() / "part.iso";
        ASSERT_TRUE(Shell("genisoimage -quiet -R -J -C " + std::to_string(starts.back()) + "," + std::to_string(next) +
                          " -M " + Quote(sound.string()) + " -o " + Quote(part.string()) + " " + Quote(tree.string())));
        fs::resize_file(sound, next * 2048);
        std::ofstream(sound, std::ios::binary | std::ios::app) << ReadText(part);
        starts.push_back(next);
    }
    const Listing second = IsoinfoListing(
        RunCommand("isoinfo -l -R -T " + std::to_string(starts[1]) + " -i " + Quote(sound.string())));
    ASSERT_TRUE(second.count("f\t5000\tdocs/b.bin")) << Dump(second);

    struct Case {
        const char* what;
        int zeroed;        // descriptors zeroed from the primary on; -1: every one, the terminator too
        const char* mode;  // nullptr: the sessions only (none of the second's descriptors tells its file system)
    };
    for (const Case c :
         {Case{"primary descriptor zeroed", 1, "quick"}, Case{"all but the terminator zeroed", 2, "advance"},
          Case{"every descriptor zeroed", -1, nullptr}}) {
        SCOPED_TRACE(c.what);
        std::string image = ReadText(sound);
        for (uint64_t k = starts[1] + 16, n = 0; k < starts[1] + 32; ++k, ++n) {
            const bool descriptor = image.compare(k * 2048 + 1, 5, "CD001") == 0;
            if (!descriptor || (c.zeroed >= 0 && n >= static_cast<uint64_t>(c.zeroed))) break;
            std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(k * 2048), 2048, '\0');
        }
        const fs::path damaged = dir.path() / "damaged.iso";
        std::ofstream(damaged, std::ios::binary) << image;

        const DriverRun info = ScanImage(Quote(damaged.string()) + " --optical-info");
        ASSERT_EQ(info.status, 0) << info.err;
        std::vector<uint64_t> found;
        std::istringstream lines(info.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream f(line);
            std::string kind, number, start;
            if (f >> kind >> number >> start && kind == "session") found.push_back(std::stoull(start));
        }
        EXPECT_EQ(found, starts) << info.out;
        if (!c.mode) continue;

        const DriverRun r = ScanImage(Quote(damaged.string()) + " --optical --mode " + c.mode);
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, Listing> rr;
        for (const Volume& v : Volumes(ParseScan(r.out)))
            if (v.node.find("RockRidge Volume") != std::string::npos) rr[v.node] = v.items;
        const std::string v2 = "Session 2/Track 2/RockRidge Volume", v3 = "Session 3/Track 3/RockRidge Volume";
        ASSERT_TRUE(rr.count(v2)) << r.out;
        // The second session's own files, as isoinfo lists them on the sound image.
        for (const char* item : {"f\t5000\tdocs/b.bin", "f\t12\tmore/c.txt"}) {
            EXPECT_TRUE(second.count(item)) << item;
            EXPECT_TRUE(rr[v2].count(item)) << item << "\n" << Dump(rr[v2]);
            EXPECT_FALSE(rr[v3].count(item)) << item;
        }
        EXPECT_TRUE(rr[v3].count("f\t14\tdocs/d.txt")) << Dump(rr[v3]);

        const fs::path out = dir.path() / (std::string("saved ") + c.mode);
        const DriverRun saved = ScanImage(Quote(damaged.string()) + " --optical --mode " + c.mode + " --save " +
                                          Quote(out.string()));
        EXPECT_EQ(saved.status, 0) << saved.err;
        EXPECT_TRUE(ReadText(out / v2 / "docs" / "b.bin") == ReadText(two / "docs" / "b.bin"));
    }
}

// An image grown on a plain file by xorriso -dev, one commit a session:
// every session xorriso's table of contents shows is a session of the
// medium at the same start, its Rock Ridge tree listed as isoinfo lists
// that session but for the files an earlier session listed (each file is
// listed and saved once, under the session that wrote it), and every file
// saved as written. An image of one commit stays one session.
TEST(OpticalOracle, XorrisoGrownFileListsEverySession) {
    REQUIRE_TOOL("xorriso");
    REQUIRE_TOOL("isoinfo");
    for (const size_t commits : {size_t{1}, size_t{3}}) {
        SCOPED_TRACE(commits);
        TempDir dir;
        // What each commit adds, and every file written so far by path.
        const std::vector<std::vector<std::pair<std::string, size_t>>> adds = {
            {{"docs/a.txt", 9}, {"docs/b.bin", 3000}}, {{"added/new.bin", 10000}}, {{"big/r.bin", 300000}}};
        std::map<std::string, fs::path> sources;
        const fs::path img = dir.path() / "grown.iso";
        for (size_t c = 0; c < commits; ++c) {
            const fs::path tree = dir.path() / ("commit" + std::to_string(c));
            for (const auto& [path, size] : adds[c]) {
                fs::create_directories((tree / path).parent_path());
                WriteOracleBytes(tree / path, size, static_cast<unsigned>(10 + c));
                sources[path] = tree / path;
            }
            ASSERT_TRUE(Shell("xorriso -dev " + Quote(img.string()) + " -map " + Quote(tree.string()) + " / -commit"));
        }
        // "ISO session  :   2 ,        64 ,        26s , ISOIMAGE"
        std::vector<uint64_t> tocStarts;
        {
            std::istringstream toc(RunCommand("xorriso -indev " + Quote(img.string()) + " -toc 2>&1"));
            const std::regex line(R"(^ISO session\s*:\s*(\d+)\s*,\s*(\d+)\s*,)");
            std::smatch m;
            for (std::string l; std::getline(toc, l);)
                if (std::regex_search(l, m, line)) tocStarts.push_back(std::stoull(m[2]));
        }
        ASSERT_EQ(tocStarts.size(), commits);
        // --optical-info: "session<TAB>number<TAB>start<TAB>...".
        const DriverRun info = ScanImage(Quote(img.string()) + " --optical-info");
        ASSERT_EQ(info.status, 0) << info.err;
        std::vector<uint64_t> starts;
        {
            std::istringstream in(info.out);
            for (std::string l; std::getline(in, l);) {
                std::istringstream f(l);
                std::string kind, number, start;
                std::getline(f, kind, '\t');
                std::getline(f, number, '\t');
                std::getline(f, start, '\t');
                if (kind == "session") starts.push_back(std::stoull(start));
            }
        }
        if (commits == 1) {
            EXPECT_EQ(starts, std::vector<uint64_t>{0}) << info.out;
        } else {
            EXPECT_EQ(starts, tocStarts) << info.out;
        }

        const fs::path out = dir.path() / "saved";
        const DriverRun r = ScanImage(Quote(img.string()) + " --optical --save " + Quote(out.string()));
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, Listing> rr;
        for (const Volume& v : Volumes(ParseScan(r.out)))
            if (v.node.find("RockRidge Volume") != std::string::npos) rr[v.node] = v.items;
        ASSERT_EQ(rr.size(), starts.size()) << r.out;
        Listing listedBefore;  // the files of the sessions before
        for (size_t k = 0; k < starts.size(); ++k) {
            const std::string node = "Session " + std::to_string(k + 1) + "/Track " + std::to_string(k + 1) +
                                     "/RockRidge Volume";
            SCOPED_TRACE(node);
            const std::string at = commits == 1 ? "" : " -T " + std::to_string(starts[k]);
            Listing expected = IsoinfoListing(RunCommand("isoinfo -l -R" + at + " -i " + Quote(img.string())));
            for (const std::string& item : listedBefore) expected.erase(item);
            EXPECT_EQ(rr[node], expected) << Dump(rr[node]);
            // This session's commit: its files listed here and saved as written.
            for (const auto& [path, size] : adds[k]) {
                const std::string item = "f\t" + std::to_string(size) + "\t" + path;
                EXPECT_TRUE(rr[node].count(item)) << path;
                EXPECT_TRUE(Shell("cmp " + Quote((out / node / path).string()) + " " + Quote(sources.at(path).string())))
                    << path;
                listedBefore.insert(item);
            }
        }
    }
}

// A volume whose primary descriptor was overwritten: the reader asks for the
// advanced search; --mode quick answers No (nothing listed), --mode advance
// Yes (the search finds the root and lists what isoinfo lists of the intact
// image).
TEST(OpticalOracle, ModeAnswersTheAdvancedSearchQuestion) {
    REQUIRE_TOOL("genisoimage");
    REQUIRE_TOOL("isoinfo");
    TempDir dir;
    const fs::path iso = dir.path() / "intact.iso", damaged = dir.path() / "damaged.iso";
    ASSERT_TRUE(
        Shell("genisoimage -quiet -o " + Quote(iso.string()) + " " + Quote(MakeOracleTree(dir.path()).string())));
    fs::copy_file(iso, damaged);
    {
        std::fstream f(damaged, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(16 * 2048);
        f.put('\x03');  // the primary descriptor becomes a partition descriptor
    }
    const DriverRun quick = ScanImage(Quote(damaged.string()) + " --optical --log");
    ASSERT_EQ(quick.status, 0) << quick.err;
    EXPECT_NE(quick.err.find("question: Media is either blank or corrupt."), std::string::npos) << quick.err;
    EXPECT_EQ(quick.out, "d\tlive\t0\tSession 1\nd\tlive\t0\tSession 1/Track 1\n");

    const DriverRun advance = ScanImage(Quote(damaged.string()) + " --optical --mode advance --log");
    ASSERT_EQ(advance.status, 0) << advance.err;
    EXPECT_NE(advance.err.find("question: Media is either blank or corrupt."), std::string::npos);
    const std::vector<Volume> volumes = Volumes(ParseScan(advance.out));
    ASSERT_EQ(volumes.size(), 1u) << advance.out;
    EXPECT_EQ(volumes[0].items, IsoinfoListing(RunCommand("isoinfo -l -i " + Quote(iso.string()))))
        << Dump(volumes[0].items);
}

TEST(OpticalOracle, SavedFilesEqualTheOriginals) {
    REQUIRE_TOOL("genisoimage");
    TempDir dir;
    const fs::path tree = MakeOracleTree(dir.path());
    const fs::path iso = dir.path() / "save.iso";
    ASSERT_TRUE(Shell("genisoimage -quiet -R -J -udf -V SAVED -o " + Quote(iso.string()) + " " + Quote(tree.string())));
    const fs::path out = dir.path() / "out";
    const DriverRun r = ScanImage(Quote(iso.string()) + " --optical --save " + Quote(out.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("status: Saved"), std::string::npos) << r.err;

    // Every file of the tree under the Rock Ridge, the Joliet and the UDF
    // volume (whose names are the tree's names), each tree in a folder of
    // its own: nothing was renamed to make room for another tree's file.
    size_t compared = 0;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        if (!e.is_regular_file()) continue;
        const fs::path rel = fs::relative(e.path(), tree);
        for (const char* volume : {"RockRidge Volume", "SAVED (Joliet)", "SAVED (UDF)"}) {
            const fs::path copy = out / "Session 1" / "Track 1" / volume / rel;
            ASSERT_TRUE(fs::exists(copy)) << copy;
            EXPECT_TRUE(Shell("cmp " + Quote(copy.string()) + " " + Quote(e.path().string()))) << copy;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 15u);
    for (const auto& e : fs::recursive_directory_iterator(out))
        EXPECT_EQ(e.path().filename().string().rfind("Copy", 0), std::string::npos) << e.path();
}

// A file stored in several extents (as xorriso -iso-level 3 stores one of
// 4 GiB or more) is one file of the joined size, as 7zz lists it, and is
// saved as 7zz extracts it. The big image is only listed: saving 4.5 GiB
// would cost minutes.
TEST(OpticalOracle, MultiExtentFileAgainst7zz) {
    REQUIRE_TOOL("xorriso");
    REQUIRE_TOOL("7zz");
    TempDir dir;
    struct Case {
        const char* what;
        std::vector<uint32_t> lengths;
        bool save;
    };
    const Case cases[] = {
        {"three sections", kSmallSections, true},
        {"4.5 GiB", kXorrisoSections, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MultiExtentIso m = MakeMultiExtentIso(dir.path(), c.save ? "small.iso" : "big.iso", c.lengths, c.save);
        ASSERT_TRUE(m.failure.empty()) << m.failure;
        const std::string image = Quote(m.image.string());
        const Listing sevenZip = SevenZipListing(RunCommand("7zz l " + image));
        EXPECT_TRUE(sevenZip.count("f\t" + std::to_string(m.size) + "\tAAAA.BIN")) << Dump(sevenZip);
        const DriverRun r = ScanImage(image + " --optical");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Volume> volumes = Volumes(ParseScan(r.out));
        ASSERT_EQ(volumes.size(), 2u) << r.out;
        EXPECT_EQ(volumes[1].node, "Session 1/Track 1/RockRidge Volume");
        EXPECT_EQ(volumes[1].items, sevenZip) << Dump(volumes[1].items);
        if (!c.save) continue;

        const fs::path out = dir.path() / "saved", peer = dir.path() / "peer";
        const DriverRun saved = ScanImage(image + " --optical --save " + Quote(out.string()));
        ASSERT_EQ(saved.status, 0) << saved.err;
        ASSERT_TRUE(Shell("7zz x -o" + Quote(peer.string()) + " " + image));
        std::string expected(m.size, '\0');
        for (uint64_t i = 0; i < m.size; ++i) expected[i] = static_cast<char>(m.Expected(i));
        for (const Volume& v : volumes) {
            SCOPED_TRACE(v.node);
            const fs::path copy = out / v.node / "AAAA.BIN";
            ASSERT_TRUE(fs::exists(copy)) << copy;
            EXPECT_TRUE(Shell("cmp " + Quote(copy.string()) + " " + Quote((peer / "AAAA.BIN").string())));
            const std::string bytes = ReadText(copy);
            EXPECT_TRUE(bytes == expected) << "the saved file is not the file's sections in order";
            // Saved once: no second part beside it.
            size_t files = 0;
            for (const auto& e : fs::directory_iterator(out / v.node)) files += e.is_regular_file();
            EXPECT_EQ(files, 2u);
        }
    }
}

// Damaged lengths (and extents) in the records of an xorriso image: each
// section, like a file of one extent, is saved no further than the medium's
// last sector, and all sections together no further than the medium holds
// (sections that overlap or repeat cannot make a file larger than its
// disc). The file is listed with the size its records claim, the scan's log
// names it, and it is saved as partly recovered (exit status 1) with the
// reason in the log.
TEST(OpticalOracle, DamagedSectionLengthsStopAtTheMediumsEnd) {
    REQUIRE_TOOL("xorriso");
    TempDir dir;
    constexpr uint32_t kMedium = 0xFFFFFFFF;  // a length: the medium's bytes
    struct Case {
        const char* what;
        const char* identifier;                // the records patched
        std::vector<uint32_t> patchedLengths;  // one per record, in order
        std::vector<uint32_t> patchedExtents;  // the same; none: left where xorriso put them
    };
    const Case cases[] = {
        {"one extent", "SMALL.TXT;1", {0x06400000}, {}},
        {"first section of three", "AAAA.BIN;1", {0x06400000}, {}},
        {"two sections of 4 GiB - 2048", "AAAA.BIN;1", {0xFFFFF800u, 0xFFFFF800u}, {}},
        // Each inside the medium, together three times more than it holds.
        {"three sections of 4 GiB - 2048 from sector 16",
         "AAAA.BIN;1",
         {0xFFFFF800u, 0xFFFFF800u, 0xFFFFF800u},
         {16, 16, 16}},
        {"three sections at sector 0, each the medium's length", "AAAA.BIN;1", {kMedium, kMedium, kMedium}, {0, 0, 0}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MultiExtentIso m = MakeMultiExtentIso(dir.path(), "img" + std::to_string(n++) + ".iso", kSmallSections,
                                                    true);
        ASSERT_TRUE(m.failure.empty()) << m.failure;
        std::vector<uint8_t> b = ReadBytes(m.image);
        const uint64_t end = b.size() / 2048;
        // The records named `identifier` in the root: their lengths and
        // extents, both byte orders, made the case's; each record's extent
        // and length.
        auto putBoth = [&b](size_t at, uint32_t v) {
            bytes::PutLe32(b, at, v);
            for (int i = 0; i < 4; ++i) b[at + 4 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        };
        const size_t root = size_t{bytes::Le32(b, 16 * 2048 + 158)} * 2048;
        std::vector<std::pair<uint64_t, uint64_t>> sections;
        size_t patched = 0;
        for (size_t pos = root; pos < root + 2048 && b[pos] != 0; pos += b[pos]) {
            if (std::string(reinterpret_cast<const char*>(&b[pos + 33]), b[pos + 32]) != c.identifier) continue;
            if (patched < c.patchedLengths.size()) {
                const uint32_t v = c.patchedLengths[patched];
                putBoth(pos + 10, v == kMedium ? static_cast<uint32_t>(b.size()) : v);
                if (patched < c.patchedExtents.size()) putBoth(pos + 2, c.patchedExtents[patched]);
                ++patched;
            }
            sections.push_back({bytes::Le32(b, pos + 2), bytes::Le32(b, pos + 10)});
        }
        ASSERT_EQ(patched, c.patchedLengths.size());
        std::ofstream(m.image, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        // What the medium holds of each section (its length, or the whole
        // sectors up to the medium's end), in order, and of them all no
        // more sectors than the medium has.
        std::string expected;
        uint64_t claimed = 0;
        uint64_t budget = end;
        for (const auto& [extent, length] : sections) {
            const uint64_t sectors = std::min({(length + 2047) / 2048, end > extent ? end - extent : 0, budget});
            budget -= sectors;
            expected.append(reinterpret_cast<const char*>(&b[extent * 2048]), std::min(length, sectors * 2048));
            claimed += length;
        }
        ASSERT_LE(expected.size(), b.size());
        const std::string file = std::string(c.identifier) == "SMALL.TXT;1" ? "small.txt" : "AAAA.BIN";

        const std::string image = Quote(m.image.string());
        const DriverRun listed = ScanImage(image + " --optical --log");
        ASSERT_EQ(listed.status, 0) << listed.err;
        const std::vector<Volume> volumes = Volumes(ParseScan(listed.out));
        ASSERT_EQ(volumes.size(), 2u) << listed.out;
        EXPECT_TRUE(volumes[1].items.count("f\t" + std::to_string(claimed) + "\t" + file)) << Dump(volumes[1].items);
        // A file of several sections that claims more than the medium holds
        // is named in the scan's log (one of a single extent when saved).
        if (sections.size() > 1) {
            EXPECT_NE(listed.err.find(file + ": the disc records " + std::to_string(claimed) + " bytes"),
                      std::string::npos)
                << listed.err;
        }

        const fs::path out = dir.path() / ("saved" + std::to_string(n));
        const DriverRun saved = ScanImage(image + " --optical --log --save " + Quote(out.string()));
        EXPECT_EQ(saved.status, 1) << saved.err;
        EXPECT_NE(saved.err.find("The file runs past the end of the medium"), std::string::npos) << saved.err;
        EXPECT_EQ(saved.err.find("Recorded file size is impossible"), std::string::npos) << saved.err;
        for (const Volume& v : volumes) {
            SCOPED_TRACE(v.node);
            fs::path copy = out / v.node / file;
            if (!fs::exists(copy)) copy = out / v.node / (file == "small.txt" ? "SMALL.TXT" : file);
            ASSERT_TRUE(fs::exists(copy)) << copy;
            ASSERT_LE(fs::file_size(copy), b.size()) << "more written than the medium holds";
            const std::string bytes = ReadText(copy);
            EXPECT_EQ(bytes.size(), expected.size());
            EXPECT_TRUE(bytes == expected) << "the saved file is not the sections' sectors on the medium";
        }
    }
}

// The allocation descriptors of a UDF file (genisoimage -udf) moved past the
// medium's end, holding less than the file's recorded length, or lying on
// the same blocks: the file is listed with its recorded size, saved as far
// as its descriptors give it on the medium, and reported partly recovered
// (exit status 1) with the reason and the recorded size in the log. The
// bridge's ISO 9660 records still give the whole file.
TEST(OpticalOracle, DamagedUdfDescriptorsSaveAsPartlyRecovered) {
    REQUIRE_TOOL("genisoimage");
    TempDir dir;
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree);
    WriteOracleBytes(tree / "data.bin", 100000, 7);
    std::ofstream(tree / "small.txt") << "small\n";
    const fs::path base = dir.path() / "base.iso";
    ASSERT_TRUE(Shell("genisoimage -quiet -udf -iso-level 3 -o " + Quote(base.string()) + " " + Quote(tree.string())));
    const std::string original = ReadText(tree / "data.bin");
    const std::string sound = ReadText(base);
    const std::vector<uint8_t> image(sound.begin(), sound.end());
    const uint64_t sectors = image.size() / 2048;
    // The partition's start and data.bin's file entry (tag 261, a file of
    // 100000 bytes, short descriptors right after the header).
    uint32_t partition = 0;
    size_t entry = 0;
    for (uint64_t s = 0; s < sectors; ++s) {
        const size_t at = s * 2048;
        if (bytes::Le16(image, at) == 5 && partition == 0) partition = bytes::Le32(image, at + 188);
        if (bytes::Le16(image, at) == 261 && image[at + 27] == 5 && bytes::Le64(image, at + 56) == 100000) entry = at;
    }
    ASSERT_NE(partition, 0u);
    ASSERT_NE(entry, 0u);
    ASSERT_EQ(bytes::Le16(image, entry + 34) & 7, 0) << "short allocation descriptors";
    ASSERT_EQ(bytes::Le32(image, entry + 168), 0u);
    const uint32_t block = bytes::Le32(image, entry + 176 + 4);
    const uint32_t past = static_cast<uint32_t>(sectors - partition + 5);

    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> ads;  // length, block
        std::string saved;
        const char* reason;
    };
    const Case cases[] = {
        {"the descriptor past the medium", {{100000, past}}, "", "The file runs past the end of the medium"},
        {"the second of two past the medium",
         {{51200, block}, {48800, past}},
         original.substr(0, 51200),
         "The file runs past the end of the medium"},
        {"one descriptor short of the recorded length",
         {{51000, block}},
         original.substr(0, 51000),
         "hold fewer bytes than its recorded size"},
        {"two descriptors on the same blocks",
         {{51200, block}, {48800, block}},
         original.substr(0, 51200) + original.substr(0, 48800),
         "lie on the same sectors"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = image;
        bytes::PutLe32(b, entry + 172, static_cast<uint32_t>(8 * c.ads.size()));
        for (size_t k = 0; k < c.ads.size(); ++k) {
            bytes::PutLe32(b, entry + 176 + 8 * k, c.ads[k].first);
            bytes::PutLe32(b, entry + 176 + 8 * k + 4, c.ads[k].second);
        }
        const fs::path iso = dir.path() / ("damaged" + std::to_string(++n) + ".iso");
        std::ofstream(iso, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        const std::string quoted = Quote(iso.string());
        const DriverRun listed = ScanImage(quoted + " --optical");
        ASSERT_EQ(listed.status, 0) << listed.err;
        // The ISO 9660 volume, then the UDF one, both named CDROM.
        const std::vector<Volume> volumes = Volumes(ParseScan(listed.out));
        ASSERT_EQ(volumes.size(), 2u) << listed.out;
        EXPECT_TRUE(volumes[0].items.count("f\t100000\tDATA.BIN")) << Dump(volumes[0].items);
        EXPECT_TRUE(volumes[1].items.count("f\t100000\tdata.bin")) << Dump(volumes[1].items);

        const fs::path out = dir.path() / ("saved" + std::to_string(n));
        const DriverRun saved = ScanImage(quoted + " --optical --log --save " + Quote(out.string()));
        EXPECT_EQ(saved.status, 1) << saved.err;
        EXPECT_NE(saved.err.find(c.reason), std::string::npos) << saved.err;
        EXPECT_NE(saved.err.find("The disc records 100000 bytes for this file."), std::string::npos) << saved.err;
        EXPECT_NE(saved.err.find("[Partially Recovered]"), std::string::npos) << saved.err;
        EXPECT_TRUE(ReadText(out / volumes[0].node / "DATA.BIN") == original);
        EXPECT_TRUE(ReadText(out / volumes[1].node / "data.bin") == c.saved);
    }
}

// Sections of a multi-extent ISO 9660 file that lie on the same sectors, all
// inside the medium: no sound file has that, so the file is saved as read
// but reported partly recovered, with the recorded size in the log.
TEST(OpticalOracle, OverlappingSectionsSaveAsPartlyRecovered) {
    REQUIRE_TOOL("xorriso");
    TempDir dir;
    const MultiExtentIso m = MakeMultiExtentIso(dir.path(), "same.iso", kSmallSections, true);
    ASSERT_TRUE(m.failure.empty()) << m.failure;
    std::string b = ReadText(m.image);
    std::vector<uint8_t> v(b.begin(), b.end());
    // Every section of AAAA.BIN at the first one's sector, both byte orders.
    const size_t root = size_t{bytes::Le32(v, 16 * 2048 + 158)} * 2048;
    const uint32_t first = m.sectors.front();
    size_t patched = 0;
    for (size_t pos = root; pos < root + 2048 && v[pos] != 0; pos += v[pos]) {
        if (std::string(reinterpret_cast<const char*>(&v[pos + 33]), v[pos + 32]) != "AAAA.BIN;1") continue;
        bytes::PutLe32(v, pos + 2, first);
        for (int i = 0; i < 4; ++i) v[pos + 6 + i] = static_cast<uint8_t>(first >> (24 - 8 * i));
        ++patched;
    }
    ASSERT_EQ(patched, kSmallSections.size());
    std::ofstream(m.image, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
    std::string expected;
    for (uint32_t length : kSmallSections) expected += b.substr(size_t{first} * 2048, length);

    const fs::path out = dir.path() / "saved";
    const DriverRun saved = ScanImage(Quote(m.image.string()) + " --optical --log --save " + Quote(out.string()));
    EXPECT_EQ(saved.status, 1) << saved.err;
    EXPECT_NE(saved.err.find("AAAA.BIN: the disc records " + std::to_string(m.size) +
                             " bytes for this file in pieces that lie on the same sectors"),
              std::string::npos)
        << saved.err;
    EXPECT_NE(saved.err.find("The disc records " + std::to_string(m.size) + " bytes for this file."), std::string::npos)
        << saved.err;
    const fs::path copy = out / "Session 1" / "Track 1" / "RockRidge Volume" / "AAAA.BIN";
    EXPECT_TRUE(ReadText(copy) == expected) << "the saved file is not the sections as read";
}

// A Joliet record (xorriso -J) flagged both folder and multi-extent, with
// the length of a 4 GiB section: a directory is one extent, so the record is
// a file. It is not walked as a folder, whose failure would send the reader
// searching the whole medium for lost directories.
TEST(OpticalOracle, AFolderFlaggedMultiExtentIsAFile) {
    REQUIRE_TOOL("xorriso");
    TempDir dir;
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree);
    std::ofstream(tree / "big.bin") << "A";
    std::ofstream(tree / "small.txt") << "small\n";
    const fs::path iso = dir.path() / "joliet.iso";
    ASSERT_TRUE(
        Shell("xorriso -as mkisofs -quiet -J -iso-level 3 -o " + Quote(iso.string()) + " " + Quote(tree.string())));
    const std::string text = ReadText(iso);
    std::vector<uint8_t> b(text.begin(), text.end());
    size_t svd = 0;
    for (size_t s = 17; s < 32 && svd == 0; ++s)
        if (b[s * 2048] == 2 && text.compare(s * 2048 + 1, 5, "CD001") == 0) svd = s * 2048;
    ASSERT_NE(svd, 0u);
    const size_t root = size_t{bytes::Le32(b, svd + 158)} * 2048;
    const std::string name = std::string("\0b\0i\0g\0.\0b\0i\0n", 14);
    size_t patched = 0;
    for (size_t pos = root; pos < root + 2048 && b[pos] != 0; pos += b[pos]) {
        if (text.compare(pos + 33, name.size(), name) != 0) continue;
        b[pos + 25] = 0x82;
        bytes::PutLe32(b, pos + 10, 0xFFFFF800u);
        for (int i = 0; i < 4; ++i) b[pos + 14 + i] = static_cast<uint8_t>(0xFFFFF800u >> (24 - 8 * i));
        ++patched;
    }
    ASSERT_EQ(patched, 1u);
    std::ofstream(iso, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));

    const DriverRun listed = ScanImage(Quote(iso.string()) + " --optical --log");
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::vector<Volume> volumes = Volumes(ParseScan(listed.out));
    ASSERT_EQ(volumes.size(), 3u) << listed.out;  // ISO 9660, Rock Ridge, Joliet
    EXPECT_EQ(volumes[2].items, (Listing{"f\t4294965248\tbig.bin", "f\t6\tsmall.txt"})) << Dump(volumes[2].items);
    EXPECT_EQ(listed.err.find("Searching for broken directory entries"), std::string::npos) << listed.err;
}

TEST(OpticalOracle, LongRockRidgeNamesSaveAsOsirroxExtracts) {
    REQUIRE_TOOL("xorriso");
    REQUIRE_TOOL("osirrox");
    TempDir dir;
    const fs::path iso = dir.path() / "long.iso";
    ASSERT_TRUE(Shell("xorriso -as mkisofs -quiet -R -J -o " + Quote(iso.string()) + " " +
                      Quote(LongNameTree(dir.path()).string())));
    const fs::path out = dir.path() / "out", peer = dir.path() / "peer";
    const DriverRun r = ScanImage(Quote(iso.string()) + " --optical --log --save " + Quote(out.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(Shell("osirrox -indev " + Quote(iso.string()) + " -extract / " + Quote(peer.string())));
    const fs::path rr = out / "Session 1" / "Track 1" / "RockRidge Volume";
    std::set<std::string> saved, extracted;
    for (const auto& e : fs::recursive_directory_iterator(rr))
        if (e.is_regular_file()) saved.insert(fs::relative(e.path(), rr).string());
    for (const auto& e : fs::recursive_directory_iterator(peer)) {
        if (!e.is_regular_file()) continue;
        const std::string rel = fs::relative(e.path(), peer).string();
        extracted.insert(rel);
        EXPECT_TRUE(Shell("cmp " + Quote((rr / rel).string()) + " " + Quote(e.path().string()))) << rel;
    }
    EXPECT_TRUE(saved.count(kLongName));
    // A symbolic link is saved as a small file holding its target (osirrox
    // makes the link itself).
    ASSERT_TRUE(fs::is_symlink(peer / "link"));
    EXPECT_EQ(ReadText(rr / "link"), fs::read_symlink(peer / "link").string());
    extracted.insert("link");
    EXPECT_EQ(saved, extracted);
    // The log says so, after the file's line (log lines end in CR LF).
    const std::string line = "- " + (rr / "link").string() + "\r\n- A Rock Ridge symbolic link to " +
                             fs::read_symlink(peer / "link").string() +
                             ": saved as a small file holding its target path, not as a link.\r\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
}

// Rock Ridge and Joliet names longer than a saved name may be (255 bytes):
// a folder of 200 'b' and a file of 200 'a' and ".jpeg" (xorriso), their
// Rock Ridge names made Latin-1 bytes (each a two-byte character when
// saved) and their Joliet names CJK characters (three bytes each). Saved
// as the file-system saves save such names: cut to 255 bytes, the file's
// extension kept, each cut logged with the whole name.
TEST(OpticalOracle, NamesLongerThanASavedNameKeepTheirExtension) {
    REQUIRE_TOOL("xorriso");
    TempDir dir;
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / std::string(200, 'b'));
    std::ofstream(tree / std::string(200, 'b') / (std::string(200, 'a') + ".jpeg")) << "picture";
    const fs::path iso = dir.path() / "long.iso";
    ASSERT_TRUE(
        Shell("xorriso -as mkisofs -quiet -R -J -joliet-long -o " + Quote(iso.string()) + " " + Quote(tree.string())));
    std::string b = ReadText(iso);
    size_t joliet = 0, rockRidge = 0;
    for (const char c : {'a', 'b'}) {
        // Joliet: runs of the letter in UCS-2 become U+65E5.
        const std::string unit = std::string(1, '\0') + c;
        for (size_t at = b.find(unit + unit + unit + unit); at != std::string::npos;
             at = b.find(unit + unit + unit + unit)) {
            for (; b.compare(at, 2, unit) == 0; at += 2) b.replace(at, 2, "\x65\xE5");
            ++joliet;
        }
    }
    // Rock Ridge: the letters of the NM entries become the byte 0xE9.
    for (size_t at = b.find("NM"); at != std::string::npos; at = b.find("NM", at + 1)) {
        const size_t length = static_cast<uint8_t>(b[at + 2]);
        if (length < 20 || b[at + 3] != 1 || at + length > b.size()) continue;
        for (size_t k = at + 5; k < at + length; ++k)
            if (b[k] == 'a' || b[k] == 'b') b[k] = '\xE9';
        ++rockRidge;
    }
    ASSERT_GE(joliet, 2u);
    ASSERT_GE(rockRidge, 2u);
    std::ofstream(iso, std::ios::binary) << b;

    const fs::path out = dir.path() / "out";
    const DriverRun r = ScanImage(Quote(iso.string()) + " --optical --log --save " + Quote(out.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    std::string e9;
    for (int i = 0; i < 200; ++i) e9 += "\xC3\xA9";
    std::string cjk;
    for (int i = 0; i < 100; ++i) cjk += "\xE6\x97\xA5";
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        const std::string name = e.path().filename().string();
        EXPECT_LE(name.size(), 255u) << name;
        if (!e.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(ReadText(e.path()), "picture");
        if (name.compare(0, 2, "\xC3\xA9") == 0) {
            EXPECT_EQ(name.substr(name.size() - 5), ".jpeg") << name;
        } else if (name.compare(0, 3, "\xE6\x97\xA5") == 0) {
            EXPECT_EQ(name.substr(name.size() - 4), ".jpe") << name;  // Joliet names are cut at 103 characters
        }
    }
    EXPECT_EQ(files, 3u);
    // Each name cut, Rock Ridge and Joliet, folder and file, is logged whole.
    EXPECT_NE(r.err.find("The name " + e9 + ".jpeg (405 bytes) is longer than a name may be (255 bytes)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("The name " + e9 + " (400 bytes)"), std::string::npos) << r.err;
    size_t logged = 0;
    for (size_t at = r.err.find("is longer than a name may be"); at != std::string::npos;
         at = r.err.find("is longer than a name may be", at + 1))
        ++logged;
    EXPECT_EQ(logged, 4u) << r.err;
}

// Files compressed by zisofs (xorriso -set_filter_r --zisofs): listed at the
// size osirrox extracts and saved decompressed, under the Rock Ridge, the
// ISO 9660 and the Joliet names alike (the Joliet record carries no ZF entry
// but names the same data). A compressed block made unreadable saves the
// file as partly recovered, the block named in the log.
TEST(OpticalOracle, ZisofsFilesSaveDecompressedAsOsirroxExtracts) {
    REQUIRE_TOOL("xorriso");
    REQUIRE_TOOL("osirrox");
    TempDir dir;
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / "sub");
    std::string text;
    std::mt19937 gen(9);
    while (text.size() < 200000) text += "line " + std::to_string(gen() % 1000) + " of a compressible file\n";
    text.resize(200000);
    std::ofstream(tree / "sub" / "big.txt") << text;
    std::ofstream(tree / "small.txt") << "small\n";
    const fs::path iso = dir.path() / "z.iso", peer = dir.path() / "peer";
    ASSERT_TRUE(Shell("xorriso -outdev " + Quote(iso.string()) + " -joliet on -map " + Quote(tree.string()) +
                      " / -set_filter_r --zisofs / -- -commit"));
    ASSERT_TRUE(Shell("osirrox -indev " + Quote(iso.string()) + " -extract / " + Quote(peer.string())));
    ASSERT_EQ(ReadText(peer / "sub" / "big.txt"), text);
    const std::string image = ReadText(iso);
    ASSERT_EQ(image.find(text.substr(0, 2000)), std::string::npos) << "xorriso did not compress the file";

    const fs::path out = dir.path() / "out";
    const DriverRun r = ScanImage(Quote(iso.string()) + " --optical --save " + Quote(out.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    size_t compared = 0;
    for (const Volume& v : Volumes(ParseScan(r.out))) {
        SCOPED_TRACE(v.node);
        const bool plain = v.node.find("ISOIMAGE") != std::string::npos && v.node.find("Joliet") == std::string::npos;
        const std::string name = plain ? "SUB/BIG.TXT" : "sub/big.txt";
        EXPECT_TRUE(v.items.count("f\t200000\t" + name)) << Dump(v.items);
        EXPECT_TRUE(ReadText(out / v.node / name) == text);
        ++compared;
    }
    EXPECT_EQ(compared, 3u);  // ISO 9660, Rock Ridge and Joliet names

    // The compressed data's middle overwritten: that block cannot be inflated.
    const std::string magic = "\x37\xE4\x53\x96\xC9\xDB\xD6\x07";
    const size_t at = image.find(magic);
    ASSERT_NE(at, std::string::npos);
    std::string damaged = image;
    for (size_t i = 0; i < 64; ++i) damaged[at + 2000 + i] = static_cast<char>(0xA5);
    const fs::path bad = dir.path() / "bad.iso", badOut = dir.path() / "bad-out";
    std::ofstream(bad, std::ios::binary) << damaged;
    const DriverRun b = ScanImage(Quote(bad.string()) + " --optical --log --save " + Quote(badOut.string()));
    EXPECT_EQ(b.status, 1) << b.err;
    EXPECT_NE(b.err.find("Compressed (zisofs) file: block 0 (bytes 0 to 32768) cannot be read or decompressed"),
              std::string::npos)
        << b.err;
    const std::string partly = ReadText(badOut / "Session 1" / "Track 1" / "RockRidge Volume" / "sub" / "big.txt");
    ASSERT_EQ(partly.size(), text.size());
    EXPECT_EQ(partly.substr(32768), text.substr(32768));
}

// A file compressed by mkzftree (genisoimage -z writes its ZF entry) whose
// ZF entry or header was changed: the compressed data's own header states
// its size, header and block size, so the entry is taken only where it
// agrees and a disagreement is logged; no size is taken beyond what the
// blocks can give. Never the compressed stream saved as the file, nor
// gigabytes of zeros from a 400 KB image.
TEST(OpticalOracle, ZisofsEntryCheckedAgainstTheFilesOwnHeader) {
    REQUIRE_TOOL("mkzftree");
    REQUIRE_TOOL("genisoimage");
    TempDir dir;
    const fs::path in = dir.path() / "in", packed = dir.path() / "packed";
    fs::create_directories(in);
    std::string text;
    std::mt19937 gen(5);
    while (text.size() < 200000) text += "line " + std::to_string(gen() % 1000) + " of a compressible file\n";
    text.resize(200000);
    std::ofstream(in / "big.txt") << text;
    const fs::path iso = dir.path() / "z.iso";
    ASSERT_TRUE(Shell("mkzftree " + Quote(in.string()) + " " + Quote(packed.string())));
    ASSERT_TRUE(Shell("genisoimage -quiet -R -z -o " + Quote(iso.string()) + " " + Quote(packed.string())));
    const std::string image = ReadText(iso);
    const size_t zf = image.find(std::string("ZF\x10\x01pz", 6));
    const size_t header = image.find("\x37\xE4\x53\x96\xC9\xDB\xD6\x07");
    ASSERT_NE(zf, std::string::npos);
    ASSERT_NE(header, std::string::npos);
    ASSERT_EQ(
        bytes::Le32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image.data()), image.size()), zf + 8),
        200000u);

    struct Case {
        const char* what;
        std::vector<std::pair<size_t, uint8_t>> patch;  // byte, value
        uint64_t listed;
        int status;
        const char* logged;
    };
    const Case cases[] = {
        {"little-endian size copy", {{zf + 11, 0xFF}}, 200000, 0, "the entry says 4278390080 and 200000 bytes"},
        {"block size", {{zf + 7, 16}}, 200000, 0, "in blocks of 2^16"},
        {"header size", {{zf + 6, 8}}, 200000, 0, "behind a header of 32 bytes"},
        // Entry and header agree on a size the blocks cannot give.
        {"a size beyond the blocks",
         {{zf + 10, 0x7F}, {zf + 13, 0x7F}, {header + 10, 0x7F}},
         7 * 32768,
         1,
         "is more than the 229376 its blocks can give"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = image;
        for (const auto& [at, value] : c.patch) damaged[at] = static_cast<char>(value);
        const fs::path bad = dir.path() / (std::string(c.what) + ".iso"),
                       out = dir.path() / (std::string("out ") + c.what);
        std::ofstream(bad, std::ios::binary) << damaged;
        const DriverRun r = ScanImage(Quote(bad.string()) + " --optical --log --save " + Quote(out.string()));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find("BIG.TXT: compressed (zisofs) file: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
        const std::vector<Volume> volumes = Volumes(ParseScan(r.out));
        ASSERT_EQ(volumes.size(), 2u) << r.out;
        EXPECT_TRUE(volumes[1].items.count("f\t" + std::to_string(c.listed) + "\tbig.txt")) << Dump(volumes[1].items);
        // The blocks give the file's bytes, and no more.
        EXPECT_TRUE(ReadText(out / volumes[1].node / "big.txt") == text);
    }
}

// An Enhanced CD (CD-Extra): two audio tracks made by sox in session 1, a
// data track in session 2. The last audio track ends at its session's
// lead-out, not at the next session's first track: listed and saved with
// its own sectors, sample for sample as sox wrote them.
TEST(OpticalOracle, EnhancedCdLastAudioTrackEndsAtItsSession) {
    REQUIRE_TOOL("sox");
    REQUIRE_TOOL("genisoimage");
    TempDir dir;
    const fs::path d = dir.path();
    // 3 s and 4.3 s of tone: the second ends inside a sector, whose rest is silence.
    ASSERT_TRUE(Shell("cd " + Quote(d.string()) +
                      " && sox -n -r 44100 -c 2 -b 16 -e signed t1.raw synth 3 sine 440"
                      " && sox -n -r 44100 -c 2 -b 16 -e signed t2.raw synth 4.3 sine 660"));
    std::string t1 = ReadText(d / "t1.raw"), t2 = ReadText(d / "t2.raw");
    ASSERT_EQ(t1.size() % 2352, 0u);
    t2.resize((t2.size() + 2351) / 2352 * 2352, '\0');
    std::ofstream(d / "audio.bin", std::ios::binary) << t1 << t2;
    fs::create_directories(d / "data");
    std::ofstream(d / "data" / "readme.txt") << "data session\n";
    const uint64_t dataStart = (t1.size() + t2.size()) / 2352 + 11400;  // the gap after a first session
    ASSERT_TRUE(Shell("genisoimage -quiet -C 0," + std::to_string(dataStart) + " -o " + Quote((d / "data.iso").string()) +
                      " " + Quote((d / "data").string())));
    std::ofstream(d / "disc.cue") << "REM SESSION 1\nFILE \"audio.bin\" BINARY\n  TRACK 01 AUDIO\n"
                                     "    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:03:00\n"
                                     "REM SESSION 2\nFILE \"data.iso\" BINARY\n  TRACK 03 MODE1/2048\n"
                                     "    INDEX 01 00:00:00\n";
    const std::string cue = Quote((d / "disc.cue").string());
    const DriverRun r = ScanImage(cue + " --optical");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<ScanLine> lines = ParseScan(r.out);
    std::map<std::string, uint64_t> sizes;
    for (const ScanLine& l : lines) sizes[l.path] = l.size;
    EXPECT_EQ(sizes["Session 1/Track 1"], t1.size());
    EXPECT_EQ(sizes["Session 1/Track 2"], t2.size());
    EXPECT_EQ(sizes["Session 2/Track 3/CDROM/README.TXT"], 13u) << r.out;

    const fs::path out = d / "saved";
    const DriverRun saved = ScanImage(cue + " --optical --log --save " + Quote(out.string()));
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.err.find("Error reading"), std::string::npos) << saved.err;
    for (const auto& [name, pcm] : {std::pair<const char*, const std::string&>{"Track 1.wav", t1}, {"Track 2.wav", t2}}) {
        SCOPED_TRACE(name);
        const std::string wav = ReadText(out / "Session 1" / name);
        ASSERT_EQ(wav.size(), 44 + pcm.size());
        EXPECT_TRUE(wav.compare(44, std::string::npos, pcm) == 0) << "the samples differ from sox's";
        // sox reads the header the program wrote: the track's length in samples.
        EXPECT_EQ(RunCommand("sox --i -s " + Quote((out / "Session 1" / name).string())),
                  std::to_string(pcm.size() / 4) + "\n");
    }
}

// A sheet of audio tracks then a data track that names no sessions (as
// some tools write CD-Extra sheets, or a one-session disc of audio then
// data): the data track, found by its sectors, is read for its file system
// where it lies, as isoinfo lists it there; the audio tracks keep their
// own lengths.
TEST(OpticalOracle, DataTrackAfterAudioInOneSession) {
    REQUIRE_TOOL("sox");
    REQUIRE_TOOL("genisoimage");
    REQUIRE_TOOL("isoinfo");
    TempDir dir;
    const fs::path d = dir.path();
    ASSERT_TRUE(Shell("cd " + Quote(d.string()) +
                      " && sox -n -r 44100 -c 2 -b 16 -e signed t1.raw synth 3 sine 440"
                      " && sox -n -r 44100 -c 2 -b 16 -e signed t2.raw synth 4 sine 660"));
    const std::string t1 = ReadText(d / "t1.raw"), t2 = ReadText(d / "t2.raw");
    ASSERT_EQ(t1.size() % 2352, 0u);
    ASSERT_EQ(t2.size() % 2352, 0u);
    std::ofstream(d / "audio.bin", std::ios::binary) << t1 << t2;
    fs::create_directories(d / "data" / "docs");
    WriteOracleBytes(d / "data" / "docs" / "extra.bin", 5000, 9);
    std::ofstream(d / "data" / "readme.txt") << "data after audio\n";
    const uint64_t dataStart = (t1.size() + t2.size()) / 2352;
    ASSERT_TRUE(Shell("genisoimage -quiet -R -C 0," + std::to_string(dataStart) + " -o " +
                      Quote((d / "data.iso").string()) + " " + Quote((d / "data").string())));
    std::ofstream(d / "disc.cue") << "FILE \"audio.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                     "  TRACK 02 AUDIO\n    INDEX 01 00:03:00\n"
                                     "FILE \"data.iso\" BINARY\n  TRACK 03 MODE1/2048\n    INDEX 01 00:00:00\n";
    const std::string cue = Quote((d / "disc.cue").string());
    const fs::path out = d / "saved";
    const DriverRun r = ScanImage(cue + " --optical --save " + Quote(out.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, Listing> rr;
    for (const Volume& v : Volumes(ParseScan(r.out)))
        if (v.node.find("RockRidge Volume") != std::string::npos) rr[v.node] = v.items;
    const std::string volume = "Session 1/Track 3/RockRidge Volume";
    ASSERT_EQ(rr.size(), 1u) << r.out;
    EXPECT_EQ(rr[volume], IsoinfoListing(RunCommand("isoinfo -l -R -N " + std::to_string(dataStart) + " -i " +
                                                    Quote((d / "data.iso").string()))));
    EXPECT_EQ(ReadText(out / volume / "readme.txt"), "data after audio\n");
    EXPECT_TRUE(ReadText(out / volume / "docs" / "extra.bin") == ReadText(d / "data" / "docs" / "extra.bin"));
    EXPECT_EQ(fs::file_size(out / "Session 1" / "Track 1.wav"), 44 + t1.size());
    EXPECT_EQ(fs::file_size(out / "Session 1" / "Track 2.wav"), 44 + t2.size());
}

// Raw 2352-byte Mode 1 sectors of cooked 2048-byte data, as a disc holds
// them from sector `lba` on: sync pattern, the address (minute, second and
// frame of lba + 150, in BCD), mode 1, the data, EDC and ECC left zero.
std::string RawMode1Sectors(const std::string& cooked, uint32_t lba) {
    std::string out;
    for (size_t at = 0; at < cooked.size(); at += 2048, ++lba) {
        std::string sector(2352, '\0');
        for (int i = 1; i <= 10; ++i) sector[i] = '\xFF';
        const uint32_t address = lba + 150;
        const auto bcd = [](uint32_t v) { return static_cast<char>((v / 10) << 4 | (v % 10)); };
        sector[12] = bcd(address / 4500);
        sector[13] = bcd(address / 75 % 60);
        sector[14] = bcd(address % 75);
        sector[15] = 1;
        sector.replace(16, 2048, cooked.substr(at, 2048));
        out += sector;
    }
    return out;
}

// The address a raw sector's header states.
uint32_t RawSectorAddress(const std::string& raw, size_t at) {
    const auto bin = [&](size_t k) { return (static_cast<uint8_t>(raw[at + k]) >> 4) * 10u + (raw[at + k] & 0x0F); };
    return (bin(12) * 60 + bin(13)) * 75 + bin(14) - 150;
}

// A disc kept one BIN file a track, each opening with its track's pregap
// (INDEX 00), as preservation copies keep it: a raw Mode 1 data track, two
// audio tracks, and a second session whose raw data track has its pregap in
// its file, or stated by PREGAP, or (the sheet stating nothing) a start that
// only its sectors' headers tell. Each track lies where its sectors' headers
// place it, the pregap audio ends the track before it (in that track's
// WAV), and the second session's tree is read and saved.
TEST(OpticalOracle, CueOneBinPerTrackWithPregaps) {
    REQUIRE_TOOL("genisoimage");
    TempDir dir;
    const fs::path d = dir.path();
    fs::create_directories(d / "one");
    fs::create_directories(d / "two" / "more");
    std::ofstream(d / "one" / "first.txt") << "session one\n";
    WriteOracleBytes(d / "two" / "more" / "second.bin", 50000, 21);
    ASSERT_TRUE(
        Shell("genisoimage -quiet -R -o " + Quote((d / "s1.iso").string()) + " " + Quote((d / "one").string())));
    const std::string s1 = ReadText(d / "s1.iso");
    const uint32_t n1 = static_cast<uint32_t>(s1.size() / 2048);
    std::ofstream(d / "t1.bin", std::ios::binary) << RawMode1Sectors(s1, 0);
    // Audio: track 2 opens its file with 75 sectors of pregap, track 3 with 150.
    const auto pcm = [](size_t sectors, uint8_t seed) {
        std::string p(sectors * 2352, '\0');
        for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 13 + seed);
        return p;
    };
    const std::string gap2 = pcm(75, 1), audio2 = pcm(100, 2), gap3 = pcm(150, 3), audio3 = pcm(80, 4);
    std::ofstream(d / "t2.bin", std::ios::binary) << gap2 << audio2;
    std::ofstream(d / "t3.bin", std::ios::binary) << gap3 << audio3;
    const uint32_t track2 = n1 + 75, track3 = track2 + 100 + 150, end1 = track3 + 80;
    const std::string session1 =
        "REM SESSION 01\nFILE \"t1.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
        "FILE \"t2.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:01:00\n"
        "FILE \"t3.bin\" BINARY\n  TRACK 03 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n";
    struct Case {
        const char* name;
        uint32_t start;      // session 2's data track
        bool pregapInFile;   // its file opens with 150 sectors of pregap
        const char* track4;  // the sheet's lines of track 4 after TRACK
    };
    const Case cases[] = {
        {"INDEX 00 in the file", end1 + 11250 + 150, true, "    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n"},
        {"PREGAP", end1 + 11250 + 150, false, "    PREGAP 00:02:00\n    INDEX 01 00:00:00\n"},
        {"told by the headers", end1 + 11250 + 150 + 300, false, "    INDEX 01 00:00:00\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path s2 = d / "s2.iso";
        fs::remove(s2);
        ASSERT_TRUE(Shell("genisoimage -quiet -R -C 0," + std::to_string(c.start) + " -M " +
                          Quote((d / "s1.iso").string()) + " -o " + Quote(s2.string()) + " " +
                          Quote((d / "two").string())));
        std::string t4 = RawMode1Sectors(ReadText(s2), c.start);
        if (c.pregapInFile) t4 = RawMode1Sectors(std::string(150 * 2048, '\0'), c.start - 150) + t4;
        std::ofstream(d / "t4.bin", std::ios::binary) << t4;
        const fs::path cue = d / "disc.cue";
        std::ofstream(cue) << session1 << "REM SESSION 02\nFILE \"t4.bin\" BINARY\n  TRACK 04 MODE1/2352\n" << c.track4;

        const DriverRun info = ScanImage(Quote(cue.string()) + " --optical-info");
        ASSERT_EQ(info.status, 0) << info.err;
        const DriverRun r = ScanImage(Quote(cue.string()) + " --optical");
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, uint64_t> sizes;
        for (const ScanLine& l : ParseScan(r.out)) sizes[l.path] = l.size;
        // Each track's sectors: the data tracks' headers agree with where they lie.
        EXPECT_EQ(sizes["Session 1/Track 2"], (100 + 150) * 2352u);
        EXPECT_EQ(sizes["Session 1/Track 3"], 80 * 2352u);
        EXPECT_EQ(RawSectorAddress(ReadText(d / "t1.bin"), 0), 0u);
        EXPECT_EQ(RawSectorAddress(t4, c.pregapInFile ? 150 * 2352 : 0), c.start);
        EXPECT_NE(info.out.find("\t" + std::to_string(c.start) + "\t"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("\t" + std::to_string(track2) + "\t"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("\t" + std::to_string(track3) + "\t"), std::string::npos) << info.out;

        const fs::path out = d / (std::string("saved ") + c.name);
        const DriverRun saved = ScanImage(Quote(cue.string()) + " --optical --log --save " + Quote(out.string()));
        EXPECT_EQ(saved.status, 0) << saved.err;
        EXPECT_EQ(saved.err.find("Error reading"), std::string::npos) << saved.err;
        // The pregap audio ends the track before it.
        EXPECT_TRUE(ReadText(out / "Session 1" / "Track 2.wav").substr(44) == audio2 + gap3);
        EXPECT_TRUE(ReadText(out / "Session 1" / "Track 3.wav").substr(44) == audio3);
        EXPECT_EQ(ReadText(out / "Session 1" / "Track 1" / "RockRidge Volume" / "first.txt"), "session one\n");
        EXPECT_TRUE(ReadText(out / "Session 2" / "Track 4" / "RockRidge Volume" / "more" / "second.bin") ==
                    ReadText(d / "two" / "more" / "second.bin"));
    }
}

// An ISO cut short, on a sector boundary or inside a sector (an incomplete
// copy): the files before the cut are listed and saved whole, the file the
// cut runs through is saved as far as the whole sectors go and reported
// partly recovered (exit status 1).
TEST(OpticalOracle, IsoCutShortSavesWhatItHolds) {
    REQUIRE_TOOL("genisoimage");
    TempDir dir;
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree);
    std::ofstream(tree / "a.txt") << "first file\n";
    WriteOracleBytes(tree / "z.bin", 300000, 5);
    const fs::path iso = dir.path() / "whole.iso";
    ASSERT_TRUE(Shell("genisoimage -quiet -o " + Quote(iso.string()) + " " + Quote(tree.string())));
    const std::string image = ReadText(iso), original = ReadText(tree / "z.bin");
    const size_t at = image.find(original.substr(0, 4096));
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(at % 2048, 0u);
    const size_t wholeSectors = (at + 100000) / 2048 * 2048;
    for (const size_t cut : {wholeSectors, wholeSectors + 1000}) {
        SCOPED_TRACE(cut);
        const fs::path part = dir.path() / ("cut" + std::to_string(cut) + ".iso");
        std::ofstream(part, std::ios::binary) << image.substr(0, cut);
        const fs::path out = dir.path() / ("out" + std::to_string(cut));
        const DriverRun r = ScanImage(Quote(part.string()) + " --optical --log --save " + Quote(out.string()));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("1 partially recovered"), std::string::npos) << r.err;
        // What happened, not an impossible size.
        EXPECT_NE(r.err.find("The file runs past the end of the medium"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Recorded file size is impossible"), std::string::npos) << r.err;
        const fs::path volume = out / "Session 1" / "Track 1" / "CDROM";
        EXPECT_EQ(ReadText(volume / "A.TXT"), "first file\n");
        EXPECT_EQ(ReadText(volume / "Z.BIN"), original.substr(0, wholeSectors - at));
    }
}

// An ISO cut before its root folder is damage, not an empty volume: the
// failed read is logged and the advanced search is offered, as for a zeroed
// volume descriptor.
TEST(OpticalOracle, IsoCutBeforeItsRootIsDamage) {
    REQUIRE_TOOL("genisoimage");
    TempDir dir;
    const fs::path iso = dir.path() / "whole.iso", cut = dir.path() / "cut.iso";
    ASSERT_TRUE(
        Shell("genisoimage -quiet -o " + Quote(iso.string()) + " " + Quote(MakeOracleTree(dir.path()).string())));
    const std::string image = ReadText(iso);
    const uint32_t root = bytes::Le32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image.data()), image.size()),
                                      16 * 2048 + 158);
    ASSERT_GT(root, 20u);
    std::ofstream(cut, std::ios::binary) << image.substr(0, 20 * 2048);
    const DriverRun r = ScanImage(Quote(cut.string()) + " --optical --log");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Root directory reading error: [Sector - " + std::to_string(root) + "]"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("question: Media is either blank or corrupt."), std::string::npos) << r.err;
}

// UDF volumes on 512-, 2048- and 4096-byte logical blocks (mkudffs, files
// written in by WriteUdfFiles): the block size is taken from where the
// anchor lies. The label is udfinfo's; the files are listed and saved as
// 7zz lists and extracts them (7-Zip opens no volume of 1024- or 4096-byte
// blocks: there they are the files written in).
TEST(OpticalOracle, UdfOnEveryBlockSizeAgainst7zz) {
    REQUIRE_TOOL("mkudffs");
    REQUIRE_TOOL("udfinfo");
    REQUIRE_TOOL("7zz");
    TempDir dir;
    struct Case {
        uint32_t blockSize;
        const char* media;
        const char* revision;
    };
    const Case cases[] = {
        {512, "hd", "2.01"},  {512, "dvd", "1.02"}, {512, "hd", "1.50"}, {1024, "hd", "2.00"},
        {2048, "hd", "2.01"}, {4096, "hd", "2.01"}, {4096, "hd", "1.02"},
    };
    std::vector<std::pair<std::string, std::string>> files;
    Listing written;
    for (int i = 0; i < 6; ++i) {
        const fs::path p = dir.path() / ("src" + std::to_string(i));
        WriteOracleBytes(p, i == 0 ? 0 : size_t{700} * i * i * 7 + 13, 40u + i);
        files.emplace_back("file " + std::to_string(i) + ".bin", ReadText(p));
        written.insert("f\t" + std::to_string(files.back().second.size()) + "\t" + files.back().first);
    }
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.blockSize) + " " + c.media + " " + c.revision;
        SCOPED_TRACE(what);
        const std::string label = "Block" + std::to_string(c.blockSize);
        const fs::path img = dir.path() / ("u" + std::to_string(c.blockSize) + c.media + c.revision + ".img");
        const std::string quoted = Quote(img.string());
        ASSERT_TRUE(Shell("mkudffs --new-file -b " + std::to_string(c.blockSize) + " -m " + c.media + " -r " +
                          c.revision + " --label=" + label + " " + quoted + " " +
                          std::to_string((2u << 20) / c.blockSize)));
        ASSERT_EQ(WriteUdfFiles(img, c.blockSize, files), "");
        const std::string udfinfo = RunCommand("udfinfo " + quoted);
        ASSERT_NE(udfinfo.find("\nblocksize=" + std::to_string(c.blockSize) + "\n"), std::string::npos) << udfinfo;
        ASSERT_NE(udfinfo.find("\nlvid=" + label + "\n"), std::string::npos) << udfinfo;
        const bool sevenZipReads = c.blockSize == 512 || c.blockSize == 2048;
        if (sevenZipReads) {
            EXPECT_EQ(SevenZipListing(RunCommand("7zz l " + quoted)), written);
        }

        const DriverRun info = ScanImage(quoted + " --optical-info");
        EXPECT_NE(info.out.find("\tUDF\t" + label + "\n"), std::string::npos) << info.out;
        const fs::path out = dir.path() / ("out" + what);
        const DriverRun r = ScanImage(quoted + " --optical --save " + Quote(out.string()));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Volume> volumes = Volumes(ParseScan(r.out));
        ASSERT_EQ(volumes.size(), 1u) << r.out;
        EXPECT_EQ(volumes[0].node, "Session 1/Track 1/" + label);
        EXPECT_EQ(volumes[0].items, written) << Dump(volumes[0].items);
        const fs::path peer = dir.path() / ("peer" + what);
        if (sevenZipReads) {
            ASSERT_TRUE(Shell("7zz x -o" + Quote(peer.string()) + " " + quoted));
        }
        for (const auto& [name, data] : files) {
            if (sevenZipReads) {
                EXPECT_TRUE(ReadText(peer / name) == data) << name;
            }
            EXPECT_TRUE(ReadText(out / volumes[0].node / name) == data) << name;
        }
    }
}

// UDF volumes whose first anchors are lost (zeroed): the one at block 256
// on 512-, 1024- and 4096-byte blocks, and those at 256 and at the last
// block N on 2048-byte blocks. The anchors left, at N - 256 and N, still
// name the volume, as udfinfo finds it: its files are listed and saved.
TEST(OpticalOracle, UdfFoundByItsEndAnchors) {
    REQUIRE_TOOL("mkudffs");
    REQUIRE_TOOL("udfinfo");
    TempDir dir;
    struct Case {
        uint32_t blockSize;
        std::vector<int64_t> lost;  // anchors zeroed: block 256, or -k for block N + 1 - k
    };
    const Case cases[] = {{512, {256}}, {1024, {256}}, {4096, {256}}, {2048, {256, -1}}};
    std::vector<std::pair<std::string, std::string>> files;
    Listing written;
    for (int i = 0; i < 3; ++i) {
        const fs::path p = dir.path() / ("src" + std::to_string(i));
        WriteOracleBytes(p, size_t{3000} * (i + 1) + 7, 60u + i);
        files.emplace_back("end " + std::to_string(i) + ".bin", ReadText(p));
        written.insert("f\t" + std::to_string(files.back().second.size()) + "\t" + files.back().first);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockSize);
        const std::string label = "End" + std::to_string(c.blockSize);
        const fs::path img = dir.path() / (label + ".img");
        const std::string quoted = Quote(img.string());
        const uint64_t blocks = 4096;  // enough for mkudffs to write the anchor at N - 256
        ASSERT_TRUE(Shell("mkudffs --new-file -b " + std::to_string(c.blockSize) + " -m hd -r 2.01 --label=" + label +
                          " " + quoted + " " + std::to_string(blocks)));
        ASSERT_EQ(WriteUdfFiles(img, c.blockSize, files), "");
        for (const int64_t b : c.lost) {
            const uint64_t block = b > 0 ? uint64_t(b) : blocks + b;
            std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(static_cast<std::streamoff>(block * c.blockSize));
            const std::vector<char> zeros(c.blockSize, 0);
            f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
        const std::string udfinfo = RunCommand("udfinfo --blocksize=" + std::to_string(c.blockSize) + " " + quoted);
        ASSERT_NE(udfinfo.find("\nlvid=" + label + "\n"), std::string::npos) << udfinfo;

        const fs::path out = dir.path() / ("out" + label);
        const DriverRun r = ScanImage(quoted + " --optical --save " + Quote(out.string()));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Volume> volumes = Volumes(ParseScan(r.out));
        ASSERT_EQ(volumes.size(), 1u) << r.out;
        EXPECT_EQ(volumes[0].node, "Session 1/Track 1/" + label);
        EXPECT_EQ(volumes[0].items, written) << Dump(volumes[0].items);
        for (const auto& [name, data] : files) EXPECT_TRUE(ReadText(out / volumes[0].node / name) == data) << name;
    }
}

// A file of a volume on 512-byte blocks in two extents, touching or a block
// apart (not meeting on sector boundaries): the medium is read in its own
// blocks, and the file is saved whole as 7zz extracts it.
TEST(OpticalOracle, UdfExtentsInsideSectors) {
    REQUIRE_TOOL("mkudffs");
    REQUIRE_TOOL("7zz");
    TempDir dir;
    WriteOracleBytes(dir.path() / "src", 20000, 77);
    const std::string data = ReadText(dir.path() / "src");
    for (const uint32_t gap : {0u, 1u, 3u}) {
        SCOPED_TRACE(gap);
        const fs::path img = dir.path() / ("split" + std::to_string(gap) + ".img");
        ASSERT_TRUE(Shell("mkudffs --new-file -b 512 -m hd -r 2.01 --label=Split " + Quote(img.string()) + " 4096"));
        ASSERT_EQ(WriteUdfFiles(img, 512, {{"split.bin", data}}, 7 * 512, gap), "");
        const fs::path peer = dir.path() / ("peer" + std::to_string(gap));
        ASSERT_TRUE(Shell("7zz x -o" + Quote(peer.string()) + " " + Quote(img.string())));
        ASSERT_TRUE(ReadText(peer / "split.bin") == data);
        const fs::path out = dir.path() / ("out" + std::to_string(gap));
        const DriverRun r = ScanImage(Quote(img.string()) + " --optical --log --save " + Quote(out.string()));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Saved 1 of 1"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("disc records"), std::string::npos) << r.err;
        EXPECT_TRUE(ReadText(out / "Session 1" / "Track 1" / "Split" / "split.bin") == data);
    }
    // A file whose pieces hold less than its recorded 40000 bytes, its first
    // block inside a sector: the log names the size the disc records.
    const fs::path img = dir.path() / "short.img";
    ASSERT_TRUE(Shell("mkudffs --new-file -b 512 -m hd -r 2.01 --label=Short " + Quote(img.string()) + " 4096"));
    ASSERT_EQ(WriteUdfFiles(img, 512, {UdfFileSpec{"short.bin", data, {{10000, 0, 1}, {10000, 0, 1}}, 0, 40000}}), "");
    const fs::path out = dir.path() / "short";
    const DriverRun r = ScanImage(Quote(img.string()) + " --optical --log --save " + Quote(out.string()));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("short.bin: the disc records 40000 bytes for this file but its pieces hold only 20000 bytes"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("The disc records 40000 bytes for this file."), std::string::npos) << r.err;
    EXPECT_TRUE(ReadText(out / "Session 1" / "Track 1" / "Short" / "short.bin") == data);
}

// Files whose entries record an information length of 0 but keep extents
// (recorded, or allocated and not recorded): the information length is the
// file's length, as 7zz lists them: empty, nothing of the blocks.
TEST(OpticalOracle, UdfZeroLengthFilesKeepingExtents) {
    REQUIRE_TOOL("mkudffs");
    REQUIRE_TOOL("7zz");
    TempDir dir;
    WriteOracleBytes(dir.path() / "src", 6144, 81);
    const std::string data = ReadText(dir.path() / "src");
    const fs::path img = dir.path() / "zero.img";
    ASSERT_TRUE(Shell("mkudffs --new-file -b 2048 -m hd -r 2.01 --label=Zero " + Quote(img.string()) + " 1024"));
    ASSERT_EQ(WriteUdfFiles(img, 2048,
                            {UdfFileSpec{"recorded.bin", data, {}, 0, 0, true},
                             UdfFileSpec{"allocated.bin", data.substr(0, 4096), {{4096, 1, 0}}, 0, 0, true},
                             UdfFileSpec{"whole.bin", data}}),
              "");
    const fs::path out = dir.path() / "out";
    const DriverRun r = ScanImage(Quote(img.string()) + " --optical --save " + Quote(out.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<Volume> volumes = Volumes(ParseScan(r.out));
    ASSERT_EQ(volumes.size(), 1u) << r.out;
    // 7zz lists the two as empty (it extracts neither: "Unsupported Method").
    EXPECT_EQ(volumes[0].items, SevenZipListing(RunCommand("7zz l " + Quote(img.string())))) << Dump(volumes[0].items);
    EXPECT_EQ(fs::file_size(out / volumes[0].node / "recorded.bin"), 0u);
    EXPECT_EQ(fs::file_size(out / volumes[0].node / "allocated.bin"), 0u);
    EXPECT_TRUE(ReadText(out / volumes[0].node / "whole.bin") == data);
}

// A UDF volume of one file with holes: 3000 bytes, 5000 allocated and not
// recorded (their blocks hold stale bytes), 2048, 4096 neither recorded nor
// allocated (placed at the partition's first block, the space bitmap), the
// rest. The file's bytes go to `data`; empty on success.
std::string HolesImage(const fs::path& dir, uint32_t blockSize, fs::path& img, std::string& data) {
    WriteOracleBytes(dir / "src", 9000, 91);
    const std::string src = ReadText(dir / "src");
    data = src.substr(0, 3000) + std::string(5000, '\0') + src.substr(3000, 2048) + std::string(4096, '\0') +
           src.substr(5048);
    img = dir / ("holes" + std::to_string(blockSize) + ".img");
    if (!Shell("mkudffs --new-file -b " + std::to_string(blockSize) + " -m hd -r 2.01 --label=Holes " +
               Quote(img.string()) + " " + std::to_string((4u << 20) / blockSize)))
        return "mkudffs failed";
    const std::vector<UdfExtentSpec> extents = {{3000, 0, 0}, {5000, 1, 0}, {2048, 0, 0}, {4096, 2, 0}, {3952, 0, 0}};
    return WriteUdfFiles(img, blockSize, {UdfFileSpec{"holes.bin", data, extents, 0}});
}

// The holes of a UDF file read as zeros (ECMA-167 4/14.14.1.1), on 2048-
// and 512-byte blocks, whatever the blocks they name hold (7-Zip refuses
// such files; the Linux udf driver is compared below).
TEST(OpticalOracle, UdfUnrecordedExtentsSaveAsZeros) {
    REQUIRE_TOOL("mkudffs");
    TempDir dir;
    for (const uint32_t blockSize : {2048u, 512u}) {
        SCOPED_TRACE(blockSize);
        fs::path img;
        std::string data;
        ASSERT_EQ(HolesImage(dir.path(), blockSize, img, data), "");
        const fs::path out = dir.path() / ("out" + std::to_string(blockSize));
        const DriverRun r = ScanImage(Quote(img.string()) + " --optical --log --save " + Quote(out.string()));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Saved 1 of 1"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("f\tlive\t" + std::to_string(data.size()) + "\tSession 1/Track 1/Holes/holes.bin"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(ReadText(out / "Session 1" / "Track 1" / "Holes" / "holes.bin") == data);
    }
}

// The same file as the Linux udf driver reads it (needs root and the driver;
// skipped, saying why, without them).
TEST(OpticalOracle, UdfUnrecordedExtentsAgainstTheLinuxDriver) {
    REQUIRE_TOOL("mkudffs");
    TempDir dir;
    fs::path img;
    std::string data;
    ASSERT_EQ(HolesImage(dir.path(), 2048, img, data), "");
    const KernelUdfMount mount(img, dir.path() / "mnt");
    if (!mount.Mounted()) GTEST_SKIP() << "not compared with the Linux udf driver: " << mount.why;
    EXPECT_TRUE(ReadText(dir.path() / "mnt" / "holes.bin") == data);
}

// A rewritable disc's sparable partition (mkudffs --media-type=cdrw, UDF
// 2.01) with files written in, whose packet holding their file entries,
// the root's identifier descriptors and the first part of a larger file was
// moved to a spare packet and zeroed where it was: read through the sparing
// table, every file is listed and saved as written. A spare off the medium,
// or no readable copy of the table, is damage and logged.
TEST(OpticalOracle, UdfSparingTableMapsMovedPackets) {
    REQUIRE_TOOL("mkudffs");
    TempDir dir;
    std::vector<UdfFileSpec> files;
    for (int i = 0; i < 3; ++i) {
        WriteOracleBytes(dir.path() / "src", 1000 + i, 60u + i);
        files.push_back({"f" + std::to_string(i) + ".bin", ReadText(dir.path() / "src"), {}, 0, 0});
    }
    WriteOracleBytes(dir.path() / "src", 40 * 2048 + 7, 70);
    files.push_back({"big.bin", ReadText(dir.path() / "src"), {}, 0, 0});
    Listing written;
    for (const UdfFileSpec& f : files) written.insert("f\t" + std::to_string(f.data.size()) + "\t" + f.name);
    struct Case {
        const char* what;
        uint32_t mappedTo;
        bool zeroTables;
        const char* logged;  // empty: sound
    };
    const Case cases[] = {
        {"moved to a spare", 0, false, ""},
        {"spare off the medium", 900000, false, "which is not on the medium; its blocks cannot be read."},
        {"no copy of the table", 0, true, "none of the 2 copies of the sparing table can be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path img = dir.path() / (std::string(c.what) + ".img");
        {
            std::ofstream(img, std::ios::binary).put(0);
            fs::resize_file(img, 6u << 20);
        }
        ASSERT_TRUE(Shell("mkudffs --media-type=cdrw --udfrev=2.01 --label=Spared " + Quote(img.string())));
        ASSERT_EQ(WriteUdfFiles(img, 2048, files), "");
        // The writer puts the file entries from the middle of the
        // partition on (3072 blocks, 1472 of them the partition's).
        ASSERT_EQ(MoveUdfPacketToSpare(img, 1472 / 2, c.mappedTo, c.zeroTables), "");
        const fs::path out = dir.path() / (std::string("out ") + c.what);
        const DriverRun r = ScanImage(Quote(img.string()) + " --optical --log --save " + Quote(out.string()));
        const std::vector<Volume> volumes = Volumes(ParseScan(r.out));
        if (std::string(c.logged).empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(volumes.size(), 1u) << r.out;
            EXPECT_EQ(volumes[0].items, written) << Dump(volumes[0].items);
            for (const UdfFileSpec& f : files)
                EXPECT_TRUE(ReadText(out / volumes[0].node / f.name) == f.data) << f.name;
        } else {
            EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
            // Nothing stands in for the blocks that cannot be found.
            for (const Volume& v : volumes) {
                for (const UdfFileSpec& f : files) {
                    if (fs::exists(out / v.node / f.name)) {
                        EXPECT_TRUE(ReadText(out / v.node / f.name) != f.data);
                    }
                }
            }
        }
    }
}

// Files written into a mkudffs volume, one of them marked deleted (its
// file entry and data intact): the live ones as 7zz lists them, the deleted
// one beside them as deleted, all saved as written. With the file set
// descriptor or the root folder's file entry zeroed the damage is logged
// and the advanced search offered, as for a damaged ISO 9660 volume: "No"
// lists nothing more, "Yes" (--mode advance) finds the root's entries.
TEST(OpticalOracle, UdfDeletedEntriesAndTheAdvancedSearch) {
    REQUIRE_TOOL("mkudffs");
    REQUIRE_TOOL("7zz");
    TempDir dir;
    std::vector<UdfFileSpec> files;
    for (int i = 0; i < 3; ++i) {
        WriteOracleBytes(dir.path() / "src", 3000 * (i + 1) + 1, 80u + i);
        files.push_back({"file" + std::to_string(i) + ".bin", ReadText(dir.path() / "src"), {}, 0, 0});
    }
    files[1].characteristics = 4;  // deleted
    const fs::path sound = dir.path() / "sound.img";
    ASSERT_TRUE(Shell("mkudffs --new-file -b 2048 -m hd -r 2.01 --label=Gone " + Quote(sound.string()) + " 2048"));
    ASSERT_EQ(WriteUdfFiles(sound, 2048, files), "");
    const Listing sevenZip = SevenZipListing(RunCommand("7zz l " + Quote(sound.string())));
    ASSERT_EQ(sevenZip, (Listing{"f\t3001\tfile0.bin", "f\t9001\tfile2.bin"}));
    // Where the file set descriptor and the root's entry lie.
    std::vector<uint8_t> b = ReadUdfImage(sound);
    size_t fsd = 0, rootEntry = 0;
    for (size_t at = 0; at + 2048 <= b.size(); at += 2048) {
        if (bytes::Le16(b, at) == 256 && fsd == 0) fsd = at;
        if ((bytes::Le16(b, at) == 261 || bytes::Le16(b, at) == 266) && b[at + 27] == 4 && rootEntry == 0)
            rootEntry = at;
    }
    ASSERT_NE(fsd, 0u);
    ASSERT_NE(rootEntry, 0u);

    struct Case {
        const char* what;
        size_t zeroed;  // 0: none
        const char* damage;
    };
    const Case cases[] = {
        {"sound", 0, nullptr},
        {"file set descriptor zeroed", fsd, "its file set descriptor cannot be found"},
        {"root entry zeroed", rootEntry, "its root folder's file entry cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path img = dir.path() / (std::string(c.what) + ".img");
        std::vector<uint8_t> damaged = b;
        if (c.zeroed) std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(c.zeroed), 2048, uint8_t{0});
        std::ofstream(img, std::ios::binary)
            .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
        for (const bool advance : {false, true}) {
            SCOPED_TRACE(advance ? "advance" : "quick");
            const fs::path out = dir.path() / (std::string(c.what) + (advance ? " advance" : " quick"));
            const DriverRun r = ScanImage(Quote(img.string()) + " --optical --log" +
                                          (advance ? " --mode advance" : "") + " --save " + Quote(out.string()));
            EXPECT_EQ(r.status, 0) << r.err;
            const std::vector<Volume> volumes = Volumes(ParseScan(r.out));
            ASSERT_EQ(volumes.size(), 1u) << r.out;
            if (c.damage) {
                EXPECT_NE(r.err.find(std::string("UDF volume Gone: ") + c.damage), std::string::npos) << r.err;
                EXPECT_NE(r.err.find("question: Media is either blank or corrupt."), std::string::npos) << r.err;
                if (!advance) {
                    EXPECT_TRUE(volumes[0].items.empty()) << Dump(volumes[0].items);
                    continue;
                }
            }
            EXPECT_EQ(volumes[0].items, (Listing{"f\t3001\tfile0.bin", "f\t6001\tfile1.bin", "f\t9001\tfile2.bin"}))
                << Dump(volumes[0].items);
            EXPECT_NE(r.out.find("f\tdeleted\t6001\t" + volumes[0].node + "/file1.bin"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("f\tlive\t3001\t" + volumes[0].node + "/file0.bin"), std::string::npos) << r.out;
            for (const UdfFileSpec& f : files)
                EXPECT_TRUE(ReadText(out / volumes[0].node / f.name) == f.data) << f.name;
        }
    }
}

TEST(OpticalOracle, CommandLineRefusals) {
    TempDir dir;
    const fs::path notDisc = dir.path() / "not-a-disc.txt";
    std::ofstream(notDisc) << "plain text";
    struct Case {
        std::string args;
        int status;
    };
    const std::vector<Case> cases = {
        {"--optical", 2},
        {Quote(notDisc.string()) + " --session 1", 2},
        {Quote(notDisc.string()) + " --optical --disk", 2},
        {Quote(notDisc.string()) + " --optical --mode raw", 2},
        {Quote(notDisc.string()) + " --optical --save-scan x", 2},
        {Quote(notDisc.string()) + " --optical --session 0", 2},
        {Quote((dir.path() / "missing.iso").string()) + " --optical", 2},
        {Quote(notDisc.string()) + " --optical", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const DriverRun r = ScanImage(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST(OpticalOracle, SessionBeyondTheMedium) {
    REQUIRE_TOOL("genisoimage");
    TempDir dir;
    const fs::path iso = dir.path() / "one.iso";
    ASSERT_TRUE(
        Shell("genisoimage -quiet -o " + Quote(iso.string()) + " " + Quote(MakeOracleTree(dir.path()).string())));
    const DriverRun r = ScanImage(Quote(iso.string()) + " --optical --session 2");
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("no session 2"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace morvane::test
