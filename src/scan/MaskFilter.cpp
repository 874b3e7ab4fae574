/*
 * Decides which found files pass the filter criteria and enters the matches in the filtered view.
 * RunMaskFilter walks the list in batches and puts the records to FilterAccepts, where the first
 * failing test on mask, deleted state, size or date rejects a file. The day and month windows
 * become a cut-off date that is compared field by field, while the between window compares second
 * counts. The run takes a ready mask list, so mask text has to go through SplitMaskText first.
 */
#include "scan/MaskFilter.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>

#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/FoundList.h"

namespace morvane {
namespace {

// Lowers ASCII and Latin-1 capitals, which lie 32 below their small letters; 0xD7 is the
// multiplication sign and stays. Other characters compare exactly.
char16_t Fold(char16_t c) {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
    return c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

struct Cutoff {
    int day, month, year;
};

// The cut-off day itself counts as inside. At the upper end only the year is checked, not the day.
bool Inside(const CalendarDate& d, const Cutoff& c, int currentYear) {
    if (d.year == c.year) return d.month > c.month || (d.month == c.month && d.day >= c.day);
    return d.year > c.year && d.year <= currentYear;
}

// The cut-off for R days (R < 365) before today.
Cutoff DaysCutoff(int r, const CalendarDate& t) {
    // Months count as 30 days here, so a result may be no real date, such as 31 February. That
    // does no harm, because Inside only compares the numbers.
    if (r < 30) {
        if (t.day > r) return {t.day - r, t.month, t.year};
        if (t.day == r) return {1, t.month, t.year};
        if (t.month == 1) return {t.day - r + 30, 12, t.year - 1};
        return {t.day - r + 30, t.month - 1, t.year};
    }
    if (r == 30) {
        if (t.month == 1) return {t.day, 12, t.year - 1};
        return {t.day, t.month - 1, t.year};
    }
    // With r = 45 and today 10 March, q is 1 and rest 15: day 10 - 15 + 30 = 25 borrows a month to
    // reach February, then q takes it to 25 January.
    const int q = r / 30, rest = r % 30;
    int day, month = t.month, year = t.year;
    if (t.day > rest) {
        day = t.day - rest;
    } else if (t.day == rest) {
        day = 1;
    } else {
        day = t.day - rest + 30;
        if (month == 1) {
            month = 12;
            --year;
        } else {
            --month;
        }
    }
    month -= q;
    // r below 365 keeps q at 12 or less, so adding 12 once is enough to bring the month back into
    // range.
    if (month < 1) {
        month += 12;
        --year;
    }
    return {day, month, year};
}

}  // namespace

CalendarDate TodayUtc() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // tm_mon counts from 0 and tm_year from 1900.
    return {utc.tm_mday, utc.tm_mon + 1, utc.tm_year + 1900};
}

void ResetMaskFilter(MaskFilter& f) {
    const int months = f.nLastMonths;
    f = MaskFilter{};
    f.llSizeMax = f.llSizeMin = 0;
    f.nLastDays = 0;
    f.bDeleted = f.bExisting = 1;
    f.bLastDaysOn = f.bLastMonthsOn = f.bBetweenOn = 0;
    f.bDateModified = f.bDateCreated = f.bDateAccessed = 0;
    f.bSizeMinOn = f.bSizeMaxOn = 0;
    f.nLastMonths = months;
}

std::vector<std::string> SplitMaskText(std::string_view text) {
    std::vector<std::string> out;
    std::u16string units = Utf8ToUtf16(text);
    if (units.size() > 1023) units.resize(1023);  // the quick mask's working copy
    if (units.size() <= 1) return out;
    std::u16string current;
    // Tells whether an entry is pending at the end, so a closing separator adds no empty mask:
    // "*.a;;*.b;" gives "*.a", an empty mask and "*.b".
    bool open = true;
    for (char16_t c : units) {
        if (c == u';' || c == u',') {
            out.push_back(Utf16ToUtf8(current));
            current.clear();
            open = false;
            continue;
        }
        open = true;
        // Further characters are dropped up to the next separator, and the mask is kept in its
        // shortened form.
        if (current.size() < 255) current.push_back(c);  // an entry holds 255 characters
    }
    if (open) out.push_back(Utf16ToUtf8(current));
    return out;
}

unsigned CheckMaskFilter(const MaskFilter& f, int daysFieldValue, int monthsFieldValue) {
    // The months value is looked at only when no day count is set.
    if (f.nLastDays != 0) {
        if (daysFieldValue > 365) return 368;
    } else if (f.nLastMonths != 0) {
        if (monthsFieldValue > 999) return 369;
    }
    if (f.bSizeMinOn && f.bSizeMaxOn && f.llSizeMin > f.llSizeMax) return 370;
    return 0;
}

bool MatchFileMasks(std::u16string_view name, const std::vector<std::string>& masks) {
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos) return false;
    if (masks.empty()) return true;
    // Only the part after the last dot counts, so "a.tar.gz" becomes "*.gz". The star is compared
    // as a plain character, which is why FilterAccepts handles "*.*" itself.
    const std::u16string candidate = u"*." + std::u16string(name.substr(dot + 1));
    for (const std::string& m : masks)
        if (EqualNoCase(candidate, Utf8ToUtf16(m))) return true;
    return false;
}

