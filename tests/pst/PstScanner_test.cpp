// The raw scan: block offsets rebuilt from trailers, the entry lists'
// order and versions, hand-made images of both layouts (versions, block
// copies in pass order, missing and later parents, filler pages, entries
// behind cEnt, a block at a 64 KiB boundary, a file too small to scan),
// progress and stop, generated files against their own B-trees and a plain
// pass-by-pass reading, derived deletions, and the shared sample PSTs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <new>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "FileBytes.h"
#include "PstGen.h"
#include "PstTestIndex.h"
#include "TestPaths.h"
#include "UnreadableSectors.h"
#include "platform/ByteReader.h"
#include "pst/PstEngine.h"
#include "pst/PstFile.h"
#include "pst/PstIndex.h"
#include "pst/PstLayout.h"
#include "pst/PstScanner.h"

namespace morvane::pst {
namespace {

using test::PstGenCrypt;
using test::PstGenFormat;

template <class L>
constexpr PstGenFormat kScanTestFormat = L::kKind == PstKind::Unicode ? PstGenFormat::Unicode : PstGenFormat::Ansi;

// ---------------------------------------------------------------------------
// Block offsets from trailers.

TEST(PstScanOffsets, SignatureIsTheFoldedLow32BitsOfOffsetXorId) {
    const std::tuple<uint64_t, uint64_t> cases[] = {
        {0x4400, 0x4}, {0x12340, 0xABCDE8}, {0x1'0000'0040, 0x2'0000'0010}, {0xFFFF'FFC0, 0x1234'5678}};
    for (const auto& [ib, bid] : cases) {
        EXPECT_EQ(PstComputeSig(ib, bid), test::PstGenSignature(ib & 0xFFFFFFFF, bid & 0xFFFFFFFF))
            << std::hex << ib << " " << bid;
    }
}

TEST(PstScanOffsets, OffsetRebuiltInsideTheWindowOnly) {
    struct Case {
        uint64_t ib;  // the block's real offset
        uint64_t s;   // trailer position minus cb (minus 4 in ANSI)
        bool found;
    };
    const Case cases[] = {
        {0x5000, 0x500C, true},                // data then padding: S a little after ib
        {0x5000, 0x5000, true},                // no padding
        {0x5000, 0x5000 + 159, true},          // the window's far end
        {0x5000, 0x5000 + 160, false},         // one byte beyond it
        {0x5010, 0x500C, true},                // ib up to 4 bytes after S
        {0x20000, 0x1FFFC, true},              // S in the 64 KiB window before the block
        {0x1'2345'6780, 0x1'2345'67A0, true},  // beyond 4 GiB
    };
    for (const Case& c : cases) {
        const uint64_t bid = 0x4A5C8;
        uint64_t ib = 0;
        EXPECT_EQ(PstBlockOffsetFromTrailer(c.s, PstComputeSig(c.ib, bid), bid, ib), c.found) << std::hex << c.ib;
        if (c.found) {
            EXPECT_EQ(ib, c.ib);
        }
    }
}

// ---------------------------------------------------------------------------
// Entry lists.

TEST(PstScanEntries, VersionsOrderAndExactRepeats) {
    CPstScannerUnicode scanner;
    struct Add {
        uint64_t nid, data, parent;  // parent 0: AddRootEntry
        bool kept;
    };
    const Add adds[] = {
        {5, 0xA0, 0, true},  {5, 0xB0, 0, true},  {5, 0xA0, 0, false},  // repeat of the first version
        {5, 0xB0, 0, false},                                            // repeat of a later version
        {3, 0xC0, 0, true},                                             // smaller id: before
        {7, 0xA0, 1, true},  {7, 0xB0, 1, true},                        // same parent: after, version 0
        {7, 0xC0, 2, true},                                             // other parent: before the id's first
        {7, 0xA0, 1, false},                                            // repeat of an entry not first
        {7, 0xD0, 2, true},                                             // same parent as the first: at the end
        {9, 0xE0, 9, true},  {9, 0xE0, 9, false},                       // names itself as parent
        {6, 0xF0, 1, true},
    };
    for (const Add& a : adds) {
        const bool kept = a.parent == 0 ? scanner.AddRootEntry(a.nid, a.data, 0)
                                        : scanner.AddChildEntry(a.nid, a.data, 0, a.parent);
        EXPECT_EQ(kept, a.kept) << a.nid << " " << a.data;
    }
    using Row = std::tuple<uint64_t, uint64_t, uint64_t, int32_t>;  // nid, bidData, nidParent, firstVersion
    const auto rows = [](const std::vector<PstNbtEntry>& list) {
        std::vector<Row> out;
        for (const PstNbtEntry& e : list) out.emplace_back(e.nid, e.bidData, e.nidParent, e.firstVersion);
        return out;
    };
    EXPECT_EQ(rows(scanner.RootEntries()), (std::vector<Row>{{3, 0xC0, 0, 1}, {5, 0xA0, 0, 1}, {5, 0xB0, 0, 0}}));
    EXPECT_EQ(
        rows(scanner.ChildEntries()),
        (std::vector<Row>{
            {6, 0xF0, 1, 1}, {7, 0xC0, 2, 1}, {7, 0xA0, 1, 1}, {7, 0xB0, 1, 0}, {7, 0xD0, 2, 0}, {9, 0xE0, 0, 1}}));
    EXPECT_EQ(scanner.Stats().entries, 9u);
}

TEST(PstScanEntries, ParentIsTheFirstNodeOfItsIdInPreOrder) {
    // Root list 0x10, 0x60; child list 0x60 below 0x10, then 0x70 below
    // 0x60: the second node of id 0x60 comes first in pre-order.
    CPstScannerUnicode scanner;
    scanner.AddRootEntry(0x10, 0, 0);
    scanner.AddRootEntry(0x60, 0, 0);
    scanner.AddChildEntry(0x60, 0x8, 0, 0x10);
    scanner.AddChildEntry(0x70, 0, 0, 0x60);
    scanner.AddChildEntry(0x80, 0, 0, 0x75);  // no such parent
    PstIndex index;
    scanner.BuildRootNodes(index);
    scanner.BuildChildNodes(index);
    ASSERT_EQ(index.found.size(), 5u);
    const PstRef nested = index.found[0].firstChild;
    ASSERT_NE(nested, kPstNone);
    EXPECT_EQ(index.found[nested].nid, 0x60u);
    EXPECT_EQ(index.FindFoundNode(0x60), nested);
    const PstRef child = index.found[nested].firstChild;
    ASSERT_NE(child, kPstNone);
    EXPECT_EQ(index.found[child].nid, 0x70u);
    EXPECT_EQ(index.found[index.foundLast].nid, 0x80u);
    EXPECT_EQ(index.found[index.foundLast].parent, kPstNone);
}

// ---------------------------------------------------------------------------
// Hand-made images.

struct ScanLeafEntry {
    uint64_t nid = 0, bidData = 0, bidSub = 0, parent = 0;
};

constexpr uint64_t kScanTestEmptyPage = 0x4400;  // the header's NBT root: an empty page

template <class L>
class ScanImage {
public:
    explicit ScanImage(size_t size) : bytes(size, 0) {
        const char magic[] = "!BDN";
        std::copy(magic, magic + 4, bytes.begin());
        Put(L::kHeaderNbtRoot, L::kIdBytes, kScanTestEmptyPage);
    }

