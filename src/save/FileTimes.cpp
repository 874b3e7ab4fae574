#include "save/FileTimes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "save/SaveCodes.h"
#include "scan/FoundItem.h"
#include "scan/FoundListView.h"
#include "scan/ItemTimes.h"

namespace morvane {

void DecodeDosDateTime(uint32_t date, uint32_t time, SystemTime& out) {
    uint32_t year = (date >> 9) + 1980;
    if (year < 1 || year > 9999) year = 0;
    uint32_t month = (date >> 5) & 15;
    if (month == 0 || month > 12) month = 12;
    uint32_t hour = time >> 11;
    if (hour < 1 || hour > 23) hour = 0;
    uint32_t minute = (time >> 5) & 63;
    if (minute > 59) minute = 0;
    uint32_t second = (time & 31) * 2;
    if (second > 58) second = 0;
    out.wYear = static_cast<uint16_t>(year);
    out.wMonth = static_cast<uint16_t>(month);
    out.wDay = static_cast<uint16_t>(date & 31);
    out.wHour = static_cast<uint16_t>(hour);
    out.wMinute = static_cast<uint16_t>(minute);
    out.wSecond = static_cast<uint16_t>(second);
}

std::optional<int64_t> SystemTimeToUnix(const SystemTime& st) {
    static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (st.wYear < 1601 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1) return std::nullopt;
    if (st.wDay > kDays[st.wMonth - 1] || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59) return std::nullopt;
    const bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
    if (st.wMonth == 2 && st.wDay == 29 && !leap) return std::nullopt;
    // No time zone involved.
    const int64_t days = scan::DaysFromCivil(st.wYear, st.wMonth, st.wDay);
    return days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
}

int64_t FileTimeToUnixSeconds(uint64_t fileTime) {
    return static_cast<int64_t>(fileTime / 10000000ull) - 11644473600ll;
}

namespace {

std::optional<int64_t> FieldTime(uint32_t engineKind, const uint8_t (&field)[8]) {
    switch (engineKind) {
    case SAVE_ENGINE_FAT: {
        SystemTime st;
        DecodeDosDateTime(LoadU32(field + 4), LoadU32(field), st);
        return SystemTimeToUnix(st);
    }
    case SAVE_ENGINE_NTFS: {
        uint64_t ft = 0;
        std::memcpy(&ft, field, 8);
        if (ft == 0) return std::nullopt;
        return FileTimeToUnixSeconds(ft);
    }
    case SAVE_ENGINE_EXFAT: {
        std::optional<ExfatTime> t = ExfatDecodeItemTime(field);
        if (!t) return std::nullopt;
        return t->unixSeconds;
    }
    default: return std::nullopt;
    }
}

}  // namespace

std::optional<int64_t> SavedModifiedTime(uint32_t engineKind, const FoundItem& item) {
    uint8_t field[8];
    std::memcpy(field, item.modified, 8);
    return FieldTime(engineKind, field);
}

std::optional<int64_t> SavedCreatedTime(uint32_t engineKind, const FoundItem& item) {
    uint8_t field[8];
    std::memcpy(field, item.created, 8);
    return FieldTime(engineKind, field);
}

bool SetSavedFileTime(int dirFd, const std::string& name, int64_t unixSeconds) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(unixSeconds);
    times[1].tv_nsec = 0;
    return ::utimensat(dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace morvane
