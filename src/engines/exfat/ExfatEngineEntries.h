#pragma once
// The exFAT engine's table for the scan worker.
#include "scan/EngineDispatch.h"

namespace morvane {

const EngineEntries& ExfatEngineEntries();

}  // namespace morvane
