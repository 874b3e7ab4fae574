#include "engines/fat/FatEngineEntries.h"

#include "app/AppState.h"
#include "engines/fat/FatEngine.h"

namespace morvane {

namespace {

FatEngineContext* Ctx(AppState& app) {
    FatEngineContext* ctx = app.m_pFatEngine.get();
    if (ctx) {
        ctx->App = &app;
        ctx->Console = &app;
        if (IScanProgress* p = CurrentScanProgress(app)) ctx->ScanDialog = p;
    }
    return ctx;
}

void Allocate(AppState& app) {
    app.m_pFatEngine = ContextPtr<FatEngineContext>(FatAllocateContext(), &FatDeleteContext);
    Ctx(app);
}

void Free(AppState& app) {
    if (app.m_pFatEngine) FatFreeContext(app.m_pFatEngine.get());
    app.m_pFatEngine.reset();
}

int Init(AppState& app, int fromImage) {
    auto* c = Ctx(app);
    return c ? FatInitContext(c, fromImage) : 0;
}
int Quick(AppState& app, int deletedOnly) {
    auto* c = Ctx(app);
    return c ? FatQuickScan(c, deletedOnly) : 0;
}
int Advanced(AppState& app, int deletedOnly) {
    auto* c = Ctx(app);
    return c ? FatAdvancedScan(c, deletedOnly) : 0;
}
int Raw(AppState& app) {
    auto* c = Ctx(app);
    return c ? FatRawScan(c) : 0;
}
int InitRange(AppState& app, int fromImage, uint64_t first, uint64_t last) {
    auto* c = Ctx(app);
    return c ? FatInitSectorRange(c, fromImage, first, last) : 0;
}
int RangeScan(AppState& app) {
    auto* c = Ctx(app);
    return c ? FatRawSectorScan(c) : 0;
}
bool Counters(const AppState& app, EngineCounters& out) {
    const FatEngineContext* c = app.m_pFatEngine.get();
    if (!c) return false;
    out.foundBytes = c->TotalBytes;
    out.foundFiles = c->FileCount;
    out.foundFolders = c->FolderCount;
    out.foundEntries = c->EntryCount;
    return true;
}

}  // namespace

const EngineEntries& FatEngineEntries() {
    static const EngineEntries entries = [] {
        EngineEntries e;
        e.AllocateContext = &Allocate;
        e.FreeContext = &Free;
        e.InitContext = &Init;
        e.QuickScan = &Quick;
        e.AdvancedScan = &Advanced;
        e.DeletedScan = nullptr;
        e.RawScan = &Raw;
        e.InitSectorRange = &InitRange;
        e.RawSectorScan = &RangeScan;
        e.GetCounters = &Counters;
        return e;
    }();
    return entries;
}

}  // namespace morvane
