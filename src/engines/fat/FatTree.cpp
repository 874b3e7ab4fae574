// The walk of the live directory tree from the root in its two styles
// (Quick: everything; Deleted: only what was deleted, with its live
// ancestors), the directory-cluster parser they share, and the passes over
// deleted and lost folders left behind by the walks and the sweep.
#include <algorithm>
#include <array>

#include "engines/fat/FatDirWalk.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"

namespace morvane {

using namespace fat;

namespace {

// Folder nesting deeper than any FAT path can be comes from cross-linked
// directory clusters: the walk stops there.
constexpr int kMaxWalkDepth = 140;

bool IsFolderItem(const FoundItem& item) { return (item.attr & kAttrDirectory) != 0; }
bool IsDeleted(const FoundItem& item) { return (item.flags & FOUND_FLAG_DELETED) != 0; }

void WalkInto(FatEngineContext* ctx, int32_t id, uint64_t cluster, int single, int claim) {
    if (ctx->WalkDepth >= kMaxWalkDepth) return;
    ++ctx->WalkDepth;
    FatWalkDirectory(ctx, id, cluster, single, claim);
    --ctx->WalkDepth;
}

void QueueDeletedFolder(FatEngineContext* ctx, const FoundItem& item, uint32_t offset, uint64_t entryCluster,
                        int64_t preceding) {
    if (ctx->KnownFolders.Contains(uint64_t{item.start}) || ctx->DeletedFolders.Contains(uint64_t{item.start})) return;
    FatDeletedFolderNode n;
    n.firstCluster = item.start;
    n.parentId = item.parentId;
    n.entryOffset = offset;
    n.entryCluster = static_cast<uint32_t>(entryCluster);
    n.precedingCluster = preceding;
    n.itemId = item.itemId;
    ctx->DeletedFolders.Append(n);
}

// One parsed entry by the table of the two styles. fromDirectoryCluster:
// the known-folder test of live folders applies. walkClaim: the claim flag
// live folders are walked with in the Quick style. Returns true when a file
// was posted.
bool DispatchEntry(FatEngineContext* ctx, FoundItem& item, const std::u16string& name, bool parentDeleted,
                   bool fromDirectoryCluster, int walkClaim, uint32_t offset, uint64_t entryCluster,
                   int64_t preceding) {
    const bool folder = IsFolderItem(item);
    const bool deleted = IsDeleted(item);
    if (!ctx->DeletedOnly) {
        if (folder && (!deleted || ctx->LostPassRunning)) {
            if (ctx->KnownFolders.Contains(uint64_t{item.start}) && (fromDirectoryCluster || deleted)) return false;
            ctx->KnownFolders.Append({item.start, static_cast<uint64_t>(static_cast<uint32_t>(item.itemId))});
            ctx->DeletedFolders.Remove(item.start);
            PostItem(ctx, item, name);
            WalkInto(ctx, item.itemId, item.start, (parentDeleted || deleted) ? 1 : 0, walkClaim);
            return false;
        }
        if (folder) {
            QueueDeletedFolder(ctx, item, offset, entryCluster, preceding);
            return false;
        }
        PostItem(ctx, item, name);
        return true;
    }
    // Deleted style.
    if (folder && !deleted) {
        if (ctx->KnownFolders.Contains(uint64_t{item.start})) return false;  // a loop back to a folder being walked
        ctx->KnownFolders.Append({item.start, static_cast<uint64_t>(static_cast<uint32_t>(item.itemId))});
        FatPushPendingFolder(ctx, item, name);
        WalkInto(ctx, item.itemId, item.start, parentDeleted ? 1 : 0, 0);
        FatPopPendingFolder(ctx);
        return false;
    }
    if (folder) {
        FatPostPendingFolders(ctx);
        PostItem(ctx, item, name);
        if (ctx->AdvancedMode) ClaimCluster(ctx, item.start);
        QueueDeletedFolder(ctx, item, offset, entryCluster, preceding);
        return false;
    }
    if (!deleted) return false;
    FatPostPendingFolders(ctx);
    PostItem(ctx, item, name);
    return true;
}

void SetTypeNodeStart(FatEngineContext* ctx) { ctx->Sink->Found().SetNextTypeNodeId(-16); }

}  // namespace

int FatAdvancedScan(FatEngineContext* ctx, int deletedOnly) {
    ctx->DeletedOnly = deletedOnly ? 1 : 0;
    SetTypeNodeStart(ctx);
    ctx->AdvancedMode = 1;
    ctx->LostPassRunning = 0;
    if (deletedOnly) FatDeletedSearch(ctx);
    else FatAdvancedSearch(ctx);
    return 0;
}

int FatCheckBootForSweep(FatEngineContext* ctx) {
    if (IsLostVolumeOfKnownGeometry(ctx)) {
        ApplyLostVolumeGeometry(ctx);
        ctx->FatMode = FAT_MODE_CONTIGUOUS;
    } else if (!CheckBootSectors(ctx)) {
        return 0;
    }
    FatCheckFats(ctx);
    if (ctx->FatMode != FAT_MODE_CONTIGUOUS) SetClusterLimitFromFat(ctx);
    return 1;
}

void FatWalkLiveRoot(FatEngineContext* ctx) {
    LogStageStart(ctx, IDS_CREATING_DIRECTORY_TREE);
    if (ctx->FsCode == kFat32) {
        const uint64_t clusters = DataClusters(ctx);
        if (ctx->RootCluster < 2 || ctx->RootCluster > clusters + 2) ctx->RootCluster = 2;
        FatWalkRootChain(ctx, ctx->RootCluster);
    } else {
        FatWalkRootRegion(ctx);
    }
}

void FatBuildQuickTree(FatEngineContext* ctx) {
    FatWalkLiveRoot(ctx);
    if (ctx->DeletedOnly) {
        if (!Aborted(ctx)) FatAddDeletedFolders(ctx);
        ctx->DeletedFolders.Clear();
    } else if (ctx->EntryCount != 0 || !ctx->DeletedFolders.Empty()) {
        if (!Aborted(ctx)) FatAddDeletedEntries(ctx, 1);
        ctx->DeletedFolders.Clear();
    } else {
        Ask(ctx, IDS_PROCESS_MAY_TAKE_HOURS, MSGBOX_PICTURE_NOTICE, MSGBOX_STYLE_OK);
        if (ctx->Sink->Options().scanMode != SCAN_ADVANCED && !IsLostVolumeOfKnownGeometry(ctx)) {
            FatBuildClusterMap(ctx);
            FatBuildSweepTree(ctx);
        }
    }
    LogStageEnd(ctx);
    CollapseAndRefresh(ctx);
}

namespace {

// The plausibility check of a root entry. An entry with none of the archive,
// directory and label bits is a plain file (read-only, hidden or system,
// or one whose archive bit a backup cleared): it is checked as an archived
// file would be, rather than dropped.
int ValidateRootEntry(uint32_t* high, FatEngineContext* ctx, std::span<const uint8_t> e) {
    if (fatdir::Attribute(e) >= kAttrVolumeLabel) return FatValidateRootEntry(high, ctx, e, ctx->ClusterLimit);
    std::array<uint8_t, kDirEntrySize> entry{};
    std::copy_n(e.begin(), std::min(e.size(), entry.size()), entry.begin());
    entry[fatdir::kAttribute] |= kAttrArchive;
    return FatValidateRootEntry(high, ctx, entry, ctx->ClusterLimit);
}

}  // namespace

void FatWalkRootRegion(FatEngineContext* ctx) {
    if (ctx->RootDirSectors == 0) return;
    std::vector<uint8_t> buf;
    if (!ReadRootRegion(ctx, buf, true)) return;
    const int claim = ctx->DeletedOnly ? 0 : 1;
    ForEachDirEntry(
        ctx, buf,
        [&](uint32_t off, std::span<const uint8_t> e) {
            uint32_t high = 0;
            if (ValidateRootEntry(&high, ctx, e) != 1) return true;
            FoundItem item{};
            std::u16string name;
            if (!FatParseDirectoryEntry(off, name, ctx, buf, item, -1, 0, 0)) return true;
            if (ctx->AdvancedMode && ctx->FatMode != FAT_MODE_CONTIGUOUS)
                FatMarkItemClusters(ctx, item.start, &item, 0);
            DispatchEntry(ctx, item, name, false, false, claim, off, 0, -1);
            return true;
        },
        true);
}

void FatWalkRootChain(FatEngineContext* ctx, uint32_t rootCluster) {
    uint32_t bytes = 0;
    DirWalkRules rules;
    // The chain is followed while the root keeps yielding items: a root
    // whose first cluster holds only folders goes on into its next cluster
    // (stopping there would lose every folder and file after it).
    rules.stopWhenBarren = true;
    rules.accept = [](const DirCluster& d) { return !StartsWithDotEntry(d.bytes); };  // a subdirectory, not the root
    const int claim = ctx->DeletedOnly ? 0 : 1;
    ForEachDirCluster(ctx, FatFollowChain(bytes, ctx, rootCluster), rules, [&](const DirCluster& d) {
        // The root's own clusters are claimed as they are read, as a
        // subfolder's are: the pass over unclaimed chains must not list
        // them again as a root of their own.
        if (ctx->AdvancedMode && ctx->FatMode != FAT_MODE_CONTIGUOUS) FatMarkClusterUsed(ctx, d.cluster);
        // The end mark is a hint: the root's chain is walked to its end.
        ForEachDirEntry(
            ctx, d.bytes,
            [&](uint32_t off, std::span<const uint8_t> e) {
                uint32_t high = 0;
                if (ValidateRootEntry(&high, ctx, e) != 1) return true;
                FoundItem item{};
                std::u16string name;
                if (!FatParseDirectoryEntry(off, name, ctx, d.bytes, item, d.preceding, d.cluster, 0, d.lead))
                    return true;
                if (IsFolderItem(item) && high > 2) item.start = high;
                if (ctx->AdvancedMode && ctx->FatMode != FAT_MODE_CONTIGUOUS)
                    FatMarkItemClusters(ctx, item.start, &item, 0);
                DispatchEntry(ctx, item, name, false, false, claim, off, d.cluster, d.preceding);
                return true;
            },
            true);
        ProgressOf(ctx).StepMain();
        return true;
    });
}

int FatParseDirectoryCluster(FatEngineContext* ctx, std::span<const uint8_t> buf, FoundItem& tmpl, int64_t preceding,
                             uint64_t current, int claim, std::span<const uint8_t> lead) {
    const uint8_t parentDeleted = tmpl.flags & FOUND_FLAG_DELETED;
    // A live folder's clusters come from its chain: its end mark is a hint,
    // and the walk looks on past it. A deleted folder's clusters are a
    // guess, which its end mark ends.
    const DirEntriesEnd end = ForEachDirEntry(
        ctx, buf,
        [&](uint32_t off, std::span<const uint8_t>) {
            FoundItem item{};
            item.parentId = tmpl.parentId;
            item.flags = parentDeleted;
            std::u16string name;
            if (!FatParseDirectoryEntry(off, name, ctx, buf, item, preceding, current, 0, lead)) return true;
            if ((item.attr & 0x3F) == 0) {
                // An unreadable first sector leaves it a file.
                uint8_t s[512] = {};
                const bool read = ctx->ReadClusterSectors(item.start, 0, 1, s);
                item.attr = read && s[0] == '.' ? kAttrDirectory : kAttrArchive;
            }
            if (claim == 0) {
                FatMarkItemClusters(ctx, item.start, &item, 0);
                if (IsFolderItem(item)) FatRemoveLostFolder(ctx, item.start);
            }
            DispatchEntry(ctx, item, name, parentDeleted != 0, true, claim, off, current, preceding);
            return true;
        },
        parentDeleted == 0);
    tmpl.flags = static_cast<uint8_t>((tmpl.flags & ~FOUND_FLAG_DELETED) | parentDeleted);
    return end.endMarker ? 0 : 1;
}

void FatPushPendingFolder(FatEngineContext* ctx, const FoundItem& item, const std::u16string& name) {
    PendingFolderNode n;
    n.item = item;
    n.item.next = n.item.prev = n.item.treeItem = n.item.filteredItem = n.item.name = 0;
    n.name = name;
    ctx->PendingFolders.push_back(std::move(n));
}

void FatPopPendingFolder(FatEngineContext* ctx) {
    if (!ctx->PendingFolders.empty()) ctx->PendingFolders.pop_back();
}

void FatPostPendingFolders(FatEngineContext* ctx) {
    for (auto& n : ctx->PendingFolders) {
        if (n.posted) continue;
        FoundItem item = n.item;
        PostItem(ctx, item, n.name);
        if (ctx->AdvancedMode) ClaimCluster(ctx, item.start);
        n.posted = true;
    }
}

void FatAddDeletedFolders(FatEngineContext* ctx) {
    LogStr(ctx, IDS_ADDING_DELETED_ENTRIES);
    std::vector<uint8_t> buf;
    for (auto& node : ctx->DeletedFolders.Nodes()) {
        if (Aborted(ctx)) break;
        if (ctx->KnownFolders.Contains(node.firstCluster)) continue;
        ctx->KnownFolders.Append({node.firstCluster, static_cast<uint64_t>(node.itemId)});
        if (!ReadDirectoryCluster(ctx, node.firstCluster, buf)) continue;
        const int32_t id = static_cast<int32_t>(node.itemId);
        if (fatdir::NamesBeginWithDots(buf)) WalkInto(ctx, id, node.firstCluster, 1, 0);
        else FatParseClusterTail(ctx, id, node.firstCluster, 0);
    }
    if (Aborted(ctx)) LogStr(ctx, IDS_PROCESS_ABORTED_BY_USER);
}

void FatAddDeletedEntries(FatEngineContext* ctx, int claim) {
    LogStr(ctx, IDS_ADDING_DELETED_ENTRIES);
    std::vector<uint8_t> buf;
    for (auto& node : ctx->DeletedFolders.Nodes()) {
        if (Aborted(ctx)) break;
        // An entry in a sector that cannot be read parses as none.
        if (node.entryCluster != 0 || ctx->FsCode == kFat32) {
            if (!ReadDirectoryCluster(ctx, node.entryCluster, buf)) continue;
        } else if (!ReadRootRegion(ctx, buf)) {
            continue;
        }
        FoundItem item{};
        item.flags = FOUND_FLAG_DELETED;
        item.parentId = static_cast<int32_t>(node.parentId);
        std::u16string name;
        if (!FatParseDirectoryEntry(node.entryOffset, name, ctx, buf, item, node.precedingCluster, 0, 0)) continue;
        item.start = node.firstCluster;
        ctx->KnownFolders.Append({node.firstCluster, static_cast<uint64_t>(static_cast<uint32_t>(item.itemId))});
        PostFolder(ctx, item, name);
        std::vector<uint8_t> first;
        if (!ReadDirectoryCluster(ctx, node.firstCluster, first)) continue;
        if (fatdir::NamesBeginWithDots(first)) WalkInto(ctx, item.itemId, node.firstCluster, 1, claim);
        else FatParseClusterTail(ctx, item.itemId, node.firstCluster, claim);
    }
    if (Aborted(ctx)) LogStr(ctx, IDS_PROCESS_ABORTED_BY_USER);
}

void FatAddLostFolders(FatEngineContext* ctx) {
    ctx->LostPassRunning = 1;
    LogStr(ctx, IDS_ADDING_LOST_ENTRIES);
    while (!Aborted(ctx)) {
        FatFolderNode* handle = nullptr;
        for (auto& n : ctx->LostFolders.Nodes()) {
            if (ctx->LostFolders.Contains(n.value) && n.value != n.firstCluster) continue;
            if (n.value == n.firstCluster) continue;  // names itself as parent: never reachable
            handle = &n;
            break;
        }
        if (!handle) break;  // nothing left, or only folders whose parents are lost among themselves
        const uint64_t cluster = handle->firstCluster;
        const uint64_t parentCluster = handle->value;
        int32_t parentId = 0;
        if (const FatFolderNode* known = ctx->KnownFolders.Find(parentCluster)) {
            parentId = static_cast<int32_t>(known->value);
        } else {
            if (!ctx->LostFolderPosted) {
                FoundItem lost{};
                lost.start = 1;
                lost.itemId = 1;
                PostFolder(ctx, lost, Utf8ToUtf16(LoadString(IDS_LOST_FOLDERS)));
                ctx->KnownFolders.Append({1, 1});
                ctx->LostFolderPosted = true;
            }
            FoundItem ph{};
            ph.start = parentCluster;
            ph.parentId = 1;
            ph.itemId = ctx->NextItemId++;
            PostFolder(ctx, ph, FolderNumberName(parentCluster));
            ctx->KnownFolders.Append({parentCluster, static_cast<uint64_t>(static_cast<uint32_t>(ph.itemId))});
            parentId = ph.itemId;
        }
        FoundItem item{};
        item.start = cluster;
        item.parentId = parentId;
        item.itemId = ctx->NextItemId++;
        const bool deleted = FolderDeletedByFat(ctx, cluster);
        if (deleted) item.flags |= FOUND_FLAG_DELETED;
        PostFolder(ctx, item, FolderNumberName(cluster));
        ctx->KnownFolders.Append({cluster, static_cast<uint64_t>(static_cast<uint32_t>(item.itemId))});
        FatMarkItemClusters(ctx, cluster, &item, 0);
        FatRemoveLostFolder(ctx, cluster);
        WalkInto(ctx, item.itemId, cluster, deleted ? 1 : 0, 0);
    }
    ctx->LostPassRunning = 0;
    if (Aborted(ctx)) LogStr(ctx, IDS_PROCESS_ABORTED_BY_USER);
}

}  // namespace morvane
