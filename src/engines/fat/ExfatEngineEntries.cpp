// Wrappers that the scan worker calls through its engine table.
#include "engines/fat/ExfatEngineEntries.h"

#include "app/AppState.h"
#include "engines/fat/ExfatEngine.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundFiling.h"

namespace morvane {

namespace {

// Deleter handed to ContextPtr: the engine releases what the context holds first, because after
// delete nothing could reach it.
void DeleteContext(ExfatEngineContext* ctx) {
    if (!ctx) return;
    exfat::ExfatFreeContext(ctx);
    delete ctx;
}

void AllocateContext(AppState& app) {
    // The braces value-initialize the context, so fields not set below start from zero or their
    // own defaults.
    app.m_pExfatEngine = ContextPtr<ExfatEngineContext>(new ExfatEngineContext{}, &DeleteContext);
    ExfatEngineContext* ctx = app.m_pExfatEngine.get();
    // These pointers are fetched once, here, and the context does not own them: what they point at
    // has to outlive it.
    ctx->App = &app;
    ctx->Console = &FoundListOf(app);
    ctx->ScanDialog = CurrentScanProgress(app);
    ctx->Questions = CurrentQuestionSink(app);
}

void FreeContext(AppState& app) {
    // The reset below runs DeleteContext, which calls ExfatFreeContext on the same context again,
    // so that function has to accept a context it has already freed.
    if (app.m_pExfatEngine) exfat::ExfatFreeContext(app.m_pExfatEngine.get());
    app.m_pExfatEngine.reset();
}

// Without a context this returns 0 and the engine is not called; the scan wrappers below do the
// same.
int InitContext(AppState& app, int fromImage) {
    if (!app.m_pExfatEngine) return 0;
    return exfat::ExfatInitContext(app.m_pExfatEngine.get(), fromImage);
}

int QuickScan(AppState& app, int deletedOnly) {
    if (!app.m_pExfatEngine) return 0;
    return exfat::ExfatQuickScan(app.m_pExfatEngine.get(), deletedOnly);
}

int AdvancedScan(AppState& app, int deletedOnly) {
    if (!app.m_pExfatEngine) return 0;
    return exfat::ExfatAdvancedScan(app.m_pExfatEngine.get(), deletedOnly);
}

int DeletedScan(AppState& app) {
    ExfatEngineContext* ctx = app.m_pExfatEngine.get();
    if (!ctx) return 0;
    // ExfatDeletedScan takes no deletedOnly argument, so the mode travels in the context and must
    // be set before the call. Both flags stay set afterwards.
    ctx->DeletedOnly = 1;
    ctx->MarkClusterMap = 1;
    return exfat::ExfatDeletedScan(ctx);
}

int RawScan(AppState& app) {
    if (!app.m_pExfatEngine) return 0;
    return exfat::ExfatRawScan(app.m_pExfatEngine.get());
}

// Returns false and leaves out untouched when there is no context.
bool GetCounters(const AppState& app, EngineCounters& out) {
    const ExfatEngineContext* ctx = app.m_pExfatEngine.get();
    if (!ctx) return false;
    out.foundBytes = ctx->TotalBytes;
    out.foundFiles = ctx->FileCount;
    out.foundFolders = ctx->FolderCount;
    out.foundEntries = ctx->EntryCount;
    return true;
}

}  // namespace

ExfatEngineContext* ExfatContextOf(AppState& app) { return app.m_pExfatEngine.get(); }

const EngineEntries& ExfatEngineEntries() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const EngineEntries entries = [] {
        EngineEntries e;
        e.AllocateContext = &AllocateContext;
        e.FreeContext = &FreeContext;
        e.InitContext = &InitContext;
        e.QuickScan = &QuickScan;
        e.AdvancedScan = &AdvancedScan;
        e.DeletedScan = &DeletedScan;
        e.RawScan = &RawScan;
        e.GetCounters = &GetCounters;
        return e;
    }();
    return entries;
}

}  // namespace morvane
