// Deleted Recovery: the live tree walked in the Deleted style, then the free
// clusters swept for directory clusters no walk reached; these lost
// directories are posted as "Folder <cluster>" under the folder they name as
// their parent, or under "Lost folder(s)", with their files as deleted.
#include <algorithm>

#include "engines/fat/FatDirWalk.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "formats/ClusterSize.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

using namespace fat;

// The order of the stages matters: the cluster map must exist before the sweep can tell free
// clusters from used ones, and the tree walk hands out its item ids before the sweep takes ids
// above them. The sweep only collects directories; they are posted after it, when a parent with a
// higher cluster number is in the list too.
void FatDeletedSearch(FatEngineContext* ctx) {
    ctx->TotalBytes = 0;
    if (!FatCheckBootForSweep(ctx)) {
        FailNotValid(ctx);
        return;
    }
    FatBuildClusterMap(ctx);
    FatBuildDeletedTree(ctx);

    const uint64_t ds = FatDataStart(ctx);
    const uint32_t spc = ctx->SectorsPerCluster;
    if (ctx->VolumeSectors >= ds && spc != 0) {
        // The first number past the last whole cluster, as cluster numbers start at 2: 20480 data
        // sectors at 8 per cluster make 2560 clusters, numbered 2 to 2561, and g is 2562.
        const uint64_t g = (ctx->VolumeSectors - ds) / spc + 2;
        const bool small = ctx->VolumeSectors <= 3000;
        const bool pow2 = IsClusterSize(spc, kMaxClusterUnits);
        const uint32_t readSectors = small ? 1 : 2048;
        const uint32_t perRead = small ? 1 : (pow2 ? 2048 / spc : 1);
        std::vector<uint8_t> buf(static_cast<size_t>(readSectors) * 512);
        // Swept directories take ids above every cluster number and above
        // every id the walk has handed out, so that none collide.
        ctx->NextItemId = static_cast<int32_t>(std::max<int64_t>(ctx->NextItemId, static_cast<int64_t>(g) + 1));

        const std::string s241 = LoadString(IDS_READING_CLUSTER);
        const std::string s109 = LoadString(IDS_OF);
        const std::string endText = " " + std::to_string(g);
        IScanProgress& p = ProgressOf(ctx);
        p.SetSecondPos(0);
        p.ShowSecond(true);
        p.SetSecondRange(0, static_cast<int64_t>(g));
        p.SetSecondStep(1);
        uint64_t c = 2;
        while (c < g && !Aborted(ctx) && ctx->ClusterMapBytes >= c) {
            // A used cluster is stepped over without a read, so a block begins at a free cluster;
            // those behind it may be in use and are tested again below.
            if (c < ctx->ClusterMap.size() && ctx->ClusterMap[c] != 0) {
                p.StepSecond();
                ++c;
                continue;
            }
            ShowPosition(ctx, s241 + std::to_string(c) + " " + s109 + endText);
            std::fill(buf.begin(), buf.end(), 0);
            // Sector by sector where the run cannot be read whole: a cluster
            // whose first sector cannot be read holds no folder start to take.
            const SpanRead read =
                ReadClusterSpan(ctx, c, 0, FatBlockSectors(c, g, spc, readSectors), buf.data(), 1).value_or(SpanRead());
            for (uint32_t k = 0; k < perRead; ++k) {
                p.StepSecond();
                const uint64_t cc = c + k;
                if (cc >= ctx->ClusterMap.size() || cc >= g) break;
                const size_t off = static_cast<size_t>(k) * spc * 512;
                // Offset and buffer size are both multiples of 512, so room for 64 bytes means
                // room for the whole sector taken next.
                if (off + 64 > buf.size()) break;
                std::span<const uint8_t> cl(buf.data() + off, 512);
                if (read.UnitRead(off / 512) && ctx->ClusterMap[cc] == 0 && IsDirectoryStart(cl)) {
                    FatDeletedFolderNode n;
                    n.firstCluster = cc;
                    // The second 32-byte entry of a directory is its "..", whose first cluster is
                    // the parent folder's.
                    n.parentId = EntryFirstCluster(cl.subspan(32));
                    n.itemId = ctx->NextItemId++;
                    ctx->DeletedFolders.Append(n);
                    ctx->ClusterMap[cc] = 1;
                }
            }
            c += perRead;
        }
        p.ShowSecond(false);
        if (!Aborted(ctx)) FatBuildLostDirectoryTree(ctx);
    }
    ctx->DeletedFolders.Clear();
    ctx->LostFolders.Clear();
    ctx->Sink->PendingRenames().clear();
    LogStageEnd(ctx);
    CollapseAndRefresh(ctx);
}

