// Restoring a FAT context from the header of saved scan information, and
// making sure the disk the scan was made on is attached.
#include <algorithm>
#include <cstring>

#include "app/AppState.h"
#include "device/DiskIdentity.h"
#include "device/DriveRecords.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "platform/Text.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

using namespace fat;

namespace {

std::string AsciiField(std::span<const uint8_t> h, size_t off, size_t len) {
    std::string s;
    for (size_t i = 0; i < len && off + i < h.size() && h[off + i] != 0; ++i) s.push_back(static_cast<char>(h[off + i]));
    return s;
}

uint64_t Le64(const uint8_t* p) { return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

// A header is outside input: geometry that no FAT volume can have (which
// would divide by zero, or size the loader's FAT and map buffers from
// garbage) is refused rather than carried into the saver's reads.
bool RestoredGeometrySane(const FatEngineContext* ctx) {
    switch (ctx->SectorsPerCluster) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64: case 128: break;
    default: return false;
    }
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
    const uint8_t* b = h.data();
    ctx->DriveByte = b[1];
    ctx->SectorsPerFat = Le32(b + 3);
    ctx->RootCluster = Le32(b + 7);
    ctx->ClusterMapBytes = Le32(b + 11);
    ctx->SectorsPerCluster = b[16];
    ctx->FatType = b[17];
    ctx->FatMode = b[18] <= FAT_MODE_CONTIGUOUS ? b[18] : FAT_MODE_CONTIGUOUS;
    ctx->ReservedSectors = Le32(b + 19);
    ctx->RootDirSectors = Le32(b + 23);
    ctx->ReadFromImage = b[62];
    ctx->StartSector = Le64(b + 63);
    ctx->EndSector = Le64(b + 71);
    ctx->SectorCount = Le64(b + 79);
    ctx->AbsoluteSectors = b[357];
    size_t units = 0;
    while (units < 260 && (b[358 + 2 * units] | b[359 + 2 * units]) != 0) ++units;
    ctx->ImagePath = Utf8FromUtf16LeBytes(b + 358, units);
    ctx->EntryCount = ctx->FolderCount = ctx->FileCount = 0;
    ctx->TotalBytes = 0;
    const uint64_t clusters = DataClusters(ctx);
    ctx->ClusterLimit = static_cast<uint32_t>(std::min<uint64_t>(clusters + 2, 0x0FFFFFF7));
    ctx->NextItemId = 2;

    AppState& app = *ctx->App;
    if (!RestoredGeometrySane(ctx)) {
        // Nothing may read through this context: no FAT is followed.
        ctx->FatMode = FAT_MODE_CONTIGUOUS;
        ctx->ClusterMapBytes = 0;
        Ask(ctx, 352, MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
        return 0;
    }
    const uint8_t kind = b[953];
    if ((kind >= 5 && kind <= 10) || b[958] != 0) {
        app.m_bEngineContextReady = 1;
        return 1;
    }

    const std::string model = AsciiField(h, 878, 41);
    const std::string serial = AsciiField(h, 919, 21);
    const std::string firmware = AsciiField(h, 940, 9);
    const uint32_t savedSectors = Le32(b + 949);

    DiskPresence presence;
    ScanPhysicalDisks(presence);
    int found = -1;
    // Fixed disks first, by identity; then removable disks, by size alone.
    for (unsigned n = 0; n < 24 && found < 0; ++n) {
        if (!presence.fixed[n]) continue;
        DiskIdentity id;
        const uint8_t drive = static_cast<uint8_t>(0x80 + n);
        if (!ReadDiskIdentity(drive, id)) continue;
        if (id.model == model && id.serial == serial && id.firmware == firmware && id.totalSectors == savedSectors)
            found = drive;
    }
    for (unsigned n = 0; n < 24 && found < 0; ++n) {
        if (!presence.removable[n]) continue;
        const uint8_t drive = static_cast<uint8_t>(0x80 + n);
        uint64_t sectors = 0;
        GetDiskSectorCount(drive, sectors);
        if (sectors == savedSectors) found = drive;
    }
    int result = 0;
    if (found >= 0) {
        h[1] = static_cast<uint8_t>(found);
        // The saver and the previews read the disk where it is now attached.
        ctx->DriveByte = static_cast<uint8_t>(found);
        result = 1;
    } else {
        Ask(ctx, 285, MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
    }
    app.m_bEngineContextReady = 1;
    return result;
}

}  // namespace morvane
