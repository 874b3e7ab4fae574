// Context creation and the engine's reads. Every read is read-only; a read
// that fails or comes up short leaves zeros in the part not read, so a
// caller never mistakes an earlier record for the one it asked for.
#include "engines/ntfs/NtfsVolume.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "app/SavedRecords.h"  // the saved header block's layout
#include "device/DiskIdentity.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "engines/ntfs/NtfsRecord.h"
#include "engines/ntfs/NtfsScanSupport.h"
#include "formats/ClusterSize.h"
#include "platform/RawDevice.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/ScanInterfaces.h"

namespace morvane::ntfs {

namespace {

using bytes::Le16;
using bytes::Le32;
using bytes::Le64;
using bytes::U8;

// The 1024-byte header of an NTFS scan-information file (little-endian):
//   1 drive byte   27 $MFT sector (u64)   35 $MFTMirr sector (u64)
//   43 $MFT run count   47 $MFT run bytes   51 record index count
//   55 first indexed record (u32 each)   59 sectors per cluster (u16)
//   62 from an image (u8)   63 start sector   71 end sector
//   79 total sectors (u64 each)   358 image path (UTF-16, 260 units)
//   878 disk model (40 + NUL)   919 serial (20 + NUL)   940 firmware (8 + NUL)
//   949 disk sector count (u32)   958 not a physical disk (u8)
constexpr size_t kInfoDriveByte = 1;
constexpr size_t kInfoMftSector = 27;
constexpr size_t kInfoMftMirrSector = 35;
constexpr size_t kInfoMftRunCount = 43;
constexpr size_t kInfoMftRunBytes = 47;
constexpr size_t kInfoRecordIndexCount = 51;
constexpr size_t kInfoFirstIndexedRecord = 55;
constexpr size_t kInfoSectorsPerCluster = 59;
constexpr size_t kInfoFromImage = 62;
constexpr size_t kInfoStartSector = 63;
constexpr size_t kInfoEndSector = 71;
constexpr size_t kInfoTotalSectors = 79;
constexpr size_t kInfoImagePath = kHeaderPathOffset;
constexpr size_t kInfoImagePathUnits = 260;
constexpr size_t kInfoNotPhysical = 958;

bool IsDiskLikeKind(uint8_t kind) {
    switch (kind) {
    case NODE_FIXED_DISK:
    case NODE_REMOVABLE_DISK:
    case NODE_OPTICAL_DRIVE:
    case NODE_DISK_IMAGE:
    case NODE_OPTICAL_IMAGE:
    case NODE_REMOVABLE_IMAGE:
    case NODE_RAID_DRIVE:
    case NODE_REMOTE_DISK: return true;
    default: return false;
    }
}

}  // namespace

bool IsNtfsBootSector(std::span<const uint8_t, kSectorBytes> sector) {
    return sector[kBootSignature] == kBootSignature0 && sector[kBootSignature + 1] == kBootSignature1 &&
           std::memcmp(sector.data() + kBootOemId, kBootOemMagic, kMagicBytes) == 0;
}

bool IsUsableClusterSize(uint32_t spc, bool allowLarge) {
    return IsClusterSize(spc, allowLarge ? kLargeSectorsPerCluster : kMaxSectorsPerCluster);
}

void NtfsInitContext(NtfsEngineContext& ctx, int fromImage) {
    const DriveNode* node = ctx.Node;
    if (!node || IsDiskLikeKind(node->kind)) return;
    const VolumeDetail* v = node->Volume();
    if (!v) return;
    if (node->kind == NODE_VOLUME_IMAGE) {
        ctx.StartSector = 0;
        ctx.ImagePath = node->imagePath;
    } else {
        ctx.StartSector = v->startSector;
        if (!node->imagePath.empty()) ctx.ImagePath = node->imagePath;
    }
    ctx.TotalSectors = v->sectorCount;
    ctx.EndSector = v->endSector;
    ctx.FsCode = v->fsCode;
    ctx.DriveByte = v->diskByte;
    ctx.FromImage = static_cast<uint8_t>(fromImage != 0);
    ctx.RootRecord = 5;
    ctx.LostRootMade = 0;
}

int NtfsRestoreContext(NtfsEngineContext& ctx, std::span<uint8_t> header) {
    if (header.size() < kSavedBlockSize) return 0;
    const uint8_t* h = header.data();
    const std::span<const uint8_t> in = header;
    ctx.DriveByte = U8(in, kInfoDriveByte);
    ctx.SectorsPerCluster = Le16(in, kInfoSectorsPerCluster);
    ctx.FromImage = U8(in, kInfoFromImage);
    ctx.StartSector = Le64(in, kInfoStartSector);
    ctx.EndSector = Le64(in, kInfoEndSector);
    ctx.TotalSectors = Le64(in, kInfoTotalSectors);
    ctx.MftSector = Le64(in, kInfoMftSector);
    ctx.MftMirrSector = Le64(in, kInfoMftMirrSector);
    ctx.MftRunCount = Le32(in, kInfoMftRunCount);
    ctx.MftRunBytes = Le32(in, kInfoMftRunBytes);
    ctx.FirstIndexedRecord = Le32(in, kInfoFirstIndexedRecord);
    ctx.RecordIndexCount = Le32(in, kInfoRecordIndexCount);
    ctx.ImagePath = Utf8FromUtf16LeBytes(h + kInfoImagePath, [&] {
        size_t len = 0;
        while (len < kInfoImagePathUnits && Le16(in, kInfoImagePath + 2 * len) != 0) ++len;
        return len;
    }());
    ctx.Image.Release();
    ctx.FsCode = FS_CODE_NTFS;
    ctx.RootRecord = 5;
    ctx.ItemCount = ctx.FolderCount = ctx.FileCount = 0;
    ctx.TotalBytes = 0;

    int result = 0;
    if (U8(in, kInfoNotPhysical) != 0) {
        result = 1;
    } else {
        const int found = FindSavedSourceDisk(SavedDiskIdentityOf(h));
        if (found >= 0) {
            header[kInfoDriveByte] = static_cast<uint8_t>(found);
            result = 1;
        }
        if (!result) {
            // Read from the disk that was found; without one, tell the user.
            if (IQuestionSink* q = QuestionsOf(ctx))
                q->Ask(LoadString(IDS_SOURCE_DRIVE_NOT_FOUND), MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
        } else {
            ctx.DriveByte = header[kInfoDriveByte];
        }
    }
    if (ctx.Sink) ctx.Sink->ContextReady();
    return result;
}

void NtfsFreeContext(NtfsEngineContext& ctx) {
    ctx.MftRuns.clear();
    ctx.MftRuns.shrink_to_fit();
    ctx.MftRunCount = 0;
    ctx.MftRunBytes = 0;
    ctx.RecordIndex.clear();
    ctx.RecordIndex.shrink_to_fit();
    ctx.RecordIndexCount = 0;
    ctx.RecordIndexByNumber.clear();
    ctx.FolderList.clear();
    ctx.FolderIndex.clear();
    ctx.PendingFolders.clear();
    ctx.AdvanceFolders.clear();
    ctx.AdvanceFolderIndex.clear();
    ctx.ClusterKinds.clear();
    ctx.RawFolderList.clear();
    ctx.PendingFiles.clear();
    ctx.VisitedMap.clear();
    ctx.VisitedMap.shrink_to_fit();
    ctx.FreeExtents.clear();
    ctx.LogFileExtents.clear();
    ctx.LogFileRunlists.clear();
    ctx.DeletedFiles.clear();
    ctx.DeletedFolders.clear();
    ctx.DeletedFolderIndex.clear();
    ctx.Image.Release();
}

int NtfsReadAbsolute(NtfsEngineContext& ctx, void* buffer, uint32_t bytes, uint64_t absSector) {
    if (bytes == 0) return 1;
    int ok = ctx.ReadAbsolute(absSector, buffer, bytes) ? 1 : 0;
    // The image's source clears what it did not read itself.
    if (!ok && !ctx.FromImage) std::memset(buffer, 0, bytes);
    return ok;
}

int NtfsReadVolumeBytes(NtfsEngineContext& ctx, void* buffer, uint32_t bytes, uint64_t sector) {
    return NtfsReadAbsolute(ctx, buffer, bytes, ctx.StartSector + sector);
}

int NtfsReadClusterSectors(NtfsEngineContext& ctx, uint32_t cluster, uint16_t firstSector, uint16_t count,
                           void* buffer) {
    uint64_t sector = ctx.StartSector + uint64_t(cluster) * ctx.SectorsPerCluster + firstSector;
    return NtfsReadAbsolute(ctx, buffer, uint32_t(count) * 512, sector);
}

uint64_t NtfsRecordToSector(uint64_t& second, const NtfsEngineContext& ctx, uint32_t record,
                            std::span<const NtfsRunEntry> rows) {
    second = 0;
    if (ctx.TotalSectors < record) return 0;
    const uint64_t spc = ctx.SectorsPerCluster;
    const uint64_t target = uint64_t(record) * 2;
    // Where the sector `s` of the $MFT data lies on the volume (0: nowhere).
    auto locate = [&](uint64_t s) -> uint64_t {
        uint64_t covered = 0;
        int64_t lcn = 0;
        for (const NtfsRunEntry& row : rows) {
            if (row.Kind == RUN_KIND_START) lcn = 0;
            lcn += SignExtendRunOffset(row.Offset, row.Width);
            uint64_t runSectors = uint64_t(row.Length) * spc;
            if (s < covered + runSectors) {
                if (row.Width == 0 || lcn < 0) return 0;
                return uint64_t(lcn) * spc + (s - covered);
            }
            covered += runSectors;
        }
        return 0;
    };
    uint64_t first = locate(target);
    if (first == 0) return 0;
    uint64_t next = locate(target + 1);
    if (next != first + 1) second = next;
    return first;
}

uint64_t NtfsRecordToSector(uint64_t& second, const NtfsEngineContext& ctx, uint32_t record) {
    return NtfsRecordToSector(second, ctx, record, ctx.MftRuns);
}

void NtfsReadRecordAt(NtfsEngineContext& ctx, uint64_t sector, uint64_t second, uint8_t* buffer) {
    NtfsReadVolumeBytes(ctx, buffer, kRecordSize, sector);
    if (second != 0) NtfsReadVolumeBytes(ctx, buffer + kSectorBytes, kSectorBytes, second);
}

bool NtfsReadMftRecordFromRows(NtfsEngineContext& ctx, uint32_t record, uint8_t* buffer,
                               std::span<const NtfsRunEntry> rows) {
    uint64_t second = 0;
    uint64_t first = NtfsRecordToSector(second, ctx, record, rows);
    if (first == 0) {
        std::memset(buffer, 0, kRecordSize);
        return false;
    }
    NtfsReadRecordAt(ctx, first, second, buffer);
    return true;
}

int NtfsLookupIndexedRecord(const NtfsEngineContext& ctx, uint32_t record, uint64_t& sector) {
    if (!ctx.RecordIndexByNumber.empty()) {
        auto it = ctx.RecordIndexByNumber.find(record);
        if (it == ctx.RecordIndexByNumber.end() || it->second >= ctx.RecordIndex.size()) return 0;
        sector = ctx.RecordIndex[it->second].RecordSector;
        return 1;
    }
    for (const NtfsRecordIndexEntry& row : ctx.RecordIndex) {
        if (row.RecordNumber == record) {
            sector = row.RecordSector;
            return 1;
        }
    }
    return 0;
}

bool NtfsReadMftRecord(NtfsEngineContext& ctx, uint32_t record, uint8_t* buffer) {
    if (ctx.MftRuns.empty() && !ctx.RecordIndex.empty()) {
        uint64_t sector = 0;
        uint32_t first = ctx.RecordIndex[0].RecordNumber;
        size_t row = size_t(record) - first;
        if (record >= first && row < ctx.RecordIndex.size() && ctx.RecordIndex[row].RecordNumber == record)
            sector = ctx.RecordIndex[row].RecordSector;
        else if (!NtfsLookupIndexedRecord(ctx, record, sector)) sector = 0;
        if (sector == 0) {
            std::memset(buffer, 0, kRecordSize);
            return false;
        }
        NtfsReadRecordAt(ctx, sector, 0, buffer);
        return true;
    }
    return NtfsReadMftRecordFromRows(ctx, record, buffer, ctx.MftRuns);
}

int NtfsCheckBootSector(NtfsEngineContext& ctx) {
    uint8_t sector[kSectorBytes];
    auto tryAt = [&](uint64_t absSector, bool allowLarge) {
        NtfsReadAbsolute(ctx, sector, kSectorBytes, absSector);
        if (IsNtfsBootSector(sector)) {
            ctx.SectorsPerCluster = sector[kBootSectorsPerCluster];
            ctx.MftSector = uint64_t(ctx.SectorsPerCluster) * Le64(sector, kBootMftCluster);
            ctx.MftMirrSector = uint64_t(ctx.SectorsPerCluster) * Le64(sector, kBootMftMirrCluster);
        }
        return IsUsableClusterSize(ctx.SectorsPerCluster, allowLarge);
    };
    if (tryAt(ctx.StartSector, false)) return 1;
    if (ctx.EndSector != 0 && tryAt(ctx.EndSector, true)) return 1;
    if (ctx.EndSector != 0 && tryAt(ctx.EndSector - 1, true)) return 1;
    return 0;
}

int NtfsLoadMftRunlist(NtfsEngineContext& ctx) {
    ctx.MftRunCount = 0;
    std::vector<NtfsRunEntry> rows;
    uint64_t mftSectors = 0;
    uint8_t rec[kRecordSize];

    // One attempt from the record at `sector`; false on a hard failure.
    auto attempt = [&](uint64_t sector, bool strict) -> bool {
        rows.clear();
        mftSectors = 0;
        NtfsReadVolumeBytes(ctx, rec, kRecordSize, sector);
        NtfsAttrLocation loc;
        if (!NtfsIsFileRecord(rec) || !NtfsFindDataAttribute(loc, rec, ctx)) return true;
        bool own = loc.Kind == LOCATION_FILE && !loc.Resident;
        if (ctx.AttrListSeen) {
            std::vector<uint32_t> list = NtfsReadAttributeList(rec, ctx);
            if (own) mftSectors = NtfsDecodeRunlist(ctx, {rec, kRecordSize}, loc.Offset, rows, 0);
            if (!rows.empty()) {
                uint8_t ext[kRecordSize];
                for (size_t i = 1; i < list.size(); ++i) {
                    if (!NtfsReadMftRecordFromRows(ctx, list[i], ext, rows) || !NtfsIsFileRecord(ext)) {
                        if (strict) return false;
                        break;
                    }
                    NtfsAttrLocation extLoc;
                    if (!NtfsFindDataAttribute(extLoc, ext, ctx) || extLoc.Resident || extLoc.Kind != LOCATION_FILE)
                        break;
                    mftSectors += NtfsDecodeRunlist(ctx, {ext, kRecordSize}, extLoc.Offset, rows, 1);
                }
            }
        } else if (own) {
            mftSectors = NtfsDecodeRunlist(ctx, {rec, kRecordSize}, loc.Offset, rows, 0);
        }
        return true;
    };

    bool ok = attempt(ctx.MftSector, false);
    if (rows.empty() && ctx.MftMirrSector != 0) ok = attempt(ctx.MftMirrSector, true);
    if (ok && !rows.empty()) {
        const NtfsRunEntry& first = rows.front();
        ok = uint64_t(first.Offset) * ctx.SectorsPerCluster == ctx.MftSector && ctx.MftSector < (uint64_t(1) << 32);
    } else {
        ok = false;
    }
    // A run table larger than the volume is not a $MFT.
    if (ok && ctx.TotalSectors != 0 && mftSectors > ctx.TotalSectors) ok = false;
    if (!ok || mftSectors > 0xFFFFFFFFull) {
        ctx.MftRuns.clear();
        ctx.MftRunCount = 0;
        ctx.MftRunBytes = 0;
        return 0;
    }
    ctx.MftRuns = std::move(rows);
    ctx.MftRunCount = static_cast<uint32_t>(ctx.MftRuns.size());
    ctx.MftRunBytes = ctx.MftRunCount * sizeof(NtfsRunEntry);
    ctx.MftSectors = static_cast<uint32_t>(mftSectors);
    ctx.VisitedMap.assign(ctx.MftSectors / 2, 0);
    if (ctx.VisitedMap.size() >= 2) ctx.VisitedMap[0] = ctx.VisitedMap[1] = 1;
    return 1;
}

}  // namespace morvane::ntfs
