// exFAT Quick, Deleted and Advance Recovery: accepting the boot sector, the
// directory tree from the root, the deleted folders' contents, the sweeps
// for directory clusters and the lost folders they yield.
#include <algorithm>
#include <cstring>
#include <optional>

#include "device/DriveRecords.h"
#include "engines/exfat/ExfatEngine.h"
#include "formats/ExfatBootSector.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "scan/ScanInterfaces.h"

namespace morvane::exfat {

namespace {

// Judges a parsed boot sector. The main sector takes one sector per
// cluster; the backup and every raw scan refuse every odd cluster size.
bool Acceptable(ExfatEngineContext* ctx, bool parsed, bool mainSector, bool forRaw, const char* which) {
    const uint32_t spc = ctx->SectorsPerCluster;
    bool ok = parsed && ctx->FatLength < ctx->VolumeSectors / 10 && spc != 0 && ctx->FatLength != 0;
    if (ok && (spc & 1)) ok = spc == 1 && mainSector && !forRaw;
    const std::string problem = parsed ? ExfatGeometryProblem(ctx) : std::string();
    if (ok && !problem.empty()) ok = false;
    if (!problem.empty()) Log(ctx, std::string("exFAT ") + which + " boot sector refused: " + problem + ".");
    return ok;
}

bool ReadAndJudge(ExfatEngineContext* ctx, uint64_t sector, bool mainSector, bool forRaw) {
    uint8_t boot[kSector] = {};
    // An unreadable boot sector is no boot sector: nothing is parsed.
    if (!ctx->ReadSectors(sector, 1, boot)) return false;
    const int parsed = ExfatParseBootSector(boot, ctx);
    return Acceptable(ctx, parsed != 0, mainSector, forRaw, mainSector ? "main" : "backup");
}

// The FAT's first two entries (media mark, end mark) where the parsed
// geometry places the FAT: a boot sector whose FAT offset moved, checksum
// rewritten or not, places it elsewhere.
bool FatStartsAtOffset(ExfatEngineContext* ctx) {
    uint8_t sector[kSector] = {};
    return ctx->ReadSectors(ctx->FatOffset, 1, sector) && exfatboot::IsFatStart(sector);
}

// The root folder's first entries, as the parsed geometry places them: the
// allocation bitmap and the up-case table, whose checksum is recomputed over
// its clusters. A cluster heap offset that is off by even one sector moves
// every cluster, and this no longer holds.
bool RootFolderVerifies(ExfatEngineContext* ctx) {
    constexpr uint64_t kMaxUpCaseBytes = 128 * 1024;
    std::vector<uint8_t> root;
    // Its entries as far as they could be read (a sector that could not be
    // read ends them).
    if (!ReadClusterSpan(ctx, ctx->RootCluster, root)) return false;
    const std::span<const uint8_t> r(root);
    bool bitmap = false;
    std::optional<bool> upCase;
    for (size_t pos = 0; pos + exfatdir::kEntrySize <= r.size() && (!bitmap || !upCase);
         pos += exfatdir::kEntrySize) {
        const std::span<const uint8_t> e = r.subspan(pos, exfatdir::kEntrySize);
        const uint8_t t = exfatdir::TypeOf(e);
        if (t == exfatdir::kEndOfDirectory) break;
        if (t == exfatdir::kBitmap) {
            const exfatdir::TableEntry map = exfatdir::ReadBitmap(e);
            const uint64_t first = map.firstCluster;
            bitmap = first >= 2 && first <= uint64_t{ctx->ClusterCount} + 1 &&
                     map.dataLength >= (uint64_t{ctx->ClusterCount} + 7) / 8;
        } else if (t == exfatdir::kUpCase && !upCase) {
            const exfatdir::TableEntry table = exfatdir::ReadUpCase(e);
            const uint64_t length = table.dataLength;
            const uint32_t first = table.firstCluster;
            upCase = false;
            if (length == 0 || length > kMaxUpCaseBytes) continue;
            // The table is written in one piece when the volume is made.
            const uint64_t clusterBytes = uint64_t{ctx->SectorsPerCluster} * kSector;
            std::vector<uint32_t> clusters;
            for (uint64_t c = 0; c * clusterBytes < length; ++c) clusters.push_back(static_cast<uint32_t>(first + c));
            uint32_t sum = 0;
            uint64_t left = length;
            std::vector<uint8_t> buffer;
            bool read = true;
            for (uint32_t c : clusters) {
                read = read && ReadCluster(ctx, c, buffer);
                const size_t take = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
                for (size_t i = 0; i < take; ++i) sum = exfatboot::ChecksumStep(sum, buffer[i]);
                left -= take;
            }
            upCase = read && left == 0 && sum == table.checksum;
        } else if ((t & exfatdir::kInUse) && t != exfatdir::kVolumeLabel && t != exfatdir::kFile &&
                   t != exfatdir::kStream && t != exfatdir::kName && !exfatdir::IsBenignPrimary(t)) {
            break;  // no entry type a root folder holds: not a folder
        }
    }
    return bitmap && upCase.value_or(false);
}

// How far one boot region can be trusted: its boot sector is accepted, its
// checksum holds, the FAT starts where it says, and its geometry finds the
// root folder's own entries.
struct BootRegionJudgement {
    uint64_t first = 0;  // the region's first sector (512-byte units)
    bool accepted = false;
    bool checksum = false;
    uint64_t unreadSectors = 0;  // sectors of the region that could not be read (its checksum then unknown)
    bool fat = false;
    bool root = false;
    int Score() const { return accepted ? 1 + (root ? 2 : 0) + (fat ? 2 : 0) + (checksum ? 1 : 0) : 0; }
    bool Whole() const { return accepted && checksum && fat && root; }
    // What is wrong with it, for the log; empty when it is whole.
    std::string Faults() const {
        std::string why;
        auto add = [&why](const std::string& fault) { why += (why.empty() ? "" : " and ") + fault; };
        if (!accepted) add("is refused");
        if (accepted && unreadSectors != 0)
            add("has " + std::to_string(unreadSectors) +
                " sector(s) that could not be read, so its checksum cannot be checked");
        else if (accepted && !checksum) add("fails its checksum");
        if (accepted && !fat) add("does not find the FAT's first entries where it places the FAT");
        if (accepted && !root) add("does not find the root folder's entries");
        return why;
    }
};

BootRegionJudgement JudgeRegion(ExfatEngineContext* ctx, uint64_t first, bool mainSector, bool forRaw) {
    BootRegionJudgement j;
    j.first = first;
    j.accepted = ReadAndJudge(ctx, first, mainSector, forRaw);
    if (!j.accepted) return j;
    uint8_t boot[kSector] = {};
    const size_t sectorBytes =
        ctx->ReadSectors(first, 1, boot) ? exfatboot::SectorBytes(exfatboot::ReadBoot(boot)) : 0;
    if (sectorBytes != 0) {
        const size_t regionSectors = (exfatboot::kChecksummedSectors + 1) * sectorBytes / kSector;
        std::vector<uint8_t> region(regionSectors * kSector);
        // One read, whose failed sectors are counted exactly: a bad sector
        // in the region is no checksum that fails.
        const SpanRead read = ctx->ReadSpan(first, regionSectors, region.data());
        j.unreadSectors = read.FailedSectors();
        j.checksum = read.Whole() && exfatboot::BootRegionChecksumHolds(region, sectorBytes);
    }
    j.fat = FatStartsAtOffset(ctx);
    j.root = RootFolderVerifies(ctx);
    return j;
}

// The backup region: at sector 12 of the volume's own sectors, so at 12,
// 24, 48 or 96 in 512-byte units. Each place is judged where a boot sector
// lies whose own sector size puts its backup there; the best is kept.
BootRegionJudgement JudgeBackupRegion(ExfatEngineContext* ctx, bool forRaw) {
    BootRegionJudgement best;
    for (const uint64_t at : exfatboot::kBackupBootSectors512) {
        uint8_t boot[kSector] = {};
        if (!ctx->ReadSectors(at, 1, boot) || !exfatboot::HasOemId(boot)) continue;
        if (exfatboot::ReadBoot(boot).BackupBootSector512() != at) continue;
        const BootRegionJudgement j = JudgeRegion(ctx, at, false, forRaw);
        if (j.Score() > best.Score()) best = j;
    }
    return best;
}

bool IsLostDeepSource(const ExfatEngineContext* ctx) {
    const DriveFacts& drive = ctx->Drive;
    return drive.chosen && (drive.kind == NODE_LOST_DEEP || drive.kind == NODE_RAID_LOST_DEEP);
}

uint64_t HeapEnd(const ExfatEngineContext* ctx) { return ExfatSourceClusterCount(ctx) + 2; }

// Reads n consecutive clusters from c into buffer (sized for them) through
// ReadSpan: sectors that cannot be read, and clusters past the volume's
// end, are zeros, which no test takes for directory entries.
void ReadClusterRun(ExfatEngineContext* ctx, uint64_t c, uint64_t n, std::vector<uint8_t>& buffer) {
    const uint64_t spc = ctx->SectorsPerCluster;
    const auto used = buffer.begin() +
                      static_cast<std::ptrdiff_t>(std::min<uint64_t>(n * spc * kSector, buffer.size()));
    std::fill(buffer.begin(), used, 0);
    const std::optional<uint64_t> first = ctx->ClusterToSector(c);
    // A scan's view is the volume's (a loaded scan is never swept): nothing
    // past its end is read.
    if (!first || *first >= ctx->VolumeSectors) return;
    const uint64_t sectors = std::min<uint64_t>(n * spc, ctx->VolumeSectors - *first);
    ctx->ReadSpan(*first, sectors, buffer.data(), static_cast<uint32_t>(spc));
}

// A buffer for runs of at most perRead clusters from cluster `from` on: no
// larger than the clusters left (small volumes stay cheap to sweep).
std::vector<uint8_t> RunBuffer(const ExfatEngineContext* ctx, uint32_t perRead, uint64_t from) {
    const uint64_t end = HeapEnd(ctx);
    const uint64_t clusters = std::min<uint64_t>(perRead, end > from ? end - from : 0);
    return std::vector<uint8_t>(static_cast<size_t>(clusters * ctx->SectorsPerCluster * kSector));
}

std::string ReadingClusterText(uint64_t c, uint32_t total) {
    return Str(IDS_READING_CLUSTER) + std::to_string(c) + " " + Str(IDS_OF) + " " + std::to_string(total);
}

}  // namespace

uint32_t ExfatClustersPerRead(uint32_t spc) {
    if (spc == 0 || spc > kSweepSectors) return 1;
    return kSweepSectors / spc;
}

// ------------------------------------------------------------------ boot sector

int ExfatAcceptBootSector(ExfatEngineContext* ctx, bool forRaw) {
    // The main region is taken when it is whole; otherwise the backup when
    // it is trusted further (a damaged field in the main boot sector, with
    // or without its checksum rewritten, moves every cluster), also when
    // the main boot sector is lost.
    const BootRegionJudgement main = JudgeRegion(ctx, 0, true, forRaw);
    bool accepted = main.Whole();
    if (!accepted) {
        const BootRegionJudgement backup = JudgeBackupRegion(ctx, forRaw);
        const bool useBackup = backup.Score() > main.Score();
        const BootRegionJudgement& chosen = useBackup ? backup : main;
        accepted = chosen.accepted;
        if (accepted) {
            // The judging parsed each region in turn: the chosen one again.
            ReadAndJudge(ctx, chosen.first, !useBackup, forRaw);
            Log(ctx, "The exFAT main boot region " + main.Faults() +
                         (useBackup ? "; the backup boot region is used."
                                    : "; no better backup region: it is used as it is."));
        }
    }
    if (accepted) {
        if (ctx->VolumeSectorBytes != kSector)
            Log(ctx, "The exFAT volume has sectors of " + std::to_string(ctx->VolumeSectorBytes) + " bytes.");
        return 1;
    }
    if (!forRaw) {
        ctx->Sink->SetScanRunning(false);
        ctx->Sink->StopFlag() = 0;
        ShowError(ctx, IDS_NOT_A_VALID_VOLUME);
    }
    return 0;
}

int ExfatReadVolumeInfo(ExfatEngineContext* ctx) {
    ExfatResetClaims(ctx);
    ctx->OpenFolderEnds.clear();
    if (!ExfatAcceptBootSector(ctx, false)) return 0;
    return ExfatCheckFat(ctx);
}

// ------------------------------------------------------------------ Quick Recovery

int ExfatQuickScan(ExfatEngineContext* ctx, int deletedOnly) {
    ctx->MarkClusterMap = 0;
    ctx->DeletedOnly = deletedOnly ? 1 : 0;
    if (!ExfatReadVolumeInfo(ctx)) return 0;
    if (IsLostDeepSource(ctx)) {
        if (!ExfatSearchVolume(ctx)) return 0;
    } else {
        ExfatBuildDirectoryTree(ctx);
    }
    if (!deletedOnly) ExfatReportSharedClusters(ctx);
    ProgressOf(ctx).SetMainPos(100000);
    return 1;
}

namespace {

uint64_t WalkRoot(const ExfatEngineContext* ctx) {
    uint64_t root = ctx->RootCluster;
    if (root < 4 || root > ctx->ClusterCount) root = 4;
    return root;
}

}  // namespace

void ExfatBuildDirectoryTree(ExfatEngineContext* ctx) {
    LogStageStart(ctx, IDS_CREATING_DIRECTORY_TREE);
    if (ctx->FsCode == FS_CODE_EXFAT) ExfatWalkDirectory(ctx, WalkRoot(ctx));
    if (!Aborted(ctx)) {
        if (ctx->DeletedOnly == 0) ExfatAddDeletedEntries(ctx);
        else ExfatAddDeletedFolders(ctx);
    }
    ctx->CandidateList.Clear();
    LogStageEnd(ctx);
}

void ExfatAddDeletedEntries(ExfatEngineContext* ctx) {
    Log(ctx, Str(IDS_ADDING_DELETED_ENTRIES));
    std::vector<uint8_t> current, next;
    DirectoryWindow window;
    auto& nodes = ctx->CandidateList.Nodes();
    // Candidates appended while the loop runs are visited too.
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        if (Aborted(ctx)) break;
        if (it->Dropped) continue;
        if (it->DirCluster == 0) break;
        if (ExfatIsKnownFolder(ctx, it->FirstCluster)) continue;
        // The set may run on into the directory's next cluster; it is taken
        // only where every sector it rests on was read.
        const std::optional<SpanRead> currentRead = ReadClusterSpan(ctx, it->DirCluster, current);
        if (!currentRead) continue;
        std::optional<SpanRead> nextRead;
        if (it->NextDirCluster) nextRead = ReadClusterSpan(ctx, it->NextDirCluster, next);
        window.Assemble(current, currentRead, next, nextRead);
        if (!window.SetRead(exfatdir::ReadEntrySet(window.bytes, it->EntryOffset), it->EntryOffset)) continue;
        FoundItem item{};
        item.parentId = static_cast<int32_t>(it->ParentId);
        item.flags = FOUND_FLAG_DELETED;
        std::u16string name;
        if (!ExfatParseEntrySet(item, it->EntryOffset, ctx, window.bytes, name)) continue;
        const uint64_t first = item.start;
        ctx->FolderList.Append(first, item.itemId);
        if (ctx->EntryCount == 0) FirstItemStep(ctx);
        ctx->EntryCount += 1;
        ctx->FolderCount += 1;
        SendItem(ctx, item, name);
        ProgressOf(ctx).StepMain();
        ExfatParseDirectoryClusters(ctx, 0, item.itemId, first, 1);
    }
    if (Aborted(ctx)) Log(ctx, Str(IDS_PROCESS_ABORTED_BY_USER));
}

