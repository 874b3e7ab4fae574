// The FAT copies: which one the engine trusts (its linking mode), loading it
// with sector repair from the other copy, and the cluster lists of files.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

using namespace fat;

namespace {

// Where sector `index` of a FAT copy lies; none for a copy the volume does
// not have (copy 1, the second, exists only on a volume of two FATs or more).
std::optional<uint64_t> FatSectorAt(const FatEngineContext* ctx, int copy, uint64_t index) {
    if (copy < 0 || copy >= ctx->FatCount) return std::nullopt;
    return ctx->ReservedSectors + static_cast<uint64_t>(copy) * ctx->SectorsPerFat + index;
}

bool ReadFatSector(FatEngineContext* ctx, int copy, uint64_t index, uint32_t count, uint8_t* buffer) {
    const std::optional<uint64_t> sector = FatSectorAt(ctx, copy, index);
    return sector && ctx->ReadSectors(*sector, count, buffer);
}

// On a volume of three or four FAT copies, a sector that two of the other
// copies hold alike outvotes the loaded copy's: the copies that agree are
// the volume's FAT there. True when s was replaced.
bool OutvotedByOtherCopies(FatEngineContext* ctx, int loaded, uint32_t index, uint8_t* s) {
    if (ctx->FatCount < 3) return false;
    std::vector<std::array<uint8_t, 512>> others;
    for (int copy = 0; copy < ctx->FatCount; ++copy) {
        if (copy == loaded) continue;
        std::array<uint8_t, 512> o{};
        if (ReadFatSector(ctx, copy, index, 1, o.data())) others.push_back(o);
    }
    for (size_t i = 0; i < others.size(); ++i)
        for (size_t j = i + 1; j < others.size(); ++j)
            if (others[i] == others[j] && std::memcmp(others[i].data(), s, 512) != 0) {
                std::memcpy(s, others[i].data(), 512);
                return true;
            }
    return false;
}

// count sectors of a copy, read sector by sector where they cannot be read
// together: a sector that cannot be read (or a copy the volume does not
// have) is left as zeros, what the comparison of the copies and the loaded
// FAT take for an unreadable FAT sector (an entry of 0 links nothing).
// Whether every sector was read.
bool ReadFatSectorsOrZeros(FatEngineContext* ctx, int copy, uint64_t index, uint32_t count, uint8_t* buffer) {
    const std::optional<uint64_t> sector = FatSectorAt(ctx, copy, index);
    if (!sector) {
        std::memset(buffer, 0, static_cast<size_t>(count) * 512);
        return false;
    }
    return ctx->ReadSpan(*sector, count, buffer).Whole();
}

bool CopyHasSignature(FatEngineContext* ctx, int copy) {
    uint8_t s[512] = {};
    if (!ReadFatSector(ctx, copy, 0, 1, s)) return false;
    return HasMediaSignature(std::span<const uint8_t>(s, 512));
}

// A FAT larger than the volume (or than any FAT can be) comes from a damaged
// boot sector: it is never allocated.
bool FatSizeSane(const FatEngineContext* ctx) {
    if (ctx->SectorsPerFat == 0 || ctx->SectorsPerFat > (1u << 21)) return false;
    if (ctx->VolumeSectors != 0 && ctx->SectorsPerFat > ctx->VolumeSectors) return false;
    return true;
}

// How many of the folders the critical-information search found (their
// first clusters) the copy marks in use. A copy that another format
// overwrote marks the old folders free.
size_t FoldersInUse(FatEngineContext* ctx, int copy) {
    size_t n = 0;
    std::array<uint8_t, 1024> s{};
    for (const auto& r : ctx->CriticalRecords) {
        const uint64_t at = FatEntryOffset(ctx->FsCode, r.cluster);
        const uint64_t sector = at / 512;
        if (r.cluster < 2 || sector >= ctx->SectorsPerFat) continue;
        s.fill(0);
        // A FAT12 entry may straddle two sectors.
        const uint32_t count = at % 512 + 2 > 512 && sector + 1 < ctx->SectorsPerFat ? 2 : 1;
        if (!ReadFatSectorsOrZeros(ctx, copy, sector, count, s.data())) continue;
        uint32_t v = 0;
        if (DecodeFatEntryAt(std::span<const uint8_t>(s).first(count * 512), at % 512, ctx->FsCode, r.cluster, v) &&
            v != 0)
            ++n;
    }
    return n;
}

}  // namespace

