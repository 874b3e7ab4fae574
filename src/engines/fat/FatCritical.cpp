// Rebuilding the FAT geometry from the volume's contents when neither boot
// sector can be believed: subdirectory starts ("." and ".." entries) at
// known sectors give the cluster size and the data start; the FAT sizes,
// reserved area and type follow, confirmed by the FAT's media signature.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "engines/fat/FatDirWalk.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "formats/FatBootSector.h"
#include "formats/FatSystemArea.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

using namespace fat;

namespace {

constexpr size_t kMaxRecords = 50;
constexpr uint32_t kBlockSectors = 2048;

bool StartsWithF8(FatEngineContext* ctx, uint64_t relative) {
    uint8_t s[512] = {};
    if (!ctx->ReadSectors(relative, 1, s)) return false;
    return s[0] == 0xF8 && s[1] == 0xFF && s[2] == 0xFF;
}

// Cluster sizes the directory starts vote for: 1 to 1,024 units of 512
// bytes (128 sectors of up to 4,096 bytes).
constexpr int kClusterSizes = std::countr_zero(kMaxClusterUnits) + 1;
using Votes = std::array<uint32_t, kClusterSizes>;

int PowerOfTwoIndex(uint64_t q) {
    return IsClusterSize(q, kMaxClusterUnits) ? std::countr_zero(q) : -1;
}

// The geometry fields a boot sector sets (FatApplyBootParams).
struct Geometry {
    uint32_t sectorsPerCluster;
    uint8_t fsCode;
    uint32_t sectorsPerFat, rootCluster, rootDirSectors, reservedSectors;
    uint8_t fatCount;
};

Geometry SaveGeometry(const FatEngineContext* ctx) {
    return {ctx->SectorsPerCluster, ctx->FsCode,         ctx->SectorsPerFat,   ctx->RootCluster,
            ctx->RootDirSectors,    ctx->ReservedSectors, ctx->FatCount};
}

void RestoreGeometry(FatEngineContext* ctx, const Geometry& g) {
    ctx->SectorsPerCluster = g.sectorsPerCluster;
    ctx->FsCode = g.fsCode;
    ctx->SectorsPerFat = g.sectorsPerFat;
    ctx->RootCluster = g.rootCluster;
    ctx->RootDirSectors = g.rootDirSectors;
    ctx->ReservedSectors = g.reservedSectors;
    ctx->FatCount = g.fatCount;
}

// The boot sector, or its backup copy, when it is sound, its FAT is
// where it says, and it puts at least half of the directory starts found at
// the start of the cluster their "." entry names: the volume's contents then
// confirm it, and its geometry is exact where a rebuilt one has to guess the
// reserved area and the FAT size (formatters pad the reserved area to align
// the clusters). A boot sector of a later format with another geometry does
// not fit the old directories, and the geometry is rebuilt from them. On
// false the context's geometry is as it was.
bool BootSectorFitsDirectoryStarts(FatEngineContext* ctx) {
    const auto& recs = ctx->CriticalRecords;
    for (const uint64_t relative : fatboot::kBootSectorPlaces512) {
        const Geometry before = SaveGeometry(ctx);
        if (CheckBootSectorAt(ctx, relative)) {
            const uint64_t dataStart = FatDataStart(ctx);
            const uint64_t spc = ctx->SectorsPerCluster;
            size_t fits = 0;
            for (const auto& r : recs)
                if (r.cluster >= 2 && r.sector == dataStart + (uint64_t{r.cluster} - 2) * spc) ++fits;
            if (fits > 0 && 2 * fits >= recs.size()) return true;
        }
        RestoreGeometry(ctx, before);
    }
    return false;
}

// The geometry that puts the data area at sector dataStart with clusters of
// spc sectors, the FAT copies and the root region placed by what lies in
// front of it (formats/FatSystemArea.h): the first copy found ends the
// reserved area, however far a formatter padded it. False, with the
// context unchanged, when no FAT copy is found in front of the data start.
bool PlaceFatsBefore(FatEngineContext* ctx, uint64_t dataStart, uint32_t spc) {
    if (spc == 0 || dataStart < 2 || dataStart >= ctx->VolumeSectors) return false;
    fatarea::Search search;
    search.dataStart = dataStart;
    search.sectorsPerCluster = spc;
    search.lowest = 1;
    search.end = ctx->VolumeSectors;
    // Sector by sector where a block cannot be read whole: a sector that
    // cannot be read is zeros, as the search takes it.
    const auto read = [ctx](uint64_t sector, uint32_t count, uint8_t* buffer) {
        return !Aborted(ctx) && ctx->ReadSpan(sector, count, buffer).FailedSectors() < count;
    };
    const std::optional<fatarea::Placement> p = fatarea::FindFats(read, search);
    if (!p) return false;
    ctx->FsCode = p->fatKind;
    ctx->ReservedSectors = static_cast<uint32_t>(p->firstFat);
    ctx->FatCount = p->fatCount;
    ctx->SectorsPerFat = p->sectorsPerFat;
    ctx->RootDirSectors = p->rootDirSectors;
    ctx->RootCluster = 0;
    ctx->SectorsPerCluster = spc;
    Log(ctx, std::to_string(p->fatCount) + " FAT cop" + (p->fatCount == 1 ? "y" : "ies") + " of " +
                 std::to_string(p->sectorsPerFat) + " sectors found from sector " +
                 std::to_string(ctx->ReservedSectors) + (p->rootAssumed ? ", the root taken as 32 sectors" : "") +
                 ".");
    return true;
}

// Whether the root a rebuilt geometry places (FAT12/16: its root region;
// FAT32: its first cluster) names one of the folders found by their "."
// entries: a volume with subfolders has some of them in its root.
bool RootNamesAFoundFolder(FatEngineContext* ctx) {
    std::vector<uint8_t> buf;
    if (ctx->FsCode == kFat32) {
        if (!ReadCluster(ctx, std::max<uint32_t>(ctx->RootCluster, 2), buf)) return false;
    } else if (!ReadRootRegion(ctx, buf)) {
        return false;
    }
    for (size_t off = 0; off + kDirEntrySize <= buf.size(); off += kDirEntrySize) {
        const std::span<const uint8_t> e(buf.data() + off, kDirEntrySize);
        if (e[0] == 0) break;
        if (!fatdir::IsDirectoryAttribute(e) || IsDotEntry(e)) continue;
        // A deleted entry may have lost its high word.
        const uint32_t c = EntryFirstCluster(e);
        for (const auto& r : ctx->CriticalRecords)
            if (r.cluster == c || (e[0] == kDeletedMark && (r.cluster & 0xFFFF) == (c & 0xFFFF))) return true;
    }
    return false;
}

int Winner(const Votes& votes) {
    int best = -1;
    for (int k = 0; k < kClusterSizes; ++k)
        if (votes[k] > 0 && (best < 0 || votes[k] > votes[best])) best = k;
    return best < 0 ? 0 : (1 << best);
}

}  // namespace

