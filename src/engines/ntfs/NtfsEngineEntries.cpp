// Wrappers that the scan worker calls through its engine table.
#include "engines/ntfs/NtfsEngineEntries.h"

#include "app/AppState.h"
#include "engines/ntfs/NtfsScans.h"
#include "engines/ntfs/NtfsVolume.h"

namespace morvane {

namespace {

// Fills a table of plain functions that drive the NTFS engine through the context held in
// AppState. AllocateContext must come first, since the init, scan and counter entries return 0 or
// false without a context. FreeContext ends the context's life.
void DeleteContext(NtfsEngineContext* ctx) {
    if (!ctx) return;
    ntfs::NtfsFreeContext(*ctx);
    delete ctx;
}

void AllocateContext(AppState& app) {
    app.m_pNtfsEngine = ContextPtr<NtfsEngineContext>(new NtfsEngineContext{}, &DeleteContext);
    // The context keeps a bare pointer back to its owner, so it must not outlive app.
    app.m_pNtfsEngine->App = &app;
}

void FreeContext(AppState& app) {
    // The deleter and the context's destructor call NtfsFreeContext again, so it must tolerate
    // repeated calls on one context.
    if (app.m_pNtfsEngine) ntfs::NtfsFreeContext(*app.m_pNtfsEngine);
    app.m_pNtfsEngine.reset();
}

int InitContext(AppState& app, int fromImage) {
    if (!app.m_pNtfsEngine) return 0;
    ntfs::NtfsInitContext(*app.m_pNtfsEngine, fromImage);
    return 1;
}

int QuickScan(AppState& app, int deletedOnly) {
    if (!app.m_pNtfsEngine) return 0;
    // Passes on the scan's own result, whereas AdvancedScan and RawScan return 1 whenever a
    // context exists.
    return ntfs::NtfsQuickScan(*app.m_pNtfsEngine, deletedOnly);
}

int AdvancedScan(AppState& app, int) {
    if (!app.m_pNtfsEngine) return 0;
    ntfs::NtfsAdvancedScan(*app.m_pNtfsEngine);
    return 1;
}

int RawScan(AppState& app) {
    if (!app.m_pNtfsEngine) return 0;
    ntfs::NtfsRawScan(*app.m_pNtfsEngine);
    return 1;
}

bool GetCounters(const AppState& app, EngineCounters& out) {
    const NtfsEngineContext* ctx = app.m_pNtfsEngine.get();
    // On false, out is left untouched.
    if (!ctx) return false;
    out.foundBytes = ctx->TotalBytes;
    out.foundFiles = ctx->FileCount;
    out.foundFolders = ctx->FolderCount;
    out.foundEntries = ctx->ItemCount;
    return true;
}

}  // namespace

NtfsEngineContext* NtfsContextOf(AppState& app) { return app.m_pNtfsEngine.get(); }

const EngineEntries& NtfsEngineEntries() {
    // Built once, on the first call; later calls return the same table.
    static const EngineEntries entries = [] {
        EngineEntries e;
        e.AllocateContext = &AllocateContext;
        e.FreeContext = &FreeContext;
        e.InitContext = &InitContext;
        e.QuickScan = &QuickScan;
        e.AdvancedScan = &AdvancedScan;
        e.RawScan = &RawScan;
        e.GetCounters = &GetCounters;
        return e;
    }();
    return entries;
}

}  // namespace morvane
