// A volume's label from its own structures. See VolumeLabel.h.
#include "device/VolumeLabel.h"

#include <algorithm>
#include <vector>

#include "device/DriveRecords.h"
#include "formats/ExfatBootSector.h"
#include "formats/ExfatDirectory.h"
#include "formats/FatBootSector.h"
#include "formats/FatDirectory.h"
#include "formats/NtfsAttributes.h"
#include "formats/NtfsBootSector.h"
#include "formats/NtfsFixup.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"

namespace morvane {

namespace {

constexpr uint32_t kNtfsVolumeName = 0x60;  // $VOLUME_NAME
constexpr uint64_t kNtfsVolumeRecord = 3;   // $Volume
constexpr size_t kMaxLabelUnits = 128;      // NTFS allows 128 UTF-16 units; the others fewer
// In 512-byte sectors: 4096 bytes, or 128 directory entries of 32 bytes. A label entry further on
// is not found.
constexpr uint64_t kRootSectorsRead = 8;    // the label entry is among the first entries
constexpr size_t kFatLabelField16 = 43, kFatLabelField32 = 71, kFatLabelBytes = 11;
constexpr uint8_t kFatAttrLongName = 0x0F, kFatAttrVolume = 0x08;
constexpr uint8_t kFatDeleted = 0xE5;
constexpr size_t kExfatLabelCount = 1, kExfatLabelText = 2, kExfatLabelUnits = 11;

// count sectors from `sector`, none of them past the volume's end.
std::vector<uint8_t> ReadSectors(const VolumeSectorReader& read, uint64_t sector, uint64_t count, uint64_t sectors) {
    // An empty result stands for every failure here, so callers test only for emptiness or let
    // their entry loop run zero times.
    if (!read || count == 0) return {};
    // Subtracting rather than adding keeps a huge sector number from wrapping around: with 1000
    // sectors, 8 from sector 996 are refused because 8 > 4. When the size is 0 (unknown), only the
    // reader can refuse.
    if (sectors != 0 && (sector >= sectors || count > sectors - sector)) return {};
    std::vector<uint8_t> out(static_cast<size_t>(count) * 512);
    if (!read(sector, out)) return {};
    return out;
}

std::string TrimEnd(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// units is an upper limit: the text ends at the first zero unit, yet the whole field must fit in
// bytes or nothing is returned.
std::string Utf16Field(std::span<const uint8_t> bytes, size_t at, size_t units) {
    if (!bytes::Fits(bytes, at, units * 2)) return {};
    size_t n = 0;
    while (n < units && bytes::Le16(bytes, at + 2 * n) != 0) ++n;
    return Utf8FromUtf16LeBytes(bytes.data() + at, n);
}

std::string NtfsLabel(std::span<const uint8_t, 512> boot, const VolumeSectorReader& read, uint64_t sectors) {
    const ntfsboot::Boot b = ntfsboot::ReadBoot(boot);
    const uint64_t recordBytes = b.RecordBytes();
    const uint64_t mft = b.MftSector();
    // The size limits keep the allocation small and make the record a whole number of 512-byte
    // sectors.
    if (mft == 0 || recordBytes < 1024 || recordBytes > 4096 || recordBytes % 512 != 0) return {};
    const uint64_t recordSectors = recordBytes / 512;
    if (mft > UINT64_MAX - kNtfsVolumeRecord * recordSectors) return {};
    // MFT records lie one after another, so with the MFT at sector 786432 and 1024-byte records,
    // record 3 starts at 786432 + 3 * 2 = 786438.
    std::vector<uint8_t> record = ReadSectors(read, mft + kNtfsVolumeRecord * recordSectors, recordSectors, sectors);
    // The fixup has to come before any attribute is parsed: on disk the last two bytes of each
    // 512-byte stretch hold a check value in place of the record's own data.
    if (record.empty() || !ntfs::ApplyFixup(record, ntfs::FixupRule::Verified)) return {};
    const std::optional<ntfs::AttributeRef> name = ntfs::Attributes(record).Find(kNtfsVolumeName);
    if (!name || bytes::U8(record, name->offset + ntfs::kAttrNonResident) != 0) return {};
    const size_t length = bytes::Le32(record, name->offset + ntfs::kAttrValueLength);
    const size_t value = name->offset + bytes::Le16(record, name->offset + ntfs::kAttrValueOffset);
    // The value must lie inside its attribute as well as inside the record, or bytes of the next
    // attribute could be taken for the name.
    if (length % 2 != 0 || length / 2 > kMaxLabelUnits || !bytes::Fits(record, value, length) ||
        value + length > name->offset + name->length)
        return {};
    return Utf8FromUtf16LeBytes(record.data() + value, length / 2);
}

std::string ExfatLabel(std::span<const uint8_t, 512> boot, const VolumeSectorReader& read, uint64_t sectors) {
    const exfatboot::Boot b = exfatboot::ReadBoot(boot);
    const uint64_t spc = b.Sectors512PerCluster();
    // Cluster numbers start at 2, so the last valid one is clusterCount + 1. Testing for less than
    // 2 first keeps the subtraction from wrapping.
    if (!b.HeapFits() || b.rootCluster < 2 || b.rootCluster - 2 >= b.clusterCount) return {};
    const uint64_t root = b.HeapOffset512() + (uint64_t{b.rootCluster} - 2) * spc;
    // The FAT chain is not followed, so the read stops at the end of the root's first cluster;
    // what lies behind it may belong to another file.
    const std::vector<uint8_t> dir = ReadSectors(read, root, std::min(spc, kRootSectorsRead), sectors);
    for (size_t at = 0; at + exfatdir::kEntrySize <= dir.size(); at += exfatdir::kEntrySize) {
        const uint8_t type = dir[at];
        if (type == exfatdir::kEndOfDirectory) break;
        if (type != exfatdir::kVolumeLabel) continue;
        // The clamp keeps the text inside its entry: 2 + 11 * 2 = 24 of 32 bytes.
        const size_t count = std::min<size_t>(dir[at + kExfatLabelCount], kExfatLabelUnits);
        return Utf16Field(std::span<const uint8_t>(dir).subspan(at, exfatdir::kEntrySize), kExfatLabelText, count);
    }
    return {};
}

std::string FatLabel(uint8_t fsCode, std::span<const uint8_t, 512> boot, const VolumeSectorReader& read,
                     uint64_t sectors) {
    const fatboot::Bpb b = fatboot::ReadBpb(boot);
    // The parameter block counts in the volume's own sectors, while the reader takes 512-byte
    // ones. With 4 KiB sectors the unit is 8, so 32 reserved sectors become 256.
    const uint64_t unit = fatboot::UnitsPerSector(b);
    const bool fat32 = fsCode == FS_CODE_FAT32;
    const uint64_t fatSectors = fat32 ? b.sectorsPerFat32 : b.sectorsPerFat16;
    const uint64_t spc = uint64_t{b.sectorsPerCluster} * unit;
    if (b.sectorsPerCluster != 0 && fatboot::StatesFatCount(b.fatCount)) {
        const uint64_t fatsEnd = (uint64_t{b.reservedSectors} + uint64_t{b.fatCount} * fatSectors) * unit;
        uint64_t root = fatsEnd;
        if (fat32) {
            const uint64_t rootRegion = fatboot::RootRegionUnits(b.rootEntries, fatboot::StatedSectorBytes(b));
            // On FAT32 the root is an ordinary cluster chain, placed from cluster 2 on; a root
            // cluster below 2 gives 0, which skips the directory read. On FAT12/16 the root
            // directory directly follows the FATs.
            root = b.rootCluster32 >= 2 ? fatsEnd + rootRegion + (uint64_t{b.rootCluster32} - 2) * spc : 0;
        }
        const std::vector<uint8_t> dir = root != 0 ? ReadSectors(read, root, kRootSectorsRead, sectors)
                                                   : std::vector<uint8_t>{};
        for (size_t at = 0; at + fatdir::kEntrySize <= dir.size(); at += fatdir::kEntrySize) {
            const uint8_t first = dir[at];
            if (first == 0) break;
            const uint8_t attr = dir[at + fatdir::kAttribute];
            // Long-name entries (0x0F) also have the 0x08 bit set, so they must be ruled out by
            // their exact value before the bit can mean a label.
            if (first == kFatDeleted || attr == kFatAttrLongName || (attr & kFatAttrVolume) == 0) continue;
            // The first label entry decides, even if it is blank; the boot sector's field is then
            // not consulted.
            return TrimEnd(Cp1252ToUtf8(
                std::string_view(reinterpret_cast<const char*>(dir.data() + at), fatdir::kShortNameBytes)));
        }
    }
    // No entry found: the boot sector's field, when it holds one.
    const size_t field = fat32 ? kFatLabelField32 : kFatLabelField16;
    const std::string label = TrimEnd(
        Cp1252ToUtf8(std::string_view(reinterpret_cast<const char*>(boot.data() + field), kFatLabelBytes)));
    // "NO NAME" is the usual filler for a volume without a label. The field is padded with blanks
    // to 11 bytes, so the comparison works only after trimming.
    return label == "NO NAME" ? std::string() : label;
}

}  // namespace

// The caller's fsCode alone picks the layout by which boot512 is read; a code not listed, RAW
// included, gives an empty label without reading anything.
std::string ReadVolumeLabel(uint8_t fsCode, std::span<const uint8_t, 512> boot512, const VolumeSectorReader& read,
                            uint64_t sectors) {
    switch (fsCode) {
    case FS_CODE_NTFS:
    case FS_CODE_NTFS_DYNAMIC:
    case FS_CODE_NTFS_FT:
    case FS_CODE_NTFS_FT2: return NtfsLabel(boot512, read, sectors);
    case FS_CODE_EXFAT: return ExfatLabel(boot512, read, sectors);
    case FS_CODE_FAT12:
    case FS_CODE_FAT16:
    case FS_CODE_FAT32: return FatLabel(fsCode, boot512, read, sectors);
    default: return {};
    }
}

}  // namespace morvane
