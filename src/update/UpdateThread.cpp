#include "update/UpdateThread.h"

#include "app/AppState.h"

namespace morvane {

CUpdateThread::CUpdateThread(AppState& app, IUpdateThreadSink& page) : m_app(app), m_page(page) {
    EnsureUpdater(app);  // made here, never on the worker
}

CUpdateThread::~CUpdateThread() { Join(); }

void CUpdateThread::Start() {
    if (m_thread.joinable()) return;
    m_app.update.m_bUpdateCancelled = 0;
    m_app.update.m_bDownloadRunning = 1;
    m_thread = std::thread([this] { Run(); });
}

void CUpdateThread::Join() {
    if (m_thread.joinable()) m_thread.join();
}

void CUpdateThread::Run() {
    m_app.update.m_bDownloadRunning = 1;
    const int r = EnsureUpdater(m_app).DownloadUpdate(m_page);
    if (m_app.update.m_bUpdateCancelled.load() == 0) {
        m_app.update.m_bDownloadRunning = 0;
        m_page.OnDownloadEnded(r);
    }
}

}  // namespace morvane