bool FatReadEntry(const FatEngineContext* ctx, uint64_t n, uint32_t& value) {
    if (ctx->FatCopy.empty()) return false;
    return DecodeFatEntry(ctx->FatCopy, ctx->FsCode, n, value);
}

bool FatEveryCopyStartUnreadable(FatEngineContext* ctx) {
    if (ctx->FatCount == 0 || !FatSizeSane(ctx)) return false;
    const std::optional<uint64_t> held = SourceSectors(ctx);
    for (int copy = 0; copy < std::min<int>(ctx->FatCount, 2); ++copy) {
        const std::optional<uint64_t> at = FatSectorAt(ctx, copy, 0);
        uint8_t s[512] = {};
        if (!at || (held && *at >= *held) || ctx->ReadSectors(*at, 1, s)) return false;
    }
    return true;
}

int FatCheckFatStart(FatEngineContext* ctx) {
    if (CopyHasSignature(ctx, 0)) return 0;
    if (CopyHasSignature(ctx, 1)) return 1;
    // The first sector of both copies unreadable (flash wears out there
    // first) says nothing against the table: the rest of it is read.
    if (FatEveryCopyStartUnreadable(ctx)) return 0;
    return 2;
}

bool FatEntryUnread(const FatEngineContext* ctx, uint64_t cluster) {
    const std::vector<uint32_t>& unread = ctx->FatUnreadSectors;
    if (unread.empty() || ctx->FatMode == FAT_MODE_CONTIGUOUS) return false;
    const uint64_t at = FatEntryOffset(ctx->FsCode, cluster);
    // A FAT12 entry may straddle two sectors.
    const uint64_t last = (at + (ctx->FsCode == kFat12 ? 1 : 0)) / 512;
    for (uint64_t s = at / 512; s <= last; ++s)
        if (s <= UINT32_MAX && std::binary_search(unread.begin(), unread.end(), static_cast<uint32_t>(s))) return true;
    return false;
}

int FatCompareFatCopies(std::vector<uint8_t>& b1, std::vector<uint8_t>& b2, FatEngineContext* ctx,
                        uint32_t* firstMismatch) {
    const uint32_t spf = ctx->SectorsPerFat;
    IScanProgress& p = ProgressOf(ctx);
    ShowStage(ctx, LoadString(IDS_COMPARING_FAT_COPIES));
    p.SetMainRange(0, spf / 64 + 1);
    p.SetMainStep(1);
    uint32_t i = 0;
    for (; i + 64 <= spf; i += 64) {
        ReadFatSectorsOrZeros(ctx, 0, i, 64, b1.data() + static_cast<size_t>(i) * 512);
        ReadFatSectorsOrZeros(ctx, 1, i, 64, b2.data() + static_cast<size_t>(i) * 512);
        p.StepMain();
    }
    if (i < spf) {
        ReadFatSectorsOrZeros(ctx, 0, i, spf - i, b1.data() + static_cast<size_t>(i) * 512);
        ReadFatSectorsOrZeros(ctx, 1, i, spf - i, b2.data() + static_cast<size_t>(i) * 512);
    }
    p.StepMain();
    for (uint32_t s = 0; s < spf; ++s) {
        if (firstMismatch) *firstMismatch = s;
        if (std::memcmp(b1.data() + static_cast<size_t>(s) * 512, b2.data() + static_cast<size_t>(s) * 512, 512) != 0)
            return 0;
    }
    if (firstMismatch) *firstMismatch = spf;
    return 1;
}

