#pragma once
// The system area of a FAT volume (the FAT copies and the FAT12/16 root
// region) found from the sectors in front of its data area, for a volume
// whose boot sector is gone: the FAT engine's rebuild and the lost-volume
// search's rebuild both place the FATs with it.
//
// A FAT volume, in sectors:
//   reserved area (boot sector first) | FAT copy 1 | ... | FAT copy k |
//   root region (FAT12/16 only; 32 sectors for the usual 512 entries) |
//   data area, from cluster 2
// Every copy is SectorsPerFat sectors long and starts with the media
// signature (fattable::HasMediaSignature; FAT32: HasFat32Signature); the
// copies hold the same entries. k is 1 to 4 (2 on most volumes).
//
// The copies are found back from the data area: the nearest sector with a
// media signature starts the last copy whose start survives. Other copies
// are taken where their start shows the signature and their entries do not
// contradict that copy's, or where their entries agree with it (a copy whose
// first sectors were overwritten). A copy neither shows is not counted, so
// the first copy named is always one whose place was seen.
#include <cstdint>
#include <functional>
#include <optional>

namespace morvane::fatarea {

// Reads count 512-byte sectors from `sector` on (the caller's numbering)
// into buffer; false when they could not be read.
using SectorReader = std::function<bool(uint64_t sector, uint32_t count, uint8_t* buffer)>;

struct Search {
    uint64_t dataStart = 0;  // the sector of cluster 2
    uint32_t sectorsPerCluster = 0;
    // The first sector a FAT copy may start at (the one after the boot
    // sector, when the volume's start is known).
    uint64_t lowest = 1;
    // Copies are looked for no further back from the data area than this.
    uint64_t window = UINT64_MAX;
    // One past the volume's last sector, when known: it gives the count of
    // clusters, which a FAT must hold and which tells FAT12 from FAT16.
    std::optional<uint64_t> end;
};

struct Placement {
    uint8_t fatKind = 0;  // fatboot::kKindFat12 / 16 / 32
    uint8_t fatCount = 0;
    uint64_t firstFat = 0;  // where the first copy found starts
    uint32_t sectorsPerFat = 0;
    uint32_t rootDirSectors = 0;
    // FAT12/16 with a single copy start seen: the root region was taken as
    // the usual 32 sectors, and the FAT size follows from it.
    bool rootAssumed = false;
};

// The copies in front of search.dataStart; none when no FAT start lies in
// the window or the layout they give cannot be.
std::optional<Placement> FindFats(const SectorReader& read, const Search& search);

}  // namespace morvane::fatarea
