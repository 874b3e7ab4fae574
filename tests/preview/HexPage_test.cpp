// Hex pages: paging of a file by 256 bytes, the bytes of a page read through
// the file's source (nothing past the file's end is shown), and the rows as
// drawn: offset, byte values and text.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "preview/HexPage.h"
#include "preview/PreviewFile.h"

namespace morvane {
namespace {

std::vector<uint8_t> Counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return v;
}

TEST(HexPage, LastPageFollowsTheSize) {
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, 0},
        {1, 0},
        {255, 0},
        {256, 0},
        {257, 1},
        {512, 1},
        {513, 2},
        {600, 2},
        {1024, 3},
        {UINT64_MAX, UINT64_MAX / 256},
        // 2^31 pages and more: the page number is 64-bit.
        {uint64_t{1} << 40, (uint64_t{1} << 32) - 1},
    };
    for (const auto& [size, last] : cases) EXPECT_EQ(HexLastPage(size), last) << size;
}

TEST(HexPage, PagesHoldOnlyTheFilesBytes) {
    struct Case {
        size_t size;
        uint64_t page;
        uint32_t valid;
    };
    const Case cases[] = {{256, 0, 256}, {257, 0, 256}, {257, 1, 1}, {600, 2, 88}, {600, 3, 0}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, page " << c.page);
        const std::vector<uint8_t> bytes = Counting(c.size);
        const HexPageBytes page = ReadHexPage(MemoryPreviewFile(bytes), c.page);
        EXPECT_EQ(page.valid, c.valid);
        EXPECT_TRUE(page.readOk);
        for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(page.bytes[i], i < c.valid ? bytes[c.page * 256 + i] : 0) << i;
        // Rows show the valid bytes only: nothing of the slack after the end.
        const auto rows = FormatHexPage(c.page, page);
        for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(rows[i / 16].bytes[i % 16].empty(), i >= c.valid) << i;
        for (uint32_t k = 0; k < 16; ++k) {
            const uint32_t shown = c.valid > k * 16 ? std::min<uint32_t>(16, c.valid - k * 16) : 0;
            EXPECT_EQ(rows[k].text.size(), shown) << k;
        }
    }
}

TEST(HexPage, PageAtAHugeOffsetAndAFileWithoutSource) {
    PreviewFileInfo info = MemoryPreviewFile(Counting(300));
    EXPECT_EQ(ReadHexPage(info, UINT64_MAX).valid, 0u);
    EXPECT_EQ(ReadHexPage(info, UINT64_MAX / 256).valid, 0u);
    // A file nothing can be read from: its bytes are zeros and the page says so.
    PreviewFileInfo none;
    none.llSize = 1000;
    const HexPageBytes page = ReadHexPage(none, 1);
    EXPECT_EQ(page.valid, 256u);
    EXPECT_FALSE(page.readOk);
    EXPECT_EQ(page.bytes[0], 0);
}

TEST(HexPage, RowsShowOffsetsBytesAndText) {
    std::vector<uint8_t> bytes(1024, 0x20);
    // Page 3: its first row holds the bytes that matter.
    const std::vector<uint8_t> first = {0x41, 0x00, 0xE9, 0x7E, 0x7F, 0x80, 0x9F, 0xA0,
                                        0x0A, 0x1F, 0xFF, 0x30, 0x61, 0x09, 0x8D, 0xC0};
    std::copy(first.begin(), first.end(), bytes.begin() + 768);
    const HexPageBytes page = ReadHexPage(MemoryPreviewFile(bytes), 3);
    const auto rows = FormatHexPage(3, page);
    EXPECT_EQ(rows[0].offset, "0000000300");
    EXPECT_EQ(rows[1].offset, "0000000310");
    EXPECT_EQ(rows[15].offset, "00000003F0");
    const char* hex[] = {"41", "00", "E9", "7E", "7F", "80", "9F", "A0",
                         "0A", "1F", "FF", "30", "61", "09", "8D", "C0"};
    for (int j = 0; j < 16; ++j) EXPECT_EQ(rows[0].bytes[j], hex[j]) << j;
    // 0 and control codes (C0, DEL, C1) as '.'; the rest as Latin-1.
    EXPECT_EQ(rows[0].text, u"A.\u00E9~...\u00A0..\u00FF0a..\u00C0");
    EXPECT_EQ(rows[1].text, std::u16string(16, u' '));
    // Offsets beyond 32 bits keep all their digits.
    EXPECT_EQ(FormatHexPage(uint64_t{1} << 24, HexPageBytes{})[15].offset, "01000000F0");
    EXPECT_EQ(FormatHexPage(uint64_t{1} << 32, HexPageBytes{})[0].offset, "10000000000");
}

TEST(HexPage, EmptyFileIsOnePageOfNothing) {
    const PreviewFileInfo info = MemoryPreviewFile({});
    EXPECT_EQ(HexLastPage(info.llSize), 0u);
    const HexPageBytes page = ReadHexPage(info, 0);
    EXPECT_EQ(page.valid, 0u);
    EXPECT_TRUE(page.readOk);
    const auto rows = FormatHexPage(0, page);
    EXPECT_EQ(rows[0].offset, "0000000000");
    for (const HexRow& r : rows) {
        EXPECT_TRUE(r.text.empty());
        for (const std::string& b : r.bytes) EXPECT_TRUE(b.empty());
    }
}

}  // namespace
}  // namespace morvane
