// What the found-files list shows of a record, computed in the core: type
// texts, decoded dates, the icon picture, the row keys and the list's own
// quicksort (its order is part of what the user sees, and it is not stable).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CivilDate.h"
#include "scan/FoundItem.h"

namespace morvane {
namespace scan {

// Which engine made the records (decides how their times are coded).
enum class TimeCoding { None, Fat, Ntfs, Exfat, Optical };

struct SystemTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
using morvane::DaysFromCivil;

// Engine time decoders; false when the value is not a calendar time.
bool DecodeDosDateTime(uint16_t date, uint16_t time, SystemTime& out);
bool DecodeFileTime(uint32_t low, uint32_t high, SystemTime& out);  // UTC
bool DecodeExfatTime(uint32_t stamp, SystemTime& out);
// Decimal HHMMSS and DDMMYYYY, padded as the list pads them; no range checks.
SystemTime DecodeOpticalDecimalTime(uint32_t timeNumber, uint32_t dateNumber);
// Seconds since 1904-01-01 with the list's own calendar rules; the time of
// day and the zone shift use the process's local time zone.
SystemTime DecodeHfsTime(uint32_t seconds);

// "%.2d-%.2d-%d %.2d:%.2d:%.2d" (month, day, year, hour, minute, second).
std::string FormatListDate(const SystemTime& t);
// The modified (created = false) or created date text of a record, or
// "--------" when it has none.
std::string ListDateText(const FoundItem& r, bool created, TimeCoding coding);
// The calendar date of a record's time as the filter and find use it; false
// (day/month/year 0) when there is none.
bool RecordDate(const FoundItem& r, bool created, TimeCoding coding, SystemTime& out);

// "Folder", "Deleted Folder", "File", "Deleted File", with "Compressed " or
// "Encrypted " (the latter wins) in front of file texts; "Overwritten File"
// for a deleted file none of whose data is left (FOUND_FLAG_OVERWRITTEN).
std::string ListTypeText(const FoundItem& r);
// "%7ld" of the item id (signed: made-up nodes have negative ids).
std::string ListFileIdText(int32_t itemId);
// DateTextToKey: the sort key of a date cell ("--------" gives 0).
int64_t DateTextToKey(std::string_view text);
// The signed 32-bit number of a cell (saturating), as the number sort reads it.
int32_t CellTextToNumber(std::string_view text);

// Icons of the list.
std::string MapExtensionToIconExtension(std::u16string_view name);
int GetIconIndex(std::u16string_view name, uint8_t attr, bool deleted);
// The 60 icon keys in index order ("Fol", "DelFol", "File", "DelFile", ".asm" ...).
const std::vector<std::string>& IconKeys();

// The list's quicksort over rows [lo, hi] with precomputed keys. Text rows
// compare ignoring case and are swapped only when their texts differ
// exactly; number and date rows compare their keys. `order` holds the rows'
// positions and is permuted as the list's rows would be.
struct SortRow {
    std::u16string text;  // SortByText
    int64_t key = 0;      // SortByNumber / SortByDate
};
enum class SortKind { Text, Number, Date };
bool SortRows(std::vector<SortRow>& rows, SortKind kind, bool ascending, int lo = 0, int hi = -1,
              std::vector<size_t>* order = nullptr);

}  // namespace scan
}  // namespace morvane
