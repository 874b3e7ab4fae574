// The results-view filter run on the application state: the time coding of
// the live engine context and the filter worker.
#include "app/FilterWorker.h"

#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/MaskFilter.h"

namespace morvane {

scan::TimeCoding CurrentTimeCoding(const AppState& app) {
    if (app.optical.m_pOpticalContext) return scan::TimeCoding::Optical;
    if (!app.scan.m_pEngineContext) return scan::TimeCoding::None;
    switch (app.scan.m_pEngineContext->Kind()) {
    case EngineKind::Fat: return scan::TimeCoding::Fat;
    case EngineKind::Ntfs: return scan::TimeCoding::Ntfs;
    case EngineKind::Exfat: return scan::TimeCoding::Exfat;
    }
    return scan::TimeCoding::None;
}

std::string RunFilterWorker(AppState& app, const FilterRunOptions& options) {
    app.scan.m_bConsoleBusy = 1;
    app.scan.m_bScanRunning = 1;
    app.scan.m_bAbort = 0;
    FilterRunOptions run = options;
    if (!run.abort) run.abort = &app.scan.m_bAbort;
    FoundList& list = FoundListOf(app);
    const FilterCounters c = RunMaskFilter(list, app.scan.m_maskFilter, app.scan.m_pViewMaskList,
                                           CurrentTimeCoding(app), run);
    app.scan.m_nFilterFiles = c.files;
    app.scan.m_nFilterEntries = c.entries;
    app.scan.m_nFilterFolders = c.folders;
    app.scan.m_llFilterBytes = c.bytes;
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
