// NTFS files and folders whose attributes lie in extension records, as
// ntfs-3g writes them. On the ntfs-links fixture past a few names a file gets
// an attribute list, and its names, and the extents of a sparse file's data,
// go to extension records. On a volume made by the test a folder's
// $INDEX_ROOT or $FILE_NAME lies in an extension record, and a deleted file
// keeps its data but no name. Every scan mode lists such files and saves them
// (through scan-image, as the program saves) with the bytes icat gives for
// their records, under the names fls gives.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "NtfsPeerScan.h"
#include "ScanImageDriver.h"
#include "Sha256.h"
#include "TestPaths.h"

namespace fs = std::filesystem;
using namespace morvane::test;

namespace {

// The records istat lists in the attribute list of a file ("MFT Entry: N").
std::set<uint64_t> ListedRecords(const fs::path& image, const std::string& inode) {
    std::set<uint64_t> out;
    const std::string text = RunCommand("istat " + Quote(image.string()) + " " + inode);
    const std::regex entry(R"(MFT Entry: (\d+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it)
        out.insert(std::stoull((*it)[1]));
    return out;
}

class NtfsAttributeList : public PeerCheckedScan {
protected:
    void SetUp() override {
        for (const char* tool : {"fls", "icat", "istat"}) REQUIRE_TOOL(tool);
        ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
        image_ = FixtureImage("ntfs-links.img");
        if (image_.empty()) {
            if (UnderCi()) FAIL() << FixtureMissingReason("ntfs-links.img");
            GTEST_SKIP() << FixtureMissingReason("ntfs-links.img");
        }
        peers_ = PeerFiles(image_);
        // The fixture's files with 5, 8 and 12 extra names, the resident one
        // and the sparse one, each under its folder.
        ASSERT_EQ(peers_.size(), 5u);
        for (const char* name :
             {"links5/a.txt", "links8/b.txt", "links12/c.txt", "resident/small.txt", "sparse/extents.bin"})
            ASSERT_NE(InodeOf(name), "") << name;
    }
};

// The clusters istat lists for a record's $DATA attributes (type 128).
std::vector<uint64_t> DataClusters(const fs::path& image, const std::string& inode) {
    std::vector<uint64_t> out;
    std::istringstream in(RunCommand("istat " + Quote(image.string()) + " " + inode));
    bool data = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Type: ", 0) == 0) {
            data = line.find(" (128-") != std::string::npos;
            continue;
        }
        std::istringstream numbers(line);
        for (uint64_t c; data && numbers >> c;) out.push_back(c);
    }
    return out;
}

// The Quick scan lists every name from the folders' indexes.
TEST_F(NtfsAttributeList, QuickListsEveryNameAndSavesItsBytes) {
    fs::path saved;
    const DriverRun r = Scan(image_, "quick", saved);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectFiles(r.out, saved, "live", AllInodes(), true);
}

// The Advance scan lists each file under every name it has, also when all
// its names sit in extension records, and each name once; the extension
// records are no files of their own.
TEST_F(NtfsAttributeList, AdvanceListsEveryNameWithItsBytes) {
    fs::path saved;
    const DriverRun r = Scan(image_, "advance", saved);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectFiles(r.out, saved, "live", AllInodes(), true);
    size_t names = 0;
    for (const auto& [inode, f] : peers_) names += f.paths.size();
    EXPECT_EQ(ListedFiles(r.out, "live").size(), names) << r.out;
    EXPECT_EQ(ListedLines(r.out, "live"), names) << r.out;
}

