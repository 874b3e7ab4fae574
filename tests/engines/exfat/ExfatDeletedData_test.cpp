// Deleted files on exFAT volumes that mkfs.exfat made and exfat-fuse filled
// with files written in turns (so their clusters interleave). Deleting
// clears a file's bits in the allocation bitmap; exfat-fuse also frees its
// FAT chain, Windows leaves it (done here by our own small writer: the
// set's in-use bits and the bitmap bits cleared, the FAT untouched). What
// the bitmap gives to a live file is never saved as a deleted file's, and a
// live chain that runs into a deleted file's clusters ends there.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "ExfatTestSupport.h"
#include "FileBytes.h"
#include "ScanImageDriver.h"
#include "formats/ExfatDirectory.h"
#include "platform/Text.h"
#include "scan/ItemData.h"

namespace morvane::test {
// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace exfat_deleted_data {

std::vector<uint8_t> Random(uint32_t seed, size_t n) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

constexpr uint32_t kClusterKib = 4;
constexpr size_t kCb = kClusterKib * 1024;

// The image's bytes with the volume's layout, for the edits below.
class Image {
public:
    explicit Image(const std::filesystem::path& p) : m_path(p), m_bytes(ReadBytes(p)) {}
    uint64_t SectorBytes() const { return uint64_t{1} << m_bytes[108]; }
    uint64_t ClusterAt(uint64_t c) const {
        return bytes::Le32(m_bytes, 88) * SectorBytes() + (c - 2) * (SectorBytes() << m_bytes[109]);
    }
    size_t FatAt(uint64_t c) const { return static_cast<size_t>(bytes::Le32(m_bytes, 80) * SectorBytes() + 4 * c); }
    uint32_t Fat(uint64_t c) const { return bytes::Le32(m_bytes, FatAt(c)); }
    void SetFat(uint64_t c, uint32_t v) { bytes::PutLe32(std::span<uint8_t>(m_bytes), FatAt(c), v); }
    // The chain from c as the FAT gives it.
    std::vector<uint64_t> Chain(uint64_t c) const {
        std::vector<uint64_t> out;
        while (c >= 2 && c != 0xFFFFFFFFu && out.size() < 4096) {
            out.push_back(c);
            c = Fat(c);
        }
        return out;
    }
    // The bitmap's byte offset (the root's bitmap entry).
    size_t Bitmap() const {
        const uint64_t root = ClusterAt(bytes::Le32(m_bytes, 96));
        for (uint64_t p = root;; p += 32)
            if (m_bytes[p] == 0x81) return static_cast<size_t>(ClusterAt(bytes::Le32(m_bytes, p + 20)));
    }
    void SetUsed(uint64_t c, bool used) {
        uint8_t& b = m_bytes[Bitmap() + (c - 2) / 8];
        const uint8_t bit = static_cast<uint8_t>(1u << ((c - 2) % 8));
        b = used ? (b | bit) : (b & ~bit);
    }
    // Deletes the set whose stream names firstCluster in the folder at
    // dirCluster as Windows does: its entries' in-use bits and its clusters'
    // bitmap bits cleared, its FAT chain left.
    void DeleteLeavingChain(uint64_t dirCluster, uint64_t firstCluster) {
        const uint64_t dir = ClusterAt(dirCluster);
        for (uint64_t p = dir; p < dir + kCb; p += 32) {
            if (m_bytes[p] != 0x85 || bytes::Le32(m_bytes, p + 32 + 20) != firstCluster) continue;
            for (uint64_t e = 0; e <= m_bytes[p + 1]; ++e) m_bytes[p + 32 * e] &= 0x7F;
            for (uint64_t c : Chain(firstCluster)) SetUsed(c, false);
            return;
        }
        ADD_FAILURE() << "no set names cluster " << firstCluster;
    }
    void Save() { WriteBytes(m_path, m_bytes); }

private:
    std::filesystem::path m_path;
    std::vector<uint8_t> m_bytes;
};

// The bytes icat reads for a deleted path fls -r -d -p lists.
std::vector<uint8_t> IcatDeleted(const std::filesystem::path& image, const std::string& path) {
    const std::string fls = RunShell("fls -r -d -p " + Quote(image.string())).output;
    const size_t at = fls.find(":\t" + path + "\n");
    const size_t from = fls.rfind(' ', at);
    if (at == std::string::npos || from == std::string::npos) return {};
    const std::string text =
        RunShell("icat " + Quote(image.string()) + " " + fls.substr(from + 1, at - from - 1)).output;
    return {text.begin(), text.end()};
}

std::map<std::string, ExfatFound> Scan(ExfatRun& run, bool advance) {
    EXPECT_EQ(advance ? exfat::ExfatAdvancedScan(run.ctx(), 0) : exfat::ExfatQuickScan(run.ctx(), 0), 1);
    std::map<std::string, ExfatFound> out;
    for (const auto& f : run.Entries()) out[f.path.substr(f.path.rfind('/') + 1)] = f;
    return out;
}

// The bytes the saver copies for an item (its layout's clusters, cut to
// its size) and the layout's note.
std::pair<std::vector<uint8_t>, std::string> Saved(ExfatRun& run, const ExfatFound& f) {
    const ItemLayout layout = run.engine().ItemData()->Layout(f.item, f.folderDeleted);
    std::vector<uint8_t> out, cluster(kCb);
    for (uint32_t c : layout.clusters) {
        if (!run.ctx()->ReadClusterSectors(c, 0, kCb / 512, cluster.data())) break;
        out.insert(out.end(), cluster.begin(), cluster.end());
    }
    out.resize(std::min<size_t>(out.size(), static_cast<size_t>(f.item.size)));
    return {out, layout.guessed};
}

// A fragmented deleted file, its clusters between a live file's: with its
// chain kept (Windows) it is read along the chain, whole; with its chain
// freed (exfat-fuse) the clusters the live file holds are passed over, a
// guess, so partly recovered; with its first cluster taken by a later file
// nothing is saved, the note says its data is gone and the file is told
// overwritten. Quick and Advance
// alike; the bytes are icat's where it reads the file.
TEST(ExfatDeletedData, ClustersTheBitmapGivesToLiveFilesAreNotTheDeletedFiles) {
    REQUIRE_TOOL("fls");
    REQUIRE_TOOL("icat");
    const std::vector<uint8_t> a = Random(1, 6 * kCb + 100), b = Random(2, 6 * kCb);
    struct Case {
        const char* name;
        bool chainKept, reuse;
        const char* note;  // in the deleted file's note; empty: none
    };
    const Case cases[] = {
        {"chain kept", true, false, ""},
        {"chain freed", false, false, "a guess"},
        {"first cluster reused", false, true, "data is gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string why;
        const auto image = MakeExfatInTurns(dir.path(), 16, kClusterKib, {{"D/a.bin", a, !c.chainKept}, {"D/b.bin", b}},
                                            why);
        if (image.empty()) {
            SKIP_UNLESS_CI() << why;
        }
        if (c.chainKept) {
            ExfatRun run(image);
            const auto found = Scan(run, false);
            Image img(image);
            img.DeleteLeavingChain(found.at("D").item.start, found.at("a.bin").item.start);
            img.Save();
        }
        if (c.reuse) {
            ASSERT_TRUE(WriteExfatInTurns(image, kClusterKib, {{"new.bin", Random(3, 100)}}, why)) << why;
        }
        for (const bool advance : {false, true}) {
            SCOPED_TRACE(advance ? "Advance" : "Quick");
            ExfatRun run(image);
            const auto found = Scan(run, advance);
            ASSERT_TRUE(found.count("a.bin"));
            EXPECT_TRUE(found.at("a.bin").deleted());
            const auto [data, note] = Saved(run, found.at("a.bin"));
            if (c.reuse) {
                EXPECT_TRUE(data.empty());
            } else {
                EXPECT_EQ(data, a);
            }
            if (*c.note) {
                EXPECT_NE(note.find(c.note), std::string::npos) << note;
            } else {
                EXPECT_TRUE(note.empty()) << note;
            }
            EXPECT_EQ(Saved(run, found.at("b.bin")).first, b);
            // After the scan, the file with nothing of its own left is told
            // overwritten; the others stay only deleted.
            run.engine().MarkOverwrittenItems();
            for (const auto& f : run.Entries()) {
                if (f.path.ends_with("/a.bin")) {
                    EXPECT_EQ((f.item.flags & FOUND_FLAG_OVERWRITTEN) != 0, c.reuse) << f.path;
                } else {
                    EXPECT_EQ(f.item.flags & FOUND_FLAG_OVERWRITTEN, 0) << f.path;
                }
            }
        }
        if (!c.reuse) {
            EXPECT_EQ(IcatDeleted(image, "D/a.bin"), a) << "the peer reads it otherwise";
        }
    }
}

// A live file whose FAT entry was bent into a deleted file's chain (which
// Windows left in the FAT): its chain no longer fits its size, and it ends
// before the first cluster the bitmap marks free, never taking the deleted
// file's bytes. The log names the broken chain, not an impossible size.
TEST(ExfatDeletedData, LiveChainEndsWhereItRunsIntoAFreeCluster) {
    const std::vector<uint8_t> b = Random(4, 4 * kCb), c = Random(5, 3 * kCb);
    TempDir dir;
    std::string why;
    const auto image = MakeExfatInTurns(dir.path(), 16, kClusterKib, {{"b.bin", b}, {"c.bin", c}}, why);
    if (image.empty()) {
        SKIP_UNLESS_CI() << why;
    }
    {
        ExfatRun run(image);
        const auto found = Scan(run, false);
        const uint64_t bFirst = found.at("b.bin").item.start;
        Image img(image);
        const uint64_t cFirst = found.at("c.bin").item.start;
        img.DeleteLeavingChain(bytes::Le32(ReadBytes(image), 96), cFirst);
        img.SetFat(bFirst, img.Fat(cFirst));  // b's first cluster leads into c's second
        img.Save();
    }
    for (const bool advance : {false, true}) {
        SCOPED_TRACE(advance ? "Advance" : "Quick");
        ExfatRun run(image);
        const auto found = Scan(run, advance);
        const auto [data, note] = Saved(run, found.at("b.bin"));
        EXPECT_EQ(data, std::vector<uint8_t>(b.begin(), b.begin() + kCb)) << "b's first cluster only";
        EXPECT_NE(note.find("marks free"), std::string::npos) << note;
    }
    const auto out = dir.path() / "out";
    const DriverRun r = RunDriverBinary(SCAN_IMAGE_PATH,
                                        Quote(image.string()) + " --mode quick --log --save " + Quote(out.string()));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("marks free"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Recorded file size is impossible"), std::string::npos) << r.err;
    EXPECT_EQ(ReadBytes(out / "b.bin"), std::vector<uint8_t>(b.begin(), b.begin() + kCb));
}

// Two fragmented files written in turns, both deleted by exfat-fuse, which
// frees their chains: their entries still say the clusters were chained, so
// the free clusters after each first one are a guess (here a wrong one:
// they interleave), never saved as recovered. The peer reads the same
// consecutive clusters.
TEST(ExfatDeletedData, ChainedFileWhoseChainIsGoneIsAGuess) {
    REQUIRE_TOOL("fls");
    REQUIRE_TOOL("icat");
    const std::vector<uint8_t> a = Random(6, 3 * kCb), b = Random(7, 3 * kCb);
    TempDir dir;
    std::string why;
    const auto image = MakeExfatInTurns(dir.path(), 16, kClusterKib, {{"a.bin", a, true}, {"b.bin", b, true}}, why);
    if (image.empty()) SKIP_UNLESS_CI() << why;
    for (const bool advance : {false, true}) {
        SCOPED_TRACE(advance ? "Advance" : "Quick");
        ExfatRun run(image);
        const auto found = Scan(run, advance);
        for (const char* name : {"a.bin", "b.bin"}) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(found.count(name));
            ASSERT_TRUE(found.at(name).item.flags & FOUND_FLAG_FAT_CHAIN);
            const auto [data, note] = Saved(run, found.at(name));
            EXPECT_NE(note.find("a guess"), std::string::npos) << note;
            EXPECT_NE(data, std::string(name) == "a.bin" ? a : b) << "the clusters interleave";
            EXPECT_EQ(data, IcatDeleted(image, name)) << "the peer reads the same clusters";
        }
    }
}

// A deleted file whose bytes are 32-byte records that each look like a file
// name entry: its clusters pass a census of entry types, but no entry set
// with a checksum that agrees lies in them, so neither Deleted Recovery nor
// Advance lists them as (empty) lost folders; the file itself is listed
// deleted, with the bytes icat reads.
TEST(ExfatDeletedData, FileDataOfARegularPatternIsNoLostFolder) {
    REQUIRE_TOOL("fls");
    REQUIRE_TOOL("icat");
    std::vector<uint8_t> pattern(16 * kCb, 0);
    for (size_t i = 0; i < pattern.size(); i += 32) {
        pattern[i] = 0xC1;
        pattern[i + 2] = 'A';
    }
    const std::vector<uint8_t> kept = Random(9, 700);
    TempDir dir;
    std::string why;
    const auto image = MakeExfatInTurns(dir.path(), 16, kClusterKib,
                                        {{"pattern.bin", pattern, true}, {"keep/a.txt", kept}}, why);
    if (image.empty()) SKIP_UNLESS_CI() << why;
    ASSERT_EQ(IcatDeleted(image, "pattern.bin"), pattern);
    for (const bool deletedOnly : {true, false}) {
        SCOPED_TRACE(deletedOnly ? "Deleted" : "Advance");
        ExfatRun run(image);
        ASSERT_EQ(exfat::ExfatAdvancedScan(run.ctx(), deletedOnly ? 1 : 0), 1);
        size_t lost = 0;
        const ExfatFound* found = nullptr;
        const std::vector<ExfatFound> entries = run.Entries();
        for (const auto& f : entries) {
            if (f.path.rfind("Lost folder(s)/Folder ", 0) == 0 && f.path.find('/', 22) == std::string::npos &&
                f.item.start != run.ctx()->RootCluster)
                ++lost;
            if (f.path.size() >= 11 && f.path.compare(f.path.size() - 11, 11, "pattern.bin") == 0) found = &f;
        }
        EXPECT_EQ(lost, 0u) << "folders made of file data";
        ASSERT_NE(found, nullptr);
        EXPECT_TRUE(found->deleted());
        EXPECT_EQ(Saved(run, *found).first, pattern);
    }
}

// A folder of 200 files (three entries each, so that sets cross from one
// 4 KiB cluster into the next) deleted as exfat-fuse deletes: its set marked
// deleted, its clusters freed in the bitmap and the FAT. Deleted Recovery
// reads its first cluster from its set and finds the others as lost folders
// one cluster each; where a cluster ends inside a set, the cluster that
// begins with the rest of it (its checksum agreeing) is read on behind it,
// the first cluster's end too (its rest is joined once the lost folders are
// known): no file is missed.
TEST(ExfatDeletedData, SetsAcrossTheClustersOfADeletedFolderAreJoined) {
    std::vector<FileInTurns> files;
    for (int i = 0; i < 200; ++i) files.push_back({"D/f" + std::to_string(1000 + i) + ".txt", Random(100 + i, 50)});
    TempDir dir;
    std::string why;
    const auto image = MakeExfatInTurns(dir.path(), 16, kClusterKib, files, why);
    if (image.empty()) SKIP_UNLESS_CI() << why;
    std::vector<uint32_t> folder;
    {
        ExfatRun run(image);
        const auto found = Scan(run, false);
        ASSERT_TRUE(found.count("D"));
        folder = ExfatItemClusters(run.ctx(), found.at("D").item, false);
    }
    ASSERT_GE(folder.size(), 5u);
    // The names whose sets cross a cluster end, by the end they cross.
    const std::vector<uint8_t> bytes = ReadBytes(image);
    Image img(image);
    std::vector<uint8_t> joined;
    for (uint32_t c : folder)
        joined.insert(joined.end(), bytes.begin() + static_cast<std::ptrdiff_t>(img.ClusterAt(c)),
                      bytes.begin() + static_cast<std::ptrdiff_t>(img.ClusterAt(c) + kCb));
    std::map<size_t, std::string> crossing;
    for (size_t pos = 0; pos + 32 <= joined.size() && (joined[pos] & 0x7F) == 0x05; pos += 32 * (joined[pos + 1] + 1)) {
        const size_t end = pos + 32 * (joined[pos + 1] + 1);
        if (pos / kCb != (end - 1) / kCb) crossing[pos / kCb] = Utf16ToUtf8(exfatdir::ReadEntrySet(joined, pos).Name());
    }
    ASSERT_GE(crossing.size(), 3u);
    img.DeleteLeavingChain(bytes::Le32(bytes, 96), folder[0]);
    for (uint32_t c : folder) {
        img.SetUsed(c, false);
        img.SetFat(c, 0);
    }
    img.Save();

    ExfatRun run(image);
    ASSERT_EQ(exfat::ExfatAdvancedScan(run.ctx(), 1), 1);
    std::set<std::string> names;
    std::map<std::string, ExfatFound> byPath;
    for (const auto& f : run.Entries()) {
        byPath[f.path] = f;
        if (!f.folder()) names.insert(f.path.substr(f.path.rfind('/') + 1));
    }
    // The set across the first cluster's end is the deleted folder's.
    ASSERT_TRUE(crossing.count(0)) << "the folder's first cluster is expected to end inside a set";
    const auto across = byPath.find("D/" + crossing[0]);
    ASSERT_NE(across, byPath.end()) << crossing[0];
    EXPECT_TRUE(across->second.deleted());
    for (const FileInTurns& f : files) {
        const std::string name = f.name.substr(2);
        EXPECT_TRUE(names.count(name)) << name;
    }
}

}  // namespace exfat_deleted_data
}  // namespace morvane::test