void ExfatAddDeletedFolders(ExfatEngineContext* ctx) {
    Log(ctx, Str(IDS_ADDING_DELETED_ENTRIES));
    auto& nodes = ctx->CandidateList.Nodes();
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        if (Aborted(ctx)) {
            Log(ctx, Str(IDS_PROCESS_ABORTED_BY_USER));
            break;
        }
        if (it->Dropped || ExfatIsKnownFolder(ctx, it->FirstCluster)) continue;
        ctx->FolderList.Append(it->FirstCluster, static_cast<int32_t>(it->ItemId));
        ExfatParseDirectoryClusters(ctx, 1, static_cast<int32_t>(it->ItemId), it->FirstCluster, 1);
    }
}

void ExfatBuildDeletedTree(ExfatEngineContext* ctx) {
    LogStageStart(ctx, IDS_CREATING_DIRECTORY_TREE);
    if (ctx->FsCode == FS_CODE_EXFAT) ExfatWalkDirectory(ctx, WalkRoot(ctx));
    if (!Aborted(ctx)) ExfatAddDeletedFolders(ctx);
    ctx->CandidateList.Clear();
}

// ------------------------------------------------------------------ Deleted Recovery

int ExfatDeletedScan(ExfatEngineContext* ctx) {
    ctx->TotalBytes = 0;
    if (!ExfatReadVolumeInfo(ctx)) return 0;
    if (!ExfatWriteClusterMap(ctx)) return 0;
    ExfatBuildDeletedTree(ctx);

    // The free clusters that hold directory entries: deleted or orphaned folders.
    const int64_t fromCount = static_cast<int64_t>(ctx->ClusterCount) + 1;
    ctx->NextItemId = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(fromCount, ctx->NextItemId), INT32_MAX));
    const uint32_t spc = ctx->SectorsPerCluster;
    const uint32_t perRead = ExfatClustersPerRead(spc);
    std::vector<uint8_t> buffer = RunBuffer(ctx, perRead, 5);
    IScanProgress& p = ProgressOf(ctx);
    p.SetSecondPos(0);
    p.ShowSecond(true);
    p.SetSecondRange(0, ctx->ClusterCount);
    p.SetSecondStep(1);
    const uint64_t end = HeapEnd(ctx);
    // What the sets in free clusters say of the geometry they were written with.
    GeometryEvidence evidence;
    uint64_t c = 5;
    while (c < end && !Aborted(ctx)) {
        if (ExfatClusterInUse(ctx, c)) {
            p.StepSecond();
            ++c;
            continue;
        }
        ShowPosition(ctx, ReadingClusterText(c, ctx->ClusterCount));
        const uint64_t n = std::min<uint64_t>(perRead, end - c);
        ReadClusterRun(ctx, c, n, buffer);
        for (uint64_t v = 0; v < n; ++v) {
            p.StepSecond();
            const uint64_t cl = c + v;
            if (ExfatClusterInUse(ctx, cl)) continue;
            std::span<const uint8_t> bytes(buffer.data() + v * spc * kSector, static_cast<size_t>(spc) * kSector);
            if (const std::optional<uint64_t> at = ctx->ClusterToSector(cl)) evidence.Note(bytes, *at);
            if (!ExfatIsDirectoryCluster(ctx, bytes)) continue;
            ExfatDirCandidate cand;
            cand.FirstCluster = cl;
            cand.ItemId = ctx->TakeItemId();
            ExfatAppendCandidate(ctx, cand);
        }
        c += n;
    }
    p.ShowSecond(false);
    // Sets written with another cluster size (a volume formatted again)
    // name clusters this geometry does not have: read by it, their files
    // would be saved with other bytes. Advance reads them by their own.
    const std::optional<WrittenGeometry> written = Aborted(ctx) ? std::nullopt : ExfatWrittenGeometry(ctx, evidence);
    if (written)
        Log(ctx, std::to_string(written->placed) + " of the " + std::to_string(written->folders) +
                     " folders the directory entry sets in free clusters name lie where clusters of " +
                     std::to_string(written->sectorsPerCluster * kSector) + " bytes from sector " +
                     std::to_string(written->heapStart) +
                     " put them, not where the boot sector's clusters do: the volume was formatted again, and the "
                     "folders found in its free clusters are left to Advance Recovery, which reads them by that "
                     "geometry.");
    else if (!Aborted(ctx)) ExfatAddLostFolders(ctx, 0);
    ctx->CandidateList.Clear();
    LogStageEnd(ctx);
    return 1;
}

