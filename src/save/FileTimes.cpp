/*
 * Turns the coded time fields of found items into seconds since 1970 and stamps saved files with
 * such a value. SavedModifiedTime and SavedCreatedTime choose a decoder by engine kind. FAT and
 * optical values pass through calendar fields, which SystemTimeToUnix accepts or refuses; NTFS and
 * exFAT values become seconds without that step. The setters work on an open descriptor or on a
 * name within an open folder.
 */
#include "save/FileTimes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "save/SaveCodes.h"
#include "scan/FoundItem.h"
#include "scan/FoundListView.h"
#include "scan/ItemTimes.h"

namespace morvane {

void DecodeDosDateTime(uint32_t date, uint32_t time, SystemTime& out) {
    // The day takes the low 5 bits, the month the next 4 and the year since 1980 the rest: 0x5A21
    // gives 45, 1 and 1, which is 1 January 2025.
    uint32_t year = (date >> 9) + 1980;
    if (year < 1 || year > 9999) year = 0;
    uint32_t month = (date >> 5) & 15;
    if (month == 0 || month > 12) month = 12;
    uint32_t hour = time >> 11;
    if (hour < 1 || hour > 23) hour = 0;
    uint32_t minute = (time >> 5) & 63;
    if (minute > 59) minute = 0;
    // Stored in steps of two seconds, so 29 means 58; the stored values 30 and 31 would give 60
    // and 62 and become 0.
    uint32_t second = (time & 31) * 2;
    if (second > 58) second = 0;
    out.wYear = static_cast<uint16_t>(year);
    out.wMonth = static_cast<uint16_t>(month);
    // The day is not corrected: a day 0, or 31 in a short month, is left for SystemTimeToUnix to
    // refuse.
    out.wDay = static_cast<uint16_t>(date & 31);
    out.wHour = static_cast<uint16_t>(hour);
    out.wMinute = static_cast<uint16_t>(minute);
    out.wSecond = static_cast<uint16_t>(second);
}

void DecodeOpticalDate(uint32_t time, uint32_t date, SystemTime& out) {
    char timeText[16], dateText[16];
    // Padding puts each digit pair at a fixed place: time 93005 becomes "093005", or 09:30:05, and
    // date 5031999 becomes "05031999", or 5 March 1999. A 32-bit number has at most ten digits, so
    // both buffers are large enough.
    std::snprintf(timeText, sizeof timeText, "%06u", time);
    std::snprintf(dateText, sizeof dateText, "%08u", date);
    auto digits = [](const char* p, int n) {
        int v = 0;
        for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
        return static_cast<uint16_t>(v);
    };
    out.wHour = digits(timeText, 2);
    out.wMinute = digits(timeText + 2, 2);
    out.wSecond = digits(timeText + 4, 2);
    out.wDay = digits(dateText, 2);
    out.wMonth = digits(dateText + 2, 2);
    out.wYear = digits(dateText + 4, 4);
}

void DecodeHfsDate(uint32_t seconds, SystemTime& out) {
    constexpr uint32_t kCycle = 126230400;  // four years of 1461 days
    constexpr uint32_t kLeapYear = 31622400;
    constexpr uint32_t kCommonYear = 31536000;
    // Example: 157852800 seconds are one cycle (1908) with 31622400 left, exactly the leap year's
    // length, so the code below arrives at 1 January 1909.
    uint32_t year = 1904 + 4 * (seconds / kCycle);
    uint32_t rest = seconds % kCycle;
    // Each cycle starts with its leap year; 32 bits end in 2040, so the
    // century rule is never needed.
    bool leap = rest < kLeapYear;
    if (!leap) {
        rest -= kLeapYear;
        ++year;
        // After the leap year less than three common years remain, so two subtractions are enough
        // to bring rest below one year.
        for (int i = 0; i < 2 && rest >= kCommonYear; ++i) {
            rest -= kCommonYear;
            ++year;
        }
    }
    uint32_t day = rest / 86400;
    const uint32_t inDay = rest % 86400;
    static constexpr uint32_t kMonths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    uint32_t month = 0;
    // Month and day both count from 0 here. Whatever is left at index 11 belongs to December, so
    // its length is not tested.
    while (month < 11) {
        const uint32_t length = kMonths[month] + (month == 1 && leap ? 1 : 0);
        if (day < length) break;
        day -= length;
        ++month;
    }
    // The fields are a local time of this machine: mktime gives the moment,
    // gmtime its UTC fields.
    std::tm local{};
    local.tm_year = static_cast<int>(year) - 1900;
    local.tm_mon = static_cast<int>(month);
    local.tm_mday = static_cast<int>(day) + 1;
    local.tm_hour = static_cast<int>(inDay / 3600);
    local.tm_min = static_cast<int>(inDay / 60 % 60);
    local.tm_sec = static_cast<int>(inDay % 60);
    // A negative value lets mktime work out whether summer time applied at that date.
    local.tm_isdst = -1;
    // Copied first because mktime may rewrite the structure it is given; the copy supplies the
    // fields when no moment can be found.
    std::tm asRead = local;
    std::tm utc{};
    const std::time_t moment = std::mktime(&local);
    const std::tm* shown = &asRead;
    if (moment != static_cast<std::time_t>(-1) && gmtime_r(&moment, &utc)) shown = &utc;
    out.wYear = static_cast<uint16_t>(shown->tm_year + 1900);
    out.wMonth = static_cast<uint16_t>(shown->tm_mon + 1);
    out.wDay = static_cast<uint16_t>(shown->tm_mday);
    out.wHour = static_cast<uint16_t>(shown->tm_hour);
    out.wMinute = static_cast<uint16_t>(shown->tm_min);
    out.wSecond = static_cast<uint16_t>(shown->tm_sec);
}

std::optional<int64_t> SystemTimeToUnix(const SystemTime& st) {
    // February is allowed 29 days here; the leap year test below then refuses the 29th in years
    // such as 1900 or 2023, but not in 2000.
    static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (st.wYear < 1601 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1) return std::nullopt;
    if (st.wDay > kDays[st.wMonth - 1] || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59) return std::nullopt;
    const bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
    if (st.wMonth == 2 && st.wDay == 29 && !leap) return std::nullopt;
    // No time zone involved.
    const int64_t days = scan::DaysFromCivil(st.wYear, st.wMonth, st.wDay);
    // The 64-bit day count makes the sum 64-bit, so dates after 2038 do not overflow.
    return days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
}

int64_t FileTimeToUnixSeconds(uint64_t fileTime) {
    // 11644473600 is the number of seconds from 1601 to 1970. The division comes first and is
    // unsigned, so times before 1970 round down: 116444736000000000 gives 0, and one unit less
    // gives -1.
    return static_cast<int64_t>(fileTime / 10000000ull) - 11644473600ll;
}

namespace {

std::optional<int64_t> FieldTime(uint32_t engineKind, const uint8_t (&field)[8]) {
    switch (engineKind) {
    case SAVE_ENGINE_FAT: {
        SystemTime st;
        // The time word lies in the first four bytes of the field and the date word in the last
        // four.
        DecodeDosDateTime(LoadU32(field + 4), LoadU32(field), st);
        return SystemTimeToUnix(st);
    }
    case SAVE_ENGINE_NTFS: {
        uint64_t ft = 0;
        std::memcpy(&ft, field, 8);
        // Zero means no time was recorded; converted, it would show as a date in 1601.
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

// Optical items: one time, the modification field's (HFS seconds, or the
// decimal time and date). None when the field is empty.
std::optional<int64_t> OpticalTime(const FoundItem& item) {
    const uint32_t low = ModifiedLow(item);
    const uint32_t high = ModifiedHigh(item);
    SystemTime st;
    // The low four bits of extra tell which of the two codings the field holds.
    if ((item.extra & 0x0F) == OPTFS_HFS) {
        if (low == 0) return std::nullopt;
        DecodeHfsDate(low, st);
    } else {
        // Only the date half is tested, because a time of 0 is a valid midnight.
        if (high == 0) return std::nullopt;
        DecodeOpticalDate(low, high, st);
    }
    return SystemTimeToUnix(st);
}

}  // namespace

std::optional<int64_t> SavedModifiedTime(uint32_t engineKind, const FoundItem& item) {
    // Optical items take their creation time from this same function, so both times agree.
    if (engineKind == SAVE_ENGINE_OPTICAL) return OpticalTime(item);
    uint8_t field[8];
    std::memcpy(field, item.modified, 8);
    return FieldTime(engineKind, field);
}

std::optional<int64_t> SavedCreatedTime(uint32_t engineKind, const FoundItem& item) {
    if (engineKind == SAVE_ENGINE_OPTICAL) return OpticalTime(item);
    uint8_t field[8];
    std::memcpy(field, item.created, 8);
    return FieldTime(engineKind, field);
}

namespace {

// The modification time given, the access time left alone.
void ModifiedOnly(int64_t unixSeconds, struct timespec (&times)[2]) {
    times[0].tv_sec = 0;
    // UTIME_OMIT in the nanoseconds makes the system ignore this entry, including its seconds.
    // Entry 0 is the access time, entry 1 the modification time.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(unixSeconds);
    times[1].tv_nsec = 0;
}

}  // namespace

bool SetSavedFileTime(int dirFd, const std::string& name, int64_t unixSeconds) {
    struct timespec times[2];
    ModifiedOnly(unixSeconds, times);
    // The access time is passed as it is rather than left out: exFAT's FUSE
    // driver sets both times to the present when one is left out. (Files
    // set by name are the ones such file systems hold.)
    struct stat st {};
    // If the lookup fails, the entry keeps UTIME_OMIT and the modification time is still tried.
    // Both calls act on a link itself, not on its target.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) times[0] = st.st_atim;
    return ::utimensat(dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SetOpenFileTime(int fd, int64_t unixSeconds) {
    struct timespec times[2];
    ModifiedOnly(unixSeconds, times);
    return ::futimens(fd, times) == 0;
}

}  // namespace morvane
