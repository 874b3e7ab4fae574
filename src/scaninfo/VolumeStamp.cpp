#include "scaninfo/VolumeStamp.h"

#include <cstring>

#include "formats/ClusterSize.h"
#include "formats/ExfatBootSector.h"
#include "formats/FatBootSector.h"
#include "platform/ByteReader.h"
#include "platform/Crc32.h"

namespace morvane {

namespace {

namespace hdr = scaninfo_header;

// Boot sector fields the stamp is taken from.
namespace boot {
inline constexpr size_t kOemId = 3;  // 8 bytes
inline constexpr size_t kSignature = 510;  // 0x55 0xAA
// FAT: formats/FatBootSector.h
// NTFS
inline constexpr size_t kNtfsTotalSectors = 40;  // u64
inline constexpr size_t kNtfsSerial = 72;        // u64
// exFAT: formats/ExfatBootSector.h
}  // namespace boot

bool OemIs(std::span<const uint8_t> s, const char (&oem)[9]) {
    return std::memcmp(s.data() + boot::kOemId, oem, 8) == 0;
}

// A FAT boot sector with an extended BPB (the one that carries the volume id).
bool FatStamp(std::span<const uint8_t> s, VolumeStamp& out) {
    const fatboot::Bpb bpb = fatboot::ReadBpb(s);
    if (!fatboot::IsSectorSize(bpb.bytesPerSector)) return false;
    if (!IsClusterSize(bpb.sectorsPerCluster) || bpb.fatCount == 0) return false;
    const size_t ext = bpb.ExtSignatureAt();
    const uint8_t signature = bytes::U8(s, ext);
    if (signature != 0x28 && signature != 0x29) return false;
    out = {VolumeStampKind::Fat, bytes::Le32(s, ext + fatboot::kSerialAfterSignature), bpb.TotalSectors()};
    return true;
}

}  // namespace

VolumeStamp StampOfFirstSector(std::span<const uint8_t> sector) {
    if (sector.size() < 512) return {VolumeStampKind::Unreadable, 0, 0};
    const std::span<const uint8_t> s = sector.first(512);
    const bool signed55AA = s[boot::kSignature] == 0x55 && s[boot::kSignature + 1] == 0xAA;
    if (signed55AA && OemIs(s, "NTFS    "))
        return {VolumeStampKind::Ntfs, bytes::Le64(s, boot::kNtfsSerial), bytes::Le64(s, boot::kNtfsTotalSectors)};
    if (signed55AA && exfatboot::HasOemId(s, true)) {
        const exfatboot::Boot exfat = exfatboot::ReadBoot(s);
        return {VolumeStampKind::Exfat, exfat.serial, exfat.volumeLength};
    }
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
