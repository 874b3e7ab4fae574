#include "device/VolumeKind.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "formats/BootSector.h"
#include "formats/NtfsFixup.h"

namespace morvane {

namespace {

constexpr uint64_t kRecordSector = 512;

// count sectors of `scale` record sectors each as a value of T; 0 (unknown)
// when it does not fit.
template <class T>
T InRecordSectors(uint64_t count, uint64_t scale) {
    if (scale != 0 && count > std::numeric_limits<T>::max() / scale) return 0;
    return static_cast<T>(count * scale);
}

void SetName(VolumeKind& k, uint8_t fsCode) {
    k.fsCode = fsCode;
    k.fsName = fsCode == FS_CODE_FAT32   ? "FAT32"
               : fsCode <= FS_CODE_FAT16 ? "FAT"
               : fsCode == FS_CODE_EXFAT ? "exFAT"
               : fsCode == FS_CODE_NTFS  ? "NTFS"
                                         : "RAW";
}

// A FAT boot sector: the classifier took its parameter block, and the
// sector is laid out as one (a jump or 55 AA, a sector size FAT has, a count
// of FATs a volume may have: the lost-volume search's rule too).
bool IsFatBootSector(const BootSectorInfo& boot) {
    return boot.fs == BootFs::Fat && (boot.jump || boot.signature) && fatboot::IsSectorSize(boot.bpb.bytesPerSector) &&
           fatboot::StatesFatCount(boot.bpb.fatCount);
}

void FatGeometry(const BootSectorInfo& boot, VolumeKind& k) {
    k.sectorBytes = boot.sectorBytes;
    const FatBootInfo& info = boot.fat;
    const uint64_t scale = boot.sectorBytes / kRecordSector;
    const bool fat32 = info.fatKind == FAT_KIND_FAT32;
    SetName(k, info.fatKind);
    k.totalSectors = InRecordSectors<uint64_t>(boot.bpb.TotalSectors(), scale);
    k.sectorsPerCluster = InRecordSectors<uint8_t>(info.sectorsPerCluster, scale);
    k.sectorsPerFat = InRecordSectors<uint32_t>(info.sectorsPerFat, scale);
    k.reservedSectors = InRecordSectors<uint32_t>(static_cast<uint64_t>(std::max<int32_t>(info.reservedSectors, 0)),
                                                  scale);
    // The root directory's sectors are counted in 512-byte sectors already.
    k.rootDirSectors = fat32 ? 0 : info.rootDirSectors;
    k.rootCluster = fat32 ? info.rootCluster : 0;
}

void ExfatGeometry(const BootSectorInfo& boot, VolumeKind& k) {
    const exfatboot::Boot& b = boot.exfat;
    k.sectorBytes = static_cast<uint32_t>(b.UnitsPerSector() * kRecordSector);
    SetName(k, FS_CODE_EXFAT);
    k.totalSectors = b.VolumeLength512();
    k.sectorsPerFat = InRecordSectors<uint32_t>(b.FatLength512(), 1);
    k.reservedSectors = InRecordSectors<uint32_t>(b.FatOffset512(), 1);
    k.rootCluster = b.rootCluster;
    // Volume length / cluster count overstates the cluster size where the
    // heap does not fill the volume; the boot sector's own shift is exact
    // when it agrees with the heap's place and size.
    uint64_t spc = b.clusterCount != 0 ? b.VolumeLength512() / b.clusterCount : 0;
    if (b.HeapFits()) spc = b.Sectors512PerCluster();
    k.sectorsPerCluster = InRecordSectors<uint8_t>(spc, 1);
}

void NtfsGeometry(const BootSectorInfo& boot, VolumeKind& k) {
    k.sectorBytes = boot.sectorBytes;
    const ntfsboot::Boot& b = boot.ntfs;
    SetName(k, FS_CODE_NTFS);
    k.totalSectors = InRecordSectors<uint64_t>(b.totalSectors, boot.sectorBytes / kRecordSector);
    // Byte 13 in either form; 0 (unknown) when it names no cluster size.
    k.ntfsSectorsPerCluster = static_cast<uint16_t>(b.Sectors512PerCluster());
    k.mftSector = b.MftSector();
    k.mftMirrSector = b.MftMirrSector();
}

// The kind an MBR type byte names: FAT12, FAT16, FAT32 or NTFS (with the
// types Windows gives NTFS in dynamic and fault-tolerant sets); RAW else.
uint8_t KindOfPartitionType(uint8_t type) {
    switch (type) {
    case 0x01: return FS_CODE_FAT12;
    case 0x04:
    case 0x06:
    case 0x0E: return FS_CODE_FAT16;
    case 0x0B:
    case 0x0C: return FS_CODE_FAT32;
    case 0x07:
    case 0x42:
    case 0x86:
    case 0x87: return FS_CODE_NTFS;
    default: return FS_CODE_RAW;
    }
}

// The kind and geometry a boot sector gives; false when it is none.
bool FromBootSector(const BootSectorInfo& boot, VolumeKind& k) {
    if (boot.fs == BootFs::Ntfs) NtfsGeometry(boot, k);
    else if (boot.fs == BootFs::Exfat) ExfatGeometry(boot, k);
    else if (IsFatBootSector(boot)) FatGeometry(boot, k);
    else return false;
    k.fromBootSector = true;
    return true;
}

using Sector = std::array<uint8_t, kRecordSector>;

// The volume as the rule may read it: whole sectors, none past its known
// end, none whose byte offset overflows. Its sector 0 is the reader's sector
// base.
class VolumeReads {
public:
    VolumeReads(const VolumeSectorReader& read, uint64_t sectors, uint64_t base = 0)
        : m_read(read), m_sectors(sectors), m_base(base) {}
    bool Read(uint64_t sector, std::span<uint8_t> into) const {
        const uint64_t count = into.size() / kRecordSector;
        if (count == 0 || into.size() % kRecordSector != 0) return false;
        const uint64_t reach = std::numeric_limits<uint64_t>::max() / kRecordSector;
        if (m_base > reach) return false;
        const uint64_t limit = m_sectors != 0 ? std::min(m_sectors, reach - m_base) : reach - m_base;
        if (sector > limit || count > limit - sector) return false;
        return m_read(m_base + sector, into);
    }
    uint64_t Sectors() const { return m_sectors; }

private:
    const VolumeSectorReader& m_read;
    uint64_t m_sectors;
    uint64_t m_base;
};

// Sectors from the reader's sector `from` into `into`, at once, else one by
// one; a sector that cannot be read stays zeros.
void ReadEachSector(const VolumeSectorReader& read, uint64_t from, std::span<uint8_t> into) {
    if (read(from, into)) return;
    std::fill(into.begin(), into.end(), 0);
    for (size_t at = 0; at < into.size(); at += kRecordSector)
        if (!read(from + at / kRecordSector, into.subspan(at, kRecordSector)))
            std::fill_n(into.begin() + static_cast<std::ptrdiff_t>(at), kRecordSector, 0);
}

// Whether the FAT begins after the reserved sectors the boot sector states:
// entry 0, the media byte, then ones.
bool FatBegins(const VolumeReads& volume, const BootSectorInfo& boot, Sector& fat) {
    if (!IsFatBootSector(boot) || boot.fat.reservedSectors <= 0) return false;
    const uint64_t unit = boot.sectorBytes / kRecordSector;
    return volume.Read(static_cast<uint64_t>(boot.fat.reservedSectors) * unit, fat) && fat[0] == boot.bpb.media &&
           fat[1] == 0xFF && fat[2] == 0xFF;
}

// Whether an exFAT boot sector's FAT starts where it places it, or the boot
// region at `regionAt` (the main one at 0, the backup at 12 of its sectors)
// passes its checksum.
bool ExfatRegionHolds(const VolumeReads& volume, uint64_t regionAt, const BootSectorInfo& boot) {
    const exfatboot::Boot& b = boot.exfat;
    Sector fat{};
    if (b.fatOffset != 0 && volume.Read(b.FatOffset512(), fat) && exfatboot::IsFatStart(fat)) return true;
    const size_t sectorBytes = exfatboot::SectorBytes(b);
    std::vector<uint8_t> region((exfatboot::kChecksummedSectors + 1) * sectorBytes);
    return volume.Read(regionAt, region) && exfatboot::BootRegionChecksumHolds(region, sectorBytes);
}

// Whether an MFT record (a FILE record) lies at `sector`.
bool FileRecordAt(const VolumeReads& volume, uint64_t sector) {
    Sector s{};
    return sector != 0 && volume.Read(sector, s) && ntfs::IsFileRecordSignature(s);
}

// exFAT's backup boot sector at `at` (512-byte sectors): sector 12 of the
// sector size it states, and its region's checksum holds or the FAT starts
// where it places it.
bool ExfatCopyHolds(const VolumeReads& volume, uint64_t at, const BootSectorInfo& boot) {
    const exfatboot::Boot& b = boot.exfat;
    if (boot.fs != BootFs::Exfat || !b.SectorSizeStated() || b.BackupBootSector512() != at) return false;
    return ExfatRegionHolds(volume, at, boot);
}

// FAT32's backup boot sector at `at`: its byte 50 names that place (in the
// sectors it states), and the FAT after its reserved sectors begins with
// entry 0: the media byte, then ones (the top four bits of the 32-bit entry
// are not the entry's).
bool Fat32CopyHolds(const VolumeReads& volume, uint64_t at, const BootSectorInfo& boot,
                    std::span<const uint8_t> sector) {
    if (!IsFatBootSector(boot) || boot.fat.fatKind != FAT_KIND_FAT32) return false;
    const uint64_t unit = boot.sectorBytes / kRecordSector;
    if (bytes::Le16(sector, fatboot::kBackupBootSector32) * unit != at) return false;
    Sector fat{};
    return FatBegins(volume, boot, fat) && (fat[3] & 0x0F) == 0x0F;
}

// NTFS's backup boot sector at `at`, the last whole sector of the size it
// states: its total sectors end the volume there, and its $MFT or $MFTMirr
// record lies where it places them.
bool NtfsCopyHolds(const VolumeReads& volume, uint64_t at, const BootSectorInfo& boot) {
    if (boot.fs != BootFs::Ntfs) return false;
    const ntfsboot::Boot& b = boot.ntfs;
    const uint64_t unit = b.SectorBytes() / kRecordSector;
    if (b.totalSectors > std::numeric_limits<uint64_t>::max() / unit || b.totalSectors * unit != at) return false;
    return FileRecordAt(volume, b.MftSector()) || FileRecordAt(volume, b.MftMirrSector());
}

// Whether a kind is the one an MBR type names (type 7 is exFAT's too).
bool TypeNames(uint8_t fsCode, uint8_t partitionType) {
    const uint8_t byType = KindOfPartitionType(partitionType);
    return fsCode == byType || (fsCode == FS_CODE_EXFAT && byType == FS_CODE_NTFS);
}

// The kind a backup boot sector gives where the first sector gives none:
// exFAT's and FAT32's copies near the start for each sector size, and NTFS's
// at the end of a volume of known length. Where copies of two file systems
// hold (a volume formatted again over another), the one the partition type
// names is taken, else the first found.
bool FromBackupBootSector(const VolumeReads& volume, uint8_t partitionType, VolumeKind& k) {
    std::vector<VolumeKind> found;
    const auto tryAt = [&](uint64_t at, auto holds) {
        Sector s{};
        if (!volume.Read(at, s)) return;
        const BootSectorInfo boot = ClassifyBootSector(s);
        VolumeKind copy;
        if (!holds(boot, s) || !FromBootSector(boot, copy)) return;
        copy.bootSectorAt = at;
        found.push_back(copy);
    };
    for (const uint64_t at : exfatboot::kBackupBootSectors512)
        tryAt(at, [&](const BootSectorInfo& b, const Sector&) { return ExfatCopyHolds(volume, at, b); });
    for (const uint64_t unit : {1, 2, 4, 8}) {
        const uint64_t at = fatboot::kFat32BackupBootSector * unit;
        tryAt(at, [&](const BootSectorInfo& b, const Sector& s) { return Fat32CopyHolds(volume, at, b, s); });
    }
    for (const uint64_t unit : {1, 2, 4, 8}) {
        if (volume.Sectors() < 2 * unit) break;
        const uint64_t at = (volume.Sectors() / unit - 1) * unit;
        tryAt(at, [&](const BootSectorInfo& b, const Sector&) { return NtfsCopyHolds(volume, at, b); });
    }
    if (found.empty()) return false;
    const auto named = std::find_if(found.begin(), found.end(),
                                    [&](const VolumeKind& c) { return TypeNames(c.fsCode, partitionType); });
    k = named != found.end() ? *named : found.front();
    return true;
}

// Whether the volume of a boot sector found away from where its entry puts
// it holds what the boot sector places: NTFS its $MFT and $MFTMirr records,
// exFAT and FAT their FAT (a boot region's checksum holds for its backup
// copy as well, so it does not tell where the volume starts).
bool MovedVolumeHolds(const VolumeReads& volume, const BootSectorInfo& boot) {
    if (boot.fs == BootFs::Ntfs)
        return FileRecordAt(volume, boot.ntfs.MftSector()) && FileRecordAt(volume, boot.ntfs.MftMirrSector());
    Sector fat{};
    if (boot.fs == BootFs::Exfat)
        return boot.exfat.fatOffset != 0 && volume.Read(boot.exfat.FatOffset512(), fat) && exfatboot::IsFatStart(fat);
    return FatBegins(volume, boot, fat);
}

// Where a boot sector puts its volume's start, sectors before it: 0 for the
// volume's first sector; for its backup copy, the copy's place (exFAT's
// sector 12, FAT32's byte 50, NTFS's total sectors at the volume's end).
std::vector<uint64_t> BootSectorPlaces(const BootSectorInfo& boot) {
    std::vector<uint64_t> places;
    if (boot.fs == BootFs::Ntfs) {
        const uint64_t unit = boot.ntfs.SectorBytes() / kRecordSector;
        places.push_back(0);
        if (boot.signature && boot.ntfs.totalSectors <= std::numeric_limits<uint64_t>::max() / unit)
            places.push_back(boot.ntfs.totalSectors * unit);
    } else if (boot.fs == BootFs::Exfat) {
        places.push_back(0);
        if (boot.exfat.SectorSizeStated()) places.push_back(boot.exfat.BackupBootSector512());
    } else if (IsFatBootSector(boot)) {
        places.push_back(0);
        const uint64_t backup = fatboot::NamedBackupBootSector512(boot.bpb);
        if (boot.fat.fatKind == FAT_KIND_FAT32 && backup != 0) places.push_back(backup);
    }
    return places;
}

// Sector i of sectors read one after the other.
std::span<const uint8_t> SectorOf(const std::vector<uint8_t>& sectors, uint64_t i) {
    return std::span<const uint8_t>(sectors).subspan(static_cast<size_t>(i) * kRecordSector, kRecordSector);
}

// Takes the volume that a boot sector at read's sector `at` places (as its
// first sector, or as a copy when `copies`), where that volume starts at
// most `slack` sectors from the entry's first sector (read's sector
// `before`) and holds what the boot sector places: its kind, the volume's
// start moved there.
bool TakeMovedVolume(const VolumeSectorReader& read, uint64_t before, uint64_t volumeSectors, uint64_t slack,
                     const BootSectorInfo& boot, uint64_t at, bool copies, VolumeKind& k) {
    for (const uint64_t place : BootSectorPlaces(boot)) {
        if ((place != 0) != copies || place > at) continue;
        const uint64_t start = at - place;
        if (start + slack < before || start > before + slack) continue;
        if (!MovedVolumeHolds(VolumeReads(read, volumeSectors, start), boot) || !FromBootSector(boot, k)) continue;
        k.bootSectorAt = place;
        k.startShift = static_cast<int64_t>(start) - static_cast<int64_t>(before);
        return true;
    }
    return false;
}

// A boot sector near the first sector of a table entry (the entry's volume
// starting `before` sectors into read), or an NTFS backup boot sector near
// the entry's end, that puts its volume's start at most kVolumeStartSlack
// sectors from the entry's first sector, where that volume holds what it
// places: its kind, the volume's start moved there. The nearest sector is
// taken, the one before the entry's first sector first; a volume's first
// sector before a backup copy.
bool FromNearbyBootSector(const VolumeSectorReader& read, uint64_t before, uint64_t volumeSectors, VolumeKind& k) {
    const auto take = [&](std::span<const uint8_t> sector, uint64_t at, bool copies) {
        return TakeMovedVolume(read, before, volumeSectors, kVolumeStartSlack, ClassifyBootSector(sector), at, copies,
                               k);
    };
    std::vector<uint8_t> head((before + kVolumeStartSlack + 1) * kRecordSector);
    ReadEachSector(read, 0, head);
    for (const bool copies : {false, true}) {
        for (uint64_t distance = copies ? 0 : 1; distance <= kVolumeStartSlack; ++distance) {
            if (distance <= before && take(SectorOf(head, before - distance), before - distance, copies)) return true;
            if (distance != 0 && take(SectorOf(head, before + distance), before + distance, copies)) return true;
        }
    }
    // NTFS keeps its copy in its last sector (of 512 bytes or of 4 KiB).
    constexpr uint64_t kLastSector4K = 8;
    if (volumeSectors <= kLastSector4K + kVolumeStartSlack) return false;
    const uint64_t from = before + volumeSectors - kLastSector4K - kVolumeStartSlack;
    std::vector<uint8_t> tail((kLastSector4K + 2 * kVolumeStartSlack) * kRecordSector);
    ReadEachSector(read, from, tail);
    for (uint64_t i = 0; i < tail.size() / kRecordSector; ++i) {
        const std::span<const uint8_t> sector = SectorOf(tail, i);
        if (ClassifyBootSector(sector).fs == BootFs::Ntfs && take(sector, from + i, true)) return true;
    }
    return false;
}

// An NTFS volume further from its table entry than FromNearbyBootSector
// looks: its boot sector at most kVolumeFarSlack sectors from the entry's
// first sector (read's sector `before`), else its backup copy as far from
// the entry's end, where the volume holds its $MFT and $MFTMirr records
// where the boot sector places them. The nearest is taken.
bool FromFarNtfsBootSector(const VolumeSectorReader& read, uint64_t before, uint64_t volumeSectors, VolumeKind& k) {
    // The volume an NTFS boot sector at `at` (read's numbers) places.
    const auto take = [&](std::span<const uint8_t> sector, uint64_t at, bool copy) {
        const BootSectorInfo boot = ClassifyBootSector(sector);
        return boot.fs == BootFs::Ntfs &&
               TakeMovedVolume(read, before, volumeSectors, kVolumeFarSlack, boot, at, copy, k);
    };
    const uint64_t span = before + kVolumeFarSlack + 1;
    std::vector<uint8_t> head(span * kRecordSector);
    ReadEachSector(read, 0, head);
    for (uint64_t distance = 0; distance <= kVolumeFarSlack; ++distance) {
        if (distance <= before && take(SectorOf(head, before - distance), before - distance, false)) return true;
        if (distance != 0 && take(SectorOf(head, before + distance), before + distance, false)) return true;
    }
    // The copy in the last sector (of 512 bytes or of 4 KiB) of a volume
    // that ends as far from the entry's end.
    constexpr uint64_t kLastSector4K = 8;
    if (volumeSectors <= kLastSector4K + kVolumeFarSlack) return false;
    const uint64_t end = before + volumeSectors;
    const uint64_t from = end - kLastSector4K - kVolumeFarSlack;
    std::vector<uint8_t> tail((kLastSector4K + 2 * kVolumeFarSlack) * kRecordSector);
    ReadEachSector(read, from, tail);
    const uint64_t last = end - 1, past = from + tail.size() / kRecordSector;
    const auto takeAt = [&](uint64_t at) {
        return at >= from && at < past && take(SectorOf(tail, at - from), at, true);
    };
    for (uint64_t distance = 0; distance <= kVolumeFarSlack + kLastSector4K; ++distance) {
        if (takeAt(last - distance)) return true;
        if (distance != 0 && takeAt(last + distance)) return true;
    }
    return false;
}

// read with its sector 0 moved `shift` sectors on.
VolumeSectorReader Shifted(const VolumeSectorReader& read, uint64_t shift) {
    return [&read, shift](uint64_t sector, std::span<uint8_t> into) {
        return sector <= std::numeric_limits<uint64_t>::max() - shift && read(sector + shift, into);
    };
}

}  // namespace

VolumeKind VolumeKindAt(const VolumeSectorReader& read, uint8_t partitionType, uint64_t volumeSectors) {
    Sector boot{};
    const bool bootRead = read && read(0, boot);
    return VolumeKindOf(bootRead ? std::span<const uint8_t>(boot) : std::span<const uint8_t>(), partitionType, read,
                        volumeSectors);
}

VolumeKind VolumeKindNear(const VolumeSectorReader& read, uint64_t before, uint8_t partitionType,
                          uint64_t volumeSectors) {
    VolumeKind k;
    if (!read) {
        SetName(k, KindOfPartitionType(partitionType));
        return k;
    }
    const uint64_t far = std::min(before, kVolumeFarSlack);
    const VolumeSectorReader farRead = Shifted(read, before - far);
    const uint64_t near = std::min(far, kVolumeStartSlack);
    const VolumeSectorReader nearRead = Shifted(farRead, far - near);
    const VolumeReads entry(nearRead, volumeSectors, near);
    Sector boot{};
    if (FromBootSector(
            ClassifyBootSector(entry.Read(0, boot) ? std::span<const uint8_t>(boot) : std::span<const uint8_t>()), k))
        return k;
    if (FromBackupBootSector(entry, partitionType, k)) return k;
    k = VolumeKind{};
    if (FromNearbyBootSector(nearRead, near, volumeSectors, k)) return k;
    k = VolumeKind{};
    // Further only for an entry whose type may hold NTFS (a GPT entry's
    // type, 0 here, names none): every other partition of a disk without a
    // boot sector (a Linux one) would cost the reads.
    if ((partitionType == 0 || KindOfPartitionType(partitionType) == FS_CODE_NTFS) &&
        FromFarNtfsBootSector(farRead, far, volumeSectors, k))
        return k;
    k = VolumeKind{};
    SetName(k, KindOfPartitionType(partitionType));
    return k;
}

VolumeKind VolumeKindOf(std::span<const uint8_t> bootSector, uint8_t partitionType, const VolumeSectorReader& read,
                        uint64_t volumeSectors) {
    VolumeKind k;
    if (FromBootSector(ClassifyBootSector(bootSector), k)) return k;
    if (read && FromBackupBootSector(VolumeReads(read, volumeSectors), partitionType, k)) return k;
    SetName(k, KindOfPartitionType(partitionType));
    return k;
}

void ApplyVolumeKind(VolumeDetail& volume, const VolumeKind& kind) {
    volume.fsCode = kind.fsCode;
    volume.fsName = kind.fsName;
    volume.sectorsPerCluster = kind.sectorsPerCluster;
    volume.sectorsPerFat = kind.sectorsPerFat;
    volume.reservedSectors = kind.reservedSectors;
    volume.rootDirSectors = kind.rootDirSectors;
    volume.rootCluster = kind.rootCluster;
    volume.mftSector = kind.mftSector;
    volume.mftMirrSector = kind.mftMirrSector;
    volume.ntfsSectorsPerCluster = kind.ntfsSectorsPerCluster;
}

}  // namespace morvane
