// The volume candidate checks of the lost-volume search: whether a real FAT,
// NTFS or exFAT volume starts at (or, through a backup boot sector, near) a
// candidate sector, and the lost-volume node for one that does. Also the
// duplicate test and the MFT record name reader.
#include "lostvol/LostVolumeSearch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "device/DriveRecords.h"
#include "device/VolumeKind.h"
#include "formats/ExfatBootSector.h"
#include "formats/FatBootSector.h"
#include "formats/NtfsAttributes.h"
#include "formats/NtfsBootSector.h"
#include "formats/NtfsFileName.h"
#include "formats/NtfsFixup.h"
#include "platform/ByteReader.h"

namespace morvane {

namespace {

using CheckSector = std::array<uint8_t, 512>;

// Attributes the record name reader passes over before it gives up.
constexpr int kMaxAttributesBeforeName = 29;
// a + b, or false when it would not fit in 64 bits.
bool CheckedAdd(uint64_t a, uint64_t b, uint64_t& out) {
    if (a > UINT64_MAX - b) return false;
    out = a + b;
    return true;
}

bool CheckedMul(uint64_t a, uint64_t b, uint64_t& out) {
    if (a != 0 && b > UINT64_MAX / a) return false;
    out = a * b;
    return true;
}

// The size cap: a volume never reaches past the end of the searched disk; a
// larger one keeps the sectors from its start to that end (its end sector
// keeps the relation to its count the record had).
void CapToDisk(const CThreadForSearchVolume& thread, VolumeDetail& v) {
    const uint64_t room = SectorsOnDisk(thread, v.startSector, UINT64_MAX);
    if (v.sectorCount <= room) return;
    const bool lastIncluded = v.sectorCount != 0 && v.endSector == v.startSector + v.sectorCount - 1;
    v.sectorCount = room;
    v.endSector = v.startSector + room - (lastIncluded && room != 0 ? 1 : 0);
}

VolumeDetail NewLostDetail(const CThreadForSearchVolume& thread, uint64_t start, uint8_t fsCode) {
    VolumeDetail v;
    v.diskByte = thread.DiskByte();
    v.startSector = start;
    v.fsCode = fsCode;
    return v;
}

// Whether the 1024 bytes at sector hold the "$MFT" record (the record of
// the MFT itself, or its mirror copy); a record that cannot be read whole
// does not.
bool IsMftRecordAt(CThreadForSearchVolume& thread, uint64_t sector) {
    std::array<uint8_t, 1024> record{};
    if (!thread.ReadSectors(sector, 2, record.data())) return false;
    if (!ntfs::IsFileRecordSignature(record)) return false;
    const std::optional<std::u16string> name = ReadMftRecordName(record);
    return name.has_value() && *name == u"$MFT";
}

// The $MFT record (then the $MFTMirr record) of an NTFS volume starting at
// start, with cluster size c and the boot sector's clusters.
bool NtfsVolumeRecordsAt(CThreadForSearchVolume& thread, uint64_t start, uint64_t c, uint64_t mftCluster,
                         uint64_t mirrCluster) {
    uint64_t rel = 0;
    uint64_t at = 0;
    if (CheckedMul(c, mftCluster, rel) && CheckedAdd(start, rel, at) && IsMftRecordAt(thread, at)) return true;
    return CheckedMul(c, mirrCluster, rel) && CheckedAdd(start, rel, at) && IsMftRecordAt(thread, at);
}

}  // namespace

std::optional<uint64_t> FatBootSectorTotal(const uint8_t* boot512, const FatBootInfo& info, uint64_t start,
                                           uint64_t sourceSectors) {
    const fatboot::Bpb bpb = fatboot::ReadBpb({boot512, fatboot::kSectorBytes});
    // In 512-byte units, as the search counts (the counts of info are in the
    // volume's own sectors; a total of 32 bits times 8 stays far inside 64).
    const uint64_t total = bpb.TotalSectors() * info.Units();
    if (total == 0 || !fatboot::StatesFatCount(bpb.fatCount) || info.sectorsPerCluster == 0 ||
        info.reservedSectors < 0) {
        return std::nullopt;
    }
    if (sourceSectors == 0 || start > sourceSectors || total > sourceSectors - start) return std::nullopt;
    const uint64_t system = FatDataStartSector(info);
    if (system >= total) return std::nullopt;
    const uint64_t clusters = (total - system) / info.SectorsPerCluster512();
    // FAT entries the table holds (12, 16 or 32 bits each), and one of its
    // sectors holds: a table is a whole number of sectors, which on large
    // sectors leaves room for many more clusters than a small volume has.
    const uint64_t entryBits = info.fatKind == FAT_KIND_FAT12 ? 12 : info.fatKind == FAT_KIND_FAT16 ? 16 : 32;
    const uint64_t entries = info.SectorsPerFat512() * fatboot::kSectorBytes * 8 / entryBits;
    const uint64_t perSector = uint64_t{info.sectorBytes} * 8 / entryBits;
    if (clusters == 0 || clusters + 2 > entries || (clusters + 2) * 2 + perSector <= entries) return std::nullopt;
    return total;
}

bool IsFatStart(const uint8_t* sector512) {
    return (sector512[0] == 0xF8 || sector512[0] == 0xF0) && sector512[1] == 0xFF && sector512[2] == 0xFF;
}

namespace {

// Whether a node is a lost volume the duplicate test counts: not a disk, not
// a volume the device map listed, not restored from scan information.
bool CountsAsLostVolume(const DriveNode& n) {
    switch (n.kind) {
    case NODE_FIXED_DISK:
    case NODE_REMOVABLE_DISK:
    case NODE_DISK_IMAGE:
    case NODE_REMOVABLE_IMAGE:
    case NODE_RAID_DRIVE:
    case NODE_REMOTE_DISK:
    case NODE_VOLUME:
    case NODE_RAID_VOLUME:
    case NODE_REMOTE_VOLUME: return false;
    default: break;
    }
    if (((n.flags & 0x0F) & NODE_FLAG_FROM_SCANINFO) != 0) return false;
    return n.Volume() != nullptr;
}

}  // namespace

SourceIdentity LostVolumeSource(uint8_t diskByte, const std::string& imagePath) {
    SourceIdentity id;
    id.driveByte = diskByte;
    // Drive byte 255 stands for every image file and for the RAID disk: the
    // image path tells them apart.
    if (diskByte == DISK_BYTE_LOST_IN_IMAGE && !imagePath.empty()) {
        id.fromImage = true;
        id.imagePath = imagePath;
    }
    return id;
}

SourceIdentity LostVolumeSource(const DriveNode& node) {
    const VolumeDetail* v = node.Volume();
    return LostVolumeSource(v != nullptr ? v->diskByte : 0, node.imagePath);
}

size_t KnownLostVolumes::KeyHash::operator()(const Key& k) const {
    // What SameDisk compares: the image path of an image file, else the drive byte.
    const uint8_t driveByte = k.source.fromImage ? 0 : k.source.driveByte;
    size_t h = std::hash<uint64_t>{}(k.start);
    h ^= (size_t{k.fsCode} << 8 | driveByte) * 0x9E3779B97F4A7C15ull;
    if (k.source.fromImage) h ^= std::hash<std::string>{}(k.source.imagePath) + 0x9E3779B9u + (h << 6) + (h >> 2);
    return h;
}

void KnownLostVolumes::Clear() {
    m_keys.clear();
    m_nodes.clear();
    m_tail = nullptr;
}

void KnownLostVolumes::CatchUp(DriveNode* head) {
    DriveNode* n = m_tail != nullptr ? m_tail->next : head;
    for (; n != nullptr; n = n->next) {
        m_tail = n;
        Add(*n);
    }
}

void KnownLostVolumes::StartAfter(DriveNode* tail) { m_tail = tail; }

void KnownLostVolumes::Add(DriveNode& node) {
    if (!CountsAsLostVolume(node)) return;
    const VolumeDetail* v = node.Volume();
    m_keys[Key{v->startSector, v->fsCode, LostVolumeSource(node)}].push_back(&node);
    m_nodes.push_back(&node);
}

bool KnownLostVolumes::Contains(uint8_t fsCode, uint64_t start, const SourceIdentity& source, uint64_t sectors) const {
    return Find(fsCode, start, source, sectors) != nullptr;
}

DriveNode* KnownLostVolumes::Find(uint8_t fsCode, uint64_t start, const SourceIdentity& source,
                                  uint64_t sectors) const {
    const auto it = m_keys.find(Key{start, fsCode, source});
    if (it == m_keys.end()) return nullptr;
    for (DriveNode* node : it->second) {
        const VolumeDetail* v = node->Volume();
        if (sectors == 0 || (v != nullptr && v->sectorCount == sectors)) return node;
    }
    return nullptr;
}

int IsKnownLostVolume(CThreadForSearchVolume& thread, uint8_t fsCode, uint64_t start, uint64_t sectors) {
    return thread.Known().Contains(fsCode, start, thread.FindsSource(), sectors) ? 1 : 0;
}

uint64_t SectorsOnDisk(const CThreadForSearchVolume& thread, uint64_t start, uint64_t total) {
    const uint64_t disk = thread.DiskSectorCount();
    const uint64_t room = start < disk ? disk - start : 0;
    return std::min(total, room);
}

uint64_t SizeKeyOf(const VolumeDetail& v) { return IsNtfsFsCode(v.fsCode) ? v.sectorCount : 0; }

int CheckFatCandidate(CThreadForSearchVolume& thread, const uint8_t* boot512, uint64_t sector, uint8_t kind) {
    FatBootInfo info;
    if (ClassifyFatBootSector(info, boot512) == 0) return 0;
    if (info.reservedSectors < 0) return 0;
    // The search counts 512-byte sectors; a volume formatted for larger ones
    // counts its fields in those (FatBootInfo's *512 helpers).
    const fatboot::Bpb bpb = fatboot::ReadBpb({boot512, fatboot::kSectorBytes});
    const uint64_t reserved = info.ReservedSectors512();
    // Whether the FAT begins where a volume starting at start keeps it.
    auto fatAfterReserved = [&](uint64_t start) {
        uint64_t fatSector = 0;
        if (!CheckedAdd(start, reserved, fatSector)) return false;
        CheckSector fat{};
        return thread.ReadSectors(fatSector, 1, fat.data()) && IsFatStart(fat.data());
    };
    // The volume starts at the candidate, or the candidate is the backup
    // copy of a FAT32 boot sector, which lies the sectors its field names
    // into the reserved area.
    uint64_t start = sector;
    if (!fatAfterReserved(start)) {
        const uint64_t named = fatboot::NamedBackupBootSector512(bpb);
        if (info.fatKind != FAT_KIND_FAT32 || named == 0 || named > sector) return 0;
        start = sector - named;
        if (!fatAfterReserved(start)) return 0;
    }
    if (IsKnownLostVolume(thread, info.fatKind, start) != 0) return 0;

    // A boot sector whose total disagrees with its own FAT (a damaged
    // cluster size or FAT size) is not believed over the other copy of a
    // FAT32 boot sector when that one agrees: the geometry comes from it.
    std::optional<uint64_t> total = FatBootSectorTotal(boot512, info, start, thread.m_llSectors);
    CheckSector other{};
    if (!total && info.fatKind == FAT_KIND_FAT32) {
        // The other copy: the primary, or the backup where its field names
        // it (else sector 6).
        const uint64_t otherAt = sector != start ? start : start + fatboot::BackupBootSector512(bpb);
        FatBootInfo otherInfo;
        if (thread.ReadSectors(otherAt, 1, other.data()) && ClassifyFatBootSector(otherInfo, other.data()) != 0 &&
            otherInfo.fatKind == FAT_KIND_FAT32 && otherInfo.reservedSectors == info.reservedSectors &&
            otherInfo.sectorBytes == info.sectorBytes) {
            if (const auto otherTotal = FatBootSectorTotal(other.data(), otherInfo, start, thread.m_llSectors)) {
                total = otherTotal;
                info = otherInfo;
            }
        }
    }

    const uint64_t entriesPerSector = info.fatKind == FAT_KIND_FAT12 ? 341 : info.fatKind == FAT_KIND_FAT16 ? 256 : 128;
    // 64-bit: a large FAT32 would overflow a 32-bit product. This estimate
    // (the data sectors the FAT can address, in 512-byte sectors) decides
    // whether the candidate is large enough to list; it leaves out the
    // reserved and FAT sectors, so the volume's size comes from its boot
    // sector where that agrees.
    const uint64_t estimate = info.SectorsPerCluster512() * info.SectorsPerFat512() * entriesPerSector;
    if (estimate <= 4096) return 0;
    const uint64_t size = total.value_or(estimate);
    uint64_t end = 0;
    if (!CheckedAdd(start, size - 1, end)) return 0;

    VolumeDetail v = NewLostDetail(thread, start, info.fatKind);
    v.sectorCount = size;
    v.endSector = end;
    // In 512-byte sectors too; 0 (unknown) where that does not fit the field.
    const uint64_t perFat = info.SectorsPerFat512();
    const uint64_t perCluster = info.SectorsPerCluster512();
    v.sectorsPerFat = perFat <= UINT32_MAX ? static_cast<uint32_t>(perFat) : 0;
    v.reservedSectors = static_cast<uint32_t>(reserved);
    v.rootDirSectors = info.rootDirSectors;
    v.sectorsPerCluster = perCluster <= UINT8_MAX ? static_cast<uint8_t>(perCluster) : 0;
    v.rootCluster = info.fatKind == FAT_KIND_FAT32 ? info.rootCluster : 0;
    v.fsName = info.fatKind == FAT_KIND_FAT32 ? "FAT32" : "FAT";
    v.sizeText = FormatSectorSize(size);
    CapToDisk(thread, v);
    AppendLostVolumeNode(thread, kind, std::move(v));
    return 1;
}

int CheckNtfsCandidate(const uint8_t* boot512, CThreadForSearchVolume& thread, uint64_t sector, uint8_t kind) {
    const ntfsboot::Boot boot = ntfsboot::ReadBoot({boot512, ntfsboot::kSectorBytes});
    // The search counts 512-byte sectors; a volume formatted for larger ones
    // counts its clusters and its size in those.
    const uint64_t c = boot.Sectors512PerCluster();  // 0 when byte 13 names no cluster size
    uint64_t total = 0;
    if (!CheckedMul(boot.totalSectors, boot.SectorBytes() / 512, total)) return 0;
    const uint64_t mftCluster = boot.mftCluster;
    const uint64_t mirrCluster = boot.mftMirrCluster;

    bool accepted = false;
    bool decided = false;  // a record test decided (accept or reject)
    uint64_t start = sector;

    // The backup boot sector at the volume's end matches: the volume starts here.
    uint64_t backupAt = 0;
    if (total != 0 && CheckedAdd(sector, total, backupAt)) {
        CheckSector backup{};
        if (thread.ReadSectors(backupAt, 1, backup.data()) && std::memcmp(backup.data(), boot512, 512) == 0 &&
            IsKnownLostVolume(thread, FS_CODE_NTFS, sector, SectorsOnDisk(thread, sector, total)) == 0) {
            accepted = true;
        }
    }
    // The volume's own $MFT or $MFTMirr record.
    if (!accepted && NtfsVolumeRecordsAt(thread, sector, c, mftCluster, mirrCluster)) {
        decided = true;
        accepted = IsKnownLostVolume(thread, FS_CODE_NTFS, sector, SectorsOnDisk(thread, sector, total)) == 0;
    }
    // The candidate is the backup boot sector at the end of a volume that
    // starts total sectors before it (at the disk's first sector, too).
    if (!accepted && !decided && total != 0 && sector >= total) {
        const uint64_t earlier = sector - total;
        if (NtfsVolumeRecordsAt(thread, earlier, c, mftCluster, mirrCluster) &&
            IsKnownLostVolume(thread, FS_CODE_NTFS, earlier, SectorsOnDisk(thread, earlier, total)) == 0) {
            accepted = true;
            start = earlier;
        }
    }
    if (!accepted) return 0;

    uint64_t end = 0;
    if (!CheckedAdd(start, total, end)) return 0;
    VolumeDetail v = NewLostDetail(thread, start, FS_CODE_NTFS);
    v.sectorCount = total;
    v.endSector = end;
    uint64_t rel = 0;
    v.mftSector = CheckedMul(c, mftCluster, rel) ? rel : 0;
    v.mftMirrSector = CheckedMul(c, mirrCluster, rel) ? rel : 0;
    v.ntfsSectorsPerCluster = static_cast<uint16_t>(c);
    v.fsName = "NTFS";
    CapToDisk(thread, v);
    v.sizeText = FormatSectorSize(v.sectorCount);
    AppendLostVolumeNode(thread, kind, std::move(v));
    return 1;
}

int CheckExfatCandidate(CThreadForSearchVolume& thread, const uint8_t* boot512, uint64_t sector, uint8_t kind) {
    // The volume's place and geometry in 512-byte sectors, whatever sector
    // size it states.
    const VolumeKind geometry = VolumeKindOf({boot512, 512});
    if (geometry.fsCode != FS_CODE_EXFAT) return 0;
    const uint32_t clusterCount = exfatboot::ReadBoot({boot512, 512}).clusterCount;

    CheckSector fat{};
    uint64_t start = sector;
    uint64_t fatSector = 0;
    const bool fatRead = CheckedAdd(sector, geometry.reservedSectors, fatSector) &&
                         thread.ReadSectors(fatSector, 1, fat.data());
    if (!fatRead || !IsFatStart(fat.data())) {
        // The candidate may be the backup boot sector of its volume.
        const uint64_t backup = exfatboot::ReadBoot({boot512, 512}).BackupBootSector512();
        if (sector < backup) return 0;
        start = sector - backup;
        if (!CheckedAdd(start, geometry.reservedSectors, fatSector)) return 0;
        if (!thread.ReadSectors(fatSector, 1, fat.data()) || !IsFatStart(fat.data())) return 0;
    }
    if (IsKnownLostVolume(thread, FS_CODE_EXFAT, start) != 0) return 0;
    if (clusterCount == 0) return 0;
    const uint64_t volumeLength = geometry.totalSectors;
    if (volumeLength == 0) return 0;
    // 64-bit: the cluster count of a large volume times its cluster size
    // overflows 32 bits. A cluster too large for the record's field is one
    // of a volume far larger than the least listed.
    const uint64_t clusterSectors = geometry.sectorsPerCluster != 0
                                        ? uint64_t{geometry.sectorsPerCluster} * clusterCount
                                        : volumeLength;
    if (clusterSectors <= 4096) return 0;
    uint64_t end = 0;
    if (!CheckedAdd(start, volumeLength - 1, end)) return 0;

    VolumeDetail v = NewLostDetail(thread, start, FS_CODE_EXFAT);
    ApplyVolumeKind(v, geometry);
    v.sectorCount = volumeLength;
    v.endSector = end;
    // The volume's size, as every list gives a volume's sectors (not the
    // size of its cluster heap).
    v.sizeText = FormatSectorSize(volumeLength);
    CapToDisk(thread, v);
    AppendLostVolumeNode(thread, kind, std::move(v));
    return 1;
}

std::optional<std::u16string> ReadMftRecordName(std::span<uint8_t, 1024> record) {
    constexpr size_t kRecord = 1024;
    // Update sequence: the saved words go back over the ends of both halves.
    if (!ntfs::ApplyFixup(record, ntfs::FixupRule::Lenient)) return std::nullopt;

    const std::span<const uint8_t> r(record.data(), kRecord);
    // The first $FILE_NAME among the first attributes, by the loose walk (a
    // name may end at the record's last byte).
    ntfs::LooseAttributeWalk walk(r, kMaxAttributesBeforeName);
    std::optional<size_t> at = walk.Next();
    while (at && r[*at] != ntfs::kAttrFileName) at = walk.Next();
    if (!at) return std::nullopt;
    size_t a = *at;
    if (a + 89 >= kRecord) return std::nullopt;
    if (r[a + 89] == ntfs::kNamespaceWin32) {
        // The Win32 name: taken from the attribute that follows, whatever
        // it starts with.
        a += bytes::Le16(r, a + ntfs::kAttrLength);
        if (a >= kRecord) return std::nullopt;
    }
    if (a + 90 >= kRecord) return std::nullopt;
    const size_t units = r[a + 88];
    if (units == 0) return std::nullopt;
    if (!bytes::Fits(kRecord, a + 90, units * 2)) return std::nullopt;
    std::u16string name(units, u'\0');
    for (size_t i = 0; i < units; ++i) name[i] = static_cast<char16_t>(bytes::Le16(r, a + 90 + 2 * i));
    return name;
}

}  // namespace morvane
