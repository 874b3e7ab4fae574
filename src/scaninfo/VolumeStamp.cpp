/*
 * Reduces the source of a scan to a few comparable values, keeps them in fixed header fields, and
 * compares them with what the source gives later. A stamp is computed from sector bytes, written
 * by a Put function, read back by its matching Of function and judged by StampsMatch or
 * RaidSetsMatch. Digests of sampled data cover what one sector cannot show: RAID members, whole
 * disks and listed files. Each digest depends on the order and width of the bytes fed to it, so
 * changing either makes values already saved stop matching.
 */
#include "scaninfo/VolumeStamp.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "device/DriveRecords.h"
#include "formats/BootSector.h"
#include "formats/ClusterSize.h"
#include "formats/ExfatBootSector.h"
#include "formats/FatBootSector.h"
#include "platform/ByteReader.h"
#include "platform/Crc32.h"
#include "scan/EngineDispatch.h"
#include "scan/ItemData.h"
#include "scaninfo/ScanInfoFormat.h"

namespace morvane {

namespace {

namespace hdr = scaninfo_header;

// A FAT boot sector with an extended BPB (the one that carries the volume id).
bool FatStamp(std::span<const uint8_t> s, VolumeStamp& out) {
    // The caller checks the boot signature, but an MBR ends in the same two bytes, so the BPB
    // itself must also be plausible. out is written only on success.
    const fatboot::Bpb bpb = fatboot::ReadBpb(s);
    if (!fatboot::IsSectorSize(bpb.bytesPerSector)) return false;
    if (!IsClusterSize(bpb.sectorsPerCluster) || bpb.fatCount == 0) return false;
    // FAT32 keeps its extended fields further into the sector than FAT12 and FAT16, so the serial
    // is read relative to the signature byte that was found.
    const size_t ext = bpb.ExtSignatureAt();
    const uint8_t signature = bytes::U8(s, ext);
    if (signature != 0x28 && signature != 0x29) return false;
    out = {VolumeStampKind::Fat, bytes::Le32(s, ext + fatboot::kSerialAfterSignature), bpb.TotalSectors()};
    return true;
}

}  // namespace

// The result is never None: a readable sector without a recognised file system, a blank one
// included, gets its CRC-32. A stored None can therefore only mean that nothing was recorded.
VolumeStamp StampOfFirstSector(std::span<const uint8_t> sector) {
    if (sector.size() < 512) return {VolumeStampKind::Unreadable, 0, 0};
    // Only the first 512 bytes count, so a longer read of the same place gives the same stamp.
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
    // A short header yields kind None, which StampsMatch treats as a file without a stamp. On the
    // normal path the return below names three members only, so at, volumeStart and volumeSectors
    // stay zero.
    if (header.size() < kScanInfoHeaderSize) return {};
    // A kind this program does not write is kept as it is: it matches no
    // volume, so a damaged stamp refuses the load rather than passing it.
    return {static_cast<VolumeStampKind>(header[hdr::kVolumeStampKind]), bytes::Le64(header, hdr::kVolumeStampSerial),
            bytes::Le64(header, hdr::kVolumeStampSectors)};
}

// Stores kind, serial and sectors only. The placement of a lost volume is dropped here and
// survives only through PutLostVolumeStamp.
void PutVolumeStamp(std::span<uint8_t> header, const VolumeStamp& stamp) {
    if (header.size() < kScanInfoHeaderSize) return;
    header[hdr::kVolumeStampKind] = static_cast<uint8_t>(stamp.kind);
    bytes::PutLe64(header, hdr::kVolumeStampSerial, stamp.serial);
    bytes::PutLe64(header, hdr::kVolumeStampSectors, stamp.sectors);
}

VolumeStamp LostVolumeStampOf(std::span<const uint8_t> header) {
    if (header.size() < kScanInfoHeaderSize) return {};
    // The values follow the member order of VolumeStamp, so reordering that struct would silently
    // swap fields. A header with these bytes all zero gives a stamp equal to a default one.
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
    // The fields are packed without padding, the serial taking bytes 267 to 274, so each is
    // written bytewise and not through a struct copy.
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
    // This range test must stay last: NTFS and exFAT codes have been answered above, whatever
    // their numeric values.
    if (fsCode <= FS_CODE_FAT32) return VolumeStampKind::Fat;
    return VolumeStampKind::None;
}

}  // namespace

