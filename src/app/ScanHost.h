#pragma once
// The scan worker on the application state: the request filled from the
// chosen source, range and scan choices, with hooks and result pointers that
// store what the scan gives back in the state as it goes (app/ScanWorker.h
// has the worker).
#include <functional>

namespace morvane {

struct AppState;
struct ScanRequest;         // app/ScanWorker.h
struct EngineCounters;      // scan/ScanSink.h
class IScanProgress;
class IQuestionSink;

// The request of a scan on app as it stands now; questions go to `questions`
// (null: none asked). The caller sets loadScanInfo for SCAN_SAVED_INFO.
ScanRequest ScanRequestOf(AppState& app, IScanProgress& progress, IQuestionSink* questions);

struct ScanThreadOptions {
    IQuestionSink* questions = nullptr;  // engines' questions (null: none asked)
    // SCAN_SAVED_INFO: the loader of saved scan information, run on the
    // worker (ScanRequest::loadScanInfo).
    std::function<void(AppState&)> loadScanInfo;
};

// Runs the scan worker on the request of app (ScanRequestOf) on the
// caller's thread. Returns 0.
int ScanThreadProc(AppState& app, IScanProgress& progress, const ScanThreadOptions& options = {});

// Counters of the live engine context; false when no context exists or its
// engine gives no counters.
bool LiveEngineCounters(const AppState& app, EngineCounters& out);

}  // namespace morvane