// ------------------------------------------------------------------ Advance Recovery

int ExfatAdvancedScan(ExfatEngineContext* ctx, int deletedOnly) {
    ctx->DeletedOnly = deletedOnly ? 1 : 0;
    ctx->MarkClusterMap = 1;
    if (deletedOnly) return ExfatDeletedScan(ctx);
    ShowPosition(ctx, "");
    if (!ExfatReadVolumeInfo(ctx)) return 0;
    if (!ExfatSearchVolume(ctx)) return 0;
    ExfatReportSharedClusters(ctx);
    return 1;
}

int ExfatSearchVolume(ExfatEngineContext* ctx) {
    LogStageStart(ctx, IDS_CREATING_DIRECTORY_TREE);
    if (!ExfatWriteClusterMap(ctx)) return 0;
    ExfatSweepClusters(ctx);
    LogStageEnd(ctx);
    return 1;
}

bool ExfatIsDirectoryCluster(const ExfatEngineContext*, std::span<const uint8_t> cluster) {
    const size_t entries = cluster.size() / exfatdir::kEntrySize;
    size_t zeros = 0, secondaries = 0;
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t t = cluster[i * exfatdir::kEntrySize];
        if (t == exfatdir::kEndOfDirectory) ++zeros;
        else if (exfatdir::IsStream(t) || exfatdir::IsName(t)) ++secondaries;
        else if (!exfatdir::IsVolumeEntry(t) && !exfatdir::IsFile(t)) return false;
    }
    return entries != 0 && zeros != entries && secondaries != 0;
}

