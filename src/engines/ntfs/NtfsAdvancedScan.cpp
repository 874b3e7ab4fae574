// Advance Recovery: the cluster size (from the boot sector, or voted from
// the data attributes of FILE records), a sweep of the $MFT runs and then of
// the whole volume for FILE records into the record index, and the tree
// rebuilt from that index.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "engines/ntfs/NtfsRawEngine.h"
#include "engines/ntfs/NtfsScanSupport.h"
#include "engines/ntfs/NtfsScans.h"
#include "engines/ntfs/NtfsVolume.h"
#include "res/StringIds.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane::ntfs {

namespace {

constexpr uint32_t kChunkSectors = 2048;
constexpr int kMaxRebuildDepth = 512;

std::string ReadingText(uint64_t position, uint64_t total) {
    return Str(IDS_READING_SECTOR) + std::to_string(position) + " " + Str(IDS_OF) + " " + std::to_string(total);
}

// Sectors read past a chunk's last position, so that a record found there
// is read whole (records are up to kMaxRecordSize).
constexpr uint32_t kChunkSlack = kMaxRecordSize / 512;

// Copies the record at the start of `from` into a kMaxRecordSize buffer,
// zeros past what `from` holds. A record larger than the one assumed so far
// (one of 4 KiB, found with the boot sector lost) makes records be read at
// its size: each is still read only to its own size.
void CopyFoundRecord(NtfsEngineContext& ctx, std::span<uint8_t> rec, std::span<const uint8_t> from) {
    const size_t n = std::min(from.size(), rec.size());
    std::memcpy(rec.data(), from.data(), n);
    std::fill(rec.begin() + static_cast<ptrdiff_t>(n), rec.end(), 0);
    const size_t bytes = RecordBytesOf(rec);
    if (bytes > ctx.RecordBytes && bytes <= n) ctx.RecordBytes = static_cast<uint32_t>(bytes);
}

// Whether sectors [p, p + n) of a span read one sector to a unit were all
// read (those past the span's end are not asked about).
bool SectorsRead(const SpanRead& read, uint64_t p, uint64_t n) {
    if (read.Whole()) return true;
    for (uint64_t k = p; k < p + n && k < read.Units(); ++k)
        if (!read.UnitRead(k)) return false;
    return true;
}

// Whether the FILE record at sector p of such a span was read whole (the
// sectors of its own size): a record part of which could not be read is none.
bool RecordRead(const SpanRead& read, std::span<const uint8_t> chunk, uint64_t p) {
    return SectorsRead(read, p, RecordBytesOf(chunk.subspan(size_t(p) * 512)) / 512);
}

// Sectors [First, End) of the volume.
struct SectorRange {
    uint64_t First = 0, End = 0;
};

bool InRanges(std::span<const SectorRange> ranges, uint64_t sector) {
    for (const SectorRange& r : ranges)
        if (sector >= r.First && sector < r.End) return true;
    return false;
}

// The $MFTMirr's copies of the first records are no files: once the sweeps
// meet record 1 as the $MFTMirr's own record (in use, by that name), the
// runs of its data are where those copies lie. Its copy in the mirror lies
// inside the runs it names, and is not taken for them.
void LearnMirror(NtfsEngineContext& ctx, std::span<uint8_t> rec, uint64_t at, std::vector<SectorRange>& mirror) {
    NtfsAttrLocation loc;
    if (!mirror.empty() || rec[kRecFlags] != kRecordFile || NtfsReadRecordName(rec) != u"$MFTMirr" ||
        !NtfsFindDataAttribute(loc, rec) || loc.Kind != LOCATION_FILE || loc.Resident)
        return;
    std::vector<NtfsRunEntry> rows;
    NtfsDecodeRunlist(ctx, RecordSpan(rec), loc.Offset, rows, 0);
    const uint64_t spc = ctx.SectorsPerCluster;
    std::vector<SectorRange> runs;
    for (const ResolvedRun& run : NtfsResolveRuns(rows)) {
        if (!run.HasLcn || run.Lcn >= ctx.VolumeSectors / spc) return;
        runs.push_back(
            {ctx.ClusterSector(run.Lcn), std::min(ctx.VolumeSectors, ctx.ClusterSector(run.Lcn + run.Length))});
    }
    if (!InRanges(runs, at)) mirror = std::move(runs);
}

void StoreRow(NtfsEngineContext& ctx, const NtfsRecordIndexEntry& row) {
    ctx.RecordIndexByNumber.emplace(row.RecordNumber, ctx.RecordIndex.size());
    ctx.RecordIndex.push_back(row);
    ctx.RecordIndexCount = static_cast<uint32_t>(ctx.RecordIndex.size());
}

// A folder for the tree rebuild; its item id.
int32_t AddAdvanceFolder(NtfsEngineContext& ctx, uint32_t number, uint32_t parent, uint64_t sector) {
    NtfsAdvanceFolder f;
    f.ItemId = ctx.NextItemId++;
    f.ParentRecord = parent;
    f.RecordSector = sector;
    f.RecordNumber = number;
    ctx.AdvanceFolderIndex.emplace(number, ctx.AdvanceFolders.size());
    ctx.AdvanceFolders.push_back(f);
    return f.ItemId;
}

// Indexes the FILE record at the start of `data` that lies at
// volume-relative sector r. fromMft: found inside the $MFT runs. Record 1
// tells where the $MFTMirr lies (`mirror`).
void IndexRecord(NtfsEngineContext& ctx, std::span<const uint8_t> data, uint64_t r, bool fromMft,
                 std::vector<SectorRange>& mirror) {
    uint8_t rec[kMaxRecordSize];
    CopyFoundRecord(ctx, rec, data);
    uint32_t parent = NtfsReadParentRecord(rec);
    uint32_t number = bytes::Le32(RecordSpan(rec), kRecNumber);
    if (number == 1) LearnMirror(ctx, rec, r, mirror);
    bool directory = rec[kRecFlags] == kRecordDeletedDirectory || rec[kRecFlags] == kRecordDirectory;
    if (ctx.FirstIndexedRecord == 0 && ctx.RecordIndexCount == 0 && (fromMft || ctx.MftRuns.empty()))
        ctx.FirstIndexedRecord = number;
    if (number == 5) return;
    NtfsRecordIndexEntry row{};
    row.RecordSector = r;
    row.ParentRecord = parent;
    row.RecordNumber = number;
    if (directory) {
        row.FileFlag = 0;
        if (parent == 0) {
            // A folder whose names sit in extension records: its attribute
            // list gives them once every record is indexed.
            if (!ctx.AdvanceFolderIndex.count(number) && Attributes(RecordSpan(rec)).Find(kAttrAttributeList) &&
                !NtfsIsExtensionRecord(rec)) {
                row.HandledFlag = 1;
                StoreRow(ctx, row);
            }
            return;
        }
        if (ctx.AdvanceFolderIndex.count(number)) return;
        row.ItemId = static_cast<uint32_t>(AddAdvanceFolder(ctx, number, parent, r));
        row.HandledFlag = fromMft ? 0 : 1;
    } else {
        row.ItemId = static_cast<uint32_t>(ctx.NextItemId++);
        row.FileFlag = 1;
        row.HandledFlag = fromMft ? (parent == 0 ? 1 : 0) : 0;
        // An extension record carries no file of its own; it stays in the
        // index so that its base record's attribute list can be followed.
        if (NtfsIsExtensionRecord(rec)) row.HandledFlag = 1;
    }
    StoreRow(ctx, row);
}

// Files and folders whose names all sit in extension records have no parent
// of their own: once every record is indexed (extension records can be read
// by number), their attribute lists give it. A deleted file with no name
// left at all goes to the lost folders.
void ParentsFromAttributeLists(NtfsEngineContext& ctx) {
    uint8_t rec[kMaxRecordSize];
    for (size_t i = 0; i < ctx.RecordIndex.size() && !Aborted(ctx); ++i) {
        NtfsRecordIndexEntry& row = ctx.RecordIndex[i];
        if (row.ParentRecord != 0) continue;
        if (!NtfsReadRecordAt(ctx, row.RecordSector, 0, rec) || !NtfsIsFileRecord(rec) || NtfsIsExtensionRecord(rec))
            continue;
        std::u16string name;
        uint32_t parent = 0;
        NtfsReadFileName(ctx, rec, name, parent);
        if (row.FileFlag != 1) {
            if (parent == 0 || ctx.AdvanceFolderIndex.count(row.RecordNumber)) continue;
            row.ParentRecord = parent;
            row.ItemId = static_cast<uint32_t>(AddAdvanceFolder(ctx, row.RecordNumber, parent, row.RecordSector));
            row.HandledFlag = 0;
            continue;
        }
        if (parent == 0 && NtfsIsNamelessFile(ctx, rec)) parent = kQuickLostRootId;
        if (parent == 0) continue;
        row.ParentRecord = parent;
        row.HandledFlag = 0;
    }
}

// The first LCN of the $DATA runs of the record at `sector` when it is
// record `number` (0 when it is not, or has none).
uint64_t FirstDataLcn(NtfsEngineContext& ctx, uint64_t sector, uint32_t number, uint32_t* own = nullptr) {
    uint8_t rec[kMaxRecordSize];
    NtfsAttrLocation loc;
    if (!NtfsReadRecordAt(ctx, sector, 0, rec) || !NtfsIsFileRecord(rec) ||
        bytes::Le32(RecordSpan(rec), kRecNumber) != number || !NtfsFindDataAttribute(loc, rec) ||
        loc.Kind != LOCATION_FILE || loc.Resident)
        return 0;
    if (own) *own = NtfsRecordOwnClusterSectors(rec);
    std::vector<NtfsRunEntry> rows;
    NtfsDecodeRunlist(ctx, RecordSpan(rec), loc.Offset, rows, 0);
    const std::vector<ResolvedRun> runs = NtfsResolveRuns(rows);
    return !runs.empty() && runs[0].HasLcn ? runs[0].Lcn : 0;
}

// Whether the volume, read without a boot sector from where it was asked
// for, lies there: a record 0 the sweeps found (of the $MFT, or its copy in
// the $MFTMirr, followed by record 1) names as its $MFT's (or $MFTMirr's)
// first cluster the one it lies in, counted from that start. Where none
// does, the start is a guess: records found elsewhere place the volume at
// another sector, or nothing places it, and read from this one every
// cluster could be taken from the wrong place.
bool PlacedWhereAsked(NtfsEngineContext& ctx) {
    const uint64_t rs = ctx.RecordSectors();
    for (const NtfsRecordIndexEntry& row : ctx.RecordIndex) {
        if (Aborted(ctx)) return true;
        if (row.RecordNumber != 0) continue;
        const uint64_t at = row.RecordSector;
        uint32_t own = 0;
        const uint64_t mft = FirstDataLcn(ctx, at, 0, &own);
        if (mft == 0) continue;
        const uint64_t spc = own != 0 ? own : ctx.SectorsPerCluster;
        if (mft * spc == at) return true;
        const uint64_t mirror = FirstDataLcn(ctx, at + rs, 1);
        if (mirror != 0 && mirror * spc == at) return true;
    }
    return false;
}

}  // namespace