    void Put(uint64_t at, size_t width, uint64_t value) {
        for (size_t i = 0; i < width; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
    }

    void Leaf(uint64_t at, const std::vector<ScanLeafEntry>& entries, int cEnt = -1) {
        constexpr size_t w = L::kIdBytes;
        for (size_t i = 0; i < entries.size(); ++i) {
            const uint64_t e = at + i * L::kNbtEntryBytes;
            Put(e, w, entries[i].nid);
            Put(e + w, w, entries[i].bidData);
            Put(e + 2 * w, w, entries[i].bidSub);
            Put(e + 3 * w, 4, entries[i].parent);
        }
        bytes.at(at + L::kPageCEnt) = static_cast<uint8_t>(cEnt >= 0 ? static_cast<size_t>(cEnt) : entries.size());
        bytes.at(at + L::kPageCEntMax) = static_cast<uint8_t>(L::kMaxNbtEntries);
        bytes.at(at + L::kPageCbEnt) = static_cast<uint8_t>(L::kNbtEntryBytes);
        bytes.at(at + L::kPageCLevel) = 0;
        bytes.at(at + L::kPageTrailerPtype) = kPstPageNbt;
        bytes.at(at + L::kPageTrailerPtypeRepeat) = kPstPageNbt;
    }

    // A data block of cb bytes of fill at ib (64-aligned) with its trailer
    // at the end of its 64-byte units; its checksum only when told.
    void Block(uint64_t ib, uint64_t bid, uint32_t cb, bool checksum = false, uint8_t fill = 0x5A) {
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(ib), cb, fill);
        const uint64_t units = (cb + L::kBlockTrailerBytes + 63) / 64 * 64;
        const uint64_t t = ib + units - L::kBlockTrailerBytes;
        Put(t + L::kBlockTrailerCb, 2, cb);
        Put(t + L::kBlockTrailerSig, 2, test::PstGenSignature(ib, bid));
        Put(t + L::kBlockTrailerBid, L::kIdBytes, bid);
        if (checksum) Put(t + L::kBlockTrailerCrc, 4, test::PstGenCrc(bytes.data() + ib, cb));
    }

    std::filesystem::path Write(const test::TempDir& dir) const {
        const auto path = dir.path() / "scan.pst";
        test::WriteBytes(path, bytes);
        return path;
    }

