// The exFAT directory reader (formats/ExfatDirectory.h) on folders
// mkfs.exfat made and exfat-fuse filled, against fls and istat, and on
// damaged copies of those entry sets.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "ExfatTestSupport.h"
#include "FileBytes.h"
#include "formats/ExfatBootSector.h"
#include "formats/ExfatDirectory.h"
#include "platform/Text.h"

namespace morvane::test {
// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace exfat_entry_sets {

// What the reader or The Sleuth Kit says of one directory entry.
struct Listed {
    // Zero for entries without data of their own, such as the volume label, so both sides agree on
    // them without a special case.
    uint64_t size = 0;
    uint64_t firstSector = 0;  // 0: no cluster
    bool deleted = false;
    bool operator==(const Listed&) const = default;
};
// GoogleTest finds this by argument lookup, so it must stay in the namespace of Listed; a failed
// map comparison then prints readable values.
void PrintTo(const Listed& l, std::ostream* os) {
    *os << "{size " << l.size << ", sector " << l.firstSector << (l.deleted ? ", deleted}" : "}");
}

// A volume made at test time, read whole.
struct Volume {
    TempDir dir;
    std::filesystem::path image;
    std::string why;
    // A snapshot of the image. It is filled once the image is final, then boot is read from it and
    // spc from boot; the methods below depend on all three.
    std::vector<uint8_t> bytes;
    exfatboot::Boot boot;
    uint64_t spc = 0;  // 512-byte sectors per cluster

    // Clusters are numbered from 2, so c must be at least 2 or the 32-bit subtraction wraps. With
    // 4 KiB clusters spc is 8, and cluster 5 starts 24 sectors into the heap.
    uint64_t ClusterSector(uint32_t c) const { return boot.heapOffset + uint64_t{c - 2} * spc; }
    std::span<const uint8_t> Sectors(uint64_t first, uint64_t bytesWanted) const {
        const std::span<const uint8_t> all(bytes);
        // A start past the image gives an empty span, which also keeps the subtraction on the next
        // line from wrapping. A read that begins inside the image is cut at its end.
        if (first * 512 >= all.size()) return {};
        return all.subspan(first * 512, std::min<uint64_t>(bytesWanted, all.size() - first * 512));
    }
    // A directory's bytes: consecutive clusters, or along the FAT.
    std::vector<uint8_t> Directory(uint32_t first, uint64_t length, bool noFatChain) const {
        std::vector<uint8_t> out;
        const uint64_t clusterBytes = spc * 512;
        // The last valid cluster is clusterCount + 1 because numbering starts at 2. A free entry
        // (0) and the end mark 0xFFFFFFFF both fall outside the range and end the walk; a chain
        // that loops is stopped by length, as long as each cluster adds bytes.
        for (uint32_t c = first; c >= 2 && c <= boot.clusterCount + 1 && out.size() < length;) {
            const std::span<const uint8_t> piece = Sectors(ClusterSector(c), clusterBytes);
            out.insert(out.end(), piece.begin(), piece.end());
            c = noFatChain ? c + 1 : bytes::Le32(std::span<const uint8_t>(bytes), boot.fatOffset * 512 + 4 * c);
        }
        // Drops the slack of the last cluster: a length of 5000 reads two 4 KiB clusters, 8192
        // bytes, and keeps 5000. If the chain ended early the result stays shorter than length.
        out.resize(std::min<uint64_t>(out.size(), length));
        return out;
    }
};

// fls -r -p with istat's size and first sector of every entry but the
// virtual ones; the volume's own entries under their fls names.
std::map<std::string, Listed> PeerListing(const std::filesystem::path& image) {
    std::map<std::string, Listed> out;
    std::istringstream lines(RunShell("fls -r -p '" + image.string() + "'").output);
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.rfind("v/v", 0) == 0 || line.rfind("V/V", 0) == 0) continue;
        // The star counts only before the tab, so a file name that contains one does not make its
        // entry deleted. When there is no star, npos is not below tab and the entry is live.
        const bool deleted = line.find(" * ") < tab;
        // The inode stands between the last space and the last colon before the tab: "r/r * 37:"
        // followed by the tab and the name gives 37, with or without the star.
        const size_t colon = line.rfind(':', tab);
        const size_t space = line.rfind(' ', colon);
        const std::string inode = line.substr(space + 1, colon - space - 1);
        Listed l;
        l.deleted = deleted;
        std::istringstream stat(RunShell("istat '" + image.string() + "' " + inode).output);
        for (std::string s; std::getline(stat, s);) {
            if (s.rfind("Size: ", 0) == 0) l.size = std::stoull(s.substr(6));
            // The sector numbers follow on the line after the heading, and only the first is kept.
            // The leading "0" lets an empty line parse as 0, the value for no cluster, where
            // stoull would otherwise throw.
            if (s == "Sectors:" && std::getline(stat, s)) l.firstSector = std::stoull("0" + s.substr(0, s.find(' ')));
        }
        out[line.substr(tab + 1)] = l;
    }
    return out;
}

