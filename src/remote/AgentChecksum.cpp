/*
 * Adds the 16-bit words, folds the carries in twice and inverts: bytes 01 00 02 00 sum to 3 and
 * give 0xFFFC.
 */
#include "remote/AgentChecksum.h"

namespace morvane {

uint16_t AgentChecksum(const uint8_t* bytes, size_t wordCount) {
    uint32_t sum = 0;
    for (size_t i = 0; i < wordCount; ++i)
        sum += static_cast<uint32_t>(bytes[2 * i]) | (static_cast<uint32_t>(bytes[2 * i + 1]) << 8);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

}  // namespace morvane