int FatEstimateClusterSize(FatEngineContext* ctx) {
    auto& recs = ctx->CriticalRecords;
    const size_t n = recs.size();
    Votes global{};
    std::vector<Votes> rows(n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            if (!(recs[j].cluster > recs[i].cluster && recs[j].sector > recs[i].sector)) continue;
            const uint64_t q = (recs[j].sector - recs[i].sector) / (recs[j].cluster - recs[i].cluster);
            const int k = PowerOfTwoIndex(q);
            if (k < 0) continue;
            ++global[k];
            ++rows[i][k];
            ++rows[j][k];
        }
    for (size_t i = 0; i < n; ++i) recs[i].vote = static_cast<uint16_t>(Winner(rows[i]));
    return Winner(global);
}

int FatCalculateParameters(FatEngineContext* ctx) {
    ctx->SectorsPerCluster = static_cast<uint32_t>(FatEstimateClusterSize(ctx));
    // The data start most directory starts agree on, placed behind the FAT
    // copies found in front of it.
    std::vector<ValueCount> starts;
    for (const auto& r : ctx->CriticalRecords) {
        if (r.vote == 0 || r.cluster < 2) continue;
        const uint64_t offset = (uint64_t{r.cluster} - 2) * r.vote;
        if (offset >= r.sector) continue;
        CountValue(starts, r.sector - static_cast<uint32_t>(offset), r.vote);
    }
    SortValueCounts(starts);
    for (const auto& cand : starts) {
        if (cand.count != starts.front().count) break;
        if (PlaceFatsBefore(ctx, cand.key, cand.value)) return ctx->SectorsPerCluster;
    }
    std::vector<ValueCount> table;
    for (const auto& r : ctx->CriticalRecords) {
        if (r.vote == 0) continue;
        const uint32_t d = static_cast<uint32_t>(r.sector - (static_cast<uint32_t>(r.cluster) - 2u) * r.vote);
        if (d > 0 && d < 100000 && (d < 556 || r.vote >= 8)) CountValue(table, d, r.vote);
    }
    SortValueCounts(table);
    ctx->FsCode = kFat16;
    ctx->ReservedSectors = 1;
    ctx->RootDirSectors = 32;
    ctx->SectorsPerFat = 0;
    ctx->FatCount = 2;
    for (const auto& cand : table) {
        if (cand.count != table.front().count) break;
        const int64_t b = cand.key;
        const uint32_t v = cand.value;
        const int64_t f = std::max<int64_t>(0, (b - ctx->ReservedSectors - ctx->RootDirSectors) / 2);
        ctx->SectorsPerFat = static_cast<uint32_t>(f);
        // A FAT16 FAT never exceeds 256 sectors, so from 267 on only FAT32
        // fits: FAT32 volumes of 65,525 to 131,000 clusters (about 260 MiB
        // to 520 MiB with 4 KiB clusters) have FATs of 512 to 1023 sectors.
        if (f >= 267) {
            ctx->ReservedSectors = 32;
            ctx->FsCode = kFat32;
            bool found = false;
            for (uint32_t r = 0; r <= 62 && !found; ++r)
                if (StartsWithF8(ctx, r) && r >= 32) {
                    ctx->ReservedSectors = r;
                    found = true;
                }
            if (!found) {
                for (int64_t s = (b - 63) / 2 + 32; s <= b - 1; ++s) {
                    if (s < 0 || !StartsWithF8(ctx, static_cast<uint64_t>(s))) continue;
                    const int64_t r = 2 * s - b;
                    if (r >= 32) {
                        ctx->ReservedSectors = static_cast<uint32_t>(r);
                        break;
                    }
                }
            }
            ctx->RootDirSectors = 0;
            ctx->SectorsPerFat = static_cast<uint32_t>(std::max<int64_t>(0, (b - ctx->ReservedSectors) / 2));
        } else if (f < 19) {
            ctx->FsCode = kFat12;
        } else {
            ctx->ReservedSectors = 13;
            ctx->FsCode = kFat16;
            bool found = false;
            for (uint32_t r = 0; r < 20 && !found; ++r)
                if (StartsWithF8(ctx, r) && r < 14) {
                    ctx->ReservedSectors = r;
                    found = true;
                }
            if (!found) {
                // The second FAT starts at s = r + SectorsPerFat, so with
                // b = r + 2 x SectorsPerFat + 32: r = 2s + 32 - b, below 14.
                for (int64_t r = 0; r < 14; ++r) {
                    if ((b - 32 + r) % 2 != 0) continue;
                    const int64_t s = (b - 32 + r) / 2;
                    if (s > r && StartsWithF8(ctx, static_cast<uint64_t>(s))) {
                        ctx->ReservedSectors = static_cast<uint32_t>(r);
                        break;
                    }
                }
            }
            ctx->RootDirSectors = 32;
            ctx->SectorsPerFat = static_cast<uint32_t>(std::max<int64_t>(0, (b - ctx->ReservedSectors - 32) / 2));
        }
        const uint64_t entries = static_cast<uint64_t>(ctx->SectorsPerFat) * FatEntriesPerSector(ctx->FsCode);
        if (ctx->VolumeSectors == 0) ctx->VolumeSectors = v * entries;
        bool fits = false;
        if (ctx->FsCode == kFat32) fits = ctx->ReservedSectors >= 32 && ctx->SectorsPerFat > 266;
        else if (ctx->FsCode == kFat16) fits = ctx->ReservedSectors <= 20 && ctx->SectorsPerFat <= 266;
        else fits = ctx->ReservedSectors == 1 && ctx->SectorsPerFat <= 19;
        const bool accepted = v != 0 && static_cast<uint64_t>(b) <= ctx->VolumeSectors &&
                              (ctx->VolumeSectors - b) / v < entries && fits;
        if ((b - ctx->ReservedSectors - ctx->RootDirSectors) % 2 != 0) ++ctx->ReservedSectors;
        if (accepted) {
            ctx->SectorsPerCluster = v;
            break;
        }
    }
    return ctx->SectorsPerFat ? ctx->SectorsPerCluster : 0;
}

