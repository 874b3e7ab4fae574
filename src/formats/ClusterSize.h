#pragma once
// The one rule for a cluster size given in sectors: a power of two from 1 up
// to a largest size. A FAT boot sector names at most 128 sectors per cluster
// (the largest power of two its byte holds); NTFS codes larger clusters, up
// to 4096 sectors (formats/NtfsBootSector.h).
#include <cstdint>

namespace morvane {

inline constexpr uint64_t kMaxSectorsPerCluster = 128;

constexpr bool IsClusterSize(uint64_t sectors, uint64_t largest = kMaxSectorsPerCluster) {
    return sectors != 0 && (sectors & (sectors - 1)) == 0 && sectors <= largest;
}

}  // namespace morvane