const std::u16string kLongName = std::u16string(251, u'n') + u".bin";  // 255 characters, 17 name entries

std::vector<FileInTurns> Files() {
    // Seven is odd, so the pattern runs through all 256 byte values before it repeats; the seed
    // shifts it so that the files differ.
    auto data = [](size_t n, uint8_t seed) {
        std::vector<uint8_t> d(n);
        for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 7);
        return d;
    };
    // The names sit on both sides of the 15 characters one name entry holds. The sizes run from no
    // cluster at all to several 4 KiB clusters, and the entries with a trailing true are the ones
    // to be deleted.
    return {
        {"a.txt", data(6, 1)},
        {"fifteen_chars_a", data(4096, 2)},   // one name entry, full
        {"sixteen_chars_ab", data(9000, 3)},  // two name entries
        {Utf16ToUtf8(kLongName), data(100, 4)},
        {"Grüße 日本.txt", data(20, 5)},
        {"empty", {}},
        {"Dir/inner.bin", data(12000, 6)},
        {"Dir/gone.bin", data(5000, 7), true},
        {"gone.txt", data(3000, 8), true},
    };
}

// Every set of a directory and of the live folders below it, named as fls
// names them; the volume's own entries under the names fls gives them.
void ReadTree(const Volume& v, const std::vector<uint8_t>& dir, const std::string& prefix,
              std::map<std::string, Listed>& out, std::vector<std::string>& problems) {
    // Faults are collected in problems instead of asserted here, so one run reports every bad set
    // in the whole tree.
    const std::span<const uint8_t> d(dir);
    for (size_t pos = 0; pos + exfatdir::kEntrySize <= d.size(); pos += exfatdir::kEntrySize) {
        const std::span<const uint8_t> e = d.subspan(pos, exfatdir::kEntrySize);
        const uint8_t type = exfatdir::TypeOf(e);
        if (type == exfatdir::kEndOfDirectory) break;
        if (type == exfatdir::kVolumeLabel) out[Utf16ToUtf8(exfatdir::ReadVolumeLabel(e)) + " (Volume Label Entry)"] = {};
        if (type == exfatdir::kBitmap || type == exfatdir::kUpCase) {
            const exfatdir::TableEntry t = type == exfatdir::kBitmap ? exfatdir::ReadBitmap(e) : exfatdir::ReadUpCase(e);
            out[type == exfatdir::kBitmap ? "$ALLOC_BITMAP" : "$UPCASE_TABLE"] = {t.dataLength,
                                                                                  v.ClusterSector(t.firstCluster)};
            // The sum runs over exactly dataLength bytes, without the slack of the last cluster.
            // The table is read as consecutive clusters, not along the FAT, so this check holds
            // only while it lies in one run.
            if (type == exfatdir::kUpCase) {
                uint32_t sum = 0;
                for (uint8_t b : v.Directory(t.firstCluster, t.dataLength, true)) sum = exfatboot::ChecksumStep(sum, b);
                if (sum != t.checksum) problems.push_back("the up-case table's checksum does not hold");
            }
        }
        // Secondary entries are not visited on their own: they are consumed with their file entry,
        // and the jump at the end of the loop passes over them.
        if (!exfatdir::IsFile(type)) continue;
        const exfatdir::EntrySet set = exfatdir::ReadEntrySet(d, pos);
        const std::string name = prefix + Utf16ToUtf8(set.Name());
        // Deleted sets must pass this too, since deletion here leaves the entries, their checksum
        // and the name readable.
        if (!set.started || !set.haveStream || !set.checksumOk || !set.AllSecondaries() || !set.NameWhole())
            problems.push_back(name + ": the set does not read whole");
        // Only a set in use is whole as its count states it.
        if (exfatdir::StatedSet(d, pos).empty() != set.deletedEntry) problems.push_back(name + ": stated set");
        const uint32_t first = set.stream.firstCluster;
        // An empty file has no first cluster. Without the guard ClusterSector would wrap on 0
        // instead of giving the 0 that PeerListing reports.
        out[name] = {set.stream.dataLength, first >= 2 ? v.ClusterSector(first) : 0, set.deletedEntry};
        // Only live folders are entered, because the clusters of a deleted one may already hold
        // something else.
        if (set.file.IsDirectory() && !set.deletedEntry)
            ReadTree(v, v.Directory(first, set.stream.dataLength, set.stream.NoFatChain()), name + "/", out, problems);
        // The loop adds one entry size itself. A set of four entries at 0 ends at 128, so pos
        // becomes 96 here and the next round starts at 128.
        pos = set.endPos - exfatdir::kEntrySize;
    }
}

