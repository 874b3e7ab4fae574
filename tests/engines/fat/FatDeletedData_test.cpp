// Deleted files on FAT volumes made by mkfs.fat + mtools: a deleted file's
// chain is gone from the FAT, and the clusters it held may belong to live
// files now. What a live chain owns is never saved as the deleted file's:
// it is passed over (a guess, so partly recovered), and a deleted file whose
// first cluster a live file took has lost its data. Checked against the
// Sleuth Kit's icat, which reads deleted files by the same rule.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "FatTestSupport.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"
#include "engines/fat/FatData.h"
#include "engines/fat/FatEngineContext.h"
#include "scan/ItemData.h"

namespace morvane::test {
// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace fat_deleted_data {

void WriteFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The inode fls -r -d -p gives a deleted path (mtools' deleted names start
// with '_' there), or empty.
std::string DeletedInode(const std::filesystem::path& img, const std::string& path) {
    std::istringstream in(RunShell("fls -r -d -p " + Quote(img.string())).output);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.substr(tab + 1) != path) continue;
        const size_t star = line.find("* ");
        if (star == std::string::npos) continue;
        return line.substr(star + 2, line.find(':', star) - star - 2);
    }
    return {};
}

std::vector<uint8_t> Icat(const std::filesystem::path& img, const std::string& inode) {
    const std::string text = RunShell("icat " + Quote(img.string()) + " " + inode).output;
    return {text.begin(), text.end()};
}

struct Kind {
    const char* name;
    const char* mkfs;  // mkfs.fat options
    uint32_t clusterBytes;
};

// A volume where D/frag.bin was written into the gap left by b.bin (between
// a.bin and c.bin, so that it runs on after c.bin) and then deleted, and
// D/solo.bin was written whole into free space and deleted. With `reuse`,
// new.bin is then written into the gap: it takes frag.bin's first cluster.
// The FAT32 next-free hint is cleared before each write, so that mtools
// allocates from the volume's start as FAT16 does.
struct Volume {
    std::filesystem::path img;
    std::vector<uint8_t> frag, solo;
};

Volume MakeVolume(const std::filesystem::path& dir, const Kind& k, bool reuse, std::string& why) {
    Volume v;
    const uint32_t cb = k.clusterBytes;
    v.frag = Pattern(5 * cb + 100, 4);
    v.solo = Pattern(2 * cb + 7, 9);
    WriteFile(dir / "a.bin", Pattern(3 * cb, 1));
    WriteFile(dir / "b.bin", Pattern(3 * cb, 2));
    WriteFile(dir / "c.bin", Pattern(3 * cb, 3));
    WriteFile(dir / "frag.bin", v.frag);
    WriteFile(dir / "solo.bin", v.solo);
    WriteFile(dir / "new.bin", Pattern(cb / 2, 5));
    v.img = dir / "volume.img";
    const std::string i = " -i " + Quote(v.img.string()) + " ";
    const std::string hint = "printf '\\377\\377\\377\\377' | dd of=" + Quote(v.img.string()) +
                             " bs=1 seek=1004 conv=notrunc 2>/dev/null";
    const std::string fat32Hint = std::string(k.name) == "FAT32" ? " && " + hint : "";
    const std::string d = Quote(dir.string()) + "/";
    const CommandRun r = RunShell("export MTOOLS_SKIP_CHECK=1; truncate -s 40M " + Quote(v.img.string()) +
                                  " && mkfs.fat " + k.mkfs + " " + Quote(v.img.string()) + " >/dev/null && mmd" + i +
                                  "::D && mcopy" + i + d + "a.bin " + d + "b.bin " + d + "c.bin :: && mdel" + i +
                                  "::b.bin" + fat32Hint + " && mcopy" + i + d + "frag.bin ::D/frag.bin && mcopy" + i +
                                  d + "solo.bin ::D/solo.bin && mdel" + i + "::D/frag.bin ::D/solo.bin" +
                                  (reuse ? fat32Hint + " && mcopy" + i + d + "new.bin ::new.bin" : std::string()));
    if (r.status != 0) {
        why = r.output;
        return {};
    }
    return v;
}

const FoundEntry* Find(const std::vector<FoundEntry>& entries, const std::string& path) {
    for (const auto& e : entries)
        if (e.path == path) return &e;
    return nullptr;
}

// The bytes the saver would copy for an item: its layout's clusters, cut to its size.
std::vector<uint8_t> LayoutBytes(FatRun& run, const FoundItem& item, const ItemLayout& layout) {
    std::vector<uint8_t> out;
    const size_t cb = size_t{run.ctx()->SectorsPerCluster} * 512;
    std::vector<uint8_t> buf(cb);
    for (uint32_t c : layout.clusters) {
        if (!run.ctx()->ReadClusterSectors(c, 0, run.ctx()->SectorsPerCluster, buf.data())) break;
        out.insert(out.end(), buf.begin(), buf.end());
    }
    if (out.size() > item.size) out.resize(static_cast<size_t>(item.size));
    return out;
}