uint32_t FatVerifyFat(FatEngineContext* ctx, uint32_t firstSector, int copy) {
    const uint64_t limit = DataClusters(ctx) + 2;
    const uint32_t eoc = FatEndOfChain(ctx->FsCode);
    IScanProgress& p = ProgressOf(ctx);
    ShowStage(ctx, LoadString(IDS_VERIFYING_FAT) + std::to_string(copy + 1));
    p.SetMainRange(0, ctx->SectorsPerFat);
    p.SetMainStep(1);
    uint32_t errors = 0;
    const uint32_t perSector = FatEntriesPerSector(ctx->FsCode);
    if (ctx->FsCode == kFat12) {
        // FAT12 entries straddle sectors: read the rest of the copy at once.
        const uint32_t n = ctx->SectorsPerFat - std::min(firstSector, ctx->SectorsPerFat);
        std::vector<uint8_t> rest(static_cast<size_t>(n) * 512 + 2, 0);
        for (uint32_t s = 0; s < n; ++s) {
            if (!ReadFatSector(ctx, copy, firstSector + s, 1, rest.data() + static_cast<size_t>(s) * 512)) ++errors;
            p.StepMain();
        }
        // Entries whose first byte lies in the examined sectors.
        const uint64_t base = static_cast<uint64_t>(firstSector) * 512;
        const uint64_t firstEntry = (base * 2 + 2) / 3;
        const uint64_t endEntry = (static_cast<uint64_t>(ctx->SectorsPerFat) * 512 * 2) / 3;
        for (uint64_t e = firstEntry; e < endEntry; ++e) {
            uint32_t v = 0;
            if (!DecodeFatEntryAt(rest, FatEntryOffset(kFat12, e) - base, kFat12, e, v)) break;
            if (limit < v && v < eoc) ++errors;
        }
        return errors;
    }
    std::vector<uint8_t> s(512);
    for (uint32_t i = firstSector; i < ctx->SectorsPerFat; ++i) {
        if (!ReadFatSector(ctx, copy, i, 1, s.data())) {
            ++errors;
        } else {
            for (uint32_t k = 0; k < perSector; ++k) {
                uint32_t v = 0;
                DecodeFatEntry(s, ctx->FsCode, k, v);
                if (limit < v && v < eoc) ++errors;
            }
        }
        p.StepMain();
    }
    return errors;
}

