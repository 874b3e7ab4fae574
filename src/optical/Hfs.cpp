#include "optical/Hfs.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "optical/MmcCommands.h"
#include "optical/OpticalFiling.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

namespace {

constexpr int kReadAttempts = 6;
constexpr uint32_t kRootParentId = 1;
constexpr uint32_t kRootFolderId = 2;
constexpr uint32_t kCatalogFileId = 4;
// The fork type of an extents-overflow record of a resource fork.
constexpr uint8_t kResourceFork = 0xFF;
constexpr size_t kMaxNameUnits = 260;
constexpr size_t kMaxLabelUnits = 63;
// Item ids are base + catalog node id; ids above this leave no room for the
// readers of later sessions and are taken for damage.
constexpr uint32_t kMaxItemId = 0x7F000000u;
// Extents a file may be described by (catalog record plus overflow records).
constexpr size_t kMaxFileExtents = 4096;
// Resource forks kept for filing after the catalog.
constexpr size_t kMaxResourceForks = 1u << 20;
// Found leaves kept by the broken-node scan.
constexpr size_t kMaxFoundLeaves = 1u << 20;
// Nodes the broken-node scan looks at when the header gives no count.
constexpr uint64_t kMaxScanNodes = 1u << 22;
// Largest allocation block taken for real (64 MiB).
constexpr uint32_t kMaxBlockSize = 1u << 26;

// Mac Roman 0x80-0xFF.
constexpr char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool ValidNodeSize(uint32_t size) { return IsPowerOfTwo(size) && size >= kHfsMinNodeSize && size <= kHfsMaxNodeSize; }

bool IsPlus(const HfsContext& hfs) { return hfs.kind == HFS_KIND_PLUS || hfs.kind == HFS_KIND_X; }

OpticalSession* Session(OpticalContext& ctx) {
    OpticalSessionState* state = CurrentSessionState(ctx);
    return state ? &state->session : nullptr;
}

void Step(OpticalContext& ctx) {
    if (ctx.progress) ctx.progress->StepMain();
}

// `length` bytes at byte `position` of the disc, with up to `attempts` reads
// of the sectors that hold them. Zeros and false when they cannot be read.
// The sectors of the last good read are kept: nodes smaller than a sector
// share one.
bool ReadBytes(HfsContext& hfs, OpticalContext& ctx, uint64_t position, uint32_t length, std::vector<uint8_t>& out,
               int attempts) {
    out.assign(length, 0);
    if (length == 0) return false;
    const uint64_t first = position / kCookedSector;
    const uint64_t within = position % kCookedSector;
    const uint64_t count = (within + length + kCookedSector - 1) / kCookedSector;
    if (first > std::numeric_limits<uint32_t>::max() || count > kOpticalMaxReadSectors) return false;
    if (!hfs.cachedSectors.empty() && first >= hfs.cachedFirst &&
        (first - hfs.cachedFirst + count) * kCookedSector <= hfs.cachedSectors.size()) {
        const size_t at = static_cast<size_t>((first - hfs.cachedFirst) * kCookedSector + within);
        std::copy_n(hfs.cachedSectors.begin() + static_cast<ptrdiff_t>(at), length, out.begin());
        return true;
    }
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (OpticalReadCooked(ctx, static_cast<uint32_t>(first), static_cast<uint32_t>(count), hfs.cachedSectors)) {
            hfs.cachedFirst = first;
            std::copy_n(hfs.cachedSectors.begin() + static_cast<ptrdiff_t>(within), length, out.begin());
            return true;
        }
        if (ctx.Stopped()) break;
    }
    hfs.cachedSectors.clear();
    return false;
}

// The 512-byte block of the disc where allocation block `block` begins.
uint64_t AllocationBlock512(const HfsContext& hfs, uint64_t block) {
    return hfs.volumeStart + hfs.firstAllocationBlock + block * (hfs.blockSize / 512);
}

// Byte position on the disc of byte `offset` of a file laid out in
// `extents`; none past them (that space is another's, or free). A file
// whose header lists no extent at all is taken as one run from 512-byte
// block `start`.
std::optional<uint64_t> FilePosition(const HfsContext& hfs, const std::vector<HfsExtent>& extents, uint64_t start,
                                     uint64_t offset) {
    if (extents.empty()) return start * 512 + offset;
    uint64_t base = 0;
    for (const HfsExtent& e : extents) {
        const uint64_t bytes = uint64_t{e.blockCount} * hfs.blockSize;
        if (offset < base + bytes) return AllocationBlock512(hfs, e.startBlock) * 512 + (offset - base);
        base += bytes;
    }
    return std::nullopt;
}

// The extents of an extent record: `count` entries of (start, count), u16
// for HFS, u32 for HFS+; entries after the first empty one are not used.
std::vector<HfsExtent> ExtentRecord(std::span<const uint8_t> b, size_t at, size_t count, bool plus) {
    std::vector<HfsExtent> out;
    const size_t width = plus ? 4 : 2;
    for (size_t i = 0; i < count; ++i) {
        const size_t p = at + i * 2 * width;
        if (!bytes::Fits(b, p, 2 * width)) break;
        HfsExtent e;
        e.startBlock = plus ? bytes::Be32(b, p) : bytes::Be16(b, p);
        e.blockCount = plus ? bytes::Be32(b, p + 4) : bytes::Be16(b, p + 2);
        if (e.blockCount == 0) break;
        out.push_back(e);
    }
    return out;
}

// Byte position on the disc of catalog node `node`.
std::optional<uint64_t> NodePosition(const HfsContext& hfs, uint32_t node) {
    return FilePosition(hfs, hfs.catalogExtents, hfs.catalogStart, uint64_t{node} * hfs.nodeSize);
}

// ---- volume header ----