// Records freed as Windows frees them (the in-use flag cleared, names and
// attribute list kept, the clusters' bits in $Bitmap cleared) are listed by
// the Deleted scan with their bytes.
TEST_F(NtfsAttributeList, DeletedListsFreedRecordsWithTheirBytes) {
    const fs::path copy = tmp_.path() / "freed.img";
    fs::copy_file(image_, copy);
    const std::set<std::string> freed = {InodeOf("links8/b.txt"), InodeOf("sparse/extents.bin")};
    {
        std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
        uint8_t boot[512];
        f.read(reinterpret_cast<char*>(boot), sizeof boot);
        uint64_t mftCluster = 0;
        for (int i = 7; i >= 0; --i) mftCluster = mftCluster << 8 | boot[48 + i];
        const uint64_t mft = mftCluster * boot[13] * 512;
        for (const std::string& inode : freed) {
            for (uint64_t n : ListedRecords(image_, inode)) {
                uint8_t rec[1024];
                f.seekg(static_cast<std::streamoff>(mft + n * 1024));
                f.read(reinterpret_cast<char*>(rec), sizeof rec);
                const uint32_t number = rec[44] | rec[45] << 8 | rec[46] << 16 | uint32_t{rec[47]} << 24;
                ASSERT_TRUE(std::string(reinterpret_cast<char*>(rec), 4) == "FILE" && number == n) << n;
                rec[22] &= 0xFE;  // not in use
                f.seekp(static_cast<std::streamoff>(mft + n * 1024));
                f.write(reinterpret_cast<const char*>(rec), sizeof rec);
            }
            // Its clusters free in $Bitmap (record 6), bit c of the bitmap's byte c / 8.
            const uint64_t clusterBytes = uint64_t{boot[13]} * 512;
            const std::vector<uint64_t> bitmap = DataClusters(image_, "6");
            for (uint64_t c : DataClusters(image_, inode)) {
                const uint64_t at = c / 8;
                ASSERT_LT(at / clusterBytes, bitmap.size());
                const auto place = static_cast<std::streamoff>(bitmap[at / clusterBytes] * clusterBytes +
                                                               at % clusterBytes);
                char byte = 0;
                f.seekg(place);
                f.get(byte);
                byte = static_cast<char>(byte & ~(1 << (c % 8)));
                f.seekp(place);
                f.put(byte);
            }
        }
    }
    fs::path saved;
    const DriverRun r = Scan(copy, "deleted", saved);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectFiles(r.out, saved, "deleted", freed, false);
    EXPECT_EQ(ListedFiles(r.out, "deleted").size(), freed.size()) << r.out;
}

// ---- Attributes in extension records, on a volume made here ----

// A base record as it lies in the image: its flags and its attribute types.
struct StoredRecord {
    uint8_t flags = 0;
    std::set<uint32_t> types;
};

StoredRecord ReadStoredRecord(const fs::path& image, uint64_t number) {
    std::ifstream f(image, std::ios::binary);
    uint8_t boot[512];
    f.read(reinterpret_cast<char*>(boot), sizeof boot);
    uint64_t mftCluster = 0;
    for (int i = 7; i >= 0; --i) mftCluster = mftCluster << 8 | boot[48 + i];
    uint8_t rec[1024] = {};
    f.seekg(static_cast<std::streamoff>(mftCluster * boot[13] * 512 + number * 1024));
    f.read(reinterpret_cast<char*>(rec), sizeof rec);
    auto le16 = [&](size_t at) { return static_cast<uint32_t>(rec[at] | rec[at + 1] << 8); };
    auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
    StoredRecord out;
    if (std::string(reinterpret_cast<char*>(rec), 4) != "FILE") return out;
    // The update sequence: the true last words of both sectors.
    const size_t usa = le16(4);
    if (usa + 6 > sizeof rec) return out;
    std::memcpy(rec + 510, rec + usa + 2, 2);
    std::memcpy(rec + 1022, rec + usa + 4, 2);
    out.flags = rec[22];
    for (size_t at = le16(20); at + 8 <= sizeof rec && le32(at) != 0xFFFFFFFF && le32(at + 4) >= 24; at += le32(at + 4))
        out.types.insert(le32(at));
    return out;
}

// What the volume holds, written through ntfs-3g (named streams as extended
// attributes):
//   d/base.txt and 19 hard links with long names: the folder's index grows
//     until ntfs-3g moves its $INDEX_ROOT, with entries, to an extension record;
//   folder/ with 40 named streams: its $FILE_NAME moves to an extension
//     record; one.txt, two.bin and sub/three.txt in it;
//   gone.bin, 5000 bytes with 40 named streams, deleted: ntfs-3g removes its
//     names (they lay in extension records) and keeps its data.
constexpr char kPopulate[] = R"sh(
mkdir d && seq 1 1000 | head -c 1200 > d/base.txt || exit 1
i=1; while [ $i -le 19 ]; do
  ln d/base.txt "d/$(printf 'a_rather_long_hard_link_name_number_%03d_%058d.txt' $i 0)" || exit 1; i=$((i+1)); done
