// What a FAT volume's boot sector is trusted with, on volumes mkfs.fat +
// mtools make at test time and checked with fls: a FAT16 table a formatter
// padded to a cluster; and fields that one damaged byte makes wrong (the
// count of FAT copies, the root-entry count), which the volume's own layout
// corrects; a partition entry or an image shorter than the file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "FatTestSupport.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"
#include "device/VolumeKind.h"
#include "engines/fat/FatEngineContext.h"

namespace morvane::test {
// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace fat_boot_trust {

using Tree = FileTree;

// A sparse image of mib MiB formatted by mkfs.fat with `options`, holding
// `tree` (folders made as needed, files copied in by mcopy). Empty with the
// reason in why.
std::filesystem::path MakeVolume(const std::filesystem::path& dir, const std::string& options, uint64_t mib,
                                 const Tree& tree, std::string& why) {
    const auto img = dir / "volume.img";
    const auto src = dir / "src";
    std::string script = "export MTOOLS_SKIP_CHECK=1; truncate -s " + std::to_string(mib) + "M " + Quote(img.string()) +
                         " && mkfs.fat " + options + " " + Quote(img.string()) + " >/dev/null";
    std::set<std::string> folders;
    for (const auto& [path, bytes] : tree) {
        const auto file = src / path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            if (folders.insert(path.substr(0, slash)).second)
                script += " && mmd -i " + Quote(img.string()) + " ::" + Quote(path.substr(0, slash));
        script += " && mcopy -i " + Quote(img.string()) + " " + Quote(file.string()) + " ::" + Quote(path);
    }
    const CommandRun r = RunShell(script);
    if (r.status != 0) {
        why = r.output;
        return {};
    }
    return img;
}

Tree SmallTree() {
    return {{"A.BIN", Pattern(300000, 1)}, {"B.TXT", Pattern(5000, 2)}, {"SUB/C.BIN", Pattern(70000, 3)}};
}

// mkfs.fat pads a FAT to a whole cluster: on 4 KiB sectors with 256 KiB
// clusters the FAT16 table takes 64 sectors (512 of 512 bytes), which fsck
// and fls accept. The volume's kind is FAT16 as a bare image and as a
// partition of a disk, and Quick saves its files exact.
TEST(FatBootTrust, Fat16TablePaddedToAClusterIsValid) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "sfdisk", "fls"}) REQUIRE_TOOL(tool);
    const struct {
        const char* name;
        const char* options;
        uint64_t mib;
    } cases[] = {
        // Just past the 4 085 clusters of a FAT16.
        {"4 KiB sectors, 256 KiB clusters", "-F 16 -S 4096 -s 64", 1040},
        {"2 KiB sectors, 256 KiB clusters", "-F 16 -S 2048 -s 128", 1040},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::string why;
        const Tree tree = SmallTree();
        const auto img = MakeVolume(tmp.path(), c.options, c.mib, tree, why);
        ASSERT_FALSE(img.empty()) << why;
        ASSERT_EQ(FlsLivePaths(img), (std::set<std::string>{"A.BIN", "B.TXT", "SUB", "SUB/C.BIN"}));

        const VolumeKind kind = VolumeKindOf(ReadAt(img, 0, 512));
        EXPECT_EQ(kind.fsCode, FS_CODE_FAT16);
        EXPECT_TRUE(kind.fromBootSector);

        const auto bare = tmp.path() / "bare";
        DriverRun r = RunDriverBinary(SCAN_IMAGE_PATH,
                                      Quote(img.string()) + " --mode quick --save " + Quote(bare.string()));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        ExpectSavedTree(bare, tree);

        // The same volume at sector 2048 of an MBR disk (all it holds lies in
        // its first 16 MiB; the rest is zeros on both).
        const auto disk = tmp.path() / "disk.img";
        ASSERT_EQ(RunShell("truncate -s " + std::to_string(c.mib + 1) + "M " + Quote(disk.string()) +
                           " && echo 'start=2048, type=6' | sfdisk -q " + Quote(disk.string()) +
                           " && dd if=" + Quote(img.string()) + " of=" + Quote(disk.string()) +
                           " bs=1M seek=1 count=16 conv=notrunc status=none")
                      .status,
                  0);
        const auto part = tmp.path() / "part";
        r = RunDriverBinary(SCAN_IMAGE_PATH,
                            Quote(disk.string()) + " --volume 1 --mode quick --save " + Quote(part.string()));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        ExpectSavedTree(part, tree);
    }
}