// Loads the header at byte `at` of `b`; false when it is no HFS header.
bool LoadHeader(HfsContext& hfs, std::span<const uint8_t> b, size_t at) {
    if (!bytes::Fits(b, at, 512)) return false;
    const std::span<const uint8_t> h = b.subspan(at, 512);
    const uint16_t signature = bytes::Be16(h, 0);
    if (signature == 0x482B || signature == 0x4858) {  // "H+", "HX"
        const uint32_t blockSize = bytes::Be32(h, 40);
        if (!IsPowerOfTwo(blockSize) || blockSize < 512 || blockSize > kMaxBlockSize) return false;
        hfs.kind = signature == 0x482B ? HFS_KIND_PLUS : HFS_KIND_X;
        hfs.blockSize = blockSize;
        hfs.totalBlocks = bytes::Be32(h, 44);
        hfs.firstAllocationBlock = 0;
        hfs.extentsOverflowExtents = ExtentRecord(h, 208, 8, true);
        hfs.catalogExtents = ExtentRecord(h, 288, 8, true);
        hfs.catalogBytes = bytes::Be64(h, 272);
        hfs.allocationExtents = ExtentRecord(h, 128, 8, true);
        return true;
    }
    if (signature == 0x4244) {  // "BD"
        const uint32_t blockSize = bytes::Be32(h, 20);
        if (blockSize == 0 || blockSize % 512 != 0 || blockSize > kMaxBlockSize) return false;
        hfs.kind = HFS_KIND_CLASSIC;
        hfs.blockSize = blockSize;
        hfs.totalBlocks = bytes::Be16(h, 18);
        hfs.firstAllocationBlock = bytes::Be16(h, 28);
        hfs.extentsOverflowExtents = ExtentRecord(h, 134, 3, false);
        hfs.catalogExtents = ExtentRecord(h, 150, 3, false);
        hfs.catalogBytes = bytes::Be32(h, 146);
        hfs.volumeBitmapBlock = bytes::Be16(h, 14);
        return true;
    }
    return false;
}

// Reads the catalog's header node: first leaf, node size and node count.
void ReadCatalogHeader(HfsContext& hfs, OpticalContext& ctx, OpticalSession* session) {
    std::vector<uint8_t> node;
    if (!ReadBytes(hfs, ctx, hfs.catalogStart * 512, 512, node, 1)) return;
    const uint32_t size = bytes::Be16(node, 32);
    if (bytes::U8(node, 8) != HFS_NODE_HEADER || !ValidNodeSize(size)) return;
    hfs.nodeSize = size;
    hfs.firstLeaf = bytes::Be32(node, 24);
    hfs.lastLeaf = bytes::Be32(node, 28);
    hfs.totalNodes = bytes::Be32(node, 36);
    if (session) session->hfsNodeSize = size;
}

bool FindVolumeHeader(HfsContext& hfs, OpticalContext& ctx) {
    OpticalSession* session = Session(ctx);
    if (!session) return false;
    hfs.volumeStart = uint64_t{session->hfsPartitionStart} + uint64_t{session->firstDataSector} * 4;
    hfs.partitionBlocks = session->hfsPartitionBlocks;
    hfs.volumeSector = static_cast<uint32_t>(std::min<uint64_t>(hfs.volumeStart / 4, UINT32_MAX));
    hfs.volumeOffset = static_cast<uint32_t>(hfs.volumeStart % 4) * 512;
    hfs.kind = HFS_KIND_NONE;

    std::vector<uint8_t> b;
    bool found = false;
    if (ReadBytes(hfs, ctx, hfs.volumeStart * 512 + 1024, 512, b, 1)) found = LoadHeader(hfs, b, 0);
    if (!found) {
        // The alternate header: 1024 bytes before the end of the partition,
        // or of the session when there is no partition map.
        const uint64_t end = hfs.partitionBlocks != 0 ? hfs.volumeStart + hfs.partitionBlocks
                                                      : uint64_t{session->endSector} * 4;
        if (end >= hfs.volumeStart + 4 && ReadBytes(hfs, ctx, (end - 2) * 512, 512, b, 1))
            found = LoadHeader(hfs, b, 0);
    }
    session->hfsKind = hfs.kind;
    if (!found) return false;
    session->hfsTotalBlocks = hfs.totalBlocks;
    session->hfsBlockSize = hfs.blockSize;

    const uint64_t extentsFirst = hfs.extentsOverflowExtents.empty() ? 0 : hfs.extentsOverflowExtents[0].startBlock;
    const uint64_t catalogFirst = hfs.catalogExtents.empty() ? 0 : hfs.catalogExtents[0].startBlock;
    hfs.extentsStart = AllocationBlock512(hfs, extentsFirst);
    hfs.catalogStart = AllocationBlock512(hfs, catalogFirst);
    hfs.extentsHeaderSector = static_cast<uint32_t>(std::min<uint64_t>(hfs.extentsStart / 4, UINT32_MAX));
    hfs.extentsOffset = static_cast<uint32_t>(hfs.extentsStart % 4) * 512;
    hfs.catalogHeaderSector = static_cast<uint32_t>(std::min<uint64_t>(hfs.catalogStart / 4, UINT32_MAX));
    hfs.catalogOffset = static_cast<uint32_t>(hfs.catalogStart % 4) * 512;
    session->hfsExtentsHeaderSector = hfs.extentsHeaderSector;
    session->hfsCatalogHeaderSector = hfs.catalogHeaderSector;
    if (!hfs.catalogExtents.empty()) ReadCatalogHeader(hfs, ctx, session);
    return true;
}

// ---- filing ----

void FileWithChildren(HfsContext& hfs, OpticalContext& ctx, HfsPendingItem p, int32_t parentId);

// The volume node; records of the root folder read before it follow it.
int32_t AddVolumeNode(HfsContext& hfs, OpticalContext& ctx) {
    if (hfs.volumeNodeAdded) return hfs.volumeNodeId;
    OpticalSession* session = Session(ctx);
    FoundItem item{};
    item.size = kCookedSector;
    item.start = hfs.volumeSector;
    item.extra = OPTFS_HFS;
    if (session) {
        item.dataMode = session->dataMode;
        item.reserved = session->sessionNumber;
        session->hfsVolumeSector = hfs.volumeSector;
    }
    const std::u16string name = session && !session->label.empty() ? Utf8ToUtf16(session->label)
                                                                   : Utf8ToUtf16(LoadString(IDS_HFS_VOLUME));
    hfs.volumeNodeId = OpticalAddVolumeNode(ctx, item, name);
    hfs.volumeNodeAdded = 1;
    auto root = hfs.pending.find(kRootFolderId);
    if (root != hfs.pending.end()) {
        std::vector<HfsPendingItem> items = std::move(root->second);
        hfs.pending.erase(root);
        for (HfsPendingItem& p : items) FileWithChildren(hfs, ctx, std::move(p), hfs.volumeNodeId);
    }
    return hfs.volumeNodeId;
}

// The volume node of a catalog whose root folder record was not read.
void AddLostVolumeNode(HfsContext& hfs, OpticalContext& ctx) {
    if (hfs.volumeNodeAdded) return;
    hfs.reparentOrphans = 1;
    if (OpticalSession* session = Session(ctx)) session->label = LoadString(IDS_HFS_LOST_DISC);
    AddVolumeNode(hfs, ctx);
}

