/*
 * Packs a FoundItem into its stored bytes and unpacks it again, both through ForEachField, so the
 * two directions share one table of offsets.
 */
#include "scan/FoundRecord.h"

#include <cstring>

#include "platform/ByteReader.h"

namespace morvane {

// Each field's bytes are as memory holds them: the layout is little-endian
// (scan/FoundItem.h).

void AppendFoundRecord(const FoundItem& item, std::vector<uint8_t>& out) {
    // Left uninitialised because FieldsFillTheRecord proves at compile time that the fields cover
    // every byte.
    uint8_t record[kFoundRecordSize];
    // memcpy is needed because packed offsets such as 45 are unaligned for wide fields.
    found_record::ForEachField(
        item, [&record](size_t at, const auto& field) { std::memcpy(record + at, &field, sizeof field); });
    out.insert(out.end(), record, record + kFoundRecordSize);
}

bool ReadFoundRecord(std::span<const uint8_t> bytes, size_t pos, FoundItem& item) {
    if (!bytes::Fits(bytes, pos, kFoundRecordSize)) return false;
    const uint8_t* record = bytes.data() + pos;
    FoundItem read{};
    found_record::ForEachField(read,
                               [record](size_t at, auto& field) { std::memcpy(&field, record + at, sizeof field); });
    item = read;
    return true;
}

}  // namespace morvane
