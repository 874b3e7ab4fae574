#pragma once
// The download worker of the update wizard (CUpdateThread): runs
// CAutoUpdater::DownloadUpdate on its own thread and tells the download page
// how it ended. The page cancels it through m_bUpdateCancelled, which the
// transfer reads before each chunk; the owner joins it before it goes away.
#include <thread>

#include "update/AutoUpdater.h"

namespace morvane {

struct AppState;

// The download page as the worker sees it.
class IUpdateThreadSink : public IUpdatePage {
public:
    // Called on the worker when the download ended and the user did not
    // cancel it (m_bDownloadRunning is already 0): result of DownloadUpdate.
    virtual void OnDownloadEnded(int result) = 0;
};

class CUpdateThread {
public:
    CUpdateThread(AppState& app, IUpdateThreadSink& page);
    ~CUpdateThread();  // joins
    CUpdateThread(const CUpdateThread&) = delete;
    CUpdateThread& operator=(const CUpdateThread&) = delete;

    // Sets m_bUpdateCancelled 0 and m_bDownloadRunning 1 on the caller's
    // thread (so a cancel that comes at once is never missed), then starts Run.
    void Start();
    void Join();
    bool Started() const { return m_thread.joinable(); }

    // The worker's body (public so that it can run on the caller's thread).
    void Run();

private:
    AppState& m_app;
    IUpdateThreadSink& m_page;
    std::thread m_thread;
};

}  // namespace morvane