    std::vector<uint8_t> bytes;
};

// A found node as a row: nid, parent nid (0 at the top level), firstVersion,
// offset of its data block (0 without one), in pre-order.
using ScanNodeRow = std::tuple<uint64_t, uint64_t, int32_t, uint64_t>;

std::vector<ScanNodeRow> ScanNodeRows(const PstIndex& index) {
    std::vector<ScanNodeRow> out;
    for (PstRef r = index.foundFirst; r != kPstNone && out.size() <= index.found.size();
         r = index.NextFoundPreOrder(r)) {
        const PstNode& n = index.found[r];
        const PstBlockRef* data = index.Block(n.dataBlock);
        out.emplace_back(n.nid, n.parent == kPstNone ? 0 : index.found[n.parent].nid, n.firstVersion,
                         data ? data->offset : 0);
    }
    return out;
}

template <class L>
class PstScanImage : public ::testing::Test {};
using ScanLayouts = ::testing::Types<UnicodeLayout, AnsiLayout>;
TYPED_TEST_SUITE(PstScanImage, ScanLayouts);

TYPED_TEST(PstScanImage, VersionsCopiesParentsAndFiller) {
    using L = TypeParam;
    ScanImage<L> img(0x8000);
    constexpr uint64_t kFiller = 0x7777;
    img.Leaf(0x4600,
             {{0x21, 0x100, 0, 0},
              {0x42, 0x104, 0, 0},
              {0x8022, 0x108, 0, 0x42},
              {0x200024, 0x10C, 0x124, 0x8022},
              {kFiller, kFiller, kFiller, kFiller},
              {0x200044, 0x110, 0, 0x300000},  // parent nowhere
              {0x200064, 0x114, 0, 0x200084},  // parent later in the list
              {0x200084, 0x118, 0, 0x42},
              {0x2000A4, 0x11C, 0, 0x2000A4}},  // names itself; behind cEnt
             8);
    img.Leaf(0x4800, {{0x21, 0x120, 0, 0}, {0x42, 0x104, 0, 0}});  // a new version and a repeat
    img.Leaf(0x4A00, {{0x9999, 0x9999, 0x9999, 0x9999}, {0x9998, 0x9998, 0x9998, 0x9998}});
    // Block 0x100 twice: the copy at the higher offset is met by an earlier
    // pass (trailer 0x70 into its 512 bytes, against 0xB0), so it comes first.
    img.Block(0x5C00, 0x100, 100);
    img.Block(0x5040, 0x100, 100);
    img.Block(0x5800, 0x108, 40);
    img.Block(0x6000, 0x124, 16);
    test::TempDir dir;
    const auto path = img.Write(dir);

    CPstScanner<L> scanner;
    PstIndex index;
    std::string error;
    ASSERT_TRUE(scanner.ScanFile(index, path.string(), nullptr, &error)) << error;
    EXPECT_EQ(index.kind, L::kKind);
    EXPECT_EQ(index.nbtRoot, kScanTestEmptyPage);
    EXPECT_TRUE(index.live.empty());
    EXPECT_EQ(ScanNodeRows(index), (std::vector<ScanNodeRow>{{0x21, 0, 1, 0x5C00},
                                                             {0x21, 0, 0, 0x5040},
                                                             {0x21, 0, 0, 0},
                                                             {0x42, 0, 1, 0},
                                                             {0x8022, 0x42, 1, 0x5800},
                                                             {0x200024, 0x8022, 1, 0},
                                                             {0x200084, 0x42, 1, 0},
                                                             {0x200044, 0, 1, 0},
                                                             {0x200064, 0, 1, 0},
                                                             {0x2000A4, 0, 1, 0}}));
    const PstRef mail = index.FindFoundNode(0x200024);
    ASSERT_NE(mail, kPstNone);
    ASSERT_NE(index.Block(index.found[mail].subBlock), nullptr);
    EXPECT_EQ(index.Block(index.found[mail].subBlock)->offset, 0x6000u);
    EXPECT_EQ(index.Block(index.found[mail].subBlock)->size, 16u);
    EXPECT_EQ(index.FindFoundNode(0x9999), kPstNone);
    EXPECT_EQ(index.FindFoundNode(kFiller), kPstNone);
    EXPECT_EQ(index.blocks.size(), 4u);
    EXPECT_EQ(scanner.Stats().leafPages, 3u);
    EXPECT_EQ(scanner.Stats().blocksAccepted, 4u);
    EXPECT_EQ(scanner.Stats().bytesRead, img.bytes.size() - 0x4600);
    EXPECT_EQ(index.cryptMethod, kPstCryptNone);
}

// Two blocks with one id: when the one met first fails its checksum and a
// later one passes, the one that passes is the block of that id and the
// failing one is no copy (no extra node); when both pass, or both fail,
// the order of discovery holds as above.
TYPED_TEST(PstScanImage, ABlockThatFailsItsChecksumGivesWayToOneThatPasses) {
    using L = TypeParam;
    ScanImage<L> img(0x8000);
    img.Leaf(0x4600, {{0x21, 0x100, 0, 0}, {0x42, 0x104, 0, 0}, {0x62, 0x108, 0, 0}});
    // The copies at the higher offsets are met first (see above).
    img.Block(0x5C00, 0x100, 100, false, 0x11);
    img.Block(0x5040, 0x100, 100, true, 0x22);
    img.Block(0x5D00, 0x104, 100, true, 0x33);
    img.Block(0x5140, 0x104, 100, true, 0x44);
    img.Block(0x5E00, 0x108, 100, false, 0x55);
    img.Block(0x5240, 0x108, 100, false, 0x66);
    test::TempDir dir;
    CPstScanner<L> scanner;
    PstIndex index;
    ASSERT_TRUE(scanner.ScanFile(index, img.Write(dir).string()));
    EXPECT_EQ(ScanNodeRows(index), (std::vector<ScanNodeRow>{{0x21, 0, 1, 0x5040},
                                                             {0x42, 0, 1, 0x5D00},
                                                             {0x42, 0, 0, 0x5140},
                                                             {0x62, 0, 1, 0x5E00},
                                                             {0x62, 0, 0, 0x5240}}));
}

TYPED_TEST(PstScanImage, BlockRightAfterA64KiBBoundary) {
    // cb 52 (ANSI) or 48 (Unicode) fills the block's 64 bytes, so its size
    // places S just before the boundary in ANSI.
    using L = TypeParam;
    ScanImage<L> img(0x20400);
    const uint32_t cb = 64 - static_cast<uint32_t>(L::kBlockTrailerBytes);
    img.Block(0x20000, 0x2C, cb);
    img.Block(0x1FFC0, 0x30, cb);
    test::TempDir dir;
    CPstScanner<L> scanner;
    PstIndex index;
    ASSERT_TRUE(scanner.ScanFile(index, img.Write(dir).string()));
    for (const auto& [bid, offset] : {std::pair<uint64_t, uint64_t>{0x2C, 0x20000}, {0x30, 0x1FFC0}}) {
        const PstBlockRef* b = index.Block(index.FindBlock(bid));
        ASSERT_NE(b, nullptr) << bid;
        EXPECT_EQ(b->offset, offset);
        EXPECT_EQ(b->size, cb);
    }
}

TYPED_TEST(PstScanImage, FileTooSmallForAPage) {
    // The first pass would look at 0x47F0, which is past the end: a leaf page
    // cut there before its trailer gives nothing.
    using L = TypeParam;
    ScanImage<L> img(0x4A00);
    img.Leaf(0x4600, {{0x21, 0x100, 0, 0}});
    img.bytes.resize(0x47F0);
    test::TempDir dir;
    CPstScanner<L> scanner;
    PstIndex index;
    ASSERT_TRUE(scanner.ScanFile(index, img.Write(dir).string()));
    EXPECT_TRUE(index.found.empty());
    EXPECT_TRUE(index.blocks.empty());
    EXPECT_EQ(scanner.Stats().leafPages, 0u);
}

TYPED_TEST(PstScanImage, UnreadableStarts) {
    using L = TypeParam;
    test::TempDir dir;
    CPstScanner<L> scanner;
    PstIndex index;
    std::string error;
    EXPECT_FALSE(scanner.ScanFile(index, (dir.path() / "missing.pst").string(), nullptr, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(index.nbtDepth, 0xFF);

    // A header without an NBT root: the scan still finds the file's nodes,
    // whose live state cannot be known.
    ScanImage<L> img(0x4A00);
    img.Put(L::kHeaderNbtRoot, L::kIdBytes, 0);
    img.Leaf(0x4600, {{0x21, 0x100, 0, 0}});
    error.clear();
    EXPECT_TRUE(scanner.ScanFile(index, img.Write(dir).string(), nullptr, &error)) << error;
    ASSERT_EQ(index.found.size(), 1u);
    EXPECT_EQ(index.found[0].nid, 0x21u);
    EXPECT_TRUE(index.live.empty());
    EXPECT_EQ(index.LiveCoverage(), PstLiveCoverage::None);
    EXPECT_TRUE(index.LiveStateUnknown(0x21));
}

// ---------------------------------------------------------------------------
// Generated files.

struct ScanGen {
    test::PstGenSpec spec;
    test::PstGenReport report;
    std::filesystem::path path;
};

// Folders with mails (a few with attachments), a few hundred nodes in all.
test::PstGenSpec ScanGenSpec(PstGenFormat format, PstGenCrypt crypt, size_t mails, size_t maxLeaf) {
    test::PstGenSpec spec;
    spec.format = format;
    spec.crypt = crypt;
    spec.maxLeafEntries = maxLeaf;
    const char* names[] = {"Inbox", "Projects", "Sent Items"};
    size_t n = 0;
    for (const char* name : names) {
        test::PstGenFolder f;
        f.name = name;
        for (size_t i = 0; i < mails; ++i, ++n) {
            test::PstGenMessage m;
            m.subject = "Scan mail " + std::to_string(n);
            m.senderName = "Sender";
            m.senderEmail = "sender@example.com";
            m.body = "Body of mail " + std::to_string(n);
            m.recipients = {{"Reader", "reader@example.com", 1}};
            if (n % 7 == 0) m.attachments.push_back({"a.bin", std::vector<uint8_t>(300 + n, uint8_t(n)), "x/y"});
            f.messages.push_back(std::move(m));
        }
        spec.folders.push_back(std::move(f));
    }
    test::PstGenFolder sub;
    sub.name = "Archive";
    sub.messages.resize(3);
    for (auto& m : sub.messages) m.subject = "Archived " + std::to_string(n++);
    spec.folders[1].subfolders.push_back(sub);
    return spec;
}

void ScanGenerate(ScanGen& g, const test::TempDir& dir, const std::string& name) {
    g.path = dir.path() / name;
    std::string error;
    ASSERT_TRUE(test::Write(g.path, g.spec, error, &g.report)) << error;
}

// What ten plain passes over the file meet, in their order: leaf entries
// (filler left out) and accepted blocks.
template <class L>
void ScanReference(const std::vector<uint8_t>& file, std::vector<PstNbtEntry>& entries,
                   std::vector<PstBlockRef>& blocks) {
    const std::vector<uint64_t> starts = L::kKind == PstKind::Unicode
                                             ? std::vector<uint64_t>{0, 4, 8, 12, 16, 20, 24, 28, 30, 31}
                                             : std::vector<uint64_t>{0, 2, 4, 8, 12, 16, 20, 24, 28, 30};
    const auto at = [&](uint64_t pos, size_t n) {
        std::vector<uint8_t> out(n, 0);
        for (size_t i = 0; i < n; ++i)
            if (pos + i < file.size()) out[i] = file[pos + i];
        return out;
    };
    constexpr size_t w = L::kIdBytes;
    for (const uint64_t k : starts) {
        for (uint64_t p = 0x47F0 + 16 * k; p <= file.size(); p += 512) {
            const std::vector<uint8_t> t = at(p, 16);
            const std::vector<uint8_t> page = at(p - 496, 512);
            bool leaf = false, notBlock = false;
            if (L::kKind == PstKind::Unicode) {
                notBlock = t[0] == 0x81 && t[1] == 0x81;
                leaf = notBlock && page[488] <= 15 && page[489] == 15 && page[490] == 32 && page[491] == 0;
            } else {
                notBlock = t[1] == 31 && t[2] == 16 && t[3] == 0;
                leaf = notBlock && t[4] == 0x81 && t[5] == 0x81 && t[0] <= 31;
            }
            if (leaf) {
                for (size_t i = 0; i < L::kMaxNbtEntries; ++i) {
                    const std::span<const uint8_t> e(page.data() + i * L::kNbtEntryBytes, L::kNbtEntryBytes);
                    PstNbtEntry n{bytes::LeN<w>(e, 0), bytes::LeN<w>(e, w), bytes::LeN<w>(e, 2 * w),
                                  bytes::Le32(e, 3 * w), 1};
                    if (n.nid == 0 && n.bidData == 0) break;
                    if (n.nid == n.bidData && n.nid == n.bidSub && n.nid == n.nidParent) continue;
                    entries.push_back(n);
                }
            }
            if (notBlock) continue;
            const size_t o = L::kKind == PstKind::Unicode ? 0 : 4;
            const uint32_t cb = bytes::Le16(t, o);
            const uint16_t sig = bytes::Le16(t, o + 2);
            const uint64_t bid = L::kKind == PstKind::Unicode ? bytes::Le64(t, 8) : bytes::Le32(t, 8);
            uint64_t ib = 0;
            if (bid == 0 || sig == 0 || cb == 0 || cb > 8180) continue;
            if (!PstBlockOffsetFromTrailer(p - cb, sig, bid, ib) || PstComputeSig(ib, bid) != sig) continue;
            blocks.push_back({bid, ib, cb, kPstNone});
        }
    }
}

using ScanGenParam = std::tuple<PstGenFormat, PstGenCrypt, size_t /*maxLeaf*/>;

class PstScanGenerated : public ::testing::TestWithParam<ScanGenParam> {
protected:
    template <class L>
    void Check();
};

template <class L>
void PstScanGenerated::Check() {
    const auto [format, crypt, maxLeaf] = GetParam();
    test::TempDir dir;
    ScanGen g;
    g.spec = ScanGenSpec(format, crypt, 70, maxLeaf);
    ScanGenerate(g, dir, "gen.pst");
    if (HasFatalFailure()) return;
    if (maxLeaf != 0) {
        EXPECT_GE(g.report.nbtLevels, 2u);
    }

    CPstScanner<L> scanner;
    PstIndex index;
    std::string error;
    ASSERT_TRUE(scanner.ScanFile(index, g.path.string(), nullptr, &error)) << error;
    EXPECT_EQ(index.cryptMethod, static_cast<uint8_t>(crypt));
    EXPECT_EQ(scanner.Stats().bytesRead, g.report.fileSize - 0x4600);

    // Every block of the BBT, with its offset and size, and nothing else.
    test::PstTestFileIndex<L> own;
    ASSERT_TRUE(own.Open(g.path));
    std::set<std::tuple<uint64_t, uint64_t, uint32_t>> scanned, listed;
    for (const PstBlockRef& b : index.blocks) scanned.emplace(b.bid, b.offset, b.size);
    for (const PstBlockRef& b : own.index.blocks) listed.emplace(b.bid, b.offset, b.size);
    std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> missing;
    std::set_difference(listed.begin(), listed.end(), scanned.begin(), scanned.end(), std::back_inserter(missing));
    EXPECT_TRUE(missing.empty()) << "bid " << std::hex << std::get<0>(missing.front()) << " at "
                                 << std::get<1>(missing.front());
    // Text in a plain file can pass for a trailer now and then, but never
    // as a further copy of a real block.
    for (const PstBlockRef& b : own.index.blocks) {
        const PstBlockRef* s = index.Block(index.FindBlock(b.bid));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->nextCopy, kPstNone) << std::hex << b.bid;
    }

    // Every node of the NBT with its blocks; parents as the NBT names them,
    // unless the parent only joins the tree after the child.
    std::map<uint64_t, uint64_t> nbtParent;
    for (const test::PstGenNodeInfo& n : g.report.nodes)
        if (!n.deleted) nbtParent[n.nid] = n.parentNid;
    EXPECT_GE(own.nodes.size(), 200u);
    for (const auto& [nid, n] : own.nodes) {
        const PstRef r = index.FindFoundNode(nid);
        ASSERT_NE(r, kPstNone) << std::hex << nid;
        const PstNode& f = index.found[r];
        EXPECT_EQ(f.firstVersion, 1);
        ASSERT_NE(index.Block(f.dataBlock), nullptr) << std::hex << nid;
        EXPECT_EQ(index.Block(f.dataBlock)->bid, n.bidData & ~uint64_t{1});
        if (n.bidSub != 0) {
            ASSERT_NE(index.Block(f.subBlock), nullptr);
            EXPECT_EQ(index.Block(f.subBlock)->bid, n.bidSub & ~uint64_t{1});
        }
        ASSERT_TRUE(nbtParent.count(nid)) << std::hex << nid;
        const uint64_t p = nbtParent[nid];
        const bool parentFirst = p != 0 && p != nid && nbtParent.count(p) && (nbtParent[p] == 0 || p < nid);
        const uint64_t foundParent = f.parent == kPstNone ? 0 : index.found[f.parent].nid;
        EXPECT_EQ(foundParent, parentFirst ? p : 0) << std::hex << nid;
    }
    EXPECT_EQ(index.found.size(), own.nodes.size());

    // The one sequential read meets what ten plain passes meet, in their
    // order, whatever the chunk size.
    std::vector<PstNbtEntry> refEntries;
    std::vector<PstBlockRef> refBlocks;
    ScanReference<L>(test::ReadBytes(g.path), refEntries, refBlocks);
    CPstScanner<L> fromReference;
    for (const PstNbtEntry& e : refEntries) {
        if (e.nidParent == 0) fromReference.AddRootEntry(e.nid, e.bidData, e.bidSub);
        else fromReference.AddChildEntry(e.nid, e.bidData, e.bidSub, e.nidParent);
    }
    for (const size_t chunk : {size_t{1}, size_t{3}, kPstScanChunkSteps}) {
        CPstScanner<L> s;
        s.SetChunkSteps(chunk);
        PstIndex idx;
        ASSERT_TRUE(s.ScanPasses(own.file, idx));
        ASSERT_EQ(idx.blocks.size(), refBlocks.size()) << chunk;
        for (size_t i = 0; i < refBlocks.size(); ++i) {
            EXPECT_EQ(idx.blocks[i].bid, refBlocks[i].bid) << chunk << " " << i;
            EXPECT_EQ(idx.blocks[i].offset, refBlocks[i].offset) << chunk << " " << i;
        }
        const auto same = [](const std::vector<PstNbtEntry>& a, const std::vector<PstNbtEntry>& b) {
            return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
                       return std::tie(x.nid, x.bidData, x.bidSub, x.nidParent, x.firstVersion) ==
                              std::tie(y.nid, y.bidData, y.bidSub, y.nidParent, y.firstVersion);
                   });
        };
        EXPECT_TRUE(same(s.RootEntries(), fromReference.RootEntries())) << chunk;
        EXPECT_TRUE(same(s.ChildEntries(), fromReference.ChildEntries())) << chunk;
    }
}

TEST_P(PstScanGenerated, FindsEveryBlockAndNode) {
    if (std::get<0>(GetParam()) == PstGenFormat::Unicode) Check<UnicodeLayout>();
    else Check<AnsiLayout>();
}

INSTANTIATE_TEST_SUITE_P(Files, PstScanGenerated,
                         ::testing::Values(ScanGenParam{PstGenFormat::Unicode, PstGenCrypt::None, 4},
                                           ScanGenParam{PstGenFormat::Unicode, PstGenCrypt::Permute, 0},
                                           ScanGenParam{PstGenFormat::Unicode, PstGenCrypt::Cyclic, 0},
                                           ScanGenParam{PstGenFormat::Ansi, PstGenCrypt::None, 5},
                                           ScanGenParam{PstGenFormat::Ansi, PstGenCrypt::Permute, 0},
                                           ScanGenParam{PstGenFormat::Ansi, PstGenCrypt::Cyclic, 0}));

// ---------------------------------------------------------------------------
// Deletions derived from a generated file.

struct ScanTestLeaf {
    uint64_t offset = 0;
    size_t cEnt = 0;
    std::vector<uint64_t> nids;
};

template <class L>
void ScanTestLeaves(const std::vector<uint8_t>& file, uint64_t page, int depth, std::vector<ScanTestLeaf>& out) {
    if (depth > 8 || page + kPstPageBytes > file.size()) return;
    const std::span<const uint8_t> p(file.data() + page, kPstPageBytes);
    const size_t cEnt = p[L::kPageCEnt];
    constexpr size_t w = L::kIdBytes;
    if (p[L::kPageCLevel] != 0) {
        for (size_t i = 0; i < cEnt && i < L::kMaxBtEntries; ++i)
            ScanTestLeaves<L>(file, bytes::LeN<w>(p, i * L::kBtEntryBytes + 2 * w), depth + 1, out);
        return;
    }
    ScanTestLeaf leaf{page, cEnt, {}};
    for (size_t i = 0; i < cEnt && i < L::kMaxNbtEntries; ++i)
        leaf.nids.push_back(bytes::LeN<w>(p, i * L::kNbtEntryBytes));
    out.push_back(leaf);
}

// The page trailer's CRC, over the page's bytes before the trailer.
template <class L>
void ScanTestFixCrc(std::vector<uint8_t>& file, uint64_t page) {
    const size_t covered = L::kKind == PstKind::Unicode ? 496 : 500;
    const uint32_t crc = test::PstGenCrc(file.data() + page, covered);
    bytes::PutLe32(std::span<uint8_t>(file.data() + page, kPstPageBytes), L::kPageTrailerCrc, crc);
}

template <class L>
class PstScanDeletion : public ::testing::Test {
protected:
    void SetUp() override {
        m_gen.spec = ScanGenSpec(kScanTestFormat<L>, PstGenCrypt::Permute, 6, 6);
        ScanGenerate(m_gen, m_dir, "orig.pst");
        if (HasFatalFailure()) return;
        m_bytes = test::ReadBytes(m_gen.path);
        ScanTestLeaves<L>(m_bytes, m_gen.report.nbtRootOffset, 0, m_leaves);
        // A mail in a leaf page with others, not its last entry.
        const std::set<uint64_t> mails(m_gen.report.messageNids.begin(), m_gen.report.messageNids.end());
        for (const ScanTestLeaf& leaf : m_leaves) {
            for (size_t i = 0; i + 1 < leaf.nids.size(); ++i) {
                if (mails.count(leaf.nids[i]) && m_mail == 0) {
                    m_leaf = leaf;
                    m_slot = i;
                    m_mail = leaf.nids[i];
                }
            }
        }
        ASSERT_NE(m_mail, 0u);
    }