mkdir folder || exit 1
i=1; while [ $i -le 40 ]; do setfattr -n user.dirstream_$i -v "stream value $i" folder || exit 1; i=$((i+1)); done
echo one > folder/one.txt && seq 1 2000 | head -c 5000 > folder/two.bin && mkdir folder/sub &&
  echo three > folder/sub/three.txt || exit 1
yes 'deleted file with forty streams' | head -c 5000 > gone.bin
i=1; while [ $i -le 40 ]; do setfattr -n user.stream_$i -v "value $i" gone.bin || exit 1; i=$((i+1)); done
rm gone.bin
)sh";

// The bytes gone.bin held.
std::string GoneBytes() {
    std::string line = "deleted file with forty streams\n", out;
    while (out.size() < 5000) out += line;
    out.resize(5000);
    return out;
}

class NtfsListedElsewhere : public PeerCheckedScan {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir;
        const fs::path image = s_dir->path() / "volume.img";
        s_why = MakeNtfs3gVolume(image, "16M", "", kPopulate);
        if (s_why.empty()) s_image = image;
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

    void SetUp() override {
        for (const char* tool : {"fls", "icat", "mkntfs", "ntfs-3g", "setfattr", "mountpoint"}) REQUIRE_TOOL(tool);
        ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
        if (s_image.empty()) {
            if (UnderCi()) FAIL() << s_why;
            GTEST_SKIP() << s_why;
        }
        image_ = s_image;
        peers_ = PeerFiles(image_);
        // base.txt under 20 names, one.txt, two.bin and three.txt.
        ASSERT_EQ(peers_.size(), 4u);
        ASSERT_EQ(peers_.at(InodeOf("d/base.txt")).paths.size(), 20u);
    }

    // The record fls gives for a folder.
    uint64_t FolderRecord(const std::string& path) const {
        const std::string listing = RunCommand("fls -r -p -D " + Quote(image_.string()));
        const std::regex line(R"(^d/d (\d+)-\d+-\d+:\t(.*)$)");
        std::istringstream in(listing);
        std::string text;
        std::smatch m;
        while (std::getline(in, text))
            if (std::regex_match(text, m, line) && m[2] == path) return std::stoull(m[1]);
        return 0;
    }

    static TempDir* s_dir;
    static fs::path s_image;
    static std::string s_why;
};

TempDir* NtfsListedElsewhere::s_dir = nullptr;
fs::path NtfsListedElsewhere::s_image;
std::string NtfsListedElsewhere::s_why;

// The Quick scan lists the names of a folder index whose root lies in an
// extension record, every hard link among them.
TEST_F(NtfsListedElsewhere, QuickListsTheEntriesOfARootInAnExtensionRecord) {
    const StoredRecord d = ReadStoredRecord(image_, FolderRecord("d"));
    ASSERT_TRUE(d.types.count(0x20) && !d.types.count(0x90)) << "the index root of d/ stayed in its base record";
    fs::path saved;
    const DriverRun r = Scan(image_, "quick", saved);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectFiles(r.out, saved, "live", AllInodes(), true);
}

// The Advance scan places a folder whose name lies in an extension record
// under its own name, with its files and subfolders in it, and lists a file
// under each of its names, those in extension records among them.
TEST_F(NtfsListedElsewhere, AdvancePlacesAFolderNamedInAnExtensionRecord) {
    const StoredRecord folder = ReadStoredRecord(image_, FolderRecord("folder"));
    ASSERT_TRUE(folder.types.count(0x20) && !folder.types.count(0x30)) << "folder/ kept its name in its base record";
    fs::path saved;
    const DriverRun r = Scan(image_, "advance", saved);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectFiles(r.out, saved, "live", AllInodes(), true);
    EXPECT_EQ(r.out.find("Lost folder(s)/Folder"), std::string::npos) << r.out;
}

