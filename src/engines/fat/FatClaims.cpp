// Claimed clusters (map byte 2), the root directory's own files after a
// sweep, unclaimed chains that look like a root ("$Root<c>"), and free
// clusters that still hold directory entries ("$Broken<c>").
#include <algorithm>
#include <unordered_set>

#include "engines/fat/FatData.h"
#include "engines/fat/FatDirWalk.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "signatures/HeaderEntry.h"

namespace morvane {

using namespace fat;

namespace {

// Compared with a plain "greater than", so a file counts as large from 0x1400000 bytes (20 MiB)
// upward.
constexpr uint64_t kLargeFile = 0x13FFFFF;

// The clusters the passes below read by number: those the FAT has entries
// for and the volume holds (a FAT padded to whole sectors has entries past
// the volume's end, where the next volume's data may lie).
uint64_t ClustersToSearch(const FatEngineContext* ctx) {
    return std::min<uint64_t>(ctx->ClusterLimit, FatClusterEnd(ctx));
}

// Marks first and then each cluster its FAT chain leads to. A limit of 0 means no bound; otherwise
// the walk stops after that many clusters, so with limit 3 the chain 5, 6, 7, 8 has 5, 6 and 7
// marked. The first cluster is marked before any FAT entry is read, so it is claimed even if that
// read fails.
void WalkClaim(FatEngineContext* ctx, uint64_t first, uint64_t limit, bool progress) {
    const uint32_t eoc = FatEndOfChain(ctx->FsCode);
    std::unordered_set<uint64_t> visited;
    uint64_t c = first;
    uint64_t claimed = 0;
    while (true) {
        visited.insert(c);
        FatMarkClusterUsed(ctx, c);
        ++claimed;
        if (progress) ProgressOf(ctx).StepSecond();
        if (limit && claimed >= limit) break;
        uint32_t v = 0;
        if (!FatReadEntry(ctx, c, v)) break;
        // Values 0 and 1 are no cluster numbers, and the visited set ends a chain that loops back
        // on itself, which would otherwise never finish when limit is 0.
        if (v >= eoc || v < 2 || visited.count(v)) break;
        c = v;
    }
}

void RenameFolder(FatEngineContext* ctx, const FoundItem& item, const std::u16string& name) {
    ctx->Sink->Found().RenameFoundFolder(item, name);
}

std::u16string TaggedName(const char* tag, uint64_t cluster) {
    return Utf8ToUtf16(std::string(tag) + std::to_string(cluster));
}

// Posts "$Root<c>" or "$Broken<c>" under the root; returns its id.
int32_t PostOrphanFolder(FatEngineContext* ctx, uint64_t cluster, const char* tag, bool deleted) {
    FoundItem f{};
    f.itemId = ctx->NextItemId++;
    f.start = cluster;
    if (deleted) f.flags |= FOUND_FLAG_DELETED;
    PostFolder(ctx, f, TaggedName(tag, cluster));
    // Lets FatAddLostRootChain find this folder by its cluster and reuse the id. Going through
    // uint32_t keeps a negative id from being sign-extended into the 64-bit value.
    ctx->KnownFolders.Append({cluster, static_cast<uint64_t>(static_cast<uint32_t>(f.itemId))});
    return f.itemId;
}

// Verdict on one cluster. Callers reject it when counted is 0, and a count of 1 is enough only
// together with endMarker.
struct EntryCount {
    int counted = 0;
    bool endMarker = false;
    bool garbageEarly = false;
    // Where the first counted entries stand: past the long-name entries in
    // front of them, which are not counted.
    std::vector<uint32_t> offsets;
};

// Counts plausible entries of a directory-like cluster.
EntryCount CountEntries(FatEngineContext* ctx, const std::vector<uint8_t>& buf, uint64_t highest, bool orphan,
                        bool broken) {
    EntryCount r;
    if (buf.size() < 32) return r;
    // A subdirectory starts with its "." entry; a first entry whose name
    // merely begins with a dot is an ordinary entry.
    const bool subdirectory = StartsWithDotEntry(buf);
    // Only the orphan search that is not after "$Broken" folders lets a cluster with a "." entry
    // through. Otherwise the empty result makes the caller reject it.
    if (orphan ? (broken && subdirectory) : subdirectory) return r;
    // An invalid entry in the last 512 bytes ends the count without condemning the cluster. With
    // 4096 bytes the border is offset 3584: garbage at 1024 sets garbageEarly, garbage at 3584
    // does not. A buffer of 512 bytes or less has border 0, so the flag is never set.
    const size_t lastSector = buf.size() >= 512 ? buf.size() - 512 : 0;
    const DirEntriesEnd end = ForEachDirEntry(ctx, buf, [&](uint32_t off, std::span<const uint8_t> e) {
        uint32_t out = 0;
        const int v = FatValidateEntryFindHigh(&out, ctx, e, highest);
        if (v == 0) {
            if (orphan && off < lastSector) r.garbageEarly = true;
            return false;
        }
        if (v == 2) return true;
        // Sizes 1 to 9 are passed over as implausible, while 0 is kept because folders carry it.
        const uint32_t size = fatdir::FileSize(e);
        if (size != 0 && size < 10) return true;
        if (orphan) {
            // An orphan entry must also name a start cluster, so an empty file, which has 0 there,
            // adds nothing to the count.
            const uint16_t low = fatdir::FirstClusterLow(e);
            if (low == 0 || low > ctx->ClusterLimit) return true;
        }
        ++r.counted;
        // Two offsets are enough: FatAddOrphanDirectory looks at them only when counted is at most
        // 2, and then they cover all counted entries.
        if (r.offsets.size() < 2) r.offsets.push_back(off);
        return true;
    });
    // Asks for four zero bytes where the walk ended, which is stricter than the single zero name
    // byte that ends a FAT directory.
    if (end.endMarker) r.endMarker = bytes::Le32(buf, end.offset) == 0;
    return r;
}

}  // namespace

// Claims the clusters of one item so that later passes leave them alone. With a null item the
// whole chain is followed without bound. In contiguous mode, for cluster 2 and with firstOnly,
// just the first cluster is claimed, before the item is looked at.
void FatMarkItemClusters(FatEngineContext* ctx, uint64_t first, const FoundItem* item, int firstOnly) {
    if (firstOnly || first == 2 || ctx->FatMode == FAT_MODE_CONTIGUOUS) {
        FatMarkClusterUsed(ctx, first);
        return;
    }
    uint64_t limit = 0;
    if (item) {
        const bool folder = (item->attr & kAttrDirectory) != 0;
        // A file that is empty or larger than the volume claims nothing, since its start cluster
        // cannot be relied on. The same goes for a folder with a size, because FAT stores 0 for
        // directories.
        if (!folder && (item->size == 0 || item->size > ctx->VolumeSectors * 512)) return;
        if (folder && item->size != 0) return;
        // Deleting a file frees its FAT chain, so only the start cluster can still be attributed
        // to it.
        if (item->flags & FOUND_FLAG_DELETED) {
            FatMarkClusterUsed(ctx, first);
            return;
        }
        const uint64_t cb = static_cast<uint64_t>(ctx->SectorsPerCluster) * 512;
        // Rounds up to whole clusters: 10000 bytes in 4096-byte clusters give 3. A folder's size
        // of 0 gives limit 0, which makes WalkClaim follow its chain to the end.
        if (cb) limit = (item->size + cb - 1) / cb;
        if (!folder && item->size > kLargeFile) {
            IScanProgress& p = ProgressOf(ctx);
            // WalkClaim does not look at the abort state, so Stop is disabled while it runs and
            // has to be enabled again before returning.
            p.EnableStop(false);
            ShowPosition(ctx, LoadString(IDS_UPDATING_LARGE_FILES));
            p.ShowSecond(true);
            p.SetSecondPos(0);
            p.SetSecondRange(0, static_cast<int64_t>(limit));
            p.SetSecondStep(1);
            WalkClaim(ctx, first, limit, true);
            p.SetSecondPos(0);
            p.EnableStop(true);
            return;
        }
    }
    WalkClaim(ctx, first, limit, false);
}

// The order matters: the root pass claims the clusters it assigns, and FatAddBrokenFolders then
// considers only clusters whose map byte is still 0. FAT32 keeps its root in a cluster chain,
// FAT12 and FAT16 in a fixed region, hence the two root passes.
void FatAddRootFilesAndBroken(FatEngineContext* ctx) {
    LogStr(ctx, IDS_ADDING_ROOT_ENTRIES);
    if (ctx->FsCode == kFat32) FatFindLostRootChains(ctx);
    else FatAddRootRegionFiles(ctx);
    if (Aborted(ctx)) {
        LogStr(ctx, IDS_PROCESS_ABORTED_BY_USER);
        return;
    }
    LogStr(ctx, IDS_ADDING_BROKEN_ENTRIES);
    FatAddBrokenFolders(ctx);
    if (Aborted(ctx)) LogStr(ctx, IDS_PROCESS_ABORTED_BY_USER);
}

void FatAddRootRegionFiles(FatEngineContext* ctx) {
    // FAT32 volumes have no fixed root region, so there is nothing to read.
    if (ctx->RootDirSectors == 0) return;
    std::vector<uint8_t> buf;
    if (!ReadRootRegion(ctx, buf)) return;
    ForEachDirEntry(ctx, buf, [&](uint32_t off, std::span<const uint8_t> e) {
        uint32_t high = 0;
        if (FatValidateRootEntry(&high, ctx, e, ctx->ClusterLimit) != 1) return true;
        FoundItem item{};
        std::u16string name;
        if (!FatParseDirectoryEntry(off, name, ctx, buf, item, -1, 0, 0)) return true;
        // Folders are not posted here, only given their name in the found list. A file is posted
        // unless its key is already in RootFileStarts, which keeps it from being listed twice.
        if (item.attr & kAttrDirectory) RenameFolder(ctx, item, name);
        else if (!ctx->RootFileStarts.count(RootFileKey(item, name))) PostItem(ctx, item, name);
        return true;
    });
}

void FatFindLostRootChains(FatEngineContext* ctx) {
    // Without a cluster map there are no candidates to go through, so only cluster 2, the usual
    // start of a FAT32 root, is tried, and its items are marked deleted.
    if (ctx->ClusterMap.empty()) {
        FatAddLostRootChain(ctx, 2, 1);
        return;
    }
    const std::string s241 = LoadString(IDS_READING_CLUSTER);
    const std::string s109 = LoadString(IDS_OF);
    const uint64_t end = ClustersToSearch(ctx);
    for (uint64_t i = 2; i < end; ++i) {
        if (i % 32 == 0)
            ShowPosition(ctx, s241 + std::to_string(i) + " " + s109 + " " + std::to_string(ctx->ClusterLimit));
        // The map may be shorter than the search range, so both of its sizes are checked before it
        // is indexed.
        if (Aborted(ctx) || i >= ctx->ClusterMapBytes || i >= ctx->ClusterMap.size()) break;
        // Only byte 1 makes a candidate. The claim made below turns the other clusters of a chain
        // to 2, so if 40 leads to 41 and 42, those two are skipped when the loop reaches them.
        if (ctx->ClusterMap[i] != 1) continue;
        if (ctx->FatMode == FAT_MODE_CONTIGUOUS) {
            // In this mode no FAT chain is followed, so the cluster is judged alone and its
            // entries are posted as deleted.
            FatAddOrphanDirectory(ctx, i, ctx->ClusterLimit, 0, 1);
            continue;
        }
        // Starts nonzero so that a failed read which leaves it alone is not mistaken for 0, a free
        // cluster.
        uint32_t v = 1;
        FatReadEntry(ctx, i, v);
        FatMarkItemClusters(ctx, i, nullptr, 0);
        FatAddLostRootChain(ctx, i, v == 0 ? 1 : 0);
    }
}

// Posts the files of a chain whose first cluster passes the root test. Files from cluster 2 go
// directly under the root, those from another cluster into a "$Root<c>" folder. Folders found on
// the way are only renamed.
void FatAddLostRootChain(FatEngineContext* ctx, uint64_t cluster, int deleted) {
    if (!FatLooksLikeRootDirectory(ctx, cluster)) return;
    uint32_t bytes = 0;
    bool filePosted = false;
    int32_t folderId = 0;
    bool folderMade = false;
    DirWalkRules rules;
    // Past the first cluster only while files turn up (all of them in the
    // Deleted style).
    rules.goOn = [&] { return ctx->DeletedOnly || filePosted; };
    rules.accept = [](const DirCluster& d) { return !StartsWithDotEntry(d.bytes); };  // a subdirectory, not a root
    const auto list = FatFollowChain(bytes, ctx, static_cast<uint32_t>(cluster));
    ForEachDirCluster(ctx, list, rules, [&](const DirCluster& d) {
        const DirEntriesEnd end = ForEachDirEntry(ctx, d.bytes, [&](uint32_t off, std::span<const uint8_t> e) {
            uint32_t high = 0;
            if (FatValidateRootEntry(&high, ctx, e, ctx->ClusterLimit) != 1) return true;
            FoundItem item{};
            std::u16string name;
            if (!FatParseDirectoryEntry(off, name, ctx, d.bytes, item, d.preceding, d.cluster, 0, d.lead)) return true;
            // Must be set before FatMarkItemClusters, which claims just the first cluster of a
            // deleted item instead of following its chain.
            if (deleted) item.flags |= FOUND_FLAG_DELETED;
            if (item.attr & kAttrDirectory) {
                if (high > 2) item.start = high;
                RenameFolder(ctx, item, name);
                return true;
            }
            // Claims come before the duplicate test, so the clusters of a file that is already
            // listed are protected too.
            FatMarkItemClusters(ctx, item.start, &item, 0);
            if (cluster != 2) {
                // The folder is made when the first file turns up, so a chain holding only folders
                // leaves no empty "$Root<c>" behind. If the cluster is already in KnownFolders,
                // that folder is reused.
                if (!folderMade) {
                    if (const FatFolderNode* known = ctx->KnownFolders.Find(cluster))
                        folderId = static_cast<int32_t>(known->value);
                    else folderId = PostOrphanFolder(ctx, cluster, "$Root", deleted != 0);
                    folderMade = true;
                }
                item.parentId = folderId;
            } else if (ctx->RootFileStarts.count(RootFileKey(item, name))) {
                return true;
            }
            PostItem(ctx, item, name);
            // Lets rules.goOn continue to the next cluster; folders and files already listed do
            // not set it.
            filePosted = true;
            return true;
        });
        // Whatever follows the end marker is not part of the directory, so the rest of the chain
        // is not read.
        return !end.endMarker;
    });
}

// One plausible entry could be chance, so it takes two, or one followed directly by a zeroed end.
// A cluster that cannot be read, or starts with a "." entry, fails.
bool FatLooksLikeRootDirectory(FatEngineContext* ctx, uint64_t cluster) {
    std::vector<uint8_t> buf(static_cast<size_t>(ctx->SectorsPerCluster) * 512, 0);
    if (buf.empty()) return false;
    if (!ReadCluster(ctx, cluster, buf)) return false;
    const EntryCount r = CountEntries(ctx, buf, ctx->ClusterLimit, false, false);
    return r.counted >= 2 || (r.counted == 1 && r.endMarker);
}

// Returns 1 when a folder was posted and 0 when the cluster was rejected. The cluster is claimed
// first, so it stays claimed after a rejection.
int FatAddOrphanDirectory(FatEngineContext* ctx, uint64_t cluster, uint64_t highest, int broken, int deleted) {
    ClaimCluster(ctx, cluster);
    std::vector<uint8_t> buf(static_cast<size_t>(ctx->SectorsPerCluster) * 512, 0);
    if (buf.empty()) return 0;
    if (!ReadCluster(ctx, cluster, buf)) return 0;
    const EntryCount r = CountEntries(ctx, buf, highest, true, broken != 0);
    if (r.garbageEarly || r.counted == 0) return 0;
    if (r.counted == 1 && !r.endMarker) return 0;
    if (r.counted <= 2) {
        // The counted entries themselves: a folder's last cluster may begin
        // with the long name of the one entry it holds.
        for (const uint32_t off : r.offsets) {
            FoundItem probe{};
            std::u16string n;
            // The probe is a trial parse whose item is thrown away; putting the counter back
            // returns any id it used up.
            const int32_t savedId = ctx->NextItemId;
            const int ok = FatParseDirectoryEntry(off, n, ctx, buf, probe, -1, cluster, 1);
            ctx->NextItemId = savedId;
            // With so few entries each one is evidence, so a single failed parse rejects the
            // cluster.
            if (!ok) return 0;
        }
    }
    const int32_t folderId = PostOrphanFolder(ctx, cluster, broken ? "$Broken" : "$Root", deleted != 0);
    // A cluster that starts with a "." entry is a subdirectory's: its entries are not posted here.
    if (StartsWithDotEntry(buf)) return 1;
    ForEachDirEntry(ctx, buf, [&](uint32_t off, std::span<const uint8_t>) {
        FoundItem item{};
        // Parent and flag are set before the parse, which therefore has to leave them in place.
        item.parentId = folderId;
        if (deleted) item.flags |= FOUND_FLAG_DELETED;
        std::u16string name;
        if (!FatParseDirectoryEntry(off, name, ctx, buf, item, -1, cluster, 0)) return true;
        if (item.attr & kAttrDirectory) {
            if (!broken) RenameFolder(ctx, item, name);
            return true;
        }
        // Claims only the file's first cluster; unlike FatAddLostRootChain, no chain is followed
        // from here.
        ClaimCluster(ctx, item.start);
        PostItem(ctx, item, name);
        return true;
    });
    return 1;
}

// Tries each cluster still at map byte 0 as a directory fragment, so it has to run after the
// passes that claim clusters. Contiguous mode is left out because the pass needs the FAT to tell
// free clusters from used ones.
void FatAddBrokenFolders(FatEngineContext* ctx) {
    if (ctx->FatMode == FAT_MODE_CONTIGUOUS || ctx->ClusterMap.empty()) return;
    IScanProgress& p = ProgressOf(ctx);
    p.ShowSecond(true);
    p.SetSecondPos(0);
    p.SetSecondRange(0, ctx->ClusterLimit);
    p.SetSecondStep(1);
    const std::string s241 = LoadString(IDS_READING_CLUSTER);
    const std::string s109 = LoadString(IDS_OF);
    const bool lost = IsLostVolumeOfKnownGeometry(ctx);
    const uint64_t cb = static_cast<uint64_t>(ctx->SectorsPerCluster) * 512;
    std::vector<uint8_t> buf;
    HeaderEntry matched;
    const uint64_t end = ClustersToSearch(ctx);
    for (uint64_t i = 2; i < end; ++i) {
        p.StepSecond();
        if (i % 32 == 0)
            ShowPosition(ctx,
                         s241 + " " + std::to_string(i) + " " + s109 + " " + std::to_string(ctx->ClusterLimit) + " ");
        if (Aborted(ctx) || i >= ctx->ClusterMapBytes || i >= ctx->ClusterMap.size()) break;
        if (ctx->ClusterMap[i] != 0) continue;
        uint32_t v = 1;
        FatReadEntry(ctx, i, v);
        const bool freeCluster = v == 0;
        // Used clusters are tried as well as free ones, but only entries from a free cluster are
        // marked deleted.
        if (FatAddOrphanDirectory(ctx, i, ctx->ClusterLimit, 1, freeCluster ? 1 : 0)) continue;
        // File headers are looked for only in free clusters, and only when
        // IsLostVolumeOfKnownGeometry holds.
        if (!freeCluster || !lost || cb == 0) continue;
        buf.assign(cb, 0);
        if (!ReadCluster(ctx, i, buf)) continue;
        FoundItem item{};
        uint8_t skip = 0;
        std::u16string ext;
        // The source's sector, as the probes read it (ClusterToSector counts in them).
        const uint64_t sector = *ctx->ClusterToSector(i);  // i >= 2
        if (FatMatchRawHeader(ctx, buf, ext, &matched, item, sector, i, skip)) {
            // The file is queued with its start cluster rather than posted here.
            ctx->PendingRawFiles.push_back(
                {raw::CutExtension(ext), i, static_cast<uint32_t>(item.size), 0, (item.extra & FOUND_RAW_CUT) != 0});
            if (ctx->RawProbe) ctx->RawProbe->m_strProbeName.clear();
            // Moves to the last cluster of the matched file, and the loop's own increment then
            // passes it: 10000 bytes in 4096-byte clusters at cluster 100 add 2, so the search
            // resumes at 103. The minimum of 1 keeps a size of 0 from wrapping below zero.
            if (skip) i += std::max<uint64_t>(1, (item.size + cb - 1) / cb) - 1;
        }
    }
    p.ShowSecond(false);
}

}  // namespace morvane
