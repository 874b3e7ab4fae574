#pragma once
// A save as the saving worker sees it: the request of the destination dialog,
// the FTP settings and save filter, the results with the engine or optical
// context that read them, the source they came from, and where the run's
// flags, log lines and status line go. The request and the FTP destination as
// typed are also kept on the application state, which fills the job
// (app/SaveHost.h).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvane {

// The save request (destination dialog and saving options).
struct SaveRequest {
    int m_bSaveZip = 0;
    int m_bSaveConfirmed = 0;
    int m_bSaveByOption = 0;
    uint8_t m_nSaveOption = 0;
    uint8_t m_nSaveDestKind = 0;
    uint8_t m_nZipMode = 0;
    std::string m_szSaveDestPath;  // local folder, FTP folder or agent folder
};

// The FTP destination as typed. The password is never logged or written to
// a file.
struct FtpSettings {
    std::string m_strRemoteDestPath;  // folder on the FTP server or the agent
    std::string m_strFtpServer;
    std::string m_strFtpPortText;
    std::string m_strFtpUser;
    std::string m_strFtpPassword;
    int m_nFtpPort = 0;  // m_strFtpPortText as a number, 0 when empty
    // How long an upload may move less than 1 KB a second before the server
    // counts as gone (not on the dialog; tests shorten it).
    int m_nFtpStallSeconds = 60;
};

class RunLog;              // platform/RunLog.h
class FoundList;           // scan/FoundList.h
class EngineContext;       // scan/EngineDispatch.h
class BlockSource;         // device/BlockSource.h
struct OpticalContext;     // optical/OpticalContext.h
class CRemoteAgentClient;  // remote/RemoteAgentClient.h
class IQuestionSink;       // scan/ScanInterfaces.h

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

    // Sources that ask while they read (the remote agent's question to
    // connect again) ask the run's own question sink while the run lasts,
    // and a source lost for good (that question answered No) calls `lost`
    // instead of raising the stop flag: the run names and counts every file
    // it could not read. The run calls holdSources(its sink, its lost hook)
    // when it starts and holdSources(nullptr, {}) when it ends; unset, the
    // sources ask whoever they asked before.
    std::function<void(IQuestionSink* questions, std::function<void()> lost)> holdSources;
};

}  // namespace morvane
