#include "app/OpticalHost.h"

#include <mutex>

#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "scan/EngineDispatch.h"
#include "scan/ScanSink.h"

namespace morvane {

namespace {
std::mutex g_runnerMutex;
OpticalScanRunner g_runner;
}  // namespace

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

void SetOpticalScanRunner(OpticalScanRunner runner) {
    std::lock_guard lock(g_runnerMutex);
    g_runner = std::move(runner);
}

OpticalScanRunner RegisteredOpticalScanRunner() {
    std::lock_guard lock(g_runnerMutex);
    return g_runner;
}

}  // namespace morvane
