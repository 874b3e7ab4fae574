#include "formats/FatBootSector.h"

#include "formats/ClusterSize.h"

namespace morvane {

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
    // The root-entry count is unsigned on disk; a sign-extended count would
    // turn a damaged field into a huge directory.
    info.rootDirSectors = static_cast<uint16_t>(bytes::Le16(s, kRootEntries) / kRootEntriesPerSector);
    info.rootCluster = 0;
    info.endOfChain = 0xFFF8;
    if (info.reservedSectors >= kFat32MinReserved) {
        info.fatKind = kKindFat32;
        info.rootDirSectors = 0;
        info.sectorsPerFat = bytes::Le32(s, kSectorsPerFat32);
        info.rootCluster = bytes::Le32(s, kRootCluster32);
        info.endOfChain = 0x0FFFFFF8;
        return (info.sectorsPerFat <= 266 || info.rootCluster < 2) ? 0 : 1;
    }
    if (info.sectorsPerFat <= 12) {
        info.fatKind = kKindFat12;
        info.endOfChain = 0xFF8;
        return 1;
    }
    return info.sectorsPerFat < 266 ? 1 : 0;
}

}  // namespace morvane