int32_t ItemIdOf(const HfsContext& hfs, uint32_t id) { return static_cast<int32_t>(hfs.baseItemId + id); }

void FileNow(HfsContext& hfs, OpticalContext& ctx, HfsPendingItem& p, int32_t parentId) {
    p.item.parentId = parentId;
    if (!IsFolder(p.item)) hfs.filedParents[p.id] = parentId;
    OpticalFileItem(ctx, p.item, p.name);
    hfs.maxItemId = std::max<uint32_t>(hfs.maxItemId, static_cast<uint32_t>(p.item.itemId));
}

// Files `p` under `parentId` and then every waiting record below it,
// folders before their contents.
void FileWithChildren(HfsContext& hfs, OpticalContext& ctx, HfsPendingItem p, int32_t parentId) {
    std::vector<uint32_t> folders;
    FileNow(hfs, ctx, p, parentId);
    if (IsFolder(p.item)) {
        hfs.filedFolders.insert(p.id);
        folders.push_back(p.id);
    }
    while (!folders.empty()) {
        const uint32_t folder = folders.back();
        folders.pop_back();
        auto it = hfs.pending.find(folder);
        if (it == hfs.pending.end()) continue;
        std::vector<HfsPendingItem> children = std::move(it->second);
        hfs.pending.erase(it);
        for (HfsPendingItem& child : children) {
            FileNow(hfs, ctx, child, ItemIdOf(hfs, folder));
            if (IsFolder(child.item) && hfs.filedFolders.insert(child.id).second) folders.push_back(child.id);
        }
    }
}

// A catalog record: filed now when its parent is, else kept until it is.
void FileOrKeep(HfsContext& hfs, OpticalContext& ctx, HfsPendingItem p) {
    if (!hfs.seenIds.insert(p.id).second) return;  // the same record again (a stale copy of a node)
    if (p.parent == kRootFolderId) {
        if (hfs.volumeNodeAdded) return FileWithChildren(hfs, ctx, std::move(p), hfs.volumeNodeId);
    } else if (hfs.filedFolders.count(p.parent)) {
        return FileWithChildren(hfs, ctx, std::move(p), ItemIdOf(hfs, p.parent));
    }
    hfs.pending[p.parent].push_back(std::move(p));
}

// Files what still waits: records of the root once there is a volume node,
// then records whose parent folder was never read (and folders that name
// each other as parents) under the volume node.
void FileWaitingRecords(HfsContext& hfs, OpticalContext& ctx) {
    if (hfs.pending.empty()) return;
    AddLostVolumeNode(hfs, ctx);  // files the records of the root
    while (!hfs.pending.empty()) {
        std::unordered_set<uint32_t> waiting;
        for (const auto& [parent, items] : hfs.pending)
            for (const HfsPendingItem& p : items) waiting.insert(p.id);
        // A parent that is not itself waiting was never read; when every
        // parent waits, the folders form a loop: any group breaks it.
        auto pick = std::find_if(hfs.pending.begin(), hfs.pending.end(),
                                 [&](const auto& entry) { return !waiting.count(entry.first); });
        if (pick == hfs.pending.end()) pick = hfs.pending.begin();
        std::vector<HfsPendingItem> items = std::move(pick->second);
        hfs.pending.erase(pick);
        for (HfsPendingItem& p : items) FileWithChildren(hfs, ctx, std::move(p), hfs.volumeNodeId);
    }
}

// ---- file extents ----

// The data-fork extents of the extents-overflow file.
void LoadOverflowExtents(HfsContext& hfs, OpticalContext& ctx) {
    hfs.overflowLoaded = true;
    if (hfs.extentsOverflowExtents.empty()) return;
    const bool plus = IsPlus(hfs);
    std::vector<uint8_t> node;
    if (!ReadBytes(hfs, ctx, hfs.extentsStart * 512, 512, node, kReadAttempts)) return;
    const uint32_t size = bytes::Be16(node, 32);
    const uint32_t total = bytes::Be32(node, 36);
    if (bytes::U8(node, 8) != HFS_NODE_HEADER || !ValidNodeSize(size)) return;
    std::unordered_set<uint32_t> visited;
    for (uint32_t n = bytes::Be32(node, 24); n != 0 && !ctx.Stopped();) {
        if (n >= total || !visited.insert(n).second) break;
        const auto at = FilePosition(hfs, hfs.extentsOverflowExtents, hfs.extentsStart, uint64_t{n} * size);
        if (!at || !ReadBytes(hfs, ctx, *at, size, node, kReadAttempts) || bytes::U8(node, 8) != HFS_NODE_LEAF)
            break;
        const uint32_t records = bytes::Be16(node, 10);
        if (14 + 2 * uint64_t{records} > size) break;
        const uint32_t limit = size - 2 * records;
        for (uint32_t k = 0; k < records; ++k) {
            const uint32_t m = bytes::Be16(node, size - 2 - 2 * k);
            if (m < 14 || m >= limit) continue;
            // HFS: length byte, fork type, file id, first block u16; data at 8.
            // HFS+: length u16, fork type, pad, file id, first block u32; data at 12.
            const uint32_t keyLength = plus ? bytes::Be16(node, m) : bytes::U8(node, m);
            const uint32_t dataAt = plus ? m + 2 + keyLength : m + ((keyLength + 2) & ~1u);
            if (keyLength < (plus ? 10u : 7u) || dataAt + (plus ? 64u : 12u) > limit) continue;
            const uint8_t fork = bytes::U8(node, plus ? m + 2 : m + 1);
            if (fork != 0 && fork != kResourceFork) continue;
            const uint32_t fileId = bytes::Be32(node, plus ? m + 4 : m + 2);
            const uint32_t firstBlock = plus ? bytes::Be32(node, m + 8) : bytes::Be16(node, m + 6);
            auto& fileRecords = fork == 0 ? hfs.overflow[fileId] : hfs.resourceOverflow[fileId];
            if (fileRecords.size() < kMaxFileExtents)
                fileRecords.emplace_back(firstBlock, ExtentRecord(node, dataAt, plus ? 8 : 3, plus));
        }
        n = bytes::Be32(node, 0);
    }
}

// Blocks covered by `extents`.
uint64_t CoveredBlocks(const std::vector<HfsExtent>& extents) {
    uint64_t n = 0;
    for (const HfsExtent& e : extents) n += e.blockCount;
    return n;
}

