// The HFS, HFS+ and HFSX reader: volumes made by hfsutils and genisoimage
// (listings against hls, file bytes against the files copied in) and HFS+ volumes
// built here byte by byte (fragmented files, the extents-overflow file,
// broken and looping leaf chains, damaged nodes and headers).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "ReaderScan.h"
#include "TestPaths.h"
#include "optical/Hfs.h"
#include "optical/MmcCommands.h"
#include "optical/MmcTransport.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalRead.h"
#include "optical/OpticalRecords.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

std::string Capture(const std::string& command) {
    std::string out;
    if (FILE* f = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
    }
    return out;
}

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>((i * 7 + seed + i / 251) & 0xFF);
    return data;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> ReadRange(const fs::path& path, uint64_t offset, size_t length) {
    std::vector<uint8_t> out(length);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    return out;
}

// Writes bytes into a file at an offset (patching an image).
void Patch(const fs::path& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---- the scan of one image's first session ----

struct Entry {
    bool folder = false;
    uint64_t size = 0;
    FoundItem item{};
};

struct HfsScan : ReaderScan {
    RecordingQuestionSink questions{ANSWER_NO};
    HfsContext hfs;

    // Opens the image as a medium and files the session and track nodes.
    bool Open(const fs::path& image) {
        if (!ReaderScan::Open(image)) return false;
        ctx.questions = &questions;
        found.SetScanMode(SCAN_OPTICAL);
        return true;
    }
    const OpticalSession& Session() const { return Summary(); }

    void Run() {
        HfsInitContext(hfs, ctx, 0);
        HfsRunScan(hfs, ctx);
    }

    // Volume nodes filed (name by item id).
    std::map<int32_t, std::u16string> Volumes() const {
        std::map<int32_t, std::u16string> out;
        for (FoundHandle h = 1; h <= found.Count(); ++h) {
            const FoundItem r = found.Record(h);
            if (r.parentId == trackNode && r.itemId > 200 && r.itemId < 501) out[r.itemId] = found.Name(h);
        }
        return out;
    }

    // Folders and files by path below their volume node ("dir/file");
    // a record whose parent chain does not reach a volume node is listed
    // with a leading "?/".
    std::map<std::string, Entry> Listing() const {
        std::map<int32_t, FoundHandle> byId;
        for (FoundHandle h = 1; h <= found.Count(); ++h) {
            const FoundItem r = found.Record(h);
            if (r.itemId >= 501) {
                EXPECT_EQ(byId.count(r.itemId), 0u) << "item id " << r.itemId << " filed twice";
                byId[r.itemId] = h;
            }
        }
        std::map<std::string, Entry> out;
        for (const auto& [id, h] : byId) {
            const FoundItem r = found.Record(h);
            std::string path = Utf16ToUtf8(found.Name(h));
            int32_t parent = r.parentId;
            for (int depth = 0; parent >= 501 && depth < 64; ++depth) {
                auto it = byId.find(parent);
                if (it == byId.end()) break;
                path = Utf16ToUtf8(found.Name(it->second)) + "/" + path;
                parent = found.Record(it->second).parentId;
            }
            if (parent < 201 || parent > 500) path = "?/" + path;
            out[path] = {IsFolder(r), r.size, r};
        }
        return out;
    }

    // A file's bytes read as the saver reads them.
    std::vector<uint8_t> Read(const FoundItem& item) { return ReadFile(item); }
};

// ---- HFS+ volumes built here ----

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    Put16(b, at, v >> 16);
    Put16(b, at + 2, v & 0xFFFF);
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    Put32(b, at, static_cast<uint32_t>(v >> 32));
    Put32(b, at + 4, static_cast<uint32_t>(v));
}

constexpr uint32_t kNode = 2048;  // node size and allocation block size: one sector each
constexpr uint32_t kSectors = 96;
constexpr uint32_t kCatalogBlock = 4, kCatalogNodes = 6;
constexpr uint32_t kExtentsBlock = 2, kExtentsNodes = 2;
constexpr uint32_t kModified = 3'000'000'000u;

struct PlusFile {
    uint32_t parent = 2, id = 0;
    std::u16string name;
    uint64_t size = 0;
    std::vector<std::pair<uint32_t, uint32_t>> extents;  // (start block, count), at most 8
    bool folder = false;
};

// A catalog leaf record: key (length, parent, name) and a folder or file record.
std::vector<uint8_t> PlusRecord(const PlusFile& f) {
    std::vector<uint8_t> r(8 + 2 * f.name.size());
    Put16(r, 0, static_cast<uint32_t>(6 + 2 * f.name.size()));
    Put32(r, 2, f.parent);
    Put16(r, 6, static_cast<uint32_t>(f.name.size()));
    for (size_t i = 0; i < f.name.size(); ++i) Put16(r, 8 + 2 * i, f.name[i]);
    const size_t d = r.size();
    r.resize(d + (f.folder ? 88 : 248));
    Put16(r, d, f.folder ? 1 : 2);
    Put32(r, d + 8, f.id);
    Put32(r, d + 12, kModified - 100);
    Put32(r, d + 16, kModified + f.id);
    if (!f.folder) {
        Put64(r, d + 88, f.size);
        for (size_t i = 0; i < f.extents.size(); ++i) {
            Put32(r, d + 104 + 8 * i, f.extents[i].first);
            Put32(r, d + 108 + 8 * i, f.extents[i].second);
        }
    }
    return r;
}

// A thread record (skipped by the reader: its key has no name).
std::vector<uint8_t> ThreadRecord(uint32_t id) {
    std::vector<uint8_t> r(8 + 16);
    Put16(r, 0, 6);
    Put32(r, 2, id);
    Put16(r, 8, 3);
    return r;
}

// A B-tree node with these records and links.
std::vector<uint8_t> Node(uint8_t kind, uint32_t forward, uint32_t backward,
                          const std::vector<std::vector<uint8_t>>& records) {
    std::vector<uint8_t> n(kNode);
    Put32(n, 0, forward);
    Put32(n, 4, backward);
    n[8] = kind;
    n[9] = kind == HFS_NODE_LEAF ? 1 : 0;
    Put16(n, 10, static_cast<uint32_t>(records.size()));
    size_t at = 14;
    for (size_t k = 0; k < records.size(); ++k) {
        Put16(n, kNode - 2 - 2 * k, static_cast<uint32_t>(at));
        std::copy(records[k].begin(), records[k].end(), n.begin() + static_cast<ptrdiff_t>(at));
        at += records[k].size();
    }
    Put16(n, kNode - 2 - 2 * records.size(), static_cast<uint32_t>(at));
    return n;
}

