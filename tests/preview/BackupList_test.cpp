// Backup-set listing over backup sets made by MtfBuilder: the numbering of
// sets and files, the pairing of descriptors with blocks, the size and date
// texts, and damaged or hostile sets.
#include "preview/BackupList.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "MtfBuilder.h"
#include "preview/PreviewFile.h"

namespace morvane {
namespace {

using test::MtfBuilder;
using test::MtfDate;

std::vector<std::pair<std::u16string, uint64_t>> NamesAndSizes(const std::vector<BackupRow>& rows) {
    std::vector<std::pair<std::u16string, uint64_t>> out;
    for (const BackupRow& r : rows) out.emplace_back(r.name, r.size);
    return out;
}

struct SetCase {
    const char* what;
    std::function<std::vector<uint8_t>()> build;
    std::vector<std::pair<std::u16string, uint64_t>> rows;  // as shown
};

TEST(BackupList, NumberingAndPairing) {
    const std::vector<SetCase> cases = {
        {"one set lists its files last first",
         [] {
             return MtfBuilder()
                 .Tape()
                 .Sset(1)
                 .Volb()
                 .Dirb(u"docs")
                 .File(1, u"A.txt", 10)
                 .Data(std::vector<uint8_t>(10, 'a'))
                 .File(2, u"B.txt", 2000)
                 .Data(std::vector<uint8_t>(2000, 'b'))
                 .File(3, u"C.txt", 30)
                 .Bytes();
         },
         {{u"C.txt", 30}, {u"B.txt", 2000}, {u"A.txt", 10}}},
        {"ids 1, 2, 4 stop the set, and a later set drifts past its blocks",
         [] {
             return MtfBuilder()
                 .Tape()
                 .Sset(1)
                 .Volb()
                 .Dirb()
                 .File(1, u"a", 1)
                 .File(2, u"b", 2)
                 .File(4, u"d", 4)
                 .Sset(2)
                 .Volb()
                 .File(1, u"x", 9)
                 .Bytes();
         },
         {{u"b", 2}, {u"a", 1}}},
        {"after a skipped block the nodes pair with the next tagged blocks",
         [] {
             return MtfBuilder()
                 .Sset(1)
                 .File(1, u"a", 1)
                 .File(2, u"b", 2)
                 .File(4, u"d", 4)
                 .File(3, u"c", 3)
                 .File(4, u"e", 5)
                 .Dirb()
                 .Bytes();
         },
         // c's node takes its name from e's block; e's node from the DIRB
         // block, which holds no name there.
         {{u"", 5}, {u"e", 3}, {u"b", 2}, {u"a", 1}}},
        {"a second set numbered 2 restarts at file 1",
         [] {
             return MtfBuilder()
                 .Sset(1)
                 .File(1, u"a", 1)
                 .File(2, u"b", 2)
                 .Sset(2)
                 .Volb()
                 .File(1, u"c", 3)
                 .File(2, u"d", 4)
                 .Bytes();
         },
         {{u"d", 4}, {u"c", 3}, {u"b", 2}, {u"a", 1}}},
        {"a set numbered 3 after set 1 lists none of its files",
         [] {
             return MtfBuilder()
                 .Sset(1)
                 .File(1, u"a", 1)
                 .File(2, u"b", 2)
                 .Sset(3)
                 .File(1, u"c", 3)
                 .File(2, u"d", 4)
                 .File(3, u"e", 5)
                 .Bytes();
         },
         {{u"b", 2}, {u"a", 1}}},
        {"FILE at the start of a data block is taken as a descriptor",
         [] {
             MtfBuilder inner;
             inner.File(2, u"ghost", 7);
             std::vector<uint8_t> data(1024, 'x');
             std::vector<uint8_t> fake = inner.Bytes();
             data.insert(data.end(), fake.begin(), fake.end());
             return MtfBuilder().Sset(1).File(1, u"real", 2048).Data(data).Bytes();
         },
         {{u"ghost", 7}, {u"real", 2048}}},
        {"a tag off the grid is not looked at",
         [] {
             std::vector<uint8_t> data(1024, 'x');
             MtfBuilder inner;
             inner.File(2, u"ghost", 7);
             std::vector<uint8_t> fake = inner.Bytes();
             std::copy(fake.begin(), fake.begin() + 512, data.begin() + 512);
             return MtfBuilder().Sset(1).File(1, u"real", 1024).Data(data).Bytes();
         },
         {{u"real", 1024}}},
        {"the first tagged block is taken as the set descriptor",
         [] { return MtfBuilder().Volb().File(1, u"a", 1).File(2, u"b", 2).Bytes(); },
         // The VOLB block's set number 0 is not 1: it is passed over with
         // the next block, and a's descriptor pairs with b's block.
         {{u"b", 1}}},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<std::vector<BackupRow>> rows = ListBackupSet(MemoryPreviewFile(c.build()), u"backup.bkf");
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(NamesAndSizes(*rows), c.rows);
    }
}

TEST(BackupList, RowTexts) {
    MtfDate modified{2012, 12, 31, 9, 5, 3};
    MtfDate created{1999, 1, 2, 23, 59, 58};
    std::vector<uint8_t> bkf = MtfBuilder()
                                   .Sset(1)
                                   .File(1, u"zero.bin", 0)
                                   .File(2, u"r\u00e9sum\u00e9.doc", 1536, modified, created, modified)
                                   .Bytes();
    std::optional<std::vector<BackupRow>> rows = ListBackupSet(MemoryPreviewFile(bkf), u"SET.BKF");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    const BackupRow& r = (*rows)[0];
    EXPECT_EQ(r.name, u"r\u00e9sum\u00e9.doc");
    EXPECT_EQ(r.sizeText, u"1.50 KB");
    EXPECT_EQ(r.modifiedText, u"9:5:3  12/31/2012");
    EXPECT_EQ(r.createdText, u"23:59:58  1/2/1999");
    EXPECT_EQ(r.accessedText, u"9:5:3  12/31/2012");
    const BackupRow& z = (*rows)[1];
    EXPECT_EQ(z.sizeText, u"0 Bytes");
    EXPECT_EQ(z.modifiedText, u"0:0:0  0/0/0");
    EXPECT_EQ(z.createdText, u"0:0:0  0/0/0");
    EXPECT_EQ(z.accessedText, u"0:0:0  0/0/0");
}

TEST(BackupList, SizeTexts) {
    const std::vector<std::pair<uint64_t, std::u16string>> cases = {
        {0, u"0 Bytes"},
        {1023, u"1023 Bytes"},
        {1024, u"1.00 KB"},
        {1536, u"1.50 KB"},
        {(1u << 20) - 1, u"1024.00 KB"},
        {1u << 20, u"1.00 MB"},
        {5u << 20, u"5.00 MB"},
        {1u << 30, u"1.00 GB"},
        // Sizes are unsigned 64-bit: no negative or wrapped values.
        {3000000000ull, u"2.79 GB"},
        {5ull << 40, u"5120.00 GB"},
    };
    for (const auto& [size, text] : cases) EXPECT_EQ(BackupSizeText(size), text) << size;
}

TEST(BackupList, DateTexts) {
    const std::vector<std::pair<MtfDate, std::u16string>> cases = {
        {{0, 0, 0, 0, 0, 0}, u"0:0:0  0/0/0"},
        {{2012, 12, 31, 9, 5, 3}, u"9:5:3  12/31/2012"},
        {{2099, 11, 30, 23, 59, 59}, u"23:59:59  11/30/2099"},
        {{1980, 1, 1, 16, 1, 0}, u"16:1:0  1/1/1980"},
    };
    for (const auto& [date, text] : cases) {
        std::vector<uint8_t> packed(5);
        MtfBuilder::PutDate(packed, 0, date);
        EXPECT_EQ(MtfDateText(packed.data()), text);
    }
}

TEST(BackupList, NotABackupSet) {
    const std::vector<uint8_t> bkf = MtfBuilder().Sset(1).File(1, u"a", 1).Bytes();
    EXPECT_FALSE(ListBackupSet(MemoryPreviewFile(bkf), u"backup.bak").has_value());
    EXPECT_FALSE(ListBackupSet(MemoryPreviewFile(bkf), u"bkf").has_value());
    EXPECT_TRUE(ListBackupSet(MemoryPreviewFile(bkf), u"Backup.BkF").has_value());
    // No tagged block on the grid.
    EXPECT_FALSE(ListBackupSet(MemoryPreviewFile(std::vector<uint8_t>(5000, 'z')), u"x.bkf").has_value());
    EXPECT_FALSE(ListBackupSet(MemoryPreviewFile({}), u"x.bkf").has_value());
    EXPECT_FALSE(ListBackupSet(PreviewFileInfo{}, u"x.bkf").has_value());
    // Tagged blocks without a listed file: an empty listing, not hex.
    std::optional<std::vector<BackupRow>> none = ListBackupSet(MemoryPreviewFile(MtfBuilder().Sset(1).Volb().Bytes()),
                                                               u"x.bkf");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(BackupList, DamagedAndHostileSets) {
    // A file name size that runs past the end of the file ends the listing;
    // the rows before stay.
    {
        std::vector<uint8_t> bkf = MtfBuilder().Sset(1).File(1, u"a", 1).File(2, u"b", 2).File(3, u"c", 3).Bytes();
        MtfBuilder::Put16(bkf, 2 * 1024 + 84, 0xFFFF);
        std::optional<std::vector<BackupRow>> rows = ListBackupSet(MemoryPreviewFile(bkf), u"x.bkf");
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(NamesAndSizes(*rows), (std::vector<std::pair<std::u16string, uint64_t>>{{u"a", 1}}));
    }
    // A name size past its block but inside the file: the name runs on into
    // the next block and is cut at its first NUL or at 259 characters.
    {
        std::vector<uint8_t> bkf = MtfBuilder().Sset(1).File(1, u"a", 1).Data(std::vector<uint8_t>(4096, 'q')).Bytes();
        MtfBuilder::Put16(bkf, 1024 + 84, 4000);
        std::fill(bkf.begin() + 1024 + 88, bkf.begin() + 2048, 'p');
        std::optional<std::vector<BackupRow>> rows = ListBackupSet(MemoryPreviewFile(bkf), u"x.bkf");
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].name, std::u16string(kBackupMaxNameChars, u'\x7070'));
    }
    // A long name is shown up to 259 characters.
    {
        std::u16string longName(400, u'n');
        std::vector<uint8_t> bkf = MtfBuilder().Sset(1).File(1, longName, 1).Bytes();
        std::optional<std::vector<BackupRow>> rows = ListBackupSet(MemoryPreviewFile(bkf), u"x.bkf");
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].name, longName.substr(0, kBackupMaxNameChars));
    }
    // The file ends inside a descriptor: the first pass stops there.
    {
        std::vector<uint8_t> bkf = MtfBuilder().Sset(1).File(1, u"a", 1).File(2, u"b", 2).Bytes();
        bkf.resize(2 * 1024 + 60);
        std::optional<std::vector<BackupRow>> rows = ListBackupSet(MemoryPreviewFile(bkf), u"x.bkf");
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(NamesAndSizes(*rows), (std::vector<std::pair<std::u16string, uint64_t>>{{u"a", 1}}));
    }
    // The file ends inside a name: that row is not added.
    {
        std::vector<uint8_t> bkf = MtfBuilder().Sset(1).File(1, u"a", 1).File(2, u"bbbbbbbb", 2).Bytes();
        bkf.resize(2 * 1024 + 90);
        std::optional<std::vector<BackupRow>> rows = ListBackupSet(MemoryPreviewFile(bkf), u"x.bkf");
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(NamesAndSizes(*rows), (std::vector<std::pair<std::u16string, uint64_t>>{{u"a", 1}}));
    }
    // A set name size past the end of the file ends the listing at once.
    {
        std::vector<uint8_t> bkf = MtfBuilder().Sset(1).File(1, u"a", 1).Bytes();
        MtfBuilder::Put16(bkf, 64, 0xFFFF);
        std::optional<std::vector<BackupRow>> rows = ListBackupSet(MemoryPreviewFile(bkf), u"x.bkf");
        ASSERT_TRUE(rows.has_value());
        EXPECT_TRUE(rows->empty());
    }
}

TEST(BackupList, EveryBlockTaggedIsBounded) {
    // A file made of nothing but FILE blocks numbered 1, 2, 3: one row per
    // block, and the walk ends with the file.
    MtfBuilder b;
    b.Sset(1);
    for (uint32_t i = 1; i <= 500; ++i) b.File(i, u"f", i);
    std::optional<std::vector<BackupRow>> rows = ListBackupSet(MemoryPreviewFile(b.Bytes()), u"x.bkf");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 500u);
    EXPECT_EQ(rows->front().size, 500u);
    EXPECT_EQ(rows->back().size, 1u);
}

}  // namespace
}  // namespace morvane