// The data fork's extents: the catalog record's, followed by the overflow
// file's records when they do not cover the size. `complete` tells whether
// the size is covered.
std::vector<HfsExtent> DataExtents(HfsContext& hfs, OpticalContext& ctx, uint32_t fileId,
                                   std::vector<HfsExtent> extents, uint64_t size, bool& complete,
                                   bool resource = false) {
    const auto covers = [&] { return CoveredBlocks(extents) * hfs.blockSize >= size; };
    if (!covers() && !hfs.overflowLoaded) LoadOverflowExtents(hfs, ctx);
    const auto& records = resource ? hfs.resourceOverflow : hfs.overflow;
    auto it = records.find(fileId);
    while (!covers() && it != records.end() && extents.size() < kMaxFileExtents) {
        const uint64_t next = CoveredBlocks(extents);
        auto rec = std::find_if(it->second.begin(), it->second.end(),
                                [&](const auto& r) { return r.first == next && !r.second.empty(); });
        if (rec == it->second.end()) break;
        extents.insert(extents.end(), rec->second.begin(), rec->second.end());
    }
    complete = covers();
    return extents;
}

// The catalog's extents past those of the volume header: the extents-overflow
// file's records of the catalog's own file id. A catalog whose records are
// not all found is read as far as its known extents go, and the log says so.
void CompleteCatalogExtents(HfsContext& hfs, OpticalContext& ctx) {
    if (hfs.catalogExtents.empty() || hfs.catalogBytes == 0) return;
    bool complete = true;
    const size_t known = hfs.catalogExtents.size();
    hfs.catalogExtents = DataExtents(hfs, ctx, kCatalogFileId, std::move(hfs.catalogExtents), hfs.catalogBytes, complete);
    if (!complete) {
        char text[512];
        std::snprintf(text, sizeof text, LoadString(IDS_HFS_CATALOG_EXTENTS_NOT_FOUND).c_str(),
                      static_cast<unsigned>(std::max(known, hfs.catalogExtents.size())));
        OpticalLog(ctx, text);
    }
}

// The catalog's node map: the header node's map record (its third), then
// the map record of each map node its forward links name, a bit per node,
// highest bit first. Left empty when any of it cannot be read or is not
// sound, or when it covers fewer nodes than the catalog has.
void LoadNodeMap(HfsContext& hfs, OpticalContext& ctx) {
    hfs.nodeInUse.clear();
    if (!ValidNodeSize(hfs.nodeSize) || hfs.totalNodes == 0) return;
    const uint32_t size = hfs.nodeSize;
    std::vector<bool> map;
    std::vector<uint8_t> node;
    std::unordered_set<uint32_t> visited;
    for (uint32_t n = 0; map.size() < hfs.totalNodes;) {
        if (ctx.Stopped() || n >= hfs.totalNodes || !visited.insert(n).second) return;
        const std::optional<uint64_t> at = NodePosition(hfs, n);
        if (!at || !ReadBytes(hfs, ctx, *at, size, node, kReadAttempts)) return;
        const uint8_t kind = bytes::U8(node, 8);
        if (kind != (n == 0 ? HFS_NODE_HEADER : HFS_NODE_MAP)) return;
        const uint32_t index = n == 0 ? 2 : 0;  // the map record
        const uint32_t records = bytes::Be16(node, 10);
        if (records <= index || 2 * (uint64_t{records} + 1) + 14 > size) return;
        const uint32_t from = bytes::Be16(node, size - 2 - 2 * index);
        const uint32_t to = bytes::Be16(node, size - 4 - 2 * index);
        if (from < 14 || to < from || to > size - 2 * (records + 1)) return;
        for (uint32_t b = from; b < to && map.size() < hfs.totalNodes; ++b)
            for (int bit = 7; bit >= 0 && map.size() < hfs.totalNodes; --bit)
                map.push_back(((node[b] >> bit) & 1) != 0);
        n = bytes::Be32(node, 0);
        if (n == 0) break;
    }
    if (map.size() == hfs.totalNodes) hfs.nodeInUse = std::move(map);
}

// A catalog node its map marks free; false when the map is unknown.
bool NodeFree(const HfsContext& hfs, uint32_t node) { return node < hfs.nodeInUse.size() && !hfs.nodeInUse[node]; }

// Largest volume allocation map read (a bit per allocation block).
constexpr uint64_t kMaxAllocationMapBytes = 64u << 20;

// Reads the volume's allocation map: HFS from its block inside the volume,
// HFS+ from the allocation file. Left empty when it cannot be read whole.
void LoadAllocationMap(HfsContext& hfs, OpticalContext& ctx) {
    hfs.allocationLoaded = true;
    hfs.allocationMap.clear();
    const uint64_t bytes = (uint64_t{hfs.totalBlocks} + 7) / 8;
    if (hfs.totalBlocks == 0 || bytes > kMaxAllocationMapBytes) return;
    // Where the map's bytes lie: (byte on the disc, bytes).
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    if (IsPlus(hfs)) {
        for (const HfsExtent& e : hfs.allocationExtents)
            runs.emplace_back(AllocationBlock512(hfs, e.startBlock) * 512, uint64_t{e.blockCount} * hfs.blockSize);
    } else {
        runs.emplace_back((hfs.volumeStart + hfs.volumeBitmapBlock) * 512, bytes);
    }
    std::vector<uint8_t> map;
    std::vector<uint8_t> chunk;
    constexpr uint64_t kStep = uint64_t{kCookedSector} * 64;
    for (const auto& [at, length] : runs) {
        for (uint64_t done = 0; done < length && map.size() < bytes;) {
            if (ctx.Stopped()) return;
            const uint64_t n = std::min({kStep, length - done, bytes - map.size()});
            if (!ReadBytes(hfs, ctx, at + done, static_cast<uint32_t>(n), chunk, kReadAttempts)) return;
            map.insert(map.end(), chunk.begin(), chunk.end());
            done += n;
        }
    }
    if (map.size() == bytes) hfs.allocationMap = std::move(map);
}

// What the allocation map says of the blocks of a removed file's extents:
// the index of the first extent some of whose blocks are in use (another
// file's now), `extents.size()` when all are free, nullopt when the map is
// unknown.
std::optional<size_t> FirstClaimedExtent(HfsContext& hfs, OpticalContext& ctx, const std::vector<HfsExtent>& extents,
                                         uint64_t size) {
    if (!hfs.allocationLoaded) LoadAllocationMap(hfs, ctx);
    if (hfs.allocationMap.empty()) return std::nullopt;
    uint64_t left = size;
    for (size_t k = 0; k < extents.size() && left > 0; ++k) {
        const HfsExtent& e = extents[k];
        const uint64_t used = std::min<uint64_t>(e.blockCount, (left + hfs.blockSize - 1) / hfs.blockSize);
        for (uint64_t b = e.startBlock; b < e.startBlock + used; ++b) {
            if (b / 8 >= hfs.allocationMap.size()) return k;  // outside the volume: not the file's
            if ((hfs.allocationMap[b / 8] >> (7 - b % 8)) & 1) return k;
        }
        left -= std::min<uint64_t>(left, uint64_t{e.blockCount} * hfs.blockSize);
    }
    return extents.size();
}

