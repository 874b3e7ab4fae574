#pragma once
// The lost-volume search on the application state: the request filled from
// the current drive, the source kind, the saved item's path and the scan
// flags, with hooks that apply what the search changes (log lines, the drive
// list and its cursor, the lost-volume count, the unsaved lost list, the
// released scan, the end-of-work bookkeeping) to the state as it goes.
#include <memory>

#include "lostvol/LostVolumeSearch.h"

namespace morvane {

struct AppState;
class BlockSource;

// The search of the current drive's disk (its sector count searched) or,
// with image, of the saved item's image file (its size searched); the
// caller sets deep. source, when given, is read instead (tests and tools:
// the same sector numbers, its own count searched when it knows it).
LostVolumeSearchRequest LostVolumeSearchRequestOf(AppState& app, ILostSearchProgress& progress, bool image = false,
                                                  std::shared_ptr<BlockSource> source = nullptr);

}  // namespace morvane