void NtfsAdvancedScan(NtfsEngineContext& ctx) {
    ctx.RawProbe = std::make_unique<RawProbeContext>();
    if (const std::optional<VolumeFacts>& v = ctx.Drive.volume) {
        ctx.SectorsPerCluster = v->ntfsSectorsPerCluster;
        ctx.MftSector = v->mftSector;
    }
    ctx.Sink->Found().SetNextTypeNodeId(-16);
    const bool fromBoot = NtfsCheckBootSector(ctx) != 0;
    if (!fromBoot && ctx.SectorsPerCluster == 0) ctx.SectorsPerCluster = NtfsFindClusterSize(ctx);
    if (ctx.SectorsPerCluster == 0) {
        ctx.RawProbe.reset();
        return;
    }
    NtfsBuildFreeExtents(ctx);
    ctx.ClusterRawMatching = 1;
    NtfsRunAdvanceSweeps(ctx);
    // Without a boot sector the volume is read from where it was asked for
    // only where its own $MFT records place it there: nothing is read from a
    // guessed start.
    if (!fromBoot && !Aborted(ctx) && !PlacedWhereAsked(ctx)) {
        Log(ctx, "No boot sector and no $MFT record places the volume at the sector it is read from.");
        Ask(ctx, IDS_NOT_A_VALID_VOLUME, MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
        ctx.RecordIndex.clear();
        ctx.RecordIndexByNumber.clear();
        ctx.RecordIndexCount = 0;
    }
    if (ctx.RecordIndexCount != 0) {
        ctx.Sink->StopFlag() = 0;
        ctx.Sink->SetScanRunning(true);
        NtfsRebuildTree(ctx);
    }
    ctx.AdvanceFolders.clear();
    ctx.AdvanceFolderIndex.clear();
    ctx.RawProbe.reset();
}

uint32_t NtfsCountRunClusters(std::span<uint8_t> rec, const NtfsAttrLocation& loc, uint32_t& firstOffset) {
    firstOffset = 0;
    if (!NtfsFixupRecord(rec)) return 0;
    if (loc.DataStatus != DATA_PLAIN) return 0;
    // A sparse run (no offset) or an offset wider than 4 bytes does not count.
    constexpr RunListRules kCountedRuns{1, 4, 1, 4};
    constexpr size_t kMaxCountedPairs = 512;
    RunListReader runs(RecordSpan(rec), loc.Offset, kCountedRuns);
    uint64_t sum = 0;
    size_t pairs = 0;
    while (const auto p = runs.Next()) {
        if (pairs == kMaxCountedPairs) return 0;
        if (pairs++ == 0) firstOffset = static_cast<uint32_t>(p->storedOffset);
        sum += p->length;
    }
    if (pairs == 0 || runs.Stop() != RunListStop::Terminator) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
}

uint16_t NtfsFindClusterSize(NtfsEngineContext& ctx) {
    std::vector<uint8_t> chunk(size_t(kChunkSectors + kChunkSlack) * 512, 0);
    LogStageStart(ctx, IDS_CALCULATING_SYSTEM_PARAMETERS);
    IScanProgress& progress = ProgressOf(ctx);
    ShowStage(ctx, Str(IDS_SEARCHING_CRITICAL_INFO));
    progress.SetMainRange(0, ctx.VolumeSectors / 2048);
    progress.SetMainStep(1);
    SetBusy(ctx, true);

    // One vote count per cluster size NTFS has: 2^k sectors, 512 bytes to 2 MiB.
    constexpr int kSizes = ntfsboot::kMaxSectorsPerClusterShift + 1;
    uint32_t votes[kSizes] = {};
    uint32_t voteCount = 0;
    uint16_t last = 0;
    bool stopped = false;
    const uint64_t end = ctx.VolumeEnd > 32 ? ctx.VolumeEnd - 32 : 0;
    const uint64_t quarter = ctx.VolumeSectors / 4;
    uint8_t rec[kMaxRecordSize];
    for (uint64_t c = 32; c < end && !stopped; c += kChunkSectors) {
        // The text shows the disk's sector numbers.
        ShowPosition(ctx, ReadingText(ctx.DiskOrigin + c, ctx.DiskOrigin + ctx.VolumeSectors));
        progress.StepMain();
        // A record that cannot be read whole holds no vote.
        const SpanRead read = ctx.ReadSpan(c, chunk.size() / 512, chunk.data());
        for (uint32_t p = 0; p < kChunkSectors && !stopped; ++p) {
            const std::span<const uint8_t> at = std::span<const uint8_t>(chunk).subspan(size_t(p) * 512);
            if (!NtfsIsFileRecord(at) || !RecordRead(read, chunk, p)) continue;
            CopyFoundRecord(ctx, rec, at);
            if (rec[kRecFlags] > kRecordFile) continue;
            NtfsAttrLocation loc;
            if (!NtfsFindDataAttribute(loc, rec) || loc.Resident || loc.AttrListSeen || loc.Kind != LOCATION_FILE)
                continue;
            uint32_t firstOffset = 0;
            uint64_t n = NtfsCountRunClusters(rec, loc, firstOffset);
            // The allocated size, bounded by the volume.
            uint64_t s = 0;
            {
                const std::span<const uint8_t> r = RecordSpan(rec);
                if (const auto data = Attributes(r).Find(kAttrData))
                    s = bytes::Le64(r, data->offset + kAttrAllocatedSize);
                if (s / 512 > ctx.VolumeSectors) s = 0;
            }
            if (s == 0 || n == 0) continue;
            for (int k = 0; k < kSizes; ++k) {
                if (n <= (UINT64_MAX >> 9 >> k) && s == n * (512ull << k)) {
                    last = static_cast<uint16_t>(1u << k);
                    ++voteCount;
                    ++votes[k];
                    break;
                }
            }
            if (voteCount > 128 || (voteCount >= 1 && c >= quarter)) stopped = true;
        }
        if (voteCount > 128 || (voteCount >= 1 && c >= quarter)) stopped = true;
    }
    uint16_t result = last;
    if (stopped) {
        int best = 0;
        for (int k = 1; k < kSizes; ++k)
            if (votes[k] > votes[best]) best = k;
        result = votes[best] ? static_cast<uint16_t>(1u << best) : 0;
    }
    Log(ctx, Str(IDS_PROCESS_COMPLETED));
    Log(ctx, Str(IDS_COMPLETED_ON) + ScanSink::LogTime());
    ShowPosition(ctx, "");
    SetBusy(ctx, false);
    return result;
}

namespace {

void SweepFileRecords(NtfsEngineContext& ctx, std::vector<SectorRange>& mirror) {
    ctx.RecordIndex.clear();
    ctx.RecordIndexByNumber.clear();
    ctx.RecordIndexCount = 0;
    ctx.NextItemId = 10;
    std::vector<uint8_t> chunk(size_t(kChunkSectors) * 512, 0);
    const uint32_t rs = ctx.RecordSectors();
    LogStageStart(ctx, IDS_SEARCHING_METADATA);
    IScanProgress& progress = ProgressOf(ctx);
    ShowStage(ctx, Str(IDS_SEARCHING_METADATA));
    progress.SetMainRange(0, ctx.VolumeSectors & 0xFFFFFFFF);
    progress.SetMainStep(2048);
    progress.SetMainPos(0);
    progress.EnableStop(true);
    const uint64_t spc = ctx.SectorsPerCluster;
    int64_t lcn = 0;
    for (const NtfsRunEntry& row : ctx.MftRuns) {
        if (Aborted(ctx)) break;
        if (row.Kind == RUN_KIND_START) lcn = 0;
        lcn += SignExtendRunOffset(row.Offset, row.Width);
        if (row.Width == 0 || lcn < 0) continue;
        uint64_t first = ctx.ClusterSector(uint64_t(lcn));
        uint64_t sectors = uint64_t(row.Length) * spc;
        if (first >= ctx.VolumeSectors) continue;
        sectors = std::min(sectors, ctx.VolumeSectors - first);
        for (uint64_t at = 0; at < sectors && !Aborted(ctx); at += kChunkSectors) {
            uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kChunkSectors, sectors - at));
            progress.StepMain();
            ShowPosition(ctx, ReadingText(ctx.SweepPosition, ctx.VolumeSectors));
            ctx.SweepPosition += count;
            // A record that cannot be read whole is lost, and only it.
            const SpanRead read = ctx.ReadSpan(first + at, count, chunk.data(), rs);
            for (uint32_t p = 0; p + rs <= count && !Aborted(ctx); p += rs) {
                const std::span<const uint8_t> rec = std::span<const uint8_t>(chunk).subspan(size_t(p) * 512);
                if (read.UnitRead(p / rs) && NtfsIsFileRecord(rec))
                    IndexRecord(ctx, rec.first(size_t(rs) * 512), first + at + p, true, mirror);
            }
        }
    }
}