// Lists the pieces of a file whose data is not in one run: its extents
// (merged where they touch), each from the 512-byte block where it begins,
// become an OpticalFileExtents keyed by the item's start. An extent that
// lies outside the volume's allocation blocks is another's space: the list
// ends before it, and the log says so. For a removed file, `claimedAt` is
// the first extent the allocation map gives to another file (the list ends
// before it), or nullopt when the map is unknown (the list is kept, marked
// unchecked).
void DescribeExtents(HfsContext& hfs, OpticalContext& ctx, FoundItem& item, const std::u16string& name,
                     const std::vector<HfsExtent>& extents, bool complete, bool removed = false,
                     std::optional<size_t> claimedAt = std::nullopt) {
    struct Run {
        uint64_t byte = 0;
        uint64_t bytes = 0;
    };
    std::vector<Run> runs;
    uint64_t left = item.size;
    bool foreign = false;
    const bool unchecked = removed && !claimedAt;
    const bool claimed = removed && claimedAt && *claimedAt < extents.size();
    for (size_t k = 0; k < extents.size(); ++k) {
        const HfsExtent& e = extents[k];
        if (left == 0 || (claimed && k == *claimedAt)) break;
        if (hfs.totalBlocks != 0 &&
            (e.startBlock >= hfs.totalBlocks || e.blockCount > hfs.totalBlocks - e.startBlock)) {
            char text[512];
            std::snprintf(text, sizeof text, LoadString(IDS_HFS_EXTENT_OUTSIDE).c_str(), Utf16ToUtf8(name).c_str(),
                          static_cast<unsigned>(e.startBlock), static_cast<unsigned>(e.blockCount),
                          static_cast<unsigned>(hfs.totalBlocks));
            OpticalLog(ctx, text);
            foreign = true;
            break;
        }
        const uint64_t at = AllocationBlock512(hfs, e.startBlock) * 512;
        const uint64_t bytes = std::min<uint64_t>(uint64_t{e.blockCount} * hfs.blockSize, left);
        left -= bytes;
        if (!runs.empty() && runs.back().byte + runs.back().bytes == at) runs.back().bytes += bytes;
        else runs.push_back({at, bytes});
    }
    if (!complete) {
        char text[512];
        std::snprintf(text, sizeof text, LoadString(IDS_HFS_EXTENTS_NOT_FOUND).c_str(), Utf16ToUtf8(name).c_str(),
                      static_cast<unsigned>(extents.size()));
        OpticalLog(ctx, text);
    }
    if (claimed || unchecked) {
        char text[512];
        std::snprintf(text, sizeof text,
                      LoadString(claimed ? IDS_HFS_REMOVED_SPACE_CLAIMED : IDS_HFS_REMOVED_SPACE_UNCHECKED).c_str(),
                      Utf16ToUtf8(name).c_str());
        OpticalLog(ctx, text);
    }
    // the item's start and size describe it
    if (runs.size() == 1 && complete && !foreign && !claimed && !unchecked) return;
    OpticalFileExtents list;
    list.key = static_cast<uint32_t>(item.start);
    for (const Run& r : runs) {
        if (r.byte / kCookedSector > UINT32_MAX) break;
        list.sectors.push_back(static_cast<uint32_t>(r.byte / kCookedSector));
        list.offsets.push_back(static_cast<uint16_t>(r.byte % kCookedSector));
        list.lengths.push_back(static_cast<uint32_t>(std::min<uint64_t>(r.bytes, UINT32_MAX)));
        list.totalSize += list.lengths.back();
    }
    OpticalBoundFileExtents(ctx, list, item.size, name);
    list.foreignBlocks = foreign;
    list.claimedByOthers = claimed;
    list.spaceUnchecked = unchecked;
    ctx.fileExtents.push_back(std::move(list));
    item.extra = static_cast<uint8_t>(item.extra | 0x40);
}

// Places one fork of file `id` in `item`: its size, its start from its
// first extent, and its pieces when they are more than one run (a removed
// file's pieces end where another file's space begins).
void PlaceFork(HfsContext& hfs, OpticalContext& ctx, FoundItem& item, const std::u16string& name, uint32_t id,
               uint64_t size, std::vector<HfsExtent> extents, bool removed, bool resource) {
    item.size = size;
    const uint64_t first512 = extents.empty() ? 0 : AllocationBlock512(hfs, extents[0].startBlock);
    item.start = first512 / 4;
    item.dataOffset = static_cast<uint16_t>((first512 % 4) * 512);
    if (size == 0 || extents.empty()) return;
    bool complete = true;
    extents = DataExtents(hfs, ctx, id, std::move(extents), size, complete, resource);
    if (removed) {
        const std::optional<size_t> claimedAt = FirstClaimedExtent(hfs, ctx, extents, size);
        DescribeExtents(hfs, ctx, item, name, extents, complete, true, claimedAt);
    } else {
        DescribeExtents(hfs, ctx, item, name, extents, complete);
    }
}

// Files the resource forks read, each beside its file's data fork (under
// the folder it was filed in), with ids above the catalog's; the log names
// each one.
void FileResourceForks(HfsContext& hfs, OpticalContext& ctx) {
    for (HfsPendingItem& r : hfs.resourceForks) {
        auto parent = hfs.filedParents.find(r.id);
        if (parent == hfs.filedParents.end() || hfs.maxItemId >= kMaxItemId) continue;
        r.item.itemId = static_cast<int32_t>(++hfs.maxItemId);
        r.item.parentId = parent->second;
        OpticalFileItem(ctx, r.item, r.name);
        char text[768];
        std::snprintf(text, sizeof text, LoadString(IDS_HFS_RESOURCE_FORK_BESIDE).c_str(),
                      Utf16ToUtf8(std::u16string_view(r.name).substr(0, r.name.size() - 5)).c_str(),
                      static_cast<unsigned long long>(r.item.size), Utf16ToUtf8(r.name).c_str());
        OpticalLog(ctx, text);
    }
    hfs.resourceForks.clear();
}