// The live walk comes first because it queues the deleted folders that the second step adds. Both
// lists are emptied even after a stop: the sweep refills DeletedFolders, which must then hold
// swept directories only.
void FatBuildDeletedTree(FatEngineContext* ctx) {
    FatWalkLiveRoot(ctx);
    if (!Aborted(ctx)) FatAddDeletedFolders(ctx);
    ctx->DeletedFolders.Clear();
    ctx->KnownFolders.Clear();
}

// Repeats over the swept directories until a pass posts none, so that a parent is posted before
// its children whatever their cluster order. If directory 50 names 90 as its parent and 90 names
// an unlisted cluster, the first pass leaves 50 waiting and posts 90 under the lost folder, the
// second posts 50 under 90, and the third posts nothing and ends the loop.
void FatBuildLostDirectoryTree(FatEngineContext* ctx) {
    std::vector<uint8_t> buf(static_cast<size_t>(ctx->SectorsPerCluster) * 512, 0);
    LogStr(ctx, IDS_ADDING_LOST_ENTRIES);
    bool lostPosted = false;
    bool progressed = true;
    while (progressed && !Aborted(ctx)) {
        progressed = false;
        for (auto& node : ctx->DeletedFolders.Nodes()) {
            if (Aborted(ctx)) break;
            if (node.posted) continue;
            const uint64_t parentCluster = static_cast<uint64_t>(node.parentId);
            int32_t parentId = 0;
            bool underKnown = false;
            // Asked before DeletedFolders, which still lists a folder once it is posted: the other
            // way round, its children would wait in every pass.
            if (const FatFolderNode* known = ctx->KnownFolders.Find(parentCluster)) {
                parentId = static_cast<int32_t>(known->value);
                underKnown = true;
            } else if (ctx->DeletedFolders.Contains(parentCluster)) {
                continue;  // reached once that folder is posted (never within a cycle)
            } else {
                if (!lostPosted) {
                    FoundItem lost{};
                    lost.itemId = 1;
                    lost.start = 1;
                    PostFolder(ctx, lost, Utf8ToUtf16(LoadString(IDS_LOST_FOLDERS)));
                    ctx->KnownFolders.Append({1, 1});
                    lostPosted = true;
                }
                parentId = 1;
            }
            FoundItem item{};
            item.itemId = static_cast<int32_t>(node.itemId);
            item.start = node.firstCluster;
            item.parentId = parentId;
            PostFolder(ctx, item, FolderNumberName(node.firstCluster));
            if (underKnown && ctx->AdvancedMode) ClaimCluster(ctx, node.firstCluster);
            node.posted = true;
            // Recorded before the read, as a folder whose cluster cannot be read is still posted
            // and can still be a parent.
            ctx->KnownFolders.Append({node.firstCluster, static_cast<uint64_t>(node.itemId)});
            if (ReadDirectoryCluster(ctx, node.firstCluster, buf)) {
                FoundItem tmpl{};
                tmpl.parentId = item.itemId;
                tmpl.flags = FOUND_FLAG_DELETED;
                FatParseLostDirectoryCluster(ctx, tmpl, buf);
            }
            progressed = true;
        }
    }
    if (Aborted(ctx)) LogStr(ctx, IDS_PROCESS_ABORTED_BY_USER);
}

// Posts the deleted files of one directory cluster under tmpl.parentId. The visitor always returns
// true, so an entry that does not parse is skipped and the walk ends only at an end mark, the
// buffer's end or a stop. Returns 0 when an end mark was met, else 1.
int FatParseLostDirectoryCluster(FatEngineContext* ctx, FoundItem& tmpl, std::span<const uint8_t> buf) {
    const uint8_t deleted = tmpl.flags & FOUND_FLAG_DELETED;
    const DirEntriesEnd end = ForEachDirEntry(ctx, buf, [&](uint32_t off, std::span<const uint8_t>) {
        FoundItem item{};
        item.parentId = tmpl.parentId;
        item.flags = deleted;
        std::u16string name;
        if (!FatParseDirectoryEntry(off, name, ctx, buf, item, -1, 0, 0)) return true;
        if (item.attr & kAttrDirectory) {
            PendingRename r;
            // The rename's id is the subfolder's first cluster here, not an item id; the folder
            // itself is not posted from its entry.
            r.itemId = static_cast<int32_t>(item.start);
            r.name = Utf16ToUtf8(name);
            ctx->Sink->PendingRenames().push_back(std::move(r));
            return true;
        }
        if (!(item.flags & FOUND_FLAG_DELETED)) return true;
        EnsureRoot(ctx);
        if (!ctx->PendingFolders.empty()) FatPostPendingFolders(ctx);
        PostItem(ctx, item, name);
        return true;
    });
    tmpl.flags = static_cast<uint8_t>((tmpl.flags & ~FOUND_FLAG_DELETED) | deleted);
    return end.endMarker ? 0 : 1;
}

}  // namespace morvane
