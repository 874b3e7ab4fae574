#include "scan/FoundRecord.h"

#include <cstring>

#include "platform/ByteReader.h"

namespace morvane {

FoundItemRecord ToRecord(const FoundItem& item) {
    FoundItemRecord r{};
    r.next = item.next;
    r.prev = item.prev;
    r.treeItem = item.treeItem;
    r.filteredItem = item.filteredItem;
    r.size = item.size;
    r.start = item.start;
    r.parentId = item.parentId;
    r.itemId = item.itemId;
    r.name = item.name;
    r.attr = item.attr;
    std::memcpy(r.modified, item.modified, sizeof r.modified);
    std::memcpy(r.created, item.created, sizeof r.created);
    r.flags = item.flags;
    r.check = item.check;
    r.typeParentId = item.typeParentId;
    r.view = item.view;
    r.dataOffset = item.dataOffset;
    r.dataMode = item.dataMode;
    r.reserved = item.reserved;
    r.extra = item.extra;
    return r;
}

FoundItem FromRecord(const FoundItemRecord& r) {
    FoundItem item{};
    item.next = r.next;
    item.prev = r.prev;
    item.treeItem = r.treeItem;
    item.filteredItem = r.filteredItem;
    item.size = r.size;
    item.start = r.start;
    item.parentId = r.parentId;
    item.itemId = r.itemId;
    item.name = r.name;
    item.attr = r.attr;
    std::memcpy(item.modified, r.modified, sizeof item.modified);
    std::memcpy(item.created, r.created, sizeof item.created);
    item.flags = r.flags;
    item.check = r.check;
    item.typeParentId = r.typeParentId;
    item.view = r.view;
    item.dataOffset = r.dataOffset;
    item.dataMode = r.dataMode;
    item.reserved = r.reserved;
    item.extra = r.extra;
    return item;
}

void AppendFoundRecord(const FoundItem& item, std::vector<uint8_t>& out) {
    const FoundItemRecord r = ToRecord(item);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
    out.insert(out.end(), bytes, bytes + sizeof r);
}

bool ReadFoundRecord(std::span<const uint8_t> bytes, size_t pos, FoundItem& item) {
    if (!bytes::Fits(bytes, pos, sizeof(FoundItemRecord))) return false;
    FoundItemRecord r;
    std::memcpy(&r, bytes.data() + pos, sizeof r);
    item = FromRecord(r);
    return true;
}

}  // namespace morvane
