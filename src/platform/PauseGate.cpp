/*
 * Parks a worker thread on a condition variable while a controller holds the gate. Each flag the
 * wait tests changes under m_mutex, so a Release or Abort cannot fall unnoticed between the
 * worker's test and its sleep.
 */
#include "platform/PauseGate.h"

namespace morvane {

void PauseGate::Hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bHeld.store(true, std::memory_order_release);
}

void PauseGate::Release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bHeld.store(false, std::memory_order_release);
    }
    m_cv.notify_all();
}

void PauseGate::Abort() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bAborted.store(true, std::memory_order_release);
    }
    m_cv.notify_all();
}

bool PauseGate::Pass() {
    if (m_bHeld.load(std::memory_order_acquire) && !m_bAborted.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bWaiting.store(true, std::memory_order_release);
        // An abort ends the wait even while the gate is still held; spurious wake-ups test both
        // flags again.
        m_cv.wait(lock, [this] { return !m_bHeld.load() || m_bAborted.load(); });
        m_bWaiting.store(false, std::memory_order_release);
    }
    return !m_bAborted.load(std::memory_order_acquire);
}

}  // namespace morvane