void FatCheckFats(FatEngineContext* ctx) {
    const bool sig1 = CopyHasSignature(ctx, 0);
    const bool sig2 = CopyHasSignature(ctx, 1);
    bool copy1Usable = sig1;
    if (ctx->Sink->Options().remoteSource) {
        ShowStage(ctx, LoadString(IDS_COMPARING_FAT_COPIES));
        IScanProgress& p = ProgressOf(ctx);
        p.SetMainRange(0, 10);
        p.SetMainStep(3);
        p.StepMain();
    } else if (sig1 && sig2 && FatSizeSane(ctx)) {
        std::vector<uint8_t> b1(static_cast<size_t>(ctx->SectorsPerFat) * 512, 0);
        std::vector<uint8_t> b2(b1.size(), 0);
        Log(ctx, LoadString(IDS_COMPARING_FAT_COPIES), true);
        LogStr(ctx, IDS_PROCESS_STARTED);
        LogTimeLine(ctx, IDS_STARTED_ON);
        SetBusy(ctx, true);
        uint32_t mismatch = 0;
        if (FatCompareFatCopies(b1, b2, ctx, &mismatch)) {
            LogStr(ctx, IDS_PROCESS_COMPLETED);
            LogStr(ctx, IDS_IDENTICAL_COPIES);
            ctx->FatMode = FAT_MODE_FAT1;
            ctx->FatCopy = std::move(b1);
            SetBusy(ctx, false);
            return;
        }
        b1 = {};
        b2 = {};
        LogStr(ctx, IDS_PROCESS_COMPLETED);
        LogStr(ctx, IDS_FAT_COPIES_MISMATCH);
        const uint32_t e1 = FatVerifyFat(ctx, mismatch, 0);
        const uint32_t e2 = FatVerifyFat(ctx, mismatch, 1);
        if (e1) {
            LogStr(ctx, IDS_FAT1_VERIFIED);
            Log(ctx, std::to_string(e1) + " " + LoadString(IDS_ERROR_FOUND));
        }
        if (e2) {
            LogStr(ctx, IDS_FAT2_VERIFIED);
            Log(ctx, std::to_string(e2) + " " + LoadString(IDS_ERROR_FOUND));
        }
        // The folders found on the volume tell the copy that describes them
        // (the other may be a later format's); otherwise the one with fewer
        // impossible entries.
        const size_t used1 = FoldersInUse(ctx, 0);
        const size_t used2 = FoldersInUse(ctx, 1);
        if (used1 != used2)
            Log(ctx, "FAT " + std::string(used1 > used2 ? "1" : "2") + " marks " +
                         std::to_string(std::max(used1, used2)) + " of the " +
                         std::to_string(ctx->CriticalRecords.size()) + " folders found in use, FAT " +
                         (used1 > used2 ? "2 " : "1 ") + std::to_string(std::min(used1, used2)) + ": it is used.");
        if (used1 != used2 ? used2 > used1 : e1 > e2) copy1Usable = false;
    }
    SetBusy(ctx, false);
    if (!sig1 && !sig2 && FatEveryCopyStartUnreadable(ctx)) {
        Log(ctx, "The first sector of every FAT copy could not be read: the FAT is read without it, and the chains "
                 "through its entries are unknown.");
        copy1Usable = true;
    }
    if (copy1Usable) ctx->FatMode = FAT_MODE_FAT1;
    else if (sig2) ctx->FatMode = FAT_MODE_FAT2;
    else ctx->FatMode = FAT_MODE_CONTIGUOUS;
    FatLoadFat(ctx);
}

int FatLoadFat(FatEngineContext* ctx) {
    ctx->FatCopy.clear();
    ctx->FatUnreadSectors.clear();
    if (ctx->FatMode == FAT_MODE_CONTIGUOUS) return 0;
    if (!FatSizeSane(ctx)) {
        // No believable FAT size: nothing can be loaded, chains are not followed.
        ctx->FatMode = FAT_MODE_CONTIGUOUS;
        return 0;
    }
    SetBusy(ctx, true);
    const int src = ctx->FatMode == FAT_MODE_FAT2 ? 1 : 0;
    const int other = 1 - src;
    std::vector<uint8_t> fat(static_cast<size_t>(ctx->SectorsPerFat) * 512, 0);
    IScanProgress& p = ProgressOf(ctx);
    const bool show = !ctx->Sink->Options().absoluteSectors;
    if (show) {
        ShowStage(ctx, LoadString(IDS_LOADING_FAT));
        p.SetMainRange(0, ctx->SectorsPerFat);
        p.SetMainStep(1);
    }
    LogStr(ctx, IDS_FAT_LINKING_MODE, true);
    Log(ctx, LoadString(IDS_LOADING_FAT) + " " + std::to_string(src + 1));
    LogStr(ctx, IDS_PROCESS_STARTED);
    uint8_t s[512] = {};
    uint32_t outvoted = 0;
    for (uint32_t i = 0; i < ctx->SectorsPerFat; ++i) {
        const bool ok = ReadFatSector(ctx, src, i, 1, s);
        if (!ok) {
            // Unreadable in both (or the only) copies: zeros, so that no entry is made up.
            if (!ReadFatSectorsOrZeros(ctx, other, i, 1, s)) ctx->FatUnreadSectors.push_back(i);
        } else if (ctx->FsCode != kFat12) {
            // A blank or uniformly overwritten sector: take the other copy's.
            const size_t w = ctx->FsCode == kFat32 ? 4 : 2;
            bool uniform = true;
            for (size_t k = w; k < 512 && uniform; k += w) uniform = std::memcmp(s, s + k, w) == 0;
            uint8_t o[512];
            if (uniform && ReadFatSector(ctx, other, i, 1, o)) std::memcpy(s, o, sizeof s);
        }
        if (ok && OutvotedByOtherCopies(ctx, src, i, s)) ++outvoted;
        std::memcpy(fat.data() + static_cast<size_t>(i) * 512, s, 512);
        if (show) p.StepMain();
    }
    if (outvoted != 0)
        Log(ctx, std::to_string(outvoted) + " sector(s) of FAT " + std::to_string(src + 1) + " differ from two other " +
                     "copies that agree: their sectors are used.");
    ctx->FatCopy = std::move(fat);
    SetBusy(ctx, false);
    return 1;
}

