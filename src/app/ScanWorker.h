#pragma once
// The scan worker: runs the chosen engine task on the application state
// (scan/EngineDispatch.h has the engine table and the choice).
#include <functional>

#include "scan/EngineDispatch.h"

namespace morvane {

struct AppState;
class IScanProgress;
class IQuestionSink;

// Fills a ScanDispatchInput from the application state.
ScanDispatchInput DispatchInputFrom(const AppState& app);

struct ScanThreadOptions {
    IQuestionSink* questions = nullptr;  // engines' questions (null: none asked)
    // SCAN_SAVED_INFO: the loader of saved scan information (the console's
    // StartLoadScanInfo), run on the worker; the worker then ends the scan
    // as after any other task. Null: the worker logs that no loader is
    // present and ends the scan.
    std::function<void(AppState&)> loadScanInfo;
};

// The scan worker: frees the previous context, chooses the engine, makes
// its context over the drive's block source and the application's sink,
// runs the task, then ends the scan (OnScanFinished of
// app/AppLifecycle.h, status line, final status text, FlushLog,
// progress.ScanEnded()). Returns 0.
// Runs on the caller's thread; the screens start it on a std::thread.
int ScanThreadProc(AppState& app, IScanProgress& progress, const ScanThreadOptions& options = {});

// The progress sink and question sink of the scan running on `app` (null when
// none): what the engines' contexts keep as "the dialog".
IScanProgress* CurrentScanProgress(const AppState& app);
IQuestionSink* CurrentQuestionSink(const AppState& app);
void SetCurrentScanSinks(const AppState& app, IScanProgress* progress, IQuestionSink* questions);

// Counters of the live engine context; false when no context exists or its
// engine gives no counters.
bool LiveEngineCounters(const AppState& app, EngineCounters& out);

}  // namespace morvane
