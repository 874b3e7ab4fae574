#pragma once
// The scan worker: runs the chosen engine task of a ScanRequest
// (scan/EngineDispatch.h has the engine table and the choice). The request
// says everything the worker needs; it reads no other state.
#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "app/OpticalHost.h"
#include "app/ScanHost.h"
#include "scan/EngineDispatch.h"
#include "scan/ScanSink.h"

namespace morvane {

struct AppState;
struct DriveNode;
class FoundList;
class IScanProgress;
class IQuestionSink;

// One scan as the worker runs it: the choice made on the pages, the source
// and range, where it reports, and where its results go. The results the
// console reads while the scan runs (the context, the raw-find counter, the
// run and stop flags) are pointers into the caller's records; none may be null.
struct ScanRequest {
    // The choice: task code, Advance Recovery choice, deleted-scan style,
    // photo volume and the chosen node's kind and file system.
    ScanDispatchInput choice;
    bool photoDisk = false;   // Photo Recovery of a disk
    int sourceKind = 0;       // SOURCE_* of the chosen drive
    bool imageFile = false;   // the chosen node's sectors come from its image file (ReadsImageFile)
    uint64_t rangeStart = 0;  // the source's sectors [rangeStart, rangeEnd)
    uint64_t rangeEnd = 0;

    // The engine context's setup: the opener of the drive bytes' sources
    // (the worker places the engine's volume and sector range on them, and
    // tells the engine the chosen node's facts: scan/VolumePlacement.h), the
    // chosen node, and the sink made from the scan's options (the worker sets
    // their absoluteSectors).
    SourceOpener openSource;
    const DriveNode* node = nullptr;
    // The drive list the node is one of: the volumes beside it on its disk
    // bound how far it may run past its partition entry.
    const DriveNode* driveList = nullptr;
    ScanOptions options;
    std::function<std::shared_ptr<ScanSink>(const ScanOptions&)> makeSink;
    // SCAN_OPTICAL: the optical scan's request.
    OpticalScanRequest optical;
    // SCAN_SAVED_INFO: the loader of saved scan information, run on the
    // worker; the worker then ends the scan as after any other task. Empty:
    // the worker logs that no loader is present and ends the scan.
    std::function<void()> loadScanInfo;

    FoundList* found = nullptr;
    std::function<void(std::string_view text)> log;
    // Called first (the state's sinks are set) and last, before
    // progress.ScanEnded() (end-of-scan bookkeeping, status line, final
    // status text, log flush).
    std::function<void()> started;
    std::function<void()> finished;

    // Results.
    std::unique_ptr<EngineContext>* context = nullptr;  // the scan's engine context (reset first)
    uint64_t* rawFinds = nullptr;                       // set to 0 at the start
    int* absoluteSectors = nullptr;                     // whether the scan's sector numbers are absolute
    std::atomic<int>* running = nullptr;
    std::atomic<int>* abort = nullptr;
};

// The scan worker: frees the previous context, chooses the engine, makes
// its context over the request's source and sink, runs the task, then ends
// the scan (request.finished, progress.ScanEnded()). Returns 0.
// Runs on the caller's thread; the screens start it on a std::thread.
int RunScan(const ScanRequest& request, IScanProgress& progress);

}  // namespace morvane