namespace {

// The directory clusters of the heap as candidates, by the present
// geometry; evidence (when given) notes the sets the sweep reads.
void GatherDirectoryClusters(ExfatEngineContext* ctx, GeometryEvidence* evidence) {
    const uint32_t spc = ctx->SectorsPerCluster;
    const uint32_t perRead = ExfatClustersPerRead(spc);
    std::vector<uint8_t> buffer = RunBuffer(ctx, perRead, 2);
    IScanProgress& p = ProgressOf(ctx);
    p.ShowSecond(true);
    p.SetSecondRange(0, ctx->ClusterCount / perRead);
    p.SetSecondStep(1);
    const uint64_t end = HeapEnd(ctx);
    for (uint64_t c = 2; c < end; c += perRead) {
        p.StepSecond();
        if (Aborted(ctx)) break;
        ShowPosition(ctx, ReadingClusterText(c, ctx->ClusterCount));
        ctx->UpdateStatus();
        const uint64_t n = std::min<uint64_t>(perRead, end - c);
        ReadClusterRun(ctx, c, n, buffer);
        for (uint64_t k = 0; k < n; ++k) {
            std::span<const uint8_t> bytes(buffer.data() + k * spc * kSector, static_cast<size_t>(spc) * kSector);
            const std::optional<uint64_t> at = ctx->ClusterToSector(c + k);
            if (evidence && at) evidence->Note(bytes, *at);
            if (!ExfatIsDirectoryCluster(ctx, bytes)) continue;
            ExfatDirCandidate cand;
            cand.FirstCluster = c + k;
            cand.ItemId = ctx->TakeItemId();
            ExfatAppendCandidate(ctx, cand);
        }
    }
    p.ShowSecond(false);
}

}  // namespace