// A deleted file of which no name is left, whose data fls lists as an
// orphan, is listed by every mode under its lost folders by its record
// number, and saved with the bytes it held.
TEST_F(NtfsListedElsewhere, EveryModeListsADeletedFileWithNoNameLeft) {
    const std::string bytes = GoneBytes();
    const std::string sha = Sha256Hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    std::string inode;
    {
        const std::string listing = RunCommand("fls -r -p -d " + Quote(image_.string()));
        const std::regex orphan(R"(^-/r \* (\d+)-128-\d+:\t\$OrphanFiles/OrphanFile-\d+$)");
        std::istringstream in(listing);
        std::string text;
        std::smatch m;
        while (std::getline(in, text))
            if (std::regex_match(text, m, orphan)) inode = m[1];
        ASSERT_NE(inode, "") << listing;
        const std::string peer = RunCommand("icat " + Quote(image_.string()) + " " + inode);
        ASSERT_EQ(Sha256Hex({reinterpret_cast<const uint8_t*>(peer.data()), peer.size()}), sha);
        const StoredRecord gone = ReadStoredRecord(image_, std::stoull(inode));
        ASSERT_TRUE(gone.flags == 0 && gone.types.count(0x80) && !gone.types.count(0x30)) << inode;
    }
    const struct {
        const char* mode;
        const char* lostRoot;
    } modes[] = {{"quick", "Lost folder(s)"}, {"deleted", "Lost Folder(s)"}, {"advance", "Lost folder(s)"}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        fs::path saved;
        const DriverRun r = Scan(image_, m.mode, saved);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string path = std::string(m.lostRoot) + "/File " + inode;
        const std::map<std::string, std::string> deleted = ListedFiles(r.out, "deleted");
        EXPECT_EQ(deleted, (std::map<std::string, std::string>{{path, "5000"}})) << r.out;
        EXPECT_EQ(Sha256OfFile(saved / path), sha);
    }
}

// ---- A live file whose attribute list or extension record is damaged ----

// The image's bytes with the little-endian value `v` of `width` bytes at `at`.
void PutLe(std::fstream& f, uint64_t at, uint64_t v, size_t width) {
    uint8_t b[8];
    for (size_t i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(b), static_cast<std::streamsize>(width));
}

uint64_t GetLe(std::fstream& f, uint64_t at, size_t width) {
    uint8_t b[8] = {};
    f.seekg(static_cast<std::streamoff>(at));
    f.read(reinterpret_cast<char*>(b), static_cast<std::streamsize>(width));
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = v << 8 | b[i];
    return v;
}

// docs/frag.bin, 1.2 MB with 40 named streams: ntfs-3g gives it an attribute
// list and moves its $FILE_NAME to an extension record.
constexpr char kPopulateListed[] = R"sh(
mkdir docs && seq 1 300000 | head -c 1228800 > docs/frag.bin || exit 1
i=1; while [ $i -le 40 ]; do setfattr -n user.s_$i -v "stream value $i" docs/frag.bin || exit 1; i=$((i+1)); done
)sh";

