/*
 * Converts file-type entries to and from records of fixed size, and tests an entry's signature
 * against a block of data. ReadHeaderEntry and WriteHeaderEntry share the header_record offsets,
 * so a field added to one needs its counterpart in the other. Reading takes the numbers as they
 * stand; Matches consults IsUsable before it relies on them.
 */
#include "signatures/HeaderEntry.h"

#include <algorithm>
#include <cstring>

#include "platform/ByteReader.h"
#include "platform/Text.h"

namespace morvane {

namespace {

std::u16string ReadText(const uint8_t* p) {
    std::u16string s;
    // The bound ends the loop even when the field holds no terminating zero.
    for (size_t i = 0; i < kHeaderTextUnits; ++i) {
        char16_t c = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
        if (c == 0) break;
        s.push_back(c);
    }
    return s;
}

void WriteText(uint8_t* p, const std::u16string& s) {
    std::memset(p, 0, kHeaderTextUnits * 2);
    // One unit stays free for the terminator that the memset has already written; longer texts are
    // cut.
    const size_t n = std::min(s.size(), kHeaderTextUnits - 1);
    for (size_t i = 0; i < n; ++i) {
        p[2 * i] = static_cast<uint8_t>(s[i]);
        p[2 * i + 1] = static_cast<uint8_t>(s[i] >> 8);
    }
}

}  // namespace

std::string HeaderEntry::NameUtf8() const { return Utf16ToUtf8(m_strName); }

bool HeaderEntry::Matches(std::span<const uint8_t> unit) const {
    if (!IsUsable()) return false;
    const size_t off = static_cast<size_t>(m_nSignatureOffset);
    // The signature must lie wholly inside unit: 5 bytes at offset 257 need at least 262.
    if (off + m_nSignatureLength > unit.size()) return false;
    return std::memcmp(unit.data() + off, m_bySignature.data(), m_nSignatureLength) == 0;
}

HeaderEntry ReadHeaderEntry(std::span<const uint8_t, kHeaderEntrySize> r) {
    using namespace header_record;
    HeaderEntry e;
    e.m_strName = ReadText(r.data() + kName);
    e.m_strExtension = ReadText(r.data() + kExtension);
    e.m_nSignatureOffset = static_cast<int32_t>(bytes::Le32(r, kSignatureOffset));
    e.m_nSignatureLength = r[kSignatureLength];
    std::memcpy(e.m_bySignature.data(), r.data() + kSignature, 8);
    e.m_bSelected = r[kSelected];
    e.m_bPreset = r[kPreset];
    e.m_nMaxSize = bytes::Le32(r, kMaxSize);
    e.m_nSizeUnit = r[kSizeUnit];
    e.m_nGroup = r[kGroup];
    // Low byte first, as WriteHeaderEntry stores it: code 165 is A5 00.
    e.m_nTypeCode = static_cast<uint16_t>(r[kTypeCode] | (r[kTypeCode + 1] << 8));
    return e;
}

void WriteHeaderEntry(const HeaderEntry& e, std::span<uint8_t, kHeaderEntrySize> r) {
    using namespace header_record;
    // Also gives bytes that no field covers a fixed value, so equal entries encode to equal
    // records.
    std::memset(r.data(), 0, kHeaderEntrySize);  // links are 0 in the file
    WriteText(r.data() + kName, e.m_strName);
    WriteText(r.data() + kExtension, e.m_strExtension);
    bytes::PutLe32(r, kSignatureOffset, static_cast<uint32_t>(e.m_nSignatureOffset));
    r[kSignatureLength] = e.m_nSignatureLength;
    std::memcpy(r.data() + kSignature, e.m_bySignature.data(), 8);
    r[kSelected] = e.m_bSelected;
    r[kPreset] = e.m_bPreset;
    bytes::PutLe32(r, kMaxSize, e.m_nMaxSize);
    r[kSizeUnit] = e.m_nSizeUnit;
    r[kGroup] = e.m_nGroup;
    r[kTypeCode] = static_cast<uint8_t>(e.m_nTypeCode);
    r[kTypeCode + 1] = static_cast<uint8_t>(e.m_nTypeCode >> 8);
}

std::array<uint8_t, kHeaderEntrySize> EncodeHeaderEntry(const HeaderEntry& entry) {
    std::array<uint8_t, kHeaderEntrySize> out{};
    WriteHeaderEntry(entry, out);
    return out;
}

}  // namespace morvane
