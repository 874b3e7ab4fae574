/*
 * Converts text between UTF-8, UTF-16, UTF-32 and Windows-1252, compares names without regard to
 * case, and formats sizes. The UTF-8 and UTF-16 paths share one shape: a decoder takes a code
 * point at index i and moves i forward, then an appender encodes it, so loops end only because a
 * decoder consumes at least one unit per call. Malformed input turns into U+FFFD in the decoders,
 * and the appenders check again for values that come straight from a caller. Case mapping works on
 * single UTF-16 units through sorted pair tables. No function keeps state between calls.
 */
#include "platform/Text.h"

#include <algorithm>
#include <cstdio>

namespace morvane {

namespace {

// One entry of the case tables. Entries must be in ascending order of from, because MapCase finds
// them by binary search.
struct CasePair {
    char16_t from;
    char16_t to;
};
#include "platform/CaseTable.inc"

// Finds the first entry whose from is not below c; a character without an entry of its own comes
// back unchanged.
char16_t MapCase(const CasePair* begin, const CasePair* end, char16_t c) {
    const CasePair* it = std::lower_bound(begin, end, c, [](const CasePair& p, char16_t v) { return p.from < v; });
    return (it != end && it->from == c) ? it->to : c;
}

// Windows-1252 0x80..0x9F. The five bytes Windows leaves undefined map to the
// C1 control of the same value, so decoding and encoding round-trip.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Decodes one code point from UTF-8 at s[i]; advances i by at least one byte.
// Overlong forms, surrogates and values above U+10FFFF give U+FFFD for the
// first byte only, so the following bytes are re-read.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra;
    char32_t cp;
    // Smallest code point that needs this many bytes. C0 80 decodes to 0, which is below 0x80, and
    // is refused as overlong.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        // A continuation byte without a lead (0x80 to 0xBF) or a byte from 0xF8 up.
        ++i;
        return kReplacementChar;
    }
    for (int k = 1; k <= extra; ++k) {
        // A sequence cut short (by the end or by a non-continuation byte)
        // becomes one U+FFFD; the byte that cut it is read again.
        if (i + k >= s.size() || (static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) {
            // k counts the lead and the continuation bytes accepted so far. For E2 82 41 the loop
            // stops at k = 2, so E2 82 gives one U+FFFD and 41 is read next as 'A'.
            i += static_cast<size_t>(k);
            return kReplacementChar;
        }
        const auto b = static_cast<uint8_t>(s[i + k]);
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || IsSurrogate(cp)) {
        // ED A0 80 decodes to the surrogate D800, so only ED is consumed; A0 and 80 then fail as
        // stray continuation bytes, giving three U+FFFD in all.
        ++i;
        return kReplacementChar;
    }
    i += static_cast<size_t>(extra) + 1;
    return cp;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp > 0x10FFFF || IsSurrogate(cp)) cp = kReplacementChar;
    if (cp >= 0x10000) {
        // The 20 bits left after the subtraction are split into two halves of ten. U+1F600 leaves
        // 0xF600, which gives D83D and DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// Decodes one code point from UTF-16; a lone surrogate gives U+FFFD.
char32_t DecodeUtf16(std::u16string_view s, size_t& i) {
    // i moves past this unit before the pair is checked, so a high surrogate without a partner
    // consumes only itself and the next unit is decoded on its own.
    char16_t u = s[i++];
    if (u >= 0xD800 && u <= 0xDBFF) {
        if (i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
            char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i] - 0xDC00);
            ++i;
            return cp;
        }
        return kReplacementChar;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return kReplacementChar;
    return u;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
    // Utf32ToUtf8 passes its input here undecoded, so this check is what keeps surrogates and too
    // large values out of its result.
    if (cp > 0x10FFFF || IsSurrogate(cp)) cp = kReplacementChar;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // U+00E9 becomes C3 A9: the top bits (3) go into the lead byte, the low six (0x29) into
        // the continuation byte.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    // Enough for the whole result: one to three bytes give one unit, four bytes give two, and each
    // U+FFFD uses up at least one byte.
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) AppendUtf16(out, DecodeUtf8(utf8, i));
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    // Only a lower bound, since one unit can need three bytes; the string grows when it has to.
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size();) AppendUtf8(out, DecodeUtf16(utf16, i));
    return out;
}

std::u32string Utf8ToUtf32(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) out.push_back(DecodeUtf8(utf8, i));
    return out;
}

std::string Utf32ToUtf8(std::u32string_view utf32) {
    std::string out;
    out.reserve(utf32.size());
    for (char32_t c : utf32) AppendUtf8(out, c);
    return out;
}

// The caller must provide 2 * charCount readable bytes. A null pointer gives an empty string
// whatever the count, and NUL characters are kept.
std::u16string Utf16FromLeBytes(const uint8_t* bytes, size_t charCount) {
    std::u16string out;
    if (!bytes) return out;
    out.resize(charCount);
    // Built from single bytes, low byte first, so neither the alignment of bytes nor the host's
    // byte order matters.
    for (size_t k = 0; k < charCount; ++k) out[k] = static_cast<char16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
    return out;
}

std::string Utf8FromUtf16LeBytes(const uint8_t* bytes, size_t charCount) {
    return Utf16ToUtf8(Utf16FromLeBytes(bytes, charCount));
}

std::string Utf16ToLeBytes(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size() * 2);
    for (char16_t u : utf16) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

char16_t Cp1252ToUnicode(uint8_t byte) {
    if (byte >= 0x80 && byte <= 0x9F) return kCp1252High[byte - 0x80];
    return byte;
}