// Sweeps the volume outside the $MFT runs and the $MFTMirr (`mirror`, which
// a record 1 met here may still name) for FILE records.
void SweepVolumeRecords(NtfsEngineContext& ctx, std::vector<SectorRange>& mirror) {
    std::vector<SectorRange> skip;
    const uint64_t spc = ctx.SectorsPerCluster;
    {
        int64_t lcn = 0;
        for (const NtfsRunEntry& row : ctx.MftRuns) {
            if (row.Kind == RUN_KIND_START) lcn = 0;
            lcn += SignExtendRunOffset(row.Offset, row.Width);
            if (row.Width == 0 || lcn < 0) continue;
            skip.push_back({ctx.ClusterSector(uint64_t(lcn)), ctx.ClusterSector(uint64_t(lcn) + row.Length)});
        }
    }
    uint64_t A = 32, B = 0;
    if (!ctx.MftRuns.empty()) {
        A = ctx.ClusterSector(uint64_t(ctx.MftRuns[0].Offset) + ctx.MftRuns[0].Length);
        B = ctx.ClusterSector(ctx.MftRuns[0].Offset);
    }
    auto skipped = [&](uint64_t v) { return InRanges(skip, v) || InRanges(mirror, v); };
    std::vector<uint8_t> chunk(size_t(kChunkSectors + kChunkSlack) * 512, 0);
    // Free clusters that begin with a known signature are identified for
    // the raw data folders when the profile asks for it (Raw/SetRaw = 0).
    std::unique_ptr<NtfsRawEngine> identify;
    if (!ctx.Sink->Options().setRaw && !ctx.FreeExtents.empty() && spc != 0)
        identify = std::make_unique<NtfsRawEngine>(ctx);
    IScanProgress& progress = ProgressOf(ctx);
    // The chunks run to the volume's end; the last one is shorter.
    auto sweep = [&](uint64_t from, uint64_t to) {
        for (uint64_t s = from, next = 0; s < to && !Aborted(ctx); s = std::max(next, s + 1)) {
            next = s + kChunkSectors;
            uint32_t positions = static_cast<uint32_t>(std::min<uint64_t>(kChunkSectors, to - s));
            uint32_t readCount = static_cast<uint32_t>(
                std::min<uint64_t>(positions + kChunkSlack - 1, ctx.VolumeSectors - s));
            ShowPosition(ctx, ReadingText(ctx.SweepPosition, ctx.VolumeSectors));
            ctx.SweepPosition += kChunkSectors;
            std::memset(chunk.data(), 0, chunk.size());
            // Sectors that cannot be read are passed over: a record or a
            // cluster with one of them is not taken.
            const SpanRead read = ctx.ReadSpan(s, readCount, chunk.data());
            progress.StepMain();
            for (uint32_t p = 0; p < positions && !Aborted(ctx);) {
                uint64_t v = s + p;
                if (skipped(v)) {
                    ++p;
                    continue;
                }
                const std::span<const uint8_t> at = std::span<const uint8_t>(chunk).subspan(size_t(p) * 512);
                if (NtfsIsFileRecord(at) && RecordRead(read, chunk, p)) {
                    IndexRecord(ctx, std::span<const uint8_t>(chunk).subspan(size_t(p) * 512), v, false, mirror);
                    p += ctx.RecordSectors();
                    continue;
                }
                if (identify && v % spc == 0 && NtfsClusterIsFree(ctx, v / spc) && v / spc <= UINT32_MAX &&
                    SectorsRead(read, p, spc)) {
                    uint8_t skipFile = 0;
                    size_t avail = chunk.size() - size_t(p) * 512;
                    uint32_t size = NtfsIdentifyCluster(ctx, *identify, at.first(std::min<size_t>(avail, spc * 512)),
                                                        static_cast<uint32_t>(v / spc), skipFile);
                    if (skipFile == 1 && size > 512) {
                        uint64_t k = (uint64_t(size) + 511) / 512 - 1;
                        if (p + k <= kChunkSectors) {
                            p += static_cast<uint32_t>(k);
                            continue;
                        }
                        // The file runs past this chunk: the next one starts after it.
                        next = s + p + k;
                        break;
                    }
                }
                ++p;
            }
        }
    };
    sweep(A, ctx.VolumeSectors);
    sweep(32, std::min(B, ctx.VolumeSectors));
    LogStageEnd(ctx);
    ShowPosition(ctx, "");
    ctx.MftRuns.clear();
    ctx.MftRunCount = 0;
    ctx.MftRunBytes = 0;
    ctx.MftSectors = 0;
    ctx.RecordIndex.shrink_to_fit();
}

}  // namespace