class FatDeletedData : public ::testing::TestWithParam<Kind> {};

// A fragmented deleted file comes back with its own bytes (as icat reads
// it), partly recovered because the clusters past the live file's are a
// guess; a deleted file written whole into free space is recovered; one
// whose first cluster a live file took has nothing saved, and the note says
// its data is gone. Quick, Deleted and Advance read alike.
TEST_P(FatDeletedData, ClustersOfLiveChainsAreNotTheDeletedFiles) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel", "mmd", "fls", "icat"}) REQUIRE_TOOL(tool);
    const Kind& k = GetParam();
    for (const bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "first cluster reused" : "gap");
        TempDir tmp;
        std::string why;
        const Volume v = MakeVolume(tmp.path(), k, reuse, why);
        ASSERT_FALSE(v.img.empty()) << why;
        const std::string inode = DeletedInode(v.img, "D/_rag.bin");
        ASSERT_FALSE(inode.empty());
        if (!reuse) {
            ASSERT_EQ(Icat(v.img, inode), v.frag) << "the peer reads the fragment otherwise";
        }

        for (const int mode : {SCAN_QUICK, SCAN_DELETED, SCAN_ADVANCED}) {
            SCOPED_TRACE(mode);
            FatRun run(v.img, NODE_VOLUME_IMAGE, k.name == std::string("FAT32") ? 2 : 1);
            run.app().scan.m_nScanMode = mode;
            ASSERT_EQ(run.engine().InitContext(), 1);
            if (mode == SCAN_QUICK) run.engine().QuickScan(0);
            else run.engine().AdvancedScan(mode == SCAN_DELETED ? 1 : 0);
            const auto entries = run.Entries();
            const std::unique_ptr<ItemDataReader> data = run.engine().ItemData();

            const FoundEntry* frag = Find(entries, "D/Xrag.bin");
            ASSERT_NE(frag, nullptr);
            const ItemLayout fragLayout = data->Layout(frag->item, false);
            if (reuse) {
                EXPECT_TRUE(fragLayout.clusters.empty());
                EXPECT_NE(fragLayout.guessed.find("data is gone"), std::string::npos) << fragLayout.guessed;
            } else {
                EXPECT_EQ(LayoutBytes(run, frag->item, fragLayout), v.frag);
                EXPECT_NE(fragLayout.guessed.find("a guess"), std::string::npos) << fragLayout.guessed;
            }
            const FoundEntry* solo = Find(entries, "D/Xolo.bin");
            ASSERT_NE(solo, nullptr);
            const ItemLayout soloLayout = data->Layout(solo->item, false);
            EXPECT_EQ(LayoutBytes(run, solo->item, soloLayout), v.solo);
            EXPECT_TRUE(soloLayout.guessed.empty()) << soloLayout.guessed;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatDeletedData,
                         ::testing::Values(Kind{"FAT16", "-F 16 -s 4", 2048}, Kind{"FAT32", "-F 32 -s 1", 512}),
                         [](const auto& i) { return std::string(i.param.name); });

// As the user sees it: the fragment saved with its own bytes but counted
// partly recovered with the reason in the log, exit 1; with its first
// cluster reused, listed as overwritten and no other file's bytes under
// its name.
TEST(FatDeletedDataSaved, PartlyRecoveredWithTheReason) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel", "mmd"}) REQUIRE_TOOL(tool);
    for (const bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "first cluster reused" : "gap");
        TempDir tmp;
        std::string why;
        const Volume v = MakeVolume(tmp.path(), Kind{"FAT16", "-F 16 -s 4", 2048}, reuse, why);
        ASSERT_FALSE(v.img.empty()) << why;
        const auto out = tmp.path() / "out";
        const DriverRun r = RunDriverBinary(
            SCAN_IMAGE_PATH, Quote(v.img.string()) + " --mode deleted --log --save " + Quote(out.string()));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string log = r.err;  // --log writes the run's log to stderr
        EXPECT_NE(log.find(reuse ? "data is gone" : "a guess"), std::string::npos) << log;
        EXPECT_NE(log.find("[Partially Recovered]"), std::string::npos);
        EXPECT_EQ(log.find("Recorded file size is impossible"), std::string::npos) << log;
        // The listing says which deleted file has nothing of its own left.
        EXPECT_NE(r.out.find(std::string("f\t") + (reuse ? "overwritten" : "deleted") + "\t" +
                             std::to_string(v.frag.size()) + "\tD/Xrag.bin\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("f\tdeleted\t" + std::to_string(v.solo.size()) + "\tD/Xolo.bin\n"), std::string::npos)
            << r.out;
        const auto saved = ReadAt(out / "D" / "Xrag.bin", 0, v.frag.size());
        if (reuse) {
            EXPECT_EQ(std::filesystem::file_size(out / "D" / "Xrag.bin"), 0u);
        } else {
            EXPECT_EQ(saved, v.frag);
        }
        EXPECT_EQ(ReadAt(out / "D" / "Xolo.bin", 0, v.solo.size()), v.solo);
    }
}