    // Moves entry m_slot of the page at page behind its last one and drops
    // it from cEnt.
    void MoveBehindCEnt(uint64_t page) {
        uint8_t* e = m_bytes.data() + page;
        const size_t size = L::kNbtEntryBytes;
        std::vector<uint8_t> moved(e + m_slot * size, e + (m_slot + 1) * size);
        std::copy(e + (m_slot + 1) * size, e + m_leaf.cEnt * size, e + m_slot * size);
        std::copy(moved.begin(), moved.end(), e + (m_leaf.cEnt - 1) * size);
        e[L::kPageCEnt] = static_cast<uint8_t>(m_leaf.cEnt - 1);
        ScanTestFixCrc<L>(m_bytes, page);
    }

    PstIndex Scan(const std::filesystem::path& path) {
        test::WriteBytes(path, m_bytes);
        CPstScanner<L> scanner;
        PstIndex index;
        std::string error;
        EXPECT_TRUE(scanner.ScanFile(index, path.string(), nullptr, &error)) << error;
        return index;
    }

    static size_t Count(const PstIndex& index, uint64_t nid) {
        return static_cast<size_t>(
            std::count_if(index.found.begin(), index.found.end(), [&](const PstNode& n) { return n.nid == nid; }));
    }

    test::TempDir m_dir;
    ScanGen m_gen;
    std::vector<uint8_t> m_bytes;
    std::vector<ScanTestLeaf> m_leaves;
    ScanTestLeaf m_leaf;
    size_t m_slot = 0;
    uint64_t m_mail = 0;
};
TYPED_TEST_SUITE(PstScanDeletion, ScanLayouts);

TYPED_TEST(PstScanDeletion, EntryBehindCEntIsStillFound) {
    this->MoveBehindCEnt(this->m_leaf.offset);
    const auto path = this->m_dir.path() / "moved.pst";
    const PstIndex index = this->Scan(path);
    EXPECT_EQ(this->Count(index, this->m_mail), 1u);
    EXPECT_EQ(index.FindLiveNode(this->m_mail), kPstNone);
    EXPECT_GT(index.live.size(), 0u);
    for (const uint64_t nid : this->m_leaf.nids) EXPECT_EQ(this->Count(index, nid), 1u) << std::hex << nid;
    if (test::HaveTool("lspst")) {
        // The file's own tools no longer list the mail.
        const auto before = test::LspstSubjects(this->m_gen.path);
        const auto after = test::LspstSubjects(path);
        EXPECT_EQ(after.size() + 1, before.size());
        EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()));
    }
}

