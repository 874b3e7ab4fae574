#pragma once
// The one rule for a cluster size given in sectors: a power of two from 1 up
// to a largest size. A FAT boot sector names at most 128 sectors per cluster
// (the largest power of two its byte holds); the NTFS engine also takes 256
// and 512 where large clusters are allowed, and the RAID rating bounds an
// NTFS cluster by its bytes instead.
#include <cstdint>

namespace morvane {

inline constexpr uint64_t kMaxSectorsPerCluster = 128;
// The largest cluster the NTFS engine takes where large clusters are allowed.
inline constexpr uint64_t kLargeSectorsPerCluster = 512;

constexpr bool IsClusterSize(uint64_t sectors, uint64_t largest = kMaxSectorsPerCluster) {
    return sectors != 0 && (sectors & (sectors - 1)) == 0 && sectors <= largest;
}

}  // namespace morvane
