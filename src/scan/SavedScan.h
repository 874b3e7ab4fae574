#pragma once
// What an engine writes and reads of a saved scan (scan-information file):
// its fields of the 1024-byte header and its data section, which follows
// the header. The rest of the file (the common header fields, the saved
// drive list, the source node, the item records and the trailer) belongs
// to the scaninfo library. Engines reach these through their entries
// WriteScanInfo / ReadScanInfo (scan/EngineDispatch.h). The fields that say
// where the scan's sectors came from (drive byte, image file, numbering,
// image path) are the saved-scan code's: an engine has them written and read
// back through PutSavedSource and SavedScanIn::LocateSource.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "device/BlockSource.h"

namespace morvane {

enum class EngineKind;  // scan/EngineDispatch.h
class EngineContext;
class VolumeSource;
struct FoundItem;  // scan/FoundItem.h

inline constexpr size_t kScanInfoHeaderSize = 1024;

// Header fields (little-endian; the writer zeroes the header first). Each
// is written and read back by the one named beside it: an engine's fields by
// that engine's writer and restore, the source fields by PutSavedSource and
// SavedScanIn::LocateSource, the rest by the scaninfo writer and loader.
namespace scaninfo_header {
inline constexpr size_t kHeaderKind = 0;             // u8 1, or 2 with a lost-volume list (writer)
inline constexpr size_t kDriveByte = 1;              // u8 source: the drive read (renumbered on load)
inline constexpr size_t kNtfsRawNumbering = 2;       // u8 NTFS: what raw finds' starts count (0: not recorded)
inline constexpr size_t kFatLength = 3;              // u32 FAT: sectors per FAT; exFAT: FAT length
inline constexpr size_t kRootCluster = 7;            // u32 FAT and exFAT
inline constexpr size_t kClusterMapBytes = 11;       // u32 FAT and exFAT
inline constexpr size_t kFatCount = 15;              // u8 FAT: FAT copies (0 in files written before it: 2)
inline constexpr size_t kFatSectorsPerCluster = 16;  // u8 FAT only (never 0 for FAT): the loader's engine choice; see FatClusterUnits
inline constexpr size_t kFsCode = 17;                // u8 engine
inline constexpr size_t kFatMode = 18;               // u8 FAT and exFAT: FAT_MODE_*, which sections follow
inline constexpr size_t kFatReservedSectors = 19;    // u32 FAT
inline constexpr size_t kExfatFatOffset = 19;        // u32 exFAT
inline constexpr size_t kFatRootDirSectors = 23;     // u32 FAT
inline constexpr size_t kExfatHeapOffset = 23;       // u32 exFAT: the heap offset the scan read by (0: none)
inline constexpr size_t kMftSector = 27;             // u64 NTFS
inline constexpr size_t kMftMirrSector = 35;         // u64 NTFS
inline constexpr size_t kMftRunCount = 43;           // u32 NTFS
inline constexpr size_t kExfatValidLengths = 43;     // u32 exFAT: rows of valid data lengths after the map (0 before them)
inline constexpr size_t kMftRunBytes = 47;           // u32 NTFS
inline constexpr size_t kRecordIndexCount = 51;      // u32 NTFS
inline constexpr size_t kFirstIndexedRecord = 55;    // u32 NTFS
inline constexpr size_t kSectorsPerCluster16 = 59;   // u16 NTFS, exFAT and FAT (FAT: 0 in files written before it)
inline constexpr size_t kRunTableHeld = 61;          // u8 NTFS: 1 when the $MFT run table follows
inline constexpr size_t kFromImage = 62;             // u8 source: read from the image file
inline constexpr size_t kRangeStart = 63;            // u64 engine
inline constexpr size_t kRangeEnd = 71;              // u64 engine
inline constexpr size_t kTotalSectors = 79;          // u64 engine
inline constexpr size_t kFoundBytes = 87;            // u64 engine
inline constexpr size_t kEntryCount = 95;            // u32 engine (the loader's progress range)
inline constexpr size_t kNodeCount = 99;             // u16 writer
inline constexpr size_t kSignature1 = 101;           // writer
inline constexpr size_t kSignature2 = 229;           // writer
inline constexpr size_t kAbsoluteSectors = 357;      // u8 source, FAT and exFAT: sectors count from the disk's start
inline constexpr size_t kImagePath = 358;            // UTF-16, 260 units, source
inline constexpr size_t kDiskModel = 878;            // writer: source disk identity 878..952
inline constexpr size_t kDiskSerial = 919;
inline constexpr size_t kDiskFirmware = 940;
inline constexpr size_t kDiskSectors = 949;        // u32
inline constexpr size_t kSourceKind = 953;         // u8 writer
inline constexpr size_t kExfatClusterCount = 954;  // u32 exFAT
inline constexpr size_t kNoDiskSearch = 958;       // u8 writer
inline constexpr size_t kLogFileRunlists = 959;    // u32 NTFS
}  // namespace scaninfo_header

// The FAT cluster size a header records, in 512-byte units: the 16-bit field,
// which holds the clusters of 128 KiB and more that volumes of large sectors
// have (byte kFatSectorsPerCluster then holds 255); a file written before
// that field was filled for FAT has only the byte.
inline uint32_t FatClusterUnits(std::span<const uint8_t> header) {
    using namespace scaninfo_header;
    if (header.size() <= kSectorsPerCluster16 + 1) return 0;
    const uint32_t wide = header[kSectorsPerCluster16] | uint32_t{header[kSectorsPerCluster16 + 1]} << 8;
    return wide != 0 ? wide : header[kFatSectorsPerCluster];
}

// The file after the header, written in order. Write returns false when
// the bytes could not be written (the writer then fails the whole save).
class SavedScanOut {
public:
    virtual ~SavedScanOut() = default;
    virtual bool Write(std::span<const uint8_t> bytes) = 0;
};

// What the search for a saved scan's source disk found.
enum class SavedSourceSearch {
    NotNeeded,  // the header says there is no disk to look for (an image, RAID, the agent's disk)
    Found,      // the disk is attached (its drive byte in the header is where it is now)
    NotFound,
};

struct SavedSource {
    SavedSourceSearch search = SavedSourceSearch::NotFound;
    std::shared_ptr<VolumeSource> volume;  // the view the scan read; null when NotFound
    // Where the scan's range starts in the view's numbers
    // (EngineContext::FirstSourceSector): 0 on a volume, the header's range start
    // when the view is the whole disk.
    uint64_t firstSector = 0;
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
    // How the drives of the scan's source are opened: the loader opens them
    // through the route of the source kind the header names. None here:
    // only an image file can then be read.
    virtual SourceOpener SourceDrives(std::span<const uint8_t> /*header*/) { return {}; }