void ExfatSweepClusters(ExfatEngineContext* ctx) {
    ctx->TotalBytes = 0;
    ctx->EntryCount = ctx->FolderCount = ctx->FileCount = 0;
    ctx->StartItemIds(2);
    GeometryEvidence evidence;
    GatherDirectoryClusters(ctx, &evidence);
    // A volume formatted again with another cluster size: its folders are
    // gathered again by the geometry their sets were written with.
    if (!Aborted(ctx) && ExfatRebuildGeometry(ctx, evidence)) {
        ctx->CandidateList.Clear();
        ExfatWriteClusterMap(ctx);
        GatherDirectoryClusters(ctx, nullptr);
    }
    if (!Aborted(ctx)) ExfatPostSoundRoot(ctx);
    ExfatAddLostFolders(ctx, 1);
    ctx->CandidateList.Clear();
}

// ------------------------------------------------------------------ lost folders

namespace {

// Whether the cluster holds a whole entry set whose checksum agrees: a
// cluster of file data with a regular byte pattern may pass the census of
// entry types, but not this, and is no folder to list.
bool HoldsCheckedSet(ExfatEngineContext* ctx, uint64_t cluster) {
    std::vector<uint8_t> bytes;
    const std::optional<SpanRead> read = ReadClusterSpan(ctx, cluster, bytes);
    if (!read) return false;
    for (size_t pos = 0; pos + exfatdir::kEntrySize <= bytes.size(); pos += exfatdir::kEntrySize) {
        if (!exfatdir::IsFile(bytes[pos])) continue;
        const exfatdir::EntrySet set = exfatdir::ReadEntrySet(bytes, pos);
        if (set.checksumOk && set.haveStream) return true;
    }
    return false;
}

}  // namespace