TYPED_TEST(PstScanDeletion, OldCopyOfALeafPageGivesEachEntryOnce) {
    using L = TypeParam;
    // The old page, appended at the next free 512-byte boundary.
    std::vector<uint8_t> old(this->m_bytes.begin() + static_cast<std::ptrdiff_t>(this->m_leaf.offset),
                             this->m_bytes.begin() + static_cast<std::ptrdiff_t>(this->m_leaf.offset + kPstPageBytes));
    this->m_bytes.resize((this->m_bytes.size() + kPstPageBytes - 1) / kPstPageBytes * kPstPageBytes);
    this->m_bytes.insert(this->m_bytes.end(), old.begin(), old.end());
    // The live page loses the mail's entry.
    this->MoveBehindCEnt(this->m_leaf.offset);
    std::fill_n(this->m_bytes.begin() +
                    static_cast<std::ptrdiff_t>(this->m_leaf.offset + (this->m_leaf.cEnt - 1) * L::kNbtEntryBytes),
                L::kNbtEntryBytes, uint8_t{0});
    ScanTestFixCrc<L>(this->m_bytes, this->m_leaf.offset);
    const PstIndex index = this->Scan(this->m_dir.path() / "copied.pst");
    EXPECT_EQ(index.FindLiveNode(this->m_mail), kPstNone);
    for (const uint64_t nid : this->m_leaf.nids) EXPECT_EQ(this->Count(index, nid), 1u) << std::hex << nid;
}