    // The source the scan was made of, for the restore of an engine of
    // `kind`: unless the header says there is no disk to look for, the disk
    // is found again by the identity the header records and the header's
    // drive byte becomes its number now. The view reads that drive (or the
    // header's image file) from the header's range start, or is the whole
    // disk when the header says the scan numbered sectors from its start
    // (FAT and exFAT only; the range then starts at firstSector). The engine
    // asks the user about a source that was not found.
    SavedSource LocateSource(std::span<uint8_t> header, EngineKind kind);
};

// The file items of a loaded scan (the records after the root that are
// folders or files), in the file's order, for the engine's check of what the
// volume still holds (EngineContext::FindChangedLoadedItems). Each is given
// as it is filed: in the context's numbering (RenumberLoadedItem), without
// the writer's list handles and changed flag.
class LoadedItems {
public:
    virtual ~LoadedItems() = default;
    virtual size_t Count() const = 0;
    // Item i, and its name when name is given.
    virtual void Get(size_t i, FoundItem& item, std::u16string* name) const = 0;
};

// Writes the source fields of ctx's volume into the header (the numbering
// only for FAT and exFAT); false, with the path written to the context's
// log, when the image path does not fit its field (nothing is written then).
bool PutSavedSource(std::span<uint8_t> header, const EngineContext& ctx);
// Writes exactly `length` bytes: the data as far as it goes, zeros after it
// (a section keeps the length its header announces).
bool WriteSavedPadded(SavedScanOut& out, std::span<const uint8_t> data, uint64_t length);

}  // namespace morvane
