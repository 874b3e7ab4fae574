#include "scan/SavedScan.h"

#include <algorithm>
#include <vector>

#include "platform/ByteReader.h"
#include "platform/Text.h"

namespace morvane {

namespace {
constexpr size_t kImagePathUnits = 259;  // the 260-unit field keeps a terminating zero
constexpr size_t kChunkBytes = size_t{1} << 20;
}  // namespace

bool PutSavedImagePath(std::span<uint8_t> header, const std::string& path) {
    const std::u16string units = Utf8ToUtf16(path);
    if (units.size() > kImagePathUnits || header.size() < kScanInfoHeaderSize) return false;
    for (size_t i = 0; i < units.size(); ++i) bytes::PutLe16(header, scaninfo_header::kImagePath + 2 * i, units[i]);
    return true;
}

bool WriteSavedPadded(SavedScanOut& out, std::span<const uint8_t> data, uint64_t length) {
    const uint64_t have = std::min<uint64_t>(data.size(), length);
    for (uint64_t done = 0; done < have;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(have - done, kChunkBytes));
        if (!out.Write(data.subspan(static_cast<size_t>(done), n))) return false;
        done += n;
    }
    const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(kChunkBytes, length - have)), 0);
    for (uint64_t left = length - have; left != 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        if (!out.Write(std::span<const uint8_t>(zeros.data(), n))) return false;
        left -= n;
    }
    return true;
}

}  // namespace morvane
