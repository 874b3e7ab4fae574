#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"

namespace morvane {

void OnScanFinished(AppState& app) {
    app.m_bScanRunning = 0;
    app.m_bAbort = 0;
    app.m_bConsoleBusy = 0;
    const bool anyContext = app.m_pOpticalContext || app.m_pEngineContext;
    if (anyContext && app.m_pFoundList && app.m_pFoundList->Count() > 1) app.m_bScanHasResults = 1;
}

}  // namespace morvane
