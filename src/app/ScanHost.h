#pragma once
// The scan worker on the application state: the request filled from the
// chosen source, range and scan choices, with hooks and result pointers that
// store what the scan gives back in the state as it goes (app/ScanWorker.h
// has the worker).
#include <functional>
#include <string>

namespace morvane {

struct AppState;
struct DriveNode;       // device/DriveRecords.h
struct ScanRequest;     // app/ScanWorker.h
struct EngineCounters;  // scan/ScanSink.h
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

// ---- saved scans (scaninfo/ScanInfo.h) -------------------------------------

// Reading a lost-volume list file back into the drive list
// (ReadLostVolumeList).
struct LostListReadRequest {
    std::string path;  // UTF-8
    // The drive list: its head; appending a node after tail (null: as the
    // head), the cursor moving to it; unlinking a node (after prev, null: the
    // head) and freeing it; leaving the cursor at a node.
    std::function<DriveNode*()> driveList;
    std::function<void(DriveNode* tail, DriveNode* node)> append;
    std::function<void(DriveNode* prev, DriveNode* node)> remove;
    std::function<void(DriveNode* node)> setCursor;
    std::function<void()> listSaved;  // the lost list is as its file holds it
};
// The request over app's drive list (its chosen and image-file nodes are
// cleared when they are freed) and its lost-list flag.
LostListReadRequest LostListReadRequestOf(AppState& app, const std::string& path);

}  // namespace morvane