// A folder of 40 photos copied in one by one, so that its directory grew
// into a new cluster after every few files (11 clusters apart on 512-byte
// clusters), then deleted with mdeltree: every deleted photo is listed in the
// deleted folder by its long name (pieces that straddle two of its clusters
// rejoined) with its own bytes, in Quick, Deleted and Advance alike. fls
// lists the 40 too (some under its orphan folder).
TEST_P(FatDeletedData, DeletedFolderWhoseClustersLieApart) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdeltree", "fls"}) REQUIRE_TOOL(tool);
    const Kind& k = GetParam();
    TempDir tmp;
    const auto img = tmp.path() / "volume.img";
    const bool fat32 = k.name == std::string("FAT32");
    std::string script = "export MTOOLS_SKIP_CHECK=1; truncate -s " + std::string(fat32 ? "40M " : "24M ") +
                         Quote(img.string()) + " && mkfs.fat " + (fat32 ? "-F 32" : "-F 16") + " -s 1 " +
                         Quote(img.string()) + " >/dev/null && mmd -i " + Quote(img.string()) + " ::PHOTOS";
    std::map<std::string, std::vector<uint8_t>> photos;
    for (int i = 1; i <= 40; ++i) {
        const std::string name = "Photo number " + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".jpg";
        photos[name] = Pattern(1200 + static_cast<size_t>(i), static_cast<uint32_t>(100 + i));
        WriteFile(tmp.path() / name, photos[name]);
        script += " && mcopy -i " + Quote(img.string()) + " " + Quote((tmp.path() / name).string()) + " " +
                  Quote("::PHOTOS/" + name);
    }
    script += " && mdeltree -i " + Quote(img.string()) + " ::PHOTOS";
    const CommandRun made = RunShell(script);
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(std::atoi(RunShell("fls -r -d " + Quote(img.string()) + " | grep -ci 'hoto.*jpg'").output.c_str()), 40);

    for (const int mode : {SCAN_QUICK, SCAN_DELETED, SCAN_ADVANCED}) {
        SCOPED_TRACE(mode);
        FatRun run(img, NODE_VOLUME_IMAGE, fat32 ? 2 : 1);
        run.app().scan.m_nScanMode = mode;
        ASSERT_EQ(run.engine().InitContext(), 1);
        if (mode == SCAN_QUICK) run.engine().QuickScan(0);
        else run.engine().AdvancedScan(mode == SCAN_DELETED ? 1 : 0);
        std::set<std::string> listed;
        for (const auto& e : run.Entries()) {
            if (e.folder() || e.path.rfind("XHOTOS/", 0) != 0) continue;
            const std::string name = e.path.substr(7);
            listed.insert(name);
            ASSERT_TRUE(photos.count(name)) << e.path;
            EXPECT_TRUE(e.deleted()) << e.path;
            const SavedItem saved = SaveEntry(run.engine(), e);
            EXPECT_TRUE(saved.whole) << e.path;
            EXPECT_EQ(saved.bytes, photos[name]) << e.path;
        }
        EXPECT_EQ(listed.size(), photos.size());
    }
}