void ExfatAddLostFolders(ExfatEngineContext* ctx, int readByChain) {
    Log(ctx, Str(IDS_ADDING_LOST_ENTRIES));
    ExfatJoinOpenFolderEnds(ctx);
    bool rootPosted = false;
    auto& nodes = ctx->CandidateList.Nodes();
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        if (Aborted(ctx)) {
            Log(ctx, Str(IDS_PROCESS_ABORTED_BY_USER));
            break;
        }
        if (it->Dropped || ExfatIsKnownFolder(ctx, it->FirstCluster)) continue;
        if (!HoldsCheckedSet(ctx, it->FirstCluster)) continue;
        if (!rootPosted) {
            FoundItem lost{};
            lost.attr = FOUND_ATTR_FOLDER;
            lost.parentId = 0;
            lost.itemId = kLostRootId;
            lost.start = 1;
            if (ctx->EntryCount == 0) FirstItemStep(ctx);
            ctx->EntryCount += 1;
            ctx->FolderCount += 1;
            SendItem(ctx, lost, Utf8ToUtf16(Str(IDS_LOST_FOLDERS)));
            ProgressOf(ctx).StepMain();
            ctx->FolderList.Append(1, kLostRootId);
            rootPosted = true;
        }
        const uint64_t first = it->FirstCluster;
        const int32_t id = static_cast<int32_t>(it->ItemId);
        FoundItem folder{};
        folder.attr = FOUND_ATTR_FOLDER;
        folder.parentId = kLostRootId;
        folder.itemId = id;
        folder.start = first;
        ctx->EntryCount += 1;
        ctx->FolderCount += 1;
        SendItem(ctx, folder, Utf8ToUtf16(Str(IDS_FOLDER) + " " + std::to_string(first)));
        ProgressOf(ctx).StepMain();
        ctx->FolderList.Append(first, id);
        if (ctx->MarkClusterMap) ExfatMarkClusterMap(first, folder, ctx);
        ExfatParseLostFolder(ctx, id, first, readByChain ? 0 : 1);
    }
}