// A folder renamed as a PST writer renames it: its new property context
// and a new copy of its leaf page are written at the end of the file, the
// parent page (or the header) is pointed at the new page, and the old page
// and block stay where they were, so the scan meets the old version first.
// The folder is listed under its new name, its mails below it, and its old
// version is still found.
TYPED_TEST(PstScanDeletion, RenamedFolderIsListedByItsLiveName) {
    using L = TypeParam;
    constexpr size_t w = L::kIdBytes;
    // The same file with the folder named otherwise: its property context
    // holds the new name (the permute coding does not depend on the block).
    ScanGen renamed;
    renamed.spec = this->m_gen.spec;
    renamed.spec.folders[1].name = "Proposal";
    ScanGenerate(renamed, this->m_dir, "renamed.pst");
    if (this->HasFatalFailure()) return;
    const std::vector<uint8_t> renamedBytes = test::ReadBytes(renamed.path);
    const test::PstGenNodeInfo* folder = nullptr;
    const test::PstGenNodeInfo* newFolder = nullptr;
    for (const auto& a : this->m_gen.report.nodes) {
        for (const auto& b : renamed.report.nodes) {
            if (a.nid != b.nid || (a.nid & 0x1F) != 2 || a.dataSize != b.dataSize) continue;
            if (!std::equal(this->m_bytes.begin() + static_cast<std::ptrdiff_t>(a.dataOffset),
                            this->m_bytes.begin() + static_cast<std::ptrdiff_t>(a.dataOffset + a.dataSize),
                            renamedBytes.begin() + static_cast<std::ptrdiff_t>(b.dataOffset))) {
                folder = &a;
                newFolder = &b;
            }
        }
    }
    ASSERT_NE(folder, nullptr);
    std::vector<uint8_t>& bytes = this->m_bytes;
    const auto put = [&](uint64_t at, size_t width, uint64_t value) {
        for (size_t i = 0; i < width; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
    };
    // The new copy of the folder's leaf page, naming the new block (which
    // follows it: a page is read with the 8 bytes after it).
    const uint64_t newBid = 0x7FF00;
    const ScanTestLeaf* leaf = nullptr;
    for (const ScanTestLeaf& l : this->m_leaves)
        if (std::find(l.nids.begin(), l.nids.end(), folder->nid) != l.nids.end()) leaf = &l;
    ASSERT_NE(leaf, nullptr);
    const uint64_t pageAt = (bytes.size() + kPstPageBytes - 1) / kPstPageBytes * kPstPageBytes;
    bytes.resize(pageAt + kPstPageBytes, 0);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(leaf->offset), kPstPageBytes,
                bytes.begin() + static_cast<std::ptrdiff_t>(pageAt));
    const size_t slot = static_cast<size_t>(
        std::find(leaf->nids.begin(), leaf->nids.end(), folder->nid) - leaf->nids.begin());
    put(pageAt + slot * L::kNbtEntryBytes + w, w, newBid);
    const uint64_t pageBid = bytes::LeN<w>(std::span<const uint8_t>(bytes), pageAt + L::kPageTrailerBid);
    put(pageAt + L::kPageTrailerSig, 2, test::PstGenSignature(pageAt, pageBid));
    ScanTestFixCrc<L>(bytes, pageAt);
    // The new block, 64-byte aligned after it.
    const uint64_t blockAt = (bytes.size() + 63) / 64 * 64;
    const size_t cb = newFolder->dataSize;
    const size_t blockBytes = (cb + L::kBlockTrailerBytes + 63) / 64 * 64;
    bytes.resize(blockAt + blockBytes, 0);
    std::copy_n(renamedBytes.begin() + static_cast<std::ptrdiff_t>(newFolder->dataOffset), cb,
                bytes.begin() + static_cast<std::ptrdiff_t>(blockAt));
    const uint64_t trailer = blockAt + blockBytes - L::kBlockTrailerBytes;
    put(trailer + L::kBlockTrailerCb, 2, cb);
    put(trailer + L::kBlockTrailerSig, 2, test::PstGenSignature(blockAt, newBid));
    put(trailer + L::kBlockTrailerCrc, 4, test::PstGenCrc(bytes.data() + blockAt, cb));
    put(trailer + L::kBlockTrailerBid, w, newBid);
    // The page's parent (or the header) points at the new page.
    if (leaf->offset == this->m_gen.report.nbtRootOffset) {
        put(L::kHeaderNbtRoot, w, pageAt);
    } else {
        bool repointed = false;
        std::vector<uint64_t> pages{this->m_gen.report.nbtRootOffset};
        while (!pages.empty() && !repointed) {
            const uint64_t page = pages.back();
            pages.pop_back();
            const std::span<const uint8_t> p(bytes.data() + page, kPstPageBytes);
            if (p[L::kPageCLevel] == 0) continue;
            for (size_t i = 0; i < p[L::kPageCEnt]; ++i) {
                const size_t at = i * L::kBtEntryBytes + 2 * w;
                const uint64_t child = bytes::LeN<w>(p, at);
                if (child == leaf->offset) {
                    put(page + at, w, pageAt);
                    ScanTestFixCrc<L>(bytes, page);
                    repointed = true;
                    break;
                }
                pages.push_back(child);
            }
        }
        ASSERT_TRUE(repointed);
    }
    const auto path = this->m_dir.path() / "renamed-in-place.pst";
    PstIndex index = this->Scan(path);
    EXPECT_EQ(this->Count(index, folder->nid), 2u);

    CPstEngine<L> engine;
    std::string error;
    ASSERT_TRUE(engine.BeginRun(index, path.string(), &error)) << error;
    struct Paths : PstListSink {
        CPstEngine<L>* engine = nullptr;
        std::set<std::string> folders;
        void Item(const PstListedItem& item) override { folders.insert(engine->FolderPath(*item.folder)); }
    } paths;
    paths.engine = &engine;
    ASSERT_TRUE(engine.WalkItems(paths, true));
    const PstFolderRecord* record = engine.FindFolderRecord(folder->nid);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->name, "Proposal");
    const std::set<std::string> expected{"Top of Personal Folders/Inbox", "Top of Personal Folders/Proposal",
                                         "Top of Personal Folders/Proposal/Archive",
                                         "Top of Personal Folders/Sent Items"};
    EXPECT_EQ(paths.folders, expected);
}