std::vector<uint8_t> HeaderNode(uint32_t firstLeaf, uint32_t lastLeaf, uint32_t totalNodes) {
    std::vector<uint8_t> n = Node(HFS_NODE_HEADER, 0, 0, {std::vector<uint8_t>(106)});
    Put16(n, 14, 1);  // depth
    Put32(n, 16, 1);  // root
    Put32(n, 24, firstLeaf);
    Put32(n, 28, lastLeaf);
    Put16(n, 32, kNode);
    Put16(n, 34, 516);
    Put32(n, 36, totalNodes);
    return n;
}

// The files of the built volume and the blocks of their data.
struct PlusVolume {
    std::vector<PlusFile> leaf1, leaf2, leaf3;
    std::map<uint32_t, std::vector<uint8_t>> data;  // file id -> contents
    std::vector<uint8_t> image;
};

// Root "Hand Vol" (2) with a.txt, Dir (17) holding frag.bin (two runs) and
// over.bin (eight one-block extents in the catalog and a ninth in the
// extents-overflow file), a name with a control character, a folder
// filed after its own contents (Moved, 30, inside Newer, 70), and a file
// in a folder that is never read (parent 90).
PlusVolume BuildPlusVolume() {
    PlusVolume v;
    v.image.assign(size_t{kSectors} * kNode, 0);
    v.image[510] = 0x55;
    v.image[511] = 0xAA;
    std::vector<uint8_t>& img = v.image;
    // Volume header at 1024 and the alternate one 1024 bytes before the end.
    std::vector<uint8_t> h(512);
    h[0] = 'H';
    h[1] = '+';
    Put16(h, 2, 4);
    Put32(h, 40, kNode);
    Put32(h, 44, kSectors);
    Put64(h, 192, uint64_t{kExtentsNodes} * kNode);
    Put32(h, 208, kExtentsBlock);
    Put32(h, 212, kExtentsNodes);
    Put64(h, 272, uint64_t{kCatalogNodes} * kNode);
    Put32(h, 288, kCatalogBlock);
    Put32(h, 292, kCatalogNodes);
    std::copy(h.begin(), h.end(), img.begin() + 1024);
    std::copy(h.begin(), h.end(), img.end() - 1024);

    auto content = [&](uint32_t id, uint64_t size, const std::vector<std::pair<uint32_t, uint32_t>>& runs) {
        v.data[id] = Pattern(size, static_cast<uint8_t>(id));
        uint64_t at = 0;
        for (const auto& [start, count] : runs)
            for (uint32_t b = 0; b < count && at < size; ++b, at += kNode) {
                const uint64_t n = std::min<uint64_t>(kNode, size - at);
                std::copy_n(v.data[id].begin() + static_cast<ptrdiff_t>(at), n,
                            img.begin() + static_cast<ptrdiff_t>((start + b) * kNode));
            }
    };
    const std::vector<std::pair<uint32_t, uint32_t>> overRuns = {{40, 1}, {42, 1}, {44, 1}, {46, 1},
                                                                 {48, 1}, {50, 1}, {52, 1}, {54, 1}};
    content(16, 3000, {{20, 2}});
    content(18, 5000, {{24, 1}, {30, 2}});
    content(19, 9 * kNode - 100, {{40, 1}, {42, 1}, {44, 1}, {46, 1}, {48, 1}, {50, 1}, {52, 1}, {54, 1}, {60, 1}});
    content(31, 10, {{62, 1}});
    content(91, 20, {{64, 1}});

    v.leaf1 = {{1, 2, u"Hand Vol", 0, {}, true},
               {2, 16, u"a.txt", 3000, {{20, 2}}, false},
               {2, 17, u"Dir", 0, {}, true},
               {2, 20, u"ctl\x01name", 0, {}, true},
               {2, 70, u"Newer", 0, {}, true}};
    v.leaf2 = {{17, 18, u"frag.bin", 5000, {{24, 1}, {30, 2}}, false},
               {17, 19, u"over.bin", 9 * kNode - 100, overRuns, false},
               {30, 31, u"inside.txt", 10, {{62, 1}}, false}};
    v.leaf3 = {{70, 30, u"Moved", 0, {}, true}, {90, 91, u"orphan.dat", 20, {{64, 1}}, false}};
    auto records = [](const std::vector<PlusFile>& files) {
        std::vector<std::vector<uint8_t>> r;
        for (const PlusFile& f : files) r.push_back(PlusRecord(f));
        return r;
    };
    auto place = [&](uint32_t block, uint32_t node, const std::vector<uint8_t>& bytes) {
        std::copy(bytes.begin(), bytes.end(), img.begin() + static_cast<ptrdiff_t>((block + node) * kNode));
    };
    std::vector<std::vector<uint8_t>> first = records(v.leaf1);
    first.insert(first.begin() + 1, ThreadRecord(2));
    place(kCatalogBlock, 0, HeaderNode(1, 3, kCatalogNodes));
    place(kCatalogBlock, 1, Node(HFS_NODE_LEAF, 2, 0, first));
    place(kCatalogBlock, 2, Node(HFS_NODE_LEAF, 3, 1, records(v.leaf2)));
    place(kCatalogBlock, 3, Node(HFS_NODE_LEAF, 0, 2, records(v.leaf3)));
    // Extents-overflow file: over.bin's data fork from its file block 8 on.
    std::vector<uint8_t> key(12 + 64);
    Put16(key, 0, 10);
    Put32(key, 4, 19);
    Put32(key, 8, 8);
    Put32(key, 12, 60);
    Put32(key, 16, 1);
    std::vector<uint8_t> resource = key;  // a resource-fork record of the same file: not data
    resource[2] = 0xFF;
    Put32(resource, 12, 80);
    place(kExtentsBlock, 0, HeaderNode(1, 1, kExtentsNodes));
    place(kExtentsBlock, 1, Node(HFS_NODE_LEAF, 0, 0, {resource, key}));
    return v;
}

// Byte position of catalog node n in the built image.
uint64_t CatalogNode(uint32_t n) { return uint64_t{kCatalogBlock + n} * kNode; }

