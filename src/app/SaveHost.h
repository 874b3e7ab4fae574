#pragma once
// A save as the saving worker sees it: the request of the destination dialog,
// the FTP settings and save filter, the results with the engine or optical
// context that read them, the source they came from, and where the run's
// flags, log lines and status line go. The saving library (which lies above
// app) takes it; SaveJobOf fills it from the application state.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/SaveRequest.h"

namespace morvane {

struct AppState;
class RunLog;              // app/RunLog.h
class FoundList;           // scan/FoundList.h
class EngineContext;       // scan/EngineDispatch.h
class BlockSource;         // device/BlockSource.h
struct OpticalContext;     // optical/OpticalContext.h
class CRemoteAgentClient;  // remote/RemoteAgentClient.h

struct SaveJob {
    // The choices: destination, ZIP and recovery option (the creator of the
    // saving thread copies them into its fields), the FTP destination and
    // the save filter (masks in the order added; mode 0 include, 1 exclude).
    SaveRequest request;
    FtpSettings ftp;
    std::vector<std::string> fileMasks;
    uint8_t fileMaskMode = 0;

    // The results and what reads their data back: the engine context of the
    // scan, or the optical context when an optical scan holds them (both
    // null: nothing can be saved).
    FoundList* found = nullptr;
    EngineContext* engine = nullptr;
    OpticalContext* optical = nullptr;

    // The source the results were read from (SOURCE_*), the opener of its
    // disks by drive byte, and the remote agent client (the agent copies the
    // files when the destination is on its machine).
    int sourceKind = 0;
    std::function<std::shared_ptr<BlockSource>(uint8_t driveByte)> openSource;
    CRemoteAgentClient* agent = nullptr;

    // The run: the user's stop request and the busy flag the screens poll,
    // the log, and the status line redrawn after marks changed.
    std::atomic<int>* abort = nullptr;
    std::atomic<int>* running = nullptr;
    RunLog* log = nullptr;
    std::function<void()> statusLine;
};

// The job of a save of app's results with `request`: the FTP settings and
// save filter of app.save, the found list (made when missing), the engine and
// optical contexts, the source kind and opener, the agent client, the scan's stop and
// busy flags, the run log and the console's status line.
SaveJob SaveJobOf(AppState& app, const SaveRequest& request);

}  // namespace morvane
