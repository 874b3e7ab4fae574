// The results filter: the mask list and criteria (the "Set File Mask" dialog
// and the quick mask box fill them) and the filter run that marks matching
// files and builds the Filtered Tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/FoundItem.h"
#include "scan/FoundListView.h"

namespace morvane {

class FoundList;

// Criteria of the results-view filter (the dialog "Set File Mask").
struct MaskFilter {
    uint64_t llSizeMax = 0;
    uint64_t llSizeMin = 0;
    int nLastDays = 0;
    int nLastMonths = 0;
    int betweenRight[3] = {0, 0, 0};  // year, month, day
    int betweenLeft[3] = {0, 0, 0};
    int bDeleted = 1;
    int bExisting = 1;
    int bLastDaysOn = 0;
    int bLastMonthsOn = 0;
    int bBetweenOn = 0;
    int bDateModified = 0;
    int bDateCreated = 0;
    int bDateAccessed = 0;
    int bSizeMinOn = 0;
    int bSizeMaxOn = 0;
};

// A calendar date (day, month, year); 0/0/0 means "no date".
struct CalendarDate {
    int day = 0, month = 0, year = 0;
};
// Today's date in UTC; tests inject their own.
using TodayFn = std::function<CalendarDate()>;
CalendarDate TodayUtc();

// The reset state: every window and limit off, deleted and existing listed;
// nLastMonths is kept.
void ResetMaskFilter(MaskFilter& filter);

// Splits a mask text on ';' and ',' (the text is used as given; single masks
// are not trimmed). At most 1023 characters are read and a mask keeps at
// most 255. A text of at most one character gives no masks.
std::vector<std::string> SplitMaskText(std::string_view text);

// The dialog's OK checks: 0 when the criteria pass, else the string id of
// the message (368 days > 365, 369 months > 999, 370 size range).
unsigned CheckMaskFilter(const MaskFilter& filter, int daysFieldValue, int monthsFieldValue);

// "*." + the extension of name compared, ignoring case, with each mask; an
// empty list matches every name with a dot.
bool MatchFileMasks(std::u16string_view name, const std::vector<std::string>& masks);

bool IsWithinLastDays(int n, const CalendarDate& date, const CalendarDate& today);
bool IsWithinLastMonths(int n, const CalendarDate& date, const CalendarDate& today);
// Days since 1899-12-30 times 86400.
int64_t DateToSeconds(int year, int month, int day);

struct FilterCounters {
    int32_t files = 0;    // m_nFilterFiles
    int32_t entries = 0;  // m_nFilterEntries
    int32_t folders = 0;  // m_nFilterFolders
    uint64_t bytes = 0;   // m_llFilterBytes
};

// "Total %d Entries processed in %d file(s) in %d folder(s)".
std::string FilterProgressText(const FilterCounters& c);

// Whether one file passes the criteria (names, deleted/existing, size, date
// windows). `between` dates of year 0 are taken as today (and written back).
bool FilterAccepts(const FoundItem& r, std::u16string_view name, MaskFilter& filter,
                   const std::vector<std::string>& masks, scan::TimeCoding coding, const CalendarDate& today);

struct FilterRunOptions {
    TodayFn today;                            // default TodayUtc
    const std::atomic<int>* abort = nullptr;  // m_bAbort
    // Progress text after each item (coalesced by the caller as it likes).
    std::function<void(const FilterCounters&)> progress;
};

// Resets the Filtered view, inserts its root "Filtered Files", files every
// matching file with its folder chain, and returns the counters.
FilterCounters RunMaskFilter(FoundList& list, MaskFilter& filter, const std::vector<std::string>& masks,
                             scan::TimeCoding coding, const FilterRunOptions& options = {});

}  // namespace morvane
