// The results-view filter run on the application state (declared in
// scan/MaskFilter.h): the time coding of the live engine context and the
// filter worker.
#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundFiling.h"
#include "scan/FoundList.h"
#include "scan/MaskFilter.h"

namespace morvane {

scan::TimeCoding CurrentTimeCoding(const AppState& app) {
    if (app.m_pOpticalContext) return scan::TimeCoding::Optical;
    if (!app.m_pEngineContext) return scan::TimeCoding::None;
    switch (app.m_pEngineContext->Kind()) {
    case EngineKind::Fat: return scan::TimeCoding::Fat;
    case EngineKind::Ntfs: return scan::TimeCoding::Ntfs;
    case EngineKind::Exfat: return scan::TimeCoding::Exfat;
    }
    return scan::TimeCoding::None;
}

std::string RunFilterWorker(AppState& app, const FilterRunOptions& options) {
    app.m_bConsoleBusy = 1;
    app.m_bScanRunning = 1;
    app.m_bAbort = 0;
    FilterRunOptions run = options;
    if (!run.abort) run.abort = &app.m_bAbort;
    FoundList& list = FoundListOf(app);
    const FilterCounters c = RunMaskFilter(list, app.m_maskFilter, app.m_pViewMaskList, CurrentTimeCoding(app), run);
    app.m_nFilterFiles = c.files;
    app.m_nFilterEntries = c.entries;
    app.m_nFilterFolders = c.folders;
    app.m_llFilterBytes = c.bytes;
    OnScanFinished(app);
    const TreeItemHandle root = [&] {
        auto lock = list.Lock();
        return list.TreeLocked(VIEW_FILTERED).Root();
    }();
    list.Update(1, [root](FoundItem& r) {
        r.filteredItem = root;
        r.view |= FOUND_FILTERED;
    });
    return FilterProgressText(c);
}

}  // namespace morvane
