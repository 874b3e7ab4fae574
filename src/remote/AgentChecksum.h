#pragma once
// The integrity check of every record and block the remote agent sends: the
// Internet checksum (RFC 1071) over little-endian 16-bit words.
#include <cstddef>
#include <cstdint>

namespace morvane {

// One's complement of the folded sum of wordCount little-endian words that
// start at bytes. The sum is folded twice, which is enough for any count that
// fits a 32-bit sum (up to 65537 words).
uint16_t AgentChecksum(const uint8_t* bytes, size_t wordCount);

}  // namespace morvane
