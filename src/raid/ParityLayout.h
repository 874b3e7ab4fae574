#pragma once
// The parity cycle of a RAID set: which member holds which data block of one
// full repetition of the parity rotation, and where P (and the RAID 6 Q
// block, "RS") lie. Reads find a block's member by its number in the cycle.
#include <vector>

#include "raid/RaidSet.h"

namespace morvane {

// The RAID 5 cycle of parity order 0..3 (PARITY_ORDER_*) appended to layout
// (the caller empties it and sets nCycleBlocks = repeat x (n-1) x n; an order
// outside 0..3 appends nothing), or the RAID 0 cycle (layout replaced,
// nCycleBlocks = n x n; the order is not used). RAID 6: nothing.
void BuildParityLayout(RaidConfig& config, std::vector<ParityLayoutEntry>& layout, int order);

// Rebuilds layout for RAID 0, 5 or 6 and parity order 1..4 (PARITY_LEFT_SYNCHRONOUS
// ..PARITY_RIGHT_ASYNCHRONOUS). RAID 0 sets nCycleBlocks = n x n; RAID 6 sets
// nCycleBlocks = repeat x n x (n-2) and raid6CycleCells = repeat x n x n; RAID 5
// leaves nCycleBlocks as the caller set it. An order outside 1..4 at RAID 5 or
// 6, or another level, leaves the layout empty.
void BuildParityMap(RaidConfig& config, std::vector<ParityLayoutEntry>& layout, int order, int32_t& raid6CycleCells);

// Data blocks per stripe: n (RAID 0), n-1 (RAID 5), n-2 (RAID 6); 0 for another level or too few members.
int DataBlocksPerStripe(const RaidConfig& config);

}  // namespace morvane
