// The FAT volume rebuild: from a group of subdirectory clusters that agree on
// where their volume's data area (cluster 2) begins, finds the FAT copies
// before it, works out the FAT type, the reserved and root-directory sizes
// and the volume's start and size, and lists the volume (and a fallback
// layout when the FAT copies were not both confirmed). The copies are placed
// as the FAT engine's own rebuild places them (formats/FatSystemArea.h);
// where that reader cannot measure the FAT's size, the size rules below
// guess it. The records carry the group's cluster numbers for the FAT
// engine, which finds the count of FAT copies in front of the data area
// where those clusters lie (the records have no field for it). A boot
// sector of the rebuilt volume that survives (the primary, or the FAT32
// backup copy) gives its size.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/DriveRecords.h"
#include "formats/FatBootSector.h"
#include "formats/FatSystemArea.h"
#include "formats/FatTable.h"
#include "lostvol/LostVolumeSearch.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace {

// How far back from the data area the FAT copies are looked for.
constexpr uint32_t kFatSearchSectors = 50000;
constexpr uint64_t kMaxFallbackFat16Sectors = 4194304;

// Data-area starts of a group with how many entries give each, most frequent
// first; equal counts keep the order of their first entry.
struct DataStartCount {
    uint64_t start = 0;
    uint32_t count = 0;
};

