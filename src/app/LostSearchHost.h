#pragma once
// The lost-volume search on the application state: the request filled from
// the current drive, the source kind, the saved item's path and the scan
// flags, with hooks that apply what the search changes (log lines, the drive
// list and its cursor, the lost-volume count, the unsaved lost list, the
// released scan, the end-of-work bookkeeping) to the state as it goes.
#include "lostvol/LostVolumeSearch.h"

namespace morvane {

struct AppState;

// The caller sets image, deep and, for tests and tools, sourceOverride.
LostVolumeSearchRequest LostVolumeSearchRequestOf(AppState& app, ILostSearchProgress& progress);

}  // namespace morvane