// Tries the places in falling order of proof: boot sector, backup, inferred structure, then the
// plain first sector. The chosen offset goes into at, so that a load can read the same sector
// again.
VolumeStamp StampOfLostVolume(const VolumeDetail& volume, uint64_t start, const SectorAtOffset& read) {
    const VolumeStampKind own = BootStampKind(volume.fsCode);
    // The boot sector, then its backup copy.
    std::vector<uint64_t> bootAt{0};
    if (own == VolumeStampKind::Ntfs && volume.sectorCount != 0) {
        // The count serves as an offset: a sectorCount of 1000 puts the backup at offset 1000,
        // because the NTFS total leaves out the sector holding the copy.
        bootAt.push_back(volume.sectorCount);
    } else if (own == VolumeStampKind::Exfat) {
        // Sector 12 of the volume's own sectors, of 512 to 4096 bytes.
        bootAt.insert(bootAt.end(), std::begin(exfatboot::kBackupBootSectors512),
                      std::end(exfatboot::kBackupBootSectors512));
    } else if (volume.fsCode == FS_CODE_FAT32) {
        bootAt.push_back(fatboot::kFat32BackupBootSector);
    }

    // This stamp is both the first candidate in the loop and the fallback when nothing better is
    // found, with at still zero.
    VolumeStamp stamp = StampOfFirstSector(read(0));
    bool taken = false;
    for (const uint64_t at : bootAt) {
        const VolumeStamp boot = at == 0 ? stamp : StampOfFirstSector(read(at));
        // The kind must be that of the expected file system. An NTFS boot sector left at the start
        // of a lost FAT volume is passed over, since its serial belongs to another volume.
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
            // An unreadable inferred sector must not replace the first sector's stamp, which may
            // still identify the volume.
            if (inferred.kind != VolumeStampKind::Unreadable) {
                stamp = inferred;
                stamp.at = inferredFrom;
            }
        }
    }
    // Set last because stamp may have been replaced as a whole above, which would have reset both
    // fields to zero.
    stamp.volumeStart = start;
    stamp.volumeSectors = volume.sectorCount;
    return stamp;
}

bool StampsMatch(const VolumeStamp& saved, const VolumeStamp& now) {
    // A lost-volume stamp holds for the volume at that start and size only.
    if (saved.at != now.at || saved.volumeStart != now.volumeStart || saved.volumeSectors != now.volumeSectors)
        return false;
    // This test must come before the next one. Otherwise a file without a stamp, or one saved as
    // Unreadable, would accept a sector that cannot be read now in the first case too.
    if (now.kind == VolumeStampKind::Unreadable) return saved.kind == VolumeStampKind::Unreadable;
    if (saved.kind == VolumeStampKind::None || saved.kind == VolumeStampKind::Unreadable) return true;
    return saved.kind == now.kind && saved.serial == now.serial && saved.sectors == now.sectors;
}

namespace {

// A running CRC-32 fed field by field.
class Digest {
public:
    void Byte(uint8_t b) { Bytes(std::span<const uint8_t>(&b, 1)); }
    // Always fed as eight little-endian bytes, so the digest does not depend on the byte order of
    // the machine.
    void U64(uint64_t v) {
        uint8_t b[8];
        bytes::PutLe64(std::span<uint8_t>(b), 0, v);
        Bytes(b);
    }
    void Bytes(std::span<const uint8_t> b) { m_crc = Crc32Update(m_crc, b); }
    // The final inversion is applied to a copy, so reading the value does not disturb the running
    // CRC. With nothing fed, it is 0.
    uint32_t Value() const { return ~m_crc; }

private:
    uint32_t m_crc = 0xFFFFFFFFu;
};

}  // namespace

std::optional<uint32_t> RaidContentDigest(std::span<const RaidMemberStamp> members) {
    Digest d;
    for (const RaidMemberStamp& m : members) {
        // A missing member leaves a single 0 byte, which keeps its position: A, missing, B differs
        // from A, B, missing. A present member adds 17 bytes, the mark and two 64-bit values.
        d.Byte(m.present ? 1 : 0);
        if (!m.present) continue;
        if (!m.content) return std::nullopt;
        d.U64(m.sectors);
        d.U64(*m.content);
    }
    return d.Value();
}

bool RaidSetsMatch(const RaidSetStamp& saved, const RaidSetStamp& now) {
    if (saved.level != now.level || saved.parityOrder != now.parityOrder || saved.parityRepeat != now.parityRepeat ||
        saved.members != now.members || saved.blockSectors != now.blockSectors ||
        saved.memberDigest != now.memberDigest)
        return false;
    // A file written before the content digest is checked as it was then; a
    // member that cannot be read everywhere now is not held against the set.
    return !saved.contentStamped || !now.contentStamped || saved.contentDigest == now.contentDigest;
}