std::vector<DataStartCount> TallyDataStarts(std::span<const LostDirCluster> group, uint32_t spc) {
    std::vector<DataStartCount> tally;
    std::vector<std::pair<uint64_t, size_t>> index;  // start -> position in tally, sorted
    for (const LostDirCluster& e : group) {
        if (e.firstCluster < 2) continue;
        const uint64_t back = uint64_t{e.firstCluster - 2} * spc;
        if (back > e.sector) continue;  // cluster 2 would lie before sector 0
        const uint64_t d = e.sector - back;
        auto it = std::lower_bound(index.begin(), index.end(), std::pair<uint64_t, size_t>{d, 0},
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
        if (it != index.end() && it->first == d) {
            ++tally[it->second].count;
        } else {
            index.insert(it, {d, tally.size()});
            tally.push_back({d, 1});
        }
    }
    std::stable_sort(tally.begin(), tally.end(),
                     [](const DataStartCount& a, const DataStartCount& b) { return a.count > b.count; });
    return tally;
}

// A sector that cannot be read starts no FAT.
bool FatStartAt(CThreadForSearchVolume& thread, uint64_t sector) {
    std::array<uint8_t, 512> b{};
    return thread.ReadSectors(sector, 1, b.data()) && IsFatStart(b.data());
}

// A deep lost volume of the same source with this geometry is known already
// (Known: during a search, one it found).
bool SameDeepVolumeListed(CThreadForSearchVolume& thread, uint64_t start, uint8_t fsCode, uint32_t spf, uint32_t spc) {
    const SourceIdentity finds = thread.FindsSource();
    for (const DriveNode* node : thread.Known().Nodes()) {
        const VolumeDetail* v = node->Volume();
        if (v == nullptr || !IsDeepLostKind(node->kind) || !SameDisk(LostVolumeSource(*node), finds)) continue;
        if (v->startSector == start && v->fsCode == fsCode && v->sectorsPerFat == spf && v->sectorsPerCluster == spc)
            return true;
    }
    return false;
}

// A lost FAT volume of this source whose data area begins at dataStart is
// known already (found by its boot sector, or rebuilt before): the group's
// directory clusters belong to it. Comparing the data area rather than the
// start keeps a volume with more reserved sectors than the rebuild assumes
// from being listed twice.
bool FatVolumeWithDataStartListed(CThreadForSearchVolume& thread, uint64_t dataStart, uint32_t spc) {
    const SourceIdentity finds = thread.FindsSource();
    for (const DriveNode* node : thread.Known().Nodes()) {
        const VolumeDetail* v = node->Volume();
        if (v == nullptr || IsDiskKind(node->kind) || (node->flags & 0x0F) != 0) continue;
        const bool lost = node->kind == thread.QuickKind() || node->kind == thread.DeepKind();
        if (!lost || !SameDisk(LostVolumeSource(*node), finds) || v->fsCode > FS_CODE_FAT32 ||
            v->sectorsPerCluster != spc)
            continue;
        // The records say nothing of the count of FAT copies: any a volume may have.
        for (uint64_t copies = 1; copies <= fatboot::kMaxFatCount; ++copies)
            if (v->startSector + v->reservedSectors + copies * v->sectorsPerFat + v->rootDirSectors == dataStart)
                return true;
    }
    return false;
}

// The size a boot sector of the rebuilt volume gives: the primary at start,
// else (FAT32) the backup copy, when it describes the rebuilt layout (type,
// reserved sectors, FAT size and cluster size) and its total-sector count
// agrees with it. The rebuild's own count comes from the FAT size and falls
// short of the volume's end by the reserved and FAT sectors (and the clusters
// the FAT rounds away): files stored there would be cut off.
std::optional<uint64_t> SizeFromBootSector(CThreadForSearchVolume& thread, uint64_t start, uint8_t fsCode,
                                           uint32_t reserved, uint64_t spf, uint32_t spc) {
    // The primary, then (FAT32) a backup copy where its own fields put it
    // on sectors of 512 to 4096 bytes.
    for (const uint64_t offset : fatboot::kBootSectorPlaces512) {
        if (offset != 0 && fsCode != FS_CODE_FAT32) break;
        std::array<uint8_t, 512> boot{};
        FatBootInfo info;
        if (!thread.ReadSectors(start + offset, 1, boot.data()) || ClassifyFatBootSector(info, boot.data()) == 0 ||
            info.fatKind != fsCode || info.reservedSectors < 0 ||
            (offset != 0 && !fatboot::IsBackupCopyAt(fatboot::ReadBpb(boot), offset)) ||
            info.ReservedSectors512() != reserved || info.SectorsPerFat512() != spf ||
            info.SectorsPerCluster512() != spc)
            continue;
        if (const std::optional<uint64_t> total = FatBootSectorTotal(boot.data(), info, start, thread.m_llSectors))
            return total;
    }
    return std::nullopt;
}

// The sectors of a rebuilt volume: the clusters its FAT holds (a FAT32 FAT
// of one sector: to the end of the source), or a surviving boot sector's
// count when it describes the layout.
uint64_t RebuiltSectors(CThreadForSearchVolume& thread, uint64_t start, uint8_t fsCode, uint32_t reserved, uint64_t n,
                        uint32_t spc) {
    const uint64_t total = thread.m_llSectors;
    const uint64_t clusters = fsCode == FS_CODE_FAT12 ? n * 1024 / 3 : fsCode == FS_CODE_FAT16 ? n * 256 : n * 128;
    uint64_t count = clusters * spc;
    if (fsCode == FS_CODE_FAT32 && n == 1) count = total > start ? total - start : 0;
    if (const std::optional<uint64_t> booted = SizeFromBootSector(thread, start, fsCode, reserved, n, spc))
        count = *booted;
    return count;
}

// The reserved area in front of the first FAT copy of a FAT32 volume, in
// 512-byte units: the usual 32 of the volume's sectors, whose size an FSInfo
// sector (or its copy) tells where a reserved area of 32 such sectors puts
// it; 32 units when none does (a volume of 512-byte sectors, or one whose
// reserved area is gone).
uint32_t Fat32ReservedUnits(CThreadForSearchVolume& thread, uint64_t firstFat) {
    constexpr uint64_t kSectors = fatboot::kFat32MinReserved;
    for (const uint64_t units : {8, 4, 2}) {
        if (firstFat < kSectors * units) continue;
        const uint64_t start = firstFat - kSectors * units;
        for (const uint64_t at : {fatboot::kFsInfoSector, fatboot::kFsInfoSector + fatboot::kFat32BackupBootSector}) {
            std::array<uint8_t, 512> s{};
            if (thread.ReadSectors(start + at * units, 1, s.data()) && fatboot::IsFsInfoSector(s))
                return static_cast<uint32_t>(kSectors * units);
        }
    }
    return kSectors;
}

// Where a FAT12/16 volume whose boot sector is gone starts, in front of the
// first FAT copy seen (at fat). Formatters leave the reserved sectors after
// the boot sector zero, and mkfs.fat's aligned layout reserves a cluster
// (more with -R), so the reserved area may reach back over the zero sectors
// before the copy, as far as a cluster or 8 sectors, whichever is more;
// where one of those places puts the start on a 1 MiB boundary, where
// partitions are placed, the nearest is the start, else the copy follows one
// boot sector.
// With lostCopyFats, a start one FAT further back is taken as well when its
// place is on such a boundary and every sector up to the copy is zero: a
// first copy wholly gone (the one seen is the second). A stretch that cannot
// be read shows nothing: one boot sector.
struct Fat16Start {
    uint32_t reserved = 1;
    bool firstCopyGone = false;
};

Fat16Start FindFat16Start(CThreadForSearchVolume& thread, uint64_t fat, uint32_t spc, uint64_t lostCopyFats) {
    constexpr uint64_t kPartitionAlign = 2048;
    const uint64_t most = std::max<uint64_t>(spc, 8);
    const uint64_t back = std::min<uint64_t>(most + lostCopyFats, fat);
    if (back <= 1) return {};
    std::vector<uint8_t> area(static_cast<size_t>(back - 1) * 512);
    if (!thread.ReadSectors(fat - (back - 1), static_cast<uint32_t>(back - 1), area.data())) return {};
    // The sectors right before the copy that are zero.
    uint64_t zeros = 0;
    while (zeros < back - 1) {
        const auto sector = area.end() - static_cast<std::ptrdiff_t>((zeros + 1) * 512);
        if (std::any_of(sector, sector + 512, [](uint8_t b) { return b != 0; })) break;
        ++zeros;
    }
    for (uint64_t r = 1; r <= std::min(most, zeros + 1); ++r)
        if ((fat - r) % kPartitionAlign == 0) return {static_cast<uint32_t>(r), false};
    if (lostCopyFats != 0)
        for (uint64_t r = 1; r <= most && lostCopyFats + r <= zeros + 1; ++r)
            if ((fat - lostCopyFats - r) % kPartitionAlign == 0) return {static_cast<uint32_t>(r), true};
    return {};
}

// The FAT copies in front of the data area at d (formats/FatSystemArea.h).
std::optional<fatarea::Placement> FatsBefore(CThreadForSearchVolume& thread, uint64_t d, uint32_t spc) {
    fatarea::Search search;
    search.dataStart = d;
    search.sectorsPerCluster = spc;
    search.window = kFatSearchSectors;
    const auto read = [&thread](uint64_t sector, uint32_t count, uint8_t* buffer) {
        return thread.ReadSectors(sector, count, buffer);
    };
    return fatarea::FindFats(read, search);
}

// The layout of the volume whose data area begins at d when the FAT copies
// in front of it (p) give the FAT's size (two FAT12/16 copies whose starts
// survive, FAT32 copies up to the data area): its first copy behind the
// reserved area found in front of it. The record describes no count of copies: the engine
// finds it where the record's directory clusters lie. None when the copies
// are not measured.
struct MeasuredLayout {
    uint64_t start = 0;
    uint8_t fsCode = 0;
    uint32_t reserved = 0;
    uint16_t rootDir = 0;
    uint32_t spf = 0;
};

std::optional<MeasuredLayout> MeasuredFats(CThreadForSearchVolume& thread, const std::optional<fatarea::Placement>& p,
                                           uint32_t spc) {
    if (!p || p->rootAssumed) return std::nullopt;
    MeasuredLayout m;
    m.fsCode = p->fatKind;
    m.reserved = m.fsCode == FS_CODE_FAT32 ? Fat32ReservedUnits(thread, p->firstFat)
                                           : FindFat16Start(thread, p->firstFat, spc, 0).reserved;
    if (p->firstFat < m.reserved || p->rootDirSectors > UINT16_MAX) return std::nullopt;
    m.start = p->firstFat - m.reserved;
    m.rootDir = static_cast<uint16_t>(p->rootDirSectors);
    m.spf = p->sectorsPerFat;
    return m;
}

VolumeDetail FatRecord(const CThreadForSearchVolume& thread, uint64_t start, uint64_t count, uint8_t fsCode,
                       uint32_t reserved, uint16_t rootDir, uint32_t spf, uint32_t spc,
                       std::span<const LostDirCluster> group) {
    VolumeDetail d;
    d.startSector = start;
    d.sectorCount = count;
    d.endSector = start + count - 1;
    d.fsCode = fsCode;
    d.reservedSectors = reserved;
    d.rootDirSectors = rootDir;
    d.sectorsPerFat = spf;
    d.sectorsPerCluster = static_cast<uint8_t>(spc);
    d.deepData.reserve(group.size());
    for (const LostDirCluster& e : group) d.deepData.push_back(e.firstCluster);
    d.fsName = fsCode == FS_CODE_FAT32 ? "FAT32" : "FAT";
    d.sizeText = FormatSectorSize(count);
    d.diskByte = thread.DiskByte();
    return d;
}

void ListVolume(CThreadForSearchVolume& thread, uint8_t kind, VolumeDetail detail) {
    if (DriveNode* node = AppendLostVolumeNode(thread, kind, std::move(detail))) thread.VolumeAccepted(*node);
}

}  // namespace

