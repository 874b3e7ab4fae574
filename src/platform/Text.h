#pragma once
// Text conversions of the core: UTF-8 is the core's text, UTF-16 appears
// where a disk or file format stores it, Windows-1252 is the "ANSI" code
// page. Every conversion is lossless for valid input; invalid sequences
// become U+FFFD and nothing is truncated.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

inline constexpr char32_t kReplacementChar = 0xFFFD;

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
std::u32string Utf8ToUtf32(std::string_view utf8);
std::string Utf32ToUtf8(std::u32string_view utf32);
void AppendUtf8(std::string& out, char32_t codePoint);  // invalid -> U+FFFD

// UTF-16LE bytes as stored on disk (count in characters, not bytes).
std::u16string Utf16FromLeBytes(const uint8_t* bytes, size_t charCount);
std::string Utf8FromUtf16LeBytes(const uint8_t* bytes, size_t charCount);
std::string Utf16ToLeBytes(std::u16string_view utf16);  // 2 bytes per unit

// Windows-1252. 0x81, 0x8D, 0x8F, 0x90, 0x9D (undefined in 1252) map to the
// C1 control with the same number, as Windows does, so a round trip keeps
// every byte.
char16_t Cp1252ToUnicode(uint8_t byte);
std::string Cp1252ToUtf8(std::string_view bytes);
std::u16string Cp1252ToUtf16(std::string_view bytes);
// Characters without a 1252 form become `replacement`.
std::string Utf8ToCp1252(std::string_view utf8, char replacement = '?');
std::string Utf16ToCp1252(std::u16string_view utf16, char replacement = '?');
// Returns -1 when the character has no 1252 form.
int UnicodeToCp1252(char32_t codePoint);

// File-name case folding as FAT and NTFS compare names: simple Unicode
// upper case of the BMP (Latin-1, Latin Extended-A/B, Greek, Cyrillic,
// Armenian, full-width forms ...). Characters outside the BMP are unchanged.
char16_t UpperCaseNameChar(char16_t c);
char32_t UpperCaseNameChar32(char32_t c);
std::u16string UpperCaseName(std::u16string_view name);
std::string UpperCaseName(std::string_view utf8Name);
char16_t LowerCaseNameChar(char16_t c);
std::string LowerCaseName(std::string_view utf8Name);

// <0, 0, >0 comparing upper-cased names code unit by code unit.
int CompareNamesNoCase(std::u16string_view a, std::u16string_view b);
int CompareNamesNoCase(std::string_view utf8A, std::string_view utf8B);
bool NamesEqualNoCase(std::u16string_view a, std::u16string_view b);
bool NamesEqualNoCase(std::string_view utf8A, std::string_view utf8B);

// A size as the e-mail screens and logs show it: the quotient by the largest
// unit it reaches (GB, MB, KB of 1024) formatted with six decimals and cut,
// not rounded, after two; below 1 KB the byte count. Parenthesised:
// "1.50(KB)", "1023(Bytes)"; otherwise "1.50 KB", "1023 Bytes".
enum class SizeUnitStyle { Parenthesised, Spaced };
std::string CutSizeText(uint64_t size, SizeUnitStyle style);

}  // namespace morvane
