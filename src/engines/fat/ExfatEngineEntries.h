#pragma once
// The exFAT engine's table for the scan worker.
#include "scan/EngineDispatch.h"

namespace morvane {

struct AppState;
struct ExfatEngineContext;

const EngineEntries& ExfatEngineEntries();
// The live exFAT context of the application state (null when none).
ExfatEngineContext* ExfatContextOf(AppState& app);

}  // namespace morvane
