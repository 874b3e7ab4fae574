// The FAT context: creation from the chosen source, release, sector reads,
// the cluster map, the value-frequency table, and the engine's reporting.
#include <algorithm>
#include <array>
#include <cstring>

#include "device/DriveRecords.h"
#include "device/VolumeSource.h"
#include "engines/fat/FatDirWalk.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "formats/ClusterSize.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

using namespace fat;

// ---------------------------------------------------------------- values

void CountValue(std::vector<ValueCount>& table, uint32_t key, uint32_t value) {
    for (auto& e : table)
        if (e.key == key && e.value == value) {
            ++e.count;
            return;
        }
    table.push_back({key, 1, value});
}

void SortValueCounts(std::vector<ValueCount>& table) {
    auto above = [](const ValueCount& a, const ValueCount& b) {
        return a.count > b.count ||
               (a.count == b.count && static_cast<int32_t>(a.value) > static_cast<int32_t>(b.value));
    };
    for (size_t i = 0; i < table.size(); ++i)
        for (size_t j = i + 1; j < table.size(); ++j)
            if (above(table[j], table[i])) std::swap(table[i], table[j]);
}

// ---------------------------------------------------------------- life

FatEngineContext::~FatEngineContext() { FatFreeContext(this); }

int FatInitContext(FatEngineContext* ctx) {
    ProgressOf(ctx).SetMainPos(0);
    const DriveFacts& drive = ctx->Drive;
    if (drive.chosen && !IsDiskKind(drive.kind)) {
        if (const std::optional<VolumeFacts>& vd = drive.volume) {
            // The volume is read from its first sector on.
            ctx->VolumeSectors = vd->sectorCount;
            ctx->EndDiskSector = vd->endSector;
            ctx->FsCode = vd->fsCode;
        }
        ctx->NextItemId = 2;
        ctx->Sink->ContextReady();
    }
    ctx->RawProbe = std::make_unique<RawProbeContext>();
    return 1;
}

void FatApplyBootParams(FatEngineContext* ctx, const FatBootInfo* info) {
    // The engine counts in the 512-byte units it reads in: a volume of
    // larger sectors has its stated geometry converted here, once. A count
    // too large for its field (a damaged FAT32 size) saturates, which the
    // plausibility checks refuse.
    const auto fit = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); };
    ctx->SectorsPerCluster = fit(info->SectorsPerCluster512());
    if (info->fatKind <= 2) ctx->FsCode = info->fatKind;
    ctx->RootDirSectors = info->rootDirSectors;
    ctx->SectorsPerFat = fit(info->SectorsPerFat512());
    ctx->RootCluster = info->rootCluster;
    ctx->ReservedSectors = fit(info->ReservedSectors512());
    ctx->FatCount = info->fatCount;
}

void FatFreeContext(FatEngineContext* ctx) {
    if (!ctx) return;
    ctx->RawProbe.reset();
    ctx->ClusterMap.clear();
    ctx->ClusterMap.shrink_to_fit();
    ctx->CriticalRecords.clear();
    ctx->CriticalBytes = 0;
    ctx->KnownFolders.Clear();
    ctx->DeletedFolders.Clear();
    ctx->LostFolders.Clear();
    ctx->PendingRawFiles.clear();
    ctx->RawTypeFolders.clear();
    ctx->FatCopy.clear();
    ctx->FatCopy.shrink_to_fit();
    ctx->PendingFolders.clear();
    ctx->RootFileStarts.clear();
}

// ---------------------------------------------------------------- reads

uint64_t FatRootRegionStart(const FatEngineContext* ctx) {
    return static_cast<uint64_t>(ctx->ReservedSectors) + uint64_t{ctx->FatCount} * ctx->SectorsPerFat;
}

uint64_t FatDataStart(const FatEngineContext* ctx) { return FatRootRegionStart(ctx) + ctx->RootDirSectors; }

// The one cluster rule of the engine, in the source's own sectors: the
// source of a volume starts with the volume (its boot sector is sector 0),
// and the data area starts with cluster 2, behind FatCount FAT copies and
// the FAT12/16 root region. A sector range reads the whole disk, through
// the sector view (ApplySectorView) whatever sector the range starts at.
// Clusters 0 and 1 name no data (0 is an empty file's, 1 the lost-folders
// node's) and get no sector.
std::optional<uint64_t> FatEngineContext::ClusterToSector(uint64_t cluster) const {
    if (cluster < 2) return std::nullopt;
    return FatDataStart(this) + (cluster - 2) * SectorsPerCluster;
}