// ---- records ----

std::u16string RecordName(const HfsContext& hfs, std::span<const uint8_t> node, uint32_t nameAt, uint32_t length) {
    std::u16string name;
    if (IsPlus(hfs)) {
        for (uint32_t i = 0; i < length; ++i) name.push_back(static_cast<char16_t>(bytes::Be16(node, nameAt + 2 * i)));
    } else {
        name = HfsMacRomanToUtf16(node.subspan(nameAt, length));
    }
    for (char16_t& c : name)
        if (c < 32) c = u' ';
    return name;
}

// Parses the records of the node in the buffer (`records` of them). The
// records of a node the node map marks free were removed: they are filed as
// deleted, and never name the volume.
void ParseRecords(HfsContext& hfs, OpticalContext& ctx, uint32_t node, uint32_t records) {
    const bool removed = NodeFree(hfs, node);
    const std::span<const uint8_t> b(hfs.nodeBuffer);
    const uint32_t size = static_cast<uint32_t>(b.size());
    if (size < kHfsMinNodeSize || 14 + 2 * uint64_t{records} > size) return;
    const uint32_t limit = size - 2 * records;  // the record offsets lie above
    const bool plus = IsPlus(hfs);
    OpticalSession* session = Session(ctx);
    uint32_t empty = 0;
    for (uint32_t k = 0; k < records && !ctx.Stopped(); ++k) {
        const uint32_t m = bytes::Be16(b, size - 2 - 2 * k);
        if (m == 0) {  // an emptied record
            ++empty;
            continue;
        }
        if (m < 14 || m >= limit) continue;
        const uint32_t keyLength = plus ? bytes::Be16(b, m) : bytes::U8(b, m);
        // Key: parent id at 2; HFS: name length byte at 6, bytes from 7;
        // HFS+: name length u16 at 6, UTF-16 from 8.
        const uint32_t nameAt = plus ? m + 8 : m + 7;
        const uint32_t nameLength = plus ? bytes::Be16(b, m + 6) : bytes::U8(b, m + 6);
        const uint32_t nameBytes = plus ? 2 * nameLength : nameLength;
        const uint32_t keyEnd = plus ? m + 2 + keyLength : m + 1 + keyLength;
        if (nameLength == 0 || nameLength > kMaxNameUnits || nameAt + nameBytes > keyEnd || keyEnd > limit) continue;
        const uint32_t parent = bytes::Be32(b, m + 2);
        const uint32_t dataAt = (keyEnd + 1) & ~1u;  // records begin on even offsets
        if (dataAt + 2 > limit) continue;
        const uint32_t type = plus ? bytes::Be16(b, dataAt) : bytes::U8(b, dataAt);
        const bool folder = type == 1;
        if (type != 1 && type != 2) continue;  // thread records
        const uint32_t need = plus ? (folder ? 20u : 168u) : (folder ? 18u : 86u);
        if (dataAt + need > limit) continue;
        const std::span<const uint8_t> d = b.subspan(dataAt, need);

        std::u16string name = RecordName(hfs, b, nameAt, nameLength);
        if (parent == kRootParentId) {
            if (removed) continue;
            if (session) session->label = Utf16ToUtf8(std::u16string_view(name).substr(0, kMaxLabelUnits));
            AddVolumeNode(hfs, ctx);
            continue;
        }
        const uint32_t id = plus ? bytes::Be32(d, 8) : (folder ? bytes::Be32(d, 6) : bytes::Be32(d, 20));
        if (id <= kRootFolderId || id > kMaxItemId - hfs.baseItemId || parent > kMaxItemId - hfs.baseItemId) continue;
        if (hfs.seenIds.count(id)) continue;  // filed already: a stale copy of a node holds it too
        uint32_t created = 0, modified = 0;
        if (plus) {
            created = bytes::Be32(d, 12);
            modified = bytes::Be32(d, 16);
        } else {
            created = bytes::Be32(d, folder ? 10 : 44);
            modified = bytes::Be32(d, folder ? 14 : 48);
        }

        HfsPendingItem p;
        p.id = id;
        p.parent = parent;
        p.name = std::move(name);
        FoundItem& item = p.item;
        item.itemId = ItemIdOf(hfs, id);
        StoreU32(item.modified, modified != 0 ? modified : created);
        item.extra = OPTFS_HFS;
        if (removed) item.flags |= FOUND_FLAG_DELETED;
        if (session) {
            item.dataMode = session->dataMode;
            item.reserved = session->sessionNumber;
        }
        if (folder) {
            item.attr = FOUND_ATTR_FOLDER;
            item.start = hfs.nodeSector;
            item.dataOffset = static_cast<uint16_t>(hfs.catalogOffset);
        } else {
            item.attr = FOUND_ATTR_FILE;
            PlaceFork(hfs, ctx, item, p.name, id, plus ? bytes::Be64(d, 88) : bytes::Be32(d, 26),
                      ExtentRecord(d, plus ? 104 : 74, plus ? 8 : 3, plus), removed, false);
            // The resource fork, when the record holds it, becomes a file of
            // its own beside the data fork.
            const uint32_t withResource = plus ? 248u : 98u;
            const uint64_t resourceSize = dataAt + withResource > limit ? 0
                                          : plus ? bytes::Be64(b, dataAt + 168)
                                                 : bytes::Be32(b, dataAt + 36);
            if (resourceSize > 0 && !hfs.seenIds.count(id) && hfs.resourceForks.size() < kMaxResourceForks) {
                HfsPendingItem r;
                r.id = id;
                r.parent = parent;
                r.name = p.name + u".rsrc";
                r.item = item;
                r.item.extra = OPTFS_HFS;
                PlaceFork(hfs, ctx, r.item, r.name, id, resourceSize,
                          ExtentRecord(b.subspan(dataAt, withResource), plus ? 184 : 86, plus ? 8 : 3, plus), removed,
                          true);
                hfs.resourceForks.push_back(std::move(r));
            }
        }
        FileOrKeep(hfs, ctx, std::move(p));
    }
    if (records > 0 && empty == records) {
        hfs.emptyNodeSeen = 1;
        if (node == hfs.firstLeaf) AddLostVolumeNode(hfs, ctx);
    }
}

// ---- nodes ----

