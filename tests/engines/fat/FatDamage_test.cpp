// FAT volumes made by mkfs.fat + mtools at test time, one structure damaged
// at a time, run through scan-image as a user runs the program: what it
// lists, what it saves (checked against the bytes written) and how it
// exits. A damaged volume never yields other bytes as a whole file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FatTestSupport.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"

namespace morvane::test {
namespace fat_damage {

// A shell word: s in single quotes.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct DriverRun {
    int status = -1;  // exit status
    std::string out, err;
};

// scan-image with `args` (quoted as the shell needs): its stdout, stderr and
// exit status apart.
DriverRun ScanImage(const std::string& args) {
    TempDir tmp;
    const auto out = tmp.path() / "stdout";
    const auto err = tmp.path() / "stderr";
    DriverRun r;
    const CommandRun run = RunShell("(" + Quote(SCAN_IMAGE_PATH) + " " + args + " >" + Quote(out.string()) + " 2>" +
                                    Quote(err.string()) + ")");
    r.status = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
    r.out = ReadText(out);
    r.err = ReadText(err);
    return r;
}

uint32_t Le(const std::vector<uint8_t>& b, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint32_t{b[at + i]} << (8 * i);
    return v;
}

using Tree = FileTree;

// A sparse image of mib MiB formatted with mkfs.fat's options, holding
// `folders` folders dir1.. of `files` files each (of 1 to `files` KiB and a
// bit). Empty on a tool failure.
std::filesystem::path MakeTreeVolume(const std::filesystem::path& dir, const std::string& options, uint32_t mib,
                                     int folders, int files, Tree& tree) {
    const auto img = dir / "volume.img";
    std::ofstream(img, std::ios::binary).flush();
    std::filesystem::resize_file(img, uint64_t{mib} << 20);
    const auto src = dir / "src";
    std::string sources;
    for (int k = 1; k <= folders; ++k) {
        const std::string folder = "dir" + std::to_string(k);
        std::filesystem::create_directories(src / folder);
        sources += " " + Quote((src / folder).string());
        for (int i = 1; i <= files; ++i) {
            const std::string path = folder + "/file" + std::to_string(i) + ".bin";
            tree[path] = Pattern(static_cast<size_t>(i * 1000 + k * 7), static_cast<uint32_t>(k * 100 + i));
            std::ofstream(src / path, std::ios::binary)
                .write(reinterpret_cast<const char*>(tree[path].data()), static_cast<std::streamsize>(tree[path].size()));
        }
    }
    const std::string tools = "MTOOLS_SKIP_CHECK=1 ";
    if (RunShell(tools + "mkfs.fat " + options + " " + Quote(img.string()) + " >/dev/null && " + tools + "mcopy -s -i " +
                 Quote(img.string()) + sources + " ::/")
            .status != 0)
        return {};
    return img;
}

// A saved file holds exactly these bytes.
bool SavedAs(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
    std::error_code ec;
    return std::filesystem::file_size(file, ec) == bytes.size() && !ec && ReadAt(file, 0, bytes.size()) == bytes;
}

// Deleted Recovery of a volume whose boot sector is gone (FAT16, NTFS with
// its backup at the volume's last sector gone too) says what Quick says,
// "Not a valid volume", and exits 3, rather than listing nothing as a
// finished scan.
TEST(FatDamage, DeletedRecoveryWithoutABootSectorSaysSo) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mkntfs"}) REQUIRE_TOOL(tool);
    TempDir tmp;
    const auto fat = tmp.path() / "fat16.img";
    const auto ntfs = tmp.path() / "ntfs.img";
    const auto file = tmp.path() / "gone.bin";
    std::ofstream(file, std::ios::binary) << std::string(5000, 'x');
    for (const auto& img : {fat, ntfs}) {
        std::ofstream(img, std::ios::binary).flush();
        std::filesystem::resize_file(img, uint64_t{40} << 20);
    }
    const std::string tools = "MTOOLS_SKIP_CHECK=1 ";
    ASSERT_EQ(RunShell(tools + "mkfs.fat -F 16 " + Quote(fat.string()) + " >/dev/null && " + tools + "mcopy -i " +
                       Quote(fat.string()) + " " + Quote(file.string()) + " ::/ && " + tools + "mdel -i " +
                       Quote(fat.string()) + " ::/gone.bin")
                  .status,
              0);
    ASSERT_EQ(RunShell("mkntfs -F -Q -q " + Quote(ntfs.string()) + " >/dev/null 2>&1").status, 0);
    for (const auto& [img, as] : {std::pair{fat, "fat"}, std::pair{ntfs, "ntfs"}}) {
        SCOPED_TRACE(as);
        WriteAt(img, 0, std::vector<uint8_t>(512, 0));
        if (img == ntfs) WriteAt(img, std::filesystem::file_size(img) - 512, std::vector<uint8_t>(512, 0));
        const DriverRun r =
            ScanImage(Quote(img.string()) + " --start-sector 0 --scan-as " + as + " --mode deleted");
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_NE(r.err.find("Not a valid volume"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Advance without a boot sector finds what the lost-volume search finds:
// FAT32 of 512-byte to 2 KiB clusters whose first 64 KiB are zeroed (boot
// sector, its backup and the start of the first FAT), and FAT32, FAT16 and
// FAT12 whose boot sectors and the first two sectors of the second FAT are
// zeroed (the copies are then known by their entries). Every file is listed
// live and saved exact.
TEST(FatDamage, AdvanceRebuildsWhatTheLostVolumeSearchFinds) {
    for (const char* tool : {"mkfs.fat", "mcopy"}) REQUIRE_TOOL(tool);
    const struct {
        const char* options;
        uint32_t mib;
        bool firstSixtyFourKib;  // else the boot sectors and the second FAT's start
    } cases[] = {// Each FAT32 just past 65 525 clusters, so it stays FAT32 by its count.
                 {"-F 32 -s 1", 40, true}, {"-F 32 -s 2", 72, true}, {"-F 32 -s 4", 140, true},
                 {"-F 32 -s 1", 40, false}, {"-F 16", 40, false}, {"-F 12", 8, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.options) + (c.firstSixtyFourKib ? ", first 64 KiB zeroed" : ", second FAT's start zeroed"));
        TempDir tmp;
        Tree tree;
        const auto img = MakeTreeVolume(tmp.path(), c.options, c.mib, 5, 30, tree);
        ASSERT_FALSE(img.empty()) << "the volume could not be made";
        const auto boot = ReadAt(img, 0, 512);
        if (c.firstSixtyFourKib) {
            WriteAt(img, 0, std::vector<uint8_t>(64 << 10, 0));
        } else {
            const bool fat32 = Le(boot, 22, 2) == 0;
            const uint64_t spf = fat32 ? Le(boot, 36, 4) : Le(boot, 22, 2);
            WriteAt(img, 0, std::vector<uint8_t>(512, 0));
            if (fat32) WriteAt(img, 6 * 512, std::vector<uint8_t>(512, 0));
            WriteAt(img, (Le(boot, 14, 2) + spf) * 512, std::vector<uint8_t>(1024, 0));
        }
        const auto dest = tmp.path() / "saved";
        const DriverRun r = ScanImage(Quote(img.string()) + " --start-sector 0 --scan-as fat --mode advance --save " +
                                      Quote(dest.string()));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Saved 150 of 150"), std::string::npos) << r.err;
        size_t live = 0;
        for (size_t at = r.out.find("f\tlive\t"); at != std::string::npos; at = r.out.find("f\tlive\t", at + 1)) ++live;
        EXPECT_EQ(live, 150u) << r.out;
        if (std::filesystem::exists(dest)) ExpectSavedTree(dest, tree);
    }
}

// A FAT32 volume of 512-byte clusters full of files, formatted again with
// 4 KiB clusters: Advance finds the old folders' cluster size and data area
// from their "." entries, takes the FAT copy that marks them in use (the
// new format overwrote the first copy's start) and saves every old file
// exact.
TEST(FatDamage, AdvanceRecoversAVolumeFormattedAgainWithAnotherClusterSize) {
    for (const char* tool : {"mkfs.fat", "mcopy"}) REQUIRE_TOOL(tool);
    TempDir tmp;
    Tree tree;
    const auto img = MakeTreeVolume(tmp.path(), "-F 32 -s 1", 300, 5, 30, tree);
    ASSERT_FALSE(img.empty()) << "the volume could not be made";
    ASSERT_EQ(RunShell("mkfs.fat -F 32 -s 8 " + Quote(img.string()) + " >/dev/null").status, 0);
    ASSERT_EQ(ReadAt(img, 13, 1)[0], 8);
    const auto dest = tmp.path() / "saved";
    const DriverRun r = ScanImage(Quote(img.string()) + " --mode advance --log --save " + Quote(dest.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Saved 150 of 150"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("FAT 2 marks 5 of the 5 folders found in use"), std::string::npos) << r.err;
    if (std::filesystem::exists(dest)) ExpectSavedTree(dest, tree);
}

// A sound-looking boot sector with one field wrong: the cluster size (FAT16
// 4 -> 8 sectors with its first folder at cluster 2, or holding files only;
// FAT32 1 -> 2 with its backup boot sector intact and disagreeing), or the
// root-entry count (FAT16 512 -> 1024). Quick and Advance confirm the
// geometry by the root's folders and its files' chains, take the one they
// fit, log which, and save every file exact.
TEST(FatDamage, AWrongFieldInASoundLookingBootSectorIsNotBelieved) {
    for (const char* tool : {"mkfs.fat", "mcopy"}) REQUIRE_TOOL(tool);
    const struct {
        const char* what;
        const char* options;
        uint32_t mib;
        bool folder;                 // a folder "first" at cluster 2, with a file
        size_t at;                   // the field written over
        std::vector<uint8_t> value;  // with this
        const char* logged;
    } cases[] = {
        {"FAT16 cluster size, a folder at cluster 2", "-F 16 -s 4", 40, true, 13, {8},
         "4 sectors per cluster and 512 root entries fits 1 folder and 2 files: it is used."},
        {"FAT16 cluster size, files only", "-F 16 -s 4", 40, false, 13, {8},
         "4 sectors per cluster and 512 root entries fits 0 folders and 2 files: it is used."},
        {"FAT32 cluster size, backup intact", "-F 32 -s 1", 64, false, 13, {2},
         "the backup boot sector, which gives 1 sector per cluster, fits 0 folders and 2 files: the backup boot "
         "sector is believed."},
        {"FAT16 root entries", "-F 16 -s 4", 40, true, 17, {0x00, 0x04},
         "4 sectors per cluster and 512 root entries fits 1 folder and 2 files: it is used."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const auto img = tmp.path() / "volume.img";
        std::ofstream(img, std::ios::binary).flush();
        std::filesystem::resize_file(img, uint64_t{c.mib} << 20);
        Tree tree{{"a.bin", Pattern(9000, 1)}, {"b.bin", Pattern(70000, 2)}};
        if (c.folder) tree["first/c.bin"] = Pattern(20000, 3);
        for (const auto& [path, bytes] : tree)
            std::ofstream(tmp.path() / std::filesystem::path(path).filename(), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const std::string tools = "MTOOLS_SKIP_CHECK=1 ";
        const std::string on = " -i " + Quote(img.string()) + " ";
        const std::string from = Quote(tmp.path().string()) + "/";
        ASSERT_EQ(RunShell(tools + "mkfs.fat " + c.options + " " + Quote(img.string()) + " >/dev/null && " +
                           (c.folder ? tools + "mmd" + on + "::/first && " + tools + "mcopy" + on + from +
                                           "c.bin ::/first/ && "
                                     : std::string()) +
                           tools + "mcopy" + on + from + "a.bin " + from + "b.bin ::/")
                      .status,
                  0);
        WriteAt(img, c.at, c.value);
        for (const char* mode : {"quick", "advance"}) {
            SCOPED_TRACE(mode);
            const auto dest = tmp.path() / (std::string("saved-") + mode);
            const DriverRun r = ScanImage(Quote(img.string()) + " --mode " + mode + " --log --save " +
                                          Quote(dest.string()));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
            if (std::filesystem::exists(dest)) ExpectSavedTree(dest, tree);
        }
    }
}

// SMALL.TXT's entry pointed at B70K.BIN's first cluster (fsck.fat: they
// share clusters): B70K.BIN is saved exact, SMALL.TXT is saved without the
// cluster it shares (partly recovered, exit 1) and the log names the
// cluster and the other file, on FAT16 and FAT32, in Quick and Advance.
TEST(FatDamage, CrossLinkedFilesArePartlyRecovered) {
    for (const char* tool : {"mkfs.fat", "mcopy", "fsck.fat"}) REQUIRE_TOOL(tool);
    for (const auto& [options, mib] : {std::pair<std::string, uint32_t>{"-F 16", 40}, {"-F 32", 64}}) {
        SCOPED_TRACE(options);
        TempDir tmp;
        const auto img = tmp.path() / "volume.img";
        std::ofstream(img, std::ios::binary).flush();
        std::filesystem::resize_file(img, uint64_t{mib} << 20);
        const Tree tree{{"B70K.BIN", Pattern(70000, 7)}, {"SMALL.TXT", {'s', 'm', 'a', 'l', 'l', '\n'}}};
        for (const auto& [path, bytes] : tree)
            std::ofstream(tmp.path() / path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const std::string tools = "MTOOLS_SKIP_CHECK=1 ";
        const std::string from = Quote(tmp.path().string()) + "/";
        ASSERT_EQ(RunShell(tools + "mkfs.fat " + options + " " + Quote(img.string()) + " >/dev/null && " + tools +
                           "mcopy -i " + Quote(img.string()) + " " + from + "B70K.BIN " + from + "SMALL.TXT ::/")
                      .status,
                  0);
        // The root's entries: SMALL.TXT gets B70K.BIN's first cluster.
        const auto boot = ReadAt(img, 0, 512);
        const bool fat32 = Le(boot, 22, 2) == 0;
        const uint64_t spc = boot[13];
        const uint64_t fats = Le(boot, 14, 2) + 2ull * (fat32 ? Le(boot, 36, 4) : Le(boot, 22, 2));
        const uint64_t root = fat32 ? fats + (Le(boot, 44, 4) - 2) * spc : fats;
        const auto entries = ReadAt(img, root * 512, 512);
        std::vector<uint8_t> bigCluster;
        uint64_t smallAt = 0;
        for (size_t at = 0; at + 32 <= entries.size(); at += 32) {
            const std::string name(entries.begin() + static_cast<std::ptrdiff_t>(at),
                                   entries.begin() + static_cast<std::ptrdiff_t>(at + 11));
            if (name == "B70K    BIN") bigCluster = {entries[at + 20], entries[at + 21], entries[at + 26], entries[at + 27]};
            if (name == "SMALL   TXT") smallAt = root * 512 + at;
        }
        ASSERT_TRUE(!bigCluster.empty() && smallAt != 0);
        WriteAt(img, smallAt + 20, {bigCluster[0], bigCluster[1]});
        WriteAt(img, smallAt + 26, {bigCluster[2], bigCluster[3]});
        const uint32_t shared = Le(bigCluster, 2, 2) | (Le(bigCluster, 0, 2) << 16);
        ASSERT_NE(RunShell("fsck.fat -n " + Quote(img.string())).output.find("share clusters"), std::string::npos);
        for (const char* mode : {"quick", "advance"}) {
            SCOPED_TRACE(mode);
            const auto dest = tmp.path() / (std::string("saved-") + mode);
            const DriverRun r = ScanImage(Quote(img.string()) + " --mode " + mode + " --log --save " +
                                          Quote(dest.string()));
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("Saved 2 of 2 file(s), 1 partially recovered"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("SMALL.TXT: cluster " + std::to_string(shared) + " is also claimed by B70K.BIN"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(SavedAs(dest / "B70K.BIN", tree.at("B70K.BIN")));
            // None of the shared cluster's bytes: SMALL.TXT owns no other.
            EXPECT_EQ(std::filesystem::file_size(dest / "SMALL.TXT"), 0u);
        }
    }
}

}  // namespace fat_damage
}  // namespace morvane::test