TEST(HfsNames, MacRomanBytes) {
    const std::vector<uint8_t> bytes = {'A', 'z', ' ', '~', 0x80, 0x8E, 0xA5, 0xCA, 0xD2, 0xDB, 0xF0, 0xFF};
    EXPECT_EQ(HfsMacRomanToUtf16(bytes),
              (std::u16string{u'A', u'z', u' ', u'~', 0x00C4, 0x00E9, 0x2022, 0x00A0, 0x201C, 0x20AC, 0xF8FF, 0x02C7}));
}

TEST(HfsPlus, BuiltVolumeListsEveryRecordWithItsData) {
    TempDir dir;
    const PlusVolume v = BuildPlusVolume();
    const fs::path image = dir.path() / "plus.iso";
    WriteFile(image, v.image);
    HfsScan s;
    ASSERT_TRUE(s.Open(image));
    ASSERT_EQ(s.Session().hfsFound, 1);
    s.Run();

    EXPECT_TRUE(s.questions.Questions().empty());
    const OpticalSession& session = s.Session();
    EXPECT_EQ(session.hfsKind, HFS_KIND_PLUS);
    EXPECT_EQ(session.hfsBlockSize, kNode);
    EXPECT_EQ(session.hfsTotalBlocks, kSectors);
    EXPECT_EQ(session.hfsNodeSize, kNode);
    EXPECT_EQ(session.hfsCatalogHeaderSector, kCatalogBlock);
    EXPECT_EQ(session.hfsExtentsHeaderSector, kExtentsBlock);
    EXPECT_EQ(session.label, "Hand Vol");
    EXPECT_EQ(s.Volumes(), (std::map<int32_t, std::u16string>{{201, u"Hand Vol"}}));

    const auto listing = s.Listing();
    std::map<std::string, uint64_t> sizes;
    for (const auto& [path, e] : listing) sizes[path] = e.folder ? UINT64_MAX : e.size;
    const std::map<std::string, uint64_t> expected = {
        {"Dir", UINT64_MAX},   {"Dir/frag.bin", 5000},      {"Dir/over.bin", 9 * kNode - 100},
        {"Newer", UINT64_MAX}, {"Newer/Moved", UINT64_MAX}, {"Newer/Moved/inside.txt", 10},
        {"a.txt", 3000},       {"ctl name", UINT64_MAX},    {"orphan.dat", 20},
    };
    EXPECT_EQ(sizes, expected);

    // Ids are the base plus the catalog node id; the context continues above.
    const FoundItem& a = listing.at("a.txt").item;
    EXPECT_EQ(a.itemId, 501 + 16);
    EXPECT_EQ(a.start, 20u);
    EXPECT_EQ(a.dataOffset, 0);
    EXPECT_EQ(a.extra, OPTFS_HFS);
    EXPECT_EQ(a.reserved, session.sessionNumber);
    EXPECT_EQ(ModifiedLow(a), kModified + 16);
    EXPECT_EQ(ModifiedHigh(a), 0u);
    EXPECT_EQ(s.ctx.nextItemId, 501u + 91 + 1);
    EXPECT_EQ(s.ctx.files, 5u);

    // Fragmented files list their runs; every file reads back whole.
    EXPECT_EQ(listing.at("Dir/frag.bin").item.extra, OPTFS_HFS | 0x40);
    EXPECT_EQ(listing.at("Dir/over.bin").item.extra, OPTFS_HFS | 0x40);
    EXPECT_EQ(a.extra & 0x40, 0);
    ASSERT_EQ(s.ctx.fileExtents.size(), 2u);
    EXPECT_EQ(s.ctx.fileExtents[0].key, 24u);
    EXPECT_EQ(s.ctx.fileExtents[0].sectors, (std::vector<uint32_t>{24, 30}));
    EXPECT_EQ(s.ctx.fileExtents[0].lengths, (std::vector<uint32_t>{2048, 2952}));
    EXPECT_EQ(s.ctx.fileExtents[1].sectors.size(), 9u);
    EXPECT_EQ(s.ctx.fileExtents[1].sectors.back(), 60u);
    const std::map<std::string, uint32_t> ids = {
        {"a.txt", 16}, {"Dir/frag.bin", 18}, {"Dir/over.bin", 19}, {"Newer/Moved/inside.txt", 31}, {"orphan.dat", 91}};
    for (const auto& [path, id] : ids) EXPECT_EQ(s.Read(listing.at(path).item), v.data.at(id)) << path;
}

TEST(HfsPlus, AlternateHeaderWhenThePrimaryIsDamaged) {
    TempDir dir;
    PlusVolume v = BuildPlusVolume();
    const fs::path image = dir.path() / "alt.iso";
    WriteFile(image, v.image);
    HfsScan s;
    ASSERT_TRUE(s.Open(image));  // detected by the primary header, then damaged
    Patch(image, 1024, std::vector<uint8_t>(512, 0));
    s.Run();
    EXPECT_EQ(s.Session().hfsKind, HFS_KIND_PLUS);
    EXPECT_EQ(s.Listing().size(), 9u);
}