uint64_t FatClusterEnd(const FatEngineContext* ctx) {
    // Clusters count in the source's sectors, as ClusterToSector places
    // them; the volume or range scanned ends at ScannedEnd there.
    const uint64_t ds = FatDataStart(ctx);
    const uint64_t end = ScannedEnd(ctx);
    if (ctx->SectorsPerCluster == 0 || end <= ds) return 2;
    return (end - ds) / ctx->SectorsPerCluster + 2;
}

std::vector<uint32_t> FatFollowChain(uint32_t& byteCount, const FatEngineContext* ctx, uint32_t first) {
    byteCount = 0;
    std::vector<uint32_t> list;
    if (ctx->FatMode == FAT_MODE_CONTIGUOUS) {
        list.push_back(first);
        byteCount = 4;
        return list;
    }
    if (first < 2 || ctx->FatCopy.empty()) return list;
    const uint32_t eoc = FatEndOfChain(ctx->FsCode);
    // A FAT may have entries for more clusters than the volume holds.
    const uint64_t end = FatClusterEnd(ctx);
    std::unordered_set<uint32_t> seen;  // loop check without a quadratic search
    uint32_t c = first;
    while (c < eoc && c < ctx->ClusterLimit && c < end) {
        if (!seen.insert(c).second) break;
        list.push_back(c);
        uint32_t v = 0;
        if (!FatReadEntry(ctx, c, v)) break;
        if (v < 2) break;
        c = v;
    }
    byteCount = static_cast<uint32_t>(list.size() * 4);
    return list;
}

std::vector<uint32_t> FatGetFileClusters(uint32_t& byteCount, const FatEngineContext* ctx, uint32_t first,
                                         uint64_t size, int consecutive) {
    if (!consecutive && ctx->FatMode != FAT_MODE_CONTIGUOUS) return FatFollowChain(byteCount, ctx, first);
    byteCount = 0;
    std::vector<uint32_t> list;
    if (size == 0 || ctx->SectorsPerCluster == 0) return list;
    const uint64_t clusterBytes = static_cast<uint64_t>(ctx->SectorsPerCluster) * 512;
    const uint64_t sectors = (size + 511) / 512;
    const uint64_t n = (sectors + ctx->SectorsPerCluster - 1) / ctx->SectorsPerCluster;
    // Never past the volume's last cluster (a size from a damaged entry).
    const uint64_t end = std::min<uint64_t>(FatClusterEnd(ctx), uint64_t{UINT32_MAX} + 1);
    const uint64_t bound = std::max<uint64_t>(DataClusters(ctx), 1) + 2;
    list.reserve(static_cast<size_t>(std::min<uint64_t>({n, bound, end > first ? end - first : 0})));
    uint64_t remaining = size;
    uint64_t c = first;
    while (remaining > 0 && list.size() < n && list.size() < bound && c < end) {
        list.push_back(static_cast<uint32_t>(c));
        ++c;
        remaining -= std::min(remaining, clusterBytes);
    }
    byteCount = static_cast<uint32_t>(list.size() * 4);
    return list;
}

}  // namespace morvane
