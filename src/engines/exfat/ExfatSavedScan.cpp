// The exFAT engine's part of a saved scan: the header fields the restore
// reads back, and the work files' FAT copy and cluster map after the header,
// so that a loaded scan follows the same chains as the scan that was saved.
#include "engines/exfat/ExfatSavedScan.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "device/DriveRecords.h"
#include "engines/exfat/ExfatData.h"
#include "engines/exfat/ExfatEngine.h"
#include "platform/ByteReader.h"

namespace morvane {

using namespace exfat;
namespace sh = scaninfo_header;

namespace {

constexpr uint64_t kBackupBootSector = 12;

uint64_t MapSectionBytes(uint32_t clusterMapBytes) {
    return (static_cast<uint64_t>(clusterMapBytes) + kSector - 1) / kSector * kSector;
}

// The header holds no cluster heap offset. Where the volume's boot sector
// (or its backup) still describes the saved geometry with a consistent heap,
// its heap offset is the one the scan used; otherwise the restore's derived
// rule stays, as it did in the scan.
void TakeHeapFromBootSector(ExfatEngineContext* ctx) {
    for (uint64_t sector : {uint64_t{0}, kBackupBootSector}) {
        uint8_t b[kSector] = {};
        if (!ctx->ReadSectors(sector, 1, b)) continue;
        const std::span<const uint8_t> boot(b);
        const uint64_t volumeLength = bytes::Le64(boot, 72);
        const uint32_t fatOffset = bytes::Le32(boot, 80);
        const uint32_t fatLength = bytes::Le32(boot, 84);
        const uint32_t heapOffset = bytes::Le32(boot, 88);
        const uint32_t clusterCount = bytes::Le32(boot, 92);
        const uint8_t shift = bytes::U8(boot, 109);
        if (shift > 16 || fatOffset != ctx->FatOffset || fatLength != ctx->FatLength ||
            clusterCount != ctx->ClusterCount || (uint64_t{1} << shift) != ctx->SectorsPerCluster)
            continue;
        const uint64_t spc = uint64_t{1} << shift;
        const bool heapOk = heapOffset != 0 && fatOffset != 0 &&
                            static_cast<uint64_t>(heapOffset) >= static_cast<uint64_t>(fatOffset) + fatLength &&
                            static_cast<uint64_t>(heapOffset) + static_cast<uint64_t>(clusterCount) * spc <=
                                volumeLength;
        if (!heapOk) continue;
        ctx->DataStartSector = heapOffset;
        return;
    }
}

}  // namespace

bool ExfatWriteScanInfo(ExfatEngineContext* ctx, std::span<uint8_t> h, SavedScanOut& out) {
    if (h.size() < kScanInfoHeaderSize) return false;
    if (ctx->SectorsPerCluster > std::numeric_limits<uint16_t>::max()) {
        Log(ctx, "The scan information cannot be saved: its cluster size field cannot hold " +
                     std::to_string(ctx->SectorsPerCluster) + " sectors per cluster.");
        return false;
    }
    if (!PutSavedSource(h, *ctx)) return false;
    const uint8_t mode = std::min(ctx->FatMode, FAT_MODE_CONTIGUOUS);
    bytes::PutLe32(h, sh::kFatLength, ctx->FatLength);
    bytes::PutLe32(h, sh::kRootCluster, ctx->RootCluster);
    bytes::PutLe32(h, sh::kClusterMapBytes, ctx->ClusterMapBytes);
    h[sh::kFatSectorsPerCluster] = 0;  // never set for exFAT: the loader's engine choice
    h[sh::kFsCode] = FS_CODE_EXFAT;
    h[sh::kFatMode] = mode;
    bytes::PutLe32(h, sh::kExfatFatOffset, ctx->FatOffset);
    bytes::PutLe16(h, sh::kSectorsPerCluster16, static_cast<uint16_t>(ctx->SectorsPerCluster));
    bytes::PutLe64(h, sh::kRangeStart, ctx->StartOnDisk());
    bytes::PutLe64(h, sh::kRangeEnd, ctx->EndSector);
    bytes::PutLe64(h, sh::kTotalSectors, ctx->VolumeSectors);
    bytes::PutLe64(h, sh::kFoundBytes, ctx->TotalBytes);
    bytes::PutLe32(h, sh::kEntryCount, static_cast<uint32_t>(std::max<int32_t>(ctx->EntryCount, 0)));
    bytes::PutLe32(h, sh::kExfatClusterCount, ctx->ClusterCount);

    // The sections have exactly the lengths the header announces: exFat.dat
    // holds only the FAT sectors that describe clusters, and a work file that
    // could not be made holds nothing; the rest is zeros.
    if (mode != FAT_MODE_CONTIGUOUS &&
        !WriteSavedPadded(out, ExfatFatCopyBytes(ctx), static_cast<uint64_t>(ctx->FatLength) * kSector))
        return false;
    if (ctx->ClusterMapBytes != 0 &&
        !WriteSavedPadded(out, ExfatClusterMapView(ctx), MapSectionBytes(ctx->ClusterMapBytes)))
        return false;
    return true;
}

int ExfatReadScanInfo(ExfatEngineContext* ctx, std::span<uint8_t> h, SavedScanIn& in) {
    if (h.size() < kScanInfoHeaderSize) return 0;
    auto refuse = [&](const std::string& why) {
        Log(ctx, why);
        ctx->FatFileHandle.Close();
        ctx->ClusterMapHandle.Close();
        ctx->ClusterMapBytes = 0;
        ctx->FatMode = FAT_MODE_CONTIGUOUS;
        return 0;
    };
    if (ExfatRestoreContext(ctx, h, in) == 0) return refuse("The scan information names a source that is not present.");
    const bool fatStored = ctx->FatMode != FAT_MODE_CONTIGUOUS;
    if (ctx->FatMode > FAT_MODE_CONTIGUOUS) ctx->FatMode = FAT_MODE_FAT1;
    const uint64_t fatBytes = fatStored ? static_cast<uint64_t>(ctx->FatLength) * kSector : 0;
    const uint32_t clusterMapBytes = ctx->ClusterMapBytes;
    const uint64_t mapBytes = MapSectionBytes(clusterMapBytes);
    // The writer's map holds one byte per cluster, two reserved entries and
    // at most one more; a FAT cannot be longer than the volume.
    if (clusterMapBytes > static_cast<uint64_t>(ctx->ClusterCount) + 3 ||
        (fatStored && ctx->FatLength > ctx->VolumeSectors))
        return refuse("The scan information describes an impossible exFAT geometry.");
    if (fatBytes > in.Remaining() || mapBytes > in.Remaining() - fatBytes)
        return refuse("The scan information is cut short: it does not hold the FAT copy and cluster map it announces.");
    const int made = ExfatRestoreWorkFilesFrom(ctx, fatBytes, mapBytes, clusterMapBytes,
                                               [&](std::span<uint8_t> piece) { return in.Read(piece); });
    if (made == 0) return refuse("The work files of the loaded scan could not be made or filled.");
    TakeHeapFromBootSector(ctx);
    return 1;
}

}  // namespace morvane