// A 32 MiB FAT16 (4-sector clusters) whose partition entry gives it 4,259
// sectors: its boot sector's length fits its FAT and the disk holds it, so
// the volume is read by its boot sector, whole. The same volume in an image
// cut short lists what the image holds: each file whose clusters run past
// the image's end is saved up to it, partly recovered, never with another
// file's bytes; the log says where the source ends.
TEST(FatBootTrust, ShortPartitionEntryOrImageDoesNotOutvoteTheBootSector) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "sfdisk"}) REQUIRE_TOOL(tool);
    TempDir tmp;
    std::string why;
    const Tree tree = {
        {"big.bin", Pattern(3000000, 7)}, {"small.txt", Pattern(6, 8)}, {"sub/inner.bin", Pattern(20000, 9)}};
    const auto img = MakeVolume(tmp.path(), "-F 16 -s 4", 32, tree, why);
    ASSERT_FALSE(img.empty()) << why;

    const auto disk = tmp.path() / "disk.img";
    ASSERT_EQ(RunShell("truncate -s 40M " + Quote(disk.string()) +
                       " && echo 'start=2048, size=4259, type=6' | sfdisk -q " + Quote(disk.string()) + " && dd if=" +
                       Quote(img.string()) + " of=" + Quote(disk.string()) + " bs=1M seek=1 conv=notrunc status=none")
                  .status,
              0);
    for (const char* mode : {"quick", "advance"}) {
        SCOPED_TRACE(mode);
        const auto out = tmp.path() / (std::string("entry-") + mode);
        const DriverRun r = RunDriverBinary(SCAN_IMAGE_PATH, Quote(disk.string()) + " --volume 1 --mode " + mode +
                                                                 " --log --save " + Quote(out.string()));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.err.find("boot sector gives it 65536 sectors, where the partition entry or image gives 4259, "
                             "which the disk holds"),
                  std::string::npos)
            << r.err;
        ExpectSavedTree(out, tree);
    }

    for (const uint64_t sectors : {4259, 3000, 2212}) {
        SCOPED_TRACE(sectors);
        const auto cut = tmp.path() / ("cut" + std::to_string(sectors) + ".img");
        ASSERT_EQ(RunShell("head -c " + std::to_string(sectors * 512) + " " + Quote(img.string()) + " >" +
                           Quote(cut.string()))
                      .status,
                  0);
        const auto out = tmp.path() / ("out" + std::to_string(sectors));
        const DriverRun r = RunDriverBinary(SCAN_IMAGE_PATH,
                                            Quote(cut.string()) + " --mode quick --log --save " + Quote(out.string()));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("its source ends after " + std::to_string(sectors) + " sectors"), std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("f\tlive\t3000000\tbig.bin"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("f\tlive\t6\tsmall.txt"), std::string::npos) << r.out;
        // Each saved file is the start of its own bytes, cut where the image ends.
        for (const char* name : {"big.bin", "small.txt"}) {
            const auto saved = out / name;
            ASSERT_TRUE(std::filesystem::exists(saved)) << name;
            const auto size = std::filesystem::file_size(saved);
            const std::vector<uint8_t>& whole = tree.at(name);
            EXPECT_LT(size, whole.size()) << name;
            EXPECT_EQ(ReadAt(saved, 0, size), std::vector<uint8_t>(whole.begin(), whole.begin() + size)) << name;
        }
    }
}

// Quick Recovery of the image: every file of the tree listed live with its
// own bytes, and the log.
std::string ExpectQuickReadsTree(const std::filesystem::path& img, uint8_t fsCode, const Tree& tree) {
    FatRun run(img, NODE_VOLUME_IMAGE, fsCode);
    EXPECT_EQ(run.engine().InitContext(), 1);
    FatQuickScan(run.ctx(), 0);
    std::map<std::string, FoundEntry> found;
    for (const auto& e : run.Entries()) found.emplace(e.path, e);
    for (const auto& [path, bytes] : tree) {
        const auto it = found.find(path);
        if (it == found.end()) {
            ADD_FAILURE() << "missing " << path;
            continue;
        }
        EXPECT_FALSE(it->second.deleted()) << path;
        const SavedItem saved = SaveEntry(run.engine(), it->second);
        EXPECT_TRUE(saved.whole) << path;
        EXPECT_EQ(saved.bytes, bytes) << path;
    }
    return run.LogText();
}

