#pragma once
// The one walk over the attributes of an NTFS FILE record, and the one walk
// over the entries of an attribute list, for the NTFS engine and the
// lost-volume search alike. The record must already have its update sequence
// applied; nothing here changes it.
//
// FILE record: 20 first attribute (u16), at least 24 bytes into the record.
// Attribute header: 0 type (u32; 0xFFFFFFFF ends the list)   4 length (u32,
// the whole attribute). Every attribute form (resident or not) has a header
// of at least 24 bytes, so the walk takes an attribute only when its length
// is at least that and it lies wholly inside the record; the first one that
// does not ends the walk as damaged. Each step moves on by at least 24
// bytes, so the walk ends within the record whatever it holds.
//
// Attribute list ($ATTRIBUTE_LIST value): one entry per attribute of the file,
// or per extent of a non-resident attribute spread over several records,
// ordered by type, name and first VCN; each names the record that holds it.
// Entry: 0 type (u32)   4 length (u16, the whole entry)   6 name length (u8,
// UTF-16 units)   7 name offset (u8)   8 first VCN (u64)   16 record reference
// (u64; the record number in its low 48 bits)   24 attribute id (u16, the
// attribute header's at 14)   26 end of the fixed part. The walk takes an
// entry only when its length is at least the fixed part and it lies wholly
// inside the list; the first one that does not, a type of 0 or the end
// marker ends it. Each step moves on by at least 26 bytes.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

#include "platform/ByteReader.h"

namespace morvane::ntfs {

// ---- FILE record header (the part the walk needs) ----
inline constexpr size_t kRecFirstAttribute = 20;  // u16
inline constexpr size_t kRecHeaderMin = 24;       // the smallest header a first attribute may follow

// ---- Attribute types ----
inline constexpr uint32_t kAttrStandardInformation = 0x10;
inline constexpr uint32_t kAttrAttributeList = 0x20;
inline constexpr uint32_t kAttrFileName = 0x30;
inline constexpr uint32_t kAttrData = 0x80;
inline constexpr uint32_t kAttrIndexRoot = 0x90;
inline constexpr uint32_t kAttrIndexAllocation = 0xA0;
inline constexpr uint32_t kAttrBitmap = 0xB0;
inline constexpr uint32_t kAttrEnd = 0xFFFFFFFF;

// ---- Attribute header (common part) ----
inline constexpr size_t kAttrType = 0;        // u32
inline constexpr size_t kAttrLength = 4;      // u32
inline constexpr size_t kAttrId = 14;         // u16, unique within the record
inline constexpr size_t kAttrHeaderMin = 24;  // the smallest attribute of either form

// ---- Attribute list entry ----
inline constexpr size_t kAlType = 0;        // u32
inline constexpr size_t kAlLength = 4;      // u16
inline constexpr size_t kAlNameLength = 6;  // u8, UTF-16 units
inline constexpr size_t kAlNameOffset = 7;  // u8
inline constexpr size_t kAlStartVcn = 8;    // u64
inline constexpr size_t kAlRecord = 16;     // u64: 48-bit record number, 16-bit sequence number
inline constexpr size_t kAlId = 24;         // u16
inline constexpr size_t kAlEntryMin = 26;   // through the attribute id
inline constexpr uint64_t kRecordNumberMask = (uint64_t{1} << 48) - 1;

// The walk both lists share, for a range-for: Rules::First(bytes) is where
// the first item starts, Rules::Load(bytes, at) the item at `at` (with its
// offset and length; its length keeps it inside the bytes and moves on by at
// least one header) or nothing, which ends the walk. The next item starts
// where the one before it ends.
template <class Item, class Rules>
class BoundedWalk {
public:
    explicit constexpr BoundedWalk(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    class Iterator {
    public:
        using value_type = Item;
        using difference_type = std::ptrdiff_t;

        constexpr Iterator() = default;
        constexpr explicit Iterator(std::span<const uint8_t> bytes) : m_bytes(bytes) { Load(Rules::First(bytes)); }
        constexpr const Item& operator*() const { return m_current; }
        constexpr const Item* operator->() const { return &m_current; }
        constexpr Iterator& operator++() {
            Load(m_current.offset + m_current.length);
            return *this;
        }
        constexpr void operator++(int) { ++*this; }
        constexpr bool operator==(std::default_sentinel_t) const { return m_done; }

    private:
        constexpr void Load(size_t at) {
            const std::optional<Item> item = Rules::Load(m_bytes, at);
            m_done = !item;
            if (item) m_current = *item;
        }

        std::span<const uint8_t> m_bytes;
        Item m_current;
        bool m_done = true;
    };

    constexpr Iterator begin() const { return Iterator(m_bytes); }
    constexpr std::default_sentinel_t end() const { return {}; }

protected:
    std::span<const uint8_t> m_bytes;
};

// One attribute of a record: where it starts, its type and its length
// (at least kAttrHeaderMin, and inside the record).
struct AttributeRef {
    size_t offset = 0;
    uint32_t type = 0;
    uint32_t length = 0;
};

struct AttributeRules {
    // Below the smallest header: a place no attribute fits.
    static constexpr size_t First(std::span<const uint8_t> record) {
        const size_t first = bytes::Le16(record, kRecFirstAttribute);
        return first >= kRecHeaderMin ? first : SIZE_MAX;
    }
    static constexpr std::optional<AttributeRef> Load(std::span<const uint8_t> record, size_t at) {
        if (!bytes::Fits(record, at, kAttrHeaderMin)) return std::nullopt;
        const uint32_t type = bytes::Le32(record, at + kAttrType);
        if (type == kAttrEnd) return std::nullopt;
        const uint32_t length = bytes::Le32(record, at + kAttrLength);
        if (length < kAttrHeaderMin || !bytes::Fits(record, at, length)) return std::nullopt;
        return AttributeRef{at, type, length};
    }
};

// The attributes of a record in their order, for a range-for:
//   for (const AttributeRef a : Attributes(record)) ...
// The walk ends at the end marker, at a first attribute offset below
// kRecHeaderMin, or at the first header that does not fit.
class Attributes : public BoundedWalk<AttributeRef, AttributeRules> {
public:
    using BoundedWalk::BoundedWalk;

    // The first attribute of type, or nothing.
    constexpr std::optional<AttributeRef> Find(uint32_t type) const {
        for (const AttributeRef& a : *this)
            if (a.type == type) return a;
        return std::nullopt;
    }
    // The attribute of type with this attribute id (the one an attribute
    // list entry names), or nothing.
    constexpr std::optional<AttributeRef> FindId(uint32_t type, uint16_t id) const {
        for (const AttributeRef& a : *this)
            if (a.type == type && bytes::Le16(m_bytes, a.offset + kAttrId) == id) return a;
        return std::nullopt;
    }
};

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
        if (type == 0 || type == kAttrEnd) return std::nullopt;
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
