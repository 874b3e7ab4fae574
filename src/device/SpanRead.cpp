#include "device/SpanRead.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "device/BlockSource.h"

namespace morvane {

namespace {

constexpr uint32_t kSectorBytes = 512;
// The most sectors one request asks for (4 MiB).
constexpr uint64_t kPieceSectors = 8192;

}  // namespace

void SpanRead::Fail(uint64_t at, uint64_t n, uint64_t unit) {
    if (n == 0) return;
    m_failedSectors += n;
    for (uint64_t u = at / unit; u <= (at + n - 1) / unit && u < m_unread.size(); ++u) m_unread[u] = true;
}

void UnreadableSet::Add(uint64_t first, uint64_t count) {
    if (count == 0) return;
    uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
    // Merge with every range that touches [first, end).
    auto it = m_ranges.upper_bound(first);
    if (it != m_ranges.begin() && std::prev(it)->second >= first) --it;
    while (it != m_ranges.end() && it->first <= end) {
        first = std::min(first, it->first);
        end = std::max(end, it->second);
        m_sectors -= it->second - it->first;
        it = m_ranges.erase(it);
    }
    m_ranges.emplace(first, end);
    m_sectors += end - first;
}

void UnreadableSet::Clear() {
    m_ranges.clear();
    m_sectors = 0;
}

std::string UnreadableSectorsLine(uint64_t sectors) {
    return std::to_string(sectors) + " sector(s) could not be read; what they hold is not listed.";
}

SpanRead ReadSpan(BlockSource& source, uint64_t sector, uint64_t count, void* buffer, uint32_t unitSectors,
                  UnreadableSet& unreadable, uint64_t end) {
    const auto read = [&source](uint64_t at, uint64_t n, void* out) {
        return source.Read(at, out, static_cast<uint32_t>(n * kSectorBytes));
    };
    return ReadSpan(read, sector, count, buffer, unitSectors, unreadable, end);
}

SpanRead ReadSpan(const std::function<bool(uint64_t, uint64_t, void*)>& source, uint64_t sector, uint64_t count,
                  void* buffer, uint32_t unitSectors, UnreadableSet& unreadable, uint64_t end) {
    const uint64_t unit = std::max<uint32_t>(unitSectors, 1);
    SpanRead result(static_cast<size_t>((count + unit - 1) / unit));
    auto* out = static_cast<uint8_t*>(buffer);
    // The sectors of the span that lie before the source's end.
    const uint64_t asked = sector >= end ? 0 : std::min(count, end - sector);
    if (asked < count) {
        std::memset(out + asked * kSectorBytes, 0, (count - asked) * kSectorBytes);
        result.Fail(asked, count - asked, unit);
    }
    // A sector that cannot be read: zeros, counted once, its unit unread.
    auto fail = [&](uint64_t at, uint64_t n) {
        std::memset(out + at * kSectorBytes, 0, n * kSectorBytes);
        if (sector <= UINT64_MAX - at) unreadable.Add(sector + at, n);
        result.Fail(at, n, unit);
    };
    auto read = [&](uint64_t at, uint64_t n) {
        return sector <= UINT64_MAX - at && source(sector + at, n, out + at * kSectorBytes);
    };
    // [at, at + n) whole (when it is no longer than kPieceSectors), else in
    // two halves split on a unit boundary, else (one unit) sector by sector.
    auto span = [&](auto& self, uint64_t at, uint64_t n) -> void {
        if (n <= kPieceSectors && read(at, n)) return;
        if (n > unit) {
            const uint64_t units = (n + unit - 1) / unit;
            const uint64_t half = units / 2 * unit;
            self(self, at, half);
            self(self, at + half, n - half);
            return;
        }
        if (n == 1) return fail(at, 1);
        for (uint64_t k = 0; k < n; ++k)
            if (!read(at + k, 1)) fail(at + k, 1);
    };
    if (asked != 0) span(span, 0, asked);
    return result;
}

}  // namespace morvane
