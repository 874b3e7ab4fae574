// The FAT engine's scan bodies on a volume: the Quick scan, the Advance
// search, the tree frame, the lost-volume tree, and the Advance sweep of the
// data area with its tree.
#include <algorithm>

#include "engines/fat/FatData.h"
#include "engines/fat/FatDirWalk.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"
#include "signatures/HeaderEntry.h"
#include "signatures/HeaderList.h"

namespace morvane {

using namespace fat;

// Both scans return straight after this call. The running state and the stop flag are reset before
// the message is asked, so neither is still set while the question is handled.
void fat::FailNotValid(FatEngineContext* ctx) {
    ctx->Sink->SetScanRunning(false);
    ctx->Sink->StopFlag() = 0;
    Ask(ctx, IDS_NOT_A_VALID_VOLUME, MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
}

namespace {

void EmptyActiveHeaderList(FatEngineContext* ctx) {
    if (std::shared_ptr<HeaderList> list = ctx->Sink->Signatures()) list->Free();
}

void ApplyPendingRenames(FatEngineContext* ctx) { ctx->Sink->Found().ApplyPendingRenames(); }

// A directory start whose "." entry names the cluster itself.
bool QualifiesAsDirectory(std::span<const uint8_t> cl, uint64_t c) {
    return IsDirectoryStart(cl) && EntryFirstCluster(cl) == c;
}

// Posts a folder whose ".." names the root, found by the lost-volume tree or
// the sweep, and walks it.
void PostTopLevelFolder(FatEngineContext* ctx, uint64_t c) {
    FoundItem item{};
    item.itemId = ctx->NextItemId++;
    item.start = c;
    const bool deleted = FolderDeletedByFat(ctx, c);
    if (deleted) item.flags |= FOUND_FLAG_DELETED;
    PostFolder(ctx, item, NumberName(c, 8));
    // The folder is recorded before it is walked. Where a FAT is followed, the sweep tests this
    // list and passes over a cluster already in it, so the folder is not posted a second time.
    ctx->KnownFolders.Append({c, static_cast<uint64_t>(static_cast<uint32_t>(item.itemId))});
    FatMarkItemClusters(ctx, c, &item, 0);
    // The depth is raised just around the walk, so nested walks see how deep they are. At 140 the
    // folder itself is still posted and recorded, but its contents are not read.
    if (ctx->WalkDepth < 140) {
        ++ctx->WalkDepth;
        FatWalkDirectory(ctx, item.itemId, c, deleted ? 1 : 0, 0);
        --ctx->WalkDepth;
    }
}

}  // namespace

// The geometry comes from the first source that applies: the known facts of a lost volume, the
// boot sectors, or a search of the volume. Each outcome returns 0, so a caller cannot tell a
// refused volume from a finished scan by the result.
int FatQuickScan(FatEngineContext* ctx, int deletedOnly) {
    ctx->AdvancedMode = 0;
    ctx->LostPassRunning = 0;
    ctx->DeletedOnly = deletedOnly ? 1 : 0;
    const bool lost = IsLostVolumeOfKnownGeometry(ctx);
    if (lost) {
        ApplyLostVolumeGeometry(ctx);
        FatCheckFats(ctx);
    } else if (CheckBootSectors(ctx)) {
        FatCheckFats(ctx);
    } else {
        const int r = FatSearchCriticalInfo(ctx);
        if (r) ShowPosition(ctx, "");
        // A search can succeed and still leave a size at zero. The FAT length is tested just on
        // this path; the test below covers the cluster size for the other two.
        if (!r || ctx->SectorsPerCluster == 0 || ctx->SectorsPerFat == 0) {
            FailNotValid(ctx);
            return 0;
        }
    }
    if (ctx->SectorsPerCluster == 0) {
        FailNotValid(ctx);
        return 0;
    }
    // With no FAT to follow, the limit is taken from the volume size: 1,000,000 sectors at 8 per
    // cluster give 125,000. The division relies on the zero test just above.
    if (ctx->FatMode == FAT_MODE_CONTIGUOUS)
        ctx->ClusterLimit = static_cast<uint32_t>(
            std::min<uint64_t>(ctx->VolumeSectors / ctx->SectorsPerCluster, 0x0FFFFFF7));
    else SetClusterLimitFromFat(ctx);
    // FatCreateDirectoryTree tests for a lost volume again and so takes its lost-volume branch
    // here.
    if (lost) FatCreateDirectoryTree(ctx);
    else FatBuildQuickTree(ctx);
    if (!ctx->DeletedOnly) FatReportSharedClusters(ctx);
    ProgressOf(ctx).SetMainPos(100000);
    return 0;
}

// The order is the reverse of the Quick scan's: the search runs first, and the boot check is tried
// when it finds nothing. A volume that passes neither is refused.
void FatAdvancedSearch(FatEngineContext* ctx) {
    if (IsLostVolumeOfKnownGeometry(ctx)) {
        ApplyLostVolumeGeometry(ctx);
        FatCheckFats(ctx);
    } else {
        const int r = FatSearchCriticalInfo(ctx);
        if (r) {
            ShowPosition(ctx, "");
            if (ctx->SectorsPerCluster == 0 || ctx->SectorsPerFat == 0) {
                FailNotValid(ctx);
                return;
            }
        } else if (!FatCheckBootForSweep(ctx)) {
            FailNotValid(ctx);
            return;
        }
    }
    if (ctx->SectorsPerCluster == 0) {
        FailNotValid(ctx);
        return;
    }
    FatCreateDirectoryTree(ctx);
    FatReportSharedClusters(ctx);
}

void FatCreateDirectoryTree(FatEngineContext* ctx) {
    LogStageStart(ctx, IDS_CREATING_DIRECTORY_TREE);
    // The map has to exist before the tree is built, because the sweep matches raw headers just in
    // clusters the map shows as 0 or does not reach.
    FatBuildClusterMap(ctx);
    if (IsLostVolumeOfKnownGeometry(ctx)) FatBuildLostVolumeTree(ctx);
    else FatBuildSweepTree(ctx);
    LogStageEnd(ctx);
    CollapseAndRefresh(ctx);
}

void FatBuildLostVolumeTree(FatEngineContext* ctx) {
    const std::optional<VolumeFacts>& vd = ctx->Drive.volume;
    const std::vector<uint32_t> clusters = vd ? vd->deepData : std::vector<uint32_t>{};
    std::vector<uint8_t> buf;
    for (uint32_t c : clusters) {
        if (Aborted(ctx)) break;
        if (!ReadDirectoryCluster(ctx, c, buf) || !IsDirectoryStart(buf)) {
            ProgressOf(ctx).StepMain();
            continue;
        }
        if (EntryFirstCluster(buf) != c) continue;
        // The second 32-byte entry of a directory is "..", so its first cluster is the parent
        // folder. A value of 0 stands for the root.
        const uint32_t parent = EntryFirstCluster(std::span<const uint8_t>(buf).subspan(32));
        if (ctx->FatMode != FAT_MODE_CONTIGUOUS) {
            // The value read is not used. What counts is whether the entry can be read: a failure
            // ends the loop, and the passes below go on with the folders gathered so far unless
            // the scan was aborted.
            uint32_t v = 0;
            if (!FatReadEntry(ctx, c, v)) break;
        }
        if (parent != 0) {
            if (!ctx->KnownFolders.Contains(c) && !ctx->DeletedFolders.Contains(c))
                ctx->LostFolders.Append({c, parent});
        } else {
            PostTopLevelFolder(ctx, c);
        }
        ProgressOf(ctx).StepMain();
    }
    // Deleted entries are added twice, around the lost folders. Clearing DeletedFolders in between
    // leaves the second pass with just the folders recorded since the clear.
    if (!Aborted(ctx) && (ctx->EntryCount != 0 || !ctx->LostFolders.Empty())) {
        FatAddDeletedEntries(ctx, 0);
        if (!Aborted(ctx)) {
            ctx->DeletedFolders.Clear();
            FatAddLostFolders(ctx);
        }
        if (!Aborted(ctx)) FatAddDeletedEntries(ctx, 0);
    }
    ctx->DeletedFolders.Clear();
    ctx->LostFolders.Clear();
    if (ctx->EntryCount == 0) {
        if (!Aborted(ctx)) FatNameRawFolders(ctx);
    } else if (!Aborted(ctx)) {
        FatAddRootFilesAndBroken(ctx);
        ApplyPendingRenames(ctx);
        if (!Aborted(ctx)) FatNameRawFolders(ctx);
    }
    // These working lists are emptied after an abort too, so nothing carries over into a later
    // scan. Renames must be applied before this point, since any still pending are dropped.
    ctx->PendingRawFiles.clear();
    ctx->RawTypeFolders.clear();
    EmptyActiveHeaderList(ctx);
    ctx->Sink->PendingRenames().clear();
}

void FatBuildSweepTree(FatEngineContext* ctx) {
    if (ctx->FatMode != FAT_MODE_CONTIGUOUS && ctx->AdvancedMode) FatWalkRootTree(ctx);
    FatSweepClusters(ctx);
    if (!Aborted(ctx)) {
        FatAddDeletedEntries(ctx, 0);
        if (!Aborted(ctx)) {
            ctx->DeletedFolders.Clear();
            FatAddLostFolders(ctx);
        }
        if (!Aborted(ctx)) FatAddDeletedEntries(ctx, 0);
        if (!Aborted(ctx)) FatNameRawFolders(ctx);
    }
    ctx->DeletedFolders.Clear();
    ctx->LostFolders.Clear();
    ctx->PendingRawFiles.clear();
    ctx->RawTypeFolders.clear();
    EmptyActiveHeaderList(ctx);
    if (ctx->EntryCount != 0 && !Aborted(ctx)) {
        FatAddRootFilesAndBroken(ctx);
        ApplyPendingRenames(ctx);
    }
    ctx->Sink->PendingRenames().clear();
}

void FatWalkRootTree(FatEngineContext* ctx) {
    FatWalkLiveRoot(ctx);
    if (ctx->DeletedOnly) {
        if (!Aborted(ctx)) FatAddDeletedFolders(ctx);
        ctx->DeletedFolders.Clear();
    } else if (ctx->EntryCount != 0 || !ctx->DeletedFolders.Empty()) {
        if (!Aborted(ctx)) FatAddDeletedEntries(ctx, 1);
        ctx->DeletedFolders.Clear();
    } else if (ctx->Sink->Options().scanMode != SCAN_ADVANCED) {
        Ask(ctx, IDS_PROCESS_MAY_TAKE_HOURS, MSGBOX_PICTURE_NOTICE, MSGBOX_STYLE_OK);
    }
    LogStageEnd(ctx);
    CollapseAndRefresh(ctx);
}

void FatSweepClusters(FatEngineContext* ctx) {
    const uint64_t ds = FatDataStart(ctx);
    const uint32_t spc = ctx->SectorsPerCluster;
    // This keeps the subtraction below from wrapping round and the divisions from dividing by
    // zero.
    if (ctx->VolumeSectors < ds || spc == 0) return;
    const uint64_t n = (ctx->VolumeSectors - ds) / spc;
    const bool small = ctx->VolumeSectors <= 3000;
    const uint32_t blockSectors = small ? 1 : 2048;
    // A large volume is read in blocks of 2048 sectors, which hold 256 clusters at 8 sectors each.
    // A volume of up to 3000 sectors is read one cluster at a time, and just its first sector.
    const uint32_t perBlock = small ? 1 : std::max<uint32_t>(1, 2048 / spc);
    const size_t clusterBytes = static_cast<size_t>(spc) * 512;
    std::vector<uint8_t> buf(static_cast<size_t>(blockSectors) * 512);

    if (ctx->FatMode == FAT_MODE_CONTIGUOUS) {
        ctx->TotalBytes = 0;
        ctx->FileCount = ctx->FolderCount = ctx->EntryCount = 0;
        // Item 1 is the "Lost folder(s)" item, so numbering starts again at 2.
        ctx->NextItemId = 2;
    }
    ctx->ClusterRawMatching = 1;
    IScanProgress& p = ProgressOf(ctx);
    p.ShowSecond(true);
    p.SetSecondRange(0, static_cast<int64_t>((n + 2) / perBlock));
    p.SetSecondStep(1);
    const std::string s241 = LoadString(IDS_READING_CLUSTER);
    const std::string s109 = LoadString(IDS_OF);
    const bool rawOn = !ctx->Sink->Options().setRaw;
    HeaderEntry matched;
    uint64_t c0 = 2;
    while (c0 < n + 2) {
        p.StepSecond();
        if (Aborted(ctx)) break;
        ShowPosition(ctx, s241 + std::to_string(c0) + " " + s109 + " " + std::to_string(n + 2));
        ctx->UpdateStatus();
        // The spans below run to the end of the buffer, so after a short or failed read they would
        // otherwise show bytes of the previous block.
        std::fill(buf.begin(), buf.end(), 0);
        uint64_t next = c0 + perBlock;
        // Sector by sector where the block cannot be read whole: a cluster
        // whose first sector cannot be read is skipped, nothing in it taken
        // for a folder or a file.
        const SpanRead read = ReadClusterSpan(ctx, c0, 0, FatBlockSectors(c0, n + 2, spc, blockSectors), buf.data(), 1)
                                  .value_or(SpanRead());
        for (uint64_t k = 0; k < perBlock && c0 + k < n + 2;) {
            const uint64_t c = c0 + k;
            const size_t off = small ? 0 : static_cast<size_t>(k) * clusterBytes;
            // Two directory entries, "." and "..", take 64 bytes.
            if (off + 64 > buf.size()) break;
            std::span<const uint8_t> cl(buf.data() + off, buf.size() - off);
            if (!read.UnitRead(off / 512)) {
                ++k;
                continue;
            }
            if (QualifiesAsDirectory(cl, c)) {
                const uint32_t parent = EntryFirstCluster(cl.subspan(32));
                const bool listed = ctx->KnownFolders.Contains(c) || ctx->DeletedFolders.Contains(c);
                if (ctx->FatMode != FAT_MODE_CONTIGUOUS) {
                    if (listed) {
                        ++k;
                        continue;
                    }
                    uint32_t v = 0;
                    if (!FatReadEntry(ctx, c, v)) break;
                }
                // A folder under the root is posted and walked at once. Any other waits with its
                // parent's cluster until FatAddLostFolders runs after the sweep.
                if (parent == 0) PostTopLevelFolder(ctx, c);
                else if (!(ctx->FatMode == FAT_MODE_CONTIGUOUS && listed)) ctx->LostFolders.Append({c, parent});
            } else if (!StartsWithDotEntry(cl) && rawOn && (c >= ctx->ClusterMap.size() || ctx->ClusterMap[c] == 0)) {
                FoundItem item{};
                uint8_t skip = 0;
                std::u16string ext;
                const uint64_t sector = *ctx->ClusterToSector(c);  // c >= 2
                if (FatMatchRawHeader(ctx, cl, ext, &matched, item, sector, c, skip)) {
                    ctx->PendingRawFiles.push_back({raw::CutExtension(ext), c, static_cast<uint32_t>(item.size), 0,
                                                    (item.extra & FOUND_RAW_CUT) != 0});
                    if (ctx->RawProbe) ctx->RawProbe->m_strProbeName.clear();
                    if (skip) {
                        // The size is rounded up to whole clusters: 10,000 bytes in 4096-byte
                        // clusters take 3. The minimum of 1 matters for a size of 0, where k would
                        // otherwise stay put and the loop would never end.
                        const uint64_t span = std::max<uint64_t>(1, (item.size + clusterBytes - 1) / clusterBytes);
                        if (k + span <= perBlock) {
                            k += span;
                            continue;
                        }
                        // The file reaches past this block, so the next block starts right after
                        // it. With 256 clusters per block, c0 = 2, k = 250 and a span of 10,
                        // reading resumes at cluster 262 instead of 258.
                        next = c0 + k + span;
                        break;
                    }
                }
            }
            ++k;
        }
        c0 = next;
    }
    p.ShowSecond(false);
}

}  // namespace morvane
