/*
 * Turns sector numbers, sizes, error codes and the time into log text, and merges reported sectors
 * into ranges. Add grows the open range or has Close store and log it before starting another.
 * Finish has to come last, since the final range is neither stored nor logged until something
 * closes it.
 */
#include "disktools/DiskToolCommon.h"

#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane::disktools {

SectorRangeLog::SectorRangeLog(std::string prefix, std::vector<SectorRange>& ranges, uint64_t& count,
                               std::function<void(const std::string&)> log, std::vector<SectorRange>* every)
    : m_prefix(std::move(prefix)), m_ranges(ranges), m_count(count), m_log(std::move(log)), m_every(every) {}

void SectorRangeLog::Add(uint64_t first, uint64_t n) {
    m_count += n;
    // Only a piece starting exactly where the open range ends is merged: 100 with 8 sectors, then
    // 108 with 4, becomes 100 with 12.
    if (m_open && m_current.first + m_current.count == first) {
        m_current.count += n;
        return;
    }
    Close();
    m_open = true;
    m_current = {first, n};
}

void SectorRangeLog::Close() {
    if (!m_open) return;
    m_open = false;
    // Filled ahead of the limit test, so this optional list also gets the ranges that are merely
    // counted as dropped.
    if (m_every != nullptr) m_every->push_back(m_current);
    if (m_ranges.size() >= kRangeLimit) {
        ++m_dropped;
        return;
    }
    m_ranges.push_back(m_current);
    m_log(m_prefix + RangeText(m_current));
}

void SectorRangeLog::Finish() {
    Close();
    if (m_dropped != 0) m_log(m_prefix + std::to_string(m_dropped) + " " + LoadString(IDS_SURFACE_RANGES_NOT_LISTED));
}

std::string RangeText(const SectorRange& r) {
    if (r.count == 1) return std::to_string(r.first);
    return std::to_string(r.first) + " - " + std::to_string(r.first + r.count - 1) + " (" + std::to_string(r.count) +
           ")";
}

std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string Megabytes(uint64_t sectors) {
    char buf[48];
    // 2048 sectors of 512 bytes make 1 MB, so 3072 gives "1.50 MB".
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(sectors) / 2048.0);
    return buf;
}

std::string ClockText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Hours 0 and 12 both show as 12; 13 shows as 01.
    const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d %s", hour, local.tm_min, local.tm_sec,
                  local.tm_hour < 12 ? "AM" : "PM");
    return buf;
}

}  // namespace morvane::disktools
