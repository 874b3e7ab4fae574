#include "scaninfo/VolumeStamp.h"

#include <cstring>

#include "platform/ByteReader.h"
#include "platform/Crc32.h"

namespace morvane {

namespace {

namespace hdr = scaninfo_header;

// Boot sector fields the stamp is taken from.
namespace boot {
inline constexpr size_t kOemId = 3;  // 8 bytes
inline constexpr size_t kSignature = 510;  // 0x55 0xAA
// FAT BPB
inline constexpr size_t kBytesPerSector = 11;      // u16
inline constexpr size_t kSectorsPerCluster = 13;   // u8
inline constexpr size_t kFatCount = 16;            // u8
inline constexpr size_t kTotalSectors16 = 19;      // u16
inline constexpr size_t kSectorsPerFat16 = 22;     // u16, 0 on FAT32
inline constexpr size_t kTotalSectors32 = 32;      // u32
inline constexpr size_t kExtSignature16 = 38;      // 0x28 or 0x29: the serial follows
inline constexpr size_t kExtSignature32 = 66;
inline constexpr size_t kSerialAfterSignature = 1;  // u32
// NTFS
inline constexpr size_t kNtfsTotalSectors = 40;  // u64
inline constexpr size_t kNtfsSerial = 72;        // u64
// exFAT
inline constexpr size_t kExfatVolumeLength = 72;  // u64
inline constexpr size_t kExfatSerial = 100;       // u32
}  // namespace boot

bool OemIs(std::span<const uint8_t> s, const char (&oem)[9]) {
    return std::memcmp(s.data() + boot::kOemId, oem, 8) == 0;
}

bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A FAT boot sector with an extended BPB (the one that carries the volume id).
bool FatStamp(std::span<const uint8_t> s, VolumeStamp& out) {
    const uint16_t bytesPerSector = bytes::Le16(s, boot::kBytesPerSector);
    if (bytesPerSector < 512 || bytesPerSector > 4096 || !PowerOfTwo(bytesPerSector)) return false;
    if (!PowerOfTwo(bytes::U8(s, boot::kSectorsPerCluster)) || bytes::U8(s, boot::kFatCount) == 0) return false;
    const size_t ext = bytes::Le16(s, boot::kSectorsPerFat16) == 0 ? boot::kExtSignature32 : boot::kExtSignature16;
    const uint8_t signature = bytes::U8(s, ext);
    if (signature != 0x28 && signature != 0x29) return false;
    const uint16_t total16 = bytes::Le16(s, boot::kTotalSectors16);
    out = {VolumeStampKind::Fat, bytes::Le32(s, ext + boot::kSerialAfterSignature),
           total16 != 0 ? total16 : bytes::Le32(s, boot::kTotalSectors32)};
    return true;
}

}  // namespace

VolumeStamp StampOfFirstSector(std::span<const uint8_t> sector) {
    if (sector.size() < 512) return {VolumeStampKind::Unreadable, 0, 0};
    const std::span<const uint8_t> s = sector.first(512);
    const bool signed55AA = s[boot::kSignature] == 0x55 && s[boot::kSignature + 1] == 0xAA;
    if (signed55AA && OemIs(s, "NTFS    "))
        return {VolumeStampKind::Ntfs, bytes::Le64(s, boot::kNtfsSerial), bytes::Le64(s, boot::kNtfsTotalSectors)};
    if (signed55AA && OemIs(s, "EXFAT   "))
        return {VolumeStampKind::Exfat, bytes::Le32(s, boot::kExfatSerial), bytes::Le64(s, boot::kExfatVolumeLength)};
    VolumeStamp fat;
    if (signed55AA && FatStamp(s, fat)) return fat;
    return {VolumeStampKind::Sector, Crc32(s), 0};
}

VolumeStamp VolumeStampOf(std::span<const uint8_t> header) {
    if (header.size() < kScanInfoHeaderSize) return {};
    // A kind this program does not write is kept as it is: it matches no
    // volume, so a damaged stamp refuses the load rather than passing it.
    return {static_cast<VolumeStampKind>(header[hdr::kVolumeStampKind]), bytes::Le64(header, hdr::kVolumeStampSerial),
            bytes::Le64(header, hdr::kVolumeStampSectors)};
}

void PutVolumeStamp(std::span<uint8_t> header, const VolumeStamp& stamp) {
    if (header.size() < kScanInfoHeaderSize) return;
    header[hdr::kVolumeStampKind] = static_cast<uint8_t>(stamp.kind);
    bytes::PutLe64(header, hdr::kVolumeStampSerial, stamp.serial);
    bytes::PutLe64(header, hdr::kVolumeStampSectors, stamp.sectors);
}

bool StampsMatch(const VolumeStamp& saved, const VolumeStamp& now) {
    if (now.kind == VolumeStampKind::Unreadable) return saved.kind == VolumeStampKind::Unreadable;
    if (saved.kind == VolumeStampKind::None || saved.kind == VolumeStampKind::Unreadable) return true;
    return saved == now;
}

}  // namespace morvane