bool IsWithinLastDays(int n, const CalendarDate& date, const CalendarDate& today) {
    if (n <= 0) return false;
    Cutoff c{};
    if (n == 365) {
        c = {today.day, today.month, today.year - 1};
    } else if (n > 365) {
        // Whole years come off first because DaysCutoff takes fewer than 365 days. For n = 800 and
        // today 20 May 2024, k is 2 and r is 70: the cut-off 10 March 2024 moves to 10 March 2022.
        const int k = n / 365, r = n % 365;
        if (r == 0) c = {today.day, today.month, today.year - k};
        else {
            c = DaysCutoff(r, today);
            c.year -= k;
        }
    } else {
        c = DaysCutoff(n, today);
    }
    return Inside(date, c, today.year);
}

bool IsWithinLastMonths(int n, const CalendarDate& date, const CalendarDate& today) {
    if (n <= 0) return false;
    const int m0 = today.month, y0 = today.year;
    Cutoff c{today.day, 0, 0};
    if (n < 12) {
        if (m0 > n) {
            c.month = m0 - n;
            c.year = y0;
        } else if (m0 == n) {
            c.month = 1;
            c.year = y0;
        } else {
            c.month = m0 - n + 12;
            c.year = y0 - 1;
        }
    } else if (n == 12) {
        c.month = m0;
        c.year = y0 - 1;
    } else {
        // For n = 17 in March 2024, r is 5 and q is 1: the month is 3 - 5 + 12 = 10 and one more
        // year is borrowed, giving October 2022.
        const int r = n % 12, q = n / 12;
        if (m0 > r) {
            c.month = m0 - r;
            c.year = y0 - q;
        } else if (m0 == r) {
            c.month = 1;
            c.year = y0 - q;
        } else {
            c.month = m0 - r + 12;
            c.year = y0 - q - 1;
        }
    }
    return Inside(date, c, y0);
}

// INT64_MIN marks a bad date because 0 and negative results are ordinary values: they stand for 30
// December 1899 and the days before it.
int64_t DateToSeconds(int year, int month, int day) {
    // Not a calendar date: outside every window.
    if (month < 1 || month > 12 || day < 1 || day > 31) return INT64_MIN;
    // 25569 is the number of days from 30 December 1899 to 1 January 1970, where DaysFromCivil
    // starts counting.
    return (scan::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + 25569) * 86400;
}

std::string FilterProgressText(const FilterCounters& c) {
    // No space is added after IDS_TOTAL or before either IDS_IN, so the spacing there rests on the
    // loaded strings.
    return LoadString(IDS_TOTAL) + std::to_string(c.entries) + " " + LoadString(IDS_ENTRIES_PROCESSED) +
           LoadString(IDS_IN) + " " + std::to_string(c.files) + " " + LoadString(IDS_FILES) + LoadString(IDS_IN) + " " +
           std::to_string(c.folders) + " " + LoadString(IDS_FOLDERS);
}