namespace {

// The sectors of a record 0's $DATA runs at `spc` sectors per cluster (one
// range per run, within the volume).
std::vector<SectorRange> MftRanges(const NtfsEngineContext& ctx, std::span<const ResolvedRun> runs, uint64_t spc) {
    std::vector<SectorRange> out;
    for (const ResolvedRun& run : runs) {
        if (!run.HasLcn || run.Lcn >= ctx.VolumeSectors / spc) continue;
        out.push_back({run.Lcn * spc, std::min(ctx.VolumeSectors, (run.Lcn + run.Length) * spc)});
    }
    return out;
}

}  // namespace

void NtfsFindFormerMfts(NtfsEngineContext& ctx) {
    ctx.FormerMfts.clear();
    ctx.PresentMft.clear();
    const uint64_t spc = ctx.SectorsPerCluster, rs = ctx.RecordSectors();
    if (spc == 0 || rs == 0) return;
    // The file system's first records by where they were found: in a $MFT
    // they follow record 0 (its $MFTMirr copy holds records 0 to 3 only).
    constexpr uint32_t kFirstOwnRecordPastMirror = 4, kFirstUserRecord = 16;
    std::unordered_map<uint64_t, uint32_t> firstRecordsAt;
    for (const NtfsRecordIndexEntry& row : ctx.RecordIndex)
        // (Copied out: the rows are packed.)
        if (row.RecordNumber < kFirstUserRecord)
            firstRecordsAt.emplace(uint64_t{row.RecordSector}, uint32_t{row.RecordNumber});
    auto followed = [&](uint64_t at, uint32_t from) {
        for (uint32_t k = from; k < kFirstUserRecord; ++k) {
            const auto it = firstRecordsAt.find(at + k * rs);
            if (it != firstRecordsAt.end() && it->second == k) return true;
        }
        return false;
    };
    // Each record 0 names where its $MFT lies in its own clusters, and its
    // runs' allocated size over their VCNs gives that file system's cluster
    // size (else the one found at the start of its first run gives it). A
    // copy in a $MFTMirr, followed by record 1, tells the same: a former
    // file system's $MFT whose own record 0 the new one wrote over is known
    // by it. The present $MFT is the one of the volume's cluster size the
    // boot sector names, or that lies where its runs say.
    std::vector<SectorRange> present, formerMirrors;
    std::vector<NtfsFormerMft> former;
    bool presentWhole = true;
    uint8_t rec[kMaxRecordSize];
    // The runs of the $DATA of the record found at `sector`, as `number` of
    // a $MFT; `whole`: its data size, when the record holds all of its runs.
    auto dataRuns = [&](uint64_t sector, uint32_t number, uint32_t* its = nullptr,
                        std::optional<uint64_t>* whole = nullptr) -> std::vector<ResolvedRun> {
        NtfsAttrLocation loc;
        if (!NtfsReadRecordAt(ctx, sector, 0, rec) || !NtfsIsFileRecord(rec) ||
            bytes::Le32(RecordSpan(rec), kRecNumber) != number || !NtfsFindDataAttribute(loc, rec) ||
            loc.Kind != LOCATION_FILE || loc.Resident)
            return {};
        if (its) *its = NtfsRecordOwnClusterSectors(rec);
        if (whole && !loc.AttrListSeen) *whole = NtfsReadDataSize(rec, ctx, 0).Size;
        std::vector<NtfsRunEntry> rows;
        NtfsDecodeRunlist(ctx, RecordSpan(rec), loc.Offset, rows, 0);
        return NtfsResolveRuns(rows);
    };
    for (const NtfsRecordIndexEntry& row : ctx.RecordIndex) {
        if (Aborted(ctx)) return;
        const uint64_t at = row.RecordSector;
        if (row.RecordNumber != 0) continue;
        const bool inMft = followed(at, kFirstOwnRecordPastMirror);
        if (!inMft && !followed(at, 1)) continue;
        uint32_t own = 0;
        std::optional<uint64_t> dataSize;
        const std::vector<ResolvedRun> runs = dataRuns(at, 0, &own, &dataSize);
        if (runs.empty() || !runs[0].HasLcn || runs[0].Lcn == 0) continue;
        uint64_t its = own;
        if (its == 0 && inMft && at % runs[0].Lcn == 0) its = at / runs[0].Lcn;
        if (its == 0 || its > UINT32_MAX || !IsUsableClusterSize(static_cast<uint32_t>(its))) continue;
        const std::vector<SectorRange> ranges = MftRanges(ctx, runs, its);
        if (its == spc) {
            // A copy, or a $MFT of the same cluster size elsewhere, is not
            // the present one.
            const uint64_t first = runs[0].Lcn * spc;
            if (ctx.MftSector != 0 ? first != ctx.MftSector : first != at) continue;
            // Its records up to its data size, in the order of its runs.
            if (!dataSize || *dataSize == 0) presentWhole = false;
            uint64_t left = dataSize ? (*dataSize + 511) / 512 : UINT64_MAX;
            for (const ResolvedRun& run : runs) {
                const uint64_t sectors = uint64_t{run.Length} * spc;
                for (const SectorRange& r : MftRanges(ctx, std::span<const ResolvedRun>(&run, 1), spc))
                    if (left != 0) present.push_back({r.First, r.First + std::min(left, r.End - r.First)});
                left -= std::min(left, sectors);
            }
            continue;
        }
        // (Its record 0 and the copy in its $MFTMirr name the same places.)
        for (const SectorRange& r : ranges)
            if (std::none_of(former.begin(), former.end(), [&](const NtfsFormerMft& f) {
                    return f.FirstSector == r.First && f.EndSector == r.End && f.SectorsPerCluster == its;
                }))
                former.push_back({r.First, r.End, static_cast<uint32_t>(its)});
        // Its $MFTMirr (record 1, after record 0) holds copies of its first
        // records, no files of their own.
        const std::vector<SectorRange> mirror = MftRanges(ctx, dataRuns(at + rs, 1), its);
        formerMirrors.insert(formerMirrors.end(), mirror.begin(), mirror.end());
    }
    for (NtfsRecordIndexEntry& row : ctx.RecordIndex)
        if (InRanges(formerMirrors, row.RecordSector) && !InRanges(present, row.RecordSector)) row.HandledFlag = 1;
    for (NtfsAdvanceFolder& f : ctx.AdvanceFolders)
        if (InRanges(formerMirrors, f.RecordSector) && !InRanges(present, f.RecordSector)) f.Posted = 1;
    // What lies in the present $MFT is the present file system's.
    for (const SectorRange& p : present) {
        std::vector<NtfsFormerMft> rest;
        for (const NtfsFormerMft& f : former) {
            if (p.End <= f.FirstSector || p.First >= f.EndSector) {
                rest.push_back(f);
                continue;
            }
            if (f.FirstSector < p.First) rest.push_back({f.FirstSector, p.First, f.SectorsPerCluster});
            if (p.End < f.EndSector) rest.push_back({p.End, f.EndSector, f.SectorsPerCluster});
        }
        former = std::move(rest);
    }
    for (const NtfsFormerMft& f : former)
        Log(ctx, "Records of a former NTFS file system of " + std::to_string(f.SectorsPerCluster * 512) +
                     "-byte clusters lie at sectors " + std::to_string(f.FirstSector) + " to " +
                     std::to_string(f.EndSector - 1) + ": their files are listed as deleted.");
    ctx.FormerMfts = std::move(former);
    if (presentWhole)
        for (const SectorRange& p : present) ctx.PresentMft.push_back({p.First, p.End, static_cast<uint32_t>(spc)});
}

