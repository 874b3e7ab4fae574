#pragma once
// A save of the application's results: SaveJobOf fills the saving worker's
// job (save/SaveJob.h) from the application state.
#include "save/SaveJob.h"

namespace morvane {

struct AppState;

// The job of a save of app's results with `request`: the FTP settings and
// save filter of app.save, the found list (made when missing), the engine and
// optical contexts, the source kind and opener, the agent client, the scan's stop and
// busy flags, the run log and the console's status line.
SaveJob SaveJobOf(AppState& app, const SaveRequest& request);

}  // namespace morvane
