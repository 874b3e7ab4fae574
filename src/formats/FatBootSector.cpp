#include "formats/FatBootSector.h"

#include <algorithm>

#include "formats/ClusterSize.h"

namespace morvane {

namespace {

// FAT12 or FAT16 follows from the count of data clusters: fewer than 4085
// is FAT12, whatever the FAT's length (formatters pad the FAT to a whole
// cluster, so a FAT12 table may be far longer than its entries need). The
// count is believed only when the FAT fits it: a FAT12 table no longer than
// its entries need plus a cluster's padding, a FAT16 one that holds them.
// Otherwise (a damaged or missing total) only the FAT's length is left: 12
// sectors of 512 bytes hold the 4085 entries of the largest FAT12.
bool IsFat12(std::span<const uint8_t> s, const FatBootInfo& info) {
    const fatboot::Bpb bpb = fatboot::ReadBpb(s);
    const uint64_t sectorBytes = fatboot::StatedSectorBytes(bpb);
    const bool byLength = uint64_t{info.sectorsPerFat} * sectorBytes <= 12 * fatboot::kSectorBytes;
    const uint64_t rootSectors = fatboot::RootRegionUnits(bpb.rootEntries, sectorBytes) / fatboot::UnitsPerSector(bpb);
    const uint64_t system = static_cast<uint64_t>(std::max<int32_t>(info.reservedSectors, 0)) +
                            uint64_t{info.fatCount} * info.sectorsPerFat + rootSectors;
    const uint64_t total = bpb.TotalSectors();
    if (total <= system || info.sectorsPerCluster == 0) return byLength;
    const uint64_t entries = (total - system) / info.sectorsPerCluster + 2;
    if (entries - 2 < fatboot::kMaxFat12Clusters) {
        const uint64_t needed = (entries * 3 / 2 + sectorBytes - 1) / sectorBytes;
        return byLength || info.sectorsPerFat <= needed + info.sectorsPerCluster;
    }
    return uint64_t{info.sectorsPerFat} * (sectorBytes / 2) >= entries ? false : byLength;
}

}  // namespace

int ClassifyFatBootSector(FatBootInfo& info, const uint8_t* sector512) {
    using namespace fatboot;
    const std::span<const uint8_t> s(sector512, kSectorBytes);
    info.fatKind = kKindFat16;
    info.sectorsPerCluster = bytes::U8(s, kSectorsPerCluster);
    if (!IsClusterSize(info.sectorsPerCluster)) return 0;
    // Words 22, 14 and 17 are taken sign-extended, as the record's widths say.
    info.sectorsPerFat = static_cast<uint32_t>(SignedWord(s, kSectorsPerFat16));
    info.reservedSectors = SignedWord(s, kReservedSectors);
    info.mediaByte = bytes::U8(s, kMedia);
    info.fatCount = FatCopies(bytes::U8(s, kFatCount));
    // The FAT's length limits below count 512-byte sectors; a volume of
    // larger sectors states them at byte 11.
    const uint64_t sectorBytes = StatedSectorBytes(ReadBpb(s));
    info.sectorBytes = static_cast<uint32_t>(sectorBytes);
    // The root-entry count is unsigned on disk; a sign-extended count would
    // turn a damaged field into a huge directory. 65,535 entries take 4,096
    // units at most.
    info.rootDirSectors = static_cast<uint16_t>(RootRegionUnits(bytes::Le16(s, kRootEntries), sectorBytes));
    info.rootCluster = 0;
    info.endOfChain = 0xFFF8;
    auto fatLongerThan = [&](uint64_t sectors512) {
        return uint64_t{info.sectorsPerFat} * sectorBytes > sectors512 * kSectorBytes;
    };
    // A reserved area of 32 sectors or more marks FAT32, unless the block
    // has FAT12/16's own fields: a 16-bit FAT size and a root directory,
    // which FAT32 leaves 0 (formatters pad the reserved area of FAT16
    // volumes with large clusters to a cluster's size).
    const bool smallFatLayout = bytes::Le16(s, kSectorsPerFat16) != 0 && bytes::Le16(s, kRootEntries) != 0;
    if (info.reservedSectors >= kFat32MinReserved && !smallFatLayout) {
        info.fatKind = kKindFat32;
        info.rootDirSectors = 0;
        info.sectorsPerFat = bytes::Le32(s, kSectorsPerFat32);
        info.rootCluster = bytes::Le32(s, kRootCluster32);
        info.endOfChain = 0x0FFFFFF8;
        return (!fatLongerThan(266) || info.rootCluster < 2) ? 0 : 1;
    }
    if (IsFat12(s, info)) {
        info.fatKind = kKindFat12;
        info.endOfChain = 0xFF8;
        return 1;
    }
    return fatLongerThan(MaxFat16Units(sectorBytes, info.SectorsPerCluster512())) ? 0 : 1;
}

}  // namespace morvane
