// The exFAT engine's part of a saved scan: the header fields the restore
// reads back, and the work files' FAT copy and cluster map after the header,
// so that a loaded scan follows the same chains as the scan that was saved.
#include "engines/exfat/ExfatSavedScan.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "device/DriveRecords.h"
#include "engines/exfat/ExfatData.h"
#include "engines/exfat/ExfatEngine.h"
#include "formats/ExfatBootSector.h"
#include "platform/ByteReader.h"

namespace morvane {

using namespace exfat;
namespace sh = scaninfo_header;

namespace {

uint64_t MapSectionBytes(uint32_t clusterMapBytes) {
    return (static_cast<uint64_t>(clusterMapBytes) + kSector - 1) / kSector * kSector;
}

// The valid data lengths below their files' sizes follow the map: a row of
// item id (u32) and valid length (u64) each, padded to whole sectors.
constexpr uint64_t kValidLengthRowBytes = 12;
uint64_t ValidLengthSectionBytes(uint32_t rows) {
    return (rows * kValidLengthRowBytes + kSector - 1) / kSector * kSector;
}

// A scan file written before the header recorded the cluster heap: where
// the volume's boot sector (or its backup) still describes the saved
// geometry with a consistent heap, its heap offset is the one the scan most
// likely used; otherwise the restore's derived rule stays, as it did in the
// scan. Sizes in 512-byte units, whatever sector size the volume states.
void TakeHeapFromBootSector(ExfatEngineContext* ctx) {
    const auto fits = [ctx](const exfatboot::Boot& boot) {
        return boot.HeapFits() && boot.FatOffset512() == ctx->FatOffset && boot.FatLength512() == ctx->FatLength &&
               boot.clusterCount == ctx->ClusterCount && boot.Sectors512PerCluster() == ctx->SectorsPerCluster;
    };
    uint8_t b[kSector] = {};
    const bool mainRead = ctx->ReadSectors(0, 1, b);
    const exfatboot::Boot main = exfatboot::ReadBoot(b);
    std::optional<exfatboot::Boot> taken;
    // Without the main sector, the backup where 512-byte sectors put it.
    const uint64_t backupAt = mainRead ? main.BackupBootSector512() : exfatboot::kBackupBootSector;
    if (mainRead && fits(main)) taken = main;
    else if (ctx->ReadSectors(backupAt, 1, b) && fits(exfatboot::ReadBoot(b)))
        taken = exfatboot::ReadBoot(b);
    if (taken) ctx->DataStartSector = taken->HeapOffset512();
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
    bytes::PutLe64(h, sh::kRangeEnd, ctx->EndDiskSector);
    bytes::PutLe64(h, sh::kTotalSectors, ctx->VolumeSectors);
    bytes::PutLe64(h, sh::kFoundBytes, ctx->TotalBytes);
    bytes::PutLe32(h, sh::kEntryCount, static_cast<uint32_t>(std::max<int32_t>(ctx->EntryCount, 0)));
    bytes::PutLe32(h, sh::kExfatClusterCount, ctx->ClusterCount);
    // The heap of the boot region the scan chose: a load reads by it, not by
    // whichever boot sector merely fits the rest of the geometry.
    bytes::PutLe32(h, sh::kExfatHeapOffset,
                   ctx->DataStartSector <= UINT32_MAX ? static_cast<uint32_t>(ctx->DataStartSector) : 0);
    const uint32_t validRows = static_cast<uint32_t>(std::min<size_t>(ctx->ValidLengths.size(), UINT32_MAX / 16));
    bytes::PutLe32(h, sh::kExfatValidLengths, validRows);

    // The sections have exactly the lengths the header announces: exFat.dat
    // holds only the FAT sectors that describe clusters, and a work file that
    // could not be made holds nothing; the rest is zeros.
    if (mode != FAT_MODE_CONTIGUOUS &&
        !WriteSavedPadded(out, ExfatFatCopyBytes(ctx), static_cast<uint64_t>(ctx->FatLength) * kSector))
        return false;
    if (ctx->ClusterMapBytes != 0 &&
        !WriteSavedPadded(out, ExfatClusterMapView(ctx), MapSectionBytes(ctx->ClusterMapBytes)))
        return false;
    if (validRows != 0) {
        // In item order, so that the same scan always writes the same bytes.
        std::vector<std::pair<int32_t, uint64_t>> sorted(ctx->ValidLengths.begin(), ctx->ValidLengths.end());
        std::sort(sorted.begin(), sorted.end());
        sorted.resize(validRows);
        std::vector<uint8_t> rows(sorted.size() * kValidLengthRowBytes);
        for (size_t i = 0; i < sorted.size(); ++i) {
            bytes::PutLe32(rows, i * kValidLengthRowBytes, static_cast<uint32_t>(sorted[i].first));
            bytes::PutLe64(rows, i * kValidLengthRowBytes + 4, sorted[i].second);
        }
        if (!WriteSavedPadded(out, rows, ValidLengthSectionBytes(validRows))) return false;
    }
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
    // A file written before the rows has none there (the field is zero).
    const uint32_t validRows = bytes::Le32(h, sh::kExfatValidLengths);
    if (validRows > UINT32_MAX / 16 || ValidLengthSectionBytes(validRows) > in.Remaining())
        return refuse("The scan information is cut short: it does not hold the valid data lengths it announces.");
    if (validRows != 0) {
        std::vector<uint8_t> rows(static_cast<size_t>(ValidLengthSectionBytes(validRows)));
        if (!in.Read(rows)) return refuse("The valid data lengths of the loaded scan could not be read.");
        for (uint32_t i = 0; i < validRows; ++i) {
            const auto id = static_cast<int32_t>(bytes::Le32(rows, i * kValidLengthRowBytes));
            ctx->ValidLengths[id] = bytes::Le64(rows, i * kValidLengthRowBytes + 4);
        }
    }
    if (bytes::Le32(h, sh::kExfatHeapOffset) == 0) TakeHeapFromBootSector(ctx);
    return 1;
}

}  // namespace morvane
