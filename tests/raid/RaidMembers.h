#pragma once
// Test-side RAID member generator: stripes a base disk image into member
// image files for a given level, parity order, repetition, block size and
// member count, computing P (XOR) and Q (GF(2^8), polynomial 0x11D) itself.
// Written from the layout tables independently of the program's reader so
// that the two check each other.
#include <cstdint>
#include <string>
#include <vector>

#include "raid/RaidSet.h"

namespace morvane::test {

struct RaidLayoutSpec {
    uint8_t level = RAID_LEVEL_5;
    int order = PARITY_LEFT_ASYNCHRONOUS;  // 1..4 (ignored for RAID 0)
    int repeat = 1;
    int32_t blockSectors = 128;
    int members = 4;
    uint64_t startSector = 0;  // sectors of filler before each member's RAID data
};

// "raid5-left-async-r1-b128-n4-s0", for test names and folders.
std::string RaidLayoutName(const RaidLayoutSpec& spec);

// Data blocks per stripe: n (RAID 0), n-1 (RAID 5), n-2 (RAID 6).
int RaidDataBlocksPerStripe(const RaidLayoutSpec& spec);

// Which member position holds what in one stripe (row) of the set: the P and
// Q members (-1 when the level has none) and the members of the stripe's data
// blocks in ascending block number. Stripe s holds virtual blocks
// s x data[].size() .. and lies at member offset s x blockSectors.
struct RaidStripeCells {
    int parity = -1;
    int q = -1;
    std::vector<int> data;
};
RaidStripeCells RaidStripeLayout(const RaidLayoutSpec& spec, uint64_t stripe);

// Writes member-0.img .. member-(n-1).img into dir (created) and returns their
// paths in RAID order. The base image is padded with zeros to whole stripes;
// each member holds spec.startSector sectors of filler (a fixed non-zero
// pattern) and then its blocks. The virtual disk of the set therefore equals
// the base image followed by zeros. Throws std::runtime_error when a file
// cannot be read or written.
std::vector<std::string> WriteRaidMembers(const std::string& baseImage, const RaidLayoutSpec& spec,
                                          const std::string& dir);

// The filler byte of the sectors before each member's RAID data.
inline constexpr uint8_t kRaidMemberFiller = 0xF6;

// Deterministic pseudo-random bytes (the same seed gives the same bytes on
// any machine), written to path: a base image for the layout matrix.
void WritePatternImage(const std::string& path, uint64_t bytes, uint32_t seed);

// Completes a hand-made GPT whose header is at sector 1 of disk: the header
// size (92 when unset) and the checksums of the header and of its entry array
// (that one only when the array lies inside disk).
void SealGptChecksums(std::vector<uint8_t>& disk);

// The program's description of the set over members whose disk numbers are
// disks[i] (a negative number marks a missing member), through DescribeRaidSet.
// Each member starts at spec.startSector; its size is left to the member source.
// When DescribeRaidSet refuses the set, error receives its reason.
RaidSetState DescribeTestSet(const RaidLayoutSpec& spec, const std::vector<int32_t>& disks,
                             std::string* error = nullptr);

}  // namespace morvane::test