bool FilterAccepts(const FoundItem& r, std::u16string_view name, MaskFilter& f, const std::vector<std::string>& masks,
                   scan::TimeCoding coding, const CalendarDate& today) {
    if (IsFolder(r)) return false;
    // A "*.*" entry skips the mask test altogether, so it also admits names without a dot, which
    // MatchFileMasks refuses even for an empty list.
    const bool anyAll = std::any_of(masks.begin(), masks.end(), [](const std::string& m) { return m == "*.*"; });
    if (!anyAll && !MatchFileMasks(name, masks)) return false;
    const bool deleted = (r.flags & FOUND_FLAG_DELETED) != 0;
    // The two flags narrow the result only when exactly one is set; both set or both clear lets
    // deleted and existing files through.
    if (f.bDeleted && !f.bExisting && !deleted) return false;
    if (f.bExisting && !f.bDeleted && deleted) return false;
    if (f.bSizeMinOn && r.size < f.llSizeMin) return false;
    if (f.bSizeMaxOn && r.size > f.llSizeMax) return false;
    // Stays 0/0/0 when no date kind is chosen or RecordDate fails; the between window then rejects
    // the file. Modified wins over created when both are set.
    CalendarDate date;
    scan::SystemTime t;
    // "Last Access Date" names no time a record holds: the modification time
    // stands in for it.
    const bool useModified = f.bDateModified || f.bDateAccessed;
    if (useModified || f.bDateCreated) {
        if (scan::RecordDate(r, !useModified, coding, t)) date = {t.day, t.month, t.year};
    }
    // A window that is switched on with a count of 0 is skipped and rejects nothing.
    if (f.bLastDaysOn && f.nLastDays > 0 && !IsWithinLastDays(f.nLastDays, date, today)) return false;
    if (f.bLastMonthsOn && f.nLastMonths > 0 && !IsWithinLastMonths(f.nLastMonths, date, today)) return false;
    if (f.bBetweenOn) {
        if (f.betweenRight[0] == 0) {
            f.betweenRight[0] = today.year;
            f.betweenRight[1] = today.month;
            f.betweenRight[2] = today.day;
        }
        if (f.betweenLeft[0] == 0) {
            f.betweenLeft[0] = today.year;
            f.betweenLeft[1] = today.month;
            f.betweenLeft[2] = today.day;
        }
        int64_t a = DateToSeconds(f.betweenRight[0], f.betweenRight[1], f.betweenRight[2]);
        int64_t b = DateToSeconds(f.betweenLeft[0], f.betweenLeft[1], f.betweenLeft[2]);
        // The two ends may be given in either order, and both days belong to the window.
        if (a > b) std::swap(a, b);
        const int64_t s = DateToSeconds(date.year, date.month, date.day);
        if (s == INT64_MIN || s < a || s > b) return false;
    }
    return true;
}

FilterCounters RunMaskFilter(FoundList& list, MaskFilter& filter, const std::vector<std::string>& masks,
                             scan::TimeCoding coding, const FilterRunOptions& options) {
    FilterCounters c;
    // Read once, so a run that passes midnight judges all its files by the same day.
    const CalendarDate today = options.today ? options.today() : TodayUtc();
    list.ResetFiltered();
    // The root counts as the first folder and entry, and from here on entries equals files plus
    // folders.
    c.folders = 1;
    c.entries = 1;
    list.InsertFilteredRoot(u"Filtered Files");
    // Fixed before the loop, so records added during the run are not visited.
    const size_t count = list.Count();
    std::vector<FoundHandle> matched;
    constexpr size_t kBatch = 4096;
    for (FoundHandle start = 1; start <= count; start += kBatch) {
        // Tested between batches only, so a batch once begun is finished; matches already marked
        // stay in the view.
        if (options.abort && options.abort->load()) break;
        matched.clear();
        {
            // Held for the tests of one batch and released before the marking, so other users of
            // the list can get in. A count of 5000 gives the batches 1 to 4096 and 4097 to 5000.
            auto lock = list.Lock();
            const FoundHandle end = static_cast<FoundHandle>(std::min<size_t>(count, start + kBatch - 1));
            for (FoundHandle h = start; h <= end; ++h) {
                const FoundItem& r = list.RecordLocked(h);
                if (FilterAccepts(r, list.NameLocked(h), filter, masks, coding, today)) {
                    matched.push_back(h);
                    ++c.files;
                    ++c.entries;
                    c.bytes += r.size;
                }
            }
        }
        for (FoundHandle h : matched) {
            if (list.MarkFiltered(h)) {
                ++c.folders;
                ++c.entries;
            }
        }
        if (options.progress) options.progress(c);
    }
    // Reports once more after the loop, so an empty list or an aborted run still delivers its
    // final counters.
    if (options.progress) options.progress(c);
    return c;
}

}  // namespace morvane