namespace fat {

uint64_t ScannedEnd(const FatEngineContext* ctx) { return ctx->FirstSourceSector + ctx->VolumeSectors; }

void ApplySectorView(FatEngineContext* ctx) {
    ctx->SectorsPerCluster = 1;
    ctx->ReservedSectors = 0;
    ctx->FatCount = fatboot::kUsualFatCount;
    ctx->SectorsPerFat = 1;
    ctx->RootDirSectors = 0;
    ctx->FatMode = FAT_MODE_CONTIGUOUS;
}

bool IsSectorView(const FatEngineContext* ctx) {
    // No FAT volume has a FAT of one sector without reserved sectors.
    return ctx->SectorsPerCluster == 1 && ctx->ReservedSectors == 0 && ctx->SectorsPerFat == 1 &&
           ctx->RootDirSectors == 0;
}

}  // namespace fat

// ---------------------------------------------------------------- cluster map

namespace {

// Entries of the FAT -> map bytes 1; nothing in contiguous mode or without a copy.
bool ScanFatIntoMap(FatEngineContext* ctx) {
    if (ctx->FatMode == FAT_MODE_CONTIGUOUS || ctx->FatCopy.empty()) return false;
    const uint64_t entries = ctx->FsCode == kFat12
                                 ? static_cast<uint64_t>(ctx->SectorsPerFat) * 341
                                 : static_cast<uint64_t>(ctx->SectorsPerFat) * 512 / (ctx->FsCode == kFat32 ? 4 : 2);
    std::vector<uint8_t> map(entries + 1, 0);
    ctx->ClusterMapBytes = static_cast<uint32_t>(map.size());

    IScanProgress& p = ProgressOf(ctx);
    ShowStage(ctx, LoadString(IDS_SEARCHING_CRITICAL_INFO));
    p.SetMainRange(0, ctx->SectorsPerFat);
    p.SetMainStep(1);
    SetBusy(ctx, true);
    const uint32_t bad = FatBadCluster(ctx->FsCode);
    const uint32_t perSector = FatEntriesPerSector(ctx->FsCode);
    std::span<const uint8_t> fat(ctx->FatCopy);
    for (uint32_t s = 0; s < ctx->SectorsPerFat; ++s) {
        const uint64_t first = static_cast<uint64_t>(s) * perSector;
        for (uint64_t n = first; n < first + perSector && n < entries; ++n) {
            uint32_t v = 0;
            if (!DecodeFatEntry(fat, ctx->FsCode, n, v)) break;
            if (v != 0 && v != bad && n >= 2 && n < ctx->ClusterLimit) map[n] = 1;
        }
        p.StepMain();
    }
    SetBusy(ctx, false);
    ShowStage(ctx, "0 " + LoadString(IDS_ENTRIES_FOUND));
    ctx->ClusterMap = std::move(map);
    return true;
}

}  // namespace

void FatBuildClusterMap(FatEngineContext* ctx) {
    ctx->ClusterMap.clear();
    ctx->ClusterMapBytes = 0;
    if (ctx->FatMode != FAT_MODE_CONTIGUOUS) ctx->ClusterLimit = ctx->SectorsPerFat * FatEntriesPerSector(ctx->FsCode);
    if (ScanFatIntoMap(ctx)) return;
    // No usable FAT: every cluster counts as in use.
    const uint64_t clusters = std::min<uint64_t>(DataClusters(ctx), 0x0FFFFFF0);
    ctx->ClusterLimit = static_cast<uint32_t>(clusters + 2);
    ctx->ClusterMapBytes = static_cast<uint32_t>(clusters + 3);
    ctx->ClusterMap.assign(ctx->ClusterMapBytes, 1);
}

void FatMarkClusterUsed(FatEngineContext* ctx, uint64_t cluster) {
    if (!ctx->ClusterMap.empty() && cluster <= ctx->ClusterLimit && cluster < ctx->ClusterMapBytes &&
        cluster < ctx->ClusterMap.size())
        ctx->ClusterMap[cluster] = 2;
}

// ---------------------------------------------------------------- reporting