void FatCollectDirectoryStarts(FatEngineContext* ctx) {
    const uint64_t limit = ctx->VolumeSectors / 4;
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(kBlockSectors, ctx->VolumeSectors)) * 512);
    ctx->CriticalRecords.clear();
    ctx->CriticalRecords.reserve(kMaxRecords);
    ctx->CriticalBytes = 0;
    IScanProgress& p = ProgressOf(ctx);
    const uint64_t end = ctx->VolumeSectors;
    const std::string s240 = LoadString(IDS_READING_SECTOR);
    const std::string s109 = LoadString(IDS_OF);
    // The text shows the disk's sector numbers.
    const std::string endText = std::to_string(ctx->DiskOrigin + end);
    bool done = false;
    for (uint64_t pos = 0; pos < end && !done; pos += kBlockSectors) {
        ShowPosition(ctx, s240 + std::to_string(ctx->DiskOrigin + pos) + " " + s109 + " " + endText);
        // Only the volume's own sectors, each on its own where the block
        // cannot be read whole: a sector that cannot be read is skipped
        // (never judged from another block's bytes).
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(kBlockSectors, end - pos));
        const SpanRead read = ctx->ReadSpan(pos, n, buf.data());
        p.StepMain();
        for (uint32_t j = 0; j < n && !done; ++j) {
            const auto s = std::span<const uint8_t>(buf).subspan(static_cast<size_t>(j) * 512, 512);
            if (!read.UnitRead(j) || !IsDirectoryStart(s)) continue;
            DirectoryStartRecord r;
            r.sector = static_cast<uint32_t>(pos + j);
            r.cluster = EntryFirstCluster(s);
            ctx->CriticalRecords.push_back(r);
            ctx->CriticalBytes += 9;
            if (ctx->CriticalRecords.size() >= kMaxRecords) done = true;
            else if (pos >= limit && ctx->CriticalRecords.size() >= 2) done = true;
        }
    }
}

