/*
 * Converts between calendar dates and day counts by arithmetic alone, and reads the date text of
 * mail headers. Both conversions use years that begin in March, which puts the leap day at the
 * very end of a year, and group them into eras of 400 years. The parser moves a cursor through
 * day, month, year, time and zone in that order, checks the day with DaysInMonth and builds its
 * seconds on DaysFromCivil. Clock time and zone offset stay separate: subtracting the offset is
 * left to the caller.
 */
#include "platform/CivilDate.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace morvane {

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February belong to the year that began the March before.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // falls in era -1 as its year 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // (153 * n + 2) / 5 gives the days before the nth month counted from March: 0 for March, 31
    // for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01. For
    // 1970-01-01 itself, era 4 and day 135080 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters on the era's final
    // day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverse of the month formula in DaysFromCivil: day 30 is still month 0 (March), day 31 is
    // month 1 (April).
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // With 0 days in an invalid month, no day can pass a range check against it.
    if (m < 1 || m > 12) return 0;
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

namespace {

// Lower case, to match what Word() returns.
constexpr std::array<std::string_view, 12> kCivilMonthNames = {"january",   "february", "march",    "april",
                                                               "may",       "june",     "july",     "august",
                                                               "september", "october",  "november", "december"};

// A cursor over the date text.
struct CivilDateCursor {
    std::string_view s;
    size_t i = 0;
    void SkipSpace() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    }
    // At most maxDigits digits; more digits than that is no such field.
    bool Number(int maxDigits, int& value, int& digits) {
        value = 0;
        digits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && digits < maxDigits) {
            value = value * 10 + (s[i] - '0');
            ++i;
            ++digits;
        }
        // A digit left over means the field is too long: "2013" read with a limit of 2 fails
        // instead of yielding 20.
        if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        return digits > 0;
    }
    std::string Word() {
        std::string w;
        while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) {
            w += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
            ++i;
        }
        return w;
    }
    // Moves only on a match, so it can also test for an optional character.
    bool Eat(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
};

unsigned CivilMonthFromWord(const std::string& w) {
    if (w.size() < 3) return 0;
    for (size_t k = 0; k < kCivilMonthNames.size(); ++k) {
        // The word must be a prefix of the name, so "mar" and "sept" match but "marches" does not.
        // Three letters are enough to tell all twelve apart.
        if (kCivilMonthNames[k].substr(0, w.size()) == w) return static_cast<unsigned>(k) + 1;
    }
    return 0;
}

// The zone after the time: "+0100", "-0530", or a name.
std::optional<int64_t> CivilZone(CivilDateCursor& c) {
    c.SkipSpace();
    if (c.i < c.s.size() && (c.s[c.i] == '+' || c.s[c.i] == '-')) {
        const int sign = c.s[c.i] == '-' ? -1 : 1;
        ++c.i;
        int hhmm = 0, digits = 0;
        if (!c.Number(4, hhmm, digits) || digits != 4) return std::nullopt;
        // "-0530" becomes -(5 * 3600 + 30 * 60) = -19800.
        return sign * ((hhmm / 100) * 3600 + (hhmm % 100) * 60);
    }
    static constexpr std::pair<std::string_view, int> kZones[] = {{"ut", 0},   {"gmt", 0},  {"z", 0},    {"edt", -4},
                                                                  {"est", -5}, {"cdt", -5}, {"cst", -6}, {"mdt", -6},
                                                                  {"mst", -7}, {"pdt", -7}, {"pst", -8}};
    const std::string word = c.Word();
    for (const auto& [name, hours] : kZones) {
        if (word == name) return hours * 3600;
    }
    return std::nullopt;
}

}  // namespace

std::optional<MailDateText> ParseMailDateText(std::string_view text) {
    const size_t comma = text.find(',');
    // Drops a leading weekday without checking it against the date.
    if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
    CivilDateCursor c{text};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, digits = 0;
    c.SkipSpace();
    if (!c.Number(2, day, digits)) return std::nullopt;
    c.SkipSpace();
    const unsigned month = CivilMonthFromWord(c.Word());
    if (month == 0) return std::nullopt;
    c.SkipSpace();
    if (!c.Number(4, year, digits)) return std::nullopt;
    // Goes by the digits written, not the value: "13" becomes 2013, while "0013" stays 13 and
    // fails the 1601 limit below.
    if (digits == 2) year += year < 50 ? 2000 : 1900;
    if (digits == 3) year += 1900;
    c.SkipSpace();
    if (!c.Number(2, hour, digits) || !c.Eat(':') || !c.Number(2, minute, digits)) return std::nullopt;
    // Seconds may be absent, but a second colon must be followed by them.
    if (c.Eat(':') && !c.Number(2, second, digits)) return std::nullopt;
    if (year < 1601 || day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 60) {
        return std::nullopt;
    }
    MailDateText out;
    // A leap second, written as 60, counts as 59 so that it stays within its minute.
    out.clockSeconds = DaysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + hour * 3600 + minute * 60 +
                       std::min(second, 59);
    // An absent or unknown zone leaves this empty and does not reject the date.
    out.zoneSeconds = CivilZone(c);
    return out;
}

}  // namespace morvane