std::optional<uint32_t> SampledDiskDigest(uint64_t sectors, const ReadOneSector& read) {
    Digest d;
    d.U64(sectors);
    // A size of zero gives a digest of the size alone; going on would make sectors - 1 wrap round.
    if (sectors == 0) return d.Value();
    const uint64_t count = std::min<uint64_t>(sectors, kSampledDiskSectors);
    std::array<uint8_t, 512> sector{};
    for (uint64_t i = 0; i < count; ++i) {
        // Evenly spread, the first and the last sector included; the product
        // is taken in two steps so that it never overflows.
        const uint64_t span = sectors - 1, steps = count > 1 ? count - 1 : 1;
        // For 2000 sectors, span is 1999 and steps 511, so the quotient is 3 and the remainder
        // 466. i = 2 gives 6 + 932 / 511 = 7, and i = 511 gives 1533 + 466 = 1999, the last
        // sector. Up to 512 sectors, each one is read once.
        const uint64_t at = span / steps * i + span % steps * i / steps;
        sector.fill(0);
        if (!read(at, sector)) return std::nullopt;
        d.Bytes(sector);
    }
    return d.Value();
}

std::optional<bool> GeometryAgreesWithBoot(std::span<const uint8_t> header, std::span<const uint8_t> sector) {
    if (header.size() < kScanInfoHeaderSize || sector.size() < 512) return std::nullopt;
    const BootSectorInfo boot = ClassifyBootSector(sector.first(512));
    if (!boot.signature) return std::nullopt;
    // The engine named by the header decides which fields are meaningful. None means that no
    // comparison was possible, while false means that a real boot sector disagrees.
    switch (EngineOfHeader(header)) {
    case EngineKind::Fat: {
        if (boot.fs != BootFs::Fat || !boot.fatPlausible) return std::nullopt;
        const FatBootInfo& f = boot.fat;
        const bool fat32 = f.fatKind == fatboot::kKindFat32;
        return header[hdr::kFatSectorsPerCluster] == f.sectorsPerCluster &&
               static_cast<int64_t>(bytes::Le32(header, hdr::kFatReservedSectors)) == f.reservedSectors &&
               bytes::Le32(header, hdr::kFatRootDirSectors) == f.rootDirSectors &&
               bytes::Le32(header, hdr::kFatLength) == f.sectorsPerFat &&
               (!fat32 || bytes::Le32(header, hdr::kRootCluster) == f.rootCluster);
    }
    case EngineKind::Exfat: {
        if (boot.fs != BootFs::Exfat || !boot.fullOemId) return std::nullopt;
        const exfatboot::Boot& e = boot.exfat;
        // In 512-byte units, as the header counts them; the heap where the
        // header records the one the scan read by.
        const uint32_t heap = bytes::Le32(header, hdr::kExfatHeapOffset);
        // A cluster size of zero is refused first, as it would otherwise agree with a zero header
        // field.
        return e.Sectors512PerCluster() != 0 &&
               bytes::Le16(header, hdr::kSectorsPerCluster16) == e.Sectors512PerCluster() &&
               bytes::Le32(header, hdr::kExfatFatOffset) == e.FatOffset512() &&
               bytes::Le32(header, hdr::kFatLength) == e.FatLength512() &&
               bytes::Le32(header, hdr::kExfatClusterCount) == e.clusterCount &&
               bytes::Le32(header, hdr::kRootCluster) == e.rootCluster && (heap == 0 || heap == e.HeapOffset512());
    }
    case EngineKind::Ntfs: {
        if (boot.fs != BootFs::Ntfs || !boot.fullOemId) return std::nullopt;
        const ntfsboot::Boot& n = boot.ntfs;
        // In 512-byte sectors, as the header counts them.
        const uint64_t clusterSectors = n.ClusterBytes() / 512;
        // Turns a cluster number into a sector: with 4096-byte clusters, cluster 100 is sector
        // 800. The bound is tested before multiplying, so a damaged cluster number cannot wrap to
        // a plausible sector.
        const auto sectorOf = [&](uint64_t cluster) {
            return clusterSectors != 0 && cluster <= UINT64_MAX / clusterSectors ? cluster * clusterSectors : 0;
        };
        return clusterSectors != 0 && bytes::Le16(header, hdr::kSectorsPerCluster16) == clusterSectors &&
               bytes::Le64(header, hdr::kMftSector) == sectorOf(n.mftCluster) &&
               bytes::Le64(header, hdr::kMftMirrSector) == sectorOf(n.mftMirrCluster);
    }
    }
    return std::nullopt;
}

