// The FAT engine's on-disk readers and small algorithms over hand-made bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "app/AppState.h"
#include "app/EngineHost.h"
#include "device/SourceIdentity.h"
#include "engines/fat/FatData.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"

namespace morvane {
namespace {

using namespace fat;

TEST(FatOnDisk, DecodesEntriesOfEachWidth) {
    // FAT12: entries 2 = 0x003, 3 = 0xFFF packed in bytes 3..5 as 03 F0 FF.
    std::vector<uint8_t> fat12 = {0xF8, 0xFF, 0xFF, 0x03, 0xF0, 0xFF};
    uint32_t v = 0;
    ASSERT_TRUE(DecodeFatEntry(fat12, kFat12, 2, v));
    EXPECT_EQ(v, 0x003u);
    ASSERT_TRUE(DecodeFatEntry(fat12, kFat12, 3, v));
    EXPECT_EQ(v, 0xFFFu);
    EXPECT_FALSE(DecodeFatEntry(fat12, kFat12, 4, v));  // bytes past the span are never read
    // FAT32: only the low 28 bits count; the reserved top bits alone mean free.
    std::vector<uint8_t> fat32 = {0, 0, 0, 0xF0, 5, 0, 0, 0x10};
    ASSERT_TRUE(DecodeFatEntry(fat32, kFat32, 0, v));
    EXPECT_EQ(v, 0u);
    ASSERT_TRUE(DecodeFatEntry(fat32, kFat32, 1, v));
    EXPECT_EQ(v, 5u);
}

TEST(FatOnDisk, ShortNamesAndLongNamePieces) {
    uint8_t e[32] = {};
    std::memcpy(e, "\xE5ILE    TXT", 11);
    EXPECT_EQ(ShortNameBytes(e, true), "XILE.TXT");
    std::memcpy(e, "NOEXT      ", 11);
    EXPECT_EQ(ShortNameBytes(e, false), "NOEXT");
    std::memcpy(e, "README  TXT", 11);
    e[12] = 0x10;  // extension written in lower case
    EXPECT_EQ(ShortNameBytes(e, false), "README.txt");
    uint8_t lfn[32] = {};
    const char16_t text[13] = {u'a', u'b', u'c', u'd', u'e', u'f', u'g', u'h', u'i', u'j', u'k', u'\u00FC', 0};
    const int offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int i = 0; i < 13; ++i) {
        lfn[offs[i]] = static_cast<uint8_t>(text[i] & 0xFF);
        lfn[offs[i] + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    std::u16string name;
    AppendLongNamePiece(lfn, name);
    EXPECT_EQ(name, u"abcdefghijk\u00FC");
}

TEST(FatOnDisk, DeletedFileSignatureRows) {
    EXPECT_EQ(DeletedFileSignatureRow(u"JPG"), DeletedFileSignatureRow(u"jpeg"));
    EXPECT_EQ(DeletedFileSignatureRow(u"do"), DeletedFileSignatureRow(u"doc"));  // a prefix selects the row
    EXPECT_EQ(DeletedFileSignatureRow(u"txt"), -1);
    const uint8_t jpeg[512] = {0xFF, 0xD8};
    EXPECT_TRUE(MatchesDeletedFileSignature(DeletedFileSignatureRow(u"jpg"), jpeg));
    EXPECT_FALSE(MatchesDeletedFileSignature(DeletedFileSignatureRow(u"mpg"), jpeg));
}

TEST(FatValues, CountAndSort) {
    std::vector<ValueCount> t;
    CountValue(t, 5, 4);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].count, 1u);
    CountValue(t, 5, 4);
    EXPECT_EQ(t[0].count, 2u);
    CountValue(t, 5, 9);
    EXPECT_EQ(t.size(), 2u);