void RebuildFatVolumes(CThreadForSearchVolume& thread, std::span<const LostDirCluster> group, uint32_t spc,
                       uint8_t kind) {
    if (spc == 0 || spc > 128 || group.empty()) return;
    ILostSearchProgress& progress = thread.m_progress;
    const uint64_t total = thread.m_llSectors;
    std::array<uint8_t, 512> sector{};

    for (const DataStartCount& candidate : TallyDataStarts(group, spc)) {
        const uint64_t d = candidate.start;
        if (FatVolumeWithDataStartListed(thread, d, spc)) return;
        ++thread.m_nVerifyCounter;
        progress.ShowProgress(true);
        progress.Status(LoadString(IDS_VERIFYING_VOLUMES) + " " + std::to_string(thread.m_nVerifyCounter) + " ");
        progress.SetRange(kFatSearchSectors);

        const std::optional<fatarea::Placement> fats = FatsBefore(thread, d, spc);
        if (const std::optional<MeasuredLayout> m = MeasuredFats(thread, fats, spc)) {
            progress.SetPos(kFatSearchSectors);
            progress.ShowProgress(false);
            progress.HideStop();
            // A FAT whose clusters run past the source (an image cut short)
            // gives a volume up to its end.
            const uint64_t count = std::min(RebuiltSectors(thread, m->start, m->fsCode, m->reserved, m->spf, spc),
                                            total > m->start ? total - m->start : 0);
            if (count == 0) continue;
            if (SameDeepVolumeListed(thread, m->start, m->fsCode, m->spf, spc)) return;
            ListVolume(thread, kind,
                       FatRecord(thread, m->start, count, m->fsCode, m->reserved, m->rootDir, m->spf, spc, group));
            return;
        }

        // Backwards from the data area to the nearest FAT start (the second copy).
        uint64_t x = d;
        uint32_t examined = 0;
        bool found = false;
        while (x > 0 && examined < kFatSearchSectors) {
            progress.Step();
            ++examined;
            if (thread.ReadSectors(x, 1, sector.data()) && IsFatStart(sector.data())) {
                found = true;
                break;
            }
            --x;
        }
        progress.SetPos(kFatSearchSectors);
        progress.ShowProgress(false);
        progress.HideStop();

        // Sectors per FAT. A size that would come out as 0 (or below it)
        // rejects the candidate.
        uint64_t n = 0;
        bool confirmed = false;
        // FAT copies between the volume's reserved area and the data area:
        // two, unless a FAT12/16 copy is seen alone (neither the start nor
        // the entries of another copy lie before it), which starts the
        // volume's only one.
        uint64_t copies = 2;
        // Two FAT32 copies of equal size right before the data area: the size
        // rules below, made for FAT12/16 layouts, would take a FAT32 table of
        // 299 to 1023 sectors for FAT16 (a wrong data start).
        bool fat32Pair = false;
        if (found) {
            const uint64_t dist = d - x;
            if (dist > 1 && fattable::HasFat32Signature(sector) && x >= dist && FatStartAt(thread, x - dist)) {
                n = dist;
                confirmed = true;
                fat32Pair = true;
            } else if (dist == 1) {
                n = 1;
            } else if (dist <= 298) {
                n = dist > 32 ? dist - 32 : 0;
                confirmed = n != 0 && x >= n && FatStartAt(thread, x - n);
                if (!confirmed && fats && fats->firstFat == x && fats->fatCount == 1) copies = 1;
            } else if (dist < 1024) {
                n = (dist - 32) / 2;
                confirmed = true;
                found = false;
            } else if (x < dist || dist >= kFatSearchSectors) {
                n = dist / 2;
                confirmed = true;
                found = false;
            } else {
                n = dist;
                confirmed = FatStartAt(thread, x - dist);
            }
        } else if (x == 0) {
            const uint64_t lead = d > 2111 ? 95 : 96;
            n = d > lead ? (d - lead) / 2 : 0;
        } else {
            n = 1;
        }
        if (n == 0 || d < copies * n) continue;
        uint64_t start = d - copies * n;

        // Layout by the FAT size; F = clusters that fit up to the end of the source.
        const uint64_t fit = total > start ? (total - start) / spc : 0;
        auto halve = [&] {
            n /= 2;
            start = d - copies * n;
            confirmed = true;
            found = false;
        };
        uint8_t fsCode = FS_CODE_FAT32;
        uint32_t reserved = 32;
        uint16_t rootDir = 0;
        if (n == 1 || fat32Pair) {
        } else if (n >= 1024) {
            if ((n - 1) * 128 > fit) halve();
        } else if (n <= 19) {
            fsCode = FS_CODE_FAT12;
            reserved = 1;
            rootDir = 32;
            if (n * 1024 / 3 > fit) halve();
        } else {
            fsCode = FS_CODE_FAT16;
            reserved = 1;
            rootDir = 32;
            if (n > 266) {
                n /= 2;  // the start stays where the full size put it
            } else if ((n - 1) * 256 > fit) {
                halve();
            }
        }
        if (n == 0 || n > UINT32_MAX || start < reserved + rootDir) continue;
        start -= reserved + rootDir;
        if (fsCode != FS_CODE_FAT32) {
            // The first copy seen lies behind the reserved area (and, when
            // it was seen alone, maybe behind a copy wholly gone); found,
            // not assumed.
            const uint64_t fat = start + reserved;
            const Fat16Start found = FindFat16Start(thread, fat, spc, copies == 1 ? n : 0);
            reserved = found.reserved;
            start = fat - reserved - (found.firstCopyGone ? n : 0);
        }

        const uint64_t count = RebuiltSectors(thread, start, fsCode, reserved, n, spc);
        const bool accepted = fsCode == FS_CODE_FAT32   ? (n == 1 || n > 266 || fat32Pair)
                              : fsCode == FS_CODE_FAT16 ? n <= 266
                                                        : n <= 19;
        if (!accepted || count == 0) continue;

        const uint32_t spf = static_cast<uint32_t>(n);
        if (SameDeepVolumeListed(thread, start, fsCode, spf, spc)) return;
        ListVolume(thread, kind, FatRecord(thread, start, count, fsCode, reserved, rootDir, spf, spc, group));
        if (n == 1 || (confirmed && found)) return;

        // The fallback: one sector per FAT, the data area right after it.
        const uint8_t fallbackFs = d <= 513 ? FS_CODE_FAT16 : FS_CODE_FAT32;
        const uint32_t fallbackReserved = fallbackFs == FS_CODE_FAT16 ? 1 : 32;
        const uint16_t fallbackRoot = fallbackFs == FS_CODE_FAT16 ? 32 : 0;
        const uint64_t lead = 2 + fallbackRoot + fallbackReserved;
        if (d < lead) return;
        const uint64_t fallbackStart = d - lead;
        uint64_t fallbackCount = total > fallbackStart ? total - fallbackStart : 0;
        if (fallbackFs == FS_CODE_FAT16) fallbackCount = std::min(fallbackCount, kMaxFallbackFat16Sectors);
        if (fallbackCount == 0) return;
        ListVolume(
            thread, kind,
            FatRecord(thread, fallbackStart, fallbackCount, fallbackFs, fallbackReserved, fallbackRoot, 1, spc, group));
        return;
    }
}

}  // namespace morvane
