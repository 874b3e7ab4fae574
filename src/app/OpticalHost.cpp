#include "app/OpticalHost.h"

#include <mutex>

namespace morvane {

namespace {
std::mutex g_runnerMutex;
OpticalScanRunner g_runner;
}  // namespace

void SetOpticalScanRunner(OpticalScanRunner runner) {
    std::lock_guard lock(g_runnerMutex);
    g_runner = std::move(runner);
}

OpticalScanRunner RegisteredOpticalScanRunner() {
    std::lock_guard lock(g_runnerMutex);
    return g_runner;
}

}  // namespace morvane
