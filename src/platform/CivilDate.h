#pragma once
// Calendar arithmetic of the proleptic Gregorian calendar, and the date of a
// mail header as RFC 5322 writes it. No time zone database is involved: the
// results never depend on the machine's zone or locale.
#include <cstdint>
#include <optional>
#include <string_view>

namespace morvane {

// Days from 1970-01-01 to y-m-d (month 1-12), and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);
bool IsLeapYear(int64_t y);
unsigned DaysInMonth(int64_t y, unsigned m);

// A mail Date header ("Tue, 12 Mar 2013 10:20:30 +0100"): the clock time as
// written, in seconds since 1970-01-01 00:00 of that clock, and the zone's
// offset east of UTC when one is given (numeric, UT/GMT/Z or a US zone name).
// Two-digit years are 19xx from 50 on, else 20xx; three-digit years are
// 1900 + n. Month names may be abbreviated (at least three letters), any
// case. nullopt when the text is not such a date (before 1601 included).
struct MailDateText {
    int64_t clockSeconds = 0;
    std::optional<int64_t> zoneSeconds;
};
std::optional<MailDateText> ParseMailDateText(std::string_view text);

}  // namespace morvane
