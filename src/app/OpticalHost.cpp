#include "app/OpticalHost.h"

#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "scan/EngineDispatch.h"
#include "scan/ScanSink.h"

namespace morvane {

OpticalScanRequest OpticalScanRequestOf(AppState& app) {
    OpticalScanRequest request;
    request.drives = app.optical.m_pOpticalDrives;
    request.selectedDrive = app.optical.m_nSelectedOpticalDrive;
    request.found = &FoundListOf(app);
    request.stop = &app.scan.m_bAbort;
    request.running = &app.scan.m_bScanRunning;
    request.questions = CurrentQuestionSink(app);
    request.log = [&app](const std::string& text, bool heading) { app.AddLog(text, heading); };
    request.statusLine = [&app](const EngineCounters& live) { UpdateStatusLine(app, 0, live); };
    request.context = &app.optical.m_pOpticalContext;
    request.rootName = &app.optical.m_strOpticalRootName;
    request.audioDisc = &app.optical.m_bAudioDisc;
    return request;
}

}  // namespace morvane