// Damage of one node: a table of patches and what must still be listed.
TEST(HfsPlus, DamagedNodesAndHeaders) {
    struct Case {
        const char* what;
        uint64_t offset;
        std::vector<uint8_t> bytes;
        bool asked;          // the advanced-search question
        size_t listedNo;     // entries listed when it is answered No
        size_t listedYes;    // ... and Yes
        const char* volume;  // the volume node's name after Yes
    };
    const auto be32 = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    };
    const std::vector<Case> cases = {
        // A forward link back to the first leaf: a loop, read once.
        {"loop", CatalogNode(2), be32(1), true, 9 - 2, 9, "Hand Vol"},
        {"self loop", CatalogNode(1), be32(1), true, 5 - 1, 9, "Hand Vol"},
        // A link out of the catalog.
        {"link out of range", CatalogNode(1), be32(5000), true, 4, 9, "Hand Vol"},
        // The chain ends before the header's last leaf.
        {"chain cut short", CatalogNode(2), be32(0), true, 7, 9, "Hand Vol"},
        // The first leaf unreadable as a leaf: no root record.
        {"first leaf zeroed", CatalogNode(1), std::vector<uint8_t>(kNode, 0), true, 0, 5, "Lost HFS Disc"},
        // No first leaf in the header: the node size is searched.
        {"no first leaf", CatalogNode(0) + 24, be32(0), true, 0, 9, "Hand Vol"},
        // Node sizes that are not a power of two in 512..32768.
        {"node size 1000", CatalogNode(0) + 32, {0x03, 0xE8}, true, 0, 9, "Hand Vol"},
        {"node size 256", CatalogNode(0) + 32, {0x01, 0x00}, true, 0, 9, "Hand Vol"},
        // Record offsets and key lengths beyond the node: those records only.
        {"record offset past the node", CatalogNode(2) + kNode - 2, {0xFF, 0xF0}, false, 8, 8, "Hand Vol"},
        {"key length past the node", CatalogNode(2) + 14, {0x7F, 0xF0}, false, 8, 8, "Hand Vol"},
        // Every record of the first leaf emptied: no root record either.
        {"first leaf emptied", CatalogNode(1) + kNode - 12, std::vector<uint8_t>(12, 0), false, 5, 5, "Lost HFS Disc"},
        {"record count past the node", CatalogNode(3) + 10, {0x7F, 0xFF}, false, 7, 7, "Hand Vol"},
    };
    for (const Case& c : cases) {
        for (const int answer : {ANSWER_NO, ANSWER_YES}) {
            SCOPED_TRACE(std::string(c.what) + (answer == ANSWER_YES ? " / Yes" : " / No"));
            TempDir dir;
            const fs::path image = dir.path() / "damaged.iso";
            WriteFile(image, BuildPlusVolume().image);
            Patch(image, c.offset, c.bytes);
            HfsScan s;
            ASSERT_TRUE(s.Open(image));
            s.questions.SetAnswer(answer);
            s.Run();
            const auto asked = s.questions.Questions();
            EXPECT_EQ(asked.size(), c.asked ? 1u : 0u);
            if (!asked.empty()) {
                EXPECT_EQ(asked[0].text, LoadString(IDS_HFS_ASK_ADVANCE_SCAN));
                EXPECT_EQ(asked[0].style, MSGBOX_STYLE_YES_NO);
            }
            const auto listing = s.Listing();
            EXPECT_EQ(listing.size(), answer == ANSWER_YES ? c.listedYes : c.listedNo);
            for (const auto& [path, e] : listing) EXPECT_NE(path.substr(0, 2), "?/") << path;
            if (!s.Volumes().empty()) {
                EXPECT_EQ(Utf16ToUtf8(s.Volumes().begin()->second), c.volume);
            }
            if (answer == ANSWER_YES && c.asked) {
                ASSERT_FALSE(s.Volumes().empty());
                EXPECT_NE(std::find(s.log.begin(), s.log.end(), LoadString(IDS_MEDIA_CORRUPT_ADVANCE_MODE)),
                          s.log.end());
            }
            EXPECT_LE(s.Volumes().size(), 1u);
        }
    }
}

// A free node still holding an old copy of a leaf: the advanced search
// reads it, but its records are filed once, with one extent list each.
TEST(HfsPlus, StaleLeafCopyAddsNothing) {
    TempDir dir;
    PlusVolume v = BuildPlusVolume();
    std::copy_n(v.image.begin() + static_cast<ptrdiff_t>(CatalogNode(2)), kNode,
                v.image.begin() + static_cast<ptrdiff_t>(CatalogNode(4)));
    std::fill_n(v.image.begin() + static_cast<ptrdiff_t>(CatalogNode(2)), 4, 0);  // the chain ends at leaf 2
    const fs::path image = dir.path() / "stale.iso";
    WriteFile(image, v.image);
    HfsScan s;
    ASSERT_TRUE(s.Open(image));
    s.questions.SetAnswer(ANSWER_YES);
    s.Run();
    EXPECT_EQ(s.questions.Questions().size(), 1u);
    EXPECT_EQ(s.hfs.foundLeaves.size(), 4u);
    EXPECT_EQ(s.Listing().size(), 9u);
    EXPECT_EQ(s.ctx.fileExtents.size(), 2u);
    EXPECT_EQ(s.ctx.files, 5u);
}

TEST(HfsPlus, StopEndsTheWalk) {
    TempDir dir;
    const fs::path image = dir.path() / "stop.iso";
    WriteFile(image, BuildPlusVolume().image);
    HfsScan s;
    ASSERT_TRUE(s.Open(image));
    s.stop = 1;
    s.Run();
    EXPECT_TRUE(s.questions.Questions().empty());
    EXPECT_TRUE(s.Listing().empty());
}

TEST(HfsPlus, NoHeaderNoItems) {
    TempDir dir;
    const fs::path image = dir.path() / "none.iso";
    PlusVolume v = BuildPlusVolume();
    WriteFile(image, v.image);
    HfsScan s;
    ASSERT_TRUE(s.Open(image));
    Patch(image, 1024, std::vector<uint8_t>(512, 0));
    Patch(image, v.image.size() - 1024, std::vector<uint8_t>(512, 0));
    const uint32_t next = s.ctx.nextItemId;
    s.Run();
    EXPECT_EQ(s.Session().hfsKind, HFS_KIND_NONE);
    EXPECT_EQ(s.found.Count(), 3u);  // root, session, track
    EXPECT_EQ(s.ctx.nextItemId, next);
}

// ---- volumes made by the tools, and their listings by other readers ----

struct Listed {
    bool folder = false;
    uint64_t size = 0;
    bool operator==(const Listed&) const = default;
};
void PrintTo(const Listed& l, std::ostream* os) { *os << (l.folder ? "folder" : std::to_string(l.size)); }
using ToolListing = std::map<std::string, Listed>;

ToolListing OurListing(const HfsScan& s) {
    ToolListing out;
    for (const auto& [path, e] : s.Listing()) out[path] = {e.folder, e.folder ? 0 : e.size};
    return out;
}