class NtfsDamagedList : public PeerCheckedScan {
protected:
    void SetUp() override {
        for (const char* tool : {"fls", "icat", "istat", "mkntfs", "ntfs-3g", "setfattr", "mountpoint"})
            REQUIRE_TOOL(tool);
        ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
        image_ = tmp_.path() / "volume.img";
        const std::string why = MakeNtfs3gVolume(image_, "16M", "", kPopulateListed);
        if (!why.empty()) SKIP_UNLESS_CI() << why;
        peers_ = PeerFiles(image_);
        inode_ = InodeOf("docs/frag.bin");
        ASSERT_NE(inode_, "");
        const std::string stat = RunCommand("istat " + Quote(image_.string()) + " " + inode_);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(stat, m, std::regex(R"(Type: 48-\d+ \tMFT Entry: (\d+))"))) << stat;
        nameRecord_ = std::stoull(m[1]);
        for (uint64_t n : ListedRecords(image_, inode_))
            if (n != nameRecord_ && n != std::stoull(inode_)) otherRecord_ = n;
        ASSERT_NE(nameRecord_, std::stoull(inode_)) << "the name stayed in the base record";
        ASSERT_NE(otherRecord_, 0u) << stat;
    }

    // Byte offset of record n (1 KiB records, 512-byte sectors).
    static uint64_t RecordAt(std::fstream& f, uint64_t n) { return GetLe(f, 48, 8) * GetLe(f, 13, 1) * 512 + n * 1024; }

    // Sets the type of the attribute list entry that names $FILE_NAME to 0.
    void ZeroNameEntryType(std::fstream& f) const {
        const uint64_t base = RecordAt(f, std::stoull(inode_));
        uint64_t at = base + GetLe(f, base + 20, 2);
        while (GetLe(f, at, 4) != 0x20) at += GetLe(f, at + 4, 4);
        ASSERT_EQ(GetLe(f, at + 8, 1), 1u) << "the list is not in clusters";
        // A list of one run: its first cluster.
        const uint64_t pairs = at + GetLe(f, at + 32, 2), header = GetLe(f, pairs, 1);
        const uint64_t cluster = GetLe(f, pairs + 1 + (header & 15), header >> 4);
        uint64_t entry = cluster * GetLe(f, 13, 1) * 512;
        while (GetLe(f, entry, 4) != 0x30) entry += GetLe(f, entry + 4, 2);
        PutLe(f, entry, 0, 4);
    }

    std::string inode_;
    uint64_t nameRecord_ = 0, otherRecord_ = 0;
};

// One field changed: Quick lists the file from its folder's index; Advance,
// which has only the records, lists it by the name it can still find, else
// by its record number, and saves it with the bytes icat gives.
TEST_F(NtfsDamagedList, AdvanceListsTheLiveFileAndSavesItsBytes) {
    enum class Damage { NameRecordWithoutBase, ExtensionsNamingEachOther, BaseNamingItself, NameEntryTypeZero };
    const struct {
        const char* what;
        Damage damage;
    } cases[] = {
        {"the record of its name refers to no base record", Damage::NameRecordWithoutBase},
        {"two extension records name each other as base", Damage::ExtensionsNamingEachOther},
        {"the base record names itself as base", Damage::BaseNamingItself},
        {"the list entry of its name has type 0", Damage::NameEntryTypeZero},
    };
    const PeerFile& peer = peers_.at(inode_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path damaged = tmp_.path() / "damaged.img";
        fs::copy_file(image_, damaged, fs::copy_options::overwrite_existing);
        {
            std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
            const uint64_t base = std::stoull(inode_);
            switch (c.damage) {
            case Damage::NameRecordWithoutBase: PutLe(f, RecordAt(f, nameRecord_) + 32, 0, 8); break;
            case Damage::ExtensionsNamingEachOther:
                PutLe(f, RecordAt(f, nameRecord_) + 32, otherRecord_, 6);
                PutLe(f, RecordAt(f, otherRecord_) + 32, nameRecord_, 6);
                break;
            case Damage::BaseNamingItself: PutLe(f, RecordAt(f, base) + 32, base, 6); break;
            case Damage::NameEntryTypeZero: ZeroNameEntryType(f); break;
            }
        }
        // fls still lists the file; its bytes are those icat gave before the damage.
        ASSERT_NE(RunCommand("fls -r -p " + Quote(damaged.string())).find("docs/frag.bin"), std::string::npos);

        fs::path saved;
        const DriverRun r = Scan(damaged, "advance", saved);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::map<std::string, std::string> listed = ListedFiles(r.out, "live");
        const std::string byNumber = "Lost folder(s)/File " + inode_;
        const std::string path = listed.count("docs/frag.bin") ? "docs/frag.bin" : byNumber;
        ASSERT_TRUE(listed.count(path)) << r.out;
        EXPECT_EQ(listed.at(path), std::to_string(peer.size));
        EXPECT_EQ(Sha256OfFile(saved / path), peer.sha) << r.out << r.err;
        // No other file under its name: an extension record is no file.
        EXPECT_EQ(listed.size(), 1u) << r.out;
        fs::remove_all(saved);
    }
}