void ListedFileSample::Offer(const FoundItem& item) {
    // Files with data only: folders, view nodes and empty files read nothing.
    if (item.attr == 0 || IsFolder(item) || item.size == 0) return;
    // m_seen counts only files that passed the filter above, so folders and empty files do not
    // shift the choice.
    if (m_seen++ % m_stride != 0) return;
    m_kept.push_back(item);
    if (m_kept.size() < 2 * kListedSampleFiles) return;
    // Keep every other one: those at multiples of the doubled stride.
    size_t out = 0;
    // After 64 files, numbers 0, 2, ... 62 remain and the stride becomes 2, so file 64 is the next
    // one kept. Entry k is thus always file k times the stride.
    for (size_t i = 0; i < m_kept.size(); i += 2) m_kept[out++] = m_kept[i];
    m_kept.resize(out);
    m_stride *= 2;
}

std::optional<uint32_t> ListedContentDigest(std::span<const FoundItem> files, ItemDataReader& reader) {
    Digest d;
    std::array<uint8_t, 512> sector{};
    for (const FoundItem& item : files) {
        const ItemLayout layout = reader.Layout(item, false);
        // The kind goes in for each file, so one without a readable location still leaves its mark
        // in the digest.
        d.Byte(static_cast<uint8_t>(layout.kind));
        if (layout.kind == ItemLayout::Kind::Resident) {
            // Resident bytes are fed at their real length, up to 512, without zero padding.
            d.Bytes(std::span<const uint8_t>(layout.resident).first(std::min<size_t>(layout.resident.size(), 512)));
            continue;
        }
        std::optional<uint64_t> first;
        // Only the first cluster matters here; for runs, those without a cluster on disk or with
        // zero length are skipped.
        if (layout.kind == ItemLayout::Kind::Clusters && !layout.clusters.empty()) first = layout.clusters.front();
        if (layout.kind == ItemLayout::Kind::Runs)
            for (const ItemRun& run : layout.runs)
                if (run.hasLcn && run.length != 0) {
                    first = run.lcn;
                    break;
                }
        if (!first) continue;
        sector.fill(0);
        if (!reader.ReadClusterSectors(*first, 0, 1, sector.data())) return std::nullopt;
        d.Bytes(sector);
    }
    return d.Value();
}

uint32_t RaidMemberDigest(std::span<const RaidMemberStamp> members, uint64_t extra) {
    std::vector<uint8_t> bytes;
    for (const RaidMemberStamp& m : members) {
        bytes.push_back(m.present ? 1 : 0);
        if (m.present) {
            bytes.insert(bytes.end(), m.identity.begin(), m.identity.end());
            // The zero byte ends the identity, so that its text cannot run into the data start
            // that follows.
            bytes.push_back(0);
            bytes::AppendLe64(bytes, m.dataStart);
        }
    }
    // The local vector does not hide the namespace: a name before :: is looked up among namespaces
    // and types only.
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
            bytes::Le32(header, hdr::kRaidMemberDigest),
            header[hdr::kRaidContentStamped] != 0,
            bytes::Le32(header, hdr::kRaidContentDigest)};
}

void PutRaidSetStamp(std::span<uint8_t> header, const RaidSetStamp& stamp) {
    if (header.size() < kScanInfoHeaderSize) return;
    header[hdr::kRaidContentStamped] = stamp.contentStamped ? 1 : 0;
    // Without a content stamp the digest field is written as 0, so a leftover value in the stamp
    // never reaches the header.
    bytes::PutLe32(header, hdr::kRaidContentDigest, stamp.contentStamped ? stamp.contentDigest : 0);
    header[hdr::kRaidLevel] = stamp.level;
    header[hdr::kRaidParityOrder] = stamp.parityOrder;
    header[hdr::kRaidParityRepeat] = stamp.parityRepeat;
    header[hdr::kRaidMemberCount] = stamp.members;
    bytes::PutLe32(header, hdr::kRaidBlockSectors, stamp.blockSectors);
    bytes::PutLe32(header, hdr::kRaidMemberDigest, stamp.memberDigest);
}

}  // namespace morvane