// hls -laR of a bare HFS volume (hfsutils keeps its state in $HOME); with
// `resources`, the resource-fork sizes of its files by path too.
ToolListing HlsListing(const fs::path& volume, const fs::path& home,
                       std::map<std::string, uint64_t>* resources = nullptr) {
    const std::string text = Capture("cd " + Quote(home) + " && HOME=" + Quote(home) + " hmount " + Quote(volume) +
                                     " >/dev/null 2>&1 && HOME=" + Quote(home) + " hls -laR; HOME=" + Quote(home) +
                                     " humount >/dev/null 2>&1");
    ToolListing out;
    std::string folder;
    std::istringstream in(text);
    const std::regex file(R"(^[fF]\s+\S+\s+(\d+)\s+(\d+)\s+[A-Z][a-z]{2}\s+\d+\s+(?:\d\d:\d\d|\d{4}) (.*)$)");
    const std::regex dir(R"(^d\s+\d+ items?\s+[A-Z][a-z]{2}\s+\d+\s+(?:\d\d:\d\d|\d{4}) (.*)$)");
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 1 && line.front() == ':' && line.back() == ':') {
            folder = line.substr(1, line.size() - 2);
            std::replace(folder.begin(), folder.end(), ':', '/');
            folder += "/";
            continue;
        }
        std::smatch m;
        const bool isFolder = std::regex_match(line, m, dir);
        if (!isFolder && !std::regex_match(line, m, file)) continue;
        const std::string raw = m[isFolder ? 1 : 3].str();
        const std::string name = Utf16ToUtf8(
            HfsMacRomanToUtf16(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size())));
        out[folder + name] = {isFolder, isFolder ? 0 : std::stoull(m[2].str())};
        if (resources && !isFolder) (*resources)[folder + name] = std::stoull(m[1].str());
    }
    return out;
}

// 7-Zip's listing of an HFS+ image, without the volume's own folder.
ToolListing SevenZipListing(const fs::path& image, std::string& volume) {
    const std::string text = Capture("7zz l -slt -tHfs " + Quote(image) + " 2>/dev/null");
    ToolListing out;
    std::istringstream in(text);
    std::string path;
    Listed item;
    bool inEntries = false;
    const auto flush = [&] {
        if (path.empty()) return;
        const size_t slash = path.find('/');
        if (slash == std::string::npos) {
            volume = path;
        } else {
            out[path.substr(slash + 1)] = item;
        }
        path.clear();
        item = {};
    };
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("----------", 0) == 0) inEntries = true;
        if (!inEntries) continue;
        if (line.rfind("Path = ", 0) == 0) {
            flush();
            path = line.substr(7);
        } else if (line.rfind("Folder = ", 0) == 0) {
            item.folder = line.substr(9) == "+";
        } else if (line.rfind("Size = ", 0) == 0 && !line.substr(7).empty()) {
            item.size = std::stoull(line.substr(7));
        }
    }
    flush();
    for (auto& [p, l] : out)
        if (l.folder) l.size = 0;
    return out;
}

// The source tree of the tool-made volumes: names, sizes from 0 to several
// blocks, a nested folder.
std::map<std::string, std::vector<uint8_t>> MakeTree(const fs::path& root) {
    const std::map<std::string, std::vector<uint8_t>> files = {
        {"a.txt", Pattern(6, 1)},        {"empty.dat", {}},
        {"one.bin", Pattern(1, 2)},      {"Name With Space.txt", Pattern(700, 3)},
        {"sub/b.bin", Pattern(5000, 4)}, {"sub/deeper/c.bin", Pattern(70000, 5)},
    };
    for (const auto& [path, data] : files) {
        fs::create_directories((root / path).parent_path());
        WriteFile(root / path, data);
    }
    return files;
}

// Every file of the listing reads back as the file copied in.
void ExpectSameBytes(HfsScan& s, const std::map<std::string, std::vector<uint8_t>>& sources) {
    const auto listing = s.Listing();
    for (const auto& [path, data] : sources) {
        auto it = listing.find(path);
        ASSERT_NE(it, listing.end()) << path;
        EXPECT_EQ(s.Read(it->second.item), data) << path;
    }
}

TEST(HfsTools, GenisoimageHybridMatchesHls) {
    REQUIRE_TOOL("genisoimage");
    REQUIRE_TOOL("hls");
    TempDir dir;
    const auto files = MakeTree(dir.path() / "src");
    const fs::path image = dir.path() / "hybrid.iso";
    ASSERT_EQ(std::system(("genisoimage -quiet -hfs -part -V Hybrid -o " + Quote(image) + " " +
                           Quote(dir.path() / "src") + " 2>/dev/null")
                              .c_str()),
              0);
    HfsScan s;
    ASSERT_TRUE(s.Open(image));
    ASSERT_EQ(s.Session().hfsFound, 1);
    s.Run();
    EXPECT_EQ(s.Session().hfsKind, HFS_KIND_CLASSIC);
    ASSERT_EQ(s.Volumes().size(), 1u);
    EXPECT_EQ(s.Volumes().begin()->second, u"Hybrid");

    // The partition alone, for hls.
    const std::vector<uint8_t> whole = ReadWhole(image);
    const uint64_t start = uint64_t{s.Session().hfsPartitionStart} * 512;
    const uint64_t length = uint64_t{s.Session().hfsPartitionBlocks} * 512;
    ASSERT_LE(start + length, whole.size());
    const fs::path partition = dir.path() / "partition.hfs";
    WriteFile(partition, std::vector<uint8_t>(whole.begin() + static_cast<ptrdiff_t>(start),
                                              whole.begin() + static_cast<ptrdiff_t>(start + length)));
    const ToolListing hls = HlsListing(partition, dir.path());
    ASSERT_FALSE(hls.empty());
    // genisoimage adds the Finder's desktop files, marked invisible, which
    // hls does not show.
    ToolListing ours = OurListing(s);
    EXPECT_EQ(ours.erase("Desktop DB") + ours.erase("Desktop DF"), 2u);
    EXPECT_EQ(ours, hls);
    ExpectSameBytes(s, files);
}

