#include "email/MapiDate.h"

#include <cmath>
#include <cstdint>

#include "platform/CivilDate.h"
#include "platform/Text.h"

namespace morvane::mapi {
namespace {
namespace mapi_date {

constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 1601-01-01 to 1900-01-01 00:00:00 UTC.
constexpr int64_t kYear1900FromFileTimeEpoch = 9435484800LL;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixFromFileTimeEpoch = 11644473600LL;
// The OLE date range (0001-01-01 is below FILETIME's start, so 1601 bounds it).
constexpr int64_t kLastOleUnixSecond = 253402300799LL;  // 9999-12-31 23:59:59

OleDate FromUnixSeconds(int64_t seconds) {
    // Split into whole days and the second of the day, so the fraction is
    // the time of day even when the day count is negative.
    int64_t days = seconds / kSecondsPerDay;
    int64_t rest = seconds % kSecondsPerDay;
    if (rest < 0) {
        days -= 1;
        rest += kSecondsPerDay;
    }
    const int64_t oleDays = days + kOleDaysToUnixEpoch;
    const double fraction = static_cast<double>(rest) / kSecondsPerDay;
    if (oleDays >= 0) return OleDate{static_cast<double>(oleDays) + fraction};
    // Before 1899-12-30 the fraction is added to the magnitude.
    return OleDate{static_cast<double>(oleDays) - fraction};
}

}  // namespace mapi_date
}  // namespace

std::optional<OleDate> FileTimeToUtcOleDate(FileTime fileTime) {
    const int64_t sinceFileTimeEpoch = static_cast<int64_t>(fileTime.ticks / kFileTimeTicksPerSecond);
    if (sinceFileTimeEpoch < mapi_date::kYear1900FromFileTimeEpoch) return std::nullopt;
    const int64_t unixSeconds = sinceFileTimeEpoch - mapi_date::kUnixFromFileTimeEpoch;
    if (unixSeconds < 0) throw Error("date before 1970 cannot be converted");
    if (unixSeconds == 0) return std::nullopt;
    if (unixSeconds > kOleDateLastUnixSecond) return OleDate{0.0};
    return mapi_date::FromUnixSeconds(unixSeconds);
}

FileTime OleDateToFileTime(OleDate date) {
    if (!std::isfinite(date.days)) throw Error("date is not a number");
    // Whole days toward zero; the fraction counts forward from that midnight.
    const double whole = std::trunc(date.days);
    const double fraction = std::fabs(date.days - whole);
    if (whole < -1.0e7 || whole > 1.0e7) throw Error("date out of range");
    int64_t seconds = (static_cast<int64_t>(whole) - kOleDaysToUnixEpoch) * mapi_date::kSecondsPerDay +
                      static_cast<int64_t>(std::llround(fraction * mapi_date::kSecondsPerDay));
    if (seconds < -mapi_date::kUnixFromFileTimeEpoch || seconds > mapi_date::kLastOleUnixSecond)
        throw Error("date out of range");
    const uint64_t sinceEpoch = static_cast<uint64_t>(seconds + mapi_date::kUnixFromFileTimeEpoch);
    return FileTime{sinceEpoch * kFileTimeTicksPerSecond};
}

OleDate OleDateFromUtcFields(int year, int month, int day, int hour, int minute, int second) {
    static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        throw Error("calendar field out of range");
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) throw Error("calendar field out of range");
    const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return mapi_date::FromUnixSeconds(days * mapi_date::kSecondsPerDay + hour * 3600 + minute * 60 + second);
}

namespace {
namespace mapi_date {

// A byte no file name may hold.
bool UnsafeNameByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || std::string_view("\\/:?*\"<>|").find(c) != std::string_view::npos;
}

std::optional<std::string_view> NameText(std::string_view text) {
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    if (text.empty() || text.size() > kSafeFileNameMaxBytes) return std::nullopt;
    return text;
}

std::string ReplaceUnsafeNameBytes(std::string_view text) {
    std::string name(text);
    for (size_t i = 0; i < name.size(); ++i) {
        const bool dotRun = name[i] == '.' && i + 1 < name.size() && name[i + 1] == '.';
        if (dotRun || UnsafeNameByte(name[i])) name[i] = '_';
    }
    return name;
}

}  // namespace mapi_date
}  // namespace

std::optional<std::string> MakeSafeFileName(std::string_view text) {
    const auto source = mapi_date::NameText(text);
    if (!source) return std::nullopt;
    return mapi_date::ReplaceUnsafeNameBytes(*source);
}

bool FitsAttachmentName(std::string_view name) { return Utf8ToUtf16(name).size() <= kAttachmentNameMaxChars; }

std::optional<std::string> MakeSafeAttachmentName(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    if (text.empty() || !FitsAttachmentName(text)) return std::nullopt;
    return mapi_date::ReplaceUnsafeNameBytes(text);
}

std::optional<std::string> StripFileNameBytes(std::string_view text) {
    const auto source = mapi_date::NameText(text);
    if (!source) return std::nullopt;
    std::string name;
    for (size_t i = 0; i < source->size(); ++i) {
        const char c = (*source)[i];
        if (mapi_date::UnsafeNameByte(c) || (c == '.' && !name.empty() && name.back() == '.')) continue;
        name.push_back(c);
    }
    return name;
}

void RemoveMapiProfile(std::string& rememberedProfileName) { rememberedProfileName.clear(); }

}  // namespace morvane::mapi