int FatSearchCriticalInfo(FatEngineContext* ctx) {
    ShowStage(ctx, LoadString(IDS_SEARCHING_CRITICAL_INFO));
    IScanProgress& p = ProgressOf(ctx);
    p.SetMainRange(0, static_cast<uint32_t>(ctx->VolumeSectors));
    p.SetMainStep(kBlockSectors);
    SetBusy(ctx, true);
    LogStageStart(ctx, IDS_CALCULATING_SYSTEM_PARAMETERS);
    FatCollectDirectoryStarts(ctx);
    LogStr(ctx, IDS_PROCESS_COMPLETED);
    LogTimeLine(ctx, IDS_COMPLETED_ON);

    int result = 0;
    if (ctx->CriticalRecords.empty()) {
        ctx->SectorsPerCluster = 0;
        ctx->SectorsPerFat = 0;
    } else if (BootSectorFitsDirectoryStarts(ctx)) {
        FatCheckFats(ctx);
        result = ctx->SectorsPerCluster;
    } else if (ctx->VolumeSectors == 2880) {
        // A 1.44 MB diskette: its geometry is fixed.
        ctx->SectorsPerCluster = 1;
        ctx->SectorsPerFat = 9;
        ctx->ReservedSectors = 1;
        ctx->RootDirSectors = 14;
        ctx->FsCode = kFat12;
        ctx->FatCount = 2;
        FatCheckFats(ctx);
        result = 1;
    } else {
        result = FatCalculateParameters(ctx);
        if (result) FatCheckFats(ctx);
        if (result && ctx->FatMode == FAT_MODE_CONTIGUOUS)
            Log(ctx, "The FAT copies were not found: files are read as consecutive clusters, and whether a "
                     "folder was deleted cannot be told.");
        if (result && !RootNamesAFoundFolder(ctx))
            Log(ctx, "The root folder was not found where the rebuilt geometry puts it: folders whose parent is "
                     "the root are listed by number.");
    }
    ctx->CriticalRecords.clear();
    ctx->CriticalBytes = 0;
    SetBusy(ctx, false);
    ShowStage(ctx, "0 " + LoadString(IDS_ENTRIES_FOUND));
    return result;
}

}  // namespace morvane
