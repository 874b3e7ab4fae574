#pragma once
// Small conversions shared by the PST reader, the item builders and the
// export: compressed RTF bodies (the "LZFu" stream of property 0x1009) to
// RTF text, FILETIME to seconds since 1970, and UTF-16 property data to the
// 8-bit texts an item record holds.
//
// Compressed RTF value (little-endian header, then the stream):
//   0  COMPSIZE   bytes after this field that belong to the value
//   4  RAWSIZE    size of the RTF text it expands to
//   8  COMPTYPE   "LZFu" (0x75465A4C) for a compressed stream
//   12 CRC        of the stream (not checked here)
//   16 stream     runs of one control byte (its bits least significant
//                 first, one per token) and eight tokens: a literal byte, or
//                 a big-endian word (12-bit dictionary offset, 4-bit length
//                 - 2) copying from a 4096-byte ring dictionary.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvane::pst {

inline constexpr size_t kRtfHeaderBytes = 16;
inline constexpr uint32_t kRtfCompTypeLzfu = 0x75465A4C;  // "LZFu"
inline constexpr size_t kRtfDictionaryBytes = 4096;
// The dictionary starts with this many bytes of RTF boilerplate.
inline constexpr size_t kRtfInitialDictionaryBytes = 207;
// The most one stream byte can expand to: a control byte and eight 2-byte
// references give at most 8 x 17 output bytes for 17 input bytes.
inline constexpr size_t kRtfMaxExpansion = 8;
// Appended to the text of a stream that ends before its RAWSIZE (a damaged
// one): it closes the document the missing bytes would have closed.
inline constexpr std::string_view kRtfClosing = "}}";

// The dictionary's initial contents (kRtfInitialDictionaryBytes bytes).
std::string_view RtfInitialDictionary();

// Decodes a compressed RTF value (header included): exactly RAWSIZE bytes,
// up to the end-of-stream reference, as the value holds them. The stream is
// COMPSIZE - 12 bytes after the header, and nothing is read past the value.
// A stream that ends before RAWSIZE bytes (damaged, or cut short) gives
// what it holds followed by "}}"; a RAWSIZE of 0 takes the stream up to its
// end reference. The text is zero-terminated, so a zero byte decoded from a
// damaged stream ends it there, without "}}". nullopt when the value is too
// short for its size fields or memory runs out (no body).
std::optional<std::string> DecompressRtf(std::span<const uint8_t> value);

// Whether a value is a compressed RTF stream callers should decode: at
// least a header, with "LZFu" at byte 8.
bool IsCompressedRtf(std::span<const uint8_t> value);

// FILETIME (100-ns ticks since 1601-01-01 UTC) to seconds since 1970-01-01
// UTC, rounded down: one tick before 1970 is -1.
int64_t FileTimeToUnixTime(uint64_t fileTime);
// The same from the 8 stored bytes (low 32 bits first); 0 ticks when fewer
// than 8 bytes are given.
int64_t FileTimeToUnixTime(std::span<const uint8_t> fileTime);

// The long date-and-time form of the recovery log and the item pages, in
// English whatever the locale: "Tuesday, May 07, 2013 14:03:09".
std::string FormatLongDateTime(const std::tm& time);
// The current local time in that form.
std::string FormatLongLocalNow();

// UTF-16LE bytes (n bytes, an odd last byte dropped) to UTF-8, converted in
// full: every unit up to the first zero unit; unpaired surrogates become
// U+FFFD.
std::string Utf16ToUtf8Text(std::span<const uint8_t> utf16);
// The property mapping's text store: place becomes the UTF-8 form of the n
// bytes at text; when text is null the place is left unchanged.
void Utf16ToUtf8Copy(size_t n, const uint8_t* text, std::optional<std::string>& place);

// The system ANSI code page that 8-bit texts of ANSI files are written in,
// as an iconv name ("CP1252" unless set). Process-wide; safe to read from
// any thread.
std::string PstAnsiCodePage();
void SetPstAnsiCodePage(std::string_view codePage);

// UTF-16LE bytes to 8-bit text in a code page: every unit up to the first
// zero unit (n / 2 units at most); characters without a form in the code
// page become '?'. A code page iconv does not know gives the low byte of
// each unit.
std::string Utf16ToNarrowCopy(std::span<const uint8_t> utf16);
std::string Utf16ToNarrowCopy(std::span<const uint8_t> utf16, std::string_view codePage);

// 8-bit text of an ANSI file (in the code page, by default the system ANSI
// code page) to UTF-8 for display; invalid bytes become U+FFFD.
std::string NarrowToUtf8(std::string_view text);
std::string NarrowToUtf8(std::string_view text, std::string_view codePage);

}  // namespace morvane::pst
