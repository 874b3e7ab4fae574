#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"

namespace morvane {

void OnScanFinished(AppState& app) {
    app.scan.m_bScanRunning = 0;
    app.scan.m_bAbort = 0;
    app.scan.m_bConsoleBusy = 0;
    const bool anyContext = app.optical.m_pOpticalContext || app.scan.m_pEngineContext;
    if (anyContext && app.scan.m_pFoundList && app.scan.m_pFoundList->Count() > 1) app.scan.m_bScanHasResults = 1;
}

}  // namespace morvane