namespace {

// Settles how a live folder found in a lost folder is read: along its FAT
// chain when its set says the clusters are chained (NoFatChain clear) and
// the chain is there and agrees with its size; otherwise from consecutive
// clusters from its first on, and then its chain flag is cleared, so that
// the saver and the previews read those. Returns the chain, or nothing when
// the set is read as consecutive clusters. A set of size 0 has nothing to
// read and keeps its flag.
std::vector<uint32_t> SettleLiveSetChain(ExfatEngineContext* ctx, const EntrySet& set, FoundItem& item) {
    if (!(item.flags & FOUND_FLAG_FAT_CHAIN)) return {};
    // The chain covers DataLength; the item's size is ValidDataLength.
    const uint64_t bytes = std::max<uint64_t>(item.size, set.stream.dataLength);
    if (bytes == 0) return {};
    std::vector<uint32_t> chain = ExfatUsableChain(ctx, item.start, bytes);
    if (chain.empty()) item.flags = static_cast<uint8_t>(item.flags & ~FOUND_FLAG_FAT_CHAIN);
    return chain;
}

// The clusters of a live folder found in a lost folder: its chain, or
// without a usable one the consecutive clusters its size needs (exFAT
// folders never exceed 256 MiB), or its first cluster alone when its size
// names none.
std::vector<uint32_t> LiveFolderClusters(ExfatEngineContext* ctx, const EntrySet& set, FoundItem& item) {
    std::vector<uint32_t> clusters = SettleLiveSetChain(ctx, set, item);
    if (!clusters.empty()) return clusters;
    uint32_t bytes = 0;
    // Size 0 and chained: read as the walk from the root reads it.
    if (item.flags & FOUND_FLAG_FAT_CHAIN) return ExfatFollowChain(item.start, ctx, bytes);
    clusters = ExfatGetFileClusters(bytes, ctx, item.start, std::min<uint64_t>(item.size, 256u << 20), 1);
    if (clusters.empty() && item.start >= 2 && item.start <= static_cast<uint64_t>(ctx->ClusterCount) + 1)
        clusters.push_back(static_cast<uint32_t>(item.start));
    return clusters;
}

void ReadLostFolderClusters(ExfatEngineContext* ctx, int32_t parentId, const std::vector<uint32_t>& clusters,
                            bool deletedContent, size_t firstStart = 0) {
    if (ctx->WalkDepth >= kMaxFolderDepth) return;
    ++ctx->WalkDepth;
    // Every cluster read here is shown as part of this folder: one that the
    // sweep also recorded (a later cluster of a folder longer than one) is
    // no lost folder of its own.
    for (uint32_t c : clusters) ExfatDropCandidate(ctx, c);
    const uint64_t volumeBytes = ctx->VolumeSectors * kSector;
    ForEachDirectoryWindow(ctx, clusters, [&](const DirectoryWindow& window, size_t startPos) {
        const std::span<const uint8_t> bytes(window.bytes);
        return exfatdir::WalkEntrySets(bytes, window.clusterBytes, startPos, [&](size_t pos) {
            if (Aborted(ctx)) return window.clusterBytes;
            EntrySet set = ReadEntrySet(bytes, pos);
            // A set that rests on a sector that could not be read is not taken.
            if (!window.SetRead(set, pos)) return set.endPos;
            FoundItem& item = set.item;
            item.parentId = parentId;
            // A set whose entry is in use keeps its live state; only a
            // deleted entry, or the contents of a deleted folder, are
            // flagged deleted.
            const bool deleted = set.deletedEntry || deletedContent;
            if (deleted) item.flags |= FOUND_FLAG_DELETED;
            item.itemId = ctx->TakeItemId();
            ExfatNoteValidLength(ctx, set, item.itemId);
            if (set.haveStream &&
                (set.stream.nameLength == 0 || item.size >= volumeBytes || item.start >= ctx->VolumeSectors))
                return set.streamPos + 16;
            if (set.NameStartsWithTwoZeros()) return set.endPos + 16;
            const std::u16string name = set.Name();
            if (ctx->EntryCount == 0) FirstItemStep(ctx);
            ctx->EntryCount += 1;
            if (item.attr & FOUND_ATTR_FOLDER) {
                const uint64_t first = item.start;
                const bool alreadyRead = ExfatIsKnownFolder(ctx, first);
                std::vector<uint32_t> inside;
                if (!deleted) {
                    inside = LiveFolderClusters(ctx, set, item);
                } else if (first <= UINT32_MAX) {
                    // A deleted folder: its first cluster only, its
                    // contents flagged deleted.
                    inside.push_back(static_cast<uint32_t>(first));
                }
                ctx->FolderList.Append(first, item.itemId);
                ExfatDropCandidate(ctx, first);
                ctx->FolderCount += 1;
                SendItem(ctx, item, name);
                if (!alreadyRead) ReadLostFolderClusters(ctx, item.itemId, inside, deleted);
            } else {
                // A live file keeps its chain flag as its set gives it:
                // it is read as Quick Recovery reads it (ExfatItemClusters).
                ctx->FileCount += 1;
                ctx->TotalBytes += item.size;
                SendItem(ctx, item, name);
            }
            return set.endPos;
        });
    }, [ctx](uint32_t last, std::span<const uint8_t> bytes) {
        const std::optional<uint32_t> more = ExfatSetContinuation(ctx, last, bytes);
        // Read as this folder's from here on, never as a lost folder of its own.
        if (more) ExfatDropCandidate(ctx, *more);
        return more;
    }, firstStart);
    --ctx->WalkDepth;
}

}  // namespace

