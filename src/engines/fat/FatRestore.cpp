// Restoring a FAT context from the header of saved scan information, and
// making sure the disk the scan was made on is attached.
#include <algorithm>
#include <cstring>

#include "device/DiskIdentity.h"
#include "device/DriveRecords.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "formats/ClusterSize.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

using namespace fat;

namespace {

// A header is outside input: geometry that no FAT volume can have (which
// would divide by zero, or size the loader's FAT and map buffers from
// garbage) is refused rather than carried into the saver's reads.
bool RestoredGeometrySane(const FatEngineContext* ctx) {
    if (!IsClusterSize(ctx->SectorsPerCluster)) return false;
    if (ctx->FatType > kFat32) return false;
    if (ctx->SectorsPerFat == 0 || ctx->SectorsPerFat > (1u << 21)) return false;
    if (FatDataStart(ctx) >= ctx->SectorCount) return false;
    // The writer saves one map byte per FAT entry (or per data cluster when
    // no FAT was usable), plus the two reserved entries and one spare.
    const uint64_t fatEntries = static_cast<uint64_t>(ctx->SectorsPerFat) * FatEntriesPerSector(ctx->FatType);
    const uint64_t mapBound = std::max<uint64_t>(fatEntries, DataClusters(ctx) + 2) + 1;
    return ctx->ClusterMapBytes <= mapBound;
}

}  // namespace

int FatRestoreContext(FatEngineContext* ctx, std::span<uint8_t> h) {
    if (h.size() < 1024) return 0;
    ctx->DriveByte = h[1];
    ctx->SectorsPerFat = bytes::Le32(h, 3);
    ctx->RootCluster = bytes::Le32(h, 7);
    ctx->ClusterMapBytes = bytes::Le32(h, 11);
    ctx->SectorsPerCluster = h[16];
    ctx->FatType = h[17];
    ctx->FatMode = h[18] <= FAT_MODE_CONTIGUOUS ? h[18] : FAT_MODE_CONTIGUOUS;
    ctx->ReservedSectors = bytes::Le32(h, 19);
    ctx->RootDirSectors = bytes::Le32(h, 23);
    ctx->FromImage = h[62];
    ctx->StartSector = bytes::Le64(h, 63);
    ctx->EndSector = bytes::Le64(h, 71);
    ctx->SectorCount = bytes::Le64(h, 79);
    ctx->AbsoluteSectors = h[357];
    size_t units = 0;
    while (units < 260 && (h[358 + 2 * units] | h[359 + 2 * units]) != 0) ++units;
    ctx->ImagePath = Utf8FromUtf16LeBytes(h.data() + 358, units);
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
    const uint8_t kind = h[953];
    if ((kind >= 5 && kind <= 10) || h[958] != 0) {
        if (ctx->Sink) ctx->Sink->ContextReady();
        return 1;
    }

    const int found = FindSavedSourceDisk(SavedDiskIdentityOf(h.data()));
    int result = 0;
    if (found >= 0) {
        h[1] = static_cast<uint8_t>(found);
        // The saver and the previews read the disk where it is now attached.
        ctx->DriveByte = static_cast<uint8_t>(found);
        result = 1;
    } else {
        Ask(ctx, IDS_SOURCE_DRIVE_NOT_FOUND, MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
    }
    if (ctx->Sink) ctx->Sink->ContextReady();
    return result;
}

}  // namespace morvane
