/*
 * Builds one full turn of the parity rotation as a flat list with n entries per stripe, each
 * naming a disk, what it holds there and, for data, a block number. Both public builders check the
 * member list, then send RAID 0 to the striping cycle and the parity levels to one shared routine,
 * after reducing their order number to the flags left and synchronous. They number the orders
 * differently, 0..3 in one and 1..4 in the other, so a caller must match the number to the
 * function.
 */
#include "raid/ParityLayout.h"

namespace morvane {

namespace {

// Whether config describes a member list the cycle builders can walk.
bool LayoutMembersUsable(const RaidConfig& config) {
    // The lower bound keeps the later modulo by n defined; the size check keeps members[] in range
    // when nMembers and the vector disagree.
    return config.nMembers >= 1 && config.nMembers <= kMaxRaidMembers &&
           config.members.size() >= static_cast<size_t>(config.nMembers);
}

// Parity entries carry block 0, which no data entry has, since data blocks count from 1.
ParityLayoutEntry LayoutEntry(int32_t disk, ParityCell kind, int32_t block, int32_t stripe) {
    ParityLayoutEntry e;
    e.nDisk = disk;
    e.kind = kind;
    e.nBlock = block;
    e.nStripe = stripe;
    return e;
}

// Block b = 1..n x n on member (b - 1) mod n.
void BuildStripingCycle(RaidConfig& config, std::vector<ParityLayoutEntry>& layout) {
    layout.clear();
    const int n = config.nMembers;
    config.nCycleBlocks = n * n;
    layout.reserve(static_cast<size_t>(n) * n);
    for (int b = 1; b <= n * n; ++b)
        layout.push_back(LayoutEntry(config.members[(b - 1) % n].nDisk, ParityCell::Data, b, 0));
}

// Appends the RAID 5 (withQ false) or RAID 6 (withQ true) cycle: n groups of
// `repeat` stripes; group g keeps P at pPos(g) and, for RAID 6, Q at pPos(g) + 1.
// Synchronous orders give the stripe's data blocks to the members that follow
// the last parity position in turn; asynchronous ones to the member of the
// entry's own position.
void AppendParityCycle(const RaidConfig& config, std::vector<ParityLayoutEntry>& layout, bool left, bool synchronous,
                       bool withQ) {
    const int n = config.nMembers;
    const int repeat = config.nParityRepeat;
    int32_t nextBlock = 1;
    layout.reserve(layout.size() + static_cast<size_t>(repeat) * n * n);
    for (int g = 0; g < n; ++g) {
        int pPos = 0;
        int qPos = -1;
        if (withQ) {
            // Left moves the last parity position from member n - 1 down to 0, right from 0 up. P
            // sits just before Q and wraps at the front: with n = 4 and left, group 0 has Q at 3
            // and P at 2, group 3 has Q at 0 and P at 3.
            qPos = left ? n - 1 - g : g;
            pPos = (qPos + n - 1) % n;
        } else {
            pPos = left ? n - 1 - g : g;
        }
        const int lastParity = withQ ? qPos : pPos;
        for (int rr = 0; rr < repeat; ++rr) {
            const int32_t stripe = g * repeat + rr;
            const int32_t stripeField = withQ ? stripe : 0;
            int dataMember = (lastParity + 1) % n;
            for (int c = 0; c < n; ++c) {
                if (c == pPos) {
                    layout.push_back(LayoutEntry(config.members[c].nDisk, ParityCell::P, 0, stripeField));
                } else if (c == qPos) {
                    layout.push_back(LayoutEntry(config.members[c].nDisk, ParityCell::Q, 0, stripeField));
                } else {
                    // In synchronous orders entry position and member can differ: RAID 5, n = 3,
                    // left, group 1 has P at 1, so dataMember starts at 2; position 0 takes block
                    // 3 on member 2 and position 2 takes block 4 on member 0. A lookup within a
                    // stripe must therefore go by nDisk.
                    const int m = synchronous ? dataMember : c;
                    dataMember = (dataMember + 1) % n;
                    layout.push_back(LayoutEntry(config.members[m].nDisk, ParityCell::Data, nextBlock++, stripeField));
                }
            }
        }
    }
}

}  // namespace

int DataBlocksPerStripe(const RaidConfig& config) {
    switch (config.nLevel) {
    case RAID_LEVEL_0: return config.nMembers >= 1 ? config.nMembers : 0;
    case RAID_LEVEL_5: return config.nMembers >= 3 ? config.nMembers - 1 : 0;
    case RAID_LEVEL_6: return config.nMembers >= 4 ? config.nMembers - 2 : 0;
    default: return 0;
    }
}

void BuildParityLayout(RaidConfig& config, std::vector<ParityLayoutEntry>& layout, int order) {
    if (!LayoutMembersUsable(config)) return;
    if (config.nLevel == RAID_LEVEL_0) {
        BuildStripingCycle(config, layout);
        return;
    }
    if (config.nLevel != RAID_LEVEL_5 || order < PARITY_ORDER_LEFT_SYNC || order > PARITY_ORDER_RIGHT_ASYNC) return;
    const bool left = order == PARITY_ORDER_LEFT_SYNC || order == PARITY_ORDER_LEFT_ASYNC;
    const bool synchronous = order == PARITY_ORDER_LEFT_SYNC || order == PARITY_ORDER_RIGHT_SYNC;
    AppendParityCycle(config, layout, left, synchronous, false);
}

void BuildParityMap(RaidConfig& config, std::vector<ParityLayoutEntry>& layout, int order, int32_t& raid6CycleCells) {
    layout.clear();
    if (!LayoutMembersUsable(config)) return;
    if (config.nLevel == RAID_LEVEL_0) {
        BuildStripingCycle(config, layout);
        return;
    }
    if (order < PARITY_LEFT_SYNCHRONOUS || order > PARITY_RIGHT_ASYNCHRONOUS) return;
    const bool left = order == PARITY_LEFT_SYNCHRONOUS || order == PARITY_LEFT_ASYNCHRONOUS;
    const bool synchronous = order == PARITY_LEFT_SYNCHRONOUS || order == PARITY_RIGHT_SYNCHRONOUS;
    if (config.nLevel == RAID_LEVEL_5) {
        AppendParityCycle(config, layout, left, synchronous, false);
    } else if (config.nLevel == RAID_LEVEL_6) {
        const int n = config.nMembers;
        AppendParityCycle(config, layout, left, synchronous, true);
        // With 4 members and repeat 1 this gives 16 cells, 8 of them data blocks.
        raid6CycleCells = config.nParityRepeat * n * n;
        config.nCycleBlocks = config.nParityRepeat * n * (n - 2);
    }
}

}  // namespace morvane
