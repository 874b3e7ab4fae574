#pragma once
// The HFS, HFS+ and HFSX reader: the catalog B-tree's leaf records of the
// context's current session filed under their parents, with the advanced
// search for leaf nodes when the leaf chain is broken.
//
// Positions inside a volume are 512-byte blocks; block b of the disc lies in
// sector b / 4 at byte (b mod 4) x 512. All on-disc fields are big-endian.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "optical/OpticalContext.h"
#include "scan/FoundItem.h"

namespace morvane {

// Kinds of volume (also the session's hfsKind).
inline constexpr uint8_t HFS_KIND_PLUS = 0;
inline constexpr uint8_t HFS_KIND_X = 1;
inline constexpr uint8_t HFS_KIND_CLASSIC = 2;
inline constexpr uint8_t HFS_KIND_NONE = 5;

// B-tree node kinds.
inline constexpr uint8_t HFS_NODE_LEAF = 0xFF;
inline constexpr uint8_t HFS_NODE_HEADER = 1;
inline constexpr uint8_t HFS_NODE_MAP = 2;

// Node sizes a B-tree may have.
inline constexpr uint32_t kHfsMinNodeSize = 512;
inline constexpr uint32_t kHfsMaxNodeSize = 32768;

// One extent of a file: allocation blocks.
struct HfsExtent {
    uint32_t startBlock = 0;
    uint32_t blockCount = 0;
};

// A leaf node found by the broken-node scan.
struct HfsLeafRecord {
    uint32_t forwardLink = 0;
    uint32_t backwardLink = 0;
    uint8_t kind = 0;
    uint8_t height = 0;
    uint16_t recordCount = 0;
    // The sectors of the last good read (first sector, bytes).
    uint64_t cachedFirst = 0;
    std::vector<uint8_t> cachedSectors;
    uint32_t node = 0;      // node number inside the catalog
    uint64_t position = 0;  // byte position on the disc
};

// A catalog record waiting for its parent folder to be filed.
struct HfsPendingItem {
    FoundItem item{};
    std::u16string name;
    uint32_t id = 0;
    uint32_t parent = 0;
};

struct HfsContext {
    OpticalContext* opticalContext = nullptr;

    uint8_t mediaFamily = 0, mediaIndex = 0, fromImage = 0;
    uint8_t kind = HFS_KIND_NONE;
    std::string imagePath;

    // Where the volume lies (512-byte blocks from the disc start).
    uint64_t volumeStart = 0;
    uint32_t partitionBlocks = 0;
    uint32_t volumeSector = 0, volumeOffset = 0;
    // Allocation blocks: their size in bytes, the first one's 512-byte block
    // inside the volume (HFS drAlBlSt; 0 for HFS+) and their number.
    uint32_t blockSize = 0;
    uint32_t firstAllocationBlock = 0;
    uint32_t totalBlocks = 0;

    // The extents-overflow file and the catalog file.
    uint64_t extentsStart = 0, catalogStart = 0;
    uint32_t extentsHeaderSector = 0, extentsOffset = 0;
    uint32_t catalogHeaderSector = 0, catalogOffset = 0;
    std::vector<HfsExtent> extentsOverflowExtents, catalogExtents;
    uint64_t catalogBytes = 0;  // the catalog's logical size (0 unknown)
    uint32_t firstLeaf = 0, lastLeaf = 0, totalNodes = 0, nodeSize = 0;

    // The walk.
    uint32_t currentNode = 0, previousNode = 0;
    std::vector<uint8_t> nodeBuffer;
    uint64_t nodePosition = 0;
    uint32_t nodeSector = 0, nodeOffset = 0;
    uint16_t recordCount = 0;
    // The sectors of the last good read (first sector, bytes).
    uint64_t cachedFirst = 0;
    std::vector<uint8_t> cachedSectors;

    // Item ids: base + catalog node id; the largest given so far.
    uint32_t baseItemId = 0;
    uint32_t maxItemId = 0;
    int32_t broken = 0;
    int32_t reparentOrphans = 0;
    int32_t emptyNodeSeen = 0;
    int32_t volumeNodeAdded = 0;
    int32_t volumeNodeId = 0;

    // The catalog's node map (a bit per node, from the header node's map
    // record and the map nodes after it): a node not in use holds removed
    // records only. Empty when it could not be read.
    std::vector<bool> nodeInUse;

    // The volume's allocation map: where it lies (HFS: its 512-byte block
    // inside the volume; HFS+: the allocation file's extents) and, once a
    // removed file needs it, its bits (empty when it could not be read).
    uint32_t volumeBitmapBlock = 0;
    std::vector<HfsExtent> allocationExtents;
    bool allocationLoaded = false;
    std::vector<uint8_t> allocationMap;

    std::vector<HfsLeafRecord> foundLeaves;
    std::unordered_set<uint32_t> visitedNodes;  // catalog nodes read by the walk

    // Filing: records whose parent folder is not filed yet, by parent id;
    // the ids of the folders filed; every id filed or waiting.
    std::unordered_map<uint32_t, std::vector<HfsPendingItem>> pending;
    std::unordered_set<uint32_t> filedFolders;
    std::unordered_set<uint32_t> seenIds;

    // The data-fork extents of the extents-overflow file, by file id: (first
    // file block of the record, its extents). Read on first need.
    bool overflowLoaded = false;
    std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, std::vector<HfsExtent>>>> overflow;
    // The same of resource forks.
    std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, std::vector<HfsExtent>>>> resourceOverflow;

    // Resource forks read (file id, the file's parent, "name.rsrc" and the
    // fork's item), filed after the catalog beside their data forks; the
    // item id each file was filed under, by file id.
    std::vector<HfsPendingItem> resourceForks;
    std::unordered_map<uint32_t, int32_t> filedParents;
};

void HfsInitContext(HfsContext& hfs, OpticalContext& ctx, int fromImage);
void HfsRunScan(HfsContext& hfs, OpticalContext& ctx);
void HfsFreeContext(HfsContext& hfs);

// Mac Roman bytes as UTF-16: printable ASCII unchanged, 0x80-0xFF through
// the Mac Roman table.
std::u16string HfsMacRomanToUtf16(std::span<const uint8_t> bytes);

// The order of found leaves: ascending forward link.
bool HfsLeafLess(const HfsLeafRecord& a, const HfsLeafRecord& b);

// The node size the sectors of a catalog show (512, 2048 or 4096; 0 when
// none): buffers of two sectors from the catalog's header sector on.
uint32_t HfsFindNodeSize(HfsContext& hfs, OpticalContext& ctx);

}  // namespace morvane
