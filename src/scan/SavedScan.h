#pragma once
// What an engine writes and reads of a saved scan (scan-information file):
// its fields of the 1024-byte header and its data section, which follows
// the header. The rest of the file (the common header fields, the saved
// drive list, the source node, the item records and the trailer) belongs
// to the scaninfo library. Engines reach these through their entries
// WriteScanInfo / ReadScanInfo (scan/EngineDispatch.h).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace morvane {

inline constexpr size_t kScanInfoHeaderSize = 1024;

// Header fields an engine fills (little-endian; the writer zeroes the
// header first). Engine-specific fields lie between kScanInfoEngineFirst and
// kScanInfoEngineLast and at the offsets named below; every other field is
// the scaninfo writer's.
namespace scaninfo_header {
inline constexpr size_t kHeaderKind = 0;             // u8 1, or 2 with a lost-volume list (writer)
inline constexpr size_t kDriveByte = 1;              // u8 engine
inline constexpr size_t kFatSectorsPerCluster = 16;  // u8 FAT only (never 0 for FAT): the loader's engine choice
inline constexpr size_t kFsCode = 17;                // u8 engine
inline constexpr size_t kMftSector = 27;             // u64 NTFS
inline constexpr size_t kRecordIndexCount = 51;      // u32 NTFS
inline constexpr size_t kSectorsPerCluster16 = 59;   // u16 NTFS and exFAT
inline constexpr size_t kFromImage = 62;             // u8 engine
inline constexpr size_t kRangeStart = 63;            // u64 engine
inline constexpr size_t kRangeEnd = 71;              // u64 engine
inline constexpr size_t kTotalSectors = 79;          // u64 engine
inline constexpr size_t kFoundBytes = 87;            // u64 engine
inline constexpr size_t kEntryCount = 95;            // u32 engine (the loader's progress range)
inline constexpr size_t kNodeCount = 99;             // u16 writer
inline constexpr size_t kSignature1 = 101;           // writer
inline constexpr size_t kSignature2 = 229;           // writer
inline constexpr size_t kAbsoluteSectors = 357;      // u8 FAT / exFAT
inline constexpr size_t kImagePath = 358;            // UTF-16, 260 units, engine
inline constexpr size_t kDiskModel = 878;            // writer: source disk identity 878..952
inline constexpr size_t kDiskSerial = 919;
inline constexpr size_t kDiskFirmware = 940;
inline constexpr size_t kDiskSectors = 949;        // u32
inline constexpr size_t kSourceKind = 953;         // u8 writer
inline constexpr size_t kExfatClusterCount = 954;  // u32 exFAT
inline constexpr size_t kNoDiskSearch = 958;       // u8 writer
inline constexpr size_t kLogFileRunlists = 959;    // u32 NTFS
}  // namespace scaninfo_header

// The file after the header, written in order. Write returns false when
// the bytes could not be written (the writer then fails the whole save).
class SavedScanOut {
public:
    virtual ~SavedScanOut() = default;
    virtual bool Write(std::span<const uint8_t> bytes) = 0;
};

// The file after the header, read in order. Read fills the whole span or
// returns false (nothing is then to be trusted). Remaining() is what is
// left before the trailer: check every count and length from the file
// against it before allocating.
class SavedScanIn {
public:
    virtual ~SavedScanIn() = default;
    virtual bool Read(std::span<uint8_t> bytes) = 0;
    virtual uint64_t Remaining() const = 0;
};

// Helpers of the engines' writers. The image path as UTF-16 at its header
// field; false (field untouched) when it does not fit whole.
bool PutSavedImagePath(std::span<uint8_t> header, const std::string& path);
// Writes exactly `length` bytes: the data as far as it goes, zeros after it
// (a section keeps the length its header announces).
bool WriteSavedPadded(SavedScanOut& out, std::span<const uint8_t> data, uint64_t length);

}  // namespace morvane
