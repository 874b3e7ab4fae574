#pragma once
// The download worker of the update wizard (CUpdateThread): runs
// CAutoUpdater::DownloadUpdate on its own thread and tells the download page
// how it ended. The page cancels it through the request's cancel flag (the
// updater's own), which the transfer reads before each chunk; the owner
// joins it before it goes away.
#include <atomic>
#include <memory>
#include <thread>

#include "update/AutoUpdater.h"

namespace morvane {

// The download page as the worker sees it.
class IUpdateThreadSink : public IUpdatePage {
public:
    // Called on the worker when the download ended and the user did not
    // cancel it (running is already 0): result of DownloadUpdate.
    virtual void OnDownloadEnded(int result) = 0;
};

// What a download runs on: the updater (made by the caller, never on the
// worker), the cancel flag its setup reads and the running flag the page
// polls. The flags outlive the worker; a flag left null is the worker's own.
struct UpdateDownloadRequest {
    std::shared_ptr<CAutoUpdater> updater;
    std::atomic<int>* cancelled = nullptr;
    std::atomic<int>* running = nullptr;
};

class CUpdateThread {
public:
    CUpdateThread(UpdateDownloadRequest request, IUpdateThreadSink& page);
    ~CUpdateThread();  // joins
    CUpdateThread(const CUpdateThread&) = delete;
    CUpdateThread& operator=(const CUpdateThread&) = delete;

    // Sets cancelled 0 and running 1 on the caller's thread (so a cancel
    // that comes at once is never missed), then starts Run.
    void Start();
    void Join();
    bool Started() const { return m_thread.joinable(); }

    // The worker's body (public so that it can run on the caller's thread).
    void Run();

private:
    UpdateDownloadRequest m_request;
    IUpdateThreadSink& m_page;
    std::atomic<int> m_ownCancelled{1};
    std::atomic<int> m_ownRunning{0};
    std::thread m_thread;
};

}  // namespace morvane