// ---- A damaged $DATA entry in an attribute list ----

// d/f.bin, 50 000 bytes under 251 names: ntfs-3g gives it an attribute list
// whose last entry names the $DATA in the base record. frag.bin, data in
// every other 4 KiB block: its runs fill the base record and two extension
// records, one list entry each.
constexpr char kPopulateDataEntries[] = R"sh(
mkdir d && seq 1 20000 | head -c 50000 > d/f.bin || exit 1
i=1; while [ $i -le 250 ]; do ln d/f.bin "d/link$i.bin" || exit 1; i=$((i+1)); done
python3 -c '
with open("frag.bin", "wb") as f:
    for k in range(0, 900, 2):
        f.seek(k * 4096)
        f.write(bytes([k % 251 + 1]) * 4096)
' || exit 1
)sh";

// How the entry is damaged: the field at `at` (of `width` bytes) set to
// `value`; namesRecord: the entry, though damaged, still names the record
// that holds the attribute.
struct EntryDamage {
    const char* what;
    size_t at, width;
    uint64_t value;
    bool namesRecord;
};

// The seven kinds: each costs at most what the entry alone describes.
const EntryDamage kEntryDamages[] = {
    {"length 0", 4, 2, 0, false},
    {"a length past the list", 4, 2, 0x7FF0, false},
    {"type 0xFF", 0, 1, 0xFF, true},
    {"the end marker as type", 0, 4, 0xFFFFFFFF, false},
    {"a free record", 16, 8, 200, false},
    {"a record outside the MFT", 16, 8, uint64_t{1} << 40, false},
    {"another attribute id", 24, 2, 0x77, true},
};

class NtfsDamagedDataEntry : public PeerCheckedScan {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir;
        const fs::path image = s_dir->path() / "volume.img";
        s_why = MakeNtfs3gVolume(image, "32M", "", kPopulateDataEntries);
        if (s_why.empty()) s_image = image;
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

    void SetUp() override {
        for (const char* tool : {"fls", "icat", "istat", "mkntfs", "ntfs-3g", "mountpoint", "python3"})
            REQUIRE_TOOL(tool);
        ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
        if (s_image.empty()) {
            if (UnderCi()) FAIL() << s_why;
            GTEST_SKIP() << s_why;
        }
        image_ = s_image;
        peers_ = PeerFiles(image_);
        ASSERT_EQ(peers_.size(), 2u);
        ASSERT_EQ(peers_.at(InodeOf("d/f.bin")).size, 50000u);
    }

    // A copy of the volume with the field of `damage` changed in the list
    // entry of $DATA of `inode` that names `record` (the first $DATA entry
    // when record is 0). The list's clusters are those istat gives.
    fs::path Damaged(const std::string& inode, uint64_t record, const EntryDamage& damage) {
        const fs::path copy = tmp_.path() / "damaged.img";
        fs::copy_file(image_, copy, fs::copy_options::overwrite_existing);
        const std::string stat = RunCommand("istat " + Quote(image_.string()) + " " + inode);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(stat, m,
                                      std::regex(R"(\$ATTRIBUTE_LIST \(32-\d+\)[^\n]*Non-Resident[^\n]*\n([\d ]+)\n)")))
            << stat;
        std::vector<uint64_t> clusters;
        std::istringstream in(m[1].str());
        for (uint64_t c = 0; in >> c;) clusters.push_back(c);
        std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
        const uint64_t clusterBytes = GetLe(f, 13, 1) * 512;
        // Byte `at` of the list on the volume.
        auto where = [&](uint64_t at) { return clusters.at(at / clusterBytes) * clusterBytes + at % clusterBytes; };
        auto get = [&](uint64_t at, size_t width) {
            uint64_t v = 0;
            for (size_t i = width; i-- > 0;) v = v << 8 | GetLe(f, where(at + i), 1);
            return v;
        };
        uint64_t entry = 0;
        while (!(get(entry, 4) == 0x80 && (record == 0 || (get(entry + 16, 8) & 0xFFFFFFFFFFFF) == record))) {
            const uint64_t length = get(entry + 4, 2);
            EXPECT_GE(length, 26u);
            if (length < 26) return copy;
            entry += length;
        }
        for (size_t i = 0; i < damage.width; ++i) PutLe(f, where(entry + damage.at + i), damage.value >> (8 * i), 1);
        return copy;
    }

    static TempDir* s_dir;
    static fs::path s_image;
    static std::string s_why;
};

