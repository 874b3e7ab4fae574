/*
 * Builds the fixed-size information record and converts its path between the plain and the shifted
 * form. The date and the path go through one bounded UTF-16 writer, which refuses a text that does
 * not fit. Shifting works on a copy of a finished record, and unshifting restores it because
 * record building rejects paths that the shift would cut short.
 */
#include "scan/SavedRecords.h"

#include <cstring>

#include "platform/Text.h"

namespace morvane {

bool PutUtf16Field(uint8_t* field, size_t units, const std::string& utf8) {
    const std::u16string text = Utf8ToUtf16(utf8);
    // The extra unit is the terminator, which the zero fill below supplies: 259 units fit the
    // 260-unit path field, 260 do not.
    if (text.size() + 1 > units) return false;
    std::memset(field, 0, units * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        field[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
        field[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return true;
}

std::string InfoRecordDate(const std::tm& day) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // A month outside 0..11 falls back to January, so the table is never read out of bounds.
    const int month = day.tm_mon >= 0 && day.tm_mon < 12 ? day.tm_mon : 0;
    return std::to_string(day.tm_mday) + "-" + kMonths[month] + "-" + std::to_string(day.tm_year + 1900);
}

// On false, out has still been overwritten: it is all zeros, or holds the date when only the path
// was too long.
bool MakeInfoRecord(const std::string& date, const std::string& path, uint8_t kind, uint32_t status,
                    InfoRecordBytes& out) {
    out.fill(0);
    // A unit that the hInfo shift would turn into zero would cut the path there.
    for (char16_t u : Utf8ToUtf16(path))
        if (static_cast<uint16_t>(u + kInfoPathShift) == 0) return false;
    if (!PutUtf16Field(out.data() + kInfoDateOffset, kInfoDateUnits, date)) return false;
    if (!PutUtf16Field(out.data() + kInfoPathOffset, kInfoPathUnits, path)) return false;
    out[kInfoKindOffset] = kind;
    for (int i = 0; i < 4; ++i) out[kInfoStatusOffset + i] = static_cast<uint8_t>(status >> (8 * i));
    return true;
}

namespace {

InfoRecordBytes ShiftPath(const InfoRecordBytes& in, int delta) {
    InfoRecordBytes out = in;
    for (size_t u = 0; u < kInfoPathUnits; ++u) {
        uint8_t* p = out.data() + kInfoPathOffset + 2 * u;
        uint16_t unit = static_cast<uint16_t>(p[0] | (p[1] << 8));
        if (unit == 0) break;  // the terminator and the zero fill stay zero
        unit = static_cast<uint16_t>(unit + delta);
        p[0] = static_cast<uint8_t>(unit & 0xFF);
        p[1] = static_cast<uint8_t>(unit >> 8);
    }
    return out;
}

}  // namespace

InfoRecordBytes ShiftInfoPath(const InfoRecordBytes& plain) { return ShiftPath(plain, kInfoPathShift); }
// The uint16_t constant is promoted to int before the minus, so delta is -7: a stored 0x48 becomes
// 0x41 again.
InfoRecordBytes UnshiftInfoPath(const InfoRecordBytes& stored) { return ShiftPath(stored, -kInfoPathShift); }

}  // namespace morvane