// ---------------------------------------------------------------------------
// Progress and stop.

struct ScanRecordingSink : PstScanSink {
    int stopAfter = -1;  // progress calls before a stop is asked; -1 never
    int calls = 0;
    int critical = 0;
    int criticalAtCall = -1;
    std::vector<int> statuses, files, overall;
    void CriticalPhaseOver() override {
        ++critical;
        criticalAtCall = calls;
    }
    void Status(int id) override {
        ++calls;
        statuses.push_back(id);
    }
    void FileProgress(int p) override {
        ++calls;
        files.push_back(p);
    }
    void OverallProgress(int p) override {
        ++calls;
        overall.push_back(p);
    }
    bool StopRequested() override { return stopAfter >= 0 && calls >= stopAfter; }
};

class PstScanProgress : public ::testing::Test {
protected:
    void SetUp() override {
        m_gen.spec = ScanGenSpec(PstGenFormat::Unicode, PstGenCrypt::None, 20, 0);
        ScanGenerate(m_gen, m_dir, "progress.pst");
    }
    test::TempDir m_dir;
    ScanGen m_gen;
};

TEST_F(PstScanProgress, StepsAsTheScanGoes) {
    ScanRecordingSink sink;
    CPstScannerUnicode scanner;
    PstIndex index;
    ASSERT_TRUE(scanner.ScanFile(index, m_gen.path.string(), &sink));
    EXPECT_EQ(sink.critical, 1);
    EXPECT_EQ(sink.criticalAtCall, 0);
    EXPECT_EQ(sink.statuses, (std::vector<int>{kPstScanStringScanning, kPstScanStringCollecting}));
    std::vector<int> overall(kPstScanOverallRange + 1);
    for (int i = 0; i <= kPstScanOverallRange; ++i) overall[i] = i;
    EXPECT_EQ(sink.overall, overall);
    ASSERT_FALSE(sink.files.empty());
    EXPECT_EQ(sink.files.front(), 0);
    EXPECT_EQ(sink.files.back(), kPstScanFileRange);
    for (const int p : sink.files) {
        EXPECT_GE(p, 0);
        EXPECT_LE(p, kPstScanFileRange);
    }
}

TEST_F(PstScanProgress, StopDuringThePassesLeavesAnEmptyIndex) {
    ScanRecordingSink sink;
    sink.stopAfter = 5;  // file 0, overall 0, status, then two steps of the passes
    CPstScannerUnicode scanner;
    scanner.SetChunkSteps(4);
    PstIndex index;
    std::string error;
    EXPECT_FALSE(scanner.ScanFile(index, m_gen.path.string(), &sink, &error));
    EXPECT_EQ(error, kPstScanStoppedText);
    EXPECT_EQ(sink.critical, 1);
    EXPECT_EQ(sink.calls, 5);
    EXPECT_EQ(sink.statuses, std::vector<int>{kPstScanStringScanning});
    EXPECT_LT(scanner.Stats().bytesRead, m_gen.report.fileSize - 0x4600);
    EXPECT_TRUE(index.blocks.empty());
    EXPECT_TRUE(index.blockById.empty());
    EXPECT_TRUE(index.found.empty());
    EXPECT_EQ(index.foundFirst, kPstNone);
    EXPECT_TRUE(index.live.empty());
    EXPECT_EQ(index.liveFirst, kPstNone);
    EXPECT_EQ(index.cryptMethod, kPstCryptNone);
    EXPECT_EQ(index.nbtRoot, m_gen.report.nbtRootOffset);

    // The same scanner scans in full afterwards.
    ASSERT_TRUE(scanner.ScanFile(index, m_gen.path.string()));
    EXPECT_FALSE(index.found.empty());
}

