#pragma once
// The NTFS engine's entries for the scan worker.
#include "scan/EngineDispatch.h"

namespace morvane {

const EngineEntries& NtfsEngineEntries();

}  // namespace morvane