struct Variant {
    const char* name;
    const char* options;
    uint64_t mib;
    uint8_t fsCode;
};
const Variant kVariants[] = {{"FAT12", "-F 12", 4, 0}, {"FAT16", "-F 16", 16, 1}, {"FAT32", "-F 32", 40, 2}};

// A 60 MiB FAT16 or FAT32 volume whose partition entry was cut to 40 MiB,
// with a second partition made behind it (a FAT16 of its own, as fls -o
// shows): the first volume may run past its entry only up to where the
// second begins. Its files that lie before come back whole; past.bin, which
// runs over that sector, is saved up to it as its own bytes (never the
// second partition's), partly recovered, and the log says why.
TEST(FatBootTrust, ShortenedEntryDoesNotReachIntoThePartitionBehindIt) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "sfdisk", "fls"}) REQUIRE_TOOL(tool);
    TempDir tmp;
    std::string why;
    const std::vector<uint8_t> p2Bytes = Pattern(4000000, 50);
    const auto p2Dir = tmp.path() / "p2";
    std::filesystem::create_directories(p2Dir);
    const auto p2 = MakeVolume(p2Dir, "-F 16", 20, {{"p2_0.bin", p2Bytes}}, why);
    ASSERT_FALSE(p2.empty()) << why;
    const Variant variants[] = {{"FAT16", "-F 16 -s 4", 60, 1}, {"FAT32", "-F 32 -s 1", 60, 2}};
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const auto dir = tmp.path() / v.name;
        std::filesystem::create_directories(dir);
        // mcopy writes the files in this order, one after another: past.bin
        // crosses the volume's sector 81920, where the entry now ends.
        const Tree tree = {
            {"a.txt", Pattern(700, 51)}, {"filler.bin", Pattern(39 << 20, 52)}, {"past.bin", Pattern(3 << 20, 53)}};
        const auto img = MakeVolume(dir, v.options, v.mib, tree, why);
        ASSERT_FALSE(img.empty()) << why;
        const auto disk = dir / "disk.img";
        ASSERT_EQ(
            RunShell("truncate -s 100M " + Quote(disk.string()) +
                     " && printf 'start=2048, size=81920, type=6\nstart=83968, size=40960, type=6\n' | sfdisk -q " +
                     Quote(disk.string()) + " && dd if=" + Quote(img.string()) + " of=" + Quote(disk.string()) +
                     " bs=1M seek=1 conv=notrunc status=none && dd if=" + Quote(p2.string()) +
                     " of=" + Quote(disk.string()) + " bs=512 seek=83968 conv=notrunc status=none")
                .status,
            0);
        ASSERT_NE(RunShell("fls -o 83968 " + Quote(disk.string())).output.find("p2_0.bin"), std::string::npos);

        for (const char* mode : {"quick", "advance"}) {
            SCOPED_TRACE(mode);
            const auto out = dir / mode;
            const DriverRun r = RunDriverBinary(SCAN_IMAGE_PATH, Quote(disk.string()) + " --volume 1 --mode " + mode +
                                                                     " --log --save " + Quote(out.string()));
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("another volume of the disk holds its sectors from sector 81920 on"),
                      std::string::npos)
                << r.err;
            for (const char* name : {"a.txt", "filler.bin"}) {
                ASSERT_TRUE(std::filesystem::exists(out / name)) << name;
                EXPECT_EQ(std::filesystem::file_size(out / name), tree.at(name).size()) << name;
                EXPECT_EQ(ReadAt(out / name, 0, tree.at(name).size()), tree.at(name)) << name;
            }
            const auto saved = out / "past.bin";
            ASSERT_TRUE(std::filesystem::exists(saved));
            const auto size = std::filesystem::file_size(saved);
            const std::vector<uint8_t>& whole = tree.at("past.bin");
            EXPECT_GT(size, 0u);
            EXPECT_LT(size, whole.size());
            EXPECT_EQ(ReadAt(saved, 0, size), std::vector<uint8_t>(whole.begin(), whole.begin() + size));
        }
    }
}

