// The points a layout's volumes earn: the file-system structures named by
// each boot sector are looked for where the boot sector says they are, read
// through the virtual disk of the layout. A read that fails counts as zeros,
// except in the exFAT checks, where it earns nothing.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "formats/BootSector.h"
#include "formats/ExfatBootSector.h"
#include "formats/ExfatDirectory.h"
#include "formats/FatBootSector.h"
#include "formats/FatDirectory.h"
#include "formats/FatTable.h"
#include "formats/NtfsAttributes.h"
#include "formats/NtfsFileName.h"
#include "formats/NtfsFileRecord.h"
#include "formats/NtfsFixup.h"
#include "formats/NtfsRunList.h"
#include "platform/ByteReader.h"
#include "raid/RaidSearch.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane {

namespace {

constexpr size_t kPtsRatedVolumes = 3;
constexpr size_t kPtsSector = 512;

// Partition types read as FAT16.
constexpr std::array<uint8_t, 3> kPtsFat16Types = {0x06, 0x0E, 0x04};
// The FAT32 root-directory chain followed for the sub-directory test.
constexpr size_t kPtsMaxRootClusters = 65536;

// MFT records: the header, the attribute walk, the names and the run list
// are formats/ readers.
constexpr int kPtsMaxAttributes = 30;
// The first pair's fields are read whatever their widths.
constexpr ntfs::RunListRules kPtsAnyWidths{0, 15, 0, 15};

struct PtsContext {
    const VirtualRaidDisk& disk;
    const RaidWorkProgress* progress;
    bool Stopped() const { return progress && progress->Stopped(); }
    // bytes at sector of the virtual disk; false, and all zero, when the
    // read fails.
    bool Read(uint64_t sector, std::span<uint8_t> out) const {
        if (disk.ReadSectors(sector, out.data(), out.size())) return true;
        std::fill(out.begin(), out.end(), 0);
        return false;
    }
};

// a + b x c on sectors, nullopt when it does not fit 64 bits.
std::optional<uint64_t> PtsSectorAt(uint64_t a, uint64_t b, uint64_t c) {
    if (b != 0 && c > std::numeric_limits<uint64_t>::max() / b) return std::nullopt;
    const uint64_t product = b * c;
    if (a > std::numeric_limits<uint64_t>::max() - product) return std::nullopt;
    return a + product;
}

bool PtsNameIs(const std::optional<std::u16string>& name, const char* ascii) {
    if (!name) return false;
    const size_t len = std::strlen(ascii);
    if (name->size() != len) return false;
    for (size_t i = 0; i < len; ++i)
        if ((*name)[i] != static_cast<char16_t>(static_cast<unsigned char>(ascii[i]))) return false;
    return true;
}

int32_t PtsNtfs(const PtsContext& ctx, const RaidVolume& volume, const ntfsboot::Boot& boot) {
    // Byte 13 in either form, in sectors of the stated size counted in 512-byte
    // sectors; a code that names no cluster size places nothing.
    const uint64_t spc = boot.Sectors512PerCluster();
    if (spc == 0) return 0;
    // Record 1 follows record 0 by a record: 1 KiB, or 4 KiB on volumes of 4 KiB sectors.
    const uint64_t recordBytes = boot.RecordBytes();
    uint64_t recordSectors = 2;
    if (recordBytes >= kRaidMftRecordBytes && recordBytes <= ntfs::kMaxRecordSize && recordBytes % kPtsSector == 0)
        recordSectors = recordBytes / kPtsSector;
    int32_t points = 0;
    const auto mftSector = PtsSectorAt(volume.llStartSector, spc, boot.mftCluster);
    if (!mftSector) return 0;
    std::array<uint8_t, kRaidMftRecordBytes> record{};
    ctx.Read(*mftSector, record);
    if (std::memcmp(record.data(), ntfs::kFileMagic, ntfs::kMagicBytes) == 0 ||
        PtsNameIs(ReadRaidMftRecordName(record), "$MFT"))
        points += 2;

    if (*mftSector > std::numeric_limits<uint64_t>::max() - recordSectors) return points;
    ctx.Read(*mftSector + recordSectors, record);
    if (!PtsNameIs(ReadRaidMftRecordName(record), "$MFTMirr")) return points;
    points += 2;
    const std::optional<int64_t> run = ReadRaidFirstDataRun(record);
    if (!run || *run < 0) return points;
    const auto mirrorSector = PtsSectorAt(volume.llStartSector, spc, static_cast<uint64_t>(*run));
    if (!mirrorSector) return points;
    ctx.Read(*mirrorSector, record);
    if (std::memcmp(record.data(), ntfs::kFileMagic, ntfs::kMagicBytes) == 0 &&
        PtsNameIs(ReadRaidMftRecordName(record), "$MFT"))
        points += 2;
    return points;
}

// The FAT32 root directory holds a directory whose first cluster begins with "." and "..".
bool PtsFat32SubDirectory(const PtsContext& ctx, const RaidVolume& volume) {
    // In 512-byte units, whatever sector size byte 11 states; behind the FAT
    // copies byte 16 counts.
    const fatboot::Bpb bpb = fatboot::ReadBpb(volume.bootSector);
    const uint64_t units = fatboot::UnitsPerSector(bpb);
    const uint64_t spc = bpb.sectorsPerCluster * units;
    const uint64_t reserved = bpb.reservedSectors * units;
    const uint64_t sectorsPerFat = bpb.sectorsPerFat32 * units;
    if (spc == 0) return false;
    const uint64_t fatStart = volume.llStartSector + reserved;
    const uint64_t fatEntries = sectorsPerFat * fattable::FatEntriesPerSector(fatboot::kKindFat32);
    const uint64_t dataStart = fatStart + fatboot::FatCopies(bpb.fatCount) * sectorsPerFat;
    auto clusterSector = [&](uint64_t cluster) -> std::optional<uint64_t> {
        if (cluster < 2) return std::nullopt;
        return PtsSectorAt(dataStart, cluster - 2, spc);
    };

    // The FAT sectors the chain needs, read one at a time.
    std::array<uint8_t, kPtsSector> fatSector{};
    uint64_t fatSectorLoaded = std::numeric_limits<uint64_t>::max();
    auto next = [&](uint64_t cluster) -> uint64_t {
        if (cluster >= fatEntries) return 0;
        const uint64_t offset = fattable::FatEntryOffset(fatboot::kKindFat32, cluster);
        const uint64_t index = offset / kPtsSector;
        if (index != fatSectorLoaded) {
            ctx.Read(fatStart + index, fatSector);
            fatSectorLoaded = index;
        }
        uint32_t value = 0;
        fattable::DecodeFatEntryAt(fatSector, offset % kPtsSector, fatboot::kKindFat32, cluster, value);
        return value;
    };

    std::vector<uint8_t> cluster(spc * kPtsSector);
    std::array<uint8_t, kPtsSector> first{};
    std::set<uint64_t> visited;
    uint64_t current = bpb.rootCluster32;
    const size_t maxClusters = static_cast<size_t>(std::min<uint64_t>(fatEntries + 1, kPtsMaxRootClusters));
    while (visited.size() < maxClusters && visited.insert(current).second) {
        if (ctx.Stopped()) return false;
        if (auto sector = clusterSector(current)) {
            ctx.Read(*sector, cluster);
            for (size_t at = 0; at + fatdir::kEntrySize <= cluster.size(); at += fatdir::kEntrySize) {
                if (ctx.Stopped()) return false;
                const std::span<const uint8_t> entry(cluster.data() + at, fatdir::kEntrySize);
                // The directory attribute alone: long-name parts and the
                // volume label, and directories with other bits, are passed by.
                if (entry[fatdir::kAttribute] != fatdir::kAttrDirectory) continue;
                const auto subSector = clusterSector(fatdir::FirstCluster(entry));
                if (!subSector) continue;
                ctx.Read(*subSector, first);
                if (fatdir::OpensWithDots(first)) return true;
            }
        }
        const uint64_t following = next(current);
        if (following == 0 || following >= fattable::FatEndOfChain(fatboot::kKindFat32)) break;
        current = following;
    }
    return false;
}

// Points of a FAT volume; nullopt when a FAT16 volume's table is not genuine.
std::optional<int32_t> PtsFat(const PtsContext& ctx, const RaidVolume& volume) {
    const fatboot::Bpb bpb = fatboot::ReadBpb(volume.bootSector);
    const uint64_t fatSectorNumber = volume.llStartSector + bpb.reservedSectors * fatboot::UnitsPerSector(bpb);
    std::array<uint8_t, kPtsSector> fat{};
    ctx.Read(fatSectorNumber, fat);
    if (std::find(kPtsFat16Types.begin(), kPtsFat16Types.end(), volume.byPartitionType) != kPtsFat16Types.end()) {
        if (bytes::Le16(fat, 0) == fattable::kFixedDiskEntry0Fat16) return 0;
        return std::nullopt;
    }
    int32_t points = 0;
    if (bytes::Le32(fat, 0) == fattable::kFixedDiskEntry0Fat32 || bpb.rootCluster32 >= 2) points += 3;
    if (PtsFat32SubDirectory(ctx, volume)) points += 3;
    return points;
}

int32_t PtsExFat(const PtsContext& ctx, const RaidVolume& volume) {
    const exfatboot::Boot boot = exfatboot::ReadBoot(volume.bootSector);
    int32_t points = 0;
    std::array<uint8_t, kPtsSector> sector{};
    // In 512-byte sectors, whatever sector size the volume states. A
    // structure that cannot be read earns nothing.
    static constexpr std::array<uint8_t, 4> kMedia = {0xF8, 0xFF, 0xFF, 0xFF};
    const bool fatRead = ctx.Read(volume.llStartSector + boot.FatOffset512(), sector);
    if (fatRead && std::equal(kMedia.begin(), kMedia.end(), sector.begin())) points += 3;

    const uint64_t clusterSectors = boot.Sectors512PerCluster();
    const uint64_t rootCluster = boot.rootCluster;
    if (clusterSectors == 0 || rootCluster < 2) return points;
    const auto rootSector = PtsSectorAt(volume.llStartSector + boot.HeapOffset512(), rootCluster - 2, clusterSectors);
    if (!rootSector || !ctx.Read(*rootSector, sector)) return points;
    // Volume label, allocation bitmap, up-case table.
    constexpr size_t e = exfatdir::kEntrySize;
    if (sector[0] == exfatdir::kVolumeLabel && sector[e] == exfatdir::kBitmap && sector[2 * e] == exfatdir::kUpCase)
        points += 3;
    return points;
}

// The record with its update-sequence fix-up applied to both sectors.
std::array<uint8_t, kRaidMftRecordBytes> PtsFixedRecord(std::span<const uint8_t> record) {
    std::array<uint8_t, kRaidMftRecordBytes> fixed{};
    std::copy_n(record.begin(), std::min(record.size(), fixed.size()), fixed.begin());
    // The array of the newer form, whatever the record says.
    ntfs::PatchSectorEnds(fixed, ntfs::kFileUsaNew, kRaidMftRecordBytes / ntfs::kFixupSectorBytes);
    return fixed;
}

}  // namespace

