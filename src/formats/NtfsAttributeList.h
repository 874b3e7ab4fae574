#pragma once
// The one walk over the entries of an NTFS attribute list, for the NTFS
// engine and the lost-volume search.
//
// Attribute list ($ATTRIBUTE_LIST value): one entry per attribute of the file,
// or per extent of a non-resident attribute spread over several records,
// ordered by type, name and first VCN; each names the record that holds it.
// Entry: 0 type (u32)   4 length (u16, the whole entry)   6 name length (u8,
// UTF-16 units)   7 name offset (u8)   8 first VCN (u64)   16 record reference
// (u64; the record number in its low 48 bits)   24 attribute id (u16, the
// attribute header's at 14)   26 end of the fixed part. The walk takes an
// entry only when its length is at least the fixed part and it lies wholly
// inside the list; the first one that does not, or the end marker, ends it.
// An entry of type 0 (damaged: no attribute has it) is passed on as it is,
// naming no attribute, so that the entries after it are still read. Each step
// moves on by at least 26 bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "formats/NtfsAttributes.h"
#include "platform/ByteReader.h"

namespace morvane::ntfs {

// ---- Attribute list entry ----
inline constexpr size_t kAlType = 0;        // u32
inline constexpr size_t kAlLength = 4;      // u16
inline constexpr size_t kAlNameLength = 6;  // u8, UTF-16 units
inline constexpr size_t kAlNameOffset = 7;  // u8
inline constexpr size_t kAlStartVcn = 8;    // u64
inline constexpr size_t kAlRecord = 16;     // u64: 48-bit record number, 16-bit sequence number
inline constexpr size_t kAlId = 24;         // u16
inline constexpr size_t kAlEntryMin = 26;   // through the attribute id

// One entry of an attribute list: where it starts in the list and its fields.
struct AttributeListEntry {
    size_t offset = 0;
    uint32_t type = 0;
    uint16_t length = 0;  // at least kAlEntryMin, and inside the list
    uint64_t startVcn = 0;
    uint64_t record = 0;  // the record number (48 bits)
    uint16_t id = 0;
    uint8_t nameLength = 0;         // UTF-16 units; 0: an unnamed attribute
    std::span<const uint8_t> name;  // its UTF-16LE bytes; empty when they do not fit inside the entry
};

struct AttributeListRules {
    static constexpr size_t First(std::span<const uint8_t>) { return 0; }
    static constexpr std::optional<AttributeListEntry> Load(std::span<const uint8_t> list, size_t at) {
        if (!bytes::Fits(list, at, kAlEntryMin)) return std::nullopt;
        const uint32_t type = bytes::Le32(list, at + kAlType);
        if (type == kAttrEnd) return std::nullopt;
        const uint16_t length = bytes::Le16(list, at + kAlLength);
        if (length < kAlEntryMin || !bytes::Fits(list, at, length)) return std::nullopt;
        AttributeListEntry e;
        e.offset = at;
        e.type = type;
        e.length = length;
        e.startVcn = bytes::Le64(list, at + kAlStartVcn);
        e.record = bytes::Le64(list, at + kAlRecord) & kRecordNumberMask;
        e.id = bytes::Le16(list, at + kAlId);
        e.nameLength = bytes::U8(list, at + kAlNameLength);
        const size_t nameBytes = size_t{e.nameLength} * 2;
        const size_t nameAt = bytes::U8(list, at + kAlNameOffset);
        if (nameBytes != 0 && nameAt + nameBytes <= length) e.name = list.subspan(at + nameAt, nameBytes);
        return e;
    }
};

// The entries of an attribute list value in their order, for a range-for:
//   for (const AttributeListEntry& e : AttributeListEntries(value)) ...
class AttributeListEntries : public BoundedWalk<AttributeListEntry, AttributeListRules> {
public:
    using BoundedWalk::BoundedWalk;
};

}  // namespace morvane::ntfs
