#pragma once
// The exFAT coding of a found item's time fields: the engine stores them,
// the saver and the lists decode them.
#include <cstdint>
#include <optional>

namespace morvane {

// A found item's exFAT time field (8 bytes at offset 45 or 53): the 32-bit
// exFAT timestamp in the upper half; in the lower half byte 0 the 10 ms
// increment (0..199) and byte 1 the UTC offset byte of the entry.
struct ExfatTime {
    int64_t unixSeconds = 0;  // UTC
    uint32_t nanoseconds = 0;
    bool utcKnown = false;  // the entry carried a valid UTC offset
};
// Decodes an exFAT timestamp (date and time fields, 2-second resolution),
// its 10 ms increment and its UTC offset byte (bit 7 valid, bits 0-6 a
// signed count of 15 minutes). Without a valid offset the time is taken as
// UTC. Empty for an impossible date or time (zero included).
std::optional<ExfatTime> ExfatDecodeTimestamp(uint32_t timestamp, uint8_t tenMs = 0, uint8_t utcOffset = 0);
std::optional<ExfatTime> ExfatDecodeItemTime(const uint8_t (&field)[8]);
// Writes an item time field as the engine fills it.
void ExfatStoreItemTime(uint8_t (&field)[8], uint32_t timestamp, uint8_t tenMs, uint8_t utcOffset);

}  // namespace morvane