void NtfsRunAdvanceSweeps(NtfsEngineContext& ctx) {
    ctx.SweepPosition = 0;
    if (ctx.MftRuns.empty() && ctx.MftSector != 0) NtfsLoadMftRunlist(ctx);
    ctx.VisitedMap.clear();
    std::vector<SectorRange> mirror;
    SweepFileRecords(ctx, mirror);
    SweepVolumeRecords(ctx, mirror);
    ParentsFromAttributeLists(ctx);
    NtfsFindFormerMfts(ctx);
}

// ------------------------------------------------------------ rebuild ----

namespace {

struct Rebuild {
    NtfsEngineContext& ctx;
    std::unordered_map<uint32_t, std::vector<size_t>> filesByParent;
    std::unordered_map<uint32_t, std::vector<size_t>> foldersByParent;
    // The other names of posted files (hard links) whose folder is not
    // placed yet, by that folder's record: each is posted once it is.
    struct Link {
        FoundItem item;
        std::u16string name;
    };
    std::unordered_map<uint32_t, std::vector<Link>> linksByParent;

    explicit Rebuild(NtfsEngineContext& c) : ctx(c) {
        for (size_t i = 0; i < ctx.RecordIndex.size(); ++i)
            if (ctx.RecordIndex[i].FileFlag == 1) filesByParent[ctx.RecordIndex[i].ParentRecord].push_back(i);
        for (size_t i = 0; i < ctx.AdvanceFolders.size(); ++i)
            foldersByParent[ctx.AdvanceFolders[i].ParentRecord].push_back(i);
    }

