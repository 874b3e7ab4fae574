// The stored form of a found item: the 73-byte record that scan-information
// files hold byte for byte, little-endian and unaligned. FoundItem is the
// record; this is where each of its fields lies in the stored bytes. Only
// the places that write, read or compare record bytes use it; everything
// else works on the aligned FoundItem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "scan/FoundItem.h"

namespace morvane {

// Byte offsets of the fields in the stored record.
namespace found_record {
inline constexpr size_t kNext = 0;
inline constexpr size_t kPrev = 4;
inline constexpr size_t kTreeItem = 8;
inline constexpr size_t kFilteredItem = 12;
inline constexpr size_t kSize = 16;
inline constexpr size_t kStart = 24;
inline constexpr size_t kParentId = 32;
inline constexpr size_t kItemId = 36;
inline constexpr size_t kName = 40;
inline constexpr size_t kAttr = 44;
inline constexpr size_t kModified = 45;
inline constexpr size_t kCreated = 53;
inline constexpr size_t kFlags = 61;
inline constexpr size_t kCheck = 62;
inline constexpr size_t kTypeParentId = 63;
inline constexpr size_t kView = 67;
inline constexpr size_t kDataOffset = 68;
inline constexpr size_t kDataMode = 70;
inline constexpr size_t kReserved = 71;
inline constexpr size_t kExtra = 72;

// Calls visit(offset, field) for every field of item in record order: the
// one place that pairs a field with its bytes.
template <class Item, class Visit>
constexpr void ForEachField(Item& item, Visit&& visit) {
    visit(kNext, item.next);
    visit(kPrev, item.prev);
    visit(kTreeItem, item.treeItem);
    visit(kFilteredItem, item.filteredItem);
    visit(kSize, item.size);
    visit(kStart, item.start);
    visit(kParentId, item.parentId);
    visit(kItemId, item.itemId);
    visit(kName, item.name);
    visit(kAttr, item.attr);
    visit(kModified, item.modified);
    visit(kCreated, item.created);
    visit(kFlags, item.flags);
    visit(kCheck, item.check);
    visit(kTypeParentId, item.typeParentId);
    visit(kView, item.view);
    visit(kDataOffset, item.dataOffset);
    visit(kDataMode, item.dataMode);
    visit(kReserved, item.reserved);
    visit(kExtra, item.extra);
}

// Whether the fields lie one after the other and fill the record.
constexpr bool FieldsFillTheRecord() {
    FoundItem item{};
    size_t next = 0;
    bool packed = true;
    ForEachField(item, [&](size_t at, auto& field) {
        packed = packed && at == next;
        next = at + sizeof field;
    });
    return packed && next == kFoundRecordSize;
}
static_assert(FieldsFillTheRecord());

}  // namespace found_record

// Appends the 73 record bytes of item to out.
void AppendFoundRecord(const FoundItem& item, std::vector<uint8_t>& out);
// Reads the record at pos of bytes into item; false (item untouched) when the
// 73 bytes do not lie wholly inside bytes.
bool ReadFoundRecord(std::span<const uint8_t> bytes, size_t pos, FoundItem& item);

}  // namespace morvane