TempDir* NtfsDamagedDataEntry::s_dir = nullptr;
fs::path NtfsDamagedDataEntry::s_image;
std::string NtfsDamagedDataEntry::s_why;

// The $DATA in the base record is all the file's data, whatever its list
// entry says: Quick and Advance save every name with the bytes icat gives.
TEST_F(NtfsDamagedDataEntry, DataInTheBaseRecordIsReadWhateverItsEntrySays) {
    const std::string inode = InodeOf("d/f.bin");
    for (const EntryDamage& damage : kEntryDamages) {
        SCOPED_TRACE(damage.what);
        const fs::path damaged = Damaged(inode, 0, damage);
        for (const char* mode : {"quick", "advance"}) {
            SCOPED_TRACE(mode);
            fs::path saved;
            const DriverRun r = Scan(damaged, mode, saved);
            EXPECT_EQ(r.status, 0) << r.err;
            ExpectFiles(r.out, saved, "live", {inode}, true);
            fs::remove_all(saved);
        }
    }
}

// The middle entry of a file in three extents damaged: an entry that still
// names the extent's record costs nothing; one that no longer does costs
// that extent alone, whose bytes are missing (zeros, the file saved as
// partly recovered), while the first and third pieces keep their bytes and
// places.
TEST_F(NtfsDamagedDataEntry, AFragmentedFileKeepsEveryExtentItsRecordsHold) {
    const std::string inode = InodeOf("frag.bin");
    const std::string stat = RunCommand("istat " + Quote(image_.string()) + " " + inode);
    // The $DATA entries: record and first VCN, in list order.
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    const std::regex entry(R"(Type: 128-\d+ \tMFT Entry: (\d+) \tVCN: (\d+))");
    for (auto it = std::sregex_iterator(stat.begin(), stat.end(), entry); it != std::sregex_iterator(); ++it)
        extents.emplace_back(std::stoull((*it)[1]), std::stoull((*it)[2]));
    ASSERT_EQ(extents.size(), 3u) << stat;
    const std::string peer = RunCommand("icat " + Quote(image_.string()) + " " + inode);
    ASSERT_EQ(peer.size(), peers_.at(inode).size);
    const uint64_t clusterBytes = 4096;
    const size_t middle = extents[1].second * clusterBytes, third = extents[2].second * clusterBytes;
    ASSERT_LT(third, peer.size());
    for (const EntryDamage& damage : kEntryDamages) {
        SCOPED_TRACE(damage.what);
        const bool kept = damage.namesRecord;
        const fs::path damaged = Damaged(inode, extents[1].first, damage);
        for (const char* mode : {"quick", "advance"}) {
            SCOPED_TRACE(mode);
            fs::path saved;
            const DriverRun r = Scan(damaged, mode, saved);
            EXPECT_EQ(r.status, kept ? 0 : 1) << r.err;
            const std::map<std::string, std::string> listed = ListedFiles(r.out, "live");
            ASSERT_TRUE(listed.count("frag.bin")) << r.out;
            EXPECT_EQ(listed.at("frag.bin"), std::to_string(peer.size()));
            const std::string bytes = ReadText(saved / "frag.bin");
            ASSERT_EQ(bytes.size(), peer.size());
            EXPECT_TRUE(bytes.compare(0, middle, peer, 0, middle) == 0) << "the first piece";
            EXPECT_TRUE(bytes.compare(third, std::string::npos, peer, third, std::string::npos) == 0)
                << "the third piece";
            if (kept) EXPECT_TRUE(bytes.compare(middle, third - middle, peer, middle, third - middle) == 0);
            else EXPECT_EQ(bytes.substr(middle, third - middle), std::string(third - middle, '\0'));
            fs::remove_all(saved);
        }
    }
}

}  // namespace
