#pragma once
// A save of the application's results: SaveJobOf fills the saving worker's
// job (save/SaveJob.h) from the application state.
#include "device/SourcePlacement.h"
#include "save/SaveJob.h"

namespace morvane {

struct AppState;

// The job of a save of app's results with `request`: the FTP settings and
// save filter of app.save, the found list (made when missing), the engine and
// optical contexts, the source kind and opener, the agent client, the scan's stop and
// busy flags, the run log and the console's status line.
SaveJob SaveJobOf(AppState& app, const SaveRequest& request);

// Where the bytes of app's current source are read from, as the destination
// dialogs' source checks name it: SourceOf the node, and for the virtual
// RAID disk and its volumes the devices of the set's members.
SourceLocation SaveSourceLocationOf(AppState& app);

}  // namespace morvane