// Bare volumes as hformat makes them (no partition map, no 55 AA mark): a
// small one (512-byte allocation blocks, so files start inside sectors) and
// one of 2048-byte blocks, each with a fragmented file whose pieces are
// listed from the volume's first allocation block on and read back whole.
TEST(HfsTools, HformatVolumesMatchHls) {
    REQUIRE_TOOL("hformat");
    REQUIRE_TOOL("hls");
    struct Case {
        const char* what;
        uint64_t bytes;
    };
    for (const Case& c : {Case{"512-byte blocks", 2u << 20}, Case{"2048-byte blocks", 104u << 20}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path image = dir.path() / "bare.iso";
        {
            std::ofstream(image, std::ios::binary).put(0);
            fs::resize_file(image, c.bytes);
        }
        std::map<std::string, std::vector<uint8_t>> files = {
            {"g1", Pattern(5000, 11)},  {"g2", Pattern(9000, 12)},          {"g3", Pattern(5000, 13)},
            {"g4", Pattern(60000, 14)}, {"caf\xC3\xA9", Pattern(3000, 15)}, {"Folder/f1", Pattern(1500, 16)}};
        for (const auto& [name, data] : files) {
            fs::create_directories((dir.path() / "in" / name).parent_path());
            WriteFile(dir.path() / "in" / name, data);
        }
        const std::string home = "cd " + Quote(dir.path()) + " && HOME=" + Quote(dir.path()) + " ";
        const auto copy = [&](const std::string& from, const std::string& to) {
            return home + "hcopy -r " + Quote(dir.path() / "in" / from) + " '" + to + "' && ";
        };
        const std::string mount = home + "hmount " + Quote(image) + " >/dev/null && ";
        const std::string script = home + "hformat -l Bare " + Quote(image) + " >/dev/null && " + mount + home +
                                   "hmkdir :Folder && " + copy("Folder/f1", ":Folder:f1") + copy("g1", ":g1") +
                                   copy("g2", ":g2") + copy("g3", ":g3") + home + "hdel :g2 && " +
                                   copy("caf\xC3\xA9", ":caf\x8E") + home + "humount >/dev/null";
        ASSERT_EQ(std::system(script.c_str()), 0);
        files.erase("g2");
        // Every eighth free allocation block is marked used in the volume
        // bitmap, so that g4 must take several runs: more than the catalog
        // record's three extents, the rest in the extents-overflow file.
        {
            const std::vector<uint8_t> m = ReadRange(image, 1024, 162);
            const uint64_t bitmap = uint64_t{bytes::Be16(m, 14)} * 512;
            const uint64_t blocks = bytes::Be16(m, 18), next = bytes::Be16(m, 16);
            std::vector<uint8_t> bits = ReadRange(image, bitmap, (blocks + 7) / 8);
            for (size_t i = next / 8 + 1; i < bits.size(); ++i) bits[i] |= 0x01;
            Patch(image, bitmap, bits);
        }
        ASSERT_EQ(std::system((mount + copy("g4", ":g4") + home + "humount >/dev/null").c_str()), 0);
        const ToolListing hls = HlsListing(image, dir.path());

        HfsScan s;
        ASSERT_TRUE(s.Open(image));
        ASSERT_EQ(s.Session().hfsFound, 1);
        s.Run();
        EXPECT_EQ(s.Session().label, "Bare");
        EXPECT_EQ(OurListing(s), hls);
        const auto listing = s.Listing();
        ASSERT_TRUE(listing.count("g4"));
        EXPECT_NE(listing.at("g4").item.extra & 0x40, 0);
        // More runs than the catalog record holds: the overflow file was read.
        const auto runs = std::find_if(s.ctx.fileExtents.begin(), s.ctx.fileExtents.end(),
                                       [&](const auto& e) { return e.key == listing.at("g4").item.start; });
        ASSERT_NE(runs, s.ctx.fileExtents.end());
        EXPECT_GT(runs->sectors.size(), 3u);
        ExpectSameBytes(s, files);
        if (c.bytes == 2u << 20) {
            // Files and pieces start inside their sectors.
            bool inside = false;
            for (const auto& [path, e] : listing) inside |= e.item.dataOffset != 0;
            EXPECT_TRUE(inside);
            EXPECT_NE(std::count_if(runs->offsets.begin(), runs->offsets.end(), [](uint16_t o) { return o != 0; }), 0);
        }
    }
}

// A floppy-sized volume to which many small files were added: the catalog
// grew in pieces between the files' data, past the three extents of the
// master directory block; its further extents are in the extents-overflow
// file. Some files are removed again. Every file is listed, as hls lists
// it, and reads back whole.
TEST(HfsTools, CatalogPastTheMasterBlockExtentsMatchesHls) {
    REQUIRE_TOOL("hformat");
    REQUIRE_TOOL("hls");
    TempDir dir;
    const fs::path image = dir.path() / "grown.iso";
    {
        std::ofstream(image, std::ios::binary).put(0);
        fs::resize_file(image, 1440u << 10);
    }
    std::map<std::string, std::vector<uint8_t>> files;
    std::string sources;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "file " + std::to_string(i);
        files[name] = Pattern(1 + (i * 13) % 700, static_cast<uint8_t>(i));
    }
    fs::create_directories(dir.path() / "in");
    for (const auto& [name, data] : files) {
        WriteFile(dir.path() / "in" / name, data);
        sources += Quote(dir.path() / "in" / name) + " ";
    }
    const std::string home = "cd " + Quote(dir.path()) + " && HOME=" + Quote(dir.path()) + " ";
    std::string script = home + "hformat -l Grown " + Quote(image) + " >/dev/null && " + home + "hmount " +
                         Quote(image) + " >/dev/null && " + home + "hcopy -r " + sources + ": && ";
    for (int i = 0; i < 300; i += 7) {
        script += home + "hdel ':file " + std::to_string(i) + "' && ";
        files.erase("file " + std::to_string(i));
    }
    ASSERT_EQ(std::system((script + home + "humount >/dev/null").c_str()), 0);
    // The master directory block's three catalog extents hold less than the
    // catalog's size.
    const std::vector<uint8_t> m = ReadRange(image, 1024, 162);
    uint64_t inMdb = 0;
    for (int k = 0; k < 3; ++k) inMdb += bytes::Be16(m, 152 + 4 * k);
    ASSERT_LT(inMdb * bytes::Be32(m, 20), bytes::Be32(m, 146));
    const ToolListing hls = HlsListing(image, dir.path());
    ASSERT_EQ(hls.size(), files.size());
    Patch(image, 510, {0x55, 0xAA});

    HfsScan s;
    ASSERT_TRUE(s.Open(image));
    ASSERT_EQ(s.Session().hfsFound, 1);
    s.Run();
    EXPECT_TRUE(s.questions.Questions().empty());
    EXPECT_EQ(s.Session().label, "Grown");
    EXPECT_EQ(OurListing(s), hls);
    ExpectSameBytes(s, files);
}