    // A record outside the present $MFT (of a former file system formatted
    // over, or past the $MFT's data size) describes no live file.
    void NewItem(FoundItem& item, uint64_t sector, int32_t parentId, int32_t itemId) const {
        item = FoundItem{};
        item.parentId = parentId;
        item.itemId = itemId;
        item.start = sector;
        if (NtfsRecordOfFormerVolume(ctx, sector)) item.flags |= FOUND_FLAG_DELETED;
    }

    int PostAt(uint64_t sector, int32_t parentId, int32_t itemId, FoundItem& item) {
        uint8_t rec[kMaxRecordSize];
        const bool read = NtfsReadRecordAt(ctx, sector, 0, rec);
        NewItem(item, sector, parentId, itemId);
        return read ? NtfsPostRecordItem(ctx, rec, item) : 0;
    }

    // A file row, posted under parentId by the name its record gives first,
    // and under each of its other names in the folder that holds it.
    void PostFile(const NtfsRecordIndexEntry& row, int32_t parentId) {
        uint8_t rec[kMaxRecordSize];
        if (!NtfsReadRecordAt(ctx, row.RecordSector, 0, rec)) return;
        FoundItem item;
        NewItem(item, row.RecordSector, parentId, static_cast<int32_t>(row.ItemId));
        std::u16string name;
        if (!NtfsPostRecordItem(ctx, rec, item, &name) || IsFolder(item)) return;
        const NtfsLink posted{row.ParentRecord, name};
        for (NtfsLink& link : NtfsReadLinks(ctx, rec)) {
            if (link == posted) continue;
            Link other{item, std::move(link.Name)};
            other.item.itemId = ctx.NextItemId++;
            if (const int32_t id = PlacedId(link.Parent); id != 0) {
                other.item.parentId = id;
                NtfsPostFileItem(ctx, other.item, other.name);
            } else {
                linksByParent[link.Parent].push_back(std::move(other));
            }
        }
    }

