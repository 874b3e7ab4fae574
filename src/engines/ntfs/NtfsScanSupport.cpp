#include "engines/ntfs/NtfsScanSupport.h"

#include <clocale>
#include <cstdio>
#include <ctime>

#include "app/AppState.h"
#include "platform/Text.h"
#include "res/StringTable.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundFiling.h"
#include "scan/ScanInterfaces.h"

namespace morvane::ntfs {

namespace {

NullScanProgress g_noProgress;

}  // namespace

IScanProgress& ProgressOf(NtfsEngineContext& ctx) {
    if (ctx.ScanDialog) return *ctx.ScanDialog;
    if (ctx.App) {
        if (IScanProgress* p = CurrentScanProgress(*ctx.App)) return *p;
    }
    return g_noProgress;
}

IQuestionSink* QuestionsOf(NtfsEngineContext& ctx) {
    if (ctx.Questions) return ctx.Questions;
    return ctx.App ? CurrentQuestionSink(*ctx.App) : nullptr;
}

bool Aborted(const NtfsEngineContext& ctx) { return ctx.App && ctx.App->m_bAbort.load() != 0; }

const std::string& Str(unsigned id) { return LoadString(id); }

std::string LogTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Month names in English whatever the locale: the log is read by support.
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char buf[64];
    std::snprintf(buf, sizeof buf, " %s %02d %04d , %02d:%02d %s", kMonths[local.tm_mon % 12],
                  local.tm_mday, local.tm_year + 1900, hour12, local.tm_min,
                  local.tm_hour < 12 ? "AM" : "PM");
    return buf;
}

void Log(NtfsEngineContext& ctx, std::string_view text, bool heading) {
    if (ctx.App) ctx.App->AddLog(text, heading);
}

void LogStageStart(NtfsEngineContext& ctx, unsigned titleId) {
    Log(ctx, Str(titleId), true);
    Log(ctx, Str(222));
    Log(ctx, Str(223) + LogTime());
}

void LogStageEnd(NtfsEngineContext& ctx) {
    if (Aborted(ctx)) {
        Log(ctx, Str(235));
        Log(ctx, Str(236) + LogTime());
    } else {
        Log(ctx, Str(231));
        Log(ctx, Str(232) + LogTime());
    }
}

void SetBusy(NtfsEngineContext& ctx, bool busy) {
    ProgressOf(ctx).EnableStop(!busy);
    if (ctx.App) ctx.App->m_bBusy = busy ? 1 : 0;
}

void UpdateStatus(NtfsEngineContext& ctx) {
    if (!ctx.App) return;
    EngineCounters c;
    c.foundBytes = ctx.TotalBytes;
    c.foundFiles = ctx.FileCount;
    c.foundFolders = ctx.FolderCount;
    c.foundEntries = ctx.ItemCount;
    UpdateStatusLine(*ctx.App, 0, c);
}

void FirstPostSetup(NtfsEngineContext& ctx, int64_t range, bool setPos) {
    IScanProgress& p = ProgressOf(ctx);
    p.SetMainRange(0, range);
    p.SetMainStep(1);
    if (setPos) p.SetMainPos(0);
    ctx.ItemCount = 1;
    ctx.FolderCount = 1;
    if (ctx.App) UpdateFoundTree(*ctx.App);
    UpdateStatus(ctx);
}

FoundHandle PostItem(NtfsEngineContext& ctx, FoundItem& item, std::u16string_view name) {
    ++ctx.ItemCount;
    FoundHandle h = kNoFound;
    if (ctx.App) h = PostFoundItem(*ctx.App, item, name);
    IScanProgress& p = ProgressOf(ctx);
    p.StepMain();
    UpdateStatus(ctx);
    p.SetText(1214, std::to_string(ctx.ItemCount) + " " + Str(116));
    return h;
}

FoundHandle PostFolder(NtfsEngineContext& ctx, int32_t itemId, int32_t parentId, uint64_t start,
                       std::u16string_view name) {
    FoundItem item{};
    item.attr = FOUND_ATTR_FOLDER;
    item.itemId = itemId;
    item.parentId = parentId;
    item.start = start;
    ++ctx.FolderCount;
    return PostItem(ctx, item, name);
}

void SetTime(uint8_t (&field)[8], uint64_t filetime) { std::memcpy(field, &filetime, 8); }

std::u16string U16(std::string_view utf8) { return Utf8ToUtf16(utf8); }

void AddFolder(NtfsEngineContext& ctx, uint32_t record, int32_t itemId) {
    ctx.FolderList.push_back({record, itemId});
    auto it = ctx.FolderIndex.find(record);
    // The first node with a non-zero id answers for the record.
    if (it == ctx.FolderIndex.end()) ctx.FolderIndex.emplace(record, itemId);
    else if (it->second == 0) it->second = itemId;
}

const int32_t* FindFolder(const NtfsEngineContext& ctx, uint32_t record) {
    auto it = ctx.FolderIndex.find(record);
    return it == ctx.FolderIndex.end() ? nullptr : &it->second;
}

void ClearFolders(NtfsEngineContext& ctx) {
    ctx.FolderList.clear();
    ctx.FolderIndex.clear();
}

}  // namespace morvane::ntfs