// Files removed by hdel leave their records in catalog nodes the node map
// marks free, and their space to the files copied in after them. With the
// first leaf zeroed, the advanced search reads those nodes too: their
// records are listed as deleted, never as live, and a removed file never
// reads as another file's bytes (its pieces end where another file's space
// begins). The live files are those hls lists, with their bytes.
TEST(HfsTools, RemovedRecordsInFreeNodesAreDeleted) {
    REQUIRE_TOOL("hformat");
    REQUIRE_TOOL("hls");
    TempDir dir;
    const fs::path image = dir.path() / "removed.iso";
    {
        std::ofstream(image, std::ios::binary).put(0);
        fs::resize_file(image, 1440u << 10);
    }
    fs::create_directories(dir.path() / "in");
    std::map<std::string, std::vector<uint8_t>> all;
    const auto add = [&](const std::string& prefix, int count, size_t bytes, std::string& sources) {
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%s %03d", prefix.c_str(), i);
            all[name] = Pattern(bytes + static_cast<size_t>(i) * 37, static_cast<uint8_t>(all.size()));
            WriteFile(dir.path() / "in" / name, all[name]);
            sources += Quote(dir.path() / "in" / name) + " ";
        }
    };
    std::string first, later;
    // The volume is filled so that the later files take removed ones' space.
    add("del", 80, 6000, first);
    add("keep", 40, 12000, first);
    add("new", 30, 24000, later);
    const std::string home = "cd " + Quote(dir.path()) + " && HOME=" + Quote(dir.path()) + " ";
    const std::string script = home + "hformat -l Removed " + Quote(image) + " >/dev/null && " + home + "hmount " +
                               Quote(image) + " >/dev/null && " + home + "hcopy -r " + first + ": && " + home +
                               "hdel " + [&] {
                                   std::string names;
                                   for (const auto& [name, data] : all)
                                       if (name.rfind("del ", 0) == 0) names += "':" + name + "' ";
                                   return names;
                               }() + "&& " + home + "hcopy -r " + later + ": && " + home + "humount >/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0);
    const ToolListing hls = HlsListing(image, dir.path());
    ASSERT_EQ(hls.size(), 70u);
    Patch(image, 510, {0x55, 0xAA});
    // The first leaf zeroed.
    const std::vector<uint8_t> m = ReadRange(image, 1024, 162);
    const uint64_t catalog =
        (uint64_t{bytes::Be16(m, 28)} + uint64_t{bytes::Be16(m, 150)} * (bytes::Be32(m, 20) / 512)) * 512;
    const uint32_t firstLeaf = bytes::Be32(ReadRange(image, catalog + 24, 4), 0);
    ASSERT_NE(firstLeaf, 0u);
    Patch(image, catalog + uint64_t{firstLeaf} * 512, std::vector<uint8_t>(512, 0));

    HfsScan s;
    ASSERT_TRUE(s.Open(image));
    s.questions.SetAnswer(ANSWER_YES);
    s.Run();
    EXPECT_EQ(s.questions.Questions().size(), 1u);
    size_t live = 0, removed = 0, removedWhole = 0;
    for (const auto& [path, e] : s.Listing()) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(all.count(path));
        const std::vector<uint8_t>& source = all.at(path);
        EXPECT_EQ(e.size, source.size());
        const std::vector<uint8_t> read = s.Read(e.item);
        if (e.item.flags & FOUND_FLAG_DELETED) {
            ++removed;
            EXPECT_EQ(path.rfind("del ", 0), 0u);
            // What a removed file reads is its own data, perhaps cut short.
            ASSERT_LE(read.size(), source.size());
            EXPECT_TRUE(std::equal(read.begin(), read.end(), source.begin()));
            removedWhole += read.size() == source.size();
        } else {
            ++live;
            EXPECT_TRUE(hls.count(path));
            EXPECT_EQ(read, source);
        }
    }
    EXPECT_GT(live, 40u);
    EXPECT_GT(removed, 0u);
    EXPECT_GT(removedWhole, 0u);
    EXPECT_LT(removedWhole, removed);
}

// A MacBinary II file of these forks, as hcopy -m reads it.
std::vector<uint8_t> MacBinary(const std::string& name, const std::vector<uint8_t>& data,
                               const std::vector<uint8_t>& resource) {
    std::vector<uint8_t> h(128, 0);
    h[1] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), h.begin() + 2);
    std::copy_n("TEXTttxt", 8, h.begin() + 65);
    Put32(h, 83, static_cast<uint32_t>(data.size()));
    Put32(h, 87, static_cast<uint32_t>(resource.size()));
    h[122] = h[123] = 129;
    uint32_t crc = 0;  // CRC-16/XMODEM of the first 124 bytes
    for (size_t i = 0; i < 124; ++i) {
        crc ^= uint32_t{h[i]} << 8;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    Put16(h, 124, crc);
    for (const std::vector<uint8_t>* fork : {&data, &resource}) {
        h.insert(h.end(), fork->begin(), fork->end());
        h.resize((h.size() + 127) / 128 * 128, 0);
    }
    return h;
}

