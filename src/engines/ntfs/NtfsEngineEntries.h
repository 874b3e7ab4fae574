#pragma once
// The NTFS engine's entries for the scan worker.
#include "scan/EngineDispatch.h"

namespace morvane {

const EngineEntries& NtfsEngineEntries();

// The live NTFS context of `app` (null when none).
struct NtfsEngineContext;
NtfsEngineContext* NtfsContextOf(AppState& app);

}  // namespace morvane
