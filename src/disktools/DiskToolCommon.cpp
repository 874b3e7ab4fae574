#include "disktools/DiskToolCommon.h"

#include <cstdio>
#include <ctime>
#include <system_error>

#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane::disktools {

std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string Megabytes(uint64_t sectors) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(sectors) / 2048.0);
    return buf;
}

std::string SectorReadError(uint64_t sector) {
    std::string text = LoadString(IDS_SECTOR_READ_ERROR);
    const size_t at = text.find("%ld");
    const std::string number = std::to_string(sector);
    if (at == std::string::npos) return text + " " + number;
    return text.replace(at, 3, number);
}

std::string ClockText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d %s", hour, local.tm_min, local.tm_sec,
                  local.tm_hour < 12 ? "AM" : "PM");
    return buf;
}

}  // namespace morvane::disktools