void ExfatJoinOpenFolderEnds(ExfatEngineContext* ctx) {
    std::vector<std::pair<uint32_t, int32_t>> ends;
    ends.swap(ctx->OpenFolderEnds);
    std::vector<uint8_t> bytes;
    for (const auto& [cluster, folderId] : ends) {
        if (Aborted(ctx)) break;
        if (!ReadClusterSpan(ctx, cluster, bytes)) continue;
        const std::optional<size_t> open = ExfatOpenSetAt(bytes);
        if (!open) continue;
        const std::optional<uint32_t> more = ExfatSetContinuation(ctx, cluster, bytes);
        if (!more) continue;
        // The set across the end, and the rest of the folder, as the deleted
        // folder's (everything in it deleted); the entries before the set
        // were read with the cluster.
        ExfatDropCandidate(ctx, *more);
        ReadLostFolderClusters(ctx, folderId, {cluster, *more}, true, *open);
    }
}

void ExfatPostSoundRoot(ExfatEngineContext* ctx) {
    // A root the boot sector names, whose bitmap and up-case entries verify
    // by this geometry, is the volume's root: its tree is shown there, not
    // as a lost folder. A volume formatted again has no such root here.
    const uint64_t root = ctx->RootCluster;
    if (root < 2 || root > uint64_t{ctx->ClusterCount} + 1 || ExfatIsKnownFolder(ctx, root)) return;
    if (!RootFolderVerifies(ctx)) return;
    ctx->FolderList.Append(root, 0);
    ExfatParseLostFolder(ctx, 0, root, 0);
}

void ExfatParseLostFolder(ExfatEngineContext* ctx, int32_t parentId, uint64_t firstCluster, int deletedContent) {
    std::vector<uint32_t> clusters;
    if (deletedContent) {
        if (firstCluster <= UINT32_MAX) clusters.push_back(static_cast<uint32_t>(firstCluster));
    } else {
        uint32_t bytes = 0;
        clusters = ExfatFollowChain(firstCluster, ctx, bytes);
    }
    ReadLostFolderClusters(ctx, parentId, clusters, deletedContent != 0);
}

}  // namespace morvane::exfat