TEST_F(PstScanProgress, OutOfMemoryFailsTheScanAndLeavesAnEmptyIndex) {
    // Memory running out anywhere in the scan, here in a progress report
    // during the passes.
    struct ThrowingSink : ScanRecordingSink {
        void OverallProgress(int p) override {
            ScanRecordingSink::OverallProgress(p);
            if (p == 3) throw std::bad_alloc();
        }
    } sink;
    CPstScannerUnicode scanner;
    scanner.SetChunkSteps(4);
    PstIndex index;
    std::string error;
    EXPECT_FALSE(scanner.ScanFile(index, m_gen.path.string(), &sink, &error));
    EXPECT_EQ(error, kPstScanNoMemoryText);
    EXPECT_EQ(sink.critical, 1);
    EXPECT_EQ(sink.overall.back(), 3);
    EXPECT_TRUE(index.blocks.empty());
    EXPECT_TRUE(index.found.empty());
    EXPECT_TRUE(index.live.empty());
    EXPECT_TRUE(scanner.RootEntries().empty());
    EXPECT_TRUE(scanner.ChildEntries().empty());
}

// ---------------------------------------------------------------------------
// The shared sample PSTs.

TEST(PstScanSamples, EveryNodeOfTheFilesOwnTreeAndTheHeadersEncryption) {
    const auto dir = test::SharedDir() / "fixtures" / "pst";
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no shared sample PSTs in " << dir;
    for (const char* name : test::kPstSampleNames) {
        SCOPED_TRACE(name);
        const auto path = dir / name;
        test::PstTestFileIndex<UnicodeLayout> own;
        ASSERT_TRUE(own.Open(path));
        CPstScannerUnicode scanner;
        PstIndex index;
        std::string error;
        ASSERT_TRUE(scanner.ScanFile(index, path.string(), nullptr, &error)) << error;
        EXPECT_EQ(index.cryptMethod, own.index.cryptMethod);
        EXPECT_GT(index.live.size(), 0u);
        for (const auto& [nid, n] : own.nodes) {
            bool found = false;
            for (PstRef r = 0; r < static_cast<PstRef>(index.found.size()) && !found; ++r) {
                const PstBlockRef* b = index.Block(index.found[r].dataBlock);
                // A node without data (bidData 0) has no data block.
                found = index.found[r].nid == nid &&
                        (n.bidData == 0 ? b == nullptr : b != nullptr && b->bid == (n.bidData & ~uint64_t{1}));
            }
            EXPECT_TRUE(found) << std::hex << nid;
        }
        for (const PstBlockRef& b : own.index.blocks) {
            const PstBlockRef* s = index.Block(index.FindBlock(b.bid));
            ASSERT_NE(s, nullptr) << std::hex << b.bid;
            EXPECT_EQ(s->size, b.size);
        }
    }
}

// A sector of the sample that cannot be read, under the trailer of a live
// message's data block: the scan reads on past it (every other block the
// file's own BBT names is found), the block is not found, and the damage
// says it could not be read, where it lies, not that it is nowhere in the
// file. The file is read from memory through reads that fail there.
TEST(PstScanSamples, ABlockInAnUnreadableSectorIsToldAsUnreadable) {
    const auto path = test::SharedDir() / "fixtures" / "pst" / "test_sample.pst";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared sample PST " << path;
    test::PstTestFileIndex<UnicodeLayout> own;
    ASSERT_TRUE(own.Open(path));
    // The last live message whose data block shares no sector with another block.
    uint64_t nid = 0, sector = 0, blockAt = 0;
    for (const auto& [n, node] : own.nodes) {
        if ((n & kPstNidTypeMask) != 0x04 || node.bidData == 0) continue;
        const PstBlockRef* b = own.index.Block(own.index.FindBlock(node.bidData));
        if (b == nullptr) continue;
        const uint64_t s = (b->offset + PstBlockSpan<UnicodeLayout>(b->size) - 1) / 512;
        const bool alone = std::none_of(own.index.blocks.begin(), own.index.blocks.end(), [&](const PstBlockRef& o) {
            return o.bid != b->bid && o.offset / 512 <= s &&
                   (o.offset + PstBlockSpan<UnicodeLayout>(o.size) - 1) / 512 >= s;
        });
        if (alone) std::tie(nid, sector, blockAt) = std::make_tuple(n, s, b->offset);
    }
    ASSERT_NE(nid, 0u);
    const auto bytes = std::make_shared<std::vector<uint8_t>>(test::ReadBytes(path));
    CPstScannerUnicode scanner;
    scanner.SetFileOpener([&](const std::string&) -> std::shared_ptr<BlockSource> {
        return std::make_shared<test::UnreadableSectors>(std::make_shared<MemoryBlockSource>(bytes), sector,
                                                         sector + 1);
    });
    PstIndex index;
    std::string error;
    ASSERT_TRUE(scanner.ScanFile(index, path.string(), nullptr, &error)) << error;
    const uint64_t bid = own.nodes[nid].bidData & ~uint64_t{1};
    EXPECT_EQ(index.FindBlock(bid), kPstNone);
    for (const PstBlockRef& b : own.index.blocks)
        if (b.bid != bid) {
            EXPECT_NE(index.FindBlock(b.bid), kPstNone) << std::hex << b.bid;
        }
    const PstUnreadRange* damage = index.ItemDamage(nid);
    ASSERT_NE(damage, nullptr);
    EXPECT_EQ(damage->fault, PstFault::Unreadable);
    char text[160];
    std::snprintf(text, sizeof text,
                  "item 0x%llX: block 0x%llX at 0x%llX: it lies in a sector of the file that could not be read",
                  static_cast<unsigned long long>(nid), static_cast<unsigned long long>(bid),
                  static_cast<unsigned long long>(blockAt));
    EXPECT_EQ(PstUnreadRangeText(*damage), text);
}

}  // namespace
}  // namespace morvane::pst
