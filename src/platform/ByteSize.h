#pragma once
// The byte-size text of the status lines, logs and lists.

#include <cstdint>
#include <string>

namespace morvane {

// "%.2f GB" from 2^30 bytes, "%.2f MB" from 2^20, "%.2f KB" from 1024, else
// "%.2f bytes"; the exact quotient is printed (1536 -> "1.50 KB"). The
// decimal point is always '.', whatever the locale.
std::string FormatByteSize(uint64_t bytes);

}  // namespace morvane
