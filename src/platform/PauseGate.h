#pragma once
// A cooperative pause between the steps of a worker thread. The controlling
// thread holds the gate (while it asks the user whether to stop, say); the
// worker passes the gate between its steps, at points where it holds no lock
// the controller needs, and waits there while the gate is held. Aborting
// lets every wait go for good. Passing an open gate costs one atomic load.
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace morvane {

class PauseGate {
public:
    // The worker waits at its next Pass until Release or Abort.
    void Hold();
    void Release();
    // Ends every wait for good; Pass returns false from now on.
    void Abort();

    // The worker's side: waits while held; false once aborted.
    bool Pass();

    bool IsHeld() const { return m_bHeld.load(std::memory_order_acquire); }
    bool IsAborted() const { return m_bAborted.load(std::memory_order_acquire); }
    // The worker waits in the gate now.
    bool Waiting() const { return m_bWaiting.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_bHeld{false};
    std::atomic<bool> m_bAborted{false};
    std::atomic<bool> m_bWaiting{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

}  // namespace morvane
