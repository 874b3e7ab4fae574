// The stored form of a found item: the 73-byte record that scan-information
// files hold byte for byte. Only the places that write, read or compare
// record bytes use it; everything else works on the aligned FoundItem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "scan/FoundItem.h"

namespace morvane {

#pragma pack(push, 1)
struct FoundItemRecord {
    uint32_t next;          // 0  next record of the list (handle)
    uint32_t prev;          // 4  previous record
    uint32_t treeItem;      // 8  Classic Tree item (folders), File Type item (type nodes)
    uint32_t filteredItem;  // 12 Filtered Tree item
    uint64_t size;          // 16
    uint64_t start;         // 24 first cluster / MFT record / first block
    int32_t parentId;       // 32
    int32_t itemId;         // 36
    uint32_t name;          // 40 name handle inside the list (meaningless when read from a file)
    uint8_t attr;           // 44 FOUND_ATTR_*
    uint8_t modified[8];    // 45 engine-coded time
    uint8_t created[8];     // 53 engine-coded time
    uint8_t flags;          // 61 FOUND_FLAG_*
    uint8_t check;          // 62 low nibble Classic state, high nibble File Type state
    int32_t typeParentId;   // 63 parent id in the File Type view
    uint8_t view;           // 67 bits 0-3 group nibble, 4-6 Filtered state, 7 FOUND_FILTERED
    uint16_t dataOffset;    // 68 optical
    uint8_t dataMode;       // 70 optical
    uint8_t reserved;       // 71
    uint8_t extra;          // 72 engine-specific bits
};
#pragma pack(pop)

static_assert(sizeof(FoundItemRecord) == kFoundRecordSize);
static_assert(offsetof(FoundItemRecord, next) == 0);
static_assert(offsetof(FoundItemRecord, prev) == 4);
static_assert(offsetof(FoundItemRecord, treeItem) == 8);
static_assert(offsetof(FoundItemRecord, filteredItem) == 12);
static_assert(offsetof(FoundItemRecord, size) == 16);
static_assert(offsetof(FoundItemRecord, start) == 24);
static_assert(offsetof(FoundItemRecord, parentId) == 32);
static_assert(offsetof(FoundItemRecord, itemId) == 36);
static_assert(offsetof(FoundItemRecord, name) == 40);
static_assert(offsetof(FoundItemRecord, attr) == 44);
static_assert(offsetof(FoundItemRecord, modified) == 45);
static_assert(offsetof(FoundItemRecord, created) == 53);
static_assert(offsetof(FoundItemRecord, flags) == 61);
static_assert(offsetof(FoundItemRecord, check) == 62);
static_assert(offsetof(FoundItemRecord, typeParentId) == 63);
static_assert(offsetof(FoundItemRecord, view) == 67);
static_assert(offsetof(FoundItemRecord, dataOffset) == 68);
static_assert(offsetof(FoundItemRecord, dataMode) == 70);
static_assert(offsetof(FoundItemRecord, reserved) == 71);
static_assert(offsetof(FoundItemRecord, extra) == 72);

// Field-by-field conversions (packed fields are copied, never referenced).
FoundItemRecord ToRecord(const FoundItem& item);
FoundItem FromRecord(const FoundItemRecord& record);

// Appends the 73 record bytes of item to out.
void AppendFoundRecord(const FoundItem& item, std::vector<uint8_t>& out);
// Reads the record at pos of bytes into item; false (item untouched) when the
// 73 bytes do not lie wholly inside bytes.
bool ReadFoundRecord(std::span<const uint8_t> bytes, size_t pos, FoundItem& item);

}  // namespace morvane
