/*
 * Checks the conversions between UTF-8, UTF-16, UTF-32 and Windows-1252, and the comparison of
 * file names without regard to case. Most tests run a table of samples through a conversion and
 * back, or against a fixed result. The common rule is that bad input never ends a text early: what
 * can't be converted is replaced and the rest still follows.
 */
#include <gtest/gtest.h>

#include "platform/Text.h"

using namespace morvane;

TEST(Text, Utf8AndUtf16RoundTrip) {
    const std::string samples[] = {
        "",
        "plain ASCII.txt",
        "Ärger über Öl – café naïve",
        "Ελληνικά και Кириллица",
        "日本語のファイル名",
        "emoji 😀 and 𝄞 outside the BMP",
        std::string("nul\0inside", 10),
    };
    for (const std::string& s : samples) {
        std::u16string u = Utf8ToUtf16(s);
        EXPECT_EQ(Utf16ToUtf8(u), s);
        EXPECT_EQ(Utf32ToUtf8(Utf8ToUtf32(s)), s);
    }
    // U+1F600 lies above U+FFFF and needs two units. Less 0x10000 it is 0xF600; the upper ten
    // bits, 0x3D, give 0xD83D and the lower ten, 0x200, give 0xDE00.
    std::u16string pair = Utf8ToUtf16("😀");
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(pair[0], 0xD83D);
    EXPECT_EQ(pair[1], 0xDE00);
}

TEST(Text, InvalidInputBecomesReplacementNeverTruncated) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // A cut but otherwise valid start such as E2 82 becomes one replacement character, while bytes
    // that can't begin a valid sequence are replaced one by one, so the encoded surrogate gives
    // three. Some literals are split in two because a hex escape takes in every hex digit that
    // follows: "\xFFb" would be read as a single escape.
    const Case cases[] = {
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"a\xC3", "a" + fffd},  // cut sequence at the end
        {"\xC0\xAF"
         "x",
         fffd + fffd + "x"},  // overlong '/'
        {"\xED\xA0\x80"
         "z",
         fffd + fffd + fffd + "z"},                       // encoded surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xE2\x82"
         "A",
         fffd + "A"},
    };
    for (const Case& c : cases) EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(c.in)), c.out) << c.in;

    std::u16string lone = {u'a', 0xD800, u'b', 0xDC00};
    EXPECT_EQ(Utf16ToUtf8(lone), "a" + fffd + "b" + fffd);
    // Both halves of a pair are present but in the wrong order, so each counts as a lone
    // surrogate.
    std::u16string reversed = {0xDE00, 0xD83D};
    EXPECT_EQ(Utf16ToUtf8(reversed), fffd + fffd);
}

TEST(Text, Utf16LittleEndianBytesFromDisk) {
    const uint8_t bytes[] = {'N', 0, 0xE4, 0, 0x3D, 0xD8, 0x00, 0xDE, 'x', 0};
    // The count is in UTF-16 units, not bytes: 5 units are the 10 bytes above. The low byte comes
    // first, so 3D D8 is read as 0xD83D and forms the emoji with 0xDE00.
    EXPECT_EQ(Utf8FromUtf16LeBytes(bytes, 5), "Nä😀x");
    EXPECT_EQ(Utf16ToLeBytes(Utf16FromLeBytes(bytes, 5)), std::string(reinterpret_cast<const char*>(bytes), 10));
    // A null pointer gives an empty text even though the count says 3.
    EXPECT_EQ(Utf8FromUtf16LeBytes(nullptr, 3), "");
}

TEST(Text, Windows1252FullTable) {
    // Every byte decodes and encodes back to itself, 0x80-0x9F included.
    for (int b = 0; b < 256; ++b) {
        std::string one(1, static_cast<char>(b));
        EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(one)), one) << b;
        EXPECT_EQ(Utf16ToCp1252(Cp1252ToUtf16(one)), one) << b;
    }
    struct Case {
        uint8_t byte;
        char16_t ch;
    };
    // Bytes 0x81 and 0x8D have no character in Windows-1252. They map to the control codes of the
    // same number, which lets the loop above get them back unchanged.
    const Case cases[] = {{0x80, 0x20AC}, {0x82, 0x201A}, {0x83, 0x0192}, {0x85, 0x2026}, {0x8A, 0x0160},
                          {0x8C, 0x0152}, {0x91, 0x2018}, {0x93, 0x201C}, {0x96, 0x2013}, {0x97, 0x2014},
                          {0x99, 0x2122}, {0x9C, 0x0153}, {0x9F, 0x0178}, {0xA9, 0x00A9}, {0xFF, 0x00FF},
                          {0x81, 0x0081}, {0x8D, 0x008D}};
    for (const Case& c : cases) EXPECT_EQ(Cp1252ToUnicode(c.byte), c.ch) << int(c.byte);
    EXPECT_EQ(Cp1252ToUtf8("\x80 5 \x93ok\x94"), "€ 5 “ok”");
    // The emoji takes two UTF-16 units but gives a single question mark, as replacement goes by
    // character.
    EXPECT_EQ(Utf8ToCp1252("€ Ω 😀"), "\x80 ? ?");
    EXPECT_EQ(Utf8ToCp1252("Ω", '_'), "_");
}

TEST(Text, FileNamesCompareWithoutCase) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Letters are compared one to one. That is why "straße" and "STRASSE" differ: ß would have to
    // become two letters.
    const Case cases[] = {
        {"README.TXT", "readme.txt", true},
        {"Ärger.doc", "äRGER.DOC", true},  // Latin-1
        {"ŁÓDŹ", "łódź", true},            // Latin Extended-A
        {"ΑΒΓΔ.txt", "αβγδ.TXT", true},    // Greek
        {"ПРИВЕТ", "привет", true},        // Cyrillic
        {"ÿ", "Ÿ", true},                  // U+00FF upper-cases to U+0178
        {"a😀", "A😀", true},
        {"abc", "abd", false},
        {"abc", "abcd", false},
        {"straße", "STRASSE", false},  // no full case folding
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NamesEqualNoCase(std::string_view(c.a), std::string_view(c.b)), c.equal) << c.a << " / " << c.b;
        // Both functions must agree on what is equal, or sorting and lookup of names would
        // contradict each other.
        EXPECT_EQ(CompareNamesNoCase(std::string_view(c.a), std::string_view(c.b)) == 0, c.equal);
    }
    // By plain byte value "abc" would come after "ABD", since small ASCII letters have higher
    // codes than capitals.
    EXPECT_LT(CompareNamesNoCase(std::string_view("abc"), std::string_view("ABD")), 0);
    EXPECT_GT(CompareNamesNoCase(std::string_view("b"), std::string_view("A")), 0);
    EXPECT_EQ(UpperCaseName(std::string_view("Grüße ωμέγα щ")), "GRÜßE ΩΜΈΓΑ Щ");
    EXPECT_EQ(LowerCaseName(std::string_view("ÄÖÜ ΣΩ Я")), "äöü σω я");
    EXPECT_EQ(UpperCaseNameChar(u'é'), u'É');
    // Case is changed unit by unit, so half of a pair has to pass through untouched or the
    // character would break.
    EXPECT_EQ(UpperCaseNameChar(0xD83D), 0xD83D);  // surrogates unchanged
}