// Byte 16 damaged to another count of FAT copies (1 to 4): the copies found
// in front of the root (each starting with the media signature, the root's
// entries behind them) are believed, and Quick lists the tree whole.
TEST(FatBootTrust, WrongCountOfFatCopiesIsCheckedAgainstTheLayout) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd"}) REQUIRE_TOOL(tool);
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        TempDir tmp;
        std::string why;
        const Tree tree = {{"F1.BIN", Pattern(30000, 1)}, {"F2.TXT", Pattern(3, 2)}, {"SUB/IN.TXT", Pattern(700, 3)}};
        const auto img = MakeVolume(tmp.path(), v.options, v.mib, tree, why);
        ASSERT_FALSE(img.empty()) << why;
        for (const uint8_t count : {1, 3, 4}) {
            SCOPED_TRACE(int{count});
            const auto copy = tmp.path() / "copy.img";
            std::filesystem::copy_file(img, copy, std::filesystem::copy_options::overwrite_existing);
            WriteAt(copy, 16, {count});
            const std::string log = ExpectQuickReadsTree(copy, v.fsCode, tree);
            EXPECT_NE(log.find("but 2 lie in front of the root folder"), std::string::npos) << log;
        }
    }
}

// A root-only FAT12/16 volume whose root-entry count reads 1024 or 2048
// instead of 512: past the root's last entry its region holds file data,
// not the zeros a formatter leaves, so the root ends there; every file
// comes back with its own bytes.
TEST(FatBootTrust, RootRegionThatHoldsFileDataEndsThere) {
    for (const char* tool : {"mkfs.fat", "mcopy"}) REQUIRE_TOOL(tool);
    for (const Variant& v : kVariants) {
        if (v.fsCode == 2) continue;  // FAT32 has no root region
        SCOPED_TRACE(v.name);
        TempDir tmp;
        std::string why;
        const Tree tree = {{"F1.BIN", Pattern(30000, 4)}, {"F2.TXT", Pattern(3, 5)}};
        const auto img = MakeVolume(tmp.path(), v.options, v.mib, tree, why);
        ASSERT_FALSE(img.empty()) << why;
        ASSERT_EQ(bytes::Le16(ReadAt(img, 0, 512), 17), 512);
        for (const uint16_t entries : {1024, 2048}) {
            SCOPED_TRACE(entries);
            const auto copy = tmp.path() / "copy.img";
            std::filesystem::copy_file(img, copy, std::filesystem::copy_options::overwrite_existing);
            WriteAt(copy, 17, {static_cast<uint8_t>(entries), static_cast<uint8_t>(entries >> 8)});
            const std::string log = ExpectQuickReadsTree(copy, v.fsCode, tree);
            EXPECT_NE(log.find("the root is taken as 512 entries"), std::string::npos) << log;
        }
    }
}

// Three FAT copies (mkfs.fat -f 3), the first with one chain bent into
// another file's clusters, a value no check calls impossible: the two other
// copies agree, and their sector is taken. Both files come back whole.
TEST(FatBootTrust, ThirdFatCopyOutvotesTheLoadedOne) {
    for (const char* tool : {"mkfs.fat", "mcopy"}) REQUIRE_TOOL(tool);
    for (const Variant& v : kVariants) {
        if (v.fsCode == 0) continue;
        SCOPED_TRACE(v.name);
        TempDir tmp;
        std::string why;
        const Tree tree = {{"G1.BIN", Pattern(5000, 6)}, {"G2.BIN", Pattern(5000, 7)}};
        const auto img = MakeVolume(tmp.path(), std::string(v.options) + " -f 3 -s 1", v.mib, tree, why);
        ASSERT_FALSE(img.empty()) << why;
        const auto boot = ReadAt(img, 0, 512);
        const uint64_t fat = uint64_t{bytes::Le16(boot, 14)} * 512;
        // G1 starts at the first free cluster and runs on: its second cluster
        // is sent to G1's last cluster + 3, inside G2.
        const bool fat32 = v.fsCode == 2;
        const uint32_t first = fat32 ? 3 : 2, width = fat32 ? 4 : 2;
        const uint32_t bent = first + 10 + 3;
        std::vector<uint8_t> value(width, 0);
        for (uint32_t i = 0; i < width; ++i) value[i] = static_cast<uint8_t>(bent >> (8 * i));
        WriteAt(img, fat + (first + 1) * width, value);
        const std::string log = ExpectQuickReadsTree(img, v.fsCode, tree);
        EXPECT_NE(log.find("differ from two other copies that agree"), std::string::npos) << log;
    }
}