// Reads catalog node `node` into the node buffer (up to 6 attempts). A node
// past the catalog's known extents cannot be read.
bool ReadNode(HfsContext& hfs, OpticalContext& ctx, uint32_t node) {
    hfs.currentNode = node;
    const std::optional<uint64_t> at = NodePosition(hfs, node);
    hfs.nodePosition = at.value_or(0);
    hfs.nodeSector = static_cast<uint32_t>(std::min<uint64_t>(hfs.nodePosition / kCookedSector, UINT32_MAX));
    hfs.nodeOffset = static_cast<uint32_t>(hfs.nodePosition % kCookedSector);
    if (!at) {
        hfs.nodeBuffer.assign(hfs.nodeSize, 0);
        return false;
    }
    return ReadBytes(hfs, ctx, hfs.nodePosition, hfs.nodeSize, hfs.nodeBuffer, kReadAttempts);
}

// Nodes the catalog may have: the header's count, else what its size holds.
uint64_t NodeLimit(const HfsContext& hfs) {
    if (hfs.totalNodes != 0) return hfs.totalNodes;
    if (hfs.nodeSize != 0 && hfs.catalogBytes != 0) return hfs.catalogBytes / hfs.nodeSize;
    return kMaxScanNodes;
}

void ReportLeafError(HfsContext& hfs, OpticalContext& ctx) {
    OpticalReportReadError(ctx, LoadString(IDS_HFS_LEAF_NODE), hfs.nodeSector);
}

// Walks the leaf chain from `first`. A node out of the catalog, one read
// before (a loop) or one that is no leaf breaks the chain.
void WalkLeaves(HfsContext& hfs, OpticalContext& ctx, uint32_t first) {
    if (!ValidNodeSize(hfs.nodeSize)) return;
    const uint64_t limit = NodeLimit(hfs);
    for (uint32_t n = first; n != 0 && !ctx.Stopped();) {
        if (n >= limit || !hfs.visitedNodes.insert(n).second) {
            hfs.broken = 1;
            break;
        }
        const bool read = ReadNode(hfs, ctx, n);
        if (!read || bytes::U8(hfs.nodeBuffer, 8) != HFS_NODE_LEAF) {
            hfs.broken = 1;
            if (n == hfs.firstLeaf) AddLostVolumeNode(hfs, ctx);
            ReportLeafError(hfs, ctx);
            break;
        }
        hfs.recordCount = bytes::Be16(hfs.nodeBuffer, 10);
        hfs.previousNode = bytes::Be32(hfs.nodeBuffer, 4);
        const uint32_t next = bytes::Be32(hfs.nodeBuffer, 0);
        if (hfs.recordCount == 0) {
            hfs.broken = 1;
            ReportLeafError(hfs, ctx);
        }
        ParseRecords(hfs, ctx, n, hfs.recordCount);
        n = next;
    }
}

// A leaf descriptor at byte `at` of `b`.
bool IsLeafAt(std::span<const uint8_t> b, size_t at) {
    return bytes::Fits(b, at, 14) && bytes::U8(b, at + 8) == HFS_NODE_LEAF && bytes::U8(b, at + 9) == 1 &&
           bytes::Be16(b, at + 10) > 0;
}

// Scans the catalog for leaf nodes.
void ScanBrokenNodes(HfsContext& hfs, OpticalContext& ctx) {
    if (!ValidNodeSize(hfs.nodeSize)) return;
    OpticalSession* session = Session(ctx);
    // Nodes of the catalog: no more than its extents hold, or, when the
    // header lists none, than the session holds after its start.
    uint64_t limit = NodeLimit(hfs);
    if (!hfs.catalogExtents.empty()) {
        limit = std::min<uint64_t>(limit, CoveredBlocks(hfs.catalogExtents) * hfs.blockSize / hfs.nodeSize);
    } else if (session && session->endSector != 0) {
        const uint64_t end = uint64_t{session->endSector} * kCookedSector;
        const uint64_t start = hfs.catalogStart * 512;
        limit = std::min<uint64_t>(limit, end > start ? (end - start) / hfs.nodeSize : 0);
    }
    const std::string wait = LoadString(IDS_WAIT_FOR_PROCESS) + "..";
    const std::string searching = LoadString(IDS_SEARCHING_BROKEN_DIRECTORIES);
    uint32_t afterChainEnd = 0;
    std::vector<uint8_t> node;
    for (uint64_t e = 1; e < limit && !ctx.Stopped(); ++e) {
        Step(ctx);
        if (e % 64 == 0) OpticalStatusText(ctx, IDC_SCAN_TEXT_1, (e / 64) % 2 == 0 ? wait : searching);
        const uint32_t n = static_cast<uint32_t>(e);
        const std::optional<uint64_t> at = NodePosition(hfs, n);
        if (!at || !ReadBytes(hfs, ctx, *at, hfs.nodeSize, node, kReadAttempts)) continue;
        if (IsLeafAt(node, 0) && hfs.foundLeaves.size() < kMaxFoundLeaves) {
            HfsLeafRecord leaf;
            leaf.forwardLink = bytes::Be32(node, 0);
            leaf.backwardLink = bytes::Be32(node, 4);
            leaf.kind = HFS_NODE_LEAF;
            leaf.height = 1;
            leaf.recordCount = bytes::Be16(node, 10);
            leaf.node = n;
            leaf.position = *at;
            hfs.foundLeaves.push_back(leaf);
        }
        // Without a header, the scan ends soon after the leaf that ends a chain.
        if (hfs.firstLeaf == 0 && !hfs.foundLeaves.empty() && hfs.foundLeaves.back().forwardLink == 0 &&
            hfs.foundLeaves.back().backwardLink != 0 && ++afterChainEnd > 20)
            break;
    }
    if (ctx.progress) ctx.progress->SetMainPos(0);
}

// Reads the found leaves the walk did not reach.
void ReadFoundLeaves(HfsContext& hfs, OpticalContext& ctx) {
    std::vector<HfsLeafRecord> leaves = hfs.foundLeaves;
    if (!leaves.empty() && leaves.front().forwardLink == 0 && leaves.front().backwardLink != 0)
        std::rotate(leaves.begin(), leaves.begin() + 1, leaves.end());
    // Nodes in use first: a removed copy of a record never stands in for
    // the live one.
    for (const bool free : {false, true}) {
        for (const HfsLeafRecord& leaf : leaves) {
            if (ctx.Stopped()) break;
            if (leaf.kind != HFS_NODE_LEAF || NodeFree(hfs, leaf.node) != free || hfs.visitedNodes.count(leaf.node))
                continue;
            hfs.visitedNodes.insert(leaf.node);
            if (!ReadNode(hfs, ctx, leaf.node) || !IsLeafAt(hfs.nodeBuffer, 0)) continue;
            ParseRecords(hfs, ctx, leaf.node, bytes::Be16(hfs.nodeBuffer, 10));
        }
    }
}

}  // namespace

