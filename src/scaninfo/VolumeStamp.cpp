#include "scaninfo/VolumeStamp.h"

#include "device/DriveRecords.h"
#include "formats/BootSector.h"
#include "formats/ClusterSize.h"
#include "formats/ExfatBootSector.h"
#include "formats/FatBootSector.h"
#include "platform/ByteReader.h"
#include "platform/Crc32.h"

namespace morvane {

namespace {

namespace hdr = scaninfo_header;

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
    const BootSectorInfo boot = ClassifyBootSector(s);
    if (boot.signature && boot.fullOemId && boot.fs == BootFs::Ntfs)
        return {VolumeStampKind::Ntfs, boot.ntfs.serial, boot.ntfs.totalSectors};
    if (boot.signature && boot.fullOemId && boot.fs == BootFs::Exfat)
        return {VolumeStampKind::Exfat, boot.exfat.serial, boot.exfat.volumeLength};
    VolumeStamp fat;
    if (boot.signature && FatStamp(s, fat)) return fat;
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

VolumeStamp LostVolumeStampOf(std::span<const uint8_t> header) {
    if (header.size() < kScanInfoHeaderSize) return {};
    return {static_cast<VolumeStampKind>(header[hdr::kLostStampKind]),
            bytes::Le64(header, hdr::kLostStampSerial),
            bytes::Le64(header, hdr::kLostStampSectors),
            bytes::Le64(header, hdr::kLostStampAt),
            bytes::Le64(header, hdr::kLostVolumeStart),
            bytes::Le64(header, hdr::kLostVolumeSectors)};
}

void PutLostVolumeStamp(std::span<uint8_t> header, const VolumeStamp& stamp) {
    if (header.size() < kScanInfoHeaderSize) return;
    header[hdr::kLostStampKind] = static_cast<uint8_t>(stamp.kind);
    bytes::PutLe64(header, hdr::kLostStampSerial, stamp.serial);
    bytes::PutLe64(header, hdr::kLostStampSectors, stamp.sectors);
    bytes::PutLe64(header, hdr::kLostStampAt, stamp.at);
    bytes::PutLe64(header, hdr::kLostVolumeStart, stamp.volumeStart);
    bytes::PutLe64(header, hdr::kLostVolumeSectors, stamp.volumeSectors);
}

namespace {

// The stamp kind a boot sector of the file system gives (None for RAW).
VolumeStampKind BootStampKind(uint8_t fsCode) {
    if (IsNtfsFsCode(fsCode)) return VolumeStampKind::Ntfs;
    if (fsCode == FS_CODE_EXFAT) return VolumeStampKind::Exfat;
    if (fsCode <= FS_CODE_FAT32) return VolumeStampKind::Fat;
    return VolumeStampKind::None;
}

}  // namespace

VolumeStamp StampOfLostVolume(const VolumeDetail& volume, uint64_t start, const SectorAtOffset& read) {
    const VolumeStampKind own = BootStampKind(volume.fsCode);
    // The boot sector, then its backup copy.
    std::vector<uint64_t> bootAt{0};
    if (own == VolumeStampKind::Ntfs && volume.sectorCount != 0) bootAt.push_back(volume.sectorCount);
    else if (own == VolumeStampKind::Exfat) bootAt.push_back(exfatboot::kBackupBootSector);
    else if (volume.fsCode == FS_CODE_FAT32) bootAt.push_back(fatboot::kFat32BackupBootSector);

    VolumeStamp stamp = StampOfFirstSector(read(0));
    bool taken = false;
    for (const uint64_t at : bootAt) {
        const VolumeStamp boot = at == 0 ? stamp : StampOfFirstSector(read(at));
        if (own != VolumeStampKind::None && boot.kind == own) {
            stamp = boot;
            stamp.at = at;
            taken = true;
            break;
        }
    }
    if (!taken) {
        // No boot sector: what the deep search infers the volume from.
        const uint64_t inferredFrom = own == VolumeStampKind::Ntfs  ? volume.mftSector
                                      : own == VolumeStampKind::Fat ? volume.reservedSectors
                                                                    : 0;
        if (inferredFrom != 0) {
            const VolumeStamp inferred = StampOfFirstSector(read(inferredFrom));
            if (inferred.kind != VolumeStampKind::Unreadable) {
                stamp = inferred;
                stamp.at = inferredFrom;
            }
        }
    }
    stamp.volumeStart = start;
    stamp.volumeSectors = volume.sectorCount;
    return stamp;
}

bool StampsMatch(const VolumeStamp& saved, const VolumeStamp& now) {
    // A lost-volume stamp holds for the volume at that start and size only.
    if (saved.at != now.at || saved.volumeStart != now.volumeStart || saved.volumeSectors != now.volumeSectors)
        return false;
    if (now.kind == VolumeStampKind::Unreadable) return saved.kind == VolumeStampKind::Unreadable;
    if (saved.kind == VolumeStampKind::None || saved.kind == VolumeStampKind::Unreadable) return true;
    return saved.kind == now.kind && saved.serial == now.serial && saved.sectors == now.sectors;
}

uint32_t RaidMemberDigest(std::span<const RaidMemberStamp> members, uint64_t extra) {
    std::vector<uint8_t> bytes;
    for (const RaidMemberStamp& m : members) {
        bytes.push_back(m.present ? 1 : 0);
        if (m.present) {
            bytes.insert(bytes.end(), m.identity.begin(), m.identity.end());
            bytes.push_back(0);
            bytes::AppendLe64(bytes, m.dataStart);
        }
    }
    bytes::AppendLe64(bytes, extra);
    return Crc32(bytes);
}

RaidSetStamp RaidSetStampOf(std::span<const uint8_t> header) {
    if (header.size() < kScanInfoHeaderSize) return {};
    return {header[hdr::kRaidLevel],
            header[hdr::kRaidParityOrder],
            header[hdr::kRaidParityRepeat],
            header[hdr::kRaidMemberCount],
            bytes::Le32(header, hdr::kRaidBlockSectors),
            bytes::Le32(header, hdr::kRaidMemberDigest)};
}

void PutRaidSetStamp(std::span<uint8_t> header, const RaidSetStamp& stamp) {
    if (header.size() < kScanInfoHeaderSize) return;
    header[hdr::kRaidLevel] = stamp.level;
    header[hdr::kRaidParityOrder] = stamp.parityOrder;
    header[hdr::kRaidParityRepeat] = stamp.parityRepeat;
    header[hdr::kRaidMemberCount] = stamp.members;
    bytes::PutLe32(header, hdr::kRaidBlockSectors, stamp.blockSectors);
    bytes::PutLe32(header, hdr::kRaidMemberDigest, stamp.memberDigest);
}

}  // namespace morvane
