#pragma once
// The scan worker and the saved scans on the application state: the requests
// filled from the chosen source, range and scan choices, with hooks and result
// pointers that store what the work gives back in the state as it goes
// (app/ScanWorker.h has the worker, scaninfo/ScanInfo.h the saved scans).
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/HistoryRecords.h"
#include "scan/EngineDispatch.h"
#include "scaninfo/ScanInfoRequests.h"

namespace morvane {

struct AppState;
struct DriveNode;       // device/DriveRecords.h
class FoundList;        // scan/FoundList.h
struct ScanRequest;     // app/ScanWorker.h
struct EngineCounters;  // scan/ScanSink.h
class IScanProgress;
class IQuestionSink;

// The request of a scan on app as it stands now; questions go to `questions`
// (null: none asked). The caller sets loadScanInfo for SCAN_SAVED_INFO.
ScanRequest ScanRequestOf(AppState& app, IScanProgress& progress, IQuestionSink* questions);

// The progress sink and question sink of the scan running on `app` (null when
// none): what the engines' contexts keep as "the dialog". Held in app.scan.
IScanProgress* CurrentScanProgress(const AppState& app);
IQuestionSink* CurrentQuestionSink(const AppState& app);
void SetCurrentScanSinks(AppState& app, IScanProgress* progress, IQuestionSink* questions);

struct ScanThreadOptions {
    IQuestionSink* questions = nullptr;  // engines' questions (null: none asked)
    // SCAN_SAVED_INFO: the loader of saved scan information, run on the
    // worker (ScanRequest::loadScanInfo).
    std::function<void(AppState&)> loadScanInfo;
};

// Runs the scan worker on the request of app (ScanRequestOf) on the
// caller's thread. Returns 0.
int ScanThreadProc(AppState& app, IScanProgress& progress, const ScanThreadOptions& options = {});

// Counters of the live engine context (a volume engine's, else the optical
// scan's); false when no context exists or its engine gives no counters.
bool LiveEngineCounters(const AppState& app, EngineCounters& out);

// ---- saved scans (scaninfo/ScanInfo.h) -------------------------------------

// The request over app's drive list (its chosen and image-file nodes are
// cleared when they are freed) and its lost-list flag.
LostListReadRequest LostListReadRequestOf(AppState& app, const std::string& path);

// The request of a save of app's current scan.
ScanInfoSaveRequest ScanInfoSaveRequestOf(AppState& app, const std::string& path, IScanProgress* progress);


// The request of a load into app from its current scan's sinks.
ScanInfoLoadRequest ScanInfoLoadRequestOf(AppState& app, const std::string& path);

}  // namespace morvane