// Files with resource forks (hcopy -m of MacBinary files): each resource
// fork is listed beside its data fork as "name.rsrc", of the size hls
// shows, reads back as written, and the log names it. A fork past the
// record's three extents continues in the extents-overflow file.
TEST(HfsTools, ResourceForksBesideTheirDataForks) {
    REQUIRE_TOOL("hformat");
    REQUIRE_TOOL("hls");
    TempDir dir;
    const fs::path image = dir.path() / "forks.iso";
    {
        std::ofstream(image, std::ios::binary).put(0);
        fs::resize_file(image, 1440u << 10);
    }
    struct Forks {
        std::string name;
        std::vector<uint8_t> data, resource;
    };
    const std::vector<Forks> forks = {
        {"only rsrc", {}, Pattern(9000, 31)},
        {"both", Pattern(3000, 32), Pattern(700, 33)},
        {"plain", Pattern(1234, 34), {}},
    };
    const std::string home = "cd " + Quote(dir.path()) + " && HOME=" + Quote(dir.path()) + " ";
    std::string script = home + "hformat -l Forks " + Quote(image) + " >/dev/null && " + home + "hmount " +
                         Quote(image) + " >/dev/null && ";
    for (const Forks& f : forks) {
        WriteFile(dir.path() / (f.name + ".bin"), MacBinary(f.name, f.data, f.resource));
        script += home + "hcopy -m " + Quote(dir.path() / (f.name + ".bin")) + " : && ";
    }
    // A resource fork in many pieces: every other free block is taken first.
    {
        ASSERT_EQ(std::system((script + home + "humount >/dev/null").c_str()), 0);
        script = home + "hmount " + Quote(image) + " >/dev/null && ";
        const std::vector<uint8_t> m = ReadRange(image, 1024, 162);
        const uint64_t bitmap = uint64_t{bytes::Be16(m, 14)} * 512;
        const uint64_t blocks = bytes::Be16(m, 18), next = bytes::Be16(m, 16);
        std::vector<uint8_t> bits = ReadRange(image, bitmap, (blocks + 7) / 8);
        for (size_t i = next / 8 + 1; i < bits.size(); ++i) bits[i] |= 0x55;
        Patch(image, bitmap, bits);
    }
    const Forks pieces{"pieces", Pattern(100, 35), Pattern(6000, 36)};
    WriteFile(dir.path() / "pieces.bin", MacBinary(pieces.name, pieces.data, pieces.resource));
    ASSERT_EQ(std::system((script + home + "hcopy -m " + Quote(dir.path() / "pieces.bin") + " : && " + home +
                           "humount >/dev/null")
                              .c_str()),
              0);
    std::map<std::string, uint64_t> resources;
    const ToolListing hls = HlsListing(image, dir.path(), &resources);
    ASSERT_EQ(hls.size(), 4u);
    Patch(image, 510, {0x55, 0xAA});

    HfsScan s;
    ASSERT_TRUE(s.Open(image));
    s.Run();
    const auto listing = s.Listing();
    for (const Forks& f : {forks[0], forks[1], forks[2], pieces}) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(listing.count(f.name));
        EXPECT_EQ(listing.at(f.name).size, hls.at(f.name).size);
        EXPECT_EQ(s.Read(listing.at(f.name).item), f.data);
        EXPECT_EQ(resources.at(f.name), f.resource.size());
        if (f.resource.empty()) {
            EXPECT_FALSE(listing.count(f.name + ".rsrc"));
            continue;
        }
        ASSERT_TRUE(listing.count(f.name + ".rsrc"));
        const Entry& r = listing.at(f.name + ".rsrc");
        EXPECT_EQ(r.size, f.resource.size());
        EXPECT_EQ(s.Read(r.item), f.resource);
        const std::string line = "HFS file " + f.name + ": its resource fork (" + std::to_string(f.resource.size()) +
                                 " bytes) is listed and saved beside it as " + f.name + ".rsrc.";
        EXPECT_NE(std::find(s.log.begin(), s.log.end(), line), s.log.end()) << line;
    }
    EXPECT_EQ(listing.size(), 4u + 3u);
    // The pieces' resource fork took more runs than the record's three extents.
    const auto runs = std::find_if(s.ctx.fileExtents.begin(), s.ctx.fileExtents.end(), [&](const auto& e) {
        return e.key == listing.at("pieces.rsrc").item.start;
    });
    ASSERT_NE(runs, s.ctx.fileExtents.end());
    EXPECT_GT(runs->sectors.size(), 3u);
}

// A classic catalog whose header names no first leaf: after Yes the node
// size (512) is found from the sectors and every leaf is read.
TEST(HfsTools, HformatCatalogWithoutFirstLeaf) {
    REQUIRE_TOOL("hformat");
    REQUIRE_TOOL("hls");
    TempDir dir;
    const fs::path image = dir.path() / "nofirst.iso";
    {
        std::ofstream(image, std::ios::binary).put(0);
        fs::resize_file(image, 2u << 20);
    }
    WriteFile(dir.path() / "x.bin", Pattern(4000, 21));
    const std::string home = "cd " + Quote(dir.path()) + " && HOME=" + Quote(dir.path()) + " ";
    std::string script = home + "hformat -l NoFirst " + Quote(image) + " >/dev/null && " + home + "hmount " +
                         Quote(image) + " >/dev/null && " + home + "hmkdir :D && ";
    for (int i = 0; i < 40; ++i)  // enough records for several leaves
        script += home + "hcopy -r " + Quote(dir.path() / "x.bin") + " ':D:file number " + std::to_string(i) + "' && ";
    ASSERT_EQ(std::system((script + home + "humount >/dev/null").c_str()), 0);
    const ToolListing hls = HlsListing(image, dir.path());
    Patch(image, 510, {0x55, 0xAA});
    const std::vector<uint8_t> m = ReadRange(image, 1024, 162);
    const uint64_t catalog = (uint64_t{bytes::Be16(m, 28)} +
                              uint64_t{bytes::Be16(m, 150)} * (bytes::Be32(m, 20) / 512)) *
                             512;
    ASSERT_NE(bytes::Be32(ReadRange(image, catalog + 24, 4), 0), 0u);
    Patch(image, catalog + 24, {0, 0, 0, 0});

    HfsScan s;
    ASSERT_TRUE(s.Open(image));
    s.questions.SetAnswer(ANSWER_YES);
    s.Run();
    EXPECT_EQ(s.questions.Questions().size(), 1u);
    EXPECT_EQ(s.Session().hfsNodeSize, 512u);
    EXPECT_EQ(s.hfs.foundLeaves.size() > 1, true);
    EXPECT_EQ(OurListing(s), hls);
    EXPECT_EQ(s.Read(s.Listing().at("D/file number 39").item), Pattern(4000, 21));
}

// xorriso's HFS+ partition is the third map entry: the test moves it to the
// second so that the detection finds it.
TEST(HfsTools, XorrisoHfsPlusMatchesSevenZip) {
    REQUIRE_TOOL("xorriso");
    REQUIRE_TOOL("7zz");
    TempDir dir;
    const auto files = MakeTree(dir.path() / "src");
    const fs::path image = dir.path() / "plus.iso";
    ASSERT_EQ(std::system(("xorriso -as mkisofs -quiet -hfsplus -V PlusVol -o " + Quote(image) + " " +
                           Quote(dir.path() / "src") + " >/dev/null 2>&1")
                              .c_str()),
              0);
    std::vector<uint8_t> whole = ReadWhole(image);
    ASSERT_GT(whole.size(), 2048u);
    ASSERT_EQ(std::string(whole.begin() + 1536 + 48, whole.begin() + 1536 + 57), "Apple_HFS");
    Patch(image, 1024, std::vector<uint8_t>(whole.begin() + 1536, whole.begin() + 2048));

    std::string volume;
    const ToolListing oracle = SevenZipListing(image, volume);
    ASSERT_FALSE(oracle.empty());
    HfsScan s;
    ASSERT_TRUE(s.Open(image));
    ASSERT_EQ(s.Session().hfsFound, 1);
    s.Run();
    EXPECT_EQ(s.Session().hfsKind, HFS_KIND_PLUS);
    ASSERT_EQ(s.Volumes().size(), 1u);
    EXPECT_EQ(Utf16ToUtf8(s.Volumes().begin()->second), volume);
    EXPECT_EQ(OurListing(s), oracle);
    ExpectSameBytes(s, files);
}

}  // namespace
}  // namespace morvane::test