std::string Cp1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Without the cast to uint8_t, bytes from 0x80 up would be negative where char is signed. Byte
    // 0x80 maps to U+20AC and is written as E2 82 AC.
    for (char c : bytes) AppendUtf8(out, Cp1252ToUnicode(static_cast<uint8_t>(c)));
    return out;
}

std::u16string Cp1252ToUtf16(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (char c : bytes) out.push_back(Cp1252ToUnicode(static_cast<uint8_t>(c)));
    return out;
}

int UnicodeToCp1252(char32_t cp) {
    // Code points 0x80 to 0x9F must go through the table: U+0081 is found there and returns 0x81,
    // while U+0080 has no entry and returns -1.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
    for (int k = 0; k < 32; ++k)
        if (kCp1252High[k] == cp) return 0x80 + k;
    return -1;
}

std::string Utf16ToCp1252(std::u16string_view utf16, char replacement) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size();) {
        // A surrogate pair is decoded as one character and so gives one replacement, not two.
        // Malformed input arrives as U+FFFD, which has no 1252 form, and is replaced as well.
        int b = UnicodeToCp1252(DecodeUtf16(utf16, i));
        out.push_back(b < 0 ? replacement : static_cast<char>(b));
    }
    return out;
}

std::string Utf8ToCp1252(std::string_view utf8, char replacement) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        int b = UnicodeToCp1252(DecodeUtf8(utf8, i));
        out.push_back(b < 0 ? replacement : static_cast<char>(b));
    }
    return out;
}

char16_t UpperCaseNameChar(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    return MapCase(std::begin(kUpperPairs), std::end(kUpperPairs), c);
}

// The range check must come before the cast, which would cut U+10061 down to 'a' and return 'A'.
char32_t UpperCaseNameChar32(char32_t c) { return c < 0x10000 ? UpperCaseNameChar(static_cast<char16_t>(c)) : c; }

char16_t LowerCaseNameChar(char16_t c) {
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
    return MapCase(std::begin(kLowerPairs), std::end(kLowerPairs), c);
}

std::u16string UpperCaseName(std::u16string_view name) {
    std::u16string out(name);
    // Surrogates are not in the table, so pairs pass through unchanged.
    for (char16_t& c : out) c = UpperCaseNameChar(c);
    return out;
}

std::string UpperCaseName(std::string_view utf8Name) {
    std::string out;
    out.reserve(utf8Name.size());
    // Malformed bytes are written back as U+FFFD, so the result can differ from the input in more
    // than case.
    for (size_t i = 0; i < utf8Name.size();) AppendUtf8(out, UpperCaseNameChar32(DecodeUtf8(utf8Name, i)));
    return out;
}

std::string LowerCaseName(std::string_view utf8Name) {
    std::string out;
    out.reserve(utf8Name.size());
    for (size_t i = 0; i < utf8Name.size();) {
        char32_t c = DecodeUtf8(utf8Name, i);
        AppendUtf8(out, c < 0x10000 ? LowerCaseNameChar(static_cast<char16_t>(c)) : c);
    }
    return out;
}

// The first differing unit decides; if there is none, the shorter name comes first, so "AB" sorts
// before "abc". Because units are compared and not code points, a surrogate pair sorts below
// U+E000 to U+FFFF.
int CompareNamesNoCase(std::u16string_view a, std::u16string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t k = 0; k < n; ++k) {
        char16_t x = UpperCaseNameChar(a[k]);
        char16_t y = UpperCaseNameChar(b[k]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Converting first gives the same order as the UTF-16 overload. Malformed bytes all become U+FFFD,
// so names that differ only in such bytes can compare equal.
int CompareNamesNoCase(std::string_view a, std::string_view b) {
    return CompareNamesNoCase(Utf8ToUtf16(a), Utf8ToUtf16(b));
}

bool NamesEqualNoCase(std::u16string_view a, std::u16string_view b) {
    // Upper-casing maps unit to unit, so names of different length cannot be equal and the
    // comparison is skipped.
    return a.size() == b.size() && CompareNamesNoCase(a, b) == 0;
}

// Byte lengths are no shortcut here: a stray byte 0x80 equals a three-byte U+FFFD.
bool NamesEqualNoCase(std::string_view a, std::string_view b) { return CompareNamesNoCase(a, b) == 0; }

std::string CutSizeText(uint64_t size, SizeUnitStyle style) {
    struct Unit {
        uint64_t bytes;
        const char* name;
    };
    // Largest unit first, because the loop below stops at the first one that size reaches.
    static constexpr Unit kUnits[] = {{1ull << 30, "GB"}, {1ull << 20, "MB"}, {1ull << 10, "KB"}};
    const auto withUnit = [style](std::string number, const char* unit) {
        return style == SizeUnitStyle::Parenthesised ? number + "(" + unit + ")" : number + " " + unit;
    };
    for (const Unit& u : kUnits) {
        if (size < u.bytes) continue;
        char text[64];
        std::snprintf(text, sizeof(text), "%f", static_cast<double>(size) / static_cast<double>(u.bytes));
        std::string number(text);
        const size_t point = number.find('.');
        // Keeps the point and two digits. 1048575 bytes print as 1023.999023 KB and are cut to
        // 1023.99, where rounding would show 1024.00.
        if (point != std::string::npos && point + 3 < number.size()) number.resize(point + 3);
        return withUnit(std::move(number), u.name);
    }
    // Reached only below 1024, including 0, which gives "0 Bytes" or "0(Bytes)".
    return withUnit(std::to_string(size), "Bytes");
}

}  // namespace morvane
