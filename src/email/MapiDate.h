#pragma once
// Dates and names of the e-mail export: FILETIME to OLE Automation date and
// back (the session's PT_SYSTIME puts), the file names made from item texts,
// and the end-of-save clean-up of the session profile.
//
// Also declares mapi::Error, the one exception that a failing call of the
// session objects (MapiSession.h) and of these conversions raises.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "email/MapiModel.h"

namespace morvane::mapi {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& what) : std::runtime_error(what) {}
};

// An OLE Automation date: days since 1899-12-30 00:00:00, the time of day as
// the fraction (for a negative day count the fraction still counts forward
// from midnight).
struct OleDate {
    double days = 0.0;
    bool operator==(const OleDate&) const = default;
};

// 100-ns ticks from 1601-01-01 to 1970-01-01.
inline constexpr uint64_t kFileTimeUnixEpochTicks = 116444736000000000ULL;
inline constexpr uint64_t kFileTimeTicksPerSecond = 10000000ULL;
// Days from 1899-12-30 (OLE day 0) to 1970-01-01.
inline constexpr int64_t kOleDaysToUnixEpoch = 25569;
// The last second the conversion gives a real date for: 3000-12-31 23:59:59 UTC.
inline constexpr int64_t kOleDateLastUnixSecond = 32535215999LL;

// The UTC calendar date and time of a FILETIME, to the whole second, as an
// OLE Automation date. No local-time round trip: the date reads exactly as
// the stored UTC time. Gates:
//  - before 1900-01-01 UTC, or exactly 1970-01-01 00:00:00: no value, no error;
//  - from 1900 up to (not including) 1970-01-01 00:00:00: raises Error;
//  - after 3000-12-31 23:59:59: the date 0.0 (1899-12-30 00:00:00).
std::optional<OleDate> FileTimeToUtcOleDate(FileTime fileTime);

// The inverse used for PT_SYSTIME puts: the OLE date read as UTC, rounded to
// the nearest second. Raises Error for a date that is not a number, before
// 1601-01-01 or after 9999-12-31 23:59:59.
FileTime OleDateToFileTime(OleDate date);

// Builds an OLE date from UTC calendar fields (month 1-12), for callers and
// tests that start from a calendar reading. Raises Error on fields out of range.
OleDate OleDateFromUtcFields(int year, int month, int day, int hour, int minute, int second);

// An item's 8-bit (UTF-8) text made fit for a file name: each of \ / : ? * "
// < > | and each control byte (below 0x20, and 0x7F) becomes '_', and every
// dot directly followed by another dot becomes '_' (of a run of dots only
// the last stays). The text ends at its first NUL. nullopt for an empty text
// or one of 249 bytes or more.
std::optional<std::string> MakeSafeFileName(std::string_view text);
inline constexpr size_t kSafeFileNameMaxBytes = 248;

// An attachment's name as an item or a message carries it (no file on disk
// is named after it): a name of up to kAttachmentNameMaxChars characters
// (UTF-16 units, as an item stores it), whatever its length in UTF-8 bytes.
// FitsAttachmentName says whether name fits; MakeSafeAttachmentName makes
// the replacements of MakeSafeFileName in a name that fits (ending at its
// first NUL), nullopt for an empty name or one that does not fit.
inline constexpr size_t kAttachmentNameMaxChars = 248;
bool FitsAttachmentName(std::string_view name);
std::optional<std::string> MakeSafeAttachmentName(std::string_view text);

// The same bytes removed instead of replaced, and each run of dots shrunk to
// one dot ('Re: a/b' gives 'Re ab', 'a..b...c' gives 'a.b.c'); the result
// may be empty. nullopt for an empty text or one of 249 bytes or more.
std::optional<std::string> StripFileNameBytes(std::string_view text);

// The end-of-save clean-up of the session's profile. The session keeps its
// store in a file of its own and registers no profile anywhere, so there is
// nothing to delete: this forgets the remembered profile name (the next save
// starts without one). Never fails.
void RemoveMapiProfile(std::string& rememberedProfileName);

}  // namespace morvane::mapi
