#pragma once
// The checksums a scan-information file carries in its trailer: a CRC-32 of
// each of its sections (the header, the engine's data, the drive records
// with the source node, the item records), where the sections begin, and a
// CRC-32 of the trailer itself, written last. They lie in trailer bytes the
// file layout leaves zero after the InfoRecord, so that a file written
// before them (those bytes all zero) loads as it did, and a program that
// knows only the InfoRecord reads these files as before.
//
// Trailer block (1024 bytes, little-endian):
//   0     589  InfoRecord
//   972   8    mark "Checksum": the fields below are set
//   980   1    version (1)
//   981   8    file offset of the drive records (the engine's data ends there)
//   989   8    file offset of the item records
//   997   16   CRC-32 of the header, engine data, drive records, item records
//   1013  7    zero
//   1020  4    CRC-32 of the trailer's bytes 0 .. 1019
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "scan/SavedRecords.h"

namespace morvane {

namespace scaninfo_trailer {
inline constexpr size_t kChecksumMark = 972;
inline constexpr size_t kChecksumVersion = 980;
inline constexpr size_t kDriveRecordsAt = 981;  // u64
inline constexpr size_t kItemRecordsAt = 989;   // u64
inline constexpr size_t kSectionCrcs = 997;     // u32 x 4
inline constexpr size_t kTrailerCrc = 1020;     // u32
inline constexpr char kMark[] = "Checksum";
inline constexpr uint8_t kVersion = 1;
}  // namespace scaninfo_trailer

// The sections, in file order.
enum class ScanInfoSection : uint8_t { Header, EngineData, DriveRecords, ItemRecords };
inline constexpr size_t kScanInfoSections = 4;

struct ScanInfoChecksums {
    uint64_t driveRecordsAt = 0;
    uint64_t itemRecordsAt = 0;
    std::array<uint32_t, kScanInfoSections> crc{};  // by ScanInfoSection
};

// Fills the checksum fields of a trailer block that holds its InfoRecord,
// the trailer's own CRC last.
void PutScanInfoChecksums(std::span<uint8_t, kSavedBlockSize> trailer, const ScanInfoChecksums& sums);

// Checks a scan-information file of `size` bytes (at least two blocks)
// against the checksums of its trailer. Empty when they hold or the file
// has none (written before them); otherwise what is damaged, as the log and
// the refusal say it ("the file's item records do not match their checksum").
std::string ScanInfoDamage(int fd, uint64_t size);

// Whether the trailer of a file of `size` bytes carries the checksums' mark:
// the file was written with checksums, so where it fails a plainer check
// (its signatures, its trailer's kind) the damage can still be named.
bool CarriesScanInfoChecksums(int fd, uint64_t size);

}  // namespace morvane
