/*
 * Gives the NTFS scans one path for handing found items to the sink, so that counters, progress
 * and status move together. FirstPostSetup has to run before any posting, since it sets the
 * counters back to the root alone. PostFolder goes through PostItem, and the folder list and its
 * index are filled and cleared together.
 */
#include "engines/ntfs/NtfsScanSupport.h"

#include <clocale>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/EngineDispatch.h"
#include "scan/ScanInterfaces.h"

namespace morvane::ntfs {

const std::string& Str(unsigned id) { return LoadString(id); }

void FirstPostSetup(NtfsEngineContext& ctx, int64_t range, bool setPos) {
    IScanProgress& p = ProgressOf(ctx);
    p.SetMainRange(0, range);
    p.SetMainStep(1);
    if (setPos) p.SetMainPos(0);
    ctx.EntryCount = 1;
    ctx.FolderCount = 1;
    ctx.Sink->NewRoot(5);  // the NTFS root item
    ctx.UpdateStatus();
}

FoundHandle PostItem(NtfsEngineContext& ctx, FoundItem& item, std::u16string_view name) {
    ++ctx.EntryCount;
    const FoundHandle h = ctx.Sink->File(item, name);
    IScanProgress& p = ProgressOf(ctx);
    p.StepMain();
    ctx.UpdateStatus();
    ctx.ShowEntryCount();
    return h;
}

FoundHandle PostFolder(NtfsEngineContext& ctx, int32_t itemId, int32_t parentId, uint64_t start,
                       std::u16string_view name) {
    FoundItem item{};
    item.attr = FOUND_ATTR_FOLDER;
    item.itemId = itemId;
    item.parentId = parentId;
    item.start = start;
    // Only the folder count is raised here: PostItem adds the entry, and raising EntryCount too
    // would count the folder twice.
    ++ctx.FolderCount;
    return PostItem(ctx, item, name);
}

void SetTime(uint8_t (&field)[8], uint64_t filetime) { std::memcpy(field, &filetime, 8); }

std::u16string U16(std::string_view utf8) { return Utf8ToUtf16(utf8); }

std::u16string NamelessFileName(uint32_t record) { return U16(Str(IDS_FILE) + " " + std::to_string(record)); }

void AddFolder(NtfsEngineContext& ctx, uint32_t record, int32_t itemId) {
    // The list keeps duplicates: record 40 added with ids 0, 7 and 9 leaves three rows, while the
    // index goes from 0 to 7 and stays there.
    ctx.FolderList.push_back({record, itemId});
    auto it = ctx.FolderIndex.find(record);
    // The first node with a non-zero id answers for the record.
    if (it == ctx.FolderIndex.end()) ctx.FolderIndex.emplace(record, itemId);
    else if (it->second == 0) it->second = itemId;
}

// A non-null result may still point to id 0, and ClearFolders leaves it dangling.
const int32_t* FindFolder(const NtfsEngineContext& ctx, uint32_t record) {
    auto it = ctx.FolderIndex.find(record);
    return it == ctx.FolderIndex.end() ? nullptr : &it->second;
}

void ClearFolders(NtfsEngineContext& ctx) {
    ctx.FolderList.clear();
    ctx.FolderIndex.clear();
}

}  // namespace morvane::ntfs
