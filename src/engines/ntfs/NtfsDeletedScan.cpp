// Deleted Recovery: every MFT record is read once; deleted files and all
// folders are collected, then each deleted file is posted under the chain of
// folders above it, or under "Lost Folder(s)" when the chain breaks off.
#include <algorithm>
#include <unordered_set>

#include "engines/ntfs/NtfsScanSupport.h"
#include "engines/ntfs/NtfsScans.h"
#include "engines/ntfs/NtfsVolume.h"
#include "res/StringIds.h"
#include "scan/ScanInterfaces.h"

namespace morvane::ntfs {

namespace {

// EntryCount 0 means nothing has been posted yet, so the first post runs the one-time setup.
// MakeDeletedLostRoot tests the same counter because it posts through PostFolder and may come
// first.
FoundHandle DeletedPost(NtfsEngineContext& ctx, FoundItem& item, std::u16string_view name) {
    if (ctx.EntryCount == 0) FirstPostSetup(ctx, ctx.MftRecords());
    return PostItem(ctx, item, name);
}

// Runs once per scan, whichever caller needs the lost folder first. AddFolder registers its id so
// that FindFolder sees it as posted and chains can end there.
void MakeDeletedLostRoot(NtfsEngineContext& ctx) {
    if (ctx.LostRootMade) return;
    ctx.LostRootMade = 1;
    if (ctx.EntryCount == 0) FirstPostSetup(ctx, ctx.MftRecords());
    PostFolder(ctx, kDeletedLostRootId, ctx.RootRecord, kDeletedLostRootId, u"Lost Folder(s)");
    AddFolder(ctx, kDeletedLostRootId, kDeletedLostRootId);
}

// Stands in for a parent that was not collected as a folder. It takes the missing record's number
// as its item id, so children that name that record as parent attach without being changed, and
// later files with the same parent find it already posted.
void PostMissingFolder(NtfsEngineContext& ctx, uint32_t record) {
    MakeDeletedLostRoot(ctx);
    PostFolder(ctx, static_cast<int32_t>(record), kDeletedLostRootId, record, U16("Folder " + std::to_string(record)));
    AddFolder(ctx, record, static_cast<int32_t>(record));
}

// Makes sure the file's parent folder is posted: pushes the chain of
// collected folders up to the root or a posted folder and posts it from the
// top down. The chain is bounded; a cycle of folder records is broken by
// filing its last folder under the lost folders.
void NtfsBuildLostFolders(NtfsEngineContext& ctx, const NtfsDeletedFile& f) {
    std::vector<NtfsDeletedFolder> stack;  // the pushed folders (NtfsFolderStack)
    std::unordered_set<uint32_t> seen;
    uint32_t b = f.ParentRecord;
    // Each pass either pushes a folder not seen before or ends the walk, so one pass per collected
    // folder plus a last one is enough for the longest chain.
    size_t limit = ctx.DeletedFolders.size() + 1;
    while (b != ctx.RootRecord && limit-- > 0) {
        auto it = ctx.DeletedFolderIndex.find(b);
        // The row is pushed as a copy, so giving it another parent below leaves DeletedFolders as
        // collected. Example: a file in 70, 70 in 60, 60 in an uncollected 50 pushes 70 and 60,
        // then posts "Folder 50" for them to hang from.
        if (it != ctx.DeletedFolderIndex.end() && seen.insert(b).second) {
            stack.push_back(ctx.DeletedFolders[it->second]);
            b = stack.back().ParentRecord;
            if (FindFolder(ctx, b)) break;
            continue;
        }
        // A collected folder met a second time is a cycle. With 40 inside 50 and 50 inside 40, the
        // walk pushes 40, then 50, and meets 40 again; 50 goes under the lost folders and 40 stays
        // inside 50.
        if (it != ctx.DeletedFolderIndex.end()) {
            MakeDeletedLostRoot(ctx);
            stack.back().ParentRecord = kDeletedLostRootId;
        } else {
            PostMissingFolder(ctx, b);
        }
        break;
    }
    // Nearest the root first.
    while (!stack.empty()) {
        NtfsDeletedFolder d = std::move(stack.back());
        stack.pop_back();
        if (FindFolder(ctx, d.RecordNumber)) continue;
        FoundItem item{};
        item.attr = FOUND_ATTR_FOLDER;
        // A live folder is posted only to complete a deleted file's path and must not carry the
        // deleted mark.
        item.flags = d.Flags & FOUND_FLAG_DELETED;
        item.itemId = static_cast<int32_t>(d.RecordNumber);
        item.start = d.RecordNumber;
        item.parentId = static_cast<int32_t>(d.ParentRecord);
        SetTime(item.modified, d.Modified);
        SetTime(item.created, d.Created);
        ++ctx.FolderCount;
        DeletedPost(ctx, item, d.Name);
        AddFolder(ctx, d.RecordNumber, static_cast<int32_t>(d.RecordNumber));
    }
}

}  // namespace

void NtfsDeletedSweep(NtfsEngineContext& ctx) {
    LogStageStart(ctx, IDS_CALCULATING_SYSTEM_PARAMETERS);
    IScanProgress& progress = ProgressOf(ctx);
    ShowStage(ctx, Str(IDS_SEARCHING_CRITICAL_INFO));
    uint32_t records = ctx.MftRecords();
    progress.SetMainRange(0, records);
    progress.SetMainStep(1);
    SetBusy(ctx, true);

    // At least 1, because the record's place is divided by it below.
    const uint32_t spc = std::max<uint32_t>(1, ctx.SectorsPerCluster);
    uint8_t rec[kMaxRecordSize];
    NtfsRecordRuns reader(ctx);
    for (uint32_t i = 0; i < records; ++i) {
        progress.StepMain();
        uint64_t second = 0;
        const uint64_t first = NtfsRecordToSector(second, ctx, i);
        if (first == 0) continue;
        if (!reader.Read(i, rec, records) || !NtfsIsFileRecord(rec)) continue;
        uint8_t flags = rec[kRecFlags];
        // Live files are dropped here, but live folders are kept: a deleted file's path may run
        // through them.
        if (flags != kRecordDeletedFile && flags != kRecordDeletedDirectory && flags != kRecordDirectory) continue;
        // $MFT, its mirror and the root folder. The chain walk stops at the root by number, so it
        // needs no row for it.
        if (i == 0 || i == 1 || i == 5) continue;
        // Extension records carry no file of their own.
        if (NtfsIsExtensionRecord(rec)) continue;
        std::u16string name;
        uint32_t parent = 0;
        if (!NtfsReadFileName(ctx, rec, name, parent)) {
            // A deleted file with no name left: under the lost folders, by its number.
            if (!NtfsIsNamelessFile(ctx, rec)) continue;
            name = NamelessFileName(i);
            parent = kDeletedLostRootId;
        }
        // Record 0 is the $MFT itself and cannot be a folder, so such a parent gives no place in
        // the tree.
        if (parent == 0) continue;
        uint64_t modified = 0, created = 0;
        NtfsReadStandardTimes(ctx, rec, modified, created);
        if (flags == kRecordDeletedFile) {
            NtfsAttrLocation loc;
            if (!NtfsFindDataAttribute(loc, rec)) continue;
            // Where the data lies is kept for the $LogFile node.
            const NtfsDataSize data = NtfsReadDataSize(rec, ctx, 0);
            uint64_t size = 0;
            uint8_t status = DATA_PLAIN;
            // A resident value's length is its size, and its status stays plain. Otherwise the
            // recorded size counts; when that is 0, it is worked out from the extension records if
            // an attribute list was seen, else from the runs.
            if (loc.Kind == LOCATION_FILE && loc.Resident) {
                size = NtfsResidentValueLength(rec, loc.Offset);
            } else {
                status = loc.DataStatus;
                size = data.Size;
                if (size == 0) {
                    if (loc.AttrListSeen) size = NtfsSizeFromExtensions(rec, ctx);
                    else if (loc.Offset != 0) size = NtfsSizeFromRunlist(ctx, rec, loc);
                }
            }
            NtfsDeletedFile f;
            f.Size = size;
            f.ParentRecord = parent;
            f.RecordNumber = i;
            f.Name = std::move(name);
            f.Modified = modified;
            f.Created = created;
            f.Flags = status == DATA_COMPRESSED  ? FOUND_FLAG_COMPRESSED
                      : status == DATA_ENCRYPTED ? FOUND_FLAG_ENCRYPTED
                                                 : 0;
            ctx.DeletedFiles.push_back(std::move(f));
            // A file whose size is still 0 is queued for the $LogFile, unless that was already
            // read and gave no extents.
            if (size == 0 && (ctx.LogFileRead != 1 || !ctx.LogFileExtents.empty())) {
                NtfsLogFileRunlist n;
                n.RecordNumber = i;
                n.RecordCluster = static_cast<uint32_t>(first / spc);
                // Where the record lies within the $MFT, in clusters, with the rest in sectors.
                // With 2-sector records and 8 sectors per cluster, record 42 starts at sector 84:
                // VCN 10, sector 4 of that cluster. The product stays below MftSectors, so 32 bits
                // hold it.
                n.RecordVcn = i * ctx.RecordSectors() / spc;
                n.BlockInCluster = static_cast<uint16_t>(i * ctx.RecordSectors() % spc);
                n.DataAttrOffset = data.DataAttrOffset;
                n.MappingPairsOffset = data.DataRunsOffset;
                n.DataStatus = status;
                ctx.LogFileRunlists.push_back(std::move(n));
            }
            ++ctx.FileCount;
        } else {
            NtfsDeletedFolder d;
            d.ParentRecord = parent;
            d.RecordNumber = i;
            d.Name = std::move(name);
            d.Modified = modified;
            d.Created = created;
            d.Flags = flags == kRecordDeletedDirectory ? 1 : 0;
            if (flags == kRecordDeletedDirectory) ++ctx.FolderCount;
            // The index must take the list's size before the push, as that is the row the folder
            // is about to get.
            ctx.DeletedFolderIndex.emplace(i, ctx.DeletedFolders.size());
            ctx.DeletedFolders.push_back(std::move(d));
        }
    }
    // Waits until every record was swept, so all queued files are handled together, and comes
    // before posting, which uses the sizes and SizeFromLog marks.
    if (!ctx.LogFileRunlists.empty()) NtfsLargeFileUpdate(ctx, false);
    LogStageEnd(ctx);
    SetBusy(ctx, false);
}

void NtfsPostDeletedFiles(NtfsEngineContext& ctx) {
    LogStageStart(ctx, IDS_CREATING_DIRECTORY_TREE);
    if (ctx.EntryCount == 0) FirstPostSetup(ctx, ctx.MftRecords());
    // Keeps the counter above 0, so the checks in DeletedPost and MakeDeletedLostRoot do not run
    // the setup again.
    ++ctx.EntryCount;
    // The sweep counted what it collected; from here the counters follow what is posted.
    ctx.FileCount = 0;
    ctx.FolderCount = 1;
    for (size_t i = 0; i < ctx.DeletedFiles.size() && !Aborted(ctx); ++i) {
        const NtfsDeletedFile& f = ctx.DeletedFiles[i];
        // The parent folder has to exist before the file is posted under its id. Nameless files
        // carry the lost folder's id as parent and need no chain.
        if (f.ParentRecord == kDeletedLostRootId) MakeDeletedLostRoot(ctx);
        else if (f.ParentRecord != ctx.RootRecord && !FindFolder(ctx, f.ParentRecord)) NtfsBuildLostFolders(ctx, f);
        FoundItem item{};
        item.attr = FOUND_ATTR_FILE;
        item.flags = static_cast<uint8_t>(f.Flags | FOUND_FLAG_DELETED);
        item.itemId = static_cast<int32_t>(f.RecordNumber);
        item.start = f.RecordNumber;
        item.parentId = static_cast<int32_t>(f.ParentRecord);
        item.size = f.Size;
        SetTime(item.modified, f.Modified);
        SetTime(item.created, f.Created);
        if (f.SizeFromLog) item.extra |= FOUND_NTFS_LOGFILE_RUNS;
        ++ctx.FileCount;
        ctx.TotalBytes += f.Size;
        PostItem(ctx, item, f.Name);
    }
    // Also reached after an abort. The index holds row numbers of DeletedFolders, so both must be
    // emptied together. LogFileRunlists stays, since items marked FOUND_NTFS_LOGFILE_RUNS have
    // their runs there.
    ctx.DeletedFiles.clear();
    ctx.DeletedFolders.clear();
    ctx.DeletedFolderIndex.clear();
    ClearFolders(ctx);
    LogStageEnd(ctx);
}

}  // namespace morvane::ntfs
