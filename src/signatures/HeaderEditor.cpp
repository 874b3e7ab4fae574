/*
 * Turns the texts typed for a file type into the fields of a HeaderEntry, and formats an entry's
 * fields back into text. ApplyHeaderEdit has Check run the parsers into local variables and
 * touches the entry only when every check has passed, so a refused edit leaves it as it was.
 * BuildNewHeaderEntry takes the same path with a blank entry. A message id of 0 means success
 * throughout.
 */
#include "signatures/HeaderEditor.h"

#include <string>

#include "res/StringIds.h"

namespace morvane {

namespace {

int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// True for an empty text as well, so callers test for that separately.
bool AllDigits(std::u16string_view s) {
    for (char16_t c : s) {
        if (c < u'0' || c > u'9') return false;
    }
    return true;
}

// Also true for an empty text, which is how Check refuses an empty name or extension.
bool AllBlanks(std::u16string_view s) {
    for (char16_t c : s) {
        if (c != u' ') return false;
    }
    return true;
}

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

// Writes bytes and length only once the whole text has passed. "ff d8 " gives two bytes; "ff d"
// has the right form but fails on its length.
int ParseSignatureText(std::u16string_view text, uint8_t bytes[8], uint8_t& length) {
    if (text.size() > 24) return IDS_INVALID_HEADER_LENGTH;
    for (size_t i = 0; i < text.size(); ++i) {
        // Every third character, at index 2, 5, 8 and so on, must be a blank.
        const bool blankPlace = (i + 1) % 3 == 0;
        if (blankPlace ? text[i] != u' ' : HexValue(text[i]) < 0) return IDS_INVALID_HEADER_FORMAT;
    }
    if (text.empty() || text.size() % 3 == 1) return IDS_INVALID_HEADER_LENGTH;  // a lone digit at the end
    length = 0;
    for (size_t i = 0; i + 1 < text.size() && length < 8; i += 3) {
        bytes[length++] = static_cast<uint8_t>(HexValue(text[i]) * 16 + HexValue(text[i + 1]));
    }
    return 0;
}

int ParseOffsetText(std::u16string_view text, int32_t& offset) {
    if (text.empty() || text.size() > 3 || !AllDigits(text)) return IDS_INVALID_OFFSET;
    int v = 0;
    for (char16_t c : text) v = v * 10 + (c - u'0');
    // Three digits can reach 999, so the range needs its own test; "007" is accepted as 7.
    if (v >= 512) return IDS_INVALID_OFFSET;
    offset = v;
    return 0;
}

int ParseSizeText(std::u16string_view text, bool unitMb, uint32_t& bytes) {
    // Ten digits at most keep the 64-bit product below from overflowing.
    if (text.empty() || !AllDigits(text) || text.size() > 10) return IDS_INVALID_SIZE;
    uint64_t v = 0;
    for (char16_t c : text) v = v * 10 + static_cast<uint64_t>(c - u'0');
    if (v == 0) return IDS_INVALID_SIZE;
    const uint64_t b = v * (unitMb ? 1048576u : 1024u);
    // In MB, 2047 passes and 2048 is refused; in KB the last accepted value is 2097151.
    if (b > 0x7FFFFFFFu) return IDS_INVALID_SIZE;  // the engines read the size as signed 32-bit
    bytes = static_cast<uint32_t>(b);
    return 0;
}

namespace {

HeaderEditOutcome Check(const HeaderEditInput& in, bool isPreset, uint8_t sig[8], uint8_t& len, int32_t& offset,
                        uint32_t& size) {
    HeaderEditOutcome o;
    // For a preset, sig, len and offset keep the caller's zeros, which ApplyHeaderEdit then leaves
    // unused.
    if (!isPreset) {
        if (int id = ParseSignatureText(in.signature, sig, len)) {
            o.messageId = id;
            if (id == IDS_INVALID_HEADER_FORMAT) o.focus = HeaderEditField::Signature;
            return o;
        }
        if (int id = ParseOffsetText(in.offset, offset)) {
            o.messageId = id;
            return o;
        }
    }
    if (int id = ParseSizeText(in.size, in.unitMb, size)) {
        o.messageId = id;
        o.focus = HeaderEditField::Size;
        return o;
    }
    if (in.name.size() > 256) return {IDS_NAME_TOO_LONG, HeaderEditField::Name, false};
    if (AllBlanks(in.name)) return {IDS_INVALID_NAME, HeaderEditField::Name, true};
    if (in.extension.size() > 256) return {IDS_EXTENSION_TOO_LONG, HeaderEditField::Extension, false};
    if (AllBlanks(in.extension)) return {IDS_INVALID_EXTENSION, HeaderEditField::Extension, true};
    return o;
}

}  // namespace

HeaderEditOutcome ApplyHeaderEdit(const HeaderEditInput& in, bool isPreset, HeaderEntry& entry) {
    uint8_t sig[8] = {};
    uint8_t len = 0;
    int32_t offset = 0;
    uint32_t size = 0;
    const HeaderEditOutcome o = Check(in, isPreset, sig, len, offset, size);
    if (o.messageId) return o;
    if (!isPreset) {
        entry.m_strName = in.name;
        entry.m_strExtension = in.extension;
        // Cleared first, so a shorter signature leaves no old bytes behind it.
        entry.m_bySignature = {};
        for (uint8_t i = 0; i < len; ++i) entry.m_bySignature[i] = sig[i];
        entry.m_nSignatureLength = len;
        entry.m_nSignatureOffset = offset;
        entry.m_nGroup = in.group;
    }
    entry.m_nMaxSize = size;
    entry.m_nSizeUnit = in.unitMb ? HEADER_UNIT_MB : HEADER_UNIT_KB;
    return o;
}

HeaderEditOutcome BuildNewHeaderEntry(const HeaderEditInput& in, HeaderEntry& entry) {
    HeaderEntry e;
    const HeaderEditOutcome o = ApplyHeaderEdit(in, false, e);
    if (o.messageId == 0) entry = e;  // selected, preset and type code stay 0
    return o;
}

std::u16string FormatSignatureText(const HeaderEntry& entry) {
    static const char kHex[] = "0123456789abcdef";
    std::u16string s;
    // ReadHeaderEntry takes the length byte from the record unchecked, so it is capped here before
    // indexing.
    const uint8_t n = entry.m_nSignatureLength > 8 ? 8 : entry.m_nSignatureLength;
    for (uint8_t i = 0; i < n; ++i) {
        if (i) s.push_back(u' ');
        s.push_back(static_cast<char16_t>(kHex[entry.m_bySignature[i] >> 4]));
        s.push_back(static_cast<char16_t>(kHex[entry.m_bySignature[i] & 15]));
    }
    return s;
}

std::u16string FormatSizeText(const HeaderEntry& entry, bool& unitMb) {
    unitMb = entry.m_nSizeUnit != HEADER_UNIT_KB;
    // Integer division drops the remainder: 1572864 bytes in MB shows as 1.
    return Ascii(std::to_string(unitMb ? entry.m_nMaxSize / 1048576u : entry.m_nMaxSize / 1024u));
}

// The unit flips even when the text is no number, which comes back unchanged. Switching can lose
// digits: 1536 KB becomes 1 MB, then 1024 KB.
std::u16string SwitchSizeUnit(std::u16string_view size, bool& unitMb) {
    uint64_t v = 0;
    const bool number = !size.empty() && AllDigits(size) && size.size() <= 12;
    if (number) {
        for (char16_t c : size) v = v * 10 + static_cast<uint64_t>(c - u'0');
    }
    unitMb = !unitMb;
    if (!number) return std::u16string(size);
    return Ascii(std::to_string(unitMb ? v / 1024 : v * 1024));
}

}  // namespace morvane