std::optional<std::u16string> ReadRaidMftRecordName(std::span<const uint8_t> record) {
    if (record.size() < kRaidMftRecordBytes || bytes::Le16(record, ntfs::kHdrUsaOffset) != ntfs::kFileUsaNew)
        return std::nullopt;
    const auto fixed = PtsFixedRecord(record);
    std::span<const uint8_t> r(fixed);
    std::optional<std::u16string> dosName;
    // The loose walk: it reads records of layouts being tried.
    ntfs::LooseAttributeWalk walk(r, kPtsMaxAttributes);
    while (const std::optional<size_t> next = walk.Next()) {
        const size_t at = *next;
        if (r[at] == ntfs::kAttrFileName) {
            const ntfs::FileNameFields f = ntfs::ReadFileNameFields(r, at);
            if (!bytes::Fits(r, f.charsAt, 0) || at + ntfs::kResidentValueStart + ntfs::kFnNamespace >= kRaidMftRecordBytes)
                return std::nullopt;
            if (!bytes::Fits(r, f.charsAt, size_t{f.units} * 2)) return std::nullopt;
            std::u16string name = ntfs::ReadFileNameChars(r, f, f.units);
            if (f.nameSpace != ntfs::kNamespaceDos) return name;
            dosName = std::move(name);
        }
    }
    // A next attribute past the record's end makes the record unreadable.
    if (walk.Stop() == ntfs::LooseWalkStop::Outside) return std::nullopt;
    return dosName;
}

