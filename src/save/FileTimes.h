#pragma once
// Times of saved files: the engines' coded time fields decoded, and the
// modification time given to a file written on a local destination.
// Linux cannot set a file's creation time, so only the modification time is
// set; the last-access time is left as the write made it.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "save/ZipUnzip.h"

namespace morvane {

struct FoundItem;

// FAT date and time words to calendar fields (wDayOfWeek and wMilliseconds
// are left as they were). Out-of-range fields become 0 (year, hour,
// minute, second) or 12 (month 0, 13, 14, 15).
void DecodeDosDateTime(uint32_t date, uint32_t time, SystemTime& out);

// Optical recording times as the ISO 9660, Joliet and UDF readers store them:
// the decimal numbers HHMMSS and DDMMYYYY, whose leading zeros are lost (a
// five-digit time is before ten o'clock, a seven-digit date before the
// tenth). Read as if padded with zeros to 6 and 8 digits. wDayOfWeek and
// wMilliseconds are left as they were.
void DecodeOpticalDate(uint32_t time, uint32_t date, SystemTime& out);
// An HFS time: seconds since 1904-01-01 00:00:00 in the local time of the
// disc's author, which is taken as the local time of this machine. out
// receives that moment in UTC (the calendar fields taken as UTC give the
// right file time); a local time that does not exist here is kept as read.
// wDayOfWeek and wMilliseconds are left as they were.
void DecodeHfsDate(uint32_t seconds, SystemTime& out);

// Seconds since 1970 (UTC) of calendar fields taken as UTC; empty when the
// fields are not a real date (day 0 of a zero DOS date, for instance).
std::optional<int64_t> SystemTimeToUnix(const SystemTime& st);
// A FILETIME (100 ns since 1601, UTC) to whole seconds since 1970.
int64_t FileTimeToUnixSeconds(uint64_t fileTime);

// The modification time to give a saved file, by the engine that found the
// item (SAVE_ENGINE_*): FAT DOS time and date taken as UTC, NTFS FILETIME
// (cut to whole seconds), exFAT timestamp with its UTC offset, optical
// times (both the modification time: DecodeHfsDate for HFS items, else
// DecodeOpticalDate of the modification field). Empty when
// the field holds no usable time.
std::optional<int64_t> SavedModifiedTime(uint32_t engineKind, const FoundItem& item);
std::optional<int64_t> SavedCreatedTime(uint32_t engineKind, const FoundItem& item);

// Sets the modification time of `name` in the folder dirFd (never through a
// link); the access time is left alone. False when it could not be set.
bool SetSavedFileTime(int dirFd, const std::string& name, int64_t unixSeconds);
// The same for an open file: one call, no name to look up.
bool SetOpenFileTime(int fd, int64_t unixSeconds);

}  // namespace morvane
