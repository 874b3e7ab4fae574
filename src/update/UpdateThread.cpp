/*
 * Runs one installer download on a worker thread: Start resets both flags and launches Run, which
 * hands the download's result to the page unless the cancel flag is set, and Join waits for the
 * thread to finish.
 */
#include "update/UpdateThread.h"

namespace morvane {

CUpdateThread::CUpdateThread(UpdateDownloadRequest request, IUpdateThreadSink& page)
    : m_request(std::move(request)), m_page(page) {
    if (!m_request.cancelled) m_request.cancelled = &m_ownCancelled;
    if (!m_request.running) m_request.running = &m_ownRunning;
}

CUpdateThread::~CUpdateThread() { Join(); }

void CUpdateThread::Start() {
    // A finished thread stays joinable, so another Start does nothing until Join.
    if (m_thread.joinable()) return;
    *m_request.cancelled = 0;
    *m_request.running = 1;
    m_thread = std::thread([this] { Run(); });
}

void CUpdateThread::Join() {
    if (m_thread.joinable()) m_thread.join();
}

void CUpdateThread::Run() {
    *m_request.running = 1;
    const int r = m_request.updater ? m_request.updater->DownloadUpdate(m_page) : DOWNLOAD_FAILED;
    if (m_request.cancelled->load() == 0) {
        *m_request.running = 0;
        m_page.OnDownloadEnded(r);
    }
}

}  // namespace morvane
