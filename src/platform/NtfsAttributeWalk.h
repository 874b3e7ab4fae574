#pragma once
// The one walk over the attributes of an NTFS FILE record, for the NTFS
// engine and the lost-volume search alike. The record must already have its
// update sequence applied; nothing here changes it.
//
// FILE record: 20 first attribute (u16), at least 24 bytes into the record.
// Attribute header: 0 type (u32; 0xFFFFFFFF ends the list)   4 length (u32,
// the whole attribute). Every attribute form (resident or not) has a header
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
inline constexpr size_t kAttrHeaderMin = 24;  // the smallest attribute of either form

// One attribute of a record: where it starts, its type and its length
// (at least kAttrHeaderMin, and inside the record).
struct AttributeRef {
    size_t offset = 0;
    uint32_t type = 0;
    uint32_t length = 0;
};

// The attributes of a record in their order, for a range-for:
//   for (const AttributeRef a : Attributes(record)) ...
// The walk ends at the end marker, at a first attribute offset below
// kRecHeaderMin, or at the first header that does not fit.
class Attributes {
public:
    explicit constexpr Attributes(std::span<const uint8_t> record) : m_record(record) {}

    class Iterator {
    public:
        using value_type = AttributeRef;
        using difference_type = std::ptrdiff_t;

        constexpr Iterator() = default;
        constexpr explicit Iterator(std::span<const uint8_t> record) : m_record(record) {
            const size_t first = bytes::Le16(record, kRecFirstAttribute);
            if (first >= kRecHeaderMin) Load(first);
        }
        constexpr const AttributeRef& operator*() const { return m_current; }
        constexpr const AttributeRef* operator->() const { return &m_current; }
        constexpr Iterator& operator++() {
            Load(m_current.offset + m_current.length);
            return *this;
        }
        constexpr void operator++(int) { ++*this; }
        constexpr bool operator==(std::default_sentinel_t) const { return m_done; }

    private:
        constexpr void Load(size_t at) {
            m_done = true;
            if (!bytes::Fits(m_record, at, kAttrHeaderMin)) return;
            const uint32_t type = bytes::Le32(m_record, at + kAttrType);
            if (type == kAttrEnd) return;
            const uint32_t length = bytes::Le32(m_record, at + kAttrLength);
            if (length < kAttrHeaderMin || !bytes::Fits(m_record, at, length)) return;
            m_current = {at, type, length};
            m_done = false;
        }

        std::span<const uint8_t> m_record;
        AttributeRef m_current;
        bool m_done = true;
    };

    constexpr Iterator begin() const { return Iterator(m_record); }
    constexpr std::default_sentinel_t end() const { return {}; }

    // The first attribute of type, or nothing.
    constexpr std::optional<AttributeRef> Find(uint32_t type) const {
        for (const AttributeRef& a : *this)
            if (a.type == type) return a;
        return std::nullopt;
    }

private:
    std::span<const uint8_t> m_record;
};

}  // namespace morvane::ntfs
