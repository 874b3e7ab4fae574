#pragma once
// Records shared by every saved file (scan information, lost-volume list,
// drive image): the 589-byte InfoRecord that ends each file and fills the
// history index hInfo, and the two signatures of the 1024-byte header.
//
// InfoRecord (packed, little-endian):
//   0   64  date, UTF-16 "%d-%b-%Y", zero-terminated, zero-filled
//   64  520 path, UTF-16, at most 259 units + terminator, zero-filled
//   584 1   kind (INFO_KIND_*)
//   585 4   status (INFO_STATUS_*)
// In hInfo each path unit before the terminator is stored + kInfoPathShift.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace morvane {

inline constexpr size_t kInfoRecordSize = 589;
inline constexpr size_t kInfoDateOffset = 0, kInfoDateUnits = 32;
inline constexpr size_t kInfoPathOffset = 64, kInfoPathUnits = 260;
inline constexpr size_t kInfoKindOffset = 584, kInfoStatusOffset = 585;
inline constexpr size_t kSavedBlockSize = 1024;  // header and trailer blocks

inline constexpr uint8_t INFO_KIND_DISK_IMAGE = 6;
inline constexpr uint8_t INFO_KIND_VOLUME_IMAGE = 7;
inline constexpr uint8_t INFO_KIND_OPTICAL_IMAGE = 8;
inline constexpr uint8_t INFO_KIND_REMOVABLE_IMAGE = 9;
inline constexpr uint8_t INFO_KIND_SCAN_INFO = 11;
inline constexpr uint8_t INFO_KIND_PARTITION_SCAN = 12;
inline constexpr uint32_t INFO_STATUS_COMPLETED = 0;
inline constexpr uint32_t INFO_STATUS_ABORTED = 1;

// Shift of the path units in hInfo (a constant of the system).
inline constexpr uint16_t kInfoPathShift = 7;

// Header signatures at offsets 101 (46 bytes with the zero) and 229 (37 bytes).
inline constexpr size_t kSignature1Offset = 101;
inline constexpr size_t kSignature2Offset = 229;
inline constexpr size_t kHeaderCountOffset = 99;
inline constexpr size_t kHeaderPathOffset = 358;
inline constexpr const char kScanInfoSignature1[] = "Vornhal Morvane - Best Data Recovery Software";
inline constexpr const char kScanInfoSignature2[] = "Vornhal Morvane Scan Information 1.0";
static_assert(sizeof(kScanInfoSignature1) == 46);
static_assert(sizeof(kScanInfoSignature2) == 37);

using InfoRecordBytes = std::array<uint8_t, kInfoRecordSize>;

// Writes a UTF-8 text as zero-terminated UTF-16LE into a field of `units`
// units; false (field untouched) when it does not fit with its terminator.
bool PutUtf16Field(uint8_t* field, size_t units, const std::string& utf8);

// The date text of a record for a calendar day: "%d-%b-%Y" with the day
// without a leading zero and the English month ("5-Mar-2026"). Every saver
// (scan information, lost-volume list, drive image) dates its record so.
std::string InfoRecordDate(const std::tm& day);

// A record with a plain path; false when the date or the path does not fit.
bool MakeInfoRecord(const std::string& date, const std::string& path, uint8_t kind, uint32_t status,
                    InfoRecordBytes& out);
// The hInfo form: path units before the terminator shifted.
InfoRecordBytes ShiftInfoPath(const InfoRecordBytes& plain);
InfoRecordBytes UnshiftInfoPath(const InfoRecordBytes& stored);

}  // namespace morvane