// Gives each empty file of the FAT32 folder at cluster `folder` (followed
// along its chain) a data cluster of its own past the folder's last one,
// holding `data(n)` for the n-th file: the folder's clusters then lie
// together and its files after them, which mtools cannot lay out. The data
// per file, in entry order.
std::vector<std::vector<uint8_t>> GiveEmptyFilesData(const std::filesystem::path& img, uint32_t folder) {
    std::vector<uint8_t> d = ReadAt(img, 0, static_cast<size_t>(std::filesystem::file_size(img)));
    auto le16 = [&](size_t at) { return uint32_t{d[at]} | uint32_t{d[at + 1]} << 8; };
    auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
    auto put16 = [&](size_t at, uint32_t v) {
        d[at] = static_cast<uint8_t>(v);
        d[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    const size_t fat = size_t{le16(14)} * 512, fatBytes = size_t{le32(36)} * 512;
    const size_t copies = d[16];
    const size_t data = fat + copies * fatBytes;
    const size_t cb = size_t{d[13]} * 512;
    auto at = [&](uint32_t c) { return data + size_t{c - 2} * cb; };
    std::vector<uint32_t> chain;
    for (uint32_t c = folder; c >= 2 && c < 0x0FFFFFF8 && chain.size() < 100000; c = le32(fat + 4 * c) & 0x0FFFFFFF)
        chain.push_back(c);
    std::vector<std::vector<uint8_t>> written;
    uint32_t next = chain.back() + 1;
    for (const uint32_t c : chain)
        for (size_t e = at(c); e < at(c) + cb && d[e] != 0; e += 32) {
            if (d[e + 11] == 0x0F || d[e] == '.' || d[e] == 0xE5 || le32(e + 28) != 0) continue;
            std::vector<uint8_t> bytes = Pattern(100 + written.size() % 300, static_cast<uint32_t>(written.size() + 7));
            put16(e + 26, next & 0xFFFF);
            put16(e + 20, next >> 16);
            put32(e + 28, static_cast<uint32_t>(bytes.size()));
            std::copy(bytes.begin(), bytes.end(), d.begin() + static_cast<std::ptrdiff_t>(at(next)));
            for (size_t k = 0; k < copies; ++k) put32(fat + k * fatBytes + 4 * size_t{next}, 0x0FFFFFFF);
            written.push_back(std::move(bytes));
            ++next;
        }
    // The free count and next-free hint of the information sector: unknown.
    const size_t info = size_t{le16(48)} * 512;
    put32(info + 488, 0xFFFFFFFF);
    put32(info + 492, 0xFFFFFFFF);
    WriteAt(img, 0, d);
    return written;
}

// A deleted FAT32 folder whose directory is its first cluster and a run of
// clusters far on (a large file written into it first, then many files
// without data, which mtools places after the large one; each file is then
// given data of its own behind the run). Where the walk cannot join the run,
// Advance shows each of its clusters as a folder of its own; the last one,
// which holds one entry behind the long-name pieces it begins with, is no
// less a folder's. Every file is listed with its bytes.
TEST(FatDeletedFolders, AdvanceKeepsTheLastClusterOfAFolderFarOn) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdeltree", "fsck.fat"}) REQUIRE_TOOL(tool);
    TempDir tmp;
    const auto img = tmp.path() / "volume.img";
    WriteFile(tmp.path() / "big.bin", Pattern(600 * 512, 3));
    std::filesystem::create_directories(tmp.path() / "files");
    // 2 long-name entries and a short one each, 5 1/3 files to a 512-byte
    // cluster: 301 files leave one file in the folder's last cluster.
    constexpr int kFiles = 301;
    for (int i = 1; i <= kFiles; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "a longer file name %04d.txt", i);
        WriteFile(tmp.path() / "files" / name, {});
    }
    const std::string i = " -i " + Quote(img.string()) + " ";
    CommandRun made = RunShell("export MTOOLS_SKIP_CHECK=1; truncate -s 40M " + Quote(img.string()) +
                               " && mkfs.fat -F 32 -s 1 " + Quote(img.string()) + " >/dev/null && mmd" + i +
                               "::D && mcopy" + i + Quote((tmp.path() / "big.bin").string()) + " ::D/ && mcopy" + i +
                               Quote((tmp.path() / "files").string()) + "/* ::D/");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::vector<std::vector<uint8_t>> data = GiveEmptyFilesData(img, 3);
    ASSERT_EQ(data.size(), size_t{kFiles});
    made = RunShell("fsck.fat -n " + Quote(img.string()) + " 2>&1");
    ASSERT_EQ(made.status, 0) << "the writer left the volume consistent: " << made.output;
    made = RunShell("export MTOOLS_SKIP_CHECK=1; mdeltree" + i + "::D");
    ASSERT_EQ(made.status, 0) << made.output;

    FatRun run(img, NODE_VOLUME_IMAGE, 2);
    run.app().scan.m_nScanMode = SCAN_ADVANCED;
    ASSERT_EQ(run.engine().InitContext(), 1);
    run.engine().AdvancedScan(0);
    // Names whose first long-name piece lies in the cluster before may lose
    // their tail: the file's number is enough to know it.
    std::map<int, std::vector<uint8_t>> listed;
    for (const auto& e : run.Entries()) {
        const size_t at = e.path.find("file name ");
        if (e.folder() || at == std::string::npos) continue;
        const int n = std::atoi(e.path.c_str() + at + 10);
        ASSERT_TRUE(n >= 1 && n <= kFiles) << e.path;
        EXPECT_TRUE(e.deleted()) << e.path;
        const SavedItem saved = SaveEntry(run.engine(), e);
        listed[n] = saved.bytes;
    }
    EXPECT_EQ(listed.size(), size_t{kFiles});
    for (int n = 1; n <= kFiles; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(listed.count(n));
        EXPECT_EQ(listed[n], data[static_cast<size_t>(n - 1)]);
    }
}

}  // namespace fat_deleted_data
}  // namespace morvane::test
