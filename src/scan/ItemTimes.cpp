// The exFAT coding of a found item's time fields.
#include "scan/ItemTimes.h"

#include <cstring>

#include "platform/ByteReader.h"
#include "scan/FoundItem.h"
#include "scan/FoundListView.h"

namespace morvane {

namespace {

// m must be 1 to 12, as it indexes the table; the decoder tests the month before it calls this.
// 2000 is a leap year, 2100 is not.
unsigned DaysInMonth(unsigned y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return kDays[m - 1];
}

}  // namespace

std::optional<ExfatTime> ExfatDecodeTimestamp(uint32_t ts, uint8_t tenMs, uint8_t utcOffset) {
    // Five bits count steps of two seconds, so the raw values 30 and 31 give 60 and 62 and are
    // refused below.
    const unsigned seconds = (ts & 0x1F) * 2;
    const unsigned minute = (ts >> 5) & 0x3F;
    const unsigned hour = (ts >> 11) & 0x1F;
    const unsigned day = (ts >> 16) & 0x1F;
    const unsigned month = (ts >> 21) & 0x0F;
    const unsigned year = 1980 + (ts >> 25);
    if (seconds > 58 || minute > 59 || hour > 23 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month))
        return std::nullopt;
    ExfatTime t;
    t.unixSeconds = scan::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + seconds;
    // The increment also carries the odd second: 150 adds one second and 500,000,000 ns. Values
    // above 199 are ignored and the time is kept.
    if (tenMs <= 199) {
        t.unixSeconds += tenMs / 100;
        t.nanoseconds = static_cast<uint32_t>(tenMs % 100) * 10000000u;
    }
    if (utcOffset & 0x80) {
        int v = utcOffset & 0x7F;
        // For example 0xFC holds 124, which becomes -4, or one hour behind UTC, so 3600 seconds
        // are added.
        if (v & 0x40) v -= 128;                              // signed 7-bit count of 15 minutes
        t.unixSeconds -= static_cast<int64_t>(v) * 15 * 60;  // local = UTC + offset
        t.utcKnown = true;
    }
    return t;
}

std::optional<ExfatTime> ExfatDecodeItemTime(const uint8_t (&field)[8]) {
    return ExfatDecodeTimestamp(bytes::Le32(field, 4), field[0], field[1]);
}

void ExfatStoreItemTime(uint8_t (&field)[8], uint32_t timestamp, uint8_t tenMs, uint8_t utcOffset) {
    // Clears bytes 2 and 3 as well, which hold no part of the time.
    std::memset(field, 0, 8);
    field[0] = tenMs;
    field[1] = utcOffset;
    StoreU32(field + 4, timestamp);
}

}  // namespace morvane
