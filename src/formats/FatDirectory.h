#pragma once
// The one test of where a FAT subdirectory begins, for the FAT engine and the
// lost-volume search. The first cluster of every subdirectory opens with two
// 32-byte entries: its "." entry (name "." padded with blanks, naming the
// cluster itself) at byte 0 and its ".." entry (name "..", naming the parent
// directory) at byte 32. The tests look at the first 8 name bytes of each;
// the extension, the attribute and the clusters named stay with the caller.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

namespace morvane::fatdir {

inline constexpr std::string_view kDotName = ".       ";     // 8 bytes
inline constexpr std::string_view kDotDotName = "..      ";  // 8 bytes
inline constexpr size_t kDotDotEntry = 32;

// The "." entry's name at byte 0. False for a span shorter than 8 bytes.
constexpr bool StartsWithDotEntry(std::span<const uint8_t> cluster) {
    return cluster.size() >= kDotName.size() && std::equal(kDotName.begin(), kDotName.end(), cluster.begin());
}

// The "." entry's name at byte 0 and the ".." entry's at byte 32: the start
// of a subdirectory cluster. False for a span shorter than 64 bytes.
constexpr bool IsDirectoryStart(std::span<const uint8_t> cluster) {
    return cluster.size() >= 2 * kDotDotEntry && StartsWithDotEntry(cluster) &&
           std::equal(kDotDotName.begin(), kDotDotName.end(), cluster.begin() + kDotDotEntry);
}

}  // namespace morvane::fatdir
