#pragma once
// What a saved scan records of the volume it read, so that a load reads the
// same volume again and not another one that is found under the same disk
// identity (two images of one file name in different folders, a RAID set
// that is not composed, a disk repartitioned since): the file system's
// volume serial and its own sector count, taken from the first sector of
// the scanned range. They are fields of the scaninfo writer in the header's
// unused tail, zero in files written before they existed.
#include <cstddef>
#include <cstdint>
#include <span>

#include "scan/SavedScan.h"

namespace morvane {

namespace scaninfo_header {
inline constexpr size_t kVolumeStampKind = 963;     // u8 VolumeStampKind (writer)
inline constexpr size_t kVolumeStampSerial = 964;   // u64
inline constexpr size_t kVolumeStampSectors = 972;  // u64
}  // namespace scaninfo_header

enum class VolumeStampKind : uint8_t {
    None = 0,        // nothing recorded (a file written before stamps existed)
    Fat = 1,         // FAT boot sector: volume serial (volume id), total sectors
    Ntfs = 2,        // NTFS boot sector: volume serial, total sectors
    Exfat = 3,       // exFAT boot sector: volume serial, volume length
    Sector = 4,      // any other first sector (a damaged volume, a disk): its CRC-32 as the serial
    Unreadable = 5,  // the first sector could not be read when the scan was saved
};

struct VolumeStamp {
    VolumeStampKind kind = VolumeStampKind::None;
    uint64_t serial = 0;
    uint64_t sectors = 0;
    bool operator==(const VolumeStamp&) const = default;
};

// The stamp of a first sector as read (Unreadable when shorter than 512 bytes).
VolumeStamp StampOfFirstSector(std::span<const uint8_t> sector);
// The stamp fields of a 1024-byte header (None for a shorter span).
VolumeStamp VolumeStampOf(std::span<const uint8_t> header);
void PutVolumeStamp(std::span<uint8_t> header, const VolumeStamp& stamp);

// Whether a volume whose first sector now gives `now` is the volume a scan
// stamped `saved` was made of. A sector that cannot be read is accepted only
// where it could not be read at save time either; a file without a stamp
// asks only that the sector can be read.
bool StampsMatch(const VolumeStamp& saved, const VolumeStamp& now);

}  // namespace morvane
