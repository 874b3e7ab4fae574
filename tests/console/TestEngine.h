#pragma once
// A test engine for the scan worker: files a binary tree of folders and then
// files under them, through the same filing call the real engines use. It
// keeps its counters in the FAT engine's context (the worker allocates that
// context for FAT volumes). Optionally it stops halfway and waits for Stop.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "app/AppState.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatEngineContext.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundFiling.h"
#include "scan/ScanInterfaces.h"

namespace morvane::test {

struct TestEngine {
    static inline int folders = 1000;
    static inline int files = 99000;
    static inline int pauseAt = -1;                  // files filed before waiting for Stop (-1: never)
    static inline std::atomic<int> filed{0};         // files filed so far
    static inline std::atomic<bool> waiting{false};  // waiting at pauseAt

    static void Allocate(AppState& app) {
        app.m_pFatEngine = ContextPtr<FatEngineContext>(FatAllocateContext(), &FatDeleteContext);
    }
    static void Free(AppState& app) { app.m_pFatEngine.reset(); }
    static int Init(AppState&, int) { return 1; }

    static std::u16string FileName(int i) {
        switch (i % 3) {
        case 0: return u"notes" + Num(i) + u".txt";
        case 1: return u"photo" + Num(i) + u".jpg";
        default: return u"Report" + Num(i) + u".DOC";
        }
    }
    static std::u16string Num(int i) {
        std::u16string s;
        for (char c : std::to_string(i)) s.push_back(static_cast<char16_t>(c));
        return s;
    }

    static int Quick(AppState& app, int) {
        FatEngineContext& ctx = *app.m_pFatEngine;
        IScanProgress* progress = CurrentScanProgress(app);
        if (progress) {
            progress->SetMainRange(0, folders + files);
            progress->SetText(IDC_SCAN_TEXT_1, "Searching files and folders...");
        }
        UpdateFoundTree(app);
        EngineCounters counters;
        auto publish = [&] {
            counters.foundFiles = ctx.FileCount;
            counters.foundFolders = ctx.FolderCount;
            counters.foundBytes = ctx.TotalBytes;
            counters.foundEntries = ctx.EntryCount;
            UpdateStatusLine(app, 0, counters);
        };
        for (int i = 0; i < folders; ++i) {
            FoundItem r{};
            r.itemId = i + 1;
            r.parentId = i == 0 ? 0 : (i + 1) / 2;
            r.attr = FOUND_ATTR_FOLDER;
            if (i % 7 == 3) r.flags = FOUND_FLAG_DELETED;
            PostFoundItem(app, r, u"Folder" + Num(i + 1));
            ++ctx.FolderCount;
            ++ctx.EntryCount;
        }
        for (int i = 0; i < files; ++i) {
            if (app.m_bAbort) break;
            if (i == pauseAt) {
                waiting = true;
                publish();
                for (int t = 0; t < 20000 && !app.m_bAbort; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                waiting = false;
                if (app.m_bAbort) break;
            }
            FoundItem r{};
            r.itemId = folders + 1 + i;
            r.parentId = 1 + i % folders;
            r.attr = FOUND_ATTR_FILE;
            r.size = 1000 + static_cast<uint64_t>(i % 5) * 512;
            // DOS date 2012-07-04 09:05:00 in the high half, time in the low.
            const uint32_t date = ((2012 - 1980) << 9) | (7 << 5) | 4;
            const uint32_t time = (9 << 11) | (5 << 5);
            StoreU32(r.modified, time);
            StoreU32(r.modified + 4, date);
            if (i % 10 == 9) r.flags = FOUND_FLAG_DELETED;
            PostFoundItem(app, r, FileName(i));
            ++ctx.FileCount;
            ++ctx.EntryCount;
            ctx.TotalBytes += r.size;
            filed = i + 1;
            if (progress && i % 1000 == 0) progress->SetMainPos(folders + i);
            if (i % 5000 == 0) publish();
        }
        publish();
        return 1;
    }
    static bool Counters(const AppState& app, EngineCounters& out) {
        const FatEngineContext* c = app.m_pFatEngine.get();
        if (!c) return false;
        out.foundBytes = c->TotalBytes;
        out.foundFiles = c->FileCount;
        out.foundFolders = c->FolderCount;
        out.foundEntries = c->EntryCount;
        return true;
    }
    static void Register() {
        filed = 0;
        waiting = false;
        EngineEntries e;
        e.AllocateContext = Allocate;
        e.FreeContext = Free;
        e.InitContext = Init;
        e.QuickScan = Quick;
        e.GetCounters = Counters;
        UnregisterAllEngines();
        RegisterEngine(EngineKind::Fat, e);
    }
};

}  // namespace morvane::test
