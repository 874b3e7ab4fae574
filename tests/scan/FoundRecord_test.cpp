// The stored 73-byte record of a found item: every field at its offset, and
// bytes read into the in-memory item come back out unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "scan/FoundItem.h"
#include "scan/FoundRecord.h"

namespace morvane {
namespace {

// A hand-built record, field by field, little-endian.
std::vector<uint8_t> HandBuiltRecord() {
    std::vector<uint8_t> b;
    // Writes the lowest width bytes of v, lowest first. Negative ids are passed as their 32-bit
    // pattern: 0xFFFFFFF0 is stored as F0 FF FF FF and reads back as -16.
    auto put = [&](uint64_t v, int width) {
        for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(0x11121314, 4);                            // next
    put(0x21222324, 4);                            // prev
    put(0x31323334, 4);                            // treeItem
    put(0x41424344, 4);                            // filteredItem
    put(0x5152535455565758ull, 8);                 // size
    put(0x6162636465666768ull, 8);                 // start
    put(0xFFFFFFF0, 4);                            // parentId -16
    put(0x00000102, 4);                            // itemId
    put(0x71727374, 4);                            // name
    put(0x20, 1);                                  // attr
    // Stored byte by byte as 80 to 87, so the low half reads back as 0x83828180 and the high half
    // as 0x87868584.
    for (int i = 0; i < 8; ++i) put(0x80 + i, 1);  // modified
    for (int i = 0; i < 8; ++i) put(0x90 + i, 1);  // created
    put(0x05, 1);                                  // flags
    put(0x21, 1);                                  // check
    put(0xFFFFFFEF, 4);                            // typeParentId -17
    put(0x9F, 1);                                  // view
    put(0xBEEF, 2);                                // dataOffset
    put(0xA1, 1);                                  // dataMode
    put(0xA2, 1);                                  // reserved
    put(0x80, 1);                                  // extra
    return b;
}

// Compares with literals in both directions; a reader and a writer that share the same mistake
// would pass a plain round trip but not this.
TEST(FoundRecord, HandBuiltRecordReadsFieldByFieldAndWritesBackIdentically) {
    const std::vector<uint8_t> bytes = HandBuiltRecord();
    ASSERT_EQ(bytes.size(), kFoundRecordSize);
    FoundItem item{};
    ASSERT_TRUE(ReadFoundRecord(bytes, 0, item));
    EXPECT_EQ(item.next, 0x11121314u);
    EXPECT_EQ(item.prev, 0x21222324u);
    EXPECT_EQ(item.treeItem, 0x31323334u);
    EXPECT_EQ(item.filteredItem, 0x41424344u);
    EXPECT_EQ(item.size, 0x5152535455565758ull);
    EXPECT_EQ(item.start, 0x6162636465666768ull);
    EXPECT_EQ(item.parentId, -16);
    EXPECT_EQ(item.itemId, 0x102);
    EXPECT_EQ(item.name, 0x71727374u);
    EXPECT_EQ(item.attr, 0x20);
    EXPECT_EQ(ModifiedLow(item), 0x83828180u);
    EXPECT_EQ(ModifiedHigh(item), 0x87868584u);
    EXPECT_EQ(CreatedLow(item), 0x93929190u);
    EXPECT_EQ(CreatedHigh(item), 0x97969594u);
    EXPECT_EQ(item.flags, 0x05);
    EXPECT_EQ(item.check, 0x21);
    EXPECT_EQ(item.typeParentId, -17);
    EXPECT_EQ(item.view, 0x9F);
    EXPECT_EQ(item.dataOffset, 0xBEEF);
    EXPECT_EQ(item.dataMode, 0xA1);
    EXPECT_EQ(item.reserved, 0xA2);
    // The top bit is set, so the check would fail if extra were read as a signed byte, which would
    // give -128.
    EXPECT_EQ(item.extra, 0x80);

    // The writer appends to a buffer that may already hold records, so the byte in front must
    // survive and the record must follow it directly.
    std::vector<uint8_t> out = {0xEE};  // appended after what is there
    AppendFoundRecord(item, out);
    ASSERT_EQ(out.size(), 1 + kFoundRecordSize);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), bytes);
}

TEST(FoundRecord, EveryByteSurvivesTheTripThroughTheItem) {
    // Distinct bytes at every offset catch a field that is dropped, shifted or cut.
    std::vector<uint8_t> bytes(3 + kFoundRecordSize);
    // 37 is odd, so i * 37 gives a different low byte for each i below 256, and the XOR keeps them
    // different: C5, E0 and so on across the 76 bytes.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xC5 ^ (i * 37));
    FoundItem item{};
    // Reads from offset 3, so the record does not lie on a 4- or 8-byte boundary of the buffer and
    // pos has to be honoured.
    ASSERT_TRUE(ReadFoundRecord(bytes, 3, item));
    std::vector<uint8_t> out;
    AppendFoundRecord(item, out);
    EXPECT_EQ(out, std::vector<uint8_t>(bytes.begin() + 3, bytes.end()));
}

// The named offsets are where the writer puts each field (what the
// scan-information reader and the tests look at in place).
TEST(FoundRecord, EachFieldLiesAtItsNamedOffset) {
    const std::vector<uint8_t> bytes = HandBuiltRecord();
    FoundItem item{};
    ASSERT_TRUE(ReadFoundRecord(bytes, 0, item));
    using namespace found_record;
    // Signed ids go through uint32_t first. Cast straight to 64 bits, -16 would become
    // 0xFFFFFFFFFFFFFFF0 and not match the four stored bytes, 0xFFFFFFF0.
    const struct {
        size_t at, width;
        uint64_t value;
    } fields[] = {
        {kNext, 4, item.next},
        {kPrev, 4, item.prev},
        {kTreeItem, 4, item.treeItem},
        {kFilteredItem, 4, item.filteredItem},
        {kSize, 8, item.size},
        {kStart, 8, item.start},
        {kParentId, 4, static_cast<uint32_t>(item.parentId)},
        {kItemId, 4, static_cast<uint32_t>(item.itemId)},
        {kName, 4, item.name},
        {kAttr, 1, item.attr},
        {kModified, 4, ModifiedLow(item)},
        {kModified + 4, 4, ModifiedHigh(item)},
        {kCreated, 4, CreatedLow(item)},
        {kCreated + 4, 4, CreatedHigh(item)},
        {kFlags, 1, item.flags},
        {kCheck, 1, item.check},
        {kTypeParentId, 4, static_cast<uint32_t>(item.typeParentId)},
        {kView, 1, item.view},
        {kDataOffset, 2, item.dataOffset},
        {kDataMode, 1, item.dataMode},
        {kReserved, 1, item.reserved},
        {kExtra, 1, item.extra},
    };
    size_t covered = 0;
    for (const auto& f : fields) {
        uint64_t stored = 0;
        // Reads the raw bytes at the named offset without the reader's help, so the offset itself
        // is put to the test.
        for (size_t i = 0; i < f.width; ++i) stored |= uint64_t{bytes[f.at + i]} << (8 * i);
        EXPECT_EQ(stored, f.value) << "field at " << f.at;
        covered += f.width;
    }
    // The widths must add up to the whole record; a field added to the record but not to this
    // table would break the sum.
    EXPECT_EQ(covered, kFoundRecordSize);
}

// The reader must refuse before touching the item. Two cases aim at wrapping arithmetic: with the
// largest size_t as pos, pos + 73 wraps to 72 and seems to fit, and with pos 78 in 73 bytes, size
// - pos wraps to a huge number.
TEST(FoundRecord, ARecordThatDoesNotFitIsNotRead) {
    const std::vector<uint8_t> bytes(kFoundRecordSize + 1, 0xAB);
    struct Case {
        size_t size, pos;
        bool fits;
    } cases[] = {
        {kFoundRecordSize, 0, true},
        {kFoundRecordSize + 1, 1, true},
        {kFoundRecordSize - 1, 0, false},
        {kFoundRecordSize + 1, 2, false},
        {kFoundRecordSize, kFoundRecordSize + 5, false},
        {kFoundRecordSize, std::numeric_limits<size_t>::max(), false},
        {0, 0, false},
    };
    for (const Case& c : cases) {
        FoundItem item{};
        item.itemId = 42;
        // The span shows only the first c.size bytes of the 74-byte buffer, so the reader has to
        // go by the span's length.
        const bool read = ReadFoundRecord(std::span<const uint8_t>(bytes.data(), c.size), c.pos, item);
        EXPECT_EQ(read, c.fits) << c.size << " " << c.pos;
        // A refused read leaves the 42 set above; a successful one fills the id with four AB
        // bytes, which is a negative number.
        EXPECT_EQ(item.itemId, read ? static_cast<int32_t>(0xABABABAB) : 42) << c.size << " " << c.pos;
    }
}

}  // namespace
}  // namespace morvane
