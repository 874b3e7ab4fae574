// The header editor's checks and what it stores.
#include <gtest/gtest.h>

#include "res/StringIds.h"
#include "signatures/HeaderEditor.h"

namespace morvane {
namespace {

// Checks how the typed texts of a signature entry are parsed, and what a new or edited entry holds
// afterwards. The parsers return 0 or a message id and hand the value back through a reference, so
// the tests look at both. The entry tests start from the one valid input built here; each refusal
// case spoils a single field of it, so the message can only come from that field.
HeaderEditInput Valid() {
    HeaderEditInput in;
    in.name = u"My Type";
    in.extension = u"myt";
    in.signature = u"01 ff 0c d1 f4 00 03 05";
    in.offset = u"0";
    in.size = u"2";
    in.unitMb = true;
    in.group = 3;
    return in;
}

TEST(HeaderEditor, SignatureTexts) {
    const std::pair<const char16_t*, int> cases[] = {
        {u"01 ff 0c d1 f4 00 03 05", 0},                            // the instruction's example, 23 chars
        {u"01 ff 0c d1 f4 00 03 05 ", 0},                           // trailing blank, 24 chars
        {u"01 ff 0c d1 f4 00 03 05 0", IDS_INVALID_HEADER_LENGTH},  // 25 chars
        {u"0", IDS_INVALID_HEADER_LENGTH},                          // a lone digit
        {u"01 2", IDS_INVALID_HEADER_LENGTH},                       // a pair, a blank, a digit
        {u"01-ff", IDS_INVALID_HEADER_FORMAT},                      // hyphen where a blank belongs
        {u"0g", IDS_INVALID_HEADER_FORMAT},
        {u"", IDS_INVALID_HEADER_LENGTH},
    };
    // A digit without its partner is a length error, while a full pair that is not hex, such as
    // 0g, is a format error.
    for (auto [text, id] : cases) {
        uint8_t b[8] = {};
        uint8_t len = 0;
        // The case texts are plain ASCII, so narrowing each unit to char keeps the failure message
        // readable.
        EXPECT_EQ(ParseSignatureText(text, b, len), id)
            << std::string(text, text + std::char_traits<char16_t>::length(text));
    }
    uint8_t lo[8], up[8], n1 = 0, n2 = 0;
    ASSERT_EQ(ParseSignatureText(u"ab cd ef", lo, n1), 0);
    ASSERT_EQ(ParseSignatureText(u"AB CD EF", up, n2), 0);
    EXPECT_EQ(n1, 3);
    // Both arrays start uninitialised, so only the three parsed bytes may be compared.
    EXPECT_EQ(std::vector<uint8_t>(lo, lo + 3), std::vector<uint8_t>(up, up + 3));
    EXPECT_EQ(lo[0], 0xAB);
}

TEST(HeaderEditor, OffsetsAndSizes) {
    int32_t off = -1;
    EXPECT_EQ(ParseOffsetText(u"511", off), 0);
    EXPECT_EQ(off, 511);
    EXPECT_EQ(ParseOffsetText(u"512", off), IDS_INVALID_OFFSET);
    // The value counts, not the number of digits: a leading zero does not get 512 past the limit.
    EXPECT_EQ(ParseOffsetText(u"0512", off), IDS_INVALID_OFFSET);
    EXPECT_EQ(ParseOffsetText(u"5a", off), IDS_INVALID_OFFSET);
    uint32_t bytes = 0;
    EXPECT_EQ(ParseSizeText(u"2", true, bytes), 0);
    EXPECT_EQ(bytes, 2097152u);
    EXPECT_EQ(ParseSizeText(u"2048", false, bytes), 0);
    EXPECT_EQ(bytes, 2097152u);
    // 2048 MB is 2147483648 bytes, one more than a signed 32-bit size can hold, and 4096 MB would
    // wrap to 0 in 32 bits.
    for (const char16_t* bad : {u"", u"0", u"1 2", u"x", u"2048", u"4096"}) {
        EXPECT_EQ(ParseSizeText(bad, true, bytes), IDS_INVALID_SIZE);
    }
    bool mb = true;
    EXPECT_EQ(SwitchSizeUnit(u"2", mb), u"2048");
    EXPECT_FALSE(mb);
    // Going up to MB drops the remainder: 2047 / 1024 gives 1.
    EXPECT_EQ(SwitchSizeUnit(u"2047", mb), u"1");
    EXPECT_TRUE(mb);
}

TEST(HeaderEditor, NewEntryAndFieldChecks) {
    HeaderEntry e;
    ASSERT_EQ(BuildNewHeaderEntry(Valid(), e).messageId, 0);
    EXPECT_EQ(e.m_nSignatureLength, 8);
    EXPECT_EQ(e.m_bySignature[1], 0xFF);
    EXPECT_EQ(e.m_nMaxSize, 2097152u);
    EXPECT_EQ(e.m_nSizeUnit, HEADER_UNIT_MB);
    EXPECT_EQ(e.m_nGroup, 3);
    EXPECT_EQ(e.m_nTypeCode, 0);
    EXPECT_EQ(e.m_bPreset, 0);
    EXPECT_EQ(e.m_bSelected, 0);
    EXPECT_EQ(FormatSignatureText(e), u"01 ff 0c d1 f4 00 03 05");

    auto in = Valid();
    in.name = u"   ";
    auto o = BuildNewHeaderEntry(in, e);
    EXPECT_EQ(o.messageId, IDS_INVALID_NAME);
    EXPECT_TRUE(o.clearField);
    in = Valid();
    in.extension = std::u16string(257, u'e');
    EXPECT_EQ(BuildNewHeaderEntry(in, e).messageId, IDS_EXTENSION_TOO_LONG);
    in = Valid();
    in.size = u"0";
    o = BuildNewHeaderEntry(in, e);
    EXPECT_EQ(o.messageId, IDS_INVALID_SIZE);
    EXPECT_EQ(o.focus, HeaderEditField::Size);
}

TEST(HeaderEditor, PresetEditChangesOnlyTheSize) {
    HeaderEntry preset;
    preset.m_strName = u"JPEG Image";
    preset.m_strExtension = u"jpg";
    preset.m_nSignatureLength = 3;
    preset.m_bySignature = {0xFF, 0xD8, 0xFF, 0, 0, 0, 0, 0};
    preset.m_bPreset = 1;
    preset.m_nTypeCode = 14;
    preset.m_nGroup = 1;
    const HeaderEntry before = preset;
    auto in = Valid();
    in.signature = u"zz";  // not looked at for a preset
    in.size = u"300";
    in.unitMb = false;
    ASSERT_EQ(ApplyHeaderEdit(in, true, preset).messageId, 0);
    EXPECT_EQ(preset.m_nMaxSize, 300u * 1024u);
    EXPECT_EQ(preset.m_nSizeUnit, HEADER_UNIT_KB);
    // Putting the two size fields back lets one comparison prove that the name, extension and
    // group of the input were not taken over.
    preset.m_nMaxSize = before.m_nMaxSize;
    preset.m_nSizeUnit = before.m_nSizeUnit;
    EXPECT_EQ(preset, before);
    bool mb = true;
    preset.m_nMaxSize = 102400;  // a size edit of 100 KB on an MB entry
    // 102400 / 1048576 is 0 in whole MB, so the text shows 0 although the entry has a size.
    EXPECT_EQ(FormatSizeText(preset, mb), u"0");
    EXPECT_TRUE(mb);
}

}  // namespace
}  // namespace morvane