// A root-only FAT12/16 volume as mkfs.fat and mcopy made it, with one stray
// byte in an unused root slot past the last entry: the files' data confirms
// the root-entry count the boot sector states (fsck.fat calls the volume
// clean), so it stands, and Quick and Advance save every file with its own
// bytes, as icat reads them.
TEST(FatBootTrust, StrayByteInAnUnusedRootSlotLeavesTheStatedRoot) {
    for (const char* tool : {"mkfs.fat", "mcopy", "fls", "icat"}) REQUIRE_TOOL(tool);
    const struct {
        const char* name;
        const char* options;
        uint64_t mib;
        uint8_t fsCode;
        uint32_t slot;  // the root slot the stray byte lies in
    } cases[] = {
        {"FAT16, 1024 root entries, slot 100", "-F 16 -r 1024", 16, 1, 100},
        {"FAT16, 1024 root entries, slot 719", "-F 16 -r 1024", 16, 1, 719},
        {"FAT16, 1024 root entries, slot 1000", "-F 16 -r 1024", 16, 1, 1000},
        {"FAT16, 512 root entries, slot 300", "-F 16", 16, 1, 300},
        {"FAT12, 224 root entries, slot 150", "-F 12 -r 224", 2, 0, 150},
    };
    Tree tree;
    for (uint32_t i = 0; i < 11; ++i)
        tree["F" + std::to_string(i) + ".BIN"] = Pattern(700 + 1900 * i + (i % 3) * 4096, 20 + i);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::string why;
        const auto img = MakeVolume(tmp.path(), c.options, c.mib, tree, why);
        ASSERT_FALSE(img.empty()) << why;
        const auto boot = ReadAt(img, 0, 512);
        const uint64_t root = (uint64_t{bytes::Le16(boot, 14)} + uint64_t{boot[16]} * bytes::Le16(boot, 22)) * 512;
        ASSERT_EQ(ReadAt(img, root + c.slot * 32, 32), std::vector<uint8_t>(32, 0)) << "an unused slot";
        WriteAt(img, root + c.slot * 32 + 5, {0x7F});
        const std::string log = ExpectQuickReadsTree(img, c.fsCode, tree);
        EXPECT_EQ(log.find("the root is taken as"), std::string::npos) << log;
        const auto out = tmp.path() / "advance";
        const DriverRun r =
            RunDriverBinary(SCAN_IMAGE_PATH, Quote(img.string()) + " --mode advance --save " + Quote(out.string()));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        ExpectSavedTree(out, tree);
        // The peer reads the volume by the stated root too.
        const std::string fls = RunShell("fls " + Quote(img.string())).output;
        const size_t at = fls.find(":\tF7.BIN");
        ASSERT_NE(at, std::string::npos) << fls;
        const size_t from = fls.rfind(' ', at);
        const std::string icat = RunShell("icat " + Quote(img.string()) + " " + fls.substr(from + 1, at - from - 1)).output;
        EXPECT_EQ(std::vector<uint8_t>(icat.begin(), icat.end()), tree.at("F7.BIN"));
    }
}

// A FAT16 of two copies whose count byte says 3, where the third copy would
// end exactly at a subfolder's first cluster (mkfs.fat's FAT of 32 sectors,
// the root's 32 sectors, the folder made first): that sector holds entries,
// but a folder's "." and "..", never the root's. The two copies in front of
// the root are used, and Quick lists all 13 files with their own bytes, as
// fls lists them on the sound volume.
TEST(FatBootTrust, FolderClusterWhereTheStatedCountPutsTheRoot) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "fls"}) REQUIRE_TOOL(tool);
    TempDir tmp;
    std::string why;
    Tree tree;
    for (int i = 0; i < 4; ++i) tree["A/X" + std::to_string(i) + ".TXT"] = Pattern(900 + 300 * i, 40 + i);
    for (int i = 0; i < 9; ++i) tree["B" + std::to_string(i) + ".BIN"] = Pattern(3000 + 1700 * i, 50 + i);
    const auto img = MakeVolume(tmp.path(), "-F 16 -s 4", 16, tree, why);
    ASSERT_FALSE(img.empty()) << why;
    std::set<std::string> paths;
    for (const auto& [path, bytes] : tree) paths.insert(path);
    paths.insert("A");
    ASSERT_EQ(FlsLivePaths(img), paths);
    const auto boot = ReadAt(img, 0, 512);
    const uint64_t third = uint64_t{bytes::Le16(boot, 14)} + 3 * uint64_t{bytes::Le16(boot, 22)};
    ASSERT_EQ(ReadAt(img, third * 512, 11), std::vector<uint8_t>({'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}))
        << "the folder's first cluster lies where a third copy would end";
    WriteAt(img, 16, {3});
    const std::string log = ExpectQuickReadsTree(img, 1, tree);
    EXPECT_NE(log.find("The boot sector gives 3 FAT copies, but 2 lie in front of the root folder"), std::string::npos)
        << log;
}

}  // namespace fat_boot_trust
}  // namespace morvane::test
