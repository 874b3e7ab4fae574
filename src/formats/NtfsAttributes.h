#pragma once
// The one walk over the attributes of an NTFS FILE record, for the NTFS
// engine, the lost-volume search and the RAID rating alike. The record must
// already have its update sequence applied (formats/NtfsFixup.h); nothing
// here changes it. The walk over an attribute list's entries
// (formats/NtfsAttributeList.h) shares its BoundedWalk.
//
// FILE record: 20 first attribute (u16), at least 24 bytes into the record
// (the rest of the header: formats/NtfsFileRecord.h).
// Attribute header: 0 type (u32; 0xFFFFFFFF ends the list)   4 length (u32,
// the whole attribute)   8 non-resident (u8)   9 name length (u8)
//   10 name offset (u16)   12 flags (u16)   14 attribute id (u16)
//   resident: 16 value length (u32)   20 value offset (u16)
//   non-resident: 16 first VCN   24 last VCN   32 mapping pairs offset (u16)
//   34 compression unit (u16, log2 of clusters)   40 allocated size
//   48 data size   56 initialized size (all u64)
// Every attribute form (resident or not) has a header
// of at least 24 bytes, so the walk takes an attribute only when its length
// is at least that and it lies wholly inside the record; the first one that
// does not ends the walk as damaged. Each step moves on by at least 24
// bytes, so the walk ends within the record whatever it holds.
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
inline constexpr size_t kAttrNonResident = 8;  // u8
inline constexpr size_t kAttrNameLength = 9;   // u8, UTF-16 units
inline constexpr size_t kAttrNameOffset = 10;  // u16
inline constexpr size_t kAttrFlags = 12;       // u16
// Resident form.
inline constexpr size_t kAttrValueLength = 16;  // u32
inline constexpr size_t kAttrValueOffset = 20;  // u16
// Non-resident form.
inline constexpr size_t kAttrStartVcn = 16;         // u64
inline constexpr size_t kAttrLastVcn = 24;          // u64
inline constexpr size_t kAttrMappingPairs = 32;     // u16
inline constexpr size_t kAttrCompressionUnit = 34;  // u16
inline constexpr size_t kAttrAllocatedSize = 40;    // u64
inline constexpr size_t kAttrDataSize = 48;         // u64
inline constexpr size_t kAttrInitializedSize = 56;  // u64
inline constexpr size_t kNonResidentHeader = 64;

// Attribute flags.
inline constexpr uint16_t kAttrFlagCompressed = 0x0001;
inline constexpr uint16_t kAttrFlagEncrypted = 0x4000;
inline constexpr uint16_t kAttrFlagSparse = 0x8000;
// Where the value of an unnamed resident attribute begins; the readers of
// $STANDARD_INFORMATION and $FILE_NAME take it from here.
inline constexpr size_t kResidentValueStart = 24;

// A record reference (u64): the record number in its low 48 bits, then a
// 16-bit sequence number.
inline constexpr uint64_t kRecordNumberMask = (uint64_t{1} << 48) - 1;

// The walk the attribute and attribute-list walks share, for a range-for: Rules::First(bytes) is where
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

// The loose walk the lost-volume search and the RAID rating take over
// records read from places whose layout is still a guess. Its rules are not
// the walk above and must stay as they are, or the candidates' names and the
// layouts' points move: an attribute's type is its first byte (0xFF ends the
// list), its length the low 16 bits of the length field, an attribute only
// has to start inside the record, and at most `limit` attributes are taken.
// A zero length ends the walk (it would not move on).
enum class LooseWalkStop {
    Running,
    End,         // a first byte of 0xFF
    Outside,     // the next attribute starts at or past the record's end
    ZeroLength,  // an attribute of length 0
    Limit,       // `limit` attributes taken
};

class LooseAttributeWalk {
public:
    constexpr LooseAttributeWalk(std::span<const uint8_t> record, int limit)
        : m_record(record), m_at(bytes::Le16(record, kRecFirstAttribute)), m_left(limit) {}

    // The next attribute's offset (its type is record[offset]), or nothing
    // once the walk has ended (see Stop()).
    constexpr std::optional<size_t> Next() {
        if (m_stop != LooseWalkStop::Running) return std::nullopt;
        if (m_taken) {
            const size_t length = bytes::Le16(m_record, m_at + kAttrLength);
            if (length == 0) return Ended(LooseWalkStop::ZeroLength);
            m_at += length;
        }
        if (m_left <= 0) return Ended(LooseWalkStop::Limit);
        if (m_at >= m_record.size()) return Ended(LooseWalkStop::Outside);
        if (m_record[m_at] == 0xFF) return Ended(LooseWalkStop::End);
        --m_left;
        m_taken = true;
        return m_at;
    }
    constexpr LooseWalkStop Stop() const { return m_stop; }

private:
    constexpr std::optional<size_t> Ended(LooseWalkStop why) {
        m_stop = why;
        return std::nullopt;
    }

    std::span<const uint8_t> m_record;
    size_t m_at;
    int m_left;
    bool m_taken = false;
    LooseWalkStop m_stop = LooseWalkStop::Running;
};

}  // namespace morvane::ntfs
