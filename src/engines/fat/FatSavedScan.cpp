// The FAT engine's part of a saved scan: the header fields the restore reads
// back, and the FAT copy and cluster map after the header, so that a loaded
// scan follows the same chains as the scan that was saved.
#include "engines/fat/FatSavedScan.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engines/fat/FatEngine.h"
#include "platform/ByteReader.h"

namespace morvane {

using namespace fat;
namespace sh = scaninfo_header;

namespace {

constexpr size_t kSectorBytes = 512;

// Nothing half read stays in the context: no FAT is followed, no map used.
void DropSection(FatEngineContext* ctx) {
    ctx->FatCopy.clear();
    ctx->ClusterMap.clear();
    ctx->ClusterMapBytes = 0;
    ctx->FatMode = FAT_MODE_CONTIGUOUS;
}

}  // namespace

bool FatWriteScanInfo(FatEngineContext* ctx, std::span<uint8_t> h, SavedScanOut& out) {
    if (h.size() < kScanInfoHeaderSize) return false;
    if (ctx->SectorsPerCluster == 0) {
        // A zero cluster size would make the file read back as another engine's.
        Log(ctx, "The scan information cannot be saved: the volume's cluster size is not known.");
        return false;
    }
    if (!PutSavedSource(h, *ctx)) return false;
    const uint8_t mode = std::min(ctx->FatMode, FAT_MODE_CONTIGUOUS);
    bytes::PutLe32(h, sh::kFatLength, ctx->SectorsPerFat);
    bytes::PutLe32(h, sh::kRootCluster, ctx->RootCluster);
    bytes::PutLe32(h, sh::kClusterMapBytes, ctx->ClusterMapBytes);
    // Never 0 (the loader's engine choice); the whole size in the 16-bit field.
    h[sh::kFatSectorsPerCluster] = static_cast<uint8_t>(std::min<uint32_t>(ctx->SectorsPerCluster, UINT8_MAX));
    bytes::PutLe16(h, sh::kSectorsPerCluster16, static_cast<uint16_t>(ctx->SectorsPerCluster));
    h[sh::kFsCode] = ctx->FsCode;
    h[sh::kFatMode] = mode;
    h[sh::kFatCount] = ctx->FatCount;
    bytes::PutLe32(h, sh::kFatReservedSectors, ctx->ReservedSectors);
    bytes::PutLe32(h, sh::kFatRootDirSectors, ctx->RootDirSectors);
    bytes::PutLe64(h, sh::kRangeStart, ctx->StartOnDisk());
    bytes::PutLe64(h, sh::kRangeEnd, ctx->EndDiskSector);
    bytes::PutLe64(h, sh::kTotalSectors, ctx->VolumeSectors);
    bytes::PutLe64(h, sh::kFoundBytes, ctx->TotalBytes);
    bytes::PutLe32(h, sh::kEntryCount, static_cast<uint32_t>(std::max<int32_t>(ctx->EntryCount, 0)));

    // The sections have exactly the lengths the header announces, whatever
    // the context holds.
    if (mode != FAT_MODE_CONTIGUOUS &&
        !WriteSavedPadded(out, ctx->FatCopy, static_cast<uint64_t>(ctx->SectorsPerFat) * kSectorBytes))
        return false;
    if (ctx->ClusterMapBytes != 0 && !WriteSavedPadded(out, ctx->ClusterMap, ctx->ClusterMapBytes)) return false;
    return true;
}

int FatReadScanInfo(FatEngineContext* ctx, std::span<uint8_t> h, SavedScanIn& in) {
    if (h.size() < kScanInfoHeaderSize) return 0;
    // What follows the header is laid out by the header's own mode byte.
    const bool fatStored = h[sh::kFatMode] != FAT_MODE_CONTIGUOUS;
    if (FatRestoreContext(ctx, h, in) == 0) {
        DropSection(ctx);
        return 0;
    }
    const uint64_t fatBytes = fatStored ? static_cast<uint64_t>(ctx->SectorsPerFat) * kSectorBytes : 0;
    const uint64_t mapBytes = ctx->ClusterMapBytes;
    if (fatBytes > in.Remaining() || mapBytes > in.Remaining() - fatBytes) {
        Log(ctx, "The scan information is cut short: it does not hold the FAT copy and cluster map it announces.");
        DropSection(ctx);
        return 0;
    }
    std::vector<uint8_t> fatCopy(static_cast<size_t>(fatBytes));
    std::vector<uint8_t> map(static_cast<size_t>(mapBytes));
    if ((!fatCopy.empty() && !in.Read(fatCopy)) || (!map.empty() && !in.Read(map))) {
        Log(ctx, "The scan information cannot be read: its FAT copy or cluster map is incomplete.");
        DropSection(ctx);
        return 0;
    }
    // A mode the restore does not know leaves chains unfollowed: its copy is not kept.
    if (ctx->FatMode != FAT_MODE_CONTIGUOUS) ctx->FatCopy = std::move(fatCopy);
    else ctx->FatCopy.clear();
    ctx->ClusterMap = std::move(map);
    return 1;
}

}  // namespace morvane