namespace fat {

void LogStr(FatEngineContext* ctx, unsigned id, bool heading) { Log(ctx, LoadString(id), heading); }

void LogTimeLine(FatEngineContext* ctx, unsigned id) { Log(ctx, LoadString(id) + ScanSink::LogTime()); }

void CollapseAndRefresh(FatEngineContext* ctx) {
    // The console collapses its own tree when it sees the scan end; the core
    // list only needs its pending notices sent.
    ctx->Sink->Found().FlushNotices();
}

void EnsureRoot(FatEngineContext* ctx) {
    if (ctx->EntryCount != 0) return;
    ProgressOf(ctx).SetMainRange(0, 100000);
    ProgressOf(ctx).SetMainStep(1);
    ++ctx->EntryCount;
    ++ctx->FolderCount;
    ctx->Sink->NewRoot(0);
    ctx->UpdateStatus();
}

FoundHandle PostItem(FatEngineContext* ctx, FoundItem& item, const std::u16string& name) {
    EnsureRoot(ctx);
    ++ctx->EntryCount;
    if (item.attr & FOUND_ATTR_FOLDER) {
        ++ctx->FolderCount;
    } else {
        // The directory entry's attribute byte is kept, but every file is
        // filed as one: a file whose archive bit is clear (read-only or
        // backed-up files) must still be counted, marked and saved.
        item.attr |= FOUND_ATTR_FILE;
        ++ctx->FileCount;
        ctx->TotalBytes += item.size;
        if (item.parentId == 0) ctx->RootFileStarts.insert(RootFileKey(item, name));
    }
    FoundHandle h = ctx->Sink->File(item, name);
    ctx->UpdateStatus();
    ctx->ShowEntryCount();
    ProgressOf(ctx).StepMain();
    return h;
}

uint64_t DataClusters(const FatEngineContext* ctx) {
    const uint64_t ds = FatDataStart(ctx);
    if (ctx->SectorsPerCluster == 0 || ctx->VolumeSectors <= ds) return 0;
    return (ctx->VolumeSectors - ds) / ctx->SectorsPerCluster;
}

std::optional<SpanRead> ReadClusterSpan(FatEngineContext* ctx, uint64_t cluster, uint32_t first, uint64_t sectors,
                                        uint8_t* buffer, uint32_t unitSectors) {
    const std::optional<uint64_t> start = ctx->ClusterToSector(cluster);
    if (!start || *start > UINT64_MAX - first) return std::nullopt;
    return ctx->ReadSpan(*start + first, sectors, buffer, unitSectors);
}

bool ReadCluster(FatEngineContext* ctx, uint64_t cluster, std::vector<uint8_t>& buffer) {
    const size_t bytes = static_cast<size_t>(ctx->SectorsPerCluster) * 512;
    if (buffer.size() < bytes) buffer.resize(bytes);
    if (bytes == 0) return false;
    const std::optional<SpanRead> read = ReadClusterSpan(ctx, cluster, 0, ctx->SectorsPerCluster, buffer.data(),
                                                         ctx->SectorsPerCluster);
    return read && read->Whole();
}

bool BootParamsPlausible(const FatEngineContext* ctx) {
    if (!IsClusterSize(ctx->SectorsPerCluster, kMaxClusterUnits)) return false;
    if (ctx->FsCode == kFat32 && (ctx->SectorsPerFat <= 266 || ctx->RootCluster < 2)) return false;
    // The largest FAT16 table fills 256 units at any sector size; a
    // formatter may pad it by a cluster.
    if (ctx->FsCode == kFat16 &&
        ctx->SectorsPerFat > fatboot::MaxFat16Units(fatboot::kSectorBytes, ctx->SectorsPerCluster))
        return false;
    if (ctx->SectorsPerFat >= ctx->VolumeSectors / 10) return false;
    // A FAT area that is not inside the volume cannot be believed either.
    if (ctx->SectorsPerFat == 0 || FatDataStart(ctx) >= ctx->VolumeSectors) return false;
    return true;
}

namespace {

// The sector of the source where another volume's sectors begin past the
// volume's entry (the placement's neighbour), or none.
std::optional<uint64_t> NeighbourInSource(const FatEngineContext* ctx) {
    const std::optional<VolumeFacts>& v = ctx->Drive.volume;
    if (!v || v->neighbourSector == 0) return std::nullopt;
    const uint64_t origin = ctx->Volume().Origin();
    return v->neighbourSector > origin ? v->neighbourSector - origin : 0;
}

}  // namespace

std::optional<uint64_t> SourceSectors(const FatEngineContext* ctx) {
    const VolumeSource& source = ctx->Volume();
    const uint64_t disk = source.DiskSectorCount();
    std::optional<uint64_t> held;
    if (disk != 0) held = disk > source.Origin() ? disk - source.Origin() : 0;
    if (const std::optional<uint64_t> neighbour = NeighbourInSource(ctx); neighbour && (!held || *neighbour < *held))
        held = neighbour;
    return held;
}

std::string SourceEndText(const FatEngineContext* ctx, uint64_t held) {
    if (NeighbourInSource(ctx) == held)
        return "another volume of the disk holds its sectors from sector " + std::to_string(held) + " on";
    return "its source ends after " + std::to_string(held) + " sectors";
}

namespace {

// The volume's length its boot sector states, in 512-byte units, when that
// is longer than the length the engine was given (the partition entry's,
// the image's; none given: not taken) and the FAT the boot sector places fits it: one entry for
// each of its clusters, and no more than a sector and a cluster of padding.
// A total written over by damage does not fit the FAT.
std::optional<uint64_t> LongerBootTotal(const FatEngineContext* ctx, std::span<const uint8_t> boot,
                                        const FatBootInfo& info) {
    const fatboot::Bpb bpb = fatboot::ReadBpb(boot);
    const uint64_t total = bpb.TotalSectors() * info.Units();
    const uint64_t spc = info.SectorsPerCluster512();
    const uint64_t dataStart = FatDataStartSector(info);
    // A source of unknown length (0) is left as it is.
    if (ctx->VolumeSectors == 0 || total <= ctx->VolumeSectors || spc == 0 || total <= dataStart) return std::nullopt;
    const uint64_t entries = info.SectorsPerFat512() * FatEntriesPerSector(info.fatKind);
    const uint64_t needed = (total - dataStart) / spc + 2;
    const uint64_t padding = uint64_t{FatEntriesPerSector(info.fatKind)} * (spc + info.Units());
    if (entries < needed || entries - needed > padding) return std::nullopt;
    return total;
}

// Takes the boot sector's longer length over the one the engine was given,
// and says so in the log: where the partition entry ends short of it, and
// where the source itself ends short of it (the files beyond are then
// only partly recovered).
void TrustBootTotal(FatEngineContext* ctx, uint64_t total) {
    const uint64_t given = ctx->VolumeSectors;
    ctx->VolumeSectors = total;
    const std::optional<uint64_t> held = SourceSectors(ctx);
    std::string line = "The volume's boot sector gives it " + std::to_string(total) +
                       " sectors, where the partition entry or image gives " + std::to_string(given);
    if (held && *held < total)
        line += "; " + SourceEndText(ctx, *held) +
                ": the volume is read by its boot sector, and files lying past sector " + std::to_string(*held) +
                " are only partly recovered.";
    else line += ", which the disk holds: the volume is read by its boot sector.";
    Log(ctx, line);
}

}  // namespace

bool CheckBootSectorAt(FatEngineContext* ctx, uint64_t relativeSector) {
    std::vector<uint8_t> sector(512, 0);
    if (!ctx->ReadSectors(relativeSector, 1, sector.data())) return false;
    // A copy anywhere but sector 0 is the volume's only where its own fields
    // (byte 50 in the sector size byte 11 states) put it.
    if (relativeSector != 0 && !fatboot::IsBackupCopyAt(fatboot::ReadBpb(sector), relativeSector)) return false;
    FatBootInfo info{};
    const int ok = ClassifyFatBootSector(info, sector.data());
    FatApplyBootParams(ctx, &info);
    if (!ok) return false;
    // A partition entry or an image shorter than the file system does not
    // outvote a boot sector whose FAT fits its own length.
    const uint64_t given = ctx->VolumeSectors;
    const std::optional<uint64_t> total = LongerBootTotal(ctx, sector, info);
    if (total) ctx->VolumeSectors = *total;
    if (!BootParamsPlausible(ctx) || FatCheckFatStart(ctx) == 2) {
        ctx->VolumeSectors = given;
        return false;
    }
    if (total) {
        ctx->VolumeSectors = given;
        TrustBootTotal(ctx, *total);
    }
    ConfirmRootPlace(ctx, sector, info);
    ConfirmBootGeometry(ctx, sector, info, relativeSector);
    return BootParamsPlausible(ctx);
}

bool CheckBootSectors(FatEngineContext* ctx) {
    for (const uint64_t at : fatboot::kBootSectorPlaces512)
        if (CheckBootSectorAt(ctx, at)) return true;
    return false;
}

bool IsLostVolumeOfKnownGeometry(const FatEngineContext* ctx) {
    const DriveFacts& d = ctx->Drive;
    return d.chosen && (d.kind == NODE_LOST_DEEP || d.kind == NODE_RAID_LOST_DEEP) && d.volume;
}

namespace {

// Directory clusters of a deep lost volume looked at to place its data area.
constexpr size_t kPlacingClusters = 16;

// How many of the lost volume's directory clusters (the deep search's
// finds) begin, with the data area behind `copies` FAT copies, where their
// "." entries say.
size_t DirectoryClustersInPlace(FatEngineContext* ctx, const std::vector<uint32_t>& clusters, uint8_t copies) {
    const uint64_t dataStart =
        uint64_t{ctx->ReservedSectors} + uint64_t{copies} * ctx->SectorsPerFat + ctx->RootDirSectors;
    size_t placed = 0;
    std::array<uint8_t, 512> s{};
    for (size_t i = 0; i < clusters.size() && i < kPlacingClusters; ++i) {
        const uint64_t c = clusters[i];
        if (c < 2) continue;
        s.fill(0);
        if (ctx->ReadSectors(dataStart + (c - 2) * ctx->SectorsPerCluster, 1, s.data()) && IsDirectoryStart(s) &&
            EntryFirstCluster(s) == c)
            ++placed;
    }
    return placed;
}

// The FAT copies of a deep lost volume, whose record gives no count: the
// volume's boot sector's when it survives and describes the record's
// geometry; else the count that puts most of its directory clusters where
// their "." entries say (the usual two when none places more).
uint8_t LostVolumeFatCount(FatEngineContext* ctx, const VolumeFacts& vd) {
    std::array<uint8_t, 512> boot{};
    FatBootInfo info;
    if (ctx->ReadSectors(0, 1, boot.data()) && ClassifyFatBootSector(info, boot.data()) &&
        info.SectorsPerCluster512() == ctx->SectorsPerCluster && info.ReservedSectors512() == ctx->ReservedSectors &&
        info.SectorsPerFat512() == ctx->SectorsPerFat && info.rootDirSectors == ctx->RootDirSectors)
        return info.fatCount;
    uint8_t best = fatboot::kUsualFatCount;
    size_t bestPlaced = DirectoryClustersInPlace(ctx, vd.deepData, best);
    for (uint8_t copies = 1; copies <= fatboot::kMaxFatCount; ++copies) {
        const size_t placed = DirectoryClustersInPlace(ctx, vd.deepData, copies);
        if (placed > bestPlaced) {
            best = copies;
            bestPlaced = placed;
        }
    }
    if (best != fatboot::kUsualFatCount)
        Log(ctx, "The lost volume's folders lie behind " + std::to_string(best) + " FAT cop" + (best == 1 ? "y" : "ies") +
                     ": the volume is read so.");
    return best;
}

}  // namespace

void ApplyLostVolumeGeometry(FatEngineContext* ctx) {
    const std::optional<VolumeFacts>& vd = ctx->Drive.volume;
    ctx->SectorsPerCluster = vd->sectorsPerCluster;
    ctx->SectorsPerFat = vd->sectorsPerFat;
    ctx->ReservedSectors = vd->reservedSectors;
    ctx->RootDirSectors = vd->rootDirSectors;
    ctx->FatCount = LostVolumeFatCount(ctx, *vd);
}

void SetClusterLimitFromFat(FatEngineContext* ctx) {
    ctx->ClusterLimit = ctx->SectorsPerFat * FatEntriesPerSector(ctx->FsCode);
}

std::u16string NumberName(uint64_t value, int width) {
    std::string s = std::to_string(value);
    if (width > 0 && s.size() < static_cast<size_t>(width)) s.insert(0, width - s.size(), '0');
    return Utf8ToUtf16(s);
}

std::u16string FolderNumberName(uint64_t cluster) {
    return Utf8ToUtf16(LoadString(IDS_FOLDER) + " " + std::to_string(cluster));
}

void ClaimCluster(FatEngineContext* ctx, uint64_t cluster) { FatMarkClusterUsed(ctx, cluster); }

bool FolderDeletedByFat(const FatEngineContext* ctx, uint64_t cluster) {
    if (ctx->FatMode == FAT_MODE_CONTIGUOUS) return true;
    uint32_t v = 0;
    if (!FatReadEntry(ctx, cluster, v)) return false;
    return v == 0;
}

}  // namespace fat
}  // namespace morvane