std::u16string HfsMacRomanToUtf16(std::span<const uint8_t> bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (uint8_t c : bytes) out.push_back(c < 0x80 ? static_cast<char16_t>(c) : kMacRomanHigh[c - 0x80]);
    return out;
}

bool HfsLeafLess(const HfsLeafRecord& a, const HfsLeafRecord& b) { return a.forwardLink < b.forwardLink; }

uint32_t HfsFindNodeSize(HfsContext& hfs, OpticalContext& ctx) {
    OpticalSession* session = Session(ctx);
    OpticalStatusText(ctx, IDC_SCAN_TEXT_1, LoadString(IDS_HFS_READING_NODES));
    const uint32_t end = session ? session->endSector : 0;
    // A node ending at y has the first record's offset, 14, in its last two bytes.
    const auto endsAt = [](std::span<const uint8_t> b, size_t y) { return y >= 2 && bytes::Be16(b, y - 2) == 14; };
    uint32_t result = 0;
    std::vector<uint8_t> b;
    for (uint32_t step = 0; step < 4096 && !ctx.Stopped(); ++step) {
        if (end <= 1 || step >= end - 1) break;
        const uint64_t s = uint64_t{hfs.catalogHeaderSector} + step;
        if (s + 2 > UINT32_MAX) break;
        if (!OpticalReadCooked(ctx, static_cast<uint32_t>(s), 2, b)) b.assign(2 * kCookedSector, 0);
        Step(ctx);
        if (IsLeafAt(b, 0)) {
            if (endsAt(b, 512) && IsLeafAt(b, 512) && IsLeafAt(b, 1024) && endsAt(b, 1024) && endsAt(b, 1536)) {
                result = 512;
            } else if (endsAt(b, 2048) && IsLeafAt(b, 2048) && endsAt(b, 4096)) {
                result = 2048;
            } else if (endsAt(b, 4096)) {
                result = 4096;
            }
        } else if ((IsLeafAt(b, 512) && endsAt(b, 1024)) || (IsLeafAt(b, 1024) && endsAt(b, 1536)) ||
                   (IsLeafAt(b, 1536) && endsAt(b, 2048))) {
            result = 512;
        }
        if (result) break;
    }
    hfs.nodeSize = result;
    if (session) session->hfsNodeSize = result;
    if (ctx.progress) ctx.progress->SetMainPos(0);
    return result;
}

void HfsInitContext(HfsContext& hfs, OpticalContext& ctx, int fromImage) {
    hfs.opticalContext = &ctx;
    if (ctx.progress) ctx.progress->SetMainPos(0);
    hfs.imagePath = ctx.media.imagePath;
    hfs.fromImage = static_cast<uint8_t>(fromImage);
}

void HfsRunScan(HfsContext& hfs, OpticalContext& ctx) {
    hfs.opticalContext = &ctx;
    hfs.maxItemId = 0;
    hfs.broken = hfs.reparentOrphans = hfs.emptyNodeSeen = hfs.volumeNodeAdded = 0;
    hfs.volumeNodeId = 0;
    hfs.firstLeaf = hfs.lastLeaf = 0;
    hfs.mediaFamily = ctx.mediaFamily;
    hfs.mediaIndex = ctx.driveIndex;
    hfs.baseItemId = ctx.nextItemId;
    if (!FindVolumeHeader(hfs, ctx)) return;
    CompleteCatalogExtents(hfs, ctx);
    LoadNodeMap(hfs, ctx);

    if (hfs.firstLeaf != 0) {
        WalkLeaves(hfs, ctx, hfs.firstLeaf);
        // A chain that ends before the header's last leaf was cut short.
        if (!ctx.Stopped() && hfs.lastLeaf != 0 && !hfs.visitedNodes.count(hfs.lastLeaf)) hfs.broken = 1;
    } else {
        hfs.broken = 1;
    }
    OpticalStatusText(ctx, IDC_SCAN_TEXT_2, "");

    if (hfs.broken && !ctx.Stopped() &&
        OpticalAsk(ctx, LoadString(IDS_HFS_ASK_ADVANCE_SCAN), ANSWER_NO) == ANSWER_YES) {
        OpticalLog(ctx, LoadString(IDS_MEDIA_CORRUPT_ADVANCE_MODE));
        OpticalLog(ctx, LoadString(IDS_SEARCHING_BROKEN_ENTRIES));
        if (hfs.firstLeaf == 0 || !ValidNodeSize(hfs.nodeSize)) {
            // Classic HFS B-tree nodes are always 512 bytes; the search of the
            // sectors takes two 512-byte leaves 2048 bytes apart for one node
            // of 2048.
            if (hfs.kind == HFS_KIND_CLASSIC) {
                hfs.nodeSize = kHfsMinNodeSize;
                if (OpticalSession* session = Session(ctx)) session->hfsNodeSize = hfs.nodeSize;
            } else {
                HfsFindNodeSize(hfs, ctx);
            }
        }
        if (ValidNodeSize(hfs.nodeSize)) {
            ScanBrokenNodes(hfs, ctx);
            std::stable_sort(hfs.foundLeaves.begin(), hfs.foundLeaves.end(), HfsLeafLess);
            ReadFoundLeaves(hfs, ctx);
            AddLostVolumeNode(hfs, ctx);
        }
    }
    if (hfs.emptyNodeSeen) AddLostVolumeNode(hfs, ctx);
    // Records whose parents were never read still belong to the volume.
    FileWaitingRecords(hfs, ctx);
    FileResourceForks(hfs, ctx);
    if (hfs.maxItemId >= ctx.nextItemId) ctx.nextItemId = hfs.maxItemId + 1;
}

void HfsFreeContext(HfsContext& hfs) {
    hfs.extentsOverflowExtents.clear();
    hfs.catalogExtents.clear();
    hfs.foundLeaves.clear();
    hfs.visitedNodes.clear();
    hfs.nodeBuffer.clear();
    hfs.cachedSectors.clear();
    hfs.pending.clear();
    hfs.filedFolders.clear();
    hfs.seenIds.clear();
    hfs.overflow.clear();
    hfs.overflowLoaded = false;
    hfs.nodeInUse.clear();
    hfs.resourceOverflow.clear();
    hfs.resourceForks.clear();
    hfs.filedParents.clear();
    hfs.allocationExtents.clear();
    hfs.allocationMap.clear();
    hfs.allocationLoaded = false;
}

}  // namespace morvane