    // The item id of the placed folder that stands for a record (0: none).
    int32_t PlacedId(uint32_t record) const {
        if (record == ctx.RootRecord) return ctx.RootRecord;
        const int32_t* id = FindFolder(ctx, record);
        return id ? *id : 0;
    }

    // A folder placed: the names waiting for it are posted in it.
    void Placed(uint32_t record, int32_t itemId) {
        AddFolder(ctx, record, itemId);
        const auto it = linksByParent.find(record);
        if (it == linksByParent.end() || itemId == 0) return;
        std::vector<Link> links = std::move(it->second);
        linksByParent.erase(it);
        for (Link& link : links) {
            link.item.parentId = itemId;
            NtfsPostFileItem(ctx, link.item, link.name);
        }
    }

    void Synthetic(int32_t itemId, int32_t parentId, uint64_t start, const std::string& name, int64_t range) {
        if (ctx.EntryCount == 0) FirstPostSetup(ctx, range);
        PostFolder(ctx, itemId, parentId, start, U16(name));
    }

    void LostRoot(int64_t range) {
        if (ctx.LostRootMade) return;
        Synthetic(kQuickLostRootId, ctx.RootRecord, kQuickLostRootId, Str(IDS_LOST_FOLDERS), range);
        AddFolder(ctx, kQuickLostRootId, kQuickLostRootId);
        ctx.LostRootMade = 1;
    }

    // The item id files whose parent record is p are posted under: the
    // root, the lost root, a placed folder, else a new "Folder" folder in
    // the lost root named by its own item id.
    int32_t FileParent(uint32_t p) {
        if (p == kQuickLostRootId) {
            LostRoot(ctx.MftRecords());
            return kQuickLostRootId;
        }
        if (const int32_t id = PlacedId(p); id != 0) return id;
        LostRoot(ctx.MftRecords());
        const int32_t parentId = ctx.NextItemId;
        Synthetic(parentId, kQuickLostRootId, static_cast<uint64_t>(parentId),
                  Str(IDS_FOLDER) + " " + std::to_string(parentId), ctx.MftRecords());
        ++ctx.NextItemId;
        Placed(p, parentId);
        return parentId;
    }