std::optional<int64_t> ReadRaidFirstDataRun(std::span<const uint8_t> record) {
    if (record.size() < kRaidMftRecordBytes) return std::nullopt;
    const auto fixed = PtsFixedRecord(record);
    std::span<const uint8_t> r(fixed);
    ntfs::LooseAttributeWalk walk(r, kPtsMaxAttributes);
    while (const std::optional<size_t> next = walk.Next()) {
        const size_t at = *next;
        const uint8_t type = r[at];
        if (type == ntfs::kAttrIndexRoot) return std::nullopt;
        if (type == ntfs::kAttrData) {
            const size_t runs = at + bytes::Le16(r, at + ntfs::kAttrMappingPairs);
            if (!bytes::Fits(r, at, ntfs::kAttrMappingPairs + 2) || runs >= kRaidMftRecordBytes) return std::nullopt;
            ntfs::RunListReader pairs(r, runs, kPtsAnyWidths);
            const auto pair = pairs.Next();
            // A list that ends at once has an offset of 0.
            if (!pair) return pairs.Stop() == ntfs::RunListStop::Terminator ? std::optional<int64_t>(0) : std::nullopt;
            switch (pair->offsetWidth) {
            case 1:
            case 2: return static_cast<int64_t>(pair->storedOffset);
            case 3:
            case 4: return pair->Delta();
            default: return 0;
            }
        }
    }
    return std::nullopt;
}

int32_t ScoreRaidVolumes(const VirtualRaidDisk& disk, const std::vector<RaidVolume>& volumes,
                         const RaidWorkProgress* progress) {
    const PtsContext ctx{disk, progress};
    int32_t points = 0;
    const size_t rated = std::min(volumes.size(), kPtsRatedVolumes);
    for (size_t v = 0; v < rated; ++v) {
        if (ctx.Stopped()) break;
        const RaidVolume& volume = volumes[v];
        if (volume.byPartitionType == 0) continue;
        const BootSectorInfo boot = ClassifyBootSector(volume.bootSector);
        if (boot.fs == BootFs::Ntfs) {
            points += PtsNtfs(ctx, volume, boot.ntfs);
        } else if (boot.msOemId) {
            const auto fat = PtsFat(ctx, volume);
            if (!fat) return 0;  // a FAT16 table that is not genuine rejects the layout
            points += *fat;
        } else if (boot.fs == BootFs::Exfat) {
            points += PtsExFat(ctx, volume);
        }
    }
    return points;
}

}  // namespace morvane
