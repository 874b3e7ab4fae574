#pragma once
// The optical scan as the scan worker sees it: the optical library (which
// lies above app) registers its runner at start-up; without one the worker
// reports optical recovery as unavailable.
#include <functional>

namespace morvane {

struct AppState;
class IScanProgress;

using OpticalScanRunner = std::function<void(AppState& app, IScanProgress& progress)>;
void SetOpticalScanRunner(OpticalScanRunner runner);
// Empty when no runner is registered.
OpticalScanRunner RegisteredOpticalScanRunner();

}  // namespace morvane