TEST(ExfatEntrySetReader, RealFoldersReadAsFlsAndIstatList) {
    REQUIRE_TOOL("fls");
    REQUIRE_TOOL("istat");
    REQUIRE_TOOL("exfatlabel");
    Volume v;
    v.image = MakeExfatInTurns(v.dir.path(), 16, 4, Files(), v.why);
    if (v.image.empty()) SKIP_UNLESS_CI() << v.why;
    // The label has to be written before the bytes are read, or the snapshot would lack an entry
    // that fls lists from the file.
    ASSERT_EQ(RunShell("exfatlabel '" + v.image.string() + "' Recovered >/dev/null 2>&1").status, 0);
    v.bytes = ReadBytes(v.image);
    v.boot = exfatboot::ReadBoot(v.bytes);
    v.spc = v.boot.Sectors512PerCluster();
    ASSERT_NE(v.spc, 0u);

    std::map<std::string, Listed> ours;
    std::vector<std::string> problems;
    // The root has no recorded length to pass, so 256 MiB serves as an upper bound and the FAT
    // chain ends the read.
    ReadTree(v, v.Directory(v.boot.rootCluster, 256u << 20, false), "", ours, problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    const std::map<std::string, Listed> peer = PeerListing(v.image);
    // Comparing whole maps catches an entry missing on either side as well as a differing size,
    // sector or deleted state. A name that both sides lack would slip through, hence the check by
    // name after it.
    EXPECT_EQ(ours, peer);
    // The names the table asked for are all there, the long one whole.
    for (const FileInTurns& f : Files()) EXPECT_TRUE(ours.count(f.name)) << f.name;
    EXPECT_TRUE(ours.count("Recovered (Volume Label Entry)"));
}

// Damaged copies of a real set ("sixteen_chars_ab": file entry, stream
// extension, two name entries), each read where it stands.
TEST(ExfatEntrySetReader, DamagedCopiesOfARealSet) {
    Volume v;
    v.image = MakeExfatInTurns(v.dir.path(), 16, 4, {{"sixteen_chars_ab", std::vector<uint8_t>(100, 1)}}, v.why);
    if (v.image.empty()) SKIP_UNLESS_CI() << v.why;
    v.bytes = ReadBytes(v.image);
    v.boot = exfatboot::ReadBoot(v.bytes);
    v.spc = v.boot.Sectors512PerCluster();
    const std::vector<uint8_t> root = v.Directory(v.boot.rootCluster, v.spc * 512, false);
    // The volume's own entries come before the first file, so the set is searched for rather than
    // expected at the start.
    size_t at = 0;
    while (at < root.size() && exfatdir::TypeOf(std::span<const uint8_t>(root).subspan(at)) != exfatdir::kFile) at += 32;
    ASSERT_LT(at + 4 * 32, root.size());
    const std::vector<uint8_t> set(root.begin() + static_cast<std::ptrdiff_t>(at),
                                   root.begin() + static_cast<std::ptrdiff_t>(at + 4 * 32));
    // Rewrites the set's checksum after an edit, so that a case can show one kind of damage
    // without failing the checksum as well. The count includes the file entry.
    auto resum = [](std::vector<uint8_t>& b, size_t pos, size_t entries) {
        bytes::PutLe16(b, pos + exfatdir::kSetChecksum,
                       exfatdir::SetChecksum(std::span<const uint8_t>(b).subspan(pos, entries * 32), false));
    };

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&, size_t&)> damage;  // the cluster, where the set starts
        bool deleted, checksum, allSecondaries, nameWhole, stated;
        // How many secondary entries the reader took, which can differ from the count the file
        // entry states: with that count set to 0, all three are still read.
        uint32_t secondaries;
        std::u16string name16;
    };
    // Within the set the file entry is at 0, the stream extension at 32 and the name entries at 64
    // and 96. Losing the second name entry therefore leaves 15 of the 16 characters.
    const Case cases[] = {
        {"as written", [](auto&, size_t&) {}, false, true, true, true, true, 3, u"sixteen_chars_ab"},
        {"bad checksum",
         [](std::vector<uint8_t>& b, size_t& pos) { b[pos + 64 + 2] ^= 0x20; },  // 's' becomes 'S'
         false, false, true, true, false, 3, u"Sixteen_chars_ab"},
        {"secondary count past the cluster",
         [&](std::vector<uint8_t>& b, size_t& pos) {
             // File entry and stream extension in the cluster's last 64 bytes.
             pos = b.size() - 64;
             // The copied file entry still states three secondaries, but only the stream extension
             // fits before the cluster ends, so one is read and the name is empty.
             std::copy(set.begin(), set.begin() + 64, b.begin() + static_cast<std::ptrdiff_t>(pos));
         },
         false, false, false, false, false, 1, u""},
        {"name shorter than stated, checksum rewritten",
         [&](std::vector<uint8_t>& b, size_t& pos) {
             // Two name entries hold at most 30 characters, so a stated length of 40 cannot be met
             // and the name is not whole, though every stated secondary is there.
             b[pos + 32 + exfatdir::kNameLength] = 40;  // three name entries' worth
             resum(b, pos, 4);
         },
         false, true, true, false, true, 3, u"sixteen_chars_ab"},
        {"second name entry missing",
         [&](std::vector<uint8_t>& b, size_t& pos) { b[pos + 96] = exfatdir::kEndOfDirectory; },
         false, false, false, false, false, 2, u"sixteen_chars_a"},
        {"deleted",
         [](std::vector<uint8_t>& b, size_t& pos) {
             // All four types change, as in a real deletion. The checksum is expected to hold
             // still, but a deleted set no longer counts as a stated one.
             for (size_t i = 0; i < 4; ++i) b[pos + 32 * i] = exfatdir::DeletedType(b[pos + 32 * i]);
         },
         true, true, true, true, false, 3, u"sixteen_chars_ab"},
        {"secondary count 0",
         [](std::vector<uint8_t>& b, size_t& pos) { b[pos + exfatdir::kSecondaryCount] = 0; }, false, false, false,
         true, false, 3, u"sixteen_chars_ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh cluster, so no damage carries over, and the zeros behind the set
        // read as the end of the directory.
        std::vector<uint8_t> cluster(v.spc * 512, 0);
        std::copy(set.begin(), set.end(), cluster.begin());
        size_t pos = 0;
        // Must run before the read, as it may move pos as well as change the bytes.
        c.damage(cluster, pos);
        const exfatdir::EntrySet s = exfatdir::ReadEntrySet(cluster, pos);
        ASSERT_TRUE(s.started);
        EXPECT_EQ(s.deletedEntry, c.deleted);
        EXPECT_EQ(s.checksumOk, c.checksum);
        EXPECT_EQ(s.secondaries, c.secondaries);
        EXPECT_EQ(s.AllSecondaries(), c.allSecondaries);
        EXPECT_EQ(s.NameWhole(), c.nameWhole);
        EXPECT_EQ(s.Name(), c.name16);
        EXPECT_LE(s.endPos, cluster.size());
        EXPECT_EQ(exfatdir::StatedSet(cluster, pos).empty(), !c.stated);
        // No case touches the stream's lengths, so the size of the 100-byte file must come through
        // whatever else is damaged.
        EXPECT_EQ(s.stream.validDataLength, 100u);
    }
}

}  // namespace exfat_entry_sets
}  // namespace morvane::test
