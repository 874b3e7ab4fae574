// exFAT directory entry sets and the folder walk: the item an entry set
// describes (the set itself is read by formats/ExfatDirectory.h), the reader
// of a folder's clusters (recursive over live folders), the folder and
// candidate lists, and the pending-ancestor stack of deleted-only passes.
#include <algorithm>
#include <cstring>

#include "engines/exfat/ExfatEngine.h"
#include "platform/ByteReader.h"
#include "scan/ScanInterfaces.h"

namespace morvane::exfat {

namespace {

// Posts a file or folder found by a directory pass, with the counters.
void PostEntry(ExfatEngineContext* ctx, FoundItem& item, std::u16string_view name, bool folder, bool addSize) {
    if (ctx->EntryCount == 0) FirstItemStep(ctx);
    ctx->EntryCount += 1;
    if (folder) {
        ctx->FolderCount += 1;
    } else {
        ctx->FileCount += 1;
    }
    if (addSize) ctx->TotalBytes += item.size;
    SendItem(ctx, item, name);
}

struct FolderRead {
    int32_t parentId = 0;
    bool deletedContent = false;
    bool checks = true;  // the NameLength and empty-name checks (not in the root walk)
};

void ReadFolderClusters(ExfatEngineContext* ctx, const std::vector<uint32_t>& clusters, const FolderRead& how);

// What a pass does with one entry set of a folder being read.
void HandleSet(ExfatEngineContext* ctx, EntrySet& set, uint32_t cluster, uint32_t nextCluster, size_t pos,
               const FolderRead& how) {
    FoundItem& item = set.item;
    const bool deleted = set.deletedEntry || how.deletedContent;
    item.parentId = how.parentId;
    if (deleted) item.flags |= FOUND_FLAG_DELETED;
    const std::u16string name = set.Name();
    const bool folder = (item.attr & FOUND_ATTR_FOLDER) != 0;
    const bool deletedOnly = ctx->DeletedOnly != 0;
    const uint32_t entryOffset = (set.deletedEntry || how.deletedContent) ? static_cast<uint32_t>(pos) : 0;
    auto queueCandidate = [&] {
        const uint64_t first = item.start;
        if (ExfatIsKnownFolder(ctx, first) || ExfatIsCandidate(ctx, first)) return;
        ExfatDirCandidate c;
        c.FirstCluster = first;
        c.ParentId = item.parentId;
        c.ItemId = item.itemId;
        c.EntryOffset = entryOffset;
        c.DirCluster = cluster;
        c.NextDirCluster = nextCluster;
        ExfatAppendCandidate(ctx, c);
    };

    if (!folder) {
        if (!deleted) {
            if (!deletedOnly) PostEntry(ctx, item, name, false, true);
            return;
        }
        if (deletedOnly) {
            if (ctx->EntryCount == 0) FirstItemStep(ctx);
            ExfatPostPendingFolders(ctx);
        }
        PostEntry(ctx, item, name, false, true);
        return;
    }
    if (!deleted) {
        const uint64_t first = item.start;
        // A folder already read (cross-linked directories) is not read again:
        // that would never end.
        const bool alreadyRead = ExfatIsKnownFolder(ctx, first);
        ctx->FolderList.Append(first, item.itemId);
        const bool contiguous = (item.flags & FOUND_FLAG_FAT_CHAIN) == 0;
        if (!deletedOnly) {
            ExfatDropCandidate(ctx, first);
            PostEntry(ctx, item, name, true, false);
            if (!alreadyRead) ExfatParseDirectoryClusters(ctx, contiguous ? 1 : 0, item.itemId, first, 0, item.size);
        } else {
            ExfatPushPendingFolder(ctx, item, name);
            if (!alreadyRead) ExfatParseDirectoryClusters(ctx, contiguous ? 1 : 0, item.itemId, first, 0, item.size);
            ExfatPopPendingFolder(ctx);
        }
        return;
    }
    if (!deletedOnly) {
        queueCandidate();
        return;
    }
    if (ctx->EntryCount == 0) FirstItemStep(ctx);
    ExfatPostPendingFolders(ctx);
    PostEntry(ctx, item, name, true, true);
    if (ctx->MarkClusterMap) ExfatMarkClusterMap(item.start, item, ctx);
    queueCandidate();
}

// Scans the sets that start in the first cluster of the window, from
// startPos; a set may run on into the second cluster. A set that rests on a
// sector that could not be read is passed over. Returns where the scan
// stopped (at or past the first cluster's end).
size_t ScanFolderCluster(ExfatEngineContext* ctx, const DirectoryWindow& window, size_t startPos,
                         const FolderRead& how) {
    const std::span<const uint8_t> bytes(window.bytes);
    return exfatdir::WalkEntrySets(bytes, window.clusterBytes, startPos, [&](size_t pos) {
        if (Aborted(ctx)) return window.clusterBytes;
        EntrySet set = ReadEntrySet(bytes, pos);
        if (!window.SetRead(set, pos)) return set.endPos;
        set.item.itemId = ctx->TakeItemId();
        ExfatNoteValidLength(ctx, set, set.item.itemId);
        if (how.checks) {
            if (set.haveStream && set.stream.nameLength == 0) return set.streamPos + 16;
            if (set.NameStartsWithTwoZeros()) return set.endPos - 16;
        }
        HandleSet(ctx, set, window.cluster, window.nextCluster, pos, how);
        return set.endPos;
    });
}

void ReadFolderClusters(ExfatEngineContext* ctx, const std::vector<uint32_t>& clusters, const FolderRead& how) {
    if (ctx->WalkDepth >= kMaxFolderDepth) {
        Log(ctx, "Folder nesting deeper than " + std::to_string(kMaxFolderDepth) + " levels is not read further.");
        return;
    }
    ++ctx->WalkDepth;
    ForEachDirectoryWindow(ctx, clusters, [&](const DirectoryWindow& window, size_t startPos) {
        return ScanFolderCluster(ctx, window, startPos, how);
    });
    // A deleted folder read from its first cluster alone: a set across that
    // cluster's end is read once the cluster with its rest is known (the
    // lost folder posting).
    if (how.deletedContent && clusters.size() == 1 && !Aborted(ctx)) {
        std::vector<uint8_t> bytes;
        if (ReadClusterSpan(ctx, clusters[0], bytes) && ExfatOpenSetAt(bytes))
            ctx->OpenFolderEnds.emplace_back(clusters[0], how.parentId);
    }
    --ctx->WalkDepth;
}

}  // namespace

// ------------------------------------------------------------------ entry sets

EntrySet ReadEntrySet(std::span<const uint8_t> buf, size_t pos) {
    EntrySet s;
    static_cast<exfatdir::EntrySet&>(s) = exfatdir::ReadEntrySet(buf, pos);
    if (!s.started) return s;
    const exfatdir::FileEntry& f = s.file;
    s.item.attr = static_cast<uint8_t>(f.attributes);
    ExfatStoreItemTime(s.item.created, f.createTime, f.create10ms, f.createUtcOffset);
    ExfatStoreItemTime(s.item.modified, f.modifiedTime, f.modified10ms, f.modifiedUtcOffset);
    if (s.haveStream) {
        if (s.stream.flags != (exfatdir::kAllocationPossible | exfatdir::kNoFatChain))
            s.item.flags = static_cast<uint8_t>(s.item.flags | FOUND_FLAG_FAT_CHAIN);
        // The file system's size: past the valid data length the file reads
        // as zeros (ExfatNoteValidLength keeps where that starts).
        s.item.size = s.stream.dataLength;
        s.item.start = s.stream.firstCluster;
    }
    return s;
}

void ExfatNoteValidLength(ExfatEngineContext* ctx, const exfatdir::EntrySet& set, int32_t itemId) {
    if (!set.haveStream || set.file.IsDirectory()) return;
    if (set.stream.validDataLength < set.stream.dataLength) ctx->ValidLengths[itemId] = set.stream.validDataLength;
}

int ExfatParseEntrySet(FoundItem& item, uint32_t offset, ExfatEngineContext* ctx, std::span<const uint8_t> buffer,
                       std::u16string& name) {
    EntrySet s = ReadEntrySet(buffer, offset);
    if (!s.started || !s.haveStream || s.stream.nameLength == 0) return 0;
    item.attr = s.item.attr;
    std::memcpy(item.modified, s.item.modified, 8);
    std::memcpy(item.created, s.item.created, 8);
    item.flags = static_cast<uint8_t>((item.flags & ~FOUND_FLAG_FAT_CHAIN) | (s.item.flags & FOUND_FLAG_FAT_CHAIN));
    item.size = s.item.size;
    item.start = s.item.start;
    item.itemId = ctx->TakeItemId();
    ExfatNoteValidLength(ctx, s, item.itemId);
    item.typeParentId = 0;
    item.view = 0;
    name = s.Name();
    return (s.nameBuf[0] != 0 || s.nameBuf[1] != 0) ? 1 : 0;
}

// ------------------------------------------------------------------ lists

bool ExfatIsKnownFolder(const ExfatEngineContext* ctx, uint64_t firstCluster) {
    return ctx->FolderList.Contains(firstCluster);
}

bool ExfatIsCandidate(const ExfatEngineContext* ctx, uint64_t firstCluster) {
    return ctx->CandidateList.Contains(firstCluster);
}

int ExfatDropCandidate(ExfatEngineContext* ctx, uint64_t firstCluster) {
    return ctx->CandidateList.Drop(firstCluster) ? 1 : 0;
}

void ExfatAppendCandidate(ExfatEngineContext* ctx, const ExfatDirCandidate& candidate) {
    ctx->CandidateList.Append(candidate);
}

// ------------------------------------------------------------------ pending ancestors

void ExfatPushPendingFolder(ExfatEngineContext* ctx, const FoundItem& item, std::u16string_view name) {
    ExfatPendingFolder f;
    f.Item.size = item.size;
    f.Item.start = item.start;
    f.Item.parentId = item.parentId;
    f.Item.itemId = item.itemId;
    f.Item.attr = item.attr;
    std::memcpy(f.Item.modified, item.modified, 8);
    std::memcpy(f.Item.created, item.created, 8);
    f.Item.flags = item.flags;
    f.Item.check = item.check;
    f.Name = std::u16string(name.substr(0, 260));
    ctx->PendingFolders.push_back(std::move(f));
}

void ExfatPopPendingFolder(ExfatEngineContext* ctx) {
    if (!ctx->PendingFolders.empty()) ctx->PendingFolders.pop_back();
}

void ExfatPostPendingFolders(ExfatEngineContext* ctx) {
    if (ctx->PendingFolders.empty()) return;
    if (ctx->EntryCount == 0) FirstItemStep(ctx);
    for (auto& f : ctx->PendingFolders) {
        ctx->EntryCount += 1;
        ctx->FolderCount += 1;
        SendItem(ctx, f.Item, f.Name);
        ProgressOf(ctx).StepMain();
        if (ctx->MarkClusterMap) ExfatMarkClusterMap(f.Item.start, f.Item, ctx);
    }
    ctx->PendingFolders.clear();
}

// ------------------------------------------------------------------ folder reads

void DirectoryWindow::Assemble(const std::vector<uint8_t>& first, const std::optional<SpanRead>& firstRead,
                               const std::vector<uint8_t>& next, const std::optional<SpanRead>& nextRead) {
    bytes.assign(first.begin(), first.end());
    clusterBytes = first.size();
    sectorRead.clear();
    auto mark = [this](size_t sectors, const std::optional<SpanRead>& read) {
        for (size_t i = 0; i < sectors; ++i) sectorRead.push_back(read && read->UnitRead(i));
    };
    mark(first.size() / kSector, firstRead);
    if (!nextRead) return;
    bytes.insert(bytes.end(), next.begin(), next.end());
    mark(next.size() / kSector, nextRead);
}

bool DirectoryWindow::SetRead(const exfatdir::EntrySet& set, size_t pos) const {
    if (!set.started) return false;
    const size_t end = set.ReadEnd(bytes.size());
    for (size_t s = pos / kSector; s < sectorRead.size() && s * kSector < end; ++s)
        if (!sectorRead[s]) return false;
    return true;
}

namespace {

// Some sector of the cluster was read.
bool AnyRead(const std::optional<SpanRead>& read) { return read && read->FailedSectors() < read->Units(); }

// Clusters a folder read cluster by cluster is joined to at most (exFAT
// folders never exceed 256 MiB: 8 192 clusters of 32 KiB), and lost folder
// candidates looked at for each join.
constexpr size_t kMaxJoinedClusters = 8192;
constexpr size_t kMaxCandidatesLooked = 4096;

}  // namespace

void ForEachDirectoryWindow(ExfatEngineContext* ctx, const std::vector<uint32_t>& listed,
                            const std::function<size_t(const DirectoryWindow&, size_t)>& scan,
                            const std::function<std::optional<uint32_t>(uint32_t, std::span<const uint8_t>)>& extend,
                            size_t firstStart) {
    std::vector<uint32_t> clusters = listed;
    // Entry sets may cross from one cluster of a directory into the next:
    // each cluster is scanned with the next one behind it, and the next scan
    // starts where the last set ended. A cluster that cannot be read at all
    // is not scanned; sectors that cannot be read are zeros, and the scan
    // takes no set that rests on one.
    std::vector<uint8_t> current, next;
    std::optional<SpanRead> currentRead, nextRead;
    DirectoryWindow window;
    size_t carry = firstStart;
    for (size_t i = 0; i < clusters.size(); ++i) {
        if (Aborted(ctx)) break;
        if (i == 0) currentRead = ReadClusterSpan(ctx, clusters[0], current);
        // The folder's clusters joined where the last one ends inside a set
        // (a folder read cluster by cluster, each found on its own).
        if (extend && i + 1 == clusters.size() && AnyRead(currentRead) && clusters.size() < kMaxJoinedClusters)
            if (const std::optional<uint32_t> more = extend(clusters[i], current)) clusters.push_back(*more);
        const uint32_t nextCluster = i + 1 < clusters.size() ? clusters[i + 1] : 0;
        nextRead = nextCluster != 0 ? ReadClusterSpan(ctx, nextCluster, next) : std::nullopt;
        if (AnyRead(currentRead)) {
            window.Assemble(current, currentRead, next, nextRead);
            window.cluster = clusters[i];
            window.nextCluster = nextCluster;
            const size_t end = scan(window, carry);
            carry = end > window.clusterBytes ? std::min(end - window.clusterBytes, window.clusterBytes) : 0;
        } else {
            carry = 0;
        }
        ProgressOf(ctx).StepMain();
        current.swap(next);
        currentRead = nextRead;
    }
}

std::optional<size_t> ExfatOpenSetAt(std::span<const uint8_t> bytes) {
    std::optional<size_t> open;
    for (size_t pos = 0; pos + exfatdir::kEntrySize <= bytes.size(); pos += exfatdir::kEntrySize) {
        if (!exfatdir::IsFile(bytes[pos])) continue;
        const size_t count = bytes[pos + 1];
        if (count >= 2 && count <= 18 && pos + (count + 1) * exfatdir::kEntrySize > bytes.size()) open = pos;
    }
    return open;
}

std::optional<uint32_t> ExfatSetContinuation(ExfatEngineContext* ctx, uint32_t cluster,
                                             std::span<const uint8_t> bytes) {
    // The last file entry whose set runs past the cluster's end.
    const std::optional<size_t> open = ExfatOpenSetAt(bytes);
    if (!open) return std::nullopt;
    const std::span<const uint8_t> head = bytes.subspan(*open);
    const size_t setBytes = (size_t{bytes[*open + 1]} + 1) * exfatdir::kEntrySize;
    std::vector<uint8_t> joined, next;
    size_t looked = 0;
    for (const ExfatDirCandidate& c : ctx->CandidateList.Nodes()) {
        if (looked++ >= kMaxCandidatesLooked || Aborted(ctx)) break;
        if (c.Dropped || c.FirstCluster == cluster || c.FirstCluster > UINT32_MAX ||
            ExfatIsKnownFolder(ctx, c.FirstCluster))
            continue;
        const std::optional<SpanRead> read = ReadClusterSpan(ctx, c.FirstCluster, next);
        if (!read || !read->UnitRead(0) || next.size() + head.size() < setBytes) continue;
        const uint8_t first = next[0];
        if (!exfatdir::IsStream(first) && !exfatdir::IsName(first)) continue;
        joined.assign(head.begin(), head.end());
        joined.insert(joined.end(), next.begin(), next.begin() + static_cast<std::ptrdiff_t>(setBytes - head.size()));
        const exfatdir::EntrySet set = exfatdir::ReadEntrySet(joined, 0);
        if (set.checksumOk && set.haveStream && set.AllSecondaries()) return static_cast<uint32_t>(c.FirstCluster);
    }
    return std::nullopt;
}

std::optional<SpanRead> ReadClusterSpan(ExfatEngineContext* ctx, uint64_t cluster, std::vector<uint8_t>& buffer) {
    const uint32_t spc = std::clamp<uint32_t>(ctx->SectorsPerCluster, 1, kMaxSectorsPerCluster);
    buffer.assign(static_cast<size_t>(spc) * kSector, 0);
    if (cluster < 2 || cluster > static_cast<uint64_t>(ctx->ClusterCount) + 1) return std::nullopt;
    const std::optional<uint64_t> first = ctx->ClusterToSector(cluster);
    if (!first) return std::nullopt;
    return ctx->ReadSpan(*first, spc, buffer.data(), 1);
}

bool ReadCluster(ExfatEngineContext* ctx, uint64_t cluster, std::vector<uint8_t>& buffer) {
    const std::optional<SpanRead> read = ReadClusterSpan(ctx, cluster, buffer);
    return read && read->Whole();
}

void ExfatWalkDirectory(ExfatEngineContext* ctx, uint64_t rootCluster) {
    uint32_t bytes = 0;
    const std::vector<uint32_t> clusters = ExfatFollowChain(rootCluster, ctx, bytes);
    // The root is a live folder: no later pass takes its clusters for a lost
    // one (they look free where the allocation bitmap could not be read).
    ctx->FolderList.Append(rootCluster, 0);
    FolderRead how;
    how.parentId = 0;
    how.deletedContent = false;
    how.checks = false;
    ReadFolderClusters(ctx, clusters, how);
}

void ExfatParseDirectoryClusters(ExfatEngineContext* ctx, int contiguous, int32_t parentId, uint64_t firstCluster,
                                 int deletedContent, uint64_t size) {
    std::vector<uint32_t> clusters;
    if (deletedContent) {
        if (firstCluster <= UINT32_MAX) clusters.push_back(static_cast<uint32_t>(firstCluster));
    } else if (contiguous) {
        // A directory without a FAT chain holds its size in consecutive
        // clusters; all of them carry entries, not only the first.
        // exFAT directories never exceed 256 MiB.
        uint32_t bytes = 0;
        clusters = ExfatGetFileClusters(bytes, ctx, firstCluster, std::min<uint64_t>(size, 256u << 20), 1);
        if (clusters.empty() && firstCluster <= UINT32_MAX) clusters.push_back(static_cast<uint32_t>(firstCluster));
    } else {
        uint32_t bytes = 0;
        clusters = ExfatFollowChain(firstCluster, ctx, bytes);
    }
    FolderRead how;
    how.parentId = parentId;
    how.deletedContent = deletedContent != 0;
    how.checks = true;
    ReadFolderClusters(ctx, clusters, how);
}

}  // namespace morvane::exfat