    void Children(uint32_t record, int32_t itemId, int depth) {
        if (depth > kMaxRebuildDepth) return;
        if (auto it = filesByParent.find(record); it != filesByParent.end()) {
            for (size_t i : it->second) {
                if (Aborted(ctx)) return;
                NtfsRecordIndexEntry& row = ctx.RecordIndex[i];
                if (row.HandledFlag) continue;
                PostFile(row, itemId);
                row.HandledFlag = 1;
            }
        }
        if (auto it = foldersByParent.find(record); it != foldersByParent.end()) {
            for (size_t i : it->second) {
                if (Aborted(ctx)) return;
                NtfsAdvanceFolder& f = ctx.AdvanceFolders[i];
                if (f.Posted) continue;
                f.Posted = 1;
                FoundItem item;
                if (PostAt(f.RecordSector, itemId, f.ItemId, item)) {
                    Placed(f.RecordNumber, f.ItemId);
                    Children(f.RecordNumber, f.ItemId, depth + 1);
                }
            }
        }
    }

    void PlaceLostFolders() {
        for (size_t i = 0; i < ctx.AdvanceFolders.size() && !Aborted(ctx); ++i) {
            NtfsAdvanceFolder& f = ctx.AdvanceFolders[i];
            if (f.Posted) continue;
            uint32_t p = f.ParentRecord;
            FoundItem item;
            if (p == ctx.RootRecord) {
                f.Posted = 1;
                if (PostAt(f.RecordSector, ctx.RootRecord, f.ItemId, item)) {
                    Placed(f.RecordNumber, f.ItemId);
                    Children(f.RecordNumber, f.ItemId, 0);
                }
                continue;
            }
            const int32_t* j = FindFolder(ctx, p);
            if (j && *j != 0) {
                f.Posted = 1;
                int32_t parentId = *j;
                if (PostAt(f.RecordSector, parentId, f.ItemId, item)) {
                    Placed(f.RecordNumber, f.ItemId);
                    Children(f.RecordNumber, f.ItemId, 0);
                }
                continue;
            }
            if (ctx.AdvanceFolderIndex.count(p)) continue;  // its parent comes first
            LostRoot(100000);
            int32_t folderId = ctx.NextItemId;
            Synthetic(folderId, kQuickLostRootId, static_cast<uint64_t>(folderId),
                      Str(IDS_FOLDER) + " " + std::to_string(p), 100000);
            Placed(p, folderId);
            PostAt(f.RecordSector, folderId, f.ItemId, item);
            ++ctx.NextItemId;
            f.Posted = 1;
            Placed(f.RecordNumber, f.ItemId);
            Children(f.RecordNumber, f.ItemId, 0);
        }
    }

    void PlaceLostFiles() {
        for (size_t i = 0; i < ctx.RecordIndex.size() && !Aborted(ctx); ++i) {
            NtfsRecordIndexEntry& row = ctx.RecordIndex[i];
            if (row.FileFlag != 1 || row.HandledFlag) continue;
            PostFile(row, FileParent(row.ParentRecord));
            row.HandledFlag = 1;
        }
    }

    // Names whose folder was never placed go where files of that folder go.
    void PlaceLostLinks() {
        while (!linksByParent.empty() && !Aborted(ctx)) {
            const uint32_t p = linksByParent.begin()->first;
            const int32_t id = FileParent(p);
            // FileParent placed p when it made a folder for it; else post here.
            if (const auto it = linksByParent.find(p); it != linksByParent.end()) {
                std::vector<Link> links = std::move(it->second);
                linksByParent.erase(it);
                for (Link& link : links) {
                    link.item.parentId = id;
                    NtfsPostFileItem(ctx, link.item, link.name);
                }
            }
        }
    }
};

}  // namespace

void NtfsRebuildTree(NtfsEngineContext& ctx) {
    LogStageStart(ctx, IDS_CREATING_DIRECTORY_TREE);
    ctx.Sink->StopFlag() = 0;
    Rebuild rb(ctx);
    for (size_t i = 0; i < ctx.AdvanceFolders.size() && !Aborted(ctx); ++i) {
        NtfsAdvanceFolder& f = ctx.AdvanceFolders[i];
        if (f.Posted || f.ParentRecord != ctx.RootRecord) continue;
        f.Posted = 1;
        FoundItem item;
        if (rb.PostAt(f.RecordSector, ctx.RootRecord, f.ItemId, item) && IsFolder(item)) {
            rb.Placed(f.RecordNumber, f.ItemId);
            rb.Children(f.RecordNumber, f.ItemId, 0);
        }
    }
    ctx.LostRootMade = 0;
    if (!Aborted(ctx) && ctx.RecordIndexCount != 0) rb.PlaceLostFolders();
    if (!Aborted(ctx) && ctx.RecordIndexCount != 0) rb.PlaceLostFiles();
    if (!Aborted(ctx)) rb.PlaceLostLinks();
    if (!Aborted(ctx)) NtfsNameRawFolders(ctx);
    ctx.ClusterKinds.clear();
    LogStageEnd(ctx);
}

}  // namespace morvane::ntfs
