#include "platform/ByteSize.h"

#include <charconv>

namespace morvane {

std::string FormatByteSize(uint64_t n) {
    const char* unit = "bytes";
    unsigned shift = 0;
    if (n / (1ull << 30) != 0) {
        unit = "GB";
        shift = 30;
    } else if (n / (1ull << 20) != 0) {
        unit = "MB";
        shift = 20;
    } else if (n / 1024 != 0) {
        unit = "KB";
        shift = 10;
    }
    char buf[64];  // the number takes at most 32 of them, the unit 6
    char* end = buf;
    if (n < (1ull << 53)) {
        // The hundredths of n / 2^shift in integers (a status line shows this
        // once per filed item): the same digits as the exact quotient printed
        // with two decimals, ties to even.
        const uint64_t scaled = n * 100;
        uint64_t q = scaled >> shift;
        if (shift != 0) {
            const uint64_t rem = scaled & ((1ull << shift) - 1);
            const uint64_t half = 1ull << (shift - 1);
            if (rem > half || (rem == half && (q & 1) != 0)) ++q;
        }
        end = std::to_chars(buf, buf + 29, q / 100).ptr;
        *end++ = '.';
        *end++ = static_cast<char>('0' + q % 100 / 10);
        *end++ = static_cast<char>('0' + q % 10);
    } else {
        const double value = static_cast<double>(n) / static_cast<double>(1ull << shift);
        end = std::to_chars(buf, buf + 32, value, std::chars_format::fixed, 2).ptr;
    }
    *end++ = ' ';
    while (*unit != '\0') *end++ = *unit++;
    return std::string(buf, end);
}

}  // namespace morvane
