#pragma once
// Internals of the item pages (appointments, contacts, journal entries,
// sticky notes, tasks and distribution lists), exposed for tests: the page
// text of each kind, the value forms and the contact line table.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pst/PstItem.h"
#include "pst/PstLayout.h"

namespace morvane::pst::detail {

// The last instant the date forms accept: 3000-12-31 23:59:59 UTC.
inline constexpr int64_t kItemPageLastUnixTime = 32535215999;
// Shown by the local-time form for an instant past that limit.
inline constexpr std::string_view kItemPageInvalidDateTime = "Invalid DateTime";

// Text safe to place in HTML: & < > " ' become entities.
std::string ItemPageEscape(std::string_view text);

// A text of the item in the given layout as UTF-8, cut at its first zero
// byte (ANSI texts are converted from the configured ANSI code page).
std::string ItemPageText(const std::string& text, PstKind kind);

// The calendar-time form of a stored FILETIME: the UTC date and time in the
// long form; empty when the instant is not after 1970-01-01 00:00:00 UTC,
// lies after the year 3000, is shorter than 8 bytes or has its top bit set.
std::string ItemPageCalendarTime(std::span<const uint8_t> fileTime);
// The local-time form: empty when the time is not after 1970; the local
// date and time in the long form, or "Invalid DateTime" after the year 3000.
std::string ItemPageLocalTime(std::span<const uint8_t> fileTime);

// One line of the contact pages: its position on each page (0: not on that
// page), its labels and the field shown. field is null for the business
// city, whose value bytes are decoded by layout.
struct PstContactLine {
    int unicodePos = 0;
    int ansiPos = 0;
    const char* label = nullptr;
    const char* ansiLabel = nullptr;  // null: the same as label
    PstText PstContactFields::*field = nullptr;
};
std::span<const PstContactLine> ItemPageContactLines();

// The page of each kind; closed adds "</html>" (preview mode).
std::string AppointmentPage(const PstItem& item, PstKind kind, bool closed);
std::string ContactPage(const PstItem& item, PstKind kind, bool closed);
std::string JournalPage(const PstItem& item, PstKind kind, bool closed);
std::string StickyNotePage(const PstItem& item, PstKind kind, bool closed);
std::string TaskPage(const PstItem& item, PstKind kind, bool closed);
std::string DistListPage(const PstItem& item, PstKind kind, bool closed);

}  // namespace morvane::pst::detail
