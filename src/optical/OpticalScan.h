#pragma once
// The optical scan as the scan worker runs it: the selected medium of the
// request's optical drive list is opened and its items are filed into the
// request's found list. An audio CD lists its tracks; data sessions are
// read by the optical file-system readers. The scan worker runs the runner
// registered here; without one it reports optical recovery as unavailable.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace morvane {

class FoundList;
class IQuestionSink;
class IScanProgress;
struct EngineCounters;    // scan/ScanSink.h
struct OpticalContext;    // optical/OpticalContext.h
struct OpticalDriveList;  // optical/

// One optical scan: the drives and the choice made on the optical page,
// where its items, questions, log lines and status go, and the records it
// writes as it goes (the console reads them while the scan runs, the saver
// and the previews after it).
struct OpticalScanRequest {
    std::shared_ptr<OpticalDriveList> drives;
    int selectedDrive = -1;  // the clicked row's drive index on the CD DVD page
    FoundList* found = nullptr;
    std::atomic<int>* stop = nullptr;     // non-zero: the user asked to stop
    std::atomic<int>* running = nullptr;  // set to 1 once the medium is open
    IQuestionSink* questions = nullptr;
    std::function<void(const std::string& text, bool heading)> log;
    std::function<void(const EngineCounters& live)> statusLine;
    // Results: the scan's context (it stays for the saver and the previews),
    // the name of the tree's root and whether the disc is an audio CD.
    std::unique_ptr<OpticalContext, void (*)(OpticalContext*)>* context = nullptr;
    std::string* rootName = nullptr;
    int* audioDisc = nullptr;
};

using OpticalScanRunner = std::function<void(const OpticalScanRequest& request, IScanProgress& progress)>;
void SetOpticalScanRunner(OpticalScanRunner runner);
// Empty when no runner is registered.
OpticalScanRunner RegisteredOpticalScanRunner();

// Registers RunOpticalScan as the scan worker's optical runner.
void RegisterOpticalScan();
void RunOpticalScan(const OpticalScanRequest& request, IScanProgress& progress);

}  // namespace morvane
