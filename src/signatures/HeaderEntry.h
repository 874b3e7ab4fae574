#pragma once
// One known file type of raw recovery: the in-memory entry the matchers and
// dialogs use, and its 1071-byte little-endian record, which is both the
// element of HeaderFile.cfg and what an engine copies into a found file.
//
// Record layout (offset, size, field):
//      0    4  link to the next entry (0 in the file; ignored on read)
//      4    4  link to the previous entry (0 in the file; ignored on read)
//      8  520  display name, UTF-16LE, 260 units, zero-terminated, rest zero
//    528  520  extension, UTF-16LE, 260 units, zero-terminated, rest zero
//   1048    4  signature offset, signed 32-bit, 0..511
//   1052    1  signature length, 1..8
//   1053    8  signature bytes (bytes past the length are 0)
//   1061    1  selected for raw recovery
//   1062    1  preset (0 = user entry)
//   1063    4  maximum file size in bytes, unsigned 32-bit
//   1067    1  unit the editor shows the size in: 0 MB, 1 KB
//   1068    1  group 0..8
//   1069    2  type code (selects the probe; 0 for user entries)
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace morvane {

inline constexpr size_t kHeaderEntrySize = 1071;
inline constexpr size_t kHeaderTextUnits = 260;  // UTF-16 units of name and extension fields
inline constexpr int32_t kMaxSignatureOffset = 511;
inline constexpr uint8_t kMaxSignatureLength = 8;

// Groups: index of the group combo, texts are string ids 266..274.
enum HeaderGroup : uint8_t {
    HEADER_GROUP_ALL = 0,
    HEADER_GROUP_GRAPHICS = 1,
    HEADER_GROUP_ARCHIVE = 2,
    HEADER_GROUP_MEDIA = 3,
    HEADER_GROUP_MAILS = 4,
    HEADER_GROUP_DATABASE = 5,
    HEADER_GROUP_OFFICE = 6,
    HEADER_GROUP_INTERNET = 7,
    HEADER_GROUP_MISC = 8,
};
inline constexpr int kHeaderGroupCount = 9;
inline constexpr int kHeaderGroupFirstStringId = 266;

enum HeaderSizeUnit : uint8_t { HEADER_UNIT_MB = 0, HEADER_UNIT_KB = 1 };

// Byte offsets of the record's fields.
namespace header_record {
inline constexpr size_t kNext = 0;
inline constexpr size_t kPrev = 4;
inline constexpr size_t kName = 8;
inline constexpr size_t kExtension = 528;
inline constexpr size_t kSignatureOffset = 1048;
inline constexpr size_t kSignatureLength = 1052;
inline constexpr size_t kSignature = 1053;
inline constexpr size_t kSelected = 1061;
inline constexpr size_t kPreset = 1062;
inline constexpr size_t kMaxSize = 1063;
inline constexpr size_t kSizeUnit = 1067;
inline constexpr size_t kGroup = 1068;
inline constexpr size_t kTypeCode = 1069;
}  // namespace header_record

// The packed on-disk record: byte arrays only, so it has no padding and no
// alignment needs; use ReadHeaderEntry / WriteHeaderEntry to convert.
struct HeaderEntryRecord {
    uint8_t next[4];
    uint8_t prev[4];
    uint8_t name[kHeaderTextUnits * 2];
    uint8_t extension[kHeaderTextUnits * 2];
    uint8_t signatureOffset[4];
    uint8_t signatureLength;
    uint8_t signature[8];
    uint8_t selected;
    uint8_t preset;
    uint8_t maxSize[4];
    uint8_t sizeUnit;
    uint8_t group;
    uint8_t typeCode[2];
};
static_assert(sizeof(HeaderEntryRecord) == kHeaderEntrySize);
static_assert(offsetof(HeaderEntryRecord, next) == header_record::kNext);
static_assert(offsetof(HeaderEntryRecord, prev) == header_record::kPrev);
static_assert(offsetof(HeaderEntryRecord, name) == header_record::kName);
static_assert(offsetof(HeaderEntryRecord, extension) == header_record::kExtension);
static_assert(offsetof(HeaderEntryRecord, signatureOffset) == header_record::kSignatureOffset);
static_assert(offsetof(HeaderEntryRecord, signatureLength) == header_record::kSignatureLength);
static_assert(offsetof(HeaderEntryRecord, signature) == header_record::kSignature);
static_assert(offsetof(HeaderEntryRecord, selected) == header_record::kSelected);
static_assert(offsetof(HeaderEntryRecord, preset) == header_record::kPreset);
static_assert(offsetof(HeaderEntryRecord, maxSize) == header_record::kMaxSize);
static_assert(offsetof(HeaderEntryRecord, sizeUnit) == header_record::kSizeUnit);
static_assert(offsetof(HeaderEntryRecord, group) == header_record::kGroup);
static_assert(offsetof(HeaderEntryRecord, typeCode) == header_record::kTypeCode);

struct HeaderEntry {
    std::u16string m_strName;        // "Software Name"
    std::u16string m_strExtension;   // as typed, without a dot
    int32_t m_nSignatureOffset = 0;  // 0..511 (kept as read; see IsUsable)
    uint8_t m_nSignatureLength = 0;  // 1..8 (kept as read; see IsUsable)
    std::array<uint8_t, 8> m_bySignature{};
    uint8_t m_bSelected = 0;
    uint8_t m_bPreset = 0;
    uint32_t m_nMaxSize = 0;  // bytes
    uint8_t m_nSizeUnit = HEADER_UNIT_MB;
    uint8_t m_nGroup = HEADER_GROUP_ALL;
    uint16_t m_nTypeCode = 0;

    std::string NameUtf8() const;

    // Maximum size as the engines use it (never negative).
    uint64_t MaxSize() const { return m_nMaxSize; }
    // Size column of the lists: whole kilobytes.
    uint32_t MaxSizeKb() const { return m_nMaxSize / 1024; }

    // A record from a damaged or hand-edited file may hold a length or offset
    // that would make a matcher read outside its unit: such an entry is kept
    // (and written back unchanged) but never matches.
    bool IsUsable() const {
        return m_nSignatureLength >= 1 && m_nSignatureLength <= kMaxSignatureLength && m_nSignatureOffset >= 0 &&
               m_nSignatureOffset <= kMaxSignatureOffset;
    }
    // True when the unit (the data read at a candidate start) holds this
    // entry's signature at its offset. Never reads past unit.size().
    bool Matches(std::span<const uint8_t> unit) const;

    bool operator==(const HeaderEntry&) const = default;
};

// Record <-> entry. Links are written as 0 and ignored on read. Text fields
// are read up to their first zero unit (at most 260 units) and written cut
// to 259 units plus the terminator.
HeaderEntry ReadHeaderEntry(std::span<const uint8_t, kHeaderEntrySize> record);
void WriteHeaderEntry(const HeaderEntry& entry, std::span<uint8_t, kHeaderEntrySize> record);
std::array<uint8_t, kHeaderEntrySize> EncodeHeaderEntry(const HeaderEntry& entry);

}  // namespace morvane
