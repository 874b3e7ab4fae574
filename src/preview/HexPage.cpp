// Hex pages of a found file: the 256 bytes of one page read through the
// file's byte source, and the sixteen rows the hex viewer draws.
#include "preview/HexPage.h"

#include <algorithm>
#include <cstdio>

#include "preview/PreviewFile.h"

namespace morvane {

uint64_t HexLastPage(uint64_t size) {
    if (size == 0) return 0;
    return size / kHexPageBytes - (size % kHexPageBytes == 0 ? 1 : 0);
}

HexPageBytes ReadHexPage(const PreviewFileInfo& info, uint64_t page) {
    HexPageBytes out;
    // Pages past the file (or past what 64-bit offsets reach) hold nothing.
    if (page > UINT64_MAX / kHexPageBytes) return out;
    const uint64_t offset = page * kHexPageBytes;
    if (offset >= info.llSize) return out;
    out.valid = static_cast<uint32_t>(std::min<uint64_t>(kHexPageBytes, info.llSize - offset));
    out.readOk = ReadRecoveredFileBytes(info, offset, out.bytes.data(), out.valid) != 0;
    return out;
}

std::array<HexRow, kHexPageRows> FormatHexPage(uint64_t page, const HexPageBytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::array<HexRow, kHexPageRows> rows;
    const uint64_t base = page * kHexPageBytes;  // wraps only for pages no file has
    const uint32_t valid = std::min(bytes.valid, kHexPageBytes);
    for (uint32_t k = 0; k < kHexPageRows; ++k) {
        HexRow& row = rows[k];
        char offset[24];
        std::snprintf(offset, sizeof offset, "%010llX", static_cast<unsigned long long>(base + k * kHexRowBytes));
        row.offset = offset;
        for (uint32_t j = 0; j < kHexRowBytes; ++j) {
            const uint32_t at = k * kHexRowBytes + j;
            if (at >= valid) break;  // past the file's end nothing is shown
            const uint8_t b = bytes.bytes[at];
            row.bytes[j] = {kDigits[b >> 4], kDigits[b & 15]};
            // Control codes (C0, DEL and C1) have no glyph: shown as '.' like 0.
            const bool control = b < 0x20 || (b >= 0x7F && b <= 0x9F);
            row.text.push_back(control ? u'.' : static_cast<char16_t>(b));
        }
    }
    return rows;
}

}  // namespace morvane
