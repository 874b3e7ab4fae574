// Restoring a FAT context from the header of saved scan information, and
// making sure the disk the scan was made on is attached.
#include <algorithm>
#include <cstring>

#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "formats/ClusterSize.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

using namespace fat;
namespace sh = scaninfo_header;

namespace {

// A header is outside input: geometry that no FAT volume can have (which
// would divide by zero, or size the loader's FAT and map buffers from
// garbage) is refused rather than carried into the saver's reads.
bool RestoredGeometrySane(const FatEngineContext* ctx) {
    if (!IsClusterSize(ctx->SectorsPerCluster, kMaxClusterUnits)) return false;
    if (ctx->FsCode > kFat32) return false;
    if (ctx->SectorsPerFat == 0 || ctx->SectorsPerFat > (1u << 21)) return false;
    if (FatDataStart(ctx) >= ctx->VolumeSectors) return false;
    // The writer saves one map byte per FAT entry (or per data cluster when
    // no FAT was usable), plus the two reserved entries and one spare.
    const uint64_t fatEntries = static_cast<uint64_t>(ctx->SectorsPerFat) * FatEntriesPerSector(ctx->FsCode);
    const uint64_t mapBound = std::max<uint64_t>(fatEntries, DataClusters(ctx) + 2) + 1;
    return ctx->ClusterMapBytes <= mapBound;
}

}  // namespace

int FatRestoreContext(FatEngineContext* ctx, std::span<uint8_t> h, SavedScanIn& in) {
    if (h.size() < kScanInfoHeaderSize) return 0;
    ctx->SectorsPerFat = bytes::Le32(h, sh::kFatLength);
    ctx->RootCluster = bytes::Le32(h, sh::kRootCluster);
    ctx->ClusterMapBytes = bytes::Le32(h, sh::kClusterMapBytes);
    ctx->SectorsPerCluster = FatClusterUnits(h);
    ctx->FsCode = h[sh::kFsCode];
    ctx->FatMode = h[sh::kFatMode] <= FAT_MODE_CONTIGUOUS ? h[sh::kFatMode] : FAT_MODE_CONTIGUOUS;
    ctx->ReservedSectors = bytes::Le32(h, sh::kFatReservedSectors);
    ctx->RootDirSectors = bytes::Le32(h, sh::kFatRootDirSectors);
    ctx->FatCount = fatboot::FatCopies(h[sh::kFatCount]);
    // A sector range's scan reads its finds at their sectors, whatever FAT
    // count the file kept.
    if (IsSectorView(ctx)) ApplySectorView(ctx);
    ctx->EndDiskSector = bytes::Le64(h, sh::kRangeEnd);
    ctx->VolumeSectors = bytes::Le64(h, sh::kTotalSectors);
    ctx->EntryCount = ctx->FolderCount = ctx->FileCount = 0;
    ctx->TotalBytes = 0;
    const uint64_t clusters = DataClusters(ctx);
    ctx->ClusterLimit = static_cast<uint32_t>(std::min<uint64_t>(clusters + 2, 0x0FFFFFF7));
    ctx->NextItemId = 2;

    if (!RestoredGeometrySane(ctx)) {
        // Nothing may read through this context: no FAT is followed.
        ctx->FatMode = FAT_MODE_CONTIGUOUS;
        ctx->ClusterMapBytes = 0;
        Ask(ctx, IDS_CANNOT_OPEN_SCAN_INFO, MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
        return 0;
    }
    // The saver and the previews read the disk where it is now attached.
    SavedSource source = in.LocateSource(h, EngineKind::Fat);
    int result = 0;
    if (source.search != SavedSourceSearch::NotFound) {
        ctx->SetVolume(std::move(source.volume));
        ctx->FirstSourceSector = source.firstSector;
        result = 1;
    } else {
        Ask(ctx, IDS_SOURCE_DRIVE_NOT_FOUND, MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
    }
    ctx->Sink->ContextReady();
    return result;
}

}  // namespace morvane