    std::vector<ValueCount> s = {{5, 3, 4}, {6, 3, 8}, {7, 9, 1}};
    SortValueCounts(s);
    EXPECT_EQ(s[0].key, 7u);
    EXPECT_EQ(s[1].key, 6u);
    EXPECT_EQ(s[2].key, 5u);
}

struct CtxFixture : ::testing::Test {
    CtxFixture() {
        ctx.Sink = std::make_shared<AppScanSink>(app, ScanOptions{});
        ctx.SectorsPerCluster = 1;
        ctx.SectorsPerFat = 1;
        ctx.ReservedSectors = 1;
        ctx.RootDirSectors = 32;
        ctx.VolumeSectors = 4096;
        ctx.FsCode = kFat16;
        ctx.FatCopy.assign(512, 0);
        ctx.ClusterLimit = 256;
    }
    void Link(uint32_t from, uint32_t to) {
        ctx.FatCopy[2 * from] = to & 0xFF;
        ctx.FatCopy[2 * from + 1] = static_cast<uint8_t>(to >> 8);
    }
    AppState app;
    FatEngineContext ctx;
};

TEST_F(CtxFixture, ChainsStopAtLoopsAndTheLimit) {
    Link(5, 6);
    Link(6, 5);
    uint32_t bytes = 0;
    auto list = FatFollowChain(bytes, &ctx, 5);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(list, (std::vector<uint32_t>{5, 6}));
    Link(10, 255);
    Link(255, 256);  // points at ClusterLimit: the chain ends before it
    list = FatFollowChain(bytes, &ctx, 10);
    EXPECT_EQ(list, (std::vector<uint32_t>{10, 255}));
    EXPECT_TRUE(FatFollowChain(bytes, &ctx, 1).empty());
}

TEST_F(CtxFixture, ConsecutiveClustersAndSectors) {
    uint32_t bytes = 0;
    auto list = FatGetFileClusters(bytes, &ctx, 7, 1025, 1);
    EXPECT_EQ(list, (std::vector<uint32_t>{7, 8, 9}));
    EXPECT_EQ(bytes, 12u);
    EXPECT_TRUE(FatGetFileClusters(bytes, &ctx, 7, 0, 1).empty());
    // Cluster 2 is the first sector after the FATs and the root directory.
    EXPECT_EQ(ctx.ClusterToSector(2), 1u + 2u + 32u);
    // Clusters 0 and 1 name no data: no sector, and nothing is read for them
    // (they wrapped to sectors before the data area).
    for (const uint64_t c : {0u, 1u}) {
        EXPECT_EQ(ctx.ClusterToSector(c), std::nullopt) << c;
        std::vector<uint8_t> one(512);
        EXPECT_FALSE(ctx.ReadClusterSectors(c, 0, 1, one.data())) << c;
    }
    // A size from a damaged entry never yields more clusters than the volume has.
    list = FatGetFileClusters(bytes, &ctx, 2, 0xFFFFFFFFull, 1);
    EXPECT_LE(list.size(), 4096u);
}

TEST_F(CtxFixture, ContiguousMapMarksEverythingInUse) {
    ctx.FatMode = FAT_MODE_CONTIGUOUS;
    FatBuildClusterMap(&ctx);
    const uint64_t clusters = (4096 - 35) / 1;
    EXPECT_EQ(ctx.ClusterLimit, clusters + 2);
    ASSERT_EQ(ctx.ClusterMap.size(), clusters + 3);
    EXPECT_TRUE(std::all_of(ctx.ClusterMap.begin(), ctx.ClusterMap.end(), [](uint8_t b) { return b == 1; }));
}

TEST_F(CtxFixture, ClusterSizeVoteFromDirectoryStarts) {
    ctx.CriticalRecords = {{1000, 10, 0}, {1064, 18, 0}};
    EXPECT_EQ(FatEstimateClusterSize(&ctx), 8);
    EXPECT_EQ(ctx.CriticalRecords[0].vote, 8);
    ctx.CriticalRecords = {{1000, 10, 0}, {1003, 11, 0}};  // q = 3 casts no vote
    EXPECT_EQ(FatEstimateClusterSize(&ctx), 0);
}

// The search for directory starts reads the volume in blocks: the last,
// shorter block is read as far as the volume goes and never judged from the
// previous block's bytes.
TEST_F(CtxFixture, DirectoryStartSearchReadsTheLastShortBlock) {
    ctx.VolumeSectors = 3000;  // one whole block of 2048 sectors and a short one
    auto image = std::make_shared<std::vector<uint8_t>>(size_t(ctx.VolumeSectors) * 512, 0);
    for (const uint32_t sector : {100u, 2100u}) {
        uint8_t* s = image->data() + size_t(sector) * 512;
        std::memcpy(s, ".          ", 11);
        std::memcpy(s + 32, "..         ", 11);
        s[11] = s[32 + 11] = kAttrDirectory;
    }
    ctx.SetVolume(OpenVolume(
        {}, [image](uint8_t) { return std::make_shared<MemoryBlockSource>(std::span<const uint8_t>(*image)); }));
    FatCollectDirectoryStarts(&ctx);
    std::vector<uint32_t> sectors;
    for (const DirectoryStartRecord& r : ctx.CriticalRecords) sectors.push_back(r.sector);
    EXPECT_EQ(sectors, (std::vector<uint32_t>{100, 2100}));
}

// Entries from a damaged directory: impossible clusters, sizes and names are
// turned away without reading anything outside the buffer.
TEST_F(CtxFixture, EntryParserRejectsImpossibleEntries) {
    ctx.NextItemId = 2;
    std::vector<uint8_t> dir(64, 0);
    auto put = [&](size_t off, const char* name, uint8_t attr, uint32_t cluster, uint32_t size) {
        std::memcpy(dir.data() + off, name, 11);
        dir[off + 11] = attr;
        dir[off + 24] = 0x21;  // 1980-01-01
        dir[off + 20] = static_cast<uint8_t>(cluster >> 16);
        dir[off + 21] = static_cast<uint8_t>(cluster >> 24);
        dir[off + 26] = cluster & 0xFF;
        dir[off + 27] = static_cast<uint8_t>(cluster >> 8);
        std::memcpy(dir.data() + off + 28, &size, 4);
    };
    FoundItem item{};
    std::u16string name;
    put(0, "FILE    TXT", 0x20, 300, 10);  // cluster beyond the limit
    EXPECT_EQ(FatParseDirectoryEntry(0, name, &ctx, dir, item, -1, 0, 0), 0);
    put(0, "FILE    TXT", 0x20, 5, 0xFFFFFFFF);  // larger than the data area
    EXPECT_EQ(FatParseDirectoryEntry(0, name, &ctx, dir, item, -1, 0, 0), 0);
    put(0, "FILE    TXT", 0x20, 5, 100);
    put(32, "LABEL      ", 0x28, 5, 0);
    EXPECT_EQ(FatParseDirectoryEntry(0, name, &ctx, dir, item, -1, 0, 0), 1);
    EXPECT_EQ(name, u"FILE.TXT");
    EXPECT_EQ(uint64_t{item.size}, 100u);
    EXPECT_EQ(FatParseDirectoryEntry(32, name, &ctx, dir, item, -1, 0, 0), 0);  // volume label
    EXPECT_EQ(FatValidateEntry(&ctx, std::span<const uint8_t>(dir).subspan(32, 32), ctx.ClusterLimit), 2);
    EXPECT_EQ(FatParseDirectoryEntry(48, name, &ctx, dir, item, -1, 0, 0), 0);  // runs past the buffer
}

// 8.3-only names a hostile or damaged directory holds: "/" and ".." inside
// a name, or a file named "..". They are listed as they stand (the saver
// makes every name safe); only a subdirectory's own "." and ".." are not.
TEST_F(CtxFixture, HostileShortNamesAreListedAndDotEntriesSkipped) {
    ctx.NextItemId = 2;
    struct Case {
        const char* name11;
        uint8_t attr;
        bool listed;
        const char16_t* want;
    };
    const Case cases[] = {
        {"../ESC6    ", 0x20, true, u"../ESC6"}, {"A/B     TXT", 0x20, true, u"A/B.TXT"},
        {"..         ", 0x20, true, u".."},  // a file named ".."
        {".HIDDEN    ", 0x20, true, u".HIDDEN"}, {"..      TXT", 0x20, true, u"...TXT"},
        {".          ", 0x10, false, u""},  // the folder's own entry
        {"..         ", 0x10, false, u""},  // its parent's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name11);
        std::vector<uint8_t> dir(32, 0);
        std::memcpy(dir.data(), c.name11, 11);
        dir[11] = c.attr;
        dir[24] = 0x21;  // 1980-01-01
        dir[26] = 5;     // cluster 5
        dir[28] = c.attr == 0x10 ? 0 : 13;
        FoundItem item{};
        std::u16string name;
        EXPECT_EQ(FatParseDirectoryEntry(0, name, &ctx, dir, item, -1, 0, 0), c.listed ? 1 : 0);
        if (c.listed) {
            EXPECT_EQ(name, c.want);
            EXPECT_EQ(FatValidateEntry(&ctx, std::span<const uint8_t>(dir).first(32), ctx.ClusterLimit), 1)
                << "a plausible entry";
        }
    }
    uint8_t dot[32] = {};
    std::memcpy(dot, "..         ", 11);
    dot[11] = 0x10;
    EXPECT_TRUE(IsDotEntry(dot));
    dot[11] = 0x20;
    EXPECT_FALSE(IsDotEntry(dot));
}

// A long name ends at its first 0 character in whichever piece it stands:
// "nul\0inside.txt" is "nul", never "nul" followed by the next piece.
TEST_F(CtxFixture, LongNamesEndAtAnEmbeddedZero) {
    ctx.NextItemId = 2;
    auto lfn = [](uint8_t* e, uint8_t order, std::u16string_view chars) {
        static const int offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        std::memset(e, 0xFF, 32);
        e[0] = order;
        e[11] = kAttrLongName;
        e[12] = 0;
        e[13] = fatdir::ShortNameChecksum(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>("NULINS~1TXT                     "), 32));  // the short name's
        e[26] = e[27] = 0;
        for (size_t i = 0; i < 13; ++i) {
            const char16_t ch = i < chars.size() ? chars[i] : (i == chars.size() ? 0 : 0xFFFF);
            e[offs[i]] = static_cast<uint8_t>(ch);
            e[offs[i] + 1] = static_cast<uint8_t>(ch >> 8);
        }
    };
    const std::u16string full(u"nul\0inside.txt", 14);
    std::vector<uint8_t> dir(96, 0);
    lfn(dir.data(), 0x42, std::u16string_view(full).substr(13));  // second piece: "t"
    lfn(dir.data() + 32, 0x01, std::u16string_view(full).substr(0, 13));
    std::memcpy(dir.data() + 64, "NULINS~1TXT", 11);
    dir[64 + 11] = 0x20;
    dir[64 + 24] = 0x21;
    dir[64 + 26] = 5;
    dir[64 + 28] = 10;
    FoundItem item{};
    std::u16string name;
    ASSERT_EQ(FatParseDirectoryEntry(64, name, &ctx, dir, item, -1, 0, 0), 1);
    EXPECT_EQ(name, u"nul");
    std::u16string piece;
    EXPECT_TRUE(AppendLongNamePiece(std::span<const uint8_t>(dir).subspan(32, 32), piece));
    EXPECT_EQ(piece, u"nul");
    // A name that starts with 0 has no long name: the short name stands.
    lfn(dir.data() + 32, 0x01, std::u16string_view(u"\0abc", 4));
    ASSERT_EQ(FatParseDirectoryEntry(64, name, &ctx, dir, item, -1, 0, 0), 1);
    EXPECT_EQ(name, u"NULINS~1.TXT");
}

}  // namespace
}  // namespace morvane
